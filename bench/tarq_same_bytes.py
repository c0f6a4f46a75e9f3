#!/usr/bin/python3
"""Checks that two builds of tarq write the same bytes: the one under test
and a base (say, of the main branch before a change that should alter
nothing but speed).

- The benchmark's links (bench/tarq_link.py: the sqlite program and the
  generated links at the given scales) are made by both and compared.
- Then the given end-to-end scripts run with TARQ set to a stand-in (this
  script, called with --as-tarq): each link the tests ask for is made by
  the base into a file of its own and by the tarq under test where the
  test wants it, and the two must agree in exit status and bytes.  The
  tests go on seeing the tarq under test.

Prints how many links were compared and each that differed; fails when
any differed or none was compared.

Usage: bench/tarq_same_bytes.py --tarq NEW --tarq-base BASE
                                [--scales 1,4,16] [--e2e tarq_programs,...]
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

DEFAULT_E2E = ('tarq_programs,tarq_x86_programs,tarq_arm_programs,tarq_dynamic_programs,tarq_relocatable,'
               'tarq_gc_sections,tarq_script_layout,tarq_aarch64_tls,tarq_stubs,tarq_x86_shared,tarq_map_file')


def output_of(args):
    """Where a tarq command line writes its output, and the place of that
    path in ARGS (an index and a prefix), or None for a.out."""
    for i, a in enumerate(args):
        if a in ('-o', '--output') and i + 1 < len(args):
            return args[i + 1], i + 1, ''
        for prefix in ('--output=', '-o'):
            if a.startswith(prefix) and len(a) > len(prefix) and not a.startswith('-omagic'):
                return a[len(prefix):], i, prefix
    return 'a.out', None, None


def as_tarq(argv):
    """The stand-in: base first (into OUT.base-bytes), then the tarq under
    test with the caller's own command line, whose results the caller gets."""
    new, base, log = os.environ['SAME_BYTES_NEW'], os.environ['SAME_BYTES_BASE'], os.environ['SAME_BYTES_LOG']
    out, where, prefix = output_of(argv)
    base_out = out + '.base-bytes'
    base_args = list(argv)
    if where is None:
        base_args += ['-o', base_out]
    else:
        base_args[where] = prefix + base_out
    stdin = sys.stdin.buffer.read() if not sys.stdin.isatty() else b''
    # Both run under the stand-in's name, which the tests expect in
    # diagnostics (main() puts the script files beside it).
    name = os.environ['SAME_BYTES_NAME']
    b = subprocess.run([name] + base_args, executable=base, input=stdin, capture_output=True)
    n = subprocess.run([name] + argv, executable=new, input=stdin, capture_output=True)
    sys.stdout.buffer.write(n.stdout)
    sys.stderr.buffer.write(n.stderr)
    verdict = 'same'
    if b.returncode != n.returncode:
        verdict = 'status %d, base %d' % (n.returncode, b.returncode)
    elif n.returncode == 0 and out != '-' and os.path.exists(out):
        if not os.path.exists(base_out) or open(out, 'rb').read() != open(base_out, 'rb').read():
            verdict = 'bytes differ'
    if os.path.exists(base_out):
        os.remove(base_out)
    with open(log, 'a') as f:
        f.write('%s\t%s\t%s\n' % (verdict, os.getcwd(), ' '.join(argv)))
    return n.returncode


def bench_links(new, base, scales, d):
    sys.path.insert(0, HERE)
    sys.path.insert(0, os.path.join(ROOT, 'tests', 'pylib'))
    import tarq_link as bl
    import link_programs as lp
    links = [('sqlite', lp.static_inputs(lp.build(d, lp.SQLITE), False))]
    for scale in scales:
        links.append(('gen%d' % scale, lp.static_inputs(bl.generated_objects(scale * bl.UNIT, 4), False)))
    differ = []
    for name, inputs in links:
        outs = []
        for tag, tarq in (('new', new), ('base', base)):
            out = os.path.join(d, '%s.%s' % (name, tag))
            subprocess.run([tarq, '-static', '-o', out] + inputs, check=True)
            outs.append(open(out, 'rb').read())
        print('%-8s %s' % (name, 'same bytes' if outs[0] == outs[1] else 'DIFFERENT'))
        if outs[0] != outs[1]:
            differ.append(name)
    return len(links), differ


def main():
    if len(sys.argv) > 1 and sys.argv[1] == '--as-tarq':
        sys.exit(as_tarq(sys.argv[2:]))
    ap = argparse.ArgumentParser()
    ap.add_argument('--tarq', required=True)
    ap.add_argument('--tarq-base', required=True)
    ap.add_argument('--scales', default='1', help='benchmark scales to link, "" for none')
    ap.add_argument('--e2e', default=DEFAULT_E2E, help='end-to-end scripts (names in tests/e2e), "" for none')
    args = ap.parse_args()
    new, base = os.path.abspath(args.tarq), os.path.abspath(args.tarq_base)
    failed = False
    with tempfile.TemporaryDirectory() as d:
        count, differ = bench_links(new, base, [int(s) for s in args.scales.split(',') if s], d)
        failed |= bool(differ)
        log = os.path.join(d, 'links.log')
        stand_in = os.path.join(d, 'tarq')
        with open(stand_in, 'w') as f:
            f.write('#!/bin/sh\nexec /usr/bin/python3 %s --as-tarq "$@"\n' % os.path.abspath(__file__))
        os.chmod(stand_in, 0o755)
        # Both builds run under the stand-in's name, and look for the
        # script files beside it: those of the build under test.
        scripts = os.path.join(os.path.dirname(new), 'tarqscripts')
        if os.path.isdir(scripts):
            os.symlink(scripts, os.path.join(d, 'tarqscripts'))
        env = dict(os.environ, TARQ=stand_in, SAME_BYTES_NEW=new, SAME_BYTES_BASE=base, SAME_BYTES_LOG=log,
                   SAME_BYTES_NAME=stand_in)
        for name in [n for n in args.e2e.split(',') if n]:
            r = subprocess.run(['/usr/bin/python3', os.path.join(ROOT, 'tests', 'e2e', name + '.py')], env=env,
                               capture_output=True, text=True, errors='replace')
            print('%-24s %s' % (name, 'passed' if r.returncode == 0 else 'FAILED (exit %d)' % r.returncode))
            if r.returncode != 0:
                print(r.stdout[-1500:], r.stderr[-1500:])
                failed = True
        lines = open(log).read().splitlines() if os.path.exists(log) else []
        bad = [line for line in lines if not line.startswith('same\t')]
        for line in bad:
            print('differs:', line[:400])
        print('%d benchmark links, %d end-to-end links compared; %d differ' %
              (count, len(lines), len(differ) + len(bad)))
        if count + len(lines) == 0:
            sys.exit('nothing was compared')
    sys.exit(1 if failed or bad else 0)


if __name__ == '__main__':
    main()
