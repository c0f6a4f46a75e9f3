"""Every opcode row through our own encoder and printer: for each row, each
qualifier sequence and low, high and middle values, the printed instruction
assembled by the reference gives the word our encoder made, and needs no
more than the row's own features
(tools/opcodes/encode_rows.cc driven by tools/opcodes/check_rows.py), SVE
rows included."""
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
