#!/usr/bin/env python3
"""Checks that the in-process assembler fuzz target runs kiv as kiv runs:

  kiv_in_process_check.py KIV_FUZZ KIV

Sources (clang's assembly of the kiv corpus fixtures, one with assembly
errors, one that ends in a fatal error halfway through an include, register
aliases) are assembled one after another in one kiv_fuzz process, twice
round.  Every object of a sound source must equal, byte for byte, what a
separate kiv process writes for it, in both rounds: state left over from an
earlier run (a symbol, a section, an option, a counter, a register alias in
the tables kept from run to run) would change it.  The process runs with
leak detection on, so a run that left memory behind fails it too.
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

# Register aliases left defined at the end of a run (and one defined and
# removed again); the next source moves their names' values as symbols:
# an alias that outlived its run would make it move a register instead.
ALIASES = '''\t.text
acc .req x3
Tmp .req w5
\tadd acc, acc, #1
\tadd tmp, TMP, #2
\t.unreq Tmp
\tldr x0, [acc]
'''
# So many aliases that the register table grows in the run: its blocks are
# freed and replaced, so the kept tables are built again after it.
MANY_ALIASES = '\t.text\n' + ''.join('a%d .req x%d\n' % (i, i % 29) for i in range(1500)) + \
    '\tadd a7, a1, a1499\n\tadd x1, x2, x3\n'
NAMES_AS_SYMBOLS = '''\t.text
\t.set acc, 5
\t.set tmp, 6
\t.set a7, 7
\t.set A1499, 8
\tmov x0, acc
\tmov w1, tmp
\tmov x2, a7
\tmov x3, A1499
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
        aliases = []
        for name, text in [('aliases.s', ALIASES), ('names.s', NAMES_AS_SYMBOLS),
                           ('many-aliases.s', MANY_ALIASES)]:
            aliases.append(os.path.join(work, name))
            with open(aliases[-1], 'w') as f:
                f.write(text)
        sound += aliases

        one_round = ([sound[0], fatal] + sound[1:-3] + [errors] +
                     [aliases[0], aliases[1], aliases[2], aliases[1]])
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
        # Every run but the fatal and the failing source's, in both rounds.
        if compared != len(runs) - 4:
            fail('compared %d objects, expected %d' % (compared, len(runs) - 4))
        print('kiv_in_process_check: %d objects equal to kiv\'s, no leak' % compared)
    finally:
        shutil.rmtree(work)


main()
