#!/usr/bin/env python3
"""Dynamic ARM links: tarq linked through clang's driver for
armv7a-linux-gnueabihf makes PIEs and position-dependent executables of
the C and C++ corpus (ARM and Thumb code) and of a program holding an
absolute symbol against the armhf C library, and shared objects used by
executables of either linker.  Each program
runs under qemu-arm like its ld.lld twin, llvm-readelf --all reads every
output without a warning, and the PLT words equal the ARM templates
computed here from the .rel.plt slots.  An M-profile library and static
program get the 16-byte Thumb-only PLT forms and run too."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import arm_freestanding
import toolchain_test as tt
import link_programs as lp
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

TRIPLE = lp.TARGETS['armhf'].triple
SYSROOT = '/usr/arm-linux-gnueabihf'


def with_flags(prog, flags, tag):
    return lp.Program(prog.name + tag, prog.lang, prog.sources, prog.args, prog.flags + flags, prog.opt)


def driver(prog_lang, objects, output, linker, options=()):
    compiler = lp.CLANGXX if prog_lang == 'c++' else tt.CLANG
    use = '-fuse-ld=' + (linker if linker == 'lld' else os.path.abspath(linker))
    return tt.run([compiler, '--target=' + TRIPLE, use, '-o', output] + list(options) + list(objects) + ['-lm'],
                  errors='replace')


def run(path, prog, library_path=None):
    cmd = ['qemu-arm', '-L', SYSROOT]
    if library_path:
        cmd += ['-E', 'LD_LIBRARY_PATH=' + library_path]
    return tt.run(cmd + [path] + list(prog.args), timeout=120, errors='replace')


def same_run(name, ours, twin, prog, library_path=None):
    want, got = run(twin, prog, library_path), run(ours, prog, library_path)
    assert want.stdout.strip(), '%s: the ld.lld twin printed nothing: %s' % (name, want.stderr[-1000:])
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (
        '%s: output or status differs from the ld.lld twin\n--- ours (status %d)\n%s%s\n--- ld.lld (status %d)\n%s'
        % (name, got.returncode, got.stdout[-3000:], got.stderr[-1500:], want.returncode, want.stdout[-3000:]))


def readelf_all(path):
    """llvm-readelf --all of PATH: its listing holds the section headers and
    the relocations the PLT check reads, so one run serves both."""
    return tt.run([tt.LLVM_READELF, '--all', '-W', path], errors='replace')


def readelf_warnings(path, listing=None):
    r = listing or readelf_all(path)
    if r.returncode != 0 or 'warning' in r.stderr:
        return 'llvm-readelf --all: status %d\n%s' % (r.returncode, r.stderr[-1500:])
    return None


def listing_text(path, listing=None):
    r = listing or readelf_all(path)
    if r.returncode != 0:
        raise RuntimeError('command failed: llvm-readelf --all %s\n%s%s' % (path, r.stdout, r.stderr))
    return r.stdout


def relocations(path, listing=None):
    """The relocation tables of the listing, as llvm-readelf -r prints them."""
    lines, inside = [], False
    for line in listing_text(path, listing).splitlines(True):
        if line.startswith("Relocation section '"):
            lines += ['\n', line]
            inside = True
        elif inside and (line.startswith(' Offset ') or re.match(r'[0-9a-f]{8} ', line)):
            lines.append(line)
        else:
            inside = False
    return ''.join(lines) or '\nThere are no relocations in this file.\n'


def section_address(path, name, listing=None):
    text = listing_text(path, listing)
    m = re.search(r'\]\s+%s\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)' % re.escape(name), text)
    return (int(m.group(1), 16), int(m.group(2), 16)) if m else (None, 0)


def plt_words(path):
    """The .plt words by address, as llvm-objdump shows them."""
    text = tt.check([tt.LLVM_OBJDUMP, '-d', '-j', '.plt', path]).stdout
    words = {}
    for m in re.finditer(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){1,3}[0-9a-f]{2})(?=\s)', text, re.M):
        raw = bytes.fromhex(m.group(2).replace(' ', ''))
        words[int(m.group(1), 16)] = int.from_bytes(raw, 'little') if len(raw) == 4 else raw
    return words


def plt_template(d, long_plt):
    """The ARM PLT entry for displacement d: the long form adds a first ADD
    carrying bits 28-31, so it reaches a slot at any distance."""
    short = [0xe28cca00 | ((d >> 12) & 0xff), 0xe5bcf000 | (d & 0xfff)]
    if long_plt:
        return [0xe28fc200 | ((d >> 28) & 0xf), 0xe28cc600 | ((d >> 20) & 0xff)] + short
    return [0xe28fc600 | ((d >> 20) & 0xff)] + short


def check_plt(path, long_plt=False, listing=None):
    """Every .plt entry is the ARM template reaching the slot its JUMP_SLOT
    relocation names; the header reaches .got.plt; a Thumb prologue (bx pc;
    b back) sits before an entry only where the entry is not 12 (long form:
    16) bytes from the previous one.  LISTING: readelf_all(PATH) if the
    caller has it."""
    listing = listing or readelf_all(path)
    plt, plt_size = section_address(path, '.plt', listing)
    gotplt, _ = section_address(path, '.got', listing)
    assert plt is not None, '%s: no .plt' % path
    relocs = relocations(path, listing)
    slots = [int(m.group(1), 16) for m in re.finditer(r'^([0-9a-f]{8})\s+[0-9a-f]+\s+R_ARM_JUMP_SLOT', relocs, re.M)]
    assert slots, '%s: no R_ARM_JUMP_SLOT relocations' % path
    words = plt_words(path)
    header = [0xe52de004, 0xe59fe004, 0xe08fe00e, 0xe5bef008, (gotplt - plt - 16) & 0xffffffff]
    got = [words.get(plt + 4 * i) for i in range(5)]
    assert got == header, '%s: PLT header %s, want %s' % (path, [hex(w) for w in got if isinstance(w, int)],
                                                           [hex(w) for w in header])
    entry = plt + 20
    prologues = 0
    for slot in sorted(slots):
        if words.get(entry) == b'\x78\x47':
            assert words.get(entry + 2) == b'\xfd\xe7', '%s: Thumb prologue at %#x is not "bx pc; b"' % (path, entry)
            entry += 4
            prologues += 1
        want = plt_template((slot - (entry + 8)) & 0xffffffff, long_plt)
        got = [words.get(entry + 4 * i) for i in range(len(want))]
        assert got == want, '%s: PLT entry at %#x for slot %#x: %s, want %s' % (
            path, entry, slot, [hex(w) if isinstance(w, int) else w for w in got], [hex(w) for w in want])
        entry += 4 * len(want)
    return prologues


# (tag, program, compiler options, driver options)
ROWS = []
for prog in (lp.C_STDIO, lp.C_TLS, lp.C_IFUNC, lp.C_MISC, lp.CXX_BASIC):
    for isa in ('-marm', '-mthumb'):
        ROWS.append(('-pie' + isa, prog, ['-fPIE', isa], []))
        ROWS.append(('-pde' + isa, prog, ['-fno-pic', '-fno-pie', isa], ['-no-pie']))
ROWS.append(('-now', lp.C_STDIO, ['-fPIE', '-mthumb'], ['-Wl,-z,now']))
ROWS.append(('-pie', lp.C_ABSOLUTE, ['-fPIE'], [lp.ABSOLUTE_DEFSYM]))
ROWS.append(('-exported', lp.C_ABSOLUTE, ['-fPIE'], [lp.ABSOLUTE_DEFSYM, '-rdynamic']))
# --long-plt is ours alone: the ld.lld twin links without it.
LONG_PLT = '-Wl,--long-plt'
for isa in ('-marm', '-mthumb'):
    ROWS.append(('-long-plt' + isa, lp.CXX_BASIC, ['-fPIE', isa], [LONG_PLT]))
ROWS.append(('-long-plt-pde', lp.C_STDIO, ['-fno-pic', '-fno-pie', '-mthumb'], ['-no-pie', LONG_PLT]))
for model in ('global-dynamic', 'local-dynamic', 'initial-exec', 'local-exec'):
    ROWS.append(('-' + model, lp.C_TLS, ['-fPIE', '-ftls-model=' + model], []))

# A shared object with data, functions and TLS, used by executables of
# both linkers: copy relocations, PLT calls in both directions, exported
# TLS, a Thumb caller of the library's ARM function.
LIB = r'''
#include <stdio.h>
int lib_counter = 40;
__thread int lib_tls = 7;
const char lib_name[] = "armlib";
int app_hook(int);
__attribute__((noinline)) int lib_add(int a, int b) { lib_counter += a; return a + b + lib_tls; }
int lib_call_back(int x) { lib_tls++; return app_hook(x) * 2; }
int *lib_counter_address(void) { return &lib_counter; }
static __thread int lib_module_tls __attribute__((tls_model("local-dynamic"))) = 11;
int lib_module_bump(void) { return ++lib_module_tls; }
static int hidden_twice(int x) { return 2 * x; }
int (*lib_pointer(void))(int) { return hidden_twice; }
'''
APP = r'''
#include <stdio.h>
extern int lib_counter;
extern __thread int lib_tls;
extern const char lib_name[];
int lib_add(int, int);
int lib_call_back(int);
int *lib_counter_address(void);
int (*lib_pointer(void))(int);
int lib_module_bump(void);
int app_hook(int x) { return x + lib_counter; }
int main(void) {
  int (*add)(int, int) = lib_add;
  printf("%s add %d\n", lib_name, add(1, 2));
  printf("back %d tls %d module tls %d\n", lib_call_back(3), lib_tls, lib_module_bump());
  printf("same %d pointer %d counter %d\n", lib_counter_address() == &lib_counter, lib_pointer()(21), lib_counter);
  return lib_add(0, 0) == 7 + lib_tls - 1 ? 0 : 5;
}
'''


def shared_rows(d, failures):
    lib_prog = lp.Program('armlib', 'c', [('armlib.c', LIB)])
    app_prog = lp.Program('armapp', 'c', [('armapp.c', APP)])
    for isa in ('-marm', '-mthumb'):
        lib_obj = lp.build(d, lib_prog, target='armhf', code=['-fPIC', isa], tag=isa)
        app_obj = lp.build(d, app_prog, target='armhf', code=['-fno-pic', '-fno-pie', isa], tag=isa)
        libs = {}
        for linker, key in ((tt.TARQ, 'tarq'), ('lld', 'lld')):
            folder = os.path.join(d, 'lib-%s%s' % (key, isa))
            os.makedirs(folder, exist_ok=True)
            libs[key] = folder
            r = driver('c', lib_obj, os.path.join(folder, 'libarmlib.so'), linker,
                       ['-shared', '-Wl,-soname,libarmlib.so'])
            if r.returncode != 0:
                failures.append('libarmlib%s (%s): %s' % (isa, key, r.stderr[-2000:]))
                return
        lib_path = os.path.join(libs['tarq'], 'libarmlib.so')
        lib_listing = readelf_all(lib_path)
        problem = readelf_warnings(lib_path, lib_listing)
        if problem:
            failures.append('libarmlib%s: %s' % (isa, problem))
        # The local-dynamic access asks the dynamic linker for the module
        # number of the library (a relocation without symbol).
        text = relocations(lib_path, lib_listing)
        if not re.search(r'R_ARM_TLS_DTPMOD32\s*$', text, re.M):
            failures.append('libarmlib%s: no module-number relocation for the local-dynamic access:\n%s'
                            % (isa, text))
        # Our executable against ld.lld's library, and ld.lld's executable
        # against ours: each twin pair runs with the other linker's library.
        for exe_linker, lib_key, other in ((tt.TARQ, 'lld', 'lld'), ('lld', 'tarq', 'lld')):
            name = 'armapp%s-%s' % (isa, 'tarq' if exe_linker == tt.TARQ else 'lld')
            out = os.path.join(d, name)
            r = driver('c', app_obj, out, exe_linker, ['-no-pie', '-L' + libs[lib_key], '-larmlib'])
            if r.returncode != 0:
                failures.append('%s: link failed: %s' % (name, r.stderr[-2000:]))
                continue
        try:
            twin = os.path.join(d, 'armapp%s-lld' % isa)
            ours = os.path.join(d, 'armapp%s-tarq' % isa)
            # Both executables run with our library; ours runs with ld.lld's too.
            same_run('armapp%s with our library' % isa, ours, twin, app_prog, libs['tarq'])
            same_run('armapp%s with ld.lld\'s library' % isa, ours, twin, app_prog, libs['lld'])
            listing = readelf_all(ours)
            problem = readelf_warnings(ours, listing)
            if problem:
                failures.append('armapp%s: %s' % (isa, problem))
            text = relocations(ours, listing)
            if not re.search(r'R_ARM_COPY\s+[0-9a-f]+\s+lib_counter', text):
                failures.append('armapp%s: no R_ARM_COPY for lib_counter:\n%s' % (isa, text))
            check_plt(ours, listing=listing)
            check_plt(lib_path, listing=lib_listing)
        except (AssertionError, RuntimeError) as e:
            failures.append(str(e))


# A Thumb tail call to a function of the C library is a B.W, which cannot
# switch to the ARM PLT entry: it enters through the Thumb prologue.
TAIL = r'''
#include <stdio.h>
__attribute__((noinline)) int say(const char *s) { return puts(s); }
int main(void) { say("thumb tail call"); return 0; }
'''


# An exception thrown in a shared object unwinds through its index table
# into the executable's handler (Thumb code in the executable).
THROWER = r'''
#include <stdexcept>
#include <string>
struct Guard { const char *name; ~Guard(); };
Guard::~Guard() { __builtin_printf("unwound %s\n", name); }
int lib_throw(int x) {
  Guard g{"lib frame"};
  if (x > 2) throw std::runtime_error("thrown in the library " + std::to_string(x));
  return x;
}
'''
CATCHER = r'''
#include <cstdio>
#include <stdexcept>
int lib_throw(int);
int main() {
  try {
    std::printf("returned %d\n", lib_throw(1));
    lib_throw(3);
  } catch (const std::exception &e) {
    std::printf("caught: %s\n", e.what());
    return 0;
  }
  return 1;
}
'''


def exception_rows(d, failures):
    lib_prog = lp.Program('thrower', 'c++', [('thrower.cc', THROWER)])
    app_prog = lp.Program('catcher', 'c++', [('catcher.cc', CATCHER)])
    lib_obj = lp.build(d, lib_prog, target='armhf', code=['-fPIC', '-marm'])
    app_obj = lp.build(d, app_prog, target='armhf', code=['-fPIE', '-mthumb'])
    outs = {}
    for linker, key in ((tt.TARQ, 'tarq'), ('lld', 'lld')):
        folder = os.path.join(d, 'thrower-' + key)
        os.makedirs(folder, exist_ok=True)
        r = driver('c++', lib_obj, os.path.join(folder, 'libthrower.so'), linker, ['-shared'])
        if r.returncode == 0:
            outs[key] = os.path.join(folder, 'catcher')
            r = driver('c++', app_obj, outs[key], linker, ['-L' + folder, '-lthrower'])
        if r.returncode != 0:
            failures.append('exceptions (%s): link failed: %s' % (key, r.stderr[-2000:]))
            return
    try:
        same_run('exceptions', outs['tarq'], outs['lld'], app_prog, os.path.dirname(outs['tarq']))
        want = run(outs['lld'], app_prog, os.path.dirname(outs['lld'])).stdout
        assert 'caught: thrown in the library 3' in want, 'exceptions: the ld.lld twin printed %r' % want
    except (AssertionError, RuntimeError) as e:
        failures.append(str(e))


# A script puts the GOT 320 MiB above the PLT: only the long PLT entry
# (its first ADD carries bits 28-31) reaches the slots, and the short form
# is refused instead of jumping through a truncated displacement.  The
# twin is ld.lld's ordinary link of the same program.
FAR_GOT = r'''
#include <stdio.h>
#include <string.h>
__attribute__((section(".far_data"))) int far_counter = 5;
int main(void) { printf("far got %d %zu\n", far_counter, strlen("abc")); return puts("done") < 0; }
'''
FAR_GOT_SCRIPT = 'SECTIONS { .far_data 0x14000000 : { *(.far_data) } } INSERT BEFORE .got;\n'


def far_got_rows(d, failures):
    prog = lp.Program('fargot', 'c', [('fargot.c', FAR_GOT)])
    script = tt.write_file(d, 'fargot.ld', FAR_GOT_SCRIPT)
    for isa in ('-marm', '-mthumb'):
        name = 'fargot' + isa
        try:
            objs = lp.build(d, prog, target='armhf', code=['-fPIE', isa], tag=isa)
            ours, twin = os.path.join(d, name), os.path.join(d, name + '-lld')
            r = driver('c', objs, twin, 'lld')
            assert r.returncode == 0, '%s: ld.lld failed: %s' % (name, r.stderr[-2000:])
            r = driver('c', objs, ours, tt.TARQ, ['-Wl,-T,' + script])
            assert r.returncode == 1 and 'cannot reach its GOT slot' in r.stderr, (
                '%s: the short PLT form gave status %d: %s' % (name, r.returncode, r.stderr[-1000:]))
            r = driver('c', objs, ours, tt.TARQ, ['-Wl,-T,' + script, LONG_PLT])
            assert r.returncode == 0, '%s: tarq failed (%d): %s' % (name, r.returncode, r.stderr[-3000:])
            listing = readelf_all(ours)
            plt, _ = section_address(ours, '.plt', listing)
            got, _ = section_address(ours, '.got', listing)
            assert got - plt >= 0x10000000, '%s: the GOT is only %#x above the PLT' % (name, got - plt)
            check_plt(ours, True, listing)
            same_run(name, ours, twin, prog)
        except (AssertionError, RuntimeError) as e:
            failures.append(str(e))


# An M-profile (Thumb-only) output: 16-byte PLT header and entries, each
# entry "movw ip; movt ip; add ip, pc; ldr.w pc, [ip]; b" reaching the slot
# its relocation names, laid out after the inputs' attributes are known.
# An armhf program calls through such a library (bound lazily, through the
# header) like through ld.lld's, whose ARM PLT the emulated A-profile core
# runs too; a static program's indirect function is called through its
# .iplt entry, the program resolving its R_ARM_IRELATIVE slots itself.
M_CODE = ['--target=armv7m-linux-gnueabihf', '-march=armv7e-m', '-mfpu=fpv4-sp-d16', '-mfloat-abi=hard', '-mthumb',
          '-O2']
M_LIB = r'''
int ext(int);
int ext_twice(int x) { return ext(x) * 2; }
int ext_plus(int x) { return ext(x) + 1; }
'''
M_APP = r'''
#include <stdio.h>
int ext_twice(int), ext_plus(int);
int ext(int x) { return x < 0 ? -x : x; }
int main(void) { printf("twice %d plus %d\n", ext_twice(-21), ext_plus(-4)); return 0; }
'''
M_STATIC_IFUNC = arm_freestanding.SYSCALLS + r'''
typedef struct { unsigned offset, info; } rel;
extern const rel __rel_iplt_start[], __rel_iplt_end[];
static int answer(void) { return 42; }
static int (*resolve(void))(void) { return answer; }
int pick(void) __attribute__((ifunc("resolve")));
void _start(void) {
  for (const rel *r = __rel_iplt_start; r < __rel_iplt_end; r++) {
    unsigned *slot = (unsigned *)r->offset;
    *slot = ((unsigned (*)(void))*slot)();
  }
  sys_write(1, "ifunc\n", 6);
  sys_exit(pick());
}
'''


def thumb_only_entry(d):
    """The Thumb-only PLT entry for displacement D, as halfwords."""
    def imm16(first, v):
        return [first | ((v >> 11) & 1) << 10 | ((v >> 12) & 0xf), ((v >> 8) & 7) << 12 | 0x0c00 | (v & 0xff)]
    return imm16(0xf240, d & 0xffff) + imm16(0xf2c0, d >> 16) + [0x44fc, 0xf8dc, 0xf000, 0xe7fc]


def check_thumb_only_plt(path, plt_name, r_type, header):
    """Every entry of PLT_NAME (after a 16-byte header when HEADER) is the
    Thumb-only template reaching the slot a relocation of R_TYPE names, and
    the section holds just those entries."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        plt = elf.get_section_by_name(plt_name)
        assert plt, '%s: no %s' % (path, plt_name)
        data, base = plt.data(), plt['sh_addr']
        slots = sorted(r['r_offset'] for sec in elf.iter_sections() if isinstance(sec, RelocationSection)
                       for r in sec.iter_relocations() if r['r_info_type'] == r_type)
        assert slots, '%s: no relocation of type %d' % (path, r_type)
        dynamic = elf.get_section_by_name('.dynamic')
        gotplt = [t['d_ptr'] for t in dynamic.iter_tags() if t.entry.d_tag == 'DT_PLTGOT'] if dynamic else []
    halves = [int.from_bytes(data[i:i + 2], 'little') for i in range(0, len(data) - 1, 2)]
    first = 16 if header else 0
    assert len(data) == first + 16 * len(slots), '%s: %s is %#x bytes for %d entries' % (
        path, plt_name, len(data), len(slots))
    if header:
        word = int.from_bytes(data[12:16], 'little')
        assert halves[:6] == [0xb500, 0xf8df, 0xe008, 0x44fe, 0xf85e, 0xff08] and [base + 10 + word] == gotplt, (
            '%s: PLT header %s %#x' % (path, [hex(h) for h in halves[:6]], word))
    for i, slot in enumerate(slots):
        entry = base + first + 16 * i
        want = thumb_only_entry((slot - (entry + 12)) & 0xffffffff)
        got = halves[(first + 16 * i) // 2:(first + 16 * i) // 2 + 8]
        assert got == want, '%s: %s entry at %#x for slot %#x: %s, want %s' % (
            path, plt_name, entry, slot, [hex(h) for h in got], [hex(h) for h in want])


def thumb_only_rows(d, failures):
    try:
        lib_obj, app_obj = os.path.join(d, 'mlib.o'), os.path.join(d, 'mapp.o')
        tt.check([tt.CLANG] + M_CODE + ['-fPIC', '-c', tt.write_file(d, 'mlib.c', M_LIB), '-o', lib_obj])
        tt.check([tt.CLANG, '--target=' + TRIPLE, '-c', tt.write_file(d, 'mapp.c', M_APP), '-o', app_obj])
        folders = {}
        for linker in ('tarq', 'lld'):
            folders[linker] = os.path.join(d, 'mlib-' + linker)
            os.makedirs(folders[linker], exist_ok=True)
            cmd = [tt.TARQ, '-m', 'armelf_linux_eabi'] if linker == 'tarq' else [tt.LD_LLD]
            tt.check(cmd + ['-shared', '-soname', 'libm.so', '-o', os.path.join(folders[linker], 'libm.so'),
                            lib_obj])
        check_thumb_only_plt(os.path.join(folders['tarq'], 'libm.so'), '.plt', 22, True)  # R_ARM_JUMP_SLOT
        app = os.path.join(d, 'mapp')
        r = driver('c', [app_obj], app, 'lld', ['-rdynamic', '-L' + folders['lld'], '-lm'])
        assert r.returncode == 0, 'M-profile library: ld.lld failed: %s' % r.stderr[-2000:]
        prog = lp.Program('mapp', 'c', [])
        want, got = run(app, prog, folders['lld']), run(app, prog, folders['tarq'])
        assert want.stdout == 'twice 42 plus 5\n', 'M-profile library: ld.lld\'s printed %r' % want.stdout
        assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (
            'M-profile library: ours %r (%d) %s' % (got.stdout, got.returncode, got.stderr[-500:]))
    except (AssertionError, RuntimeError) as e:
        failures.append(str(e))
    try:
        obj, ours, twin = (os.path.join(d, 'mifunc' + x) for x in ('.o', '.out', '.lld'))
        tt.check([tt.CLANG] + M_CODE + ['-ffreestanding', '-fno-pic', '-c',
                                        tt.write_file(d, 'mifunc.c', M_STATIC_IFUNC), '-o', obj])
        tt.check([tt.LD_LLD, '-static', '-o', twin, obj])
        tt.check([tt.TARQ, '-m', 'armelf_linux_eabi', '-static', '-o', ours, obj])
        check_thumb_only_plt(ours, '.iplt', 160, False)  # R_ARM_IRELATIVE
        want, got = (tt.run(['qemu-arm', path], timeout=60, errors='replace') for path in (twin, ours))
        assert (want.stdout, want.returncode) == ('ifunc\n', 42), 'M-profile IFUNC: ld.lld\'s gave %r (%d)' % (
            want.stdout, want.returncode)
        assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (
            'M-profile IFUNC: ours %r (%d) %s' % (got.stdout, got.returncode, got.stderr[-500:]))
    except (AssertionError, RuntimeError) as e:
        failures.append(str(e))


def main():
    failures = []
    with tt.tempdir() as d:
        for tag, prog, code, options in ROWS:
            name = prog.name + tag
            try:
                objs = lp.build(d, prog, target='armhf', code=code, tag=tag)
                ours, twin = os.path.join(d, name + '.dyn'), os.path.join(d, name + '.dyn-lld')
                r = driver(prog.lang, objs, twin, 'lld', [o for o in options if o != LONG_PLT])
                assert r.returncode == 0, '%s: ld.lld failed: %s' % (name, r.stderr[-2000:])
                r = driver(prog.lang, objs, ours, tt.TARQ, options)
                assert r.returncode == 0, '%s: tarq failed (%d): %s' % (name, r.returncode, r.stderr[-3000:])
                same_run(name, ours, twin, prog)
                listing = readelf_all(ours)
                problem = readelf_warnings(ours, listing)
                if problem:
                    failures.append('%s: %s' % (name, problem))
                check_plt(ours, LONG_PLT in options, listing)
            except (AssertionError, RuntimeError) as e:
                failures.append(str(e))

        prog = lp.Program('thumbtail', 'c', [('thumbtail.c', TAIL)])
        try:
            objs = lp.build(d, prog, target='armhf', code=['-fPIE', '-mthumb'])
            ours, twin = os.path.join(d, 'thumbtail'), os.path.join(d, 'thumbtail-lld')
            for linker, out in ((tt.TARQ, ours), ('lld', twin)):
                r = driver('c', objs, out, linker)
                assert r.returncode == 0, 'thumbtail: link failed: %s' % r.stderr[-2000:]
            same_run('thumbtail', ours, twin, prog)
            assert check_plt(ours) == 1, 'thumbtail: the tail call to puts has no Thumb prologue'
        except (AssertionError, RuntimeError) as e:
            failures.append(str(e))

        shared_rows(d, failures)
        exception_rows(d, failures)
        far_got_rows(d, failures)
        thumb_only_rows(d, failures)
    assert not failures, '\n\n'.join(failures)
    print('arm dynamic links ok')


if __name__ == '__main__':
    main()
