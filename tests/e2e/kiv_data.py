"""End-to-end tests of the assembler's data directives, fix-ups and object
writing: data-only sources are assembled by `kiv` and by the reference
assembler (clang's integrated assembler) and the two objects compared after
normalisation; the objects must link with the reference linker; small
sources check exact bytes, messages and the refusal of hostile counts."""
import concurrent.futures
import os
import sys
import unittest

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection
from elftools.elf.sections import SymbolTableSection

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt


def assemble(tool_cmd, source, d, name):
    src = os.path.join(d, name + '.s')
    obj = os.path.join(d, name + '.o')
    with open(src, 'w') as f:
        f.write(source)
    r = tt.run(tool_cmd + ['-o', obj, src])
    return r, obj


def parallel(function, rows):
    """Runs function(row) for every row on a few threads (each run starts a
    process); returns the results in row order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        return list(pool.map(function, rows))


def kiv(source, d, name='k', args=()):
    return assemble([tt.KIV, '--nocompress-debug-sections'] + list(args), source, d, name)


def clang(source, d, name='c'):
    return assemble([tt.CLANG, '--target=aarch64-linux-gnu', '-c'], source, d, name)


def normalise(path):
    """Sections by name (type, flags, entity size, bytes), symbols by name
    (value, size, type, binding, visibility, section) and relocations sorted
    by offset (type, symbol, addend).  Mapping symbols, section symbols and
    file symbols are left out: where the two assemblers place them, and
    which sections get a symbol, may legitimately differ; a relocation
    against a section symbol is named by its section."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sections, symbols, relocs = {}, {}, {}
        symtab = elf.get_section_by_name('.symtab')
        for sec in elf.iter_sections():
            if sec['sh_type'] in ('SHT_NULL', 'SHT_SYMTAB', 'SHT_STRTAB', 'SHT_RELA', 'SHT_REL'):
                continue
            # The standard sections exist in every object of ours; the
            # reference makes them only when used.
            if sec.name in ('.text', '.data', '.bss') and sec['sh_size'] == 0:
                continue
            data = b'' if sec['sh_type'] == 'SHT_NOBITS' else sec.data()
            name = sec.name
            if sec['sh_type'] == 'SHT_GROUP':
                # A group by its signature: its flag word and its members by
                # name (section numbers differ between writers).
                words = [int.from_bytes(data[i:i + 4], 'little') for i in range(0, len(data), 4)]
                name = '.group ' + symtab.get_symbol(sec['sh_info']).name
                data = (words[0], tuple(sorted(elf.get_section(i).name for i in words[1:])))
            sections[name] = (sec['sh_type'], sec['sh_flags'], sec['sh_entsize'],
                              sec['sh_size'], data)
        if isinstance(symtab, SymbolTableSection):
            for sym in symtab.iter_symbols():
                kind = sym['st_info']['type']
                if not sym.name or kind in ('STT_SECTION', 'STT_FILE') or sym.name.startswith('$'):
                    continue
                shndx = sym['st_shndx']
                where = elf.get_section(shndx).name if isinstance(shndx, int) else shndx
                symbols[sym.name] = (sym['st_value'], sym['st_size'], kind,
                                     sym['st_info']['bind'], sym['st_other']['visibility'], where)
        for sec in elf.iter_sections():
            if not isinstance(sec, RelocationSection):
                continue
            target = elf.get_section(sec['sh_info']).name
            rows = []
            for rel in sec.iter_relocations():
                sym = symtab.get_symbol(rel['r_info_sym'])
                name = sym.name
                if sym['st_info']['type'] == 'STT_SECTION':
                    name = elf.get_section(sym['st_shndx']).name
                rows.append((rel['r_offset'], rel['r_info_type'], name, rel['r_addend']))
            relocs[target] = sorted(rows)
        return sections, symbols, relocs


# Sources that both assemblers accept, compared object against object.
CLANG_CASES = [
    ('integers of every width', '''
        .data
        .globl table
        .type table, %object
    table:
        .byte 1, 2, 255, -1
        .hword 0x1234, -32768
        .short 7
        .2byte 9
        .word 0x11223344
        .long 5, -5
        .int 6
        .4byte 10
        .quad 0x1122334455667788, -1
        .xword 3
        .dword 4
        .8byte 11
        .octa 1, 0x0123456789abcdef0123456789abcdef
        .size table, . - table
    '''),
    ('strings', '''
        .section .rodata.str1.1,"aMS",@progbits,1
    s1: .asciz "hello\\n"
    s2: .string "a\\tb\\\\c\\"d"
        .ascii "xyz", "\\001\\377"
        .asciz "\\x41\\102"
    '''),
    ('fills and space', '''
        .data
        .byte 1
        .p2align 3
        .fill 3, 2, 0x4142
        .fill 2, 8, 0x1234
        .fill 1
        .space 5
        .space 3, 0x41
        .skip 2, 7
        .zero 4
        .balign 16
        .byte 2
    '''),
    ('LEB128 constants and label differences', '''
        .data
    a:  .sleb128 -1, 0, 63, 64, -64, -65, 1000000, -1000000
        .uleb128 0, 127, 128, 16383, 16384, 0xffffffffffffffff
        .uleb128 b - a
        .sleb128 a - b
        .space 130
    b:  .byte 0
    '''),
    # Offsets from one label across later alignments, as debug information
    # has them from a function's start: paddings known from the offsets
    # (including one not taken for its maximum skip), an alignment stricter
    # than the run's start (not known until relaxation), a subsection in
    # front of the labels' own, negative and signed values.
    ('LEB128 label differences across alignments', '''
        .data
        .subsection 1
        .byte 1, 2
        .p2align 2
    .La: .word 1
        .byte 2, 3
        .p2align 2
    .Lb: .byte 4
        .p2align 1
    .Lc: .byte 5
        .p2align 2, 0, 1
    .Ld: .byte 6
        .space 2
        .p2align 3
    .Le: .byte 7
    .Lf:
        .subsection 0
        .byte 8, 9, 10
        .text
        .p2align 2
    .Lg: ret
        .p2align 3
    .Lh: ret
        .p2align 2
    .Li: ret
        .section .rodata
        .byte 1
        .p2align 2
    .Lm: .byte 2
        .p2align 3
    .Ln: .byte 3
        .p2align 2, 0, 2
    .Lo: .byte 4
        .p2align 2
    .Lp: .byte 5
        .p2align 2, 0, 2
    .Lq:
        .section .debug_loclists,"",@progbits
        .uleb128 .Ln-.Lm, .Lo-.Lm, .Lp-.Ln, .Lq-.Lp
        .uleb128 .Lb-.La, .Lc-.La, .Ld-.La, .Le-.La, .Lf-.La, .Lf-.Le
        .sleb128 .La-.Ld, .Ld-.La+200, .Le-.Lb-100
        .uleb128 .La-.Lb
        .uleb128 .Lh-.Lg, .Li-.Lg, .Li-.Lh
        .sleb128 .Lf-.Ld
    '''),
    ('floating point', '''
        .data
        .float 1.5, -0.0, 3.4028235e38, 1e-45
        .single 0.1
        .double 2.5, -1e300, 4.9e-324
    '''),
    ('data relocations', '''
        .data
        .globl here
    here:
        .quad ext
        .quad ext + 8
        .quad here - 4
        .xword local_label
        .word ext + 2
        .word ext - .
        .quad ext - .
        .hword ext
        .quad end - here
        .word end - .
    local_label:
        .quad local_label + 3
    end:
        .section .rodata
        .quad here + 16
        .quad local_label
        .word local_label - .
    '''),
    ('pc-relative references to globals defined in another section', '''
        .text
        .globl func
        .type func, %function
    func:
        ret
        .globl hidden_func
        .hidden hidden_func
    hidden_func:
        ret
        .data
        .word func - .
        .quad func - .
        .word hidden_func - .
        .quad func - . + 8
    '''),
    ('references into a mergeable string section', '''
        .section .rodata.str1.1,"aMS",@progbits,1
    s1: .asciz "abc"
    s2: .asciz "def"
        .data
        .quad s1
        .quad s2
        .quad s2 + 1
    '''),
    ('bss and common', '''
        .section .bss,"aw",@nobits
        .globl zbuf
    zbuf:
        .zero 64
        .space 16
        .comm cbuf, 32, 8
        .local lbuf
        .comm lbuf, 8, 4
    '''),
    ('compiler output without functions', '''
        .text
        .file "t.c"
        .type counter,@object
        .section .bss,"aw",@nobits
        .globl counter
        .p2align 2
    counter:
        .word 0
        .size counter, 4

        .type table,@object
        .section .rodata,"a",@progbits
        .globl table
        .p2align 3
    table:
        .xword counter
        .xword counter+4
        .xword .L.str
        .size table, 24

        .type .L.str,@object
        .section .rodata.str1.1,"aMS",@progbits,1
    .L.str:
        .asciz "text"
        .size .L.str, 5

        .type pi,@object
        .data
        .globl pi
        .p2align 3
    pi:
        .xword 0x400921fb54442d18
        .size pi, 8
        .section ".note.GNU-stack","",@progbits
    '''),
]


class ClangComparison(unittest.TestCase):
    def test_objects_equal_reference_and_link(self):
        def one(row):
            name, source = row
            source = '\n'.join(l.strip() for l in source.splitlines()) + '\n'
            with tt.tempdir() as d:
                r, ours = kiv(source, d)
                if r.returncode != 0:
                    return ('failed', r.stderr)
                r, ref = clang(source, d)
                if r.returncode != 0:
                    return ('reference failed', r.stderr)
                link = tt.run([tt.LD_LLD, '-o', os.path.join(d, 'linked'), '-e', '0',
                               '--defsym=ext=0x1000', ours])
                return (normalise(ours), normalise(ref), link.returncode, link.stderr)
        for (name, _), result in zip(CLANG_CASES, parallel(one, CLANG_CASES)):
            with self.subTest(name):
                self.assertEqual(len(result), 4, name + ': ' + ' '.join(map(str, result[:2])))
                got, want, link_status, link_errors = result
                self.assertEqual(got[0], want[0], name + ': sections')
                self.assertEqual(got[1], want[1], name + ': symbols')
                self.assertEqual(got[2], want[2], name + ': relocations')
                self.assertEqual(link_status, 0, name + ' (link): ' + link_errors)


def section_bytes(path, name):
    with open(path, 'rb') as f:
        return ELFFile(f).get_section_by_name(name).data()


# (name, source, expected bytes of .data), little-endian output.
BYTE_CASES = [
    ('.octa -1 is sixteen 0xff', '.octa -1\n', b'\xff' * 16),
    ('.asciz of two strings', '.asciz "a" "b"\n', b'a\0b\0'),
    ('.string16', '.string16 "A"\n', b'A\0\0\0'),
    ('.string32 and <nn>', '.string32 <66>\n', b'B\0\0\0'),
    ('.ascii with no operand', '.ascii\n.byte 1\n', b'\x01'),
    ('.fill clamps the value to four bytes', '.fill 1, 8, 0x1122334455\n',
     b'\x55\x44\x33\x22\0\0\0\0'),
    ('.fill of a later symbol count', '.fill n, 2, 0x0102\nn = 3\n', b'\x02\x01' * 3),
    ('.space of a later symbol count', '.space n, 9\nn = 2\n', b'\x09\x09'),
    ('.ds.l of a later symbol count reserves units', '.ds.l n\n.byte 1\nn = 2\n', b'\0' * 8 + b'\x01'),
    ('.dcb.w of a later symbol count', '.dcb.w n, 0\nn = 3\n', b'\0' * 6),
    ('.float16 values', '.float16 1.0, -2.0\n', b'\x00\x3c\x00\xc0'),
    ('.bfloat16 values', '.bfloat16 1.0, inf, -inf, nan\n',
     b'\x80\x3f\x80\x7f\x80\xff\xff\x7f'),
    ('.float hex bytes', '.float 0f:3f8\n', b'\x00\x00\x80\x3f'),
    # The colon form right after the directive name: the scrubber drops the
    # blank before a colon, and the reader must not take the name for a label.
    ('.float :hex, all digits', '.float :3f800000\n', b'\x00\x00\x80\x3f'),
    ('.float :hex, a lone last digit is a high half', '.float :3f8\n', b'\x00\x00\x80\x3f'),
    ('.double :hex', '.double :400921fb54442d18\n', bytes.fromhex('182d4454fb210940')),
    ('.single :hex with underscores, then a second operand', '.single :3f80_0000, :4\n',
     b'\x00\x00\x80\x3f\x00\x00\x00\x40'),
    ('.float: followed by an instruction stays a label', '.float:add:\n.byte 7\n', b'\x07'),
    ('.dc.a is the address size', '.dc.a 1\n', b'\x01' + b'\0' * 7),
    ('.dcb.d repeats a value', '.dcb.d 2, 1.0\n', b'\0\0\0\0\0\0\xf0\x3f' * 2),
    ('.uleb128 of an empty operand', '.uleb128\n', b'\0'),
    ('.org forward fills', '.byte 1\n.org 4, 0xaa\n.byte 2\n', b'\x01\xaa\xaa\xaa\x02'),
    ('pc-relative difference inside the section', 'a: .byte 0\n.byte 0\n.word a - .\n',
     b'\0\0\xfe\xff\xff\xff'),
    ('.space with a wide value is emitted per unit', '.space 2, 0x1234\n', b'\x34\x34'),
    ('alignment after three bytes pads one', '.byte 1, 2, 3\n.balign 4\n.byte 4\n',
     b'\x01\x02\x03\x00\x04'),
    ('alignment beyond its maximum skip pads nothing', '.byte 1\n.p2align 4, 0, 3\n.byte 2\n',
     b'\x01\x02'),
    # Plain decimal operands read on a short path: numbers next to operators,
    # octal, hex, 17 and 18 digits and local labels take the general one.
    ('decimal numbers beside operators and other number forms',
     '.byte 7 + 1, 017, 0x11, 3 <<2, 12 >> 2, 5 * 3, 123456789012345678 & 255, '
     '99999999999999999 & 255, 10000000000000000 >> 48, 2f - 1f\n1: .byte 0\n2:\n',
     b'\x08\x0f\x11\x0c\x03\x0f\x4e\xff\x23\x01\x00'),
    # The end of a line is found past quotes and escapes in macro arguments.
    ('separators and backslashes inside quoted macro arguments',
     '.macro m a\n.ascii "\\a"\n.endm\nm "x;y"\nm "p\\\\q"\n', b'x;yp\\q'),
    ('LEB128 of a distance that grows to two bytes',
     '.uleb128 b - a\na: .space 127\n.byte 0\nb:\n', b'\x80\x01' + b'\0' * 128),
    # Differences of two local labels of one section, resolved while
    # addresses move: negative, with addends, across an alignment, sized by
    # the addend.
    ('signed LEB128 of local label differences across an alignment',
     '.byte 1\n.Lb: .sleb128 .Lb - .La, .La - .Lb - 100\n.p2align 7\n.La: .byte 2\n'
     '.sleb128 .Lc - .La - 100\n.space 126\n.Lc:\n',
     b'\x01\x81\x7f\x1b' + b'\0' * 124 + b'\x02\x1c' + b'\0' * 126),
    # The location counter is set for every statement; an .eqv of it is
    # taken where it is used.
    ('.eqv of the location counter at two uses',
     '.byte 1\nstart:\n.eqv here, .\n.p2align 3\n.word here - start\n.byte 3\n.p2align 2\n'
     '.word here - start\n',
     b'\x01' + b'\0' * 7 + b'\x07\0\0\0\x03\0\0\0\x0f\0\0\0'),
    # A difference folded across frags of one fill run, the left one later:
    # the negative frag correction keeps its sign in the extra bit.
    ('signed LEB128 of a label difference across .space',
     '.La: .byte 1\n.space 3\n.Lb: .sleb128 .Lb - .La, .La - .Lb\n', b'\x01\0\0\0\x04\x7c'),
    ('signed LEB128 of complements, truth values and bitwise results',
     '.sleb128 ~0, ~(-1), !(-5), 1 < 2, -3 && 7, 0 | -1, 5 ^ -1\n', b'\x7f\x00\x00\x7f\x01\x7f\x7a'),
    # A symbol equated to a difference across an alignment is still an
    # expression; symbols equated to it take the value it has at the end,
    # and it keeps that value too.
    ('symbols equated to a difference across an alignment',
     'a: .byte 1\n.p2align 4\nb: .byte 2\nd = b - a\ng = d + 4\nh = d\n.byte d, g, h\n',
     b'\x01' + b'\0' * 15 + b'\x02\x10\x14\x10'),
    ('signed LEB128 of 64-bit unsigned values keeps them positive',
     '.sleb128 0xffffffffffffffff, ~0xffffffffffffffff\n',
     b'\xff' * 9 + b'\x01' + b'\x80' * 9 + b'\x7e'),
]
class Bytes(unittest.TestCase):
    def test_data_bytes(self):
        def one(row):
            with tt.tempdir() as d:
                r, obj = kiv('.data\n' + row[1], d)
                return r, section_bytes(obj, '.data') if r.returncode == 0 else None
        for (name, _, expected), (r, data) in zip(BYTE_CASES, parallel(one, BYTE_CASES)):
            with self.subTest(name):
                self.assertEqual(r.returncode, 0, name + ': ' + r.stderr)
                self.assertEqual(data, expected, name)

    def test_odd_alignment_padding_keeps_bytes_in_place(self):
        # With -Z the bad object is written: the bytes behind the padding
        # are where their labels say.
        source = ('.data\n.byte 1\n.uleb128 z - y\ny: .space 130\nz: .balignw 4, 0x1234\n'
                  'w: .byte 0x77\n')
        with tt.tempdir() as d:
            r, obj = kiv(source, d, args=['-Z'])
            self.assertEqual(r.returncode, 1, r.stderr)
            data = section_bytes(obj, '.data')
            with open(obj, 'rb') as f:
                symtab = ELFFile(f).get_section_by_name('.symtab')
                w = symtab.get_symbol_by_name('w')[0]['st_value']
        self.assertEqual((len(data), data[w]), (w + 1, 0x77))

    def test_mri_pending_alignment(self):
        # In MRI mode an odd amount of byte data leaves the next statement
        # aligned to 2, except further byte data and byte-sized space.
        cases = [
            ('byte data goes on unaligned', '.dc.b 1\n.dc.b 2\n.byte 3\n.dcb.b 1,4\n.dc.w 5\n',
             b'\x01\x02\x03\x04\x05\x00'),
            ('byte-sized space goes on unaligned', '.dc.b 1\n.ds.b 1\n.dc.b 2\n.dc.l 3\n',
             b'\x01\x00\x02\x00\x03\x00\x00\x00'),
            ('wider space is aligned', '.dc.b 1\n.ds.w 1\n', b'\x01\x00\x00\x00'),
        ]
        for name, source, expected in cases:
            with self.subTest(name), tt.tempdir() as d:
                r, obj = kiv('.data\n' + source, d, args=['-M'])
                self.assertEqual((r.returncode, r.stderr), (0, ''), name)
                self.assertEqual(section_bytes(obj, '.data'), expected, name)

    def test_huge_float_repeat_is_a_size(self):
        # A float repeated close to the bound on one fill (2 GiB) in a
        # section without contents takes no memory and no time: the copies
        # were made one by one, gigabytes of them.
        for line, size in (('.dcb.s 0x1fffffff, 0.0', 0x7ffffffc), ('.dcb.d 0x0fffffff, 0.0', 0x7ffffff8),
                           ('.dcb.x 0x0ccccccc, 0.0', 0x7ffffff8)):
            with self.subTest(line), tt.tempdir() as d:
                tt.write_file(d, 't.s', '.bss\n%s\n.dcb.d 2, 0.0\n' % line)
                r = tt.run_bounded([tt.KIV, '-o', 't.o', 't.s'], cwd=d, memory_limit=256 << 20)
                self.assertEqual((r.returncode, r.stderr), (0, ''), line)
                with open(os.path.join(d, 't.o'), 'rb') as f:
                    self.assertEqual(ELFFile(f).get_section_by_name('.bss')['sh_size'], size + 16, line)

    def test_big_endian_data(self):
        with tt.tempdir() as d:
            r, obj = kiv('.data\n.word 0x11223344\n.hword 0x5566\n.string16 "A"\n', d, args=['-EB'])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(section_bytes(obj, '.data'), bytes.fromhex('112233445566' + '0041' + '0000'))


# (name, source, expected message lines after the header, exit status).
MESSAGE_CASES = [
    ('.byte 256 truncates', '.byte 256\n', ['t.s:2: Warning: value 0x100 truncated to 0x0'], 0),
    ('.space 0 warns', '.space 0\n', ['t.s:2: Warning: .space repeat count is zero, ignored'], 0),
    ('.space too large with a wide value', '.space 2000, 0x12345\n',
     ['t.s:2: Error: size value for space directive too large: 7d0'], 1),
    ('.fill size clamped', '.fill 1, 9, 0\n', ['t.s:2: Warning: .fill size clamped to 8'], 0),
    ('.fill negative repeat', '.fill -1, 1, 0\n', ['t.s:2: Warning: repeat < 0; .fill ignored'], 0),
    ('giant .fill is refused', '.fill 0x7fffffffffffffff, 8, 1\n',
     ['t.s:2: Error: size value for space directive too large: 7fffffffffffffff'], 1),
    ('giant .space is refused', '.space 0x100000000000\n',
     ['t.s:2: Error: size value for space directive too large: 100000000000'], 1),
    ('.org to a giant address is refused', '.org 0x7fffffffffff\n.byte 1\n',
     ['t.s:2: Error: size value for space directive too large: 7fffffffffff'], 1),
    ('giant .space of a later symbol is refused', '.space n\nn = 0x7fffffffffff\n',
     ['t.s:2: Error: size value for space directive too large: 7fffffffffff'], 1),
    ('.fill of a later symbol count whose bytes wrap', '.fill n, 8, 1\nn = 0x2000000000000001\n',
     ['t.s:2: Error: size value for space directive too large: 7ffffffffffffff8'], 1),
    ('.ds.l of a later symbol count whose bytes wrap', '.ds.l n\nn = 0x4000000000000001\n',
     ['t.s:2: Error: size value for space directive too large: 7ffffffffffffffc'], 1),
    ('difference of two other sections', '.section .a\nx: .byte 0\n.section .b\ny: .byte 0\n'
     '.data\n.quad x - y\n',
     ["t.s:7: Error: can't resolve `x' {.a section} - `y' {.b section}"], 1),
    ('value too large for one byte', 'a: .byte b - a\n.space 255\nb:\n',
     ['t.s:2: Error: value of 256 too large for field of 1 byte at 0'], 1),
    ('minus one fits one byte', 'a: .byte a - b\nb:\n', [], 0),
    ('.org backwards', '.byte 1, 2\n.org 1\n', ['t.s:3: Error: attempt to move .org backwards'], 1),
    ('unknown reloc type', '.reloc 0, R_AARCH64_NOPE, x\n', ['t.s:2: Error: unrecognized reloc type'], 1),
    ('bad floating literal', '.float 1.0x\n', None, 1),
    ('non-zero data in .bss', '.section .bss\n.word 1\n',
     ["t.s:3: Error: attempt to store non-zero value in section `.bss'"], 1),
    ('.incbin of a directory', '.incbin "."\n', ["t.s:2: Error: can't read from .: Is a directory"], 1),
    ('.incbin skip too negative to count from', '.incbin "t.s", -0x7fffffffffffffff\n',
     ['t.s:2: Error: skip (-9223372036854775807) or count (0) invalid for file size (41)'], 1),
    ('.incbin of a missing file', '.incbin "no-such-file"\n',
     ['t.s:2: Error: file not found: no-such-file'], 1),
    ('relaxation that never settles', 'a: .space 2 - (b - a)\nb: .byte 1\n',
     ['t.s: Fatal error: Infinite loop encountered whilst attempting to compute the addresses '
      'of symbols in section .data'], 1),
    ('sections that keep moving each other',
     '.section .a,"aw"\na0: .space 2 - (b1 - b0)\na1:\n.section .b,"aw"\nb0: .space a1 - a0\nb1:\n',
     ['t.s: Fatal error: Infinite loop encountered whilst attempting to compute the addresses '
      'of symbols in section .b'], 1),
    ('.ds.l of the most negative count', '.ds.l 9223372036854775808\n',
     ['t.s:2: Warning: .space repeat count is zero, ignored'], 0),
    ('negative .space of a later symbol', '.space n\nn = -1\n',
     ['t.s:2: Warning: .space, .nops or .fill with negative value, ignored'], 0),
    ('instructions in sections without contents', 'nop\n.bss\nnop\n.section .nb,"aw",@nobits\nret\n',
     ["t.s:4: Error: attempt to store non-zero value in section `.bss'",
      "t.s:6: Error: attempt to store non-zero value in section `.nb'"], 1),
    # The padding is checked once, on the final sizes: here the LEB128
    # grows to two bytes and leaves three bytes to a two-byte pattern.
    ('alignment padding odd after LEB128 sizing',
     '.byte 1\n.uleb128 z - y\ny: .space 130\nz: .balignw 4, 0x1234\nw: .byte 0x77\n',
     ['t.s:5: Error: alignment padding (3 bytes) not a multiple of 2'], 1),
    ('alignment padding odd at once', '.byte 1\n.balignw 4, 0x1234\n',
     ['t.s:3: Error: alignment padding (3 bytes) not a multiple of 2'], 1),
    ('division by zero found at the end names the line of its expression',
     '.word 5 / (b - a)\n.byte 1\n.uleb128 7 % (b - a)\na:\nb:\n',
     ['t.s:4: Error: division by zero', 't.s:2: Error: division by zero'], 1),
]


class Messages(unittest.TestCase):
    def test_messages(self):
        def one(row):
            with tt.tempdir() as d:
                with open(os.path.join(d, 't.s'), 'w') as f:
                    f.write('.data\n' + row[1])
                return tt.run([tt.KIV, '-o', 't.o', 't.s'], cwd=d)
        for (name, _, lines, status), r in zip(MESSAGE_CASES, parallel(one, MESSAGE_CASES)):
            with self.subTest(name):
                self.assertEqual(r.returncode, status, name + ': ' + r.stderr)
                if lines is not None:
                    header = 't.s: Assembler messages:\n' if lines else ''
                    self.assertEqual(r.stderr, header + ''.join(l + '\n' for l in lines), name)


# Every directive that stores contents, in a section without contents:
# (zero form, bytes it reserves, non-zero form, message of the non-zero
# form).  Zeros are taken and reserve their room; anything else would be
# lost and is refused, but for the fill value of the space directives,
# which is dropped with a warning.  A zero form of None: the directive is
# refused whatever its value.
VALUE = "attempt to store non-zero value in section `%s'"
FLOAT = "attempt to store float in section `%s'"
FILL = "ignoring fill value in section `%s'"
NO_CONTENTS_CASES = [
    ('.byte 0', 1, '.byte 1', VALUE),
    ('.hword 0', 2, '.hword 2', VALUE),
    ('.word 0', 4, '.word 3', VALUE),
    ('.quad 0', 8, '.quad 4', VALUE),
    ('.octa 0', 16, '.octa 5', VALUE),
    ('.dc.l 0', 4, '.dc.l 6', VALUE),
    ('.dc.a 0', 8, '.dc.a sym', VALUE),
    ('.inst 0', 4, '.inst 0xd503201f', VALUE),
    ('.sleb128 0', 1, '.sleb128 -1', VALUE),
    ('.uleb128 0', 1, '.uleb128 300', VALUE),
    ('.asciz ""', 1, '.ascii "a"', "attempt to store non-empty string in section `%s'"),
    ('.string16 ""', 2, '.string16 "a"', "attempt to store non-empty string in section `%s'"),
    ('.fill 2, 4, 0', 8, '.fill 2, 4, 1', "attempt to fill section `%s' with non-zero value"),
    ('.space 4, 0', 4, '.space 4, 1', FILL),
    ('.skip 3', 3, '.skip 3, 0xff', FILL),
    ('.zero 2', 2, '.space n, 1', FILL),
    ('.ds.l 2', 8, '.dcb.b 3, 1', FILL),
    ('.dcb.w 2, 0', 4, '.dcb.w 2, 1', FILL),
    ('.dcb.l 1, 0', 4, '.dcb.l 1, 7', FILL),
    ('.dcb.s 2, 0.0', 8, '.dcb.s 1, 2.5', FLOAT),
    ('.dcb.d 2, 0.0', 16, '.dcb.d 2, 1.0', FLOAT),
    ('.incbin "zero.bin"', 4, '.incbin "blob.bin"', VALUE),
    ('.incbin "blob.bin", 2, 2', 2, '.incbin "blob.bin", 1, 2', VALUE),
    ('.nops 0', 0, '.nops 4', VALUE),
    (None, 0, '.float 1.0', FLOAT),
    (None, 0, '.double 0.5', FLOAT),
    (None, 0, '.float16 1.0', FLOAT),
]
NO_CONTENTS_SECTIONS = [('.bss', '.bss'), ('.nb', '.section .nb,"aw",%nobits'),
                        ('.tbss', '.section .tbss,"awT",%nobits')]


class SectionsWithoutContents(unittest.TestCase):
    def test_every_storing_directive(self):
        # One source of the zero forms and one of the others for each kind
        # of section: every statement of the second is refused on its own
        # line, and assembly goes on after each.
        def one(section):
            name, line = section
            runs = []
            with tt.tempdir() as d:
                with open(os.path.join(d, 'blob.bin'), 'wb') as f:
                    f.write(b'\x01\x02\0\0\x03')
                with open(os.path.join(d, 'zero.bin'), 'wb') as f:
                    f.write(bytes(4))
                for column in (0, 2):
                    body = [row[column] for row in NO_CONTENTS_CASES if row[column] is not None]
                    with open(os.path.join(d, 't.s'), 'w') as f:
                        f.write('n = 2\n%s\n%s\n' % (line, '\n'.join(body)))
                    r = tt.run([tt.KIV, '-o', 't.o', 't.s'], cwd=d)
                    size = None
                    if r.returncode == 0:
                        with open(os.path.join(d, 't.o'), 'rb') as f:
                            size = ELFFile(f).get_section_by_name(name)['sh_size']
                    runs.append((r.returncode, r.stderr, size))
            return runs

        for (name, _), (zero_run, nonzero_run) in zip(NO_CONTENTS_SECTIONS,
                                                      parallel(one, NO_CONTENTS_SECTIONS)):
            with self.subTest(name):
                self.assertEqual(zero_run, (0, '', sum(row[1] for row in NO_CONTENTS_CASES)))
                expected = ''.join('t.s:%d: %s: %s\n' % (i + 3, 'Warning' if row[3] == FILL else 'Error',
                                                          row[3] % name)
                                   for i, row in enumerate(NO_CONTENTS_CASES))
                self.assertEqual(nonzero_run, (1, 't.s: Assembler messages:\n' + expected, None))


class Relocations(unittest.TestCase):
    def test_reloc_directive(self):
        source = ('.data\nx: .quad 0\n.reloc x, R_AARCH64_ABS64, ext + 4\n'
                  '.reloc 8, OLIB_RELOC_32, x\n.word 0, 0\n')
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            relocs = normalise(obj)[2]['.data']
            self.assertEqual(relocs, [(0, 257, 'ext', 4), (8, 258, '.data', 0)])

    def test_reloc_past_the_section(self):
        with tt.tempdir() as d:
            src = os.path.join(d, 't.s')
            with open(src, 'w') as f:
                f.write('.data\n.byte 0\n.reloc 1, R_AARCH64_NONE\n.reloc 2, R_AARCH64_NONE\n')
            r = tt.run([tt.KIV, '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual(r.stderr, 't.s: Assembler messages:\n'
                             't.s:4: Error: reloc not within (fixed part of) section\n')

    def test_build_notes(self):
        source = '.text\nnop\n.section .text.b,"ax"\nret\n'
        with tt.tempdir() as d:
            r, obj = kiv(source, d, args=['--generate-missing-build-notes=yes'])
            self.assertEqual(r.returncode, 0, r.stderr)
            sections, _, relocs = normalise(obj)
            kind, _, _, size, data = sections['.gnu.build.attributes']
            self.assertEqual((kind, size), ('SHT_NOTE', 72))
            self.assertEqual(data[:20], bytes.fromhex('08000000' '10000000' '00010000') + b'GA$\x013a1\0')
            self.assertEqual(relocs['.gnu.build.attributes'],
                             [(20, 257, '.text', 0), (28, 257, '.text', 4),
                              (56, 257, '.text.b', 0), (64, 257, '.text.b', 4)])
            r, obj = kiv(source + '.section .gnu.build.attributes,"",%note\n.word 0\n', d, 'own',
                         args=['--generate-missing-build-notes=yes'])
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(normalise(obj)[0]['.gnu.build.attributes'][3], 4, 'notes of the source kept alone')

    def test_incbin(self):
        with tt.tempdir() as d:
            os.makedirs(os.path.join(d, 'inc'))
            with open(os.path.join(d, 'inc', 'blob'), 'wb') as f:
                f.write(bytes(range(10)))
            cases = [
                ('whole file from an include directory', '.incbin "blob"\n', bytes(range(10)), ''),
                ('skip and count', '.incbin "blob", 2, 3\n', bytes([2, 3, 4]), ''),
                ('count beyond the file', '.incbin "blob", 8, 5\n', b'',
                 't.s:2: Error: skip (8) or count (5) invalid for file size (10)\n'
                 '1 error, 0 warnings, generating bad object file\n'),
            ]
            for name, source, expected, errors in cases:
                with self.subTest(name):
                    with open(os.path.join(d, 't.s'), 'w') as f:
                        f.write('.data\n' + source)
                    r = tt.run([tt.KIV, '-Z', '-I', 'inc', '-o', 't.o', 't.s'], cwd=d)
                    self.assertEqual(r.stderr, 't.s: Assembler messages:\n' + errors if errors else '',
                                     name)
                    if not errors:
                        self.assertEqual(section_bytes(os.path.join(d, 't.o'), '.data'), expected, name)

    def test_relocation_order_and_kept_symbols(self):
        # Requests of .reloc join the fix-up relocations in source order,
        # ahead of the first fix-up relocation at a higher address.
        source = ('.data\n.quad a\n.reloc 4, R_AARCH64_NONE\n.quad b\n.reloc 0, R_AARCH64_NONE\n'
                  '.weak w\n.quad w\n.L1: .quad .L1\n.Lunused:\n'
                  '.section .tdata,"awT",@progbits\nt: .quad 0\n.data\n.quad t\n')
        with tt.tempdir() as d:
            r, obj = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(obj, 'rb') as f:
                elf = ELFFile(f)
                symtab = elf.get_section_by_name('.symtab')
                rows = []
                for rel in elf.get_section_by_name('.rela.data').iter_relocations():
                    sym = symtab.get_symbol(rel['r_info_sym'])
                    name = (elf.get_section(sym['st_shndx']).name
                            if sym['st_info']['type'] == 'STT_SECTION' else sym.name)
                    rows.append((rel['r_offset'], rel['r_info_type'], name, rel['r_addend']))
                names = {s.name for s in symtab.iter_symbols()}
        self.assertEqual(rows, [(0, 257, 'a', 0), (4, 0, '', 0), (0, 0, '', 0), (8, 257, 'b', 0),
                                (16, 257, 'w', 0), (24, 257, '.data', 24), (32, 257, 't', 0)])
        self.assertIn('w', names, 'a referenced weak symbol stays')
        self.assertIn('t', names, 'a thread-local symbol is not reduced to its section')
        self.assertNotIn('.Lunused', names, 'an unused local label is dropped')

    def test_errors_leave_no_object(self):
        with tt.tempdir() as d:
            r, obj = kiv('.data\n.error "stop"\n.quad x\n', d)
            self.assertEqual(r.returncode, 1)
            self.assertFalse(os.path.exists(obj))


# Instructions whose operands wait for a fix-up, against the reference: the
# text bytes and the relocations must agree.
INSTRUCTION_SOURCE = """
.text
.globl f
f:
  b 1f
  bl ext
  b.eq f
  cbz x0, 1f
  tbz x1, #3, 1f
  adrp x0, var
  add x0, x0, :lo12:var
  ldr x1, [x0, :lo12:var]
  ldr w1, [x0, :lo12:var]
  ldrb w1, [x0, :lo12:var]
  adrp x2, :got:ext
  ldr x2, [x2, :got_lo12:ext]
  movz x3, #:abs_g1:var
  movk x3, #:abs_g0_nc:var
  adr x4, f
  ldr x5, 1f
  adrp x0, loc
  add x0, x0, :lo12:loc
  bl loc
1:
  ret
loc:
  mrs x0, tpidr_el0
  add x0, x0, :tprel_hi12:tv
  add x0, x0, :tprel_lo12_nc:tv
  adrp x0, :tlsdesc:tv2
  ldr x1, [x0, :tlsdesc_lo12:tv2]
  add x0, x0, :tlsdesc_lo12:tv2
  blr x1
.data
var: .quad 0
.section .tbss,"awT",@nobits
tv: .zero 8
"""

# (line, message) of operands completed once their symbol is known; the
# source defines the symbols after their use.
LATE_OPERAND_SOURCE = """.text
  add x0, x1, #s3000
  add x0, x1, #s3001
  add x0, x1, #sm4
  add x0, x1, #s3000, lsl #12
  ldr x0, [x1, #s4]
  ldr x0, [x1, #s10000]
  mov x0, #s10000
  mov x0, #sm1
  mov x0, #s12345
  mov x0, #pat
  movz x0, #:abs_g1:big
  svc #s10000
  add x0, x1, #undef_sym
  tbz x0, #0, far
  b odd
  .byte 0
odd:
  .p2align 2
  .space 32768
far:
.set s3000, 0x3000
.set s3001, 0x3001
.set sm4, -4
.set s4, 4
.set s10000, 0x10000
.set sm1, -1
.set s12345, 0x12345
.set pat, 0x00ff00ff00ff00ff
.set big, 0x100000000
"""
LATE_OPERAND_MESSAGES = [
    't.s:3: Error: immediate out of range',
    't.s:5: Error: immediate out of range',
    't.s:7: Error: immediate offset out of range',
    't.s:10: Error: immediate cannot be moved by a single instruction',
    't.s:12: Error: unsigned value out of range',
    't.s:13: Error: immediate out of range',
    't.s:14: Error: undefined symbol undef_sym used as an immediate value',
    't.s:15: Error: conditional branch out of range',
    't.s:16: Error: branch target not word aligned',
]
# (offset, expected word, what it shows) in the output kept with -Z.
LATE_OPERAND_WORDS = [
    (0x0, 0x91400c20, 'ADD takes the value shifted by 12'),
    (0x8, 0xd1001020, 'a negative ADD becomes SUB'),
    (0x10, 0xf8404020, 'an unscaled offset turns LDR into LDUR'),
    (0x18, 0xd2a00020, 'MOV picks the wide form with LSL #16'),
    (0x1c, 0x92800000, 'MOV of -1 picks MOVN'),
    (0x24, 0xb2009fe0, 'MOV of a repeating pattern picks ORR'),
]


class InstructionFixups(unittest.TestCase):
    def test_text_and_relocations_equal_reference(self):
        with tt.tempdir() as d:
            r, ours = kiv(INSTRUCTION_SOURCE, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            r, ref = clang(INSTRUCTION_SOURCE, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            got, want = normalise(ours), normalise(ref)
            self.assertEqual(got[0]['.text'], want[0]['.text'])
            self.assertEqual(got[2], want[2])

    def test_late_operands(self):
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write(LATE_OPERAND_SOURCE)
            r = tt.run([tt.KIV, '-Z', '-o', 't.o', 't.s'], cwd=d)
            lines = r.stderr.splitlines()
            self.assertEqual(lines[0], 't.s: Assembler messages:')
            self.assertEqual(lines[1:len(LATE_OPERAND_MESSAGES) + 1], LATE_OPERAND_MESSAGES)
            text = section_bytes(os.path.join(d, 't.o'), '.text')
            for offset, word, what in LATE_OPERAND_WORDS:
                self.assertEqual(int.from_bytes(text[offset:offset + 4], 'little'), word, what)


    def test_mov_sp_of_later_symbol(self):
        # MOV to the stack pointer exists only as ORR with a bitmask: a value
        # known later must encode as the same value written in place, and
        # one that only MOVZ could hold is refused.
        source = ('mov sp, #later\nmov wsp, #later32\nmov x0, #later\nmov sp, #movz_only\n'
                  '.set later, 0xff00ff00ff00ff00\n.set later32, 0x0f0f0f0f\n.set movz_only, 0x12340000\n')
        expected = ['mov sp, #0xff00ff00ff00ff00', 'mov wsp, #0x0f0f0f0f', 'mov x0, #0xff00ff00ff00ff00']
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write(source)
            r = tt.run([tt.KIV, '-Z', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual(r.stderr, 't.s: Assembler messages:\n'
                             't.s:4: Error: immediate cannot be moved by a single instruction\n'
                             '1 error, 0 warnings, generating bad object file\n')
            text = section_bytes(os.path.join(d, 't.o'), '.text')
        for i, line in enumerate(expected):
            with self.subTest(line):
                want = tt.mc_encode(line)
                self.assertIsNotNone(want, "llvm-mc refused " + line)
                self.assertEqual(list(text[4 * i:4 * i + 4]), want, line)


    def test_mov_constant_no_single_instruction_holds(self):
        # A constant takes the same path as a later symbol: the alias is
        # chosen after matching, and one that no alias holds gets the same
        # message; those that fit encode as the reference does.
        bad = ['mov x0, #0x12345', 'mov sp, #0x12345', 'mov xzr, #0x12345', 'mov w0, #0x12345',
               'mov xzr, #0xff00ff00ff00ff00']
        good = ['mov x0, #0x10000', 'mov x0, #-1', 'mov x0, #0xff00ff00ff00ff00',
                'mov sp, #0xff00ff00ff00ff00', 'mov w0, #0xffff0000', 'mov xzr, #0x10000']
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write(''.join(line + '\n' for line in bad + good))
            r = tt.run([tt.KIV, '-Z', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual(r.stderr, 't.s: Assembler messages:\n' + ''.join(
                't.s:%d: Error: immediate cannot be moved by a single instruction\n' % (i + 1)
                for i in range(len(bad))) + '%d errors, 0 warnings, generating bad object file\n' % len(bad))
            text = section_bytes(os.path.join(d, 't.o'), '.text')
        for i, line in enumerate(good, len(bad)):
            with self.subTest(line):
                want = tt.mc_encode(line)
                self.assertIsNotNone(want, 'llvm-mc refused ' + line)
                self.assertEqual(list(text[4 * i:4 * i + 4]), want, line)


def raw_sections(path):
    """Name -> (flags, raw file bytes) of every section, not decompressed."""
    with open(path, 'rb') as f:
        data = f.read()
        f.seek(0)
        elf = ELFFile(f)
        return {sec.name: (sec['sh_flags'], data[sec['sh_offset']:sec['sh_offset'] + sec['sh_size']])
                for sec in elf.iter_sections()}


DEBUG_SOURCE = ('.section .debug_info,"",@progbits\n' + '.quad 0x1122334455667788\n' * 512 +
                '.section .debug_str,"MS",@progbits,1\n.asciz "a string of thirty bytes....."\n')
SHF_COMPRESSED = 0x800


class DebugCompression(unittest.TestCase):
    def test_forms(self):
        import struct
        import zlib
        with tt.tempdir() as d:
            plain = raw_sections(kiv(DEBUG_SOURCE, d, 'plain')[1])['.debug_info'][1]
            self.assertEqual(len(plain), 4096)
            r, obj = assemble([tt.KIV], DEBUG_SOURCE, d, 'gabi')
            self.assertEqual(r.returncode, 0, r.stderr)
            sections = raw_sections(obj)
            flags, raw = sections['.debug_info']
            self.assertTrue(flags & SHF_COMPRESSED, 'compressed by default')
            kind, _, size, align = struct.unpack('<IIQQ', raw[:24])
            self.assertEqual((kind, size), (1, 4096))
            self.assertEqual(zlib.decompress(raw[24:]), plain)
            self.assertFalse(sections['.debug_str'][0] & SHF_COMPRESSED, 'a short section stays')
            r, obj = assemble([tt.KIV, '--compress-debug-sections=zlib-gnu'], DEBUG_SOURCE, d, 'gnu')
            self.assertEqual(r.returncode, 0, r.stderr)
            raw = raw_sections(obj)['.zdebug_info'][1]
            self.assertEqual(raw[:4], b'ZLIB')
            self.assertEqual(int.from_bytes(raw[4:12], 'big'), 4096)
            self.assertEqual(zlib.decompress(raw[12:]), plain)

    def test_large_section_deflates_as_one_stream(self):
        # Past the buffer the bytes reach zlib through, from fixed parts and
        # repeated fills: the stream is the one zlib makes of the whole
        # section in one call.
        import zlib
        source = ('.section .debug_info,"",@progbits\n' +
                  ''.join('.quad %d\n.fill %d, 3, 0x%06x\n.ascii "abc%d"\n' % (i * 7919, i % 40, i * 40503, i)
                          for i in range(3000)) +
                  '.skip 70000, 0x5a\n.quad 1\n')
        with tt.tempdir() as d:
            plain = raw_sections(kiv(source, d, 'plain')[1])['.debug_info'][1]
            self.assertGreater(len(plain), 3 * 65536)
            r, obj = assemble([tt.KIV], source, d, 'gabi')
            self.assertEqual(r.returncode, 0, r.stderr)
            raw = raw_sections(obj)['.debug_info'][1]
            self.assertEqual(raw[24:], zlib.compress(plain, 6))


PROGRAM = r"""
#include <stdio.h>
#include <string.h>
static const char *names[] = {"alpha", "beta", "gamma"};
double scale = 2.5;
int counter;
long table[4] = {1, -2, 3, 0x123456789};
int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
int main(void) {
  for (int i = 0; i < 3; ++i) printf("%s %d\n", names[i], (int)strlen(names[i]));
  counter += fib(10);
  printf("%d %.2f %ld\n", counter, scale * counter, table[3] + table[1]);
  return 0;
}
"""


CXX_PROGRAM = r"""
extern "C" int printf(const char*, ...);
template <typename T> struct Box { static T value; T get() const { return value + 1; } };
template <typename T> T Box<T>::value = 41;
inline int shared_counter() { static int n = 0; return ++n; }
thread_local int tls_var = 7;
int main() {
  Box<long> b;
  shared_counter();
  printf("%ld %d %d\n", b.get(), shared_counter(), tls_var);
  return 0;
}
"""


class CompiledProgram(unittest.TestCase):
    def test_compiler_output_assembles_links_and_runs(self):
        self.check_program('p.c', PROGRAM, 'alpha 5\nbeta 4\ngamma 5\n55 137.50 4886718343\n')

    def test_cxx_output_with_groups_and_tls(self):
        self.check_program('p.cc', CXX_PROGRAM, '42 2 7\n')

    def check_program(self, name, text, expected):
        with tt.tempdir() as d:
            c = os.path.join(d, name)
            s = os.path.join(d, 'p.s')
            with open(c, 'w') as f:
                f.write(text)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-S', '-fno-exceptions',
                      '-fno-asynchronous-unwind-tables', '-fno-addrsig', '-o', s, c])
            with open(s) as f:
                # The target's .bss directive is written as the section it names.
                source = f.read().replace('\t.bss\n', '\t.section .bss,"aw",@nobits\n')
            r, ours = kiv(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            r, ref = clang(source, d)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.assertEqual(normalise(ours), normalise(ref))
            program = os.path.join(d, 'p')
            tt.static_link_ref([ours], program)
            r = tt.qemu_run(program)
            self.assertEqual((r.returncode, r.stdout), (0, expected))


if __name__ == '__main__':
    unittest.main()
