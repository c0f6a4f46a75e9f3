#!/usr/bin/python3
"""Checks the opcode rows against the reference assembler (llvm-mc).

For every row, each of its assembly examples is assembled by llvm-mc with
every feature on, and the word must match the row: (word & mask) == opcode.
Then each example is assembled again with the row's features taken away,
and llvm-mc must refuse it, so that the row's feature set is the one the
instruction needs. All examples go through one llvm-mc process per pass.

Reviewed differences from the reference are listed in opcodes/rows/EXCEPTIONS
as "example | reason"; an example listed there is not checked. A reason that
starts with "feature:" exempts the example from the feature check only.

Usage: check_rows.py [--strict] [ROWS_DIR]
Exit status 0 when every row is clean; the problems are printed otherwise.
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rows as rowlib  # noqa: E402

ALL_FEATURES = ('+v8.6a,+sve2,+bf16,+i8mm,+mte,+tme,+fp16fml,+sha3,+sm4,+aes,'
                '+sha2,+crc,+lse,+rdm,+rcpc,+rcpc-immo,+dotprod,+fullfp16,'
                '+complxnum,+jsconv,+flagm,+altnzcv,+fptoint,+sb,+predres,'
                '+ssbs,+rand,+spe,+ccdp,+lor,+pan,+sve2-aes,+sve2-sm4,+sve2-sha3,'
                '+sve2-bitperm,+f32mm,+f64mm')

# What to take away from the reference assembler's feature list to lose each
# of our feature sets (llvm-mc names its features differently).
REMOVE_FEATURES = {
    'fp': '-fp-armv8',
    'simd': '-neon',
    'crc': '-crc',
    'lse': '-lse',
    'lor': '-lor',
    'rdma': '-rdm',
    'v8_2': None,
    'fp_f16': '-fullfp16',
    'simd_f16': '-fullfp16',
    'v8_3': None,
    'fp_v8_3': '-jsconv',
    'compnum': '-complxnum',
    'rcpc': '-rcpc',
    'dotprod': '-dotprod',
    'sha2': '-sha2',
    'aes': '-aes',
    'v8_4': None,
    'sm4': '-sm4',
    'sha3': '-sha3',
    'fp_16_v8_2': '-fp16fml',
    'flagmanip': '-flagm',
    'frintts': '-fptoint,-altnzcv',
    'sb': '-sb',
    'predres': '-predres',
    'memtag': '-mte',
    'bfloat16': '-bf16',
    'tme': '-tme',
    'i8mm': '-i8mm',
    'sve': '-sve',
    'sve2': '-sve2',
    'sve2aes': '-sve2-aes',
    'sve2sha3': '-sve2-sha3',
    'sve2sm4': '-sve2-sm4',
    'sve2bitperm': '-sve2-bitperm',
    'i8mm_sve': '-i8mm',
    'f32mm_sve': '-f32mm',
    'f64mm_sve': '-f64mm',
    'bfloat16_sve': '-bf16',
}
# What the reference needs to accept the instructions of each of our feature
# sets, and nothing more.
ONLY_FEATURES = {
    'v8': '+v8a', 'fp': '+fp-armv8', 'simd': '+neon', 'crc': '+crc', 'lse': '+lse',
    'lor': '+lor', 'rdma': '+rdm,+neon', 'v8_2': '+v8.2a', 'fp_f16': '+fullfp16',
    'simd_f16': '+fullfp16,+neon', 'sve': '+sve', 'v8_3': '+v8.3a',
    'fp_v8_3': '+jsconv,+fp-armv8', 'compnum': '+complxnum,+neon', 'rcpc': '+rcpc',
    'dotprod': '+dotprod', 'sha2': '+sha2', 'aes': '+aes', 'v8_4': '+v8.4a',
    'sm4': '+sm4', 'sha3': '+sha3', 'fp_16_v8_2': '+fp16fml', 'flagmanip': '+flagm',
    'frintts': '+fptoint,+altnzcv', 'sb': '+sb', 'predres': '+predres',
    'memtag': '+mte', 'bfloat16': '+bf16', 'bfloat16_sve': '+bf16,+sve', 'tme': '+tme',
    'sve2': '+sve2', 'sve2aes': '+sve2-aes', 'sve2sha3': '+sve2-sha3',
    'sve2sm4': '+sve2-sm4', 'sve2bitperm': '+sve2-bitperm', 'i8mm': '+i8mm,+neon',
    'i8mm_sve': '+i8mm,+sve', 'f32mm_sve': '+f32mm', 'f64mm_sve': '+f64mm',
}
# Feature sets that only an architecture level gives: refused by a plain
# ARMv8.0 assembler.
LEVEL_FEATURES = {'v8_2', 'v8_3', 'v8_4'}


def llvm_tool(name):
    """The LLVM reference tool of that name (the versioned one first)."""
    for candidate in (name + '-14', name):
        p = shutil.which(candidate)
        if p:
            return p
    raise RuntimeError(name + ' not found')


def llvm_mc():
    return llvm_tool('llvm-mc')


ENC_RE = re.compile(r'encoding: \[([^\]]*)\]')
ERR_RE = re.compile(r'^<stdin>:(\d+):\d+: error:', re.M)


def assemble(lines, attrs):
    """Assembles each line; returns a list with the word of each line, or None
    for a line the reference refuses. The reference judges the instruction
    after a MOVPRFX by the prefix, so each MOVPRFX goes through a process of
    its own, where nothing follows it."""
    prefix = [i for i, l in enumerate(lines) if l.split(' ', 1)[0] == 'movprfx']
    if prefix:
        out = _assemble_batch([l for i, l in enumerate(lines) if i not in set(prefix)], attrs)
        for i in prefix:
            out.insert(i, _assemble_batch([lines[i]], attrs)[0])
        return out
    return _assemble_batch(lines, attrs)


def _assemble_batch(lines, attrs):
    text = '\n'.join(lines) + '\n'
    r = subprocess.run([llvm_mc(), '-triple=aarch64', '-mattr=' + attrs, '-show-encoding'],
                       input=text, capture_output=True, text=True)
    failed = {int(m.group(1)) for m in ERR_RE.finditer(r.stderr)}
    if 'is not a recognized feature' in r.stderr:
        raise RuntimeError('llvm-mc does not know a feature of: ' + attrs)
    words = []
    for line in r.stdout.splitlines():
        m = ENC_RE.search(line)
        if m:
            parts = [p.strip() for p in m.group(1).split(',')]
            try:
                b = [int(p, 0) for p in parts]
            except ValueError:
                b = None  # a fixup left bits open
            words.append(None if b is None else b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)
    out = []
    it = iter(words)
    for n in range(1, len(lines) + 1):
        out.append(None if n in failed else next(it, None))
    return out


def read_exceptions(rows_dir):
    exc = {}
    path = os.path.join(rows_dir, 'EXCEPTIONS')
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                line = line.strip()
                if not line or line.startswith('#'):
                    continue
                example, sep, reason = line.partition(' | ')
                if not sep or not reason.strip():
                    raise RuntimeError('EXCEPTIONS: an entry needs "example | reason": ' + line)
                exc[example.strip()] = reason.strip()
    return exc


def check(rows_dir, strict):
    problems = []
    order = None if strict else []
    table = rowlib.read_rows(rows_dir, order)
    exc = read_exceptions(rows_dir)
    cases = []
    for r in table:
        if not r.examples:
            problems.append('%s: row %s has no example' % (r.where, r.name))
        for e in r.examples:
            if e not in exc or exc[e].startswith('feature:'):
                cases.append((r, e))
    words = assemble([e for _, e in cases], ALL_FEATURES)
    for (r, e), w in zip(cases, words):
        if w is None:
            problems.append('%s: %s: reference refuses "%s"' % (r.where, r.name, e))
        elif (w & r.mask) != r.opcode:
            problems.append('%s: %s: "%s" is %08x, which does not match %08x/%08x'
                            % (r.where, r.name, e, w, r.opcode, r.mask))
    # The feature set: without it the reference must refuse the example.
    by_attrs = {}
    for r, e in cases:
        if r.feature == 'v8' or e in exc:
            continue
        if r.feature in LEVEL_FEATURES:
            attrs = '+v8a'
        elif REMOVE_FEATURES.get(r.feature):
            attrs = ALL_FEATURES + ',' + REMOVE_FEATURES[r.feature]
        else:
            continue
        by_attrs.setdefault(attrs, []).append((r, e))
    for attrs, group in by_attrs.items():
        got = assemble([e for _, e in group], attrs)
        for (r, e), w in zip(group, got):
            if w is not None:
                problems.append('%s: %s: "%s" assembles without feature %s'
                                % (r.where, r.name, e, r.feature))
    return table, problems


def check_encoder(rows_dir, driver):
    """Runs the encoder driver (encode_rows.cc) and assembles each printed
    instruction with the reference: the words must be equal. Returns the
    number of cases compared, the number skipped and the problems."""
    table = rowlib.read_rows(rows_dir, [])
    exc = read_exceptions(rows_dir)
    r = subprocess.run([driver], capture_output=True, text=True)
    if r.returncode != 0:
        return 0, 0, ['encoder driver failed (status %d): %s' % (r.returncode, r.stderr.strip()[-500:])]
    problems, cases, skipped = [], [], 0
    for line in r.stdout.splitlines():
        parts = line.split(' ', 5)
        index, fixed, what = int(parts[0]), int(parts[1], 16), parts[4]
        del parts[1]
        if index >= len(table) or table[index].opcode != fixed:
            return 0, 0, ['the encoder driver was built from other rows (row %d); rebuild it' % index]
        row = table[index]
        key = 'encode %s %08x' % (row.name, row.opcode)
        if key in exc:
            continue
        if what == 'SKIP':
            # Only the SVE operands are left to the examples of their rows.
            if not parts[4].startswith('SVE_'):
                problems.append('%s: %s: the encoder driver cannot spell operand %s'
                                % (row.where, row.name, parts[4]))
            skipped += 1
        elif what == 'FAIL':
            problems.append('%s: %s: our encoder refuses sequence %s pattern %s: %s'
                            % (row.where, row.name, parts[1], parts[2], parts[4]))
        else:
            cases.append((row, int(what, 16), parts[4]))
    words = assemble([t for _, _, t in cases], ALL_FEATURES)
    for (row, ours, text), ref in zip(cases, words):
        if ref is None:
            problems.append('%s: %s: reference refuses our "%s"' % (row.where, row.name, text))
        elif ref != ours:
            problems.append('%s: %s: "%s" is %08x for us, %08x for the reference'
                            % (row.where, row.name, text, ours, ref))
    # Every form of a row needs no more than the row's feature set.
    by_feature = {}
    for row, _, text in cases:
        if 'minimal %s %08x' % (row.name, row.opcode) not in exc:
            by_feature.setdefault(row.feature, []).append((row, text))
    for feature, group in by_feature.items():
        words = assemble([t for _, t in group], ONLY_FEATURES[feature])
        for (row, text), ref in zip(group, words):
            if ref is None:
                problems.append('%s: %s: "%s" needs more than feature set %s'
                                % (row.where, row.name, text, feature))
    return len(cases), skipped, problems


SVE_OPERAND_RE = re.compile(r'\b[zp]\d+\b')
DIS_RE = re.compile(r'^\s+[0-9a-f]+:\s+((?:[0-9a-f]{2} ){4})\s*(.*)$')


def check_coverage(rows_dir, count, seed, sve=True):
    """Missing rows: random words that the reference disassembles must match
    some row. Words whose text names an SVE register are left out unless
    `sve` is set. Returns the number of decoded words and the problems, one
    per reference mnemonic."""
    import random
    import tempfile
    table = rowlib.read_rows(rows_dir, [])
    exc = read_exceptions(rows_dir)
    rng = random.Random(seed)
    words = [rng.getrandbits(32) for _ in range(count)]
    with tempfile.TemporaryDirectory() as d:
        src, obj = os.path.join(d, 'w.s'), os.path.join(d, 'w.o')
        with open(src, 'w') as f:
            f.writelines('.inst 0x%08x\n' % w for w in words)
        subprocess.run([llvm_mc(), '-triple=aarch64', '-filetype=obj', '-o', obj, src], check=True)
        r = subprocess.run([llvm_tool('llvm-objdump'), '-d', '--mattr=' + ALL_FEATURES, obj],
                           capture_output=True, text=True, check=True)
    by_mask = {}
    for row in table:
        by_mask.setdefault(row.mask, set()).add(row.opcode)
    missing, decoded = {}, 0
    for line in r.stdout.splitlines():
        m = DIS_RE.match(line)
        if not m or '<unknown>' in m.group(2):
            continue
        text = m.group(2).strip()
        if not sve and SVE_OPERAND_RE.search(text):
            continue
        decoded += 1
        b = [int(x, 16) for x in m.group(1).split()]
        w = b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24
        if any((w & mask) in fixed for mask, fixed in by_mask.items()):
            continue
        name = text.split()[0]
        if 'decode ' + name not in exc:
            missing.setdefault(name, (w, text))
    problems = ['no row matches %08x, "%s" for the reference' % (w, ' '.join(t.split()))
                for w, t in missing.values()]
    return decoded, problems


def main(argv):
    if '--coverage' in argv:
        i = argv.index('--coverage')
        count = int(argv[i + 1])
        rest = argv[1:i] + argv[i + 2:]
        rows_dir = rest[0] if rest else os.path.join(
            os.path.dirname(os.path.abspath(__file__)), '..', '..', 'opcodes', 'rows')
        decoded, problems = check_coverage(rows_dir, count, 1)
        for p in problems:
            print(p)
        print('check_rows: %d decoded words, %d problems' % (decoded, len(problems)))
        return 1 if problems else 0
    strict = '--strict' in argv
    if '--encode' in argv:
        i = argv.index('--encode')
        driver = argv[i + 1]
        rest = argv[1:i] + argv[i + 2:]
        rows_dir = rest[0] if rest else os.path.join(
            os.path.dirname(os.path.abspath(__file__)), '..', '..', 'opcodes', 'rows')
        n, skipped, problems = check_encoder(rows_dir, driver)
        for p in problems:
            print(p)
        print('check_rows: %d encodings compared, %d cases skipped, %d problems' % (n, skipped, len(problems)))
        return 1 if problems else 0
    args = [a for a in argv[1:] if a != '--strict']
    rows_dir = args[0] if args else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), '..', '..', 'opcodes', 'rows')
    try:
        table, problems = check(rows_dir, strict)
    except rowlib.RowError as e:
        print('check_rows: %s' % e)
        return 1
    for p in problems:
        print(p)
    print('check_rows: %d rows, %d problems' % (len(table), len(problems)))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
