#!/usr/bin/env python3
"""clang's driver links with tarq when given -fuse-ld=<path to tarq>: it
passes its own options (-EL, --hash-style, --build-id, --eh-frame-hdr, -m,
the crt files and the library group) and the static program runs under
qemu-aarch64 like its twin linked by -fuse-ld=lld."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

PROGRAM = r'''
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
static int compare(const void *a, const void *b) { return strcmp(*(char *const *)a, *(char *const *)b); }
int main(int argc, char **argv) {
  const char *words[] = {"pear", "apple", "fig", argv[0][0] ? "kiwi" : "none"};
  qsort(words, 4, sizeof words[0], compare);
  for (int i = 0; i < 4; i++) printf("%s%c", words[i], i == 3 ? '\n' : ' ');
  return argc + 6;
}
'''


class FuseLd(unittest.TestCase):
    def test_clang_links_a_static_program_through_tarq(self):
        with tt.tempdir() as d:
            src = tt.write_file(d, 'prog.c', PROGRAM)
            ours, twin = os.path.join(d, 'prog'), os.path.join(d, 'twin')
            base = [tt.CLANG, '--target=aarch64-linux-gnu', '-O2', '-static', src]
            r = tt.run(base + ['-fuse-ld=' + os.path.abspath(tt.TARQ), '-o', ours], errors='replace')
            self.assertEqual(r.returncode, 0, r.stderr)
            tt.check(base + ['-fuse-ld=lld', '-o', twin])
            got, want = tt.qemu_run(ours), tt.qemu_run(twin)
            self.assertEqual(want.stdout, 'apple fig kiwi pear\n')
            self.assertEqual((got.stdout, got.returncode), (want.stdout, want.returncode))


if __name__ == '__main__':
    unittest.main()
