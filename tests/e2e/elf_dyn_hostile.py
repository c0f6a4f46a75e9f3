#!/usr/bin/env python3
"""Shared objects with broken version sections, version table and .dynamic
strings given to tarq as link inputs: each is refused with its message and
status 1, never read out of bounds (the suite runs under ASan/UBSan), and
the intact libraries link with their versions decorated (an undefined
reference to a default-versioned definition enters as name@@V and the
output needs V of the library)."""
import os
import re
import struct
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')

LIB = '''
int foo(void) { return 1; }
int bar(void) { return 2; }
'''
USER = '''
int foo(void);
int bar(void);
int use(void) { return foo() + bar(); }
'''


def compile_c(d, name, source):
    src = tt.write_file(d, name + '.c', source)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fPIC', '-O1', '-c', src, '-o', obj])
    return obj


def section_info(path, name):
    with open(path, 'rb') as f:
        s = ELFFile(f).get_section_by_name(name)
        return s['sh_offset'], s['sh_size'], s.header


def shdr_offset(path, name):
    """File offset of the section header of NAME."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        for i, s in enumerate(elf.iter_sections()):
            if s.name == name:
                return elf['e_shoff'] + i * elf['e_shentsize']
    raise AssertionError('no section ' + name)


def patched(src, dst, edits):
    with open(src, 'rb') as f:
        data = bytearray(f.read())
    for off, fmt, value in edits:
        struct.pack_into(fmt, data, off, value)
    with open(dst, 'wb') as f:
        f.write(data)
    return dst


class HostileSharedInputs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tt.tempdir()
        d = cls.d = cls.tmp.name
        lib_o = compile_c(d, 'lib', LIB)
        cls.user = compile_c(d, 'user', USER)
        script = tt.write_file(d, 'v.map', 'V1 { global: foo; bar; local: *; };\n')
        cls.lib = os.path.join(d, 'libv.so')
        tt.check([tt.LD_LLD, '-shared', '-o', cls.lib, lib_o, '--version-script', script, '-soname', 'libv.so'])
        # A library that needs V1 of libv.so: it has .gnu.version_r.
        cls.needy = os.path.join(d, 'libw.so')
        tt.check([tt.LD_LLD, '-shared', '-o', cls.needy, cls.user, cls.lib, '-soname', 'libw.so'])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def link(self, *inputs):
        out = os.path.join(self.d, 'out.so')
        return tt.run([tt.TARQ, '-shared', '-o', out] + list(inputs), env=ENV), out

    def test_intact_libraries_link_with_versions(self):
        r, out = self.link(self.user, self.lib)
        self.assertEqual(r.returncode, 0, r.stderr)
        v = tt.check([tt.LLVM_READELF, '--dyn-syms', '-V', out]).stdout
        self.assertRegex(v, r'UND foo@V1')
        self.assertRegex(v, r'File: libv.so\s+Cnt: 1')
        self.assertRegex(v, r'Name: V1\s+Flags: none\s+Version: 2')
        r, _ = self.link(self.user, self.needy)
        self.assertEqual(r.returncode, 0, r.stderr)

    def broken_sections(self):
        """(name, library, edits, expected message) of libraries whose version
        sections are broken."""
        lib, needy = self.lib, self.needy
        vd_off, vd_size, _ = section_info(lib, '.gnu.version_d')
        vr_off, vr_size, _ = section_info(needy, '.gnu.version_r')
        vd_hdr = shdr_offset(lib, '.gnu.version_d')
        vr_hdr = shdr_offset(needy, '.gnu.version_r')
        return [
            ('verdef chain past the end', lib, [(vd_off + 16, '<I', 0x7ffffff0)], r'\.gnu\.version_d invalid entry'),
            ('verdef aux past the end', lib, [(vd_off + 12, '<I', vd_size)], r'\.gnu\.version_d invalid entry'),
            # An index that sizes the table of definitions far past the
            # section before the aux offset is found bad.
            ('verdef big index, aux past the end', lib, [(vd_off + 4, '<H', 0x6000), (vd_off + 12, '<I', vd_size)],
             r'\.gnu\.version_d invalid entry'),
            ('verdef index zero', lib, [(vd_off + 4, '<H', 0)], r'\.gnu\.version_d invalid entry'),
            ('verdef count zero', lib, [(vd_hdr + 44, '<I', 0)], r'\.gnu\.version_d invalid entry'),
            ('verneed aux past the end', needy, [(vr_off + 8, '<I', vr_size)], r'\.gnu\.version_r invalid entry'),
            ('verneed count past the size', needy, [(vr_hdr + 44, '<I', 1000)], r'\.gnu\.version_r invalid entry'),
            # Entry counts that the section cannot hold: their arrays are
            # made before the chains (here of one entry) are followed.
            ('verdef entry count past the size', lib, [(vd_off + 6, '<H', 0xffff)], r'\.gnu\.version_d invalid entry'),
            ('verneed entry count past the size', needy, [(vr_off + 2, '<H', 0xffff)],
             r'\.gnu\.version_r invalid entry'),
        ]

    def test_broken_inputs(self):
        lib = self.lib
        vs_hdr = shdr_offset(lib, '.gnu.version')
        vs_off, _, _ = section_info(lib, '.gnu.version')
        dyn_off, dyn_size, _ = section_info(lib, '.dynamic')
        # The DT_SONAME entry of libv.so, to point its string past .dynstr.
        with open(lib, 'rb') as f:
            dyn = f.read()[dyn_off:dyn_off + dyn_size]
        tags = [struct.unpack_from('<qQ', dyn, i * 16)[0] for i in range(dyn_size // 16)]
        soname_entry = dyn_off + 16 * tags.index(14)
        rows = self.broken_sections() + [
            # (name, source, edits, expected message)
            ('version table too short', lib, [(vs_hdr + 32, '<Q', 2)], r'not enough version information'),
            ('version index past the definitions', lib, [(vs_off + 2, '<H', 9)], r'invalid version 9'),
            ('soname past .dynstr', lib, [(soname_entry + 8, '<Q', 0x7fffffff)], r'.'),
        ]
        for name, src, edits, message in rows:
            with self.subTest(name=name):
                bad = patched(src, os.path.join(self.d, 'bad.so'), edits)
                r, _ = self.link(self.user, bad)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, message)
                self.assertNotRegex(r.stderr, 'Sanitizer|internal error|runtime error')


    def test_broken_sections_read_once(self):
        # Each symbol's version is asked in turn (the library's full symbol
        # form): broken version sections are found so once, with one
        # message, however many symbols ask again.
        dump = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')
        for name, src, edits, message in self.broken_sections():
            with self.subTest(name=name):
                bad = patched(src, os.path.join(self.d, 'bad.so'), edits)
                r = tt.run([dump, '--dynsyms', bad], env=ENV)
                self.assertNotRegex(r.stderr, 'Sanitizer|internal error|runtime error')
                self.assertGreaterEqual(r.stdout.count('\n'), 2, r.stdout)
                self.assertEqual(len(re.findall(message, r.stderr)), 1, r.stderr)


if __name__ == '__main__':
    unittest.main()
