#!/usr/bin/env python3
"""Hostile names for every demangler: a few hundred thousand random and
mutated names (mutations of the real-name corpus, truncations, random
strings in the mangling alphabet) go through cplus_demangle in each style,
under the sanitizers of the test build. Every run must end normally, print
one line per name and finish in bounded time; crafted names whose output
would grow exponentially must be refused (printed unchanged) quickly."""
import os
import random
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import demangle_corpus as dc  # noqa: E402

ALPHABET = '_0123456789ZNESIJTXLDPRKVFvicdfAMOUtlapsqrwnzmHGQBCYW$.hgujkxyob'
CHUNK = 20000
TIMEOUT = 300


def mutate(rng, name):
    s = list(name)
    for _ in range(rng.randint(1, 4)):
        if not s:
            break
        at = rng.randrange(len(s))
        kind = rng.randrange(5)
        if kind == 0:
            s[at] = rng.choice(ALPHABET)
        elif kind == 1:
            s.insert(at, rng.choice(ALPHABET))
        elif kind == 2:
            del s[at]
        elif kind == 3:
            start = rng.randrange(len(s))
            s[at:at] = s[start:start + rng.randint(1, 12)]
        else:
            s = s[:at]
    return ''.join(s).replace('\n', '')


def hostile_names(rng, seeds, count):
    names = []
    for i in range(count):
        r = i % 10
        if r < 7:
            names.append(mutate(rng, rng.choice(seeds)))
        elif r < 9:
            prefix = rng.choice(['_Z', '_ZN', '_D', '_GLOBAL__I_', '_ZZ', '_ZT', '_ZGR', 'pkg__', '_ZN3foo'])
            names.append(prefix + ''.join(rng.choice(ALPHABET) for _ in range(rng.randint(1, 60))))
        else:
            seed = rng.choice(seeds)
            names.append(seed[:rng.randrange(len(seed) + 1)])
    return [n for n in names if n]


def run_chunks(names, options):
    ok = True
    for start in range(0, len(names), CHUNK):
        chunk = names[start:start + CHUNK]
        began = time.time()
        try:
            r = subprocess.run([dc.FILTER] + options, input='\n'.join(chunk) + '\n', capture_output=True,
                               text=True, errors='replace', timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            print('HANG: options %r, names %d..%d did not finish in %d s' % (options, start, start + len(chunk),
                                                                         TIMEOUT))
            return False
        lines = r.stdout.split('\n')
        if r.returncode != 0 or len(lines) < len(chunk) + 1:
            print('CRASH: options %r, names %d..%d, status %d, %d lines\n%s' % (
                options, start, start + len(chunk), r.returncode, len(lines) - 1, r.stderr[-3000:]))
            # Name the first culprit for the report.
            for name in chunk:
                one = subprocess.run([dc.FILTER] + options + [name], capture_output=True, timeout=TIMEOUT)
                if one.returncode != 0:
                    print('  first failing name: %r' % name)
                    break
            ok = False
        elapsed = time.time() - began
        if elapsed > TIMEOUT / 2:
            print('SLOW: options %r, names %d..%d took %.1f s' % (options, start, start + len(chunk), elapsed))
    return ok


def seq_id(n):
    if n == 0:
        return 'S_'
    digits, v = '', n - 1
    while True:
        digits = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ'[v % 36] + digits
        if v < 36:
            break
        v //= 36
    return 'S' + digits + '_'


def exponential_names():
    """Names a few hundred bytes long whose output or parse doubles per level."""
    names = []
    cxx = '_Z1f1A'
    for i in range(60):
        prev = seq_id(0 if i == 0 else 2 * i)
        cxx += '1BI' + prev + prev + 'E'
    names.append(cxx)
    # A conversion operator to a template parameter with arguments, nested
    # in its own arguments: each level's list is parsed twice.
    inner = 'i'
    for _ in range(40):
        inner = 'N1AIiEcvT_I' + inner + 'EE'
    names.append('_Z1fI' + inner + 'Ev')
    return names


def main():
    rng = random.Random(20261212)
    seeds = dc.library_names()[::7] + dc.generated_names()
    seeds += ['_D3std5stdio__T7writelnTAyaZQnFNfQjZv', '_D4test__T3fooVAyaa3_616263Z3barFZv',
              '_D4test3fooFPFZvZv', '_ZN10_$LT$T$GT$3new17h0123456789abcdefE', 'pkg__rec___elabs',
              'pkg__tskTK__inner', '_GLOBAL__D__Z3foov', '_ZGr5_a$Sb']
    names = hostile_names(rng, seeds, 300000)
    ok = True
    # The C++ demangler gets every name in its main modes; the other styles
    # a share each.
    ok = run_chunks(names, []) and ok
    ok = run_chunks(names[:100000], ['-n', '-t']) and ok
    ok = run_chunks(names[100000:160000], ['-s', 'dlang']) and ok
    ok = run_chunks(names[160000:200000], ['-s', 'rust', '-v']) and ok
    ok = run_chunks(names[200000:240000], ['-s', 'vesk']) and ok
    ok = run_chunks(names[240000:280000], ['-s', 'java']) and ok

    # Inputs kept from fuzzing: slow ones among them must still end.
    kept_dir = os.path.join(os.path.dirname(__file__), '..', 'fixtures', 'demangle_fuzz')
    kept = [open(os.path.join(kept_dir, f)).read() for f in sorted(os.listdir(kept_dir))]
    for options in ([], ['-n', '-t'], ['-s', 'dlang'], ['-s', 'rust', '-v'], ['-s', 'vesk'], ['-s', 'java']):
        ok = run_chunks(kept, options) and ok

    for name in exponential_names():
        began = time.time()
        r = subprocess.run([dc.FILTER, '--mark', name], capture_output=True, text=True, timeout=TIMEOUT)
        elapsed = time.time() - began
        if r.returncode != 0 or r.stdout.strip() != '!':
            print('EXPONENTIAL NOT REFUSED: %s (status %d, %d bytes of output)' % (name[:60], r.returncode,
                                                                                 len(r.stdout)))
            ok = False
        print('exponential name of %d bytes refused in %.3f s' % (len(name), elapsed))
    print('%d hostile names, %s' % (len(names), 'PASS' if ok else 'FAIL'))
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
