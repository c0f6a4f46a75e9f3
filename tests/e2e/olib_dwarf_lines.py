"""Source positions from the library's nearest-line lookup against
llvm-addr2line -f -i: every instruction address of C and C++ objects built by
clang with DWARF 4 and 5 at -O0 and -O2 (inlined code included), of a static
executable linked by ld.lld from them, and of kiv -g objects (DWARF 3 and 5
line tables); relocatable objects need their debug sections relocated.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ADDR2LINE = os.path.join(tt.BUILD_DIR, 'tests', 'olib_addr2line')
LLVM_ADDR2LINE = tt.tool('llvm-addr2line-14', 'llvm-addr2line')
CLANGXX = tt.tool('clang++-14', 'clang++')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []
compared = 0

C_SOURCE = r'''
#include <stdio.h>
static inline int sq(int x) { return x * x + 3; }
__attribute__((always_inline)) static inline int cube(int x) {
  return sq(x) * x;
}
int counter;
int foo(int a) {
  int r = 0;
  for (int i = 0; i < a; i++)
    r += cube(i) ^ (r >> 2);
  return r + counter;
}
static int helper(int v) { return v > 3 ? foo(v - 1) : v; }
int main(int argc, char **argv) {
  (void)argv;
  printf("%d\n", helper(argc + 4));
  return 0;
}
'''

CXX_SOURCE = r'''
namespace ns {
struct Box { int v; int get() const { return v * 2; } };
template <typename T> T twice(T x) { return x + x; }
}
int use(int q) { ns::Box b{q}; return ns::twice(b.get()) + ns::twice<long>(q); }
'''

ASM_SOURCE = '''
  .text
  .globl f1
  .type f1, %function
f1:
  mov x0, #1
  add x0, x0, #2

  bl elsewhere
  ret
  .size f1, .-f1
  .globl f2
  .type f2, %function
f2:
  nop
  b f1
  .size f2, .-f2
'''


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def normalise(text):
    """A row of line 0 counts as no line for the library, which then takes
    the file from the symbol table (or none) where llvm-addr2line keeps the
    row's file, so frames of line 0 compare without their file."""
    return [':0' if line.endswith(':0') else line for line in text.splitlines()]


def text_range(path, symbol=None):
    """[start, end) of .text in an object, or of a function in an executable."""
    if symbol is None:
        out = tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout
        for line in out.splitlines():
            fields = line.replace('[', ' ').replace(']', ' ').split()
            if len(fields) > 5 and fields[1] == '.text':
                return 0, int(fields[5], 16)
        raise RuntimeError('no .text in ' + path)
    out = tt.check([tt.LLVM_NM, '-S', path]).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) == 4 and fields[3] == symbol:
            start = int(fields[0], 16)
            return start, start + int(fields[1], 16)
    raise RuntimeError('no symbol %s in %s' % (symbol, path))


def compare(row, path, start, end):
    global compared
    addrs = ['0x%x' % a for a in range(start, end, 4)]
    ours = subprocess.run([ADDR2LINE, '-i', '-e', path] + addrs, capture_output=True, text=True, errors='replace', env=ENV,
                          timeout=300)
    if ours.returncode != 0 or 'ERROR' in ours.stderr:
        fail('%s: olib_addr2line failed: %s' % (row, ours.stderr[-2000:]))
        return
    ref = tt.check([LLVM_ADDR2LINE, '-f', '-i', '-e', path] + addrs).stdout
    got, want = normalise(ours.stdout), normalise(ref)
    if not any(l.endswith(tuple(':%d' % n for n in range(1, 40))) for l in want):
        fail('%s: the reference found no line at all' % row)
        return
    if got != want:
        for i, (g, w) in enumerate(zip(got, want)):
            if g != w:
                fail('%s: line %d: got %r, llvm-addr2line %r\n%s\n%s' % (row, i, g, w, got[max(0, i - 6):i + 4],
                                                                         want[max(0, i - 6):i + 4]))
                break
        else:
            fail('%s: %d lines, llvm-addr2line %d' % (row, len(got), len(want)))
        return
    compared += len(addrs)


def main():
    with tt.tempdir() as d:
        c = tt.write_file(d, 'prog.c', C_SOURCE)
        cxx = tt.write_file(d, 'box.cc', CXX_SOURCE)
        objects = {}
        for version in (4, 5):
            for opt in ('-O0', '-O2'):
                name = 'prog%d%s' % (version, opt)
                obj = os.path.join(d, name + '.o')
                tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-g', '-gdwarf-%d' % version, opt, c,
                          '-o', obj])
                objects[name] = obj
                compare('C object, DWARF %d %s' % (version, opt), obj, *text_range(obj))
            obj = os.path.join(d, 'box%d.o' % version)
            tt.check([CLANGXX, '--target=aarch64-linux-gnu', '-c', '-g', '-gdwarf-%d' % version, '-O1',
                      '-fno-exceptions', cxx, '-o', obj])
            compare('C++ object, DWARF %d' % version, obj, *text_range(obj))

        for version in (4, 5):
            exe = os.path.join(d, 'prog%d' % version)
            tt.static_link_ref([objects['prog%d-O2' % version]], exe)
            for fn in ('main', 'foo'):
                compare('executable, DWARF %d, %s' % (version, fn), exe, *text_range(exe, fn))

        for args, row in (((), 'kiv -g'), (('--gdwarf-5',), 'kiv --gdwarf-5')):
            r, obj = tt.kiv_assemble(ASM_SOURCE, d, 'asm' + str(len(args)), ('-g',) + args)
            if r.returncode != 0:
                fail('%s: kiv failed: %s' % (row, r.stderr))
                continue
            compare(row, obj, *text_range(obj))

    if compared == 0:
        fail('nothing was compared')
    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok: %d addresses agree with llvm-addr2line' % compared)


main()
