#!/usr/bin/env python3
"""The version needs of a program name each library as its DT_NEEDED entry
does: a library without a soname, linked by its full path, is needed by
that path, and the C library's loader (under qemu-aarch64) matches the
need with the library it loaded and runs the program; a library with a
soname is needed by the soname.  With --default-symver a library's exports
carry its name as their version."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LIB = 'int foo(void) { return 42; }\n'
MAIN = '#include <stdio.h>\nint foo(void);\nint main(void) { printf("%d\\n", foo()); return 0; }\n'


def clang(args):
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1'] + args)


def needs(path):
    """(DT_NEEDED names, version-need file names) of PATH."""
    out = tt.check([tt.LLVM_READELF, '-d', '-V', path]).stdout
    needed = [l.split('[', 1)[1].rstrip(']') for l in out.splitlines() if '(NEEDED)' in l]
    files = [l.split('File:', 1)[1].split()[0] for l in out.splitlines() if 'File:' in l]
    return needed, files


class VersionNeeds(unittest.TestCase):
    def test_need_names_the_library_as_needed(self):
        d = tt.lasting_tempdir()
        lib_c, main_c = tt.write_file(d, 'lib.c', LIB), tt.write_file(d, 'main.c', MAIN)
        script = tt.write_file(d, 'v.map', 'V1 { global: foo; local: *; };\n')
        clang(['-fPIC', '-c', lib_c, '-o', os.path.join(d, 'lib.o')])
        clang(['-c', main_c, '-o', os.path.join(d, 'main.o')])
        for soname in (None, 'libfoo.so.1'):
            with self.subTest(soname=soname):
                lib = os.path.join(d, soname or 'libfoo.so')
                options = ['-soname', soname] if soname else []
                r = tt.run([tt.TARQ, '-shared', '--version-script', script, '-o', lib,
                            os.path.join(d, 'lib.o')] + options)
                self.assertEqual(r.returncode, 0, r.stderr)
                prog = os.path.join(d, 'main')
                clang(['--ld-path=' + tt.TARQ, os.path.join(d, 'main.o'), lib, '-o', prog])
                needed, files = needs(prog)
                self.assertIn(soname or lib, needed)
                self.assertIn(soname or lib, files)
                self.assertEqual(set(files) - set(needed), set())
                env = ['-E', 'LD_LIBRARY_PATH=' + d] if soname else []
                r = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)] + env + [prog], errors='replace',
                           timeout=120)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '42\n', ''))

    def test_default_symver_gives_exports_the_library_version(self):
        # The library's name becomes a version of its own, and every export
        # without a version takes it (its version symbol too); ld.lld binds
        # the program to that version and the loader checks it.
        d = tt.lasting_tempdir()
        lib_c, main_c = tt.write_file(d, 'lib.c', LIB), tt.write_file(d, 'main.c', MAIN)
        clang(['-fPIC', '-c', lib_c, '-o', os.path.join(d, 'lib.o')])
        clang(['-c', main_c, '-o', os.path.join(d, 'main.o')])
        lib = os.path.join(d, 'libdv.so')
        r = tt.run([tt.TARQ, '-shared', '--default-symver', '-soname', 'libdv.so', '-o', lib,
                    os.path.join(d, 'lib.o')])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = tt.check([tt.LLVM_READELF, '--dyn-syms', '-W', lib]).stdout
        names = {l.split()[-1].split('@')[0]: l.split()[-1] for l in out.splitlines() if is_symbol_row(l)}
        self.assertEqual((names.get('foo'), names.get('libdv.so')), ('foo@@libdv.so', 'libdv.so@@libdv.so'), out)
        prog = os.path.join(d, 'main.dv')
        clang(['-fuse-ld=lld', os.path.join(d, 'main.o'), lib, '-o', prog])
        self.assertIn('Name: libdv.so', tt.check([tt.LLVM_READELF, '-V', prog]).stdout)
        r = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), '-E', 'LD_LIBRARY_PATH=' + d, prog],
                   errors='replace', timeout=120)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '42\n', ''))


def is_symbol_row(line):
    """Whether LINE of llvm-readelf --dyn-syms is a symbol with a name."""
    words = line.split()
    return len(words) == 8 and words[0].rstrip(':').isdigit()


if __name__ == '__main__':
    unittest.main()
