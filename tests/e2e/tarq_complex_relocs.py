#!/usr/bin/env python3
"""tarq's complex relocations: a symbol of type STT_RELC or STT_SRELC names
an expression in prefix form, and a relocation against it gets the
expression's value.  No assembler here writes such symbols, so the test
crafts them: llvm-mc writes 64-bit data words against undefined symbols
whose names are the expressions, and the test turns those symbols' type
into STT_RELC (8) or STT_SRELC (9) in the object's symbol table.  Each row's
expected value is computed here from the output's symbols and sections
(pyelftools).  Broken expressions stop the link with their message.

In position-independent output (-pie, -static-pie, -shared, and -r then
-pie) an expression symbol is the link's own, never a dynamic symbol or
record: a constant or a difference of two addresses is written as it is,
and an absolute field whose expression holds an address, which no dynamic
record can move, is refused as other such fields are.  One table over the
targets (AArch64 and ARM in both byte orders, x86-64, i386), the output kinds
and the three forms; position-dependent outputs get every form's value."""
import concurrent.futures
import io
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

try:
    from elftools.elf.elffile import ELFFile
    from elftools.elf.relocation import RelocationSection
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
            at = symtab['sh_offset'] + i * symtab['sh_entsize'] + (4 if elf.elfclass == 64 else 12)  # st_info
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
            # One frame a level: nesting as deep as the text allows would
            # overflow a small stack.
            ('~' * 4000 + '#1', 'complex symbol nested too deeply'),
        ]
        with tt.tempdir() as d:
            for i, (expression, message) in enumerate(rows):
                obj = crafted_object(d, 'bad%d' % i, [expression], [STT_RELC])
                r = tt.run([tt.TARQ, '-static', '-o', os.path.join(d, 'bad'), obj])
                name = expression if len(expression) < 40 else expression[:20] + '...'
                self.assertEqual(r.returncode, 1, name)
                self.assertIn(message, r.stderr, name)
                self.assertNotIn('Sanitizer', r.stderr, name)


# (row, llvm-mc triple, tarq emulation, data directive, word size, byte order)
PIC_TARGETS = [
    ('aarch64', 'aarch64-linux-gnu', 'aarch64linux', '.xword', 8, 'little'),
    ('aarch64_be', 'aarch64_be-linux-gnu', 'aarch64linuxb', '.xword', 8, 'big'),
    ('arm', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', '.word', 4, 'little'),
    ('armeb', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', '.word', 4, 'big'),
    ('x86_64', 'x86_64-linux-gnu', 'elf_x86_64', '.quad', 8, 'little'),
    ('i386', 'i386-linux-gnu', 'elf_i386', '.long', 4, 'little'),
]
# (output kind, tarq options, position-independent)
PIC_KINDS = [
    ('-static', ['-static'], False),
    ('-no-pie', ['-no-pie'], False),
    ('-pie', ['-pie'], True),
    ('-static-pie', ['-static', '-pie', '--no-dynamic-linker'], True),
    ('-shared', ['-shared'], True),
    ('-r then -pie', ['-pie'], True),
]
# (form, expression, value from the output's symbols and the word's address)
PIC_FORMS = [
    ('address', '+:s3:foo:#10', lambda symbols, dot: symbols['foo'] + 0x10),
    # The script sets _end from the location counter: an address too.
    ('script address', '+:s4:_end:#10', lambda symbols, dot: symbols['_end'] + 0x10),
    ('constant', '<<:#1:#4', lambda symbols, dot: 16),
    ('difference', '-:.:s3:foo', lambda symbols, dot: dot - symbols['foo']),
]
REFUSED = "against `%s' can not be used when making a shared object"


def word_at(elf, address, size, order):
    for s in elf.iter_sections():
        if s['sh_type'] == 'SHT_PROGBITS' and s['sh_addr'] <= address < s['sh_addr'] + s['sh_size']:
            at = address - s['sh_addr']
            return int.from_bytes(s.data()[at:at + size], order)
    raise AssertionError('address %#x not in the output' % address)


def dynamic_records(elf):
    """The dynamic relocations of ELF that are empty or lie in its data, and
    its dynamic symbols other than the ones any output has."""
    found = []
    data = elf.get_section_by_name('.data')
    for s in elf.iter_sections():
        if isinstance(s, RelocationSection) and s['sh_flags'] & 2:  # SHF_ALLOC: dynamic
            for r in s.iter_relocations():
                if r['r_info_type'] == 0 or data['sh_addr'] <= r['r_offset'] < data['sh_addr'] + data['sh_size']:
                    found.append((s.name, r['r_offset'], r['r_info_type']))
    dynsym = elf.get_section_by_name('.dynsym')
    found += [sym.name for sym in (dynsym.iter_symbols() if dynsym else ()) if sym.name not in ('', '_start', 'foo', 'w0')]
    return found


def pic_object(d, row, triple, directive, expression):
    """An object whose data word is relocated against EXPRESSION, an
    expression symbol (llvm-mc writes an undefined symbol of that name; its
    type becomes STT_RELC)."""
    text = ('.text\n.globl _start\n_start:\n  nop\n.globl foo\nfoo:\n  nop\n'
            '.data\n.globl w0\nw0: %s "%s"\n' % (directive, expression))
    name = '%s-%d' % (row, [f[1] for f in PIC_FORMS].index(expression))
    src = tt.write_file(d, name + '.s', text)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', src, '-o', obj])
    set_symbol_types(obj, {expression: STT_RELC})
    return obj


class PositionIndependentOutput(unittest.TestCase):
    def test_every_target_kind_and_form(self):
        d = tt.lasting_tempdir()
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda target: self.one_target(d, *target), PIC_TARGETS))
        failures = [f for target_failures, _ in results for f in target_failures]
        self.assertEqual(sum(n for _, n in results), len(PIC_TARGETS) * len(PIC_KINDS) * len(PIC_FORMS))
        self.assertEqual(failures, [], '\n'.join(failures))

    def one_target(self, d, row, triple, emulation, directive, size, order):
        failures, compared = [], 0
        for form, expression, expected in PIC_FORMS:
            obj = pic_object(d, row, triple, directive, expression)
            for kind, options, pic in PIC_KINDS:
                name = '%s %s %s' % (row, kind, form)
                out = os.path.join(d, name.replace(' ', '_'))
                inputs = [obj]
                if kind.startswith('-r'):
                    inputs = [out + '.r.o']
                    tt.check([tt.TARQ, '-m', emulation, '-r', '-o', inputs[0], obj])
                r = tt.run([tt.TARQ, '-m', emulation] + options + ['-o', out] + inputs, errors='replace')
                if pic and form.endswith('address'):
                    if r.returncode != 1 or os.path.exists(out) or REFUSED % expression not in r.stderr:
                        failures.append('%s: status %d, want the refusal\n%s' % (name, r.returncode, r.stderr[-800:]))
                    compared += 1
                    continue
                if r.returncode != 0:
                    failures.append('%s: status %d\n%s' % (name, r.returncode, r.stderr[-800:]))
                    continue
                with open(out, 'rb') as f:
                    elf = ELFFile(io.BytesIO(f.read()))
                symbols = {s.name: s['st_value'] for s in elf.get_section_by_name('.symtab').iter_symbols()}
                dot = symbols['w0']
                got, want = word_at(elf, dot, size, order), expected(symbols, dot) & ((1 << 8 * size) - 1)
                if got != want:
                    failures.append('%s: word %#x, want %#x' % (name, got, want))
                # No dynamic record (not even an empty one) or symbol
                # stands for the expression.
                dynamic = dynamic_records(elf)
                if dynamic:
                    failures.append('%s: dynamic records or symbols %r' % (name, dynamic))
                compared += 1
        return failures, compared


if __name__ == '__main__':
    unittest.main()
