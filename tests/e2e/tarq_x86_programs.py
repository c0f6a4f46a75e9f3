#!/usr/bin/env python3
"""tarq -m elf_x86_64 and -m elf_i386 link static x86-64 and i386 programs
(the shared C and C++ corpus: stdio, initialised and uninitialised TLS in
every model the C library and the compiler use, IFUNCs, C++ exceptions,
sqlite) that run natively and print what their ld.lld twins print."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

EMULATION = {'x86_64': 'elf_x86_64', 'i386': 'elf_i386'}


def tarq_link(target):
    def link(inputs, output):
        return tt.run([tt.TARQ, '-m', EMULATION[target], '-static', '-o', output] + list(inputs),
                      errors='replace')
    return link


failures = []
with tt.tempdir() as d:
    for target in ('x86_64', 'i386'):
        for prog in lp.PROGRAMS:
            try:
                lp.check(d, prog, tarq_link(target), target=target)
            except AssertionError as e:
                failures.append('%s %s: %s' % (target, prog.name, e))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('x86 static programs ok')
