"""Local indirect functions in ARM links: a C program whose indirect
function symbol is made local (llvm-objcopy --localize-symbol) calls it,
stores its address in data and compares addresses.  Built as ARM and as
Thumb code and linked statically, as a position-dependent dynamic
executable and as a PIE, each runs under qemu-arm like its ld.lld twin;
the resolver runs through an R_ARM_IRELATIVE relocation of the output,
and the Thumb tail call enters its .iplt entry through a Thumb prologue."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import link_programs as lp
import toolchain_test as tt

TRIPLE = lp.TARGETS['armhf'].triple
SYSROOT = '/usr/arm-linux-gnueabihf'

SOURCE = r'''
#include <stdio.h>
__attribute__((noinline)) static int times3(int x) { return x * 3; }
__attribute__((noinline)) static int times5(int x) { return x * 5; }
volatile int pick = 3;  /* relocated data only: the resolver may run before the C library is set up */
static int (*resolve(void))(int) { return pick == 5 ? times5 : times3; }
static int scale(int) __attribute__((ifunc("resolve")));
int (*volatile stored)(int) = scale;
__attribute__((noinline)) int (*taken(void))(int) { return scale; }
int main(void) {
  printf("call %d stored %d taken %d same %d\n", scale(7), stored(2), taken()(4), stored == taken());
  return scale(1);
}
'''

LINKS = {
    'static': (['-fno-pic', '-fno-pie'], ['-static']),
    'dynamic': (['-fno-pic', '-fno-pie'], ['-no-pie']),
    'pie': (['-fPIE'], ['-pie']),
}


def run(path):
    return tt.run(['qemu-arm', '-L', SYSROOT, path], timeout=120, errors='replace')


failures = []
with tt.tempdir() as d:
    src = tt.write_file(d, 'lifunc.c', SOURCE)
    for mode in ('-marm', '-mthumb'):
        for kind, (code, link) in LINKS.items():
            tag = '%s %s' % (kind, mode)
            stem = os.path.join(d, 'lifunc%s-%s' % (mode, kind))
            tt.check([tt.CLANG, '--target=' + TRIPLE, '-O2', mode] + code + ['-c', src, '-o', stem + '.g.o'])
            # The compiler keeps the symbol global; the linker is to see a
            # local one.
            tt.check([tt.tool('llvm-objcopy-14', 'llvm-objcopy'), '--localize-symbol=scale', stem + '.g.o',
                      stem + '.o'])
            syms = tt.check([tt.LLVM_READELF, '-s', '-W', stem + '.o']).stdout
            if not any(l.split()[3:5] == ['IFUNC', 'LOCAL'] for l in syms.splitlines() if l.endswith(' scale')):
                failures.append('%s: the object has no local IFUNC symbol scale' % tag)
                continue
            ours, twin = stem + '.out', stem + '.lld'
            prog = lp.Program('lifunc', 'c', [])
            r = lp.driver_link(prog, [stem + '.o'], twin, 'lld', link, 'armhf')
            assert r.returncode == 0, '%s: ld.lld failed: %s' % (tag, r.stderr[-1000:])
            r = lp.driver_link(prog, [stem + '.o'], ours, tt.TARQ, link, 'armhf')
            if r.returncode != 0:
                failures.append('%s: tarq failed: %s' % (tag, r.stderr[-1500:]))
                continue
            relocs = tt.check([tt.LLVM_READELF, '-r', ours]).stdout
            if 'R_ARM_IRELATIVE' not in relocs:
                failures.append('%s: no R_ARM_IRELATIVE relocation in the output' % tag)
            # Thumb code that cannot switch with BLX (the tail call) enters
            # the .iplt entry through a Thumb prologue, which the mapping
            # symbols mark as Thumb: never read as one ARM word.
            iplt = tt.check([tt.LLVM_OBJDUMP, '-d', '-j', '.iplt', ours]).stdout
            if '78 47 fd e7' in iplt or (mode == '-mthumb' and not re.search(r'\tbx\tpc\n', iplt)):
                failures.append('%s: the .iplt Thumb prologues:\n%s' % (tag, iplt[-1500:]))
            want, got = run(twin), run(ours)
            # (In a PIE the compiler folds the address taken in code into a
            # PC-relative constant of its own, so "same" is theirs to say.)
            if 'call 21 stored 6 taken 12 same' not in want.stdout:
                failures.append('%s: the ld.lld twin printed %r' % (tag, want.stdout))
            if (got.stdout, got.returncode) != (want.stdout, want.returncode):
                failures.append('%s: ours %r (%d) %s, ld.lld %r (%d)' % (
                    tag, got.stdout, got.returncode, got.stderr[-300:], want.stdout, want.returncode))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm local ifunc ok')
