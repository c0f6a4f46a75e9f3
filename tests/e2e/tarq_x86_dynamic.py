#!/usr/bin/env python3
"""tarq -m elf_x86_64 and -m elf_i386 link dynamic programs through clang's
driver: PIEs and position-dependent executables against the host's shared C
(and C++) library, lazy and "-z now" PLTs, IBT PLTs, copy relocations,
IFUNCs (an exported one of a position-dependent executable written as
the function at its PLT entry; pointers to one in a PIE's data; one
address per IFUNC from data, code and the GOT, also behind IBT PLTs), absolute
symbols in a PIE's data, static PIEs, every TLS model, C++ and sqlite.  Each runs natively and prints what
its ld.lld twin prints; llvm-readelf --all reads every output without a
warning."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

PIE, PDE = ['-fPIE'], ['-fno-pic', '-fno-pie']
TLS_MODELS = ['global-dynamic', 'local-dynamic', 'initial-exec', 'local-exec']

# Undefined weak symbols no library defines: the tests of their addresses
# see 0 and nothing is called or read through them.
UNDEFWEAK = lp.Program('undefweak', 'c', [('undefweak.c', r'''
#include <stdio.h>
extern void weak_fn(void) __attribute__((weak));
extern int weak_data __attribute__((weak));
void (*const weak_ptr)(void) = weak_fn;
int main(void) {
  if (&weak_fn) weak_fn();
  if (&weak_data) weak_data++;
  printf("fn %d data %d ptr %d\n", &weak_fn != 0, &weak_data != 0, weak_ptr != 0);
  return weak_ptr != 0;
}
''')])

# The address of an absolute symbol (the same wherever the program is
# loaded: no dynamic relocation), in data and loaded from the GOT by code
# (the load becomes an immediate), and data that holds the address of an
# IFUNC of the program (its resolver's choice).
ABSOLUTE_IFUNC = lp.Program('absifunc', 'c', [('absifunc.c', r'''
#include <stdio.h>
__asm__(".globl fixed_value\n.set fixed_value, 0x1234");
extern char fixed_value[];
char *const fixed_ptr = fixed_value;
static int triple(int x) { return 3 * x; }
static int (*choose(void))(int) { return triple; }
int tripled(int) __attribute__((ifunc("choose")));
int (*tripled_ptr)(int) = tripled;
int main(void) {
  printf("fixed %#lx %#lx ifunc %d\n", (unsigned long)fixed_ptr, (unsigned long)fixed_value, tripled_ptr(5));
  return 0;
}
''')])

# One address per function: an IFUNC's address taken in data, PC-relatively
# in code and loaded from the GOT compares equal in every kind of link (in
# a PIE the PLT entry is that address); an exported and a static one.
IFUNC_EQUALITY_COMMON = r"""
#include <stdio.h>
static int one(void) { return 1; }
static int (*pick(void))(void) { return one; }
int f(void) __attribute__((ifunc("pick")));
static int g(void) __attribute__((ifunc("pick")));
int (*fp)(void) = f;
int (*gp)(void) = g;
__attribute__((noinline)) int (*code_f(void))(void) { return f; }
__attribute__((noinline)) int (*code_g(void))(void) { return g; }
"""
IFUNC_EQUALITY = lp.Program('ifunceq', 'c', [('ifunceq.c', IFUNC_EQUALITY_COMMON + r"""
__attribute__((noinline)) int (*got_f(void))(void) {
  int (*r)(void);
  __asm__("movq f@GOTPCREL(%%rip), %0" : "=r"(r));
  return r;
}
int main(void) {
  printf("f %d %d %d g %d calls %d %d %d\n", fp == code_f(), code_f() == got_f(), fp == f, gp == code_g(),
         fp() + gp(), got_f()(), code_g()());
  return 0;
}
""")])

# The same for i386, whose code loads an exported function's address from
# the GOT by itself (-fPIC).
IFUNC_EQUALITY_32 = lp.Program('ifunceq32', 'c', [('ifunceq32.c', IFUNC_EQUALITY_COMMON + r"""
int main(void) {
  printf("f %d %d g %d calls %d %d\n", fp == code_f(), fp == f, gp == code_g(), fp() + gp(), code_g()());
  return 0;
}
""")])

# (tag, program, compiler code options, driver options)
ROWS = [
    ('-pie', lp.C_STDIO, PIE, []),
    ('-pde', lp.C_STDIO, PDE, ['-no-pie']),
    ('-now', lp.C_STDIO, PIE, ['-Wl,-z,now']),
    ('-pde-now', lp.C_MISC, PDE, ['-no-pie', '-Wl,-z,now']),
    ('-norelro', lp.C_MISC, PIE, ['-Wl,-z,norelro']),
    ('-sysv', lp.C_MISC, PDE, ['-no-pie', '-Wl,--hash-style=sysv']),
    ('-ifunc', lp.C_IFUNC, PIE, []),
    ('-ifunc-pde', lp.C_IFUNC, PDE, ['-no-pie']),
    ('-cxx', lp.CXX_BASIC, PIE, []),
    ('-cxx-pde', lp.CXX_BASIC, PDE, ['-no-pie']),
    ('-sqlite', lp.SQLITE, PIE, []),
    # IBT PLT entries (.plt.sec) and the property notes; ld.lld only warns
    # about the keywords and links the plain form.
    ('-ibt', lp.CXX_BASIC, PIE, ['-Wl,-z,ibt,-z,shstk']),
    ('-ibt-pde-now', lp.C_MISC, PDE, ['-no-pie', '-Wl,-z,ibt,-z,now']),
    ('-pie', UNDEFWEAK, PIE, []),
    ('-pde', UNDEFWEAK, PDE, ['-no-pie']),
    ('-pie', ABSOLUTE_IFUNC, PIE, []),
    ('-static-pie', ABSOLUTE_IFUNC, PIE, ['-static-pie']),
    # The C library's own absolute symbols (locale usage flags) in its data.
    ('-static-pie', lp.C_STDIO, PIE, ['-static-pie']),
    ('-pie', IFUNC_EQUALITY, PIE, []),
    ('-pde', IFUNC_EQUALITY, PDE, ['-no-pie']),
    ('-static-pie', IFUNC_EQUALITY, PIE, ['-static-pie']),
    # IFUNCs called through .plt.sec entries.
    ('-ibt', IFUNC_EQUALITY, PIE, ['-Wl,-z,ibt,-z,shstk']),
    ('-ibt-pde-now', IFUNC_EQUALITY, PDE, ['-no-pie', '-Wl,-z,ibt,-z,now']),
    ('-ibt-static-pie', IFUNC_EQUALITY, PIE, ['-static-pie', '-Wl,-z,ibt']),
]
for model in TLS_MODELS:
    ROWS.append(('-' + model, lp.C_TLS, PIE + ['-ftls-model=' + model], []))
    ROWS.append(('-pde-' + model, lp.C_TLS, PDE + ['-ftls-model=' + model], ['-no-pie']))

TARGETS = ['x86_64', 'i386']


def code_for(target, prog, code):
    # An i386 PIE reaches an IFUNC only through a PLT entry that needs the
    # GOT in %ebx: its callers must be PIC code (a plain call is refused,
    # below).
    if target == 'i386' and prog in (lp.C_IFUNC, IFUNC_EQUALITY_32) and code == PIE:
        return ['-fPIC']
    return code


def check_ifunc_refusal(d):
    """A position-dependent call to an IFUNC in an i386 PIE is refused."""
    objs = lp.build(d, lp.C_IFUNC, target='i386', code=PIE, tag='-refused')
    r = lp.driver_link(lp.C_IFUNC, objs, os.path.join(d, 'refused'), tt.TARQ, (), 'i386')
    want = "unsupported non-PIC call to IFUNC `chosen'"
    if r.returncode == 0 or want not in r.stderr:
        return 'i386 PIE with a plain call to an IFUNC: status %d, want the message %r\n%s' % (
            r.returncode, want, r.stderr[-1500:])
    return None


def check_pde_ifunc_symbol(d, target):
    """An exported IFUNC of a position-dependent executable is, in both
    symbol tables, a function of size 0 at its PLT entry (every caller,
    the libraries among them, reaches it there), and the map file names
    it as resolved within the output."""
    objs = lp.build(d, lp.C_IFUNC, target=target, code=PDE, tag='-export-' + target)
    exe = os.path.join(d, 'ifunc-export-' + target)
    map_file = exe + '.map'
    r = lp.driver_link(lp.C_IFUNC, objs, exe, tt.TARQ, ('-no-pie', '-Wl,--export-dynamic', '-Wl,-Map=' + map_file),
                       target)
    if r.returncode != 0:
        return '%s exported IFUNC: link failed: %s' % (target, r.stderr[-1500:])
    got = lp.run_dynamic(exe, lp.C_IFUNC, None, target)
    if got.returncode != 0 or 'chosen 2 (nil)' not in got.stdout:
        return '%s exported IFUNC: status %d\n%s%s' % (target, got.returncode, got.stdout, got.stderr[-1000:])
    text = tt.check([tt.LLVM_READELF, '-S', '-s', '--dyn-syms', '-W', exe]).stdout
    plts = {int(m.group(1)): (int(m.group(2), 16), int(m.group(3), 16))
            for m in re.finditer(r'\[\s*(\d+)\] \.plt(?:\.sec)?\s+PROGBITS\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)',
                                 text)}
    rows = re.findall(r'^\s*\d+: ([0-9a-f]+)\s+(\d+) (\w+)\s+GLOBAL\s+\w+\s+(\d+) chosen$', text, re.M)
    if len(rows) != 2 or any(size != '0' or kind != 'FUNC' or int(ndx) not in plts or
                             not plts[int(ndx)][0] <= int(value, 16) < sum(plts[int(ndx)]) for value, size, kind, ndx in rows):
        return '%s exported IFUNC: symbols %s, PLT sections %s' % (target, rows, plts)
    if "Local IFUNC function `chosen' in " not in open(map_file).read():
        return '%s exported IFUNC: the map file does not name chosen' % target
    return None


def weak_relocations(path):
    """The dynamic relocation types naming the weak symbols, sorted."""
    out = tt.check([tt.LLVM_READELF, '-r', '-W', path]).stdout
    return sorted(m.group(1) for m in re.finditer(r'^[0-9a-f]+\s+[0-9a-f]+\s+(R_\w+)\s+[0-9a-f]+\s+weak_\w+', out, re.M))


def llvm_readelf_warnings(path):
    r = tt.run([tt.LLVM_READELF, '--all', path], errors='replace')
    if r.returncode != 0 or 'warning' in r.stderr:
        return 'llvm-readelf --all: status %d\n%s' % (r.returncode, r.stderr[-1500:])
    return None


def main():
    only = sys.argv[1:]
    failures = []
    with tt.tempdir() as d:
        for target in TARGETS:
            for tag, prog, code, options in ROWS:
                if only and (prog.name + tag + '-' + target) not in only:
                    continue
                if target == 'i386' and prog is IFUNC_EQUALITY:
                    prog = IFUNC_EQUALITY_32  # the other's GOT load is x86-64 code
                if target == 'i386' and '-static-pie' in options:
                    continue  # ld.lld's i386 static PIE crashes at its start: no twin
                try:
                    ours, twin = lp.check_dynamic(d, prog, tt.TARQ, code_for(target, prog, code), options, tag,
                                                  target=target)
                    problem = llvm_readelf_warnings(ours)
                    # The x86-64 PIE's relocations against the weak symbols are
                    # ld.lld's; the other rows only run like their twins (a PDE
                    # and an i386 PIE reach 0 without ld.lld's JUMP_SLOT).
                    if (not problem and prog is UNDEFWEAK and code == PIE and target == 'x86_64' and
                            weak_relocations(ours) != weak_relocations(twin)):
                        problem = 'relocations of the weak symbols %s, ld.lld %s' % (
                            weak_relocations(ours), weak_relocations(twin))
                    if problem:
                        failures.append('%s%s-%s: %s' % (prog.name, tag, target, problem))
                except (AssertionError, RuntimeError) as e:
                    failures.append(str(e))
        if not only:
            for problem in [check_ifunc_refusal(d)] + [check_pde_ifunc_symbol(d, t) for t in TARGETS]:
                if problem:
                    failures.append(problem)
    assert not failures, '\n\n'.join(failures)
    print('x86 dynamic programs ok')


main()
