// Nearest-line, by-symbol and inliner lookups over the DWARF 2-5 data.
//
// An address lookup asks the units already read (newest first) and, when
// none answers, reads further units one at a time; of overlapping units the
// one whose line sequence is the shortest wins.  A lookup by symbol gives
// the declaration position of a function or variable, through name hash
// tables once there have been many such lookups.  Relocatable objects get
// provisional section addresses for the duration of each lookup.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "olib/elf/dwarf2.h"
#include "olib/elf/elf_olib.h"
#include "support/htab.h"

namespace {

// Turns an address or a symbol into a source file, line and function name. The main entry point
// loads the debug data into the stash kept in the caller's slot, settles on address or symbol
// mode, asks the units in memory, then reads more until one answers. An address goes through two
// sorted tables per unit, one of functions and one of line sequences; a symbol is compared with
// the function and variable records directly or through name hash tables. An address lookup also
// leaves the innermost inlined function in the stash, and the inliner query then walks outward
// from it one caller per call, so it has to follow such a lookup.
enum : int { DW_TAG_inlined_subroutine = 0x1d };

// A section placed in an output section is addressed by its final position there, otherwise by its
// own vma.
uint64_t section_base(const olib_section *s) {
  return s->output_section != nullptr ? s->output_section->vma + s->output_offset : s->vma;
}

// A high bound of zero means no range was recorded for the unit. Callers then have to search it,
// because its ranges cannot rule an address out.
bool unit_has_ranges(const dwarf2_comp_unit *u) { return u->arange.high != 0; }

bool ranges_contain(const dwarf2_range *r, uint64_t addr) {
  for (; r != nullptr; r = r->next)
    if (addr >= r->low && addr < r->high) return true;
  return false;
}

// Builds the sorted table once per unit and keeps it, so the function list must be complete before
// the first call. A unit without functions succeeds with no table, which is why the caller tests
// the count first.
bool build_lookup_funcinfo_table(dwarf2_comp_unit *unit) {
  if (unit->lookup_funcinfo_table != nullptr || unit->number_of_functions == 0) return true;
  uint64_t n = unit->number_of_functions;
  auto *table = static_cast<dwarf2_lookup_funcinfo *>(olib_malloc(n * sizeof(dwarf2_lookup_funcinfo)));
  if (table == nullptr) return false;
  // The list is newest first: position i holds the i-th record in DIE order.
  uint64_t i = n;
  for (dwarf2_func_record *f = unit->function_table; f != nullptr && i > 0; f = f->prev_func) {
    dwarf2_lookup_funcinfo &e = table[--i];
    e.funcinfo = f;
    e.idx = uint32_t(i);
    // A record without code keeps its zeroed range, so it sorts to the front with low and high
    // both 0 and can contain no address.
    e.low_addr = f->arange.low;
    e.high_addr = f->arange.high;
    // A function split over several ranges gets one entry spanning them all. The gaps are covered
    // too, so the search has to test the real ranges again.
    for (const dwarf2_range *r = f->arange.next; r != nullptr; r = r->next) {
      e.low_addr = std::min(e.low_addr, r->low);
      e.high_addr = std::max(e.high_addr, r->high);
    }
  }
  // A list shorter than number_of_functions would leave unfilled entries at the front of the
  // table.
  OLIB_ASSERT(i == 0);
  std::sort(table, table + n, [](const dwarf2_lookup_funcinfo &a, const dwarf2_lookup_funcinfo &b) {
    if (a.low_addr != b.low_addr) return a.low_addr < b.low_addr;
    if (a.high_addr != b.high_addr) return a.high_addr < b.high_addr;
    return a.idx < b.idx;
  });
  uint64_t high = table[0].high_addr;
  // Replaces each high with the largest high so far, which makes the column fit for binary search.
  // Entries 0x100-0x500, 0x200-0x300 and 0x600-0x700 get highs 0x500, 0x500 and 0x700, so a search
  // for 0x400 starts at the first entry and does not miss the long function.
  for (uint64_t k = 1; k < n; k++) table[k].high_addr = high = std::max(high, table[k].high_addr);
  unit->lookup_funcinfo_table = table;
  return true;
}

// Returns the function with the narrowest range around the address, or null when none holds it or
// the table cannot be allocated.
dwarf2_func_record *lookup_address_in_function_table(dwarf2_comp_unit *unit, uint64_t addr) {
  if (unit->number_of_functions == 0 || !build_lookup_funcinfo_table(unit)) return nullptr;
  dwarf2_lookup_funcinfo *table = unit->lookup_funcinfo_table;
  uint64_t n = unit->number_of_functions;
  // After the running maximum the last entry carries the highest end of the whole unit.
  if (addr >= table[n - 1].high_addr) return nullptr;
  // First entry whose running high passes the address (the highs are
  // non-decreasing after the running maximum).
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    uint64_t mid = lo + (hi - lo) / 2;
    if (table[mid].high_addr <= addr) lo = mid + 1;
    else hi = mid;
  }
  dwarf2_func_record *best = nullptr;
  uint64_t best_len = 0;
  uint32_t best_idx = 0;
  // The entries are sorted by low address, so the first one starting above the address ends the
  // scan. Those in between are mere candidates, as their highs may come from an earlier entry.
  for (uint64_t k = lo; k < n && table[k].low_addr <= addr; k++) {
    for (const dwarf2_range *r = &table[k].funcinfo->arange; r != nullptr; r = r->next) {
      if (addr < r->low || addr >= r->high) continue;
      uint64_t len = r->high - r->low;
      // With equal lengths the later DIE wins. An inlined call that fills its caller's whole range
      // comes after the caller in DIE order, so the inner function is chosen.
      if (best == nullptr || len < best_len || (len == best_len && table[k].idx > best_idx)) {
        best = table[k].funcinfo;
        best_len = len;
        best_idx = table[k].idx;
      }
    }
  }
  return best;
}

// Returns the length in bytes of the line sequence that answered, or 0 for no line. The caller
// compares these lengths between units. The function may be set even when the result is 0.
uint64_t comp_unit_find_nearest_line(dwarf2_comp_unit *unit, uint64_t addr, const char **filename_ptr,
                                     dwarf2_func_record **function_ptr, unsigned *linenumber_ptr,
                                     unsigned *discriminator_ptr) {
  if (!comp_unit_maybe_decode_line_info(unit)) return 0;
  *function_ptr = lookup_address_in_function_table(unit, addr);
  // Leaves the starting point for the later inliner queries; a function that is not inlined leaves
  // the chain as it was.
  if (*function_ptr != nullptr && (*function_ptr)->tag == DW_TAG_inlined_subroutine)
    unit->stash->inliner_chain = *function_ptr;

  dwarf2_line_table *table = unit->line_table;
  *filename_ptr = nullptr;
  if (table->num_sequences == 0) return 0;
  dwarf2_line_sequence *seqs = table->sequences;
  uint32_t lo = 0, hi = table->num_sequences;
  dwarf2_line_sequence *seq = nullptr;
  // The search relies on sequences sorted by address that do not overlap. The address of last_line
  // is the exclusive end of its sequence.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    dwarf2_line_sequence *s = &seqs[mid];
    if (addr < s->low_pc) hi = mid;
    else if (addr >= s->last_line->address) lo = mid + 1;
    else {
      seq = s;
      break;
    }
  }
  // The row pointers searched below belong to this one sequence and have to be built before they
  // are read.
  if (seq == nullptr || !build_line_info_table(table, seq)) return 0;
  lo = 0;
  hi = seq->num_lines;
  dwarf2_line_row *row = nullptr;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    dwarf2_line_row *r = seq->line_info_lookup[mid];
    if (addr < r->address) hi = mid;
    else if (mid + 1 < seq->num_lines && addr >= seq->line_info_lookup[mid + 1]->address) lo = mid + 1;
    else {
      row = r;
      break;
    }
  }
  // The closing row marks the first address past the code and describes no instruction, so it
  // gives no position.
  if (row == nullptr || row == seq->last_line || row->end_sequence) return 0;
  *filename_ptr = row->filename;
  *linenumber_ptr = row->line;
  if (discriminator_ptr != nullptr) *discriminator_ptr = row->discriminator;
  // A sequence from 0x1000 to 0x1400 yields 0x400.
  return seq->last_line->address - seq->low_pc;
}

// A record not yet tied to a section fits any symbol. The lookups store the symbol's section on a
// match, and from then on the record answers for that section alone.
bool same_section(const olib_section *rec, const olib_section *sym) { return rec == nullptr || rec == sym; }

// Keeps the function whose range holding addr is the narrowest seen so far:
// an inlined or nested function lies inside the ranges of its caller.
void keep_if_narrower(dwarf2_func_record *f, uint64_t addr, dwarf2_func_record *&best, uint64_t &best_len) {
  for (const dwarf2_range *r = &f->arange; r != nullptr; r = r->next) {
    if (addr < r->low || addr >= r->high) continue;
    uint64_t len = r->high - r->low;
    // The strict comparison keeps the first of equally narrow records. Callers pass them newest
    // first, so the tie goes to the later DIE, as in the address table.
    if (best == nullptr || len < best_len) {
      best = f;
      best_len = len;
    }
  }
}

// Searches one unit by name, section and address. Functions match when a range holds the address,
// variables when their address is exactly equal.
bool comp_unit_find_line(dwarf2_comp_unit *unit, olib_symbol *sym, uint64_t addr, const char **filename_ptr,
                         unsigned *linenumber_ptr) {
  if (!comp_unit_maybe_decode_line_info(unit)) return false;
  if ((sym->flags & SYM_FUNCTION) != 0) {
    dwarf2_func_record *best = nullptr;
    uint64_t best_len = 0;
    for (dwarf2_func_record *f = unit->function_table; f != nullptr; f = f->prev_func) {
      if (!same_section(f->sec, sym->section) || f->name == nullptr || std::strcmp(f->name, sym->name) != 0)
        continue;
      keep_if_narrower(f, addr, best, best_len);
    }
    if (best == nullptr) return false;
    // Ties the record to this section, so that a symbol of the same name in another section no
    // longer matches it.
    best->sec = sym->section;
    *filename_ptr = best->file;
    *linenumber_ptr = unsigned(best->line);
    return true;
  }
  for (dwarf2_var_record *v = unit->variable_table; v != nullptr; v = v->prev_var) {
    // Stack variables have no fixed address, and a record without a file has no position to give.
    // hash_unit applies the same filter, so both ways of searching see the same variables.
    if (v->stack || v->file == nullptr || v->name == nullptr || v->addr != addr || !same_section(v->sec, sym->section) ||
        std::strcmp(v->name, sym->name) != 0)
      continue;
    v->sec = sym->section;
    *filename_ptr = v->file;
    *linenumber_ptr = unsigned(v->line);
    return true;
  }
  return false;
}

// Does the function half of comp_unit_find_line across all hashed units at once. The key already
// settles the name, so section and range remain to be tested.
bool info_hash_lookup_funcinfo(olib_hash_table *table, olib_symbol *sym, uint64_t addr, const char **filename_ptr,
                               unsigned *linenumber_ptr) {
  auto *entry = reinterpret_cast<dwarf2_info_hash_entry *>(olib_hash_lookup(table, sym->name, false, false));
  dwarf2_func_record *best = nullptr;
  uint64_t best_len = 0;
  // A name without an entry skips the loop and ends as not found.
  for (dwarf2_info_list_node *n = entry != nullptr ? entry->head : nullptr; n != nullptr; n = n->next) {
    auto *f = static_cast<dwarf2_func_record *>(n->info);
    if (!same_section(f->sec, sym->section)) continue;
    keep_if_narrower(f, addr, best, best_len);
  }
  if (best == nullptr) return false;
  best->sec = sym->section;
  *filename_ptr = best->file;
  *linenumber_ptr = unsigned(best->line);
  return true;
}

bool info_hash_lookup_varinfo(olib_hash_table *table, olib_symbol *sym, uint64_t addr, const char **filename_ptr,
                              unsigned *linenumber_ptr) {
  auto *entry = reinterpret_cast<dwarf2_info_hash_entry *>(olib_hash_lookup(table, sym->name, false, false));
  // No test for stack variables or absent files is needed here, because such records are not put
  // into the table.
  for (dwarf2_info_list_node *n = entry != nullptr ? entry->head : nullptr; n != nullptr; n = n->next) {
    auto *v = static_cast<dwarf2_var_record *>(n->info);
    if (v->addr == addr && same_section(v->sec, sym->section)) {
      v->sec = sym->section;
      *filename_ptr = v->file;
      *linenumber_ptr = unsigned(v->line);
      return true;
    }
  }
  return false;
}

// Returns null when either the allocation or the initialization fails; the caller treats both
// alike.
olib_hash_table *create_info_hash_table(olib *obj) {
  auto *t = static_cast<olib_hash_table *>(olib_alloc(obj, sizeof(olib_hash_table)));
  if (t == nullptr) return nullptr;
  if (!olib_hash_table_init(t, info_hash_table_newfunc, sizeof(dwarf2_info_hash_entry))) return nullptr;
  return t;
}

// Makes the name tables after enough by-symbol lookups and keeps them
// current; any failure switches them off for good.
void stash_maybe_enable_info_hash_tables(olib *obj, dwarf2_stash *stash) {
  // The first 100 calls return here and the 101st builds the tables, so a few lookups do not pay
  // for hashing every record.
  if (stash->info_hash_count++ < 100) return;
  stash->funcinfo_hash_table = create_info_hash_table(obj);
  stash->varinfo_hash_table = create_info_hash_table(obj);
  // Both tables exist or neither does: a lone one is freed, and status 2 keeps later lookups on
  // the linear search.
  if (stash->funcinfo_hash_table == nullptr || stash->varinfo_hash_table == nullptr) {
    if (stash->funcinfo_hash_table != nullptr) olib_hash_table_free(stash->funcinfo_hash_table);
    if (stash->varinfo_hash_table != nullptr) olib_hash_table_free(stash->varinfo_hash_table);
    stash->funcinfo_hash_table = stash->varinfo_hash_table = nullptr;
    stash->info_hash_status = 2;
    return;
  }
  // Status 1 is set after the tables are filled. A failed update has already set status 2 itself.
  if (stash_maybe_update_info_hash_tables(stash)) stash->info_hash_status = 1;
}

}  // namespace

// Returns 0 for nothing found, 1 for a source position and 2 when just a function is known. With a
// symbol given, section must be null, offset 0 and functionname_ptr null; without one, both
// section and functionname_ptr are required.
int _olib_dwarf2_find_nearest_line(olib *obj, olib_symbol **symbols, olib_symbol *symbol, olib_section *section,
                                   uint64_t offset, const char **filename_ptr, const char **functionname_ptr,
                                   unsigned *linenumber_ptr, unsigned *discriminator_ptr,
                                   const dwarf_debug_section *debug_sections, void **slot) {
  *filename_ptr = nullptr;
  if (functionname_ptr != nullptr) *functionname_ptr = nullptr;
  *linenumber_ptr = 0;
  if (discriminator_ptr != nullptr) *discriminator_ptr = 0;
  // An object that is neither executable nor dynamic is relocatable, and its sections may all
  // start at address 0. Without separate provisional addresses the same address would match code
  // in several sections.
  const bool do_place = (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) == 0;
  if (!_olib_dwarf2_slurp_debug_info(obj, nullptr, debug_sections, symbols, slot, do_place)) return 0;
  auto *stash = static_cast<dwarf2_stash *>(*slot);

  bool do_line = symbol != nullptr;
  if (do_line) {
    OLIB_ASSERT(section == nullptr && offset == 0 && functionname_ptr == nullptr);
    section = symbol->section;
    offset = symbol->value;
  } else {
    OLIB_ASSERT(section != nullptr && functionname_ptr != nullptr);
    if (symbols != nullptr && (section->flags & SEC_CODE) == 0) {
      // A data address named by a symbol answers with the symbol's
      // declaration position.
      for (olib_symbol **sp = symbols; *sp != nullptr; sp++) {
        olib_symbol *s = *sp;
        // A global symbol ends the search at once; among the others the last match stays. Section
        // symbols are passed over, since they name no variable.
        if (s->owner != obj || s->section != section || s->value != offset || (s->flags & SYM_SECTION_SYM) != 0)
          continue;
        symbol = s;
        if ((s->flags & SYM_GLOBAL) != 0) break;
      }
      do_line = symbol != nullptr;
    }
  }
  // This has to come after the debug data is loaded, because loading may have moved the sections
  // to their provisional addresses.
  uint64_t addr = offset + section_base(section);

  int found = 0;
  dwarf2_func_record *function = nullptr;
  // The returns below go through here, so that provisional section addresses do not outlive the
  // lookup.
  auto finish = [&]() {
    if (do_place) unset_sections(stash);
    return found;
  };
  if (stash->f.dwarf_info_size == 0) return finish();
  // Drops the chain of the previous lookup, which would otherwise answer inliner queries about
  // this one.
  stash->inliner_chain = nullptr;

  if (do_line) {
    // Status 0 means the tables are not built yet, 1 that they are in use and 2 that they are
    // given up. The enabling call may change the status, so the following tests read it afresh.
    if (stash->info_hash_status == 0) stash_maybe_enable_info_hash_tables(obj, stash);
    if (stash->info_hash_status == 1 && !stash_maybe_update_info_hash_tables(stash)) stash->info_hash_status = 2;
    if (stash->info_hash_status == 1) {
      if ((symbol->flags & SYM_FUNCTION) == 0)
        found = info_hash_lookup_varinfo(stash->varinfo_hash_table, symbol, addr, filename_ptr, linenumber_ptr);
      else
        found = info_hash_lookup_funcinfo(stash->funcinfo_hash_table, symbol, addr, filename_ptr, linenumber_ptr);
    } else {
      for (dwarf2_comp_unit *u = stash->f.all_comp_units; u != nullptr && !found; u = u->next_unit) {
        // Unit ranges describe code, so they can rule out a function but not a variable.
        if ((symbol->flags & SYM_FUNCTION) == 0 || !unit_has_ranges(u) || ranges_contain(&u->arange, addr))
          found = comp_unit_find_line(u, symbol, addr, filename_ptr, linenumber_ptr);
      }
    }
  } else {
    uint64_t min_range = ~uint64_t(0);
    for (dwarf2_comp_unit *u = stash->f.all_comp_units; u != nullptr; u = u->next_unit) {
      if (unit_has_ranges(u) && !ranges_contain(&u->arange, addr)) continue;
      const char *file = nullptr;
      dwarf2_func_record *func = nullptr;
      unsigned line = 0, disc = 0;
      uint64_t range = comp_unit_find_nearest_line(u, addr, &file, &func, &line, &disc);
      // Two units answering with lengths 0x400 and 0x80 leave the second as winner in either
      // order. On a tie the unit later in the list, which was read earlier, takes over.
      if (range != 0 && range <= min_range) {
        // Each field is replaced only by a real value, so a winner without a file or line leaves
        // the earlier one standing.
        if (file != nullptr) *filename_ptr = file;
        if (func != nullptr) function = func;
        if (disc != 0 && discriminator_ptr != nullptr) *discriminator_ptr = disc;
        if (line != 0) *linenumber_ptr = line;
        min_range = range;
      }
    }
    // A line of 0 does not count as an answer, and the search goes on with unread units.
    if (*linenumber_ptr != 0) found = 1;
  }

  // Further units of the file, one at a time, until one answers.
  while (!found) {
    // A unit read here joins the list, so later lookups find it in memory, and the next hash table
    // update picks it up.
    dwarf2_comp_unit *u = stash_comp_unit(stash, &stash->f);
    if (u == nullptr) break;
    if (do_line) {
      if ((symbol->flags & SYM_FUNCTION) == 0 || !unit_has_ranges(u) || ranges_contain(&u->arange, addr))
        found = comp_unit_find_line(u, symbol, addr, filename_ptr, linenumber_ptr);
    } else if (!unit_has_ranges(u) || ranges_contain(&u->arange, addr)) {
      const char *file = nullptr;
      dwarf2_func_record *func = nullptr;
      unsigned line = 0, disc = 0;
      // Here the first unit with a matching sequence ends the search; lengths are not compared as
      // they are among the units already read.
      found = comp_unit_find_nearest_line(u, addr, &file, &func, &line, &disc) != 0;
      if (found) {
        *filename_ptr = file;
        *linenumber_ptr = line;
        if (discriminator_ptr != nullptr) *discriminator_ptr = disc;
      }
      // The function is kept even without a line, since its name alone can still make a result of
      // 2.
      if (func != nullptr) function = func;
    }
  }

  if (functionname_ptr != nullptr && function != nullptr && function->is_linkage) {
    *functionname_ptr = function->name;
    // A function without a line row is still a position: reporting nothing
    // would let the symbol table name the enclosing function instead of
    // the inlined one the inliner chain starts from.
    if (!found) found = 2;
  } else if (functionname_ptr != nullptr && (*functionname_ptr == nullptr || (function && !function->is_linkage))) {
    olib_symbol **syms = symbols;
    olib_section *sec = section;
    if (stash->f.obj != obj && stash->f.obj != nullptr) {
      // Symbols of a separate debug file describe its own sections.
      syms = stash->f.syms;
      if (sec != nullptr) {
        // Pairs the sections of the two files by walking both lists in step, up to the first
        // debugging section of the debug file. The pair counts only if the names agree as well.
        olib_section *s = obj->sections, *d = stash->f.obj->sections;
        sec = nullptr;
        for (; s != nullptr && d != nullptr && (d->flags & SEC_DEBUGGING) == 0; s = s->next, d = d->next)
          if (s == section && std::strcmp(s->name, d->name) == 0) {
            sec = d;
            break;
          }
        // Without a counterpart both section and symbols go back to the caller's, because symbols
        // of one file cannot be matched against a section of the other.
        if (sec == nullptr) sec = section, syms = symbols;
      }
    }
    olib_symbol *fun = nullptr;
    if (olib_is_elf(obj) && syms != nullptr && sec != nullptr)
      fun = _olib_elf_find_function(obj, syms, sec, offset, *filename_ptr != nullptr ? nullptr : filename_ptr,
                                    functionname_ptr);
    if (!found && fun != nullptr) found = 2;
    if (function != nullptr && !function->is_linkage) {
      // The symbol's name is taken over when the symbol starts exactly at the function's low
      // address; otherwise it may belong to an enclosing function.
      if (fun != nullptr && fun->value + section_base(section) == function->arange.low)
        function->name = *functionname_ptr;
      // Without a symbol the record's own name is the answer now, as it is
      // for every later lookup once the record counts as final.
      else if (*functionname_ptr == nullptr)
        *functionname_ptr = function->name;
      // Marks the name as settled, so the next lookup of this function takes the short branch
      // above without searching the symbols.
      function->is_linkage = true;
    }
  }
  return finish();
}

// Each call moves one caller outward. If A is inlined in B and B in C, the first call gives B with
// the call site of A, the second C with the call site of B, and the third returns false because C
// has no caller.
bool _olib_dwarf2_find_inliner_info(olib *, const char **filename_ptr, const char **functionname_ptr,
                                    unsigned *linenumber_ptr, void **slot) {
  auto *stash = static_cast<dwarf2_stash *>(*slot);
  if (stash == nullptr) return false;
  dwarf2_func_record *func = stash->inliner_chain;
  if (func == nullptr || func->caller_func == nullptr) return false;
  *filename_ptr = func->caller_file;
  *functionname_ptr = func->caller_func->name;
  *linenumber_ptr = unsigned(func->caller_line);
  stash->inliner_chain = func->caller_func;
  return true;
}

namespace {
// Reads nothing but the name, as eq_asymbol does, so equal symbols hash alike. The arithmetic is
// unsigned and may wrap: for the name "a" it gives 97 - 113.
hashval_t hash_asymbol(const void *p) {
  const char *s = static_cast<const olib_symbol *>(p)->name;
  hashval_t h = 0;
  for (; *s != 0; s++) h = h * 67 + hashval_t(static_cast<unsigned char>(*s)) - 113;
  return h;
}
int eq_asymbol(const void *a, const void *b) {
  return std::strcmp(static_cast<const olib_symbol *>(a)->name, static_cast<const olib_symbol *>(b)->name) == 0;
}
}  // namespace

// Returns the DWARF address minus the symbol address for a function known to both, or 0 if none is
// found. A function at 0x401000 in DWARF whose symbol lies at 0x1000 gives 0x400000.
int64_t _olib_dwarf2_find_symbol_bias(olib_symbol **symbols, void **slot) {
  auto *stash = static_cast<dwarf2_stash *>(*slot);
  if (stash == nullptr || symbols == nullptr) return 0;
  // The table borrows the caller's symbols. No delete callback is passed, so deleting the table
  // leaves them alone.
  htab *table = htab_create_alloc(10, hash_asymbol, eq_asymbol, nullptr, std::calloc, std::free);
  if (table == nullptr) return 0;
  for (olib_symbol **sp = symbols; *sp != nullptr; sp++) {
    olib_symbol *s = *sp;
    if ((s->flags & SYM_FUNCTION) == 0 || s->section == nullptr) continue;
    void **slotp = htab_find_slot(table, s, HTAB_INSERT);
    // Of several function symbols with one name, the last in the list stays.
    if (slotp != nullptr) *slotp = s;
  }
  int64_t result = 0;
  // A match with bias 0 ends the scan of its unit but not this loop, which goes on until a unit
  // gives a difference.
  for (dwarf2_comp_unit *u = stash->f.all_comp_units; u != nullptr && result == 0; u = u->next_unit) {
    // Decoding also fills the function list walked below; for a unit already decoded the list is
    // simply there.
    comp_unit_maybe_decode_line_info(u);
    for (dwarf2_func_record *f = u->function_table; f != nullptr; f = f->prev_func) {
      // Declarations and abstract instances have no low address and would give a meaningless
      // difference.
      if (f->name == nullptr || f->arange.low == 0) continue;
      // The name is enough for a key, since hashing and comparison look at no other field.
      olib_symbol key{};
      key.name = f->name;
      auto *s = static_cast<olib_symbol *>(htab_find(table, &key));
      if (s != nullptr) {
        result = int64_t(f->arange.low - (s->value + s->section->vma));
        break;
      }
    }
  }
  htab_delete(table);
  return result;
}
