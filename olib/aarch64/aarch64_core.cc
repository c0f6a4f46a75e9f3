// Linux AArch64 core-file notes of owner "CORE": NT_PRSTATUS gives the
// signal, the thread id and the general registers (x0-x30, sp, pc, pstate)
// as the ".reg" sections of the thread; NT_PRPSINFO gives the process id,
// the program name and its arguments.  The layouts are the 64-bit kernel's,
// for the LP64 and the ILP32 back ends alike.
#include <cstdarg>
#include <cstring>

#include "olib/aarch64/elf_aarch64.h"
#include "olib/elf/elf_core.h"
#include "olib/elf/elf_olib.h"

namespace {

constexpr uint64_t prstatus_size = 392, prstatus_signal = 12, prstatus_pid = 32, prstatus_regs = 112,
                   regs_size = 272;
constexpr uint64_t psinfo_size = 136, psinfo_pid = 24, psinfo_name = 40, psinfo_name_size = 16, psinfo_args = 56,
                   psinfo_args_size = 80;
constexpr int NT_PRSTATUS = 1, NT_PRPSINFO = 3;

elf_core_data *core_of(olib *obj) { return static_cast<elf_core_data *>(elf_tdata(obj)->core); }

}  // namespace

bool _olib_aarch64_elf_grok_prstatus(olib *obj, elf_internal_note *note) {
  if (note->descsz != prstatus_size) return false;
  elf_core_data *core = core_of(obj);
  core->signal = int(obj->target->h_get_16(note->descdata + prstatus_signal));
  core->lwpid = int(obj->target->h_get_32(note->descdata + prstatus_pid));
  return _olib_elfcore_make_pseudosection(obj, ".reg", regs_size, note->descpos + prstatus_regs);
}

bool _olib_aarch64_elf_grok_psinfo(olib *obj, elf_internal_note *note) {
  if (note->descsz != psinfo_size) return false;
  elf_core_data *core = core_of(obj);
  core->pid = int(obj->target->h_get_32(note->descdata + psinfo_pid));
  core->program = _olib_elfcore_strndup(obj, note->descdata + psinfo_name, psinfo_name_size);
  core->command = _olib_elfcore_strndup(obj, note->descdata + psinfo_args, psinfo_args_size);
  if (core->program == nullptr || core->command == nullptr) return false;
  // The kernel leaves a space after the last argument; one is dropped.
  size_t n = std::strlen(core->command);
  if (n > 0 && core->command[n - 1] == ' ') core->command[n - 1] = '\0';
  return true;
}

char *_olib_aarch64_elf_write_core_note(olib *obj, char *buf, int *bufsiz, int note_type, ...) {
  va_list ap;
  va_start(ap, note_type);
  char *result = nullptr;
  if (note_type == NT_PRPSINFO) {
    char data[psinfo_size] = {};
    const char *name = va_arg(ap, const char *);
    const char *args = va_arg(ap, const char *);
    // Fields are filled up to their size, without a NUL when full.
    std::memcpy(data + psinfo_name, name, strnlen(name, psinfo_name_size));
    std::memcpy(data + psinfo_args, args, strnlen(args, psinfo_args_size));
    result = elfcore_write_note(obj, buf, bufsiz, "CORE", note_type, data, int(sizeof data));
  } else if (note_type == NT_PRSTATUS) {
    char data[prstatus_size] = {};
    long pid = va_arg(ap, long);
    int signal = va_arg(ap, int);
    const void *regs = va_arg(ap, const void *);
    obj->target->h_put_32(uint64_t(pid), data + prstatus_pid);
    obj->target->h_put_16(uint64_t(signal), data + prstatus_signal);
    std::memcpy(data + prstatus_regs, regs, regs_size);
    result = elfcore_write_note(obj, buf, bufsiz, "CORE", note_type, data, int(sizeof data));
  }
  va_end(ap);
  return result;
}
