"""PE images written by the library: lld-link DLLs and programs (x86-64 and
i386) copied section by section through the PE vectors must read in
llvm-readobj without a warning, match it field for field as the originals
do (headers, directories, sections, imports, exports, base relocations,
unwind data, resources), keep every section's bytes, and carry the image
checksum that is recomputed here from the file.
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


def main():
    with tt.tempdir() as d:
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            check_copy(made['dll'], d)
            check_copy(made['exe'], d)
    if pc.failures:
        print('\n'.join(pc.failures))
        print('FAIL: %d mismatches' % len(pc.failures))
        sys.exit(1)
    if pc.compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % pc.compared)


main()
