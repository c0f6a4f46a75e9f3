// Long-branch stubs: a branch that cannot reach its target goes to a small
// piece of code placed next to its group of input sections, which reaches
// the target with a long or mode-switching jump.  The emulation groups the
// code sections, sizes the stubs until no pass adds one, and has them
// written once the layout is final; relocation processing then points each
// branch at its stub.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "olib/arm/elf32_arm_errata.h"
#include "olib/arm/elf32_arm_link.h"

using namespace elfc;
using namespace elf32_arm;

// Stubs by name; an ordered map keeps the traversal (and so the placement)
// stable within a link.
struct elf32_arm_stub_table {
  // The key is what stub_name builds, except for secure-gateway veneers (the bare symbol name) and
  // Cortex-A8 veneers ("section:offset" in hex). Map nodes do not move on insertion, so pointers
  // to entries, such as a symbol's stub_cache, stay good while later stubs are added.
  std::map<std::string, elf32_arm_stub_hash_entry> stubs;
};

namespace {

constexpr elf32_arm_insn_sequence T16(uint64_t v) { return {v, insn_thumb16, 0, 0}; }
// A relocation type of 0 means the word is complete as it stands. Otherwise elf32_arm_build_stubs
// fills its field from the stub's target plus the addend.
constexpr elf32_arm_insn_sequence T32(uint64_t v, uint32_t r = 0, int32_t a = 0) { return {v, insn_thumb32, r, a}; }
constexpr elf32_arm_insn_sequence ARM(uint64_t v, uint32_t r = 0, int32_t a = 0) { return {v, insn_arm, r, a}; }
constexpr elf32_arm_insn_sequence DATA(uint32_t r, int32_t a) { return {0, insn_data, r, a}; }

// ldr pc, [pc, #-4]: ARM code reads pc as its own address plus 8, so at 0x1000 the load takes the
// word at 0x1004, right behind it. Loading pc changes to Thumb on bit 0 of the address only from
// ARMv5T on, so a change of state before that needs the next template.
constexpr elf32_arm_insn_sequence long_branch_any_any[] = {ARM(0xe51ff004), DATA(R_ARM_ABS32, 0)};
// ldr ip, [pc]; bx ip; then the address. The load at offset 0 reads offset 8, just past the bx.
constexpr elf32_arm_insn_sequence long_branch_v4t_arm_thumb[] = {ARM(0xe59fc000), ARM(0xe12fff1c),
                                                                 DATA(R_ARM_ABS32, 0)};
// The 16-bit literal load reaches only r0-r7, so r0 is pushed, carries the address into ip and is
// popped again before bx ip. The load at offset 2 sees pc as 4 (6 rounded down to a word) and adds
// 8, so the address must lie at offset 12; the nop pads up to it.
constexpr elf32_arm_insn_sequence long_branch_thumb_only[] = {T16(0xb401), T16(0x4802), T16(0x4684), T16(0xbc01),
                                                              T16(0x4760), T16(0xbf00), DATA(R_ARM_ABS32, 0)};
// bx pc at offset 0 jumps to offset 4 with bit 0 clear, which enters ARM state there. This works
// only when the stub starts on a word boundary. The halfword after it is a branch back to the bx
// and merely fills the word.
constexpr elf32_arm_insn_sequence long_branch_v4t_thumb_thumb[] = {T16(0x4778), T16(0xe7fd), ARM(0xe59fc000),
                                                                   ARM(0xe12fff1c), DATA(R_ARM_ABS32, 0)};
constexpr elf32_arm_insn_sequence long_branch_v4t_thumb_arm[] = {T16(0x4778), T16(0xe7fd), ARM(0xe51ff004),
                                                                 DATA(R_ARM_ABS32, 0)};
// The -8 cancels the ARM pipeline offset, so the branch field holds the distance from the
// instruction's address plus 8 to the target.
constexpr elf32_arm_insn_sequence short_branch_v4t_thumb_arm[] = {T16(0x4778), T16(0xe7fd),
                                                                  ARM(0xea000000, R_ARM_JUMP24, -8)};
// The data word holds a distance, so the stub needs no absolute address. The add at offset 4 reads
// pc as 12, while the word sits at offset 8; the addend -4 makes it target - 4 - 8 = target - 12,
// and 12 plus that is the target.
constexpr elf32_arm_insn_sequence long_branch_any_arm_pic[] = {ARM(0xe59fc000), ARM(0xe08ff00c),
                                                               DATA(R_ARM_REL32, -4)};
// Here the add reads pc as 12 and the data word is at offset 12 itself, so the addend is 0. The
// address goes through ip and a bx so that bit 0 can select Thumb state.
constexpr elf32_arm_insn_sequence long_branch_any_thumb_pic[] = {ARM(0xe59fc004), ARM(0xe08fc00c), ARM(0xe12fff1c),
                                                                 DATA(R_ARM_REL32, 0)};
constexpr elf32_arm_insn_sequence long_branch_v4t_thumb_thumb_pic[] = {
    T16(0x4778), T16(0xe7fd), ARM(0xe59fc004), ARM(0xe08fc00c), ARM(0xe12fff1c), DATA(R_ARM_REL32, 0)};
constexpr elf32_arm_insn_sequence long_branch_v4t_arm_thumb_pic[] = {ARM(0xe59fc004), ARM(0xe08fc00c),
                                                                     ARM(0xe12fff1c), DATA(R_ARM_REL32, 0)};
// The add at offset 8 reads pc as 16 and the word lies at 12, hence the addend -4: 16 + (target -
// 4 - 12) is the target.
constexpr elf32_arm_insn_sequence long_branch_v4t_thumb_arm_pic[] = {T16(0x4778), T16(0xe7fd), ARM(0xe59fc000),
                                                                     ARM(0xe08cf00f), DATA(R_ARM_REL32, -4)};
// mov ip, pc at offset 4 yields 8, and the data word at offset 12 holds target + 4 - 12, that is
// target - 8; their sum in ip is the target. Inserting or dropping an instruction shifts both
// offsets and needs another addend.
constexpr elf32_arm_insn_sequence long_branch_thumb_only_pic[] = {T16(0xb401), T16(0x4802), T16(0x46fc), T16(0x4484),
                                                                  T16(0xbc01), T16(0x4760), DATA(R_ARM_REL32, 4)};
// The same arithmetic as the plain position-independent ARM stub, but through r1, so ip is left as
// the caller had it.
constexpr elf32_arm_insn_sequence long_branch_any_tls_pic[] = {ARM(0xe59f1000), ARM(0xe08ff001),
                                                               DATA(R_ARM_REL32, -4)};
constexpr elf32_arm_insn_sequence long_branch_v4t_thumb_tls_pic[] = {T16(0x4778), T16(0xe7fd), ARM(0xe59f1000),
                                                                     ARM(0xe081f00f), DATA(R_ARM_REL32, -4)};
// Cortex-A8 veneers: a conditional one skips to the branch back when the
// condition (copied from the veneered branch) fails.
constexpr elf32_arm_insn_sequence a8_veneer_b_cond[] = {{0xd001, insn_thumb16, 0, 1},
                                                        T32(0xf000b800, R_ARM_THM_JUMP24, -4),
                                                        T32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// Serves both the B and the BL veneer: a redirected BL has set lr before it gets here, so the
// veneer itself must jump without linking.
constexpr elf32_arm_insn_sequence a8_veneer_b[] = {T32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// BLX arrives in ARM state, so this veneer is one ARM branch and has to lie on a word boundary.
constexpr elf32_arm_insn_sequence a8_veneer_blx[] = {ARM(0xea000000, R_ARM_JUMP24, -8)};
// A secure-gateway veneer: SG, then on to the entry function.
constexpr elf32_arm_insn_sequence cmse_branch_thumb_only[] = {T32(0xe97fe97f), T32(0xf000b800, R_ARM_THM_JUMP24, -4)};
// ldr.w pc, [pc, #-0]: Thumb reads pc as the address plus 4, rounded down to a word, so the
// address word must follow directly and the stub must be word-aligned.
constexpr elf32_arm_insn_sequence long_branch_thumb2_only[] = {T32(0xf85ff000), DATA(R_ARM_ABS32, 0)};
// Builds the address in ip from two immediates, so nothing is read as data from the code section.
// That is what a section marked SHF_ARM_PURECODE requires.
constexpr elf32_arm_insn_sequence long_branch_thumb2_only_pure[] = {
    T32(0xf2400c00, R_ARM_THM_MOVW_ABS_NC, 0), T32(0xf2c00c00, R_ARM_THM_MOVT_ABS, 0), T16(0x4760)};

// A null `seq` with a count of 0 marks a stub type without a template: its size comes out as 0,
// and elf32_arm_build_stubs refuses to write such an entry.
struct stub_def {
  const elf32_arm_insn_sequence *seq;
  int count;
};
#define DEF(t) {t, int(sizeof t / sizeof t[0])}
// Indexed by the numeric value of elf32_arm_stub_type, so the rows must keep the order of that
// enumeration. A type added there needs its row at the same position here, and the array bound
// raised.
constexpr stub_def stub_definitions[24] = {
    {nullptr, 0},
    DEF(long_branch_any_any),
    DEF(long_branch_v4t_arm_thumb),
    DEF(long_branch_thumb_only),
    DEF(long_branch_v4t_thumb_thumb),
    DEF(long_branch_v4t_thumb_arm),
    DEF(short_branch_v4t_thumb_arm),
    DEF(long_branch_any_arm_pic),
    DEF(long_branch_any_thumb_pic),
    DEF(long_branch_v4t_thumb_thumb_pic),
    DEF(long_branch_v4t_arm_thumb_pic),
    DEF(long_branch_v4t_thumb_arm_pic),
    DEF(long_branch_thumb_only_pic),
    DEF(long_branch_any_tls_pic),
    DEF(long_branch_v4t_thumb_tls_pic),
    {nullptr, 0},
    {nullptr, 0},
    DEF(cmse_branch_thumb_only),
    DEF(a8_veneer_b_cond),
    DEF(a8_veneer_b),
    DEF(a8_veneer_b),
    DEF(a8_veneer_blx),
    DEF(long_branch_thumb2_only),
    DEF(long_branch_thumb2_only_pure),
};
#undef DEF

// Returns the unrounded byte size of a stub; callers round it up to a multiple of 8. Either output
// pointer may be null. A type beyond the table falls back to row 0, giving size 0 and a null
// template.
int find_stub_size_and_template(elf32_arm_stub_type type, const elf32_arm_insn_sequence **seq, int *count) {
  const stub_def &d = stub_definitions[unsigned(type) < std::size(stub_definitions) ? unsigned(type) : 0u];
  int size = 0;
  // Only 16-bit Thumb instructions take two bytes. The conditional Cortex-A8 veneer, for instance,
  // is 2 + 4 + 4 = 10 bytes.
  for (int i = 0; i < d.count; i++) size += d.seq[i].kind == insn_thumb16 ? 2 : 4;
  if (seq) *seq = d.seq;
  if (count) *count = d.count;
  return size;
}

constexpr auto output_address = elf32_arm_output_address;

unsigned proc_attr(olib *output, int tag) { return olib_elf_get_obj_attr_int(output, OBJ_ATTR_PROC, tag); }

// The profile recorded in the output's attributes decides when there is one. The architecture
// number is consulted only when the profile is 0.
bool using_thumb_only(elf32_arm_link_hash_table *htab) {
  olib *out = htab->output_object;
  unsigned profile = proc_attr(out, Tag_CPU_arch_profile);
  if (profile != 0) return profile == 'M';
  unsigned arch = proc_attr(out, Tag_CPU_arch);
  return arch == 11 || arch == 12 || arch == 13 || arch == 16 || arch == 17 || arch == 21;
}

bool using_thumb2(elf32_arm_link_hash_table *htab) {
  olib *out = htab->output_object;
  unsigned isa = proc_attr(out, Tag_THUMB_ISA_use);
  if (isa != 0) return isa == 2;
  unsigned arch = proc_attr(out, Tag_CPU_arch);
  return arch == 8 || arch == 10 || arch == 13 || arch == 14 || arch == 15 || arch == 17 || arch == 21;
}

bool is_thumb_branch(unsigned r_type) {
  return r_type == R_ARM_THM_CALL || r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19;
}

// The 32-bit Thumb branches the Cortex-A8 workaround may redirect.
bool is_a8_branch(unsigned r_type) { return is_thumb_branch(r_type) || r_type == R_ARM_THM_XPC22; }

// Notes, once the relocation's examination ends whichever way, what
// sizing found about a branch the Cortex-A8 scan may redirect.  Until a
// destination is known the branch is left alone: it has none the scan
// could use (an undefined target without PLT entry becomes a no-op).
struct a8_candidate_note {
  std::vector<elf32_arm_a8_candidate> *out;  // null: not such a branch
  elf32_arm_a8_candidate record;
  // Runs at each way out of the loop body, including the many `continue`s, so what sizing learns
  // must be stored in `record` before the iteration is left. The vector has to outlive the note.
  ~a8_candidate_note() {
    if (out) out->push_back(record);
  }
};

bool is_arm_branch(unsigned r_type) {
  return r_type == R_ARM_CALL || r_type == R_ARM_JUMP24 || r_type == R_ARM_PLT32;
}

// The owner is tested first because the section header data read here exists only for ELF objects.
bool purecode(olib_section *sec) {
  return olib_is_elf(sec->owner) && (elf_section_data_of(sec)->this_hdr.sh_flags & SHF_ARM_PURECODE) != 0;
}

// The key of a stub: a global target by its name, a local one by its
// section and symbol index; the caller's group, the addend and the kind
// complete it.
std::string stub_name(const olib_section *group, const elf32_arm_link_hash_entry *h, const olib_section *target,
                      uint64_t r_symndx, int64_t addend, elf32_arm_stub_type type) {
  // Large enough for the hexadecimal fields and the type; a symbol name, which can have any
  // length, is joined in a std::string instead.
  char buf[80];
  if (h) {
    std::snprintf(buf, sizeof buf, "%08x_", unsigned(group->id));
    std::string name = buf;
    name += h->root.root.root.string;
    // Group 0x12, symbol memcpy, addend -4 and type 3 give "00000012_memcpy+fffffffc_3". Branches
    // of one group that agree on all of these share a stub.
    std::snprintf(buf, sizeof buf, "+%x_%d", unsigned(addend), int(type));
    return name + buf;
  }
  // The addend belongs in the key because branches through a section symbol differ only by it: two
  // functions of one section have the same symbol index but need separate stubs.
  std::snprintf(buf, sizeof buf, "%08x_%x:%x+%x_%d", unsigned(group->id), target ? unsigned(target->id) : 0u,
                unsigned(r_symndx), unsigned(addend), int(type));
  return buf;
}

// The stub section serving `input_section`, made after the group's link
// section on first use.
olib_section *create_or_find_stub_sec(olib_section *input_section, elf32_arm_link_hash_table *htab) {
  // The group array was sized by elf32_arm_setup_section_lists from the highest section id at that
  // time. A section with a higher id has no slot in it.
  if (input_section->id > htab->top_id) return nullptr;
  elf32_arm_stub_group &slot = htab->stub_groups[input_section->id];
  olib_section *link = slot.link_section;
  if (!link || link->id > htab->top_id) return nullptr;
  if (slot.stub_section) return slot.stub_section;
  // The slot of the link section holds the group's one stub section. Each member's own slot copies
  // the pointer on first use, so later calls return early.
  elf32_arm_stub_group &group = htab->stub_groups[link->id];
  if (!group.stub_section) {
    // ".text" becomes ".text.__stub". The suffix matters: sizing and building recognise stub
    // sections by searching for it in the name.
    std::string name = std::string(link->name) + ".__stub";
    // The characters are copied into the stub object's memory because the std::string ends with
    // this block.
    auto *copy = static_cast<char *>(olib_alloc(htab->stub_object, name.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, name.c_str(), name.size() + 1);
    group.stub_section = htab->add_stub_section(copy, link->output_section, link, 3);
    if (!group.stub_section) return nullptr;
    link->output_section->flags |= SEC_ALLOC | SEC_LOAD | SEC_READONLY | SEC_CODE | SEC_HAS_CONTENTS | SEC_RELOC |
                                   SEC_IN_MEMORY | SEC_KEEP;
  }
  slot.stub_section = group.stub_section;
  return group.stub_section;
}

// The branch's target without the in-place adjustment for the pipeline:
// the destination a branch to `s` + `addend` reaches.
uint64_t branch_destination(unsigned r_type, uint64_t s, int64_t addend) {
  // An in-place addend already contains the pipeline offset, -4 for Thumb and -8 for ARM. A plain
  // Thumb call to 0x8000 has addend -4, and 0x8000 - 4 + 4 gives back 0x8000.
  return s + uint64_t(addend) + (is_a8_branch(r_type) || r_type == R_ARM_THM_TLS_CALL ? 4 : 8);
}

// A TLS descriptor call that stays a call: in a shared object (or for an
// undefined weak variable) when the variable has a descriptor.
bool kept_tls_call(olib_link_info *info, olib *obj, elf_link_hash_entry *h, uint64_t r_symndx) {
  if (h) {
    h = elf_follow_link(h);
    return (olib_link_dll(info) || h->root.type == olib_link_hash_undefweak) &&
           (elf32_arm_entry(h)->tls_type & GOT_TLS_GDESC);
  }
  // Local symbols have no hash entry, so their TLS kinds come from the object's array, indexed by
  // symbol number. The array can be null.
  const unsigned char *kinds = static_cast<elf32_arm_obj_tdata *>(obj->private_data)->local_got_tls_type;
  return olib_link_dll(info) && kinds && (kinds[r_symndx] & GOT_TLS_GDESC);
}

}  // namespace

bool arm_stub_is_thumb(elf32_arm_stub_type t) {
  switch (t) {
    case arm_stub_long_branch_thumb_only: case arm_stub_long_branch_v4t_thumb_arm:
    case arm_stub_short_branch_v4t_thumb_arm: case arm_stub_long_branch_v4t_thumb_arm_pic:
    case arm_stub_long_branch_thumb_only_pic: case arm_stub_long_branch_v4t_thumb_tls_pic:
    case arm_stub_cmse_branch_thumb_only: case arm_stub_long_branch_thumb2_only:
    case arm_stub_long_branch_thumb2_only_pure:
      return true;
    default: return false;
  }
}

bool elf32_arm_using_thumb_only(elf32_arm_link_hash_table *htab) { return using_thumb_only(htab); }

namespace {

void warn_pure_code_veneer(olib_section *input_section, const char *name) {
  // A null name means the caller wants no message; elf32_arm_size_stubs passes one in every pass
  // but the first.
  if (name && purecode(input_section))
    _olib_error_handler("%pB(%pA): warning: long branch veneers used in section with SHF_ARM_PURECODE section "
                        "attribute is only supported for M-profile targets that implement the movw instruction",
                        input_section->owner, input_section);
}

}  // namespace

// Objects of old ABIs call across the instruction sets correctly only
// when they were built for interworking.
void elf32_arm_warn_no_interworking(olib *caller, olib_section *target_section, const char *name, const char *from,
                                    const char *to) {
  if (!name || !target_section || !target_section->owner) return;
  olib *owner = target_section->owner;
  if (!olib_is_elf(owner) || (owner->flags & OLIB_LINKER_CREATED) || !elf_elfheader(owner)) return;
  const unsigned flags = elf_elfheader(owner)->e_flags;
  // The top byte of e_flags is the EABI version: 0x05000000 gives 5, which needs no warning. Below
  // version 4 the object must carry the interworking flag.
  if ((flags & EF_ARM_EABIMASK) >> 24 >= 4 || (flags & EF_ARM_INTERWORK)) return;
  _olib_error_handler("%pB(%s): warning: interworking not enabled; first occurrence: %pB: %s call to %s", owner,
                      name, caller, from, to);
}

// Decides whether a branch needs a stub and which one, from its distance, the instruction sets at
// both ends, position independence and the architecture. arm_stub_none means the branch can go
// directly. `destination` comes from branch_destination, without the pipeline offset.
// `*branch_type` is both read and written: it can change to Thumb, and only when a stub is chosen.
elf32_arm_stub_type arm_type_of_stub(olib_link_info *info, olib_section *input_section, unsigned r_type,
                                     uint64_t r_offset, unsigned *branch_type, uint64_t destination,
                                     olib_section *target_section, const char *name) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || *branch_type == branch_long || !input_section->output_section) return arm_stub_none;
  unsigned bt = *branch_type;
  const bool thumb_only = using_thumb_only(htab);
  const bool thumb2 = using_thumb2(htab);
  const unsigned arch = proc_attr(htab->output_object, Tag_CPU_arch);
  const bool thumb2_bl = arch == 8 || arch >= 10;
  const bool thumb2_movw = thumb2 || arch == 16;
  const bool pic = olib_link_pic(info) || htab->pic_veneers;
  // The distance is from the branch's own address, not from its pc. The limits below therefore
  // include the pipeline offset: a Thumb-2 BL encodes at most 0xfffffe forwards, and 0xfffffe + 4
  // is the 0x1000002 tested.
  const int64_t off = int64_t(destination - (output_address(input_section) + r_offset));
  elf32_arm_stub_type type = arm_stub_none;

  // A core without ARM state has only Thumb destinations, so a target marked as ARM is handled as
  // Thumb.
  if (thumb_only && is_thumb_branch(r_type) && bt == branch_to_arm) bt = branch_to_thumb;
  // A TLS descriptor call goes to the ARM trampoline in .plt.
  const bool thumb_tls_call = r_type == R_ARM_THM_TLS_CALL;
  // A branch through a PLT entry reaches ARM code that it may enter.
  const bool through_plt =
      target_section && (target_section == htab->root.splt || target_section == htab->root.iplt);
  if (is_thumb_branch(r_type) || thumb_tls_call) {
    // A stub is for what the branch cannot reach, and for ARM code that a
    // Thumb branch other than a call with BLX cannot switch to.
    bool far = thumb2_bl ? (off < -0xfffffc || off > 0x1000002) : (off < -0x3ffffc || off > 0x400002);
    // The conditional branch reaches only about 1 MiB: 0xffffe + 4 = 0x100002 forwards and
    // -0x100000 + 4 = -0xffffc backwards.
    if (thumb2 && r_type == R_ARM_THM_JUMP19 && (off < -0xffffc || off > 0x100002)) far = true;
    // BL can become BLX where the core has it, but B.W and the conditional branch have no form
    // that changes state, so they need a stub however near the ARM target is.
    const bool to_arm = bt == branch_to_arm && !through_plt &&
                        (((r_type == R_ARM_THM_CALL || thumb_tls_call) && !htab->use_blx) ||
                         r_type == R_ARM_THM_JUMP24 || r_type == R_ARM_THM_JUMP19);
    // The TLS trampoline is ARM code inside .plt, which `to_arm` leaves out through `through_plt`.
    // The last test therefore gives a descriptor call its stub when there is no BLX.
    if (!far && !to_arm && !(thumb_tls_call && !htab->use_blx)) return arm_stub_none;
    // A call made with BLX enters the stub in ARM state, so the stub may start with ARM code.
    // Other branches arrive in Thumb state and need a template that begins with bx pc.
    const bool blx_call = r_type == R_ARM_THM_CALL && htab->use_blx;
    if (bt == branch_to_thumb) {
      if (!thumb_only) {
        warn_pure_code_veneer(input_section, name);
        type = pic ? (blx_call ? arm_stub_long_branch_any_thumb_pic : arm_stub_long_branch_v4t_thumb_thumb_pic)
                   : (blx_call ? arm_stub_long_branch_any_any : arm_stub_long_branch_v4t_thumb_thumb);
      } else if (thumb2_movw && purecode(input_section)) {
        // Chosen before the position-independent case is looked at: with movw available, a
        // pure-code section gets the stub that holds no data word.
        type = arm_stub_long_branch_thumb2_only_pure;
      } else {
        warn_pure_code_veneer(input_section, name);
        type = pic ? arm_stub_long_branch_thumb_only_pic
                   : (thumb2 ? arm_stub_long_branch_thumb2_only : arm_stub_long_branch_thumb_only);
      }
    } else {
      warn_pure_code_veneer(input_section, name);
      elf32_arm_warn_no_interworking(input_section->owner, target_section, name, "Thumb", "ARM");
      if (thumb_tls_call && pic)
        type = htab->use_blx ? arm_stub_long_branch_any_tls_pic : arm_stub_long_branch_v4t_thumb_tls_pic;
      else if (pic)
        type = blx_call ? arm_stub_long_branch_any_arm_pic : arm_stub_long_branch_v4t_thumb_arm_pic;
      else if (blx_call)
        type = arm_stub_long_branch_any_any;
      else
        // Within the reach of an ARM branch from the stub: bx pc, then b.
        type = off >= -0x3ffffc && off <= 0x400002 ? arm_stub_short_branch_v4t_thumb_arm
                                                   : arm_stub_long_branch_v4t_thumb_arm;
    }
  } else if (is_arm_branch(r_type) || r_type == R_ARM_TLS_CALL) {
    warn_pure_code_veneer(input_section, name);
    if (bt == branch_to_thumb) {
      elf32_arm_warn_no_interworking(input_section->owner, target_section, name, "ARM", "Thumb");
      // Only BLX switches to Thumb code: jumps and calls without BLX take
      // a stub whatever the distance.
      const bool switching = (r_type == R_ARM_CALL && !htab->use_blx) || r_type == R_ARM_JUMP24 ||
                             r_type == R_ARM_PLT32;
      // BLX can also address the odd halfword of an ARM word, so the forward limit is two bytes
      // beyond that of BL: 0x1fffffc + 8 + 2 = 0x2000006.
      if (!switching && off >= -0x1fffff8 && off <= 0x2000006) return arm_stub_none;
      // With BLX on the core, a load into pc also changes state, so the short two-word stub will
      // do. Without it the address must go through ip and bx.
      type = pic ? (htab->use_blx ? arm_stub_long_branch_any_thumb_pic : arm_stub_long_branch_v4t_arm_thumb_pic)
                 : (htab->use_blx ? arm_stub_long_branch_any_any : arm_stub_long_branch_v4t_arm_thumb);
    } else {
      // The state does not change here, so distance alone decides. The largest forward offset,
      // 0x1fffffc, plus 8 is 0x2000004.
      if (off >= -0x1fffff8 && off <= 0x2000004) return arm_stub_none;
      type = !pic ? arm_stub_long_branch_any_any
                  : r_type == R_ARM_TLS_CALL ? arm_stub_long_branch_any_tls_pic : arm_stub_long_branch_any_arm_pic;
    }
  }
  // Left untouched when no stub is needed, so the caller's value still describes the real target.
  if (type != arm_stub_none) *branch_type = bt;
  return type;
}

// Returns 1 when ready, 0 when the link has no ARM hash table and -1 when memory runs out. It
// comes first; elf32_arm_next_input_section is then called for the input sections, and
// elf32_arm_size_stubs groups them.
int elf32_arm_setup_section_lists(olib *output, olib_link_info *info) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab) return 0;
  uint32_t top_id = 0;
  for (olib *obj = info->inputs; obj; obj = obj->link_next)
    for (olib_section *s = obj->sections; s; s = s->next) top_id = std::max(top_id, s->id);
  // Freeing the earlier array lets the setup run again for a new layout. The stub table, in
  // contrast, is kept if it exists.
  std::free(htab->stub_groups);
  htab->stub_groups = static_cast<elf32_arm_stub_group *>(std::calloc(size_t(top_id) + 1, sizeof(elf32_arm_stub_group)));
  if (!htab->stub_groups) return -1;
  htab->top_id = top_id;
  int top_index = 0;
  for (olib_section *s = output->sections; s; s = s->next) top_index = std::max(top_index, int(s->index));
  std::free(htab->input_lists);
  htab->input_lists = static_cast<olib_section **>(std::calloc(size_t(top_index) + 1, sizeof(olib_section *)));
  if (!htab->input_lists) return -1;
  htab->top_index = top_index;
  // Two markers share this array: the absolute section means that the output section takes no
  // stubs, and null means a code section whose list is still empty.
  for (int i = 0; i <= top_index; i++) htab->input_lists[i] = olib_abs_section_ptr;
  for (olib_section *s = output->sections; s; s = s->next)
    if (s->flags & SEC_CODE) htab->input_lists[s->index] = nullptr;
  if (!htab->stub_table) htab->stub_table = new (std::nothrow) elf32_arm_stub_table;
  return htab->stub_table ? 1 : -1;
}

// Expects the input sections of an output section in placement order, since grouping measures
// distances along that order. It does nothing before setup or once the lists have been consumed.
void elf32_arm_next_input_section(olib_link_info *info, olib_section *isec) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !htab->input_lists || !isec->output_section || isec->id > htab->top_id) return;
  if (int(isec->output_section->index) > htab->top_index) return;
  olib_section **list = &htab->input_lists[isec->output_section->index];
  if (*list == olib_abs_section_ptr || !(isec->flags & SEC_CODE)) return;
  // Pushed on the front: the list runs in reverse placement order until
  // grouping turns it round; link_section holds the previous entry.
  htab->stub_groups[isec->id].link_section = *list;
  *list = isec;
}

namespace {

// Cuts each output section's code into groups and records for each member the section its stubs
// are placed behind. While it works, link_section changes its meaning from "neighbour in the list"
// to "link section of my group", so a neighbour must be read before the field is overwritten.
void group_sections(elf32_arm_link_hash_table *htab, uint64_t group_size, bool stubs_always_after) {
  for (int i = 0; i <= htab->top_index; i++) {
    olib_section *tail = htab->input_lists[i];
    if (tail == nullptr || tail == olib_abs_section_ptr) continue;
    // Reverse into placement order, chained through link_section.
    olib_section *head = nullptr;
    // Three sections A, B, C were pushed as C, B, A. Turning the links round yields A, B, C, with
    // C's link null.
    while (tail) {
      olib_section *prev = htab->stub_groups[tail->id].link_section;
      htab->stub_groups[tail->id].link_section = head;
      head = tail;
      tail = prev;
    }
    while (head) {
      auto next_of = [&](olib_section *s) { return htab->stub_groups[s->id].link_section; };
      // The group grows while its end stays less than group_size from its start. With a size of
      // 1000 and sections at 0-400, 400-800 and 800-1200, the first two form a group and B becomes
      // the link section. A section larger than the limit still gets a group of its own.
      uint64_t start = head->output_offset;
      olib_section *curr = head;
      for (olib_section *n = next_of(curr); n && n->output_offset + n->size - start < group_size; n = next_of(n))
        curr = n;
      olib_section *after = next_of(curr);
      for (olib_section *s = head;;) {
        olib_section *n = next_of(s);
        htab->stub_groups[s->id].link_section = curr;
        if (s == curr) break;
        s = n;
      }
      head = after;
      // Stubs behind `curr` can also be reached backwards from sections after them. In the same
      // example C ends 1200 - 800 = 400 bytes past the stubs, so it joins the group as well.
      if (!stubs_always_after) {
        uint64_t end = curr->output_offset + curr->size;
        while (head && head->output_offset + head->size - end < group_size) {
          olib_section *n = next_of(head);
          htab->stub_groups[head->id].link_section = curr;
          head = n;
        }
      }
    }
  }
  // The null pointer makes later calls of elf32_arm_next_input_section return at once; another
  // grouping needs a new setup.
  std::free(htab->input_lists);
  htab->input_lists = nullptr;
}

}  // namespace

// Repeats three steps until a pass changes nothing: look at each branch under the current layout,
// add the missing stubs, then size the stub sections and lay out again. Growing sections can push
// other branches out of reach, hence the repetition. Stubs are not removed between passes, even if
// a later layout would let the branch go directly.
bool elf32_arm_size_stubs(olib *output, olib *stub_object, olib_link_info *info, int64_t group_size,
                          olib_section *(*add_stub_section)(const char *, olib_section *, olib_section *, unsigned),
                          void (*layout_sections_again)(void)) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab || !htab->stub_groups || !htab->stub_table) return false;
  htab->stub_object = stub_object;
  htab->add_stub_section = add_stub_section;
  htab->layout_sections_again = layout_sections_again;
  // The sign carries a choice apart from the size: a negative value keeps stubs behind all the
  // code they serve. So -1 means the default size with stubs placed only after their group.
  uint64_t size = uint64_t(group_size < 0 ? -group_size : group_size);
  // The default lies 24304 bytes below 4194304, the Thumb-1 call range that arm_type_of_stub
  // tests.
  if (size == 1) size = 4170000;
  group_sections(htab, size, group_size < 0 || htab->cortex_a8_fix != 0);
  // The Cortex-A8 scan reads branch addresses: the groups' layout first.
  if (htab->cortex_a8_fix) layout_sections_again();
  std::vector<elf32_arm_a8_fix> a8_fixes, a8_previous;

  const bool m_profile = proc_attr(output, Tag_CPU_arch_profile) == 'M';
  // A failure of the import library is remembered rather than returned, so sizing still completes
  // and the result is reported at the end.
  bool implib_ok = true;
  for (bool first_pass = true;; first_pass = false) {
    bool changed = false;
    a8_fixes.clear();
    int cmse_made = 0;
    std::vector<elf32_arm_a8_candidate> a8_candidates;
    for (olib *obj = info->inputs; obj; obj = obj->link_next) {
      // Candidates belong to one object: they are gathered from its sections and handed to the
      // Cortex-A8 scan after the last of them.
      a8_candidates.clear();
      if (!is_arm_elf(obj) || (obj->flags & OLIB_DYNAMIC)) continue;
      // Secure-gateway veneers are found once: they do not depend on the
      // layout.
      int made = 0;
      if (first_pass && m_profile && !elf32_arm_cmse_scan(obj, info, &made)) return false;
      if (made) changed = true;
      cmse_made += made;
      const elf_internal_shdr &symtab = elf_tdata(obj)->symtab_hdr;
      const uint64_t nlocals = symtab.sh_info;
      const uint64_t nsyms = symtab.sh_entsize ? symtab.sh_size / symtab.sh_entsize : 0;
      elf_link_hash_entry **hashes = elf_sym_hashes(obj);
      if (nlocals == 0 || !hashes) continue;
      for (olib_section *sec = obj->sections; sec; sec = sec->next) {
        if (sec->reloc_count == 0 || !(sec->flags & SEC_CODE) || (sec->flags & SEC_EXCLUDE) ||
            !sec->output_section || sec->output_section->owner != output || sec->id > htab->top_id)
          continue;
        elf_internal_rela *relocs = _olib_elf_link_read_relocs(obj, sec, nullptr, nullptr, info->keep_memory);
        if (!relocs) return false;
        uint8_t *contents = nullptr;
        bool ok = true;
        for (uint32_t i = 0; i < sec->reloc_count && ok; i++) {
          unsigned r_type = unsigned(relocs[i].r_info & 0xff);
          uint64_t r_symndx = relocs[i].r_info >> 8;
          const bool tls_call = r_type == R_ARM_TLS_CALL || r_type == R_ARM_THM_TLS_CALL;
          if (!is_arm_branch(r_type) && !is_a8_branch(r_type) && !tls_call) continue;
          // The offset is compared first so that the subtraction cannot wrap round. Four bytes are
          // needed because each of the branches examined is 32 bits wide.
          if (relocs[i].r_offset > sec->size || sec->size - relocs[i].r_offset < 4) continue;
          const uint64_t from = output_address(sec) + relocs[i].r_offset;
          // An address ending in 0xffe, such as 0x8ffe, puts the two halves of a 32-bit Thumb
          // branch on different 4 KiB pages. Only such branches are noted.
          a8_candidate_note a8{htab->cortex_a8_fix && is_a8_branch(r_type) && (from & 0xfff) == 0xffe
                                   ? &a8_candidates
                                   : nullptr,
                               {from, 0, r_type, branch_unknown, false, true}};
          if (r_symndx >= nsyms) continue;
          // Contents are read only when the first relevant branch turns up, and then kept for the
          // rest of the section.
          if (!contents && !sec->contents && !olib_malloc_and_get_section(obj, sec, &contents)) {
            ok = false;
            break;
          }
          const uint8_t *data = sec->contents ? sec->contents : contents;
          int64_t addend = elf32_arm_read_addend(r_type, obj, data + relocs[i].r_offset);
          // The target: a PLT entry when the symbol has one, else the
          // symbol's definition.
          elf_link_hash_entry *h = nullptr;
          olib_section *tsec = nullptr;
          uint64_t value = 0;
          unsigned bt = branch_unknown;
          std::string local_name;
          if (tls_call) {
            // A descriptor call the link keeps goes to the TLS trampoline
            // in .plt (ARM code), whatever its variable.
            if (!kept_tls_call(info, obj, r_symndx < nlocals ? nullptr : hashes[r_symndx - nlocals], r_symndx) ||
                htab->tls_trampoline == 0 || htab->tls_trampoline == ~uint64_t(0) || !htab->root.splt)
              continue;
            tsec = htab->root.splt;
            value = htab->tls_trampoline;
            bt = branch_to_arm;
            local_name = "unnamed";
            // This addend cancels the pipeline offset that branch_destination adds, so the
            // destination is the trampoline's address itself.
            addend = r_type == R_ARM_THM_TLS_CALL ? -4 : -8;
          } else if (r_symndx < nlocals) {
            elf_internal_sym *sym = olib_sym_from_r_symndx(&htab->local_symbol_cache, obj, r_symndx);
            if (!sym) {
              ok = false;
              break;
            }
            tsec = olib_section_from_elf_index(obj, sym->st_shndx);
            // For a section symbol the value stays 0, and the addend alone gives the place within
            // the section.
            if ((sym->st_info & 0xf) != STT_SECTION) value = sym->st_value;
            bt = sym->st_target_internal;
            const char *n = olib_elf_string_from_elf_section(obj, symtab.sh_link, unsigned(sym->st_name));
            local_name = n && *n ? n : "unnamed";
            // A local indirect function is reached through its .iplt entry.
            if (elf32_arm_local_iplt_info *l = elf32_arm_local_iplt(obj, r_symndx);
                l && l->root.offset != ~uint64_t(0) && htab->root.iplt) {
              tsec = htab->root.iplt;
              value = l->root.offset;
              bt = branch_to_arm;
            }
          } else {
            h = hashes[r_symndx - nlocals];
            if (!h) continue;
            h = elf_follow_link(h);
            if (h->plt.offset != ~uint64_t(0) && (elf32_arm_entry(h)->is_iplt ? htab->root.iplt : htab->root.splt)) {
              tsec = elf32_arm_entry(h)->is_iplt ? htab->root.iplt : htab->root.splt;
              value = h->plt.offset;
              // On a Thumb-only core ordinary PLT entries are Thumb code; entries in .iplt are
              // treated as ARM code here.
              bt = elf32_arm_using_thumb_only(htab) && !elf32_arm_entry(h)->is_iplt ? branch_to_thumb : branch_to_arm;
            } else if (h->root.type == olib_link_hash_defined || h->root.type == olib_link_hash_defweak) {
              tsec = h->root.u.def.section;
              value = h->root.u.def.value;
              bt = h->target_internal;
              // Thumb code enters an exported Thumb function behind its
              // ARM glue directly, as relocation does.
              elf_link_hash_entry *real = elf32_arm_entry(h)->export_glue;
              if (real && is_thumb_branch(r_type) && real->root.type == olib_link_hash_defined) {
                tsec = real->root.u.def.section;
                value = real->root.u.def.value;
                bt = branch_to_thumb;
              }
            } else {
              continue;
            }
          }
          if (tsec && olib_is_abs_section(tsec)) {
            // An absolute address needs no stub of its own.
            a8.record.destination = branch_destination(r_type, value, addend);
            a8.record.branch_type = bt;
            a8.record.leave_alone = false;
            continue;
          }
          if (!tsec || (tsec->output_section && olib_is_abs_section(tsec->output_section))) continue;
          // A target that non-contiguous regions left without a place still
          // gets its stub (reaching 0), which building then refuses.
          const bool placed = tsec->output_section != nullptr;
          if (!placed && !info->non_contiguous_regions) continue;
          const uint64_t base = placed ? output_address(tsec) : 0;
          // Kept as a full address for the distance test; the stub entry stores it less `base`, so
          // the entry stays right when a later layout moves the target section.
          uint64_t dest = placed ? branch_destination(r_type, value + base, addend) : 0;
          a8.record.destination = dest;
          a8.record.branch_type = bt;
          a8.record.through_plt = tsec == htab->root.splt;
          const std::string target_name = h ? h->root.root.string : local_name;
          // The choice warns once per branch: in the first pass.
          elf32_arm_stub_type type = arm_type_of_stub(info, sec, r_type, relocs[i].r_offset, &bt, dest, tsec,
                                                      first_pass ? target_name.c_str() : nullptr);
          // Interworking glue, like a stub, already keeps the branch
          // away from its target's page.
          a8.record.leave_alone =
              type != arm_stub_none ||
              (a8.out && elf_link_hash_lookup(&htab->root, ("__" + target_name + "_from_thumb").c_str(), false, false,
                                              true) != nullptr);
          if (type == arm_stub_none) continue;
          // Null for a section that was never passed to elf32_arm_next_input_section; its branches
          // get no stub.
          olib_section *group = htab->stub_groups[sec->id].link_section;
          if (!group) continue;
          auto *eh = h ? elf32_arm_entry(h) : nullptr;
          // Descriptor calls all go to the one trampoline, so symbol index 0 is used and the calls
          // of a group that need the same kind of stub share it.
          std::string name = stub_name(group, eh, tsec, tls_call ? 0 : r_symndx, addend, type);
          auto found = htab->stub_table->stubs.find(name);
          if (found != htab->stub_table->stubs.end()) {
            // Only the target is refreshed. `changed` is not set for a stub that exists already,
            // or the loop would not end.
            found->second.target_value = dest - base;
            continue;
          }
          olib_section *stub_sec = create_or_find_stub_sec(sec, htab);
          if (!stub_sec) {
            _olib_error_handler("%pB: cannot create stub entry %s", obj, name.c_str());
            ok = false;
            break;
          }
          elf32_arm_stub_hash_entry e{};
          e.stub_section = stub_sec;
          // This value means "no place yet". Such a stub adds to its section's size below and gets
          // its offset in elf32_arm_build_stubs.
          e.stub_offset = uint64_t(-1);
          e.group_section = group;
          e.target_value = dest - base;
          e.target_section = tsec;
          e.stub_type = type;
          e.target_symbol = eh;
          e.branch_type = bt;
          const char *fmt = (is_thumb_branch(r_type) && bt == branch_to_arm)   ? "__%s_from_thumb"
                            : (r_type != R_ARM_PLT32 && is_arm_branch(r_type) && bt == branch_to_thumb) ? "__%s_from_arm"
                                                                                 : "__%s_veneer";
          // A symbol of a shared object carries its version; the stub's
          // name takes the plain name.
          const std::string plain_name = target_name.substr(0, target_name.find('@'));
          // The longest format adds 13 characters and the terminator, so 16 suffice. "foo@@V1"
          // called from Thumb code and defined as ARM becomes "__foo_from_thumb".
          size_t len = plain_name.size() + 16;
          auto *out_name = static_cast<char *>(olib_alloc(stub_object, len));
          if (!out_name) {
            ok = false;
            break;
          }
          std::snprintf(out_name, len, fmt, plain_name.c_str());
          e.output_name = out_name;
          htab->stub_table->stubs.emplace(std::move(name), e);
          changed = true;
        }
        std::free(contents);
        // The relocations may be the copy cached in the section's data, which must stay; only a
        // private copy is freed.
        if (elf_section_data_of(sec)->relocs != relocs) std::free(relocs);
        if (!ok) return false;
      }
      if (htab->cortex_a8_fix && !elf32_arm_cortex_a8_scan(obj, info, &a8_candidates, &a8_fixes)) return false;
    }
    // The veneers of a previous link keep their places once every input
    // made its own.
    if (first_pass && !elf32_arm_cmse_import_library(info, &cmse_made)) implib_ok = false;
    if (cmse_made > 0) changed = true;
    // Targets are left out of the comparison: the space needed depends only on where the fixes are
    // and on their type. The targets come from the last pass, whose list becomes stubs after the
    // loop.
    auto same_fix = [](const elf32_arm_a8_fix &a, const elf32_arm_a8_fix &b) {
      return a.section == b.section && a.offset == b.offset && a.stub_type == b.stub_type;
    };
    if (!std::equal(a8_fixes.begin(), a8_fixes.end(), a8_previous.begin(), a8_previous.end(), same_fix))
      changed = true;
    a8_previous = a8_fixes;
    // Leaving here, before the sizes are reset, keeps the layout that this pass has just found
    // sufficient.
    if (!changed) break;
    // Sizes are added up from nothing in each pass, so that stubs counted in the previous pass are
    // not counted twice.
    for (olib_section *s = stub_object->sections; s; s = s->next)
      if (std::strstr(s->name, ".__stub")) s->size = 0;
    // The veneers an import library placed keep their offsets below
    // new_cmse_stub_offset; the new ones follow.
    if (htab->cmse_stub_section) htab->cmse_stub_section->size = htab->new_cmse_stub_offset;
    for (auto &[name, e] : htab->stub_table->stubs) {
      if (elf32_arm_cmse_empty_slot(e)) continue;
      e.stub_size = find_stub_size_and_template(e.stub_type, &e.stub_template, &e.stub_template_size);
      // Rounding to 8 keeps the stubs that follow word-aligned, as their literal loads and bx pc
      // need: 10 bytes take 16. A stub that already has an offset lies in the part counted through
      // new_cmse_stub_offset.
      if (e.stub_offset == uint64_t(-1)) e.stub_section->size += (uint64_t(e.stub_size) + 7) & ~uint64_t(7);
    }
    if (htab->cmse_stub_section) htab->cmse_stub_section->size = (htab->cmse_stub_section->size + 31) & ~uint64_t(31);
    // The fixes can differ from pass to pass, so during the loop they only reserve room and enter
    // the table once the layout has settled.
    for (const elf32_arm_a8_fix &fix : a8_fixes) {
      olib_section *stub_sec = create_or_find_stub_sec(fix.section, htab);
      if (!stub_sec) return false;
      stub_sec->size += (uint64_t(find_stub_size_and_template(fix.stub_type, nullptr, nullptr)) + 7) & ~uint64_t(7);
    }
    layout_sections_again();
  }
  // The Cortex-A8 fixes of the final layout become stubs, named after the
  // branch's section and offset.
  for (const elf32_arm_a8_fix &fix : a8_fixes) {
    char name[32];
    std::snprintf(name, sizeof name, "%x:%x", unsigned(fix.section->id), unsigned(fix.offset));
    elf32_arm_stub_hash_entry e{};
    e.stub_section = create_or_find_stub_sec(fix.section, htab);
    auto *out_name = static_cast<char *>(olib_alloc(stub_object, std::strlen(name) + 1));
    if (!e.stub_section || !out_name) {
      _olib_error_handler("%pB: cannot create stub entry %s", fix.input, name);
      return false;
    }
    std::memcpy(out_name, name, std::strlen(name) + 1);
    e.group_section = htab->stub_groups[fix.section->id].link_section;
    e.stub_offset = uint64_t(-1);
    e.stub_type = fix.stub_type;
    // The branch's own offset, from which the conditional veneer works out where to return: this
    // value plus 4, just behind the branch.
    e.source_value = fix.offset;
    e.target_section = fix.section;
    e.target_value = fix.target_offset;
    // Kept for its condition field, which building copies into the conditional veneer.
    e.veneered_insn = fix.orig_insn;
    e.branch_type = fix.branch_type;
    // The sizing loop is over, so the template and size have to be filled in here.
    e.stub_size = find_stub_size_and_template(fix.stub_type, &e.stub_template, &e.stub_template_size);
    e.output_name = out_name;
    htab->stub_table->stubs[name] = e;
  }
  return implib_ok;
}

// Writes the stubs into the sections sized before, giving an offset to each stub that has none. It
// must run after the final layout, since it uses output addresses. It returns true when there is
// nothing to build, and false when memory runs out, a stub does not fit its room or a target other
// than a Cortex-A8 veneer's is out of reach.
bool elf32_arm_build_stubs(olib_link_info *info) {
  elf32_arm_link_hash_table *htab = elf32_arm_hash_table(info);
  if (!htab) return false;
  if (!htab->stub_table || !htab->stub_object) return true;
  // The room each stub section was laid out with: building refills the
  // sections from their start and never writes past it.
  std::map<olib_section *, uint64_t> room;
  for (olib_section *s = htab->stub_object->sections; s; s = s->next) {
    if (!std::strstr(s->name, ".__stub")) continue;
    // An empty section still gets one byte, so that null can only mean a failed allocation.
    s->contents = static_cast<uint8_t *>(olib_zalloc(htab->stub_object, s->size ? s->size : 1));
    if (!s->contents) return false;
    room[s] = s->size;
    // The size now serves as the fill position. In the secure-gateway section filling starts
    // behind the veneers whose places an import library fixed.
    s->size = s == htab->cmse_stub_section ? htab->new_cmse_stub_offset : 0;
  }
  olib *obj = htab->stub_object;
  // Each entry is written, and its field relocated, in the object's byte
  // order; BE8 code then turns each instruction to little-endian (data
  // words stay big-endian).
  const bool be8 = htab->be8_byteswap != 0 && olib_big_endian(obj);
  // The halfword-aligned Cortex-A8 veneers go after every other stub.
  auto late = [](elf32_arm_stub_type t) {
    return t == arm_stub_a8_veneer_b_cond || t == arm_stub_a8_veneer_b || t == arm_stub_a8_veneer_bl;
  };
  for (int pass = 0; pass < 2; pass++)
  for (auto &[name, e] : htab->stub_table->stubs) {
    // A stub's target placed nowhere cannot be reached.
    if (pass == 0 && info->non_contiguous_regions && e.target_section && !e.target_section->output_section)
      info->callbacks->einfo(
          "%F%P: Could not assign '%pA' to an output section. Retry without --enable-non-contiguous-regions.\n",
          e.target_section);
    // Each stub passes this test in exactly one of the two rounds, so none is written twice.
    if (late(e.stub_type) != (pass == 1)) continue;
    if (elf32_arm_cmse_empty_slot(e)) continue;
    olib_section *sec = e.stub_section;
    if (e.stub_offset == uint64_t(-1)) e.stub_offset = sec->size;
    uint64_t at = e.stub_offset;
    auto r = room.find(sec);
    // `at` is compared with the room first, so the subtraction cannot wrap round.
    if (r == room.end() || !e.stub_template || at > r->second || r->second - at < uint64_t(e.stub_size))
      return false;
    uint64_t target = e.target_value + output_address(e.target_section);
    // Bit 0 tells bx, or a load into pc, to continue in Thumb state.
    if (e.branch_type == branch_to_thumb) target |= 1;
    uint8_t *base = sec->contents;
    uint64_t pos = at;
    // In the conditional veneer the 16-bit branch at offset 0 goes to offset 6 when the condition
    // holds, where the second B.W leads to the target. Otherwise the first B.W, at offset 2, runs.
    // That is why the first relocated instruction gets the return address and the second the
    // target.
    bool first_relocated = true;
    // Relies on the Cortex-A8 types being adjacent in the enumeration, from the conditional veneer
    // to the BLX one.
    const bool a8_veneer = e.stub_type >= arm_stub_a8_veneer_b_cond && e.stub_type <= arm_stub_a8_veneer_blx;
    for (int i = 0; i < e.stub_template_size; i++) {
      const elf32_arm_insn_sequence &ins = e.stub_template[i];
      unsigned width = ins.kind == insn_thumb16 ? 2 : 4;
      uint8_t *p = base + pos;
      // Both helpers hold `p` by reference, so advancing it by 2 between two calls writes the
      // second halfword.
      auto put16 = [&](uint32_t v) { obj->target->put_16(v, p); };
      auto put32 = [&](uint32_t v) { obj->target->put_32(v, p); };
      // The instruction as BE8 code holds it: each ARM word and each
      // Thumb halfword little-endian.
      auto to_code_order = [&] {
        if (!be8 || ins.kind == insn_data) return;
        // A 32-bit Thumb instruction is swapped as two halfwords that keep their order: f0 00 b8
        // 00 becomes 00 f0 00 b8.
        const unsigned unit = ins.kind == insn_arm ? 4 : 2;
        for (unsigned k = 0; k < width; k += unit) std::reverse(base + pos + k, base + pos + k + unit);
      };
      switch (ins.kind) {
        case insn_thumb16:
          // The flag copies the veneered branch's condition.
          put16(uint32_t(ins.value) | (ins.reloc_addend ? uint32_t((e.veneered_insn >> 22) & 0xf) << 8 : 0));
          break;
        case insn_thumb32:
          put16(uint32_t(ins.value >> 16));
          p += 2;
          put16(uint32_t(ins.value & 0xffff));
          // `p` goes back to the start of the instruction because the relocation below patches the
          // field from there.
          p -= 2;
          break;
        case insn_arm: put32(uint32_t(ins.value)); break;
        case insn_data: obj->target->put_32(0, p); break;
      }
      if (ins.r_type != 0) {
        uint64_t place = output_address(sec) + pos;
        uint64_t to = target;
        // A conditional Cortex-A8 veneer whose condition fails goes on
        // after the veneered branch.
        if (e.stub_type == arm_stub_a8_veneer_b_cond && first_relocated)
          to = output_address(e.target_section) + e.source_value + 4;
        first_relocated = false;
        uint64_t value = to + uint64_t(int64_t(ins.reloc_addend));
        if (ins.r_type == R_ARM_THM_JUMP24) {
          // The template's addend of -4 is already in `value`, so this is the field itself, which
          // can span 16 MiB either way.
          const int64_t offset = int64_t(value - place);
          if (offset < -(int64_t(1) << 24) || offset >= (int64_t(1) << 24)) {
            // A Cortex-A8 veneer out of reach is as far from its branch as
            // from its target: the branch check reports it.
            if (a8_veneer) break;
            if (e.stub_type == arm_stub_cmse_branch_thumb_only)
              _olib_error_handler("ERROR: CMSE stub (%s section) too far (%#lx) from destination (%#lx)",
                                  ".gnu.sgstubs", (unsigned long)output_address(sec),
                                  (unsigned long)(e.target_value + output_address(e.target_section)));
            else
              _olib_error_handler("%pB: stub %s cannot reach its target", obj, e.output_name);
            return false;
          }
          const uint32_t insn = thumb2_b_w(offset);
          put16(insn >> 16);
          p += 2;
          put16(insn & 0xffff);
          to_code_order();
          pos += width;
          continue;
        }
        // These two fields hold a distance from their own address; the other types that get here
        // take the target address.
        bool pcrel = ins.r_type == R_ARM_REL32 || ins.r_type == R_ARM_JUMP24;
        olib_reloc_status st = elf32_arm_put_field(ins.r_type, obj, p, int64_t(pcrel ? value - place : value),
                                                   e.branch_type == branch_to_thumb);
        if (st != olib_reloc_ok && !a8_veneer) {
          _olib_error_handler("%pB: stub %s cannot reach its target", obj, e.output_name);
          return false;
        }
      }
      to_code_order();
      pos += width;
    }
    // A veneer an import library placed may lie below the new ones.
    sec->size = std::max(sec->size, at + ((uint64_t(e.stub_size) + 7) & ~uint64_t(7)));
  }
  return true;
}

// Finds the stub that sizing made for a branch. The arguments must be those sizing used, with
// index 0 for a descriptor call, or the key will not match. Null means that no stub was made.
elf32_arm_stub_hash_entry *elf32_arm_get_stub_entry(olib_section *input_section, olib_section *target_section,
                                                    elf32_arm_link_hash_entry *h, uint64_t r_symndx, int64_t addend,
                                                    elf32_arm_link_hash_table *htab, elf32_arm_stub_type stub_type) {
  if (!(input_section->flags & SEC_CODE) || !htab->stub_table || !htab->stub_groups ||
      input_section->id > htab->top_id)
    return nullptr;
  olib_section *group = htab->stub_groups[input_section->id].link_section;
  if (!group) return nullptr;
  auto *cached = h ? static_cast<elf32_arm_stub_hash_entry *>(h->stub_cache) : nullptr;
  if (cached && cached->group_section == group && cached->stub_type == stub_type && cached->target_symbol == h)
    return cached;
  auto found = htab->stub_table->stubs.find(stub_name(group, h, target_section, r_symndx, addend, stub_type));
  if (found == htab->stub_table->stubs.end()) return nullptr;
  if (h) h->stub_cache = &found->second;
  return &found->second;
}

// Finds or makes the secure-gateway veneer of an entry function. The key is the bare symbol name,
// so a function has one veneer whatever group calls it. Null means that the output section is
// missing or the stub section could not be made.
elf32_arm_stub_hash_entry *elf32_arm_add_cmse_stub(elf32_arm_link_hash_table *htab, elf_link_hash_entry *h,
                                                   olib_section *target_section, uint64_t target_value,
                                                   unsigned branch_type, bool *is_new) {
  const char *name = h->root.root.string;
  *is_new = false;
  auto found = htab->stub_table->stubs.find(name);
  if (found != htab->stub_table->stubs.end()) {
    // A veneer that is already there keeps its offset and only gets the new target; `*is_new`
    // stays false.
    found->second.target_value = target_value;
    return &found->second;
  }
  if (!htab->cmse_stub_section) {
    olib_section *out = olib_get_section_by_name(htab->output_object, ".gnu.sgstubs");
    if (!out) {
      _olib_error_handler("no address assigned to the veneers output section %s", ".gnu.sgstubs");
      return nullptr;
    }
    // The name contains ".__stub" so that the loops in sizing and building treat this section like
    // the other stub sections.
    htab->cmse_stub_section = htab->add_stub_section(".gnu.sgstubs.__stub", out, nullptr, 5);
    if (!htab->cmse_stub_section) return nullptr;
  }
  elf32_arm_stub_hash_entry e{};
  e.stub_section = htab->cmse_stub_section;
  e.stub_offset = uint64_t(-1);
  e.target_value = target_value;
  e.target_section = target_section;
  e.stub_type = arm_stub_cmse_branch_thumb_only;
  e.target_symbol = elf32_arm_entry(h);
  e.branch_type = branch_type;
  e.output_name = name;
  *is_new = true;
  return &htab->stub_table->stubs.emplace(name, e).first->second;
}

elf32_arm_stub_hash_entry *elf32_arm_find_stub(elf32_arm_link_hash_table *htab, const char *name) {
  if (!htab->stub_table) return nullptr;
  auto found = htab->stub_table->stubs.find(name);
  return found == htab->stub_table->stubs.end() ? nullptr : &found->second;
}

// Visits the entries in key order and stops at the first call that returns false. The callback may
// change an entry, since it gets a pointer into the table.
void elf32_arm_stub_traverse(elf32_arm_link_hash_table *htab, bool (*fn)(elf32_arm_stub_hash_entry *, void *),
                             void *data) {
  if (!htab->stub_table) return;
  for (auto &[name, e] : htab->stub_table->stubs)
    if (!fn(&e, data)) return;
}

// Pointers to stub entries, a symbol's stub_cache included, are dead after this. Setting the
// fields to null lets elf32_arm_setup_section_lists start afresh and makes lookups find nothing.
void elf32_arm_free_stub_table(elf32_arm_link_hash_table *htab) {
  delete htab->stub_table;
  htab->stub_table = nullptr;
  std::free(htab->stub_groups);
  htab->stub_groups = nullptr;
  std::free(htab->input_lists);
  htab->input_lists = nullptr;
}
