#!/usr/bin/env python3
"""tarq's Cortex-A53 erratum workarounds on crafted code.

835769: a 64-bit multiply-accumulate right after a load or store is moved
into a veneer (the instruction, then a branch back) and replaced by a
branch to it; the pairs the erratum does not concern and data between
mapping symbols stay as they are.  843419: an ADRP at page offset 0xff8 or
0xffc followed by a store and a load based on its register becomes an ADR
(the "adr" and full workarounds, target within 1 MiB) or has the load
moved into a veneer ("adrp").  Every patched program still runs under
qemu-aarch64; words are read back with llvm-objdump."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

tempdir = tt.lasting_tempdir


def branch(at, to):
    return 0x14000000 | (((to - at) >> 2) & 0x3ffffff)


def encode(line):
    b = tt.mc_encode(line)
    assert b is not None, 'llvm-mc cannot encode ' + line
    return int.from_bytes(bytes(b), 'little')


def link(d, source, extra, name='e'):
    r, obj = tt.kiv_assemble(source, d, name)
    assert r.returncode == 0, r.stderr
    exe = os.path.join(d, name + '.out')
    r = tt.run([tt.TARQ, '-static', '-o', exe] + list(extra) + [obj])
    assert r.returncode == 0, r.stderr
    return exe


def program_835769(first, second):
    return '''
.text
.globl _start
_start:
    mov x1, #6
    mov x2, #7
    mov x3, #0
    sub sp, sp, #32
    mov x4, sp
    stp xzr, xzr, [x4]
    stp xzr, xzr, [x4, #16]
site:
    %s
    %s
    add sp, sp, #32
    mov x8, #93
    svc #0
''' % (first, second)


class Erratum835769(unittest.TestCase):
    def test_sites(self):
        # (first, second instruction, a veneer expected, exit status).
        rows = [
            ('str x5, [x4]', 'madd x0, x1, x2, x3', True, 42),
            ('ldr x1, [x4]', 'madd x0, x1, x2, x3', False, 0),  # the load feeds the multiply
            ('ldr x9, [x4]', 'madd x0, x1, x2, x3', True, 42),
            ('ldr q0, [x4]', 'madd x0, x1, x2, x3', True, 42),  # SIMD/FP: always
            ('ldp x9, x3, [x4]', 'madd x0, x1, x2, x3', False, 42),  # the pair's second register feeds it
            ('str x5, [x4]', 'msub x0, x1, x2, x3', True, 256 - 42),
            ('str x5, [x4]', 'smaddl x0, w1, w2, x3', True, 42),
            ('str x5, [x4]', 'mul x0, x1, x2', False, 42),  # Ra = 31: a plain multiply
            ('add x5, x5, #1', 'madd x0, x1, x2, x3', False, 42),
        ]
        for first, second, veneer, status in rows:
            with self.subTest(first=first, second=second):
                d = tempdir()
                exe = link(d, program_835769(first, second), ['--fix-cortex-a53-835769'])
                names = [n for n, _ in tt.symbol_list(exe) if n.startswith('__erratum_835769_veneer_')]
                self.assertEqual(names, ['__erratum_835769_veneer_0'] if veneer else [])
                w = tt.disassembled_words(exe)
                site = tt.symbol_address(exe, 'site') + 4
                if veneer:
                    stub = tt.symbol_address(exe, '__erratum_835769_veneer_0')
                    self.assertEqual(w[site], branch(site, stub))
                    self.assertEqual(w[stub], encode(second))
                    self.assertEqual(w[stub + 4], branch(stub + 4, site + 4))
                else:
                    self.assertEqual(w[site], encode(second))
                self.assertEqual(tt.qemu_run(exe).returncode, status)

    def test_data_is_not_scanned(self):
        """The same two words as data between mapping symbols stay, also
        when another code section of the object has a map of its own."""
        source = program_835769('nop', 'nop') + '''
.data
.word 0
.text
data_in_code:
    .word 0xf9000085, 0x9b020c20
'''
        other = '''
.section .text.other,"ax"
other:
    nop
    .word 0
    nop
'''
        for text in (source, source + other):
            with self.subTest(other_section=text != source):
                d = tempdir()
                exe = link(d, text, ['--fix-cortex-a53-835769'])
                self.assertFalse([n for n, _ in tt.symbol_list(exe) if n.startswith('__erratum')])
                self.assertEqual(tt.qemu_run(exe).returncode, 0)

    def test_site_in_the_objects_last_section(self):
        """The mapping symbols of every section are kept, the object's last
        one's too: its site gets a veneer."""
        source = program_835769('nop', 'nop') + '''
.section .text.last,"ax"
last:
    str x5, [x4]
    madd x0, x1, x2, x3
    ret
'''
        d = tempdir()
        exe = link(d, source, ['--fix-cortex-a53-835769'])
        names = [n for n, _ in tt.symbol_list(exe) if n.startswith('__erratum_835769_veneer_')]
        self.assertEqual(names, ['__erratum_835769_veneer_0'])

    def test_links_with_dynamic_sections(self):
        """A PIE, a shared object and a dynamic executable read the mapping
        symbols as a static link does: the site gets its veneer."""
        d = tempdir()
        r, lib = tt.kiv_assemble('.text\n.globl libf\nlibf: ret\n', d, 'lib')
        self.assertEqual(r.returncode, 0, r.stderr)
        so = os.path.join(d, 'lib.so')
        r = tt.run([tt.TARQ, '-shared', '-o', so, lib])
        self.assertEqual(r.returncode, 0, r.stderr)
        source = program_835769('str x5, [x4]', 'madd x0, x1, x2, x3')
        for kind, extra in (('pie', ['-pie']), ('shared', ['-shared']), ('dynamic', [so])):
            with self.subTest(kind=kind):
                r, obj = tt.kiv_assemble(source + ('    bl libf\n' if kind == 'dynamic' else ''), d, kind)
                self.assertEqual(r.returncode, 0, r.stderr)
                exe = os.path.join(d, kind + '.out')
                r = tt.run([tt.TARQ, '--fix-cortex-a53-835769', '-o', exe] + extra + [obj])
                self.assertEqual(r.returncode, 0, r.stderr)
                names = [a for n, a in tt.symbol_list(exe) if n == '__erratum_835769_veneer_0']
                self.assertEqual(len(names), 1, kind)
                site = tt.symbol_address(exe, 'site') + 4
                self.assertEqual(tt.disassembled_words(exe)[site], branch(site, names[0]))
        # The 843419 repair too, in a PIE.
        r, obj = tt.kiv_assemble(program_843419(0xff8, ''), d, 'pie843419')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'pie843419.out')
        r = tt.run([tt.TARQ, '-pie', '--fix-cortex-a53-843419=adrp', '-o', exe, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        veneers = [a for n, a in tt.symbol_list(exe) if n.startswith('e843419@')]
        self.assertEqual(len(veneers), 1)
        load = tt.symbol_address(exe, 'load_site')
        self.assertEqual(tt.disassembled_words(exe)[load], branch(load, veneers[0]))

    def test_without_the_option_nothing_changes(self):
        d = tempdir()
        exe = link(d, program_835769('str x5, [x4]', 'madd x0, x1, x2, x3'), [])
        self.assertEqual(tt.disassembled_words(exe)[tt.symbol_address(exe, 'site') + 4], encode('madd x0, x1, x2, x3'))
        self.assertEqual(tt.qemu_run(exe).returncode, 42)


def program_843419(offset, between):
    """An ADRP at page offset OFFSET, a store, BETWEEN (instructions that
    are no load/store with an unsigned offset), then a load based on the
    ADRP's register."""
    return '''
.text
.balign 4096
.globl _start
_start:
    b adrp_site
    .space %d
adrp_site:
    adrp x0, value
    str x1, [sp, #-16]!
    %s
load_site:
    ldr x3, [x0, :lo12:value]
    add sp, sp, #16
    mov x0, x3
    mov x8, #93
    svc #0
.data
.balign 8
value: .quad 42
''' % (offset - 4, between)


def adr(at, target):
    imm = target - at
    return 0x10000000 | ((imm & 3) << 29) | (((imm >> 2) & 0x7ffff) << 5)


def adrp(at, target):
    imm = ((target & ~0xfff) - (at & ~0xfff)) >> 12
    return 0x90000000 | ((imm & 3) << 29) | (((imm >> 2) & 0x7ffff) << 5)


class Erratum843419(unittest.TestCase):
    def test_sites(self):
        # (page offset of the ADRP, instructions between, option, result):
        # 'adr' the ADRP became an ADR, 'veneer' the load moved, None as is.
        rows = [
            (0xff8, '', '--fix-cortex-a53-843419=adr', 'adr'),
            (0xffc, '', '--fix-cortex-a53-843419=adr', 'adr'),
            (0xff8, '', '--fix-cortex-a53-843419', 'adr'),
            (0xff8, '', '--fix-cortex-a53-843419=full', 'adr'),
            (0xff8, '', '--fix-cortex-a53-843419=adrp', 'veneer'),
            (0xffc, 'add x9, x9, #1', '--fix-cortex-a53-843419=adrp', 'veneer'),  # the load fourth
            (0xff4, '', '--fix-cortex-a53-843419', None),
            (0xff8, '', None, None),
            (0xff8, 'add x9, x9, #1\n    add x9, x9, #1', '--fix-cortex-a53-843419', None),  # the load fifth
        ]
        for offset, between, option, result in rows:
            with self.subTest(offset=hex(offset), between=between, option=option):
                d = tempdir()
                exe = link(d, program_843419(offset, between), [option] if option else [])
                w = tt.disassembled_words(exe)
                site, load, value = tt.symbol_address(exe, 'adrp_site'), tt.symbol_address(exe, 'load_site'), tt.symbol_address(exe, 'value')
                self.assertEqual(site & 0xfff, offset)
                veneers = [(n, a) for n, a in tt.symbol_list(exe) if n.startswith('e843419@')]
                ldr = 0xf9400003 | (((value & 0xfff) >> 3) << 10)
                if result == 'adr':
                    self.assertEqual(w[site], adr(site, value & ~0xfff))
                    self.assertEqual(w[load], ldr)
                    self.assertEqual(veneers, [])
                elif result == 'veneer':
                    self.assertEqual(len(veneers), 1, veneers)
                    stub = veneers[0][1]
                    self.assertEqual(w[site], adrp(site, value))
                    self.assertEqual(w[load], branch(load, stub))
                    self.assertEqual(w[stub], ldr)
                    self.assertEqual(w[stub + 4], branch(stub + 4, load + 4))
                else:
                    self.assertEqual(w[site], adrp(site, value))
                    self.assertEqual(w[load], ldr)
                    self.assertEqual(veneers, [])
                self.assertEqual(tt.qemu_run(exe).returncode, 42)

    def test_tls_relaxation_cancels_the_veneer(self):
        # The initial-exec ADRP at 0xff8 starts an 843419 sequence, but the
        # static link relaxes it into a MOVZ (and the load into a MOVK): no
        # repair, no veneer and no veneer symbol remain.
        source = '''
.text
.balign 4096
.globl _start
_start:
    b adrp_site
    .space 0xff4
adrp_site:
    adrp x0, :gottprel:tv
    str x1, [sp, #-16]!
load_site:
    ldr x0, [x0, #:gottprel_lo12:tv]
    add sp, sp, #16
    ret
.section .tdata,"awT"
.balign 8
tv: .quad 42
'''
        for option in ('--fix-cortex-a53-843419=adrp', '--fix-cortex-a53-843419=full'):
            with self.subTest(option=option):
                d = tempdir()
                exe = link(d, source, [option])
                w = tt.disassembled_words(exe)
                site, load = tt.symbol_address(exe, 'adrp_site'), tt.symbol_address(exe, 'load_site')
                self.assertEqual(site & 0xfff, 0xff8)
                self.assertEqual(w[site] & 0xffe0001f, 0xd2a00000)  # movz x0, #hi, lsl #16
                self.assertEqual(w[load] & 0xffe0001f, 0xf2800000)  # movk x0, #lo
                self.assertEqual([n for n, _ in tt.symbol_list(exe) if n.startswith('e843419@')], [])


if __name__ == '__main__':
    unittest.main()
