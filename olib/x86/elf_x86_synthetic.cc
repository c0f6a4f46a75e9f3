// Synthetic "name@plt" symbols of linked x86 outputs.  An x86 PLT entry
// names no symbol and its relocation index is not reliable (IBT and
// non-lazy entries have none), so each entry is decoded instead: the PLT
// form is recognised from the section's first bytes, the GOT slot an entry
// jumps through is computed from its displacement (x86-64: relative to the
// instruction; i386: absolute, or from the GOT base in %ebx), and the
// dynamic relocation that fills that slot names the entry.  Symbols and
// names share one block that the caller frees.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86_link.h"

namespace {

// How the entries of one PLT section are laid out.  A lazy PLT whose calls
// go through a second PLT names nothing itself.
struct plt_section {
  olib_section *sec;
  std::vector<uint8_t> contents;
  unsigned first_entry;    // PLT0 skipped
  unsigned entry_size;
  unsigned got_offset;     // of the slot field in an entry
  unsigned got_insn_size;  // x86-64: end of the instruction holding it
  bool got_base;           // i386: the field is an offset from the GOT base
};

bool starts_with(const std::vector<uint8_t> &c, size_t at, const uint8_t *bytes, size_t n) {
  return at <= c.size() && n <= c.size() - at && std::memcmp(c.data() + at, bytes, n) == 0;
}

enum class plt_read { absent, read, failed };

// A missing or empty candidate is passed over; one whose contents cannot
// be read ends the scan.
plt_read read_plt(olib *obj, const char *name, plt_section *out) {
  olib_section *sec = olib_get_section_by_name(obj, name);
  if (sec == nullptr || sec->size == 0 || (sec->flags & SEC_HAS_CONTENTS) == 0) return plt_read::absent;
  // A PLT is a few entries per function: a size beyond the file is a lie.
  if (sec->size > olib_get_file_size(obj)) return plt_read::failed;
  out->sec = sec;
  out->contents.resize(sec->size);
  return olib_get_section_contents(obj, sec, out->contents.data(), 0, sec->size) ? plt_read::read
                                                                                  : plt_read::failed;
}

constexpr unsigned x86_64_jump_slot = 7, x86_64_glob_dat = 6, x86_64_irelative = 37;
constexpr unsigned i386_jump_slot = 7, i386_glob_dat = 6, i386_irelative = 42;

// The x86-64 forms of the PLT sections an output has.
std::vector<plt_section> x86_64_plts(olib *obj) {
  const bool x32 = get_elf_backend_data(obj)->s->elf_class != elfc::ELFCLASS64;
  static const uint8_t bnd_non_lazy[3] = {0xf2, 0xff, 0x25};
  const uint8_t *lazy0 = elf_x86_64_lazy_plt.plt0_entry;
  const uint8_t *bnd0 = elf_x86_64_lazy_ibt_plt.plt0_entry;
  const uint8_t *ibt_non_lazy = x32 ? elf_x32_non_lazy_ibt_plt.plt_entry : elf_x86_64_non_lazy_ibt_plt.plt_entry;
  const size_t ibt_prefix = x32 ? 6 : 7;
  enum kind { unknown, non_lazy, second };
  static const struct {
    const char *name;
    kind k;
  } candidates[] = {{".plt", unknown}, {".plt.got", non_lazy}, {".plt.sec", second}, {".plt.bnd", second}};
  std::vector<plt_section> found;
  for (const auto &c : candidates) {
    plt_section p{};
    const plt_read got = read_plt(obj, c.name, &p);
    if (got == plt_read::failed) break;
    if (got == plt_read::absent) continue;
    const std::vector<uint8_t> &b = p.contents;
    if (c.k == unknown && b.size() >= 32) {
      if (starts_with(b, 0, lazy0, 2) && starts_with(b, 6, lazy0 + 6, 2)) {
        p.first_entry = 16, p.entry_size = 16, p.got_offset = 2, p.got_insn_size = 6;
        found.push_back(std::move(p));
        continue;
      }
      if (starts_with(b, 0, bnd0, 2) && starts_with(b, 6, bnd0 + 6, 3)) continue;  // its .plt.sec names the entries
    }
    if ((c.k == unknown || c.k == non_lazy) && starts_with(b, 0, elf_x86_64_non_lazy_plt.plt_entry, 2)) {
      p.entry_size = 8, p.got_offset = 2, p.got_insn_size = 6;
    } else if ((c.k == unknown || c.k == second) && starts_with(b, 0, bnd_non_lazy, 3)) {
      p.entry_size = 8, p.got_offset = 3, p.got_insn_size = 7;
    } else if ((c.k == unknown || c.k == second) && starts_with(b, 0, ibt_non_lazy, ibt_prefix)) {
      p.entry_size = 16, p.got_offset = x32 ? 6 : 7, p.got_insn_size = x32 ? 10 : 11;
    } else {
      continue;
    }
    found.push_back(std::move(p));
  }
  return found;
}

// The i386 forms.
std::vector<plt_section> i386_plts(olib *obj) {
  std::vector<plt_section> found;
  const elf_x86_lazy_plt_info &lazy = elf_i386_lazy_plt;
  const elf_x86_non_lazy_plt_info &plain = elf_i386_non_lazy_plt, &ibt = elf_i386_non_lazy_ibt_plt;
  for (const char *name : {".plt", ".plt.got", ".plt.sec"}) {
    plt_section p{};
    const plt_read got = read_plt(obj, name, &p);
    if (got == plt_read::failed) break;
    if (got == plt_read::absent) continue;
    const std::vector<uint8_t> &b = p.contents;
    const bool any = std::strcmp(name, ".plt") == 0;
    if (any && b.size() >= 32 && (starts_with(b, 0, lazy.plt0_entry, 2) || starts_with(b, 0, lazy.pic_plt0_entry, 2))) {
      const bool pic = starts_with(b, 0, lazy.pic_plt0_entry, 2);
      if (starts_with(b, 16, elf_i386_lazy_ibt_plt.plt_entry, 6)) continue;  // its .plt.sec names the entries
      p.first_entry = 16, p.entry_size = 16, p.got_offset = 2, p.got_base = pic;
    } else if (starts_with(b, 0, plain.plt_entry, 2) || starts_with(b, 0, plain.pic_plt_entry, 2)) {
      p.entry_size = 8, p.got_offset = 2, p.got_base = starts_with(b, 0, plain.pic_plt_entry, 2);
    } else if (starts_with(b, 0, ibt.plt_entry, 6) || starts_with(b, 0, ibt.pic_plt_entry, 6)) {
      p.entry_size = 16, p.got_offset = 6, p.got_base = starts_with(b, 0, ibt.pic_plt_entry, 6);
    } else {
      continue;
    }
    found.push_back(std::move(p));
  }
  return found;
}

// Names each entry of PLTS after the dynamic relocation of the GOT slot it
// jumps through.
int64_t make_symbols(olib *obj, std::vector<plt_section> &plts, bool x86_64, olib_symbol **dynsyms, olib_symbol **ret) {
  const int64_t bound = obj->target->get_dynamic_reloc_upper_bound(obj);
  if (bound <= 0) return -1;
  std::vector<olib_reloc *> relocs(size_t(bound) / sizeof(olib_reloc *) + 1);
  const int64_t nrel = obj->target->canonicalize_dynamic_reloc(obj, relocs.data(), dynsyms);
  if (nrel < 0) return -1;
  relocs.resize(size_t(nrel));
  std::stable_sort(relocs.begin(), relocs.end(),
                   [](const olib_reloc *a, const olib_reloc *b) { return a->address < b->address; });
  std::vector<bool> used(relocs.size());

  uint64_t got_base = 0;
  if (!x86_64 && std::any_of(plts.begin(), plts.end(), [](const plt_section &p) { return p.got_base; })) {
    olib_section *got = olib_get_section_by_name(obj, ".got.plt");
    if (got == nullptr) got = olib_get_section_by_name(obj, ".got");
    if (got == nullptr) return -1;
    got_base = got->vma;
  }
  const unsigned types[3] = {x86_64 ? x86_64_jump_slot : i386_jump_slot, x86_64 ? x86_64_glob_dat : i386_glob_dat,
                             x86_64 ? x86_64_irelative : i386_irelative};
  const bool class64 = get_elf_backend_data(obj)->s->elf_class == elfc::ELFCLASS64;

  struct entry {
    olib_section *sec;
    uint64_t offset;
    const olib_reloc *rel;
  };
  std::vector<entry> entries;
  size_t names_size = 0;
  for (plt_section &p : plts) {
    for (uint64_t off = p.first_entry; p.entry_size && off + p.entry_size <= p.contents.size(); off += p.entry_size) {
      if (p.got_offset + 4 > p.entry_size) break;
      const uint32_t field = olib_getl32(p.contents.data() + off + p.got_offset);
      // i386 addresses wrap at 32 bits (an offset from the GOT base may be negative).
      const uint64_t slot = x86_64 ? p.sec->vma + off + p.got_insn_size + uint64_t(int64_t(int32_t(field)))
                                   : uint32_t((p.got_base ? got_base : 0) + field);
      auto it = std::lower_bound(relocs.begin(), relocs.end(), slot,
                                 [](const olib_reloc *r, uint64_t a) { return r->address < a; });
      for (; it != relocs.end() && (*it)->address == slot; ++it) {
        const size_t i = size_t(it - relocs.begin());
        const olib_reloc *r = *it;
        if (used[i] || r->howto == nullptr || r->sym_ptr_ptr == nullptr || *r->sym_ptr_ptr == nullptr ||
            std::find(std::begin(types), std::end(types), r->howto->type) == std::end(types))
          continue;
        used[i] = true;
        entries.push_back({p.sec, off, r});
        names_size += std::strlen((*r->sym_ptr_ptr)->name) + sizeof "@plt";
        if (r->addend != 0) names_size += sizeof "+0x" - 1 + (class64 ? 16 : 8);
        break;
      }
    }
  }
  if (entries.empty()) return -1;

  const size_t size = entries.size() * sizeof(olib_symbol) + names_size;
  auto *syms = static_cast<olib_symbol *>(olib_malloc(size));
  if (syms == nullptr) return -1;
  char *names = reinterpret_cast<char *>(syms + entries.size());
  char *const end = reinterpret_cast<char *>(syms) + size;
  for (size_t i = 0; i < entries.size(); i++) {
    const olib_reloc *r = entries[i].rel;
    const olib_symbol *from = *r->sym_ptr_ptr;
    olib_symbol *s = &syms[i];
    *s = *from;
    if (!(s->flags & SYM_LOCAL)) s->flags |= SYM_GLOBAL;
    s->flags |= SYM_SYNTHETIC;
    s->flags &= ~SYM_SECTION_SYM;
    s->section = entries[i].sec;
    s->value = entries[i].offset;
    s->udata.p = nullptr;
    s->name = names;
    const size_t len = std::strlen(from->name);
    std::memcpy(names, from->name, len);
    names += len;
    if (r->addend != 0) {
      const uint64_t addend = class64 ? uint64_t(r->addend) : uint32_t(r->addend);
      names += std::snprintf(names, size_t(end - names), "+0x%llx", (unsigned long long)addend);
    }
    std::memcpy(names, "@plt", sizeof "@plt");
    names += sizeof "@plt";
  }
  *ret = syms;
  return int64_t(entries.size());
}

int64_t get_synthetic_symtab(olib *obj, int64_t dynsymcount, olib_symbol **dynsyms, olib_symbol **ret,
                             bool x86_64) {
  *ret = nullptr;
  if ((obj->flags & (OLIB_DYNAMIC | OLIB_EXECUTABLE)) == 0 || dynsymcount <= 0) return 0;
  std::vector<plt_section> plts = x86_64 ? x86_64_plts(obj) : i386_plts(obj);
  return make_symbols(obj, plts, x86_64, dynsyms, ret);
}

}  // namespace

int64_t elf_x86_64_get_synthetic_symtab(olib *obj, int64_t, olib_symbol **, int64_t dynsymcount,
                                        olib_symbol **dynsyms, olib_symbol **ret) {
  return get_synthetic_symtab(obj, dynsymcount, dynsyms, ret, true);
}

int64_t elf_i386_get_synthetic_symtab(olib *obj, int64_t, olib_symbol **, int64_t dynsymcount, olib_symbol **dynsyms,
                                      olib_symbol **ret) {
  return get_synthetic_symtab(obj, dynsymcount, dynsyms, ret, false);
}
