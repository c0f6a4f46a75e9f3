"""PE images and import libraries for the PE tests, made by the LLVM tools:
clang (x86-64 and i686 Windows targets), llvm-dlltool, llvm-lib, llvm-rc,
llvm-cvtres and lld-link. Each builder returns the paths it made."""
import os
import struct

import toolchain_test as tt

LLD_LINK = tt.tool('lld-link-14', 'lld-link')
LLVM_DLLTOOL = tt.tool('llvm-dlltool-14', 'llvm-dlltool')
LLVM_LIB = tt.tool('llvm-lib-14', 'llvm-lib')
LLVM_RC = tt.tool('llvm-rc-14', 'llvm-rc')
LLVM_CVTRES = tt.tool('llvm-cvtres-14', 'llvm-cvtres')
LLVM_READOBJ = tt.tool('llvm-readobj-14', 'llvm-readobj')

DEF = """LIBRARY lib.dll
EXPORTS
imported
imported_data DATA
byord @5 NONAME
"""

# Functions whose unwind data cover pushes, small and large allocations, a
# frame register, saved xmm registers and exception handlers.
SOURCE = r"""
int _fltused = 1;
int __C_specific_handler(void *a, void *b, void *c, void *d) { return 0; }
__declspec(dllimport) int imported(int);
__declspec(dllimport) extern int imported_data;
int byord(int);
int filt(int code);
__declspec(dllexport) int leaf(int x) { return x + imported_data; }
__declspec(dllexport) int other = 5;
int *p = &other;
double heavy(double *v, int n) {
  double a = 0, b = 1, c = 2, d = 3, e = 4, f = 5, g = 6, h = 7, i2 = 8, j = 9;
  for (int i = 0; i < n; i++) { a += v[i] * b; b *= v[i] + c; c -= v[i] * d; d += e * v[i]; e -= f;
    f += g * v[i]; g *= h; h += i2; i2 -= j * v[i]; j += a; }
  return a + b + c + d + e + f + g + h + i2 + j + imported(n);
}
int big(int x) { volatile char buf[600]; for (int i = 0; i < 600; i++) buf[i] = (char)(i * x); return buf[x] + byord(x); }
int framed(int n) { char *q = __builtin_alloca(n); for (int i = 0; i < n; i++) q[i] = (char)i; return imported(q[n / 2]) + leaf(n); }
#ifdef _WIN64
int seh(int x) { __try { return imported(x); } __except (filt(1)) { return -1; } }
#else
int seh(int x) { return imported(x); }
#endif
int filt(int code) { return code; }
int mainCRTStartup(void) { double v[4] = {1, 2, 3, 4}; return (int)heavy(v, 4) + framed(10) + seh(2) + big(3); }
"""

# Stack probes that the compiler calls for large frames (i386 names carry
# one more underscore).
CHKSTK = """.globl __chkstk
__chkstk:
 ret
.globl ___chkstk
___chkstk:
 ret
"""

RC = """1 RCDATA { "hello" }
2 RCDATA { "a longer resource, padded" }
STRINGTABLE { 1 "one" 2 "two" 17 "seventeen" }
NAMED RCDATA { "by name" }
"""


def build(d, machine):
    """Builds a DLL and a console program for machine 'x64' or 'x86' in d,
    with imports from an llvm-dlltool library, resources and (x64)
    exception data; returns {'dll': path, 'exe': path, 'lib': path}."""
    triple = 'x86_64-pc-windows-msvc' if machine == 'x64' else 'i686-pc-windows-msvc'
    dlltool_m = 'i386:x86-64' if machine == 'x64' else 'i386'
    out = lambda n: os.path.join(d, '%s-%s' % (machine, n))
    tt.write_file(d, 'lib.def', DEF)
    tt.check([LLVM_DLLTOOL, '-m', dlltool_m, '-d', os.path.join(d, 'lib.def'), '-l', out('lib.lib')])
    src = tt.write_file(d, 'u.c', SOURCE)
    tt.check([tt.CLANG, '--target=' + triple, '-O2', '-fms-extensions', '-c', src, '-o', out('u.obj')])
    tt.write_file(d, 'chk.s', CHKSTK)
    tt.check([tt.CLANG, '--target=' + triple, '-c', os.path.join(d, 'chk.s'), '-o', out('chk.obj')])
    rc = tt.write_file(d, 'r.rc', RC)
    tt.check([LLVM_RC, '-fo', out('r.res'), rc])
    tt.check([LLVM_CVTRES, '/machine:' + machine, '/out:' + out('r.o'), out('r.res')])
    common = ['/entry:mainCRTStartup', '/machine:' + machine, out('u.obj'), out('chk.obj'), out('lib.lib'), out('r.o')]
    if machine == 'x86':
        common.append('/safeseh:no')
    tt.check([LLD_LINK, '/dll', '/out:' + out('a.dll')] + common)
    tt.check([LLD_LINK, '/subsystem:console', '/out:' + out('a.exe')] + common)
    return {'dll': out('a.dll'), 'exe': out('a.exe'), 'lib': out('lib.lib')}


# ---------------------------------------------------------------------------
# PE objects written byte by byte: a DOS header and the PE signature before
# a COFF file header without optional header, so that the PE vectors read
# them; then section headers, section data, line numbers, symbols (with the
# aux entries given as 18-byte records) and the string table.

def aux_sym(tagndx=0, lnno=0, size=0, fsize=None, lnnoptr=0, endndx=0, tvndx=0):
    """An aux entry of a symbol: a function's (fsize given) or a tag's, a
    block's or a ".bf"'s (line number and size), with its line pointer and
    end index."""
    head = struct.pack('<II', tagndx, fsize) if fsize is not None else struct.pack('<IHH', tagndx, lnno, size)
    return head + struct.pack('<IIH', lnnoptr, endndx, tvndx)


def aux_member(tagndx=0, size=0):
    """The aux entry of a structure member whose type is a tag."""
    return struct.pack('<IHH8sH', tagndx, 0, size, b'', 0)


def aux_file(name, string_offset=None):
    """A C_FILE aux entry: the name inline, or a string-table offset."""
    if string_offset is not None:
        return struct.pack('<II10s', 0, string_offset, b'')
    return name.encode().ljust(18, b'\0')[:18]


def pe_object(machine, sections, symbols, extra_strings=b''):
    """sections: dicts with name, data, flags (characteristics) and lines
    (a list of (symbol index or address, line number)), and optionally the
    header's raw relocation and line-number counts; symbols: dicts with
    name, value, scnum, type, sclass and aux (a list of 18-byte records).
    Returns the file's bytes."""
    strings = bytearray(extra_strings)

    def name_field(name):
        raw = name.encode()
        if len(raw) <= 8:
            return raw.ljust(8, b'\0')
        offset = 4 + len(strings)
        strings.extend(raw + b'\0')
        return struct.pack('<II', 0, offset)

    lfanew = 0x80
    dos = bytearray(lfanew)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 60, lfanew)
    headers_end = lfanew + 4 + 20 + 40 * len(sections)
    pos = headers_end
    data_pos, line_pos = [], []
    for s in sections:
        data_pos.append(pos if s.get('data') else 0)
        pos += len(s.get('data', b''))
    for s in sections:
        line_pos.append(pos if s.get('lines') else 0)
        pos += 6 * len(s.get('lines', ()))
    symptr = pos
    nsyms = sum(1 + len(sym.get('aux', ())) for sym in symbols)
    out = bytearray(dos)
    out += b'PE\0\0'
    out += struct.pack('<HHIIIHH', machine, len(sections), 0, symptr, nsyms, 0, 0)
    for i, s in enumerate(sections):
        name = s['name'].encode()
        if len(name) > 8:
            # A long name: "/" and its offset in the string table.
            name = b'/%d' % (4 + len(strings))
            strings.extend(s['name'].encode() + b'\0')
        out += name.ljust(8, b'\0')
        out += struct.pack('<IIIIIIHHI', 0, 0, len(s.get('data', b'')), data_pos[i], 0, line_pos[i],
                           s.get('nreloc', 0), s.get('nlnno', len(s.get('lines', ()))), s.get('flags', 0x60500020))
    for s in sections:
        out += s.get('data', b'')
    for s in sections:
        for where, line in s.get('lines', ()):
            out += struct.pack('<IH', where, line)
    for sym in symbols:
        aux = sym.get('aux', ())
        out += name_field(sym['name'])
        out += struct.pack('<IhHBB', sym.get('value', 0) & 0xffffffff, sym.get('scnum', 0), sym.get('type', 0),
                           sym['sclass'], len(aux))
        for a in aux:
            assert len(a) == 18
            out += a
    out += struct.pack('<I', 4 + len(strings)) + strings
    return bytes(out)


def pe_wrapped(coff):
    """A COFF object (as clang writes one) as the PE vectors read objects:
    behind a DOS header and the PE signature, with each relocation table in
    the overflow form (flag 0x01000000 and a first entry whose address is
    the count + 1), since the 16-bit count of an image's section header
    counts line numbers. The tables move to the end of the file."""
    lfanew = 0x80
    shift = lfanew + 4
    data = bytearray(coff)
    _, nscns, _, symptr, _, optsize, _ = struct.unpack_from('<HHIIIHH', data, 0)
    if symptr:
        struct.pack_into('<I', data, 8, symptr + shift)
    tables = bytearray()
    for i in range(nscns):
        at = 20 + optsize + 40 * i
        scnptr, relptr, lnnoptr = struct.unpack_from('<III', data, at + 20)
        nreloc, = struct.unpack_from('<H', data, at + 32)
        for off, value in ((20, scnptr), (28, lnnoptr)):
            if value:
                struct.pack_into('<I', data, at + off, value + shift)
        if nreloc:
            struct.pack_into('<I', data, at + 24, len(coff) + len(tables) + shift)
            struct.pack_into('<H', data, at + 32, 0)
            struct.pack_into('<I', data, at + 36, struct.unpack_from('<I', data, at + 36)[0] | 0x01000000)
            tables += struct.pack('<IIH', nreloc + 1, 0, 0) + coff[relptr:relptr + 10 * nreloc]
    dos = bytearray(lfanew)
    dos[0:2] = b'MZ'
    struct.pack_into('<I', dos, 60, lfanew)
    return bytes(dos) + b'PE\0\0' + bytes(data) + bytes(tables)


def read_coff(path):
    """The section headers, the symbol table (raw 18-byte entries, aux
    entries included) and the string table of a PE file, read here from
    the file's own bytes."""
    data = open(path, 'rb').read()
    pe = struct.unpack_from('<I', data, 60)[0]
    _, nscns, _, symptr, nsyms, optsize, flags = struct.unpack_from('<HHIIIHH', data, pe + 4)
    sections = []
    strtab = data[symptr + 18 * nsyms:] if symptr else b''
    for i in range(nscns):
        at = pe + 24 + optsize + 40 * i
        name = data[at:at + 8].rstrip(b'\0').decode()
        if name.startswith('/'):
            off = int(name[1:])
            name = strtab[off:strtab.index(b'\0', off)].decode()
        vsize, vaddr, size, ptr, relptr, lnnoptr, nreloc, nlnno, chars = struct.unpack_from('<IIIIIIHHI', data,
                                                                                            at + 8)
        sections.append(dict(name=name, vsize=vsize, vaddr=vaddr, size=size, ptr=ptr, lnnoptr=lnnoptr,
                             nlnno=nlnno, nreloc=nreloc))
    entries = [data[symptr + 18 * i:symptr + 18 * i + 18] for i in range(nsyms)]
    image_base = 0
    if optsize >= 32:
        magic = struct.unpack_from('<H', data, pe + 24)[0]
        image_base = struct.unpack_from('<Q' if magic == 0x20b else '<I', data, pe + 24 + (24 if magic == 0x20b else 28))[0]
    return dict(data=data, flags=flags, sections=sections, entries=entries, strings=strtab, image_base=image_base)


def coff_symbols(image):
    """The symbols of read_coff's result: (index, name, value, scnum, type,
    class, [aux bytes])."""
    out = []
    entries, strings = image['entries'], image['strings']
    i = 0
    while i < len(entries):
        e = entries[i]
        if e[:4] == b'\0\0\0\0':
            off = struct.unpack_from('<I', e, 4)[0]
            name = strings[off:strings.index(b'\0', off)].decode()
        else:
            name = e[:8].rstrip(b'\0').decode()
        value, scnum, typ, sclass, numaux = struct.unpack_from('<IhHBB', e, 8)
        out.append((i, name, value, scnum, typ, sclass, entries[i + 1:i + 1 + numaux]))
        i += 1 + numaux
    return out
