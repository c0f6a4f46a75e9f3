#!/usr/bin/env python3
"""--export-dynamic in every output kind: an executable's own definitions
stay its own when they are exported too.  Its data pointers to them are
relative records, and its initial-exec accesses to its own TLS variables
know their offsets, so a static PIE, which has no dynamic linker to look
a symbol up and relocates itself before its TLS block exists, starts and
reads its variables (the C library's own TLS variables and function
tables are exported alike).  One table over every target (AArch64, ARM
and Thumb-2, x86-64, i386) and output kind beside ld.lld twins (but -r,
which exports nothing and which ld.lld refuses with the option)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

CODE = """__thread int tv = 7;
__thread int tg __attribute__((tls_model("global-dynamic"))) = 9;
__thread int tz[3];
int fn(void) { return 5; }
int (*fp)(void) = fn;
int code_get(void) { return tv + tg + fp() + tz[2]; }
"""
MAIN = """#include <stdio.h>
extern __thread int tv, tg, tz[3];
extern int (*fp)(void);
int code_get(void);
int main(void) {
  tv += 1;
  tg += 1;
  tz[2] += 5;
  printf("%d %d %d %d %d\\n", tv, tg, fp(), tz[0], code_get());
  return 0;
}
"""


class ExportDynamic(unittest.TestCase):
    def test_every_target_and_output_kind(self):
        failures = lp.kind_table(tt.lasting_tempdir(), 'export', CODE, MAIN, '8 10 5 0 28\n',
                                 ['-Wl,--export-dynamic'], kinds=[k for k in lp.KINDS if k != '-r'])
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_definitions_compiled_for_an_executable(self):
        # Code that defines the variables compiled for an executable too:
        # its own accesses are local exec, the other unit's initial exec
        # (unoptimised, so each access is its own sequence).
        failures = lp.kind_table(tt.lasting_tempdir(), 'export-pie', CODE, MAIN, '8 10 5 0 28\n',
                                 ['-Wl,--export-dynamic'], kinds=('-static-pie', '-pie'),
                                 targets=[(a, t, f + ['-fPIE', '-O0']) for a, t, f in lp.TABLE_TARGETS])
        self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
