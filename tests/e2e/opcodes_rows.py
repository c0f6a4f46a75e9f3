"""The opcode rows against the reference assembler: every row's examples
assemble to words that match the row's fixed bits, and are refused once the
row's features are taken away (tools/opcodes/check_rows.py); the mnemonics
first appear in the table's order; broken row files are refused."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

TOOLS = os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes')
ROWS = os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows')
sys.path.insert(0, TOOLS)
import check_rows  # noqa: E402
import rows as rowlib  # noqa: E402

# Strict: the mnemonics also first appear in the order of MNEMONICS.
table, problems = check_rows.check(ROWS, strict=True)
assert not problems, '\n'.join(problems)

# A broken row file is refused with its file and line.
with tt.tempdir() as d:
    for name in ('ORDER', 'MNEMONICS'):
        with open(os.path.join(ROWS, name)) as src, open(os.path.join(d, name), 'w') as dst:
            dst.write(src.read())
    bad_rows = [
        ('adc 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF', 'row outside a block'),
        ('@block addsub_carry\nadc 1a000001 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF', 'outside mask'),
        ('@block addsub_carry\nadc 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rq W,W,W SF', 'unknown operand'),
        ('@block addsub_carry\nadc 1a000000 7fe0fc00 ADDSUB_CARRY v9 Rd,Rn,Rm W,W,W SF', 'unknown feature'),
        ('@block addsub_carry\nadc 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W,W SF', 'longer than the operand list'),
        ('@block addsub_carry\nadc 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF|BOGUS', 'unknown flag'),
        ('@block no_such_block\n', 'not listed in ORDER'),
        ('@block addsub_carry\n@block addsub_carry\n', 'defined twice'),
        ('@block addsub_carry\nxyzzy 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF', 'not in MNEMONICS'),
        ('@block addsub_carry\nadc 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF op=ADD_IMM\n'
         'adcs 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF op=ADD_IMM', 'already names'),
    ]
    for text, message in bad_rows:
        with open(os.path.join(d, 'x.rows'), 'w') as f:
            f.write(text + '\n')
        try:
            rowlib.read_rows(d)
        except rowlib.RowError as e:
            assert message in str(e) and 'x.rows:' in str(e), (text, str(e))
        else:
            raise AssertionError('accepted: ' + text)

# The alias-to-real map covers every position of the table, however long:
# an alias family far beyond the first 2048 rows is still found.
import gen_table  # noqa: E402
with tt.tempdir() as d:
    for name in ('ORDER', 'MNEMONICS'):
        with open(os.path.join(ROWS, name)) as src, open(os.path.join(d, name), 'w') as dst:
            dst.write(src.read())
    with open(os.path.join(d, 'long.rows'), 'w') as f:
        f.write('@block addsub_carry\n')
        f.write('adc 1a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W SF\n' * 3000)
        f.write('sbc 5a000000 7fe0fc00 ADDSUB_CARRY v8 Rd,Rn,Rm W,W,W HAS_ALIAS|SF\n')
        f.write('ngc 5a0003e0 7fe0ffe0 ADDSUB_CARRY v8 Rd,Rm W,W ALIAS|SF\n')
    text = gen_table.generate(rowlib.read_rows(d))
    assert 'case 3000: return aarch64_opcode_table + 3000;' in text, 'real row beyond 2048 not mapped'
    assert 'case 3001: return aarch64_opcode_table + 3000;' in text, 'alias beyond 2048 not mapped'
print('opcode rows ok: %d rows' % len(table))
