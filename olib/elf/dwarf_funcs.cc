// Function and variable records of a DWARF unit: one scan over the unit's
// DIEs, right after its line table is decoded, turns every subprogram,
// entry point and inlined subroutine into a function record (with its
// address ranges, its name and, for inlined code, its caller and call
// site) and every variable and member into a variable record.
//
// Names follow references (DW_AT_abstract_origin, DW_AT_specification),
// also into other units, with a bound on the references one walk follows
// so that a cycle of references ends with a message.  Repeated lookups by
// symbol name switch to hash tables of the records, filled from the units
// read since the last update.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/dwarf2.h"

namespace {

// Walks the DIE tree of a unit once and prepends a record for each function and variable to the
// unit's lists, which therefore run newest first. Attributes fill the record as they are met; a
// reference to another DIE starts a recursive walk that may switch to another unit or to the
// alternate debug file and brings back name, file and line. Nesting depth is tracked next to the
// scan, so that an inlined function finds its caller. Later, hash tables index the finished
// records by name, oldest unit first, and a unit must not gain function records once it is hashed.
enum : unsigned {
  DW_TAG_entry_point = 0x03, DW_TAG_member = 0x0d, DW_TAG_inlined_subroutine = 0x1d, DW_TAG_subprogram = 0x2e,
  DW_TAG_variable = 0x34,
};
enum : unsigned {
  DW_AT_location = 0x02, DW_AT_name = 0x03, DW_AT_low_pc = 0x11, DW_AT_high_pc = 0x12, DW_AT_external = 0x3f,
  DW_AT_abstract_origin = 0x31, DW_AT_decl_file = 0x3a, DW_AT_decl_line = 0x3b, DW_AT_specification = 0x47,
  DW_AT_ranges = 0x55, DW_AT_call_file = 0x58, DW_AT_call_line = 0x59, DW_AT_linkage_name = 0x6e,
  DW_AT_MIPS_linkage_name = 0x2007,
};
enum : unsigned {
  DW_FORM_block2 = 0x03, DW_FORM_block4 = 0x04, DW_FORM_block = 0x09, DW_FORM_block1 = 0x0a,
  DW_FORM_ref_addr = 0x10, DW_FORM_exprloc = 0x18, DW_FORM_GNU_ref_alt = 0x1f20,
};
enum : unsigned { DW_OP_addr = 0x03, DW_OP_addrx = 0xa1, DW_OP_GNU_addr_index = 0xfb };

// The last abbreviation number reported missing, so that a run of DIEs
// with the same bad number is reported once.
unsigned previous_failed_abbrev = ~0u;

// For a language not listed here a plain name is not taken as the linkage name, so the address
// lookup tries the symbol table before it settles on that name.
bool non_mangled(int lang) {
  switch (lang) {
    case 1: case 2: case 3: case 5: case 6: case 7: case 9: case 0xc: case 0xd: case 0xf: case 0x12: case 0x1d:
      return true;
    default:
      return false;
  }
}

// DW_AT_name counts only while nothing named the function yet; in a language
// without mangling it is the linkage name too.
void take_plain_name(dwarf2_comp_unit *unit, const dwarf2_attr_value &attr, const char *&name, bool &is_linkage) {
  // The first name found stays, so the order of the attributes matters among plain names.
  if (name != nullptr || !is_str_form(&attr)) return;
  name = attr_string(unit, &attr);
  if (name != nullptr && non_mangled(unit->lang)) is_linkage = true;
}

// A linkage name wins over any plain name.
void take_linkage_name(dwarf2_comp_unit *unit, const dwarf2_attr_value &attr, const char *&name, bool &is_linkage) {
  if (!is_str_form(&attr)) return;
  // An unreadable string leaves the name found so far in place.
  if (const char *s = attr_string(unit, &attr); s != nullptr) {
    name = s;
    is_linkage = true;
  }
}

// Reports the message and sets the error code together, so that a caller seeing false finds both.
void bad(const char *message) {
  _olib_error_handler(message);
  olib_set_error(olib_error_bad_value);
}

// The block pointer of an attribute value is meaningful for these forms alone. A location may also
// be an offset into a location list, which must not be read as a block.
bool is_block_form(unsigned form) {
  return form == DW_FORM_block || form == DW_FORM_block1 || form == DW_FORM_block2 || form == DW_FORM_block4 ||
         form == DW_FORM_exprloc;
}

// Both ends matter: the start of the unit belongs to it, while end_ptr is already the first byte
// of whatever follows.
bool unit_holds(const dwarf2_comp_unit *u, const uint8_t *p) { return p >= u->info_ptr_unit && p < u->end_ptr; }

// The unit of the file part that holds the DIE at p, reading further units
// when none read so far does.
dwarf2_comp_unit *unit_holding(dwarf2_stash *stash, dwarf2_comp_unit *start, dwarf2_stash_file *file,
                               const uint8_t *p) {
  // The units already in memory are tried first, the newer ones through prev_unit and then the
  // older ones through next_unit. A null start means none has been read from that file yet.
  if (start != nullptr) {
    if (unit_holds(start, p)) return start;
    for (dwarf2_comp_unit *u = start->prev_unit; u != nullptr; u = u->prev_unit)
      if (unit_holds(u, p)) return u;
    for (dwarf2_comp_unit *u = start->next_unit; u != nullptr; u = u->next_unit)
      if (unit_holds(u, p)) return u;
  }
  // Reads on until a unit covers the position. The units passed on the way stay in the stash, and
  // null means the file has no more.
  for (;;) {
    dwarf2_comp_unit *u = stash_comp_unit(stash, file);
    if (u == nullptr) return nullptr;
    if (unit_holds(u, p)) return u;
  }
}

// An abstract-instance reference that no compilation unit of its file
// covers.
bool no_unit_holds(uint64_t die_ref) {
  _olib_error_handler("DWARF error: unable to locate abstract instance DIE ref %lu",
                      static_cast<unsigned long>(die_ref));
  olib_set_error(olib_error_bad_value);
  return false;
}

// *followed counts the references followed in one walk, not its depth: a
// DIE may name several specifications, and a chain of DIEs that each name
// the next one twice would otherwise be walked once per path, twice as
// often at every step.
bool find_abstract_instance(dwarf2_comp_unit *unit, dwarf2_attr_value *attr_ptr, unsigned *followed,
                            const char **pname, bool *is_linkage, char **filename_ptr, int *linenumber_ptr) {
  // The scan starts each reference attribute with a count of 0, so 100 references pass and the
  // 101st fails. Without a shared count, 20 DIEs that each name the next one twice would cause
  // about a million walks.
  if ((*followed)++ == 100) {
    bad("DWARF error: abstract instance recursion detected");
    return false;
  }
  dwarf2_stash *stash = unit->stash;
  uint64_t die_ref = attr_ptr->u.val;
  uint8_t *info_ptr;
  // This form gives an offset into the whole info section, so the DIE may lie in another unit. The
  // unit is switched along with it, because abbreviations, strings and line table must come from
  // the unit that holds the DIE.
  if (attr_ptr->form == DW_FORM_ref_addr) {
    // A zero reference leads nowhere but is no error; the outputs stay as they were.
    if (die_ref == 0) return true;
    dwarf2_stash_file *f = unit->file;
    // Checked before the pointer is formed, so that it cannot point outside the buffer.
    if (die_ref >= f->dwarf_info_size) {
      bad("DWARF error: invalid abstract instance DIE ref");
      return false;
    }
    info_ptr = f->dwarf_info_buffer + die_ref;
    dwarf2_comp_unit *holder = unit_holding(stash, unit, f, info_ptr);
    if (holder == nullptr) return no_unit_holds(die_ref);
    unit = holder;
  } else if (attr_ptr->form == DW_FORM_GNU_ref_alt) {
    dwarf2_stash_file *alt = &stash->alt;
    // Has to be noted before read_section, which fills the buffer pointer.
    const bool first_load = alt->dwarf_info_buffer == nullptr;
    // The order of the tests counts: the alternate file is opened first, read_section then needs
    // its object, and the size is known only after the read.
    if ((alt->obj == nullptr && stash_open_alt_file(stash, unit->obj) == nullptr) ||
        !read_section(alt->obj, stash, alt, debug_info_alt, die_ref, &alt->dwarf_info_buffer, &alt->dwarf_info_size) ||
        die_ref >= alt->dwarf_info_size) {
      _olib_error_handler("DWARF error: unable to read alt ref %lu", static_cast<unsigned long>(die_ref));
      olib_set_error(olib_error_bad_value);
      return false;
    }
    // Sets the place where reading units from the alternate file begins. Doing so on every
    // reference would send the reading back to units already in the list.
    if (first_load) alt->info_ptr = alt->dwarf_info_buffer;
    info_ptr = alt->dwarf_info_buffer + die_ref;
    dwarf2_comp_unit *holder = unit_holding(stash, alt->all_comp_units, alt, info_ptr);
    if (holder == nullptr) return no_unit_holds(die_ref);
    unit = holder;
  } else {
    // Other forms are relative to the start of the unit: with a unit at 0x200, a reference of 0x2d
    // means the DIE at 0x22d. Zero would point at the unit header, and an offset equal to the size
    // already lies past the end.
    uint64_t unit_size = uint64_t(unit->end_ptr - unit->info_ptr_unit);
    if (die_ref == 0 || die_ref >= unit_size) {
      bad("DWARF error: invalid abstract instance DIE ref");
      return false;
    }
    info_ptr = unit->info_ptr_unit + die_ref;
  }

  // Taken after the switch of units, so the reads below are bounded by the unit that holds the
  // DIE.
  uint8_t *end = unit->end_ptr;
  unsigned len = 0;
  unsigned abbrev_number = unsigned(_olib_safe_read_leb128(unit->obj, info_ptr, &len, false, end));
  info_ptr += len;
  const char *name = nullptr;
  // Number 0 is a null entry without attributes. The walk then succeeds with a null name.
  if (abbrev_number != 0) {
    dwarf2_abbrev *abbrev = lookup_abbrev(abbrev_number, unit->abbrevs);
    if (abbrev == nullptr) {
      _olib_error_handler("DWARF error: could not find abbrev number %u", abbrev_number);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    for (unsigned i = 0; i < abbrev->num_attrs; i++) {
      dwarf2_attr_value attr;
      attr.name = abbrev->attrs[i].name;
      info_ptr = read_attribute_value(&attr, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, info_ptr,
                                      end);
      // A damaged attribute ends this DIE but not the walk, and what was gathered before it is
      // still handed back.
      if (info_ptr == nullptr) break;
      switch (attr.name) {
        case DW_AT_name: take_plain_name(unit, attr, name, *is_linkage); break;
        case DW_AT_specification:
          // The inner walk writes to the local name. If it finds one, a plain name met afterwards
          // no longer counts, while a linkage name still replaces it.
          if (!find_abstract_instance(unit, &attr, followed, &name, is_linkage, filename_ptr, linenumber_ptr))
            return false;
          break;
        case DW_AT_linkage_name:
        case DW_AT_MIPS_linkage_name: take_linkage_name(unit, attr, name, *is_linkage); break;
        case DW_AT_decl_file:
          // The file name needs the table of the DIE's unit, not the
          // records of its DIEs: scanning that unit here, inside the scan
          // of this one, would nest one scan per unit of a chain of units
          // that each name a DIE of the next, as deep as the file is long.
          if (!comp_unit_decode_line_table(unit)) return false;
          // The record owns its file string. An earlier attribute or a deeper reference may have
          // set one already, and it has to be released before it is replaced.
          std::free(*filename_ptr);
          *filename_ptr = concat_filename(unit->line_table, unsigned(attr.u.val));
          break;
        case DW_AT_decl_line: *linenumber_ptr = int(attr.u.val); break;
        default: break;
      }
    }
  }
  *pname = name;
  return true;
}

// Sees only the records made so far, so a variable can refer to a DIE earlier in the unit but not
// to one still to come.
dwarf2_var_record *find_var_by_offset(dwarf2_var_record *v, uint64_t offset) {
  for (; v != nullptr; v = v->prev_var)
    if (v->unit_offset == offset) return v;
  return nullptr;
}

// The address of a DW_OP_addr (or, in DWARF 5, DW_OP_addrx) location that
// is the whole expression.
void set_var_address(dwarf2_comp_unit *unit, dwarf2_var_record *var, const dwarf2_block *blk) {
  // An empty or absent expression says nothing about the storage, so the variable stays marked as
  // a stack variable.
  if (blk == nullptr || blk->data == nullptr || blk->size == 0) return;
  uint8_t op = blk->data[0];
  if (op == DW_OP_addr) {
    var->stack = false;
    // With 8-byte addresses the block must be 9 bytes long, the opcode and the address. A longer
    // expression computes something further, so its operand is not taken as the variable's
    // address.
    if (blk->size == unsigned(unit->addr_size) + 1u)
      var->addr = read_n_bytes(unit->obj, blk->data + 1, blk->data + blk->size, unit->addr_size);
  } else if (op == DW_OP_addrx || op == DW_OP_GNU_addr_index) {
    var->stack = false;
    unsigned len = 0;
    uint64_t index = _olib_safe_read_leb128(unit->obj, blk->data + 1, &len, false, blk->data + blk->size);
    bool ok;
    // The opcode byte and the index must fill the block exactly, for the same reason as with a
    // direct address.
    if (len != 0 && 1u + len == blk->size) {
      uint64_t addr = read_indexed_address(unit, index, &ok);
      if (ok) var->addr = addr;
    }
  }
}

}  // namespace

// Returns false on damaged data or failed allocation. Records made up to that point remain in the
// unit's lists.
bool scan_unit_for_symbols(dwarf2_comp_unit *unit) {
  olib *obj = unit->obj;
  uint8_t *p = unit->first_child_die_ptr;
  uint8_t *end = unit->end_ptr;
  // Holds for each depth the function record of the DIE last seen there, or null if that DIE is no
  // function.
  std::vector<dwarf2_func_record *> nested(32, nullptr);
  int level = 0;
  while (level >= 0) {
    // The tree has to close with its null entries. Running out of bytes while a level is still
    // open is a failure.
    if (p >= end) return false;
    // Taken before the abbreviation number is skipped, because references name the first byte of a
    // DIE.
    uint64_t die_offset = uint64_t(p - unit->info_ptr_unit);
    unsigned len = 0;
    unsigned abbrev_number = unsigned(_olib_safe_read_leb128(obj, p, &len, false, end));
    p += len;
    if (abbrev_number == 0) {
      // A null entry closes one list of siblings. The scan starts at level 0 among the children of
      // the unit DIE, so the entry ending that list makes the level -1 and stops the loop.
      level--;
      continue;
    }
    dwarf2_abbrev *abbrev = lookup_abbrev(abbrev_number, unit->abbrevs);
    if (abbrev == nullptr) {
      if (abbrev_number != previous_failed_abbrev) {
        _olib_error_handler("DWARF error: could not find abbrev number %u", abbrev_number);
        previous_failed_abbrev = abbrev_number;
      }
      olib_set_error(olib_error_bad_value);
      return false;
    }

    dwarf2_func_record *func = nullptr;
    dwarf2_var_record *var = nullptr;
    if (abbrev->tag == DW_TAG_subprogram || abbrev->tag == DW_TAG_entry_point ||
        abbrev->tag == DW_TAG_inlined_subroutine) {
      func = static_cast<dwarf2_func_record *>(olib_zalloc(obj, sizeof(dwarf2_func_record)));
      if (func == nullptr) return false;
      func->tag = int(abbrev->tag);
      func->prev_func = unit->function_table;
      unit->function_table = func;
      unit->number_of_functions++;
      // The hash tables already list the records of a cached unit, and one added now would not be
      // found by name.
      OLIB_ASSERT(!unit->cached);
      // The nearest enclosing function is the caller. With a subprogram at level 0, a lexical
      // block at level 1 and the inlined call at level 2, the null at level 1 is skipped and the
      // subprogram is found.
      if (abbrev->tag == DW_TAG_inlined_subroutine)
        for (int i = level - 1; i >= 0; i--)
          if (nested[size_t(i)] != nullptr) {
            func->caller_func = nested[size_t(i)];
            break;
          }
      nested[size_t(level)] = func;
    } else {
      // Clears an earlier sibling at this depth, which would otherwise pass for the caller of code
      // inlined below this DIE.
      nested[size_t(level)] = nullptr;
      if (abbrev->tag == DW_TAG_variable || abbrev->tag == DW_TAG_member) {
        var = static_cast<dwarf2_var_record *>(olib_zalloc(obj, sizeof(dwarf2_var_record)));
        if (var == nullptr) return false;
        var->tag = int(abbrev->tag);
        // A variable counts as a stack variable until an external mark or a fixed address shows
        // otherwise, since lookups by symbol ignore those on the stack.
        var->stack = true;
        var->unit_offset = die_offset;
        var->prev_var = unit->variable_table;
        unit->variable_table = var;
      }
    }

    // Both bounds are collected first and joined after the loop, because DWARF does not fix the
    // order of the attributes.
    uint64_t low_pc = 0, high_pc = 0;
    bool high_pc_relative = false;
    for (unsigned i = 0; i < abbrev->num_attrs; i++) {
      dwarf2_attr_value attr;
      attr.name = abbrev->attrs[i].name;
      p = read_attribute_value(&attr, abbrev->attrs[i].form, abbrev->attrs[i].implicit_const, unit, p, end);
      // Unlike in a reference walk, a damaged attribute ends the scan, because the start of the
      // next DIE is then unknown.
      if (p == nullptr) return false;
      if (func != nullptr) {
        switch (attr.name) {
          case DW_AT_call_file:
            std::free(func->caller_file);
            func->caller_file = concat_filename(unit->line_table, unsigned(attr.u.val));
            break;
          case DW_AT_call_line: func->caller_line = int(attr.u.val); break;
          case DW_AT_abstract_origin:
          case DW_AT_specification: {
            // Each reference attribute gets a fresh budget, so a DIE with both an origin and a
            // specification may follow 100 references for each.
            unsigned followed = 0;
            if (!find_abstract_instance(unit, &attr, &followed, &func->name, &func->is_linkage, &func->file,
                                        &func->line))
              return false;
            break;
          }
          case DW_AT_name: take_plain_name(unit, attr, func->name, func->is_linkage); break;
          case DW_AT_linkage_name:
          case DW_AT_MIPS_linkage_name: take_linkage_name(unit, attr, func->name, func->is_linkage); break;
          case DW_AT_low_pc: low_pc = attr_address(unit, &attr); break;
          case DW_AT_high_pc:
            high_pc = attr_address(unit, &attr);
            // A high_pc of an address form is the end itself, while one of a constant form is the
            // length from low_pc.
            high_pc_relative = !attr_is_addr(&attr);
            break;
          case DW_AT_ranges:
            if (!read_rangelist(unit, &func->arange, &attr)) return false;
            break;
          case DW_AT_decl_file:
            std::free(func->file);
            func->file = concat_filename(unit->line_table, unsigned(attr.u.val));
            break;
          case DW_AT_decl_line: func->line = int(attr.u.val); break;
          default: break;
        }
      } else if (var != nullptr) {
        switch (attr.name) {
          case DW_AT_specification:
            if (attr.u.val != 0) {
              // The offset is compared with unit_offset, so both are counted from the start of the
              // unit.
              dwarf2_var_record *spec = find_var_by_offset(unit->variable_table, attr.u.val);
              // A missing target costs the variable its inherited data and draws a message, but
              // the scan continues.
              if (spec == nullptr) {
                _olib_error_handler("DWARF error: could not find variable specification at offset %lx",
                                    static_cast<unsigned long>(attr.u.val));
                break;
              }
              // The declaration fills gaps only, so a name, file or line already given by the
              // variable's own DIE stays.
              if (var->name == nullptr) var->name = spec->name;
              if (var->file == nullptr && spec->file != nullptr) {
                // The file string is copied because each record frees its own when a
                // DW_AT_decl_file follows. Sharing one would leave the other record with a
                // dangling pointer.
                size_t n = std::strlen(spec->file) + 1;
                var->file = static_cast<char *>(olib_malloc(n));
                if (var->file == nullptr) return false;
                std::memcpy(var->file, spec->file, n);
              }
              if (var->line == 0) var->line = spec->line;
              if (var->sec == nullptr) var->sec = spec->sec;
            }
            break;
          case DW_AT_name:
            if (is_str_form(&attr)) var->name = attr_string(unit, &attr);
            break;
          case DW_AT_decl_file:
            std::free(var->file);
            var->file = concat_filename(unit->line_table, unsigned(attr.u.val));
            break;
          case DW_AT_decl_line: var->line = int(attr.u.val); break;
          case DW_AT_external:
            // An external variable has static storage even when no location is given.
            if (attr.u.val != 0) var->stack = false;
            break;
          case DW_AT_location:
            if (is_block_form(attr.form)) set_var_address(unit, var, attr.u.blk);
            break;
          default: break;
        }
      }
    }
    if (func != nullptr) {
      // With low_pc 0x400 and a length of 0x30 the range ends at 0x430. This waits until both
      // values are known.
      if (high_pc_relative) high_pc += low_pc;
      // A zero end means the DIE has no contiguous code of its own, as with declarations, and no
      // range is added.
      if (high_pc != 0 && !arange_add(unit, &func->arange, low_pc, high_pc)) return false;
    }
    if (abbrev->has_children) {
      level++;
      // The level rises by one at a time, so doubling is enough: on reaching level 32 the vector
      // grows from 32 to 64 entries.
      if (size_t(level) >= nested.size()) nested.resize(nested.size() * 2, nullptr);
      nested[size_t(level)] = nullptr;
    }
  }
  return true;
}

// Allocates the entry unless the caller passes one in, then lets the base set up its part. The
// casts between entry and root rely on root being the first member.
olib_hash_entry *info_hash_table_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  auto *ret = reinterpret_cast<dwarf2_info_hash_entry *>(entry);
  if (ret == nullptr) {
    ret = static_cast<dwarf2_info_hash_entry *>(olib_hash_allocate(table, sizeof(dwarf2_info_hash_entry)));
    if (ret == nullptr) return nullptr;
  }
  if (olib_hash_newfunc(&ret->root, table, string) == nullptr) return nullptr;
  // The memory may come uninitialized, and insertion links new nodes to whatever head holds.
  ret->head = nullptr;
  return &ret->root;
}

namespace {

// Puts the record at the front of its name's list, creating the entry on first use. Duplicate
// names are all kept, and the lookup chooses among them by section and address.
bool insert_info_hash_table(olib_hash_table *table, const char *key, void *info) {
  auto *entry = reinterpret_cast<dwarf2_info_hash_entry *>(olib_hash_lookup(table, key, true, false));
  if (entry == nullptr) return false;
  // The node comes from the table's own memory, so it goes away with the table and needs no
  // separate release.
  auto *node = static_cast<dwarf2_info_list_node *>(olib_hash_allocate(table, sizeof(dwarf2_info_list_node)));
  if (node == nullptr) return false;
  node->info = info;
  node->next = entry->head;
  entry->head = node;
  return true;
}

// Reverses a singly linked list in place through the given link member and returns the new head.
// Applying it twice restores the old order; an empty list stays null.
template <typename Record, typename Next>
Record *reverse_list(Record *head, Next next) {
  Record *prev = nullptr;
  while (head != nullptr) {
    Record *n = head->*next;
    head->*next = prev;
    prev = head;
    head = n;
  }
  return prev;
}

bool hash_unit(dwarf2_stash *stash, dwarf2_comp_unit *unit) {
  // Hashing a unit twice would list each of its records twice.
  OLIB_ASSERT(!unit->cached);
  // Records are visited in DIE order, so each name's list ends up newest
  // first.
  unit->function_table = reverse_list(unit->function_table, &dwarf2_func_record::prev_func);
  bool ok = true;
  for (dwarf2_func_record *f = unit->function_table; ok && f != nullptr; f = f->prev_func)
    if (f->name != nullptr) ok = insert_info_hash_table(stash->funcinfo_hash_table, f->name, f);
  // The order is restored even after a failed insertion, because the address table and the linear
  // search depend on newest first.
  unit->function_table = reverse_list(unit->function_table, &dwarf2_func_record::prev_func);
  if (!ok) return false;
  unit->variable_table = reverse_list(unit->variable_table, &dwarf2_var_record::prev_var);
  // Only variables that a symbol lookup could accept are entered, which spares the lookup those
  // tests.
  for (dwarf2_var_record *v = unit->variable_table; ok && v != nullptr; v = v->prev_var)
    if (!v->stack && v->file != nullptr && v->name != nullptr)
      ok = insert_info_hash_table(stash->varinfo_hash_table, v->name, v);
  unit->variable_table = reverse_list(unit->variable_table, &dwarf2_var_record::prev_var);
  if (!ok) return false;
  // Set after both lists are in, so the mark stands for a completely hashed unit.
  unit->cached = true;
  return true;
}

}  // namespace

// Brings the tables up to date with the units read since the last call. A failure sets status 2,
// so half-filled tables are not consulted afterwards.
bool stash_maybe_update_info_hash_tables(dwarf2_stash *stash) {
  if (stash->f.all_comp_units == stash->hash_units_head) return true;
  // hash_units_head is the newest unit already hashed, and prev_unit leads to newer ones. If units
  // 1 and 2 of 3 are hashed, the walk starts at unit 3; on the first call it starts at the oldest
  // unit.
  dwarf2_comp_unit *each = stash->hash_units_head != nullptr ? stash->hash_units_head->prev_unit
                                                             : stash->f.last_comp_unit;
  for (; each != nullptr; each = each->prev_unit) {
    // Decoding comes first because it produces the records that hash_unit enters. Going from old
    // to new puts the newest unit's records at the front of each list, matching the order of the
    // linear search.
    if (!comp_unit_maybe_decode_line_info(each) || !hash_unit(stash, each)) {
      stash->info_hash_status = 2;
      return false;
    }
  }
  // Moved forward after all units have succeeded, so the next call returns at once unless new
  // units were read.
  stash->hash_units_head = stash->f.all_comp_units;
  return true;
}
