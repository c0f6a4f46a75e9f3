#!/usr/bin/env python3
"""i386 links that must come out right or fail cleanly, each beside an
ld.lld twin where one exists, programs run natively or under qemu-i386:

- a variable of a shared library read both through y@indntpoff and
  y@gottpoff (two GOT words: the negative and the positive thread offset);
- a shared library reading its own thread variable through y@indntpoff:
  the field holds the GOT word's address, which moves with the library
  (a text relocation, as from ld.lld with -z notext);
- a weak alias of a copied variable and an undefined weak variable, both
  reached PC-relatively from a PIE's code;
- R_386_GOTOFF against an undefined weak symbol alone keeps .got.plt;
- relocations against absolute symbols in position-independent output:
  data words need no dynamic relocation, a call is refused (x86-64 alike);
- scan errors end the link with the scan's message, once, and nothing
  after it (an IFUNC called non-PIC from a shared object, a GOT load
  without base register), and x32's message names a section symbol by its
  section;
- a shared object whose only PLT relocation is a TLS descriptor (lazy or
  bound now) has DT_PLTGOT beside DT_JMPREL, through which the loader
  sets the descriptor up: one rule on every target (x86-64, AArch64 and
  ARM rows beside i386's)."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

I386 = '--target=i386-linux-gnu'
TARQ = os.path.abspath(tt.TARQ)


def cc(d, name, text, *flags):
    src = tt.write_file(d, name, text)
    obj = os.path.splitext(src)[0] + '.o'
    tt.check([tt.CLANG, I386, '-c', src, '-o', obj] + list(flags))
    return obj


def link(linker, output, inputs, *options):
    """Links through clang's driver with LINKER ('lld' or tarq)."""
    return tt.run([tt.CLANG, I386, '-fuse-ld=' + linker, '-o', output] + list(options) + list(inputs),
                  errors='replace')


def run_program(path, libdir):
    env = dict(os.environ, LD_LIBRARY_PATH=libdir)
    return tt.run([path], env=env, timeout=120, errors='replace')


def linked_and_run(tag, linker, output, inputs, options, libdir, want):
    r = link(linker, output, inputs, *options)
    if r.returncode != 0:
        return ['%s: link failed: %s' % (tag, r.stderr[-1500:])]
    got = run_program(output, libdir)
    if (got.returncode, got.stdout) != (0, want):
        return ['%s: status %d, %r %s' % (tag, got.returncode, got.stdout, got.stderr[-800:])]
    return []


TLS_LIB = '__thread int y = 42;\n'
# get_ie32 reads the negative offset (y@gottpoff); ld.lld has no
# R_386_TLS_IE_32, so its twin reads the positive one (y@gotntpoff).
IE_BOTH = r'''
        .text
        .globl get_ie
get_ie:
        movl y@indntpoff, %%eax
        movl %%gs:(%%eax), %%eax
        ret
        .globl get_ie32
get_ie32:
        pushl %%ebx
        call 1f
1:      popl %%ebx
        addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %%ebx
        %s
        popl %%ebx
        ret
        .section .note.GNU-stack,"",@progbits
'''
NEGATIVE = 'movl %gs:0, %eax\n        subl y@gottpoff(%ebx), %eax\n        movl (%eax), %eax'
POSITIVE = 'movl y@gotntpoff(%ebx), %eax\n        movl %gs:(%eax), %eax'
IE_MAIN = r'''
#include <stdio.h>
int get_ie(void), get_ie32(void);
int main(void) { printf("%d %d\n", get_ie(), get_ie32()); return 0; }
'''


def initial_exec_both_rows(d):
    lib = os.path.join(d, 'libtlsy.so')
    r = link('lld', lib, [cc(d, 'tlsy.c', TLS_LIB, '-fPIC')], '-shared', '-Wl,-soname,libtlsy.so')
    if r.returncode != 0:
        return ['ld.lld -shared: %s' % r.stderr[-800:]]
    main = cc(d, 'iemain.c', IE_MAIN, '-fno-pic')
    failures = []
    for linker, reads in (('lld', POSITIVE), (TARQ, NEGATIVE)):
        tag = 'indntpoff with %s (%s)' % ('gotntpoff' if reads == POSITIVE else 'gottpoff', linker)
        obj = cc(d, 'ie-%s.s' % len(reads), IE_BOTH % reads)
        failures += linked_and_run(tag, linker, os.path.join(d, 'ie-%s' % os.path.basename(linker)),
                                   [main, obj, lib], ['-no-pie'], d, '42 42\n')
    return failures


IE_IN_LIB = r'''
        .text
        .globl get_lib
get_lib:
        movl z@indntpoff, %eax
        movl %gs:(%eax), %eax
        ret
        .section .tbss,"awT",@nobits
        .globl z
        .p2align 2
z:      .zero 4
        .section .note.GNU-stack,"",@progbits
'''
IE_LIB_MAIN = r'''
#include <stdio.h>
extern __thread int z;
int get_lib(void);
int main(void) { z = 42; printf("%d\n", get_lib()); return 0; }
'''


def initial_exec_in_library_rows(d):
    obj = cc(d, 'ielib.s', IE_IN_LIB)
    main = cc(d, 'ielibmain.c', IE_LIB_MAIN)
    failures = []
    for linker, options in (('lld', ['-Wl,-z,notext']), (TARQ, [])):
        tag = 'indntpoff in a shared object (%s)' % os.path.basename(linker)
        libdir = os.path.join(d, 'ielib-' + os.path.basename(linker))
        os.makedirs(libdir, exist_ok=True)
        r = link(linker, os.path.join(libdir, 'libie.so'), [obj], '-shared', '-Wl,-soname,libie.so', *options)
        if r.returncode != 0:
            failures.append('%s: -shared: %s' % (tag, r.stderr[-800:]))
            continue
        failures += linked_and_run(tag, 'lld', os.path.join(libdir, 'main'), [main, '-L' + libdir, '-lie'], [],
                                   libdir, '42\n')
    return failures


# var_weak is a weak alias of var_strong in the library; the PIE reads both
# PC-relatively, so both live in the one copy.  weakv is never defined: its
# PC-relative address must still come out 0 where the PIE is loaded.
ALIAS_LIB = r'''
        .data
        .globl var_strong
        .weak var_weak
        .type var_strong,@object
        .type var_weak,@object
        .size var_strong,4
        .size var_weak,4
        .p2align 2
var_strong:
var_weak:
        .long 5
        .section .note.GNU-stack,"",@progbits
'''
PC_READS = r'''
        .text
        .globl get_weak
get_weak:
        call 1f
1:      popl %ecx
        movl var_weak-1b(%ecx), %eax
        ret
        .globl get_strong
get_strong:
        call 1f
1:      popl %ecx
        movl var_strong-1b(%ecx), %eax
        ret
        .globl weakv_address
weakv_address:
        call 1f
1:      popl %ecx
        leal weakv-1b(%ecx), %eax
        ret
        .weak weakv
        .section .note.GNU-stack,"",@progbits
'''
PC_MAIN = r'''
#include <stdio.h>
extern int var_strong, var_weak;
int get_weak(void), get_strong(void);
void *weakv_address(void);
int main(void) {
  printf("%d %d", get_weak(), get_strong());
  var_strong = 9;
  printf(" %d %d\n", get_weak(), weakv_address() == 0);
  return 0;
}
'''


def pie_pc_relative_rows(d):
    lib = os.path.join(d, 'libalias.so')
    r = link('lld', lib, [cc(d, 'alias.s', ALIAS_LIB)], '-shared', '-Wl,-soname,libalias.so')
    if r.returncode != 0:
        return ['ld.lld -shared: %s' % r.stderr[-800:]]
    inputs = [cc(d, 'pcmain.c', PC_MAIN, '-fPIE'), cc(d, 'pcreads.s', PC_READS), lib]
    failures = []
    for linker in ('lld', TARQ):
        out = os.path.join(d, 'pc-' + os.path.basename(linker))
        failures += linked_and_run('PC-relative reads in a PIE (%s)' % os.path.basename(linker), linker, out, inputs,
                                   ['-pie', '-Wl,-z,notext'], d, '5 5 9 1\n')
    # The copy serves both names without a record; only weakv's stays.
    relocs = tt.check([tt.LLVM_READELF, '-r', '-W', out]).stdout
    if re.findall(r'R_386_(?:NONE|PC32)\b.*', relocs) != [m for m in re.findall(r'R_386_PC32\b.*', relocs) if 'weakv' in m]:
        failures.append('PC-relative reads in a PIE (tarq): records\n%s' % relocs)
    return failures


def gotoff_undefweak_rows(d):
    obj = cc(d, 'gotoffweak.s', '.text\n.globl _start\n_start: movl $foo@GOTOFF, %eax\nret\n.weak foo\n')
    failures = []
    for linker in (tt.LD_LLD, tt.TARQ):
        out = os.path.join(d, 'gotoffweak-' + os.path.basename(linker))
        r = tt.run([linker, '-m', 'elf_i386', obj, '-o', out], errors='replace')
        if r.returncode != 0:
            failures.append('GOTOFF to an undefined weak symbol (%s): %s' % (linker, r.stderr[-800:]))
            continue
        sections = tt.check([tt.LLVM_READELF, '-S', '-W', out]).stdout
        got = re.search(r'\.got\.plt\s+PROGBITS\s+([0-9a-f]+)', sections)
        insn = re.search(r'b8 ((?:[0-9a-f]{2} ){4})', tt.check([tt.LLVM_OBJDUMP, '-d', out]).stdout)
        # foo is 0: the field is minus .got.plt's address.
        if not got or not insn or (int(got.group(1), 16) + int.from_bytes(bytes.fromhex(insn.group(1)), 'little')) % 2**32:
            failures.append('GOTOFF to an undefined weak symbol (%s): .got.plt %s, field %s\n%s' % (
                linker, got and got.group(1), insn and insn.group(1), sections))
    return failures


# (target, emulation, source, status, message that must appear)
ABSOLUTE_ROWS = [
    ('i386-linux-gnu', 'elf_i386', '.data\n.long absf\n', 0, None),
    ('i386-linux-gnu', 'elf_i386', '.text\ncall absf\n', 1,
     "relocation R_386_PC32 against absolute symbol `absf' in section `.text' is disallowed"),
    ('x86_64-linux-gnu', 'elf_x86_64', '.text\ncall absf\n', 1,
     "relocation R_X86_64_PLT32 against absolute symbol `absf' in section `.text' is disallowed"),
]


def absolute_symbol_rows(d):
    failures = []
    for i, (triple, emulation, text, status, message) in enumerate(ABSOLUTE_ROWS):
        obj = os.path.join(d, 'abs%d.o' % i)
        tt.check([tt.LLVM_MC, '-triple', triple, '-filetype=obj', '-o', obj,
                  tt.write_file(d, 'abs%d.s' % i, '.globl _start\n_start:\n' + text)])
        out = obj[:-2]
        r = tt.run([tt.TARQ, '-m', emulation, '-pie', '--defsym', 'absf=0x1000', '-o', out, obj], errors='replace')
        tag = '%s -pie %r' % (emulation, text)
        if r.returncode != status or (message and message not in r.stderr) or 'internal error' in r.stderr:
            failures.append('%s: status %d, %s' % (tag, r.returncode, r.stderr[-800:]))
        elif status == 0:
            twin = out + '-lld'
            tt.check([tt.LD_LLD, '-m', emulation, '-pie', '--defsym', 'absf=0x1000', '-o', twin, obj])
            ours, theirs = (tt.check([tt.LLVM_READELF, '-r', p]).stdout for p in (out, twin))
            if 'R_386' in ours or 'R_386' in theirs or tt.check([tt.LLVM_OBJDUMP, '-s', '-j', '.data', out]).stdout.count(
                    ' 00100000') != 1:
                failures.append('%s: relocations or word\n%s\n%s' % (tag, ours, theirs))
    return failures


IFUNC_PIC = r'''
static int impl(void) { return 1; }
static int (*resolve(void))(void) { return impl; }
__attribute__((visibility("hidden"))) int hf(void) __attribute__((ifunc("resolve")));
extern int ext;
int (*ptr(void))(void) { return hf; }
int call(void) { return hf() + ext; }
'''
# The first section gives foo a GOT entry; the second loads it without base
# register (mov foo@GOT, %ecx).
BASELESS = ('.section .text.a,"ax"\nmovl foo@GOT(%ebx), %eax\n.section .text.b,"ax"\n.globl foo\n'
            '.byte 0x8b, 0x0d\n1: .long 0\n.reloc 1b, R_386_GOT32X, foo\nret\n')
X32_SECTION = '.text\n.globl _start\n_start: ret\n.data\nx: .long 0\n.quad x@GOTOFF\n'


def scan_error_rows(d):
    ifunc = cc(d, 'ifuncpic.c', IFUNC_PIC, '-fPIC', '-O1')
    baseless = cc(d, 'baseless.s', BASELESS)
    x32 = os.path.join(d, 'x32sec.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnux32', '-filetype=obj', '-o', x32,
              tt.write_file(d, 'x32sec.s', X32_SECTION)])
    rows = [
        (['-m', 'elf_i386', '-shared', ifunc], "ifuncpic.o: unsupported non-PIC call to IFUNC `hf'"),
        (['-m', 'elf_i386', '-shared', baseless], "baseless.o: direct GOT relocation R_386_GOT32X against `foo' "
         'without base register can not be used when making a shared object'),
        (['-m', 'elf32_x86_64', x32], "x32sec.o: relocation R_X86_64_GOTOFF64 against symbol `.data' "
         "isn't supported in x32 mode"),
    ]
    failures = []
    for args, message in rows:
        r = tt.run([tt.TARQ, '-o', os.path.join(d, 'scan-error.out')] + args, errors='replace')
        lines = [l for l in r.stderr.splitlines() if l.strip()]
        if r.returncode != 1 or len(lines) != 1 or not lines[0].endswith(message):
            failures.append('%s: status %d\n%s' % (' '.join(args), r.returncode, r.stderr[-1500:]))
    return failures


# A descriptor access to another module's variable, the library's only
# PLT relocation: each target's own sequence.
DESC_ACCESS = {
    'i386-linux-gnu': r'''
        .text
        .globl get
        .type get,@function
get:    pushl %ebx
        call 1f
1:      popl %ebx
        addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
        leal y@tlsdesc(%ebx), %eax
        call *y@tlscall(%eax)
        movl %gs:(%eax), %eax
        popl %ebx
        ret
''',
    'x86_64-linux-gnu': r'''
        .text
        .globl get
        .type get,@function
get:    leaq y@tlsdesc(%rip), %rax
        call *y@tlscall(%rax)
        movl %fs:(%rax), %eax
        ret
''',
    'aarch64-linux-gnu': r'''
        .text
        .globl get
        .type get,%function
get:    stp x29, x30, [sp, #-16]!
        adrp x0, :tlsdesc:y
        ldr x1, [x0, :tlsdesc_lo12:y]
        add x0, x0, :tlsdesc_lo12:y
        .tlsdesccall y
        blr x1
        mrs x1, tpidr_el0
        ldr w0, [x1, x0]
        ldp x29, x30, [sp], #16
        ret
''',
    'arm-linux-gnueabihf': r'''
        .syntax unified
        .eabi_attribute 28, 1           @ Tag_ABI_VFP_args: hard float, as the loader wants
        .text
        .globl get
        .type get,%function
get:    push {r4, lr}
        ldr r0, 1f
2:      blx y(tlscall)
        mrc p15, 0, r1, c13, c0, 3
        ldr r0, [r0, r1]
        pop {r4, pc}
        .p2align 2
1:      .word y(tlsdesc) + (. - 2b)
''',
}
DESC_MAIN = 'int get(void);\nint main(void) { return get(); }\n'


def run_on(triple, program, libdir):
    env = dict(os.environ, LD_LIBRARY_PATH=libdir)
    if triple.startswith('aarch64'):
        return tt.run([tt.QEMU, '-L', '/usr/aarch64-linux-gnu', program], env=env, timeout=120, errors='replace')
    if triple.startswith('arm'):
        return tt.run([tt.tool('qemu-arm'), '-L', '/usr/arm-linux-gnueabihf', program], env=env, timeout=120,
                      errors='replace')
    return run_program(program, libdir)


def descriptor_alone_rows(d):
    failures = []
    compared = 0
    for triple, access in DESC_ACCESS.items():
        target = '--target=' + triple
        objects = {}
        for name, text in (('y.c', TLS_LIB), ('desc.s', access), ('main.c', DESC_MAIN)):
            src = tt.write_file(d, triple + '-' + name, text)
            objects[name] = src[:-2] + '.o'
            tt.check([tt.CLANG, target, '-fPIC', '-c', src, '-o', objects[name]])

        def drive(linker, out, inputs, *options):
            return tt.run([tt.CLANG, target, '-fuse-ld=' + linker, '-o', out] + list(options) + inputs,
                          errors='replace')
        # The variable's library and the program, linked once; the library
        # under test comes from a folder of its own.
        common = os.path.join(d, 'desc-' + triple)
        os.makedirs(common)
        r = drive(TARQ, os.path.join(common, 'liby.so'), [objects['y.c']], '-shared', '-Wl,-soname,liby.so')
        if r.returncode != 0:
            failures.append('%s: liby.so: %s' % (triple, r.stderr[-1500:]))
            continue
        # ld.lld's twin is linked lazily only (with -z now it gives the
        # descriptor an ordinary dynamic relocation); it knows no ARM TLS
        # descriptors.
        rows = [(TARQ, []), (TARQ, ['-Wl,-z,now'])] + ([] if triple.startswith('arm') else [('lld', [])])
        for linker, now in rows:
            tag = '%s %s %s' % (triple, os.path.basename(linker), ' '.join(now))
            libdir = os.path.join(common, os.path.basename(linker) + ''.join(now))
            os.makedirs(libdir)
            # No start files: the descriptor is the library's only PLT
            # relocation.
            r = drive(linker, os.path.join(libdir, 'libdesc.so'), [objects['desc.s'], '-L' + common, '-ly'],
                      '-shared', '-nostdlib', '-Wl,-soname,libdesc.so', *now)
            program = os.path.join(common, 'main')
            if r.returncode == 0 and not os.path.exists(program):
                r = drive(TARQ, program, [objects['main.c'], '-L' + libdir, '-L' + common, '-ldesc', '-ly'])
            if r.returncode != 0:
                failures.append('%s: link failed\n%s' % (tag, r.stderr[-1500:]))
                continue
            dynamic = tt.check([tt.LLVM_READELF, '-d', os.path.join(libdir, 'libdesc.so')]).stdout
            if '(JMPREL)' in dynamic and '(PLTGOT)' not in dynamic:
                failures.append('%s: DT_JMPREL without DT_PLTGOT\n%s' % (tag, dynamic))
            got = run_on(triple, program, libdir + ':' + common)
            compared += 1
            if got.returncode != 42:
                failures.append('%s: status %d\n%s' % (tag, got.returncode, got.stderr[-800:]))
    if compared != 11:
        failures.append('descriptor rows: %d programs ran, want 11' % compared)
    return failures


def main():
    failures = []
    with tt.tempdir() as d:
        for rows in (initial_exec_both_rows, initial_exec_in_library_rows, pie_pc_relative_rows,
                     gotoff_undefweak_rows, absolute_symbol_rows, scan_error_rows, descriptor_alone_rows):
            failures += rows(d)
    assert not failures, '\n\n'.join(failures)
    print('i386 faults ok')


main()
