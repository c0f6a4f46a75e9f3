"""End-to-end tests of hand-written AArch64 assembly through `kiv`:
relocation modifiers give the reference's words and relocations, and
immediates, offsets and shifts defined later in the source are completed
when their value is known, and instructions get their debug line rows."""
import os
import re
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

MODIFIERS = '''\t.text
f:
\tadrp x0, var
\tadd x0, x0, :lo12:var
\tldr x1, [x0, :lo12:var]
\tldrb w1, [x0, #:lo12:var]
\tldrh w1, [x0, :lo12:var]
\tldr s1, [x0, :lo12:var]
\tstr q1, [x0, :lo12:var]
\tadrp x2, :got:var
\tldr x2, [x2, :got_lo12:var]
\tmovz x3, #:abs_g3:var
\tmovk x3, #:abs_g2_nc:var
\tmovk x3, #:abs_g1_nc:var
\tmovk x3, #:abs_g0_nc:var
\tmovz x4, #:abs_g1_s:var
\tmovn x4, #:abs_g0_s:var
\tmovz x5, #:prel_g1:var
\tmovk x5, #:prel_g0_nc:var
\tadr x6, var
\tldr x7, var
\tldr w7, :got:var
\tb var
\tbl var
\tb.hs var
\tcbz x0, var
\ttbnz w0, #3, var
\tmrs x8, tpidr_el0
\tadd x8, x8, :tprel_hi12:tvar
\tadd x8, x8, :tprel_lo12_nc:tvar
\tldr x9, [x8, :tprel_lo12_nc:tvar]
\tmovk x9, #:tprel_g0_nc:tvar
\tadrp x10, :gottprel:tvar
\tldr x10, [x10, :gottprel_lo12:tvar]
\tadrp x0, :tlsdesc:tvar
\tldr x1, [x0, :tlsdesc_lo12:tvar]
\tadd x0, x0, :tlsdesc_lo12:tvar
\tadd x0, x0, :dtprel_hi12:tvar
\tadd x0, x0, :dtprel_lo12_nc:tvar
\tldr w0, [x0, :dtprel_lo12:tvar]
\tmovk x0, #:dtprel_g0_nc:tvar
\tldr x0, [x0, #:gotpage_lo15:var]
\tret
'''

# Values defined after their use; the second text is the same code with
# the values written out.
FORWARD = '''\t.text
\tmov x0, #CONST
\tadd x1, x2, #SMALL
\tsub x1, x2, #NEG
\tadd x3, x3, #BIG
\tldr x3, [x1, #OFF]
\tldr x4, [x1, #-OFF]
\tstp x5, x6, [sp, #PAIR]!
\tmovz w7, #HALF, lsl #16
\tand x8, x9, #MASK
\tsvc #NR
\t.set CONST, 0x10000
\t.set SMALL, 42
\t.set NEG, -7
\t.set BIG, 0x3000
\t.set OFF, 16
\t.set PAIR, -32
\t.set HALF, 0x1234
\t.set MASK, 0xff00
\t.set NR, 93
'''
FORWARD_EXPANDED = '''\t.text
\tmov x0, #0x10000
\tadd x1, x2, #42
\tadd x1, x2, #7
\tadd x3, x3, #3, lsl #12
\tldr x3, [x1, #16]
\tldur x4, [x1, #-16]
\tstp x5, x6, [sp, #-32]!
\tmovz w7, #0x1234, lsl #16
\tand x8, x9, #0xff00
\tsvc #93
'''

# Hand-written code built with branch protection, in the style of video-codec
# and crypto libraries: the protection hints sit in the HINT space, so such
# code is assembled for the base architecture (-march=armv8-a).
BRANCH_PROTECTION = '''\
.macro function name, export=0, align=2
  .macro endfunc
    .size \\name, . - \\name
    .purgem endfunc
  .endm
  .text
  .align \\align
  .if \\export
    .global \\name
  .endif
  .type \\name, %function
\\name:
.endm

.macro sign_link_register
  paciasp
.endm
.macro validate_link_register
  autiasp
.endm
.macro valid_call_target
  bti c
.endm

function add_vectors_neon, export=1
  valid_call_target
  sign_link_register
  stp x29, x30, [sp, #-16]!
  mov x29, sp
1:
  ld1 {v0.4s, v1.4s}, [x1], #32
  ld1 {v2.4s, v3.4s}, [x2], #32
  fadd v0.4s, v0.4s, v2.4s
  fmla v1.4s, v3.4s, v2.s[1]
  st1 {v0.4s, v1.4s}, [x0], #32
  subs w3, w3, #8
  b.gt 1b
  ldp x29, x30, [sp], #16
  validate_link_register
  ret
endfunc

function jump_table_target
  bti j
  pacibsp
  bl add_vectors_neon
  autibsp
  bti jc
  bti
  ret
endfunc

function hints_of_every_spelling
  paciaz
  pacibz
  autiaz
  autibz
  pacia1716
  pacib1716
  autia1716
  autib1716
  xpaclri
  ret
endfunc
'''

# Branches, ADR and literal loads to local labels before them in their own
# frag, which the assembler completes as it goes: every code, each at the
# far end of its range.
BACKWARD = '''\t.text
f:
.La:
\tnop
\tb .La
\tbl .La
\tb.ne .La
\tcbnz w1, .La
\ttbz x2, #40, .La
\tadr x3, .La
\tldr x4, .La
\tldr w5, .La
\tprfm pldl1keep, .La
.Lodd:
\t.byte 1, 2, 3, 4
\tadr x6, .Lodd + 1
\tadr x6, .Lodd
.Ltb:
\t.skip 32768
\ttbz w7, #1, .Ltb
.Lcond:
\t.skip 1048576
\tb.eq .Lcond
.Ladr:
\t.skip 1048576
\tadr x8, .Ladr
\tb .La
'''

# A local label made global or weak after the branches to it: they keep
# their relocations, in the order of the source.  The reference refuses
# to make a local label global, so the expected rows are written out.
LATER_GLOBAL = '''\t.text
f:
\tbl g
.La:
\tnop
.Lb:
\tb .La
\tbl .Lb
\tb.ne .La
\tcbz x0, .Lb
\ttbz w1, #3, .La
\tadr x2, .Lb
\tldr x3, .La
\tb .Lc
.Lc:
\tb .Lc
\tbl g
\tb .Lb
\t.globl .La
\t.weak .Lb
'''
LATER_GLOBAL_RELOCATIONS = [
    ('0000000000000000', 'R_AARCH64_CALL26', 'g'),
    ('0000000000000008', 'R_AARCH64_JUMP26', '.La'),
    ('000000000000000c', 'R_AARCH64_CALL26', '.Lb'),
    ('0000000000000010', 'R_AARCH64_CONDBR19', '.La'),
    ('0000000000000014', 'R_AARCH64_CONDBR19', '.Lb'),
    ('0000000000000018', 'R_AARCH64_TSTBR14', '.La'),
    ('000000000000001c', 'R_AARCH64_ADR_PREL_LO21', '.Lb'),
    ('0000000000000020', 'R_AARCH64_LD_PREL_LO19', '.La'),
    ('000000000000002c', 'R_AARCH64_CALL26', 'g'),
    ('0000000000000030', 'R_AARCH64_JUMP26', '.Lb'),
]

# One step past each range, and targets a branch cannot reach: the
# fix-up's messages, at the end of assembly.
BACKWARD_BAD = '''\t.text
.Ltb:
\t.skip 32772
\ttbnz w0, #1, .Ltb
\t.byte 0
.Lodd:
\t.byte 1, 2, 3
\tb .Lodd
\tcbz x0, .Lodd
.Lfar:
\t.skip 1048580
\tadr x1, .Lfar
\tldr x2, .Lfar
\tb.lo .Lfar
\tbl .Lfar
'''
BACKWARD_BAD_MESSAGES = ('t.s: Assembler messages:\n'
                         't.s:4: Error: conditional branch out of range\n'
                         't.s:8: Error: branch target not word aligned\n'
                         't.s:9: Error: conditional branch target not word aligned\n'
                         't.s:12: Error: pc-relative address offset out of range\n'
                         't.s:13: Error: pc-relative load offset out of range\n'
                         't.s:14: Error: conditional branch out of range\n')


def test_branches_over_long_frags():
    """A label on every instruction of 256 KiB of code and, every 64
    instructions, a test-and-branch to the label 32,768 bytes back (the far
    end of its range) and one to the label 32,772 bytes back (one step past
    it): where the pools take large pages frags grow to 64 KiB, so some of
    each pair lie in their label's frag.  Returns the source and the lines of the branches past the range."""
    lines = ['\t.text']
    bad_lines = []
    index = 0

    def instruction(text):
        nonlocal index
        lines.append('.Li%d:' % index)
        lines.append(text)
        index += 1

    while index < 65536:
        instruction('\tnop')
        if index >= 8200 and index % 64 == 0:
            instruction('\ttbz w0, #1, .Li%d' % (index - 8192))
            instruction('\ttbnz w0, #1, .Li%d' % (index - 8193))
            bad_lines.append(len(lines))
    return '\n'.join(lines) + '\n', bad_lines


def text_and_relocations(obj):
    with open(obj, 'rb') as f:
        text = ELFFile(f).get_section_by_name('.text').data()
    out = tt.check([tt.LLVM_READELF, '-r', obj]).stdout
    relocations = [tuple(line.split()[i] for i in (0, 2, 4)) for line in out.splitlines()
                   if line.startswith('0000')]
    return text, relocations


def listing(obj):
    """Disassembly with relocations.  Symbol header lines are left out: the
    reference names unlabelled code after its mapping symbol ($x.0)."""
    out = tt.check([tt.LLVM_OBJDUMP, '-d', '-r', obj]).stdout
    return [line for line in out.splitlines()[1:]
            if 'file format' not in line and not re.match(r'^[0-9a-f]+ <.*>:$', line)]


class HandWritten(unittest.TestCase):
    def compare(self, ours_text, ref_text):
        with tt.tempdir() as d:
            a, b = os.path.join(d, 'a.s'), os.path.join(d, 'b.s')
            with open(a, 'w') as f:
                f.write(ours_text)
            with open(b, 'w') as f:
                f.write(ref_text)
            r = tt.run([tt.KIV, '-o', os.path.join(d, 'a.o'), a])
            self.assertEqual(r.stderr, '')
            self.assertEqual(r.returncode, 0)
            tt.check([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + tt.MC_ATTRS, '-filetype=obj',
                      '-o', os.path.join(d, 'b.o'), b])
            self.assertEqual(listing(os.path.join(d, 'a.o')), listing(os.path.join(d, 'b.o')))

    def test_relocation_modifiers(self):
        self.compare(MODIFIERS, MODIFIERS)

    def test_values_defined_later(self):
        self.compare(FORWARD, FORWARD_EXPANDED)

    def test_branch_protection_at_the_base_architecture(self):
        with tt.tempdir() as d:
            src = tt.write_file(d, 't.s', BRANCH_PROTECTION)
            r = tt.run([tt.KIV, '-march=armv8-a', '-o', 'a.o', 't.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            tt.check([tt.LLVM_MC, '-triple=aarch64', '-mattr=+v8a', '-filetype=obj', '-o', 'b.o', src],
                     cwd=d)
            texts = []
            for obj in ('a.o', 'b.o'):
                with open(os.path.join(d, obj), 'rb') as f:
                    texts.append(ELFFile(f).get_section_by_name('.text').data())
            self.assertEqual(len(texts[0]), 4 * 31)
            self.assertEqual(texts[0], texts[1])
            self.assertEqual(listing(os.path.join(d, 'a.o')), listing(os.path.join(d, 'b.o')))

    def test_value_defined_later_out_of_range(self):
        with tt.tempdir() as d:
            src = os.path.join(d, 't.s')
            with open(src, 'w') as f:
                f.write('\tadd x0, x1, #V\n\tldr x0, [x1, #W]\n\tmov x0, #X\n'
                        '\tldr x0, [x1, #Y]\n\tstp x0, x1, [sp, #Z]\n'
                        '\t.set V, 4097\n\t.set W, 1 << 20\n\t.set X, 0x12345678\n'
                        '\t.set Y, 1 << 32\n\t.set Z, -(1 << 32) + 16\n')
            r = tt.run([tt.KIV, '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, 't.s: Assembler messages:\n'
                             't.s:1: Error: immediate out of range\n'
                             't.s:2: Error: immediate offset out of range\n'
                             't.s:3: Error: immediate cannot be moved by a single instruction\n'
                             't.s:4: Error: immediate offset out of range\n'
                             't.s:5: Error: immediate offset out of range\n')


    def test_branches_to_labels_before_them(self):
        with tt.tempdir() as d:
            src = tt.write_file(d, 't.s', BACKWARD)
            r = tt.run([tt.KIV, '-o', 'a.o', 't.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            tt.check([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', '-o', 'b.o', src], cwd=d)
            ours = text_and_relocations(os.path.join(d, 'a.o'))
            theirs = text_and_relocations(os.path.join(d, 'b.o'))
        self.assertEqual(len(ours[0]), 2129988)
        self.assertEqual(ours, theirs)
        self.assertEqual(ours[1], [])

    def test_branches_to_a_label_made_global_later(self):
        with tt.tempdir() as d:
            tt.write_file(d, 't.s', LATER_GLOBAL)
            r = tt.run([tt.KIV, '-o', 'a.o', 't.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            text, relocations = text_and_relocations(os.path.join(d, 'a.o'))
        self.assertEqual(relocations, LATER_GLOBAL_RELOCATIONS)
        # The relocated fields are left zero; the branches within the frag
        # to .Lc are complete.
        words = [int.from_bytes(text[i:i + 4], 'little') for i in range(0, len(text), 4)]
        self.assertEqual(words, [0x94000000, 0xd503201f, 0x14000000, 0x94000000, 0x54000001,
                                 0xb4000000, 0x36180001, 0x10000002, 0x58000003, 0x14000001,
                                 0x14000000, 0x94000000, 0x14000000])

    def test_branches_to_labels_before_them_out_of_reach(self):
        with tt.tempdir() as d:
            tt.write_file(d, 't.s', BACKWARD_BAD)
            r = tt.run([tt.KIV, '-o', 'a.o', 't.s'], cwd=d)
        self.assertEqual((r.returncode, r.stderr), (1, BACKWARD_BAD_MESSAGES))

    def test_test_and_branch_at_the_ends_of_its_range(self):
        source, bad_lines = test_branches_over_long_frags()
        with tt.tempdir() as d:
            tt.write_file(d, 't.s', source)
            r = tt.run([tt.KIV, '-o', 'a.o', 't.s'], cwd=d)
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, 't.s: Assembler messages:\n' + ''.join(
                't.s:%d: Error: conditional branch out of range\n' % line for line in bad_lines))
            # Without the branches past the range, the words are the
            # reference's.
            good = '\n'.join(line for line in source.split('\n') if 'tbnz' not in line)
            tt.write_file(d, 'u.s', good)
            r = tt.run([tt.KIV, '-o', 'a.o', 'u.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            tt.check([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', '-o', 'b.o', 'u.s'], cwd=d)
            ours = text_and_relocations(os.path.join(d, 'a.o'))
            theirs = text_and_relocations(os.path.join(d, 'b.o'))
        self.assertEqual(len(bad_lines), 896)
        self.assertEqual(ours, theirs)

    def test_debug_lines_of_instructions(self):
        source = '\t.text\nf:\tadd x0, x1, x2\n\n\tldr x1, [x0]\nlbl:\n\tret\n'
        rows = []
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write(source)
            tt.check([tt.KIV, '-g', '-o', 'a.o', 't.s'], cwd=d)
            tt.check([tt.LLVM_MC, '-triple=aarch64', '-g', '-filetype=obj', '-o', 'b.o', 't.s'], cwd=d)
            for obj in ('a.o', 'b.o'):
                out = tt.check([tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump'), '--debug-line',
                                os.path.join(d, obj)]).stdout
                rows.append([line for line in out.splitlines() if line.startswith('0x')])
        self.assertEqual(len(rows[0]), 4)
        self.assertEqual(rows[0], rows[1])


if __name__ == '__main__':
    unittest.main()
