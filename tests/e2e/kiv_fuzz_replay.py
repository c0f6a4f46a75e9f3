"""Sources kept from fuzzing the assembler (tests/fixtures/kiv_fuzz: every
finding, fixed since) are assembled by kiv of the sanitized build; each must
end with status 0 or 1, without a sanitizer report or an internal error.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

INPUTS = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'kiv_fuzz')


class Replay(unittest.TestCase):
    def test_kept_inputs_end_cleanly(self):
        files = sorted(os.listdir(INPUTS)) if os.path.isdir(INPUTS) else []
        self.assertTrue(files, 'no inputs in ' + INPUTS)
        for name in files:
            with self.subTest(name), tt.tempdir() as d:
                r = tt.run([tt.KIV, '-o', os.path.join(d, 'out.o'), os.path.join(INPUTS, name)],
                           cwd=d, timeout=120, errors='replace')
                tt.assert_ends_cleanly(self, r, r.stderr[-3000:])


if __name__ == '__main__':
    unittest.main()
