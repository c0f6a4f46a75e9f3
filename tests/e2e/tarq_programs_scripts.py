#!/usr/bin/env python3
"""Scripts that place sections at explicit addresses, write data, fill gaps,
define symbols, load sections elsewhere (MEMORY with AT>, OVERLAY), lay
out segments (PHDRS) and check the result (ASSERT): each is linked by tarq
and by ld.lld, and the sections named in the script, their contents and
the symbols it defines must agree."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

INPUT = '''
.text
.weak used_sym
.globl _start
_start:
    adrp x0, used_sym
    mov x8, #93
    svc #0
.data
.balign 8
.globl answer
answer: .quad 42
.bss
.globl pool
pool: .space 24
.section .ov1,"ax",%progbits
    .word 0x11111111, 0x11111112
.section .ov2,"ax",%progbits
.balign 8
    .word 0x22222222
'''

# (name, script, sections whose address, load address and size must
# agree, sections whose bytes must agree, symbols whose values must agree).
# A section without contents that follows one with a load region loads in
# that region here, while ld.lld loads it at its address: such sections are
# compared through their symbols. A load address in another region than
# the address is aligned only by an explicit ALIGN here (ld.lld always
# aligns it): the script gives one.
CASES = [
    ('explicit addresses and data statements', '''
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .data 0x20010 : { BYTE(1) SHORT(0x0203) LONG(0x04050607) QUAD(0x08090a0b0c0d0e0f) *(.data) }
  .bss : { *(.bss) }
  end_of_bss = .;
}''', ['.text', '.data', '.bss'], ['.data'], ['_start', 'answer', 'pool', 'end_of_bss']),
    # Each gap starts the pattern afresh and ld.lld aligns it to the
    # section offset: the gaps here start on multiples of its length.
    ('fill pattern in alignment gaps', '''
SECTIONS {
  . = 0x10000;
  .text : { *(.text) FILL(0xdeadbeef); *(.ov2) . = ALIGN(32); *(.ov1) . += 8; }
  .data : { *(.data) }
}''', ['.text', '.data'], ['.text'], ['_start', 'answer']),
    ('PROVIDE, HIDDEN and symbols in sections', '''
SECTIONS {
  . = 0x40000;
  PROVIDE(used_sym = 0x123000);
  PROVIDE(unused_sym = 5);
  .text : { text_start = .; *(.text) HIDDEN(text_end = .); }
  .data ALIGN(0x1000) : { data_start = .; *(.data) data_size = SIZEOF(.data); }
  .bss : { *(.bss) }
  ASSERT(data_start > text_start, "data before text")
}''', ['.text', '.data', '.bss'], [], ['used_sym', 'text_start', 'text_end', 'data_start', 'answer', 'pool']),
    ('SUBALIGN raises every input section to its alignment', '''
SECTIONS {
  .text 0x10000 : SUBALIGN(16) { *(.text) *(.ov1) *(.ov2) ov_end = .; }
  .data : { *(.data) }
}''', ['.text', '.data'], ['.text'], ['_start', 'ov_end', 'answer']),
    ('memory regions with a load region', '''
MEMORY {
  ROM (rx) : ORIGIN = 0x100000, LENGTH = 40
  RAM (rwx) : ORIGIN = 0x200000, LENGTH = 64K
}
SECTIONS {
  .text : { *(.text) *(.ov1) *(.ov2) } > ROM
  .data : ALIGN(8) { *(.data) } > RAM AT> ROM
  .bss : { *(.bss) } > RAM
  data_load = LOADADDR(.data);
  ram_end = ORIGIN(RAM) + LENGTH(RAM);
  rom_length = LENGTH(ROM);
}''', ['.text', '.data'], [], ['_start', 'answer', 'pool', 'data_load', 'ram_end', 'rom_length']),
    ('overlays share an address and load one after another', '''
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  OVERLAY 0x20000 : AT (0x30000) { .ov1 { *(.ov1) } .ov2 { *(.ov2) } }
  .data 0x40000 : { *(.data) }
}''', ['.text', '.ov1', '.ov2', '.data'], [], ['_start', 'answer']),
]


def link(linker, script, obj, out):
    return tt.run([linker, '--no-relax', '-T', script, '-o', out, obj] if linker == tt.LD_LLD
                  else [linker, '-T', script, '-o', out, obj], errors='replace')


def link_twins(test, d, script, obj):
    """Links obj by script with ld.lld and with tarq; returns (ours, twin)."""
    ours, twin = os.path.join(d, 'ours'), os.path.join(d, 'twin')
    r = link(tt.LD_LLD, script, obj, twin)
    test.assertEqual(r.returncode, 0, 'ld.lld: ' + r.stderr)
    r = link(tt.TARQ, script, obj, ours)
    test.assertEqual(r.returncode, 0, r.stderr)
    return ours, twin


def section_table(path):
    """{name: (vma, lma, size)} from llvm-objdump -h --show-lma."""
    out = tt.check([tt.LLVM_OBJDUMP, '-h', '--show-lma', path]).stdout
    table = {}
    for line in out.splitlines():
        m = re.match(r'\s*\d+\s+(\S+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)', line)
        if m:
            table[m.group(1)] = (int(m.group(3), 16), int(m.group(4), 16), int(m.group(2), 16))
    return table


def section_bytes(path, name):
    out = tt.check([tt.LLVM_READELF, '-x', name, path]).stdout
    return ''.join(''.join(l.split()[1:5]) for l in out.splitlines() if l.strip().startswith('0x'))


def symbol_values(path):
    out = tt.check([tt.LLVM_NM, path]).stdout
    return {p[2]: int(p[0], 16) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


class Scripts(unittest.TestCase):
    def test_cases_agree_with_ld_lld(self):
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            for name, text, sections, contents, syms in CASES:
                with self.subTest(case=name):
                    script = tt.write_file(d, 'case.ld', text)
                    ours, twin = link_twins(self, d, script, obj)
                    mine, want = section_table(ours), section_table(twin)
                    for sec in sections:
                        self.assertIn(sec, want, 'ld.lld made no ' + sec)
                        self.assertEqual(mine.get(sec), want[sec], sec)
                    for sec in contents:
                        self.assertEqual(section_bytes(ours, sec), section_bytes(twin, sec), sec)
                    mine, want = symbol_values(ours), symbol_values(twin)
                    for sym in syms:
                        self.assertIn(sym, want, 'ld.lld has no ' + sym)
                        self.assertEqual(mine.get(sym), want[sym], sym)
                    self.assertNotIn('unused_sym', mine)

    def test_phdrs_give_the_segments(self):
        text = """
PHDRS { text PT_LOAD; data PT_LOAD FLAGS(6); }
SECTIONS {
  . = 0x10000;
  .text : { *(.text) *(.ov1) *(.ov2) } :text
  .data 0x20000 : { *(.data) } :data
  .bss : { *(.bss) }
}"""
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            script = tt.write_file(d, 'p.ld', text)
            ours, twin = link_twins(self, d, script, obj)
            headers = lambda path: [l.split() for l in tt.check([tt.LLVM_READELF, '-lW', path]).stdout.splitlines()
                                    if re.match(r'\s+LOAD\s', l)]
            want = headers(twin)
            self.assertEqual(len(want), 2)
            self.assertEqual(headers(ours), want)

    def test_tls_segment_spans_its_sections(self):
        # .tbss follows .tdata's load region without an address of its own
        # there: the TLS block still covers the gap .tbss's alignment leaves.
        tls = ('.section .tdata,"awT",%progbits\n.balign 8\ntv: .quad 5\n'
               '.section .tbss,"awT",%nobits\n.balign 16\ntz: .space 24\n')
        text = """
MEMORY { ROM (rx) : ORIGIN = 0x1000, LENGTH = 64K  RAM (rw) : ORIGIN = 0x80000, LENGTH = 32K }
SECTIONS {
  .text : { *(.text) *(.ov1) *(.ov2) } > ROM
  .data : { *(.data) } > RAM AT> ROM
  .tdata : { *(.tdata) } > RAM AT> ROM
  .tbss : { *(.tbss) } > RAM
  .bss (NOLOAD) : { *(.bss) } > RAM
}"""
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT + tls, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            script = tt.write_file(d, 't.ld', text)
            ours, twin = link_twins(self, d, script, obj)
            # The block ends where .tbss ends, in both links (this linker
            # raises .tdata to the block's alignment, ld.lld does not, so the
            # addresses themselves differ).
            for path in (twin, ours):
                end = [int(f[2], 16) + int(f[5], 16) for f in (
                    l.split() for l in tt.check([tt.LLVM_READELF, '-lW', path]).stdout.splitlines())
                    if f[:1] == ['TLS']]
                vma, _, size = section_table(path)['.tbss']
                self.assertEqual(end, [vma + size], path)

    def test_failed_assert_stops_the_link(self):
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT.replace('used_sym', '_start'), d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            script = tt.write_file(d, 'a.ld', 'SECTIONS { .text 0x1000 : { *(.text) } '
                                   'ASSERT(ADDR(.text) > 0x2000, "text too low") }')
            out = os.path.join(d, 'out')
            self.assertNotEqual(link(tt.LD_LLD, script, obj, os.path.join(d, 'twin')).returncode, 0)
            r = link(tt.TARQ, script, obj, out)
            self.assertEqual(r.returncode, 1)
            self.assertIn('text too low', r.stderr)
            self.assertFalse(os.path.exists(out))

    def test_layout_errors(self):
        # (name, script, message); ld.lld refuses each as well.
        # The total overflow is reported when the output holds more than one
        # section: .data goes to a region of its own.
        regions = 'MEMORY { ROM : ORIGIN = 0x10000, LENGTH = %d RAM : ORIGIN = 0x20000, LENGTH = 64 } '
        rest = ' .data : { *(.data) } > RAM /DISCARD/ : { *(.ov1) *(.ov2) *(.bss) } }'
        cases = [
            ('one byte over', regions % 11 + 'SECTIONS { .text : { *(.text) } > ROM' + rest,
             r"region `ROM' overflowed by 1 byte\n"),
            ('two bytes over', regions % 10 + 'SECTIONS { .text : { *(.text) } > ROM' + rest,
             r"region `ROM' overflowed by 2 bytes\n"),
            ('address outside its region', 'MEMORY { ROM : ORIGIN = 0x10000, LENGTH = 64 } '
             'SECTIONS { .text 0x20000 : { *(.text) } > ROM }',
             r"address 0x2000c of .* section `.text' is not within region `ROM'"),
            ('address from an unknown symbol', 'SECTIONS { .text nosuch : { *(.text) } }',
             r"non constant or forward reference address expression for section .text"),
            ('dot moved backwards', 'SECTIONS { .text 0x10000 : { *(.text) . = . - 4; } }',
             r"cannot move location counter backwards \(from 0+1000c to 0+10008\)"),
            ('load addresses overlap', 'SECTIONS { .text 0x10000 : { *(.text) } .ov1 0x10008 : { *(.ov1) } }',
             r"section .ov1 LMA \[0+10008,0+1000f\] overlaps section .text LMA \[0+10000,0+1000b\]"),
        ]
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            for name, text, message in cases:
                with self.subTest(case=name):
                    script = tt.write_file(d, 'e.ld', text)
                    out = os.path.join(d, 'out')
                    self.assertNotEqual(link(tt.LD_LLD, script, obj, os.path.join(d, 'twin')).returncode, 0)
                    r = link(tt.TARQ, script, obj, out)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertRegex(r.stderr, message)
                    self.assertNotRegex(r.stderr, r'AddressSanitizer|runtime error')
                    self.assertFalse(os.path.exists(out))

    def test_entry_point(self):
        # (name, extra options, expected entry: a symbol, a number or the
        # start of .text, and whether a warning is printed)
        cases = [
            ('default symbol', [], '_start', False),
            ('number', ['-e', '0x1234'], 0x1234, False),
            ('missing symbol', ['-e', 'nosuch'], '.text', True),
        ]
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            script = tt.write_file(d, 'e.ld', 'SECTIONS { .ov1 0x8000 : { *(.ov1) } .text 0x10000 : { *(.text) } }')
            for name, options, want, warns in cases:
                with self.subTest(case=name):
                    out = os.path.join(d, 'out')
                    r = tt.run([tt.TARQ, '-T', script, '-o', out, obj] + options, errors='replace')
                    self.assertEqual(r.returncode, 0, r.stderr)
                    header = tt.check([tt.LLVM_READELF, '-h', out]).stdout
                    entry = int(re.search(r'Entry point address:\s+0x([0-9a-fA-F]+)', header).group(1), 16)
                    if want == '.text':
                        want = section_table(out)['.text'][0]
                    elif isinstance(want, str):
                        want = symbol_values(out)[want]
                    self.assertEqual(entry, want)
                    self.assertEqual('cannot find entry symbol' in r.stderr, warns, r.stderr)

    def test_sort_common_orders_by_alignment(self):
        # ld.lld ignores --sort-common; the order is this linker's own:
        # descending puts 32 and 16 together first, then 8, 4, 2, 1.
        commons = ''.join('.comm c%d, %d, %d\n' % (a, a, a) for a in (1, 2, 4, 8, 16, 32))
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT + commons, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            for order in ('descending', 'ascending'):
                with self.subTest(order=order):
                    out = os.path.join(d, order)
                    r = tt.run([tt.TARQ, '--sort-common=' + order, '-o', out, obj], errors='replace')
                    self.assertEqual(r.returncode, 0, r.stderr)
                    at = symbol_values(out)
                    small = [at['c%d' % a] for a in (8, 4, 2, 1)]
                    if order == 'ascending':
                        small.reverse()
                    self.assertEqual(small, sorted(small), order)
                    big = (at['c16'], at['c32'])
                    self.assertTrue(all((b < min(small)) == (order == 'descending') for b in big), order)

    def test_start_of_section_moved_by_its_alignment_warns(self):
        with tt.tempdir() as d:
            r, obj = tt.kiv_assemble(INPUT, d, 'in')
            self.assertEqual(r.returncode, 0, r.stderr)
            script = tt.write_file(d, 'w.ld', 'SECTIONS { .text 0x10000 : { *(.text) } '
                                   '.data 0x20001 : ALIGN(16) { *(.data) } }')
            out = os.path.join(d, 'out')
            r = tt.run([tt.TARQ, '-T', script, '-o', out, obj], errors='replace')
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(re.findall(r'warning: start of section (\S+) changed by (-?\d+)', r.stderr),
                             [('.data', '15')])
            self.assertEqual(section_table(out)['.data'][0], 0x20010)


if __name__ == '__main__':
    unittest.main()
