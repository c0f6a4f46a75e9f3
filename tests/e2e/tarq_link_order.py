"""Sections linked to others (the "o" flag, SHF_LINK_ORDER) in tarq links:
they are laid out in the order of the sections they link to, not in input
order, and a section linked to a discarded one is discarded with it.  Each
row links the same clang-assembled objects and script with tarq and with
ld.lld and compares the addresses of the symbols that mark each piece, and
which of them are left.
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

# One function and one metadata piece linked to it per name.
PIECE = '''
  .section .text.%(n)s,"ax",%%progbits
  .globl f_%(n)s
f_%(n)s:
  ret
  .section .meta,"ao",%%progbits,.text.%(n)s,unique,%(u)d
  .globl m_%(n)s
m_%(n)s:
  .quad f_%(n)s
'''

START = '''
  .text
  .globl _start
_start:
  ret
'''

# Objects: (file name, piece names in input order).  A piece of one object is
# linked to its own text only: the reordering comes from the script.
OBJECTS = [('a.s', ['x', 'y']), ('b.s', ['z', 'w'])]

# (row, script, symbols compared)
ROWS = [
    ('reversed text reorders the linked pieces',
     'SECTIONS { . = 0x10000; .text : { *(.text) *(.text.w) *(.text.z) *(.text.y) *(.text.x) } '
     '.meta : { *(.meta) } }',
     ['m_x', 'm_y', 'm_z', 'm_w']),
    ('interleaved text across objects',
     'SECTIONS { . = 0x10000; .text : { *(.text) *(.text.z) *(.text.x) *(.text.w) *(.text.y) } '
     '.meta : { *(.meta) } }',
     ['m_x', 'm_y', 'm_z', 'm_w']),
    ('a piece linked to a discarded section goes with it',
     'SECTIONS { . = 0x10000; .text : { *(.text) *(.text.x) *(.text.z) *(.text.w) } '
     '/DISCARD/ : { *(.text.y) } .meta : { *(.meta) } }',
     ['m_x', 'm_y', 'm_z', 'm_w']),
]


def symbols(path, names):
    """{name: address} of NAMES that the output defines."""
    found = {}
    for line in tt.check([tt.LLVM_NM, path]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] in names:
            found[parts[2]] = int(parts[0], 16)
    return found


def main():
    failures = []
    with tt.tempdir() as d:
        objs = []
        unique = 0
        for fname, pieces in OBJECTS:
            text = START if fname == 'a.s' else ''
            for n in pieces:
                unique += 1
                text += PIECE % {'n': n, 'u': unique}
            src = tt.write_file(d, fname, text)
            obj = src[:-2] + '.o'
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
            objs.append(obj)
        for row, script, names in ROWS:
            lds = tt.write_file(d, 'link.ld', script)
            ours, twin = os.path.join(d, 'ours'), os.path.join(d, 'twin')
            r = tt.run([tt.LD_LLD, '-o', twin, '-T', lds] + objs)
            if r.returncode != 0:
                failures.append('%s: ld.lld failed: %s' % (row, r.stderr))
                continue
            r = tt.run([tt.TARQ, '-o', ours, '-T', lds] + objs, env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0'))
            if r.returncode != 0:
                failures.append('%s: tarq failed (%d): %s' % (row, r.returncode, r.stderr))
                continue
            want, got = symbols(twin, names), symbols(ours, names)
            if not want:
                failures.append('%s: ld.lld output defines none of %s' % (row, names))
            elif got != want:
                failures.append('%s: symbol addresses differ\n  tarq:    %s\n  ld.lld: %s' % (
                    row, sorted(got.items(), key=lambda kv: kv[1]), sorted(want.items(), key=lambda kv: kv[1])))
    for f in failures:
        print('FAIL:', f)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
