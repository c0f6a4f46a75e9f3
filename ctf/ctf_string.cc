// String references of CTF data. Reading resolves a 32-bit reference (bit
// 31: external table, bits 0-30: byte offset) against the container's own
// string section or the external (ELF or linker-supplied) table. Writable
// containers keep one "atom" per distinct string with a provisional offset
// and the list of places in packed data that refer to it; writing the string
// table lays the strings out sorted and patches every recorded place.
#include "ctf/ctf_impl.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <algorithm>

// A string in a table must end inside it; a reference whose string runs off
// the end of the table does not resolve.
static const char *ctf_table_string(const ctf_strs *ctsp, uint32_t offset) {
  if (!ctsp->cts_strs || offset >= ctsp->cts_len) return nullptr;
  const char *s = ctsp->cts_strs + offset;
  if (!memchr(s, '\0', ctsp->cts_len - offset)) return nullptr;
  return s;
}

const char *ctf_strraw_explicit(ctf_file *fp, uint32_t name, const ctf_strs *strtab) {
  unsigned table = name >> 31;
  const ctf_strs *ctsp = &fp->ctf_str[table];
  if (table == 0 && strtab) ctsp = strtab;

  if (table == 1 && fp->ctf_syn_ext_strtab)
    return static_cast<const char *>(
        ctf_dynhash_lookup(fp->ctf_syn_ext_strtab, reinterpret_cast<void *>(uintptr_t{name})));

  // Names of types added since the last serialisation have provisional
  // offsets past the end of the written table.
  if (table == 0 && name >= ctsp->cts_len && name < fp->ctf_str_prov_offset && fp->ctf_prov_strtab)
    return static_cast<const char *>(
        ctf_dynhash_lookup(fp->ctf_prov_strtab, reinterpret_cast<void *>(uintptr_t{name})));

  return ctf_table_string(ctsp, name & 0x7fffffff);
}

const char *ctf_strraw(ctf_file *fp, uint32_t name) { return ctf_strraw_explicit(fp, name, nullptr); }

const char *ctf_strptr(ctf_file *fp, uint32_t name) {
  const char *s = ctf_strraw(fp, name);
  return s ? s : "(?)";
}

static void ctf_str_purge_one_atom_refs(ctf_str_atom *atom) {
  ctf_str_atom_ref *ref, *next;
  for (ref = static_cast<ctf_str_atom_ref *>(atom->csa_refs.l_next); ref; ref = next) {
    next = static_cast<ctf_str_atom_ref *>(ctf_list_next(ref));
    ctf_list_delete(&atom->csa_refs, ref);
    free(ref);
  }
}

static void ctf_str_free_atom(void *a) {
  auto *atom = static_cast<ctf_str_atom *>(a);
  ctf_str_purge_one_atom_refs(atom);
  free(atom);
}

int ctf_str_create_atoms(ctf_file *fp) {
  fp->ctf_str_atoms = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, free, ctf_str_free_atom);
  if (!fp->ctf_str_atoms) return -ENOMEM;
  if (!fp->ctf_prov_strtab)
    fp->ctf_prov_strtab = ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
  if (!fp->ctf_prov_strtab) goto oom;
  errno = 0;
  ctf_str_add(fp, "");
  if (errno == ENOMEM) goto oom;
  return 0;
oom:
  ctf_dynhash_destroy(fp->ctf_prov_strtab);
  fp->ctf_prov_strtab = nullptr;
  ctf_dynhash_destroy(fp->ctf_str_atoms);
  fp->ctf_str_atoms = nullptr;
  return -ENOMEM;
}

void ctf_str_free_atoms(ctf_file *fp) {
  ctf_dynhash_destroy(fp->ctf_prov_strtab);
  ctf_dynhash_destroy(fp->ctf_str_atoms);
}

static ctf_str_atom *ctf_str_add_ref_internal(ctf_file *fp, const char *str, bool add_ref, bool make_provisional,
                                              uint32_t *ref) {
  char *newstr = nullptr;
  ctf_str_atom *atom = nullptr;
  ctf_str_atom_ref *aref = nullptr;

  atom = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, str));
  if (add_ref) {
    aref = static_cast<ctf_str_atom_ref *>(malloc(sizeof(ctf_str_atom_ref)));
    if (!aref) return nullptr;
    aref->caf_ref = ref;
  }
  if (atom) {
    if (add_ref) {
      ctf_list_append(&atom->csa_refs, aref);
      fp->ctf_str_num_refs++;
    }
    return atom;
  }

  atom = static_cast<ctf_str_atom *>(calloc(1, sizeof(ctf_str_atom)));
  newstr = strdup(str);
  if (!atom || !newstr) goto oom;
  if (ctf_dynhash_insert(fp->ctf_str_atoms, newstr, atom) != 0 ||
      ctf_dynhash_lookup(fp->ctf_str_atoms, newstr) != atom)
    goto oom;
  atom->csa_str = newstr;
  atom->csa_snapshot_id = fp->ctf_snapshots;

  if (make_provisional) {
    atom->csa_offset = fp->ctf_str_prov_offset;
    if (ctf_dynhash_insert(fp->ctf_prov_strtab, reinterpret_cast<void *>(uintptr_t{atom->csa_offset}),
                           const_cast<char *>(atom->csa_str)) != 0) {
      ctf_dynhash_remove(fp->ctf_str_atoms, newstr);
      free(aref);
      errno = ENOMEM;
      return nullptr;
    }
    fp->ctf_str_prov_offset += static_cast<uint32_t>(strlen(atom->csa_str) + 1);
  }
  if (add_ref) {
    ctf_list_append(&atom->csa_refs, aref);
    fp->ctf_str_num_refs++;
  }
  return atom;

oom:
  free(atom);
  free(aref);
  free(newstr);
  errno = ENOMEM;
  return nullptr;
}

uint32_t ctf_str_add(ctf_file *fp, const char *str) {
  if (!str) return 0;
  ctf_str_atom *atom = ctf_str_add_ref_internal(fp, str, false, true, nullptr);
  return atom ? atom->csa_offset : 0;
}

uint32_t ctf_str_add_ref(ctf_file *fp, const char *str, uint32_t *ref) {
  if (!str) return 0;
  ctf_str_atom *atom = ctf_str_add_ref_internal(fp, str, true, true, ref);
  return atom ? atom->csa_offset : 0;
}

int ctf_str_add_external(ctf_file *fp, const char *str, uint32_t offset) {
  if (!str) return 0;
  ctf_str_atom *atom = ctf_str_add_ref_internal(fp, str, false, false, nullptr);
  if (!atom) return 0;
  atom->csa_external_offset = (1u << 31) | offset;
  return 1;
}

void ctf_str_remove_ref(ctf_file *fp, const char *str, uint32_t *ref) {
  auto *atom = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, str));
  if (!atom) return;
  ctf_str_atom_ref *aref, *anext;
  for (aref = static_cast<ctf_str_atom_ref *>(atom->csa_refs.l_next); aref; aref = anext) {
    anext = static_cast<ctf_str_atom_ref *>(ctf_list_next(aref));
    if (aref->caf_ref == ref) {
      ctf_list_delete(&atom->csa_refs, aref);
      free(aref);
    }
  }
}

const char *ctf_str_atom_string(ctf_file *fp, const char *str) {
  auto *atom = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, str));
  return atom ? atom->csa_str : nullptr;
}

namespace {
struct ctf_str_rollback_arg {
  ctf_file *fp;
  ctf_snapshot_mark id;
};
}  // namespace

// An atom made after the snapshot goes unless a definition still refers to
// it: ctf_update keeps types made after a snapshot that ctf_discard then
// rolls back to, and their names must stay. An atom kept so becomes part of
// the state at the snapshot: the counter goes back to the snapshot's, and
// the next serialisation purges the references that kept the atom, so a
// later rollback must find it no newer than that. Every reference to an atom
// newer than the last serialisation then dates from after it, and none has
// been purged.
static int ctf_str_rollback_atom(void *, void *value, void *arg_) {
  auto *atom = static_cast<ctf_str_atom *>(value);
  auto *arg = static_cast<ctf_str_rollback_arg *>(arg_);
  if (atom->csa_snapshot_id <= arg->id.snapshot_id) return 0;
  if (!ctf_list_empty_p(&atom->csa_refs)) {
    atom->csa_snapshot_id = arg->id.snapshot_id;
    return 0;
  }
  // Nor may the provisional table keep the string it is about to free.
  void *prov = reinterpret_cast<void *>(uintptr_t{atom->csa_offset});
  if (ctf_dynhash_lookup(arg->fp->ctf_prov_strtab, prov) == atom->csa_str)
    ctf_dynhash_remove(arg->fp->ctf_prov_strtab, prov);
  return 1;
}

void ctf_str_rollback(ctf_file *fp, ctf_snapshot_mark id) {
  ctf_str_rollback_arg arg{fp, id};
  ctf_dynhash_iter_remove(fp->ctf_str_atoms, ctf_str_rollback_atom, &arg);
}

static void ctf_str_purge_atom_refs(void *, void *value, void *) {
  ctf_str_purge_one_atom_refs(static_cast<ctf_str_atom *>(value));
}

void ctf_str_purge_refs(ctf_file *fp) {
  if (fp->ctf_str_num_refs > 0) ctf_dynhash_iter(fp->ctf_str_atoms, ctf_str_purge_atom_refs, nullptr);
  fp->ctf_str_num_refs = 0;
}

static void ctf_str_update_refs(ctf_str_atom *refs, uint32_t value) {
  for (auto *ref = static_cast<ctf_str_atom_ref *>(refs->csa_refs.l_next); ref;
       ref = static_cast<ctf_str_atom_ref *>(ctf_list_next(ref)))
    *(ref->caf_ref) = value;
}

namespace {
struct ctf_strtab_write_state {
  ctf_strs_writable *strtab;
  size_t strtab_count;
  std::vector<ctf_str_atom *> *sorttab;
  ctf_str_atom *nullstr;
};
}  // namespace

static void ctf_str_count_strtab(void *, void *value, void *arg) {
  auto *atom = static_cast<ctf_str_atom *>(value);
  auto *s = static_cast<ctf_strtab_write_state *>(arg);
  // The empty string is counted once below, whether referenced or not.
  if (s->nullstr == atom) {
    s->strtab_count++;
    return;
  }
  if (!ctf_list_empty_p(&atom->csa_refs)) {
    if (!atom->csa_external_offset) s->strtab->cts_len += strlen(atom->csa_str) + 1;
    s->strtab_count++;
  }
}

static void ctf_str_populate_sorttab(void *, void *value, void *arg) {
  auto *atom = static_cast<ctf_str_atom *>(value);
  auto *s = static_cast<ctf_strtab_write_state *>(arg);
  if (s->nullstr == atom) return;
  if (!ctf_list_empty_p(&atom->csa_refs)) s->sorttab->push_back(atom);
}

static void ctf_str_collect_unwritten(void *, void *value, void *arg) {
  auto *atom = static_cast<ctf_str_atom *>(value);
  if (ctf_list_empty_p(&atom->csa_refs) && atom->csa_str[0] != '\0')
    static_cast<std::vector<ctf_str_atom *> *>(arg)->push_back(atom);
}

// An atom that no written name refers to is not in the new table, and the
// offset it had (provisional, in the table written before, or external,
// which the synthetic table of this write no longer holds) may not resolve
// now: a name added later that finds the atom must get an offset that still
// resolves to it. An external atom stays external for the writes to come.
// One that cannot be entered is dropped, as nothing refers to it.
static void ctf_str_reprovision(ctf_file *fp) {
  std::vector<ctf_str_atom *> unwritten;
  ctf_dynhash_iter(fp->ctf_str_atoms, ctf_str_collect_unwritten, &unwritten);
  for (ctf_str_atom *atom : unwritten) {
    atom->csa_offset = fp->ctf_str_prov_offset;
    if (ctf_dynhash_insert(fp->ctf_prov_strtab, reinterpret_cast<void *>(uintptr_t{atom->csa_offset}),
                           const_cast<char *>(atom->csa_str)) != 0) {
      ctf_dynhash_remove(fp->ctf_str_atoms, atom->csa_str);
      continue;
    }
    fp->ctf_str_prov_offset += static_cast<uint32_t>(strlen(atom->csa_str) + 1);
  }
}

ctf_strs_writable ctf_str_write_strtab(ctf_file *fp) {
  ctf_strs_writable strtab{nullptr, 0};
  std::vector<ctf_str_atom *> sorttab;
  ctf_strtab_write_state s{&strtab, 0, &sorttab, nullptr};
  bool any_external = false;
  uint32_t cur_stroff = 0;

  s.nullstr = static_cast<ctf_str_atom *>(ctf_dynhash_lookup(fp->ctf_str_atoms, ""));
  if (!s.nullstr) {
    ctf_dprintf("Internal error: null string not found in strtab.\n");
    return strtab;
  }
  ctf_dynhash_iter(fp->ctf_str_atoms, ctf_str_count_strtab, &s);
  strtab.cts_len++;  // the empty string
  ctf_dprintf("%lu bytes of strings in strtab.\n", static_cast<unsigned long>(strtab.cts_len));

  sorttab.reserve(s.strtab_count);
  sorttab.push_back(s.nullstr);
  ctf_dynhash_iter(fp->ctf_str_atoms, ctf_str_populate_sorttab, &s);
  std::sort(sorttab.begin() + 1, sorttab.end(),
            [](const ctf_str_atom *a, const ctf_str_atom *b) { return strcmp(a->csa_str, b->csa_str) < 0; });

  strtab.cts_strs = static_cast<char *>(malloc(strtab.cts_len));
  if (!strtab.cts_strs) return strtab;
  if (!fp->ctf_syn_ext_strtab)
    fp->ctf_syn_ext_strtab = ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
  if (!fp->ctf_syn_ext_strtab) goto oom;

  for (ctf_str_atom *atom : sorttab) {
    if (atom->csa_external_offset) {
      any_external = true;
      ctf_str_update_refs(atom, atom->csa_external_offset);
      if (ctf_dynhash_insert(fp->ctf_syn_ext_strtab, reinterpret_cast<void *>(uintptr_t{atom->csa_external_offset}),
                             const_cast<char *>(atom->csa_str)) != 0)
        goto oom;
      atom->csa_offset = atom->csa_external_offset;
    } else {
      ctf_str_update_refs(atom, cur_stroff);
      atom->csa_offset = cur_stroff;
      size_t len = strlen(atom->csa_str) + 1;
      memcpy(&strtab.cts_strs[cur_stroff], atom->csa_str, len);
      cur_stroff += static_cast<uint32_t>(len);
    }
  }
  if (!any_external) {
    ctf_dynhash_destroy(fp->ctf_syn_ext_strtab);
    fp->ctf_syn_ext_strtab = nullptr;
  }
  ctf_dynhash_empty(fp->ctf_prov_strtab);
  fp->ctf_str_prov_offset = static_cast<uint32_t>(strtab.cts_len + 1);
  ctf_str_reprovision(fp);
  return strtab;

oom:
  free(strtab.cts_strs);
  strtab.cts_strs = nullptr;
  return strtab;
}
