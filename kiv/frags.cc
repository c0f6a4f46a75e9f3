// Sections, subsections and fragments (see frags.h).  A frag's bytes follow
// its header directly in the chain's pool, so the current frag grows in
// place; closing it finishes the pool object and starts the next header.
#include "kiv/frags.h"

#include "kiv/config/tc-aarch64.h"
#include "kiv/config/obj-elf.h"
#include "kiv/input.h"
#include "kiv/listing.h"
#include "kiv/symbols.h"
#include "support/xmalloc.h"

#include <iterator>
#include <vector>

olib_section* now_seg;
int now_subseg;
// Chain of the current section and subsection, null until one is first selected. While it is set,
// frag_now must be its last frag; frag_new and subseg_set_rest abort otherwise.
asm_frchain* frchain_now;
asm_frag* frag_now;
asm_symbol* mri_common_symbol;
// Belongs to no chain, so its run_id stays 0 and frag_offset_fixed_p does not take it for a member
// of a run. Section symbols are placed on it.
asm_frag zero_address_frag;
asm_frag predefined_address_frag;
olib_section *text_section, *data_section, *bss_section, *reg_section, *expr_section;
olib_section *absolute_section, *undefined_section;
size_t chunksize;

static obstack frchains;
static unsigned totalfrags;
// Starts at 1 because 0 marks a frag that belongs to no run; the same holds for next_align_run.
static uint32_t next_run_id = 1;
static uint32_t next_align_run = 1;
// Set once a closed frag has lost its variable tail; from then on frags of
// different runs may still lie at a fixed distance, and the test walks.
static bool closed_frags_changed;

// Zeroed stand-by header that frag_now points to until the first section is selected, so that it
// is not null before then.
alignas(asm_frag) static char dummy_frag_storage[sizeof(asm_frag) + 16];

// Every section record made, kept for the whole run: the library releases
// its sections when the output is closed, but frag chains and fix-ups stay
// with the assembler.
static std::vector<asm_segment_info*>* segment_records;

// Makes the zeroed record and hangs it on the section's rare data, where seg_info finds it. A
// non-null user_data is also how subseg_get and subseg_change tell that a section has been seen
// before.
static asm_segment_info* new_segment_info(olib_section* section) {
  auto* info = static_cast<asm_segment_info*>(xcalloc(1, sizeof(asm_segment_info)));
  info->section = section;
  olib_section_rare* rare = olib_section_rare_make(section);
  if (rare == nullptr) as_fatal(_("can't record section: %s"), obj_error_text());
  rare->user_data = info;
  if (!segment_records) segment_records = new std::vector<asm_segment_info*>;
  segment_records->push_back(info);
  return info;
}

void subsegs_begin() {
  _obstack_begin(&frchains, chunksize, 8, xmalloc, free);
  frchain_now = nullptr;
  frag_now = reinterpret_cast<asm_frag*>(dummy_frag_storage);
  now_seg = nullptr;
}

// Changes only the names of the current place; frchain_now and frag_now keep pointing at the old
// chain. subseg_set_rest switches those afterwards, and subseg_set relies on the two pairs
// agreeing when it skips a switch.
void subseg_change(olib_section* section, int subsection) {
  now_seg = section;
  now_subseg = subsection;
  if (!olib_rare(section).user_data) new_segment_info(section);
}

// The mask is cleared for the header alone, so that finishing it does not round the pool's free
// pointer up and the next object starts exactly at frag->bytes. Restoring it lets the end of those
// bytes be rounded, which aligns the next header.
static asm_frag* frag_alloc(obstack* pool) {
  size_t saved_mask = pool->alignment_mask;
  pool->alignment_mask = 0;
  auto* frag = static_cast<asm_frag*>(obstack_allocate(pool, sizeof(asm_frag)));
  pool->alignment_mask = saved_mask;
  memset(frag, 0, sizeof(asm_frag));
  ++totalfrags;
  return frag;
}

// Align run numbers; 0, once they are used up, means no align run.
static uint32_t new_align_run_id() { return next_align_run != 0 ? next_align_run++ : 0; }

// Parks the open frag of the old chain in saved_frag, then finds or makes the chain for the new
// place and resumes at the frag parked there. Each chain has its own pool, so its open frag can go
// on growing after other chains were used.
static void subseg_set_rest(olib_section* section, int subsection) {
  mri_common_symbol = nullptr;
  if (frchain_now) {
    if (frchain_now->last != frag_now) as_abort(__FILE__, __LINE__, __func__);
    frchain_now->saved_frag = frag_now;
  }
  // Has to come before seg_info below, since it makes the record of a section that has none.
  subseg_change(section, subsection);
  asm_segment_info* info = seg_info(section);
  if (!info->chain_index) info->chain_index = new std::map<int, asm_frchain*>;
  std::map<int, asm_frchain*>& index = *info->chain_index;
  if (!info->chains) index.clear();  // the writer may have taken the chains away
  // Gives the matching chain or else the place to insert one. With chains 0 and 5 and subsection
  // 3, it stops at 5; the new chain is linked behind chain 0 and takes chain 5 as its next, so the
  // list stays sorted.
  auto at = index.lower_bound(subsection);
  asm_frchain* chain = at != index.end() && at->first == subsection ? at->second : nullptr;
  if (!chain) {
    asm_frchain** link = at == index.begin() ? &info->chains : &std::prev(at)->second->next;
    chain = static_cast<asm_frchain*>(obstack_allocate(&frchains, sizeof(asm_frchain)));
    memset(chain, 0, sizeof *chain);
    chain->subsection = subsection;
    _obstack_begin(&chain->pool, chunksize, 8, xmalloc, free);
    asm_frag* root = frag_alloc(&chain->pool);
    // The root is a fill from the start, unlike later frags, which begin as relax_state_dummy. It
    // opens both kinds of run at offset 0, with no alignment known because the chain was zeroed.
    root->kind = relax_state_fill;
    root->run_id = next_run_id++;
    root->align_run = new_align_run_id();
    chain->root = chain->last = chain->saved_frag = root;
    chain->next = *link;
    *link = chain;
    index.emplace_hint(at, subsection, chain);
  }
  frchain_now = chain;
  frag_now = chain->saved_frag;
  if (frchain_now->last != frag_now) as_abort(__FILE__, __LINE__, __func__);
}

// Selecting the current place again costs nothing, but it still ends a pending common symbol. The
// test of frchain_now covers the time before any chain exists.
void subseg_set(olib_section* section, int subsection) {
  if (section != now_seg || subsection != now_subseg || !frchain_now)
    subseg_set_rest(section, subsection);
  mri_common_symbol = nullptr;
}

olib_section* subseg_get(const char* name, int force_new) {
  if (!force_new && now_seg && now_seg->name &&
      (now_seg->name == name || strcmp(now_seg->name, name) == 0))
    return now_seg;
  olib_section* section = obj_get_section(stdoutput, name, force_new != 0);
  // No record yet means the section is new to the assembler: it becomes its own output section and
  // gets a record.
  if (!olib_rare(section).user_data) {
    section->output_section = section;
    new_segment_info(section);
  }
  return section;
}

// Runs the full switch even when the place is already current; that parks and resumes the same
// frag.
olib_section* subseg_new(const char* name, int subsection) {
  olib_section* section = subseg_get(name, 0);
  subseg_set_rest(section, subsection);
  return section;
}

olib_section* subseg_force_new(const char* name, int subsection) {
  olib_section* section = subseg_get(name, 1);
  subseg_set_rest(section, subsection);
  return section;
}

asm_symbol* section_symbol(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  // The library's standard sections get their record on first need.
  if (!info) info = new_segment_info(section);
  // The symbol is made once and cached in the record, so later calls return the same one.
  if (info->symbol) return info->symbol;
  const char* name = section->symbol && section->symbol->name ? section->symbol->name
                                                              : section->name;
  asm_symbol* symbol;
  // With the table frozen no lookup by name is tried; a symbol is simply created.
  if (symbol_table_frozen) {
    symbol = symbol_create(name, section, 0, &zero_address_frag);
  } else {
    // A symbol of that name is reused when it already lies in this section, or when it is
    // undefined and not set to an expression. One defined in another section is left alone and a
    // second symbol is made.
    symbol = symbol_find(name);
    // Nor does an undefined one set to an expression become the section's.
    if (!symbol || (S_GET_SEGMENT(symbol) != section &&
                    (S_GET_SEGMENT(symbol) != undefined_section || !symbol_constant_p(symbol)))) {
      symbol = symbol_new(name, section, 0, &zero_address_frag);
    } else if (S_GET_SEGMENT(symbol) == undefined_section) {
      // Adopts the undefined symbol in place, so expressions that already point to it now refer to
      // the start of the section.
      S_SET_SEGMENT(symbol, section);
      symbol_set_frag(symbol, &zero_address_frag);
    }
  }
  S_CLEAR_EXTERNAL(symbol);
  if (obj_has_section_owner(section) && section->symbol)
    symbol_set_olibsym(symbol, section->symbol);
  else
    symbol_get_olibsym(symbol)->flags |= SYM_SECTION_SYM;
  info->symbol = symbol;
  return symbol;
}

int subseg_text_p(olib_section* section) { return (section->flags & SEC_CODE) != 0; }

// Only fixed bytes count. A section holding nothing but an alignment has frags of fixed_size 0 and
// an empty open frag, and gives 0. The open frag needs its own test because fixed_size is set only
// when a frag is closed.
int seg_not_empty_p(olib_section* section) {
  asm_segment_info* info = seg_info(section);
  if (!info) return 0;
  for (asm_frchain* chain = info->chains; chain; chain = chain->next) {
    for (asm_frag* frag = chain->root; frag; frag = frag->next)
      if (frag->fixed_size) return 1;
    // Bytes emitted into the chain's open frag.
    if (chain->pool.next_free > chain->last->bytes) return 1;
  }
  return 0;
}

// The recorded power only rises: recording 2 after 4 leaves 4. The absolute section keeps none.
void record_alignment(olib_section* section, unsigned power) {
  if (section == absolute_section) return;
  if (power > section->alignment_power) section->alignment_power = power;
}

unsigned get_recorded_alignment(olib_section* section) {
  if (section == absolute_section) return 0;
  return section->alignment_power;
}

void subsegs_print_statistics(FILE* file) {
  if (!stdoutput) return;
  fprintf(file, "frag chains:\n");
  for (olib_section* section = stdoutput->sections; section; section = section->next) {
    if (!section->name || section->name[0] == '*' || !seg_info(section)) continue;
    for (asm_frchain* chain = seg_info(section)->chains; chain; chain = chain->next) {
      int count = 0;
      for (asm_frag* frag = chain->root; frag; frag = frag->next) ++count;
      fprintf(file, "\n\t%p %-10s\t%10d frags\n", (void*)chain, section->name, count);
    }
  }
}

// ---- Fragments ----

void frag_init() {
  // Zeroed storage would leave the kind at relax_state_dummy, which the walks in
  // frag_offset_fixed_p do not step over.
  zero_address_frag.kind = relax_state_fill;
  predefined_address_frag.kind = relax_state_fill;
}

// Valid for fills only, where tail_offset is a repeat count: fixed_size 4 with 3 repeats of 2
// bytes spans 10. In an alignment the same field holds the power.
static offsetT frag_span(const asm_frag* frag) {
  return frag->fixed_size + frag->tail_offset * frag->var_size;
}

// FRAG follows OLD, whose variable tail is not a fill.  An alignment whose
// padding is known from the run's offsets (its power not above the run's
// known alignment, the padding whole units of its pattern) lets the align
// run go on past it; anything else starts a new one, whose start is aligned
// to 2^power when OLD is an alignment that always reaches its boundary (no
// maximum skip, a one-byte fill unit).
static void continue_align_run(const asm_frag* old, asm_frag* frag) {
  // The bounds on the power keep the 64-bit shifts below defined.
  bool align = is_align_kind(old->kind) && old->tail_offset >= 0 && old->tail_offset < 64;
  // An offset within the run says enough about the address only up to the run's known alignment:
  // with align_run_power 4, a power of 3 can continue the run and a power of 5 cannot.
  if (align && old->align_run != 0 && old->tail_offset <= (offsetT)frchain_now->align_run_power) {
    addressT at = (addressT)(old->run_offset + old->fixed_size);
    addressT mask = ((addressT)1 << old->tail_offset) - 1;
    // For run_offset 8, fixed_size 6 and power 3, `at` is 14 and the mask 7, so the padding is 2
    // and the next frag starts at offset 16.
    addressT padding = ((at + mask) & ~mask) - at;
    // subtype holds the maximum skip, 0 for no limit. An alignment that would need more is dropped
    // whole: padding 2 with a maximum of 1 becomes 0.
    if (old->subtype != 0 && padding > old->subtype) padding = 0;
    // Padding of 2 with a 4-byte pattern is not a whole number of units, so the run ends here.
    // Testing var_size first also avoids a division by zero.
    if (old->var_size <= 0 || padding % (addressT)old->var_size == 0) {
      frag->align_run = old->align_run;
      frag->run_offset = (offsetT)(at + padding);
      return;
    }
  }
  frag->align_run = new_align_run_id();
  frag->run_offset = 0;
  frchain_now->align_run_power =
      align && old->subtype == 0 && old->var_size == 1 ? (unsigned)old->tail_offset : 0;
}

// Closes the current frag and opens an empty one behind it. The last old_var_size bytes are the
// variable tail and are left out of fixed_size: 10 bytes with a tail of 4 give 6. Callers must
// have set the kind already, through close_with_tail or frag_wane, because an open frag other than
// a root is still relax_state_dummy.
void frag_new(offsetT old_var_size) {
  if (frchain_now->last != frag_now) as_abort(__FILE__, __LINE__, __func__);
  // Measured before the pool object is finished, since the size comes from the pool's free
  // pointer, which then moves on to the next header.
  offsetT offset = (offsetT)frag_now_fix();
  if (old_var_size > offset) as_abort(__FILE__, __LINE__, __func__);
  frag_now->fixed_size = offset - old_var_size;
  if (frag_now->kind == relax_state_dummy) as_abort(__FILE__, __LINE__, __func__);
  asm_frag* old = frag_now;
  obstack_finish_object(&frchain_now->pool);
  asm_frag* frag = frag_alloc(&frchain_now->pool);
  frag->file = as_where(&frag->line);
  // Behind a fill the distance is known, so the new frag stays in both runs at the old offset plus
  // the old span. Behind anything else the fill run ends, and only the align run may go on.
  if (old->kind == relax_state_fill) {
    frag->run_id = old->run_id;
    frag->align_run = old->align_run;
    frag->run_offset = old->run_offset + frag_span(old);
  } else {
    frag->run_id = next_run_id++;
    continue_align_run(old, frag);
  }
  old->next = frag;
  frchain_now->last = frag;
  frag_now = frag;
  frag->listing_line = listing_tail();
  frag->next = nullptr;
}

size_t frag_room() { return obstack_room_left(&frchain_now->pool); }

// Makes sure n more bytes fit behind the current frag without a new chunk. If the pool had to move
// the growing object, its bytes would part from the header in front of them, so the frag is closed
// instead and a new one opened. frag_now may therefore differ after the call.
void frag_grow(size_t n) {
  if (obstack_room_left(&frchain_now->pool) >= n) return;
  // Small requests are doubled, large ones get 0x10000 extra: 100 asks for 200 and 0x20000 for
  // 0x30000, each plus a header. A sum that wraps round comes out below n and is fatal.
  size_t size = n < 0x10000 ? 2 * n : n + 0x10000;
  size += sizeof(asm_frag);
  if (size < n) as_fatal(ngettext("can't extend frag %lu char", "can't extend frag %lu chars", n),
                         (unsigned long)n);
  size_t old_chunk = frchain_now->pool.chunk_size;
  if (size > old_chunk) frchain_now->pool.chunk_size = size;
  // Repeats because a new header may still fit in the old chunk while n bytes after it do not. The
  // chunk size is raised only for this loop.
  while (obstack_room_left(&frchain_now->pool) < n) {
    frag_wane(frag_now);
    frag_new(0);
  }
  frchain_now->pool.chunk_size = old_chunk;
}

// Reports the error and then moves to a place where data is allowed, so that the caller still gets
// a real frag to write to and assembly can go on.
static void check_data_allowed() {
  if (now_seg == absolute_section || frchain_now == nullptr) {
    as_bad(_("attempt to allocate data in absolute section"));
    subseg_set(text_section, 0);
  }
  if (mri_common_symbol) {
    as_bad(_("attempt to allocate data in common section"));
    mri_common_symbol = nullptr;
  }
}

// The bytes are reserved but not set; the caller fills them in. The free pointer is read after
// frag_grow, which may have opened another frag.
char* frag_more(size_t n) {
  check_data_allowed();
  frag_grow(n);
  char* start = frchain_now->pool.next_free;
  obstack_reserve(&frchain_now->pool, n);
  return start;
}

// Gives the current frag its variable tail and closes it; the last
// max_chars bytes become the tail.
static void close_with_tail(asm_relax_state kind, size_t max_chars, size_t var, uint32_t subtype,
                            asm_symbol* symbol, offsetT offset, char* opcode) {
  // The tail fields have to be complete before frag_new, which reads kind, tail_offset, subtype
  // and var_size to decide whether the runs continue.
  frag_now->var_size = (offsetT)var;
  frag_now->kind = kind;
  frag_now->subtype = subtype;
  frag_now->tail_symbol = symbol;
  frag_now->tail_offset = offset;
  frag_now->opcode = opcode;
  aarch64_init_frag(frag_now, (int)max_chars);
  frag_now->file = as_where(&frag_now->line);
  frag_new((offsetT)max_chars);
}

// On return frag_now is already the next frag, while the pointer leads to the tail of the closed
// one. Callers such as frag_align write the fill bytes through it afterwards.
char* frag_var(asm_relax_state kind, size_t max_chars, size_t var, uint32_t subtype,
               asm_symbol* symbol, offsetT offset, char* opcode) {
  frag_grow(max_chars);
  char* start = frchain_now->pool.next_free;
  obstack_reserve(&frchain_now->pool, max_chars);
  close_with_tail(kind, max_chars, var, subtype, symbol, offset, opcode);
  return start;
}

char* frag_variant(asm_relax_state kind, size_t max_chars, size_t var, uint32_t subtype,
                   asm_symbol* symbol, offsetT offset, char* opcode) {
  // Unlike frag_var this reserves nothing: the caller has already put the max_chars tail bytes
  // into the frag, and frag_new aborts if it holds fewer. The pointer returned is the end of that
  // tail, not its start.
  char* end = frchain_now->pool.next_free;
  close_with_tail(kind, max_chars, var, subtype, symbol, offset, opcode);
  return end;
}

// Turns the frag into a fill of zero repeats, so only its fixed bytes count. Doing this to a
// closed frag with another kind of tail makes the run numbers behind it out of date, which the
// flag records; the open frag has nothing behind it yet.
void frag_wane(asm_frag* frag) {
  if (frag != frag_now && frag->kind != relax_state_fill) closed_frags_changed = true;
  frag->kind = relax_state_fill;
  frag->tail_offset = 0;
  frag->var_size = 0;
}

// In the absolute section the result is known at once: offset 10 with power 2 becomes 12, but
// stays 10 if max is 1. Elsewhere the request is stored in a frag, with the power in tail_offset
// and the maximum skip in subtype.
void frag_align(int power, int fill, int max) {
  if (now_seg == absolute_section) {
    addressT mask = ((addressT)1 << power) - 1;
    addressT aligned = (abs_section_offset + mask) & ~mask;
    if (max == 0 || aligned - abs_section_offset <= (addressT)max) abs_section_offset = aligned;
    return;
  }
  char* p = frag_var(relax_state_align, 1, 1, (uint32_t)max, nullptr, power, nullptr);
  *p = (char)fill;
}

// The whole pattern is the unit, so var_size is its length and continue_align_run accepts only
// padding that is a multiple of it.
void frag_align_pattern(int power, const char* pattern, int length, int max) {
  char* p = frag_var(relax_state_align, (size_t)length, (size_t)length, (uint32_t)max, nullptr,
                     power, nullptr);
  memcpy(p, pattern, (size_t)length);
}

// Seven bytes are kept for the tail although the unit is 1, and only the first is set here. With a
// unit of 1, padding of any length can continue an align run.
void frag_align_code(int power, int max) {
  char* p = frag_var(relax_state_align_code, 7, 1, (uint32_t)max, nullptr, power, nullptr);
  *p = 0;
}

// Size of the open frag so far, taken from the pool because fixed_size is not yet set.
addressT frag_now_fix_octets() {
  if (now_seg == absolute_section) return abs_section_offset;
  return (addressT)(frchain_now->pool.next_free - frag_now->bytes);
}

addressT frag_now_fix() { return frag_now_fix_octets(); }

void frag_append_1_char(int c) {
  check_data_allowed();
  // Starts a new frag while the chunk still has a byte left, for the same reason as frag_grow: the
  // open frag must not be moved away from its header.
  if (obstack_room_left(&frchain_now->pool) <= 1) {
    frag_wane(frag_now);
    frag_new(0);
  }
  obstack_append_byte(&frchain_now->pool, c);
}

// On success *offset is what must be added to the difference of the addresses assigned so far.
// With run offsets 4 and 12 and both addresses still 0 it is 8; once the addresses are 104 and 112
// it is 0.
bool frag_offset_fixed_p(const asm_frag* frag1, const asm_frag* frag2, offsetT* offset) {
  offsetT off = (offsetT)(frag1->address - frag2->address);
  if (frag1 == frag2) {
    *offset = off;
    return true;
  }
  if (frag1->run_id == frag2->run_id && frag1->run_id != 0) {
    *offset = off + (frag2->run_offset - frag1->run_offset);
    return true;
  }
  // While no closed frag has lost its tail, different run numbers already settle the answer and
  // the walks are skipped.
  if (!closed_frags_changed) return false;
  const asm_frag* frag = frag1;
  offsetT delta = off;
  // Looks for frag2 behind frag1, adding spans, and gives up at the first frag that is not a fill.
  // The second loop looks the other way round and subtracts.
  while (frag->kind == relax_state_fill) {
    delta += frag_span(frag);
    frag = frag->next;
    if (!frag) break;
    if (frag == frag2) {
      *offset = delta;
      return true;
    }
  }
  frag = frag2;
  delta = off;
  while (frag->kind == relax_state_fill) {
    delta -= frag_span(frag);
    frag = frag->next;
    if (!frag) break;
    if (frag == frag1) {
      *offset = delta;
      return true;
    }
  }
  return false;
}

bool frag_align_run_distance(const asm_frag* from, const asm_frag* to, offsetT* distance) {
  // A closed frag that lost its tail changed the offsets behind it.
  if (closed_frags_changed || from->align_run == 0 || from->align_run != to->align_run)
    return false;
  *distance = to->run_offset - from->run_offset;
  return true;
}

// Tells whether off2 in frag2 surely lies beyond off1 in frag1, for a frag2 further down the same
// chain. Variable tails are left out, so `sum` is the distance with all of them empty. With off1
// 2, a fixed_size of 6 and off2 0 in the next frag, sum is 4 and *offset becomes -6.
bool frag_gtoffset_p(valueT off2, const asm_frag* frag2, valueT off1, const asm_frag* frag1,
                     offsetT* offset) {
  if (frag1 == frag2 || off1 > (valueT)frag1->fixed_size) return false;
  offsetT sum = (offsetT)(off2 - off1);
  const asm_frag* frag = frag1;
  while (frag != frag2) {
    sum += frag->fixed_size;
    frag = frag->next;
    if (!frag) return false;
  }
  // With no fixed bytes between them the two places may share an address, depending on the tails,
  // so nothing can be promised.
  if (sum == 0) return false;
  *offset = (offsetT)(off2 - off1) - sum;
  return true;
}

unsigned get_frag_count() { return totalfrags; }
void clear_frag_count() { totalfrags = 0; }
