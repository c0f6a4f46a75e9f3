"""End-to-end tests of literal pools, mapping symbols and the target's own
directives: what each LDR =value loads, the $x/$d symbols of mixed code and
data, a program using literal pools running under qemu, and the directives'
messages."""
import os
import re
import struct
import sys
import unittest

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LOADS = '''\t.text
\t.globl f
f:
\tldr x0, =0x1234567887654321
\tldr x1, =0x123456789abcdef0
\tldr x2, =0x1234567887654321
\tldr w3, =0x12345678
\tldr w4, =0x87654321
\tldr x5, =0x7fffffff12345
\tldr x6, =sym
\tldr x7, =sym+8
\tldr x8, =sym+16
\tldr x9, =sym+8
\tldr x10, =0x3ff0000000000001
\tldr w11, =0x3f800001
\tret
\t.ltorg
g:
\tldr x0, =0x1234567887654321
\tldr w1, =other
\tret
'''


def read_object(path):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        text = elf.get_section_by_name('.text').data()
        relocs = {}
        symtab = elf.get_section_by_name('.symtab')
        for sec in elf.iter_sections():
            if isinstance(sec, RelocationSection) and sec.name == '.rela.text':
                for r in sec.iter_relocations():
                    sym = symtab.get_symbol(r['r_info_sym'])
                    relocs[r['r_offset']] = (r['r_info_type'], sym.name, r['r_addend'])
        maps = [(s.name, s['st_value'], s['st_shndx']) for s in symtab.iter_symbols()
                if s.name.startswith('$')]
        shndx = {i: s.name for i, s in enumerate(elf.iter_sections())}
    return text, relocs, maps, shndx


def literal_loads(text, relocs):
    """For every literal load: its offset, the bytes it loads and the
    relocation on them (pool placement differs between assemblers, what is
    loaded must not)."""
    out = []
    for pc in range(0, len(text) - 3, 4):
        word = struct.unpack_from('<I', text, pc)[0]
        if word & 0x3b000000 != 0x18000000:
            continue
        opc, vector = word >> 30, (word >> 26) & 1
        size = (4 << opc) if vector else (8 if opc == 1 else 4)
        imm = (word >> 5) & 0x7ffff
        if imm & 0x40000:
            imm -= 0x80000
        target = pc + imm * 4
        out.append((pc, text[target:target + size].hex(), relocs.get(target)))
    return out


def assemble(d, name, source, ours=True, args=()):
    src = os.path.join(d, name + '.s')
    with open(src, 'w') as f:
        f.write(source)
    obj = os.path.join(d, name + ('.o' if ours else '.ref.o'))
    if ours:
        r = tt.run([tt.KIV] + list(args) + ['-o', obj, src])
    else:
        r = tt.run([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', '-o', obj, src])
    if r.returncode != 0:
        raise AssertionError('assembly failed:\n' + r.stderr)
    return obj


class LiteralPools(unittest.TestCase):
    def test_loads_match_reference(self):
        with tt.tempdir() as d:
            ours = literal_loads(*read_object(assemble(d, 'a', LOADS))[:2])
            ref = literal_loads(*read_object(assemble(d, 'a', LOADS, ours=False))[:2])
            self.assertEqual(len(ours), 14)
            # Pools are laid out differently; compare what each load reads.
            for row_ours, row_ref in zip(ours, ref):
                self.assertEqual(row_ours[1:], row_ref[1:], 'load at %#x' % row_ours[0])

    def test_pool_sharing_and_sizes(self):
        src = ('\t.text\n\tldr x0, =0x1234\n\tldr x1, =0x1234\n\tldr w2, =0x1234\n'
               '\tldr q3, =0x1234\n\tldr x4, =sym+8\n\tldr x5, =sym+16\n\tldr x6, =sym+8\n')
        with tt.tempdir() as d:
            text, relocs, _, _ = read_object(assemble(d, 'p', src))
            loads = literal_loads(text, relocs)
            target = lambda i: loads[i][0] + ((struct.unpack_from('<I', text, loads[i][0])[0]
                                               >> 5) & 0x7ffff) * 4
            cases = [
                ('equal 8-byte constants share a slot', target(0) == target(1)),
                ('a 4-byte load uses its own pool', target(2) != target(0)),
                ('4-byte entries come first', target(2) < target(0)),
                ('the 16-byte entry is 16-byte aligned', target(3) % 16 == 0),
                ('different addends take different slots', target(4) != target(5)),
                ('equal symbol and addend share a slot', target(4) == target(6)),
                ('the q load reads a 16-byte value', loads[3][1] == '3412' + '00' * 14),
            ]
            for name, ok in cases:
                self.assertTrue(ok, name)

    def test_big_numbers_fill_16_byte_slots(self):
        # Big numbers are never shared: each load gets its own slot.
        value = '0x112233445566778899aabbccddeeff00'
        src = '\t.text\n\tldr q0, =%s\n\tldr q1, =%s\n' % (value, value)
        with tt.tempdir() as d:
            text, relocs, _, _ = read_object(assemble(d, 'b', src))
            loads = literal_loads(text, relocs)
        want = bytes.fromhex(value[2:])[::-1].hex()
        self.assertEqual([v for _, v, _ in loads], [want, want])
        self.assertNotEqual(loads[0][0] + ((struct.unpack_from('<I', text, 0)[0] >> 5) & 0x7ffff) * 4,
                            4 + ((struct.unpack_from('<I', text, 4)[0] >> 5) & 0x7ffff) * 4)

    def test_pools_follow_their_subsection(self):
        # Without .ltorg each pool lands at the end of the subsection whose
        # loads collected it.
        src = ('\t.text 1\n\tldr x0, =0x1111\n\t.text 0\n\tldr x1, =0x2222\n\tnop\n')
        with tt.tempdir() as d:
            text, relocs, _, _ = read_object(assemble(d, 's', src))
            loads = literal_loads(text, relocs)
            values = {pc: v for pc, v, _ in loads}
            self.assertEqual(values[0], '2222' + '00' * 6, 'subsection 0 load')
            self.assertEqual(len(loads), 2)

    def test_full_pool_and_fresh_pool_after_ltorg(self):
        body = ''.join('\tldr x0, =%d\n' % i for i in range(1025))
        with tt.tempdir() as d:
            with open(os.path.join(d, 'f.s'), 'w') as f:
                f.write('\t.text\n' + body)
            r = tt.run([tt.KIV, '-o', 'f.o', 'f.s'], cwd=d)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn('f.s:1026: Error: literal pool insertion failed', r.stderr)
            self.assertEqual(r.stderr.count('Error:'), 1, r.stderr)
            # After .ltorg the same loads fit again.
            lines = body.splitlines(True)
            with open(os.path.join(d, 'g.s'), 'w') as f:
                f.write('\t.text\n' + ''.join(lines[:1000]) + '\t.ltorg\n' + ''.join(lines[1000:]))
            r = tt.run([tt.KIV, '-o', 'g.o', 'g.s'], cwd=d)
            self.assertEqual(r.returncode, 0, r.stderr)
            text, relocs, _, _ = read_object(os.path.join(d, 'g.o'))
            loads = literal_loads(text, relocs)
            self.assertEqual(loads[1024][1], struct.pack('<Q', 1024).hex())


PROGRAM_ASM = '''\t.text
\t.globl values
// values(i): the i-th constant, loaded from a literal pool.
values:
\tadr x9, table
\tldr x9, [x9, x0, lsl #3]
\tbr x9
one:
\tldr x0, =0x123456789abcdef0
\tret
two:
\tldr w0, =0xdeadbeef
\tret
\t.ltorg
three:
\tldr x0, =message
\tret
four:
\tldrsw x0, =-5
\tret
\t.p2align 3
table:
\t.xword one, two, three, four
\t.section .rodata.str1.1,"aMS",@progbits,1
message:
\t.asciz "from the pool"
'''

PROGRAM_C = r'''#include <stdio.h>
long values(int i);
int main(void) {
  printf("%lx\n", values(0));
  printf("%lx\n", values(1));
  printf("%s\n", (const char *)values(2));
  printf("%ld\n", values(3));
  return 0;
}
'''


class Program(unittest.TestCase):
    def test_program_with_literal_pools_runs(self):
        with tt.tempdir() as d:
            obj = assemble(d, 'values', PROGRAM_ASM)
            with open(os.path.join(d, 'main.c'), 'w') as f:
                f.write(PROGRAM_C)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', '-o',
                      os.path.join(d, 'main.o'), os.path.join(d, 'main.c')])
            exe = os.path.join(d, 'prog')
            tt.static_link_ref([os.path.join(d, 'main.o'), obj], exe)
            r = tt.qemu_run(exe)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(r.stdout, '123456789abcdef0\ndeadbeef\nfrom the pool\n-5\n')


MAPPING = '''\t.text
f:
\tadd x0, x0, x1
\t.word 7
\tadd x0, x0, x1
\t.xword 9
\t.inst 0xd503201f
\tret
\t.section .foo,"a"
\t.word 3
\tadd x0, x0, x1
\t.section .bar,"a"
\t.word 3
'''


class MappingSymbols(unittest.TestCase):
    def test_mapping_symbols_match_reference_in_code(self):
        # The reference numbers its mapping symbols ("$x.0") and marks data
        # in every section; ours are plain "$x"/"$d" and a section with data
        # only and no code needs none, so those are compared by position in
        # the sections holding instructions.
        with tt.tempdir() as d:
            _, _, ours, names = read_object(assemble(d, 'm', MAPPING))
            _, _, ref, ref_names = read_object(assemble(d, 'm', MAPPING, ours=False))
            norm = lambda maps, n: sorted((n[ndx], re.sub(r'\..*', '', name), value)
                                          for name, value, ndx in maps if n[ndx] != '.bar')
            self.assertEqual(norm(ours, names), norm(ref, ref_names))
            self.assertFalse([m for m in ours if names[m[2]] == '.bar'], 'data-only section')

    def test_redundant_and_trailing_symbols_are_pruned(self):
        cases = [
            ('data at the end of a code section keeps its $d', '\tnop\n\t.word 1\n',
             [('$x', 0), ('$d', 4)]),
            ('code at the very end leaves no trailing symbol', '\tnop\n\t.word 1\n\t.p2align 3\n',
             [('$x', 0), ('$d', 4)]),
            ('data ending a later subsection keeps its $d',
             '\t.text 1\n\tnop\n\t.word 5\n\t.text 0\n\tnop\n',
             [('$x', 0), ('$x', 4), ('$d', 8)]),
        ]
        with tt.tempdir() as d:
            for i, (name, body, want) in enumerate(cases):
                _, _, maps, names = read_object(assemble(d, 'c%d' % i, '\t.text\n' + body))
                got = sorted((n, v) for n, v, ndx in maps if names[ndx] == '.text')
                self.assertEqual(got, sorted(want), name)


    def test_data_before_code_of_a_later_subsection(self):
        # The section's first frag decides whether data came before the
        # code, whatever subsection the code is in.
        source = '\t.data\n\t.byte 1\n\t.subsection 1\n\tnop\n'
        with tt.tempdir() as d:
            _, _, ours, names = read_object(assemble(d, 's', source))
            _, _, ref, ref_names = read_object(assemble(d, 's', source, ours=False))
        norm = lambda maps, n: sorted((re.sub(r'\..*', '', name), value)
                                      for name, value, ndx in maps if n[ndx] == '.data')
        self.assertEqual(norm(ours, names), [('$d', 0), ('$x', 1)])
        self.assertEqual(norm(ours, names), norm(ref, ref_names))

    def test_code_after_leb128_cycle_padding_stays_code(self):
        # The LEB128 here bounces between one and two bytes until a run of
        # padding is put behind the alignment; the two assemblers settle on
        # different layouts, so what is compared is the kind of mapping
        # symbol that covers each label.
        source = ('\t.text\nf: nop\n\t.byte 0,0,0\n\t.uleb128 b - a\na: .space 126\n'
                  '\t.p2align 2\nb: ret\n\tnop\n')

        def kinds(path):
            with open(path, 'rb') as f:
                symtab = ELFFile(f).get_section_by_name('.symtab')
                symbols = [(s.name, s['st_value']) for s in symtab.iter_symbols()]
            maps = sorted((value, name[:2]) for name, value in symbols if name[:2] in ('$x', '$d'))
            covering = lambda at: [kind for value, kind in maps if value <= at][-1]
            return {name: covering(value) for name, value in symbols if name in ('f', 'a', 'b')}
        with tt.tempdir() as d:
            ours = kinds(assemble(d, 'l', source))
            ref = kinds(assemble(d, 'l', source, ours=False))
        self.assertEqual(ours, {'f': '$x', 'a': '$d', 'b': '$x'})
        self.assertEqual(ours, ref)

    # The zero bytes in front of the NOP padding are marked as data.
    def test_zero_bytes_before_code_padding_are_data(self):
        with tt.tempdir() as d:
            _, _, maps, names = read_object(
                assemble(d, 'z', '\t.text\n\tnop\n\t.byte 1, 2\n\t.p2align 3\n\tnop\n'))
            got = sorted((n, v) for n, v, ndx in maps if names[ndx] == '.text')
            self.assertEqual(got, [('$d', 4), ('$d', 6), ('$x', 0), ('$x', 8)])


class Directives(unittest.TestCase):
    def test_messages(self):
        cases = [
            ('.inst needs constants', '\t.inst sym, 1\n', 'Error: constant expression required'),
            ('.variant_pcs needs a name', '\t.variant_pcs\n',
             'Error: Missing symbol name in directive'),
            ('.req needs the alias form', '\t.req x0\n', 'Error: invalid syntax for .req directive'),
            ('a known modifier on .word', '\t.word sym:lo12:\n',
             'Error: unimplemented relocation suffix'),
            ('an unknown modifier on .word', '\t.word sym:bogus:\n',
             'Error: unrecognized relocation suffix'),
            ('a non-constant literal', '\tldr x0, =sym+other\n', 'constant expression expected'),
        ]
        with tt.tempdir() as d:
            for i, (name, src, message) in enumerate(cases):
                path = os.path.join(d, 'e%d.s' % i)
                with open(path, 'w') as f:
                    f.write('\t.text\n' + src)
                r = tt.run([tt.KIV, '-o', os.path.join(d, 'e.o'), path])
                self.assertNotEqual(r.returncode, 0, name)
                self.assertIn(message, r.stderr, name)

    def test_directive_output(self):
        src = ('\t.text\n\t.variant_pcs f\nf:\n\t.byte 1\n\t.inst 0xd503201f\n'
               '\t.tlsdesccall tv\n\tblr x1\n\tadrp x0, _GLOBAL_OFFSET_TABLE_\n'
               '\tadrp x1, _GLOBAL_OFFSET_TABLE_\n\t.byte 2\n\t.even\n\t.byte 3\n'
               '\t.data\n\t.word 1, 2\n\t.xword sym\n\t.bss\n\t.zero 8\n')
        for endian in ('-EL', '-EB'):
            with tt.tempdir() as d:
                obj = assemble(d, 'd', src, args=[endian])
                with open(obj, 'rb') as fh:
                    elf = ELFFile(fh)
                    text = elf.get_section_by_name('.text').data()
                    data = elf.get_section_by_name('.data').data()
                    bss = elf.get_section_by_name('.bss')
                    symtab = elf.get_section_by_name('.symtab')
                    got = symtab.get_symbol_by_name('_GLOBAL_OFFSET_TABLE_')
                    rela = elf.get_section_by_name('.rela.text')
                    relocs = [(r['r_offset'], r['r_info_type']) for r in rela.iter_relocations()]
                    data_relocs = [(r['r_offset'], r['r_info_type'])
                                   for r in elf.get_section_by_name('.rela.data').iter_relocations()]
                pack = '>I' if endian == '-EB' else '<I'
                cases = [
                    ('.inst stays little-endian after word padding',
                     text[4:8] == bytes.fromhex('1f2003d5')),
                    ('.tlsdesccall marks the blr', (8, 569) in relocs),
                    ('.even pads an odd position with a zero byte',
                     text[20:23] == bytes.fromhex('020003')),
                    ('the GOT symbol is undefined and single', len(got) == 1 and
                     got[0]['st_shndx'] == 'SHN_UNDEF'),
                    ('.word 1, 2 emits two words', data[:8] == struct.pack(pack, 1) + struct.pack(pack, 2)),
                    ('.xword sym makes an ABS64', (8, 257) in data_relocs),
                    ('.bss switches to .bss', bss['sh_size'] == 8),
                ]
                for name, ok in cases:
                    self.assertTrue(ok, '%s (%s)' % (name, endian))
                out = tt.check([tt.LLVM_READELF, '-s', obj]).stdout
                self.assertRegex(out, r'\[VARIANT_PCS\]\s+\d+ f\n', endian)

    def test_tlsdesc_markers_after_data(self):
        # The instruction's alignment after data comes before the marker,
        # so the relocation lands on the instruction that follows.
        call = '\t.text\n\t.word 0\n\t.tlsdesccall x\n\tblr x1\n'
        with tt.tempdir() as d:
            _, ours, _, _ = read_object(assemble(d, 'c', call))
            _, ref, _, _ = read_object(assemble(d, 'c', call, ours=False))
            self.assertEqual(ours, ref)
            self.assertEqual(ours, {4: (569, 'x', 0)})
            text, relocs, _, _ = read_object(assemble(
                d, 'm', '\t.text\n\t.byte 1\n\t.tlsdescadd x\n\tadd x0, x0, #0\n'
                '\t.hword 1\n\t.tlsdescldr x\n\tldr x1, [x0]\n'))
        self.assertEqual(relocs, {4: (568, 'x', 0), 12: (567, 'x', 0)})
        self.assertEqual(list(text[4:8]), tt.mc_encode('add x0, x0, #0'))
        self.assertEqual(list(text[12:16]), tt.mc_encode('ldr x1, [x0]'))

    def test_open_movprfx_sequence_warns(self):
        with tt.tempdir() as d:
            path = os.path.join(d, 'm.s')
            with open(path, 'w') as f:
                f.write('\t.arch armv8.2-a+sve\n\t.text\n\tmovprfx z0, z1\n')
            r = tt.run([tt.KIV, '-o', os.path.join(d, 'm.o'), path])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Warning: previous `movprfx' sequence has not been closed", r.stderr)

    def test_movprfx_before_narrowing_top_half_convert(self):
        # BFCVTNT keeps the even halves of its destination, so a prefix
        # cannot stand in for it: the pair is assembled with a warning.
        with tt.tempdir() as d:
            r, _ = tt.kiv_assemble('\t.arch armv8.6-a+sve\n\t.text\n'
                                   '\tmovprfx z0.s, p0/m, z1.s\n\tbfcvtnt z0.h, p0/m, z2.s\n'
                                   '\tmovprfx z0.s, p0/m, z1.s\n\tbfcvt z0.h, p0/m, z2.s\n', d, 'm')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr.count("Warning: SVE `movprfx' compatible instruction expected"), 1, r.stderr)
        self.assertIn('m.s:4: Warning', r.stderr)

    def test_second_spellings_encode_like_the_reference(self):
        # A second spelling of a word, and the load-acquire/store-release
        # forms whose register width is part of the fixed bits.
        lines = ['rev64 x1, x2', 'rev x1, x2', 'dgh',
                 'ldapursb w1, [x2, #-256]', 'ldapursb x1, [sp, #255]',
                 'ldapursh w1, [x2, #3]', 'ldapursh x1, [x2]',
                 'stlur w1, [x2, #-1]', 'stlur x1, [sp, #255]',
                 'ldapur w1, [x2, #-256]', 'ldapur x1, [x2, #17]']
        with tt.tempdir() as d:
            obj = assemble(d, 's', '\t.arch armv8.6-a\n\t.text\n' + ''.join('\t%s\n' % l for l in lines))
            with open(obj, 'rb') as fh:
                text = ELFFile(fh).get_section_by_name('.text').data()
        for i, line in enumerate(lines):
            want = tt.mc_encode(line)
            self.assertEqual(list(text[4 * i:4 * i + 4]), want, line)
        with tt.tempdir() as d:
            bad, _ = tt.kiv_assemble('\t.arch armv8.6-a\n\tstlur w1, [x2, #256]\n\tldapursb x1, [x2, #-257]\n',
                                     d, 'bad')
        self.assertEqual(bad.returncode, 1)
        self.assertEqual(bad.stderr.count('Error:'), 2, bad.stderr)

    def test_data_suffix_on_labels(self):
        src = '\t.text\nfoo/data: nop\nlonger/data:\n\t.word 1\n\tb foo\n'
        with tt.tempdir() as d:
            obj = assemble(d, 'l', src)
            with open(obj, 'rb') as fh:
                symtab = ELFFile(fh).get_section_by_name('.symtab')
                names = {s.name: s['st_value'] for s in symtab.iter_symbols()}
        self.assertEqual(names.get('foo'), 0)
        self.assertEqual(names.get('longer'), 4)
        self.assertFalse([n for n in names if n.endswith('/data')])


if __name__ == '__main__':
    unittest.main()
