#!/usr/bin/env python3
"""Symbols of hidden or internal visibility defined in a link become local
in the output's .symtab in every kind of final link (static, dynamic,
position-independent, shared), as the ELF standard asks and as the ld.lld
twin has them; a relocatable link keeps them global, and default and
protected symbols stay global."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SOURCE = '''
.text
.globl _start, hf, inf, pf, df
.hidden hf
.internal inf
.protected pf
.type hf, %function
_start:
    bl hf
    bl inf
    mov x8, #93
    svc #0
hf: ret
inf: ret
pf: ret
df: ret
.data
.globl hd
.hidden hd
hd: .quad 1
'''


def bindings(path):
    out = tt.check([tt.LLVM_READELF, '-sW', path]).stdout
    section = out.split("Symbol table '.symtab'")[1]
    found = {}
    for m in re.finditer(r'^\s*\d+: [0-9a-f]+\s+\d+ \w+\s+(\w+)\s+\w+\s+\S+ (\w+)$', section, re.M):
        found[m.group(2)] = m.group(1)
    return {n: found.get(n) for n in ('hf', 'inf', 'hd', 'pf', 'df')}


class Visibility(unittest.TestCase):
    def test_bindings(self):
        d = tt.lasting_tempdir()
        r, obj = tt.kiv_assemble(SOURCE, d, 'v')
        self.assertEqual(r.returncode, 0, r.stderr)
        r, lib = tt.kiv_assemble('.text\n.globl libf\nlibf: ret\n', d, 'lib')
        self.assertEqual(r.returncode, 0, r.stderr)
        so = os.path.join(d, 'lib.so')
        tt.check([tt.LD_LLD, '-shared', '-o', so, lib])
        local = {'hf': 'LOCAL', 'inf': 'LOCAL', 'hd': 'LOCAL', 'pf': 'GLOBAL', 'df': 'GLOBAL'}
        for kind, options in (('static', ['-static']), ('dynamic', [so]), ('pie', ['-pie']),
                              ('shared', ['-shared'])):
            with self.subTest(kind):
                ours, twin = os.path.join(d, kind + '.out'), os.path.join(d, kind + '.lld')
                r = tt.run([tt.TARQ, '-o', ours] + options + [obj])
                self.assertEqual(r.returncode, 0, r.stderr)
                tt.check([tt.LD_LLD, '-o', twin] + options + [obj])
                self.assertEqual(bindings(twin), local)
                self.assertEqual(bindings(ours), local)
                if kind == 'static':
                    self.assertEqual(tt.qemu_run(ours).returncode, 0)
        out = os.path.join(d, 'v.r.o')
        r = tt.run([tt.TARQ, '-r', '-o', out, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(bindings(out), {'hf': 'GLOBAL', 'inf': 'GLOBAL', 'hd': 'GLOBAL', 'pf': 'GLOBAL',
                                         'df': 'GLOBAL'})


if __name__ == '__main__':
    unittest.main()
