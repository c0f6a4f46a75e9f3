"""Output sections take the ELF data of their first input section when tarq
makes them: the input's section type over the one a name would give (a
note under a plain name, data under a .note name), and the link-order flag
with its link to the section ordered by.  Types, flags and links are
compared with an ld.lld twin of the same link."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SOURCE = '''
.text
.globl _start
_start:
  mov x0, #0
  mov x8, #93
  svc #0
.section .text.foo,"ax",%progbits
foo: ret
.section mynote,"a",%note
.p2align 2
.word 4, 4, 1
.asciz "abc"
.section .note.custom,"a",%progbits
.word 7
.section meta,"ao",%progbits,.text.foo
.quad foo
'''


def sections(path):
    """name -> (type, flags, name of the linked section)."""
    rows = {}
    for line in tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout.splitlines():
        parts = line.replace('[ ', '[').split()
        if len(parts) >= 10 and parts[0].startswith('[') and parts[0][1:-1].isdigit():
            rows[int(parts[0][1:-1])] = parts
    names = {i: p[1] for i, p in rows.items()}
    out = {}
    for p in rows.values():
        flags = p[7] if len(p) == 11 else ''
        link = int(p[-3])
        out[p[1]] = (p[2], flags, names.get(link) if link else None)
    return out


with tt.tempdir() as d:
    src = tt.write_file(d, 't.s', SOURCE)
    obj = os.path.join(d, 't.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
    ours, twin = os.path.join(d, 'ours'), os.path.join(d, 'twin')
    r = tt.run([tt.TARQ, '-static', '-o', ours, obj])
    assert r.returncode == 0, r.stderr
    tt.check([tt.LD_LLD, '-static', '-o', twin, obj])
    got, want = sections(ours), sections(twin)
    for name in ('mynote', '.note.custom', 'meta'):
        assert got.get(name) == want.get(name), (name, got.get(name), want.get(name))
print('elf copy private ok')
