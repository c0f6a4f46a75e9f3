#!/usr/bin/env python3
"""tarq's page sizes and its unpaged layouts.

"-z max-page-size" (and "-z common-page-size") reach the ELF layout: every
PT_LOAD of a static C program is aligned to the page size asked for, like
ld.lld's twin, file offsets stay congruent to addresses modulo it, and the
program runs under qemu-aarch64.

"-N" and "-n" put the file header in no segment, so "__ehdr_start" (the
loaded file header) has no address: a program that refers to it, as the C
library's start-up code does, fails to link with the undefined-reference
message and status 1 (ld.lld instead gives it an address where nothing is
loaded); a program that does not refer to it links and runs.

A position-independent executable whose lowest PT_LOAD is not at 0 can
only run where it was linked: its file type is ET_EXEC, not ET_DYN."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
HELLO = '#include <stdio.h>\nint main(void) { puts("pages"); return 0; }\n'
EXIT = '.text\n.globl _start\n_start:\n mov x0, #7\n mov x8, #93\n svc #0\n'


def c_link_args(objects):
    crt = lambda n: os.path.join(tt.AARCH64_LIBC_DIR, n)
    gcc = lambda n: os.path.join(tt.AARCH64_GCC_DIR, n)
    return ([crt('crt1.o'), crt('crti.o'), gcc('crtbeginT.o')] + list(objects) +
            ['-L', tt.AARCH64_LIBC_DIR, '-L', tt.AARCH64_GCC_DIR, '--start-group', '-lc', '-lgcc', '-lgcc_eh',
             '--end-group', gcc('crtend.o'), crt('crtn.o')])


def loads(path):
    """(offset, address, alignment) of every PT_LOAD, read with llvm-readelf."""
    rows = []
    for line in tt.check([tt.LLVM_READELF, '-lW', path]).stdout.splitlines():
        f = line.split()
        if f and f[0] == 'LOAD':
            rows.append((int(f[1], 16), int(f[2], 16), int(f[-1], 16)))
    assert rows, 'no PT_LOAD in ' + path
    return rows


class Layout(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tt.tempdir()
        d = cls.tmp.name
        src = tt.write_file(d, 'hello.c', HELLO)
        cls.hello = os.path.join(d, 'hello.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', src, '-o', cls.hello])
        exit_src = tt.write_file(d, 'exit.s', EXIT)
        cls.exit = os.path.join(d, 'exit.o')
        tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', exit_src, '-o', cls.exit])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_page_sizes(self):
        rows = [  # options, the alignment of every PT_LOAD
            ([], 0x10000),
            (['-z', 'max-page-size=0x1000'], 0x1000),
            (['-z', 'max-page-size=0x4000', '-z', 'common-page-size=0x4000'], 0x4000),
            (['-z', 'max-page-size=0x200000'], 0x200000),
        ]
        d = self.tmp.name
        for options, page in rows:
            name = ' '.join(options) or 'default'
            ours, twin = os.path.join(d, 'ours'), os.path.join(d, 'twin')
            r = tt.run([tt.TARQ, '-static', '-o', ours] + options + c_link_args([self.hello]), env=ENV)
            self.assertEqual(r.returncode, 0, name + ': ' + r.stderr)
            tt.check([tt.LD_LLD, '-static', '-o', twin] + options + c_link_args([self.hello]))
            self.assertEqual({a for _, _, a in loads(twin)}, {page}, name + ': ld.lld')
            for offset, address, align in loads(ours):
                self.assertEqual(align, page, name)
                self.assertEqual(offset % page, address % page, name)
            run = tt.qemu_run(ours)
            self.assertEqual((run.returncode, run.stdout), (0, 'pages\n'), name)

    def test_pie_file_type(self):
        # ld.lld marks every PIE ET_DYN, whatever its first address.
        rows = [  # options, file type, runs under qemu
            (['-pie'], 'DYN', False),
            (['-pie', '-Ttext=0x10000'], 'DYN', False),
            (['-pie', '-Ttext-segment=0x10000'], 'EXEC', False),
            (['-pie', '--no-dynamic-linker', '-Ttext-segment=0x400000'], 'EXEC', True),
        ]
        d = self.tmp.name
        for options, kind, runs in rows:
            name = ' '.join(options)
            out = os.path.join(d, 'pie')
            r = tt.run([tt.TARQ, '-o', out] + options + [self.exit], env=ENV)
            self.assertEqual(r.returncode, 0, name + ': ' + r.stderr)
            header = tt.check([tt.LLVM_READELF, '-h', out]).stdout
            self.assertRegex(header, r'Type:\s+%s ' % kind, name)
            if runs:
                self.assertEqual(tt.qemu_run(out).returncode, 7, name)

    def test_unpaged_layouts(self):
        d = self.tmp.name
        for option in ('-N', '-n'):
            out = os.path.join(d, 'unpaged')
            r = tt.run([tt.TARQ, '-static', option, '-o', out, self.exit], env=ENV)
            self.assertEqual(r.returncode, 0, option + ': ' + r.stderr)
            self.assertEqual(tt.qemu_run(out).returncode, 7, option)
            r = tt.run([tt.TARQ, '-static', option, '-o', out] + c_link_args([self.hello]), env=ENV)
            self.assertEqual(r.returncode, 1, option)
            self.assertIn("undefined reference to `__ehdr_start'", r.stderr, option)


if __name__ == '__main__':
    unittest.main()
