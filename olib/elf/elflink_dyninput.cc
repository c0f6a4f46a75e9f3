// Shared objects as link inputs: what their .dynamic section says (the
// libraries they need, their search paths, their own name), the read-only
// ranges of their relocated data, and the names their dynamic symbols enter
// the link hash table under ("S@@V" for a default version, "S@V" for a
// hidden one or for a reference to version V).
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "olib/elf/elf_segments.h"
#include "olib/elf/elf_versions.h"
#include "olib/elf/elflink_private.h"

using namespace elfc;
using namespace elf_dt;

namespace {

bool append_needed(olib *obj, olib_link_needed_list **head, const char *name) {
  auto *rec = static_cast<olib_link_needed_list *>(olib_zalloc(obj, sizeof(olib_link_needed_list)));
  if (rec == nullptr) return false;
  size_t len = std::strlen(name) + 1;
  auto *copy = static_cast<char *>(olib_alloc(obj, len));
  if (copy == nullptr) return false;
  std::memcpy(copy, name, len);
  rec->by = obj;
  rec->name = copy;
  olib_link_needed_list **pp = head;
  while (*pp != nullptr) pp = &(*pp)->next;
  *pp = rec;
  return true;
}

bool already_loaded(elf_link_hash_table *htab, const char *soname) {
  for (elf_link_loaded_list *l = htab->dyn_loaded; l != nullptr; l = l->next) {
    const char *other = elf_tdata(l->object)->dt_name;
    if (other != nullptr && std::strcmp(other, soname) == 0) return true;
  }
  return false;
}

// The .dynamic of OBJ: DT_SONAME, DT_NEEDED, DT_RUNPATH/DT_RPATH, DT_AUDIT.
bool read_dynamic(olib *obj, olib_link_info *info, const char **soname, const char **audit) {
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_section *s = olib_get_section_by_name(obj, ".dynamic");
  if (s == nullptr) return true;
  uint8_t *contents = nullptr;
  if (!olib_malloc_and_get_section(obj, s, &contents)) return false;
  std::unique_ptr<uint8_t, decltype(&std::free)> hold(contents, &std::free);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const unsigned strndx = elf_section_data_of(s)->this_hdr.sh_link;
  const uint64_t entsize = bed->s->dyn_size;
  olib_link_needed_list *runpath = nullptr, *rpath = nullptr;
  for (uint64_t off = 0; off + entsize <= s->size; off += entsize) {
    elf_internal_dyn dyn;
    bed->s->swap_dyn_in(obj, contents + off, &dyn);
    if (dyn.d_tag == DT_NULL) break;
    if (dyn.d_tag != DT_SONAME && dyn.d_tag != DT_NEEDED && dyn.d_tag != DT_RUNPATH && dyn.d_tag != DT_RPATH &&
        dyn.d_tag != DT_AUDIT)
      continue;
    const char *str = dyn.d_un <= UINT32_MAX ? olib_elf_string_from_elf_section(obj, strndx, unsigned(dyn.d_un))
                                             : nullptr;
    if (str == nullptr) {
      olib_set_error(olib_error_bad_value);
      return false;
    }
    switch (dyn.d_tag) {
      case DT_SONAME:
        *soname = str;
        break;
      case DT_NEEDED:
        if (!append_needed(obj, &htab->needed, str)) return false;
        break;
      case DT_RUNPATH:
        if (!append_needed(obj, &runpath, str)) return false;
        break;
      case DT_RPATH:
        if (runpath == nullptr && !append_needed(obj, &rpath, str)) return false;
        break;
      default:
        *audit = str;
        break;
    }
  }
  olib_link_needed_list *chosen = runpath != nullptr ? runpath : rpath;
  olib_link_needed_list **pp = &htab->runpath;
  while (*pp != nullptr) pp = &(*pp)->next;
  *pp = chosen;
  return true;
}

// Sections inside the library's last PT_GNU_RELRO range become read-only:
// copy relocations of data there belong in .data.rel.ro.
void mark_relro(olib *obj) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->phdr == nullptr) return;
  const elf_internal_phdr *relro = nullptr;
  for (unsigned i = t->elf_header.e_phnum; i > 0; --i)
    if (t->phdr[i - 1].p_type == PT_GNU_RELRO) {
      relro = &t->phdr[i - 1];
      break;
    }
  if (relro == nullptr) return;
  const uint64_t start = relro->p_vaddr, end = relro->p_vaddr + relro->p_memsz;
  for (olib_section *s = obj->sections; s != nullptr; s = s->next)
    if ((s->flags & SEC_ALLOC) != 0 && s->vma >= start && s->vma <= end && s->size <= end - s->vma)
      s->flags |= SEC_READONLY;
}

}  // namespace

int elf_add_shared_object_prologue(olib *obj, olib_link_info *info, bool *needed) {
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_obj_data *t = elf_tdata(obj);
  *needed = (t->dyn_lib_class & (DYN_AS_NEEDED | DYN_DT_NEEDED | DYN_NO_NEEDED)) == 0;
  const char *soname = nullptr, *audit = nullptr;
  if (!read_dynamic(obj, info, &soname, &audit)) return -1;
  mark_relro(obj);
  // Nothing of a shared object goes into the output.
  olib_section_list_clear(obj);
  if (soname != nullptr && *soname != '\0')
    t->dt_name = soname;
  else if (t->dt_name == nullptr || *t->dt_name == '\0')
    t->dt_name = obj->filename;
  if (already_loaded(htab, t->dt_name)) return 1;
  if (*needed && !_olib_elf_link_create_dynamic_sections(obj, info)) return -1;
  if (audit != nullptr) t->dt_audit = audit;
  return 0;
}

bool elf_add_shared_object_epilogue(olib *obj, olib_link_info *info, bool needed) {
  elf_link_hash_table *htab = elf_hash_table(info);
  elf_obj_data *t = elf_tdata(obj);
  if (needed) {
    auto *l = static_cast<elf_link_loaded_list *>(olib_alloc(obj, sizeof(elf_link_loaded_list)));
    if (l == nullptr) return false;
    l->object = obj;
    l->next = htab->dyn_loaded;
    htab->dyn_loaded = l;
  } else if ((t->dyn_lib_class & DYN_DT_NEEDED) != 0) {
    t->dyn_lib_class |= DYN_NO_NEEDED;
  }
  return true;
}

const char *elf_shared_symbol_name(olib *obj, olib_link_info *info, const char *name, const elf_internal_sym *isym,
                                   unsigned versym, bool definition) {
  const unsigned vernum = versym & VERSYM_VERSION;
  const bool hidden = (versym & VERSYM_HIDDEN) != 0;
  const unsigned type = st_type(isym->st_info);
  if (!hidden && !(vernum > 1 && (isym->st_shndx != SHN_ABS || type == STT_FUNC || type == STT_GNU_IFUNC)))
    return name;
  elf_obj_data *t = elf_tdata(obj);
  const char *version;
  if (definition) {
    if (vernum > t->cverdefs) {
      _olib_error_handler("%pB: %s: invalid version %u (max %d)", obj, name, vernum, int(t->cverdefs));
      olib_set_error(olib_error_bad_value);
      return nullptr;
    }
    if (vernum <= 1) {
      version = "";
    } else {
      version = static_cast<elf_internal_verdef *>(t->verdef)[vernum - 1].vd_nodename;
      if (version == nullptr) {
        _olib_error_handler("%pB: %s: invalid version %u (max %d)", obj, name, vernum, int(t->cverdefs));
        olib_set_error(olib_error_bad_value);
        return nullptr;
      }
    }
  } else {
    version = _olib_elf_needed_version_name(obj, vernum);
    if (version == nullptr) {
      _olib_error_handler("%pB: %s: invalid needed version %d", obj, name, int(vernum));
      olib_set_error(olib_error_bad_value);
      return nullptr;
    }
  }
  const size_t namelen = std::strlen(name), verlen = std::strlen(version);
  const bool default_version = definition && !hidden;
  const size_t total = namelen + verlen + (default_version ? 3 : 2);
  auto *full = static_cast<char *>(olib_hash_allocate(&info->hash->table, unsigned(total)));
  if (full == nullptr) return nullptr;
  std::memcpy(full, name, namelen);
  char *p = full + namelen;
  *p++ = '@';
  if (default_version) *p++ = '@';
  std::memcpy(p, version, verlen + 1);
  return full;
}

bool elf_on_needed_list(const char *soname, olib_link_needed_list *list, olib_link_needed_list *stop) {
  if (soname == nullptr) return false;
  for (olib_link_needed_list *l = list; l != stop; l = l->next) {
    if (std::strcmp(soname, l->name) != 0) continue;
    // The naming library counts only when it is itself needed.
    if ((olib_elf_get_dyn_lib_class(l->by) & DYN_AS_NEEDED) == 0 ||
        elf_on_needed_list(olib_elf_get_dt_soname(l->by), list, l))
      return true;
  }
  return false;
}

namespace {

// A hidden version ("S@V") is no name a reference binds to by default.
bool hidden_version(const elf_link_hash_entry *h) { return h->versioned == versioned_hidden; }

// Order of the definitions searched for weak aliases; walking back from the
// end of a run of equal places prefers a name other than a hidden version,
// then the largest size, then an object over an untyped symbol, then the
// name with fewer leading underscores.
bool alias_order(const elf_link_hash_entry *a, const elf_link_hash_entry *b) {
  const int64_t va = int64_t(a->root.u.def.value), vb = int64_t(b->root.u.def.value);
  if (va != vb) return va < vb;
  const unsigned ia = a->root.u.def.section->id, ib = b->root.u.def.section->id;
  if (ia != ib) return ia < ib;
  if (hidden_version(a) != hidden_version(b)) return hidden_version(a);
  if (a->size != b->size) return a->size < b->size;
  if (a->type != b->type) return a->type < b->type;
  const unsigned char *na = reinterpret_cast<const unsigned char *>(a->root.root.string);
  const unsigned char *nb = reinterpret_cast<const unsigned char *>(b->root.root.string);
  for (; *na == *nb; ++na, ++nb)
    if (*na == '\0') return false;
  if (*na == '_') return true;
  if (*nb == '_') return false;
  return *na < *nb;
}

// Puts ALIAS in the alias ring of DEF; when a name of the ring has a
// dynamic index, every name but a hidden version gets one (a copy of the
// object must serve all; a hidden version is exported only as the name
// copied).
bool join_alias_ring(olib_link_info *info, elf_link_hash_entry *def, elf_link_hash_entry *alias) {
  alias->is_weakalias = 1;
  if (def->u.alias == nullptr) def->u.alias = def;
  // The alias list is circular through the definition, which is the one
  // entry of it that is not an alias.
  alias->u.alias = def->u.alias;
  def->u.alias = alias;
  bool dynamic = false;
  elf_link_hash_entry *p = def;
  do {
    dynamic |= p->dynindx != -1;
    p = p->u.alias;
  } while (p != def);
  if (dynamic) {
    do {
      if (p->dynindx == -1 && !hidden_version(p) && !olib_elf_link_record_dynamic_symbol(info, p)) return false;
      p = p->u.alias;
    } while (p != def);
  }
  return true;
}

}  // namespace

bool elf_link_set_aliases(olib *obj, olib_link_info *info, uint64_t extsymcount, const std::vector<elf_link_hash_entry *> &weaks) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_link_hash_entry **hashes = elf_tdata(obj)->sym_hashes;
  // A hidden version joins the ring of its place, so that a copy of the
  // object under it serves the other names, but names the copy only where
  // no other name is there: the copy goes by the default version.
  std::vector<elf_link_hash_entry *> defs;
  for (uint64_t i = 0; i < extsymcount; ++i) {
    elf_link_hash_entry *h = hashes[i];
    if (h != nullptr && h->root.type == olib_link_hash_defined && !elf_bed_is_function_type(bed, h->type))
      defs.push_back(h);
  }
  std::sort(defs.begin(), defs.end(), alias_order);
  defs.erase(std::unique(defs.begin(), defs.end()), defs.end());
  for (elf_link_hash_entry *weak : weaks) {
    if (weak->root.type != olib_link_hash_defined && weak->root.type != olib_link_hash_defweak) continue;
    if (weak->is_weakalias) continue;
    const uint64_t value = weak->root.u.def.value;
    const unsigned secid = weak->root.u.def.section->id;
    auto same_place = [&](const elf_link_hash_entry *d) {
      return d->root.u.def.value == value && d->root.u.def.section->id == secid;
    };
    auto lower = std::lower_bound(defs.begin(), defs.end(), weak, [](const elf_link_hash_entry *d, const elf_link_hash_entry *w) {
      const int64_t vd = int64_t(d->root.u.def.value), vw = int64_t(w->root.u.def.value);
      if (vd != vw) return vd < vw;
      return d->root.u.def.section->id < w->root.u.def.section->id;
    });
    auto end = lower;
    while (end != defs.end() && same_place(*end)) ++end;
    elf_link_hash_entry *target = nullptr;
    for (auto it = end; it != lower;) {
      --it;
      if (*it != weak) {
        target = *it;
        break;
      }
    }
    // (Never a hidden version for the default one.)
    if (target == nullptr || (hidden_version(target) && !hidden_version(weak))) continue;
    if (!join_alias_ring(info, target, weak)) return false;
  }
  // Strong names of this object at one place name one object too: they
  // join the ring of the name a weak alias would take (the last of the
  // run), so that a copy relocation moves the object once, under all its
  // names.
  auto defined_here = [obj](const elf_link_hash_entry *h) { return h->root.u.def.section->owner == obj; };
  for (auto run = defs.begin(); run != defs.end();) {
    auto end = run + 1;
    while (end != defs.end() && (*end)->root.u.def.value == (*run)->root.u.def.value &&
           (*end)->root.u.def.section == (*run)->root.u.def.section)
      ++end;
    elf_link_hash_entry *def = *(end - 1);
    if (defined_here(def) && !def->is_weakalias)
      for (auto it = run; it != end - 1; ++it)
        if (defined_here(*it) && !(*it)->is_weakalias && (*it)->u.alias == nullptr &&
            !join_alias_ring(info, def, *it))
          return false;
    run = end;
  }
  return true;
}
