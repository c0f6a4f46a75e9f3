// The COFF vectors' answers about symbols and source positions: printing a
// symbol, the nearest source line of an address, the group name of a COMDAT
// section, which of several equal link-once sections a link keeps, a
// symbol's storage class, and the release of a handle's COFF data.
//
// The nearest line tries stabs, then DWARF (retrying with the address bias
// between the symbols and the DWARF data when that lookup fails), then the
// COFF line-number records: the file is the C_FILE entry whose first symbol
// in the section lies closest below the address, the line counts from the
// line base that the function's ".bf" aux entry gives. Every index taken
// from the file is checked against the symbol table before it is followed.
#include <cstring>
#include "olib/elf/dwarf2.h"
#include "olib/olib_link.h"
#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

// Answers queries about single symbols, addresses and sections of COFF handles, mostly by reading
// the raw symbol entries that each handle keeps in its coff_tdata. Line lookups leave state
// behind: stabs and DWARF data on the handle, and the address bias and last line position in the
// section's record, so later queries start from earlier ones. The inliner query reads that same
// DWARF state, and closing the handle releases it. Handles and symbols of other kinds are turned
// away by the two small checks at the top, before any COFF data is touched.
coff_symbol_type *coff_symbol_of(olib *obj, olib_symbol *sym) {
  if (sym == nullptr || sym->owner == nullptr || olib_get_flavour(sym->owner) != olib_target_coff_flavour ||
      sym->owner->private_data == nullptr || obj == nullptr)
    return nullptr;
  return reinterpret_cast<coff_symbol_type *>(sym);
}

// The flavour alone is not enough: a handle whose format is not olib_object, such as an archive,
// is turned away too, so coff_data is used here only on object handles that have private data.
bool is_coff_handle(const olib *obj) {
  return obj != nullptr && olib_get_flavour(obj) == olib_target_coff_flavour && obj->format == olib_object &&
         obj->private_data != nullptr;
}

// The index of entry e in its handle's combined table.
uint64_t index_of(const coff_tdata *cd, const combined_entry_type *e) {
  return static_cast<uint64_t>(e - cd->raw_syments);
}

}  // namespace

// Prints in three degrees of detail: the bare name, a short "coff" tag with native and line-number
// marks, or the full entry with its aux records and lines. A symbol without a raw entry falls back
// to the generic value-and-flags form.
void coff_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how) {
  auto *file = static_cast<FILE *>(stream);
  coff_symbol_type *cs = coff_symbol_of(obj, sym);
  const bool native = cs != nullptr && cs->native != nullptr;
  switch (how) {
    case olib_print_symbol_name:
      std::fprintf(file, "%s", sym->name);
      return;
    case olib_print_symbol_more:
      std::fprintf(file, "coff %s %s", native ? "n" : "g", cs != nullptr && cs->lineno != nullptr ? "l" : " ");
      return;
    default:
      break;
  }
  if (!native) {
    olib_print_symbol_vandf(obj, file, sym);
    std::fprintf(file, " %-5s %s %s %s", sym->section->name, cs != nullptr && cs->native != nullptr ? "n" : "g",
                 cs != nullptr && cs->lineno != nullptr ? "l" : " ", sym->name);
    return;
  }
  const coff_tdata *cd = coff_data(sym->owner);
  const combined_entry_type *e = cs->native;
  // An entry need not lie in the table: olib_coff_set_symbol_class allocates single ones outside
  // it. The index printed below, and the walk over the following aux entries, mean something only
  // for an entry inside, so others stop here.
  if (cd->raw_syments == nullptr || e < cd->raw_syments || index_of(cd, e) >= cd->raw_syment_count) {
    std::fprintf(file, "<corrupt info> %s", sym->name);
    return;
  }
  const internal_syment &s = e->u.syment;
  std::fprintf(file, "[%3ld]", static_cast<long>(index_of(cd, e)));
  std::fprintf(file, "(sec %2d)(fl 0x%02x)(ty %3x)(scl %3d) (nx %d) 0x", s.n_scnum, unsigned{s.n_flags}, s.n_type,
               s.n_sclass, s.n_numaux);
  olib_fprintf_vma(sym->owner, file, s.n_value);
  std::fprintf(file, " %s", sym->name);
  // n_numaux comes from the entry itself, so the second test stops the walk at the table's end
  // when the count claims more aux entries than are left.
  for (unsigned k = 1; k <= s.n_numaux && index_of(cd, e) + k < cd->raw_syment_count; k++) {
    const internal_auxent &a = e[k].u.auxent;
    std::fprintf(file, "\n");
    if (s.n_sclass == C_FILE) {
      // The aux bytes of a file entry hold a name, not the numeric fields that the other branches
      // print.
      std::fprintf(file, "File ");
    } else if (s.n_sclass == C_STAT && s.n_type == 0) {
      std::fprintf(file, "AUX scnlen 0x%lx nreloc %d nlnno %d", static_cast<unsigned long>(a.x_scn.x_scnlen),
                   a.x_scn.x_nreloc, a.x_scn.x_nlinno);
      if (a.x_scn.x_checksum != 0 || a.x_scn.x_associated != 0 || a.x_scn.x_comdat != 0)
        std::fprintf(file, " checksum 0x%lx assoc %d comdat %d", static_cast<unsigned long>(a.x_scn.x_checksum),
                     a.x_scn.x_associated, a.x_scn.x_comdat);
    } else if (is_function_type(s.n_type) && (s.n_sclass == C_EXT || s.n_sclass == C_STAT)) {
      std::fprintf(file, "AUX tagndx %ld ttlsiz 0x%lx lnnos %ld next %ld", static_cast<long>(a.x_sym.x_tagndx),
                   static_cast<unsigned long>(a.x_sym.x_fsize), static_cast<long>(a.x_sym.x_lnnoptr),
                   static_cast<long>(a.x_sym.x_endndx));
    } else {
      std::fprintf(file, "AUX lnno %d size 0x%x tagndx %ld", a.x_sym.x_lnno, a.x_sym.x_size,
                   static_cast<long>(a.x_sym.x_tagndx));
      // x_endndx is printed only when fix_end marks it as an entry index.
      if (e[k].fix_end) std::fprintf(file, " endndx %ld", static_cast<long>(a.x_sym.x_endndx));
    }
  }
  if (cs->lineno != nullptr) {
    const olib_lineno *l = cs->lineno;
    std::fprintf(file, "\n%s :", l->u.sym != nullptr ? l->u.sym->name : "");
    // The first record names the function and has line number 0 itself, so it is stepped over
    // before the loop; the next 0 ends the list.
    for (l++; l->line_number != 0; l++) {
      // A number that is negative as an int is left out without ending the list.
      if (static_cast<int>(l->line_number) > 0) {
        std::fprintf(file, "\n%4d : ", l->line_number);
        olib_fprintf_vma(sym->owner, file, l->u.offset + sym->section->vma);
      }
    }
  }
}

// The COFF line-number answer of step 3 onwards (see the file comment).
namespace {

bool coff_lines_nearest(olib *obj, olib_section *section, uint64_t offset, const char **filename_ptr,
                        const char **functionname_ptr, unsigned *line_ptr) {
  *filename_ptr = nullptr;
  *functionname_ptr = nullptr;
  *line_ptr = 0;
  if (!is_coff_handle(obj)) return false;
  coff_tdata *cd = coff_data(obj);
  // A failed symbol read is tolerated as long as the raw entries are there, since only they are
  // used below.
  if (!coff_slurp_symbol_table(obj) && cd->raw_syments == nullptr) return false;
  const combined_entry_type *table = cd->raw_syments;
  if (table == nullptr) return false;
  const uint64_t count = cd->raw_syment_count;
  // Steps over an entry and its aux entries: entry 4 with two aux entries leads to 7. The result
  // can pass the end of the table, so it is compared with count before use.
  auto step = [&](uint64_t i) { return i + 1 + table[i].u.syment.n_numaux; };
  // The file.
  uint64_t p = 0;
  while (p < count && table[p].u.syment.n_sclass != C_FILE) p = step(p);
  // The first file entry's name serves as the default; the loop replaces it only when a file's
  // first symbol in the section lies at or below the address.
  if (p < count) {
    *filename_ptr = table[p].u.syment.n_strptr;
    uint64_t best = UINT64_MAX;
    const uint64_t address = offset + section->vma;
    while (true) {
      uint64_t p2 = step(p);
      for (; p2 < count; p2 = step(p2)) {
        const internal_syment &s = table[p2].u.syment;
        if (s.n_scnum > 0 && coff_section_from_olib_index(obj, s.n_scnum) == section) break;
        if (s.n_sclass == C_FILE) {
          p2 = count;
          break;
        }
      }
      if (p2 >= count) break;
      // Symbol values count from the section's start, so its address is added on both sides of the
      // comparison. With the section at 0x1000 and offset 0x50, first symbols at 0 and 0x40 give
      // distances 0x50 and 0x10, and the second file wins.
      const uint64_t symbol_address = table[p2].u.syment.n_value + section->vma;
      const uint64_t distance = address - symbol_address;
      // The first test keeps the unsigned distance from counting when it has wrapped. Equal
      // distances go to the later file.
      if (address >= symbol_address && distance <= best) {
        *filename_ptr = table[p].u.syment.n_strptr;
        best = distance;
      }
      // The file entries chain through their values.
      const uint64_t next = table[p].u.syment.n_value;
      // The link must lead strictly forward to another file entry; a link to itself or backwards
      // would otherwise loop forever.
      if (next <= p || next >= count || !table[next].is_sym || table[next].u.syment.n_sclass != C_FILE) break;
      p = next;
    }
  }
  // Without line records the file name is all that can be given, and the answer still counts as
  // true.
  if (olib_rare(section).lineno == nullptr) return true;
  // The line.
  section_record *rec = section->owner == obj ? section_data(section) : nullptr;
  uint64_t i = 0;
  int line_base = 0;
  uint64_t last_value = 0;
  // The walk resumes at the cached entry only for an offset no lower than the cached one, because
  // it moves forward only; a lower offset starts again at 0. The index is also checked against the
  // present record count.
  if (rec != nullptr && rec->coff.cache_index > 0 && offset >= rec->coff.offset &&
      static_cast<uint64_t>(rec->coff.cache_index) < olib_rare(section).lineno_count) {
    i = static_cast<uint64_t>(rec->coff.cache_index);
    *functionname_ptr = rec->coff.function;
    line_base = rec->coff.line_base;
    // The value of the function the cached place lies in, so that an
    // address far past the last function is answered alike whether or not
    // an earlier query walked there first.
    for (uint64_t k = i + 1; k-- > 0;) {
      const olib_lineno &l = olib_rare(section).lineno[k];
      if (l.line_number == 0 && l.u.sym != nullptr) {
        last_value = l.u.sym->value;
        break;
      }
    }
  }
  // The walk relies on records in ascending address order: it stops at the first function or line
  // that starts beyond the offset, and the last one accepted gives the answer.
  for (; i < olib_rare(section).lineno_count; i++) {
    const olib_lineno *l = &olib_rare(section).lineno[i];
    if (l->line_number == 0) {
      const auto *fn = reinterpret_cast<const coff_symbol_type *>(l->u.sym);
      if (fn == nullptr) continue;
      if (fn->symbol.value > offset) break;
      *functionname_ptr = fn->symbol.name;
      last_value = fn->symbol.value;
      // Only an entry inside the table has a neighbour to look at; for any other the line base
      // stays as it was.
      if (fn->native != nullptr && fn->native >= table && index_of(cd, fn->native) < count) {
        // The entry after the function (its ".bf"), past a debugging
        // entry in between; its first aux entry holds the line base.
        uint64_t s = step(index_of(cd, fn->native));
        if (s < count && table[s].u.syment.n_scnum == -2) s = step(s);
        if (s < count && table[s].u.syment.n_numaux != 0 && s + 1 < count) {
          line_base = table[s + 1].u.auxent.x_sym.x_lnno;
          *line_ptr = static_cast<unsigned>(line_base);
        }
      }
    } else {
      if (l->u.offset > offset) break;
      *line_ptr = l->line_number + static_cast<unsigned>(line_base) - 1;
    }
  }
  // Past the last line entry far beyond the function: no line information.
  if (i >= olib_rare(section).lineno_count && last_value != 0 && offset - last_value > 0x100) {
    *functionname_ptr = nullptr;
    *line_ptr = 0;
  }
  if (rec != nullptr) {
    rec->coff.offset = offset;
    // Stores the last entry accepted, not the one that stopped the walk, so a resumed walk handles
    // it again and sets the line anew. When the first record already lies beyond the offset this
    // is -1, which the reuse test rejects.
    rec->coff.cache_index = static_cast<int64_t>(i) - 1;
    rec->coff.function = *functionname_ptr;
    rec->coff.line_base = line_base;
  }
  return true;
}

}  // namespace

bool coff_find_nearest_line_with_names(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                                       const char **filename_ptr, const char **functionname_ptr, unsigned *line_ptr,
                                       const dwarf_debug_section *debug_sections) {
  if (!is_coff_handle(obj)) return false;
  coff_tdata *cd = coff_data(obj);
  bool found = false;
  // A false return is a failure and ends the whole lookup; a plain miss comes back as true with
  // found unset, and DWARF is tried next.
  if (!_olib_stab_section_find_nearest_line(obj, symbols, section, offset, &found, filename_ptr, functionname_ptr,
                                            line_ptr, &cd->line_info))
    return false;
  if (found) return true;
  if (_olib_dwarf2_find_nearest_line(obj, symbols, nullptr, section, offset, filename_ptr, functionname_ptr,
                                     line_ptr, nullptr, debug_sections, &cd->dwarf2_find_line_info) != 0)
    return true;
  if (cd->dwarf2_find_line_info != nullptr) {
    // The symbols may sit at other addresses than the DWARF data say: the
    // bias is worked out once per section and kept with it.
    section_record *rec = section->owner == obj ? section_data(section) : nullptr;
    int64_t bias;
    // The separate flag lets a bias of 0 be remembered too. A section of another handle has no
    // record here, so its bias is worked out on each call.
    if (rec != nullptr && rec->coff.bias_computed) {
      bias = rec->coff.bias;
    } else {
      bias = _olib_dwarf2_find_symbol_bias(symbols, &cd->dwarf2_find_line_info);
      if (rec != nullptr) {
        rec->coff.bias = bias;
        rec->coff.bias_computed = true;
      }
    }
    // With a bias of 0 the retry would only repeat the failed lookup. A negative bias works
    // through unsigned wrap: offset 0x1200 with bias -0x1000 looks up 0x200.
    if (bias != 0 &&
        _olib_dwarf2_find_nearest_line(obj, symbols, nullptr, section, offset + static_cast<uint64_t>(bias),
                                       filename_ptr, functionname_ptr, line_ptr, nullptr, debug_sections,
                                       &cd->dwarf2_find_line_info) != 0)
      return true;
  }
  return coff_lines_nearest(obj, section, offset, filename_ptr, functionname_ptr, line_ptr);
}

bool coff_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                            const char **filename_ptr, const char **functionname_ptr, unsigned *line_ptr,
                            unsigned *discriminator_ptr) {
  // No lookup below supplies a discriminator, so the caller gets 0 rather than an unset value.
  if (discriminator_ptr != nullptr) *discriminator_ptr = 0;
  return coff_find_nearest_line_with_names(obj, symbols, section, offset, filename_ptr, functionname_ptr, line_ptr,
                                           dwarf_debug_sections);
}

// Takes no address: it works from the DWARF state that an earlier nearest-line lookup left on the
// handle, so it belongs after such a call.
bool coff_find_inliner_info(olib *obj, const char **filename_ptr, const char **functionname_ptr,
                            unsigned *line_ptr) {
  if (!is_coff_handle(obj)) return false;
  return _olib_dwarf2_find_inliner_info(obj, filename_ptr, functionname_ptr, line_ptr,
                                        &coff_data(obj)->dwarf2_find_line_info);
}

bool _olib_coff_is_local_label_name(olib *, const char *name) { return name[0] == '.' && name[1] == 'L'; }

// The i386 form accepts both "L5" and ".L5", and so any name that starts with a capital L.
bool coff_i386_is_local_label_name(olib *obj, const char *name) {
  return name[0] == 'L' || _olib_coff_is_local_label_name(obj, name);
}

// The name is returned as kept in the section's record, not copied. Null means no COFF record or
// no COMDAT name.
const char *olib_coff_group_name(olib *obj, const olib_section *sec) {
  if (!is_coff_handle(obj) || sec->format_data == nullptr) return nullptr;
  return section_data(sec)->coff.comdat_name;
}

// Looks for an earlier section of the same kind and lets _olib_handle_already_linked settle the
// pair. The first of its kind is entered in the table and answered with false, as are sections
// that are not link-once or belong to a group.
bool _olib_coff_section_already_linked(olib *, olib_section *sec, olib_link_info *info) {
  if ((sec->flags & SEC_LINK_ONCE) == 0 || (sec->flags & SEC_GROUP) != 0) return false;
  // A section already sent to the absolute section is neither compared nor entered, so it cannot
  // become the kept copy for later ones.
  if (sec->output_section == olib_abs_section_ptr) return false;
  const char *name = sec->name;
  const char *comdat = nullptr;
  if (is_coff_handle(sec->owner) && sec->format_data != nullptr) comdat = section_data(sec)->coff.comdat_name;
  // The table keeps the key: it points into the section's own strings.
  const char *key = comdat != nullptr ? comdat : name;
  constexpr char prefix[] = ".gnu.linkonce.";
  if (comdat == nullptr && std::strncmp(name, prefix, sizeof prefix - 1) == 0) {
    // The key starts after the first dot past the prefix: ".gnu.linkonce.t.foo" gives "foo".
    // Without such a dot the whole section name stays the key.
    const char *dot = std::strchr(name + sizeof prefix - 1, '.');
    if (dot != nullptr) key = dot + 1;
  }
  olib_section_already_linked_hash_entry *list = olib_section_already_linked_table_lookup(key);
  if (list == nullptr) {
    info->callbacks->einfo("%F%P: already_linked_table: %E\n");
    return false;
  }
  for (olib_section_already_linked *l = list->entry; l != nullptr; l = l->next) {
    const olib_section *kept = l->sec;
    const char *kept_comdat = nullptr;
    if (is_coff_handle(kept->owner) && kept->format_data != nullptr) kept_comdat = section_data(kept)->coff.comdat_name;
    // One key can gather different sections: ".gnu.linkonce.t.foo" and ".gnu.linkonce.d.foo" both
    // file under "foo". So the full names must agree too, and a COMDAT section never matches a
    // plain one. A section kept from a plugin handle matches whatever its name.
    if (((comdat == nullptr) == (kept_comdat == nullptr) && std::strcmp(name, kept->name) == 0) ||
        (kept->owner->flags & OLIB_PLUGIN) != 0)
      return _olib_handle_already_linked(sec, l, info);
  }
  if (!olib_section_already_linked_table_insert(list, sec)) info->callbacks->einfo("%F%P: already_linked_table: %E\n");
  return false;
}

// Gives a symbol without a raw entry a new one built from its generic fields; an existing entry
// changes only its class. Symbols not owned by a COFF handle are refused with an error.
bool olib_coff_set_symbol_class(olib *obj, olib_symbol *sym, unsigned symbol_class) {
  coff_symbol_type *cs = coff_symbol_of(obj, sym);
  if (cs == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  if (cs->native == nullptr) {
    // Zeroed memory leaves n_numaux at 0, so the single entry is complete without aux entries
    // behind it.
    auto *native = static_cast<combined_entry_type *>(olib_zalloc(obj, sizeof(combined_entry_type)));
    if (native == nullptr) return false;
    native->is_sym = true;
    native->u.syment.n_type = 0;
    native->u.syment.n_sclass = static_cast<uint8_t>(symbol_class);
    if (olib_is_und_section(sym->section) || olib_is_com_section(sym->section)) {
      native->u.syment.n_scnum = 0;
      native->u.syment.n_value = sym->value;
    } else {
      // A section not yet given an output section stands for itself.
      const olib_section *out = sym->section->output_section != nullptr ? sym->section->output_section : sym->section;
      native->u.syment.n_scnum = out->target_index;
      native->u.syment.n_value = sym->value + sym->section->output_offset;
      // PE values stay relative to the section, others include its address: value 0x10 at output
      // offset 0x200 in a section at 0x1000 gives 0x210 for PE and 0x1210 otherwise.
      if (!coff_data(sym->owner)->pe) native->u.syment.n_value += out->vma;
    }
    native->u.syment.n_strptr = sym->name;
    native->u.syment.n_flags = static_cast<uint16_t>(sym->owner->flags);
    cs->native = native;
  } else {
    cs->native->u.syment.n_sclass = static_cast<uint8_t>(symbol_class);
  }
  return true;
}

// The COFF data go first, while the handle still has them, and the general close comes last. If
// freeing the symbols fails, that close is not reached. Handles that are not COFF objects go
// straight to it.
bool _olib_coff_close_and_cleanup(olib *obj) {
  if (is_coff_handle(obj)) {
    coff_tdata *cd = coff_data(obj);
    if (cd->dwarf2_find_line_info != nullptr) _olib_dwarf2_cleanup_debug_info(obj, &cd->dwarf2_find_line_info);
    if (!_olib_coff_free_symbols(obj)) return false;
  }
  return _olib_archive_close_and_cleanup(obj);
}
