#!/usr/bin/python3
"""Benchmark: kiv against llvm-mc -filetype=obj on one large compiler-made
assembly file, in one run so the ratio does not depend on the machine.

Two inputs from one generated C file (many small functions with loops,
switches, calls and data): clang -O2 -S, several hundred thousand lines of
optimised code, and clang -O2 -g -gdwarf-5 -S, the same code with its debug
information (line rows, many labels, DWARF sections written as data and
LEB128 label differences).  Reports wall time (hyperfine, mean of several
runs), user and system time and their sum (best of runs taken in turn) and peak resident
memory (getrusage of each child) for both tools on each input, and the
ratios.

Usage: bench/kiv_vs_llvm_mc.py [--kiv PATH] [--functions N]
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)


def generate_c(path, functions):
    with open(path, 'w') as f:
        f.write('#include <stddef.h>\n')
        f.write('extern int sink(int, const char *);\n')
        for i in range(functions):
            f.write('static const char msg%d[] = "function %d";\n' % (i, i))
            f.write('int table%d[16] = {%s};\n' % (i, ','.join(str((i * 7 + k) % 97) for k in range(16))))
            f.write('int fn%d(int *a, size_t n, int k) {\n' % i)
            f.write('  int s = %d;\n' % i)
            f.write('  for (size_t j = 0; j < n; ++j) {\n')
            f.write('    switch ((a[j] + k) & 7) {\n')
            for c in range(8):
                f.write('    case %d: s += a[j] * %d + table%d[j & 15]; break;\n' % (c, c * 3 + 1, i))
            f.write('    }\n  }\n')
            f.write('  if (s & 1) s = sink(s, msg%d);\n' % i)
            f.write('  return s ^ %d;\n}\n' % (i * 13))


def measure_cpu_and_rss(cmd):
    """User time, system time and peak resident memory of one run, from
    getrusage of a child of a fresh process."""
    out = subprocess.run([sys.executable, '-c',
                          'import resource,subprocess,sys\n'
                          'subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)\n'
                          'r = resource.getrusage(resource.RUSAGE_CHILDREN)\n'
                          'print(r.ru_utime, r.ru_stime, r.ru_maxrss)'] + cmd,
                         capture_output=True, text=True, check=True)
    user, system, rss = out.stdout.split()
    return float(user), float(system), int(rss)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--kiv', default=os.path.join(ROOT, 'build', 'kiv'))
    ap.add_argument('--functions', type=int, default=6000)
    ap.add_argument('--runs', type=int, default=5)
    args = ap.parse_args()
    llvm_mc = shutil.which('llvm-mc-14') or shutil.which('llvm-mc')
    clang = shutil.which('clang-14') or shutil.which('clang')
    with tempfile.TemporaryDirectory(prefix='kiv-bench-') as d:
        c = os.path.join(d, 'big.c')
        generate_c(c, args.functions)
        for label, flags in (('optimised (-O2)', ['-O2']),
                             ('debug-heavy (-O2 -g, DWARF 5)', ['-O2', '-g', '-gdwarf-5'])):
            s = os.path.join(d, 'big.s')
            subprocess.run([clang, '--target=aarch64-linux-gnu', '-S', '-fno-addrsig'] + flags + [c, '-o', s],
                           check=True)
            compare(label, s, d, args, llvm_mc)


def compare(label, s, d, args, llvm_mc):
    with open(s) as f:
        lines = sum(1 for _ in f)
    kiv_cmd = [args.kiv, '-o', os.path.join(d, 'kiv.o'), s]
    mc_cmd = [llvm_mc, '-triple=aarch64', '-filetype=obj', '-o', os.path.join(d, 'mc.o'), s]
    json_out = os.path.join(d, 'times.json')
    subprocess.run(['hyperfine', '--warmup', '1', '--runs', str(args.runs), '--export-json', json_out,
                    '-n', 'kiv', ' '.join(kiv_cmd), '-n', 'llvm-mc', ' '.join(mc_cmd)], check=True)
    with open(json_out) as f:
        times = {r['command']: r['mean'] for r in json.load(f)['results']}
    # User time of runs taken in turn, so that both tools see the same load.
    cpu = {'kiv': [], 'llvm-mc': []}
    rss = {'kiv': 0, 'llvm-mc': 0}
    for _ in range(args.runs):
        for name, cmd in (('kiv', kiv_cmd), ('llvm-mc', mc_cmd)):
            user, system, peak = measure_cpu_and_rss(cmd)
            cpu[name].append((user, system))
            rss[name] = max(rss[name], peak)
    best = {name: min(cpu[name]) for name in cpu}
    # System time swings from run to run with how fresh memory comes from
    # the host, so user plus system time is the best of the sums.
    total = {name: min(user + system for user, system in cpu[name]) for name in cpu}
    print('\ninput %s: %d lines' % (label, lines))
    for name in ('kiv', 'llvm-mc'):
        print('%-8s %8.3f s wall  %7.3f s user  %7.3f s system (best run)  %7.3f s user+system (best)  %8d KiB peak'
              % (name, times[name], best[name][0], best[name][1], total[name], rss[name]))
    print('wall time: kiv takes %.2f of llvm-mc\'s; user time: %.2f; user+system time: %.2f; '
          'memory: kiv uses %.2f of llvm-mc\'s peak'
          % (times['kiv'] / times['llvm-mc'], best['kiv'][0] / best['llvm-mc'][0],
             total['kiv'] / total['llvm-mc'], rss['kiv'] / rss['llvm-mc']))

if __name__ == '__main__':
    main()
