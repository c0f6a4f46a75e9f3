// Resource trees of ".rsrc": the printer, and the merge that a final link
// runs when several inputs brought resource trees that were concatenated
// into one section (a loader only sees the first). The merge parses every
// tree, joins directories with equal keys, merges string tables, drops
// default-language manifests, rejects real duplicates and writes the one
// merged tree back over the section.
//
// A tree is data from a file: every table, entry, name and leaf is checked
// to lie inside the section's data; a sub-directory that leads back to a
// table on the current path (a cycle) or a tree that visits more entries
// than its bytes could hold (shared sub-tables) is refused. The merge either
// writes a whole merged tree or leaves the section untouched and fails.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <deque>
#include <string>
#include <vector>

#include "olib/x86/coff_internal.h"

using namespace coff;

namespace {

struct rsrc_directory;

// The leaf doesn't own its bytes. They lie in the section data being parsed or, once two string
// tables were merged, in a buffer of merge_state, so both must outlive the writing of the merged
// tree.
struct rsrc_leaf {
  uint32_t size;
  uint32_t codepage;
  const uint8_t *data;
};

// is_name chooses between name and id, is_dir between dir and leaf. Entries are made with
// emplace_back(), which value-initializes them, so the side that isn't chosen stays empty, zero or
// null.
struct rsrc_entry {
  bool is_name;
  std::vector<uint16_t> name;
  uint32_t id;
  bool is_dir;
  rsrc_directory *dir;
  rsrc_leaf *leaf;
  // The table that currently holds this entry. Joining tables must keep it up to date, because
  // entry_above climbs through it to find the name and type above a leaf.
  rsrc_directory *parent;
};

// Names and IDs are kept in two chains since the format stores all named entries ahead of the ID
// entries and each group is sorted on its own.
struct rsrc_directory {
  uint32_t characteristics;
  uint32_t time;
  uint16_t major, minor;
  std::vector<rsrc_entry *> names, ids;
  rsrc_entry *entry;  // the entry that points here; null for a top-level table
};

// Owns every node. Deques are used because emplace_back leaves existing elements where they are,
// so the raw pointers between directories, entries and leaves stay valid as the tree grows.
// Entries dropped by the merge simply stay here unreferenced.
struct rsrc_tree {
  std::deque<rsrc_directory> dirs;
  std::deque<rsrc_entry> entries;
  std::deque<rsrc_leaf> leaves;
};

// State of one parse: the data of one tree, the bias that turns a leaf's
// image-relative address into an offset, the tables on the current path and
// the number of entries still allowed.
struct rsrc_parse_state {
  rsrc_tree *tree;
  const uint8_t *data;
  const uint8_t *end;
  uint64_t rva_bias;
  std::vector<const uint8_t *> path;
  uint64_t budget;
  // One past the last byte used so far by a table, name, leaf record or leaf data.
  const uint8_t *highest;
};

// Bounds the recursion of both the parse and the count: a table is refused when eight tables are
// already open above it.
constexpr unsigned max_depth = 8;

rsrc_directory *rsrc_parse_directory(rsrc_parse_state *st, const uint8_t *table, rsrc_entry *parent);

// One entry at p of the table of owner; null when it is invalid.
rsrc_entry *rsrc_parse_entry(rsrc_parse_state *st, const uint8_t *p, bool is_name, rsrc_directory *owner) {
  // The budget starts at one entry per 8 bytes of data. Tables reached by several entries are
  // walked again each time, so without this limit a small input could expand into a huge tree.
  if (st->budget == 0 || p + 8 > st->end) return nullptr;
  st->budget--;
  st->highest = std::max(st->highest, p + 8);
  rsrc_entry *e = &st->tree->entries.emplace_back();
  e->is_name = is_name;
  e->parent = owner;
  const uint32_t word = static_cast<uint32_t>(olib_getl32(p));
  const uint32_t value = static_cast<uint32_t>(olib_getl32(p + 4));
  if (is_name) {
    // The location is an offset with the top bit set, else an address.
    const uint64_t loc = (word & 0x80000000u) != 0 ? word & 0x7fffffffu : word - st->rva_bias;
    // An address below the bias wraps to a huge 64-bit value, which the first test rejects. That
    // test must come first: a location of 2^64 - 1 plus 2 would wrap to 1 and pass the second one.
    if (loc > static_cast<uint64_t>(st->end - st->data) || loc + 2 > static_cast<uint64_t>(st->end - st->data))
      return nullptr;
    const uint8_t *s = st->data + loc;
    const unsigned len = static_cast<unsigned>(olib_getl16(s));
    // Names are counted in 16-bit units and must have 1 to 256 of them. A name of 3 units takes 2
    // + 6 = 8 bytes here; no terminator is expected.
    if (len == 0 || len > 256 || s + 2 + 2 * len > st->end) return nullptr;
    for (unsigned i = 0; i < len; i++) e->name.push_back(static_cast<uint16_t>(olib_getl16(s + 2 + 2 * i)));
    st->highest = std::max(st->highest, s + 2 + 2 * len);
  } else {
    e->id = word;
  }
  if ((value & 0x80000000u) != 0) {
    const uint64_t off = value & 0x7fffffffu;
    // Offsets count from the start of the tree, so offset 0 would be the top-level table itself.
    if (off == 0 || off >= static_cast<uint64_t>(st->end - st->data)) return nullptr;
    e->is_dir = true;
    // The sub-table gets this entry as its parent, which makes the chain from leaf to language
    // table to name entry to type entry climbable later.
    e->dir = rsrc_parse_directory(st, st->data + off, e);
    return e->dir != nullptr ? e : nullptr;
  }
  // Without the top bit the value is the offset of a 16-byte leaf record: address, size, codepage
  // and a last word that isn't read.
  if (value >= static_cast<uint64_t>(st->end - st->data) || st->data + value + 16 > st->end) return nullptr;
  const uint8_t *leaf = st->data + value;
  const uint64_t addr = olib_getl32(leaf);
  const uint64_t size = olib_getl32(leaf + 4);
  // Leaf data is located by image-relative address, unlike tables and leaf records. With a bias of
  // 0x5000, address 0x5120 means offset 0x120; an address below the bias lies before this tree.
  if (addr < st->rva_bias) return nullptr;
  const uint64_t doff = addr - st->rva_bias;
  const uint64_t avail = static_cast<uint64_t>(st->end - st->data);
  // Comparing the size with what remains after doff avoids a sum. An empty leaf placed exactly at
  // the end of the data passes.
  if (doff > avail || size > avail - doff) return nullptr;
  rsrc_leaf *l = &st->tree->leaves.emplace_back();
  l->size = static_cast<uint32_t>(size);
  l->codepage = static_cast<uint32_t>(olib_getl32(leaf + 8));
  l->data = st->data + doff;
  e->leaf = l;
  st->highest = std::max({st->highest, leaf + 16, st->data + doff + size});
  return e;
}

rsrc_directory *rsrc_parse_directory(rsrc_parse_state *st, const uint8_t *table, rsrc_entry *parent) {
  // On any failure the path is left as it is. That does no harm because a null result travels up
  // through every caller and ends the parse, and each parse starts with its own state.
  if (table + 16 > st->end || st->path.size() >= max_depth) return nullptr;
  // A table already on the path would be walked for ever.
  if (std::find(st->path.begin(), st->path.end(), table) != st->path.end()) return nullptr;
  st->path.push_back(table);
  rsrc_directory *dir = &st->tree->dirs.emplace_back();
  dir->characteristics = static_cast<uint32_t>(olib_getl32(table));
  dir->time = static_cast<uint32_t>(olib_getl32(table + 4));
  dir->major = static_cast<uint16_t>(olib_getl16(table + 8));
  dir->minor = static_cast<uint16_t>(olib_getl16(table + 10));
  dir->entry = parent;
  const unsigned nnames = static_cast<unsigned>(olib_getl16(table + 12));
  const unsigned nids = static_cast<unsigned>(olib_getl16(table + 14));
  st->highest = std::max(st->highest, table + 16);
  const uint8_t *p = table + 16;
  // The two counts come from the file and can add up to 131070, but the bounds test and the budget
  // in rsrc_parse_entry stop the loop once the data can't supply more entries.
  for (unsigned i = 0; i < nnames + nids; i++, p += 8) {
    const bool is_name = i < nnames;
    rsrc_entry *e = rsrc_parse_entry(st, p, is_name, dir);
    if (e == nullptr) return nullptr;
    (is_name ? dir->names : dir->ids).push_back(e);
  }
  // Only tables on the current path are remembered, so two entries may share one sub-table; just a
  // table that contains itself is refused.
  st->path.pop_back();
  return dir;
}

// Parses one tree at data..end; its size (the highest byte used) goes to
// *used. Null when the tree is invalid.
rsrc_directory *rsrc_parse_tree(rsrc_tree *tree, const uint8_t *data, const uint8_t *end, uint64_t rva_bias,
                                uint64_t *used) {
  // An entry takes 8 bytes, so a tree without shared tables can never need more than a budget of
  // bytes / 8.
  rsrc_parse_state st{tree, data, end, rva_bias, {}, static_cast<uint64_t>(end - data) / 8, data};
  rsrc_directory *dir = rsrc_parse_directory(&st, data, nullptr);
  *used = static_cast<uint64_t>(st.highest - data);
  return dir;
}

// The count that decides whether a tree is taken: offsets from the tree's
// start, `size` bytes up to the end of the data. Only what a loader needs
// is tested here (the parse checks the rest as it goes).
struct rsrc_count_state {
  const uint8_t *data;
  uint64_t size;
  uint64_t rva_bias;
  std::vector<uint64_t> path;  // the tables on the current path
  uint64_t budget;             // entries still allowed (shared sub-tables)
};

uint64_t rsrc_count_table(rsrc_count_state *st, uint64_t table);

// The end of one entry's data, or size + 1 when the entry is invalid.
uint64_t rsrc_count_entry(rsrc_count_state *st, uint64_t at, bool is_name) {
  const uint64_t invalid = st->size + 1;
  // The limits of the count are tighter than those of the parse: at least one byte must follow the
  // entry, and likewise the table header, the length word and the leaf record. An entry that ends
  // exactly at the end of the data is invalid here.
  if (st->budget == 0 || at >= st->size || st->size - at <= 8) return invalid;
  st->budget--;
  const uint8_t *p = st->data + at;
  if (is_name) {
    // Only the position and length word of a name are tested. The units themselves are bounded
    // later by rsrc_parse_entry, and they don't add to the returned end.
    const uint32_t word = static_cast<uint32_t>(olib_getl32(p));
    // An offset with the top bit set, else an image-relative address.
    if ((word & 0x80000000u) == 0 && word < st->rva_bias) return invalid;
    const uint64_t loc = (word & 0x80000000u) != 0 ? word & 0x7fffffffu : word - st->rva_bias;
    if (loc >= st->size || st->size - loc <= 2) return invalid;
    const unsigned len = static_cast<unsigned>(olib_getl16(st->data + loc));
    if (len == 0 || len > 256) return invalid;
  }
  const uint32_t value = static_cast<uint32_t>(olib_getl32(p + 4));
  if ((value & 0x80000000u) != 0) {
    const uint64_t off = value & 0x7fffffffu;
    if (off == 0 || off >= st->size) return invalid;
    return rsrc_count_table(st, off);
  }
  if (value >= st->size || st->size - value <= 16) return invalid;
  const uint64_t addr = olib_getl32(st->data + value), size = olib_getl32(st->data + value + 4);
  if (addr < st->rva_bias) return invalid;
  // The sum may exceed the size of the data. It is returned as it is, since the callers treat a
  // result beyond the size as a failure.
  return addr - st->rva_bias + size;
}

uint64_t rsrc_count_table(rsrc_count_state *st, uint64_t table) {
  const uint64_t invalid = st->size + 1;
  if (table >= st->size || st->size - table <= 16 || st->path.size() >= max_depth ||
      std::find(st->path.begin(), st->path.end(), table) != st->path.end())
    return invalid;
  st->path.push_back(table);
  const unsigned ids = static_cast<unsigned>(olib_getl16(st->data + table + 14));
  // With 2 names and 3 IDs, left runs 5, 4, 3, 2, 1; the first two values exceed ids and are
  // names, the other three are IDs.
  unsigned left = static_cast<unsigned>(olib_getl16(st->data + table + 12)) + ids;
  uint64_t highest = table;
  for (uint64_t at = table + 16; left > 0; left--, at += 8) {
    // Names come first: an entry is a name while more entries are left
    // than there are IDs.
    // An invalid entry ends at size + 1, data running past the end beyond
    // it: either ends the count with a result past the data.
    const uint64_t end = rsrc_count_entry(st, at, left > ids);
    highest = std::max({highest, at + 8, end});
    // Data ending exactly at the size also stops the walk, but the result then equals the size and
    // counts as valid. Entries after it are not looked at here; the parse reads them.
    if (end >= st->size) break;
  }
  st->path.pop_back();
  return highest;
}

}  // namespace

// Walks the tree from the table at offset `table` and returns the highest end found. A result
// above size means the tree is invalid, so callers must compare before they use it as a length.
uint64_t rsrc_count_directory(olib *, const uint8_t *data, uint64_t table, uint64_t size, uint64_t rva_bias) {
  rsrc_count_state st{data, size, rva_bias, {}, size / 8};
  return rsrc_count_table(&st, table);
}

namespace {

// ---------------------------------------------------------------------------
// Comparing, sorting and joining.

// One UTF-16 character from units p (n units left); *len gets its length.
uint32_t decode_utf16(const uint16_t *p, size_t n, unsigned *len) {
  // At least one unit must be left, as p[0] is read without a test. A high surrogate counts as a
  // pair only with a low one behind it; unpaired halves become 0xfffd with length 1.
  if (p[0] >= 0xd800 && p[0] < 0xdc00) {
    if (n > 1 && p[1] >= 0xdc00 && p[1] < 0xe000) {
      *len = 2;
      // Example: 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200 = 0x1f600.
      return 0x10000 + ((uint32_t{p[0]} - 0xd800) << 10) + (p[1] - 0xdc00);
    }
    *len = 1;
    return 0xfffd;
  }
  *len = 1;
  return p[0] >= 0xdc00 && p[0] < 0xe000 ? 0xfffd : p[0];
}

int rsrc_cmp(bool is_name, const rsrc_entry *a, const rsrc_entry *b) {
  // Zero comes out only for equal IDs, which is what makes the sort join two entries.
  if (!is_name) return static_cast<int32_t>(a->id - b->id);
  const size_t n = std::min(a->name.size(), b->name.size());
  // The index moves by one unit even after a pair. The second half is then decoded alone and gives
  // 0xfffd on both sides, so it can't change the outcome.
  for (size_t i = 0; i < n; i++) {
    unsigned la, lb;
    const uint32_t ca = decode_utf16(a->name.data() + i, a->name.size() - i, &la);
    const uint32_t cb = decode_utf16(b->name.data() + i, b->name.size() - i, &lb);
    // A character of one unit sorts before one that needs a pair.
    if (la != lb) return static_cast<int>(la) - static_cast<int>(lb);
    // Names that differ only in case are the same key, so "Icon" and "ICON" are joined. The
    // folding follows the current C locale.
    const auto lower_a = static_cast<uint32_t>(std::towlower(static_cast<wint_t>(ca)));
    const auto lower_b = static_cast<uint32_t>(std::towlower(static_cast<wint_t>(cb)));
    if (lower_a != lower_b) return lower_a < lower_b ? -1 : 1;
  }
  // Here the shorter name is a prefix of the longer one and sorts first.
  if (a->name.size() == b->name.size()) return 0;
  return a->name.size() < b->name.size() ? -1 : 1;
}

// Type ID of the top-level entry above e (0 when e is a top-level entry
// with a name or lies too high).
const rsrc_entry *entry_above(const rsrc_entry *e) { return e->parent != nullptr ? e->parent->entry : nullptr; }

// True for a manifest name directory whose only child is language ID 0. Any second language or a
// named child makes it a manifest that the merge must not silently drop.
bool is_default_manifest_dir(const rsrc_directory *d) {
  return d->names.empty() && d->ids.size() == 1 && !d->ids[0]->is_name && d->ids[0]->id == 0;
}

// Builds the text for a duplicate-leaf error by climbing from the language entry to the name and
// the type. The result is empty when fewer than two entries lie above the leaf, and the caller
// then prints a shorter message.
std::string describe(const rsrc_entry *leaf_entry) {
  const rsrc_entry *name = entry_above(leaf_entry);
  const rsrc_entry *type = name != nullptr ? entry_above(name) : nullptr;
  if (type == nullptr) return "";
  static constexpr struct {
    uint32_t id;
    const char *text;
  } known[] = {{1, " (CURSOR)"}, {2, " (BITMAP)"}, {3, " (ICON)"}, {4, " (MENU)"}, {5, " (DIALOG)"},
               {6, " (STRING)"}, {7, " (FONTDIR)"}, {8, " (FONT)"}, {9, " (ACCELERATOR)"}, {10, " (RCDATA)"},
               {11, " (MESSAGETABLE)"}, {12, " (GROUP_CURSOR)"}, {14, " (GROUP_ICON)"}, {16, " (VERSION)"},
               {17, " (DLGINCLUDE)"}, {19, " (PLUGPLAY)"}, {20, " (VXD)"}, {21, " (ANICURSOR)"},
               {22, " (ANIICON)"}, {23, " (HTML)"}, {24, " (MANIFEST)"}, {240, " (DLGINIT)"}, {241, " (TOOLBAR)"}};
  auto text_of = [](const rsrc_entry *e) {
    char buf[32];
    if (!e->is_name) {
      std::snprintf(buf, sizeof buf, "%x", e->id);
      return std::string(buf);
    }
    std::string s;
    // Only the low byte of each unit is kept, so names outside that range are shown approximately.
    // This text is for messages and is never compared.
    for (uint16_t u : e->name) s.push_back(static_cast<char>(u & 0xff));
    return s;
  };
  std::string out = "type: " + text_of(type);
  if (!type->is_name)
    for (const auto &k : known)
      if (k.id == type->id) out += k.text;
  out += " name: " + text_of(name);
  if (!type->is_name && type->id == 6 && !name->is_name) {
    char buf[64];
    // A string table holds 16 strings and table IDs start at 1: table 7 covers string IDs 96 to
    // 111.
    std::snprintf(buf, sizeof buf, " (resource id range: %d - %d)", static_cast<int>((name->id - 1) * 16),
                  static_cast<int>(name->id * 16 - 1));
    out += buf;
  }
  out += " lang: " + text_of(leaf_entry);
  return out.substr(0, 255);
}

struct merge_state {
  olib *obj;
  rsrc_tree *tree;
  // A deque, so adding a buffer doesn't move the earlier ones; merged leaves keep pointers into
  // them until the tree is written.
  std::deque<std::vector<uint8_t>> buffers;  // merged string tables
};

bool rsrc_sort_entries(merge_state *ms, std::vector<rsrc_entry *> *chain, bool is_name, rsrc_directory *dir);

// Moves the children of b into a and sorts the joined chains, which in turn joins equal children
// one level down through rsrc_sort_entries. The caller then removes b from its own chain. Time
// stamps may differ; a's is kept.
bool rsrc_merge(merge_state *ms, rsrc_entry *a, rsrc_entry *b) {
  rsrc_directory *da = a->dir, *db = b->dir;
  if (da->characteristics != db->characteristics) {
    _olib_error_handler(".rsrc merge failure: dirs with differing characteristics");
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  if (da->major != db->major || da->minor != db->minor) {
    _olib_error_handler(".rsrc merge failure: differing directory versions");
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  for (rsrc_entry *e : db->names) e->parent = da;
  for (rsrc_entry *e : db->ids) e->parent = da;
  // The entries of b go behind those of a. Since the sort swaps only on a strict difference, a's
  // entry stays first among equals and is the one that survives.
  da->names.insert(da->names.end(), db->names.begin(), db->names.end());
  da->ids.insert(da->ids.end(), db->ids.begin(), db->ids.end());
  return rsrc_sort_entries(ms, &da->names, true, da) && rsrc_sort_entries(ms, &da->ids, false, da);
}

// Merges two string-table leaves (16 strings each) into a: strings missing
// in a are taken from b; two different strings of one ID collide. Neither
// leaf is read past its size.
bool rsrc_merge_string_entries(merge_state *ms, rsrc_entry *a, rsrc_entry *b) {
  auto split = [](const rsrc_leaf *l, std::vector<std::pair<const uint8_t *, unsigned>> *out) {
    uint64_t pos = 0;
    for (int i = 0; i < 16; i++) {
      // Each string is a length word followed by that many units, without a terminator, and an
      // unused slot is a zero length word. A valid leaf therefore has at least 32 bytes.
      if (pos + 2 > l->size) return false;
      const unsigned len = static_cast<unsigned>(olib_getl16(l->data + pos));
      if (pos + 2 + 2 * uint64_t{len} > l->size) return false;
      // The pointer includes the length word, so comparing or copying 2 + 2 * len bytes covers the
      // length and the text together.
      out->emplace_back(l->data + pos, len);
      pos += 2 + 2 * uint64_t{len};
    }
    return true;
  };
  std::vector<std::pair<const uint8_t *, unsigned>> sa, sb;
  if (!split(a->leaf, &sa) || !split(b->leaf, &sb)) {
    // No library error is set here or at the collision below; rsrc_sort_entries does that when
    // this returns false.
    _olib_error_handler(".rsrc merge failure: corrupt string table");
    return false;
  }
  bool copy_needed = false;
  for (int i = 0; i < 16; i++) {
    if (sa[i].second == 0 && sb[i].second != 0) copy_needed = true;
    // Equal strings under one ID are fine, as two inputs may bring the same text; only differing
    // non-empty ones collide.
    if (sa[i].second != 0 && sb[i].second != 0 &&
        (sa[i].second != sb[i].second || std::memcmp(sa[i].first, sb[i].first, 2 + 2 * sa[i].second) != 0)) {
      const rsrc_entry *name = entry_above(a);
      if (name != nullptr && !name->is_name)
        _olib_error_handler(".rsrc merge failure: duplicate string resource: %d",
                            static_cast<int>((name->id - 1) * 16 + i));
      return false;
    }
  }
  // Table b adds nothing, so a keeps its leaf unchanged.
  if (!copy_needed) return true;
  std::vector<uint8_t> &merged = ms->buffers.emplace_back();
  for (int i = 0; i < 16; i++) {
    // a's string wins whenever it has one; the loop above made sure that b's is then empty or
    // identical.
    const auto &s = sa[i].second != 0 ? sa[i] : sb[i];
    if (s.second != 0)
      merged.insert(merged.end(), s.first, s.first + 2 + 2 * s.second);
    else
      merged.insert(merged.end(), {0, 0});
  }
  // Copying a's leaf carries its codepage over; just the data and size are replaced.
  rsrc_leaf *l = &ms->tree->leaves.emplace_back(*a->leaf);
  l->data = merged.data();
  l->size = static_cast<uint32_t>(merged.size());
  a->leaf = l;
  return true;
}

// Sorts one chain, joining or dropping equal neighbours; false on a merge
// failure (reported, library error set).
bool rsrc_sort_entries(merge_state *ms, std::vector<rsrc_entry *> *chain, bool is_name, rsrc_directory *dir) {
  // A bubble sort repeated until a pass makes no swap. Equal keys end up side by side and are
  // resolved on the spot. Only the top-level chains and those of joined directories get here; a
  // directory found in one input alone keeps the order it had in the file.
  bool swapped = true;
  while (swapped && chain->size() >= 2) {
    swapped = false;
    for (size_t i = 0; i + 1 < chain->size();) {
      rsrc_entry *a = (*chain)[i], *b = (*chain)[i + 1];
      const int cmp = rsrc_cmp(is_name, a, b);
      if (cmp > 0) {
        std::swap((*chain)[i], (*chain)[i + 1]);
        swapped = true;
        i++;
        continue;
      }
      if (cmp < 0) {
        i++;
        continue;
      }
      // After each removal below, i stays put, so the survivor is compared with its new neighbour
      // at once. Three inputs with the same key thus collapse into one entry step by step.
      if (a->is_dir && b->is_dir) {
        // Manifest 1 (the entry ID 1 in the directory of type 24) exists
        // once: a default-language one gives way to the other.
        const rsrc_entry *dir_entry = dir != nullptr ? dir->entry : nullptr;
        const bool manifest = !a->is_name && a->id == 1 && dir_entry != nullptr && !dir_entry->is_name &&
                              dir_entry->id == 24;
        if (manifest) {
          // When both are default-language manifests, this first test drops b and keeps a.
          if (is_default_manifest_dir(b->dir)) {
            chain->erase(chain->begin() + static_cast<long>(i) + 1);
          } else if (is_default_manifest_dir(a->dir)) {
            chain->erase(chain->begin() + static_cast<long>(i));
          } else {
            _olib_error_handler(".rsrc merge failure: multiple non-default manifests");
            olib_set_error(olib_error_file_truncated);
            return false;
          }
        } else {
          // Must succeed before b is erased: its children are reachable only through a from then
          // on.
          if (!rsrc_merge(ms, a, b)) return false;
          chain->erase(chain->begin() + static_cast<long>(i) + 1);
        }
      } else if (a->is_dir != b->is_dir) {
        _olib_error_handler(".rsrc merge failure: a directory matches a leaf");
        olib_set_error(olib_error_file_truncated);
        return false;
      } else {
        const rsrc_entry *name = entry_above(a);
        const rsrc_entry *type = name != nullptr ? entry_above(name) : nullptr;
        const bool default_manifest = !a->is_name && a->id == 0 && name != nullptr && !name->is_name &&
                                      name->id == 1 && type != nullptr && !type->is_name && type->id == 24;
        if (default_manifest) {
          chain->erase(chain->begin() + static_cast<long>(i) + 1);
        } else if (type != nullptr && !type->is_name && type->id == 6) {
          if (!rsrc_merge_string_entries(ms, a, b)) {
            olib_set_error(olib_error_file_truncated);
            return false;
          }
          chain->erase(chain->begin() + static_cast<long>(i) + 1);
        } else {
          const std::string what = describe(a);
          if (what.empty())
            _olib_error_handler(".rsrc merge failure: duplicate leaf");
          else
            _olib_error_handler(".rsrc merge failure: duplicate leaf: %s", what.c_str());
          olib_set_error(olib_error_file_truncated);
          return false;
        }
      }
      if (chain->size() < 2) break;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Writing.

struct rsrc_write_data {
  uint8_t *start;
  uint8_t *next_table, *next_leaf, *next_string, *next_data;
  uint64_t rva_bias;
};

struct region_sizes {
  uint64_t tables = 0, leaves = 0, strings = 0, data = 0;
};

void rsrc_compute_region_sizes(const rsrc_directory *dir, region_sizes *sizes) {
  sizes->tables += 16;
  for (const auto *chain : {&dir->names, &dir->ids}) {
    for (const rsrc_entry *e : *chain) {
      sizes->tables += 8;
      // Length word, the units and one terminating zero unit.
      if (e->is_name) sizes->strings += (e->name.size() + 2) * 2;
      if (e->is_dir) {
        rsrc_compute_region_sizes(e->dir, sizes);
      } else {
        sizes->leaves += 16;
        // Each leaf's data is padded to a multiple of 8, so 13 bytes take 16 and an empty leaf
        // takes none. rsrc_write_entry must round in the same way.
        sizes->data += (uint64_t{e->leaf->size} + 7) & ~uint64_t{7};
      }
    }
  }
}

void rsrc_write_directory(rsrc_write_data *wd, const rsrc_directory *dir);

void rsrc_write_entry(rsrc_write_data *wd, uint8_t *where, const rsrc_entry *e) {
  if (e->is_name) {
    // Names are always written in the offset form, with the top bit set, whichever form the input
    // used.
    olib_putl32(static_cast<uint64_t>(wd->next_string - wd->start) | 0x80000000u, where);
    olib_putl16(e->name.size(), wd->next_string);
    for (size_t i = 0; i < e->name.size(); i++) olib_putl16(e->name[i], wd->next_string + 2 + 2 * i);
    // Skips the length word, the units and one more unit. The terminator isn't written; it is zero
    // because the block starts out zeroed.
    wd->next_string += (e->name.size() + 2) * 2;
  } else {
    olib_putl32(e->id, where);
  }
  if (e->is_dir) {
    // The offset has to be stored before the call, because rsrc_write_directory places the
    // sub-table at next_table and then moves that cursor on.
    olib_putl32(static_cast<uint64_t>(wd->next_table - wd->start) | 0x80000000u, where + 4);
    rsrc_write_directory(wd, e->dir);
    return;
  }
  uint8_t *leaf = wd->next_leaf;
  olib_putl32(static_cast<uint64_t>(leaf - wd->start), where + 4);
  wd->next_leaf += 16;
  // Table, leaf and name references are offsets from the start of the tree, but the data reference
  // is image-relative, hence the bias: data at offset 0x120 with a bias of 0x5000 is written as
  // 0x5120.
  olib_putl32(static_cast<uint64_t>(wd->next_data - wd->start) + wd->rva_bias, leaf);
  olib_putl32(e->leaf->size, leaf + 4);
  olib_putl32(e->leaf->codepage, leaf + 8);
  olib_putl32(0, leaf + 12);
  if (e->leaf->size != 0) std::memcpy(wd->next_data, e->leaf->data, e->leaf->size);
  wd->next_data += (uint64_t{e->leaf->size} + 7) & ~uint64_t{7};
}

void rsrc_write_directory(rsrc_write_data *wd, const rsrc_directory *dir) {
  uint8_t *table = wd->next_table;
  olib_putl32(dir->characteristics, table);
  // Every table is written with a zero time stamp, whatever the inputs had.
  olib_putl32(0, table + 4);
  olib_putl16(dir->major, table + 8);
  olib_putl16(dir->minor, table + 10);
  olib_putl16(dir->names.size(), table + 12);
  olib_putl16(dir->ids.size(), table + 14);
  uint8_t *entry = table + 16;
  // Reserves all of this table's entries before any is written, so sub-tables land behind them. A
  // table at offset 0 with one name and two IDs fills bytes 0 to 39, and its first sub-table
  // starts at 40.
  wd->next_table = entry + 8 * (dir->names.size() + dir->ids.size());
  for (const rsrc_entry *e : dir->names) rsrc_write_entry(wd, entry, e), entry += 8;
  for (const rsrc_entry *e : dir->ids) rsrc_write_entry(wd, entry, e), entry += 8;
}

// ---------------------------------------------------------------------------
// Printing, straight from the data.

struct rsrc_print_state {
  FILE *file;
  const uint8_t *data;
  const uint8_t *end;
  uint64_t rva_bias;
  std::vector<const uint8_t *> path;
  uint64_t budget;
  const uint8_t *highest;
  // The lowest name and the lowest leaf data met so far over all trees printed; null until one is
  // found.
  const uint8_t *first_string;
  const uint8_t *first_data;
};

bool rsrc_print_resource_directory(rsrc_print_state *st, const uint8_t *table, unsigned indent);

bool rsrc_print_resource_entries(rsrc_print_state *st, const uint8_t *p, unsigned indent, bool is_name) {
  if (st->budget == 0 || p + 8 > st->end) return false;
  st->budget--;
  st->highest = std::max(st->highest, p + 8);
  const uint32_t word = static_cast<uint32_t>(olib_getl32(p));
  const uint32_t value = static_cast<uint32_t>(olib_getl32(p + 4));
  // "%*.s" has precision 0, so it prints nothing of the string itself and only pads to a width of
  // `indent`.
  std::fprintf(st->file, "%03x %*.s Entry: ", static_cast<unsigned>(p - st->data), static_cast<int>(indent), " ");
  if (is_name) {
    const uint64_t loc = (word & 0x80000000u) != 0 ? word & 0x7fffffffu : word - st->rva_bias;
    const uint64_t avail = static_cast<uint64_t>(st->end - st->data);
    // An address below the bias wraps to a huge value, and the first comparison catches it before
    // loc + 2 could wrap.
    if (loc >= avail || loc + 2 > avail) {
      std::fprintf(st->file, "<corrupt string offset: %#lx>\n", static_cast<unsigned long>(word));
      return false;
    }
    const uint8_t *s = st->data + loc;
    const unsigned len = static_cast<unsigned>(olib_getl16(s));
    std::fprintf(st->file, "name: [val: %08lx len %d]: ", static_cast<unsigned long>(word), len);
    if (s + 2 + 2 * uint64_t{len} > st->end || len == 0 || len > 256) {
      std::fprintf(st->file, "<corrupt string length: %#x>\n", len);
      return false;
    }
    if (st->first_string == nullptr || s < st->first_string) st->first_string = s;
    for (unsigned i = 0; i < len; i++) {
      // Only the low byte of each unit is printed. Control characters appear in caret form: 9
      // becomes 9 + 64 = 73, shown as ^I.
      const unsigned c = s[2 + 2 * i];
      if (c > 0 && c < 32)
        std::fprintf(st->file, "^%c", c + 64);
      else
        std::fprintf(st->file, "%c", c);
    }
    st->highest = std::max(st->highest, s + 2 + 2 * len);
  } else {
    std::fprintf(st->file, "ID: %#08lx", static_cast<unsigned long>(word));
  }
  std::fprintf(st->file, ", Value: %#08lx\n", static_cast<unsigned long>(value));
  if ((value & 0x80000000u) != 0) {
    const uint64_t off = value & 0x7fffffffu;
    if (off == 0 || off >= static_cast<uint64_t>(st->end - st->data)) return false;
    return rsrc_print_resource_directory(st, st->data + off, indent + 1);
  }
  if (value >= static_cast<uint64_t>(st->end - st->data) || st->data + value + 16 > st->end) return false;
  const uint8_t *leaf = st->data + value;
  const uint64_t addr = olib_getl32(leaf), size = olib_getl32(leaf + 4);
  // The record is printed before its address and size are checked, so the values of a bad leaf are
  // still visible above the corruption message.
  std::fprintf(st->file, "%03x %*.s  Leaf: Addr: %#08lx, Size: %#08lx, Codepage: %d\n",
               static_cast<unsigned>(leaf - st->data), static_cast<int>(indent), " ", static_cast<unsigned long>(addr),
               static_cast<unsigned long>(size), static_cast<int>(olib_getl32(leaf + 8)));
  st->highest = std::max(st->highest, leaf + 16);
  if (addr >= st->rva_bias) {
    const uint64_t doff = addr - st->rva_bias;
    const uint64_t avail = static_cast<uint64_t>(st->end - st->data);
    if (doff <= avail && size <= avail - doff) {
      const uint8_t *d = st->data + doff;
      if (st->first_data == nullptr || d < st->first_data) st->first_data = d;
      st->highest = std::max(st->highest, d + size);
      return true;
    }
  }
  return false;
}

bool rsrc_print_resource_directory(rsrc_print_state *st, const uint8_t *table, unsigned indent) {
  if (table + 16 > st->end) return false;
  if (std::find(st->path.begin(), st->path.end(), table) != st->path.end()) return false;
  // A table is indented by its depth (0, 2, 4), its entries one more.
  std::fprintf(st->file, "%03x %*.s ", static_cast<unsigned>(table - st->data), static_cast<int>(indent), " ");
  switch (indent) {
    case 0: std::fprintf(st->file, "Type"); break;
    case 2: std::fprintf(st->file, "Name"); break;
    case 4: std::fprintf(st->file, "Language"); break;
    // The deepest valid table has indent 4, so a sub-table below a language entry arrives with
    // indent 6 and fails here. This also limits the recursion, which is why the printer has no use
    // for max_depth.
    default: std::fprintf(st->file, "<unknown directory type: %d>\n", indent); return false;
  }
  const unsigned nnames = static_cast<unsigned>(olib_getl16(table + 12));
  const unsigned nids = static_cast<unsigned>(olib_getl16(table + 14));
  std::fprintf(st->file, " Table: Char: %d, Time: %08lx, Ver: %d/%d, Num Names: %d, IDs: %d\n",
               static_cast<int>(olib_getl32(table)), static_cast<unsigned long>(olib_getl32(table + 4)),
               static_cast<int>(olib_getl16(table + 8)), static_cast<int>(olib_getl16(table + 10)), nnames, nids);
  st->highest = std::max(st->highest, table + 16);
  st->path.push_back(table);
  const uint8_t *p = table + 16;
  for (unsigned i = 0; i < nnames + nids; i++, p += 8)
    if (!rsrc_print_resource_entries(st, p, indent + 1, i < nnames)) return false;
  st->path.pop_back();
  return true;
}

}  // namespace

void rsrc_print_section(olib *obj, void *stream) {
  olib_section *sec = olib_get_section_by_name(obj, ".rsrc");
  // A section can't hold more bytes than its file. The size test keeps a false header value from
  // causing a huge allocation below.
  if (sec == nullptr || sec->size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0 ||
      sec->size > pe_data(obj)->file_size)
    return;
  std::vector<uint8_t> data(sec->size);
  if (!olib_get_section_contents(obj, sec, data.data(), 0, sec->size)) return;
  auto *file = static_cast<FILE *>(stream);
  // The bias is the section's address relative to the image base. The budget covers the whole
  // section and isn't renewed for each tree.
  rsrc_print_state st{file, data.data(), data.data() + data.size(), sec->vma - pe_data(obj)->pe_opthdr.ImageBase,
                      {}, data.size() / 8, data.data(), nullptr, nullptr};
  std::fprintf(file, "\nThe .rsrc Resource Directory section:\n");
  const uint8_t *p = st.data;
  while (p < st.end) {
    // Reset so that highest measures this tree alone. A tree that prints successfully raises it by
    // at least the 16 bytes of its header, so the loop always advances.
    st.highest = p;
    st.path.clear();
    if (!rsrc_print_resource_directory(&st, p, 0)) {
      std::fprintf(file, "Corrupt .rsrc section detected!\n");
      break;
    }
    // The next tree starts at the section's alignment.
    const uint64_t align = uint64_t{1} << std::min(unsigned(sec->alignment_power), 12u);
    uint64_t next = static_cast<uint64_t>(st.highest - st.data);
    // With an alignment of 4, a tree ending at 0x1d3 puts the next one at 0x1d4.
    next = (next + align - 1) & ~(align - 1);
    st.rva_bias += next - static_cast<uint64_t>(p - st.data);
    if (next >= data.size()) break;
    p = st.data + next;
    // Four bytes after the aligned end are left by some writers; zeros are
    // padding.
    if (data.size() - next == 4 || std::all_of(p, st.end, [](uint8_t b) { return b == 0; })) break;
    std::fprintf(file, "\nWARNING: Extra data in .rsrc section - it will be ignored by Windows:\n");
  }
  if (st.first_string != nullptr)
    std::fprintf(file, " String table starts at offset: %#03x\n", static_cast<unsigned>(st.first_string - st.data));
  if (st.first_data != nullptr)
    std::fprintf(file, " Resources start at offset: %#03x\n", static_cast<unsigned>(st.first_data - st.data));
}

bool rsrc_merge_trees(olib *obj, uint8_t *data, uint64_t size, uint64_t rva_bias, const uint64_t *input_sizes,
                      unsigned input_count) {
  // A single tree is already what a loader expects, so the section is left alone.
  if (input_count < 2) return true;
  rsrc_tree tree;
  std::vector<rsrc_directory *> tops;
  // Each tree's offsets count from its own start while its leaf addresses are image-relative, so
  // pos and bias advance together. With a section at 0x5000, a second input at 0x200 gets bias
  // 0x5200, and its leaf address 0x5260 means offset 0x60.
  uint64_t pos = 0, bias = rva_bias;
  auto corrupt = [&] {
    _olib_error_handler("%pB: .rsrc merge failure: corrupt .rsrc section", obj);
    olib_set_error(olib_error_file_truncated);
    return false;
  };
  // Each input's tree must be whole and lie within what that input brought.
  unsigned trees = 0;
  for (unsigned i = 0; i < input_count && pos < size; i++, trees++) {
    const uint64_t used = rsrc_count_directory(obj, data + pos, 0, size - pos, bias);
    if (used > size - pos) return corrupt();
    // The next tree is looked for at the end of this input's share, so a tree reaching past its
    // share would overlap its neighbour.
    if (used > input_sizes[i]) {
      _olib_error_handler("%pB: .rsrc merge failure: unexpected .rsrc size", obj);
      olib_set_error(olib_error_file_truncated);
      return false;
    }
    pos += input_sizes[i];
    bias += input_sizes[i];
  }
  if (trees != input_count) OLIB_ASSERT(false);
  pos = 0;
  bias = rva_bias;
  for (unsigned i = 0; i < trees; i++) {
    // The parse reads what the count passed over untested, as bounded.
    uint64_t used = 0;
    rsrc_directory *top = rsrc_parse_tree(&tree, data + pos, data + size, bias, &used);
    if (top == nullptr) return corrupt();
    tops.push_back(top);
    pos += input_sizes[i];
    bias += input_sizes[i];
  }
  // The new top-level table has a null entry, which is where entry_above stops climbing. Its
  // header comes from the first input.
  rsrc_directory *merged = &tree.dirs.emplace_back();
  merged->characteristics = tops[0]->characteristics;
  merged->time = tops[0]->time;
  merged->major = tops[0]->major;
  merged->minor = tops[0]->minor;
  for (rsrc_directory *t : tops) {
    // All top-level entries must belong to the merged table before sorting, since the manifest and
    // string-table rules depend on the parents.
    for (rsrc_entry *e : t->names) e->parent = merged;
    for (rsrc_entry *e : t->ids) e->parent = merged;
    merged->names.insert(merged->names.end(), t->names.begin(), t->names.end());
    merged->ids.insert(merged->ids.end(), t->ids.begin(), t->ids.end());
  }
  merge_state ms{obj, &tree, {}};
  if (!rsrc_sort_entries(&ms, &merged->names, true, merged) || !rsrc_sort_entries(&ms, &merged->ids, false, merged))
    return false;
  region_sizes sizes;
  rsrc_compute_region_sizes(merged, &sizes);
  // Tables and leaf records are already multiples of 8; rounding the names up makes the data
  // region start on one as well.
  sizes.strings = (sizes.strings + 7) & ~uint64_t{7};
  const uint64_t total = sizes.tables + sizes.leaves + sizes.strings + sizes.data;
  // The section can't grow, so the padding and name terminators added by the writer must fit into
  // the space the inputs took.
  if (total > size) {
    _olib_error_handler("%pB: .rsrc merge failure: merged tree does not fit", obj);
    olib_set_error(olib_error_file_truncated);
    return false;
  }
  // Built in a separate block because unmerged leaves still point into `data`; writing in place
  // could overwrite bytes that have yet to be copied.
  std::vector<uint8_t> block(size, 0);
  rsrc_write_data wd{block.data(), block.data(), block.data() + sizes.tables,
                     block.data() + sizes.tables + sizes.leaves,
                     block.data() + sizes.tables + sizes.leaves + sizes.strings, rva_bias};
  rsrc_write_directory(&wd, merged);
  // The only step that changes the section, reached after everything that can fail. The full size
  // is copied, so the zero tail of the block also clears what is left of the old trees.
  std::memcpy(data, block.data(), size);
  return true;
}
