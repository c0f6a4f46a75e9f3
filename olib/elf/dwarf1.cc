// Line lookup in the old DWARF version 1 format: a .debug section of DIEs
// (length, 2-byte tag, attributes whose low 4 bits give their form) and a
// .line section of per-unit tables of {line, position, address offset}.
// Units are read lazily in file order until one contains the address; a
// unit's line table and functions are built on its first use.
//
// Siblings only move forward: a sibling offset that points back at or
// before the DIE itself ends the walk, so hostile data cannot make it loop.
#include <algorithm>
#include <cstring>

#include "olib/elf/dwarf2.h"
#include "olib/elf/elf_olib.h"
#include "olib/olib_link.h"

namespace {

enum : unsigned {
  TAG_padding = 0, TAG_entry_point = 0x03, TAG_global_subroutine = 0x06, TAG_compile_unit = 0x11,
  TAG_subroutine = 0x14, TAG_inlined_subroutine = 0x1d,
};
enum : unsigned {
  AT_sibling = 0x12, AT_name = 0x38, AT_stmt_list = 0x106, AT_low_pc = 0x111, AT_high_pc = 0x121,
};
enum : unsigned {
  FORM_ADDR = 1, FORM_REF = 2, FORM_BLOCK2 = 3, FORM_BLOCK4 = 4, FORM_DATA2 = 5, FORM_DATA4 = 6, FORM_DATA8 = 7,
  FORM_STRING = 8,
};

struct dwarf1_func_record {
  dwarf1_func_record *prev;
  const char *name;
  uint64_t low_pc, high_pc;
};

struct dwarf1_line_entry {
  uint64_t addr;
  unsigned long line;
};

struct dwarf1_unit_record {
  dwarf1_unit_record *prev;
  const char *name;
  uint64_t low_pc, high_pc;
  int has_stmt_list;
  uint64_t stmt_list_offset;
  uint8_t *first_child;
  unsigned long line_count;
  dwarf1_line_entry *line_entries;
  dwarf1_func_record *func_list;
};

struct dwarf1_stash {
  olib *obj;
  olib_symbol **syms;
  dwarf1_unit_record *last_unit;
  uint8_t *debug_section, *debug_section_end;
  uint8_t *line_section, *line_section_end;
  uint8_t *currentDie;
};

struct dwarf1_die_summary {
  uint64_t length, sibling, low_pc, high_pc, stmt_list_offset;
  const char *name;
  int has_stmt_list;
  uint16_t die_tag;
};

uint64_t left(const uint8_t *p, const uint8_t *end) { return p < end ? uint64_t(end - p) : 0; }

// The relocated contents of a section, NUL-terminated, in the object's pool.
uint8_t *load_section(olib *obj, olib_section *sec, olib_symbol **syms, uint8_t **end) {
  uint64_t size = sec->rawsize != 0 ? sec->rawsize : sec->size;
  uint64_t file_size = olib_get_file_size(obj);
  if (size == ~uint64_t(0) || (file_size != 0 && size > file_size)) return nullptr;
  auto *buf = static_cast<uint8_t *>(olib_alloc(obj, size + 1));
  if (buf == nullptr || olib_simple_get_relocated_section_contents(obj, sec, buf, syms) == nullptr) return nullptr;
  buf[size] = 0;
  *end = buf + size;
  return buf;
}

bool parse_die(olib *obj, dwarf1_die_summary *die, uint8_t *p, uint8_t *end) {
  std::memset(die, 0, sizeof(*die));
  if (left(p, end) < 4) return false;
  die->length = obj->target->get_32(p);
  if (die->length == 0 || die->length > left(p, end)) return false;
  uint8_t *die_end = p + die->length;
  if (die->length < 6) {
    die->die_tag = TAG_padding;
    return true;
  }
  die->die_tag = uint16_t(obj->target->get_16(p + 4));
  uint8_t *q = p + 6;
  while (left(q, die_end) >= 2) {
    unsigned attr = unsigned(obj->target->get_16(q));
    q += 2;
    switch (attr & 0xf) {
      case FORM_ADDR:
      case FORM_REF:
      case FORM_DATA4: {
        uint64_t v = left(q, die_end) >= 4 ? obj->target->get_32(q) : 0;
        bool fits = left(q, die_end) >= 4;
        q += left(q, die_end) >= 4 ? 4 : left(q, die_end);
        if (!fits) break;
        if (attr == AT_sibling) die->sibling = v;
        else if (attr == AT_stmt_list) {
          die->stmt_list_offset = v;
          die->has_stmt_list = 1;
        } else if (attr == AT_low_pc) die->low_pc = v;
        else if (attr == AT_high_pc) die->high_pc = v;
        break;
      }
      case FORM_BLOCK2: {
        uint64_t n = left(q, die_end) >= 2 ? obj->target->get_16(q) : 0;
        if (left(q, die_end) < 2 || n > left(q, die_end) - 2) return false;
        q += 2 + n;
        break;
      }
      case FORM_BLOCK4: {
        uint64_t n = left(q, die_end) >= 4 ? obj->target->get_32(q) : 0;
        if (left(q, die_end) < 4 || n > left(q, die_end) - 4) return false;
        q += 4 + n;
        break;
      }
      case FORM_DATA2: q += left(q, die_end) >= 2 ? 2 : left(q, die_end); break;
      case FORM_DATA8: q += left(q, die_end) >= 8 ? 8 : left(q, die_end); break;
      case FORM_STRING: {
        auto *nul = static_cast<uint8_t *>(std::memchr(q, 0, left(q, die_end)));
        if (attr == AT_name) die->name = reinterpret_cast<const char *>(q);
        q = nul != nullptr ? nul + 1 : die_end;
        break;
      }
      default: break;
    }
  }
  // A name that is not terminated inside the DIE is not kept.
  if (die->name != nullptr && std::memchr(die->name, 0, left(reinterpret_cast<const uint8_t *>(die->name), die_end)) ==
                                  nullptr)
    die->name = nullptr;
  return true;
}

bool parse_line_table(dwarf1_stash *stash, dwarf1_unit_record *unit) {
  olib *obj = stash->obj;
  if (stash->line_section == nullptr) {
    olib_section *msec = olib_get_section_by_name(obj, ".line");
    if (msec == nullptr) return false;
    stash->line_section = load_section(obj, msec, stash->syms, &stash->line_section_end);
    if (stash->line_section == nullptr) return false;
  }
  if (unit->stmt_list_offset > left(stash->line_section, stash->line_section_end)) return false;
  uint8_t *p = stash->line_section + unit->stmt_list_offset;
  if (left(p, stash->line_section_end) < 8) return true;
  uint64_t tot_length = obj->target->get_32(p);
  uint64_t base = obj->target->get_32(p + 4);
  p += 8;
  uint64_t count = tot_length >= 8 ? (tot_length - 8) / 10 : 0;
  // Entries past the end of the section are not read.
  count = std::min<uint64_t>(count, left(p, stash->line_section_end) / 10);
  unit->line_entries = static_cast<dwarf1_line_entry *>(olib_alloc(obj, sizeof(dwarf1_line_entry) * (count + 1)));
  if (unit->line_entries == nullptr) return false;
  for (uint64_t i = 0; i < count; i++, p += 10) {
    unit->line_entries[i].line = obj->target->get_32(p);
    unit->line_entries[i].addr = base + obj->target->get_32(p + 6);
  }
  unit->line_count = count;
  return true;
}

bool parse_functions_in_unit(dwarf1_stash *stash, dwarf1_unit_record *unit) {
  uint8_t *p = unit->first_child;
  while (p != nullptr && p < stash->debug_section_end) {
    dwarf1_die_summary die;
    if (!parse_die(stash->obj, &die, p, stash->debug_section_end)) return false;
    if (die.die_tag == TAG_entry_point || die.die_tag == TAG_global_subroutine || die.die_tag == TAG_subroutine ||
        die.die_tag == TAG_inlined_subroutine) {
      auto *f = static_cast<dwarf1_func_record *>(olib_zalloc(stash->obj, sizeof(dwarf1_func_record)));
      if (f == nullptr) return false;
      f->name = die.name;
      f->low_pc = die.low_pc;
      f->high_pc = die.high_pc;
      f->prev = unit->func_list;
      unit->func_list = f;
    }
    if (die.sibling == 0) break;
    uint8_t *next = stash->debug_section + die.sibling;
    if (die.sibling >= left(stash->debug_section, stash->debug_section_end) || next <= p) break;
    p = next;
  }
  return true;
}

bool dwarf1_unit_find_nearest_line(dwarf1_stash *stash, dwarf1_unit_record *unit, uint64_t addr,
                                   const char **filename_ptr, const char **functionname_ptr, unsigned *linenumber_ptr) {
  if (addr < unit->low_pc || addr >= unit->high_pc || !unit->has_stmt_list) return false;
  if (unit->line_entries == nullptr && !parse_line_table(stash, unit)) return false;
  if (unit->func_list == nullptr && !parse_functions_in_unit(stash, unit)) return false;
  bool found = false;
  for (unsigned long i = 0; i + 1 < unit->line_count; i++) {
    if (unit->line_entries[i].addr <= addr && addr < unit->line_entries[i + 1].addr) {
      *filename_ptr = unit->name;
      *linenumber_ptr = unsigned(unit->line_entries[i].line);
      found = true;
      break;
    }
  }
  for (dwarf1_func_record *f = unit->func_list; f != nullptr; f = f->prev) {
    if (f->low_pc <= addr && addr < f->high_pc) {
      *functionname_ptr = f->name;
      found = true;
      break;
    }
  }
  return found;
}

}  // namespace

bool _olib_dwarf1_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                    const char **filename_ptr, const char **functionname_ptr,
                                    unsigned *linenumber_ptr) {
  if (!olib_is_elf(obj)) return false;
  uint64_t addr = offset + section->vma;
  *filename_ptr = nullptr;
  *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  void *&slot = elf_tdata(obj)->dwarf1_find_line_info;
  auto *stash = static_cast<dwarf1_stash *>(slot);
  if (stash == nullptr) {
    stash = static_cast<dwarf1_stash *>(olib_zalloc(obj, sizeof(dwarf1_stash)));
    if (stash == nullptr) return false;
    slot = stash;
    olib_section *msec = olib_get_section_by_name(obj, ".debug");
    if (msec == nullptr) return false;
    stash->obj = obj;
    stash->syms = symbols;
    stash->debug_section = load_section(obj, msec, symbols, &stash->debug_section_end);
    if (stash->debug_section == nullptr) return false;
    stash->currentDie = stash->debug_section;
  }
  if (stash->debug_section == nullptr) return false;

  for (dwarf1_unit_record *u = stash->last_unit; u != nullptr; u = u->prev)
    if (u->low_pc <= addr && addr < u->high_pc)
      return dwarf1_unit_find_nearest_line(stash, u, addr, filename_ptr, functionname_ptr, linenumber_ptr);

  while (stash->currentDie < stash->debug_section_end) {
    uint8_t *p = stash->currentDie;
    dwarf1_die_summary die;
    if (!parse_die(obj, &die, p, stash->debug_section_end)) return false;
    if (die.die_tag == TAG_compile_unit) {
      auto *u = static_cast<dwarf1_unit_record *>(olib_zalloc(obj, sizeof(dwarf1_unit_record)));
      if (u == nullptr) return false;
      u->name = die.name;
      u->low_pc = die.low_pc;
      u->high_pc = die.high_pc;
      u->has_stmt_list = die.has_stmt_list;
      u->stmt_list_offset = die.stmt_list_offset;
      uint8_t *child = p + die.length;
      if (die.sibling != 0 && child < stash->debug_section_end && child != stash->debug_section + die.sibling)
        u->first_child = child;
      u->prev = stash->last_unit;
      stash->last_unit = u;
      if (u->low_pc <= addr && addr < u->high_pc)
        return dwarf1_unit_find_nearest_line(stash, u, addr, filename_ptr, functionname_ptr, linenumber_ptr);
    }
    // A sibling that does not lie ahead ends the walk.
    if (die.sibling != 0) {
      if (die.sibling >= left(stash->debug_section, stash->debug_section_end) ||
          stash->debug_section + die.sibling <= p) {
        stash->currentDie = stash->debug_section_end;
        break;
      }
      stash->currentDie = stash->debug_section + die.sibling;
    } else {
      stash->currentDie = p + die.length;
    }
  }
  return false;
}
