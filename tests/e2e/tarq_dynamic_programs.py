#!/usr/bin/env python3
"""tarq links dynamic programs through clang's driver (-fuse-ld=<tarq>):
the default PIE, position-dependent executables, "-z now", "-z relro" and
each hash style, C programs at every TLS model and dialect, C++ against the
shared libstdc++ and the sqlite program.  Each runs under qemu-aarch64 with
the AArch64 C library and prints what its ld.lld twin prints; llvm-readelf
reads every output without a warning."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

TLS_MODELS = ['global-dynamic', 'local-dynamic', 'initial-exec', 'local-exec']

# (tag, program, compiler code options, driver options)
ROWS = [
    ('-pie', lp.C_STDIO, ['-fPIE'], []),
    ('-pde', lp.C_STDIO, ['-fno-pic', '-fno-pie'], ['-no-pie']),
    ('-now', lp.C_STDIO, ['-fPIE'], ['-Wl,-z,now']),
    ('-norelro', lp.C_MISC, ['-fPIE'], ['-Wl,-z,norelro']),
    ('-relro', lp.C_MISC, ['-fno-pic', '-fno-pie'], ['-no-pie', '-Wl,-z,relro']),
    ('-gnu', lp.C_MISC, ['-fPIE'], ['-Wl,--hash-style=gnu']),
    ('-sysv', lp.C_MISC, ['-fPIE'], ['-Wl,--hash-style=sysv']),
    ('-ifunc', lp.C_IFUNC, ['-fPIE'], []),
    ('-ifunc-pde', lp.C_IFUNC, ['-fno-pic', '-fno-pie'], ['-no-pie']),
    ('-cxx', lp.CXX_BASIC, ['-fPIE'], []),
    ('-cxx-pde', lp.CXX_BASIC, ['-fno-pic', '-fno-pie'], ['-no-pie']),
]
# clang gives general and local dynamic accesses the descriptor form.
for model in TLS_MODELS:
    ROWS.append(('-' + model, lp.C_TLS, ['-fPIE', '-ftls-model=' + model], []))
ROWS.append(('-tls-now', lp.C_TLS, ['-fPIE', '-ftls-model=global-dynamic'], ['-Wl,-z,now']))
ROWS.append(('-tls-pde', lp.C_TLS, ['-fno-pic', '-fno-pie', '-ftls-model=global-dynamic'], ['-no-pie']))
ROWS.append(('-sqlite', lp.SQLITE, ['-fPIE'], []))


def llvm_readelf_warnings(path):
    r = tt.run([tt.LLVM_READELF, '-d', '-r', '-V', '--dyn-syms', '-n', '-l', path], errors='replace')
    if r.returncode != 0 or 'warning' in r.stderr:
        return 'llvm-readelf: status %d\n%s' % (r.returncode, r.stderr[-1500:])
    return None


def main():
    failures = []
    with tt.tempdir() as d:
        for tag, prog, code, options in ROWS:
            try:
                ours, _ = lp.check_dynamic(d, prog, tt.TARQ, code, options, tag)
                problem = llvm_readelf_warnings(ours)
                if problem:
                    failures.append('%s%s: %s' % (prog.name, tag, problem))
            except (AssertionError, RuntimeError) as e:
                failures.append(str(e))
    assert not failures, '\n\n'.join(failures)
    print('dynamic programs ok')


main()
