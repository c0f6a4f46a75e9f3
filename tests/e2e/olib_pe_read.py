"""The object-file library's view of PE images (DLLs and console programs
for x86-64 and i386 made by lld-link, with imports from an llvm-dlltool
library, exports, resources from llvm-rc/llvm-cvtres, base relocations and
x64 exception data) compared field for field with llvm-readobj: file and
optional headers, data directories, sections, imports, exports, base
relocations, unwind records and the resource tree.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc


def main():
    with tt.tempdir() as d:
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            pc.compare(made['dll'])
            pc.compare(made['exe'])
    if pc.failures:
        print('\n'.join(pc.failures))
        print('FAIL: %d mismatches' % len(pc.failures))
        sys.exit(1)
    if pc.compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % pc.compared)


main()
