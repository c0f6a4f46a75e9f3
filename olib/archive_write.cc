// Writing archives: when an archive handle opened for writing is closed, its
// member chain (archive_head, archive_next) is written as an "!<arch>" or
// "!<thin>" file: the symbol map built from the members' global symbols
// (SysV form, or the 64-bit form once a member lies past 4 GiB), the
// long-name table for names that do not fit the 16-byte header field, then
// every member with its header (members of a thin archive: headers only).
//
// The BSD map, the BSD name table and BSD 4.4 names are here for vectors that
// want them; the archive-capable vectors of this library use the SysV forms.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "olib/olib.h"
#include "support/filenames.h"

namespace {

// A member header is 60 bytes of text with fixed columns. The constants after this one are the
// starting columns of the fields, and the width of a field is the distance to the next start: the
// date has 28 - 16 = 12 characters, the size 58 - 48 = 10.
constexpr size_t ar_hdr_size = 60;
constexpr size_t hdr_date = 16, hdr_uid = 28, hdr_gid = 34, hdr_mode = 40, hdr_size = 48, hdr_fmag = 58;

// Members start at even file positions, so 7 becomes 8 and 8 stays 8. The layout computed for the
// map and the pad bytes written after the members both depend on this rounding.
uint64_t round_even(uint64_t x) { return x + (x & 1); }

// A short write counts as a failure, so callers only have to test the result.
bool write_all(olib *arch, const void *data, uint64_t size) {
  return olib_bwrite(data, static_cast<int64_t>(size), arch) == static_cast<int64_t>(size);
}

member_header_info *info_of(olib *member) { return static_cast<member_header_info *>(member->member_data); }

// Size of a member's data in the archive.
uint64_t arelt_size(olib *member) {
  // A member whose header data has not been set up yet counts as empty. The writer fills in
  // member_data for the whole chain before the sizes are used for offsets or copying.
  const member_header_info *info = info_of(member);
  return info != nullptr ? info->parsed_size : 0;
}

bool deterministic(const olib *arch) { return (arch->flags & OLIB_DETERMINISTIC_OUTPUT) != 0; }

// The name a member is filed under: its whole path or its base name.
const char *member_name(const olib *arch, const olib *member) {
  // A member without a file name yields null, which the name-table routines test for before they
  // measure the name.
  if (member->filename == nullptr) return nullptr;
  return (arch->flags & OLIB_FULL_MEMBER_PATHS) != 0 ? member->filename : lbasename(member->filename);
}

// A new header record for a member that is a file (or in memory).
member_header_info *header_from_filesystem(olib *arch, olib *member) {
  int64_t date = 0;
  long uid = 0, gid = 0;
  unsigned long mode = 0644;
  uint64_t size = 0;
  // An in-memory member has no file to stat, so it takes the current time, the ids of this process
  // and the default mode 0644.
  if ((member->flags & OLIB_IN_MEMORY) != 0) {
    date = static_cast<int64_t>(std::time(nullptr));
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
    size = static_cast<olib_in_memory *>(member->stream)->size;
  } else {
    struct stat st;
    if (member->filename == nullptr || stat(member->filename, &st) != 0) {
      olib_set_error(olib_error_system_call);
      return nullptr;
    }
    date = st.st_mtime;
    uid = static_cast<long>(st.st_uid);
    gid = static_cast<long>(st.st_gid);
    mode = st.st_mode;
    size = static_cast<uint64_t>(st.st_size);
  }
  // This overrides both branches above, so that the header no longer depends on when, by whom or
  // with which permissions the input was made. The size is kept, because it describes the data.
  if (deterministic(arch)) {
    date = 0;
    uid = 0;
    gid = 0;
    mode = 0644;
  }
  // The record and its 60-byte header text share one malloc block, with the header right behind
  // the record. A single free of info releases both, and arch_header must not be freed by itself.
  auto *info = static_cast<member_header_info *>(olib_zmalloc(sizeof(member_header_info) + ar_hdr_size));
  if (info == nullptr) return nullptr;
  char *hdr = reinterpret_cast<char *>(info + 1);
  // Spaces are the filler of every field. The name field stays blank here; the caller fills it
  // through the target's truncate_arname.
  std::memset(hdr, ' ', ar_hdr_size);
  _olib_ar_spacepad(hdr + hdr_date, hdr_uid - hdr_date, "%-12ld", static_cast<long>(date));
  _olib_ar_spacepad(hdr + hdr_uid, hdr_gid - hdr_uid, "%ld", uid);
  _olib_ar_spacepad(hdr + hdr_gid, hdr_mode - hdr_gid, "%ld", gid);
  // The mode is written in octal with its file-type bits when it comes from stat: a regular file
  // with permissions 0644 gives "100644" and two spaces.
  _olib_ar_spacepad(hdr + hdr_mode, hdr_size - hdr_mode, "%-8lo", static_cast<long>(mode));
  if (!_olib_ar_sizepad(hdr + hdr_size, hdr_fmag - hdr_size, size)) {
    std::free(info);
    return nullptr;
  }
  hdr[hdr_fmag] = '`';
  hdr[hdr_fmag + 1] = '\n';
  info->arch_header = hdr;
  info->parsed_size = size;
  return info;
}

// realpath of a name; for a file that does not exist yet (the archive being
// written), realpath of its directory followed by its base name.
std::string canonical_path(const char *name) {
  if (char *real = realpath(name, nullptr); real != nullptr) {
    std::string result(real);
    std::free(real);
    return result;
  }
  // Only the last component may be absent here. A bare name such as "libx.a" has base == name, so
  // "." is resolved in place of its directory. If the directory cannot be resolved either, the
  // name is returned as given.
  const char *base = lbasename(name);
  const std::string dir = base == name ? std::string(".") : std::string(name, static_cast<size_t>(base - name));
  if (char *real = realpath(dir.c_str(), nullptr); real != nullptr) {
    std::string result(real);
    std::free(real);
    result += '/';
    result += base;
    return result;
  }
  return name;
}

// PATH as seen from the directory of REFERENCE (both relative to the
// working directory), for the names of thin-archive members.
std::string adjust_relative_path(const char *path, const char *reference) {
  // Both names are made canonical, the common leading directories are dropped, and each directory
  // left in the reference becomes one "../". With "/w/obj/a.o" seen from "/w/out/libx.a", the
  // common part is "/w/", "out/" gives one "../", and the result is "../obj/a.o".
  const std::string pathc = canonical_path(path);
  const std::string refc = canonical_path(reference);
  size_t e1 = 0, e2 = 0;
  for (;;) {
    const size_t d1 = pathc.find('/', e1);
    const size_t d2 = refc.find('/', e2);
    // Only whole components followed by a slash are compared, so "ab/" does not match "abc/" and
    // the final file name is never taken as a shared directory.
    if (d1 == std::string::npos || d2 == std::string::npos || d1 - e1 != d2 - e2 ||
        filename_ncmp(pathc.c_str() + e1, refc.c_str() + e2, d1 - e1) != 0)
      break;
    e1 = d1 + 1;
    e2 = d2 + 1;
  }
  std::string result;
  for (size_t i = e2; i < refc.size(); i++) {
    if (refc[i] != '/') continue;
    if (i >= 2 && refc.compare(i - 2, 2, "..") == 0) {
      // The reference still climbs after canonicalisation: name the member
      // as it was given rather than guess the levels.
      return path;
    }
    result += "../";
  }
  return result + pathc.substr(e1);
}

// The file a thin-archive member names: the archive it was read from when
// that is a normal archive, else its own file.
const char *thin_member_file(const olib *member) {
  // A member inside a normal archive is not a file of its own, so a thin archive has to refer to
  // the containing archive. The name table then adds the member's position within that archive to
  // the reference.
  const olib *parent = member->parent_archive;
  if (parent != nullptr && !parent->is_thin_archive) return parent->filename;
  return member->filename;
}

bool is_absolute(const char *name) { return name != nullptr && name[0] == '/'; }

// The "plugin needed" note is printed once per process.
bool lto_note_printed = false;
void note_lto_slim(olib *member) {
  if (lto_note_printed) return;
  lto_note_printed = true;
  _olib_error_handler("%pB: plugin needed to handle lto object", member);
}

}  // namespace

// ---------------------------------------------------------------------------
// Header fields.

void _olib_ar_spacepad(char *field, size_t n, const char *format, long value) {
  // Header fields carry no terminating NUL, so the number is formatted in a buffer first and only
  // its characters are copied. A short value is filled up with spaces; a long one keeps its first
  // n characters, and no error is reported.
  char buf[24];  // room for any long with its sign
  std::snprintf(buf, sizeof buf, format, value);
  const size_t len = std::strlen(buf);
  if (len < n) {
    std::memcpy(field, buf, len);
    std::memset(field + len, ' ', n - len);
  } else {
    std::memcpy(field, buf, n);
  }
}

// Unlike _olib_ar_spacepad, this refuses a value that does not fit, because a cut size would make
// a reader look for the next header in the wrong place. The 10-character size field holds at most
// 9999999999.
bool _olib_ar_sizepad(char *field, size_t n, uint64_t size) {
  char buf[21];
  std::snprintf(buf, sizeof buf, "%-10lu", static_cast<unsigned long>(size));
  const size_t len = std::strlen(buf);
  if (len > n) {
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  std::memcpy(field, buf, len);
  std::memset(field + len, ' ', n - len);
  return true;
}

// Only the head is stored. The members must be linked through archive_next by the caller, and
// nothing is written until the archive contents are.
bool olib_set_archive_head(olib *arch, olib *first) {
  arch->archive_head = first;
  return true;
}

// ---------------------------------------------------------------------------
// Member names.

void olib_bsd_truncate_arname(olib *arch, const char *path, char *header) {
  // The base name is cut to the target's maximum, and the pad character marks the end of a shorter
  // one. The rest of the field is left untouched, so the caller must have filled it with spaces.
  const char *filename = lbasename(path);
  const size_t maxlen = arch->target->ar_max_namelen;
  size_t length = std::strlen(filename);
  if (length > maxlen) length = maxlen;
  std::memcpy(header, filename, length);
  if (length < maxlen) header[length] = arch->target->ar_pad_char;
}

// Works like the BSD variant, but keeps the object suffix when it cuts. With a limit of 15,
// "abcdefghijklmnopq.o" is first cut to "abcdefghijklmno", then its last two characters are
// replaced, giving "abcdefghijklm.o".
void olib_gnu_truncate_arname(olib *arch, const char *path, char *header) {
  const char *filename = lbasename(path);
  const size_t maxlen = arch->target->ar_max_namelen;
  const size_t full = std::strlen(filename);
  size_t length = full;
  if (length > maxlen) {
    length = maxlen;
    std::memcpy(header, filename, length);
    // A cut object name still ends in ".o".
    if (full >= 2 && filename[full - 2] == '.' && filename[full - 1] == 'o' && length >= 2) {
      header[length - 2] = '.';
      header[length - 1] = 'o';
    }
  } else {
    std::memcpy(header, filename, length);
  }
  // The test is against the 16-byte width of the field, not the target's limit, so a name of
  // exactly 15 characters still gets its end mark in the last column.
  if (length < 16) header[length] = arch->target->ar_pad_char;
}

// A name over the limit leaves the name field blank on purpose. The long-name table routine runs
// later and puts a reference to the table there, so this must be called before it.
void olib_dont_truncate_arname(olib *arch, const char *path, char *header) {
  if ((arch->flags & OLIB_TRADITIONAL_FORMAT) != 0) {
    olib_bsd_truncate_arname(arch, path, header);
    return;
  }
  const char *filename = (arch->flags & OLIB_FULL_MEMBER_PATHS) != 0 ? path : lbasename(path);
  if (filename == nullptr) return;
  const size_t length = std::strlen(filename);
  const size_t maxlen = arch->target->ar_max_namelen;
  if (length <= maxlen) std::memcpy(header, filename, length);
  if (length < maxlen || (length == maxlen && length < 16)) header[length] = arch->target->ar_pad_char;
}

// ---------------------------------------------------------------------------
// Long-name tables.

bool _olib_construct_extended_name_table(olib *arch, bool trailing_slash, char **tabloc, uint64_t *tablen) {
  // Runs over the chain twice: the first pass adds up the table size, the second fills the table
  // and writes the references into the member headers. Both passes must skip, share and cut names
  // by the same rules, or the second would not fit the space the first one measured.
  const size_t maxname = arch->target->ar_max_namelen;
  const bool traditional = (arch->flags & OLIB_TRADITIONAL_FORMAT) != 0;
  // Each entry ends in a newline, with a slash before it in the form that asks for one; this is
  // the count of those extra bytes.
  const size_t extra = trailing_slash ? 2 : 1;
  *tablen = 0;
  *tabloc = nullptr;
  uint64_t total = 0;
  // The thin-archive name of a member (adjusted to the archive's directory).
  auto thin_name = [&](olib *cur) -> std::string {
    const char *filename = thin_member_file(cur);
    // Adjusting makes sense only if both names are relative to the working directory. If either is
    // absolute, the member's name is stored as it is.
    if (!is_absolute(filename) && !is_absolute(arch->filename)) return adjust_relative_path(filename, arch->filename);
    return filename;
  };

  const char *last = nullptr;
  for (olib *cur = arch->archive_head; cur != nullptr; cur = cur->archive_next) {
    if (arch->is_thin_archive) {
      const char *filename = thin_member_file(cur);
      if (filename == nullptr) continue;
      // Neighbouring members that name the same file share one entry, as happens when several come
      // from one normal archive. Only the previous name is remembered, so the same file met again
      // after a different one gets a new entry.
      if (last != nullptr && filename_cmp(filename, last) == 0) continue;
      last = filename;
      total += thin_name(cur).size() + extra;
      continue;
    }
    const char *normal = member_name(arch, cur);
    if (normal == nullptr) continue;
    size_t thislen = std::strlen(normal);
    // In the traditional format a long name counts as cut to the limit. It therefore falls into
    // the header branch below and adds nothing to the table.
    if (thislen > maxname && traditional) thislen = maxname;
    if (thislen > maxname) {
      total += thislen + extra;
    } else if (member_header_info *info = info_of(cur); info != nullptr && info->arch_header != nullptr) {
      // A header copied from another archive may name the member through
      // that archive's table: put the plain name back.
      char *hdr = info->arch_header;
      const char pad = cur->target->ar_pad_char;
      // The header is touched only if it does not already hold the plain name with its end mark.
      // Without this, a reference such as "/18" into the table of the source archive would be
      // taken as an offset into the new one.
      if (filename_ncmp(normal, hdr, thislen) != 0 || (thislen < 16 && hdr[thislen] != pad)) {
        std::memcpy(hdr, normal, thislen);
        if (thislen < maxname || (thislen == maxname && thislen < 16)) hdr[thislen] = pad;
      }
    }
  }
  // With no long names the outputs stay null and 0, and the caller then writes no table member.
  if (total == 0) return true;

  auto *table = static_cast<char *>(olib_zalloc(arch, total));
  if (table == nullptr) return false;
  *tabloc = table;
  *tablen = total;
  char *strptr = table;
  last = nullptr;
  uint64_t last_stroff = 0;
  for (olib *cur = arch->archive_head; cur != nullptr; cur = cur->archive_next) {
    uint64_t stroff;
    if (arch->is_thin_archive) {
      const char *filename = thin_member_file(cur);
      if (filename == nullptr) continue;
      if (last != nullptr && filename_cmp(filename, last) == 0) {
        // The header still needs a reference of its own, so the offset of the shared entry is used
        // again and no text is added.
        stroff = last_stroff;
      } else {
        last = filename;
        const std::string name = thin_name(cur);
        stroff = static_cast<uint64_t>(strptr - table);
        last_stroff = stroff;
        std::memcpy(strptr, name.data(), name.size());
        strptr += name.size();
        if (trailing_slash) *strptr++ = '/';
        *strptr++ = '\n';
      }
    } else {
      const char *normal = member_name(arch, cur);
      if (normal == nullptr) continue;
      const size_t thislen = std::strlen(normal);
      if (thislen <= maxname || traditional) continue;
      stroff = static_cast<uint64_t>(strptr - table);
      std::memcpy(strptr, normal, thislen);
      strptr += thislen;
      if (trailing_slash) *strptr++ = '/';
      *strptr++ = '\n';
    }
    member_header_info *info = info_of(cur);
    if (info == nullptr || info->arch_header == nullptr) continue;
    char *hdr = info->arch_header;
    // The name field becomes the pad character followed by the decimal offset of the name. If a
    // 16-character name with "/" and newline comes first, it takes 18 bytes, so with "/" as pad
    // character the next long name is referred to as "/18".
    hdr[0] = arch->target->ar_pad_char;
    // A member nested in another archive also needs its place there, written after a colon. With
    // table offset 0 and origin 128 the field reads "/0:68", since the position stored is that of
    // the header, 60 bytes before the data. The copy is limited so that pad character, offset and
    // position stay within maxname.
    if (arch->is_thin_archive && cur->origin > 0) {
      char buf[24];
      const int len = std::snprintf(buf, sizeof buf, "%-ld:", static_cast<long>(stroff));
      const size_t used = static_cast<size_t>(len) < maxname - 1 ? static_cast<size_t>(len) : maxname - 1;
      std::memcpy(hdr + 1, buf, used);
      _olib_ar_spacepad(hdr + 1 + used, maxname - 1 - used, "%-ld",
                        static_cast<long>(cur->origin - ar_hdr_size));
    } else {
      _olib_ar_spacepad(hdr + 1, maxname - 1, "%-ld", static_cast<long>(stroff));
    }
  }
  return true;
}

bool _olib_archive_coff_construct_extended_name_table(olib *arch, char **tabloc, uint64_t *tablen,
                                                      const char **name) {
  *name = "//";
  return _olib_construct_extended_name_table(arch, true, tabloc, tablen);
}

bool _olib_archive_bsd_construct_extended_name_table(olib *arch, char **tabloc, uint64_t *tablen,
                                                     const char **name) {
  *name = "ARFILENAMES/";
  return _olib_construct_extended_name_table(arch, false, tabloc, tablen);
}

bool _olib_archive_bsd44_construct_extended_name_table(olib *arch, char **tabloc, uint64_t *tablen,
                                                       const char **name) {
  // This form has no table: the outputs stay empty and each long name is stored directly behind
  // its member's header. Here only the "#1/" marker and the reserved length are recorded;
  // _olib_bsd44_write_ar_hdr writes the name itself.
  const size_t maxname = arch->target->ar_max_namelen;
  *name = nullptr;
  *tabloc = nullptr;
  *tablen = 0;
  for (olib *cur = arch->archive_head; cur != nullptr; cur = cur->archive_next) {
    const char *normal = member_name(arch, cur);
    member_header_info *info = info_of(cur);
    if (normal == nullptr || info == nullptr || info->arch_header == nullptr) continue;
    const size_t len = std::strlen(normal);
    // A name with a space needs this form even if it is short, because spaces in the header field
    // are filler. Lengths are rounded up to a multiple of four: 17 characters reserve 20 bytes and
    // the field reads "#1/20". extra_size lets the BSD map count those bytes in its offsets.
    if (len > maxname || std::strchr(normal, ' ') != nullptr) {
      const uint64_t padded = (len + 3) & ~uint64_t{3};
      info->extra_size = padded;
      _olib_ar_spacepad(info->arch_header, 16, "#1/%lu", static_cast<long>(padded));
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Member headers.

bool _olib_generic_write_ar_hdr(olib *arch, olib *member) {
  // The header text must have been completed beforehand, including any long-name reference; it is
  // copied out unchanged.
  const member_header_info *info = info_of(member);
  if (info == nullptr || info->arch_header == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  return write_all(arch, info->arch_header, ar_hdr_size);
}

bool _olib_bsd44_write_ar_hdr(olib *arch, olib *member) {
  member_header_info *info = info_of(member);
  if (info == nullptr || info->arch_header == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  char *hdr = info->arch_header;
  // Headers without the marker hold their whole name and go out as they are.
  if (std::strncmp(hdr, "#1/", 3) != 0) return write_all(arch, hdr, ar_hdr_size);
  const char *fullname = member_name(arch, member);
  const size_t len = std::strlen(fullname);
  const uint64_t padded = (len + 3) & ~uint64_t{3};
  // The reserved length was fixed when the names were prepared and is already in the header and
  // the map offsets, so the name must not have changed since.
  if (padded != info->extra_size) olib_assert("archive", __LINE__);
  // The size field covers the stored name as well as the data: a 17-character name before 100
  // bytes of data gives 120. parsed_size keeps the data size alone, because the copying loop
  // relies on it.
  if (!_olib_ar_sizepad(hdr + hdr_size, hdr_fmag - hdr_size, info->parsed_size + padded)) return false;
  if (!write_all(arch, hdr, ar_hdr_size) || !write_all(arch, fullname, len)) return false;
  const char zeros[4] = {0, 0, 0, 0};
  return write_all(arch, zeros, padded - len);
}

// ---------------------------------------------------------------------------
// Symbol maps.

bool _olib_compute_and_write_armap(olib *arch, unsigned elength) {
  // Turns the length of the table text into the room its whole member takes, header and padding
  // included: 45 becomes 106. Zero stays zero, since an empty table is not written.
  if (elength != 0) elength = static_cast<unsigned>(round_even(uint64_t{elength} + ar_hdr_size));
  // Names are copied into the archive's pool and released after writing.
  void *const mark = olib_alloc(arch, 1);
  if (mark == nullptr) return false;

  std::vector<map_output_entry> map;
  map.reserve(1024);
  std::vector<olib_symbol *> syms;
  int64_t stridx = 0;
  bool ok = true;

  // Old BSD map members at the head of the chain are dropped before the new map is built. The
  // chain itself is changed, so the later copying loop does not write them either.
  while (arch->archive_head != nullptr && arch->archive_head->filename != nullptr &&
         std::strcmp(arch->archive_head->filename, "__.SYMDEF") == 0)
    arch->archive_head = arch->archive_head->archive_next;

  for (olib *cur = arch->archive_head; ok && cur != nullptr; cur = cur->archive_next) {
    // Members that are not objects, or have no symbols, add no entries but stay in the chain, and
    // the offset walk still counts their space.
    if (!olib_check_format(cur, olib_object) || (cur->flags & OLIB_HAS_SYMS) == 0) continue;
    if (cur->lto_slim_object) note_lto_slim(cur);
    const int64_t storage = cur->target->get_symtab_upper_bound(cur);
    if (storage < 0) {
      ok = false;
      break;
    }
    if (storage > 0) {
      // The upper bound is in bytes, so it is divided by the pointer size, with one slot to spare.
      // 80 bytes of 8-byte pointers give 11 slots. The vector is reused from member to member.
      syms.assign(static_cast<size_t>(storage) / sizeof(olib_symbol *) + 1, nullptr);
      const int64_t symcount = cur->target->canonicalize_symtab(cur, syms.data());
      if (symcount < 0) {
        ok = false;
        break;
      }
      for (int64_t i = 0; i < symcount; i++) {
        olib_symbol *sym = syms[static_cast<size_t>(i)];
        const uint32_t flags = sym->flags;
        olib_section *sec = sym->section;
        // The map lists what a member can supply to a link: global, weak, indirect and unique
        // symbols, and commons whatever their flags. Undefined symbols are left out even if they
        // are global.
        if (((flags & (SYM_GLOBAL | SYM_WEAK | SYM_INDIRECT | SYM_GNU_UNIQUE)) == 0 && !olib_is_com_section(sec)) ||
            olib_is_und_section(sec))
          continue;
        const size_t len = std::strlen(sym->name);
        auto *namep = static_cast<char **>(olib_alloc(arch, sizeof(char *)));
        auto *name = static_cast<char *>(olib_alloc(arch, len + 1));
        // Offsets into the string area are stored as 32-bit signed numbers, so the area may not
        // grow past INT32_MAX. Exceeding it is reported in the same way as a failed allocation.
        if (namep == nullptr || name == nullptr || stridx > INT32_MAX - static_cast<int64_t>(len) - 1) {
          olib_set_error(olib_error_no_memory);
          ok = false;
          break;
        }
        std::memcpy(name, sym->name, len + 1);
        *namep = name;
        if (std::strcmp(name, "__orvyn_lto_slim") == 0 || std::strcmp(name, "___orvyn_lto_slim") == 0)
          note_lto_slim(cur);
        // Entries are added in chain order, with all those of one member together.
        // walk_member_offsets depends on exactly this order.
        map.push_back(map_output_entry{namep, cur, static_cast<int32_t>(stridx)});
        stridx += static_cast<int64_t>(len) + 1;
      }
    }
    // The member's cached data can be given up here because the map holds its own copies of the
    // names. This keeps the symbols of a large archive from piling up in memory.
    if (ok && !cur->target->free_cached_info(cur)) ok = false;
  }
  if (ok)
    ok = arch->target->write_armap(arch, elength, map.data(), static_cast<unsigned>(map.size()),
                                   static_cast<int>(stridx));
  // Reached on failure as well as on success, so the pool space is given back either way.
  olib_release(arch, mark);
  return ok;
}

namespace {

// Writes a map member's header.
bool write_map_header(olib *arch, const char *name, int64_t date, uint64_t size) {
  char hdr[ar_hdr_size];
  std::memset(hdr, ' ', ar_hdr_size);
  // The name is copied without its NUL and without a length check, so it must fit the 16-byte
  // field.
  std::memcpy(hdr, name, std::strlen(name));
  _olib_ar_spacepad(hdr + hdr_date, hdr_uid - hdr_date, "%ld", static_cast<long>(date));
  _olib_ar_spacepad(hdr + hdr_uid, hdr_gid - hdr_uid, "%ld", 0);
  _olib_ar_spacepad(hdr + hdr_gid, hdr_mode - hdr_gid, "%ld", 0);
  _olib_ar_spacepad(hdr + hdr_mode, hdr_size - hdr_mode, "%-7lo", 0);
  if (!_olib_ar_sizepad(hdr + hdr_size, hdr_fmag - hdr_size, size)) return false;
  hdr[hdr_fmag] = '`';
  hdr[hdr_fmag + 1] = '\n';
  return write_all(arch, hdr, ar_hdr_size);
}

int64_t map_date(const olib *arch) { return deterministic(arch) ? 0 : static_cast<int64_t>(std::time(nullptr)); }

// Calls fn(offset) for each map entry with the header offset of its member,
// members laid out from `first` on; false when fn refuses.
template <typename Fn>
bool walk_member_offsets(olib *arch, map_output_entry *map, unsigned count, uint64_t first, bool with_extra,
                         Fn fn) {
  // Walks chain and map side by side, so the entries must be in chain order. A member starting at
  // 100 with 33 bytes of data puts the next one at 100 + 33 + 60 = 193, rounded to 194. In a thin
  // archive only the 60-byte header counts. The walk stops once the last entry is served.
  uint64_t offset = first;
  unsigned i = 0;
  for (olib *cur = arch->archive_head; cur != nullptr && i < count; cur = cur->archive_next) {
    while (i < count && map[i].member == cur) {
      if (!fn(offset)) return false;
      i++;
    }
    uint64_t size = arch->is_thin_archive ? 0 : arelt_size(cur);
    if (with_extra && info_of(cur) != nullptr) size += info_of(cur)->extra_size;
    offset = round_even(offset + size + ar_hdr_size);
  }
  return true;
}

// The strings follow in the same order as the offsets, each with its NUL, because a reader of the
// SysV forms pairs them by position.
bool write_names(olib *arch, map_output_entry *map, unsigned count) {
  for (unsigned i = 0; i < count; i++)
    if (!write_all(arch, *map[i].name, std::strlen(*map[i].name) + 1)) return false;
  return true;
}

}  // namespace

bool _olib_coff_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned symbol_count,
                            int stridx) {
  // The map is a 4-byte count, a 4-byte offset per symbol and the strings. Two symbols "foo" and
  // "bar" give 4 + 8 + 8 = 20. Without a name table the first member then lies at 20 + 60 + 8 =
  // 88, after the magic and the map's own header.
  uint64_t mapsize = 4 + 4 * uint64_t{symbol_count} + static_cast<uint64_t>(stridx);
  const bool padit = (mapsize & 1) != 0;
  if (padit) mapsize++;
  const uint64_t first = mapsize + elength + ar_hdr_size + 8;
  bool needs_64 = false;
  // A trial walk that writes nothing. The choice must be made before the first byte goes out, as
  // the 64-bit form has another header name and size. The result is ignored because a false one
  // only means the walk stopped early at a large offset.
  walk_member_offsets(arch, map, symbol_count, first, false, [&](uint64_t offset) {
    if (offset > 0xffffffffu) needs_64 = true;
    return !needs_64;
  });
  if (needs_64) return _olib_archive_64_bit_write_armap(arch, elength, map, symbol_count, stridx);

  if (!write_map_header(arch, "/", map_date(arch), mapsize)) return false;
  uint8_t word[4];
  olib_putb32(symbol_count, word);
  if (!write_all(arch, word, 4)) return false;
  // The second walk repeats the same layout, this time writing each offset in big-endian order.
  const bool offsets_ok = walk_member_offsets(arch, map, symbol_count, first, false, [&](uint64_t offset) {
    if (offset > 0xffffffffu) {
      olib_set_error(olib_error_file_truncated);
      return false;
    }
    olib_putb32(offset, word);
    return write_all(arch, word, 4);
  });
  if (!offsets_ok || !write_names(arch, map, symbol_count)) return false;
  return !padit || write_all(arch, "", 1);
}

bool _olib_archive_64_bit_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned symbol_count,
                                      int stridx) {
  // Like the 32-bit form with 8-byte words, but padded to a multiple of eight. Three symbols with
  // 9 bytes of strings need 8 + 24 + 9 = 41, so 48 is recorded and 7 zero bytes follow the
  // strings.
  const uint64_t unpadded = 8 + 8 * uint64_t{symbol_count} + static_cast<uint64_t>(stridx);
  const uint64_t mapsize = (unpadded + 7) & ~uint64_t{7};
  const uint64_t first = mapsize + elength + ar_hdr_size + 8;
  // Deterministic output stamps this map with 0 like every other header.
  if (!write_map_header(arch, "/SYM64/", map_date(arch), mapsize)) return false;
  uint8_t word[8];
  olib_putb64(symbol_count, word);
  if (!write_all(arch, word, 8)) return false;
  const bool offsets_ok = walk_member_offsets(arch, map, symbol_count, first, false, [&](uint64_t offset) {
    olib_putb64(offset, word);
    return write_all(arch, word, 8);
  });
  if (!offsets_ok || !write_names(arch, map, symbol_count)) return false;
  const char zeros[8] = {};
  return write_all(arch, zeros, mapsize - unpadded);
}

bool _olib_bsd_write_armap(olib *arch, unsigned elength, map_output_entry *map, unsigned orl_count, int stridx) {
  // Two length words surround the entries: the byte size of the entry table, the 8-byte entries,
  // the size of the strings, then the strings. Two symbols with 7 bytes of strings give 16 + 8 + 8
  // = 32.
  const uint64_t stringsize = round_even(static_cast<uint64_t>(stridx));
  const uint64_t mapsize = 8 * uint64_t{orl_count} + stringsize + 8;
  const uint64_t first = mapsize + elength + ar_hdr_size + 8;
  bool needs_64 = false;
  // Long BSD 4.4 names lie between header and data, so these walks include extra_size, which the
  // SysV forms leave out.
  walk_member_offsets(arch, map, orl_count, first, true, [&](uint64_t offset) {
    if (offset > 0xffffffffu) needs_64 = true;
    return !needs_64;
  });
  if (needs_64) return _olib_archive_64_bit_write_armap(arch, elength, map, orl_count, stridx);

  archive_state *state = olib_ardata(arch);
  int64_t timestamp = 0;
  long uid = 0, gid = 0;
  if (!deterministic(arch)) {
    struct stat st;
    // The stamp is set 60 seconds ahead of the file's time, because the rest of the archive is
    // still to be written and will move that time on. A map dated earlier than its file would be
    // taken as out of date.
    if (olib_stat(arch, &st) == 0) timestamp = st.st_mtime + 60;
    uid = static_cast<long>(getuid());
    gid = static_cast<long>(getgid());
  }
  if (state != nullptr) {
    // Remembered for _olib_archive_bsd_update_armap_timestamp: the stamp to compare with, and the
    // position of the date field, 8 bytes of magic plus 16, which is 24.
    state->armap_timestamp = timestamp;
    state->armap_datepos = 8 + hdr_date;
  }
  char hdr[ar_hdr_size];
  std::memset(hdr, ' ', ar_hdr_size);
  std::memcpy(hdr, "__.SYMDEF", 9);
  _olib_ar_spacepad(hdr + hdr_date, hdr_uid - hdr_date, "%ld", static_cast<long>(timestamp));
  _olib_ar_spacepad(hdr + hdr_uid, hdr_gid - hdr_uid, "%ld", uid);
  _olib_ar_spacepad(hdr + hdr_gid, hdr_mode - hdr_gid, "%ld", gid);
  if (!_olib_ar_sizepad(hdr + hdr_size, hdr_fmag - hdr_size, mapsize)) return false;
  hdr[hdr_fmag] = '`';
  hdr[hdr_fmag + 1] = '\n';
  if (!write_all(arch, hdr, ar_hdr_size)) return false;
  uint8_t word[4];
  arch->target->h_put_32(8 * uint64_t{orl_count}, word);
  if (!write_all(arch, word, 4)) return false;
  unsigned i = 0;
  const bool offsets_ok = walk_member_offsets(arch, map, orl_count, first, true, [&](uint64_t offset) {
    uint8_t entry[8];
    // The callback receives only the offset, so i keeps step with the walk to find the entry's
    // string position. Unlike the SysV forms, each entry names its string explicitly, and numbers
    // are in the target's byte order.
    arch->target->h_put_32(static_cast<uint64_t>(map[i].namidx), entry);
    arch->target->h_put_32(offset, entry + 4);
    i++;
    return write_all(arch, entry, 8);
  });
  if (!offsets_ok) return false;
  arch->target->h_put_32(stringsize, word);
  if (!write_all(arch, word, 4) || !write_names(arch, map, orl_count)) return false;
  return (stridx & 1) == 0 || write_all(arch, "", 1);
}

// True ends the caller's loop, false means the stamp was rewritten and must be checked again.
// Input or output errors are reported but also return true, so they do not make the archive fail.
bool _olib_archive_bsd_update_armap_timestamp(olib *arch) {
  if (deterministic(arch)) return true;
  archive_state *state = olib_ardata(arch);
  // Buffered data must reach the file first, or the time read below would not include those
  // writes.
  olib_flush(arch);
  struct stat st;
  if (olib_stat(arch, &st) == -1) {
    olib_perror("Reading archive file mod timestamp");
    return true;
  }
  if (state == nullptr || st.st_mtime <= state->armap_timestamp) return true;
  state->armap_timestamp = st.st_mtime + 60;
  // Only the 12-byte date field is overwritten in place. That write moves the file's time as well,
  // which is why the result asks for another check.
  char field[12];
  _olib_ar_spacepad(field, sizeof field, "%ld", static_cast<long>(state->armap_timestamp));
  if (olib_seek(arch, state->armap_datepos, SEEK_SET) != 0 || !write_all(arch, field, sizeof field)) {
    olib_perror("Writing updated armap timestamp");
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// The whole archive.

bool _olib_write_archive_contents(olib *arch) {
  const bool makemap = arch->has_armap;
  bool hasobjects = false;
  for (olib *cur = arch->archive_head; cur != nullptr; cur = cur->archive_next) {
    // Members are read back for their symbols and data, so a handle open for writing cannot be
    // one.
    if (cur->direction == write_direction || cur->direction == both_direction) {
      olib_set_error(olib_error_invalid_operation);
      olib_set_input_error(cur, olib_get_error());
      return false;
    }
    // Members that already carry header data, such as those taken from another archive, keep it.
    // For the others the short name must go in now, before the name table adds its references to
    // the headers.
    if (cur->member_data == nullptr) {
      member_header_info *info = header_from_filesystem(arch, cur);
      if (info == nullptr) {
        olib_set_input_error(cur, olib_get_error());
        return false;
      }
      cur->member_data = info;
      if (cur->filename != nullptr) arch->target->truncate_arname(arch, cur->filename, info->arch_header);
    }
    // One recognised object is enough to call for a map, so the check stops at the first.
    if (makemap && !hasobjects && olib_check_format(cur, olib_object)) hasobjects = true;
  }

  char *etable = nullptr;
  uint64_t elength = 0;
  const char *ename = nullptr;
  // The table is built before anything is written, because its size shifts the member positions
  // recorded in the map and its references must be in the headers.
  if (!arch->target->construct_extended_name_table(arch, &etable, &elength, &ename)) return false;
  // The length is passed on as unsigned and grows by a header and a pad byte there; the margin
  // keeps that sum from wrapping.
  if (elength > UINT_MAX - 2 * ar_hdr_size) {
    olib_set_error(olib_error_file_too_big);
    return false;
  }
  if (olib_seek(arch, 0, SEEK_SET) != 0) return false;
  if (!write_all(arch, arch->is_thin_archive ? "!<thin>\n" : "!<arch>\n", 8)) return false;
  // The map goes directly after the 8-byte magic, with the name table behind it. The offsets in
  // the map were computed for this order.
  if (makemap && hasobjects && !_olib_compute_and_write_armap(arch, static_cast<unsigned>(elength))) return false;

  if (elength != 0) {
    char hdr[ar_hdr_size];
    std::memset(hdr, ' ', ar_hdr_size);
    std::memcpy(hdr, ename, std::strlen(ename));
    // The recorded size includes the pad byte, unlike that of ordinary members: a 45-byte table is
    // listed as 46 and ends in an extra newline.
    if (!_olib_ar_sizepad(hdr + hdr_size, hdr_fmag - hdr_size, round_even(elength))) return false;
    hdr[hdr_fmag] = '`';
    hdr[hdr_fmag + 1] = '\n';
    if (!write_all(arch, hdr, ar_hdr_size) || !write_all(arch, etable, elength)) return false;
    if ((elength & 1) != 0 && !write_all(arch, "\n", 1)) return false;
  }

  std::vector<uint8_t> buffer(8192);
  for (olib *cur = arch->archive_head; cur != nullptr; cur = cur->archive_next) {
    // The header is written through the member's own target, while the map and the name table come
    // from the archive's.
    if (!cur->target->write_ar_hdr(arch, cur)) return false;
    if (arch->is_thin_archive) continue;
    if (olib_seek(cur, 0, SEEK_SET) != 0) {
      olib_set_input_error(cur, olib_get_error());
      return false;
    }
    // Exactly the size given in the header is copied. The newline after odd data is not part of
    // that size, but it keeps the next header at the even position the map expects.
    uint64_t remaining = arelt_size(cur);
    const bool odd = (remaining & 1) != 0;
    while (remaining != 0) {
      const uint64_t chunk = remaining < buffer.size() ? remaining : buffer.size();
      if (olib_bread(buffer.data(), static_cast<int64_t>(chunk), cur) != static_cast<int64_t>(chunk)) {
        // A file that ends early may leave no useful error behind, so it is reported as truncated.
        // Other errors from the read are kept.
        if (olib_get_error() == olib_error_no_error || olib_get_error() == olib_error_invalid_operation)
          olib_set_error(olib_error_file_truncated);
        olib_set_input_error(cur, olib_get_error());
        return false;
      }
      if (!write_all(arch, buffer.data(), chunk)) return false;
      remaining -= chunk;
    }
    if (odd && !write_all(arch, "\n", 1)) return false;
  }

  if (makemap && hasobjects) {
    // Each rewrite of the stamp changes the file again, so the check is repeated, at most five
    // times. Running out of tries does not fail the archive.
    for (int tries = 0; tries < 5; tries++) {
      if (arch->target->update_armap_timestamp(arch)) break;
      _olib_error_handler("warning: writing archive was slow: rewriting timestamp");
    }
  }
  return true;
}
