#!/usr/bin/env python3
"""tarq tells the inputs with compact frame entries (.eh_frame_entry*) from
those with DWARF .eh_frame: compact entries ask for a compact .eh_frame_hdr,
which AArch64 does not support, and the two kinds in one link are refused,
naming the first input of the other kind, also when the compact entries
come from an archive member. An entry follows the code section its first
relocation names: collected with it, it leaves no compact table behind.
Without the header (a script discards it) the entries are still put in the
order of their code, each followed by a terminator unless the next entry's
code follows at once; AArch64 has no terminator word, so a link that needs
one stops, naming the entry section. Entries out of order, or past the end
of their code, are refused."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')

SOURCES = {
    'main': '.text\n.globl _start\n_start:\n  bl g\n  ret\n',
    'compact': '.section .text.f,"ax"\n.globl f\nf:\n  ret\n.section .eh_frame_entry.text.f,"a"\n.word 0\n',
    'dwarf': '.text\n.globl g\n.type g,%function\ng:\n.cfi_startproc\n  bl f\n  ret\n.cfi_endproc\n'
             '.weak f\n',
    'plain': '.text\n.globl g\ng:\n  ret\n',
    'usef': '.text\n.globl h\nh:\n  bl f\n  ret\n',
    'mainf': '.text\n.globl _start\n_start:\n  bl f\n  ret\n',
    # Entries name their code through a local label, as an assembler's own
    # entries do: a global symbol would keep its name in the relocation.
    'compactf': '.section .text.f,"ax"\n.globl f\nf:\n.Lf:\n  ret\n'
                '.section .eh_frame_entry.text.f,"a"\n.word .Lf - .\n.word 1\n',
    # Three code sections, which the script lays out as f, h, g: in code
    # order only g's entries, the last, need a terminator. Entries are
    # written in input order, so a fault in that order names f's first.
    'triple': ''.join('.section .text.%s,"ax"\n.globl %s\n%s:\n.L%s:\n  ret\n'
                      '.section .eh_frame_entry.text.%s,"a"\n.word .L%s - .\n.word 1\n' % ((n,) * 6) for n in 'fgh'),
    'unordered': '.section .text.f,"ax"\n.globl f\nf:\n.Lf:\n  ret\n  ret\n'
                 '.section .eh_frame_entry.text.f,"a"\n.word .Lf + 4 - .\n.word 1\n.word .Lf - .\n.word 1\n',
    'pastend': '.section .text.f,"ax"\n.globl f\nf:\n.Lf:\n  ret\n.section .eh_frame_entry.text.f,"a"\n.word .Lf + 4 - .\n.word 1\n',
    # Compact entries first, DWARF frames after them in the same object.
    'both': '.section .eh_frame_entry.text.g,"a"\n.word 0\n'
            '.text\n.globl g\n.type g,%function\ng:\n.cfi_startproc\n  ret\n.cfi_endproc\n',
}

# Entries kept, their header discarded.
NO_HEADER = '''SECTIONS {
  .text : { *(.text) *(.text.f) *(.text.h) *(.text.g) }
  .eh_frame_entry : { *(.eh_frame_entry*) }
  /DISCARD/ : { *(.eh_frame_hdr) }
}
'''

# (row, inputs, expected status, expected message).
ROWS = [
    ('DWARF frames only', ['main', 'dwarf'], 0, None),
    ('no frames', ['main', 'plain'], 0, None),
    ('compact entries only', ['main', 'compact', 'plain'], 1,
     'compact.o: compact .eh_frame_hdr tables are not supported'),
    ('compact and DWARF frames in one object', ['main', 'both'], 1,
     'both.o: compact .eh_frame_hdr tables are not supported'),
    ('compact then DWARF', ['main', 'compact', 'dwarf'], 1,
     'compact frame descriptions incompatible with DWARF2 .eh_frame from dwarf.o'),
    ('DWARF then compact', ['main', 'dwarf', 'compact'], 1,
     'compact frame descriptions incompatible with DWARF2 .eh_frame from compact.o'),
    ('compact member then DWARF', ['main', 'usef', 'libcompact.a', 'dwarf'], 1,
     'compact frame descriptions incompatible with DWARF2 .eh_frame from dwarf.o'),
    ('entries of code that is kept', ['--gc-sections', 'mainf', 'compactf'], 1,
     'compactf.o: compact .eh_frame_hdr tables are not supported'),
    ('entries of collected code', ['--gc-sections', 'main', 'plain', 'compactf'], 0, None),
    ('entries without the header', ['-T', 'nohdr.t', 'mainf', 'compactf'], 1,
     'compactf.o: .eh_frame_entry.text.f: compact unwind tables are not supported for this target'),
    ('entries put in code order', ['-T', 'nohdr.t', 'mainf', 'triple'], 1,
     'triple.o: .eh_frame_entry.text.g: compact unwind tables are not supported for this target'),
    ('entries out of order', ['-T', 'nohdr.t', 'mainf', 'unordered'], 1,
     'unordered.o: .eh_frame_entry.text.f not in order'),
    ('entry past its code', ['-T', 'nohdr.t', 'mainf', 'pastend'], 1,
     'pastend.o: .eh_frame_entry.text.f points past end of text section'),
]


class FrameKinds(unittest.TestCase):
    def test_rows(self):
        with tt.tempdir() as d:
            objs = {}
            for stem, text in SOURCES.items():
                r, objs[stem] = tt.kiv_assemble(text, d, stem)
                self.assertEqual(r.returncode, 0, r.stderr)
            # The member is loaded for f, which usef asks for.
            objs['libcompact.a'] = os.path.join(d, 'libcompact.a')
            tt.check([LLVM_AR, 'rc', objs['libcompact.a'], objs['compact']])
            objs['nohdr.t'] = tt.write_file(d, 'nohdr.t', NO_HEADER)
            for name, inputs, status, message in ROWS:
                with self.subTest(name):
                    out = os.path.join(d, 'out')
                    r = tt.run([tt.TARQ, '-static', '-o', out] + [objs.get(i, i) for i in inputs])
                    self.assertEqual(r.returncode, status, r.stderr)
                    if status == 0:
                        sections = tt.check([tt.LLVM_READELF, '-S', out]).stdout
                        self.assertNotIn('.eh_frame_hdr', sections)
                    if message is not None:
                        self.assertIn(message, r.stderr.replace(d + os.sep, ''))


if __name__ == '__main__':
    unittest.main()
