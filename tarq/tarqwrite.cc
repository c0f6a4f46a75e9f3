// Output writing (see tarqwrite.h).
#include "tarq/tarqwrite.h"

#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "olib/targets.h"
#include "support/xmalloc.h"
#include "tarq/tarqgram.h"
#include "tarq/tarqlang.h"
#include "tarq/tarqmain.h"
#include "tarq/tarqmisc.h"
#include "support/support.h"

namespace {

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
  auto *bytes = static_cast<uint8_t *>(xcalloc(1, 8));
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
  order->size = size;
  order->u.data.size = size;
}

void reloc_order(lang_reloc_statement *rs) {
  olib_section *sec = rs->output_section;
  ASSERT(sec->owner == link_info.output);
  if (!wants_orders(sec)) return;
  olib_link_order *order = new_link_order(sec);
  order->offset = rs->output_offset;
  order->size = olib_get_reloc_size(rs->howto);
  auto *reloc = static_cast<olib_link_order_reloc *>(xcalloc(1, sizeof(olib_link_order_reloc)));
  order->u.reloc.p = reloc;
  reloc->reloc = rs->reloc;
  reloc->addend = int64_t(rs->addend_value);
  if (rs->name != nullptr) {
    order->type = olib_symbol_reloc_link_order;
    reloc->u.name = rs->name;
  } else {
    order->type = olib_section_reloc_link_order;
    olib_section *target_sec = rs->section;
    if (target_sec->owner != nullptr && target_sec->owner != link_info.output) {
      reloc->addend += int64_t(target_sec->output_offset);
      target_sec = target_sec->output_section;
    }
    reloc->u.section = target_sec;
  }
}

void input_section_order(olib_section *input) {
  olib_section *sec = input->output_section;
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
    order->u.data.contents = static_cast<uint8_t *>(xcalloc(1, 1));
    order->u.data.size = 1;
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
  order->u.data.contents = pad->fill->data;
  order->u.data.size = uint32_t(pad->fill->size);
}

}  // namespace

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
  olib_set_error(olib_error_no_error);
  lang_for_each_statement(build_link_order);
  if (!link_info.output->target->final_link(link_info.output, &link_info)) {
    if (olib_get_error() != olib_error_no_error) einfo(_("%F%P: final link failed: %E\n"));
    xexit(1);
  }
}
