// The DWARF 2-5 debug-information reader: the per-object lookup state, the
// loading of debug sections (relocated when the object is relocatable),
// provisional addresses for the sections of relocatable objects,
// compilation-unit headers, abbreviation tables, attribute values of every
// supported form, and address ranges.
//
// Every read is bounded by an end pointer and every offset or index taken
// from the data is checked against the section it points into: hostile
// debug sections give a "DWARF error: " message and a failed unit, never a
// read outside a buffer.  Section buffers carry one NUL byte past their end,
// so a string found at a checked offset always terminates.
#include "olib/elf/dwarf2.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/debuglink.h"
#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"
#include "support/htab.h"

const dwarf_debug_section dwarf_debug_sections[] = {
    {".debug_abbrev", ".zdebug_abbrev"},
    {".debug_aranges", ".zdebug_aranges"},
    {".debug_frame", ".zdebug_frame"},
    {".debug_info", ".zdebug_info"},
    {".debug_info", ".zdebug_info"},
    {".debug_line", ".zdebug_line"},
    {".debug_loc", ".zdebug_loc"},
    {".debug_macinfo", ".zdebug_macinfo"},
    {".debug_macro", ".zdebug_macro"},
    {".debug_pubnames", ".zdebug_pubnames"},
    {".debug_pubtypes", ".zdebug_pubtypes"},
    {".debug_ranges", ".zdebug_ranges"},
    {".debug_rnglists", ".zdebug_rnglists"},
    {".debug_static_func", ".zdebug_static_func"},
    {".debug_static_vars", ".zdebug_static_vars"},
    {".debug_str", ".zdebug_str"},
    {".debug_str", ".zdebug_str"},
    {".debug_line_str", ".zdebug_line_str"},
    {".debug_types", ".zdebug_types"},
    {".debug_sfnames", ".zdebug_sfnames"},
    {".debug_srcinfo", ".zdebug_srcinfo"},
    {".debug_funcnames", ".zdebug_funcnames"},
    {".debug_typenames", ".zdebug_typenames"},
    {".debug_varnames", ".zdebug_varnames"},
    {".debug_weaknames", ".zdebug_weaknames"},
    {".debug_str_offsets", ".zdebug_str_offsets"},
    {".debug_addr", ".zdebug_addr"},
    {nullptr, nullptr},
};

namespace {

// Separate and alternate debug files are also looked for under the
// configured prefix.
constexpr const char *debug_file_directory = "/usr/local/lib/debug";

// DWARF constants the reader acts on.
enum : unsigned {
  DW_TAG_compile_unit = 0x11,
  DW_AT_name = 0x03, DW_AT_stmt_list = 0x10, DW_AT_low_pc = 0x11, DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13, DW_AT_comp_dir = 0x1b, DW_AT_ranges = 0x55,
  DW_AT_str_offsets_base = 0x72, DW_AT_addr_base = 0x73, DW_AT_rnglists_base = 0x74,
  DW_AT_GNU_addr_base = 0x2133,
};

enum : unsigned {
  DW_FORM_addr = 0x01, DW_FORM_block2 = 0x03, DW_FORM_block4 = 0x04, DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06, DW_FORM_data8 = 0x07, DW_FORM_string = 0x08, DW_FORM_block = 0x09,
  DW_FORM_block1 = 0x0a, DW_FORM_data1 = 0x0b, DW_FORM_flag = 0x0c, DW_FORM_sdata = 0x0d,
  DW_FORM_strp = 0x0e, DW_FORM_udata = 0x0f, DW_FORM_ref_addr = 0x10, DW_FORM_ref1 = 0x11,
  DW_FORM_ref2 = 0x12, DW_FORM_ref4 = 0x13, DW_FORM_ref8 = 0x14, DW_FORM_ref_udata = 0x15,
  DW_FORM_indirect = 0x16, DW_FORM_sec_offset = 0x17, DW_FORM_exprloc = 0x18,
  DW_FORM_flag_present = 0x19, DW_FORM_strx = 0x1a, DW_FORM_addrx = 0x1b, DW_FORM_data16 = 0x1e,
  DW_FORM_line_strp = 0x1f, DW_FORM_ref_sig8 = 0x20, DW_FORM_implicit_const = 0x21,
  DW_FORM_loclistx = 0x22, DW_FORM_rnglistx = 0x23, DW_FORM_strx1 = 0x25, DW_FORM_strx2 = 0x26,
  DW_FORM_strx3 = 0x27, DW_FORM_strx4 = 0x28, DW_FORM_addrx1 = 0x29, DW_FORM_addrx2 = 0x2a,
  DW_FORM_addrx3 = 0x2b, DW_FORM_addrx4 = 0x2c, DW_FORM_GNU_addr_index = 0x1f01,
  DW_FORM_GNU_str_index = 0x1f02, DW_FORM_GNU_ref_alt = 0x1f20, DW_FORM_GNU_strp_alt = 0x1f21,
};

enum : unsigned { DW_UT_type = 2 };

enum : unsigned {
  DW_RLE_end_of_list = 0, DW_RLE_base_addressx = 1, DW_RLE_startx_endx = 2, DW_RLE_startx_length = 3,
  DW_RLE_offset_pair = 4, DW_RLE_base_address = 5, DW_RLE_start_end = 6, DW_RLE_start_length = 7,
};


bool sign_extends(olib *obj) {
  return olib_is_elf(obj) && (get_elf_backend_data(obj)->flags & elf_bed_flag::sign_extend_vma) != 0;
}

uint64_t address_of(olib *obj, uint64_t v, unsigned size) {
  if (size < 8 && sign_extends(obj) && (v & (uint64_t(1) << (size * 8 - 1))) != 0) v |= ~uint64_t(0) << (size * 8);
  return v;
}

// Address of a section as the lookups see it: where a link put it.
uint64_t section_vma(const olib_section *s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : s->vma;
}

uint64_t sized(const olib_section *s) { return s->rawsize != 0 ? s->rawsize : s->size; }

bool is_info_name(const olib_section *s, const dwarf_debug_section *table, bool with_compressed) {
  const dwarf_debug_section &row = table[debug_info];
  if (std::strcmp(s->name, row.uncompressed_name) == 0) return true;
  if (with_compressed && std::strcmp(s->name, row.compressed_name) == 0) return true;
  return std::strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0;
}

olib_section *find_debug_info(olib *obj, const dwarf_debug_section *table, olib_section *after) {
  if (after == nullptr) {
    olib_section *s = olib_get_section_by_name(obj, table[debug_info].uncompressed_name);
    if (s == nullptr) s = olib_get_section_by_name(obj, table[debug_info].compressed_name);
    if (s != nullptr) return s;
    for (s = obj->sections; s != nullptr; s = s->next)
      if (std::strncmp(s->name, ".gnu.linkonce.wi.", 17) == 0) return s;
    return nullptr;
  }
  for (olib_section *s = after->next; s != nullptr; s = s->next)
    if (is_info_name(s, table, true)) return s;
  return nullptr;
}

// The abbreviation-table cache entry: one table per .debug_abbrev offset.
struct abbrev_offset_entry {
  uint64_t offset;
  dwarf2_abbrev **abbrevs;
};

hashval_t hash_abbrev(const void *p) {
  uint64_t off = static_cast<const abbrev_offset_entry *>(p)->offset;
  return hashval_t(off ^ (off >> 32) ^ (off >> 7));
}

int eq_abbrev(const void *a, const void *b) {
  return static_cast<const abbrev_offset_entry *>(a)->offset == static_cast<const abbrev_offset_entry *>(b)->offset;
}

void free_abbrevs(dwarf2_abbrev **abbrevs) {
  if (abbrevs == nullptr) return;
  for (unsigned i = 0; i < ABBREV_HASH_SIZE; i++)
    for (dwarf2_abbrev *a = abbrevs[i]; a != nullptr; a = a->next) {
      std::free(a->attrs);
      a->attrs = nullptr;
    }
}

void del_abbrev(void *p) {
  auto *e = static_cast<abbrev_offset_entry *>(p);
  free_abbrevs(e->abbrevs);
  std::free(e);
}

dwarf2_abbrev **read_abbrevs(olib *obj, uint64_t offset, dwarf2_stash *stash, dwarf2_stash_file *file) {
  abbrev_offset_entry key{offset, nullptr};
  void **slot = htab_find_slot(file->abbrev_offsets, &key, HTAB_INSERT);
  if (slot == nullptr) return nullptr;
  if (*slot != nullptr) return static_cast<abbrev_offset_entry *>(*slot)->abbrevs;

  if (!read_section(file->obj, stash, file, debug_abbrev, offset, &file->dwarf_abbrev_buffer, &file->dwarf_abbrev_size))
    return nullptr;
  auto **abbrevs = static_cast<dwarf2_abbrev **>(olib_zalloc(obj, sizeof(dwarf2_abbrev *) * ABBREV_HASH_SIZE));
  if (abbrevs == nullptr) return nullptr;

  uint8_t *p = file->dwarf_abbrev_buffer + offset;
  uint8_t *end = file->dwarf_abbrev_buffer + file->dwarf_abbrev_size;
  unsigned number = unsigned(take_leb(obj, p, end, false));
  while (number != 0) {
    auto *cur = static_cast<dwarf2_abbrev *>(olib_zalloc(obj, sizeof(dwarf2_abbrev)));
    if (cur == nullptr) {
      free_abbrevs(abbrevs);
      return nullptr;
    }
    cur->number = number;
    cur->tag = unsigned(take_leb(obj, p, end, false));
    cur->has_children = unsigned(take_n(obj, p, end, 1));
    for (;;) {
      unsigned name = unsigned(take_leb(obj, p, end, false));
      unsigned form = unsigned(take_leb(obj, p, end, false));
      int64_t implicit_const = -1;
      if (form == DW_FORM_implicit_const) implicit_const = int64_t(take_leb(obj, p, end, true));
      if (name == 0) break;
      if (cur->num_attrs % 4 == 0) {
        void *grown = std::realloc(cur->attrs, (cur->num_attrs + 4) * sizeof(dwarf2_attr_spec));
        if (grown == nullptr) {
          free_abbrevs(abbrevs);
          std::free(cur->attrs);
          olib_set_error(olib_error_no_memory);
          return nullptr;
        }
        cur->attrs = static_cast<dwarf2_attr_spec *>(grown);
      }
      cur->attrs[cur->num_attrs++] = {name, form, implicit_const};
      // A list that never ends runs out at the section's end.
      if (p >= end) break;
    }
    unsigned bucket = number % ABBREV_HASH_SIZE;
    cur->next = abbrevs[bucket];
    abbrevs[bucket] = cur;
    if (p >= end) break;
    number = unsigned(take_leb(obj, p, end, false));
    if (lookup_abbrev(number, abbrevs) != nullptr) break;
  }

  auto *entry = static_cast<abbrev_offset_entry *>(std::malloc(sizeof(abbrev_offset_entry)));
  if (entry == nullptr) {
    free_abbrevs(abbrevs);
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  entry->offset = offset;
  entry->abbrevs = abbrevs;
  *slot = entry;
  return abbrevs;
}

// A string at an offset of a string section, loaded on first use.  An
// offset past the section reports and gives null; an empty string is null.
char *string_at(dwarf2_stash *stash, dwarf2_stash_file *file, unsigned row, uint64_t offset, uint8_t **buffer,
                uint64_t *size) {
  if (file->obj == nullptr) return nullptr;
  if (!read_section(file->obj, stash, file, row, offset, buffer, size)) return nullptr;
  if (offset >= *size) return nullptr;  // an empty section at offset 0
  char *s = reinterpret_cast<char *>(*buffer + offset);
  return *s == '\0' ? nullptr : s;
}

char *read_indirect_string(dwarf2_comp_unit *unit, uint64_t offset) {
  dwarf2_stash_file *f = unit->file;
  return string_at(unit->stash, f, debug_str, offset, &f->dwarf_str_buffer, &f->dwarf_str_size);
}

char *read_indirect_line_string(dwarf2_comp_unit *unit, uint64_t offset) {
  dwarf2_stash_file *f = unit->file;
  return string_at(unit->stash, f, debug_line_str, offset, &f->dwarf_line_str_buffer, &f->dwarf_line_str_size);
}

char *read_alt_indirect_string(dwarf2_comp_unit *unit, uint64_t offset) {
  dwarf2_stash *stash = unit->stash;
  if (stash->alt.obj == nullptr && stash_open_alt_file(stash, unit->obj) == nullptr) return nullptr;
  return string_at(stash, &stash->alt, debug_str_alt, offset, &stash->alt.dwarf_str_buffer,
                   &stash->alt.dwarf_str_size);
}

dwarf2_block *read_block(dwarf2_comp_unit *unit, uint8_t *&p, uint8_t *end, uint64_t size) {
  auto *blk = static_cast<dwarf2_block *>(olib_alloc(unit->obj, sizeof(dwarf2_block)));
  if (blk == nullptr) return nullptr;
  if (size > remaining(p, end) || size > UINT32_MAX) {
    blk->size = 0;
    blk->data = nullptr;
    p = std::max(p, end);
  } else {
    blk->size = uint32_t(size);
    blk->data = p;
    p += size;
  }
  return blk;
}

// Reads an offset-sized string offset; when the offset itself does not fit
// the string is null and the position stays.
template <typename Reader>
char *take_strp(dwarf2_comp_unit *unit, uint8_t *&p, uint8_t *end, Reader reader) {
  if (remaining(p, end) < unit->offset_size) return nullptr;
  uint64_t off = take_n(unit->obj, p, end, unit->offset_size);
  return reader(unit, off);
}

}  // namespace

uint64_t read_n_bytes(olib *obj, const uint8_t *p, const uint8_t *end, unsigned n) {
  if (p == nullptr || remaining(p, end) < n) return 0;
  switch (n) {
    case 1: return *p;
    case 2: return obj->target->get_16(p);
    case 3: {
      // Three-byte index forms: in the object's byte order.
      uint64_t lo = obj->target->get_16(p), hi = p[2];
      if (olib_big_endian(obj)) return (uint64_t(p[0]) << 16) | (uint64_t(p[1]) << 8) | p[2];
      return lo | (hi << 16);
    }
    case 4: return obj->target->get_32(p);
    case 8: return obj->target->get_64(p);
    default: return 0;
  }
}

uint64_t read_address(dwarf2_comp_unit *unit, uint8_t *buf, uint8_t *end) {
  unsigned size = unit->addr_size;
  if (size != 2 && size != 4 && size != 8) return 0;
  return address_of(unit->obj, read_n_bytes(unit->obj, buf, end, size), size);
}

dwarf2_abbrev *lookup_abbrev(unsigned number, dwarf2_abbrev **abbrevs) {
  for (dwarf2_abbrev *a = abbrevs[number % ABBREV_HASH_SIZE]; a != nullptr; a = a->next)
    if (a->number == number) return a;
  return nullptr;
}

bool read_section(olib *obj, const dwarf2_stash *stash, dwarf2_stash_file *file, unsigned row, uint64_t offset,
                  uint8_t **section_buffer, uint64_t *section_size) {
  const dwarf_debug_section *sec = &stash->debug_sections[row];
  const char *name = sec->uncompressed_name;
  if (*section_buffer == nullptr) {
    // A section that could not be read is not read again: every string,
    // range or address of every unit asks for it, and each attempt would
    // give its message and allocate, decompress and relocate anew.
    const uint32_t bit = uint32_t(1) << row;
    if (file->failed_reads & bit) {
      olib_set_error(olib_error_bad_value);
      return false;
    }
    auto fail = [&](olib_error_type error) {
      file->failed_reads |= bit;
      if (error != olib_error_no_error) olib_set_error(error);
      return false;
    };
    olib_section *msec = olib_get_section_by_name(obj, name);
    if (msec == nullptr) msec = olib_get_section_by_name(obj, sec->compressed_name);
    if (msec == nullptr) {
      _olib_error_handler("DWARF error: can't find %s section.", name);
      return fail(olib_error_bad_value);
    }
    uint64_t amt = sized(msec);
    if (amt == ~uint64_t(0)) return fail(olib_error_no_memory);
    // Contents that cannot be in the file are refused before they are
    // allocated (a hostile size must not exhaust memory).
    uint64_t file_size = olib_get_file_size(obj);
    if ((msec->flags & SEC_HAS_CONTENTS) == 0 || (file_size != 0 && olib_rare(msec).compressed_size == 0 &&
                                                  (msec->flags & SEC_IN_MEMORY) == 0 && amt > file_size))
      return fail(olib_error_file_truncated);
    auto *contents = static_cast<uint8_t *>(olib_malloc(amt + 1));
    if (contents == nullptr) return fail(olib_error_no_error);
    bool ok = file->syms != nullptr
                  ? olib_simple_get_relocated_section_contents(obj, msec, contents, file->syms) != nullptr
                  : olib_get_section_contents(obj, msec, contents, 0, amt);
    if (!ok) {
      std::free(contents);
      return fail(olib_error_no_error);
    }
    contents[amt] = 0;
    *section_buffer = contents;
    *section_size = amt;
  }
  if (offset != 0 && offset >= *section_size) {
    _olib_error_handler("DWARF error: offset (%lu) greater than or equal to %s size (%lu)",
                        static_cast<unsigned long>(offset), name, static_cast<unsigned long>(*section_size));
    olib_set_error(olib_error_bad_value);
    return false;
  }
  return true;
}

bool is_str_form(const dwarf2_attr_value *attr) {
  switch (attr->form) {
    case DW_FORM_string: case DW_FORM_strp: case DW_FORM_line_strp: case DW_FORM_GNU_strp_alt:
    case DW_FORM_strx: case DW_FORM_strx1: case DW_FORM_strx2: case DW_FORM_strx3: case DW_FORM_strx4:
    case DW_FORM_GNU_str_index:
      return true;
    default:
      return false;
  }
}

static bool is_strx_form(unsigned form) {
  return form == DW_FORM_strx || (form >= DW_FORM_strx1 && form <= DW_FORM_strx4) || form == DW_FORM_GNU_str_index;
}

static bool is_addrx_form(unsigned form) {
  return form == DW_FORM_addrx || (form >= DW_FORM_addrx1 && form <= DW_FORM_addrx4) ||
         form == DW_FORM_GNU_addr_index;
}

const char *attr_string(dwarf2_comp_unit *unit, const dwarf2_attr_value *attr) {
  if (!is_strx_form(attr->form)) return is_str_form(attr) ? attr->u.str : nullptr;
  // An entry of the unit's slice of .debug_str_offsets, itself an offset
  // into .debug_str; both are checked against their sections.
  dwarf2_stash_file *f = unit->file;
  if (f->obj == nullptr ||
      !read_section(f->obj, unit->stash, f, debug_str_offsets, 0,
                    &f->dwarf_str_offsets_buffer, &f->dwarf_str_offsets_size))
    return nullptr;
  uint64_t index = attr->u.val, size = f->dwarf_str_offsets_size;
  if (index > size / unit->offset_size) return nullptr;
  uint64_t pos = index * unit->offset_size;
  if (unit->str_offsets_base > size || pos > size - unit->str_offsets_base) return nullptr;
  pos += unit->str_offsets_base;
  if (size - pos < unit->offset_size) return nullptr;
  uint64_t off = read_n_bytes(unit->obj, f->dwarf_str_offsets_buffer + pos, f->dwarf_str_offsets_buffer + size,
                              unit->offset_size);
  return read_indirect_string(unit, off);
}

bool attr_is_addr(const dwarf2_attr_value *attr) { return attr->form == DW_FORM_addr || is_addrx_form(attr->form); }

uint64_t read_indexed_address(dwarf2_comp_unit *unit, uint64_t index, bool *ok) {
  *ok = false;
  dwarf2_stash_file *f = unit->file;
  if (f->obj == nullptr || !read_section(f->obj, unit->stash, f, debug_addr, 0,
                                         &f->dwarf_addr_buffer, &f->dwarf_addr_size))
    return 0;
  uint64_t size = f->dwarf_addr_size;
  if (index > size / unit->addr_size) return 0;
  uint64_t pos = index * unit->addr_size;
  if (unit->addr_base > size || pos > size - unit->addr_base) return 0;
  pos += unit->addr_base;
  if (size - pos < unit->addr_size) return 0;
  *ok = true;
  return read_address(unit, f->dwarf_addr_buffer + pos, f->dwarf_addr_buffer + size);
}

uint64_t attr_address(dwarf2_comp_unit *unit, const dwarf2_attr_value *attr) {
  if (!is_addrx_form(attr->form)) return attr->u.val;
  bool ok;
  return read_indexed_address(unit, attr->u.val, &ok);
}

uint8_t *read_attribute_value(dwarf2_attr_value *attr, unsigned form, int64_t implicit_const,
                              dwarf2_comp_unit *unit, uint8_t *info_ptr, uint8_t *info_ptr_end) {
  olib *obj = unit->obj;
  attr->form = form;
  // Whatever happens below, the value is never left as it was before.
  attr->u.val = 0;
  if (info_ptr >= info_ptr_end && form != DW_FORM_flag_present) {
    _olib_error_handler("DWARF error: info pointer extends beyond end of attributes");
    olib_set_error(olib_error_bad_value);
    return info_ptr;
  }
  uint8_t *&p = info_ptr;
  uint8_t *end = info_ptr_end;
  switch (form) {
    case DW_FORM_flag_present: attr->u.val = 1; break;
    case DW_FORM_ref_addr:
      // Version 2 wrote references with the address size.
      if (unit->version >= 3) attr->u.val = take_n(obj, p, end, unit->offset_size);
      else attr->u.val = take_n(obj, p, end, unit->addr_size);
      break;
    case DW_FORM_GNU_ref_alt:
    case DW_FORM_sec_offset: attr->u.val = take_n(obj, p, end, unit->offset_size); break;
    case DW_FORM_addr:
      attr->u.val = read_address(unit, p, end);
      p += std::min<uint64_t>(unit->addr_size, remaining(p, end));
      break;
    case DW_FORM_GNU_strp_alt:
      attr->u.str = take_strp(unit, p, end, read_alt_indirect_string);
      break;
    case DW_FORM_strp: attr->u.str = take_strp(unit, p, end, read_indirect_string); break;
    case DW_FORM_line_strp: attr->u.str = take_strp(unit, p, end, read_indirect_line_string); break;
    case DW_FORM_string: {
      auto *s = reinterpret_cast<char *>(p);
      auto *nul = static_cast<uint8_t *>(std::memchr(p, 0, remaining(p, end)));
      if (nul == nullptr) {
        attr->u.str = nullptr;
        p = end;
      } else {
        attr->u.str = *s == '\0' ? nullptr : s;
        p = nul + 1;
      }
      break;
    }
    case DW_FORM_exprloc:
    case DW_FORM_block: {
      uint64_t len = take_leb(obj, p, end, false);
      if ((attr->u.blk = read_block(unit, p, end, len)) == nullptr) return nullptr;
      break;
    }
    case DW_FORM_block1:
    case DW_FORM_block2:
    case DW_FORM_block4: {
      unsigned n = form == DW_FORM_block1 ? 1 : form == DW_FORM_block2 ? 2 : 4;
      uint64_t len = take_n(obj, p, end, n);
      if ((attr->u.blk = read_block(unit, p, end, len)) == nullptr) return nullptr;
      break;
    }
    case DW_FORM_data16:
      if ((attr->u.blk = read_block(unit, p, end, 16)) == nullptr) return nullptr;
      break;
    case DW_FORM_ref1: case DW_FORM_flag: case DW_FORM_data1: case DW_FORM_strx1: case DW_FORM_addrx1:
      attr->u.val = take_n(obj, p, end, 1);
      break;
    case DW_FORM_ref2: case DW_FORM_data2: case DW_FORM_strx2: case DW_FORM_addrx2:
      attr->u.val = take_n(obj, p, end, 2);
      break;
    case DW_FORM_strx3: case DW_FORM_addrx3: attr->u.val = take_n(obj, p, end, 3); break;
    case DW_FORM_ref4: case DW_FORM_data4: case DW_FORM_strx4: case DW_FORM_addrx4:
      attr->u.val = take_n(obj, p, end, 4);
      break;
    case DW_FORM_data8: case DW_FORM_ref8: case DW_FORM_ref_sig8: attr->u.val = take_n(obj, p, end, 8); break;
    case DW_FORM_sdata: attr->u.sval = int64_t(take_leb(obj, p, end, true)); break;
    case DW_FORM_ref_udata: case DW_FORM_udata: case DW_FORM_strx: case DW_FORM_addrx:
    case DW_FORM_loclistx: case DW_FORM_rnglistx: case DW_FORM_GNU_addr_index: case DW_FORM_GNU_str_index:
      attr->u.val = take_leb(obj, p, end, false);
      break;
    case DW_FORM_implicit_const:
      attr->form = DW_FORM_sdata;
      attr->u.sval = implicit_const;
      break;
    case DW_FORM_indirect: {
      unsigned real = unsigned(take_leb(obj, p, end, false));
      if (real == DW_FORM_implicit_const) implicit_const = int64_t(take_leb(obj, p, end, true));
      // An indirect form naming itself would recurse for ever.
      if (real == DW_FORM_indirect) {
        _olib_error_handler("DWARF error: invalid or unhandled FORM value: %#x", form);
        olib_set_error(olib_error_bad_value);
        return nullptr;
      }
      return read_attribute_value(attr, real, implicit_const, unit, p, end);
    }
    default:
      _olib_error_handler("DWARF error: invalid or unhandled FORM value: %#x", form);
      olib_set_error(olib_error_bad_value);
      return nullptr;
  }
  return p;
}

bool arange_add(dwarf2_comp_unit *unit, dwarf2_range *first, uint64_t low_pc, uint64_t high_pc) {
  if (low_pc == high_pc) return true;
  if (first->high == 0) {
    first->low = low_pc;
    first->high = high_pc;
    return true;
  }
  for (dwarf2_range *r = first; r != nullptr; r = r->next) {
    if (low_pc == r->high) {
      r->high = high_pc;
      return true;
    }
    if (high_pc == r->low) {
      r->low = low_pc;
      return true;
    }
  }
  auto *r = static_cast<dwarf2_range *>(olib_alloc(unit->obj, sizeof(dwarf2_range)));
  if (r == nullptr) return false;
  r->low = low_pc;
  r->high = high_pc;
  r->next = first->next;
  first->next = r;
  return true;
}

static bool read_ranges(dwarf2_comp_unit *unit, dwarf2_range *first, uint64_t offset) {
  dwarf2_stash_file *f = unit->file;
  if (f->dwarf_ranges_buffer == nullptr &&
      !read_section(unit->obj, unit->stash, f, debug_ranges, 0, &f->dwarf_ranges_buffer, &f->dwarf_ranges_size))
    return false;
  if (offset > f->dwarf_ranges_size) return false;
  uint8_t *p = f->dwarf_ranges_buffer + offset;
  uint8_t *end = f->dwarf_ranges_buffer + f->dwarf_ranges_size;
  uint64_t base = unit->base_address;
  uint64_t all_ones = address_of(unit->obj, unit->addr_size == 8 ? ~uint64_t(0) : (uint64_t(1) << (unit->addr_size * 8)) - 1,
                                 unit->addr_size);
  for (;;) {
    if (remaining(p, end) < 2u * unit->addr_size) return false;
    uint64_t low = read_address(unit, p, end);
    p += unit->addr_size;
    uint64_t high = read_address(unit, p, end);
    p += unit->addr_size;
    if (low == 0 && high == 0) return true;
    if (low == all_ones && high != all_ones) {
      base = high;
    } else if (!arange_add(unit, first, base + low, base + high)) {
      return false;
    }
  }
}

static bool read_rnglists(dwarf2_comp_unit *unit, dwarf2_range *first, uint64_t offset) {
  dwarf2_stash_file *f = unit->file;
  olib *obj = unit->obj;
  if (f->dwarf_rnglists_buffer == nullptr &&
      !read_section(obj, unit->stash, f, debug_rnglists, 0, &f->dwarf_rnglists_buffer, &f->dwarf_rnglists_size))
    return false;
  if (offset > f->dwarf_rnglists_size) return false;
  uint8_t *p = f->dwarf_rnglists_buffer + offset;
  uint8_t *end = f->dwarf_rnglists_buffer + f->dwarf_rnglists_size;
  uint64_t base = unit->base_address;
  auto take_address = [&](uint64_t *out) {
    if (remaining(p, end) < unit->addr_size) return false;
    *out = read_address(unit, p, end);
    p += unit->addr_size;
    return true;
  };
  // The index kinds that clang writes name entries of .debug_addr.
  auto take_indexed = [&](uint64_t *out) {
    if (p >= end) return false;
    bool ok;
    *out = read_indexed_address(unit, take_leb(obj, p, end, false), &ok);
    return ok;
  };
  for (;;) {
    if (p >= end) return false;
    unsigned kind = *p++;
    uint64_t low, high;
    switch (kind) {
      case DW_RLE_end_of_list: return true;
      case DW_RLE_base_address:
        if (!take_address(&base)) return false;
        continue;
      case DW_RLE_base_addressx:
        if (!take_indexed(&base)) return false;
        continue;
      case DW_RLE_start_end:
        if (!take_address(&low) || !take_address(&high)) return false;
        break;
      case DW_RLE_startx_endx:
        if (!take_indexed(&low) || !take_indexed(&high)) return false;
        break;
      case DW_RLE_start_length:
        if (!take_address(&low)) return false;
        high = low + take_leb(obj, p, end, false);
        break;
      case DW_RLE_startx_length:
        if (!take_indexed(&low)) return false;
        high = low + take_leb(obj, p, end, false);
        break;
      case DW_RLE_offset_pair:
        low = base + take_leb(obj, p, end, false);
        high = base + take_leb(obj, p, end, false);
        break;
      default: return false;
    }
    if (!arange_add(unit, first, low, high)) return false;
  }
}

bool read_rangelist(dwarf2_comp_unit *unit, dwarf2_range *first, dwarf2_attr_value *attr) {
  uint64_t offset = attr->u.val;
  if (attr->form == DW_FORM_rnglistx) {
    // An index into the offset table that follows the unit's rnglists
    // header; the offsets are relative to that table.
    dwarf2_stash_file *f = unit->file;
    if (f->dwarf_rnglists_buffer == nullptr &&
        !read_section(unit->obj, unit->stash, f, debug_rnglists, 0, &f->dwarf_rnglists_buffer, &f->dwarf_rnglists_size))
      return false;
    uint64_t size = f->dwarf_rnglists_size;
    if (offset > size / unit->offset_size || unit->rnglists_base > size) return false;
    uint64_t pos = offset * unit->offset_size;
    if (pos > size - unit->rnglists_base || size - unit->rnglists_base - pos < unit->offset_size) return false;
    pos += unit->rnglists_base;
    uint64_t rel = read_n_bytes(unit->obj, f->dwarf_rnglists_buffer + pos, f->dwarf_rnglists_buffer + size,
                                unit->offset_size);
    if (rel > size - unit->rnglists_base) return false;
    offset = unit->rnglists_base + rel;
  }
  return unit->version <= 4 ? read_ranges(unit, first, offset) : read_rnglists(unit, first, offset);
}

dwarf2_comp_unit *stash_comp_unit(dwarf2_stash *stash, dwarf2_stash_file *file) {
  uint8_t *buf_end = file->dwarf_info_buffer + file->dwarf_info_size;
  uint8_t *info_ptr = file->info_ptr;
  if (info_ptr == nullptr || info_ptr >= buf_end) return nullptr;
  olib *obj = file->obj;
  dwarf2_comp_unit *unit = nullptr;
  auto fail = [&]() -> dwarf2_comp_unit * {
    file->info_ptr = buf_end;
    return nullptr;
  };

  uint8_t *p = info_ptr;
  uint64_t length = take_n(obj, p, buf_end, 4);
  unsigned offset_size = 4;
  if (length == 0xffffffff) {
    offset_size = 8;
    length = take_n(obj, p, buf_end, 8);
  } else if (length == 0) {
    offset_size = 8;
    length = take_n(obj, p, buf_end, 4);
  }
  uint8_t *header_start = p;
  if (length == 0 || length > remaining(header_start, buf_end) || int64_t(length) < 0) return fail();
  uint8_t *end_ptr = header_start + length;

  unsigned version = unsigned(take_n(obj, p, end_ptr, 2));
  if (version < 2 || version > 5) {
    if (version != 0) {
      _olib_error_handler("DWARF error: found dwarf version '%u', this reader only handles version 2, 3, 4 and 5 "
                          "information",
                          version);
      olib_set_error(olib_error_bad_value);
    }
    return fail();
  }
  unsigned unit_type = 1, addr_size;
  uint64_t abbrev_offset;
  if (version >= 5) {
    unit_type = unsigned(take_n(obj, p, end_ptr, 1));
    addr_size = unsigned(take_n(obj, p, end_ptr, 1));
    abbrev_offset = take_n(obj, p, end_ptr, offset_size);
  } else {
    abbrev_offset = take_n(obj, p, end_ptr, offset_size);
    addr_size = unsigned(take_n(obj, p, end_ptr, 1));
  }
  if (unit_type == DW_UT_type) {
    take_n(obj, p, end_ptr, 8);
    take_n(obj, p, end_ptr, offset_size);
  }
  if (addr_size > 8) {
    _olib_error_handler("DWARF error: found address size '%u', this reader can not handle sizes greater than '%u'",
                        addr_size, 8u);
    olib_set_error(olib_error_bad_value);
    return fail();
  }
  if (addr_size != 2 && addr_size != 4 && addr_size != 8) {
    _olib_error_handler("DWARF error: found address size '%u', this reader can only handle address sizes '2', '4' "
                        "and '8'",
                        addr_size);
    olib_set_error(olib_error_bad_value);
    return fail();
  }
  dwarf2_abbrev **abbrevs = read_abbrevs(obj, abbrev_offset, stash, file);
  if (abbrevs == nullptr) return fail();
  unsigned abbrev_number = unsigned(take_leb(obj, p, end_ptr, false));
  if (abbrev_number == 0) return fail();
  dwarf2_abbrev *abbrev = lookup_abbrev(abbrev_number, abbrevs);
  if (abbrev == nullptr) {
    _olib_error_handler("DWARF error: could not find abbrev number %u", abbrev_number);
    olib_set_error(olib_error_bad_value);
    return fail();
  }

  unit = static_cast<dwarf2_comp_unit *>(olib_zalloc(obj, sizeof(dwarf2_comp_unit)));
  if (unit == nullptr) return fail();
  unit->obj = obj;
  unit->version = int(version);
  unit->addr_size = uint8_t(addr_size);
  unit->offset_size = uint8_t(offset_size);
  unit->abbrevs = abbrevs;
  unit->end_ptr = end_ptr;
  unit->stash = stash;
  unit->file = file;
  unit->info_ptr_unit = info_ptr;

  // The unit DIE's attributes are read first and then acted on: index forms
  // may come before the bases that resolve them.
  std::vector<dwarf2_attr_value> attrs(abbrev->num_attrs);
  for (unsigned i = 0; i < abbrev->num_attrs; i++) {
    attrs[i].name = abbrev->attrs[i].name;
    p = read_attribute_value(&attrs[i], abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, p, end_ptr);
    if (p == nullptr) return fail();
  }
  for (const dwarf2_attr_value &a : attrs) {
    if (a.name == DW_AT_str_offsets_base) unit->str_offsets_base = a.u.val;
    if (a.name == DW_AT_addr_base || a.name == DW_AT_GNU_addr_base) unit->addr_base = a.u.val;
    if (a.name == DW_AT_rnglists_base) unit->rnglists_base = a.u.val;
  }
  uint64_t low_pc = 0, high_pc = 0;
  bool high_pc_relative = false;
  for (dwarf2_attr_value &a : attrs) {
    switch (a.name) {
      case DW_AT_stmt_list:
        unit->stmtlist = 1;
        unit->line_offset = a.u.val;
        break;
      case DW_AT_name:
        if (is_str_form(&a)) unit->name = attr_string(unit, &a);
        break;
      case DW_AT_low_pc:
        low_pc = attr_address(unit, &a);
        if (abbrev->tag == DW_TAG_compile_unit) unit->base_address = low_pc;
        break;
      case DW_AT_high_pc:
        high_pc = attr_address(unit, &a);
        high_pc_relative = !attr_is_addr(&a);
        break;
      case DW_AT_ranges:
        if (!read_rangelist(unit, &unit->arange, &a)) return fail();
        break;
      case DW_AT_comp_dir: {
        if (!is_str_form(&a)) {
          _olib_error_handler("DWARF error: DW_AT_comp_dir attribute encountered with a non-string form");
          unit->comp_dir = nullptr;
          break;
        }
        char *comp_dir = const_cast<char *>(attr_string(unit, &a));
        if (comp_dir != nullptr) {
          // A "host:path" directory keeps only the path.
          char *cp = std::strchr(comp_dir, ':');
          if (cp != nullptr && cp != comp_dir && cp[-1] == '.' && cp[1] == '/') comp_dir = cp + 1;
        }
        unit->comp_dir = comp_dir;
        break;
      }
      case DW_AT_language: unit->lang = int(a.u.val); break;
      default: break;
    }
  }
  if (high_pc_relative) high_pc += low_pc;
  if (high_pc != 0 && !arange_add(unit, &unit->arange, low_pc, high_pc)) return fail();
  unit->first_child_die_ptr = p;

  unit->next_unit = file->all_comp_units;
  if (file->all_comp_units != nullptr) file->all_comp_units->prev_unit = unit;
  else file->last_comp_unit = unit;
  file->all_comp_units = unit;
  file->info_ptr = end_ptr;
  return unit;
}

namespace {

bool save_section_vma(olib *obj, dwarf2_stash *stash) {
  stash->sec_vma_count = obj->section_count;
  stash->sec_vma = static_cast<uint64_t *>(olib_malloc(sizeof(uint64_t) * (obj->section_count + 1)));
  if (stash->sec_vma == nullptr) return false;
  unsigned i = 0;
  for (olib_section *s = obj->sections; s != nullptr && i < obj->section_count; s = s->next, i++)
    stash->sec_vma[i] = section_vma(s);
  return true;
}

bool section_vma_same(olib *obj, const dwarf2_stash *stash) {
  if (obj->section_count != stash->sec_vma_count) return false;
  unsigned i = 0;
  for (olib_section *s = obj->sections; s != nullptr && i < obj->section_count; s = s->next, i++)
    if (stash->sec_vma[i] != section_vma(s)) return false;
  return true;
}

bool is_place_candidate(olib_section *s, olib *owner, const dwarf_debug_section *table) {
  if (s->vma != 0) return false;
  if (s->output_section != nullptr && s->output_section != s && (s->flags & SEC_DEBUGGING) == 0) return false;
  return is_info_name(s, table, false) || ((s->flags & SEC_ALLOC) != 0 && s->owner == owner);
}

bool place_sections(olib *orig_obj, dwarf2_stash *stash) {
  if (stash->adjusted_section_count != 0) {
    for (int i = 0; i < stash->adjusted_section_count; i++)
      stash->adjusted_sections[i].section->vma = stash->adjusted_sections[i].adj_vma;
    return true;
  }
  olib *debug_obj = stash->f.obj;
  std::vector<olib_section *> candidates;
  // The object's own sections, then those of a separate debug file.
  for (olib *o : {orig_obj, debug_obj != orig_obj ? debug_obj : nullptr}) {
    if (o == nullptr) continue;
    for (olib_section *s = o->sections; s != nullptr; s = s->next)
      if (is_place_candidate(s, orig_obj, stash->debug_sections)) candidates.push_back(s);
  }
  if (candidates.size() <= 1) {
    stash->adjusted_section_count = -1;
  } else {
    auto *adjusted =
        static_cast<dwarf2_adjusted_section *>(olib_malloc(sizeof(dwarf2_adjusted_section) * candidates.size()));
    if (adjusted == nullptr) return false;
    // A section left where it is at address 0 (a group member that another
    // object brought first, say) keeps its functions there: the placed
    // sections go above it, so that no two of the object's sections share
    // an address.
    uint64_t last_vma = 0, last_dwarf = 0;
    for (olib_section *s = orig_obj->sections; s != nullptr; s = s->next)
      if ((s->flags & SEC_ALLOC) != 0 && section_vma(s) == 0 &&
          !is_place_candidate(s, orig_obj, stash->debug_sections))
        last_vma = std::max(last_vma, sized(s));
    for (size_t i = 0; i < candidates.size(); i++) {
      olib_section *s = candidates[i];
      uint64_t sz = sized(s);
      if (is_info_name(s, stash->debug_sections, false)) {
        // Read back to back whatever their alignment: placed so too.
        s->vma = last_dwarf;
        last_dwarf += sz;
      } else {
        uint64_t align = s->alignment_power < 64 ? uint64_t(1) << s->alignment_power : 0;
        if (align != 0) last_vma = (last_vma + align - 1) & ~(align - 1);
        s->vma = last_vma;
        last_vma += sz;
      }
      adjusted[i] = {s, s->vma};
    }
    stash->adjusted_sections = adjusted;
    stash->adjusted_section_count = int(candidates.size());
  }
  if (orig_obj != debug_obj && debug_obj != nullptr) {
    olib_section *s = orig_obj->sections, *d = debug_obj->sections;
    for (; s != nullptr && d != nullptr && (d->flags & SEC_DEBUGGING) == 0; s = s->next, d = d->next) {
      if (std::strcmp(s->name, d->name) == 0) {
        d->output_section = s->output_section;
        d->output_offset = s->output_offset;
        d->vma = s->vma;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// The separate debug file of an object without debugging information of
// its own: found by build id, else by its .gnu_debuglink, and opened as an
// object whose sections are decompressed when read.
olib *open_separate_debug_file(olib *obj) {
  char *name = olib_follow_build_id_debuglink(obj, debug_file_directory);
  if (name == nullptr) name = olib_follow_gnu_debuglink(obj, debug_file_directory);
  if (name == nullptr) return nullptr;
  olib *debug = olib_openr(name, nullptr);
  std::free(name);
  if (debug == nullptr) return nullptr;
  debug->flags |= OLIB_DECOMPRESS;
  if (!olib_check_format(debug, olib_object)) {
    olib_close(debug);
    return nullptr;
  }
  return debug;
}

}  // namespace

void unset_sections(dwarf2_stash *stash) {
  for (int i = 0; i < stash->adjusted_section_count; i++) stash->adjusted_sections[i].section->vma = 0;
}

olib *stash_open_alt_file(dwarf2_stash *stash, olib *obj) {
  char *name = olib_follow_gnu_debugaltlink(obj, debug_file_directory);
  if (name == nullptr) return nullptr;
  olib *alt = olib_openr(name, nullptr);
  std::free(name);
  if (alt == nullptr) return nullptr;
  if (!olib_check_format(alt, olib_object)) {
    olib_close(alt);
    return nullptr;
  }
  stash->alt.obj = alt;
  stash->alt.syms = nullptr;
  return alt;
}

bool _olib_dwarf2_slurp_debug_info(olib *obj, olib *debug_obj, const dwarf_debug_section *debug_sections,
                                   olib_symbol **symbols, void **slot, bool do_place) {
  auto *stash = static_cast<dwarf2_stash *>(*slot);
  if (stash != nullptr) {
    if (stash->orig_obj == obj && section_vma_same(obj, stash)) {
      if (stash->f.obj == nullptr) return false;
      if (do_place && !place_sections(obj, stash)) return false;
      return true;
    }
    _olib_dwarf2_cleanup_debug_info(obj, slot);
    std::memset(stash, 0, sizeof(*stash));
  } else {
    stash = static_cast<dwarf2_stash *>(olib_zalloc(obj, sizeof(dwarf2_stash)));
    if (stash == nullptr) return false;
  }
  stash->orig_obj = obj;
  stash->debug_sections = debug_sections;
  stash->f.syms = symbols;
  if (!save_section_vma(obj, stash)) return false;
  stash->f.abbrev_offsets = htab_create_alloc(10, hash_abbrev, eq_abbrev, del_abbrev, std::calloc, std::free);
  stash->alt.abbrev_offsets = htab_create_alloc(10, hash_abbrev, eq_abbrev, del_abbrev, std::calloc, std::free);
  *slot = stash;
  if (stash->f.abbrev_offsets == nullptr || stash->alt.abbrev_offsets == nullptr) return false;

  const bool own_data = debug_obj == nullptr || debug_obj == obj;
  if (debug_obj == nullptr) debug_obj = obj;
  olib_section *msec = find_debug_info(debug_obj, debug_sections, nullptr);
  if (msec == nullptr) {
    if (!own_data) return false;
    debug_obj = open_separate_debug_file(obj);
    if (debug_obj == nullptr) return false;
    msec = find_debug_info(debug_obj, debug_sections, nullptr);
    if (msec == nullptr || !olib_generic_link_read_symbols(debug_obj)) {
      olib_close(debug_obj);
      return false;
    }
    symbols = debug_obj->symbols;
    stash->f.syms = symbols;
    stash->close_on_cleanup = true;
  }

  stash->f.obj = debug_obj;
  if (do_place && !place_sections(obj, stash)) return false;

  if (find_debug_info(debug_obj, debug_sections, msec) == nullptr) {
    if (!read_section(debug_obj, stash, &stash->f, debug_info, 0, &stash->f.dwarf_info_buffer,
                      &stash->f.dwarf_info_size))
      return false;
  } else {
    uint64_t total = 0;
    for (olib_section *s = msec; s != nullptr; s = find_debug_info(debug_obj, debug_sections, s)) {
      uint64_t sz = sized(s);
      if (total + sz < total) {
        olib_set_error(olib_error_no_memory);
        return false;
      }
      total += sz;
    }
    uint64_t file_size = olib_get_file_size(debug_obj);
    if (file_size != 0 && total > file_size) {
      olib_set_error(olib_error_file_truncated);
      return false;
    }
    stash->f.dwarf_info_buffer = static_cast<uint8_t *>(olib_malloc(total + 1));
    if (stash->f.dwarf_info_buffer == nullptr) return false;
    total = 0;
    for (olib_section *s = msec; s != nullptr; s = find_debug_info(debug_obj, debug_sections, s)) {
      uint64_t sz = sized(s);
      if (sz == 0) continue;
      if (olib_simple_get_relocated_section_contents(debug_obj, s, stash->f.dwarf_info_buffer + total, symbols) ==
          nullptr)
        return false;
      total += sz;
    }
    stash->f.dwarf_info_buffer[total] = 0;
    stash->f.dwarf_info_size = total;
  }
  stash->f.info_ptr = stash->f.dwarf_info_buffer;
  return true;
}

void _olib_dwarf2_cleanup_debug_info(olib *obj, void **slot) {
  if (obj == nullptr || slot == nullptr) return;
  auto *stash = static_cast<dwarf2_stash *>(*slot);
  if (stash == nullptr) return;
  if (stash->funcinfo_hash_table != nullptr) olib_hash_table_free(stash->funcinfo_hash_table);
  if (stash->varinfo_hash_table != nullptr) olib_hash_table_free(stash->varinfo_hash_table);
  stash->funcinfo_hash_table = stash->varinfo_hash_table = nullptr;
  for (dwarf2_stash_file *f : {&stash->f, &stash->alt}) {
    for (dwarf2_comp_unit *u = f->all_comp_units; u != nullptr; u = u->next_unit) {
      // Units that share a table free it once.
      if (u->line_table != nullptr && u->line_table != f->line_table) {
        std::free(u->line_table->files);
        std::free(u->line_table->dirs);
        u->line_table->files = nullptr;
        u->line_table->dirs = nullptr;
      }
      std::free(u->lookup_funcinfo_table);
      u->lookup_funcinfo_table = nullptr;
      for (dwarf2_func_record *fn = u->function_table; fn != nullptr; fn = fn->prev_func) {
        std::free(fn->file);
        std::free(fn->caller_file);
        fn->file = fn->caller_file = nullptr;
      }
      for (dwarf2_var_record *v = u->variable_table; v != nullptr; v = v->prev_var) {
        std::free(v->file);
        v->file = nullptr;
      }
    }
    if (f->line_table != nullptr) {
      std::free(f->line_table->files);
      std::free(f->line_table->dirs);
    }
    delete f->line_tables;
    f->line_tables = nullptr;
    if (f->abbrev_offsets != nullptr) htab_delete(f->abbrev_offsets);
    for (uint8_t *b : {f->dwarf_line_str_buffer, f->dwarf_str_buffer, f->dwarf_ranges_buffer,
                       f->dwarf_rnglists_buffer, f->dwarf_line_buffer, f->dwarf_abbrev_buffer, f->dwarf_info_buffer,
                       f->dwarf_str_offsets_buffer, f->dwarf_addr_buffer})
      std::free(b);
    f->abbrev_offsets = nullptr;
  }
  std::free(stash->sec_vma);
  std::free(stash->adjusted_sections);
  stash->sec_vma = nullptr;
  stash->adjusted_sections = nullptr;
  if (stash->close_on_cleanup && stash->f.obj != nullptr) olib_close(stash->f.obj);
  if (stash->alt.obj != nullptr) olib_close(stash->alt.obj);
}
