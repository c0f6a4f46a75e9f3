"""Hostile PE input: every prefix of small lld-link images (x86-64 and
i386) and of an import library, and every copy with one bit flipped, read
through everything the PE vectors read (sections, symbols, relocations,
imports, exports, base relocations, unwind data, resources) must end in a
clean refusal or a reading, never a sanitizer report. The inputs kept from
fuzzing the PE reader (tests/fixtures/pe_fuzz) are replayed the same way.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf

PE_DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'pe_dump')
FUZZ_INPUTS = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'pe_fuzz')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []


def run(args, what):
    r = tt.run([PE_DUMP] + args, env=ENV, timeout=900)
    if r.returncode != 0 or 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
        failures.append('%s: status %d\n%s' % (what, r.returncode, r.stderr[-3000:]))
    return r.stdout


def main():
    with tt.tempdir() as d:
        inputs = []
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            inputs += [made['dll'], made['lib']]
        for path in inputs:
            out = run(['hostile', path], os.path.basename(path))
            print(os.path.basename(path) + ': ' + out.strip())
    kept = sorted(os.path.join(FUZZ_INPUTS, f) for f in os.listdir(FUZZ_INPUTS)) if os.path.isdir(FUZZ_INPUTS) else []
    if not kept:
        failures.append('no inputs in ' + FUZZ_INPUTS)
    else:
        run(['replay'] + kept, 'fuzz inputs')
    if failures:
        print('\n'.join(failures))
        print('FAIL')
        sys.exit(1)
    print('ok: %d images and %d kept inputs' % (len(inputs), len(kept)))


main()
