// Small accessors of a handle that dispatch on its format or flavour:
// relocation counts, file flags, address size and printing, the start
// address, and the core-file queries.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "olib/olib.h"
#include "support/filenames.h"

// Relocations are asked of the target only once the handle is known to be an object. An archive, a
// core file or a handle of unknown format gets -1, so callers must test for a negative result
// before using it as a size.
int64_t olib_get_reloc_upper_bound(olib *obj, olib_section *sec) {
  if (obj->format != olib_object) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  return obj->target->get_reloc_upper_bound(obj, sec);
}

int64_t olib_canonicalize_reloc(olib *obj, olib_section *sec, olib_reloc **relocs, olib_symbol **symbols) {
  if (obj->format != olib_object) {
    olib_set_error(olib_error_invalid_operation);
    return -1;
  }
  return obj->target->canonicalize_reloc(obj, sec, relocs, symbols);
}

bool olib_set_file_flags(olib *obj, uint32_t flags) {
  if (obj->format != olib_object) {
    olib_set_error(olib_error_wrong_format);
    return false;
  }
  // Only handles not open for reading may change flags, so both_direction is refused as well as
  // read_direction.
  if (obj->direction == read_direction || obj->direction == both_direction) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  obj->flags = flags;
  // Every requested bit must be one the target supports: flags 0x3 against object_flags 0x1 leaves
  // 0x1, which differs from 0x3, and the call fails.
  if ((flags & obj->target->object_flags) != flags) {
    olib_set_error(olib_error_invalid_operation);
    return false;
  }
  return true;
}

namespace {
// The class-size function is a weak symbol, null when the ELF layer is not linked in. Testing its
// address here lets callers call it directly after a true result.
bool is_elf(const olib *obj) {
  return obj->target != nullptr && obj->target->flavour == olib_target_elf_flavour && _olib_elf_class_size != nullptr;
}
}  // namespace

int olib_get_arch_size(olib *obj) {
  if (is_elf(obj)) return _olib_elf_class_size(obj);
  // Any other width is rounded to one of two answers: 16 gives 32, and 36 gives 64.
  return olib_arch_bits_per_address(obj) > 32 ? 64 : 32;
}

// Returns the ELF back end's answer, or else 1 for a target name known to sign-extend. Unknown
// names give -1 with an error, not 0, so the result cannot be used as a plain boolean.
int olib_get_sign_extend_vma(olib *obj) {
  if (obj->target->flavour == olib_target_elf_flavour && _olib_elf_sign_extend_vma != nullptr)
    return _olib_elf_sign_extend_vma(obj);
  const char *name = obj->target->name;
  static const char *const sign_extending[] = {
      "pe-i386", "pei-i386", "pe-x86-64", "pei-x86-64", "pe-arm-wince-little", "pei-arm-wince-little",
      "aixcoff-rs6000", "aix5coff64-rs6000",
  };
  // These two match by prefix, so any name that begins so is accepted, while the table below needs
  // the whole name.
  if (std::strncmp(name, "coff-go32", 9) == 0 || std::strncmp(name, "mach-o", 6) == 0) return 1;
  for (const char *n : sign_extending) {
    if (std::strcmp(name, n) == 0) return 1;
  }
  olib_set_error(olib_error_wrong_format);
  return -1;
}

bool olib_set_start_address(olib *obj, uint64_t address) {
  obj->start_address = address;
  return true;
}

// Follows strtoul: base 0 takes the radix from the prefix, and text without digits gives 0 with
// *end equal to text. END may be null.
uint64_t olib_scan_vma(const char *text, const char **end, int base) {
  char *stop = nullptr;
  const uint64_t value = std::strtoul(text, &stop, base);
  if (end != nullptr) *end = stop;
  return value;
}

namespace {
// For ELF the file's class decides, not the architecture, so a class-32 object prints eight digits
// even where the architecture has wider addresses.
bool thirty_two_bit(olib *obj) {
  if (is_elf(obj)) return _olib_elf_class_size(obj) == 32;
  return olib_arch_bits_per_address(obj) <= 32;
}
}  // namespace

// BUFFER must hold 17 bytes, sixteen digits and the NUL. In the 32-bit case the upper half is
// masked off, so a sign-extended 0xffffffff80000000 prints as 80000000.
void olib_sprintf_vma(olib *obj, char *buffer, uint64_t value) {
  if (thirty_two_bit(obj))
    std::sprintf(buffer, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    std::sprintf(buffer, "%016lx", static_cast<unsigned long>(value));
}

void olib_fprintf_vma(olib *obj, void *stream, uint64_t value) {
  FILE *file = static_cast<FILE *>(stream);
  if (thirty_two_bit(obj))
    std::fprintf(file, "%08lx", static_cast<unsigned long>(value & 0xffffffff));
  else
    std::fprintf(file, "%016lx", static_cast<unsigned long>(value));
}

// ---------------------------------------------------------------------------
// Core-file queries.

const char *olib_core_file_failing_command(olib *obj) {
  if (obj->format != olib_core) {
    olib_set_error(olib_error_invalid_operation);
    return nullptr;
  }
  return obj->target->core_file_failing_command(obj);
}

// Failure returns 0 rather than -1, so only the error code tells it from a target's own 0.
int olib_core_file_failing_signal(olib *obj) {
  if (obj->format != olib_core) {
    olib_set_error(olib_error_invalid_operation);
    return 0;
  }
  return obj->target->core_file_failing_signal(obj);
}

int olib_core_file_pid(olib *obj) {
  if (obj->format != olib_core) {
    olib_set_error(olib_error_invalid_operation);
    return 0;
  }
  return obj->target->core_file_pid(obj);
}

// The core file's target makes the decision; the executable's target is not consulted.
bool core_file_matches_executable_p(olib *core_obj, olib *exec_obj) {
  if (core_obj->format != olib_core || exec_obj->format != olib_object) {
    olib_set_error(olib_error_wrong_format);
    return false;
  }
  return core_obj->target->core_file_matches_executable_p(core_obj, exec_obj);
}

// Answers true whenever there is too little to compare, so only two known and differing base names
// give false. A handle that is not a core file also ends in true, with the error code set by the
// failing-command query.
bool generic_core_file_matches_executable_p(olib *core_obj, olib *exec_obj) {
  if (core_obj == nullptr || exec_obj == nullptr) return true;
  const char *command = olib_core_file_failing_command(core_obj);
  if (command == nullptr) return true;
  const char *name = exec_obj->filename;
  if (name == nullptr) return true;
  // Directories are dropped because the two paths may be spelled differently: /usr/bin/ls and ./ls
  // both reduce to ls.
  auto base = [](const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
  };
  return filename_cmp(base(command), base(name)) == 0;
}
