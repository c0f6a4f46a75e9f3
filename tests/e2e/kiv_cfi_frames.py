"""End-to-end tests of the assembler's call-frame information: compiler
output assembled by `kiv` gives the same CFA rules per address range as the
reference assembler; a C++ program that throws and catches runs under qemu;
small sources check exact frame bytes, CIE sharing, .debug_frame and the
directive errors."""
import os
import re
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DWARFDUMP = tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump')

C_SOURCE = r'''
int g(int); int h(int, int, int, int);
int f(int x) { int a[100]; a[x] = 1; return g(x) + h(a[3], x, x, x) + 1; }
int k(int x) { return x + 1; }
int m(int x) { if (x) return g(x) * 2; return h(1, 2, 3, 4); }
double fp(double *p, int n) { double s = 0; for (int i = 0; i < n; i++) s += g(i) * p[i]; return s; }
'''

CXX_SOURCE = r'''
#include <cstdio>
#include <stdexcept>
struct S { int v; ~S() { std::printf("dtor %d\n", v); } };
static int thrower(int x) { S s{x}; if (x > 2) throw std::runtime_error("big"); return x * 2; }
int main(int argc, char **) {
  int total = 0;
  for (int i = 0; i < 5; i++) {
    try { total += thrower(i + argc); }
    catch (const std::exception &e) { std::printf("caught %s %d\n", e.what(), i); }
  }
  std::printf("total %d\n", total);
  return 0;
}
'''


write = tt.write_file
kiv = tt.kiv_assemble


ENTRY = re.compile(r'^[0-9a-f]{8} [0-9a-f]{8} [0-9a-f]{8} (CIE|FDE)')


def cfa_rules(obj):
    """The CFA rule lines of each frame; frames of functions in separate
    sections may come in another order, so the frames are sorted."""
    out = tt.check([DWARFDUMP, '--eh-frame', obj]).stdout
    frames, current = [], None
    for line in out.splitlines():
        if ENTRY.match(line):
            current = []
            frames.append(current)
        elif 'CFA=' in line and current is not None:
            current.append(line.strip())
    return sorted(frames)


def section_bytes(obj, name):
    with open(obj, 'rb') as f:
        sec = ELFFile(f).get_section_by_name(name)
        return None if sec is None else sec.data()


class CompilerOutput(unittest.TestCase):
    def compare(self, lang, source, flags):
        with tt.tempdir() as d:
            asm, ref = tt.compile_asm_and_reference(d, lang, source, flags)
            r, obj = kiv(asm, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(cfa_rules(obj), cfa_rules(ref))
            return obj

    def test_cfa_rules_match_reference(self):
        cases = [
            ('c -O0', 'c', C_SOURCE, ['-O0']),
            ('c -O2', 'c', C_SOURCE, ['-O2']),
            ('c -O2 -g', 'c', C_SOURCE, ['-O2', '-g']),
            ('c++ exceptions -O2', 'cc', CXX_SOURCE, ['-O2']),
            ('c++ exceptions -O0 -g', 'cc', CXX_SOURCE, ['-O0', '-g']),
            ('pac-ret', 'c', C_SOURCE, ['-O2', '-mbranch-protection=pac-ret']),
            ('pac-ret b-key', 'c', C_SOURCE, ['-O2', '-mbranch-protection=pac-ret+b-key']),
        ]
        for name, lang, source, flags in cases:
            with self.subTest(name):
                self.compare(lang, source, flags)

    def test_exceptions_run(self):
        with tt.tempdir() as d:
            src = write(d, 't.cc', CXX_SOURCE)
            asm = os.path.join(d, 't.s')
            tt.check([tt.tool('clang++-14', 'clang++'), '--target=aarch64-linux-gnu', '-O2',
                      '-fno-addrsig', '-S', src, '-o', asm])
            with open(asm) as f:
                r, obj = kiv(f.read(), d)
            self.assertEqual(r.returncode, 0, r.stderr)
            crt = lambda n: os.path.join(tt.AARCH64_LIBC_DIR, n)
            gcc = lambda n: os.path.join(tt.AARCH64_GCC_DIR, n)
            exe = os.path.join(d, 't')
            tt.check([tt.LD_LLD, '-static', '-o', exe, crt('crt1.o'), crt('crti.o'),
                      gcc('crtbeginT.o'), obj, '-L', tt.AARCH64_LIBC_DIR, '-L', tt.AARCH64_GCC_DIR,
                      '--start-group', '-lstdc++', '-lm', '-lc', '-lgcc', '-lgcc_eh',
                      '--end-group', gcc('crtend.o'), crt('crtn.o')])
            run = tt.qemu_run(exe)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertEqual(run.stdout.splitlines(),
                             ['dtor 1', 'dtor 2', 'dtor 3', 'caught big 2', 'dtor 4',
                              'caught big 3', 'dtor 5', 'caught big 4', 'total 6'])


FRAME = '''\
    .text
    .globl f
f:
    .cfi_startproc
%s
    .cfi_endproc
'''

# One instruction first, so that what follows belongs to the FDE and not to
# the initial rules of the CIE.
ADVANCED = '''\
    .text
f:
    .cfi_startproc
    nop
%s
    .cfi_endproc
'''


class FrameBytes(unittest.TestCase):
    def fde_instructions(self, body):
        """The FDE's instruction bytes of a one-function source (CIE and FDE
        layout as this assembler writes them: CIE of 20 bytes with zR)."""
        with tt.tempdir() as d:
            r, obj = kiv(ADVANCED % body, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            data = section_bytes(obj, '.eh_frame')
            cie_len = int.from_bytes(data[0:4], 'little')
            fde = data[4 + cie_len:]
            fde_len = int.from_bytes(fde[0:4], 'little')
            # length, CIE pointer, start, size, augmentation size 0
            # (padding and zero value bytes at the end are not compared)
            instructions = fde[4 + 4 + 4 + 4 + 1:4 + fde_len].rstrip(b'\0')
            self.assertEqual(instructions[:1], b'\x41')
            return instructions[1:]

    def test_instruction_encodings(self):
        cases = [
            ('offset x29 -16', '    .cfi_offset x29, -16', b'\x9d\x02'),
            ('offset positive', '    .cfi_offset x29, 16', b'\x11\x1d\x7e'),
            ('advance then def_cfa_offset', '    .cfi_def_cfa_offset 8\n    nop\n    nop\n'
             '    .cfi_def_cfa_offset 16', b'\x0e\x08\x42\x0e\x10'),
            ('def_cfa negative', '    .cfi_def_cfa x29, -16', b'\x12\x1d\x02'),
            ('restore low and high', '    .cfi_restore x19, d8', b'\xd3\x06\x48'),
            ('val_offset', '    .cfi_val_offset x19, -8', b'\x14\x13\x01'),
            ('register', '    .cfi_register x30, x16', b'\x09\x1e\x10'),
            ('remember restore', '    .cfi_remember_state\n    .cfi_restore_state', b'\x0a\x0b'),
            ('negate ra state', '    .cfi_negate_ra_state', b'\x2d'),
            ('escape', '    .cfi_escape 0x16, 0x1f, 1, 0x30', b'\x16\x1f\x01\x30'),
            ('encoded address, absolute', '    .cfi_val_encoded_addr x19, 0, 16',
             b'\x16\x13\x09\x03\x10'),
            ('encoded address, pc-relative', '    .cfi_val_encoded_addr x19, 0x1b, f',
             b'\x16\x13\x06\xf1\x1b'),
            ('label writes nothing', '    .cfi_label .Lhere\n    .cfi_def_cfa_offset 16',
             b'\x0e\x10'),
            ('long advance', '    .cfi_def_cfa_offset 8\n    .space 1024\n    .cfi_def_cfa_offset 32',
             b'\x0e\x08\x03\x00\x01\x0e\x20'),
            ('advance across an alignment', '    .cfi_def_cfa_offset 8\n    .p2align 5\n    nop\n'
             '    .cfi_def_cfa_offset 16', b'\x0e\x08\x48\x0e\x10'),
            ('empty advance across frags', '    .cfi_def_cfa_offset 8\n    .p2align 2\n'
             '    .cfi_def_cfa_offset 16', b'\x0e\x08\x0e\x10'),
            ('rel_offset', '    .cfi_def_cfa_offset 32\n    .cfi_rel_offset x30, 8',
             b'\x0e\x20\x9e\x03'),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.fde_instructions(body), expected)

    def test_cie_versions(self):
        body = '    stp x29, x30, [sp, #-16]!\n    .cfi_def_cfa_offset 16\n    .cfi_offset w30, -8'
        with tt.tempdir() as d:
            r, base = kiv(ADVANCED % body, d, name='v1')
            self.assertEqual(r.returncode, 0, r.stderr)
            for version in (3, 4):
                with self.subTest(version):
                    r, obj = kiv(ADVANCED % body, d, name='v%d' % version,
                                 args=['--gdwarf-cie-version=%d' % version])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(section_bytes(obj, '.eh_frame')[8], version)
                    self.assertEqual(cfa_rules(obj), cfa_rules(base))

    def test_shared_and_separate_cies(self):
        source = '''\
    .text
a:  .cfi_startproc
    nop
    .cfi_def_cfa_offset 16
    .cfi_endproc
b:  .cfi_startproc
    nop
    .cfi_def_cfa_offset 32
    .cfi_endproc
c:  .cfi_startproc
    .cfi_signal_frame
    nop
    .cfi_endproc
'''
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = tt.check([DWARFDUMP, '--eh-frame', obj]).stdout
            augmentations = [l.split(':', 1)[1].strip() for l in out.splitlines()
                             if 'Augmentation:' in l]
            self.assertEqual(augmentations, ['"zR"', '"zRS"'])
            self.assertEqual(out.count(' FDE '), 3)

    def test_debug_frame_only(self):
        source = '    .cfi_sections .debug_frame\n' + FRAME % '    nop\n    .cfi_def_cfa_offset 16'
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIsNone(section_bytes(obj, '.eh_frame'))
            out = tt.check([DWARFDUMP, '--debug-frame', obj]).stdout
            self.assertIn('CFA=WSP+16', out)
            verify = tt.run([DWARFDUMP, '--verify', obj])
            self.assertEqual(verify.returncode, 0, verify.stdout)


HAND_FRAME = '''\
    .text
f:  nop
    .space %d
.Lend:
    nop
    .section .eh_frame,"a",@progbits
.Lcie:
    .4byte .Lcie_end - .Lcie_start
.Lcie_start:
    .4byte 0
    .byte 1
    .asciz "zR"
    .uleb128 %d
    .sleb128 -8
    .byte 30
    .uleb128 1
    .byte 0x1b
    .byte 0x0c, 31, 0
    .p2align 2
.Lcie_end:
    .4byte .Lfde_end - .Lfde_start
.Lfde_start:
    .4byte .Lfde_start - .Lcie
    .4byte f - .
    .4byte .Lend + 4 - f
    .uleb128 0
    .byte 4
    .4byte %s
    .byte 0x0e, 16
    .p2align 2
.Lfde_end:
'''


class HandWrittenFrames(unittest.TestCase):
    def test_advance_loc4_shrinks(self):
        cases = [
            ('difference, code alignment 1', 4, 1, '.Lend - f', b'\x48\x0e\x10'),
            ('difference divided by code alignment 4', 4, 4, '(.Lend - f) / 4', b'\x42\x0e\x10'),
            ('difference shifted by code alignment 4', 4, 4, '(.Lend - f) >> 2',
             b'\x42\x0e\x10'),
            ('one-byte difference', 0x200 - 4, 1, '.Lend - f', b'\x03\x00\x02\x0e\x10'),
            ('constant', 4, 4, '0x20', b'\x60\x0e\x10'),
            ('one-byte constant', 4, 4, '0x80', b'\x02\x80\x0e\x10'),
            ('zero constant', 4, 1, '.Lend - .Lend', b'\x40\x0e\x10'),
        ]
        for name, gap, alignment, value, expected in cases:
            with self.subTest(name):
                with tt.tempdir() as d:
                    r, obj = kiv(HAND_FRAME % (gap, alignment, value), d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    data = section_bytes(obj, '.eh_frame')
                    fde = data[20:]
                    length = int.from_bytes(fde[0:4], 'little')
                    self.assertEqual(fde[17:4 + length].rstrip(b'\0'), expected)


class Errors(unittest.TestCase):
    def test_messages(self):
        cases = [
            ('without startproc', '    .cfi_def_cfa_offset 16\n',
             'CFI instruction used without previous .cfi_startproc'),
            ('endproc without startproc', '    .cfi_endproc\n',
             '.cfi_endproc without corresponding .cfi_startproc'),
            ('nested startproc', '    .cfi_startproc\n    .cfi_startproc\n    .cfi_endproc\n',
             'previous CFI entry not closed (missing .cfi_endproc)'),
            ('open at end', '    .cfi_startproc\n    nop\n',
             'open CFI at the end of file; missing .cfi_endproc directive'),
            ('bad save offset', FRAME % '    .cfi_offset x19, -12',
             'register save offset not a multiple of 8'),
            ('restore without remember', FRAME % '    .cfi_restore_state',
             'CFI state restore without previous remember'),
            ('bad personality encoding', FRAME % '    .cfi_personality 0x05, p',
             'invalid or unsupported encoding in .cfi_personality'),
            ('personality without symbol', FRAME % '    .cfi_personality 0x9b',
             '.cfi_personality requires encoding and symbol arguments'),
            ('lsda pcrel constant', FRAME % '    .cfi_lsda 0x1b, 12',
             'wrong second argument to .cfi_lsda'),
            ('fde data', FRAME % '    .cfi_fde_data 1',
             '.cfi_fde_data is not supported for this target'),
            ('inconsistent sections', FRAME % '    nop' + '    .cfi_sections .debug_frame\n'
             '    .cfi_sections .eh_frame\n', 'inconsistent uses of .cfi_sections'),
            ('return column overflow', FRAME % '    .cfi_return_column 300',
             'return column number 300 overflows in CIE version 1'),
            ('bad register', FRAME % '    .cfi_offset -3, -16', 'bad register expression'),
            ('missing separator', FRAME % '    .cfi_offset x19 -16', 'missing separator'),
        ]
        tt.assert_kiv_refuses(self, cases)

    def test_hostile_operands_end_cleanly(self):
        lines = [
            '.cfi_adjust_cfa_offset 0x7fffffffffffffff\n.cfi_adjust_cfa_offset 0x7fffffffffffffff',
            '.cfi_def_cfa_offset -9223372036854775808',
            '.cfi_rel_offset x1, -9223372036854775807',
            '.cfi_offset 99999999999999, 8', '.cfi_return_column 99999999999',
            '.cfi_escape', '.cfi_escape ,', '.cfi_offset %', '.cfi_restore x1,',
            '.cfi_personality 0x1000, x', '.cfi_personality 0x9b, 1+',
            '.cfi_val_encoded_addr x1, 255, s', '.cfi_label', '.cfi_label 1',
            '.cfi_sections junk', '.cfi_startproc junk',
        ]
        for line in lines:
            with self.subTest(line):
                with tt.tempdir() as d:
                    r, _ = kiv(ADVANCED % line, d)
                    tt.assert_ends_cleanly(self, r)


if __name__ == '__main__':
    unittest.main()
