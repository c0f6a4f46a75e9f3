"""End-to-end tests of the assembler's macros and repeat blocks: each row is
a small source run through the real `kiv`, with the exact standard output,
standard error and exit status expected.  Expansions are observed through
.print, .error and the conditional directives."""
import concurrent.futures
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

HEADER = 't.s: Assembler messages:\n'


def err(*lines):
    return HEADER + ''.join(l + '\n' for l in lines)


def run_kiv(source, args=()):
    with tt.tempdir() as d:
        with open(os.path.join(d, 't.s'), 'w') as f:
            f.write(source)
        return tt.run([tt.KIV] + list(args) + ['-o', 't.o', 't.s'], cwd=d)


M_AB = '.macro m a b=2\n.print "a=\\a b=\\b"\n.endm\n'

# (name, source, stdout, stderr, exit status)
DEFINITION_CASES = [
    ('positional with a default', M_AB + 'm 1\n', 'a=1 b=2\n', '', 0),
    ('keywords in any order', M_AB + 'm b=5, a=4\n', 'a=4 b=5\n', '', 0),
    ('keyword then positional', M_AB + 'm a=4, 5\n', '',
     err("t.s:4: Error: can't mix positional and keyword arguments"), 1),
    ('too many positional', M_AB + 'm 1, 2, 3\n', '',
     err('t.s:4: Error: too many positional arguments'), 1),
    ('unknown keyword is dropped', M_AB + 'm z=1, a=3\n', 'a=3 b=2\n',
     err("t.s:4: Error: Parameter named `z' does not exist for macro `m'"), 1),
    ('keyword given twice', M_AB + 'm a=1, a=7\n', 'a=7 b=2\n',
     err("t.s:4: Warning: Value for parameter `a' of macro `m' was already specified"), 0),
    ('keyword without a name', M_AB + 'm 1=2\n', '',
     err('t.s:4: Error: confusion in formal parameters'), 1),
    ('required parameter missing', '.macro r x:req\n.print "x=\\x"\n.endm\nr\nr 5\n', 'x=\nx=5\n',
     err("t.s:4: Error: Missing value for required parameter `x' of macro `r'"), 1),
    ('vararg takes the rest', '.macro v a, rest:vararg\n.print "\\a|\\rest"\n.endm\nv 1, 2, 3\n',
     '1|2,3\n', '', 0),
    ('vararg keeps blanks inside quotes',
     '.macro v rest:vararg\n.irp s, \\rest\n.print "<\\s>"\n.endr\n.endm\nv "x y", z\n',
     '<x y>\n<z>\n', '', 0),
    ('quoted argument loses its quotes', '.macro q a\n.print "\\a"\n.endm\nq "x y"\n', 'x y\n', '', 0),
    ('brackets keep a blank in one argument',
     '.macro b a, c\n.print "\\a|\\c"\n.endm\nb (x y), z\n', '(x y)|z\n', '', 0),
    ('a comma ends an argument even in brackets',
     '.macro b a, c\n.print "\\a|\\c"\n.endm\nb [x0, y]\n', '[x0|y]\n', '', 0),
    ('\\() separates a name', '.macro s n\n.print "\\n\\()x"\n.endm\ns 4\n', '4x\n', '', 0),
    ('trailing apostrophe and ampersand forms',
     ".macro s n\n.print \"\\n'x &n&y\"\n.endm\ns 4\n", '4x 4y\n', '', 0),
    ('a name that is not a parameter stays', '.macro s n\n.print "\\q"\n.endm\ns 4\n', 'q\n', '', 0),
    ('label form with brackets', 'lm: .macro (p1, p2)\n.print "\\p1-\\p2"\n.endm\nlm 3, 4\n.if lm == 0\n.print "zero"\n.endif\n',
     '3-4\nzero\n', '', 0),
    ('label form without the bracket', 'lm: .macro (p1\n.endm\n', '',
     err("t.s:1: Error: missing `)' after formals in macro definition `lm'"), 1),
    ('a macro takes precedence over an instruction', '.macro nop\n.print "mine"\n.endm\nnop\n', 'mine\n', '', 0),
    ('names ignore case', '.macro Foo\n.print "foo"\n.endm\nFOO\nfoo\n', 'foo\nfoo\n', '', 0),
    ('dotted macro name', '.macro .mine a\n.print "\\a"\n.endm\n.mine 9\n.MINE 8\n', '9\n8\n', '', 0),
    ('a directive keeps precedence', '.macro .print a\n.error "never"\n.endm\n.print "d"\n', 'd\n',
     err("t.s:1: Warning: attempt to redefine pseudo-op `.print' ignored"), 0),
    ('unknown directive with macros defined', M_AB + '.nosuch 1\n', '',
     err("t.s:4: Error: unknown pseudo-op: `.nosuch'"), 1),
    ('a label before an invocation', M_AB + 'here: m 6\n.ifdef here\n.print "here"\n.endif\n',
     'a=6 b=2\nhere\n', '', 0),
    ('two statements on the invoking line', M_AB + 'm 1; .print "next"\n', 'a=1 b=2\nnext\n', '', 0),
    ('duplicate parameter', '.macro m a, a\n.endm\n', '',
     err("t.s:1: Error: A parameter named `a' already exists for macro `m'"), 1),
    ('bad qualifiers', '.macro q a:foo, b:\n.endm\n', '',
     err("t.s:1: Error: `foo' is not a valid parameter qualifier for `a' in macro `q'",
         "t.s:1: Error: Missing parameter qualifier for `b' in macro `q'"), 1),
    ('pointless default', '.macro p a:req=3\n.print "<\\a>"\n.endm\np\n', '<>\n',
     err("t.s:1: Warning: Pointless default value for required parameter `a' in macro `p'",
         "t.s:4: Error: Missing value for required parameter `a' of macro `p'"), 1),
    ('missing name', '.macro\n.endm\n', '', err('t.s:1: Error: Missing macro name'), 1),
    ('trailing comma', '.macro tc a,\n.endm\ntc\n', '',
     err("t.s:1: Error: Bad parameter list for macro `tc'",
         "t.s:3: Error: unknown mnemonic `tc' -- `tc'"), 1),
    ('already defined', '.macro p\n.endm\n.macro P\n.endm\n', '',
     err("t.s:3: Error: Macro `p' was already defined"), 1),
    ('end of file in a definition', '.macro r\n.print "x"\n', '',
     err("t.s:1: Error: unexpected end of file in macro `r' definition"), 1),
    ('.endm outside', '.endm\n', '',
     err('t.s:1: Warning: .endm encountered without preceding .macro'), 0),
    ('.ENDM closes, .endmacro does not',
     '.macro m2\n.print "x"\n.endmacro\n.ENDM\nm2\n', 'x\n',
     err("t.s:5: Error: unknown pseudo-op: `.endmacro'"), 1),
    ('label before .endm stays in the body',
     '.macro lab\nbar: .endm\nlab\n.ifdef bar\n.print "bar"\n.endif\n', 'bar\n',
     err('t.s:3: Warning: end of file not at end of a line; newline inserted'), 0),
    ('nested definition', '.macro outer n\n.macro inner_\\n\n.print "inner \\n"\n.endm\n.endm\n'
     'outer 7\ninner_7\n', 'inner 7\n', '', 0),
    ('recursion with %expr', '.altmacro\n.macro rec n\n.print "\\n"\n.if \\n\nrec %(\\n-1)\n.endif\n.endm\nrec 2\n',
     '2\n1\n0\n', '', 0),
    ('endless recursion', '.macro r\nr\n.endm\nr\n', '',
     err('t.s:4: Fatal error: macros nested too deeply'), 1),
    ('text doubling at every level', '.macro twice r\ntwice \\r\\r\n.endm\ntwice x\n', '',
     err('t.s:4: Fatal error: macro expansions too large'), 1),
    ('messages point at the invoking line', '.macro e\n.error "in"\n.endm\n\ne\n', '',
     err('t.s:5: Error: in'), 1),
    ('missing ) in a body', '.macro bad\n\n.print "\\(x"\n.endm\nbad\n', 'x\n',
     err("t.s:3: Error: missing `)'"), 1),
]

AT_CASES = [
    ('\\@ counts successful expansions',
     '.macro at\n.print "n=\\@"\n.endm\nat\nat\n' + M_AB + 'm 1, 2, 3\nat\n', 'n=0\nn=1\nn=2\n',
     err('t.s:9: Error: too many positional arguments'), 1),
    ('\\@ in local labels', '.macro l\nx\\@: .print "ok"\n.endm\nl\nl\n.ifdef x0\n.ifdef x1\n.print "both"\n.endif\n.endif\n',
     'ok\nok\nboth\n', '', 0),
]

ALTERNATE_CASES = [
    ('bracketed argument', '.altmacro\n.macro am a\n.print "<a>"\n.endm\nam <x, y>\n', '<x,y>\n', '', 0),
    ('! escapes in brackets', '.altmacro\n.macro am a\n.print "<a>"\n.endm\nam <p!>q>\n', '<p>q>\n', '', 0),
    ('nested brackets', '.altmacro\n.macro am a\n.print "[a]"\n.endm\nam <<n>>\n', '[<n>]\n', '', 0),
    ('%expr', '.altmacro\n.macro am a\n.print "a"\n.endm\nam %1+2*3\n', '7\n', '', 0),
    ('%expr needs a constant', '.altmacro\n.macro am a\n.print "[a]"\n.endm\nam %undefined_sym\n', '[0]\n',
     err('t.s:5: Error: % operator needs absolute expression'), 1),
    ('quoted argument keeps quotes', '.altmacro\n.macro am a\n.print a\n.endm\nam "s t"\n', 's t\n', '', 0),
    ('LOCAL names', '.altmacro\n.macro loc\nLOCAL l1, l2\n.print "l1 l2"\n.endm\nloc\nloc\n',
     '.LL0001 .LL0002\n.LL0003 .LL0004\n', '', 0),
    ('LOCAL name already a parameter', '.altmacro\n.macro loc p\nLOCAL p\n.endm\nloc 1\n', '',
     err("t.s:3: Error: `p' was already used as parameter (or another local) name"), 1),
    ('= belongs to the argument', '.altmacro\n.macro am a\n.print "a"\n.endm\nam x=1\n', 'x=1\n', '', 0),
    ('.noaltmacro turns it off', '.altmacro\n.noaltmacro\n.macro am a\n.print "a \\a"\n.endm\nam 5\n', 'a 5\n', '', 0),
    ('--alternate', '.macro am a\n.print "a"\n.endm\nam <1, 2>\n', '1,2\n', '', 0),
]

REPEAT_CASES = [
    ('.rept 3', '.rept 3\n.print "r"\n.endr\n', 'r\nr\nr\n', '', 0),
    ('.rept on one line', '.rept 3; .print "s"; .endr\n', 's\ns\ns\n', '', 0),
    ('.rep and .REPT', '.rep 1\n.print "a"\n.endr\n.REPT 1\n.print "b"\n.ENDR\n', 'a\nb\n', '', 0),
    ('.rept 0', '.rept 0\n.print "zero"\n.endr\n.print "end"\n', 'end\n', '', 0),
    ('.rept -1', '.rept -1\n.print "neg"\n.endr\n', '', err('t.s:1: Error: negative count for REPT - ignored'), 1),
    ('.rept without .endr', '.rept 2\n.print "u"\n', '', err('t.s:3: Error: REPT without ENDR'), 1),
    ('nested repeats', '.rept 2\n.irp r, a, b\n.print "\\r"\n.endr\n.endr\n', 'a\nb\na\nb\n', '', 0),
    ('.irp', '.irp r, x0, x1\n.print "\\r"\n.endr\n', 'x0\nx1\n', '', 0),
    ('.irp without values', '.irp r\n.print "<\\r>"\n.endr\n', '<>\n', '', 0),
    ('.irp with blanks for commas', '.irp r x0 x1\n.print "\\r"\n.endr\n', 'x0\nx1\n', '', 0),
    ('.irep', '.irep r, 1\n.print "\\r"\n.endr\n', '1\n', '', 0),
    ('.irpc', '.irpc c, "ab"\n.print "<\\c>"\n.endr\n', '<a>\n<b>\n', '', 0),
    ('.irpc skips blanks outside quotes', '.irpc c, a b\n.print "<\\c>"\n.endr\n', '<a>\n<b>\n', '', 0),
    ('.irpc keeps blanks inside quotes', '.irpc c, "a b"\n.print "<\\c>"\n.endr\n', '<a>\n< >\n<b>\n', '', 0),
    ('.irepc', '.irepc c, 12\n.print "\\c"\n.endr\n', '1\n2\n', '', 0),
    ('.irp without a model', '.irp\n.endr\n.print "ok"\n', 'ok\n', err('t.s:1: Error: missing model parameter'), 1),
    ('.irp without .endr', '.irp r, a\n', '', err('t.s:1: Error: unexpected end of file in irp or irpc'), 1),
    ('.irp missing )', '.irp r, a\n.print "\\(x"\n.endr\n', 'x\n',
     err("t.s:1: Error: missing `)'"), 1),
    ('label before .endr stays', '.rept 1\nfoo: .endr\n.ifdef foo\n.print "foo"\n.endif\n', 'foo\n',
     err('t.s:2: Warning: end of file not at end of a line; newline inserted'), 0),
    ('.endr outside', '.endr\n', '',
     err('t.s:1: Warning: .endr encountered without preceding .rept, .irp, or .irpc'), 0),
    ('repeat blocks inside a macro',
     '.macro nest n\n.rept 2\n.irp r, x\\n, y\\n\n.print "\\r"\n.endr\n.endr\n.print "after \\n"\n.endm\nnest 1\n.print "end"\n',
     'x1\ny1\nx1\ny1\nafter 1\nend\n', '', 0),
    ('line numbers go on after blocks',
     '.rept 1\n.print "x"\n.endr\n.error "four"\n.irp r, a\n.endr\n.error "seven"\n.macro q\n\n.endm\n'
     '.error "eleven"\nq\n.error "thirteen"\n.rept 1; .endr\n.error "fifteen"\n', 'x\n',
     err('t.s:4: Error: four', 't.s:7: Error: seven', 't.s:11: Error: eleven', 't.s:13: Error: thirteen',
         't.s:15: Error: fifteen'), 1),
    ('.irp generates macro calls', M_AB + '.irp v, 1, 2\nm \\v\n.endr\n', 'a=1 b=2\na=2 b=2\n', '', 0),
]

EXIT_PURGE_CASES = [
    ('.exitm leaves the expansion and its conditionals',
     '.macro ex\n.print "before"\n.if 1\n.exitm\n.endif\n.print "after"\n.endm\nex\n.print "done"\n',
     'before\ndone\n', '', 0),
    ('.mexit in a repeat inside a macro',
     '.macro ex\n.rept 3\n.print "once"\n.mexit\n.endr\n.print "rest"\n.endm\nex\n', 'once\nrest\n', '', 0),
    ('.exitm outside', '.exitm\n.print "on"\n', 'on\n',
     err('t.s:1: Warning: ignoring macro exit outside a macro definition.'), 0),
    ('conditional left open in a macro', '.macro o\n.if 1\n.endm\no\n.endif\n.print "ok"\n', 'ok\n',
     err('t.s:4: Error: end of macro inside conditional',
         't.s:4: Error: here is the start of the unterminated conditional'), 1),
    ('.purgem then redefine', '.macro Foo\n.print "one"\n.endm\nfoo\n.purgem FOO\n.macro foo\n.print "two"\n.endm\nfoo\n',
     'one\ntwo\n', '', 0),
    ('.purgem of an unknown name', '.purgem Nope\n', '',
     err("t.s:1: Warning: Attempt to purge non-existing macro `nope'"), 0),
    ('.purgem of two names', '.macro a\n.endm\n.macro b\n.endm\n.purgem a, b\na\n', '',
     err("t.s:6: Error: unknown mnemonic `a' -- `a'"), 1),
    ('.purgem without operand', '.purgem\n.print "ok"\n', 'ok\n', '', 0),
    ('purged dotted macro is unknown again', '.macro .d\n.endm\n.purgem .d\n.d\n', '',
     err("t.s:4: Error: unknown pseudo-op: `.d'"), 1),
    ('definition inside a false conditional', '.if 0\n.macro z\n.endm\n.endif\nz\n', '',
     err("t.s:5: Error: unknown mnemonic `z' -- `z'"), 1),
]

MRI_CASES = [
    ('numbered parameters, NARG and ==',
     '.mri 1\n.macro m a b\n.print "\\1|\\2|NARG|==a|==b"\n.endm\n m x,y\n m x\n',
     'x|y|2|-1|-1\nx||1|-1|0\n', '', 0),
    ('extra arguments and a trailing comment',
     '.mri 1\n.macro m a\n.print "\\1\\2\\3 NARG"\n.endm\n m p,q,r these words are a comment\n',
     'pqr 3\n', '', 0),
    ('&& joins a parameter to text', '.mri 1\n.macro m a\n.print "x&&a&y"\n.endm\n m 5\n', 'x5&y\n', '', 0),
    ('NARG is reserved', '.mri 1\n.macro m NARG\n.endm\n', '',
     err("t.s:2: Error: Reserved word `NARG' used as parameter in macro `m'"), 1),
    ('.mri 0 ends it', '.mri 1\n.mri 0\n.macro m a\n.print "\\1 \\a"\n.endm\nm 5\n', '\x01 5\n', '', 0),
]

# Sources that skip the scrubber (#NO_APP), so that the macro processor sees
# the blanks and quotes exactly as written.
RAW_CASES = [
    ('vararg keeps its blanks', '#NO_APP\n.macro v a, rest:vararg\n.print "\\a|\\rest"\n.endm\nv 1, 2, 3\n',
     '1|2, 3\n', '', 0),
    ('bracketed argument keeps its blank',
     '#NO_APP\n.altmacro\n.macro am a, b\n.print "a|b"\n.endm\nam <x, y>, %1+2\n', 'x, y|3\n', '', 0),
    ('apostrophes become double quotes', "#NO_APP\n.altmacro\n.macro aq a\n.print a\n.endm\naq 'q'\n",
     'q\n', '', 0),
    ('adjacent strings join', '#NO_APP\n.altmacro\n.macro j a\n.print "a"\n.endm\nj <x>"y"\n', 'xy\n', '', 0),
]

# A source that uses every construct; each of its cut-off prefixes must give
# a clean diagnostic, never a crash.
EVERYTHING = (
    '.macro m a, b=<1>, c:req, d:vararg\n.print "\\a\\b\\c\\d\\@ \\(x)"\n'
    '.irp r, \\a, \\b\n.print "\\r"\n.endr\n.if \\c\n.exitm\n.endif\n.endm\n'
    'm 1, c=2\nm b=3, c=0, a="q r"\n.altmacro\n.macro n p\nLOCAL l\nl: .print "p"\n.endm\n'
    'n %(3*4)\nn <a!>b>\n.noaltmacro\n.irpc c, "x y"\n.rept 2\n.print "\\c"\n.endr\n.endr\n'
    '.purgem m, n\n.mri 1\n.macro k\n.print "\\1 NARG ==x"\n.endm\n k a,b c\n')

# Expansion copies the text between the characters it treats apart in runs,
# eight bytes at a time: each such character at every offset across two
# words (a parameter in a body, the comma after an argument, the quote and
# the bracket that end one).
PADS = ['abcdefghijklmnopqrs'[:k] for k in range(19)]
RUN_CASES = (
    [('parameter after %d characters' % len(p),
      '.macro m a\n.print "%s\\a-%s"\n.endm\nm 7\n' % (p, p[::-1]), p + '7-' + p[::-1] + '\n', '', 0)
     for p in PADS] +
    [('comma after %d characters' % len(p), '.macro m a, b\n.print "\\a|\\b"\n.endm\nm %s,z\n' % p,
      p + '|z\n', '', 0) for p in PADS] +
    [('quote after %d characters' % len(p), '.macro m a, b\n.print "\\a|\\b"\n.endm\nm "%s", z\n' % p,
      p + '|z\n', '', 0) for p in PADS] +
    [('bracket after %d characters' % len(p),
      '.altmacro\n.macro am a, b\n.print "a|b"\n.endm\nam <%s>, z\n' % p, p + '|z\n', '', 0)
     for p in PADS])


class MacroCases(unittest.TestCase):
    def check_cases(self, cases, args=()):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(
                lambda case: run_kiv(case[1], ['--alternate'] if case[0] == '--alternate' else args),
                cases))
        for (name, source, out, error, status), r in zip(cases, results):
            with self.subTest(name):
                self.assertEqual((r.stdout, r.stderr, r.returncode), (out, error, status), name)

    def test_definitions_and_arguments(self):
        self.check_cases(DEFINITION_CASES)

    def test_invocation_counter(self):
        self.check_cases(AT_CASES)

    def test_alternate_syntax(self):
        self.check_cases(ALTERNATE_CASES)

    def test_repeat_blocks(self):
        self.check_cases(REPEAT_CASES)

    def test_exit_and_purge(self):
        self.check_cases(EXIT_PURGE_CASES)

    def test_special_characters_at_every_offset(self):
        self.check_cases(RUN_CASES)

    def test_unscrubbed_arguments(self):
        self.check_cases(RAW_CASES)

    def test_cut_off_sources(self):
        prefixes = sorted(set(range(0, len(EVERYTHING), 11)) |
                          {i + 1 for i, c in enumerate(EVERYTHING) if c == '\n'})
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda n: run_kiv(EVERYTHING[:n]), prefixes))
        for n, r in zip(prefixes, results):
            with self.subTest(n):
                tt.assert_ends_cleanly(self, r, n)

    def test_listing_of_expansions(self):
        source = '.macro m a\nlab\\a: add x0, x0, #\\a\n.rept 2\nnop\n.endr\n.endm\nm 1\nret\n'
        with tt.tempdir() as d:
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write(source)
            r = tt.run([tt.KIV, '-alm=t.lst', '-o', 't.o', 't.s'], cwd=d)
            self.assertEqual((r.stdout, r.stderr, r.returncode), ('', '', 0))
            with open(os.path.join(d, 't.lst')) as f:
                marked = [l for l in f.read().splitlines() if '>' in l]
        self.assertEqual(marked, ['   7 0000 00040091 \t> lab1:add x0,x0,#1',
                                  '   7              \t> .rept 2',
                                  '   7 0004 1F2003D5 \t>> nop',
                                  '   7              \t>> ',
                                  '   7 0008 1F2003D5 \t>> nop'])

    def test_mri_syntax(self):
        self.check_cases(MRI_CASES)


if __name__ == '__main__':
    unittest.main()
