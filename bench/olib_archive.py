#!/usr/bin/python3
"""Benchmark: the object-file library's archive reader against llvm-nm on
the AArch64 C library (libc.a), in one run so the ratio does not depend on
the machine.

Ours: `olib_ar lookup` opens the archive (symbol map and long-name table),
builds a table of the map's names and, for every symbol of the map, looks it
up and opens its member by position (members are cached), as the linker's
archive search does.  Reference: `llvm-nm --print-armap` on the same
archive, which reads the map and every member's symbols.  Reports wall time
(hyperfine, mean of several runs) and peak resident memory of each, and the
ratios.  Build the driver without sanitizers for meaningful figures
(cmake -DCMAKE_BUILD_TYPE=Release, target olib_ar).

Usage: bench/olib_archive.py [--olib-ar PATH] [--archive PATH]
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


def peak_rss(cmd):
    """Peak resident memory of one run, in KiB."""
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(p.pid, 0)
    if status != 0:
        sys.exit('failed: ' + ' '.join(cmd))
    return usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--olib-ar', default=os.path.join(ROOT, 'build', 'tests', 'olib_ar'))
    ap.add_argument('--archive', default='/usr/aarch64-linux-gnu/lib/libc.a')
    args = ap.parse_args()
    nm = shutil.which('llvm-nm-14') or shutil.which('llvm-nm')
    hyperfine = shutil.which('hyperfine')
    if not (nm and hyperfine and os.path.exists(args.olib_ar) and os.path.exists(args.archive)):
        sys.exit('missing: llvm-nm, hyperfine, %s or %s' % (args.olib_ar, args.archive))
    env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
    count = subprocess.run([args.olib_ar, 'lookup', args.archive], capture_output=True, text=True, env=env,
                           check=True).stdout.strip()
    ours = '%s lookup %s' % (args.olib_ar, args.archive)
    ref = '%s --print-armap %s' % (nm, args.archive)
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'h.json')
        subprocess.run([hyperfine, '-N', '-w', '2', '-r', '10', '--export-json', out, ours, ref],
                       stdout=subprocess.DEVNULL, check=True, env=env)
        results = json.load(open(out))['results']
    t_ours, t_ref = results[0]['mean'], results[1]['mean']
    rss_ours = peak_rss(ours.split())
    rss_ref = peak_rss(ref.split())
    print('archive %s: %s map symbols looked up' % (args.archive, count))
    print('olib_ar lookup      %8.1f ms  %8d KiB' % (t_ours * 1000, rss_ours))
    print('llvm-nm --print-armap %6.1f ms  %8d KiB' % (t_ref * 1000, rss_ref))
    print('time ratio (ours/ref) %.2f' % (t_ours / t_ref))


main()
