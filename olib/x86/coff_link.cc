// The COFF linker of the two PE vectors: its hash table, symbol addition
// from COFF inputs (PE images and Import Library Format members) and from
// archives of them, and the final link that lays the output out, copies and
// relocates each input section through the target's COFF relocation
// routine, and writes the symbol table, the relocations of a relocatable
// link and the string table itself. Inputs of other formats (ELF objects)
// reach the output through the default link-order step, which relocates
// them with their own howtos against the symbol values of this table.
//
// Every symbol index, section number and relocation read from an input is
// checked against that input's tables before use.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "olib/olib_link.h"
#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

bool is_image(const olib *obj) { return std::strncmp(obj->target->name, "pei-", 4) == 0; }
bool is_coff_object(const olib *obj) {
  return olib_get_flavour(obj) == olib_target_coff_flavour && obj->format == olib_object &&
         obj->private_data != nullptr;
}

// A section whose contents the link threw away (a duplicate, or /DISCARD/).
bool discarded(const olib_section *sec) {
  return sec != nullptr && !olib_is_abs_section(sec) && sec->output_section != nullptr &&
         olib_is_abs_section(sec->output_section);
}

// The tags of structures, unions and enumerations already written, by name:
// a later definition with the same members is not written again.
struct coff_debug_merge_element {
  coff_debug_merge_element *next;
  const char *name;
  unsigned type;
  int64_t tagndx;  // output index of the member's own tag, 0 when unknown
};

struct coff_debug_merge_type {
  coff_debug_merge_type *next;
  int type_class;
  int64_t indx;  // output index of the first definition
  coff_debug_merge_element *elements;
};

struct coff_debug_merge_hash_entry {
  olib_hash_entry root;
  coff_debug_merge_type *types;
};

coff_link_hash_entry *real_entry(coff_link_hash_entry *h) {
  while (h != nullptr &&
         (h->root.type == olib_link_hash_indirect || h->root.type == olib_link_hash_warning))
    h = reinterpret_cast<coff_link_hash_entry *>(h->root.u.i.link);
  return h;
}

bool is_defined(const coff_link_hash_entry *h) {
  return h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak;
}

// The address of a defined entry in the output.
uint64_t entry_address(const coff_link_hash_entry *h) {
  const olib_section *sec = h->root.u.def.section;
  uint64_t value = h->root.u.def.value;
  if (!olib_is_abs_section(sec) && sec->output_section != nullptr)
    value += sec->output_section->vma + sec->output_offset;
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// The hash table.

olib_hash_entry *_olib_coff_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(coff_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _olib_link_hash_newfunc(entry, table, string);
  if (entry == nullptr) return nullptr;
  auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
  h->indx = -1;
  h->type = 0;
  h->symbol_class = C_NULL;
  h->numaux = 0;
  h->auxobj = nullptr;
  h->aux = nullptr;
  h->coff_link_hash_flags = 0;
  return entry;
}

bool _olib_coff_link_hash_table_init(coff_link_hash_table *table, olib *obj, olib_hash_newfunc_type newfunc,
                                     unsigned entsize) {
  return _olib_link_hash_table_init(&table->root, obj, newfunc, entsize);
}

olib_hash_entry *_olib_coff_debug_merge_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                     const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(coff_debug_merge_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = olib_hash_newfunc(entry, table, string);
  if (entry != nullptr) reinterpret_cast<coff_debug_merge_hash_entry *>(entry)->types = nullptr;
  return entry;
}

namespace {

// Frees the table with what a link that stopped early left of its merged
// stabs.
void coff_link_hash_table_free(olib *output) {
  auto *table = reinterpret_cast<coff_link_hash_table *>(output->link_hash);
  if (table != nullptr && table->stab_info.strings != nullptr) {
    _olib_stringtab_free(table->stab_info.strings);
    table->stab_info.strings = nullptr;
    if (table->stab_info.includes.table != nullptr) olib_hash_table_free(&table->stab_info.includes);
  }
  _olib_generic_link_hash_table_free(output);
}

}  // namespace

olib_link_hash_table *_olib_coff_link_hash_table_create(olib *obj) {
  auto *table = static_cast<coff_link_hash_table *>(olib_malloc(sizeof(coff_link_hash_table)));
  if (table == nullptr) return nullptr;
  std::memset(table, 0, sizeof *table);
  if (!_olib_coff_link_hash_table_init(table, obj, _olib_coff_link_hash_newfunc, sizeof(coff_link_hash_entry))) {
    std::free(table);
    return nullptr;
  }
  table->root.hash_table_free = coff_link_hash_table_free;
  return &table->root;
}

// ---------------------------------------------------------------------------
// Symbol addition.

namespace {

// The name of a symbol record (the normalised name, or the inline bytes).
const char *symbol_name(const internal_syment &s) { return s.n_strptr != nullptr ? s.n_strptr : ""; }

// The COMDAT name of the section a symbol is defined in, when it has one.
const char *comdat_of(const olib_section *sec) {
  if (sec == nullptr || olib_is_abs_section(sec) || olib_is_und_section(sec)) return nullptr;
  const section_record *rec = section_data(sec);
  return rec != nullptr ? rec->coff.comdat_name : nullptr;
}

// The ".stab" and ".stab.N" sections of an object with ".stabstr" go to the
// stabs merger of a final link that keeps debugging symbols and writes COFF:
// one string table for all, repeated header files once.
bool link_object_stabs(olib *obj, olib_link_info *info) {
  if (olib_link_relocatable(info) || info->traditional_format ||
      olib_get_flavour(info->output) != olib_get_flavour(obj) || info->strip == strip_all ||
      info->strip == strip_debugger)
    return true;
  olib_section *stabstr = olib_get_section_by_name(obj, ".stabstr");
  if (stabstr == nullptr) return true;
  auto *table = reinterpret_cast<coff_link_hash_table *>(info->hash);
  uint64_t string_offset = 0;
  for (olib_section *stab = obj->sections; stab != nullptr; stab = stab->next) {
    const char *name = stab->name;
    if (std::strncmp(name, ".stab", 5) != 0 || (name[5] != '\0' && (name[5] != '.' || name[6] < '0' || name[6] > '9')))
      continue;
    section_record *rec = section_data(stab);
    if (rec == nullptr) {
      rec = static_cast<section_record *>(olib_zalloc(obj, sizeof(section_record)));
      if (rec == nullptr) return false;
      stab->format_data = rec;
    }
    if (!_olib_link_section_stabs(obj, &table->stab_info, stab, stabstr, &rec->coff.stab_info, &string_offset))
      return false;
  }
  return true;
}

bool coff_link_add_symbols(olib *obj, olib_link_info *info) {
  coff_tdata *cd = coff_data(obj);
  const uint64_t count = cd->raw_syment_count;
  if (count == 0) return true;
  combined_entry_type *syms = coff_get_normalized_symtab(obj);
  if (syms == nullptr) {
    if (olib_get_error() == olib_error_no_error) olib_set_error(olib_error_bad_value);
    return false;
  }
  auto **hashes = static_cast<coff_link_hash_entry **>(olib_zalloc(obj, count * sizeof(coff_link_hash_entry *)));
  if (hashes == nullptr) return false;
  cd->sym_hashes = hashes;
  const bool pe = cd->pe;
  const bool same_flavour = olib_get_flavour(info->output) == olib_target_coff_flavour;
  const olib_coff_backend_data *bd = coff_backend(obj);
  for (uint64_t i = 0; i < count; i++) {
    combined_entry_type &ent = syms[i];
    if (!ent.is_sym) continue;
    internal_syment &sym = ent.u.syment;
    const unsigned numaux = sym.n_numaux;
    const int classification = coff_classify_symbol(obj, &sym);
    if (classification == COFF_SYMBOL_LOCAL) {
      i += numaux;
      continue;
    }
    const char *name = symbol_name(sym);
    uint32_t flags = 0;
    olib_section *section = nullptr;
    uint64_t value = sym.n_value;
    bool discarded_def = false;
    switch (classification) {
      case COFF_SYMBOL_GLOBAL:
        flags = SYM_EXPORT | SYM_GLOBAL;
        section = coff_section_from_olib_index(obj, sym.n_scnum);
        if (discarded(section)) {
          section = olib_und_section_ptr;
          discarded_def = true;
        }
        if (!pe && !olib_is_und_section(section)) value -= section->vma;
        break;
      case COFF_SYMBOL_UNDEFINED:
        section = olib_und_section_ptr;
        break;
      case COFF_SYMBOL_COMMON:
        flags = SYM_GLOBAL;
        section = olib_com_section_ptr;
        break;
      case COFF_SYMBOL_PE_SECTION:
        flags = SYM_SECTION_SYM | SYM_GLOBAL;
        section = coff_section_from_olib_index(obj, sym.n_scnum);
        if (discarded(section)) section = olib_und_section_ptr;
        break;
      default:
        break;
    }
    if (sym.n_sclass == C_WEAKEXT || (pe && sym.n_sclass == C_NT_WEAK)) flags = SYM_WEAK;

    bool addit = true;
    if (pe && classification == COFF_SYMBOL_PE_SECTION) {
      // One section symbol per name: later objects' copies are not added.
      auto *existing = reinterpret_cast<coff_link_hash_entry *>(
          olib_link_hash_lookup(info->hash, name, false, false, false));
      if (existing != nullptr) {
        if ((existing->coff_link_hash_flags & COFF_LINK_HASH_PE_SECTION_SYMBOL) == 0 &&
            existing->root.type != olib_link_hash_undefined && existing->root.type != olib_link_hash_undefweak)
          _olib_error_handler("warning: symbol `%s' is both section and non-section", name);
        hashes[i] = existing;
        addit = false;
      }
    }
    if (addit && pe && (classification == COFF_SYMBOL_GLOBAL || classification == COFF_SYMBOL_PE_SECTION) &&
        std::strncmp(name, "??_", 3) == 0) {
      // Pooled string constants: a second copy of the same COMDAT is
      // not added when the table already defines it in such a section.
      const char *comdat = comdat_of(section);
      if (comdat != nullptr && std::strcmp(comdat, name) == 0) {
        auto *existing = reinterpret_cast<coff_link_hash_entry *>(
            olib_link_hash_lookup(info->hash, name, false, false, false));
        if (existing != nullptr && is_defined(existing)) {
          const char *other = comdat_of(existing->root.u.def.section);
          if (other != nullptr && std::strcmp(other, name) == 0) {
            hashes[i] = existing;
            addit = false;
          }
        }
      }
    }
    if (addit) {
      olib_link_hash_entry *entry = nullptr;
      if (!_olib_generic_link_add_one_symbol(info, obj, name, flags, section, value, nullptr, true, false, &entry))
        return false;
      auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
      hashes[i] = h;
      if (classification == COFF_SYMBOL_PE_SECTION) h->coff_link_hash_flags |= COFF_LINK_HASH_PE_SECTION_SYMBOL;
      if (discarded_def) h->indx = -3;
      // A common symbol is aligned no more than a section would be.
      if (h->root.type == olib_link_hash_common && h->root.u.c.p != nullptr &&
          h->root.u.c.p->alignment_power > bd->default_section_alignment_power)
        h->root.u.c.p->alignment_power = bd->default_section_alignment_power;
    }
    coff_link_hash_entry *h = hashes[i];
    if (h != nullptr && same_flavour) {
      if ((h->symbol_class == C_NULL && h->type == 0) || sym.n_scnum != 0 ||
          (sym.n_value != 0 && h->root.type != olib_link_hash_defined)) {
        h->symbol_class = sym.n_sclass;
        if (sym.n_type != 0) {
          // Only a null base type on one side (the derived type the same)
          // is no change worth a word.
          constexpr unsigned base = 0xf, derived = 0x30;
          const bool refined = (h->type & derived) == (sym.n_type & derived) &&
                               ((h->type & base) == 0 || (sym.n_type & base) == 0);
          if (h->type != 0 && h->type != sym.n_type && !refined)
            _olib_error_handler("warning: type of symbol `%s' changed from %d to %d in %pB", name, h->type,
                                sym.n_type, obj);
          // A meaningful base type is not traded for a null one.
          if ((sym.n_type & base) != 0 || h->type == 0) h->type = sym.n_type;
        }
        h->auxobj = obj;
        if (numaux != 0) {
          auto *aux = static_cast<internal_auxent *>(
              olib_hash_allocate(&info->hash->table, numaux * sizeof(internal_auxent)));
          if (aux == nullptr) return false;
          for (unsigned k = 0; k < numaux; k++) aux[k] = syms[i + 1 + k].u.auxent;
          h->aux = aux;
          h->numaux = static_cast<int8_t>(numaux);
          h->auxobj = obj;
        }
      }
    }
    // A section symbol's aux entry gives the size of a section read as empty.
    if (classification == COFF_SYMBOL_PE_SECTION && numaux == 1 && section != nullptr &&
        !olib_is_und_section(section) && !olib_is_abs_section(section) && section->size == 0)
      section->size = syms[i + 1].u.auxent.x_scn.x_scnlen;
    i += numaux;
  }
  return link_object_stabs(obj, info);
}

bool coff_link_check_archive_element(olib *member, olib_link_info *info, olib_link_hash_entry *h, const char *name,
                                     bool *pneeded) {
  *pneeded = false;
  // Only a COFF member answers a reference that is still open.
  if (!is_coff_object(member)) return true;
  if (h->type != olib_link_hash_undefined) return true;
  if (reinterpret_cast<coff_link_hash_entry *>(h)->indx == -3) return true;
  olib *chosen = member;
  if (!info->callbacks->add_archive_element(info, member, name, &chosen)) return false;
  *pneeded = true;
  return chosen->target->link_add_symbols(chosen, info);
}

// The contents of every section of an input lie inside its file: a size
// from a section header (or a section symbol's aux entry) that runs past
// its end is refused before the output is laid out by it or memory is
// asked for it.
bool sections_in_file(olib *obj) {
  for (const olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_HAS_CONTENTS) == 0 || _olib_section_contents_in_file(obj, sec, sec->size)) continue;
    _olib_error_handler("%pB: section `%pA' extends past the end of the file", obj, sec);
    return false;
  }
  return true;
}

}  // namespace

bool _olib_coff_link_add_symbols(olib *obj, olib_link_info *info) {
  switch (obj->format) {
    case olib_object:
      if (!is_coff_object(obj)) break;
      return coff_link_add_symbols(obj, info) && sections_in_file(obj);
    case olib_archive:
      return _olib_generic_link_add_archive_symbols(obj, info, coff_link_check_archive_element);
    default:
      break;
  }
  olib_set_error(olib_error_wrong_format);
  return false;
}

// The host relocations of a section of a COFF input: the cached copy when
// there is one (Import Library Format members keep theirs), else read from
// the file, bounded by it. Sets *owned when the caller must free the copy.
internal_reloc *_olib_coff_read_internal_relocs(olib *obj, olib_section *sec, bool *owned) {
  *owned = false;
  section_record *rec = section_data(sec);
  if (rec != nullptr && rec->coff.relocs != nullptr) return rec->coff.relocs;
  const uint64_t n = sec->reloc_count;
  if (n == 0) return nullptr;
  const uint64_t size = olib_get_file_size(obj);
  const uint64_t pos = static_cast<uint64_t>(sec->rel_filepos);
  if (sec->rel_filepos < 0 || pos > size || n > (size - pos) / relsz) {
    olib_set_error(olib_error_file_truncated);
    return nullptr;
  }
  std::vector<uint8_t> raw(n * relsz);
  if (olib_seek(obj, static_cast<int64_t>(pos), SEEK_SET) != 0 ||
      olib_bread(raw.data(), static_cast<int64_t>(raw.size()), obj) != static_cast<int64_t>(raw.size()))
    return nullptr;
  auto *out = static_cast<internal_reloc *>(olib_malloc(n * sizeof(internal_reloc)));
  if (out == nullptr) return nullptr;
  for (uint64_t i = 0; i < n; i++) coff_backend(obj)->swap_reloc_in(obj, raw.data() + i * relsz, &out[i]);
  *owned = true;
  return out;
}

// ---------------------------------------------------------------------------
// The final link.

namespace {

// Relocations of one output section in a relocatable link, with the global
// symbol of each whose output index is not known yet.
struct section_relocs {
  std::vector<internal_reloc> relocs;
  std::vector<coff_link_hash_entry *> hashes;
};

struct coff_final_link_info {
  olib_link_info *info;
  olib *output;
  bool pe_output;
  // The string table being built (after its size word); names are shared
  // unless the link asks for the traditional format.
  olib_strtab_hash *strings = nullptr;
  bool share_strings = true;
  bool strings_failed = false;
  // The output symbol table, 18 bytes an entry: it is written whole at the
  // end, so entries that later inputs change (the file chain, the ".bf"
  // chain, function line pointers) are changed here.
  std::vector<uint8_t> symbols;
  std::vector<section_relocs> relocs;  // by output target index (relocatable links)
  int64_t last_file_index = -1;
  // The aux entry of the last ".bf" symbol whose end index is still open:
  // its output index (-1 none), contents, and the type and class it is
  // written with.
  int64_t last_bf_index = -1;
  internal_auxent last_bf{};
  unsigned last_bf_type = 0, last_bf_class = 0;
  uint64_t symbol_filepos = 0;  // where the symbol table goes
  bool global_to_static = false;
  bool failed = false;
  olib_hash_table debug_merge{};
  bool debug_merge_allocated = false;
};

uint64_t output_count(const coff_final_link_info *f) { return f->symbols.size() / symesz; }

// The offset of name in the output's string table (counted from its size
// word), entered when needed.
uint32_t add_string(coff_final_link_info *f, const char *name, bool share = true) {
  const uint64_t index = _olib_stringtab_add(f->strings, name, share && f->share_strings, true);
  if (index == ~uint64_t{0}) {
    f->strings_failed = true;
    return 0;
  }
  return static_cast<uint32_t>(index + 4);
}

void set_output_name(coff_final_link_info *f, internal_syment *s, const char *name) {
  const size_t len = std::strlen(name);
  std::memset(&s->n, 0, sizeof s->n);
  if (len <= 8) {
    std::memcpy(s->n.n_name, name, len);
    return;
  }
  s->n.n_n.n_offset = add_string(f, name);
}

void emit_symbol(coff_final_link_info *f, const internal_syment &s, const internal_auxent *aux, unsigned numaux) {
  const size_t at = f->symbols.size();
  f->symbols.resize(at + (1 + uint64_t{numaux}) * symesz);
  internal_syment out = s;
  out.n_numaux = static_cast<uint8_t>(numaux);
  pei_swap_sym_out(f->output, out, &f->symbols[at]);
  for (unsigned k = 0; k < numaux; k++)
    pei_swap_aux_out(aux[k], s.n_type, s.n_sclass, &f->symbols[at + (1 + uint64_t{k}) * symesz]);
}

// Rewrites the value of an output symbol already in the table.
void patch_value(coff_final_link_info *f, uint64_t index, uint64_t value) {
  if ((index + 1) * symesz <= f->symbols.size()) olib_putl32(value, &f->symbols[index * symesz + 8]);
}

bool strip_by_name(const olib_link_info *info, const char *name) {
  if (info->strip == strip_all) return true;
  return info->strip == strip_some &&
         (info->keep_hash == nullptr || olib_hash_lookup(info->keep_hash, name, false, false) == nullptr);
}

// Values of these classes are offsets or numbers, not addresses.
bool value_is_not_address(unsigned sclass) {
  switch (sclass) {
    case 1: /* C_AUTO */
    case 8: /* C_MOS */
    case C_STRTAG:
    case C_UNTAG:
    case C_ENTAG:
    case 9:  /* C_ARG */
    case 13: /* C_TPDEF */
    case C_USTATIC:
    case 4:  /* C_REG */
    case 16: /* C_MOE */
    case 11: /* C_MOU */
    case 17: /* C_REGPARM */
    case 18: /* C_FIELD */
    case 102: /* C_EOS */
      return true;
    default:
      return false;
  }
}

bool debug_class_in_abs(unsigned sclass) {
  switch (sclass) {
    case 1: case 4: case 8: case 16: case 11: case 9: case 17: case 18: case 102: return true;
    default: return false;
  }
}

// The ".drectve" section of an input: "-attr", "-heap" and "-stack"
// change the output; anything else is passed over.
void process_drectve(coff_final_link_info *f, olib *input) {
  olib_section *sec = olib_get_section_by_name(input, ".drectve");
  if (sec == nullptr || sec->size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0 ||
      !_olib_section_contents_in_file(input, sec, sec->size))
    return;
  std::string text(sec->size, '\0');
  if (!olib_get_section_contents(input, sec, text.data(), 0, sec->size)) return;
  pe_tdata *pe = pe_data(f->output);
  const std::string_view s(text);
  auto number = [&](size_t &pos) {
    const char *begin = text.c_str() + pos;
    char *end = nullptr;
    const uint64_t v = std::strtoull(begin, &end, 0);
    pos += static_cast<size_t>(end - begin);
    return v;
  };
  size_t pos = 0;
  while (pos < s.size()) {
    if (s[pos] != '-') {
      pos++;
      continue;
    }
    const std::string_view rest = s.substr(pos);
    if (rest.starts_with("-attr")) {
      pos += 5;
      while (pos < s.size() && s[pos] == ' ') pos++;
      const size_t name_start = pos;
      while (pos < s.size() && s[pos] != ' ' && s[pos] != '\0') pos++;
      const std::string name(s.substr(name_start, pos - name_start));
      while (pos < s.size() && s[pos] == ' ') pos++;
      bool had_write = false, had_exec = false;
      for (; pos < s.size(); pos++) {
        const char c = s[pos];
        if (c == 'W') had_write = true;
        else if (c == 'X') had_exec = true;
        else if (c != 'R' && c != 'S') break;
      }
      olib_section *target = olib_get_section_by_name(f->output, name.c_str());
      if (target != nullptr) {
        if (had_exec) target->flags |= SEC_CODE;
        if (!had_write) target->flags |= SEC_READONLY;
      }
    } else if (rest.starts_with("-heap") || rest.starts_with("-stack")) {
      const bool heap = rest.starts_with("-heap");
      pos += heap ? 5 : 6;
      while (pos < s.size() && s[pos] == ' ') pos++;
      const uint64_t reserve = number(pos);
      uint64_t commit = 0;
      bool has_commit = false;
      if (pos < s.size() && s[pos] == ',') {
        pos++;
        commit = number(pos);
        has_commit = true;
      }
      internal_extra_pe_aouthdr &e = pe->pe_opthdr;
      (heap ? e.SizeOfHeapReserve : e.SizeOfStackReserve) = reserve;
      if (has_commit) (heap ? e.SizeOfHeapCommit : e.SizeOfStackCommit) = commit;
    } else {
      pos++;
    }
  }
}

// Rewrites an aux entry already in the output table.
void patch_aux(coff_final_link_info *f, uint64_t index, const internal_auxent &aux, unsigned type, unsigned sclass) {
  if ((index + 1) * symesz <= f->symbols.size()) pei_swap_aux_out(aux, type, sclass, &f->symbols[index * symesz]);
}

constexpr uint8_t C_EOS = 102;

// What the first pass decided for the symbols of one input: the output
// index each symbol-table slot stands for (-1 none; a tag merged with an
// earlier input's holds that one's index) and whether it is written here.
struct input_symbols {
  std::vector<int64_t> indices;
  std::vector<uint8_t> written;
  std::vector<uint8_t> global;  // of a class the hash table holds
  int64_t base = 0;  // output index of this input's first symbol
  int64_t end = 0;   // output index after its last one
};

// A tag of a structure, union or enumeration whose members equal those of
// a tag an earlier input wrote: that one's output index, else -1 (the tag
// is then recorded as the first definition when it has members at all).
// *members_end is the input index after the tag's members.
int64_t merge_debug_type(coff_final_link_info *f, olib *input, combined_entry_type *syms, uint64_t count, uint64_t i,
                         const input_symbols &in, int64_t output_index, uint64_t *members_end) {
  const internal_syment &tag = syms[i].u.syment;
  *members_end = i + 2;
  // Names the compiler makes up for nameless tags count as one name.
  const char *name = symbol_name(tag);
  const char lead = input->target->symbol_leading_char;
  auto made_up = [](char c) { return c == '~' || c == '.' || c == '$'; };
  if (made_up(name[0]) || (name[0] != '\0' && name[0] == lead && made_up(name[1]))) name = "";
  auto *mh = reinterpret_cast<coff_debug_merge_hash_entry *>(olib_hash_lookup(&f->debug_merge, name, true, true));
  if (mh == nullptr) return -2;
  auto *mt = static_cast<coff_debug_merge_type *>(olib_hash_allocate(&f->debug_merge, sizeof(coff_debug_merge_type)));
  if (mt == nullptr) return -2;
  mt->next = nullptr;
  mt->type_class = tag.n_sclass;
  mt->indx = output_index;
  mt->elements = nullptr;
  // The members run to the tag's end index.
  const uint64_t members_stop = syms[i + 1].u.auxent.x_sym.x_endndx;
  if (members_stop <= i + 2 || members_stop > count) return -1;
  coff_debug_merge_element **tail = &mt->elements;
  uint64_t j = i + 2;
  for (; j < members_stop && syms[j].is_sym; j += 1 + uint64_t{syms[j].u.syment.n_numaux}) {
    const internal_syment &member = syms[j].u.syment;
    const char *member_name = symbol_name(member);
    const size_t len = std::strlen(member_name);
    auto *e = static_cast<coff_debug_merge_element *>(
        olib_hash_allocate(&f->debug_merge, sizeof(coff_debug_merge_element)));
    auto *copy = static_cast<char *>(olib_hash_allocate(&f->debug_merge, static_cast<unsigned>(len + 1)));
    if (e == nullptr || copy == nullptr) return -2;
    std::memcpy(copy, member_name, len + 1);
    e->next = nullptr;
    e->name = copy;
    e->type = member.n_type;
    e->tagndx = 0;
    // The tag of a member's type counts when it came before this tag.
    if (member.n_numaux >= 1 && member.n_type != 0 && member.n_sclass != C_EOS && j + 1 < count) {
      const uint64_t t = syms[j + 1].u.auxent.x_sym.x_tagndx;
      if (t > 0 && t < i) e->tagndx = std::max<int64_t>(in.indices[t], 0);
    }
    *tail = e;
    tail = &e->next;
  }
  *members_end = std::min(std::max(j, members_stop), count);
  // A tag without members is always written.
  if (mt->elements == nullptr) return -1;
  coff_debug_merge_type *seen = mh->types;
  for (; seen != nullptr; seen = seen->next) {
    if (seen->type_class != mt->type_class) continue;
    const coff_debug_merge_element *a = mt->elements, *b = seen->elements;
    for (; a != nullptr && b != nullptr; a = a->next, b = b->next)
      if (std::strcmp(a->name, b->name) != 0 || a->type != b->type || a->tagndx != b->tagndx) break;
    if (a == nullptr && b == nullptr) break;
  }
  if (seen != nullptr && seen->indx < in.base) return seen->indx;
  // The first definition (or one this input already wrote).
  mt->next = mh->types;
  mh->types = mt;
  return -1;
}

// The output index an end index of this input's aux entries moves to: the
// next symbol written from this input at or after it, else the end of the
// input's symbols.
int64_t next_kept(const input_symbols &in, uint64_t from) {
  for (uint64_t k = from; k < in.indices.size(); k++)
    if (in.indices[k] >= 0 && in.indices[k] >= in.base) return in.indices[k];
  return in.end;
}

bool link_input_symbols(coff_final_link_info *f, olib *input, combined_entry_type *syms, uint64_t count,
                        input_symbols &in) {
  olib_link_info *info = f->info;
  coff_tdata *cd = coff_data(input);
  const bool pe_input = cd->pe;
  in.base = static_cast<int64_t>(output_count(f));
  // Symbols a relocation of a relocatable link refers to stay even when
  // all symbols are stripped.
  std::vector<uint8_t> reloc_needs;
  if (info->strip == strip_all && olib_link_relocatable(info)) {
    reloc_needs.assign(count, 0);
    for (olib_section *sec = input->sections; sec != nullptr; sec = sec->next) {
      if (!sec->linker_mark || sec->reloc_count == 0) continue;
      bool owned = false;
      internal_reloc *relocs = _olib_coff_read_internal_relocs(input, sec, &owned);
      if (relocs == nullptr) return false;
      for (uint32_t r = 0; r < sec->reloc_count; r++)
        if (relocs[r].r_symndx >= 0 && static_cast<uint64_t>(relocs[r].r_symndx) < count)
          reloc_needs[relocs[r].r_symndx] = 1;
      if (owned) std::free(relocs);
    }
  }
  // First pass: which symbols go out, and at which index.
  int64_t next = in.base;
  for (uint64_t i = 0; i < count; i++) {
    if (!syms[i].is_sym) continue;
    internal_syment isym = syms[i].u.syment;
    const unsigned numaux = std::min<uint64_t>(isym.n_numaux, count - i - 1);
    const int classification = coff_classify_symbol(input, &isym);
    in.global[i] = classification != COFF_SYMBOL_LOCAL;
    bool skip = false;
    if (info->strip == strip_all) {
      skip = reloc_needs.empty() || reloc_needs[i] == 0;
    } else if (classification == COFF_SYMBOL_UNDEFINED ||
               (classification != COFF_SYMBOL_LOCAL && !is_function_type(isym.n_type))) {
      // Left for the global pass; functions stay with their line numbers
      // and ".bf" and ".ef" entries.
      skip = true;
    } else if (classification == COFF_SYMBOL_LOCAL && info->discard == discard_all) {
      skip = true;
    }
    if (!skip && info->strip == strip_debugger &&
        (isym.n_scnum == -2 || (isym.n_scnum == -1 && debug_class_in_abs(isym.n_sclass))))
      skip = true;
    if (!skip && info->strip == strip_some && strip_by_name(info, symbol_name(isym))) skip = true;
    if (!skip && info->discard == discard_l && classification == COFF_SYMBOL_LOCAL &&
        input->target->is_local_label_name(input, symbol_name(isym)))
      skip = true;
    if (!skip && isym.n_scnum > 0) {
      // A symbol of a section that is not in the output goes with it.
      olib_section *sec = coff_section_from_olib_index(input, isym.n_scnum);
      if (olib_is_und_section(sec) || sec->output_section == nullptr || discarded(sec)) skip = true;
    }
    // A tag an earlier input wrote with the same members is not written
    // again, nor are its members: references go to the earlier one.
    if (!skip && !info->traditional_format && is_tag_class(isym.n_sclass) && isym.n_numaux == 1 && numaux == 1) {
      uint64_t members_end = 0;
      const int64_t earlier = merge_debug_type(f, input, syms, count, i, in, next, &members_end);
      if (earlier == -2) return false;
      if (earlier >= 0) {
        in.indices[i] = earlier;
        i = members_end - 1;
        continue;
      }
    }
    if (!skip) {
      in.indices[i] = next;
      in.written[i] = 1;
      next += 1 + numaux;
    }
    i += numaux;
  }
  in.end = next;
  // Second pass: write them.
  const char *input_strings = nullptr;
  bool input_strings_read = false;
  for (uint64_t i = 0; i < count; i++) {
    if (!syms[i].is_sym) continue;
    internal_syment isym = syms[i].u.syment;
    const unsigned numaux = std::min<uint64_t>(isym.n_numaux, count - i - 1);
    if (!in.written[i]) {
      i += numaux;
      continue;
    }
    const int64_t index = static_cast<int64_t>(output_count(f));
    const char *name = symbol_name(isym);
    const bool global = in.global[i] != 0;
    if (value_is_not_address(isym.n_sclass)) {
      // Kept as it is.
    } else if (pe_input && isym.n_sclass == C_FCN && std::strcmp(name, ".bf") != 0) {
      if (isym.n_scnum > 0) {
        olib_section *sec = coff_section_from_olib_index(input, isym.n_scnum);
        isym.n_scnum = sec->output_section->target_index;
      }
    } else if (isym.n_scnum > 0) {
      olib_section *sec = coff_section_from_olib_index(input, isym.n_scnum);
      isym.n_scnum = sec->output_section->target_index;
      isym.n_value += sec->output_offset;
      if (!pe_input) isym.n_value -= sec->vma;
      if (!f->pe_output) isym.n_value += sec->output_section->vma;
    }
    if (isym.n_sclass == C_FILE) {
      // Each file symbol's value is the index of the next one.
      if (f->last_file_index >= 0) patch_value(f, static_cast<uint64_t>(f->last_file_index), index);
      f->last_file_index = index;
    }
    if (info->task_link && isym.n_sclass == C_EXT) isym.n_sclass = C_STAT;
    coff_link_hash_entry *h = nullptr;
    if (global) {
      h = cd->sym_hashes != nullptr ? cd->sym_hashes[i] : nullptr;
      if (h == nullptr) {
        olib_set_error(olib_error_bad_value);
        return false;
      }
    }
    // A global symbol's aux entries are those its hash entry keeps.
    std::vector<internal_auxent> aux(numaux);
    for (unsigned k = 0; k < numaux; k++)
      aux[k] = h != nullptr && h->aux != nullptr && k < static_cast<unsigned>(std::max<int>(h->numaux, 0))
                   ? h->aux[k]
                   : syms[i + 1 + k].u.auxent;
    if (isym.n_sclass == C_FILE) {
      // The record keeps its own name (".file"); the file's name is in
      // the aux entries, a long one in the string table.
      if (isym.n.n_n.n_zeroes != 0)
        isym.n_strptr = nullptr;
      else
        set_output_name(f, &isym, ".file");
      if (numaux > 0 && aux[0].x_file.x_zeroes == 0 && aux[0].x_file.x_offset >= 4) {
        if (!input_strings_read) {
          input_strings_read = true;
          input_strings = _olib_coff_read_string_table(input);
        }
        const uint64_t off = aux[0].x_file.x_offset;
        const char *file = input_strings != nullptr && off < cd->strings_len ? input_strings + off : "<corrupt>";
        aux[0].x_file.x_offset = add_string(f, file);
      }
    } else {
      set_output_name(f, &isym, name);
      const bool pointers = is_function_type(isym.n_type) || is_tag_class(isym.n_sclass) ||
                            isym.n_sclass == C_BLOCK || isym.n_sclass == C_FCN;
      for (unsigned k = 0; k < numaux && !(isym.n_sclass == C_STAT && isym.n_type == 0); k++) {
        internal_auxent &a = aux[k];
        if (pointers && a.x_sym.x_endndx != 0) a.x_sym.x_endndx = static_cast<uint64_t>(next_kept(in, a.x_sym.x_endndx));
        // A function's line pointer is set when its line numbers are
        // copied; the input's own position means nothing here.
        if (is_function_type(isym.n_type)) a.x_sym.x_lnnoptr = 0;
        if (a.x_sym.x_tagndx != 0)
          a.x_sym.x_tagndx = a.x_sym.x_tagndx < count && in.indices[a.x_sym.x_tagndx] >= 0
                                 ? static_cast<uint64_t>(in.indices[a.x_sym.x_tagndx])
                                 : 0;
        // The ".bf" entries chain through their end index, across inputs.
        if (k == 0 && h == nullptr && isym.n_sclass == C_FCN && std::strcmp(name, ".bf") == 0) {
          if (f->last_bf_index >= 0) {
            f->last_bf.x_sym.x_endndx = static_cast<uint64_t>(index);
            patch_aux(f, static_cast<uint64_t>(f->last_bf_index), f->last_bf, f->last_bf_type, f->last_bf_class);
          }
          if (a.x_sym.x_endndx != 0) {
            f->last_bf_index = -1;
          } else {
            f->last_bf = a;
            f->last_bf_index = index + 1;
            f->last_bf_type = isym.n_type;
            f->last_bf_class = isym.n_sclass;
          }
        }
      }
    }
    if (h != nullptr) h->indx = index;
    emit_symbol(f, isym, aux.data(), numaux);
    i += numaux;
  }
  // The last file symbol points past this input's symbols until the next
  // one is met.
  if (f->last_file_index >= 0) patch_value(f, static_cast<uint64_t>(f->last_file_index), output_count(f));
  return true;
}

// The line numbers of one input's sections: addresses move with their
// section, function entries name the function's output symbol, whose aux
// entry then points at them; the lines of a function not written go too.
bool link_input_lines(coff_final_link_info *f, olib *input, combined_entry_type *syms, uint64_t count,
                      const input_symbols &in) {
  const uint64_t size = olib_get_file_size(input);
  for (olib_section *sec = input->sections; sec != nullptr; sec = sec->next) {
    const uint64_t n = olib_rare(sec).lineno_count;
    olib_section *out = sec->output_section;
    if (n == 0 || olib_rare(sec).line_filepos <= 0 || !sec->linker_mark || out == nullptr || olib_is_abs_section(out) ||
        (out->flags & SEC_HAS_CONTENTS) == 0 || olib_rare(out).line_filepos <= 0)
      continue;
    const uint64_t pos = static_cast<uint64_t>(olib_rare(sec).line_filepos);
    if (pos > size || n > (size - pos) / linesz) {
      _olib_error_handler("%pB: warning: line number table read failed", input);
      olib_set_error(olib_error_file_truncated);
      return false;
    }
    std::vector<uint8_t> raw(n * linesz);
    if (olib_seek(input, static_cast<int64_t>(pos), SEEK_SET) != 0 ||
        olib_bread(raw.data(), static_cast<int64_t>(raw.size()), input) != static_cast<int64_t>(raw.size()))
      return false;
    const uint64_t displacement = out->vma + sec->output_offset - sec->vma;
    const uint64_t block = static_cast<uint64_t>(olib_rare(out).line_filepos) + uint64_t{olib_rare(out).lineno_count} * linesz;
    std::vector<uint8_t> lines;
    lines.reserve(raw.size());
    bool skipping = false;
    for (uint64_t k = 0; k < n; k++) {
      uint8_t *entry = &raw[k * linesz];
      uint64_t addr = olib_getl32(entry);
      if (olib_getl16(entry + 4) != 0) {
        addr += displacement;
      } else {
        const int64_t indx = addr < count && in.written[addr] ? in.indices[addr] : -1;
        skipping = indx < 0;
        if (!skipping) {
          addr = static_cast<uint64_t>(indx);
          // The function's aux entry points at its entry.
          const internal_syment &sym = syms[olib_getl32(entry)].u.syment;
          if ((is_function_type(sym.n_type) || sym.n_sclass == C_BLOCK) && sym.n_numaux >= 1) {
            const uint64_t at = (static_cast<uint64_t>(indx) + 1) * symesz;
            if (at + symesz <= f->symbols.size()) olib_putl32(block + lines.size(), &f->symbols[at + 8]);
          }
        }
      }
      if (skipping) continue;
      olib_putl32(addr, entry);
      lines.insert(lines.end(), entry, entry + linesz);
    }
    if (!coff_write_at(f->output, block, lines.data(), lines.size())) return false;
    olib_section_rare *rare = olib_section_rare_make(out);
    if (rare == nullptr) return false;
    rare->lineno_count += static_cast<uint32_t>(lines.size() / linesz);
  }
  return true;
}

}  // namespace

namespace {

// The symbol index a relocation written now gives the global H: its output
// index once written; before that 0, with H marked to be written (-2) and
// handed back through PENDING so the relocation is patched when it is.
int64_t global_reloc_index(coff_link_hash_entry *h, coff_link_hash_entry **pending) {
  if (h->indx >= 0) return h->indx;
  h->indx = -2;
  *pending = h;
  return 0;
}

// Copies, relocates and places the included sections of one COFF input.
bool link_input_sections(coff_final_link_info *f, olib *input, combined_entry_type *syms, uint64_t count,
                         const input_symbols &in) {
  const std::vector<int64_t> &indices = in.indices;
  olib_link_info *info = f->info;
  olib *output = f->output;
  coff_tdata *cd = coff_data(input);
  // The section of each symbol-table slot, for the relocation routine.
  std::vector<olib_section *> secs(count, nullptr);
  for (uint64_t i = 0; i < count; i++)
    if (syms[i].is_sym && syms[i].u.syment.n_scnum > 0)
      secs[i] = coff_section_from_olib_index(input, syms[i].u.syment.n_scnum);
  for (olib_section *sec = input->sections; sec != nullptr; sec = sec->next) {
    if (!sec->linker_mark || (sec->flags & SEC_LINKER_CREATED) != 0) continue;
    if ((sec->flags & SEC_HAS_CONTENTS) == 0 || (sec->size == 0 && sec->reloc_count == 0)) {
      if ((sec->flags & SEC_RELOC) != 0 && sec->reloc_count != 0) {
        _olib_error_handler("%pB: relocs in section `%pA', but it has no contents", input, sec);
        olib_set_error(olib_error_no_contents);
        return false;
      }
      continue;
    }
    olib_section *out = sec->output_section;
    if (out == nullptr || olib_is_abs_section(out)) continue;
    // A merged ".stab" section is read whole and shrinks as it is written.
    section_record *rec = section_data(sec);
    void **stab_info = rec != nullptr && rec->coff.stab_info != nullptr ? &rec->coff.stab_info : nullptr;
    const uint64_t read_size = stab_info != nullptr && sec->rawsize != 0 ? sec->rawsize : sec->size;
    if (!_olib_section_contents_in_file(input, sec, read_size)) {
      _olib_error_handler("%pB: section `%pA' extends past the end of the file", input, sec);
      return false;
    }
    std::vector<uint8_t> contents(read_size);
    if (read_size != 0 && !olib_get_section_contents(input, sec, contents.data(), 0, read_size)) return false;
    internal_reloc *relocs = nullptr;
    bool owned = false;
    if ((sec->flags & SEC_RELOC) != 0 && sec->reloc_count != 0) {
      relocs = _olib_coff_read_internal_relocs(input, sec, &owned);
      if (relocs == nullptr) return false;
      // References to a symbol whose definition was thrown away.
      for (uint32_t r = 0; r < sec->reloc_count; r++) {
        const int64_t ndx = relocs[r].r_symndx;
        if (ndx < 0 || static_cast<uint64_t>(ndx) >= count || cd->sym_hashes == nullptr) continue;
        coff_link_hash_entry *h = cd->sym_hashes[ndx];
        if (h == nullptr || h->indx != -3) continue;
        // The definition that was discarded is not known any more: name the
        // referring section for both.
        info->callbacks->einfo("%X`%s' referenced in section `%pA' of %pB: defined in discarded section `%pA' of %pB\n",
                               h->root.root.string, sec, input, sec, input);
      }
    }
    const olib_coff_backend_data *bd = coff_backend(f->output);
    const std::vector<internal_reloc> original =
        relocs != nullptr ? std::vector<internal_reloc>(relocs, relocs + sec->reloc_count) : std::vector<internal_reloc>();
    const bool relocated =
        relocs == nullptr ||
        bd->relocate_section(output, info, input, sec, contents.data(), relocs, syms, secs.data());
    if (owned) std::free(relocs);
    if (!relocated) return false;
    if (olib_link_relocatable(info) && !original.empty()) {
      if (static_cast<size_t>(out->target_index) >= f->relocs.size()) f->relocs.resize(out->target_index + 1);
      section_relocs &dest = f->relocs[out->target_index];
      for (internal_reloc r : original) {
        coff_link_hash_entry *pending = nullptr;
        r.r_vaddr += out->vma + sec->output_offset - sec->vma;
        if (r.r_symndx >= 0 && static_cast<uint64_t>(r.r_symndx) < count) {
          coff_link_hash_entry *h = cd->sym_hashes != nullptr ? cd->sym_hashes[r.r_symndx] : nullptr;
          if (h != nullptr) {
            r.r_symndx = global_reloc_index(h, &pending);
          } else if (indices[r.r_symndx] >= 0) {
            r.r_symndx = indices[r.r_symndx];
          } else {
            info->callbacks->unattached_reloc(info, symbol_name(syms[r.r_symndx].u.syment), input, sec,
                                              r.r_vaddr - out->vma);
            r.r_symndx = 0;
          }
        }
        dest.relocs.push_back(r);
        dest.hashes.push_back(pending);
      }
    }
    if (stab_info != nullptr) {
      auto *table = reinterpret_cast<coff_link_hash_table *>(info->hash);
      if (!_olib_write_section_stabs(output, &table->stab_info, sec, stab_info, contents.data())) return false;
      continue;
    }
    if (!olib_set_section_contents(output, out, contents.data(), static_cast<int64_t>(sec->output_offset), sec->size))
      return false;
  }
  return true;
}

}  // namespace

bool _olib_coff_link_input_olib(coff_final_link_info *f, olib *input) {
  if (f->pe_output) process_drectve(f, input);
  coff_tdata *cd = coff_data(input);
  const uint64_t count = cd->raw_syment_count;
  combined_entry_type *syms = nullptr;
  if (count != 0) {
    syms = coff_get_normalized_symtab(input);
    if (syms == nullptr) return false;
  }
  input_symbols in;
  in.indices.assign(count, -1);
  in.written.assign(count, 0);
  in.global.assign(count, 0);
  if (!link_input_symbols(f, input, syms, count, in)) return false;
  if ((f->info->strip == strip_none || f->info->strip == strip_some) && !link_input_lines(f, input, syms, count, in))
    return false;
  return link_input_sections(f, input, syms, count, in);
}

bool _olib_coff_write_global_sym(olib_link_hash_entry *entry, void *data) {
  auto *f = static_cast<coff_final_link_info *>(data);
  auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
  olib_link_info *info = f->info;
  if (h->root.type == olib_link_hash_warning) {
    h = reinterpret_cast<coff_link_hash_entry *>(h->root.u.i.link);
    if (h->root.type == olib_link_hash_new) return true;
  }
  if (h->indx >= 0) return true;
  if (h->indx != -2 && strip_by_name(info, h->root.root.string)) return true;
  internal_syment isym{};
  olib_section *out = nullptr;
  switch (h->root.type) {
    case olib_link_hash_undefined:
      if (h->indx == -3) return true;
      [[fallthrough]];
    case olib_link_hash_undefweak:
      isym.n_scnum = 0;
      isym.n_value = 0;
      break;
    case olib_link_hash_defined:
    case olib_link_hash_defweak: {
      olib_section *sec = h->root.u.def.section;
      out = sec->output_section;
      isym.n_value = h->root.u.def.value;
      if (olib_is_abs_section(sec) || out == nullptr || olib_is_abs_section(out)) {
        isym.n_scnum = -1;
        out = nullptr;
      } else {
        isym.n_scnum = out->target_index;
        isym.n_value += sec->output_offset;
        if (!f->pe_output) isym.n_value += out->vma;
      }
      break;
    }
    case olib_link_hash_common:
      isym.n_scnum = 0;
      isym.n_value = h->root.u.c.size;
      break;
    default:
      return true;
  }
  set_output_name(f, &isym, h->root.root.string);
  isym.n_type = h->type;
  isym.n_sclass = h->symbol_class == C_NULL ? uint8_t{C_EXT} : h->symbol_class;
  if (f->global_to_static) {
    if (isym.n_sclass != C_EXT) return true;
    isym.n_sclass = C_STAT;
  }
  if (olib_link_pde(info) && (isym.n_sclass == C_NT_WEAK || isym.n_sclass == C_WEAKEXT)) isym.n_sclass = C_EXT;
  const unsigned numaux = h->numaux > 0 ? static_cast<unsigned>(h->numaux) : 0;
  std::vector<internal_auxent> aux(h->aux != nullptr ? h->aux : nullptr, h->aux != nullptr ? h->aux + numaux : nullptr);
  if (numaux > 0 && (isym.n_sclass == C_STAT || isym.n_sclass == C_HIDDEN) && isym.n_type == 0 && out != nullptr) {
    // A section symbol's aux entry describes the output section.
    uint64_t nreloc = 0;
    if (olib_link_relocatable(info) && static_cast<size_t>(out->target_index) < f->relocs.size())
      nreloc = f->relocs[out->target_index].relocs.size();
    if (nreloc > 0xffff && (!f->pe_output || olib_link_relocatable(info)))
      _olib_error_handler("%pB: %pA: reloc overflow: %#x > 0xffff", f->output, out, static_cast<unsigned>(nreloc));
    aux[0].x_scn.x_scnlen = static_cast<uint32_t>(out->size);
    const uint64_t nlinno = olib_rare(out).lineno_count;
    if (nlinno > 0xffff && (!f->pe_output || olib_link_relocatable(info)))
      _olib_error_handler("%pB: warning: %pA: line number overflow: %#x > 0xffff", f->output, out,
                          static_cast<unsigned>(nlinno));
    aux[0].x_scn.x_nreloc = static_cast<uint16_t>(nreloc);
    aux[0].x_scn.x_nlinno = static_cast<uint16_t>(nlinno);
    aux[0].x_scn.x_checksum = 0;
    aux[0].x_scn.x_associated = 0;
    aux[0].x_scn.x_comdat = 0;
  }
  h->indx = static_cast<int64_t>(output_count(f));
  emit_symbol(f, isym, aux.data(), numaux);
  return true;
}

bool _olib_coff_write_task_globals(olib_link_hash_entry *entry, void *data) {
  auto *f = static_cast<coff_final_link_info *>(data);
  auto *h = reinterpret_cast<coff_link_hash_entry *>(entry);
  if (h->indx >= 0 || (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak)) return true;
  f->global_to_static = true;
  const bool ok = _olib_coff_write_global_sym(entry, data);
  f->global_to_static = false;
  return ok;
}

bool _olib_coff_generic_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *sec,
                                         uint8_t *contents, internal_reloc *relocs, combined_entry_type *syms,
                                         olib_section **secs) {
  coff_tdata *cd = coff_data(input);
  const uint64_t count = cd->raw_syment_count;
  const olib_coff_backend_data *bd = coff_backend(output);
  for (uint32_t r = 0; r < sec->reloc_count; r++) {
    internal_reloc rel = relocs[r];
    const int64_t symndx = rel.r_symndx;
    coff_link_hash_entry *h = nullptr;
    internal_syment *sym = nullptr;
    if (symndx != -1) {
      if (symndx < 0 || static_cast<uint64_t>(symndx) >= count || syms == nullptr || !syms[symndx].is_sym) {
        _olib_error_handler("%pB: illegal symbol index %ld in relocs", input, static_cast<long>(symndx));
        olib_set_error(olib_error_bad_value);
        return false;
      }
      h = cd->sym_hashes != nullptr ? cd->sym_hashes[symndx] : nullptr;
      sym = &syms[symndx].u.syment;
    }
    int64_t addend = sym != nullptr && sym->n_scnum != 0 ? -static_cast<int64_t>(sym->n_value) : 0;
    const olib_howto *howto = bd->rtype_to_howto(input, sec, &rel, h, sym, &addend);
    if (howto == nullptr) return false;
    if (howto->pc_relative && howto->pcrel_offset) {
      if (olib_link_relocatable(info)) continue;
      if (sym != nullptr && sym->n_scnum != 0) addend += static_cast<int64_t>(sym->n_value);
    }
    uint64_t value = 0;
    bool in_discarded = false;
    if (h == nullptr) {
      if (sym != nullptr && sym->n_scnum != 0) {
        olib_section *s = secs[symndx];
        // A local absolute symbol names no place of this link: its
        // relocation is left alone.
        if (sym->n_scnum == N_ABS || (s != nullptr && olib_is_abs_section(s))) continue;
        if (s == nullptr || sym->n_scnum < 0) {
          value = sym->n_value;  // absolute
        } else if (discarded(s) || s->output_section == nullptr) {
          in_discarded = true;
        } else {
          value = s->output_section->vma + s->output_offset + sym->n_value;
          if (!cd->pe) value -= s->vma;
        }
      }
    } else {
      coff_link_hash_entry *real = real_entry(h);
      if (real->indx == -3) {
        in_discarded = true;
      } else if (is_defined(real)) {
        if (discarded(real->root.u.def.section))
          in_discarded = true;
        else
          value = entry_address(real);
      } else if (real->root.type == olib_link_hash_undefweak) {
        // A weak external's alternative, named by its aux entry.
        if (real->symbol_class == C_NT_WEAK && real->numaux == 1 && real->auxobj != nullptr) {
          coff_tdata *acd = coff_data(real->auxobj);
          const uint64_t alt = real->aux[0].x_sym.x_tagndx;
          if (acd->sym_hashes != nullptr && alt < acd->raw_syment_count && acd->sym_hashes[alt] != nullptr) {
            coff_link_hash_entry *a = real_entry(acd->sym_hashes[alt]);
            if (a != nullptr && is_defined(a)) value = entry_address(a);
          }
        }
      } else if (!olib_link_relocatable(info)) {
        info->callbacks->undefined_symbol(info, real->root.root.string, input, sec, rel.r_vaddr - sec->vma, true);
      }
    }
    const uint64_t offset = rel.r_vaddr - sec->vma;
    if (in_discarded) {
      if (offset < sec->size) _olib_clear_contents(howto, input, sec, contents, offset);
      continue;
    }
    // The places an image needs a base relocation for, when the link keeps
    // a file of them: one 8-byte host word each.
    if (info->base_file != nullptr && sym != nullptr) {
      const pe_tdata *pe = pe_data(output);
      const bool needs_base = pe->in_reloc_p != nullptr ? pe->in_reloc_p(output, howto) : in_reloc_p(output, howto);
      if (needs_base) {
        uint64_t addr = offset + sec->output_offset + (sec->output_section != nullptr ? sec->output_section->vma : 0);
        if (pe->coff.pe) addr -= pe->pe_opthdr.ImageBase;
        if (std::fwrite(&addr, 1, sizeof addr, static_cast<std::FILE *>(info->base_file)) != sizeof addr) {
          olib_set_error(olib_error_system_call);
          return false;
        }
      }
    }
    const olib_reloc_status status = _olib_final_link_relocate(howto, input, sec, contents, offset, value, addend);
    switch (status) {
      case olib_reloc_ok:
        break;
      case olib_reloc_outofrange:
        _olib_error_handler("%pB: bad reloc address %#lx in section `%pA'", input, static_cast<unsigned long>(rel.r_vaddr),
                            sec);
        return false;
      case olib_reloc_overflow: {
        const char *name = symndx == -1 ? "*ABS*" : h != nullptr ? nullptr : symbol_name(*sym);
        info->callbacks->reloc_overflow(info, h != nullptr ? &h->root : nullptr, name, howto->name, 0, input, sec,
                                        offset);
        break;
      }
      default:
        olib_assert(__FILE__, __LINE__);
        break;
    }
  }
  return true;
}

namespace {

// A relocation the linker script asked for (relocatable links).
bool _olib_coff_reloc_link_order(olib *output, coff_final_link_info *f, olib_section *out, olib_link_order *order) {
  olib_link_info *info = f->info;
  const olib_howto *howto = olib_reloc_type_lookup(output, order->u.reloc.p->reloc);
  if (howto == nullptr) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  if (order->type == olib_section_reloc_link_order) {
    olib_assert(__FILE__, __LINE__);
    return true;
  }
  if (order->u.reloc.p->addend != 0) {
    const uint64_t size = olib_get_reloc_size(howto);
    std::vector<uint8_t> buf(size != 0 ? size : 1, 0);
    const olib_reloc_status status =
        _olib_relocate_contents(howto, output, static_cast<uint64_t>(order->u.reloc.p->addend), buf.data());
    if (status == olib_reloc_overflow) {
      info->callbacks->reloc_overflow(info, nullptr, order->u.reloc.p->u.name, howto->name, order->u.reloc.p->addend,
                                      nullptr, nullptr, 0);
    } else if (status != olib_reloc_ok) {
      olib_assert(__FILE__, __LINE__);
    }
    if (!olib_set_section_contents(output, out, buf.data(), static_cast<int64_t>(order->offset), size)) return false;
  }
  internal_reloc r{};
  r.r_vaddr = out->vma + order->offset;
  r.r_type = static_cast<uint16_t>(howto->type);
  coff_link_hash_entry *pending = nullptr;
  auto *h = reinterpret_cast<coff_link_hash_entry *>(
      olib_wrapped_link_hash_lookup(output, info, order->u.reloc.p->u.name, false, false, true));
  if (h != nullptr) {
    r.r_symndx = global_reloc_index(h, &pending);
  } else {
    info->callbacks->unattached_reloc(info, order->u.reloc.p->u.name, nullptr, nullptr, 0);
  }
  if (static_cast<size_t>(out->target_index) >= f->relocs.size()) f->relocs.resize(out->target_index + 1);
  f->relocs[out->target_index].relocs.push_back(r);
  f->relocs[out->target_index].hashes.push_back(pending);
  return true;
}

// The local symbols of the inputs of other formats (ELF objects), written
// as COFF symbols of class C_STAT, their file names as C_FILE symbols.
bool write_foreign_locals(coff_final_link_info *f) {
  olib_link_info *info = f->info;
  constexpr uint32_t never = SYM_SECTION_SYM | SYM_DEBUGGING_RELOC | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC |
                             SYM_SYNTHETIC | SYM_GLOBAL | SYM_WEAK;
  for (olib *in = info->inputs; in != nullptr; in = in->link_next) {
    if (in->format != olib_object || is_coff_object(in)) continue;
    if (!olib_generic_link_read_symbols(in)) return false;
    for (uint32_t k = 0; k < in->symbol_count; k++) {
      olib_symbol *sym = in->symbols[k];
      if (sym == nullptr || sym->section == nullptr || sym->name == nullptr) continue;
      const uint32_t flags = sym->flags;
      if ((flags & SYM_LOCAL) == 0 || (flags & never) != 0) continue;
      const bool file = (flags & SYM_FILE) != 0;
      if ((flags & SYM_DEBUGGING) != 0 && !file) continue;
      if (info->strip == strip_some && strip_by_name(info, sym->name)) continue;
      if (!file && info->discard == discard_l && olib_is_local_label(in, sym)) continue;
      internal_syment isym{};
      internal_auxent aux{};
      unsigned numaux = 0;
      if (file) {
        isym.n_sclass = C_FILE;
        isym.n_scnum = -2;
        set_output_name(f, &isym, ".file");
        const std::string_view name = sym->name;
        if (name.size() > sizeof aux.x_file.x_fname) {
          aux.x_file.x_offset = add_string(f, sym->name);
        } else {
          std::memcpy(aux.x_file.x_fname, name.data(), name.size());
          aux.x_file.x_zeroes = 1;  // the name is inline
        }
        numaux = 1;
        const int64_t index = static_cast<int64_t>(output_count(f));
        if (f->last_file_index >= 0) patch_value(f, static_cast<uint64_t>(f->last_file_index), index);
        f->last_file_index = index;
      } else {
        olib_section *sec = sym->section;
        isym.n_sclass = C_STAT;
        isym.n_value = sym->value;
        if (olib_is_abs_section(sec)) {
          isym.n_scnum = -1;
        } else {
          olib_section *out = sec->output_section;
          if (olib_is_und_section(sec) || olib_is_com_section(sec) || out == nullptr || olib_is_abs_section(out))
            continue;
          isym.n_scnum = out->target_index;
          isym.n_value += sec->output_offset;
          if (!f->pe_output) isym.n_value += out->vma;
        }
        set_output_name(f, &isym, sym->name);
      }
      emit_symbol(f, isym, &aux, numaux);
    }
  }
  return true;
}

}  // namespace

bool _olib_coff_final_link(olib *obj, olib_link_info *info) {
  coff_final_link_info f;
  f.info = info;
  f.output = obj;
  f.pe_output = coff_data(obj)->pe;
  coff_data(obj)->link_info = info;
  if (!olib_hash_table_init(&f.debug_merge, _olib_coff_debug_merge_hash_newfunc, sizeof(coff_debug_merge_hash_entry)))
    return false;
  f.debug_merge_allocated = true;
  f.strings = _olib_stringtab_init();
  f.share_strings = !info->traditional_format;
  struct free_tables {
    coff_final_link_info *f;
    ~free_tables() {
      if (f->debug_merge_allocated) olib_hash_table_free(&f->debug_merge);
      f->debug_merge_allocated = false;
      if (f->strings != nullptr) _olib_stringtab_free(f->strings);
    }
  } free_tables{&f};
  if (f.strings == nullptr) return false;
  if (f.pe_output && !olib_link_relocatable(info) && is_image(obj)) pe_link_image_defaults(obj);
  if (!obj->output_has_begun && !coff_compute_section_file_positions(obj)) return false;
  const bool relocatable = olib_link_relocatable(info);
  const bool keep_lines = info->strip == strip_none || info->strip == strip_some;
  // Include every input section a link order names; count the relocations
  // of a relocatable link and the line numbers.
  std::vector<uint64_t> reloc_counts;
  std::vector<std::pair<olib_section *, uint64_t>> line_room;
  coff_tdata *cd = coff_data(obj);
  for (olib_section *out = obj->sections; out != nullptr; out = out->next) {
    uint64_t n = 0, lines = 0;
    for (olib_link_order *p = out->map_head.link_order; p != nullptr; p = p->next) {
      if (p->type == olib_indirect_link_order) {
        olib_section *sec = p->u.indirect.section;
        sec->linker_mark = 1;
        n += sec->reloc_count;
        // A count without a table position is no table (an image's header
        // folds its relocation count into the line-number count).
        if (keep_lines && olib_rare(sec).line_filepos > 0) lines += olib_rare(sec).lineno_count;
      } else if (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order) {
        n++;
      }
    }
    if (relocatable) {
      if (static_cast<size_t>(out->target_index) >= reloc_counts.size()) reloc_counts.resize(out->target_index + 1);
      reloc_counts[out->target_index] += n;
    }
    // The count grows again as the entries are written.
    if (lines != 0) line_room.emplace_back(out, lines);
    // Long section names open the string table, in section order, where
    // the header writer finds them.
    if (coff_long_section_names(obj) && std::strlen(out->name) > 8) add_string(&f, out->name, false);
    if (olib_rare(out).lineno_count != 0 || olib_rare(out).line_filepos != 0) {
      olib_section_rare *rare = olib_section_rare_make(out);
      if (rare == nullptr) return false;
      rare->lineno_count = 0;
      rare->line_filepos = 0;
    }
  }
  // The relocations of a relocatable link come first after the section
  // data, then the line numbers, then the symbol table.
  uint64_t pos = cd->relocbase;
  if (relocatable) {
    f.relocs.resize(reloc_counts.size());
    for (olib_section *out = obj->sections; out != nullptr; out = out->next) {
      const uint64_t n = static_cast<size_t>(out->target_index) < reloc_counts.size() ? reloc_counts[out->target_index] : 0;
      if (n == 0) continue;
      out->flags |= SEC_RELOC;
      out->rel_filepos = static_cast<int64_t>(pos);
      pos += (n + (f.pe_output && n >= 0xffff ? 1 : 0)) * relsz;
      reloc_counts[out->target_index] = 0;  // placed once
    }
  }
  for (const auto &[out, room] : line_room) {
    olib_section_rare *rare = olib_section_rare_make(out);
    if (rare == nullptr) return false;
    rare->line_filepos = static_cast<int64_t>(pos);
    pos += room * linesz;
  }
  f.symbol_filepos = pos;
  // Link orders in section order: a COFF input is written whole the first
  // time one of its sections is met.
  std::vector<olib *> done;
  for (olib_section *out = obj->sections; out != nullptr; out = out->next) {
    for (olib_link_order *p = out->map_head.link_order; p != nullptr; p = p->next) {
      if (p->type == olib_indirect_link_order && is_coff_object(p->u.indirect.section->owner)) {
        olib *input = p->u.indirect.section->owner;
        if (std::find(done.begin(), done.end(), input) != done.end()) continue;
        done.push_back(input);
        if (!_olib_coff_link_input_olib(&f, input)) return false;
      } else if (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order) {
        if (!_olib_coff_reloc_link_order(obj, &f, out, p)) return false;
      } else if (!_olib_default_link_order(obj, info, out, p)) {
        return false;
      }
    }
  }
  if (info->strip != strip_all && info->discard != discard_all && !write_foreign_locals(&f)) return false;
  const olib_coff_backend_data *bd = coff_backend(obj);
  if (bd->final_link_postscript != nullptr && !bd->final_link_postscript(obj, info)) return false;
  olib_hash_table_free(&f.debug_merge);
  f.debug_merge_allocated = false;
  // The last file symbol names the first global one.
  if (f.last_file_index >= 0) patch_value(&f, static_cast<uint64_t>(f.last_file_index), output_count(&f));
  if (info->task_link) olib_link_hash_traverse(info->hash, _olib_coff_write_task_globals, &f);
  olib_link_hash_traverse(info->hash, _olib_coff_write_global_sym, &f);
  if (f.failed) return false;
  // The relocations of a relocatable link, then the symbols and strings.
  if (relocatable) {
    for (olib_section *out = obj->sections; out != nullptr; out = out->next) {
      if (static_cast<size_t>(out->target_index) >= f.relocs.size()) continue;
      section_relocs &sr = f.relocs[out->target_index];
      if (sr.relocs.empty() || out->rel_filepos <= 0) continue;
      std::vector<uint8_t> raw;
      const uint64_t n = sr.relocs.size();
      if (f.pe_output && n >= 0xffff) {
        internal_reloc first{};
        first.r_vaddr = n + 1;
        raw.resize(relsz);
        coff_swap_reloc_out(obj, &first, raw.data());
      }
      for (size_t k = 0; k < n; k++) {
        internal_reloc r = sr.relocs[k];
        if (sr.hashes[k] != nullptr) r.r_symndx = sr.hashes[k]->indx >= 0 ? sr.hashes[k]->indx : 0;
        const size_t at = raw.size();
        raw.resize(at + relsz);
        coff_swap_reloc_out(obj, &r, &raw[at]);
      }
      out->reloc_count = static_cast<uint32_t>(n);
      if (!coff_write_at(obj, static_cast<uint64_t>(out->rel_filepos), raw.data(), raw.size())) return false;
      sr.relocs.clear();
    }
  }
  pos = f.symbol_filepos;
  cd->link_symptr = pos;
  cd->link_nsyms = output_count(&f);
  if (!coff_write_at(obj, pos, f.symbols.data(), f.symbols.size())) return false;
  pos += f.symbols.size();
  // The merged stabs strings.
  auto *table = reinterpret_cast<coff_link_hash_table *>(info->hash);
  if (!_olib_write_stab_strings(obj, &table->stab_info)) return false;
  if (f.strings_failed) return false;
  if (!f.symbols.empty() || _olib_stringtab_size(f.strings) != 0) {
    uint8_t size[4];
    olib_putl32(_olib_stringtab_size(f.strings) + 4, size);
    if (!coff_write_at(obj, pos, size, 4) || !_olib_stringtab_emit(obj, f.strings)) return false;
    cd->link_wrote_strings = true;
  }
  // The object writer must not write symbols again.
  obj->symbol_count = 0;
  return true;
}
