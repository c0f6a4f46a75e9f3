"""Plain COFF objects ("pe-x86-64", "pe-i386") as clang and llvm-mc write
them for the Windows targets, read by the object-file library and compared
with llvm-readobj field for field: the file header, the section headers
(with the alignment the characteristics give), every symbol-table entry with
its aux records (section definitions with their COMDAT selection, weak
externals, file names, function definitions), the relocations with their
types and symbols, and the COMDAT leader each COMDAT section names. Objects
cover C++ inline and template code (COMDAT), weak definitions, long section
names, common symbols, hand-written storage classes and a section with more
than 65535 relocations; llvm-lib archives of them are read member by member.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

expect = pc.expect
failures = pc.failures

CXX = r"""
struct S { int v; S(int x) : v(x) {} int get() const { return v * 3; } };
inline int shared_inline(int x) { static int counter; return ++counter + x; }
template <class T> T twice(T x) { return x + x; }
extern "C" int external_fn(int);
extern "C" __attribute__((weak)) int weak_fn(int x) { return x - 1; }
__attribute__((section(".longsectionname"))) int in_long_section = 7;
int zero_filled[64];
static int local_data = 3;
const char *message = "hello, world";
int user(int x) {
  S s(x);
  return s.get() + shared_inline(x) + twice(x) + (int)twice(1.5) + external_fn(local_data) + weak_fn(x) + zero_filled[x];
}
"""

def readobj(path):
    return pc.parse_readobj(tt.check([pf.LLVM_READOBJ, '--file-headers', '--sections', '--symbols', '--relocations',
                                      '--expand-relocs', path]).stdout)


def parse_ours(text):
    """pe_dump's lines for one object: file, sections, comdat, coffsym/aux
    and reloc records."""
    out = {'sections': [], 'syms': [], 'relocs': {}, 'comdat': {}}
    for line in text.splitlines():
        words = line.split()
        if not words:
            continue
        kv = dict(w.split('=', 1) for w in words if '=' in w)
        if words[0] == 'target':
            out['target'] = words[1]
        elif words[0] == 'file':
            out['file'] = kv
        elif words[0] == 'section':
            kv['Number'], kv['Name'] = int(words[1]), words[2]
            out['sections'].append(kv)
        elif words[0] == 'comdat':
            out['comdat'][int(words[1])] = kv
        elif words[0] == 'coffsym':
            kv['aux_records'] = []
            out['syms'].append(kv)
        elif words[0] == 'aux':
            kv['kind'] = words[2]
            out['syms'][-1]['aux_records'].append(kv)
        elif words[0] == 'reloc':
            out['relocs'].setdefault(int(kv['section']), []).append(kv)
    return out


def ref_aux(sym):
    """The aux records of one readobj symbol as (kind, fields)."""
    out = []
    for c in sym.children:
        if c.name == 'AuxSectionDef':
            sel = c.get('Selection')
            out.append(('section', {'length': num(c.get('Length')), 'nreloc': num(c.get('RelocationCount')),
                                    'nlinno': num(c.get('LineNumberCount')), 'checksum': num(c.get('Checksum')),
                                    'assoc': num(c.get('Number')), 'comdat': num(sel) if sel else 0}))
        elif c.name == 'AuxWeakExternal':
            out.append(('weak', {'tag': num(re.search(r'\((\d+)\)', c.get('Linked')).group(1)),
                                 'search': num(c.get('Search'))}))
        elif c.name == 'AuxFileRecord':
            out.append(('file', {}))
        elif c.name == 'AuxFunctionDef':
            out.append(('function', {'tag': num(c.get('TagIndex')), 'size': num(c.get('TotalSize')),
                                     'lnnoptr': num(c.get('PointerToLineNumber')),
                                     'next': num(c.get('PointerToNextFunction'))}))
    return out


num = pc.num

# The section flags a COMDAT selection gives: one-only and associative
# sections are not link-once; the others discard duplicates by their rule.
LINK_ONCE, DUPLICATES = 0x20000, 0xc0000
SELECTION_FLAGS = {1: 0, 2: LINK_ONCE, 3: LINK_ONCE | 0x80000, 4: LINK_ONCE | 0xc0000, 5: 0, 6: LINK_ONCE}


def compare_object(path, label):
    r = tt.run([pc.PE_DUMP, path])
    if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
        failures.append('%s: pe_dump failed (%d)\n%s' % (label, r.returncode, r.stderr[-2000:]))
        return
    if r.stderr.strip():
        failures.append('%s: pe_dump reported\n%s' % (label, r.stderr[-2000:]))
    compare_dump(parse_ours(r.stdout), readobj(path), label)


def compare_dump(ours, ref, label):
    fh = ref.kids('ImageFileHeader')[0]
    for key in ('Machine', 'SectionCount', 'TimeDateStamp', 'PointerToSymbolTable', 'SymbolCount', 'Characteristics'):
        refval = pc.flags_of(fh) if key == 'Characteristics' else num(fh.get(key))
        expect('%s file header %s' % (label, key), int(ours['file'][key], 0), refval)
    machine = num(fh.get('Machine'))
    expect('%s vector' % label, ours.get('target'), {0x8664: 'pe-x86-64', 0x14c: 'pe-i386'}.get(machine))
    refrel = {}
    for rs in ref.kids('Relocations')[0].children if ref.kids('Relocations') else []:
        m = re.match(r'Section \((\d+)\) (\S+)', rs.name)
        refrel[int(m.group(1))] = rs.kids('Relocation')
    refsecs = ref.kids('Sections')[0].kids('Section')
    expect('%s section count' % label, len(ours['sections']), len(refsecs))
    for s, rs in zip(ours['sections'], refsecs):
        what = '%s section %s' % (label, s['Name'])
        expect(what + ' number', s['Number'], num(rs.get('Number')))
        expect(what + ' name', s['Name'], rs.get('Name').split(' ')[0])
        chars = pc.flags_of(rs)
        expect(what + ' characteristics', int(s['Characteristics'], 0), chars)
        for key, refkey in (('VirtualSize', 'VirtualSize'), ('VirtualAddress', 'VirtualAddress'),
                            ('Size', 'RawDataSize'), ('PointerToRawData', 'PointerToRawData')):
            expect('%s %s' % (what, key), int(s[key], 0), num(rs.get(refkey)))
        # With the relocation-overflow flag the first entry holds the count:
        # the library starts the section's relocations after it.
        overflow = (chars & 0x01000000) != 0
        expect(what + ' relocation position', int(s['PointerToRelocations'], 0) - (10 if overflow else 0),
               num(rs.get('PointerToRelocations')))
        expect(what + ' relocation count', int(s['relocs']), len(refrel.get(s['Number'], [])))
        align = [m for m in re.findall(r'IMAGE_SCN_ALIGN_(\d+)BYTES', ' '.join(c.name for c in rs.children))]
        for c in rs.children:
            align += re.findall(r'IMAGE_SCN_ALIGN_(\d+)BYTES', ' '.join(f[0] for f in c.fields))
        if align:
            expect(what + ' alignment', 1 << int(s['align']), int(align[0]))
        flags = int(s['flags'], 0)
        expect(what + ' code flag', bool(flags & 0x10), bool(chars & 0x20))
        expect(what + ' contents flag', bool(flags & 0x100), num(rs.get('PointerToRawData')) != 0)
        expect(what + ' read-only flag', bool(flags & 0x8), not chars & 0x80000000)
    # Symbols, entry by entry.
    refsyms = ref.kids('Symbols')[0].kids('Symbol') if ref.kids('Symbols') else []
    expect('%s symbol count' % label, len(ours['syms']), len(refsyms))
    index = 0
    by_index = {}
    for s, rs in zip(ours['syms'], refsyms):
        what = '%s symbol %s' % (label, s['name'])
        aux = ref_aux(rs)
        name = rs.get('Name')
        if aux and aux[0][0] == 'file':
            name = [c for c in rs.children if c.name == 'AuxFileRecord'][0].get('FileName')
        expect(what + ' name', s['name'], name)
        expect(what + ' value', int(s['value'], 0), num(rs.get('Value')))
        expect(what + ' section', int(s['section']), num(re.search(r'\((-?\d+)\)$', rs.get('Section')).group(1)))
        expect(what + ' type', int(s['type'], 0), num(rs.get('ComplexType')) << 4 | num(rs.get('BaseType')))
        expect(what + ' class', int(s['class']), num(rs.get('StorageClass')))
        expect(what + ' aux count', int(s['aux']), num(rs.get('AuxSymbolCount')))
        ours_aux = [(a['kind'], {k: int(v, 0) for k, v in a.items() if k != 'kind'}) for a in s['aux_records']]
        expect(what + ' aux records', ours_aux, aux)
        by_index[index] = (rs, aux)
        index += 1 + num(rs.get('AuxSymbolCount'))
    # Relocations, compared row by row; the first differing row is shown.
    for s in ours['sections']:
        mine = [(int(r['offset'], 0), int(r['type']), r['symbol']) for r in ours['relocs'].get(s['Number'], [])]
        theirs = [(num(r.get('Offset')), int(re.search(r'\((\d+)\)$', r.get('Type')).group(1)), r.get('Symbol'))
                  for r in refrel.get(s['Number'], [])]
        what = '%s relocations of section %d %s' % (label, s['Number'], s['Name'])
        expect(what + ' count', len(mine), len(theirs))
        diff = [i for i, (a, b) in enumerate(zip(mine, theirs)) if a != b]
        expect(what + ' first differing row', (diff[0], mine[diff[0]]) if diff else None,
               (diff[0], theirs[diff[0]]) if diff else None)
    # COMDAT: the section's definition carries the selection; the leader is
    # the first later symbol of the section (associative sections have none).
    order = sorted(by_index)
    for s in ours['sections']:
        chars = int(s['Characteristics'], 0)
        if not chars & 0x1000:
            continue
        what = '%s COMDAT %s' % (label, s['Name'])
        in_section = [i for i in order if num(re.search(r'\((-?\d+)\)$', by_index[i][0].get('Section')).group(1))
                      == s['Number']]
        definition = by_index[in_section[0]][1]
        selection = definition[0][1]['comdat'] if definition and definition[0][0] == 'section' else 0
        expect(what + ' link flags', int(s['flags'], 0) & (LINK_ONCE | DUPLICATES), SELECTION_FLAGS.get(selection))
        # Without "$" in the section name the leader is the next symbol of
        # the section; with it, the later one named after the "$" (i386
        # names carry their leading underscore).
        later = in_section[1:] if selection != 5 else []
        if '$' in s['Name']:
            wanted = s['Name'].split('$', 1)[1]
            strip = (lambda n: n[1:] if n else n) if ours.get('target') == 'pe-i386' else (lambda n: n)
            later = [i for i in later if strip(by_index[i][0].get('Name')) == wanted]
        leader = later[0] if later else None
        got = ours['comdat'].get(s['Number'])
        expect(what + ' leader', (int(got['symbol']), got['name']) if got else None,
               (leader, by_index[leader][0].get('Name')) if leader is not None else None)


def compare_archive(path, objects, label):
    """Every member of an llvm-lib archive reads as its object did."""
    r = tt.run([pc.PE_DUMP, path])
    if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
        failures.append('%s: pe_dump failed (%d)\n%s' % (label, r.returncode, r.stderr[-2000:]))
        return
    members = re.split(r'^member .*\n', r.stdout, flags=re.M)[1:]
    expect('%s member count' % label, len(members), len(objects))
    for text, obj in zip(members, objects):
        compare_dump(parse_ours(text), readobj(obj), '%s member %s' % (label, os.path.basename(obj)))


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'a.cc', CXX)
        for triple in ('x86_64-pc-windows-msvc', 'i686-pc-windows-msvc'):
            objs = []
            for opt in ('-O0', '-O2'):
                out = os.path.join(d, '%s%s.obj' % (triple, opt))
                tt.check([tt.CLANG, '--target=' + triple, opt, '-fcommon', '-c', src, '-o', out])
                objs.append(out)
            objs.append(pf.assemble(d, triple, pf.OBJECT_ASM, 'asm'))
            objs.append(pf.assemble(d, triple, pf.MANY_RELOCS_ASM, 'many'))
            for obj in objs:
                compare_object(obj, os.path.basename(obj))
            lib = os.path.join(d, '%s.lib' % triple)
            tt.check([pf.LLVM_LIB, '/out:' + lib] + objs[:3])
            compare_archive(lib, objs[:3], os.path.basename(lib))
    pc.finish()

main()
