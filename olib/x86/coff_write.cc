// Writing plain COFF objects ("pe-i386", "pe-x86-64"): after the section
// data (laid out by coff_compute_section_file_positions) come the
// relocations, one block per section, then the symbol table and the string
// table; the section headers and the 20-byte file header are written last,
// when every position is known.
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

namespace {

bool write_at(olib *obj, uint64_t pos, const void *data, uint64_t count) {
  if (count == 0) return true;
  if (olib_seek(obj, static_cast<int64_t>(pos), SEEK_SET) != 0) return false;
  return olib_bwrite(data, static_cast<int64_t>(count), obj) == static_cast<int64_t>(count);
}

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

namespace {

// The section number a symbol is written with, or not_written when its
// section has no place in the output (the entry then stays nameless).
constexpr int not_written = 0x7fffffff;

int output_section_number(const olib_symbol *sym) {
  if (is_undefined(sym) || is_common(sym)) return 0;
  if (olib_is_abs_section(sym->section)) return (sym->flags & SYM_DEBUGGING) != 0 ? -2 : -1;
  const olib_section *out = sym->section->output_section;
  if (out == nullptr || olib_is_abs_section(out)) return not_written;
  return out->target_index;
}

uint64_t output_value(const olib_symbol *sym) {
  if (is_undefined(sym)) return 0;
  if (is_common(sym)) return sym->value;
  // Values stay relative to their section in a COFF object.
  return sym->value + sym->section->output_offset;
}

// The line-number entries written for one output section.
struct line_block {
  uint64_t count = 0;
  uint64_t pos = 0;
  std::vector<uint8_t> data;
  void add(uint64_t word, unsigned line) {
    uint8_t e[linesz];
    olib_putl32(word, e);
    olib_putl16(line, e + 4);
    data.insert(data.end(), e, e + linesz);
  }
};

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
bool is_comdat_definition(olib_symbol *sym) {
  const coff_symbol_type *cs = coff_symbol_from(sym);
  if (cs == nullptr || sym->section->output_section == nullptr) return false;
  const internal_syment &s = cs->native->u.syment;
  return s.n_sclass == C_STAT && s.n_type == 0 && s.n_numaux >= 1 &&
         std::strcmp(sym->name, sym->section->output_section->name) == 0;
}

}  // namespace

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

// Writes relocations, symbols and string table of a plain object, then its
// section headers and file header.
bool coff_write_plain_object(olib *obj) {
  const olib_coff_backend_data *bd = coff_backend(obj);
  coff_tdata *cd = coff_data(obj);
  // Relocation blocks, one per section; a count of 0xffff or more takes
  // one extra entry that holds the true count.
  uint64_t pos = cd->relocbase;
  bool has_relocs = false, has_debug = false;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    sec->rel_filepos = 0;
    if (sec->reloc_count == 0) continue;
    sec->rel_filepos = static_cast<int64_t>(pos);
    pos += (uint64_t{sec->reloc_count} + (sec->reloc_count >= 0xffff ? 1 : 0)) * relsz;
    has_relocs = true;
  }
  // Line numbers: one block per section after the relocations, holding the
  // entries of every symbol that carries them (its function entry and its
  // lines).
  std::map<const olib_section *, line_block> lines;
  for (unsigned i = 0; i < obj->symbol_count; i++) {
    const coff_symbol_type *cs = coff_symbol_from(obj->symbols[i]);
    const olib_section *out = obj->symbols[i]->section->output_section;
    if (cs == nullptr || cs->lineno == nullptr || out == nullptr || out->owner != obj) continue;
    uint64_t n = 1;
    for (const olib_lineno *l = cs->lineno + 1; l->line_number != 0; l++) n++;
    lines[out].count += n;
  }
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    auto it = lines.find(sec);
    if (it == lines.end()) continue;
    if (it->second.count > 0xffff) {
      _olib_error_handler("%pB: line number overflow: 0x%lx > 0xffff", obj, static_cast<unsigned long>(it->second.count));
      olib_set_error(olib_error_file_truncated);
      return false;
    }
    it->second.pos = pos;
    pos += it->second.count * linesz;
  }
  const uint64_t sym_pos = pos;
  symbol_writer w{obj, {}, {}, 0};
  // Long section names come first in the string table.
  std::vector<uint8_t> headers;
  unsigned nscns = 0;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    uint8_t hdr[scnhsz] = {};
    const size_t len = std::strlen(sec->name);
    if (len > 8 && cd->long_section_names) {
      const uint32_t off = w.strings.add(sec->name);
      if (off >= 10000000) {
        _olib_error_handler("%pB: section %pA: string table overflow at offset %ld", obj, sec, static_cast<long>(off));
        olib_set_error(olib_error_file_too_big);
        return false;
      }
      std::snprintf(reinterpret_cast<char *>(hdr), 9, "/%u", off);
    } else {
      std::memcpy(hdr, sec->name, std::min<size_t>(len, 8));
    }
    olib_putl32(sec->vma, hdr + 12);
    olib_putl32(sec->size, hdr + 16);
    const bool has_data = sec->size != 0 && (sec->flags & (SEC_LOAD | SEC_HAS_CONTENTS)) != 0 && sec->filepos != 0;
    olib_putl32(has_data ? static_cast<uint64_t>(sec->filepos) : 0, hdr + 20);
    olib_putl32(static_cast<uint64_t>(sec->rel_filepos), hdr + 24);
    if (auto it = lines.find(sec); it != lines.end()) {
      olib_putl32(it->second.pos, hdr + 28);
      olib_putl16(it->second.count, hdr + 34);
    }
    uint32_t styp = coff_sec_to_styp_flags(sec->name, sec->flags);
    if (!coff_alignment_representable(obj, sec)) return false;
    styp |= (std::min(unsigned(sec->alignment_power), 13u) + 1) << 20;
    if (sec->reloc_count >= 0xffff) {
      olib_putl16(0xffff, hdr + 32);
      styp |= 0x01000000;
    } else {
      olib_putl16(sec->reloc_count, hdr + 32);
    }
    olib_putl32(styp, hdr + 36);
    if ((sec->flags & SEC_DEBUGGING) != 0) has_debug = true;
    headers.insert(headers.end(), hdr, hdr + scnhsz);
    nscns++;
  }
  // A COMDAT section's definition symbol goes in front of the section's
  // other symbols: readers take the first symbol of a COMDAT section for
  // its definition and the next for its leader.
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_LINK_ONCE) == 0) continue;
    int first = -1, definition = -1;
    for (unsigned i = 0; i < obj->symbol_count && definition < 0; i++) {
      olib_symbol *sym = obj->symbols[i];
      if (sym->section->output_section != sec) continue;
      if (first < 0) first = static_cast<int>(i);
      if (is_comdat_definition(sym)) definition = static_cast<int>(i);
    }
    if (first >= 0 && definition > first) {
      olib_symbol *def = obj->symbols[definition];
      std::memmove(obj->symbols + first + 1, obj->symbols + first, sizeof(olib_symbol *) * (definition - first));
      obj->symbols[first] = def;
    }
  }
  unsigned first_undef = 0;
  if (obj->symbol_count != 0 && !coff_renumber_symbols(obj, &first_undef)) return false;
  // Symbols.
  const olib_error_handler_type saved_handler = olib_set_error_handler(null_error_handler);
  for (unsigned i = 0; i < obj->symbol_count; i++) {
    olib_symbol *sym = obj->symbols[i];
    const int scnum = output_section_number(sym);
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
    for (unsigned k = 0; k < numaux; k++) {
      const combined_entry_type &src = cs->native[k + 1];
      aux[k] = src.u.auxent;
      const combined_entry_type *base = coff_data(sym->owner)->raw_syments;
      const uint64_t raw_count = coff_data(sym->owner)->raw_syment_count;
      if (src.fix_tag && aux[k].x_sym.x_tagndx < raw_count) aux[k].x_sym.x_tagndx = base[aux[k].x_sym.x_tagndx].offset;
      if (src.fix_end && aux[k].x_sym.x_endndx < raw_count) aux[k].x_sym.x_endndx = base[aux[k].x_sym.x_endndx].offset;
    }
    if (cs->lineno != nullptr && lines.count(sym->section->output_section) != 0) {
      // The function entry names the symbol's index; lines count from the
      // output section's start. The function's aux entry points at them.
      line_block &block = lines[sym->section->output_section];
      const uint64_t at = block.pos + block.data.size();
      const uint64_t base = sym->section->output_section->vma + sym->section->output_offset;
      block.add(sym->udata.i, 0);
      for (const olib_lineno *l = cs->lineno + 1; l->line_number != 0; l++)
        block.add(l->u.offset + base, l->line_number);
      if (numaux > 0 && (is_function_type(s.n_type) || s.n_sclass == C_FCN || s.n_sclass == C_BLOCK))
        aux[0].x_sym.x_lnnoptr = at;
    }
    // A COMDAT section's selection follows its duplicates policy.
    if (is_comdat_definition(sym) && (sym->section->output_section->flags & SEC_LINK_ONCE) != 0) {
      switch (sym->section->output_section->flags & SEC_LINK_DUPLICATES) {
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
      s.n_scnum = scnum;
    }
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
  if (!write_at(obj, sym_pos, w.table.data(), w.table.size())) return false;
  // The string table: its length word, then the names.
  const uint64_t str_pos = sym_pos + w.table.size();
  uint8_t length[4];
  olib_putl32(w.strings.text.size() + 4, length);
  if (!write_at(obj, str_pos, length, 4) || !write_at(obj, str_pos + 4, w.strings.text.data(), w.strings.text.size()))
    return false;
  for (const auto &[sec, block] : lines)
    if (!write_at(obj, block.pos, block.data.data(), block.data.size())) return false;
  // Relocations. Every entry written counts in the conversion table.
  const uint64_t conversion_size = w.written;
  // A relocation against another handle's symbol takes the first output
  // symbol of that name from the undefined ones on.
  std::unordered_map<std::string_view, olib_symbol *> undefined_by_name;
  for (unsigned j = first_undef; j < obj->symbol_count; j++)
    if (obj->symbols[j]->name != nullptr) undefined_by_name.emplace(obj->symbols[j]->name, obj->symbols[j]);
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if (sec->reloc_count == 0) continue;
    std::vector<uint8_t> raw((uint64_t{sec->reloc_count} + (sec->reloc_count >= 0xffff ? 1 : 0)) * relsz);
    uint8_t *p = raw.data();
    if (sec->reloc_count >= 0xffff) {
      olib_putl32(uint64_t{sec->reloc_count} + 1, p);
      p += relsz;
    }
    for (uint32_t i = 0; i < sec->reloc_count; i++, p += relsz) {
      const olib_reloc *r = olib_rare(sec).orelocation[i];
      olib_symbol *sym = *r->sym_ptr_ptr;
      if (sym->owner != obj && sym->name != nullptr) {
        const auto found = undefined_by_name.find(sym->name);
        if (found != undefined_by_name.end()) sym = found->second;
      }
      int64_t symndx = -1;
      if (!((sym->flags & SYM_SECTION_SYM) != 0 && olib_is_abs_section(sym->section))) {
        symndx = static_cast<int64_t>(sym->udata.i);
        if (static_cast<uint64_t>(symndx) >= conversion_size) {
          _olib_error_handler("%pB: reloc against a non-existent symbol index: %ld", obj, static_cast<long>(symndx));
          olib_set_error(olib_error_bad_value);
          return false;
        }
      }
      olib_putl32(r->address + sec->vma, p);
      olib_putl32(static_cast<uint64_t>(symndx), p + 4);
      olib_putl16(r->howto->type, p + 8);
    }
    if (!write_at(obj, static_cast<uint64_t>(sec->rel_filepos), raw.data(), raw.size())) return false;
  }
  // Section headers and the file header.
  if (!write_at(obj, bd->filhsz, headers.data(), headers.size())) return false;
  uint16_t flags = lines.empty() ? F_LNNO : 0;
  if (!has_relocs) flags |= F_RELFLG;
  if (!has_debug) flags |= F_DEBUG_STRIPPED;
  if (w.written == 0) flags |= F_LSYMS;
  if (!bd->pe32plus) flags |= F_AR32WR;
  internal_filehdr fh{};
  // An output whose architecture was never set names no machine.
  fh.f_magic = olib_get_arch(obj) == olib_arch_i386 ? bd->machine : 0;
  fh.f_nscns = static_cast<uint16_t>(nscns);
  fh.f_symptr = w.written != 0 || !w.strings.text.empty() ? sym_pos : 0;
  fh.f_nsyms = w.written;
  fh.f_flags = flags;
  uint8_t head[filhsz];
  (bd->pe32plus ? _olib_pex64_only_swap_filehdr_out : _olib_pe_only_swap_filehdr_out)(obj, &fh, head);
  return write_at(obj, 0, head, sizeof head);
}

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
