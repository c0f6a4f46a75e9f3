// Intel hex: lines of ":" records with 16-bit addresses, extended by segment
// (type 2) and linear (type 4) base records, and an optional start address
// (types 3 and 5). Reading makes one section per run of contiguous data
// (.sec1, .sec2 ...) whose bytes are decoded from the file when first asked
// for; writing collects the loadable contents by address and emits records
// of at most 16 bytes that never cross a 64 KiB boundary.
#include <cstdlib>
#include <string>
#include <vector>

#include "olib/hex_io.h"
#include "olib/simple_formats.h"
#include "support/char_class.h"

namespace {

// Data bytes per record on writing only; the reader takes records of up to 255 bytes, the most a
// two-digit count can state.
constexpr unsigned chunk = 16;

// Expects two characters already checked as hexadecimal digits, and ihex_init to have run before
// the first call.
unsigned hex2(const uint8_t *p) { return (_hex_value[p[0]] << 4) | _hex_value[p[1]]; }
// The high byte comes first: "0123" gives 0x01 << 8 | 0x23 = 0x0123.
unsigned hex4(const uint8_t *p) { return (hex2(p) << 8) | hex2(p + 2); }

void ihex_init() {
  static bool inited = false;
  if (!inited) {
    hex_init();
    inited = true;
  }
}

void ihex_bad_byte(olib *obj, unsigned line, int c) {
  hex_report_bad_char(obj, line, c, "Intel Hex");
}

// Reads n hexadecimal digits into buf; false (with the error set) otherwise.
bool read_digits(hex_reader &r, olib *obj, unsigned line, uint8_t *buf, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const int c = r.get();
    if (c == EOF) {
      if (!r.error) olib_set_error(olib_error_file_truncated);
      return false;
    }
    if (!support::is_xdigit(c)) {
      ihex_bad_byte(obj, line, c);
      return false;
    }
    buf[i] = static_cast<uint8_t>(c);
  }
  return true;
}

// Returns false in every case, so that a caller can report and fail in one statement. Only the
// message about an unrecognized type uses the value.
bool bad_record(olib *obj, const char *format, unsigned line, unsigned value = 0) {
  _olib_error_handler(format, obj, line, value);
  olib_set_error(olib_error_bad_value);
  return false;
}

// Checks every record up to the end record and makes the sections, storing only their address,
// size and file position; the data bytes are decoded again later by ihex_read_section.
bool ihex_scan(olib *obj) {
  hex_reader r(obj, 0);
  uint64_t segbase = 0, extbase = 0;
  olib_section *sec = nullptr;
  unsigned lineno = 1;
  obj->start_address = 0;
  std::vector<uint8_t> buf;
  int c;
  while ((c = r.get()) != EOF) {
    if (c == '\r') continue;
    if (c == '\n') {
      lineno++;
      continue;
    }
    if (c != ':') {
      ihex_bad_byte(obj, lineno, c);
      return false;
    }
    // get() has already moved past the colon, so one is taken off to make the section's position
    // point at the colon itself, where ihex_read_section starts.
    const uint64_t pos = r.offset - 1;
    uint8_t hdr[8];
    if (!read_digits(r, obj, lineno, hdr, 8)) return false;
    const unsigned len = hex2(hdr), addr = hex4(hdr + 2), type = hex2(hdr + 6);
    // Two digits for each data byte and two for the checksum: a record of 255 bytes needs 512.
    buf.resize(len * 2 + 2);
    if (!read_digits(r, obj, lineno, buf.data(), buf.size())) return false;
    // All bytes of a record, checksum included, add up to 0 modulo 256. Adding addr and addr >> 8
    // covers both address bytes, as only the low eight bits count. For :0300300002337A1E the sum
    // is 0xE2, and 0x100 - 0xE2 = 0x1E.
    unsigned chksum = len + addr + (addr >> 8) + type;
    for (unsigned i = 0; i < len; i++) chksum += hex2(buf.data() + 2 * i);
    const unsigned expected = (0u - chksum) & 0xff, found = hex2(buf.data() + 2 * len);
    if (expected != found) {
      _olib_error_handler("%pB:%u: bad checksum in Intel Hex file (expected %u, found %u)", obj, lineno, expected,
                          found);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    switch (type) {
      case 0: {
        // Both bases count, and each holds until a record of its own type replaces it. A type 2
        // value of 0x1000 gives segbase 0x10000, so address 0x0010 lands at 0x10010.
        const uint64_t where = extbase + segbase + addr;
        // Data that starts right where the section ends extends it: 16 bytes at 0x100 and then 16
        // at 0x110 make one section of 32. An empty record elsewhere starts no section.
        if (sec != nullptr && sec->vma + sec->size == where) {
          sec->size += len;
        } else if (len > 0) {
          const std::string name = ".sec" + std::to_string(obj->section_count + 1);
          auto *copy = static_cast<char *>(olib_alloc(obj, name.size() + 1));
          if (copy == nullptr) return false;
          std::memcpy(copy, name.c_str(), name.size() + 1);
          sec = olib_make_section_with_flags(obj, copy, SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC);
          if (sec == nullptr) return false;
          sec->vma = sec->lma = where;
          sec->size = len;
          sec->filepos = static_cast<int64_t>(pos);
        }
        break;
      }
      case 1:
        // The end record's address serves as the start address only when none was set before.
        // Whatever follows this record is not read.
        if (obj->start_address == 0) obj->start_address = addr;
        return true;
      case 2:
        if (len != 2) return bad_record(obj, "%pB:%u: bad extended address record length in Intel Hex file", lineno);
        segbase = uint64_t{hex4(buf.data())} << 4;
        // Dropping the section makes the next data start a new one even if its address continues
        // the old. A section's records are thus all of type 0, which ihex_read_section relies on.
        sec = nullptr;
        break;
      case 3:
        if (len != 4) return bad_record(obj, "%pB:%u: bad extended start address length in Intel Hex file", lineno);
        obj->start_address += (uint64_t{hex4(buf.data())} << 4) + hex4(buf.data() + 4);
        sec = nullptr;
        break;
      case 4:
        if (len != 2)
          return bad_record(obj, "%pB:%u: bad extended linear address record length in Intel Hex file", lineno);
        extbase = uint64_t{hex4(buf.data())} << 16;
        sec = nullptr;
        break;
      case 5:
        // The two-byte form gives only the upper half of the address; the four-byte form gives all
        // 32 bits.
        if (len == 2)
          obj->start_address += uint64_t{hex4(buf.data())} << 16;
        else if (len == 4)
          obj->start_address = (uint64_t{hex4(buf.data())} << 16) | hex4(buf.data() + 4);
        else
          return bad_record(obj, "%pB:%u: bad extended linear start address length in Intel Hex file", lineno);
        sec = nullptr;
        break;
      default:
        return bad_record(obj, "%pB:%u: unrecognized ihex type %u in Intel Hex file", lineno, type);
    }
  }
  // A file without an end record is accepted, unless the reader stopped because of a read error.
  return !r.error;
}

// Decodes a section's bytes from its records.
bool ihex_read_section(olib *obj, olib_section *sec, uint8_t *contents) {
  hex_reader r(obj, static_cast<uint64_t>(sec->filepos));
  uint64_t done = 0;
  uint8_t hdr[8], pair[2];
  while (done < sec->size) {
    int c = r.get();
    if (c == '\r' || c == '\n') continue;
    if (c == EOF) break;
    if (c != ':') olib_assert("ihex", __LINE__);
    if (!read_digits(r, obj, 0, hdr, 8)) return false;
    const unsigned len = hex2(hdr), type = hex2(hdr + 6);
    if (type != 0) {
      _olib_error_handler("%pB: internal error in ihex_read_section", obj);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    for (unsigned i = 0; i < len && done < sec->size; i++) {
      if (!read_digits(r, obj, 0, pair, 2)) return false;
      contents[done++] = static_cast<uint8_t>(hex2(pair));
    }
    // Returns before the last record's checksum, which the scan has already verified; the
    // checksums of earlier records are read below just to step over them.
    if (done >= sec->size) return true;
    if (!read_digits(r, obj, 0, pair, 2)) return false;
  }
  if (done == sec->size) return true;
  _olib_error_handler("%pB: bad section length in ihex_read_section", obj);
  olib_set_error(olib_error_bad_value);
  return false;
}

// A record's byte count is one byte: the buffer holds the longest record,
// and a longer one is refused rather than written past it.
constexpr unsigned max_record_bytes = 255;

bool ihex_write_record(olib *obj, unsigned count, unsigned addr, unsigned type, const uint8_t *data) {
  if (count > max_record_bytes) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  // Nine characters for the colon, count, address and type, two for each data byte, and four for
  // the checksum and line end.
  char buf[9 + 2 * max_record_bytes + 4];
  char *p = buf;
  *p++ = ':';
  p = hex_put2(p, count);
  p = hex_put2(p, (addr >> 8) & 0xff);
  p = hex_put2(p, addr & 0xff);
  p = hex_put2(p, type);
  // The same sum as in ihex_scan; its negated low byte is written last, so the record adds up to 0
  // modulo 256.
  unsigned chksum = count + addr + (addr >> 8) + type;
  for (unsigned i = 0; i < count; i++) {
    p = hex_put2(p, data[i]);
    chksum += data[i];
  }
  p = hex_put2(p, (0u - chksum) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  const int64_t total = p - buf;
  return olib_bwrite(buf, total, obj) == total;
}

hex_block_list *ihex_list(olib *obj) { return static_cast<hex_block_list *>(obj->private_data); }

}  // namespace

// The zeroed list is the empty state hex_block_insert tests for, with head and tail both null.
// Writing needs this list in private_data.
bool ihex_mkobject(olib *obj) {
  ihex_init();
  auto *list = static_cast<hex_block_list *>(olib_zalloc(obj, sizeof(hex_block_list)));
  if (list == nullptr) return false;
  obj->private_data = list;
  return true;
}

// Looks at the first nine characters (colon, count, address, type) before paying for a scan of the
// whole file. A mismatch there sets the wrong-format error, while a later fault keeps the error
// the scan set.
olib_cleanup ihex_object_p(olib *obj) {
  ihex_init();
  uint8_t b[9];
  if (olib_seek(obj, 0, SEEK_SET) != 0) return nullptr;
  if (olib_bread(b, 9, obj) != 9) {
    // A file too short for one record header is simply not this format; other read errors stay as
    // they are.
    if (olib_get_error() == olib_error_file_truncated || olib_get_error() == olib_error_invalid_operation ||
        olib_get_error() == olib_error_no_error)
      olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  // The digits must be checked before hex2 decodes the type from the last two of them.
  for (int i = 1; i < 9; i++) {
    if (!support::is_xdigit(b[i])) {
      olib_set_error(olib_error_wrong_format);
      return nullptr;
    }
  }
  if (b[0] != ':' || hex2(b + 7) > 5) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  void *const saved = obj->private_data;
  if (!ihex_mkobject(obj) || !ihex_scan(obj)) {
    // Releases only the list made by this attempt and puts back the private data the handle came
    // with.
    if (obj->private_data != nullptr && obj->private_data != saved) olib_release(obj, obj->private_data);
    obj->private_data = saved;
    return nullptr;
  }
  return _olib_void_olib;
}

// The first request decodes the whole section and keeps it in format_data; later ones copy from
// there.
bool ihex_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count) {
  if (sec->format_data == nullptr) {
    auto *contents = static_cast<uint8_t *>(olib_alloc(obj, sec->size ? sec->size : 1));
    if (contents == nullptr || !ihex_read_section(obj, sec, contents)) return false;
    sec->format_data = contents;
  }
  const uint64_t start = static_cast<uint64_t>(offset);
  // Start is compared first so that the subtraction cannot wrap, and start + count is never
  // formed, as it could overflow. With size 16 and offset 12, a count of 5 exceeds the 4 bytes
  // left and is refused.
  if (offset < 0 || start > sec->size || count > sec->size - start) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  if (count != 0) std::memcpy(buffer, static_cast<uint8_t *>(sec->format_data) + start, count);
  return true;
}

bool ihex_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count) {
  // Contents that are not both allocated and loaded are dropped, yet reported as success.
  if (count == 0 || (sec->flags & (SEC_ALLOC | SEC_LOAD)) != (SEC_ALLOC | SEC_LOAD)) return true;
  // Files a copy under the load address; nothing reaches the output until
  // ihex_write_object_contents.
  return hex_block_insert(obj, ihex_list(obj), data, sec->lma + static_cast<uint64_t>(offset), count);
}

bool ihex_write_object_contents(olib *obj) {
  uint64_t segbase = 0, extbase = 0;
  for (hex_block *l = ihex_list(obj)->head; l != nullptr; l = l->next) {
    uint64_t where = l->where;
    // Addresses above 32 bits pass only if they are sign-extended 32-bit ones: 0xffffffff80000000
    // wraps to 0 in the sum and is then masked to 0x80000000, while 0x100000000 is refused.
    if (where > 0xffffffffu && where + 0x80000000u > 0xffffffffu) {
      _olib_error_handler("%pB 64-bit address %#lx out of range for Intel Hex file", obj,
                          static_cast<unsigned long>(where));
      olib_set_error(olib_error_bad_value);
      return false;
    }
    where &= 0xffffffffu;
    // Record addresses reach 2^32 - 1 at most: a block must end there.
    if (l->size > (uint64_t{1} << 32) - where) {
      _olib_error_handler("%pB 64-bit address %#lx out of range for Intel Hex file", obj,
                          static_cast<unsigned long>(where + l->size - 1));
      olib_set_error(olib_error_bad_value);
      return false;
    }
    const uint8_t *p = l->data;
    uint64_t count = l->size;
    while (count > 0) {
      unsigned now = count < chunk ? static_cast<unsigned>(count) : chunk;
      // A base record is needed only when the address leaves the 64 KiB window of the current
      // bases. Both begin at 0, so data below 0x10000 needs none.
      if (where < segbase + extbase || where - (segbase + extbase) > 0xffff) {
        uint8_t addr[2];
        // Below 1 MiB a segment base is enough: 0x12345 gives segbase 0x10000, written as bytes 10
        // 00, which the reader shifts left by 4.
        if (extbase == 0 && where <= 0xfffff) {
          segbase = where & 0xf0000;
          addr[0] = static_cast<uint8_t>(segbase >> 12);
          addr[1] = 0;
          if (!ihex_write_record(obj, 2, 0, 2, addr)) return false;
        } else {
          // The reader adds both bases, so a segment base still in force must be set to 0 before
          // the linear one takes over.
          if (segbase != 0) {
            addr[0] = addr[1] = 0;
            if (!ihex_write_record(obj, 2, 0, 2, addr)) return false;
            segbase = 0;
          }
          extbase = where & 0xffff0000u;
          addr[0] = static_cast<uint8_t>(extbase >> 24);
          addr[1] = static_cast<uint8_t>(extbase >> 16);
          if (!ihex_write_record(obj, 2, 0, 4, addr)) return false;
        }
      }
      const uint64_t rec_addr = where - (extbase + segbase);
      // Cuts the record at the window's end: at 0xfff8 only 8 of 16 bytes go out, and the next
      // round writes a new base.
      if (rec_addr + now > 0x10000) now = static_cast<unsigned>(0x10000 - rec_addr);
      if (!ihex_write_record(obj, now, static_cast<unsigned>(rec_addr), 0, p)) return false;
      where += now;
      p += now;
      count -= now;
    }
  }
  const uint64_t start = obj->start_address;
  // A start address of 0 is taken as none. Up to 0xfffff it is split into segment and offset:
  // 0x12345 becomes 10 00 23 45, read back as 0x10000 + 0x2345.
  if (start != 0) {
    uint8_t b[4];
    if (start <= 0xfffff) {
      b[0] = static_cast<uint8_t>((start & 0xf0000) >> 12);
      b[1] = 0;
      b[2] = static_cast<uint8_t>(start >> 8);
      b[3] = static_cast<uint8_t>(start);
      if (!ihex_write_record(obj, 4, 0, 3, b)) return false;
    } else {
      b[0] = static_cast<uint8_t>(start >> 24);
      b[1] = static_cast<uint8_t>(start >> 16);
      b[2] = static_cast<uint8_t>(start >> 8);
      b[3] = static_cast<uint8_t>(start);
      if (!ihex_write_record(obj, 4, 0, 5, b)) return false;
    }
  }
  // The end record has no data, so the null pointer is never read; it comes out as :00000001FF.
  return ihex_write_record(obj, 0, 0, 1, nullptr);
}

bool ihex_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  // If the default setter refuses, an unknown architecture still counts as success; any other one
  // fails.
  if (!olib_default_set_arch_mach(obj, arch, mach)) return arch == olib_arch_unknown;
  return true;
}
