#!/usr/bin/env python3
"""Shared objects linked by tarq for x86-64 and i386 serve executables
linked by tarq and by ld.lld, position-dependent (the library's variable
copied into the program) and PIE, run natively: calls through the PLT both
ways, a function address equal on both sides, the library's thread-local
variables read from both sides (general dynamic, local dynamic and
the descriptor dialect that a shared object keeps), an IFUNC the
library resolves for itself and pointers to IFUNCs in its data (an
exported one, the same address on both sides, and a hidden one, each
with one address in the library's data and code, also under -Bsymbolic),
dlopen and dlsym.  llvm-readelf --all reads
every output without a warning.  R_X86_64_GOTOFF64 and R_386_GOTOFF in a shared object are
refused against an undefined symbol and a protected function or variable,
and against a hidden symbol of the output holds the symbol's distance
from .got.plt; a protected variable read PC-relative needs no relocation, as in the ld.lld twin.  A variable that a version script
makes local, read through the GOT from another file, is reached in the
library, with relaxation and without.  A PC-relative field of read-only
contents against a symbol another module may provide is refused
("recompile with -fPIC"), in read-only data of a PIE it reaches a
library's function at its PLT entry."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

LIB = r'''
int lib_counter = 40;
__thread int lib_tls = 5;
static __thread int lib_calls;
extern int app_callback(int);
static int one(void) { return 1; }
static int (*pick(void))(void) { return one; }
int lib_ifunc(void) __attribute__((ifunc("pick")));
__attribute__((visibility("hidden"))) int lib_hidden_ifunc(void) __attribute__((ifunc("pick")));
int (*lib_ifunc_ptr)(void) = lib_ifunc;
int (*lib_hidden_ifunc_ptr)(void) = lib_hidden_ifunc;
/* The library's data and code see one address per function.  (An i386
   library's code reaches a hidden one at a PLT entry that needs the GOT
   register: the program that calls the pointer cannot use that entry.) */
#ifdef __x86_64__
int lib_same_ifuncs(void) { return lib_hidden_ifunc_ptr == lib_hidden_ifunc && lib_ifunc_ptr == lib_ifunc; }
#else
int lib_same_ifuncs(void) { return lib_ifunc_ptr == lib_ifunc; }
#endif
#ifdef __x86_64__
__attribute__((visibility("protected"))) int lib_step = 1;
#else
/* i386 code reads it through R_386_GOTOFF, which a shared object cannot
   use against a protected variable (an executable may copy it). */
__attribute__((visibility("hidden"))) int lib_step = 1;
#endif
int lib_add(int a, int b) { lib_tls += a; lib_calls++; return a + b + lib_ifunc() - lib_step; }
int (*lib_self(void))(int, int) { return lib_add; }
int lib_call_back(int x) { return app_callback(x) + lib_counter; }
int lib_tls_value(void) { return lib_tls * 100 + lib_calls; }
'''
MAIN = r'''
#include <dlfcn.h>
#include <stdio.h>
extern int lib_counter;
extern __thread int lib_tls;
int lib_add(int, int);
int (*lib_self(void))(int, int);
int lib_call_back(int);
int lib_tls_value(void);
int lib_ifunc(void);
extern int (*lib_ifunc_ptr)(void), (*lib_hidden_ifunc_ptr)(void);
int lib_same_ifuncs(void);
int app_callback(int x) { return x + 1000; }
int main(void) {
  printf("add %d\n", lib_add(2, 3));
  lib_counter += 2;
  printf("counter %d back %d\n", lib_counter, lib_call_back(7));
  printf("same function %d ifunc %d\n", lib_self() == lib_add, lib_ifunc());
  printf("ifunc pointers %d %d %d %d\n", lib_ifunc_ptr == lib_ifunc, lib_ifunc_ptr(), lib_hidden_ifunc_ptr(),
         lib_same_ifuncs());
  lib_tls += 10;
  printf("tls %d %d\n", lib_tls, lib_tls_value());
  void *h = dlopen("libx86dyn.so", RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  int (*add)(int, int) = (int (*)(int, int))dlsym(h, "lib_add");
  printf("dlsym add %d\n", add ? add(20, 22) : -1);
  return 3;
}
'''
EXPECTED = 'add 5\ncounter 42 back 1049\nsame function 1 ifunc 1\nifunc pointers 1 1 1 1\ntls 17 1701\ndlsym add 42\n'

GCC = tt.tool('gcc-12', 'gcc')
# (target, how the library's code is made): 'clang' compiles it; 'gnu2'
# has gcc write the descriptor dialect (clang 14 has no option for it) and
# clang's assembler assemble it; 'symbolic' links clang's with -Bsymbolic
# (for a PIE only: a position-dependent program's copies and PLT entries
# are not what such a library binds to).
LIBRARIES = [('x86_64', 'clang'), ('x86_64', 'gnu2'), ('x86_64', 'symbolic'), ('i386', 'clang'), ('i386', 'gnu2'),
             ('i386', 'symbolic')]


def llvm_readelf_all(path):
    r = tt.run([tt.LLVM_READELF, '--all', path], errors='replace')
    if r.returncode != 0 or 'warning' in r.stderr:
        return '%s: llvm-readelf --all: status %d\n%s' % (path, r.returncode, r.stderr[-1500:])
    return None


def needless_relocations(path):
    """A protected variable read PC-relative binds in the library: no
    relocation of the text, no empty relocation record."""
    text = tt.check([tt.LLVM_READELF, '-d', '-r', path]).stdout
    if 'TEXTREL' in text or re.search(r'R_(X86_64|386)_NONE', text):
        return '%s: text relocations or empty relocation records\n%s' % (path, text[-3000:])
    return None


def build_library(d, target, how):
    triple = '--target=' + lp.TARGETS[target].triple
    src = tt.write_file(d, 'lib.c', LIB)
    obj = os.path.join(d, 'lib-%s-%s.o' % (target, how))
    if how == 'gnu2':
        asm = obj[:-2] + '.s'
        tt.check([GCC, '-S', '-O1', '-fPIC', '-mtls-dialect=gnu2', src, '-o', asm] + (['-m32'] if target == 'i386' else []))
        tt.check([tt.CLANG, triple, '-c', asm, '-o', obj])
    else:
        tt.check([tt.CLANG, triple, '-O1', '-fPIC', '-c', src, '-o', obj] + lp.TARGETS[target].cflags)
    libdir = os.path.join(d, 'lib-%s-%s' % (target, how))
    os.makedirs(libdir, exist_ok=True)
    lib = os.path.join(libdir, 'libx86dyn.so')
    r = tt.run([tt.CLANG, triple, '-fuse-ld=' + os.path.abspath(tt.TARQ), '-shared', '-Wl,-soname,libx86dyn.so',
                obj, '-o', lib] + (['-Wl,-Bsymbolic'] if how == 'symbolic' else []), errors='replace')
    assert r.returncode == 0, '%s %s: tarq -shared failed: %s' % (target, how, r.stderr[-3000:])
    return libdir, lib


# R_X86_64_GOTOFF64 and R_386_GOTOFF in a shared object: the offset from
# the GOT pins the symbol inside the output, so a symbol defined elsewhere
# and a protected function or variable (whose address may be an
# executable's PLT entry or copy) are refused; a hidden symbol of the output
# links.
GOTOFF_HEADS = {
    'x86_64': ('--target=x86_64-linux-gnu', 'elf_x86_64', 'R_X86_64_GOTOFF64', '.quad', r'movabsq\s+\$', '''
    .text
    .globl start
    .type start, @function
start:
1:  leaq 1b(%rip), %rbx
    movabsq $_GLOBAL_OFFSET_TABLE_-1b, %r11
    movabs $ext@GOTOFF, %rax
    ret
'''),
    'i386': ('--target=i386-linux-gnu', 'elf_i386', 'R_386_GOTOFF', '.long', r'leal\s+', '''
    .text
    .globl start
    .type start, @function
start:
    calll 1f
1:  popl %ebx
    addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
    leal ext@GOTOFF(%ebx), %eax
    ret
'''),
}
GOTOFF_ROWS = [
    ('undefined', '', 1, "relocation %s against undefined symbol `ext' can not be used when making a shared object"),
    ('protected function', '''
    .globl ext
    .protected ext
    .type ext, @function
ext:
    ret
''', 1, "relocation %s against protected function `ext' can not be used when making a shared object"),
    ('protected data', '''
    .data
    .globl ext
    .protected ext
    .type ext, @object
ext:
    WORD 1
''', 1, "relocation %s against protected data `ext' can not be used when making a shared object"),
    ('hidden data', '''
    .data
    .globl ext
    .hidden ext
    .type ext, @object
ext:
    WORD 1
''', 0, None),
]


def gotoff_immediate(path, insn):
    """The immediate or displacement of the GOTOFF instruction, and
    ext - .got.plt as the output has it."""
    text = tt.check([tt.LLVM_OBJDUMP, '-d', '--no-show-raw-insn', path]).stdout
    m = re.search(insn + r'\$?(-?0x[0-9a-f]+|-?\d+)(?:\(%ebx\))?, %[er]ax', text)
    imm = int(m.group(1), 0) if m else None
    sections = tt.check([tt.LLVM_READELF, '-S', '-s', '--wide', path]).stdout
    got = re.search(r'\.got\.plt\s+PROGBITS\s+([0-9a-f]+)', sections)
    sym = re.search(r'^\s*\d+: ([0-9a-f]+)\s+\d+ OBJECT\s+(?:LOCAL|GLOBAL)\s+\S+\s+\d+ ext$', sections, re.M)
    want = int(sym.group(1), 16) - int(got.group(1), 16) if got and sym else None
    bits = 64 if 'movabs' in insn else 32
    return imm if imm is None or imm < 1 << (bits - 1) else imm - (1 << bits), want


def gotoff_rows(d):
    failures = []
    for target, (triple, emulation, rname, word, insn, head) in GOTOFF_HEADS.items():
        for what, extra, status, message in GOTOFF_ROWS:
            src = tt.write_file(d, 'gotoff.s', head + extra.replace('WORD', word))
            obj = os.path.join(d, 'gotoff-%s-%s.o' % (target, what.replace(' ', '-')))
            tt.check([tt.CLANG, triple, '-c', src, '-o', obj])
            out = obj[:-2] + '.so'
            r = tt.run([tt.TARQ, '-m', emulation, '-shared', '-o', out, obj], errors='replace')
            message = message and message % rname
            if r.returncode != status or (message and message not in r.stderr) or (not message and r.stderr):
                failures.append('%s against %s: status %d, %s' % (rname, what, r.returncode, r.stderr[-1000:]))
                continue
            if status == 0:
                twin = obj[:-2] + '.lld.so'
                tt.check([tt.LD_LLD, '-m', emulation, '-shared', '-o', twin, obj])
                for path in (out, twin):
                    imm, want = gotoff_immediate(path, insn)
                    if imm is None or imm != want:
                        failures.append('%s against %s: %s holds %s, ext - .got.plt is %s' % (
                            rname, what, path, imm, want))
    return failures


# A variable of one file read through the GOT from another, made local by
# a version script: the library either loads its address directly (the
# GOT load relaxed) or fills the GOT slot with a relative relocation; with
# relaxation off it must be the relocation.  Either way no empty slot.
VERSION_TABLE = 'const char *const table[2] = {"left", "right"};\n'
VERSION_PICK = 'extern const char *const table[2];\nconst char *pick(int i) { return table[i & 1]; }\n'
VERSION_MAIN = r"""
#include <stdio.h>
const char *pick(int);
int main(void) { printf("%s %s\n", pick(0), pick(1)); return 0; }
"""
# (i386 converts its GOT loads whatever the relaxation setting.)
VERSION_ROWS = [('x86_64', []), ('x86_64', ['-Wl,--no-relax']), ('i386', [])]


def got_slot_of(path, name):
    """Whether a relative relocation in .got holds NAME's address."""
    text = tt.check([tt.LLVM_READELF, '-S', '-s', '-r', '--wide', path]).stdout
    got = re.search(r'\]\s+\.got\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)', text)
    sym = re.search(r'^\s*\d+: ([0-9a-f]+)\s+\d+ OBJECT\s+LOCAL\s+\S+\s+\d+ %s$' % name, text, re.M)
    if not got or not sym:
        return False
    start, size, value = int(got.group(1), 16), int(got.group(2), 16), int(sym.group(1), 16)
    return any(start <= int(m.group(1), 16) < start + size and int(m.group(2), 16) == value
               for m in re.finditer(r'^([0-9a-f]+)\s+[0-9a-f]+\s+R_X86_64_RELATIVE\s+([0-9a-f]+)', text, re.M))


def version_script_rows(d):
    failures = []
    table = tt.write_file(d, 'vtable.c', VERSION_TABLE)
    pick = tt.write_file(d, 'vpick.c', VERSION_PICK)
    main_c = tt.write_file(d, 'vmain.c', VERSION_MAIN)
    script = tt.write_file(d, 'v.map', 'V1 { global: pick; local: *; };\n')
    for target, options in VERSION_ROWS:
        tag = 'version script %s %s' % (target, ' '.join(options))
        triple = '--target=' + lp.TARGETS[target].triple
        libdir = os.path.join(d, 'vlib-%s%s' % (target, '-norelax' if options else ''))
        os.makedirs(libdir, exist_ok=True)
        lib = os.path.join(libdir, 'libvpick.so')
        objects = []
        for src in (table, pick):
            obj = os.path.join(libdir, os.path.basename(src)[:-2] + '.o')
            tt.check([tt.CLANG, triple, '-O1', '-fPIC', '-c', src, '-o', obj] + lp.TARGETS[target].cflags)
            objects.append(obj)
        r = tt.run([tt.CLANG, triple, '-fuse-ld=' + os.path.abspath(tt.TARQ), '-shared', '-Wl,-soname,libvpick.so',
                    '-Wl,--version-script=' + script, '-o', lib] + objects + options, errors='replace')
        if r.returncode != 0:
            failures.append('%s: tarq -shared failed: %s' % (tag, r.stderr[-2000:]))
            continue
        relocs = tt.check([tt.LLVM_READELF, '-r', '--dyn-syms', lib]).stdout
        if re.search(r'R_(X86_64|386)_NONE', relocs) or re.search(r'\stable(@|$)', relocs, re.M):
            failures.append('%s: an empty relocation or table exported:\n%s' % (tag, relocs))
        # The x86 back ends put no section symbols in .dynsym.
        if re.search(r' SECTION ', relocs):
            failures.append('%s: section symbols in .dynsym:\n%s' % (tag, relocs))
        if options and not got_slot_of(lib, 'table'):
            failures.append('%s: the GOT slot of table has no relative relocation:\n%s' % (tag, relocs))
        exe = os.path.join(libdir, 'main')
        tt.check([tt.CLANG, triple, '-fuse-ld=lld', main_c, '-L', libdir, '-lvpick', '-o', exe] +
                 lp.TARGETS[target].cflags)
        got = lp.run_dynamic(exe, lp.Program('main', 'c', []), libdir, target)
        if (got.returncode, got.stdout) != (0, 'left right\n'):
            failures.append('%s: status %d\n%s%s' % (tag, got.returncode, got.stdout, got.stderr[-1000:]))
    return failures


# The dynamic relocations of a shared object are sorted with the ones
# against an IFUNC symbol last (the loader runs its resolver once the
# others are applied), although its field comes first here.
IFUNC_CLASS = '''
        .text
        .globl ifn
        .type ifn, @gnu_indirect_function
ifn:    ret
        .data
ptr:    WORD ifn
other:  WORD ext
'''


def ifunc_reloc_class_rows(d):
    failures = []
    for target, triple, emulation, word in (('x86_64', 'x86_64-linux-gnu', 'elf_x86_64', '.quad'),
                                             ('i386', 'i386-linux-gnu', 'elf_i386', '.long')):
        obj = os.path.join(d, 'ifunc-class-%s.o' % target)
        tt.check([tt.LLVM_MC, '-triple', triple, '-filetype=obj', '-o', obj,
                  tt.write_file(d, 'ifunc-class.s', IFUNC_CLASS.replace('WORD', word))])
        out = obj[:-2] + '.so'
        r = tt.run([tt.TARQ, '-m', emulation, '-shared', '-o', out, obj], errors='replace')
        if r.returncode != 0:
            failures.append('%s IFUNC relocation class: link failed: %s' % (target, r.stderr[-1000:]))
            continue
        text = tt.check([tt.LLVM_READELF, '-r', '-W', out]).stdout
        dyn = text.split("'.rel.plt'")[0].split("'.rela.plt'")[0]
        names = re.findall(r'^[0-9a-f]+\s+[0-9a-f]+\s+R_\w+\s+[0-9a-f]+\s+(\w+)', dyn, re.M)
        if names != ['ext', 'ifn']:
            failures.append('%s IFUNC relocation class: .rel(a).dyn names %s, want ext then ifn\n%s' % (
                target, names, text))
    return failures


# "-static" before every input asks for a program without a dynamic
# linker: a shared object brought in after "-Bdynamic" cannot serve it.
def static_link_of_shared_rows(d):
    failures = []
    lib_obj = os.path.join(d, 'static-lib.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnu', '-filetype=obj', '-o', lib_obj,
              tt.write_file(d, 'static-lib.s', '.text\n.globl lib_fn\nlib_fn: ret\n')])
    lib = os.path.join(d, 'libstaticlink.so')
    tt.check([tt.TARQ, '-m', 'elf_x86_64', '-shared', '-o', lib, lib_obj])
    main_obj = os.path.join(d, 'static-main.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnu', '-filetype=obj', '-o', main_obj,
              tt.write_file(d, 'static-main.s', '.text\n.globl _start\n_start: call lib_fn\n')])
    for options, status in ((['-static', main_obj, '-Bdynamic', lib], 1),
                            (['-static', '-dynamic-linker', '/lib/ld.so', main_obj, '-Bdynamic', lib], 0),
                            ([main_obj, lib], 0)):
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-o', os.path.join(d, 'static-main'), *options], errors='replace')
        want = "attempted static link of dynamic object `%s'" % lib
        if r.returncode != status or (want in r.stderr) != (status == 1):
            failures.append('%s: status %d, %s' % (' '.join(options), r.returncode, r.stderr[-1000:]))
    return failures


# A local pointer in read-only data of a shared object: the first such
# relocation is named with its object and section when the link asks for
# text-relocation warnings, and only then.
def textrel_warning_rows(d):
    failures = []
    for target, triple, emulation, word in (('x86_64', 'x86_64-linux-gnu', 'elf_x86_64', '.quad'),
                                             ('i386', 'i386-linux-gnu', 'elf_i386', '.long')):
        obj = os.path.join(d, 'textrel-%s.o' % target)
        tt.check([tt.LLVM_MC, '-triple', triple, '-filetype=obj', '-o', obj, tt.write_file(
            d, 'textrel.s', '.text\nf: ret\n.section .rodata,"a"\n%s f\n%s f\n' % (word, word))])
        want = "%s: warning: relocation in read-only section `.rodata'" % obj
        for options, warned in ((['--warn-textrel'], True), ([], False)):
            r = tt.run([tt.TARQ, '-m', emulation, '-shared', '-o', obj[:-2] + '.so', obj] + options, errors='replace')
            if r.returncode != 0 or (r.stderr.count(want) == 1) != warned or r.stderr.count(want) > 1:
                failures.append('%s %s: status %d, %s' % (target, ' '.join(options), r.returncode, r.stderr[-1000:]))
    return failures


# An FDE with an absolute address in a PIE: the .eh_frame writer makes it
# PC-relative, so the relocation step drops the dynamic record of that field
# and still writes its value; no record may land at a made-up place.
ABS_FDE = r'''
        .text
        .globl _start
_start: ret
        .section .eh_frame,"a",@progbits
cie:    .long cie_end - cie_id
cie_id: .long 0
        .byte 1
        .asciz "zR"
        .uleb128 1
        .sleb128 -8
        .uleb128 16
        .uleb128 1
        .byte 0x00
        .byte 0x0c, 7, 8
        .balign 8
cie_end:
fde:    .long fde_end - fde_id
fde_id: .long fde_id - cie
        .quad _start
        .quad 1
        .uleb128 0
        .balign 8
fde_end:
        .long 0
'''


def absolute_fde_rows(d):
    obj = os.path.join(d, 'absfde.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnu', '-filetype=obj', '-o', obj,
              tt.write_file(d, 'absfde.s', ABS_FDE)])
    out = os.path.join(d, 'absfde')
    r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-pie', '--eh-frame-hdr', '-o', out, obj], errors='replace')
    if r.returncode != 0:
        return ['absolute FDE in a PIE: status %d, %s' % (r.returncode, r.stderr[-1000:])]
    failures = []
    relocs = tt.check([tt.LLVM_READELF, '-r', '-W', out]).stdout
    kinds = re.findall(r'^[0-9a-f]{16}\s+[0-9a-f]{16}\s+(R_X86_64_\w+)', relocs, re.M)
    if any(k != 'R_X86_64_NONE' for k in kinds):
        failures.append('absolute FDE in a PIE: dynamic relocations %s' % relocs)
    start = re.search(r'^\s*\d+: ([0-9a-f]+)\s+\d+\s+\w+\s+GLOBAL\s+\w+\s+\S+\s+_start$',
                      tt.check([tt.LLVM_READELF, '-s', '-W', out]).stdout, re.M)
    frames = tt.check([tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump'), '--eh-frame', out]).stdout
    pcs = re.findall(r'FDE cie=\w+ pc=([0-9a-f]+)\.\.\.', frames)
    if start is None or pcs != ['%08x' % int(start.group(1), 16)]:
        failures.append('absolute FDE in a PIE: FDE pcs %s, _start %s' % (pcs, start and start.group(1)))
    return failures


# PC-relative fields of read-only contents that the loader would have to
# write: a symbol that another module may provide (in a shared object
# every default one, in a PIE a function of a shared object or an
# undefined weak symbol, and data that may not be copied into an
# executable).  (options, assembly, the message or None for a link that
# must succeed, whether the ld.lld twin refuses it too: ld.lld gives a PIE
# a PLT entry for `leaq puts(%rip)` and resolves a field outside the image
# to the copy's address.)
PC_MAIN = r'''
#include <stdio.h>
extern const int puts_off;
int main(void) { printf("%d\n", (const char *)&puts_off + puts_off == (const char *)puts); return 0; }
'''
PC_ROWS = [
    (['-shared'], 'leaq ext(%rip), %rax',
     "relocation R_X86_64_PC32 against undefined symbol `ext' can not be used when making a shared object; "
     'recompile with -fPIC', True),
    (['-shared'], 'leaq g(%rip), %rax',
     "relocation R_X86_64_PC32 against symbol `g' can not be used when making a shared object; recompile with -fPIC",
     True),
    (['-shared'], 'leaq g(%rip), %rax\n.protected g', None, False),
    (['-shared'], 'leaq g(%rip), %rax\n.hidden g', None, False),
    (['-pie'], 'leaq puts(%rip), %rax',
     "relocation R_X86_64_PC32 against symbol `puts@@GLIBC_2.2.5' can not be used when making a PIE object; "
     'recompile with -fPIE', False),
    (['-pie'], 'call w@PLT\n.weak w\n.section .rodata,"a"\n.long w - .',
     "relocation R_X86_64_PC32 against undefined symbol `w' can not be used when making a PIE object; "
     'recompile with -fPIE', True),
    (['-no-pie', '-Wl,-z,nocopyreloc'], 'movq environ(%rip), %rax',
     "relocation R_X86_64_PC32 against symbol `environ@@GLIBC_2.2.5' can not be used when making a PDE object; "
     'recompile with -fPIE', True),
    (['-no-pie', '-Wl,-z,nocopyreloc'], '.section .note.keep,"",@progbits\nmovq $environ, %rax',
     "relocation R_X86_64_32S against symbol `environ@@GLIBC_2.2.5' can not be used when making a PDE object; "
     'recompile with -fPIE', False),
    # Read-only data of a PIE reaches puts at its PLT entry: no record.
    (['-pie'], '.section .rodata,"a"\n.globl puts_off\nputs_off: .long puts - .', None, False),
]


def pc_relative_rows(d):
    failures = []
    main_o = os.path.join(d, 'pc-main.o')
    tt.check([tt.CLANG, '--target=x86_64-linux-gnu', '-fPIE', '-c', tt.write_file(d, 'pc-main.c', PC_MAIN),
              '-o', main_o])
    for n, (options, text, message, lld_refuses) in enumerate(PC_ROWS):
        obj = os.path.join(d, 'pc-%d.o' % n)
        src = '.text\n.globl f, g\n.type g, @function\ng: ret\nf: ' + text + '\n'
        if 'puts_off' not in text:  # what the program's main reads
            src += '.section .rodata,"a"\n.globl puts_off\nputs_off: .long 0\n'
        tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnu', '-filetype=obj', '-o', obj,
                  tt.write_file(d, 'pc-%d.s' % n, src)])
        inputs = [obj] if '-shared' in options else [main_o, obj]
        runs = {}
        for linker in ('lld', os.path.abspath(tt.TARQ)):
            out = os.path.join(d, 'pc-%d-%s' % (n, 'lld' if linker == 'lld' else 'tarq'))
            r = tt.run([tt.CLANG, '--target=x86_64-linux-gnu', '-fuse-ld=' + linker, '-o', out] + options + inputs,
                       errors='replace')
            runs[linker] = (r, out)
        (ours, out), (twin, twin_out) = runs[os.path.abspath(tt.TARQ)], runs['lld']
        tag = '%s %r' % (' '.join(options), text)
        if message is None:
            if ours.returncode != 0 or twin.returncode != 0:
                failures.append('%s: status %d (ld.lld %d)\n%s' % (tag, ours.returncode, twin.returncode,
                                                                   ours.stderr[-1500:]))
            elif '-shared' not in options:
                got, want = lp.run_dynamic(out, lp.Program('pc', 'c', []), target='x86_64'), \
                    lp.run_dynamic(twin_out, lp.Program('pc', 'c', []), target='x86_64')
                if (got.stdout, got.returncode) != (want.stdout, want.returncode) or want.stdout != '1\n':
                    failures.append('%s: prints %r status %d, ld.lld twin %r status %d' % (
                        tag, got.stdout, got.returncode, want.stdout, want.returncode))
        elif ours.returncode != 1 or message not in ours.stderr or (twin.returncode != 0) != lld_refuses:
            failures.append('%s: status %d (ld.lld %d), want %r\n%s' % (
                tag, ours.returncode, twin.returncode, message, ours.stderr[-1500:]))
    return failures

def main():
    failures = []
    with tt.tempdir() as d:
        failures += gotoff_rows(d)
        failures += pc_relative_rows(d)
        failures += ifunc_reloc_class_rows(d)
        failures += static_link_of_shared_rows(d)
        failures += textrel_warning_rows(d)
        failures += absolute_fde_rows(d)
        failures += version_script_rows(d)
        main_c = tt.write_file(d, 'main.c', MAIN)
        for target, how in LIBRARIES:
            try:
                libdir, lib = build_library(d, target, how)
            except AssertionError as e:
                failures.append(str(e))
                continue
            problem = llvm_readelf_all(lib) or needless_relocations(lib)
            if problem:
                failures.append(problem)
            triple = '--target=' + lp.TARGETS[target].triple
            for code, mode in ((['-fno-pic', '-fno-pie'], '-no-pie'), (['-fPIE'], '-pie')):
                if how == 'symbolic' and mode == '-no-pie':
                    continue
                for linker in ('lld', os.path.abspath(tt.TARQ)):
                    tag = '%s-%s%s-%s' % (target, how, mode, 'lld' if linker == 'lld' else 'tarq')
                    exe = os.path.join(d, 'main-' + tag)
                    r = tt.run([tt.CLANG, triple, '-O1', mode, '-fuse-ld=' + linker, main_c, '-L', libdir,
                                '-lx86dyn', '-ldl', '-o', exe] + code + lp.TARGETS[target].cflags, errors='replace')
                    if r.returncode != 0:
                        failures.append('%s: link failed: %s' % (tag, r.stderr[-2000:]))
                        continue
                    got = lp.run_dynamic(exe, lp.Program('main', 'c', []), libdir, target)
                    if (got.stdout, got.returncode) != (EXPECTED, 3):
                        failures.append('%s: status %d\n%s%s' % (tag, got.returncode, got.stdout, got.stderr[-1500:]))
                    if linker != 'lld':
                        problem = llvm_readelf_all(exe)
                        if problem:
                            failures.append(problem)
    assert not failures, '\n\n'.join(failures)
    print('x86 shared objects ok')


main()
