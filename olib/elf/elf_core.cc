// ELF core files: recognition, sections made from program headers, the
// notes that describe the dumped process (registers per thread, process
// id, program name, auxiliary vector...) turned into sections, the
// core-file queries, the build-id search in a mapped image, and the writers
// of core notes.
//
// Register sets become one section per thread, named after the set, a slash
// and the thread id, plus a section with the plain name for the thread the
// core was dumped for (the first one met).  Every descriptor handed to a
// note reader has been checked against its note block, so a reader only
// checks the descriptor's size against the layout it expects.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "olib/elf/elf_core.h"
#include "olib/elf/elf_olib.h"

namespace {

// Segment types that olib_section_from_phdr has a case for. A type missing here reaches its
// default case, where the back end may take it.
enum : uint64_t {
  PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4, PT_SHLIB = 5, PT_PHDR = 6,
  PT_GNU_EH_FRAME = 0x6474e550, PT_GNU_STACK = 0x6474e551, PT_GNU_RELRO = 0x6474e552,
};
enum : uint64_t { PF_X = 1, PF_W = 2 };

// Returns the stored pointer without a null check, so the object's core data must be in place
// before a note reader or query runs.
elf_core_data *core_data(olib *obj) { return static_cast<elf_core_data *>(elf_tdata(obj)->core); }

bool is_core(const olib *obj) { return obj->format == olib_core; }

// Formats on the stack first and then copies the text with its NUL into memory from olib_alloc, so
// the name outlives this call. The callers here don't free it. A null result means the formatting
// or the allocation failed.
char *pool_printf(olib *obj, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char buf[128];
  int n = std::vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return nullptr;
  auto *s = static_cast<char *>(olib_alloc(obj, uint64_t(n) + 1));
  if (s != nullptr) std::memcpy(s, buf, size_t(n) + 1);
  return s;
}

// Describes a range of the file as a section: the contents are not read here, just located by
// filepos and size. The alignment is a power of two, so 2 stands for 4 bytes and 3 for 8. Null
// means the section could not be made.
olib_section *make_core_section(olib *obj, const char *name, uint64_t size, uint64_t filepos, unsigned align_power) {
  olib_section *sec = olib_make_section_anyway_with_flags(obj, name, SEC_HAS_CONTENTS);
  if (sec == nullptr) return nullptr;
  sec->size = size;
  sec->filepos = int64_t(filepos);
  sec->alignment_power = align_power;
  return sec;
}

// Covers the whole descriptor. A note whose registers start further in has to call
// _olib_elfcore_make_pseudosection with its own size and position.
bool make_note_pseudosection(olib *obj, const char *name, const elf_internal_note *note) {
  return _olib_elfcore_make_pseudosection(obj, name, note->descsz, note->descpos);
}

// The size 6 counts the five letters and the NUL. Testing it first keeps strcmp inside the name
// field, even when the sixth byte is not a NUL.
bool is_linux_owner(const elf_internal_note *note) {
  return note->namesz == 6 && std::strcmp(note->namedata, "LINUX") == 0;
}

// The register-set notes of the Linux owner, by type.
struct linux_note_name {
  uint32_t type;
  const char *name;
};
// elfcore_grok_note scans this table in order and stops at the first equal type, so a type should
// be listed once. Types with a case in that function's switch don't reach the table.
constexpr linux_note_name linux_notes[] = {
    {0x202, ".reg-xstate"},         {0x46e62b7f, ".reg-xfp"},        {0x100, ".reg-ppc-vmx"},
    {0x102, ".reg-ppc-vsx"},        {0x103, ".reg-ppc-tar"},         {0x104, ".reg-ppc-ppr"},
    {0x105, ".reg-ppc-dscr"},       {0x106, ".reg-ppc-ebb"},         {0x107, ".reg-ppc-pmu"},
    {0x108, ".reg-ppc-tm-cgpr"},    {0x109, ".reg-ppc-tm-cfpr"},     {0x10a, ".reg-ppc-tm-cvmx"},
    {0x10b, ".reg-ppc-tm-cvsx"},    {0x10c, ".reg-ppc-tm-spr"},      {0x10d, ".reg-ppc-tm-ctar"},
    {0x10e, ".reg-ppc-tm-cppr"},    {0x10f, ".reg-ppc-tm-cdscr"},    {0x300, ".reg-s390-high-gprs"},
    {0x301, ".reg-s390-timer"},     {0x302, ".reg-s390-todcmp"},     {0x303, ".reg-s390-todpreg"},
    {0x304, ".reg-s390-ctrs"},      {0x305, ".reg-s390-prefix"},     {0x306, ".reg-s390-last-break"},
    {0x307, ".reg-s390-system-call"}, {0x308, ".reg-s390-tdb"},      {0x309, ".reg-s390-vxrs-low"},
    {0x30a, ".reg-s390-vxrs-high"}, {0x30b, ".reg-s390-gs-cb"},      {0x30c, ".reg-s390-gs-bc"},
    {0x400, ".reg-arm-vfp"},        {0x401, ".reg-aarch-tls"},       {0x402, ".reg-aarch-hw-break"},
    {0x403, ".reg-aarch-hw-watch"}, {0x405, ".reg-aarch-sve"},       {0x406, ".reg-aarch-pauth"},
    {0x600, ".reg-arc-v2"},
};

using note_hook = bool (*)(olib *, elf_internal_note *);

// Reads one of several record kinds, told apart by the first word. The words are read as
// little-endian whatever the target's byte order. A note that is too short, has another owner or
// is of an unknown kind counts as success, so it doesn't stop the reading of the core.
bool elfcore_grok_win32pstatus(olib *obj, elf_internal_note *note) {
  // 728 is the 12 bytes before the register block plus the 716 bytes of the block itself. The
  // limit holds for every kind, so the fixed offsets below stay inside the descriptor.
  if (note->descsz < 728) return true;
  if (note->namesz < 5 || std::strncmp(note->namedata, "win32", 5) != 0) return true;
  const unsigned char *d = reinterpret_cast<unsigned char *>(note->descdata);
  elf_core_data *core = core_data(obj);
  switch (olib_getl32(d)) {
    case 1:
      core->pid = int(olib_getl32(d + 8));
      core->signal = int(olib_getl32(d + 12));
      return true;
    case 2: {
      long tid = long(olib_getl32(d + 8));
      char *name = pool_printf(obj, ".reg/%ld", tid);
      if (name == nullptr || make_core_section(obj, name, 716, note->descpos + 12, 2) == nullptr) return false;
      if (olib_getl32(d + 8) != 0 && make_core_section(obj, ".reg", 716, note->descpos + 12, 2) == nullptr)
        return false;
      return true;
    }
    case 3: {
      // The word at offset 4 is padded to eight hex digits, so 0x400000 gives ".module/00400000".
      // The section spans the whole descriptor, including the kind word.
      char *name = pool_printf(obj, ".module/%08lx", static_cast<unsigned long>(olib_getl32(d + 4)));
      return name != nullptr && make_core_section(obj, name, note->descsz, note->descpos, 2) != nullptr;
    }
    default: return true;
  }
}

}  // namespace

// The id is the current thread, or the process when no thread is known. Many notes carry no thread
// id and rely on the lwpid left by the status note before them, so a status reader must store
// lwpid before it calls this, and notes must be handled in file order. With lwpid 42, ".reg" gives
// ".reg/42".
bool _olib_elfcore_make_pseudosection(olib *obj, const char *name, uint64_t size, uint64_t filepos) {
  elf_core_data *core = core_data(obj);
  int id = core->lwpid != 0 ? core->lwpid : core->pid;
  char *threaded = pool_printf(obj, "%s/%d", name, id);
  if (threaded == nullptr) return false;
  if (make_core_section(obj, threaded, size, filepos, 2) == nullptr) return false;
  // The lookup stops later threads from adding another section under the plain name. Without it a
  // search for ".reg" could meet several.
  if (olib_get_section_by_name(obj, name) == nullptr && make_core_section(obj, name, size, filepos, 2) == nullptr)
    return false;
  return true;
}

// Reads at most n bytes and stops at a NUL, so a fixed-size field that is completely full is
// handled: 16 bytes without a NUL become a 17-byte string. The caller must know that n bytes are
// readable. The copy is in memory from olib_alloc.
char *_olib_elfcore_strndup(olib *obj, const char *field, size_t n) {
  size_t len = 0;
  while (len < n && field[len] != '\0') len++;
  auto *s = static_cast<char *>(olib_alloc(obj, len + 1));
  if (s == nullptr) return nullptr;
  std::memcpy(s, field, len);
  s[len] = '\0';
  return s;
}

// Reader for owners without a reader of their own. Types in the switch are taken whatever the
// owner's name, while types from the table need the LINUX owner. Unknown types succeed, so a core
// with newer notes can still be opened.
bool elfcore_grok_note(olib *obj, elf_internal_note *note) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  switch (note->type) {
    case 1:
      // The layout of the status note depends on the machine, so the back end reads it. Its result
      // is dropped: a descriptor of an unexpected size leaves the note unused but doesn't fail the
      // core.
      if (bed->elf_backend_grok_prstatus != nullptr)
        reinterpret_cast<note_hook>(bed->elf_backend_grok_prstatus)(obj, note);
      return true;
    case 2: return make_note_pseudosection(obj, ".reg2", note);
    case 3:
    // Both types hold process information and go to the same hook. As with the status note, a
    // refusal by the hook is not an error.
    case 13:
      if (bed->elf_backend_grok_psinfo != nullptr) reinterpret_cast<note_hook>(bed->elf_backend_grok_psinfo)(obj, note);
      return true;
    case 6:
      // The vector belongs to the process, so it gets no per-thread copy. The alignment follows
      // the word size: 1 + 32/32 = 2 means 4 bytes, and 1 + 64/32 = 3 means 8 bytes.
      return make_core_section(obj, ".auxv", note->descsz, note->descpos, 1 + unsigned(bed->s->arch_size / 32)) !=
             nullptr;
    case 0x12: return elfcore_grok_win32pstatus(obj, note);
    case 0x46494c45: return make_note_pseudosection(obj, ".note.linuxcore.file", note);
    case 0x53494749: return make_note_pseudosection(obj, ".note.linuxcore.siginfo", note);
    default: break;
  }
  // The same type number under another owner may mean something else, so such a note is skipped
  // with success instead of being given a register name.
  for (const linux_note_name &n : linux_notes)
    if (n.type == note->type) return !is_linux_owner(note) || make_note_pseudosection(obj, n.name, note);
  return true;
}

namespace {

// Reads a field in the target's byte order, or gives 0 when it doesn't fit in the descriptor. A
// size other than 2 or 4 reads 8 bytes.
uint64_t desc_get(olib *obj, const elf_internal_note *note, uint64_t at, unsigned size) {
  // Comparing the remaining bytes avoids the overflow that at + size could have. With descsz 0x1e
  // and at 0x1c, 2 bytes are left, so a 4-byte read gives 0.
  if (at > note->descsz || note->descsz - at < size) return 0;
  const char *p = note->descdata + at;
  switch (size) {
    case 2: return obj->target->h_get_16(p);
    case 4: return obj->target->h_get_32(p);
    default: return obj->target->h_get_64(p);
  }
}

// Shared by the NetBSD and OpenBSD readers, which differ just in their offsets. The 31-byte
// command is copied without going through desc_get, so min_size must reach past it: for NetBSD
// 0x7c + 31 is 155 and the minimum is 156, for OpenBSD 0x48 + 31 is 103 and the minimum is 104. A
// shorter descriptor is a failure.
bool grok_bsd_procinfo(olib *obj, const elf_internal_note *note, uint64_t min_size, uint64_t signal_at, uint64_t pid_at,
                       uint64_t command_at) {
  if (note->descsz < min_size) return false;
  elf_core_data *core = core_data(obj);
  core->signal = int(desc_get(obj, note, signal_at, 4));
  core->pid = int(desc_get(obj, note, pid_at, 4));
  core->command = _olib_elfcore_strndup(obj, note->descdata + command_at, 31);
  return core->command != nullptr;
}

// The back end's hook goes first, and if it is absent or declines, the generic layout is tried.
// Padding makes the 64-bit layout wider: signal at 0x20, thread id at 0x24 and registers at 0x30,
// against 0x10, 0x14 and 0x18 in the 32-bit one.
bool elfcore_grok_freebsd_prstatus(olib *obj, elf_internal_note *note) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  if (bed->elf_backend_grok_freebsd_prstatus != nullptr &&
      reinterpret_cast<note_hook>(bed->elf_backend_grok_freebsd_prstatus)(obj, note))
    return true;
  bool class64 = bed->s->arch_size == 64;
  uint64_t min_size = class64 ? 0x30 : 0x1c;
  // Just version 1 of the structure is understood. Another version or a short descriptor is a
  // failure, not a skipped note.
  if (note->descsz < min_size || desc_get(obj, note, 0, 4) != 1) return false;
  // version, status size, fpregset size, (padding), os release date, signal, pid
  uint64_t off = class64 ? 0x20 : 0x10;
  elf_core_data *core = core_data(obj);
  int sig = int(desc_get(obj, note, off, 4));
  // The first nonzero signal is kept, so the status notes of later threads don't replace it.
  if (core->signal == 0) core->signal = sig;
  // Has to be stored before the register section is made below, as the section's name is built
  // from it.
  core->lwpid = int(desc_get(obj, note, off + 4, 4));
  off += class64 ? 0x10 : 0x8;
  if (off > note->descsz) return false;
  // The register set is taken to run from off to the end of the descriptor. For a 64-bit note of
  // 0x108 bytes that is 0xd8 bytes starting at 0x30.
  return _olib_elfcore_make_pseudosection(obj, ".reg", note->descsz - off, note->descpos + off);
}

}  // namespace

bool elfcore_grok_freebsd_note(olib *obj, elf_internal_note *note) {
  bool class64 = get_elf_backend_data(obj)->s->arch_size == 64;
  switch (note->type) {
    case 1: return elfcore_grok_freebsd_prstatus(obj, note);
    case 2: return make_note_pseudosection(obj, ".reg2", note);
    case 3: {
      // These minimums end exactly where the process id would start, so a descriptor without the
      // id is still accepted.
      uint64_t min = class64 ? 0x78 : 0x6c;
      if (note->descsz < min || desc_get(obj, note, 0, 4) != 1) return false;
      uint64_t off = class64 ? 0x10 : 0x8;
      elf_core_data *core = core_data(obj);
      core->program = _olib_elfcore_strndup(obj, note->descdata + off, 16);
      // The program field takes 17 bytes, 16 characters and a NUL, and the command follows it
      // directly. Both end below min: for 64 bits, 16 + 17 + 81 = 114, and min is 120.
      core->command = _olib_elfcore_strndup(obj, note->descdata + off + 17, 81);
      if (core->program == nullptr || core->command == nullptr) return false;
      // Adds the padding before the id. In the 64-bit layout 16 + 17 + 81 + 6 = 120 = 0x78, and in
      // the 32-bit one 8 + 17 + 81 + 2 = 108 = 0x6c. When the note ends there, the pid stays as it
      // was.
      uint64_t pid_at = off + 17 + 81 + (class64 ? 6 : 2);
      if (note->descsz >= pid_at + 4) core->pid = int(desc_get(obj, note, pid_at, 4));
      return true;
    }
    case 7: return make_note_pseudosection(obj, ".thrmisc", note);
    case 8: return make_note_pseudosection(obj, ".note.freebsdcore.proc", note);
    case 9: return make_note_pseudosection(obj, ".note.freebsdcore.files", note);
    case 10: return make_note_pseudosection(obj, ".note.freebsdcore.vmmap", note);
    case 16:
      // The vector starts after a leading 4-byte word, which the section leaves out. This test
      // also keeps descsz - 4 from wrapping around to a huge size.
      if (note->descsz < 4) return true;
      return make_core_section(obj, ".auxv", note->descsz - 4, note->descpos + 4, class64 ? 3 : 2) != nullptr;
    case 17: return make_note_pseudosection(obj, ".note.freebsdcore.lwpinfo", note);
    case 0x202: return make_note_pseudosection(obj, ".reg-xstate", note);
    case 0x400: return make_note_pseudosection(obj, ".reg-arm-vfp", note);
    default: return true;
  }
}

bool elfcore_grok_netbsd_note(olib *obj, elf_internal_note *note) {
  elf_core_data *core = core_data(obj);
  const char *at = static_cast<const char *>(std::memchr(note->namedata, '@', note->namesz));
  // A thread's notes carry its id in the owner's name: "NetBSD-CORE@12" sets lwpid to 12, and the
  // sections made below are then named after that thread. Without an '@' the earlier lwpid stays.
  // The search is bounded by namesz.
  if (at != nullptr) core->lwpid = std::atoi(at + 1);
  switch (note->type) {
    case 1:
      if (!grok_bsd_procinfo(obj, note, 0x9c, 8, 0x50, 0x7c)) return false;
      return make_note_pseudosection(obj, ".note.netbsdcore.procinfo", note);
    case 2:
      if (note->descsz < 4) return true;
      return make_core_section(obj, ".auxv", note->descsz - 4, note->descpos + 4,
                               1 + unsigned(get_elf_backend_data(obj)->s->arch_size / 32)) != nullptr;
    case 24: return make_note_pseudosection(obj, ".note.netbsdcore.lwpstatus", note);
    default: break;
  }
  // Types from 32 up depend on the machine and are sorted out below. The remaining lower ones are
  // skipped.
  if (note->type < 32) return true;
  unsigned arch = obj->arch_info != nullptr ? unsigned(obj->arch_info->arch) : 0;
  // The type numbers of the general and floating-point register notes vary by architecture, with
  // 33 and 35 as the default pair. An object with no architecture set also gets the default, so
  // the architecture has to be chosen before notes are read, as core_file_p does.
  unsigned reg = 33, reg2 = 35;
  if (arch == 5 || arch == 0x1f || arch == 0x51) reg = 32, reg2 = 34;
  else if (arch == 0x1e) reg = 35, reg2 = 37;
  if (note->type == reg) return make_note_pseudosection(obj, ".reg", note);
  if (note->type == reg2) return make_note_pseudosection(obj, ".reg2", note);
  return true;
}

// Register notes here have no thread id of their own, so their sections are named after whatever
// lwpid or pid is current. The process note should thus come before them.
bool elfcore_grok_openbsd_note(olib *obj, elf_internal_note *note) {
  switch (note->type) {
    case 10: return grok_bsd_procinfo(obj, note, 0x68, 8, 0x20, 0x48);
    case 11:
      return make_core_section(obj, ".auxv", note->descsz, note->descpos,
                               1 + unsigned(get_elf_backend_data(obj)->s->arch_size / 32)) != nullptr;
    case 20: return make_note_pseudosection(obj, ".reg", note);
    case 21: return make_note_pseudosection(obj, ".reg2", note);
    case 22: return make_note_pseudosection(obj, ".reg-xfp", note);
    // Like the auxiliary vector, this is one block per process, aligned to the machine's word and
    // given no thread name.
    case 23:
      return make_core_section(obj, ".wcookie", note->descsz, note->descpos,
                               1 + unsigned(get_elf_backend_data(obj)->s->arch_size / 32)) != nullptr;
    default: return true;
  }
}

namespace {
// The thread of the last QNX status note, across notes and files.
long nto_tid = 1;
}  // namespace

// Unlike _olib_elfcore_make_pseudosection, this gives the plain name to the thread that the status
// note marked as current, not to the first one met. The status note must therefore have been read
// before.
bool elfcore_grok_nto_regs(olib *obj, elf_internal_note *note, long tid, const char *base) {
  char *name = pool_printf(obj, "%s/%ld", base, tid);
  if (name == nullptr || make_core_section(obj, name, note->descsz, note->descpos, 2) == nullptr) return false;
  if (core_data(obj)->lwpid == tid && make_core_section(obj, base, note->descsz, note->descpos, 2) == nullptr)
    return false;
  return true;
}

bool elfcore_grok_nto_note(olib *obj, elf_internal_note *note) {
  switch (note->type) {
    case 7: return make_core_section(obj, ".qnx_core_info", note->descsz, note->descpos, 2) != nullptr;
    // A status note applies to the register notes that follow it, which have no id: nto_tid
    // carries the thread over to them. For thread 3 stopped by signal 11, this makes
    // ".qnx_core_status/3" and ".qnx_core_status", and the next note of type 9 makes ".reg/3" and
    // ".reg".
    case 8: {
      // The last field read is the 2-byte signal at offset 14, so 16 bytes cover them all.
      if (note->descsz < 16) return false;
      elf_core_data *core = core_data(obj);
      core->pid = int(desc_get(obj, note, 0, 4));
      nto_tid = long(desc_get(obj, note, 4, 4));
      uint64_t flags = desc_get(obj, note, 8, 4);
      // Taken as signed, so a stored 0xffff is -1 and doesn't pass the test for a positive signal.
      int16_t sig = int16_t(desc_get(obj, note, 14, 2));
      // Just a thread with a positive signal or with flag 0x80 becomes the current one. For others
      // lwpid and signal stay, and their sections get the numbered name alone.
      if (sig > 0 || (flags & 0x80) != 0) {
        core->lwpid = int(nto_tid);
        core->signal = sig;
      }
      char *name = pool_printf(obj, ".qnx_core_status/%ld", nto_tid);
      if (name == nullptr || make_core_section(obj, name, note->descsz, note->descpos, 2) == nullptr) return false;
      if (core->lwpid == nto_tid &&
          make_core_section(obj, ".qnx_core_status", note->descsz, note->descpos, 2) == nullptr)
        return false;
      return true;
    }
    case 9: return elfcore_grok_nto_regs(obj, note, nto_tid, ".reg");
    case 10: return elfcore_grok_nto_regs(obj, note, nto_tid, ".reg2");
    default: return true;
  }
}

// The owner's name itself becomes the section name, so whatever follows "SPU/" keeps the sections
// apart. The length limit matters as the name is copied from the note.
bool elfcore_grok_spu_note(olib *obj, elf_internal_note *note) {
  char *name = _olib_elfcore_strndup(obj, note->namedata, note->namesz);
  return name != nullptr && make_core_section(obj, name, note->descsz, note->descpos, 1) != nullptr;
}

// Picks a reader by the start of the owner's name. Matching a prefix is what lets "NetBSD-CORE@12"
// through. The reader's result is passed on unchanged, so a false from it reaches the caller.
bool elfcore_dispatch_note(olib *obj, elf_internal_note *note) {
  struct owner {
    const char *name;
    bool (*reader)(olib *, elf_internal_note *);
  };
  // Order matters: the empty name matches any owner and must stay last, or the entries after it
  // would not be reached. Owners such as "CORE" and "LINUX" end up there.
  static const owner owners[] = {
      {"GNU", elfobj_grok_gnu_note},          {"SPU/", elfcore_grok_spu_note},
      {"QNX", elfcore_grok_nto_note},         {"OpenBSD", elfcore_grok_openbsd_note},
      {"NetBSD-CORE", elfcore_grok_netbsd_note}, {"FreeBSD", elfcore_grok_freebsd_note},
      {"", elfcore_grok_note},
  };
  for (const owner &o : owners) {
    size_t len = std::strlen(o.name);
    // The length test comes first, so the comparison doesn't read past a short owner name.
    if (note->namesz >= len && std::strncmp(note->namedata, o.name, len) == 0) return o.reader(obj, note);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Sections from program headers.

bool _olib_elf_make_section_from_phdr(olib *obj, elf_internal_phdr *hdr, int index, const char *type_name) {
  // A segment partly backed by the file gives two sections. In a file that isn't a core, segment 2
  // with p_filesz 0x1000 and p_memsz 0x3000 gives "load2a" of 0x1000 bytes and "load2b" of 0x2000.
  // With one part alone there is no letter, and with both sizes zero no section is made.
  const bool split = hdr->p_memsz > 0 && hdr->p_filesz > 0 && hdr->p_memsz > hdr->p_filesz;
  if (hdr->p_filesz > 0) {
    char *name = pool_printf(obj, "%s%d%s", type_name, index, split ? "a" : "");
    if (name == nullptr) return false;
    olib_section *sec = olib_make_section(obj, name);
    if (sec == nullptr) return false;
    sec->vma = hdr->p_vaddr;
    sec->lma = hdr->p_paddr;
    sec->size = hdr->p_filesz;
    sec->filepos = int64_t(hdr->p_offset);
    sec->flags |= SEC_HAS_CONTENTS;
    sec->alignment_power = olib_log2(hdr->p_align);
    if (hdr->p_type == PT_LOAD) {
      sec->flags |= SEC_ALLOC | SEC_LOAD;
      if (hdr->p_flags & PF_X) sec->flags |= SEC_CODE;
    }
    if (!(hdr->p_flags & PF_W)) sec->flags |= SEC_READONLY;
  }
  // The part with no bytes in the file, so it gets neither SEC_HAS_CONTENTS nor SEC_LOAD. Its
  // addresses start right after the file-backed part.
  if (hdr->p_memsz > hdr->p_filesz) {
    char *name = pool_printf(obj, "%s%d%s", type_name, index, split ? "b" : "");
    if (name == nullptr) return false;
    olib_section *sec = olib_make_section(obj, name);
    if (sec == nullptr) return false;
    sec->vma = hdr->p_vaddr + hdr->p_filesz;
    sec->lma = hdr->p_paddr + hdr->p_filesz;
    sec->size = hdr->p_memsz - hdr->p_filesz;
    sec->filepos = int64_t(hdr->p_offset + hdr->p_filesz);
    // Isolates the lowest set bit of the address, which is the best alignment the address has. At
    // 0x11400 that is 0x400, so with p_align 0x1000 the power is 10. Address 0 has no set bit and
    // takes p_align, which is also the upper limit.
    uint64_t align = sec->vma & -sec->vma;
    if (sec->vma == 0 || align > hdr->p_align) align = hdr->p_align;
    sec->alignment_power = olib_log2(align);
    if (hdr->p_type == PT_LOAD) {
      sec->flags |= SEC_ALLOC;
      if (hdr->p_flags & PF_X) sec->flags |= SEC_CODE;
      // In a core the section keeps its address but claims no bytes, since this memory was not
      // dumped. In other files it keeps its full size.
      if (is_core(obj)) sec->size = 0;
    }
    if (!(hdr->p_flags & PF_W)) sec->flags |= SEC_READONLY;
  }
  return true;
}

// Makes the sections of one segment and, for some types, reads further. A note segment is parsed
// at once, and a loaded segment of a core is searched for a build-id. Both can move the file
// position, so the caller must not rely on it afterwards.
bool olib_section_from_phdr(olib *obj, elf_internal_phdr *hdr, int index) {
  const elf_backend_data *bed = get_elf_backend_data(obj);
  switch (hdr->p_type) {
    case PT_NULL: return _olib_elf_make_section_from_phdr(obj, hdr, index, "null");
    case PT_LOAD: {
      if (!_olib_elf_make_section_from_phdr(obj, hdr, index, "load")) return false;
      // Back ends without a search of their own use the generic one.
      if (is_core(obj) && obj->build_id == nullptr) {
        if (bed->elf_backend_core_find_build_id != nullptr)
          reinterpret_cast<bool (*)(olib *, uint64_t)>(bed->elf_backend_core_find_build_id)(obj, hdr->p_offset);
        else if (bed->s->arch_size == 64)
          _olib_elf64_core_find_build_id(obj, hdr->p_offset);
        else
          _olib_elf32_core_find_build_id(obj, hdr->p_offset);
      }
      return true;
    }
    case PT_DYNAMIC: return _olib_elf_make_section_from_phdr(obj, hdr, index, "dynamic");
    case PT_INTERP: return _olib_elf_make_section_from_phdr(obj, hdr, index, "interp");
    case PT_NOTE:
      if (!_olib_elf_make_section_from_phdr(obj, hdr, index, "note")) return false;
      // The section comes first and the notes after it, and a failure in either one fails the
      // segment.
      return elf_read_notes(obj, hdr->p_offset, hdr->p_filesz, size_t(hdr->p_align));
    case PT_SHLIB: return _olib_elf_make_section_from_phdr(obj, hdr, index, "shlib");
    case PT_PHDR: return _olib_elf_make_section_from_phdr(obj, hdr, index, "phdr");
    case PT_GNU_EH_FRAME: return _olib_elf_make_section_from_phdr(obj, hdr, index, "eh_frame_hdr");
    case PT_GNU_STACK: return _olib_elf_make_section_from_phdr(obj, hdr, index, "stack");
    case PT_GNU_RELRO: return _olib_elf_make_section_from_phdr(obj, hdr, index, "relro");
    default:
      // A back end may know processor-specific types, so it is asked before the generic "proc"
      // name is used.
      if (bed->elf_backend_section_from_phdr != nullptr)
        return bed->elf_backend_section_from_phdr(obj, hdr, index, "proc");
      return _olib_elf_make_section_from_phdr(obj, hdr, index, "proc");
  }
}

// ---------------------------------------------------------------------------
// Recognition and queries.

namespace {

// Returns non-null when the file is a core for this target. Errors of form are reported as
// olib_error_wrong_format, while failed seeks, and failed reads after the header, return null
// without setting that error here. The checks go from cheap to costly, and sections are made last,
// once the headers and architecture are in place.
template <int Bits>
olib_cleanup core_file_p(olib *obj) {
  constexpr unsigned ehdr_size = Bits == 64 ? 64 : 52, phdr_size = Bits == 64 ? 56 : 32;
  const olib_target *target = obj->target;
  const elf_backend_data *ebd = get_elf_backend_data(obj);
  auto wrong = []() -> olib_cleanup {
    olib_set_error(olib_error_wrong_format);
    return nullptr;
  };
  unsigned char x_ehdr[ehdr_size];
  if (olib_bread(x_ehdr, sizeof x_ehdr, obj) != int64_t(sizeof x_ehdr)) {
    // A file too short for the header is simply not of this format, but a real system error is
    // kept as it is.
    if (olib_get_error() != olib_error_system_call) return wrong();
    return nullptr;
  }
  if (x_ehdr[0] != 0x7f || x_ehdr[1] != 'E' || x_ehdr[2] != 'L' || x_ehdr[3] != 'F' ||
      x_ehdr[elfc::EI_CLASS] != (Bits == 64 ? elfc::ELFCLASS64 : elfc::ELFCLASS32))
    return wrong();
  // The byte order of the header must be the target's, and a value that is neither of the two
  // known ones is refused.
  if (x_ehdr[elfc::EI_DATA] == elfc::ELFDATA2MSB ? target->header_byteorder != OLIB_ENDIAN_BIG
      : x_ehdr[elfc::EI_DATA] == elfc::ELFDATA2LSB ? target->header_byteorder != OLIB_ENDIAN_LITTLE
                                                   : true)
    return wrong();
  if (ebd->s->arch_size != Bits) return wrong();
  // Runs before the header is stored and before any segment is handled, as both use the object's
  // ELF data.
  if (!target->set_format[olib_core](obj)) return nullptr;
  elf_internal_ehdr *i_ehdr = elf_elfheader(obj);
  elf_swap_ehdr_in(obj, x_ehdr, i_ehdr);

  // An alternative code of 0 means there is none, so it can't match a header whose machine is 0. A
  // back end with EM_NONE accepts any machine here and is narrowed down by the loop below.
  if (ebd->elf_machine_code != i_ehdr->e_machine &&
      (ebd->elf_machine_alt1 == 0 || i_ehdr->e_machine != ebd->elf_machine_alt1) &&
      (ebd->elf_machine_alt2 == 0 || i_ehdr->e_machine != ebd->elf_machine_alt2) &&
      ebd->elf_machine_code != elfc::EM_NONE)
    return wrong();
  // The generic back end takes only machines that no other vector of the
  // class has a back end for.
  if (ebd->elf_machine_code == elfc::EM_NONE) {
    for (const olib_target *const *t = _olib_target_vector; *t != nullptr; t++) {
      if ((*t)->flavour != olib_target_elf_flavour || (*t)->backend_data == nullptr) continue;
      auto *other = static_cast<const elf_backend_data *>((*t)->backend_data);
      if (other->s->arch_size == Bits && other->elf_machine_code != elfc::EM_NONE &&
          other->elf_machine_code == int(i_ehdr->e_machine))
        return wrong();
    }
  }
  if (i_ehdr->e_phoff == 0 || i_ehdr->e_type != elfc::ET_CORE || i_ehdr->e_phentsize != phdr_size) return wrong();

  // The header's count field has 16 bits. A core with 70000 segments stores PN_XNUM there and the
  // real count in sh_info of the first section header. If sh_info is 0, the count stays as read.
  if (i_ehdr->e_phnum == elfc::PN_XNUM && i_ehdr->e_shoff != 0) {
    unsigned char x_shdr[Bits == 64 ? 64 : 40];
    if (olib_seek(obj, int64_t(i_ehdr->e_shoff), SEEK_SET) != 0) return nullptr;
    if (olib_bread(x_shdr, sizeof x_shdr, obj) != int64_t(sizeof x_shdr)) return nullptr;
    elf_internal_shdr first{};
    elf_swap_shdr_in(obj, x_shdr, &first);
    if (first.sh_info != 0) i_ehdr->e_phnum = first.sh_info;
  }
  const uint64_t count = i_ehdr->e_phnum;
  // Reads the last program header before allocating, so a false count fails here and not after a
  // large allocation. With 1000 headers of 56 bytes at offset 64, the last is at 64 + 999 * 56 =
  // 56008.
  if (count > 1) {
    // With at most 0x3ffffff headers of 56 bytes, the table's size stays below 4 GiB and the
    // multiplications can't overflow in 64 bits.
    if (count > 0x3ffffff) return wrong();
    uint64_t last = i_ehdr->e_phoff + (count - 1) * phdr_size;
    // With more than one header the last must lie after the first, so this catches an e_phoff so
    // large that the sum wrapped around.
    if (last <= i_ehdr->e_phoff) return wrong();
    unsigned char x_phdr[phdr_size];
    if (olib_seek(obj, int64_t(last), SEEK_SET) != 0) return nullptr;
    if (olib_bread(x_phdr, sizeof x_phdr, obj) != int64_t(sizeof x_phdr)) return nullptr;
  }
  // The extra entry keeps the request above zero bytes when there are no segments. The loop below
  // doesn't fill it.
  auto *phdrs = static_cast<elf_internal_phdr *>(olib_alloc(obj, sizeof(elf_internal_phdr) * (count + 1)));
  if (phdrs == nullptr) return nullptr;
  elf_tdata(obj)->phdr = phdrs;
  if (olib_seek(obj, int64_t(i_ehdr->e_phoff), SEEK_SET) != 0) return nullptr;
  // The whole table is read before a section is made, because handling a segment seeks elsewhere
  // and would break this sequential reading.
  for (uint64_t i = 0; i < count; i++) {
    unsigned char x_phdr[phdr_size];
    if (olib_bread(x_phdr, sizeof x_phdr, obj) != int64_t(sizeof x_phdr)) return nullptr;
    if (Bits == 64) olib_elf64_swap_phdr_in(obj, x_phdr, &phdrs[i]);
    else olib_elf32_swap_phdr_in(obj, x_phdr, &phdrs[i]);
  }

  // Must come before the segments, since the NetBSD note reader picks its register types by
  // architecture. The generic back end may go on without one.
  if (!olib_default_set_arch_mach(obj, olib_architecture(ebd->arch), 0) && ebd->elf_machine_code != elfc::EM_NONE)
    return nullptr;
  if (ebd->elf_backend_object_p != nullptr && !ebd->elf_backend_object_p(obj)) return wrong();

  uint64_t high = 0;
  for (uint64_t i = 0; i < count; i++) {
    if (!olib_section_from_phdr(obj, &phdrs[i], int(i))) return nullptr;
    // Finds the end of the file-backed segment that reaches furthest. Segments with no bytes in
    // the file are left out, as their offset says nothing about the file's length.
    if (phdrs[i].p_filesz != 0 && phdrs[i].p_offset + phdrs[i].p_filesz > high)
      high = phdrs[i].p_offset + phdrs[i].p_filesz;
  }
  uint64_t file_size = olib_get_file_size(obj);
  // A cut-off core can still be of use, so it gets a warning and not a refusal. If one segment
  // holds 0x5000 bytes at 0x2000, a file of 0x6000 bytes is short of the 0x7000 needed. A size of
  // 0 counts as unknown.
  if (file_size != 0 && file_size < high)
    _olib_error_handler("warning: %pB is truncated: expected core file size >= %lu, found: %lu", obj,
                        static_cast<unsigned long>(high), static_cast<unsigned long>(file_size));
  obj->start_address = i_ehdr->e_entry;
  return _olib_void_olib;
}

// Treats the bytes at offset as the start of an ELF file mapped into the dumped process, and reads
// the notes its program headers point to. The result goes into the core object itself, as
// obj->build_id. False means none was found, which the caller takes as normal.
template <int Bits>
bool core_find_build_id(olib *obj, uint64_t offset) {
  constexpr unsigned ehdr_size = Bits == 64 ? 64 : 52, phdr_size = Bits == 64 ? 56 : 32;
  auto wrong = [] {
    olib_set_error(olib_error_wrong_format);
    return false;
  };
  unsigned char x_ehdr[ehdr_size];
  if (olib_seek(obj, int64_t(offset), SEEK_SET) != 0) return false;
  if (olib_bread(x_ehdr, sizeof x_ehdr, obj) != int64_t(sizeof x_ehdr)) {
    if (olib_get_error() != olib_error_system_call) return wrong();
    return false;
  }
  // Most dumped segments fail here, as they don't begin with an ELF header. Class and byte order
  // must also agree with the core's.
  if (x_ehdr[0] != 0x7f || x_ehdr[1] != 'E' || x_ehdr[2] != 'L' || x_ehdr[3] != 'F' ||
      x_ehdr[elfc::EI_VERSION] != 1 || x_ehdr[elfc::EI_CLASS] != (Bits == 64 ? elfc::ELFCLASS64 : elfc::ELFCLASS32) ||
      x_ehdr[elfc::EI_DATA] != (obj->target->header_byteorder == OLIB_ENDIAN_BIG ? elfc::ELFDATA2MSB
                                                                                 : elfc::ELFDATA2LSB))
    return wrong();
  elf_internal_ehdr ehdr;
  elf_swap_ehdr_in(obj, x_ehdr, &ehdr);
  if (ehdr.e_phentsize != phdr_size || ehdr.e_phnum == 0) return wrong();
  for (uint64_t i = 0; i < ehdr.e_phnum; i++) {
    unsigned char x_phdr[phdr_size];
    // Offsets in the image count from its own start, so the segment's place in the core is added.
    // For an image at 0x3000 with e_phoff 64, header 2 of the 64-bit class is at 0x3000 + 64 + 112
    // = 0x30b0.
    uint64_t at = offset + ehdr.e_phoff + i * phdr_size;
    if (olib_seek(obj, int64_t(at), SEEK_SET) != 0 ||
        olib_bread(x_phdr, sizeof x_phdr, obj) != int64_t(sizeof x_phdr))
      return false;
    elf_internal_phdr p;
    if (Bits == 64) olib_elf64_swap_phdr_in(obj, x_phdr, &p);
    else olib_elf32_swap_phdr_in(obj, x_phdr, &p);
    if (p.p_type == PT_NOTE && p.p_filesz != 0) {
      // The result is ignored, and build_id itself shows whether the search succeeded. If it is
      // still null, the next note segment is tried.
      elf_read_notes(obj, offset + p.p_offset, p.p_filesz, size_t(p.p_align));
      if (obj->build_id != nullptr) return true;
    }
  }
  return false;
}

}  // namespace

olib_cleanup olib_elf64_core_file_p(olib *obj) { return core_file_p<64>(obj); }
olib_cleanup olib_elf32_core_file_p(olib *obj) { return core_file_p<32>(obj); }
bool _olib_elf64_core_find_build_id(olib *obj, uint64_t offset) { return core_find_build_id<64>(obj, offset); }
bool _olib_elf32_core_find_build_id(olib *obj, uint64_t offset) { return core_find_build_id<32>(obj, offset); }

// This query and the two below return what the note readers stored and don't depend on the ELF
// class. The string belongs to the core object, so callers must not free it.
const char *olib_elf64_core_file_failing_command(olib *obj) { return core_data(obj)->command; }
int olib_elf64_core_file_failing_signal(olib *obj) { return core_data(obj)->signal; }
int olib_elf64_core_file_pid(olib *obj) { return core_data(obj)->pid; }

bool olib_elf64_core_file_matches_executable_p(olib *core, olib *executable) {
  if (core->target != executable->target) {
    olib_set_error(olib_error_system_call);
    return false;
  }
  // Equal build-ids settle the question with yes. If they differ or one is missing, the decision
  // falls to the program's name.
  if (core->build_id != nullptr && executable->build_id != nullptr &&
      core->build_id->size == executable->build_id->size &&
      std::memcmp(core->build_id->data, executable->build_id->data, core->build_id->size) == 0)
    return true;
  const char *program = core_data(core)->program;
  // With no recorded name there is nothing to hold against the executable, so it is accepted.
  if (program == nullptr) return true;
  const char *name = executable->filename != nullptr ? executable->filename : "";
  const char *slash = std::strrchr(name, '/');
  // The last path component is compared, as the core records a bare program name: "sleep" matches
  // "/usr/bin/sleep". A filename without a slash is compared whole.
  return std::strcmp(program, slash != nullptr ? slash + 1 : name) == 0;
}

// ---------------------------------------------------------------------------
// Writing notes.

char *elfcore_write_note(olib *obj, char *buf, int *bufsiz, const char *name, int type, const void *input, int size) {
  // Appends one note to a buffer that must come from malloc, or be null with *bufsiz 0. The buffer
  // may move, so the caller has to go on with the returned pointer.
  size_t namesz = name != nullptr ? std::strlen(name) + 1 : 0;
  // A 12-byte header, then name and data, both rounded up to 4 bytes. For "CORE" with 336 bytes of
  // data, namesz is 5 and takes 8, so the note adds 12 + 8 + 336 = 356 bytes.
  size_t newspace = 12 + ((namesz + 3) & ~size_t(3)) + ((size_t(size) + 3) & ~size_t(3));
  auto *grown = static_cast<char *>(std::realloc(buf, size_t(*bufsiz) + newspace));
  if (grown == nullptr) {
    // A failed realloc leaves the old block alive. It is freed here, so after a null result the
    // caller must not use or free the old pointer.
    std::free(buf);
    olib_set_error(olib_error_no_memory);
    return nullptr;
  }
  char *dest = grown + *bufsiz;
  *bufsiz += int(newspace);
  // The header holds the sizes without padding, 5 for "CORE", and readers round them up
  // themselves.
  obj->target->h_put_32(namesz, dest);
  obj->target->h_put_32(uint64_t(size), dest + 4);
  obj->target->h_put_32(uint64_t(type), dest + 8);
  dest += 12;
  if (name != nullptr) {
    std::memcpy(dest, name, namesz);
    std::memset(dest + namesz, 0, ((namesz + 3) & ~size_t(3)) - namesz);
    dest += (namesz + 3) & ~size_t(3);
  }
  // With size 0 the input is not touched and may be null. The memset after it clears the padding,
  // 3 bytes for a size of 5, so no stale heap bytes get into the file.
  if (size != 0) std::memcpy(dest, input, size_t(size));
  std::memset(dest + size, 0, ((size_t(size) + 3) & ~size_t(3)) - size_t(size));
  return grown;
}

// Generic reader for back ends that describe their status note by a table of offsets. The size
// must match exactly, which is what ties a note to its layout and keeps the offsets within the
// descriptor.
bool _olib_elfcore_grok_linux_prstatus(olib *obj, const elf_internal_note *note, const elf_linux_core_layout &at) {
  if (note->descsz != at.prstatus_size) return false;
  auto *core = static_cast<elf_core_data *>(elf_tdata(obj)->core);
  core->signal = int(obj->target->h_get_16(note->descdata + at.prstatus_signal));
  // Set before the section is made, since it supplies the number in ".reg/<id>". Later notes
  // without an id use it too.
  core->lwpid = int(obj->target->h_get_32(note->descdata + at.prstatus_pid));
  return _olib_elfcore_make_pseudosection(obj, ".reg", at.regs_size, note->descpos + at.prstatus_regs);
}

// Counterpart for the process note, again with an exact size match. Name and arguments are fields
// of 16 and 80 bytes that may lack a NUL, hence the bounded copies.
bool _olib_elfcore_grok_linux_psinfo(olib *obj, const elf_internal_note *note, const elf_linux_core_layout &at) {
  if (note->descsz != at.psinfo_size) return false;
  auto *core = static_cast<elf_core_data *>(elf_tdata(obj)->core);
  core->pid = int(obj->target->h_get_32(note->descdata + at.psinfo_pid));
  core->program = _olib_elfcore_strndup(obj, note->descdata + at.psinfo_name, 16);
  core->command = _olib_elfcore_strndup(obj, note->descdata + at.psinfo_args, 80);
  if (core->program == nullptr || core->command == nullptr) return false;
  // The kernel leaves a space after the last argument; one is dropped.
  size_t n = std::strlen(core->command);
  // "ls -l " becomes "ls -l". The length test protects an empty command from an index of -1.
  if (n > 0 && core->command[n - 1] == ' ') core->command[n - 1] = '\0';
  return true;
}

char *_olib_elfcore_write_linux_note(olib *obj, char *buf, int *bufsiz, int note_type, va_list ap,
                                     const elf_linux_core_layout &at) {
  // The variable arguments depend on the type: name and arguments as strings for process
  // information; a long pid, an int signal and a pointer to the registers for a status. Callers
  // must pass exactly these types in this order. The layout is the one the two readers above use,
  // so what is written here can be read back.
  constexpr int NT_PRSTATUS = 1, NT_PRPSINFO = 3;
  if (note_type == NT_PRPSINFO) {
    // The parentheses zero the array, so fields that are not set, and the unused ends of the
    // strings, go into the file as zeros.
    std::unique_ptr<char[]> data(new char[at.psinfo_size]());
    const char *name = va_arg(ap, const char *);
    const char *args = va_arg(ap, const char *);
    // Fields are filled up to their size, without a NUL when full.
    std::memcpy(data.get() + at.psinfo_name, name, strnlen(name, 16));
    std::memcpy(data.get() + at.psinfo_args, args, strnlen(args, 80));
    return elfcore_write_note(obj, buf, bufsiz, "CORE", note_type, data.get(), int(at.psinfo_size));
  }
  if (note_type == NT_PRSTATUS) {
    std::unique_ptr<char[]> data(new char[at.prstatus_size]());
    long pid = va_arg(ap, long);
    int signal = va_arg(ap, int);
    const void *regs = va_arg(ap, const void *);
    obj->target->h_put_32(uint64_t(pid), data.get() + at.prstatus_pid);
    obj->target->h_put_16(uint64_t(signal), data.get() + at.prstatus_signal);
    // Copies regs_size bytes, so the caller's register block must be at least that large and
    // already in the target's form.
    std::memcpy(data.get() + at.prstatus_regs, regs, at.regs_size);
    return elfcore_write_note(obj, buf, bufsiz, "CORE", note_type, data.get(), int(at.prstatus_size));
  }
  // Other note types are not handled here: the buffer and its size come back unchanged.
  return buf;
}
