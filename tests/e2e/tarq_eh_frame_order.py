#!/usr/bin/env python3
"""Only the .eh_frame section placed last in the output keeps its
terminator, also when a script places the inputs' .eh_frame sections in
another order than the inputs': a table is never cut short by a terminator
in its middle, and one placed last ends it. The search table of
.eh_frame_hdr has a row for each FDE, and the program runs. The pieces
before the last are padded to the output alignment."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from eh_frames import LLVM_DWARFDUMP, frames, section

SOURCES = {
    'start': '.text\n.globl _start\n.type _start,%function\n_start:\n.cfi_startproc\n  bl f\n'
             '  mov x0, #0\n  mov x8, #93\n  svc #0\n.cfi_endproc\n',
    'f': '.text\n.globl f\n.type f,%function\nf:\n.cfi_startproc\n  ret\n.cfi_endproc\n',
    # A table's end on its own, as a C runtime's last object gives it.
    'tail': '.section .eh_frame,"a",%progbits\n.word 0\n',
    'f2': '.text\n.globl f2\n.type f2,%function\nf2:\n.cfi_startproc\n  ret\n.cfi_endproc\n',
    # An empty piece that would start on an 8-byte boundary.
    'empty': '.section .eh_frame,"a",%progbits\n.balign 8\n',
}

SCRIPT = '''ENTRY(_start)
SECTIONS {{
  . = 0x400000 + SIZEOF_HEADERS;
  .text : {{ *(.text) }}
  .eh_frame_hdr : {{ *(.eh_frame_hdr) }}
  .eh_frame : {{ {body} }}
}}
'''

# (row, inputs in command-line order, what .eh_frame holds in script order,
# whether the output ends with a terminator).
LAST_TAIL = '*(EXCLUDE_FILE(*tail.o) .eh_frame) *tail.o(.eh_frame)'
FIRST_TAIL = '*tail.o(.eh_frame) *(EXCLUDE_FILE(*tail.o) .eh_frame)'
ROWS = [
    ('terminator input last', ['start', 'f', 'tail'], '*(.eh_frame)', True),
    ('terminator input first', ['tail', 'start', 'f'], '*(.eh_frame)', False),
    ('first input placed last', ['tail', 'start', 'f'], LAST_TAIL, True),
    ('middle input placed last', ['start', 'tail', 'f'], LAST_TAIL, True),
    ('last input placed first', ['start', 'f', 'tail'], FIRST_TAIL, False),
]


class EhFrameOrder(unittest.TestCase):
    def test_rows(self):
        with tt.tempdir() as d:
            objs = {}
            for name, text in SOURCES.items():
                src = tt.write_file(d, name + '.s', text)
                objs[name] = os.path.join(d, name + '.o')
                tt.check([tt.KIV, '-o', objs[name], src])
            for row, inputs, body, ended in ROWS:
                with self.subTest(row=row):
                    script = tt.write_file(d, 'link.t', SCRIPT.format(body=body))
                    out = os.path.join(d, 'out')
                    r = tt.run([tt.TARQ, '-static', '--eh-frame-hdr', '-T', script, '-o', out] +
                               [objs[i] for i in inputs])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    size = section(out, '.eh_frame')[1]
                    _, fde_list, zeros = frames(out)
                    fdes = len(fde_list)
                    self.assertEqual(zeros, [size - 4] if ended else [])
                    self.assertEqual(fdes, sum(1 for i in inputs if i != 'tail'))
                    table = tt.check([tt.LLVM_READELF, '--unwind', out]).stdout
                    rows = re.findall(r'initial_location: 0x[0-9a-f]+\s+address: 0x[0-9a-f]+', table)
                    self.assertEqual(len(rows), fdes)
                    self.assertEqual(tt.qemu_run(out).returncode, 0)

    def test_padding(self):
        # Every piece but the last is padded to the output alignment (8),
        # its last record stretched over the padding; the last piece keeps
        # its size and an empty piece after it adds nothing. start.o gives
        # a CIE and an FDE of 20 bytes each, f.o and f2.o an FDE of 20 bytes
        # each (their CIEs are merged into start.o's).
        with tt.tempdir() as d:
            objs = []
            for name in ('start', 'f', 'f2', 'empty'):
                src = tt.write_file(d, name + '.s', SOURCES[name])
                objs.append(os.path.join(d, name + '.o'))
                tt.check([tt.KIV, '-o', objs[-1], src])
            out = os.path.join(d, 'out')
            tt.check([tt.TARQ, '-static', '-o', out] + objs)
            records = re.findall(r'^([0-9a-f]{8}) ([0-9a-f]{8}) [0-9a-f]{8} (CIE|FDE)',
                                 tt.check([LLVM_DWARFDUMP, '--eh-frame', out]).stdout, re.M)
            self.assertEqual([(int(o, 16), int(n, 16), k) for o, n, k in records],
                             [(0, 0x10, 'CIE'), (0x14, 0x10, 'FDE'), (0x28, 0x14, 'FDE'), (0x40, 0x10, 'FDE')])
            self.assertEqual(section(out, '.eh_frame')[1], 0x54)
            self.assertEqual(tt.qemu_run(out).returncode, 0)

    def test_eight_byte_addresses(self):
        # The large code model gives FDEs 8-byte address fields, and each
        # FDE then starts on an 8-byte boundary: after a 20-byte CIE the
        # records move up and the section grows past its input size. Each
        # FDE still covers its function and has its row in the table.
        with tt.tempdir() as d:
            src = tt.write_file(d, 'large.c', '''
__attribute__((noinline)) int g(int y) { return y * 3; }
__attribute__((noinline)) int f(int x) { return g(x) + 1; }
void _start(void) {
  register long x0 __asm__("x0") = f(2) != 7;
  __asm__ volatile("mov x8, #93\\n svc #0" : : "r"(x0) : "x8");
}
''')
            obj, out = os.path.join(d, 'large.o'), os.path.join(d, 'large')
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-fno-pic', '-mcmodel=large', '-c', src,
                      '-o', obj])
            r = tt.run([tt.TARQ, '-static', '--eh-frame-hdr', '-o', out, obj])
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            _, fde_list, _ = frames(out)
            functions = {int(a, 16) for a, _, n in (l.split() for l in tt.check([tt.LLVM_NM, out]).stdout.splitlines())
                         if n in ('_start', 'f', 'g')}
            self.assertEqual({start for start, _ in fde_list}, functions)
            self.assertTrue(all(at % 8 == 0 for _, at in fde_list), fde_list)
            table = tt.check([tt.LLVM_READELF, '--unwind', out]).stdout
            rows = [(int(a, 16), int(b, 16)) for a, b in
                    re.findall(r'initial_location: (0x[0-9a-f]+)\s+address: (0x[0-9a-f]+)', table)]
            self.assertEqual(rows, sorted(fde_list))
            self.assertEqual(tt.qemu_run(out).returncode, 0)


if __name__ == '__main__':
    unittest.main()
