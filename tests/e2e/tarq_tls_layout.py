#!/usr/bin/env python3
"""TLS blocks aligned past the thread control block, one table over every
target (AArch64, ARM and Thumb-2, x86-64, i386) and output kind beside
ld.lld twins.  The variables' alignments (64 for .tdata, 128 for .tbss)
exceed AArch64's 16-byte control block and ARM's 8-byte one, so the
block starts the alignment above the thread pointer there, and x86's
negative offsets count from the aligned end of the block.  The block holds
.tdata alone, .tbss alone or both; its variables are global, static,
hidden and protected.  The code reaches them by general and local dynamic
(descriptors on AArch64), relaxed in an executable and kept in a shared
object, and by local exec when it is compiled for an executable; the
program by initial exec.  Each program prints the values it reads after
both have written, and whether each variable lies on its alignment."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

CODE = r"""#include <stdio.h>
#include <stdint.h>
#ifndef NO_TDATA
__thread int td __attribute__((aligned(64))) = 7;
static __thread int ls __attribute__((aligned(32))) = 9;
__attribute__((visibility("hidden"))) __thread int hid = 3;
__attribute__((visibility("protected"))) __thread int prot = 4;
#endif
#ifndef NO_TBSS
__thread int tb __attribute__((aligned(128)));
static __thread long lb[3];
#endif
#define ON(v, a) ((uintptr_t)&(v) % (a) == 0)
const char *code_report(void) {
  static char buf[128];
  char *p = buf;
#ifndef NO_TDATA
  td += 1, ls += 1, hid += 1, prot += 1;
  p += sprintf(p, "td %d ls %d hid %d prot %d on %d%d ", td, ls, hid, prot, ON(td, 64), ON(ls, 32));
#endif
#ifndef NO_TBSS
  tb += 5, lb[2] += 6;
  p += sprintf(p, "tb %d lb %ld on %d ", tb, lb[2], ON(tb, 128));
#endif
  return buf;
}
"""
MAIN = r"""#include <stdio.h>
const char *code_report(void);
#ifndef NO_TDATA
extern __thread int td, prot;
#endif
#ifndef NO_TBSS
extern __thread int tb;
#endif
int main(void) {
  printf("%s", code_report());
#ifndef NO_TDATA
  td += 10, prot += 10;
  printf("main %d %d ", td, prot);
#endif
#ifndef NO_TBSS
  tb += 10;
  printf("main %d ", tb);
#endif
  printf("\n");
  return 0;
}
"""
TDATA = 'td 8 ls 10 hid 4 prot 5 on 11 '
TBSS = 'tb 5 lb 6 on 1 '
# variant: (compiler options, what the program prints, output kinds)
VARIANTS = {
    'both': ([], TDATA + TBSS + 'main 18 15 main 15 \n', lp.KINDS),
    'tdata': (['-DNO_TBSS'], TDATA + 'main 18 15 \n', ('-static', '-pie', '-shared')),
    'tbss': (['-DNO_TDATA'], TBSS + 'main 15 \n', ('-static', '-pie', '-shared')),
}


class TlsLayout(unittest.TestCase):
    def test_every_target_and_output_kind(self):
        failures = []
        for name, (options, want, kinds) in VARIANTS.items():
            targets = [('%s-%s' % (a, name), t, f + options) for a, t, f in lp.TABLE_TARGETS]
            failures += lp.kind_table(tt.lasting_tempdir(), 'tls-' + name, CODE, MAIN, want, kinds=kinds,
                                      targets=targets)
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_local_exec(self):
        # The code compiled for an executable: its own variables are local exec.
        options, want, _ = VARIANTS['both']
        targets = [(a + '-le', t, f + options + ['-fPIE']) for a, t, f in lp.TABLE_TARGETS]
        failures = lp.kind_table(tt.lasting_tempdir(), 'tls-le', CODE, MAIN, want, kinds=('-static', '-pie'),
                                 targets=targets)
        self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
