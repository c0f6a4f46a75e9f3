// What ELF core files keep and the routines that the generic core code and
// the back ends' core-note hooks share (elf_core.cc).
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "olib/elf/elf_internal.h"

struct olib;

// Process state of a core file (in elf_obj_data::core, made zeroed).
struct elf_core_data {
  int signal;
  int pid;
  int lwpid;  // the thread whose registers go to the plain sections
  char *program;
  char *command;
};

bool olib_section_from_phdr(olib *obj, elf_internal_phdr *hdr, int index);
bool _olib_elf_make_section_from_phdr(olib *obj, elf_internal_phdr *hdr, int index, const char *type_name);

bool _olib_elfcore_make_pseudosection(olib *obj, const char *name, uint64_t size, uint64_t filepos);
char *_olib_elfcore_strndup(olib *obj, const char *field, size_t n);

// Readers of core notes by owner, and the dispatch of one note of a core
// file to them.
bool elfcore_grok_note(olib *obj, elf_internal_note *note);
bool elfcore_grok_freebsd_note(olib *obj, elf_internal_note *note);
bool elfcore_grok_netbsd_note(olib *obj, elf_internal_note *note);
bool elfcore_grok_openbsd_note(olib *obj, elf_internal_note *note);
bool elfcore_grok_nto_note(olib *obj, elf_internal_note *note);
bool elfcore_grok_nto_regs(olib *obj, elf_internal_note *note, long tid, const char *base);
bool elfcore_grok_spu_note(olib *obj, elf_internal_note *note);
bool elfcore_dispatch_note(olib *obj, elf_internal_note *note);

bool _olib_elf64_core_find_build_id(olib *obj, uint64_t offset);
bool _olib_elf32_core_find_build_id(olib *obj, uint64_t offset);
const char *olib_elf64_core_file_failing_command(olib *obj);
int olib_elf64_core_file_failing_signal(olib *obj);
int olib_elf64_core_file_pid(olib *obj);
bool olib_elf64_core_file_matches_executable_p(olib *core, olib *executable);

// Appends one note (header, name and data, each padded to 4 bytes) to a
// heap buffer; returns the grown buffer, or null (the old one freed).
char *elfcore_write_note(olib *obj, char *buf, int *bufsiz, const char *name, int type, const void *input, int size);

// Where a Linux kernel's "CORE" NT_PRSTATUS and NT_PRPSINFO notes keep the
// signal, thread id, registers, process id, program name (16 bytes) and
// arguments (80 bytes); the back ends' core hooks read and write notes of
// their layout through these.
struct elf_linux_core_layout {
  uint64_t prstatus_size, prstatus_signal, prstatus_pid, prstatus_regs, regs_size;
  uint64_t psinfo_size, psinfo_pid, psinfo_name, psinfo_args;
};
bool _olib_elfcore_grok_linux_prstatus(olib *obj, const elf_internal_note *note, const elf_linux_core_layout &at);
bool _olib_elfcore_grok_linux_psinfo(olib *obj, const elf_internal_note *note, const elf_linux_core_layout &at);
// NT_PRPSINFO takes the program name and arguments, NT_PRSTATUS the process
// id (long), signal (int) and registers; other types leave BUF as it is.
char *_olib_elfcore_write_linux_note(olib *obj, char *buf, int *bufsiz, int note_type, va_list ap,
                                     const elf_linux_core_layout &at);
