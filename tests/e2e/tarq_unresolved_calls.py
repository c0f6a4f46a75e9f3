#!/usr/bin/env python3
"""A call to a function no input defines, in a link whose options let it
through (--unresolved-symbols=ignore-all, --warn-unresolved-symbols,
--noinhibit-exec): where the output is dynamic the function is an
undefined dynamic symbol that its PLT record names, for the dynamic linker
to resolve lazily, so a program that never makes the call runs.  One table
over every target (AArch64, ARM and Thumb-2, x86-64, i386) and output kind
beside ld.lld twins; the other two options on position-independent
executables."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

CODE = """extern void missing(void);
volatile int never;
int call_missing(void) {
  if (never) missing();
  return 7;
}
"""
MAIN = """#include <stdio.h>
int call_missing(void);
int main(void) { printf("%d\\n", call_missing()); return 0; }
"""


class UnresolvedCalls(unittest.TestCase):
    def test_ignored_on_every_target_and_output_kind(self):
        failures = lp.kind_table(tt.lasting_tempdir(), 'ignored', CODE, MAIN, '7\n',
                                 ['-Wl,--unresolved-symbols=ignore-all'])
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_warned_or_not_inhibited_on_every_target(self):
        for option in ('--warn-unresolved-symbols', '--noinhibit-exec'):
            with self.subTest(option):
                failures = lp.kind_table(tt.lasting_tempdir(), option.strip('-'), CODE, MAIN, '7\n',
                                         ['-Wl,' + option], kinds=('-pie',))
                self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
