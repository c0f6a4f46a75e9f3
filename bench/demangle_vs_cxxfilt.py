#!/usr/bin/python3
"""Benchmark: the demanglers (through tests/tools demangle_filter, which
calls cplus_demangle once per name) against llvm-cxxfilt on the real-name
corpus: every mangled name of the LLVM and clang shared libraries, repeated
to a few hundred thousand names. Both run in the same invocation so that
the ratio does not depend on the machine; hyperfine reports the mean of
several runs, and the time per name follows.

Use a build without sanitizers, for example:

    cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build-rel --target demangle_filter
    bench/demangle_vs_cxxfilt.py --filter build-rel/tests/demangle_filter

Usage: bench/demangle_vs_cxxfilt.py [--filter PATH] [--repeat N] [--runs N]
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'pylib'))
import demangle_corpus as dc  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--filter', default=os.path.join(ROOT, 'build-rel', 'tests', 'demangle_filter'))
    ap.add_argument('--repeat', type=int, default=3, help='copies of the corpus in the input')
    ap.add_argument('--runs', type=int, default=10)
    args = ap.parse_args()
    if not os.path.exists(args.filter):
        sys.exit('demangle_filter not found at %s (build it without sanitizers, see --help)' % args.filter)
    hyperfine = shutil.which('hyperfine')
    if hyperfine is None:
        sys.exit('hyperfine is missing (Debian package hyperfine)')

    names = dc.library_names()
    with tempfile.TemporaryDirectory() as tmp:
        corpus = os.path.join(tmp, 'names.txt')
        with open(corpus, 'w') as f:
            for _ in range(args.repeat):
                f.write('\n'.join(names) + '\n')
        total = len(names) * args.repeat
        report = os.path.join(tmp, 'report.json')
        commands = ['%s < %s > /dev/null' % (dc.LLVM_CXXFILT, corpus), '%s < %s > /dev/null' % (args.filter, corpus)]
        subprocess.run([hyperfine, '-w', '1', '-r', str(args.runs), '--export-json', report] + commands,
                       check=True, stdout=subprocess.DEVNULL)
        with open(report) as f:
            results = json.load(f)['results']
    ref, ours = results[0]['mean'], results[1]['mean']
    print('names:          %d (%d distinct)' % (total, len(names)))
    print('llvm-cxxfilt:   %.3f s  %.0f ns/name' % (ref, ref / total * 1e9))
    print('cplus_demangle: %.3f s  %.0f ns/name' % (ours, ours / total * 1e9))
    print('ratio (llvm-cxxfilt / ours): %.2f  (above 1: ours is faster)' % (ref / ours))


if __name__ == '__main__':
    main()
