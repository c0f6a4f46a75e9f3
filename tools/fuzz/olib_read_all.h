// Reads everything the object-file library reads from one file held in
// memory: recognition, sections and their contents (compressed ones
// expanded), symbols and dynamic symbols with their versions, relocations,
// section groups, the synthetic symbols naming PLT entries, the debug-link
// sections, source lines of a few code addresses (the format's line
// readers: DWARF, with an object's debug sections relocated, and stabs),
// the format's private data as its printer shows it (for ELF the program
// headers, the dynamic section and the version definitions and
// references), for a core file what it says of the dumped process, and for
// an archive its members and every entry of its symbol map. Shared by the
// fuzz targets and by the test tool that replays their findings and reads
// truncated and bit-flipped fixtures, so that what the fuzzers explored is
// what the normal tests keep checking.
//
// Nothing here judges the result: a reader may refuse any input, but it
// must do so cleanly (the sanitizers watch the rest).
#pragma once

#include <sys/stat.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/debuglink.h"
#include "olib/olib.h"

namespace olib_read_all {

struct memory_file {
  const uint8_t *data;
  size_t size;
};

inline void *memory_open(olib *, void *closure) { return closure; }

inline int64_t memory_pread(olib *, void *stream, void *buffer, int64_t count, int64_t offset) {
  const auto *file = static_cast<const memory_file *>(stream);
  const auto size = static_cast<int64_t>(file->size);
  if (offset < 0 || offset >= size || count <= 0) return 0;
  const int64_t n = count < size - offset ? count : size - offset;
  std::memcpy(buffer, file->data + offset, static_cast<size_t>(n));
  return n;
}

inline int memory_close(olib *, void *) { return 0; }

inline int memory_stat(olib *, void *stream, struct stat *sb) {
  std::memset(sb, 0, sizeof *sb);
  sb->st_size = static_cast<off_t>(static_cast<const memory_file *>(stream)->size);
  sb->st_mode = S_IFREG | 0644;
  return 0;
}

inline void quiet(const char *, va_list) {}

// Sections whose contents would take more than this are not read: a
// hostile size is refused by the reader or costs only memory, and the
// fuzzer's memory limit would report the latter as a finding.
constexpr uint64_t max_section_read = uint64_t{16} << 20;

inline void read_symbols(olib *obj, bool dynamic, std::vector<olib_symbol *> *syms) {
  const olib_target *t = obj->target;
  const int64_t bound = dynamic ? t->get_dynamic_symtab_upper_bound(obj) : t->get_symtab_upper_bound(obj);
  if (bound <= 0 || static_cast<uint64_t>(bound) > max_section_read) return;
  syms->assign(static_cast<size_t>(bound) / sizeof(olib_symbol *) + 1, nullptr);
  const int64_t count = dynamic ? t->canonicalize_dynamic_symtab(obj, syms->data()) : t->canonicalize_symtab(obj, syms->data());
  if (count < 0) {
    syms->clear();
    return;
  }
  // The table keeps its terminating null: its size tells the count.
  syms->resize(static_cast<size_t>(count) + 1);
  for (int64_t i = 0; i < count; i++) {
    olib_symbol *sym = (*syms)[static_cast<size_t>(i)];
    olib_symbol_info_record info;
    t->get_symbol_info(obj, sym, &info);
    bool hidden = false;
    t->get_symbol_version_string(obj, sym, false, &hidden);
  }
}

// Code sections whose lines are asked, and addresses asked in each (its
// start, middle and last byte): each look-up reads the whole line and
// debug information once, so a few keep an input quick.
constexpr unsigned max_line_sections = 4;
constexpr unsigned line_queries = 3;

// Reads the names an answer points at: they must be readable and
// terminated.
inline void touch(const char *file, const char *function) {
  volatile size_t n = (file != nullptr ? std::strlen(file) : 0) + (function != nullptr ? std::strlen(function) : 0);
  (void)n;
}

// Asks the source line of a few addresses of the first code sections, with
// the chain of inlined callers of each answer.
inline void read_lines(olib *obj, olib_symbol **symbols) {
  const olib_target *t = obj->target;
  unsigned sections = 0;
  for (olib_section *sec = obj->sections; sec != nullptr && sections < max_line_sections; sec = sec->next) {
    if ((sec->flags & SEC_CODE) == 0 || sec->size == 0) continue;
    sections++;
    for (unsigned q = 0; q < line_queries; q++) {
      const uint64_t offset = q == 0 ? 0 : q == 1 ? sec->size / 2 : sec->size - 1;
      const char *file = nullptr, *function = nullptr;
      unsigned line = 0, discriminator = 0;
      if (!t->find_nearest_line(obj, symbols, sec, offset, &file, &function, &line, &discriminator)) continue;
      touch(file, function);
      for (int depth = 0; depth < 64 && t->find_inliner_info(obj, &file, &function, &line); depth++)
        touch(file, function);
    }
  }
}

// Where the private-data printer writes when the caller gives no sink.
inline FILE *null_sink() {
  static FILE *sink = std::fopen("/dev/null", "w");
  return sink;
}

inline void read_object(olib *obj, FILE *sink = nullptr) {
  const olib_target *t = obj->target;
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_HAS_CONTENTS) != 0 && sec->size <= max_section_read &&
        (sec->rawsize <= max_section_read)) {
      uint8_t *contents = nullptr;
      olib_malloc_and_get_section(obj, sec, &contents);
      std::free(contents);
    }
    if (t->is_group_section(obj, sec)) t->group_name(obj, sec);
  }
  std::vector<olib_symbol *> syms;
  read_symbols(obj, false, &syms);
  for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next) {
    if ((sec->flags & SEC_RELOC) == 0) continue;
    const int64_t bound = t->get_reloc_upper_bound(obj, sec);
    if (bound <= 0 || static_cast<uint64_t>(bound) > max_section_read) continue;
    std::vector<olib_reloc *> relocs(static_cast<size_t>(bound) / sizeof(olib_reloc *) + 1);
    t->canonicalize_reloc(obj, sec, relocs.data(), syms.empty() ? nullptr : syms.data());
  }
  read_lines(obj, syms.empty() ? nullptr : syms.data());
  std::vector<olib_symbol *> dynsyms;
  read_symbols(obj, true, &dynsyms);
  const int64_t dyn_bound = t->get_dynamic_reloc_upper_bound(obj);
  if (dyn_bound > 0 && static_cast<uint64_t>(dyn_bound) <= max_section_read && !dynsyms.empty()) {
    std::vector<olib_reloc *> relocs(static_cast<size_t>(dyn_bound) / sizeof(olib_reloc *) + 1);
    t->canonicalize_dynamic_reloc(obj, relocs.data(), dynsyms.data());
    // The "name@plt" symbols read the PLT and its relocations again.
    olib_symbol *synthetic = nullptr;
    const int64_t made = t->get_synthetic_symtab(obj, syms.empty() ? 0 : int64_t(syms.size() - 1),
                                                 syms.empty() ? nullptr : syms.data(), int64_t(dynsyms.size() - 1),
                                                 dynsyms.data(), &synthetic);
    for (int64_t i = 0; i < made; i++) touch(synthetic[i].name, nullptr);
    std::free(synthetic);
  }
  uint32_t crc = 0;
  std::free(olib_get_debug_link_info(obj, &crc));
  size_t id_len = 0;
  uint8_t *id = nullptr;
  std::free(olib_get_alt_debug_link_info(obj, &id_len, &id));
  std::free(id);
  if (sink == nullptr) sink = null_sink();
  if (sink != nullptr) t->print_private_olib_data(obj, sink);
}

// Members and map entries looked at per archive: enough to reach every
// form of header and map, bounded so that one input stays quick.
constexpr unsigned max_members = 64;

inline void read_archive(olib *arch) {
  olib *member = nullptr;
  for (unsigned n = 0; n < max_members; n++) {
    member = olib_openr_next_archived_file(arch, member);
    if (member == nullptr) break;
    if (olib_check_format(member, olib_object)) read_object(member);
  }
  map_symbol *entry = nullptr;
  uint64_t index = ~uint64_t{0};
  for (unsigned n = 0; n < max_members; n++) {
    index = olib_get_next_mapent(arch, index, &entry);
    if (index == ~uint64_t{0}) break;
    olib *element = _olib_get_elt_at_filepos(arch, static_cast<int64_t>(entry->file_offset));
    if (element != nullptr && olib_check_format(element, olib_object)) read_object(element);
  }
}

// Reads one in-memory file as the format asked for (an object, a core file
// or an archive); true when it was recognised.
inline bool read_all(const uint8_t *data, size_t size, olib_format format) {
  memory_file file{data, size};
  olib *obj = olib_openr_iovec("input", nullptr, memory_open, &file, memory_pread, memory_close, memory_stat);
  if (obj == nullptr) return false;
  obj->flags |= OLIB_DECOMPRESS;
  const bool recognised = olib_check_format(obj, format);
  if (recognised) {
    if (format == olib_archive) {
      read_archive(obj);
    } else {
      read_object(obj);
      if (format == olib_core) {
        olib_core_file_failing_command(obj);
        olib_core_file_failing_signal(obj);
        olib_core_file_pid(obj);
      }
    }
  }
  olib_close(obj);
  return recognised;
}

inline void init_quietly() {
  static bool done = [] {
    olib_init();
    olib_set_error_handler(quiet);
    return true;
  }();
  (void)done;
}

}  // namespace olib_read_all
