// The ARM ELF object: the two target vectors and their back-end record, the
// private data, the header flags, the machine of an input, Thumb function
// symbols and the ARM section types.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

#include "olib/archures.h"
#include "olib/arm/elf32_arm_link.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_segments.h"
#include "olib/elf/elf_target.h"

using namespace elfc;
using namespace elf32_arm;

// Plugs 32-bit ARM into the generic ELF code through two tables, a target vector for each byte
// order and one back-end record shared by both. Reading an object tags its private data as ARM,
// checks its attribute sections, and picks its machine from notes, header flags or attributes, in
// that order. Symbols keep the Thumb bit apart from their address while in memory, and the bit is
// put back on output. Writing settles header flags, unwind-index links and execute-only segments
// before the generic code finishes the file. Hooks that cast private or section data rely on the
// ARM-sized records allocated by the mkobject and new-section hooks.
bool is_arm_elf(const olib *obj) {
  return olib_is_elf(obj) && elf_tdata(obj) && elf_tdata(obj)->object_id == ARM_ELF_DATA;
}

// Reserves the larger ARM record and tags it ARM_ELF_DATA. The tag is what is_arm_elf tests later,
// so size and tag must change together.
bool elf32_arm_mkobject(olib *obj) {
  return olib_elf_allocate_object(obj, sizeof(elf32_arm_obj_tdata), ARM_ELF_DATA);
}

namespace {

// ---------------------------------------------------------------------------
// Symbols: the Thumb bit of a function's value becomes its branch type.

bool swap_symbol_in(olib *obj, const void *psrc, const void *pshn, elf_internal_sym *dst) {
  // The generic reader fills dst first; the code below only reinterprets the type and value it
  // left there.
  if (!_olib_elf32_size_info.swap_symbol_in(obj, psrc, pshn, dst)) return false;
  unsigned type = st_type(dst->st_info);
  if (type == STT_FUNC || type == STT_GNU_IFUNC) {
    // In a function address bit 0 marks Thumb code and is not part of the address. A value of
    // 0x8001 is stored as 0x8000 with branch_to_thumb, so later arithmetic works on the true
    // address.
    if (dst->st_value & 1) {
      dst->st_value &= ~uint64_t(1);
      dst->st_target_internal = branch_to_thumb;
    } else {
      dst->st_target_internal = branch_to_arm;
    }
  } else if (type == STT_ARM_TFUNC) {
    // The older Thumb function type is folded into STT_FUNC, keeping the binding in the high four
    // bits. The rest of the code then needs to look only at the branch type. The value is left
    // alone here.
    dst->st_info = (dst->st_info & 0xf0) | STT_FUNC;
    dst->st_target_internal = branch_to_thumb;
  } else if (type == STT_SECTION) {
    dst->st_target_internal = branch_long;
  } else {
    dst->st_target_internal = branch_unknown;
  }
  return true;
}

// Reverses swap_symbol_in on a copy, because src is const and its in-memory value must stay
// without the Thumb bit. A Thumb function at 0x8000 is written as 0x8001.
void swap_symbol_out(olib *obj, const elf_internal_sym *src, void *cdst, void *shndx) {
  elf_internal_sym newsym = *src;
  if (src->st_target_internal == branch_to_thumb) {
    // An indirect function keeps its own type, since turning it into STT_FUNC would lose the fact
    // that it must be resolved at run time.
    if (st_type(src->st_info) != STT_GNU_IFUNC) newsym.st_info = (src->st_info & 0xf0) | STT_FUNC;
    // An undefined symbol has no address here to mark, so its value is written unchanged.
    if (newsym.st_shndx != SHN_UNDEF) newsym.st_value |= 1;
  }
  _olib_elf32_size_info.swap_symbol_out(obj, &newsym, cdst, shndx);
}

// Starts from the generic 32-bit record so that the sizes and the other routines stay shared; just
// the two symbol converters are replaced.
elf_size_info make_size_info() {
  elf_size_info s = _olib_elf32_size_info;
  s.swap_symbol_in = swap_symbol_in;
  s.swap_symbol_out = swap_symbol_out;
  return s;
}
const elf_size_info elf32_arm_size_info = make_size_info();

// ---------------------------------------------------------------------------
// Attribute sections are walked once more when an object is recognised:
// a length that claims more than its section holds is refused rather than
// trimmed, since the rest of the object cannot be trusted either.

bool attribute_lengths_fit(olib *obj, olib_section *sec) {
  uint64_t size = sec->size;
  if (size == 0) return true;
  uint64_t file_size = olib_get_file_size(obj);
  // Refuses an impossible size before the buffer is allocated. A file size of 0 is taken as
  // unknown and skips this test.
  if (file_size != 0 && size > file_size) return false;
  std::vector<unsigned char> buf(size);
  if (!olib_get_section_contents(obj, sec, buf.data(), 0, size)) return false;
  // Another format version is not parsed, so it is accepted as it stands.
  if (buf[0] != 'A') return true;
  const olib_target *t = obj->target;
  uint64_t pos = 1;
  // pos never passes size, so the unsigned subtraction cannot wrap. The loop needs four bytes left
  // for a length; fewer trailing bytes are ignored.
  while (size - pos >= 4) {
    uint64_t len = t->get_32(&buf[pos]);
    // A zero length would leave pos where it is and loop for ever, so it ends the walk.
    if (len == 0) break;
    if (len > size - pos) return false;
    uint64_t end = pos + len;
    uint64_t p = pos + 4;
    while (p < end && buf[p]) p++;  // vendor name
    // Steps over the terminating zero. If the name ran to the end without one, p is now past end
    // and the inner loop does not start.
    p++;
    while (p < end) {
      uint64_t tag_start = p;
      while (p < end && (buf[p] & 0x80)) p++;  // tag
      p++;
      // Testing p > end first keeps end - p from wrapping when an unfinished tag ran to the end of
      // the subsection.
      if (p > end || end - p < 4) return false;
      uint64_t sublen = t->get_32(&buf[p]);
      if (sublen == 0) break;
      // The block length counts from its tag, not from the length field, so it is compared with
      // and added to tag_start.
      if (sublen > end - tag_start) return false;
      p = tag_start + sublen;
    }
    pos = end;
  }
  return true;
}

// Indexed by the value of Tag_CPU_arch: 10 gives olib_mach_arm_7. Entries 18 to 20 are zero
// placeholders that keep 21 lined up with olib_mach_arm_8_1M_MAIN, so the order must not change.
constexpr unsigned arch_machines[] = {
    olib_mach_arm_3M,  olib_mach_arm_4,   olib_mach_arm_4T,   olib_mach_arm_5T,       olib_mach_arm_5TE,
    olib_mach_arm_5TEJ, olib_mach_arm_6,  olib_mach_arm_6KZ,  olib_mach_arm_6T2,      olib_mach_arm_6K,
    olib_mach_arm_7,   olib_mach_arm_6M,  olib_mach_arm_6SM,  olib_mach_arm_7EM,      olib_mach_arm_8,
    olib_mach_arm_8R,  olib_mach_arm_8M_BASE, olib_mach_arm_8M_MAIN, 0, 0, 0, olib_mach_arm_8_1M_MAIN,
};

}  // namespace

// Turns the CPU architecture attribute into a machine number. A value past the table gives 0, the
// unknown machine, before the table is read; value 4 needs a closer look, because several machines
// share it.
unsigned elf32_arm_mach_from_attributes(olib *obj) {
  unsigned arch = olib_elf_get_obj_attr_int(obj, OBJ_ATTR_PROC, Tag_CPU_arch);
  if (arch >= std::size(arch_machines)) return 0;
  if (arch >= 18 && arch <= 20) {
    OLIB_ASSERT(false);
    return 0;
  }
  if (arch == 4) {
    // The attribute table may be absent, and so may the name in it. Either case falls through to
    // plain 5TE from the table.
    const elf_obj_attribute *attrs = elf_tdata(obj)->known_obj_attributes != nullptr
                                         ? elf_tdata(obj)->known_obj_attributes[OBJ_ATTR_PROC]
                                         : nullptr;
    const char *name = attrs != nullptr ? attrs[Tag_CPU_name].s : nullptr;
    if (name) {
      if (std::strcmp(name, "IWMMXT2") == 0) return olib_mach_arm_iWMMXt2;
      if (std::strcmp(name, "IWMMXT") == 0) return olib_mach_arm_iWMMXt;
      if (std::strcmp(name, "XSCALE") == 0) {
        // An XScale name alone does not tell whether the coprocessor is used, so the WMMX
        // attribute refines it: 1 gives iWMMXt, 2 gives iWMMXt2 and other values plain XScale.
        unsigned wmmx = olib_elf_get_obj_attr_int(obj, OBJ_ATTR_PROC, Tag_WMMX_arch);
        return wmmx == 1 ? olib_mach_arm_iWMMXt : wmmx == 2 ? olib_mach_arm_iWMMXt2 : olib_mach_arm_XScale;
      }
    }
  }
  return arch_machines[arch];
}

namespace {

bool elf32_arm_object_p(olib *obj) {
  // The lengths are checked before the machine is chosen, since that choice may read the
  // attributes. One bad section rejects the whole object.
  for (olib_section *sec = obj->sections; sec; sec = sec->next)
    if (elf_section_data_of(sec)->this_hdr.sh_type == SHT_ARM_ATTRIBUTES && !attribute_lengths_fit(obj, sec)) {
      _olib_error_handler("%pB: error: attribute section '%pA' has a length that runs past its end", obj, sec);
      olib_set_error(olib_error_bad_value);
      return false;
    }
  // The most specific source wins: a machine named in the note, then the Maverick header flag,
  // then the attributes. Later sources are consulted only while mach is 0.
  unsigned mach = olib_arm_get_mach_from_notes(obj, ".note.gnu.arm.ident");
  if (mach == 0) {
    if (elf_elfheader(obj)->e_flags & EF_ARM_MAVERICK_FLOAT)
      mach = olib_mach_arm_ep9312;
    else
      mach = elf32_arm_mach_from_attributes(obj);
  }
  olib_default_set_arch_mach(obj, olib_arch_arm, mach);
  return true;
}

// Allocates the ARM-sized section record before calling the generic hook, so that format_data is
// already set when that hook runs. The memory is zeroed, which gives map the null start that the
// cleanup relies on.
bool elf32_arm_new_section_hook(olib *obj, olib_section *sec) {
  if (!sec->format_data) {
    sec->format_data = olib_zalloc(obj, sizeof(elf32_arm_section_data));
    if (!sec->format_data) return false;
  }
  return _olib_elf_new_section_hook(obj, sec);
}

// Mapping lists not consumed by writing go with their object.
bool elf32_arm_close_and_cleanup(olib *obj) {
  // The cast below holds only for ARM objects, because other formats keep a different record in
  // format_data.
  if (obj->format == olib_object && is_arm_elf(obj))
    for (olib_section *sec = obj->sections; sec; sec = sec->next) {
      auto *d = static_cast<elf32_arm_section_data *>(sec->format_data);
      if (d && d->map) {
        std::free(d->map);
        // Clearing the pointer keeps a second pass over the section from freeing the list twice.
        d->map = nullptr;
      }
    }
  return _olib_elf_close_and_cleanup(obj);
}

// Stores the flags and marks them as initialised. Once they are marked, a different value with
// EABI version 0 draws a warning and is not stored, yet the call still returns true. The version
// tested is that of the new flags, not the old.
bool elf32_arm_set_private_flags(olib *obj, unsigned flags) {
  elf_output_data *o = elf_tdata(obj)->o;
  bool init = o && o->flags_init;
  unsigned old = elf_elfheader(obj)->e_flags;
  if (init && old != flags && eabi_version(flags) == 0) {
    if (flags & EF_ARM_INTERWORK)
      _olib_error_handler("warning: not setting interworking flag of %pB since it has already been specified as "
                          "non-interworking", obj);
    else
      _olib_error_handler("warning: clearing the interworking flag of %pB due to outside request", obj);
    return true;
  }
  elf_elfheader(obj)->e_flags = flags;
  if (o) o->flags_init = true;
  return true;
}

// Copying an object: the input's flags go to the output unless the
// output's own (pre-EABI) flags were set and cannot take them.
bool elf32_arm_copy_private_olib_data(olib *input, olib *output) {
  if (!is_arm_elf(input) || !is_arm_elf(output)) return true;
  unsigned in_flags = elf_elfheader(input)->e_flags;
  const unsigned out_flags = elf_elfheader(output)->e_flags;
  elf_output_data *o = elf_tdata(output)->o;
  if (o && o->flags_init && eabi_version(out_flags) == 0 && in_flags != out_flags) {
    const unsigned differ = in_flags ^ out_flags;
    // Code with another APCS variant, or other float argument passing, cannot be mixed, so the
    // copy fails before the output is touched.
    if (differ & (EF_ARM_APCS_26 | EF_ARM_APCS_FLOAT)) return false;
    if (differ & EF_ARM_INTERWORK) {
      if (out_flags & EF_ARM_INTERWORK)
        _olib_error_handler("warning: clearing the interworking flag of %pB because non-interworking code in %pB "
                            "has been linked with it",
                            output, input);
      // Interworking survives only if both sides have it. The bit is cleared whichever side set
      // it, but the warning appears only when the output loses it.
      in_flags &= ~unsigned(EF_ARM_INTERWORK);
    }
    // Position independence follows the same rule, without a warning.
    if (differ & EF_ARM_PIC) in_flags &= ~unsigned(EF_ARM_PIC);
  }
  elf_elfheader(output)->e_flags = in_flags;
  if (o) o->flags_init = true;
  return _olib_elf_copy_private_olib_data(input, output);
}

// Prints the flags by EABI version, because the same bit can mean different things under different
// versions. Bits are removed from the local copy once named, so whatever remains at the end is
// reported as unrecognised.
bool elf32_arm_print_private_olib_data(olib *obj, void *ptr) {
  FILE *file = static_cast<FILE *>(ptr);
  _olib_elf_print_private_olib_data(obj, ptr);
  unsigned long flags = elf_elfheader(obj)->e_flags;
  std::fprintf(file, "private flags = %lx:", flags);
  // Captures flags by reference and tests their current value, so a bit must be printed before it
  // is cleared.
  auto say = [&](unsigned long bit, const char *text) {
    if (flags & bit) std::fputs(text, file);
  };
  unsigned version = eabi_version(unsigned(flags));
  switch (version) {
    case 0:
      say(EF_ARM_INTERWORK, " [interworking enabled]");
      std::fputs(flags & EF_ARM_APCS_26 ? " [APCS-26]" : " [APCS-32]", file);
      std::fputs(flags & EF_ARM_VFP_FLOAT         ? " [VFP float format]"
                 : flags & EF_ARM_MAVERICK_FLOAT ? " [Maverick float format]"
                                                 : " [FPA float format]",
                 file);
      say(EF_ARM_APCS_FLOAT, " [floats passed in float registers]");
      say(EF_ARM_PIC, " [position independent]");
      say(EF_ARM_NEW_ABI, " [new ABI]");
      say(EF_ARM_OLD_ABI, " [old ABI]");
      say(EF_ARM_SOFT_FLOAT, " [software FP]");
      flags &= ~unsigned(EF_ARM_INTERWORK | EF_ARM_APCS_26 | EF_ARM_APCS_FLOAT | EF_ARM_PIC | EF_ARM_NEW_ABI |
                         EF_ARM_OLD_ABI | EF_ARM_SOFT_FLOAT | EF_ARM_VFP_FLOAT | EF_ARM_MAVERICK_FLOAT);
      break;
    case 0x01000000:
    case 0x02000000:
      std::fputs(version == 0x01000000 ? " [Version1 EABI]" : " [Version2 EABI]", file);
      std::fputs(flags & 0x4 ? " [sorted symbol table]" : " [unsorted symbol table]", file);
      flags &= ~0x4ul;
      if (version == 0x02000000) {
        say(0x8, " [dynamic symbols use segment index]");
        say(0x10, " [mapping symbols precede others]");
        flags &= ~0x18ul;
      }
      break;
    case 0x03000000: std::fputs(" [Version3 EABI]", file); break;
    case 0x04000000:
    case 0x05000000:
      std::fputs(version == 0x04000000 ? " [Version4 EABI]" : " [Version5 EABI]", file);
      if (version == 0x05000000) {
        say(EF_ARM_SOFT_FLOAT, " [soft-float ABI]");
        say(EF_ARM_VFP_FLOAT, " [hard-float ABI]");
        flags &= ~unsigned(EF_ARM_SOFT_FLOAT | EF_ARM_VFP_FLOAT);
      }
      say(EF_ARM_BE8, " [BE8]");
      say(EF_ARM_LE8, " [LE8]");
      flags &= ~unsigned(EF_ARM_LE8 | EF_ARM_BE8);
      break;
    default: std::fputs(" <EABI version unrecognised>", file); break;
  }
  flags &= ~unsigned(EF_ARM_EABIMASK);
  say(EF_ARM_RELEXEC, " [relocatable executable]");
  // For version 0 this bit was already printed and cleared in its own case, hence the version
  // test.
  if (version != 0) say(EF_ARM_PIC, " [position independent]");
  flags &= ~unsigned(EF_ARM_RELEXEC | EF_ARM_PIC);
  if (elf_elfheader(obj)->e_ident[EI_OSABI] == 65) std::fputs(" [FDPIC ABI supplement]", file);
  // The mask leaves out the top byte, which holds the version, and bit 0x20.
  if (flags & 0xffffdf) std::fputs("<Unrecognised flag bits set>", file);
  std::fputc('\n', file);
  return true;
}

// Makes sections for the three ARM-specific header types. False tells the caller that the type is
// not one of these.
bool elf32_arm_section_from_shdr(olib *obj, elf_internal_shdr *hdr, const char *name, int index) {
  switch (hdr->sh_type) {
    case SHT_ARM_EXIDX:
    case SHT_ARM_PREEMPTMAP:
    case SHT_ARM_ATTRIBUTES: return _olib_elf_make_section_from_shdr(obj, hdr, name, index);
    default: return false;
  }
}

// Execute-only ("pure") code: the section flag follows the header's into
// the output, where segments of nothing else become execute-only.
bool elf32_arm_section_flags(const elf_internal_shdr *hdr) {
  // The header may not have a section attached, so the pointer is checked before the flag is
  // passed on.
  if ((hdr->sh_flags & SHF_ARM_PURECODE) && hdr->olib_section) hdr->olib_section->flags |= SEC_ELF_PURECODE;
  return true;
}

uint32_t elf32_arm_lookup_section_flags(const char *name) {
  return std::strcmp(name, "SHF_ARM_PURECODE") == 0 ? uint32_t(SHF_ARM_PURECODE) : 0u;
}

// Sets the header's type by name prefix, so both ".ARM.exidx" and ".ARM.exidx.text.f" become
// unwind indexes. Link order is needed because an index must be laid out in the same order as the
// code it describes.
bool elf32_arm_fake_sections(olib *, elf_internal_shdr *hdr, olib_section *sec) {
  const char *name = sec->name;
  if (std::strncmp(name, ".ARM.exidx", 10) == 0 || std::strncmp(name, ".gnu.linkonce.armexidx.", 23) == 0) {
    hdr->sh_type = SHT_ARM_EXIDX;
    hdr->sh_flags |= SHF_LINK_ORDER;
  }
  // The section's flag decides, whatever header data came with it from an
  // input section.
  if (sec->flags & SEC_ELF_PURECODE)
    hdr->sh_flags |= SHF_ARM_PURECODE;
  else
    hdr->sh_flags &= ~uint64_t(SHF_ARM_PURECODE);
  return true;
}

// The fields of an unwind-index header that a copy must set itself: the
// link goes to the code section the input's was copied into, or failing
// that to the nearest code section before it.  FALSE leaves the fields to
// the generic copy.
bool elf32_arm_copy_special_section_fields(const olib *input, olib *output, const elf_internal_shdr *ihdr,
                                           elf_internal_shdr *ohdr) {
  if (ohdr == nullptr) return false;
  if (ohdr->sh_type == SHT_ARM_PREEMPTMAP) {
    // The flags are set although false is returned; the remaining fields are still left to the
    // caller.
    ohdr->sh_flags = SHF_ALLOC;
    return false;
  }
  if (ohdr->sh_type != SHT_ARM_EXIDX) return false;
  ohdr->sh_flags = SHF_ALLOC | SHF_LINK_ORDER;
  ohdr->sh_info = 0;
  // The input's link can be followed only if this header really received the input's section and
  // the link index lies inside the input's table. An index of 0 means no link.
  if (ihdr && ihdr->olib_section && ohdr->olib_section && ihdr->olib_section->output_section == ohdr->olib_section &&
      ihdr->sh_link != 0 && ihdr->sh_link < elf_numsections(input)) {
    const olib_section *linked = elf_elfsections(input)[ihdr->sh_link]->olib_section;
    // The linked code section may have been dropped or sent elsewhere, so its output must belong
    // to this file and have a real index.
    if (linked && linked->output_section && linked->output_section->owner == output &&
        elf_section_index(linked->output_section) > 0) {
      ohdr->sh_link = unsigned(elf_section_index(linked->output_section));
      return true;
    }
  }
  elf_internal_shdr **headers = elf_elfsections(output);
  // Finds one more than the index of ohdr, leaving 0 to mean that it is not in the table.
  unsigned at = elf_numsections(output);
  while (at > 0 && headers[at - 1] != ohdr) at--;
  if (at == 0) return false;
  // The test decrements i before the body runs: for a header at index 5, at is 6 and the body sees
  // 4, 3, 2 and 1. Entry 0, the null header, is never considered.
  for (unsigned i = at - 1; i-- > 1;) {
    const elf_internal_shdr *h = headers[i];
    if (h && h->sh_type == SHT_PROGBITS && (h->sh_flags & (SHF_ALLOC | SHF_EXECINSTR)) == (SHF_ALLOC | SHF_EXECINSTR)) {
      ohdr->sh_link = i;
      // An index whose code belongs to a section group must carry the group flag too.
      ohdr->sh_flags |= h->sh_flags & SHF_GROUP;
      return true;
    }
  }
  return false;
}

// Keeps mapping symbols in relocatable objects, where they mark the switches between ARM code,
// Thumb code and data. "$d" and "$d.12" are kept but "$data" is not.
void elf32_arm_backend_symbol_processing(olib *obj, olib_symbol *sym) {
  if (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) return;
  if (sym->section == olib_abs_section_ptr) return;
  const char *n = sym->name;
  // strchr also matches the terminating zero, so the separate test of n[1] is needed to reject a
  // name that is just "$".
  if (n && n[0] == '$' && std::strchr("adtx", n[1]) && n[1] && (n[2] == '\0' || n[2] == '.'))
    sym->flags |= SYM_KEEP;
}

// Chooses between the symbol's ARM type and the type proposed by the caller. STT_ARM_TFUNC always
// wins, while STT_ARM_16BIT gives way to a data or thread-local type.
int elf32_arm_get_symbol_type(elf_internal_sym *sym, int type) {
  switch (st_type(sym->st_info)) {
    case STT_ARM_TFUNC: return STT_ARM_TFUNC;
    case STT_ARM_16BIT:
      if (type != STT_OBJECT && type != STT_TLS) return STT_ARM_16BIT;
      break;
    default: break;
  }
  return type;
}

bool elf32_arm_is_target_special_symbol(olib *, olib_symbol *sym) {
  return olib_is_arm_special_symbol_name(sym->name, OLIB_SPECIAL_SYM_TYPE_ALL);
}

// Returns 0 when the symbol cannot start a function in sec, and otherwise its size. code_off is
// written only on success, so callers must test the result before reading it.
uint64_t elf32_arm_maybe_function_sym(const olib_symbol *sym, olib_section *sec, uint64_t *code_off) {
  if ((sym->flags & (SYM_SECTION_SYM | SYM_FILE | SYM_OBJECT | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC)) != 0 ||
      sym->section != sec)
    return 0;
  uint64_t size = 0;
  unsigned type = STT_NOTYPE;
  if (sym->owner && olib_is_elf(sym->owner)) {
    // The wider ELF symbol exists only behind symbols owned by an ELF object; others keep the
    // defaults of size 0 and no type.
    auto *es = reinterpret_cast<const elf_symbol_type *>(sym);
    size = es->internal_elf_sym.st_size;
    type = st_type(es->internal_elf_sym.st_info);
  }
  if (!(sym->flags & SYM_SYNTHETIC) && type != STT_FUNC && type != STT_ARM_TFUNC && type != STT_NOTYPE) return 0;
  // Local mapping symbols share addresses with functions and would otherwise be taken for them.
  if ((sym->flags & SYM_LOCAL) && olib_is_arm_special_symbol_name(sym->name, OLIB_SPECIAL_SYM_TYPE_ALL)) return 0;
  *code_off = sym->value;
  // An unsized or synthetic symbol reports 1, since 0 would mean that it is not a function.
  if (size == 0 || (sym->flags & SYM_SYNTHETIC)) return 1;
  return size;
}

bool elf32_arm_init_file_header(olib *obj, olib_link_info *info) {
  // The generic step comes first because the code below adjusts the header it prepares, including
  // the identification bytes.
  if (!_olib_elf_init_file_header(obj, info)) return false;
  elf_internal_ehdr *h = elf_elfheader(obj);
  if (eabi_version(h->e_flags) == 0) h->e_ident[EI_OSABI] = 97;
  h->e_ident[EI_ABIVERSION] = 0;
  if (info) {
    // There may be no link at all, or one whose hash table is not ARM; in both cases the BE8 flag
    // is left as it was.
    elf32_arm_link_hash_table *g = elf32_arm_hash_table(info);
    if (g && g->be8_byteswap) h->e_flags |= EF_ARM_BE8;
  }
  if (eabi_version(h->e_flags) == 0x05000000 && (h->e_type == ET_EXEC || h->e_type == ET_DYN)) {
    // Both float bits are cleared first so that a linked version 5 file states exactly one float
    // ABI. A Tag_ABI_VFP_args of 1 gives hard-float and any other value soft-float.
    h->e_flags &= ~unsigned(EF_ARM_SOFT_FLOAT | EF_ARM_VFP_FLOAT);
    h->e_flags |= olib_elf_get_obj_attr_int(obj, OBJ_ATTR_PROC, Tag_ABI_VFP_args) == 1 ? EF_ARM_VFP_FLOAT
                                                                                       : EF_ARM_SOFT_FLOAT;
  }
  // A segment of pure code only may be executed and not read.  (The
  // section headers are made after this step: the sections' own flags
  // tell.)  Empty sections in it, such as unused glue, hold nothing to
  // read.
  for (elf_segment_map *m = elf_seg_map(obj); m; m = m->next) {
    uint32_t j = 0, pure = 0;
    for (; j < m->count; j++) {
      if (m->sections[j]->flags & SEC_ELF_PURECODE)
        pure++;
      else if (m->sections[j]->size != 0)
        break;
    }
    // j reaches count only if no non-empty ordinary section was met. Requiring pure to be non-zero
    // leaves segments that are empty, or hold only empty ordinary sections, with their usual
    // permissions.
    if (pure != 0 && j == m->count) {
      m->p_flags = PF_X;
      m->p_flags_valid = 1;
    }
  }
  return true;
}

bool elf32_arm_final_write_processing(olib *obj) {
  // The note is brought up to date before the generic step completes the output.
  olib_arm_update_notes(obj, ".note.gnu.arm.ident");
  return _olib_elf_final_write_processing(obj);
}

// ---------------------------------------------------------------------------
// Program headers: the unwinder of a dynamically linked program finds the
// unwind index through its PT_ARM_EXIDX segment.

olib_section *loaded_exidx(olib *obj) {
  olib_section *s = olib_get_section_by_name(obj, ".ARM.exidx");
  return s && (s->flags & SEC_LOAD) && s->size != 0 ? s : nullptr;
}

int elf32_arm_additional_program_headers(olib *obj, olib_link_info *) { return loaded_exidx(obj) ? 1 : 0; }

bool elf32_arm_modify_segment_map(olib *obj, olib_link_info *) {
  olib_section *exidx = loaded_exidx(obj);
  if (!exidx) return true;
  // A map that already has this segment is left alone, so a second one is never added.
  for (elf_segment_map *m = elf_seg_map(obj); m; m = m->next)
    if (m->p_type == PT_ARM_EXIDX) return true;
  auto *m = static_cast<elf_segment_map *>(olib_zalloc(obj, sizeof(elf_segment_map)));
  if (!m) return false;
  m->p_type = PT_ARM_EXIDX;
  m->count = 1;
  m->sections[0] = exidx;
  m->next = elf_seg_map(obj);
  elf_seg_map(obj) = m;
  return true;
}

// ---------------------------------------------------------------------------
// Synthetic "name@plt" symbols.  ARM PLT entries differ in size (a Thumb
// prologue before some, long entries for far GOTs), so the entries are
// found by walking the PLT's code once; the generic maker then names
// them after their relocations.

thread_local std::vector<uint64_t> plt_entry_offsets;

// Gives the address of entry i as found by the walk: offset 36 in a PLT at 0x1000 gives 0x1024. An
// index the walk did not reach gives all ones instead of an address.
uint64_t elf32_arm_plt_sym_val(uint64_t i, const olib_section *plt, const olib_reloc *) {
  return i < plt_entry_offsets.size() ? plt->vma + plt_entry_offsets[i] : ~uint64_t(0);
}

// Returns 0 when there is nothing to name and -1 when the PLT cannot be read or its header is
// unknown; otherwise it passes on the generic maker's result. The offsets must be collected before
// that maker is called, since it asks for them through elf32_arm_plt_sym_val.
int64_t elf32_arm_get_synthetic_symtab(olib *obj, int64_t symcount, olib_symbol **syms, int64_t dynsymcount,
                                       olib_symbol **dynsyms, olib_symbol **ret) {
  *ret = nullptr;
  if ((obj->flags & (OLIB_DYNAMIC | OLIB_EXECUTABLE)) == 0 || dynsymcount <= 0) return 0;
  olib_section *relplt = olib_get_section_by_name(obj, ".rel.plt");
  olib_section *plt = olib_get_section_by_name(obj, ".plt");
  if (!relplt || !plt) return 0;
  const elf_internal_shdr &hdr = elf_section_data_of(relplt)->this_hdr;
  // The relocations must refer to the dynamic symbol table, because the names are taken from the
  // symbols they index.
  if (hdr.sh_link != elf_tdata(obj)->dynsymtab_section || (hdr.sh_type != SHT_REL && hdr.sh_type != SHT_RELA))
    return 0;
  uint8_t *data = nullptr;
  if (!olib_malloc_and_get_section(obj, plt, &data)) return -1;
  // The vector owns a copy from here on, so the raw buffer can be freed at once and the later
  // returns need no cleanup.
  std::vector<uint8_t> code(data, data + plt->size);
  std::free(data);
  // BE8 code is little-endian whatever the data's order.
  const bool little = (elf_elfheader(obj)->e_flags & EF_ARM_BE8) || !olib_big_endian(obj);
  // Neither reader checks bounds; the callers below first make sure that enough bytes remain.
  auto half = [&](uint64_t at) {
    return little ? uint32_t(code[at] | code[at + 1] << 8) : uint32_t(code[at] << 8 | code[at + 1]);
  };
  auto word = [&](uint64_t at) { return little ? half(at + 2) << 16 | half(at) : half(at) << 16 | half(at + 2); };
  if (code.size() < 4) return -1;
  uint64_t offset;
  bool thumb_only = false;
  // The first word identifies the PLT header, and with it where the entries begin: 20 bytes in for
  // the ARM form, 16 for the Thumb-only form.
  if (word(0) == 0xe52de004) {
    offset = 20;
  } else if (word(0) == 0xf8dfb500) {
    offset = 16;
    thumb_only = true;
  } else {
    return -1;
  }
  // An entry size of 0 would divide by zero and is treated as no entries. A 24-byte section of
  // 8-byte relocations gives 3.
  const uint64_t count = hdr.sh_entsize ? hdr.sh_size / hdr.sh_entsize : 0;
  plt_entry_offsets.clear();
  for (uint64_t i = 0; i < count; i++) {
    uint64_t size = 16;
    if (!thumb_only) {
      // A Thumb prologue adds 4 bytes ahead of the ARM code. A short entry at offset 20 with one
      // takes 4 + 12 = 16 bytes, so the next starts at 36; a long one takes 20 and the next starts
      // at 40.
      size = offset + 2 <= code.size() && half(offset) == 0x4778 ? 4 : 0;  // bx pc
      if (offset + size + 4 > code.size()) break;
      // The low byte is an immediate that varies with the distance to the GOT, so it is masked off
      // before comparing.
      const uint32_t first = word(offset + size) & ~0xffu;
      if (first == 0xe28fc200)  // add ip, pc, #0xNN00000: the long form
        size += 16;
      else if (first == 0xe28fc600)  // add ip, pc, #0xNN00000
        size += 12;
      else
        break;
    } else if (offset + size > code.size()) {
      // No more entries than the PLT holds, whatever .rel.plt claims.
      break;
    }
    // The offset recorded includes any Thumb prologue, so the symbol covers the whole entry.
    plt_entry_offsets.push_back(offset);
    offset += size;
  }
  int64_t made = _olib_elf_get_synthetic_symtab(obj, symcount, syms, dynsymcount, dynsyms, ret);
  // Drops the offsets so that a later call on this thread cannot use those of another PLT.
  plt_entry_offsets.clear();
  return made;
}

// ARM inputs take part only in links whose hash table is ARM.
bool elf32_arm_add_symbol_hook(olib *, olib_link_info *info, elf_internal_sym *, const char **, uint32_t *,
                               olib_section **, uint64_t *) {
  if (elf32_arm_hash_table(info)) return true;
  olib_set_error(olib_error_wrong_format);
  return false;
}

bool elf32_arm_find_inliner_info(olib *obj, const char **file, const char **func, unsigned *line) {
  return _olib_elf_find_inliner_info(obj, file, func, line);
}

// ---------------------------------------------------------------------------
// Back-end record and vectors.

constexpr elf_backend_data arm_backend_data() {
  elf_backend_data b = elf_generic_backend_data(false);
  b.arch = olib_arch_arm;
  b.target_id = ARM_ELF_DATA;
  b.elf_machine_code = EM_ARM;
  b.maxpagesize = 0x10000;
  b.minpagesize = b.commonpagesize = b.relropagesize = 0x1000;
  // Three reserved 4-byte words at the start of the GOT.
  b.got_header_size = 12;
  // ARM relocations are looked up through the REL hook set on the next line, so the RELA one stays
  // empty.
  b.elf_info_to_howto = nullptr;
  b.elf_info_to_howto_rel = elf32_arm_info_to_howto;
  b.elf_backend_object_p = elf32_arm_object_p;
  b.elf_backend_symbol_processing = elf32_arm_backend_symbol_processing;
  b.elf_backend_get_symbol_type = elf32_arm_get_symbol_type;
  b.elf_backend_section_from_shdr = elf32_arm_section_from_shdr;
  b.elf_backend_section_flags = elf32_arm_section_flags;
  b.elf_backend_fake_sections = elf32_arm_fake_sections;
  b.elf_backend_init_file_header = elf32_arm_init_file_header;
  b.elf_backend_final_write_processing = elf32_arm_final_write_processing;
  b.maybe_function_sym = elf32_arm_maybe_function_sym;
  b.elf_backend_copy_special_section_fields = elf32_arm_copy_special_section_fields;
  b.plt_sym_val = elf32_arm_plt_sym_val;
  b.obj_attrs_vendor = "aeabi";
  b.obj_attrs_section = ".ARM.attributes";
  b.obj_attrs_section_type = SHT_ARM_ATTRIBUTES;
  b.obj_attrs_arg_type = elf32_arm_obj_attrs_arg_type;
  b.obj_attrs_order = elf32_arm_obj_attrs_order;
  b.obj_attrs_handle_unknown = elf32_arm_obj_attrs_handle_unknown;
  b.static_tls_alignment = 1;
  b.stack_align = 16;
  using namespace elf_bed_flag;
  b.flags = may_use_rel_p | dtrel_excludes_plt | want_got_plt | plt_readonly | (2u << plt_alignment_shift) |
            can_gc_sections | can_refcount | want_got_sym | want_dynbss | want_dynrelro | default_execstack |
            extern_protected_data | linux_prpsinfo32_ugid16;
  return b;
}

// Adds the members that are not set in a constant expression. It takes and returns the record by
// value, so elf32_arm_bed can itself be const.
elf_backend_data with_runtime_parts(elf_backend_data b) {
  b.s = &elf32_arm_size_info;
  b.elf_backend_additional_program_headers = elf_hook_of(elf32_arm_additional_program_headers);
  b.elf_backend_modify_segment_map = elf_hook_of(elf32_arm_modify_segment_map);
  b.elf_backend_lookup_section_flags_hook = elf_hook_of(elf32_arm_lookup_section_flags);
  b.elf_add_symbol_hook = elf_hook_of(elf32_arm_add_symbol_hook);
  b.elf_backend_grok_prstatus = elf_hook_of(elf32_arm_nabi_grok_prstatus);
  b.elf_backend_grok_psinfo = elf_hook_of(elf32_arm_nabi_grok_psinfo);
  b.elf_backend_write_core_note = elf_hook_of(elf32_arm_nabi_write_core_note);
  b.elf_backend_reloc_type_class = elf_hook_of(elf32_arm_reloc_type_class);
  // Called on the local copy before it is returned, so the link hooks end up in the final record.
  elf32_arm_add_link_hooks(&b);
  return b;
}

const elf_backend_data elf32_arm_bed = with_runtime_parts(arm_backend_data());

// Builds either vector; byte order, name and alternate are the only differences. It needs just the
// address of elf32_arm_bed, which is why the vectors can be constant-initialised although that
// record is not built in a constant expression.
constexpr olib_target arm_vector(const char *name, olib_endian order, const olib_target *alt) {
  olib_target t = elf_target_vector(name, order, 1, alt, &elf32_arm_bed, false);
  t.set_format[olib_object] = elf32_arm_mkobject;
  t.new_section_hook = elf32_arm_new_section_hook;
  t.close_and_cleanup = elf32_arm_close_and_cleanup;
  t.copy_private_olib_data = elf32_arm_copy_private_olib_data;
  t.merge_private_olib_data = elf32_arm_merge_private_olib_data;
  t.set_private_flags = elf32_arm_set_private_flags;
  t.print_private_olib_data = elf32_arm_print_private_olib_data;
  t.is_target_special_symbol = elf32_arm_is_target_special_symbol;
  t.find_inliner_info = elf32_arm_find_inliner_info;
  t.get_synthetic_symtab = elf32_arm_get_synthetic_symtab;
  t.reloc_type_lookup = elf32_arm_reloc_type_lookup;
  t.reloc_name_lookup = elf32_arm_reloc_name_lookup;
  // Linking goes through the generic ELF linker; the linker-made code is
  // written last.
  t = elf_link_target(t, elf32_arm_link_hash_table_create, _olib_elf_link_check_relocs);
  // Set after elf_link_target so that the ARM final link is the one left in the returned vector.
  t.final_link = elf32_arm_final_link;
  return t;
}

}  // namespace

// The two vectors name each other as alternates, so from either one the opposite byte order can be
// found.
constinit const olib_target arm_elf32_le_vec = arm_vector("elf32-littlearm", OLIB_ENDIAN_LITTLE, &arm_elf32_be_vec);
constinit const olib_target arm_elf32_be_vec = arm_vector("elf32-bigarm", OLIB_ENDIAN_BIG, &arm_elf32_le_vec);
