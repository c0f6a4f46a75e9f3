"""Unwind tables in static links through the library (the test driver asks
for .eh_frame_hdr as a compiler driver does).

The C++ program of the corpus: its .eh_frame holds as many CIEs and FDEs as
the ld.lld twin's (equal CIEs kept once, FDEs of dropped COMDAT copies
gone), one terminator, at the end; PT_GNU_EH_FRAME covers .eh_frame_hdr,
whose search table, read by llvm-readelf, has one row per FDE that
llvm-dwarfdump finds, sorted by address, each naming its FDE.

Malformed .eh_frame records (a length or CIE pointer past the section, a
CIE version or augmentation letter that is not known, an unknown
call-frame instruction) are reported, the section is copied unedited and
the header carries no table; the link still succeeds."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp
from eh_frames import frames, section

DRIVER = os.path.join(tt.BUILD_DIR, 'tests', 'elf_link_driver')
def link(inputs, output):
    return tt.run([DRIVER, 'link', '-o', output] + inputs)


def contents(path, name):
    """The bytes of section NAME, from llvm-readelf's hex dump."""
    data = b''
    for line in tt.check([tt.LLVM_READELF, '-x', name, path]).stdout.splitlines():
        m = re.match(r'\s*0x[0-9a-f]+ ((?:[0-9a-f]{2,8} ){1,4})', line + ' ')
        if m:
            data += bytes.fromhex(''.join(m.group(1).split()))
    return data


def header(path):
    """The fields and rows of .eh_frame_hdr as llvm-readelf reads them."""
    out = tt.check([tt.LLVM_READELF, '--unwind', path]).stdout
    fields = dict(re.findall(r'^\s+(eh_frame_ptr|fde_count|fde_count_enc|table_enc): (0x[0-9a-f]+|\d+)', out, re.M))
    rows = [(int(a, 16), int(b, 16)) for a, b in
            re.findall(r'initial_location: (0x[0-9a-f]+)\s+address: (0x[0-9a-f]+)', out)]
    return fields, rows


with tt.tempdir() as d:
    lp.check(d, lp.CXX_BASIC, link)
    ours, twin = lp.outputs(d, lp.CXX_BASIC)
    cies, fdes, zeros = frames(ours)
    twin_cies, twin_fdes, _ = frames(twin)
    assert (cies, len(fdes)) == (twin_cies, len(twin_fdes)), ((cies, len(fdes)), (twin_cies, len(twin_fdes)))
    eh_addr, eh_size = section(ours, '.eh_frame')
    assert zeros == [eh_size - 4] or (len(zeros) == 1 and zeros[0] >= eh_size - 8), (zeros, eh_size)

    hdr_addr, hdr_size = section(ours, '.eh_frame_hdr')
    phdrs = tt.check([tt.LLVM_READELF, '-l', '-W', ours]).stdout
    seg = [l.split() for l in phdrs.splitlines() if l.strip().startswith('GNU_EH_FRAME')]
    assert seg and int(seg[0][2], 16) == hdr_addr and int(seg[0][5], 16) == hdr_size, (seg, hdr_addr)
    fields, rows = header(ours)
    assert int(fields['eh_frame_ptr'], 16) == eh_addr, fields
    assert int(fields['fde_count']) == len(fdes) == len(rows), (fields, len(fdes), len(rows))
    assert rows == sorted(fdes), [r for r in zip(rows, sorted(fdes)) if r[0] != r[1]][:5]
    assert hdr_size == 12 + 8 * len(rows), hdr_size

    # Malformed records, one fault per row.
    CIE = '''
cie:
  .word cie_end - cie - 4
  .word 0
  .byte {version}
  .asciz "{aug}"
  .uleb128 4
  .sleb128 -8
  .byte 30
  .uleb128 1
  .byte 0x1b
  .byte 0x0c, 31, 0
  .p2align 2
cie_end:
later:
  .word later_end - later - 4
  .word later + 4 - cie
  .word _start + 8 - .
  .word 4
  .uleb128 0
  .p2align 2
later_end:
fde:
  .word {fde_len}
  .word {cie_ptr}
  .word _start - .
  .word 8
  .uleb128 0
  .byte {insn}, 0, 0
  .p2align 2
fde_end:
  .word 0
'''
    good = dict(version=1, aug='zR', fde_len='fde_end - fde - 4', cie_ptr='fde + 4 - cie', insn='0x0e, 16')
    rows = [
        ('well formed', {}),
        ('FDE length past the section', dict(fde_len='0x1000')),
        ('CIE pointer before the section', dict(cie_ptr='0x1000')),
        ('CIE pointer at the FDE itself', dict(cie_ptr='4')),
        ('CIE version 2', dict(version=2)),
        ('unknown augmentation letter', dict(aug='zQ')),
        ('unknown call-frame instruction', dict(insn='0x3f')),
        ('instruction operand past the record', dict(insn='0x1d, 0')),
    ]
    tail_src = tt.write_file(d, 'tail.s', '.section .eh_frame,"a",%progbits\n.word 0\n')
    tail = os.path.join(d, 'tail.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', tail_src, '-o', tail])
    for name, change in rows:
        fields = dict(good, **change)
        src = tt.write_file(d, 'eh.s', '.text\n.globl _start\n_start:\n  mov x0, #0\n  mov x8, #93\n  svc #0\n'
                            '.section .eh_frame,"a",%progbits\n' + CIE.format(**fields))
        obj = os.path.join(d, 'eh.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
        in_size = int([l.replace('[ ', '[').split() for l in
                       tt.check([tt.LLVM_READELF, '-S', '-W', obj]).stdout.splitlines()
                       if ' .eh_frame ' in l][0][5], 16)
        out = os.path.join(d, 'eh')
        # Each object ends its table; only the last terminator stays.
        r = link([obj, tail], out)
        assert r.returncode == 0, (name, r.stderr)
        refused = 'no .eh_frame_hdr table will be created' in r.stderr
        hdr = contents(out, '.eh_frame_hdr')
        if change:
            # No table: version 1, the .eh_frame pointer, count and table
            # encodings omitted.
            assert refused, (name, r.stderr)
            assert section(out, '.eh_frame')[1] == in_size + 4, (name, section(out, '.eh_frame'), in_size)
            assert hdr[:4] == bytes([1, 0x1b, 0xff, 0xff]) and len(hdr) == 8, (name, hdr.hex())
        else:
            assert not refused, (name, r.stderr)
            _, hdr_rows = header(out)
            # The FDE of the later code comes first in .eh_frame, second in the table.
            text = section(out, '.text')[0]
            assert [r[0] for r in hdr_rows] == [text, text + 8], (name, hdr_rows)
            _, _, zeros = frames(out)
            assert zeros == [section(out, '.eh_frame')[1] - 4], (name, zeros)
        assert tt.qemu_run(out).returncode == 0, name

    # Hostile variants of an object with unwind tables, each linked whole.
    hostile = tt.write_file(d, 'unwind.c', 'int g(int); int f(int x) { return g(x) + 1; }\n'
                                           'int g(int y) { return y * 3; } void _start(void) { f(2); }\n')
    obj = os.path.join(d, 'unwind.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-fno-pic', '-c', hostile, '-o', obj])
    r = tt.run([DRIVER, 'hostile-link', obj])
    assert r.returncode == 0, r.stderr[-3000:]
print('elf link eh_frame ok')
