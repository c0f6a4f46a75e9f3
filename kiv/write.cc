// The end of an assembler run's object writing: frags get their addresses,
// every variable tail is sized, and symbol values are made final (so that
// definition loops and unresolvable values are reported).  Handing section
// contents, relocations and the symbol table to the object library follows
// with the full writer.
#include "kiv/write.h"

#include "kiv/as.h"
#include "kiv/frags.h"
#include "kiv/symbols.h"

// Size of a frag once its variable tail is settled, given its address.
static addressT frag_final_size(asm_frag* frag, addressT address) {
  addressT fixed = (addressT)frag->fixed_size;
  switch (frag->kind) {
    case relax_state_align:
    case relax_state_align_code:
    case relax_state_align_test: {
      addressT mask = ((addressT)1 << frag->tail_offset) - 1;
      addressT start = address + fixed;
      addressT pad = ((start + mask) & ~mask) - start;
      if (frag->subtype != 0 && pad > frag->subtype) pad = 0;
      return fixed + pad;
    }
    case relax_state_org: {
      addressT target = (addressT)frag->tail_offset;
      if (frag->tail_symbol) target += resolve_symbol_value(frag->tail_symbol);
      addressT start = address + fixed;
      if (target < start) {
        as_bad_where(frag->file, frag->line, _("attempt to move .org backwards"));
        return fixed;
      }
      return fixed + (target - start);
    }
    default:
      return fixed + (addressT)(frag->tail_offset * frag->var_size);
  }
}

static void size_section(segT section) {
  asm_segment_info* info = seg_info(section);
  if (!info) return;
  addressT address = 0;
  for (asm_frchain* chain = info->chains; chain; chain = chain->next) {
    for (asm_frag* frag = chain->root; frag; frag = frag->next) {
      frag->address = address;
      if (frag->fixed_size == 0 && frag == chain->last)
        frag->fixed_size = (offsetT)(chain->pool.next_free - frag->bytes);
      address += frag_final_size(frag, address);
    }
  }
  olib_set_section_size(section, address);
}

void write_object_file() {
  // The register and expression sections are the assembler's own.
  obj_remove_section(stdoutput, reg_section);
  obj_remove_section(stdoutput, expr_section);
  unsigned index = 0;
  for (segT section = stdoutput->sections; section; section = section->next)
    section->index = index++;
  for (segT section = stdoutput->sections; section; section = section->next)
    size_section(section);
  finalize_syms = 1;
  for (asm_symbol* symbol = symbol_rootP; symbol; symbol = symbol->next)
    resolve_symbol_value(symbol);
  resolve_local_symbol_values();
}

void write_print_statistics(FILE*) {}
