"""End-to-end tests of stabs: the stab directives and --gstabs, with the
.stab/.stabstr sections read back by pyelftools and every 12-byte entry
decoded (string, type, other, description and the value after its
relocation); and the stabs of two objects merged by a tarq link."""
import os
import struct
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

N_FUN, N_SLINE, N_SO, N_LSYM, N_SOL = 36, 68, 100, 128, 132


def assemble(source, args=(), files=None):
    """Assembles t.s; returns (result, entries per stab section name) where
    an entry is (string, type, other, desc, value) and value is a number or
    (section name, offset) when relocated."""
    with tt.tempdir() as d:
        with open(os.path.join(d, 't.s'), 'w') as f:
            f.write(source)
        for name, text in (files or {}).items():
            with open(os.path.join(d, name), 'w') as f:
                f.write(text)
        r = tt.run([tt.KIV] + list(args) + ['-o', 't.o', 't.s'], cwd=d)
        if not os.path.exists(os.path.join(d, 't.o')):
            return r, None
        with open(os.path.join(d, 't.o'), 'rb') as f:
            return r, decode(ELFFile(f))


def decode(elf):
    sections = {}
    for section in elf.iter_sections():
        name = section.name
        if not name.startswith('.stab') and not name.startswith('.my') or name.endswith('str'):
            continue
        if name.startswith('.rela'):
            continue
        strings = elf.get_section_by_name(name + 'str').data()
        relocated = {}
        rela = elf.get_section_by_name('.rela' + name)
        if rela is not None:
            symtab = elf.get_section(rela['sh_link'])
            for reloc in rela.iter_relocations():
                symbol = symtab.get_symbol(reloc['r_info_sym'])
                target = elf.get_section(symbol['st_shndx']).name
                relocated[reloc['r_offset']] = (target, symbol['st_value'] + reloc['r_addend'])
        data = section.data()
        entries = []
        for offset in range(0, len(data), 12):
            stroff, typ, other, desc, value = struct.unpack('<IBBHI', data[offset:offset + 12])
            end = strings.index(b'\0', stroff)
            entries.append((strings[stroff:end].decode(), typ, other, desc,
                            relocated.get(offset + 8, value)))
        sections[name] = (entries, strings)
    return sections


class StabDirectives(unittest.TestCase):
    def test_header_and_strings(self):
        r, sections = assemble('.stabs "x",100,0,0,0\n.stabs "x",100,0,0,0\n')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        entries, strings = sections['.stab']
        # The header names the source file and counts the entries after it
        # and the bytes of the string table; equal strings are stored twice.
        self.assertEqual(strings, b'\0t.s\0x\0x\0')
        self.assertEqual(entries, [('t.s', 0, 0, 2, len(strings)),
                                   ('x', N_SO, 0, 0, 0), ('x', N_SO, 0, 0, 0)])

    # (row name, source, expected entries after the header, expected stderr)
    CASES = [
        ('.stabn keeps the low 16 bits of a large description', '.stabn 68,0,70000,0\n',
         [('', N_SLINE, 0, 4464, 0)],
         "t.s:1: Warning: .stabn: description field '11170' too big, try a different debug format\n"),
        ('.stabd refers to its own location', 'nop\n.stabd 68,0,5\n',
         [('', N_SLINE, 0, 5, ('.text', 4))], ''),
        ('.stabs value naming a symbol', 'nop\nnop\nf: nop\n.stabs "f:F1",36,0,3,f\n',
         [('f:F1', N_FUN, 0, 3, ('.text', 8))], ''),
        ('negative description', '.stabn 68,1,-1,7\n', [('', N_SLINE, 1, 0xffff, 7)], ''),
        ('missing string', '.stabs 100,0,0,0\n.stabn 68,0,1,0\n', [('', N_SLINE, 0, 1, 0)],
         't.s:1: Warning: .stabs: missing string\n'),
        ('missing comma after the string', '.stabs "x" 100,0,0,0\n.stabn 68,0,1,0\n',
         [('', N_SLINE, 0, 1, 0)], 't.s:1: Warning: .stabs: missing comma\n'),
        ('a statement ending early does not swallow the next line',
         '.stabs "x",100,0\n.stabn 68,0,1,0\n.stabd 68,0\n.stabn 68,0,2,0\n',
         [('', N_SLINE, 0, 1, 0), ('', N_SLINE, 0, 2, 0)],
         't.s:1: Warning: .stabs: missing comma\nt.s:3: Warning: .stabd: missing comma\n'),
        ('missing comma after the description', '.stabn 68,0,1 0\n.stabn 68,0,2,0\n',
         [('', N_SLINE, 0, 2, 0)], 't.s:1: Warning: .stabn: missing comma\n'),
    ]

    def test_entries(self):
        for row, source, expected, stderr in self.CASES:
            with self.subTest(row):
                r, sections = assemble(source)
                self.assertEqual((r.returncode, r.stderr.replace('t.s: Assembler messages:\n', '')),
                                 (0, stderr), row)
                entries, strings = sections['.stab']
                self.assertEqual(entries[0][1:4], (0, 0, len(entries) - 1), row)
                self.assertEqual(entries[0][4], len(strings), row)
                self.assertEqual(entries[1:], expected, row)

    def test_xstabs(self):
        r, sections = assemble('.xstabs ".mystab", "y",100,0,0,0\n')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertNotIn('.stab', sections)
        entries, strings = sections['.mystab']
        self.assertEqual(strings, b'\0t.s\0y\0')
        # Only sections named .stab... get their header counts filled in.
        self.assertEqual(entries, [('t.s', 0, 0, 0, 0), ('y', N_SO, 0, 0, 0)])
        r, _ = assemble('.xstabs ".mystab" "y",100,0,0,0\n')
        self.assertEqual(r.returncode, 1)
        self.assertIn('t.s:1: Error: comma missing in .xstabs\n', r.stderr)


class GeneratedStabs(unittest.TestCase):
    def test_lines_files_and_functions(self):
        source = ('\tnop\n'            # 1
                  '\tnop ; nop\n'      # 2: one line stab for the line
                  '.include "i.s"\n'   # 3
                  '\t.long 0\n'        # 4: directives get no line stab
                  '.func f\n'          # 5
                  'f:\tnop\n'          # 6
                  '\tret\n'            # 7
                  '.endfunc\n')        # 8
        r, sections = assemble(source, ['--gstabs'], {'i.s': '\tnop\n'})
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        entries, strings = sections['.stab']
        self.assertEqual(entries[1:], [
            ('t.s', N_SO, 0, 0, ('.text', 0)),
            ('', N_SLINE, 0, 1, ('.text', 0)),
            ('', N_SLINE, 0, 2, ('.text', 4)),
            ('i.s', N_SOL, 0, 0, ('.text', 12)),
            ('', N_SLINE, 0, 1, ('.text', 12)),
            ('void:t1=1', N_LSYM, 0, 0, 0),
            ('f:F1', N_FUN, 0, 6, ('.text', 20)),
            ('t.s', N_SOL, 0, 0, ('.text', 20)),
            # Inside a function line values are offsets from its start.
            ('', N_SLINE, 0, 6, 0),
            ('', N_SLINE, 0, 7, 4),
            ('', N_FUN, 0, 0, 8),
        ])
        self.assertEqual(entries[0][3:], (len(entries) - 1, len(strings)))

    def test_gstabs_plus_names_the_directory_first(self):
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write('nop\n')
            r = tt.run([tt.KIV, '--gstabs+', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            with open(os.path.join(d, 't.o'), 'rb') as f:
                entries, _ = decode(ELFFile(f))['.stab']
            directory = os.path.realpath(d)
            self.assertEqual([e[:2] for e in entries[1:]],
                             [(directory + '/', N_SO), ('t.s', N_SO), ('', N_SLINE)])


N_BINCL, N_EINCL, N_EXCL = 130, 162, 194

# Two objects with the same header file between N_BINCL and N_EINCL, a type
# string both use, and functions; b.o's `dropped` lies in a section the
# script discards.
LINK_SOURCES = {
    'a': '.text\n.globl _start\n_start:\n'
         '.stabs "_start:F1",36,0,0,_start\n'
         '.stabs "h.h",130,0,0,0\n.stabs "pair:t2=s8;",128,0,0,0\n.stabs "h.h",162,0,0,0\n'
         '.stabs "int:t1=r1;0;1;",128,0,0,0\n'
         '  mov x0, #0\n  mov x8, #93\n  svc #0\n',
    'b': '.section .text.drop,"ax",%progbits\ndropped:\n  ret\n'
         '.stabs "dropped:F1",36,0,0,dropped\n.stabs "",36,0,0,4\n'
         '.text\n.globl kept\nkept:\n  ret\n'
         '.stabs "kept:F1",36,0,0,kept\n'
         '.stabs "h.h",130,0,0,0\n.stabs "pair:t2=s8;",128,0,0,0\n.stabs "h.h",162,0,0,0\n'
         '.stabs "int:t1=r1;0;1;",128,0,0,0\n',
}

LINK_SCRIPT = """ENTRY(_start)
SECTIONS {
  . = 0x400000;
  .text : { *(.text) }
  /DISCARD/ : { *(.text.drop) }
  .stab 0 : { *(.stab) }
  .stabstr 0 : { *(.stabstr) }
}
"""


def assemble_link_sources(d):
    """Assembles LINK_SOURCES in D with kiv; the objects' names, relative to D."""
    objs = []
    for name, text in LINK_SOURCES.items():
        tt.write_file(d, name + '.s', text)
        tt.check([tt.KIV, '-o', name + '.o', name + '.s'], cwd=d)
        objs.append(name + '.o')
    return objs


class StabsLink(unittest.TestCase):
    """tarq merges the inputs' stabs: one header for the whole output, one
    string table with each string once, a header file's stabs kept only
    the first time (later copies leave one N_EXCL entry), and no stabs of
    functions whose code was discarded; the values are the linked
    addresses."""

    def test_merged(self):
        with tt.tempdir() as d:
            objs = assemble_link_sources(d)
            tt.write_file(d, 'link.t', LINK_SCRIPT)
            r = tt.run([tt.TARQ, '-T', 'link.t', '-o', 'out'] + objs, cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            with open(os.path.join(d, 'out'), 'rb') as f:
                elf = ELFFile(f)
                entries, strings = decode(elf)['.stab']
                symbols = {s.name: s['st_value'] for s in elf.get_section_by_name('.symtab').iter_symbols()}
                stab_link = elf.get_section(elf.get_section_by_name('.stab')['sh_link']).name
        self.assertEqual(stab_link, '.stabstr')
        texts = [t for t in strings.split(b'\0')[1:-1]]
        self.assertEqual(len(texts), len(set(texts)), strings)
        self.assertEqual(entries, [
            ('a.s', 0, 0, len(entries) - 1, len(strings)),
            ('_start:F1', N_FUN, 0, 0, symbols['_start']),
            ('h.h', N_BINCL, 0, 0, entries[2][4]),
            ('pair:t2=s8;', N_LSYM, 0, 0, 0),
            ('h.h', N_EINCL, 0, 0, 0),
            ('int:t1=r1;0;1;', N_LSYM, 0, 0, 0),
            ('kept:F1', N_FUN, 0, 0, symbols['kept']),
            ('h.h', N_EXCL, 0, 0, entries[2][4]),
            ('int:t1=r1;0;1;', N_LSYM, 0, 0, 0),
        ])

    def test_relocatable_output(self):
        # In a relocatable output the relocations of the kept entries follow
        # them to their new places.
        with tt.tempdir() as d:
            objs = assemble_link_sources(d)
            r = tt.run([tt.TARQ, '-r', '-o', 'out.o'] + objs, cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            with open(os.path.join(d, 'out.o'), 'rb') as f:
                entries, _ = decode(ELFFile(f))['.stab']
        functions = [(e[0], e[4]) for e in entries if e[1] == N_FUN]
        self.assertEqual([name for name, _ in functions], ['_start:F1', 'dropped:F1', '', 'kept:F1'])
        self.assertEqual(functions[0][1], ('.text', 0))
        self.assertEqual(functions[1][1][0], '.text.drop')
        self.assertEqual(functions[2][1], 4)
        self.assertEqual(functions[3][1][0], '.text')
        self.assertNotEqual(functions[3][1], ('.text', 0))


if __name__ == '__main__':
    unittest.main()
