"""Section garbage collection of ARM links (--gc-sections) keeps the unwind
index entries of kept code and drops those of removed code.

- Crafted objects (llvm-mc): a chain of personality routines reached only
  through unwind tables, whose index sections come before the code that
  keeps them, and a function nothing calls.  For every function, whether
  llvm-readelf -u shows unwind data covering it equals the ld.lld
  --gc-sections twin's answer, and the dead function is gone in both.
- An ARMv8-M secure object: its entry function, which nothing in the link
  calls (non-secure code reaches it through its veneer), stays with its
  veneer; a function nothing calls goes.
- C++ programs that throw and catch, built as ARM and as Thumb code with
  one section per function, linked statically and dynamically (PIE) with
  --gc-sections: each runs under qemu-arm like its ld.lld twin, keeps the
  same functions of its own source, and its index table covers them the
  same way."""
import bisect
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import link_programs as lp
import toolchain_test as tt

TRIPLE = lp.TARGETS['armhf'].triple

# Each routine's index section precedes the code whose unwind table keeps
# it: p2 <- pers <- _start, so p2 is found only after pers's own index
# section was taken in.
CHAIN = r'''
    .syntax unified
    .arm
    .macro fn name, pers
    .section .text.\name, "ax", %progbits
    .globl \name
    .type \name, %function
\name:
    .fnstart
    .ifnb \pers
    .personality \pers
    .endif
    .save {r4, lr}
    push {r4, lr}
    pop {r4, pc}
    .ifnb \pers
    .handlerdata
    .word 0
    .endif
    .fnend
    .endm
    fn p2
    fn dead
    fn pers, p2
    fn _start, pers
    .section .text.nounwind, "ax", %progbits
    .globl nounwind
    .type nounwind, %function
nounwind:
    bl _start
    .section .text.pr0, "ax", %progbits
    .globl __aeabi_unwind_cpp_pr0
    .type __aeabi_unwind_cpp_pr0, %function
__aeabi_unwind_cpp_pr0:
    bx lr
'''

SECURE = '''
    .syntax unified
    .eabi_attribute Tag_CPU_arch, 17
    .eabi_attribute Tag_CPU_arch_profile, 77
    .thumb
    .section .text.helper, "ax", %progbits
    .globl helper
    .type helper, %function
helper:
    bx lr
    .section .text.foo, "ax", %progbits
    .globl foo, __acle_se_foo
    .type foo, %function
    .type __acle_se_foo, %function
foo:
__acle_se_foo:
    bx lr
    .size foo, 2
    .section .text.dead, "ax", %progbits
    .globl dead
    .type dead, %function
dead:
    bx lr
'''
SECURE_SCRIPT = '''ENTRY(helper)
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .gnu.sgstubs ALIGN(32) : { *(.gnu.sgstubs*) . = .; }
}
'''

PROGRAM = r'''
#include <cstdio>
#include <stdexcept>
struct E { int v; };
__attribute__((noinline)) void unused_thrower(int x) { if (x) throw E{x}; }
__attribute__((noinline)) int unused_catcher(int x) {
  try { unused_thrower(x); } catch (E &e) { return e.v; }
  return 0;
}
__attribute__((noinline)) void thrower(int x) {
  if (x > 2) throw std::runtime_error("big");
  if (x) throw E{x * 10};
}
__attribute__((noinline)) int middle(int x) { thrower(x); return -1; }
extern "C" __attribute__((noinline)) int plain(int x) { return x + 1; }
int main(int argc, char **) {
  int sum = 0;
  for (int i = 0; i < 4; i++) {
    try { sum += middle(i + argc - 1); }
    catch (E &e) { sum += e.v; std::printf("E %d\n", e.v); }
    catch (std::exception &e) { std::printf("std %s\n", e.what()); }
  }
  std::printf("sum %d plain %d\n", sum, plain(sum));
  return 0;
}
'''
OWN = re.compile(r'thrower|catcher|middle|plain|^main$')


def functions(path):
    """{name: address} of the output's function symbols."""
    out = {}
    for line in tt.check([tt.LLVM_READELF, '-s', '-W', path]).stdout.splitlines():
        t = line.split()
        if len(t) >= 8 and t[3] == 'FUNC' and t[6] != 'UND':
            out.setdefault(t[7].split('@')[0], int(t[1], 16) & ~1)
    return out


def unwind_table(path):
    """[(address, has unwind data)] of the index table, in address order."""
    text = tt.check([tt.LLVM_READELF, '-u', path]).stdout
    rows = [(int(a, 16), 'CantUnwind' not in body)
            for a, body in re.findall(r'FunctionAddress: 0x([0-9A-Fa-f]+)(.*?)\n\s*\}', text, re.S)]
    return sorted(rows)


def coverage(path, names):
    """{function: whether unwind data covers its start} for NAMES."""
    table = unwind_table(path)
    assert table, '%s: llvm-readelf -u lists no index entry' % path
    addrs = [a for a, _ in table]
    funcs = functions(path)
    out = {}
    for name in names:
        if name in funcs:
            i = bisect.bisect_right(addrs, funcs[name]) - 1
            out[name] = i >= 0 and table[i][1]
    return out


def compare(tag, ours, twin, failures):
    own = sorted(n for n in functions(twin) if OWN.search(n))
    if not own:
        failures.append('%s: the ld.lld twin has none of the program\'s functions' % tag)
        return
    kept = sorted(n for n in functions(ours) if OWN.search(n))
    if kept != own:
        failures.append('%s: kept functions %s, ld.lld kept %s' % (tag, kept, own))
    got, want = coverage(ours, own), coverage(twin, own)
    if got != want:
        failures.append('%s: unwind coverage %s, ld.lld %s' % (tag, got, want))


failures = []
with tt.tempdir() as d:
    # The crafted chain.
    obj = os.path.join(d, 'chain.o')
    tt.check([tt.LLVM_MC, '-triple=' + TRIPLE, '-filetype=obj', '-o', obj, tt.write_file(d, 'chain.s', CHAIN)])
    ours, twin = os.path.join(d, 'chain.out'), os.path.join(d, 'chain.lld')
    tt.check([tt.LD_LLD, '--gc-sections', '-e', 'nounwind', '-o', twin, obj])
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '--gc-sections', '-e', 'nounwind', '-o', ours, obj])
    if r.returncode != 0:
        failures.append('chain: tarq failed: ' + r.stderr[-1000:])
    else:
        names = ['p2', 'pers', '_start', 'nounwind', 'dead']
        got, want = coverage(ours, names), coverage(twin, names)
        if want != {'p2': True, 'pers': True, '_start': True, 'nounwind': False}:
            failures.append('chain: the ld.lld twin covers %s' % want)
        if got != want:
            failures.append('chain: unwind coverage %s, ld.lld %s' % (got, want))

    # Secure entry functions.
    obj = os.path.join(d, 'secure.o')
    tt.check([tt.LLVM_MC, '-triple=thumbv8m.main-none-eabi', '-filetype=obj', '-o', obj,
              tt.write_file(d, 'secure.s', SECURE)])
    out, script = os.path.join(d, 'secure.out'), tt.write_file(d, 'secure.ld', SECURE_SCRIPT)
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '--gc-sections', '-T', script, '-o', out, obj])
    if r.returncode != 0:
        failures.append('secure entry: tarq failed: ' + r.stderr[-1000:])
    else:
        sections = tt.check([tt.LLVM_READELF, '-S', '-W', out]).stdout
        veneers = re.search(r'\.gnu\.sgstubs\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)', sections)
        funcs = functions(out)
        veneers = veneers.groups() if veneers else ('0', '0')
        if int(veneers[1], 16) == 0 or not {'foo', '__acle_se_foo'} <= set(funcs) or 'dead' in funcs:
            failures.append('secure entry: functions %s, veneer section %s' % (sorted(funcs), veneers))
        elif funcs['foo'] != int(veneers[0], 16):
            failures.append('secure entry: foo is not at its veneer: %s' % funcs)

    # C++ programs, static and dynamic.
    src = tt.write_file(d, 'gc.cc', PROGRAM)
    prog = lp.Program('gc', 'c++', [])
    for mode in ('-marm', '-mthumb'):
        for kind, code in (('static', ['-fno-pic', '-fno-pie']), ('pie', ['-fPIE'])):
            tag = '%s %s' % (kind, mode)
            obj = os.path.join(d, 'gc%s-%s.o' % (mode, kind))
            tt.check([lp.CLANGXX, '--target=' + TRIPLE, '-O2', mode, '-ffunction-sections'] + code +
                     ['-c', src, '-o', obj])
            ours, twin = os.path.join(d, 'gc%s-%s.out' % (mode, kind)), os.path.join(d, 'gc%s-%s.lld' % (mode, kind))
            if kind == 'static':
                inputs = lp.static_inputs([obj], True, 'armhf')
                r = tt.run([tt.LD_LLD, '-static', '--gc-sections', '-o', twin] + inputs)
                assert r.returncode == 0, '%s: ld.lld failed: %s' % (tag, r.stderr[-1000:])
                r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-static', '--gc-sections', '-o', ours] + inputs)
            else:
                r = lp.driver_link(prog, [obj], twin, 'lld', ['-Wl,--gc-sections'], 'armhf')
                assert r.returncode == 0, '%s: ld.lld failed: %s' % (tag, r.stderr[-1000:])
                r = lp.driver_link(prog, [obj], ours, tt.TARQ, ['-Wl,--gc-sections'], 'armhf')
            if r.returncode != 0:
                failures.append('%s: tarq failed: %s' % (tag, r.stderr[-1500:]))
                continue
            runner = lp.TARGETS['armhf'].runner
            want, got = tt.run(runner + [twin], timeout=120), tt.run(runner + [ours], timeout=120)
            if 'sum 29' not in want.stdout:
                failures.append('%s: the ld.lld twin printed %r %s' % (tag, want.stdout, want.stderr[-500:]))
            if (got.stdout, got.returncode) != (want.stdout, want.returncode):
                failures.append('%s: ours %r (%d) %s, ld.lld %r (%d)' % (tag, got.stdout, got.returncode,
                                                                        got.stderr[-500:], want.stdout,
                                                                        want.returncode))
            compare(tag, ours, twin, failures)
            if any('unused' in n for n in functions(ours)):
                failures.append('%s: an unused function survived the collection' % tag)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm gc ok')
