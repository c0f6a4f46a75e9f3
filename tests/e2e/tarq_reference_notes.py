#!/usr/bin/env python3
"""What tarq says about the references an input makes, read while the
inputs' symbols go in and while their sections are relocated.

- A section ".gnu.warning.SYMBOL" makes its text a warning at each place
  that calls SYMBOL; sections whose names only begin alike (a letter
  short, one more, the dot left out) are ordinary sections and warn of
  nothing."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

CALLER = '''
  .text
  .globl _start
_start:
  bl old_api
  ret
'''

# The definition of old_api, with a section of the given name that holds a
# text.
DEFINER = '''
  .section .text.old,"ax"
  .globl old_api
old_api:
  ret
  .section %s,"",@progbits
  .string "old_api is obsolete"
'''

def assemble(d, name, text):
    src = tt.write_file(d, name + '.s', text)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
    return obj


class ReferenceNotes(unittest.TestCase):
    def test_warning_sections(self):
        warning = 'b.o: in function `_start\':\n(.text+0x0): warning: old_api is obsolete\n'
        rows = [('.gnu.warning.old_api', warning),
                ('.gnu.warnin.old_api', ''),
                ('.gnu.warnings.old_api', ''),
                ('.gnu.warningold_api', ''),
                ('.g.warning.old_api', '')]
        with tt.tempdir() as d:
            caller = assemble(d, 'b', CALLER)
            for section, want in rows:
                with self.subTest(section=section):
                    definer = assemble(d, 'c', DEFINER % section)
                    r = tt.run([tt.TARQ, 'b.o', 'c.o', '-o', 'out'], cwd=d, errors='replace')
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr.replace(tt.TARQ + ': ', ''), want)
                    os.remove(definer)
            self.assertTrue(os.path.exists(caller))


if __name__ == '__main__':
    unittest.main()
