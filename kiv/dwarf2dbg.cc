// DWARF line information: the file and directory tables, the rows per
// section and subsection, and the writer of the line program and of the
// minimal compilation unit.

#include "kiv/dwarf2dbg.h"

#include <climits>
#include <string>
#include <vector>

#include "kiv/dw2gencfi.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/input.h"
#include "kiv/listing.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"
#include "support/filenames.h"
#include "support/xmalloc.h"


namespace {

// Collects address-to-line rows while the source is assembled and turns them into DWARF sections
// at the end. A `.loc` directive fills `current`; dwarf2_emit_insn or dwarf2_emit_label then makes
// a row from it, or from the assembler's own source position, in the list of the current section
// and subsection. dwarf2_finish joins the subsection lists, writes the line program, and adds a
// compilation unit when the input brought no ".debug_info" of its own. Distances between rows in
// different frags go into `relax_state_dwarf2dbg` frags, which the size functions measure and
// dwarf2dbg_convert_frag finally encodes. View checks that needed symbolic addresses wait for
// dwarf2dbg_final_check.
enum : int {
  DW_LNS_copy = 1,
  DW_LNS_advance_pc = 2,
  DW_LNS_advance_line = 3,
  DW_LNS_set_file = 4,
  DW_LNS_set_column = 5,
  DW_LNS_negate_stmt = 6,
  DW_LNS_set_basic_block = 7,
  DW_LNS_const_add_pc = 8,
  DW_LNS_set_prologue_end = 10,
  DW_LNS_set_epilogue_begin = 11,
  DW_LNS_set_isa = 12,
  DW_LNE_end_sequence = 1,
  DW_LNE_set_address = 2,
  DW_LNE_set_discriminator = 4,
  DW_LNCT_path = 1,
  DW_LNCT_directory_index = 2,
  DW_LNCT_MD5 = 5,
  DW_FORM_addr = 0x01,
  DW_FORM_data2 = 0x05,
  DW_FORM_data4 = 0x06,
  DW_FORM_data16 = 0x1e,
  DW_FORM_strp = 0x0e,
  DW_FORM_udata = 0x0f,
  DW_FORM_sec_offset = 0x17,
  DW_FORM_line_strp = 0x1f,
  DW_TAG_compile_unit = 0x11,
  DW_CHILDREN_no = 0,
  DW_AT_name = 0x03,
  DW_AT_stmt_list = 0x10,
  DW_AT_low_pc = 0x11,
  DW_AT_high_pc = 0x12,
  DW_AT_language = 0x13,
  DW_AT_comp_dir = 0x1b,
  DW_AT_producer = 0x25,
  DW_AT_ranges = 0x55,
  DW_UT_compile = 1,
  DW_LANG_Mips_Assembler = 0x8001,
  DW_RLE_end_of_list = 0,
  DW_RLE_start_length = 7,
};

constexpr int min_insn_length = 4;
// A special opcode can move the line by line_base up to line_base + line_range - 1, here -5 to +8.
// These values also go into the line program header, so the encoder and the header must be changed
// together.
constexpr int line_base = -5;
constexpr int line_range = 14;
constexpr int opcode_base = 13;
// (255 - 13) / 14 = 17 instruction units, or 68 bytes. This is the distance DW_LNS_const_add_pc
// advances, since that opcode moves the address as special opcode 255 would.
constexpr int max_special_addr_delta = (255 - opcode_base) / line_range;
// Passed in place of a line delta to ask dwarf2_line_advance for the closing DW_LNE_end_sequence.
// It travels through the frag's tail_offset as well, so it has to fit an int.
constexpr int end_of_sequence = INT_MAX;
constexpr unsigned long max_file_number = 1ul << 20;
// Operand counts of standard opcodes 1 to 12. The array length must stay opcode_base - 1, because
// a reader takes that many entries from the header.
constexpr unsigned char standard_opcode_lengths[12] = {0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1};

// One row of a line table.  Debug-heavy input has a row for nearly every
// instruction, so a row carries no label of its own: it holds the frag and
// the offset in it where its instruction starts, and a label (a mini
// symbol, as a label made at once would be) is made only when the line
// program or a view needs one in an expression.  A row that a source label
// marks keeps that label, and so does one in a section where a label must
// be made at once (temp_label_needs_symbol).  The ISA and the
// discriminator, which few rows have, follow the row in a record of their
// own.
struct line_entry {
  line_entry* next;
  union {
    asm_frag* frag;
    asm_symbol* label;  // when `labelled`
  } place;
  // Counts from the start of `place.frag`. It stays zero in a row created with a label, whose
  // position comes from the label alone.
  valueT offset;
  // Null for a row without a view number; give_views_back may fill it in later when a following
  // row needs to count from this one.
  asm_symbol* view;
  uint32_t line;
  uint32_t column;
  uint32_t filenum;
  uint8_t flags;  // DWARF2_FLAG_*
  bool labelled;
  // True when a line_entry_more was allocated directly behind this row. row_more reads past the
  // end of the row on the strength of this flag.
  bool has_more;
};
// Guards the memory use per row, and adding a field can push the row past 48 bytes.
static_assert(sizeof(line_entry) == 48);
static_assert((DWARF2_FLAG_IS_STMT | DWARF2_FLAG_BASIC_BLOCK | DWARF2_FLAG_PROLOGUE_END |
               DWARF2_FLAG_EPILOGUE_BEGIN) <= UINT8_MAX);

struct line_entry_more {
  uint32_t isa;
  uint32_t discriminator;
};

// Rows without the extra record share one static all-zero record, so callers can read the ISA and
// discriminator without a test.
const line_entry_more* row_more(const line_entry* e) {
  static constexpr line_entry_more none{};
  return e->has_more ? reinterpret_cast<const line_entry_more*>(e + 1) : &none;
}

asm_frag* row_frag(line_entry* e) {
  return e->labelled ? symbol_get_frag(e->place.label) : e->place.frag;
}

// The row's address as its label's value would be now.
valueT row_value(line_entry* e) {
  return e->labelled ? S_GET_VALUE(e->place.label) : e->offset + e->place.frag->address;
}

// The row's label, made on first use; SEG is the row's section.
asm_symbol* row_label(line_entry* e, olib_section* seg) {
  // `place` is a union: the frag is read as an argument before the label overwrites it, and
  // `labelled` must change along with it. Afterwards the frag can be reached only through the
  // label.
  if (!e->labelled) {
    e->place.label = symbol_temp_label(seg, e->offset, e->place.frag);
    e->labelled = true;
  }
  return e->place.label;
}

struct line_subseg {
  line_subseg* next;
  int subseg;
  line_entry* head;
  // Address of the last row's `next`, or of `head` while the list is empty, so appending needs no
  // walk.
  line_entry** ptail;
  line_entry** pmove_tail;
  // The last row given a view, where numbering rows on demand starts.
  line_entry* last_viewed;
};

struct line_seg {
  line_seg* next;
  olib_section* seg;
  line_subseg* head;
  // Both are set by out_debug_aranges and read by the range and unit writers, which therefore have
  // to run after it.
  asm_symbol* text_start;
  asm_symbol* text_end;
};

struct file_entry {
  const char* filename;
  // Index into `dirs`. Zero means that no directory was given, or the directory in slot 0 where
  // one is stored there.
  unsigned dir;
  unsigned char md5[16];
};

struct debug_prefix_map {
  std::string old_prefix;
  std::string new_prefix;
};

line_seg* all_segs;
line_seg** last_seg_ptr = &all_segs;
std::vector<file_entry> files;
// One more than the highest slot assigned, not a count of filled slots: numbers skipped by the
// input leave entries with a null filename below it. `dirs_in_use` bounds `dirs` in the same way.
unsigned files_in_use;
std::vector<std::string> dirs;
unsigned dirs_in_use;
// How many slots at the end of the table came from allocate_filename_to_slot_auto.
// directive_filename_numbered discards them when the source starts numbering files itself.
unsigned num_of_auto_assigned;
// Newest first.
std::vector<debug_prefix_map> prefix_maps;

// The state that `.loc` builds up. File, line, column, ISA and the is_stmt flag carry over from
// one directive to the next, while clear_one_shot drops the rest after a row.
asm_line_loc current = {1, 1, 0, 0, DWARF2_FLAG_IS_STMT, 0, nullptr};
// A single shared symbol standing for `view -0`. Code recognises a forced reset by comparing a
// row's view with this pointer, so it must not be cloned or replaced.
asm_symbol* force_reset_view;
// A running sum of view assertions that could not be decided when their rows were made. Each term
// is 0 when the assertion holds and 1 when it fails.
asm_symbol* view_assert_failed;
int sizeof_address = 8;
bool unaligned_reported;
// The slot assigned or matched last, tried first because consecutive instructions mostly come from
// the same file. Zero means there is none.
unsigned last_filename_slot;

bool assembler_lines() { return debug_type == DEBUG_DWARF2; }

line_subseg* get_line_subseg(olib_section* seg, int subseg) {
  asm_segment_info* info = seg_info(seg);
  auto* ls = static_cast<line_seg*>(info->line_seg);
  // The record hangs off the section's own info, so later lookups are direct, while all_segs keeps
  // the sections in the order of their first row. The writers follow that order.
  if (!ls) {
    ls = cfi_zalloc<line_seg>();
    ls->seg = seg;
    *last_seg_ptr = ls;
    last_seg_ptr = &ls->next;
    info->line_seg = ls;
  }
  if (ls->seg != seg) as_internal_error();
  line_subseg** pss = &ls->head;
  line_subseg* lss;
  for (; (lss = *pss) != nullptr; pss = &lss->next) {
    if (lss->subseg == subseg) return lss;
    // The list is kept in ascending subsection number, and stopping here leaves `pss` at the
    // insertion point. With 0 and 2 present, asking for 1 inserts between them. dwarf2_finish
    // relies on this order when it chains the lists.
    if (lss->subseg > subseg) break;
  }
  line_subseg* created = cfi_zalloc<line_subseg>();
  created->next = lss;
  created->subseg = subseg;
  // The tail must point into this record from the start, since the first append writes through it
  // to set `head`.
  created->ptail = &created->head;
  created->pmove_tail = &created->head;
  *pss = created;
  return created;
}

// A view of 0 at a row not after the previous one, or a view that counts
// rows at one address: computed when the addresses are known now, kept as
// an expression otherwise.
void set_or_check_view(line_entry* e, line_entry* p, olib_section* seg) {
  asm_expression viewx{};
  viewx.op = op_constant;
  viewx.add_number = 0;
  // With no predecessor, or with a forced reset, the view stays the constant 0 set above.
  if (p && e->view != force_reset_view) {
    offsetT distance;
    asm_frag* efrag = row_frag(e);
    asm_frag* pfrag = row_frag(p);
    // The addresses can be compared now only if both rows share a frag or the distance between
    // their frags is already fixed. Otherwise the comparison has to be left to an expression.
    if (efrag == pfrag || frag_offset_fixed_p(pfrag, efrag, &distance)) {
      valueT eoff = row_value(e);
      valueT poff = row_value(p);
      offsetT gap = 0;
      if (efrag != pfrag) frag_offset_fixed_p(pfrag, efrag, &gap);
      bool advanced = (offsetT)(eoff - poff) + gap > 0;
      // A row at a higher address starts again at 0. A row at the same address gets 1 here as a
      // marker, which is replaced below by the predecessor's view plus one.
      viewx.add_number = advanced ? 0 : 1;
    } else {
      asm_expression gt{};
      gt.op = op_gt;
      gt.add_symbol = row_label(e, seg);
      gt.op_symbol = row_label(p, seg);
      asm_expression notgt{};
      // !(e > p) evaluates to 1 when the address did not advance and to 0 when it did, the same
      // meaning as the constant case above.
      notgt.op = op_logical_not;
      notgt.add_symbol = make_expr_symbol(&gt);
      viewx.op = op_symbol;
      viewx.add_symbol = make_expr_symbol(&notgt);
      viewx.add_number = 0;
    }
  }

  // A view that already has a constant value is an assertion of zero, made by `view 0` or `view
  // -0`. It is checked and never assigned.
  if (S_IS_DEFINED(e->view) && symbol_constant_p(e->view)) {
    if (viewx.op == op_constant) {
      if (viewx.add_number) as_bad(_("view number mismatch"));
    } else if (!view_assert_failed) {
      view_assert_failed = make_expr_symbol(&viewx);
    } else {
      // The terms are 0 or 1, so adding them keeps the sum at zero exactly as long as no assertion
      // has failed.
      asm_expression sum{};
      sum.op = op_add;
      sum.add_symbol = view_assert_failed;
      sum.op_symbol = make_expr_symbol(&viewx);
      view_assert_failed = make_expr_symbol(&sum);
    }
    return;
  }

  // The row shares the predecessor's address, so it counts one further: if `p` has view 2, this
  // row becomes 3.
  if (viewx.op == op_constant && viewx.add_number == 1 && p && p->view) {
    viewx.op = op_symbol;
    viewx.add_symbol = p->view;
    viewx.add_number = 1;
  } else if (viewx.op == op_symbol && p) {
    if (!p->view) p->view = symbol_temp_make();
    asm_expression next{};
    next.op = op_symbol;
    next.add_symbol = p->view;
    next.add_number = 1;
    // The view becomes !(e > p) * (p's view + 1). If the address turns out to have advanced, the
    // product is 0; if not and `p` has view 2, it is 3.
    asm_expression product{};
    product.op = op_multiply;
    product.add_symbol = viewx.add_symbol;
    product.op_symbol = make_expr_symbol(&next);
    viewx = product;
  }
  // The symbol lives in expr_section with an expression as its value, because the number may
  // depend on addresses that relaxation still moves.
  if (!S_IS_DEFINED(e->view)) {
    symbol_set_value_expression(e->view, &viewx);
    S_SET_SEGMENT(e->view, expr_section);
    symbol_set_frag(e->view, &zero_address_frag);
  }
}

// Gives the rows after the last one with a view, up to `upto`, their view
// numbers, each counted from its predecessor; the subsection's first row
// gets a symbol that stays open until the subsections are joined.
void give_views_back(line_subseg* lss, line_entry* upto, olib_section* seg) {
  // Starting from the last numbered row keeps repeated calls from walking the list from its head
  // again. `upto` must be that row or one after it, or the loop runs off the end of the list.
  line_entry* previous = lss->last_viewed ? lss->last_viewed : lss->head;
  if (!previous->view) previous->view = symbol_temp_make();
  for (line_entry* r = previous; r != upto;) {
    r = r->next;
    if (!r->view) {
      r->view = symbol_temp_make();
      set_or_check_view(r, previous, seg);
    }
    previous = r;
  }
  lss->last_viewed = upto;
}

// A row at LABEL, or, without one, at OFFSET in the current frag.
void dwarf2_gen_line_info_1(asm_symbol* label, addressT offset, asm_line_loc* loc) {
  // Most rows pay nothing for these two fields; only a nonzero value makes the allocation larger.
  // The pool memory is zeroed, so fields not set below start out as null or zero.
  bool has_more = loc->isa != 0 || loc->discriminator != 0;
  auto* e = static_cast<line_entry*>(
      cfi_zalloc(sizeof(line_entry) + (has_more ? sizeof(line_entry_more) : 0)));
  if (label) {
    e->place.label = label;
    e->labelled = true;
  } else {
    e->place.frag = frag_now;
    e->offset = offset;
  }
  e->view = loc->view;
  e->line = loc->line;
  e->column = loc->column;
  e->filenum = loc->filenum;
  e->flags = (uint8_t)loc->flags;
  if (has_more) {
    e->has_more = true;
    auto* more = reinterpret_cast<line_entry_more*>(e + 1);
    more->isa = loc->isa;
    more->discriminator = loc->discriminator;
  }
  line_subseg* lss = get_line_subseg(now_seg, now_subseg);
  line_entry* previous = nullptr;
  if (lss->head) {
    // There is no pointer to the last row, so it is recovered from the tail, which is the address
    // of that row's `next`. This holds only for a non-empty list, where the tail no longer points
    // at `head`.
    previous = reinterpret_cast<line_entry*>(reinterpret_cast<char*>(lss->ptail) -
                                             offsetof(line_entry, next));
  }
  *lss->ptail = e;
  lss->ptail = &e->next;
  if (loc->view && previous) {
    // A view counts on from its predecessor, so rows added earlier without one have to be numbered
    // first.
    if (!previous->view) give_views_back(lss, previous, now_seg);
    set_or_check_view(e, previous, now_seg);
  }
  if (loc->view) lss->last_viewed = e;
}

void clear_one_shot() {
  dwarf2_loc_directive_seen = 0;
  // These marks describe a single row. Leaving one set would repeat it on the following row,
  // whereas is_stmt and the ISA are meant to persist.
  current.flags &= ~(DWARF2_FLAG_BASIC_BLOCK | DWARF2_FLAG_PROLOGUE_END | DWARF2_FLAG_EPILOGUE_BEGIN);
  current.discriminator = 0;
  current.view = nullptr;
}

// The directory part of `name` (without a trailing "/"), and where the file
// name proper starts.
size_t directory_length(const char* name) {
  const char* base = lbasename(name);
  // The length includes the separator, so `name + length` is the file name proper: "src/a.s" gives
  // 4 and "a.s" gives 0. Callers strip the slash themselves.
  size_t length = (size_t)(base - name);
  return length;
}

unsigned get_directory_table_entry(const char* dirname, size_t length, bool can_use_zero) {
  if (length == 0) return 0;
  // "src/" and "src" must share one entry, so the slash is dropped. The root directory "/" has
  // length 1 and is kept as it is.
  if (length > 1 && dirname[length - 1] == '/') --length;
  std::string wanted(dirname, length);
  for (unsigned d = 0; d < dirs_in_use; ++d)
    if (dirs[d] == wanted && (d != 0 || can_use_zero || dwarf_level >= 5)) return d;
  unsigned d;
  // Slot 0 is filled only on behalf of file 0 and only while it is empty. Other directories start
  // at slot 1, leaving slot 0 an empty string: the first "src" gets index 1 and dirs_in_use
  // becomes 2.
  if (can_use_zero && (dirs_in_use == 0 || dirs[0].empty()))
    d = 0;
  else
    d = dirs_in_use == 0 ? 1 : dirs_in_use;
  if (d >= dirs.size()) dirs.resize(d + 32);
  dirs[d] = wanted;
  if (dirs_in_use <= d) dirs_in_use = d + 1;
  return d;
}

bool assign_file_to_slot(unsigned long number, const char* name, unsigned dir) {
  if (number >= files.size()) {
    // Growing with 32 spare slots avoids a resize for each new number: number 40 in an empty table
    // makes 72 slots. Slots not assigned keep a null filename, which marks them as free.
    unsigned long wanted = number + 32;
    // Every slot below the number is written out (or reported) at the end,
    // so a hostile number must not make the table absurdly large.
    if (wanted < number || wanted > UINT_MAX || number > max_file_number) {
      as_bad(_("file number %lu is too big"), number);
      return false;
    }
    files.resize(wanted, file_entry{});
  }
  files[number].filename = name;
  files[number].dir = dir;
  // The slot may have been used before, and an old digest must not stay with a new file.
  memset(files[number].md5, 0, 16);
  if (files_in_use < number + 1) files_in_use = (unsigned)number + 1;
  last_filename_slot = (unsigned)number;
  return true;
}

// The slot of the assembler's own source file `name`, assigning one when new.
unsigned allocate_filename_to_slot_auto(const char* name) {
  // A shortcut for the usual case of staying in the same file. The bounds and filename tests are
  // needed because directive_filename_numbered can empty the table without resetting
  // last_filename_slot.
  if (last_filename_slot && last_filename_slot < files_in_use &&
      files[last_filename_slot].filename) {
    const file_entry& f = files[last_filename_slot];
    size_t dl = directory_length(name);
    const char* base = name + dl;
    std::string dir = dl ? std::string(name, dl > 1 ? dl - 1 : dl) : std::string();
    if (filename_cmp(f.filename, base) == 0 &&
        ((f.dir == 0 && dir.empty()) || (f.dir < dirs_in_use && dirs[f.dir] == dir)))
      return last_filename_slot;
  }
  size_t dl = directory_length(name);
  const char* base = name + dl;
  std::string dir = dl ? std::string(name, dl > 1 ? dl - 1 : dl) : std::string();
  for (unsigned i = 1; i < files_in_use; ++i) {
    const file_entry& f = files[i];
    if (!f.filename || filename_cmp(f.filename, base) != 0) continue;
    if ((f.dir == 0 && dir.empty()) || (f.dir != 0 && f.dir < dirs_in_use && dirs[f.dir] == dir)) {
      last_filename_slot = i;
      return i;
    }
  }
  unsigned d = get_directory_table_entry(name, dl, false);
  // Automatic slots start at 1, as line tables before version 5 have no file 0. New slots go at
  // the end, which is what lets the automatic ones be removed as a block.
  unsigned slot = files_in_use == 0 ? 1 : files_in_use;
  char* copy = static_cast<char*>(obstack_copy_object_zero(&notes, base, strlen(base)));
  // Zero is returned on failure, after the error has been reported.
  if (!assign_file_to_slot(slot, copy, d)) return 0;
  ++num_of_auto_assigned;
  return slot;
}

// The `.file N ...` table entry; returns the file name or null.
char* directive_filename_numbered() {
  offsetT num = get_absolute_expression();
  if (num < 1) {
    if (num == 0) {
      // File number 0 exists only from DWARF 5 on, so using it raises the output level instead of
      // being refused.
      if (dwarf_level < 5) dwarf_level = 5;
    } else {
      as_bad(_("file number less than one"));
      ignore_rest_of_line();
      return nullptr;
    }
  }
  int length;
  char* filename = demand_copy_C_string(&length);
  if (!filename) return nullptr;
  char* dirname = nullptr;
  unsigned char md5[16] = {};
  bool with_md5 = false;
  SKIP_WHITESPACE();
  // With two strings the first is the directory, as in `.file 1 "src" "a.c"`; with one string any
  // directory is still part of the name.
  if (*input_line_pointer == '"') {
    dirname = filename;
    filename = demand_copy_C_string(&length);
    if (!filename) return nullptr;
    SKIP_WHITESPACE();
  }
  if (strncmp(input_line_pointer, "md5", 3) == 0) {
    input_line_pointer += 3;
    SKIP_WHITESPACE();
    asm_expression exp;
    expression_and_evaluate(&exp);
    if (exp.op != op_big || exp.add_number <= 0) {
      as_bad(_("md5 value too small or not a constant"));
      ignore_rest_of_line();
      return nullptr;
    }
    // The digest is written as one number, most significant byte first; it
    // is kept in that order whatever the output's byte order.
    offsetT count = exp.add_number;
    for (int byte = 0; byte < 16; ++byte) {
      // generic_bignum holds 16-bit units, lowest first. Byte 0 of the digest is the 15th from the
      // low end: unit 7, upper half. Byte 15 is unit 0, lower half. Units beyond `count` are
      // leading zeros.
      int from_low = 15 - byte;
      int littlenum = from_low / 2;
      unsigned value = littlenum < count ? generic_bignum[littlenum] : 0;
      md5[byte] = (unsigned char)(from_low & 1 ? value >> 8 : value);
    }
    with_md5 = true;
  }
  demand_empty_rest_of_line();
  // Explicit file numbers mean the input supplies its own line information, so assembler_lines()
  // turns false and no further rows are made for the assembler source itself.
  debug_type = DEBUG_NONE;

  if ((valueT)num != (uint32_t)num) {
    as_bad(_("file number %lu is too big"), (unsigned long)num);
    return nullptr;
  }
  if (num_of_auto_assigned) {
    if (num_of_auto_assigned > files_in_use) as_internal_error();
    // The slots given out automatically are the last ones in the table. With files_in_use 4 and
    // three automatic slots, slots 1 to 3 are cleared so that the input may assign those numbers.
    for (unsigned i = files_in_use - num_of_auto_assigned; i < files_in_use; ++i)
      files[i].filename = nullptr;
    files_in_use = 0;
    num_of_auto_assigned = 0;
  }

  auto unum = (unsigned)num;
  // Repeating a `.file` for an occupied slot is accepted if it names the same file. A repeat may
  // also add a directory the first one lacked; a different name or digest is an error and leaves
  // the slot unchanged.
  if (unum < files_in_use && files[unum].filename) {
    file_entry& f = files[unum];
    bool same = true;
    if (with_md5 && memcmp(f.md5, md5, 16) != 0) same = false;
    const char* slot_dir = f.dir < dirs_in_use && !dirs[f.dir].empty() ? dirs[f.dir].c_str() : nullptr;
    if (same) {
      if (dirname) {
        if (slot_dir && filename_cmp(slot_dir, dirname) != 0) same = false;
        if (filename_cmp(f.filename, filename) != 0) same = false;
        if (same && !slot_dir) f.dir = get_directory_table_entry(dirname, strlen(dirname), unum == 0);
      } else if (slot_dir) {
        // The new directive gave one string, so the stored directory and name are joined before
        // comparing: "src" and "a.c" match "src/a.c".
        std::string full = std::string(slot_dir) + "/" + f.filename;
        if (filename_cmp(full.c_str(), filename) != 0) same = false;
      } else {
        if (filename_cmp(lbasename(filename), f.filename) != 0) same = false;
        size_t dl = directory_length(filename);
        if (same && dl) f.dir = get_directory_table_entry(filename, dl, unum == 0);
      }
    }
    if (!same) {
      as_bad(_("file table slot %u is already occupied by a different file (%s%s%s vs %s%s%s)"),
             unum, slot_dir ? slot_dir : "", slot_dir ? "/" : "", f.filename,
             dirname ? dirname : "", dirname ? "/" : "", filename);
    }
    return filename;
  }

  unsigned d;
  const char* base = filename;
  if (dirname) {
    d = get_directory_table_entry(dirname, strlen(dirname), unum == 0);
  } else {
    size_t dl = directory_length(filename);
    d = get_directory_table_entry(filename, dl, unum == 0);
    base = filename + dl;
  }
  // The table keeps the pointer for the whole run, so the base name is copied to the notes pool.
  char* copy = static_cast<char*>(obstack_copy_object_zero(&notes, base, strlen(base)));
  if (assign_file_to_slot(unum, copy, d)) {
    if (with_md5) memcpy(files[unum].md5, md5, 16);
  }
  return filename;
}

// ---- Writing ----

void out_byte(int byte) { frag_append_1_char(byte & 0xff); }

void out_uleb(valueT value) { cfi_out_leb128(value, 0); }

void out_symbol(asm_symbol* symbol, unsigned size) {
  asm_expression exp{};
  exp.op = op_symbol;
  exp.add_symbol = symbol;
  cfi_out_expr(&exp, size);
}

void out_difference(asm_symbol* end, asm_symbol* start, unsigned size) {
  asm_expression exp{};
  exp.op = op_subtract;
  exp.add_symbol = end;
  exp.op_symbol = start;
  cfi_out_expr(&exp, size);
}

void out_string(const std::string& text) {
  char* p = frag_more(text.size() + 1);
  memcpy(p, text.c_str(), text.size() + 1);
}

olib_section* switch_to_debug_section(const char* name, bool strings) {
  // The section keeps its name for the whole run.
  name = static_cast<const char*>(obstack_copy_object_zero(&notes, name, strlen(name)));
  // SHT_PROGBITS; string sections are mergeable strings of one-byte units.
  obj_elf_change_section(name, 1, strings ? 0x30 : 0, strings ? 1 : 0, nullptr, 0, 0);
  return now_seg;
}

void emit_line_advance(int line_delta, addressT address_delta) {
  // The first call, without a buffer, measures the encoding, and the second writes exactly that
  // many bytes. Both need the same arguments.
  int length = dwarf2_line_advance(line_delta, address_delta, nullptr);
  dwarf2_line_advance(line_delta, address_delta, frag_more((size_t)length));
}

void relax_inc_line_addr(int line_delta, asm_symbol* to, asm_symbol* from) {
  asm_expression exp{};
  exp.op = op_subtract;
  exp.add_symbol = to;
  exp.op_symbol = from;
  // The final distance is unknown, so room is reserved for the longest encoding. The distance used
  // is the largest positive multiple of 4; a multiple of the instruction length cannot count as
  // unaligned.
  int max_chars = dwarf2_line_advance(line_delta, (addressT)-4 & 0x7fffffffffffffffULL, nullptr);
  frag_var(relax_state_dwarf2dbg, (size_t)max_chars, (size_t)max_chars, 1, make_expr_symbol(&exp),
           line_delta, nullptr);
}

// The size of a frag's fixed part, also for the frag still being filled.
offsetT get_frag_fix(asm_frag* frag, olib_section* seg) {
  for (asm_frchain* chain = seg_info(seg)->chains; chain; chain = chain->next)
    if (chain->last == frag) return chain->pool.next_free - frag->bytes;
  return frag->fixed_size;
}

asm_frag* last_frag_for_seg(olib_section* seg) {
  asm_frchain* chain = seg_info(seg)->chains;
  asm_frag* last = nullptr;
  // The chains follow the subsections, so the last frag of the last chain ends the section. The
  // section must have at least one chain.
  for (; chain; chain = chain->next) last = chain->last;
  return last;
}

asm_frag* first_frag_for_seg(olib_section* seg) { return seg_info(seg)->chains->root; }

void out_set_addr(asm_symbol* label) {
  out_byte(0);
  // The length counts the opcode byte and the address: 9 with 8-byte addresses, so the whole
  // operation takes 11 bytes.
  out_uleb(1 + (unsigned)sizeof_address);
  out_byte(DW_LNE_set_address);
  out_symbol(label, (unsigned)sizeof_address);
}

// Writes one sequence for the section by keeping a copy of the reader's registers and emitting
// only what changes. The list must not be empty, since the closing step needs a last row;
// get_line_subseg is called only when a row is about to be appended, which ensures this.
void process_entries(olib_section* seg, line_entry* e) {
  // These are the register values DWARF prescribes at the start of a sequence. If they differed
  // from the reader's, a first row with, say, file 1 would wrongly omit its set_file.
  unsigned filenum = 1, line = 1, column = 0, isa = 0;
  uint32_t flags = DWARF2_FLAG_IS_STMT;
  asm_frag* last_frag = nullptr;
  addressT last_frag_ofs = 0;
  line_entry* last_row = nullptr;
  for (; e; e = e->next) {
    if (filenum != e->filenum) {
      filenum = e->filenum;
      out_byte(DW_LNS_set_file);
      out_uleb(filenum);
    }
    if (column != e->column) {
      column = e->column;
      out_byte(DW_LNS_set_column);
      out_uleb(column);
    }
    // The reader clears the discriminator after each row, so a nonzero one is written again even
    // if the previous row had the same value.
    if (uint32_t discriminator = row_more(e)->discriminator; discriminator != 0) {
      out_byte(0);
      out_uleb(1 + cfi_sizeof_leb128(discriminator, 0));
      out_byte(DW_LNE_set_discriminator);
      out_uleb(discriminator);
    }
    if (isa != row_more(e)->isa) {
      isa = row_more(e)->isa;
      out_byte(DW_LNS_set_isa);
      out_uleb(isa);
    }
    // negate_stmt toggles the register, so it is written only when the bit differs from the
    // tracked one. The other bits copied into `flags` are not compared.
    if ((e->flags ^ flags) & DWARF2_FLAG_IS_STMT) {
      flags = e->flags;
      out_byte(DW_LNS_negate_stmt);
    }
    if (e->flags & DWARF2_FLAG_BASIC_BLOCK) out_byte(DW_LNS_set_basic_block);
    if (e->flags & DWARF2_FLAG_PROLOGUE_END) out_byte(DW_LNS_set_prologue_end);
    if (e->flags & DWARF2_FLAG_EPILOGUE_BEGIN) out_byte(DW_LNS_set_epilogue_begin);

    int line_delta = (int)(e->line - line);
    asm_frag* frag = row_frag(e);
    addressT frag_ofs = row_value(e);
    // A forced view reset at an unchanged address needs a new set_address, as an advance of zero
    // would not reset the view. "Unchanged" includes offset 0 right after a previous row that
    // stood at the end of its frag.
    bool reset = e->view && e->view == force_reset_view && last_frag &&
                 ((frag == last_frag && frag_ofs == last_frag_ofs) ||
                  (frag_ofs == 0 && (offsetT)last_frag_ofs >= get_frag_fix(last_frag, seg)));
    if (!last_frag || reset) {
      out_set_addr(row_label(e, seg));
      // The address is already exact after set_address, so this advance changes the line alone and
      // appends the row.
      emit_line_advance(line_delta, 0);
    } else if (frag == last_frag) {
      emit_line_advance(line_delta, frag_ofs - last_frag_ofs);
    } else {
      // The rows lie in different frags, and relaxation may still change the distance, so its
      // encoding is put off. This is a place where rows without a label finally get one.
      relax_inc_line_addr(line_delta, row_label(e, seg), row_label(last_row, seg));
    }
    line = e->line;
    last_row = e;
    last_frag = frag;
    last_frag_ofs = frag_ofs;
  }

  // The sequence has to end just past the section's last byte, so that the last row covers the
  // code up to there.
  asm_frag* frag = last_frag_for_seg(seg);
  offsetT frag_ofs = get_frag_fix(frag, seg);
  if (frag == last_frag) {
    emit_line_advance(end_of_sequence, (addressT)frag_ofs - last_frag_ofs);
  } else {
    asm_symbol* end = symbol_temp_new(seg, (valueT)frag_ofs, frag);
    relax_inc_line_addr(end_of_sequence, end, row_label(last_row, seg));
  }
}

// Unit length from here to `end`; returns the start symbol.
asm_symbol* out_header(olib_section* seg, asm_symbol** end) {
  subseg_set(seg, 0);
  asm_symbol* start;
  if (flag_dwarf_sections) {
    start = symbol_make(".Ldebug_line_start");
    *end = symbol_make(".Ldebug_line_end");
    symbol_set_value_now(start);
  } else {
    start = symbol_temp_new_now();
    *end = symbol_temp_make();
  }
  asm_expression exp{};
  exp.op = op_subtract;
  exp.add_symbol = *end;
  exp.op_symbol = start;
  // The length field does not count itself. `start` stands before the 4-byte field, hence the -4.
  exp.add_number = -4;
  cfi_out_expr(&exp, 4);
  return start;
}

std::string remapped(const std::string& name) {
  char* text = remap_debug_filename(name.c_str());
  std::string result(text);
  free(text);
  return result;
}

std::string current_directory() {
  char* pwd = getpwd();
  return pwd ? std::string(pwd) : std::string();
}

// A string in ".debug_line_str", referenced by its offset.
void out_line_str(olib_section* line_str_seg, olib_section* debug_line_seg, const std::string& text) {
  subseg_set(line_str_seg, 0);
  asm_symbol* label = symbol_temp_new_now();
  out_string(text);
  // The caller is in the middle of a table in the line section, so that section is made current
  // again before the offset is written.
  subseg_set(debug_line_seg, 0);
  out_symbol(label, 4);
}

void out_dir_and_file_list(olib_section* debug_line_seg, int version) {
  if (version < 5) {
    for (unsigned i = 1; i < dirs_in_use; ++i) out_string(remapped(dirs[i]));
    // An empty string ends the directory list, and another one below ends the file list. Index 0
    // is not written, as it implicitly means the compilation directory in these versions.
    out_byte(0);
    for (unsigned i = 1; i < files_in_use; ++i) {
      if (!files[i].filename) {
        as_bad(_("unassigned file number %ld"), (long)i);
        continue;
      }
      out_string(files[i].filename);
      out_uleb(files[i].dir);
      // The two zeros are the modification time and the file length, both given as unknown.
      out_uleb(0);
      out_uleb(0);
    }
    out_byte(0);
    return;
  }

  olib_section* line_str_seg = switch_to_debug_section(".debug_line_str", true);
  // Creating the string section made it the current one, so go back before writing more of the
  // header.
  subseg_set(debug_line_seg, 0);
  out_byte(1);
  out_uleb(DW_LNCT_path);
  out_uleb(DW_FORM_line_strp);
  // Files without any recorded directory still refer to directory 0, so one entry is needed then.
  unsigned dir_count = dirs_in_use ? dirs_in_use : (files_in_use ? 1 : 0);
  out_uleb(dir_count);
  if (dir_count) {
    // Version 5 writes directory 0 explicitly. An empty slot 0 is replaced by directory 1, or
    // failing that by the working directory.
    std::string dir0;
    if (dirs_in_use && !dirs[0].empty())
      dir0 = dirs[0];
    else if (dirs_in_use > 1 && !dirs[1].empty())
      dir0 = dirs[1];
    else
      dir0 = current_directory();
    out_line_str(line_str_seg, debug_line_seg, remapped(dir0));
    for (unsigned i = 1; i < dirs_in_use; ++i) out_line_str(line_str_seg, debug_line_seg, remapped(dirs[i]));
  }
  bool emit_md5 = false;
  for (unsigned i = 0; i < files_in_use; ++i)
    if (files[i].filename && files[i].md5[0] != 0) emit_md5 = true;
  // The number of fields per file entry: path and directory index, plus the digest when used. One
  // format serves the whole table, so with the digest enabled, files without one get 16 zero
  // bytes.
  out_byte(emit_md5 ? 3 : 2);
  out_uleb(DW_LNCT_path);
  out_uleb(DW_FORM_line_strp);
  out_uleb(DW_LNCT_directory_index);
  out_uleb(DW_FORM_udata);
  if (emit_md5) {
    out_uleb(DW_LNCT_MD5);
    out_uleb(DW_FORM_data16);
  }
  out_uleb(files_in_use);
  for (unsigned i = 0; i < files_in_use; ++i) {
    const file_entry* f = &files[i];
    if (!f->filename) {
      // If the input never assigned file 0, file 1 is repeated in its place, so existing file
      // numbers keep their meaning.
      if (i == 0 && files_in_use > 1 && files[1].filename) {
        f = &files[1];
      } else {
        as_bad(_("unassigned file number %ld"), (long)i);
        continue;
      }
    }
    out_line_str(line_str_seg, debug_line_seg, f->filename);
    out_uleb(f->dir);
    if (emit_md5) memcpy(frag_more(16), f->md5, 16);
  }
}

bool is_ordinary_section(olib_section* seg) {
  return seg != absolute_section && seg != undefined_section && seg != reg_section &&
         seg != expr_section;
}

void out_debug_line(olib_section* debug_line_seg) {
  asm_symbol* line_end;
  asm_symbol* line_start = out_header(debug_line_seg, &line_end);
  (void)line_start;
  // The line table is written as version 3 at the lowest, even when dwarf_level is 2.
  int version = dwarf_level > 3 ? dwarf_level : 3;
  cfi_out_bytes((valueT)version, 2);
  if (version >= 5) {
    out_byte(sizeof_address);
    out_byte(0);
  }
  asm_symbol* prologue_start = symbol_temp_make();
  asm_symbol* prologue_end = symbol_temp_make();
  // The header length counts from just after its own field, which is why prologue_start is defined
  // only after this value is written. A reader uses it to find the first opcode, so prologue_end
  // must directly follow the file table.
  out_difference(prologue_end, prologue_start, 4);
  symbol_set_value_now(prologue_start);
  out_byte(min_insn_length);
  // Maximum operations per instruction, a field that exists from version 4 on. The next byte is
  // the initial is_stmt, which must agree with the starting flags in process_entries.
  if (version >= 4) out_byte(1);
  out_byte(1);
  out_byte(line_base);
  out_byte(line_range);
  out_byte(opcode_base);
  for (unsigned char length : standard_opcode_lengths) out_byte(length);
  out_dir_and_file_list(debug_line_seg, version);
  symbol_set_value_now(prologue_end);

  for (line_seg* s = all_segs; s; s = s->next) {
    if (!is_ordinary_section(s->seg)) {
      as_warn(_("dwarf line number information for %s ignored"), s->seg->name);
      continue;
    }
    if (flag_dwarf_sections) {
      std::string name = ".debug_line";
      // Code in ".text" goes on in ".debug_line" itself, while ".text.foo" gets
      // ".debug_line.text.foo", so each code section has a line section of its own.
      if (strcmp(s->seg->name, ".text") != 0) name += s->seg->name;
      switch_to_debug_section(name.c_str(), false);
    }
    if (s->head) process_entries(s->seg, s->head->head);
  }
  if (flag_dwarf_sections) switch_to_debug_section(".debug_line_end", false);
  symbol_set_value_now(line_end);
}

void out_debug_ranges(olib_section* ranges_seg, asm_symbol** ranges_sym) {
  subseg_set(ranges_seg, 0);
  *ranges_sym = symbol_temp_new_now();
  unsigned size = (unsigned)sizeof_address;
  // An all-ones address selects a new base, here 0, so that the pairs below are read as absolute
  // addresses. The shift cuts the value to the address size: with size 4 it gives 0xffffffff.
  cfi_out_bytes(~(valueT)0 >> (64 - 8 * size), size);
  cfi_out_bytes(0, size);
  for (line_seg* s = all_segs; s; s = s->next) {
    out_symbol(s->text_start, size);
    out_symbol(s->text_end, size);
  }
  cfi_out_bytes(0, size);
  cfi_out_bytes(0, size);
}

void out_debug_rnglists(olib_section* ranges_seg, asm_symbol** ranges_sym) {
  asm_symbol* end;
  out_header(ranges_seg, &end);
  cfi_out_bytes(5, 2);
  out_byte(sizeof_address);
  out_byte(0);
  // The offset table is declared empty, so the unit refers to the list by its position, and
  // ranges_sym is set right after the header.
  cfi_out_bytes(0, 4);
  *ranges_sym = symbol_temp_new_now();
  for (line_seg* s = all_segs; s; s = s->next) {
    out_byte(DW_RLE_start_length);
    out_symbol(s->text_start, (unsigned)sizeof_address);
    asm_expression exp{};
    exp.op = op_subtract;
    exp.add_symbol = s->text_end;
    exp.op_symbol = s->text_start;
    // The length is known once the code is laid out.
    asm_symbol* length = make_expr_symbol(&exp);
    // Ten bytes hold any 64-bit number in groups of 7 bits.
    char* p = frag_var(relax_state_leb128, 10, 0, 0, length, 0, nullptr);
    *p = 0;
  }
  out_byte(DW_RLE_end_of_list);
  symbol_set_value_now(end);
}

void out_debug_aranges(olib_section* aranges_seg, olib_section* info_seg) {
  unsigned size = (unsigned)sizeof_address;
  asm_symbol* end;
  out_header(aranges_seg, &end);
  cfi_out_bytes(2, 2);
  out_symbol(section_symbol(info_seg), 4);
  out_byte((int)size);
  out_byte(0);
  // Header so far: length 4, version 2, offset 4, two sizes.
  unsigned header = 4 + 2 + 4 + 1 + 1;
  // The address pairs must start at a multiple of their own size. The header has 12 bytes, so with
  // 8-byte addresses four zero bytes bring it to 16.
  while (header % (2 * size) != 0) {
    out_byte(0);
    ++header;
  }
  for (line_seg* s = all_segs; s; s = s->next) {
    asm_frag* first = first_frag_for_seg(s->seg);
    asm_frag* last = last_frag_for_seg(s->seg);
    // These labels span the section from its first frag to the end of its last, and later writers
    // reuse them. The range is the whole section, not just the part that has rows.
    s->text_start = symbol_temp_new(s->seg, 0, first);
    s->text_end = symbol_temp_new(s->seg, (valueT)get_frag_fix(last, s->seg), last);
    out_symbol(s->text_start, size);
    out_difference(s->text_end, s->text_start, size);
  }
  cfi_out_bytes(0, size);
  cfi_out_bytes(0, size);
  symbol_set_value_now(end);
}

// The attributes and their forms must match, in order, the values out_debug_info writes, because a
// reader decodes that data from this description alone.
void out_debug_abbrev(olib_section* abbrev_seg, bool several_sections) {
  subseg_set(abbrev_seg, 0);
  out_uleb(1);
  out_uleb(DW_TAG_compile_unit);
  out_byte(DW_CHILDREN_no);
  int sec_offset_form = dwarf_level < 4 ? DW_FORM_data4 : DW_FORM_sec_offset;
  out_uleb(DW_AT_stmt_list);
  out_uleb((valueT)sec_offset_form);
  if (!several_sections) {
    out_uleb(DW_AT_low_pc);
    out_uleb(DW_FORM_addr);
    out_uleb(DW_AT_high_pc);
    // Before DWARF 4 the high_pc is an address; from 4 on it is written as a length counted from
    // low_pc.
    out_uleb(dwarf_level < 4 ? DW_FORM_addr : DW_FORM_udata);
  } else {
    out_uleb(DW_AT_ranges);
    out_uleb((valueT)sec_offset_form);
  }
  out_uleb(DW_AT_name);
  out_uleb(DW_FORM_strp);
  out_uleb(DW_AT_comp_dir);
  out_uleb(DW_FORM_strp);
  out_uleb(DW_AT_producer);
  out_uleb(DW_FORM_strp);
  out_uleb(DW_AT_language);
  out_uleb(DW_FORM_data2);
  // Two zeros end the attribute list, and the third ends the abbreviation table.
  out_byte(0);
  out_byte(0);
  out_byte(0);
}

void out_debug_str(olib_section* str_seg, asm_symbol** name_sym, asm_symbol** comp_dir_sym,
                   asm_symbol** producer_sym) {
  subseg_set(str_seg, 0);
  // The unit is named after file 0 in DWARF 5 and after file 1 before that, with file 1 as the
  // fallback when file 0 was not assigned.
  unsigned main_slot = dwarf_level >= 5 ? 0 : 1;
  if (main_slot == 0 && (files_in_use == 0 || !files[0].filename)) main_slot = 1;
  if (files_in_use <= main_slot || !files[main_slot].filename) {
    if (files_in_use == 0) as_internal_error();
  }
  std::string name;
  if (main_slot < files_in_use && files[main_slot].filename) {
    const file_entry& f = files[main_slot];
    if (f.dir && f.dir < dirs_in_use) name = remapped(dirs[f.dir]) + "/";
    name += f.filename;
  }
  *name_sym = symbol_temp_new_now();
  out_string(name);
  *comp_dir_sym = symbol_temp_new_now();
  out_string(remapped(current_directory()));
  *producer_sym = symbol_temp_new_now();
  out_string("Orvyn AS 2.35.2");
}

void out_debug_info(olib_section* info_seg, olib_section* abbrev_seg, olib_section* debug_line_seg,
                    asm_symbol* ranges_sym, asm_symbol* name_sym, asm_symbol* comp_dir_sym, asm_symbol* producer_sym) {
  asm_symbol* end;
  out_header(info_seg, &end);
  cfi_out_bytes((valueT)dwarf_level, 2);
  // DWARF 5 adds a unit type and puts the address size ahead of the abbreviation offset; earlier
  // versions have them the other way round.
  if (dwarf_level < 5) {
    out_symbol(section_symbol(abbrev_seg), 4);
    out_byte(sizeof_address);
  } else {
    out_byte(DW_UT_compile);
    out_byte(sizeof_address);
    out_symbol(section_symbol(abbrev_seg), 4);
  }
  out_uleb(1);
  out_symbol(section_symbol(debug_line_seg), 4);
  if (!ranges_sym) {
    // Without ranges there is exactly one code section, so the first list entry describes the
    // whole unit.
    line_seg* s = all_segs;
    out_symbol(s->text_start, (unsigned)sizeof_address);
    if (dwarf_level < 4) {
      out_symbol(s->text_end, (unsigned)sizeof_address);
    } else {
      asm_expression exp{};
      exp.op = op_subtract;
      exp.add_symbol = s->text_end;
      exp.op_symbol = s->text_start;
      char* p = frag_var(relax_state_leb128, 10, 0, 0, make_expr_symbol(&exp), 0, nullptr);
      *p = 0;
    }
  } else {
    out_symbol(ranges_sym, 4);
  }
  out_symbol(name_sym, 4);
  out_symbol(comp_dir_sym, 4);
  out_symbol(producer_sym, 4);
  cfi_out_bytes(DW_LANG_Mips_Assembler, 2);
  symbol_set_value_now(end);
}

bool section_has_content(const char* name) {
  olib_section* seg = olib_get_section_by_name(stdoutput, name);
  return seg && seg_info(seg) && seg_not_empty_p(seg);
}

}  // namespace

int dwarf2_loc_directive_seen;
bool dwarf2_any_loc_directive_seen;
int dwarf2_loc_mark_labels;

void dwarf2_init() {
  last_seg_ptr = &all_segs;
  // -1 means that no version was chosen by option.
  if (flag_dwarf_cie_version == -1) flag_dwarf_cie_version = 1;
}

char* dwarf2_directive_filename() {
  SKIP_WHITESPACE();
  if (*input_line_pointer == '"') {
    s_app_file(0);
    return nullptr;
  }
  return directive_filename_numbered();
}

void dwarf2_directive_file(int) {
  // The name stays in the notes pool for the whole run.
  dwarf2_directive_filename();
}

void dwarf2_directive_loc(int) {
  // A `.loc` still waiting for its instruction would be overwritten here, so it first gets a row
  // at the current address.
  if (dwarf2_loc_directive_seen) dwarf2_emit_insn(0);

  offsetT filenum = get_absolute_expression();
  SKIP_WHITESPACE();
  offsetT line = get_absolute_expression();
  if (filenum < 1) {
    if (filenum == 0) {
      if (dwarf_level < 5) dwarf_level = 5;
    } else {
      as_bad(_("file number less than one"));
      ignore_rest_of_line();
      return;
    }
  }
  // The file must have been declared before it is used. `current` is changed only after this test,
  // so a bad number leaves the previous position in force.
  if ((valueT)filenum >= files_in_use || !files[(size_t)filenum].filename) {
    as_bad(_("unassigned file number %ld"), (long)filenum);
    ignore_rest_of_line();
    return;
  }
  current.filenum = (uint32_t)filenum;
  current.line = (uint32_t)line;
  // A discriminator belongs to one `.loc` only. The column below is different: when it is left
  // out, the previous one stays.
  current.discriminator = 0;
  if (listing) {
    const file_entry& f = files[(size_t)filenum];
    std::string name = f.filename;
    if (f.dir && f.dir < dirs_in_use && !dirs[f.dir].empty()) name = dirs[f.dir] + "/" + name;
    listing_source_file(name.c_str());
    listing_source_line((unsigned)line);
  }

  SKIP_WHITESPACE();
  if (*input_line_pointer >= '0' && *input_line_pointer <= '9') {
    offsetT column = get_absolute_expression();
    current.column = (uint32_t)column;
  }

  while (is_name_beginner(*input_line_pointer)) {
    char* name;
    char c = get_symbol_name(&name);
    std::string option(name);
    restore_line_pointer(c);
    SKIP_WHITESPACE();
    if (option == "basic_block") {
      current.flags |= DWARF2_FLAG_BASIC_BLOCK;
    } else if (option == "prologue_end") {
      current.flags |= DWARF2_FLAG_PROLOGUE_END;
    } else if (option == "epilogue_begin") {
      current.flags |= DWARF2_FLAG_EPILOGUE_BEGIN;
    } else if (option == "is_stmt") {
      offsetT value = get_absolute_expression();
      if (value == 0)
        current.flags &= ~DWARF2_FLAG_IS_STMT;
      else if (value == 1)
        current.flags |= DWARF2_FLAG_IS_STMT;
      else {
        as_bad(_("is_stmt value not 0 or 1"));
        ignore_rest_of_line();
        return;
      }
    } else if (option == "isa") {
      offsetT value = get_absolute_expression();
      if (value < 0) {
        as_bad(_("isa number less than zero"));
        ignore_rest_of_line();
        return;
      }
      current.isa = (uint32_t)value;
    } else if (option == "discriminator") {
      offsetT value = get_absolute_expression();
      if (value < 0) {
        as_bad(_("discriminator less than zero"));
        ignore_rest_of_line();
        return;
      }
      current.discriminator = (uint32_t)value;
    } else if (option == "view") {
      asm_symbol* view;
      SKIP_WHITESPACE();
      if ((*input_line_pointer >= '0' && *input_line_pointer <= '9') ||
          *input_line_pointer == '-') {
        // `view 0` asserts that the view is zero, whereas `view -0` forces it to be zero. The sign
        // has to be noted before parsing, since both give the value 0.
        bool force_reset = *input_line_pointer == '-';
        if (force_reset) ++input_line_pointer;
        offsetT value = get_absolute_expression();
        if (value != 0) {
          as_bad(_("numeric view can only be asserted to zero"));
          ignore_rest_of_line();
          return;
        }
        if (force_reset) {
          if (!force_reset_view) force_reset_view = symbol_temp_new(absolute_section, 0, &zero_address_frag);
          view = force_reset_view;
        } else {
          view = symbol_temp_new(absolute_section, 0, &zero_address_frag);
        }
      } else {
        char* symbol_name = read_symbol_name();
        if (!symbol_name) return;
        view = symbol_find_or_make(symbol_name);
        free(symbol_name);
        // A name already in use is accepted if it is volatile, in which case a clone is used, or
        // if it may be redefined. Otherwise the `.loc` is rejected.
        if (S_IS_DEFINED(view) || symbol_equated_p(view)) {
          if (S_IS_VOLATILE(view)) {
            view = symbol_clone(view, 1);
          } else if (!S_CAN_BE_REDEFINED(view)) {
            as_bad(_("symbol `%s' is already defined"), S_GET_NAME(view));
            ignore_rest_of_line();
            return;
          }
        }
        // The symbol is left undefined on purpose: set_or_check_view assigns a number to undefined
        // views and checks the defined ones.
        S_SET_SEGMENT(view, undefined_section);
        S_SET_VALUE(view, 0);
        symbol_set_frag(view, &zero_address_frag);
      }
      current.view = view;
    } else {
      as_bad(_("unknown .loc sub-directive `%s'"), option.c_str());
      ignore_rest_of_line();
      return;
    }
    SKIP_WHITESPACE();
  }
  demand_empty_rest_of_line();
  dwarf2_any_loc_directive_seen = true;
  dwarf2_loc_directive_seen = 1;
  debug_type = DEBUG_NONE;
  // The view name has to belong to this very address, so the row is made at once instead of
  // waiting for the next instruction.
  if (current.view) dwarf2_emit_insn(0);
}

void dwarf2_directive_loc_mark_labels(int) {
  offsetT value = get_absolute_expression();
  if (value != 0 && value != 1) {
    as_bad(_("expected 0 or 1"));
    ignore_rest_of_line();
    return;
  }
  dwarf2_loc_mark_labels = (int)value;
  demand_empty_rest_of_line();
}

void dwarf2_where(asm_line_loc* loc) {
  if (assembler_lines()) {
    unsigned line;
    const char* name = as_where(&line);
    loc->filenum = allocate_filename_to_slot_auto(name);
    loc->line = line;
    loc->column = 0;
    loc->isa = current.isa;
    loc->flags = DWARF2_FLAG_IS_STMT;
    loc->discriminator = current.discriminator;
    // Views come from `.loc` alone, so rows for the assembler's own source lines never carry one.
    loc->view = nullptr;
  } else {
    *loc = current;
  }
}

void dwarf2_gen_line_info(addressT offset, asm_line_loc* loc) {
  if (loc->line == 0) return;
  if (loc->filenum == 0 && dwarf_level < 5) dwarf_level = 5;
  static unsigned prev_filenum, prev_line;
  if (assembler_lines()) {
    // Several instructions from one source line, such as a macro call's, need just one row. The
    // test applies to the assembler's own lines; rows requested by `.loc` are kept even when they
    // repeat.
    if (loc->filenum == prev_filenum && loc->line == prev_line) return;
    prev_filenum = loc->filenum;
    prev_line = loc->line;
  }
  // A row whose label may have to go into the symbol table is labelled
  // now, so that the label stands where the row was made.
  asm_symbol* label =
      temp_label_needs_symbol(now_seg) ? symbol_temp_label(now_seg, offset, frag_now) : nullptr;
  dwarf2_gen_line_info_1(label, offset, loc);
}

void dwarf2_emit_insn(int size) {
  if (!dwarf2_loc_directive_seen && !(assembler_lines() && seen_at_least_1_file())) return;
  asm_line_loc loc;
  dwarf2_where(&loc);
  // The instruction is already in the frag, so stepping back by its size gives its start. Callers
  // that only flush a pending `.loc` pass 0 and get the current position.
  dwarf2_gen_line_info(frag_now_fix() - (addressT)size, &loc);
  clear_one_shot();
}

void dwarf2_emit_label(asm_symbol* label) {
  if (!dwarf2_loc_mark_labels) return;
  if (S_GET_SEGMENT(label) != now_seg) return;
  if (!(now_seg->flags & SEC_CODE)) return;
  if (files_in_use == 0 && !assembler_lines()) return;
  asm_line_loc loc;
  dwarf2_where(&loc);
  loc.flags |= DWARF2_FLAG_BASIC_BLOCK;
  // The row takes over the source label as its address, so no temporary label is made and the
  // offset is ignored. Going around dwarf2_gen_line_info also skips its test for repeated lines,
  // so a label gets a row even on an unchanged line.
  dwarf2_gen_line_info_1(label, 0, &loc);
  clear_one_shot();
}

// Encodes one row and returns its length, writing only if `buffer` is given. The address delta is
// in bytes. Since sizing and writing share this code, they cannot disagree for equal arguments.
int dwarf2_line_advance(int line_delta, addressT address_delta, char* buffer) {
  // The longest encoding: an advance_line with a 32-bit delta, an advance_pc
  // with a 64-bit one and a closing opcode.
  char bytes[24];
  int length = 0;
  auto emit = [&](int byte) { bytes[length++] = (char)byte; };
  auto emit_leb = [&](valueT value, int sign) {
    length += (int)cfi_encode_leb128(bytes + length, value, sign);
  };
  auto done = [&]() {
    if (buffer) memcpy(buffer, bytes, (size_t)length);
    return length;
  };

  // Reported once per run, and only while writing, because sizing calls may see distances that are
  // not final.
  if (address_delta % min_insn_length != 0 && buffer && !unaligned_reported) {
    as_bad(_("unaligned opcodes detected in executable segment"));
    unaligned_reported = true;
  }
  address_delta /= min_insn_length;

  if (line_delta == end_of_sequence) {
    // Exactly 17 units, 68 bytes, fit the one-byte const_add_pc; other nonzero distances need
    // advance_pc with an operand.
    if (address_delta == (addressT)max_special_addr_delta)
      emit(DW_LNS_const_add_pc);
    else if (address_delta) {
      emit(DW_LNS_advance_pc);
      emit_leb(address_delta, 0);
    }
    emit(0);
    emit(1);
    emit(DW_LNE_end_sequence);
    return done();
  }

  bool need_copy = false;
  // Subtracting as unsigned turns both ends of the range into one test. Delta +1 gives 6, which
  // fits; +20 gives 25 and -6 wraps to a huge number, so both need an explicit advance_line.
  uint32_t tmp = (uint32_t)line_delta - (uint32_t)line_base;
  if (tmp >= (uint32_t)line_range) {
    emit(DW_LNS_advance_line);
    emit_leb((valueT)(offsetT)line_delta, 1);
    line_delta = 0;
    // The line has been moved already, so the rest is encoded for a line delta of 0, for which tmp
    // is 5.
    tmp = (uint32_t)(0 - line_base);
    need_copy = true;
  }
  if (line_delta == 0 && address_delta == 0) {
    emit(DW_LNS_copy);
    return done();
  }
  tmp += opcode_base;
  // Keeps the multiplications below small and skips distances no single-byte form can reach.
  if (address_delta < 256 + (addressT)max_special_addr_delta) {
    // Line +1 and 4 bytes: tmp is 6 + 13 = 19, the address 1 unit, the opcode 19 + 14 = 33.
    addressT opcode = tmp + address_delta * line_range;
    if (opcode <= 255) {
      emit((int)opcode);
      return done();
    }
    // const_add_pc covers the first 17 units. Line +1 and 80 bytes, or 20 units, gives 19 + 3 * 14
    // = 61 here. Distances below 17 always fit the first form, so the subtraction cannot go below
    // zero.
    opcode = tmp + (address_delta - max_special_addr_delta) * line_range;
    if (opcode <= 255) {
      emit(DW_LNS_const_add_pc);
      emit((int)opcode);
      return done();
    }
  }
  emit(DW_LNS_advance_pc);
  emit_leb(address_delta, 0);
  // After advance_pc the row still has to be appended. `tmp` alone is the special opcode that
  // moves the line and leaves the address.
  emit(need_copy ? DW_LNS_copy : (int)tmp);
  return done();
}

int dwarf2dbg_estimate_size_before_relax(asm_frag* frag) {
  // During relaxation this uses the addresses of the current pass, so the size may change from one
  // call to the next.
  valueT address_delta = resolve_symbol_value(frag->tail_symbol);
  int size = dwarf2_line_advance((int)frag->tail_offset, address_delta, nullptr);
  frag->subtype = (uint32_t)size;
  return size;
}

int dwarf2dbg_relax_frag(asm_frag* frag) {
  int old_size = (int)frag->subtype;
  // The estimate overwrites `subtype`, so the old size has to be read first. The result is the
  // growth, negative when the frag shrinks.
  int new_size = dwarf2dbg_estimate_size_before_relax(frag);
  return new_size - old_size;
}

void dwarf2dbg_convert_frag(asm_frag* frag) {
  valueT address_delta = resolve_symbol_value(frag->tail_symbol);
  int size = dwarf2_line_advance((int)frag->tail_offset, address_delta, nullptr);
  // The bytes must fit the room relax_inc_line_addr reserved, and writing past it would damage the
  // frag that follows.
  if (frag->var_size < size) as_internal_error();
  dwarf2_line_advance((int)frag->tail_offset, address_delta, frag->bytes + frag->fixed_size);
  // The encoded bytes become part of the fixed content, and clearing the variable part keeps them
  // from being followed by fill.
  frag->fixed_size += size;
  frag->kind = relax_state_fill;
  frag->var_size = 0;
  frag->tail_offset = 0;
  frag->tail_symbol = nullptr;
}

void dwarf2dbg_final_check() {
  if (!view_assert_failed) return;
  asm_expression exp{};
  exp.op = op_symbol;
  exp.add_symbol = view_assert_failed;
  resolve_expression(&exp);
  // The sum must resolve to the constant 0. A sum that cannot be resolved is reported too, and one
  // message covers all deferred assertions.
  if (exp.op != op_constant || exp.add_number != 0) as_bad(_("view number mismatch"));
}

void dwarf2_finish() {
  // Sections the input wrote by hand take precedence: a ".debug_info" with content suppresses the
  // generated unit. Combined with `.loc`, a hand-written ".debug_line" is fatal, as two line
  // tables would compete.
  bool emit_other_sections = !section_has_content(".debug_info");
  bool empty_debug_line = !section_has_content(".debug_line");
  if (all_segs && !empty_debug_line && dwarf2_any_loc_directive_seen)
    as_fatal("duplicate .debug_line sections");
  if ((!all_segs && emit_other_sections) || (!emit_other_sections && !empty_debug_line)) return;

  sizeof_address = cfi_dwarf2_addr_size();
  olib_section* saved_seg = now_seg;
  int saved_subseg = now_subseg;

  olib_section* debug_line_seg = olib_get_section_by_name(stdoutput, ".debug_line");
  if (empty_debug_line) debug_line_seg = switch_to_debug_section(".debug_line", false);

  for (line_seg* s = all_segs; s; s = s->next) {
    line_subseg* lss = s->head;
    if (!lss) continue;
    line_entry** ptail = lss->ptail;
    // The section's very first row has no predecessor to count from, so a view left open there
    // becomes 0.
    if (lss->head && lss->head->view && S_IS_DEFINED(lss->head->view) == 0) {
      asm_expression zero{};
      zero.op = op_constant;
      symbol_set_value_expression(lss->head->view, &zero);
      S_SET_SEGMENT(lss->head->view, expr_section);
    }
    line_entry* tail_entry = nullptr;
    line_subseg* tail_lss = lss;
    for (line_entry* e = lss->head; e; e = e->next) tail_entry = e;
    for (lss = lss->next; lss; lss = lss->next) {
      if (!lss->head) continue;
      if (lss->head->view && tail_entry) {
        // The numbering goes on from the previous subsection's last row.
        if (!tail_entry->view) give_views_back(tail_lss, tail_entry, s->seg);
        set_or_check_view(lss->head, tail_entry, s->seg);
      }
      *ptail = lss->head;
      // The rows are linked by pointer and not copied. `ptail` and `tail_entry` both have to move
      // on, as the next subsection is attached to the one and numbered from the other.
      ptail = lss->ptail;
      tail_lss = lss;
      for (line_entry* e = lss->head; e; e = e->next) tail_entry = e;
    }
    // All rows now hang from the first subsection, and dropping the others keeps their rows from
    // being reached twice.
    s->head->next = nullptr;
  }

  if (empty_debug_line) out_debug_line(debug_line_seg);

  if (emit_other_sections && all_segs) {
    olib_section* info_seg = switch_to_debug_section(".debug_info", false);
    olib_section* abbrev_seg = switch_to_debug_section(".debug_abbrev", false);
    olib_section* aranges_seg = switch_to_debug_section(".debug_aranges", false);
    olib_section* str_seg = switch_to_debug_section(".debug_str", true);
    // The alignment is a power of two: 4 means 16 bytes, the size of one pair of 8-byte addresses.
    record_alignment(aranges_seg, sizeof_address == 8 ? 4 : 3);
    bool several = all_segs->next != nullptr;
    olib_section* ranges_seg = nullptr;
    if (several) {
      if (dwarf_level < 5) {
        ranges_seg = switch_to_debug_section(".debug_ranges", false);
        record_alignment(ranges_seg, sizeof_address == 8 ? 4 : 3);
      } else {
        ranges_seg = switch_to_debug_section(".debug_rnglists", false);
      }
    }
    // This has to come first among the writers, because it makes the text_start and text_end
    // labels that the ranges and the unit refer to.
    out_debug_aranges(aranges_seg, info_seg);
    asm_symbol* ranges_sym = nullptr;
    if (several) {
      if (dwarf_level < 5)
        out_debug_ranges(ranges_seg, &ranges_sym);
      else
        out_debug_rnglists(ranges_seg, &ranges_sym);
    }
    out_debug_abbrev(abbrev_seg, several);
    asm_symbol *name_sym, *comp_dir_sym, *producer_sym;
    out_debug_str(str_seg, &name_sym, &comp_dir_sym, &producer_sym);
    out_debug_info(info_seg, abbrev_seg, debug_line_seg, ranges_sym, name_sym, comp_dir_sym,
                   producer_sym);
  }
  subseg_set(saved_seg, saved_subseg);
}

void add_debug_prefix_map(const char* argument) {
  const char* equals = strchr(argument, '=');
  if (!equals) as_fatal(_("invalid argument '%s' to -fdebug-prefix-map"), argument);
  // Inserting at the front makes the option given last win. The argument is split at its first
  // "=", so an old prefix cannot contain one, while a new prefix can.
  prefix_maps.insert(prefix_maps.begin(),
                     debug_prefix_map{std::string(argument, (size_t)(equals - argument)),
                                      std::string(equals + 1)});
}

char* remap_debug_filename(const char* name) {
  for (const debug_prefix_map& map : prefix_maps) {
    // The first match is used and the result is not mapped again: with "/build=/src", "/build/a.c"
    // becomes "/src/a.c". The comparison is by characters, so "/build2/a.c" matches as well. The
    // caller frees the result in either case.
    if (filename_ncmp(name, map.old_prefix.c_str(), map.old_prefix.size()) == 0)
      return xstrdup((map.new_prefix + (name + map.old_prefix.size())).c_str());
  }
  return xstrdup(name);
}
