"""Import Library Format members of llvm-dlltool libraries (x86-64 and i386;
code and data imports, by ordinal and by name with every name type) read
as objects through the PE vectors: the symbols must be those llvm-readobj
lists for the member, and the sections must hold what the import stands
for (the import-by-ordinal entries, the hint/name entry with the name the
name type asks for, the jump stub and its relocation).
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

PE_DUMP = pc.PE_DUMP
expect = pc.expect
failures = pc.failures

DEF = """LIBRARY k.dll
EXPORTS
plain
stdfn@8
_under
?cpp@@YAHH@Z
datum DATA
byord @5 NONAME
"""


def readobj_members(path):
    """[(type, name type, [symbols])] of the import members, in order."""
    out, cur = [], None
    for line in tt.check([pf.LLVM_READOBJ, path]).stdout.splitlines():
        if line.startswith('Format: '):
            cur = None
            if 'import-file' in line:
                cur = {'symbols': []}
                out.append(cur)
        elif cur is not None and line.startswith('Type: '):
            cur['type'] = line.split(': ', 1)[1]
        elif cur is not None and line.startswith('Name type: '):
            cur['name type'] = line.split(': ', 1)[1]
        elif cur is not None and line.startswith('Symbol: '):
            cur['symbols'].append(line.split(': ', 1)[1])
    return out


def our_members(text):
    out, cur = [], None
    for line in text.splitlines():
        if line.startswith('member '):
            cur = None
        elif line.startswith('target '):
            cur = {'symbols': [], 'sections': {}, 'relocs': [], 'contents': {}}
            out.append(cur)
        elif cur is None:
            continue
        elif line.startswith('symbol '):
            w = line.split()
            flags = int(w[-1].split('=')[1], 16)
            if w[-2] != 'section=*UND*' and flags & 0x2:
                cur['symbols'].append(w[1])
        elif line.startswith('section '):
            w = line.split()
            cur['sections'][w[2]] = line
        elif line.startswith('contents '):
            w = line.split()
            cur['contents'][w[1]] = bytes(int(b, 16) for b in w[2:])
        elif line.startswith('reloc '):
            w = line.split()
            kv = dict(x.split('=', 1) for x in w[2:])
            cur['relocs'].append((w[1], int(kv['offset'], 0), int(kv['type']), kv['symbol']))
    return out


def import_name(symbol, name_type, leading_underscore):
    """The name the hint/name entry holds for a symbol and its name type."""
    if name_type == 'name':
        return symbol
    if symbol[:1] in ('?', '@') or (symbol[:1] == '_' and leading_underscore):
        symbol = symbol[1:]
    if name_type == 'undecorate':
        symbol = symbol.split('@')[0]
    return symbol


def check_lib(machine):
    with tt.tempdir() as d:
        lib = os.path.join(d, 'k.lib')
        deffile = tt.write_file(d, 'k.def', DEF)
        tt.check([pf.LLVM_DLLTOOL, '-m', 'i386:x86-64' if machine == 'x64' else 'i386', '-k', '-d', deffile,
                  '-l', lib])
        refs = readobj_members(lib)
        r = tt.run([PE_DUMP, lib])
        if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
            failures.append('%s: pe_dump failed (%d)\n%s' % (machine, r.returncode, r.stderr[-2000:]))
            return
        ours = our_members(r.stdout)
        expect('%s import member count' % machine, len(ours), len(refs))
        x64 = machine == 'x64'
        for o, ref in zip(ours, refs):
            what = '%s %s' % (machine, ref['symbols'][0])
            expect(what + ' symbols', o['symbols'], ref['symbols'])
            expect(what + ' has a jump stub', '.text' in o['sections'], ref['type'] == 'code')
            imp = ref['symbols'][0]
            sym = imp[len('__imp_'):]
            if ref['type'] == 'code':
                expect(what + ' stub', o['contents'].get('.text'), bytes([0xff, 0x25, 0, 0, 0, 0, 0x90, 0x90]))
                expect(what + ' stub relocation', [x for x in o['relocs'] if x[0] == '.text'],
                       [('.text', 2, 4 if x64 else 6, imp)])
            width = 8 if x64 else 4
            if ref['name type'] == 'ordinal':
                entry = (b'\x05\x00\x00\x00\x00\x00\x00\x80' if x64 else b'\x05\x00\x00\x80')
                expect(what + ' ordinal entries', (o['contents'].get('.idata$4'), o['contents'].get('.idata$5')),
                       (entry, entry))
                expect(what + ' no hint/name entry', '.idata$6' in o['sections'], False)
                continue
            name = import_name(sym, ref['name type'], not x64)
            id6 = o['contents'].get('.idata$6', b'')
            expect(what + ' hint/name entry', id6[2:].split(b'\0')[0].decode(), name)
            expect(what + ' hint/name size', len(id6), len(sym) + 4)
            expect(what + ' table entries', (o['contents'].get('.idata$4'), o['contents'].get('.idata$5')),
                   (bytes(width), bytes(width)))
            expect(what + ' table relocations', sorted(x for x in o['relocs'] if x[0] != '.text'),
                   [('.idata$4', 0, 3 if x64 else 7, '.idata$6'), ('.idata$5', 0, 3 if x64 else 7, '.idata$6')])


def main():
    check_lib('x64')
    check_lib('x86')
    if failures:
        print('\n'.join(failures))
        print('FAIL: %d mismatches' % len(failures))
        sys.exit(1)
    if pc.compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % pc.compared)


main()
