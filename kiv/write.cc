// The last phase of an assembler run (see write.h).  After all input is
// read, the frag chains of each section are joined, relaxed until no frag
// moves, and turned into plain fill frags; symbol values become final; each
// fix-up is reduced, applied by the target where its value is known and
// otherwise turned into a relocation; the symbol table, the relocations and
// the section contents then go to the object library, which lays out and
// writes the file when the output is closed.
#include "kiv/write.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>
#include <zlib.h>
#include <vector>

#include "kiv/as.h"
#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/data.h"
#include "kiv/dw2gencfi.h"
#include "kiv/dwarf2dbg.h"
#include "kiv/expr.h"
#include "kiv/frags.h"
#include "kiv/input.h"
#include "kiv/obj.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "olib/elf/elf_olib.h"
#include "support/xmalloc.h"

// A request starts in the `u.a` form, holding the symbols the source named, and
// resolve_reloc_expr_symbols turns it into the `u.b` form. write_relocs then unlinks the requests
// whose section it is writing. A request with a null section matches no section and stays on the
// list.
asm_reloc_request* reloc_list;
// Zero while each subsection chain keeps its own frags and fix-ups, one once
// chain_frchains_together has joined them. It decides which list fix_new_internal extends, and
// fix_complete_branch_at_once refuses to record anything once it is set.
int frags_chained;
// Also counts the branches completed at once, so remake_early_branch_fixes must not count them
// again when it makes their fix-ups.
int n_fixups;
// Stands in for the symbol of a relocation that has none, and is made on first need. symbol_loop
// takes it off the symbol chain, so it never receives SYM_KEEP from hand_over_symbols;
// install_reloc therefore exempts it from its check of that flag.
static asm_symbol* abs_section_sym;

// ---- Fix-ups ----

// A fix-up record on no list yet, with room for the location counter
// behind it when WITH_DOT.
static asm_fix* allocate_fix(bool with_dot = false) {
  // The records live to the end of the run; a pool of their own keeps them
  // at their natural alignment rather than the general pool's 16.
  static obstack fix_pool;
  // The pool is begun by the first fix-up made. It is never freed here, so pointers to fix-ups,
  // such as `after` in early_branch, stay good for the whole run.
  static bool fix_pool_begun;
  if (!fix_pool_begun) {
    _obstack_begin(&fix_pool, 64000, alignof(asm_fix), xmalloc, free);
    fix_pool_begun = true;
  }
  // The location counter record starts at the first byte behind the fix-up, so the size of a
  // fix-up has to be a multiple of that record's alignment.
  static_assert(sizeof(asm_fix) % alignof(asm_fix_dot) == 0);
  // The memory comes back uninitialised. The callers clear the fix-up itself, and the part behind
  // it holds nothing until the caller assigns it.
  return static_cast<asm_fix*>(obstack_allocate(
      &fix_pool, sizeof(asm_fix) + (with_dot ? sizeof(asm_fix_dot) : 0)));
}

// Fills in a cleared fix-up and links it to the list in force. Apart from the fix-ups remade for
// converted branch labels, which need a chosen place in a list, all fix-ups are made here. File
// and line are those of the input position at the time of the call.
static asm_fix* fix_new_internal(asm_frag* frag, unsigned long where, unsigned long size,
                                 asm_symbol* add, asm_symbol* sub, offsetT offset, int pcrel,
                                 olib_reloc_code code, int at_beginning) {
  ++n_fixups;
  asm_fix* fix = allocate_fix(sub != nullptr);
  memset(fix, 0, sizeof *fix);
  fix->fx_frag = frag;
  fix->fx_where = where;
  fix->fx_size = (unsigned)size;
  // The size is read back after narrowing. A size that lost high bits would otherwise have the
  // fix-up patch and check the wrong number of bytes.
  if (fix->fx_size != size) {
    as_bad(_("field fx_size too small to hold %lu"), size);
    as_internal_error();
  }
  fix->fx_addsy = add;
  fix->fx_subsy = sub;
  fix->fx_offset = offset;
  // Only a fix-up with a subtrahend has this record, so fix_dot may be read only for those. The
  // position is kept as a frag and an offset because the frag has no final address yet;
  // fix_segment adds the two when it turns `a - b` into a pc-relative value.
  if (sub) *fix_dot(fix) = {dot_value, dot_frag};
  fix->fx_pcrel = pcrel != 0;
  fix->fx_r_type = code;
  fix->fx_file = as_where(&fix->fx_line);

  asm_fix** head;
  asm_fix** tail;
  // Once the chains are joined, the list of a subsection is no longer read, and a fix-up put there
  // would be lost. The section's own list is used from then on.
  if (frags_chained) {
    head = &seg_info(now_seg)->fix_head;
    tail = &seg_info(now_seg)->fix_tail;
  } else {
    head = &frchain_now->fix_head;
    tail = &frchain_now->fix_tail;
  }
  // Putting a fix-up first leaves the tail alone unless the list was empty, in which case the new
  // record is both ends. An empty list has both pointers null, and both branches keep it so.
  if (at_beginning) {
    fix->fx_next = *head;
    *head = fix;
    if (!*tail) *tail = fix;
  } else {
    if (*tail)
      (*tail)->fx_next = fix;
    else
      *head = fix;
    *tail = fix;
  }
  return fix;
}

asm_fix* fix_new(asm_frag* frag, unsigned long where, unsigned long size, asm_symbol* add_symbol,
                 offsetT offset, int pcrel, olib_reloc_code code) {
  return fix_new_internal(frag, where, size, add_symbol, nullptr, offset, pcrel, code, 0);
}

// The fix-up covers offset 0 of the frag and goes to the front of the list. write_relocs walks the
// list in order, so its relocation comes out ahead of those of the fix-ups already made.
asm_fix* fix_at_start(asm_frag* frag, unsigned long size, asm_symbol* add_symbol, offsetT offset,
                      int pcrel, olib_reloc_code code) {
  return fix_new_internal(frag, 0, size, add_symbol, nullptr, offset, pcrel, code, 1);
}

// Reduces an expression to the form a fix-up can hold, add - sub + offset. For `a - b + 4` the
// op_subtract case sets sub to b, falls through to set add to a, and falls through again to set
// offset to 4. An expression of another shape is wrapped in an expression symbol, whose value is
// worked out when the fix-up is resolved.
asm_fix* fix_new_exp(asm_frag* frag, unsigned long where, unsigned long size,
                     asm_expression* e, int pcrel, olib_reloc_code code) {
  asm_symbol* add = nullptr;
  asm_symbol* sub = nullptr;
  offsetT offset = 0;
  switch (e->op) {
    case op_absent:
      break;
    // The error does not stop the fix-up from being made; it goes on with no symbol and offset 0,
    // so that assembly can continue and report more.
    case op_register:
      as_bad(_("register value used as expression"));
      break;
    // A sum of two symbols has no place in add - sub + offset. The expression symbol must be made
    // first, while `e` still holds the sum; the caller's expression is then rewritten to name that
    // symbol. The offset stays 0 because the number is already part of the symbol's value.
    case op_add: {
      asm_symbol* symbol = make_expr_symbol(e);
      e->op = op_symbol;
      e->add_symbol = symbol;
      e->op_symbol = nullptr;
      e->add_number = 0;
      add = symbol;
      break;
    }
    // The operator itself picks the relocation, so the code passed by the caller is replaced.
    case op_symbol_rva:
      add = e->add_symbol;
      offset = e->add_number;
      code = OLIB_RELOC_RVA;
      break;
    // A negated symbol becomes a fix-up with a subtrahend only. For `4 - b`, sub is b, add stays
    // null and offset is 4.
    case op_uminus:
      sub = e->add_symbol;
      offset = e->add_number;
      break;
    case op_subtract:
      sub = e->op_symbol;
      [[fallthrough]];
    case op_symbol:
      add = e->add_symbol;
      [[fallthrough]];
    case op_constant:
      offset = e->add_number;
      break;
    default:
      add = make_expr_symbol(e);
      break;
  }
  return fix_new_internal(frag, where, size, add, sub, offset, pcrel, code, 0);
}

// ---- Branches completed at once ----
//
// A branch (or ADR, or literal load) to a local label defined before it in
// the same frag spans a distance that nothing can change any more, so the
// target completes the instruction when it is assembled and no fix-up is
// made: compiler output has one such branch for every loop.  The result is
// the fix-up's only while the label stays a local label.  One that a later
// directive turns into a full symbol (made global or weak, given a type)
// must have its fix-up after all, so each branch leaves a small record of
// where it is, its label and the fix-up that preceded it on its chain's
// list; the writer makes the fix-ups of labels converted by then in their
// places on the lists, as if they had been made at once.
namespace {
struct early_branch {
  asm_fix* after;  // the fix-up before it on its chain's list
  asm_frag* frag;
  asm_symbol* label;
  uint32_t where;
  olib_reloc_code code;
};
static_assert(sizeof(early_branch) == 32);
// Blocks are filled in turn and linked at the end, so walking from early_first gives the records
// in the order they were made. With 1020 records of 32 bytes and a 16-byte head, a block takes
// 32656 bytes.
struct early_branch_block {
  early_branch_block* next;
  size_t count;
  early_branch records[1020];
};
early_branch_block* early_first;
early_branch_block* early_last;
obstack early_pool;
bool early_pool_begun;
}  // namespace

// Drops all records and leaves an empty list. It has to run before the first branch is recorded,
// and runs again once the records have been used. Freeing to a null pointer releases the whole
// obstack, which must then be begun anew before the next allocation.
void early_branches_begin() {
  if (early_pool_begun) _obstack_free(&early_pool, nullptr);
  _obstack_begin(&early_pool, 64000, alignof(early_branch_block), xmalloc, free);
  early_pool_begun = true;
  early_first = early_last = nullptr;
}

// Returns true when the branch was recorded and needs no fix-up now, and false when the caller
// must make one. It declines when the chain has no fix-up to follow, when the chains are already
// joined, and when the offset does not fit the 32 bits a record has for it.
bool fix_complete_branch_at_once(asm_frag* frag, unsigned long where, asm_symbol* label,
                                 olib_reloc_code code) {
  // The first fix-up of a chain keeps its record, so that every completed
  // branch has one to follow.
  if (frags_chained || !frchain_now->fix_tail || where > UINT32_MAX) return false;
  if (!early_last || early_last->count == std::size(early_last->records)) {
    auto* block = static_cast<early_branch_block*>(
        obstack_allocate(&early_pool, sizeof(early_branch_block)));
    block->next = nullptr;
    block->count = 0;
    (early_last ? early_last->next : early_first) = block;
    early_last = block;
  }
  // The tail at this moment is the fix-up the branch would have been linked behind. Branches
  // completed in a row with no fix-up between them all record the same one; their order among
  // themselves is that of the records.
  early_last->records[early_last->count++] = {frchain_now->fix_tail, frag, label, (uint32_t)where,
                                              code};
  // Counted as the fix-up it stands for, as the statistics report them.
  ++n_fixups;
  return true;
}

// Makes the fix-ups of the branches whose labels have become full symbols.
static void remake_early_branch_fixes() {
  // The last fix-up remade after each fix-up: those that followed the same
  // one go after it in the order they were recorded.
  std::unordered_map<asm_fix*, asm_fix*> last_remade;
  for (early_branch_block* block = early_first; block; block = block->next) {
    for (size_t i = 0; i < block->count; ++i) {
      const early_branch& branch = block->records[i];
      // A label that is still a mini symbol leaves the completed instruction as it is. Only a
      // converted label can have gained a property that calls for a relocation.
      if (!symbol_converted_local_p(branch.label)) continue;
      // The instruction already holds the finished distance. It is read and written back byte by
      // byte in little-endian order, whatever the host's order, with the distance field cleared,
      // so that the remade fix-up starts from an empty field.
      char* bytes = branch.frag->bytes + branch.where;
      uint32_t word = 0;
      for (int b = 0; b < 4; ++b) word |= uint32_t((unsigned char)bytes[b]) << (8 * b);
      word &= ~aarch64_pcrel_field_mask(branch.code);
      for (int b = 0; b < 4; ++b) bytes[b] = char((word >> (8 * b)) & 0xff);
      // Built by hand because fix_new_internal would append to the tail, count the fix-up a second
      // time and take the current input position. The position is that of the frag, since a record
      // keeps no line of its own.
      asm_fix* fix = allocate_fix();
      memset(fix, 0, sizeof *fix);
      fix->fx_frag = branch.frag;
      fix->fx_where = branch.where;
      fix->fx_size = 4;
      fix->fx_addsy = branch.label;
      fix->fx_pcrel = 1;
      // The field is part of an instruction word, so the general check in fix_segment, which
      // compares the value with the full four bytes, is not applied.
      fix->fx_no_overflow = 1;
      fix->fx_r_type = branch.code;
      fix->fx_file = branch.frag->file;
      fix->fx_line = branch.frag->line;
      // Take two branches B1 and B2 that both followed fix-up F. B1 finds no entry and is linked
      // behind F, then becomes the entry. B2 finds B1 and is linked behind it, giving F, B1, B2.
      // Linking both behind F would reverse them.
      asm_fix*& last = last_remade[branch.after];
      asm_fix* previous = last ? last : branch.after;
      last = fix;
      fix->fx_next = previous->fx_next;
      previous->fx_next = fix;
      // A defined label keeps its section when it becomes a full symbol.
      asm_segment_info* info = seg_info(S_GET_SEGMENT(branch.label));
      // The lists are joined by now, so only the section's tail can need moving. The label and the
      // branch share a frag, so the label's section is also the one whose list holds the fix-up.
      if (info && info->fix_tail == previous) info->fix_tail = fix;
    }
  }
  early_branches_begin();
}

// Tells whether a fix-up must become a relocation whatever its value. The two vtable codes carry
// information for the linker rather than a value to patch in. Without a symbol there is nothing to
// relocate against. The strict form of S_FORCE_RELOC is asked only when no symbol is subtracted.
int generic_force_reloc(asm_fix* fix) {
  if (fix->fx_r_type == OLIB_RELOC_VTABLE_INHERIT || fix->fx_r_type == OLIB_RELOC_VTABLE_ENTRY)
    return 1;
  if (!fix->fx_addsy) return 0;
  return S_FORCE_RELOC(fix->fx_addsy, fix->fx_subsy == nullptr);
}

void print_fixup(asm_fix* fix) {
  fprintf(stderr, "fix %p %s:%d", (void*)fix, fix->fx_file, fix->fx_line);
  if (fix->fx_pcrel) fprintf(stderr, " pcrel");
  if (fix->fx_pcrel_adjust) fprintf(stderr, " pcrel_adjust=%d", fix->fx_pcrel_adjust);
  if (fix->fx_tcbit) fprintf(stderr, " tcbit");
  if (fix->fx_done) fprintf(stderr, " done");
  fprintf(stderr, "\n    size=%d frag=%p where=%ld offset=%lx addnumber=%lx", fix->fx_size,
          (void*)fix->fx_frag, (long)fix->fx_where, (unsigned long)fix->fx_offset,
          (unsigned long)fix->fx_addnumber);
  fprintf(stderr, "\n    %s (%d)", olib_get_reloc_code_name(fix->fx_r_type), fix->fx_r_type);
  if (fix->fx_addsy) fprintf(stderr, "\n   +<%s>", S_GET_NAME(fix->fx_addsy));
  if (fix->fx_subsy) fprintf(stderr, "\n   -<%s>", S_GET_NAME(fix->fx_subsy));
  fprintf(stderr, "\n");
}

// Writes from the last byte back to the first, lowest bits first: 0x1234 in two bytes puts 0x34 in
// buffer[1] and then 0x12 in buffer[0]. Bits above the n bytes are dropped without a message, so
// the range has to be checked by the caller.
void number_to_chars_bigendian(char* buffer, valueT value, int n) {
  if (n <= 0) as_internal_error();
  while (n--) {
    buffer[n] = (char)(value & 0xff);
    value >>= 8;
  }
}

// The same cut to n bytes in the other order: 0x1234 in two bytes is stored as 0x34, 0x12.
void number_to_chars_littleendian(char* buffer, valueT value, int n) {
  if (n <= 0) as_internal_error();
  while (n--) {
    *buffer++ = (char)(value & 0xff);
    value >>= 8;
  }
}

// ---- Relaxation and sizing ----

addressT relax_align(addressT address, int power) {
  // The distance to the next multiple of 2 to the power. With power 3 the mask is 7, and address
  // 13 gives (13 + 7) & ~7 = 16, so 3 bytes. Address 16 gives 0, and so does any address with
  // power 0.
  addressT mask = ~((~(addressT)0) << power);
  return ((address + mask) & ~mask) - address;
}

[[noreturn]] static void bad_frag_kind(const asm_frag* frag) {
  as_fatal(_("Case value %ld unexpected at line %d of file \"%s\"\n"), (long)frag->kind, __LINE__,
           "write");
}

// Padding an alignment frag needs at an address, honouring its maximum skip.
static addressT needed_align_padding(const asm_frag* frag, addressT address) {
  // In an alignment frag tail_offset holds the power of two and subtype the most bytes that may be
  // skipped, 0 for no limit. The limit is all or nothing: at address 0x1001 with power 4 the gap
  // is 15, and a limit of 8 yields no padding at all rather than 8 bytes.
  addressT padding = relax_align(address, (int)frag->tail_offset);
  if (frag->subtype != 0 && padding > frag->subtype) padding = 0;
  return padding;
}

// The padding laid out: the pattern repeats whole, so a gap it does not
// divide is cut to the multiple below, in every pass alike, so that the
// addresses behind it are where the bytes go.  The shortfall is reported
// once, on the final addresses, when the section is sized.
static addressT align_padding(const asm_frag* frag, addressT address) {
  addressT padding = needed_align_padding(frag, address);
  // A gap of 6 with a 4-byte pattern lays out 4 bytes, and size_seg reports the 2 left over.
  if (frag->var_size > 1) padding -= padding % (addressT)frag->var_size;
  return padding;
}

// Frags of a chain sit in pool chunks of a few kilobytes anywhere in the
// heap, and debug sections have one per LEB128 datum: following the links
// waits for each frag in turn, several times per pass.  The chain is read
// once into an array; the walks over the array fetch frags, and the symbols
// whose values they need, a few places ahead.
static void prefetch_ahead(const std::vector<asm_frag*>& frags, size_t i) {
  // The symbol is fetched from a nearer frag on purpose: that frag was itself requested eight
  // steps earlier, so reading its tail_symbol should not have to wait for memory.
  constexpr size_t frag_distance = 16, symbol_distance = 8;
  if (i + frag_distance < frags.size()) __builtin_prefetch(frags[i + frag_distance]);
  if (i + symbol_distance < frags.size() && frags[i + symbol_distance]->tail_symbol)
    __builtin_prefetch(frags[i + symbol_distance]->tail_symbol);
}

// Gives the frags of one section their addresses in two stages: a first walk with estimated sizes,
// then repeated walks that carry growth forward until nothing grows. The result tells whether any
// address differs from the one left by the previous call, since symbols of other sections may
// depend on it. `pass` is the number of the round over all sections; before round 2, values that
// look impossible are put off instead of reported, as they may still settle.
bool relax_segment(asm_frag* first, olib_section* section, int pass) {
  subseg_change(section, 0);
  std::vector<asm_frag*> frags;
  for (asm_frag* frag = first; frag; frag = frag->next) frags.push_back(frag);
  addressT address = 0;
  unsigned region = 0;
  unsigned long count = 0;
  for (size_t i = 0; i < frags.size(); ++i, ++count) {
    asm_frag* frag = frags[i];
    prefetch_ahead(frags, i);
    // The region number rises after each alignment and .org, so two frags with the same number
    // have no such frag between them. Growth in front of them moves both by the same amount.
    frag->region = region;
    // All markers start equal and each walk flips a frag's marker as it reaches it. A frag whose
    // marker differs from that of the frag being walked has therefore not had this walk's stretch
    // added yet.
    frag->relax_marker = 0;
    frag->address = address;
    address += (addressT)frag->fixed_size;
    switch (frag->kind) {
      case relax_state_fill:
        address += (addressT)(frag->tail_offset * frag->var_size);
        break;
      case relax_state_align:
      case relax_state_align_code:
      case relax_state_align_test: {
        address += align_padding(frag, address);
        ++region;
        break;
      }
      // Takes no room in the first walk. The target may rest on a symbol whose address is not
      // assigned yet, so the second stage provides the gap.
      case relax_state_org:
        ++region;
        break;
      case relax_state_space:
      case relax_state_space_nop:
        break;
      case relax_state_machine_dependent:
        if (frag->tail_symbol) resolve_symbol_value(frag->tail_symbol);
        address += (addressT)md_estimate_size_before_relax(frag, section);
        break;
      // Starts at the shortest length, one byte. Until size_seg converts the frag, tail_offset
      // holds its current length rather than a repeat count, and the walks below grow it from
      // there.
      case relax_state_leb128:
        frag->tail_offset = 1;
        address += 1;
        break;
      case relax_state_cfa:
        address += (addressT)(offsetT)eh_frame_estimate_size_before_relax(frag);
        break;
      case relax_state_dwarf2dbg:
        address += (addressT)(offsetT)dwarf2dbg_estimate_size_before_relax(frag);
        break;
      default:
        bad_frag_kind(frag);
    }
  }

  bool again = false;
  // The bound on the walks is the square of the number of frags, so 3 frags may take 9 walks. If
  // the square does not fit, which the division shows, the plain count is used.
  unsigned long max_iterations = count * count;
  if (count != 0 && max_iterations / count != count) max_iterations = count;
  unsigned leb128_guard = 0;
  bool stretched;
  do {
    // The sum of all growth met so far in this walk. Each frag is moved by it when reached, so one
    // walk carries a change to the end of the section.
    offsetT stretch = 0;
    stretched = false;
    for (size_t i = 0; i < frags.size(); ++i) {
      asm_frag* frag = frags[i];
      prefetch_ahead(frags, i);
      frag->relax_marker ^= 1;
      addressT was = frag->address;
      frag->address += (addressT)stretch;
      offsetT growth = 0;
      switch (frag->kind) {
        case relax_state_fill:
        case relax_state_machine_dependent:
          break;
        case relax_state_align:
        case relax_state_align_code:
        case relax_state_align_test: {
          // The old padding is recomputed from the address before the move, the new one from the
          // address after it. With 8-byte alignment and a fixed part that ended at 0x14, the
          // padding was 4. A stretch of 2 moves the end to 0x16, the padding becomes 2 and growth
          // is -2. The stretch drops to 0 and nothing behind the alignment moves.
          addressT old_pad = align_padding(frag, was + (addressT)frag->fixed_size);
          addressT new_pad = align_padding(frag, frag->address + (addressT)frag->fixed_size);
          growth = (offsetT)(new_pad - old_pad);
          // The guard gets here on the third walk in a row where a LEB128 changes and an alignment
          // absorbs it. From 0, the first walk gives 16, 32 and, at its end, 33; the second 49, 65
          // and 66. In the third the LEB128 makes it 82, which has bit 16 set and a low part of 2.
          if (growth < 0 && (leb128_guard & 16) && (leb128_guard & 15) >= 2) {
            // A LEB128 that keeps changing length in front of this alignment
            // could make the section flip between two layouts; a fixed run of
            // padding behind the alignment breaks the cycle.
            obstack* pool = &seg_info(section)->chains->pool;
            offsetT var = frag->var_size > 0 ? frag->var_size : 1;
            auto* filler = static_cast<asm_frag*>(
                obstack_allocate(pool, sizeof(asm_frag) + (size_t)var));
            memcpy(filler, frag, sizeof(asm_frag));
            // The copy has no fixed part, so its pattern has to sit at the very start of its
            // bytes, where the original keeps it behind the fixed part.
            memcpy(filler->bytes, frag->bytes + frag->fixed_size, (size_t)var);
            filler->kind = relax_state_fill;
            filler->fixed_size = 0;
            filler->var_size = var;
            // The filler spans exactly one alignment unit, so what follows stays aligned. With
            // power 4 and a 4-byte pattern it is 4 copies. A 3-byte pattern gives 5 copies, only
            // 15 bytes, so 16 copies of one byte are used instead.
            offsetT span = (offsetT)1 << frag->tail_offset;
            filler->tail_offset = span / var;
            if (filler->tail_offset * var != span) {
              filler->tail_offset = span;
              filler->var_size = 1;
            }
            filler->tail_symbol = nullptr;
            // The mapping symbols stay with the alignment frag that placed
            // them; the run of padding has none of its own.
            filler->tc_frag_data.first_map = nullptr;
            filler->tc_frag_data.last_map = nullptr;
            filler->next = frag->next;
            frag->next = filler;
            // The array must match the linked chain, and the filler must be visited next in this
            // same walk. Its address and marker are therefore set as those of a frag not yet
            // reached.
            frags.insert(frags.begin() + (std::ptrdiff_t)i + 1, filler);
            // The run can be as long as the largest alignment, so the sums
            // wrap as addresses do rather than overflow.
            growth = wrapping_add(growth, (valueT)filler->tail_offset * (valueT)filler->var_size);
            // When the walk reaches the filler it adds the stretch, which by then includes this
            // growth. Both are taken off here so that the filler ends up right behind the new
            // padding.
            filler->address = frag->address + (addressT)frag->fixed_size + new_pad -
                              (addressT)wrapping_add(stretch, (valueT)growth);
            filler->relax_marker ^= 1;
          }
          break;
        }
        case relax_state_org: {
          // The frag asks for an address, not a size. The next frag has not been moved in this
          // walk, so the stretch is added to its address first, and growth is what it lacks to the
          // target. With the next frag at 0x20 and a target of 0x40 growth is 0x20; the following
          // walk finds 0x40 and grows no more.
          offsetT target = frag->tail_offset;
          if (frag->tail_symbol) target = wrapping_add(target, resolve_symbol_value(frag->tail_symbol));
          offsetT after = frag->next ? wrapping_add(stretch, frag->next->address)
                                     : (offsetT)frag->address;
          growth = wrapping_add(target, -(valueT)after);
          if ((offsetT)(frag->address + (addressT)frag->fixed_size) > target) {
            growth = 0;
            // The target can depend on symbols of sections that are still moving. In the first two
            // rounds another round is requested with no growth; only from round 2 on is it an
            // error.
            if (pass < 2) {
              again = true;
              break;
            }
            as_bad_where(frag->file, frag->line, _("attempt to move .org backwards"));
            // The frag keeps the room it had, filled with its fill byte, so
            // that nothing moves and the message is not repeated.
            offsetT room = wrapping_add(after, -(frag->address + (addressT)frag->fixed_size));
            frag->kind = relax_state_fill;
            frag->var_size = 1;
            frag->tail_offset = room > 0 ? room : 0;
            frag->tail_symbol = nullptr;
          }
          break;
        }
        case relax_state_space:
        case relax_state_space_nop:
          if (frag->tail_symbol) {
            asm_symbol* symbol = frag->tail_symbol;
            offsetT value = (offsetT)resolve_symbol_value(symbol);
            if (S_GET_SEGMENT(symbol) != absolute_section || S_IS_COMMON(symbol) ||
                !S_IS_DEFINED(symbol)) {
              as_bad_where(frag->file, frag->line,
                           _(".space, .nops or .fill specifies non-absolute value"));
              // Without its symbol the frag asks for no more growth and keeps the room it has, and
              // the message appears once instead of on each walk.
              frag->tail_symbol = nullptr;
            } else if (value < 0) {
              if (pass < 2) {
                again = true;
              } else {
                as_warn_where(frag->file, frag->line,
                              _(".space, .nops or .fill with negative value, ignored"));
                frag->tail_symbol = nullptr;
              }
            } else if (frag->next) {
              // The symbol counts copies of the pattern.  A count whose bytes
              // do not fit is held at the largest multiple that does, far
              // past the bound checked once the section is sized.
              offsetT most = INT64_MAX / frag->var_size;
              offsetT bytes = (value > most ? most : value) * frag->var_size;
              // Both addresses are taken as they were before this walk's stretch: `was` for this
              // frag, and the next frag not reached yet. Using the moved address of this frag
              // would count the stretch as growth of the frag.
              growth = (offsetT)(was + (addressT)frag->fixed_size + (addressT)bytes -
                                 frag->next->address);
            }
          }
          break;
        // The length follows the value, and the value may be a distance that depends on other
        // lengths. A value of 300 needs two bytes, so the first walk grows the frag by 1 from its
        // starting length. The length may also shrink again, which is what the guard above watches
        // for.
        case relax_state_leb128: {
          valueT value = frag->tail_symbol ? resolve_symbol_value(frag->tail_symbol) : 0;
          int size = (int)sizeof_leb128(value, (int)frag->subtype);
          growth = size - frag->tail_offset;
          frag->tail_offset = size;
          break;
        }
        case relax_state_cfa:
          growth = eh_frame_relax_frag(frag);
          break;
        case relax_state_dwarf2dbg:
          growth = dwarf2dbg_relax_frag(frag);
          break;
        default:
          bad_frag_kind(frag);
      }
      if (growth != 0) {
        // Growth belongs to what comes behind the frag, so it is added after the frag's own
        // address was set. Any change calls for another walk, even when the total returns to 0.
        stretch = wrapping_add(stretch, (valueT)growth);
        stretched = true;
        // A step of 16 flips bit 16: the LEB128 sets it, and the alignment that brings the stretch
        // back to 0 clears it again. Growth of another kind, or at another moment, is not this
        // cycle and starts the guard over.
        if (frag->kind == relax_state_leb128)
          leb128_guard += 16;
        else if (is_align_kind(frag->kind) && (leb128_guard & 16) && stretch == 0)
          leb128_guard += 16;
        else
          leb128_guard = 0;
      }
    }
    // A walk that ended with the LEB128's change fully absorbed adds 1, so the low four bits count
    // such walks in a row.
    if (stretch == 0 && !(leb128_guard & 16) && leb128_guard >= 16)
      leb128_guard += 1;
    else
      leb128_guard = 0;
    if (stretched && --max_iterations == 0)
      as_fatal(_("Infinite loop encountered whilst attempting to compute the addresses of "
                 "symbols in section %s"),
               section->name);
  } while (stretched);

  // Addresses are compared with those of the previous round rather than watched for movement
  // during the walks, because each round begins from estimates and moves frags even when it ends
  // where the last one did.
  for (asm_frag* frag : frags) {
    if (frag->address != frag->last_address) {
      frag->last_address = frag->address;
      again = true;
    }
  }
  return again;
}

// Closes the open frag of every subsection. It must run before the chains are joined, since it
// switches to each subsection and may add an alignment at its end.
void subsegs_finish_section(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info) return;
  for (asm_frchain* chain = info->chains; chain; chain = chain->next) {
    subseg_set(section, chain->subsection);
    if (had_errors()) do_not_pad_sections_to_alignment = 1;
    int power = 0;
    // For a mergeable section the alignment is the largest power of two that divides the entry
    // size: 24 is halved to 12, 6 and 3, giving power 3. An entry size of 0 is left out, as the
    // loop would never find a set bit.
    if ((section->flags & SEC_MERGE) && olib_rare(section).entsize != 0) {
      uint32_t size = olib_rare(section).entsize;
      while (!(size & 1)) {
        size >>= 1;
        ++power;
      }
    }
    if (subseg_text_p(section))
      frag_align_code(power, 0);
    else
      frag_align(power, 0, 0);
    // The subsection ends in an empty frag that is no longer open. Its address marks the end of
    // the data before it, and size_seg relies on this when it pads the section.
    frag_wane(frag_now);
    frag_now->fixed_size = 0;
  }
}

// Turns the relaxed frags into plain fills and sets the section's flags and size. It needs final
// addresses, because the room for an alignment, .org or .space is recorded nowhere but in the
// distance between a frag and the next. Apart from .nops fills, which keep a kind of their own,
// write_contents then meets only relax_state_fill.
void size_seg(olib_section* section) {
  subseg_change(section, 0);
  asm_segment_info* info = seg_info(section);
  addressT size = 0;
  asm_frag* last = nullptr;
  asm_frag* before_last = nullptr;
  if (info && info->chains) {
    for (asm_frag* frag = info->chains->root; frag; frag = frag->next) {
      switch (frag->kind) {
        case relax_state_align:
        case relax_state_align_code:
        case relax_state_align_test:
        case relax_state_org:
        case relax_state_space:
          // Relaxation used the gap already cut to whole patterns, so the uncut gap is worked out
          // again here to see whether something was left over.
          if (is_align_kind(frag->kind) && frag->var_size > 1) {
            addressT padding =
                needed_align_padding(frag, frag->address + (addressT)frag->fixed_size);
            if (padding % (addressT)frag->var_size != 0)
              as_bad_where(frag->file, frag->line,
                           ngettext("alignment padding (%lu byte) not a multiple of %ld",
                                    "alignment padding (%lu bytes) not a multiple of %ld",
                                    padding),
                           (unsigned long)padding, (long)frag->var_size);
          }
          // The target handles the frag before the gap is measured, as the lines below read
          // fixed_size and var_size afresh.
          aarch64_handle_align(frag);
          [[fallthrough]];
        case relax_state_space_nop: {
          offsetT count = 0;
          if (frag->next) {
            // What lies between the end of the fixed part and the next frag is the fill. For a
            // frag at 0x10 with 4 fixed bytes, the next one at 0x20 and a 4-byte pattern, the gap
            // is 12 and the count 3. The last frag has no next one and gets no fill.
            offsetT gap = (offsetT)(frag->next->address - frag->address - (addressT)frag->fixed_size);
            count = frag->var_size > 0 ? gap / frag->var_size : 0;
          }
          if (count < 0) {
            as_bad_where(frag->file, frag->line, _("attempt to .org/.space/.nops backwards? (%ld)"),
                         (long)count);
            count = 0;
          }
          frag->tail_offset = count;
          frag->kind = frag->kind == relax_state_space_nop ? relax_state_fill_nop : relax_state_fill;
          break;
        }
        case relax_state_fill:
        case relax_state_fill_nop:
          break;
        case relax_state_leb128: {
          asm_symbol* symbol = frag->tail_symbol;
          valueT value = 0;
          if (symbol) {
            if (!S_IS_DEFINED(symbol))
              as_bad_where(frag->file, frag->line, _("leb128 operand is an undefined symbol: %s"),
                           S_GET_NAME(symbol));
            value = resolve_symbol_value(symbol);
          }
          int length = (int)sizeof_leb128(value, (int)frag->subtype);
          // The frag reserved ten bytes; the value was sized to fit them.
          if (length > 10) as_internal_error();
          // The bytes join the fixed part and the variable part is emptied, so the writer does not
          // also repeat them as a pattern. The length is computed anew from the final value, and
          // tail_offset stops being a length here.
          output_leb128(frag->bytes + frag->fixed_size, value, (int)frag->subtype);
          frag->fixed_size += length;
          frag->kind = relax_state_fill;
          frag->var_size = 0;
          frag->tail_offset = 0;
          frag->tail_symbol = nullptr;
          break;
        }
        case relax_state_machine_dependent:
          md_convert_frag(stdoutput, section, frag);
          break;
        case relax_state_cfa:
          eh_frame_convert_frag(frag);
          break;
        case relax_state_dwarf2dbg:
          dwarf2dbg_convert_frag(frag);
          break;
        default:
          bad_frag_kind(frag);
      }
      // The bound is tested by division because the product of count and pattern size could
      // overflow. The count is then cleared so that the phase can go on to report other errors.
      if (frag->var_size > 0 && frag->tail_offset > max_fill_bytes / frag->var_size) {
        as_bad_where(frag->file, frag->line, _("size value for space directive too large: %lx"),
                     (unsigned long)((valueT)frag->tail_offset * (valueT)frag->var_size));
        frag->tail_offset = 0;
      }
      before_last = last;
      last = frag;
    }
    if (last) size = last->address + (addressT)last->fixed_size;
  }

  uint32_t flags = section->flags;
  // No frag gave this section any bytes, but it already has a size and contents; both are left as
  // they are.
  if (size == 0 && section->size != 0 && (flags & SEC_HAS_CONTENTS)) return;
  if (size != 0 && !(info && info->bss)) flags |= SEC_HAS_CONTENTS;
  // write_relocs sets SEC_RELOC again if it really stores relocations for the section.
  flags &= ~(uint32_t)SEC_RELOC;
  if (!obj_set_section_flags(section, flags)) as_internal_error();

  addressT new_size = do_not_pad_sections_to_alignment ? size : md_section_align(section, size);
  if (!olib_set_section_size(section, new_size)) as_internal_error();
  if (new_size < size) as_internal_error();
  // The padding up to the section's alignment becomes extra copies in the frag before the last, as
  // the last one is only the end marker and moves to the new end. From size 10 to 12 with a
  // one-byte pattern, 2 copies are added. That frag must have a pattern that divides the padding.
  if (new_size > size && last) {
    if (!before_last || before_last->var_size == 0 ||
        (new_size - size) % (addressT)before_last->var_size != 0)
      as_internal_error();
    last->address = new_size;
    before_last->tail_offset += (offsetT)((new_size - size) / (addressT)before_last->var_size);
  }
  aarch64_frob_section(section);
}

// ---- Symbols in fix-ups ----

static bool is_ordinary_section(olib_section* section) {
  // Only in such a section is a symbol's value an address that can be subtracted from another one
  // or used as a place to relocate.
  return section && section != absolute_section && section != undefined_section &&
         section != reg_section && section != expr_section;
}

// A section counts as link-once by its flag or by the 13-character name prefix alone.
static bool is_link_once(olib_section* section) {
  return (section->flags & SEC_LINK_ONCE) || strncmp(section->name, ".gnu.linkonce", 13) == 0;
}

// Replaces local symbols in fix-ups by the symbol of their section plus an offset, so that the
// labels themselves need not reach the symbol table. A label at 0x40 with offset 4 becomes the
// section symbol with offset 0x44. Each `continue` after the lookup of an equated name is a case
// where the named symbol has to stay.
static void adjust_reloc_syms(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info) return;
  for (asm_fix* fix = info->fix_head; fix; fix = fix->fx_next) {
    if (fix->fx_done || !fix->fx_addsy) continue;
    resolve_symbol_value(fix->fx_addsy);
    if (fix->fx_subsy) resolve_symbol_value(fix->fx_subsy);
    asm_symbol* symbol = fix->fx_addsy;
    // Equated symbols that must stay relocations lead to what they stand for.
    for (int depth = 0; depth < 1000; ++depth) {
      // With x equated to y + 4 and y undefined, a fix-up on x moves to y and its offset grows by
      // 4. The limit of 1000 steps ends the walk for names equated in a circle.
      if (!symbol_equated_reloc_p(symbol) && !S_IS_WEAKREFR(symbol)) break;
      asm_expression* value = symbol_get_value_expression(symbol);
      if (!value->add_symbol || value->add_symbol == symbol) break;
      fix->fx_offset += value->add_number;
      symbol = value->add_symbol;
      fix->fx_addsy = symbol;
    }
    // The symbol's value is its offset within the common block, so that goes into the offset and
    // the fix-up refers to the block's symbol.
    if (symbol_mri_common_p(symbol)) {
      fix->fx_offset += (offsetT)S_GET_VALUE(symbol);
      fix->fx_addsy = symbol_get_value_expression(symbol)->add_symbol;
      continue;
    }
    // Global and weak symbols keep their name even in a difference such as
    // `sym - .': the definition that counts may be another module's.
    if (S_FORCE_RELOC(symbol, 1)) continue;
    // A difference the resolver cannot reduce keeps its symbols, so that
    // its message names what the source wrote.
    if (fix->fx_subsy) {
      olib_section* sub_section = S_GET_SEGMENT(fix->fx_subsy);
      if (sub_section != section && sub_section != absolute_section &&
          sub_section != S_GET_SEGMENT(symbol))
        continue;
    }
    if (symbol_section_p(symbol)) continue;
    olib_section* symbol_section = S_GET_SEGMENT(symbol);
    if (!symbol_section) as_internal_error();
    // An expression left unresolved (its error already reported) has no
    // section symbol to stand for it.
    if (symbol_section == absolute_section || symbol_section == reg_section ||
        symbol_section == expr_section)
      continue;
    // The linker may drop this copy of a link-once section in favour of another one. A reference
    // by name then finds the surviving copy, while a section offset would point into the dropped
    // one.
    if (symbol_section != section && !S_IS_LOCAL(symbol) && is_link_once(symbol_section)) continue;
    // The linker moves the entries of a mergeable section one by one. The section symbol plus the
    // label's own value still identifies an entry, but with a further offset added the place could
    // belong to a different entry.
    if ((symbol_section->flags & SEC_MERGE) && (fix->fx_offset != 0 || fix->fx_subsy)) continue;
    // Relocations for thread-local data refer to a thread-local symbol, so the label is kept.
    if (symbol_section->flags & SEC_THREAD_LOCAL) continue;
    fix->fx_offset = wrapping_add(fix->fx_offset, S_GET_VALUE(symbol));
    fix->fx_addsy = section_symbol(symbol_section);
  }
}

// Reduces each fix-up as far as the final addresses allow and passes the value to the target.
// `value` is what goes into the field, while fx_offset keeps what a relocation would need as its
// addend; the two part where a pc-relative base is involved. It runs after adjust_reloc_syms and
// before symbol_loop, which reads the marks made here.
static void fix_segment(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info) return;
  if (info->fix_head && !abs_section_sym) abs_section_sym = section_symbol(absolute_section);
  olib_section* last_add_section = absolute_section;
  for (asm_fix* fix = info->fix_head; fix; fix = fix->fx_next) {
    offsetT value = fix->fx_offset;
    if (fix->fx_addsy) {
      resolve_symbol_value(fix->fx_addsy);
      last_add_section = S_GET_SEGMENT(fix->fx_addsy);
    }
    if (fix->fx_subsy) {
      resolve_symbol_value(fix->fx_subsy);
      olib_section* sub_section = S_GET_SEGMENT(fix->fx_subsy);
      if (fix->fx_addsy && S_GET_SEGMENT(fix->fx_addsy) == sub_section &&
          !S_FORCE_RELOC(fix->fx_addsy, 0) && !S_FORCE_RELOC(fix->fx_subsy, 0) &&
          is_ordinary_section(sub_section)) {
        // Both symbols move together, so the difference is a plain number. With symbols at 0x30
        // and 0x10 and offset 4 the value is 0x24, and the fix-up has no symbol left.
        value = wrapping_add(value, S_GET_VALUE(fix->fx_addsy) - S_GET_VALUE(fix->fx_subsy));
        fix->fx_offset = value;
        fix->fx_addsy = nullptr;
        fix->fx_subsy = nullptr;
      } else if (sub_section == absolute_section && !S_FORCE_RELOC(fix->fx_subsy, 0)) {
        value = wrapping_add(value, -S_GET_VALUE(fix->fx_subsy));
        fix->fx_offset = value;
        fix->fx_subsy = nullptr;
      } else if (sub_section == section && !S_FORCE_RELOC(fix->fx_subsy, 0)) {
        // Subtracting a place in this section is the same as being relative to the fix-up's own
        // place with an adjusted offset. For a word at 0x18 holding `ext - here`, with `here` at
        // 0x10, the offset becomes 0 - 0x10 + 0x18 = 8, since ext - 0x10 equals ext + 8 - 0x18.
        value = wrapping_add(value, -S_GET_VALUE(fix->fx_subsy));
        const asm_fix_dot* dot = fix_dot(fix);
        fix->fx_offset = wrapping_add(wrapping_add(value, dot->value),
                                      dot->frag ? dot->frag->address : 0);
        // The base is added in advance because the pc-relative step further down takes it off
        // again; the two cancel for a fix-up that only becomes pc-relative here.
        if (!fix->fx_pcrel) value = wrapping_add(value, (valueT)md_pcrel_from_section(fix, section));
        fix->fx_pcrel = 1;
        fix->fx_subsy = nullptr;
      } else if (fix->fx_r_type != OLIB_RELOC_GPREL16 && fix->fx_r_type != OLIB_RELOC_GPREL32) {
        as_bad_where(fix->fx_file, fix->fx_line,
                     _("can't resolve `%s' {%s section} - `%s' {%s section}"),
                     fix->fx_addsy ? S_GET_NAME(fix->fx_addsy) : "0",
                     fix->fx_addsy ? S_GET_SEGMENT(fix->fx_addsy)->name : last_add_section->name,
                     S_GET_NAME(fix->fx_subsy), sub_section->name);
      }
    }
    if (fix->fx_addsy) {
      olib_section* add_section = S_GET_SEGMENT(fix->fx_addsy);
      if (add_section == section && !S_FORCE_RELOC(fix->fx_addsy, 0) && fix->fx_pcrel &&
          !aarch64_force_relocation(fix) && fix->fx_r_type != OLIB_RELOC_64 &&
          fix->fx_r_type != OLIB_RELOC_32) {
        // Target and place are in the same section, so the distance is known now. With a label at
        // 0x50 and a base of 0x20 the value is 0x30. Clearing fx_pcrel keeps the step below from
        // taking the base off a second time.
        value = wrapping_add(value, S_GET_VALUE(fix->fx_addsy));
        fix->fx_offset = value;
        value = wrapping_add(value, -(valueT)md_pcrel_from_section(fix, section));
        fix->fx_pcrel = 0;
        fix->fx_addsy = nullptr;
      } else if (add_section == absolute_section && !S_FORCE_RELOC(fix->fx_addsy, 0) &&
                 !aarch64_force_relocation(fix)) {
        // An absolute symbol is just a number, and it is folded into the value. The fix-up may
        // still be pc-relative, which the next step deals with.
        value = wrapping_add(value, S_GET_VALUE(fix->fx_addsy));
        fix->fx_offset = value;
        fix->fx_addsy = nullptr;
      }
    }
    if (fix->fx_pcrel) {
      value = wrapping_add(value, -(valueT)md_pcrel_from_section(fix, section));
      // A pc-relative reference to a fixed address depends on where the section is placed, so it
      // needs a relocation, and that needs a symbol.
      if (!fix->fx_done && !fix->fx_addsy) fix->fx_addsy = abs_section_sym;
    }
    // The target gets the address of the value and may change it, so the range check further down
    // sees the changed one. Whether the fix-up is finished is read from fx_done only after this
    // call.
    if (!fix->fx_done) md_apply_fix(fix, &value, section);
    if (!fix->fx_done) {
      if (!fix->fx_addsy) fix->fx_addsy = abs_section_sym;
      // symbol_loop drops local symbols without this mark, and a relocation would then refer to a
      // symbol that is not in the table.
      symbol_mark_used_in_reloc(fix->fx_addsy);
      if (fix->fx_subsy) symbol_mark_used_in_reloc(fix->fx_subsy);
    }
    if (!fix->fx_no_overflow && fix->fx_size != 0 && fix->fx_size < 8) {
      // The bits above the field must be all 0 or all 1, so small negative values pass. For two
      // unsigned bytes the mask starts at bit 16: 0x12345 leaves 0x10000 and is refused, while -1
      // leaves all ones and fits. A signed field moves the mask down one bit, so one signed byte
      // takes -128 but not 200. Eight-byte fields are left out, as their shift could reach the
      // full width of the type.
      valueT mask = ~(valueT)0 << (8 * fix->fx_size - (fix->fx_signed ? 1 : 0));
      if (((valueT)value & mask) != 0 && ((valueT)value & mask) != mask) {
        char value_text[50], address_text[50];
        if ((valueT)value > 1000)
          sprint_value(value_text, (valueT)value);
        else
          snprintf(value_text, sizeof value_text, "%ld", (long)value);
        sprint_value(address_text, fix->fx_frag->address + fix->fx_where);
        as_bad_where(fix->fx_file, fix->fx_line,
                     ngettext("value of %s too large for field of %d byte at %s",
                              "value of %s too large for field of %d bytes at %s", fix->fx_size),
                     value_text, fix->fx_size, address_text);
      }
    }
  }
}

// ---- Explicit relocation requests ----

static void resolve_reloc_expr_symbols() {
  // Turns each request from the `u.a` form into the `u.b` form. It must run once, and before the
  // build notes are made, because create_note_reloc adds requests that are in the second form
  // already. The 64-bit case of the mask is separate because a shift by the full width is
  // undefined.
  unsigned bits = obj_bits_per_address(stdoutput);
  valueT address_mask = bits >= 64 ? ~(valueT)0 : ((valueT)1 << bits) - 1;
  for (asm_reloc_request* r = reloc_list; r; r = r->next) {
    olib_section* place_section = nullptr;
    offsetT offset = 0;
    asm_symbol* place = r->u.a.offset_sym;
    resolve_symbol_value(place);
    asm_expression* e = symbol_get_value_expression(place);
    // The place may be written as a label plus a number. One step leads from the expression to the
    // label, whose own value must by then be a constant, that is, an offset in its section.
    if (e->op == op_symbol) {
      offset = e->add_number;
      place = e->add_symbol;
      if (place) {
        resolve_symbol_value(place);
        if (symbol_get_value_expression(place)->op != op_constant) place = nullptr;
      }
    } else if (e->op != op_constant) {
      place = nullptr;
    }
    if (place) place_section = S_GET_SEGMENT(place);
    // A request without a place keeps a null section, so write_relocs never takes it up; the error
    // has been reported.
    if (!place || !is_ordinary_section(place_section)) {
      as_bad_where(r->file, r->line, _("invalid offset expression"));
      place_section = nullptr;
    } else {
      offset += (offsetT)S_GET_VALUE(place);
    }

    offsetT addend = r->u.a.addend;
    asm_symbol* symbol = r->u.a.sym;
    const olib_howto* howto = r->u.a.howto;
    if (symbol) {
      resolve_symbol_value(symbol);
      asm_expression* se = symbol_get_value_expression(symbol);
      if (se->op == op_symbol && se->add_symbol) {
        addend += se->add_number;
        symbol = se->add_symbol;
        resolve_symbol_value(symbol);
        se = symbol_get_value_expression(symbol);
      }
      if (se->op != op_constant) {
        as_bad_where(r->file, r->line, _("invalid reloc expression"));
        place_section = nullptr;
      } else if (place_section) {
        // A local symbol is replaced by its section's symbol, as adjust_reloc_syms does for
        // fix-ups: a symbol at 0x20 with addend 4 becomes the section symbol with addend 0x24.
        // Mergeable sections with an addend and thread-local sections keep the symbol here too.
        if (!S_IS_EXTERNAL(symbol) && !S_IS_WEAK(symbol) && !symbol_section_p(symbol) &&
            (place_section->use_rela ||
             (howto->partial_inplace &&
              (!howto->pc_relative || howto->src_mask == address_mask)))) {
          olib_section* symbol_section = S_GET_SEGMENT(symbol);
          if (!((symbol_section->flags & SEC_MERGE) && addend != 0) &&
              !(symbol_section->flags & SEC_THREAD_LOCAL) && seg_info(symbol_section)) {
            addend += (offsetT)S_GET_VALUE(symbol);
            symbol = section_symbol(symbol_section);
          }
        }
        symbol_mark_used_in_reloc(symbol);
      }
    }
    if (!symbol) {
      if (!abs_section_sym) abs_section_sym = section_symbol(absolute_section);
      symbol = abs_section_sym;
    }
    // `u.a` and `u.b` share storage, so everything needed from the first form was copied to locals
    // above. Nothing may be read from `u.a` after this point.
    r->u.b.sec = place_section;
    r->u.b.s = symbol_get_olibsym(symbol);
    // The relocation points into its own request, so the request has to stay where it is until the
    // library has written the file.
    r->u.b.r.sym_ptr_ptr = &r->u.b.s;
    r->u.b.r.address = (uint64_t)offset;
    r->u.b.r.addend = addend;
    r->u.b.r.howto = howto;
  }
}

static void install_reloc(olib_section* section, olib_reloc* reloc, asm_frag* frag, const char* file,
                          unsigned line) {
  olib_symbol* symbol = *reloc->sym_ptr_ptr;
  olib_symbol* absolute_symbol = abs_section_sym ? symbol_get_olibsym(abs_section_sym) : nullptr;
  // hand_over_symbols sets SYM_KEEP on the symbols it puts into the table. A symbol without it was
  // taken off the chain earlier and cannot be named by a relocation.
  if (symbol && !(symbol->flags & SYM_KEEP) && symbol != absolute_symbol)
    as_bad_where(file, line, _("redefined symbol cannot be used on reloc"));
  const char* error_text = nullptr;
  olib_reloc_status status =
      olib_install_relocation(stdoutput, reloc, frag->bytes, frag->address, section, &error_text);
  switch (status) {
    case olib_reloc_ok:
      break;
    case olib_reloc_overflow:
      as_bad_where(file, line, _("relocation overflow"));
      break;
    case olib_reloc_outofrange:
      as_bad_where(file, line, _("relocation out of range"));
      break;
    default:
      as_fatal(_("%s:%u: bad return from olib_install_relocation: %x"), file, line, status);
  }
}

// Finds the frag whose fixed part holds an address. Requests mostly come in rising order, so the
// search starts at the last frag found and falls back to the start of the section. An address
// inside a frag wins; only if there is none does one exactly at the end of a frag count. A null
// `from` makes the first walk empty.
static asm_frag* find_frag_for(olib_section* section, asm_frag* from, addressT address) {
  asm_segment_info* info = seg_info(section);
  asm_frag* first = info->chains ? info->chains->root : nullptr;
  for (asm_frag* start : {from, first}) {
    for (asm_frag* frag = start; frag; frag = frag->next)
      if (address >= frag->address && address < frag->address + (addressT)frag->fixed_size)
        return frag;
  }
  for (asm_frag* frag = first; frag; frag = frag->next)
    if (frag->address + (addressT)frag->fixed_size == address) return frag;
  return nullptr;
}

// Collects the relocations of a section from its unfinished fix-ups and its explicit requests,
// merged by address, and hands them to the library. The frags still hold their bytes at this
// point, since installing a relocation may change them; compression and writing come later.
static void write_relocs(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info) return;
  unsigned count = 0;
  for (asm_fix* fix = info->fix_head; fix; fix = fix->fx_next)
    if (!fix->fx_done) ++count;
  // This section's requests, taken out of the list in source order.
  asm_reloc_request* pending = nullptr;
  for (asm_reloc_request** link = &reloc_list; *link;) {
    asm_reloc_request* r = *link;
    if (r->u.b.sec == section) {
      *link = r->next;
      // Each request goes to the front of `pending`, which reverses their order. New requests are
      // put at the head of reloc_list, newest first, so the oldest one ends up in front here.
      r->next = pending;
      pending = r;
      ++count;
    } else {
      link = &r->next;
    }
  }
  if (count == 0) return;
  // The library writes the relocations when the output is closed; they live
  // in the output's pool until then.
  auto** relocs = static_cast<olib_reloc**>(olib_zalloc(stdoutput, count * sizeof(olib_reloc*)));
  if (!relocs) as_fatal(_("virtual memory exhausted"));
  // The count above is an upper limit. Requests outside any frag and fix-ups for which the target
  // makes no relocation are skipped, so only `stored` entries are valid.
  unsigned stored = 0;
  asm_frag* last_frag = nullptr;
  auto place_request = [&](asm_reloc_request* r) {
    asm_frag* frag = find_frag_for(section, last_frag, r->u.b.r.address);
    if (!frag) {
      as_bad_where(r->file, r->line, _("reloc not within (fixed part of) section"));
      return;
    }
    last_frag = frag;
    relocs[stored++] = &r->u.b.r;
    install_reloc(section, &r->u.b.r, frag, r->file, r->line);
  };
  for (asm_fix* fix = info->fix_head; fix; fix = fix->fx_next) {
    if (fix->fx_done) continue;
    if (fix->fx_where + fix->fx_size > (uint64_t)fix->fx_frag->fixed_size)
      as_bad_where(fix->fx_file, fix->fx_line, _("internal error: fixup not contained within frag"));
    olib_reloc* reloc = tc_gen_reloc(section, fix);
    if (!reloc) continue;
    // Requests for lower addresses go out first; one at the same address follows the fix-up's
    // relocation. This yields one rising sequence as long as both inputs are rising themselves.
    while (pending && pending->u.b.r.address < reloc->address) {
      asm_reloc_request* r = pending;
      pending = pending->next;
      place_request(r);
    }
    relocs[stored++] = reloc;
    install_reloc(section, reloc, fix->fx_frag, fix->fx_file, fix->fx_line);
  }
  while (pending) {
    asm_reloc_request* r = pending;
    pending = pending->next;
    place_request(r);
  }
  if (stored) {
    olib_set_section_flags(section, section->flags | SEC_RELOC);
    stdoutput->target->set_reloc(stdoutput, section, relocs, stored);
  }
}

// ---- Contents ----

[[noreturn]] static void write_failed(const char* singular, const char* plural, long count,
                                      olib_section* section) {
  as_fatal(ngettext(singular, plural, (unsigned long)count), count, section->name,
           stdoutput->filename, obj_error_text());
}

// Hands the `repeat` copies of a fill's pattern to `take` in pieces of
// whole copies, at most 256 bytes each (a longer pattern one copy at a
// time): a fill of gigabytes costs a call per piece, not one per copy, and
// a short fill (most are an alignment's padding) only the copies it needs.
template <typename Take>
static void fill_pieces(const char* pattern, offsetT length, offsetT repeat, Take take) {
  if (length > 256) {
    for (offsetT i = 0; i < repeat; ++i) take(pattern, length);
    return;
  }
  char buffer[256];
  // With a 4-byte pattern repeated 100 times the buffer holds 64 copies. The first piece is 256
  // bytes and the second the remaining 36 copies, 144 bytes. The length must be greater than 0, as
  // it is a divisor.
  offsetT copies = std::min(256 / length, repeat);
  for (offsetT i = 0; i < copies; ++i) memcpy(buffer + i * length, pattern, (size_t)length);
  while (repeat > 0) {
    offsetT now = std::min(repeat, copies);
    take(buffer, now * length);
    repeat -= now;
  }
}

// Writes the frags one behind the other. The offset is the running sum of the sizes, not the
// frag's address, so the two agree only because size_seg turned every gap between frags into a
// repeat count.
static void write_contents(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info || !(section->flags & SEC_HAS_CONTENTS) || !info->chains) return;
  int64_t offset = 0;
  for (asm_frag* frag = info->chains->root; frag; frag = frag->next) {
    // Any other kind means that the frag was never sized, and its tail_offset would not be a
    // repeat count.
    if (frag->kind != relax_state_fill && frag->kind != relax_state_fill_nop) as_internal_error();
    if (frag->fixed_size > 0) {
      if (!olib_set_section_contents(stdoutput, section, frag->bytes, offset,
                                     (uint64_t)frag->fixed_size))
        write_failed(N_("can't write %ld byte to section %s of %s: '%s'"),
                     N_("can't write %ld bytes to section %s of %s: '%s'"), (long)frag->fixed_size,
                     section);
      offset += frag->fixed_size;
    }
    offsetT repeat = frag->tail_offset;
    offsetT length = frag->var_size;
    if (repeat <= 0 || length <= 0) continue;
    const char* pattern = frag->bytes + frag->fixed_size;
    std::vector<char> zeros;
    if (frag->kind == relax_state_fill_nop) {
      as_bad_where(frag->file, frag->line, _("unimplemented .nops directive"));
      zeros.assign(1, 0);
      pattern = zeros.data();
      length = 1;
    }
    fill_pieces(pattern, length, repeat, [&](const char* piece, offsetT size) {
      if (!olib_set_section_contents(stdoutput, section, piece, offset, (uint64_t)size))
        write_failed(N_("can't fill %ld byte in section %s of %s: '%s'"),
                     N_("can't fill %ld bytes in section %s of %s: '%s'"), (long)size, section);
      offset += size;
    });
  }
}

// ---- Debug-section compression ----

// Deflates the bytes a section's frags hold (fixed parts and their repeated
// fills) after `header` bytes of room in *out, whose size becomes the
// header's and the stream's.  The bytes reach zlib through a small buffer
// used again and again, never gathered whole, and only the part of the
// output zlib writes is touched: a debug-heavy source's sections are tens
// of megabytes.  False on any zlib failure or when deflating saves nothing
// (the section is then written as it is).
static bool deflate_section(olib_section* section, size_t header,
                            std::unique_ptr<unsigned char[]>* out, size_t* out_size) {
  // The total is taken first because it bounds the output buffer and is the size the result has to
  // beat.
  asm_frag* root = seg_info(section)->chains->root;
  uint64_t total = 0;
  for (asm_frag* frag = root; frag; frag = frag->next) {
    total += (uint64_t)frag->fixed_size;
    if (frag->var_size > 0 && frag->tail_offset > 0)
      total += (uint64_t)frag->tail_offset * (uint64_t)frag->var_size;
  }
  if (total > 0xffffffffu) return false;
  z_stream stream{};
  if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) != Z_OK) return false;
  // The output has room for the largest stream zlib can produce from this input, so deflate never
  // stops for lack of space and no loop is needed to drain it.
  const size_t capacity = header + deflateBound(&stream, (uLong)total) + 64;
  out->reset(new unsigned char[capacity]);
  stream.next_out = out->get() + header;
  stream.avail_out = (uInt)(capacity - header);
  constexpr size_t staging_size = 64 * 1024;
  std::unique_ptr<unsigned char[]> staging(new unsigned char[staging_size]);
  size_t staged = 0;
  bool ok = true;
  auto deflate_staged = [&](int flush) {
    stream.next_in = staging.get();
    stream.avail_in = (uInt)staged;
    int status = deflate(&stream, flush);
    // All staged input has to be taken up, or bytes would be lost when the buffer is reused.
    // Z_BUF_ERROR only says that no progress was possible and is no failure between blocks; the
    // last call must reach the end of the stream.
    ok = ok && stream.avail_in == 0 &&
         (flush == Z_FINISH ? status == Z_STREAM_END : status == Z_OK || status == Z_BUF_ERROR);
    staged = 0;
  };
  auto put = [&](const char* bytes, size_t length) {
    while (length > 0 && ok) {
      size_t now = std::min(length, staging_size - staged);
      memcpy(staging.get() + staged, bytes, now);
      staged += now;
      bytes += now;
      length -= now;
      // The buffer is emptied as soon as it is full, so each turn of the loop has room for at
      // least one byte and moves forward.
      if (staged == staging_size) deflate_staged(Z_NO_FLUSH);
    }
  };
  for (asm_frag* frag = root; frag && ok; frag = frag->next) {
    put(frag->bytes, (size_t)frag->fixed_size);
    if (frag->var_size > 0 && frag->tail_offset > 0)
      fill_pieces(frag->bytes + frag->fixed_size, frag->var_size, frag->tail_offset,
                  [&](const char* piece, offsetT size) { put(piece, (size_t)size); });
  }
  if (ok) deflate_staged(Z_FINISH);
  size_t produced = stream.total_out;
  deflateEnd(&stream);
  *out_size = header + produced;
  // The header counts against the saving: 100 bytes deflated to 90 behind a 12-byte header make
  // 102, and the section stays uncompressed.
  return ok && *out_size < total;
}

// Replaces the frags of a debug section by one frag with the compressed bytes. It must come after
// write_relocs, which patches the original bytes, and before write_contents, which then writes the
// new frag like any other. On every early return the section stays as it was.
static void compress_debug(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info || !info->chains || section->size < 32) return;
  if ((section->flags & SEC_ALLOC) && !(section->flags & SEC_HAS_CONTENTS)) return;
  if (strncmp(section->name, ".debug_", 7) != 0) return;
  // zlib takes at most 4 GiB per call; larger sections stay as they are.
  if (section->size > 0xffffffffu) return;
  size_t header = flag_compress_debug == 5
                      ? (size_t)olib_get_compression_header_size(stdoutput, nullptr)
                      : 12;
  std::unique_ptr<unsigned char[]> compressed;
  size_t compressed_size;
  if (!deflate_section(section, header, &compressed, &compressed_size)) return;

  obstack* pool = &info->chains->pool;
  auto* frag = static_cast<asm_frag*>(obstack_allocate(pool, sizeof(asm_frag) + compressed_size));
  memset(frag, 0, sizeof(asm_frag));
  frag->kind = relax_state_fill;
  frag->fixed_size = (offsetT)compressed_size;
  memcpy(frag->bytes, compressed.get(), compressed_size);
  // deflate_section left the first `header` bytes unset, and they are filled in here. The
  // section's size is still the uncompressed one at this moment and is changed only afterwards.
  olib_update_compression_header(stdoutput, reinterpret_cast<uint8_t*>(frag->bytes), section);
  info->chains->root = info->chains->last = frag;
  if (!olib_set_section_size(section, compressed_size)) as_internal_error();
  if (flag_compress_debug == 3) {
    // `.debug_info` becomes `.zdebug_info`: the first character is skipped and `.z` put in front.
    // The name is copied to the `notes` pool because the string ends with this block.
    std::string name = std::string(".z") + (section->name + 1);
    auto* kept = static_cast<char*>(obstack_allocate(&notes, name.size() + 1));
    memcpy(kept, name.c_str(), name.size() + 1);
    olib_rename_section(section, kept);
  }
}

// ---- The whole phase ----

static void chain_frchains_together(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info || !info->chains) return;
  asm_fix* head = nullptr;
  asm_fix* tail = nullptr;
  asm_frag* previous_last = nullptr;
  // The last frag of each subsection is linked to the first of the next, and the fix-up lists are
  // joined likewise, in the order of the chains. A subsection without fix-ups is passed over, so
  // `tail` stays on the last real one.
  for (asm_frchain* chain = info->chains; chain; chain = chain->next) {
    if (previous_last) previous_last->next = chain->root;
    // A chain that still ends in a dummy frag was not closed by subsegs_finish_section.
    if (chain->last->kind == relax_state_dummy) as_abort(__FILE__, __LINE__, "chain_frchains_together_1");
    previous_last = chain->last;
    if (chain->fix_head) {
      if (tail)
        tail->fx_next = chain->fix_head;
      else
        head = chain->fix_head;
      tail = chain->fix_tail;
    }
  }
  previous_last->next = nullptr;
  // The first chain now stands for the whole section; a later switch back to
  // it (after a section generated at write time) finds it consistent.
  info->chains->last = previous_last;
  info->chains->saved_frag = previous_last;
  info->fix_head = head;
  info->fix_tail = tail;
}

// ---- Build notes ----

// A relocation request already in its resolved form, for a note field that
// holds the start or end address of a code section.
static bool create_note_reloc(olib_section* notes_section, asm_symbol* symbol, offsetT note_offset,
                              offsetT field_offset, int field_size, olib_reloc_code code,
                              offsetT addend, char* note) {
  const olib_howto* howto = olib_reloc_type_lookup(stdoutput, code);
  if (!howto) {
    as_bad(_("unable to create reloc for build note"));
    return false;
  }
  auto* request = static_cast<asm_reloc_request*>(obstack_allocate(&notes, sizeof(asm_reloc_request)));
  memset(request, 0, sizeof *request);
  request->u.b.sec = notes_section;
  request->u.b.s = symbol_get_olibsym(symbol);
  request->u.b.r.sym_ptr_ptr = &request->u.b.s;
  request->u.b.r.address = (uint64_t)(note_offset + field_offset);
  request->u.b.r.addend = addend;
  request->u.b.r.howto = howto;
  // In a section without explicit addends the addend lives in the bytes of the note. It is cleared
  // in the record so that it is not counted twice.
  if (!notes_section->use_rela) {
    md_number_to_chars(note + field_offset, (valueT)addend, field_size);
    request->u.b.r.addend = 0;
  }
  request->file = "<gnu build note>";
  request->line = 0;
  request->next = reloc_list;
  reloc_list = request;
  return true;
}

// Closes, relaxes and sizes a section made after the others were sized.
static void finish_generated_section(olib_section* section) {
  // The same steps in the same order as for the ordinary sections. One relaxation is enough and
  // its result is not needed, because the sections made here consist of fixed bytes whose size
  // depends on no other section.
  subsegs_finish_section(section);
  chain_frchains_together(section);
  relax_segment(seg_info(section)->chains->root, section, 0);
  size_seg(section);
}

static void maybe_generate_build_notes() {
  // Emits one note per code section, found through the section symbols on the chain, leaving out
  // link-once sections. It needs the final section sizes, since the end address is written as the
  // section symbol plus the size.
  olib_section* saved_section = now_seg;
  int saved_subsection = now_subseg;
  olib_section* notes_section = subseg_new(".gnu.build.attributes", 0);
  elf_section_data_of(notes_section)->this_hdr.sh_type = elfc::SHT_NOTE;
  obj_set_section_flags(notes_section, SEC_READONLY | SEC_HAS_CONTENTS | SEC_DATA | SEC_ELF_OCTETS);
  notes_section->alignment_power = 2;
  bool wide = obj_bits_per_address(stdoutput) > 32;
  // A note is 12 bytes of head, 8 of name and a start and an end address. With 8-byte addresses
  // that is 20 + 16 = 36, the end at 20 + 8 = 28; with 4-byte addresses 20 + 8 = 28, the end at 20
  // + 4 = 24.
  int note_size = wide ? 36 : 28;
  int description_size = wide ? 16 : 8;
  int end_field = wide ? 28 : 24;
  olib_reloc_code code = wide ? OLIB_RELOC_64 : OLIB_RELOC_32;
  offsetT total = 0;
  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol_next(symbol)) {
    olib_symbol* bsym = symbol_get_olibsym(symbol);
    if (!(bsym->flags & SYM_SECTION_SYM) || !bsym->section) continue;
    olib_section* code_section = bsym->section;
    if (!(code_section->flags & SEC_CODE) || (code_section->flags & SEC_LINK_ONCE)) continue;
    if (strncmp(code_section->name, ".gnu.linkonce", 13) == 0) continue;
    char* note = frag_more((size_t)note_size);
    memset(note, 0, (size_t)note_size);
    md_number_to_chars(note, 8, 4);
    md_number_to_chars(note + 4, (valueT)description_size, 4);
    md_number_to_chars(note + 8, 0x100, 4);
    // An octal escape ends after three digits, so the 3 is a character of its own. The seven
    // characters and the closing zero make the 8 bytes announced in the first field.
    memcpy(note + 12, "GA$\0013a1", 8);
    int half = description_size / 2;
    if (create_note_reloc(notes_section, symbol, total, 20, half, code, 0, note) &&
        create_note_reloc(notes_section, symbol, total, end_field, half, code,
                          (offsetT)code_section->size, note))
      symbol_mark_used_in_reloc(symbol);
    total += note_size;
  }
  finish_generated_section(notes_section);
  subseg_set(saved_section, saved_subsection);
}

// The object-attribute section, made after the other sections are sized
// from what the attribute directives stored in the output.
static bool create_obj_attrs_section() {
  // Returns true when a section was added, which tells the caller to take its list of sections
  // again. SEC_HAS_CONTENTS is not given here; size_seg adds it once it finds a size above 0.
  uint64_t size = olib_elf_obj_attr_size(stdoutput);
  if (size == 0) return false;
  const elf_backend_data* bed = get_elf_backend_data(stdoutput);
  const char* name = bed->obj_attrs_section ? bed->obj_attrs_section : ".gnu.attributes";
  olib_section* saved_section = now_seg;
  int saved_subsection = now_subseg;
  olib_section* section = subseg_new(name, 0);
  elf_section_data_of(section)->this_hdr.sh_type = bed->obj_attrs_section_type;
  obj_set_section_flags(section, SEC_READONLY | SEC_DATA);
  char* p = frag_more((size_t)size);
  olib_elf_set_obj_attr_contents(stdoutput, reinterpret_cast<unsigned char*>(p), size);
  finish_generated_section(section);
  subseg_set(saved_section, saved_subsection);
  return true;
}

// A copy of the section list, so a loop over it is not disturbed by sections made meanwhile. The
// copy does not see those, so it has to be taken anew after any step that may add or remove one.
static std::vector<olib_section*> output_sections() {
  std::vector<olib_section*> sections;
  for (olib_section* section = stdoutput->sections; section; section = section->next)
    sections.push_back(section);
  return sections;
}

// Relaxation passes until no section changes; a source whose sections keep
// moving each other is stopped rather than run forever.
static void relax_all_sections() {
  constexpr int max_passes = 1000;
  // Every section is relaxed in every round, even after one has changed, because a label that
  // moved in one can alter a size in another. The round number is what lets relax_segment report
  // values that have not settled.
  for (int pass = 0;; ++pass) {
    olib_section* changed = nullptr;
    for (olib_section* section : output_sections()) {
      asm_segment_info* info = seg_info(section);
      if (info && info->chains && relax_segment(info->chains->root, section, pass)) changed = section;
    }
    if (!changed) break;
    if (pass + 1 >= max_passes)
      as_fatal(_("Infinite loop encountered whilst attempting to compute the addresses of "
                 "symbols in section %s"),
               changed->name);
  }
}

// Decides which symbols stay on the chain and gives those their final value. It relies on
// fix_segment having marked the symbols that relocations need, and hand_over_symbols then takes
// whatever is left.
static void symbol_loop() {
  bool after_warning = false;
  asm_symbol* next;
  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = next) {
    // Read first, because the symbol may be taken off the chain below.
    next = symbol_next(symbol);
    olib_symbol* bsym = symbol_get_olibsym(symbol);
    // The symbol behind a warning symbol belongs to it, so it only gets its value and skips the
    // tests that might remove it.
    if (after_warning) {
      bsym->value = S_GET_VALUE(symbol);
      after_warning = false;
      continue;
    }
    if (symbol_mri_common_p(symbol)) {
      if (S_IS_EXTERNAL(symbol))
        as_bad(_("%s: global symbols not supported in common sections"), S_GET_NAME(symbol));
      symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
      continue;
    }
    const char* name = S_GET_NAME(symbol);
    if (name && !S_IS_DEFINED(symbol)) {
      // The decoder takes a writable string, so it works on a copy. A result that differs from the
      // name shows that this is the internal name of a local label, and the message uses the
      // readable form.
      std::string copy(name);
      const char* decoded = decode_local_label_name(copy.data());
      if (decoded && strcmp(decoded, name) != 0)
        as_bad(_("local label `%s' is not defined"), decoded);
    }
    resolve_symbol_value(symbol);
    if (symbol_equated_reloc_p(symbol) || S_IS_WEAKREFR(symbol)) {
      asm_symbol* target = symbol_get_value_expression(symbol)->add_symbol;
      if (S_IS_COMMON(symbol) && name && strcmp(name, "L0\001") != 0 && !S_IS_WEAKREFR(symbol))
        as_bad(_("`%s' can't be equated to common symbol `%s'"), name,
               target ? S_GET_NAME(target) : "");
      if (S_GET_SEGMENT(symbol) == reg_section && name && strcmp(name, reg_section->name) != 0)
        as_bad(_("can't make global register symbol `%s'"), name);
      // Fix-ups that used an equated name were already led to what it stands for by
      // adjust_reloc_syms, so the name itself can go.
      symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
      continue;
    }
    int punt = 0;
    aarch64elf_frob_symbol(symbol, &punt);
    // An external symbol stays unless it is the absolute section's symbol. Another one goes when
    // the target asks for it, when it is local, or when it is an unused weakref target, but never
    // when a relocation refers to it.
    if (symbol == abs_section_sym ||
        (!S_IS_EXTERNAL(symbol) &&
         (punt || S_IS_LOCAL(symbol) || (S_IS_WEAKREFD(symbol) && !symbol_used_p(symbol))) &&
         !symbol_used_in_reloc_p(symbol))) {
      symbol_remove(symbol, &symbol_rootP, &symbol_lastP);
      continue;
    }
    if (!symbol_resolved_p(symbol)) {
      as_bad(_("can't resolve value for symbol `%s'"), S_GET_NAME(symbol));
      symbol_mark_resolved(symbol);
    }
    bsym = symbol_get_olibsym(symbol);
    bsym->value = S_GET_VALUE(symbol);
    if (bsym->flags & SYM_WARNING) after_warning = true;
  }
}

static bool is_std_section_symbol(olib_symbol* bsym) {
  for (olib_section& section : _olib_std_section)
    if (section.symbol == bsym) return true;
  return false;
}

static void hand_over_symbols() {
  // Counts the chain and then fills a table of that size, so the chain must not change between the
  // two walks. The order of the chain is the order of the table.
  unsigned count = 0;
  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol_next(symbol)) ++count;
  olib_symbol** table = nullptr;
  if (count) {
    table = static_cast<olib_symbol**>(olib_alloc(stdoutput, count * sizeof(olib_symbol*)));
    if (!table) as_fatal(_("virtual memory exhausted"));
    unsigned i = 0;
    for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol_next(symbol)) {
      olib_symbol* bsym = symbol_get_olibsym(symbol);
      table[i++] = bsym;
      // Plain section symbols of the library's standard sections are shared objects and are left
      // unmarked. For all others the flag tells install_reloc that the symbol is really in the
      // table.
      if (!(bsym->flags == SYM_SECTION_SYM && is_std_section_symbol(bsym))) bsym->flags |= SYM_KEEP;
      symbol_mark_written(symbol);
    }
  }
  if (!olib_set_symtab(stdoutput, table, count)) as_abort(__FILE__, __LINE__, "set_symtab");
}

// Runs the whole phase, and the order matters throughout. Chains are closed, joined and relaxed
// before sizes are taken; sizes come before symbol values; fix-ups are reduced before symbols are
// dropped; the symbol table is handed over before relocations refer to it; and relocations are
// installed in the frags before these are compressed and written.
void write_object_file() {
  std::vector<olib_section*> sections = output_sections();
  for (olib_section* section : sections) subsegs_finish_section(section);
  obj_remove_section(stdoutput, reg_section);
  obj_remove_section(stdoutput, expr_section);
  sections = output_sections();
  unsigned index = 0;
  // Two sections have just been removed, so the indices are given out again without gaps.
  for (olib_section* section : sections) section->index = index++;
  for (olib_section* section : sections) chain_frchains_together(section);
  // Set only after all chains are joined. Fix-ups made from here on go directly to the list of the
  // section.
  frags_chained = 1;

  // The data frags are hung behind the text frags before relaxation, so their addresses continue
  // from the end of the text. The data section is left without chains, and later steps that look
  // for chains pass over it.
  if (flag_readonly_data_in_text && seg_info(data_section) && seg_info(text_section) &&
      seg_info(data_section)->chains && seg_info(text_section)->chains) {
    asm_frchain* text = seg_info(text_section)->chains;
    asm_frchain* data = seg_info(data_section)->chains;
    text->last->next = data->root;
    text->last = data->last;
    data->root = data->last = nullptr;
    seg_info(data_section)->chains = nullptr;
  }

  relax_all_sections();
  // Set between relaxation and sizing: frag addresses no longer change, so symbol values worked
  // out from here on can be final.
  finalize_syms = 1;
  for (olib_section* section : sections) size_seg(section);
  dwarf2dbg_final_check();
  if (create_obj_attrs_section()) sections = output_sections();

  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol_next(symbol))
    resolve_symbol_value(symbol);
  // Mini symbols are not on the symbol chain, so the loop above does not reach them.
  resolve_local_symbol_values();
  resolve_reloc_expr_symbols();
  if (flag_generate_build_notes && !olib_get_section_by_name(stdoutput, ".gnu.build.attributes")) {
    maybe_generate_build_notes();
    sections = output_sections();
  }
  elf_frob_file_before_adjust();
  // The lists must be joined already, and the remade fix-ups must be in place before the next two
  // loops, which have to treat them like all others.
  remake_early_branch_fixes();
  for (olib_section* section : sections) adjust_reloc_syms(section);
  for (olib_section* section : sections) fix_segment(section);
  symbol_loop();
  aarch64_adjust_symtab();
  // The ELF layer may have made sections (groups) since the list was taken.
  sections = output_sections();
  // With errors nothing is handed to the library unless output was asked for regardless. All
  // checks that report problems in fix-ups and symbols have run by now.
  if (had_errors() && !flag_always_generate_output) return;
  hand_over_symbols();
  symbol_table_frozen = 1;
  elf_frob_file();
  for (olib_section* section : sections) write_relocs(section);
  elf_frob_file_after_relocs();
  sections = output_sections();
  if (flag_use_elf_stt_common)
    stdoutput->flags |= OLIB_CONVERT_ELF_COMMON | OLIB_USE_ELF_STT_COMMON;
  if (flag_compress_debug) {
    stdoutput->flags |= OLIB_COMPRESS;
    if (flag_compress_debug == 5) stdoutput->flags |= OLIB_COMPRESS_GABI;
    for (olib_section* section : sections) compress_debug(section);
  }
  for (olib_section* section : sections) write_contents(section);
}

void write_print_statistics(FILE* file) { fprintf(file, "fixups: %d\n", n_fixups); }
