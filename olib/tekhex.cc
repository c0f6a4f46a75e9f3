// Tektronix extended hex: "%" records carrying data (type 6), section ranges
// and symbols (type 3) and a terminator (type 8). Memory contents live in
// 8 KiB chunks of the address space rather than per section, and data
// records are matched to sections by address only; a chunk remembers which
// of its 32-byte spans were written, and only those are written out.
//
// Numbers are at most 32 bits wide in this format: a section, span or symbol
// above that range is refused instead of being written at a cut address.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/simple_formats.h"
#include "support/char_class.h"

namespace {

// Must stay a power of two and a multiple of span: find_chunk masks an address with chunk_size -
// 1, and the span index is a plain division. Address 0x2345 lies in the chunk at 0x2000 at offset
// 0x345 (837), which is span 837 / 32 = 26.
constexpr uint64_t chunk_size = 8192;
constexpr unsigned span = 32;
constexpr char digs[] = "0123456789ABCDEF";

struct tekhex_chunk {
  tekhex_chunk *next;
  uint64_t vma;
  uint8_t chunk_data[chunk_size];
  // One flag byte per span, 8192 / 32 = 256 of them. insert_byte sets a flag when it stores a
  // nonzero byte, and tekhex_write_object_contents emits a data record only for flagged spans.
  uint8_t chunk_init[chunk_size / span];
};

// The list node wraps the library's symbol, so the table built by tekhex_canonicalize_symtab
// points into these nodes and copies nothing.
struct tekhex_symbol {
  olib_symbol symbol;
  tekhex_symbol *prev;
};

struct tekhex_handle_data {
  tekhex_symbol *symbols;  // newest first
  tekhex_chunk *head;      // newest first
  tekhex_chunk *last;      // the chunk used last: runs of bytes stay in one
};

tekhex_handle_data *tdata(olib *obj) { return static_cast<tekhex_handle_data *>(obj->private_data); }

// Checksum weight of each character, filled by tekhex_init: digits 0 to 9, capitals 10 to 35, then
// "$", "%", "." and "_" as 36 to 39, and small letters 40 to 65. Other characters stay at 0 and
// add nothing to a sum.
uint8_t sum_block[256];

// Reached from both tekhex_object_p and tekhex_mkobject, so the tables are ready whether a handle
// is read or created; the flag makes repeated calls cheap.
void tekhex_init() {
  static bool inited = false;
  if (inited) return;
  inited = true;
  hex_init();
  int val = 0;
  // The running counter ties each weight to the order of these loops and lines: moving one would
  // change the checksum of the records written.
  for (int i = 0; i < 10; i++) sum_block[i + '0'] = static_cast<uint8_t>(val++);
  for (int i = 'A'; i <= 'Z'; i++) sum_block[i] = static_cast<uint8_t>(val++);
  sum_block[(unsigned char)'$'] = static_cast<uint8_t>(val++);
  sum_block[(unsigned char)'%'] = static_cast<uint8_t>(val++);
  sum_block[(unsigned char)'.'] = static_cast<uint8_t>(val++);
  sum_block[(unsigned char)'_'] = static_cast<uint8_t>(val++);
  for (int i = 'a'; i <= 'z'; i++) sum_block[i] = static_cast<uint8_t>(val++);
}

bool is_hex(int c) { return support::is_xdigit(c); }
// Both characters must have passed is_hex first, since the table lookup itself reports no error.
// "4E" gives (4 << 4) | 14 = 78.
unsigned hex2(const char *p) { return (_hex_value[static_cast<uint8_t>(p[0])] << 4) | _hex_value[static_cast<uint8_t>(p[1])]; }

// A number: a length digit (0 for 16) and that many hexadecimal digits.
bool getvalue(const char **srcp, uint64_t *valuep, const char *end) {
  // Works on a copy of the cursor, so a failed parse leaves the caller's position and value
  // untouched. "41000" reads length 4, then 0x1000.
  const char *src = *srcp;
  if (src >= end || !is_hex(*src)) return false;
  unsigned len = _hex_value[static_cast<uint8_t>(*src++)];
  // Sixteen digits fill the 64-bit value exactly, so the shifts below lose nothing.
  if (len == 0) len = 16;
  uint64_t value = 0;
  for (; len > 0; len--) {
    if (src >= end || !is_hex(*src)) return false;
    value = (value << 4) | _hex_value[static_cast<uint8_t>(*src++)];
  }
  *srcp = src;
  *valuep = value;
  return true;
}

// A name: a length digit (0 for 16) and that many characters.
bool getsym(std::string *name, const char **srcp, const char *end) {
  const char *src = *srcp;
  if (src >= end || !is_hex(*src)) return false;
  unsigned len = _hex_value[static_cast<uint8_t>(*src++)];
  if (len == 0) len = 16;
  // The length digit comes from the file, so it is checked against the characters left in the
  // record before anything is copied.
  if (static_cast<size_t>(end - src) < len) return false;
  name->assign(src, len);
  *srcp = src + len;
  return true;
}

// Returns the chunk covering vma, trying the last one used before walking the list. With create
// false an absent chunk gives null; with create true null means the allocation failed.
tekhex_chunk *find_chunk(olib *obj, uint64_t vma, bool create) {
  tekhex_handle_data *d = tdata(obj);
  vma &= ~(chunk_size - 1);
  if (d->last != nullptr && d->last->vma == vma) return d->last;
  tekhex_chunk *c = d->head;
  while (c != nullptr && c->vma != vma) c = c->next;
  if (c == nullptr && create) {
    // The chunk must start zeroed: insert_byte never stores zeros, and clear flags are what mark
    // spans as not to be written.
    c = static_cast<tekhex_chunk *>(olib_zalloc(obj, sizeof(tekhex_chunk)));
    if (c == nullptr) return nullptr;
    c->next = d->head;
    c->vma = vma;
    d->head = c;
  }
  // A lookup that finds nothing leaves the cached chunk alone, so a read across a gap does not
  // lose it.
  if (c != nullptr) d->last = c;
  return c;
}

bool insert_byte(olib *obj, unsigned value, uint64_t addr) {
  // Zeros take no storage: a new chunk is already zero, and move_section_contents reads an absent
  // chunk as zeros. A span that received only zeros therefore gets no data record.
  if (value == 0) return true;
  tekhex_chunk *c = find_chunk(obj, addr, true);
  if (c == nullptr) return false;
  c->chunk_data[addr & (chunk_size - 1)] = static_cast<uint8_t>(value);
  c->chunk_init[(addr & (chunk_size - 1)) / span] = 1;
  return true;
}

// Sections and symbols keep the name pointer, while the parsed std::string dies with the record,
// so the text is copied into memory obtained through the handle, with its terminating NUL. Null
// when the allocation fails.
const char *pool_copy(olib *obj, const std::string &s) {
  auto *copy = static_cast<char *>(olib_alloc(obj, s.size() + 1));
  if (copy != nullptr) std::memcpy(copy, s.c_str(), s.size() + 1);
  return copy;
}

// One record's body.
bool first_phase(olib *obj, int type, const char *src, const char *end) {
  switch (type) {
    case '6': {
      uint64_t addr;
      // The address applies to the first byte pair and goes up by one for each further pair: the
      // body "410004142" puts 0x41 at 0x1000 and 0x42 at 0x1001.
      if (!getvalue(&src, &addr, end)) return false;
      while (end - src >= 2) {
        if (!is_hex(src[0]) || !is_hex(src[1])) return false;
        if (!insert_byte(obj, hex2(src), addr)) return false;
        src += 2;
        addr++;
      }
      return true;
    }
    case '3': {
      std::string name;
      // The section name comes first, then items until the body ends, each opened by a kind digit:
      // "1" is the section's range, the others are symbols.
      if (!getsym(&name, &src, end)) return false;
      olib_section *section = olib_get_section_by_name(obj, name.c_str());
      if (section == nullptr) {
        const char *copy = pool_copy(obj, name);
        if (copy == nullptr) return false;
        // "*ABS*" and the other standard names give the shared section.
        section = olib_make_section_old_way(obj, copy);
        if (section == nullptr) return false;
      }
      // A standard section is shared by every object: it takes no range or
      // kind from a file.
      const bool shared = section->owner != obj;
      olib_section *alt_section = nullptr;
      while (src < end) {
        const char kind = *src++;
        switch (kind) {
          case '1': {
            uint64_t start, stop;
            // Both values are parsed even for a shared section, because the cursor has to move
            // past them to reach the next item.
            if (!getvalue(&src, &start, end) || !getvalue(&src, &stop, end)) return false;
            if (shared) break;
            section->vma = section->lma = start;
            // The stop address is exclusive: 0x1000 to 0x1800 gives a size of 0x800. A stop below
            // the start counts as empty instead of wrapping to a huge size.
            const uint64_t size = stop < start ? 0 : stop - start;
            if ((size & 0x80000000u) != 0) return false;
            section->size = size;
            // This assigns the flags and so drops SEC_CODE or SEC_DATA set by earlier symbols.
            // Symbol values are also taken relative to the vma set here, so a range should precede
            // its symbols; the writer emits all section records before the symbol records.
            section->flags = SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC;
            break;
          }
          case '0': case '2': case '3': case '4': case '6': case '7': case '8': {
            auto *sym = static_cast<tekhex_symbol *>(olib_zalloc(obj, sizeof(tekhex_symbol)));
            if (sym == nullptr) return false;
            sym->symbol.owner = obj;
            sym->symbol.section = section;
            // The list and symbol_count must advance together, as tekhex_canonicalize_symtab uses
            // the count to place the list entries.
            sym->prev = tdata(obj)->symbols;
            tdata(obj)->symbols = sym;
            obj->symbol_count++;
            obj->flags |= OLIB_HAS_SYMS;
            std::string sym_name;
            if (!getsym(&sym_name, &src, end)) return false;
            sym->symbol.name = pool_copy(obj, sym_name);
            if (sym->symbol.name == nullptr) return false;
            // Kinds "0", "2", "3" and "4" are global, and "6", "7" and "8" local. Within them "2"
            // and "6" are absolute, "3" and "7" code, "4" and "8" data.
            sym->symbol.flags = kind <= '4' ? SYM_GLOBAL : SYM_LOCAL;
            if (kind == '2' || kind == '6') {
              sym->symbol.section = olib_abs_section_ptr;
            } else if (!shared && (kind == '3' || kind == '7' || kind == '4' || kind == '8')) {
              const bool code = kind == '3' || kind == '7';
              const uint32_t mine = code ? SEC_CODE : SEC_DATA, other = code ? SEC_DATA : SEC_CODE;
              // The first code or data symbol settles the kind of the section; only a later symbol
              // of the opposite kind takes the branch below.
              if ((section->flags & other) == 0) {
                section->flags |= mine;
              } else {
                // The section already holds the other kind: the symbol goes
                // to a second section of the same name.
                if (alt_section == nullptr) alt_section = olib_get_next_section_by_name(nullptr, section);
                if (alt_section == nullptr) {
                  // The second section takes over the flags with the kind swapped: a data symbol
                  // in a SEC_CODE section yields the same flags with SEC_DATA in place of
                  // SEC_CODE.
                  alt_section =
                      olib_make_section_anyway_with_flags(obj, section->name, (section->flags & ~other) | mine);
                  if (alt_section == nullptr) return false;
                }
                sym->symbol.section = alt_section;
              }
            }
            uint64_t val;
            if (!getvalue(&src, &val, end)) return false;
            // The file gives full addresses while a symbol holds an offset: address 0x1010 in a
            // section at 0x1000 becomes 0x10. The writer adds the vma back.
            sym->symbol.value = val - section->vma;
            break;
          }
          default:
            return false;
        }
      }
      return true;
    }
    default:
      // Other types, the terminator included, are accepted without effect, so pass_over keeps
      // reading until the file ends.
      return true;
  }
}

// Reads the whole file from the start, record by record. Running out of input while looking for a
// "%" is the normal end; running out inside a record is a failure.
bool pass_over(olib *obj) {
  if (olib_seek(obj, 0, SEEK_SET) != 0) return false;
  for (;;) {
    char c;
    do {
      // Skips whatever lies between records, which covers newlines in any style.
      if (olib_bread(&c, 1, obj) != 1) return true;
    } while (c != '%');
    // Two length digits, the type and two checksum digits. The length counts these five characters
    // but not the "%", hence the subtraction below: "%0781010" has length 7 and so a body of two
    // characters, "10".
    char src[5];
    if (olib_bread(src, 5, obj) != 5) return false;
    if (!is_hex(src[0]) || !is_hex(src[1])) return true;
    const unsigned len = hex2(src) - 5;  // a length below 5 wraps and is refused
    if (len >= 255) return false;
    char body[256];
    if (olib_bread(body, len, obj) != static_cast<int64_t>(len)) return false;
    if (!first_phase(obj, src[2], body, body + len)) return false;
  }
}

// Writes one record: "%", length, type, checksum, body, newline.
bool out(olib *obj, char type, const std::string &body) {
  // The length is two digits: a longer record is refused, not cut.
  if (body.size() > 0xff - 5) {
    // The largest body is 250 characters. Data records stay far below it: at most 9 for the
    // address and 64 for the bytes, 73 in all.
    olib_set_error(olib_error_bad_value);
    return false;
  }
  const unsigned len = static_cast<unsigned>(body.size()) + 5;
  char front[6];
  front[0] = '%';
  front[1] = digs[(len >> 4) & 0xf];
  front[2] = digs[len & 0xf];
  front[3] = type;
  // The sum covers the length digits, the type and the body, but neither the "%" nor the checksum
  // itself. For "%0781010" it is 0 + 7 + 8 + 1 + 0 = 16, written as "10".
  unsigned sum = sum_block[static_cast<uint8_t>(front[1])] + sum_block[static_cast<uint8_t>(front[2])] +
                 sum_block[static_cast<uint8_t>(type)];
  for (char c : body) sum += sum_block[static_cast<uint8_t>(c)];
  front[4] = digs[(sum >> 4) & 0xf];
  front[5] = digs[sum & 0xf];
  const std::string line = std::string(front, 6) + body + "\n";
  return olib_bwrite(line.data(), static_cast<int64_t>(line.size()), obj) == static_cast<int64_t>(line.size());
}

// Writes the form getvalue reads, without leading zeros: 0x1000 loses four zero digits and becomes
// "41000". Only the low 32 bits are used, so callers check fits_32 first.
void writevalue(std::string *dst, uint64_t value) {
  uint32_t v = static_cast<uint32_t>(value);
  int len = 8;
  while (len > 0 && (v & 0xf0000000u) == 0) {
    v <<= 4;
    len--;
  }
  // Zero has no significant digit left, yet a length digit of 0 would mean 16, so it is written as
  // one digit "0".
  if (len == 0) {
    *dst += "10";
    return;
  }
  dst->push_back(digs[len]);
  for (; len > 0; len--, v <<= 4) dst->push_back(digs[(v >> 28) & 0xf]);
}

// Writes the form getsym reads: "main" becomes "4main". Names of 16 characters or more are cut to
// 16 under the length digit 0, so longer names that share their first 16 characters come out the
// same.
void writesym(std::string *dst, const char *sym) {
  const size_t len = sym != nullptr ? std::strlen(sym) : 0;
  if (len >= 16) {
    dst->push_back('0');
    dst->append(sym, 16);
  } else if (len == 0) {
    *dst += "1$";
  } else {
    dst->push_back(digs[len]);
    dst->append(sym, len);
  }
}

bool fits_32(uint64_t value) { return value <= 0xffffffffu; }

// Reports the value, sets the library error and returns false, so that a writer can return the
// call directly.
bool out_of_range(olib *obj, uint64_t value) {
  _olib_error_handler("%pB 64-bit address %#lx out of range for Tektronix Hex file", obj,
                      static_cast<unsigned long>(value));
  olib_set_error(olib_error_bad_value);
  return false;
}

// Serves both directions so that the address arithmetic exists once. Bytes are looked up by
// address alone, so sections that overlap in address share the same stored bytes.
bool move_section_contents(olib *obj, olib_section *sec, const void *locationp, int64_t offset, uint64_t count,
                           bool get) {
  // A transfer at an offset starts that far into the section: a link writes
  // a section in pieces.
  uint64_t addr = sec->vma + static_cast<uint64_t>(offset);
  if (get) {
    // The const is cast away only for reading, where tekhex_get_section_contents passed in a
    // writable buffer.
    auto *location = static_cast<uint8_t *>(const_cast<void *>(locationp));
    for (uint64_t i = 0; i < count; i++, addr++) {
      // Reading must not create chunks, or looking at a gap would use memory for nothing.
      tekhex_chunk *c = find_chunk(obj, addr, false);
      location[i] = c != nullptr ? c->chunk_data[addr & (chunk_size - 1)] : 0;
    }
    return true;
  }
  const auto *location = static_cast<const uint8_t *>(locationp);
  for (uint64_t i = 0; i < count; i++, addr++)
    if (!insert_byte(obj, location[i], addr)) return false;
  return true;
}

}  // namespace

// Gives the handle its empty chunk and symbol lists; the other functions here that use tdata need
// this to have run.
bool tekhex_mkobject(olib *obj) {
  tekhex_init();
  auto *d = static_cast<tekhex_handle_data *>(olib_zalloc(obj, sizeof(tekhex_handle_data)));
  if (d == nullptr) return false;
  obj->private_data = d;
  return true;
}

olib_cleanup tekhex_object_p(olib *obj) {
  tekhex_init();
  char b[4];
  if (olib_seek(obj, 0, SEEK_SET) != 0 || olib_bread(b, 4, obj) != 4) return nullptr;
  // A cheap test before the full parse: "%", two length digits and a type that is itself a
  // hexadecimal digit.
  if (b[0] != '%' || !is_hex(b[1]) || !is_hex(b[2]) || !is_hex(b[3])) return nullptr;
  // Kept so that a failed probe can put the handle's earlier private data back.
  void *const saved = obj->private_data;
  obj->symbol_count = 0;
  if (!tekhex_mkobject(obj) || !pass_over(obj)) {
    if (obj->private_data != nullptr && obj->private_data != saved) olib_release(obj, obj->private_data);
    obj->private_data = saved;
    // An error already set, such as a failed read or allocation, is kept; only a plain parse
    // failure is reported as the wrong format.
    if (olib_get_error() == olib_error_no_error) olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  return _olib_void_olib;
}

bool tekhex_get_section_contents(olib *obj, olib_section *sec, void *location, int64_t offset, uint64_t count) {
  // Reading such a section fails, whereas tekhex_set_section_contents quietly accepts and drops
  // its contents.
  if ((sec->flags & (SEC_LOAD | SEC_ALLOC)) == 0) return false;
  if (offset < 0) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  return move_section_contents(obj, sec, location, offset, count, true);
}

bool tekhex_set_section_contents(olib *obj, olib_section *sec, const void *location, int64_t offset,
                                 uint64_t count) {
  // The file holds only memory images: the contents of a section that is
  // neither allocated nor loaded (a comment, debugging data) are left out,
  // as the other hex formats leave them out.
  if ((sec->flags & (SEC_LOAD | SEC_ALLOC)) == 0) return true;
  if (offset < 0) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  return move_section_contents(obj, sec, location, offset, count, false);
}

// Emits data records, then section ranges, then symbols, then the terminator. Data follows the
// chunk list, newest chunk first, so records are not sorted by address across chunks.
bool tekhex_write_object_contents(olib *obj) {
  tekhex_handle_data *d = tdata(obj);
  for (tekhex_chunk *c = d->head; c != nullptr; c = c->next) {
    for (unsigned s = 0; s < chunk_size / span; s++) {
      if (!c->chunk_init[s]) continue;
      const uint64_t addr = c->vma + uint64_t{s} * span;
      // The last byte of the span is tested, not just the first, as the whole span goes into the
      // record.
      if (!fits_32(addr + span - 1)) return out_of_range(obj, addr);
      std::string body;
      writevalue(&body, addr);
      // All 32 bytes go out once the span is flagged, including zeros that were never stored, so a
      // record may reach past the end of a section.
      for (unsigned i = 0; i < span; i++) {
        const uint8_t byte = c->chunk_data[s * span + i];
        body.push_back(digs[byte >> 4]);
        body.push_back(digs[byte & 0xf]);
      }
      if (!out(obj, '6', body)) return false;
    }
  }
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    // A section whose contents the file leaves out has no range either.
    if ((s->flags & (SEC_LOAD | SEC_ALLOC)) == 0) continue;
    // The exclusive end has to fit as well: a section at 0xfffffff0 of size 0x10 ends at
    // 0x100000000 and is refused.
    if (!fits_32(s->vma) || !fits_32(s->vma + s->size)) return out_of_range(obj, s->vma + s->size);
    std::string body;
    writesym(&body, s->name);
    body.push_back('1');
    writevalue(&body, s->vma);
    writevalue(&body, s->vma + s->size);
    if (!out(obj, '3', body)) return false;
  }
  for (unsigned i = 0; obj->symbols != nullptr && i < obj->symbol_count; i++) {
    olib_symbol *sym = obj->symbols[i];
    const int section_code = olib_decode_symclass(sym);
    if (section_code == '?') continue;
    // Common and undefined symbols, weak undefined ones included, fail the whole write instead of
    // being skipped like class "?".
    if (section_code == 'C' || section_code == 'U' || section_code == 'w' || section_code == 'v') {
      olib_set_error(olib_error_wrong_format);
      return false;
    }
    char kind;
    switch (section_code) {
      case 'A': kind = '2'; break;
      case 'a': kind = '6'; break;
      case 'D': case 'B': case 'O': kind = '4'; break;
      case 'd': case 'b': case 'o': kind = '8'; break;
      case 'T': kind = '3'; break;
      case 't': kind = '7'; break;
      // Weak, indirect and the other classes: a global of its section.
      default: kind = '0'; break;
    }
    // A linked symbol lies in an input section: its record names the output
    // section and gives the output address.
    const olib_section *place = sym->section;
    // Builds the final address: a value of 0x10 in an input section placed at output offset 0x200
    // of a section at 0x1000 gives 0x1210. Without an output section, only the section's own vma
    // is added.
    uint64_t value = sym->value;
    if (place->output_section != nullptr) {
      value += place->output_offset;
      place = place->output_section;
    }
    value += place->vma;
    if (!fits_32(value)) return out_of_range(obj, value);
    std::string body;
    // For main in .text at 0x1210 the body is "5.text34main41210": section name, kind "3", symbol
    // name, address.
    writesym(&body, place->name);
    body.push_back(kind);
    writesym(&body, sym->name);
    writevalue(&body, value);
    if (!out(obj, '3', body)) return false;
  }
  // A type 8 record with the value 0 as its body; the 9 bytes written leave out the string's NUL.
  static const char terminator[] = "%0781010\n";
  return olib_bwrite(terminator, 9, obj) == 9;
}

// The symbol is neither linked into the handle's list nor counted, so tekhex_canonicalize_symtab
// does not return it.
olib_symbol *tekhex_make_empty_symbol(olib *obj) {
  auto *sym = static_cast<tekhex_symbol *>(olib_zalloc(obj, sizeof(tekhex_symbol)));
  if (sym == nullptr) return nullptr;
  sym->symbol.owner = obj;
  return &sym->symbol;
}

int64_t tekhex_get_symtab_upper_bound(olib *obj) {
  // One slot more than there are symbols, for the null that ends the table.
  return (static_cast<int64_t>(obj->symbol_count) + 1) * static_cast<int64_t>(sizeof(olib_symbol *));
}

int64_t tekhex_canonicalize_symtab(olib *obj, olib_symbol **table) {
  // The list is newest first; the table is in file order.
  unsigned c = obj->symbol_count;
  table[c] = nullptr;
  // Filling from the back turns the newest-first list into file order: with three symbols the
  // newest lands in slot 2 and the oldest in slot 0.
  for (tekhex_symbol *p = tdata(obj)->symbols; p != nullptr && c > 0; p = p->prev) table[--c] = &p->symbol;
  return obj->symbol_count;
}

void tekhex_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how) {
  FILE *file = static_cast<FILE *>(stream);
  // Only the name and full forms print anything; other values of how are ignored.
  if (how == olib_print_symbol_name) {
    std::fprintf(file, "%s", sym->name);
  } else if (how == olib_print_symbol_all) {
    olib_print_symbol_vandf(obj, stream, sym);
    std::fprintf(file, " %-5s %s", sym->section->name, sym->name);
  }
}

bool tekhex_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  // An unknown architecture is accepted with nothing recorded, as the records written here have no
  // field for one.
  if (arch == olib_arch_unknown) return true;
  return olib_default_set_arch_mach(obj, arch, mach);
}

void tekhex_get_symbol_info(olib *, olib_symbol *sym, olib_symbol_info_record *ret) { olib_symbol_info(sym, ret); }
