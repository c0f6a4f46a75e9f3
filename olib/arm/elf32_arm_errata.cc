// Processor errata workarounds that move code into veneers: the VFP11
// denormal erratum (ARM code) and the STM32L4XX multiple-load erratum
// (Thumb code, whose scan and veneer code are in elf32_arm_stm32l4xx.cc).
//
// A scan before allocation finds the instructions to move; each gets two
// records: one in its code section (the branch that replaces it) and one in
// the veneer section (the veneer that runs it and branches back).  Two
// local symbols mark the pair, the veneer itself and the return point just
// after the moved instruction, so that once the layout is final both
// records learn their addresses from the symbols.  The veneers are written
// then; the branches when their code sections are written.
#include "olib/arm/elf32_arm_errata.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace elfc;
using namespace elf32_arm;

namespace {

constexpr uint64_t UNSET = ~uint64_t(0);
constexpr uint32_t VFP11_VENEER_SIZE = 8;

elf32_arm_section_data *arm_data(olib_section *sec) {
  if (!sec || !sec->owner || !is_arm_elf(sec->owner)) return nullptr;
  return static_cast<elf32_arm_section_data *>(sec->format_data);
}

unsigned proc_attr(olib *output, int tag) { return olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, tag); }

uint64_t output_address(const olib_section *s) { return s->output_section->vma + s->output_offset; }

// Both workarounds keep their records the same way; only the names, lists
// and counters differ.
template <typename Record>
struct erratum_kind;

template <>
struct erratum_kind<elf32_arm_vfp11_erratum> {
  static constexpr const char *label = "VFP11";
  static constexpr const char *veneer_section = ".vfp11_veneer";
  static constexpr const char *veneer_format = "__vfp11_veneer_%x";
  static constexpr const char *return_format = "__vfp11_veneer_%x_r";
  static constexpr char map_type = 'a';
  static constexpr bool vfp11 = true;
  static constexpr auto branch = vfp11_branch_to_arm_veneer;
  static constexpr auto veneer = vfp11_arm_veneer;
  static elf32_arm_vfp11_erratum *&list(elf32_arm_section_data *d) { return d->vfp11_errata; }
  static unsigned &count(elf32_arm_section_data *d) { return d->vfp11_erratum_count; }
  static uint64_t &veneer_size(elf32_arm_link_hash_table *g) { return g->vfp11_veneer_size; }
  static uint32_t &fix_count(elf32_arm_link_hash_table *g) { return g->vfp11_fix_count; }
};

template <>
struct erratum_kind<elf32_arm_stm32l4xx_erratum> {
  static constexpr const char *label = "STM32L4XX";
  static constexpr const char *veneer_section = ".text.stm32l4xx_veneer";
  static constexpr const char *veneer_format = "__stm32l4xx_veneer_%x";
  static constexpr const char *return_format = "__stm32l4xx_veneer_%x_r";
  static constexpr char map_type = 't';
  static constexpr bool vfp11 = false;
  static constexpr auto branch = stm32l4xx_branch_to_veneer;
  static constexpr auto veneer = stm32l4xx_veneer;
  static elf32_arm_stm32l4xx_erratum *&list(elf32_arm_section_data *d) { return d->stm32l4xx_errata; }
  static unsigned &count(elf32_arm_section_data *d) { return d->stm32l4xx_erratum_count; }
  static uint64_t &veneer_size(elf32_arm_link_hash_table *g) { return g->stm32l4xx_veneer_size; }
  static uint32_t &fix_count(elf32_arm_link_hash_table *g) { return g->stm32l4xx_fix_count; }
};

std::string veneer_symbol_name(const char *format, uint32_t id) {
  char name[48];
  std::snprintf(name, sizeof name, format, unsigned(id));
  return name;
}

// The final address of a symbol the workaround defined, or UNSET.
uint64_t symbol_address(elf32_arm_link_hash_table *g, const std::string &name) {
  elf_link_hash_entry *h = elf_link_hash_lookup(&g->root, name.c_str(), false, false, true);
  if (!h || (h->root.type != olib_link_hash_defined && h->root.type != olib_link_hash_defweak)) return UNSET;
  olib_section *s = h->root.u.def.section;
  // A script may discard the veneer section: its veneers are nowhere.
  if (!s || !s->output_section || discarded_section(s)) return UNSET;
  return output_address(s) + h->root.u.def.value;
}

}  // namespace

// Records that the instruction `insn` at `offset` of `sec` moves into a new
// veneer of `size` bytes.
namespace {

template <typename Record>
bool record_erratum_veneer(olib_link_info *info, olib_section *sec, uint64_t offset, uint32_t insn, unsigned size) {
  using K = erratum_kind<Record>;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  olib_section *vsec = g && g->glue_owner ? olib_get_section_by_name(g->glue_owner, K::veneer_section) : nullptr;
  elf32_arm_section_data *sd = arm_data(sec), *vd = arm_data(vsec);
  if (!sd || !vd) {
    OLIB_ASSERT(false);
    return false;
  }
  const uint32_t id = K::fix_count(g);
  const std::string name = veneer_symbol_name(K::veneer_format, id);
  const std::string ret = veneer_symbol_name(K::return_format, id);
  // The numbers grow over the whole link: a name taken already means the
  // bookkeeping went wrong.
  if (elf_link_hash_lookup(&g->root, name.c_str(), false, false, true) ||
      elf_link_hash_lookup(&g->root, ret.c_str(), false, false, true)) {
    _olib_error_handler("%pB: internal error: %s erratum veneer `%s' exists already", sec->owner, K::label,
                        name.c_str());
    olib_set_error(olib_error_bad_value);
    return false;
  }
  auto *branch = static_cast<Record *>(olib_zalloc(sec->owner, sizeof(Record)));
  auto *veneer = static_cast<Record *>(olib_zalloc(g->glue_owner, sizeof(Record)));
  if (!branch || !veneer) return false;
  if (!elf32_arm_add_glue_symbol(info, vsec, name.c_str(), K::veneer_size(g)) ||
      !elf32_arm_add_glue_symbol(info, sec, ret.c_str(), offset + 4))
    return false;
  branch->type = K::branch;
  branch->vma = UNSET;
  branch->insn = insn;
  branch->peer = veneer;
  branch->next = K::list(sd);
  K::list(sd) = branch;
  K::count(sd)++;
  veneer->type = K::veneer;
  veneer->vma = UNSET;
  veneer->insn = insn;
  veneer->peer = branch;
  veneer->id = id;
  veneer->next = K::list(vd);
  K::list(vd) = veneer;
  K::count(vd)++;
  // Mapping lists of linker-made sections are not read from symbol tables:
  // the first veneer records its section's one mark here.
  if (K::veneer_size(g) == 0) elf32_arm_section_map_add(vsec, K::map_type, 0);
  vsec->size += size;
  K::veneer_size(g) += size;
  K::fix_count(g)++;
  return true;
}

}  // namespace

bool elf32_arm_record_stm32l4xx_veneer(olib_link_info *info, olib_section *sec, uint64_t offset, uint32_t insn,
                                       unsigned size) {
  return record_erratum_veneer<elf32_arm_stm32l4xx_erratum>(info, sec, offset, insn, size);
}

namespace {

template <typename Record>
void fix_veneer_locations(olib *obj, olib_link_info *info) {
  using K = erratum_kind<Record>;
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (olib_link_relocatable(info) || !g || !is_arm_elf(obj)) return;
  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    elf32_arm_section_data *d = arm_data(sec);
    if (!d) continue;
    for (Record *r = K::list(d); r; r = static_cast<Record *>(r->next)) {
      // A branch learns where its veneer went; a veneer where to return.
      Record *other = static_cast<Record *>(r->peer);
      const bool is_branch = r->type == K::branch;
      const uint32_t id = is_branch ? other->id : r->id;
      const std::string name = veneer_symbol_name(is_branch ? K::veneer_format : K::return_format, id);
      const uint64_t at = symbol_address(g, name);
      if (at == UNSET) {
        _olib_error_handler("%pB: unable to find %s veneer `%s'", obj, K::label, name.c_str());
        continue;
      }
      other->vma = at;
    }
  }
}

// Instruction words of linker-made code go out in the order the output's
// code uses: little-endian unless the output is big-endian without BE8.
bool code_big_endian(elf32_arm_link_hash_table *g, olib *obj) { return olib_big_endian(obj) && !g->be8_byteswap; }

void put_code32(bool big, uint32_t word, uint8_t *p) {
  if (big) olib_putb32(word, p);
  else olib_putl32(word, p);
}

void put_code16(bool big, uint32_t half, uint8_t *p) {
  if (big) olib_putb16(half, p);
  else olib_putl16(half, p);
}

// The veneer section's records, written and checked for reach.
template <typename Record>
bool write_veneers(olib_link_info *info, elf32_arm_link_hash_table *g) {
  using K = erratum_kind<Record>;
  olib_section *vsec = olib_get_section_by_name(g->glue_owner, K::veneer_section);
  elf32_arm_section_data *vd = arm_data(vsec);
  if (!vd || !vsec->output_section) return true;
  const bool big = code_big_endian(g, info->output);
  bool ok = true;
  for (Record *v = K::list(vd); v; v = static_cast<Record *>(v->next)) {
    Record *b = static_cast<Record *>(v->peer);
    if (v->vma == UNSET || b->vma == UNSET) {
      ok = false;  // reported when it was located
      continue;
    }
    const uint64_t base = output_address(vsec);
    if (v->vma < base || v->vma - base > vsec->size) {
      ok = false;
      continue;
    }
    const uint64_t t = v->vma - base;
    if constexpr (K::vfp11) {
      // The moved instruction, then a branch back past the B<cond> that
      // replaced it; the B<cond> must reach the veneer too.
      const int64_t to_veneer = int64_t(v->vma - b->vma - 4);
      const int64_t back = int64_t(b->vma - v->vma - 12);
      const int64_t limit = int64_t(1) << 25;
      if (to_veneer < -limit || to_veneer >= limit || back < -limit || back >= limit) {
        _olib_error_handler("%pB: error: VFP11 veneer out of range", info->output);
        ok = false;
        continue;
      }
      if (vsec->size - t < VFP11_VENEER_SIZE || !vsec->contents) {
        ok = false;
        continue;
      }
      put_code32(big, v->insn, vsec->contents + t);
      put_code32(big, 0xea000000u | (uint32_t(back >> 2) & 0xffffff), vsec->contents + t + 4);
    } else {
      const int64_t limit = int64_t(1) << 24;
      const int64_t to_veneer = int64_t(v->vma - b->vma);
      if (to_veneer < -limit || to_veneer >= limit) {
        const int64_t beyond = to_veneer < 0 ? -limit - to_veneer : to_veneer - (limit - 1);
        _olib_error_handler(
            "%pB(%#lx): error: cannot create STM32L4XX veneer; jump out of range by %ld bytes; cannot encode branch "
            "instruction",
            info->output, (unsigned long)(b->vma - 4), long(beyond));
        ok = false;
        continue;
      }
      const unsigned size = (v->insn & 0xfe000000u) == 0xec000000u ? 24 : 16;
      uint16_t code[12];
      if (vsec->size - t < size || !vsec->contents || !stm32l4xx_veneer_code(v->insn, v->vma, b->vma, code, size)) {
        _olib_error_handler("%pB: error: cannot create STM32L4XX veneer", info->output);
        ok = false;
        continue;
      }
      for (unsigned i = 0; i < size / 2; i++) put_code16(big, code[i], vsec->contents + t + 2 * i);
    }
  }
  return ok;
}

// The branch records of a code section, written into its contents (in the
// input's byte order: the section writer swaps BE8 code afterwards).
template <typename Record>
void write_branches(olib_section *sec, elf32_arm_section_data *d, uint8_t *contents) {
  using K = erratum_kind<Record>;
  if (!sec->output_section) return;
  olib *obj = sec->owner;
  const uint64_t base = output_address(sec);
  for (Record *b = K::list(d); b; b = static_cast<Record *>(b->next)) {
    Record *v = static_cast<Record *>(b->peer);
    if (b->type != K::branch || b->vma == UNSET || v->vma == UNSET || b->vma < base + 4 ||
        b->vma - base > sec->size)
      continue;
    uint8_t *p = contents + (b->vma - base) - 4;
    if constexpr (K::vfp11) {
      const uint32_t word = (b->insn & 0xf0000000u) | 0x0a000000u | (uint32_t((v->vma - b->vma - 4) >> 2) & 0xffffff);
      obj->target->put_32(word, p);
    } else {
      const uint32_t word = thumb2_b_w(int64_t(v->vma - b->vma));
      obj->target->put_16(word >> 16, p);
      obj->target->put_16(word & 0xffff, p + 2);
    }
  }
}

// The ARM spans of a section in address order: [start, end) pairs.
template <typename F>
void for_each_span(elf32_arm_section_data *d, uint64_t size, char type, F &&f) {
  std::sort(d->map, d->map + d->mapcount, [](const elf32_arm_section_map &a, const elf32_arm_section_map &b) {
    return a.vma != b.vma ? a.vma < b.vma : a.type < b.type;
  });
  for (unsigned i = 0; i < d->mapcount; i++) {
    if (d->map[i].type != type) continue;
    uint64_t start = d->map[i].vma;
    uint64_t end = i + 1 < d->mapcount ? d->map[i + 1].vma : size;
    if (end > size) end = size;
    if (start < end) f(start, end);
  }
}

}  // namespace

// Sections an erratum scan reads: code of the input placed in the output,
// with mapping symbols, other than the veneer section itself.
bool elf32_arm_erratum_scan_sections(olib *obj, olib_link_info *info, const char *veneer_section, char span_type,
                                     bool (*scan)(olib_link_info *, olib_section *, const uint8_t *, uint64_t,
                                                  uint64_t, int *state, void *data),
                                     void *data) {
  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    elf32_arm_section_data *d = arm_data(sec);
    if (!d || d->mapcount == 0 || d->mapcount == ~0u || !olib_is_elf(obj)) continue;
    const elf_internal_shdr &hdr = elf_section_data_of(sec)->this_hdr;
    if (hdr.sh_type != SHT_PROGBITS || !(hdr.sh_flags & SHF_EXECINSTR) || (sec->flags & SEC_EXCLUDE) ||
        sec->output_section == nullptr || olib_is_abs_section(sec->output_section) ||
        std::strcmp(sec->name, veneer_section) == 0 || (sec->flags & SEC_LINKER_CREATED))
      continue;
    uint8_t *owned = nullptr;
    const uint8_t *contents = sec->contents;
    if (!contents) {
      if (!olib_malloc_and_get_section(obj, sec, &owned)) return false;
      contents = owned;
    }
    bool ok = true;
    int state = 0;
    for_each_span(d, sec->size, span_type, [&](uint64_t start, uint64_t end) {
      if (ok) ok = scan(info, sec, contents, start, end, &state, data);
    });
    std::free(owned);
    if (!ok) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Which workarounds the output needs.

void olib_elf32_arm_set_vfp11_fix(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g) return;
  // ARMv7 and later have no VFP11 coprocessor.
  if (proc_attr(output, Tag_CPU_arch) >= 10) {
    if (g->vfp11_mode == vfp11_fix_scalar || g->vfp11_mode == vfp11_fix_vector)
      _olib_error_handler("%pB: warning: selected VFP11 erratum workaround is not necessary for target architecture",
                          output);
    else
      g->vfp11_mode = vfp11_fix_none;
  } else if (g->vfp11_mode == vfp11_fix_default) {
    g->vfp11_mode = vfp11_fix_none;
  }
}

void olib_elf32_arm_set_stm32l4xx_fix(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g || g->stm32l4xx_mode == stm32l4xx_fix_none) return;
  if (proc_attr(output, Tag_CPU_arch) != 13 || proc_attr(output, Tag_CPU_arch_profile) != 'M')
    _olib_error_handler(
        "%pB: warning: selected STM32L4XX erratum workaround is not necessary for target architecture", output);
}

void olib_elf32_arm_set_cortex_a8_fix(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g || g->cortex_a8_fix != -1) return;
  unsigned profile = proc_attr(output, Tag_CPU_arch_profile);
  g->cortex_a8_fix = proc_attr(output, Tag_CPU_arch) == 10 && (profile == 'A' || profile == 0) ? 1 : 0;
}

// ---------------------------------------------------------------------------
// VFP11: which instructions read and write which registers.

namespace {

// Registers are numbered s0-s31 as 0-31 and d0-d31 as 32-63; a write mask
// has bit n for s<n> and bits 2n, 2n+1 for d<n> (d16-d31 are not tracked:
// the VFP11 has no such registers).
void mark_written(uint32_t *mask, int reg) {
  if (reg < 32) *mask |= uint32_t(1) << reg;
  else if (reg < 48) *mask |= uint32_t(3) << (2 * (reg - 32));
}

}  // namespace

elf32_arm_vfp11_pipe olib_arm_vfp11_insn_decode(uint32_t insn, uint32_t *destmask, int *regs, int *numregs) {
  const bool is_double = (insn & 0xf00) == 0xb00;
  auto reg = [&](unsigned shift, unsigned extra) {
    const int field = int((insn >> shift) & 0xf), bit = int((insn >> extra) & 1);
    return is_double ? (field | bit << 4) + 32 : field << 1 | bit;
  };
  const int fd = reg(12, 22), fn = reg(16, 7), fm = reg(0, 5);
  *numregs = 0;

  if ((insn & 0x0f000e10) == 0x0e000a00) {  // data processing
    const unsigned pqrs = ((insn >> 20) & 8) | ((insn >> 19) & 6) | ((insn >> 6) & 1);
    switch (pqrs) {
      case 0: case 1: case 2: case 3:  // multiply-accumulate forms read Fd too
        mark_written(destmask, fd);
        regs[0] = fd, regs[1] = fn, regs[2] = fm;
        *numregs = 3;
        return vfp11_fmac;
      case 4: case 5: case 6: case 7:  // multiply, negated multiply, add, subtract
        mark_written(destmask, fd);
        regs[0] = fn, regs[1] = fm;
        *numregs = 2;
        return vfp11_fmac;
      case 8:  // divide
        mark_written(destmask, fd);
        regs[0] = fn, regs[1] = fm;
        *numregs = 2;
        return vfp11_ds;
      case 15: {  // extended operations
        const unsigned ext = ((insn >> 15) & 0x1e) | ((insn >> 7) & 1);
        switch (ext) {
          case 0: case 1: case 2: case 8: case 9: case 10: case 11:
          case 16: case 17: case 24: case 25: case 26: case 27:
            return vfp11_fmac;
          case 3:  // square root
            mark_written(destmask, fd);
            return vfp11_ds;
          case 15:  // precision conversion
            mark_written(destmask, fd);
            if (insn & 0x100) {
              regs[0] = fm;
              *numregs = 1;
            }
            return vfp11_fmac;
          default: return vfp11_bad;
        }
      }
      default: return vfp11_bad;
    }
  }
  if ((insn & 0x0fe00ed0) == 0x0c400a10) {  // two-register transfer
    if (!(insn & (1u << 20))) {
      mark_written(destmask, fm);
      if (!is_double) mark_written(destmask, fm + 1);
    }
    return vfp11_ls;
  }
  if ((insn & 0x0e100e00) == 0x0c100a00) {  // load
    const unsigned puw = ((insn >> 21) & 1) | ((insn >> 22) & 6);
    switch (puw) {
      case 2: case 3: case 5: {  // multiple load
        unsigned count = insn & 0xff;
        if (is_double) count >>= 1;
        for (unsigned i = 0; i < count; i++) mark_written(destmask, fd + int(i));
        return vfp11_ls;
      }
      case 4: case 6:
        mark_written(destmask, fd);
        return vfp11_ls;
      // 0 is no load encoding at all (the transfers were matched above);
      // a word from an input decodes safely as not a VFP instruction.
      default: return vfp11_bad;
    }
  }
  if ((insn & 0x0f100e10) == 0x0e000a10) {  // single-register transfer to VFP
    if (((insn >> 21) & 7) <= 1) mark_written(destmask, fn);
    return vfp11_ls;
  }
  return vfp11_bad;
}

bool olib_arm_vfp11_antidependency(uint32_t wmask, const int *regs, int numregs) {
  for (int i = 0; i < numregs; i++) {
    const int reg = regs[i];
    if (reg < 32 && (wmask & (uint32_t(1) << reg))) return true;
    if (reg >= 32 && reg < 48 && (wmask & (uint32_t(3) << (2 * (reg - 32))))) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// VFP11 scan.

namespace {

// The scan's state carried over the spans of one section.
struct vfp11_scan_state {
  unsigned mode;
  uint64_t candidate;
  uint32_t candidate_insn;
  int regs[3];
  int numregs;
};

bool vfp11_scan_span(olib_link_info *info, olib_section *sec, const uint8_t *contents, uint64_t start, uint64_t end,
                     int *state, void *data) {
  auto *s = static_cast<vfp11_scan_state *>(data);
  olib *obj = sec->owner;
  for (uint64_t i = start; i + 4 <= end; i += 4) {
    const uint32_t insn = uint32_t(obj->target->get_32(contents + i));
    uint32_t writemask = 0;
    int regs[3], numregs = 0;
    elf32_arm_vfp11_pipe pipe = olib_arm_vfp11_insn_decode(insn, &writemask, regs, &numregs);
    if (*state == 0) {
      if (pipe == vfp11_fmac || pipe == vfp11_ds) {
        s->candidate = i;
        s->candidate_insn = insn;
        std::copy(regs, regs + numregs, s->regs);
        s->numregs = numregs;
        *state = s->mode == vfp11_fix_vector ? 1 : 2;
      }
      continue;
    }
    if (pipe != vfp11_bad && olib_arm_vfp11_antidependency(writemask, s->regs, s->numregs)) {
      if (!record_erratum_veneer<elf32_arm_vfp11_erratum>(info, sec, s->candidate, s->candidate_insn,
                                                           VFP11_VENEER_SIZE))
        return false;
      *state = 0;
    } else if (*state == 1) {
      *state = 2;
    } else {
      // No hazard after the candidate: scan on from the word after it.
      *state = 0;
      if (s->candidate >= start && s->candidate < i) i = s->candidate;
    }
  }
  return true;
}

}  // namespace

bool olib_elf32_arm_vfp11_erratum_scan(olib *obj, olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (olib_link_relocatable(info) || !g || !is_arm_elf(obj) || g->vfp11_mode == vfp11_fix_none ||
      (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)))
    return true;
  if (g->vfp11_mode == vfp11_fix_default || !g->glue_owner ||
      !olib_get_section_by_name(g->glue_owner, ".vfp11_veneer")) {
    OLIB_ASSERT(false);
    return true;
  }
  vfp11_scan_state state{g->vfp11_mode, 0, 0, {}, 0};
  return elf32_arm_erratum_scan_sections(obj, info, ".vfp11_veneer", 'a', vfp11_scan_span, &state);
}

// ---------------------------------------------------------------------------
// After the final layout.

void olib_elf32_arm_vfp11_fix_veneer_locations(olib *obj, olib_link_info *info) {
  fix_veneer_locations<elf32_arm_vfp11_erratum>(obj, info);
}

void olib_elf32_arm_stm32l4xx_fix_veneer_locations(olib *obj, olib_link_info *info) {
  fix_veneer_locations<elf32_arm_stm32l4xx_erratum>(obj, info);
}

bool elf32_arm_write_erratum_veneers(olib_link_info *info) {
  elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
  if (!g || !g->glue_owner || olib_link_relocatable(info)) return true;
  bool ok = write_veneers<elf32_arm_vfp11_erratum>(info, g);
  return write_veneers<elf32_arm_stm32l4xx_erratum>(info, g) && ok;
}

void elf32_arm_write_erratum_branches(olib_link_info *info, olib_section *sec, uint8_t *contents) {
  elf32_arm_section_data *d = arm_data(sec);
  if (!d || !elf32_arm_hash_table(info)) return;
  write_branches<elf32_arm_vfp11_erratum>(sec, d, contents);
  write_branches<elf32_arm_stm32l4xx_erratum>(sec, d, contents);
}

uint32_t thumb2_b_w(int64_t offset) {
  const uint32_t s = uint32_t(offset >> 24) & 1;
  const uint32_t j1 = (~uint32_t(offset >> 23) & 1) ^ s;
  const uint32_t j2 = (~uint32_t(offset >> 22) & 1) ^ s;
  return 0xf0009000u | s << 26 | (uint32_t(offset >> 12) & 0x3ff) << 16 | j1 << 13 | j2 << 11 |
         (uint32_t(offset >> 1) & 0x7ff);
}
