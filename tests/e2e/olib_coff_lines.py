"""Source positions of PE images: the object-file library's nearest line
for addresses of an lld-link image with DWARF, compared with
llvm-addr2line's.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

ADDR2LINE = os.path.join(tt.BUILD_DIR, 'tests', 'olib_addr2line')
expect = pc.expect
failures = pc.failures
LLVM_ADDR2LINE = tt.tool('llvm-addr2line-14', 'llvm-addr2line')
DWARF_SOURCE = r"""int g;
static int helper(int x) {
  return x * 3 + g;
}
int compute(int n) {
  int s = 0;
  for (int i = 0; i < n; i++)
    s += helper(i);
  return s;
}
int other(void) { return compute(4) + 1; }
"""


def answers(cmd, count):
    r = tt.run(cmd)
    if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
        failures.append('%s: status %d\n%s' % (' '.join(cmd), r.returncode, r.stderr[-2000:]))
        return [None] * count
    lines = r.stdout.splitlines()
    return [(lines[2 * i], lines[2 * i + 1]) for i in range(min(count, len(lines) // 2))]


def normalised(ours, ref):
    """llvm-addr2line names functions from the symbol table: padding between
    functions (outside every DWARF function range, where the library names
    no function) takes the symbol before it."""
    out = []
    for o, r in zip(ours, ref):
        if o is not None and r is not None and o[0] == '??' and o[1] == r[1]:
            r = o
        out.append(r)
    return out


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'd.c', DWARF_SOURCE)
        obj = os.path.join(d, 'x86_64-w64-windows-gnu.obj')
        tt.check([tt.CLANG, '--target=x86_64-w64-windows-gnu', '-g', '-O0', '-c', src, '-o', obj])
        dll = os.path.join(d, 'd.dll')
        tt.check([pf.LLD_LINK, '/dll', '/noentry', '/debug:dwarf', '/out:' + dll,
                  obj])
        addresses = ['%#x' % a for a in range(0x180001000, 0x180001080, 6)]
        ours = answers([ADDR2LINE, '-e', dll] + addresses, len(addresses))
        ref = answers([LLVM_ADDR2LINE, '-f', '-e', dll] + addresses, len(addresses))
        expect('image DWARF answers', ours, normalised(ours, ref))
    pc.finish()

main()
