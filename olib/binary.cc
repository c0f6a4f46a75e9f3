// The raw binary format: a file as a memory image without structure.
//
// Read, the whole file becomes one ".data" section with three symbols
// (_binary_NAME_start, _end and _size) so that it can be linked in as data.
// Written, every loadable section lands at the file offset of its load
// address relative to the lowest loadable address, with nothing else; gaps
// are left to the file system and read back as zeros. The format is only
// used when named explicitly.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "olib/olib.h"

namespace {

constexpr uint32_t data_flags = SEC_ALLOC | SEC_LOAD | SEC_DATA | SEC_HAS_CONTENTS;

olib_cleanup binary_object_p(olib *obj) {
  // The contents carry no signature to test, so a default target would match whatever file it was
  // tried on; refusing here leaves such files to other formats.
  if (obj->target_defaulted) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  // Must stay in step with the three rows in binary_canonicalize_symtab and the count in
  // binary_get_symtab_upper_bound.
  obj->symbol_count = 3;
  struct stat statbuf;
  if (olib_stat(obj, &statbuf) != 0) {
    olib_set_error(olib_error_system_call);
    return nullptr;
  }
  olib_section *sec = olib_make_section_with_flags(obj, ".data", data_flags);
  if (sec == nullptr) return nullptr;
  sec->vma = 0;
  sec->lma = 0;
  // An empty file still gets its section, with size 0, so the start and end symbols then share the
  // value 0.
  sec->size = statbuf.st_size > 0 ? static_cast<uint64_t>(statbuf.st_size) : 0;
  sec->filepos = 0;
  // binary_canonicalize_symtab takes the section from here, so it depends on this check having
  // succeeded first.
  obj->private_data = sec;
  return _olib_void_olib;
}

bool binary_mkobject(olib *) { return true; }

bool binary_get_section_contents(olib *obj, olib_section *, void *buffer, int64_t offset, uint64_t count) {
  // The section can be ignored: the only one made on reading starts at file offset 0, so an offset
  // into it is also a file offset. A short read counts as failure.
  if (olib_seek(obj, offset, SEEK_SET) != 0) return false;
  return olib_bread(buffer, static_cast<int64_t>(count), obj) == static_cast<int64_t>(count);
}

// Room for the three symbol pointers and the null that ends the list.
int64_t binary_get_symtab_upper_bound(olib *) { return (3 + 1) * sizeof(olib_symbol *); }

// "_binary_<file name>_<suffix>" with every character that is not an ASCII
// letter or digit replaced by '_'.
const char *mangle_name(olib *obj, const char *suffix) {
  // The 10 covers "_binary_" (8), the second underscore and the terminating null. For "a.o" and
  // "end" that gives 3 + 3 + 10 = 16, just enough for "_binary_a_o_end".
  const size_t size = std::strlen(obj->filename) + std::strlen(suffix) + 10;
  char *buf = static_cast<char *>(olib_alloc(obj, size));
  if (buf == nullptr) return "";
  std::snprintf(buf, size, "_binary_%s_%s", obj->filename, suffix);
  // Directory separators are replaced too: "dir/a.o" with "start" becomes "_binary_dir_a_o_start".
  for (char *p = buf; *p != '\0'; p++) {
    const char c = *p;
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) *p = '_';
  }
  return buf;
}

int64_t binary_canonicalize_symtab(olib *obj, olib_symbol **alocation) {
  auto *syms = static_cast<olib_symbol *>(olib_zalloc(obj, 3 * sizeof(olib_symbol)));
  if (syms == nullptr) return -1;
  auto *sec = static_cast<olib_section *>(obj->private_data);
  // For a 100-byte file the values are 0, 100 and 100. The first two are relative to the section
  // and move with it; the size sits in the absolute section, so placing the data elsewhere leaves
  // it unchanged.
  const struct {
    const char *suffix;
    uint64_t value;
    olib_section *section;
  } rows[3] = {
      {"start", 0, sec},
      {"end", sec->size, sec},
      {"size", sec->size, olib_abs_section_ptr},
  };
  for (int i = 0; i < 3; i++) {
    syms[i].owner = obj;
    syms[i].name = mangle_name(obj, rows[i].suffix);
    syms[i].value = rows[i].value;
    syms[i].flags = SYM_GLOBAL;
    syms[i].section = rows[i].section;
    alocation[i] = &syms[i];
  }
  alocation[3] = nullptr;
  return 3;
}

void binary_get_symbol_info(olib *, olib_symbol *sym, olib_symbol_info_record *ret) { olib_symbol_info(sym, ret); }

bool loadable(const olib_section *sec) {
  const uint32_t f = sec->flags;
  return (f & (SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC)) == (SEC_HAS_CONTENTS | SEC_LOAD | SEC_ALLOC) &&
         (f & SEC_NEVER_LOAD) == 0 && sec->size != 0;
}

bool binary_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count) {
  if (count == 0) return true;
  // The first non-empty write fixes the file offsets of all sections, so load addresses, sizes and
  // flags must be final by then; later writes reuse these offsets.
  if (!obj->output_has_begun) {
    bool found = false;
    uint64_t low = 0;
    for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
      if (loadable(s) && (!found || s->lma < low)) {
        low = s->lma;
        found = true;
      }
    }
    const unsigned opb = olib_octets_per_byte(obj, nullptr);
    for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
      // With load addresses 0x1000 and 0x1400 and one octet per byte, the offsets are 0 and 0x400.
      // Sections that are not loadable had no say in the lowest address; one lying below it wraps
      // round to a negative offset, hence the warning.
      s->filepos = static_cast<int64_t>((s->lma - low) * opb);
      const uint32_t f = s->flags;
      if ((f & SEC_HAS_CONTENTS) != 0 && (f & SEC_ALLOC) != 0 && (f & SEC_NEVER_LOAD) == 0 && s->size != 0 &&
          s->filepos < 0)
        _olib_error_handler("warning: writing section `%pA' at huge (ie negative) file offset", s);
    }
    obj->output_has_begun = 1;
  }
  // Data of a section with neither flag is dropped, yet reported as success so that the caller
  // carries on.
  if ((sec->flags & (SEC_LOAD | SEC_ALLOC)) == 0 || (sec->flags & SEC_NEVER_LOAD) != 0) return true;
  return _olib_generic_set_section_contents(obj, sec, data, offset, count);
}

int binary_sizeof_headers(olib *, olib_link_info *) { return 0; }

constexpr olib_target make_binary_vec() {
  olib_target t = olib_filler_target("binary", olib_target_unknown_flavour, OLIB_ENDIAN_UNKNOWN, OLIB_EXECUTABLE,
                                     0x17b, 0, ' ', 16, 255, nullptr);
  t.check_format[olib_object] = binary_object_p;
  t.set_format[olib_object] = binary_mkobject;
  // Nothing remains to be written at the end, since binary_set_section_contents has already put
  // the bytes in place and there are no headers or tables.
  t.write_contents[olib_object] = _olib_bool_olib_true;
  t.close_and_cleanup = _olib_archive_close_and_cleanup;
  t.get_section_contents = binary_get_section_contents;
  t.set_section_contents = binary_set_section_contents;
  t.get_symtab_upper_bound = binary_get_symtab_upper_bound;
  t.canonicalize_symtab = binary_canonicalize_symtab;
  t.get_symbol_info = binary_get_symbol_info;
  t.is_local_label_name = olib_generic_is_local_label_name;
  t.sizeof_headers = binary_sizeof_headers;
  return olib_generic_link_target(t);
}

}  // namespace

constinit const olib_target binary_vec = make_binary_vec();
