#!/usr/bin/env python3
"""Ownership of the output's .ctf contents: the CTF library hands the linker
a malloc'd buffer for the section, which the linker must not lose.  A link
that merges the CTF of two inputs runs with leak detection on, and no leak
may come from the CTF writer.  Needs the sanitized build (the suite's)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from ctf_gcc_fixtures import ctf_object


def main():
    symbols = tt.check([tt.LLVM_NM, tt.TARQ]).stdout
    if '__asan_init' not in symbols:
        sys.exit('tarq is not built with AddressSanitizer: leak detection cannot run')
    with tt.tempdir() as d:
        a = ctf_object(d, 'a', 'struct point { int x, y; } origin;\nint count;\n')
        b = ctf_object(d, 'b', 'struct point { long x, y; } far_point;\nchar *name;\n')
        out = os.path.join(d, 'out')
        env = dict(os.environ, ASAN_OPTIONS='detect_leaks=1')
        r = tt.run([tt.TARQ, '-e', '0', '-o', out, a, b], env=env)
        sections = tt.check([tt.LLVM_READELF, '-S', out]).stdout
        if '.ctf' not in sections:
            sys.exit('the output has no .ctf section:\n' + sections + r.stderr)
        leaks = [block for block in r.stderr.split('\n\n') if 'leak of' in block and 'ctf_' in block]
        if leaks:
            sys.exit('the output CTF buffer leaks:\n' + '\n\n'.join(leaks))
    print('ok')


if __name__ == '__main__':
    main()
