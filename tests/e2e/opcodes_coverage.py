"""No missing rows: random words that the reference disassembler decodes as
instructions all match a row of the table (tools/opcodes/check_rows.py
--coverage). Words naming SVE registers are left to the SVE rows' tests."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

sys.path.insert(0, os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes'))
import check_rows  # noqa: E402

decoded, problems = check_rows.check_coverage(os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows'),
                                              200000, seed=1, sve=False)
assert not problems, '\n'.join(problems)
assert decoded > 0
print('every one of %d decoded words matches a row' % decoded)
