// Separate debug files: reading .gnu_debuglink and .gnu_debugaltlink, the
// object's build id, the search for a matching debug file, and building a
// .gnu_debuglink section for an output.
//
// The names come from files we did not write. A name taken from an input is
// only ever looked up as a plain base name inside the directories we chose:
// one with a "/" in it, or "..", could walk anywhere, so it is not opened.
// Only regular files are opened, so a name cannot make us read a device or
// block on a FIFO.
#include "olib/debuglink.h"

#include <sys/stat.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/olib.h"
#include "support/filenames.h"

namespace {

constexpr std::array<uint32_t, 256> crc32_table = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}();

// The smallest build-id note: header, "GNU\0" and a one-byte id. Ids of any
// length the linker can write (16-byte md5/uuid, 20-byte sha1, a given hex
// string) pass.
constexpr uint64_t min_build_id_note_size = 12 + 4 + 1;

bool is_regular_file(const std::string &path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name read from an input that would leave the directory it is put in.
bool escapes_directory(const char *name) {
  return std::strchr(name, '/') != nullptr || std::strcmp(name, "..") == 0;
}

// The CRC-32 of a whole file, false when it cannot be read.
bool file_crc32(const char *path, uint32_t *crc) {
  FILE *f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint32_t value = 0;
  uint8_t block[8192];
  size_t count;
  while ((count = std::fread(block, 1, sizeof block, f)) > 0) value = olib_calc_gnu_debuglink_crc32(value, block, count);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  *crc = value;
  return ok;
}

// The contents of a named section of at least min_size bytes that is
// smaller than the whole file (when its size is known), or null.
uint8_t *read_link_section(olib *obj, const char *name, uint64_t *size) {
  olib_section *sec = olib_get_section_by_name(obj, name);
  if (sec == nullptr) return nullptr;
  *size = sec->size;
  const uint64_t file_size = olib_get_file_size(obj);
  if (*size < 8 || (file_size != 0 && *size >= file_size)) return nullptr;
  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, sec, &contents)) return nullptr;
  return contents;
}

const olib_build_id *get_build_id(olib *obj) {
  if (obj->build_id != nullptr && obj->build_id->size != 0) return obj->build_id;
  olib_section *sec = olib_get_section_by_name(obj, ".note.gnu.build-id");
  if (sec == nullptr) {
    olib_set_error(olib_error_no_debug_section);
    return nullptr;
  }
  if (sec->size < min_build_id_note_size) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, sec, &contents)) return nullptr;
  const uint64_t size = sec->size;
  const uint64_t namesz = obj->target->h_get_32(contents);
  const uint64_t descsz = obj->target->h_get_32(contents + 4);
  const uint64_t type = obj->target->h_get_32(contents + 8);
  if (descsz == 0 || descsz > 0x7ffffffe || type != 3 || namesz != 4 ||
      std::memcmp(contents + 12, "GNU", 4) != 0 || 16 + descsz > size) {
    std::free(contents);
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  auto *id = static_cast<olib_build_id *>(olib_alloc(obj, sizeof(olib_build_id) + descsz));
  if (id == nullptr) {
    std::free(contents);
    return nullptr;
  }
  id->size = descsz;
  std::memcpy(id->data, contents + 16, descsz);
  obj->build_id = id;
  std::free(contents);
  return id;
}

// ".build-id/xx/rest.debug" for the object's build id.
char *build_id_file_name(olib *obj, void *) {
  if (obj->filename == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  const olib_build_id *id = get_build_id(obj);
  if (id == nullptr) return nullptr;
  static constexpr char hex[] = "0123456789abcdef";
  std::string name = ".build-id/";
  for (uint64_t i = 0; i < id->size; i++) {
    name += hex[id->data[i] >> 4];
    name += hex[id->data[i] & 0xf];
    if (i == 0) name += '/';
  }
  name += ".debug";
  return strdup(name.c_str());
}

char *debuglink_base_name(olib *obj, void *crc) { return olib_get_debug_link_info(obj, static_cast<uint32_t *>(crc)); }

char *altlink_base_name(olib *obj, void *) {
  size_t len = 0;
  uint8_t *id = nullptr;
  char *name = olib_get_alt_debug_link_info(obj, &len, &id);
  std::free(id);
  return name;
}

bool crc_matches(const std::string &path, void *crc) {
  uint32_t file_crc;
  return file_crc32(path.c_str(), &file_crc) && file_crc == *static_cast<uint32_t *>(crc);
}

bool readable(const std::string &path, void *) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

bool build_id_matches(const std::string &path, void *wanted_obj) {
  const olib_build_id *wanted = static_cast<olib *>(wanted_obj)->build_id;
  olib *candidate = olib_openr(path.c_str(), nullptr);
  if (candidate == nullptr) return false;
  bool ok = false;
  if (olib_check_format(candidate, olib_object)) {
    const olib_build_id *id = get_build_id(candidate);
    ok = id != nullptr && wanted != nullptr && id->size == wanted->size &&
         std::memcmp(id->data, wanted->data, id->size) == 0;
  }
  olib_close(candidate);
  return ok;
}

// The directory part of a path, up to and including its last "/".
std::string directory_of(const char *path) {
  const char *slash = std::strrchr(path, '/');
  return slash != nullptr ? std::string(path, slash + 1 - path) : std::string();
}

char *find_separate_debug_file(olib *obj, const char *debug_dir, bool include_dirs,
                               char *(*get_base_name)(olib *obj, void *data),
                               bool (*check)(const std::string &path, void *data), void *data) {
  OLIB_ASSERT(obj != nullptr);
  if (obj == nullptr) return nullptr;
  if (obj->filename == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  if (debug_dir == nullptr) debug_dir = ".";
  char *base_name = get_base_name(obj, data);
  if (base_name == nullptr) return nullptr;
  const std::string base = base_name;
  std::free(base_name);
  if (base.empty()) {
    olib_set_error(olib_error_no_debug_section);
    return nullptr;
  }
  // Build-id names are made here from hex digits; the others come from the
  // input and may only name a file inside the directories searched.
  if (include_dirs && escapes_directory(base.c_str())) return nullptr;

  const std::string dir = include_dirs ? directory_of(obj->filename) : std::string();
  char *real = lrealpath(obj->filename);
  const std::string canon = real != nullptr ? directory_of(real) : std::string();
  std::free(real);

  const std::string debug = debug_dir;
  const bool dir_needs_slash = debug.size() > 1 && debug.back() != '/';
  std::string last = debug;
  if (include_dirs) {
    if (dir_needs_slash && (canon.empty() || canon[0] != '/')) last += '/';
    last += canon;
  } else if (dir_needs_slash) {
    last += '/';
  }
  const std::string canon_or_root = include_dirs ? canon : "/";
  const std::string candidates[] = {
      dir + base,
      dir + ".debug/" + base,
      "/usr/lib/debug" + canon_or_root + base,
      "/usr/lib/debug/usr" + canon_or_root + base,
      last + base,
  };
  for (const std::string &path : candidates)
    if (is_regular_file(path) && check(path, data)) return strdup(path.c_str());
  return nullptr;
}

}  // namespace

uint32_t olib_calc_gnu_debuglink_crc32(uint32_t crc, const uint8_t *buf, size_t len) {
  crc = ~crc;
  for (size_t i = 0; i < len; i++) crc = crc32_table[(crc ^ buf[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

char *olib_get_debug_link_info(olib *obj, uint32_t *crc) {
  OLIB_ASSERT(obj != nullptr);
  OLIB_ASSERT(crc != nullptr);
  if (obj == nullptr || crc == nullptr) return nullptr;
  uint64_t size = 0;
  uint8_t *contents = read_link_section(obj, ".gnu_debuglink", &size);
  if (contents == nullptr) return nullptr;
  const uint64_t name_len = strnlen(reinterpret_cast<char *>(contents), size);
  const uint64_t crc_offset = (name_len + 1 + 3) & ~uint64_t{3};
  if (crc_offset + 4 > size) {
    std::free(contents);
    return nullptr;
  }
  *crc = static_cast<uint32_t>(obj->target->get_32(contents + crc_offset));
  return reinterpret_cast<char *>(contents);
}

char *olib_get_alt_debug_link_info(olib *obj, size_t *build_id_len, uint8_t **build_id) {
  OLIB_ASSERT(obj != nullptr);
  OLIB_ASSERT(build_id_len != nullptr);
  OLIB_ASSERT(build_id != nullptr);
  if (obj == nullptr || build_id_len == nullptr || build_id == nullptr) return nullptr;
  uint64_t size = 0;
  uint8_t *contents = read_link_section(obj, ".gnu_debugaltlink", &size);
  if (contents == nullptr) return nullptr;
  const uint64_t id_offset = strnlen(reinterpret_cast<char *>(contents), size) + 1;
  if (id_offset >= size) {
    std::free(contents);
    return nullptr;
  }
  const size_t len = size - id_offset;
  auto *id = static_cast<uint8_t *>(std::malloc(len));
  if (id == nullptr) {
    olib_set_error(olib_error_no_memory);
    std::free(contents);
    return nullptr;
  }
  std::memcpy(id, contents + id_offset, len);
  *build_id_len = len;
  *build_id = id;
  return reinterpret_cast<char *>(contents);
}

char *olib_follow_gnu_debuglink(olib *obj, const char *debug_dir) {
  uint32_t crc = 0;
  return find_separate_debug_file(obj, debug_dir, true, debuglink_base_name, crc_matches, &crc);
}

char *olib_follow_gnu_debugaltlink(olib *obj, const char *debug_dir) {
  return find_separate_debug_file(obj, debug_dir, true, altlink_base_name, readable, nullptr);
}

char *olib_follow_build_id_debuglink(olib *obj, const char *debug_dir) {
  return find_separate_debug_file(obj, debug_dir, false, build_id_file_name, build_id_matches, obj);
}

namespace {
// Name, NUL and padding to a multiple of 4, then the 4-byte CRC.
uint64_t debuglink_size(const char *base) { return ((std::strlen(base) + 4) & ~uint64_t{3}) + 4; }
}  // namespace

olib_section *olib_create_gnu_debuglink_section(olib *obj, const char *filename) {
  if (obj == nullptr || filename == nullptr || olib_get_section_by_name(obj, ".gnu_debuglink") != nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  olib_section *sec =
      olib_make_section_with_flags(obj, ".gnu_debuglink", SEC_HAS_CONTENTS | SEC_READONLY | SEC_DEBUGGING);
  if (sec == nullptr) return nullptr;
  if (!olib_set_section_size(sec, debuglink_size(lbasename(filename)))) return nullptr;
  sec->alignment_power = 2;
  return sec;
}

bool olib_fill_in_gnu_debuglink_section(olib *obj, olib_section *sec, const char *filename) {
  if (obj == nullptr || sec == nullptr || filename == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  uint32_t crc;
  if (!file_crc32(filename, &crc)) {
    olib_set_error(olib_error_system_call);
    return false;
  }
  const char *base = lbasename(filename);
  const uint64_t size = debuglink_size(base);
  std::string contents(size, '\0');
  std::memcpy(contents.data(), base, std::strlen(base));
  obj->target->put_32(crc, contents.data() + size - 4);
  return olib_set_section_contents(obj, sec, contents.data(), 0, size);
}
