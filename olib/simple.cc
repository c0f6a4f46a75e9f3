// Relocating one section of a relocatable object outside any link.
//
// The DWARF readers need a relocatable object's debugging sections with the
// relocations applied, relative to the object's own sections. Rather than a
// relocator of its own, this builds the smallest link the generic machinery
// accepts around the one object (link info, a generic hash table, one link
// order, call-backs that report nothing) and asks the object's target for
// the relocated contents. The object's link fields and the output places of
// its sections are put back afterwards.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "olib/olib.h"
#include "olib/olib_link.h"

namespace {

// Problems are not reported outside a link: the contents come back anyway.
void simple_dummy_warning(olib_link_info *, const char *, const char *, olib *, olib_section *, uint64_t) {}
void simple_dummy_undefined_symbol(olib_link_info *, const char *, olib *, olib_section *, uint64_t, bool) {}
void simple_dummy_reloc_overflow(olib_link_info *, olib_link_hash_entry *, const char *, const char *, int64_t,
                                 olib *, olib_section *, uint64_t) {}
void simple_dummy_reloc_dangerous(olib_link_info *, const char *, olib *, olib_section *, uint64_t) {}
void simple_dummy_unattached_reloc(olib_link_info *, const char *, olib *, olib_section *, uint64_t) {}
void simple_dummy_multiple_definition(olib_link_info *, olib_link_hash_entry *, olib *, olib_section *, uint64_t) {}
void simple_dummy_einfo(const char *, ...) {}
// Adding a hostile object's symbols may meet commons, sets and constructor
// names too; they are ignored like the rest.
void simple_dummy_multiple_common(olib_link_info *, olib_link_hash_entry *, olib *, olib_link_hash_type, uint64_t) {
}
void simple_dummy_add_to_set(olib_link_info *, olib_link_hash_entry *, olib_reloc_code, olib *, olib_section *,
                             uint64_t) {}
void simple_dummy_constructor(olib_link_info *, bool, const char *, olib *, olib_section *, uint64_t) {}
bool simple_dummy_notice(olib_link_info *, olib_link_hash_entry *, olib_link_hash_entry *, olib *, olib_section *,
                         uint64_t, uint32_t) {
  return true;
}

const olib_link_callbacks simple_callbacks = [] {
  olib_link_callbacks c{};
  c.warning = simple_dummy_warning;
  c.undefined_symbol = simple_dummy_undefined_symbol;
  c.reloc_overflow = simple_dummy_reloc_overflow;
  c.reloc_dangerous = simple_dummy_reloc_dangerous;
  c.unattached_reloc = simple_dummy_unattached_reloc;
  c.multiple_definition = simple_dummy_multiple_definition;
  c.einfo = simple_dummy_einfo;
  c.multiple_common = simple_dummy_multiple_common;
  c.add_to_set = simple_dummy_add_to_set;
  c.constructor = simple_dummy_constructor;
  c.notice = simple_dummy_notice;
  return c;
}();

struct saved_output_info {
  uint64_t offset;
  olib_section *section;
};

struct saved_offsets {
  uint32_t section_count;
  saved_output_info *sections;
};

// Debugging sections (and sections not placed in a link) are relocated
// relative to themselves.
void simple_save_output_info(olib *, olib_section *section, void *ptr) {
  auto *saved = static_cast<saved_offsets *>(ptr);
  if (section->index >= saved->section_count) return;
  saved_output_info &info = saved->sections[section->index];
  info.offset = section->output_offset;
  info.section = section->output_section;
  if ((section->flags & SEC_DEBUGGING) != 0 || section->output_section == nullptr) {
    section->output_offset = 0;
    section->output_section = section;
  }
}

void simple_restore_output_info(olib *, olib_section *section, void *ptr) {
  auto *saved = static_cast<saved_offsets *>(ptr);
  if (section->index >= saved->section_count) return;
  const saved_output_info &info = saved->sections[section->index];
  section->output_offset = info.offset;
  section->output_section = info.section;
}

}  // namespace

uint8_t *olib_simple_get_relocated_section_contents(olib *obj, olib_section *sec, uint8_t *outbuf,
                                                    olib_symbol **symbol_table) {
  if ((obj->flags & (OLIB_HAS_RELOC | OLIB_EXECUTABLE | OLIB_DYNAMIC)) != OLIB_HAS_RELOC ||
      (sec->flags & SEC_RELOC) == 0) {
    uint8_t *data = outbuf;
    if (!olib_get_full_section_contents(obj, sec, &data)) return nullptr;
    return data;
  }

  olib *const link_next = obj->link_next;
  obj->link_next = nullptr;
  olib_link_info link_info{};
  link_info.output = obj;
  link_info.inputs = obj;
  link_info.inputs_tail = &obj->link_next;
  link_info.callbacks = &simple_callbacks;
  link_info.hash = _olib_generic_link_hash_table_create(obj);
  if (link_info.hash == nullptr) {
    obj->link_next = link_next;
    return nullptr;
  }
  auto give_up = [&](uint8_t *owned) -> uint8_t * {
    std::free(owned);
    _olib_generic_link_hash_table_free(obj);
    obj->link_next = link_next;
    return nullptr;
  };

  olib_link_order link_order{};
  link_order.type = olib_indirect_link_order;
  link_order.offset = 0;
  link_order.size = sec->size;
  link_order.u.indirect.section = sec;

  uint8_t *data = nullptr;
  if (outbuf == nullptr) {
    data = static_cast<uint8_t *>(olib_malloc(sec->rawsize > sec->size ? sec->rawsize : sec->size));
    if (data == nullptr) return give_up(nullptr);
    outbuf = data;
  }

  saved_offsets saved{obj->section_count, nullptr};
  saved.sections = static_cast<saved_output_info *>(olib_malloc(sizeof(saved_output_info) * saved.section_count));
  if (saved.sections == nullptr && saved.section_count != 0) return give_up(data);
  olib_map_over_sections(obj, simple_save_output_info, &saved);

  if (symbol_table == nullptr) {
    // The symbols are read into the object's own pool and stay with it.
    _olib_generic_link_add_symbols(obj, &link_info);
    const int64_t storage_needed = obj->target->get_symtab_upper_bound(obj);
    if (storage_needed > 0) {
      symbol_table = static_cast<olib_symbol **>(olib_alloc(obj, static_cast<uint64_t>(storage_needed)));
      if (symbol_table != nullptr && obj->target->canonicalize_symtab(obj, symbol_table) < 0) symbol_table = nullptr;
    }
  }

  uint8_t *contents = nullptr;
  if (symbol_table != nullptr || obj->target->get_symtab_upper_bound(obj) == 0)
    contents = olib_get_relocated_section_contents(obj, &link_info, &link_order, outbuf, false, symbol_table);
  if (contents == nullptr) std::free(data);

  olib_map_over_sections(obj, simple_restore_output_info, &saved);
  std::free(saved.sections);
  _olib_generic_link_hash_table_free(obj);
  obj->link_next = link_next;
  return contents;
}
