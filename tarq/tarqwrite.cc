// Output writing (see tarqwrite.h).
#include "tarq/tarqwrite.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "olib/elf/elf_olib.h"
#include "olib/elf/elf_segments.h"
#include "olib/olib.h"
#include "olib/targets.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqlang_map.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"
#include "support/support.h"

namespace {

// Callers fill in the result without testing it, so they rely on einfo not returning after a
// failure.
olib_link_order *new_link_order(olib_section *sec) {
  olib_link_order *order = olib_new_link_order(link_info.output, sec);
  if (order == nullptr) einfo(_("%F%P: olib_new_link_order failed\n"));
  return order;
}

// Whether an output section gets link orders at all: it has contents, or it
// is loaded thread-local data.
bool wants_orders(const olib_section *sec) {
  return (sec->flags & SEC_HAS_CONTENTS) != 0 ||
         ((sec->flags & SEC_LOAD) != 0 && (sec->flags & SEC_THREAD_LOCAL) != 0);
}

// Reverses the low `size` bytes and drops any above them: with size 4, 0x11223344 becomes
// 0x44332211.
uint64_t swap_bytes(uint64_t value, unsigned size) {
  uint64_t out = 0;
  for (unsigned i = 0; i < size; ++i) out |= ((value >> (8 * i)) & 0xff) << (8 * (size - 1 - i));
  return out;
}

void data_order(lang_data_statement *data) {
  olib_section *sec = data->output_section;
  ASSERT(sec->owner == link_info.output);
  if (!wants_orders(sec)) return;
  olib_link_order *order = new_link_order(sec);
  order->type = olib_data_link_order;
  order->offset = data->output_offset;
  // The order keeps only a pointer to these bytes, and final_link reads them after this function
  // has returned, so they cannot live on the stack.
  auto *bytes = static_cast<uint8_t *>(stat_alloc(8));
  std::memset(bytes, 0, 8);
  order->u.data.contents = bytes;
  unsigned size;
  switch (data->type) {
    case QUAD:
    case SQUAD: size = 8; break;
    case LONG: size = 4; break;
    case SHORT: size = 2; break;
    case BYTE: size = 1; break;
    default: FAIL();
  }
  uint64_t value = data->value;
  const olib_target *target = link_info.output->target;
  // A target of unknown byte order writes big-endian: swap so that a
  // little-endian link still gets its own order.
  if (target->byteorder == OLIB_ENDIAN_UNKNOWN && !link_info.big_endian) {
    if (size > 1) value = swap_bytes(value, size);
  }
  switch (size) {
    case 8: target->put_64(value, bytes); break;
    case 4: target->put_32(value, bytes); break;
    case 2: target->put_16(value, bytes); break;
    default: bytes[0] = uint8_t(value); break;
  }
  // The fill pattern is as long as the order itself, so the value is written exactly once.
  order->size = size;
  order->fill_size = size;
}

void reloc_order(lang_reloc_statement *rs) {
  olib_section *sec = rs->output_section;
  ASSERT(sec->owner == link_info.output);
  if (!wants_orders(sec)) return;
  olib_link_order *order = new_link_order(sec);
  order->offset = rs->output_offset;
  order->size = olib_get_reloc_size(rs->howto);
  auto *reloc = static_cast<olib_link_order_reloc *>(stat_alloc(sizeof(olib_link_order_reloc)));
  std::memset(reloc, 0, sizeof *reloc);
  order->u.reloc.p = reloc;
  reloc->reloc = rs->reloc;
  reloc->addend = int64_t(rs->addend_value);
  // A relocation against a name leaves the symbol to be resolved by the final link; otherwise it
  // is made against a section.
  if (rs->name != nullptr) {
    order->type = olib_symbol_reloc_link_order;
    reloc->u.name = rs->name;
  } else {
    order->type = olib_section_reloc_link_order;
    olib_section *target_sec = rs->section;
    // The output knows only its own sections, so an input section is replaced by its output
    // section and its offset there moves into the addend. An addend of 4 against an input section
    // at output offset 0x20 becomes 0x24.
    if (target_sec->owner != nullptr && target_sec->owner != link_info.output) {
      reloc->addend += int64_t(target_sec->output_offset);
      target_sec = target_sec->output_section;
    }
    reloc->u.section = target_sec;
  }
}

void input_section_order(olib_section *input) {
  olib_section *sec = input->output_section;
  // Input that was given no output section, or was sent to the absolute section, takes no room in
  // the output.
  if (sec == nullptr || olib_is_abs_section(sec)) return;
  ASSERT(sec->owner == link_info.output);
  if (!wants_orders(sec)) return;
  if ((input->flags & SEC_EXCLUDE) != 0) return;
  auto *entry = input->owner != nullptr ? static_cast<lang_input_statement *>(input->owner->user_data) : nullptr;
  if (entry != nullptr && entry->flags.just_syms) return;
  olib_link_order *order = new_link_order(sec);
  if ((input->flags & SEC_NEVER_LOAD) != 0 && (input->flags & SEC_DEBUGGING) == 0) {
    // Space that is not loaded from the input still takes room in a section
    // with contents: zeros.
    order->type = olib_data_link_order;
    // Static because the order keeps its address until final_link. With a fill size of 1 the byte
    // is repeated over the whole input size.
    static uint8_t zero = 0;
    order->u.data.contents = &zero;
    order->fill_size = 1;
  } else {
    order->type = olib_indirect_link_order;
    order->u.indirect.section = input;
  }
  order->size = input->size;
  order->offset = input->output_offset;
}

void padding_order(lang_padding_statement *pad) {
  olib_section *sec = pad->output_section;
  ASSERT(sec->owner == link_info.output);
  if (!wants_orders(sec)) return;
  olib_link_order *order = new_link_order(sec);
  order->type = olib_data_link_order;
  order->size = pad->size;
  order->offset = pad->output_offset;
  // The fill bytes are shared with the statement, not copied, so they must stay in place until the
  // final link.
  order->u.data.contents = pad->fill->data;
  order->fill_size = uint32_t(pad->fill->size);
}

// Names split_sections must not cut: those beginning with `.stab` and ending in `str`, such as
// `.stabstr`, and one fixed name.
bool unsplittable_name(const char *name) {
  size_t len = std::strlen(name);
  if (std::strncmp(name, ".stab", 5) == 0 && len >= 3 && std::strcmp(name + len - 3, "str") == 0) return true;
  return std::strcmp(name, "$QUELT_STRINGS$") == 0;
}

bool coff_family(const olib *obj) {
  olib_flavour f = obj->target->flavour;
  return f == olib_target_coff_flavour || f == olib_target_xcoff_flavour;
}

// A new output section for the pieces cut from `s`: its name is the
// original's without a dotted number suffix, made unique by the library.
olib_section *clone_section(olib *obj, olib_section *s, const char *name, int *count) {
  std::string base = name;
  size_t len = base.size();
  while (len != 0 && std::isdigit(static_cast<unsigned char>(base[len - 1]))) --len;
  // The number goes only together with its dot: `.text.1` gives `.text`, but `abc1` stays as it
  // is.
  if (len > 1 && base[len - 1] == '.') base.resize(len - 1);
  // For these formats the base is cut to five characters, leaving room for the suffix that makes
  // the name unique. Two kinds of name are refused instead of being shortened.
  if (coff_family(obj) && base.size() > 5) {
    if (base.compare(0, 5, ".stab") == 0 || base == "$QUELT_SYMBOLS$")
      einfo(_("%F%P: cannot create split section name for %s\n"), name);
    base.resize(5);
  }
  char *sname = olib_get_unique_section_name(obj, base.c_str(), count);
  olib_section *n = sname != nullptr ? olib_make_section_anyway(obj, sname) : nullptr;
  olib_link_hash_entry *h = n != nullptr ? olib_link_hash_lookup(link_info.hash, sname, true, true, false) : nullptr;
  if (h == nullptr) einfo(_("%F%P: clone section failed: %E\n"));
  // The piece's name also becomes a global symbol, defined at the start of the new section.
  h->type = olib_link_hash_defined;
  h->u.def.value = 0;
  h->u.def.section = n;
  n->flags = s->flags;
  n->vma = s->vma;
  n->user_set_vma = s->user_set_vma;
  n->lma = s->lma;
  // Size and addresses are provisional; split_sections sets them once it knows where the cut
  // falls.
  n->size = 0;
  n->output_offset = s->output_offset;
  n->output_section = n;
  if (n->rare != nullptr) n->rare->orelocation = nullptr;
  n->reloc_count = 0;
  n->alignment_power = s->alignment_power;
  obj->target->copy_private_section_data(obj, s, obj, n);
  return n;
}

// The segments of an ELF output were mapped before its sections were
// split: each piece joins every segment of the section it was cut from,
// right after that section, so that the program loads it. The number of
// segments does not change, nor does the layout of the headers.
void add_pieces_to_segments(olib *obj, const std::unordered_map<olib_section *, olib_section *> &pieces) {
  // Without pieces, for formats other than ELF, or in a relocatable link there is no segment map
  // to extend.
  if (pieces.empty() || obj->target->flavour != olib_target_elf_flavour || olib_link_relocatable(&link_info))
    return;
  for (elf_segment_map **link = &elf_seg_map(obj); *link != nullptr; link = &(*link)->next) {
    elf_segment_map *m = *link;
    std::vector<olib_section *> sections;
    for (uint32_t i = 0; i < m->count; i++) {
      sections.push_back(m->sections[i]);
      // A section cut more than once forms a chain in `pieces`, from A to B and from B to C, so
      // following it adds B and then C after A.
      for (auto piece = pieces.find(m->sections[i]); piece != pieces.end(); piece = pieces.find(piece->second))
        sections.push_back(piece->second);
    }
    if (sections.size() == m->count) continue;
    // The structure itself already counts one section slot, hence the minus one. The list is never
    // empty here, as it has grown beyond m->count.
    const size_t bytes = sizeof(elf_segment_map) + (sections.size() - 1) * sizeof(olib_section *);
    auto *grown = static_cast<elf_segment_map *>(olib_alloc(obj, bytes));
    if (grown == nullptr) einfo(_("%F%P: clone section failed: %E\n"));
    // Copies the fixed part, including next, so the grown map can take the old one's place in the
    // chain. The count and section list are then replaced.
    std::memcpy(static_cast<void *>(grown), m, sizeof(elf_segment_map));
    grown->count = uint32_t(sections.size());
    std::copy(sections.begin(), sections.end(), grown->sections);
    *link = grown;
  }
}

// Cuts output sections before a link order that would take the piece past
// the relocation, line or byte limits; the rest moves to a new section.
void split_sections(olib *obj) {
  std::unordered_map<olib_section *, olib_section *> pieces;  // a cut section to its next piece
  const bool relocatable = olib_link_relocatable(&link_info);
  const bool count_lines = link_info.strip == strip_none || link_info.strip == strip_some;
  // Counted before any piece exists, which bounds the loop while clone_section adds sections to
  // the same object.
  unsigned nsecs = obj->section_count;
  for (olib_section *original = obj->sections; original != nullptr && nsecs != 0;
       original = original->next, --nsecs) {
    int count = 0;
    uint64_t lines = 0, relocs = 0, bytes = 0;
    uint64_t vma = original->vma;
    olib_section *cursor = original;
    olib_link_order *l = nullptr;
    // The walk continues from l->next, not p->next, since l is always the last order taken into
    // the current piece. Orders must be in ascending offset, because a cut moves everything from p
    // onwards.
    for (olib_link_order *p = cursor->map_head.link_order; p != nullptr; p = l->next) {
      uint64_t these_lines = 0, these_relocs = 0, these_bytes = 0;
      if (p->type == olib_indirect_link_order) {
        olib_section *sec = p->u.indirect.section;
        // Line numbers count only if stripping keeps them, and relocations only in a relocatable
        // link, where they are carried into the output.
        if (count_lines) these_lines = olib_rare(sec).lineno_count;
        if (relocatable) these_relocs = sec->reloc_count;
        these_bytes = sec->size;
      } else if (relocatable &&
                 (p->type == olib_section_reloc_link_order || p->type == olib_symbol_reloc_link_order)) {
        these_relocs = 1;
      }
      // A piece always keeps its first order, however large, so every piece holds something.
      // Reaching a limit is enough to cut: with a byte limit of 0x1000, two inputs of 0x800 bytes
      // end up in separate pieces.
      if (l != nullptr &&
          (these_relocs + relocs >= config.split_by_reloc || these_lines + lines >= config.split_by_reloc ||
           these_bytes + bytes >= config.split_by_file) &&
          !unsplittable_name(cursor->name)) {
        olib_section *n = clone_section(obj, cursor, original->name, &count);
        pieces.emplace(cursor, n);
        n->map_head.link_order = p;
        n->map_tail.link_order = cursor->map_tail.link_order;
        cursor->map_tail.link_order = l;
        l->next = nullptr;
        l = p;
        // Offsets in the new piece restart at zero. If a section of size 0x1800 is cut at 0x800,
        // it keeps 0x800 bytes, the piece gets 0x1000 and its address is 0x800 higher; an order at
        // 0x1000 moves to 0x800.
        uint64_t shift = p->offset;
        n->size = cursor->size - shift;
        cursor->size = shift;
        vma += shift;
        n->lma = n->vma = vma;
        for (olib_link_order *q = p; q != nullptr; q = q->next) {
          q->offset -= shift;
          if (q->type == olib_indirect_link_order) {
            // The input sections must follow their orders, or symbols and relocations in them
            // would still be placed relative to the section that was cut.
            q->u.indirect.section->output_section = n;
            q->u.indirect.section->output_offset = q->offset;
          }
        }
        cursor = n;
        // The order that caused the cut is the first of the new piece, so the totals restart from
        // its counts, not from zero.
        relocs = these_relocs;
        lines = these_lines;
        bytes = these_bytes;
      } else {
        l = p;
        relocs += these_relocs;
        lines += these_lines;
        bytes += these_bytes;
      }
    }
  }
  add_pieces_to_segments(obj, pieces);
}

}  // namespace

// Turns one statement into at most one link order; kinds not listed here add nothing to the
// output.
void build_link_order(lang_statement_union *statement) {
  switch (statement->header.type) {
    case lang_data_statement_enum: data_order(&statement->data_statement); break;
    case lang_reloc_statement_enum: reloc_order(&statement->reloc_statement); break;
    case lang_input_section_enum: input_section_order(statement->input_section.section); break;
    case lang_padding_statement_enum: padding_order(&statement->padding_statement); break;
    default: break;
  }
}

void tarqwrite(void) {
  // Clears any earlier error, so that after a failed final link a set error code belongs to the
  // work done here.
  olib_set_error(olib_error_no_error);
  lang_clear_os_map();
  // The orders must all exist before splitting, which redistributes them, and splitting must
  // finish before final_link writes the sections.
  lang_for_each_statement(build_link_order);
  // All ones in both limits means that no splitting was asked for.
  if (config.split_by_reloc != 0xFFFFFFFFu || config.split_by_file != ~uint64_t(0)) split_sections(link_info.output);
  if (!link_info.output->target->final_link(link_info.output, &link_info)) {
    // Without an error code there is no reason to print, but the link still exits with a failure
    // status.
    if (olib_get_error() != olib_error_no_error) einfo(_("%F%P: final link failed: %E\n"));
    xexit(1);
  }
}
