// Writing an ELF object without a link (the assembler's objects): section
// headers and their numbering, the .shstrtab and .symtab/.strtab tables, the
// contents of SHT_GROUP sections, the file layout of a relocatable object,
// and the final write of contents, relocation sections and headers.  The
// layout happens at the first contents write (or at close); from then on
// sections can no longer change.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "olib/olib_link.h"

using namespace elfc;

namespace {

// The prefix test clamps to the length of S, so a name shorter than P compares unequal instead of
// being read past its end.
bool starts_with(const char *s, std::string_view p) { return std::string_view(s).substr(0, p.size()) == p; }

// Rounds OFF up to a multiple of ALIGN: with ALIGN 8, 0x41 gives 0x48, while 0x48 stays as it is
// (0x4f less the remainder 7). An alignment of 0 or 1 returns OFF unchanged, which also keeps the
// remainder below from dividing by zero. When the sum would pass 2^64 the result is all ones
// rather than a small wrapped offset.
uint64_t align_up(uint64_t off, uint64_t align) {
  if (align <= 1) return off;
  uint64_t r = off + align - 1;
  if (r < off) return ~uint64_t(0);
  return r - r % align;
}

// What elf_fake_sections gets through the untyped argument of olib_map_over_sections. A null
// link_info marks a write without a link. The callback returns nothing, so a failure is kept in
// failed: later sections then return at once, and _olib_elf_compute_section_file_positions tests
// the flag after the walk.
struct fake_sections_arg {
  olib_link_info *link_info;
  bool failed;
};

// Accepts .ctf itself and names such as .ctf.x, but not .ctfx: the dot after the prefix is part of
// the test.
bool is_ctf(const char *name) { return std::strcmp(name, ".ctf") == 0 || starts_with(name, ".ctf."); }

}  // namespace

// ---------------------------------------------------------------------------
// File header and small hooks.

bool _olib_elf_init_file_header(olib *obj, olib_link_info *) {
  // Must run before elf_fake_sections and number_output_sections: both add to or count references
  // in the section name table that is created here and kept in the output data. The file type and
  // the sizes of headers come from the object's flags and the back end's size table; section
  // count, header offset and name table index are filled in by later steps.
  elf_obj_data *t = elf_tdata(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_strtab *shstrtab = _olib_elf_strtab_init();
  if (!shstrtab) return false;
  t->o->strtab_ptr = shstrtab;
  elf_internal_ehdr *h = elf_elfheader(obj);
  h->e_ident[0] = 0x7f;
  h->e_ident[1] = 'E';
  h->e_ident[2] = 'L';
  h->e_ident[3] = 'F';
  h->e_ident[EI_CLASS] = bed->s->elf_class;
  h->e_ident[EI_DATA] = olib_big_endian(obj) ? ELFDATA2MSB : ELFDATA2LSB;
  h->e_ident[EI_VERSION] = bed->s->elf_version;
  // The order of the tests matters: an object with both the dynamic and the executable flag
  // becomes ET_DYN. _olib_elf_modify_headers may still turn such a position-independent executable
  // into ET_EXEC once its segments have addresses.
  if (obj->flags & OLIB_DYNAMIC) h->e_type = ET_DYN;
  else if (obj->flags & OLIB_EXECUTABLE) h->e_type = ET_EXEC;
  else if (obj->format == olib_core) h->e_type = ET_CORE;
  else h->e_type = ET_REL;
  h->e_machine = olib_get_arch(obj) == olib_arch_unknown ? EM_NONE : uint16_t(bed->elf_machine_code);
  h->e_version = bed->s->elf_version;
  h->e_entry = obj->start_address;
  h->e_ehsize = bed->s->ehdr_size;
  h->e_shentsize = bed->s->shdr_size;
  // The program header fields start at zero. A relocatable object keeps them so, since its layout
  // places no segments; lay_out_output_file reads e_phnum again to decide whether there are
  // program headers to write.
  h->e_phoff = 0;
  h->e_phentsize = 0;
  h->e_phnum = 0;
  // At this stage sh_name holds an index into the string table being built, not a byte offset.
  // _olib_elf_write_object_contents replaces it with the offset after the table is finalized. The
  // three names are added now but get their references in number_output_sections, when it is known
  // which of the tables exist.
  t->symtab_hdr.sh_name = uint32_t(_olib_elf_strtab_add(shstrtab, ".symtab", false));
  t->strtab_hdr.sh_name = uint32_t(_olib_elf_strtab_add(shstrtab, ".strtab", false));
  t->shstrtab_hdr.sh_name = uint32_t(_olib_elf_strtab_add(shstrtab, ".shstrtab", false));
  if (t->symtab_hdr.sh_name == ~0u || t->strtab_hdr.sh_name == ~0u || t->shstrtab_hdr.sh_name == ~0u) return false;
  return true;
}

// Settles the OS/ABI byte just before the headers are written. The back end's value fills it if
// nothing was set. If GNU features were recorded and the byte is still unset, it becomes
// ELFOSABI_GNU; GNU and FreeBSD are accepted as they are. With another value the features cannot
// be expressed, so one message is given for each feature bit present and the write fails.
bool _olib_elf_final_write_processing(olib *obj) {
  elf_internal_ehdr *h = elf_elfheader(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (h->e_ident[EI_OSABI] == ELFOSABI_NONE) h->e_ident[EI_OSABI] = uint8_t(bed->elf_osabi);
  unsigned features = elf_tdata(obj)->has_gnu_osabi;
  if (features) {
    uint8_t osabi = h->e_ident[EI_OSABI];
    if (osabi == ELFOSABI_NONE) {
      h->e_ident[EI_OSABI] = ELFOSABI_GNU;
    } else if (osabi != ELFOSABI_GNU && osabi != ELFOSABI_FREEBSD) {
      if (features & elf_gnu_osabi_mbind) _olib_error_handler("GNU_MBIND section is unsupported");
      if (features & elf_gnu_osabi_ifunc) _olib_error_handler("symbol type STT_GNU_IFUNC is unsupported");
      if (features & elf_gnu_osabi_unique) _olib_error_handler("symbol binding STB_GNU_UNIQUE is unsupported");
      olib_set_error(olib_error_sorry);
      return false;
    }
  }
  return true;
}

// A position-independent executable that does not start at address 0 can
// only run where it was linked: it is marked as a plain executable.
bool _olib_elf_modify_headers(olib *obj, olib_link_info *link_info) {
  if (link_info == nullptr || !olib_link_pie(link_info)) return true;
  elf_internal_ehdr *h = elf_elfheader(obj);
  const elf_internal_phdr *phdr = elf_tdata(obj)->phdr;
  // Starts at the highest address so that the first PT_LOAD replaces it. With load segments at
  // 0x400000 and 0x600000 the lowest is 0x400000 and the type becomes ET_EXEC; a first segment at
  // 0 leaves the type alone. Without a PT_LOAD segment the value stays nonzero, so the type is
  // changed as well.
  uint64_t lowest = ~uint64_t(0);
  for (unsigned i = 0; phdr != nullptr && i < h->e_phnum; i++)
    if (phdr[i].p_type == PT_LOAD) lowest = std::min(lowest, phdr[i].p_vaddr);
  if (lowest != 0) h->e_type = ET_EXEC;
  return true;
}

// Maps the sections that have no header of their own (absolute, common, undefined) to their
// reserved indices. The back end's hook is asked in each case, with the generic answer as its
// starting value, so it can override even a standard kind. An ordinary section ends as SHN_BAD
// with the error set, unless the hook claims it.
unsigned _olib_elf_section_index_by_kind(olib *obj, olib_section *asect) {
  unsigned index;
  if (olib_is_abs_section(asect)) index = SHN_ABS;
  else if (olib_is_com_section(asect)) index = SHN_COMMON;
  else if (olib_is_und_section(asect)) index = SHN_UNDEF;
  else index = SHN_BAD;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->elf_backend_section_from_olib_section) {
    int retval = int(index);
    if (bed->elf_backend_section_from_olib_section(obj, asect, &retval)) return unsigned(retval);
  }
  if (index == SHN_BAD) olib_set_error(olib_error_nonrepresentable_section);
  return index;
}

// ---------------------------------------------------------------------------
// Section headers.

bool _olib_elf_set_reloc_sh_name(olib *obj, elf_internal_shdr *rel_hdr, const char *sec_name, bool use_rela_p) {
  // The sizeof of the literal counts its terminating null, so the buffer fits the longer prefix:
  // .text needs 5 + 6 = 11 bytes for .rela.text and its null. With the .rel prefix one byte is
  // left over.
  size_t len = std::strlen(sec_name) + sizeof ".rela";
  auto *name = static_cast<char *>(olib_alloc(obj, len));
  if (!name) return false;
  std::snprintf(name, len, "%s%s", use_rela_p ? ".rela" : ".rel", sec_name);
  rel_hdr->sh_name = uint32_t(_olib_elf_strtab_add(elf_tdata(obj)->o->strtab_ptr, name, false));
  return rel_hdr->sh_name != ~0u;
}

// Makes the header of a relocation section that goes with a section rather than being one:
// olib_section stays null in the zeroed header, and _olib_elf_placed_late recognises it by that.
// Each relocation record may get a header once. With DELAY_ST_NAME_P the name is left as ~0
// because the section's own name is not settled until it has been compressed.
bool _olib_elf_init_reloc_shdr(olib *obj, olib_elf_section_reloc_data *reldata, const char *sec_name,
                               bool use_rela_p, bool delay_st_name_p) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  OLIB_ASSERT(reldata->hdr == nullptr);
  auto *rel_hdr = static_cast<elf_internal_shdr *>(olib_zalloc(obj, sizeof(elf_internal_shdr)));
  if (!rel_hdr) return false;
  reldata->hdr = rel_hdr;
  if (delay_st_name_p) rel_hdr->sh_name = ~0u;
  else if (!_olib_elf_set_reloc_sh_name(obj, rel_hdr, sec_name, use_rela_p)) return false;
  rel_hdr->sh_type = use_rela_p ? SHT_RELA : SHT_REL;
  rel_hdr->sh_entsize = use_rela_p ? bed->s->rela_size : bed->s->rel_size;
  rel_hdr->sh_addralign = uint64_t(1) << bed->s->file_align_log2;
  return true;
}

// Turns .debug_info into .zdebug_info. The copy starts at the character after the dot and takes
// LEN bytes, which includes the terminating null: for the 11 characters of .debug_info that is 2 +
// 11 = 13 bytes, the size allocated. The result belongs to OBJ's memory, so callers do not free
// it.
static char *convert_debug_to_zdebug(olib *obj, const char *name) {
  size_t len = std::strlen(name);
  auto *n = static_cast<char *>(olib_alloc(obj, len + 2));
  if (!n) return nullptr;
  n[0] = '.';
  n[1] = 'z';
  std::memcpy(n + 2, name + 1, len);
  return n;
}

// Builds the section header of ASECT from its flags, address and size, as a callback of the
// section walk. It runs before numbering, so links and file offsets are zeroed here and filled in
// later. A type, entry size or flag already present in the header is largely kept: the type is set
// if it was SHT_NULL, and flags are added with or.
static void elf_fake_sections(olib *obj, olib_section *asect, void *fsarg) {
  auto *arg = static_cast<fake_sections_arg *>(fsarg);
  if (arg->failed) return;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_section_data *esd = elf_section_data_of(asect);
  elf_internal_shdr *this_hdr = &esd->this_hdr;
  const char *name = asect->name;
  bool delay_st_name_p = false;

  if (arg->link_info) {
    // A debug section of a link asked to compress them is compressed when
    // the file is laid out late; its name waits for the result.
    if ((arg->link_info->compress_debug & 1) && (asect->flags & SEC_DEBUGGING) &&
        std::string_view(name).size() > 6 && name[1] == 'd' && name[6] == '_') {
      asect->flags |= SEC_ELF_TO_COMPRESS;
      delay_st_name_p = true;
    }
  } else if (asect->flags & SEC_ELF_TO_RENAME) {
    // Two opposite renames. When the output is decompressed or compressed the gABI way,
    // .zdebug_info loses its z; the 11 bytes copied from the third character on include the null,
    // so LEN bytes are enough. Otherwise a section that has already been compressed gains the z,
    // and it must not have one yet.
    if ((obj->flags & (OLIB_DECOMPRESS | OLIB_COMPRESS_GABI)) && name[1] == 'z') {
      size_t len = std::strlen(name);
      auto *n = static_cast<char *>(olib_alloc(obj, len));
      if (!n) {
        arg->failed = true;
        return;
      }
      n[0] = '.';
      std::memcpy(n + 1, name + 2, len - 1);
      name = n;
    } else if (asect->compress_status == COMPRESS_SECTION_DONE) {
      OLIB_ASSERT(name[1] != 'z');
      name = convert_debug_to_zdebug(obj, name);
      if (!name) {
        arg->failed = true;
        return;
      }
    }
  }
  if (delay_st_name_p) {
    // The value ~0 means that the name is not in the string table yet. number_output_sections
    // skips such names when it counts references, and _olib_elf_assign_file_positions_for_non_load
    // supplies the name once the compression result is known.
    this_hdr->sh_name = ~0u;
  } else {
    this_hdr->sh_name = uint32_t(_olib_elf_strtab_add(elf_tdata(obj)->o->strtab_ptr, name, false));
    if (this_hdr->sh_name == ~0u) {
      arg->failed = true;
      return;
    }
  }
  // Section addresses are in the target's bytes, while ELF addresses count octets. A zero answer
  // is treated as one, so the product below keeps the address.
  unsigned opb = olib_octets_per_byte(obj, asect);
  if (opb == 0) opb = 1;
  this_hdr->sh_addr = ((asect->flags & SEC_ALLOC) || asect->user_set_vma) ? asect->vma * opb : 0;
  this_hdr->sh_offset = 0;
  this_hdr->sh_size = asect->size;
  this_hdr->sh_link = 0;
  if (asect->alignment_power >= 63) {
    _olib_error_handler("%pB: error: alignment power %d of section `%pA' is too big", obj, asect->alignment_power,
                        asect);
    // The caller reports the failure with the error text: give it one.
    olib_set_error(olib_error_bad_value);
    arg->failed = true;
    return;
  }
  // The alignment written is the lowest set bit of the alignment and the address together, so the
  // address is a multiple of it, as ELF demands. Alignment 16 at address 0x1008 gives 0x1018,
  // whose lowest bit is 8, so sh_addralign is 8. At address 0 the section's own alignment is used.
  // The limit of 63 above keeps the shift in range.
  uint64_t a = (uint64_t(1) << asect->alignment_power) | this_hdr->sh_addr;
  this_hdr->sh_addralign = a & -a;
  this_hdr->olib_section = asect;
  this_hdr->contents = nullptr;

  unsigned sh_type;
  if (asect->flags & SEC_GROUP) sh_type = SHT_GROUP;
  else sh_type = olib_elf_get_default_section_type(asect->flags);
  // A type set earlier, for instance by a back end or a copy, wins over the one derived from the
  // flags. The exception is an allocated no-bits section that now has contents: left as SHT_NOBITS
  // it would take no room in the file and its data would be lost, so it becomes SHT_PROGBITS with
  // a warning.
  if (this_hdr->sh_type == SHT_NULL) {
    this_hdr->sh_type = sh_type;
  } else if (this_hdr->sh_type == SHT_NOBITS && sh_type == SHT_PROGBITS && (asect->flags & SEC_ALLOC)) {
    _olib_error_handler("warning: section `%pA' type changed to PROGBITS", asect);
    this_hdr->sh_type = sh_type;
  }

  switch (this_hdr->sh_type) {
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY: this_hdr->sh_entsize = bed->s->arch_size / 8; break;
    case SHT_HASH: this_hdr->sh_entsize = bed->s->hash_entry_size; break;
    case SHT_DYNSYM: this_hdr->sh_entsize = bed->s->sym_size; break;
    case SHT_DYNAMIC: this_hdr->sh_entsize = bed->s->dyn_size; break;
    case SHT_RELA:
      // The entry size is set only when the back end may use this relocation form; otherwise the
      // value in the header stays.
      if (bed_flag(bed, elf_bed_flag::may_use_rela_p)) this_hdr->sh_entsize = bed->s->rela_size;
      break;
    case SHT_REL:
      if (bed_flag(bed, elf_bed_flag::may_use_rel_p)) this_hdr->sh_entsize = bed->s->rel_size;
      break;
    case SHT_GNU_versym: this_hdr->sh_entsize = 2; break;
    case SHT_GNU_verdef:
      this_hdr->sh_entsize = 0;
      // For the version sections sh_info is the number of records. It is taken from the count kept
      // in the ELF data unless the header already has one, in which case the two must agree or the
      // ELF data must have none.
      if (this_hdr->sh_info == 0) this_hdr->sh_info = elf_tdata(obj)->cverdefs;
      else OLIB_ASSERT(elf_tdata(obj)->cverdefs == 0 || this_hdr->sh_info == elf_tdata(obj)->cverdefs);
      break;
    case SHT_GNU_verneed:
      this_hdr->sh_entsize = 0;
      if (this_hdr->sh_info == 0) this_hdr->sh_info = elf_tdata(obj)->cverrefs;
      else OLIB_ASSERT(elf_tdata(obj)->cverrefs == 0 || this_hdr->sh_info == elf_tdata(obj)->cverrefs);
      break;
    case SHT_GROUP: this_hdr->sh_entsize = 4; break;
    // A 64-bit GNU hash section mixes 8-byte filter words with 4-byte buckets and chains, so it
    // has no single entry size and gets 0. In the 32-bit class the words are all 4 bytes.
    case SHT_GNU_HASH: this_hdr->sh_entsize = bed->s->arch_size == 64 ? 0 : 4; break;
    default: break;
  }

  if (asect->flags & SEC_ALLOC) this_hdr->sh_flags |= SHF_ALLOC;
  if ((asect->flags & SEC_READONLY) == 0) this_hdr->sh_flags |= SHF_WRITE;
  if (asect->flags & SEC_CODE) this_hdr->sh_flags |= SHF_EXECINSTR;
  if (asect->flags & SEC_MERGE) {
    this_hdr->sh_flags |= SHF_MERGE;
    // For a mergeable section the entry size is the unit of merging, and it replaces what the
    // switch on the type chose above.
    this_hdr->sh_entsize = olib_rare(asect).entsize;
  }
  if (asect->flags & SEC_STRINGS) this_hdr->sh_flags |= SHF_STRINGS;
  // Members of a group carry SHF_GROUP; the group section itself does not, although it may have a
  // group name too.
  if ((asect->flags & SEC_GROUP) == 0 && elf_group_name(asect) != nullptr) this_hdr->sh_flags |= SHF_GROUP;
  if (asect->flags & SEC_THREAD_LOCAL) {
    this_hdr->sh_flags |= SHF_TLS;
    if (asect->size == 0 && (asect->flags & SEC_HAS_CONTENTS) == 0) {
      // The size of an empty-looking .tbss is known only from its link
      // orders, which only a link makes.
      this_hdr->sh_size = 0;
      if (arg->link_info != nullptr) {
        if (const olib_link_order *last = asect->map_tail.link_order; last != nullptr) {
          this_hdr->sh_size = last->offset + last->size;
          if (this_hdr->sh_size != 0) this_hdr->sh_type = SHT_NOBITS;
        }
      }
    }
  }
  if ((asect->flags & (SEC_GROUP | SEC_EXCLUDE)) == SEC_EXCLUDE) this_hdr->sh_flags |= SHF_EXCLUDE;

  if (asect->flags & SEC_RELOC) {
    olib_link_info *info = arg->link_info;
    // The relocation headers are made here, before numbering, because number_output_sections gives
    // an index just to those that exist. A link that keeps relocations may need both a REL and a
    // RELA header for one section, one for each nonzero count. In the other cases there is one
    // header, of the form the section's use_rela asks for.
    const olib_elf_section_reloc_data &rel = elf_rel(esd);
    if (info != nullptr && rel.count + esd->rela.count != 0 &&
        (olib_link_relocatable(info) || info->emit_relocs)) {
      // Kept relocations: a REL and a RELA section as the inputs had them.
      if ((rel.count != 0 && rel.hdr == nullptr &&
           !_olib_elf_init_reloc_shdr(obj, elf_rel_if_any(esd), name, false, delay_st_name_p)) ||
          (esd->rela.count != 0 && esd->rela.hdr == nullptr &&
           !_olib_elf_init_reloc_shdr(obj, &esd->rela, name, true, delay_st_name_p))) {
        arg->failed = true;
        return;
      }
    } else if (olib_elf_section_reloc_data *data = asect->use_rela ? &esd->rela : elf_rel_make(asect);
               data == nullptr || !_olib_elf_init_reloc_shdr(obj, data, name, asect->use_rela, delay_st_name_p)) {
      arg->failed = true;
      return;
    }
  }

  // The back end's hook may change the type, but a section that was SHT_NOBITS and has a size goes
  // back to it. Otherwise the layout would reserve file space for contents that the section does
  // not have.
  unsigned old_type = this_hdr->sh_type;
  if (bed->elf_backend_fake_sections && !bed->elf_backend_fake_sections(obj, this_hdr, asect)) {
    arg->failed = true;
    return;
  }
  if (old_type == SHT_NOBITS && asect->size != 0) this_hdr->sh_type = SHT_NOBITS;
}

// Gives every header its index and fills the header array and the links.
static bool number_output_sections(olib *obj, olib_link_info *link_info) {
  // Runs after elf_fake_sections, since it relies on the header types and on which relocation
  // headers exist. Indices are handed out first and links set in a second pass, because a section
  // may link to one that comes later in the list. References to the names are counted from zero,
  // so names whose sections were dropped do not count.
  elf_obj_data *t = elf_tdata(obj);
  elf_strtab *shstrtab = t->o->strtab_ptr;
  unsigned section_number = 1;
  _olib_elf_strtab_clear_all_refs(shstrtab);

  // A link that resolves section groups writes none: no group comes first.
  const bool number_groups = link_info == nullptr || !link_info->resolve_section_groups;
  uint64_t reloc_total = 0;
  for (olib_section *sec = number_groups ? obj->sections : nullptr, *next; sec; sec = next) {
    // The next pointer is read first because the body may unlink the current section from the
    // list.
    next = sec->next;
    elf_section_data *d = elf_section_data_of(sec);
    if (d->this_hdr.sh_type == SHT_GROUP) {
      if (sec->flags & SEC_LINKER_CREATED) {
        // Unlink a group section the linker made.
        olib_section_list_remove(obj, sec);
        obj->section_count--;
        continue;
      }
      // Groups are numbered ahead of the other sections, so a reader meets a group before its
      // members. The loop below skips them when it numbers the rest.
      d->this_idx = int(section_number++);
    }
    reloc_total += sec->reloc_count;
  }
  // The flag is cleared when no section has relocations left. The test for the symbol table below
  // uses it: an object without symbols needs the table only for relocations to link to.
  if (number_groups && reloc_total == 0) obj->flags &= ~OLIB_HAS_RELOC;

  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    elf_section_data *d = elf_section_data_of(sec);
    // A group section left in a link that resolves groups takes its place
    // in list order rather than no index at all.
    if (d->this_hdr.sh_type != SHT_GROUP || !number_groups) d->this_idx = int(section_number++);
    if (d->this_hdr.sh_name != ~0u) _olib_elf_strtab_addref(shstrtab, d->this_hdr.sh_name);
    if (olib_elf_section_reloc_data *rel = elf_rel_if_any(d); rel != nullptr) {
      // A relocation section takes the number right after its section: .text as 1, .rela.text as
      // 2, .data as 3. Index 0 means that there is none, which the second pass uses as its test.
      rel->idx = rel->hdr != nullptr ? section_number++ : 0;
      if (rel->hdr != nullptr && rel->hdr->sh_name != ~0u) _olib_elf_strtab_addref(shstrtab, rel->hdr->sh_name);
    }
    if (d->rela.hdr) {
      d->rela.idx = section_number++;
      if (d->rela.hdr->sh_name != ~0u) _olib_elf_strtab_addref(shstrtab, d->rela.hdr->sh_name);
    } else {
      d->rela.idx = 0;
    }
  }

  // Outside a link, a relocatable object with relocations gets a symbol table even without
  // symbols, because the relocation headers name it in sh_link.
  // _olib_elf_compute_section_file_positions uses the same condition to fill the table and must
  // stay in step with it.
  bool need_symtab = obj->symbol_count > 0 ||
                     (link_info == nullptr &&
                      (obj->flags & (OLIB_HAS_RELOC | OLIB_EXECUTABLE | OLIB_DYNAMIC)) == OLIB_HAS_RELOC);
  if (need_symtab) {
    t->symtab_section = section_number++;
    _olib_elf_strtab_addref(shstrtab, t->symtab_hdr.sh_name);
    // Two more sections are still to be numbered, .strtab and .shstrtab. With SHN_LORESERVE at
    // 0xff00 in the file the limit is 0xfefe: at that value they take 0xfefe and 0xfeff, the last
    // ordinary indices. Past it an index no longer fits the 16-bit field of a symbol, so a table
    // of 32-bit indices is added.
    if (section_number > ((SHN_LORESERVE & 0xffff) - 2)) {
      OLIB_ASSERT(t->symtab_shndx_list == nullptr);
      auto *entry = static_cast<elf_section_list *>(olib_zalloc(obj, sizeof(elf_section_list)));
      if (!entry) return false;
      entry->ndx = section_number++;
      entry->hdr.sh_name = uint32_t(_olib_elf_strtab_add(shstrtab, ".symtab_shndx", false));
      if (entry->hdr.sh_name == ~0u) return false;
      t->symtab_shndx_list = entry;
    }
    t->o->strtab_section = section_number++;
    _olib_elf_strtab_addref(shstrtab, t->strtab_hdr.sh_name);
  }
  t->o->shstrtab_section = section_number++;
  _olib_elf_strtab_addref(shstrtab, t->shstrtab_hdr.sh_name);
  elf_elfheader(obj)->e_shstrndx = t->o->shstrtab_section;

  if (section_number > 0xfffffeffu) {
    _olib_error_handler("%pB: too many sections: %u", obj, section_number);
    return false;
  }
  t->num_elf_sections = section_number;
  elf_elfheader(obj)->e_shnum = section_number;

  // The array holds pointers to headers that live in the section data and the ELF data, so later
  // changes to those headers, such as sizes and offsets, are seen through it. Entry 0 is the
  // zeroed null header that ELF requires; loops over the headers start at 1.
  auto **i_shdrp = static_cast<elf_internal_shdr **>(olib_zalloc(obj, section_number * sizeof(elf_internal_shdr *)));
  if (!i_shdrp) return false;
  i_shdrp[0] = static_cast<elf_internal_shdr *>(olib_zalloc(obj, sizeof(elf_internal_shdr)));
  if (!i_shdrp[0]) return false;
  t->elf_sect_ptr = i_shdrp;
  i_shdrp[t->o->shstrtab_section] = &t->shstrtab_hdr;
  if (need_symtab) {
    i_shdrp[t->symtab_section] = &t->symtab_hdr;
    if (t->symtab_shndx_list) {
      elf_section_list *entry = t->symtab_shndx_list;
      i_shdrp[entry->ndx] = &entry->hdr;
      entry->hdr.sh_link = t->symtab_section;
    }
    i_shdrp[t->o->strtab_section] = &t->strtab_hdr;
    t->symtab_hdr.sh_link = t->o->strtab_section;
  }

  for (olib_section *sec = obj->sections; sec; sec = sec->next) {
    elf_section_data *d = elf_section_data_of(sec);
    i_shdrp[d->this_idx] = &d->this_hdr;
    // Other code finds the section's ELF index in target_index, so it must match the number given
    // above.
    sec->target_index = d->this_idx;
    if (const olib_elf_section_reloc_data &rel = elf_rel(d); rel.idx) {
      i_shdrp[rel.idx] = rel.hdr;
      // A relocation section names its symbol table in sh_link and the section it applies to in
      // sh_info; SHF_INFO_LINK tells readers that sh_info is a section index.
      rel.hdr->sh_link = t->symtab_section;
      rel.hdr->sh_info = unsigned(d->this_idx);
      rel.hdr->sh_flags |= SHF_INFO_LINK;
    }
    if (d->rela.idx) {
      i_shdrp[d->rela.idx] = d->rela.hdr;
      d->rela.hdr->sh_link = t->symtab_section;
      d->rela.hdr->sh_info = unsigned(d->this_idx);
      d->rela.hdr->sh_flags |= SHF_INFO_LINK;
    }
    if (d->this_hdr.sh_flags & SHF_LINK_ORDER) {
      olib_section *s = elf_links(d).linked_to;
      if (!s) {
        get_elf_backend_data(obj)->link_order_error_handler("%pB: warning: sh_link not set for section `%pA'", obj,
                                                            sec);
      } else {
        if (link_info != nullptr && !olib_is_abs_section(s) && s->output_section != nullptr &&
            olib_is_abs_section(s->output_section) && s->info_type != SEC_INFO_TYPE_MERGE &&
            s->info_type != SEC_INFO_TYPE_JUST_SYMS) {
          // The linked-to section was dropped as a duplicate: the kept
          // copy stands in for it.
          _olib_error_handler("%pB: sh_link of section `%pA' points to discarded section `%pA' of `%pB'", obj, sec,
                              s, s->owner);
          olib_section *kept = _olib_elf_check_kept_section(s, link_info);
          if (kept == nullptr) {
            olib_set_error(olib_error_bad_value);
            return false;
          }
          s = kept;
        }
        // The linked-to section may be one of the output's own or an input section standing for
        // its output section. In both cases the result must belong to OBJ and have ELF data, since
        // its index is written to sh_link; a section that did not make it into the output fails
        // the write.
        olib_section *out = s->owner == obj ? s : s->output_section;
        if (!out || !out->format_data || out->owner != obj) {
          _olib_error_handler("%pB: sh_link of section `%pA' points to removed section `%pA' of `%pB'", obj, sec, s,
                              s->owner);
          olib_set_error(olib_error_bad_value);
          return false;
        }
        d->this_hdr.sh_link = unsigned(elf_section_index(out));
      }
    }
    switch (d->this_hdr.sh_type) {
      case SHT_REL:
      case SHT_RELA: {
        // These are relocation sections that are sections in their own right, such as .rela.dyn,
        // not the ones attached to a section above. They refer to the dynamic symbols. The name
        // after the prefix gives the target: .rela.plt asks the back end about .plt, and the back
        // end may answer with another section, such as the GOT part that the relocations fill.
        olib_section *dynsym = olib_get_section_by_name(obj, ".dynsym");
        if (dynsym) d->this_hdr.sh_link = unsigned(elf_section_index(dynsym));
        const char *prefix = d->this_hdr.sh_type == SHT_RELA ? ".rela" : ".rel";
        if (starts_with(sec->name, prefix)) {
          olib_section *target = get_elf_backend_data(obj)->get_reloc_section(obj, sec->name + std::strlen(prefix));
          if (target && target->format_data) {
            d->this_hdr.sh_info = unsigned(elf_section_index(target));
            d->this_hdr.sh_flags |= SHF_INFO_LINK;
          }
        }
        break;
      }
      case SHT_STRTAB: {
        size_t len = std::strlen(sec->name);
        // A stab string section is paired by name with its stabs: .stabstr less its last three
        // characters is .stab, and .stab.indexstr gives .stab.index. The link is set on the other
        // section, which works in either list order because the indices were given in the earlier
        // pass.
        if (starts_with(sec->name, ".stab") && len > 3 && std::strcmp(sec->name + len - 3, "str") == 0) {
          std::string stab(sec->name, len - 3);
          olib_section *s = olib_get_section_by_name(obj, stab.c_str());
          if (s) {
            elf_section_data_of(s)->this_hdr.sh_link = unsigned(d->this_idx);
            elf_section_data_of(s)->this_hdr.sh_entsize = 12;
          }
        }
        break;
      }
      case SHT_DYNAMIC:
      case SHT_DYNSYM:
      case SHT_GNU_verneed:
      case SHT_GNU_verdef:
        if (olib_section *s = olib_get_section_by_name(obj, ".dynstr"))
          d->this_hdr.sh_link = unsigned(elf_section_index(s));
        break;
      case SHT_GNU_LIBLIST:
        if (olib_section *s = olib_get_section_by_name(obj, (sec->flags & SEC_ALLOC) ? ".dynstr" : ".gnu.libstr"))
          d->this_hdr.sh_link = unsigned(elf_section_index(s));
        break;
      case SHT_HASH:
      case SHT_GNU_HASH:
      case SHT_GNU_versym:
        if (olib_section *s = olib_get_section_by_name(obj, ".dynsym"))
          d->this_hdr.sh_link = unsigned(elf_section_index(s));
        break;
      case SHT_GROUP:
        d->this_hdr.sh_link = t->symtab_section;
        break;
      default:
        break;
    }
  }
  return true;
}

// Fills one SHT_GROUP section: the flag word, then the members' indices.
void olib_elf_set_group_contents(olib *obj, olib_section *sec, void *failedptrarg) {
  // Called for each section of the object; sections that are not groups, groups the linker made,
  // and empty ones are passed over. The symbols must have been ordered first, because the
  // signature's index is read from what order_output_symbols stored. The result goes through
  // FAILEDPTRARG, and once that is set later calls do nothing.
  bool *failedptr = static_cast<bool *>(failedptrarg);
  if ((sec->flags & (SEC_GROUP | SEC_LINKER_CREATED)) != SEC_GROUP || sec->size == 0 || *failedptr) return;
  elf_section_data *d = elf_section_data_of(sec);
  if (d->this_hdr.sh_info == unsigned(-2)) {
    // A relocatable link's group whose signature is a global symbol: its
    // index is that of the symbol's hash entry, known now.
    olib_section *member = elf_next_in_group(sec);
    olib_section *igroup = member != nullptr ? elf_links(member).sec_group : nullptr;
    olib *input = igroup != nullptr ? igroup->owner : nullptr;
    elf_link_hash_entry *h = nullptr;
    if (input != nullptr && olib_is_elf(input) && elf_tdata(input)->sym_hashes != nullptr) {
      // The input group's sh_info is the signature's index in the input symbol table, while
      // sym_hashes starts at the first global symbol. With sh_info of the symbol table at 10,
      // signature 12 is sym_hashes[2]. A table flagged bad_symtab has no such split and is indexed
      // from 0. A local signature has no hash entry and ends in the error below.
      const uint64_t symndx = elf_section_data_of(igroup)->this_hdr.sh_info;
      const uint64_t extsymoff = elf_tdata(input)->bad_symtab ? 0 : elf_tdata(input)->symtab_hdr.sh_info;
      if (symndx >= extsymoff) h = elf_tdata(input)->sym_hashes[symndx - extsymoff];
    }
    // Indirect and warning entries stand for another entry; the index that was written is on the
    // last one of the chain.
    while (h != nullptr && (h->root.type == olib_link_hash_indirect || h->root.type == olib_link_hash_warning))
      h = reinterpret_cast<elf_link_hash_entry *>(h->root.u.i.link);
    if (h == nullptr || h->indx < 0) {
      _olib_error_handler("%pB: the signature symbol of group section `%pA' was not written", obj, sec);
      olib_set_error(olib_error_bad_value);
      *failedptr = true;
      return;
    }
    d->this_hdr.sh_info = unsigned(h->indx);
  }
  // A zero sh_info means that the signature is not known yet. The index of the symbol the group
  // names is used if there is one, or else that of the group's own section symbol. Index 0 is the
  // null symbol, so it can serve as the mark for an unset value.
  if (d->this_hdr.sh_info == 0) {
    uint64_t symindx = 0;
    if (elf_links(d).group.id) symindx = elf_links(d).group.id->udata.i;
    if (symindx == 0) {
      olib_symbol **section_syms = elf_tdata(obj)->o->section_syms;
      if (!section_syms) {
        *failedptr = true;
        return;
      }
      olib_symbol *s = section_syms[sec->index];
      symindx = s ? s->udata.i : 0;
    }
    d->this_hdr.sh_info = unsigned(symindx);
  }
  // Contents already present mean the members are the assembler's own
  // sections; otherwise this is a relocatable link and the members are input
  // sections standing for their output sections.
  bool assembled = sec->contents != nullptr;
  if (!assembled) {
    sec->contents = static_cast<uint8_t *>(olib_alloc(obj, sec->size));
    d->this_hdr.contents = sec->contents;
    if (!sec->contents) {
      *failedptr = true;
      return;
    }
  }
  uint8_t *loc = sec->contents + sec->size;
  olib_section *first = elf_next_in_group(sec);
  // Calls PUT with each member's index, last member first; MARK also flags
  // the relocation sections written as members.
  auto members = [&](auto put, bool mark) {
    // The member list is a ring, so the walk ends when it is back at the first member; a null link
    // ends it too. In a relocatable link a member whose output section is absolute was discarded
    // and is left out.
    for (olib_section *elt = first; elt;) {
      olib_section *s = assembled ? elt : elt->output_section;
      if (s && !olib_is_abs_section(s) && s->format_data) {
        elf_section_data *sd = elf_section_data_of(s);
        elf_section_data *ed = elf_section_data_of(elt);
        const olib_elf_section_reloc_data &srel = elf_rel(sd);
        const elf_internal_shdr *erel = elf_rel(ed).hdr;
        if (srel.hdr && (assembled || (erel && (erel->sh_flags & SHF_GROUP)))) {
          if (mark) srel.hdr->sh_flags |= SHF_GROUP;
          // Within a member the relocation sections are put before the section itself. The words
          // are written from the end of the buffer backwards, so in the file the section comes
          // first and its relocations follow.
          put(srel.idx);
        }
        if (sd->rela.hdr && (assembled || (ed->rela.hdr && (ed->rela.hdr->sh_flags & SHF_GROUP)))) {
          if (mark) sd->rela.hdr->sh_flags |= SHF_GROUP;
          put(sd->rela.idx);
        }
        put(unsigned(sd->this_idx));
      }
      elt = elf_next_in_group(elt);
      if (elt == first) break;
    }
  };
  // An input group whose list disagrees with the group flags of its
  // members' relocation sections (a hostile object) was sized for other
  // members than these.
  uint64_t words = 1;
  // A dry run that counts the words before writing. One member with a RELA section gives the flag
  // word and two indices, 3 words or 12 bytes. The writing pass then puts the relocation index at
  // byte 8 and the section at byte 4, which leaves byte 0 for the flags. A different size would
  // make the backward writes miss the start of the buffer.
  members([&](uint64_t) { words++; }, false);
  if (words * 4 != sec->size) {
    olib_section *igroup = first != nullptr ? elf_links(first).sec_group : nullptr;
    _olib_error_handler("%pB: the members of group section `%pA' do not match its size", igroup ? igroup->owner : obj,
                        igroup ? igroup : sec);
    olib_set_error(olib_error_bad_value);
    *failedptr = true;
    return;
  }
  members([&](uint64_t v) {
    loc -= 4;
    obj->target->h_put_32(v, loc);
  }, true);
  loc -= 4;
  OLIB_ASSERT(loc == sec->contents);
  if (loc < sec->contents) {
    *failedptr = true;
    return;
  }
  obj->target->h_put_32((sec->flags & SEC_LINK_ONCE) ? GRP_COMDAT : 0, loc);
}

static void set_group_contents_cb(olib *obj, olib_section *sec, void *failed) {
  olib_elf_set_group_contents(obj, sec, failed);
}

// ---------------------------------------------------------------------------
// Output symbol table.

bool sym_is_global(olib *obj, olib_symbol *sym) {
  // Decides on which side of the local/global split a symbol falls. Undefined and common symbols
  // count as global whatever their flags, because another object has to be able to resolve them.
  // The back end's hook, if present, replaces the rule entirely.
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->elf_backend_sym_is_global) return bed->elf_backend_sym_is_global(obj, sym);
  return (sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_GNU_UNIQUE)) != 0 || olib_is_und_section(sym->section) ||
         olib_is_com_section(sym->section);
}

static bool is_elf_sym(const olib_symbol *sym) { return sym->owner && olib_is_elf(sym->owner); }
static elf_symbol_type *elf_sym(olib_symbol *sym) { return reinterpret_cast<elf_symbol_type *>(sym); }

// True for section symbols that must not be written: those whose section does not stand for one of
// OBJ's. A symbol of an input section is accepted when that section lies at offset 0 of an output
// section of OBJ, because then both name the same address. Symbols that are not section symbols
// are never ignored here.
bool ignore_section_sym(olib *obj, olib_symbol *sym) {
  if (!sym || (sym->flags & SYM_SECTION_SYM) == 0) return false;
  if (!sym->section) return true;
  if (is_elf_sym(sym) && elf_sym(sym)->internal_elf_sym.st_shndx != 0 && olib_is_abs_section(sym->section))
    return true;
  olib_section *sec = sym->section;
  bool owned = sec->owner == obj ||
               (sec->output_section && sec->output_section->owner == obj && sec->output_offset == 0) ||
               olib_is_abs_section(sec);
  return !owned;
}

// Reorders the symbols with locals before globals, as ELF requires, and stores each symbol's final
// index in udata.i. Sections without a symbol in the list get their own section symbol added, so
// relocations can refer to them. The counting passes and the placing passes must apply the same
// tests, or the array would be filled past a part's end.
static bool order_output_symbols(olib *obj, unsigned *pnum_locals) {
  elf_obj_data *t = elf_tdata(obj);
  unsigned symcount = obj->symbol_count;
  olib_symbol **syms = obj->symbols;
  unsigned max_index = 0;
  // The table is indexed by section index, which may have gaps after sections were removed, so it
  // is sized by the highest index and not by the number of sections.
  for (olib_section *s = obj->sections; s; s = s->next) max_index = std::max(max_index, s->index);
  max_index++;
  auto **sect_syms = static_cast<olib_symbol **>(olib_zalloc(obj, max_index * sizeof(olib_symbol *)));
  if (!sect_syms) return false;
  t->o->section_syms = sect_syms;
  t->o->num_section_syms = int(max_index);

  for (unsigned idx = 0; idx < symcount; idx++) {
    olib_symbol *sym = syms[idx];
    if ((sym->flags & SYM_SECTION_SYM) && sym->value == 0 && !ignore_section_sym(obj, sym) &&
        !olib_is_abs_section(sym->section)) {
      olib_section *sec = sym->section;
      if (sec->owner != obj) sec = sec->output_section;
      // Records the symbol that already represents a section. If several do, the last one in the
      // list is kept, while the others still go out as ordinary locals.
      if (sec && sec->index < max_index) sect_syms[sec->index] = sym;
    }
  }
  unsigned num_locals = 0, num_globals = 0;
  for (unsigned idx = 0; idx < symcount; idx++) {
    if (sym_is_global(obj, syms[idx])) num_globals++;
    else if (!ignore_section_sym(obj, syms[idx])) num_locals++;
  }
  for (olib_section *s = obj->sections; s; s = s->next) {
    if (sect_syms[s->index] == nullptr) {
      if (!s->symbol || !sym_is_global(obj, s->symbol)) num_locals++;
      else num_globals++;
    }
  }
  auto **new_syms =
      static_cast<olib_symbol **>(olib_alloc(obj, (uint64_t(num_locals) + num_globals + 1) * sizeof(olib_symbol *)));
  if (!new_syms) return false;
  // Indices start at 1 because 0 is the null symbol, which is not in this array. With 3 locals and
  // 2 globals the locals get 1 to 3 in slots 0 to 2, and the globals 4 and 5 in slots 3 and 4.
  unsigned l = 0, g = num_locals;
  for (unsigned idx = 0; idx < symcount; idx++) {
    olib_symbol *sym = syms[idx];
    if (sym_is_global(obj, sym)) {
      sym->udata.i = ++g;
      new_syms[g - 1] = sym;
    } else if (!ignore_section_sym(obj, sym)) {
      sym->udata.i = ++l;
      new_syms[l - 1] = sym;
    }
  }
  for (olib_section *s = obj->sections; s; s = s->next) {
    if (sect_syms[s->index] != nullptr) continue;
    olib_symbol *sym = s->symbol;
    if (!sym) return false;
    sect_syms[s->index] = sym;
    if (!sym_is_global(obj, sym)) {
      sym->udata.i = ++l;
      new_syms[l - 1] = sym;
    } else {
      sym->udata.i = ++g;
      new_syms[g - 1] = sym;
    }
  }
  new_syms[num_locals + num_globals] = nullptr;
  if (!olib_set_symtab(obj, new_syms, num_locals + num_globals)) return false;
  *pnum_locals = num_locals;
  return true;
}

// Converts the ordered symbols to file form in memory, with their string table. The symbol bytes
// hang on the header's contents and are written with the other headers' contents; the string table
// is handed to the caller, which must emit it and free it. On failure it is freed here and STTP is
// left unset.
static bool emit_output_symbol_table(olib *obj, elf_strtab **sttp, bool relocatable) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  unsigned num_locals;
  if (!order_output_symbols(obj, &num_locals)) return false;
  elf_strtab *stt = _olib_elf_strtab_init();
  if (!stt) return false;
  unsigned symcount = obj->symbol_count;
  _olib_elf_strtab_expect(stt, symcount);
  olib_symbol **syms = obj->symbols;

  elf_internal_shdr *symtab_hdr = &t->symtab_hdr;
  symtab_hdr->sh_type = SHT_SYMTAB;
  symtab_hdr->sh_entsize = bed->s->sym_size;
  // One entry more than there are symbols, for the null symbol. The same shift makes sh_info,
  // which ELF defines as the index of the first global symbol, the number of locals plus one.
  symtab_hdr->sh_size = uint64_t(bed->s->sym_size) * (symcount + 1);
  symtab_hdr->sh_info = num_locals + 1;
  symtab_hdr->sh_addralign = uint64_t(1) << bed->s->file_align_log2;
  t->strtab_hdr.sh_type = SHT_STRTAB;

  // Each symbol goes out as it is made, with its name's index in the
  // string table where its name offset goes (st_name, the first word of a
  // symbol in both classes), replaced by the offset once the table is laid
  // out. Indexes stay below 2^32.
  auto *outbound_syms = static_cast<unsigned char *>(olib_alloc(obj, symtab_hdr->sh_size));
  if (!outbound_syms) {
    olib_set_error(olib_error_no_memory);
    _olib_elf_strtab_free(stt);
    return false;
  }
  symtab_hdr->contents = outbound_syms;
  unsigned char *outbound_shndx = nullptr;
  elf_section_list *shndx_entry = t->symtab_shndx_list;
  // The table of wide section indices exists if number_output_sections made it for a large file.
  // It runs parallel to the symbols, 4 bytes for each including the null symbol, and starts
  // zeroed.
  if (shndx_entry && shndx_entry->hdr.sh_name != 0) {
    uint64_t amt = 4 * (uint64_t(symcount) + 1);
    outbound_shndx = static_cast<unsigned char *>(olib_zalloc(obj, amt));
    if (!outbound_shndx) {
      _olib_elf_strtab_free(stt);
      return false;
    }
    shndx_entry->hdr.contents = outbound_shndx;
    shndx_entry->hdr.sh_type = SHT_SYMTAB_SHNDX;
    shndx_entry->hdr.sh_size = amt;
    shndx_entry->hdr.sh_addralign = 4;
    shndx_entry->hdr.sh_entsize = 4;
  }

  const unsigned sym_size = bed->s->sym_size;
  auto swap_out = [&](const elf_internal_sym &sym, unsigned idx) {
    bed->s->swap_symbol_out(obj, &sym, outbound_syms + uint64_t(idx) * sym_size,
                            outbound_shndx ? outbound_shndx + 4 * uint64_t(idx) : nullptr);
  };
  swap_out(elf_internal_sym{}, 0);
  bool name_local_sections = bed->elf_backend_name_local_section_symbols &&
                             bed->elf_backend_name_local_section_symbols(obj);

  for (unsigned idx = 0; idx < symcount; idx++) {
    olib_symbol *syms_i = syms[idx];
    elf_internal_sym sym{};
    size_t nidx;
    if (name_local_sections == false && (syms_i->flags & (SYM_SECTION_SYM | SYM_GLOBAL)) == SYM_SECTION_SYM) {
      // A local section symbol takes its name from the section, so it is written without one
      // unless the back end wants such names.
      nidx = 0;
    } else {
      nidx = _olib_elf_strtab_add(stt, syms_i->name ? syms_i->name : "", false);
      if (nidx == size_t(-1)) {
        _olib_elf_strtab_free(stt);
        return false;
      }
    }
    elf_symbol_type *type_ptr = is_elf_sym(syms_i) ? elf_sym(syms_i) : nullptr;
    olib_section *sec = syms_i->section;
    unsigned shndx;
    if ((syms_i->flags & SYM_SECTION_SYM) == 0 && olib_is_com_section(sec)) {
      // A common symbol has no address yet: its value is its size, and ELF keeps the alignment in
      // st_value. An alignment known from an ELF input is carried over. Otherwise it is guessed
      // from the size, with 16 as the limit: size 8 gives 8, size 40 gives 16.
      sym.st_size = syms_i->value;
      if (type_ptr && type_ptr->internal_elf_sym.st_value != 0) sym.st_value = type_ptr->internal_elf_sym.st_value;
      else sym.st_value = syms_i->value >= 16 ? 16 : (uint64_t(1) << olib_log2(syms_i->value));
      shndx = _olib_elf_section_from_olib_section(obj, sec);
    } else {
      // The value is relative to the symbol's section. If that section was mapped into an output
      // section its offset there is added; in an executable or shared object the address of the
      // output section is added as well, since st_value is then an address and not an offset.
      sym.st_value = syms_i->value;
      if (sec->output_section) {
        sym.st_value += sec->output_offset;
        sec = sec->output_section;
      }
      if (!relocatable) sym.st_value += sec->vma;
      sym.st_size = type_ptr ? type_ptr->internal_elf_sym.st_size : 0;
      // An absolute ELF symbol that had a section index referred to something that is no ordinary
      // section, for instance a symbol table. Such tables have other numbers in this output, so
      // the marker values are translated to the numbers given by number_output_sections.
      if (olib_is_abs_section(sec) && type_ptr && type_ptr->internal_elf_sym.st_shndx != 0) {
        shndx = type_ptr->internal_elf_sym.st_shndx;
        switch (shndx) {
          case SHN_IN_SYMTAB: shndx = t->symtab_section; break;
          case SHN_IN_DYNSYM: shndx = t->dynsymtab_section; break;
          case SHN_IN_STRTAB: shndx = t->o->strtab_section; break;
          case SHN_IN_SHSTRTAB: shndx = t->o->shstrtab_section; break;
          case SHN_IN_SYMTAB_SHNDX:
            if (t->symtab_shndx_list) shndx = t->symtab_shndx_list->ndx;
            break;
          case SHN_ABS:
          case SHN_COMMON: shndx = SHN_ABS; break;
          default:
            // Reserved processor and OS indices have a meaning that the back end knows. Without a
            // hook the index is passed on unchanged; other unknown indices fall back to absolute.
            if (shndx >= SHN_LOPROC && shndx <= SHN_HIOS) {
              if (bed->symbol_section_index) shndx = bed->symbol_section_index(obj, type_ptr);
            } else {
              if (shndx >= SHN_IN_SYMTAB && shndx <= 0xfffffffe)
                _olib_error_handler("%pB: Unable to handle section index %x in ELF symbol.  Using ABS instead.", obj,
                                    shndx);
              shndx = SHN_ABS;
            }
            break;
        }
      } else {
        shndx = _olib_elf_section_from_olib_section(obj, sec);
        if (shndx == SHN_BAD) {
          // A section that does not belong to OBJ may still have a counterpart in it. The one with
          // the same name is tried before the symbol is given up as an error.
          olib_section *sec2 = olib_get_section_by_name(obj, sec->name);
          if (sec2) shndx = _olib_elf_section_from_olib_section(obj, sec2);
          if (shndx == SHN_BAD) {
            _olib_error_handler("unable to find equivalent output section for symbol '%s' from section '%s'",
                                syms_i->name ? syms_i->name : "<Local sym>", sec->name);
            olib_set_error(olib_error_invalid_operation);
            _olib_elf_strtab_free(stt);
            return false;
          }
        }
      }
    }
    sym.st_shndx = shndx;

    int type;
    uint32_t f = syms_i->flags;
    if (f & SYM_THREAD_LOCAL) type = STT_TLS;
    else if (f & SYM_GNU_INDIRECT_FUNCTION) type = STT_GNU_IFUNC;
    else if (f & SYM_FUNCTION) type = STT_FUNC;
    else if (f & SYM_OBJECT) type = STT_OBJECT;
    else if (f & SYM_RELC) type = STT_RELC;
    else if (f & SYM_SRELC) type = STT_SRELC;
    else type = STT_NOTYPE;
    // A symbol in a thread-local section is STT_TLS even if its flags say otherwise, because its
    // value is an offset in the thread's block. The back end's hook comes last and can replace the
    // type of an ELF symbol.
    if (syms_i->section->flags & SEC_THREAD_LOCAL) type = STT_TLS;
    if (type_ptr && bed->elf_backend_get_symbol_type)
      type = bed->elf_backend_get_symbol_type(&type_ptr->internal_elf_sym, type);

    // The first matching case wins: section symbols, then common, undefined and file symbols,
    // whose binding follows from their kind, and last the ordinary ones. Among those the local
    // flag beats the others, and unique and weak are tested before global so that they are not
    // lost when both flags are set.
    if (f & SYM_SECTION_SYM) {
      sym.st_info = (f & SYM_GLOBAL) ? st_info(STB_GLOBAL, STT_SECTION) : st_info(STB_LOCAL, STT_SECTION);
    } else if (olib_is_com_section(syms_i->section)) {
      if (type != STT_TLS) {
        if (obj->flags & OLIB_CONVERT_ELF_COMMON)
          type = (obj->flags & OLIB_USE_ELF_STT_COMMON) ? STT_COMMON : STT_OBJECT;
        else
          type = (f & SYM_ELF_COMMON) ? STT_COMMON : STT_OBJECT;
      }
      sym.st_info = st_info(STB_GLOBAL, uint8_t(type));
    } else if (olib_is_und_section(syms_i->section)) {
      sym.st_info = st_info((f & SYM_WEAK) ? STB_WEAK : STB_GLOBAL, uint8_t(type));
    } else if (f & SYM_FILE) {
      sym.st_info = st_info(STB_LOCAL, STT_FILE);
    } else {
      uint8_t bind;
      if (f & SYM_LOCAL) bind = STB_LOCAL;
      else if (f & SYM_GNU_UNIQUE) bind = STB_GNU_UNIQUE;
      else if (f & SYM_WEAK) bind = STB_WEAK;
      else if (f & SYM_GLOBAL) bind = STB_GLOBAL;
      else bind = STB_LOCAL;
      sym.st_info = st_info(bind, uint8_t(type));
    }
    if (type_ptr) {
      sym.st_other = type_ptr->internal_elf_sym.st_other;
      sym.st_target_internal = type_ptr->internal_elf_sym.st_target_internal;
    }
    sym.st_name = nidx;
    // Slot 0 holds the null symbol, so symbol IDX of the array goes to slot IDX + 1, the number
    // order_output_symbols stored for it.
    swap_out(sym, idx + 1);
  }

  _olib_elf_strtab_finalize(stt);
  _olib_elf_strtab_offsets_32(stt, outbound_syms, sym_size, uint64_t(symcount) + 1,
                              obj->target->header_byteorder == OLIB_ENDIAN_BIG);
  *sttp = stt;
  elf_internal_shdr *strtab_hdr = &t->strtab_hdr;
  strtab_hdr->sh_size = _olib_elf_strtab_size(stt);
  strtab_hdr->sh_type = SHT_STRTAB;
  strtab_hdr->sh_flags = bed->elf_strtab_flags;
  strtab_hdr->sh_addr = 0;
  strtab_hdr->sh_entsize = 0;
  strtab_hdr->sh_link = 0;
  strtab_hdr->sh_info = 0;
  strtab_hdr->sh_addralign = 1;
  return true;
}

// Gives the index that a relocation uses for a symbol, valid once the symbols have been ordered. A
// section symbol that was not itself written has index 0; the symbol recorded for its section, or
// for its output section, stands in for it. If there is still no index the result is -1 with the
// error set, so that no relocation silently refers to the null symbol.
int _olib_elf_symbol_from_olib_symbol(olib *obj, olib_symbol **asym_ptr_ptr) {
  olib_symbol *asym_ptr = *asym_ptr_ptr;
  uint64_t idx = asym_ptr->udata.i;
  elf_obj_data *t = elf_tdata(obj);
  if (idx == 0 && (asym_ptr->flags & SYM_SECTION_SYM) && asym_ptr->section && t->o && t->o->section_syms) {
    olib_section *sec = asym_ptr->section;
    if (sec->owner != obj && sec->output_section) sec = sec->output_section;
    if (sec->owner == obj && int(sec->index) < t->o->num_section_syms && t->o->section_syms[sec->index])
      idx = t->o->section_syms[sec->index]->udata.i;
  }
  if (idx == 0) {
    _olib_error_handler("%pB: symbol `%s' required but not present", obj, asym_ptr->name ? asym_ptr->name : "");
    olib_set_error(olib_error_no_symbols);
    return -1;
  }
  return int(idx);
}

// ---------------------------------------------------------------------------
// Layout.

uint64_t _olib_elf_assign_file_position_for_section(elf_internal_shdr *i_shdrp, uint64_t offset, bool align) {
  // Places one header and returns where the next may start. From 0x45 with alignment 8 and size
  // 0x10 the section goes to 0x48 and the result is 0x58. A no-bits section gets the same offset
  // but takes no file space, so the result is 0x48. The section's filepos is kept equal to the
  // header's offset.
  if (align && i_shdrp->sh_addralign > 1) offset = align_up(offset, i_shdrp->sh_addralign);
  i_shdrp->sh_offset = offset;
  if (i_shdrp->olib_section) i_shdrp->olib_section->filepos = int64_t(offset);
  if (i_shdrp->sh_type != SHT_NOBITS) offset += i_shdrp->sh_size;
  return offset;
}

// Every placed section's offset and size, and the end of the file, must be
// numbers the class holds: a 32-bit file keeps them in words, and offsets
// are signed 64-bit numbers for the system. A layout past that would be
// written with wrapped offsets that no reader can follow, so it is refused
// before the contents are written.
static bool layout_fits_class(olib *obj, uint64_t end) {
  // Called twice: at the first layout, where headers that are placed late still have the offset ~0
  // and are skipped, and again after those have been placed. The second time END includes the
  // section header table.
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  const uint64_t limit = bed->s->arch_size == 32 ? 0xffffffffu : uint64_t(INT64_MAX);
  const char *name = nullptr;
  uint64_t at = end;
  unsigned num_sec = elf_numsections(obj);
  for (unsigned i = 1; i < num_sec && name == nullptr; i++) {
    const elf_internal_shdr *hdr = elf_elfsections(obj)[i];
    if (hdr->sh_offset == ~uint64_t(0)) continue;
    const uint64_t extent = hdr->sh_type == SHT_NOBITS ? 0 : hdr->sh_size;
    // The offset is compared with the limit first, so the subtraction cannot wrap. A no-bits
    // section adds nothing to the file but its size must still fit the header field.
    if (hdr->sh_offset <= limit && hdr->sh_size <= limit && extent <= limit - hdr->sh_offset) continue;
    at = hdr->sh_offset + extent;
    if (hdr->olib_section != nullptr) name = hdr->olib_section->name;
    else if (hdr == &t->symtab_hdr) name = ".symtab";
    else if (hdr == &t->strtab_hdr) name = ".strtab";
    else if (hdr == &t->shstrtab_hdr) name = ".shstrtab";
    else name = "relocations";
  }
  if (name == nullptr && end <= limit) return true;
  if (name == nullptr) name = "section headers";
  _olib_error_handler("%pB: output file too large for ELF%u: %s end at file offset %#lx", obj,
                      unsigned(bed->s->arch_size), name, static_cast<unsigned long>(at));
  olib_set_error(olib_error_file_too_big);
  return false;
}

// Tells which headers cannot be placed with the rest because their size or name is not final:
// relocations attached to a section, sections still to be compressed, the linker's CTF and the
// symbol and name tables. lay_out_output_file marks them with offset ~0, and that mark is what
// later steps test.
bool _olib_elf_placed_late(olib *obj, elf_internal_shdr *hdr) {
  elf_obj_data *t = elf_tdata(obj);
  if ((hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) && hdr->olib_section == nullptr) return true;
  if (hdr->olib_section && (hdr->olib_section->flags & SEC_ELF_TO_COMPRESS)) return true;
  if (hdr->olib_section && obj->is_linker_output && is_ctf(hdr->olib_section->name)) return true;
  if (hdr == &t->symtab_hdr || hdr == &t->strtab_hdr || hdr == &t->shstrtab_hdr) return true;
  if (t->symtab_shndx_list && hdr == &t->symtab_shndx_list->hdr) return true;
  return false;
}

static bool lay_out_output_file(olib *obj, olib_link_info *link_info) {
  elf_obj_data *t = elf_tdata(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  // Files with segments have their offsets tied to addresses, so the segment code places their
  // sections, and the program headers are written at once. The back end may change the headers
  // after that, as _olib_elf_modify_headers does, since it needs the addresses of the segments.
  if ((obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) != 0 || obj->format == olib_core) {
    if (!place_load_sections(obj, link_info) || !assign_file_positions_for_non_load_sections(obj, link_info))
      return false;
    if (!bed->elf_backend_modify_headers(obj, link_info)) return false;
    elf_internal_ehdr *h = elf_elfheader(obj);
    if (h->e_phnum != 0 && (olib_seek(obj, int64_t(h->e_phoff), SEEK_SET) != 0 ||
                            bed->s->write_out_phdrs(obj, t->phdr, h->e_phnum) != 0))
      return false;
    return true;
  }
  // A relocatable object has no segments: sections follow the file header in index order, each at
  // its alignment. The end is kept in next_file_pos, where the late sections continue.
  uint64_t off = elf_elfheader(obj)->e_ehsize;
  unsigned num_sec = elf_numsections(obj);
  for (unsigned i = 1; i < num_sec; i++) {
    elf_internal_shdr *hdr = elf_elfsections(obj)[i];
    if (_olib_elf_placed_late(obj, hdr)) hdr->sh_offset = ~uint64_t(0);
    else off = _olib_elf_assign_file_position_for_section(hdr, off, true);
  }
  t->o->next_file_pos = off;
  t->o->program_header_size = 0;
  if (!bed->elf_backend_modify_headers(obj, link_info)) return false;
  return true;
}

// Fixes the layout once; later calls return at once. The order is strict: headers need the name
// table, numbers need the headers, symbols need the section numbers, and groups need the symbol
// indices. Offsets come after that because the sizes must be known. With a LINK_INFO, neither
// symbol table nor group contents are made here.
bool _olib_elf_compute_section_file_positions(olib *obj, olib_link_info *link_info) {
  if (obj->output_has_begun) return true;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  if (auto begin = elf_hook_as<bool (*)(olib *, olib_link_info *)>(bed->elf_backend_begin_write_processing_link))
    if (!begin(obj, link_info)) return false;
  if (!bed->elf_backend_init_file_header(obj, link_info)) return false;
  fake_sections_arg fsargs{link_info, false};
  olib_map_over_sections(obj, elf_fake_sections, &fsargs);
  if (fsargs.failed) return false;
  if (!number_output_sections(obj, link_info)) return false;

  bool need_symtab = link_info == nullptr &&
                     (obj->symbol_count > 0 ||
                      (obj->flags & (OLIB_HAS_RELOC | OLIB_EXECUTABLE | OLIB_DYNAMIC)) == OLIB_HAS_RELOC);
  elf_strtab *strtab = nullptr;
  if (need_symtab) {
    if (!emit_output_symbol_table(obj, &strtab, (obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) == 0)) return false;
  }
  // Frees the string table on each return below; the pointer is null when there is no symbol
  // table, and then nothing is freed.
  std::unique_ptr<elf_strtab, decltype(&_olib_elf_strtab_free)> strtab_owner(strtab, &_olib_elf_strtab_free);
  if (link_info == nullptr) {
    bool failed = false;
    olib_map_over_sections(obj, set_group_contents_cb, &failed);
    if (failed) return false;
  }
  elf_internal_shdr *shstrtab_hdr = &t->shstrtab_hdr;
  shstrtab_hdr->sh_type = SHT_STRTAB;
  shstrtab_hdr->sh_flags = bed->elf_strtab_flags;
  shstrtab_hdr->sh_addr = 0;
  shstrtab_hdr->sh_entsize = 0;
  shstrtab_hdr->sh_link = 0;
  shstrtab_hdr->sh_info = 0;
  shstrtab_hdr->sh_addralign = 1;

  if (!lay_out_output_file(obj, link_info)) return false;

  if (need_symtab) {
    // The symbol table, its wide index table and its strings were marked as late, but without a
    // link their sizes are known by now, so they go right behind the sections. Relocations,
    // section names and section headers follow when the object is closed.
    uint64_t off = t->o->next_file_pos;
    off = _olib_elf_assign_file_position_for_section(&t->symtab_hdr, off, true);
    if (t->symtab_shndx_list && t->symtab_shndx_list->hdr.sh_size != 0)
      off = _olib_elf_assign_file_position_for_section(&t->symtab_shndx_list->hdr, off, true);
    off = _olib_elf_assign_file_position_for_section(&t->strtab_hdr, off, true);
    t->o->next_file_pos = off;
  }
  if (!layout_fits_class(obj, t->o->next_file_pos)) return false;
  // The strings are written here because the table is freed when this function returns. The
  // symbols themselves stay in memory on their header and are written by
  // _olib_elf_write_object_contents.
  if (need_symtab &&
      (olib_seek(obj, int64_t(t->strtab_hdr.sh_offset), SEEK_SET) != 0 || !_olib_elf_strtab_emit(obj, strtab)))
    return false;
  obj->output_has_begun = 1;
  return true;
}

// Places what was left at offset ~0, continuing at next_file_pos, then the section names and the
// section header table. The name table comes after the loop because compression may still add
// names to it; after it is finalized its size is fixed and no name may be added.
bool _olib_elf_assign_file_positions_for_non_load(olib *obj) {
  elf_obj_data *t = elf_tdata(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  uint64_t off = t->o->next_file_pos;
  unsigned num_sec = elf_numsections(obj);
  for (unsigned i = 1; i < num_sec; i++) {
    elf_internal_shdr *hdr = elf_elfsections(obj)[i];
    if (hdr->sh_offset != ~uint64_t(0)) continue;
    olib_section *sec = hdr->olib_section;
    if (sec && is_ctf(sec->name)) {
      hdr->sh_size = sec->size;
      hdr->contents = sec->contents;
      off = _olib_elf_assign_file_position_for_section(hdr, off, true);
    } else if (hdr->sh_type == SHT_REL || hdr->sh_type == SHT_RELA) {
      off = _olib_elf_assign_file_position_for_section(hdr, off, true);
    } else if (sec && (sec->flags & SEC_ELF_TO_COMPRESS)) {
      if (!olib_compress_section(obj, sec, hdr->contents)) return false;
      // The name depends on the outcome: a section compressed in the older form is called .zdebug,
      // while the gABI form or an uncompressed result keeps its name. The relocation sections of
      // this section waited for the same decision and get their names now.
      const char *name = sec->name;
      if (sec->compress_status == COMPRESS_SECTION_DONE && (obj->flags & OLIB_COMPRESS_GABI) == 0) {
        name = convert_debug_to_zdebug(obj, name);
        if (!name) return false;
      }
      if (hdr->sh_name != ~0u) _olib_abort("elf", __LINE__, "_olib_elf_assign_file_positions_for_non_load");
      hdr->sh_name = uint32_t(_olib_elf_strtab_add(t->o->strtab_ptr, name, false));
      if (hdr->sh_name == ~0u) return false;
      elf_section_data *d = elf_section_data_of(sec);
      if (elf_rel(d).hdr && !_olib_elf_set_reloc_sh_name(obj, elf_rel(d).hdr, name, false)) return false;
      if (d->rela.hdr && !_olib_elf_set_reloc_sh_name(obj, d->rela.hdr, name, true)) return false;
      hdr->sh_size = sec->size;
      // The header takes over the buffer, so the general loop that writes header contents puts it
      // in the file; the section's own pointer is cleared.
      hdr->contents = sec->contents;
      sec->contents = nullptr;
      off = _olib_elf_assign_file_position_for_section(hdr, off, true);
    }
  }
  _olib_elf_strtab_finalize(t->o->strtab_ptr);
  t->shstrtab_hdr.sh_size = _olib_elf_strtab_size(t->o->strtab_ptr);
  off = _olib_elf_assign_file_position_for_section(&t->shstrtab_hdr, off, true);
  elf_internal_ehdr *h = elf_elfheader(obj);
  // The section headers come last, at the class's file alignment. If the names end at 0x1235 and
  // the alignment is 8, the table starts at 0x1238; ten headers of 64 bytes then end the file at
  // 0x14b8.
  h->e_shoff = align_up(off, uint64_t(1) << bed->s->file_align_log2);
  t->o->next_file_pos = h->e_shoff + uint64_t(h->e_shnum) * h->e_shentsize;
  return layout_fits_class(obj, t->o->next_file_pos);
}

// ---------------------------------------------------------------------------
// Writing.

bool _olib_elf_set_section_contents(olib *obj, olib_section *section, const void *location, int64_t offset,
                                    uint64_t count) {
  // The first write fixes the layout, even when COUNT is 0, so sections must have their final
  // sizes before it.
  if (!obj->output_has_begun && !_olib_elf_compute_section_file_positions(obj, nullptr)) return false;
  if (count == 0) return true;
  elf_internal_shdr *hdr = &elf_section_data_of(section)->this_hdr;
  // A section without a place in the file cannot be written through. Writes to CTF are accepted
  // and dropped, because its bytes are taken from the section's contents when it is placed. For a
  // section to be compressed the bytes are gathered in the header's buffer, which is what the
  // compressor gets later.
  if (hdr->sh_offset == ~uint64_t(0)) {
    if (is_ctf(section->name)) return true;
    if ((section->flags & SEC_ELF_TO_COMPRESS) == 0) {
      _olib_error_handler("%pB:%pA: error: attempting to write into an unallocated compressed section", obj, section);
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    if (uint64_t(offset) + count > hdr->sh_size) {
      _olib_error_handler("%pB:%pA: error: attempting to write over the end of the section", obj, section);
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    if (!hdr->contents) {
      _olib_error_handler("%pB:%pA: error: attempting to write section into an empty buffer", obj, section);
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    std::memcpy(hdr->contents + offset, location, count);
    return true;
  }
  if (olib_seek(obj, int64_t(hdr->sh_offset + uint64_t(offset)), SEEK_SET) != 0) return false;
  return olib_bwrite(location, int64_t(count), obj) == int64_t(count);
}

// Offers room in the output where the caller can build the bytes itself instead of passing a
// buffer. Null is no error but means that this way is not open: for instance the layout is not
// fixed, the target has its own write function that must not be bypassed, or the section has no
// place in the file yet. OFFSET is compared first so that the subtraction cannot wrap.
uint8_t *_olib_elf_section_contents_place(olib *obj, olib_section *section, uint64_t offset, uint64_t count) {
  if (!obj->output_has_begun || obj->target->set_section_contents != _olib_elf_set_section_contents ||
      (obj->direction != write_direction && obj->direction != both_direction) ||
      (section->flags & SEC_HAS_CONTENTS) == 0 || section->contents != nullptr || count == 0 ||
      offset > section->size || count > section->size - offset)
    return nullptr;
  const elf_internal_shdr *hdr = &elf_section_data_of(section)->this_hdr;
  if (hdr->sh_offset == ~uint64_t(0) || olib_seek(obj, int64_t(hdr->sh_offset + offset), SEEK_SET) != 0)
    return nullptr;
  return static_cast<uint8_t *>(olib_write_place(obj, int64_t(count)));
}

// Completes the file at close. If nothing was written before, the layout is made now. For an
// object opened in both directions the work ends with the layout and nothing more is written here.
bool _olib_elf_write_object_contents(olib *obj) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *t = elf_tdata(obj);
  if (!obj->output_has_begun && !_olib_elf_compute_section_file_positions(obj, nullptr)) return false;
  if (obj->direction == both_direction) return true;

  bool failed = false;
  // Attached relocation headers start with size 0, and the placement after this step advances by
  // sh_size, so the relocations have to be converted first.
  olib_map_over_sections(obj, bed->s->write_relocs, &failed);
  if (failed) return false;
  if (!_olib_elf_assign_file_positions_for_non_load(obj)) return false;

  unsigned num_sec = elf_numsections(obj);
  for (unsigned count = 1; count < num_sec; count++) {
    elf_internal_shdr *hdr = elf_elfsections(obj)[count];
    // Turns the name index into the byte offset in the finalized table. The field is overwritten,
    // so this must happen once per header, and no code after it may use sh_name as an index.
    hdr->sh_name = uint32_t(_olib_elf_strtab_offset(t->o->strtab_ptr, hdr->sh_name));
    if (bed->elf_backend_section_processing && !bed->elf_backend_section_processing(obj, hdr)) return false;
    // Writes the data kept in memory, such as symbols, groups and compressed sections. Sections
    // written directly earlier have no contents on the header and are passed over.
    if (hdr->contents && hdr->sh_size != 0) {
      if (olib_seek(obj, int64_t(hdr->sh_offset), SEEK_SET) != 0 ||
          olib_bwrite(hdr->contents, int64_t(hdr->sh_size), obj) != int64_t(hdr->sh_size))
        return false;
    }
  }
  if (t->o->strtab_ptr) {
    if (olib_seek(obj, int64_t(t->shstrtab_hdr.sh_offset), SEEK_SET) != 0 ||
        !_olib_elf_strtab_emit(obj, t->o->strtab_ptr))
      return false;
  }
  // This hook may still change the file header, for instance the OS/ABI byte, so it comes before
  // the headers are written.
  if (!bed->elf_backend_final_write_processing(obj)) return false;
  if (!bed->s->write_shdrs_and_ehdr(obj)) return false;
  if (t->o->after_write_object_contents) return t->o->after_write_object_contents(obj);
  return true;
}

bool _olib_elf_write_corefile_contents(olib *obj) { return _olib_elf_write_object_contents(obj); }

// ---------------------------------------------------------------------------
// Small slots.

bool _olib_elf_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach) {
  // Refuses an architecture other than the back end's own. A zero on either side means no
  // particular architecture and passes, so a generic back end accepts what it is given.
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->arch != 0 && arch != 0 && arch != olib_architecture(bed->arch)) return false;
  return olib_default_set_arch_mach(obj, arch, mach);
}

// Size of the file header plus the program headers; a relocatable link or a call without INFO
// counts the file header alone. The program header size is computed once and kept, with ~0 as the
// mark for not yet known: existing segments are counted, otherwise it is estimated. Three 56-byte
// headers after a 64-byte file header give 232.
int _olib_elf_sizeof_headers(olib *obj, olib_link_info *info) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  uint64_t ret = bed->s->ehdr_size;
  if (info && info->output_type != type_relocatable) {
    uint64_t &phdr_size = elf_tdata(obj)->o->program_header_size;
    if (phdr_size == ~uint64_t(0)) {
      unsigned segs = 0;
      for (elf_segment_map *m = elf_seg_map(obj); m; m = m->next) segs++;
      phdr_size = segs > 0 ? uint64_t(segs) * bed->s->phdr_size : get_program_header_size(obj, info);
    }
    ret += phdr_size;
  }
  return int(ret);
}

bool _olib_elf_is_function_type(unsigned type) { return type == STT_FUNC || type == STT_GNU_IFUNC; }

// ELF symbols carry no line numbers: asking for them is a fault of the caller.
olib_lineno *_olib_elf_get_lineno(olib *, olib_symbol *) { OLIB_FAIL(); }

// Returns 0 if SYM cannot be a function in SEC, otherwise its size, with CODE_OFF set to its
// value. Because 0 means no, a function of unknown size, or a synthetic symbol, is reported with
// size 1. Untyped symbols are accepted, since labels in assembler code often have no type.
uint64_t _olib_elf_maybe_function_sym(const olib_symbol *sym, olib_section *sec, uint64_t *code_off) {
  if ((sym->flags & (SYM_SECTION_SYM | SYM_FILE | SYM_OBJECT | SYM_THREAD_LOCAL | SYM_RELC | SYM_SRELC)) != 0 ||
      sym->section != sec)
    return 0;
  *code_off = sym->value;
  if (sym->flags & SYM_SYNTHETIC) return 1;
  uint64_t size = 0;
  if (sym->owner && olib_is_elf(sym->owner))
    size = reinterpret_cast<const elf_symbol_type *>(sym)->internal_elf_sym.st_size;
  return size ? size : 1;
}

// Finds the section that relocations named after NAME apply to. PLT relocations patch the address
// slots and not the PLT code, so on targets with a separate .got.plt that section is the answer,
// or .got if there is none.
olib_section *_olib_elf_plt_get_reloc_section(olib *obj, const char *name) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed_flag(bed, elf_bed_flag::want_got_plt) && std::strcmp(name, ".plt") == 0) {
    olib_section *sec = olib_get_section_by_name(obj, ".got.plt");
    return sec ? sec : olib_get_section_by_name(obj, ".got");
  }
  return olib_get_section_by_name(obj, name);
}

namespace {

// The output header that looks like IHEADER (same kind, flags apart from
// SHF_INFO_LINK, alignment, entry size, and size unless it is a table that
// the writer rebuilds): HINT first, then the lowest index; 0 for none.
unsigned find_link(const olib *output, const elf_internal_shdr *iheader, unsigned hint) {
  if (iheader == nullptr) {
    OLIB_ASSERT(false);
    return 0;
  }
  elf_internal_shdr **headers = elf_elfsections(output);
  const unsigned count = elf_numsections(output);
  auto matches = [iheader](const elf_internal_shdr *h) {
    return h != nullptr && h->sh_type == iheader->sh_type &&
           ((h->sh_flags ^ iheader->sh_flags) & ~uint64_t(SHF_INFO_LINK)) == 0 &&
           h->sh_addralign == iheader->sh_addralign && h->sh_entsize == iheader->sh_entsize &&
           (h->sh_type == SHT_STRTAB || h->sh_type == SHT_SYMTAB || h->sh_size == iheader->sh_size);
  };
  // The input's own index is tried first: when the sections were copied without a change in
  // number, it picks the right one among several that look alike. The search starts at 1, which
  // leaves 0 free to mean no match.
  if (hint < count && matches(headers[hint])) return hint;
  for (unsigned i = 1; i < count; i++)
    if (matches(headers[i])) return i;
  return 0;
}

// The link and info fields of output header OHEADER (number SECNUM) from
// input header IHEADER: the back end decides first; otherwise indices are
// carried over to the output headers that look like the ones they named.
// True when a field was set.
bool copy_special_section_fields(const olib *input, olib *output, const elf_internal_shdr *iheader,
                                 elf_internal_shdr *oheader, unsigned secnum) {
  // A no-bits header gets the input's values unmapped, and just in fields that are still zero. It
  // counts as done without asking the back end.
  if (oheader->sh_type == SHT_NOBITS) {
    if (oheader->sh_link == 0) oheader->sh_link = iheader->sh_link;
    if (oheader->sh_info == 0) oheader->sh_info = iheader->sh_info;
    return true;
  }
  const elf_backend_data *bed = get_elf_backend_data(output);
  if (bed->elf_backend_copy_special_section_fields != nullptr &&
      bed->elf_backend_copy_special_section_fields(input, output, iheader, oheader))
    return true;
  const unsigned input_count = elf_numsections(input);
  bool changed = false;
  if (iheader->sh_link != 0) {
    // The index comes from the input file and is used to subscript the header array, so one beyond
    // the end is reported and nothing further is copied.
    if (iheader->sh_link >= input_count) {
      _olib_error_handler("%pB: invalid sh_link field (%d) in section number %d", input, int(iheader->sh_link),
                          int(secnum));
      return false;
    }
    if (unsigned link = find_link(output, elf_elfsections(input)[iheader->sh_link], iheader->sh_link)) {
      oheader->sh_link = link;
      changed = true;
    } else {
      _olib_error_handler("%pB: failed to find link section for section %d", output, int(secnum));
    }
  }
  if (iheader->sh_info != 0) {
    // Without SHF_INFO_LINK, sh_info is a plain number, such as a count, and is copied as it is.
    // With the flag it is a section index and has to be mapped to the output's numbering.
    if ((iheader->sh_flags & SHF_INFO_LINK) == 0) {
      oheader->sh_info = iheader->sh_info;
      changed = true;
    } else if (unsigned info = iheader->sh_info < input_count
                                   ? find_link(output, elf_elfsections(input)[iheader->sh_info], iheader->sh_info)
                                   : 0) {
      oheader->sh_info = info;
      oheader->sh_flags |= SHF_INFO_LINK;
      changed = true;
    } else {
      _olib_error_handler("%pB: failed to find info section for section %d", output, int(secnum));
    }
  }
  return changed;
}

// Output headers whose link fields only their kind explains (no-bits
// sections and the OS and processor kinds) take them from the input
// section copied into them, or else from an input header that looks the
// same; the back end may still set them without any input.
void copy_special_headers(olib *input, olib *output) {
  elf_internal_shdr **iheaders = elf_elfsections(input), **oheaders = elf_elfsections(output);
  if (iheaders == nullptr || oheaders == nullptr) return;
  const unsigned input_count = elf_numsections(input), output_count = elf_numsections(output);
  const elf_backend_data *bed = get_elf_backend_data(output);
  for (unsigned i = 1; i < output_count; i++) {
    elf_internal_shdr *oh = oheaders[i];
    // Empty headers and those with both fields already set are left alone, as are standard kinds
    // other than no-bits.
    if (oh == nullptr || (oh->sh_type != SHT_NOBITS && oh->sh_type < SHT_LOOS) || oh->sh_size == 0 ||
        (oh->sh_link != 0 && oh->sh_info != 0))
      continue;
    bool done = false;
    for (unsigned j = 1; j < input_count; j++) {
      const elf_internal_shdr *ih = iheaders[j];
      if (ih == nullptr || ih->olib_section == nullptr || oh->olib_section == nullptr ||
          ih->olib_section->output_section != oh->olib_section)
        continue;
      // The first input section that went into this output section decides; the loop ends there
      // even if no field could be set, and the search by looks below gets its turn.
      done = copy_special_section_fields(input, output, ih, oh, i);
      break;
    }
    for (unsigned j = 1; j < input_count && !done; j++) {
      const elf_internal_shdr *ih = iheaders[j];
      // An input header counts as the same when flags, alignment, sizes and address agree. It must
      // differ in sh_link or sh_info, otherwise there would be nothing to learn from it. The
      // search goes on until a candidate has set a field.
      if (ih != nullptr && (oh->sh_type == SHT_NOBITS || ih->sh_type == oh->sh_type) &&
          ((ih->sh_flags ^ oh->sh_flags) & ~uint64_t(SHF_INFO_LINK)) == 0 && ih->sh_addralign == oh->sh_addralign &&
          ih->sh_entsize == oh->sh_entsize && ih->sh_size == oh->sh_size && ih->sh_addr == oh->sh_addr &&
          (ih->sh_info != oh->sh_info || ih->sh_link != oh->sh_link))
        done = copy_special_section_fields(input, output, ih, oh, i);
    }
    if (!done && oh->sh_type >= SHT_LOOS && bed->elf_backend_copy_special_section_fields != nullptr)
      bed->elf_backend_copy_special_section_fields(input, output, nullptr, oh);
  }
}

}  // namespace

// Carries ELF data that generic copying does not know about from INPUT to OUTPUT. If either is not
// ELF there is nothing to copy, and that is a success. Processor flags already set on the output
// are kept, and an ABI version of 0 in the input does not overwrite the output's.
bool _olib_elf_copy_private_olib_data(olib *input, olib *output) {
  if (!olib_is_elf(input) || !olib_is_elf(output)) return true;
  elf_obj_data *to = elf_tdata(output);
  if (to->o && !to->o->flags_init) {
    elf_elfheader(output)->e_flags = elf_elfheader(input)->e_flags;
    to->o->flags_init = true;
  }
  to->gp = elf_tdata(input)->gp;
  elf_elfheader(output)->e_ident[EI_OSABI] = elf_elfheader(input)->e_ident[EI_OSABI];
  if (elf_elfheader(input)->e_ident[EI_ABIVERSION] != 0)
    elf_elfheader(output)->e_ident[EI_ABIVERSION] = elf_elfheader(input)->e_ident[EI_ABIVERSION];
  _olib_elf_copy_obj_attributes(input, output);
  copy_special_headers(input, output);
  return true;
}

// The hash of the SysV .hash section and of version names. The top four bits are folded back and
// cleared after each character, so the result stays below 2^28. The bytes must be read as
// unsigned: a sign-extended byte above 0x7f would give a value that the dynamic loader does not
// compute. The name ab gives 0x61 * 16 + 0x62 = 0x672.
uint32_t olib_elf_hash(const char *namearg) {
  uint32_t h = 0;
  for (const unsigned char *name = reinterpret_cast<const unsigned char *>(namearg); *name; name++) {
    h = (h << 4) + *name;
    uint32_t g = h & 0xf0000000u;
    if (g != 0) {
      h ^= g >> 24;
      h &= ~g;
    }
  }
  return h;
}

// The hash of the .gnu.hash section: times 33 plus the next byte, modulo 2^32. The name a gives
// 5381 * 33 + 97 = 177670. As above, bytes are unsigned, and the start value and factor must match
// those of the loader or lookups would miss.
uint32_t olib_elf_gnu_hash(const char *namearg) {
  uint32_t h = 5381;
  for (const unsigned char *name = reinterpret_cast<const unsigned char *>(namearg); *name; name++) h = h * 33 + *name;
  return h;
}
