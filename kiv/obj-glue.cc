// The assembler's calls into the object-file library (see obj.h).
//
// While the library's writer is still being brought up, some of its entry
// points may be absent from a build; they are referenced weakly here, and the
// assembler then keeps its sections and symbols in records of its own so that
// the front end runs all the same (no object contents are written then).
#include "kiv/obj.h"

#include <cerrno>
#include <vector>

#include "kiv/as.h"
#include "support/xmalloc.h"

// Weak references: null when the library in this build lacks them.
extern olib* olib_openw(const char*, const char*) __attribute__((weak));
extern bool olib_set_format(olib*, olib_format) __attribute__((weak));
extern bool olib_close(olib*) __attribute__((weak));
extern bool olib_cache_close_all() __attribute__((weak));
extern const char* olib_errmsg(olib_error_type) __attribute__((weak));
extern olib_error_type olib_get_error() __attribute__((weak));
extern olib_section* olib_get_section_by_name(olib*, const char*) __attribute__((weak));
extern olib_section* olib_make_section_anyway(olib*, const char*) __attribute__((weak));
extern bool olib_set_section_flags(olib_section*, uint32_t) __attribute__((weak));
extern unsigned olib_arch_bits_per_address(const olib*) __attribute__((weak));
extern size_t olib_init() __attribute__((weak));
extern void olib_set_error_program_name(const char*) __attribute__((weak));
extern olib_section _olib_std_section[4] __attribute__((weak));

namespace {

// Records of our own when the library cannot provide them.
struct private_output {
  olib handle;
  FILE* file;
  std::vector<olib_section*> sections;
};

private_output* private_out;
const char* private_error;

bool library_usable() { return olib_openw && olib_make_section_anyway && olib_close; }

olib_section* private_section(olib* owner, const char* name) {
  auto* section = static_cast<olib_section*>(xcalloc(1, sizeof(olib_section)));
  section->name = name;
  section->owner = owner;
  auto* symbol = static_cast<olib_symbol*>(xcalloc(1, sizeof(olib_symbol)));
  symbol->owner = owner;
  symbol->name = name;
  symbol->flags = SYM_SECTION_SYM;
  symbol->section = section;
  section->symbol = symbol;
  section->output_section = section;
  if (private_out) {
    if (!private_out->sections.empty()) private_out->sections.back()->next = section;
    private_out->sections.push_back(section);
    owner->sections = private_out->sections.front();
  }
  return section;
}

}  // namespace

olib* obj_open_output(const char* name, const char* format, bool* invalid_target) {
  *invalid_target = false;
  if (library_usable()) {
    olib* output = olib_openw(name, format);
    if (!output) {
      *invalid_target = olib_get_error && olib_get_error() == 2;
      return nullptr;
    }
    if (olib_set_format) olib_set_format(output, olib_object);
    return output;
  }
  FILE* file = fopen(name, "w");
  if (!file) {
    private_error = xstrerror(errno);
    return nullptr;
  }
  private_out = new private_output{};
  private_out->file = file;
  private_out->handle.filename = name;
  return &private_out->handle;
}

bool obj_close_output(olib* output) {
  if (private_out && output == &private_out->handle) {
    bool ok = fclose(private_out->file) == 0;
    private_out->file = nullptr;
    return ok;
  }
  return olib_close(output);
}

void obj_abandon_output() {
  if (private_out) {
    if (private_out->file) fclose(private_out->file);
    private_out->file = nullptr;
    return;
  }
  if (olib_cache_close_all) olib_cache_close_all();
}

const char* obj_error_text() {
  if (private_out || !olib_errmsg || !olib_get_error)
    return private_error ? private_error : "no error";
  return olib_errmsg(olib_get_error());
}

olib_section* obj_get_section(olib* output, const char* name, bool force_new) {
  if (private_out && output == &private_out->handle) {
    if (!force_new)
      for (olib_section* section : private_out->sections)
        if (strcmp(section->name, name) == 0) return section;
    return private_section(output, xstrdup(name));
  }
  if (!force_new && olib_get_section_by_name) {
    if (olib_section* section = olib_get_section_by_name(output, name)) return section;
  }
  olib_section* section = olib_make_section_anyway(output, name);
  if (!section) as_fatal(_("can't create section %s: %s"), name, obj_error_text());
  return section;
}

olib_symbol* obj_make_empty_symbol(olib* owner) {
  if (!private_out && owner && owner->target && owner->target->make_empty_symbol)
    return owner->target->make_empty_symbol(owner);
  auto* symbol = static_cast<olib_symbol*>(xcalloc(1, sizeof(olib_symbol)));
  symbol->owner = owner;
  return symbol;
}

// ELF's local-label names: ".L...", "..", "_.L_", and the assembler's own
// temporary names "L<digit>\001".
bool obj_is_local_label_name(olib*, const char* name) {
  if (name[0] == '.' && (name[1] == 'L' || name[1] == '.')) return true;
  if (name[0] == '_' && name[1] == '.' && name[2] == 'L' && name[3] == '_') return true;
  return name[0] == 'L' && name[1] >= '0' && name[1] <= '9' && name[2] == '\001';
}

uint32_t obj_applicable_section_flags(olib* output) {
  if (!private_out && output && output->target) return output->target->section_flags;
  return SEC_ALLOC | SEC_LOAD | SEC_RELOC | SEC_READONLY | SEC_CODE | SEC_DATA;
}

unsigned obj_bits_per_address(olib* output) {
  if (!private_out && output && olib_arch_bits_per_address) {
    unsigned bits = olib_arch_bits_per_address(output);
    if (bits) return bits;
  }
  return 64;
}

bool obj_set_section_flags(olib_section* section, uint32_t flags) {
  if (private_out || !olib_set_section_flags) {
    section->flags = flags;
    return true;
  }
  return olib_set_section_flags(section, flags);
}

bool obj_has_section_owner(olib_section* section) { return section->owner != nullptr; }

static olib_section* standard_section(int index, const char* name) {
  if (_olib_std_section != nullptr) return &_olib_std_section[index];
  static olib_section own[4];
  if (!own[index].name) {
    own[index].name = name;
    own[index].output_section = &own[index];
    if (index == 0) own[index].flags = SEC_IS_COMMON;
  }
  return &own[index];
}

olib_section* obj_common_section() { return standard_section(0, "*COM*"); }
olib_section* obj_undefined_section() { return standard_section(1, "*UND*"); }
olib_section* obj_absolute_section() { return standard_section(2, "*ABS*"); }

size_t obj_init(const char* program_name) {
  if (!olib_init) return sizeof(olib_section);
  size_t size = olib_init();
  if (olib_set_error_program_name) olib_set_error_program_name(program_name);
  return size;
}
