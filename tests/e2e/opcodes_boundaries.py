"""Range boundaries of the operand classes: for every operand class with a
range, the last accepted and the first refused value at both ends, written
through one instruction that uses it.  Acceptance is compared with llvm-mc
line by line (and, for the lines both take, the instruction word), except
where a row says what the assembler must do instead and why.

The reference-driven opcode tests only feed inputs the reference accepts, so
a range that widens by one step (an offset silently dropped from the word)
is caught only here."""
import os
import re
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

MC_ATTRS = ('+v8.6a,+sve2,+bf16,+i8mm,+mte,+tme,+sha3,+sm4,+aes,+sha2,+crc,+lse,+rdm,+rcpc,'
            '+rcpc-immo,+dotprod,+fullfp16,+complxnum,+jsconv,+flagm,+fptoint,+sb,+predres,+ssbs,'
            '+rand,+spe,+ccdp,+lor,+pan,+f32mm,+f64mm')

# (operand class, template with {v}, lowest, highest, step) or
# (operand class, template, [values]).  The generated values are lowest -
# step, lowest, highest and highest + step: the first refused value beyond
# each end keeps the alignment, so it is refused for its range alone.  A
# lowest of None tests the upper end only (the syntax has no value below).
ROWS = [
    # Load/store addresses.
    ('ADDR_SIMM7 (X pair)', 'ldp x0, x1, [x2, #{v}]', -512, 504, 8),
    ('ADDR_SIMM7 (W pair)', 'ldp w0, w1, [x2, #{v}]', -256, 252, 4),
    ('ADDR_SIMM7 (Q pair)', 'stp q0, q1, [x2, #{v}]', -1024, 1008, 16),
    ('ADDR_SIMM7 (post-indexed)', 'stp x0, x1, [x2], #{v}', -512, 504, 8),
    ('ADDR_SIMM9 (unscaled)', 'ldur x0, [x1, #{v}]', -256, 255, 1),
    ('ADDR_SIMM9 (pre-indexed)', 'ldr x0, [x1, #{v}]!', -256, 255, 1),
    ('ADDR_SIMM9 (post-indexed)', 'strb w0, [x1], #{v}', -256, 255, 1),
    ('ADDR_SIMM9 (rcpc)', 'ldapur x0, [x1, #{v}]', -256, 255, 1),
    ('ADDR_SIMM10', 'ldraa x0, [x1, #{v}]', -4096, 4088, 8),
    ('ADDR_SIMM11', 'stgp x0, x1, [x2, #{v}]', -1024, 1008, 16),
    ('ADDR_SIMM13', 'stg x0, [x1, #{v}]', -4096, 4080, 16),
    ('ADDR_SIMM13 (ldg)', 'ldg x0, [x1, #{v}]', -4096, 4080, 16),
    # Below zero the unsigned forms become their unscaled twins (ldur).
    ('ADDR_UIMM12 (X)', 'ldr x0, [x1, #{v}]', 0, 32760, 8),
    ('ADDR_UIMM12 (B)', 'ldrb w0, [x1, #{v}]', 0, 4095, 1),
    ('ADDR_UIMM12 (H)', 'strh w0, [x1, #{v}]', 0, 8190, 2),
    ('ADDR_UIMM12 (Q)', 'str q0, [x1, #{v}]', 0, 65520, 16),
    ('ADDR_UIMM12 (prefetch)', 'prfm pldl1keep, [x1, #{v}]', 0, 32760, 8),
    ('SIMD_ADDR_POST', 'ld1 {{v0.16b}}, [x0], #{v}', [0, 15, 16, 17, 32]),
    # Pc-relative immediates.
    ('ADDR_PCREL26', 'b #{v}', -(1 << 27), (1 << 27) - 4, 4),
    ('ADDR_PCREL26 (bl)', 'bl #{v}', -(1 << 27), (1 << 27) - 4, 4),
    ('ADDR_PCREL19 (b.cond)', 'b.ne #{v}', -(1 << 20), (1 << 20) - 4, 4),
    ('ADDR_PCREL19 (cbz)', 'cbz x0, #{v}', -(1 << 20), (1 << 20) - 4, 4),
    ('ADDR_PCREL19 (literal)', 'ldr x0, #{v}', -(1 << 20), (1 << 20) - 4, 4),
    ('ADDR_PCREL14', 'tbz x0, #0, #{v}', -(1 << 15), (1 << 15) - 4, 4),
    ('ADDR_PCREL21', 'adr x0, #{v}', -(1 << 20), (1 << 20) - 1, 1),
    # Immediates of the base instructions.
    ('AIMM', 'add x0, x1, #{v}, lsl #12', 0, 4095, 1),
    ('AIMM (shift)', 'add x0, x1, #1, lsl #{v}', [0, 1, 11, 12, 13]),
    # Without a written shift a multiple of 4096 takes LSL #12 by itself, and
    # a negative value turns ADD into SUB.
    ('AIMM (implicit shift)', 'add x0, x1, #{v}', [-4096, -4095, 4095, 4096, 4097, 0xfff000, 0xfff001,
                                                   0x1000000, -0xfff000, -0x1000000]),
    ('AIMM (compare)', 'cmp w0, #{v}', [-4095, -4097, 0xfff000, 0x1000000]),
    ('HALF', 'movz x0, #{v}', 0, 65535, 1),
    ('HALF (X shift)', 'movz x0, #1, lsl #{v}', 0, 48, 16),
    ('HALF (W shift)', 'movk w0, #1, lsl #{v}', 0, 16, 16),
    ('BIT_NUM (X)', 'tbz x0, #{v}, #8', 0, 63, 1),
    ('BIT_NUM (W)', 'tbnz w0, #{v}, #8', 0, 31, 1),
    ('IMMR (X)', 'ubfm x0, x1, #{v}, #3', 0, 63, 1),
    ('IMMR (W)', 'sbfm w0, w1, #{v}, #3', 0, 31, 1),
    ('IMMS (X)', 'bfm x0, x1, #3, #{v}', 0, 63, 1),
    ('IMMS (extr W)', 'extr w0, w1, w2, #{v}', 0, 31, 1),
    ('IMMS (extr X)', 'extr x0, x1, x2, #{v}', 0, 63, 1),
    ('IMM (lsl alias)', 'lsl x0, x1, #{v}', 0, 63, 1),
    ('WIDTH (X)', 'ubfx x0, x1, #8, #{v}', 1, 56, 1),
    ('WIDTH (W)', 'bfi w0, w1, #4, #{v}', 1, 28, 1),
    ('NZCV', 'ccmp x0, x1, #{v}, eq', 0, 15, 1),
    ('CCMP_IMM', 'ccmn w0, #{v}, #0, ne', 0, 31, 1),
    ('EXCEPTION', 'svc #{v}', 0, 65535, 1),
    ('EXCEPTION (brk)', 'brk #{v}', 0, 65535, 1),
    ('UNDEFINED', 'udf #{v}', 0, 65535, 1),
    ('UIMM7', 'hint #{v}', 0, 127, 1),
    ('UIMM4', 'clrex #{v}', 0, 15, 1),
    ('BARRIER', 'dsb #{v}', 0, 15, 1),
    ('PRFOP', 'prfm #{v}, [x0]', 0, 31, 1),
    ('UIMM3_OP1', 'sys #{v}, c0, c0, #0, x1', 0, 7, 1),
    ('UIMM3_OP2', 'sys #0, c0, c0, #{v}, x1', 0, 7, 1),
    ('CRn', 'sys #0, c{v}, c0, #0, x1', None, 15, 1),
    ('CRm', 'sysl x1, #0, c0, c{v}, #0', None, 15, 1),
    ('PSTATEFIELD (one bit)', 'msr pan, #{v}', 0, 1, 1),
    ('PSTATEFIELD (four bits)', 'msr daifset, #{v}', 0, 15, 1),
    ('UIMM10', 'addg x0, x1, #{v}, #0', 0, 1008, 16),
    ('UIMM4_ADDG', 'subg x0, x1, #0, #{v}', 0, 15, 1),
    ('TME_UIMM16', 'tcancel #{v}', 0, 65535, 1),
    ('Rm_EXT (amount)', 'add x0, x1, w2, uxtw #{v}', 0, 4, 1),
    ('Rm_SFT (X amount)', 'add x0, x1, x2, lsl #{v}', 0, 63, 1),
    ('Rm_SFT (W amount)', 'sub w0, w1, w2, asr #{v}', 0, 31, 1),
    ('FBITS (X)', 'scvtf d0, x0, #{v}', 1, 64, 1),
    ('FBITS (W)', 'fcvtzs w0, s0, #{v}', 1, 32, 1),
    ('SYSREG op1', 'mrs x0, s3_{v}_c15_c2_0', None, 7, 1),
    ('SYSREG op2', 'mrs x0, s3_0_c15_c2_{v}', None, 7, 1),
    ('SYSREG CRn', 'msr s3_0_c{v}_c2_0, x0', None, 15, 1),
    # AdvSIMD.
    ('Ed (S)', 'mov v0.s[{v}], w1', 0, 3, 1),
    ('Ed (B)', 'ins v0.b[{v}], w0', 0, 15, 1),
    ('En (D)', 'dup v0.2d, v1.d[{v}]', 0, 1, 1),
    ('Em (S)', 'fmla v0.4s, v1.4s, v2.s[{v}]', 0, 3, 1),
    ('Em16 (index)', 'mul v0.8h, v1.8h, v2.h[{v}]', 0, 7, 1),
    ('Em16 (register)', 'mla v0.4h, v1.4h, v{v}.h[1]', None, 15, 1),
    ('LEt (S)', 'ld1 {{v0.s}}[{v}], [x0]', 0, 3, 1),
    ('LEt (D pair)', 'st2 {{v0.d, v1.d}}[{v}], [x0]', 0, 1, 1),
    ('SM3_IMM2', 'sm3tt1a v0.4s, v1.4s, v2.s[{v}]', 0, 3, 1),
    ('IDX (16B)', 'ext v0.16b, v1.16b, v2.16b, #{v}', 0, 15, 1),
    ('IDX (8B)', 'ext v0.8b, v1.8b, v2.8b, #{v}', 0, 7, 1),
    ('IMM_VLSL (S)', 'shl v0.4s, v1.4s, #{v}', 0, 31, 1),
    ('IMM_VLSL (B)', 'sli v0.16b, v1.16b, #{v}', 0, 7, 1),
    ('IMM_VLSL (scalar)', 'sqshlu d0, d1, #{v}', 0, 63, 1),
    ('IMM_VLSR (S)', 'sshr v0.4s, v1.4s, #{v}', 1, 32, 1),
    ('IMM_VLSR (scalar D)', 'ushr d0, d1, #{v}', 1, 64, 1),
    ('IMM_VLSR (narrowing)', 'rshrn v0.8b, v1.8h, #{v}', 1, 8, 1),
    ('SIMD_IMM', 'movi v0.4s, #{v}', 0, 255, 1),
    ('SIMD_IMM_SFT (LSL S)', 'movi v0.4s, #1, lsl #{v}', 0, 24, 8),
    ('SIMD_IMM_SFT (LSL H)', 'orr v0.8h, #1, lsl #{v}', 0, 8, 8),
    ('SIMD_IMM_SFT (MSL)', 'mvni v0.4s, #1, msl #{v}', 8, 16, 8),
    ('SIMD_IMM (bytes of D)', 'movi d0, #{v}', ['0xff00ff00ff00ff00', '0xff00ff00ff00ff01',
                                                  '0x00000000000000ff', '0x0000000000000100']),
    ('FPIMM', 'fmov s0, #{v}', ['0.125', '0.0625', '31.0', '32.0', '-31.0', '-32.0', '1.9375',
                                '1.96875']),
    # SVE.
    ('SVE_ADDR_ZI_U5', 'ld1b {{z0.s}}, p0/z, [z1.s, #{v}]', 0, 31, 1),
    ('SVE_ADDR_ZI_U5x2', 'ld1h {{z0.s}}, p0/z, [z1.s, #{v}]', 0, 62, 2),
    ('SVE_ADDR_ZI_U5x4', 'ld1w {{z0.s}}, p0/z, [z1.s, #{v}]', 0, 124, 4),
    ('SVE_ADDR_ZI_U5x8', 'ld1d {{z0.d}}, p0/z, [z1.d, #{v}]', 0, 248, 8),
    ('SVE_ADDR_ZI_U5x4 (store)', 'st1w {{z0.d}}, p0, [z1.d, #{v}]', 0, 124, 4),
    ('SVE_ADDR_RI_S4xVL', 'ld1w {{z0.s}}, p0/z, [x0, #{v}, mul vl]', -8, 7, 1),
    ('SVE_ADDR_RI_S4x2xVL', 'ld2w {{z0.s, z1.s}}, p0/z, [x0, #{v}, mul vl]', -16, 14, 2),
    ('SVE_ADDR_RI_S4x3xVL', 'ld3w {{z0.s, z1.s, z2.s}}, p0/z, [x0, #{v}, mul vl]', -24, 21, 3),
    ('SVE_ADDR_RI_S4x4xVL', 'st4w {{z0.s, z1.s, z2.s, z3.s}}, p0, [x0, #{v}, mul vl]', -32, 28, 4),
    ('SVE_ADDR_RI_S6xVL', 'prfb pldl1keep, p0, [x0, #{v}, mul vl]', -32, 31, 1),
    ('SVE_ADDR_RI_S9xVL (Z)', 'ldr z0, [x0, #{v}, mul vl]', -256, 255, 1),
    ('SVE_ADDR_RI_S9xVL (P)', 'str p0, [x0, #{v}, mul vl]', -256, 255, 1),
    ('SVE_ADDR_RI_U6', 'ld1rb {{z0.s}}, p0/z, [x0, #{v}]', 0, 63, 1),
    ('SVE_ADDR_RI_U6x2', 'ld1rh {{z0.s}}, p0/z, [x0, #{v}]', 0, 126, 2),
    ('SVE_ADDR_RI_U6x4', 'ld1rw {{z0.s}}, p0/z, [x0, #{v}]', 0, 252, 4),
    ('SVE_ADDR_RI_U6x8', 'ld1rd {{z0.d}}, p0/z, [x0, #{v}]', 0, 504, 8),
    ('SVE_ADDR_RI_S4x16', 'ld1rqw {{z0.s}}, p0/z, [x0, #{v}]', -128, 112, 16),
    ('SVE_ADDR_RI_S4x32', 'ld1row {{z0.s}}, p0/z, [x0, #{v}]', -256, 224, 32),
    ('SVE_Zm3_INDEX (register)', 'fmla z0.s, z1.s, z{v}.s[0]', None, 7, 1),
    ('SVE_Zm3_INDEX (index)', 'fmla z0.s, z1.s, z2.s[{v}]', 0, 3, 1),
    ('SVE_Zm3_22_INDEX (index)', 'fmla z0.h, z1.h, z2.h[{v}]', 0, 7, 1),
    ('SVE_Zm4_INDEX (register)', 'fmla z0.d, z1.d, z{v}.d[0]', None, 15, 1),
    ('SVE_Zm4_INDEX (index)', 'sdot z0.d, z1.h, z2.h[{v}]', 0, 1, 1),
    ('SVE_Zm3_11_INDEX (register)', 'smlalb z0.s, z1.h, z{v}.h[0]', None, 7, 1),
    ('SVE_Zm3_11_INDEX (index)', 'smlalb z0.s, z1.h, z2.h[{v}]', 0, 7, 1),
    ('SVE_Zm4_11_INDEX (index)', 'smlalb z0.d, z1.s, z2.s[{v}]', 0, 3, 1),
    ('SVE_FPIMM8', 'fdup z0.s, #{v}', ['0.125', '0.0625', '31.0', '32.0']),
    ('SVE_Zn_INDEX (B)', 'dup z0.b, z1.b[{v}]', 0, 63, 1),
    ('SVE_Zn_INDEX (Q)', 'dup z0.q, z1.q[{v}]', 0, 3, 1),
    ('SVE_UIMM3', 'ftmad z0.s, z0.s, z1.s, #{v}', 0, 7, 1),
    ('SVE_UIMM7', 'cmphi p0.s, p1/z, z0.s, #{v}', 0, 127, 1),
    ('SVE_UIMM8', 'umax z0.s, z0.s, #{v}', 0, 255, 1),
    ('SVE_UIMM8_53', 'ext z0.b, z0.b, z1.b, #{v}', 0, 255, 1),
    ('SVE_SIMM5', 'cmpeq p0.s, p1/z, z0.s, #{v}', -16, 15, 1),
    ('SVE_SIMM5 (index base)', 'index z0.s, #{v}, #1', -16, 15, 1),
    ('SVE_SIMM5B', 'index z0.s, #1, #{v}', -16, 15, 1),
    ('SVE_SIMM6', 'addvl x0, x1, #{v}', -32, 31, 1),
    ('SVE_SIMM8', 'smax z0.s, z0.s, #{v}', -128, 127, 1),
    ('SVE_PATTERN_SCALED', 'cntw x0, all, mul #{v}', 1, 16, 1),
    ('SVE_SHLIMM_PRED', 'lsl z0.s, p0/m, z0.s, #{v}', 0, 31, 1),
    ('SVE_SHRIMM_PRED', 'asr z0.s, p0/m, z0.s, #{v}', 1, 32, 1),
    ('SVE_SHLIMM_UNPRED', 'lsl z0.b, z1.b, #{v}', 0, 7, 1),
    ('SVE_SHRIMM_UNPRED', 'lsr z0.d, z1.d, #{v}', 1, 64, 1),
    ('SVE_SHLIMM_UNPRED_22', 'sshllb z0.h, z1.b, #{v}', 0, 7, 1),
    ('SVE_SHRIMM_UNPRED_22', 'shrnb z0.b, z1.h, #{v}', 1, 8, 1),
    ('SVE_AIMM (B)', 'add z0.b, z0.b, #{v}', [0, 255, 256]),
    ('SVE_AIMM (S, shifted)', 'sub z0.s, z0.s, #{v}', [255, 256, 257, 65280, 65281, 65536]),
    ('SVE_AIMM (shift)', 'add z0.s, z0.s, #1, lsl #{v}', [0, 4, 8, 16]),
    ('SVE_ASIMM', 'dup z0.s, #{v}', [-129, -128, 127, 128, -32768, -32769, 32512, 32513]),
]


# Lines where the assembler's own rules, not llvm-mc's, decide: line ->
# accepted.
OWN_RULES = {
    # PRFM's unscaled twin PRFUM takes offsets the scaled form cannot, as the
    # other unsigned-offset forms' twins do; llvm-mc knows no such twin.
    'prfm pldl1keep, [x1, #-8]': True,
    # The byte index of EXT is bounded by the register size; llvm-mc 14 takes
    # any value and keeps its low bits (#16 becomes #0).
    'ext v0.16b, v1.16b, v2.16b, #-1': False,
    'ext v0.16b, v1.16b, v2.16b, #16': False,
    'ext v0.8b, v1.8b, v2.8b, #-1': False,
    'ext v0.8b, v1.8b, v2.8b, #8': False,
    # The modified immediate of 8- to 32-bit elements is a byte written
    # signed or unsigned (-128 to 255); llvm-mc takes it unsigned only.
    'movi v0.4s, #-1': True,
}


def values(row):
    if len(row) == 3:
        return row[2]
    _, _, low, high, step = row
    out = [] if low is None else [low - step, low]
    return out + [high, high + step]


def lines_of_rows():
    lines = []
    for row in ROWS:
        for v in values(row):
            lines.append((row[0], row[1].format(v=v)))
    return lines


def kiv_errors(d, text):
    """Line numbers (1-based) of the lines kiv refuses."""
    src = tt.write_file(d, 'all.s', text)
    r = tt.run([tt.KIV, '-mcpu=all', '-o', os.path.join(d, 'all.o'), src])
    assert 'Sanitizer' not in r.stderr and 'Internal error' not in r.stderr, r.stderr
    return {int(m.group(1)) for m in re.finditer(r'^.*?all\.s:(\d+): Error: ', r.stderr, re.M)}


def kiv_words(d, lines):
    src = tt.write_file(d, 'ok.s', ''.join(line + '\n' for line in lines))
    obj = os.path.join(d, 'ok.o')
    tt.check([tt.KIV, '-mcpu=all', '-o', obj, src])
    with open(obj, 'rb') as f:
        data = ELFFile(f).get_section_by_name('.text').data()
    return [int.from_bytes(data[i:i + 4], 'little') for i in range(0, len(data), 4)]


def reference(d, text):
    """(refused line numbers, words of the accepted lines in order)."""
    src = tt.write_file(d, 'ref.s', text)
    r = tt.run([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + MC_ATTRS, '-show-encoding', src])
    assert 'is not a recognized feature' not in r.stderr, r.stderr
    refused = {int(m.group(1)) for m in re.finditer(r'^.*?ref\.s:(\d+):\d+: error:', r.stderr, re.M)}
    words = []
    for line in r.stdout.splitlines():
        if 'encoding: [' in line:
            inside = line.split('encoding: [', 1)[1].split(']', 1)[0]
            words.append(int.from_bytes(bytes(int(b, 16) for b in inside.split(',')), 'little'))
    return refused, words


class Boundaries(unittest.TestCase):
    def test_range_ends_match_the_reference(self):
        lines = lines_of_rows()
        text = ''.join(line + '\n' for _, line in lines)
        with tt.tempdir() as d:
            ours_refused = kiv_errors(d, text)
            ref_refused, ref_words = reference(d, text)
            accepted = [line for i, (_, line) in enumerate(lines, 1) if i not in ours_refused]
            our_words = kiv_words(d, accepted) if accepted else []
        self.assertEqual(len(ref_words), len(lines) - len(ref_refused), 'reference output not understood')
        self.assertEqual(len(our_words), len(accepted))
        ours = iter(our_words)
        theirs = iter(ref_words)
        problems = []
        compared = 0
        outcomes = {}
        for i, (name, line) in enumerate(lines, 1):
            our_ok, ref_ok = i not in ours_refused, i not in ref_refused
            our_word = next(ours) if our_ok else None
            ref_word = next(theirs) if ref_ok else None
            expected = OWN_RULES.get(line, ref_ok)
            outcomes.setdefault(name, set()).add(expected)
            if our_ok != expected:
                problems.append('%s: `%s` %s by kiv, %s by %s' % (
                    name, line, 'accepted' if our_ok else 'refused', 'accepted' if expected else 'refused',
                    'our rules' if line in OWN_RULES else 'llvm-mc'))
            elif our_ok and ref_ok:
                compared += 1
                if our_word != ref_word:
                    problems.append('%s: `%s` is %08x, llvm-mc %08x' % (name, line, our_word, ref_word))
        # A row whose values are all taken, or all refused, tests no boundary.
        for name, seen in outcomes.items():
            if seen != {True, False}:
                problems.append('%s: no boundary between its values' % name)
        self.assertEqual(set(OWN_RULES) - {line for _, line in lines}, set(), 'rules for no line')
        self.assertGreater(compared, len(lines) // 3)
        self.assertEqual(problems, [])


if __name__ == '__main__':
    unittest.main()
