"""The ELF reader against the reference reader: objects made by clang and
llvm-mc (function sections, C++ COMDAT groups, compressed debug sections in
the gABI and the .zdebug layouts, a BTI property note, big-endian and ILP32
objects, every instruction relocation) are listed by the test dumper, which
reads them through the object-file library, and the listing must equal what
llvm-readelf -S -s -r -g says once both are brought to one form."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

from elf_listing import DUMP, reference, ours


CPP = r'''
extern "C" int printf(const char *, ...);
template <class T> T twice(T x) { return x + x; }
struct S { virtual int v() { return 7; } };
inline int shared_counter() { static int n; return ++n; }
int g = 5;
__thread int tv = 3;
static int s;
int use(int y) { S o; s += y; printf("%d\n", twice(y) + g + tv + o.v() + shared_counter()); return twice<long>(y); }
'''
C = 'int counter; extern int ext; int f(int x) { return x + counter + ext; }\n'
ASM = '''
    .text
    .globl f
f:  b target
    bl target
    b.eq target
    cbz x0, target
    tbz x0, #3, target
    adr x0, target
    adrp x0, data
    add x0, x0, :lo12:data
    ldrb w0, [x0, :lo12:data]
    ldrh w0, [x0, :lo12:data]
    ldr w0, [x0, :lo12:data]
    ldr x0, [x0, :lo12:data]
    ldr q0, [x0, :lo12:data]
    ldr x0, target
    movz x0, #:abs_g0:data
    movk x0, #:abs_g0_nc:data
    movz x0, #:abs_g1:data
    movk x0, #:abs_g1_nc:data
    movz x0, #:abs_g2:data
    movk x0, #:abs_g2_nc:data
    movz x0, #:abs_g3:data
    movz x0, #:abs_g0_s:data
    movz x0, #:abs_g1_s:data
    movz x0, #:abs_g2_s:data
    movz x0, #:prel_g0:data
    movk x0, #:prel_g0_nc:data
    movz x0, #:prel_g1:data
    movz x0, #:prel_g2:data
    movz x0, #:prel_g3:data
    adrp x0, :got:data
    ldr x0, [x0, :got_lo12:data]
    ldr x0, :got:data
    adrp x0, :gottprel:tls
    ldr x0, [x0, :gottprel_lo12:tls]
    add x0, x0, :tprel_hi12:tls
    add x0, x0, :tprel_lo12_nc:tls
    movz x0, #:tprel_g2:tls
    movk x0, #:tprel_g1_nc:tls
    adrp x0, :tlsdesc:tls
    ldr x1, [x0, :tlsdesc_lo12:tls]
    add x0, x0, :tlsdesc_lo12:tls
    .tlsdesccall tls
    blr x1
    add x0, x0, :dtprel_hi12:tls
    add x0, x0, :dtprel_lo12_nc:tls
    movz x0, #:dtprel_g1:tls
target:
    ret
    .data
data:
    .xword target + 8
    .word target - .
    .hword data - . + 2
    .xword f - . - 16
    .word data
'''

ASM_ILP32 = '''
    .text
f:  b target
    bl target
    b.eq target
    tbz x0, #3, target
    adr x0, target
    adrp x0, data
    add x0, x0, :lo12:data
    ldr w0, [x0, :lo12:data]
    ldr x0, [x0, :lo12:data]
    movz x0, #:abs_g0:data
    movz x0, #:abs_g1:data
    movz x0, #:prel_g0:data
    adrp x0, :got:data
    ldr w0, [x0, :got_lo12:data]
    ldr w0, :got:data
    adrp x0, :gottprel:tls
    ldr w0, [x0, :gottprel_lo12:tls]
    add x0, x0, :tprel_hi12:tls
    add x0, x0, :tprel_lo12_nc:tls
    adrp x0, :tlsdesc:tls
    ldr w1, [x0, :tlsdesc_lo12:tls]
    add x0, x0, :tlsdesc_lo12:tls
    .tlsdesccall tls
    blr x1
target:
    ret
    .data
data:
    .word target + 8
    .word target - .
    .hword data - . + 2
'''


def build_inputs(d):
    def clang(name, src, ext, *flags):
        # One source file per text, so that objects made from the same text
        # name the same file in their debugging information.
        path = os.path.join(d, 'src%d%s' % (abs(hash(src)), ext))
        with open(path, 'w') as f:
            f.write(src)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '-c', path, '-o', obj] + list(flags))
        return obj

    def mc(name, src, *flags):
        path = os.path.join(d, name + '.s')
        with open(path, 'w') as f:
            f.write(src)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-o', obj, path] + list(flags))
        return obj

    lp64 = '--target=aarch64-linux-gnu'
    cases = [
        ('function sections and COMDAT groups', clang('cpp', CPP, '.cc', lp64, '-O0', '-ffunction-sections')),
        ('C with debug info', clang('debug', C, '.c', lp64, '-g', '-O1')),
        ('compressed debug sections, gABI layout', clang('gz', C, '.c', lp64, '-g', '-O1', '-gz=zlib')),
        ('BTI property note', clang('bti', C, '.c', lp64, '-O1', '-mbranch-protection=standard')),
        ('big-endian', clang('be', CPP, '.cc', '--target=aarch64_be-linux-gnu', '-O1', '-ffunction-sections')),
        ('every instruction relocation', mc('relocs', ASM, '-triple=aarch64-linux-gnu', '-mattr=+v8.6a')),
        ('ILP32', mc('ilp32', ASM_ILP32, '-triple=aarch64-linux-gnu_ilp32')),
    ]
    # The old layout of compressed debug sections: the assembler still makes
    # it; the same assembly without compression is its plain twin.
    s_path = os.path.join(d, 'zdebug.s')
    tt.check([tt.CLANG, lp64, '-S', '-g', '-O1', '-o', s_path, '-x', 'c', '-'], input=C)
    cases.append(('compressed debug sections, .zdebug layout',
                  mc('zdebug', open(s_path).read(), '-triple=aarch64-linux-gnu', '--compress-debug-sections=zlib-gnu')))
    mc('zdebug_plain', open(s_path).read(), '-triple=aarch64-linux-gnu')
    # A static program: section addresses, program headers and symbol values
    # of a linked file.
    prog = clang('prog', 'int main(void) { return 0; }\n', '.c', lp64, '-O1')
    tt.static_link_ref([prog], os.path.join(d, 'prog'))
    cases.append(('static program', os.path.join(d, 'prog')))
    return cases


failures = []
with tt.tempdir() as d:
    for name, obj in build_inputs(d):
        want = reference(obj)
        got = ours(obj)
        if name == 'static program':
            # The relocations of a program are its dynamic relocations, read
            # through the dynamic symbol table rather than listed per section.
            want = want[:2] + ([],) + want[3:]
        for part, w, g in zip(('sections', 'symbols', 'relocations', 'groups'), want, got):
            if w != g:
                extra = [x for x in g if x not in w][:5]
                missing = [x for x in w if x not in g][:5]
                failures.append('%s: %s differ\n  ours only: %s\n  reference only: %s' % (name, part, extra, missing))
        if name == 'function sections and COMDAT groups':
            assert len(got[3]) >= 2, 'expected COMDAT groups in the C++ object'
        if name.startswith('compressed'):
            assert any(s[3] & 0x800 or s[1].startswith('.zdebug') for s in got[0]), name

    # Compressed debug sections read back decompressed equal the plain ones.
    def debug_contents(obj):
        lines = tt.check([DUMP, '--contents', obj]).stdout.splitlines()
        return sorted(l.replace('.zdebug_', '.debug_') for l in lines if '.debug_' in l or '.zdebug_' in l)
    for name, twin in (('gz', 'debug'), ('zdebug', 'zdebug_plain')):
        plain = debug_contents(os.path.join(d, twin + '.o'))
        got = debug_contents(os.path.join(d, name + '.o'))
        if got != plain or len(plain) < 5:
            failures.append('%s: decompressed debug sections differ\n  %s\n  %s' % (name, got, plain))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('elf read ok')
