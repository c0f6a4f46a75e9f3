// Reading archives: recognition, the symbol map (SysV, 64-bit and BSD
// forms), the long-name table, member headers, opening members (cached by
// the position of their header), members of thin archives from the file
// system, and the clean-up when an archive or a member is closed.
//
// Every size and offset comes from a file we did not write, so each is
// checked against what was actually read and against the file size before
// it is used: a map or table is read whole into memory with one NUL past its
// end, so that a last name without its terminator still ends inside it, and
// a member whose data would run past the archive is refused before anything
// reads it. Thin archives name other files, which may be archives naming
// this one in turn: a nested archive that is already open on the way here
// is refused instead of being opened again without end.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "olib/olib.h"
#include "olib/olib_link.h"
#include "support/filenames.h"
#include "support/htab.h"

namespace {

// Widths of the other header fields come from subtracting neighbouring offsets below: the size
// field, for example, is 58 - 48 = 10 characters wide. The name field starts at offset 0.
constexpr size_t ar_hdr_size = 60;
constexpr size_t ar_name_size = 16;
// The two bytes that close a member header. The header reader compares them to tell a real header
// from stray bytes at a wrong position.
constexpr char ar_fmag[2] = {'`', '\n'};

// Field offsets of the 60-byte member header.
constexpr size_t hdr_date = 16, hdr_uid = 28, hdr_gid = 34, hdr_mode = 40, hdr_size = 48, hdr_fmag = 58;

// The name must not be longer than 16 bytes, since that many bytes of the header field are
// compared without a length check.
bool name_is(const char *field, std::string_view name) {
  // A special member name padded with spaces to the 16-byte field.
  if (std::memcmp(field, name.data(), name.size()) != 0) return false;
  // The padding test keeps short names apart from longer ones that begin the same way: "/" matches
  // a slash and 15 spaces, but not "//" or "/SYM64/".
  for (size_t i = name.size(); i < ar_name_size; i++)
    if (field[i] != ' ') return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses decimal digits at text[0..limit): true with the value when at least
// one digit was there and the value fits; *end gets the index after them.
bool parse_decimal(const char *text, size_t limit, uint64_t *value, size_t *end) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < limit && is_digit(text[i])) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tests before multiplying, so v cannot wrap. With v = 1844674407370955161 a digit 5 still
    // fits and gives the largest 64-bit value, while a digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (~uint64_t{0} - digit) / 10) return false;
    v = v * 10 + digit;
    i++;
  }
  // On failure neither *value nor *end is written, so a caller must look at the result before
  // using them.
  if (i == 0) return false;
  *value = v;
  if (end != nullptr) *end = i;
  return true;
}

// A numeric header field: leading spaces, digits in the given base, then
// spaces up to the field's end. Returns false when there are no digits.
bool parse_field(const char *field, size_t n, unsigned base, uint64_t *value) {
  size_t i = 0;
  while (i < n && field[i] == ' ') i++;
  uint64_t v = 0;
  size_t digits = 0;
  // The scan stops at the first character that is not a digit of the base. In base 8, "100644  "
  // yields 33188 and the two spaces end the number.
  for (; i < n; i++, digits++) {
    const char c = field[i];
    unsigned d;
    if (c >= '0' && c <= '9')
      d = static_cast<unsigned>(c - '0');
    else
      break;
    // In base 8 the characters 8 and 9 end the number in the same way as a space does.
    if (d >= base) break;
    if (v > (~uint64_t{0} - d) / base) return false;
    v = v * base + d;
  }
  // A blank field is a failure, not a zero, and *value is left as it was.
  if (digits == 0) return false;
  *value = v;
  return true;
}

// The size of the file behind the handle, 0 when unknown.
uint64_t known_size(olib *obj) { return olib_get_file_size(obj); }

bool read_exact(olib *obj, void *buffer, uint64_t size) {
  // olib_bread takes and returns signed counts, so a size above INT64_MAX has to be refused before
  // the cast would turn it negative.
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  // A short read counts as failure. The error code is left as the read set it, and callers that
  // want another code replace it themselves.
  return olib_bread(buffer, static_cast<int64_t>(size), obj) == static_cast<int64_t>(size);
}

// A short read is "malformed archive" unless the system failed.
void set_malformed_unless_system(void) {
  if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_malformed_archive);
}

// Members start at even positions, so 161 becomes 162 and 162 stays. The largest 64-bit value
// wraps to 0, which callers working on unchecked sums have to test for.
uint64_t round_even(uint64_t x) { return x + (x & 1); }

// Reads the header at the current position through the target's slot.
member_header_info *read_header(olib *obj) {
  // The caller owns the result: it either frees it with std::free or hands it to a member as
  // member_data. Afterwards the archive stands at the first byte after the header and any name
  // stored behind it.
  return static_cast<member_header_info *>(obj->target->read_ar_hdr(obj));
}

// The entries of a SysV or 64-bit map: offsets of `width` bytes (big-endian)
// and the string area, which must end in the NUL placed after it.
void fill_map(archive_state *state, map_symbol *entries, uint64_t count, const uint8_t *raw_offsets,
              unsigned width, char *strings, uint64_t string_size) {
  // The map has no name offsets: the first name belongs to the first offset, the second to the
  // second, and so on. The cursor therefore walks the string area in step with the offsets.
  char *cursor = strings;
  char *const end = strings + string_size;
  for (uint64_t i = 0; i < count; i++) {
    entries[i].file_offset =
        width == 4 ? olib_getb32(raw_offsets + 4 * i) : olib_getb64(raw_offsets + 8 * i);
    entries[i].name = cursor;
    // Names past the end of the area all point to its final empty string.
    const size_t len = std::strlen(cursor);
    cursor += len;
    // Steps over the NUL but not past the final one. With the area "a", NUL, "b", NUL (size 4) the
    // cursor goes 0, 2, 4, and a third entry gets the empty string at 4 instead of reading beyond
    // the buffer.
    if (cursor < end) cursor++;
  }
  state->symdefs = entries;
  state->symdef_count = count;
}

// BSD form: entries { name offset, member offset } in the header byte order.
bool do_slurp_bsd_armap(olib *obj) {
  archive_state *state = olib_ardata(obj);
  member_header_info *info = read_header(obj);
  if (info == nullptr) return false;
  const uint64_t parsed_size = info->parsed_size;
  // Just the size is needed here. For a map with a "#1/20" name the header reader has already
  // consumed the 20 name bytes and taken them off the size, so the data that follows starts with
  // the array size in both cases.
  std::free(info);
  // Eight bytes are the two 32-bit lengths, one before the entries and one before the strings.
  // With this minimum met, the subtractions of 8 below cannot wrap.
  if (parsed_size < 8) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }
  const uint64_t file_size = known_size(obj);
  if (file_size != 0 && parsed_size > file_size) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  // One byte more than the map holds: a NUL that ends a last name written
  // without its own.
  auto *raw = static_cast<uint8_t *>(olib_alloc(obj, parsed_size + 1));
  if (raw == nullptr) return false;
  // Common exit for failures after the allocation: the state is reset so that it does not point
  // into the released buffer. olib_error_no_error means that the read has already set the code and
  // it should stand.
  auto fail = [&](olib_error_type code) {
    if (code != olib_error_no_error) olib_set_error(code);
    state->symdefs = nullptr;
    state->symdef_count = 0;
    olib_release(obj, raw);
    return false;
  };
  if (!read_exact(obj, raw, parsed_size)) return fail(olib_error_no_error);
  raw[parsed_size] = 0;
  const uint64_t array_size = obj->target->h_get_32(raw);
  // The array must leave room for both length words and consist of whole 8-byte entries. For
  // parsed_size 40 and array_size 16 there are 2 entries, the strings start at byte 24 and 16
  // bytes of them remain.
  if (array_size > parsed_size - 8 || array_size % 8 != 0) return fail(olib_error_wrong_format);
  const uint64_t count = array_size / 8;
  char *strings = reinterpret_cast<char *>(raw) + 4 + array_size + 4;
  // The string length is derived from the member size, not read from the word in front of the
  // strings, so it cannot disagree with what was loaded.
  const uint64_t string_size = parsed_size - 8 - array_size;
  auto *entries = static_cast<map_symbol *>(olib_alloc(obj, count * sizeof(map_symbol)));
  if (count != 0 && entries == nullptr) return fail(olib_error_no_memory);
  const uint8_t *rbase = raw + 4;
  for (uint64_t i = 0; i < count; i++, rbase += 8) {
    const uint64_t name_offset = obj->target->h_get_32(rbase);
    // A name has to start inside the string area; the NUL placed at raw[parsed_size] then
    // guarantees that it also ends in the buffer. With an empty string area the first entry
    // already fails.
    if (name_offset >= string_size) return fail(olib_error_malformed_archive);
    entries[i].name = strings + name_offset;
    entries[i].file_offset = obj->target->h_get_32(rbase + 4);
  }
  // The state is filled after the last check, so a map that is refused midway is not published in
  // part. The names keep pointing into raw, which must therefore live as long as the map.
  state->symdefs = entries;
  state->symdef_count = count;
  // The read position is now just behind the map. Rounded up to even, it is where the next header
  // starts, and the long-name table is looked for there.
  state->first_file_filepos = static_cast<int64_t>(round_even(static_cast<uint64_t>(olib_tell(obj))));
  obj->has_armap = 1;
  return true;
}

// SysV form: a big-endian u32 count, the member offsets, the names.
bool do_slurp_coff_armap(olib *obj) {
  archive_state *state = olib_ardata(obj);
  member_header_info *info = read_header(obj);
  if (info == nullptr) return false;
  const uint64_t parsed_size = info->parsed_size;
  std::free(info);
  uint8_t count_bytes[4];
  if (!read_exact(obj, count_bytes, 4)) {
    set_malformed_unless_system();
    return false;
  }
  const uint64_t count = olib_getb32(count_bytes);
  const uint64_t file_size = known_size(obj);
  // The order of the tests matters: parsed_size < 4 is settled before 4 is subtracted. The
  // division bounds count without multiplying it, so 4 + 4 * count is known to fit in the member.
  if ((file_size != 0 && parsed_size > file_size) || parsed_size < 4 || (parsed_size - 4) / 4 < count) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }
  // For a 30-byte map with 3 symbols this leaves 30 - 4 - 12 = 14 bytes of names.
  const uint64_t string_size = parsed_size - 4 - 4 * count;
  const uint64_t entries_size = count * sizeof(map_symbol);
  // In memory an entry may take more room than its 4 bytes in the file, so the block size gets its
  // own wrap test.
  if (entries_size + string_size + 1 < entries_size) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  if (file_size != 0 && 4 * count > file_size) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  // The raw offsets are temporary and live on the heap, so each way out from here has to free
  // them. The extra byte keeps the request nonzero for a map without symbols.
  auto *raw_offsets = static_cast<uint8_t *>(olib_malloc(4 * count + 1));
  if (raw_offsets == nullptr) return false;
  // One block holds the entry array followed by the names and their final NUL. It belongs to the
  // archive, and a single release undoes both parts.
  auto *block = static_cast<uint8_t *>(olib_alloc(obj, entries_size + string_size + 1));
  if (block == nullptr) {
    std::free(raw_offsets);
    return false;
  }
  // The two reads follow the order in the file: offsets first, then names. A short first read
  // skips the second.
  if (!read_exact(obj, raw_offsets, 4 * count) || !read_exact(obj, block + entries_size, string_size)) {
    set_malformed_unless_system();
    std::free(raw_offsets);
    olib_release(obj, block);
    return false;
  }
  char *strings = reinterpret_cast<char *>(block + entries_size);
  strings[string_size] = 0;
  fill_map(state, reinterpret_cast<map_symbol *>(block), count, raw_offsets, 4, strings, string_size);
  std::free(raw_offsets);
  state->first_file_filepos = static_cast<int64_t>(round_even(static_cast<uint64_t>(olib_tell(obj))));
  obj->has_armap = 1;
  if (olib_seek(obj, state->first_file_filepos, SEEK_SET) != 0) return false;

  // A second SysV-style map member (a "/" name) right after the first is
  // skipped as well.
  char name[ar_name_size];
  // This is a look ahead, not a requirement: if fewer than 16 bytes are left, the map just read
  // still counts. The space after the slash keeps the "//" name table from being taken for a
  // second map.
  if (olib_bread(name, ar_name_size, obj) == static_cast<int64_t>(ar_name_size) && name[0] == '/' &&
      name[1] == ' ') {
    if (olib_seek(obj, state->first_file_filepos, SEEK_SET) != 0) return false;
    member_header_info *second = read_header(obj);
    if (second != nullptr) {
      // first_file_filepos is still the position of the second map's header, so header and data
      // are both added. A header at 1000 with 101 bytes of data gives 1161, rounded to 1162. A sum
      // that wraps is ignored.
      const uint64_t next = static_cast<uint64_t>(state->first_file_filepos) + ar_hdr_size + second->parsed_size;
      if (next >= static_cast<uint64_t>(state->first_file_filepos)) state->first_file_filepos = round_even(next);
      std::free(second);
    }
  }
  // The file position is not restored after the look ahead. The name-table reader seeks to
  // first_file_filepos itself and does not depend on it.
  return true;
}

// 64-bit form: like the SysV form with 8-byte count and offsets.
bool do_slurp_64_bit_armap(olib *obj) {
  archive_state *state = olib_ardata(obj);
  member_header_info *info = read_header(obj);
  if (info == nullptr) return false;
  const uint64_t parsed_size = info->parsed_size;
  std::free(info);
  const uint64_t file_size = known_size(obj);
  if (file_size != 0 && parsed_size > file_size) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }
  uint8_t count_bytes[8];
  if (!read_exact(obj, count_bytes, 8)) {
    set_malformed_unless_system();
    return false;
  }
  const uint64_t count = olib_getb64(count_bytes);
  const uint64_t entries_size = count * sizeof(map_symbol);
  // entries_size above may have wrapped for a huge count, but it is not used until this test has
  // passed. Below 2^60 the product 8 * count fits in 64 bits, and the division keeps the offsets
  // within the member.
  if (parsed_size < 8 || count >= (uint64_t{1} << 60) || (parsed_size - 8) / 8 < count) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }
  const uint64_t string_size = parsed_size - 8 - 8 * count;
  if (entries_size + string_size + 1 < entries_size) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }
  if (file_size != 0 && 8 * count > file_size) {
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  // Same layout as in the SysV form: entries first, names behind them, with one more byte for the
  // final NUL.
  auto *block = static_cast<uint8_t *>(olib_alloc(obj, entries_size + string_size + 1));
  if (block == nullptr) return false;
  auto *raw_offsets = static_cast<uint8_t *>(olib_alloc(obj, 8 * count + 1));
  if (raw_offsets == nullptr) {
    olib_release(obj, block);
    return false;
  }
  if (!read_exact(obj, raw_offsets, 8 * count) || !read_exact(obj, block + entries_size, string_size)) {
    set_malformed_unless_system();
    olib_release(obj, block);
    return false;
  }
  char *strings = reinterpret_cast<char *>(block + entries_size);
  strings[string_size] = 0;
  fill_map(state, reinterpret_cast<map_symbol *>(block), count, raw_offsets, 8, strings, string_size);
  state->first_file_filepos = static_cast<int64_t>(round_even(static_cast<uint64_t>(olib_tell(obj))));
  obj->has_armap = 1;
  // The entries now hold converted copies of the offsets, so the raw bytes can go. The names stay,
  // because they lie in the other block.
  olib_release(obj, raw_offsets);
  return true;
}

// The member cache: header position -> member handle.
hashval_t hash_file_ptr(const void *p) {
  // The cast may drop high bits of the position, so different members can share a hash.
  // eq_file_ptr compares the full positions and keeps them apart.
  return static_cast<hashval_t>(static_cast<const member_cache_entry *>(p)->ptr);
}
int eq_file_ptr(const void *a, const void *b) {
  return static_cast<const member_cache_entry *>(a)->ptr == static_cast<const member_cache_entry *>(b)->ptr;
}
void *calloc_wrapper(size_t count, size_t size) { return std::calloc(count, size); }

// Callback for the walk over the member cache at closing time. Returning nonzero makes
// htab_traverse_noresize go on to the next entry; zero would stop it and leave later members open.
int archive_close_worker(void **slot, void *) {
  auto *entry = static_cast<member_cache_entry *>(*slot);
  // The table is going away: the member need not take itself out of it.
  static_cast<member_header_info *>(entry->member->member_data)->parent_cache = nullptr;
  olib_close_all_done(entry->member);
  return 1;
}

// True when `path` names the same file as `obj` or an archive that `obj`
// was opened from: opening it again would loop.
bool opened_on_the_way(olib *obj, const char *path) {
  // Names are compared first, then device and inode, so another spelling of the path or a link to
  // the same file is recognised too. If stat fails for the path, the names alone decide.
  struct stat want;
  const bool have_stat = stat(path, &want) == 0;
  // The walk starts with the archive itself and climbs through parent_archive, which
  // open_thin_file sets on the files it opens. If A names B and B names A, opening A from B is
  // refused here.
  for (olib *a = obj; a != nullptr; a = a->parent_archive) {
    if (a->filename == nullptr) continue;
    if (filename_cmp(a->filename, path) == 0) return true;
    struct stat st;
    if (have_stat && stat(a->filename, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino)
      return true;
  }
  return false;
}

// Opens a file that a thin archive names, as the archive's target would.
olib *open_thin_file(olib *archive, const char *path) {
  // A defaulted target is passed on as nullptr, so the archive's present target is not imposed on
  // the file as if the user had chosen it.
  const char *target = archive->target_defaulted ? nullptr : archive->target->name;
  olib *file = olib_openr(path, target);
  if (file == nullptr) return nullptr;
  file->lto_output = archive->lto_output;
  file->no_export = archive->no_export;
  file->parent_archive = archive;
  return file;
}

// The flag bits a member takes over from its archive when it is opened.
constexpr uint32_t compress_flags = OLIB_COMPRESS | OLIB_DECOMPRESS | OLIB_COMPRESS_GABI;

}  // namespace

// ---------------------------------------------------------------------------
// Recognition.

olib_cleanup olib_generic_archive_p(olib *obj) {
  // Returns nullptr when the file is no archive for this target and a non-null cleanup when it is.
  // A match may be weak: the cleanup is then the same, and the error code
  // olib_error_wrong_object_format marks the difference.
  char armag[8];
  if (olib_bread(armag, 8, obj) != 8) {
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  const bool thin = std::memcmp(armag, "!<thin>\n", 8) == 0;
  if (!thin && std::memcmp(armag, "!<arch>\n", 8) != 0) {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  }
  obj->is_thin_archive = thin;

  // Kept so that a failed try can put back what was there before, and the handle is not left
  // pointing at the released state.
  void *const saved = obj->private_data;
  auto *state = static_cast<archive_state *>(olib_zalloc(obj, sizeof(archive_state)));
  if (state == nullptr) {
    obj->private_data = saved;
    return nullptr;
  }
  // The first header follows the 8-byte magic directly. The map and name-table readers move this
  // position past their own members, so in the end it names the first ordinary one.
  state->first_file_filepos = 8;
  obj->private_data = state;

  // The map has to be read first: it expects the position right after the magic, and the name
  // table is searched for at first_file_filepos, which the map reader advances.
  if (!obj->target->slurp_armap(obj) || !obj->target->slurp_extended_name_table(obj)) {
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_wrong_format);
    olib_release(obj, state);
    obj->private_data = saved;
    return nullptr;
  }

  if (obj->target_defaulted && obj->has_armap) {
    // Without an explicit target, an archive whose first member is an object
    // of another target is a weaker match for this one.
    const unsigned saved_no_cache = obj->no_element_cache;
    // With caching off, the trial member gets no entry in this archive's cache and can be closed
    // below. The old setting is put back right after the open, whether or not it succeeded.
    obj->no_element_cache = 1;
    olib *first = olib_openr_next_archived_file(obj, nullptr);
    obj->no_element_cache = saved_no_cache;
    bool other_target = false;
    if (first != nullptr) {
      first->target_defaulted = 0;
      other_target = olib_check_format(first, olib_object) && first->target != obj->target;
      olib_close(first);
    }
    if (other_target) {
      olib_set_error(olib_error_wrong_object_format);
      return _olib_void_olib;
    }
  }
  // Recognition reads the code to tell a weaker match: one left over from
  // an earlier try must not count against this one.
  if (olib_get_error() == olib_error_wrong_object_format) olib_set_error(olib_error_no_error);
  return _olib_void_olib;
}

// Attaches a zeroed state without reading anything: no map, no name table, no cache, and
// first_file_filepos at 0 instead of the 8 that recognition sets.
bool _olib_generic_mkarchive(olib *obj) {
  auto *state = static_cast<archive_state *>(olib_zalloc(obj, sizeof(archive_state)));
  if (state == nullptr) return false;
  obj->private_data = state;
  return true;
}

// ---------------------------------------------------------------------------
// Symbol map and long-name table.

bool olib_slurp_armap(olib *obj) {
  // Peeks at the first member's name to choose the map form, then seeks back so that the chosen
  // reader sees the whole header again.
  char name[ar_name_size];
  const int64_t got = olib_bread(name, ar_name_size, obj);
  // An archive that ends right after its magic has no members and is still valid. A name cut off
  // in the middle is a failure.
  if (got == 0) return true;
  if (got != static_cast<int64_t>(ar_name_size)) return false;
  if (olib_seek(obj, -static_cast<int64_t>(ar_name_size), SEEK_CUR) != 0) return false;

  if (name_is(name, "__.SYMDEF") || name_is(name, "__.SYMDEF/")) return do_slurp_bsd_armap(obj);
  if (name_is(name, "/")) return do_slurp_coff_armap(obj);
  if (name_is(name, "/SYM64/")) return do_slurp_64_bit_armap(obj);
  // The number after "#1/" is the length of a name stored behind the header, here 20 bytes.
  if (name_is(name, "#1/20")) {
    // A BSD 4.4 name: the map's name is the first 20 bytes of its data.
    char hdr[ar_hdr_size + 21];
    if (!read_exact(obj, hdr, ar_hdr_size + 20)) return false;
    hdr[ar_hdr_size + 20] = 0;
    // Goes back over the 60 header bytes and the 20 name bytes, because the BSD reader parses the
    // header itself.
    if (olib_seek(obj, -static_cast<int64_t>(ar_hdr_size + 20), SEEK_CUR) != 0) return false;
    const char *extname = hdr + ar_hdr_size;
    if (std::strncmp(extname, "__.SYMDEF SORTED", 16) == 0 || std::strncmp(extname, "__.SYMDEF", 9) == 0)
      return do_slurp_bsd_armap(obj);
  }
  // A first member that is not a map is no error; the archive merely has no symbol lookup.
  obj->has_armap = 0;
  return true;
}

// Variant that looks for the 64-bit map first-hand and passes a plain "/" map on to
// olib_slurp_armap. The seek back comes before that call, since the other function peeks at the
// name anew. Map names in the BSD style count as no map here.
bool _olib_archive_64_bit_slurp_armap(olib *obj) {
  char name[ar_name_size];
  const int64_t got = olib_bread(name, ar_name_size, obj);
  if (got == 0) return true;
  if (got != static_cast<int64_t>(ar_name_size)) return false;
  if (olib_seek(obj, -static_cast<int64_t>(ar_name_size), SEEK_CUR) != 0) return false;
  if (name_is(name, "/")) return olib_slurp_armap(obj);
  if (!name_is(name, "/SYM64/")) {
    obj->has_armap = 0;
    return true;
  }
  return do_slurp_64_bit_armap(obj);
}

bool _olib_slurp_extended_name_table(olib *obj) {
  archive_state *state = olib_ardata(obj);
  if (olib_seek(obj, state->first_file_filepos, SEEK_SET) != 0) return false;
  char name[ar_name_size];
  // Too few bytes for another header name means that there is no table, which is not a failure.
  if (olib_bread(name, ar_name_size, obj) != static_cast<int64_t>(ar_name_size)) return true;
  if (olib_seek(obj, -static_cast<int64_t>(ar_name_size), SEEK_CUR) != 0) return false;
  // Without a table first_file_filepos stays put, since the member found there is already the
  // first ordinary one.
  if (!name_is(name, "ARFILENAMES/") && !name_is(name, "//")) {
    state->extended_names = nullptr;
    state->extended_names_size = 0;
    return true;
  }
  member_header_info *info = read_header(obj);
  if (info == nullptr) return false;
  const uint64_t size = info->parsed_size;
  std::free(info);
  const uint64_t file_size = known_size(obj);
  // The largest value is refused separately because size + 1 would wrap to 0, and the comparison
  // with the file size does not apply when that size is unknown.
  if (size == ~uint64_t{0} || (file_size != 0 && size > file_size)) {
    olib_set_error(olib_error_malformed_archive);
    return false;
  }
  auto *table = static_cast<char *>(olib_alloc(obj, size + 1));
  if (table == nullptr) return false;
  if (!read_exact(obj, table, size)) {
    set_malformed_unless_system();
    olib_release(obj, table);
    state->extended_names = nullptr;
    state->extended_names_size = 0;
    return false;
  }
  // Turns the table into NUL-terminated strings in place: in "long_name.o/" plus newline the slash
  // becomes the NUL, and without a slash the newline does. No byte moves, so the offsets in member
  // headers still fit. Backslashes become slashes.
  for (uint64_t i = 0; i < size; i++) {
    if (table[i] == '\n') {
      if (i > 0 && table[i - 1] == '/')
        table[i - 1] = 0;
      else
        table[i] = 0;
    } else if (table[i] == '\\') {
      table[i] = '/';
    }
  }
  table[size] = 0;
  state->extended_names = table;
  state->extended_names_size = size;
  // Moves past the table in the same way as the map readers move past the map, so the member walk
  // does not return the table as a member.
  state->first_file_filepos = static_cast<int64_t>(round_even(static_cast<uint64_t>(olib_tell(obj))));
  return true;
}

bool olib_has_map(const olib *obj) { return obj->has_armap; }

// Iterates over the map by index: start with prev = ~0, then pass back the last result until ~0 is
// returned. At the end *entry is not written and no error is set; a missing map sets one.
uint64_t olib_get_next_mapent(olib *obj, uint64_t prev, map_symbol **entry) {
  archive_state *state = olib_ardata(obj);
  if (!obj->has_armap || state == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return ~uint64_t{0};
  }
  const uint64_t next = prev == ~uint64_t{0} ? 0 : prev + 1;
  if (next >= state->symdef_count) return ~uint64_t{0};
  *entry = state->symdefs + next;
  return next;
}

// ---------------------------------------------------------------------------
// Member headers.

void *_olib_generic_read_ar_hdr(olib *obj) { return _olib_generic_read_ar_hdr_mag(obj, nullptr); }

// Accepts the standard closing bytes or, if mag is given, those two bytes instead. The result is
// one allocation holding the info, a copy of the 60-byte header and the name, so a single free
// releases everything. The name comes from the long-name table, from bytes behind the header, or
// from the header field.
void *_olib_generic_read_ar_hdr_mag(olib *obj, const char *mag) {
  char hdr[ar_hdr_size];
  if (olib_bread(hdr, ar_hdr_size, obj) != static_cast<int64_t>(ar_hdr_size)) {
    // Too few bytes for a header is the normal end of a member walk, so it gets its own code
    // unless the system reported a failure.
    if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_no_more_archived_files);
    return nullptr;
  }
  if (std::memcmp(hdr + hdr_fmag, ar_fmag, 2) != 0 && (mag == nullptr || std::memcmp(hdr + hdr_fmag, mag, 2) != 0)) {
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }
  uint64_t parsed_size;
  if (!parse_field(hdr + hdr_size, hdr_fmag - hdr_size, 10, &parsed_size)) {
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }

  archive_state *state = olib_ardata(obj);
  const char *name = nullptr;  // a name that lives elsewhere (the table)
  size_t name_len = 0;
  uint64_t origin = 0;
  uint64_t extra_size = 0;
  // Capped at 16 so that a target with a larger limit does not make the searches below run out of
  // the name field.
  const size_t max_name = obj->target->ar_max_namelen < ar_name_size ? obj->target->ar_max_namelen : ar_name_size;
  // An index makes sense only with a loaded table. "/18" refers to offset 18 in it; the form with
  // a leading space counts only if no slash occurs in the name, since a slash would mark an
  // ordinary name.
  const bool long_form = state != nullptr && state->extended_names != nullptr &&
                         ((hdr[0] == '/' && is_digit(hdr[1])) ||
                          (hdr[0] == ' ' && std::memchr(hdr, '/', max_name) == nullptr));

  if (long_form) {
    uint64_t index;
    size_t end;
    // The index must lie below the table size. The NUL behind the table then ends a name that
    // starts near its end.
    if (!parse_decimal(hdr + 1, ar_name_size - 1, &index, &end) || index >= state->extended_names_size) {
      olib_set_error(olib_error_malformed_archive);
      return nullptr;
    }
    // The digits were counted from hdr + 1, so one is added to get an index into hdr. For
    // "/18:4096" end goes from 2 to 3, where the colon is, and the 4096 after it becomes the
    // origin.
    end += 1;
    if (obj->is_thin_archive && end < ar_name_size && hdr[end] == ':') {
      if (!parse_decimal(hdr + end + 1, ar_name_size - end - 1, &origin, nullptr)) {
        olib_set_error(olib_error_malformed_archive);
        return nullptr;
      }
    }
    name = state->extended_names + index;
    name_len = std::strlen(name);
  } else if (hdr[0] == '#' && hdr[1] == '1' && hdr[2] == '/' && is_digit(hdr[3])) {
    uint64_t length;
    // The stored name counts as part of the member's size, so it cannot be longer than that. The
    // last test keeps the allocation size below from wrapping.
    if (!parse_decimal(hdr + 3, ar_name_size - 3, &length, nullptr) || length > parsed_size ||
        length > SIZE_MAX - sizeof(member_header_info) - ar_hdr_size - 1) {
      olib_set_error(olib_error_malformed_archive);
      return nullptr;
    }
    // Checked before allocating, so a header that claims an enormous name does not lead to an
    // enormous request.
    const uint64_t file_size = known_size(obj);
    if (file_size != 0 && length > file_size) {
      olib_set_error(olib_error_malformed_archive);
      return nullptr;
    }
    auto *info = static_cast<member_header_info *>(
        olib_zmalloc(sizeof(member_header_info) + ar_hdr_size + length + 1));
    if (info == nullptr) return nullptr;
    char *copy = reinterpret_cast<char *>(info + 1);
    std::memcpy(copy, hdr, ar_hdr_size);
    char *filename = copy + ar_hdr_size;
    // Reading the name also moves the archive to the start of the real contents, which the opening
    // code takes as the member's data position.
    if (!read_exact(obj, filename, length)) {
      if (olib_get_error() != olib_error_system_call) olib_set_error(olib_error_no_more_archived_files);
      std::free(info);
      return nullptr;
    }
    filename[length] = 0;
    info->arch_header = copy;
    // With "#1/20" and a size field of 120, the name takes 20 bytes and 100 remain as contents.
    info->parsed_size = parsed_size - length;
    info->extra_size = length;
    info->filename = filename;
    return info;
  } else {
    // A plain name ends at a NUL, else at a "/", else at a space.
    const void *nul = std::memchr(hdr, 0, max_name);
    // The order decides which names keep their spaces: "my file.o/" ends at the slash and is
    // stored as "my file.o", while "file.o" padded with spaces ends at the first space.
    if (nul != nullptr) {
      name_len = static_cast<const char *>(nul) - hdr;
    } else if (const void *slash = std::memchr(hdr, '/', ar_name_size); slash != nullptr) {
      name_len = static_cast<const char *>(slash) - hdr;
    } else if (const void *space = std::memchr(hdr, ' ', ar_name_size); space != nullptr) {
      name_len = static_cast<const char *>(space) - hdr;
    } else {
      name_len = max_name;
    }
  }

  auto *info =
      static_cast<member_header_info *>(olib_zmalloc(sizeof(member_header_info) + ar_hdr_size + name_len + 1));
  if (info == nullptr) return nullptr;
  char *copy = reinterpret_cast<char *>(info + 1);
  std::memcpy(copy, hdr, ar_hdr_size);
  char *filename = copy + ar_hdr_size;
  // Copied even when it comes from the table, so the member's name does not depend on the table's
  // memory.
  std::memcpy(filename, name != nullptr ? name : hdr, name_len);
  filename[name_len] = 0;
  info->arch_header = copy;
  info->parsed_size = parsed_size;
  info->extra_size = extra_size;
  info->origin = origin;
  info->filename = filename;
  return info;
}

// ---------------------------------------------------------------------------
// The member cache.

olib *_olib_look_for_olib_in_cache(olib *archive, int64_t filepos) {
  archive_state *state = olib_ardata(archive);
  if (state == nullptr || state->cache == nullptr) return nullptr;
  // A key needs just the position, since neither the hash nor the comparison looks at the member.
  member_cache_entry key{filepos, nullptr};
  auto *entry = static_cast<member_cache_entry *>(htab_find(state->cache, &key));
  if (entry == nullptr) return nullptr;
  // The archive's setting may have changed since the member was opened, so it is passed on again
  // at each hit.
  entry->member->no_export = archive->no_export;
  return entry->member;
}

bool _olib_add_olib_to_archive_cache(olib *archive, int64_t filepos, olib *member) {
  archive_state *state = olib_ardata(archive);
  // The table is created with the first cached member; until then a null cache means that nothing
  // is cached. It has no delete function for its entries, because they are allocated from the
  // archive.
  if (state->cache == nullptr) {
    state->cache = htab_create_alloc(16, hash_file_ptr, eq_file_ptr, nullptr, calloc_wrapper, std::free);
    if (state->cache == nullptr) {
      olib_set_error(olib_error_no_memory);
      return false;
    }
  }
  member_cache_entry key{filepos, nullptr};
  void **slot = htab_find_slot(state->cache, &key, HTAB_INSERT);
  if (slot == nullptr) {
    olib_set_error(olib_error_no_memory);
    return false;
  }
  auto *entry = static_cast<member_cache_entry *>(olib_alloc(archive, sizeof(member_cache_entry)));
  if (entry == nullptr) return false;
  entry->ptr = filepos;
  entry->member = member;
  *slot = entry;
  // member_data must be set before this call. The table and the key are noted there so that a
  // member closed on its own can find and clear its slot.
  auto *info = static_cast<member_header_info *>(member->member_data);
  info->parent_cache = state->cache;
  info->key = filepos;
  return true;
}

// ---------------------------------------------------------------------------
// Opening members.

const char *_olib_append_relative_path(olib *archive, const char *name) {
  const char *arch_name = archive->filename;
  const char *base = lbasename(arch_name);
  // The prefix keeps its trailing separator: for "lib/x.a" it is "lib/", 4 bytes long, and
  // "sub/a.o" becomes "lib/sub/a.o".
  const size_t prefix_len = static_cast<size_t>(base - arch_name);
  // Here the caller gets its own pointer back, not a copy, so the name must stay alive as long as
  // the returned path is used.
  if (prefix_len == 0) return name;
  const size_t name_len = std::strlen(name);
  auto *path = static_cast<char *>(olib_alloc(archive, prefix_len + name_len + 1));
  if (path == nullptr) return nullptr;
  std::memcpy(path, arch_name, prefix_len);
  std::memcpy(path + prefix_len, name, name_len + 1);
  return path;
}

olib *_olib_create_empty_archive_element_shell(olib *archive) { return _olib_new_olib_contained_in(archive); }

// filepos is the position of a member's header and also its cache key, so asking twice normally
// gives the same handle. For a thin archive the member is a separate file or lies in a nested
// archive, which is handled by calling this function again on that archive.
olib *_olib_get_elt_at_filepos(olib *archive, int64_t filepos) {
  if (olib_ardata(archive) == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  if (olib *cached = _olib_look_for_olib_in_cache(archive, filepos); cached != nullptr) return cached;

  const uint64_t archive_size = known_size(archive);
  if (filepos < 0 || (archive_size != 0 && static_cast<uint64_t>(filepos) >= archive_size)) {
    // A map or a header chain that points outside the archive.
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }
  if (olib_seek(archive, filepos, SEEK_SET) != 0) return nullptr;
  member_header_info *info = read_header(archive);
  if (info == nullptr) return nullptr;
  olib *member = nullptr;

  if (archive->is_thin_archive) {
    const char *path = info->filename;
    // A relative path in a thin archive is meant relative to the archive's directory, not to the
    // current one. The path may still point into info, so info is freed after the last use of it.
    if (path[0] != '/') {
      path = _olib_append_relative_path(archive, path);
      if (path == nullptr) {
        std::free(info);
        return nullptr;
      }
    }
    // 0 can stand for "not nested", because position 0 of an archive holds its magic and no member
    // header.
    if (info->origin > 0) {
      // The member lies inside a nested archive.
      if (filename_cmp(path, archive->filename) == 0 || opened_on_the_way(archive, path)) {
        _olib_error_handler("%pB: thin archive refers to itself through %s", archive, path);
        olib_set_error(olib_error_malformed_archive);
        std::free(info);
        return nullptr;
      }
      // Nested archives stay open on a list and are found again by path, so many members from one
      // of them share a single handle and its cache.
      olib *nested = archive->nested_archives;
      while (nested != nullptr && filename_cmp(nested->filename, path) != 0) nested = nested->archive_next;
      if (nested == nullptr) {
        nested = open_thin_file(archive, path);
        if (nested == nullptr) {
          std::free(info);
          return nullptr;
        }
        // Linked in before the format check, so a file that turns out not to be an archive is
        // still closed together with this one. A later request finds it on the list and fails on
        // its format.
        nested->archive_next = archive->nested_archives;
        archive->nested_archives = nested;
        if (!olib_check_format(nested, olib_archive)) {
          std::free(info);
          return nullptr;
        }
      } else if (nested->format != olib_archive) {
        olib_set_error(olib_error_malformed_archive);
        std::free(info);
        return nullptr;
      }
      const uint64_t origin = info->origin;
      std::free(info);
      if (origin > static_cast<uint64_t>(INT64_MAX)) {
        olib_set_error(olib_error_malformed_archive);
        return nullptr;
      }
      member = _olib_get_elt_at_filepos(nested, static_cast<int64_t>(origin));
      if (member != nullptr) {
        // Replaces the position within the nested archive by the one after this archive's header.
        // The member walk continues from proxy_origin, so it has to refer to the archive being
        // walked.
        member->proxy_origin = static_cast<uint64_t>(olib_tell(archive));
        member->flags |= archive->flags & compress_flags;
      }
      return member;
    }
    member = open_thin_file(archive, path);
    if (member == nullptr) {
      olib_set_error(olib_error_malformed_archive);
      std::free(info);
      return nullptr;
    }
  } else {
    const uint64_t data_start = static_cast<uint64_t>(olib_tell(archive));
    // Written as a subtraction after data_start has been checked, so no sum can wrap. With a
    // 1000-byte archive and data at 900, a size of 100 is accepted and 101 refused.
    if (archive_size != 0 &&
        (data_start > archive_size || info->parsed_size > archive_size - data_start)) {
      // The member's data would run past the end of the archive.
      olib_set_error(olib_error_malformed_archive);
      std::free(info);
      return nullptr;
    }
    member = _olib_create_empty_archive_element_shell(archive);
    if (member == nullptr) {
      std::free(info);
      return nullptr;
    }
  }

  // proxy_origin is where the walk over this archive goes on. origin is where the contents begin
  // in the file that holds them: 0 for a separate file, the same position for a member stored
  // inside.
  member->proxy_origin = static_cast<uint64_t>(olib_tell(archive));
  if (archive->is_thin_archive) {
    member->origin = 0;
  } else {
    member->origin = member->proxy_origin;
    if (olib_set_filename(member, info->filename) == nullptr) {
      // The member does not carry info yet, so both have to be released here one by one.
      std::free(info);
      _olib_delete_olib(member);
      return nullptr;
    }
  }
  // From here on info belongs to the member, so the failure path below closes the member and does
  // not free info itself.
  member->member_data = info;
  member->flags |= archive->flags & compress_flags;
  member->is_linker_input = archive->is_linker_input;

  // With the cache off, a second request for the same position opens a second handle. Caching
  // comes last because it writes the table and key into the member_data set above.
  if (!archive->no_element_cache && !_olib_add_olib_to_archive_cache(archive, filepos, member)) {
    olib_close(member);
    return nullptr;
  }
  return member;
}

// Opens the member that defines a symbol, given the symbol's index in the map. Several symbols of
// one member lead to the same position and so, with caching on, to the same handle.
olib *_olib_generic_get_elt_at_index(olib *archive, uint64_t index) {
  archive_state *state = olib_ardata(archive);
  if (state == nullptr || index >= state->symdef_count) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  const uint64_t pos = state->symdefs[index].file_offset;
  // Offsets from a 64-bit map can exceed the signed range and would turn negative in the cast.
  if (pos > static_cast<uint64_t>(INT64_MAX)) {
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }
  return _olib_get_elt_at_filepos(archive, static_cast<int64_t>(pos));
}

// Checks that the archive can be read and then leaves the step to the target. A null previous asks
// for the first member.
olib *olib_openr_next_archived_file(olib *archive, olib *previous) {
  if (archive->format != olib_archive || archive->direction == write_direction) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  return archive->target->openr_next_archived_file(archive, previous);
}

olib *olib_generic_openr_next_archived_file(olib *archive, olib *previous) {
  archive_state *state = olib_ardata(archive);
  if (state == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  uint64_t filestart;
  if (previous == nullptr) {
    filestart = static_cast<uint64_t>(state->first_file_filepos);
  } else {
    // Goes on from the end of the previous member's data: with data at 128 and 33 bytes, 161 is
    // rounded to 162. A thin archive stores no member data, so there the next header follows at
    // proxy_origin itself.
    filestart = previous->proxy_origin;
    if (!archive->is_thin_archive) {
      const auto *info = static_cast<member_header_info *>(previous->member_data);
      const uint64_t size = info != nullptr ? info->parsed_size : 0;
      const uint64_t next = filestart + size;
      const uint64_t rounded = round_even(next);
      // Refuses a wrap in either the addition or the rounding; otherwise the walk could jump back
      // to an earlier position and repeat itself.
      if (next < filestart || rounded < next) {
        olib_set_error(olib_error_malformed_archive);
        return nullptr;
      }
      filestart = rounded;
    }
  }
  if (filestart > static_cast<uint64_t>(INT64_MAX)) {
    olib_set_error(olib_error_malformed_archive);
    return nullptr;
  }
  // The end of the archive ends the walk with "no more archived files".
  const uint64_t archive_size = known_size(archive);
  // When the size is unknown this test is skipped, and the walk ends at the short header read,
  // which reports the same code.
  if (archive_size != 0 && filestart >= archive_size) {
    olib_set_error(olib_error_no_more_archived_files);
    return nullptr;
  }
  return _olib_get_elt_at_filepos(archive, static_cast<int64_t>(filestart));
}

// Reads the text fields from the header copy kept with the member. The fields are stored one after
// another, so a failure with -1 can leave sb partly filled.
int olib_generic_stat_arch_elt(olib *member, struct stat *sb) {
  const auto *info = static_cast<member_header_info *>(member->member_data);
  if (info == nullptr) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  const char *hdr = info->arch_header;
  if (hdr == nullptr) return -1;
  uint64_t value;
  if (!parse_field(hdr + hdr_date, hdr_uid - hdr_date, 10, &value)) return -1;
  sb->st_mtime = static_cast<time_t>(value);
  if (!parse_field(hdr + hdr_uid, hdr_gid - hdr_uid, 10, &value)) return -1;
  sb->st_uid = static_cast<uid_t>(value);
  if (!parse_field(hdr + hdr_gid, hdr_mode - hdr_gid, 10, &value)) return -1;
  sb->st_gid = static_cast<gid_t>(value);
  // The mode is written in octal, unlike the decimal fields before it: "100644" gives 33188, a
  // regular file with permissions 0644.
  if (!parse_field(hdr + hdr_mode, hdr_size - hdr_mode, 8, &value)) return -1;
  sb->st_mode = static_cast<mode_t>(value);
  // Taken from parsed_size and not from the header text, so a name stored in front of the contents
  // is not counted.
  sb->st_size = static_cast<off_t>(info->parsed_size);
  return 0;
}

// ---------------------------------------------------------------------------
// Closing.

void _olib_unlink_from_archive_parent(olib *obj) {
  // Handles that are not archive members, members opened without caching and members closed by the
  // cache walk have nothing to unlink and return here.
  auto *info = static_cast<member_header_info *>(obj->member_data);
  if (info == nullptr || info->parent_cache == nullptr) return;
  auto *cache = static_cast<htab *>(info->parent_cache);
  member_cache_entry key{info->key, nullptr};
  // HTAB_NO_INSERT makes a missing key return a null slot instead of adding one.
  void **slot = htab_find_slot(cache, &key, HTAB_NO_INSERT);
  if (slot != nullptr) {
    auto *entry = static_cast<member_cache_entry *>(*slot);
    if (entry->member != obj) olib_assert("archive", __LINE__);
    htab_clear_slot(cache, slot);
  }
  // With the link cleared, a second call does not touch the table again.
  info->parent_cache = nullptr;
}

// The pointer is reset after the free, so the call may be repeated, and closing the archive makes
// it once more.
void olib_archive_forget_search(olib *archive) {
  if (archive->format != olib_archive || olib_ardata(archive) == nullptr) return;
  std::free(olib_ardata(archive)->search_keys);
  olib_ardata(archive)->search_keys = nullptr;
}

// Closes the nested archives first, then the cached members, and last takes the handle out of its
// own parent's cache. Cached members obtained through the archive therefore become invalid when it
// is closed.
bool _olib_archive_close_and_cleanup(olib *obj) {
  if ((obj->direction == read_direction || obj->direction == both_direction) && obj->format == olib_archive) {
    for (olib *nested = obj->nested_archives; nested != nullptr;) {
      // The link is read before closing, because the handle must not be used afterwards.
      olib *next = nested->archive_next;
      olib_close(nested);
      nested = next;
    }
    obj->nested_archives = nullptr;
    olib_archive_forget_search(obj);
    archive_state *state = olib_ardata(obj);
    if (state != nullptr && state->cache != nullptr) {
      // The worker clears each member's link to the table before closing it, so the table does not
      // change during the walk. It can then be deleted as a whole.
      htab_traverse_noresize(state->cache, archive_close_worker, nullptr);
      htab_delete(state->cache);
      state->cache = nullptr;
    }
  }
  // Runs for ordinary files as well, since the handle being closed may itself be a cached member
  // of an archive that stays open.
  _olib_unlink_from_archive_parent(obj);
  // A link output owns its link hash table; the table knows how to free
  // itself (generic or ELF).
  if (obj->is_linker_output && obj->link_hash != nullptr && obj->link_hash->hash_table_free != nullptr)
    obj->link_hash->hash_table_free(obj);
  return true;
}
