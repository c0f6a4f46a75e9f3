// The Cortex-A8 Thumb-2 branch erratum: a 32-bit branch whose first half
// ends a 4 KiB page, that follows a 32-bit instruction other than a branch
// and whose target lies in the same page, can go to the wrong place.  Such
// a branch is redirected to a veneer outside the page that branches on to
// the real target.  The scan runs in every stub-sizing pass (the layout
// moves the branches); its fixes become stubs after the last pass, and the
// branches are rewritten when their sections are written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "olib/arm/elf32_arm_errata.h"

using namespace elfc;
using namespace elf32_arm;

namespace {

uint64_t output_address(const olib_section *s) { return s->output_section->vma + s->output_offset; }

bool same_page(uint64_t a, uint64_t b) { return (a & ~uint64_t(0xfff)) == (b & ~uint64_t(0xfff)); }

int64_t sign_extend(uint64_t v, unsigned bits) {
  const uint64_t m = uint64_t(1) << (bits - 1);
  v &= (m << 1) - 1;
  return int64_t((v ^ m) - m);
}

// Decides whether the branch `insn` at offset `i` of `sec` needs a veneer.
void examine_branch(elf32_arm_link_hash_table *htab, olib *obj, olib_section *sec, uint64_t i, uint32_t insn,
                    const std::vector<elf32_arm_a8_candidate> &candidates, std::vector<elf32_arm_a8_fix> *fixes) {
  const uint64_t base = output_address(sec);
  const uint64_t from = base + i;
  const bool is_bcc = (insn & 0xf800d000u) == 0xf0008000u;
  const bool is_bl = (insn & 0xf800d000u) == 0xf000d000u;
  const bool is_blx = (insn & 0xf800d000u) == 0xf000c000u;
  elf32_arm_stub_type kind = is_bcc ? arm_stub_a8_veneer_b_cond
                             : is_bl ? arm_stub_a8_veneer_bl
                             : is_blx ? arm_stub_a8_veneer_blx
                                      : arm_stub_a8_veneer_b;
  int64_t offset;
  if (is_bcc) {
    offset = sign_extend((insn & 0x7ff) << 1 | ((insn >> 16) & 0x3f) << 12 | ((insn >> 13) & 1) << 18 |
                             ((insn >> 11) & 1) << 19 | ((insn >> 26) & 1) << 20,
                         21);
  } else {
    const uint32_t s = (insn >> 26) & 1;
    const uint32_t i1 = ~(((insn >> 13) & 1) ^ s) & 1, i2 = ~(((insn >> 11) & 1) ^ s) & 1;
    offset = sign_extend((insn & 0x7ff) << 1 | ((insn >> 16) & 0x3ff) << 12 | i2 << 22 | i1 << 23 | s << 24, 25);
    if (is_blx) offset &= ~int64_t(3);
  }
  auto found = std::lower_bound(candidates.begin(), candidates.end(), from,
                                [](const elf32_arm_a8_candidate &c, uint64_t at) { return c.from < at; });
  const elf32_arm_a8_candidate *cand = found != candidates.end() && found->from == from ? &*found : nullptr;
  if (cand && cand->leave_alone) return;
  bool to_arm = false;
  if (cand && cand->r_type == R_ARM_THM_CALL)
    to_arm = cand->branch_type == branch_to_arm || (cand->through_plt && !elf32_arm_using_thumb_only(htab));
  if (htab->use_blx) {
    if (kind == arm_stub_a8_veneer_bl && cand && to_arm) kind = arm_stub_a8_veneer_blx;
    if (kind == arm_stub_a8_veneer_blx && cand && !to_arm) kind = arm_stub_a8_veneer_bl;
  }
  uint64_t pc = from + 4;
  if (kind == arm_stub_a8_veneer_blx) pc &= ~uint64_t(3);
  if (cand) offset = int64_t(cand->destination - pc);
  uint64_t target = pc + uint64_t(offset);
  // Thumb code that does not switch with BLX enters a PLT entry at the
  // Thumb prologue before it, as relocation sends it.
  if (cand && cand->through_plt && kind != arm_stub_a8_veneer_blx && !elf32_arm_using_thumb_only(htab)) target -= 4;
  if (!same_page(target, from)) return;
  elf32_arm_a8_fix fix{};
  fix.input = obj;
  fix.section = sec;
  fix.offset = i;
  fix.target_offset = target - base;
  fix.orig_insn = insn;
  fix.stub_type = kind;
  fix.branch_type = kind == arm_stub_a8_veneer_blx ? branch_to_arm : branch_to_thumb;
  fixes->push_back(fix);
}

}  // namespace

bool elf32_arm_cortex_a8_scan(olib *obj, olib_link_info *info, std::vector<elf32_arm_a8_candidate> *candidates,
                              std::vector<elf32_arm_a8_fix> *fixes) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !is_arm_elf(obj) || !olib_is_elf(obj)) return true;
  std::sort(candidates->begin(), candidates->end(),
            [](const elf32_arm_a8_candidate &a, const elf32_arm_a8_candidate &b) { return a.from < b.from; });
  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    auto *d = static_cast<elf32_arm_section_data *>(sec->format_data);
    if (!d || d->mapcount == 0 || d->mapcount == ~0u) continue;
    const elf_internal_shdr &hdr = elf_section_data_of(sec)->this_hdr;
    if (hdr.sh_type != SHT_PROGBITS || !(hdr.sh_flags & SHF_EXECINSTR) || (sec->flags & SEC_EXCLUDE) ||
        !sec->output_section || olib_is_abs_section(sec->output_section) || (sec->flags & SEC_LINKER_CREATED))
      continue;
    uint8_t *owned = nullptr;
    const uint8_t *contents = sec->contents;
    if (!contents) {
      if (!olib_malloc_and_get_section(obj, sec, &owned)) return false;
      contents = owned;
    }
    const uint64_t base = output_address(sec);
    std::sort(d->map, d->map + d->mapcount, [](const elf32_arm_section_map &a, const elf32_arm_section_map &b) {
      return a.vma != b.vma ? a.vma < b.vma : a.type < b.type;
    });
    for (unsigned m = 0; m < d->mapcount; m++) {
      if (d->map[m].type != 't') continue;
      const uint64_t start = d->map[m].vma;
      const uint64_t end = std::min<uint64_t>(m + 1 < d->mapcount ? d->map[m + 1].vma : sec->size, sec->size);
      if (start >= end || same_page(base + start, base + end)) continue;
      bool last_was_32bit = false, last_was_branch = false;
      for (uint64_t i = start; i + 2 <= end;) {
        const uint32_t h = uint32_t(obj->target->get_16(contents + i));
        if ((h & 0xe000) != 0xe000 || (h & 0x1800) == 0 || i + 4 > end) {
          last_was_32bit = last_was_branch = false;
          i += 2;
          continue;
        }
        const uint32_t insn = h << 16 | uint32_t(obj->target->get_16(contents + i + 2));
        const bool is_b = (insn & 0xf800d000u) == 0xf0009000u;
        const bool is_bl = (insn & 0xf800d000u) == 0xf000d000u;
        const bool is_blx = (insn & 0xf800d000u) == 0xf000c000u;
        const bool is_bcc = (insn & 0xf800d000u) == 0xf0008000u && (insn & 0x07f00000u) != 0x03800000u;
        const bool is_branch = is_b || is_bl || is_blx || is_bcc;
        if (((base + i) & 0xfff) == 0xffe && is_branch && last_was_32bit && !last_was_branch)
          examine_branch(htab, obj, sec, i, insn, *candidates, fixes);
        last_was_32bit = true;
        last_was_branch = is_branch;
        i += 4;
      }
    }
    std::free(owned);
  }
  return true;
}

namespace {

struct a8_branch_walk {
  olib_section *section;  // only its branches, or every section when null
  uint8_t *contents;
  bool ok = true;
};

// The rewritten branch of a veneered instruction, or 0 when the veneer
// cannot serve it (reported when `report`).
uint32_t branch_to_veneer(elf32_arm_stub_hash_entry *stub, bool report) {
  olib_section *sec = stub->target_section;
  uint64_t from = output_address(sec) + stub->source_value;
  if (stub->stub_type == arm_stub_a8_veneer_blx) from &= ~uint64_t(3);
  const uint64_t veneer = output_address(stub->stub_section) + stub->stub_offset;
  if (same_page(from, veneer)) {
    if (report) _olib_error_handler("%pB: error: Cortex-A8 erratum stub is allocated in unsafe location", sec->owner);
    return 0;
  }
  const int64_t offset = int64_t(veneer - from - 4);
  if (offset < -16777216 || offset > 16777214) {
    if (report)
      _olib_error_handler("%pB: error: Cortex-A8 erratum stub out of range (input file too large)", sec->owner);
    return 0;
  }
  // BLX keeps the J1 and J2 bits of its offset like the others: fixing
  // them to 1 would send a veneer more than 4 MiB away astray.
  const uint32_t base = stub->stub_type == arm_stub_a8_veneer_bl    ? 0xf000d000u
                        : stub->stub_type == arm_stub_a8_veneer_blx ? 0xf000c000u
                                                                    : 0xf0009000u;
  return (thumb2_b_w(offset) & ~0xf000d000u) | base;
}

bool visit_a8_branch(elf32_arm_stub_hash_entry *stub, void *data) {
  auto *walk = static_cast<a8_branch_walk *>(data);
  if (stub->stub_type < arm_stub_a8_veneer_b_cond || stub->stub_type > arm_stub_a8_veneer_blx) return true;
  if (walk->section && stub->target_section != walk->section) return true;
  if (stub->stub_offset == ~uint64_t(0) || !stub->target_section->output_section ||
      !stub->stub_section->output_section) {
    walk->ok = false;
    return true;
  }
  const uint32_t insn = branch_to_veneer(stub, walk->section == nullptr);
  if (insn == 0) {
    walk->ok = false;
    return true;
  }
  if (walk->contents && stub->source_value <= walk->section->size && walk->section->size - stub->source_value >= 4) {
    olib *obj = walk->section->owner;
    obj->target->put_16(insn >> 16, walk->contents + stub->source_value);
    obj->target->put_16(insn & 0xffff, walk->contents + stub->source_value + 2);
  }
  return true;
}

}  // namespace

bool elf32_arm_check_a8_branches(olib_link_info *info) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !htab->cortex_a8_fix) return true;
  a8_branch_walk walk{nullptr, nullptr};
  elf32_arm_stub_traverse(htab, visit_a8_branch, &walk);
  return walk.ok;
}

void elf32_arm_write_a8_branches(olib_link_info *info, olib_section *sec, uint8_t *contents) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !htab->cortex_a8_fix) return;
  a8_branch_walk walk{sec, contents};
  elf32_arm_stub_traverse(htab, visit_a8_branch, &walk);
}
