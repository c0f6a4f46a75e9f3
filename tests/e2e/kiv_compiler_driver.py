"""kiv as the assembler of a compiler driver: clang with -fno-integrated-as
and -B<dir>, where <dir>/as is kiv, compiles a C program through kiv; the
program links with the reference linker and runs under qemu-aarch64."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

PROGRAM = r'''
#include <stdio.h>
#include <string.h>

static int fib(int n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }

int main(int argc, char **argv) {
    char text[32];
    snprintf(text, sizeof text, "%d-%d", fib(20), strlen(argv[0]) > 0);
    puts(text);
    return argc + 1;
}
'''


class CompilerDriver(unittest.TestCase):
    def test_clang_runs_kiv_as_its_assembler(self):
        with tt.tempdir() as d:
            tools = os.path.join(d, 'bin')
            os.mkdir(tools)
            os.symlink(os.path.abspath(tt.KIV), os.path.join(tools, 'as'))
            src = tt.write_file(d, 'prog.c', PROGRAM)
            obj = os.path.join(d, 'prog.o')
            compile_cmd = [tt.CLANG, '--target=aarch64-linux-gnu', '-O2', '-fno-integrated-as',
                           '-B' + tools, '-c', src, '-o', obj]
            # The driver must pick our "as" (and never the host's): check the
            # command it would run before running anything.
            plan = tt.check(compile_cmd + ['-###']).stderr
            as_lines = [line for line in plan.splitlines() if line.lstrip().startswith('"') and
                        ' "-EL" ' in line]
            self.assertEqual(len(as_lines), 1, plan)
            self.assertTrue(as_lines[0].lstrip().startswith('"%s"' % os.path.join(tools, 'as')),
                            as_lines[0])
            r = tt.run(compile_cmd)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            exe = os.path.join(d, 'prog')
            tt.static_link_ref([obj], exe)
            r = tt.qemu_run(exe)
            self.assertEqual((r.stdout, r.returncode), ('6765-1\n', 2))


if __name__ == '__main__':
    unittest.main()
