"""AArch64 field patching against the reference linker: each row is one
instruction (or data word) against its own symbol, in a 16-byte slot of one
llvm-mc object linked by ld.lld with .text at a fixed address and each
symbol defined at the row's address; the test patcher applies the same
relocations through the library.  Where ld.lld writes a word, ours must be
the same and report ok; where ld.lld reports a value out of range or a
misaligned offset, ours must report overflow.  Branches out of range are not
rows: the reference links them through a veneer."""
import re
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile

PATCH = os.path.join(tt.BUILD_DIR, 'tests', 'aarch64_patch')
# High enough that the backward branch limits land on positive addresses
# (the reference sends a branch to a wrapped-around address through a veneer).
P = 0x10000000
# Rows where this system's range is narrower than the reference's: the
# same word, but ours reports overflow.  PREL32/PREL16 are checked signed
# only, ABS32/ABS16 unsigned only (the reference takes both readings).
STRICTER = 'stricter'
# Rows where this system writes its own word (given after the marker):
# MOVW_PREL_G3 chooses MOVZ or MOVN by the sign like the other PREL groups,
# where the reference keeps MOVZ with the top bits of a negative value.
OWN_WORD = 'own word'


def REL(x):
    """A symbol address relative to the row's own place."""
    return ('rel', x)


def address(row, i):
    a = row[2]
    return P + 16 * i + a[1] if isinstance(a, tuple) else a

# (row name, source line, symbol address[, STRICTER])
ROWS = [
    ('CALL26 forward limit', 'bl sym', REL(0x7fffffc)),
    ('JUMP26 backward', 'b sym', REL(-0x1234)),
    ('CONDBR19 limit', 'b.ne sym', REL(0xffffc)),
    ('CONDBR19 one past', 'b.ne sym', REL(0x100000)),
    ('CBZ', 'cbz x3, sym', REL(-0x40)),
    ('TSTBR14 limit', 'tbz x0, #5, sym', REL(0x7ffc)),
    ('TSTBR14 one past', 'tbnz w0, #5, sym', REL(0x8000)),
    ('LD_PREL_LO19', 'ldr x0, sym', REL(0x1000)),
    ('LD_PREL_LO19 misaligned', 'ldr x0, sym', REL(0x1002)),
    ('LD_PREL_LO19 one past', 'ldr w0, sym', REL(0x100000)),
    ('ADR_PREL_LO21 limit', 'adr x1, sym', REL(0xfffff)),
    ('ADR_PREL_LO21 one past', 'adr x1, sym', REL(0x100000)),
    ('ADR_PREL_PG_HI21', 'adrp x2, sym', 0x12345678),
    ('ADR_PREL_PG_HI21 backward', 'adrp x2, sym', 0x1000),
    ('ADR_PREL_PG_HI21 one past', 'adrp x2, sym', REL(0x100000000)),
    ('ADD_ABS_LO12_NC', 'add x0, x1, :lo12:sym', 0x12345678),
    ('LDST8', 'ldrb w0, [x1, :lo12:sym]', 0x12345677),
    ('LDST16', 'ldrh w0, [x1, :lo12:sym]', 0x12345676),
    ('LDST16 misaligned', 'ldrh w0, [x1, :lo12:sym]', 0x12345677),
    ('LDST32', 'ldr w0, [x1, :lo12:sym]', 0x12345674),
    ('LDST64', 'ldr x0, [x1, :lo12:sym]', 0x12345678),
    ('LDST64 misaligned', 'ldr x0, [x1, :lo12:sym]', 0x12345674),
    ('LDST128', 'ldr q0, [x1, :lo12:sym]', 0x12345670),
    ('LDST128 misaligned', 'ldr q0, [x1, :lo12:sym]', 0x12345678),
    ('MOVW_UABS_G0 limit', 'movz x0, #:abs_g0:sym', 0xffff),
    ('MOVW_UABS_G0 one past', 'movz x0, #:abs_g0:sym', 0x10000),
    ('MOVW_UABS_G0_NC', 'movk x0, #:abs_g0_nc:sym', 0x123456789abc),
    ('MOVW_UABS_G1', 'movz x0, #:abs_g1:sym', 0xfffffffe),
    ('MOVW_UABS_G1 one past', 'movz x0, #:abs_g1:sym', 0x100000000),
    ('MOVW_UABS_G1_NC', 'movk x0, #:abs_g1_nc:sym', 0x123456789abc),
    ('MOVW_UABS_G2', 'movz x0, #:abs_g2:sym', 0x123456789abc),
    ('MOVW_UABS_G2_NC', 'movk x0, #:abs_g2_nc:sym', 0x123456789abcdef0),
    ('MOVW_UABS_G3', 'movz x0, #:abs_g3:sym', 0x123456789abcdef0),
    ('MOVW_SABS_G0 positive', 'movz x0, #:abs_g0_s:sym', 0xffff),
    ('MOVW_SABS_G0 negative', 'movz x0, #:abs_g0_s:sym', 0xffffffffffff0000),
    ('MOVW_SABS_G0 one past', 'movz x0, #:abs_g0_s:sym', 0x10000),
    ('MOVW_SABS_G1 negative', 'movz x0, #:abs_g1_s:sym', 0xffffffff80000000),
    ('MOVW_SABS_G2', 'movz x0, #:abs_g2_s:sym', 0x7fff00000000),
    ('MOVW_PREL_G0', 'movz x0, #:prel_g0:sym', REL(-0x100)),
    ('MOVW_PREL_G0_NC', 'movk x0, #:prel_g0_nc:sym', REL(0x123456)),
    ('MOVW_PREL_G1', 'movz x0, #:prel_g1:sym', REL(0x12345678)),
    ('MOVW_PREL_G1 negative', 'movz x0, #:prel_g1:sym', REL(-0x12345678)),
    ('MOVW_PREL_G2', 'movz x0, #:prel_g2:sym', REL(0x123456789abc)),
    ('MOVW_PREL_G3', 'movz x0, #:prel_g3:sym', 0x123456789abcdef0),
    ('ABS64', '.xword sym', 0x123456789abcdef0),
    ('ABS32', '.word sym', 0xfffffff0),
    ('ABS32 one past', '.word sym', 0x100000000),
    ('ABS16', '.hword sym', 0xfff0),
    ('ABS16 one past', '.hword sym', 0x10000),
    ('PREL64', '.xword sym - .', 0x10),
    ('PREL32', '.word sym - .', REL(0x7ffffff0)),
    ('PREL32 one past', '.word sym - .', REL(0x80000000), STRICTER),
    ('PREL16', '.hword sym - .', REL(-0x8000)),
    ('PREL16 one past', '.hword sym - .', REL(0x8000), STRICTER),
    # Both extremes of every checked field and one step past each.
    ('CALL26 backward limit', 'bl sym', REL(-0x8000000)),
    ('JUMP26 forward limit', 'b sym', REL(0x7fffffc)),
    ('JUMP26 backward limit', 'b sym', REL(-0x8000000)),
    ('CONDBR19 backward limit', 'b.eq sym', REL(-0x100000)),
    ('CONDBR19 one past backward', 'b.eq sym', REL(-0x100004)),
    ('CBZ forward limit', 'cbnz w3, sym', REL(0xffffc)),
    ('CBZ one past', 'cbnz w3, sym', REL(0x100000)),
    ('CBZ backward limit', 'cbz x3, sym', REL(-0x100000)),
    ('CBZ one past backward', 'cbz x3, sym', REL(-0x100004)),
    ('TSTBR14 backward limit', 'tbz w0, #5, sym', REL(-0x8000)),
    ('TSTBR14 one past backward', 'tbz x0, #40, sym', REL(-0x8004)),
    ('TSTBR14 backward', 'tbnz x0, #63, sym', REL(-0x400)),
    ('LD_PREL_LO19 forward limit', 'ldr x0, sym', REL(0xffffc)),
    ('LD_PREL_LO19 backward limit', 'ldr q0, sym', REL(-0x100000)),
    ('LD_PREL_LO19 one past backward', 'ldr x0, sym', REL(-0x100004)),
    ('ADR_PREL_LO21 backward limit', 'adr x1, sym', REL(-0x100000)),
    ('ADR_PREL_LO21 one past backward', 'adr x1, sym', REL(-0x100001)),
    # Every row sits in the page at P: page distances are from that page.
    ('ADR_PREL_PG_HI21 forward limit', 'adrp x2, sym', P + 0xffffffff),
    ('ADR_PREL_PG_HI21 one past forward', 'adrp x2, sym', P + 0x100000000),
    ('ADR_PREL_PG_HI21 backward limit', 'adrp x2, sym', P - 0x100000000),
    ('ADR_PREL_PG_HI21 one past backward', 'adrp x2, sym', P - 0x100000001),
    ('ADR_PREL_PG_HI21_NC past the range', 'adrp x2, :pg_hi21_nc:sym', P + 0x100000000),
    ('MOVW_UABS_G0 zero', 'movz x0, #:abs_g0:sym', 0),
    ('MOVW_UABS_G0 negative', 'movz x0, #:abs_g0:sym', -1),
    ('MOVW_UABS_G1 limit', 'movz x0, #:abs_g1:sym', 0xffffffff),
    ('MOVW_UABS_G2 limit', 'movz x0, #:abs_g2:sym', 0xffffffffffff),
    ('MOVW_UABS_G2 one past', 'movz x0, #:abs_g2:sym', 0x1000000000000),
    ('MOVW_SABS_G0 one past negative', 'movz x0, #:abs_g0_s:sym', -0x10001),
    ('MOVW_SABS_G1 positive limit', 'movz x0, #:abs_g1_s:sym', 0xffffffff),
    ('MOVW_SABS_G1 one past', 'movz x0, #:abs_g1_s:sym', 0x100000000),
    ('MOVW_SABS_G1 negative limit', 'movz x0, #:abs_g1_s:sym', -0x100000000),
    ('MOVW_SABS_G1 one past negative', 'movz x0, #:abs_g1_s:sym', -0x100000001),
    ('MOVW_SABS_G2 positive limit', 'movz x0, #:abs_g2_s:sym', 0xffffffffffff),
    ('MOVW_SABS_G2 one past', 'movz x0, #:abs_g2_s:sym', 0x1000000000000),
    ('MOVW_SABS_G2 negative limit', 'movz x0, #:abs_g2_s:sym', -0x1000000000000),
    ('MOVW_SABS_G2 one past negative', 'movz x0, #:abs_g2_s:sym', -0x1000000000001),
    ('MOVW_PREL_G0 positive limit', 'movz x0, #:prel_g0:sym', REL(0xffff)),
    ('MOVW_PREL_G0 one past', 'movz x0, #:prel_g0:sym', REL(0x10000)),
    ('MOVW_PREL_G0 negative limit', 'movz x0, #:prel_g0:sym', REL(-0x10000)),
    ('MOVW_PREL_G0 one past negative', 'movz x0, #:prel_g0:sym', REL(-0x10001)),
    ('MOVW_PREL_G1 positive limit', 'movz x0, #:prel_g1:sym', REL(0xffffffff)),
    ('MOVW_PREL_G1 one past', 'movz x0, #:prel_g1:sym', REL(0x100000000)),
    ('MOVW_PREL_G1 negative limit', 'movz x0, #:prel_g1:sym', REL(-0x100000000)),
    ('MOVW_PREL_G1 one past negative', 'movz x0, #:prel_g1:sym', REL(-0x100000001)),
    ('MOVW_PREL_G1_NC', 'movk x0, #:prel_g1_nc:sym', REL(-0x123456789)),
    ('MOVW_PREL_G2 positive limit', 'movz x0, #:prel_g2:sym', REL(0xffffffffffff)),
    ('MOVW_PREL_G2 one past', 'movz x0, #:prel_g2:sym', REL(0x1000000000000)),
    ('MOVW_PREL_G2 negative limit', 'movz x0, #:prel_g2:sym', REL(-0x1000000000000)),
    ('MOVW_PREL_G2 one past negative', 'movz x0, #:prel_g2:sym', REL(-0x1000000000001)),
    ('MOVW_PREL_G2_NC', 'movk x0, #:prel_g2_nc:sym', REL(-0x123456789abc)),
    ('MOVW_PREL_G3 backward', 'movz x0, #:prel_g3:sym', REL(-0x123456789abcdef), OWN_WORD, '6024e092'),
    ('ABS32 limit', '.word sym', 0xffffffff),
    ('ABS32 negative limit', '.word sym', -0x80000000, STRICTER),
    ('ABS32 one past negative', '.word sym', -0x80000001),
    ('ABS16 limit', '.hword sym', 0xffff),
    ('ABS16 negative limit', '.hword sym', -0x8000, STRICTER),
    ('ABS16 one past negative', '.hword sym', -0x8001),
    ('PREL32 negative limit', '.word sym - .', REL(-0x80000000)),
    ('PREL32 one past negative', '.word sym - .', REL(-0x80000001)),
    ('PREL16 positive limit', '.hword sym - .', REL(0x7fff)),
    ('PREL16 one past negative', '.hword sym - .', REL(-0x8001)),
    ('PREL64 backward', '.xword sym - .', REL(-0x123456789)),
]
TRIPLES = ['aarch64-linux-gnu', 'aarch64_be-linux-gnu']

failures = []
with tt.tempdir() as d:
    for triple in TRIPLES:
        def assemble(name, skip):
            src = os.path.join(d, name + '.s')
            with open(src, 'w') as f:
                f.write('.text\n')
                for i, row in enumerate(ROWS):
                    f.write('.balign 16\n' + ('nop' if 16 * i in skip else row[1].replace('sym', 'sym%d' % i)) + '\n')
            obj = os.path.join(d, name + '.o')
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
            return obj

        assert 16 * len(ROWS) <= 0x1000, 'the page rows need every row in the page at P'
        defs = ['sym%d=%#x' % (i, address(row, i) % (1 << 64)) for i, row in enumerate(ROWS)]

        def link(obj):
            out = obj[:-2]
            r = tt.run([tt.LD_LLD, '-o', out, obj, '-Ttext=%#x' % P, '-e', '0', '--no-rosegment', '--noinhibit-exec',
                        '--error-limit=0'] + ['--defsym=' + x for x in defs])
            return out, r

        # The reference names the offset of every relocation it refuses; a
        # second link without those rows gives the words of the others.
        obj = assemble('rows', set())
        out, r = link(obj)
        refused = {int(m.group(1), 16) for m in re.finditer(r'\(\.text\+0x([0-9a-f]+)\)', r.stderr)}
        assert len(refused) >= 10, r.stderr
        out, r = link(assemble('kept', refused))
        assert r.returncode == 0 or os.path.exists(out), r.stderr
        with open(out, 'rb') as f:
            want = ELFFile(f).get_section_by_name('.text').data()
        ours = tt.check([PATCH, obj, str(P)] + defs).stdout.split('\n')
        for i, row in enumerate(ROWS):
            name, line, sym = row[:3]
            off, word, status = ours[i].split()
            assert int(off, 16) == 16 * i, (name, ours[i])
            label = '%s %s' % (triple, name)
            if 16 * i in refused:
                if status != 'overflow':
                    failures.append('%s: the reference refuses it, ours says %s' % (label, status))
                continue
            size = {'.xword': 8, '.hword': 2}.get(line.split()[0], 4)
            got = int(word, 16).to_bytes(size, 'little')
            expect = 'overflow' if STRICTER in row else 'ok'
            reference_word = want[16 * i:16 * i + size]
            if OWN_WORD in row:
                reference_word = bytes.fromhex(row[row.index(OWN_WORD) + 1])
            if status != expect or got != reference_word:
                failures.append('%s: ours %s %s, reference %s' % (label, got.hex(), status,
                                                                   reference_word.hex()))
if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('aarch64 patch ok')
