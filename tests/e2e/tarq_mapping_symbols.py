#!/usr/bin/env python3
"""The AArch64 mapping symbols ($x code, $d data) of the inputs survive the
options that discard local symbols (-x, -X), in executables and relocatable
outputs (where -s discards the local symbols as -x does), so that a
disassembler still tells code from data; the other local symbols go as
asked, and -s strips an executable's symbols all."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SOURCE = '''
.text
.globl _start
_start:
    mov x0, #0
    b done
local_label:
    .word 0x12345678
.L_internal:
done:
    mov x8, #93
    svc #0
'''


def local_names(path):
    out = tt.check([tt.LLVM_READELF, '-sW', path]).stdout
    return sorted(m.group(2) for m in re.finditer(r'^\s*\d+: [0-9a-f]+\s+\d+ (\w+)\s+LOCAL\s+\w+\s+\S+ (\S+)$',
                                                  out, re.M) if m.group(1) not in ('SECTION', 'FILE'))


class Discarding(unittest.TestCase):
    def test_mapping_symbols_stay(self):
        d = tt.lasting_tempdir()
        r, obj = tt.kiv_assemble(SOURCE, d, 'm', ['-L'])
        self.assertEqual(r.returncode, 0, r.stderr)
        # (options, the kept local names, sorted)
        rows = [([], sorted(['$x', 'done', 'local_label', '$d', '.L_internal', '$x'])),
                (['-X'], sorted(['$x', 'done', 'local_label', '$d', '$x'])),
                (['-x'], sorted(['$x', '$d', '$x'])),
                (['-s'], None)]
        for kind in ([], ['-r']):
            for options, wanted in rows:
                with self.subTest(kind=kind, options=options):
                    out = os.path.join(d, 'm%s%s.out' % (''.join(kind), ''.join(options)))
                    r = tt.run([tt.TARQ, '-o', out] + kind + options + [obj])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    if wanted is None and not kind:
                        self.assertNotIn('.symtab', tt.check([tt.LLVM_READELF, '-SW', out]).stdout)
                        continue
                    if wanted is None:
                        # A relocatable output stripped with -s keeps its
                        # symbols but discards the local ones as -x does.
                        wanted = rows[2][1]
                    self.assertEqual(local_names(out), wanted)
                    if kind:
                        continue
                    # The disassembler shows the data word as data.
                    dis = tt.check([tt.LLVM_OBJDUMP, '-d', out]).stdout
                    self.assertRegex(dis, r'78 56 34 12\s+\.word\s+0x12345678')
                    self.assertEqual(tt.qemu_run(out).returncode, 0)


if __name__ == '__main__':
    unittest.main()
