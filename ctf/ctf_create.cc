// Writable containers: creation, the type adders (each new type gets the
// next ID at once and is entered in the name table of its kind), members,
// enumerators, variables, and snapshots that take back a batch of additions.
// Types live as dynamic definitions until serialisation packs them.
#include "ctf/ctf_impl.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

ctf_names *ctf_name_table(ctf_file *fp, int kind) {
  switch (kind) {
    case CTF_KIND_STRUCT:
      return &fp->ctf_structs;
    case CTF_KIND_UNION:
      return &fp->ctf_unions;
    case CTF_KIND_ENUM:
      return &fp->ctf_enums;
    default:
      return &fp->ctf_names_other;
  }
}

int ctf_grow_ptrtab(ctf_file *fp) {
  size_t new_ptrtab_len = fp->ctf_ptrtab_len;
  if (!fp->ctf_ptrtab)
    new_ptrtab_len = 1024;
  else if (fp->ctf_typemax + 2 > fp->ctf_ptrtab_len)
    new_ptrtab_len = static_cast<size_t>(static_cast<double>(fp->ctf_ptrtab_len) * 1.25);
  if (new_ptrtab_len == fp->ctf_ptrtab_len) return 0;
  auto *new_ptrtab = static_cast<uint32_t *>(realloc(fp->ctf_ptrtab, new_ptrtab_len * sizeof(uint32_t)));
  if (!new_ptrtab) return ctf_set_errno(fp, ENOMEM);
  fp->ctf_ptrtab = new_ptrtab;
  memset(fp->ctf_ptrtab + fp->ctf_ptrtab_len, 0, (new_ptrtab_len - fp->ctf_ptrtab_len) * sizeof(uint32_t));
  fp->ctf_ptrtab_len = new_ptrtab_len;
  return 0;
}

ctf_file *ctf_create(int *errp) {
  dazuva_init_debug();
  ctf_dynhash *dthash = ctf_dynhash_create(ctf_hash_integer, ctf_hash_eq_integer, nullptr, nullptr);
  ctf_dynhash *dvhash = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  ctf_dynhash *structs = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  ctf_dynhash *unions = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  ctf_dynhash *enums = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  ctf_dynhash *names = ctf_dynhash_create(ctf_hash_string, ctf_hash_eq_string, nullptr, nullptr);
  auto destroy = [&]() {
    ctf_dynhash_destroy(names);
    ctf_dynhash_destroy(enums);
    ctf_dynhash_destroy(unions);
    ctf_dynhash_destroy(structs);
    ctf_dynhash_destroy(dvhash);
    ctf_dynhash_destroy(dthash);
  };
  if (!dthash || !dvhash || !structs || !unions || !enums || !names) {
    destroy();
    return ctf_set_open_errno(errp, EAGAIN);
  }

  // The 52-byte header an empty writable container is opened from: version
  // 4, no sections. Every container starts from the same bytes.
  alignas(8) static unsigned char header[sizeof(ctf_header_t)];
  ctf_header_t hdr{};
  hdr.cth_preamble.ctp_magic = CTF_MAGIC;
  hdr.cth_preamble.ctp_version = CTF_VERSION;
  memcpy(header, &hdr, sizeof(hdr));
  ctf_sect cts{_CTF_SECTION, header, sizeof(header), 1};

  ctf_file *fp = ctf_bufopen_internal(&cts, nullptr, nullptr, nullptr, 1, errp);
  if (!fp) {
    destroy();
    return nullptr;
  }
  fp->ctf_structs.ctn_writable = structs;
  fp->ctf_unions.ctn_writable = unions;
  fp->ctf_enums.ctn_writable = enums;
  fp->ctf_names_other.ctn_writable = names;
  fp->ctf_dthash = dthash;
  fp->ctf_dvhash = dvhash;
  fp->ctf_dtoldid = 0;
  fp->ctf_snapshots = 1;
  fp->ctf_snapshot_lu = 0;
  ctf_set_ctl_hashes(fp);
  ctf_setmodel(fp, CTF_MODEL_LP64);
  if (ctf_grow_ptrtab(fp) < 0) {
    ctf_set_open_errno(errp, ctf_errno(fp));
    ctf_file_close(fp);
    return nullptr;
  }
  return fp;
}

// The name of a definition as a name-table key: the string table's own copy
// of it, which lives as long as a definition uses the name. Its packed form
// does not: a name already written resolves into the container's body,
// which the next serialisation frees.
static const char *ctf_dtd_name_key(ctf_file *fp, const ctf_dtd *dtd) {
  if (!dtd->dtd_data.ctt_name) return nullptr;
  const char *name = ctf_strraw(fp, dtd->dtd_data.ctt_name);
  return name ? ctf_str_atom_string(fp, name) : nullptr;
}

int ctf_dtd_insert(ctf_file *fp, ctf_dtd *dtd, int flag, int kind) {
  if (ctf_dynhash_insert(fp->ctf_dthash, reinterpret_cast<void *>(static_cast<uintptr_t>(dtd->dtd_type)), dtd) != 0)
    return ctf_set_errno(fp, ENOMEM);
  const char *name;
  if (flag == 1 && (name = ctf_dtd_name_key(fp, dtd)) != nullptr) {
    if (ctf_dynhash_insert(ctf_name_table(fp, kind)->ctn_writable, const_cast<char *>(name),
                           reinterpret_cast<void *>(static_cast<uintptr_t>(dtd->dtd_type))) != 0) {
      ctf_dynhash_remove(fp->ctf_dthash, reinterpret_cast<void *>(static_cast<uintptr_t>(dtd->dtd_type)));
      return ctf_set_errno(fp, ENOMEM);
    }
  }
  ctf_list_append(&fp->ctf_dtdefs, dtd);
  return 0;
}

// The name key of a named definition and the name table its kind uses (a
// forward's is that of its declared kind); null for unnamed definitions.
static const char *ctf_dtd_table_name(ctf_file *fp, const ctf_dtd *dtd, ctf_dynhash **table) {
  const char *name = ctf_dtd_name_key(fp, dtd);
  if (!name) return nullptr;
  uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
  int name_kind = kind == CTF_KIND_FORWARD ? static_cast<int>(dtd->dtd_data.ctt_size) : static_cast<int>(kind);
  *table = ctf_name_table(fp, name_kind)->ctn_writable;
  return name;
}

// The name key and table of a root-visible definition; null for others.
static const char *ctf_dtd_root_name(ctf_file *fp, const ctf_dtd *dtd, ctf_dynhash **table) {
  if (!ctf_fileops[4].ctfo_get_root(dtd->dtd_data.ctt_info)) return nullptr;
  return ctf_dtd_table_name(fp, dtd, table);
}

// The name-table entry that maps a definition's name to it, whatever its
// root flag says now: a later root type of the same name takes the entry
// over, and a definition must never leave an entry behind when it goes.
static const char *ctf_dtd_name_entry(ctf_file *fp, const ctf_dtd *dtd, ctf_dynhash **table) {
  const char *name = ctf_dtd_table_name(fp, dtd, table);
  if (!name || reinterpret_cast<uintptr_t>(ctf_dynhash_lookup(*table, name)) !=
                   static_cast<uintptr_t>(dtd->dtd_type))
    return nullptr;
  return name;
}

void ctf_dtd_delete(ctf_file *fp, ctf_dtd *dtd) {
  ctf_dynhash_remove(fp->ctf_dthash, reinterpret_cast<void *>(static_cast<uintptr_t>(dtd->dtd_type)));
  ctf_dynhash *names;
  const char *name = ctf_dtd_name_entry(fp, dtd, &names);
  if (name) ctf_dynhash_remove(names, name);
  // The string table keeps the address of the name word of every named
  // type, root-visible or not; it must not outlive the definition.
  if (dtd->dtd_data.ctt_name && (name = ctf_strraw(fp, dtd->dtd_data.ctt_name)) != nullptr)
    ctf_str_remove_ref(fp, name, &dtd->dtd_data.ctt_name);
  ctf_list_delete(&fp->ctf_dtdefs, dtd);
  ctf_dtd_free(dtd);
}

ctf_dtd *ctf_dtd_lookup(const ctf_file *fp, ctf_id_t type) {
  if (!fp->ctf_dthash) return nullptr;
  return static_cast<ctf_dtd *>(
      ctf_dynhash_lookup(fp->ctf_dthash, reinterpret_cast<void *>(static_cast<uintptr_t>(type))));
}

ctf_dtd *ctf_dynamic_type(const ctf_file *fp, ctf_id_t id) {
  if (!lctf_rdwr(fp)) return nullptr;
  if (lctf_child(fp) && !lctf_type_ischild(fp, id)) {
    if (!fp->ctf_parent) return nullptr;
    fp = fp->ctf_parent;
    if (!lctf_rdwr(fp)) return nullptr;
  }
  if (lctf_type_to_index(fp, id) > fp->ctf_typemax) return nullptr;
  return ctf_dtd_lookup(fp, id);
}

int ctf_dvd_insert(ctf_file *fp, ctf_dvd *dvd) {
  if (ctf_dynhash_insert(fp->ctf_dvhash, dvd->dvd_name, dvd) != 0) return ctf_set_errno(fp, ENOMEM);
  ctf_list_append(&fp->ctf_dvdefs, dvd);
  return 0;
}

void ctf_dvd_delete(ctf_file *fp, ctf_dvd *dvd) {
  ctf_dynhash_remove(fp->ctf_dvhash, dvd->dvd_name);
  free(dvd->dvd_name);
  ctf_list_delete(&fp->ctf_dvdefs, dvd);
  free(dvd);
}

ctf_dvd *ctf_dvd_lookup(const ctf_file *fp, const char *name) {
  if (!fp->ctf_dvhash) return nullptr;
  return static_cast<ctf_dvd *>(ctf_dynhash_lookup(fp->ctf_dvhash, name));
}

ctf_snapshot_mark ctf_snapshot(ctf_file *fp) {
  ctf_snapshot_mark snapid{fp->ctf_typemax, fp->ctf_snapshots++};
  return snapid;
}

// The pointer to a type whose entry in the pointer table a rollback to the
// index typemax took away is the latest pointer to it that stays, as an
// open of the data written next finds it.
static void ctf_ptrtab_rollback(ctf_file *fp, unsigned long typemax) {
  std::set<uint32_t> orphaned;
  for (size_t i = 1; i < fp->ctf_ptrtab_len && i <= fp->ctf_typemax; i++)
    if (fp->ctf_ptrtab[i] > typemax) {
      fp->ctf_ptrtab[i] = 0;
      orphaned.insert(static_cast<uint32_t>(i));
    }
  if (orphaned.empty()) return;
  for (auto *dtd = static_cast<ctf_dtd *>(fp->ctf_dtdefs.l_next); dtd; dtd = static_cast<ctf_dtd *>(ctf_list_next(dtd))) {
    if (ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info) != CTF_KIND_POINTER) continue;
    ctf_id_t ref = dtd->dtd_data.ctt_size;
    uint32_t idx = lctf_type_to_index(fp, dtd->dtd_type);
    if (lctf_type_ischild(fp, ref) == lctf_child(fp) && orphaned.count(lctf_type_to_index(fp, ref)) &&
        lctf_type_to_index(fp, ref) < idx)
      fp->ctf_ptrtab[lctf_type_to_index(fp, ref)] = idx;
  }
}

int ctf_rollback(ctf_file *fp, ctf_snapshot_mark id) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  if (fp->ctf_snapshot_lu >= id.snapshot_id) return ctf_set_errno(fp, CTF_E_ROLLBACK);
  // A mark taken after the state a rollback or discard went back to names
  // types that no longer exist: going "back" to it would hand out their IDs
  // again while the types written stay fewer.
  if (id.dtd_id > fp->ctf_typemax || id.snapshot_id > fp->ctf_snapshots) return ctf_set_errno(fp, CTF_E_ROLLBACK);

  // Names whose entries go with the deleted types: a kept type of the same
  // name that they shadowed is entered again, the latest one last, so the
  // name tables are as they were at the snapshot.
  std::set<std::pair<ctf_dynhash *, std::string>> lost_names;
  bool deleted = false;
  ctf_dtd *dtd, *ntd;
  for (dtd = static_cast<ctf_dtd *>(fp->ctf_dtdefs.l_next); dtd; dtd = ntd) {
    ntd = static_cast<ctf_dtd *>(ctf_list_next(dtd));
    if (lctf_type_to_index(fp, dtd->dtd_type) <= id.dtd_id) continue;
    ctf_dynhash *names;
    if (const char *name = ctf_dtd_name_entry(fp, dtd, &names)) lost_names.emplace(names, name);
    ctf_dtd_delete(fp, dtd);
    deleted = true;
  }
  bool reentered = true;
  if (!lost_names.empty()) {
    for (dtd = static_cast<ctf_dtd *>(fp->ctf_dtdefs.l_next); dtd; dtd = static_cast<ctf_dtd *>(ctf_list_next(dtd))) {
      ctf_dynhash *names;
      const char *name = ctf_dtd_root_name(fp, dtd, &names);
      if (name && lost_names.count({names, name}) &&
          ctf_dynhash_insert(names, const_cast<char *>(name),
                             reinterpret_cast<void *>(static_cast<uintptr_t>(dtd->dtd_type))) != 0)
        reentered = false;
    }
  }
  ctf_dvd *dvd, *nvd;
  for (dvd = static_cast<ctf_dvd *>(fp->ctf_dvdefs.l_next); dvd; dvd = nvd) {
    nvd = static_cast<ctf_dvd *>(ctf_list_next(dvd));
    if (dvd->dvd_snapshots <= id.snapshot_id) continue;
    ctf_dvd_delete(fp, dvd);
    deleted = true;
  }
  ctf_str_rollback(fp, id);
  ctf_ptrtab_rollback(fp, id.dtd_id);
  // Copies made into this container that went with the types.
  ctf_forget_type_mappings_past(fp, id.dtd_id);
  fp->ctf_typemax = id.dtd_id;
  // Committed types a rollback took back are no longer committed.
  if (fp->ctf_dtoldid > id.dtd_id) fp->ctf_dtoldid = id.dtd_id;
  fp->ctf_snapshots = id.snapshot_id;
  // A mark taken before an earlier rollback can lie past the last
  // serialisation by number while what it takes back was written: what is
  // written next must follow.
  if (deleted) fp->ctf_flags |= LCTF_DIRTY;
  if (fp->ctf_snapshots == fp->ctf_snapshot_lu) fp->ctf_flags &= ~LCTF_DIRTY;
  return reentered ? 0 : ctf_set_errno(fp, ENOMEM);
}

int ctf_discard(ctf_file *fp) {
  if (!(fp->ctf_flags & LCTF_DIRTY)) return 0;
  ctf_snapshot_mark last_update{fp->ctf_dtoldid, fp->ctf_snapshot_lu + 1};
  return ctf_rollback(fp, last_update);
}

int ctf_update(ctf_file *fp) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  fp->ctf_dtoldid = fp->ctf_typemax;
  return 0;
}

ctf_id_t ctf_add_generic(ctf_file *fp, uint32_t flag, const char *name, int kind, ctf_dtd **rp) {
  if (flag > 1) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  if (!lctf_rdwr(fp)) return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_READ_ONLY));
  if (fp->ctf_typemax >= CTF_MAX_TYPE) return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_TYPE_LIMIT));
  if (ctf_grow_ptrtab(fp) < 0) return CTF_ERR;

  auto *dtd = static_cast<ctf_dtd *>(calloc(1, sizeof(ctf_dtd)));
  if (!dtd) return static_cast<ctf_id_t>(ctf_set_errno(fp, EAGAIN));
  ctf_id_t type = ++fp->ctf_typemax;
  type = lctf_index_to_type(fp, type, lctf_child(fp));
  dtd->dtd_type = type;
  dtd->dtd_serial = ctf_next_serial();

  if (name && name[0] != '\0') {
    dtd->dtd_data.ctt_name = ctf_str_add_ref(fp, name, &dtd->dtd_data.ctt_name);
    if (dtd->dtd_data.ctt_name == 0) {
      // A name the string table knows at no offset yet (one supplied only as
      // an external string) is refused, but its reference was recorded:
      // the next write would store through it into the freed definition.
      ctf_str_remove_ref(fp, name, &dtd->dtd_data.ctt_name);
      fp->ctf_typemax--;
      free(dtd);
      return static_cast<ctf_id_t>(ctf_set_errno(fp, EAGAIN));
    }
  }
  if (ctf_dtd_insert(fp, dtd, static_cast<int>(flag), kind) < 0) {
    if (name && name[0] != '\0') ctf_str_remove_ref(fp, name, &dtd->dtd_data.ctt_name);
    fp->ctf_typemax--;
    free(dtd);
    return CTF_ERR;
  }
  fp->ctf_flags |= LCTF_DIRTY;
  *rp = dtd;
  return type;
}

// Byte size of an encoded type of `bits` bits: the smallest power of two that
// holds them, 0 for 0 bits.
static uint32_t clp2(size_t x) {
  if (x == 0) return 0;
  uint32_t p = 1;
  while (p < x) p <<= 1;
  return p;
}

static uint32_t ctf_encoded_size(uint32_t bits) { return clp2((size_t{bits} + 7) / 8); }

static ctf_id_t ctf_add_encoded(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep,
                                uint32_t kind) {
  if (!ep) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, name, static_cast<int>(kind), &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = ctf_type_info(kind, flag, 0);
  dtd->dtd_data.ctt_size = ctf_encoded_size(ep->cte_bits);
  dtd->dtd_enc = *ep;
  return type;
}

ctf_id_t ctf_add_integer(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep) {
  return ctf_add_encoded(fp, flag, name, ep, CTF_KIND_INTEGER);
}

ctf_id_t ctf_add_float(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep) {
  return ctf_add_encoded(fp, flag, name, ep, CTF_KIND_FLOAT);
}

// Checks that a referenced type exists; the lookup records its error in fp.
static bool ctf_ref_resolves(ctf_file *fp, ctf_id_t ref) {
  ctf_file *tmp = fp;
  return ctf_lookup_by_id(&tmp, ref) != nullptr;
}

static ctf_id_t ctf_add_reference(ctf_file *fp, uint32_t flag, const char *name, ctf_id_t ref, uint32_t kind) {
  if (ref == CTF_ERR || ref > CTF_MAX_SIZE) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  if (!ctf_ref_resolves(fp, ref)) return CTF_ERR;
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, name, static_cast<int>(kind), &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = ctf_type_info(kind, flag, 0);
  dtd->dtd_data.ctt_size = static_cast<uint32_t>(ref);
  if (kind == CTF_KIND_POINTER && (lctf_type_ischild(fp, ref) == lctf_child(fp)) &&
      lctf_type_to_index(fp, ref) < fp->ctf_typemax)
    fp->ctf_ptrtab[lctf_type_to_index(fp, ref)] = lctf_type_to_index(fp, type);
  return type;
}

ctf_id_t ctf_add_reftype(ctf_file *fp, uint32_t flag, ctf_id_t ref, uint32_t kind) {
  return ctf_add_reference(fp, flag, nullptr, ref, kind);
}

ctf_id_t ctf_add_pointer(ctf_file *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_KIND_POINTER);
}
ctf_id_t ctf_add_volatile(ctf_file *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_KIND_VOLATILE);
}
ctf_id_t ctf_add_const(ctf_file *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_KIND_CONST);
}
ctf_id_t ctf_add_restrict(ctf_file *fp, uint32_t flag, ctf_id_t ref) {
  return ctf_add_reftype(fp, flag, ref, CTF_KIND_RESTRICT);
}
ctf_id_t ctf_add_typedef(ctf_file *fp, uint32_t flag, const char *name, ctf_id_t ref) {
  return ctf_add_reference(fp, flag, name, ref, CTF_KIND_TYPEDEF);
}

ctf_id_t ctf_add_array(ctf_file *fp, uint32_t flag, const ctf_array_desc *arp) {
  if (!arp) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  if (!ctf_ref_resolves(fp, arp->ctr_contents) || !ctf_ref_resolves(fp, arp->ctr_index)) return CTF_ERR;
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, CTF_KIND_ARRAY, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = ctf_type_info(CTF_KIND_ARRAY, flag, 0);
  dtd->dtd_data.ctt_size = 0;
  dtd->dtd_arr = *arp;
  return type;
}

int ctf_set_array(ctf_file *fp, ctf_id_t type, const ctf_array_desc *arp) {
  ctf_dtd *dtd = ctf_dtd_lookup(fp, type);
  if (!dtd || ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info) != CTF_KIND_ARRAY)
    return ctf_set_errno(fp, CTF_E_BAD_ID);
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  fp->ctf_flags |= LCTF_DIRTY;
  dtd->dtd_arr = *arp;
  return 0;
}

ctf_id_t ctf_add_function(ctf_file *fp, uint32_t flag, const ctf_function_desc *ctc, const ctf_id_t *argv) {
  if (!ctc || (ctc->ctc_flags & ~CTF_FUNC_VARIADIC) != 0 || (ctc->ctc_argc != 0 && !argv))
    return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  uint64_t vlen = uint64_t{ctc->ctc_argc} + ((ctc->ctc_flags & CTF_FUNC_VARIADIC) ? 1 : 0);
  if (!ctf_ref_resolves(fp, ctc->ctc_return)) return CTF_ERR;
  for (uint32_t i = 0; i < ctc->ctc_argc; i++)
    if (!ctf_ref_resolves(fp, argv[i])) return CTF_ERR;
  if (vlen > CTF_MAX_VLEN) return static_cast<ctf_id_t>(ctf_set_errno(fp, EOVERFLOW));

  auto *vdat = static_cast<ctf_id_t *>(malloc(sizeof(ctf_id_t) * (vlen ? vlen : 1)));
  if (!vdat) return static_cast<ctf_id_t>(ctf_set_errno(fp, EAGAIN));
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, CTF_KIND_FUNCTION, &dtd);
  if (type == CTF_ERR) {
    free(vdat);
    return CTF_ERR;
  }
  dtd->dtd_data.ctt_info = ctf_type_info(CTF_KIND_FUNCTION, flag, static_cast<uint32_t>(vlen));
  dtd->dtd_data.ctt_size = static_cast<uint32_t>(ctc->ctc_return);
  if (ctc->ctc_argc) memcpy(vdat, argv, sizeof(ctf_id_t) * ctc->ctc_argc);
  if (ctc->ctc_flags & CTF_FUNC_VARIADIC) vdat[vlen - 1] = 0;
  dtd->dtd_argv = vdat;
  return type;
}

static void ctf_set_dtd_size(ctf_dtd *dtd, uint64_t size) {
  if (size > CTF_MAX_SIZE) {
    dtd->dtd_data.ctt_size = CTF_LSIZE_SENT;
    dtd->dtd_data.ctt_lsizehi = static_cast<uint32_t>(size >> 32);
    dtd->dtd_data.ctt_lsizelo = static_cast<uint32_t>(size);
  } else {
    dtd->dtd_data.ctt_size = static_cast<uint32_t>(size);
  }
}

// A struct, union or enum of a name that so far is only declared takes over
// the forward's definition and ID.
static ctf_id_t ctf_add_sue(ctf_file *fp, uint32_t flag, const char *name, uint32_t kind, ctf_dtd **dtdp) {
  if (flag > 1) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  ctf_id_t type = 0;
  ctf_dtd *dtd = nullptr;
  if (name && (type = ctf_lookup_by_rawhash(fp, ctf_name_table(fp, static_cast<int>(kind)), name)) != 0)
    dtd = ctf_dtd_lookup(fp, type);
  if (dtd && ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info) == CTF_KIND_FORWARD) {
    // The forward was found by name, so it is root-visible; completed by a
    // non-root adder, the type is reachable only by ID from now on, as its
    // written form says.
    if (flag != 1) ctf_dynhash_remove(ctf_name_table(fp, static_cast<int>(kind))->ctn_writable, name);
    fp->ctf_flags |= LCTF_DIRTY;
  } else {
    type = ctf_add_generic(fp, flag, name, static_cast<int>(kind), &dtd);
    if (type == CTF_ERR) return CTF_ERR;
  }
  dtd->dtd_data.ctt_info = ctf_type_info(kind, flag, 0);
  *dtdp = dtd;
  return type;
}

// A size a type size query could not return is refused before anything
// changes, as the sizes member placement would make are.
static bool ctf_size_fits(ctf_file *fp, size_t size) {
  if (size <= static_cast<size_t>(LONG_MAX)) return true;
  ctf_set_errno(fp, EOVERFLOW);
  return false;
}

ctf_id_t ctf_add_struct_sized(ctf_file *fp, uint32_t flag, const char *name, size_t size) {
  if (!ctf_size_fits(fp, size)) return CTF_ERR;
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_sue(fp, flag, name, CTF_KIND_STRUCT, &dtd);
  if (type != CTF_ERR) ctf_set_dtd_size(dtd, size);
  return type;
}

ctf_id_t ctf_add_struct(ctf_file *fp, uint32_t flag, const char *name) {
  return ctf_add_struct_sized(fp, flag, name, 0);
}

ctf_id_t ctf_add_union_sized(ctf_file *fp, uint32_t flag, const char *name, size_t size) {
  if (!ctf_size_fits(fp, size)) return CTF_ERR;
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_sue(fp, flag, name, CTF_KIND_UNION, &dtd);
  if (type != CTF_ERR) ctf_set_dtd_size(dtd, size);
  return type;
}

ctf_id_t ctf_add_union(ctf_file *fp, uint32_t flag, const char *name) {
  return ctf_add_union_sized(fp, flag, name, 0);
}

ctf_id_t ctf_add_enum(ctf_file *fp, uint32_t flag, const char *name) {
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_sue(fp, flag, name, CTF_KIND_ENUM, &dtd);
  if (type != CTF_ERR) dtd->dtd_data.ctt_size = static_cast<uint32_t>(fp->ctf_dmodel->ctd_int);
  return type;
}

ctf_id_t ctf_add_enum_encoded(ctf_file *fp, uint32_t flag, const char *name, const ctf_encoding_info *ep) {
  ctf_id_t type = 0;
  if (name && (type = ctf_lookup_by_rawhash(fp, &fp->ctf_enums, name)) != 0) {
    int kind = ctf_type_kind(fp, type);
    if (kind != CTF_KIND_FORWARD && kind != CTF_KIND_ENUM)
      return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NOT_INT_FP));
  } else if ((type = ctf_add_enum(fp, flag, name)) == CTF_ERR) {
    return CTF_ERR;
  }
  return ctf_add_slice(fp, flag, type, ep);
}

ctf_id_t ctf_add_forward(ctf_file *fp, uint32_t flag, const char *name, uint32_t kind) {
  if (kind != CTF_KIND_STRUCT && kind != CTF_KIND_UNION && kind != CTF_KIND_ENUM)
    return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NOT_SUE));
  ctf_id_t type;
  if (name && (type = ctf_lookup_by_rawname(fp, static_cast<int>(kind), name)) != 0) return type;
  ctf_dtd *dtd;
  type = ctf_add_generic(fp, flag, name, static_cast<int>(kind), &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = ctf_type_info(CTF_KIND_FORWARD, flag, 0);
  dtd->dtd_data.ctt_size = kind;
  return type;
}

ctf_id_t ctf_add_slice(ctf_file *fp, uint32_t flag, ctf_id_t ref, const ctf_encoding_info *ep) {
  if (!ep) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  if (ep->cte_bits > 255 || ep->cte_offset > 255) return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_SLICE_OVERFLOW));
  if (ref == CTF_ERR || ref > CTF_MAX_SIZE) return static_cast<ctf_id_t>(ctf_set_errno(fp, EINVAL));
  if (!ctf_ref_resolves(fp, ref)) return CTF_ERR;
  int kind = ctf_type_kind(fp, ref);
  if (kind != CTF_KIND_INTEGER && kind != CTF_KIND_FLOAT && kind != CTF_KIND_ENUM)
    return static_cast<ctf_id_t>(ctf_set_errno(fp, CTF_E_NOT_INT_FP));
  ctf_dtd *dtd;
  ctf_id_t type = ctf_add_generic(fp, flag, nullptr, CTF_KIND_SLICE, &dtd);
  if (type == CTF_ERR) return CTF_ERR;
  dtd->dtd_data.ctt_info = ctf_type_info(CTF_KIND_SLICE, flag, 0);
  dtd->dtd_data.ctt_size = ctf_encoded_size(ep->cte_bits);
  dtd->dtd_slice.cts_type = static_cast<uint32_t>(ref);
  dtd->dtd_slice.cts_bits = static_cast<uint16_t>(ep->cte_bits);
  dtd->dtd_slice.cts_offset = static_cast<uint16_t>(ep->cte_offset);
  return type;
}

int ctf_add_enumerator(ctf_file *fp, ctf_id_t enid, const char *name, int value) {
  if (!name) return ctf_set_errno(fp, EINVAL);
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  ctf_dtd *dtd = ctf_dtd_lookup(fp, enid);
  if (!dtd) return ctf_set_errno(fp, CTF_E_BAD_ID);
  uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
  uint32_t root = ctf_fileops[4].ctfo_get_root(dtd->dtd_data.ctt_info);
  uint32_t vlen = ctf_fileops[4].ctfo_get_vlen(dtd->dtd_data.ctt_info);
  if (kind != CTF_KIND_ENUM) return ctf_set_errno(fp, CTF_E_NOT_ENUM);
  if (vlen == CTF_MAX_VLEN) return ctf_set_errno(fp, CTF_E_MEMBER_LIMIT);
  for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd;
       dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd)))
    if (strcmp(dmd->dmd_name, name) == 0) return ctf_set_errno(fp, CTF_E_DUPLICATE);

  auto *dmd = static_cast<ctf_dmd *>(malloc(sizeof(ctf_dmd)));
  char *s = strdup(name);
  if (!dmd || !s) {
    free(dmd);
    free(s);
    return ctf_set_errno(fp, EAGAIN);
  }
  dmd->dmd_name = s;
  dmd->dmd_type = CTF_ERR;
  dmd->dmd_offset = 0;
  dmd->dmd_value = value;
  dtd->dtd_data.ctt_info = ctf_type_info(kind, root, vlen + 1);
  ctf_list_append(&dtd->dtd_members, dmd);
  fp->ctf_flags |= LCTF_DIRTY;
  return 0;
}

int ctf_add_member_offset(ctf_file *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                          unsigned long bit_offset) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  ctf_dtd *dtd = ctf_dtd_lookup(fp, souid);
  if (!dtd) return ctf_set_errno(fp, CTF_E_BAD_ID);
  uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
  uint32_t root = ctf_fileops[4].ctfo_get_root(dtd->dtd_data.ctt_info);
  uint32_t vlen = ctf_fileops[4].ctfo_get_vlen(dtd->dtd_data.ctt_info);
  if (kind != CTF_KIND_STRUCT && kind != CTF_KIND_UNION) return ctf_set_errno(fp, CTF_E_NOT_SOU);
  if (vlen == CTF_MAX_VLEN) return ctf_set_errno(fp, CTF_E_MEMBER_LIMIT);
  if (name) {
    for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd;
         dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd)))
      if (dmd->dmd_name && strcmp(dmd->dmd_name, name) == 0) return ctf_set_errno(fp, CTF_E_DUPLICATE);
  }
  long msize = ctf_type_size(fp, type);
  long malign = ctf_type_align(fp, type);
  if (msize < 0 || malign < 0) return -1;

  // Placement, in checked arithmetic: a member whose bit offset does not fit
  // in 64 bits, or after which the struct's size is no longer a type size,
  // is refused as the size of such a type is.
  ssize_t ssize = ctf_get_ctt_size(fp, &dtd->dtd_data, nullptr, nullptr);
  unsigned long moffset = 0;
  bool overflow = false;
  if (kind == CTF_KIND_STRUCT && vlen != 0) {
    if (bit_offset == static_cast<unsigned long>(-1)) {
      auto *lmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_prev);
      // Probing the last member's encoding must not leave an error behind.
      int saved_errno = fp->ctf_errno;
      ctf_id_t ltype = ctf_type_resolve(fp, lmd->dmd_type);
      uint64_t end = lmd->dmd_offset, lbits;
      ctf_encoding_info linfo;
      long lsize;
      if (ctf_type_encoding(fp, ltype, &linfo) == 0)
        overflow |= __builtin_add_overflow(end, uint64_t{linfo.cte_bits}, &end);
      else if ((lsize = ctf_type_size(fp, ltype)) > 0)
        overflow |= __builtin_mul_overflow(static_cast<uint64_t>(lsize), 8u, &lbits) ||
                    __builtin_add_overflow(end, lbits, &end);
      uint64_t off = end / 8 + (end % 8 != 0);
      uint64_t align = malign > 0 ? static_cast<uint64_t>(malign) : 1;
      if (off % align) overflow |= __builtin_add_overflow(off, align - off % align, &off);
      overflow |= __builtin_mul_overflow(off, 8u, &moffset) || off > static_cast<uint64_t>(SSIZE_MAX) ||
                  __builtin_add_overflow(static_cast<ssize_t>(off), msize, &ssize);
      // The size follows the new member, which is placed after the last
      // one listed, not after the furthest: it must not drop below the reach
      // of a member placed past 32 bits, whose offset only the large member
      // form, chosen by the size, can hold.
      for (auto *dmd = static_cast<ctf_dmd *>(dtd->dtd_members.l_next); dmd && !overflow;
           dmd = static_cast<ctf_dmd *>(ctf_list_next(dmd))) {
        if (dmd->dmd_offset <= UINT32_MAX) continue;
        long dsize = ctf_type_size(fp, dmd->dmd_type);
        ssize_t reach;
        overflow |= __builtin_add_overflow(static_cast<ssize_t>(dmd->dmd_offset / 8), dsize > 0 ? dsize : 0, &reach);
        if (reach > ssize) ssize = reach;
      }
      fp->ctf_errno = saved_errno;
    } else {
      moffset = bit_offset;
      // An offset of 32 bits or more makes the struct reach past it, so its
      // members are written in the large form that holds such offsets.
      ssize_t start = bit_offset > UINT32_MAX ? static_cast<ssize_t>(bit_offset / 8)
                                              : static_cast<ssize_t>(static_cast<int32_t>(bit_offset) / 8);
      ssize_t end;
      overflow |= __builtin_add_overflow(start, msize, &end);
      if (end > ssize) ssize = end;
    }
  } else if (msize > ssize) {
    ssize = msize;
  }
  if (overflow) return ctf_set_errno(fp, EOVERFLOW);

  auto *dmd = static_cast<ctf_dmd *>(malloc(sizeof(ctf_dmd)));
  if (!dmd) return ctf_set_errno(fp, EAGAIN);
  dmd->dmd_name = nullptr;
  if (name && !(dmd->dmd_name = strdup(name))) {
    free(dmd);
    return ctf_set_errno(fp, EAGAIN);
  }
  dmd->dmd_type = type;
  dmd->dmd_value = -1;
  dmd->dmd_offset = moffset;
  ctf_set_dtd_size(dtd, static_cast<uint64_t>(ssize));
  dtd->dtd_data.ctt_info = ctf_type_info(kind, root, vlen + 1);
  ctf_list_append(&dtd->dtd_members, dmd);
  fp->ctf_flags |= LCTF_DIRTY;
  return 0;
}

int ctf_add_member(ctf_file *fp, ctf_id_t souid, const char *name, ctf_id_t type) {
  return ctf_add_member_offset(fp, souid, name, type, static_cast<unsigned long>(-1));
}

int ctf_add_member_encoded(ctf_file *fp, ctf_id_t souid, const char *name, ctf_id_t type,
                           unsigned long bit_offset, const ctf_encoding_info encoding) {
  ctf_dtd *dtd = ctf_dtd_lookup(fp, type);
  if (!dtd) return ctf_set_errno(fp, CTF_E_NOT_INT_FP);
  uint32_t kind = ctf_fileops[4].ctfo_get_kind(dtd->dtd_data.ctt_info);
  if (kind != CTF_KIND_INTEGER && kind != CTF_KIND_FLOAT && kind != CTF_KIND_ENUM)
    return ctf_set_errno(fp, CTF_E_NOT_INT_FP);
  ctf_id_t slice = ctf_add_slice(fp, 0, type, &encoding);
  if (slice == CTF_ERR) return -1;
  return ctf_add_member_offset(fp, souid, name, slice, bit_offset);
}

int ctf_add_variable(ctf_file *fp, const char *name, ctf_id_t ref) {
  if (!lctf_rdwr(fp)) return ctf_set_errno(fp, CTF_E_READ_ONLY);
  if (!name) return ctf_set_errno(fp, EINVAL);
  if (ctf_dvd_lookup(fp, name)) return ctf_set_errno(fp, CTF_E_DUPLICATE);
  if (!ctf_ref_resolves(fp, ref)) return -1;
  int saved_errno = fp->ctf_errno;
  if (ctf_type_resolve(fp, ref) == CTF_ERR) {
    if (fp->ctf_errno == CTF_E_NOT_REPRESENTABLE) return -1;
    fp->ctf_errno = saved_errno;
  }
  auto *dvd = static_cast<ctf_dvd *>(malloc(sizeof(ctf_dvd)));
  if (!dvd) return ctf_set_errno(fp, EAGAIN);
  if (!(dvd->dvd_name = strdup(name))) {
    free(dvd);
    return ctf_set_errno(fp, EAGAIN);
  }
  dvd->dvd_type = ref;
  dvd->dvd_snapshots = fp->ctf_snapshots;
  if (ctf_dvd_insert(fp, dvd) < 0) {
    free(dvd->dvd_name);
    free(dvd);
    return -1;
  }
  fp->ctf_flags |= LCTF_DIRTY;
  return 0;
}
