// Program properties of ELF objects (.note.gnu.property): one list per
// object, sorted by type, merged over a link's inputs into the note of the
// first input that has one.
#pragma once
#include <cstdint>

#include "olib/olib.h"
#include "olib/olib_link.h"

inline constexpr uint32_t GNU_PROPERTY_STACK_SIZE = 1, GNU_PROPERTY_NO_COPY_ON_PROTECTED = 2,
                          GNU_PROPERTY_LOPROC = 0xc0000000, GNU_PROPERTY_LOUSER = 0xe0000000;

enum elf_property_kind : uint32_t {
  property_unknown = 0,
  property_ignored = 1,
  property_corrupt = 2,
  property_remove = 3,
  property_number = 4,
};

struct elf_property {
  uint32_t pr_type;
  uint32_t pr_datasz;
  union {
    uint64_t number;
  } u;
  elf_property_kind pr_kind;
};

struct elf_property_list {
  elf_property_list *next;
  elf_property property;
};

struct elf_internal_note;

// Back-end hooks (elf_backend_data::parse_gnu_properties ...).
using elf_parse_gnu_properties_fn = elf_property_kind (*)(olib *obj, unsigned type, const uint8_t *data,
                                                          unsigned datasz);
using elf_merge_gnu_properties_fn = bool (*)(olib_link_info *info, olib *first, olib *other, elf_property *a,
                                             elf_property *b);
using elf_fixup_gnu_properties_fn = void (*)(olib_link_info *info, elf_property_list **list);
using elf_setup_gnu_properties_fn = olib *(*)(olib_link_info *info);

// The object's property list (elf_tdata(obj)->properties).
elf_property_list **elf_properties(olib *obj);
// OBJ's property of TYPE, made zeroed at its sorted place when missing.
elf_property *_olib_elf_get_property(olib *obj, unsigned type, unsigned datasz);
bool _olib_elf_parse_gnu_properties(olib *obj, elf_internal_note *note);
// Reads OBJ's .note.gnu.property into its list unless that was done.
void _olib_elf_read_input_properties(olib *obj);
// Merges every input's properties; returns the input carrying the
// output's note, or null.
olib *_olib_elf_link_setup_gnu_properties(olib_link_info *info);
void elf_write_gnu_properties(olib *obj, uint8_t *contents, elf_property_list *list, unsigned size,
                              unsigned align_size);
// The size of INPUT's property note written for OUTPUT's class, and the
// rewriting of the note for a copy of ISEC into OUTPUT (the buffer *PTR is
// replaced when the note grows; *PTR_SIZE gets the new size).
uint64_t _olib_elf_convert_gnu_property_size(olib *input, olib *output);
bool _olib_elf_convert_gnu_properties(olib *input, olib_section *isec, olib *output, uint8_t **ptr,
                                      uint64_t *ptr_size);
