// Archive input for ELF links: the archive's symbol map decides which
// members are loaded -- exactly those that define a symbol the link still
// needs, pass after pass until a pass loads nothing new.  A common symbol
// pulls a member only when the member holds a real data definition of it
// (another common, or a function of that name, does not count).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "olib/elf/elflink_private.h"
#include "olib/hash.h"

#if __has_include("olib/archive.h")
#include "olib/archive.h"
#include "olib/plugin.h"

namespace {

using namespace elfc;

// Whether the member defines NAME as data (not as a common or a function).
// A member that a compiler plug-in claims is judged by the symbols the
// plug-in reported for it, which its stand-in object holds.
bool elf_link_is_defined_archive_symbol(olib *member, const char *name) {
  if (!olib_check_format(member, olib_object)) return false;
  if (member->plugin_format == olib_plugin_yes ||
      (member->plugin_format == olib_plugin_unknown && olib_link_plugin_object_p(member))) {
    if (member->plugin_dummy == nullptr) return false;
    member = member->plugin_dummy;
  }
  if (member->target->flavour != olib_target_elf_flavour) return false;
  const elf_backend_data *bed = get_elf_backend_data(member);
  elf_internal_shdr *hdr = elf_is_dynamic_object(member) && elf_dynamic_hdrs(member).dynsymtab_hdr.sh_size != 0
                               ? &elf_tdata(member)->dynamic_headers->dynsymtab_hdr
                               : &elf_tdata(member)->symtab_hdr;
  if (!elf_section_in_file(member, hdr)) return false;
  const uint64_t symcount = bed->s->sym_size != 0 ? hdr->sh_size / bed->s->sym_size : 0;
  const uint64_t extsymoff = elf_tdata(member)->bad_symtab ? 0 : hdr->sh_info;
  if (extsymoff >= symcount) return false;
  const uint64_t extsymcount = symcount - extsymoff;
  std::unique_ptr<elf_internal_sym, void (*)(void *)> syms(
      olib_elf_get_elf_syms(member, hdr, extsymcount, extsymoff, nullptr, nullptr, nullptr), std::free);
  if (syms == nullptr) return false;
  for (uint64_t i = 0; i < extsymcount; ++i) {
    elf_internal_sym *sym = syms.get() + i;
    const char *symname = olib_elf_string_from_elf_section(member, hdr->sh_link, unsigned(sym->st_name));
    if (symname == nullptr) return false;
    if (std::strcmp(symname, name) != 0) continue;
    unsigned bind = st_bind(sym->st_info);
    return (bind == STB_GLOBAL || bind >= 10) && !elf_bed_is_function_type(bed, st_type(sym->st_info)) &&
           sym->st_shndx != SHN_UNDEF && !elf_bed_common_definition(bed)(sym) &&
           !(sym->st_shndx >= SHN_LORESERVE && sym->st_shndx < SHN_ABS);
  }
  return false;
}

// _olib_elf_archive_symbol_lookup, with the hashes of NAME when HASHES is
// not null.
elf_link_hash_entry *archive_symbol_lookup(olib *archive, olib_link_info *info, const char *name,
                                           const olib_hash_name_hashes *hashes) {
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_link_hash_entry *h = nullptr;
  if (hashes == nullptr) {
    h = elf_link_hash_lookup(htab, name, false, false, true);
  } else if (olib_hash_entry *e = olib_hash_find_hashed(&htab->root.table, name, *hashes)) {
    h = elf_follow_link(reinterpret_cast<elf_link_hash_entry *>(e));
  }
  if (h != nullptr) return h;
  // "S@@V" in the map also answers a reference to "S@V", then to "S".
  const char *p = std::strchr(name, '@');
  if (p == nullptr || p[1] != '@') return nullptr;
  size_t len = std::strlen(name);
  auto *copy = static_cast<char *>(olib_alloc(archive, len));
  if (copy == nullptr) return reinterpret_cast<elf_link_hash_entry *>(~uintptr_t(0));
  size_t first = size_t(p - name) + 1;
  std::memcpy(copy, name, first);
  std::memcpy(copy + first, p + 2, len - first);
  h = elf_link_hash_lookup(htab, copy, false, false, true);
  if (h == nullptr) {
    copy[first - 1] = '\0';
    h = elf_link_hash_lookup(htab, copy, false, false, true);
  }
  olib_release(archive, copy);
  return h;
}

}  // namespace

elf_link_hash_entry *_olib_elf_archive_symbol_lookup(olib *archive, olib_link_info *info, const char *name) {
  return archive_symbol_lookup(archive, info, name, nullptr);
}

bool elf_link_add_archive_symbols(olib *archive, olib_link_info *info) {
  if (!archive->has_armap) {
    // An empty archive needs no map; one whose first member cannot be
    // opened is not empty, and says why.
    olib *first = olib_openr_next_archived_file(archive, nullptr);
    if (first == nullptr) return olib_get_error() == olib_error_no_more_archived_files;
    olib_set_error(olib_error_no_armap);
    return false;
  }
  // An output of another format (a PE image) has its own table: the
  // generic scan pulls the members in.
  if (!is_elf_hash_table(info->hash)) return _olib_generic_link_add_symbols(archive, info);
  archive_state *ardata = olib_ardata(archive);
  const uint64_t count = ardata->symdef_count;
  if (count == 0) return true;
  std::vector<uint8_t> included(count, 0);
  const elf_backend_data *bed = get_elf_backend_data(info->output);
  auto lookup = elf_bed_archive_symbol_lookup(bed);
  // The passes go on while the members they load bring new references, and
  // each looks up every name of the map not yet settled: the usual lookup
  // takes the hashes of each name, worked out once. A group searches its
  // archives again while any of them loads a member: the archive keeps
  // them for those searches.
  std::vector<olib_hash_name_hashes> own_hashes;
  const olib_hash_name_hashes *hashes = nullptr;
  if (lookup == _olib_elf_archive_symbol_lookup) {
    hashes = ardata->search_keys;
    if (hashes == nullptr) {
      olib_hash_name_hashes *made = nullptr;
      if (info->archive_searches_repeat) {
        made = static_cast<olib_hash_name_hashes *>(std::malloc(count * sizeof(olib_hash_name_hashes)));
        ardata->search_keys = made;
      }
      if (made == nullptr) {
        own_hashes.resize(count);
        made = own_hashes.data();
      }
      for (uint64_t i = 0; i < count; ++i)
        if (const char *name = ardata->symdefs[i].name) made[i] = olib_hash_hashes_of(name);
      hashes = made;
    }
  }

  bool loop;
  do {
    loop = false;
    int64_t last = -1;
    for (uint64_t i = 0; i < count; ++i) {
      const map_symbol &entry = ardata->symdefs[i];
      if (included[i]) continue;
      if (int64_t(entry.file_offset) == last) {
        included[i] = 1;
        continue;
      }
      if (entry.name == nullptr) continue;
      elf_link_hash_entry *h = hashes == nullptr ? lookup(archive, info, entry.name)
                                                 : archive_symbol_lookup(archive, info, entry.name, &hashes[i]);
      if (h == reinterpret_cast<elf_link_hash_entry *>(~uintptr_t(0))) return false;
      if (h == nullptr) continue;

      olib *member = nullptr;
      switch (h->root.type) {
        case olib_link_hash_undefined:
          if (h->indx == -3) continue;
          break;
        case olib_link_hash_common:
          member = _olib_get_elt_at_filepos(archive, int64_t(entry.file_offset));
          if (member == nullptr || !elf_link_is_defined_archive_symbol(member, entry.name)) continue;
          break;
        case olib_link_hash_undefweak:
          continue;
        default:
          included[i] = 1;
          continue;
      }

      if (member == nullptr) member = _olib_get_elt_at_filepos(archive, int64_t(entry.file_offset));
      if (member == nullptr) return false;
      if (!olib_check_format(member, olib_object)) {
        olib_set_error(olib_error_malformed_archive);
        return false;
      }
      olib_link_hash_entry *undefs_tail = info->hash->undefs_tail;
      olib *loaded = member;
      if (!info->callbacks->add_archive_element(info, member, entry.name, &loaded)) continue;
      if (!loaded->target->link_add_symbols(loaded, info)) return false;
      if (undefs_tail != info->hash->undefs_tail) loop = true;

      // Every map entry of this member up to here is settled.
      for (uint64_t j = i + 1; j-- > 0;) {
        if (ardata->symdefs[j].file_offset != entry.file_offset) break;
        included[j] = 1;
      }
      last = int64_t(entry.file_offset);
    }
  } while (loop);
  return true;
}

#else
// Without the archive reader in this build, archives cannot be searched.
bool elf_link_add_archive_symbols(olib *, olib_link_info *) {
  olib_set_error(olib_error_wrong_format);
  return false;
}

elf_link_hash_entry *_olib_elf_archive_symbol_lookup(olib *, olib_link_info *info, const char *name) {
  return elf_link_hash_lookup(elf_hash_table(info), name, false, false, true);
}
#endif
