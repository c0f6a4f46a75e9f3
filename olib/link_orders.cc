// Link-time services that do not depend on the object format: the link
// orders through which the linker core describes each output section, the
// generic final link that writes a simple-format output (raw binary, hex
// formats) from them, the table that keeps one copy of each link-once
// section, placement of common symbols, start and stop symbols, moving
// symbols out of excluded output sections, version-script lookup, and the
// generic link slot fillers.
//
// The ELF formats have their own final link but share the link orders, the
// already-linked table, common placement and the symbol repair from here.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "olib/olib_link.h"

namespace {

// Carries out the link orders hung on each output section, turning them into section contents,
// relocations and an output symbol table. _olib_generic_final_link runs the phases in a fixed
// order: symbols of the inputs, remaining globals from the hash table, room for relocations, then
// the orders themselves. The written flag and sym pointer of a hash entry tie these phases
// together, since relocations find their symbols through them. The other services work on the same
// hash entries and sections while the layout is decided: they drop duplicate link-once sections,
// place commons and move symbols out of removed sections.
bool global_like(const olib_symbol *sym) {
  return (sym->flags & (SYM_INDIRECT | SYM_WARNING | SYM_GLOBAL | SYM_CONSTRUCTOR | SYM_WEAK)) != 0 ||
         olib_is_und_section(sym->section) || olib_is_com_section(sym->section) ||
         olib_is_ind_section(sym->section);
}

// A section that was taken out of its object's list keeps its own links but
// its neighbours no longer point at it.
bool section_removed_from_list(const olib *obj, const olib_section *s) {
  // The last section has no successor to ask, so it is compared with the list's own tail pointer
  // instead. The test relies on a removed section keeping its old next pointer.
  return s->next == nullptr ? obj->section_last != s : s->next->prev != s;
}

// With strip_some, only names found in keep_hash survive, and having no table at all means that
// nothing is kept. The lookup does not create entries, so asking about a name leaves the table as
// it was.
bool strip_name(const olib_link_info *info, const char *name) {
  if (info->strip == strip_all) return true;
  if (info->strip != strip_some) return false;
  return info->keep_hash == nullptr || olib_hash_lookup(info->keep_hash, name, false, false) == nullptr;
}

// Gives a symbol the final value its entry says (so that relocation sees it).
void set_symbol_from_hash(olib_symbol *sym, olib_link_hash_entry *h) {
  switch (h->type) {
    case olib_link_hash_new:
      // A constructor symbol seen while no constructors are built.
      if (sym->section != nullptr) {
        OLIB_ASSERT((sym->flags & SYM_CONSTRUCTOR) != 0);
      } else {
        sym->flags |= SYM_CONSTRUCTOR;
        sym->section = olib_abs_section_ptr;
        sym->value = 0;
      }
      break;
    case olib_link_hash_undefined:
      sym->section = olib_und_section_ptr;
      sym->value = 0;
      break;
    case olib_link_hash_undefweak:
      sym->section = olib_und_section_ptr;
      sym->value = 0;
      sym->flags |= SYM_WEAK;
      break;
    // A weak definition differs from a strong one only by the flag, so it goes on to take its
    // section and value from the same union member.
    case olib_link_hash_defweak:
      sym->flags |= SYM_WEAK;
      [[fallthrough]];
    case olib_link_hash_defined:
      sym->section = h->u.def.section;
      sym->value = h->u.def.value;
      break;
    case olib_link_hash_common:
      // A common symbol has no address yet, and by convention its value field carries its size. A
      // symbol that was a mere reference in this input is moved from the undefined to the common
      // section, to match what the whole link decided.
      sym->value = h->u.c.size;
      if (sym->section == nullptr) {
        sym->section = olib_com_section_ptr;
      } else if (!olib_is_com_section(sym->section)) {
        OLIB_ASSERT(olib_is_und_section(sym->section));
        sym->section = olib_com_section_ptr;
      }
      break;
    // These entries hold a link to another entry and no value of their own, so the symbol is left
    // as it is. write_global_symbol afterwards supplies a section if there is still none.
    case olib_link_hash_indirect:
    case olib_link_hash_warning:
      break;
    default:
      _olib_abort(__FILE__, __LINE__, "set_symbol_from_hash");
  }
}

// The output's symbol vector grows in the output's pool: 124 slots first,
// then doubling. A null entry terminates the vector without being counted.
bool generic_add_output_symbol(olib *output, uint64_t *psymalloc, olib_symbol *sym) {
  // The test is against the count alone, so the closing null entry also finds a slot: with 124
  // symbols in 124 slots, adding the null first grows the vector to 248. The old vector is not
  // freed, since it lies in the output's pool.
  if (output->symbol_count >= *psymalloc) {
    const uint64_t newalloc = *psymalloc == 0 ? 124 : *psymalloc * 2;
    auto **grown = static_cast<olib_symbol **>(olib_alloc(output, newalloc * sizeof(olib_symbol *)));
    if (grown == nullptr) return false;
    if (output->symbol_count != 0)
      std::memcpy(grown, output->symbols, output->symbol_count * sizeof(olib_symbol *));
    output->symbols = grown;
    *psymalloc = newalloc;
  }
  output->symbols[output->symbol_count] = sym;
  if (sym != nullptr) ++output->symbol_count;
  return true;
}

// The context handed through the hash traversal. psymalloc points at the same capacity that the
// input pass used, so both passes extend one vector.
struct write_global_info {
  olib_link_info *info;
  olib *output;
  uint64_t *psymalloc;
};

bool write_global_symbol(olib_link_hash_entry *entry, void *data) {
  auto *wg = static_cast<write_global_info *>(data);
  auto *h = reinterpret_cast<olib_generic_link_hash_entry *>(entry);
  if (h->written) return true;
  // The mark is set before the strip test, so a stripped name is also finished with. Entries
  // already marked by generic_link_output_symbols return above, which keeps a symbol from
  // appearing twice in the output.
  h->written = 1;
  if (strip_name(wg->info, h->root.root.string)) return true;
  olib_symbol *sym = h->sym;
  // No input supplied a record for this name, as can happen with a symbol the linker itself
  // defined, so an empty one is made in the output's format.
  if (sym == nullptr) {
    sym = wg->output->target->make_empty_symbol(wg->output);
    if (sym == nullptr) return false;
    sym->name = h->root.root.string;
    sym->flags = 0;
  }
  set_symbol_from_hash(sym, &h->root);
  // An indirection leaves a fresh symbol without a section: show it as
  // undefined rather than hand the writer a null section.
  if (sym->section == nullptr) sym->section = olib_und_section_ptr;
  sym->flags |= SYM_GLOBAL;
  if (!generic_add_output_symbol(wg->output, wg->psymalloc, sym))
    _olib_abort(__FILE__, __LINE__, "_olib_generic_link_write_global_symbol");
  return true;
}

// Whether a symbol of an input goes to the output symbol table.
bool symbol_is_output(olib *output, olib *input, olib_link_info *info, olib_symbol *sym) {
  // The tests below run from the most specific kind to the least, and their order matters: a
  // global that is also undefined must be settled by the first branch, and a debugging symbol by
  // its own branch before its section or SYM_LOCAL is looked at.
  if (strip_name(info, sym->name)) return false;
  bool output_it;
  if ((sym->flags & (SYM_GLOBAL | SYM_WEAK | SYM_GNU_UNIQUE)) != 0) {
    // Globals are written with the hash table, except those marked to stay
    // in place.
    output_it = sym->owner == input && (sym->flags & SYM_NOT_AT_END) != 0;
  } else if (olib_is_ind_section(sym->section)) {
    output_it = false;
  } else if ((sym->flags & SYM_DEBUGGING) != 0) {
    output_it = info->strip == strip_none;
  } else if (olib_is_und_section(sym->section) || olib_is_com_section(sym->section)) {
    output_it = false;
  } else if ((sym->flags & SYM_LOCAL) != 0) {
    if ((sym->flags & SYM_WARNING) != 0) return false;
    switch (info->discard) {
      case discard_none: output_it = true; break;
      case discard_sec_merge:
        // In a final link, locals in mergeable sections are treated as under discard_l, so only
        // those with compiler-style local names are dropped. A relocatable link keeps them all, as
        // does a section that is not mergeable.
        if (olib_link_relocatable(info) || (sym->section->flags & SEC_MERGE) == 0) {
          output_it = true;
          break;
        }
        [[fallthrough]];
      case discard_l: output_it = !olib_is_local_label(input, sym); break;
      default: output_it = false; break;
    }
  } else if ((sym->flags & SYM_CONSTRUCTOR) != 0) {
    output_it = info->strip != strip_all;
  } else {
    // Nothing says what this symbol is (plug-in objects leave such symbols
    // behind): it is dropped.
    output_it = false;
  }
  // A symbol cannot be written if its section has no place in the output, or if the output section
  // was itself taken off the list. Absolute symbols depend on no section and skip the test.
  if (output_it && !olib_is_abs_section(sym->section) &&
      (sym->section->output_section == nullptr || section_removed_from_list(output, sym->section->output_section)))
    output_it = false;
  return output_it;
}

bool generic_link_output_symbols(olib *output, olib *input, olib_link_info *info, uint64_t *psymalloc) {
  // The symbols must be loaded before anything below looks at input->symbols.
  // default_indirect_link_order also passes that vector on for relocation.
  if (!olib_generic_link_read_symbols(input)) return false;

  // Adds one file symbol for this input, placed at its first section that landed in the chosen
  // output section. The break keeps it to one even when several sections landed there.
  if (info->object_symbols_section != nullptr) {
    for (olib_section *sec = input->sections; sec != nullptr; sec = sec->next) {
      if (sec->output_section != info->object_symbols_section) continue;
      olib_symbol *newsym = input->target->make_empty_symbol(input);
      if (newsym == nullptr) return false;
      newsym->name = input->filename;
      newsym->value = 0;
      newsym->flags = SYM_LOCAL | SYM_FILE;
      newsym->section = sec;
      if (!generic_add_output_symbol(output, psymalloc, newsym)) return false;
      break;
    }
  }

  olib_symbol **sym_ptr = input->symbols;
  olib_symbol **sym_end = sym_ptr + input->symbol_count;
  for (; sym_ptr < sym_end; sym_ptr++) {
    olib_symbol *sym = *sym_ptr;
    // Entries with no section cannot be classified, since the tests below compare sections.
    if (sym == nullptr || sym->section == nullptr) continue;
    olib_generic_link_hash_entry *h = nullptr;
    if (global_like(sym)) {
      olib_link_hash_entry *found = nullptr;
      // An entry remembered in udata when the symbol was added is used directly. This saves a
      // lookup and stays right where the name alone would lead to a different entry.
      if (sym->udata.p != nullptr)
        found = static_cast<olib_link_hash_entry *>(sym->udata.p);
      else if ((sym->flags & SYM_CONSTRUCTOR) != 0)
        found = nullptr;  // deliberately ignored by the linker: passes through
      else if (olib_is_und_section(sym->section))
        found = olib_wrapped_link_hash_lookup(output, info, sym->name, false, false, true);
      else
        found = olib_link_hash_lookup(info->hash, sym->name, false, false, true);
      h = reinterpret_cast<olib_generic_link_hash_entry *>(found);
    }
    if (h != nullptr) {
      // All references to the symbol share one record.
      if (info->output->target == input->target && h->sym != nullptr) *sym_ptr = sym = h->sym;
      // Follow indirections to the entry that holds the value: taking a
      // definition from an entry that is not defined would read the wrong
      // member of its union.
      olib_link_hash_entry *real = &h->root;
      while (real->type == olib_link_hash_indirect || real->type == olib_link_hash_warning) real = real->u.i.link;
      switch (real->type) {
        case olib_link_hash_new:
        case olib_link_hash_undefined: break;
        case olib_link_hash_undefweak: sym->flags |= SYM_WEAK; break;
        case olib_link_hash_defined:
          sym->flags |= SYM_GLOBAL;
          // A strong definition won, so a weak mark left by this input's own view is cleared.
          // Value and section come from the winning definition, which may lie in another object.
          sym->flags &= ~(SYM_WEAK | SYM_CONSTRUCTOR);
          sym->value = real->u.def.value;
          sym->section = real->u.def.section;
          break;
        case olib_link_hash_defweak:
          sym->flags |= SYM_WEAK;
          sym->flags &= ~SYM_CONSTRUCTOR;
          sym->value = real->u.def.value;
          sym->section = real->u.def.section;
          break;
        case olib_link_hash_common:
          sym->value = real->u.c.size;
          sym->flags |= SYM_GLOBAL;
          // The common's section only says where it will be allocated; the
          // symbol stays common.
          if (!olib_is_com_section(sym->section)) {
            OLIB_ASSERT(olib_is_und_section(sym->section));
            sym->section = olib_com_section_ptr;
          }
          break;
        default: _olib_abort(__FILE__, __LINE__, "_olib_generic_link_output_symbols");
      }
      if (sym->section == nullptr) continue;
    }
    if (symbol_is_output(output, input, info, sym)) {
      if (!generic_add_output_symbol(output, psymalloc, sym)) return false;
      // Marks the entry as done, so that the later walk over the hash table passes it by. Globals
      // that symbol_is_output turned down stay unmarked and are written by that walk.
      if (h != nullptr) h->written = 1;
    }
  }
  return true;
}

// Copies an input section (relocated) into its place in the output section.
bool default_indirect_link_order(olib *output, olib_link_info *info, olib_section *output_section,
                                 olib_link_order *link_order, bool generic_linker) {
  OLIB_ASSERT((output_section->flags & SEC_HAS_CONTENTS) != 0);
  olib_section *input_section = link_order->u.indirect.section;
  olib *input = input_section->owner;
  if (input_section->size == 0) return true;
  // These checks tie the order to the layout: the section must already be mapped to this output
  // section, at the same offset and with the same size as the order says. A change of layout after
  // the orders were made breaks them.
  OLIB_ASSERT(input_section->output_section == output_section);
  OLIB_ASSERT(input_section->output_offset == link_order->offset);
  OLIB_ASSERT(input_section->size == link_order->size);

  // A relocatable link has to carry the input's relocations over, and without an array to put them
  // in they would be lost. The usual cause is a pair of formats that cannot be mixed in this way,
  // hence the message naming both.
  if (olib_link_relocatable(info) && input_section->reloc_count > 0 &&
      olib_rare(output_section).orelocation == nullptr) {
    _olib_error_handler("attempt to do relocatable link with %s input and %s output", input->target->name,
                        output->target->name);
    olib_set_error(olib_error_wrong_format);
    return false;
  }

  // The generic final link skips this step because generic_link_output_symbols has already given
  // these symbols their final values.
  if (!generic_linker) {
    // A format-specific linker called us: the input's symbols still hold
    // their values as read, so give them their final values first.
    if (!olib_generic_link_read_symbols(input)) return false;
    for (uint32_t i = 0; i < input->symbol_count; i++) {
      olib_symbol *sym = input->symbols[i];
      if (sym == nullptr || !global_like(sym)) continue;
      olib_link_hash_entry *h;
      if (sym->udata.p != nullptr)
        h = static_cast<olib_link_hash_entry *>(sym->udata.p);
      else if (olib_is_und_section(sym->section))
        h = olib_wrapped_link_hash_lookup(output, info, sym->name, false, false, true);
      else
        h = olib_link_hash_lookup(info->hash, sym->name, false, false, true);
      if (h != nullptr) set_symbol_from_hash(sym, h);
    }
  }

  uint8_t *contents = nullptr;
  uint8_t *new_contents;
  // A group section from an input has its contents made by the output format, so they are taken
  // from the output section and no buffer is allocated. contents stays null on this path, which
  // makes the free at the end harmless. Groups created by the linker go through the ordinary path.
  if ((output_section->flags & (SEC_GROUP | SEC_LINKER_CREATED)) == SEC_GROUP) {
    // A group's contents are built by the format when output begins.
    if (!output->output_has_begun && !olib_set_section_contents(output, output_section, "", 0, 0)) return false;
    new_contents = output_section->contents;
    OLIB_ASSERT(new_contents != nullptr);
    OLIB_ASSERT(input_section->output_offset == 0);
    if (new_contents == nullptr) return false;
  } else {
    // The buffer must hold the larger of the two sizes, because a section that shrank during the
    // link is first read at its original length before being cut down. Only size bytes are written
    // out.
    const uint64_t sec_size =
        input_section->rawsize > input_section->size ? input_section->rawsize : input_section->size;
    contents = static_cast<uint8_t *>(olib_malloc(sec_size));
    if (contents == nullptr) return false;
    new_contents = olib_get_relocated_section_contents(output, info, link_order, contents,
                                                       olib_link_relocatable(info), input->symbols);
    if (new_contents == nullptr) {
      std::free(contents);
      return false;
    }
  }
  // Offsets in the layout count the target's addressable bytes, while file writes count octets, so
  // the offset is scaled. On a machine with two octets per byte, offset 8 becomes file offset 16.
  const uint64_t loc = input_section->output_offset * olib_octets_per_byte(output, output_section);
  const bool ok =
      olib_set_section_contents(output, output_section, new_contents, static_cast<int64_t>(loc), input_section->size);
  std::free(contents);
  // new_contents may point into contents, so the buffer is released only after the write.
  return ok;
}

// Fills a stretch of an output section in one of three ways: with padding made by the architecture
// when no pattern is given, with whole pieces of a repeated short pattern, or straight from the
// pattern when it is at least as long as the stretch.
bool default_data_link_order(olib *output, olib_link_info *info, olib_section *sec, olib_link_order *link_order) {
  OLIB_ASSERT((sec->flags & SEC_HAS_CONTENTS) != 0);
  const uint64_t size = link_order->size;
  if (size == 0) return true;
  const uint8_t *pattern = link_order->u.data.contents;
  const uint64_t fill_size = link_order->fill_size;
  const uint64_t loc = link_order->offset * olib_octets_per_byte(output, sec);
  void *owned = nullptr;
  const void *fill = pattern;
  // The architecture chooses the padding and is told whether the section holds code, since gaps
  // between instructions may need other bytes than gaps in data. The buffer it returns is owned
  // here and freed after the write.
  if (fill_size == 0) {
    if (output->arch_info == nullptr || output->arch_info->fill == nullptr) {
      olib_set_error(olib_error_invalid_operation);
      return false;
    }
    owned = output->arch_info->fill(size, info->big_endian, (sec->flags & SEC_CODE) != 0);
    if (owned == nullptr) return false;
    fill = owned;
  } else if (fill_size < size) {
    // A repeated pattern is written a piece at a time: a script may ask for
    // gigabytes of padding, which need not be held in memory at once.  Each
    // piece is whole copies of the pattern, so the next one starts in step.
    constexpr uint64_t piece_bytes = 64 * 1024;
    // With a 3-byte pattern a piece holds 21845 copies, 65535 bytes, so the next piece starts at
    // the beginning of the pattern. A pattern longer than 64 KiB still gets one full copy. A small
    // request shrinks the piece to its own size.
    const uint64_t piece = std::min(size, std::max<uint64_t>(piece_bytes / fill_size, 1) * fill_size);
    auto *buf = static_cast<uint8_t *>(olib_malloc(piece));
    if (buf == nullptr) return false;
    if (fill_size == 1) {
      std::memset(buf, pattern[0], piece);
    } else {
      uint64_t done = 0;
      for (; piece - done >= fill_size; done += fill_size) std::memcpy(buf + done, pattern, fill_size);
      // Copies the cut-off end of the pattern. This happens only when the whole request is smaller
      // than a piece: 10 bytes of a 4-byte pattern take two copies and then 2 bytes.
      if (done < piece) std::memcpy(buf + done, pattern, piece - done);
    }
    bool ok = true;
    // The last piece may be shorter than the buffer, so its length is limited to what remains. The
    // first failed write ends the loop.
    for (uint64_t done = 0; ok && done < size; done += piece)
      ok = olib_set_section_contents(output, sec, buf, static_cast<int64_t>(loc + done), std::min(piece, size - done));
    std::free(buf);
    return ok;
  }
  const bool ok = olib_set_section_contents(output, sec, fill, static_cast<int64_t>(loc), size);
  std::free(owned);
  return ok;
}

}  // namespace

// ---------------------------------------------------------------------------
// Link orders.

olib_link_order *olib_new_link_order(olib *obj, olib_section *sec) {
  // Orders live in the output's pool and are not freed one by one. The new one is zeroed and has
  // the undefined type, which the caller must replace, because _olib_default_link_order aborts on
  // a type it does not know.
  auto *order = static_cast<olib_link_order *>(olib_zalloc(obj, sizeof(olib_link_order)));
  if (order == nullptr) return nullptr;
  order->type = olib_undefined_link_order;
  // Appends at the tail so that orders are carried out in the sequence in which they were made.
  // The head is set only for the first order.
  if (sec->map_tail.link_order != nullptr)
    sec->map_tail.link_order->next = order;
  else
    sec->map_head.link_order = order;
  sec->map_tail.link_order = order;
  return order;
}

// Counts the orders that create a relocation of their own. Relocations carried in by indirect
// orders are not included, so a caller sizing an array must add those.
unsigned _olib_count_link_order_relocs(olib_link_order *order) {
  unsigned count = 0;
  for (olib_link_order *l = order; l != nullptr; l = l->next) {
    if (l->type == olib_section_reloc_link_order || l->type == olib_symbol_reloc_link_order) ++count;
  }
  return count;
}

// Entry point for format-specific linkers, which is why the indirect case passes false: the
// input's symbols have not been given final values yet. Relocation orders are not handled here and
// abort.
bool _olib_default_link_order(olib *obj, olib_link_info *info, olib_section *sec, olib_link_order *order) {
  switch (order->type) {
    case olib_indirect_link_order: return default_indirect_link_order(obj, info, sec, order, false);
    case olib_data_link_order: return default_data_link_order(obj, info, sec, order);
    default: _olib_abort(__FILE__, __LINE__, "_olib_default_link_order");
  }
}

bool _olib_generic_reloc_link_order(olib *obj, olib_link_info *info, olib_section *sec, olib_link_order *order) {
  // Meant only for relocatable output, and only after the section's relocation array has been
  // allocated, because the finished record is stored in that array at the end.
  if (!olib_link_relocatable(info) || olib_rare(sec).orelocation == nullptr)
    _olib_abort(__FILE__, __LINE__, "_olib_generic_reloc_link_order");
  auto *r = static_cast<olib_reloc *>(olib_alloc(obj, sizeof(olib_reloc)));
  if (r == nullptr) return false;
  olib_link_order_reloc *p = order->u.reloc.p;
  r->address = order->offset;
  r->howto = olib_reloc_type_lookup(obj, p->reloc);
  if (r->howto == nullptr) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  if (order->type == olib_section_reloc_link_order) {
    // The relocation keeps the address of the pointer and not the symbol itself, so a later change
    // to section->symbol or h->sym is seen when the relocations are written.
    r->sym_ptr_ptr = &p->u.section->symbol;
  } else {
    auto *h = reinterpret_cast<olib_generic_link_hash_entry *>(
        olib_wrapped_link_hash_lookup(obj, info, p->u.name, false, false, true));
    // written is set while the symbol table is being built, so this must run after that phase. A
    // name that is unknown or was not reached there is reported through the callback, and the link
    // fails.
    if (h == nullptr || !h->written) {
      info->callbacks->unattached_reloc(info, p->u.name, nullptr, nullptr, 0);
      olib_set_error(olib_error_bad_value);
      return false;
    }
    r->sym_ptr_ptr = &h->sym;
  }
  // Formats differ in where the addend is kept. Those with a field for it get the value directly,
  // while the others have it encoded into the section bytes, with the field left at zero so that
  // it is not applied twice.
  if (!r->howto->partial_inplace) {
    r->addend = p->addend;
  } else {
    // The addend lives in the contents.
    const unsigned size = olib_get_reloc_size(r->howto);
    uint8_t buf[8] = {};
    const olib_reloc_status status =
        _olib_relocate_contents(r->howto, obj, static_cast<uint64_t>(p->addend), buf);
    // An overflow is reported through the callback and the work goes on with the bytes as they
    // were encoded. Any other failure cannot be explained to the user and aborts.
    if (status == olib_reloc_overflow)
      info->callbacks->reloc_overflow(info, nullptr,
                                      order->type == olib_section_reloc_link_order ? p->u.section->name : p->u.name,
                                      r->howto->name, p->addend, nullptr, nullptr, 0);
    else if (status != olib_reloc_ok)
      _olib_abort(__FILE__, __LINE__, "_olib_generic_reloc_link_order");
    const uint64_t loc = order->offset * olib_octets_per_byte(obj, sec);
    if (!olib_set_section_contents(obj, sec, buf, static_cast<int64_t>(loc), size)) return false;
    r->addend = 0;
  }
  // reloc_count serves as the fill index of the array. _olib_generic_final_link sets it back to
  // zero after sizing the array, and each record then takes the next slot.
  olib_rare(sec).orelocation[sec->reloc_count++] = r;
  return true;
}

bool _olib_generic_link_output_symbols(olib *output, olib *input, olib_link_info *info, uint64_t *psymalloc) {
  return generic_link_output_symbols(output, input, info, psymalloc);
}

bool _olib_generic_link_write_global_symbol(olib_generic_link_hash_entry *h, void *data) {
  return write_global_symbol(&h->root, data);
}

// Performs the whole link for a simple output format. Any failure returns false at once and leaves
// the output partly written.
bool _olib_generic_final_link(olib *obj, olib_link_info *info) {
  obj->symbols = nullptr;
  obj->symbol_count = 0;
  uint64_t outsymalloc = 0;

  // Marks the input sections that some order really uses, before any symbols are handled.
  for (olib_section *o = obj->sections; o != nullptr; o = o->next)
    for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next)
      if (p->type == olib_indirect_link_order) p->u.indirect.section->linker_mark = 1;

  for (olib *sub = info->inputs; sub != nullptr; sub = sub->link_next)
    if (!generic_link_output_symbols(obj, sub, info, &outsymalloc)) return false;

  // This walk has to follow the loop over the inputs: symbols kept in place have been written and
  // marked by then, so only the remaining globals are added, after all the others.
  write_global_info wginfo{info, obj, &outsymalloc};
  olib_link_hash_traverse(info->hash, write_global_symbol, &wginfo);

  // Closes the vector with a null entry that symbol_count does not include. It must come after the
  // last symbol, or a later one would overwrite it.
  if (!generic_add_output_symbol(obj, &outsymalloc, nullptr)) return false;

  if (olib_link_relocatable(info)) {
    for (olib_section *o = obj->sections; o != nullptr; o = o->next) {
      // The first pass over the orders only counts, so that the array can be allocated once at its
      // full size. Each relocation order needs one slot, and each indirect order as many as its
      // input section has relocations.
      uint64_t count = 0;
      for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
        if (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order) {
          ++count;
        } else if (p->type == olib_indirect_link_order) {
          olib_section *input_section = p->u.indirect.section;
          olib *input = input_section->owner;
          const int64_t relsize = olib_get_reloc_upper_bound(input, input_section);
          if (relsize < 0) return false;
          auto **relocs = static_cast<olib_reloc **>(olib_malloc(static_cast<uint64_t>(relsize)));
          // A bound of zero may give a null buffer, which is not an error here.
          if (relocs == nullptr && relsize != 0) return false;
          // Reading the relocations makes sure they can be decoded and gives their exact number.
          // The pointer array is then freed, as only the count is wanted.
          const int64_t reloc_count = olib_canonicalize_reloc(input, input_section, relocs, input->symbols);
          std::free(relocs);
          if (reloc_count < 0) return false;
          OLIB_ASSERT(static_cast<uint64_t>(reloc_count) == input_section->reloc_count);
          count += static_cast<uint64_t>(reloc_count);
        }
      }
      // Back to zero even when nothing was counted, since the second pass uses this field as the
      // next free slot and not as a total.
      o->reloc_count = 0;
      if (count > 0) {
        if (count > UINT32_MAX) {
          olib_set_error(olib_error_file_too_big);
          return false;
        }
        olib_section_rare *rare = olib_section_rare_make(o);
        if (rare == nullptr) return false;
        rare->orelocation = static_cast<olib_reloc **>(olib_alloc(obj, count * sizeof(olib_reloc *)));
        if (rare->orelocation == nullptr) return false;
        o->flags |= SEC_RELOC;
      }
    }
  }

  for (olib_section *o = obj->sections; o != nullptr; o = o->next) {
    for (olib_link_order *p = o->map_head.link_order; p != nullptr; p = p->next) {
      bool ok;
      switch (p->type) {
        case olib_section_reloc_link_order:
        case olib_symbol_reloc_link_order: ok = _olib_generic_reloc_link_order(obj, info, o, p); break;
        // Called directly with true, and not through _olib_default_link_order, because the symbols
        // already have their final values.
        case olib_indirect_link_order: ok = default_indirect_link_order(obj, info, o, p, true); break;
        default: ok = _olib_default_link_order(obj, info, o, p); break;
      }
      if (!ok) return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Link-once sections seen so far, by name (or group key).

namespace {
// One table for the whole process, set up on first lookup. Both the hash entries and the list
// nodes hung on them are allocated from it, so freeing the table releases everything together and
// leaves earlier pointers invalid.
olib_hash_table already_linked_table;

// Follows the hash table's constructor convention: a null entry means allocate one, and a given
// entry is only initialised. The list starts empty, which is how
// _olib_generic_section_already_linked recognises a name met for the first time.
olib_hash_entry *already_linked_newfunc(olib_hash_entry *entry, olib_hash_table *table, const char *) {
  auto *ret = reinterpret_cast<olib_section_already_linked_hash_entry *>(entry);
  if (ret == nullptr)
    ret = static_cast<olib_section_already_linked_hash_entry *>(olib_hash_allocate(table, sizeof *ret));
  if (ret == nullptr) return nullptr;
  ret->entry = nullptr;
  return &ret->root;
}
}  // namespace

bool _olib_section_already_linked_table_init(void) {
  return olib_hash_table_init_n(&already_linked_table, already_linked_newfunc,
                                sizeof(olib_section_already_linked_hash_entry), 42);
}

void _olib_section_already_linked_table_free(void) { olib_hash_table_free(&already_linked_table); }

// Creates the entry when the name is new, so null means that memory ran out or the table could not
// be set up, not that the name is unknown.
olib_section_already_linked_hash_entry *olib_section_already_linked_table_lookup(const char *name) {
  if (already_linked_table.memory == nullptr && !_olib_section_already_linked_table_init()) return nullptr;
  return reinterpret_cast<olib_section_already_linked_hash_entry *>(
      olib_hash_lookup(&already_linked_table, name, true, false));
}

// New nodes go to the front of the list, so list->entry is the section added last.
bool olib_section_already_linked_table_insert(olib_section_already_linked_hash_entry *entry, olib_section *sec) {
  auto *l = static_cast<olib_section_already_linked *>(
      olib_hash_allocate(&already_linked_table, sizeof(olib_section_already_linked)));
  if (l == nullptr) return false;
  l->sec = sec;
  l->next = entry->entry;
  entry->entry = l;
  return true;
}

void olib_section_already_linked_table_traverse(
    bool (*func)(olib_section_already_linked_hash_entry *entry, void *data), void *data) {
  // A table that was never set up has nothing to visit, and walking it would follow null pointers.
  if (already_linked_table.memory == nullptr) return;
  struct closure {
    bool (*func)(olib_section_already_linked_hash_entry *, void *);
    void *data;
  } c{func, data};
  olib_hash_traverse(
      &already_linked_table,
      [](olib_hash_entry *e, void *p) {
        // The table's walker knows only plain entries, so this adapter restores the real entry
        // type and the caller's own data. The closure lives on the stack, which is enough because
        // the walk ends before the function returns.
        auto *cl = static_cast<closure *>(p);
        return cl->func(reinterpret_cast<olib_section_already_linked_hash_entry *>(e), cl->data);
      },
      &c);
}

// Decides what happens to sec when l already holds a section of the same name or key. False means
// that sec is to be linked, having replaced the kept copy. Otherwise sec is discarded, with a
// message where its duplicate rule calls for one. Differences are reported but do not stop the
// discard.
bool _olib_handle_already_linked(olib_section *sec, olib_section_already_linked *l, olib_link_info *info) {
  // A plug-in object holds intermediate code, so its size and contents say nothing about the final
  // section. The comparisons below are skipped for it.
  const bool kept_is_plugin = (l->sec->owner->flags & OLIB_PLUGIN) != 0;
  switch (sec->flags & SEC_LINK_DUPLICATES) {
    case SEC_LINK_DUPLICATES_DISCARD:
      // The second pass over compiler plug-in output replaces the
      // intermediate-code copy kept on the first pass.
      if (sec->owner->lto_output && kept_is_plugin) {
        l->sec = sec;
        return false;
      }
      break;
    case SEC_LINK_DUPLICATES_ONE_ONLY:
      info->callbacks->einfo("%pB: ignoring duplicate section `%pA'\n", sec->owner, sec);
      break;
    case SEC_LINK_DUPLICATES_SAME_SIZE:
      if (!kept_is_plugin && sec->size != l->sec->size)
        info->callbacks->einfo("%pB: duplicate section `%pA' has different size\n", sec->owner, sec);
      break;
    case SEC_LINK_DUPLICATES_SAME_CONTENTS:
      if (kept_is_plugin) break;
      if (sec->size != l->sec->size) {
        info->callbacks->einfo("%pB: duplicate section `%pA' has different size\n", sec->owner, sec);
      } else if (sec->size != 0) {
        // Both pointers start null so that the two frees are correct whichever read fails. Sizes
        // are equal at this point, so one length serves for the comparison.
        uint8_t *sec_contents = nullptr;
        uint8_t *kept_contents = nullptr;
        if (!olib_malloc_and_get_section(sec->owner, sec, &sec_contents))
          info->callbacks->einfo("%pB: could not read contents of section `%pA'\n", sec->owner, sec);
        else if (!olib_malloc_and_get_section(l->sec->owner, l->sec, &kept_contents))
          info->callbacks->einfo("%pB: could not read contents of section `%pA'\n", l->sec->owner, l->sec);
        else if (std::memcmp(sec_contents, kept_contents, sec->size) != 0)
          info->callbacks->einfo("%pB: duplicate section `%pA' has different contents\n", sec->owner, sec);
        std::free(sec_contents);
        std::free(kept_contents);
      }
      break;
  }
  // The discarded section points at the copy that is kept, for symbols
  // defined in it.
  sec->output_section = olib_abs_section_ptr;
  return olib_rare_set(sec, &olib_section_rare::kept_section, l->sec);
}

bool _olib_generic_section_already_linked(olib *, olib_section *sec, olib_link_info *info) {
  // Ordinary sections may share a name freely and are not tracked. Groups are left out as well,
  // since this generic version has no knowledge of their members.
  if ((sec->flags & SEC_LINK_ONCE) == 0 || (sec->flags & SEC_GROUP) != 0) return false;
  olib_section_already_linked_hash_entry *list = olib_section_already_linked_table_lookup(sec->name);
  if (list == nullptr) {
    info->callbacks->einfo("%F%P: already_linked_table: %E\n");
    return false;
  }
  // The first section of a name is recorded and kept, and each later one is judged against it.
  // False is returned for a section that should still be linked.
  if (list->entry != nullptr) return _olib_handle_already_linked(sec, list->entry, info);
  if (!olib_section_already_linked_table_insert(list, sec)) info->callbacks->einfo("%F%P: already_linked_table: %E\n");
  return false;
}

// ---------------------------------------------------------------------------
// Symbols: commons, start/stop, excluded sections, versions.

bool olib_generic_define_common_symbol(olib *output, olib_link_info *, olib_link_hash_entry *h) {
  // Turns a common symbol into a definition by giving it room at the end of the section chosen for
  // it. The entry must still be common, because its size and alignment are read from the union
  // member for commons.
  if (h == nullptr || h->type != olib_link_hash_common) {
    olib_assert(__FILE__, __LINE__);
    return false;
  }
  // Everything needed is copied out first: writing u.def below reuses the storage of u.c.
  const uint64_t size = h->u.c.size;
  const unsigned power = h->u.c.p->alignment_power;
  olib_section *section = h->u.c.p->section;
  const uint64_t opb = olib_octets_per_byte(output, section);
  // An alignment that does not fit 64 bits cannot be placed.
  if (power >= 64 || (opb << power) >> power != opb) {
    olib_set_error(olib_error_bad_value);
    return false;
  }
  const uint64_t alignment = opb << power;
  OLIB_ASSERT(alignment != 0 && (alignment & (0 - alignment)) == alignment);
  // Rounds the section's end up to the alignment. At size 10 with alignment 8 the symbol is placed
  // at 16, and a 4-byte symbol then brings the section to 20.
  section->size = (section->size + alignment - 1) & (0 - alignment);
  if (power > section->alignment_power) section->alignment_power = power;
  h->type = olib_link_hash_defined;
  h->u.def.section = section;
  h->u.def.value = section->size;
  section->size += size;
  // The section now takes up memory in the output, but zero-initialised commons need no bytes in
  // the file, so the contents flag is cleared.
  section->flags |= SEC_ALLOC;
  section->flags &= ~(SEC_IS_COMMON | SEC_HAS_CONTENTS);
  return true;
}

// Defines a start or stop symbol only if something refers to it and nothing has defined it. Null
// tells the caller that there was nothing to do. The value is set to zero, the start of the
// section, so a caller that wants the end has to adjust it.
olib_link_hash_entry *olib_generic_define_start_stop(olib_link_info *info, const char *symbol, olib_section *sec) {
  if (info == nullptr) return nullptr;
  olib_link_hash_entry *h = olib_link_hash_lookup(info->hash, symbol, false, false, true);
  if (h == nullptr || (h->type != olib_link_hash_undefined && h->type != olib_link_hash_undefweak)) return nullptr;
  h->type = olib_link_hash_defined;
  h->u.def.section = sec;
  h->u.def.value = 0;
  return h;
}

// Picks a kept section to stand in for the removed section s, for a symbol whose address is addr.
// It depends on s still having its old prev pointer. With no neighbour on either side the absolute
// section is returned, so the result is not null.
olib_section *_olib_nearby_section(olib *obj, olib_section *s, uint64_t addr) {
  olib_section *prev = s->prev;
  for (; prev != nullptr; prev = prev->prev)
    if ((prev->flags & SEC_EXCLUDE) == 0 && !section_removed_from_list(obj, prev)) break;
  // Start after the kept predecessor: sections may have been added after s
  // was removed.
  olib_section *next = s->prev != nullptr ? s->prev->next : s->owner->sections;
  for (; next != nullptr; next = next->next)
    if ((next->flags & SEC_EXCLUDE) == 0 && !section_removed_from_list(obj, next)) break;

  // Prefer the neighbour that would have shared s's segment.
  if (prev == nullptr) return next != nullptr ? next : olib_abs_section_ptr;
  if (next == nullptr) return prev;
  // The flags are compared in order of weight: first memory and thread-local placement, then write
  // protection, then code. Each level is reached only if the two neighbours agree on those before
  // it.
  const uint32_t differ = prev->flags ^ next->flags;
  if ((differ & (SEC_ALLOC | SEC_THREAD_LOCAL | SEC_LOAD)) != 0) {
    // next is rejected if its placement differs from that of s, or if only prev is loaded from the
    // file. s itself is not asked about SEC_LOAD, so that flag is judged between the neighbours
    // alone.
    if (((next->flags ^ s->flags) & (SEC_ALLOC | SEC_THREAD_LOCAL)) != 0 ||
        ((prev->flags & SEC_LOAD) != 0 && (next->flags & SEC_LOAD) == 0))
      return prev;
    return next;
  }
  if ((differ & SEC_READONLY) != 0) return ((next->flags ^ s->flags) & SEC_READONLY) != 0 ? prev : next;
  if ((differ & SEC_CODE) != 0) return ((next->flags ^ s->flags) & SEC_CODE) != 0 ? prev : next;
  // With equal flags the choice avoids a negative offset. For addr 0x2000 and next at 0x3000, prev
  // is chosen, and the symbol lies after the start of prev.
  return addr < next->vma ? prev : next;
}

// Walks all defined symbols once the output sections have been settled and repairs those whose
// output section was dropped. The hash table itself gains and loses no entries, so the order of
// the walk does not matter.
void _olib_fix_excluded_sec_syms(olib *obj, olib_link_info *info) {
  olib_link_hash_traverse_unordered(
      info->hash,
      [](olib_link_hash_entry *h, void *data) {
        auto *output = static_cast<olib *>(data);
        if (h->type != olib_link_hash_defined && h->type != olib_link_hash_defweak) return true;
        olib_section *s = h->u.def.section;
        if (s == nullptr || s->output_section == nullptr) return true;
        // Both conditions are needed: a section that is flagged but still on the list has a place
        // in the output, and its symbols can stay where they are.
        if ((s->output_section->flags & SEC_EXCLUDE) == 0 || !section_removed_from_list(output, s->output_section)) {
          // A section the linker made and left empty (a copy section no
          // variable took room in) is dropped, yet a symbol placed in it
          // still has its address there: it moves to the output section,
          // at the place the section had.
          if ((s->flags & (SEC_EXCLUDE | SEC_LINKER_CREATED)) == (SEC_EXCLUDE | SEC_LINKER_CREATED) &&
              s->output_section != s) {
            h->u.def.value += s->output_offset;
            h->u.def.section = s->output_section;
          }
          return true;
        }
        // Makes the value an absolute address and then expresses it relative to the new section,
        // so the address itself does not change. Value 4 at output offset 0x10 in a section at
        // 0x2000 is 0x2014, which becomes 0x1014 in a neighbour at 0x1000.
        h->u.def.value += s->output_offset + s->output_section->vma;
        olib_section *op = _olib_nearby_section(output, s->output_section, h->u.def.value);
        h->u.def.value -= op->vma;
        h->u.def.section = op;
        return true;
      },
      obj);
}

// Finds the version node that applies to a name. The nodes are searched in order, and an exact
// match ends the search. Failing that, specific wildcards go before a lone star, and within each
// of these two ranks a global match goes before a local one. hide is written only when a node is
// found, so the caller must initialise it.
olib_elf_version_tree *olib_find_version_for_sym(olib_elf_version_tree *verdefs, const char *sym_name, bool *hide) {
  olib_elf_version_tree *local_ver = nullptr, *global_ver = nullptr, *exist_ver = nullptr;
  olib_elf_version_tree *star_local_ver = nullptr, *star_global_ver = nullptr;
  // A quoted star is a literal name and not a wildcard, so the literal flag is checked first.
  auto is_star = [](const olib_elf_version_expr *d) { return !d->literal && std::strcmp(d->pattern, "*") == 0; };

  for (olib_elf_version_tree *t = verdefs; t != nullptr; t = t->next) {
    if (t->globals.list != nullptr) {
      olib_elf_version_expr *d = nullptr;
      // Passing the previous match back in asks for the next one, so each expression in the node
      // that fits the name is seen. The loop ends with d null when only wildcards matched, and
      // with d set after an exact match, which is what the test after the loop relies on.
      while ((d = t->match(&t->globals, d, sym_name)) != nullptr) {
        if (is_star(d))
          star_global_ver = t;
        else
          global_ver = t;
        if (d->symver) exist_ver = t;
        d->script = 1;
        // A wildcard keeps the search going for a more explicit match.
        if (d->literal) break;
      }
      if (d != nullptr) break;
    }
    if (t->locals.list != nullptr) {
      olib_elf_version_expr *d = nullptr;
      while ((d = t->match(&t->locals, d, sym_name)) != nullptr) {
        if (is_star(d))
          star_local_ver = t;
        else
          local_ver = t;
        if (d->literal) {
          // An exact local name overrides global wildcards.
          global_ver = nullptr;
          star_global_ver = nullptr;
          break;
        }
      }
      if (d != nullptr) break;
    }
  }

  // The global star counts only if no specific local pattern matched. With global * and local
  // foo_*, the name foo_x therefore ends up local, while bar takes the global node.
  if (global_ver == nullptr && local_ver == nullptr) global_ver = star_global_ver;
  if (global_ver != nullptr) {
    *hide = exist_ver == global_ver;
    return global_ver;
  }
  if (local_ver == nullptr) local_ver = star_local_ver;
  if (local_ver != nullptr) {
    *hide = true;
    return local_ver;
  }
  return nullptr;
}

bool olib_hide_sym_by_version(olib_elf_version_tree *verdefs, const char *sym_name) {
  // Starts as false because the search leaves the flag alone when no node matches. A name that the
  // script does not mention is therefore not hidden.
  bool hidden = false;
  olib_find_version_for_sym(verdefs, sym_name, &hidden);
  return hidden;
}

// ---------------------------------------------------------------------------
// Small link services and generic slot fillers.

bool olib_link_check_relocs(olib *obj, olib_link_info *info) { return obj->target->link_check_relocs(obj, info); }

// An unknown byte order on either side is accepted, since formats such as raw binary have none to
// compare. Only two known and different orders are refused, with a message that names the order of
// the input.
bool _olib_generic_verify_endian_match(olib *input, olib_link_info *info) {
  const olib_endian in = input->target->byteorder;
  const olib_endian out = info->output->target->byteorder;
  if (in == OLIB_ENDIAN_UNKNOWN || out == OLIB_ENDIAN_UNKNOWN || in == out) return true;
  if (in == OLIB_ENDIAN_BIG)
    _olib_error_handler("%pB: compiled for a big endian system and target is little endian", input);
  else
    _olib_error_handler("%pB: compiled for a little endian system and target is big endian", input);
  olib_set_error(olib_error_wrong_format);
  return false;
}

// Makes a section supply symbol addresses without adding contents to the output. With the absolute
// section as its home and its own address as the offset, a symbol's final address comes out the
// same as in the object it was read from.
void _olib_generic_link_just_syms(olib_section *sec, olib_link_info *) {
  sec->info_type = SEC_INFO_TYPE_JUST_SYMS;
  sec->output_section = olib_abs_section_ptr;
  sec->output_offset = sec->vma;
}

void _olib_generic_copy_link_hash_symbol_type(olib *, olib_link_hash_entry *, olib_link_hash_entry *) {}
// False answers that the section should not be split. The neighbouring fillers do nothing or
// report success, so a format without special needs can use them in its table unchanged.
bool _olib_generic_link_split_section(olib *, olib_section *) { return false; }
bool _olib_generic_link_check_relocs(olib *, olib_link_info *) { return true; }
void _olib_generic_link_hide_symbol(olib *, olib_link_info *, olib_link_hash_entry *) {}
