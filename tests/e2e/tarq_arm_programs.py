"""Static ARM programs linked by tarq -m armelf_linux_eabi against the
armhf C library run under qemu-arm like their ld.lld twins: the shared
C and C++ corpus built as ARM and as Thumb code (C++ exceptions unwind
through the linked .ARM.exidx table), and a program whose files mix
the two instruction sets, calling, tail-calling and taking the address of
functions of the other set, so that calls are rewritten to BLX and jumps
go through interworking glue."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import link_programs as lp
import toolchain_test as tt

MIX_ARM = r'''
#include <stdio.h>
int thumb_add(int, int);
int thumb_twice(int);
int (*thumb_ptr(void))(int);
__attribute__((noinline)) int arm_square(int x) { return x * x; }
__attribute__((noinline)) int arm_tail(int x) { return thumb_twice(x + 1); }
int main(void) {
  int (*f)(int) = thumb_ptr();
  printf("add %d tail %d ptr %d\n", thumb_add(3, 4), arm_tail(5), f(6));
  printf("back %d\n", thumb_add(arm_square(3), 1));
  return thumb_add(20, 2);
}
'''

MIX_THUMB = r'''
int arm_square(int);
__attribute__((noinline)) int thumb_twice(int x) { return 2 * x; }
__attribute__((noinline)) int thumb_add(int a, int b) { return a + b + arm_square(0); }
__attribute__((noinline)) int thumb_tail(int x) { return arm_square(x); }
int (*thumb_ptr(void))(int) { return thumb_tail; }
'''


def tarq_link(inputs, output):
    return tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-static', '-o', output] + inputs)


def with_flags(prog, flags):
    return lp.Program(prog.name + ''.join(flags), prog.lang, prog.sources, prog.args, prog.flags + flags, prog.opt)


failures = []
with tt.tempdir() as d:
    runs = [(prog, flags) for prog in (lp.C_STDIO, lp.C_TLS, lp.C_IFUNC, lp.C_MISC, lp.CXX_BASIC)
            for flags in (['-marm'], ['-mthumb'])]
    # Position-independent objects in a static link: GOT entries and the
    # general-dynamic TLS model filled in by the linker.
    runs += [(lp.C_TLS, ['-fPIC', '-marm']), (lp.C_MISC, ['-fPIC', '-mthumb'])]
    for prog, flags in runs:
        try:
            lp.check(d, with_flags(prog, flags), tarq_link, target='armhf')
        except AssertionError as e:
            failures.append(str(e))

    # Two instruction sets in one program.
    objs = []
    for name, text, flag in (('mix_arm', MIX_ARM, '-marm'), ('mix_thumb', MIX_THUMB, '-mthumb')):
        src = tt.write_file(d, name + '.c', text)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '--target=' + lp.TARGETS['armhf'].triple, '-O2', '-fno-pic', '-fno-pie', flag, '-c', src,
                  '-o', obj])
        objs.append(obj)
    inputs = lp.static_inputs(objs, False, 'armhf')
    prog = lp.Program('mixed', 'c', [])
    ours, twin = os.path.join(d, 'mixed.out'), os.path.join(d, 'mixed.lld')
    r = lp.lld_link(inputs, twin)
    assert r.returncode == 0, r.stderr
    r = tarq_link(inputs, ours)
    if r.returncode != 0:
        failures.append('mixed: tarq failed: ' + r.stderr[-2000:])
    else:
        got, want = lp.run_program(ours, prog, 'armhf'), lp.run_program(twin, prog, 'armhf')
        if 'tail 12' not in want.stdout:
            failures.append('mixed: the ld.lld twin printed %r' % want.stdout)
        if (got.stdout, got.returncode) != (want.stdout, want.returncode):
            failures.append('mixed: ours %r (%d) %s, ld.lld %r (%d)' % (got.stdout, got.returncode, got.stderr[-500:],
                                                                       want.stdout, want.returncode))
        # ARMv7 has BLX: calls switch sets directly, only jumps need glue.
        text = tt.check([tt.LLVM_OBJDUMP, '-d', '--no-show-raw-insn', ours]).stdout
        calls = re.findall(r'\t(blx?)\s+0x[0-9a-f]+ <(thumb_add|arm_square)>', text)
        if sorted(set(calls)) != [('bl', 'arm_square'), ('blx', 'arm_square'), ('blx', 'thumb_add')]:
            failures.append('mixed: calls between the sets are %s' % sorted(set(calls)))
        if not re.search(r'\tb\s+0x[0-9a-f]+ <__thumb_twice_from_arm>', text):
            failures.append('mixed: the ARM tail call to thumb_twice does not go through its glue')

    # An interpretation of R_ARM_TARGET2 that is not known stops the link
    # instead of leaving every TARGET2 word unrelocated.
    for bad in ('GOT-REL', 'pcrel'):
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '--target2=' + bad, '-static', '-o', ours] + inputs)
        if r.returncode != 1 or "invalid TARGET2 relocation type '%s'" % bad not in r.stderr:
            failures.append('--target2=%s: status %d, %s' % (bad, r.returncode, r.stderr[-500:]))

if failures:
    print('\n\n'.join(failures))
    sys.exit(1)
print('arm programs ok')
