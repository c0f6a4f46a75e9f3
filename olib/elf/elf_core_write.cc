// Writers of core-file notes: process status and process information
// through the back end's note hook, the Linux process-information record in
// its 32- and 64-bit layouts, and the register sets, each a note of a fixed
// owner and type; elfcore_write_register_note picks the writer by the name
// of the section that holds the registers in a core file read back.
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "olib/elf/elf_core.h"
#include "olib/elf/elf_link.h"
#include "olib/elf/elf_olib.h"

namespace {

using write_core_note_fn = char *(*)(olib *, char *, int *, int, ...);

// The back end stores this hook untyped, so it is cast here to a variadic function. The result is
// null when the back end has no such hook, and both callers test for that before they call it.
write_core_note_fn core_note_hook(olib *obj) {
  return elf_hook_as<write_core_note_fn>(get_elf_backend_data(obj)->elf_backend_write_core_note);
}

// The register notes, by the name of the section a reader makes for them.
struct register_note {
  // The lookup key, compared whole. The generated writers at the end of the file pass the same
  // strings, so a row renamed here must be renamed there too, or its writer finds nothing and
  // returns null.
  std::string_view section;
  const char *owner;
  int type;
};

// The floating-point set ".reg2" and ".reg-xstate" have no row, because the first goes under the
// owner "CORE" and the second under an owner that depends on the back end. A new LINUX register
// set needs a row here, and a generated writer if callers are to reach it by function.
constexpr register_note register_notes[] = {
    {".reg-xfp", "LINUX", 0x46e62b7f},
    {".reg-ppc-vmx", "LINUX", 0x100},
    {".reg-ppc-vsx", "LINUX", 0x102},
    {".reg-ppc-tar", "LINUX", 0x103},
    {".reg-ppc-ppr", "LINUX", 0x104},
    {".reg-ppc-dscr", "LINUX", 0x105},
    {".reg-ppc-ebb", "LINUX", 0x106},
    {".reg-ppc-pmu", "LINUX", 0x107},
    {".reg-ppc-tm-cgpr", "LINUX", 0x108},
    {".reg-ppc-tm-cfpr", "LINUX", 0x109},
    {".reg-ppc-tm-cvmx", "LINUX", 0x10a},
    {".reg-ppc-tm-cvsx", "LINUX", 0x10b},
    {".reg-ppc-tm-spr", "LINUX", 0x10c},
    {".reg-ppc-tm-ctar", "LINUX", 0x10d},
    {".reg-ppc-tm-cppr", "LINUX", 0x10e},
    {".reg-ppc-tm-cdscr", "LINUX", 0x10f},
    {".reg-s390-high-gprs", "LINUX", 0x300},
    {".reg-s390-timer", "LINUX", 0x301},
    {".reg-s390-todcmp", "LINUX", 0x302},
    {".reg-s390-todpreg", "LINUX", 0x303},
    {".reg-s390-ctrs", "LINUX", 0x304},
    {".reg-s390-prefix", "LINUX", 0x305},
    {".reg-s390-last-break", "LINUX", 0x306},
    {".reg-s390-system-call", "LINUX", 0x307},
    {".reg-s390-tdb", "LINUX", 0x308},
    {".reg-s390-vxrs-low", "LINUX", 0x309},
    {".reg-s390-vxrs-high", "LINUX", 0x30a},
    {".reg-s390-gs-cb", "LINUX", 0x30b},
    {".reg-s390-gs-bc", "LINUX", 0x30c},
    {".reg-arm-vfp", "LINUX", 0x400},
    {".reg-aarch-tls", "LINUX", 0x401},
    {".reg-aarch-hw-break", "LINUX", 0x402},
    {".reg-aarch-hw-watch", "LINUX", 0x403},
    {".reg-aarch-sve", "LINUX", 0x405},
    {".reg-aarch-pauth", "LINUX", 0x406},
    {".reg-arc-v2", "LINUX", 0x600},
};

// A linear search in which the first row with the same name decides owner and type: ".reg-arm-vfp"
// gives a note of owner "LINUX" and type 0x400. The data goes through as it is, with no check of
// SIZE against the register set.
char *write_register_set(olib *obj, char *buf, int *bufsiz, std::string_view section, const void *data, int size) {
  for (const register_note &n : register_notes)
    if (n.section == section) return elfcore_write_note(obj, buf, bufsiz, n.owner, n.type, data, size);
  return nullptr;
}

// The Linux process-information record: state, state letter, zombie flag,
// nice value, flags, user and group ids (16 or 32 bits), process, parent,
// group and session ids, program name (16 bytes) and arguments (80).
char *write_linux_prpsinfo(olib *obj, char *buf, int *bufsiz, const elf_internal_linux_prpsinfo *p, bool class64,
                           bool ugid16) {
  const olib_target *t = obj->target;
  // The largest layout fills this exactly: 4 state bytes, 4 of padding, 8 of flags, 8 of ids, 16
  // of process ids and 96 of text make 136. The smallest, 32-bit with 16-bit ids, takes 4 + 4 + 4
  // + 16 + 96 = 124. Zeroing first gives the padding and the unused ends of the two strings their
  // value.
  char data[136] = {};
  size_t at = 4;
  data[0] = p->pr_state;
  data[1] = p->pr_sname;
  data[2] = p->pr_zomb;
  data[3] = p->pr_nice;
  if (class64) {
    at = 8;  // four bytes of padding before the 8-byte flags
    t->h_put_64(p->pr_flag, data + at);
    at += 8;
  } else {
    // The 32-bit record has room for just the low half of the 64-bit host flags.
    t->h_put_32(p->pr_flag, data + at);
    at += 4;
  }
  if (ugid16) {
    t->h_put_16(p->pr_uid, data + at);
    t->h_put_16(p->pr_gid, data + at + 2);
    at += 4;
  } else {
    t->h_put_32(p->pr_uid, data + at);
    t->h_put_32(p->pr_gid, data + at + 4);
    at += 8;
  }
  for (int32_t id : {p->pr_pid, p->pr_ppid, p->pr_pgrp, p->pr_sid}) {
    // Going through uint32_t keeps a negative id from being sign-extended to 64 bits: -1 is handed
    // on as 0xffffffff.
    t->h_put_32(uint64_t(uint32_t(id)), data + at);
    at += 4;
  }
  // The copy stops at the terminator or after 16 bytes. A name that fills the field is stored
  // without a terminator, and a shorter one is followed by the zeros already in the buffer. The
  // arguments below follow the same rule with 80 bytes.
  std::memcpy(data + at, p->pr_fname, strnlen(p->pr_fname, 16));
  at += 16;
  std::memcpy(data + at, p->pr_psargs, strnlen(p->pr_psargs, 80));
  at += 80;
  // By now AT has advanced over all fields, so it is the length of the chosen layout and not the
  // size of the buffer.
  return elfcore_write_note(obj, buf, bufsiz, "CORE", 3, data, int(at));
}

}  // namespace

// The strings travel as variadic arguments, so their number, order and types are a contract with
// the hook, which picks them by the note type 3. Without a hook the buffer is freed here, since a
// caller that gets null takes its buffer as gone.
char *elfcore_write_prpsinfo(olib *obj, char *buf, int *bufsiz, const char *fname, const char *psargs) {
  if (write_core_note_fn hook = core_note_hook(obj)) return hook(obj, buf, bufsiz, 3, fname, psargs);
  std::free(buf);
  return nullptr;
}

// PID must stay a long and CURSIG an int: the hook takes them from a va_list by exactly these
// types, in this order, before the register pointer. A changed parameter type would compile and
// still be read wrongly.
char *elfcore_write_prstatus(olib *obj, char *buf, int *bufsiz, long pid, int cursig, const void *gregs) {
  if (write_core_note_fn hook = core_note_hook(obj)) return hook(obj, buf, bufsiz, 1, pid, cursig, gregs);
  std::free(buf);
  return nullptr;
}

// The back end's flag chooses 16-bit user and group ids, which makes the record 124 bytes long
// instead of 128.
char *elfcore_write_linux_prpsinfo32(olib *obj, char *buf, int *bufsiz, const elf_internal_linux_prpsinfo *prpsinfo) {
  const bool ugid16 = (get_elf_backend_data(obj)->flags & elf_bed_flag::linux_prpsinfo32_ugid16) != 0;
  return write_linux_prpsinfo(obj, buf, bufsiz, prpsinfo, false, ugid16);
}

// This layout has a flag of its own, so a back end can use narrow ids in one class and wide ids in
// the other.
char *elfcore_write_linux_prpsinfo64(olib *obj, char *buf, int *bufsiz, const elf_internal_linux_prpsinfo *prpsinfo) {
  const bool ugid16 = (get_elf_backend_data(obj)->flags & elf_bed_flag::linux_prpsinfo64_ugid16) != 0;
  return write_linux_prpsinfo(obj, buf, bufsiz, prpsinfo, true, ugid16);
}

char *elfcore_write_prfpreg(olib *obj, char *buf, int *bufsiz, const void *fpregs, int size) {
  return elfcore_write_note(obj, buf, bufsiz, "CORE", 2, fpregs, size);
}

// The note type is the same for all targets and just the owner string varies, chosen by the back
// end's OS ABI number.
char *elfcore_write_xstatereg(olib *obj, char *buf, int *bufsiz, const void *xfpregs, int size) {
  const char *owner = get_elf_backend_data(obj)->elf_osabi == 9 ? "FreeBSD" : "LINUX";
  return elfcore_write_note(obj, buf, bufsiz, owner, 0x202, xfpregs, size);
}

// The two names tested first are those whose owner the table cannot give. All others go to the
// table, and a name that is not there yields null.
char *elfcore_write_register_note(olib *obj, char *buf, int *bufsiz, const char *section, const void *data,
                                  int size) {
  if (std::strcmp(section, ".reg2") == 0) return elfcore_write_prfpreg(obj, buf, bufsiz, data, size);
  if (std::strcmp(section, ".reg-xstate") == 0) return elfcore_write_xstatereg(obj, buf, bufsiz, data, size);
  return write_register_set(obj, buf, bufsiz, section, data, size);
}

// One writer per register set, each the note of its section's row.
#define REGISTER_WRITER(fn, section)                                                        \
  char *fn(olib *obj, char *buf, int *bufsiz, const void *data, int size) {                 \
    return write_register_set(obj, buf, bufsiz, section, data, size);                        \
  }
// Each expansion is an ordinary function with external linkage, matching the declarations in the
// header. The section name is looked up at each call, so elfcore_write_ppc_vmx ends up writing
// type 0x100 without repeating that number here.
REGISTER_WRITER(elfcore_write_prxfpreg, ".reg-xfp")
REGISTER_WRITER(elfcore_write_ppc_vmx, ".reg-ppc-vmx")
REGISTER_WRITER(elfcore_write_ppc_vsx, ".reg-ppc-vsx")
REGISTER_WRITER(elfcore_write_ppc_tar, ".reg-ppc-tar")
REGISTER_WRITER(elfcore_write_ppc_ppr, ".reg-ppc-ppr")
REGISTER_WRITER(elfcore_write_ppc_dscr, ".reg-ppc-dscr")
REGISTER_WRITER(elfcore_write_ppc_ebb, ".reg-ppc-ebb")
REGISTER_WRITER(elfcore_write_ppc_pmu, ".reg-ppc-pmu")
REGISTER_WRITER(elfcore_write_ppc_tm_cgpr, ".reg-ppc-tm-cgpr")
REGISTER_WRITER(elfcore_write_ppc_tm_cfpr, ".reg-ppc-tm-cfpr")
REGISTER_WRITER(elfcore_write_ppc_tm_cvmx, ".reg-ppc-tm-cvmx")
REGISTER_WRITER(elfcore_write_ppc_tm_cvsx, ".reg-ppc-tm-cvsx")
REGISTER_WRITER(elfcore_write_ppc_tm_spr, ".reg-ppc-tm-spr")
REGISTER_WRITER(elfcore_write_ppc_tm_ctar, ".reg-ppc-tm-ctar")
REGISTER_WRITER(elfcore_write_ppc_tm_cppr, ".reg-ppc-tm-cppr")
REGISTER_WRITER(elfcore_write_ppc_tm_cdscr, ".reg-ppc-tm-cdscr")
REGISTER_WRITER(elfcore_write_s390_high_gprs, ".reg-s390-high-gprs")
REGISTER_WRITER(elfcore_write_s390_timer, ".reg-s390-timer")
REGISTER_WRITER(elfcore_write_s390_todcmp, ".reg-s390-todcmp")
REGISTER_WRITER(elfcore_write_s390_todpreg, ".reg-s390-todpreg")
REGISTER_WRITER(elfcore_write_s390_ctrs, ".reg-s390-ctrs")
REGISTER_WRITER(elfcore_write_s390_prefix, ".reg-s390-prefix")
REGISTER_WRITER(elfcore_write_s390_last_break, ".reg-s390-last-break")
REGISTER_WRITER(elfcore_write_s390_system_call, ".reg-s390-system-call")
REGISTER_WRITER(elfcore_write_s390_tdb, ".reg-s390-tdb")
REGISTER_WRITER(elfcore_write_s390_vxrs_low, ".reg-s390-vxrs-low")
REGISTER_WRITER(elfcore_write_s390_vxrs_high, ".reg-s390-vxrs-high")
REGISTER_WRITER(elfcore_write_s390_gs_cb, ".reg-s390-gs-cb")
REGISTER_WRITER(elfcore_write_s390_gs_bc, ".reg-s390-gs-bc")
REGISTER_WRITER(elfcore_write_arm_vfp, ".reg-arm-vfp")
REGISTER_WRITER(elfcore_write_aarch_tls, ".reg-aarch-tls")
REGISTER_WRITER(elfcore_write_aarch_hw_break, ".reg-aarch-hw-break")
REGISTER_WRITER(elfcore_write_aarch_hw_watch, ".reg-aarch-hw-watch")
REGISTER_WRITER(elfcore_write_aarch_sve, ".reg-aarch-sve")
REGISTER_WRITER(elfcore_write_aarch_pauth, ".reg-aarch-pauth")
REGISTER_WRITER(elfcore_write_arc_v2, ".reg-arc-v2")
#undef REGISTER_WRITER
