// Linux AArch64 core-file notes of owner "CORE": NT_PRSTATUS gives the
// signal, the thread id and the general registers (x0-x30, sp, pc, pstate)
// as the ".reg" sections of the thread; NT_PRPSINFO gives the process id,
// the program name and its arguments.  The layouts are the 64-bit kernel's,
// for the LP64 and the ILP32 back ends alike.
#include <cstdarg>

#include "olib/aarch64/elf_aarch64.h"
#include "olib/elf/elf_core.h"
#include "olib/elf/elf_olib.h"

namespace {

constexpr elf_linux_core_layout aarch64_layout = {.prstatus_size = 392,
                                                  .prstatus_signal = 12,
                                                  .prstatus_pid = 32,
                                                  .prstatus_regs = 112,
                                                  .regs_size = 272,
                                                  .psinfo_size = 136,
                                                  .psinfo_pid = 24,
                                                  .psinfo_name = 40,
                                                  .psinfo_args = 56};
constexpr int NT_PRSTATUS = 1, NT_PRPSINFO = 3;

}  // namespace

bool _olib_aarch64_elf_grok_prstatus(olib *obj, elf_internal_note *note) {
  return _olib_elfcore_grok_linux_prstatus(obj, note, aarch64_layout);
}

bool _olib_aarch64_elf_grok_psinfo(olib *obj, elf_internal_note *note) {
  return _olib_elfcore_grok_linux_psinfo(obj, note, aarch64_layout);
}

char *_olib_aarch64_elf_write_core_note(olib *obj, char *buf, int *bufsiz, int note_type, ...) {
  if (note_type != NT_PRPSINFO && note_type != NT_PRSTATUS) return nullptr;
  va_list ap;
  va_start(ap, note_type);
  char *result = _olib_elfcore_write_linux_note(obj, buf, bufsiz, note_type, ap, aarch64_layout);
  va_end(ap);
  return result;
}
