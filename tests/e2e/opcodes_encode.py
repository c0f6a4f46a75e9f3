"""Every opcode row through our own encoder and printer: for each row, each
qualifier sequence and low, high and middle values, the printed instruction
assembled by the reference gives the word our encoder made, and needs no
more than the row's own features
(tools/opcodes/encode_rows.cc driven by tools/opcodes/check_rows.py), SVE
rows included; and kiv reads every printed instruction back to the same word."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

sys.path.insert(0, os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes'))
import check_rows  # noqa: E402

driver = os.path.join(tt.BUILD_DIR, 'opcodes_encode_rows')
compared, skipped, problems = check_rows.check_encoder(os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows'), driver)
assert not problems, '\n'.join(problems)
assert compared > 0
print('encoder agrees with the reference on %d instructions (%d cases not spelled)' % (compared, skipped))

# The same printed instructions through the assembler: kiv's parser must
# read each back to the row and operands it came from, so the words agree.
# Pc-relative forms are left out (their words depend on where the target
# lies), as are the reviewed differences of the exceptions file.
import re  # noqa: E402
import rows as rowlib  # noqa: E402

ROWS = os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows')
MARCH = ('armv8.6-a+sve2+sve2-aes+sve2-sm4+sve2-sha3+sve2-bitperm+f32mm+f64mm+i8mm+bf16'
         '+memtag+tme+ssbs+predres+profile+sb+rng+fp16fml+sha3+sm4+crypto+rcpc')
PCREL = ('ADDR_PCREL14', 'ADDR_PCREL19', 'ADDR_PCREL21', 'ADDR_PCREL26', 'ADDR_ADRP')
table = rowlib.read_rows(ROWS, [])
exceptions = check_rows.read_exceptions(ROWS)
printed = []
for line in tt.check([driver]).stdout.splitlines():
    parts = line.split(' ', 5)
    row, what = table[int(parts[0])], parts[4]
    if what in ('SKIP', 'FAIL') or 'encode %s %08x' % (row.name, row.opcode) in exceptions:
        continue
    if not any(o in PCREL for o in row.operands):
        printed.append((row, int(what, 16), parts[5]))
with tt.tempdir() as d:
    src, obj = os.path.join(d, 'printed.s'), os.path.join(d, 'printed.o')
    with open(src, 'w') as f:
        f.write('\n'.join(text for _, _, text in printed) + '\n')
    p = tt.run([tt.KIV, '-march=' + MARCH, '-o', obj, src])
    refused = re.findall(r'^[^:\n]*:(\d+): Error: (.*)$', p.stderr, re.M)
    assert not refused, '\n'.join('%s: kiv refuses "%s": %s' % (printed[int(n) - 1][0].where, printed[int(n) - 1][2], m)
                                  for n, m in refused)
    assert p.returncode == 0, p.stderr
    dump = tt.check([tt.LLVM_OBJDUMP, '-d', obj]).stdout
words = [sum(int(b, 16) << (8 * i) for i, b in enumerate(m.split()))
         for m in re.findall(r'^\s+[0-9a-f]+:\s+((?:[0-9a-f]{2} ){4})', dump, re.M)]
assert len(words) == len(printed), (len(words), len(printed))
bad = ['%s: "%s" is %08x for kiv, %08x for the encoder' % (row.where, text, kw, w)
       for (row, w, text), kw in zip(printed, words) if kw != w]
assert not bad, '\n'.join(bad)
print('kiv reads back all %d printed instructions to the same words' % len(printed))
