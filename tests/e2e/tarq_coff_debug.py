"""The COFF debugging information of a PE link ("--oformat pei-x86-64" with
PE objects written here byte by byte): structure tags merged across inputs,
the ".bf" chain, line numbers moved with their sections and pointing at the
output's function symbols, file names, and ".stab" sections merged into one
".stabstr". The output is read back here from its bytes; llvm-readobj must
read each output without a complaint.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

expect = pc.expect
AMD64, I386 = 0x8664, 0x14c
C_EXT, C_STAT, C_MOS, C_STRTAG, C_EOS, C_FCN, C_FILE = 2, 3, 8, 10, 102, 101, 103
T_INT, T_STRUCT, DT_FCN = 4, 8, 0x20
N_DEBUG = -2


def indexed(symbols):
    """The symbol-table index of each symbol by name (first one wins)."""
    out, i = {}, 0
    for s in symbols:
        out.setdefault(s['name'], i)
        i += 1 + len(s.get('aux', ()))
    return out


def debug_object(fn, var, tag='point', members=(('x', 0), ('y', 4)), file_aux=None, extra_strings=b'',
                 outer=False, machine=AMD64):
    """A PE object with a file symbol, a structure tag and its members (and,
    when outer is set, a structure "outer" whose one member is of the first
    structure's type), a variable of the first structure, a global function
    fn and a static one (each with ".bf" and ".ef" entries left open) and
    the line numbers of both functions in a 16-byte ".text"."""
    tag_at = 2
    end = tag_at + 2 + len(members) + 2
    syms = [dict(name='.file', scnum=N_DEBUG, sclass=C_FILE, aux=[file_aux or pf.aux_file(fn + '.c')]),
            dict(name=tag, scnum=N_DEBUG, type=T_STRUCT, sclass=C_STRTAG, aux=[pf.aux_sym(size=8, endndx=end)])]
    syms += [dict(name=m, value=v, scnum=N_DEBUG, type=T_INT, sclass=C_MOS) for m, v in members]
    syms += [dict(name='.eos', value=8, scnum=N_DEBUG, sclass=C_EOS, aux=[pf.aux_sym(tagndx=tag_at, size=8)])]
    if outer:
        syms += [dict(name='outer', scnum=N_DEBUG, type=T_STRUCT, sclass=C_STRTAG, aux=[pf.aux_sym(size=8, endndx=end + 6)]),
                 dict(name='p', scnum=N_DEBUG, type=T_STRUCT, sclass=C_MOS, aux=[pf.aux_member(tagndx=tag_at, size=8)]),
                 dict(name='.eos', value=8, scnum=N_DEBUG, sclass=C_EOS, aux=[pf.aux_sym(tagndx=end, size=8)])]
    syms += [dict(name=var, value=8, scnum=1, type=T_STRUCT, sclass=C_STAT, aux=[pf.aux_member(tagndx=tag_at, size=8)]),
             dict(name=fn, value=0, scnum=1, type=DT_FCN, sclass=C_EXT, aux=[pf.aux_sym(fsize=8)]),
             dict(name='.bf', value=0, scnum=1, sclass=C_FCN, aux=[pf.aux_sym(lnno=10)]),
             dict(name='.ef', value=4, scnum=1, sclass=C_FCN, aux=[pf.aux_sym(lnno=12)]),
             dict(name='s_' + fn, value=8, scnum=1, type=DT_FCN, sclass=C_STAT, aux=[pf.aux_sym(fsize=8)]),
             dict(name='.bf', value=8, scnum=1, sclass=C_FCN, aux=[pf.aux_sym(lnno=20)]),
             dict(name='.ef', value=12, scnum=1, sclass=C_FCN, aux=[pf.aux_sym(lnno=22)])]
    at = indexed(syms)
    lines = [(at[fn], 0), (1, 11), (4, 12), (at['s_' + fn], 0), (9, 21), (12, 22)]
    text = dict(name='.text', data=b'\x90' * 15 + b'\xc3', lines=lines)
    return pf.pe_object(machine, [text], syms, extra_strings)


def link(d, name, objects, args=(), stderr='', machine=AMD64):
    paths = []
    for i, data in enumerate(objects):
        paths.append(os.path.join(d, '%s%d.obj' % (name, i)))
        with open(paths[-1], 'wb') as f:
            f.write(data)
    out = os.path.join(d, name + '.exe')
    vector, emulation = ('pei-x86-64', 'elf_x86_64') if machine == AMD64 else ('pei-i386', 'elf_i386')
    r = tt.run([tt.TARQ, '-m', emulation, '--no-warn-mismatch', '--oformat', vector, '-b', vector,
                '-e', 'fa', '-o', out] + list(args) + paths)
    if r.returncode != 0 or r.stderr != stderr.replace('@', d + '/'):
        pc.failures.append('%s: status %d\n%s' % (name, r.returncode, r.stderr[-2000:]))
        return None
    ro = tt.run([pf.LLVM_READOBJ, '--sections', '--symbols', out])
    if ro.returncode != 0 or ro.stderr:
        pc.failures.append('%s: llvm-readobj: %s' % (name, ro.stderr[-2000:]))
    return pf.read_coff(out)


def symbols_of(image):
    return pf.coff_symbols(image) if image else []


def check_tags(d):
    """A tag whose members equal those of a tag an earlier input wrote is
    not written again, nor are its members: the references of the later
    input point at the earlier tag. Compilers' made-up names ("~", "." or
    "$" first) all count as one name."""
    rows = [
        ('same members', [('point', (('x', 0), ('y', 4))), ('point', (('x', 0), ('y', 4)))], [], 1),
        ('other members', [('point', (('x', 0), ('y', 4))), ('point', (('x', 0), ('z', 4)))], [], 2),
        ('made-up names', [('.0fake', (('x', 0), ('y', 4))), ('~1fake', (('x', 0), ('y', 4)))], [], 1),
        ('different names', [('one', (('x', 0), ('y', 4))), ('two', (('x', 0), ('y', 4)))], [], 2),
        ('traditional format', [('point', (('x', 0), ('y', 4))), ('point', (('x', 0), ('y', 4)))],
         ['--traditional-format'], 2),
        # A member's type counts with the tag it names: "outer" goes when
        # the tag of its member's type went.
        ('nested, same', [('point', (('x', 0), ('y', 4))), ('point', (('x', 0), ('y', 4)))], [], 2, True),
        ('nested, inner differs', [('point', (('x', 0), ('y', 4))), ('point', (('x', 0), ('z', 4)))], [], 4, True),
        # i386 names carry a leading underscore before the made-up part.
        ('i386, made-up names', [('_.0fake', (('x', 0), ('y', 4))), ('_$1fake', (('x', 0), ('y', 4)))], [], 1,
         False, I386),
        ('i386, underscore only', [('_a', (('x', 0), ('y', 4))), ('_b', (('x', 0), ('y', 4)))], [], 2, False, I386),
    ]
    for name, tags, args, want_tags, *more in rows:
        outer = bool(more) and more[0]
        machine = more[1] if len(more) > 1 else AMD64
        objects = [debug_object(fn, var, tag=tag, members=members, outer=outer, machine=machine)
                   for (tag, members), fn, var in zip(tags, ('fa', 'fb'), ('va', 'vb'))]
        syms = symbols_of(link(d, 'tags', objects, args, machine=machine))
        tag_syms = [s for s in syms if s[5] == C_STRTAG]
        members = [s for s in syms if s[5] == C_MOS]
        by_name = {s[1]: s for s in syms}
        expect('tags, %s: tags written' % name, len(tag_syms), want_tags)
        expect('tags, %s: members written' % name, len(members), (3 if outer else 2) * want_tags // (2 if outer else 1))
        if len(tag_syms) != want_tags or 'vb' not in by_name:
            continue
        # The second variable's type names its own tag, or the first one.
        second_tag = [t for t in tag_syms if t[1] != 'outer'][-1][0]
        expect('tags, %s: tag of the second input\'s variable' % name,
               struct.unpack_from('<I', by_name['vb'][6][0], 0)[0], second_tag)
        eos = [s for s in syms if s[5] == C_EOS]
        expect('tags, %s: .eos entries point at their tags' % name,
               [struct.unpack_from('<I', s[6][0], 0)[0] for s in eos], [t[0] for t in tag_syms])
        # A written tag's end index is the entry after its ".eos".
        expect('tags, %s: end index of each tag' % name,
               [struct.unpack_from('<I', t[6][0], 12)[0] for t in tag_syms],
               [e[0] + 1 + len(e[6]) for e in eos])


def check_bf_chain(d):
    """The ".bf" entries are chained through their aux entries' end index
    across inputs; the last one stays open."""
    syms = symbols_of(link(d, 'bf', [debug_object('fa', 'va'), debug_object('fb', 'vb')]))
    bfs = [s for s in syms if s[1] == '.bf']
    expect('.bf chain: entries', len(bfs), 4)
    expect('.bf chain: end indices', [struct.unpack_from('<I', s[6][0], 12)[0] for s in bfs],
           [s[0] for s in bfs[1:]] + [0])
    # The line number each ".bf" carries stays.
    expect('.bf chain: lines', [struct.unpack_from('<H', s[6][0], 4)[0] for s in bfs], [10, 20, 10, 20])


def check_lines(d):
    """Line numbers follow the relocations and precede the symbols; their
    addresses move with their section, function entries name the output
    symbol, whose aux entry points at its entry; the lines of a function
    that is not written go with it."""
    rows = [
        ('all symbols', [], ('fa', 's_fa', 'fb', 's_fb')),
        ('-x', ['-x'], ('fa', 'fb')),
        ('-S', ['-S'], ()),
        ('-s', ['-s'], ()),
    ]
    for name, args, functions in rows:
        image = link(d, 'lines', [debug_object('fa', 'va'), debug_object('fb', 'vb')], args)
        if image is None:
            continue
        text = [s for s in image['sections'] if s['name'] == '.text'][0]
        syms = pf.coff_symbols(image)
        by_name = {s[1]: s for s in syms}
        expect('lines, %s: entries' % name, text['nlnno'], 3 * len(functions))
        expect('lines, %s: header flag "no line numbers"' % name, bool(image['flags'] & 4), not functions)
        if not functions:
            continue
        data = image['data']
        entries = [struct.unpack_from('<IH', data, text['lnnoptr'] + 6 * k) for k in range(text['nlnno'])]
        base = (image['image_base'] + text['vaddr']) & 0xffffffff
        want = []
        for fn in functions:
            if fn not in by_name:
                break
            start = base + by_name[fn][2] + (-8 if fn.startswith('s_') else 0)
            first = 11 if not fn.startswith('s_') else 21
            offsets = (1, 4) if not fn.startswith('s_') else (9, 12)
            want += [(by_name[fn][0], 0), (start + offsets[0], first), (start + offsets[1], first + 1)]
        expect('lines, %s: entries' % name, entries, want)
        # Each function's aux entry points at its function entry.
        expect('lines, %s: line pointers' % name,
               [struct.unpack_from('<I', by_name[fn][6][0], 8)[0] for fn in functions if fn in by_name],
               [text['lnnoptr'] + 6 * 3 * k for k in range(len(functions))])
        symptr = struct.unpack_from('<I', data, struct.unpack_from('<I', data, 60)[0] + 12)[0]
        expect('lines, %s: placed before the symbols' % name, text['lnnoptr'] + 6 * text['nlnno'] <= symptr, True)


def check_line_tables(d):
    """A line-number count without a table (an image header folds its
    relocation count into it) copies nothing; a table that runs past the
    end of the file ends the link cleanly."""
    syms = [dict(name='fa', scnum=1, type=DT_FCN, sclass=C_EXT, aux=[pf.aux_sym(fsize=4)])]
    folded = pf.pe_object(AMD64, [dict(name='.text', data=b'\xc3' * 4, nreloc=1)], syms)
    image = link(d, 'folded', [folded])
    if image:
        expect('folded relocation count: lines', [s['nlnno'] for s in image['sections']], [0])
        expect('folded relocation count: file size', len(image['data']) < 0x10000, True)
    text = dict(name='.text', data=b'\xc3' * 4, lines=[(0, 0), (1, 5)], nlnno=0x4000)
    path = os.path.join(d, 'overlong.obj')
    with open(path, 'wb') as f:
        f.write(pf.pe_object(AMD64, [text], syms))
    r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '--no-warn-mismatch', '--oformat', 'pei-x86-64', '-b', 'pei-x86-64',
                '-e', 'fa', '-o', os.path.join(d, 'overlong.exe'), path])
    expect('line table past the end of the file', (r.returncode, 'overlong.obj: warning: line number table read failed'
                                                   in r.stderr, 'Sanitizer' in r.stderr), (1, True, False))


def check_hostile_indices(d):
    """Indices out of range in tags, aux entries and line numbers: the link
    ends cleanly, the entries pointing nowhere mapped to 0 or dropped."""
    rows = [
        ('tag end index past the table', dict(name='point', scnum=N_DEBUG, type=T_STRUCT, sclass=C_STRTAG,
                                              aux=[pf.aux_sym(size=8, endndx=0xffffffff)]), [(2, 0), (1, 5)]),
        ('tag end index before the tag', dict(name='point', scnum=N_DEBUG, type=T_STRUCT, sclass=C_STRTAG,
                                              aux=[pf.aux_sym(size=8, endndx=1)]), [(0xffffffff, 0), (1, 5)]),
        ('tag index past the table', dict(name='v', value=1, scnum=1, type=T_STRUCT, sclass=C_STAT,
                                          aux=[pf.aux_member(tagndx=0xfffffff0)]), [(1, 0), (1, 5)]),
    ]
    for name, extra, lines in rows:
        syms = [dict(name='fa', scnum=1, type=DT_FCN, sclass=C_EXT, aux=[pf.aux_sym(fsize=4, endndx=0x7fffffff)]),
                extra, dict(name='m', scnum=N_DEBUG, type=T_INT, sclass=C_MOS)]
        objects = [pf.pe_object(AMD64, [dict(name='.text', data=b'\xc3' * 4, lines=lines)], syms)]
        image = link(d, 'hostile', objects)
        if image is None:
            continue
        text = [s for s in image['sections'] if s['name'] == '.text'][0]
        entries = [struct.unpack_from('<IH', image['data'], text['lnnoptr'] + 6 * k) for k in range(text['nlnno'])]
        # Line entries that follow a function entry naming no written
        # symbol go with it.
        kept = lines[0][0] == 2
        expect('hostile indices, %s: lines' % name, len(entries), 0 if not kept else 2)
        if extra['sclass'] == C_STAT:
            got = [struct.unpack_from('<I', s[6][0], 0)[0] for s in pf.coff_symbols(image) if s[1] == 'v']
            expect('hostile indices, %s: tag index' % name, got, [0])


def check_file_names(d):
    """A file name held in the input's string table goes to the output's;
    an offset past the input's table gives "<corrupt>"."""
    long_name = 'a_rather_long_source_file_name.c'
    rows = [
        ('inline name', pf.aux_file('short.c'), b'', 'short.c'),
        ('string table', pf.aux_file(None, string_offset=4), long_name.encode() + b'\0', long_name),
        ('offset past the table', pf.aux_file(None, string_offset=0x7000), b'', '<corrupt>'),
    ]
    for name, aux, strings, want in rows:
        syms = symbols_of(link(d, 'file', [debug_object('fa', 'va', file_aux=aux, extra_strings=strings)]))
        files = [s for s in syms if s[5] == C_FILE]
        got = None
        if files:
            aux_bytes = files[0][6][0]
            if aux_bytes[:4] == b'\0\0\0\0':
                image = pf.read_coff(os.path.join(d, 'file.exe'))
                off = struct.unpack_from('<I', aux_bytes, 4)[0]
                got = image['strings'][off:image['strings'].index(b'\0', off)].decode()
            else:
                got = aux_bytes.rstrip(b'\0').decode()
        expect('file name, %s' % name, (got, files[0][1] if files else None), (want, '.file'))


N_SO, N_LSYM, N_FUN, N_BINCL, N_EINCL, N_EXCL = 0x64, 0x80, 0x24, 0x82, 0xa2, 0xc2


def stab_object(src):
    """A PE object whose ".stab" describes src, which includes header h.h."""
    strings = bytearray(b'\0')

    def string(text):
        at = len(strings)
        strings.extend(text.encode() + b'\0')
        return at

    entries = [(string(src), N_SO, 0), (string('h.h'), N_BINCL, 0), (string('int:t(1,1)=r(1,1);0;1;'), N_LSYM, 0),
               (0, N_EINCL, 0), (string('main_%s:F1' % src[0]), N_FUN, 1)]
    stab = struct.pack('<IBBHI', 1, 0, 0, len(entries), len(strings))
    for strx, typ, desc in entries:
        stab += struct.pack('<IBBHI', strx, typ, 0, desc, 0)
    sections = [dict(name='.text', data=b'\xc3' * 4), dict(name='.stab', data=stab, flags=0x42100040),
                dict(name='.stabstr', data=bytes(strings), flags=0x42100040)]
    return pf.pe_object(AMD64, sections, [dict(name='f' + src[0], scnum=1, type=DT_FCN, sclass=C_EXT)]), len(strings)


def section_bytes(image, name):
    for s in image['sections']:
        if s['name'] == name:
            return image['data'][s['ptr']:s['ptr'] + s['vsize']]
    return None


def check_stabs(d):
    """The ".stab" sections of two objects share one ".stabstr": each string
    once, one unit header, and the second copy of header file h.h reduced
    to an N_EXCL entry. A traditional-format link keeps them as they are."""
    (one, one_size), (two, two_size) = stab_object('a.c'), stab_object('b.c')
    image = link(d, 'stabs', [one, two])
    if image:
        strings = b'\0a.c\0h.h\0int:t(1,1)=r(1,1);0;1;\0main_a:F1\0b.c\0main_b:F1\0'
        expect('stabs: merged strings', section_bytes(image, '.stabstr'), strings)
        stab = section_bytes(image, '.stab') or b''
        entries = [struct.unpack_from('<IBBHI', stab, k) for k in range(0, len(stab) - len(stab) % 12, 12)]
        at = lambda text: strings.index(text.encode() + b'\0')
        sum_chars = sum(b'int:t(1,1)=r(1,1);0;1;'.replace(b'(1', b'(')) % (1 << 32)
        want_entries = [(at('a.c'), N_SO, 0, 0, 0), (at('h.h'), N_BINCL, 0, 0, sum_chars),
                        (at('int:t(1,1)=r(1,1);0;1;'), N_LSYM, 0, 0, 0), (0, N_EINCL, 0, 0, 0),
                        (at('main_a:F1'), N_FUN, 0, 1, 0), (at('b.c'), N_SO, 0, 0, 0),
                        (at('h.h'), N_EXCL, 0, 0, sum_chars), (at('main_b:F1'), N_FUN, 0, 1, 0)]
        # The unit header gives the string size and the number of entries
        # after it (the image's padding after them counts for nothing).
        expect('stabs: header count and string size', entries[0][3:] if entries else None,
               (len(want_entries), len(strings)))
        expect('stabs: merged entries', entries[1:len(want_entries) + 1], want_entries)
    # A script that throws the strings away leaves the entries alone (and
    # the merged strings are freed with the link).
    script = tt.write_file(d, 'nostr.ld', 'SECTIONS { .text : { *(.text) } .stab : { *(.stab) } '
                           '/DISCARD/ : { *(.stabstr) } }')
    image = link(d, 'stabs', [one, two], ['-T', script])
    if image:
        expect('stabs, strings discarded: sections', [s['name'] for s in image['sections']], ['.text', '.stab'])
    image = link(d, 'stabs', [one, two], ['--traditional-format'])
    if image:
        expect('stabs, traditional format: strings kept', len(section_bytes(image, '.stabstr') or b''),
               one_size + two_size)


def check_type_changes(d):
    """A symbol's type comes from its definition; a change between two
    types is reported unless only a null base type on one side (the
    derived type the same) tells them apart."""
    # Pointer types (derived type 1): a function would be written with its
    # own entry's type.
    rows = [(0x10, 0x14, False), (0x14, 0x10, False), (0x10, 0x04, True), (0x04, 0x14, True), (0x04, 0x05, True),
            (0x00, 0x14, False)]
    for first, second, warns in rows:
        text = dict(name='.text', data=b'\xc3' * 4)
        user = pf.pe_object(AMD64, [text], [dict(name='fa', scnum=1, type=DT_FCN, sclass=C_EXT),
                                             dict(name='g', scnum=0, type=first, sclass=C_EXT)])
        definer = pf.pe_object(AMD64, [text], [dict(name='g', scnum=1, type=second, sclass=C_EXT)])
        stderr = ("%s: warning: type of symbol `g' changed from %d to %d in @types1.obj\n" % (tt.TARQ, first, second)
                  if warns else '')
        syms = symbols_of(link(d, 'types', [user, definer], stderr=stderr))
        expect('type of g, %#x then %#x' % (first, second), [s[4] for s in syms if s[1] == 'g'],
               [second if second & 0xf or not first else first])


def check_string_table(d):
    """The output's string table holds a name once however many symbols
    carry it, unless the link asks for the traditional format; a long
    section name opens it and the section header names it as "/4"."""
    def local_object(fn):
        sections = [dict(name='.text', data=b'\xc3' * 4), dict(name='.a_long_section', data=b'\1\2\3\4')]
        return pf.pe_object(AMD64, sections, [dict(name=fn, scnum=1, type=DT_FCN, sclass=C_EXT),
                                               dict(name='a_long_local_name', value=1, scnum=1, sclass=C_STAT)])
    for name, args, copies in [('shared', [], 1), ('traditional format', ['--traditional-format'], 2)]:
        image = link(d, 'strings', [local_object('fa'), local_object('fb')], args)
        if image is None:
            continue
        expect('string table, %s: copies of a symbol name' % name, image['strings'].count(b'a_long_local_name\0'),
               copies)
        expect('string table, %s: long section name' % name,
               (image['strings'][4:4 + 16], '.a_long_section' in [s['name'] for s in image['sections']]),
               (b'.a_long_section\0', True))
        pe = struct.unpack_from('<I', image['data'], 60)[0]
        optsize = struct.unpack_from('<H', image['data'], pe + 20)[0]
        names = [image['data'][pe + 24 + optsize + 40 * i:pe + 32 + optsize + 40 * i].rstrip(b'\0')
                 for i in range(len(image['sections']))]
        expect('string table, %s: header name' % name, b'/4' in names, True)


def main():
    with tt.tempdir() as d:
        check_tags(d)
        check_bf_chain(d)
        check_lines(d)
        check_line_tables(d)
        check_hostile_indices(d)
        check_file_names(d)
        check_stabs(d)
        check_type_changes(d)
        check_string_table(d)
    pc.finish()


main()
