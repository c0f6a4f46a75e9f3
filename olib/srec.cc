// Motorola S-records, with (symbolsrec) and without (srec) a leading symbol
// section of "$$" lines. Reading makes one section per run of contiguous
// data records and collects the symbols as absolute globals; writing emits
// an S0 header, the loadable contents by address in S1, S2 or S3 records (the
// widest address written decides) and the matching S9, S8 or S7 terminator.
#include <cstdlib>
#include <string>
#include <vector>

#include "olib/hex_io.h"
#include "olib/simple_formats.h"
#include "support/char_class.h"

// Upper bound on the data bytes in a written record. The writer raises 0 to 1, lowers the value to
// what the record type can hold, and stores the result here, so it stays in force for later files.
unsigned int _olib_srec_len = 16;
bool _olib_srec_forceS3 = false;

namespace {

// Node and name are both allocated from the object file, and the list keeps file order.
struct srec_symbol {
  srec_symbol *next;
  const char *name;
  uint64_t val;
};

// Serves both directions: a scan fills the symbol list, while srec_set_section_contents fills
// blocks and raises type. csymbols stays null until srec_canonicalize_symtab builds it.
struct srec_handle_data {
  hex_block_list blocks;
  int type;  // output data record type: 1, 2 or 3
  srec_symbol *symbols, *symtail;
  olib_symbol *csymbols;
};

srec_handle_data *srec_data(olib *obj) { return static_cast<srec_handle_data *>(obj->private_data); }
// Both characters must have passed is_xdigit, since they index the table unchecked. '3' and 'A'
// give (3 << 4) | 10 = 0x3A.
unsigned hex2(const uint8_t *p) { return (_hex_value[p[0]] << 4) | _hex_value[p[1]]; }

void srec_init() {
  static bool inited = false;
  if (!inited) {
    hex_init();
    inited = true;
  }
}

// End of file counts as truncation unless the reader failed, in which case the current error is
// left as it is. Other characters are reported with their line.
void srec_bad_byte(olib *obj, unsigned line, int c, bool error) {
  if (c == EOF) {
    if (!error) olib_set_error(olib_error_file_truncated);
    return;
  }
  hex_report_bad_char(obj, line, c, "S-record");
}

const char *pool_copy(olib *obj, const std::string &s) {
  auto *copy = static_cast<char *>(olib_alloc(obj, s.size() + 1));
  if (copy != nullptr) std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// Adds at the tail and counts the symbol. srec_canonicalize_symtab sizes its array by
// symbol_count, so list and count have to grow together; if either allocation fails, neither
// changes.
bool srec_new_symbol(olib *obj, const std::string &name, uint64_t val) {
  auto *n = static_cast<srec_symbol *>(olib_alloc(obj, sizeof(srec_symbol)));
  const char *copy = pool_copy(obj, name);
  if (n == nullptr || copy == nullptr) return false;
  *n = srec_symbol{nullptr, copy, val};
  srec_handle_data *d = srec_data(obj);
  if (d->symbols == nullptr)
    d->symbols = n;
  else
    d->symtail->next = n;
  d->symtail = n;
  obj->symbol_count++;
  return true;
}

bool is_blank(int c) { return c == ' ' || c == '\t'; }
bool is_white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One line of symbol definitions, after its leading space.
bool srec_symbol_line(olib *obj, hex_reader &r, unsigned &lineno) {
  // Starting with a blank makes the first loop fetch the real first character. Each round reads
  // one name and value, so a line may define several symbols: "a $10 b $20" gives a = 0x10 and b =
  // 0x20.
  int c = ' ';
  for (;;) {
    while (is_blank(c)) c = r.get();
    if (c == EOF) {
      srec_bad_byte(obj, lineno, c, r.error);
      return false;
    }
    if (c == '\n' || c == '\r') break;
    std::string name;
    while (c != EOF && !is_white(c)) {
      name.push_back(static_cast<char>(c));
      c = r.get();
    }
    if (c == EOF) {
      srec_bad_byte(obj, lineno, c, r.error);
      return false;
    }
    while (is_blank(c)) c = r.get();
    // The dollar sign is optional. Each digit shifts in four bits, so beyond 16 digits the leading
    // ones drop out; no digits at all give 0.
    if (c == '$') c = r.get();
    uint64_t val = 0;
    while (c != EOF && support::is_xdigit(c)) {
      val = (val << 4) | _hex_value[c];
      c = r.get();
    }
    if (c == EOF) {
      srec_bad_byte(obj, lineno, c, r.error);
      return false;
    }
    if (!srec_new_symbol(obj, name, val)) return false;
    if (!is_blank(c) && c != '\n' && c != '\r') {
      srec_bad_byte(obj, lineno, c, r.error);
      return false;
    }
  }
  // After a carriage return the count is left alone, because srec_scan reads the newline that
  // follows and counts it there.
  if (c == '\n') lineno++;
  return true;
}

// Collects symbols and the address, size and file position of each section, but stores no data;
// srec_read_section decodes that on demand. An S7, S8 or S9 record ends the scan at once and sets
// the start address. End of file without one is accepted too, unless the read failed.
bool srec_scan(olib *obj) {
  hex_reader r(obj, 0);
  unsigned lineno = 1;
  olib_section *sec = nullptr;
  std::vector<uint8_t> buf;
  int c;
  while ((c = r.get()) != EOF) {
    // Any other line start ends the current section, since srec_read_section stops at a character
    // that is neither 'S' nor a line end and could not read across it.
    if (c != 'S' && c != '\r' && c != '\n') sec = nullptr;
    switch (c) {
      case '\n':
        lineno++;
        break;
      case '\r':
        break;
      case '$':
        while ((c = r.get()) != EOF && c != '\n') {
        }
        if (c == EOF) {
          srec_bad_byte(obj, lineno, c, r.error);
          return false;
        }
        lineno++;
        break;
      case ' ':
        if (!srec_symbol_line(obj, r, lineno)) return false;
        break;
      case 'S': {
        // The 'S' is already consumed, so its own offset is one less. This becomes filepos, where
        // srec_read_section starts.
        const uint64_t pos = r.offset - 1;
        uint8_t hdr[3];
        for (int i = 0; i < 3; i++) {
          c = r.get();
          if (c == EOF || !support::is_xdigit(c)) {
            srec_bad_byte(obj, lineno, c, r.error);
            return false;
          }
          hdr[i] = static_cast<uint8_t>(c);
        }
        const unsigned bytes = hex2(hdr + 1);
        const unsigned type = hdr[0];
        // The smallest count covers address and checksum without data: 2 + 1, 3 + 1 or 4 + 1. This
        // keeps the subtraction for data_bytes from wrapping below zero.
        unsigned min_bytes = 3;
        if (type == '2' || type == '8') min_bytes = 4;
        if (type == '3' || type == '7') min_bytes = 5;
        if (bytes < min_bytes) {
          _olib_error_handler("%pB:%d: byte count %d too small", obj, lineno, bytes);
          olib_set_error(olib_error_bad_value);
          return false;
        }
        buf.resize(bytes * 2);
        for (unsigned i = 0; i < bytes * 2; i++) {
          c = r.get();
          if (c == EOF || !support::is_xdigit(c)) {
            srec_bad_byte(obj, lineno, c, r.error);
            return false;
          }
          buf[i] = static_cast<uint8_t>(c);
        }
        const uint8_t *data = buf.data();
        unsigned addr_bytes = 0;
        switch (type) {
          case '0':
          case '5':
            // A header or count record ends the run, so the next data record opens a new section.
            // The checksum of these records is not tested.
            sec = nullptr;
            continue;
          case '1': case '9': addr_bytes = 2; break;
          case '2': case '8': addr_bytes = 3; break;
          case '3': case '7': addr_bytes = 4; break;
          default: continue;  // S4, S6 and the like: read and ignored
        }
        uint64_t address = 0;
        for (unsigned i = 0; i < addr_bytes; i++) address = (address << 8) | hex2(data + 2 * i);
        // The sum takes in the count, address and data bytes; the low byte of its complement must
        // equal the last byte. For S10510000102E7 it is 05 + 10 + 00 + 01 + 02 = 0x18, whose
        // complement is 0xE7.
        unsigned check = bytes;
        for (unsigned i = 0; i < bytes - 1; i++) check += hex2(data + 2 * i);
        if (((~check) & 0xff) != hex2(data + 2 * (bytes - 1))) {
          _olib_error_handler("%pB:%d: bad checksum in S-record file", obj, lineno);
          olib_set_error(olib_error_bad_value);
          return false;
        }
        if (type >= '7') {
          obj->start_address = address;
          return true;
        }
        // An S1 count of 0x13 leaves 19 - 1 - 2 = 16 data bytes. Starting at 0x1000, the section
        // then ends at 0x1010, and a record at exactly that address extends it. A gap, an overlap
        // or a step back starts another section.
        const unsigned data_bytes = bytes - 1 - addr_bytes;
        if (sec != nullptr && sec->vma + sec->size == address) {
          sec->size += data_bytes;
        } else {
          const char *name = pool_copy(obj, ".sec" + std::to_string(obj->section_count + 1));
          if (name == nullptr) return false;
          sec = olib_make_section_with_flags(obj, name, SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC);
          if (sec == nullptr) return false;
          sec->vma = sec->lma = address;
          sec->size = data_bytes;
          sec->filepos = static_cast<int64_t>(pos);
        }
        break;
      }
      default:
        srec_bad_byte(obj, lineno, c, r.error);
        return false;
    }
  }
  return !r.error;
}

// Decodes the records again from filepos into contents, which must hold sec->size bytes. The
// checksums were tested by srec_scan; here each address must continue where the previous record
// stopped. Any mismatch just ends the loop and then shows as a short count.
bool srec_read_section(olib *obj, olib_section *sec, uint8_t *contents) {
  hex_reader r(obj, static_cast<uint64_t>(sec->filepos));
  uint64_t done = 0;
  std::vector<uint8_t> buf;
  int c;
  while ((c = r.get()) != EOF) {
    if (c == '\r' || c == '\n') continue;
    if (c != 'S') break;
    uint8_t hdr[3];
    bool ok = true;
    for (int i = 0; i < 3 && ok; i++) {
      c = r.get();
      ok = c != EOF && support::is_xdigit(c);
      hdr[i] = static_cast<uint8_t>(c);
    }
    if (!ok) break;
    const unsigned bytes = hex2(hdr + 1);
    buf.resize(bytes * 2);
    for (unsigned i = 0; i < bytes * 2 && ok; i++) {
      c = r.get();
      ok = c != EOF && support::is_xdigit(c);
      buf[i] = static_cast<uint8_t>(c);
    }
    if (!ok) break;
    const unsigned addr_bytes = hdr[0] == '1' ? 2 : hdr[0] == '2' ? 3 : hdr[0] == '3' ? 4 : 0;
    if (addr_bytes == 0 || bytes < addr_bytes + 1) break;
    uint64_t address = 0;
    for (unsigned i = 0; i < addr_bytes; i++) address = (address << 8) | hex2(buf.data() + 2 * i);
    if (address != sec->vma + done) break;
    const unsigned data_bytes = bytes - 1 - addr_bytes;
    for (unsigned i = 0; i < data_bytes && done < sec->size; i++)
      contents[done++] = static_cast<uint8_t>(hex2(buf.data() + 2 * (addr_bytes + i)));
    if (done >= sec->size) break;
  }
  if (done != sec->size) {
    olib_assert("srec", __LINE__);
    olib_set_error(olib_error_bad_value);
    return false;
  }
  return true;
}

// A record's byte count is one byte and covers the address, the data and
// the checksum: the buffer holds the longest record, and a longer one is
// refused rather than written past it.
constexpr unsigned max_record_bytes = 255;

// Builds the record in a local buffer and writes it with one call; a short write returns false.
// Type 1, address 0x1000 and data 01 02 give S10510000102E7 and a line end.
bool srec_write_record(olib *obj, unsigned type, uint64_t address, const uint8_t *data, unsigned count) {
  const unsigned address_bytes = type == 3 || type == 7 ? 4 : type == 2 || type == 8 ? 3 : 2;
  // Leaves room for address and checksum: at most 252 data bytes in S1, 251 in S2 and 250 in S3.
  if (count > max_record_bytes - address_bytes - 1) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  char buf[2 + 2 + 2 * max_record_bytes + 2];
  char *p = buf;
  *p++ = 'S';
  *p++ = static_cast<char>('0' + type);
  // The length field is skipped here and filled in once the address and data behind it are in
  // place.
  char *length = p;
  p += 2;
  unsigned check = 0;
  switch (type) {
    // Falling through emits the address high byte first: four bytes for S3 and S7, three for S2
    // and S8, two for S0, S1 and S9.
    case 3: case 7:
      check += (address >> 24) & 0xff;
      p = hex_put2(p, (address >> 24) & 0xff);
      [[fallthrough]];
    case 2: case 8:
      check += (address >> 16) & 0xff;
      p = hex_put2(p, (address >> 16) & 0xff);
      [[fallthrough]];
    case 0: case 1: case 9:
      check += (address >> 8) & 0xff;
      p = hex_put2(p, (address >> 8) & 0xff);
      check += address & 0xff;
      p = hex_put2(p, address & 0xff);
      break;
    default:
      break;
  }
  for (unsigned i = 0; i < count; i++) {
    check += data[i];
    p = hex_put2(p, data[i]);
  }
  // The two digits of the length field stand in for the checksum, which is not written yet. With 2
  // address and 2 data bytes, p - length is 10, so the count is 5.
  const unsigned bytes = static_cast<unsigned>(p - length) / 2;  // address, data and checksum
  check += bytes;
  hex_put2(length, bytes);
  p = hex_put2(p, (~check) & 0xff);
  *p++ = '\r';
  *p++ = '\n';
  const int64_t total = p - buf;
  return olib_bwrite(buf, total, obj) == total;
}

bool write_text(olib *obj, const std::string &s) {
  return olib_bwrite(s.data(), static_cast<int64_t>(s.size()), obj) == static_cast<int64_t>(s.size());
}

// Writes what srec_scan reads back: lines starting with "$$" are skipped there, and the leading
// blanks of the others mark symbol lines. Local labels and debugging symbols are left out.
bool srec_write_symbols(olib *obj) {
  if (obj->symbol_count == 0) return true;
  if (!write_text(obj, std::string("$$ ") + obj->filename + "\r\n")) return false;
  for (unsigned i = 0; i < obj->symbol_count; i++) {
    olib_symbol *s = obj->symbols[i];
    if (olib_is_local_label(obj, s) || (s->flags & SYM_DEBUGGING) != 0) continue;
    uint64_t value = s->value;
    // Turns a section-relative value into a load address. A symbol without a section keeps its
    // plain value.
    if (s->section != nullptr) {
      value += s->section->output_offset;
      if (s->section->output_section != nullptr) value += s->section->output_section->lma;
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "%016lx", static_cast<unsigned long>(value));
    // Leading zeros are dropped but the last digit stays: 0x1a0 becomes "1a0" and 0 becomes "0".
    const char *digits = hex;
    while (digits[0] == '0' && digits[1] != 0) digits++;
    if (!write_text(obj, std::string("  ") + s->name + " $" + digits + "\r\n")) return false;
  }
  return write_text(obj, "$$ \r\n");
}

// Symbols go first because symbolsrec_object_p expects "$$" at offset 0. One record type serves
// the whole file, so the contents must have been set before this runs.
bool internal_srec_write_object_contents(olib *obj, bool with_symbols) {
  srec_handle_data *d = srec_data(obj);
  if (with_symbols && !srec_write_symbols(obj)) return false;
  const char *name = obj->filename != nullptr ? obj->filename : "";
  const size_t name_len = std::strlen(name) < 40 ? std::strlen(name) : 40;
  if (!srec_write_record(obj, 0, 0, reinterpret_cast<const uint8_t *>(name), static_cast<unsigned>(name_len)))
    return false;
  // A length of 0 would keep the record loop from advancing. The limit is 255 less the checksum
  // and type + 1 address bytes: 252, 251 or 250.
  if (_olib_srec_len == 0) _olib_srec_len = 1;
  const unsigned limit = static_cast<unsigned>(255 - d->type - 2);
  if (_olib_srec_len > limit) _olib_srec_len = limit;
  for (hex_block *l = d->blocks.head; l != nullptr; l = l->next) {
    // S3 addresses are 32 bits: refuse what they would cut (a sign-extended
    // 32-bit address keeps its low half, as in Intel hex).
    // The block must end by 2^32 too, or its addresses would wrap.
    const uint64_t start = l->where & 0xffffffffu;
    // The addition wraps for sign-extended addresses: 0xffffffff80000000 gives 0 and passes, while
    // 0x100000000 gives 0x180000000 and is refused.
    const bool sign_extended = l->where > 0xffffffffu && l->where + 0x80000000u <= 0xffffffffu;
    if ((l->where > 0xffffffffu && !sign_extended) || l->size > (uint64_t{1} << 32) - start) {
      const uint64_t where = l->where > 0xffffffffu && !sign_extended ? l->where : start + l->size - 1;
      _olib_error_handler("%pB 64-bit address %#lx out of range for S-record file", obj,
                          static_cast<unsigned long>(where));
      olib_set_error(olib_error_bad_value);
      return false;
    }
    uint64_t done = 0;
    while (done < l->size) {
      const uint64_t left = l->size - done;
      // The last record of a block takes the rest: 40 bytes at length 16 go out as 16, 16 and 8.
      const unsigned now = left < _olib_srec_len ? static_cast<unsigned>(left) : _olib_srec_len;
      if (!srec_write_record(obj, static_cast<unsigned>(d->type), (l->where + done) & 0xffffffffu, l->data + done,
                             now))
        return false;
      done += now;
    }
  }
  return srec_write_record(obj, static_cast<unsigned>(10 - d->type), obj->start_address, nullptr, 0);
}

}  // namespace

// Starts with type 1, which srec_set_section_contents can raise. private_data changes only after
// the allocation succeeds, and srec_recognise relies on that to tell whether there is something to
// release.
bool srec_mkobject(olib *obj) {
  srec_init();
  auto *d = static_cast<srec_handle_data *>(olib_zalloc(obj, sizeof(srec_handle_data)));
  if (d == nullptr) return false;
  d->type = 1;
  obj->private_data = d;
  return true;
}

namespace {
// On failure the new handle is released and the previous private_data put back, so the object can
// be offered to another recogniser.
olib_cleanup srec_recognise(olib *obj) {
  void *const saved = obj->private_data;
  obj->symbol_count = 0;
  if (!srec_mkobject(obj) || !srec_scan(obj)) {
    if (obj->private_data != nullptr && obj->private_data != saved) olib_release(obj, obj->private_data);
    obj->private_data = saved;
    return nullptr;
  }
  if (obj->symbol_count > 0) obj->flags |= OLIB_HAS_SYMS;
  return _olib_void_olib;
}
}  // namespace

// Tests the first four bytes, 'S' and three hex digits, before the full scan. A file too short for
// them is the wrong format, but a system call error is kept.
olib_cleanup srec_object_p(olib *obj) {
  srec_init();
  uint8_t b[4];
  if (olib_seek(obj, 0, SEEK_SET) != 0 || olib_bread(b, 4, obj) != 4) {
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  if (b[0] != 'S' || !support::is_xdigit(b[1]) || !support::is_xdigit(b[2]) || !support::is_xdigit(b[3])) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  return srec_recognise(obj);
}

olib_cleanup symbolsrec_object_p(olib *obj) {
  srec_init();
  uint8_t b[2];
  if (olib_seek(obj, 0, SEEK_SET) != 0 || olib_bread(b, 2, obj) != 2) {
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  if (b[0] != '$' || b[1] != '$') {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  return srec_recognise(obj);
}

bool srec_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count) {
  if (count == 0) return true;
  const uint64_t start = static_cast<uint64_t>(offset);
  // Comparing count with what remains after start avoids the overflow that start + count could
  // have.
  if (offset < 0 || start > sec->size || count > sec->size - start) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  // The first request decodes the whole section and later ones copy from that buffer. It is
  // attached only after a full read, so a failed read leaves no partial contents behind.
  if (sec->format_data == nullptr) {
    auto *contents = static_cast<uint8_t *>(olib_alloc(obj, sec->size));
    if (contents == nullptr || !srec_read_section(obj, sec, contents)) return false;
    sec->format_data = contents;
  }
  std::memcpy(buffer, static_cast<uint8_t *>(sec->format_data) + start, count);
  return true;
}

// Sections that are not both allocated and loaded are accepted but not stored. The record type
// depends on the last address written and does not go down again while forceS3 is unset: an end at
// 0x12345 raises type 1 to 2, and one at 0x1000000 raises it to 3.
bool srec_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count) {
  srec_handle_data *d = srec_data(obj);
  if (count == 0 || (sec->flags & (SEC_ALLOC | SEC_LOAD)) != (SEC_ALLOC | SEC_LOAD)) return true;
  const unsigned octets = olib_octets_per_byte(obj, sec);
  const uint64_t last = sec->lma + (static_cast<uint64_t>(offset) + count) / octets - 1;
  if (_olib_srec_forceS3)
    d->type = 3;
  else if (last <= 0xffff)
    ;
  else if (last <= 0xffffff && d->type <= 2)
    d->type = 2;
  else
    d->type = 3;
  return hex_block_insert(obj, &d->blocks, data, sec->lma + static_cast<uint64_t>(offset) / octets, count);
}

bool srec_write_object_contents(olib *obj) { return internal_srec_write_object_contents(obj, false); }
bool symbolsrec_write_object_contents(olib *obj) { return internal_srec_write_object_contents(obj, true); }

// One pointer more than there are symbols, for the null that ends the table.
int64_t srec_get_symtab_upper_bound(olib *obj) {
  return (static_cast<int64_t>(obj->symbol_count) + 1) * static_cast<int64_t>(sizeof(olib_symbol *));
}

// The symbols are built on the first call and kept, so later calls hand out the same pointers. The
// returned count leaves out the closing null, and -1 means the allocation failed.
int64_t srec_canonicalize_symtab(olib *obj, olib_symbol **alocation) {
  srec_handle_data *d = srec_data(obj);
  const unsigned count = obj->symbol_count;
  if (count > 0 && d->csymbols == nullptr) {
    auto *c = static_cast<olib_symbol *>(olib_zalloc(obj, uint64_t{count} * sizeof(olib_symbol)));
    if (c == nullptr) return -1;
    olib_symbol *s = c;
    for (srec_symbol *l = d->symbols; l != nullptr && s < c + count; l = l->next, s++) {
      s->owner = obj;
      s->name = l->name;
      s->value = l->val;
      s->flags = SYM_GLOBAL;
      s->section = olib_abs_section_ptr;
    }
    d->csymbols = c;
  }
  for (unsigned i = 0; i < count; i++) alocation[i] = d->csymbols + i;
  alocation[count] = nullptr;
  return count;
}

void srec_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how) {
  FILE *file = static_cast<FILE *>(stream);
  if (how == olib_print_symbol_name) {
    std::fprintf(file, "%s", sym->name);
    return;
  }
  olib_print_symbol_vandf(obj, stream, sym);
  std::fprintf(file, " %-5s %s", sym->section->name, sym->name);
}

// An unknown architecture is accepted with the default description; others go through the generic
// check.
bool srec_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  if (arch != olib_arch_unknown) return olib_default_set_arch_mach(obj, arch, mach);
  obj->arch_info = &olib_default_arch_struct;
  return true;
}

void srec_get_symbol_info(olib *, olib_symbol *sym, olib_symbol_info_record *ret) { olib_symbol_info(sym, ret); }
