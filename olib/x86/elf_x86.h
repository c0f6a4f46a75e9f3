// The x86 ELF back ends (x86-64, x32, L1OM, K1OM, i386, IAMCU): relocation
// tables and lookups, the per-object data and the object hooks shared by
// the six vectors.  Relocation types are the psABIs' numbers; inside the
// library a howto record stands for each.
#pragma once
#include "olib/elf/elf_olib.h"

// ELF types the back ends test by number.
namespace x86_rtype {
enum : unsigned {
  R_X86_64_NONE = 0, R_X86_64_64 = 1, R_X86_64_PC32 = 2, R_X86_64_GOT32 = 3, R_X86_64_PLT32 = 4,
  R_X86_64_COPY = 5, R_X86_64_GLOB_DAT = 6, R_X86_64_JUMP_SLOT = 7, R_X86_64_RELATIVE = 8,
  R_X86_64_GOTPCREL = 9, R_X86_64_32 = 10, R_X86_64_32S = 11, R_X86_64_16 = 12, R_X86_64_PC16 = 13,
  R_X86_64_8 = 14, R_X86_64_PC8 = 15, R_X86_64_DTPMOD64 = 16, R_X86_64_DTPOFF64 = 17, R_X86_64_TPOFF64 = 18,
  R_X86_64_TLSGD = 19, R_X86_64_TLSLD = 20, R_X86_64_DTPOFF32 = 21, R_X86_64_GOTTPOFF = 22,
  R_X86_64_TPOFF32 = 23, R_X86_64_PC64 = 24, R_X86_64_GOTOFF64 = 25, R_X86_64_GOTPC32 = 26,
  R_X86_64_GOT64 = 27, R_X86_64_GOTPCREL64 = 28, R_X86_64_GOTPC64 = 29, R_X86_64_GOTPLT64 = 30,
  R_X86_64_PLTOFF64 = 31, R_X86_64_SIZE32 = 32, R_X86_64_SIZE64 = 33, R_X86_64_GOTPC32_TLSDESC = 34,
  R_X86_64_TLSDESC_CALL = 35, R_X86_64_TLSDESC = 36, R_X86_64_IRELATIVE = 37, R_X86_64_RELATIVE64 = 38,
  R_X86_64_PC32_BND = 39, R_X86_64_PLT32_BND = 40, R_X86_64_GOTPCRELX = 41, R_X86_64_REX_GOTPCRELX = 42,
  R_X86_64_GNU_VTINHERIT = 250, R_X86_64_GNU_VTENTRY = 251,
};
enum : unsigned {
  R_386_NONE = 0, R_386_32 = 1, R_386_PC32 = 2, R_386_GOT32 = 3, R_386_PLT32 = 4, R_386_COPY = 5,
  R_386_GLOB_DAT = 6, R_386_JUMP_SLOT = 7, R_386_RELATIVE = 8, R_386_GOTOFF = 9, R_386_GOTPC = 10,
  R_386_TLS_TPOFF = 14, R_386_TLS_IE = 15, R_386_TLS_GOTIE = 16, R_386_TLS_LE = 17, R_386_TLS_GD = 18,
  R_386_TLS_LDM = 19, R_386_16 = 20, R_386_PC16 = 21, R_386_8 = 22, R_386_PC8 = 23, R_386_TLS_LDO_32 = 32,
  R_386_TLS_IE_32 = 33, R_386_TLS_LE_32 = 34, R_386_TLS_DTPMOD32 = 35, R_386_TLS_DTPOFF32 = 36,
  R_386_TLS_TPOFF32 = 37, R_386_SIZE32 = 38, R_386_TLS_GOTDESC = 39, R_386_TLS_DESC_CALL = 40,
  R_386_TLS_DESC = 41, R_386_IRELATIVE = 42, R_386_GOT32X = 43, R_386_GNU_VTINHERIT = 250,
  R_386_GNU_VTENTRY = 251,
};
}  // namespace x86_rtype

// The two r_info layouts: an ELFCLASS64 object (x86-64) keeps the type in
// the low 32 bits and the symbol above them; an ELFCLASS32 one (i386, x32)
// keeps the type in the low 8 bits.
inline uint64_t elf_x86_r_type_mask(bool class64) { return class64 ? 0xffffffffu : 0xffu; }
inline unsigned elf_x86_r_type(uint64_t r_info, bool class64) {
  return unsigned(r_info & elf_x86_r_type_mask(class64));
}
inline uint64_t elf_x86_r_sym(uint64_t r_info, bool class64) { return class64 ? r_info >> 32 : r_info >> 8; }
inline uint64_t elf_x86_r_info(uint64_t sym, unsigned type, bool class64) {
  return sym << (class64 ? 32 : 8) | type;
}

// Section type and flag of the x86-64 large model and its common index.
constexpr unsigned SHT_X86_64_UNWIND = 0x70000001;
constexpr uint64_t SHF_X86_64_LARGE = 0x10000000;
constexpr uint32_t SHN_X86_64_LCOMMON = elfc::SHN_LOPROC + 2;  // 0xff02 in the file

// The ELF data of an x86 object: the relocation scan's per-local-symbol
// GOT bookkeeping (null until the object's first local GOT reference).
struct elf_x86_obj_data {
  elf_obj_data root;
  int64_t *local_got_refcounts;     // counts, then GOT offsets (bit 0: written)
  uint64_t *local_tlsdesc_gotent;   // descriptor slot offsets
  unsigned char *local_got_tls_type;
};

inline elf_x86_obj_data *elf_x86_tdata(const olib *obj) {
  return static_cast<elf_x86_obj_data *>(obj->private_data);
}

// x86-64 relocation table and lookups.
extern const olib_howto x86_64_elf_howto_table[46];
const olib_howto *elf_x86_64_rtype_to_howto(olib *obj, unsigned r_type);
bool elf_x86_64_info_to_howto(olib *obj, olib_reloc *cache, elf_internal_rela *rela);
const olib_howto *elf_x86_64_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *elf_x86_64_reloc_name_lookup(olib *obj, const char *name);

// i386 relocation table and lookups.
extern const olib_howto elf_i386_howto_table[35];
const olib_howto *elf_i386_rtype_to_howto(unsigned r_type);
bool elf_i386_info_to_howto_rel(olib *obj, olib_reloc *cache, elf_internal_rela *rel);
const olib_howto *elf_i386_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *elf_i386_reloc_name_lookup(olib *obj, const char *name);

// Object hooks.
bool _olib_x86_elf_mkobject(olib *obj);
bool elf64_x86_64_elf_object_p(olib *obj);
bool elf32_x86_64_elf_object_p(olib *obj);
bool elf64_l1om_elf_object_p(olib *obj);
bool elf64_k1om_elf_object_p(olib *obj);
bool elf32_iamcu_elf_object_p(olib *obj);
bool elf_x86_64_section_from_shdr(olib *obj, elf_internal_shdr *hdr, const char *name, int index);
bool elf_i386_fake_sections(olib *obj, elf_internal_shdr *hdr, olib_section *sec);
bool elf_i386_is_local_label_name(olib *obj, const char *name);
extern const elf_special_section elf_x86_64_special_sections[];

// Core-file notes (elf_x86_core.cc): process status and information.
bool elf_x86_64_grok_prstatus(olib *obj, elf_internal_note *note);
bool elf_x86_64_grok_psinfo(olib *obj, elf_internal_note *note);
bool elf_i386_grok_prstatus(olib *obj, elf_internal_note *note);
bool elf_i386_grok_psinfo(olib *obj, elf_internal_note *note);

// x86-64 large commons and the other x86-64 object hooks (elf_x86_object.cc).
extern olib_section _olib_elf_large_com_section;
struct elf_link_hash_entry;
void elf_x86_64_symbol_processing(olib *obj, olib_symbol *sym);
bool elf_x86_64_elf_section_from_olib_section(olib *obj, olib_section *sec, int *index);
bool elf_x86_64_common_definition(elf_internal_sym *sym);
unsigned elf_x86_64_common_section_index(olib_section *sec);
olib_section *elf_x86_64_common_section(olib_section *sec);
bool elf_x86_64_add_symbol_hook(olib *obj, olib_link_info *info, elf_internal_sym *sym, const char **name,
                                uint32_t *flags, olib_section **sec, uint64_t *value);
bool elf_x86_64_merge_symbol(elf_link_hash_entry *h, const elf_internal_sym *sym, olib_section **psec, bool newdef,
                             bool olddef, olib *oldobj, const olib_section *oldsec);
// Inputs of the other ELF class are refused.
bool elf_x86_64_relocs_compatible(const olib_target *input, const olib_target *output);
// One more program header for each loaded .lrodata and .ldata.
int elf_x86_64_additional_program_headers(olib *obj, olib_link_info *info);
