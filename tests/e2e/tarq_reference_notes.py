#!/usr/bin/env python3
"""What tarq says about the references an input makes, read while the
inputs' symbols go in and while their sections are relocated.

- A section ".gnu.warning.SYMBOL" makes its text a warning at each place
  that calls SYMBOL; sections whose names only begin alike (a letter
  short, one more, the dot left out) are ordinary sections and warn of
  nothing.
- A relocation against a symbol whose section a script discards fails the
  link with the symbol's name: a global symbol's own, a local section
  symbol's that of its section."""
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

DISCARDING = '''
  .text
  .globl _start
_start:
  adrp x0, %s
  add x0, x0, :lo12:%s
  ret
  .section .data.drop,"aw"
  .globl global_thing
global_thing:
local_thing:
  .quad 1
'''
SCRIPT = 'SECTIONS { /DISCARD/ : { *(.data.drop) } .text : { *(.text*) } .data : { *(.data*) } }\n'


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

    def test_reference_to_a_discarded_section(self):
        rows = [('global_thing', 'global_thing'),
                # The assembler refers to a local label by its section's symbol.
                ('local_thing', '.data.drop')]
        with tt.tempdir() as d:
            script = tt.write_file(d, 's.ld', SCRIPT)
            for symbol, named in rows:
                with self.subTest(symbol=symbol):
                    assemble(d, 'a', DISCARDING % (symbol, symbol))
                    r = tt.run([tt.TARQ, '-T', script, 'a.o', '-o', 'out'], cwd=d, errors='replace')
                    tt.assert_ends_cleanly(self, r, symbol)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("`%s' referenced in section `.text' of a.o: defined in discarded section "
                                  "`.data.drop' of a.o\n" % named, r.stderr)


if __name__ == '__main__':
    unittest.main()
