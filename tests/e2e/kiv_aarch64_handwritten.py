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
