#!/usr/bin/env python3
"""tarq's ILP32 links (-m aarch64linux32): ELFCLASS32 AArch64 objects written
by llvm-mc -triple=aarch64-linux-gnu_ilp32 are linked statically; the
output must read cleanly under llvm-readelf --all, and every relocated
field must hold what the relocation's formula gives, computed here from the
output's own symbol addresses (pyelftools): a table of one row per
relocation kind.  ILP32 differs from LP64 in ways a 64-bit habit gets wrong:
4-byte GOT words loaded with scaled-by-4 offsets, W-register words in TLS
rewrites, an 8-byte thread control block below the TLS block, and 8-bit
relocation types in the info word.  A shared object checks the dynamic
side: P32 dynamic relocations in 12-byte records and PLT entries with
32-bit loads.  No loader runs ILP32 programs here, so nothing is
executed."""
import io
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

try:
    from elftools.elf.elffile import ELFFile
except ImportError:
    raise RuntimeError('pyelftools is missing (Debian package python3-pyelftools)')

TRIPLE = '-triple=aarch64-linux-gnu_ilp32'

MAIN = r'''
.text
.globl _start
_start:
r_adrp:    adrp x0, var
r_add:     add x0, x0, :lo12:var
r_ld8:     ldrb w1, [x0, :lo12:var]
r_ld16:    ldrh w1, [x0, :lo12:var+2]
r_ld32:    ldr w1, [x0, :lo12:var+4]
r_ld64:    ldr x1, [x0, :lo12:var+8]
r_ld128:   ldr q1, [x0, :lo12:var+16]
r_call:    bl func
r_jump:    b func
r_cond:    b.eq func
r_tbz:     tbz x0, #3, func
r_adr:     adr x5, var+12
r_lit:     ldr w4, var
r_g0nc:    movz x3, #:abs_g0_nc:var
r_g1:      movk x3, #:abs_g1:var
r_g0:      movz x3, #:abs_g0:small
r_sg0:     movz x3, #:abs_g0_s:small
r_pg0:     movz x3, #:prel_g0:func
r_pg0nc:   movk x3, #:prel_g0_nc:var
r_pg1:     movk x3, #:prel_g1:var
r_gotpage: adrp x2, :got:var
r_gotlo:   ldr w2, [x2, :got_lo12:var]
r_gotpg2:  adrp x6, :got:func
r_gotlo2:  ldr w6, [x6, :got_lo12:func]
r_iepage:  adrp x7, :gottprel:tv
r_ielo:    ldr w7, [x7, #:gottprel_lo12:tv]
r_leg1:    movz x8, #:tprel_g1:tv
r_leg0:    movk x8, #:tprel_g0_nc:tv
r_lehi:    add x8, x8, #:tprel_hi12:tv
r_lelo:    add x8, x8, #:tprel_lo12_nc:tv
r_ieloc:   adrp x9, :gottprel:tl
r_ieloc2:  ldr w9, [x9, #:gottprel_lo12:tl]
r_desc:    adrp x0, :tlsdesc:tl
r_desc2:   ldr w1, [x0, #:tlsdesc_lo12:tl]
r_desc3:   add x0, x0, #:tlsdesc_lo12:tl
           .tlsdesccall tl
r_desc4:   blr x1
           ret

.data
.p2align 2
r_abs32:   .word var+3
r_prel32:  .word func-.
r_abs16:   .hword small
r_prel16:  .hword var-.

.section .tbss,"awT",@nobits
.p2align 2
.globl tv
           .space 4
tv:        .space 8
tl:        .space 4
'''

OTHER = r'''
.text
.globl func
.type func, %function
func:      ret
.data
.globl var
.p2align 4
           .space 48
var:       .space 40
.globl small
.set small, 0x1234
'''


def sext(value, bits):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def page(x):
    return x & ~0xfff


class Image:
    """Section contents and symbol addresses of a linked output."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.elf = ELFFile(io.BytesIO(f.read()))
        self.sections = {}
        for s in self.elf.iter_sections():
            data = s.data() if s['sh_type'] != 'SHT_NOBITS' else b''
            self.sections[s.name] = (s['sh_addr'], s['sh_size'], data, s['sh_entsize'], s['sh_addralign'])
        symtab = self.elf.get_section_by_name('.symtab')
        self.symbols = {sym.name: sym['st_value'] for sym in symtab.iter_symbols() if sym.name}

    def read(self, address, size):
        for addr, length, data, _, _ in self.sections.values():
            if data and addr <= address and address + size <= addr + len(data):
                return data[address - addr:address - addr + size]
        raise AssertionError('address %#x not in any loaded section' % address)

    def word(self, address):
        return struct.unpack('<I', self.read(address, 4))[0]

    def sym(self, name):
        assert name in self.symbols, 'symbol %s missing from the output' % name
        return self.symbols[name]


def got_slot(im, page_label, lo_label):
    """The GOT address an ADRP/LDR pair reaches (the LDR offset is scaled by 4)."""
    p = im.sym(page_label)
    w = im.word(p)
    hi = sext((w >> 29 & 3) | (w >> 5 & 0x7ffff) << 2, 21)
    return page(p) + (hi << 12) + ((im.word(im.sym(lo_label)) >> 10 & 0xfff) << 2)


def dynamic_relocations(test, path):
    """{(section, offset): (type name, symbol, addend)} from llvm-readelf --all,
    which must read PATH without a warning."""
    r = tt.run([tt.LLVM_READELF, '--all', path])
    test.assertEqual((r.returncode, r.stderr), (0, ''))
    test.assertNotIn('warning', r.stdout.lower())
    found, section = {}, None
    for line in r.stdout.splitlines():
        if line.startswith("Relocation section '"):
            section = line.split("'")[1]
            continue
        f = line.split()
        if section and len(f) >= 3 and f[2].startswith('R_AARCH64'):
            symbol = f[4] if len(f) >= 6 else ''
            found[(section, int(f[0], 16))] = (f[2], symbol, int(f[-1], 16))
    return found


def assemble(d, name, text):
    src = os.path.join(d, name + '.s')
    with open(src, 'w') as f:
        f.write(text)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, TRIPLE, '-filetype=obj', src, '-o', obj])
    return obj


class Ilp32Link(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tt.tempdir()
        d = cls.tmp.name
        cls.objs = [assemble(d, 'main', MAIN), assemble(d, 'other', OTHER)]
        cls.out = os.path.join(d, 'a.out')
        r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-static', '-o', cls.out] + cls.objs)
        assert r.returncode == 0, r.stderr
        cls.image = Image(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_readelf_accepts_the_output(self):
        r = tt.run([tt.LLVM_READELF, '--all', self.out])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, '')
        self.assertNotIn('warning', r.stdout.lower())
        self.assertIn('ELF32', r.stdout)
        self.assertIn('AArch64', r.stdout)
        self.assertEqual(self.image.elf['e_entry'], self.image.sym('_start'))

    def test_relocated_fields(self):
        im = self.image
        var, func, small = im.sym('var'), im.sym('func'), im.sym('small')
        rows = [
            # label, what the field decodes to, what the formula gives
            ('r_adrp', lambda w, p: sext((w >> 29 & 3) | (w >> 5 & 0x7ffff) << 2, 21), lambda p: (page(var) - page(p)) >> 12),
            ('r_add', lambda w, p: w >> 10 & 0xfff, lambda p: var & 0xfff),
            ('r_ld8', lambda w, p: w >> 10 & 0xfff, lambda p: var & 0xfff),
            ('r_ld16', lambda w, p: w >> 10 & 0xfff, lambda p: ((var + 2) & 0xfff) >> 1),
            ('r_ld32', lambda w, p: w >> 10 & 0xfff, lambda p: ((var + 4) & 0xfff) >> 2),
            ('r_ld64', lambda w, p: w >> 10 & 0xfff, lambda p: ((var + 8) & 0xfff) >> 3),
            ('r_ld128', lambda w, p: w >> 10 & 0xfff, lambda p: ((var + 16) & 0xfff) >> 4),
            ('r_call', lambda w, p: sext(w, 26) * 4, lambda p: func - p),
            ('r_jump', lambda w, p: sext(w, 26) * 4, lambda p: func - p),
            ('r_cond', lambda w, p: sext(w >> 5, 19) * 4, lambda p: func - p),
            ('r_tbz', lambda w, p: sext(w >> 5, 14) * 4, lambda p: func - p),
            ('r_adr', lambda w, p: sext((w >> 29 & 3) | (w >> 5 & 0x7ffff) << 2, 21), lambda p: var + 12 - p),
            ('r_lit', lambda w, p: sext(w >> 5, 19) * 4, lambda p: var - p),
            ('r_g0nc', lambda w, p: w >> 5 & 0xffff, lambda p: var & 0xffff),
            ('r_g1', lambda w, p: w >> 5 & 0xffff, lambda p: var >> 16 & 0xffff),
            ('r_g0', lambda w, p: w >> 5 & 0xffff, lambda p: small),
            ('r_sg0', lambda w, p: w >> 5 & 0xffff, lambda p: small),
            ('r_pg0', lambda w, p: w >> 5 & 0xffff, lambda p: (func - p) & 0xffff),
            ('r_pg0nc', lambda w, p: w >> 5 & 0xffff, lambda p: (var - p) & 0xffff),
            ('r_pg1', lambda w, p: w >> 5 & 0xffff, lambda p: ((var - p) >> 16) & 0xffff),
        ]
        for label, field, formula in rows:
            p = im.sym(label)
            self.assertEqual(field(im.word(p), p), formula(p), label)
        data_rows = [
            ('r_abs32', '<I', lambda p: var + 3),
            ('r_prel32', '<i', lambda p: func - p),
            ('r_abs16', '<H', lambda p: small),
            ('r_prel16', '<h', lambda p: var - p),
        ]
        for label, fmt, formula in data_rows:
            p = im.sym(label)
            self.assertEqual(struct.unpack(fmt, im.read(p, struct.calcsize(fmt)))[0], formula(p), label)

    def tls_offset(self, name):
        """The TP-relative offset of a TLS symbol (whose value is its offset in the
        TLS block): the TP lies max(8, alignment) below the block."""
        im = self.image
        tls = [s for s in im.elf.iter_segments() if s['p_type'] == 'PT_TLS']
        self.assertEqual(len(tls), 1, 'one PT_TLS segment')
        return im.sym(name) + max(8, tls[0]['p_align'])

    def test_got_words_are_four_bytes(self):
        im = self.image
        addr, size, data, entsize, _ = im.sections['.got']
        rows = [('var', 'r_gotpage', 'r_gotlo', im.sym('var')),
                ('func', 'r_gotpg2', 'r_gotlo2', im.sym('func')),
                ('tv', 'r_iepage', 'r_ielo', self.tls_offset('tv'))]
        slots = []
        for name, hi, lo, value in rows:
            slot = got_slot(im, hi, lo)
            self.assertTrue(addr <= slot and slot + 4 <= addr + size, name + ': slot inside .got')
            self.assertEqual(im.word(slot), value, name)
            slots.append(slot)
        self.assertEqual(len(set(slots)), 3)
        # The reserved first word plus one 4-byte word per symbol.
        self.assertEqual(size, 4 * (1 + len(rows)))
        self.assertEqual(entsize, 4)

    def test_tls_words(self):
        im = self.image
        tv, tl = self.tls_offset('tv'), self.tls_offset('tl')
        rows = [
            # local exec, as written
            ('r_leg1', 0xd2a00008 | (tv >> 16 & 0xffff) << 5),
            ('r_leg0', 0xf2800008 | (tv & 0xffff) << 5),
            ('r_lehi', 0x91400108 | (tv >> 12 & 0xfff) << 10),
            ('r_lelo', 0x91000108 | (tv & 0xfff) << 10),
            # initial exec of a local symbol relaxed to local exec: W-register MOVZ/MOVK, Rd kept
            ('r_ieloc', 0x52a00009 | (tl >> 16 & 0xffff) << 5),
            ('r_ieloc2', 0x72800009 | (tl & 0xffff) << 5),
            # a descriptor call relaxed to local exec
            ('r_desc', 0x52a00000 | (tl >> 16 & 0xffff) << 5),
            ('r_desc2', 0x72800000 | (tl & 0xffff) << 5),
            ('r_desc3', 0xd503201f),
            ('r_desc4', 0xd503201f),
        ]
        for label, expected in rows:
            self.assertEqual(im.word(im.sym(label)), expected, '%s: %#x' % (label, im.word(im.sym(label))))


TLS_SHARED = r'''
.text
.globl fn
.type fn,%function
fn:
d1: adrp x0, :tlsdesc:dv
d2: ldr w1, [x0, #:tlsdesc_lo12:dv]
d3: add x0, x0, #:tlsdesc_lo12:dv
    .tlsdesccall dv
d4: blr x1
i1: adrp x0, :gottprel:iv
i2: ldr w0, [x0, #:gottprel_lo12:iv]
    ret
.section .tbss,"awT",@nobits
.globl dv, iv
dv: .space 4
iv: .space 4
'''


class Ilp32TlsSharedObject(unittest.TestCase):
    def test_descriptor_and_initial_exec(self):
        """A descriptor takes two 4-byte GOT-PLT words after the header
        (R_AARCH64_P32_TLSDESC), an initial-exec access one GOT word
        (R_AARCH64_P32_TLS_TPREL); the lazy trampoline loads the resolver
        with a 32-bit load from DT_TLSDESC_GOT."""
        with tt.tempdir() as d:
            obj = assemble(d, 'tls', TLS_SHARED)
            out = os.path.join(d, 'libtls.so')
            r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-shared', '-o', out, obj])
            self.assertEqual(r.returncode, 0, r.stderr)
            im = Image(out)
            relocs = dynamic_relocations(self, out)
            gotplt = im.sections['.got.plt'][0]
            self.assertEqual(got_slot(im, 'd1', 'd2'), gotplt + 12)
            ie = got_slot(im, 'i1', 'i2')
            self.assertEqual(relocs, {('.rela.plt', gotplt + 12): ('R_AARCH64_P32_TLSDESC', 'dv', 0),
                                      ('.rela.dyn', ie): ('R_AARCH64_P32_TLS_TPREL', 'iv', 0)})
            dyn = tt.check([tt.LLVM_READELF, '-d', out]).stdout
            tags = {m[0]: int(m[1], 16) for m in re.findall(r'\((TLSDESC_PLT|TLSDESC_GOT)\)\s+(0x[0-9a-f]+)', dyn)}
            tramp, desc_got = tags['TLSDESC_PLT'], tags['TLSDESC_GOT']
            words = [im.word(tramp + 4 * i) for i in range(6)]
            self.assertEqual(words[0], 0xa9bf0fe2, 'stp x2, x3')
            self.assertEqual(words[3] & 0xffc003ff, 0xb9400042, 'ldr w2, [x2, ...]')
            self.assertEqual(words[4] & 0xffc003ff, 0x11000063, 'add w3, w3, ...')
            self.assertEqual(words[5], 0xd61f0040, 'br x2')
            adrp = words[1]
            hi = sext((adrp >> 29 & 3) | (adrp >> 5 & 0x7ffff) << 2, 21)
            self.assertEqual(page(tramp + 4) + (hi << 12) + ((words[3] >> 10 & 0xfff) << 2), desc_got)


class Ilp32BigEndian(unittest.TestCase):
    def test_same_link_big_endian(self):
        """aarch64linux32b: instructions stay little-endian, data and GOT
        words are big-endian; the same link in both byte orders has the
        same code and the same words, byte-swapped."""
        images = {}
        with tt.tempdir() as d:
            for order, triple in (('le', TRIPLE), ('be', '-triple=aarch64_be-linux-gnu_ilp32')):
                objs = []
                for name, text in (('main', MAIN), ('other', OTHER)):
                    src = tt.write_file(d, name + order + '.s', text)
                    obj = os.path.join(d, name + order + '.o')
                    tt.check([tt.LLVM_MC, triple, '-filetype=obj', src, '-o', obj])
                    objs.append(obj)
                out = os.path.join(d, order + '.out')
                emulation = 'aarch64linux32b' if order == 'be' else 'aarch64linux32'
                r = tt.run([tt.TARQ, '-m', emulation, '-static', '-o', out] + objs)
                self.assertEqual(r.returncode, 0, order + ': ' + r.stderr)
                images[order] = Image(out)
        le, be = images['le'], images['be']
        self.assertEqual(be.elf.little_endian, False)
        self.assertEqual(le.sections['.text'][2], be.sections['.text'][2])
        swap = lambda data: b''.join(data[i:i + 4][::-1] for i in range(0, len(data), 4))
        self.assertEqual(swap(le.sections['.got'][2]), be.sections['.got'][2], '.got')
        for label, fmt in (('r_abs32', 'I'), ('r_prel32', 'i'), ('r_abs16', 'H'), ('r_prel16', 'h')):
            size = struct.calcsize(fmt)
            little = struct.unpack('<' + fmt, le.read(le.sym(label), size))[0]
            big = struct.unpack('>' + fmt, be.read(be.sym(label), size))[0]
            self.assertEqual(little, big, label)


class Ilp32Properties(unittest.TestCase):
    def test_forced_bti_note(self):
        """-z force-bti makes the property note of an ILP32 output with
        4-byte alignment and a 4-byte-padded descriptor."""
        with tt.tempdir() as d:
            obj = assemble(d, 'bti', '.text\n.globl _start\n_start: ret\n')
            out = os.path.join(d, 'bti.out')
            r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-static', '-z', 'force-bti', '-o', out, obj])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn('BTI turned on by -z force-bti', r.stderr)
            n = tt.run([tt.LLVM_READELF, '-n', out])
            self.assertEqual((n.returncode, n.stderr), (0, ''))
            self.assertIn('aarch64 feature: BTI', n.stdout)
            addr, size, data, _, align = Image(out).sections['.note.gnu.property']
            self.assertEqual((align, size), (4, 28))
            # namesz 4, descsz 12 (one 4-byte property word, no padding to 8), NT_GNU_PROPERTY_TYPE_0
            self.assertEqual(struct.unpack('<3I', data[:12]), (4, 12, 5))


class Ilp32Stubs(unittest.TestCase):
    def test_far_call_through_an_adrp_stub(self):
        # Every ILP32 address is within an ADRP's reach, so a call 200 MiB
        # away goes through the ADRP form of the long-branch stub.
        with tt.tempdir() as d:
            main = assemble(d, 'm', '.text\n.globl _start\n_start:\nr_far: bl farfn\nret\n')
            far = assemble(d, 'f', '.section .far,"ax"\n.globl farfn\nfarfn: ret\n')
            script = os.path.join(d, 'far.ld')
            with open(script, 'w') as f:
                f.write('SECTIONS { . = 0x400000; .text : { *(.text) } '
                        '.far 0xc800000 + 0x400000 : { *(.far) } }\n')
            out = os.path.join(d, 'far.out')
            r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-static', '-T', script, '-o', out, main, far])
            self.assertEqual(r.returncode, 0, r.stderr)
            im = Image(out)
            p, target = im.sym('r_far'), im.sym('farfn')
            stub = p + sext(im.word(p), 26) * 4
            self.assertNotEqual(stub, target)
            adrp, add, br = im.word(stub), im.word(stub + 4), im.word(stub + 8)
            self.assertEqual(adrp & 0x9f00001f, 0x90000010, 'adrp x16')
            self.assertEqual(add & 0xffc003ff, 0x91000210, 'add x16, x16')
            self.assertEqual(br, 0xd61f0200, 'br x16')
            hi = sext((adrp >> 29 & 3) | (adrp >> 5 & 0x7ffff) << 2, 21)
            self.assertEqual(page(stub) + (hi << 12) + (add >> 10 & 0xfff), target)


SHARED = r'''
.text
.globl fn
.type fn,%function
fn:
r_gvar:    adrp x0, :got:gvar
r_gvar2:   ldr w0, [x0, :got_lo12:gvar]
           bl ext_fn
r_lvar:    adrp x1, :got:lvar
r_lvar2:   ldr w1, [x1, :got_lo12:lvar]
           ret
.data
.p2align 2
.globl gvar
.type gvar,%object
gvar:      .word 1
lvar:      .word 2
ptr:       .word gvar
lptr:      .word lvar+4
eptr:      .word ext_data
'''


class Ilp32SharedObject(unittest.TestCase):
    """The dynamic side: 12-byte RELA records with the P32 numbers, 4-byte
    GOT and GOT-PLT words, and PLT entries that load them with 32-bit
    loads.  Nothing runs ILP32 code here, so the words are checked."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tt.tempdir()
        d = cls.tmp.name
        obj = assemble(d, 'shared', SHARED)
        cls.out = os.path.join(d, 'libs.so')
        r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-shared', '-o', cls.out, obj])
        assert r.returncode == 0, r.stderr
        cls.image = Image(cls.out)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_relocations_and_sections(self):
        im = self.image
        relocs = dynamic_relocations(self, self.out)
        for name in ('.rela.dyn', '.rela.plt'):
            self.assertEqual(im.sections[name][3], 12, name + ' entry size')
            self.assertEqual(im.sections[name][4], 4, name + ' alignment')
        for name in ('.got', '.got.plt'):
            self.assertEqual(im.sections[name][3], 4, name + ' entry size')
        gotplt = im.sections['.got.plt'][0]
        lvar, gvar = im.sym('lvar'), im.sym('gvar')
        rows = [  # where, the relocation expected there
            (('.rela.dyn', got_slot(im, 'r_lvar', 'r_lvar2')), ('R_AARCH64_P32_RELATIVE', '', lvar)),
            (('.rela.dyn', got_slot(im, 'r_gvar', 'r_gvar2')), ('R_AARCH64_P32_GLOB_DAT', 'gvar', 0)),
            (('.rela.dyn', im.sym('ptr')), ('R_AARCH64_P32_ABS32', 'gvar', 0)),
            (('.rela.dyn', im.sym('lptr')), ('R_AARCH64_P32_RELATIVE', '', lvar + 4)),
            (('.rela.dyn', im.sym('eptr')), ('R_AARCH64_P32_ABS32', 'ext_data', 0)),
            # the first GOT-PLT slot after the 12-byte header
            (('.rela.plt', gotplt + 12), ('R_AARCH64_P32_JUMP_SLOT', 'ext_fn', 0)),
        ]
        for where, expected in rows:
            self.assertEqual(relocs.get(where), expected, '%s+%#x' % where)
        self.assertEqual(len(relocs), len(rows))
        self.assertEqual(im.word(gvar), 1)

    def test_plt_words(self):
        im = self.image
        plt = im.sections['.plt'][0]
        gotplt = im.sections['.got.plt'][0]

        def reached(at):
            """The address an ADRP at AT and the 32-bit load after it reach."""
            adrp, ldr = im.word(at), im.word(at + 4)
            hi = sext((adrp >> 29 & 3) | (adrp >> 5 & 0x7ffff) << 2, 21)
            return page(at) + (hi << 12) + ((ldr >> 10 & 0xfff) << 2)

        header = [im.word(plt + 4 * i) for i in range(8)]
        self.assertEqual(header[0], 0xa9bf7bf0)
        self.assertEqual(header[2] & 0xffc003ff, 0xb9400211, 'ldr w17, [x16, ...]')
        self.assertEqual(header[3] & 0xffc003ff, 0x11000210, 'add w16, w16, ...')
        self.assertEqual(header[4:], [0xd61f0220] + [0xd503201f] * 3)
        # The header loads the resolver from the third 4-byte GOT-PLT word.
        self.assertEqual(reached(plt + 4), gotplt + 8)
        entry = [im.word(plt + 32 + 4 * i) for i in range(4)]
        self.assertEqual(entry[1] & 0xffc003ff, 0xb9400211, 'ldr w17, [x16, ...]')
        self.assertEqual(entry[2] & 0xffc003ff, 0x11000210, 'add w16, w16, ...')
        self.assertEqual(entry[3], 0xd61f0220)
        self.assertEqual(reached(plt + 32), gotplt + 12)
        # The slot starts out pointing at the PLT header.
        self.assertEqual(im.word(gotplt + 12), plt)


UNWIND = r'''
.section .text._start,"ax",%progbits
.globl _start
.type _start,%function
_start:
  .cfi_startproc
  stp x29, x30, [sp, #-16]!
  .cfi_def_cfa_offset 16
  bl used
  ldp x29, x30, [sp], #16
  ret
  .cfi_endproc
.section .text.used,"ax",%progbits
.type used,%function
used:
  .cfi_startproc
  ret
  .cfi_endproc
.section .text.unused,"ax",%progbits
.type unused,%function
unused:
  .cfi_startproc
  ret
  .cfi_endproc
'''


class Ilp32Unwind(unittest.TestCase):
    def test_collected_link_edits_eh_frame(self):
        """--gc-sections drops the unused function and its FDE; the
        .eh_frame_hdr table lists the two kept functions in order, each
        pointing at its FDE (PC-relative 32-bit pointers of ELF32 input)."""
        with tt.tempdir() as d:
            obj = assemble(d, 'unwind', UNWIND)
            out = os.path.join(d, 'unwind.out')
            r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-static', '--gc-sections', '--print-gc-sections',
                        '--eh-frame-hdr', '-o', out, obj])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertIn("removing unused section '.text.unused'", r.stderr)
            u = tt.run([tt.LLVM_READELF, '-u', out])
            self.assertEqual((u.returncode, u.stderr), (0, ''))
            table = [(int(a, 16), int(b, 16)) for a, b in
                     re.findall(r'initial_location: (0x[0-9a-f]+)\s+address: (0x[0-9a-f]+)', u.stdout)]
            im = Image(out)
            self.assertEqual([loc for loc, _ in table], [im.sym('_start'), im.sym('used')])
            fdes = re.findall(r'^\s*\[(0x[0-9a-f]+)\] FDE', u.stdout, re.M)
            self.assertEqual([address for _, address in table], [int(a, 16) for a in fdes])


ERRATA = r'''
.text
.balign 4096
.globl _start
_start:
    b adrp_site
    .space 0xff8 - 4
adrp_site:
    adrp x0, value
    str x1, [sp, #-16]!
load_site:
    ldr w3, [x0, :lo12:value]
    add sp, sp, #16
    ret
madd_site:
    str x5, [x4]
    madd x0, x1, x2, x3
    ret
.data
.p2align 3
value: .word 42
'''


def branch_target(word, at):
    assert word & 0xfc000000 == 0x14000000, 'not a branch: %#x' % word
    return at + sext(word, 26) * 4


class Ilp32Errata(unittest.TestCase):
    """The Cortex-A53 workarounds on ILP32 code: veneers branch back through
    the ILP32 JUMP26 and keep the 32-bit load they moved."""

    def link(self, d, option):
        obj = os.path.join(d, 'errata.o')
        if not os.path.exists(obj):
            assemble(d, 'errata', ERRATA)
        out = os.path.join(d, 'errata.out')
        r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-static', option, '-o', out, obj])
        self.assertEqual(r.returncode, 0, option + ': ' + r.stderr)
        return Image(out)

    def test_veneers_and_rewrites(self):
        with tt.tempdir() as d:
            im = self.link(d, '--fix-cortex-a53-843419=adrp')
            site, value = im.sym('load_site'), im.sym('value')
            veneers = [a for n, a in im.symbols.items() if n.startswith('e843419@')]
            self.assertEqual(len(veneers), 1, '843419 veneer')
            self.assertEqual(branch_target(im.word(site), site), veneers[0])
            self.assertEqual(im.word(veneers[0]), 0xb9400003 | ((value & 0xfff) >> 2) << 10, 'ldr w3 moved')
            self.assertEqual(branch_target(im.word(veneers[0] + 4), veneers[0] + 4), site + 4)

            im = self.link(d, '--fix-cortex-a53-843419=adr')
            p = im.sym('adrp_site')
            w = im.word(p)
            self.assertEqual(w & 0x9f00001f, 0x10000000, 'adr x0')
            # The ADR takes the ADRP's place: it yields the page, the load adds the rest.
            self.assertEqual(sext((w >> 29 & 3) | (w >> 5 & 0x7ffff) << 2, 21), page(im.sym('value')) - p)

            im = self.link(d, '--fix-cortex-a53-835769')
            site, veneer = im.sym('madd_site') + 4, im.sym('__erratum_835769_veneer_0')
            self.assertEqual(branch_target(im.word(site), site), veneer)
            self.assertEqual(im.word(veneer), 0x9b020c20, 'madd x0, x1, x2, x3')
            self.assertEqual(branch_target(im.word(veneer + 4), veneer + 4), site + 4)


class Ilp32Overflow(unittest.TestCase):
    def test_fields_that_do_not_fit(self):
        # ELF32 symbol values have 32 bits: only an addend carries a value past them.
        rows = [  # the datum or instruction, the value of `big`, the relocation named in the error (None: fits)
            ('.word big+7', 0xfffffff8, None),
            ('.word big+8', 0xfffffff8, 'R_AARCH64_P32_ABS32'),
            ('.hword big', 0xffff, None),
            ('.hword big', 0x10000, 'R_AARCH64_P32_ABS16'),
            ('movz x0, #:abs_g1:big+7', 0xfffffff8, None),
            ('movz x0, #:abs_g1:big+8', 0xfffffff8, 'R_AARCH64_P32_MOVW_UABS_G1'),
            ('movz x0, #:abs_g0:big', 0xffff, None),
            ('movz x0, #:abs_g0:big', 0x10000, 'R_AARCH64_P32_MOVW_UABS_G0'),
        ]
        with tt.tempdir() as d:
            for i, (line, value, reloc) in enumerate(rows):
                name = '%s = %#x' % (line, value)
                obj = assemble(d, 'o%d' % i, '.text\n.globl _start\n_start:\n%s\n' % line)
                defs = assemble(d, 'v%d' % i, '.globl big\n.set big, %#x\n' % value)
                r = tt.run([tt.TARQ, '-m', 'aarch64linux32', '-static', '-o', os.path.join(d, 'x'), obj, defs])
                if reloc is None:
                    self.assertEqual(r.returncode, 0, name + ': ' + r.stderr)
                else:
                    self.assertEqual(r.returncode, 1, name)
                    self.assertIn('relocation truncated to fit: ' + reloc, r.stderr, name)


class Ilp32Refusals(unittest.TestCase):
    def test_mixed_abis_are_refused(self):
        rows = [  # triple of the input, emulation, the output architecture named
            ('aarch64-linux-gnu', 'aarch64linux32', 'is incompatible with aarch64:ilp32 output'),
            ('aarch64-linux-gnu_ilp32', 'aarch64linux', 'is incompatible with aarch64 output'),
        ]
        with tt.tempdir() as d:
            src = os.path.join(d, 'l.s')
            with open(src, 'w') as f:
                f.write('.text\n.globl _start\n_start: ret\n')
            for triple, emulation, message in rows:
                obj = os.path.join(d, triple + '.o')
                tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', src, '-o', obj])
                r = tt.run([tt.TARQ, '-m', emulation, '-static', '-o', os.path.join(d, 'x'), obj])
                self.assertEqual(r.returncode, 1, triple)
                self.assertIn(message, r.stderr, triple)

    def test_other_class_of_the_machine_is_refused(self):
        """An object of the output's machine in the other ELF class (--oformat
        picks the class, the emulation the machine) ends every output kind
        with the class message, status 1 and no output; linked in its own
        class the same object links.  ARM and i386 have one class each: no
        rows there."""
        x86 = '.text\n.globl _start\n_start: movl val(%rip), %eax\nret\n.data\nval: .long 5\n'
        a64 = '.text\n.globl _start\n_start: adrp x0, val\nldr w0, [x0, :lo12:val]\nret\n.data\nval: .word 5\n'
        rows = [  # target, triple of the input, its class, the emulation, the other class's format
            ('aarch64', 'aarch64-linux-gnu', 64, 'aarch64linux', 'elf32-littleaarch64', a64),
            ('aarch64', 'aarch64-linux-gnu_ilp32', 32, 'aarch64linux32', 'elf64-littleaarch64', a64),
            ('aarch64_be', 'aarch64_be-linux-gnu', 64, 'aarch64linuxb', 'elf32-bigaarch64', a64),
            ('aarch64_be', 'aarch64_be-linux-gnu_ilp32', 32, 'aarch64linux32b', 'elf64-bigaarch64', a64),
            ('x86-64', 'x86_64-linux-gnu', 64, 'elf_x86_64', 'elf32-x86-64', x86),
            ('x86-64', 'x86_64-linux-gnux32', 32, 'elf32_x86_64', 'elf64-x86-64', x86),
        ]
        kinds = [['-static'], ['-no-pie'], ['-pie'], ['-shared'], ['-r']]
        failures, links = [], 0
        with tt.tempdir() as d:
            for target, triple, bits, emulation, other, source in rows:
                obj = os.path.join(d, triple + '.o')
                tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj',
                          tt.write_file(d, triple + '.s', source), '-o', obj])
                for kind in kinds:
                    for oformat in ([], ['--oformat', other]):
                        name = '%s ELF%d %s %s' % (triple, bits, ' '.join(kind), ' '.join(oformat))
                        out = os.path.join(d, 'out')
                        if os.path.exists(out):
                            os.remove(out)
                        r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + oformat + ['-o', out, obj])
                        links += 1
                        if not oformat:
                            if r.returncode != 0:
                                failures.append('%s: status %d %s' % (name, r.returncode, r.stderr[-600:]))
                            continue
                        message = 'file class ELFCLASS%d incompatible with ELFCLASS%d' % (bits, 96 - bits)
                        if r.returncode != 1 or os.path.exists(out) or message not in r.stderr:
                            failures.append('%s: status %d, output left %s: %s' % (
                                name, r.returncode, os.path.exists(out), r.stderr[-600:]))
        self.assertEqual(links, len(rows) * len(kinds) * 2)
        self.assertFalse(failures, '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
