#!/usr/bin/env python3
"""Relocations that position-independent output cannot represent are
refused before anything is laid out: a 32- or 16-bit absolute word against
an undefined symbol (no dynamic relocation holds it; resolving it to zero
would be silently wrong) or against a local symbol.  Absolute symbols and
weak undefined symbols that stay zero are accepted.  ld.lld refuses the
same inputs."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

MESSAGE = "relocation %s against `%s' can not be used when making a shared object"

# (row, assembly, tarq option, refused relocation and symbol or None)
ROWS = [
    ('abs32 undefined, shared', '.data\n.word ext + 4\n', '-shared', ('R_AARCH64_ABS32', 'ext')),
    ('abs16 undefined, pie', '.data\n.hword ext\n', '-pie', ('R_AARCH64_ABS16', 'ext')),
    ('abs32 local, shared', '.data\nhere: .word here\n', '-shared', ('R_AARCH64_ABS32', 'a local symbol')),
    ('abs32 weak default, shared', '.weak w\n.data\n.word w\n', '-shared', ('R_AARCH64_ABS32', 'w')),
    ('abs32 weak, pie', '.weak w\n.data\n.word w\n', '-pie', None),
    ('abs32 weak hidden, shared', '.weak w\n.hidden w\n.data\n.word w\n', '-shared', None),
    ('abs32 absolute, shared', '.globl k\nk = 0x1234\n.data\n.word k\n', '-shared', None),
]


def main():
    failures = []
    with tt.tempdir() as d:
        for n, (row, source, option, refused) in enumerate(ROWS):
            obj = os.path.join(d, 'r%d.o' % n)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-x', 'assembler', '-', '-o', obj], input=source)
            r = tt.run([tt.TARQ, option, '-o', os.path.join(d, 'r%d.out' % n), obj], errors='replace')
            lld = tt.run([tt.LD_LLD, option, '-o', os.path.join(d, 'r%d.lld' % n), obj])
            if refused:
                text = MESSAGE % refused
                if r.returncode != 1 or text not in r.stderr:
                    failures.append('%s: status %d, no "%s" in\n%s' % (row, r.returncode, text, r.stderr[-1500:]))
                if lld.returncode == 0:
                    failures.append('%s: ld.lld accepted it' % row)
            elif 'can not be used when making a shared object' in r.stderr:
                failures.append('%s: refused\n%s' % (row, r.stderr[-1500:]))
    assert not failures, '\n'.join(failures)
    print('refusals ok')


main()
