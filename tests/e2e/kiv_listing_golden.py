"""End-to-end tests of the assembler listing: each row assembles a source
from tests/fixtures/kiv/listing with listing options and compares the listing
with a golden file there, byte for byte (the time stamp of the general
information is normalised).  Set KIV_UPDATE_GOLDEN=1 to rewrite the golden
files after a deliberate change, then review the difference."""
import os
import re
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

FIXTURES = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'kiv', 'listing')
UPDATE = os.environ.get('KIV_UPDATE_GOLDEN') == '1'

# (golden file, source, arguments, exit status, source read from standard input)
CASES = [
    ('basic.lst', 'basic.s', ['-a'], 0, False),
    ('basic-symbols.lst', 'basic.s', ['-as'], 0, False),
    ('nolist.lst', 'nolist.s', ['-al'], 0, False),
    ('pages.lst', 'pages.s', ['-al'], 0, False),
    ('pages-nopage.lst', 'pages.s', ['-aln'], 0, False),
    ('cond.lst', 'cond.s', ['-alc'], 0, False),
    ('cond-all.lst', 'cond.s', ['-al'], 0, False),
    ('cond-symbols.lst', 'cond.s', ['-as'], 0, False),
    ('empty-symbols.lst', 'empty.s', ['-as'], 0, False),
    ('debug.lst', 'debug.s', ['-ald'], 0, False),
    ('hll.lst', 'hll.s', ['-alh'], 0, False),
    ('errors.lst', 'errors.s', ['-al'], 1, False),
    ('widths.lst', 'widths.s', ['--listing-lhs-width=2', '--listing-cont-lines=1', '-aln'], 0, False),
    ('general.lst', 'widths.s', ['-agl=general.lst', '--listing-rhs-width=20'], 0, False),
    ('stdin.lst', 'stdin.s', ['-aln'], 0, True),
    ('macro.lst', 'macro.s', ['-alm'], 0, False),
    ('macro-file.lst', 'macro.s', ['-a=macro-file.lst'], 0, False),
]

TIME_STAMP = re.compile(r'( time stamp    \t: )\S+')


def listing_of(golden, source, args, stdin):
    with tt.tempdir() as d:
        for name in os.listdir(FIXTURES):
            if not name.endswith('.lst'):
                shutil.copy(os.path.join(FIXTURES, name), d)
        cmd = [tt.KIV] + args + ['-o', 'out.o']
        if stdin:
            with open(os.path.join(d, source)) as f:
                r = tt.run(cmd, cwd=d, input=f.read())
        else:
            r = tt.run(cmd + [source], cwd=d)
        target = next((a.split('=', 1)[1] for a in args if a.startswith('-a') and '=' in a), None)
        text = r.stdout
        if target:
            with open(os.path.join(d, target)) as f:
                text = f.read()
        return r, TIME_STAMP.sub(r'\1TIME', text)


class ListingGolden(unittest.TestCase):
    def test_listings(self):
        for golden, source, args, status, stdin in CASES:
            with self.subTest(golden):
                r, text = listing_of(golden, source, args, stdin)
                self.assertEqual(r.returncode, status, '%s: %s' % (golden, r.stderr))
                path = os.path.join(FIXTURES, golden)
                if UPDATE:
                    with open(path, 'w') as f:
                        f.write(text)
                with open(path) as f:
                    self.assertEqual(text, f.read(), golden)

    def test_listing_file_that_cannot_be_opened(self):
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write('nop\n')
            r = tt.run([tt.KIV, '-aln=no/such/dir/t.lst', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual(r.returncode, 0)
            # The listing goes to standard output; the warning, made while
            # printing, is attached to the last line like any other.
            self.assertEqual(r.stdout, '   1 0000 1F2003D5 \tnop\n****  Warning: can\'t open '
                             'no/such/dir/t.lst: No such file or directory\n')
            self.assertIn("Warning: can't open no/such/dir/t.lst: No such file or directory", r.stderr)

    def test_page_size_directives(self):
        # (row name, directives, expected stderr, whether pages are made)
        cases = [
            ('.psize 0 turns paging off', '.psize 0\n', '', False),
            ('.nopage turns paging off', '.nopage\n', '', False),
            ('.psize above 1000 warns and turns paging off', '.psize 2000\n',
             't.s:1: Warning: strange paper height, set to no form\n', False),
            ('.psize with a width', '.psize 66, 132\n', '', True),
            ('.llen sets only the width', '.llen 80\n', '', True),
        ]
        for row, directives, stderr, paged in cases:
            with self.subTest(row), tt.tempdir() as d:
                with open(os.path.join(d, 't.s'), 'w') as f:
                    f.write(directives + 'nop\n')
                r = tt.run([tt.KIV, '-al', '-o', 't.o', 't.s'], cwd=d)
                self.assertEqual(r.stderr.replace('t.s: Assembler messages:\n', ''), stderr, row)
                self.assertEqual('page 1' in r.stdout, paged, row)

    def test_extreme_widths(self):
        # Widths come from the command line: none may hang, overflow or
        # overrun the buffers; every source line is still listed once.
        options = ['--listing-rhs-width=0', '--listing-rhs-width=-5', '--listing-lhs-width=0',
                   '--listing-lhs-width=-2000000000', '--listing-lhs-width=2000000000',
                   '--listing-cont-lines=-100', '--listing-cont-lines=2000000000',
                   '--listing-lhs-width2=2000000000', '--listing-rhs-width=2000000000']
        for option in options:
            with self.subTest(option), tt.tempdir() as d:
                with open(os.path.join(d, 't.s'), 'w') as f:
                    f.write('nop\n.quad 1, 2, 3\n.llen 0\nret\n')
                r = tt.run([tt.KIV, '-aln', option, '-o', 't.o', 't.s'], cwd=d, timeout=60)
                self.assertEqual((r.returncode, r.stderr), (0, ''), option)
                numbers = [l.split()[0] for l in r.stdout.splitlines() if l.strip()]
                self.assertEqual(sorted(set(numbers)), ['1', '2', '3', '4'], option)

    def test_assigned_symbol_position(self):
        # A symbol first made by an assignment is listed with the file and
        # line of that assignment, like a label.
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write('nop\nx = 5\n.set y, x + 1\nx = 7\nz:\n')
            r = tt.run([tt.KIV, '-as', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            rows = [l.split() for l in r.stdout.splitlines() if l.startswith('   ')]
            self.assertIn(['t.s:2', '*ABS*:0000000000000007', 'x'], rows)
            self.assertIn(['t.s:3', '*ABS*:0000000000000006', 'y'], rows)
            self.assertIn(['t.s:5', '.text:0000000000000004', 'z'], rows)

    def test_old_style_debug_source(self):
        # Old-style DWARF data names the source file in .debug (after the
        # pattern 0x11, 0x12, a word, 0x38) and its lines in .line (a line
        # number then 0xffff); the listing shows those source lines.
        source = ('.section .debug,""\n.2byte 0x11\n.2byte 0x12\n.4byte 0\n.2byte 0x38\n'
                  '.asciz "src.c"\n.section .line,""\n.4byte 2\n.2byte 0xffff\n.text\nnop\n'
                  '.section .line,""\n.4byte 3\n.2byte 0xffff\n.text\nnop\n'
                  '.section .debug,""\n.2byte 0x11\n.2byte 0x13\n.asciz "other.c"\n'
                  '.section .line,""\n.4byte 1\n.2byte 0\n')
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write(source)
            with open(os.path.join(d, 'src.c'), 'w') as f:
                f.write('int a;\nint b = 2;\nint c;\n')
            with open(os.path.join(d, 'other.c'), 'w') as f:
                f.write('int other;\n')
            r = tt.run([tt.KIV, '-alh', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual((r.returncode, r.stderr), (0, ''))
            hll = [l for l in r.stdout.splitlines() if '****' in l]
            self.assertEqual(hll, ['   1:src.c         **** int a;', '   2:src.c         **** int b = 2;',
                                   '   3:src.c         **** int c;'])

    def test_line_feed_in_title(self):
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write('.title "a\n.title "b"\nnop\n')
            r = tt.run([tt.KIV, '-al', '-o', 't.o', 't.s'], cwd=d)
            self.assertIn('t.s:1: Error: new line in title\n', r.stderr)
            self.assertEqual(r.returncode, 1)


if __name__ == '__main__':
    unittest.main()
