#!/usr/bin/env python3
"""tarq and the AArch64 dynamic relocations of GOT words and data pointers:
the sizing reserves a slot only for a relocation that the relocation pass
writes, so no empty (R_AARCH64_NONE) record is left in any output kind.

One table: every access sequence of the GOT kinds (initial exec, TLS
descriptor, general and local dynamic, plain GOT words; tiny, small and
large code models) and pointers in data, against a local, a global and a
hidden symbol (and absolute symbols for the pointers), in every output kind:
-static, -static-pie, -no-pie, -pie, a shared object under a program (linked
by tarq and by ld.lld), and objects combined with -r first.  Each routine
returns the value it reaches; the program prints them all.  The ld.lld twin
links the sequences it takes (no tiny-model GOT loads, no general or local
dynamic, no GOT-relative MOVW forms)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

tempdir = tt.lasting_tempdir

TLS_SYMBOLS = {'lv': 11, 'gv': 22, 'hv': 33}
DATA_SYMBOLS = {'ldat': 44, 'gdat': 55, 'hdat': 66}
ABS_SYMBOLS = {'gabs': 77, 'habs': 88}

# The call of a descriptor sequence, with x0 and x1 set, and the load.
DESCRIPTOR_CALL = '''
  .tlsdesccall @
  blr x1
  mrs x1, tpidr_el0
  ldr w0, [x1, x0]
  ldp x29, x30, [sp], #16
  ret'''

# (name, ld.lld links it, symbols, body: @ stands for the symbol)
FORMS = [
    ('ie_small', True, TLS_SYMBOLS, '''
  adrp x0, :gottprel:@
  ldr x0, [x0, :gottprel_lo12:@]
  mrs x1, tpidr_el0
  ldr w0, [x1, x0]
  ret'''),
    ('ie_tiny', False, TLS_SYMBOLS, '''
  ldr x0, :gottprel:@
  mrs x1, tpidr_el0
  ldr w0, [x1, x0]
  ret'''),
    ('ie_large', False, TLS_SYMBOLS, '''
  movz x0, :gottprel_g1:@
  movk x0, :gottprel_g0_nc:@
  adrp x1, _GLOBAL_OFFSET_TABLE_
  add x1, x1, :lo12:_GLOBAL_OFFSET_TABLE_
  ldr x0, [x1, x0]
  mrs x1, tpidr_el0
  ldr w0, [x1, x0]
  ret'''),
    ('desc_small', True, TLS_SYMBOLS, '''
  stp x29, x30, [sp, #-16]!
  adrp x0, :tlsdesc:@
  ldr x1, [x0, :tlsdesc_lo12:@]
  add x0, x0, :tlsdesc_lo12:@''' + DESCRIPTOR_CALL),
    ('desc_tiny', False, TLS_SYMBOLS, '''
  stp x29, x30, [sp, #-16]!
  ldr x1, :tlsdesc:@
  adr x0, :tlsdesc:@''' + DESCRIPTOR_CALL),
    ('gd_small', False, TLS_SYMBOLS, '''
  stp x29, x30, [sp, #-16]!
  adrp x0, :tlsgd:@
  add x0, x0, :tlsgd_lo12:@
  bl __tls_get_addr
  nop
  ldr w0, [x0]
  ldp x29, x30, [sp], #16
  ret'''),
    ('gd_tiny', False, TLS_SYMBOLS, '''
  stp x29, x30, [sp, #-16]!
  adr x0, :tlsgd:@
  bl __tls_get_addr
  nop
  ldr w0, [x0]
  ldp x29, x30, [sp], #16
  ret'''),
    ('ld_small', False, {'lv': 11, 'hv': 33}, '''
  stp x29, x30, [sp, #-16]!
  adrp x0, :tlsldm:@
  add x0, x0, :tlsldm_lo12_nc:@
  bl __tls_get_addr
  add x0, x0, :dtprel_hi12:@
  add x0, x0, :dtprel_lo12_nc:@
  ldr w0, [x0]
  ldp x29, x30, [sp], #16
  ret'''),
    ('got_small', True, DATA_SYMBOLS, '''
  adrp x0, :got:@
  ldr x0, [x0, :got_lo12:@]
  ldr w0, [x0]
  ret'''),
    ('got_tiny', False, DATA_SYMBOLS, '''
  ldr x0, :got:@
  ldr w0, [x0]
  ret'''),
    ('got_page', False, DATA_SYMBOLS, '''
  adrp x1, _GLOBAL_OFFSET_TABLE_
  ldr x0, [x1, #:gotpage_lo15:@]
  ldr w0, [x0]
  ret'''),
    ('got_large', False, DATA_SYMBOLS, '''
  movz x0, #:gotoff_g1:@
  movk x0, #:gotoff_g0_nc:@
  adrp x1, _GLOBAL_OFFSET_TABLE_
  add x1, x1, :lo12:_GLOBAL_OFFSET_TABLE_
  ldr x0, [x1, x0]
  ldr w0, [x0]
  ret'''),
    ('pointer', True, DATA_SYMBOLS, '''
  adrp x0, ptr_@
  ldr x0, [x0, :lo12:ptr_@]
  ldr w0, [x0]
  ret
  .pushsection .data.rel.ro,"aw"
  .p2align 3
ptr_@: .quad @
  .popsection'''),
    ('abs_pointer', True, ABS_SYMBOLS, '''
  adrp x0, ptr_@
  ldr x0, [x0, :lo12:ptr_@]
  ret
  .pushsection .data.rel.ro,"aw"
  .p2align 3
ptr_@: .quad @
  .popsection'''),
]

SYMBOLS = '''
.section .tdata,"awT",%progbits
.p2align 4
.globl gv, hv
.hidden hv
.type lv, %object
lv: .word 11
.type gv, %object
gv: .word 22
.type hv, %object
hv: .word 33
.data
.globl gdat, hdat, gabs, habs
.hidden hdat, habs
ldat: .word 44
gdat: .word 55
hdat: .word 66
gabs = 77
habs = 88
'''


def accesses(lld_only):
    """The assembly of the routines and the lines the program prints."""
    lines, expected = ['.text'], []
    for form, lld, symbols, body in FORMS:
        if lld_only and not lld:
            continue
        for symbol, value in symbols.items():
            name = '%s_%s' % (form, symbol)
            lines += ['.globl ' + name, '.type %s, %%function' % name, name + ':', body.replace('@', symbol)]
            expected.append((name, value))
    return '\n'.join(lines) + SYMBOLS, expected


def program(expected):
    return lp.Program('got-slots', 'c', [('slots.c', '#include <stdio.h>\n' + ''.join(
        'int %s(void);\n' % n for n, _ in expected) + 'int main(void) {\n' + ''.join(
        '  printf("%s %%d\\n", %s());\n' % (n, n) for n, _ in expected) + '  return 0;\n}\n')])


class NoEmptyRecords(unittest.TestCase):
    def link(self, linker, out, objs, options):
        use = '-fuse-ld=' + (linker if linker == 'lld' else os.path.abspath(linker))
        r = tt.run([tt.CLANG, '--target=aarch64-linux-gnu', use, '-o', out] + options + objs)
        self.assertEqual(r.returncode, 0, r.stderr)
        relocs = tt.check([tt.LLVM_READELF, '-r', out]).stdout
        self.assertEqual(re.findall(r'^.*R_AARCH64_NONE.*$', relocs, re.M), [], out)

    def test_output_kinds(self):
        d = tempdir()
        # (output kind, code of the program, driver options, combine with -r first)
        kinds = [('-static', '-fno-pic', ['-static'], False), ('-static-pie', '-fPIE', ['-static-pie'], False),
                 ('-no-pie', '-fno-pic', ['-no-pie'], False), ('-pie', '-fPIE', ['-pie'], False),
                 ('-r-pie', '-fPIE', ['-pie'], True), ('-r-static', '-fno-pic', ['-static'], True),
                 ('-shared', '-fPIE', ['-pie'], False)]
        for twin in (False, True):
            source, expected = accesses(twin)
            prog = program(expected)
            want = ''.join('%s %d\n' % row for row in expected)
            r, acc = tt.kiv_assemble(source, d, 'acc-lld' if twin else 'acc')
            self.assertEqual(r.returncode, 0, r.stderr)
            linker = 'lld' if twin else tt.TARQ
            for kind, code, options, combine in kinds:
                if twin and combine:
                    continue
                with self.subTest(kind=kind, linker=os.path.basename(linker)):
                    tag = ('lld' if twin else 'tarq') + kind
                    (main,) = lp.build(d, prog, code=(code,), tag=tag)
                    exe = os.path.join(d, tag)
                    library = None
                    if kind == '-shared':
                        library = os.path.join(d, tag + '-lib')
                        os.makedirs(library, exist_ok=True)
                        self.link(linker, os.path.join(library, 'libacc.so'), [acc],
                                  ['-shared', '-Wl,-soname,libacc.so'])
                        # Under a program of each linker.
                        for program_linker in {linker, 'lld'}:
                            self.link(program_linker, exe, [main], ['-L', library, '-lacc'])
                            r = lp.run_dynamic(exe, prog, library_path=library)
                            self.assertEqual((r.stdout, r.returncode), (want, 0), r.stderr)
                        continue
                    objs = [main, acc]
                    if combine:
                        objs = [os.path.join(d, tag + '.o')]
                        r = tt.run([tt.TARQ, '-r', '-o', objs[0], main, acc])
                        self.assertEqual(r.returncode, 0, r.stderr)
                    self.link(linker, exe, objs, options)
                    r = lp.run_dynamic(exe, prog)
                    self.assertEqual((r.stdout, r.returncode), (want, 0), r.stderr)


if __name__ == '__main__':
    unittest.main()
