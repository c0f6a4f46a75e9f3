// Host forms of the COFF and PE records of the two PE vectors ("pei-i386",
// "pei-x86-64") and the private data their handles carry. File forms are
// converted to these by the swap functions of the back-end record; every
// other part of the COFF code works on the host forms only.
//
// The readers check every offset, size and count taken from a file against
// the file (or the section that holds it) before use: images come from
// anywhere.
#pragma once

#include <cstdint>
#include <cstdio>

#include "olib/olib.h"
#include "olib/olib_link.h"

// A line-number entry of a symbol: line 0 names the function's symbol,
// others hold the offset from the section start.
struct olib_lineno {
  union {
    olib_symbol *sym;
    uint64_t offset;
  } u;
  unsigned line_number;
};

namespace coff {

// Section flags of the COFF flavour (format-specific bits).
constexpr uint32_t SEC_COFF_SHARED = 0x4000000;
constexpr uint32_t SEC_COFF_NOREAD = 0x40000000;

// Sizes of the file-form records.
constexpr unsigned filhsz = 20;
constexpr unsigned scnhsz = 40;
constexpr unsigned symesz = 18;
constexpr unsigned auxesz = 18;
constexpr unsigned relsz = 10;
constexpr unsigned linesz = 6;
constexpr unsigned dos_header_size = 128;
constexpr unsigned pe_header_size = 152;  // DOS header and stub, signature, file header
constexpr unsigned pe32_opthdr_size = 224;
constexpr unsigned pe32plus_opthdr_size = 240;
constexpr unsigned directory_count = 16;

constexpr uint16_t i386_magic = 0x14c;
constexpr uint16_t amd64_magic = 0x8664;

// File-header flags.
enum : uint16_t {
  F_RELFLG = 0x0001,
  F_EXEC = 0x0002,
  F_LNNO = 0x0004,
  F_LSYMS = 0x0008,
  F_LARGE_ADDRESS_AWARE = 0x0020,
  F_AR32WR = 0x0100,
  F_DEBUG_STRIPPED = 0x0200,
  F_SYSTEM = 0x1000,
  F_DLL = 0x2000,
};

// The section number of an absolute symbol.
enum : int16_t { N_ABS = -1 };

// Storage classes the code names.
enum : uint8_t {
  C_NULL = 0,
  C_EXT = 2,
  C_STAT = 3,
  C_LABEL = 6,
  C_STRTAG = 10,
  C_UNTAG = 12,
  C_ENTAG = 15,
  C_USTATIC = 14,
  C_STATLAB = 20,
  C_SYSTEM = 23,
  C_BLOCK = 100,
  C_FCN = 101,
  C_FILE = 103,
  C_SECTION = 104,
  C_NT_WEAK = 105,
  C_HIDDEN = 106,
  C_LEAFSTAT = 113,
  C_WEAKEXT = 127,
  C_EFCN = 255,
};

constexpr bool is_function_type(unsigned type) { return ((type & 0x30) >> 4) == 2; }
constexpr bool is_tag_class(unsigned sclass) { return sclass == C_STRTAG || sclass == C_UNTAG || sclass == C_ENTAG; }

struct internal_filehdr {
  uint16_t f_magic;
  uint16_t f_nscns;
  uint32_t f_timdat;
  uint64_t f_symptr;
  uint32_t f_nsyms;
  uint16_t f_opthdr;
  uint16_t f_flags;
  // Image only: the DOS header's e_lfanew and the 16 words of its stub.
  uint32_t e_lfanew;
  uint32_t dos_message[16];
};

struct data_directory {
  uint64_t VirtualAddress;
  uint64_t Size;
};

struct internal_extra_pe_aouthdr {
  uint16_t Magic;
  uint8_t MajorLinkerVersion, MinorLinkerVersion;
  uint32_t SizeOfCode, SizeOfInitializedData, SizeOfUninitializedData;
  uint64_t AddressOfEntryPoint, BaseOfCode, BaseOfData;
  uint64_t ImageBase;
  uint32_t SectionAlignment, FileAlignment;
  uint16_t MajorOperatingSystemVersion, MinorOperatingSystemVersion;
  uint16_t MajorImageVersion, MinorImageVersion;
  uint16_t MajorSubsystemVersion, MinorSubsystemVersion;
  uint32_t Win32VersionValue, SizeOfImage, SizeOfHeaders, CheckSum;
  uint16_t Subsystem, DllCharacteristics;
  uint64_t SizeOfStackReserve, SizeOfStackCommit, SizeOfHeapReserve, SizeOfHeapCommit;
  uint32_t LoaderFlags, NumberOfRvaAndSizes;
  data_directory DataDirectory[directory_count];
};

struct internal_aouthdr {
  uint16_t magic;
  uint16_t vstamp;
  uint64_t tsize, dsize, bsize, entry, text_start, data_start;
  internal_extra_pe_aouthdr pe;
};

struct internal_scnhdr {
  char s_name[8];
  uint64_t s_paddr, s_vaddr, s_size, s_scnptr, s_relptr, s_lnnoptr;
  uint32_t s_nreloc;
  uint32_t s_nlnno;
  uint32_t s_flags;
};

struct internal_reloc {
  uint64_t r_vaddr;
  int64_t r_symndx;
  uint16_t r_type;
};

struct internal_syment {
  union {
    char n_name[8];
    struct {
      uint32_t n_zeroes;
      uint32_t n_offset;
    } n_n;
  } n;
  const char *n_strptr;  // the name once normalised
  uint64_t n_value;
  int n_scnum;
  uint16_t n_type;
  uint8_t n_sclass;
  uint8_t n_numaux;
  uint16_t n_flags;  // host only: the owner's flags of an entry made for writing
};

union internal_auxent {
  struct {
    uint64_t x_tagndx;  // or a pointer index once fixed up
    uint32_t x_fsize;
    uint16_t x_lnno, x_size;
    uint64_t x_lnnoptr, x_endndx;
    uint16_t x_dimen[4];
    uint16_t x_tvndx;
  } x_sym;
  struct {
    char x_fname[18];
    uint32_t x_zeroes, x_offset;
  } x_file;
  struct {
    uint32_t x_scnlen;
    uint16_t x_nreloc, x_nlinno;
    uint32_t x_checksum;
    uint16_t x_associated;
    uint8_t x_comdat;
  } x_scn;
};

// One host record per raw symbol-table entry.
struct combined_entry_type {
  bool is_sym;
  bool fix_tag, fix_end, fix_scnlen, fix_line;
  uint64_t offset;
  union {
    internal_syment syment;
    internal_auxent auxent;
  } u;
};

struct coff_symbol_type {
  olib_symbol symbol;
  combined_entry_type *native;
  olib_lineno *lineno;
  bool done_lineno;
};

struct coff_section_data {
  internal_reloc *relocs;
  bool keep_relocs;
  uint8_t *contents;
  bool keep_contents;
  const char *comdat_name;
  long comdat_symbol;
  // A ".stab" section handed to the stabs merger of a link: its state.
  void *stab_info;
  // Nearest-line cache: the last offset asked for, the line-list index
  // reached, the function and line base found there, and the DWARF
  // address bias of the symbols once computed.
  uint64_t offset;
  int64_t cache_index;
  const char *function;
  int line_base;
  int64_t bias;
  bool bias_computed;
  // Writing: where the next function's line numbers go in this output
  // section's block.
  uint64_t moving_line_filepos;
};

struct pei_section_data {
  uint64_t virt_size;
  uint32_t pe_flags;
};

struct section_record {
  coff_section_data coff;
  pei_section_data pei;
};

inline section_record *section_data(const olib_section *sec) {
  return static_cast<section_record *>(sec->format_data);
}

// Host form of a debug directory entry (28 bytes in the file).
struct internal_debug_directory {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Type;  // 2: CodeView
  uint32_t SizeOfData;
  uint32_t AddressOfRawData;  // image-relative
  uint32_t PointerToRawData;  // file offset
};
constexpr unsigned debug_directory_size = 28;

// Host CodeView record of a debug directory entry.
struct cv_info {
  uint32_t CVSignature;
  uint8_t Signature[16];
  unsigned SignatureLength;
  uint32_t Age;
};

enum : uint32_t {
  CVINFO_PDB70_CVSIGNATURE = 0x53445352,  // "RSDS"
  CVINFO_PDB20_CVSIGNATURE = 0x3031424e,  // "NB10"
};

// COFF private data of a handle; the PE part follows.
struct coff_tdata {
  coff_symbol_type *symbols;
  combined_entry_type *raw_syments;
  uint32_t *conversion_table;
  uint64_t raw_syment_count;
  uint64_t sym_filepos;
  uint8_t *external_syms;
  bool keep_syms;
  char *strings;
  uint64_t strings_len;
  bool keep_strings;
  uint64_t relocbase;
  uint32_t timestamp;
  bool pe;
  bool long_section_names;
  // Symbol count of the canonical table (once slurped).
  bool symbols_slurped;
  unsigned canonical_count;
  // Source-position lookups: the DWARF and stabs readers' state.
  void *dwarf2_find_line_info;
  void *line_info;
  // Link: the hash entry of each symbol-table slot (aux slots hold null),
  // attached when the object's symbols enter a COFF link.
  struct coff_link_hash_entry **sym_hashes;
  // Output of a COFF final link: where its symbol table starts and how
  // many entries (aux entries included) it wrote, and whether it wrote a
  // string table; the header writer puts these into the file header.
  uint64_t link_symptr;
  uint64_t link_nsyms;
  bool link_wrote_strings;
  // Output written by the object writer: the entries (aux entries
  // included) its symbol table got.
  uint64_t written_syment_count;
  // The link writing this output, when one is.
  olib_link_info *link_info;
};

struct pe_tdata {
  coff_tdata coff;
  internal_extra_pe_aouthdr pe_opthdr;
  bool dll;
  bool has_reloc_section;
  bool dont_strip_reloc;
  int64_t timestamp;
  uint32_t dos_message[16];
  uint16_t real_flags;
  bool (*in_reloc_p)(olib *obj, const olib_howto *howto);
  // Called by the object writer once the symbols are written, before the
  // headers; its result is not looked at.
  bool (*after_write_object_contents)(olib *obj);
  // Bounds of the file, for checks of what the directories claim.
  uint64_t file_size;
};

inline coff_tdata *coff_data(const olib *obj) { return static_cast<coff_tdata *>(obj->private_data); }
inline pe_tdata *pe_data(const olib *obj) { return static_cast<pe_tdata *>(obj->private_data); }

// The COFF back-end record of a PE vector (the target's back-end data).
struct olib_coff_backend_data {
  void (*swap_aux_in)(olib *, const void *, int, int, int, int, void *);
  void (*swap_sym_in)(olib *, const void *, void *);
  void (*swap_lineno_in)(olib *, const void *, void *);
  unsigned (*swap_aux_out)(olib *, const void *, int, int, int, int, void *);
  unsigned (*swap_sym_out)(olib *, const void *, void *);
  unsigned (*swap_lineno_out)(olib *, const void *, void *);
  unsigned (*swap_reloc_out)(olib *, const void *, void *);
  unsigned (*swap_filehdr_out)(olib *, const void *, void *);
  unsigned (*swap_aouthdr_out)(olib *, const void *, void *);
  unsigned (*swap_scnhdr_out)(olib *, const void *, void *);
  unsigned filhsz;
  unsigned aoutsz;
  unsigned scnhsz;
  unsigned symesz;
  unsigned auxesz;
  unsigned relsz;
  unsigned linesz;
  unsigned filnmlen;
  bool long_filenames;
  bool long_section_names;  // the vector-wide switch set by reading "/N" names
  bool (*set_long_section_names)(olib *, int);
  unsigned default_section_alignment_power;
  bool force_symnames_in_strings;
  unsigned debug_string_prefix_length;
  unsigned max_nscns;
  void (*swap_filehdr_in)(olib *, const void *, void *);
  void (*swap_aouthdr_in)(olib *, const void *, void *);
  void (*swap_scnhdr_in)(olib *, const void *, void *);
  void (*swap_reloc_in)(olib *, const void *, void *);
  bool (*bad_format_hook)(olib *, const void *);
  bool (*set_arch_mach_hook)(olib *, const void *);
  void *(*mkobject_hook)(olib *, const void *, const void *);
  bool (*styp_to_sec_flags_hook)(olib *, const void *, const char *, olib_section *, uint32_t *);
  void (*set_alignment_hook)(olib *, olib_section *, const void *);
  bool (*slurp_symbol_table)(olib *);
  bool (*symname_in_debug)(olib *, const internal_syment *);
  bool (*pointerize_aux_hook)(olib *, combined_entry_type *, combined_entry_type *, unsigned, combined_entry_type *);
  bool (*print_aux)(olib *, FILE *, combined_entry_type *, combined_entry_type *, combined_entry_type *, unsigned);
  void (*reloc16_extra_cases)(olib *, olib_link_info *, olib_link_order *, olib_reloc *, uint8_t *, unsigned *,
                              unsigned *);
  int (*reloc16_estimate)(olib *, olib_section *, olib_reloc *, unsigned, olib_link_info *);
  int (*classify_symbol)(olib *, internal_syment *);
  bool (*compute_section_file_positions)(olib *);
  void *start_final_link;
  bool (*relocate_section)(olib *output, olib_link_info *info, olib *input, olib_section *sec, uint8_t *contents,
                           internal_reloc *relocs, combined_entry_type *syms, olib_section **secs);
  const olib_howto *(*rtype_to_howto)(olib *, olib_section *, internal_reloc *, struct coff_link_hash_entry *,
                                      internal_syment *, int64_t *);
  void *adjust_symndx;
  bool (*link_add_one_symbol)(olib_link_info *, olib *, const char *, uint32_t, olib_section *, uint64_t,
                              const char *, bool, bool, olib_link_hash_entry **);
  bool (*link_output_has_begun)(olib *, void *);
  bool (*final_link_postscript)(olib *, olib_link_info *);
  bool (*print_pdata)(olib *, void *);
  // Machine details shared by the two vectors' code.
  uint16_t machine;
  bool pe32plus;
  const olib_howto *howtos;
  unsigned howto_count;
};

inline const olib_coff_backend_data *coff_backend(const olib *obj) {
  return static_cast<const olib_coff_backend_data *>(obj->target->backend_data);
}

// Entry of the COFF link hash table.
struct coff_link_hash_entry {
  olib_link_hash_entry root;
  // Output symbol index: -1 not yet written, -2 must be written (a
  // relocation uses it), -3 defined in a discarded section, >= 0 written.
  int64_t indx;
  uint16_t type;
  uint8_t symbol_class;
  int8_t numaux;
  olib *auxobj;
  internal_auxent *aux;
  uint16_t coff_link_hash_flags;
};
constexpr uint16_t COFF_LINK_HASH_PE_SECTION_SYMBOL = 2;

struct coff_link_hash_table {
  olib_link_hash_table root;
  olib_stab_info stab_info;  // the link's merged ".stab" sections
};

// Symbol classification.
enum coff_symbol_classification { COFF_SYMBOL_GLOBAL, COFF_SYMBOL_COMMON, COFF_SYMBOL_UNDEFINED, COFF_SYMBOL_LOCAL, COFF_SYMBOL_PE_SECTION };

}  // namespace coff

// The back-end records of "pei-i386" and "pei-x86-64" (coff_read.cc).
// The records are the vectors' own: the long-section-names switch in them
// holds for every handle of the vector.
extern coff::olib_coff_backend_data olib_coff_std_swap_table;
extern coff::olib_coff_backend_data olib_coff_pei_swap_table;

// Reading (coff_read.cc).
olib_cleanup pe_olib_object_p(olib *obj);
olib_cleanup coff_object_p(olib *obj);
olib_cleanup coff_real_object_p(olib *obj, unsigned nscns, coff::internal_filehdr *internal_f,
                                coff::internal_aouthdr *internal_a);
bool pe_mkobject(olib *obj);
bool coff_new_section_hook(olib *obj, olib_section *sec);
bool styp_to_sec_flags(olib *obj, const void *hdr, const char *name, olib_section *sec, uint32_t *flags_ptr);
const char *_olib_coff_read_string_table(olib *obj);
// The name of SYM: its inline name copied into BUF (9 bytes), or its
// string-table entry; null when the table cannot be read or the offset lies
// outside it.
const char *_olib_coff_internal_syment_name(olib *obj, const coff::internal_syment *sym, char *buf);
// Drops the raw symbols and the string table unless they are to be kept.
bool _olib_coff_free_symbols(olib *obj);
bool _olib_coff_get_external_symbols(olib *obj);
coff::combined_entry_type *coff_get_normalized_symtab(olib *obj);
bool coff_slurp_symbol_table(olib *obj);
int64_t coff_get_symtab_upper_bound(olib *obj);
int64_t coff_canonicalize_symtab(olib *obj, olib_symbol **alocation);
int64_t coff_get_reloc_upper_bound(olib *obj, olib_section *sec);
int64_t coff_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, olib_symbol **symbols);
olib_section *coff_section_from_olib_index(olib *obj, int section_index);
int coff_classify_symbol(olib *obj, coff::internal_syment *syment);
bool _olib_coff_close_and_cleanup(olib *obj);
bool _olib_coff_get_section_contents(olib *obj, olib_section *sec, void *buffer, int64_t offset, uint64_t count);
olib_symbol *coff_make_empty_symbol(olib *obj);
void _olib_pex64_get_symbol_info(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);
void _olib_pe_get_symbol_info(olib *obj, olib_symbol *sym, olib_symbol_info_record *ret);
olib_lineno *coff_get_lineno(olib *obj, olib_symbol *sym);

// Symbol queries, nearest line, COMDAT groups and duplicates
// (coff_symbols.cc).
void coff_print_symbol(olib *obj, void *stream, olib_symbol *sym, int how);
bool coff_find_nearest_line(olib *obj, olib_symbol **symbols, olib_section *section, uint64_t offset,
                            const char **filename_ptr, const char **functionname_ptr, unsigned *line_ptr,
                            unsigned *discriminator_ptr);
bool coff_find_inliner_info(olib *obj, const char **filename_ptr, const char **functionname_ptr,
                            unsigned *line_ptr);
bool _olib_coff_is_local_label_name(olib *obj, const char *name);
bool coff_i386_is_local_label_name(olib *obj, const char *name);
const char *olib_coff_group_name(olib *obj, const olib_section *sec);
bool _olib_coff_section_already_linked(olib *obj, olib_section *sec, olib_link_info *info);
bool olib_coff_set_symbol_class(olib *obj, olib_symbol *sym, unsigned symbol_class);
// The section of an image that holds the image-relative address rva, and
// the bytes of that section from rva on (bounded by the section's raw data).
olib_section *pe_section_of_rva(olib *obj, uint64_t rva);

// Writing (coff_write.cc: the object writer, symbols, line numbers,
// relocations and the swapping out of their records; pe_write.cc: the
// layout, the section contents, the image headers and checksum).
uint32_t coff_sec_to_styp_flags(const char *name, uint32_t flags);
// Writes COUNT bytes of DATA at file position POS of OBJ (nothing to do
// when COUNT is 0); false when not every byte was written.
bool coff_write_at(olib *obj, uint64_t pos, const void *data, uint64_t count);
unsigned coff_count_linenumbers(olib *obj);
bool coff_renumber_symbols(olib *obj, unsigned *first_undef);
void coff_mangle_symbols(olib *obj);
bool coff_write_symbols(olib *obj);
bool coff_write_linenumbers(olib *obj);
bool coff_link_output_has_begun(olib *obj, void *info);
// The back-end record's hooks that these vectors have no use for: a symbol
// name is never in a debug section, an aux entry prints nothing, and the
// 16-bit relaxation hooks must never be called.
bool symname_in_debug_hook(olib *obj, const coff::internal_syment *sym);
bool coff_print_aux(olib *obj, FILE *file, coff::combined_entry_type *table, coff::combined_entry_type *sym,
                    coff::combined_entry_type *aux, unsigned indaux);
[[noreturn]] void dummy_reloc16_extra_cases(olib *obj, olib_link_info *info, olib_link_order *order, olib_reloc *rel,
                                            uint8_t *data, unsigned *src, unsigned *dst);
[[noreturn]] int dummy_reloc16_estimate(olib *obj, olib_section *sec, olib_reloc *rel, unsigned shrink,
                                        olib_link_info *info);
// Whether OBJ writes section names longer than 8 characters through the
// string table: switched on for its vector by
// olib_coff_set_long_section_names_allowed, or for the handle by a copy
// from an input that had such names.
bool coff_long_section_names(const olib *obj);
bool olib_coff_set_long_section_names_allowed(olib *obj, int enable);
// Swapping out (the back-end record's writers): each returns the bytes
// written.
unsigned _olib_pei_swap_aux_out(olib *obj, const void *in, int type, int sclass, int indx, int numaux, void *out);
unsigned _olib_pei_swap_sym_out(olib *obj, const void *in, void *out);
unsigned _olib_pei_swap_lineno_out(olib *obj, const void *in, void *out);
unsigned _olib_pex64i_swap_aux_out(olib *obj, const void *in, int type, int sclass, int indx, int numaux, void *out);
unsigned _olib_pex64i_swap_sym_out(olib *obj, const void *in, void *out);
unsigned _olib_pex64i_swap_lineno_out(olib *obj, const void *in, void *out);
unsigned coff_swap_reloc_out(olib *obj, const void *in, void *out);
// The image header of the two image vectors (DOS header and stub, PE
// signature, file header: 152 bytes; the result is the file header's 20)
// and their optional headers (224 / 240 bytes, the result), which fill the
// data directories from the sections that hold them.
unsigned _olib_pei_only_swap_filehdr_out(olib *obj, const void *in, void *out);
unsigned _olib_pex64i_only_swap_filehdr_out(olib *obj, const void *in, void *out);
unsigned _olib_pei_swap_aouthdr_out(olib *obj, const void *in, void *out);
unsigned _olib_pex64i_swap_aouthdr_out(olib *obj, const void *in, void *out);
// A section header from its host form: 40, or 0 when its line-number
// count does not fit.
unsigned _olib_pei_swap_scnhdr_out(olib *obj, const void *in, void *out);
unsigned _olib_pex64i_swap_scnhdr_out(olib *obj, const void *in, void *out);
// Puts the image checksum into the written file; the sum it is made of.
bool pe_apply_checksum(olib *obj);
uint32_t pe_compute_checksum(olib *obj);
// The 20-byte file header of a plain object, its host fields as they are.
unsigned _olib_pe_only_swap_filehdr_out(olib *obj, const void *in, void *out);
unsigned _olib_pex64_only_swap_filehdr_out(olib *obj, const void *in, void *out);
void add_data_entry(olib *obj, coff::internal_extra_pe_aouthdr *aout, int index, const char *name, uint64_t base);
// The symbol and aux-entry writers of the swap-out slots, on host records
// (also used by the COFF linker).
void pei_swap_sym_out(olib *obj, const coff::internal_syment &s, uint8_t *p);
void pei_swap_aux_out(const coff::internal_auxent &a, unsigned type, unsigned sclass, uint8_t *p);
// The alignment field of SEC's header (the power + 1, at most 2**13 fits):
// a wider alignment is reported, as a warning in a final link (which writes
// 2**13), else as an error ("nonrepresentable section on output", false).
bool coff_alignment_representable(olib *obj, const olib_section *sec);
// The CodeView record of LENGTH bytes at file offset WHERE of OBJ, in CV;
// CV, or null when the record is short, unreadable or of another kind.
// PE32 and PE32+ images share the layout.
coff::cv_info *_olib_pei_slurp_codeview_record(olib *obj, uint64_t where, uint64_t length, coff::cv_info *cv);
// Writes CV as a 25-byte RSDS record (with an empty PDB file name) at file
// offset WHERE of OBJ: 25, or 0 when not every byte was written.
unsigned _olib_pei_write_codeview_record(olib *obj, uint64_t where, const coff::cv_info *cv);
coff::cv_info *_olib_pex64i_slurp_codeview_record(olib *obj, uint64_t where, uint64_t length, coff::cv_info *cv);
unsigned _olib_pex64i_write_codeview_record(olib *obj, uint64_t where, const coff::cv_info *cv);
// One debug directory entry between its file form and its host form
// (coff::internal_debug_directory); the writers return 28.
void _olib_pei_swap_debugdir_in(olib *obj, const void *ext, void *in);
void _olib_pex64i_swap_debugdir_in(olib *obj, const void *ext, void *in);
unsigned _olib_pei_swap_debugdir_out(olib *obj, const void *in, void *ext);
unsigned _olib_pex64i_swap_debugdir_out(olib *obj, const void *in, void *ext);
bool coff_set_arch_mach(olib *obj, olib_architecture arch, uint64_t mach);
olib_symbol *coff_olib_make_debug_symbol(olib *obj, void *ptr, unsigned long size);
bool coff_compute_section_file_positions(olib *obj);
bool coff_set_section_contents(olib *obj, olib_section *sec, const void *data, int64_t offset, uint64_t count);
bool coff_write_object_contents(olib *obj);
int coff_sizeof_headers(olib *obj, olib_link_info *info);
bool pe_olib_copy_private_olib_data(olib *input, olib *output);
bool _olib_pe_olib_copy_private_olib_data_common(olib *input, olib *output);
bool _olib_pex64_olib_copy_private_olib_data_common(olib *input, olib *output);
bool _olib_pe_olib_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec);
bool _olib_pex64_olib_copy_private_section_data(olib *input, olib_section *isec, olib *output, olib_section *osec);

// The loaded contents of an image's sections, for the printers: bytes are
// found by image-relative address and come with the number of bytes that
// follow them in their section, so that no table is read past its section.
struct pe_image_view {
  olib *obj;
  struct loaded {
    olib_section *sec;
    uint8_t *data;  // null when the contents could not be read
  };
  loaded cache[64];
  unsigned cached;
};
void pe_image_view_init(pe_image_view *view, olib *obj);
void pe_image_view_free(pe_image_view *view);
// The bytes at rva, or null (with *avail 0) when no readable section holds it.
const uint8_t *pe_bytes_at_rva(pe_image_view *view, uint64_t rva, uint64_t *avail);
// The NUL-terminated string at rva when it ends inside its section, else null.
const char *pe_string_at_rva(pe_image_view *view, uint64_t rva);

// Import Library Format members (pe_ilf.cc).
olib_cleanup pe_ILF_object_p(olib *obj);

// The COFF linker (coff_link.cc), its garbage collection (coff_gc.cc) and
// the final-link postscript of the images (pe_link.cc).
olib_link_hash_table *_olib_coff_link_hash_table_create(olib *obj);
bool _olib_coff_link_add_symbols(olib *obj, olib_link_info *info);
bool _olib_coff_final_link(olib *obj, olib_link_info *info);
olib_hash_entry *_olib_coff_link_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *string);
olib_hash_entry *_olib_coff_debug_merge_hash_newfunc(olib_hash_entry *entry, olib_hash_table *table,
                                                     const char *string);
bool _olib_coff_generic_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *sec,
                                         uint8_t *contents, coff::internal_reloc *relocs,
                                         coff::combined_entry_type *syms, olib_section **secs);
coff::internal_reloc *_olib_coff_read_internal_relocs(olib *obj, olib_section *sec, bool *owned);
bool olib_coff_gc_sections(olib *obj, olib_link_info *info);
olib_section *_olib_coff_gc_mark_hook(olib *obj, const coff::internal_reloc &rel);
bool _olib_coff_gc_mark(olib_link_info *info, olib_section *sec);
bool _olib_pex64i_final_link_postscript(olib *obj, olib_link_info *info);
bool _olib_pei_final_link_postscript(olib *obj, olib_link_info *info);
void pe_link_image_defaults(olib *obj);

// Relocation howtos (coff_reloc.cc).
extern const olib_howto coff_i386_howto_table[21];
extern const olib_howto coff_amd64_howto_table[21];
const olib_howto *coff_i386_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *coff_amd64_reloc_type_lookup(olib *obj, olib_reloc_code code);
const olib_howto *coff_i386_reloc_name_lookup(olib *obj, const char *name);
const olib_howto *coff_amd64_reloc_name_lookup(olib *obj, const char *name);
const olib_howto *coff_i386_rtype_to_howto(olib *obj, olib_section *sec, coff::internal_reloc *rel,
                                           coff::coff_link_hash_entry *h, coff::internal_syment *sym,
                                           int64_t *addend);
const olib_howto *coff_amd64_rtype_to_howto(olib *obj, olib_section *sec, coff::internal_reloc *rel,
                                            coff::coff_link_hash_entry *h, coff::internal_syment *sym,
                                            int64_t *addend);
bool coff_pe_i386_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *sec,
                                   uint8_t *contents, coff::internal_reloc *relocs, coff::combined_entry_type *syms,
                                   olib_section **secs);
bool coff_pe_amd64_relocate_section(olib *output, olib_link_info *info, olib *input, olib_section *sec,
                                    uint8_t *contents, coff::internal_reloc *relocs,
                                    coff::combined_entry_type *syms, olib_section **secs);
bool in_reloc_p(olib *obj, const olib_howto *howto);

// The private-data printer (pe_print.cc), the .pdata printer and sort
// (pei_x64_unwind.cc) and the resource tree (pe_rsrc.cc).
bool pe_print_private_olib_data(olib *obj, void *stream);
bool _olib_pe_print_private_olib_data_common(olib *obj, void *stream);
bool _olib_pex64_print_private_olib_data_common(olib *obj, void *stream);
bool pex64_olib_print_pdata(olib *obj, void *stream);
int sort_x64_pdata(const void *l, const void *r);
void rsrc_print_section(olib *obj, void *stream);
// Merges the concatenated resource trees of a link's ".rsrc" output in
// place; input_sizes are the sizes of the inputs' sections in link order.
// False with the library error set when the trees cannot be merged; the
// section is then left exactly as it was.
// The highest byte (as an offset from data) that the resource tree whose
// table is at offset table uses, of the size bytes at data; size + 1 when
// the tree is invalid. Addresses of names and data are image-relative,
// data being at rva_bias.
uint64_t rsrc_count_directory(olib *obj, const uint8_t *data, uint64_t table, uint64_t size, uint64_t rva_bias);
bool rsrc_merge_trees(olib *obj, uint8_t *data, uint64_t size, uint64_t rva_bias, const uint64_t *input_sizes,
                      unsigned input_count);
