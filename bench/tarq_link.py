#!/usr/bin/python3
"""Benchmark: static links by tarq against ld.lld (one thread and its
default threads), in one run so the ratios do not depend on the machine.

Links:
- the sqlite program of the test corpus (the amalgamation and a small
  driver, against the C library, libgcc and libgcc_eh);
- generated links of N objects with fifty functions each (compiled by clang
  with -ffunction-sections; every function calls one of the next object and
  some call the C library), against libc.a, at 1x, 4x and 16x inputs
  (1x = a thousand objects), to show how time and memory grow.

Reports, for the best of N runs of each linker (the least user plus
system time), wall time, user time, user plus system time and peak
resident memory, the slowest run's user plus system time beside it, the
ratios to ld.lld --threads=1, and the growth from 1x.  Build tarq without
sanitizers for meaningful figures (cmake -DCMAKE_BUILD_TYPE=Release).
--cpu N runs every link on one processor, so that the one-thread links
are compared alike on a machine shared with other work.  --tarq-base
measures a second tarq beside the first and checks that both write the
same bytes; --small-pages adds tarq without 2 MiB pages.
Generated objects are cached under ~/.cache/toolchain/bench.

Usage: bench/tarq_link.py [--tarq PATH] [--tarq-base PATH] [--small-pages]
                          [--cpu N] [--scales 1,4,16] [--runs N]
"""
import argparse
import concurrent.futures
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'pylib'))
import toolchain_test as tt  # noqa: E402
import link_programs as lp  # noqa: E402

GNU_TIME = '/usr/bin/time'
CACHE = os.path.join(os.path.expanduser('~'), '.cache', 'toolchain', 'bench')
FUNCS = 50
UNIT = 1000

# One object of the generated link: fifty functions, each calling one of
# the next object (so that every object is needed), a few calling the C
# library.  OBJ and NEXT are replaced per object.
TEMPLATE = '''
#include <stdio.h>
#include <string.h>
%(decls)s
static char buf_OBJ[64];
%(funcs)s
'''


def template_source():
    decls = '\n'.join('int fNEXT_%d(int);' % j for j in range(FUNCS))
    funcs = []
    for j in range(FUNCS):
        body = 'return fNEXT_%d(x - 1) + %d;' % ((j + 1) % FUNCS, j)
        if j % 10 == 0:
            body = 'memcpy(buf_OBJ, &x, sizeof x); if (x > 1000) printf("%%d\\n", x); ' + body
        funcs.append('int fOBJ_%d(int x) { if (x <= 0) return %d; %s }' % (j, j, body))
    return TEMPLATE % {'decls': decls, 'funcs': '\n'.join(funcs)}


def cached(path, make):
    """PATH, made by MAKE(directory) when missing. Benchmarks run side by
    side share the cache: each makes the file in a directory of its own,
    under its usual name (which the object records), and renames it into
    place, so that none reads a file another is still writing."""
    if not os.path.exists(path):
        work = '%s.%d.%d.tmp' % (path, os.getpid(), threading.get_ident())
        os.makedirs(work, exist_ok=True)
        try:
            os.replace(make(work), path)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return path


def generated_objects(count, jobs):
    """COUNT objects (cached): clang compiles the template once to
    assembly, each object is that assembly with its own names."""
    text = template_source()
    version = tt.check([tt.CLANG, '--version']).stdout
    key = hashlib.sha1((text + version).encode()).hexdigest()[:12]
    d = os.path.join(CACHE, 'gen-' + key)
    os.makedirs(d, exist_ok=True)

    def compile_to(source_name, source_text, out_name, flags):
        def make(work):
            src = os.path.join(work, source_name)
            with open(src, 'w') as f:
                f.write(source_text)
            out = os.path.join(work, out_name)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu'] + flags + [src, '-o', out])
            return out
        return make

    asm = cached(os.path.join(d, 'template.s'),
                 compile_to('template.c', text, 'template.s', ['-O1', '-fno-pic', '-fno-pie', '-ffunction-sections',
                                                               '-fno-asynchronous-unwind-tables', '-S']))
    template = open(asm).read()

    # Every object calls the next; the last calls the first and so differs
    # from the object of its number in a larger link, and has a name of its
    # own: the cache holds the links of every size whichever ran first.
    def make(i):
        obj = os.path.join(d, 'o%05d%s.o' % (i, '-last' if i == count - 1 else ''))
        if os.path.exists(obj):
            return obj
        source = (template.replace('fOBJ_', 'f%d_' % i).replace('buf_OBJ', 'buf_%d' % i)
                  .replace('fNEXT_', 'f%d_' % ((i + 1) % count)))
        return cached(obj, compile_to('o%05d.s' % i, source, os.path.basename(obj), ['-c']))

    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        objs = list(ex.map(make, range(count)))
    main_obj = cached(os.path.join(d, 'main-%d.o' % count),
                      compile_to('main-%d.c' % count,
                                 'int f0_0(int);\nint main(int argc, char **argv) { (void)argv; return f0_0(argc) & 1; }\n',
                                 'main-%d.o' % count, ['-O1', '-c']))
    return [main_obj] + objs


def tarq_cmd(tarq, inputs, out):
    return [tarq, '-static', '-o', out] + inputs


def lld_cmd(inputs, out, threads):
    return [tt.LD_LLD, '-static'] + (['--threads=1'] if threads == 1 else []) + ['-o', out] + inputs


def one_run(cmd, env=None):
    """One run of CMD: (user+sys, user, wall, peak resident KiB).  The peak
    comes from GNU time, whose child is the link: a process forked from
    this script starts with the script's memory as its high-water mark,
    which the kernel keeps across exec (tens of MiB, as much as a small
    link's own)."""
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile('r') as peak:
        start = time.perf_counter()
        p = subprocess.Popen([GNU_TIME, '-q', '-f', '%M', '-o', peak.name] + cmd,
                             stdout=subprocess.DEVNULL, stderr=err, env=env)
        _, status, usage = os.wait4(p.pid, 0)
        wall = time.perf_counter() - start
        if status != 0:
            err.seek(0)
            sys.exit('failed: %s\n%s' % (' '.join(cmd), err.read().decode(errors='replace')[-2000:]))
        kib = int(peak.read().split()[-1])
    return (usage.ru_utime + usage.ru_stime, usage.ru_utime, wall, kib)


def link_tag(name, label):
    return '%s-%s' % (name, label.replace(' ', '').replace('=', '').replace('-', ''))


def outputs(d, name, labels):
    return [(label, os.path.join(d, link_tag(name, label) + '.out')) for label in labels]


def measure(name, inputs, linkers, args):
    """Times and peaks of each linker on INPUTS; a list of rows (label,
    best, slowest), each a run's (user+sys, user, wall, peak).  A linker's
    runs follow one another after one that warms the page cache and checks
    the link; the best is the run of least user+sys.  CPU time is the
    steadier figure on a busy machine, and the kernel's part (faults,
    zeroing fresh pages, reading inputs) counts as much as the program's
    own.  On a virtual machine the first run after another program that
    freed much memory may pay for pages the host takes back and gives
    again (see the README): runs of one linker in a row are compared."""
    rows = []
    pin = ['taskset', '-c', str(args.cpu)] if args.cpu is not None else []
    for label, make, env in linkers:
        cmd = pin + make(inputs, os.path.join(args.out, link_tag(name, label) + '.out'))
        full_env = dict(os.environ, **env) if env else None
        one_run(cmd, full_env)
        runs = [one_run(cmd, full_env) for _ in range(args.runs)]
        rows.append((label, min(runs), max(runs)))
    return rows


def report(name, rows):
    base = {label: best for label, best, _ in rows}['ld.lld --threads=1']
    print('%s:' % name)
    for label, best, slowest in rows:
        c, u, t, m = best
        print('  %-20s %8.3f s  %8.3f s user  %8.3f s user+sys (slowest %.3f)  %9d KiB   x%.2f time  x%.2f user'
              '  x%.2f user+sys  x%.2f memory vs ld.lld --threads=1'
              % (label, t, u, c, slowest[0], m, t / base[2], u / base[1], c / base[0], m / base[3]))


def same_outputs(d, name, a, b):
    """Whether links A and B of NAME wrote the same bytes."""
    paths = [os.path.join(d, link_tag(name, label) + '.out') for label in (a, b)]
    return open(paths[0], 'rb').read() == open(paths[1], 'rb').read()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tarq', default=os.path.join(ROOT, 'build', 'tarq'))
    ap.add_argument('--tarq-base', help='another tarq to measure beside it (say, of an earlier commit); '
                    'its outputs must be the same bytes')
    ap.add_argument('--small-pages', action='store_true',
                    help='also measure tarq with the usual pages (MIMALLOC_LARGE_OS_PAGES=0)')
    ap.add_argument('--scales', default='1,4,16')
    ap.add_argument('--runs', type=int, default=5)
    ap.add_argument('--cpu', type=int, help='run every link on this processor alone (taskset)')
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--no-tarq', action='store_true', help='measure the ld.lld links alone')
    args = ap.parse_args()
    if not os.path.exists(GNU_TIME):
        sys.exit('missing: %s (Debian package time)' % GNU_TIME)
    if args.cpu is not None and shutil.which('taskset') is None:
        sys.exit('missing: taskset')
    for path in ([] if args.no_tarq else [args.tarq]) + ([args.tarq_base] if args.tarq_base else []):
        if not os.path.exists(path):
            sys.exit('missing: %s (or give --no-tarq)' % path)
    linkers = [] if args.no_tarq else [('tarq', lambda i, o: tarq_cmd(args.tarq, i, o), None)]
    if args.tarq_base:
        linkers.append(('tarq base', lambda i, o: tarq_cmd(args.tarq_base, i, o), None))
    if args.small_pages and not args.no_tarq:
        linkers.append(('tarq small pages', lambda i, o: tarq_cmd(args.tarq, i, o),
                        {'MIMALLOC_LARGE_OS_PAGES': '0'}))
    linkers += [('ld.lld --threads=1', lambda i, o: lld_cmd(i, o, 1), None),
                ('ld.lld', lambda i, o: lld_cmd(i, o, 0), None)]
    labels = [label for label, _, _ in linkers]
    print('load average %s at the start' % ' '.join(open('/proc/loadavg').read().split()[:3]))
    with tempfile.TemporaryDirectory() as d:
        args.out = d
        links = []
        objs = lp.build(d, lp.SQLITE)
        rows = measure('sqlite', lp.static_inputs(objs, False), linkers, args)
        report('sqlite program', rows)
        links.append('sqlite')
        # The figures mean something only when the programs work alike.
        runs = {label: tt.run([tt.QEMU, path], timeout=120) for label, path in outputs(d, 'sqlite', labels)}
        want = runs['ld.lld --threads=1']
        for label, r in runs.items():
            if (r.stdout, r.returncode) != (want.stdout, want.returncode) or not want.stdout:
                sys.exit('%s: the sqlite program does not print what ld.lld\'s prints' % label)
        print('  every sqlite program prints what the ld.lld one prints')
        growth = []
        for scale in [int(s) for s in args.scales.split(',')]:
            gen = generated_objects(scale * UNIT, args.jobs)
            name = 'gen%d' % scale
            rows = measure(name, lp.static_inputs(gen, False), linkers, args)
            report('%dx: %d objects of %d functions' % (scale, scale * UNIT, FUNCS), rows)
            links.append(name)
            growth.append((scale, rows))
        if len(growth) > 1:
            print('growth from %dx (best runs):' % growth[0][0])
            first = {label: best for label, best, _ in growth[0][1]}
            for scale, rows in growth[1:]:
                for label, (c, u, t, m), _ in rows:
                    f = first[label]
                    print('  %3dx %-20s time x%.2f  user x%.2f  user+sys x%.2f  memory x%.2f' %
                          (scale, label, t / f[2], u / f[1], c / f[0], m / f[3]))
        for other in [label for label in labels if label.startswith('tarq ')]:
            differ = [name for name in links if not same_outputs(d, name, 'tarq', other)]
            if differ:
                sys.exit('%s: not the bytes of tarq in %s' % (other, ', '.join(differ)))
            print('%s wrote the bytes tarq wrote in every link' % other)


if __name__ == '__main__':
    main()
