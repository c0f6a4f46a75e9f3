// The AArch64 ELF back end as the rest of the system sees it: relocation
// lookups by generic code, by name and by ELF type for the LP64 and ILP32
// tables, the field patching shared by the linker, and the object hooks.
#pragma once
#include "olib/elf/elf_olib.h"

// Private data of AArch64 objects.
struct elf_aarch64_obj_data {
  elf_obj_data root;
  unsigned char *local_got_tls_type;
  int no_enum_size_warning;
  int no_wchar_size_warning;
  uint32_t gnu_and_prop;
  int no_bti_warn;
  int plt_type;
  struct elf_aarch64_local_symbol *locals;  // GOT records of local symbols, made by the relocation scan
  // Whether the relocation scan counted a dynamic relocation against a
  // local symbol: only then do the input's sections carry such counts, and
  // the sizing pass reads each section's data for them.
  bool local_dynrels;
  // This object's part of the list of sections with AArch64 data: its
  // sections, newest first (linked through their data), and its neighbours
  // among the objects that have any. The sections and this record share
  // the object's memory, so the whole part leaves the list at once before
  // that memory goes, whichever of its sections the object still shows.
  olib_section *recorded_sections;
  elf_aarch64_obj_data *recorded_prev;
  elf_aarch64_obj_data *recorded_next;
  // The mapping-symbol state of the object's sections by section index,
  // made from the object's memory when its first map is recorded: only a
  // link with an erratum fix records maps, so the sections themselves do
  // not carry the state.
  struct elf_aarch64_section_map *section_maps;
  unsigned int section_map_count;
};

// Mapping-symbol state of one section, filled by the linker's scans.
struct elf_aarch64_section_map {
  unsigned int mapcount;
  unsigned int mapsize;
  void *map;
};

// Private data of sections of AArch64 objects.
struct elf_aarch64_section_data {
  elf_section_data elf;
  olib_section *next_recorded;  // the next older section of its object on the list
};
// Every input section has one: a link of many small objects makes hundreds
// of thousands.
static_assert(sizeof(elf_aarch64_section_data) <= 152);

// The CloudABI vectors: in no target list (elfnn_aarch64.cc).
extern const olib_target aarch64_elf64_le_cloudabi_vec;
extern const olib_target aarch64_elf64_be_cloudabi_vec;
extern const olib_target aarch64_elf32_le_cloudabi_vec;
extern const olib_target aarch64_elf32_be_cloudabi_vec;

extern const olib_howto elf64_aarch64_howto_table[116];
extern const olib_howto elf32_aarch64_howto_table[116];
extern const olib_howto elf64_aarch64_howto_none;
extern const olib_howto elf32_aarch64_howto_none;

const olib_howto *elf64_aarch64_howto_from_olib_reloc(olib_reloc_code code);
const olib_howto *elf32_aarch64_howto_from_olib_reloc(olib_reloc_code code);
const olib_howto *elf64_aarch64_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *elf32_aarch64_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *elf64_aarch64_reloc_name_lookup(olib *obj, const char *name);
const olib_howto *elf32_aarch64_reloc_name_lookup(olib *obj, const char *name);
olib_reloc_code elf64_aarch64_olib_reloc_from_type(olib *obj, unsigned int r_type);
olib_reloc_code elf32_aarch64_olib_reloc_from_type(olib *obj, unsigned int r_type);
olib_reloc_code elf64_aarch64_olib_reloc_from_howto(const olib_howto *howto);
olib_reloc_code elf32_aarch64_olib_reloc_from_howto(const olib_howto *howto);
bool elf64_aarch64_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela);
bool elf32_aarch64_info_to_howto(olib *obj, olib_reloc *reloc, elf_internal_rela *rela);
// Inline: every relocation a link applies asks.
inline bool elf64_aarch64_tls_reloc_p(olib_reloc_code code) {
  return (code >= OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21 && code <= OLIB_RELOC_AARCH64_TLSDESC_CALL) ||
         code == OLIB_RELOC_AARCH64_TLS_DTPMOD || code == OLIB_RELOC_AARCH64_TLS_DTPREL ||
         code == OLIB_RELOC_AARCH64_TLS_TPREL || code == OLIB_RELOC_AARCH64_TLSDESC;
}

// The back end serves both ELF classes: LP64 objects are ELFCLASS64, ILP32
// objects ELFCLASS32, whose relocation info keeps the type in its low 8
// bits and the symbol index above them.  The linking code asks the output
// (or input) once which class it has and passes the answer down.
inline bool elf_aarch64_ilp32(const olib *obj) { return get_elf_backend_data(obj)->s->arch_size == 32; }
inline unsigned elf_aarch64_r_type(bool ilp32, uint64_t info) {
  return ilp32 ? unsigned(info & 0xff) : unsigned(info & 0xffffffff);
}
inline uint64_t elf_aarch64_r_sym(bool ilp32, uint64_t info) { return ilp32 ? info >> 8 : info >> 32; }
inline uint64_t elf_aarch64_r_info(bool ilp32, uint64_t sym, unsigned type) {
  return ilp32 ? sym << 8 | type : sym << 32 | type;
}
olib_reloc_code elf_aarch64_reloc_from_type_of_any(bool ilp32, olib *obj, unsigned r_type);
const olib_howto *elf_aarch64_howto_of_any(bool ilp32, olib_reloc_code code);

// The row of the LP64 table that each ELF type up to R_AARCH64_IRELATIVE
// has (0 for a type without one).
constexpr unsigned elf64_aarch64_max_type = 1032;
struct elf_aarch64_rows_by_type {
  uint8_t row[elf64_aarch64_max_type + 1];
};
extern const elf_aarch64_rows_by_type elf64_aarch64_rows_by_type;

// The generic code of an ELF type and the howto of a code: asked for every
// relocation of a link twice, so an LP64 type of the table is told inline;
// the other types, ILP32 and the generic codes take the calls.
inline olib_reloc_code elf_aarch64_reloc_from_type(bool ilp32, olib *obj, unsigned r_type) {
  if (!ilp32 && r_type != 0 && r_type != 256 && r_type <= elf64_aarch64_max_type)
    return olib_reloc_code(OLIB_RELOC_AARCH64_RELOC_START + elf64_aarch64_rows_by_type.row[r_type]);
  return elf_aarch64_reloc_from_type_of_any(ilp32, obj, r_type);
}
inline const olib_howto *elf_aarch64_howto(bool ilp32, olib_reloc_code code) {
  if (!ilp32 && code >= OLIB_RELOC_AARCH64_NULL && code <= OLIB_RELOC_AARCH64_IRELATIVE) {
    const olib_howto *h = &elf64_aarch64_howto_table[code - OLIB_RELOC_AARCH64_RELOC_START];
    if (h->type != 0) return h;
  }
  return elf_aarch64_howto_of_any(ilp32, code);
}
// The ELF type of CODE in the class's numbering (0 when the class has none).
unsigned elf_aarch64_type_of(bool ilp32, olib_reloc_code code);

// Field patching.
uint64_t _olib_aarch64_sign_extend(uint64_t value, unsigned n);
uint32_t _olib_aarch64_decode_adrp_imm(uint32_t insn);
uint32_t _olib_aarch64_reencode_adr_imm(uint32_t insn, uint32_t imm);
uint64_t _olib_aarch64_elf_resolve_relocation(olib *obj, olib_reloc_code r_type, uint64_t place, uint64_t value,
                                              int64_t addend, bool weak_undef_p);
olib_reloc_status _olib_aarch64_elf_put_addend(olib *obj, uint8_t *address, olib_reloc_code r_type,
                                               const olib_howto *howto, int64_t addend);
bool aarch64_relocate(unsigned int r_type, olib *input_obj, olib_section *input_section, uint64_t offset,
                      uint64_t value);

// Object hooks.
bool elf64_aarch64_mkobject(olib *obj);
bool elf64_aarch64_object_p(olib *obj);
bool elf32_aarch64_object_p(olib *obj);
bool elf64_aarch64_new_section_hook(olib *obj, olib_section *sec);
bool elf64_aarch64_close_and_cleanup(olib *obj);
// Core-file notes (aarch64_core.cc).
bool _olib_aarch64_elf_grok_prstatus(olib *obj, elf_internal_note *note);
bool _olib_aarch64_elf_grok_psinfo(olib *obj, elf_internal_note *note);
char *_olib_aarch64_elf_write_core_note(olib *obj, char *buf, int *bufsiz, int note_type, ...);
bool elf64_aarch64_olib_free_cached_info(olib *obj);
// Whether a section is on the list of sections with AArch64 section data.
bool elf_aarch64_section_recorded(const olib_section *sec);
// How many sections the list holds.
size_t elf_aarch64_recorded_section_count();
bool elf64_aarch64_set_private_flags(olib *obj, unsigned flags);
bool elf64_aarch64_merge_private_olib_data(olib *input, olib_link_info *info);
bool elf64_aarch64_init_file_header(olib *obj, olib_link_info *info);
bool elf64_aarch64_is_target_special_symbol(olib *obj, olib_symbol *sym);
uint64_t elf64_aarch64_maybe_function_sym(const olib_symbol *sym, olib_section *sec, uint64_t *code_off);

// ELF types of the LP64 relocations that the linker writes itself (the
// rewrites of TLS sequences and the dynamic relocations).
enum : unsigned {
  R_AARCH64_NONE = 0,
  R_AARCH64_ABS64 = 257,
  R_AARCH64_CALL26 = 283,
  R_AARCH64_TLSGD_MOVW_G0_NC = 516,
  R_AARCH64_TLSLE_MOVW_TPREL_G0_NC = 548,
  R_AARCH64_TLSLE_ADD_TPREL_HI12 = 549,
  R_AARCH64_TLSLE_ADD_TPREL_LO12_NC = 551,
  R_AARCH64_TLSDESC_ADR_PREL21 = 561,
  R_AARCH64_TLSDESC_CALL = 569,
  R_AARCH64_COPY = 1024,
  R_AARCH64_GLOB_DAT = 1025,
  R_AARCH64_JUMP_SLOT = 1026,
  R_AARCH64_RELATIVE = 1027,
  R_AARCH64_TLS_DTPMOD64 = 1028,
  R_AARCH64_TLS_DTPREL64 = 1029,
  R_AARCH64_TLS_TPREL64 = 1030,
  R_AARCH64_TLSDESC = 1031,
  R_AARCH64_IRELATIVE = 1032,
};

// GOT entry kinds a symbol needs (a bit set): a plain address, a
// general-dynamic pair (also local dynamic), an initial-exec word, a TLS
// descriptor.
enum : unsigned { GOT_UNKNOWN = 0, GOT_NORMAL = 1, GOT_TLS_GD = 2, GOT_TLS_IE = 4, GOT_TLSDESC_GD = 8 };

// TLS relaxation.
unsigned aarch64_reloc_got_type(olib_reloc_code code);
// Inline: every relocation a link scans and applies asks.
inline bool aarch64_tls_relaxable_p(olib_reloc_code c) {
  switch (c) {
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSGD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSGD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G0_NC:
    case OLIB_RELOC_AARCH64_TLSGD_MOVW_G1:
    case OLIB_RELOC_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21:
    case OLIB_RELOC_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD32_GOTTPREL_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSIE_LD_GOTTPREL_PREL19:
    case OLIB_RELOC_AARCH64_TLSLD_ADD_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSLD_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSDESC_LD_PREL19:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PREL21:
    case OLIB_RELOC_AARCH64_TLSDESC_ADR_PAGE21:
    case OLIB_RELOC_AARCH64_TLSDESC_LD64_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_LD32_LO12_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD_LO12:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G1:
    case OLIB_RELOC_AARCH64_TLSDESC_OFF_G0_NC:
    case OLIB_RELOC_AARCH64_TLSDESC_LDR:
    case OLIB_RELOC_AARCH64_TLSDESC_ADD:
    case OLIB_RELOC_AARCH64_TLSDESC_CALL: return true;
    default: return false;
  }
}
// Whether a relaxable code may be relaxed, given the GOT kinds its symbol
// needs, the output kind and whether the symbol is an undefined weak global.
// Whether the TLS GOT words of global symbol H name it for the loader:
// it is dynamic and not an executable's own definition, whose place in
// the TLS block the link knows.
bool aarch64_tls_got_names_symbol(const olib_link_info *info, const elf_link_hash_entry *h);
bool aarch64_tls_can_relax_got_type(olib_reloc_code code, unsigned symbol_got_type, bool executable,
                                    bool undefweak_global);
// The relaxed code; a null entry means a local symbol of the input.
olib_reloc_code aarch64_tls_transition_without_check(olib_reloc_code code, elf_link_hash_entry *h);
// Rewrites the code sequence of `rel` (whose code before relaxation is
// `code`) in `contents`, editing the following one or two relocations when
// the sequence spans them.  olib_reloc_continue: apply the relaxed
// relocation now; olib_reloc_ok: nothing more to apply; out of range: the
// sequence runs past the contents, or the TLS block offset does not fit
// (reported).  TLS_OFFSET: how far the executable's TLS block lies above the
// thread pointer (the thread control block rounded up to the block's
// alignment).
olib_reloc_status elf64_aarch64_tls_relax(olib *input, olib_section *input_section, uint8_t *contents,
                                          uint64_t contents_size, elf_internal_rela *rel,
                                          elf_internal_rela *relend, olib_reloc_code code, bool is_local,
                                          uint64_t tls_offset);
// The same for ILP32 inputs: W-register words.
olib_reloc_status elf32_aarch64_tls_relax(olib *input, olib_section *input_section, uint8_t *contents,
                                          uint64_t contents_size, elf_internal_rela *rel,
                                          elf_internal_rela *relend, olib_reloc_code code, bool is_local,
                                          uint64_t tls_offset);
// An initial-exec GOT load as the ABI writes it (ILP32: the 32-bit load).
olib_reloc_code aarch64_tls_code_for_abi(bool ilp32, olib_reloc_code code);

// PLT templates (words; the immediates are filled when the entry is written).
extern const uint32_t elf64_aarch64_small_plt0_entry[8];
extern const uint32_t elf64_aarch64_small_plt0_bti_entry[8];
extern const uint32_t elf64_aarch64_small_plt_entry[4];
extern const uint32_t elf64_aarch64_small_plt_bti_entry[6];
extern const uint32_t elf64_aarch64_small_plt_pac_entry[6];
extern const uint32_t elf64_aarch64_small_plt_bti_pac_entry[6];
extern const uint32_t elf64_aarch64_tlsdesc_small_plt_entry[8];
extern const uint32_t elf64_aarch64_tlsdesc_small_plt_bti_entry[8];
