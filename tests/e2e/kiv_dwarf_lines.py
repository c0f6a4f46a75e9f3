"""End-to-end tests of the assembler's DWARF line information: compiler
output with debugging information assembled by `kiv` gives the line rows and
file table of the reference assembler (rows of line 0 are not recorded by
this assembler); `kiv -g` on hand-written assembly gives debugging
information that passes the reference verifier; small sources check the
line-advance encodings, the MD5 byte order and the directive errors."""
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
static inline int sq(int x) { return x * x; }
int f(int x) {
  int a[100];
  a[x] = 1;
  for (int i = 0; i < x; i++)
    a[i] += sq(i);
  return g(x) + h(a[3], x, x, x) + 1;
}
int k(int x) { return x ? g(x) * 2 : h(1, 2, 3, 4); }
'''

CXX_SOURCE = r'''
#include <vector>
template <typename T> T sum(const std::vector<T> &v) { T s{}; for (auto &x : v) s += x; return s; }
int use(int n) { std::vector<int> v(n, 2); return sum(v); }
'''


kiv = tt.kiv_assemble


ROW = re.compile(r'^0x([0-9a-f]+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s+(\d+)\s*(.*)$')


def line_table(obj):
    """The file table (names and directory indexes), the MD5 sums by file
    and the row sequences (sorted: the order of sequences of separate
    sections is free); rows of line 0 are left out, and the end of a
    sequence is kept by address only."""
    out = tt.check([DWARFDUMP, '--debug-line', obj]).stdout
    files = [l.strip() for l in out.splitlines() if l.strip().startswith(('name:', 'dir_index:'))]
    md5 = {}
    name = None
    for l in out.splitlines():
        l = l.strip()
        if l.startswith('name:'):
            name = l
        elif l.startswith('md5_checksum:'):
            md5[name] = l
    sequences, rows = [], []
    for line in out.splitlines():
        m = ROW.match(line)
        if not m:
            continue
        address, number, column, file, isa, disc, flags = m.groups()
        if 'end_sequence' in flags:
            rows.append(('end', int(address, 16)))
            sequences.append(rows)
            rows = []
        elif number != '0':
            rows.append((int(address, 16), int(number), int(column), int(file), flags.strip()))
    return files, sorted(sequences), md5


class CompilerOutput(unittest.TestCase):
    def test_rows_match_reference(self):
        cases = [
            ('c dwarf5 -O0', 'c', C_SOURCE, ['-O0', '-g']),
            ('c dwarf5 -O2', 'c', C_SOURCE, ['-O2', '-g']),
            ('c dwarf4 -O2', 'c', C_SOURCE, ['-O2', '-gdwarf-4']),
            ('c++ dwarf5 -O1', 'cc', CXX_SOURCE, ['-O1', '-g']),
        ]
        for name, lang, source, flags in cases:
            with self.subTest(name):
                with tt.tempdir() as d:
                    asm, ref = tt.compile_asm_and_reference(d, lang, source, flags)
                    r, obj = kiv(asm, d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    ours, theirs = line_table(obj), line_table(ref)
                    self.assertEqual(ours[0], theirs[0])
                    self.assertEqual(ours[1], theirs[1])
                    # The reference leaves all sums out when one file has
                    # none; this assembler writes zeros for that file.
                    for name, digest in theirs[2].items():
                        self.assertEqual(ours[2].get(name), digest)
                    verify = tt.run([DWARFDUMP, '--verify', obj])
                    self.assertEqual(verify.returncode, 0, verify.stdout)
                    # The source brings its own unit: nothing else is added.
                    self.assertEqual(debug_sections(obj), debug_sections(ref))


def debug_sections(obj):
    with open(obj, 'rb') as f:
        return sorted(s.name for s in ELFFile(f).iter_sections() if s.name.startswith('.debug'))


HANDWRITTEN = '''\
    .text
    .globl f
f:
    add x0, x0, #1
    .p2align 5
    ret
    .section .text.other,"ax",@progbits
g:
    nop
    ret
'''


class AssemblerGenerated(unittest.TestCase):
    def test_verify(self):
        cases = [
            ('default', HANDWRITTEN, []),
            ('dwarf 2', HANDWRITTEN, ['--gdwarf-2']),
            ('dwarf 3', HANDWRITTEN, ['--gdwarf-3']),
            ('dwarf 4', HANDWRITTEN, ['--gdwarf-4']),
            ('dwarf 5', HANDWRITTEN, ['--gdwarf-5']),
            ('one section dwarf 5', '    .text\nf:\n    nop\n    ret\n', ['--gdwarf-5']),
        ]
        for name, source, args in cases:
            with self.subTest(name):
                with tt.tempdir() as d:
                    r, obj = kiv(source, d, args=['-g'] + args)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    verify = tt.run([DWARFDUMP, '--verify', obj])
                    self.assertEqual(verify.returncode, 0, verify.stdout)

    def test_rows_and_unit(self):
        with tt.tempdir() as d:
            r, obj = kiv(HANDWRITTEN, d, args=['-g', '--gdwarf-4'])
            self.assertEqual(r.returncode, 0, r.stderr)
            sequences = line_table(obj)[1]
            self.assertEqual(sequences, [
                [(0, 4, 0, 1, 'is_stmt'), (32, 6, 0, 1, 'is_stmt'), ('end', 36)],
                [(0, 9, 0, 1, 'is_stmt'), (4, 10, 0, 1, 'is_stmt'), ('end', 8)],
            ])
            info = tt.check([DWARFDUMP, '--debug-info', obj]).stdout
            self.assertIn('DW_AT_ranges', info)
            self.assertIn('DW_LANG_Mips_Assembler', info)

    def test_one_section_has_pc_range(self):
        with tt.tempdir() as d:
            r, obj = kiv('    .text\nf:\n    nop\n    ret\n', d, args=['-g', '--gdwarf-4'])
            self.assertEqual(r.returncode, 0, r.stderr)
            info = tt.check([DWARFDUMP, '--debug-info', obj]).stdout
            self.assertIn('DW_AT_low_pc', info)
            self.assertIn('DW_AT_high_pc\t(0x0000000000000008)', info)
            self.assertNotIn('DW_AT_ranges', info)

    def test_sections_per_code_section(self):
        with tt.tempdir() as d:
            r, obj = kiv(HANDWRITTEN, d, args=['-g', '--gdwarf-sections'])
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(obj, 'rb') as f:
                names = {s.name for s in ELFFile(f).iter_sections()}
            for name in ('.debug_line', '.debug_line.text.other', '.debug_line_end'):
                self.assertIn(name, names)

    def test_prefix_map(self):
        with tt.tempdir() as d:
            r, obj = kiv('    .text\nf:\n    nop\n', d,
                         args=['-g', '--debug-prefix-map', '%s=/src' % d,
                               '--debug-prefix-map', '/nowhere=/x'])
            self.assertEqual(r.returncode, 0, r.stderr)
            info = tt.check([DWARFDUMP, '--debug-info', obj]).stdout
            self.assertIn('DW_AT_name\t("/src/k.s")', info)


def line_program(obj):
    """The opcodes of a version-3 line program with no directories and one
    file, after the first row's set-address."""
    with open(obj, 'rb') as f:
        data = ELFFile(f).get_section_by_name('.debug_line').data()
    unit_end = 4 + int.from_bytes(data[0:4], 'little')
    header_length = int.from_bytes(data[6:10], 'little')
    program = data[10 + header_length:unit_end]
    # 0, 9, DW_LNE_set_address, 8 address bytes
    assert program[:3] == b'\x00\x09\x02', program
    return program[11:]


class LineProgram(unittest.TestCase):
    def test_advance_encodings(self):
        head = '    .file 1 "a.c"\n    .text\n    .loc 1 10\n    nop\n'
        cases = [
            ('+3 lines 8 bytes', '    nop\n    .loc 1 13\n    nop\n', b'\x31'),
            ('-5 lines 8 bytes', '    nop\n    .loc 1 5\n    nop\n', b'\x29'),
            ('+20 lines', '    .loc 1 30\n    nop\n', b'\x03\x14\x20'),
            ('-6 lines', '    .loc 1 4\n    nop\n', b'\x03\x7a\x20'),
            ('18 insns same line', '    .rept 17\n    nop\n    .endr\n    .loc 1 10\n    nop\n',
             b'\x08\x20'),
            ('300 insns same line', '    .rept 299\n    nop\n    .endr\n    .loc 1 10\n    nop\n',
             b'\x02\xac\x02\x12'),
            ('two locs one address', '    .loc 1 11\n    .loc 1 12\n    nop\n',
             b'\x21\x13'),
        ]
        for name, body, expected in cases:
            with self.subTest(name):
                with tt.tempdir() as d:
                    r, obj = kiv(head + body, d)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    program = line_program(obj)
                    # the first row: line 10 from 1 is beyond a special opcode
                    self.assertEqual(program[:3], b'\x03\x09\x01')
                    self.assertEqual(program[3:3 + len(expected)], expected)

    def test_md5_keeps_written_order(self):
        source = ('    .file 0 "/tmp" "a.c" md5 0x112233445566778899aabbccddeeff00\n'
                  '    .file 1 "a.c" md5 0x112233445566778899aabbccddeeff00\n'
                  '    .text\n    .loc 1 1\n    nop\n')
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = tt.check([DWARFDUMP, '--debug-line', obj]).stdout
            self.assertIn('version: 5', out)
            self.assertIn('md5_checksum: 112233445566778899aabbccddeeff00', out)


class RowsFromDirectives(unittest.TestCase):
    def view_numbers(self, source):
        """The three view numbers source stores in .data with .quad."""
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(obj, 'rb') as f:
                data = ELFFile(f).get_section_by_name('.data').data()
            return [int.from_bytes(data[i:i + 8], 'little') for i in range(0, 24, 8)]

    def test_views_count_rows_at_one_address(self):
        source = ('    .file 1 "a.c"\n    .text\n    .loc 1 1 view -0\n    nop\n'
                  '    .loc 1 2 view .LVU1\n    .loc 1 3 view .LVU2\n    .p2align 3\n'
                  '    .loc 1 4 view .LVU3\n    nop\n'
                  '    .data\n    .quad .LVU1, .LVU2, .LVU3\n')
        self.assertEqual(self.view_numbers(source), [0, 1, 0])

    def test_views_number_rows_without_views_on_demand(self):
        source = ('    .file 1 "a.c"\n    .text\n    .loc 1 1\n    nop\n    .loc 1 2\n    .loc 1 3\n'
                  '    .loc 1 4 view .LV4\n    nop\n    .loc 1 5\n    .loc 1 6 view .LV6\n'
                  '    .subsection 1\n    .loc 1 7\n    .loc 1 8 view .LV8\n    nop\n'
                  '    .data\n    .quad .LV4, .LV6, .LV8\n')
        self.assertEqual(self.view_numbers(source), [2, 1, 3])

    def test_marked_labels_start_basic_blocks(self):
        source = ('    .file 1 "a.c"\n    .loc_mark_labels 1\n    .text\n    .loc 1 1\n    nop\n'
                  'lab:\n    nop\n    .loc 1 5\n    nop\n')
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            rows = line_table(obj)[1][0]
            self.assertEqual(rows, [(0, 1, 0, 1, 'is_stmt'), (4, 1, 0, 1, 'is_stmt basic_block'),
                                    (8, 5, 0, 1, 'is_stmt'), ('end', 12)])

    def test_sub_options(self):
        source = ('    .file 1 "a.c"\n    .text\n'
                  '    .loc 1 1 7 prologue_end is_stmt 0 discriminator 3\n    nop\n'
                  '    .loc 1 2 epilogue_begin is_stmt 1 isa 2\n    nop\n')
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            out = tt.check([DWARFDUMP, '--debug-line', obj]).stdout
            rows = [l.split() for l in out.splitlines() if ROW.match(l)]
            self.assertEqual(rows[0], ['0x0000000000000000', '1', '7', '1', '0', '3',
                                       'prologue_end'])
            self.assertEqual(rows[1], ['0x0000000000000004', '2', '7', '1', '2', '0', 'is_stmt',
                                       'epilogue_begin'])


class Errors(unittest.TestCase):
    def test_messages(self):
        cases = [
            ('file number negative', '    .file -1 "a.c"\n', 'file number less than one'),
            ('unassigned file', '    .loc 3 1\n', 'unassigned file number 3'),
            ('slot taken', '    .file 1 "a.c"\n    .file 1 "b.c"\n',
             'file table slot 1 is already occupied by a different file (a.c vs b.c)'),
            ('md5 not big', '    .file 1 "a.c" md5 12\n', 'md5 value too small or not a constant'),
            ('file number too big', '    .file 0x100000000 "a.c"\n',
             'file number 4294967296 is too big'),
            ('file number beyond the table', '    .file 4000000000 "a.c"\n',
             'file number 4000000000 is too big'),
            ('unknown sub-option', '    .file 1 "a.c"\n    .loc 1 1 fast\n',
             "unknown .loc sub-directive `fast'"),
            ('is_stmt value', '    .file 1 "a.c"\n    .loc 1 1 is_stmt 2\n',
             'is_stmt value not 0 or 1'),
            ('isa negative', '    .file 1 "a.c"\n    .loc 1 1 isa -1\n',
             'isa number less than zero'),
            ('numeric view', '    .file 1 "a.c"\n    .loc 1 1 view 3\n',
             'numeric view can only be asserted to zero'),
            ('view mismatch', '    .file 1 "a.c"\n    .loc 1 1\n    nop\n    .loc 1 2 view 0\n'
             '    .loc 1 3 view 0\n    nop\n', 'view number mismatch'),
            ('mark labels value', '    .loc_mark_labels 2\n', 'expected 0 or 1'),
            ('unaligned code', '    .file 1 "a.c"\n    .text\n    .loc 1 1\n    .byte 1, 2\n'
             '    .loc 1 2\n    .byte 3\n', 'unaligned opcodes detected in executable segment'),
        ]
        tt.assert_kiv_refuses(self, cases)

    def test_hostile_operands_end_cleanly(self):
        lines = [
            '.file', '.file 1', '.file 1 "', '.file 1 "a" "b" md5', '.file 1 "a" "b" md5 0x',
            '.file 1 "a" md5 0x' + '1f' * 40, '.file 0 "" ""', '.file 2 "/"', '.file 3 "dir/"',
            '.loc', '.loc 1', '.loc 1 1 view', '.loc 1 1 view -', '.loc 1 1 discriminator',
            '.loc 99999999999999999999 1', '.loc 1 2147483647\n    nop\n    .loc 1 4294967295',
            '.loc_mark_labels',
        ]
        for line in lines:
            with self.subTest(line):
                with tt.tempdir() as d:
                    r, _ = kiv('    .file 1 "a.c"\n    .text\n    .loc 1 1\n    nop\n    %s\n'
                               '    nop\n' % line, d)
                    tt.assert_ends_cleanly(self, r)

    def test_view_zero_after_advance_is_accepted(self):
        source = '    .file 1 "a.c"\n    .loc 1 1\n    nop\n    .loc 1 2 view 0\n    nop\n'
        with tt.tempdir() as d:
            r, _ = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)


if __name__ == '__main__':
    unittest.main()
