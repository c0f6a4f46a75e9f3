#!/usr/bin/python3
"""Disassembler against the reference disassembler and assembler.

For every row of the opcode table that the decoder tries, random words with
the row's fixed bits are
1. decoded by us exactly when the reference disassembler accepts them (its
   "potentially undefined" answers are left out: the architecture leaves
   those to the implementation);
2. printed, with aliases and without, as text that the reference assembler
   turns back into the same instruction: the word it gives prints as the
   same text.  (Not always the
   same word: some encodings ignore bits, such as the index bits above the
   element size of DUP, and the assembler writes them as zero.)

One reference process handles all words of a step.
"""
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt  # noqa: E402

sys.path.insert(0, os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes'))
import rows as rowlib  # noqa: E402

DISASM = os.path.join(tt.BUILD_DIR, 'opcodes_disasm_words')
# The reference's architecture levels leave out the optional extensions of
# the table (its names for them differ from ours); name each, so that it
# knows every row.
ATTRS = tt.MC_ATTRS + (',+sve2-aes,+sve2-sm4,+sve2-sha3,+sve2-bitperm,+f32mm,+f64mm,+rcpc-immo,+fp16fml,'
                       '+sha3,+sm4,+crc,+lse,+rdm,+fullfp16,+complxnum,+dotprod,+spe,+ssbs,+predres,+sb,+rand')
WORDS_PER_ROW = 12

# Rows whose description does not yet say what the architecture says; each
# is a reviewed difference.  Keyed by (mnemonic, fixed bits, mask).
KNOWN_ROW_DIFFERENCES = {
}


def le_bytes(w):
    return '0x%02x,0x%02x,0x%02x,0x%02x' % (w & 255, (w >> 8) & 255, (w >> 16) & 255, w >> 24)


def disassemble(words, options):
    p = subprocess.run([DISASM, '-M', options + ',no-notes'], input=''.join('%08x\n' % w for w in words),
                       capture_output=True, text=True)
    lines = p.stdout.splitlines()
    if p.returncode != 0 or len(lines) != len(words):
        raise SystemExit('opcodes_disasm_words failed: %s' % p.stderr[-2000:])
    return [line.split('\t', 1)[1] for line in lines]


def reference_verdicts(words):
    """'ok', 'invalid' or 'maybe' (potentially undefined) per word."""
    src = ''.join(le_bytes(w) + '\n' for w in words)
    p = subprocess.run([tt.LLVM_MC, '--disassemble', '-triple=aarch64', '-mattr=' + ATTRS],
                       input=src, capture_output=True, text=True)
    if 'is not a recognized feature' in p.stderr:
        raise SystemExit('reference does not know a feature: ' + p.stderr[:500])
    verdict = ['ok'] * len(words)
    for line in p.stderr.splitlines():
        m = re.match(r'<stdin>:(\d+):\d+: warning: (.*)', line)
        if m:
            verdict[int(m.group(1)) - 1] = 'maybe' if 'potentially undefined' in m.group(2) else 'invalid'
    return verdict


def assemble(lines):
    """Word per line, or the reference's error text."""
    p = subprocess.run([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + ATTRS, '-show-encoding'],
                       input='\n'.join(lines) + '\n', capture_output=True, text=True)
    errors = {}
    for line in p.stderr.splitlines():
        m = re.match(r'<stdin>:(\d+):\d+: error: (.*)', line)
        if m:
            errors.setdefault(int(m.group(1)) - 1, m.group(2))
    encodings = []
    for line in p.stdout.splitlines():
        m = re.search(r'encoding: \[([^\]]*)\]', line)
        if m:
            b = [int(x, 16) for x in m.group(1).split(',')]
            encodings.append(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24)
    out = []
    it = iter(encodings)
    for i in range(len(lines)):
        out.append(errors[i] if i in errors else next(it))
    return out


def main():
    table = rowlib.read_rows(os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows'), [])
    rng = random.Random(6121)
    words, owners = [], []
    for r in table:
        if r.flag('ALIAS'):
            continue
        for _ in range(WORDS_PER_ROW):
            words.append((rng.getrandbits(32) & ~r.mask) | r.opcode)
            owners.append(r)

    verdicts = reference_verdicts(words)
    failures = []
    known = set()

    def report(row, what):
        key = (row.name, row.opcode, row.mask)
        if key in KNOWN_ROW_DIFFERENCES:
            known.add(key)
        else:
            failures.append('%s (%s): %s' % (row.name, row.where, what))

    for options in ('aliases', 'no-aliases'):
        ours = disassemble(words, options)

        # 1. Same words decode.
        for w, row, text, verdict in zip(words, owners, ours, verdicts):
            if verdict == 'maybe':
                continue
            if (verdict == 'ok') != (not text.startswith('.inst')):
                report(row, '%08x: ours %r, reference %s' % (w, text, verdict))

        # 2. The text reads back as the same instruction.  The reference
        # refuses to assemble what the architecture calls unpredictable, and
        # checks the line after a MOVPRFX against it: a NOP takes that place.
        lines, back = [], []
        for i, text in enumerate(ours):
            if text.startswith('.inst'):
                continue
            lines.append(text.split('//')[0].strip())
            back.append(i)
            if text.startswith('movprfx'):
                lines.append('nop')
                back.append(None)
        results = assemble(lines)
        again_words, again_index = [], []
        for i, res in zip(back, results):
            if i is None:
                continue
            if isinstance(res, str):
                if 'unpredictable' not in res:
                    report(owners[i], '%08x: %r does not assemble: %s' % (words[i], ours[i], res))
                continue
            if res != words[i]:
                again_words.append(res)
                again_index.append(i)
        again_text = disassemble(again_words, options) if again_words else []
        for res, i, text in zip(again_words, again_index, again_text):
            if text != ours[i]:
                report(owners[i], '%08x: %r assembles to %08x, which reads %r' % (words[i], ours[i], res, text))

    for key in sorted(known):
        print('known difference: %s %08x/%08x: %s' % (key + (KNOWN_ROW_DIFFERENCES[key],)))
    if failures:
        print('%d differences from the reference (first 40):' % len(failures))
        for f in failures[:40]:
            print('  ' + f)
        return 1
    print('%d words of %d rows agree with the reference' % (len(words), len(set(id(r) for r in owners))))
    return 0


if __name__ == '__main__':
    sys.exit(main())
