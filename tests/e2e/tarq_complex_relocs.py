#!/usr/bin/env python3
"""tarq's complex relocations: a symbol of type STT_RELC or STT_SRELC names
an expression in prefix form, and a relocation against it gets the
expression's value.  No assembler here writes such symbols, so the test
crafts them: llvm-mc writes 64-bit data words against undefined symbols
whose names are the expressions, and the test turns those symbols' type
into STT_RELC (8) or STT_SRELC (9) in the object's symbol table.  Each row's
expected value is computed here from the output's symbols and sections
(pyelftools).  Broken expressions stop the link with their message."""
import io
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

try:
    from elftools.elf.elffile import ELFFile
except ImportError:
    raise RuntimeError('pyelftools is missing (Debian package python3-pyelftools)')

STT_RELC, STT_SRELC = 8, 9
M64 = (1 << 64) - 1

# expression, symbol type, expected value (from the output's symbols, its
# sections and the word's own address)
ROWS = [
    ('+:s3:foo:#10', STT_RELC, lambda o, dot: o.sym('foo') + 0x10),
    ('S5:.text', STT_RELC, lambda o, dot: o.section('.text')[0]),
    ('S9:.text.end', STT_RELC, lambda o, dot: sum(o.section('.text'))),
    ('s5:.text', STT_RELC, lambda o, dot: o.section('.text')[0]),
    ('s5:inner', STT_RELC, lambda o, dot: o.sym('inner')),
    ('-:.:s3:foo', STT_RELC, lambda o, dot: (dot - o.sym('foo')) & M64),
    ('>>:#ffffffffffffff00:#4', STT_SRELC, lambda o, dot: (-16) & M64),
    ('>>:#ffffffffffffff00:#4', STT_RELC, lambda o, dot: 0x0ffffffffffffff0),
    ('<:#1:#2', STT_RELC, lambda o, dot: 1),
    ('<=:#2:#2', STT_RELC, lambda o, dot: 1),
    ('<<:#1:#4', STT_RELC, lambda o, dot: 16),
    ('<:#ffffffffffffffff:#1', STT_SRELC, lambda o, dot: 1),
    ('<:#ffffffffffffffff:#1', STT_RELC, lambda o, dot: 0),
    ('/:#ffffffffffffff00:#10', STT_SRELC, lambda o, dot: (-16) & M64),
    ('%:#f:#4', STT_RELC, lambda o, dot: 3),
    ('*:#3:#5', STT_RELC, lambda o, dot: 15),
    ('&&:#1:#0', STT_RELC, lambda o, dot: 0),
    ('||:#0:#3', STT_RELC, lambda o, dot: 1),
    ('!=:#3:#3', STT_RELC, lambda o, dot: 0),
    ('==:#3:#3', STT_RELC, lambda o, dot: 1),
    ('>=:#2:#3', STT_RELC, lambda o, dot: 0),
    ('>:#3:#2', STT_RELC, lambda o, dot: 1),
    ('^:#ff:#f', STT_RELC, lambda o, dot: 0xf0),
    ('|:#f0:#f', STT_RELC, lambda o, dot: 0xff),
    ('&:#f0:#3c', STT_RELC, lambda o, dot: 0x30),
    ('0-:#5', STT_RELC, lambda o, dot: (-5) & M64),
    ('~:#0', STT_RELC, lambda o, dot: M64),
    ('!:#0', STT_RELC, lambda o, dot: 1),
    ('!:#7', STT_RELC, lambda o, dot: 0),
    # A zero divisor and an oversized shift do not trap.
    ('/:#5:#0', STT_RELC, lambda o, dot: 0),
    ('<<:#1:#40', STT_RELC, lambda o, dot: 0),
]

PROGRAM = '''
.text
.globl _start
_start:
    mov x8, #93
    svc #0
inner:
    ret
.globl foo
foo:
    ret
.data
'''


def word_label(i):
    return 'w%d' % i


def source(expressions):
    return PROGRAM + ''.join('%s: .xword "%s"\n' % (word_label(i), e) for i, e in enumerate(expressions))


def set_symbol_types(path, types):
    """Gives each named symbol of the object at PATH its type (the low four
    bits of st_info)."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    elf = ELFFile(io.BytesIO(bytes(data)))
    symtab = elf.get_section_by_name('.symtab')
    found = set()
    for i, sym in enumerate(symtab.iter_symbols()):
        if sym.name in types:
            at = symtab['sh_offset'] + i * symtab['sh_entsize'] + 4  # st_info of an ELF64 symbol
            data[at] = (data[at] & 0xf0) | types[sym.name]
            found.add(sym.name)
    assert found == set(types), 'symbols not found: %r' % (set(types) - found)
    with open(path, 'wb') as f:
        f.write(data)


class Output:
    def __init__(self, path):
        with open(path, 'rb') as f:
            self.elf = ELFFile(io.BytesIO(f.read()))
        self.symbols = {s.name: s['st_value'] for s in self.elf.get_section_by_name('.symtab').iter_symbols()}

    def sym(self, name):
        assert name in self.symbols, 'no symbol ' + name
        return self.symbols[name]

    def section(self, name):
        s = self.elf.get_section_by_name(name)
        assert s is not None, 'no section ' + name
        return s['sh_addr'], s['sh_size']

    def xword(self, address):
        for s in self.elf.iter_sections():
            if s['sh_type'] == 'SHT_PROGBITS' and s['sh_addr'] <= address < s['sh_addr'] + s['sh_size']:
                at = address - s['sh_addr']
                return struct.unpack('<Q', s.data()[at:at + 8])[0]
        raise AssertionError('address %#x not in the output' % address)


def crafted_object(d, name, expressions, types):
    src = tt.write_file(d, name + '.s', source(expressions))
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', src, '-o', obj])
    set_symbol_types(obj, dict(zip(expressions, types)))
    return obj


class ComplexRelocations(unittest.TestCase):
    def test_values(self):
        # A name can carry one type only: rows of the same expression with
        # both types go into two objects.
        with tt.tempdir() as d:
            halves = ([], [])
            for i, row in enumerate(ROWS):
                halves[row[0] in [r[0] for r in ROWS[:i]]].append((i, row))
            for n, half in enumerate(halves):
                expressions = [row[0] for _, row in half]
                obj = crafted_object(d, 'c%d' % n, expressions, [row[1] for _, row in half])
                out = os.path.join(d, 'out%d' % n)
                r = tt.run([tt.TARQ, '-static', '-o', out, obj])
                self.assertEqual(r.returncode, 0, r.stderr)
                o = Output(out)
                for j, (_, (expression, kind, expected)) in enumerate(half):
                    dot = o.sym(word_label(j))
                    name = '%s (%s)' % (expression, 'SRELC' if kind == STT_SRELC else 'RELC')
                    self.assertEqual(o.xword(dot), expected(o, dot), name)

    def test_broken_expressions_stop_the_link(self):
        rows = [  # expression, message
            ('s7:nothere', 'undefined symbol reference in complex symbol: nothere'),
            ('S7:.nosect', 'undefined section reference in complex symbol: .nosect'),
            ('?:#1', "unknown operator '?' in complex symbol"),
            ('s99:short', ''),
            ('+:#1', ''),
        ]
        with tt.tempdir() as d:
            for i, (expression, message) in enumerate(rows):
                obj = crafted_object(d, 'bad%d' % i, [expression], [STT_RELC])
                r = tt.run([tt.TARQ, '-static', '-o', os.path.join(d, 'bad'), obj])
                self.assertEqual(r.returncode, 1, expression)
                self.assertIn(message, r.stderr, expression)
                self.assertNotIn('Sanitizer', r.stderr, expression)


if __name__ == '__main__':
    unittest.main()
