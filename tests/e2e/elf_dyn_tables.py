#!/usr/bin/env python3
"""Dynamic symbol tables of tarq-linked shared objects against ld.lld's for
the same objects: the exported symbols with their type, binding,
visibility, size and version; version definitions from a version script
with versioned, hidden, protected and `local: *` symbols; the GNU and
SysV hash tables read with the tests' own reader (tests/pylib/elf_hash.py)
answering every exported name, with the bucket and Bloom parameters the
sizes call for; the .dynamic entries each hash style asks for; and the
audit libraries of shared inputs passed on as dependency audits."""
import os
import re
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import elf_hash
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')


def compile_c(d, name, source):
    src = tt.write_file(d, name + '.c', source)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fPIC', '-O1', '-c', src, '-o', obj])
    return obj


def tarq(args):
    r = tt.run([tt.TARQ] + args, env=ENV)
    if r.returncode != 0:
        raise AssertionError('tarq %s failed:\n%s%s' % (' '.join(args), r.stdout, r.stderr))
    return r


def llvm_readelf(path, *opts):
    r = tt.check([tt.LLVM_READELF, '--wide'] + list(opts) + [path])
    if 'warning' in r.stderr:
        raise AssertionError('llvm-readelf warns about %s:\n%s' % (path, r.stderr))
    return r.stdout


SYM = re.compile(r'^\s*\d+: [0-9a-f]+\s+(\d+) (\w+)\s+(\w+)\s+(\w+)\s+(\S+) (\S+)$')


def dynsyms(path, drop=()):
    """{name@version: (size, type, bind, vis, defined)}"""
    out = {}
    for line in llvm_readelf(path, '--dyn-syms').splitlines():
        m = SYM.match(line)
        if not m or not m.group(6):
            continue
        size, typ, bind, vis, ndx, name = m.groups()
        if name in drop:
            continue
        out[name] = (int(size), typ, bind, vis, ndx != 'UND')
    return out


def dynamic_tags(path):
    return [m.group(1) for m in re.finditer(r'^\s*0x[0-9a-f]+ \((\w+)\)', llvm_readelf(path, '-d'), re.M)]


def string_tags(path, tag):
    """The strings of PATH's .dynamic entries TAG (a pyelftools name; the
    llvm-readelf at hand does not name the audit tags)."""
    with open(path, 'rb') as f:
        dynamic = ELFFile(f).get_section_by_name('.dynamic')
        strings = dynamic._get_stringtable()
        return [strings.get_string(t.entry.d_val) for t in dynamic.iter_tags() if t.entry.d_tag == tag]


def functions(n):
    return ''.join('int fn%d(void) { return %d; }\n' % (i, i) for i in range(n))


class DynamicTables(unittest.TestCase):
    def setUp(self):
        self.tmp = tt.tempdir()
        self.d = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def link_both(self, objs, extra=()):
        ours = os.path.join(self.d, 'ours.so')
        ref = os.path.join(self.d, 'ref.so')
        tarq(['-shared', '-o', ours] + list(extra) + objs)
        tt.check([tt.LD_LLD, '-shared', '-o', ref] + list(extra) + objs)
        return ours, ref

    def test_hash_parameters(self):
        # Rows: exported functions -> GNU (nbuckets, maskwords, shift2) and
        # SysV nbucket, from the bucket-count table and the Bloom sizing
        # rule (64-bit: at least one 64-bit word, shift2 at least 6).
        rows = [
            (2, (2, 1, 6), 1),
            (3, (3, 1, 6), 3),
            (12, (3, 2, 7), 3),
            (17, (17, 2, 7), 17),
            (36, (17, 4, 8), 17),
        ]
        for n, gnu, sysv in rows:
            with self.subTest(n=n):
                obj = compile_c(self.d, 'f%d' % n, functions(n))
                ours, ref = self.link_both([obj], ['--hash-style=both'])
                t = elf_hash.DynamicTables(ours)
                nb, symndx, maskwords, shift2 = t.gnu_header()
                self.assertEqual((nb, maskwords, shift2), gnu)
                self.assertEqual(t.sysv_header(), (sysv, len(t.names)))
                self.assertEqual(symndx, len(t.names) - n, 'hashed symbols are the last ones')
                self.assertEqual(t.check_gnu_chains(), [])
                names = ['fn%d' % i for i in range(n)]
                self.assertEqual(sorted(t.exported()), sorted(names))
                for name in names:
                    self.assertIsNotNone(t.gnu_lookup(name), 'gnu: ' + name)
                    self.assertIsNotNone(t.sysv_lookup(name), 'sysv: ' + name)
                    self.assertEqual(t.names[t.gnu_lookup(name)], name)
                for absent in ('fn%d' % n, 'main', 'fn'):
                    self.assertIsNone(t.gnu_lookup(absent), 'gnu finds ' + absent)
                    self.assertIsNone(t.sysv_lookup(absent), 'sysv finds ' + absent)
                self.assertEqual(dynsyms(ours), dynsyms(ref))

    def test_hash_styles(self):
        obj = compile_c(self.d, 'h', functions(5))
        rows = [
            ('sysv', {'HASH'}, {'GNU_HASH'}),
            ('gnu', {'GNU_HASH'}, {'HASH'}),
            ('both', {'HASH', 'GNU_HASH'}, set()),
        ]
        for style, present, absent in rows:
            with self.subTest(style=style):
                out = os.path.join(self.d, 'h-%s.so' % style)
                tarq(['-shared', '-o', out, '--hash-style=' + style, '-soname', 'libh.so.1', obj])
                tags = dynamic_tags(out)
                self.assertTrue(present <= set(tags), tags)
                self.assertFalse(absent & set(tags), tags)
                for tag in ('SONAME', 'STRTAB', 'SYMTAB', 'STRSZ', 'SYMENT'):
                    self.assertIn(tag, tags)
                self.assertEqual(tags[-1], 'NULL')
                self.assertIn('Library soname: [libh.so.1]', llvm_readelf(out, '-d'))
                t = elf_hash.DynamicTables(out)
                for name in t.exported():
                    if 'HASH' in present:
                        self.assertIsNotNone(t.sysv_lookup(name), name)
                    if 'GNU_HASH' in present:
                        self.assertIsNotNone(t.gnu_lookup(name), name)

    def test_audit_libraries_of_shared_inputs(self):
        # A shared input's DT_AUDIT libraries become dependency audit
        # libraries (DT_DEPAUDIT) of what links against it, after those
        # given with --depaudit and each name once.
        lib_obj = compile_c(self.d, 'audited', functions(1))
        lib = os.path.join(self.d, 'libaudited.so')
        tarq(['-shared', '-o', lib, '--audit', 'libone.so:libtwo.so', '--audit', 'libone.so', lib_obj])
        self.assertEqual(string_tags(lib, 'DT_AUDIT'), ['libone.so:libtwo.so'])
        user = compile_c(self.d, 'user', 'int fn0(void);\nint user(void) { return fn0(); }\n')
        rows = [
            ('from the shared input only', [], 'libone.so:libtwo.so'),
            ('after --depaudit, each once', ['--depaudit', 'libtwo.so:libzero.so'], 'libtwo.so:libzero.so:libone.so'),
        ]
        for row, options, expected in rows:
            with self.subTest(row=row):
                out = os.path.join(self.d, 'user.so')
                tarq(['-shared', '-o', out] + options + [user, lib])
                self.assertEqual(string_tags(out, 'DT_DEPAUDIT'), [expected])

    def test_version_script(self):
        obj = compile_c(self.d, 'v', '''
int foo(void) { return 1; }
int bar(void) { return 2; }
int baz(void) { return 3; }
__attribute__((visibility("hidden"))) int hid(void) { return 4; }
__attribute__((visibility("internal"))) int inner(void) { return 6; }
__attribute__((visibility("protected"))) int prot(void) { return 5; }
int data_v = 7;
''')
        script = tt.write_file(self.d, 'v.map', '''
V1 { global: foo; data_v; local: *; };
V2 { global: bar; prot; } V1;
''')
        ours, ref = self.link_both([obj], ['--version-script', script, '-soname', 'libv.so'])
        # The version nodes' own names are absolute symbols of .dynsym in
        # our output, as the versions they define; ld.lld leaves them out.
        mine = dynsyms(ours, drop=('V1@@V1', 'V2@@V2'))
        self.assertEqual(mine, dynsyms(ref))
        self.assertEqual(set(mine), {'foo@@V1', 'data_v@@V1', 'bar@@V2', 'prot@@V2'})
        self.assertEqual(mine['prot@@V2'][3], 'PROTECTED')
        defs = re.findall(r'Flags: (\w+)\s+Index: (\d+)\s+Cnt: \d+\s+Name: (\S+)', llvm_readelf(ours, '-V'))
        self.assertEqual(defs, [('BASE', '1', 'libv.so'), ('none', '2', 'V1'), ('none', '3', 'V2')])
        self.assertEqual(defs, re.findall(r'Flags: (\w+)\s+Index: (\d+)\s+Cnt: \d+\s+Name: (\S+)',
                                          llvm_readelf(ref, '-V')))
        # V2 names its parent V1 (ld.lld does not write parents).
        self.assertIn('Parent 1: V1', llvm_readelf(ours, '-V'))
        tags = dynamic_tags(ours)
        self.assertIn('VERDEF', tags)
        self.assertIn('VERSYM', tags)
        self.assertNotIn('VERNEED', tags)

    def test_no_versions_no_version_sections(self):
        obj = compile_c(self.d, 'n', functions(2))
        out = os.path.join(self.d, 'n.so')
        tarq(['-shared', '-o', out, obj])
        tags = dynamic_tags(out)
        for tag in ('VERSYM', 'VERDEF', 'VERNEED'):
            self.assertNotIn(tag, tags)


if __name__ == '__main__':
    unittest.main()
