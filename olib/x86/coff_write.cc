// Writing a handle of the PE vectors ("pei-i386", "pei-x86-64"): after
// the section data (laid out by coff_compute_section_file_positions) come
// the relocations, one block per section, the line numbers, one block per
// section, then the symbol table and the string table; the section headers,
// the image header and, when the handle is executable, the optional header
// and the checksum are written last, when every position is known. A COFF
// final link writes its own symbols and relocations and leaves only the
// headers to this writer.
//
// Symbols are renumbered into three groups (functions, locals and other
// symbols that must stay in front; the remaining definitions; undefined
// symbols), so that a relocation against a symbol of another handle finds
// its namesake among the output's undefined symbols. A symbol read from a
// COFF file keeps its own entry and aux records: indices in its aux records
// (a weak external's alternative, a function's next entry) are translated
// through the table offsets the renumbering gave every entry.
#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "olib/x86/coff_internal.h"

using namespace coff;

bool coff_write_at(olib *obj, uint64_t pos, const void *data, uint64_t count) {
  if (count == 0) return true;
  if (olib_seek(obj, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  return olib_bwrite(data, static_cast<int64_t>(count), obj) == static_cast<int64_t>(count);
}

namespace {

void null_error_handler(const char *, va_list) {}

// The COFF symbol behind sym when it was read from a COFF file (it has a
// combined entry), else null.
coff_symbol_type *coff_symbol_from(olib_symbol *sym) {
  const olib *owner = sym->owner;
  if (owner == nullptr || olib_get_flavour(owner) != olib_target_coff_flavour || owner->private_data == nullptr)
    return nullptr;
  auto *cs = reinterpret_cast<coff_symbol_type *>(sym);
  return cs->native != nullptr ? cs : nullptr;
}

bool is_undefined(const olib_symbol *sym) { return olib_is_und_section(sym->section); }
bool is_common(const olib_symbol *sym) { return olib_is_com_section(sym->section); }

// The string table as it is built: offsets count from the length word.
struct string_table {
  std::string text;
  uint32_t add(const char *s) {
    const auto off = static_cast<uint32_t>(text.size() + 4);
    text.append(s);
    text.push_back('\0');
    return off;
  }
};

}  // namespace

bool coff_alignment_representable(olib *obj, const olib_section *sec) {
  if (sec->alignment_power <= 13) return true;
  const olib_link_info *info = coff_data(obj)->link_info;
  const bool warn = info != nullptr && !olib_link_relocatable(info);
  _olib_error_handler("%pB:%s section %s: alignment 2**%u not representable", obj, warn ? " warning:" : "",
                      sec->name, unsigned(sec->alignment_power));
  if (warn) return true;
  olib_set_error(olib_error_nonrepresentable_section);
  return false;
}

void pei_swap_sym_out(olib *obj, const internal_syment &s, uint8_t *p) {
  std::memset(p, 0, symesz);
  // The field has 32 bits: a wider absolute value is written relative to
  // the first section within 4 GiB below it, when there is one.
  uint64_t value = s.n_value;
  int scnum = s.n_scnum;
  if (scnum == N_ABS && value > 0xffffffffu)
    for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
      if (sec->vma <= value && value - sec->vma <= 0xffffffffu) {
        value -= sec->vma;
        scnum = sec->target_index;
        break;
      }
  if (s.n.n_n.n_zeroes == 0) {
    olib_putl32(0, p);
    olib_putl32(s.n.n_n.n_offset, p + 4);
  } else {
    std::memcpy(p, s.n.n_name, 8);
  }
  olib_putl32(value, p + 8);
  olib_putl16(static_cast<uint16_t>(scnum), p + 12);
  olib_putl16(s.n_type, p + 14);
  p[16] = s.n_sclass;
  p[17] = s.n_numaux;
}

// The mirror image of the aux swap-in: the layout follows the symbol's class
// and type.
void pei_swap_aux_out(const internal_auxent &a, unsigned type, unsigned sclass, uint8_t *p) {
  std::memset(p, 0, auxesz);
  if (sclass == C_FILE) {
    if (a.x_file.x_zeroes == 0) {
      olib_putl32(0, p);
      olib_putl32(a.x_file.x_offset, p + 4);
    } else {
      std::memcpy(p, a.x_file.x_fname, 18);
    }
    return;
  }
  if ((sclass == C_STAT || sclass == C_HIDDEN || sclass == C_LEAFSTAT) && type == 0) {
    olib_putl32(a.x_scn.x_scnlen, p);
    olib_putl16(a.x_scn.x_nreloc, p + 4);
    olib_putl16(a.x_scn.x_nlinno, p + 6);
    olib_putl32(a.x_scn.x_checksum, p + 8);
    olib_putl16(a.x_scn.x_associated, p + 12);
    p[14] = a.x_scn.x_comdat;
    return;
  }
  olib_putl32(a.x_sym.x_tagndx, p);
  if (is_function_type(type)) {
    olib_putl32(a.x_sym.x_fsize, p + 4);
  } else {
    olib_putl16(a.x_sym.x_lnno, p + 4);
    olib_putl16(a.x_sym.x_size, p + 6);
  }
  if (sclass == C_BLOCK || sclass == C_FCN || is_function_type(type) || is_tag_class(sclass)) {
    olib_putl32(a.x_sym.x_lnnoptr, p + 8);
    olib_putl32(a.x_sym.x_endndx, p + 12);
  } else {
    for (int i = 0; i < 4; i++) olib_putl16(a.x_sym.x_dimen[i], p + 8 + 2 * i);
  }
  olib_putl16(a.x_sym.x_tvndx, p + 16);
}

unsigned _olib_pei_swap_sym_out(olib *obj, const void *in, void *out) {
  pei_swap_sym_out(obj, *static_cast<const internal_syment *>(in), static_cast<uint8_t *>(out));
  return symesz;
}

unsigned _olib_pei_swap_aux_out(olib *, const void *in, int type, int sclass, int, int, void *out) {
  pei_swap_aux_out(*static_cast<const internal_auxent *>(in), static_cast<unsigned>(type), static_cast<unsigned>(sclass),
                   static_cast<uint8_t *>(out));
  return auxesz;
}

// A line-number entry: the function's symbol index when the line is 0,
// else the address.
unsigned _olib_pei_swap_lineno_out(olib *, const void *in, void *out) {
  const auto *l = static_cast<const olib_lineno *>(in);
  auto *p = static_cast<uint8_t *>(out);
  olib_putl32(l->u.offset, p);
  olib_putl16(l->line_number, p + 4);
  return linesz;
}

unsigned _olib_pex64i_swap_sym_out(olib *obj, const void *in, void *out) { return _olib_pei_swap_sym_out(obj, in, out); }
unsigned _olib_pex64i_swap_aux_out(olib *obj, const void *in, int type, int sclass, int indx, int numaux, void *out) {
  return _olib_pei_swap_aux_out(obj, in, type, sclass, indx, numaux, out);
}
unsigned _olib_pex64i_swap_lineno_out(olib *obj, const void *in, void *out) {
  return _olib_pei_swap_lineno_out(obj, in, out);
}

unsigned coff_swap_reloc_out(olib *, const void *in, void *out) {
  const auto *r = static_cast<const internal_reloc *>(in);
  auto *p = static_cast<uint8_t *>(out);
  olib_putl32(r->r_vaddr, p);
  olib_putl32(static_cast<uint64_t>(r->r_symndx), p + 4);
  olib_putl16(r->r_type, p + 8);
  return relsz;
}

// Debug directory entries (images): the same layout for PE32 and PE32+.
void _olib_pei_swap_debugdir_in(olib *, const void *ext, void *in) {
  const auto *p = static_cast<const uint8_t *>(ext);
  auto *d = static_cast<internal_debug_directory *>(in);
  d->Characteristics = static_cast<uint32_t>(olib_getl32(p));
  d->TimeDateStamp = static_cast<uint32_t>(olib_getl32(p + 4));
  d->MajorVersion = static_cast<uint16_t>(olib_getl16(p + 8));
  d->MinorVersion = static_cast<uint16_t>(olib_getl16(p + 10));
  d->Type = static_cast<uint32_t>(olib_getl32(p + 12));
  d->SizeOfData = static_cast<uint32_t>(olib_getl32(p + 16));
  d->AddressOfRawData = static_cast<uint32_t>(olib_getl32(p + 20));
  d->PointerToRawData = static_cast<uint32_t>(olib_getl32(p + 24));
}

unsigned _olib_pei_swap_debugdir_out(olib *, const void *in, void *ext) {
  const auto *d = static_cast<const internal_debug_directory *>(in);
  auto *p = static_cast<uint8_t *>(ext);
  olib_putl32(d->Characteristics, p);
  olib_putl32(d->TimeDateStamp, p + 4);
  olib_putl16(d->MajorVersion, p + 8);
  olib_putl16(d->MinorVersion, p + 10);
  olib_putl32(d->Type, p + 12);
  olib_putl32(d->SizeOfData, p + 16);
  olib_putl32(d->AddressOfRawData, p + 20);
  olib_putl32(d->PointerToRawData, p + 24);
  return debug_directory_size;
}

void _olib_pex64i_swap_debugdir_in(olib *obj, const void *ext, void *in) { _olib_pei_swap_debugdir_in(obj, ext, in); }
unsigned _olib_pex64i_swap_debugdir_out(olib *obj, const void *in, void *ext) {
  return _olib_pei_swap_debugdir_out(obj, in, ext);
}

cv_info *_olib_pex64i_slurp_codeview_record(olib *obj, uint64_t where, uint64_t length, cv_info *cv) {
  return _olib_pei_slurp_codeview_record(obj, where, length, cv);
}
unsigned _olib_pex64i_write_codeview_record(olib *obj, uint64_t where, const cv_info *cv) {
  return _olib_pei_write_codeview_record(obj, where, cv);
}

namespace {

// The section number a symbol is written with, or not_written when its
// section has no place in the output (the entry then stays nameless).
constexpr int not_written = 0x7fffffff;

// The output section of a symbol's section; a section of the handle being
// written is its own.
olib_section *output_of(const olib *obj, const olib_symbol *sym) {
  olib_section *sec = sym->section;
  return sec->output_section == nullptr && sec->owner == obj ? sec : sec->output_section;
}

int output_section_number(const olib *obj, const olib_symbol *sym) {
  if (is_undefined(sym) || is_common(sym)) return 0;
  if (olib_is_abs_section(sym->section)) return (sym->flags & SYM_DEBUGGING) != 0 ? -2 : -1;
  const olib_section *out = output_of(obj, sym);
  if (out == nullptr || olib_is_abs_section(out)) return not_written;
  return out->target_index;
}

uint64_t output_value(const olib_symbol *sym) {
  if (is_undefined(sym)) return 0;
  if (is_common(sym)) return sym->value;
  // Values stay relative to their section in a COFF object.
  return sym->value + sym->section->output_offset;
}

struct symbol_writer {
  olib *obj;
  string_table strings;
  std::vector<uint8_t> table;  // the written entries
  uint64_t written = 0;

  void add_name(internal_syment *s, const char *name, size_t inline_limit) {
    if (std::strlen(name) <= inline_limit) {
      std::memset(s->n.n_name, 0, 8);
      std::memcpy(s->n.n_name, name, std::strlen(name));
      // A name of all zero bytes would read as a string-table reference
      // to offset 0, which is the empty name too.
    } else {
      s->n.n_n.n_zeroes = 0;
      s->n.n_n.n_offset = strings.add(name);
    }
  }

  // A file symbol whose name fills its aux entries in place.
  void emit_file(const internal_syment &s, const char *name, size_t len, unsigned numaux) {
    const size_t at = table.size();
    table.resize(at + symesz * (1 + uint64_t{numaux}));
    pei_swap_sym_out(obj, s, table.data() + at);
    std::memcpy(table.data() + at + symesz, name, len);
    written += 1 + numaux;
  }

  void emit(const internal_syment &s, const internal_auxent *aux, unsigned numaux) {
    const size_t at = table.size();
    table.resize(at + symesz * (1 + uint64_t{numaux}));
    pei_swap_sym_out(obj, s, table.data() + at);
    for (unsigned k = 0; k < numaux; k++)
      pei_swap_aux_out(aux[k], s.n_type, s.n_sclass, table.data() + at + symesz * (k + 1));
    written += 1 + numaux;
  }
};

// The symbol that defines a COMDAT section: named as the section, static,
// of no type, with its section aux entry.
bool is_comdat_definition(const olib *obj, olib_symbol *sym) {
  const coff_symbol_type *cs = coff_symbol_from(sym);
  if (cs == nullptr || output_of(obj, sym) == nullptr) return false;
  const internal_syment &s = cs->native->u.syment;
  return s.n_sclass == C_STAT && s.n_type == 0 && s.n_numaux >= 1 &&
         std::strcmp(sym->name, output_of(obj, sym)->name) == 0;
}

// The line-number entries a symbol carries: its function entry and the
// lines up to the terminating zero.
unsigned lineno_entries(const coff_symbol_type *cs) {
  unsigned n = 1;
  for (const olib_lineno *l = cs->lineno + 1; l->line_number != 0; l++) n++;
  return n;
}

}  // namespace

bool coff_long_section_names(const olib *obj) {
  return coff_backend(obj)->long_section_names || coff_data(obj)->long_section_names;
}

bool olib_coff_set_long_section_names_allowed(olib *obj, int enable) {
  // The record is the vector's own (not const): the switch holds for every
  // handle of the vector from now on.
  const_cast<olib_coff_backend_data *>(coff_backend(obj))->long_section_names = enable != 0;
  return true;
}

// The line numbers each output section gets: every entry (function entry
// included) of the symbols that carry them. Without output symbols the
// sections' own counts stand.
unsigned coff_count_linenumbers(olib *obj) {
  unsigned total = 0;
  if (obj->symbol_count == 0) {
    for (const olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) total += olib_rare(sec).lineno_count;
    return total;
  }
  // The counts are built anew from the symbols.
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
    if (sec->rare != nullptr) sec->rare->lineno_count = 0;
  for (unsigned i = 0; i < obj->symbol_count; i++) {
    olib_symbol *sym = obj->symbols[i];
    const coff_symbol_type *cs = coff_symbol_from(sym);
    if (cs == nullptr || cs->lineno == nullptr || sym->section->owner == nullptr) continue;
    olib_section *out = output_of(obj, sym);
    const unsigned n = lineno_entries(cs);
    total += n;
    if (out == nullptr || out->owner == nullptr) continue;  // a shared standard section
    if (!olib_rare_set(out, &olib_section_rare::lineno_count, olib_rare(out).lineno_count + n)) return total;
  }
  return total;
}

// Orders the output symbols (see the file comment), gives each its index in
// the written table through its user data and each combined entry its table
// offset; *first_undef is the index of the first undefined symbol.
bool coff_renumber_symbols(olib *obj, unsigned *first_undef) {
  const unsigned count = obj->symbol_count;
  auto *sorted = static_cast<olib_symbol **>(olib_alloc(obj, (uint64_t{count} + 1) * sizeof(olib_symbol *)));
  if (sorted == nullptr) return false;
  unsigned n = 0;
  olib_symbol **syms = obj->symbols;
  std::vector<bool> in_front(count);
  for (unsigned i = 0; i < count; i++) {
    olib_symbol *s = syms[i];
    in_front[i] = (s->flags & SYM_NOT_AT_END) != 0 ||
                  (!is_undefined(s) && !is_common(s) &&
                   ((s->flags & SYM_FUNCTION) != 0 || (s->flags & (SYM_GLOBAL | SYM_WEAK)) == 0));
    if (in_front[i]) sorted[n++] = s;
  }
  for (unsigned i = 0; i < count; i++)
    if (!in_front[i] && !is_undefined(syms[i])) sorted[n++] = syms[i];
  *first_undef = n;
  for (unsigned i = 0; i < count; i++) {
    olib_symbol *s = syms[i];
    if (is_undefined(s) && (s->flags & SYM_NOT_AT_END) == 0) sorted[n++] = s;
  }
  sorted[n] = nullptr;
  obj->symbols = sorted;
  obj->symbol_count = n;
  uint64_t offset = 0;
  for (unsigned i = 0; i < n; i++) {
    olib_symbol *s = sorted[i];
    s->udata.i = offset;
    coff_symbol_type *cs = coff_symbol_from(s);
    const unsigned numaux = cs != nullptr ? cs->native->u.syment.n_numaux : 0;
    if (cs != nullptr)
      for (unsigned k = 0; k <= numaux; k++) cs->native[k].offset = offset + k;
    offset += 1 + numaux;
  }
  return true;
}

// Indices the reader turned into references (an aux entry's tag and end
// entries, a value naming a line-number entry) become positions in the
// output: table offsets, or a file position in the line-number block.
void coff_mangle_symbols(olib *obj) {
  for (unsigned i = 0; i < obj->symbol_count; i++) {
    olib_symbol *sym = obj->symbols[i];
    coff_symbol_type *cs = coff_symbol_from(sym);
    if (cs == nullptr) continue;
    combined_entry_type *native = cs->native;
    if (native->fix_line) {
      const olib_section *out = output_of(obj, sym);
      native->u.syment.n_value = static_cast<uint64_t>(out != nullptr ? olib_rare(out).line_filepos : 0) +
                                 native->u.syment.n_value * linesz;
      native->u.syment.n_scnum = -2;
      native->fix_line = false;
    }
    const combined_entry_type *base = coff_data(sym->owner)->raw_syments;
    const uint64_t raw_count = coff_data(sym->owner)->raw_syment_count;
    for (unsigned k = 1; k <= native->u.syment.n_numaux; k++) {
      combined_entry_type &aux = native[k];
      if (aux.fix_tag && aux.u.auxent.x_sym.x_tagndx < raw_count)
        aux.u.auxent.x_sym.x_tagndx = base[aux.u.auxent.x_sym.x_tagndx].offset;
      if (aux.fix_end && aux.u.auxent.x_sym.x_endndx < raw_count)
        aux.u.auxent.x_sym.x_endndx = base[aux.u.auxent.x_sym.x_endndx].offset;
      aux.fix_tag = aux.fix_end = false;
    }
  }
}

// Writes the symbol table at the handle's symbol-table position and the
// string table after it.
bool coff_write_symbols(olib *obj) {
  coff_tdata *cd = coff_data(obj);
  symbol_writer w{obj, {}, {}, 0};
  // Long section names come first in the string table.
  if (coff_long_section_names(obj))
    for (const olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
      if (std::strlen(sec->name) > 8) w.strings.add(sec->name);
  const olib_error_handler_type saved_handler = olib_set_error_handler(null_error_handler);
  for (unsigned i = 0; i < obj->symbol_count; i++) {
    olib_symbol *sym = obj->symbols[i];
    const int scnum = output_section_number(obj, sym);
    coff_symbol_type *cs = coff_symbol_from(sym);
    if (scnum == not_written) {
      // Its section was left out: the entry keeps its place, nameless.
      internal_syment s{};
      s.n_scnum = -1;
      s.n_sclass = C_STAT;
      const unsigned numaux = cs != nullptr ? cs->native->u.syment.n_numaux : 0;
      std::vector<internal_auxent> aux(numaux);
      w.emit(s, aux.data(), numaux);
      continue;
    }
    if (cs == nullptr) {
      // A symbol made by other means than reading a COFF file.
      if ((sym->flags & SYM_DEBUGGING) != 0 && (sym->flags & SYM_FILE) == 0) {
        internal_syment s{};
        s.n_scnum = -2;
        s.n_sclass = C_STAT;
        w.emit(s, nullptr, 0);
        continue;
      }
      internal_syment s{};
      s.n_value = output_value(sym);
      s.n_scnum = (sym->flags & SYM_FILE) != 0 ? -2 : scnum;
      s.n_sclass = (sym->flags & SYM_FILE) != 0 ? C_FILE
                   : (sym->flags & SYM_LOCAL) != 0 ? C_STAT
                   : (sym->flags & SYM_WEAK) != 0 ? C_NT_WEAK
                                                  : C_EXT;
      if ((sym->flags & SYM_FILE) != 0) {
        internal_auxent aux{};
        w.add_name(&s, ".file", 8);
        s.n_numaux = 1;
        if (std::strlen(sym->name) <= 18) {
          std::strncpy(aux.x_file.x_fname, sym->name, 18);
          aux.x_file.x_zeroes = 1;
        } else {
          aux.x_file.x_offset = w.strings.add(sym->name);
        }
        w.emit(s, &aux, 1);
      } else {
        w.add_name(&s, sym->name != nullptr ? sym->name : "strange", 8);
        w.emit(s, nullptr, 0);
      }
      continue;
    }
    internal_syment s = cs->native->u.syment;
    const unsigned numaux = s.n_numaux;
    std::vector<internal_auxent> aux(numaux);
    for (unsigned k = 0; k < numaux; k++) aux[k] = cs->native[k + 1].u.auxent;
    olib_section *out = output_of(obj, sym);
    if (cs->lineno != nullptr && out != nullptr && olib_rare(out).lineno_count != 0 && section_data(out) != nullptr) {
      // The function's aux entry points at its entries in the section's
      // block (written by coff_write_linenumbers in the same order).
      coff_section_data &rec = section_data(out)->coff;
      if (numaux > 0) aux[0].x_sym.x_lnnoptr = rec.moving_line_filepos;
      rec.moving_line_filepos += uint64_t{lineno_entries(cs)} * linesz;
    }
    // A COMDAT section's selection follows its duplicates policy.
    if (is_comdat_definition(obj, sym) && (out->flags & SEC_LINK_ONCE) != 0) {
      switch (out->flags & SEC_LINK_DUPLICATES) {
        case SEC_LINK_DUPLICATES_ONE_ONLY: aux[0].x_scn.x_comdat = 1; break;
        case SEC_LINK_DUPLICATES_SAME_SIZE: aux[0].x_scn.x_comdat = 3; break;
        case SEC_LINK_DUPLICATES_SAME_CONTENTS: aux[0].x_scn.x_comdat = 4; break;
        default: aux[0].x_scn.x_comdat = 2; break;
      }
    }
    // The class follows what the symbol has become.
    internal_syment probe = s;
    const int kind = coff_classify_symbol(sym->owner, &probe);
    if ((sym->flags & SYM_WEAK) != 0) s.n_sclass = C_NT_WEAK;
    else if ((sym->flags & SYM_LOCAL) != 0 && kind != COFF_SYMBOL_LOCAL) s.n_sclass = C_STAT;
    else if (((sym->flags & SYM_GLOBAL) != 0 && kind != COFF_SYMBOL_GLOBAL) || s.n_sclass == C_WEAKEXT)
      s.n_sclass = C_EXT;
    if (s.n_sclass == C_FILE) {
      // The value chains the file entries: the next one's offset.
      for (unsigned j = i + 1; j < obj->symbol_count; j++) {
        coff_symbol_type *next = coff_symbol_from(obj->symbols[j]);
        if (next != nullptr && next->native->u.syment.n_sclass == C_FILE) {
          s.n_value = obj->symbols[j]->udata.i;
          break;
        }
      }
    } else if ((sym->flags & SYM_DEBUGGING) == 0 || (sym->flags & SYM_DEBUGGING_RELOC) != 0) {
      s.n_value = output_value(sym);
    }
    // Every entry, debugging ones too, takes the number its section has in
    // the output; a file entry counts as debugging.
    s.n_scnum = s.n_sclass == C_FILE && olib_is_abs_section(sym->section) ? -2 : scnum;
    if (s.n_sclass == C_FILE && numaux > 0) {
      w.add_name(&s, ".file", 8);
      const char *file = s.n_strptr != nullptr ? s.n_strptr : "";
      const size_t len = std::strlen(file);
      if (len <= uint64_t{numaux} * auxesz) {
        // The name runs on through the following aux entries, as the
        // reader takes it back (and as other COFF readers expect: a
        // string-table reference is not read by all of them).
        w.emit_file(s, file, len, numaux);
        continue;
      }
      aux[0].x_file.x_zeroes = 0;
      aux[0].x_file.x_offset = w.strings.add(file);
      for (unsigned k = 1; k < numaux; k++) aux[k] = internal_auxent{};
    } else {
      w.add_name(&s, sym->name != nullptr ? sym->name : "strange", 8);
    }
    w.emit(s, aux.data(), numaux);
  }
  olib_set_error_handler(saved_handler);
  cd->written_syment_count = w.written;
  if (!coff_write_at(obj, cd->sym_filepos, w.table.data(), w.table.size())) return false;
  // The string table: its length word, then the names.
  const uint64_t str_pos = cd->sym_filepos + w.table.size();
  uint8_t length[4];
  olib_putl32(w.strings.text.size() + 4, length);
  return coff_write_at(obj, str_pos, length, 4) &&
         coff_write_at(obj, str_pos + 4, w.strings.text.data(), w.strings.text.size());
}

// Writes each section's block of line numbers: per symbol of the section
// that carries them, its function entry (naming the symbol's index) and its
// lines, at addresses counted from the output section's address.
bool coff_write_linenumbers(olib *obj) {
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if (olib_rare(sec).lineno_count == 0) continue;
    std::vector<uint8_t> block;
    auto add = [&block](uint64_t word, unsigned line) {
      olib_lineno entry{};
      entry.u.offset = word;
      entry.line_number = line;
      uint8_t raw[linesz];
      _olib_pei_swap_lineno_out(nullptr, &entry, raw);
      block.insert(block.end(), raw, raw + linesz);
    };
    for (unsigned i = 0; i < obj->symbol_count; i++) {
      const olib_symbol *sym = obj->symbols[i];
      const coff_symbol_type *cs = coff_symbol_from(obj->symbols[i]);
      if (cs == nullptr || cs->lineno == nullptr || output_of(obj, sym) != sec) continue;
      const uint64_t base = sec->vma + sym->section->output_offset;
      add(sym->udata.i, 0);
      for (const olib_lineno *l = cs->lineno + 1; l->line_number != 0; l++) add(l->u.offset + base, l->line_number);
    }
    if (!coff_write_at(obj, static_cast<uint64_t>(olib_rare(sec).line_filepos), block.data(), block.size()))
      return false;
  }
  return true;
}

namespace {

// Writes each section's relocations at its relocation position. A count
// of 0xffff or more is first given in an entry of its own (count + 1).
bool write_relocs(olib *obj, unsigned first_undef) {
  const uint64_t conversion_size = coff_data(obj)->written_syment_count;
  // A relocation against another handle's symbol takes the first output
  // symbol of that name from the undefined ones on.
  std::unordered_map<std::string_view, olib_symbol *> undefined_by_name;
  for (unsigned j = first_undef; j < obj->symbol_count; j++)
    if (obj->symbols[j]->name != nullptr) undefined_by_name.emplace(obj->symbols[j]->name, obj->symbols[j]);
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0 || olib_rare(sec).orelocation == nullptr) continue;
    std::vector<uint8_t> raw((uint64_t{sec->reloc_count} + (sec->reloc_count >= 0xffff ? 1 : 0)) * relsz);
    uint8_t *p = raw.data();
    if (sec->reloc_count >= 0xffff) {
      internal_reloc count{};
      count.r_vaddr = uint64_t{sec->reloc_count} + 1;
      p += coff_swap_reloc_out(obj, &count, p);
    }
    for (uint32_t i = 0; i < sec->reloc_count; i++) {
      const olib_reloc *r = olib_rare(sec).orelocation[i];
      olib_symbol *sym = *r->sym_ptr_ptr;
      if (sym->owner != obj && sym->name != nullptr) {
        const auto found = undefined_by_name.find(sym->name);
        if (found != undefined_by_name.end()) sym = found->second;
      }
      internal_reloc out{};
      out.r_symndx = -1;
      if (!((sym->flags & SYM_SECTION_SYM) != 0 && olib_is_abs_section(sym->section))) {
        out.r_symndx = static_cast<int64_t>(sym->udata.i);
        if (static_cast<uint64_t>(out.r_symndx) >= conversion_size) {
          _olib_error_handler("%pB: reloc against a non-existent symbol index: %ld", obj, static_cast<long>(out.r_symndx));
          olib_set_error(olib_error_bad_value);
          return false;
        }
      }
      out.r_vaddr = r->address + sec->vma;
      out.r_type = static_cast<uint16_t>(r->howto->type);
      p += coff_swap_reloc_out(obj, &out, p);
    }
    if (!coff_write_at(obj, static_cast<uint64_t>(sec->rel_filepos), raw.data(), raw.size())) return false;
  }
  return true;
}

// A COMDAT section's definition symbol goes in front of the section's
// other symbols: readers take the first symbol of a COMDAT section for its
// definition and the next for its leader.
void move_comdat_definitions(olib *obj) {
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_LINK_ONCE) == 0) continue;
    int first = -1, definition = -1;
    for (unsigned i = 0; i < obj->symbol_count && definition < 0; i++) {
      olib_symbol *sym = obj->symbols[i];
      if (output_of(obj, sym) != sec) continue;
      if (first < 0) first = static_cast<int>(i);
      if (is_comdat_definition(obj, sym)) definition = static_cast<int>(i);
    }
    if (first >= 0 && definition > first) {
      olib_symbol *def = obj->symbols[definition];
      std::memmove(obj->symbols + first + 1, obj->symbols + first, sizeof(olib_symbol *) * (definition - first));
      obj->symbols[first] = def;
    }
  }
}

}  // namespace

bool coff_write_object_contents(olib *obj) {
  olib_set_error(olib_error_system_call);
  const olib_coff_backend_data *bd = coff_backend(obj);
  pe_tdata *pe = pe_data(obj);
  coff_tdata *cd = &pe->coff;
  coff_count_linenumbers(obj);
  if (!obj->output_has_begun && !coff_compute_section_file_positions(obj)) return false;
  const bool exec = (obj->flags & OLIB_EXECUTABLE) != 0;
  // A COFF final link wrote the relocations, symbols and strings itself.
  const bool link_wrote_table = cd->link_nsyms != 0 || cd->link_wrote_strings;
  // Relocations from relocbase on, then the line numbers, then the symbol
  // table.
  uint64_t pos = cd->relocbase;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0) continue;
    if (cd->link_info == nullptr) sec->rel_filepos = static_cast<int64_t>(pos);
    pos += (uint64_t{sec->reloc_count} + (sec->reloc_count >= 0xffff ? 1 : 0)) * relsz;
  }
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    const uint32_t lines = olib_rare(sec).lineno_count;
    if (lines == 0) continue;
    // A COFF link placed the line numbers it wrote.
    if (cd->link_info != nullptr) continue;
    if (!olib_rare_set(sec, &olib_section_rare::line_filepos, static_cast<int64_t>(pos))) return false;
    if (section_data(sec) != nullptr) section_data(sec)->coff.moving_line_filepos = pos;
    pos += uint64_t{lines} * linesz;
  }
  cd->sym_filepos = pos;
  // Section headers. Long names are given as "/" and their offset in the
  // string table, where they come first, in section order.
  const bool long_names = coff_long_section_names(obj);
  uint64_t string_size = 4;
  bool long_used = false, has_relocs = false, has_lines = false, has_debug = false;
  const olib_section *text = nullptr, *data = nullptr, *bss = nullptr;
  std::vector<uint8_t> headers;
  unsigned nscns = 0;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    internal_scnhdr h{};
    const size_t len = std::strlen(sec->name);
    if (len > 8 && long_names) {
      if (string_size >= 10000000) {
        _olib_error_handler("%pB: section %pA: string table overflow at offset %ld", obj, sec,
                            static_cast<long>(string_size));
        olib_set_error(olib_error_file_too_big);
        return false;
      }
      char name[16];
      std::snprintf(name, sizeof name, "/%u", static_cast<unsigned>(string_size));
      std::memcpy(h.s_name, name, std::strlen(name));
      string_size += len + 1;
      long_used = true;
    } else {
      std::memcpy(h.s_name, sec->name, std::min<size_t>(len, 8));
    }
    const section_record *rec = section_data(sec);
    h.s_vaddr = std::strcmp(sec->name, ".lib") == 0 ? 0 : sec->vma;
    h.s_paddr = rec != nullptr ? rec->pei.virt_size : 0;
    h.s_size = sec->size;
    h.s_scnptr = sec->size == 0 || (sec->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == 0 ? 0 : static_cast<uint64_t>(sec->filepos);
    h.s_relptr = static_cast<uint64_t>(sec->rel_filepos);
    h.s_lnnoptr = static_cast<uint64_t>(olib_rare(sec).line_filepos);
    h.s_nreloc = sec->reloc_count;
    h.s_nlnno = olib_rare(sec).lineno_count;
    if (!coff_alignment_representable(obj, sec)) return false;
    h.s_flags = coff_sec_to_styp_flags(sec->name, sec->flags) | (std::min(unsigned(sec->alignment_power), 13u) + 1) << 20;
    if (sec->reloc_count != 0) has_relocs = true;
    if (std::strcmp(sec->name, ".reloc") == 0) {
      obj->flags |= OLIB_HAS_RELOC;
      pe->has_reloc_section = true;
      has_relocs = true;
    } else if ((sec->flags & SEC_DEBUGGING) != 0) {
      has_debug = true;
    }
    if (h.s_nlnno != 0) has_lines = true;
    if (std::strcmp(sec->name, ".text") == 0) text = sec;
    else if (std::strcmp(sec->name, ".data") == 0) data = sec;
    else if (std::strcmp(sec->name, ".bss") == 0) bss = sec;
    // An empty section gets no header.
    if (sec->size == 0) continue;
    uint8_t raw[scnhsz];
    if (bd->swap_scnhdr_out(obj, &h, raw) == 0) return false;
    headers.insert(headers.end(), raw, raw + scnhsz);
    nscns++;
  }
  if (!coff_write_at(obj, bd->filhsz + (exec ? bd->aoutsz : 0), headers.data(), headers.size())) return false;
  move_comdat_definitions(obj);
  // The file header; the image header writer puts its own time stamp.
  internal_filehdr fh{};
  internal_aouthdr ah{};
  fh.f_opthdr = exec ? static_cast<uint16_t>(bd->aoutsz) : 0;
  if (!has_relocs) fh.f_flags |= F_RELFLG;
  if (!has_lines) fh.f_flags |= F_LNNO;
  if (exec) fh.f_flags |= F_EXEC;
  if (!has_debug) fh.f_flags |= F_DEBUG_STRIPPED;
  fh.f_flags |= pe->real_flags & F_LARGE_ADDRESS_AWARE;
  if (!bd->pe32plus) fh.f_flags |= F_AR32WR;
  // An output whose architecture was never set names no machine.
  fh.f_magic = olib_get_arch(obj) == olib_arch_i386 ? bd->machine : 0;
  fh.f_nscns = static_cast<uint16_t>(nscns);
  ah.magic = bd->pe32plus ? 0x20b : 0x10b;
  // Symbols, line numbers and relocations; without symbols a string table
  // still carries the long section names.
  uint64_t written = 0;
  if (obj->symbol_count != 0) {
    unsigned first_undef = 0;
    if (!coff_renumber_symbols(obj, &first_undef)) return false;
    coff_mangle_symbols(obj);
    if (!coff_write_symbols(obj) || !coff_write_linenumbers(obj) || !write_relocs(obj, first_undef)) return false;
    written = cd->written_syment_count;
  } else if (long_used && !link_wrote_table) {
    std::string strings(4, '\0');
    olib_putl32(string_size, reinterpret_cast<uint8_t *>(strings.data()));
    for (const olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
      if (std::strlen(sec->name) > 8) strings.append(sec->name, std::strlen(sec->name) + 1);
    if (!coff_write_at(obj, cd->sym_filepos, strings.data(), strings.size())) return false;
  }
  uint64_t symptr = cd->sym_filepos;
  if (link_wrote_table) {
    symptr = cd->link_symptr;
    written = cd->link_nsyms;
  }
  if (written != 0) {
    fh.f_symptr = symptr;
  } else {
    fh.f_flags |= F_LSYMS;
    fh.f_symptr = long_used || cd->link_wrote_strings ? symptr : 0;
  }
  fh.f_nsyms = static_cast<uint32_t>(written);
  // The standard part of the optional header.
  if (text != nullptr) {
    ah.tsize = text->size;
    ah.text_start = text->size != 0 ? text->vma : 0;
  }
  if (data != nullptr) {
    ah.dsize = data->size;
    ah.data_start = data->size != 0 ? data->vma : 0;
  }
  if (bss != nullptr) {
    ah.bsize = bss->size;
    if (ah.bsize != 0 && bss->vma < ah.data_start) ah.data_start = bss->vma;
  }
  ah.entry = obj->start_address;
  if (pe->after_write_object_contents != nullptr) pe->after_write_object_contents(obj);
  uint8_t head[pe_header_size];
  uint8_t opt[pe32plus_opthdr_size];
  // The optional header first: it gives the sections holding directories
  // their data flag.
  if (exec) bd->swap_aouthdr_out(obj, &ah, opt);
  bd->swap_filehdr_out(obj, &fh, head);
  if (!coff_write_at(obj, 0, head, bd->filhsz)) return false;
  if (exec && (!coff_write_at(obj, bd->filhsz, opt, bd->aoutsz) || !pe_apply_checksum(obj))) return false;
  olib_set_error(olib_error_no_error);
  return true;
}

bool coff_link_output_has_begun(olib *obj, void *) { return obj->output_has_begun != 0; }

bool symname_in_debug_hook(olib *, const internal_syment *) { return false; }

bool coff_print_aux(olib *, FILE *, combined_entry_type *, combined_entry_type *sym, combined_entry_type *aux,
                    unsigned) {
  if (sym == nullptr || !sym->is_sym || aux == nullptr || aux->is_sym) OLIB_FAIL();
  return false;
}

void dummy_reloc16_extra_cases(olib *, olib_link_info *, olib_link_order *, olib_reloc *, uint8_t *, unsigned *,
                               unsigned *) {
  OLIB_FAIL();
}

int dummy_reloc16_estimate(olib *, olib_section *, olib_reloc *, unsigned, olib_link_info *) { OLIB_FAIL(); }

unsigned _olib_pe_only_swap_filehdr_out(olib *, const void *in, void *out) {
  const auto *fh = static_cast<const internal_filehdr *>(in);
  auto *p = static_cast<uint8_t *>(out);
  olib_putl16(fh->f_magic, p);
  olib_putl16(fh->f_nscns, p + 2);
  olib_putl32(fh->f_timdat, p + 4);
  olib_putl32(fh->f_symptr, p + 8);
  olib_putl32(fh->f_nsyms, p + 12);
  olib_putl16(fh->f_opthdr, p + 16);
  olib_putl16(fh->f_flags, p + 18);
  return filhsz;
}

unsigned _olib_pex64_only_swap_filehdr_out(olib *obj, const void *in, void *out) {
  return _olib_pe_only_swap_filehdr_out(obj, in, out);
}

bool coff_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  if (!olib_default_set_arch_mach(obj, arch, mach)) return false;
  // Both PE machines are of the i386 family.
  return arch == olib_arch_unknown || arch == olib_arch_i386;
}

olib_symbol *coff_olib_make_debug_symbol(olib *obj, void *, unsigned long) {
  auto *sym = static_cast<coff_symbol_type *>(olib_zalloc(obj, sizeof(coff_symbol_type)));
  auto *native = static_cast<combined_entry_type *>(olib_zalloc(obj, 10 * sizeof(combined_entry_type)));
  if (sym == nullptr || native == nullptr) return nullptr;
  native->is_sym = true;
  sym->native = native;
  sym->symbol.owner = obj;
  sym->symbol.section = olib_abs_section_ptr;
  sym->symbol.flags = SYM_DEBUGGING;
  return &sym->symbol;
}
