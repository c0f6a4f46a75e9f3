// String tables and symbol tables of ELF inputs: string-table contents cached
// in their headers, raw symbols read in host form, and the canonical symbols
// (the ELF symbol record) that the symbol slots of every ELF vector return.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_versions.h"

using namespace elfc;

// Gives the section's bytes with a NUL added after them. The first call reads them into memory of
// the object and keeps them in `contents`; later calls return that pointer without touching the
// file. Callers share the buffer and must not free it.
char *olib_elf_get_str_section(olib *obj, unsigned shindex) {
  elf_obj_data *t = elf_tdata(obj);
  if (!t->elf_sect_ptr || shindex >= elf_numsections(obj)) return nullptr;
  elf_internal_shdr *hdr = elf_elfsections(obj)[shindex];
  if (!hdr) return nullptr;
  if (hdr->contents) return reinterpret_cast<char *>(hdr->contents);
  uint64_t size = hdr->sh_size;
  auto fail = [&]() -> char * {
    // A failure is remembered: with the size at 0, the next call stops at the size test below
    // instead of trying the file again.
    hdr->sh_size = 0;
    return nullptr;
  };
  // All ones is refused along with 0 because the allocation asks for size + 1, which would wrap to
  // 0.
  if (size == 0 || size == ~uint64_t(0)) return fail();
  if (olib_seek(obj, int64_t(hdr->sh_offset), SEEK_SET) != 0) return fail();
  // A file size of 0 counts as unknown. The test is then skipped and a short read is what reveals
  // a truncated section.
  uint64_t filesize = olib_get_file_size(obj);
  if (filesize != 0 && size > filesize) {
    olib_set_error(olib_error_file_truncated);
    return fail();
  }
  auto *buf = static_cast<unsigned char *>(olib_alloc(obj, size + 1));
  if (!buf) return fail();
  if (olib_bread(buf, int64_t(size), obj) != int64_t(size)) {
    olib_release(obj, buf);
    return fail();
  }
  // The extra byte ends a last string that has no NUL of its own in the file.
  buf[size] = 0;
  hdr->contents = buf;
  return reinterpret_cast<char *>(buf);
}

// Returns a pointer into the cached section contents, not a copy. Index 0 gives "" before the
// section number is looked at, so it succeeds even for a bad section; other failures give null.
const char *_olib_elf_string_from_elf_section(olib *obj, unsigned shindex, unsigned strindex) {
  if (strindex == 0) return "";
  elf_obj_data *t = elf_tdata(obj);
  if (!t->elf_sect_ptr || shindex >= elf_numsections(obj)) return nullptr;
  elf_internal_shdr *hdr = elf_elfsections(obj)[shindex];
  if (!hdr->contents) {
    // Section types from SHT_LOOS up are specific to a system, processor or application and may
    // well hold strings, so only the standard types other than SHT_STRTAB are refused. The type
    // matters only until the contents are loaded.
    if (hdr->sh_type != SHT_STRTAB && hdr->sh_type < SHT_LOOS) {
      _olib_error_handler("%pB: attempt to load strings from a non-string section (number %d)", obj, shindex);
      return nullptr;
    }
    if (!olib_elf_get_str_section(obj, shindex)) return nullptr;
  } else if (hdr->sh_size == 0 || hdr->contents[hdr->sh_size - 1] != 0) {
    // Contents that were already there must end in NUL within sh_size, so that a string begun at
    // any index below the size also ends inside the section.
    return nullptr;
  }
  if (strindex >= hdr->sh_size) {
    unsigned shstrndx = elf_elfheader(obj)->e_shstrndx;
    const char *tabname;
    // This case ends the recursion of the error message. Say section 5 is the section-name table,
    // 100 bytes long, with sh_name 900: a bad index 950 asks for the name at 900, which is bad
    // too, and asking for the table's name again would repeat that same lookup forever.
    if (shindex == shstrndx && strindex == hdr->sh_name)
      tabname = ".shstrtab";
    else if (hdr->sh_name == 0)
      tabname = "";
    else {
      tabname = olib_elf_string_from_elf_section(obj, shstrndx, hdr->sh_name);
      if (!tabname) tabname = "";
    }
    _olib_error_handler("%pB: invalid string offset %u >= %lu for section `%s'", obj, strindex,
                        (unsigned long)hdr->sh_size, tabname);
    return nullptr;
  }
  return reinterpret_cast<const char *>(hdr->contents) + strindex;
}

// Reads SYMCOUNT symbols, starting at number SYMOFFSET, and converts them to host form. Each
// buffer may be null. Without INTSYM_BUF the result comes from malloc and the caller frees it; the
// raw bytes read here are released on return. A SYMCOUNT of 0 returns INTSYM_BUF as given, so null
// is then no sign of failure.
elf_internal_sym *olib_elf_get_elf_syms(olib *obj, elf_internal_shdr *symtab_hdr, size_t symcount,
                                        size_t symoffset, elf_internal_sym *intsym_buf, void *extsym_buf,
                                        unsigned char *extshndx_buf) {
  if (olib_get_flavour(obj) != olib_target_elf_flavour) _olib_abort("elf", __LINE__, "olib_elf_get_elf_syms");
  if (symcount == 0) return intsym_buf;
  elf_obj_data *t = elf_tdata(obj);
  elf_internal_shdr *shndx_hdr = nullptr;
  // An index section names the symbol table it extends in its sh_link, so the match is made by
  // comparing header addresses: SYMTAB_HDR must be the very header in the section array, not a
  // copy.
  for (elf_section_list *e = t->symtab_shndx_list; e; e = e->next)
    if (e->hdr.sh_link < elf_numsections(obj) && elf_elfsections(obj)[e->hdr.sh_link] == symtab_hdr) {
      shndx_hdr = &e->hdr;
      break;
    }
  // The object's own symtab_hdr may be a different object from the one in the section array. It
  // then takes the first index section in the list; other tables go without.
  if (!shndx_hdr && symtab_hdr == &t->symtab_hdr && t->symtab_shndx_list) shndx_hdr = &t->symtab_shndx_list->hdr;

  const elf_backend_data *bed = get_elf_backend_data(obj);
  size_t extsym_size = bed->s->sym_size;
  // A wrapped product would give a small buffer while the conversion still walks SYMCOUNT symbols.
  if (symcount > SIZE_MAX / extsym_size) {
    olib_set_error(olib_error_file_too_big);
    return nullptr;
  }
  size_t amt = symcount * extsym_size;
  uint64_t pos = symtab_hdr->sh_offset + uint64_t(symoffset) * extsym_size;
  std::unique_ptr<unsigned char[]> own_sym;
  auto *esym = static_cast<unsigned char *>(extsym_buf);
  if (!esym) {
    own_sym.reset(new (std::nothrow) unsigned char[amt]);
    esym = own_sym.get();
    if (!esym) return nullptr;
  }
  uint64_t filesize = olib_get_file_size(obj);
  // The subtraction avoids a sum that could wrap, and the first test keeps it from going below 0.
  // With a file of 1000 bytes and pos 900, an amt of 200 exceeds the 100 left and is refused.
  if (filesize != 0 && (pos > filesize || amt > filesize - pos)) {
    olib_set_error(olib_error_file_truncated);
    return nullptr;
  }
  if (olib_seek(obj, int64_t(pos), SEEK_SET) != 0 || olib_bread(esym, int64_t(amt), obj) != int64_t(amt))
    return nullptr;

  std::unique_ptr<unsigned char[]> own_shndx;
  unsigned char *eshndx = nullptr;
  // This table runs parallel to the symbols, one 4-byte word each, so the same SYMOFFSET applies.
  // Without it eshndx stays null, and a symbol that needs an extended index makes the conversion
  // below stop early.
  if (shndx_hdr && shndx_hdr->sh_size != 0) {
    if (symcount > SIZE_MAX / 4) {
      olib_set_error(olib_error_file_too_big);
      return nullptr;
    }
    size_t samt = symcount * 4;
    uint64_t spos = shndx_hdr->sh_offset + uint64_t(symoffset) * 4;
    // The caller's buffer holds one word; a whole table needs its own.
    if (extshndx_buf && symcount == 1) {
      eshndx = extshndx_buf;
    } else {
      own_shndx.reset(new (std::nothrow) unsigned char[samt]);
      eshndx = own_shndx.get();
      if (!eshndx) return nullptr;
    }
    if (filesize != 0 && (spos > filesize || samt > filesize - spos)) {
      olib_set_error(olib_error_file_truncated);
      return nullptr;
    }
    if (olib_seek(obj, int64_t(spos), SEEK_SET) != 0 || olib_bread(eshndx, int64_t(samt), obj) != int64_t(samt))
      return nullptr;
  }

  elf_internal_sym *alloc_intsym = nullptr;
  if (!intsym_buf) {
    if (symcount > SIZE_MAX / sizeof(elf_internal_sym)) {
      olib_set_error(olib_error_file_too_big);
      return nullptr;
    }
    alloc_intsym = static_cast<elf_internal_sym *>(olib_malloc(symcount * sizeof(elf_internal_sym)));
    intsym_buf = alloc_intsym;
    if (!intsym_buf) return nullptr;
  }
  // The conversion returns how many symbols it finished, which is also the position of the one it
  // stopped at. With SYMOFFSET 10 and 3 converted, the message names symbol 13.
  if (const size_t swapped = _olib_elf_swap_symbols_in(obj, esym, eshndx, intsym_buf, symcount);
      swapped != symcount) {
    _olib_error_handler("%pB symbol number %lu references nonexistent SHT_SYMTAB_SHNDX section", obj,
                        (unsigned long)(symoffset + swapped));
    // Null when the caller gave the buffer, so a caller's memory is left alone.
    std::free(alloc_intsym);
    return nullptr;
  }
  return intsym_buf;
}

// The name is never null, so callers can use it unchecked: a failed lookup yields "(null)". An
// empty name is replaced by that of SYM_SEC only when the caller passes a section.
const char *olib_elf_sym_name(olib *obj, elf_internal_shdr *symtab_hdr, elf_internal_sym *isym,
                              olib_section *sym_sec) {
  unsigned iname = unsigned(isym->st_name);
  unsigned shindex = symtab_hdr->sh_link;
  // Section symbols usually have no name of their own, so they borrow their section's, which lives
  // in the section-name table rather than in the table sh_link points to. The bound keeps reserved
  // section indices out of the header array.
  if (iname == 0 && st_type(isym->st_info) == STT_SECTION && isym->st_shndx < elf_numsections(obj)) {
    iname = elf_elfsections(obj)[isym->st_shndx]->sh_name;
    shindex = elf_elfheader(obj)->e_shstrndx;
  }
  const char *name = olib_elf_string_from_elf_section(obj, shindex, iname);
  if (!name) name = "(null)";
  else if (sym_sec && *name == '\0') name = sym_sec->name;
  return name;
}

// ---------------------------------------------------------------------------
// Canonical symbols.

namespace {

// Builds a fresh array of canonical symbols in the object's memory and returns their count, or -1.
// SYMPTRS may be null when only the count and the side effects are wanted; otherwise it needs room
// for the count plus a closing null.
long slurp_symbol_table(olib *obj, olib_symbol **symptrs, bool dynamic) {
  elf_obj_data *t = elf_tdata(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_dynamic_headers *dyn = dynamic ? elf_dynamic_headers_make(obj) : nullptr;
  if (dynamic && dyn == nullptr) return -1;
  elf_internal_shdr *hdr = dynamic ? &dyn->dynsymtab_hdr : &t->symtab_hdr;
  elf_internal_shdr *verhdr = nullptr;
  if (dynamic && t->dynversym_section != 0) verhdr = &dyn->dynversym_hdr;

  size_t symcount = hdr->sh_size / bed->s->sym_size;
  elf_symbol_type *symbase = nullptr;
  if (symcount != 0) {
    // The host-form symbols live only for this block, which is why each one is copied whole into
    // its canonical record below.
    std::unique_ptr<elf_internal_sym, decltype(&std::free)> isymbuf(
        olib_elf_get_elf_syms(obj, hdr, symcount, 0, nullptr, nullptr, nullptr), &std::free);
    if (!isymbuf) return -1;
    if (symcount > SIZE_MAX / sizeof(elf_symbol_type)) {
      olib_set_error(olib_error_file_too_big);
      return -1;
    }
    // Zeroed memory matters: the flags are only ever OR-ed in, and the version stays 0 when there
    // is no version table.
    symbase = static_cast<elf_symbol_type *>(olib_zalloc(obj, symcount * sizeof(elf_symbol_type)));
    if (!symbase) return -1;

    std::unique_ptr<unsigned char[]> xverbuf;
    // A version table holds one 16-bit word per symbol. If the counts differ, say 40 bytes for 21
    // symbols, the pairing cannot be relied on, so the symbols are still read but without
    // versions.
    if (verhdr && verhdr->sh_size / 2 != symcount) {
      _olib_error_handler("%pB: version count (%ld) does not match symbol count (%ld)", obj,
                          long(verhdr->sh_size / 2), long(symcount));
      verhdr = nullptr;
    }
    if (verhdr) {
      if (olib_seek(obj, int64_t(verhdr->sh_offset), SEEK_SET) != 0) return -1;
      uint64_t filesize = olib_get_file_size(obj);
      if (filesize != 0 && verhdr->sh_size > filesize) {
        olib_set_error(olib_error_file_truncated);
        return -1;
      }
      xverbuf.reset(new (std::nothrow) unsigned char[verhdr->sh_size ? verhdr->sh_size : 1]);
      if (!xverbuf || olib_bread(xverbuf.get(), int64_t(verhdr->sh_size), obj) != int64_t(verhdr->sh_size)) {
        if (verhdr->sh_size != 0) return -1;
        verhdr = nullptr;
      }
    }

    elf_internal_sym *isym = isymbuf.get();
    elf_symbol_type *sym = symbase;
    // Symbol 0 is the reserved null entry and is left out, so file symbol i lands in symbase[i -
    // 1]. The version words keep the file's numbering and are read at i.
    for (size_t i = 1; i < symcount; i++, sym++) {
      elf_internal_sym *is = &isym[i];
      std::memcpy(&sym->internal_elf_sym, is, sizeof *is);
      sym->symbol.owner = obj;
      sym->symbol.name = olib_elf_sym_name(obj, hdr, is, nullptr);
      sym->symbol.value = is->st_value;
      if (is->st_shndx == SHN_UNDEF) {
        sym->symbol.section = olib_und_section_ptr;
      } else if (is->st_shndx == SHN_ABS) {
        sym->symbol.section = olib_abs_section_ptr;
      } else if (is->st_shndx == SHN_COMMON) {
        sym->symbol.section = olib_com_section_ptr;
        // For plugin objects a section named COMMON in the object itself stands in for the shared
        // common section. The first common symbol creates it and later ones find it by name.
        if (obj->flags & OLIB_PLUGIN) {
          olib_section *xc = olib_get_section_by_name(obj, "COMMON");
          if (!xc) {
            xc = olib_make_section_with_flags(obj, "COMMON", SEC_ALLOC | SEC_IS_COMMON | SEC_KEEP | SEC_EXCLUDE);
            if (!xc) return -1;
          }
          sym->symbol.section = xc;
        }
        // The st_value of a common symbol is its alignment, so the canonical value is the size
        // instead. The alignment remains available in internal_elf_sym.
        sym->symbol.value = is->st_size;
      } else {
        olib_section *s = olib_section_from_elf_index(obj, is->st_shndx);
        // An index with no section behind it, such as that of a symbol table or string table,
        // falls back to the absolute section. _olib_elf_copy_private_symbol_data relies on this to
        // find such symbols.
        sym->symbol.section = s ? s : olib_abs_section_ptr;
      }
      // Linked files store addresses where canonical values are relative to the section: 0x401020
      // in a section at 0x401000 becomes 0x20.
      if (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) sym->symbol.value -= sym->symbol.section->vma;
      switch (st_bind(is->st_info)) {
        case STB_LOCAL: sym->symbol.flags |= SYM_LOCAL; break;
        case STB_GLOBAL:
          // Undefined and common globals get no binding flag; their section already tells what
          // they are.
          if (is->st_shndx != SHN_UNDEF && is->st_shndx != SHN_COMMON) sym->symbol.flags |= SYM_GLOBAL;
          break;
        case STB_WEAK: sym->symbol.flags |= SYM_WEAK; break;
        case STB_GNU_UNIQUE: sym->symbol.flags |= SYM_GNU_UNIQUE; break;
        default: break;
      }
      switch (st_type(is->st_info)) {
        case STT_SECTION: sym->symbol.flags |= SYM_SECTION_SYM | SYM_DEBUGGING; break;
        case STT_FILE: sym->symbol.flags |= SYM_FILE | SYM_DEBUGGING; break;
        case STT_FUNC: sym->symbol.flags |= SYM_FUNCTION; break;
        case STT_COMMON: sym->symbol.flags |= SYM_ELF_COMMON | SYM_OBJECT; break;
        case STT_OBJECT: sym->symbol.flags |= SYM_OBJECT; break;
        case STT_TLS: sym->symbol.flags |= SYM_THREAD_LOCAL; break;
        case STT_RELC: sym->symbol.flags |= SYM_RELC; break;
        case STT_SRELC: sym->symbol.flags |= SYM_SRELC; break;
        case STT_GNU_IFUNC: sym->symbol.flags |= SYM_GNU_INDIRECT_FUNCTION; break;
        default: break;
      }
      if (dynamic) sym->symbol.flags |= SYM_DYNAMIC;
      if (verhdr) sym->version = uint16_t(obj->target->h_get_16(xverbuf.get() + 2 * i));
      if (bed->elf_backend_symbol_processing) bed->elf_backend_symbol_processing(obj, &sym->symbol);
    }
  }
  // Called even for an empty table, with a null array. The count passed includes the null symbol,
  // so the filled records number one fewer.
  if (bed->elf_backend_symbol_table_processing &&
      !bed->elf_backend_symbol_table_processing(obj, symbase, unsigned(symcount)))
    return -1;
  long count = symcount ? long(symcount - 1) : 0;
  if (symptrs) {
    for (long l = 0; l < count; l++) symptrs[l] = &symbase[l].symbol;
    // The closing null takes the slot that the upper-bound functions count for symbol 0.
    symptrs[count] = nullptr;
  }
  return count;
}

}  // namespace

// The 64-bit and 32-bit entries share one body, since the record size comes from the backend data.
long olib_elf64_slurp_symbol_table(olib *obj, olib_symbol **symptrs, bool dynamic) {
  return slurp_symbol_table(obj, symptrs, dynamic);
}
long olib_elf32_slurp_symbol_table(olib *obj, olib_symbol **symptrs, bool dynamic) {
  return slurp_symbol_table(obj, symptrs, dynamic);
}

// A symbol table larger than the file cannot be read; saying so here keeps
// callers from allocating for it.
static bool larger_than_file(olib *obj, const elf_internal_shdr *hdr) {
  uint64_t filesize = olib_get_file_size(obj);
  if (filesize != 0 && hdr->sh_size > filesize) {
    olib_set_error(olib_error_file_truncated);
    return true;
  }
  return false;
}

// Bytes the caller must allocate for the pointer array. Ten symbols in the file need ten pointers:
// nine symbols and the closing null. An empty table still needs one pointer for that null.
int64_t _olib_elf_get_symtab_upper_bound(olib *obj) {
  if (larger_than_file(obj, &elf_tdata(obj)->symtab_hdr)) return -1;
  uint64_t n = elf_tdata(obj)->symtab_hdr.sh_size / get_elf_backend_data(obj)->s->sym_size;
  // Below this limit, the count times an 8-byte pointer still fits a signed 64-bit result.
  if (n >= 0x0fffffffffffffffull) {
    olib_set_error(olib_error_file_too_big);
    return -1;
  }
  return n ? int64_t(n * sizeof(olib_symbol *)) : int64_t(sizeof(olib_symbol *));
}

int64_t _olib_elf_get_dynamic_symtab_upper_bound(olib *obj) {
  // A missing dynamic table is an error here, whereas an empty ordinary table is not. The line
  // after this test depends on dynamic_headers being set whenever dynsymtab_section is nonzero.
  if (elf_tdata(obj)->dynsymtab_section == 0) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  const elf_internal_shdr &dynsymtab_hdr = elf_tdata(obj)->dynamic_headers->dynsymtab_hdr;
  if (larger_than_file(obj, &dynsymtab_hdr)) return -1;
  uint64_t n = dynsymtab_hdr.sh_size / get_elf_backend_data(obj)->s->sym_size;
  if (n >= 0x0fffffffffffffffull) {
    olib_set_error(olib_error_file_too_big);
    return -1;
  }
  return n ? int64_t(n * sizeof(olib_symbol *)) : int64_t(sizeof(olib_symbol *));
}

int64_t _olib_elf_canonicalize_symtab(olib *obj, olib_symbol **location) {
  long n = get_elf_backend_data(obj)->s->slurp_symbol_table(obj, location, false);
  // After a failure the object keeps its earlier count.
  if (n >= 0) obj->symbol_count = uint32_t(n);
  return n;
}

int64_t _olib_elf_canonicalize_dynamic_symtab(olib *obj, olib_symbol **location) {
  long n = get_elf_backend_data(obj)->s->slurp_symbol_table(obj, location, true);
  if (n >= 0) obj->dynamic_symbol_count = uint32_t(n);
  return n;
}

// The record is allocated as a full elf_symbol_type although the caller sees only the generic
// part, because other functions here cast an ELF object's symbols back to the larger type. Setting
// the owner is what lets is_elf_symbol recognise it.
olib_symbol *_olib_elf_make_empty_symbol(olib *obj) {
  auto *s = static_cast<elf_symbol_type *>(olib_zalloc(obj, sizeof(elf_symbol_type)));
  if (!s) return nullptr;
  s->symbol.owner = obj;
  return &s->symbol;
}

void _olib_elf_get_symbol_info(olib *, olib_symbol *sym, olib_symbol_info_record *ret) {
  olib_symbol_info(sym, ret);
}

// Matches names such as ".L12", "..x" and "_.L_x". Each test runs only if the character before it
// matched, so a short name is not read past its NUL.
bool _olib_elf_is_local_label_name(olib *, const char *name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_') return true;
  if (name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == '\001') return true;
  return false;
}

// Must hold before an olib_symbol is cast to elf_symbol_type: the owner tells which kind of record
// surrounds it.
static bool is_elf_symbol(const olib_symbol *sym) {
  return sym && sym->owner && olib_is_elf(sym->owner);
}

void olib_elf_print_symbol(olib *obj, void *filep, olib_symbol *symbol, int how) {
  FILE *file = static_cast<FILE *>(filep);
  const char *name = symbol->name ? symbol->name : "";
  switch (how) {
    case olib_print_symbol_name:
      std::fprintf(file, "%s", name);
      break;
    case olib_print_symbol_more:
      std::fprintf(file, "elf ");
      olib_fprintf_vma(obj, file, symbol->value);
      std::fprintf(file, " %x", symbol->flags);
      break;
    case olib_print_symbol_all: {
      const elf_backend_data *bed = get_elf_backend_data(obj);
      const char *sname = nullptr;
      // A backend that prints the leading columns itself returns the name to show at the end; null
      // asks for the generic columns.
      if (bed->elf_backend_print_symbol_all) sname = bed->elf_backend_print_symbol_all(obj, filep, symbol);
      if (!sname) {
        sname = name;
        olib_print_symbol_vandf(obj, filep, symbol);
      }
      std::fprintf(file, " %s\t", symbol->section ? symbol->section->name : "(*none*)");
      uint64_t val = 0;
      unsigned char other = 0;
      if (is_elf_symbol(symbol)) {
        auto *es = reinterpret_cast<elf_symbol_type *>(symbol);
        // The canonical value of a common symbol is already its size, so this column shows the
        // alignment from st_value; other symbols show their size here.
        val = (symbol->section && (symbol->section->flags & SEC_IS_COMMON)) ? es->internal_elf_sym.st_value
                                                                             : es->internal_elf_sym.st_size;
        other = es->internal_elf_sym.st_other;
      }
      olib_fprintf_vma(obj, file, val);
      bool hidden = false;
      if (const char *version = _olib_elf_get_symbol_version_string(obj, symbol, true, &hidden)) {
        if (!hidden) {
          std::fprintf(file, "  %-11s", version);
        } else {
          std::fprintf(file, " (%s)", version);
          // Pads a hidden version to the 13 columns of a visible one: " (V1)" takes 5 and 8 spaces
          // follow, as many as "  %-11s" fills.
          for (size_t n = std::strlen(version); n < 10; n++) std::fputc(' ', file);
        }
      }
      // The whole st_other byte is compared, so a visibility combined with other bits, such as
      // 0x82, is printed as a number.
      switch (other) {
        case 0: break;
        case 1: std::fprintf(file, " .internal"); break;
        case 2: std::fprintf(file, " .hidden"); break;
        case 3: std::fprintf(file, " .protected"); break;
        default: std::fprintf(file, " 0x%02x", other); break;
      }
      std::fprintf(file, " %s", sname);
      break;
    }
    default:
      break;
  }
}

// Carries over the section index of symbols that refer to a table with no canonical section.
// Having nothing to copy counts as success, so the result is true on every path.
bool _olib_elf_copy_private_symbol_data(olib *input, olib_symbol *isymarg, olib *output, olib_symbol *osymarg) {
  if (!olib_is_elf(input) || !olib_is_elf(output) || !is_elf_symbol(isymarg) || !is_elf_symbol(osymarg)) return true;
  auto *isym = reinterpret_cast<elf_symbol_type *>(isymarg);
  auto *osym = reinterpret_cast<elf_symbol_type *>(osymarg);
  uint32_t shndx = isym->internal_elf_sym.st_shndx;
  if (shndx == 0 || !olib_is_abs_section(isym->symbol.section)) return true;
  elf_obj_data *t = elf_tdata(input);
  // A table's section number in the input need not be its number in the output, so the index is
  // replaced by a marker for the table's role.
  if (shndx == t->symtab_section) shndx = SHN_IN_SYMTAB;
  else if (shndx == t->dynsymtab_section) shndx = SHN_IN_DYNSYM;
  else if (t->o && shndx == t->o->strtab_section) shndx = SHN_IN_STRTAB;
  else if (t->o && shndx == t->o->shstrtab_section) shndx = SHN_IN_SHSTRTAB;
  else {
    for (elf_section_list *e = t->symtab_shndx_list; e; e = e->next)
      if (shndx == e->ndx) {
        shndx = SHN_IN_SYMTAB_SHNDX;
        break;
      }
  }
  // An index that matched none of the tables, SHN_ABS included, is copied unchanged.
  osym->internal_elf_sym.st_shndx = shndx;
  return true;
}

// ---------------------------------------------------------------------------
// Program headers read back.

int64_t olib_get_elf_phdr_upper_bound(olib *obj) {
  // The result is a size in bytes, while olib_get_elf_phdrs returns a number of headers.
  if (!olib_is_elf(obj)) {
    olib_set_error(olib_error_wrong_format);
    return -1;
  }
  return int64_t(elf_elfheader(obj)->e_phnum * sizeof(elf_internal_phdr));
}

// PHDRS must have room for the bytes olib_get_elf_phdr_upper_bound reports. The headers are copied
// in host form, so the caller's array is independent of the object.
int olib_get_elf_phdrs(olib *obj, void *phdrs) {
  if (!olib_is_elf(obj)) {
    olib_set_error(olib_error_wrong_format);
    return -1;
  }
  unsigned num = elf_elfheader(obj)->e_phnum;
  if (num != 0 && elf_tdata(obj)->phdr) std::memcpy(phdrs, elf_tdata(obj)->phdr, num * sizeof(elf_internal_phdr));
  return int(num);
}
