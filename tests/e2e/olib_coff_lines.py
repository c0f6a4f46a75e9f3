"""Source positions of COFF objects: the object-file library's nearest line
for addresses of a COFF object with line-number records and of clang
objects with DWARF.

The line-number object is written byte by byte here (no tool writes COFF
line numbers any more): two files (".file" entries chained through their
values), two functions with their ".bf" line bases, a line entry before the
first function (dropped) and a query 0x100 and 0x101 bytes past the last
function; the addresses are asked in one run, out of order, so the lookup's
cache is used and reset; the object written back through the library
answers the same. The expected answers follow the records: line =
entry line + line base - 1, the file whose first symbol lies closest below
the address. DWARF answers of x86-64 and i386 objects and of an lld-link
image are compared with llvm-addr2line's.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

ADDR2LINE = os.path.join(tt.BUILD_DIR, 'tests', 'olib_addr2line')
expect = pc.expect
failures = pc.failures
LLVM_ADDR2LINE = tt.tool('llvm-addr2line-14', 'llvm-addr2line')
def sym(name, value, scnum, typ, sclass, numaux):
    return struct.pack('<8sIhHBB', name.encode(), value, scnum, typ, sclass, numaux)


def line_object():
    text_size = 0x400
    lines = [(5, 7),                                  # before any function: dropped
             (2, 0), (0x10, 2), (0x20, 3), (0x40, 5),  # func1, line base 10
             (8, 0), (0x210, 2), (0x220, 4)]           # func2, line base 40
    syms = [sym('.file', 6, -2, 0, 103, 1), struct.pack('<18s', b'a.c'),
            sym('func1', 0, 1, 0x20, 2, 1), struct.pack('<IIIIH', 0, 0x100, 0, 0, 0),
            sym('.bf', 0, 1, 0, 101, 1), struct.pack('<IHH10s', 0, 10, 0, b''),
            sym('.file', 0, -2, 0, 103, 1), struct.pack('<18s', b'b.c'),
            sym('func2', 0x200, 1, 0x20, 2, 1), struct.pack('<IIIIH', 0, 0x100, 0, 0, 0),
            sym('.bf', 0x200, 1, 0, 101, 1), struct.pack('<IHH10s', 0, 40, 0, b'')]
    data_pos = 20 + 40
    line_pos = data_pos + text_size
    sym_pos = line_pos + 6 * len(lines)
    header = struct.pack('<HHIIIHH', 0x8664, 1, 0, sym_pos, len(syms), 0, 0)
    section = struct.pack('<8sIIIIIIHHI', b'.text', 0, 0, text_size, data_pos, 0, line_pos, 0, len(lines),
                          0x60500020)
    body = b'\xc3' * text_size + b''.join(struct.pack('<IH', a, n) for a, n in lines)
    return header + section + body + b''.join(syms) + struct.pack('<I', 4)


# Runs of (address, function, file, line), each run asked in this order.
# A query past the last function comes first in its run: a walk that
# starts from the cache of an earlier query in that function knows no
# function value.
LINE_RUNS = [[
    (0x301, '??', 'b.c', 0),       # 0x101 past the last function: no function, no line
    (0x15, 'func1', 'a.c', 11),
    (0x0, 'func1', 'a.c', 10),
    (0x45, 'func1', 'a.c', 14),
    (0x1ff, 'func1', 'a.c', 14),
    (0x205, 'func2', 'b.c', 40),
    (0x225, 'func2', 'b.c', 43),
    (0x300, 'func2', 'b.c', 43),   # 0x100 past it: still it
    (0x15, 'func1', 'a.c', 11),    # back below the cached address
], [
    (0x300, 'func2', 'b.c', 43),   # 0x100 past the last function, asked first
]]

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


def normalised(ours, ref, strip_underscore):
    """llvm-addr2line names functions from the symbol table: i386 names
    carry their leading underscore, and padding between functions (outside
    every DWARF function range, where the library names no function) takes
    the symbol before it."""
    out = []
    for o, r in zip(ours, ref):
        if r is not None and strip_underscore and r[0].startswith('_'):
            r = (r[0][1:], r[1])
        if o is not None and r is not None and o[0] == '??' and o[1] == r[1]:
            r = o
        out.append(r)
    return out


def main():
    with tt.tempdir() as d:
        obj = os.path.join(d, 'lines.obj')
        with open(obj, 'wb') as f:
            f.write(line_object())
        # The object written back by the library carries the same records.
        copy = os.path.join(d, 'lines-copy.obj')
        r = tt.run([pc.PE_DUMP, 'copy', obj, copy])
        if r.returncode != 0 or r.stderr.strip():
            failures.append('copy of the line-number object: status %d\n%s' % (r.returncode, r.stderr[-2000:]))
        for path in (obj, copy):
            for rows in LINE_RUNS:
                got = answers([ADDR2LINE, '-e', path] + ['%#x' % r[0] for r in rows], len(rows))
                for row, ours in zip(rows, got):
                    expect('%s: line records at %#x' % (os.path.basename(path), row[0]), ours,
                           (row[1], '%s:%d' % (row[2], row[3])))
                expect('%s: line records answered' % os.path.basename(path), len(got), len(rows))
        src = tt.write_file(d, 'd.c', DWARF_SOURCE)
        for triple in ('x86_64-w64-windows-gnu', 'i686-w64-windows-gnu'):
            out = os.path.join(d, triple + '.obj')
            tt.check([tt.CLANG, '--target=' + triple, '-g', '-O0', '-c', src, '-o', out])
            addresses = ['%#x' % a for a in range(0, 0x80, 6)]
            ref = answers([LLVM_ADDR2LINE, '-f', '-e', out] + addresses, len(addresses))
            ours = answers([ADDR2LINE, '-e', out] + addresses, len(addresses))
            expect('%s DWARF answers' % triple, ours, normalised(ours, ref, triple.startswith('i686')))
        dll = os.path.join(d, 'd.dll')
        tt.check([pf.LLD_LINK, '/dll', '/noentry', '/debug:dwarf', '/out:' + dll,
                  os.path.join(d, 'x86_64-w64-windows-gnu.obj')])
        addresses = ['%#x' % a for a in range(0x180001000, 0x180001080, 6)]
        ours = answers([ADDR2LINE, '-e', dll] + addresses, len(addresses))
        ref = answers([LLVM_ADDR2LINE, '-f', '-e', dll] + addresses, len(addresses))
        expect('image DWARF answers', ours, normalised(ours, ref, False))
    pc.finish()

main()
