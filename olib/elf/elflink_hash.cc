// The ELF link hash table: its entry constructor, initialisation and
// release, and the small operations every part of the ELF linker uses on
// entries -- moving what an indirect symbol gathered onto the symbol it
// stands for, and hiding a symbol from the dynamic symbol table.
//
// `got` and `plt` start as reference counts (0 when the back end counts
// references, -1 when it does not) and become offsets at sizing, so the
// table keeps both starting values.
#include <cstdlib>
#include <cstring>

#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elf_link.h"

olib_hash_entry *_olib_elf_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string) {
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(elf_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _olib_link_hash_newfunc(entry, table, string);
  if (entry == nullptr) return nullptr;
  auto *ret = reinterpret_cast<elf_link_hash_entry *>(entry);
  auto *htab = reinterpret_cast<elf_link_hash_table *>(table);
  ret->indx = -1;
  ret->dynindx = -1;
  ret->got = htab->init_got_refcount;
  ret->plt = htab->init_plt_refcount;
  // Everything from `size` on starts cleared, except the non-ELF mark that
  // the first ELF input to mention the symbol clears.
  std::memset(reinterpret_cast<char *>(&ret->size), 0,
              sizeof(elf_link_hash_entry) - offsetof(elf_link_hash_entry, size));
  ret->non_elf = 1;
  return entry;
}

bool _olib_elf_link_hash_table_init(elf_link_hash_table *table, olib *obj, olib_hash_newfunc_type newfunc,
                                    unsigned entsize, unsigned target_id) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  int64_t can_refcount = bed_flag(bed, elf_bed_flag::can_refcount) ? 0 : -1;
  table->init_got_refcount.refcount = can_refcount;
  table->init_plt_refcount.refcount = can_refcount;
  table->init_got_offset.offset = ~uint64_t(0);
  table->init_plt_offset.offset = ~uint64_t(0);
  table->dynsymcount = 1;
  bool ok = _olib_link_hash_table_init(&table->root, obj, newfunc, entsize);
  table->root.type = olib_link_elf_hash_table;
  table->hash_table_id = target_id;
  table->target_os = bed->target_os;
  return ok;
}

olib_link_hash_table *_olib_elf_link_hash_table_create(olib *obj) {
  auto *ret = static_cast<elf_link_hash_table *>(olib_zmalloc(sizeof(elf_link_hash_table)));
  if (ret == nullptr) return nullptr;
  if (!_olib_elf_link_hash_table_init(ret, obj, _olib_elf_link_hash_newfunc, sizeof(elf_link_hash_entry),
                                      GENERIC_ELF_DATA)) {
    free(ret);
    return nullptr;
  }
  ret->root.hash_table_free = _olib_elf_link_hash_table_free;
  return &ret->root;
}

void _olib_elf_link_hash_table_free(olib *obj) {
  auto *htab = reinterpret_cast<elf_link_hash_table *>(obj->link_hash);
  if (htab->dynstr != nullptr) _olib_elf_strtab_free(htab->dynstr);
  htab->dynstr = nullptr;
  _olib_merge_sections_free(htab->merge_info);
  htab->merge_info = nullptr;
  if (htab->eh_info != nullptr) {
    olib_link_info info{};
    info.hash = &htab->root;
    _olib_elf_eh_hdr_info_free(&info);
  }
  _olib_generic_link_hash_table_free(obj);
}

// Drops the dynamic index of an entry and the .dynstr reference it held.
static void drop_dynindx(olib_link_info *info, elf_link_hash_entry *h) {
  if (h->dynindx == -1) return;
  elf_link_hash_table *htab = elf_hash_table(info);
  if (htab->dynstr != nullptr && h->dynstr_index != 0) _olib_elf_strtab_delref(htab->dynstr, h->dynstr_index);
  h->dynindx = -1;
  h->dynstr_index = 0;
}

void _olib_elf_link_hash_copy_indirect(olib_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind) {
  elf_link_hash_table *htab = elf_hash_table(info);

  if (ind->dyn_relocs != nullptr) {
    if (dir->dyn_relocs != nullptr) {
      // Records of sections both have are summed into dir's; ind's other
      // records stay in their order, followed by dir's list.
      elf_dyn_relocs **pp = &ind->dyn_relocs;
      while (elf_dyn_relocs *p = *pp) {
        elf_dyn_relocs *q = dir->dyn_relocs;
        for (; q != nullptr; q = q->next)
          if (q->sec == p->sec) break;
        if (q != nullptr) {
          q->pc_count += p->pc_count;
          q->count += p->count;
          *pp = p->next;
        } else {
          pp = &p->next;
        }
      }
      *pp = dir->dyn_relocs;
    }
    dir->dyn_relocs = ind->dyn_relocs;
    ind->dyn_relocs = nullptr;
  }

  if (dir->versioned != versioned_hidden) dir->ref_dynamic |= ind->ref_dynamic;
  dir->ref_regular |= ind->ref_regular;
  dir->ref_regular_nonweak |= ind->ref_regular_nonweak;
  dir->non_got_ref |= ind->non_got_ref;
  dir->needs_plt |= ind->needs_plt;
  dir->pointer_equality_needed |= ind->pointer_equality_needed;

  if (ind->root.type != olib_link_hash_indirect) return;

  if (ind->got.refcount > htab->init_got_refcount.refcount) {
    if (dir->got.refcount < 0) dir->got.refcount = 0;
    dir->got.refcount += ind->got.refcount;
    ind->got.refcount = htab->init_got_refcount.refcount;
  }
  if (ind->plt.refcount > htab->init_plt_refcount.refcount) {
    if (dir->plt.refcount < 0) dir->plt.refcount = 0;
    dir->plt.refcount += ind->plt.refcount;
    ind->plt.refcount = htab->init_plt_refcount.refcount;
  }
  if (ind->dynindx != -1) {
    drop_dynindx(info, dir);
    dir->dynindx = ind->dynindx;
    dir->dynstr_index = ind->dynstr_index;
    ind->dynindx = -1;
    ind->dynstr_index = 0;
  }
}

void _olib_elf_link_hash_hide_symbol(olib_link_info *info, elf_link_hash_entry *h, bool force_local) {
  if (h->type != elfc::STT_GNU_IFUNC) {
    h->needs_plt = 0;
    h->plt = elf_hash_table(info)->init_plt_offset;
  }
  if (force_local) {
    h->forced_local = 1;
    drop_dynindx(info, h);
  }
}

void _olib_elf_link_hide_symbol(olib *obj, olib_link_info *info, olib_link_hash_entry *h) {
  if (!is_elf_hash_table(info->hash)) return;
  auto *eh = reinterpret_cast<elf_link_hash_entry *>(h);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  auto hide = elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol);
  if (hide == nullptr) hide = _olib_elf_link_hash_hide_symbol;
  hide(info, eh, true);
  eh->def_dynamic = 0;
  eh->ref_dynamic = 0;
  eh->dynamic_def = 0;
}

bool _olib_elf_link_hash_fixup_symbol(olib_link_info *info, elf_link_hash_entry *h) {
  if (olib_link_pie(info) && h->root.type == olib_link_hash_undefweak && h->dynindx == -1)
    return olib_elf_link_record_dynamic_symbol(info, h);
  return true;
}

bool _olib_elf_hash_symbol(elf_link_hash_entry *h) {
  if (h->forced_local) return false;
  switch (h->root.type) {
    case olib_link_hash_undefined:
    case olib_link_hash_undefweak:
      return false;
    case olib_link_hash_defined:
    case olib_link_hash_defweak:
      return h->root.u.def.section->output_section != nullptr;
    default:
      return true;
  }
}
