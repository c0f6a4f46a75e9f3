"""End-to-end tests of the assembler's ELF directives: sections in every form
compilers write (flags, types, entity sizes, groups, unique ids, the section
stack), symbol types, sizes, versions, visibility and common symbols, and
the notes of .ident and .version.  Objects are compared with the output of
the reference compiler's integrated assembler through pyelftools; messages
are compared as exact texts."""
import concurrent.futures
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

from elftools.elf.elffile import ELFFile

HEADER = 't.s: Assembler messages:\n'

SHT_GROUP = 'SHT_GROUP'


def assemble(source, tool, args=()):
    """Assembles `source` with kiv or the reference; returns (result, object bytes or None)."""
    with tt.tempdir() as d:
        src = os.path.join(d, 't.s')
        obj = os.path.join(d, 't.o')
        with open(src, 'w') as f:
            f.write(source)
        if tool == 'kiv':
            r = tt.run([tt.KIV] + list(args) + ['-o', 't.o', 't.s'], cwd=d)
        else:
            r = tt.run([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-o', 't.o', 't.s'], cwd=d)
        data = None
        if os.path.exists(obj):
            with open(obj, 'rb') as f:
                data = f.read()
        return r, data


def elf(data):
    import io
    return ELFFile(io.BytesIO(data))


# Sections only one side makes: relocation sections (empty ones are the
# writer's business), the symbol and string tables, and the empty .data and
# .bss every assembler output of ours starts with.
IGNORED_SECTIONS = ('', '.symtab', '.strtab', '.shstrtab')


def section_rows(data):
    """(name, type, flags, entsize) of the sections that the directives decide."""
    rows = []
    for s in elf(data).iter_sections():
        name = s.name
        if name in IGNORED_SECTIONS or name.startswith('.rela') or s['sh_type'] == SHT_GROUP:
            continue
        entsize = s['sh_entsize']
        # Our writer gives array sections their element size; the
        # reference leaves it 0.  Neither is decided by the directive.
        if s['sh_type'] in ('SHT_INIT_ARRAY', 'SHT_FINI_ARRAY', 'SHT_PREINIT_ARRAY'):
            entsize = 0
        rows.append((name, s['sh_type'], s['sh_flags'], entsize))
    # Section order is the order of first use, which differs for the
    # sections our assembler makes at the start.
    return sorted(rows)


def assert_same_sections(case, mine, ours, ref, theirs):
    """Both assemblers succeeded, ours without a message, and made the same
    sections (by section_rows)."""
    case.assertEqual(ref.returncode, 0, ref.stderr)
    case.assertEqual((mine.returncode, mine.stderr), (0, ''))
    reference_rows = section_rows(theirs)
    reference_names = {row[0] for row in reference_rows}
    # Our output always has .data and .bss; the reference only when used.
    our_rows = [row for row in section_rows(ours)
                if row[0] in reference_names or row[0] not in ('.data', '.bss')]
    case.assertEqual(our_rows, reference_rows)


def group_rows(data):
    """Each group as (signature symbol, COMDAT flag, member section names)."""
    f = elf(data)
    symtab = f.get_section_by_name('.symtab')
    groups = []
    for s in f.iter_sections():
        if s['sh_type'] != SHT_GROUP:
            continue
        words = [int.from_bytes(s.data()[i:i + 4], 'little') for i in range(0, s['sh_size'], 4)]
        signature = symtab.get_symbol(s['sh_info']).name if symtab else None
        members = tuple(f.get_section(i).name for i in words[1:]
                        if not f.get_section(i).name.startswith('.rela'))
        groups.append((signature, words[0] & 1, members))
    return sorted(groups)


def symbol_rows(data, names):
    """(name, value, size, type, binding, visibility, section name) of the named symbols."""
    f = elf(data)
    symtab = f.get_section_by_name('.symtab')
    rows = []
    for sym in symtab.iter_symbols():
        if sym.name not in names:
            continue
        shndx = sym['st_shndx']
        section = shndx if isinstance(shndx, str) else f.get_section(shndx).name
        value = sym['st_value']
        rows.append((sym.name, value, sym['st_size'], sym['st_info']['type'], sym['st_info']['bind'],
                     sym['st_other']['visibility'], section))
    return sorted(rows)


_writer_complete = None


def writer_complete():
    """Whether kiv writes section contents and a symbol table (a probe that
    names the broken prerequisite when a whole family of tests fails)."""
    global _writer_complete
    if _writer_complete is None:
        r, data = assemble('.globl s\ns: nop\n', 'kiv')
        f = elf(data) if data else None
        _writer_complete = bool(f and f.get_section_by_name('.symtab') is not None and
                                f.get_section_by_name('.text').data() == bytes.fromhex('1f2003d5'))
    return _writer_complete


def needs_writer(test):
    if not writer_complete():
        test.fail('prerequisite broken: kiv writes no contents or symbol table for a plain nop')


_groups_built = None


def needs_groups(test):
    """Group sections and link-order links are made from the target's
    symbol-table hook; a probe names that prerequisite when it is broken."""
    global _groups_built
    needs_writer(test)
    if _groups_built is None:
        r, data = assemble('.section .a,"axG",%progbits,g\nnop\n', 'kiv')
        _groups_built = bool(data) and any(s['sh_type'] == SHT_GROUP for s in elf(data).iter_sections())
    if not _groups_built:
        test.fail('prerequisite broken: kiv writes no group section for a grouped section')


# Sources whose sections must equal the reference's: (name, source).
SECTION_CASES = [
    ('COMDAT groups of one name', '.section .text.foo,"axG",%progbits,grp,comdat\nnop\n'
     '.section .text.foo,"axG",%progbits,other,comdat\nnop\n'),
    ('plain group, @type', '.section .text.g2,"axG",@progbits,grp2\nnop\n'),
    ('mergeable strings', '.section .rodata.str1.1,"aMS",%progbits,1\n.section .debug_str,"MS",%progbits,1\n'),
    ('mergeable constants', '.section .rodata.cst8,"aM",@progbits,8\n.section .rodata.cst16,"aM",@progbits,16\n'),
    ('TLS', '.section .tbss,"awT",%nobits\n.section .tdata,"awT",%progbits\n'),
    ('arrays', '.section .init_array,"aw"\n.section .fini_array,"aw",%fini_array\n'
     '.section .preinit_array,"aw",%preinit_array\n'),
    ('notes', '.section .note.foo,"a",%note\n.section .note.GNU-stack,"",%progbits\n'),
    ('exclude', '.section .excl,"e"\n'),
    ('unique ids', '.section .text.u,"ax",%progbits,unique,1\nnop\n'
     '.section .text.u,"ax",%progbits,unique,2\nnop\n.section .text.u,"ax",%progbits,unique,1\nnop\n'),
    ('nobits custom', '.section .custom,"aw",@nobits\n'),
    ('quoted name and type', '.section "quoted name","a","progbits"\n'),
    ('readonly data', '.section .rodata.q,"a",%progbits\n.section .data.rel.ro,"aw",%progbits\n'),
    ('pushsection and popsection', '.pushsection .pushed,"ax"\nnop\n.popsection\n'),
    ('special name without flags', '.section .rodata\n.section .tbss\n'),
    ('linkonce name', '.section .gnu.linkonce.t.f,"ax",%progbits\nnop\n'),
    ('suffixed special names',
     '.section .init_array.00100,"aw"\n.section .fini_array.5,"aw",%fini_array\n'
     '.section .dtors.65000,"aw",%progbits\n.section .data.rel.ro.local,"aw",%progbits\n'
     '.section .tbss.x,"awT",%nobits\n.section .tdata.y,"awT",%progbits\n'
     '.section .text.unlikely.,"ax",%progbits\n.section .rodata.cst4,"aM",%progbits,4\n'
     '.section .rodata.str2.2,"aMS",%progbits,2\n.section .gnu.linkonce.r.x,"a",%progbits\n'),
    ('other special names',
     '.section .ctors,"aw",%progbits\n.section .gcc_except_table,"a",%progbits\n'
     '.section .note.gnu.property,"a",%note\n.section .debug_line,"",%progbits\n'
     '.section .data.rel,"aw",%progbits\n.section .sbss,"aw",%nobits\n.section .interp,"a",%progbits\n'),
    ('numeric types', '.section .attrs,"",%0x70000003\n.section .sig,"e",%0x6fff4c03\n'),
    ('type after a blank', '.section .sp, "a", @progbits\n.section .sn, "aw", @nobits\n'),
]


# (name, source, expected stderr, exit status)
MESSAGE_CASES = [
    ('unknown flag letter is fatal', '.section foo,"q"\n',
     HEADER + 't.s:1: Fatal error: unrecognized .section attribute: want a,e,o,w,x,M,S,G,T or number\n', 1),
    ('merge without entity size', '.section .rodata.x,"aMS",%progbits\n',
     HEADER + 't.s:1: Warning: entity size for SHF_MERGE not specified\n', 0),
    ('negative entity size', '.section .rodata.x,"aM",%progbits,-1\n',
     HEADER + 't.s:1: Warning: invalid merge entity size\n', 0),
    ('group without name', '.section .t,"axG",%progbits\n',
     HEADER + 't.s:1: Warning: group name for SHF_GROUP not specified\n', 0),
    ('? with G', '.section .t,"axG?",%progbits,g\n',
     HEADER + 't.s:1: Warning: ? section flag ignored with G present\n', 0),
    ('unknown type', '.section .t,"a",@bogus\n', HEADER + 't.s:1: Warning: unrecognized section type\n', 0),
    ('numeric type with junk', '.section .t,"a","1x"\n',
     HEADER + 't.s:1: Warning: extraneous characters at end of numeric section type\n', 0),
    ('changed attributes of a special section', '.section .data,"aw"\n.section .data,"ax"\n',
     HEADER + 't.s:2: Warning: ignoring changed section attributes for .data\n', 0),
    ('changed attributes of an ordinary section', '.section .mine,"aw"\n.section .mine,"ax"\n',
     HEADER + 't.s:2: Error: changed section attributes for .mine\n', 1),
    ('changed type of an ordinary section', '.section .mine,"a",%progbits\n.section .mine,"a",%note\n',
     HEADER + 't.s:2: Error: changed section type for .mine\n', 1),
    ('changed type, so changed attributes', '.section .mine,"aw",%progbits\n.section .mine,"aw",%nobits\n',
     HEADER + 't.s:2: Error: changed section type for .mine\n'
     't.s:2: Error: changed section attributes for .mine\n', 1),
    ('changed type of a special section', '.section .note.x,"a",%progbits\n.section .note.x,"a",%note\n',
     HEADER + 't.s:2: Warning: ignoring changed section type for .note.x\n', 0),
    ('existing special section keeps its type', '.section .bss,"aw",%progbits\n',
     HEADER + 't.s:1: Warning: ignoring incorrect section type for .bss\n', 0),
    ('changed entity size', '.section .m,"aM",%progbits,4\n.section .m,"aM",%progbits,8\n',
     HEADER + 't.s:2: Error: changed section entity size for .m\n', 1),
    ('incorrect array type', '.section .init_array,"aw",%progbits\n',
     HEADER + 't.s:1: Warning: ignoring incorrect section type for .init_array\n', 0),
    ('incorrect type of a new special section', '.section .text,"ax",%progbits\n.section .rodata,"a",%nobits\n',
     HEADER + 't.s:2: Warning: setting incorrect section type for .rodata\n', 0),
    ('incorrect attributes', '.section .rodata,"aw"\n',
     HEADER + 't.s:1: Warning: setting incorrect section attributes for .rodata\n', 0),
    ('incorrect attributes in a group are quiet', '.section .rodata,"awG",%progbits,g\n', '', 0),
    ('executable stack marker is quiet', '.section .note.GNU-stack,"x"\n', '', 0),
    ('allocated note is quiet', '.section .note.mine,"a"\n', '', 0),
    ('section named like a label', 'foo:\n.section foo\n',
     HEADER + "t.s:2: Error: section name 'foo' already defined as another symbol\n", 1),
    ('missing name', '.section ,"a"\n', HEADER + 't.s:1: Error: missing name\n', 1),
    ('old syntax without #', '.section .x,alloc\n',
     HEADER + "t.s:1: Error: character following name is not '#'\n", 1),
    ('old syntax unknown word', '.section .x,#alloc,#bogus\n',
     HEADER + 't.s:1: Warning: unrecognized section attribute\n', 0),
    ('unique id too big', '.section .u,"a",%progbits,unique,4294967296\n',
     HEADER + 't.s:1: Error: unsupported section id: 4294967296\n', 1),
    ('.previous without section', '.previous\n',
     HEADER + 't.s:1: Warning: .previous without corresponding .section; ignored\n', 0),
    ('extra .popsection', '.pushsection .a\n.popsection\n.popsection\n',
     HEADER + 't.s:3: Warning: .popsection without corresponding .pushsection; ignored\n', 0),
    ('.version needs a string', '.version 1\n', HEADER + 't.s:1: Error: expected quoted string\n', 1),
    ('type set twice', '.type f,%function\n.type f,@object\n.type f,@notype\n',
     HEADER + "t.s:2: Warning: symbol 'f' already has its type set\n", 0),
    ('unknown symbol type', '.type f,@thing\n', HEADER + 't.s:1: Error: unrecognized symbol type "thing"\n', 1),
    ('common type of a defined symbol', 'f:\n.type f,@common\n',
     HEADER + "t.s:2: Error: symbol 'f' is already defined\n", 1),
    ('type change of a common symbol', '.comm c,8\n.type c,@function\n',
     HEADER + "t.s:2: Error: cannot change type of common symbol 'c'\n", 1),
    ('.type without a name', '.type ,@function\n', HEADER + 't.s:1: Error: Missing symbol name in directive\n', 1),
    ('.size without comma', '.size f 4\n',
     HEADER + "t.s:1: Error: expected comma after name `f' in .size directive\n", 1),
    ('.size without expression', '.size f,\n', HEADER + 't.s:1: Error: missing expression in .size directive\n', 1),
    ('.symver without comma', '.symver foo\n', HEADER + 't.s:1: Error: expected comma after name in .symver\n', 1),
    ('.symver without version', '.symver foo,bar\n',
     HEADER + "t.s:1: Error: missing version name in `bar' for symbol `foo'\n", 1),
    ('two @@@ names', '.symver foo,foo@@@V1\n.symver foo,foo@@@V2\n',
     HEADER + "t.s:2: Error: only one version name with `@@@' is allowed for symbol `foo'\n", 1),
    ('same @@@ name twice', '.symver foo,foo@@@V1\n.symver foo,foo@@@V1\n', '', 0),
    ('four @ signs', '.symver foo,foo@@@@V\n',
     HEADER + "t.s:1: Error: invalid version name 'foo@@@@V' for symbol `foo'\n", 1),
    ('versioning a common symbol', '.comm c,8\n.symver c,c@V1\n',
     HEADER + "t.s:2: Error: `c@V1' can't be versioned to common symbol 'c'\n", 1),
    ('bad .common segment', '.comm c,8,"text"\n', HEADER + 't.s:1: Error: bad .common segment "text"\n', 1),
    ('vtable entry without comma', '.vtable_entry foo\n',
     HEADER + 't.s:1: Error: expected comma after name in .vtable_entry\n', 1),
    ('vtable inherit of an unknown child', '.vtable_inherit kid,0\n',
     HEADER + "t.s:1: Error: expected `kid' to have already been set for .vtable_inherit\n", 1),
    ('attribute by name', '.gnu_attribute Tag_x,1\n', HEADER + 't.s:1: Error: Attribute name not recognised: Tag_x\n', 1),
    ('attribute without value', '.gnu_attribute 4\n', HEADER + 't.s:1: Error: expected <tag> , <value>\n', 1),
    ('attribute of both kinds without string', '.gnu_attribute 32,1\n', HEADER + 't.s:1: Error: expected comma\n', 1),
    ('attribute string missing', '.gnu_attribute 5,1\n', HEADER + 't.s:1: Error: bad string constant\n', 1),
    ('attributes accepted', '.gnu_attribute 4,1\n.gnu_attribute 5,"s"\n.gnu_attribute 32,1,"x"\n', '', 0),
    ('mbind info out of range', '.section .z,"ad",@progbits,4294967295\n.section .q,"a"\n',
     HEADER + 't.s:1: Warning: unsupported mbind section info: 4294967295\n', 0),
    ('mbind without alloc', '.section .m,"d"\n',
     HEADER + "t.s:1: Error: SHF_ALLOC isn't set for GNU_MBIND section: .m\n", 1),
    ('unknown .symver visibility', '.symver a,b@V,bogus\n',
     HEADER + "t.s:1: Error: junk at end of line, first unrecognized character is `,'\n", 1),
    ('name lists', '.hidden a, b, c\n.weak d,e\n.internal f\n.protected g\n.local h\n', '', 0),
]


class SectionsAgainstReference(unittest.TestCase):
    def test_sections(self):
        def one(case):
            name, source = case
            mine, ours = assemble(source, 'kiv')
            ref, theirs = assemble(source, 'clang')
            return name, mine, ours, ref, theirs

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = list(pool.map(one, SECTION_CASES))
        for name, mine, ours, ref, theirs in results:
            with self.subTest(name):
                assert_same_sections(self, mine, ours, ref, theirs)


class Messages(unittest.TestCase):
    def test_messages(self):
        def one(case):
            name, source, stderr, status = case
            r, _ = assemble(source, 'kiv')
            return name, r, stderr, status

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = list(pool.map(one, MESSAGE_CASES))
        for name, r, stderr, status in results:
            with self.subTest(name):
                self.assertEqual((r.stderr, r.returncode), (stderr, status))


class Contents(unittest.TestCase):
    def setUp(self):
        needs_writer(self)

    def section(self, data, name):
        s = elf(data).get_section_by_name(name)
        self.assertIsNotNone(s, name)
        return s

    def test_version_note(self):
        r, data = assemble('.version "ab"\n.version "xyzw"\n', 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        note = self.section(data, '.note')
        self.assertEqual(note['sh_type'], 'SHT_NOTE')
        expected = (bytes([3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]) + b'ab\0\0' +
                    bytes([5, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]) + b'xyzw\0\0\0\0')
        self.assertEqual(note.data(), expected)

    def test_gnu_attributes(self):
        # The "gnu" vendor's attributes go to the back end's attribute
        # section: tags in ascending order, integers and strings by tag kind.
        source = ('.gnu_attribute 100,7\n.gnu_attribute 4,1\n.gnu_attribute 5,"x"\n'
                  '.gnu_attribute 32,2,"gnu"\n.gnu_attribute 6,0\n')
        r, data = assemble(source, 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        attrs = self.section(data, '.ARM.attributes')
        self.assertEqual((attrs['sh_type'], attrs['sh_flags'], attrs['sh_addralign']),
                         ('SHT_GNU_ATTRIBUTES', 0, 1))
        body = bytes([4, 1, 5]) + b'x\0' + bytes([32, 2]) + b'gnu\0' + bytes([100, 7])
        sub = b'gnu\0' + bytes([1]) + (5 + len(body)).to_bytes(4, 'little') + body
        self.assertEqual(attrs.data(), b'A' + (4 + len(sub)).to_bytes(4, 'little') + sub)
        r, data = assemble('.gnu_attribute 4,0\nnop\n', 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertIsNone(elf(data).get_section_by_name('.ARM.attributes'), 'defaults only: no section')

    def test_sections_made_after_split_sections(self):
        # Attribute and note sections are made when every section's
        # subsections are already joined; a section of several subsections
        # (.bss after .lcomm, or .subsection) must not upset that.
        cases = [
            ('.lcomm', '.lcomm lb, 64\n.gnu_attribute 4, 1\n', [], '.ARM.attributes'),
            ('local .comm', '.local x\n.comm x, 64, 8\n.gnu_attribute 4, 1\n', [], '.ARM.attributes'),
            ('.subsection', '.section .foo,"a"\n.subsection 1\n.byte 1\n.subsection 0\n.byte 2\n'
             '.gnu_attribute 4, 1\n', [], '.ARM.attributes'),
            ('build notes', '.lcomm lb, 64\n.text\nnop\n', ['--generate-missing-build-notes=yes'],
             '.gnu.build.attributes'),
            ('both', '.lcomm lb, 64\nnop\n.gnu_attribute 4, 1\n', ['--generate-missing-build-notes=yes'],
             '.gnu.build.attributes'),
        ]
        for name, source, args, made in cases:
            with self.subTest(name):
                r, data = assemble(source, 'kiv', args)
                self.assertEqual((r.returncode, r.stderr), (0, ''), name)
                self.section(data, made)
        r, data = assemble('.lcomm lb, 64\n.byte 1\n.gnu_attribute 4, 1\n', 'kiv')
        self.assertEqual(self.section(data, '.bss')['sh_size'], 64)
        self.assertEqual(self.section(data, '.text').data(), b'\x01')

    def test_stack_note_before_debug_sections(self):
        # The stack note is made before the line and frame information.
        source = '.cfi_startproc\nnop\n.cfi_endproc\n'
        r, data = assemble(source, 'kiv', ['--noexecstack', '-g'])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        names = [s.name for s in elf(data).iter_sections()]
        for later in ('.debug_line', '.eh_frame'):
            self.assertIn(later, names)
            self.assertLess(names.index('.note.GNU-stack'), names.index(later), later)

    def test_ident(self):
        r, data = assemble('.ident "one"\n.text\n.ident "two"\n', 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        comment = self.section(data, '.comment')
        self.assertEqual(comment.data(), b'\0one\0two\0')
        self.assertEqual((comment['sh_flags'], comment['sh_entsize']), (0x30, 1))

    def test_section_stack_and_subsections(self):
        # Words emitted into subsections land in subsection order; the
        # section stack returns to the right section and subsection.
        source = ('.section .s,"a"\n.subsection 1\n.ascii "B"\n.subsection 0\n.ascii "A"\n'
                  '.pushsection .t,2,"a"\n.ascii "y"\n.pushsection .s,1\n.ascii "C"\n.popsection\n'
                  '.ascii "z"\n.popsection\n.ascii "A"\n.previous\n.ascii "x"\n')
        r, data = assemble(source, 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        # .previous after the second .popsection swaps back to the
        # subsection 1 that the first .popsection restored as previous.
        self.assertEqual(self.section(data, '.s').data(), b'AABCx')
        self.assertEqual(self.section(data, '.t').data(), b'yz')

    def test_many_subsections_in_number_order(self):
        # Subsections entered in a scrambled order, negative ones too, and
        # entered twice, are laid out by number, each in source order.
        numbers = [(i * 37) % 101 - 50 for i in range(101)]
        source = '.section .s,"a"\n' + ''.join('.subsection %d\n.byte %d\n' % (n, n + 50 + extra)
                                              for extra in (0, 128) for n in numbers)
        r, data = assemble(source, 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertEqual(self.section(data, '.s').data(),
                         bytes(b for n in sorted(numbers) for b in (n + 50, n + 178)))

    def test_old_syntax_flags(self):
        r, data = assemble('.section .x,#alloc,#write,#execinstr\n.section .y,#alloc,#tls,#nobits\n', 'kiv')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        x = self.section(data, '.x')
        y = self.section(data, '.y')
        self.assertEqual((x['sh_type'], x['sh_flags']), ('SHT_PROGBITS', 0x7))
        self.assertEqual((y['sh_type'], y['sh_flags']), ('SHT_NOBITS', 0x402))


# Sources whose named symbols must equal the reference's:
# (name, source, symbol names).  An unused weak reference is dropped here
# (and kept by the reference), so none is listed; an undefined unique symbol
# is written as global by the object library, so only a defined one is.
SYMBOL_CASES = [
    ('types, sizes, visibility, commons',
     '.text\n.globl f\n.type f,%function\nf: nop\nnop\n.size f,.-f\n'
     '.data\n.globl o\n.type o,@object\n.size o,8\no: .ascii "abcdefgh"\n'
     '.type t,@tls_object\n.type u,"function"\n.hidden h1,h2\n.protected p\n.internal i\n'
     '.comm c,64,16\n.type g,@gnu_indirect_function\ng: nop\n',
     {'f', 'o', 'h1', 'h2', 'p', 'i', 'c', 'g', 't', 'u'}),
    ('type spellings',
     '.type t1,STT_FUNC\n.type t2,"object"\n.type t3,#tls_object\n.type t4,@notype\n'
     '.data\n.type t5,%gnu_unique_object\nt5: .xword 0\n.type t6,STT_OBJECT\nt6: .xword 0\n',
     {'t1', 't2', 't3', 't4', 't5', 't6'}),
    ('versions of a definition',
     '.text\n.globl foo\n.type foo,%function\nfoo: nop\n.size foo,4\n'
     '.symver foo,foo@VER1\n.symver foo,foo@@VER2\n.globl bar\nbar: nop\n.symver bar,bar@@@VB\n',
     {'foo', 'foo@VER1', 'foo@@VER2', 'bar', 'bar@@VB'}),
    ('a @@@ version beside other versions, either order',
     '.text\n.globl foo\nfoo: nop\n.symver foo,foo@@@V2\n.symver foo,old@V1\n.symver foo,other@@V3\n'
     '.weak bar\nbar: nop\n.symver bar,bar_old@V0\n.symver bar,bar@@@V1\n',
     {'foo', 'foo@@V2', 'old@V1', 'other@@V3', 'bar', 'bar@@V1', 'bar_old@V0'}),
    ('versions of references',
     '.text\nbl ext\n.symver ext,ext@VX\n.symver unused,unused@VU\n.symver ext2,ext2@@@VY\nbl ext2\n',
     {'ext', 'ext@VX', 'ext2', 'ext2@VY', 'unused', 'unused@VU'}),
    ('global commons', '.comm gc,16,4\n.comm gc2,8,8\n', {'gc', 'gc2'}),
]


class Symbols(unittest.TestCase):
    def test_symbols_against_reference(self):
        needs_writer(self)

        def one(case):
            name, source, names = case
            return name, names, assemble(source, 'kiv'), assemble(source, 'clang')

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = list(pool.map(one, SYMBOL_CASES))
        for name, names, (mine, ours), (ref, theirs) in results:
            with self.subTest(name):
                self.assertEqual(ref.returncode, 0, ref.stderr)
                self.assertEqual((mine.returncode, mine.stderr), (0, ''))
                self.assertEqual(symbol_rows(ours, names), symbol_rows(theirs, names))

    def test_link_order_section(self):
        needs_groups(self)
        source = '.text\nf: nop\n.section .meta,"ao",%progbits,f\n.xword 1\n'
        mine, ours = assemble(source, 'kiv')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        f = elf(ours)
        meta = f.get_section_by_name('.meta')
        self.assertEqual((meta['sh_flags'], f.get_section(meta['sh_link']).name), (0x82, '.text'))

    def test_groups_against_reference(self):
        needs_groups(self)
        source = ('.section .text.a,"axG",%progbits,ga,comdat\nbl ext\n'
                  '.section .data.a,"awG",%progbits,ga,comdat\n'
                  '.section .text.b,"axG",%progbits,gb\nnop\n'
                  '.section .text.c,"ax?",%progbits\n')
        mine, ours = assemble(source, 'kiv')
        ref, theirs = assemble(source, 'clang')
        self.assertEqual(ref.returncode, 0, ref.stderr)
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        self.assertEqual(group_rows(ours), group_rows(theirs))

    def test_common_type(self):
        # The common type makes a referenced symbol common, of size 0.
        needs_writer(self)
        mine, ours = assemble('.type cm,@common\nbl cm\n', 'kiv')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        self.assertEqual([row[2:] for row in symbol_rows(ours, {'cm'})],
                         [(0, 'STT_OBJECT', 'STB_GLOBAL', 'STV_DEFAULT', 'SHN_COMMON')])

    def test_mbind_section(self):
        needs_writer(self)
        mine, ours = assemble('.section .m,"ad",@progbits,3\n', 'kiv')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        f = elf(ours)
        m = f.get_section_by_name('.m')
        self.assertEqual((m['sh_flags'], m['sh_info'], f.header['e_ident']['EI_OSABI']),
                         (0x1000002, 3, 'ELFOSABI_LINUX'))

    def test_symver_visibility(self):
        # What .symver asks for the symbol itself: hidden, removed, local.
        needs_writer(self)
        source = ('.file "a.c"\n.text\n.globl f1, f2, f3\nf1: nop\nf2: nop\nf3: nop\n'
                  '.symver f1,f1@V1,hidden\n.symver f2,f2@V2,remove\n.symver f3,f3@V3,local\n')
        mine, ours = assemble(source, 'kiv')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        names = {'a.c', 'f1', 'f2', 'f3', 'f1@V1', 'f2@V2', 'f3@V3'}
        self.assertEqual(symbol_rows(ours, names), [
            ('a.c', 0, 0, 'STT_FILE', 'STB_LOCAL', 'STV_DEFAULT', 'SHN_ABS'),
            ('f1', 0, 0, 'STT_NOTYPE', 'STB_GLOBAL', 'STV_HIDDEN', '.text'),
            ('f1@V1', 0, 0, 'STT_NOTYPE', 'STB_GLOBAL', 'STV_DEFAULT', '.text'),
            ('f2@V2', 4, 0, 'STT_NOTYPE', 'STB_GLOBAL', 'STV_DEFAULT', '.text'),
            ('f3', 8, 0, 'STT_NOTYPE', 'STB_LOCAL', 'STV_DEFAULT', '.text'),
            ('f3@V3', 8, 0, 'STT_NOTYPE', 'STB_GLOBAL', 'STV_DEFAULT', '.text'),
        ])
        self.assertEqual([sym.name for sym in elf(ours).get_section_by_name('.symtab').iter_symbols()][1], 'a.c')

    def test_weak_references(self):
        # A weak reference nothing uses is left out of the symbol table.
        needs_writer(self)
        mine, ours = assemble('.weak unused, used\nbl used\n', 'kiv')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        self.assertEqual(symbol_rows(ours, {'unused', 'used'}),
                         [('used', 0, 0, 'STT_NOTYPE', 'STB_WEAK', 'STV_DEFAULT', 'SHN_UNDEF')])


# Messages of the object-finishing hooks: (name, source, extra arguments,
# expected stderr, exit status).
FINISHING_MESSAGE_CASES = [
    ('.size not constant', '.size f,ext\n', [],
     HEADER + 't.s: Error: .size expression for f does not evaluate to a constant\n', 1),
    ('.size not constant, warning only', '.size f,ext\n', ['--size-check=warning'],
     HEADER + 't.s: Warning: .size expression for f does not evaluate to a constant\n', 0),
    ('weak and common', '.weak c\n.comm c,8\n', [],
     HEADER + "t.s: Error: symbol `c' can not be both weak and common\n", 1),
    ('external default version', '.symver ext,ext@@V\nbl ext\n', [],
     HEADER + "t.s: Error: invalid attempt to declare external version name as default in symbol `ext@@V'\n", 1),
    ('two versions of a reference', '.symver ext,ext@V1\n.symver ext,ext@V2\nbl ext\n', [],
     HEADER + "t.s: Error: multiple versions [`ext@V2'|`ext@V1'] for symbol `ext'\n", 1),
    ('common made after versioning', '.symver c,c@V\n.comm c,8\n', [],
     HEADER + "t.s: Error: `c@V' can't be versioned to common symbol 'c'\n", 1),
]

# Messages of group building and link-order links (same layout).
GROUP_MESSAGE_CASES = [
    ('undefined linked-to symbol', '.section .m,"ao",%progbits,nosuch\n', [],
     HEADER + "t.s: Error: undefined linked-to symbol `nosuch' on section `.m'\n", 1),
    ('mixed group, COMDAT first', '.section .a,"axG",%progbits,g,comdat\n.section .b,"axG",%progbits,g\n', [],
     HEADER + "t.s: Warning: assuming all members of group `g' are COMDAT\n", 0),
    ('mixed group, COMDAT last', '.section .b,"axG",%progbits,g\n.section .a,"axG",%progbits,g,comdat\n', [],
     HEADER + "t.s: Warning: assuming all members of group `g' are COMDAT\n", 0),
]


class FinishingMessages(unittest.TestCase):
    def check_messages(self, cases):
        def one(case):
            name, source, args, stderr, status = case
            r, _ = assemble(source, 'kiv', args)
            return name, r, stderr, status

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = list(pool.map(one, cases))
        for name, r, stderr, status in results:
            with self.subTest(name):
                self.assertEqual((r.stderr, r.returncode), (stderr, status))

    def test_messages(self):
        needs_writer(self)
        self.check_messages(FINISHING_MESSAGE_CASES)

    def test_group_messages(self):
        needs_groups(self)
        self.check_messages(GROUP_MESSAGE_CASES)

    def test_local_common(self):
        # A common symbol made local is allocated in .bss with its size.
        needs_writer(self)
        source = '.local lc\n.comm lc,32,8\n'
        mine, ours = assemble(source, 'kiv')
        ref, theirs = assemble(source, 'clang')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        rows = symbol_rows(ours, {'lc'})
        self.assertTrue(rows, 'no symbol lc to compare')
        self.assertEqual(rows, symbol_rows(theirs, {'lc'}))

    def test_mixed_group_is_comdat(self):
        needs_groups(self)
        r, data = assemble('.section .a,"axG",%progbits,g,comdat\nnop\n.section .b,"axG",%progbits,g\nnop\n',
                           'kiv')
        self.assertEqual(group_rows(data), [('g', 1, ('.a', '.b'))])

    def test_group_member_relocation_sections(self):
        # Relocation sections of group members belong to the group: flags,
        # links and group membership as clang writes them.
        needs_groups(self)
        source = ('.section .text.f,"axG",%progbits,f,comdat\nbl g\n'
                  '.section .data.f,"awG",%progbits,f,comdat\n.quad g\n'
                  '.section .text.p,"axG",%progbits,p\nb g\n.text\nbl g\n')
        SHF_INFO_LINK = 0x40

        def rows(data):
            f = elf(data)
            out = []
            for s in f.iter_sections():
                if s['sh_type'] == 'SHT_RELA':
                    # Every relocation section of ours carries SHF_INFO_LINK;
                    # clang leaves it off those of group members.
                    out.append((s.name, s['sh_flags'] & ~SHF_INFO_LINK, f.get_section(s['sh_link']).name,
                                f.get_section(s['sh_info']).name))
            members = []
            for s in f.iter_sections():
                if s['sh_type'] == SHT_GROUP:
                    words = [int.from_bytes(s.data()[i:i + 4], 'little') for i in range(0, s['sh_size'], 4)]
                    members.append((words[0], sorted(f.get_section(i).name for i in words[1:])))
            return sorted(out), sorted(members)

        mine, ours = assemble(source, 'kiv')
        ref, theirs = assemble(source, 'clang')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        self.assertEqual(ref.returncode, 0, ref.stderr)
        our_rows = rows(ours)
        self.assertEqual(len(our_rows[0]), 4, our_rows)
        self.assertEqual(our_rows, rows(theirs))
        for s in elf(ours).iter_sections():
            if s['sh_type'] == 'SHT_RELA':
                self.assertTrue(s['sh_flags'] & SHF_INFO_LINK, s.name)

    def test_section_name_substitution(self):
        needs_writer(self)
        r, data = assemble('.text\n.section %S.sub,"ax"\nnop\n.section .data\n.section %S.%S,"aw"\n',
                           'kiv', ['--sectname-subst'])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        names = [s.name for s in elf(data).iter_sections()]
        self.assertIn('.text.sub', names)
        self.assertIn('.data..data', names)


# Truncated and malformed directive operands: each must end with messages
# and a status, never a crash or an internal error.
HOSTILE_LINES = [
    '.section', '.section "', '.section "abc', '.section .x,"99999999999999999999999"',
    '.section .y,"a",@', '.section .y2,"a",%99999999999999999999', '.section .z,"aM",@progbits,',
    '.section .z2,"ao",@progbits,', '.section .z3,"aG",@progbits,', '.section .z4,"aG",@progbits,"',
    '.section .z5,"a",@progbits,unique,', '.section .z6,"a",@progbits,unique,99999999999999999999999',
    '.section .z7,"ad",@progbits,99999999999', '.section .w,#', '.section .w2,#alloc,',
    '.section %S%S%S,"a"', '.pushsection', '.pushsection .p,99999999999', '.pushsection .p,-1',
    '.popsection', '.previous', '.subsection', '.type', '.type f', '.type f,', '.type ,', '.type f,@',
    '.size', '.size f,', '.size ,1', '.symver', '.symver a,', '.symver a,@', '.symver a,@@@@@@@@@@',
    '.symver a,b@V,', '.comm', '.comm x,', '.comm x,1,"', '.comm y,1,"bss', '.comm z,1,-1',
    '.local', '.weak ,,', '.hidden a,', '.version "', '.version "abc', '.ident', '.ident "a",',
    '.gnu_attribute', '.gnu_attribute 99999999999999999999,1', '.gnu_attribute 5,', '.line',
    '.subsection 99999999999', '.vtable_entry', '.vtable_inherit', '.vtable_inherit #,#',
    '.tls_common', '.lcomm', '.lcomm q,99999999999999999999',
]


class Hostile(unittest.TestCase):
    def test_section_named_like_an_equate(self):
        # A symbol set to an expression never becomes the section's symbol
        # (found by fuzzing: resolving the equate moved the section's symbol).
        for source in ['a = x0\n.section a\n', '.set a, b\n.section a\n.word 1f\n1: .word 0\n']:
            with self.subTest(source):
                mine, _ = assemble(source, 'kiv')
                self.assertEqual((mine.returncode, mine.stderr), (0, ''))

    def test_hostile_operands(self):
        def one(line):
            return line, assemble(line + '\n', 'kiv', ['--sectname-subst'])[0]

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = list(pool.map(one, HOSTILE_LINES))
        for line, r in results:
            with self.subTest(line):
                tt.assert_ends_cleanly(self, r, r.stderr)


# Compiler output: C and C++ sources compiled to assembly by the reference
# compiler, then assembled by both assemblers.  (name, language, options,
# source)
CPP_SOURCE = r"""
template <typename T> struct Box { static T value; T get() const { return value; } };
template <typename T> T Box<T>::value = T(3);
inline int shared_counter() { static int n = 0; return ++n; }
thread_local int tls_var = 5;
thread_local int tls_zero;
const char* greeting() { return "hello, world"; }
static int init_me() { return 42; }
int global_init = init_me();
int use() { Box<long> b; return int(b.get()) + shared_counter() + tls_var + tls_zero; }
__attribute__((section(".mysec"))) int in_mysec = 1;
const double table[] = {1.5, 2.5, 3.5};
extern "C" int weak_fn() __attribute__((weak));
int call_weak() { return weak_fn ? weak_fn() : 0; }
__attribute__((visibility("hidden"))) int hidden_var = 7;
"""

C_SOURCE = r"""
static int counter;
int shared_zero;
const char *names[] = {"alpha", "beta", "gamma"};
__attribute__((constructor)) static void start(void) { counter = 1; }
__attribute__((destructor)) static void stop(void) { counter = 0; }
double scale(double x) { return x * 3.25 + 1.0e10; }
__attribute__((visibility("protected"))) int prot = 3;
__attribute__((weak)) int weak_def(void) { return counter; }
const char *pick(int i) { return i ? "yes" : "no"; }
"""

COMPILER_CASES = [
    ('C++', 'c++', ['-O1'], CPP_SOURCE),
    ('C++ with sections per function and object', 'c++', ['-O1', '-ffunction-sections', '-fdata-sections'],
     CPP_SOURCE),
    # Sections per object keep zeroed data out of the target's .bss
    # directive.
    ('C', 'c', ['-O2', '-fdata-sections'], C_SOURCE),
    ('C, position-independent, sections per function and object', 'c',
     ['-O2', '-fPIC', '-ffunction-sections', '-fdata-sections'], C_SOURCE),
]


def compile_to_assembly(language, options, source):
    with tt.tempdir() as d:
        src = os.path.join(d, 't.' + ('cc' if language == 'c++' else 'c'))
        with open(src, 'w') as f:
            f.write(source)
        out = os.path.join(d, 't.s')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-x', language, '-S', '-fno-addrsig',
                  '-fno-asynchronous-unwind-tables', '-o', out, src] + options)
        with open(out) as f:
            return f.read()


def named_symbols(data):
    """Every symbol that a source names (no section or mapping symbols)."""
    names = set()
    for sym in elf(data).get_section_by_name('.symtab').iter_symbols():
        if sym.name and not sym.name.startswith('$') and sym['st_info']['type'] != 'STT_SECTION':
            names.add(sym.name)
    return names


class CompilerOutput(unittest.TestCase):
    def test_compiler_output(self):
        needs_writer(self)

        def one(case):
            name, language, options, source = case
            text = compile_to_assembly(language, options, source)
            return name, assemble(text, 'kiv'), assemble(text, 'clang')

        with concurrent.futures.ThreadPoolExecutor() as pool:
            results = list(pool.map(one, COMPILER_CASES))
        for name, (mine, ours), (ref, theirs) in results:
            with self.subTest(name):
                assert_same_sections(self, mine, ours, ref, theirs)
                self.assertEqual(elf(ours).get_section_by_name('.comment').data(),
                                 elf(theirs).get_section_by_name('.comment').data())
                names = named_symbols(theirs)
                self.assertEqual(named_symbols(ours), names)
                self.assertEqual(symbol_rows(ours, names), symbol_rows(theirs, names))

    def test_compiler_output_groups(self):
        needs_groups(self)
        name, language, options, source = COMPILER_CASES[1]
        text = compile_to_assembly(language, options, source)
        (mine, ours), (ref, theirs) = assemble(text, 'kiv'), assemble(text, 'clang')
        self.assertEqual((mine.returncode, mine.stderr), (0, ''))
        self.assertEqual(group_rows(ours), group_rows(theirs))


if __name__ == '__main__':
    unittest.main()
