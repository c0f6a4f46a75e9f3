"""Archive members the ELF linker loads, compared with ld.lld's --why-extract
for the same inputs: a small archive whose members need several passes, a
weak reference that must load nothing, and the static C link of the crt
files with libc.a, libgcc.a and libgcc_eh.a in a group.  The members
(ARCHIVE(MEMBER) and the symbol that pulled each) must be the same sets.

Then hostile inputs: every prefix and word-corrupted copies of a test
object and of a small archive are loaded by the test driver in one
process, each in a link of its own, and must end cleanly (the suite runs
under the sanitizers)."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DRIVER = os.path.join(tt.BUILD_DIR, 'tests', 'elf_link_driver')
LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')


def ours(inputs):
    r = tt.run([DRIVER, 'why-extract'] + inputs)
    assert r.returncode == 0, (inputs, r.stderr[-3000:])
    return {tuple(l.split('\t')) for l in r.stdout.splitlines()}


def lld(d, inputs, entry='main'):
    out = os.path.join(d, 'why.txt')
    tt.check([tt.LD_LLD, '-static', '-e', entry, '--why-extract=' + out, '-o', os.path.join(d, 'lld.out')] +
             inputs)
    lines = open(out).read().splitlines()[1:]
    # lld names the referencing file too; the member and symbol are compared.
    return {(l.split('\t')[1], l.split('\t')[2]) for l in lines}


def members(pairs):
    return sorted({m for m, _ in pairs})


with tt.tempdir() as d:
    def cc(name, text, extra=()):
        src = tt.write_file(d, name + '.c', text)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', src, '-o', obj] + list(extra))
        return obj

    main = cc('main', 'extern int foo(void); extern int w(void) __attribute__((weak));\n'
                      'int main(void) { return foo() + (w ? w() : 0); }\n')
    a = cc('a', 'extern int bar(void); int foo(void) { return bar() + 1; }\n')
    b = cc('b', 'extern int baz; int bar(void) { return baz; }\n')
    c = cc('c', 'int baz = 41; int unused(void) { return 0; }\n')
    e = cc('e', 'int w(void) { return 7; }\n')
    lib = os.path.join(d, 'lib.a')
    # c and b come before a in the map: loading a needs b, and b needs c, in
    # later passes.
    tt.check([LLVM_AR, 'rcs', lib, c, b, e, a])

    got, want = ours([main, lib]), lld(d, [main, lib])
    assert got == want, (sorted(got), sorted(want))
    assert members(got) == [lib + '(a.o)', lib + '(b.o)', lib + '(c.o)'], members(got)

    # A weak reference alone loads nothing.
    weak_main = cc('weak_main', 'extern int w(void) __attribute__((weak));\n'
                                'int main(void) { return w ? w() : 0; }\n')
    assert ours([weak_main, lib]) == set() == lld(d, [weak_main, lib])

    # The static C link: crt files, then libc, libgcc and libgcc_eh as a group.
    hello = cc('hello', '#include <stdio.h>\n#include <string.h>\n#include <errno.h>\n'
                        '__thread int tv = 5;\n'
                        'int main(int argc, char **argv) { char buf[64]; memcpy(buf, argv[0], 3);\n'
                        '  errno = tv; printf("%s %d\\n", buf, errno); return 0; }\n')
    crt = lambda n: os.path.join(tt.AARCH64_LIBC_DIR, n)
    gcc = lambda n: os.path.join(tt.AARCH64_GCC_DIR, n)
    inputs = [crt('crt1.o'), crt('crti.o'), gcc('crtbeginT.o'), hello,
              '--start-group', crt('libc.a'), gcc('libgcc.a'), gcc('libgcc_eh.a'), '--end-group',
              gcc('crtend.o'), crt('crtn.o')]
    got = ours(inputs)
    want = lld(d, inputs, entry='_start')
    assert len(want) > 100, len(want)
    # The symbol that first pulled a member can differ with the order of the
    # search (lld resolves all archives at once); the member sets must not.
    assert members(got) == members(want), (sorted(set(members(got)) ^ set(members(want))))

    # Hostile inputs: an object with relocations, groups and TLS, and the
    # small archive.
    hostile_obj = cc('hostile', '__thread int t = 1; static int s; inline int f(int x) { return x + s; }\n'
                                'int g(int y) { return f(y) + t; }\n', ['-ffunction-sections'])
    small = os.path.join(d, 'small.a')
    tt.check([LLVM_AR, 'rcs', small, b, c])
    r = tt.run([DRIVER, 'hostile', hostile_obj, small])
    assert r.returncode == 0, (r.returncode, r.stderr[-3000:])
    runs = int(r.stdout.split()[0])
    assert runs > 5000, runs
print('elf link archives ok')
