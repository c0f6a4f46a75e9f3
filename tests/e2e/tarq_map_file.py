#!/usr/bin/env python3
"""tarq's link reports for a small program with an archive (one member
pulled, one not), common symbols, a section thrown away by /DISCARD/ and a
MEMORY script: the map file (-Map, -M), --cref, --print-memory-usage,
--trace and --trace-symbol against texts written out here line by line, the
map's addresses against what llvm-nm and llvm-readelf read from the output,
and NOCROSSREFS / NOCROSSREFS_TO violations.

The texts exercise the column rules: an input section name of 13
characters stays on its line and one of 14 moves the address to the next;
an output section name of 14 stays and one of 15 moves; a symbol of 49
characters in the cross-reference table is followed by one blank and its
file; a region of length 0 has no percentage and prints its sizes as 0 GB."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LONG = 'long_' + 'x' * 44  # 49 characters

MAIN = r""".text
.globl _start
_start:
    bl helper
    adrp x1, counter
    ldr w0, [x1, :lo12:counter]
    mov x8, #93
    svc #0
.section .text.abcdefg,"ax"
    nop
.section .text.abcdefgh,"ax"
    nop
    nop
.section .discard,"a"
    .word 7
.data
.globl counter
counter: .word 3
.globl {long}
{long}: .word 4
.comm buf,24,8
.comm cnt,4,4
"""

HELPER = r""".text
.p2align 4
.globl helper
helper:
    adrp x2, buf
    add x2, x2, :lo12:buf
    ret
.comm cnt,4,4
.section .ro1,"a"
.byte 1
.section .ro2,"a"
.byte 2, 3
"""

OTHER = r""".text
.globl other
other: ret
"""

SCRIPT = r"""MEMORY
{
  rom (rx) : ORIGIN = 0x400000, LENGTH = 64K
  ram (!x) : ORIGIN = 0x600000, LENGTH = 1M
  empty : ORIGIN = 0x800000, LENGTH = 0
  huge : ORIGIN = 0x40000000, LENGTH = 1024M
}
SECTIONS
{
  .text : { *(.text) *(.text.*) } > rom
  .out_fourteen1 : { *(.ro1) } > rom
  .out_fifteen_15 : { *(.ro2) } > rom
  .data : { *(.data) LONG(0x12345678) } > ram AT> rom
  .bss : { *(.bss) *(COMMON) } > ram
  PROVIDE(unused_sym = 1);
  end_of_bss = .;
  /DISCARD/ : { *(.discard) }
}
"""

MAP = r"""Archive member included to satisfy reference by file (symbol)

libh.a(helper.o)              main.o (helper)

Allocating common symbols
Common symbol       size              file

cnt                 0x4               main.o
buf                 0x18              main.o

Discarded input sections

 .discard       0x0000000000000000        0x4 main.o

Memory Configuration

Name             Origin             Length             Attributes
rom              0x0000000000400000 0x0000000000010000 xr
ram              0x0000000000600000 0x0000000000100000 !x
empty            0x0000000000800000 0x0000000000000000
huge             0x0000000040000000 0x0000000040000000
*default*        0x0000000000000000 0xffffffffffffffff

Linker script and memory map


.text           0x0000000000400000       0x38
 *(.text)
 .text          0x0000000000400000       0x14 main.o
                0x0000000000400000                _start
 *fill*         0x0000000000400014        0xc 00
 .text          0x0000000000400020        0xc libh.a(helper.o)
                0x0000000000400020                helper
 *(.text.*)
 .text.abcdefg  0x000000000040002c        0x4 main.o
 .text.abcdefgh
                0x0000000000400030        0x8 main.o

.iplt           0x0000000000400038        0x0
 .iplt          0x0000000000400038        0x0 main.o

.out_fourteen1  0x0000000000400038        0x1
 *(.ro1)
 .ro1           0x0000000000400038        0x1 libh.a(helper.o)

.out_fifteen_15
                0x0000000000400039        0x2
 *(.ro2)
 .ro2           0x0000000000400039        0x2 libh.a(helper.o)

.rela.dyn       0x0000000000400040        0x0
 .rela.iplt     0x0000000000400040        0x0 main.o
 .rela.text     0x0000000000400040        0x0 main.o

.data           0x0000000000600000        0xc load address 0x000000000040003b
 *(.data)
 .data          0x0000000000600000        0x8 main.o
                0x0000000000600000                counter
                0x0000000000600004                {long}
 .data          0x0000000000600008        0x0 libh.a(helper.o)
                0x0000000000600008        0x4 LONG 0x12345678

.igot.plt       0x0000000000600010        0x0 load address 0x0000000000400047
 .igot.plt      0x0000000000600010        0x0 main.o

.bss            0x0000000000600010       0x20 load address 0x0000000000400047
 *(.bss)
 .bss           0x0000000000600010        0x0 main.o
 .bss           0x0000000000600010        0x0 libh.a(helper.o)
 *(COMMON)
 COMMON         0x0000000000600010       0x20 main.o
                0x0000000000600010                cnt
                0x0000000000600018                buf
                [!provide]                        PROVIDE (unused_sym = 0x1)
                0x0000000000600030                end_of_bss = .

/DISCARD/
 *(.discard)
LOAD main.o
LOAD libh.a
OUTPUT(prog elf64-littleaarch64)
LOAD linker stubs
"""

CREF = r"""
Cross Reference Table

Symbol                                            File
_start                                            main.o
buf                                               main.o
                                                  libh.a(helper.o)
cnt                                               libh.a(helper.o)
                                                  main.o
counter                                           main.o
helper                                            libh.a(helper.o)
                                                  main.o
{long} main.o
"""

MEMORY_USAGE = """Memory region         Used Size  Region Size  %age Used
             rom:          71 B        64 KB      0.11%
             ram:          48 B         1 MB      0.00%
           empty:          0 GB         0 GB
            huge:          0 GB         1 GB      0.00%
"""

TRACE_OUT = """main.o
libh.a
"""

TRACE_ERR = """tarq: main.o: reference to helper
tarq: main.o: definition of cnt
tarq: libh.a(helper.o): definition of helper
tarq: libh.a(helper.o): definition of cnt
"""

NOCROSS_BASE = """SECTIONS
{
  .text : { *(.text) *(.text.*) }
  .rodata : { *(.ro1) *(.ro2) . = ALIGN(8); }
  .data : { *(.data) }
  .bss : { *(.bss) *(COMMON) }
  /DISCARD/ : { *(.discard) }
}
"""

# (name, command, the prohibited references reported as (object, place,
# from, symbol, to)).
NOCROSS_ROWS = [
    ('text and data', 'NOCROSSREFS(.text .data)',
     [('main.o', '.text+0x4', '.text', 'counter', '.data'),
      ('main.o', '.text+0x8', '.text', 'counter', '.data')]),
    ('data and text, either order', 'NOCROSSREFS(.data .text)',
     [('main.o', '.text+0x4', '.text', 'counter', '.data'),
      ('main.o', '.text+0x8', '.text', 'counter', '.data')]),
    ('to data from text', 'NOCROSSREFS_TO(.data .text)',
     [('main.o', '.text+0x4', '.text', 'counter', '.data'),
      ('main.o', '.text+0x8', '.text', 'counter', '.data')]),
    ('to text from data: none', 'NOCROSSREFS_TO(.text .data)', []),
    ('text and bss', 'NOCROSSREFS(.text .bss)',
     [('libh.a(helper.o)', '.text+0x0', '.text', 'buf', '.bss'),
      ('libh.a(helper.o)', '.text+0x4', '.text', 'buf', '.bss')]),
    ('unrelated sections', 'NOCROSSREFS(.rodata .bss)', []),
]


def prohibited_references(stderr):
    """(object, place, from, symbol, to) of each prohibited reference. The
    object is named on the message's own line, or, under an "in function"
    header, only in the header."""
    found = []
    header_object = None
    for line in stderr.splitlines():
        m = re.match(r"tarq: (\S+): in function `\S+':$", line)
        if m:
            header_object = m.group(1)
            continue
        m = re.match(r"(?:tarq: )?(?:(\S+):)?\((\S+)\): prohibited cross reference from (\S+) to `(\S+)' in (\S+)$",
                     line)
        if m:
            found.append((m.group(1) or header_object,) + m.groups()[1:])
    return found


def expand(text):
    return text.replace('{long}', LONG)


class MapFile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tt.tempdir()
        cls.dir = cls.tmp.name
        for name, text in (('main', MAIN), ('helper', HELPER), ('other', OTHER)):
            r, _ = tt.kiv_assemble(expand(text), cls.dir, name)
            assert r.returncode == 0, r.stderr
        tt.check([tt.tool('llvm-ar-14', 'llvm-ar'), 'rc', 'libh.a', 'helper.o', 'other.o'], cwd=cls.dir)
        tt.write_file(cls.dir, 'map.ld', SCRIPT)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def link(self, *options, script='map.ld', status=0):
        """Links in the scratch folder (names in the reports stay relative)."""
        r = tt.run([tt.TARQ, '-o', 'prog', '-T', script] + list(options) + ['main.o', 'libh.a'], cwd=self.dir)
        self.assertEqual(r.returncode, status, r.stderr)
        r.stderr = r.stderr.replace(tt.TARQ + ':', 'tarq:')
        return r

    def read(self, name):
        with open(os.path.join(self.dir, name)) as f:
            return f.read()

    def test_map_file(self):
        self.link('-Map', 'prog.map')
        self.assertEqual(self.read('prog.map'), expand(MAP))

    def test_map_on_standard_output(self):
        r = self.link('-M')
        self.assertEqual(r.stdout, expand(MAP))

    def test_map_then_cross_references(self):
        self.link('-Map', 'prog.map', '--cref')
        self.assertEqual(self.read('prog.map'), expand(MAP) + expand(CREF))

    def test_map_and_cross_references_on_standard_output(self):
        r = self.link('-M', '--cref')
        self.assertEqual(r.stdout, expand(MAP) + expand(CREF))

    def test_cross_references_on_standard_output(self):
        r = self.link('--cref')
        self.assertEqual(r.stdout, expand(CREF))

    def test_without_discarded_sections(self):
        self.link('-Map', 'prog.map', '--no-print-map-discarded')
        want = re.sub(r'\nDiscarded input sections\n\n[^\n]*\n', '', expand(MAP))
        self.assertNotEqual(want, expand(MAP))
        self.assertEqual(self.read('prog.map'), want)

    def test_memory_usage(self):
        r = self.link('--print-memory-usage')
        self.assertEqual(r.stdout, MEMORY_USAGE)

    def test_trace(self):
        r = self.link('-t', '-y', 'cnt', '--trace-symbol=helper')
        self.assertEqual((r.stdout, r.stderr), (TRACE_OUT, TRACE_ERR))

    def test_addresses_agree_with_output(self):
        """Every symbol line and every output section line of the map gives
        the address llvm-nm and llvm-readelf read from the program; also
        with --reduce-memory-overheads, where a section's symbols are found
        by walking the whole symbol table instead of its own list."""
        for options in ((), ('--reduce-memory-overheads',)):
            with self.subTest(options=options):
                self.link('-Map', 'prog.map', *options)
                self.check_addresses(self.read('prog.map'))

    def check_addresses(self, text):
        nm = tt.check([tt.LLVM_NM, '--defined-only', 'prog'], cwd=self.dir).stdout
        symbols = {l.split()[2]: int(l.split()[0], 16) for l in nm.splitlines() if len(l.split()) == 3}
        mapped = {m.group(2): int(m.group(1), 16)
                  for m in re.finditer(r'^ {16}0x([0-9a-f]{16}) {16}(\S+)$', text, re.M)}
        self.assertEqual(set(mapped), {'_start', 'helper', 'counter', LONG, 'cnt', 'buf'})
        for name, value in mapped.items():
            self.assertEqual(value, symbols.get(name), name)
        sections = {}
        for l in tt.check([tt.LLVM_READELF, '-SW', 'prog'], cwd=self.dir).stdout.splitlines():
            m = re.match(r'\s*\[\s*\d+\] (\S+)\s+\S+\s+([0-9a-f]{16}) [0-9a-f]+ ([0-9a-f]+)', l)
            if m and m.group(2) != '0' * 16:
                sections[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
        shown = {m.group(1): (int(m.group(2), 16), int(m.group(3), 16))
                 for m in re.finditer(r'^(\.\S+)\s+0x([0-9a-f]{16}) +0x([0-9a-f]+)', text, re.M)}
        self.assertTrue(sections)
        for name, place in sections.items():
            self.assertEqual(shown.get(name), place, name)

    def test_nocrossrefs(self):
        for name, command, reports in NOCROSS_ROWS:
            with self.subTest(name):
                tt.write_file(self.dir, 'nocross.ld', command + '\n' + NOCROSS_BASE)
                if os.path.exists(os.path.join(self.dir, 'prog')):
                    os.unlink(os.path.join(self.dir, 'prog'))
                r = self.link(script='nocross.ld', status=1 if reports else 0)
                found = prohibited_references(r.stderr)
                self.assertEqual(found, reports, r.stderr)
                self.assertEqual(os.path.exists(os.path.join(self.dir, 'prog')), not reports)


if __name__ == '__main__':
    unittest.main()
