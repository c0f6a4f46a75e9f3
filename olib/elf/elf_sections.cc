// ELF private data of objects and sections, the table of special section
// names, and the making of olib sections from the section headers of an
// input: each header type is interpreted (symbol tables, string tables,
// relocation sections attached to their targets, groups, notes, plain
// contents) and recorded in the object's private data.
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "olib/elf/dwarf2.h"
#include "olib/elf/elf_core.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"

using namespace elfc;

// ---------------------------------------------------------------------------
// Private data.

bool olib_elf_allocate_object(olib *obj, size_t object_size, unsigned target_id) {
  if (object_size < sizeof(elf_obj_data)) {
    OLIB_ASSERT(false);
    object_size = sizeof(elf_obj_data);
  }
  auto *tdata = static_cast<elf_obj_data *>(olib_zalloc(obj, object_size));
  if (!tdata) return false;
  obj->private_data = tdata;
  tdata->object_id = target_id & 0x3f;
  if (obj->direction != read_direction) {
    tdata->o = static_cast<elf_output_data *>(olib_zalloc(obj, sizeof(elf_output_data)));
    if (!tdata->o) return false;
    tdata->o->program_header_size = ~uint64_t(0);
  }
  return true;
}

bool olib_elf_make_object(olib *obj) {
  return olib_elf_allocate_object(obj, sizeof(elf_obj_data), get_elf_backend_data(obj)->target_id);
}

bool olib_elf_mkcorefile(olib *obj) {
  if (!obj->target->set_format[olib_object](obj)) return false;
  elf_tdata(obj)->core = olib_zalloc(obj, sizeof(elf_core_data));
  return elf_tdata(obj)->core != nullptr;
}

// ---------------------------------------------------------------------------
// Special sections.

namespace {

constexpr uint64_t W = SHF_WRITE, A = SHF_ALLOC, X = SHF_EXECINSTR, T = SHF_TLS, E = SHF_EXCLUDE;

constexpr elf_special_section special_sections_b[] = {
    {".bss", 4, -2, SHT_NOBITS, W | A},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_c[] = {
    {".comment", 8, 0, SHT_PROGBITS, 0},
    {".ctf", 4, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_d[] = {
    {".data", 5, -2, SHT_PROGBITS, W | A},
    {".data1", 6, 0, SHT_PROGBITS, W | A},
    {".debug", 6, 0, SHT_PROGBITS, 0},
    {".debug_line", 11, 0, SHT_PROGBITS, 0},
    {".debug_info", 11, 0, SHT_PROGBITS, 0},
    {".debug_abbrev", 13, 0, SHT_PROGBITS, 0},
    {".debug_aranges", 14, 0, SHT_PROGBITS, 0},
    {".dynamic", 8, 0, SHT_DYNAMIC, A},
    {".dynstr", 7, 0, SHT_STRTAB, A},
    {".dynsym", 7, 0, SHT_DYNSYM, A},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_f[] = {
    {".fini", 5, 0, SHT_PROGBITS, A | X},
    {".fini_array", 11, -2, SHT_FINI_ARRAY, W | A},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_g[] = {
    {".gnu.linkonce.b", 15, -2, SHT_NOBITS, W | A},
    {".gnu.lto_", 9, -1, SHT_PROGBITS, E},
    {".got", 4, 0, SHT_PROGBITS, W | A},
    {".gnu.version", 12, 0, SHT_GNU_versym, 0},
    {".gnu.version_d", 14, 0, SHT_GNU_verdef, 0},
    {".gnu.version_r", 14, 0, SHT_GNU_verneed, 0},
    {".gnu.liblist", 12, 0, SHT_GNU_LIBLIST, A},
    {".gnu.conflict", 13, 0, SHT_RELA, A},
    {".gnu.hash", 9, 0, SHT_GNU_HASH, A},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_h[] = {
    {".hash", 5, 0, SHT_HASH, A},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_i[] = {
    {".init", 5, 0, SHT_PROGBITS, A | X},
    {".init_array", 11, -2, SHT_INIT_ARRAY, W | A},
    {".interp", 7, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_l[] = {
    {".line", 5, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_n[] = {
    {".note.GNU-stack", 15, 0, SHT_PROGBITS, 0},
    {".note", 5, -1, SHT_NOTE, 0},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_p[] = {
    {".preinit_array", 14, -2, SHT_PREINIT_ARRAY, W | A},
    {".plt", 4, 0, SHT_PROGBITS, A | X},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_r[] = {
    {".rodata", 7, -2, SHT_PROGBITS, A},
    {".rodata1", 8, 0, SHT_PROGBITS, A},
    {".rela", 5, -1, SHT_RELA, 0},
    {".rel", 4, -1, SHT_REL, 0},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_s[] = {
    {".shstrtab", 9, 0, SHT_STRTAB, 0},
    {".strtab", 7, 0, SHT_STRTAB, 0},
    {".symtab", 7, 0, SHT_SYMTAB, 0},
    {".stabstr", 5, 3, SHT_STRTAB, 0},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_t[] = {
    {".text", 5, -2, SHT_PROGBITS, A | X},
    {".tbss", 5, -2, SHT_NOBITS, W | A | T},
    {".tdata", 6, -2, SHT_PROGBITS, W | A | T},
    {nullptr, 0, 0, 0, 0}};
constexpr elf_special_section special_sections_z[] = {
    {".zdebug_line", 12, 0, SHT_PROGBITS, 0},
    {".zdebug_info", 12, 0, SHT_PROGBITS, 0},
    {".zdebug_abbrev", 14, 0, SHT_PROGBITS, 0},
    {".zdebug_aranges", 15, 0, SHT_PROGBITS, 0},
    {nullptr, 0, 0, 0, 0}};

// One bucket per second character of a name, 'b' to 'z'.
constexpr const elf_special_section *special_sections[] = {
    special_sections_b, special_sections_c, special_sections_d, nullptr, special_sections_f,
    special_sections_g, special_sections_h, special_sections_i, nullptr, nullptr,
    special_sections_l, nullptr, special_sections_n, nullptr, special_sections_p,
    nullptr, special_sections_r, special_sections_s, special_sections_t, nullptr,
    nullptr, nullptr, nullptr, nullptr, special_sections_z};

}  // namespace

const elf_special_section *_olib_elf_get_special_section(const char *name, const elf_special_section *rows,
                                                         bool rela) {
  std::string_view n(name);
  for (int i = 0; rows[i].prefix; i++) {
    const elf_special_section &r = rows[i];
    size_t len = size_t(r.prefix_length);
    if (n.size() < len || n.compare(0, len, std::string_view(r.prefix, len)) != 0) continue;
    int suffix = r.suffix_length;
    if (suffix == 0) {
      if (n.size() == len) return &r;
    } else if (suffix == -2) {
      if (n.size() == len || n[len] == '.') return &r;
    } else if (suffix == -1) {
      if (n.size() == len || n[len] == '.' || !(rela && r.type == SHT_REL)) return &r;
    } else {
      size_t sl = size_t(suffix);
      if (n.size() >= len + sl && n.compare(n.size() - sl, sl, std::string_view(r.prefix + len, sl)) == 0)
        return &r;
    }
  }
  return nullptr;
}

const elf_special_section *_olib_elf_get_sec_type_attr(olib *obj, olib_section *sec) {
  if (!sec->name) return nullptr;
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->special_sections) {
    if (auto *r = _olib_elf_get_special_section(sec->name, bed->special_sections, sec->use_rela)) return r;
  }
  if (sec->name[0] != '.') return nullptr;
  char c = sec->name[1];
  if (c < 'b' || c > 'z') return nullptr;
  const elf_special_section *rows = special_sections[c - 'b'];
  if (!rows) return nullptr;
  return _olib_elf_get_special_section(sec->name, rows, sec->use_rela);
}

bool _olib_elf_new_section_hook(olib *obj, olib_section *sec) {
  if (!sec->format_data) {
    sec->format_data = olib_zalloc(obj, sizeof(elf_section_data));
    if (!sec->format_data) return false;
  }
  const elf_backend_data *bed = get_elf_backend_data(obj);
  sec->use_rela = bed_flag(bed, elf_bed_flag::default_use_rela_p);
  // A section made without a section symbol (see _olib_make_section_anyway)
  // is one read from an input's section header, which then replaces the
  // type and flags a special name would give, and it keeps its empty slot.
  // A standard section, which is no object's own, always gets one.
  if (sec->owner == obj && sec->symbol_slot_set) return true;
  if (const elf_special_section *ssect = bed->get_sec_type_attr(obj, sec)) {
    elf_section_data_of(sec)->this_hdr.sh_type = ssect->type;
    elf_section_data_of(sec)->this_hdr.sh_flags = ssect->attr;
  }
  return _olib_generic_new_section_hook(obj, sec);
}

elf_section_links *elf_links_make(olib_section *sec) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (esd->links == nullptr)
    esd->links = static_cast<elf_section_links *>(olib_zalloc(sec->owner, sizeof(elf_section_links)));
  return esd->links;
}

elf_dynamic_headers *elf_dynamic_headers_make(olib *obj) {
  elf_obj_data *t = elf_tdata(obj);
  if (t->dynamic_headers == nullptr)
    t->dynamic_headers = static_cast<elf_dynamic_headers *>(olib_zalloc(obj, sizeof(elf_dynamic_headers)));
  return t->dynamic_headers;
}

unsigned olib_elf_get_default_section_type(uint32_t flags) {
  if ((flags & (SEC_ALLOC | SEC_IS_COMMON)) && (flags & (SEC_LOAD | SEC_HAS_CONTENTS)) == 0) return SHT_NOBITS;
  return SHT_PROGBITS;
}

elf_internal_shdr *_olib_elf_single_rel_hdr(olib_section *sec) {
  elf_section_data *esd = elf_section_data_of(sec);
  if (elf_internal_shdr *rel = elf_rel(esd).hdr) {
    OLIB_ASSERT(!esd->rela.hdr);
    return rel;
  }
  return esd->rela.hdr;
}

bool _olib_elf_close_and_cleanup(olib *obj) {
  if (obj->format == olib_object && elf_tdata(obj) && elf_tdata(obj)->o) {
    if (elf_tdata(obj)->o->strtab_ptr) _olib_elf_strtab_free(elf_tdata(obj)->o->strtab_ptr);
    elf_tdata(obj)->o->strtab_ptr = nullptr;
  }
  // An archive's private data is its archive state, not ELF data.
  if (obj->format != olib_archive && elf_tdata(obj)) {
    if (obj->format == olib_object) _olib_elf_free_kept_relocs(obj);
    _olib_dwarf2_cleanup_debug_info(obj, &elf_tdata(obj)->dwarf2_find_line_info);
    std::free(elf_tdata(obj)->being_created);
    elf_tdata(obj)->being_created = nullptr;
  }
  return _olib_archive_close_and_cleanup(obj);
}

// What the core asks of ELF objects and sections.
int _olib_elf_class_size(const olib *obj) {
  if (!olib_is_elf(obj)) return 0;
  return get_elf_backend_data(obj)->s->arch_size;
}
uint64_t *_olib_elf_section_header_flags(olib_section *sec) {
  if (!sec || !sec->owner || !olib_is_elf(sec->owner) || !sec->format_data) return nullptr;
  return &elf_section_data_of(sec)->this_hdr.sh_flags;
}
const char *_olib_elf_section_group_name(const olib_section *sec) {
  if (!sec || !sec->owner || !olib_is_elf(sec->owner) || !sec->format_data) return nullptr;
  if (sec->flags & SEC_GROUP) return nullptr;
  if (!elf_links(sec).sec_group) return nullptr;
  return elf_links(sec).group.name;
}
int _olib_elf_sign_extend_vma(const olib *obj) {
  if (!olib_is_elf(obj)) return -1;
  return bed_flag(get_elf_backend_data(obj), elf_bed_flag::sign_extend_vma);
}

// ---------------------------------------------------------------------------
// Sections from section headers.

// Compares no further than the prefix (or the name's end): a section name
// is tested against several prefixes, and measuring it each time cost more
// than the tests.
static bool startswith(const char *s, std::string_view prefix) {
  return std::strncmp(s, prefix.data(), prefix.size()) == 0;
}

// The generic vectors accept every machine, so a file whose machine has a
// vector of its own is read twice while its format is recognised. A fault
// in the headers is reported by the machine's own reading only.
static bool read_by_a_machine_vector(const olib *obj) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->elf_machine_code != EM_NONE) return false;
  const elf_internal_ehdr *ehdr = elf_elfheader(obj);
  for (const olib_target *const *t = _olib_target_vector; *t != nullptr; ++t) {
    if ((*t)->flavour != olib_target_elf_flavour || (*t)->header_byteorder != obj->target->header_byteorder) continue;
    const auto *other = static_cast<const elf_backend_data *>((*t)->backend_data);
    if (other->s->arch_size != bed->s->arch_size || other->elf_machine_code == EM_NONE) continue;
    if (other->elf_osabi != 0 && other->elf_osabi != ehdr->e_ident[EI_OSABI]) continue;
    const int machine = ehdr->e_machine;
    if (other->elf_machine_code == machine || (other->elf_machine_alt1 != 0 && other->elf_machine_alt1 == machine) ||
        (other->elf_machine_alt2 != 0 && other->elf_machine_alt2 == machine))
      return true;
  }
  return false;
}

// An alignment must be a power of two (any other value would be taken for
// the next power up) and no larger than the output can hold. The bound is
// 2^30, the largest page any target maps (1 GiB): no section has a use for
// more, while each larger power pads what is laid out after it by as much
// -- addresses, and the file offsets of relocatable outputs and of
// non-allocated sections -- until an ELF32 output's 4 GiB cannot hold two
// such sections and an ELF64 output grows to sizes no file system holds.
static bool alignment_holds(olib *obj, const char *name, uint64_t align) {
  const char *fault = nullptr;
  if ((align & (align - 1)) != 0)
    fault = "%pB: section `%s' has alignment %#lx, which is not a power of two";
  else if (align > (uint64_t(1) << olib_max_alignment_power))
    fault = "%pB: section `%s' has alignment %#lx, which is larger than an output can hold";
  if (fault == nullptr) return true;
  if (!read_by_a_machine_vector(obj)) _olib_error_handler(fault, obj, name, static_cast<unsigned long>(align));
  olib_set_error(olib_error_bad_value);
  return false;
}

// The ch_addralign of a section's ELF compression header; 0 when it cannot
// be read.
static uint64_t compressed_alignment(olib *obj, olib_section *sec) {
  uint8_t header[24];
  const bool wide = get_elf_backend_data(obj)->s->arch_size == 64;
  if (!olib_get_section_contents(obj, sec, header, 0, wide ? 24 : 12)) return 0;
  return wide ? obj->target->get_64(header + 16) : obj->target->get_32(header + 8);
}

bool _olib_elf_make_section_from_shdr(olib *obj, elf_internal_shdr *hdr, const char *name, int shindex) {
  if (hdr->olib_section) return true;
  if (!alignment_holds(obj, name, hdr->sh_addralign)) return false;
  // A section read from an input object's headers gets no section symbol:
  // the link never asks for one (relocations against a section name the
  // symbol of the object's own symbol table, and what is written takes the
  // output sections' symbols), and a symbol per input section would cost a
  // large link some 90 bytes per section for the whole link.
  olib_section *newsect = _olib_make_section_anyway(obj, name, SEC_NO_FLAGS, obj->direction != read_direction);
  if (!newsect) return false;
  hdr->olib_section = newsect;
  elf_section_data_of(newsect)->this_hdr = *hdr;
  elf_section_data_of(newsect)->this_idx = shindex;
  newsect->filepos = int64_t(hdr->sh_offset);

  uint32_t flags = SEC_NO_FLAGS;
  if (hdr->sh_type != SHT_NOBITS) flags |= SEC_HAS_CONTENTS;
  if (hdr->sh_type == SHT_GROUP) flags |= SEC_GROUP;
  if (hdr->sh_flags & SHF_ALLOC) {
    flags |= SEC_ALLOC;
    if (hdr->sh_type != SHT_NOBITS) flags |= SEC_LOAD;
  }
  if (!(hdr->sh_flags & SHF_WRITE)) flags |= SEC_READONLY;
  if (hdr->sh_flags & SHF_EXECINSTR) flags |= SEC_CODE;
  else if (flags & SEC_LOAD) flags |= SEC_DATA;
  if (hdr->sh_flags & SHF_MERGE) {
    flags |= SEC_MERGE;
    if (!olib_rare_set(newsect, &olib_section_rare::entsize, uint32_t(hdr->sh_entsize))) return false;
  }
  if (hdr->sh_flags & SHF_STRINGS) flags |= SEC_STRINGS;
  if ((hdr->sh_flags & SHF_GROUP) && !group_setup_for_section(obj, hdr, newsect)) return false;
  if (hdr->sh_flags & SHF_TLS) flags |= SEC_THREAD_LOCAL;
  if (hdr->sh_flags & SHF_EXCLUDE) flags |= SEC_EXCLUDE;
  uint8_t osabi = elf_elfheader(obj)->e_ident[EI_OSABI];
  if ((osabi == 0 || osabi == 3 || osabi == 9) && (hdr->sh_flags & SHF_GNU_MBIND))
    elf_tdata(obj)->has_gnu_osabi |= elf_gnu_osabi_mbind;

  bool octets_unscaled = false;
  if ((flags & SEC_ALLOC) == 0 && name[0] == '.') {
    if (startswith(name, ".debug") || startswith(name, ".gnu.linkonce.wi.") || startswith(name, ".zdebug"))
      flags |= SEC_DEBUGGING | SEC_ELF_OCTETS;
    else if (startswith(name, ".gnu.build.attributes") || startswith(name, ".note.gnu")) {
      flags |= SEC_ELF_OCTETS;
      octets_unscaled = true;
    } else if (startswith(name, ".line") || startswith(name, ".stab") || std::strcmp(name, ".gdb_index") == 0)
      flags |= SEC_DEBUGGING;
  }
  // An object's sections are at address 0 and it has no segments: the
  // machine's bytes are then not asked for, once per section.
  unsigned opb = 1;
  if (!octets_unscaled && (hdr->sh_addr != 0 || elf_tdata(obj)->phdr != nullptr)) {
    opb = olib_octets_per_byte(obj, nullptr);
    if (opb == 0) opb = 1;
  }
  newsect->vma = hdr->sh_addr / opb;
  newsect->lma = hdr->sh_addr / opb;
  newsect->user_set_vma = 1;
  newsect->size = hdr->sh_size;
  // The least power of two not below the alignment (as olib_log2 gives).
  newsect->alignment_power = hdr->sh_addralign ? uint8_t(std::bit_width(hdr->sh_addralign - 1)) : 0;
  // The linker lays the records of the input .eh_frame sections end to end,
  // each piece padded to their largest alignment: the records need no more
  // than the class's word alignment, and a larger one would only fill the
  // output with padding records.
  const elf_backend_data *bed = get_elf_backend_data(obj);
  const unsigned word_power = bed->s->file_align_log2;
  if (obj->is_linker_input && newsect->alignment_power > word_power && std::strcmp(name, ".eh_frame") == 0)
    newsect->alignment_power = uint8_t(word_power);

  // Of the names tested below only ".gnu." ones matter to most sections.
  const bool gnu_name = name[0] == '.' && name[1] == 'g' && startswith(name, ".gnu.");
  if (gnu_name && startswith(name, ".gnu.linkonce") && elf_next_in_group(newsect) == nullptr) flags |= SEC_LINK_ONCE;
  if (!olib_set_section_flags(newsect, flags)) return false;
  if (bed->elf_backend_section_flags && !bed->elf_backend_section_flags(hdr)) return false;

  if (hdr->sh_type == SHT_NOTE && hdr->sh_size != 0) {
    uint8_t *contents = nullptr;
    if (!olib_malloc_and_get_section(obj, newsect, &contents)) return false;
    elf_parse_notes(obj, reinterpret_cast<char *>(contents), hdr->sh_size, hdr->sh_offset, hdr->sh_addralign);
    std::free(contents);
  }

  if ((flags & SEC_ALLOC) && elf_tdata(obj)->phdr) {
    const elf_internal_phdr *phdr = elf_tdata(obj)->phdr;
    unsigned phnum = elf_elfheader(obj)->e_phnum;
    unsigned nload = 0;
    bool any_paddr = false;
    for (unsigned i = 0; i < phnum; i++) {
      if (phdr[i].p_paddr != 0) any_paddr = true;
      if (phdr[i].p_type == PT_LOAD && phdr[i].p_memsz != 0) nload++;
    }
    if (!any_paddr && nload > 1) return true;
    for (unsigned i = 0; i < phnum; i++) {
      const elf_internal_phdr &p = phdr[i];
      bool tls = (hdr->sh_flags & SHF_TLS) != 0;
      if (!((p.p_type == PT_LOAD && !tls) || (p.p_type == PT_TLS && tls))) continue;
      bool in_file = hdr->sh_type == SHT_NOBITS ||
                     (hdr->sh_offset >= p.p_offset && hdr->sh_offset - p.p_offset + hdr->sh_size <= p.p_filesz);
      bool in_mem = hdr->sh_addr >= p.p_vaddr && hdr->sh_addr - p.p_vaddr + hdr->sh_size <= p.p_memsz;
      if (!in_file || !in_mem) continue;
      if ((flags & SEC_LOAD) == 0)
        newsect->lma = (p.p_paddr + hdr->sh_addr - p.p_vaddr) / opb;
      else
        newsect->lma = (p.p_paddr + hdr->sh_offset - p.p_offset) / opb;
      break;
    }
  }

  // Any section may be stored compressed with an ELF compression header,
  // and a reader that decompresses sees each of them uncompressed; only
  // debugging sections are compressed on request or named ".zdebug".
  const bool debugging = (flags & SEC_DEBUGGING) && (startswith(name, ".debug_") || startswith(name, ".zdebug_"));
  if (debugging || (hdr->sh_flags & SHF_COMPRESSED) != 0) {
    int header_size = 0;
    uint64_t uncompressed_size = 0;
    unsigned align_power = 0;
    bool compressed =
        olib_is_section_compressed_with_header(obj, newsect, &header_size, &uncompressed_size, &align_power);
    if (compressed && (obj->flags & OLIB_DECOMPRESS)) {
      // The alignment the contents take once uncompressed is bounded as a
      // section's own is, with the same message.
      if (header_size < 0 && !alignment_holds(obj, name, compressed_alignment(obj, newsect))) return false;
      if (!olib_init_section_decompress_status(obj, newsect)) {
        _olib_error_handler("%pB: unable to initialize decompress status for section %s", obj, name);
        return false;
      }
    } else if (debugging && (obj->flags & OLIB_COMPRESS) && newsect->size != 0 && header_size >= 0 &&
               uncompressed_size != 0 &&
               (!compressed || (header_size > 0) != ((obj->flags & OLIB_COMPRESS_GABI) != 0))) {
      // Uncompressed, or compressed in the other style than the one asked
      // for: the compression step converts it.
      if (!olib_init_section_compress_status(obj, newsect)) {
        _olib_error_handler("%pB: unable to initialize compress status for section %s", obj, name);
        return false;
      }
    } else {
      return true;
    }
    // A linker input's ".zdebug_" name loses its z when the contents end up
    // plain or in the ELF style; a "ZLIB" header keeps the z.
    const bool plain_name = (compressed && (obj->flags & OLIB_DECOMPRESS)) || (obj->flags & OLIB_COMPRESS_GABI) != 0;
    if (startswith(name, ".zdebug_") && obj->is_linker_input) {
      if (!plain_name) return true;
      size_t len = std::strlen(name);
      char *new_name = static_cast<char *>(olib_alloc(obj, len));
      if (!new_name) return false;
      new_name[0] = '.';
      std::memcpy(new_name + 1, name + 2, len - 1);
      olib_rename_section(newsect, new_name);
    } else if (startswith(name, ".zdebug_")) {
      newsect->flags |= SEC_ELF_TO_RENAME;
    }
  }

  if (gnu_name && startswith(name, ".gnu.lto_.lto.")) {
    unsigned char lto_hdr[8];
    if (olib_get_section_contents(obj, newsect, lto_hdr, 0, sizeof lto_hdr)) obj->lto_slim_object = lto_hdr[4] & 1;
  }
  return true;
}

namespace {

// Counts active calls of the header interpreter; deeper nests consult the
// object's being-created marks to break loops of sh_link references.
unsigned nesting_depth;

struct creation_guard {
  olib *obj;
  unsigned index;
  bool marked = false;
  ~creation_guard() {
    elf_obj_data *t = elf_tdata(obj);
    if (marked && t->being_created) t->being_created[index] = 0;
    if (--nesting_depth == 0 && t->being_created != nullptr) {
      std::free(t->being_created);
      t->being_created = nullptr;
    }
  }
};

bool section_from_shdr_worker(olib *obj, unsigned shindex);

// Whether reading header SHINDEX again would only succeed at once: a plain
// section already made from it, or the symbol table already recorded. Each
// relocation header leads back to the symbol table and to the section it
// applies to, which were read already, usually.
bool already_read(const olib *obj, unsigned shindex) {
  const elf_obj_data *tdata = elf_tdata(obj);
  const elf_internal_shdr *hdr = elf_elfsections(obj)[shindex];
  switch (hdr->sh_type) {
    case SHT_PROGBITS:
    case SHT_NOBITS:
    case SHT_NOTE:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_STRTAB:
    case SHT_GROUP: return hdr->olib_section != nullptr;
    case SHT_SYMTAB: return tdata->symtab_section == shindex;
    default: return false;
  }
}

}  // namespace

bool olib_section_from_shdr(olib *obj, unsigned shindex) {
  if (shindex >= elf_numsections(obj)) return false;
  if (shindex != 0 && already_read(obj, shindex)) return true;
  nesting_depth++;
  creation_guard guard{obj, shindex};
  if (nesting_depth > 3) {
    elf_obj_data *t = elf_tdata(obj);
    if (!t->being_created) {
      t->being_created = static_cast<unsigned char *>(std::calloc(elf_numsections(obj), 1));
      if (!t->being_created) return false;
    }
    if (t->being_created[shindex]) {
      _olib_error_handler("%pB: warning: loop in section dependencies detected", obj);
      return false;
    }
    t->being_created[shindex] = 1;
    guard.marked = true;
  }
  return section_from_shdr_worker(obj, shindex);
}

namespace {

bool section_from_shdr_worker(olib *obj, unsigned shindex) {
  elf_internal_shdr *hdr = elf_elfsections(obj)[shindex];
  elf_internal_ehdr *ehdr = elf_elfheader(obj);
  const elf_backend_data *bed = get_elf_backend_data(obj);
  elf_obj_data *tdata = elf_tdata(obj);
  unsigned num_sec = elf_numsections(obj);
  const char *name = hdr->sh_name == 0 ? "" : olib_elf_string_from_elf_section(obj, ehdr->e_shstrndx, hdr->sh_name);
  if (!name) return false;

  switch (hdr->sh_type) {
    case SHT_NULL:
    case SHT_SHLIB:
      return true;

    case SHT_PROGBITS:
    case SHT_HASH:
    case SHT_NOTE:
    case SHT_NOBITS:
    case SHT_INIT_ARRAY:
    case SHT_FINI_ARRAY:
    case SHT_PREINIT_ARRAY:
    case SHT_GNU_HASH:
    case SHT_GNU_LIBLIST:
    case 19:  // SHT_RELR: packed relative relocations of a linked file
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));

    case SHT_DYNAMIC: {
      if (!_olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex))) return false;
      // i386 objects may name the link-order markers here.
      if (hdr->sh_link >= num_sec)
        return olib_get_arch(obj) == olib_arch_i386 && (hdr->sh_link == 0xff00 || hdr->sh_link == 0xff01);
      elf_internal_shdr *link = elf_elfsections(obj)[hdr->sh_link];
      if (!link) return false;
      if (link->sh_type != SHT_STRTAB) {
        if (tdata->dynsymtab_section) {
          hdr->sh_link = tdata->dynamic_headers->dynsymtab_hdr.sh_link;
        } else {
          for (unsigned i = 1; i < num_sec; i++)
            if (elf_elfsections(obj)[i]->sh_type == SHT_DYNSYM) {
              hdr->sh_link = elf_elfsections(obj)[i]->sh_link;
              break;
            }
        }
      }
      return true;
    }

    case SHT_SYMTAB:
    case SHT_DYNSYM: {
      bool dynamic = hdr->sh_type == SHT_DYNSYM;
      unsigned &recorded = dynamic ? tdata->dynsymtab_section : tdata->symtab_section;
      if (recorded == shindex) return true;
      if (hdr->sh_entsize != bed->s->sym_size) return false;
      if (uint64_t(hdr->sh_info) * hdr->sh_entsize > hdr->sh_size) {
        if (hdr->sh_size != 0) return false;
        hdr->sh_info = 0;
        return true;
      }
      if (recorded) {
        _olib_error_handler(dynamic ? "%pB: warning: multiple dynamic symbol tables detected - ignoring the table "
                                      "in section %u"
                                    : "%pB: warning: multiple symbol tables detected - ignoring the table in "
                                      "section %u",
                            obj, shindex);
        return true;
      }
      elf_dynamic_headers *dyn = dynamic ? elf_dynamic_headers_make(obj) : nullptr;
      if (dynamic && dyn == nullptr) return false;
      elf_internal_shdr &copy = dynamic ? dyn->dynsymtab_hdr : tdata->symtab_hdr;
      recorded = shindex;
      copy = *hdr;
      elf_elfsections(obj)[shindex] = hdr = &copy;
      obj->flags |= OLIB_HAS_SYMS;
      // The dynamic symbol table is always a section of its own; the static
      // one only when it is loaded in a shared object.
      if (dynamic) return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
      if ((hdr->sh_flags & SHF_ALLOC) && (obj->flags & OLIB_DYNAMIC) &&
          !_olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex)))
        return false;
      for (elf_section_list *e = tdata->symtab_shndx_list; e; e = e->next)
        if (e->hdr.sh_link == shindex) return true;
      // Its table of extended section indices is looked for among every
      // header only in an object that has such a table: few do.
      if (tdata->no_symtab_shndx) return true;
      for (unsigned n = 1; n < num_sec; n++) {
        // The headers after this one first, then those before it.
        unsigned i = (shindex + n) % num_sec;
        if (i == 0) continue;
        elf_internal_shdr *h = elf_elfsections(obj)[i];
        if (h->sh_type == SHT_SYMTAB_SHNDX && h->sh_link == shindex) return olib_section_from_shdr(obj, i);
      }
      return true;
    }

    case SHT_SYMTAB_SHNDX: {
      for (elf_section_list *e = tdata->symtab_shndx_list; e; e = e->next)
        if (e->ndx == shindex) return true;
      auto *entry = static_cast<elf_section_list *>(olib_alloc(obj, sizeof(elf_section_list)));
      if (!entry) return false;
      entry->ndx = shindex;
      entry->hdr = *hdr;
      entry->next = tdata->symtab_shndx_list;
      tdata->symtab_shndx_list = entry;
      elf_elfsections(obj)[shindex] = &entry->hdr;
      return true;
    }

    case SHT_STRTAB: {
      if (hdr->olib_section) return true;
      if (ehdr->e_shstrndx == shindex) {
        tdata->shstrtab_hdr = *hdr;
        elf_elfsections(obj)[shindex] = &tdata->shstrtab_hdr;
        return true;
      }
      if (tdata->symtab_hdr.sh_link == shindex && tdata->symtab_section) {
        tdata->strtab_hdr = *hdr;
        elf_elfsections(obj)[shindex] = &tdata->strtab_hdr;
        return true;
      }
      if (tdata->dynsymtab_section && tdata->dynamic_headers->dynsymtab_hdr.sh_link == shindex) {
        tdata->dynamic_headers->dynstrtab_hdr = *hdr;
        elf_elfsections(obj)[shindex] = hdr = &tdata->dynamic_headers->dynstrtab_hdr;
        return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
      }
      if (tdata->symtab_section == 0 || tdata->dynsymtab_section == 0) {
        for (unsigned i = 1; i < num_sec; i++) {
          elf_internal_shdr *h = elf_elfsections(obj)[i];
          if (h->sh_link != shindex) continue;
          if (i == shindex) return false;
          if (!olib_section_from_shdr(obj, i)) return false;
          if (tdata->symtab_section == i) {
            tdata->strtab_hdr = *hdr;
            elf_elfsections(obj)[shindex] = &tdata->strtab_hdr;
            return true;
          }
          if (tdata->dynsymtab_section == i) {
            tdata->dynamic_headers->dynstrtab_hdr = *hdr;
            elf_elfsections(obj)[shindex] = hdr = &tdata->dynamic_headers->dynstrtab_hdr;
            return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
          }
        }
      }
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
    }

    case SHT_REL:
    case SHT_RELA: {
      if (hdr->sh_entsize != (hdr->sh_type == SHT_REL ? bed->s->rel_size : bed->s->rela_size)) return false;
      if (hdr->sh_link >= num_sec) {
        _olib_error_handler("%pB: invalid link %u for reloc section %s (index %u)", obj, hdr->sh_link, name,
                            shindex);
        return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
      }
      if (elf_is_relocatable(obj)) {
        uint32_t lt = elf_elfsections(obj)[hdr->sh_link]->sh_type;
        if (lt != SHT_SYMTAB && lt != SHT_DYNSYM) {
          unsigned found = 0, count = 0;
          for (unsigned i = 1; i < num_sec; i++) {
            uint32_t t = elf_elfsections(obj)[i]->sh_type;
            if (t == SHT_SYMTAB || t == SHT_DYNSYM) {
              count++;
              found = i;
            }
          }
          if (count == 1) hdr->sh_link = found;
        }
      }
      // The symbol table and the section relocated are most often made
      // already: that is asked here, without the call.
      if (!(hdr->sh_link != 0 && already_read(obj, hdr->sh_link)) && !olib_section_from_shdr(obj, hdr->sh_link))
        return false;
      if (((obj->flags & (OLIB_EXECUTABLE | OLIB_DYNAMIC)) && (hdr->sh_flags & SHF_ALLOC)) || hdr->sh_link == 0 ||
          hdr->sh_link != tdata->symtab_section || hdr->sh_info == 0 || hdr->sh_info >= num_sec ||
          elf_elfsections(obj)[hdr->sh_info]->sh_type == SHT_REL ||
          elf_elfsections(obj)[hdr->sh_info]->sh_type == SHT_RELA)
        return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
      if (!already_read(obj, hdr->sh_info) && !olib_section_from_shdr(obj, hdr->sh_info)) return false;
      olib_section *target_sect = olib_section_from_elf_index(obj, hdr->sh_info);
      if (!target_sect) return false;
      elf_section_data *esdt = elf_section_data_of(target_sect);
      const bool rela = hdr->sh_type == SHT_RELA;
      if (rela ? esdt->rela.hdr != nullptr : elf_rel(esdt).hdr != nullptr) {
        if (bed->init_secondary_reloc_section && bed->init_secondary_reloc_section(obj, hdr, name, shindex))
          return true;
        _olib_error_handler("%pB: warning: secondary relocation section '%s' for section %pA found - ignoring", obj,
                            name, target_sect);
        return true;
      }
      // The header stays where the reader put it, with the handle's other
      // headers: a copy per relocation section would only double it.
      if (rela) {
        esdt->rela.hdr = hdr;
      } else {
        olib_elf_section_reloc_data *rel = elf_rel_make(target_sect);
        if (rel == nullptr) return false;
        rel->hdr = hdr;
      }
      uint64_t n = hdr->sh_entsize ? hdr->sh_size / hdr->sh_entsize : 0;
      target_sect->reloc_count += uint32_t(n * bed->s->relocs_per_file_reloc);
      target_sect->flags |= SEC_RELOC;
      if (target_sect->rare != nullptr) target_sect->rare->relocation = nullptr;
      target_sect->rel_filepos = int64_t(hdr->sh_offset);
      if (hdr->sh_type == SHT_RELA && hdr->sh_size != 0) target_sect->use_rela = 1;
      obj->flags |= OLIB_HAS_RELOC;
      return true;
    }

    case SHT_GNU_versym:
      if (hdr->sh_entsize != 2 || elf_dynamic_headers_make(obj) == nullptr) return false;
      tdata->dynversym_section = shindex;
      tdata->dynamic_headers->dynversym_hdr = *hdr;
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
    case SHT_GNU_verdef:
      if (elf_dynamic_headers_make(obj) == nullptr) return false;
      tdata->dynverdef_section = shindex;
      tdata->dynamic_headers->dynverdef_hdr = *hdr;
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
    case SHT_GNU_verneed:
      if (elf_dynamic_headers_make(obj) == nullptr) return false;
      tdata->dynverref_section = shindex;
      tdata->dynamic_headers->dynverref_hdr = *hdr;
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));

    case SHT_GROUP:
      if (hdr->sh_size < 4 || hdr->sh_entsize != 4 || hdr->sh_size % 4 != 0) return false;
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));

    default:
      break;
  }

  if (hdr->sh_type == bed->obj_attrs_section_type || hdr->sh_type == SHT_GNU_ATTRIBUTES) {
    if (!_olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex))) return false;
    _olib_elf_parse_attributes(obj, hdr);
    return true;
  }

  if (bed->elf_backend_section_from_shdr && bed->elf_backend_section_from_shdr(obj, hdr, name, int(shindex)))
    return true;
  if (hdr->sh_type >= SHT_LOUSER) {
    if (!(hdr->sh_flags & SHF_ALLOC)) return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
  } else if (hdr->sh_type >= SHT_LOOS && hdr->sh_type <= SHT_HIOS) {
    if (!(hdr->sh_flags & SHF_OS_NONCONFORMING))
      return _olib_elf_make_section_from_shdr(obj, hdr, name, int(shindex));
  }
  _olib_error_handler("%pB: unknown type [%#x] section `%s'", obj, hdr->sh_type, name);
  return false;
}

}  // namespace
