// Verilog hex memory dump, output only: an "@" address line for every block
// of loadable contents, then the block's bytes, 16 to a line, in the text
// form hardware simulators read. Addresses are 32 bits: a block above that
// range is refused rather than written at a cut address.
#include <cstdlib>

#include "olib/hex_io.h"
#include "olib/simple_formats.h"
#include "support/char_class.h"

unsigned int VerilogDataWidth = 1;

namespace {

hex_block_list *verilog_list(olib *obj) { return static_cast<hex_block_list *>(obj->private_data); }

bool write_line(olib *obj, const char *text, size_t len) {
  return olib_bwrite(text, static_cast<int64_t>(len), obj) == static_cast<int64_t>(len);
}

// One data line of up to 16 bytes, grouped by the data width.
constexpr unsigned max_line_bytes = 16;

bool verilog_write_data(olib *obj, const uint8_t *data, unsigned count) {
  // Each byte takes two digits and at most one blank: the buffer holds the
  // longest line, and a longer one is refused rather than written past it.
  if (count > max_line_bytes) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  char buf[max_line_bytes * 3 + 4];
  char *p = buf;
  const unsigned width = VerilogDataWidth;
  if (width <= 1) {
    for (unsigned i = 0; i < count; i++) {
      if (i != 0) *p++ = ' ';
      p = hex_put2(p, data[i]);
    }
  } else if (obj->target->byteorder == OLIB_ENDIAN_LITTLE) {
    unsigned i = 0;
    while (count - i > width) {
      for (unsigned k = width; k-- > 0;) p = hex_put2(p, data[i + k]);
      *p++ = ' ';
      i += width;
    }
    for (unsigned k = count; k-- > i;) p = hex_put2(p, data[k]);
  } else {
    for (unsigned i = 0; i < count; i++) {
      p = hex_put2(p, data[i]);
      if ((i + 1) % width == 0) *p++ = ' ';
    }
  }
  *p++ = '\r';
  *p++ = '\n';
  return write_line(obj, buf, static_cast<size_t>(p - buf));
}

}  // namespace

bool verilog_mkobject(olib *obj) {
  static bool inited = false;
  if (!inited) {
    hex_init();
    inited = true;
  }
  auto *list = static_cast<hex_block_list *>(olib_zalloc(obj, sizeof(hex_block_list)));
  if (list == nullptr) return false;
  obj->private_data = list;
  return true;
}

bool verilog_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count) {
  if (count == 0 || (sec->flags & (SEC_ALLOC | SEC_LOAD)) != (SEC_ALLOC | SEC_LOAD)) return true;
  return hex_block_insert(obj, verilog_list(obj), data, sec->lma + static_cast<uint64_t>(offset), count);
}

bool verilog_write_object_contents(olib *obj) {
  for (hex_block *l = verilog_list(obj)->head; l != nullptr; l = l->next) {
    const uint64_t last = l->where + l->size - 1;
    if (l->where > 0xffffffffu || last > 0xffffffffu || last < l->where) {
      _olib_error_handler("%pB 64-bit address %#lx out of range for Verilog hex file", obj,
                          static_cast<unsigned long>(l->where > 0xffffffffu ? l->where : last));
      olib_set_error(olib_error_bad_value);
      return false;
    }
    char addr[12];
    char *p = addr;
    *p++ = '@';
    for (int shift = 24; shift >= 0; shift -= 8) p = hex_put2(p, (l->where >> shift) & 0xff);
    *p++ = '\r';
    *p++ = '\n';
    write_line(obj, addr, static_cast<size_t>(p - addr));
    for (uint64_t done = 0; done < l->size; done += max_line_bytes) {
      const unsigned now = l->size - done < max_line_bytes ? static_cast<unsigned>(l->size - done) : max_line_bytes;
      if (!verilog_write_data(obj, l->data + done, now)) return false;
    }
  }
  return true;
}

bool verilog_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  if (arch != olib_arch_unknown) return olib_default_set_arch_mach(obj, arch, mach);
  obj->arch_info = &olib_default_arch_struct;
  return true;
}
