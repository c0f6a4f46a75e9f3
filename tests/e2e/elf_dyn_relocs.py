#!/usr/bin/env python3
"""Dynamic relocations of tarq-linked shared objects and PIEs: .rela.dyn
starts with every relative relocation in offset order, DT_RELACOUNT counts
exactly those, the others follow grouped by symbol (groups in the order of
their first offset, offsets ascending inside a group); the relocations
themselves (type, symbol, addend of the non-relative ones, the number of
relative ones) equal ld.lld's for the same objects, and DT_RELA/DT_RELASZ
cover .rela.dyn without the PLT relocations."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')

SOURCE = '''
extern int ext_data;
extern int ext_fn(int);
static int local_a = 1, local_b = 2;
int global_c = 3;
int *ptrs[] = { &local_a, &local_b, &global_c, &ext_data, &local_a, &global_c };
int (*fptr)(int) = ext_fn;
static const char *strs[] = { "one", "two", "three" };
const char *pick(int i) { return strs[i]; }
int call(int x) { return ext_fn(x) + ext_data + *ptrs[x] + (fptr == ext_fn); }
'''

RELOC = re.compile(r'^([0-9a-f]{16})\s+([0-9a-f]{16})\s+(R_AARCH64_\w+)\s*(?:[0-9a-f]{16}\s+(\S+)\s*\+\s*(\w+)|(\w+))?\s*$')


def llvm_readelf(path, *opts):
    r = tt.check([tt.LLVM_READELF, '--wide'] + list(opts) + [path])
    if 'warning' in r.stderr:
        raise AssertionError('llvm-readelf warns about %s:\n%s' % (path, r.stderr))
    return r.stdout


def rela_dyn(path):
    """[(offset, type, symbol, addend)] of .rela.dyn in file order."""
    out, inside = [], False
    for line in llvm_readelf(path, '-r').splitlines():
        if line.startswith("Relocation section '"):
            inside = ".rela.dyn'" in line
            continue
        m = RELOC.match(line.strip())
        if inside and m:
            sym = m.group(4) or ''
            addend = m.group(5) or m.group(6) or '0'
            out.append((int(m.group(1), 16), m.group(3), sym, addend))
    return out


def dynamic(path):
    tags = {}
    for m in re.finditer(r'^\s*0x[0-9a-f]+ \((\w+)\)\s+(\S+)', llvm_readelf(path, '-d'), re.M):
        tags[m.group(1)] = m.group(2)
    return tags


class DynamicRelocations(unittest.TestCase):
    def setUp(self):
        self.tmp = tt.tempdir()
        self.d = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def check_order(self, relocs, relacount):
        kinds = [r[1] for r in relocs]
        relative = [r for r in relocs if r[1] == 'R_AARCH64_RELATIVE']
        self.assertTrue(relative, 'no relative relocation was compared')
        self.assertEqual(kinds[:len(relative)], ['R_AARCH64_RELATIVE'] * len(relative), kinds)
        self.assertEqual(relacount, len(relative))
        offsets = [r[0] for r in relative]
        self.assertEqual(offsets, sorted(offsets))
        rest = relocs[len(relative):]
        self.assertTrue(rest, 'no symbol relocation was compared')
        groups = []
        for off, _, sym, _ in rest:
            if not groups or groups[-1][0] != sym:
                self.assertNotIn(sym, [g[0] for g in groups], 'symbol %s in two groups' % sym)
                groups.append((sym, []))
            groups[-1][1].append(off)
        for sym, offs in groups:
            self.assertEqual(offs, sorted(offs), sym)
        firsts = [offs[0] for _, offs in groups]
        self.assertEqual(firsts, sorted(firsts), groups)

    def test_rows(self):
        src = tt.write_file(self.d, 'r.c', SOURCE)
        ext_src = tt.write_file(self.d, 'ext.c', 'int ext_data = 4;\nint ext_fn(int x) { return x; }\n')
        ext_obj = os.path.join(self.d, 'ext.o')
        ext = os.path.join(self.d, 'libext.so')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fPIC', '-O1', '-c', ext_src, '-o', ext_obj])
        tt.check([tt.LD_LLD, '-shared', '-o', ext, ext_obj, '-soname', 'libext.so'])
        rows = [
            ('shared', ['-fPIC'], ['-shared']),
            ('shared both hashes', ['-fPIC'], ['-shared', '--hash-style=both']),
            ('pie', ['-fPIE'], ['-pie', '-e', 'call', ext]),
        ]
        for name, cflags, lflags in rows:
            with self.subTest(row=name):
                obj = os.path.join(self.d, 'r.o')
                tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', src, '-o', obj] + cflags)
                ours = os.path.join(self.d, 'ours.so')
                ref = os.path.join(self.d, 'ref.so')
                r = tt.run([tt.TARQ, '-o', ours, obj] + lflags, env=ENV)
                self.assertEqual(r.returncode, 0, r.stderr)
                tt.check([tt.LD_LLD, '-o', ref, obj] + lflags)
                mine, theirs = rela_dyn(ours), rela_dyn(ref)
                tags = dynamic(ours)
                self.check_order(mine, int(tags.get('RELACOUNT', '0')))
                self.assertEqual(tags.get('RELACOUNT'), dynamic(ref).get('RELACOUNT'))
                # Addresses differ between the two layouts: the relocations
                # are compared by kind, symbol and (for symbols) addend.
                def shape(rs):
                    return sorted((t, s, a if s else '') for _, t, s, a in rs)
                self.assertEqual(shape(mine), shape(theirs))
                self.assertEqual(int(tags['RELASZ'].split()[0]) // 24, len(mine))


if __name__ == '__main__':
    unittest.main()
