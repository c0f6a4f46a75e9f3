// Sections, subsections and fragments: every byte the assembler emits lands
// in a fragment of a frag chain; one chain per subsection of a section.  The
// assembler's per-section record hangs on the object library's section.
#pragma once
#include <cstddef>
#include <map>

#include "kiv/as.h"
#include "kiv/obj.h"
#include "support/obstack.h"

enum asm_relax_state : uint32_t {
  relax_state_dummy = 0,
  relax_state_fill = 1,
  relax_state_align = 2,
  relax_state_align_code = 3,
  relax_state_align_test = 4,
  relax_state_org = 5,
  relax_state_machine_dependent = 7,
  relax_state_space = 8,
  relax_state_space_nop = 9,
  relax_state_fill_nop = 10,
  relax_state_leb128 = 11,
  relax_state_cfa = 12,
  relax_state_dwarf2dbg = 13,
};

inline bool is_align_kind(asm_relax_state kind) {
  return kind == relax_state_align || kind == relax_state_align_code ||
         kind == relax_state_align_test;
}

// Target part of a frag (mapping-symbol bookkeeping of the target).
struct aarch64_frag_type {
  int32_t recorded;
  asm_symbol* first_map;
  asm_symbol* last_map;
};

// Fields are ordered by size so that the record has no holes: debug-heavy
// input makes one frag per LEB128 datum.
struct asm_frag {
  addressT address;
  addressT last_address;
  offsetT fixed_size;
  offsetT var_size;
  offsetT tail_offset;
  asm_symbol* tail_symbol;
  char* opcode;
  asm_frag* next;
  const char* file;
  void* listing_line;
  // Consecutive fill frags of a chain form a run (`run_id`) whose offsets
  // are known as soon as each frag is closed; the fixed-distance test
  // compares these instead of walking the chain.  Runs joined by alignments
  // whose padding is already known form a longer run (`align_run`, see
  // frag_align_run_distance); `run_offset` is the frag's offset from the
  // start of that longer run, so differences within either kind of run are
  // differences of `run_offset`.
  offsetT run_offset;
  aarch64_frag_type tc_frag_data;
  unsigned line;
  unsigned region : 16;
  unsigned relax_marker : 1;
  asm_relax_state kind;
  uint32_t subtype;
  uint32_t run_id;
  uint32_t align_run;
  // The frag's bytes follow the record in its chain's pool: they start at
  // sizeof(asm_frag).
  alignas(offsetT) char bytes[];
};
static_assert(offsetof(asm_frag, bytes) == sizeof(asm_frag));

struct asm_fix;

struct asm_frchain {
  asm_frag* root;
  asm_frag* last;
  asm_frchain* next;
  int32_t subsection;
  asm_fix* fix_head;
  asm_fix* fix_tail;
  obstack pool;
  asm_frag* saved_frag;
  void* cfi_data;
  // The start of the chain's current align run lies at a multiple of
  // 2^align_run_power bytes (0 when nothing is known).
  unsigned align_run_power;
};

struct asm_segment_info {
  asm_frchain* chains;
  unsigned stab_started : 1;
  unsigned bss : 1;
  asm_fix* fix_head;
  asm_fix* fix_tail;
  olib_section* section;
  asm_symbol* symbol;
  void* line_seg;
  void* stab_word;
  struct {
    int mapstate;
    void* insn_sequence;
  } tc_segment_info_data;
  // The chains by subsection number, beside the sorted list, so that
  // switching among many subsections does not walk the list; made on first
  // use (the record itself is zero-allocated).
  std::map<int, asm_frchain*>* chain_index;
};

inline asm_segment_info* seg_info(olib_section* section) {
  return static_cast<asm_segment_info*>(olib_rare(section).user_data);
}

extern olib_section* now_seg;
extern int now_subseg;
extern asm_frchain* frchain_now;
extern asm_frag* frag_now;
extern asm_symbol* mri_common_symbol;
extern asm_frag zero_address_frag;
extern asm_frag predefined_address_frag;
extern olib_section *text_section, *data_section, *bss_section, *reg_section, *expr_section;
extern olib_section *absolute_section, *undefined_section;
extern size_t chunksize;

void subsegs_begin();
void subseg_change(olib_section* section, int subsection);
void subseg_set(olib_section* section, int subsection);
olib_section* subseg_get(const char* name, int force_new);
olib_section* subseg_new(const char* name, int subsection);
olib_section* subseg_force_new(const char* name, int subsection);
asm_symbol* section_symbol(olib_section* section);
int subseg_text_p(olib_section* section);
int seg_not_empty_p(olib_section* section);
void record_alignment(olib_section* section, unsigned power);
unsigned get_recorded_alignment(olib_section* section);
void subsegs_print_statistics(FILE* file);

void frag_init();
void frag_new(offsetT old_var_size);
void frag_grow(size_t n);
char* frag_more(size_t n);
char* frag_var(asm_relax_state kind, size_t max_chars, size_t var, uint32_t subtype,
               asm_symbol* symbol, offsetT offset, char* opcode);
char* frag_variant(asm_relax_state kind, size_t max_chars, size_t var, uint32_t subtype,
                   asm_symbol* symbol, offsetT offset, char* opcode);
void frag_wane(asm_frag* frag);
size_t frag_room();
void frag_align(int power, int fill, int max);
void frag_align_pattern(int power, const char* pattern, int length, int max);
void frag_align_code(int power, int max);
addressT frag_now_fix();
addressT frag_now_fix_octets();
void frag_append_1_char(int c);
bool frag_offset_fixed_p(const asm_frag* frag1, const asm_frag* frag2, offsetT* offset);
bool frag_gtoffset_p(valueT off2, const asm_frag* frag2, valueT off1, const asm_frag* frag1,
                     offsetT* offset);
// The distance from the start of FROM to the start of TO when both lie in
// one align run: frags of one chain between which every variable tail is an
// alignment whose padding is already known, because the run starts at an
// address aligned at least as strictly (it follows an alignment of its own)
// and everything before that alignment has a fixed size.  Such a distance
// is final: relaxation moves the run as a whole and keeps its start aligned.
bool frag_align_run_distance(const asm_frag* from, const asm_frag* to, offsetT* distance);
unsigned get_frag_count();
void clear_frag_count();
