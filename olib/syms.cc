// Symbols in their canonical form: the empty-symbol constructor of formats
// without a richer record, the symbol vector handed to an output, the
// one-letter symbol classes of listings and messages, the value-and-flags
// printer, minisymbols, and the fillers of formats without symbols.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"

olib_symbol *_olib_generic_make_empty_symbol(olib *obj) {
  auto *sym = static_cast<olib_symbol *>(olib_zalloc(obj, sizeof(olib_symbol)));
  if (sym != nullptr) sym->owner = obj;
  return sym;
}

bool olib_set_symtab(olib *obj, olib_symbol **location, unsigned count) {
  if (obj->format != olib_object || obj->direction == read_direction || obj->direction == both_direction) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  obj->symbols = location;
  obj->symbol_count = count;
  return true;
}

bool olib_is_local_label(olib *obj, olib_symbol *sym) {
  if ((sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_SECTION_SYM | SYM_FILE)) != 0) return false;
  if (sym->name == nullptr) return false;
  return obj->target->is_local_label_name(obj, sym->name);
}

namespace {

struct section_to_type {
  const char *section;
  char type;
};

// Sections whose class comes from their name (PE import/export data).
constexpr section_to_type stt[] = {
    {".drectve", 'i'},
    {".edata", 'e'},
    {".idata", 'i'},
    {".pdata", 'p'},
};

char coff_section_type(const char *name) {
  for (const section_to_type &row : stt) {
    const size_t len = std::strlen(row.section);
    if (std::strncmp(name, row.section, len) == 0 &&
        (name[len] == '\0' || std::strchr(".$0123456789", name[len]) != nullptr))
      return row.type;
  }
  return '?';
}

char decode_section_type(const olib_section *sec) {
  if ((sec->flags & SEC_CODE) != 0) return 't';
  if ((sec->flags & SEC_DATA) != 0) {
    if ((sec->flags & SEC_READONLY) != 0) return 'r';
    if ((sec->flags & SEC_SMALL_DATA) != 0) return 'g';
    return 'd';
  }
  if ((sec->flags & SEC_HAS_CONTENTS) == 0) return (sec->flags & SEC_SMALL_DATA) != 0 ? 's' : 'b';
  if ((sec->flags & SEC_DEBUGGING) != 0) return 'N';
  if ((sec->flags & SEC_HAS_CONTENTS) != 0 && (sec->flags & SEC_READONLY) != 0) return 'n';
  return '?';
}

}  // namespace

int olib_decode_symclass(olib_symbol *sym) {
  const olib_section *sec = sym->section;
  if (olib_is_com_section(sec)) return (sec->flags & SEC_SMALL_DATA) != 0 ? 'c' : 'C';
  if (olib_is_und_section(sec)) {
    if ((sym->flags & SYM_WEAK) != 0) return (sym->flags & SYM_OBJECT) != 0 ? 'v' : 'w';
    return 'U';
  }
  if (olib_is_ind_section(sec)) return 'I';
  if ((sym->flags & SYM_GNU_INDIRECT_FUNCTION) != 0) return 'i';
  if ((sym->flags & SYM_WEAK) != 0) return (sym->flags & SYM_OBJECT) != 0 ? 'V' : 'W';
  if ((sym->flags & SYM_GNU_UNIQUE) != 0) return 'u';
  if ((sym->flags & (SYM_GLOBAL | SYM_LOCAL)) == 0) return '?';
  char c;
  if (olib_is_abs_section(sec))
    c = 'a';
  else if (sec != nullptr) {
    c = coff_section_type(sec->name);
    if (c == '?') c = decode_section_type(sec);
  } else {
    return '?';
  }
  if ((sym->flags & SYM_GLOBAL) != 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return c;
}

bool olib_is_undefined_symclass(int symclass) { return symclass == 'U' || symclass == 'w' || symclass == 'v'; }

void olib_symbol_info(olib_symbol *sym, olib_symbol_info_record *ret) {
  ret->type = static_cast<char>(olib_decode_symclass(sym));
  if (olib_is_undefined_symclass(ret->type))
    ret->value = 0;
  else
    ret->value = sym->value + (sym->section != nullptr ? sym->section->vma : 0);
  ret->name = sym->name;
}

void olib_print_symbol_vandf(olib *obj, void *stream, olib_symbol *sym) {
  FILE *file = static_cast<FILE *>(stream);
  const uint64_t value = sym->section != nullptr ? sym->value + sym->section->vma : sym->value;
  olib_fprintf_vma(obj, file, value);
  const uint32_t f = sym->flags;
  const char scope = (f & SYM_LOCAL) && (f & SYM_GLOBAL) ? '!'
                     : (f & SYM_LOCAL)                   ? 'l'
                     : (f & SYM_GLOBAL)                  ? 'g'
                     : (f & SYM_GNU_UNIQUE)              ? 'u'
                                                         : ' ';
  std::fprintf(file, " %c%c%c%c%c%c%c", scope, (f & SYM_WEAK) ? 'w' : ' ', (f & SYM_CONSTRUCTOR) ? 'C' : ' ',
               (f & SYM_WARNING) ? 'W' : ' ',
               (f & SYM_INDIRECT) ? 'I' : (f & SYM_GNU_INDIRECT_FUNCTION) ? 'i' : ' ',
               (f & SYM_DEBUGGING) ? 'd' : (f & SYM_DYNAMIC) ? 'D' : ' ',
               (f & SYM_FUNCTION) ? 'F' : (f & SYM_FILE) ? 'f' : (f & SYM_OBJECT) ? 'O' : ' ');
}

int64_t _olib_generic_read_minisymbols(olib *obj, bool dynamic, void **minisymsp, unsigned *sizep) {
  const olib_target *t = obj->target;
  olib_symbol **syms = nullptr;
  int64_t count;
  const int64_t storage = dynamic ? t->get_dynamic_symtab_upper_bound(obj) : t->get_symtab_upper_bound(obj);
  if (storage < 0) goto error_return;
  if (storage == 0) return 0;
  syms = static_cast<olib_symbol **>(olib_malloc(static_cast<uint64_t>(storage)));
  if (syms == nullptr) goto error_return;
  count = dynamic ? t->canonicalize_dynamic_symtab(obj, syms) : t->canonicalize_symtab(obj, syms);
  if (count < 0) goto error_return;
  if (count == 0) {
    std::free(syms);
    return 0;
  }
  *minisymsp = syms;
  *sizep = sizeof(olib_symbol *);
  return count;

error_return:
  olib_set_error(olib_error_no_symbols);
  std::free(syms);
  return -1;
}

olib_symbol *_olib_generic_minisymbol_to_symbol(olib *, bool, const void *minisym, olib_symbol *) {
  return *static_cast<olib_symbol *const *>(minisym);
}

// ---------------------------------------------------------------------------
// Fillers of formats without symbols.

int64_t _olib_nosymbols_canonicalize_symtab(olib *, olib_symbol **location) {
  if (location != nullptr) *location = nullptr;
  return 0;
}
void _olib_nosymbols_print_symbol(olib *, void *, olib_symbol *, int) {}
void _olib_nosymbols_get_symbol_info(olib *, olib_symbol *, olib_symbol_info_record *) {}
const char *_olib_nosymbols_get_symbol_version_string(olib *, olib_symbol *, bool, bool *) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
bool _olib_nosymbols_olib_is_local_label_name(olib *, const char *) { return false; }
olib_lineno *_olib_nosymbols_get_lineno(olib *, olib_symbol *) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
bool _olib_nosymbols_find_nearest_line(olib *, olib_symbol **, olib_section *, uint64_t, const char **,
                                       const char **, unsigned *, unsigned *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}
bool _olib_nosymbols_find_line(olib *, olib_symbol **, olib_symbol *, const char **, unsigned *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}
bool _olib_nosymbols_find_inliner_info(olib *, const char **, const char **, unsigned *) {
  olib_set_error(olib_error_invalid_operation);
  return false;
}
olib_symbol *_olib_nosymbols_olib_make_debug_symbol(olib *, void *, unsigned long) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
int64_t _olib_nosymbols_read_minisymbols(olib *, bool, void **, unsigned *) {
  olib_set_error(olib_error_invalid_operation);
  return -1;
}
olib_symbol *_olib_nosymbols_minisymbol_to_symbol(olib *, bool, const void *, olib_symbol *) {
  olib_set_error(olib_error_invalid_operation);
  return nullptr;
}
int64_t _olib_nodynamic_get_synthetic_symtab(olib *, int64_t, olib_symbol **, int64_t, olib_symbol **,
                                             olib_symbol **) {
  olib_set_error(olib_error_invalid_operation);
  return -1;
}
