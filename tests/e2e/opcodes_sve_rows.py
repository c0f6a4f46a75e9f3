"""The SVE and SVE2 opcode rows against the reference assembler.

Checks, for the rows of opcodes/rows/sve*.rows (the SVE i8mm and bfloat16
forms included):
- every example assembles (all SVE extensions on) to a word that matches the
  row's fixed bits, and is refused once the row's feature set is taken away;
- every example matches one of the row's qualifier sequences strictly, and
  the sequence it uses is the encoded element size, as the row's instruction
  class says (so sequences go b, h, s, d);
- the fixed bits, the operand fields and the size fields of a row cover the
  word exactly once (no operand bit is fixed, no bit is left undecided);
- MOVPRFX: a row may follow a MOVPRFX exactly when the reference accepts it
  after one, with the element size rule of the row (operand 0, or the widest
  element for the conversions);
- a tied operand really must repeat operand 0;
- placement: first appearances follow MNEMONICS, the move and NOT aliases
  open the SVE part and find their real rows after them;
- through our assembler (`kiv`): every example of the table's SVE rows
  assembles without a message when all SVE extensions are selected, and is
  refused with "selected processor does not support" once the extension its
  row needs is left out of `.arch`.
"""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ROWS = os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows')
sys.path.insert(0, os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes'))
import rows as rowlib  # noqa: E402

ALL = ('+v8.6a,+sve2,+bf16,+i8mm,+mte,+tme,+sve2-aes,+sve2-sha3,+sve2-sm4,'
       '+sve2-bitperm,+f32mm,+f64mm')
# What to take away from the reference's features to lose each feature set.
REMOVE = {
    'sve': '-sve', 'sve2': '-sve2', 'sve2aes': '-sve2-aes', 'sve2sha3': '-sve2-sha3',
    'sve2sm4': '-sve2-sm4', 'sve2bitperm': '-sve2-bitperm', 'i8mm_sve': '-i8mm',
    'f32mm_sve': '-f32mm', 'f64mm_sve': '-f64mm', 'bfloat16_sve': '-bf16',
}
SVE_BLOCKS = ('sve_aliases', 'sve', 'sve_pseudo_aliases', 'sve2', 'sve_f64mm')
LOOSE_BLOCKS = ('i8mm_sve', 'sve_f64mm')
ERR_RE = re.compile(r'^<stdin>:(\d+):\d+: error:', re.M)
ENC_RE = re.compile(r'encoding: \[([^\]]*)\]')

failures = []


def fail(row, text):
    failures.append('%s: %s: %s' % (row.where, row.name, text))


def read_sve_rows():
    """The rows of the SVE files, in file order."""
    out = []
    files = sorted(f for f in os.listdir(ROWS) if f.startswith('sve') and f.endswith('.rows'))
    for fname in files:
        block = None
        with open(os.path.join(ROWS, fname)) as f:
            for n, raw in enumerate(f, 1):
                where = '%s:%d' % (fname, n)
                cols, examples = rowlib._split_row(raw.rstrip('\n'))
                if not cols:
                    continue
                if cols[0] == '@block':
                    block = cols[1]
                    continue
                assert cols[0] != '@qual', where + ': the SVE rows spell their qualifiers out'
                r = rowlib.parse_row(cols, examples, {}, where)
                r.block = block
                out.append(r)
    return out


def assemble(lines, attrs=ALL):
    """(word or None) per line; a line the reference refuses gives None."""
    p = tt.run([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + attrs, '-show-encoding'],
               input='\n'.join(lines) + '\n')
    bad = {int(m) for m in ERR_RE.findall(p.stderr)}
    words = iter([sum(int(b, 0) << (8 * i) for i, b in enumerate(m.split(',')))
                  for m in ENC_RE.findall(p.stdout)])
    return [None if n in bad else next(words) for n in range(1, len(lines) + 1)]


def refused(lines, attrs=ALL):
    """Numbers (from 1) of the lines the reference refuses."""
    p = tt.run([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + attrs, '-show-encoding'],
               input='\n'.join(lines) + '\n')
    return {int(m) for m in ERR_RE.findall(p.stderr)}


rows = read_sve_rows()
assert len(rows) > 1000, len(rows)
cases = [(r, e) for r in rows for e in r.examples]
for r in rows:
    if not r.examples:
        fail(r, 'no example')
    # The matrix-multiply extension forms match their qualifiers like the
    # AdvSIMD rows do; every other SVE form matches strictly.
    if r.flag('STRICT') != (r.block not in LOOSE_BLOCKS):
        fail(r, 'an SVE row matches its qualifiers strictly, unless it is a matrix-multiply extension form')

# ---- fixed bits ----
# The reference refuses whatever follows a MOVPRFX unless it may be prefixed,
# so each MOVPRFX example is followed by a destructive ADD that it prefixes.
PRED_PRFX = re.compile(r'movprfx z(\d+)\.([bhsd]), p(\d+)/[zm], z(\d+)\.[bhsd]')
UNPRED_PRFX = re.compile(r'movprfx z(\d+), z(\d+)')


def with_follower(e):
    m = PRED_PRFX.fullmatch(e)
    if m:
        d, t, g, src = m.groups()
    else:
        m = UNPRED_PRFX.fullmatch(e)
        if not m:
            return [e]
        d, src = m.groups()
        t, g = 'd', '0'
    return [e, 'add z%s.%s, p%s/m, z%s.%s, z%s.%s' % (d, t, g, d, t, src, t)]


lines, first = [], []
for _, e in cases:
    first.append(len(lines))
    lines += with_follower(e)
all_words = assemble(lines)
words = {}
for (r, e), i in zip(cases, first):
    w = all_words[i]
    if w is None:
        fail(r, 'reference refuses "%s"' % e)
    elif w & r.mask != r.opcode:
        fail(r, '"%s" is %08x, not %08x/%08x' % (e, w, r.opcode, r.mask))
    words[(r.where, e)] = w

# ---- feature sets ----
by_attrs = {}
for r, e in cases:
    by_attrs.setdefault(ALL + ',' + REMOVE[r.feature], []).append((r, e))
for attrs, group in by_attrs.items():
    bad = refused([e for _, e in group], attrs)
    for i, (r, e) in enumerate(group, 1):
        if i not in bad:
            fail(r, '"%s" assembles without %s' % (e, r.feature))

# ---- qualifier sequence = encoded size ----
SUFFIX = {'b': 'S_B', 'h': 'S_H', 's': 'S_S', 'd': 'S_D', 'q': 'S_Q'}


def split_operands(text):
    ops, depth, cur = [], 0, ''
    for ch in text:
        if ch in '[{':
            depth += 1
        elif ch in ']}':
            depth -= 1
        if ch == ',' and depth == 0:
            ops.append(cur.strip())
            cur = ''
        else:
            cur += ch
    if cur.strip():
        ops.append(cur.strip())
    # A multiplier ("all, mul #4") belongs to the operand before it.
    out = []
    for o in ops:
        if o.startswith('mul ') and out:
            out[-1] += ', ' + o
        else:
            out.append(o)
    return out


def operand_qualifier(text):
    """The qualifier the spelling of an operand gives it, as the assembler's
    parser sets it: element size, zeroing or merging predicate, register
    width, or NIL."""
    m = re.search(r'\b[zp]\d+\.([bhsdq])\b', text)
    if m:
        return SUFFIX[m.group(1)]
    m = re.fullmatch(r'p\d+/([zm])', text)
    if m:
        return 'P_Z' if m.group(1) == 'z' else 'P_M'
    m = re.fullmatch(r'([bhsdqwx])\d+', text)
    if m:
        return {'w': 'W', 'x': 'X'}.get(m.group(1), SUFFIX.get(m.group(1)))
    return {'wsp': 'WSP', 'sp': 'SP'}.get(text, 'NIL')


def sequence_of(r, example):
    """Index of the first qualifier sequence the example's operands match
    strictly (every qualifier equal, NIL included; the stack pointer may stand
    for a register of its width), or None."""
    ops = split_operands(example.split(None, 1)[1]) if ' ' in example else []
    if len(ops) != len(r.operands):
        return None
    seen = [operand_qualifier(o) for o in ops]
    seqs = r.quals or [['NIL'] * 6]
    for i, seq in enumerate(seqs):
        if all(s == q or (s, q) in (('WSP', 'W'), ('SP', 'X')) for s, q in zip(seen, seq)):
            return i
    return None


def bits(w, lsb, width):
    return (w >> lsb) & ((1 << width) - 1)


def highest_bit(i):
    return i.bit_length() - 1 if i else None


def logical_variant(w):
    if w & 0x20600 == 0x600:
        return 0
    if w & 0x20400 == 0x400:
        return 1
    return 2 if not w & 0x20000 else 3


# Which qualifier sequence a word of each class stands for: the element size
# that the encoder writes and the decoder reads back.
SIZE_RULE = {
    'SVE_CPY': lambda w: bits(w, 22, 2) << 1 | bits(w, 14, 1),
    'SVE_MOVPRFX': lambda w: bits(w, 22, 2) << 1 | bits(w, 16, 1),
    'SVE_PRED_ZM': lambda w: bits(w, 4, 1),
    'SVE_SIZE_BHS': lambda w: bits(w, 22, 2),
    'SVE_SIZE_BHSD': lambda w: bits(w, 22, 2),
    'SVE_SIZE_HSD': lambda w: bits(w, 22, 2) - 1,
    'SVE_SIZE_HSD2': lambda w: bits(w, 17, 2) - 1,
    'SVE_SIZE_SD': lambda w: bits(w, 22, 1),
    'SVE_SIZE_BH': lambda w: bits(w, 22, 1),
    'SVE_SIZE_SD2': lambda w: bits(w, 30, 1),
    'SVE_SIZE_13': lambda w: bits(w, 23, 1),
    'SVE_SIZE_TSZ_BHS': lambda w: {1: 0, 2: 1, 4: 2}.get(bits(w, 22, 1) << 2 | bits(w, 19, 2)),
    'SVE_INDEX': lambda w: ((bits(w, 22, 2) << 5 | bits(w, 16, 5)) & -(bits(w, 22, 2) << 5 | bits(w, 16, 5))).bit_length() - 1,
    'SVE_LOGICAL_IMMEDIATE': logical_variant,
    'SVE_MISC': lambda w: 0,
    'SVE_SHIFT_PRED': lambda w: highest_bit(bits(w, 22, 2) << 2 | bits(w, 8, 2)),
    'SVE_SHIFT_UNPRED': lambda w: highest_bit(bits(w, 22, 2) << 2 | bits(w, 19, 2)),
    'SVE_SHIFT_TSZ_BHSD': lambda w: highest_bit(bits(w, 22, 2) << 2 | bits(w, 19, 2)),
    'SVE_SHIFT_TSZ_HSD': lambda w: highest_bit(bits(w, 22, 1) << 2 | bits(w, 19, 2)),
}
checked_sizes = 0
for r, e in cases:
    i = sequence_of(r, e)
    if i is None:
        fail(r, '"%s" matches none of the qualifier sequences strictly' % e)
        continue
    w = words.get((r.where, e))
    rule = SIZE_RULE.get(r.iclass)
    if w is None or rule is None:
        continue
    if rule(w) != i:
        fail(r, '"%s" encodes size %s but uses qualifier sequence %d' % (e, rule(w), i))
    checked_sizes += 1
assert checked_sizes > 1000, checked_sizes

# ---- fixed bits, operand fields and size fields cover the word once ----
FIELDS = {n: (l, w) for n, l, w in [
    ('Rd', 0, 5), ('Rn', 5, 5), ('Rm', 16, 5), ('SVE_Pd', 0, 4), ('SVE_Pg3', 10, 3),
    ('SVE_Pg4_5', 5, 4), ('SVE_Pg4_10', 10, 4), ('SVE_Pg4_16', 16, 4), ('SVE_Pm', 16, 4),
    ('SVE_Pn', 5, 4), ('SVE_Pt', 0, 4), ('SVE_Rm', 5, 5), ('SVE_Rn', 16, 5), ('SVE_Vd', 0, 5),
    ('SVE_Vm', 5, 5), ('SVE_Vn', 5, 5), ('SVE_Za_5', 5, 5), ('SVE_Za_16', 16, 5), ('SVE_Zd', 0, 5),
    ('SVE_Zm_5', 5, 5), ('SVE_Zm_16', 16, 5), ('SVE_Zn', 5, 5), ('SVE_Zt', 0, 5)]}
OPERAND_BITS = {
    # registers
    'Rd': ['Rd'], 'Rd_SP': ['Rd'], 'Rn': ['Rn'], 'Rn_SP': ['Rn'], 'Rm': ['Rm'],
    'SVE_Rm': ['SVE_Rm'], 'SVE_Rn_SP': ['SVE_Rn'], 'SVE_Vd': ['SVE_Vd'], 'SVE_Vm': ['SVE_Vm'],
    'SVE_Vn': ['SVE_Vn'], 'SVE_VZn': ['SVE_Zn'], 'SVE_Zd': ['SVE_Zd'], 'SVE_Zn': ['SVE_Zn'],
    'SVE_Zm_5': ['SVE_Zm_5'], 'SVE_Zm_16': ['SVE_Zm_16'], 'SVE_Za_5': ['SVE_Za_5'],
    'SVE_Za_16': ['SVE_Za_16'], 'SVE_Zt': ['SVE_Zt'], 'SVE_ZtxN': ['SVE_Zt'], 'SVE_ZnxN': ['SVE_Zn'],
    'SVE_Pd': ['SVE_Pd'], 'SVE_Pg3': ['SVE_Pg3'], 'SVE_Pg4_5': ['SVE_Pg4_5'],
    'SVE_Pg4_10': ['SVE_Pg4_10'], 'SVE_Pg4_16': ['SVE_Pg4_16'], 'SVE_Pm': ['SVE_Pm'],
    'SVE_Pn': ['SVE_Pn'], 'SVE_Pt': ['SVE_Pt'],
    # indexed registers: register and index bits
    'SVE_Zm3_INDEX': [(16, 5)], 'SVE_Zm4_INDEX': [(16, 5)], 'SVE_Zm3_22_INDEX': [(16, 5), (22, 1)],
    'SVE_Zm3_11_INDEX': [(16, 5), (11, 1)], 'SVE_Zm4_11_INDEX': [(16, 5), (11, 1)],
    'SVE_Zn_INDEX': ['SVE_Zn', (16, 5), (22, 2)],
    # immediates
    'SVE_AIMM': [(5, 9)], 'SVE_ASIMM': [(5, 9)], 'SVE_FPIMM8': [(5, 8)], 'SVE_SIMM5': [(5, 5)],
    'SVE_SIMM5B': [(16, 5)], 'SVE_SIMM6': [(5, 6)], 'SVE_SIMM8': [(5, 8)], 'SVE_UIMM8': [(5, 8)],
    'SVE_UIMM3': [(16, 3)], 'SVE_UIMM7': [(14, 7)], 'SVE_UIMM8_53': [(16, 5), (10, 3)],
    'SVE_I1_HALF_ONE': [(5, 1)], 'SVE_I1_HALF_TWO': [(5, 1)], 'SVE_I1_ZERO_ONE': [(5, 1)],
    'SVE_IMM_ROT1': [(16, 1)], 'SVE_IMM_ROT2': [(10, 2)], 'SVE_IMM_ROT3': [(10, 1)], 'IMM_ROT2': [(13, 2)],
    'SVE_LIMM': [(5, 13)], 'SVE_INV_LIMM': [(5, 13)], 'SVE_LIMM_MOV': [(5, 13)],
    'SVE_PATTERN': [(5, 5)], 'SVE_PATTERN_SCALED': [(5, 5), (16, 4)], 'SVE_PRFOP': [(0, 4)],
    'SVE_SHLIMM_PRED': [(22, 2), (5, 5)], 'SVE_SHRIMM_PRED': [(22, 2), (5, 5)],
    'SVE_SHLIMM_UNPRED': [(22, 2), (16, 5)], 'SVE_SHRIMM_UNPRED': [(22, 2), (16, 5)],
    'SVE_SHLIMM_UNPRED_22': [(22, 1), (19, 2), (16, 3)], 'SVE_SHRIMM_UNPRED_22': [(22, 1), (19, 2), (16, 3)],
    'FPIMM0': [],
    # addresses: base, offset register or immediate, extension bit
    'SVE_ADDR_RI_S4xVL': ['Rn', (16, 4)], 'SVE_ADDR_RI_S4x2xVL': ['Rn', (16, 4)],
    'SVE_ADDR_RI_S4x3xVL': ['Rn', (16, 4)], 'SVE_ADDR_RI_S4x4xVL': ['Rn', (16, 4)],
    'SVE_ADDR_RI_S4x16': ['Rn', (16, 4)], 'SVE_ADDR_RI_S4x32': ['Rn', (16, 4)],
    'SVE_ADDR_RI_S6xVL': ['Rn', (16, 6)], 'SVE_ADDR_RI_S9xVL': ['Rn', (16, 6), (10, 3)],
    'SVE_ADDR_RI_U6': ['Rn', (16, 6)], 'SVE_ADDR_RI_U6x2': ['Rn', (16, 6)],
    'SVE_ADDR_RI_U6x4': ['Rn', (16, 6)], 'SVE_ADDR_RI_U6x8': ['Rn', (16, 6)],
    'SVE_ADDR_ZI_U5': ['SVE_Zn', (16, 5)], 'SVE_ADDR_ZI_U5x2': ['SVE_Zn', (16, 5)],
    'SVE_ADDR_ZI_U5x4': ['SVE_Zn', (16, 5)], 'SVE_ADDR_ZI_U5x8': ['SVE_Zn', (16, 5)],
    'SVE_ADDR_ZX': ['SVE_Zn', 'Rm'], 'SVE_ADDR_ZZ_LSL': ['SVE_Zn', 'SVE_Zm_16', (10, 2)],
    'SVE_ADDR_ZZ_SXTW': ['SVE_Zn', 'SVE_Zm_16', (10, 2)], 'SVE_ADDR_ZZ_UXTW': ['SVE_Zn', 'SVE_Zm_16', (10, 2)],
}
for o in ('SVE_ADDR_R', 'SVE_ADDR_RR', 'SVE_ADDR_RX'):
    for sfx in ('', '_LSL1', '_LSL2', '_LSL3'):
        OPERAND_BITS[o + sfx] = ['Rn', 'Rm']
for sfx in ('', '_LSL1', '_LSL2', '_LSL3'):
    OPERAND_BITS['SVE_ADDR_RZ' + sfx] = ['Rn', 'SVE_Zm_16']
for n in ('', '1', '2', '3'):
    OPERAND_BITS['SVE_ADDR_RZ_XTW%s_14' % n] = ['Rn', 'SVE_Zm_16', (14, 1)]
    OPERAND_BITS['SVE_ADDR_RZ_XTW%s_22' % n] = ['Rn', 'SVE_Zm_16', (22, 1)]
CLASS_BITS = {
    'SVE_CPY': [(22, 2), (14, 1)], 'SVE_MOVPRFX': [(22, 2), (16, 1)], 'SVE_PRED_ZM': [(4, 1)],
    'SVE_SIZE_BHS': [(22, 2)], 'SVE_SIZE_BHSD': [(22, 2)], 'SVE_SIZE_HSD': [(22, 2)],
    'SVE_SIZE_HSD2': [(17, 2)], 'SVE_SIZE_SD': [(22, 1)], 'SVE_SIZE_BH': [(22, 1)],
    'SVE_SIZE_SD2': [(30, 1)], 'SVE_SIZE_13': [(23, 1)], 'SVE_SIZE_TSZ_BHS': [(22, 1), (19, 2)],
}
# Operand fields an alias does not encode itself: they repeat another operand.
COPIED = {'MOV_P_P': [(16, 4), (10, 4)], 'MOVS_P_P': [(16, 4), (10, 4)], 'MOV_Z_P_Z': [(16, 5)],
          'MOV_Z_Z': [(16, 5)], 'MOV_P_P_P_MERGE': [(16, 4)], 'MOVS_P_P_P': [(16, 4)],
          'MOV_P_P_P_ZERO': [(16, 4)], 'NOTS_P_P_P': [(16, 4)], 'NOT_P_P_P': [(16, 4)],
          'MOV_Z_V': [(16, 5), (22, 2)]}


def span(f):
    lsb, width = FIELDS[f] if isinstance(f, str) else f
    return ((1 << width) - 1) << lsb


for r in rows:
    used = 0
    parts = [f for o in r.operands for f in OPERAND_BITS[o]]
    parts += CLASS_BITS.get(r.iclass, []) + COPIED.get(r.op, [])
    for f in parts:
        used |= span(f)
    if used & r.mask:
        fail(r, 'mask %08x fixes operand or size bits %08x' % (r.mask, used & r.mask))
    if (used | r.mask) != 0xffffffff:
        fail(r, 'bits %08x are neither fixed nor an operand' % (~(used | r.mask) & 0xffffffff))

# ---- MOVPRFX ----
ZDEST = re.compile(r'^\S+\s+z(\d+)(?:\.([bhsdq]))?')
# Reviewed in opcodes/rows/EXCEPTIONS: the table refuses a MOVPRFX before
# BFCVTNT, which the reference assembler accepts.
PRFX_DIFFERS = {'bfcvtnt'}
ESZ = 'bhsdq'
pairs = []
for r, e in cases:
    m = ZDEST.match(e)
    if r.name == 'movprfx' or not r.operands or r.operands[0] != 'SVE_Zd' or not m or 'z31' in e:
        continue
    if r.name in PRFX_DIFFERS:
        continue
    ok = bool(r.constraints & 1)
    pairs.append((r, e, 'movprfx z%s, z31' % m.group(1), ok))
    pred = re.search(r'\bp([0-7])/m', e)
    if ok and pred and m.group(2):
        sizes = re.findall(r'\bz\d+\.([bhsd])\b', e)
        widest = max(sizes, key=ESZ.index)
        own = widest if r.constraints & 2 else m.group(2)
        pairs.append((r, e, 'movprfx z%s.%s, p%s/m, z31.%s' % (m.group(1), own, pred.group(1), own), True))
        if own != m.group(2):
            pairs.append((r, e, 'movprfx z%s.%s, p%s/m, z31.%s'
                          % (m.group(1), m.group(2), pred.group(1), m.group(2)), False))
lines = [x for _, e, p, _ in pairs for x in (p, e)]
bad = refused(lines)
for i, (r, e, p, ok) in enumerate(pairs):
    accepted = (2 * i + 1) not in bad and (2 * i + 2) not in bad
    if accepted != ok:
        fail(r, '"%s" after "%s": reference %s, row says %s'
             % (e, p, 'accepts' if accepted else 'refuses', 'yes' if ok else 'no'))

# ---- tied operands ----
# Wherever an example repeats operand 0's register, giving that operand another
# register must be refused exactly at the tied position.
REG = re.compile(r'([zpwxbhsdq])(\d+)(.*)')
tied_cases = []
for r, e in cases:
    if ' ' not in e:
        continue
    ops = split_operands(e.split(None, 1)[1])
    first = REG.fullmatch(ops[0]) if ops else None
    for j in range(1, len(ops)):
        m = REG.fullmatch(ops[j])
        if not (first and m and m.group(2) == first.group(2)
                and (m.group(1) in 'wx') == (first.group(1) in 'wx')):
            if j == r.tied:
                fail(r, 'operand %d of "%s" is tied but does not repeat operand 0' % (j, e))
            continue
        changed = list(ops)
        changed[j] = '%s%d%s' % (m.group(1), (int(m.group(2)) + 1) % 8 + 8, m.group(3))
        tied_cases.append((r, e, j, '%s %s' % (r.name, ', '.join(changed))))
bad = refused([t for _, _, _, t in tied_cases])
for i, (r, e, j, t) in enumerate(tied_cases, 1):
    if (i in bad) != (j == r.tied):
        fail(r, 'operand %d %s tied, but the reference %s "%s"'
             % (j, 'is' if j == r.tied else 'is not', 'refuses' if i in bad else 'takes', t))

# ---- placement ----
with open(os.path.join(ROWS, 'MNEMONICS')) as f:
    spec = [m.strip() for m in f.read().replace('\n', ' ').split(',') if m.strip()]
rank = {m: i for i, m in enumerate(spec)}
sve_start = rank['movs']
seen = []
ordered = [r for b in SVE_BLOCKS for r in rows if r.block == b]
for r in ordered:
    if rank[r.name] >= sve_start and r.name not in seen:
        if seen and rank[r.name] < rank[seen[-1]]:
            fail(r, 'first appears after %s, against the order of MNEMONICS' % seen[-1])
        seen.append(r.name)
aliases = [r for r in rows if r.block == 'sve_aliases']
assert {r.name for r in aliases} == {'fmov', 'mov', 'movs', 'not', 'nots'}, aliases
pseudo = [r for r in rows if r.block == 'sve_pseudo_aliases']
assert {r.name for r in pseudo} == {'bic', 'cmple', 'cmplo', 'cmpls', 'cmplt', 'eon', 'facle',
                                    'faclt', 'fcmle', 'fcmlt', 'fmov', 'orn'}, pseudo
for r in pseudo:
    assert r.flag('ALIAS') and r.flag('PSEUDO'), r.where
# Every alias finds the real row it stands for: the nearest row with aliases
# before it whose fixed bits it matches, else the nearest one after it.
REAL = {('sve_aliases', 'fmov'): {'fcpy', 'fdup'},
        ('sve_aliases', 'mov'): {'orr', 'dup', 'dupm', 'cpy', 'sel', 'and'},
        ('sve_aliases', 'movs'): {'orrs', 'ands'}, ('sve_aliases', 'not'): {'eor'},
        ('sve_aliases', 'nots'): {'eors'}, ('sve_pseudo_aliases', 'bic'): {'and'},
        ('sve_pseudo_aliases', 'cmple'): {'cmpge'}, ('sve_pseudo_aliases', 'cmplo'): {'cmphi'},
        ('sve_pseudo_aliases', 'cmpls'): {'cmphs'}, ('sve_pseudo_aliases', 'cmplt'): {'cmpgt'},
        ('sve_pseudo_aliases', 'eon'): {'eor'}, ('sve_pseudo_aliases', 'facle'): {'facge'},
        ('sve_pseudo_aliases', 'faclt'): {'facgt'}, ('sve_pseudo_aliases', 'fcmle'): {'fcmge'},
        ('sve_pseudo_aliases', 'fcmlt'): {'fcmgt'}, ('sve_pseudo_aliases', 'fmov'): {'cpy', 'dup'},
        ('sve_pseudo_aliases', 'orn'): {'orr'}}
for pos, a in enumerate(ordered):
    if not a.flag('ALIAS'):
        continue
    fits = [t for t in ordered if t.flag('HAS_ALIAS') and (a.opcode & t.mask) == t.opcode]
    before = [t for t in fits if ordered.index(t) < pos]
    real = before[-1] if before else (fits[0] if fits else None)
    if real is None or real.name not in REAL[(a.block, a.name)]:
        fail(a, 'the alias finds %s, not a row of %s'
             % (real.name if real else 'no real row', sorted(REAL[(a.block, a.name)])))
for r in ordered:
    if r.flag('HAS_ALIAS') and not any(a.flag('ALIAS') and (a.opcode & r.mask) == r.opcode
                                       for a in ordered):
        fail(r, 'has aliases, but no alias matches its fixed bits')

# ---- through our assembler ----
EXTENSIONS = ['sve2', 'sve2-aes', 'sve2-sha3', 'sve2-sm4', 'sve2-bitperm', 'f32mm', 'f64mm']
# The extensions selected to leave out each feature set of the rows.
WITHOUT = {
    'sve': [],
    'sve2': ['sve'],
    'sve2aes': [e for e in EXTENSIONS if e != 'sve2-aes'],
    'sve2sha3': [e for e in EXTENSIONS if e != 'sve2-sha3'],
    'sve2sm4': [e for e in EXTENSIONS if e != 'sve2-sm4'],
    'sve2bitperm': [e for e in EXTENSIONS if e != 'sve2-bitperm'],
    'f32mm_sve': [e for e in EXTENSIONS if e != 'f32mm'],
    'f64mm_sve': [e for e in EXTENSIONS if e != 'f64mm'],
}


def kiv(arch, lines):
    """Runs kiv on the lines after an .arch directive; returns the status, the
    first message of each line (numbered from 1) and the whole of stderr."""
    with tt.tempdir() as d:
        with open(os.path.join(d, 't.s'), 'w') as f:
            f.write('\t.arch armv8.6-a%s\n' % ''.join('+' + e for e in arch))
            f.write(''.join('\t%s\n' % l for l in lines))
        r = tt.run([tt.KIV, '-o', 't.o', 't.s'], cwd=d)
    messages = {}
    for m in re.finditer(r'^t\.s:(\d+): (.*)$', r.stderr, re.M):
        messages.setdefault(int(m.group(1)) - 1, m.group(2))
    return r.returncode, messages, r.stderr


table_cases = [(r, e) for r, e in cases if r.block in SVE_BLOCKS]
lines, where = [], {}
for r, e in table_cases:
    follow = with_follower(e)
    where[len(lines) + 1] = (r, e)
    lines += follow
status, messages, stderr = kiv(EXTENSIONS, lines)
for n, msg in sorted(messages.items()):
    if n in where:
        fail(where[n][0], '"%s": kiv says %s' % (where[n][1], msg))
if status != 0 or (stderr and not messages):
    failures.append('kiv: status %d: %s' % (status, stderr[-500:]))
by_feature = {}
for r, e in table_cases:
    if r.name != 'movprfx':
        by_feature.setdefault(r.feature, []).append((r, e))
for feature, group in sorted(by_feature.items()):
    status, messages, _ = kiv(WITHOUT[feature], [e for _, e in group])
    for i, (r, e) in enumerate(group, 1):
        if 'selected processor does not support' not in messages.get(i, ''):
            fail(r, '"%s": kiv takes it without %s' % (e, feature))

assert not failures, '\n'.join(failures)
print('SVE rows ok: %d rows, %d examples' % (len(rows), len(cases)))
