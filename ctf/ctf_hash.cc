// The CTF library's hash tables, two thin layers over the support library's
// open-addressing table: `ctf_dynhash`, whose elements own their keys and
// values through per-table free functions, and `ctf_hash`, the read-only
// name-to-type tables of opened containers (keys point into string tables).
#include "ctf/ctf_impl.h"

#include "support/xmalloc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

// Hashes the characters, not the address, to agree with ctf_hash_eq_string: keys that compare
// equal must hash alike.
hashval_t ctf_hash_string(const void *ptr) {
  auto *hep = static_cast<const ctf_helem *>(ptr);
  return htab_hash_string(hep->key);
}

int ctf_hash_eq_string(const void *a, const void *b) {
  auto *hep_a = static_cast<const ctf_helem *>(a);
  auto *hep_b = static_cast<const ctf_helem *>(b);
  return strcmp(static_cast<const char *>(hep_a->key), static_cast<const char *>(hep_b->key)) == 0;
}

// The key pointer itself carries the integer and is not dereferenced.
hashval_t ctf_hash_integer(const void *ptr) {
  auto *hep = static_cast<const ctf_helem *>(ptr);
  return htab_hash_pointer(hep->key);
}

int ctf_hash_eq_integer(const void *a, const void *b) {
  auto *hep_a = static_cast<const ctf_helem *>(a);
  auto *hep_b = static_cast<const ctf_helem *>(b);
  return htab_eq_pointer(hep_a->key, hep_b->key);
}

// Covers the same three fields as the equality function, which must stay in step with it. The
// differing multipliers make position count: field hashes 1 and 2 for file and index add 1 + 59 *
// 2 = 119, but swapped they add 2 + 59 = 61.
hashval_t ctf_hash_type_mapping_key(const void *ptr) {
  auto *hep = static_cast<const ctf_helem *>(ptr);
  auto *k = static_cast<const ctf_link_type_mapping_key *>(hep->key);
  return htab_hash_pointer(reinterpret_cast<const void *>(static_cast<uintptr_t>(k->cltm_file))) +
         59 * htab_hash_pointer(reinterpret_cast<const void *>(static_cast<uintptr_t>(k->cltm_idx))) +
         31 * htab_hash_pointer(reinterpret_cast<const void *>(static_cast<uintptr_t>(k->cltm_dtd)));
}

int ctf_hash_eq_type_mapping_key(const void *a, const void *b) {
  auto *key_a = static_cast<const ctf_link_type_mapping_key *>(static_cast<const ctf_helem *>(a)->key);
  auto *key_b = static_cast<const ctf_link_type_mapping_key *>(static_cast<const ctf_helem *>(b)->key);
  return key_a->cltm_file == key_b->cltm_file && key_a->cltm_idx == key_b->cltm_idx &&
         key_a->cltm_dtd == key_b->cltm_dtd;
}

// The table passes its destructor just the element, which is why each element carries its own
// copies of the free functions.
static void ctf_dynhash_item_free(void *item) {
  auto *helem = static_cast<ctf_helem *>(item);
  if (helem->key_free && helem->key) helem->key_free(helem->key);
  if (helem->value_free && helem->value) helem->value_free(helem->value);
  free(helem);
}

ctf_dynhash *ctf_dynhash_create(ctf_hash_fun hash, ctf_hash_eq_fun eq, ctf_hash_free_fun key_free,
                                ctf_hash_free_fun value_free) {
  auto *dynhash = static_cast<ctf_dynhash *>(malloc(sizeof(ctf_dynhash)));
  if (!dynhash) return nullptr;
  dynhash->ctf_htab = htab_create_alloc(7, hash, eq, ctf_dynhash_item_free, xcalloc, free);
  if (!dynhash->ctf_htab) {
    free(dynhash);
    return nullptr;
  }
  dynhash->key_free = key_free;
  dynhash->value_free = value_free;
  return dynhash;
}

// Finds or creates the slot for the key. When an equal key exists, its old key and value are
// released through the given free functions and both are replaced, so with free functions set the
// caller must pass fresh pointers, not the ones already stored.
static ctf_helem *ctf_hashtab_insert(htab *htab, void *key, void *value, ctf_hash_free_fun key_free,
                                     ctf_hash_free_fun value_free) {
  ctf_helem tmp{key, nullptr, nullptr, nullptr};
  auto **slot = reinterpret_cast<ctf_helem **>(htab_find_slot(htab, &tmp, HTAB_INSERT));
  if (!slot) {
    errno = ENOMEM;
    return nullptr;
  }
  if (!*slot) {
    *slot = static_cast<ctf_helem *>(malloc(sizeof(ctf_helem)));
    if (!*slot) return nullptr;
  } else {
    if (key_free && (*slot)->key) key_free((*slot)->key);
    if (value_free && (*slot)->value) value_free((*slot)->value);
  }
  (*slot)->key = key;
  (*slot)->value = value;
  (*slot)->key_free = nullptr;
  (*slot)->value_free = nullptr;
  return *slot;
}

int ctf_dynhash_insert(ctf_dynhash *hp, void *key, void *value) {
  ctf_helem *slot = ctf_hashtab_insert(hp->ctf_htab, key, value, hp->key_free, hp->value_free);
  if (!slot) return ENOMEM;
  // The shared insert leaves these null; without them ctf_dynhash_item_free would release the
  // element but leak its key and value.
  slot->key_free = hp->key_free;
  slot->value_free = hp->value_free;
  return 0;
}

// The key serves only for comparison. The stored key and value are released by the element
// destructor, and an absent key changes nothing.
void ctf_dynhash_remove(ctf_dynhash *hp, const void *key) {
  ctf_helem hep{const_cast<void *>(key), nullptr, nullptr, nullptr};
  htab_remove_elt(hp->ctf_htab, &hep);
}

void ctf_dynhash_empty(ctf_dynhash *hp) { htab_empty(hp->ctf_htab); }

// A null result means either that the key is absent or that null was stored as its value.
void *ctf_dynhash_lookup(ctf_dynhash *hp, const void *key) {
  ctf_helem hep{const_cast<void *>(key), nullptr, nullptr, nullptr};
  auto **slot = reinterpret_cast<ctf_helem **>(htab_find_slot(hp->ctf_htab, &hep, HTAB_NO_INSERT));
  return slot ? (*slot)->value : nullptr;
}

namespace {
struct ctf_traverse_cb_arg {
  ctf_hash_iter_f fun;
  void *arg;
};
struct ctf_traverse_remove_cb_arg {
  htab *table;
  ctf_hash_iter_remove_f fun;
  void *arg;
};
}  // namespace

// Returning 1 keeps htab_traverse going; the callback has no way to stop the walk.
static int ctf_hashtab_traverse(void **slot, void *arg_) {
  auto *helem = static_cast<ctf_helem *>(*slot);
  auto *arg = static_cast<ctf_traverse_cb_arg *>(arg_);
  arg->fun(helem->key, helem->value, arg->arg);
  return 1;
}

// The callback must not insert into the same table, since growing it would move the slots being
// walked.
void ctf_dynhash_iter(ctf_dynhash *hp, ctf_hash_iter_f fun, void *arg_) {
  ctf_traverse_cb_arg arg{fun, arg_};
  htab_traverse(hp->ctf_htab, ctf_hashtab_traverse, &arg);
}

static int ctf_hashtab_traverse_remove(void **slot, void *arg_) {
  auto *helem = static_cast<ctf_helem *>(*slot);
  auto *arg = static_cast<ctf_traverse_remove_cb_arg *>(arg_);
  // Clearing marks the slot deleted without rehashing, so the walk can go on. It also runs the
  // element destructor, so a callback that returns nonzero must not keep an owned key or value.
  if (arg->fun(helem->key, helem->value, arg->arg)) htab_clear_slot(arg->table, slot);
  return 1;
}

void ctf_dynhash_iter_remove(ctf_dynhash *hp, ctf_hash_iter_remove_f fun, void *arg_) {
  ctf_traverse_remove_cb_arg arg{hp->ctf_htab, fun, arg_};
  htab_traverse(hp->ctf_htab, ctf_hashtab_traverse_remove, &arg);
}

// Accepts null. The table goes first, releasing the remaining elements, then the wrapper.
void ctf_dynhash_destroy(ctf_dynhash *hp) {
  if (hp) htab_delete(hp->ctf_htab);
  free(hp);
}

ctf_hash *ctf_hash_create(unsigned long nelems, ctf_hash_fun hash, ctf_hash_eq_fun eq) {
  auto *hp = static_cast<ctf_hash *>(xmalloc(sizeof(ctf_hash)));
  // Plain free as destructor releases just the element: the key belongs to a string table and the
  // value is a type ID, not an allocation.
  hp->ctf_htab = htab_create_alloc(nelems, hash, eq, free, xcalloc, free);
  return hp;
}

uint32_t ctf_hash_size(const ctf_hash *hp) { return static_cast<uint32_t>(htab_elements(hp->ctf_htab)); }

// Returns 0 or an error code. A name already present is remapped to the new type.
int ctf_hash_insert_type(ctf_hash *hp, ctf_file *fp, uint32_t type, uint32_t name) {
  const char *str = ctf_strraw(fp, name);
  if (type == 0) return EINVAL;
  if (!str) {
    // Bit 31 of a name selects the external string table. A name such as 0x80000010 gives
    // CTF_E_NO_EXT_STRTAB when neither external source is present; otherwise the offset itself is
    // reported as bad.
    if ((name >> 31) == 1 && !fp->ctf_syn_ext_strtab && !fp->ctf_str[1].cts_strs) return CTF_E_NO_EXT_STRTAB;
    return CTF_E_BAD_NAME_OFFSET;
  }
  // An unnamed type can't be looked up by name, so it is skipped and counts as success.
  if (str[0] == '\0') return 0;
  if (!ctf_hashtab_insert(hp->ctf_htab, const_cast<char *>(str), reinterpret_cast<void *>(uintptr_t{type}),
                          nullptr, nullptr))
    return errno;
  return 0;
}

int ctf_hash_define_type(ctf_hash *hp, ctf_file *fp, uint32_t type, uint32_t name) {
  return ctf_hash_insert_type(hp, fp, type, name);
}

// Returns 0 for an unknown name, which can't be mistaken for a stored type because
// ctf_hash_insert_type rejects type 0.
ctf_id_t ctf_hash_lookup_type(ctf_hash *hp, ctf_file *, const char *key) {
  ctf_helem hep{const_cast<char *>(key), nullptr, nullptr, nullptr};
  auto **slot = reinterpret_cast<ctf_helem **>(htab_find_slot(hp->ctf_htab, &hep, HTAB_NO_INSERT));
  if (slot) return static_cast<ctf_id_t>(reinterpret_cast<uintptr_t>((*slot)->value));
  return 0;
}

void ctf_hash_destroy(ctf_hash *hp) {
  if (hp) {
    htab_delete(hp->ctf_htab);
    free(hp);
  }
}
