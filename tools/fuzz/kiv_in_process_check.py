#!/usr/bin/env python3
"""Checks that the in-process assembler fuzz target runs kiv as kiv runs:

  kiv_in_process_check.py KIV_FUZZ KIV

Sources (clang's assembly of the kiv corpus fixtures, one with assembly
errors, one that ends in a fatal error halfway through an include) are
assembled one after another in one kiv_fuzz process, twice round.  Every
object of a sound source must equal, byte for byte, what a separate kiv
process writes for it, in both rounds: state left over from an earlier run
(a symbol, a section, an option, a counter) would change it.  The process
runs with leak detection on, so a run that left memory behind fails it too.
"""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')

# A fatal error while an included file is open (the run is abandoned with
# two streams open and every table full), and plain assembly errors.
FATAL = '''\t.text
f:\tadd x0, x0, #1
\t.include "{include}"
\tret
'''
FATAL_INCLUDE = '''\t.data
v:\t.quad f
\t.abort
'''
ERRORS = '''\t.text
\tadd x0, x0, #99999999
\tno_such_op x1
\tb undefined_label_here
\t.section .rodata.bad,"q"
'''


def fail(message):
    print('kiv_in_process_check: ' + message, file=sys.stderr)
    sys.exit(1)


def main():
    if len(sys.argv) != 3:
        fail('usage: kiv_in_process_check.py KIV_FUZZ KIV')
    fuzz, kiv = sys.argv[1:]
    for tool, what in [(fuzz, 'the kiv_fuzz target'), (kiv, 'kiv of the normal build')]:
        if not os.access(tool, os.X_OK):
            fail('%s is missing: %s' % (what, tool))
    if shutil.which('clang') is None:
        fail('clang is missing (it writes the sources)')
    work = tempfile.mkdtemp()
    try:
        sound = []
        for source in sorted(glob.glob(os.path.join(ROOT, 'tests', 'fixtures', 'kiv', 'corpus', '*.c*'))):
            out = os.path.join(work, os.path.basename(source) + '.s')
            dialect = ['-std=c++17'] if source.endswith('.cc') else []
            subprocess.run(['clang', '--target=aarch64-linux-gnu', '-S', '-O1', '-g', '-fno-addrsig']
                           + dialect + [source, '-o', out], check=True)
            sound.append(out)
        if not sound:
            fail('no sources in tests/fixtures/kiv/corpus')
        include = os.path.join(work, 'fatal-include.s')
        with open(include, 'w') as f:
            f.write(FATAL_INCLUDE)
        fatal = os.path.join(work, 'fatal.s')
        with open(fatal, 'w') as f:
            f.write(FATAL.format(include=include))
        errors = os.path.join(work, 'errors.s')
        with open(errors, 'w') as f:
            f.write(ERRORS)

        one_round = [sound[0], fatal] + sound[1:] + [errors]
        runs = one_round + one_round
        objects = os.path.join(work, 'objects')
        os.mkdir(objects)
        env = dict(os.environ, KIV_FUZZ_OUTPUT=objects, ASAN_OPTIONS='detect_leaks=1')
        done = subprocess.run([fuzz] + runs, env=env, capture_output=True, text=True)
        if done.returncode != 0:
            fail('kiv_fuzz failed (status %d):\n%s' % (done.returncode, done.stderr[-4000:]))

        compared = 0
        for number, source in enumerate(runs, 1):
            if source not in sound:
                continue
            reference = os.path.join(work, 'reference.o')
            subprocess.run([kiv, '-o', reference, source], check=True)
            with open(reference, 'rb') as f:
                expected = f.read()
            with open(os.path.join(objects, '%d.o' % number), 'rb') as f:
                got = f.read()
            if got != expected:
                fail('run %d (%s) wrote other bytes than kiv' % (number, os.path.basename(source)))
            compared += 1
        if compared != 2 * len(sound):
            fail('compared %d objects, expected %d' % (compared, 2 * len(sound)))
        print('kiv_in_process_check: %d objects equal to kiv\'s, no leak' % compared)
    finally:
        shutil.rmtree(work)


main()
