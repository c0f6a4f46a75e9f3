// Literal pools and mapping symbols.
//
// LDR Rt, =value places its constant in a pool of the current section,
// subsection and entry size; .ltorg/.pool and the end of each input file
// emit the pools as data.  Mapping symbols "$x" and "$d" mark where
// instructions and data begin inside a section; redundant ones are pruned
// before the symbol table is written.
#include <cstring>
#include <memory>

#include "kiv/config/obj-elf.h"
#include "kiv/config/tc-aarch64-target.h"
#include "kiv/config/tc-aarch64.h"
#include "kiv/data.h"
#include "kiv/frags.h"
#include "kiv/read.h"
#include "kiv/symbols.h"
#include "kiv/write.h"
#include "support/xmalloc.h"

namespace {

constexpr unsigned max_literal_pool_size = 1024;

struct literal_entry {
  asm_expression exp;
  // Digits of a big-number value (owned; freed when the pool is dumped).
  LITTLENUM_TYPE* bignum;
};

struct literal_pool {
  literal_entry literals[max_literal_pool_size];
  unsigned next_free_entry;
  unsigned id;
  asm_symbol* symbol;
  olib_section* section;
  unsigned sub_section;
  unsigned size;
  literal_pool* next;
};

literal_pool* list_of_pools;
unsigned latest_pool_num = 1;

literal_pool* find_literal_pool(unsigned size) {
  for (literal_pool* pool = list_of_pools; pool; pool = pool->next)
    if (pool->section == now_seg && pool->sub_section == unsigned(now_subseg) &&
        pool->size == size)
      return pool;
  return nullptr;
}

literal_pool* find_or_make_literal_pool(unsigned size) {
  literal_pool* pool = find_literal_pool(size);
  if (!pool) {
    pool = static_cast<literal_pool*>(xcalloc(1, sizeof(literal_pool)));
    pool->section = now_seg;
    pool->sub_section = unsigned(now_subseg);
    pool->size = size;
    pool->next = list_of_pools;
    list_of_pools = pool;
  }
  if (!pool->symbol) {
    pool->symbol = symbol_create("L0\001", undefined_section, 0, &zero_address_frag);
    pool->id = latest_pool_num++;
  }
  return pool;
}

bool same_literal(const asm_expression& a, const asm_expression& b) {
  if (a.op != b.op) return false;
  if (a.op == op_constant) return a.add_number == b.add_number && a.is_unsigned == b.is_unsigned;
  if (a.op == op_symbol)
    return a.add_symbol == b.add_symbol && a.op_symbol == b.op_symbol &&
           a.add_number == b.add_number;
  return false;
}

unsigned log2_of(unsigned size) {
  unsigned power = 0;
  while ((1u << power) < size) ++power;
  return power;
}

// Emits the non-empty pools of the current section and subsection.
void dump_pools_here() {
  for (unsigned size : {4u, 8u, 16u}) {
    literal_pool* pool = find_literal_pool(size);
    if (!pool || !pool->symbol || pool->next_free_entry == 0) continue;

    unsigned power = log2_of(size);
    frag_align(int(power), 0, 0);
    mapping_state(mapping_data);
    record_alignment(now_seg, power);

    char name[32];
    snprintf(name, sizeof name, "$$lit_\002%x", pool->id);
    S_SET_NAME(pool->symbol, xstrdup(name));
    S_SET_SEGMENT(pool->symbol, now_seg);
    S_SET_VALUE(pool->symbol, frag_now_fix());
    symbol_set_frag(pool->symbol, frag_now);
    if (symbol_table_frozen) as_internal_error();
    symbol_table_insert(pool->symbol);
    symbol_append(pool->symbol, symbol_lastP, &symbol_rootP, &symbol_lastP);

    for (unsigned i = 0; i < pool->next_free_entry; ++i) {
      literal_entry& entry = pool->literals[i];
      if (entry.exp.op == op_big) {
        if (!entry.bignum) as_internal_error();
        size_t digits = size_t(entry.exp.add_number);
        memcpy(generic_bignum, entry.bignum, digits * sizeof(LITTLENUM_TYPE));
        free(entry.bignum);
        entry.bignum = nullptr;
      }
      emit_expr(&entry.exp, size);
    }
    pool->next_free_entry = 0;
    pool->symbol = nullptr;
  }
}

bool no_mapping_section(olib_section* section) {
  return section == absolute_section || section == undefined_section ||
         section == reg_section || section == expr_section;
}

}  // namespace

bool insert_pool_literal(asm_expression* exp, unsigned size) {
  literal_pool* pool = find_or_make_literal_pool(size);
  unsigned entry = 0;
  for (; entry < pool->next_free_entry; ++entry)
    if (same_literal(pool->literals[entry].exp, *exp)) break;
  if (entry == pool->next_free_entry) {
    if (entry >= max_literal_pool_size) return false;
    literal_entry& slot = pool->literals[entry];
    slot.exp = *exp;
    slot.bignum = nullptr;
    if (exp->op == op_big) {
      offsetT digits = exp->add_number;
      if (digits < 0 || digits > SIZE_OF_LARGE_NUMBER) return false;
      size_t bytes = size_t(digits) * sizeof(LITTLENUM_TYPE);
      slot.bignum = static_cast<LITTLENUM_TYPE*>(xmalloc(bytes ? bytes : 1));
      memcpy(slot.bignum, generic_bignum, bytes);
    }
    ++pool->next_free_entry;
  }
  exp->op = op_symbol;
  exp->add_symbol = pool->symbol;
  exp->op_symbol = nullptr;
  exp->add_number = offsetT(entry) * offsetT(size);
  exp->is_unsigned = 0;
  return true;
}

void s_ltorg(int) {
  dump_pools_here();
  demand_empty_rest_of_line();
}

void aarch64_cleanup() {
  for (literal_pool* pool = list_of_pools; pool; pool = pool->next) {
    subseg_set(pool->section, int(pool->sub_section));
    dump_pools_here();
  }
}

// ---- Mapping symbols ----

void make_mapping_symbol(aarch64_mapping_state state, valueT value, asm_frag* frag) {
  make_mapping_symbol_in(now_seg, state, value, frag);
}

void make_mapping_symbol_in(olib_section* section, aarch64_mapping_state state, valueT value,
                            asm_frag* frag) {
  const char* name;
  switch (state) {
    case mapping_data: name = "$d"; break;
    case mapping_insn: name = "$x"; break;
    default: as_internal_error();
  }
  asm_symbol* symbol = symbol_new(name, section, value, frag);
  symbol_get_olibsym(symbol)->flags |= SYM_LOCAL;

  if (value == 0) {
    if (frag->tc_frag_data.first_map) {
      if (frag->tc_frag_data.first_map == frag->tc_frag_data.last_map)
        frag->tc_frag_data.last_map = nullptr;
      symbol_remove(frag->tc_frag_data.first_map, &symbol_rootP, &symbol_lastP);
    }
    frag->tc_frag_data.first_map = symbol;
  }
  if (frag->tc_frag_data.last_map) {
    // Both symbols sit in this frag, so their offsets compare directly.
    if (symbol_get_value_expression(frag->tc_frag_data.last_map)->add_number == offsetT(value))
      symbol_remove(frag->tc_frag_data.last_map, &symbol_rootP, &symbol_lastP);
  }
  frag->tc_frag_data.last_map = symbol;
}

// Zero bytes in front of the NOP padding of a code-alignment frag are data:
// "$d" marks them and "$x" the NOPs after them.
void aarch64_mark_align_padding(olib_section* section, asm_frag* frag, offsetT zero_bytes) {
  if (zero_bytes <= 0) return;
  offsetT start = frag->fixed_size;
  asm_symbol* last = frag->tc_frag_data.last_map;
  if (last && symbol_get_value_expression(last)->add_number == start) {
    symbol_remove(last, &symbol_rootP, &symbol_lastP);
    frag->tc_frag_data.last_map = nullptr;
    if (start == 0) frag->tc_frag_data.first_map = nullptr;
  }
  make_mapping_symbol_in(section, mapping_data, valueT(start), frag);
  make_mapping_symbol_in(section, mapping_insn, valueT(start + zero_bytes), frag);
}

void mapping_state_2(aarch64_mapping_state state, int back) {
  if (!now_seg || no_mapping_section(now_seg) || !seg_info(now_seg)) return;
  int& current = seg_info(now_seg)->tc_segment_info_data.mapstate;
  if (current == state) return;
  current = state;
  make_mapping_symbol(state, valueT(frag_now_fix() - valueT(back)), frag_now);
}

void mapping_state(aarch64_mapping_state state) {
  if (!now_seg || no_mapping_section(now_seg) || !seg_info(now_seg)) return;
  auto current = aarch64_mapping_state(seg_info(now_seg)->tc_segment_info_data.mapstate);
  if (state == mapping_insn) {
    record_alignment(now_seg, 2);
    if (current == mapping_insn) return;
    if (current == mapping_undefined) {
      // The section's first frag, whatever subsection is current: the
      // contents of a lower subsection come first in the section.
      asm_frchain* chains = seg_info(now_seg)->chains;
      asm_frag* first = chains ? chains->root : frchain_now->root;
      if (frag_now != first || frag_now_fix() != 0)
        make_mapping_symbol(mapping_data, 0, first);
    }
  } else if (state == mapping_data) {
    if (current == mapping_data) return;
    if (current == mapping_undefined && !subseg_text_p(now_seg)) return;
  }
  mapping_state_2(state, 0);
}

// Code after data in a code section starts on an instruction boundary; the
// alignment frag this opens also switches the mapping state to code.
void align_code_after_data() {
  if (now_seg && seg_info(now_seg) && subseg_text_p(now_seg) &&
      seg_info(now_seg)->tc_segment_info_data.mapstate == mapping_data)
    frag_align_code(2, 0);
}

void aarch64_init_frag(asm_frag* frag, int back) {
  frag->tc_frag_data.recorded = 1;
  if (!now_seg || (now_seg->flags & SEC_DEBUGGING)) return;
  switch (frag->kind) {
    case relax_state_fill:
    case relax_state_align_test:
      mapping_state_2(mapping_data, back);
      break;
    case relax_state_align:
      mapping_state_2(subseg_text_p(now_seg) ? mapping_insn : mapping_data, back);
      break;
    case relax_state_align_code:
      mapping_state_2(mapping_insn, back);
      break;
    default:
      break;
  }
}

void aarch64_frob_section(olib_section*) {
  if (!now_seg || !seg_info(now_seg)) return;
  auto* sequence =
      static_cast<aarch64_instr_sequence*>(seg_info(now_seg)->tc_segment_info_data.insn_sequence);
  if (sequence && sequence->instr) {
    as_warn(_("previous `%s' sequence has not been closed"), sequence->instr->opcode->name);
    init_insn_sequence(nullptr, sequence);
  }
}

// A mapping symbol at the very end of its frag says nothing when the next
// non-empty frag starts with its own mapping symbol or the section ends.
void check_mapping_symbols(olib*, olib_section* sec, void*) {
  asm_segment_info* info = seg_info(sec);
  if (!info || !info->chains) return;
  for (asm_frag* frag = info->chains->root; frag; frag = frag->next) {
    asm_symbol* last = frag->tc_frag_data.last_map;
    if (!last || !frag->next) continue;
    // Symbol values are section offsets by now.
    if (S_GET_VALUE(last) < frag->next->address) continue;
    asm_frag* next = frag->next;
    bool remove = false;
    for (;;) {
      if (next->tc_frag_data.first_map) {
        remove = true;
        break;
      }
      if (!next->next) {
        remove = true;
        break;
      }
      if (next->address != next->next->address) break;
      next = next->next;
    }
    if (remove) symbol_remove(last, &symbol_rootP, &symbol_lastP);
  }
}

void aarch64_adjust_symtab() {
  olib_map_over_sections(stdoutput, check_mapping_symbols, nullptr);
  elf_adjust_symtab();
}
