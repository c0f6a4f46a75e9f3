// Linux ARM core-file notes of owner "CORE": NT_PRSTATUS gives the signal,
// the thread id and the 18 general registers (r0-r15, cpsr, orig_r0) as
// the ".reg" section of the thread; NT_PRPSINFO gives the process id, the
// program name and its arguments.  The layouts are the 32-bit kernel's.
#include <cstdarg>

#include "olib/arm/elf32_arm.h"
#include "olib/elf/elf_core.h"

namespace {

constexpr elf_linux_core_layout arm_layout = {.prstatus_size = 148,
                                              .prstatus_signal = 12,
                                              .prstatus_pid = 24,
                                              .prstatus_regs = 72,
                                              .regs_size = 72,
                                              .psinfo_size = 124,
                                              .psinfo_pid = 12,
                                              .psinfo_name = 28,
                                              .psinfo_args = 44};

}  // namespace

bool elf32_arm_nabi_grok_prstatus(olib *obj, elf_internal_note *note) {
  return _olib_elfcore_grok_linux_prstatus(obj, note, arm_layout);
}

bool elf32_arm_nabi_grok_psinfo(olib *obj, elf_internal_note *note) {
  return _olib_elfcore_grok_linux_psinfo(obj, note, arm_layout);
}

char *elf32_arm_nabi_write_core_note(olib *obj, char *buf, int *bufsiz, int note_type, ...) {
  va_list ap;
  va_start(ap, note_type);
  char *result = _olib_elfcore_write_linux_note(obj, buf, bufsiz, note_type, ap, arm_layout);
  va_end(ap);
  return result;
}
