// Input sections to output sections (see tarqlang_map.h): which files and
// sections an input section description selects, the order the SORT
// keywords give them, and what placing one section does to its output
// section.
#include "tarq/tarqlang_map.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "olib/targets.h"
#include "support/filenames.h"
#include "support/fnmatch.h"
#include "tarq/tarqemul.h"
#include "tarq/tarqexp.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang_process.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"

lang_output_section_statement *default_common_section;
bool map_head_is_link_order;

// A node of the tree that sorts the sections of one description by name
// without rescanning what was already placed.
struct lang_section_bst {
  olib_section *section;
  lang_section_bst *left;
  lang_section_bst *right;
};

namespace {

const char DISCARD_SECTION_NAME[] = "/DISCARD/";

// Whether NAME is DISCARD_SECTION_NAME, told by its first byte for the
// usual names, which are asked once for every input section.
bool is_discard_name(const char *name) { return name[0] == '/' && std::strcmp(name, DISCARD_SECTION_NAME) == 0; }

bool wildcardp(const char *pattern) { return std::strpbrk(pattern, "?*[") != nullptr; }

// The pattern test: fnmatch for a pattern with wildcards, else equality.
bool name_matches(const char *pattern, const char *name) {
  if (wildcardp(pattern)) return support::fnmatch(pattern, name, 0) == 0;
  return std::strcmp(pattern, name) == 0;
}

olib *archive_of(const lang_input_statement *f) {
  return f->the_olib != nullptr ? f->the_olib->parent_archive : nullptr;
}

// Whether a pattern "ARCHIVE:MEMBER" (split at `sep`) selects the input.
bool input_statement_is_archive_path(const char *file_spec, const char *sep, const lang_input_statement *f) {
  const char *member = sep + 1;
  if (*member != '\0' && (f->filename == nullptr || !name_matches(member, f->filename))) return false;
  olib *archive = archive_of(f);
  // ":MEMBER" selects only files that are no archive members, "A:M" and "A:"
  // only members.
  if ((sep != file_spec) != (archive != nullptr)) return false;
  if (sep == file_spec) return true;
  std::string archive_pattern(file_spec, size_t(sep - file_spec));
  return archive->filename != nullptr && name_matches(archive_pattern.c_str(), archive->filename);
}

const char *archive_separator(const char *pattern) {
  if (link_info.path_separator == '\0') return nullptr;
  return std::strchr(pattern, link_info.path_separator);
}

bool walk_wild_file_in_exclude_list(const name_list *list, const lang_input_statement *f) {
  for (; list != nullptr; list = list->next) {
    if (const char *sep = archive_separator(list->name)) {
      if (input_statement_is_archive_path(list->name, sep, f)) return true;
    } else if (f->filename != nullptr && name_matches(list->name, f->filename)) {
      return true;
    } else if (olib *archive = archive_of(f);
               archive != nullptr && archive->filename != nullptr && name_matches(list->name, archive->filename)) {
      return true;
    }
  }
  return false;
}

void walk_wild_consider_section(lang_wild_statement *ptr, lang_input_statement *file, olib_section *s,
                                lang_wildcard_list *sec, callback_t callback, void *data) {
  if (sec != nullptr && walk_wild_file_in_exclude_list(sec->spec.exclude_name_list, file)) return;
  callback(ptr, sec, s, file, data);
}

void walk_wild_section_general(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                               void *data) {
  for (olib_section *s = file->the_olib->sections; s != nullptr; s = s->next) {
    lang_wildcard_list *sec = ptr->section_list;
    if (sec == nullptr) callback(ptr, sec, s, file, data);
    for (; sec != nullptr; sec = sec->next) {
      if (sec->spec.name != nullptr && !name_matches(sec->spec.name, s->name)) continue;
      walk_wild_consider_section(ptr, file, s, sec, callback, data);
    }
  }
}

struct section_iterator_state {
  olib_section *found;
  bool multiple;
};

bool section_iterator_callback(olib *, olib_section *s, void *data) {
  auto *state = static_cast<section_iterator_state *>(data);
  if (state->found != nullptr) {
    state->multiple = true;
    return true;
  }
  state->found = s;
  return false;
}

// The only section of that name in the file; null when there is none, and
// sets `multiple` when the name occurs more than once.
olib_section *find_section(lang_input_statement *file, lang_wildcard_list *sec, bool *multiple) {
  section_iterator_state state{nullptr, false};
  olib_get_section_by_name_if(file->the_olib, sec->spec.name, section_iterator_callback, &state);
  *multiple = state.multiple;
  return state.multiple ? nullptr : state.found;
}

void walk_wild_section_specs1_wild0(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                                    void *data) {
  bool multiple = false;
  olib_section *s = find_section(file, ptr->handler_data[0], &multiple);
  if (multiple)
    walk_wild_section_general(ptr, file, callback, data);
  else if (s != nullptr)
    walk_wild_consider_section(ptr, file, s, ptr->handler_data[0], callback, data);
}

void walk_wild_section_specs1_wild1(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                                    void *data) {
  lang_wildcard_list *wild = ptr->handler_data[0];
  for (olib_section *s = file->the_olib->sections; s != nullptr; s = s->next)
    if (match_simple_wild(wild->spec.name, s->name))
      walk_wild_consider_section(ptr, file, s, wild, callback, data);
}

// The mixed matchers: `plain` specs without wildcards, then `wild` simple
// wildcard specs, in handler_data.
void walk_wild_section_mixed(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                             void *data, int plain, int wild) {
  olib_section *found[2] = {nullptr, nullptr};
  for (int i = 0; i < plain; ++i) {
    bool multiple = false;
    found[i] = find_section(file, ptr->handler_data[i], &multiple);
    if (multiple) {
      walk_wild_section_general(ptr, file, callback, data);
      return;
    }
  }
  for (olib_section *s = file->the_olib->sections; s != nullptr; s = s->next) {
    bool done = false;
    for (int i = 0; i < plain && !done; ++i)
      if (s == found[i]) {
        walk_wild_consider_section(ptr, file, s, ptr->handler_data[i], callback, data);
        done = true;
      }
    for (int i = plain; i < plain + wild && !done; ++i)
      if (match_simple_wild(ptr->handler_data[i]->spec.name, s->name)) {
        walk_wild_consider_section(ptr, file, s, ptr->handler_data[i], callback, data);
        done = true;
      }
  }
}

void walk_wild_section_specs2_wild1(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                                    void *data) {
  walk_wild_section_mixed(ptr, file, callback, data, 1, 1);
}
void walk_wild_section_specs3_wild2(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                                    void *data) {
  walk_wild_section_mixed(ptr, file, callback, data, 1, 2);
}
void walk_wild_section_specs4_wild2(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback,
                                    void *data) {
  walk_wild_section_mixed(ptr, file, callback, data, 2, 2);
}

// A wildcard name the fast matchers take: its first wildcard is a final
// "*" with at least four characters before it, none of them an escape (the
// prefix is compared as it is written, and "\\*" is a literal star).
bool is_simple_wild(const char *name) {
  size_t len = std::strcspn(name, "*?[\\");
  return len >= 4 && name[len] == '*' && name[len + 1] == '\0';
}

// Whether two specs can match one section: the shorter of the two prefixes
// before the first wildcard (the whole name with its NUL for plain names) is
// a prefix of both.
bool wild_spec_can_overlap(const char *name1, const char *name2) {
  size_t prefix1 = std::strcspn(name1, "?*[");
  size_t prefix2 = std::strcspn(name2, "?*[");
  if (name1[prefix1] == '\0') ++prefix1;
  if (name2[prefix2] == '\0') ++prefix2;
  return std::memcmp(name1, name2, prefix1 < prefix2 ? prefix1 : prefix2) == 0;
}

void analyze_walk_wild_section_handler(lang_wild_statement *ptr) {
  ptr->walk_wild_section_handler = walk_wild_section_general;
  for (lang_wildcard_list *&data : ptr->handler_data) data = nullptr;
  ptr->tree = nullptr;

  int sec_count = 0, wild_name_count = 0;
  for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next) {
    ++sec_count;
    if (sec->spec.name == nullptr) return;
    if (wildcardp(sec->spec.name)) {
      ++wild_name_count;
      if (!is_simple_wild(sec->spec.name)) return;
    }
  }
  if (sec_count == 0 || sec_count > 4) return;
  for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next)
    for (lang_wildcard_list *sec2 = sec->next; sec2 != nullptr; sec2 = sec2->next)
      if (wild_spec_can_overlap(sec->spec.name, sec2->spec.name)) return;

  switch (sec_count * 256 + wild_name_count) {
    case 0x100: ptr->walk_wild_section_handler = walk_wild_section_specs1_wild0; break;
    case 0x101: ptr->walk_wild_section_handler = walk_wild_section_specs1_wild1; break;
    case 0x201: ptr->walk_wild_section_handler = walk_wild_section_specs2_wild1; break;
    case 0x302: ptr->walk_wild_section_handler = walk_wild_section_specs3_wild2; break;
    case 0x402: ptr->walk_wild_section_handler = walk_wild_section_specs4_wild2; break;
    default: return;
  }
  // Plain names first, then wildcard names, each in list order.
  int n = 0;
  for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next)
    if (!wildcardp(sec->spec.name)) ptr->handler_data[n++] = sec;
  for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next)
    if (wildcardp(sec->spec.name)) ptr->handler_data[n++] = sec;
}

// The statement's matcher is chosen the first time it is walked.
void ensure_handler(lang_wild_statement *ptr) {
  if (ptr->walk_wild_section_handler == nullptr) analyze_walk_wild_section_handler(ptr);
}

lang_input_statement *first_loaded_file(void) {
  return file_chain.head != nullptr ? &file_chain.head->input_statement : nullptr;
}
lang_input_statement *next_loaded_file(lang_input_statement *f) {
  return f->next != nullptr ? &f->next->input_statement : nullptr;
}

// Calls `fn` with each input of an archive that the link loaded: only those
// members carry their input statement.
template <class Fn>
void for_each_loaded_member(olib *archive, Fn &&fn) {
  for (olib *member = archive->target->openr_next_archived_file(archive, nullptr); member != nullptr;
       member = archive->target->openr_next_archived_file(archive, member))
    if (member->user_data != nullptr) fn(static_cast<lang_input_statement *>(member->user_data));
}

// ---------------------------------------------------------------------------
// The section index.
//
// In a link of thousands of inputs every wild statement of the script would
// meet every section of every file, while most statements select a handful
// of them, often none. The index holds every section the walks can visit,
// sorted by name, so a statement whose patterns all begin with literal text
// takes its candidates from those name ranges and gives each file only the
// sections it selects. The call-backs still see files, sections and patterns
// in the walk's own order: a file's candidates are sorted by their place in
// its section list, then by the pattern's place in the statement. The index
// is rebuilt when an input joined or left the link or its section list
// changed; a file it does not know is walked section by section.

struct indexed_section {
  const char *name;
  olib_section *section;
  uint32_t file;   // the file's place in the walk
  uint32_t order;  // the section's place in its file's list
  // The name's first sixteen bytes packed most significant first, zeros
  // after its end: the sort compares these before the names themselves, so
  // that it seldom reads names scattered over every input.
  uint64_t head[2];
};

// What the index saw of a file, to tell when its section list changed.
struct indexed_file {
  lang_input_statement *file;
  olib *obj;
  olib_section *first;
  olib_section *last;
  uint32_t count;
};

struct section_index {
  std::vector<indexed_file> files;
  std::unordered_map<const lang_input_statement *, uint32_t> place;
  std::vector<indexed_section> sections;
  bool built = false;
  // What the last check saw: input section lists only grow, each new
  // section takes the next id, and a file joins the walk at the end of the
  // chain, so while both stay the same the index is current without a walk
  // over every input.
  unsigned section_id = 0;
  lang_statement_union **chain_tail = nullptr;
};

section_index the_index;

// A section one statement selects, with the number of the pattern that
// selected it. A statement like "*(.text .text.*)" selects nearly every
// section of the link, so a candidate holds no more than this: its file is
// the run it lies in, its pattern a number in the statement's list.
struct candidate {
  olib_section *section;
  uint32_t order;    // the section's place in its file's list
  uint32_t pattern;
};

// The sections a statement selects in the files the index knows, in walk
// order: file by file, each file's by section, then pattern.
struct selection {
  std::vector<candidate> candidates;
  // Whose the candidates are: for a statement that selects many, where
  // each file's run starts (file F's are [first[F], first[F + 1])); for one
  // that selects a few, the file of each candidate.
  std::vector<uint32_t> first;
  std::vector<uint32_t> file_of;
  // The statement's patterns by number.
  std::vector<lang_wildcard_list *> patterns;

  // The candidates of the file at PLACE, [begin, end).
  std::pair<size_t, size_t> run_of(uint32_t place) const {
    if (!first.empty()) return {first[place], first[place + 1]};
    const auto lo = std::lower_bound(file_of.begin(), file_of.end(), place);
    const auto hi = std::upper_bound(lo, file_of.end(), place);
    return {size_t(lo - file_of.begin()), size_t(hi - file_of.begin())};
  }
  // Calls FN with each candidate and the place of its file, in walk order.
  template <class Fn>
  void for_each(Fn &&fn) const {
    if (first.empty()) {
      for (size_t i = 0; i < candidates.size(); ++i) fn(candidates[i], file_of[i]);
      return;
    }
    for (uint32_t place = 0; place + 1 < first.size(); ++place)
      for (uint32_t i = first[place]; i < first[place + 1]; ++i) fn(candidates[i], place);
  }
};

bool section_walkable(const lang_input_statement *f) { return !f->flags.just_syms && f->the_olib != nullptr; }

// Calls `fn` with every input whose sections a walk may visit, in the walk's
// order.
template <class Fn>
void for_each_walked_file(Fn &&fn) {
  for (lang_input_statement *f = first_loaded_file(); f != nullptr; f = next_loaded_file(f)) {
    olib *obj = f->the_olib;
    if (obj == nullptr || obj->format != olib_archive) {
      if (section_walkable(f)) fn(f);
    } else {
      for_each_loaded_member(obj, [&](lang_input_statement *m) {
        if (section_walkable(m)) fn(m);
      });
    }
  }
}

// A function object rather than a function, so that the sorts inline it.
struct indexed_order {
  bool operator()(const indexed_section &a, const indexed_section &b) const {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    // Equal heads ending in NUL mean equal names; otherwise both go on.
    if ((a.head[1] & 0xff) != 0) {
      const int c = std::strcmp(a.name + 16, b.name + 16);
      if (c != 0) return c < 0;
    }
    return a.file != b.file ? a.file < b.file : a.order < b.order;
  }
};

// Sorts [FIRST, LAST) into indexed_order, the entries given in the order
// of their files and of the sections within each. The sort is stable, so
// that the order of equal names is the one given: an unstable one met the
// files' runs of similar names with partitions so uneven that it fell back
// to a heap sort. It moves keys of half an entry's size, and the entries
// go where their keys went at the end. The keys and then the gathered
// entries take turns in one block: the first sort comes while every input
// is held, and each array a link of hundreds of thousands of sections
// touches there for the first time is memory it keeps to its end.
void sort_index(std::vector<indexed_section>::iterator first, std::vector<indexed_section>::iterator last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n < 2) return;
  struct key {
    uint64_t head[2];
    uint32_t place;
  };
  static_assert(sizeof(key) < sizeof(indexed_section) && alignof(key) <= alignof(indexed_section));
  std::unique_ptr<indexed_section[]> block(new indexed_section[n]);
  auto *keys = reinterpret_cast<key *>(block.get());
  for (size_t i = 0; i < n; i++) {
    const key k{{first[i].head[0], first[i].head[1]}, static_cast<uint32_t>(i)};
    std::memcpy(&keys[i], &k, sizeof k);
  }
  std::stable_sort(keys, keys + n, [&first](const key &a, const key &b) {
    if (a.head[0] != b.head[0]) return a.head[0] < b.head[0];
    if (a.head[1] != b.head[1]) return a.head[1] < b.head[1];
    // Equal heads ending in NUL mean equal names.
    return (a.head[1] & 0xff) != 0 && std::strcmp(first[a.place].name + 16, first[b.place].name + 16) < 0;
  });
  // The entries are gathered in key order over the keys, from the last to
  // the first: an entry is larger than a key, so entry I covers keys from I
  // on only, which are read by then. Their places are scattered over the
  // whole index, so each is asked for some turns ahead: following the
  // cycles of the permutation instead waited on two such reads, one after
  // the other, for every entry.
  auto place_of = [keys](size_t i) {
    uint32_t place;
    std::memcpy(&place, reinterpret_cast<const char *>(&keys[i]) + offsetof(key, place), sizeof place);
    return place;
  };
  constexpr size_t ahead = 16;
  for (size_t i = n; i-- > 0;) {
    if (i >= ahead) __builtin_prefetch(&first[place_of(i - ahead)]);
    std::memcpy(&block[i], &first[place_of(i)], sizeof(indexed_section));
  }
  std::copy(block.get(), block.get() + n, first);
}

// Appends the sections of the file at PLACE to `out`.
void index_file_sections(olib *obj, uint32_t place, std::vector<indexed_section> *out) {
  uint32_t order = 0;
  for (olib_section *s = obj->sections; s != nullptr; s = s->next) {
    if (s->name == nullptr) continue;
    unsigned char head[16] = {};
    std::memcpy(head, s->name, strnlen(s->name, sizeof head));
    out->push_back({s->name, s, place, order++, {olib_getb64(head), olib_getb64(head + 8)}});
  }
}

void build_index(void) {
  the_index.files.clear();
  the_index.place.clear();
  the_index.sections.clear();
  // Sized once: a link of thousands of inputs has hundreds of thousands of
  // sections, and growing by doubling would copy them and touch fresh
  // memory about twice their size on the way.
  size_t files = 0, sections = 0;
  for_each_walked_file([&](lang_input_statement *f) {
    ++files;
    sections += f->the_olib->section_count;
  });
  the_index.files.reserve(files);
  the_index.place.reserve(files);
  // With room for the linker's own sections, which join the first input
  // between two walks: growing an array of hundreds of thousands of
  // entries for them would double it.
  the_index.sections.reserve(sections + sections / 64 + 256);
  for_each_walked_file([](lang_input_statement *f) {
    olib *obj = f->the_olib;
    const auto place = static_cast<uint32_t>(the_index.files.size());
    the_index.files.push_back({f, obj, obj->sections, obj->section_last, obj->section_count});
    the_index.place.emplace(f, place);
    index_file_sections(obj, place, &the_index.sections);
  });
  sort_index(the_index.sections.begin(), the_index.sections.end());
  the_index.built = true;
}

// Brings the index up to date. The usual change between two walks is a
// file that gained sections (the linker's own sections join the first
// input): only those files' entries are sorted again and merged in, which
// gives the order a full rebuild would, as no two entries compare equal. A
// file that joined, left or moved rebuilds everything.
void refresh_index(void) {
  if (the_index.built && the_index.section_id == _olib_section_id && the_index.chain_tail == file_chain.tail) return;
  the_index.section_id = _olib_section_id;
  the_index.chain_tail = file_chain.tail;
  if (!the_index.built) {
    build_index();
    return;
  }
  size_t n = 0;
  bool same_files = true;
  std::vector<uint32_t> changed;
  for_each_walked_file([&](lang_input_statement *f) {
    if (!same_files) return;
    const olib *obj = f->the_olib;
    if (n >= the_index.files.size() || the_index.files[n].file != f || the_index.files[n].obj != obj) {
      same_files = false;
      return;
    }
    const indexed_file &x = the_index.files[n];
    if (x.first != obj->sections || x.last != obj->section_last || x.count != obj->section_count)
      changed.push_back(static_cast<uint32_t>(n));
    ++n;
  });
  if (!same_files || n != the_index.files.size()) {
    build_index();
    return;
  }
  if (changed.empty()) return;
  auto is_changed = [&](uint32_t place) { return std::binary_search(changed.begin(), changed.end(), place); };
  std::vector<indexed_section> &all = the_index.sections;
  all.erase(std::remove_if(all.begin(), all.end(), [&](const indexed_section &e) { return is_changed(e.file); }),
            all.end());
  const auto kept = static_cast<std::ptrdiff_t>(all.size());
  size_t coming = 0;
  for (uint32_t place : changed) coming += the_index.files[place].obj->section_count;
  all.reserve(all.size() + coming);
  for (uint32_t place : changed) {
    indexed_file &x = the_index.files[place];
    olib *obj = x.obj;
    x.first = obj->sections;
    x.last = obj->section_last;
    x.count = obj->section_count;
    index_file_sections(obj, place, &all);
  }
  sort_index(all.begin() + kept, all.end());
  std::inplace_merge(all.begin(), all.begin() + kept, all.end(), indexed_order{});
}

bool is_c_identifier(const char *name) {
  if (*name == '\0') return false;
  for (const char *p = name; *p != '\0'; ++p)
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '_') return false;
  return true;
}

// A section the index found for a query.
struct indexed_hit {
  uint32_t file;
  uint32_t order;
  olib_section *section;
};

// The sections of HITS, found in the index, with those of the inputs the
// index does not know that WANTED accepts, in the order of the link's
// inputs and of each input's sections.
std::vector<olib_section *> in_input_order(std::vector<indexed_hit> hits, bool (*wanted)(const char *name, const void *),
                                           const void *arg) {
  std::sort(hits.begin(), hits.end(), [](const indexed_hit &a, const indexed_hit &b) {
    return a.file != b.file ? a.file < b.file : a.order < b.order;
  });
  std::unordered_map<const olib *, uint32_t> place_of;
  for (uint32_t place = 0; place < the_index.files.size(); ++place) place_of.emplace(the_index.files[place].obj, place);
  std::vector<olib_section *> out;
  for (olib *obj = link_info.inputs; obj != nullptr; obj = obj->link_next) {
    auto known = place_of.find(obj);
    if (known == place_of.end()) {
      for (olib_section *sec = obj->sections; sec != nullptr; sec = sec->next)
        if (wanted(sec->name, arg)) out.push_back(sec);
      continue;
    }
    auto it = std::lower_bound(hits.begin(), hits.end(), known->second,
                               [](const indexed_hit &h, uint32_t place) { return h.file < place; });
    for (; it != hits.end() && it->file == known->second; ++it) out.push_back(it->section);
  }
  return out;
}

}  // namespace

std::vector<olib_section *> identifier_named_sections(void) {
  refresh_index();
  // The index sorts the names by their bytes, so the names that begin with
  // a digit, a letter or an underscore lie in four ranges of it.
  std::vector<indexed_hit> hits;
  const std::vector<indexed_section> &all = the_index.sections;
  const std::pair<unsigned char, unsigned char> ranges[] = {{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  for (const auto &[first, last] : ranges) {
    auto it = std::lower_bound(all.begin(), all.end(), first,
                               [](const indexed_section &e, unsigned char c) { return (e.head[0] >> 56) < c; });
    for (; it != all.end() && (it->head[0] >> 56) <= last; ++it)
      if (is_c_identifier(it->name)) hits.push_back({it->file, it->order, it->section});
  }
  return in_input_order(std::move(hits), [](const char *name, const void *) { return is_c_identifier(name); },
                        nullptr);
}

std::vector<olib_section *> sections_named_with_prefix(const char *prefix) {
  refresh_index();
  const size_t len = std::strlen(prefix);
  std::vector<indexed_hit> hits;
  const std::vector<indexed_section> &all = the_index.sections;
  auto it = std::lower_bound(all.begin(), all.end(), prefix, [len](const indexed_section &e, const char *key) {
    return std::strncmp(e.name, key, len) < 0;
  });
  for (; it != all.end() && std::strncmp(it->name, prefix, len) == 0; ++it)
    hits.push_back({it->file, it->order, it->section});
  return in_input_order(std::move(hits), [](const char *name, const void *arg) {
    const auto *p = static_cast<const char *>(arg);
    return std::strncmp(name, p, std::strlen(p)) == 0;
  }, prefix);
}

namespace {

// Orders the candidates of one file: by section, then pattern.
bool within_file(const candidate &a, const candidate &b) {
  return a.order != b.order ? a.order < b.order : a.pattern < b.pattern;
}

// The sections statement `ptr` selects in every known file, in walk order;
// false when a pattern has no literal beginning (or an escape, whose meaning
// the matchers differ on) and the statement must be walked section by
// section.
bool statement_candidates(lang_wild_statement *ptr, selection *out) {
  if (ptr->section_list == nullptr) return false;
  for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next) {
    const char *name = sec->spec.name;
    if (name == nullptr || std::strchr(name, '\\') != nullptr || std::strcspn(name, "?*[") == 0) return false;
    out->patterns.push_back(sec);
  }
  refresh_index();
  const std::vector<indexed_section> &all = the_index.sections;
  // Each pattern's range of names, so that the candidates take their room
  // at once: a statement may select most of the link's sections.
  auto range_of = [&](const char *name) {
    // A plain name's range is the name itself: its NUL is compared too.
    size_t literal = std::strcspn(name, "?*[");
    if (name[literal] == '\0') ++literal;
    auto first = std::lower_bound(all.begin(), all.end(), name, [literal](const indexed_section &e, const char *key) {
      return std::strncmp(e.name, key, literal) < 0;
    });
    auto last = std::partition_point(first, all.end(), [name, literal](const indexed_section &e) {
      return std::strncmp(e.name, name, literal) == 0;
    });
    return std::make_pair(first, last);
  };
  size_t in_ranges = 0;
  for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next) {
    const auto [first, last] = range_of(sec->spec.name);
    in_ranges += size_t(last - first);
  }
  // Calls FN with each selected section's index entry and pattern number,
  // pattern by pattern.
  auto for_each_selected = [&](auto &&fn) {
    uint32_t pattern = 0;
    for (lang_wildcard_list *sec = ptr->section_list; sec != nullptr; sec = sec->next, ++pattern) {
      const char *name = sec->spec.name;
      const size_t literal = std::strcspn(name, "?*[");
      // A plain name's range is the name itself; "literal*" selects its whole
      // range; anything else is matched within the range.
      const bool plain = name[literal] == '\0';
      const bool whole_range = plain || (name[literal] == '*' && name[literal + 1] == '\0');
      // "literal*tail" with a plain tail: the names of the range that end in
      // the tail after the literal, without matching each one.
      const char *tail = name[literal] == '*' && std::strpbrk(name + literal + 1, "?*[") == nullptr
                             ? name + literal + 1
                             : nullptr;
      const size_t tail_len = tail != nullptr ? std::strlen(tail) : 0;
      auto selects = [&](const char *candidate_name) {
        if (plain) return candidate_name[literal] == '\0';
        if (whole_range) return true;
        if (tail == nullptr) return name_matches(name, candidate_name);
        const size_t len = literal + std::strlen(candidate_name + literal);
        return len >= literal + tail_len && std::memcmp(candidate_name + len - tail_len, tail, tail_len) == 0;
      };
      const auto [first, last] = range_of(name);
      for (auto it = first; it != last; ++it)
        if (selects(it->name)) fn(*it, pattern);
    }
  };
  const size_t files = the_index.files.size();
  if (in_ranges < 64 || in_ranges < files / 8) {
    // A few: sorted by file, then section, then pattern.
    std::vector<std::pair<uint32_t, candidate>> few;
    few.reserve(in_ranges);
    for_each_selected([&few](const indexed_section &e, uint32_t pattern) {
      few.push_back({e.file, {e.section, e.order, pattern}});
    });
    std::sort(few.begin(), few.end(), [](const auto &a, const auto &b) {
      return a.first != b.first ? a.first < b.first : within_file(a.second, b.second);
    });
    out->candidates.reserve(few.size());
    out->file_of.reserve(few.size());
    for (const auto &[file, c] : few) {
      out->file_of.push_back(file);
      out->candidates.push_back(c);
    }
    return true;
  }
  // A statement like "*(.text .text.*)" selects nearly every section of
  // the link, in the order of their names. The selected sections of each
  // file are counted first, so that each then goes straight to its file's
  // run, which the index numbers from 0 to FILES - 1; each file's few are
  // then sorted. Dealing them out in place afterwards went from one
  // candidate to the next through the run it displaced, each move waiting
  // on the one before for a read far away; and a second array as large as
  // the candidates would be memory touched for the first time at the
  // link's busiest.
  std::vector<uint32_t> &start = out->first;
  start.assign(files + 1, 0);
  for_each_selected([&start](const indexed_section &e, uint32_t) { start[e.file + 1]++; });
  for (size_t f = 0; f < files; f++) start[f + 1] += start[f];
  out->candidates.resize(start[files]);
  std::vector<uint32_t> next(start.begin(), start.end() - 1);
  std::vector<candidate> &placed = out->candidates;
  for_each_selected([&](const indexed_section &e, uint32_t pattern) {
    placed[next[e.file]++] = {e.section, e.order, pattern};
  });
  for (size_t f = 0; f < files; f++)
    if (start[f + 1] - start[f] > 1)
      std::sort(placed.begin() + start[f], placed.begin() + start[f + 1], within_file);
  return true;
}

void walk_wild_section(lang_wild_statement *ptr, lang_input_statement *file, callback_t callback, void *data,
                       const selection *selected) {
  if (file->flags.just_syms || file->the_olib == nullptr) return;
  ensure_handler(ptr);
  if (selected != nullptr) {
    if (auto known = the_index.place.find(file); known != the_index.place.end()) {
      const auto [begin, end] = selected->run_of(known->second);
      for (size_t i = begin; i < end; ++i) {
        const candidate &c = selected->candidates[i];
        walk_wild_consider_section(ptr, file, c.section, selected->patterns[c.pattern], callback, data);
      }
      return;
    }
  }
  ptr->walk_wild_section_handler(ptr, file, callback, data);
}

void walk_wild_file(lang_wild_statement *s, lang_input_statement *f, callback_t callback, void *data,
                    const selection *candidates) {
  if (walk_wild_file_in_exclude_list(s->exclude_name_list, f)) return;
  olib *obj = f->the_olib;
  if (obj == nullptr || obj->format != olib_archive) {
    walk_wild_section(s, f, callback, data, candidates);
    return;
  }
  for_each_loaded_member(obj, [&](lang_input_statement *m) { walk_wild_section(s, m, callback, data, candidates); });
}

// ---------------------------------------------------------------------------
// Placement.

bool uses_file_key_member(const lang_input_statement *f) { return archive_of(f) != nullptr; }

// Where a new section goes among the placed ones of a sorting statement;
// null for the end.
lang_statement_union *wild_sort(lang_wild_statement *wild, lang_wildcard_list *sec, lang_input_statement *file,
                                olib_section *section) {
  if (!wild->filenames_sorted && (sec == nullptr || sec->spec.sorted == lang_sort_unsorted)) return nullptr;
  lang_statement_union *l;
  for (l = wild->children.head; l != nullptr; l = l->header.next) {
    if (l->header.type != lang_input_section_enum) continue;
    olib_section *placed = l->input_section.section;
    if (wild->filenames_sorted) {
      bool new_member = uses_file_key_member(file);
      olib *placed_owner = placed->owner;
      bool placed_member = placed_owner->parent_archive != nullptr;
      const char *fn = new_member ? archive_of(file)->filename : file->filename;
      const char *ln = placed_member ? placed_owner->parent_archive->filename : placed_owner->filename;
      int i = filename_cmp(fn, ln);
      if (i > 0) continue;
      if (i < 0) break;
      if (new_member || placed_member) {
        if (new_member) fn = file->filename;
        if (placed_member) ln = placed_owner->filename;
        i = filename_cmp(fn, ln);
        if (i > 0) continue;
        if (i < 0) break;
      }
    }
    if (sec != nullptr && sec->spec.sorted != lang_sort_unsorted && sec->spec.sorted != lang_sort_by_none &&
        compare_section(sec->spec.sorted, section, placed) < 0)
      break;
  }
  return l;
}

// The INPUT_SECTION_FLAGS a section must satisfy: the spec's own, else
// the description's.
flag_info *flags_of(lang_wild_statement *ptr, lang_wildcard_list *sec) {
  if (sec != nullptr && sec->spec.section_flag_list != nullptr) return sec->spec.section_flag_list;
  return ptr->section_flag_list;
}

void output_section_callback(lang_wild_statement *ptr, lang_wildcard_list *sec, olib_section *section,
                             lang_input_statement *file, void *output) {
  auto *os = static_cast<lang_output_section_statement *>(output);
  if (unique_section_p(section, os)) return;
  lang_statement_union *before = wild_sort(ptr, sec, file, section);
  if (before == nullptr) {
    lang_add_section(&ptr->children, section, flags_of(ptr, sec), os);
    return;
  }
  lang_statement_list list;
  lang_list_init(&list);
  lang_add_section(&list, section, flags_of(ptr, sec), os);
  if (list.head == nullptr) return;
  lang_statement_union **pp = &ptr->children.head;
  while (*pp != before) pp = &(*pp)->header.next;
  list.head->header.next = *pp;
  *pp = list.head;
}

void output_section_callback_fast(lang_wild_statement *ptr, lang_wildcard_list *sec, olib_section *section,
                                  lang_input_statement *, void *output) {
  auto *os = static_cast<lang_output_section_statement *>(output);
  if (unique_section_p(section, os)) return;
  auto *node = new lang_section_bst{section, nullptr, nullptr};
  lang_section_bst **tree = &ptr->tree;
  if (sec == nullptr || sec->spec.sorted == lang_sort_unsorted) {
    while (*tree != nullptr) tree = &(*tree)->right;
  } else {
    while (*tree != nullptr)
      tree = compare_section(sec->spec.sorted, section, (*tree)->section) < 0 ? &(*tree)->left : &(*tree)->right;
  }
  *tree = node;
}

// Empties the tree in order; iterative, as a sorted input makes it a list.
void output_section_callback_tree_to_list(lang_wild_statement *ptr, lang_output_section_statement *os) {
  std::vector<lang_section_bst *> stack;
  lang_section_bst *node = ptr->tree;
  ptr->tree = nullptr;
  while (node != nullptr || !stack.empty()) {
    while (node != nullptr) {
      stack.push_back(node);
      node = node->left;
    }
    node = stack.back();
    stack.pop_back();
    lang_add_section(&ptr->children, node->section, nullptr, os);
    lang_section_bst *right = node->right;
    delete node;
    node = right;
  }
}

bool has_section_flags(const lang_wild_statement *s) {
  if (s->section_flag_list != nullptr) return true;
  for (const lang_wildcard_list *sec = s->section_list; sec != nullptr; sec = sec->next)
    if (sec->spec.section_flag_list != nullptr) return true;
  return false;
}

void wild(lang_wild_statement *s, lang_output_section_statement *output) {
  ensure_handler(s);
  // The tree places sections without an INPUT_SECTION_FLAGS test, so a
  // description with flags takes the general placement.
  if (s->handler_data[0] != nullptr && s->handler_data[0]->spec.sorted == lang_sort_by_name &&
      !s->filenames_sorted && !has_section_flags(s)) {
    walk_wild(s, output_section_callback_fast, output);
    output_section_callback_tree_to_list(s, output);
  } else {
    walk_wild(s, output_section_callback, output);
  }
  if (default_common_section == nullptr)
    for (lang_wildcard_list *sec = s->section_list; sec != nullptr; sec = sec->next)
      if (sec->spec.name != nullptr && std::strcmp(sec->spec.name, "COMMON") == 0) {
        default_common_section = output;
        break;
      }
}

void check_section_callback(lang_wild_statement *, lang_wildcard_list *, olib_section *section,
                            lang_input_statement *, void *output) {
  auto *os = static_cast<lang_output_section_statement *>(output);
  if (unique_section_p(section, os)) return;
  if (section->output_section == nullptr && (section->flags & SEC_READONLY) == 0) os->all_input_readonly = false;
}

void gc_section_callback(lang_wild_statement *ptr, lang_wildcard_list *, olib_section *section,
                         lang_input_statement *, void *) {
  if (ptr->keep_sections) section->flags |= SEC_KEEP;
}

bool output_is_elf(void) { return link_info.output->target->flavour == olib_target_elf_flavour; }

}  // namespace

// ---------------------------------------------------------------------------

bool match_simple_wild(const char *pattern, const char *name) {
  // The pattern has at least four characters before its "*".
  if (std::strncmp(pattern, name, 4) != 0) return false;
  pattern += 4;
  name += 4;
  while (*pattern != '*')
    if (*name++ != *pattern++) return false;
  return true;
}

void walk_wild(lang_wild_statement *s, callback_t callback, void *data) {
  const char *file_spec = s->filename;
  selection found;
  const selection *candidates = statement_candidates(s, &found) ? &found : nullptr;
  // Nothing to select anywhere: the walk would call nothing. A plain file
  // name is still looked up, which may load that file.
  if (candidates != nullptr && found.candidates.empty() &&
      (file_spec == nullptr || wildcardp(file_spec) || archive_separator(file_spec) != nullptr))
    return;
  if (candidates != nullptr && file_spec == nullptr && s->exclude_name_list == nullptr) {
    // Every file is walked and the candidates are in walk order: a file
    // without candidates would select nothing, so only theirs are visited.
    ensure_handler(s);
    found.for_each([&](const candidate &c, uint32_t place) {
      walk_wild_consider_section(s, the_index.files[place].file, c.section, found.patterns[c.pattern], callback, data);
    });
    return;
  }
  if (file_spec == nullptr) {
    for (lang_input_statement *f = first_loaded_file(); f != nullptr; f = next_loaded_file(f))
      walk_wild_file(s, f, callback, data, candidates);
  } else if (const char *sep = archive_separator(file_spec)) {
    for (lang_input_statement *f = first_loaded_file(); f != nullptr; f = next_loaded_file(f))
      if (input_statement_is_archive_path(file_spec, sep, f)) walk_wild_file(s, f, callback, data, candidates);
  } else if (wildcardp(file_spec)) {
    for (lang_input_statement *f = first_loaded_file(); f != nullptr; f = next_loaded_file(f))
      if (f->filename != nullptr && support::fnmatch(file_spec, f->filename, 0) == 0)
        walk_wild_file(s, f, callback, data, candidates);
  } else {
    lang_input_statement *f = lookup_name(file_spec);
    if (f != nullptr) walk_wild_file(s, f, callback, data, candidates);
  }
}

int get_init_priority(const char *name) {
  const char *dot = std::strrchr(name, '.');
  if (dot == nullptr || dot[1] < '0' || dot[1] > '9') return -1;
  char *end;
  unsigned long priority = std::strtoul(dot + 1, &end, 10);
  if (*end != '\0') return -1;
  // .ctors and .dtors run in the reverse order of .init_array and
  // .fini_array, so their numbers count down from 65535.
  if (dot == name + 6 && (std::strncmp(name, ".ctors", 6) == 0 || std::strncmp(name, ".dtors", 6) == 0))
    priority = 65535 - priority;
  if (priority > static_cast<unsigned long>(INT_MAX)) return -1;
  return static_cast<int>(priority);
}

int compare_section(lang_sort_kind sort, olib_section *asec, olib_section *bsec) {
  auto by_alignment = [&] {
    return static_cast<int>(bsec->alignment_power) - static_cast<int>(asec->alignment_power);
  };
  switch (sort) {
    case lang_sort_by_init_priority: {
      int a = get_init_priority(asec->name);
      int b = get_init_priority(bsec->name);
      if (a < 0 || b < 0) break;
      if (a != b) return a < b ? -1 : 1;
      break;
    }
    case lang_sort_by_alignment_name:
      if (int r = by_alignment(); r != 0) return r;
      break;
    case lang_sort_by_name_alignment:
      if (int r = std::strcmp(asec->name, bsec->name); r != 0) return r;
      return by_alignment();
    case lang_sort_by_name: break;
    case lang_sort_by_alignment: return by_alignment();
    default: FAIL();
  }
  return std::strcmp(asec->name, bsec->name);
}

void update_wild_statements(lang_statement_union *s) {
  if (sort_section == lang_sort_unsorted) return;
  ASSERT(sort_section == lang_sort_by_name || sort_section == lang_sort_by_alignment);
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.type) {
      case lang_wild_statement_enum:
        for (lang_wildcard_list *sec = s->wild_statement.section_list; sec != nullptr; sec = sec->next) {
          // .init and .fini pieces make one function: their order is fixed.
          if (sec->spec.name != nullptr &&
              (std::strcmp(sec->spec.name, ".init") == 0 || std::strcmp(sec->spec.name, ".fini") == 0))
            continue;
          switch (sec->spec.sorted) {
            case lang_sort_unsorted: sec->spec.sorted = sort_section; break;
            case lang_sort_by_name:
              if (sort_section == lang_sort_by_alignment) sec->spec.sorted = lang_sort_by_name_alignment;
              break;
            case lang_sort_by_alignment:
              if (sort_section == lang_sort_by_name) sec->spec.sorted = lang_sort_by_alignment_name;
              break;
            default: break;
          }
        }
        break;
      case lang_constructors_statement_enum: update_wild_statements(constructor_list.head); break;
      case lang_output_section_statement_enum:
        update_wild_statements(s->output_section_statement.children.head);
        break;
      case lang_group_statement_enum: update_wild_statements(s->group_statement.children.head); break;
      default: break;
    }
  }
}

bool unique_section_p(const olib_section *sec, const lang_output_section_statement *os) {
  if (!link_info.resolve_section_groups && sec->owner != nullptr &&
      sec->owner->target->is_group_section(sec->owner, sec))
    return !(os != nullptr && is_discard_name(os->name));
  for (unique_sections *unam = unique_section_list; unam != nullptr; unam = unam->next)
    if (name_matches(unam->name, sec->name)) return true;
  return false;
}

bool lang_discard_section_p(olib_section *section) {
  uint32_t flags = section->flags;
  if ((flags & SEC_EXCLUDE) != 0) return true;
  if ((flags & SEC_GROUP) != 0 && link_info.resolve_section_groups) return true;
  if ((link_info.strip == strip_debugger || link_info.strip == strip_all) && (flags & SEC_DEBUGGING) != 0)
    return true;
  return false;
}

void exp_init_os(exp_tree *exp) {
  switch (exp->type.node_class) {
    case etree_assign:
    case etree_provide:
    case etree_provided: exp_init_os(exp->assign.src); break;
    case etree_binary:
      exp_init_os(exp->binary.lhs);
      exp_init_os(exp->binary.rhs);
      break;
    case etree_trinary:
      exp_init_os(exp->trinary.cond);
      exp_init_os(exp->trinary.lhs);
      exp_init_os(exp->trinary.rhs);
      break;
    case etree_assert: exp_init_os(exp->assert_s.child); break;
    case etree_unary: exp_init_os(exp->unary.child); break;
    case etree_name:
      if (exp->type.code == ADDR || exp->type.code == LOADADDR || exp->type.code == SIZEOF) {
        lang_output_section_statement *os = lang_output_section_statement_lookup(exp->name.name, 0, 0);
        if (os != nullptr && os->olib_section == nullptr) init_os(os, 0);
      }
      break;
    default: break;
  }
}

void init_os(lang_output_section_statement *s, uint32_t flags) {
  if (std::strcmp(s->name, DISCARD_SECTION_NAME) == 0)
    einfo(_("%F%P: illegal use of `%s' section\n"), DISCARD_SECTION_NAME);
  olib *output = link_info.output;
  if (s->constraint != SPECIAL) s->olib_section = olib_get_section_by_name(output, s->name);
  if (s->olib_section == nullptr) s->olib_section = olib_make_section_anyway_with_flags(output, s->name, flags);
  if (s->olib_section == nullptr)
    einfo(_("%F%P: output format %s cannot represent section called %s: %E\n"), output->target->name, s->name);
  s->olib_section->output_section = s->olib_section;
  s->olib_section->output_offset = 0;
  olib_section_rare *rare = olib_section_rare_make(s->olib_section);
  if (rare == nullptr) einfo(_("%F%P: cannot record section %s: %E\n"), s->name);
  rare->user_data = s;
  if (s->addr_tree != nullptr) exp_init_os(s->addr_tree);
  if (s->load_base != nullptr) exp_init_os(s->load_base);
  if (s->section_alignment != nullptr)
    s->olib_section->alignment_power = static_cast<uint32_t>(exp_get_power(s->section_alignment, "section alignment"));
}

void lang_add_section(lang_statement_list *ptr, olib_section *section, flag_info *sflag_info,
                      lang_output_section_statement *output) {
  if (lang_discard_section_p(section) || is_discard_name(output->name)) {
    if (section->output_section == nullptr)
      section->output_section = olib_abs_section_ptr;
    else if (link_info.non_contiguous_regions_warnings)
      einfo(_("%P:%pS: warning: --enable-non-contiguous-regions makes section `%pA' from '%pB' match /DISCARD/ "
              "clause.\n"),
            nullptr, section, section->owner);
    return;
  }
  if (sflag_info != nullptr && !link_info.output->target->lookup_section_flags(&link_info, sflag_info, section))
    return;
  if (section->output_section != nullptr) {
    if (!link_info.non_contiguous_regions) return;
    if (olib_is_abs_section(section->output_section) || section->output_section == output->olib_section) return;
    if (link_info.non_contiguous_regions_warnings && output->olib_section != nullptr)
      einfo(_("%P:%pS: warning: --enable-non-contiguous-regions may change behaviour for section `%pA' from '%pB' "
              "(assigned to %pA, but additional match: %pA)\n"),
            nullptr, section, section->owner, section->output_section, output->olib_section);
  }

  uint32_t flags = section->flags & ~uint32_t(SEC_NEVER_LOAD);
  if ((flags & (SEC_LINK_ONCE | SEC_GROUP)) == (SEC_LINK_ONCE | SEC_GROUP)) {
    flags &= ~uint32_t(SEC_LINK_DUPLICATES | SEC_RELOC);
    if (link_info.resolve_section_groups) flags &= ~uint32_t(SEC_LINK_ONCE);
  } else if (!olib_link_relocatable(&link_info)) {
    flags &= ~uint32_t(SEC_LINK_ONCE | SEC_LINK_DUPLICATES | SEC_RELOC);
  }
  switch (output->sectype) {
    case noalloc_section: flags &= ~uint32_t(SEC_ALLOC); break;
    case noload_section:
      flags &= ~uint32_t(SEC_LOAD);
      flags |= SEC_NEVER_LOAD;
      // ELF keeps NOLOAD sections allocated, without contents.
      flags &= output_is_elf() ? ~uint32_t(SEC_HAS_CONTENTS) : ~uint32_t(SEC_ALLOC);
      break;
    default: break;
  }

  if (output->olib_section == nullptr) init_os(output, flags);
  olib_section *osec = output->olib_section;
  // Read-only only while every input is.
  osec->flags &= flags | ~uint32_t(SEC_READONLY);
  if (osec->linker_has_input) {
    flags &= ~uint32_t(SEC_READONLY);
    if (((osec->flags ^ flags) & (SEC_MERGE | SEC_STRINGS)) != 0 ||
        ((flags & SEC_MERGE) != 0 && olib_rare(osec).entsize != olib_rare(section).entsize)) {
      osec->flags &= ~uint32_t(SEC_MERGE | SEC_STRINGS);
      flags &= ~uint32_t(SEC_MERGE | SEC_STRINGS);
    }
  }
  osec->flags |= flags;
  if (!osec->linker_has_input) {
    osec->linker_has_input = 1;
    link_info.output->target->init_private_section_data(section->owner, section, link_info.output, osec,
                                                        &link_info);
    if ((flags & SEC_MERGE) != 0 && !olib_rare_set(osec, &olib_section_rare::entsize, olib_rare(section).entsize))
      einfo(_("%F%P: cannot record section %pA: %E\n"), osec);
  }
  if (section->alignment_power > osec->alignment_power) osec->alignment_power = section->alignment_power;
  section->output_section = osec;
  if (!map_head_is_link_order) {
    olib_section *last = osec->map_tail.s;
    osec->map_tail.s = section;
    section->map_head.s = nullptr;
    section->map_tail.s = last;
    if (last != nullptr)
      last->map_head.s = section;
    else
      osec->map_head.s = section;
  }

  auto *statement = static_cast<lang_input_section_type *>(stat_alloc(sizeof(lang_input_section_type)));
  statement->header.type = lang_input_section_enum;
  statement->header.next = nullptr;
  statement->section = section;
  lang_statement_append(ptr, reinterpret_cast<lang_statement_union *>(statement), &statement->header.next);
}

void check_input_sections(lang_statement_union *s, lang_output_section_statement *output_section_statement) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.type) {
      case lang_wild_statement_enum:
        walk_wild(&s->wild_statement, check_section_callback, output_section_statement);
        break;
      case lang_constructors_statement_enum:
        check_input_sections(constructor_list.head, output_section_statement);
        break;
      case lang_group_statement_enum:
        check_input_sections(s->group_statement.children.head, output_section_statement);
        break;
      default: continue;
    }
    if (!output_section_statement->all_input_readonly) return;
  }
}

void map_input_to_output_sections(lang_statement_union *s, lang_output_section_statement *os) {
  // The index serves the walks of this mapping; the outermost call frees
  // it, since nothing walks the statements again before the output is
  // written, when memory peaks.
  static int depth;
  struct release_at_top {
    release_at_top() { ++depth; }
    ~release_at_top() {
      if (--depth == 0) the_index = section_index();
    }
  } guard;
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.type) {
      case lang_wild_statement_enum:
        if (os != nullptr) wild(&s->wild_statement, os);
        break;
      case lang_constructors_statement_enum:
        if (constructor_list.head != nullptr) map_input_to_output_sections(constructor_list.head, os);
        break;
      case lang_output_section_statement_enum: {
        lang_output_section_statement *tos = &s->output_section_statement;
        if (tos->constraint == ONLY_IF_RW || tos->constraint == ONLY_IF_RO) {
          tos->all_input_readonly = true;
          check_input_sections(tos->children.head, tos);
          if (tos->all_input_readonly != (tos->constraint == ONLY_IF_RO)) tos->constraint = -1;
        }
        if (tos->constraint >= 0) map_input_to_output_sections(tos->children.head, tos);
        break;
      }
      case lang_group_statement_enum: map_input_to_output_sections(s->group_statement.children.head, os); break;
      case lang_data_statement_enum: {
        exp_init_os(s->data_statement.exp);
        if (os == nullptr) break;
        uint32_t flags = SEC_HAS_CONTENTS | SEC_ALLOC | SEC_LOAD;
        if (os->sectype == noalloc_section)
          flags = SEC_HAS_CONTENTS;
        else if (os->sectype == noload_section)
          flags = output_is_elf() ? SEC_NEVER_LOAD | SEC_ALLOC : SEC_NEVER_LOAD | SEC_HAS_CONTENTS;
        if (os->olib_section == nullptr)
          init_os(os, flags);
        else
          os->olib_section->flags |= flags;
        break;
      }
      case lang_input_statement_enum:
      case lang_fill_statement_enum:
      case lang_object_symbols_statement_enum:
      case lang_reloc_statement_enum:
      case lang_padding_statement_enum:
        if (os != nullptr && os->olib_section == nullptr) init_os(os, 0);
        break;
      case lang_assignment_statement_enum:
        if (os != nullptr && os->olib_section == nullptr) init_os(os, 0);
        exp_init_os(s->assignment_statement.exp);
        break;
      case lang_address_statement_enum:
        // A segment start given with -T<segment> that the script used is not
        // a section address.
        if (s->address_statement.segment == nullptr || !s->address_statement.segment->used) {
          lang_output_section_statement *tos =
              lang_output_section_statement_lookup(s->address_statement.section_name, 0, 1);
          tos->addr_tree = s->address_statement.address;
          if (tos->olib_section == nullptr) init_os(tos, 0);
        }
        break;
      default: break;
    }
  }
}

void lang_gc_sections_1(lang_statement_union *s) {
  for (; s != nullptr; s = s->header.next) {
    switch (s->header.type) {
      case lang_wild_statement_enum:
        // Only a KEEP statement marks what it selects.
        if (s->wild_statement.keep_sections) walk_wild(&s->wild_statement, gc_section_callback, nullptr);
        break;
      case lang_constructors_statement_enum: lang_gc_sections_1(constructor_list.head); break;
      case lang_output_section_statement_enum: lang_gc_sections_1(s->output_section_statement.children.head); break;
      case lang_group_statement_enum: lang_gc_sections_1(s->group_statement.children.head); break;
      default: break;
    }
  }
}
