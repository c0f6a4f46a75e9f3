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

Reports wall time, user time and user plus system time (hyperfine, mean)
and peak resident memory of each linker, the ratios to ld.lld, and the
growth from 1x.  Build tarq without sanitizers for meaningful figures
(cmake -DCMAKE_BUILD_TYPE=Release).
Generated objects are cached under ~/.cache/toolchain/bench.

Usage: bench/tarq_link.py [--tarq PATH] [--scales 1,4,16] [--runs N]
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, 'tests', 'pylib'))
import toolchain_test as tt  # noqa: E402
import link_programs as lp  # noqa: E402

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


def generated_objects(count, jobs):
    """COUNT objects (cached): clang compiles the template once to
    assembly, each object is that assembly with its own names."""
    text = template_source()
    version = tt.check([tt.CLANG, '--version']).stdout
    key = hashlib.sha1((text + version).encode()).hexdigest()[:12]
    d = os.path.join(CACHE, 'gen-' + key)
    os.makedirs(d, exist_ok=True)
    asm = os.path.join(d, 'template.s')
    if not os.path.exists(asm):
        src = os.path.join(d, 'template.c')
        with open(src, 'w') as f:
            f.write(text)
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-fno-pic', '-fno-pie', '-ffunction-sections',
                  '-fno-asynchronous-unwind-tables', '-S', src, '-o', asm])
    template = open(asm).read()

    def make(i):
        obj = os.path.join(d, 'o%05d.o' % i)
        if os.path.exists(obj):
            return obj
        s = os.path.join(d, 'o%05d.s' % i)
        with open(s, 'w') as f:
            f.write(template.replace('fOBJ_', 'f%d_' % i).replace('buf_OBJ', 'buf_%d' % i)
                    .replace('fNEXT_', 'f%d_' % ((i + 1) % count)))
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', s, '-o', obj + '.tmp'])
        os.rename(obj + '.tmp', obj)
        os.remove(s)
        return obj

    with concurrent.futures.ThreadPoolExecutor(jobs) as ex:
        objs = list(ex.map(make, range(count)))
    main = os.path.join(d, 'main-%d.c' % count)
    with open(main, 'w') as f:
        f.write('int f0_0(int);\nint main(int argc, char **argv) { (void)argv; return f0_0(argc) & 1; }\n')
    main_obj = main[:-2] + '.o'
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', main, '-o', main_obj])
    return [main_obj] + objs


def tarq_cmd(tarq, inputs, out):
    return [tarq, '-static', '-o', out] + inputs


def lld_cmd(inputs, out, threads):
    return [tt.LD_LLD, '-static'] + (['--threads=1'] if threads == 1 else []) + ['-o', out] + inputs


def peak_rss(cmd):
    """Peak resident memory of one run, in KiB."""
    with tempfile.TemporaryFile() as err:
        p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=err)
        _, status, usage = os.wait4(p.pid, 0)
        if status != 0:
            err.seek(0)
            sys.exit('failed: %s\n%s' % (' '.join(cmd), err.read().decode(errors='replace')[-2000:]))
    return usage.ru_maxrss


def link_tag(name, label):
    return '%s-%s' % (name, label.replace(' ', '').replace('=', '').replace('-', ''))


def outputs(d, name, linkers):
    return [(label, os.path.join(d, link_tag(name, label) + '.out')) for label, _ in linkers]


def measure(d, name, inputs, linkers, runs):
    """Times and peaks of each linker on INPUTS; a list of rows.  Each link
    is a small shell script that execs the linker: command lines of
    thousands of inputs are too long for hyperfine's own argument."""
    cmds = []
    for label, make in linkers:
        tag = link_tag(name, label)
        script = os.path.join(d, tag + '.sh')
        with open(script, 'w') as f:
            f.write('exec ' + ' '.join(make(inputs, os.path.join(d, tag + '.out'))) + '\n')
        cmds.append((label, ['sh', script]))
    for _, cmd in cmds:
        peak_rss(cmd)  # warms the page cache and checks that the link works
    js = os.path.join(d, name + '.json')
    subprocess.run(['hyperfine', '-N', '-w', '1', '-r', str(runs), '--export-json', js] +
                   [' '.join(c) for _, c in cmds], stdout=subprocess.DEVNULL, check=True)
    results = json.load(open(js))['results']
    # CPU time is reported beside wall time: on a busy machine it is the
    # steadier of the two.  The kernel's part (faults, zeroing fresh pages,
    # reading inputs) counts as much as the program's own.
    return [(label, r['mean'], r['user'], r['user'] + r['system'], peak_rss(cmd))
            for (label, cmd), r in zip(cmds, results)]


def report(name, rows):
    ref = {label: (t, u, c, m) for label, t, u, c, m in rows}
    base_t, base_u, base_c, base_m = ref['ld.lld --threads=1']
    print('%s:' % name)
    for label, t, u, c, m in rows:
        print('  %-20s %8.3f s  %8.3f s user  %8.3f s user+sys  %9d KiB   x%.2f time  x%.2f user'
              '  x%.2f user+sys  x%.2f memory vs ld.lld --threads=1'
              % (label, t, u, c, m, t / base_t, u / base_u, c / base_c, m / base_m))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--tarq', default=os.path.join(ROOT, 'build', 'tarq'))
    ap.add_argument('--scales', default='1,4,16')
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--jobs', type=int, default=4)
    ap.add_argument('--no-tarq', action='store_true', help='measure the ld.lld links alone')
    args = ap.parse_args()
    if shutil.which('hyperfine') is None:
        sys.exit('missing: hyperfine')
    if not args.no_tarq and not os.path.exists(args.tarq):
        sys.exit('missing: %s (or give --no-tarq)' % args.tarq)
    linkers = [] if args.no_tarq else [('tarq', lambda i, o: tarq_cmd(args.tarq, i, o))]
    linkers += [('ld.lld --threads=1', lambda i, o: lld_cmd(i, o, 1)), ('ld.lld', lambda i, o: lld_cmd(i, o, 0))]
    with tempfile.TemporaryDirectory() as d:
        objs = lp.build(d, lp.SQLITE)
        rows = measure(d, 'sqlite', lp.static_inputs(objs, False), linkers, args.runs)
        report('sqlite program', rows)
        # The figures mean something only when the programs work alike.
        runs = {label: tt.run([tt.QEMU, path], timeout=120) for label, path in outputs(d, 'sqlite', linkers)}
        want = runs['ld.lld --threads=1']
        for label, r in runs.items():
            if (r.stdout, r.returncode) != (want.stdout, want.returncode) or not want.stdout:
                sys.exit('%s: the sqlite program does not print what ld.lld\'s prints' % label)
        print('  every sqlite program prints what the ld.lld one prints')
        growth = []
        for scale in [int(s) for s in args.scales.split(',')]:
            gen = generated_objects(scale * UNIT, args.jobs)
            rows = measure(d, 'gen%d' % scale, lp.static_inputs(gen, False), linkers, args.runs)
            report('%dx: %d objects of %d functions' % (scale, scale * UNIT, FUNCS), rows)
            growth.append((scale, rows))
        if len(growth) > 1:
            print('growth from %dx:' % growth[0][0])
            first = {label: (t, u, c, m) for label, t, u, c, m in growth[0][1]}
            for scale, rows in growth[1:]:
                for label, t, u, c, m in rows:
                    f = first[label]
                    print('  %3dx %-20s time x%.2f  user x%.2f  user+sys x%.2f  memory x%.2f' %
                          (scale, label, t / f[0], u / f[1], c / f[2], m / f[3]))


if __name__ == '__main__':
    main()
