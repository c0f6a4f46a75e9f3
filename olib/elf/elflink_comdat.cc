// Linkonce and COMDAT deduplication: only the first copy of each section
// group (keyed by its signature) and of each ".gnu.linkonce.<kind>.<key>"
// section reaches the output.  A one-member group and a link-once section
// may stand for the same thing, so the two kinds are also matched against
// each other by comparing the symbols their sections define.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "olib/elf/elflink_private.h"

using namespace elfc;

namespace {

bool starts_with(const char *s, const char *prefix) { return std::strncmp(s, prefix, std::strlen(prefix)) == 0; }

struct sym_record {
  const elf_internal_sym *sym;
  const char *name;
};

// The symbols of SEC's object defined in SEC, sorted by name then address.
bool section_symbols(olib_section *sec, std::unique_ptr<elf_internal_sym, void (*)(void *)> &buf,
                     std::vector<sym_record> &out) {
  olib *obj = sec->owner;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_internal_shdr *hdr = &elf_tdata(obj)->symtab_hdr;
  if (!elf_section_in_file(obj, hdr)) return false;
  uint64_t count = bed->s->sym_size != 0 ? hdr->sh_size / bed->s->sym_size : 0;
  if (count == 0) return false;
  buf.reset(olib_elf_get_elf_syms(obj, hdr, count, 0, nullptr, nullptr, nullptr));
  if (buf == nullptr) return false;
  unsigned shndx = _olib_elf_section_from_olib_section(obj, sec);
  for (uint64_t i = 0; i < count; ++i) {
    const elf_internal_sym *s = buf.get() + i;
    if (s->st_shndx != shndx) continue;
    const char *name = olib_elf_string_from_elf_section(obj, hdr->sh_link, unsigned(s->st_name));
    if (name == nullptr) return false;
    out.push_back({s, name});
  }
  std::sort(out.begin(), out.end(), [](const sym_record &a, const sym_record &b) {
    int c = std::strcmp(a.name, b.name);
    if (c != 0) return c < 0;
    return a.sym < b.sym;
  });
  return true;
}

void discard(olib_section *sec, olib_section *kept) {
  sec->output_section = olib_abs_section_ptr;
  sec->kept_section = kept;
}

// The only member of a group, or null when it has none or several.
olib_section *sole_member(olib_section *group) {
  olib_section *first = elf_next_in_group(group);
  if (first == nullptr || elf_next_in_group(first) != first) return nullptr;
  return first;
}

}  // namespace

bool olib_elf_match_symbols_in_sections(olib_section *sec1, olib_section *sec2, olib_link_info *) {
  olib *obj1 = sec1->owner, *obj2 = sec2->owner;
  if (obj1 == nullptr || obj2 == nullptr || obj1->target->flavour != olib_target_elf_flavour ||
      obj2->target->flavour != olib_target_elf_flavour || obj1->format != olib_object ||
      obj2->format != olib_object)
    return false;
  if (elf_section_type(sec1) != elf_section_type(sec2)) return false;
  if (_olib_elf_section_from_olib_section(obj1, sec1) == SHN_BAD ||
      _olib_elf_section_from_olib_section(obj2, sec2) == SHN_BAD)
    return false;
  std::unique_ptr<elf_internal_sym, void (*)(void *)> buf1(nullptr, std::free), buf2(nullptr, std::free);
  std::vector<sym_record> syms1, syms2;
  if (!section_symbols(sec1, buf1, syms1) || !section_symbols(sec2, buf2, syms2)) return false;
  if (syms1.empty() || syms1.size() != syms2.size()) return false;
  for (size_t i = 0; i < syms1.size(); ++i)
    if (syms1[i].sym->st_info != syms2[i].sym->st_info || syms1[i].sym->st_other != syms2[i].sym->st_other ||
        std::strcmp(syms1[i].name, syms2[i].name) != 0)
      return false;
  return true;
}

bool _olib_elf_section_already_linked(olib *, olib_section *sec, olib_link_info *info) {
  if (sec->output_section == olib_abs_section_ptr) return false;
  if ((sec->flags & SEC_LINK_ONCE) == 0) return false;
  if ((sec->flags & SEC_GROUP) == 0 && elf_section_data_of(sec)->sec_group != nullptr) return false;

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
