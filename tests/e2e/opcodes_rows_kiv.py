"""The opcode rows through the assembler: every row's examples, assembled by
kiv in one file, give the words the reference assembler gives. This catches
rows whose qualifiers or operands disagree with what the assembler's parser
makes of the written text (the row checker alone only talks to the
reference). Examples with a pc-relative operand are left out (their words
depend on where the target lies), as are the reviewed differences of
opcodes/rows/EXCEPTIONS."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

sys.path.insert(0, os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes'))
import check_rows  # noqa: E402
import rows as rowlib  # noqa: E402

ROWS = os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows')
MARCH = ('armv8.6-a+sve2+sve2-aes+sve2-sm4+sve2-sha3+sve2-bitperm+f32mm+f64mm+i8mm+bf16'
         '+memtag+tme+ssbs+predres+profile+sb+rng+fp16fml+sha3+sm4+crypto+rcpc')
PCREL = ('ADDR_PCREL14', 'ADDR_PCREL19', 'ADDR_PCREL21', 'ADDR_PCREL26', 'ADDR_ADRP')
WORD_RE = re.compile(r'^\s+[0-9a-f]+:\s+((?:[0-9a-f]{2} ){4})', re.M)
ERROR_RE = re.compile(r'^[^:\n]*:(\d+): Error: (.*)$', re.M)

table = rowlib.read_rows(ROWS)
exceptions = check_rows.read_exceptions(ROWS)
cases = [(r, e) for r in table for e in r.examples
         if e not in exceptions and not any(o in PCREL for o in r.operands)]
assert len(cases) > 5000, len(cases)

with tt.tempdir() as d:
    src, obj = os.path.join(d, 'rows.s'), os.path.join(d, 'rows.o')
    with open(src, 'w') as f:
        f.write('\n'.join(e for _, e in cases) + '\n')
    p = tt.run([tt.KIV, '-march=' + MARCH, '-o', obj, src])
    refused = {int(n): msg for n, msg in ERROR_RE.findall(p.stderr)}
    assert not refused, '\n'.join('%s: %s: kiv refuses "%s": %s' % (
        cases[n - 1][0].where, cases[n - 1][0].name, cases[n - 1][1], msg) for n, msg in sorted(refused.items()))
    assert p.returncode == 0, p.stderr
    dump = tt.check([tt.LLVM_OBJDUMP, '-d', obj]).stdout
    # The templates that did not fit leave no trace: kiv's object has no
    # symbol that the reference's object of the same lines lacks (a register
    # operand that a template read as an expression once left an undefined
    # symbol of its name).  The reference judges an instruction after a
    # MOVPRFX by the prefix, so the prefixes stay out of its file.
    ref_src, ref_obj = os.path.join(d, 'ref.s'), os.path.join(d, 'ref.o')
    with open(ref_src, 'w') as f:
        f.write('\n'.join(e for _, e in cases if e.split(' ', 1)[0] != 'movprfx') + '\n')
    tt.check([tt.LLVM_MC, '-triple=aarch64', '-mattr=' + check_rows.ALL_FEATURES,
              '-filetype=obj', '-o', ref_obj, ref_src])

    def symbols(path):
        out = tt.check([tt.LLVM_NM, '--no-sort', path]).stdout
        return {line.split()[-1] for line in out.splitlines()
                if line.strip() and not line.split()[-1].startswith('$')}
    extra = symbols(obj) - symbols(ref_obj)
    assert not extra, 'symbols of kiv only: ' + ', '.join(sorted(extra))

words = [sum(int(b, 16) << (8 * i) for i, b in enumerate(m.split())) for m in WORD_RE.findall(dump)]
assert len(words) == len(cases), (len(words), len(cases))
reference = check_rows.assemble([e for _, e in cases], check_rows.ALL_FEATURES)
problems = ['%s: %s: "%s" is %08x for kiv, %s for the reference'
            % (r.where, r.name, e, ours, 'refused' if ref is None else '%08x' % ref)
            for (r, e), ours, ref in zip(cases, words, reference) if ours != ref]
assert not problems, '\n'.join(problems)
print('kiv and the reference agree on %d row examples' % len(cases))
