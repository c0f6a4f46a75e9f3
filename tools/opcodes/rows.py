"""Reader of the opcode rows in opcodes/rows (format in opcodes/rows/FORMAT.md).

Shared by the table generator and the row checker: parses every row file,
merges the blocks in the order of the ORDER file, checks the rows for
consistency and computes the alias families (which real row each alias
encodes through).
"""
import glob
import os
import re

MAX_OPERANDS = 6
MAX_QUAL_SEQS = 10

# Flag names and bit positions; the valued flags give (lsb, width).
FLAG_BITS = {
    'ALIAS': 0, 'HAS_ALIAS': 1, 'COND': 4, 'SF': 5, 'SIZEQ': 6, 'FPTYPE': 7,
    'SSIZE': 8, 'T': 9, 'GPRSIZE_IN_Q': 10, 'LDS_SIZE': 11, 'CONV': 20,
    'PSEUDO': 21, 'MISC': 22, 'N': 23, 'LSE_SZ': 27, 'STRICT': 28,
    'SYS_READ': 29, 'SYS_WRITE': 30, 'SCAN': 31,
}
VALUED_FLAGS = {
    'PRIORITY': (2, 2), 'OPT_OPERAND': (12, 3), 'DEFAULT': (15, 5), 'OD': (24, 3),
}
CONSTRAINT_BITS = {'SCAN_MOVPRFX': 1, 'MAX_ELEM': 2}
VERIFIERS = ('verify_ldpsw', 'verify_elem_sd')

QUAL_SHORT = {
    '_': 'NIL', 'B': 'S_B', 'H': 'S_H', 'S': 'S_S', 'D': 'S_D', 'Q': 'S_Q',
    'E4B': 'S_4B', 'E2H': 'S_2H', '8B': 'V_8B', '16B': 'V_16B', '4H': 'V_4H',
    '8H': 'V_8H', '2S': 'V_2S', '4S': 'V_4S', '1D': 'V_1D', '2D': 'V_2D',
    '1Q': 'V_1Q', '2H': 'V_2H', 'Z': 'P_Z', 'M': 'P_M',
}
QUALIFIERS = [
    'NIL', 'W', 'X', 'WSP', 'SP', 'S_B', 'S_H', 'S_S', 'S_D', 'S_Q', 'S_4B',
    'S_2H', 'V_4B', 'V_8B', 'V_16B', 'V_2H', 'V_4H', 'V_8H', 'V_2S', 'V_4S',
    'V_1D', 'V_2D', 'V_1Q', 'P_Z', 'P_M', 'imm_tag', 'CR', 'imm_0_7',
    'imm_0_15', 'imm_0_31', 'imm_0_63', 'imm_1_32', 'imm_1_64', 'LSL', 'MSL',
    'ERR',
]

FEATURE_SETS = [
    'v8', 'fp', 'simd', 'crc', 'lse', 'lor', 'rdma', 'v8_2', 'fp_f16',
    'simd_f16', 'sve', 'v8_3', 'fp_v8_3', 'compnum', 'rcpc', 'dotprod',
    'sha2', 'aes', 'v8_4', 'sm4', 'sha3', 'fp_16_v8_2', 'flagmanip',
    'frintts', 'sb', 'predres', 'memtag', 'bfloat16', 'bfloat16_sve', 'tme',
    'sve2', 'sve2aes', 'sve2sha3', 'sve2sm4', 'sve2bitperm', 'i8mm',
    'i8mm_sve', 'f32mm_sve', 'f64mm_sve',
]

ICLASSES = [
    'MISC', 'ADDSUB_CARRY', 'ADDSUB_EXTENDED', 'ADDSUB_IMMEDIATE',
    'ADDSUB_SHIFTED', 'SIMD_ACROSS_LANES', 'SIMD_THREE_DIFFERENT',
    'SIMD_BY_ELEMENT', 'SIMD_EXTRACT', 'SIMD_MODIFIED_IMMEDIATE', 'SIMD_COPY',
    'SIMD_TWO_REG_MISC', 'SIMD_PERMUTE', 'SIMD_THREE_SAME',
    'SIMD_SHIFT_IMMEDIATE', 'SIMD_TABLE', 'SCALAR_THREE_DIFFERENT',
    'SCALAR_BY_ELEMENT', 'SIMD_LDST_MULTIPLE', 'SIMD_LDST_MULTIPLE_POST',
    'SIMD_LDST_SINGLE', 'SIMD_LDST_SINGLE_POST', 'SCALAR_TWO_REG_MISC',
    'SCALAR_COPY', 'SCALAR_PAIRWISE', 'SCALAR_THREE_SAME',
    'SCALAR_SHIFT_IMMEDIATE', 'BITFIELD', 'BRANCH_IMMEDIATE',
    'BRANCH_REGISTER', 'COMPARE_BRANCH', 'CONDITIONAL_BRANCH',
    'COND_COMPARE_IMMEDIATE', 'COND_COMPARE_REGISTER', 'COND_SELECT',
    'CRYPTO_AES', 'CRYPTO_SHA_TWO_REG', 'CRYPTO_SHA_THREE_REG',
    'DATA_ONE_SOURCE', 'DATA_TWO_SOURCE', 'DATA_THREE_SOURCE', 'EXCEPTION',
    'EXTRACT', 'FLOAT_FIXED_CONVERT', 'FLOAT_INT_CONVERT',
    'FLOAT_COND_COMPARE', 'FLOAT_COMPARE', 'FLOAT_ONE_SOURCE',
    'FLOAT_TWO_SOURCE', 'FLOAT_THREE_SOURCE', 'FLOAT_IMMEDIATE',
    'FLOAT_SELECT', None, None, 'LDST_IMM9_INDEXED', 'LDST_IMM10',
    'LDST_UNSIGNED_OFFSET', 'LDST_REGISTER_OFFSET', 'LDST_UNPRIVILEGED',
    'LDST_UNSCALED', 'LDST_EXCLUSIVE', 'LDST_NONTEMPORAL_PAIR',
    'LDST_PAIR_OFFSET', 'LDST_PAIR_INDEXED', 'LOAD_LITERAL',
    'LOGICAL_IMMEDIATE', 'LOGICAL_SHIFTED', 'LSE_ATOMIC', 'MOVE_WIDE',
    'PC_RELATIVE_ADDRESS', 'SYSTEM', 'SVE_CPY', 'SVE_INDEX',
    'SVE_LOGICAL_IMMEDIATE', 'SVE_MISC', 'SVE_MOVPRFX', 'SVE_PRED_ZM',
    'SVE_SHIFT_PRED', 'SVE_SHIFT_UNPRED', 'SVE_SIZE_BHS', 'SVE_SIZE_BHSD',
    'SVE_SIZE_HSD', 'SVE_SIZE_HSD2', 'SVE_SIZE_SD', 'SVE_SIZE_BH',
    'SVE_SIZE_SD2', 'SVE_SIZE_13', 'SVE_SHIFT_TSZ_HSD', 'SVE_SHIFT_TSZ_BHSD',
    'SVE_SIZE_TSZ_BHS', 'TEST_BRANCH', 'CRYPTO_SM3', 'CRYPTO_SM4',
    'DOT_PRODUCT', 'BFLOAT16',
]

OPERATIONS = [
    'NIL', 'STRB_UOFF', 'LDRB_UOFF', 'LDRSB_UOFF', 'STRH_UOFF', 'LDRH_UOFF',
    'LDRSH_UOFF', 'STR_UOFF', 'LDR_UOFF', 'STRF_UOFF', 'LDRF_UOFF',
    'LDRSW_UOFF', 'PRFM_UOFF', 'STURB', 'LDURB', 'LDURSB', 'STURH', 'LDURH',
    'LDURSH', 'STUR', 'LDUR', 'STURF', 'LDURF', 'LDURSW', 'PRFUM', 'LDR_LIT',
    'LDRF_LIT', 'LDRSW_LIT', 'PRFM_LIT', 'ADD_IMM', 'B', 'BL', 'MOVN', 'MOVZ',
    'MOVK', 'MOV_IMM_LOG', 'MOV_IMM_WIDE', 'MOV_IMM_WIDEN', 'MOV_V',
    'ASR_IMM', 'LSR_IMM', 'LSL_IMM', 'BIC_IMM', 'UBFX', 'BFXIL', 'SBFX',
    'SBFIZ', 'BFI', 'BFC', 'UBFIZ', 'UXTB', 'UXTH', 'UXTW', 'CINC', 'CINV',
    'CNEG', 'CSET', 'CSETM', 'FCVT', 'FCVTN', 'FCVTN2', 'FCVTL', 'FCVTL2',
    'FCVTXN_S', 'ROR_IMM', 'SXTL', 'SXTL2', 'UXTL', 'UXTL2', 'MOV_P_P',
    'MOV_Z_P_Z', 'MOV_Z_V', 'MOV_Z_Z', 'MOV_Z_ZI', 'MOV_P_P_P_MERGE',
    'MOVS_P_P', 'MOVS_P_P_P', 'MOV_P_P_P_ZERO', 'NOTS_P_P_P', 'NOT_P_P_P',
    'FCMLA_ELEM',
]

OPERANDS = """NIL Rd Rn Rm Rt Rt2 Rt_SP Rs Ra Rt_SYS Rd_SP Rn_SP Rm_SP PAIRREG
Rm_EXT Rm_SFT Fd Fn Fm Fa Ft Ft2 Sd Sn Sm Va Vd Vn Vm VdD1 VnD1 Ed En Em Em16
LVn LVt LVt_AL LEt CRn CRm IDX MASK IMM_VLSL IMM_VLSR SIMD_IMM SIMD_IMM_SFT
SIMD_FPIMM SHLL_IMM IMM0 FPIMM0 FPIMM IMMR IMMS WIDTH IMM IMM_2 UIMM3_OP1
UIMM3_OP2 UIMM4 UIMM4_ADDG UIMM7 UIMM10 BIT_NUM EXCEPTION UNDEFINED CCMP_IMM
SIMM5 NZCV LIMM AIMM HALF FBITS IMM_MOV IMM_ROT1 IMM_ROT2 IMM_ROT3 COND COND1
ADDR_ADRP ADDR_PCREL14 ADDR_PCREL19 ADDR_PCREL21 ADDR_PCREL26 ADDR_SIMPLE
ADDR_REGOFF ADDR_SIMM7 ADDR_SIMM9 ADDR_SIMM9_2 ADDR_SIMM10 ADDR_SIMM11
ADDR_UIMM12 ADDR_SIMM13 SIMD_ADDR_SIMPLE ADDR_OFFSET SIMD_ADDR_POST SYSREG
PSTATEFIELD SYSREG_AT SYSREG_DC SYSREG_IC SYSREG_TLBI SYSREG_SR BARRIER
BARRIER_ISB PRFOP BARRIER_PSB BTI SVE_ADDR_RI_S4x16 SVE_ADDR_RI_S4x32
SVE_ADDR_RI_S4xVL SVE_ADDR_RI_S4x2xVL SVE_ADDR_RI_S4x3xVL SVE_ADDR_RI_S4x4xVL
SVE_ADDR_RI_S6xVL SVE_ADDR_RI_S9xVL SVE_ADDR_RI_U6 SVE_ADDR_RI_U6x2
SVE_ADDR_RI_U6x4 SVE_ADDR_RI_U6x8 SVE_ADDR_R SVE_ADDR_RR SVE_ADDR_RR_LSL1
SVE_ADDR_RR_LSL2 SVE_ADDR_RR_LSL3 SVE_ADDR_RX SVE_ADDR_RX_LSL1
SVE_ADDR_RX_LSL2 SVE_ADDR_RX_LSL3 SVE_ADDR_ZX SVE_ADDR_RZ SVE_ADDR_RZ_LSL1
SVE_ADDR_RZ_LSL2 SVE_ADDR_RZ_LSL3 SVE_ADDR_RZ_XTW_14 SVE_ADDR_RZ_XTW_22
SVE_ADDR_RZ_XTW1_14 SVE_ADDR_RZ_XTW1_22 SVE_ADDR_RZ_XTW2_14
SVE_ADDR_RZ_XTW2_22 SVE_ADDR_RZ_XTW3_14 SVE_ADDR_RZ_XTW3_22 SVE_ADDR_ZI_U5
SVE_ADDR_ZI_U5x2 SVE_ADDR_ZI_U5x4 SVE_ADDR_ZI_U5x8 SVE_ADDR_ZZ_LSL
SVE_ADDR_ZZ_SXTW SVE_ADDR_ZZ_UXTW SVE_AIMM SVE_ASIMM SVE_FPIMM8
SVE_I1_HALF_ONE SVE_I1_HALF_TWO SVE_I1_ZERO_ONE SVE_IMM_ROT1 SVE_IMM_ROT2
SVE_IMM_ROT3 SVE_INV_LIMM SVE_LIMM SVE_LIMM_MOV SVE_PATTERN
SVE_PATTERN_SCALED SVE_PRFOP SVE_Pd SVE_Pg3 SVE_Pg4_5 SVE_Pg4_10 SVE_Pg4_16
SVE_Pm SVE_Pn SVE_Pt SVE_Rm SVE_Rn_SP SVE_SHLIMM_PRED SVE_SHLIMM_UNPRED
SVE_SHLIMM_UNPRED_22 SVE_SHRIMM_PRED SVE_SHRIMM_UNPRED SVE_SHRIMM_UNPRED_22
SVE_SIMM5 SVE_SIMM5B SVE_SIMM6 SVE_SIMM8 SVE_UIMM3 SVE_UIMM7 SVE_UIMM8
SVE_UIMM8_53 SVE_VZn SVE_Vd SVE_Vm SVE_Vn SVE_Za_5 SVE_Za_16 SVE_Zd SVE_Zm_5
SVE_Zm_16 SVE_Zm3_INDEX SVE_Zm3_22_INDEX SVE_Zm3_11_INDEX SVE_Zm4_11_INDEX
SVE_Zm4_INDEX SVE_Zn SVE_Zn_INDEX SVE_ZnxN SVE_Zt SVE_ZtxN TME_UIMM16
SM3_IMM2""".split()


class RowError(Exception):
    pass


class Row:
    """One opcode row as read from a row file."""
    __slots__ = ('name', 'opcode', 'mask', 'iclass', 'feature', 'operands',
                 'quals', 'flags', 'flag_names', 'op', 'tied', 'verifier',
                 'constraints', 'examples', 'where', 'block', 'index', 'real')

    def flag(self, name):
        return name in self.flag_names

    def flag_value(self, name):
        lsb, width = VALUED_FLAGS[name]
        return (self.flags >> lsb) & ((1 << width) - 1)


def _split_row(line):
    """Splits a row line into its columns and its examples."""
    examples = []
    if ' | ' in line or line.rstrip().endswith(' |'):
        head, _, tail = line.partition(' | ')
        examples = [e.strip() for e in tail.split(' | ') if e.strip()]
        line = head
    line = line.split('#', 1)[0]
    return line.split(), examples


def _parse_qual(token, where):
    q = QUAL_SHORT.get(token, token)
    if q not in QUALIFIERS:
        raise RowError('%s: unknown qualifier %r' % (where, token))
    return q


def _parse_qual_list(text, named, nops, where):
    if text == '-':
        return []
    if text in named:
        seqs = named[text]
    else:
        seqs = []
        for seq in text.split(';'):
            seqs.append([_parse_qual(t, where) for t in seq.split(',')])
    if len(seqs) > MAX_QUAL_SEQS:
        raise RowError('%s: more than %d qualifier sequences' % (where, MAX_QUAL_SEQS))
    out = []
    for seq in seqs:
        if len(seq) > max(nops, 1) and any(q != 'NIL' for q in seq[nops:]):
            raise RowError('%s: qualifier sequence longer than the operand list' % where)
        seq = (list(seq) + ['NIL'] * MAX_OPERANDS)[:MAX_OPERANDS]
        if all(q == 'NIL' for q in seq) and out:
            raise RowError('%s: empty qualifier sequence inside the list' % where)
        out.append(seq)
    return out


def _parse_flags(text, where):
    value, names = 0, set()
    if text == '-':
        return value, names
    for f in text.split('|'):
        m = re.fullmatch(r'([A-Z_]+)\((\d+)\)', f)
        if m:
            name, v = m.group(1), int(m.group(2))
            if name not in VALUED_FLAGS:
                raise RowError('%s: unknown valued flag %r' % (where, f))
            lsb, width = VALUED_FLAGS[name]
            if name == 'OPT_OPERAND':
                v += 1  # stored as 1 + the operand's index; 0 means none
            if v >= (1 << width):
                raise RowError('%s: flag value too big in %r' % (where, f))
            value |= v << lsb
            names.add(name)
        elif f in FLAG_BITS:
            value |= 1 << FLAG_BITS[f]
            names.add(f)
        else:
            raise RowError('%s: unknown flag %r' % (where, f))
    return value, names


def parse_row(cols, examples, named, where):
    if len(cols) < 8:
        raise RowError('%s: a row needs 8 columns, found %d' % (where, len(cols)))
    r = Row()
    r.where = where
    r.name = cols[0]
    if not re.fullmatch(r'[a-z0-9.]+', r.name):
        raise RowError('%s: bad mnemonic %r' % (where, r.name))
    try:
        r.opcode, r.mask = int(cols[1], 16), int(cols[2], 16)
    except ValueError:
        raise RowError('%s: bad opcode or mask' % where)
    if r.opcode & ~r.mask & 0xffffffff or r.opcode > 0xffffffff or r.mask > 0xffffffff:
        raise RowError('%s: opcode %08x has bits outside mask %08x' % (where, r.opcode, r.mask))
    r.iclass = cols[3]
    if r.iclass not in ICLASSES:
        raise RowError('%s: unknown class %r' % (where, r.iclass))
    r.feature = cols[4]
    if r.feature not in FEATURE_SETS:
        raise RowError('%s: unknown feature set %r' % (where, r.feature))
    r.operands = [] if cols[5] == '-' else cols[5].split(',')
    if len(r.operands) > MAX_OPERANDS:
        raise RowError('%s: more than %d operands' % (where, MAX_OPERANDS))
    for o in r.operands:
        if o not in OPERANDS or o == 'NIL':
            raise RowError('%s: unknown operand %r' % (where, o))
    r.quals = _parse_qual_list(cols[6], named, len(r.operands), where)
    r.flags, r.flag_names = _parse_flags(cols[7], where)
    r.op, r.tied, r.verifier, r.constraints = 'NIL', 0, None, 0
    for kv in cols[8:]:
        key, eq, val = kv.partition('=')
        if not eq:
            raise RowError('%s: unexpected column %r' % (where, kv))
        if key == 'op':
            if val not in OPERATIONS:
                raise RowError('%s: unknown operation %r' % (where, val))
            r.op = val
        elif key == 'tied':
            r.tied = int(val)
            if not 1 <= r.tied <= 3:
                raise RowError('%s: tied operand must be 1-3' % where)
        elif key == 'verifier':
            if val not in VERIFIERS:
                raise RowError('%s: unknown verifier %r' % (where, val))
            r.verifier = val
        elif key == 'constraints':
            for c in val.split('+'):
                if c not in CONSTRAINT_BITS:
                    raise RowError('%s: unknown constraint %r' % (where, c))
                r.constraints |= CONSTRAINT_BITS[c]
        else:
            raise RowError('%s: unknown key %r' % (where, key))
    r.examples = examples
    r.real = None
    return r


def read_rows(rows_dir, order_problems=None):
    """Reads every row file; returns the merged table (list of Row in table
    order) after the consistency checks. Mnemonics out of the order of
    MNEMONICS are errors, unless a list is given to collect them in (a
    table still being written has gaps that move first appearances)."""
    order = []
    with open(os.path.join(rows_dir, 'ORDER')) as f:
        for line in f:
            line = line.split('#', 1)[0].strip()
            if line:
                if line in order:
                    raise RowError('ORDER: block %s listed twice' % line)
                order.append(line)
    named = {}
    blocks = {}
    for path in sorted(glob.glob(os.path.join(rows_dir, '*.rows'))):
        fname = os.path.basename(path)
        current = None
        with open(path) as f:
            for lineno, raw in enumerate(f, 1):
                where = '%s:%d' % (fname, lineno)
                cols, examples = _split_row(raw.rstrip('\n'))
                if not cols:
                    continue
                if cols[0] == '@block':
                    if len(cols) != 2:
                        raise RowError('%s: @block takes one name' % where)
                    current = cols[1]
                    if current in blocks:
                        raise RowError('%s: block %s defined twice' % (where, current))
                    if current not in order:
                        raise RowError('%s: block %s is not listed in ORDER' % (where, current))
                    blocks[current] = []
                elif cols[0] == '@qual':
                    if len(cols) != 3:
                        raise RowError('%s: @qual takes a name and a list' % where)
                    if cols[1] in named:
                        raise RowError('%s: qualifier list %s defined twice' % (where, cols[1]))
                    named[cols[1]] = [[_parse_qual(t, where) for t in seq.split(',')]
                                      for seq in cols[2].split(';')]
                else:
                    if current is None:
                        raise RowError('%s: row outside a block' % where)
                    row = parse_row(cols, examples, named, where)
                    row.block = current
                    blocks[current].append(row)
    table = []
    for b in order:
        table.extend(blocks.get(b, []))
    for i, r in enumerate(table):
        r.index = i
    _check_table(table, rows_dir, order_problems)
    _find_real_rows(table)
    return table


def _check_table(table, rows_dir, order_problems):
    with open(os.path.join(rows_dir, 'MNEMONICS')) as f:
        spec_order = [m for m in re.split(r'[\s,]+', f.read()) if m]
    rank = {m: i for i, m in enumerate(spec_order)}
    seen = []
    for r in table:
        if r.name not in rank:
            raise RowError('%s: mnemonic %s is not in MNEMONICS' % (r.where, r.name))
        if r.name not in seen:
            if seen and rank[r.name] < rank[seen[-1]]:
                msg = ('%s: mnemonic %s appears first after %s, against the '
                       'order of MNEMONICS' % (r.where, r.name, seen[-1]))
                if order_problems is None:
                    raise RowError(msg)
                order_problems.append(msg)
            seen.append(r.name)
    ops = {}
    for r in table:
        if r.op != 'NIL':
            if r.op in ops:
                raise RowError('%s: operation %s already names row %d' % (r.where, r.op, ops[r.op]))
            ops[r.op] = r.index
        if r.tied and r.tied >= len(r.operands):
            raise RowError('%s: tied operand beyond the operand list' % r.where)
        if r.flag('ALIAS') and r.flag('HAS_ALIAS'):
            raise RowError('%s: a row is an alias or has aliases, not both' % r.where)


def _find_real_rows(table):
    """Alias families: a real row with aliases stands for itself; an alias
    belongs to the nearest row before it that has aliases and whose fixed
    bits it matches, else to the nearest such row after it."""
    for r in table:
        if r.flag('HAS_ALIAS'):
            r.real = r.index
    for r in table:
        if not r.flag('ALIAS'):
            continue
        fits = [t for t in table
                if t.flag('HAS_ALIAS') and (r.opcode & t.mask) == t.opcode]
        before = [t for t in fits if t.index < r.index]
        after = [t for t in fits if t.index > r.index]
        if before:
            r.real = before[-1].index
        elif after:
            r.real = after[0].index
        if r.flag('CONV') and r.real is None:
            raise RowError('%s: converted alias %s has no real row' % (r.where, r.name))


def op_enum(table):
    """Row index of every operation (0 for operations without a row yet)."""
    idx = {r.op: r.index for r in table if r.op != 'NIL'}
    return [idx.get(op, 0) for op in OPERATIONS]


def write_generated(path, text):
    """Writes a generated file through a temporary one, leaving the file (and
    its time stamp) alone when the text is unchanged."""
    try:
        with open(path) as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + '.tmp'
    with open(tmp, 'w') as f:
        f.write(text)
    os.replace(tmp, path)
