// What the x86 back ends share in a link: the hash table and its entries,
// the table of local indirect-function symbols, the PLT forms of x86-64,
// the sections made on demand, and the sizing that turns the relocation
// scan's counts into GOT, PLT and dynamic-relocation space.
#include <cstdlib>
#include <cstring>

#include "olib/x86/elf_x86_link.h"
#include "olib/elf/elf_eh_frame.h"
#include "olib/elf/elflink_gc.h"
#include "olib/elf/elf_strtab.h"
#include "support/objalloc.h"

using namespace elfc;

namespace {

// Holds the PLT code and unwind templates for x86 and the link state that decides how much GOT,
// PLT and dynamic-relocation space an output gets. Creating the hash table fixes the sizes of the
// ABI. Setting up the sections then picks a lazy and a non-lazy template, and adjusting a symbol
// settles whether it keeps a PLT entry or needs a copy. Sizing walks the local counts first and
// the global symbols next, giving out offsets by growing section sizes, and then allocates the
// contents. The order matters because each offset is the section's size at the moment it is taken.
constexpr uint64_t NO_ENTRY = ~uint64_t(0);

// x86-64 lazy PLT: PLT0 pushes GOT+8 and jumps through GOT+16; an entry
// jumps through its slot, which first points back at its push.
constexpr uint8_t x86_64_lazy_plt0_entry[16] = {0xff, 0x35, 8, 0, 0, 0, 0xff, 0x25, 16, 0, 0, 0,
                                                0x0f, 0x1f, 0x40, 0x00};
// The four-byte zero fields at 2, 7 and 12 are the slot displacement, the pushed index and the
// jump back to PLT0. elf_x86_64_lazy_plt lists the same positions, so a change to this layout must
// be made in both places.
constexpr uint8_t x86_64_lazy_plt_entry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
constexpr uint8_t x86_64_tlsdesc_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0xff, 0x35, 8, 0,
                                                  0,    0,    0xff, 0x25, 16,   0,    0, 0};
// Non-lazy entry: jmp *slot(%rip) and a 2-byte nop.
constexpr uint8_t x86_64_non_lazy_plt_entry[8] = {0xff, 0x25, 0, 0, 0, 0, 0x66, 0x90};

// IBT forms: every entry a call or jump may land on starts with endbr64.
// The lazy entry only pushes its index and jumps to PLT0; calls go through
// the .plt.sec entry, which jumps through the slot.
// push GOT+8(%rip); bnd jmp *GOT+16(%rip); 3-byte nop
constexpr uint8_t x86_64_lazy_bnd_plt0_entry[16] = {0xff, 0x35, 8, 0, 0, 0, 0xf2, 0xff, 0x25, 16, 0, 0, 0,
                                                    0x0f, 0x1f, 0x00};
// BND forms (MPX): branches carry the bnd prefix.  The lazy entry only
// pushes its index and jumps to PLT0; calls go through the .plt.sec entry.
// push index; bnd jmp PLT0; 5-byte nop
constexpr uint8_t x86_64_lazy_bnd_plt_entry[16] = {0x68, 0, 0, 0, 0, 0xf2, 0xe9, 0, 0, 0, 0,
                                                   0x0f, 0x1f, 0x44, 0x00, 0x00};
// bnd jmp *slot(%rip); nop
constexpr uint8_t x86_64_non_lazy_bnd_plt_entry[8] = {0xf2, 0xff, 0x25, 0, 0, 0, 0, 0x90};
// endbr64; push index; bnd jmp PLT0; nop
constexpr uint8_t x86_64_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0x68, 0, 0, 0, 0, 0xf2, 0xe9, 0, 0, 0, 0,
                                                   0x90};
// endbr64; push index; jmp PLT0; 2-byte nop
constexpr uint8_t x32_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0, 0x66,
                                                0x90};
// endbr64; bnd jmp *slot(%rip); 5-byte nop
constexpr uint8_t x86_64_non_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0xf2, 0xff, 0x25, 0, 0, 0, 0,
                                                       0x0f, 0x1f, 0x44, 0x00, 0x00};
// endbr64; jmp *slot(%rip); 6-byte nop
constexpr uint8_t x32_non_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfa, 0xff, 0x25, 0, 0, 0, 0,
                                                    0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};

// The CIE shared by the x86-64 PLT unwind templates, then the FDE.
#define X86_64_PLT_CIE \
  0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x78, 16, 1, 0x1b, 0x0c, 7, 8, 0x90, 1, 0, 0
// Sizing copies the template whole into a generated .eh_frame section and then overwrites the four
// bytes at offset 36 with the size of the PLT. The shared CIE macro must stay 24 bytes long for
// that offset to remain right.
constexpr uint8_t x86_64_eh_frame_lazy_plt[64] = {
    X86_64_PLT_CIE, 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a,
    0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x33, 0x24, 0x22, 0, 0, 0, 0};
constexpr uint8_t x86_64_eh_frame_lazy_bnd_plt[64] = {
    X86_64_PLT_CIE, 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a,
    0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x35, 0x2a, 0x33, 0x24, 0x22, 0, 0, 0, 0};
constexpr uint8_t x86_64_eh_frame_lazy_ibt_plt[64] = {
    X86_64_PLT_CIE, 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a,
    0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x3a, 0x2a, 0x33, 0x24, 0x22, 0, 0, 0, 0};
constexpr uint8_t x32_eh_frame_lazy_ibt_plt[64] = {
    X86_64_PLT_CIE, 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x10, 0x46, 0x0e, 0x18, 0x4a,
    0x0f, 0x0b, 0x77, 0x08, 0x80, 0x00, 0x3f, 0x1a, 0x39, 0x2a, 0x33, 0x24, 0x22, 0, 0, 0, 0};
constexpr uint8_t x86_64_eh_frame_non_lazy_plt[48] = {X86_64_PLT_CIE, 0x14, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0,
                                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
#undef X86_64_PLT_CIE

// i386 lazy PLT: absolute GOT addresses in position-dependent output,
// %ebx-relative ones in position-independent output.
constexpr uint8_t i386_lazy_plt0_entry[12] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0};
// The position-independent form has 4 and 8 already in place as offsets from %ebx, where the
// position-dependent form has zeros for absolute GOT addresses.
constexpr uint8_t i386_pic_lazy_plt0_entry[12] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0};
constexpr uint8_t i386_lazy_plt_entry[16] = {0xff, 0x25, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
constexpr uint8_t i386_pic_lazy_plt_entry[16] = {0xff, 0xa3, 0, 0, 0, 0, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0};
constexpr uint8_t i386_non_lazy_plt_entry[8] = {0xff, 0x25, 0, 0, 0, 0, 0x66, 0x90};
constexpr uint8_t i386_pic_non_lazy_plt_entry[8] = {0xff, 0xa3, 0, 0, 0, 0, 0x66, 0x90};
// IBT forms (endbr32 first), as for x86-64.
constexpr uint8_t i386_lazy_ibt_plt0_entry[16] = {0xff, 0x35, 0, 0, 0, 0, 0xff, 0x25, 0, 0, 0, 0,
                                                  0x0f, 0x1f, 0x40, 0x00};
constexpr uint8_t i386_pic_lazy_ibt_plt0_entry[16] = {0xff, 0xb3, 4, 0, 0, 0, 0xff, 0xa3, 8, 0, 0, 0,
                                                      0x0f, 0x1f, 0x40, 0x00};
constexpr uint8_t i386_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfb, 0x68, 0, 0, 0, 0, 0xe9, 0, 0, 0, 0, 0x66,
                                                 0x90};
constexpr uint8_t i386_non_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0x25, 0, 0, 0, 0,
                                                     0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};
constexpr uint8_t i386_pic_non_lazy_ibt_plt_entry[16] = {0xf3, 0x0f, 0x1e, 0xfb, 0xff, 0xa3, 0, 0, 0, 0,
                                                         0x66, 0x0f, 0x1f, 0x44, 0x00, 0x00};

#define I386_PLT_CIE \
  0x14, 0, 0, 0, 0, 0, 0, 0, 1, 'z', 'R', 0, 1, 0x7c, 8, 1, 0x1b, 0x0c, 4, 4, 0x88, 1, 0, 0
constexpr uint8_t i386_eh_frame_lazy_plt[64] = {
    I386_PLT_CIE, 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x08, 0x46, 0x0e, 0x0c, 0x4a,
    0x0f, 0x0b, 0x74, 0x04, 0x78, 0x00, 0x3f, 0x1a, 0x3b, 0x2a, 0x32, 0x24, 0x22, 0, 0, 0, 0};
constexpr uint8_t i386_eh_frame_lazy_ibt_plt[64] = {
    I386_PLT_CIE, 0x24, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0e, 0x08, 0x46, 0x0e, 0x0c, 0x4a,
    0x0f, 0x0b, 0x74, 0x04, 0x78, 0x00, 0x3f, 0x1a, 0x39, 0x2a, 0x32, 0x24, 0x22, 0, 0, 0, 0};
// This template is 44 bytes, four fewer than the x86-64 one, but the range field is at offset 36
// in both, so the same patching code serves them.
constexpr uint8_t i386_eh_frame_non_lazy_plt[44] = {I386_PLT_CIE, 0x10, 0, 0, 0, 0x1c, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0};
#undef I386_PLT_CIE

}  // namespace

// There is no TLS descriptor stub here, hence the null pointer and zero sizes. Sizing asks for
// that stub only when the table belongs to x86-64, so these zeros are not used for space.
const elf_x86_lazy_plt_info elf_i386_lazy_plt = {
    i386_lazy_plt0_entry, 12, i386_lazy_plt_entry, 16, nullptr, 0, 0, 0, 0, 0, 2, 8, 0,
    2, 7, 12, 0, 0, 6, i386_pic_lazy_plt0_entry, i386_pic_lazy_plt_entry, i386_eh_frame_lazy_plt, 64,
};

const elf_x86_non_lazy_plt_info elf_i386_non_lazy_plt = {
    i386_non_lazy_plt_entry, i386_pic_non_lazy_plt_entry, 8, 2, 0, i386_eh_frame_non_lazy_plt, 44,
};

// The same lazy entry stands in the position-dependent and the position-independent place. It
// pushes an index and jumps to PLT0 without touching the GOT, so it needs no %ebx form; PLT0
// itself does and has two.
const elf_x86_lazy_plt_info elf_i386_lazy_ibt_plt = {
    i386_lazy_ibt_plt0_entry, 16, i386_lazy_ibt_plt_entry, 16, nullptr, 0, 0, 0, 0, 0, 2, 8, 0,
    6, 5, 10, 0, 0, 0, i386_pic_lazy_ibt_plt0_entry, i386_lazy_ibt_plt_entry, i386_eh_frame_lazy_ibt_plt, 64,
};

const elf_x86_non_lazy_plt_info elf_i386_non_lazy_ibt_plt = {
    i386_non_lazy_ibt_plt_entry, i386_pic_non_lazy_ibt_plt_entry, 16, 6, 0, i386_eh_frame_non_lazy_plt, 44,
};

// The PLT0 numbers differ from the plain form because of the one-byte bnd prefix: the second GOT
// displacement starts at 9 instead of 8 and its instruction ends at 13 instead of 12.
const elf_x86_lazy_plt_info elf_x86_64_lazy_bnd_plt = {
    x86_64_lazy_bnd_plt0_entry, 16, x86_64_lazy_bnd_plt_entry, 16, x86_64_tlsdesc_plt_entry, 16, 6, 12, 10, 16,
    2, 9, 13, 3, 1, 7, 7, 11, 0, x86_64_lazy_bnd_plt0_entry, x86_64_lazy_bnd_plt_entry,
    x86_64_eh_frame_lazy_bnd_plt, 64,
};

const elf_x86_non_lazy_plt_info elf_x86_64_non_lazy_bnd_plt = {
    x86_64_non_lazy_bnd_plt_entry, x86_64_non_lazy_bnd_plt_entry, 8, 3, 7, x86_64_eh_frame_non_lazy_plt, 48,
};

const elf_x86_lazy_plt_info elf_x86_64_lazy_ibt_plt = {
    x86_64_lazy_bnd_plt0_entry, 16, x86_64_lazy_ibt_plt_entry, 16, x86_64_tlsdesc_plt_entry, 16, 6, 12, 10, 16,
    2, 9, 13, 7, 5, 11, 11, 15, 0, x86_64_lazy_bnd_plt0_entry, x86_64_lazy_ibt_plt_entry,
    x86_64_eh_frame_lazy_ibt_plt, 64,
};

const elf_x86_non_lazy_plt_info elf_x86_64_non_lazy_ibt_plt = {
    x86_64_non_lazy_ibt_plt_entry, x86_64_non_lazy_ibt_plt_entry, 16, 7, 11, x86_64_eh_frame_non_lazy_plt, 48,
};

// x32 pairs the IBT entries with the plain PLT0, since its branches carry no bnd prefix. Its
// offsets therefore follow the 2, 8, 12 layout of the plain form.
const elf_x86_lazy_plt_info elf_x32_lazy_ibt_plt = {
    x86_64_lazy_plt0_entry, 16, x32_lazy_ibt_plt_entry, 16, x86_64_tlsdesc_plt_entry, 16, 6, 12, 10, 16,
    2, 8, 12, 6, 5, 10, 10, 14, 0, x86_64_lazy_plt0_entry, x32_lazy_ibt_plt_entry, x32_eh_frame_lazy_ibt_plt, 64,
};

const elf_x86_non_lazy_plt_info elf_x32_non_lazy_ibt_plt = {
    x32_non_lazy_ibt_plt_entry, x32_non_lazy_ibt_plt_entry, 16, 6, 10, x86_64_eh_frame_non_lazy_plt, 48,
};

const elf_x86_lazy_plt_info elf_x86_64_lazy_plt = {
    x86_64_lazy_plt0_entry, 16, x86_64_lazy_plt_entry, 16, x86_64_tlsdesc_plt_entry, 16, 6, 12, 10, 16, 2, 8, 12,
    2, 7, 12, 6, 16, 6, x86_64_lazy_plt0_entry, x86_64_lazy_plt_entry, x86_64_eh_frame_lazy_plt, 64,
};

const elf_x86_non_lazy_plt_info elf_x86_64_non_lazy_plt = {
    x86_64_non_lazy_plt_entry, x86_64_non_lazy_plt_entry, 8, 2, 6, x86_64_eh_frame_non_lazy_plt, 48,
};

// Gives the x86 table only after checking that the link uses an ELF hash table and that one of the
// two x86 back ends made it. Callers that can run in a link to another target must use this and
// handle null, since the plain cast would read fields that are not there.
elf_x86_link_hash_table *elf_x86_link_table(const olib_link_info *info) {
  if (!is_elf_hash_table(info->hash)) return nullptr;
  elf_link_hash_table *e = elf_hash_table(info);
  if (e->hash_table_id != X86_64_ELF_DATA && e->hash_table_id != I386_ELF_DATA) return nullptr;
  return elf_x86_hash_table(info);
}

// The pointer is stored, not the options themselves, so they must stay alive as long as the link
// reads them. elf_x86_64_init_table looks at bnd_plt through it, so a call made after the PLT
// sections are set up no longer affects the PLT form. Nothing is stored when the table's id
// differs from that of the output's back end.
void _olib_elf_linker_x86_set_options(olib_link_info *info, const elf_linker_x86_options *options) {
  if (!info->output || info->output->target->flavour != olib_target_elf_flavour) return;
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (htab && htab->elf.hash_table_id == get_elf_backend_data(info->output)->target_id)
    htab->link_options = options;
}

// ---------------------------------------------------------------------------
// The hash table.

olib_hash_entry *_olib_x86_elf_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                 const char *string) {
  // A null entry means that this level allocates, with the full x86 size. The generic initializer
  // below is then handed storage that already has room for the extra fields.
  if (entry == nullptr) {
    entry = static_cast<olib_hash_entry *>(olib_hash_allocate(table, sizeof(elf_x86_link_hash_entry)));
    if (entry == nullptr) return nullptr;
  }
  entry = _olib_elf_link_hash_newfunc(entry, table, string);
  if (entry) {
    auto *e = reinterpret_cast<elf_x86_link_hash_entry *>(entry);
    e->tls_type = GOT_UNKNOWN;
    // Starts at one and is merged by OR when an indirect symbol is folded in, so it stays set
    // unless other code clears it on both entries.
    e->zero_undefweak = 1;
    e->no_finish_dynamic_symbol = 0;
    e->tls_get_addr = 0;
    e->def_protected = 0;
    e->local_ref = 0;
    e->linker_def = 0;
    e->gotoff_ref = 0;
    e->needs_copy = 0;
    // "No entry" is all ones because 0 is a real offset: the first .plt.got or .plt.sec entry is
    // placed there.
    e->plt_got.offset = NO_ENTRY;
    e->plt_second_offset = NO_ENTRY;
    e->tlsdesc_got = NO_ENTRY;
  }
  return entry;
}

namespace {

// Local symbols have no name to hash, so an entry is keyed by a section id in indx and a symbol
// index in dynstr_index. The id's low bytes move to the top to keep them apart from small symbol
// indices: id 0x10203 with symbol 5 gives 0x03020000 ^ 5 ^ 1 = 0x03020004. Neither field may
// change while the entry is in the table.
hashval_t local_htab_hash(const void *ptr) {
  auto *h = static_cast<const elf_link_hash_entry *>(ptr);
  uint32_t id = uint32_t(h->indx);
  return (((id & 0xff) << 24) | ((id & 0xff00) << 8)) ^ uint32_t(h->dynstr_index) ^ (id >> 16);
}

int local_htab_eq(const void *p1, const void *p2) {
  auto *a = static_cast<const elf_link_hash_entry *>(p1);
  auto *b = static_cast<const elf_link_hash_entry *>(p2);
  return a->indx == b->indx && a->dynstr_index == b->dynstr_index;
}

// Also serves a half-built table, hence the two null checks. The local entries live in the
// objalloc block and the hash table was created without a delete function, so deleting it leaves
// them for the block's own release. The base free comes last because the fields are read through
// obj->link_hash.
void link_hash_table_free(olib *obj) {
  auto *ret = reinterpret_cast<elf_x86_link_hash_table *>(obj->link_hash);
  if (ret->loc_hash_table) htab_delete(ret->loc_hash_table);
  if (ret->loc_hash_memory) objalloc_free(ret->loc_hash_memory);
  _olib_elf_link_hash_table_free(obj);
}

}  // namespace

olib_link_hash_table *_olib_x86_elf_link_hash_table_create(olib *obj) {
  auto *ret = static_cast<elf_x86_link_hash_table *>(olib_zmalloc(sizeof(elf_x86_link_hash_table)));
  if (!ret) return nullptr;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (!_olib_elf_link_hash_table_init(&ret->elf, obj, _olib_x86_elf_link_hash_newfunc,
                                      sizeof(elf_x86_link_hash_entry), bed->target_id)) {
    // The base table was not set up, so the plain allocation is all there is to give back here;
    // later failures go through link_hash_table_free.
    std::free(ret);
    return nullptr;
  }
  if (bed->target_id == X86_64_ELF_DATA) {
    ret->is_reloc_section = ".rela";
    // x32 shares the 8-byte GOT entry with 64-bit output although its pointers are four bytes
    // wide. Only the record size, the pointer relocation and the interpreter depend on the ELF
    // class.
    ret->got_entry_size = 8;
    ret->pcrel_plt = 1;
    ret->tls_get_addr = "__tls_get_addr";
    if (bed->s->arch_size == 64) {
      // The size of a 64-bit record with addend: three 8-byte words. x32 uses three 4-byte words,
      // 12 bytes, and i386 records have no addend and take 8.
      ret->sizeof_reloc = 24;
      ret->pointer_r_type = x86_rtype::R_X86_64_64;
      ret->dynamic_interpreter = "/lib/ld64.so.1";
      // The size counts the terminating NUL: the path has 14 characters, so 15. It becomes the
      // size of .interp, so a new path needs a new number.
      ret->dynamic_interpreter_size = 15;
    } else {
      ret->sizeof_reloc = 12;
      ret->pointer_r_type = x86_rtype::R_X86_64_32;
      ret->dynamic_interpreter = "/lib/ldx32.so.1";
      ret->dynamic_interpreter_size = 16;
    }
  } else {
    ret->is_reloc_section = ".rel";
    ret->sizeof_reloc = 8;
    ret->got_entry_size = 4;
    ret->pcrel_plt = 0;
    ret->pointer_r_type = x86_rtype::R_386_32;
    ret->dynamic_interpreter = "/usr/lib/libc.so.1";
    ret->dynamic_interpreter_size = 19;
    ret->tls_get_addr = "___tls_get_addr";
  }
  ret->tls_ld_or_ldm_got.refcount = 0;
  ret->loc_hash_table = htab_try_create(1024, local_htab_hash, local_htab_eq, nullptr);
  ret->loc_hash_memory = objalloc_create();
  if (!ret->loc_hash_table || !ret->loc_hash_memory) {
    // The free function finds the table through obj->link_hash, so the link must be made before it
    // is called, even though creation has failed.
    obj->link_hash = &ret->elf.root;
    link_hash_table_free(obj);
    return nullptr;
  }
  ret->elf.root.hash_table_free = link_hash_table_free;
  return &ret->elf.root;
}

// Finds, or with create makes, the entry of a local symbol. The id of the input's first section
// stands for the whole object, so an object without sections has no entries and gives null. Null
// also means that the symbol is absent when create is false, or that memory ran out.
elf_link_hash_entry *_olib_elf_x86_get_local_sym_hash(elf_x86_link_hash_table *htab, olib *input,
                                                      const elf_internal_rela *rel, bool create) {
  if (!input->sections) return nullptr;
  elf_x86_link_hash_entry key{};
  key.elf.indx = input->sections->id;
  // x32 belongs to the x86-64 table but packs r_info in the 32-bit way, so the class comes from
  // both the table and the input. Taking the wrong half would give the same key to unrelated
  // symbols.
  key.elf.dynstr_index = elf_x86_r_sym(
      rel->r_info,
      htab->elf.hash_table_id == X86_64_ELF_DATA && get_elf_backend_data(input)->s->arch_size == 64);
  hashval_t hv = local_htab_hash(&key);
  void **slot = htab_find_slot_with_hash(htab->loc_hash_table, &key, hv, create ? HTAB_INSERT : HTAB_NO_INSERT);
  if (!slot) return nullptr;
  if (*slot) return static_cast<elf_link_hash_entry *>(*slot);
  auto *ret = static_cast<elf_x86_link_hash_entry *>(
      _objalloc_alloc(htab->loc_hash_memory, sizeof(elf_x86_link_hash_entry)));
  if (!ret) return nullptr;
  // Clearing leaves the counts and flags at zero; the fields whose "none" is not zero are set one
  // by one below. A new one of that kind must be added here as well as in the newfunc, which does
  // not run for local entries.
  std::memset(ret, 0, sizeof *ret);
  ret->elf.indx = key.elf.indx;
  ret->elf.dynstr_index = key.elf.dynstr_index;
  ret->elf.dynindx = -1;
  ret->plt_got.offset = NO_ENTRY;
  ret->plt_second_offset = NO_ENTRY;
  ret->tlsdesc_got = NO_ENTRY;
  *slot = ret;
  return &ret->elf;
}

// Makes the three per-local-symbol arrays in a single zeroed block, and does nothing on later
// calls. The 8-byte arrays come first so that both stay aligned, with the byte array last. For 3
// local symbols the block is 3 * 17 + 1 = 52 bytes, with the arrays at 0, 24 and 48. The extra
// byte keeps the request non-zero for an object without local symbols.
bool elf_x86_allocate_local_got_info(olib *input) {
  elf_x86_obj_data *t = elf_x86_tdata(input);
  if (t->local_got_refcounts) return true;
  uint64_t n = elf_tdata(input)->symtab_hdr.sh_info;
  uint64_t bytes = n * (sizeof(int64_t) + sizeof(uint64_t) + 1) + 1;
  auto *block = static_cast<uint8_t *>(olib_zalloc(input, bytes));
  if (!block) return false;
  t->local_got_refcounts = reinterpret_cast<int64_t *>(block);
  t->local_tlsdesc_gotent = reinterpret_cast<uint64_t *>(block + n * sizeof(int64_t));
  t->local_got_tls_type = block + n * (sizeof(int64_t) + sizeof(uint64_t));
  return true;
}

// ---------------------------------------------------------------------------
// Symbol predicates and the target-level scan.

bool _olib_x86_elf_link_symbol_references_local(olib_link_info *info, elf_link_hash_entry *h) {
  auto *eh = elf_x86_hash_entry(h);
  // The answer is cached in local_ref: 0 is not yet asked, 1 is no, 2 is yes. A first call made
  // before symbol resolution has settled would fix an early answer for the rest of the link.
  // mark_linker_def stores 2 beforehand.
  if (eh->local_ref > 1) return true;
  if (eh->local_ref == 1) return false;
  elf_link_hash_table *e = elf_hash_table(info);
  olib_section *interp = e->dynobj ? olib_get_section_by_name(e->dynobj, ".interp") : nullptr;
  // Besides the generic test, a symbol binds here when it is a non-default-visibility undefined
  // weak, when the output is an executable without .interp, when dynamic undefined weaks are
  // switched off, or when a version script hides a definition of this output. The version lookup
  // is last, so it runs only if the cheaper tests fail.
  if (_olib_elf_symbol_refs_local_p(h, info, true) ||
      (h->root.type == olib_link_hash_undefweak && elf_st_visibility(h->other) != 0) ||
      (olib_link_executable(info) && interp == nullptr) || info->dynamic_undefined_weak == 0 ||
      ((h->def_regular || (h->root.type == olib_link_hash_defined && !h->def_dynamic)) && info->version_info != nullptr &&
       _olib_elf_link_hide_sym_by_version(info, h))) {
    eh->local_ref = 2;
    return true;
  }
  eh->local_ref = 1;
  return false;
}

namespace {

// Looks the name up without creating it, so a symbol nobody mentions stays absent. One that is
// undefined, common or defined only by a shared object is marked as the linker's own and as
// binding locally. A definition from a regular object is left alone.
void mark_linker_def(elf_link_hash_table *e, const char *name) {
  elf_link_hash_entry *h = elf_link_hash_lookup(e, name, false, false, false);
  if (!h) return;
  h = elf_follow_link(h);
  auto t = h->root.type;
  if (t == olib_link_hash_new || t == olib_link_hash_undefined || t == olib_link_hash_undefweak ||
      t == olib_link_hash_common || (!h->def_regular && h->def_dynamic)) {
    elf_x86_hash_entry(h)->local_ref = 2;
    elf_x86_hash_entry(h)->linker_def = 1;
  }
}

}  // namespace

bool _olib_x86_elf_link_check_relocs(olib *obj, olib_link_info *info) {
  if (!olib_link_relocatable(info)) {
    elf_x86_link_hash_table *htab = elf_x86_link_table(info);
    if (htab) {
      // The flag is put on the resolver's entry and on each entry its indirect chain leads to,
      // because check_tls_transition tests whichever entry a relocation names. This has to come
      // before the generic scan at the end, which is what reads the relocations.
      elf_link_hash_entry *h = elf_link_hash_lookup(&htab->elf, htab->tls_get_addr, false, false, false);
      if (h) {
        elf_x86_hash_entry(h)->tls_get_addr = 1;
        while (h->root.type == olib_link_hash_indirect) {
          h = reinterpret_cast<elf_link_hash_entry *>(h->root.u.i.link);
          elf_x86_hash_entry(h)->tls_get_addr = 1;
        }
      }
      mark_linker_def(&htab->elf, "__ehdr_start");
      if (olib_link_executable(info)) {
        mark_linker_def(&htab->elf, "__bss_start");
        mark_linker_def(&htab->elf, "_end");
        mark_linker_def(&htab->elf, "_edata");
      }
    }
  }
  return _olib_elf_link_check_relocs(obj, info);
}

// Gathers the four PLT forms for x86-64 or x32. The bnd option changes only the plain pair; the
// IBT pair depends on the ELF class alone. The lazy form chosen here is also how
// elf_x86_setup_plt_sections recognizes the bnd case, by comparing its address.
elf_x86_init_table elf_x86_64_init_table(const olib_link_info *info) {
  const elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  const bool class64 = get_elf_backend_data(info->output)->s->elf_class == elfc::ELFCLASS64;
  // The BND forms: 64-bit x86-64 only, and only when the options ask.
  const bool bnd_plt = class64 && htab && htab->link_options && htab->link_options->bnd_plt;
  elf_x86_init_table init{};
  init.lazy_plt = bnd_plt ? &elf_x86_64_lazy_bnd_plt : &elf_x86_64_lazy_plt;
  init.non_lazy_plt = bnd_plt ? &elf_x86_64_non_lazy_bnd_plt : &elf_x86_64_non_lazy_plt;
  init.lazy_ibt_plt = class64 ? &elf_x86_64_lazy_ibt_plt : &elf_x32_lazy_ibt_plt;
  init.non_lazy_ibt_plt = class64 ? &elf_x86_64_non_lazy_ibt_plt : &elf_x32_non_lazy_ibt_plt;
  init.plt0_pad_byte = 0x90;
  return init;
}

elf_x86_init_table elf_i386_init_table() {
  return {&elf_i386_lazy_plt, &elf_i386_non_lazy_plt, &elf_i386_lazy_ibt_plt, &elf_i386_non_lazy_ibt_plt, 0};
}

bool elf_x86_setup_link_sections(olib *obj, olib_link_info *info) {
  elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  if (htab->plt_ready) return true;
  const elf_x86_init_table init =
      htab->elf.hash_table_id == X86_64_ELF_DATA ? elf_x86_64_init_table(info) : elf_i386_init_table();
  return elf_x86_setup_plt_sections(obj, info, &init);
}

// Chooses the PLT layout and makes the GOT, ifunc, .plt.got, .plt.sec and unwind sections, once
// per link. If the dynamic sections are wanted they must exist beforehand: whether .plt is present
// decides between the lazy and the non-lazy layout, and plt_ready keeps that choice from being
// made again.
bool elf_x86_setup_plt_sections(olib *obj, olib_link_info *info, const elf_x86_init_table *init) {
  elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  if (htab->plt_ready) return true;
  olib *&dynobj = htab->elf.dynobj;
  if (!dynobj) dynobj = obj;
  const bool x86_64 = htab->elf.hash_table_id == X86_64_ELF_DATA;
  htab->plt0_pad_byte = init->plt0_pad_byte;
  const bool bnd_plt = init->lazy_plt == &elf_x86_64_lazy_bnd_plt;
  // IBT wins over bnd when both are asked for, since the IBT forms replace the plain pair whatever
  // that pair is.
  if (htab->ibt_plt_wanted) {
    htab->lazy_plt = init->lazy_ibt_plt;
    htab->non_lazy_plt = init->non_lazy_ibt_plt;
  } else {
    htab->lazy_plt = init->lazy_plt;
    htab->non_lazy_plt = init->non_lazy_plt;
  }
  htab->plt.has_plt0 = 1;
  const bool pic = olib_link_pic(info);
  // Without .plt there is no loader to bind anything lazily, so entries are the short ones that
  // just jump through their slot, and plt0_entry is null. That null also keeps .plt.sec from being
  // made below.
  if (htab->non_lazy_plt && htab->elf.splt == nullptr) {
    htab->plt.plt0_entry = nullptr;
    htab->plt.plt_entry = pic ? htab->non_lazy_plt->pic_plt_entry : htab->non_lazy_plt->plt_entry;
    htab->plt.plt_entry_size = htab->non_lazy_plt->plt_entry_size;
    htab->plt.plt_got_offset = htab->non_lazy_plt->plt_got_offset;
    htab->plt.plt_got_insn_size = htab->non_lazy_plt->plt_got_insn_size;
    htab->plt.eh_frame_plt = htab->non_lazy_plt->eh_frame_plt;
    htab->plt.eh_frame_plt_size = htab->non_lazy_plt->eh_frame_plt_size;
  } else {
    htab->plt.plt0_entry = pic ? htab->lazy_plt->pic_plt0_entry : htab->lazy_plt->plt0_entry;
    htab->plt.plt_entry = pic ? htab->lazy_plt->pic_plt_entry : htab->lazy_plt->plt_entry;
    htab->plt.plt_entry_size = htab->lazy_plt->plt_entry_size;
    htab->plt.plt_got_offset = htab->lazy_plt->plt_got_offset;
    htab->plt.plt_got_insn_size = htab->lazy_plt->plt_got_insn_size;
    htab->plt.eh_frame_plt = htab->lazy_plt->eh_frame_plt;
    htab->plt.eh_frame_plt_size = htab->lazy_plt->eh_frame_plt_size;
  }
  if (!_olib_elf_create_got_section(dynobj, info)) {
    info->callbacks->einfo("%F%P: failed to create GOT sections\n");
    return false;
  }
  // Powers of two: GOT words are aligned to 8 bytes for x86-64 and x32 and to 4 bytes for i386,
  // the same as got_entry_size.
  unsigned align = x86_64 ? 3 : 2;
  if (htab->elf.sgot) htab->elf.sgot->alignment_power = align;
  if (htab->elf.sgotplt) htab->elf.sgotplt->alignment_power = align;
  if (!_olib_elf_create_ifunc_sections(dynobj, info)) {
    info->callbacks->einfo("%F%P: failed to create ifunc sections\n");
    return false;
  }
  // Finds the power of two that covers an entry: 16-byte entries give 4 and 8-byte ones give 3, so
  // an entry does not straddle its own size.
  unsigned plt_align = 0;
  while ((1u << plt_align) < htab->plt.plt_entry_size) plt_align++;
  if (htab->elf.splt) {
    // Functions reached only through the GOT jump from .plt.got; IBT
    // entries call through .plt.sec.
    const uint32_t flags = get_elf_backend_data(dynobj)->dynamic_sec_flags | SEC_ALLOC | SEC_CODE | SEC_LOAD |
                           SEC_READONLY;
    htab->elf.splt->alignment_power = plt_align;
    unsigned non_lazy_align = 0;
    while ((1u << non_lazy_align) < htab->non_lazy_plt->plt_entry_size) non_lazy_align++;
    htab->plt_got = olib_make_section_anyway_with_flags(dynobj, ".plt.got", flags);
    if (!htab->plt_got) {
      info->callbacks->einfo("%F%P: failed to create GOT PLT section\n");
      return false;
    }
    htab->plt_got->alignment_power = non_lazy_align;
    if (htab->plt.plt0_entry && htab->ibt_plt_wanted) {
      htab->plt_second = olib_make_section_anyway_with_flags(dynobj, ".plt.sec", flags);
      if (!htab->plt_second) {
        info->callbacks->einfo("%F%P: failed to create IBT-enabled PLT section\n");
        return false;
      }
      // The IBT entries in .plt.sec are 16 bytes long, as large as the lazy ones, so they share
      // the alignment of .plt. The bnd entries below are 8 bytes long and take the non-lazy
      // alignment instead.
      htab->plt_second->alignment_power = plt_align;
    } else if (htab->plt.plt0_entry && bnd_plt) {
      htab->plt_second = olib_make_section_anyway_with_flags(dynobj, ".plt.sec", flags);
      if (!htab->plt_second) {
        info->callbacks->einfo("%F%P: failed to create BND PLT section\n");
        return false;
      }
      htab->plt_second->alignment_power = non_lazy_align;
    }
    // Unwinders cross the PLT with a frame description of its own: one
    // CIE and FDE per PLT section, sized and placed once the PLT is known.
    if (!info->no_generated_unwind_info) {
      const uint32_t eh_flags =
          SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_HAS_CONTENTS | SEC_IN_MEMORY | SEC_LINKER_CREATED;
      // Four bytes, as the records need (their addresses are 4-byte
      // PC-relative): a wider alignment would open a gap after an input
      // whose records end on a 4-byte boundary, a zero word unwinders read
      // as the end of the table.
      const unsigned eh_align = 2;
      // Each PLT section gets an .eh_frame section of its own, all with the same name, which is
      // why they are made with the "anyway" call. The slot is assigned before the null test, so on
      // failure it is null and the setup stops.
      auto make_eh = [&](olib_section *&slot, const char *failure) {
        slot = olib_make_section_anyway_with_flags(dynobj, ".eh_frame", eh_flags);
        if (!slot) {
          info->callbacks->einfo(failure);
          return false;
        }
        slot->alignment_power = eh_align;
        return true;
      };
      if (!make_eh(htab->plt_eh_frame, "%F%P: failed to create PLT .eh_frame section\n")) return false;
      if (htab->plt_got && !make_eh(htab->plt_got_eh_frame, "%F%P: failed to create GOT PLT .eh_frame section\n"))
        return false;
      if (htab->plt_second &&
          !make_eh(htab->plt_second_eh_frame, "%F%P: failed to create the second PLT .eh_frame section\n"))
        return false;
    }
  }
  if (htab->elf.iplt) {
    // Kept at byte alignment until sizing, which applies iplt_alignment only if .iplt has
    // contents. An empty one then asks for no alignment.
    htab->elf.iplt->alignment_power = 0;
    htab->plt.iplt_alignment = plt_align;
  }
  // Set last, so a setup that failed midway is not taken for a finished one.
  htab->plt_ready = 1;
  return true;
}

// The dynamic object's .plt, .rela.plt/.rel.plt, GOT and copy sections;
// the PLT form is chosen once they exist.
bool _olib_x86_elf_create_dynamic_sections(olib *dynobj, olib_link_info *info) {
  return _olib_elf_create_dynamic_sections(dynobj, info);
}

// ---------------------------------------------------------------------------
// Adjusting and sizing.

void _olib_x86_elf_copy_indirect_symbol(olib_link_info *info, elf_link_hash_entry *dir, elf_link_hash_entry *ind) {
  auto *edir = elf_x86_hash_entry(dir);
  auto *eind = elf_x86_hash_entry(ind);
  // The kind of GOT entry goes with the references that asked for it.
  if (ind->root.type == olib_link_hash_indirect && dir->got.refcount <= 0) {
    // Moved only when dir has no GOT references of its own; otherwise dir already has a kind that
    // its references chose, and overwriting it would size the wrong GOT entry.
    edir->tls_type = eind->tls_type;
    eind->tls_type = GOT_UNKNOWN;
  }
  edir->gotoff_ref |= eind->gotoff_ref;
  edir->zero_undefweak |= eind->zero_undefweak;
  if (ind->root.type != olib_link_hash_indirect && dir->dynamic_adjusted) {
    // A weak alias met after its definition was adjusted: only what the
    // references ask for moves (copy relocations are avoided where they
    // can be, so the dynamic-relocation counts stay).
    if (dir->versioned != versioned_hidden) dir->ref_dynamic |= ind->ref_dynamic;
    dir->ref_regular |= ind->ref_regular;
    dir->ref_regular_nonweak |= ind->ref_regular_nonweak;
    dir->needs_plt |= ind->needs_plt;
    dir->pointer_equality_needed |= ind->pointer_equality_needed;
    // Leaves before the generic copy, so the GOT and PLT counts and the dynamic-relocation list
    // are not merged into a symbol whose adjustment is done.
    return;
  }
  _olib_elf_link_hash_copy_indirect(info, dir, ind);
}

void _olib_x86_elf_hide_symbol(olib_link_info *info, elf_link_hash_entry *h, bool force_local) {
  // A call to an undefined weak function of a PIE without interpreter
  // keeps its PLT entry, which lands at 0.
  if (h->root.type == olib_link_hash_undefweak && olib_link_pie(info) &&
      (h->plt.refcount > 0 || elf_x86_hash_entry(h)->plt_got.refcount > 0)) {
    elf_link_hash_table *e = elf_hash_table(info);
    if ((e->dynobj ? olib_get_section_by_name(e->dynobj, ".interp") : nullptr) == nullptr) return;
  }
  _olib_elf_link_hash_hide_symbol(info, h, force_local);
}

bool _olib_x86_elf_fixup_symbol(olib_link_info *info, elf_link_hash_entry *h) {
  // An undefined weak symbol the output resolves to 0 is nothing the
  // loader needs to see.
  if (h->dynindx != -1 && elf_x86_undefweak_resolved_to_zero(info, h)) {
    // Taking the symbol out of the dynamic table also gives up its reference to the name, so that
    // the string table need not keep a string for it.
    h->dynindx = -1;
    elf_link_hash_table *e = elf_hash_table(info);
    if (e->dynstr != nullptr && h->dynstr_index != 0) _olib_elf_strtab_delref(e->dynstr, h->dynstr_index);
  }
  return true;
}

bool _olib_x86_elf_hash_symbol(elf_link_hash_entry *h) {
  // A function of a shared object called through a PLT entry, whose
  // address nothing compares, is not looked up through the hash section.
  if (h->plt.offset != NO_ENTRY && !h->def_regular && !h->pointer_equality_needed) return false;
  return _olib_elf_hash_symbol(h);
}

void _olib_x86_elf_merge_symbol_attribute(elf_link_hash_entry *h, const elf_internal_sym *sym, bool definition,
                                          bool) {
  // Follows each definition in turn, so a later one with another visibility clears the flag. A
  // mere reference leaves it as it was.
  if (definition) elf_x86_hash_entry(h)->def_protected = elf_st_visibility(sym->st_other) == STV_PROTECTED_VIS;
}

namespace {

bool has_pc_dyn_relocs(const elf_link_hash_entry *h) {
  for (const elf_dyn_relocs *p = h->dyn_relocs; p; p = p->next)
    if (p->pc_count != 0) return true;
  return false;
}

}  // namespace

bool _olib_x86_elf_adjust_dynamic_symbol(olib_link_info *info, elf_link_hash_entry *h) {
  // An indirect function that binds here loses its PC-relative dynamic relocations, since those
  // fields can reach its PLT entry at link time. Records left with nothing are unlinked. For
  // records with count 3 of which 1 is PC-relative, and count 2 of which both are, the first stays
  // with count 2 and the second goes. The PC-relative total of 3 then raises the PLT count by one,
  // so the entry those fields need survives the test below.
  if (h->type == STT_GNU_IFUNC) {
    if (h->ref_regular && _olib_elf_symbol_refs_local_p(h, info, true)) {
      uint64_t pc_count = 0, count = 0;
      for (elf_dyn_relocs **pp = &h->dyn_relocs; *pp;) {
        elf_dyn_relocs *p = *pp;
        pc_count += p->pc_count;
        p->count -= p->pc_count;
        p->pc_count = 0;
        count += p->count;
        if (p->count == 0) *pp = p->next;
        else pp = &p->next;
      }
      if (pc_count || count) {
        h->non_got_ref = 1;
        if (pc_count) {
          h->needs_plt = 1;
          if (h->plt.refcount <= 0) h->plt.refcount = 1;
          else h->plt.refcount += 1;
        }
      }
    }
    if (h->plt.refcount <= 0) {
      h->plt.offset = NO_ENTRY;
      h->needs_plt = 0;
    }
    return true;
  }
  if (h->type == STT_FUNC || h->needs_plt) {
    // A function keeps its PLT entry only if something calls it and the call may leave this
    // output. Otherwise, or for an undefined weak of non-default visibility, calls go straight to
    // the final address.
    if (h->plt.refcount <= 0 || _olib_elf_symbol_refs_local_p(h, info, true) ||
        (h->root.type == olib_link_hash_undefweak && elf_st_visibility(h->other) != 0)) {
      h->plt.offset = NO_ENTRY;
      h->needs_plt = 0;
    }
    return true;
  }
  h->plt.offset = NO_ENTRY;
  if (h->is_weakalias) {
    elf_link_hash_entry *def = h->u.alias;
    while (def && def->is_weakalias) def = def->u.alias;
    // Follows the aliases to the real definition and takes its section and value, so both names
    // give one address. Should the data be copied into the executable, writes through either name
    // must reach the same bytes.
    if (def && (def->root.type == olib_link_hash_defined || def->root.type == olib_link_hash_defweak)) {
      h->root.u.def.section = def->root.u.def.section;
      h->root.u.def.value = def->root.u.def.value;
      h->non_got_ref = def->non_got_ref;
      // The alias lives in its definition's copy; the copy relocation
      // is the definition's.
      elf_x86_hash_entry(h)->needs_copy = elf_x86_needs_copy(def);
    }
    return true;
  }
  // A shared object does not copy data, and a symbol reached only through the GOT has no need of
  // it: the loader can fill in the GOT word wherever the data lives.
  if (!olib_link_executable(info) || (!h->non_got_ref && !elf_x86_hash_entry(h)->gotoff_ref)) return true;
  if (olib_elf_copy_refused_p(info, h)) {
    h->non_got_ref = 0;
    return true;
  }
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  if (htab->elf.hash_table_id == X86_64_ELF_DATA || !elf_x86_hash_entry(h)->gotoff_ref) {
    // Writable fields keep their dynamic relocations and the data stays in
    // the shared object -- except an x86-64 PC-relative field, which the
    // loader cannot make reach another module's data: that data is copied.
    const bool x86_64_pc_field = htab->elf.hash_table_id == X86_64_ELF_DATA && has_pc_dyn_relocs(h);
    if (_olib_elf_readonly_dynrelocs(h) == nullptr && !x86_64_pc_field) {
      h->non_got_ref = 0;
      return true;
    }
  }
  // A copy of the data in the executable, with a copy relocation.
  elf_link_hash_table *e = &htab->elf;
  olib_section *s, *srel;
  // Data that is read-only in its shared object goes to the area meant to be protected after
  // relocation, if there is one. The other copies go to the ordinary dynamic bss, each with its
  // matching relocation section.
  if (h->root.u.def.section && (h->root.u.def.section->flags & SEC_READONLY) && e->sdynrelro) {
    s = e->sdynrelro;
    srel = e->sreldynrelro;
  } else {
    s = e->sdynbss;
    srel = e->srelbss;
  }
  if (!s || !srel) return true;
  // A symbol of size 0, or one whose section is not loaded, has no bytes for the loader to copy,
  // so no record is counted. Its place in the executable is still assigned by the call below.
  if ((h->root.u.def.section->flags & SEC_ALLOC) != 0 && h->size != 0) {
    srel->size += htab->sizeof_reloc;
    h->needs_copy = 1;
  }
  return _olib_elf_adjust_dynamic_copy(info, h, s);
}

bool _olib_x86_elf_always_size_sections(olib *output, olib_link_info *info) {
  if (olib_link_relocatable(info)) return true;
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  olib_section *tls = elf_hash_table(info)->tls_sec;
  if (!htab || !tls) return true;
  elf_link_hash_entry *tlsbase = elf_link_hash_lookup(&htab->elf, "_TLS_MODULE_BASE_", false, false, false);
  if (!tlsbase || tlsbase->type != STT_TLS) return true;
  olib_link_hash_entry *bh = nullptr;
  // Defines the symbol at offset 0 of the TLS section, and only if an input already refers to it
  // as a TLS symbol. The entry is remembered because _olib_x86_elf_set_tls_module_base moves it
  // later, once the size of the block is known.
  if (!_olib_generic_link_add_one_symbol(info, output, "_TLS_MODULE_BASE_", SYM_LOCAL, tls, 0, nullptr, false,
                                         false, &bh))
    return false;
  auto *defined = reinterpret_cast<elf_link_hash_entry *>(bh);
  htab->tls_module_base = defined;
  defined->def_regular = 1;
  // Visibility is in the low two bits of st_other, so only those are replaced. Together with the
  // hide hook below this keeps the name out of the dynamic symbol table.
  defined->other = uint8_t((defined->other & ~3u) | STV_HIDDEN_VIS);
  elf_x86_hash_entry(defined)->linker_def = 1;
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->elf_backend_hide_symbol)
    elf_hook_as<elf_hide_symbol_fn>(bed->elf_backend_hide_symbol)(info, defined, true);
  return true;
}

void _olib_x86_elf_set_tls_module_base(olib_link_info *info) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab || !htab->tls_module_base || !olib_link_executable(info)) return;
  elf_link_hash_entry *base = htab->tls_module_base;
  // An executable's TLS block lies below the thread pointer on x86, so the base moves from the
  // start of the block to its end. A shared object returns above and keeps offset 0. The TLS size
  // must be final before this runs.
  base->root.u.def.value = htab->elf.tls_size;
}

uint64_t _olib_x86_elf_dtpoff_base(olib_link_info *info) {
  olib_section *tls = elf_hash_table(info)->tls_sec;
  return tls ? tls->vma : 0;
}

uint64_t _olib_x86_elf_dtpoff(olib_link_info *info, const elf_link_hash_entry *h, uint64_t address) {
  // An undefined weak symbol has no place in the block: its offset is 0,
  // never one that moves with the address of the TLS section.
  if (h && h->root.type == olib_link_hash_undefweak) return 0;
  return address - _olib_x86_elf_dtpoff_base(info);
}

namespace {

struct size_state {
  olib_link_info *info;
  bool failed;
};

// Turns one symbol's reference counts into space: PLT entry, GOT words and the dynamic relocations
// for both, then the relocations the scan collected for other sections. Each offset is the
// section's size just before it grows, so no two symbols share a place. On failure it sets
// st->failed and also returns false, which ends the traversal; the caller tests the flag.
bool allocate_dynrelocs(elf_link_hash_entry *h, size_state *st) {
  olib_link_info *info = st->info;
  elf_x86_link_hash_table *htab = elf_x86_hash_table(info);
  elf_link_hash_table *e = &htab->elf;
  auto *eh = elf_x86_hash_entry(h);
  const bool pic = olib_link_pic(info);

  // A function called and also loaded from the GOT (without pointer
  // equality) needs no lazy entry: its .plt.got entry jumps through the
  // GOT word.
  bool use_plt_got = false;
  if (htab->plt_got && h->type != STT_GNU_IFUNC && !h->pointer_equality_needed && h->plt.refcount > 0 &&
      h->got.refcount > 0) {
    h->plt.offset = NO_ENTRY;
    use_plt_got = true;
  }

  if (h->type == STT_GNU_IFUNC && h->def_regular) {
    // A GOT-relative reference takes the function's address without a call, and the PLT entry is
    // that address, so the count is forced to ask for one.
    if (eh->gotoff_ref) h->plt.refcount = 1;
    const bool got_refs = h->got.refcount > 0;
    if (!_olib_elf_allocate_ifunc_dyn_relocs(info, h, &h->dyn_relocs, htab->plt.plt_entry_size,
                                             htab->plt.has_plt0 * htab->plt.plt_entry_size, htab->got_entry_size,
                                             false)) {
      st->failed = true;
      return false;
    }
    // Calls go through the IBT (or BND) entry in .plt.sec, which jumps
    // through the same .got.plt slot as the .plt entry.
    if (htab->plt_second && e->splt && h->plt.offset != NO_ENTRY) {
      // The .plt.sec entry is counted alongside the .plt entry, so a symbol with one has the
      // other. Its size comes from the non-lazy form, which can differ from that of .plt.
      eh->plt_second_offset = htab->plt_second->size;
      htab->plt_second->size += htab->non_lazy_plt->plt_entry_size;
    }
    // In a PIE the PLT entry is the function's one address, which the
    // program's code reaches PC-relatively: a GOT load must give it too,
    // not the resolved function in the entry's .got.plt slot.  The word is
    // the entry's address, moved with the base by a relative record.
    if (got_refs && h->got.offset == NO_ENTRY && elf_x86_ifunc_plt_is_address(info, h) && e->sgot && e->srelgot) {
      h->got.offset = e->sgot->size;
      e->sgot->size += htab->got_entry_size;
      e->srelgot->size += htab->sizeof_reloc;
    }
    return true;
  }

  const bool resolved_to_zero = elf_x86_undefweak_resolved_to_zero(info, h);
  // Brings an undefined weak symbol into the dynamic table when it is not there yet, so that the
  // loader can still find a definition. Symbols forced local or resolved to zero are left out, and
  // for other kinds this changes nothing.
  auto make_dynamic = [&]() -> bool {
    if (h->dynindx == -1 && !h->forced_local && !resolved_to_zero && h->root.type == olib_link_hash_undefweak)
      return olib_elf_link_record_dynamic_symbol(info, h);
    return true;
  };
  // Whether finish_dynamic_symbol will see the symbol.
  auto finished_dynamically = [&]() {
    return e->dynamic_sections_created && (pic || !h->forced_local) && (h->dynindx != -1 || h->forced_local);
  };

  if (e->dynamic_sections_created && (use_plt_got || h->plt.refcount > 0)) {
    if (!make_dynamic()) {
      st->failed = true;
      return false;
    }
    if (use_plt_got && (pic || finished_dynamically())) {
      // This entry jumps through the symbol's ordinary GOT word, so it takes no .got.plt slot and
      // no record in the PLT's relocation section.
      eh->plt_got.offset = htab->plt_got->size;
      // An executable lends a shared object's function the address of its PLT entry, so that
      // pointers to it compare equal. x86-64 entries are PC-relative and serve a PIE too; i386
      // entries in position-independent output need %ebx, so there this holds for
      // position-dependent output only.
      if (!h->def_regular && ((htab->pcrel_plt && !olib_link_dll(info)) || (!htab->pcrel_plt && olib_link_pde(info)))) {
        h->root.u.def.section = htab->plt_got;
        h->root.u.def.value = eh->plt_got.offset;
      }
      htab->plt_got->size += htab->non_lazy_plt->plt_entry_size;
    } else if (use_plt_got) {
      eh->plt_got.offset = NO_ENTRY;
      h->needs_plt = 0;
    } else if (pic || finished_dynamically()) {
      olib_section *s = e->splt;
      // The first user of .plt also reserves PLT0. With 16-byte entries the first function lands
      // at 16 and the next at 32.
      if (s->size == 0) s->size = uint64_t(htab->plt.has_plt0) * htab->plt.plt_entry_size;
      h->plt.offset = s->size;
      if (htab->plt_second) eh->plt_second_offset = htab->plt_second->size;
      // Calls and pointers of the executable reach a function of a shared
      // object through its PLT entry.
      if (!h->def_regular && ((htab->pcrel_plt && !olib_link_dll(info)) || (!htab->pcrel_plt && olib_link_pde(info)))) {
        if (htab->plt_second) {
          h->root.u.def.section = htab->plt_second;
          h->root.u.def.value = eh->plt_second_offset;
        } else {
          h->root.u.def.section = s;
          h->root.u.def.value = h->plt.offset;
        }
      }
      s->size += htab->plt.plt_entry_size;
      if (htab->plt_second) htab->plt_second->size += htab->non_lazy_plt->plt_entry_size;
      e->sgotplt->size += htab->got_entry_size;
      // A weak symbol settled at zero keeps its slot but gets no record, since the loader has
      // nothing to look up for it. reloc_count therefore counts records, not PLT entries.
      if (!resolved_to_zero) {
        e->srelplt->size += htab->sizeof_reloc;
        e->srelplt->reloc_count++;
      }
    } else {
      h->plt.offset = NO_ENTRY;
      h->needs_plt = 0;
    }
  } else {
    h->plt.offset = NO_ENTRY;
    h->needs_plt = 0;
  }

  eh->tlsdesc_got = NO_ENTRY;
  const unsigned t = eh->tls_type;
  if (h->got.refcount > 0 && elf_x86_tls_ie_to_le(info, h, t)) {
    // Initial exec becomes local exec: the i386 fields that would have held
    // the GOT word's address in a PIE hold the thread offset and need no
    // relocation.
    h->got.offset = NO_ENTRY;
    h->dyn_relocs = nullptr;
  } else if (h->got.refcount > 0) {
    if (!make_dynamic()) {
      st->failed = true;
      return false;
    }
    const bool dyn = h->dynindx != -1;
    if (got_tls_gdesc_p(t)) {
      // Descriptors and jump slots grow .got.plt in mixed order during the walk, so the offset
      // leaves out the jump slots counted so far. With 8-byte words, a size of 48 and 3 slots, the
      // descriptor is at 48 - 24 = 24. The next one is at 40 whether or not more slots come
      // between them.
      eh->tlsdesc_got = e->sgotplt->size - htab->got_entry_size * (e->srelplt ? e->srelplt->reloc_count : 0);
      e->sgotplt->size += 2 * htab->got_entry_size;
      // Minus two means "a descriptor but no GOT word", which is distinct from NO_ENTRY. A symbol
      // also reached by general dynamic code gets a real offset in the next step.
      h->got.offset = uint64_t(-2);
    }
    if (!got_tls_gdesc_p(t) || got_tls_gd_p(t)) {
      h->got.offset = e->sgot->size;
      e->sgot->size += htab->got_entry_size;
      // General dynamic needs a pair of adjacent words, the module and the offset, and
      // GOT_TLS_IE_BOTH keeps two separate ones. The other kinds use the single word already
      // added.
      if (got_tls_gd_p(t) || t == GOT_TLS_IE_BOTH) e->sgot->size += htab->got_entry_size;
    }
    // The number of records follows what the loader must fill in: two for GOT_TLS_IE_BOTH, two for
    // a general dynamic pair of a dynamic symbol, and one if the symbol is not dynamic, as its
    // offset is then known here. A pure descriptor adds nothing to this section; its record is
    // counted with the PLT's below.
    if (t == GOT_TLS_IE_BOTH) {
      e->srelgot->size += 2 * htab->sizeof_reloc;
    } else if ((got_tls_gd_p(t) && !dyn) || (t & GOT_TLS_IE)) {
      if (!(t == GOT_TLS_GDESC || t == GOT_TLS_GD_BOTH_P) || got_tls_gd_p(t)) e->srelgot->size += htab->sizeof_reloc;
    } else if (got_tls_gd_p(t)) {
      e->srelgot->size += 2 * htab->sizeof_reloc;
    } else if (!got_tls_gdesc_p(t) &&
               ((elf_st_visibility(h->other) == STV_DEFAULT_VIS && !resolved_to_zero) ||
                h->root.type != olib_link_hash_undefweak) &&
               ((pic && !(t == GOT_ABS && h->dynindx == -1)) || finished_dynamically())) {
      e->srelgot->size += htab->sizeof_reloc;
    }
    if (got_tls_gdesc_p(t)) {
      e->srelplt->size += htab->sizeof_reloc;
      // All ones is used here as a request, not an offset: it only has to be non-zero. Once the
      // walk is over, _olib_x86_elf_size_dynamic_sections replaces it with the stub's real place,
      // or with 0 when binding is immediate.
      if (htab->elf.hash_table_id == X86_64_ELF_DATA) e->tlsdesc_plt = NO_ENTRY;
    }
  } else {
    h->got.offset = NO_ENTRY;
  }

  if (h->dyn_relocs == nullptr) return true;
  if (pic) {
    if (_olib_elf_symbol_refs_local_p(h, info, true) && !(h->root.type == olib_link_hash_undefweak)) {
      // Calls of a symbol bound here need no dynamic relocation.
      elf_discard_pc_dyn_relocs(h);
    }
    if (h->root.type == olib_link_hash_undefweak) {
      if (elf_st_visibility(h->other) != STV_DEFAULT_VIS || resolved_to_zero) {
        if (htab->elf.hash_table_id == I386_ELF_DATA && h->non_got_ref &&
            elf_st_visibility(h->other) == STV_DEFAULT_VIS) {
          // A PC-relative field still needs the loader to make it reach
          // 0 from where the output lands: only those records stay,
          // against the dynamic symbol (a symbol of other visibility
          // cannot be one).
          for (elf_dyn_relocs **pp = &h->dyn_relocs; *pp;) {
            elf_dyn_relocs *p = *pp;
            if (p->pc_count == 0) {
              *pp = p->next;
            } else {
              p->count = p->pc_count;
              pp = &p->next;
            }
          }
          if (h->dyn_relocs && !olib_elf_link_record_dynamic_symbol(info, h)) {
            st->failed = true;
            return false;
          }
        } else {
          h->dyn_relocs = nullptr;
        }
      } else if (!make_dynamic()) {
        st->failed = true;
        return false;
      }
    } else if (olib_link_executable(info) && elf_x86_needs_copy(h) && h->def_dynamic && !h->def_regular) {
      // The data now has its copy in this executable, at a distance known at link time, so the
      // PC-relative fields need no help from the loader. The absolute ones remain because the load
      // address can still move.
      elf_discard_pc_dyn_relocs(h);
    }
  } else {
    // Position-dependent output keeps these records only for a symbol that was not given a copy
    // and that the loader must resolve: one defined just by a shared object, or one still
    // undefined while dynamic sections exist. The rest have their final value at link time.
    if ((!h->non_got_ref || (h->root.type == olib_link_hash_undefweak && !resolved_to_zero)) &&
        ((h->def_dynamic && !h->def_regular) ||
         (e->dynamic_sections_created &&
          (h->root.type == olib_link_hash_undefweak || h->root.type == olib_link_hash_undefined)))) {
      if (!make_dynamic()) {
        st->failed = true;
        return false;
      }
      // With no dynamic symbol to name, the records would have nothing to refer to, so they are
      // dropped.
      if (h->dynindx == -1) h->dyn_relocs = nullptr;
    } else {
      h->dyn_relocs = nullptr;
    }
  }
  for (elf_dyn_relocs *p = h->dyn_relocs; p; p = p->next) {
    olib_section *sreloc = elf_links(p->sec).sreloc;
    // The scan must have made a relocation section for each input section on this list. A missing
    // one means that counting and section creation disagree, and the link stops rather than
    // writing records without space.
    if (!sreloc) _olib_abort("elf-x86", __LINE__, "elf_x86_allocate_dynrelocs");
    sreloc->size += p->count * htab->sizeof_reloc;
  }
  return true;
}

bool allocate_global(olib_link_hash_entry *bh, void *arg) {
  // An indirect entry only points at another symbol, which the traversal meets by itself; handling
  // it here too would reserve the space twice.
  if (bh->type == olib_link_hash_indirect) return true;
  return allocate_dynrelocs(reinterpret_cast<elf_link_hash_entry *>(bh), static_cast<size_state *>(arg));
}

int allocate_local_ifunc(void **slot, void *arg) {
  auto *h = static_cast<elf_link_hash_entry *>(*slot);
  // The local table is for indirect functions of this output. An entry of another kind would take
  // the wrong path through allocate_dynrelocs, so it stops the link.
  if (h->type != STT_GNU_IFUNC || !h->def_regular || !h->ref_regular || !h->forced_local ||
      h->root.type != olib_link_hash_defined)
    _olib_abort("elf-x86", __LINE__, "elf_x86_allocate_local_dynreloc");
  return allocate_dynrelocs(h, static_cast<size_state *>(arg)) ? 1 : 0;
}

}  // namespace

// Gives the linker-made sections their final sizes and zeroed contents. Local GOT entries come
// first, then the shared local-dynamic pair, then the global and the local indirect functions.
// What depends on the totals follows: the descriptor stub, the unwind records, the dropping of
// empty sections and the dynamic tags. It must run once per link, because the counts it reads are
// replaced by offsets and the sizes only grow.
bool _olib_x86_elf_size_dynamic_sections(olib *output, olib_link_info *info) {
  elf_x86_link_hash_table *htab = elf_x86_link_table(info);
  if (!htab) return false;
  elf_link_hash_table *e = &htab->elf;
  olib *dynobj = e->dynobj;
  if (!dynobj) _olib_abort("elf-x86", __LINE__, "_olib_x86_elf_size_dynamic_sections");
  const bool pic = olib_link_pic(info);

  for (olib *input = info->inputs; input; input = input->link_next) {
    // The private data is read as the x86 layout below, which holds only for ELF objects of this
    // table's own back end; other inputs are passed over.
    if (!olib_is_elf(input) || elf_tdata(input)->object_id != e->hash_table_id) continue;
    for (olib_section *s = input->sections; s; s = s->next) {
      for (auto *p = static_cast<elf_dyn_relocs *>(elf_links(s).local_dynrel); p; p = p->next) {
        // Records for a section that is left out of the output must not take up space.
        if (p->count == 0 || discarded_section(p->sec)) continue;
        olib_section *srel = elf_links(p->sec).sreloc;
        if (srel) srel->size += p->count * htab->sizeof_reloc;
        // The first local relocation of read-only contents makes the
        // output a text-relocating one; it is named when the link asks.
        if (p->sec->output_section && (p->sec->output_section->flags & SEC_READONLY) &&
            (info->dt_flags & 0x4) == 0) {
          info->dt_flags |= 0x4;  // DF_TEXTREL
          if (info->textrel_check != textrel_check_none)
            info->callbacks->einfo("%P: %pB: warning: relocation in read-only section `%pA'\n", p->sec->owner,
                                   p->sec);
        }
      }
    }
    elf_x86_obj_data *t = elf_x86_tdata(input);
    if (!t->local_got_refcounts) continue;
    uint64_t n = elf_tdata(input)->symtab_hdr.sh_info;
    for (uint64_t i = 0; i < n; i++) {
      int64_t &count = t->local_got_refcounts[i];
      uint64_t &desc = t->local_tlsdesc_gotent[i];
      unsigned type = t->local_got_tls_type[i];
      desc = NO_ENTRY;
      if (count <= 0) {
        // From here on the array holds offsets instead of counts, and all ones marks a symbol
        // without a GOT entry. Leaving the 0 would look like the first GOT word.
        count = int64_t(NO_ENTRY);
        continue;
      }
      if (got_tls_gdesc_p(type)) {
        // The same rule as for global symbols: jump slots are left out of the offset. This loop
        // comes before the global walk, which adds more slots and descriptors to the same section.
        desc = e->sgotplt->size - htab->got_entry_size * (e->srelplt ? e->srelplt->reloc_count : 0);
        e->sgotplt->size += 2 * htab->got_entry_size;
        count = -2;
      }
      if (!got_tls_gdesc_p(type) || got_tls_gd_p(type)) {
        // Two ordinary entries of 8 bytes starting from a GOT size of 16 get offsets 16 and 24,
        // while a general dynamic one takes both words at once and moves the next entry on by 16.
        count = int64_t(e->sgot->size);
        e->sgot->size += htab->got_entry_size;
        if (got_tls_gd_p(type) || type == GOT_TLS_IE_BOTH) e->sgot->size += htab->got_entry_size;
      }
      // A local symbol is not dynamic, so a plain word needs a record only to move with the load
      // address, and an absolute value does not move. The TLS kinds need one in position-dependent
      // output too. A general dynamic pair takes a single record, as the offset within the module
      // is known here.
      if ((pic && type != GOT_ABS) || got_tls_gd_any_p(type) || (type & GOT_TLS_IE)) {
        if (type == GOT_TLS_IE_BOTH) e->srelgot->size += 2 * htab->sizeof_reloc;
        else if (got_tls_gd_p(type) || !got_tls_gdesc_p(type)) e->srelgot->size += htab->sizeof_reloc;
        if (got_tls_gdesc_p(type) && e->srelplt) {
          e->srelplt->size += htab->sizeof_reloc;
          if (htab->elf.hash_table_id == X86_64_ELF_DATA) e->tlsdesc_plt = NO_ENTRY;
        }
      }
    }
  }

  if (htab->tls_ld_or_ldm_got.refcount > 0) {
    // One pair of words serves all local dynamic accesses of the output. Only the module word
    // needs the loader, hence a single record.
    htab->tls_ld_or_ldm_got.offset = e->sgot->size;
    e->sgot->size += 2 * htab->got_entry_size;
    e->srelgot->size += htab->sizeof_reloc;
  } else {
    htab->tls_ld_or_ldm_got.offset = NO_ENTRY;
  }

  size_state st{info, false};
  olib_link_hash_traverse(&e->root, allocate_global, &st);
  htab_traverse(htab->loc_hash_table, allocate_local_ifunc, &st);
  // The traversals stop early without a result that is looked at here, so the flag is what carries
  // a failure out of them.
  if (st.failed) return false;

  if (e->srelplt) {
    // This is the amount that was left out of the descriptor offsets. It is known only now, when
    // the walk has counted the last jump slot.
    htab->sgotplt_jump_table_size = e->srelplt->reloc_count * htab->got_entry_size;
    htab->next_irelative_index = e->srelplt->reloc_count - 1;
  } else if (e->irelplt) {
    htab->next_irelative_index = e->irelplt->reloc_count - 1;
  }

  // A .got.plt that holds only its header serves no one when nothing names
  // the GOT: it goes, and _GLOBAL_OFFSET_TABLE_ is undefined again.
  const unsigned header = get_elf_backend_data(output)->got_header_size;
  auto empty = [](const olib_section *sec) { return sec == nullptr || sec->size == 0; };
  elf_link_hash_entry *hgot = e->hgot;
  if (e->sgotplt && e->sgotplt->size == header && (hgot == nullptr || !hgot->ref_regular) && empty(e->splt) &&
      empty(e->sgot) && empty(e->iplt) && empty(e->igotplt) && !htab->got_referenced) {
    e->sgotplt->size = 0;
    if (hgot && (hgot->root.type == olib_link_hash_defined || hgot->root.type == olib_link_hash_defweak)) {
      olib *owner = hgot->root.u.def.section->owner;
      // The symbol's value would point into a section that is going away, so it goes back to
      // undefined, with the section's owner kept as the object that refers to it. The owner is
      // read before the type changes, while the definition is still in place.
      hgot->root.type = olib_link_hash_undefined;
      hgot->root.u.undef.obj = owner;
      elf_x86_hash_entry(hgot)->linker_def = 0;
      hgot->ref_regular = 0;
      hgot->def_regular = 0;
      hgot->indx = -3;  // nothing kept refers to it: no symbol table entry
    }
  }

  // Lazily bound descriptors start in a PLT entry that calls the loader's
  // resolver through a GOT slot of its own.
  if (e->tlsdesc_plt) {
    if (info->dt_flags & elf_dt::DF_BIND_NOW) {
      e->tlsdesc_plt = 0;
    } else {
      e->tlsdesc_got = e->sgot->size;
      e->sgot->size += htab->got_entry_size;
      // The stub goes after PLT0, so PLT0 is reserved even when no function has asked for an
      // entry. This also keeps the stub's offset from being 0, which stands for no stub.
      if (e->splt->size == 0) e->splt->size = htab->plt.plt_entry_size;
      e->tlsdesc_plt = e->splt->size;
      e->splt->size += htab->lazy_plt->plt_tlsdesc_entry_size;
    }
  }

  // Executables with an interpreter get the back end's when no other is named.
  if (e->dynamic_sections_created && olib_link_executable(info) && !info->no_interpreter) {
    olib_section *interp = olib_get_linker_section(dynobj, ".interp");
    if (interp && interp->size == 0) {
      interp->size = uint64_t(htab->dynamic_interpreter_size);
      // The contents are the constant string itself, not a copy, so nothing may write to them or
      // free them. An .interp that already has a size was named by someone else and is kept.
      interp->contents = reinterpret_cast<uint8_t *>(const_cast<char *>(htab->dynamic_interpreter));
    }
  }

  // The PLT unwind records: the lazy or non-lazy form in force for .plt,
  // the non-lazy one for .plt.got and .plt.sec; none for an empty PLT.
  struct plt_unwind {
    olib_section *eh, *plt;
    const uint8_t *tmpl;
    unsigned size;
  };
  // Pairs each unwind section with the PLT it describes. The table is used twice: first to set the
  // sizes, then, after the loop below has allocated contents, to fill them in.
  const plt_unwind unwinds[] = {
      {htab->plt_eh_frame, e->splt, htab->plt.eh_frame_plt, htab->plt.eh_frame_plt_size},
      {htab->plt_got_eh_frame, htab->plt_got, htab->non_lazy_plt ? htab->non_lazy_plt->eh_frame_plt : nullptr,
       htab->non_lazy_plt ? htab->non_lazy_plt->eh_frame_plt_size : 0},
      {htab->plt_second_eh_frame, htab->plt_second, htab->non_lazy_plt ? htab->non_lazy_plt->eh_frame_plt : nullptr,
       htab->non_lazy_plt ? htab->non_lazy_plt->eh_frame_plt_size : 0},
  };
  if (_olib_elf_eh_frame_present(info))
    for (const plt_unwind &u : unwinds)
      if (u.eh && u.plt && u.tmpl && u.plt->size != 0 && !discarded_section(u.plt)) u.eh->size = u.size;

  const size_t rlen = std::strlen(htab->is_reloc_section);
  bool relocs = false;
  // Goes over the sections the linker made and splits them into three groups: the known tables,
  // relocation sections found by their name prefix, and the rest, such as .interp, which are left
  // as they are. The first two are dropped when empty or given zeroed contents.
  for (olib_section *s = dynobj->sections; s; s = s->next) {
    if ((s->flags & SEC_LINKER_CREATED) == 0) continue;
    if (s == e->splt || s == e->sgot || s == e->sgotplt || s == e->iplt || s == e->igotplt || s == e->sdynbss ||
        s == e->sdynrelro || s == htab->plt_got || s == htab->plt_second || s == htab->plt_eh_frame ||
        s == htab->plt_got_eh_frame || s == htab->plt_second_eh_frame) {
    } else if (std::strncmp(s->name, htab->is_reloc_section, rlen) == 0) {
      // The PLT's relocations have tags of their own, so only the other relocation sections make
      // the output need the general ones. The PLT section also keeps its reloc_count, which the
      // figures above were computed from.
      if (s->size != 0 && s != e->srelplt) relocs = true;
      if (s != e->srelplt) s->reloc_count = 0;
    } else {
      continue;
    }
    if (s->size == 0) {
      // Empty sections are left out of the output. The test comes after all sizing steps, so a
      // section may not grow once this loop has run.
      s->flags |= SEC_EXCLUDE;
      continue;
    }
    if (s == e->iplt) s->alignment_power = htab->plt.iplt_alignment;
    if (s->flags & SEC_HAS_CONTENTS) {
      // Zeroed memory matters for relocation sections: type 0 is the "none" relocation on both
      // architectures, so a record that was reserved but not written does nothing.
      s->contents = static_cast<uint8_t *>(olib_zalloc(dynobj, s->size));
      if (!s->contents) return false;
    }
  }
  // The FDE's address range (after the 24-byte CIE, the FDE's length, CIE
  // pointer and start) covers its whole PLT section; the start is written
  // once the section is placed.
  for (const plt_unwind &u : unwinds)
    if (u.eh && u.eh->size != 0 && u.eh->contents && u.eh->size >= 40) {
      std::memcpy(u.eh->contents, u.tmpl, u.eh->size);
      // For a .plt with PLT0 and two functions of 16 bytes each, 48 is stored. Offset 36 is 24 for
      // the CIE plus three 4-byte fields of the FDE, which is why the size must be at least 40.
      olib_putl32(uint32_t(u.plt->size), u.eh->contents + 36);
    }
  if (e->dynamic_sections_created) return _olib_elf_add_dynamic_tags(output, info, relocs);
  return true;
}

olib_section *_olib_x86_elf_gc_mark_hook(olib_section *sec, olib_link_info *info, elf_internal_rela *rel,
                                         elf_link_hash_entry *h, elf_internal_sym *sym) {
  if (h != nullptr) {
    // The class is taken from the object that owns the section, since x32 and i386 keep the type
    // in the low 8 bits. The two vtable types only record class relations, so they must not keep
    // their target section alive. References without a hash entry go straight to the generic hook.
    const bool class64 = get_elf_backend_data(sec->owner)->s->elf_class == elfc::ELFCLASS64;
    const unsigned type = elf_x86_r_type(rel->r_info, class64);
    // The two types have the same numbers for x86-64 and i386.
    if (type == x86_rtype::R_X86_64_GNU_VTINHERIT || type == x86_rtype::R_X86_64_GNU_VTENTRY) return nullptr;
  }
  return _olib_elf_gc_mark_hook(sec, info, rel, h, sym);
}
