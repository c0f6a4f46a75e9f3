"""End-to-end tests of the assembler's dependency file read back by make
itself: every file name, however odd, must come back from make as the very
file the assembler read, and names make cannot express, or a dependency file
that cannot be written, fail the run."""
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

MAKE = shutil.which('make')

# Includes the dependency file and gives every file a recipe that prints the
# name make parsed, so that `make -B GOAL` lists the prerequisites and the
# target exactly as make understood them.
CHECK_MK = 'include deps\ncheck.mk deps: ;\n%:: ; $(info T[$@])\n'


def write(d, name, text):
    with open(os.path.join(d, name), 'w') as f:
        f.write(text)


def assemble_with_deps(d, main, obj, extra=()):
    return tt.run([tt.KIV, '--MD', 'deps', '-o', obj] + list(extra) + [main], cwd=d)


def include_source(names):
    return ''.join('.include "%s"\n' % n.replace('\\', '\\\\') for n in names) + 'nop\n'


class MakeReadsBack(unittest.TestCase):
    def setUp(self):
        self.assertIsNotNone(MAKE, 'prerequisite missing: make (scripts/install-deps.sh installs it)')

    # (row name, object name, included files in include order, main file)
    CASES = [
        ('blank and tab', 'a.o', ['my file.s', 'tab\there.s'], 'main file.s'),
        ('comment sign', 'a.o', ['h#i.s'], 'm.s'),
        ('dollar', 'a.o', ['x$y.s', '$$.s'], 'm.s'),
        ('colon in prerequisite and target', 'o:1.o', ['c:d.s'], 'm.s'),
        ('wildcards and order-only bar', 'a.o', ['q*.s', 'w?.s', 'r[x].s', 'b|c.s'], 'm.s'),
        ('percent in target and prerequisite', 'p%1.o', ['p%q.s'], 'm.s'),
        ('backslashes before quoted characters', 'a.o', ['b\\ c.s', 'b\\\\#c.s', 'e\\'], 'm.s'),
        ('long names wrap', 'a.o', [c * 30 + '.s' for c in 'pqrstu'], 'm.s'),
    ]

    def test_make_reads_every_name(self):
        for row, obj, includes, main in self.CASES:
            with self.subTest(row), tt.tempdir() as d:
                for name in includes:
                    write(d, name, '\n')
                write(d, main, include_source(includes))
                write(d, 'check.mk', CHECK_MK)
                r = assemble_with_deps(d, main, obj)
                self.assertEqual((r.returncode, r.stderr), (0, ''), row)
                m = tt.run([MAKE, '-B', '-f', 'check.mk', obj], cwd=d)
                self.assertEqual(m.returncode, 0, '%s: %s' % (row, m.stderr))
                seen = [l[2:-1] for l in m.stdout.splitlines() if l.startswith('T[')]
                self.assertEqual(seen, list(reversed(includes)) + [main, obj], row)


class Failures(unittest.TestCase):
    # (row name, included file names, main file name)
    REFUSED = [
        ('line feed', ['n\nl.s'], 'm.s'),
        ('carriage return', ['n\rl.s'], 'm.s'),
        ('recipe separator', ['a;b.s'], 'm.s'),
        ('variable assignment', ['a=b.s'], 'm.s'),
        ('last name ends in a backslash', [], 'm\\'),
    ]

    def test_inexpressible_names_fail_the_run(self):
        for row, includes, main in self.REFUSED:
            with self.subTest(row), tt.tempdir() as d:
                for name in includes:
                    write(d, name, '\n')
                write(d, main, include_source(includes))
                r = assemble_with_deps(d, main, 'a.o')
                self.assertEqual(r.returncode, 1, row)
                self.assertIn("can't be written to the dependency file `deps'", r.stderr, row)
                self.assertFalse(os.path.exists(os.path.join(d, 'deps')), row)
                self.assertFalse(os.path.exists(os.path.join(d, 'a.o')), row)

    def test_unwritable_dependency_file_fails_the_run(self):
        cases = [
            ('missing directory', 'no/such/dir/deps', "Error: can't open `no/such/dir/deps' for writing: "),
            ('a directory', '.', "Error: can't open `.' for writing: "),
        ]
        if os.path.exists('/dev/full'):
            cases.append(('device full', '/dev/full', "Error: can't close `/dev/full': "))
        for row, path, message in cases:
            with self.subTest(row), tt.tempdir() as d:
                write(d, 'm.s', 'nop\n')
                r = tt.run([tt.KIV, '--MD', path, '-o', 'a.o', 'm.s'], cwd=d)
                self.assertEqual(r.returncode, 1, row)
                self.assertIn(message, r.stderr, row)
                self.assertFalse(os.path.exists(os.path.join(d, 'a.o')), row)

    def test_without_md_nothing_is_written(self):
        with tt.tempdir() as d:
            write(d, 'm.s', 'nop\n')
            r = tt.run([tt.KIV, '-o', 'a.o', 'm.s'], cwd=d)
            self.assertEqual((r.returncode, sorted(os.listdir(d))), (0, ['a.o', 'm.s']))


if __name__ == '__main__':
    unittest.main()
