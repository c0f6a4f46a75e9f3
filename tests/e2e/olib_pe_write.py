"""PE images written by the library: lld-link DLLs and programs (x86-64 and
i386) copied section by section through the PE vectors must read in
llvm-readobj without a warning, match it field for field as the originals
do (headers, directories, sections, imports, exports, base relocations,
unwind data, resources), keep every section's bytes, and carry the image
checksum that is recomputed here from the file. The debug directory of a
copy gives each entry's data at the file position the copy put them at.
An image with a symbol table (linked with DWARF debugging information,
whose section names are long) keeps its symbols and long section names in
the copy.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc


def sections(path):
    """[(name, file offset, size of the data)] from llvm-readobj."""
    tree = pc.parse_readobj(tt.check([pf.LLVM_READOBJ, '--sections', path]).stdout)
    return [(s.get('Name').split(' ')[0], pc.num(s.get('PointerToRawData')),
             min(pc.num(s.get('RawDataSize')), pc.num(s.get('VirtualSize'))))
            for s in tree.kids('Sections')[0].kids('Section')]


def check_copy(original, d):
    name = os.path.basename(original)
    copy = os.path.join(d, 'copy-' + name)
    r = tt.run([pc.PE_DUMP, 'copy', original, copy])
    if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
        pc.failures.append('%s: copy failed (%d)\n%s' % (name, r.returncode, r.stderr[-2000:]))
        return
    ref = tt.run([pf.LLVM_READOBJ, '--file-headers', '--sections', '--coff-imports', '--coff-exports',
                  '--coff-basereloc', '--unwind', '--coff-resources', copy])
    pc.expect('%s: llvm-readobj status and warnings' % name, (ref.returncode, ref.stderr), (0, ''))
    pc.compare(copy)
    with open(original, 'rb') as f:
        old = f.read()
    with open(copy, 'rb') as f:
        new = f.read()
    old_secs, new_secs = sections(original), sections(copy)
    pc.expect('%s: section names' % name, [s[0] for s in new_secs], [s[0] for s in old_secs])
    for (sname, opos, osize), (_, npos, nsize) in zip(old_secs, new_secs):
        pc.expect('%s: section %s size' % (name, sname), nsize, osize)
        pc.expect('%s: section %s bytes' % (name, sname), new[npos:npos + nsize] == old[opos:opos + osize], True)
    want, field = pc.checksum(new)
    pc.expect('%s: checksum' % name, struct.unpack_from('<I', new, field)[0], want)


def debug_entry_offset(data):
    """File offset of the first debug directory entry of a PE32+ image."""
    pe = struct.unpack_from('<I', data, 0x3c)[0]
    nsec, optsize = struct.unpack_from('<H', data, pe + 6)[0], struct.unpack_from('<H', data, pe + 20)[0]
    rva = struct.unpack_from('<I', data, pe + 24 + 112 + 6 * 8)[0]
    for i in range(nsec):
        h = pe + 24 + optsize + 40 * i
        va, raw_size, raw_pos = struct.unpack_from('<III', data, h + 12)
        if va <= rva < va + raw_size:
            return raw_pos + rva - va
    raise AssertionError('no section holds the debug directory')


def check_debug_directory(d):
    """An image whose CodeView entry gives a wrong file position gets the
    right one in the copy; an entry without an address keeps its own."""
    src = tt.write_file(d, 'dbg.c', 'int mainCRTStartup(void) { return 0; }\n')
    obj = os.path.join(d, 'dbg.obj')
    tt.check([tt.CLANG, '--target=x86_64-pc-windows-msvc', '-c', src, '-o', obj])
    image = os.path.join(d, 'dbg.exe')
    tt.check([pf.LLD_LINK, '/entry:mainCRTStartup', '/subsystem:console', '/debug', '/pdb:' + os.path.join(d, 'dbg.pdb'),
              '/out:' + image, obj])
    with open(image, 'rb') as f:
        data = bytearray(f.read())
    entry = debug_entry_offset(data)
    address = struct.unpack_from('<I', data, entry + 20)[0]
    for name, new_address, wrong, want in [('moved data', address, 0x1234, 'section'),
                                           ('no address', 0, 0x1234, 0x1234)]:
        struct.pack_into('<II', data, entry + 20, new_address, wrong)
        broken = os.path.join(d, 'dbg-broken.exe')
        with open(broken, 'wb') as f:
            f.write(data)
        copy = os.path.join(d, 'dbg-copy.exe')
        r = tt.run([pc.PE_DUMP, 'copy', broken, copy])
        pc.expect('debug directory %s: copy status' % name, (r.returncode, r.stderr), (0, ''))
        if r.returncode != 0:
            continue
        with open(copy, 'rb') as f:
            copied = f.read()
        at = debug_entry_offset(copied)
        if want == 'section':
            # Where the copy put the address: the holding section's file
            # position plus the address's offset in it, as llvm-readobj
            # reports the section.
            sec = [s for s in pc.parse_readobj(tt.check([pf.LLVM_READOBJ, '--sections', copy]).stdout)
                   .kids('Sections')[0].kids('Section')
                   if pc.num(s.get('VirtualAddress')) <= address < pc.num(s.get('VirtualAddress')) +
                   pc.num(s.get('RawDataSize'))][0]
            want = pc.num(sec.get('PointerToRawData')) + address - pc.num(sec.get('VirtualAddress'))
        pc.expect('debug directory %s: PointerToRawData' % name, struct.unpack_from('<I', copied, at + 24)[0], want)


SYMBOLS_SOURCE = r"""
static int helper(int x) { return x * 3; }
int counter = 4;
int a_function_with_a_long_name(int y) { return helper(y) + counter; }
int mainCRTStartup(void) { return a_function_with_a_long_name(2); }
"""


def symbol_table(path):
    """(file header, [symbols], [section names]) as llvm-readobj reads them."""
    r = tt.run([pf.LLVM_READOBJ, '--file-headers', '--sections', '--symbols', path])
    tree = pc.parse_readobj(r.stdout)
    syms = sorted((s.get('Name'), s.get('Value'), s.get('Section'), s.get('ComplexType'), s.get('StorageClass'),
                   s.get('AuxSymbolCount')) for s in tree.kids('Symbols')[0].kids('Symbol'))
    names = [s.get('Name').split(' ')[0] for s in tree.kids('Sections')[0].kids('Section')]
    return r, tree.kids('ImageFileHeader')[0], syms, names


def check_image_symbols(d):
    """The symbols of an image are written by the copy: the same entries,
    the string table holding the long section names and long symbol names,
    f_symptr and f_nsyms set and the symbols-stripped flag clear."""
    src = tt.write_file(d, 'syms.c', SYMBOLS_SOURCE)
    for target, machine in (('x86_64-pc-windows-msvc', 'x64'), ('i686-pc-windows-msvc', 'x86')):
        obj = os.path.join(d, 'syms-%s.obj' % machine)
        image = os.path.join(d, 'syms-%s.exe' % machine)
        copy = os.path.join(d, 'syms-%s-copy.exe' % machine)
        tt.check([tt.CLANG, '--target=' + target, '-gdwarf', '-c', src, '-o', obj])
        tt.check([pf.LLD_LINK, '/entry:mainCRTStartup', '/subsystem:console', '/debug:dwarf', '/machine:' + machine,
                  '/out:' + image, obj])
        r = tt.run([pc.PE_DUMP, 'copy', image, copy])
        pc.expect('symbols %s: copy status' % machine, (r.returncode, r.stderr), (0, ''))
        if r.returncode != 0:
            continue
        _, ref_header, ref_syms, ref_names = symbol_table(image)
        got, header, syms, names = symbol_table(copy)
        pc.expect('symbols %s: llvm-readobj status and warnings' % machine, (got.returncode, got.stderr), (0, ''))
        pc.expect('symbols %s: reference has symbols' % machine, len(ref_syms) >= 4, True)
        pc.expect('symbols %s: symbols' % machine, syms, ref_syms)
        pc.expect('symbols %s: section names' % machine, names, ref_names)
        for key in ('SymbolCount', 'StringTableSize'):
            pc.expect('symbols %s: %s' % (machine, key), pc.num(header.get(key)), pc.num(ref_header.get(key)))
        pc.expect('symbols %s: symbols-stripped flag' % machine, pc.flags_of(header) & 0x8, 0)
        with open(copy, 'rb') as f:
            data = f.read()
        symptr = pc.num(header.get('PointerToSymbolTable'))
        # The symbol table follows the last section's data.
        pc.expect('symbols %s: symbol table after the data' % machine,
                  symptr >= max(pc.num(s.get('PointerToRawData')) + pc.num(s.get('RawDataSize'))
                                for s in pc.parse_readobj(tt.check([pf.LLVM_READOBJ, '--sections', copy]).stdout)
                                .kids('Sections')[0].kids('Section')), True)
        want, field = pc.checksum(data)
        pc.expect('symbols %s: checksum' % machine, struct.unpack_from('<I', data, field)[0], want)


def main():
    with tt.tempdir() as d:
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            check_copy(made['dll'], d)
            check_copy(made['exe'], d)
        check_debug_directory(d)
        check_image_symbols(d)
    if pc.failures:
        print('\n'.join(pc.failures))
        print('FAIL: %d mismatches' % len(pc.failures))
        sys.exit(1)
    if pc.compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % pc.compared)


main()
