// Linkonce and COMDAT deduplication: only the first copy of each section
// group (keyed by its signature) and of each ".gnu.linkonce.<kind>.<key>"
// section reaches the output.  A one-member group and a link-once section
// may stand for the same thing, so the two kinds are also matched against
// each other by comparing the symbols their sections define.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tuple>
#include <vector>

#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

struct sym_record {
  const elf_internal_sym *sym;
  const char *name;
};

// Orders records by name, then by the symbol's place.
void sort_records(std::vector<sym_record> &out) {
  std::sort(out.begin(), out.end(), [](const sym_record &a, const sym_record &b) {
    int c = std::strcmp(a.name, b.name);
    if (c != 0) return c < 0;
    return a.sym < b.sym;
  });
}

// Records for SYMS of OBJ with their names, sorted.
bool named_records(olib *obj, const std::vector<elf_internal_sym> &syms, std::vector<sym_record> &out) {
  const unsigned strtab = elf_tdata(obj)->symtab_hdr.sh_link;
  for (const elf_internal_sym &s : syms) {
    const char *name = olib_elf_string_from_elf_section(obj, strtab, unsigned(s.st_name));
    if (name == nullptr) return false;
    out.push_back({&s, name});
  }
  sort_records(out);
  return true;
}

// Records for the symbols among COUNT at BUF that SEC defines, sorted.
bool section_records(olib_section *sec, const elf_internal_sym *buf, uint64_t count, std::vector<sym_record> &out) {
  olib *obj = sec->owner;
  const unsigned strtab = elf_tdata(obj)->symtab_hdr.sh_link;
  const unsigned shndx = _olib_elf_section_from_olib_section(obj, sec);
  for (uint64_t i = 0; i < count; ++i) {
    const elf_internal_sym *s = buf + i;
    if (s->st_shndx != shndx) continue;
    const char *name = olib_elf_string_from_elf_section(obj, strtab, unsigned(s->st_name));
    if (name == nullptr) return false;
    out.push_back({s, name});
  }
  sort_records(out);
  return true;
}

// The cache of OBJ's symbols in its pool (null when memory runs out).
elf_symbuf_head *keep_symbuf(olib *obj, uint64_t count, const elf_internal_sym *syms) {
  elf_symbuf_head *made = elf_create_symbuf(count, syms);
  if (made == nullptr) return nullptr;
  size_t size = sizeof(elf_symbuf_head) * (made->count + 1);
  for (uint64_t i = 1; i <= made->count; ++i) size += sizeof(elf_symbuf_symbol) * made[i].count;
  auto *kept = static_cast<elf_symbuf_head *>(olib_alloc(obj, size));
  if (kept != nullptr) {
    std::memcpy(kept, made, size);
    const ptrdiff_t moved = reinterpret_cast<char *>(kept) - reinterpret_cast<char *>(made);
    for (uint64_t i = 1; i <= kept->count; ++i)
      kept[i].ssym = reinterpret_cast<elf_symbuf_symbol *>(reinterpret_cast<char *>(made[i].ssym) + moved);
  }
  std::free(made);
  return kept;
}

// All symbols of OBJ's symbol table; null when there are none or they
// cannot be read.
elf_internal_sym *read_all_symbols(olib *obj, uint64_t *count) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_internal_shdr *hdr = &elf_tdata(obj)->symtab_hdr;
  if (!elf_section_in_file(obj, hdr)) return nullptr;
  *count = bed->s->sym_size != 0 ? hdr->sh_size / bed->s->sym_size : 0;
  if (*count == 0) return nullptr;
  return olib_elf_get_elf_syms(obj, hdr, *count, 0, nullptr, nullptr, nullptr);
}

// The cached symbols of section index SHNDX, found by halving over the
// heads; null with *COUNT 0 when the section defines none.
const elf_symbuf_symbol *cached_section_symbols(const elf_symbuf_head *cache, unsigned shndx, uint64_t *count) {
  const elf_symbuf_head *first = cache + 1, *last = cache + 1 + cache->count;
  const elf_symbuf_head *at =
      std::lower_bound(first, last, shndx, [](const elf_symbuf_head &h, unsigned index) { return h.st_shndx < index; });
  *count = at != last && at->st_shndx == shndx ? at->count : 0;
  return *count != 0 ? at->ssym : nullptr;
}

void discard(olib_section *sec, olib_section *kept) {
  sec->output_section = olib_abs_section_ptr;
  olib_rare_set(sec, &olib_section_rare::kept_section, kept);  // without memory the error is set
}

// The only member of a group, or null when it has none or several.
olib_section *sole_member(olib_section *group) {
  olib_section *first = elf_next_in_group(group);
  if (first == nullptr || elf_next_in_group(first) != first) return nullptr;
  return first;
}

}  // namespace

elf_symbuf_head *elf_create_symbuf(uint64_t symcount, const elf_internal_sym *isymbuf) {
  std::vector<const elf_internal_sym *> sorted;
  for (uint64_t i = 0; i < symcount; ++i)
    if (isymbuf[i].st_shndx != SHN_UNDEF) sorted.push_back(&isymbuf[i]);
  std::sort(sorted.begin(), sorted.end(), [](const elf_internal_sym *a, const elf_internal_sym *b) {
    return a->st_shndx != b->st_shndx ? a->st_shndx < b->st_shndx : a < b;
  });
  uint64_t heads = 0;
  for (size_t i = 0; i < sorted.size(); ++i)
    if (i == 0 || sorted[i]->st_shndx != sorted[i - 1]->st_shndx) ++heads;
  const size_t size = (heads + 1) * sizeof(elf_symbuf_head) + sorted.size() * sizeof(elf_symbuf_symbol);
  auto *cache = static_cast<elf_symbuf_head *>(std::malloc(size));
  if (cache == nullptr) return nullptr;
  auto *ssym = reinterpret_cast<elf_symbuf_symbol *>(cache + heads + 1);
  cache->ssym = nullptr;
  cache->count = heads;
  cache->st_shndx = 0;
  elf_symbuf_head *head = cache;
  for (size_t i = 0; i < sorted.size(); ++i, ++ssym) {
    if (i == 0 || sorted[i]->st_shndx != sorted[i - 1]->st_shndx) {
      ++head;
      head->ssym = ssym;
      head->count = 0;
      head->st_shndx = sorted[i]->st_shndx;
    }
    ssym->st_name = sorted[i]->st_name;
    ssym->st_info = sorted[i]->st_info;
    ssym->st_other = sorted[i]->st_other;
    ++head->count;
  }
  OLIB_ASSERT(uint64_t(head - cache) == heads);
  OLIB_ASSERT(reinterpret_cast<char *>(ssym) - reinterpret_cast<char *>(cache) == ptrdiff_t(size));
  return cache;
}

bool olib_elf_match_symbols_in_sections(olib_section *sec1, olib_section *sec2, olib_link_info *info) {
  olib *obj1 = sec1->owner, *obj2 = sec2->owner;
  if (obj1 == nullptr || obj2 == nullptr || obj1->target->flavour != olib_target_elf_flavour ||
      obj2->target->flavour != olib_target_elf_flavour || obj1->format != olib_object ||
      obj2->format != olib_object)
    return false;
  if (elf_section_type(sec1) != elf_section_type(sec2)) return false;
  if (_olib_elf_section_from_olib_section(obj1, sec1) == SHN_BAD ||
      _olib_elf_section_from_olib_section(obj2, sec2) == SHN_BAD)
    return false;
  // Each object's defined symbols are cached by section on first use, so
  // that matching many sections of one object reads its table once.
  auto *cache1 = static_cast<elf_symbuf_head *>(elf_tdata(obj1)->symbuf);
  auto *cache2 = static_cast<elf_symbuf_head *>(elf_tdata(obj2)->symbuf);
  const bool keep = !info->reduce_memory_overheads;
  std::unique_ptr<elf_internal_sym, void (*)(void *)> buf1(nullptr, std::free), buf2(nullptr, std::free);
  uint64_t count1 = 0, count2 = 0;
  if (cache1 == nullptr) {
    buf1.reset(read_all_symbols(obj1, &count1));
    if (buf1 == nullptr) return false;
    if (keep) elf_tdata(obj1)->symbuf = cache1 = keep_symbuf(obj1, count1, buf1.get());
  }
  if (cache1 == nullptr || cache2 == nullptr) {
    buf2.reset(read_all_symbols(obj2, &count2));
    if (buf2 == nullptr) return false;
    if (cache1 != nullptr && keep) elf_tdata(obj2)->symbuf = cache2 = keep_symbuf(obj2, count2, buf2.get());
  }

  std::vector<sym_record> syms1, syms2;
  std::vector<elf_internal_sym> copies1, copies2;
  if (cache1 != nullptr && cache2 != nullptr) {
    // Both cached: each section's own symbols, found by halving.
    for (auto [cache, obj, sec, copies] :
         {std::tuple{cache1, obj1, sec1, &copies1}, std::tuple{cache2, obj2, sec2, &copies2}}) {
      uint64_t count = 0;
      const elf_symbuf_symbol *ssym =
          cached_section_symbols(cache, _olib_elf_section_from_olib_section(obj, sec), &count);
      for (uint64_t i = 0; i < count; ++i) {
        elf_internal_sym sym{};
        sym.st_name = ssym[i].st_name;
        sym.st_info = ssym[i].st_info;
        sym.st_other = ssym[i].st_other;
        copies->push_back(sym);
      }
    }
    if (copies1.empty() || copies1.size() != copies2.size()) return false;
    if (!named_records(obj1, copies1, syms1) || !named_records(obj2, copies2, syms2)) return false;
  } else {
    if (buf1 == nullptr) buf1.reset(read_all_symbols(obj1, &count1));
    if (buf1 == nullptr) return false;
    if (!section_records(sec1, buf1.get(), count1, syms1) || !section_records(sec2, buf2.get(), count2, syms2))
      return false;
    if (syms1.empty() || syms1.size() != syms2.size()) return false;
  }
  for (size_t i = 0; i < syms1.size(); ++i)
    if (syms1[i].sym->st_info != syms2[i].sym->st_info || syms1[i].sym->st_other != syms2[i].sym->st_other ||
        std::strcmp(syms1[i].name, syms2[i].name) != 0)
      return false;
  return true;
}

bool _olib_elf_section_already_linked(olib *, olib_section *sec, olib_link_info *info) {
  if (sec->output_section == olib_abs_section_ptr) return false;
  if ((sec->flags & SEC_LINK_ONCE) == 0) return false;
  if ((sec->flags & SEC_GROUP) == 0 && elf_links(sec).sec_group != nullptr) return false;

  const bool is_group = (sec->flags & SEC_GROUP) != 0;
  const char *name = sec->name;
  const char *key;
  olib_section *first_member = is_group ? elf_next_in_group(sec) : nullptr;
  if (is_group && first_member != nullptr && elf_group_name(first_member) != nullptr) {
    key = elf_group_name(first_member);
  } else {
    key = name;
    if (starts_with(name, ".gnu.linkonce.")) {
      const char *dot = std::strchr(name + sizeof ".gnu.linkonce." - 1, '.');
      if (dot != nullptr) key = dot + 1;
    }
  }

  olib_section_already_linked_hash_entry *entry = olib_section_already_linked_table_lookup(key);
  if (entry == nullptr) {
    info->callbacks->einfo("%F%P: already_linked_table: %E\n");
    return false;
  }

  // Like against like.
  for (olib_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
    const bool l_group = (l->sec->flags & SEC_GROUP) != 0;
    bool match = (l_group == is_group && (is_group || std::strcmp(name, l->sec->name) == 0)) ||
                 elf_is_plugin_object(l->sec->owner);
    if (!match) continue;
    if (!_olib_handle_already_linked(sec, l, info)) return false;
    if (is_group) {
      olib_section *first = elf_next_in_group(sec);
      for (olib_section *m = first; m != nullptr;) {
        discard(m, l->sec);
        m = elf_next_in_group(m);
        if (m == first) break;
      }
    }
    return true;
  }

  // A one-member group against a link-once section, and the reverse.
  if (is_group) {
    if (olib_section *member = sole_member(sec)) {
      for (olib_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
        if ((l->sec->flags & SEC_GROUP) != 0) continue;
        if (olib_elf_match_symbols_in_sections(l->sec, member, info)) {
          discard(member, l->sec);
          sec->output_section = olib_abs_section_ptr;
          break;
        }
      }
    }
  } else {
    for (olib_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
      if ((l->sec->flags & SEC_GROUP) == 0) continue;
      olib_section *member = sole_member(l->sec);
      if (member != nullptr && olib_elf_match_symbols_in_sections(member, sec, info)) {
        discard(sec, member);
        break;
      }
    }
  }

  // The read-only part of a link-once function whose code came from
  // another object is not wanted.
  if (!is_group && starts_with(name, ".gnu.linkonce.r.")) {
    for (olib_section_already_linked *l = entry->entry; l != nullptr; l = l->next) {
      if ((l->sec->flags & SEC_GROUP) != 0 || !starts_with(l->sec->name, ".gnu.linkonce.t.")) continue;
      if (l->sec->owner != sec->owner) discard(sec, l->sec);
      break;
    }
  }

  if (!olib_section_already_linked_table_insert(entry, sec)) info->callbacks->einfo("%F%P: already_linked_table: %E\n");
  return sec->output_section == olib_abs_section_ptr;
}
