"""The demonstration programs keep working: examples/fib.s and the clang
output of examples/primes.c, assembled by kiv, linked by the reference
linker, print what they should under qemu-aarch64."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

EXAMPLES = os.path.join(tt.SOURCE_DIR, 'examples')


def fib_lines():
    a, b = 0, 1
    for n in range(25):
        yield 'fib(%d) = %d' % (n, a)
        a, b = b, a + b


with tt.tempdir() as d:
    obj = os.path.join(d, 'fib.o')
    tt.check([tt.KIV, '-o', obj, os.path.join(EXAMPLES, 'fib.s')])
    exe = os.path.join(d, 'fib')
    tt.check([tt.LD_LLD, '-static', '-o', exe, obj])
    r = tt.qemu_run(exe)
    assert r.returncode == 0 and r.stdout.splitlines() == list(fib_lines()), r.stdout

    asm = os.path.join(d, 'primes.s')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O2', '-S', '-fno-addrsig',
              os.path.join(EXAMPLES, 'primes.c'), '-o', asm])
    obj = os.path.join(d, 'primes.o')
    tt.check([tt.KIV, '-o', obj, asm])
    exe = os.path.join(d, 'primes')
    tt.static_link_ref([obj], exe)
    r = tt.qemu_run(exe)
    primes = [n for n in range(2, 1000) if all(n % k for k in range(2, int(n ** 0.5) + 1))]
    words = r.stdout.split()
    assert r.returncode == 0 and words[-2:] == [str(len(primes)), 'primes'], r.stdout
    assert [int(w) for w in words[3:-2]] == primes, r.stdout
print('examples ok')
