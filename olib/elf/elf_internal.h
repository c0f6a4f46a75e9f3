// Host forms of the ELF records, the per-class size-and-routine record, the
// back-end record that distinguishes one ELF target from another, and the
// private data that every ELF object and section carries.  Class-independent
// code works only on these forms; the class layer (elfcode) converts between
// them and the file records of ELFCLASS32 and ELFCLASS64.
#pragma once
#include <cstdint>
#include <cstdio>

#include "olib/elf/elf_common.h"

struct olib;
struct olib_section;
struct olib_symbol;
struct olib_reloc;
struct olib_howto;
struct olib_link_info;
struct olib_link_hash_entry;
struct olib_arch_info;
struct elf_strtab;
struct elf_link_hash_entry;
struct elf_link_hash_table;

struct elf_internal_ehdr {
  unsigned char e_ident[elfc::EI_NIDENT];
  uint64_t e_entry, e_phoff, e_shoff, e_version, e_flags;
  uint16_t e_type, e_machine;
  uint32_t e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};

struct elf_internal_shdr {
  uint32_t sh_name, sh_type;
  uint64_t sh_flags, sh_addr, sh_offset, sh_size;
  uint32_t sh_link, sh_info;
  uint64_t sh_addralign, sh_entsize;
  ::olib_section *olib_section;   // made from this header, or null
  unsigned char *contents;      // cached contents, or null
};

struct elf_internal_phdr {
  uint64_t p_type, p_flags, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_align;
};

struct elf_internal_sym {
  uint64_t st_value, st_size, st_name;
  unsigned char st_info, st_other, st_target_internal;
  uint32_t st_shndx;
};

struct elf_internal_rela {
  uint64_t r_offset, r_info;
  int64_t r_addend;
};

struct elf_internal_dyn {
  uint64_t d_tag, d_un;
};

// Object attributes (the processor vendor's and the "gnu" vendor's): tags
// below NUM_KNOWN_OBJ_ATTRIBUTES sit in a fixed array, higher tags in a list
// kept in ascending tag order.
enum : int { OBJ_ATTR_PROC = 0, OBJ_ATTR_GNU = 1 };
enum : int { NUM_KNOWN_OBJ_ATTRIBUTES = 71 };
enum : int { Tag_File = 1, Tag_Section = 2, Tag_Symbol = 3, Tag_compatibility = 32 };
enum : int {
  ATTR_TYPE_FLAG_INT_VAL = 1 << 0,
  ATTR_TYPE_FLAG_STR_VAL = 1 << 1,
  ATTR_TYPE_FLAG_NO_DEFAULT = 1 << 2,
  ATTR_TYPE_FLAG_ERROR = 1 << 3,
};

struct elf_obj_attribute {
  int type;
  uint32_t i;
  char *s;
};

struct elf_obj_attribute_list {
  elf_obj_attribute_list *next;
  uint32_t tag;
  elf_obj_attribute attr;
};

struct elf_internal_note {
  uint64_t namesz, descsz, type;
  char *namedata;
  char *descdata;
  uint64_t descpos;
};

// Sizes and routines of one ELF class.
struct elf_size_info {
  unsigned char ehdr_size, phdr_size, shdr_size, rel_size, rela_size, sym_size, dyn_size, note_size;
  unsigned char hash_entry_size, relocs_per_file_reloc, arch_size, file_align_log2, elf_class, elf_version;

  int (*write_out_phdrs)(olib *, const elf_internal_phdr *, unsigned int);
  bool (*write_shdrs_and_ehdr)(olib *);
  bool (*checksum_contents)(olib *, void (*)(const void *, size_t, void *), void *);
  void (*write_relocs)(olib *, olib_section *, void *);
  bool (*swap_symbol_in)(olib *, const void *, const void *, elf_internal_sym *);
  void (*swap_symbol_out)(olib *, const elf_internal_sym *, void *, void *);
  bool (*slurp_reloc_table)(olib *, olib_section *, olib_symbol **, bool);
  long (*slurp_symbol_table)(olib *, olib_symbol **, bool);
  void (*swap_dyn_in)(olib *, const void *, elf_internal_dyn *);
  void (*swap_dyn_out)(olib *, const elf_internal_dyn *, void *);
  void (*swap_reloc_in)(olib *, const unsigned char *, elf_internal_rela *);
  void (*swap_reloc_out)(olib *, const elf_internal_rela *, unsigned char *);
  void (*swap_reloca_in)(olib *, const unsigned char *, elf_internal_rela *);
  void (*swap_reloca_out)(olib *, const elf_internal_rela *, unsigned char *);
};

extern const elf_size_info _olib_elf64_size_info;
extern const elf_size_info _olib_elf32_size_info;

uint64_t elf64_r_info(uint64_t sym, uint64_t type);
uint64_t elf64_r_sym(uint64_t info);
uint64_t elf32_r_info(uint64_t sym, uint64_t type);
uint64_t elf32_r_sym(uint64_t info);

// A name the special-section table gives a type and flags.
struct elf_special_section {
  const char *prefix;
  int prefix_length;
  int suffix_length;  // 0 exact, -1 anything, -2 exact or '.', n>0 suffix
  unsigned int type;
  uint64_t attr;
};

// Hooks that the generic ELF linker calls take types of the linker; they are
// kept as opaque function pointers here (the linker casts them).
using elf_link_hook = void (*)();

struct elf_backend_data {
  uint32_t arch;
  uint32_t target_id;
  uint32_t target_os;
  int elf_machine_code;
  int elf_osabi;
  uint64_t maxpagesize, minpagesize, commonpagesize, relropagesize;
  uint32_t dynamic_sec_flags;
  const void *arch_data;
  bool (*elf_info_to_howto)(olib *, olib_reloc *, elf_internal_rela *);
  bool (*elf_info_to_howto_rel)(olib *, olib_reloc *, elf_internal_rela *);
  bool (*elf_backend_sym_is_global)(olib *, olib_symbol *);
  bool (*elf_backend_object_p)(olib *);
  void (*elf_backend_symbol_processing)(olib *, olib_symbol *);
  bool (*elf_backend_symbol_table_processing)(olib *, struct elf_symbol_type *, unsigned int);
  int (*elf_backend_get_symbol_type)(elf_internal_sym *, int);
  elf_link_hook elf_backend_archive_symbol_lookup;
  bool (*elf_backend_name_local_section_symbols)(olib *);
  bool (*elf_backend_section_processing)(olib *, elf_internal_shdr *);
  bool (*elf_backend_section_from_shdr)(olib *, elf_internal_shdr *, const char *, int);
  bool (*elf_backend_section_flags)(const elf_internal_shdr *);
  const elf_special_section *(*get_sec_type_attr)(olib *, olib_section *);
  bool (*elf_backend_section_from_phdr)(olib *, elf_internal_phdr *, int, const char *);
  bool (*elf_backend_fake_sections)(olib *, elf_internal_shdr *, olib_section *);
  bool (*elf_backend_section_from_olib_section)(olib *, olib_section *, int *);
  elf_link_hook elf_add_symbol_hook, elf_backend_link_output_symbol_hook,
      elf_backend_create_dynamic_sections, elf_backend_omit_section_dynsym, relocs_compatible,
      check_relocs, uncount_relocs, check_directives, notice_as_needed, elf_backend_adjust_dynamic_symbol,
      elf_backend_always_size_sections, elf_backend_size_dynamic_sections,
      elf_backend_strip_zero_sized_dynamic_sections, elf_backend_init_index_section,
      elf_backend_relocate_section, elf_backend_finish_dynamic_symbol,
      elf_backend_finish_dynamic_sections, elf_backend_begin_write_processing_link;
  bool (*elf_backend_final_write_processing)(olib *);
  elf_link_hook elf_backend_additional_program_headers, elf_backend_modify_segment_map;
  bool (*elf_backend_modify_headers)(olib *, olib_link_info *);
  elf_link_hook elf_backend_allow_non_load_phdr, gc_keep, gc_mark_dynamic_ref, gc_mark_hook,
      gc_mark_extra_sections;
  bool (*elf_backend_init_file_header)(olib *, olib_link_info *);
  const char *(*elf_backend_print_symbol_all)(olib *, void *, olib_symbol *);
  // Finishes the PLT entries of local indirect functions once every input
  // was relocated, before the dynamic records are sorted; runs whether or
  // not a symbol table is written (elf_finish_dynamic_sections_fn).
  elf_link_hook elf_backend_finish_local_ifuncs;
  elf_link_hook elf_backend_output_arch_local_syms, elf_backend_output_arch_syms,
      elf_backend_filter_implib_symbols, elf_backend_copy_indirect_symbol, elf_backend_hide_symbol,
      elf_backend_fixup_symbol, elf_backend_merge_symbol_attribute, elf_backend_get_target_dtag,
      elf_backend_ignore_undef_symbol, elf_backend_emit_relocs, elf_backend_update_relocs,
      elf_backend_count_relocs, elf_backend_count_additional_relocs, sort_relocs_p,
      elf_backend_grok_prstatus, elf_backend_grok_psinfo, elf_backend_grok_freebsd_prstatus,
      elf_backend_write_core_note, elf_backend_lookup_section_flags_hook, elf_backend_reloc_type_class,
      elf_backend_discard_info, elf_backend_ignore_discarded_relocs, action_discarded,
      elf_backend_eh_frame_address_size, elf_backend_can_make_relative_eh_frame,
      elf_backend_can_make_lsda_relative_eh_frame, elf_backend_encode_eh_address,
      elf_backend_write_section, elf_backend_olib_from_remote_memory, elf_backend_core_find_build_id;
  uint64_t (*plt_sym_val)(uint64_t, const olib_section *, const olib_reloc *);
  elf_link_hook common_definition, common_section_index, common_section, merge_symbol, elf_hash_symbol,
      record_xhash_symbol;
  bool (*is_function_type)(unsigned int);
  uint64_t (*maybe_function_sym)(const olib_symbol *, olib_section *, uint64_t *);
  olib_section *(*get_reloc_section)(olib *, const char *);
  bool (*elf_backend_copy_special_section_fields)(const olib *, olib *, const elf_internal_shdr *,
                                                 elf_internal_shdr *);
  void (*link_order_error_handler)(const char *, ...);
  const char *relplt_name;
  int elf_machine_alt1, elf_machine_alt2;
  const elf_size_info *s;
  const elf_special_section *special_sections;
  uint64_t got_header_size;
  elf_link_hook got_elt_size;
  const char *obj_attrs_vendor;
  const char *obj_attrs_section;
  int (*obj_attrs_arg_type)(int tag);
  uint32_t obj_attrs_section_type;
  int (*obj_attrs_order)(int index);
  bool (*obj_attrs_handle_unknown)(olib *obj, int tag);
  elf_link_hook parse_gnu_properties, merge_gnu_properties,
      setup_gnu_properties, fixup_gnu_properties, compact_eh_encoding, cant_unwind_opcode;
  unsigned int (*symbol_section_index)(olib *, struct elf_symbol_type *);
  bool (*init_secondary_reloc_section)(olib *, elf_internal_shdr *, const char *, unsigned int);
  bool (*slurp_secondary_relocs)(olib *, olib_section *, olib_symbol **, bool);
  bool (*write_secondary_relocs)(olib *, olib_section *);
  uint32_t static_tls_alignment;
  uint32_t stack_align;
  uint32_t elf_strtab_flags;
  uint32_t flags;
};

// Bits of elf_backend_data::flags.
namespace elf_bed_flag {
inline constexpr uint32_t collect = 1u << 0, type_change_ok = 1u << 1, may_use_rel_p = 1u << 2,
                          may_use_rela_p = 1u << 3, default_use_rela_p = 1u << 4,
                          rela_plts_and_copies_p = 1u << 5, rela_normal = 1u << 6,
                          dtrel_excludes_plt = 1u << 7, sign_extend_vma = 1u << 8, want_got_plt = 1u << 9,
                          plt_readonly = 1u << 10, want_plt_sym = 1u << 11, plt_not_loaded = 1u << 12,
                          plt_alignment_shift = 13, can_gc_sections = 1u << 17, can_refcount = 1u << 18,
                          want_got_sym = 1u << 19, want_dynbss = 1u << 20, want_dynrelro = 1u << 21,
                          want_p_paddr_set_to_zero = 1u << 22, no_page_alias = 1u << 23,
                          default_execstack = 1u << 24, caches_rawsize = 1u << 25,
                          extern_protected_data = 1u << 26, always_renumber_dynsyms = 1u << 27,
                          linux_prpsinfo32_ugid16 = 1u << 28, linux_prpsinfo64_ugid16 = 1u << 29,
                          // The relocate_section and write_section hooks touch
                          // nothing of the output file but the contents they are
                          // given, and relocate_section never asks for the kept
                          // relocations of a final link (it returns 2 nowhere):
                          // the final link may give them an input section's bytes
                          // where they lie in the output's write buffer.
                          relocates_in_place = 1u << 30;
}

// The canonical symbol of ELF objects (elf_olib.h).
struct elf_symbol_type;

// One relocation section of a section (REL or RELA).
struct olib_elf_section_reloc_data {
  elf_internal_shdr *hdr;
  unsigned int count;
  unsigned int idx;
  elf_link_hash_entry **hashes;
};

// What few sections of a link have: a linked-to section, a group, a dynamic
// relocation section, REL relocations (a RELA target such as AArch64 has
// none), secondary relocations, kept relocations in a buffer of their own
// (the object's block had no room for them). A link of many small inputs makes hundreds of thousands of section
// records, nearly all without any of these; they live in a record of their
// own, made when the first of them is set.
struct elf_section_links {
  olib_elf_section_reloc_data rel;
  olib_section *linked_to;
  void *local_dynrel;
  olib_section *sreloc;
  union {
    const char *name;
    olib_symbol *id;
  } group;
  olib_section *sec_group;
  olib_section *next_in_group;
  olib_section *eh_frame_entry;
  bool has_secondary_relocs;
  bool relocs_own_buffer;  // relocs is a buffer of its own rather than part of the object's block
};

struct elf_section_data {
  elf_internal_shdr this_hdr;
  olib_elf_section_reloc_data rela;  // (the REL ones are rare: elf_rel)
  int this_idx;
  int dynindx;
  elf_internal_rela *relocs;
  elf_section_links *links;  // null while none of its fields is set
  void *fde_list;
  void *sec_info;
};

// A block of SHT_SYMTAB_SHNDX data of an object.
struct elf_section_list {
  elf_internal_shdr hdr;
  unsigned int ndx;
  elf_section_list *next;
};

// Output-only data of an ELF object being written.
struct elf_output_data {
  void *seg_map;
  elf_strtab *strtab_ptr;
  olib_symbol **section_syms;
  void *build_id;
  uint64_t program_header_size;
  uint64_t next_file_pos;
  int num_section_syms;
  unsigned int shstrtab_section, strtab_section;
  unsigned int stack_flags;
  olib_section *eh_frame_hdr;  // the .eh_frame_hdr the ELF linker chose, or null
  bool flags_init;
  bool (*after_write_object_contents)(olib *);
};

// The GNU extensions an object uses, which ask for ELFOSABI_GNU
// (elf_obj_data::has_gnu_osabi); shared by the assembler, the ELF writer
// and the linker.
enum elf_gnu_osabi : unsigned {
  elf_gnu_osabi_mbind = 1 << 0,   // SHF_GNU_MBIND sections
  elf_gnu_osabi_ifunc = 1 << 1,   // STT_GNU_IFUNC symbols
  elf_gnu_osabi_unique = 1 << 2,  // STB_GNU_UNIQUE symbols
};

// The headers of a shared object's dynamic symbols and versions. A link of
// thousands of relocatable objects has none of them: they live in a record
// of their own (elf_obj_data::dynamic_headers), made when the first of them
// is read; each is there once its section number (dynsymtab_section ...) is
// set.
struct elf_dynamic_headers {
  elf_internal_shdr dynsymtab_hdr, dynstrtab_hdr, dynversym_hdr, dynverref_hdr, dynverdef_hdr;
};

struct elf_obj_data {
  elf_internal_ehdr elf_header;
  elf_internal_shdr **elf_sect_ptr;
  elf_internal_phdr *phdr;
  elf_internal_shdr symtab_hdr, shstrtab_hdr, strtab_hdr;
  elf_dynamic_headers *dynamic_headers;  // null while none is read (elf_dynamic_headers_make)
  elf_section_list *symtab_shndx_list;
  uint64_t gp;
  unsigned int gp_size;
  unsigned int num_elf_sections;
  // Link-time data of the ELF linker.
  elf_link_hash_entry **sym_hashes;
  void *local_got;
  const char *dt_name;
  const char *dt_audit;
  void *line_info, *dwarf1_find_line_info, *dwarf2_find_line_info, *elf_find_function_cache;
  unsigned int cverdefs, cverrefs;
  void *verdef, *verref;
  // The name each version index below needed_names_count has in the needs
  // read from the file, the first in chain order (null: none); null while
  // no needs were read (_olib_elf_needed_version_name).
  const char **needed_names;
  unsigned int needed_names_count;
  olib_section *eh_frame_section;
  void *symbuf;
  void *properties;
  // The listed attributes of the two vendors, made at the first that is
  // set or asked for (_olib_elf_known_obj_attributes); null before.
  elf_obj_attribute (*known_obj_attributes)[NUM_KNOWN_OBJ_ATTRIBUTES];
  elf_obj_attribute_list *other_obj_attributes[2];
  void *sdt_note_head;
  elf_internal_shdr **group_sect_ptr;
  unsigned int num_group;
  unsigned int group_search_offset;
  unsigned int symtab_section, dynsymtab_section, dynversym_section, dynverdef_section, dynverref_section;
  unsigned int object_id;
  unsigned int dyn_lib_class;
  unsigned int has_gnu_osabi;  // elf_gnu_osabi bits
  bool has_no_copy_on_protected;
  // Whether the property note was read (once per object), and whether it
  // was found corrupt: such a note never reaches the output.
  bool properties_read, properties_corrupt;
  // Whether reading the version sections failed: the read is not repeated
  // (each symbol's version question would make it again, with its message
  // and its tables).
  bool version_tables_corrupt;
  bool bad_symtab;
  // Whether the reader linked some section of this object to another
  // (SHF_LINK_ORDER): the link's passes over input sections look for such
  // links only in the objects that have them.
  bool has_linked_sections;
  // Whether the reader saw every section header and none was an extended
  // section index table: the symbol table then looks for none of its own.
  bool no_symtab_shndx;
  void *core;
  elf_output_data *o;
  // Marks of headers being interpreted (loop guard of the section reader).
  unsigned char *being_created;
  // One block for the relocations the link keeps of every section, carved
  // in the order they are read, and what of it is taken.
  elf_internal_rela *kept_relocs;
  uint64_t kept_relocs_count, kept_relocs_used;
};
