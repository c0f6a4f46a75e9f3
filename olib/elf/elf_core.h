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

// The host form of a Linux process-information record.
struct elf_internal_linux_prpsinfo {
  char pr_state, pr_sname, pr_zomb, pr_nice;
  uint64_t pr_flag;
  uint32_t pr_uid, pr_gid;
  int32_t pr_pid, pr_ppid, pr_pgrp, pr_sid;
  char pr_fname[16 + 1];
  char pr_psargs[80 + 1];
};

// Note writers; each returns the grown buffer or null (the buffer freed).
// Process status and information go through the back end's note hook.
char *elfcore_write_prpsinfo(olib *obj, char *buf, int *bufsiz, const char *fname, const char *psargs);
char *elfcore_write_prstatus(olib *obj, char *buf, int *bufsiz, long pid, int cursig, const void *gregs);
char *elfcore_write_linux_prpsinfo32(olib *obj, char *buf, int *bufsiz, const elf_internal_linux_prpsinfo *prpsinfo);
char *elfcore_write_linux_prpsinfo64(olib *obj, char *buf, int *bufsiz, const elf_internal_linux_prpsinfo *prpsinfo);
char *elfcore_write_prfpreg(olib *obj, char *buf, int *bufsiz, const void *fpregs, int size);
char *elfcore_write_xstatereg(olib *obj, char *buf, int *bufsiz, const void *xfpregs, int size);
// The note for the registers of a core section (".reg2", ".reg-xstate",
// ".reg-xfp", ".reg-ppc-*", ".reg-s390-*", ".reg-arm-vfp", ".reg-aarch-*",
// ".reg-arc-v2"); null for other names.
char *elfcore_write_register_note(olib *obj, char *buf, int *bufsiz, const char *section, const void *data,
                                  int size);
#define ELFCORE_REGISTER_WRITER(fn) char *fn(olib *obj, char *buf, int *bufsiz, const void *data, int size);
ELFCORE_REGISTER_WRITER(elfcore_write_prxfpreg)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_vmx)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_vsx)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tar)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_ppr)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_dscr)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_ebb)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_pmu)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_cgpr)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_cfpr)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_cvmx)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_cvsx)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_spr)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_ctar)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_cppr)
ELFCORE_REGISTER_WRITER(elfcore_write_ppc_tm_cdscr)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_high_gprs)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_timer)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_todcmp)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_todpreg)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_ctrs)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_prefix)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_last_break)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_system_call)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_tdb)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_vxrs_low)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_vxrs_high)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_gs_cb)
ELFCORE_REGISTER_WRITER(elfcore_write_s390_gs_bc)
ELFCORE_REGISTER_WRITER(elfcore_write_arm_vfp)
ELFCORE_REGISTER_WRITER(elfcore_write_aarch_tls)
ELFCORE_REGISTER_WRITER(elfcore_write_aarch_hw_break)
ELFCORE_REGISTER_WRITER(elfcore_write_aarch_hw_watch)
ELFCORE_REGISTER_WRITER(elfcore_write_aarch_sve)
ELFCORE_REGISTER_WRITER(elfcore_write_aarch_pauth)
ELFCORE_REGISTER_WRITER(elfcore_write_arc_v2)
#undef ELFCORE_REGISTER_WRITER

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
