// Core-file notes of x86 processes: NT_PRSTATUS gives the signal, the
// thread id and the general registers (the ".reg" section of the thread),
// NT_PRPSINFO the process id, the program name and its arguments.  The
// layouts are the kernel's for each ABI, told apart by the note's size:
// x86-64 and x32 for the x86-64 family, i386 for the i386 family, whose
// readers also take the FreeBSD form of the two notes (owner "FreeBSD",
// a version word first; the register block's size is in the note).
#include <cstring>
#include <span>

#include "olib/elf/elf_core.h"
#include "olib/elf/elf_olib.h"
#include "olib/x86/elf_x86.h"

namespace {

struct prstatus_layout {
  uint64_t size, signal, lwpid, regs, regs_size;
};
struct psinfo_layout {
  uint64_t size, pid, program, command;
};

constexpr prstatus_layout x86_64_prstatus[] = {{296, 12, 24, 72, 216}, {336, 12, 32, 112, 216}};
constexpr psinfo_layout x86_64_psinfo[] = {{124, 12, 28, 44}, {136, 24, 40, 56}};
constexpr prstatus_layout i386_prstatus[] = {{144, 12, 24, 72, 68}};
constexpr psinfo_layout i386_psinfo[] = {{124, 12, 28, 44}};
constexpr uint64_t program_size = 16, command_size = 80;

elf_core_data *core_of(olib *obj) { return static_cast<elf_core_data *>(elf_tdata(obj)->core); }

bool grok_prstatus(olib *obj, const elf_internal_note *note, std::span<const prstatus_layout> layouts) {
  for (const prstatus_layout &l : layouts) {
    if (note->descsz != l.size) continue;
    elf_core_data *core = core_of(obj);
    core->signal = int(obj->target->h_get_16(note->descdata + l.signal));
    core->lwpid = int(obj->target->h_get_32(note->descdata + l.lwpid));
    return _olib_elfcore_make_pseudosection(obj, ".reg", l.regs_size, note->descpos + l.regs);
  }
  return false;
}

// The program name and the command line; the kernel leaves a space after
// the last argument, which is dropped.
bool take_names(olib *obj, const elf_internal_note *note, uint64_t program, uint64_t program_len, uint64_t command,
                uint64_t command_len) {
  elf_core_data *core = core_of(obj);
  core->program = _olib_elfcore_strndup(obj, note->descdata + program, program_len);
  core->command = _olib_elfcore_strndup(obj, note->descdata + command, command_len);
  if (core->program == nullptr || core->command == nullptr) return false;
  size_t n = std::strlen(core->command);
  if (n > 0 && core->command[n - 1] == ' ') core->command[n - 1] = '\0';
  return true;
}

bool grok_psinfo(olib *obj, const elf_internal_note *note, std::span<const psinfo_layout> layouts) {
  for (const psinfo_layout &l : layouts) {
    if (note->descsz != l.size) continue;
    core_of(obj)->pid = int(obj->target->h_get_32(note->descdata + l.pid));
    return take_names(obj, note, l.program, program_size, l.command, command_size);
  }
  return false;
}

bool freebsd_owner(const elf_internal_note *note) {
  return note->namesz == 8 && std::memcmp(note->namedata, "FreeBSD", 8) == 0;
}

// FreeBSD notes start with a version word, 1 for the layouts read here; a
// note of another version is none of the notes read here, whatever its size.
bool freebsd_version_known(olib *obj, const elf_internal_note *note) {
  return note->descsz >= 4 && obj->target->h_get_32(note->descdata) == 1;
}

constexpr uint64_t freebsd_regs_size_at = 8, freebsd_signal_at = 20, freebsd_lwpid_at = 24, freebsd_regs_at = 28;
constexpr uint64_t freebsd_program_at = 8, freebsd_program_size = 17, freebsd_command_at = 25,
                   freebsd_command_size = 81;

}  // namespace

bool elf_x86_64_grok_prstatus(olib *obj, elf_internal_note *note) { return grok_prstatus(obj, note, x86_64_prstatus); }

bool elf_x86_64_grok_psinfo(olib *obj, elf_internal_note *note) { return grok_psinfo(obj, note, x86_64_psinfo); }

bool elf_i386_grok_prstatus(olib *obj, elf_internal_note *note) {
  if (!freebsd_owner(note)) return grok_prstatus(obj, note, i386_prstatus);
  if (!freebsd_version_known(obj, note) || note->descsz < freebsd_regs_at) return false;
  const uint64_t regs_size = obj->target->h_get_32(note->descdata + freebsd_regs_size_at);
  if (regs_size > note->descsz - freebsd_regs_at) return false;
  elf_core_data *core = core_of(obj);
  core->signal = int(obj->target->h_get_32(note->descdata + freebsd_signal_at));
  core->lwpid = int(obj->target->h_get_32(note->descdata + freebsd_lwpid_at));
  return _olib_elfcore_make_pseudosection(obj, ".reg", regs_size, note->descpos + freebsd_regs_at);
}

bool elf_i386_grok_psinfo(olib *obj, elf_internal_note *note) {
  if (!freebsd_owner(note)) return grok_psinfo(obj, note, i386_psinfo);
  if (!freebsd_version_known(obj, note) || note->descsz < freebsd_command_at + freebsd_command_size) return false;
  return take_names(obj, note, freebsd_program_at, freebsd_program_size, freebsd_command_at, freebsd_command_size);
}
