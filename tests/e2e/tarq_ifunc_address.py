#!/usr/bin/env python3
"""An indirect function has one address in an executable however its
address is taken: the unit that defines it takes it as an offset from the
GOT (i386) or PC-relatively, another unit loads it from a GOT word, and
with --gc-sections no data pointer is left to ask for the PLT entry's
address on the others' behalf.  One table over AArch64, x86-64 and i386 and
every executable kind beside ld.lld twins, both units compiled for an
executable.  On ARM and Thumb-2 the assembler folds a PC-relative address
of an IFUNC in the same section into its resolver's, no relocation left to
send anywhere: there the resolver gets a section of its own, and the
defining unit's address is a PC-relative word against the IFUNC."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

CODE = """static int impl(void) { return 490; }
static void *resolve(void) { return (void *)impl; }
int ifn(void) __attribute__((ifunc("resolve")));
void *ifn_address(void) { return (void *)ifn; }
"""
MAIN = """#include <stdio.h>
int ifn(void);
void *ifn_address(void);
int main(void) {
  printf("%d %d %d\\n", ifn(), (void *)ifn == ifn_address(), ((int (*)(void))ifn_address())());
  return 0;
}
"""


ARM_CODE = CODE.replace('static void *resolve(void) {',
                        'static void *resolve(void) __attribute__((section(".text.resolve")));\n'
                        'static void *resolve(void) {')


class IfuncAddress(unittest.TestCase):
    def test_every_target_and_executable_kind(self):
        failures = []
        for tag, code, arm in (('ifunc-address', CODE, False), ('ifunc-address-arm', ARM_CODE, True)):
            failures += lp.kind_table(tt.lasting_tempdir(), tag, code, MAIN, '490 1 490\n',
                                      ['-Wl,--gc-sections'], kinds=('-static', '-static-pie', '-no-pie', '-pie'),
                                      targets=[(a, t, f + ['-fPIE', '-O0']) for a, t, f in lp.TABLE_TARGETS
                                               if (t == 'armhf') == arm])
        self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
