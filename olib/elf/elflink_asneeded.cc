// The undo of a shared library loaded under --as-needed.  Before such a
// library enters its symbols the whole link hash table is copied: the
// bucket array, every entry byte for byte (entries of one table all have
// the table's entry size), the undefined list's ends and the reference
// counts of .dynstr, and a mark is taken in the table's pool.  When none of
// the library's definitions turned out to be used, the copy is put back and
// the pool released to the mark, so the library leaves no symbol, no
// undefined-list link and no .dynstr string behind: nothing of it can reach
// .dynsym or the version tables of the output.
#include <cstdlib>
#include <cstring>
#include <new>

#include "olib/elf/elflink_private.h"
#include "olib/hash.h"
#include "support/objalloc.h"

struct elf_as_needed_snapshot {
  unsigned char *copy = nullptr;  // the bucket array, then the entries in bucket order
  uint32_t size = 0;
  uint32_t count = 0;
  olib_link_hash_entry *undefs = nullptr;
  olib_link_hash_entry *undefs_tail = nullptr;
  void *dynstr_state = nullptr;
  void *pool_mark = nullptr;
};

namespace {

bool notice_as_needed(olib *obj, olib_link_info *info, int action) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  auto fn = elf_hook_as<elf_notice_as_needed_fn>(bed->notice_as_needed);
  return (fn != nullptr ? fn : _olib_elf_notice_as_needed)(obj, info, action);
}

bool is_warning(const olib_hash_entry *p) {
  return reinterpret_cast<const olib_link_hash_entry *>(p)->type == olib_link_hash_warning;
}

olib_hash_entry *warning_target(olib_hash_entry *p) {
  return &reinterpret_cast<olib_link_hash_entry *>(p)->u.i.link->root;
}

}  // namespace

elf_as_needed_snapshot *elf_as_needed_save(olib *obj, olib_link_info *info) {
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_hash_table *table = &htab->root.table;
  olib_hash_link_chains(table);
  const size_t entsize = table->entsize;
  size_t entries_bytes = 0;
  for (uint32_t i = 0; i < table->size; ++i)
    for (olib_hash_entry *p = table->table[i]; p != nullptr; p = p->next)
      entries_bytes += is_warning(p) ? 2 * entsize : entsize;
  const size_t buckets_bytes = size_t(table->size) * sizeof(olib_hash_entry *);

  auto *snap = new (std::nothrow) elf_as_needed_snapshot;
  if (snap == nullptr) {
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  snap->copy = static_cast<unsigned char *>(std::malloc(buckets_bytes + entries_bytes + 1));
  if (snap->copy == nullptr) {
    olib_set_error(olib_error_no_memory);
    elf_as_needed_free(snap);
    return nullptr;
  }
  // Everything the library's symbols allocate in the pool comes after this
  // byte, and goes back with it.
  snap->pool_mark = olib_hash_allocate(table, 1);
  if (snap->pool_mark == nullptr || !notice_as_needed(obj, info, 0)) {
    elf_as_needed_free(snap);
    return nullptr;
  }
  if (buckets_bytes != 0) std::memcpy(snap->copy, table->table, buckets_bytes);
  snap->size = table->size;
  snap->count = table->count;
  snap->undefs = htab->root.undefs;
  snap->undefs_tail = htab->root.undefs_tail;
  if (htab->dynstr != nullptr) {
    snap->dynstr_state = _olib_elf_strtab_save(htab->dynstr);
    if (snap->dynstr_state == nullptr) {
      olib_set_error(olib_error_no_memory);
      elf_as_needed_free(snap);
      return nullptr;
    }
  }
  unsigned char *out = snap->copy + buckets_bytes;
  for (uint32_t i = 0; i < table->size; ++i)
    for (olib_hash_entry *p = table->table[i]; p != nullptr; p = p->next) {
      std::memcpy(out, p, entsize);
      out += entsize;
      if (is_warning(p)) {
        std::memcpy(out, warning_target(p), entsize);
        out += entsize;
      }
    }
  return snap;
}

bool elf_as_needed_undo(olib *obj, olib_link_info *info, elf_as_needed_snapshot *snap, uint64_t extsymcount) {
  elf_link_hash_table *htab = elf_hash_table(info);
  olib_hash_table *table = &htab->root.table;
  const size_t entsize = table->entsize;
  // The table may have grown since: it gets an array of its old size back.
  if (!olib_hash_restore_buckets(table, snap->size)) {
    elf_as_needed_free(snap);
    return false;
  }
  if (elf_tdata(obj)->sym_hashes != nullptr)
    std::memset(elf_tdata(obj)->sym_hashes, 0, extsymcount * sizeof(elf_link_hash_entry *));

  const size_t buckets_bytes = size_t(snap->size) * sizeof(olib_hash_entry *);
  table->count = snap->count;
  if (buckets_bytes != 0) std::memcpy(table->table, snap->copy, buckets_bytes);
  olib_hash_chains_restored(table);
  htab->root.undefs = snap->undefs;
  htab->root.undefs_tail = snap->undefs_tail;
  if (htab->dynstr != nullptr) _olib_elf_strtab_restore(htab->dynstr, snap->dynstr_state);

  // Walking the restored chains: each entry gets its old bytes, and with
  // them its old chain link, before the walk follows it.
  const unsigned char *in = snap->copy + buckets_bytes;
  auto restore = [&](olib_hash_entry *p) {
    auto *live = reinterpret_cast<olib_link_hash_entry *>(p);
    auto *saved = reinterpret_cast<const olib_link_hash_entry *>(in);
    const bool non_ir_ref_dynamic = live->non_ir_ref_dynamic;
    // A common grown by the library's definition keeps its larger size
    // and alignment: the regular objects' commons are allocated from them.
    if (live->type == olib_link_hash_common && saved->type == olib_link_hash_common) {
      uint64_t size = live->u.c.size > saved->u.c.size ? live->u.c.size : saved->u.c.size;
      uint32_t live_align = live->u.c.p->alignment_power;
      std::memcpy(p, in, entsize);
      live->u.c.size = size;
      if (live_align > live->u.c.p->alignment_power) live->u.c.p->alignment_power = live_align;
    } else {
      std::memcpy(p, in, entsize);
    }
    live->non_ir_ref_dynamic |= non_ir_ref_dynamic;
    in += entsize;
  };
  for (uint32_t i = 0; i < table->size; ++i)
    for (olib_hash_entry *p = table->table[i]; p != nullptr; p = p->next) {
      restore(p);
      if (is_warning(p)) restore(warning_target(p));
    }

  bool ok = notice_as_needed(obj, info, 1);
  objalloc_free_block(table->memory, snap->pool_mark);
  snap->pool_mark = nullptr;
  elf_as_needed_free(snap);
  return ok;
}

bool elf_as_needed_keep(olib *obj, olib_link_info *info, elf_as_needed_snapshot *snap) {
  snap->pool_mark = nullptr;
  elf_as_needed_free(snap);
  return notice_as_needed(obj, info, 2);
}

void elf_as_needed_free(elf_as_needed_snapshot *snap) {
  if (snap == nullptr) return;
  std::free(snap->copy);
  std::free(snap->dynstr_state);
  delete snap;
}
