"""Plain COFF objects written by the object-file library: clang and llvm-mc
objects for x86-64 and i386 are read and written back through pe_dump's
copy (sections, contents, symbols with their aux records, string table,
relocations). llvm-readobj reads each copy without a warning and sees the
same sections, bytes, symbols and relocations as in the original; lld-link
links the copies into a console program whose image is byte for byte the one
it links from the originals.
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
num = pc.num

# A console program without a C library: it writes through kernel32 and
# exits with a status; C++ inline and template code gives COMDAT sections,
# a weak definition gives a weak external.
PROGRAM = r"""
extern "C" {
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(void *, const void *, unsigned long, unsigned long *, void *);
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
}
template <class T> T twice(T x) { return x + x; }
inline int counter() { static int n; return ++n; }
extern "C" __attribute__((weak)) int weak_value() { return 2; }
__attribute__((section(".longsectionname"))) int in_long_section = 7;
static const char message[] = "hello from a copied object\n";
int table[16];
extern "C" void start() {
  unsigned long done = 0;
  WriteFile(GetStdHandle((unsigned long)-11), message, sizeof message - 1, &done, 0);
  table[3] = twice(20) + counter() + weak_value() + in_long_section;
  ExitProcess(table[3] == 50 ? 0 : 1);
}
"""

# The import library's definitions; i386 names carry their stdcall
# argument sizes, which the library's export names drop.
KERNEL32 = {'x64': """LIBRARY kernel32.dll
EXPORTS
GetStdHandle
WriteFile
ExitProcess
""", 'x86': """LIBRARY kernel32.dll
EXPORTS
GetStdHandle@4
WriteFile@20
ExitProcess@4
"""}

# Characteristics the section flags carry through a read and a write: the
# content kinds, the memory rights, discardable and the alignment field. The
# COMDAT bit of one-only and associative sections is not among them (those
# selections read as sections that are not link-once), nor are the
# link-information and link-remove bits, which read as debugging and
# excluded sections and are written as discardable data.
KEPT = 0x20 | 0x40 | 0x80 | 0x00f00000 | 0x20000000 | 0x40000000 | 0x80000000


def readobj(path):
    r = tt.run([pf.LLVM_READOBJ, '--file-headers', '--sections', '--symbols', '--relocations', '--expand-relocs',
                path])
    return r, pc.parse_readobj(r.stdout)


def section_number(sym):
    return num(re.search(r'\((-?\d+)\)$', sym.get('Section')).group(1))


def view(path, label):
    """What must survive a copy: sections (by position), their bytes,
    symbols keyed by what they are, relocations by symbol name."""
    r, ref = readobj(path)
    if r.returncode != 0 or r.stderr.strip() or 'warning' in r.stdout.lower():
        failures.append('%s: llvm-readobj status %d\n%s' % (label, r.returncode, r.stderr[-2000:]))
    data = open(path, 'rb').read()
    sections = []
    for s in ref.kids('Sections')[0].kids('Section'):
        size, ptr = num(s.get('RawDataSize')), num(s.get('PointerToRawData'))
        chars = pc.flags_of(s)
        sections.append({'name': s.get('Name').split(' ')[0], 'size': size,
                         'chars': chars & KEPT, 'comdat': bool(chars & 0x1000),
                         'bytes': data[ptr:ptr + size] if ptr else b''})
    syms = ref.kids('Symbols')[0].kids('Symbol') if ref.kids('Symbols') else []
    names = {}
    index = 0
    for s in syms:
        names[index] = s.get('Name')
        index += 1 + num(s.get('AuxSymbolCount'))
    symbols = []
    for s in syms:
        aux = []
        for c in s.children:
            if c.name == 'AuxSectionDef':
                sel = c.get('Selection')
                aux.append(('section', num(c.get('Length')), num(c.get('RelocationCount')),
                            num(c.get('Checksum')), num(c.get('Number')), num(sel) if sel else 0))
            elif c.name == 'AuxWeakExternal':
                linked = int(re.search(r'\((\d+)\)', c.get('Linked')).group(1))
                aux.append(('weak', names.get(linked), num(c.get('Search'))))
            elif c.name == 'AuxFileRecord':
                aux.append(('file', c.get('FileName')))
        symbols.append((s.get('Name'), num(s.get('Value')), section_number(s), num(s.get('StorageClass')),
                        num(s.get('ComplexType')) << 4 | num(s.get('BaseType')), tuple(aux)))
    relocs = {}
    for rs in ref.kids('Relocations')[0].children if ref.kids('Relocations') else []:
        m = re.match(r'Section \((\d+)\)', rs.name)
        relocs[int(m.group(1))] = [(num(x.get('Offset')), num(x.get('Type')), x.get('Symbol'))
                                   for x in rs.kids('Relocation')]
    return {'sections': sections, 'symbols': sorted(symbols, key=repr), 'relocs': relocs}


def copy(src, dst, label):
    r = tt.run([pc.PE_DUMP, 'copy', src, dst])
    if r.returncode != 0 or r.stderr.strip():
        failures.append('%s: copy failed (%d)\n%s' % (label, r.returncode, r.stderr[-2000:]))
        return False
    return True


def compare_copy(src, label, d):
    dst = os.path.join(d, 'copy-' + os.path.basename(src))
    if not copy(src, dst, label):
        return None
    a, b = view(src, label), view(dst, label + ' copy')
    expect('%s section count' % label, len(b['sections']), len(a['sections']))
    for sa, sb in zip(a['sections'], b['sections']):
        what = '%s section %s' % (label, sa['name'])
        for key in ('name', 'size', 'chars', 'bytes'):
            expect('%s %s' % (what, key), sb[key], sa[key])
    # A selection is written from the section's duplicates policy, which
    # has no "largest": such a section is written as "any" (2).
    largest_as_any = lambda aux: tuple(x[:5] + (2,) if x[0] == 'section' and x[5] == 6 else x for x in aux)
    expect('%s symbols' % label, b['symbols'], sorted((s[:5] + (largest_as_any(s[5]),) for s in a['symbols']), key=repr))
    expect('%s relocations' % label, b['relocs'], a['relocs'])
    return dst


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'p.cc', PROGRAM)
        for triple, machine, dlltool_m in (('x86_64-pc-windows-msvc', 'x64', 'i386:x86-64'),
                                           ('i686-pc-windows-msvc', 'x86', 'i386')):
            objs = {}
            for opt in ('-O0', '-O2'):
                objs[opt] = os.path.join(d, '%s%s.obj' % (machine, opt))
                tt.check([tt.CLANG, '--target=' + triple, opt, '-c', src, '-o', objs[opt]])
            objs['asm'] = pf.assemble(d, triple, pf.OBJECT_ASM, 'asm')
            objs['many'] = pf.assemble(d, triple, pf.MANY_RELOCS_ASM, 'many')
            copies = {k: compare_copy(v, os.path.basename(v), d) for k, v in objs.items()}
            # Linked from the copies or from the originals, the program is the
            # same image.
            lib = os.path.join(d, '%s-kernel32.lib' % machine)
            deff = tt.write_file(d, '%s-kernel32.def' % machine, KERNEL32[machine])
            tt.check([pf.LLVM_DLLTOOL, '-m', dlltool_m, '-d', deff, '-l', lib] + (['-k'] if machine == 'x86' else []))
            if copies['-O2'] is None:
                continue
            images = []
            for obj in (objs['-O2'], copies['-O2']):
                exe = obj + '.exe'
                r = tt.run([pf.LLD_LINK, '/brepro', '/entry:start', '/subsystem:console', '/machine:' + machine,
                            '/out:' + exe, obj, lib])
                if r.returncode != 0 or r.stderr.strip():
                    failures.append('%s: lld-link %s\n%s%s' % (machine, obj, r.stdout[-1500:], r.stderr[-1500:]))
                    break
                images.append(open(exe, 'rb').read())
            if len(images) == 2:
                expect('%s program linked from the copy' % machine, images[1] == images[0], True)
    pc.finish()

main()
