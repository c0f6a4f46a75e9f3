// The assembler's calls into the object-file library (see obj.h).
#include "kiv/obj.h"

#include "kiv/as.h"

// Turns the assembler's requests about its output object into calls on the object-file library,
// adding a few decisions of its own. The two open functions return a handle set to the object
// format, or null after telling a bad target apart from other failures. That handle then goes into
// the section, symbol and format queries. Error text comes from the library's current error, so it
// has to be asked for before another library call can change it.
olib* obj_open_output(const char* name, const char* format, bool* invalid_target) {
  *invalid_target = false;
  olib* output = olib_openw(name, format);
  if (!output) {
    *invalid_target = olib_get_error() == olib_error_invalid_target;
    return nullptr;
  }
  olib_set_format(output, olib_object);
  return output;
}

olib* obj_open_output_file(int descriptor, const char* name, const char* format,
                           bool* invalid_target) {
  *invalid_target = false;
  olib* output = olib_fopen(name, format, "w+", descriptor);
  if (!output) {
    *invalid_target = olib_get_error() == olib_error_invalid_target;
    return nullptr;
  }
  // Opened for reading too, as an output opened by name is, but written.
  output->direction = write_direction;
  olib_set_format(output, olib_object);
  return output;
}

bool obj_close_output(olib* output) { return olib_close(output); }

void obj_abandon_output() { olib_cache_close_all(); }

const char* obj_error_text() { return olib_errmsg(olib_get_error()); }

olib_section* obj_get_section(olib* output, const char* name, bool force_new) {
  if (!force_new)
    if (olib_section* section = olib_get_section_by_name(output, name)) return section;
  // With force_new the lookup is skipped, so one output can hold several sections of the same
  // name.
  olib_section* section = olib_make_section_anyway(output, name);
  if (!section) as_fatal(_("can't create section %s: %s"), name, obj_error_text());
  return section;
}

olib_symbol* obj_make_empty_symbol(olib* owner) { return owner->target->make_empty_symbol(owner); }

bool obj_is_local_label_name(olib* output, const char* name) {
  return output->target->is_local_label_name(output, name);
}

uint32_t obj_applicable_section_flags(olib* output) { return output->target->section_flags; }

unsigned obj_bits_per_address(olib* output) {
  unsigned bits = olib_arch_bits_per_address(output);
  // A width of 0 becomes 64, because callers subtract 1 from the result or build a mask from it.
  return bits ? bits : 64;
}

bool obj_set_section_flags(olib_section* section, uint32_t flags) {
  return olib_set_section_flags(section, flags);
}

bool obj_has_section_owner(olib_section* section) { return section->owner != nullptr; }

// Relinks both neighbours, or the list's head or tail where there is none. The section's own links
// stay as they were, and a second call for it would lower the count again.
void obj_remove_section(olib* output, olib_section* section) {
  if (section->prev)
    section->prev->next = section->next;
  else
    output->sections = section->next;
  if (section->next)
    section->next->prev = section->prev;
  else
    output->section_last = section->prev;
  --output->section_count;
}

olib_section* obj_common_section() { return olib_com_section_ptr; }
olib_section* obj_undefined_section() { return olib_und_section_ptr; }
olib_section* obj_absolute_section() { return olib_abs_section_ptr; }

size_t obj_init(const char* program_name) {
  size_t size = olib_init();
  olib_set_error_program_name(program_name);
  return size;
}
