#!/usr/bin/python3
"""Differential campaign for kiv on random C programs.

Each round generates a program with csmith, compiles it to assembly with
clang at a random option set, assembles that with kiv and compiles the same
program to an object with clang, and compares the two objects the way the
corpus test does (executable sections byte for byte, relocations by section,
offset, type, symbol name and addend, unwind rows).  Cases that differ are
kept in the output folder with their sources; the others are deleted.

Needs the Debian packages csmith and libcsmith-dev.  Not part of the test
suite (the programs are random); run it by hand:

    tools/fuzz/kiv_csmith.py --kiv build-test/kiv --minutes 30

--big-endian compiles for aarch64_be and assembles with -EB (the option
sets drawn for a seed stay those of the little-endian run).

Known differences by design, filtered out: with -g, relocation offsets in
.debug_line (rows of line 0 are not recorded) and .debug_frame (the CIE
version is 1 unless --gdwarf-cie-version says otherwise).
"""
import argparse
import os
import random
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

OPTIMISE = [['-O0'], ['-O1'], ['-O2'], ['-Os'], ['-O3'], ['-Oz']]
EXTRA = [[], ['-fPIC'], ['-mcmodel=large'], ['-mcmodel=tiny'], ['-ffunction-sections', '-fdata-sections'],
         ['-mbranch-protection=standard'], ['-march=armv8.2-a+sve'], ['-g'], ['-fno-omit-frame-pointer'],
         ['-march=armv8.5-a+memtag'], ['-fstack-protector-all'], ['-mgeneral-regs-only'],
         ['-fno-asynchronous-unwind-tables'], ['-ffast-math'], ['-march=armv8.6-a+sve2'],
         ['-fsanitize=undefined'], ['-mno-outline-atomics', '-march=armv8.1-a']]
SKIPPED_WITH_DEBUG = ('.debug_line', '.debug_frame')


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--kiv', default=os.path.join(ROOT, 'build-test', 'kiv'))
    ap.add_argument('--out', default='/tmp/kiv-csmith')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--minutes', type=float, default=30)
    ap.add_argument('--big-endian', action='store_true')
    args = ap.parse_args()
    os.environ['KIV'] = os.path.abspath(args.kiv)
    os.environ.setdefault('BUILD_DIR', os.path.dirname(os.environ['KIV']))
    os.environ.setdefault('SOURCE_DIR', ROOT)
    os.environ.setdefault('ASAN_OPTIONS', 'detect_leaks=0')
    sys.path.insert(0, os.path.join(ROOT, 'tests', 'e2e'))
    sys.path.insert(0, os.path.join(ROOT, 'tests', 'pylib'))
    import toolchain_test as tt
    import kiv_corpus as corpus

    os.makedirs(args.out, exist_ok=True)
    deadline = time.time() + 60 * args.minutes
    seed, cases, bad = args.seed, 0, 0
    while time.time() < deadline:
        seed += 1
        rng = random.Random(seed)
        c = os.path.join(args.out, 't%d.c' % seed)
        subprocess.run(['csmith', '--seed', str(seed), '-o', c], check=True, capture_output=True, cwd=args.out)
        flags = rng.choice(OPTIMISE) + rng.choice(EXTRA) + (rng.choice(EXTRA) if rng.random() < 0.3 else [])
        target = 'aarch64_be-linux-gnu' if args.big_endian else 'aarch64-linux-gnu'
        compile_cmd = [tt.CLANG, '--target=' + target, '-fno-addrsig', '-w', '-I/usr/include/csmith'] + flags
        asm, ours, ref = c[:-2] + '.s', c[:-2] + '.kiv.o', c[:-2] + '.ref.o'
        if (subprocess.run(compile_cmd + ['-S', '-o', asm, c], capture_output=True).returncode or
                subprocess.run(compile_cmd + ['-c', '-o', ref, c], capture_output=True).returncode):
            os.remove(c)
            continue
        endian = ['-EB'] if args.big_endian else []
        r = subprocess.run([tt.KIV] + endian + corpus.march(flags) + ['-o', ours, asm], capture_output=True,
                           text=True, timeout=600)
        cases += 1
        if r.returncode != 0 or r.stderr:
            detail = 'kiv failed (%d): %s' % (r.returncode, r.stderr[:1500])
        else:
            frames = corpus.frame_listings([ours, ref])
            a, b = corpus.normalise(ours, frames[ours]), corpus.normalise(ref, frames[ref])
            if '-g' in flags:
                a = (a[0], [x for x in a[1] if x[0] not in SKIPPED_WITH_DEBUG], a[2])
                b = (b[0], [x for x in b[1] if x[0] not in SKIPPED_WITH_DEBUG], b[2])
            detail = corpus.first_difference(a, b)
        if detail:
            bad += 1
            print('seed %d, %s: %s' % (seed, ' '.join(flags), detail), flush=True)
        else:
            for path in (c, asm, ours, ref):
                os.remove(path)
        if cases % 20 == 0:
            print('.. %d cases, %d differ (seed %d)' % (cases, bad, seed), flush=True)
    print('%d cases, %d differ' % (cases, bad))
    return 1 if bad else 0


if __name__ == '__main__':
    sys.exit(main())
