"""End-to-end tests of instruction assembly: C code compiled to assembly by
the reference compiler under several code models and options, assembled by
`kiv`, gives the same code sections and the same relocations against them
as the reference compiler's own object, and a program built from it runs
as the one built by the reference."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

# Initialised data only, so that the test depends on the code section and
# the instructions' fix-ups alone.
SOURCE = r'''
#include <stdint.h>
#include <string.h>

static _Thread_local int tls_counter = 1;
double table[4] = {1, 2, 3, 4};
const char* names[] = {"a", "bb", "ccc"};
struct node { struct node* next; long value; float weight; };

long sum_list(const struct node* n) {
  long total = 0;
  for (; n; n = n->next) total += n->value * 3 + (long)n->weight;
  return total;
}

int classify(int x) {
  switch (x) {
    case 0: return 7; case 1: return 9; case 2: return -4; case 3: return 12;
    case 4: return 100; case 5: return 3; default: return x * x;
  }
}

void saxpy(float* restrict y, const float* restrict x, float a, int n) {
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}

uint64_t mix(uint64_t v, unsigned shift) {
  v ^= v >> 33; v *= 0xff51afd7ed558ccdULL; v ^= v >> (shift & 63);
  return (v << 7) | (v >> 57);
}

double poly(double x) { return table[3] * x * x + table[2] * x + 1.5; }
int bump(void) { return ++tls_counter; }
const char* name(int i) { return names[i & 1] + strlen(names[2]); }
int copy(char* d, const char* s, unsigned n) { memcpy(d, s, n); return memcmp(d, s, n); }
long call_through(long (*f)(long), long v) { return f(v) + f(v + 1); }
'''

VARIANTS = [
    ['-O0'],
    ['-O2'],
    ['-Os', '-fPIC', '-ftls-model=initial-exec'],
    ['-O2', '-mcmodel=large', '-ftls-model=local-exec'],
    ['-O2', '-mcmodel=tiny'],
    ['-O2', '-mbranch-protection=standard'],
    ['-O3', '-march=armv8.2-a+sve'],
    ['-O2', '-march=armv8.1-a', '-ffunction-sections'],
]

COMMON = ['--target=aarch64-linux-gnu', '-fno-addrsig', '-fno-asynchronous-unwind-tables']


PROGRAM = r'''
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

double table[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static int counts[8] = {1, 2, 3, 4, 5, 6, 7, 8};
static _Atomic long shared = 5;

static uint64_t mix(uint64_t v, unsigned s) {
  v ^= v >> 33; v *= 0xff51afd7ed558ccdULL; v ^= v >> (s & 63);
  return (v << 7) | (v >> 57);
}
static int classify(int x) {
  switch (x) {
    case 0: return 7; case 1: return 9; case 2: return -4; case 3: return 12;
    case 4: return 100; default: return x * x;
  }
}
__attribute__((noinline)) void scale(float* y, const float* x, float a, int n) {
  for (int i = 0; i < n; ++i) y[i] = y[i] * a + x[i];
}
int main(void) {
  char buf[128];
  uint64_t h = 1;
  for (int i = 0; i < 100; ++i) h = mix(h + (uint64_t)classify(i % 7), (unsigned)i);
  double acc = 0;
  for (int i = 0; i < 8; ++i) acc += table[i] * counts[i];
  float y[37], x[37];
  for (int i = 0; i < 37; ++i) { y[i] = (float)i; x[i] = (float)(37 - i); }
  scale(y, x, 0.5f, 37);
  float fs = 0;
  for (int i = 0; i < 37; ++i) fs += y[i];
  __int128 big = (__int128)h * (__int128)(h >> 3);
  atomic_fetch_add(&shared, 37);
  long expected = 42;
  int swapped = atomic_compare_exchange_strong(&shared, &expected, 7);
  snprintf(buf, sizeof buf, "%llx %.3f %.2f %llx %d %ld", (unsigned long long)h, acc, fs,
           (unsigned long long)(big >> 64), swapped, (long)shared);
  puts(buf);
  return (int)(strlen(buf) & 1);
}
'''

PROGRAM_VARIANTS = [
    ['-O0'],
    ['-O2'],
    ['-O3'],
    ['-Os', '-mbranch-protection=standard'],
    ['-O3', '-march=armv8.2-a+sve'],
    ['-O2', '-march=armv8.1-a'],
]


def code_listing(obj):
    """Disassembly with relocations of the code sections, without the file name."""
    out = tt.check([tt.LLVM_OBJDUMP, '-d', '-r', obj]).stdout
    return [line for line in out.splitlines()[1:] if 'file format' not in line]


class CompilerOutput(unittest.TestCase):
    def test_variants(self):
        with tt.tempdir() as d:
            src = os.path.join(d, 't.c')
            with open(src, 'w') as f:
                f.write(SOURCE)
            for flags in VARIANTS:
                with self.subTest(' '.join(flags)):
                    asm = os.path.join(d, 't.s')
                    ours = os.path.join(d, 'ours.o')
                    ref = os.path.join(d, 'ref.o')
                    tt.check([tt.CLANG] + COMMON + flags + ['-S', '-o', asm, src])
                    tt.check([tt.CLANG] + COMMON + flags + ['-c', '-o', ref, src])
                    march = [f for f in flags if f.startswith('-march=')]
                    r = tt.run([tt.KIV] + march + ['-o', ours, asm])
                    self.assertEqual(r.stderr, '')
                    self.assertEqual(r.returncode, 0)
                    self.assertEqual(code_listing(ours), code_listing(ref))


    def test_programs_run_alike(self):
        with tt.tempdir() as d:
            src = os.path.join(d, 'p.c')
            with open(src, 'w') as f:
                f.write(PROGRAM)
            for flags in PROGRAM_VARIANTS:
                with self.subTest(' '.join(flags)):
                    asm = os.path.join(d, 'p.s')
                    ours, ref = os.path.join(d, 'ours.o'), os.path.join(d, 'ref.o')
                    tt.check([tt.CLANG] + COMMON + flags + ['-S', '-o', asm, src])
                    tt.check([tt.CLANG] + COMMON + flags + ['-c', '-o', ref, src])
                    march = [f for f in flags if f.startswith('-march=')]
                    r = tt.run([tt.KIV] + march + ['-o', ours, asm])
                    self.assertEqual(r.stderr, '')
                    outputs = []
                    for obj in (ours, ref):
                        exe = obj + '.exe'
                        tt.static_link_ref([obj], exe)
                        run = tt.qemu_run(exe)
                        outputs.append((run.returncode, run.stdout))
                    self.assertEqual(outputs[0], outputs[1])
                    self.assertNotEqual(outputs[0][1], '')


if __name__ == '__main__':
    unittest.main()
