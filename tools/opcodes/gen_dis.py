#!/usr/bin/python3
"""Writes the decoding tables of the AArch64 disassembler from the rows in
opcodes/rows, the same source as the opcode table:

- the decision tree behind aarch64_opcode_lookup: inner nodes test one bit of
  the word; a leaf names the first row to try;
- aarch64_find_next_opcode: the row to try after a row that failed, so that a
  leaf and its successors are exactly the rows that may match the words
  reaching the leaf, in table order;
- aarch64_find_alias_opcode / aarch64_find_next_alias_opcode: per real row
  with aliases, its aliases in order of preference;
- aarch64_extract_operand: the extractor of each operand code.

The tree splits a set of rows only on a bit that every row of the set fixes
and on which they disagree.  Each row therefore lands in exactly one leaf,
and every row that matches a word sits in the leaf the word reaches, so the
next-candidate relation is well defined per row.

Usage: gen_dis.py ROWS_DIR OUTPUT.cc
The output is written only when its content changes.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rows as rowlib  # noqa: E402

# The extractor of each operand code (aarch64_ext_<name> in
# opcodes/aarch64-dis.cc).  IMM0, FPIMM0 and IMM_MOV have none: their rows
# fix them or the alias conversion makes them.
EXTRACTORS = {
    'none': ['BARRIER_PSB'],
    'regno': [
        'Rd', 'Rn', 'Rm', 'Rt', 'Rt2', 'Rt_SP', 'Rs', 'Ra', 'Rd_SP', 'Rn_SP', 'Rm_SP', 'Fd', 'Fn',
        'Fm', 'Fa', 'Ft2', 'Sd', 'Sn', 'Sm', 'Va', 'Vd', 'Vn', 'Vm', 'VdD1', 'VnD1', 'SVE_Pd',
        'SVE_Pg3', 'SVE_Pg4_5', 'SVE_Pg4_10', 'SVE_Pg4_16', 'SVE_Pm', 'SVE_Pn', 'SVE_Pt', 'SVE_Rm',
        'SVE_Rn_SP', 'SVE_VZn', 'SVE_Vd', 'SVE_Vm', 'SVE_Vn', 'SVE_Za_5', 'SVE_Za_16', 'SVE_Zd',
        'SVE_Zm_5', 'SVE_Zm_16', 'SVE_Zn', 'SVE_Zt'
    ],
    'regno_pair': ['PAIRREG'],
    'regrt_sysins': ['Rt_SYS'],
    'reglane': ['Ed', 'En', 'Em', 'Em16', 'SM3_IMM2'],
    'reglist': ['LVn'],
    'ldst_reglist': ['LVt'],
    'ldst_reglist_r': ['LVt_AL'],
    'ldst_elemlist': ['LEt'],
    'advsimd_imm_shift': ['IMM_VLSL', 'IMM_VLSR'],
    'shll_imm': ['SHLL_IMM'],
    'imm': [
        'CRn', 'CRm', 'IDX', 'MASK', 'IMMR', 'IMMS', 'WIDTH', 'IMM', 'IMM_2', 'UIMM3_OP1',
        'UIMM3_OP2', 'UIMM4', 'UIMM4_ADDG', 'UIMM7', 'UIMM10', 'BIT_NUM', 'EXCEPTION', 'UNDEFINED',
        'CCMP_IMM', 'SIMM5', 'NZCV', 'ADDR_PCREL14', 'ADDR_PCREL19', 'ADDR_PCREL21', 'ADDR_PCREL26',
        'SVE_PATTERN', 'SVE_PRFOP', 'SVE_SIMM5', 'SVE_SIMM5B', 'SVE_SIMM6', 'SVE_SIMM8',
        'SVE_UIMM3', 'SVE_UIMM7', 'SVE_UIMM8', 'SVE_UIMM8_53', 'TME_UIMM16', 'ADDR_ADRP'
    ],
    'imm_half': ['HALF'],
    'advsimd_imm_modified': ['SIMD_IMM', 'SIMD_IMM_SFT', 'SIMD_FPIMM'],
    'fpimm': ['FPIMM', 'SVE_FPIMM8'],
    'imm_rotate1': ['IMM_ROT3', 'SVE_IMM_ROT1', 'SVE_IMM_ROT3'],
    'imm_rotate2': ['IMM_ROT1', 'IMM_ROT2', 'SVE_IMM_ROT2'],
    'fbits': ['FBITS'],
    'aimm': ['AIMM'],
    'limm': ['LIMM', 'SVE_LIMM'],
    'inv_limm': ['SVE_INV_LIMM'],
    'sve_limm_mov': ['SVE_LIMM_MOV'],
    'ft': ['Ft'],
    'addr_simple': ['ADDR_SIMPLE', 'SIMD_ADDR_SIMPLE'],
    'addr_regoff': ['ADDR_REGOFF'],
    'addr_offset': ['ADDR_OFFSET'],
    'addr_simm': ['ADDR_SIMM7', 'ADDR_SIMM9', 'ADDR_SIMM9_2', 'ADDR_SIMM11', 'ADDR_SIMM13'],
    'addr_simm10': ['ADDR_SIMM10'],
    'addr_uimm12': ['ADDR_UIMM12'],
    'simd_addr_post': ['SIMD_ADDR_POST'],
    'cond': ['COND', 'COND1'],
    'sysreg': ['SYSREG'],
    'pstatefield': ['PSTATEFIELD'],
    'sysins_op': ['SYSREG_AT', 'SYSREG_DC', 'SYSREG_IC', 'SYSREG_TLBI', 'SYSREG_SR'],
    'barrier': ['BARRIER', 'BARRIER_ISB'],
    'prfop': ['PRFOP'],
    'hint': ['BTI'],
    'reg_extended': ['Rm_EXT'],
    'reg_shifted': ['Rm_SFT'],
    'sve_addr_ri_s4xvl': [
        'SVE_ADDR_RI_S4xVL', 'SVE_ADDR_RI_S4x2xVL', 'SVE_ADDR_RI_S4x3xVL', 'SVE_ADDR_RI_S4x4xVL'
    ],
    'sve_addr_ri_s6xvl': ['SVE_ADDR_RI_S6xVL'],
    'sve_addr_ri_s9xvl': ['SVE_ADDR_RI_S9xVL'],
    'sve_addr_ri_s4': ['SVE_ADDR_RI_S4x16', 'SVE_ADDR_RI_S4x32'],
    'sve_addr_ri_u6': [
        'SVE_ADDR_RI_U6', 'SVE_ADDR_RI_U6x2', 'SVE_ADDR_RI_U6x4', 'SVE_ADDR_RI_U6x8'
    ],
    'sve_addr_rr_lsl': [
        'SVE_ADDR_R', 'SVE_ADDR_RR', 'SVE_ADDR_RR_LSL1', 'SVE_ADDR_RR_LSL2', 'SVE_ADDR_RR_LSL3',
        'SVE_ADDR_RX', 'SVE_ADDR_RX_LSL1', 'SVE_ADDR_RX_LSL2', 'SVE_ADDR_RX_LSL3', 'SVE_ADDR_ZX',
        'SVE_ADDR_RZ', 'SVE_ADDR_RZ_LSL1', 'SVE_ADDR_RZ_LSL2', 'SVE_ADDR_RZ_LSL3'
    ],
    'sve_addr_rz_xtw': [
        'SVE_ADDR_RZ_XTW_14', 'SVE_ADDR_RZ_XTW_22', 'SVE_ADDR_RZ_XTW1_14', 'SVE_ADDR_RZ_XTW1_22',
        'SVE_ADDR_RZ_XTW2_14', 'SVE_ADDR_RZ_XTW2_22', 'SVE_ADDR_RZ_XTW3_14', 'SVE_ADDR_RZ_XTW3_22'
    ],
    'sve_addr_zi_u5': [
        'SVE_ADDR_ZI_U5', 'SVE_ADDR_ZI_U5x2', 'SVE_ADDR_ZI_U5x4', 'SVE_ADDR_ZI_U5x8'
    ],
    'sve_addr_zz_lsl': ['SVE_ADDR_ZZ_LSL'],
    'sve_addr_zz_sxtw': ['SVE_ADDR_ZZ_SXTW'],
    'sve_addr_zz_uxtw': ['SVE_ADDR_ZZ_UXTW'],
    'sve_aimm': ['SVE_AIMM'],
    'sve_asimm': ['SVE_ASIMM'],
    'sve_index': ['SVE_Zn_INDEX'],
    'sve_quad_index': [
        'SVE_Zm3_INDEX', 'SVE_Zm3_22_INDEX', 'SVE_Zm3_11_INDEX', 'SVE_Zm4_11_INDEX', 'SVE_Zm4_INDEX'
    ],
    'sve_reglist': ['SVE_ZnxN', 'SVE_ZtxN'],
    'sve_scale': ['SVE_PATTERN_SCALED'],
    'sve_shlimm': ['SVE_SHLIMM_PRED', 'SVE_SHLIMM_UNPRED', 'SVE_SHLIMM_UNPRED_22'],
    'sve_shrimm': ['SVE_SHRIMM_PRED', 'SVE_SHRIMM_UNPRED', 'SVE_SHRIMM_UNPRED_22'],
    'sve_float_half_one': ['SVE_I1_HALF_ONE'],
    'sve_float_half_two': ['SVE_I1_HALF_TWO'],
    'sve_float_zero_one': ['SVE_I1_ZERO_ONE'],
}

# The major encoding-group bits first, then the rest from the top down.
BIT_ORDER = [26, 25, 27, 24, 28] + [b for b in range(31, -1, -1) if b not in (24, 25, 26, 27, 28)]


def decode_candidates(table):
    """Rows that the decoder tries: every row that is not an alias."""
    return [r for r in table if not r.flag('ALIAS')]


class Tree:
    def __init__(self):
        self.nodes = []   # (bit, child0, child1); a child >= 0 is a node, < 0 is ~row
        self.leaves = []  # ordered row lists

    def build(self, rows):
        """Returns the child code of the subtree for rows (table order)."""
        for bit in BIT_ORDER:
            m = 1 << bit
            if all(r.mask & m for r in rows):
                zeros = [r for r in rows if not r.opcode & m]
                ones = [r for r in rows if r.opcode & m]
                if zeros and ones:
                    idx = len(self.nodes)
                    self.nodes.append(None)
                    c0 = self.build(zeros)
                    c1 = self.build(ones)
                    self.nodes[idx] = (bit, c0, c1)
                    return idx
        self.leaves.append(rows)
        return ~rows[0].index


def alias_chains(table):
    """Per real row with aliases: its aliases, most preferred first.  A row
    that fixes more bits is more specific and is preferred; among rows that
    fix as many bits, the later row.  The real row ends the chain of words that
    no alias describes; aliases that exist only in assembly input follow it,
    since they are never chosen."""
    chains = {}
    for r in table:
        if r.flag('HAS_ALIAS'):
            chains[r.index] = []
    for a in table:
        if a.flag('ALIAS') and a.real is not None and a.real in chains:
            chains[a.real].append(a)

    def key(a):
        return (-bin(a.mask).count('1'), -a.index)

    out = {}
    for real, aliases in chains.items():
        usable = sorted((a for a in aliases if not a.flag('PSEUDO')), key=key)
        pseudo = sorted((a for a in aliases if a.flag('PSEUDO')), key=key)
        out[real] = [a.index for a in usable] + [real] + [a.index for a in pseudo]
    return out


def check_extractors():
    """Every operand code but the three without one has exactly one
    extractor."""
    seen = {}
    for name, codes in EXTRACTORS.items():
        for code in codes:
            if code not in rowlib.OPERANDS:
                raise rowlib.RowError('extractor %s: unknown operand %s' % (name, code))
            if code in seen:
                raise rowlib.RowError('operand %s has two extractors, %s and %s' % (code, seen[code], name))
            seen[code] = name
    missing = [o for o in rowlib.OPERANDS if o not in seen and o not in ('NIL', 'IMM0', 'FPIMM0', 'IMM_MOV')]
    if missing:
        raise rowlib.RowError('operands without an extractor: %s' % ', '.join(missing))


def extractor_dispatch():
    params = ('const aarch64_operand *self, aarch64_opnd_info *info, uint32_t code, '
              'const aarch64_inst *inst, aarch64_operand_error *errors')
    out = ['// The extractors, one per operand kind (opcodes/aarch64-dis.cc).']
    for name in EXTRACTORS:
        out.append('bool aarch64_ext_%s(const aarch64_operand *, aarch64_opnd_info *, uint32_t, '
                   'const aarch64_inst *, aarch64_operand_error *);' % name)
    out.append('')
    out.append('bool aarch64_extract_operand(%s) {' % params)
    out.append('  switch (self - aarch64_operands) {')
    for name, codes in EXTRACTORS.items():
        for code in codes:
            out.append('    case AARCH64_OPND_%s:' % code)
        out.append('      return aarch64_ext_%s(self, info, code, inst, errors);' % name)
    out.append('    default:')
    out.append('      opcodes_internal_error(__FILE__, __LINE__, "operand without an extractor");')
    out.append('  }')
    out.append('}')
    return out


def c_array(ctype, name, values, per_line=16):
    out = ['static const %s %s[%d] = {' % (ctype, name, len(values))]
    for i in range(0, len(values), per_line):
        out.append('  ' + ', '.join(str(v) for v in values[i:i + per_line]) + ',')
    out.append('};')
    return out


def generate(table):
    n = len(table)
    cands = decode_candidates(table)
    tree = Tree()
    root = tree.build(cands)
    next_row = [-1] * n
    for leaf in tree.leaves:
        for a, b in zip(leaf, leaf[1:]):
            next_row[a.index] = b.index
    chains = alias_chains(table)
    first_alias = [-1] * n
    next_alias = [-1] * n
    for real, chain in chains.items():
        first_alias[real] = chain[0]
        for a, b in zip(chain, chain[1:]):
            # A row belongs to one chain; the first chain that names it wins.
            if next_alias[a] == -1:
                next_alias[a] = b

    out = []
    out.append('// Decoding tables of the AArch64 disassembler, generated by')
    out.append('// tools/opcodes/gen_dis.py from opcodes/rows/*.rows. Do not edit: change the')
    out.append('// rows instead.  Row numbers are indices of aarch64_opcode_table.')
    out.append('#include "opcodes/aarch64-dis.h"')
    out.append('')
    out.append('#include <cstdint>')
    out.append('')
    out.append('#include "opcodes/aarch64-opc.h"')
    out.append('')
    out.append('namespace {')
    out.append('')
    out.append('constexpr int kRowCount = %d;' % n)
    out.append('')
    out.append('// Decision tree: node i tests bit tree_bit[i]; a child >= 0 is the next')
    out.append('// node, a child < 0 is the leaf ~row.')
    if not tree.nodes:
        # A table of one leaf still needs a node to walk.
        tree.nodes.append((0, root, root))
        root = 0
    out += c_array('uint8_t', 'tree_bit', [b for b, _, _ in tree.nodes])
    out += c_array('int16_t', 'tree_zero', [c0 for _, c0, _ in tree.nodes])
    out += c_array('int16_t', 'tree_one', [c1 for _, _, c1 in tree.nodes])
    out.append('')
    out.append('// Next row to try, -1 for none.')
    out += c_array('int16_t', 'next_candidate', next_row)
    out.append('')
    out.append('// First alias of a row with aliases and the next row of an alias chain.')
    out += c_array('int16_t', 'alias_first', first_alias)
    out += c_array('int16_t', 'alias_next', next_alias)
    out.append('')
    out.append('const aarch64_opcode *row_or_null(long key, const int16_t *relation) {')
    out.append('  if (key < 0 || key >= kRowCount || relation[key] < 0) return nullptr;')
    out.append('  return aarch64_opcode_table + relation[key];')
    out.append('}')
    out.append('')
    out.append('}  // namespace')
    out.append('')
    out.append('const aarch64_opcode *aarch64_opcode_lookup(uint32_t word) {')
    out.append('  int node = %d;' % root)
    out.append('  for (;;) {')
    out.append('    const int child = (word >> tree_bit[node]) & 1 ? tree_one[node] : tree_zero[node];')
    out.append('    if (child < 0) return aarch64_opcode_table + ~child;')
    out.append('    node = child;')
    out.append('  }')
    out.append('}')
    out.append('')
    for fname, rel in (('aarch64_find_next_opcode', 'next_candidate'),
                       ('aarch64_find_alias_opcode', 'alias_first'),
                       ('aarch64_find_next_alias_opcode', 'alias_next')):
        out.append('const aarch64_opcode *%s(const aarch64_opcode *opcode) {' % fname)
        out.append('  if (opcode == nullptr) return nullptr;')
        out.append('  return row_or_null(opcode - aarch64_opcode_table, %s);' % rel)
        out.append('}')
        out.append('')
    out += extractor_dispatch()
    return '\n'.join(out) + '\n'


def main(argv):
    if len(argv) != 3:
        sys.stderr.write('usage: gen_dis.py ROWS_DIR OUTPUT.cc\n')
        return 2
    try:
        check_extractors()
        table = rowlib.read_rows(argv[1], [])
    except rowlib.RowError as e:
        sys.stderr.write('gen_dis: %s\n' % e)
        return 1
    if len(table) >= 32767:
        sys.stderr.write('gen_dis: too many rows for 16-bit row numbers\n')
        return 1
    rowlib.write_generated(argv[2], generate(table))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
