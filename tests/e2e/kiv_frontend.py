"""End-to-end tests of the assembler front end: each row is a small source
run through the real `kiv`, with the exact standard output, standard error
and exit status expected.  Values of expressions are observed through the
conditional directives and .print / .error, since the front end has no other
way to show them."""
import concurrent.futures
import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

HEADER = 't.s: Assembler messages:\n'


def run_kiv(source, args=(), files=None, stdin=None, name='t.s', output='t.o', stack_kib=None):
    """Assembles `source` as t.s in a fresh directory; returns (result, dir listing).
    With `stack_kib`, kiv runs with its stack limited to that many KiB."""
    with tt.tempdir() as d:
        if source is not None:
            with open(os.path.join(d, name), 'w') as f:
                f.write(source)
        for fname, text in (files or {}).items():
            path = os.path.join(d, fname)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w') as f:
                f.write(text)
        cmd = [tt.KIV] + list(args)
        if output:
            cmd += ['-o', output]
        if source is not None:
            cmd.append(name)
        if stack_kib:
            cmd = ['/bin/sh', '-c', 'ulimit -s %d && exec "$@"' % stack_kib, 'sh'] + cmd
        r = tt.run(cmd, cwd=d, input=stdin)
        return r, sorted(os.listdir(d))


# (name, source, extra arguments, stdout, stderr, exit status)
MESSAGE_CASES = [
    ('two errors, one header', '.error "one"\n.error "two"\n', [], '',
     HEADER + 't.s:1: Error: one\nt.s:2: Error: two\n', 1),
    ('warning alone succeeds', '.warning "careful"\n', [], '',
     HEADER + 't.s:1: Warning: careful\n', 0),
    ('-W hides warnings', '.warning "careful"\n', ['-W'], '', '', 0),
    ('--warn after -W', '.warning "careful"\n', ['-W', '--warn'], '',
     HEADER + 't.s:1: Warning: careful\n', 0),
    ('fatal warnings', '.warning "careful"\n', ['--fatal-warnings'], '',
     HEADER + 't.s:1: Warning: careful\nt.s: Error: 1 warning, treating warnings as errors\n', 1),
    ('fatal warnings then -W', '.warning "careful"\n', ['--fatal-warnings', '-W'], '', '', 0),
    ('fatal warnings with errors too', '.warning "a"\n.warning "b"\n.error "c"\n',
     ['--fatal-warnings'], '',
     HEADER + 't.s:1: Warning: a\nt.s:2: Warning: b\nt.s:3: Error: c\n', 1),
    ('-Z keeps a bad object', '.error "bad"\n.warning "w"\n', ['-Z'], '',
     HEADER + 't.s:1: Error: bad\nt.s:2: Warning: w\n1 error, 1 warning, generating bad object file\n', 1),
    ('-Z plural counts', '.error "a"\n.error "b"\n', ['-Z'], '',
     HEADER + 't.s:1: Error: a\nt.s:2: Error: b\n2 errors, 0 warnings, generating bad object file\n', 1),
    ('.err', '.err\n', [], '', HEADER + 't.s:1: Error: .err encountered\n', 1),
    ('.error without operand', '.error\n', [], '',
     HEADER + 't.s:1: Error: .error directive invoked in source file\n', 1),
    ('.warning without operand', '.warning\n', [], '',
     HEADER + 't.s:1: Warning: .warning directive invoked in source file\n', 0),
    ('.error needs a string', '.error 5\n', [], '',
     HEADER + 't.s:1: Error: .error argument must be a string\n', 1),
    ('.fail 499 is an error', '.fail 499\n', [], '', HEADER + 't.s:1: Error: .fail 499 encountered\n', 1),
    ('.fail 500 is a warning', '.fail 500\n', [], '', HEADER + 't.s:1: Warning: .fail 500 encountered\n', 0),
    ('.print', '.print "hello"\n.print "a\\x41\\101\\tb"\n', [], 'hello\naAA\tb\n', '', 0),
    ('string escapes', '.print "\\b\\f\\v\\x4142\\18\\"q\\\\"\n', [], '\b\f\vB\x10"q\\\n', '', 0),
    ('.print refuses NUL', '.print "a\\0b"\n', [], '',
     HEADER + "t.s:1: Error: this string may not contain '\\0'\n", 1),
    ('.print needs a string', '.print 3\n', [], '', HEADER + 't.s:1: Error: missing string\n', 1),
    ('.abort', '.print "before"\n.abort\n.print "after"\n', [], 'before\n',
     HEADER + 't.s:2: Fatal error: .abort detected.  Abandoning ship.\n', 1),
    ('.end stops the file', '.print "one"\n.end\n.print "two"\n', [], 'one\n', '', 0),
    ('unknown directive, lowered', '.Foo 1\n', [], '', HEADER + "t.s:1: Error: unknown pseudo-op: `.foo'\n", 1),
    ('directive names in any case', '.PRINT "up"\n', [], 'up\n', '', 0),
    ('number alone is junk', '123\n', [], '',
     HEADER + "t.s:1: Error: junk at end of line, first unrecognized character is `1'\n", 1),
    ('junk after a directive', '.print "x" y\n', [], 'x\n',
     HEADER + "t.s:1: Error: junk at end of line, first unrecognized character is `y'\n", 1),
    ('.endr outside a repeat', '.endr\n', [], '',
     HEADER + 't.s:1: Warning: .endr encountered without preceding .rept, .irp, or .irpc\n', 0),
    ('missing file', None, ['nofile.s'], '',
     "Assembler messages:\nError: can't open nofile.s for reading: No such file or directory\n", 1),
    ('end of file without newline', '.error "x"', [], '',
     HEADER + 't.s: Warning: end of file not at end of a line; newline inserted\nt.s:1: Error: x\n', 1),
]

SCRUBBER_CASES = [
    ('comments removed', '# a comment\n.print "a" // trailing\n.print "b" /* block */\n', [],
     'a\nb\n', '', 0),
    ('block comment keeps line numbers', '/* one\ntwo\nthree */\n.error "x"\n', [], '',
     HEADER + 't.s:4: Error: x\n', 1),
    ('string keeps comment characters', '.print "# not // a /* comment"\n', [],
     '# not // a /* comment\n', '', 0),
    ('semicolons separate statements', '.print "a"; .print "b";;\n', [], 'a\nb\n', '', 0),
    ('character constants', ".if 'a == 97 && 'a' == 97 && '\\n == 10\n.print \"chars\"\n.endif\n", [],
     'chars\n', '', 0),
    ('line marker sets file and line', '# 10 "foo.s"\n.error "x"\n.error "y"\n', [], '',
     'foo.s: Assembler messages:\nfoo.s:10: Error: x\nfoo.s:11: Error: y\n', 1),
    ('.linefile directive', '.linefile 20 "bar.s"\n.error "x"\n', [], '',
     'bar.s: Assembler messages:\nbar.s:20: Error: x\n', 1),
    ('.linefile with a new-file flag', '.linefile 5 "a.s" 1\n.error "x"\n', [], '',
     'a.s: Assembler messages:\na.s:5: Error: x\n', 1),
    ('.linefile with both flags', '.linefile 5 "a.s" 1 2\n', [], '',
     HEADER + 't.s:1: Warning: incompatible flag 2 in line directive\n', 0),
    ('.linefile with an unknown flag', '.linefile 5 "a.s" 7\n', [], '',
     HEADER + 't.s:1: Warning: unsupported flag 7 in line directive\n', 0),
    ('.linefile negative', '.linefile -1 "bar.s"\n', [], '',
     HEADER + 't.s:1: Warning: line numbers must be positive; line number -1 rejected\n', 0),
    ('white space around a label colon', 'lab :\n.ifdef lab\n.print "lab"\n.endif\n', [], 'lab\n', '', 0),
    ('string at end of file', '.print "abc', [], 'abc\n',
     HEADER + "t.s: Warning: end of file in string; '\"' inserted\n", 0),
    ('#NO_APP turns preprocessing off', '#NO_APP\n.print "a" # not a comment here\n', [], 'a\n',
     HEADER + "t.s:2: Error: junk at end of line, first unrecognized character is `#'\n", 1),
    ('#APP block is preprocessed', '#NO_APP\n#APP\nx  =  5 // c\n#NO_APP\n.if x == 5\n.print "app"\n.endif\n',
     [], 'app\n', '', 0),
    ('#APP block up to the end of input', '#NO_APP\n#APP\n.print "tail" // c\n', [], 'tail\n', '', 0),
    ('-f turns preprocessing off', '.print "a" // b\n', ['-f'], 'a\n',
     HEADER + "t.s:1: Error: junk at end of line, first unrecognized character is `/'\n", 1),
]

SYMBOL_CASES = [
    ('= may be repeated', 'x = 1\nx = 2\n.if x == 2\n.print "two"\n.endif\n', [], 'two\n', '', 0),
    ('== may not be redefined', 'x == 1\nx = 2\n', [], '',
     HEADER + "t.s:2: Error: symbol `x' is already defined\n", 1),
    ('.equiv refuses a second definition', '.equiv y, 1\n.equiv y, 2\n', [], '',
     HEADER + "t.s:2: Error: symbol `y' is already defined\n", 1),
    ('.eqv refuses a second definition', '.eqv y, 1\n.eqv y, 2\n', [], '',
     HEADER + "t.s:2: Error: symbol `y' is already defined\n", 1),
    ('.set adds to itself', '.set x, 1\n.set x, x + 4\n.if x == 5\n.print "five"\n.endif\n', [], 'five\n', '', 0),
    ('.equ', '.equ z, 7\n.if z == 7\n.print "seven"\n.endif\n', [], 'seven\n', '', 0),
    ('.eqv is evaluated at each use',
     '.eqv e, v + 1\nv = 1\n.if e == 2\n.print "2"\n.endif\nv = 10\n.if e == 11\n.print "11"\n.endif\n',
     [], '2\n11\n', '', 0),
    ('an undefined symbol resolved later', 'y = und + 8\nund = 2\n.if y == 10\n.print "ten"\n.endif\n', [],
     'ten\n', '', 0),
    ('.set needs a comma', '.set x 1\n', [], '', HEADER + 't.s:1: Error: expected comma after "x"\n', 1),
    ('missing expression', 'x =\n', [], '', HEADER + 't.s:1: Error: missing expression\n', 1),
    ('label defined twice at one place', 'x:\nx:\n', [], '', '', 0),
    ('label defined twice at two places', 'x:\n.p2align 3\nx:\n', [], '',
     HEADER + "t.s:3: Error: symbol `x' is already defined\n", 1),
    ('two labels on one line', 'x: y: .print "s"\n.ifdef y\n.print "y"\n.endif\n', [], 's\ny\n', '', 0),
    ('local labels back and forward',
     '.struct 0\n.set fwd, 1f\n1:\n.org 4\n1:\n.ifeq 1b - 4\n.print "b"\n.endif\n'
     '.ifeq fwd\n.print "f"\n.endif\n', [], 'b\nf\n', '', 0),
    ('backward reference to an unknown label', '.if 1b\n.endif\n', [], '',
     HEADER + 't.s:1: Error: backward ref to unknown label "1:"\n', 1),
    ('.L labels', '.struct 8\n.L5: .if .L5 == 8\n.print "L"\n.endif\n', [], 'L\n', '', 0),
    ('.struct offsets', '.struct 8\nfield:\n.org 16\nnext:\n.if field == 8 && next == 16\n.print "st"\n.endif\n',
     [], 'st\n', '', 0),
    ('version symbol may be redefined', '.kivversion. = 1\n', [], '', '', 0),
    ('.globl with a trailing comma', '.globl a, b,\n', [], '', '', 0),
    ('.lsym', '.lsym r, 3\n.if r == 3\n.print "r"\n.endif\n.lsym r, 4\n', [], 'r\n',
     HEADER + "t.s:5: Error: symbol `r' is already defined\n", 1),
    ('.weakref loop', '.weakref a, b\n.weakref b, a\n', [], '',
     HEADER + 't.s:2: Error: b: would close weakref loop: b => a => b\n', 1),
    ('.comm size kept', '.comm buf, 16\n.comm buf, 16\n.comm buf, 32\n', [], '',
     HEADER + 't.s:3: Warning: size of "buf" is already 16; not changing to 32\n', 0),
    ('.comm negative size', '.comm buf, -1\n', [], '',
     HEADER + 't.s:1: Warning: size (-1) out of range, ignored\n', 0),
    ('definition loop', 'a = b\nb = a\n', [], '',
     "t.s: Assembler messages:\nt.s: Error: symbol definition loop encountered at `a'\n"
     "t.s: Error: can't resolve value for symbol `b'\n", 1),
    ('defsym', '.if X == 16 && Y == 8\n.print "d"\n.endif\n', ['--defsym', 'X=0x10', '--defsym', 'Y=010'],
     'd\n', '', 0),
    ('first defsym of a name wins', '.if X == 1\n.print "first"\n.endif\n', ['--defsym', 'X=1', '--defsym', 'X=2'],
     'first\n', '', 0),
]

CONDITIONAL_CASES = [
    ('elseif taken', '.if 0\n.print "a"\n.elseif 1\n.print "b"\n.else\n.print "c"\n.endif\n', [], 'b\n', '', 0),
    ('first branch only', '.if 1\n.print "a"\n.elseif 1\n.print "b"\n.endif\n', [], 'a\n', '', 0),
    ('skipped nesting not evaluated',
     '.if 0\n.if undefined_symbol\n.print "x"\n.else\n.print "y"\n.endif\n.endif\n', [], '', '', 0),
    ('comparisons', '.ifeq 0\n.print "eq"\n.endif\n.ifne 1\n.print "ne"\n.endif\n.iflt -1\n.print "lt"\n.endif\n'
     '.ifle 0\n.print "le"\n.endif\n.ifge 0\n.print "ge"\n.endif\n.ifgt 1\n.print "gt"\n.endif\n'
     '.ifgt 0\n.print "no"\n.endif\n', [], 'eq\nne\nlt\nle\nge\ngt\n', '', 0),
    ('.ifdef of a referenced symbol', 'x = y\n.ifdef y\n.print "d"\n.endif\n.ifndef y\n.print "nd"\n.endif\n',
     [], 'nd\n', '', 0),
    ('.ifdef needs a name', '.ifdef 1\n', [], '', HEADER + 't.s:1: Error: invalid identifier for ".ifdef"\n', 1),
    ('.ifb and .ifnb', '.ifb\n.print "blank"\n.endif\n.ifb ,\n.print "no"\n.endif\n.ifnb x\n.print "nb"\n.endif\n',
     [], 'blank\nnb\n', '', 0),
    ('.ifc', ".ifc a,a\n.print \"same\"\n.endif\n.ifc 'a',a\n.print \"no\"\n.endif\n.ifnc a,b\n.print \"differ\"\n.endif\n",
     [], 'same\ndiffer\n', '', 0),
    ('.ifeqs', '.ifeqs "ab","ab"\n.print "eqs"\n.endif\n.ifnes "a","b"\n.print "nes"\n.endif\n', [],
     'eqs\nnes\n', '', 0),
    ('.ifeqs syntax', '.ifeqs "a"\n', [], '', HEADER + 't.s:1: Error: .ifeqs syntax error\n', 1),
    ('non-constant .if', '.if undefined_symbol\n.endif\n', [], '',
     HEADER + 't.s:1: Error: non-constant expression in ".if" statement\n', 1),
    ('duplicate .else', '.if 1\n.else\n.else\n.endif\n', [], '',
     HEADER + 't.s:3: Error: duplicate ".else"\nt.s:2: Error: here is the previous ".else"\n'
     't.s:1: Error: here is the previous ".if"\n', 1),
    ('.elseif after .else', '.if 1\n.else\n.elseif 1\n.endif\n', [], '',
     HEADER + 't.s:3: Error: ".elseif" after ".else"\nt.s:2: Error: here is the previous ".else"\n'
     't.s:1: Error: here is the previous ".if"\n', 1),
    ('unmatched .else, .elseif, .endif', '.else\n.elseif 1\n.endif\n', [], '',
     HEADER + 't.s:1: Error: ".else" without matching ".if"\nt.s:2: Error: ".elseif" without matching ".if"\n'
     't.s:3: Error: ".endif" without ".if"\n', 1),
    ('unterminated conditional', '.if 1\n.else\n', [], '',
     HEADER + 't.s: Error: end of file inside conditional\n'
     't.s:1: Error: here is the start of the unterminated conditional\n'
     't.s:2: Error: here is the "else" of the unterminated conditional\n', 1),
    ('.if-like words are read in skipped code', '.if 0\n.iffy\n.endif\n', [], '',
     HEADER + "t.s:2: Error: unknown pseudo-op: `.iffy'\n", 1),
    # A label plus a constant is compared by its full offset: labels of one
    # frag, numeric ones, and labels of .struct.
    ('label plus constant compared in full',
     '.data\n.word 0\nx: .word 0\ny: .word 0\n.if y == x + 4\n.print "eq"\n.endif\n'
     '.if y != x + 4\n.print "ne"\n.endif\n.if y < x + 8\n.print "lt"\n.endif\n'
     '.if x + 4 < y\n.print "not lt"\n.endif\n.if y - 4 == x\n.print "eq2"\n.endif\n'
     '1: .word 0\n2: .word 0\n.if 2b == 1b + 4\n.print "fb"\n.endif\n'
     'e = x + 2\nf = e + 2\n.if f == y\n.print "equated"\n.endif\n'
     '.struct 0\n.word 0\n4: .word 0\n.if 12 == 4b + 8\n.print "struct"\n.endif\n',
     [], 'eq\nlt\neq2\nfb\nequated\nstruct\n', '', 0),
    # Places whose distance relaxation may still change are not answered.
    ('places not known yet', '.text\nx: nop\n.p2align 4\ny: nop\n.if y == x + 4\n.endif\n'
     '.if y != x + 16\n.endif\n', [], '',
     HEADER + 't.s:5: Error: non-constant expression in ".if" statement\n'
     't.s:7: Error: non-constant expression in ".if" statement\n', 1),
]

# Expressions and their values as this assembler defines them.
EXPRESSION_VALUES = [
    ('1 + 2 << 3', '17'),
    ('a + b | c', '4'),
    ('2 * 3 + 4', '10'),
    ('2 + 3 * 4', '14'),
    ('10 - 3 - 2', '5'),
    ('100 / 10 / 5', '2'),
    ('7 % 3', '1'),
    ('-7 % 3', '-1'),
    ('-7 / 2', '-3'),
    ('1 == 1', '-1'),
    ('1 != 1', '0'),
    ('1 <> 2', '-1'),
    ('2 > 1', '-1'),
    ('1 < 2', '-1'),
    ('2 <= 2', '-1'),
    ('3 >= 4', '0'),
    ('1 && 2', '1'),
    ('0 || 0', '0'),
    ('0 || 5', '1'),
    ('1 + 1 == 2 && 3', '1'),
    ('5 !! 3', '6'),
    ('5 ^ 3', '6'),
    ('5 & 3', '1'),
    ('5 | 3', '7'),
    ('5 ! 2', '-3'),
    ('~0', '-1'),
    ('!0', '1'),
    ('!7', '0'),
    ('-(-3)', '3'),
    ('+4', '4'),
    ('[2 + 3] * 2', '10'),
    ('-16 >> 2', '0x3ffffffffffffffc'),
    ('1 << 63', '0x8000000000000000'),
    ('0x7fffffffffffffff + 1', '0x8000000000000000'),
    ('(-0x7fffffffffffffff - 1) / -1', '0x8000000000000000'),
    ('(-0x7fffffffffffffff - 1) % -1', '0'),
    ('0b101', '5'),
    ('0B11', '3'),
    ('017', '15'),
    ('0x1F', '31'),
    ('0X10', '16'),
    ('1000000000000000000', '0xde0b6b3a7640000'),
    ('18446744073709551615', '-1'),
    ('12U + 3LL', '15'),
    ('.kivversion.', '23502'),
    ('$d * 2', '6'),
    ('0x10 + 010 + 10 + 0b10', '36'),
    ("'a + 'b", '195'),
]


class KivFrontEnd(unittest.TestCase):
    def check_cases(self, cases):
        # The rows are independent runs; run them side by side.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(lambda case: run_kiv(case[1], case[2])[0], cases))
        for (name, source, args, out, err, status), r in zip(cases, results):
            with self.subTest(name):
                self.assertEqual((r.stdout, r.stderr, r.returncode), (out, err, status), name)

    def test_messages(self):
        self.check_cases(MESSAGE_CASES)

    def test_scrubber(self):
        self.check_cases(SCRUBBER_CASES)

    def test_symbols(self):
        self.check_cases(SYMBOL_CASES)

    def test_conditionals(self):
        self.check_cases(CONDITIONAL_CASES)

    def test_expression_values(self):
        lines = ['a = 1', 'b = 1', 'c = 2', '$d = 3']
        for i, (text, value) in enumerate(EXPRESSION_VALUES):
            lines += ['.ifne (%s) - (%s)' % (text, value), '.error "row %d"' % i, '.endif']
        r, _ = run_kiv('\n'.join(lines) + '\n')
        for i, (text, value) in enumerate(EXPRESSION_VALUES):
            with self.subTest(text):
                self.assertNotIn('row %d\n' % i, r.stderr, text)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_expression_diagnostics(self):
        cases = [
            ('division by zero', 'x = 5 / 0\n.if x == 5\n.print "5"\n.endif\n', [], '5\n',
             HEADER + 't.s:1: Warning: division by zero\n', 0),
            ('shift count decimal', 'x = 1 << 70\n', [], '',
             HEADER + 't.s:1: Warning: shift count out of range (70 is not between 0 and 63)\n', 0),
            ('shift count hexadecimal', 'x = 1 << 2048\n', [], '',
             HEADER + 't.s:1: Warning: shift count out of range (0x0000000000000800 is not between '
             '0x0000000000000000 and 0x000000000000003f)\n', 0),
            ('missing operand', 'x = 1 +\n', [], '', HEADER + 't.s:1: Warning: missing operand; zero assumed\n', 0),
            ('missing parenthesis', 'x = (1\n', [], '', HEADER + "t.s:1: Error: missing ')'\n", 1),
            ('wrong bracket', 'x = (1]\n', [], '',
             HEADER + "t.s:1: Error: found ']', expected: ')'\n"
             "t.s:1: Error: junk at end of line, first unrecognized character is `]'\n", 1),
            ('08 leaves the 8', 'x = 08\n', [], '',
             HEADER + "t.s:1: Error: junk at end of line, first unrecognized character is `8'\n", 1),
            ('most negative by -1, resolved at the end', 'x = m / n\ny = m % n\nm = -0x7fffffffffffffff - 1\nn = -1\n',
             [], '', '', 0),
            ('most negative by -1, evaluated for .if',
             '.eqv q, m / n\n.eqv r, m % n\nm = -0x7fffffffffffffff - 1\nn = -1\n'
             '.if q == 0x8000000000000000 && r == 0\n.print "defined"\n.endif\n', [], 'defined\n', '', 0),
            ('difference across sections is left to the end', '.text\nt1:\n.data\nd1:\nx = t1 - d1\n', [], '',
             HEADER + "t.s: Error: invalid operands (.text and .data sections) for `-' when setting `x'\n", 1),
            ('negated label', '.data\nd1:\nx = -d1\n', [], '',
             HEADER + "t.s: Error: invalid operand (.data section) for `-' when setting `x'\n", 1),
            ('float literal', 'x = 0f1.5\n', [], '', HEADER + 't.s:1: Error: floating point number invalid\n', 1),
            ('0b and 0f name label 0',
             '.struct 0\n.set fwd, 0f\n.org 2\n0:\n.ifeq 0b - 2\n.print "0b"\n.endif\n'
             '.ifeq fwd - 2\n.print "0f"\n.endif\n', [], '0b\n0f\n', '', 0),
            ('bad expression', 'x = )\n', [], '',
             HEADER + 't.s:1: Error: bad expression\n', 1),
            ('grouped hexadecimal needs four words', 'x = 0x1_2\n', [], '',
             HEADER + 't.s:1: Error: a bignum with underscores must have exactly 4 words\n', 1),
            ('bignum in an operation', 'x = 0x1_2_3_4 + 1\n', [], '',
             HEADER + 't.s:1: Warning: left operand is a bignum; integer 0 assumed\n', 0),
            ('different sections', '.text\nt1:\n.data\nd1:\nx = t1 + d1\n', [], '',
             HEADER + 't.s:5: Error: operation combines symbols in different segments\n'
             "t.s: Error: invalid operands (.text and .data sections) for `+' when setting `x'\n", 1),
        ]
        self.check_cases(cases)

    def test_same_values_as_reference(self):
        """Where the reference assembler gives expressions the same meaning,
        the values agree: each expression is assembled by the reference as
        a .quad, read back, and checked against this assembler."""
        exprs = [e for e, _ in EXPRESSION_VALUES
                 if not any(t in e for t in ('!!', '<>', ' ! ', 'a +', '[', '.kiv', 'U', '% -1', '/ -1', '$', "'"))]
        with tt.tempdir() as d:
            src = os.path.join(d, 'ref.s')
            with open(src, 'w') as f:
                f.write('.data\n' + ''.join('.quad %s\n' % e for e in exprs))
            obj = os.path.join(d, 'ref.o')
            tt.check([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', src, '-o', obj])
            from elftools.elf.elffile import ELFFile
            with open(obj, 'rb') as f:
                data = ELFFile(f).get_section_by_name('.data').data()
        lines = []
        for i, e in enumerate(exprs):
            value = int.from_bytes(data[8 * i:8 * i + 8], 'little')
            lines += ['.ifne (%s) - 0x%x' % (e, value), '.error "row %d"' % i, '.endif']
        r, _ = run_kiv('\n'.join(lines) + '\n')
        for i, e in enumerate(exprs):
            with self.subTest(e):
                self.assertNotIn('row %d\n' % i, r.stderr, e)


DIRECTIVE_CASES = [
    ('.balign needs a power of two', '.balign 6\n', [], '', HEADER + 't.s:1: Error: alignment not a power of 2\n', 1),
    ('.p2align beyond the address width', '.struct 0\n.p2align 64\n', [], '',
     HEADER + 't.s:2: Warning: alignment too large: 63 assumed\n', 0),
    ('.balignw without a fill', '.data\n.balignw 4\n', [], '',
     HEADER + 't.s:2: Warning: expected fill pattern missing\n', 0),
    ('.balign with fill and maximum', '.data\n.balign 16, 0, 4\n', [], '', '', 0),
    ('alignment fill in .struct', '.struct 0\n.balign 4, 1\n', [], '',
     HEADER + 't.s:2: Warning: ignoring fill value in absolute section\n', 0),
    ('.org to another section', '.data\nd:\n.text\n.org d\n', [], '',
     HEADER + 't.s:4: Error: invalid segment ".data"\n', 1),
    ('.org in .struct', '.struct 0\n.org 12\nhere:\n.if here == 12\n.print "12"\n.endif\n', [], '12\n', '', 0),
    ('assignment to dot', '.struct 4\n. = . + 16\nhere:\n.ifeq here - 20\n.print "20"\n.endif\n', [],
     '20\n', '', 0),
    ('.linkonce type', '.linkonce discard\n.linkonce bogus\n', [], '',
     HEADER + "t.s:2: Warning: unrecognized .linkonce type `bogus'\n", 0),
    ('.func twice', '.func f\n.func g\n.endfunc\n.endfunc\n', [], '',
     HEADER + 't.s:2: Error: .endfunc missing for previous .func\nt.s:4: Error: missing .func\n', 1),
    ('.data with -R', '.data 2\nx:\n.text 1002\ny:\n.ifeq y - x\n.print "same"\n.endif\n', ['-R'],
     'same\n', '', 0),
    ('.lcomm and .comm', '.lcomm lbuf, 8\n.comm cbuf, 4\n.ifdef lbuf\n.print "l"\n.endif\n', [], 'l\n', '', 0),
    ('.ifdef of a register name', '.lsym r, 1\n', [], '', '', 0),
    # A numeric label in .struct is an absolute value like a named one.
    ('numeric labels in .struct compared',
     '.struct 0\n1: .word 0\n2: .word 0\n.if 2b == 4\n.print "eq"\n.endif\n'
     '.if 2b != 4\n.print "ne"\n.endif\n.if 1b == 0\n.print "eq0"\n.endif\n'
     '.if 2b == 1b\n.print "same"\n.endif\n', [], 'eq\neq0\n', '', 0),
    # A refused common ends its own statement only.
    ('bad .common segment', '.data\n.comm cc, 4, "bogus"\n.print "next"\n.err\n', [], 'next\n',
     HEADER + 't.s:2: Error: bad .common segment "bogus"\nt.s:4: Error: .err encountered\n', 1),
    ('bad .common alignment', '.comm cc, 4, 3\n.print "next"\n.err\n', [], 'next\n',
     HEADER + 't.s:1: Error: alignment not a power of 2\nt.s:3: Error: .err encountered\n', 1),
    ('bad local .common alignment', '.local cc\n.comm cc, 4, 3\n.print "next"\n.err\n', [], 'next\n',
     HEADER + 't.s:2: Error: alignment not a power of 2\nt.s:4: Error: .err encountered\n', 1),
    ('missing .common alignment', '.comm cc, 4,\n.print "next"\n', [], 'next\n',
     HEADER + 't.s:1: Error: expected alignment after size\n', 1),
    ('.section in MRI mode', '.section .foo\n.pushsection .bar\n', ['-M'], '',
     HEADER + 't.s:1: Error: MRI mode not supported for this target\n'
     't.s:2: Error: MRI mode not supported for this target\n', 1),
    ('MRI common with an empty type', '.common.s cc,4,\n.common.s dd,4,X,Y\n.print "next"\n', ['-M'],
     'next\n', '', 0),
    # Subsection numbers and line-marker flags are not cut to 32 bits.
    ('.subsection past 32 bits', '.data\n.subsection 0x100000001\n', [], '',
     HEADER + 't.s:2: Error: subsection out of range (0x0000000100000001 is not between '
     '0xffffffff80000000 and 0x000000007fffffff)\n', 1),
    ('.text subsection past 32 bits', '.text 4294967296\n', [], '',
     HEADER + 't.s:1: Error: subsection out of range (0x0000000100000000 is not between '
     '0xffffffff80000000 and 0x000000007fffffff)\n', 1),
    ('.data subsection past the range with -R', '.data 2147482648\n', ['-R'], '',
     HEADER + 't.s:1: Error: subsection out of range (0x000000007ffffc18 is not between '
     '0xffffffff80000000 and 0x000000007ffffc17)\n', 1),
    ('.pushsection subsection past 32 bits', '.pushsection .x, 0x100000000\n', [], '',
     HEADER + 't.s:1: Error: subsection out of range (0x0000000100000000 is not between '
     '0xffffffff80000000 and 0x000000007fffffff)\n', 1),
    ('line marker flag past 32 bits', '.linefile 5 "a.s" 4294967297\n', [], '',
     HEADER + 't.s:1: Warning: line directive flag out of range (0x0000000100000001 is not between '
     '0x0000000000000001 and 0x0000000000000004)\n', 0),
    # A refused operand ends its own statement only.
    ('.cfi_personality and .cfi_lsda without a symbol',
     '.cfi_startproc\n.cfi_personality 0x9b\n.print "p"\n.cfi_lsda 0x1b\n.print "l"\n.err\n'
     '.cfi_endproc\n', [], 'p\nl\n',
     HEADER + 't.s:2: Error: .cfi_personality requires encoding and symbol arguments\n'
     't.s:4: Error: .cfi_lsda requires encoding and symbol arguments\n'
     't.s:6: Error: .err encountered\n', 1),
    ('.xstabs without a quoted section', '.xstabs foo, "a", 100, 0, 0, 0\n.print "next"\n.err\n', [],
     'next\n', HEADER + 't.s:1: Error: missing string\nt.s:3: Error: .err encountered\n', 1),
    ('.print without a string', '.print\n.print "next"\n.err\n', [], 'next\n',
     HEADER + 't.s:1: Error: missing string\nt.s:3: Error: .err encountered\n', 1),
    ('.ifeqs and .ifnes with an unquoted operand',
     '.ifeqs a, "b"\n.print "n1"\n.ifnes x, "a"\n.print "n2"\n.ifnes "a", b\n.print "n3"\n.endif\n'
     '.err\n', [], 'n1\nn2\nn3\n',
     HEADER + 't.s:1: Error: missing string\nt.s:1: Error: .ifeqs syntax error\n'
     't.s:3: Error: missing string\nt.s:3: Error: .ifeqs syntax error\n'
     't.s:5: Error: missing string\nt.s:8: Error: .err encountered\n', 1),
    # No-op instructions are contents, which .bss has no room for.
    ('.nops in .bss', '.bss\n.nops 4\n.nops 0\n', [], '',
     HEADER + "t.s:2: Error: attempt to store non-zero value in section `.bss'\n", 1),
]

HOSTILE_SOURCES = [
    ('deep parentheses', 'x = ' + '(' * 100000 + '1' + ')' * 100000 + '\n',
     'Fatal error: expression nested too deeply'),
    ('deep unary minus', 'x = ' + '-' * 100000 + '1\n', 'Fatal error: expression nested too deeply'),
    ('deep right operands', '.long ' + '1+(' * 100000 + '1' + ')' * 100000 + '\n',
     'Fatal error: expression nested too deeply'),
    ('long chain of symbols defined after their use',
     '.long a0\n' + ''.join('a%d = a%d + 1\n' % (i, i + 1) for i in range(100000)) + 'a100000 = 1\n',
     'Fatal error: symbol definitions nested too deeply'),
    ('long chain of symbols sizing a later space',
     '.space a0\n' + ''.join('a%d = a%d + 0\n' % (i, i + 1) for i in range(100000)) + 'a100000 = 1\n',
     'Fatal error: symbol definitions nested too deeply'),
    ('long chain of .eqv symbols', '.eqv a0, 1\n' +
     ''.join('.eqv a%d, a%d + 1\n' % (i, i - 1) for i in range(1, 100000)) + '.long a99999\n',
     'Fatal error: symbol definitions nested too deeply'),
    # Each symbol uses the next twice: worked out along every path, 2^200 steps.
    ('shared operands sizing a later space', '.space a0 + (b0 - L)\nL: nop\n' +
     ''.join('a%d = (a%d + a%d) / 2\nb%d = b%d + (b%d - b%d)\n' % (i, i + 1, i + 1, i, i + 1, i + 1, i + 1)
             for i in range(200)) + 'a200 = 1\nb200 = L\n', None),
    ('shared .eqv operands', '.eqv a0, 1\n' +
     ''.join('.eqv a%d, (a%d + a%d) / 2\n' % (i, i - 1, i - 1) for i in range(1, 200)) + '.long a199\n', None),
    ('long chain of symbols', 's0 = und\n' + ''.join('s%d = s%d + 1\n' % (i, i - 1) for i in range(1, 5000)), None),
    ('long chain of symbols evaluated early',
     's0 = und\n' + ''.join('s%d = s%d + 1\n' % (i, i - 1) for i in range(1, 5000)) + '.if s4999\n.endif\n',
     'Fatal error: symbol definitions nested too deeply'),
    ('NUL bytes', '.print "a"\0\0.print "b"\n\0', None),
    ('high bytes', '\xff\xfe: .if \x80\n.endif\n', None),
    ('unterminated everything', '.if (1 + "abc\n/* never closed', None),
    ('long line', '.print "' + 'x' * 70000 + '"\n', None),
    ('byte alignment with the sign bit', '.balign 0x8000000000000000\n.byte 1\n', None),
    ('negative byte alignment', '.balign -8\n.byte 1\n', 'alignment not a power of 2'),
    ('repeat block too large to hold', '.rept 0x7fffffffffffffff\n.endr\n', 'Fatal error: macro expansions too large'),
    ('repeat block past the bound on expanded text', '.rept 0x1000000\nnop\n.endr\n',
     'Fatal error: macro expansions too large'),
    ('repeat block whose size wraps', '.rept 0x4000000000000001\n.byte 1,2,3\n.endr\n',
     'Fatal error: string buffer overflow'),
    ('alignment power the object cannot hold', '.p2align 63\nnop\n',
     't.s:1: Error: alignment too large; the largest is 2**30'),
    ('line marker at the sign bit', '.linefile 0x8000000000000000\n',
     'Warning: line numbers must be positive; line number -9223372036854775808 rejected'),
    ('line marker past the int range', '# 2147483648 "f.c"\n',
     'Warning: line numbers must be positive; line number 2147483648 rejected'),
    ('line marker at the top of the int range', '# 2147483647 "f.c"\n.error "x"\n.error "y"\n',
     'f.c:2147483647: Error: y'),
    ('alignment to the sign bit after a forward .org', '.org 0xa\n.p2align 63\n',
     't.s:2: Error: alignment too large; the largest is 2**30'),
    ('.org to the top of the address range after another', '.data\n.org 0x10\n.org 0x7ffffffffffffff0\n',
     't.s:3: Error: size value for space directive too large: 7fffffffffffffe0'),
    ('references across an alignment to the sign bit', 'b.eq 1f\nadr x0, 1f\n.word 1f - .\n.p2align 63\n1:\n',
     't.s:4: Error: alignment too large; the largest is 2**30'),
    ('address offset of 32 bits', 'ldr x0, [x8, #0xffffffff]\n',
     't.s:1: Error: immediate offset out of range\n'),
    ('pair offset past 32 bits', 'stp x29, x30, [sp, #0x100000000]\n',
     'Error: immediate offset out of range -512 to 504 at operand 3'),
    ('post-increment past 32 bits', 'ld1 {v0.16b}, [x0], #0x100000010\n',
     'Error: invalid post-increment amount at operand 2'),
    ('vector width past 32 bits', 'add v0.4294967304b, v1.8b, v2.8b\n',
     'Error: bad size 4294967304 in vector width specifier at operand 1'),
    ('section type past 32 bits', '.section .z,"a",%0x100000007\n', 'Warning: unrecognized section type'),
    ('quoted section type past 32 bits', '.section .z,"a","4294967303"\n',
     'Warning: unrecognized section type'),
    ('merge entity size past the int range', '.section .m,"aM",@progbits,0x100000001\n',
     'Warning: invalid merge entity size'),
    ('global common alignment not a power of two', '.comm x, 8, 3\n',
     't.s:1: Error: alignment not a power of 2'),
    ('thread-local common alignment not a power of two', '.tls_common t, 4, 6\n',
     't.s:1: Error: alignment not a power of 2'),
    ('.nops in .struct', '.struct 0\n.nops 4\n', 't.s:2: Error: attempt to allocate data in absolute section'),
    ('global named like a local label with many digits', '.globl L11111111111111111111\n', None),
    ('file that includes itself twice', '.include "t.s"\n.include "t.s"\n',
     't.s:1: Fatal error: included files nested too deeply'),
    ('alignment to the sign bit behind data', '.data\n.byte 1\n.p2align 63\n.byte 2\n',
     't.s:3: Error: alignment too large; the largest is 2**30'),
    ('code alignment to the sign bit behind code', 'nop\n.p2align 63\nnop\n',
     't.s:2: Error: alignment too large; the largest is 2**30'),
    ('macro that calls itself without end', '.macro m n\nm "(\\n-1)"\n.endm\nm 1\n',
     't.s:4: Fatal error: macros nested too deeply'),
    ('repeat blocks nested deeply in a macro', '.macro m\n' + '.rept 1\n' * 200 + 'nop\n' + '.endr\n' * 200 +
     '.endm\nm\n', 'Fatal error: macros nested too deeply'),
    ('long chain of weak references', ''.join('.weakref a%d, a%d\n' % (i, i + 1) for i in range(100000)) +
     'b a0\n', 'Fatal error: symbol definitions nested too deeply'),
    ('conditionals nested deeply, never closed', '.if 1\n' * 100000,
     't.s:100000: Error: here is the start of the unterminated conditional'),
    ('sections pushed deeply', '.pushsection .a\n' * 100000 + '.popsection\n' * 100000, None),
    ('line ends of carriage returns only', 'nop\r.macro m\r.if 1\r', None),
    ('line of 1 MiB', 'nop' + ' ' * (1 << 20) + '\n.byte ' + '1,' * (1 << 19) + '1\n', None),
    ('macro definition open at the end', '.macro m\nnop', "Error: unexpected end of file in macro `m' definition"),
    ('macro of a hundred thousand parameters named in the call',
     '.macro m ' + ','.join('p%d' % i for i in range(100000)) + '\n.byte \\p0\n.endm\nm ' +
     ','.join('p%d=1' % i for i in reversed(range(100000))) + '\n', None),
]


class KivDirectives(unittest.TestCase):
    def test_directives(self):
        KivFrontEnd.check_cases(self, DIRECTIVE_CASES)

    def test_hostile_sources(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            # A small stack: every bound on nesting must hold in it too.
            results = list(pool.map(lambda case: run_kiv(case[1], stack_kib=1024)[0], HOSTILE_SOURCES))
        for (name, source, message), r in zip(HOSTILE_SOURCES, results):
            with self.subTest(name):
                tt.assert_ends_cleanly(self, r, name)
                if message:
                    self.assertIn(message, r.stderr, name)
                if message and ('Error:' in message or 'Fatal error:' in message):
                    self.assertEqual(r.returncode, 1, name)

    def test_alignment_bound(self):
        # Every directive that can raise a section's or a common symbol's
        # alignment stops at 2^30, the most tarq takes from an input: above
        # it an error, once, and no object (each power past it doubled the
        # padding the object was written with, up to 1 TB for .p2align 40).
        # llvm-mc refuses these from 2^32 on (2^31 it writes as a 4 GB
        # object); an alignment below the bound is the one llvm-mc gives.
        # .struct raises no alignment and keeps its wider range. The runs'
        # output is bounded, so that a regression fails rather than fills
        # the disk.
        from elftools.elf.elffile import ELFFile
        aligns = ['.p2align %(p)d', '.p2alignw %(p)d, 0', '.p2alignl %(p)d, 0', '.align %(p)d', '.balign %(b)#x',
                  '.balignw %(b)#x, 0', '.balignl %(b)#x, 0']
        # Every form in .data; code alignment, a section without contents
        # and a section of its own with one form each.
        placed = [('.data', form) for form in aligns] + [
            ('.text', aligns[0]), ('.text', aligns[4]), ('.bss', aligns[0]), ('.section .x,"a",@progbits', aligns[5])]
        rows = [('%s in %s' % (form.split()[0], sec.split(',')[0]), sec + '\n' + form + '\n', 'section',
                 sec.split()[-1].split(',')[0], 'both') for sec, form in placed]
        # llvm-mc takes any power for a common symbol.
        rows += [('global .comm', '.comm c, 1, %(b)#x\n', 'symbol', 'c', 'accepted'),
                 ('local .comm', '.local c\n.comm c, 1, %(b)#x\n', 'section', '.bss', 'accepted'),
                 ('.common', '.common c, 1, %(b)#x\n', 'symbol', 'c', None),
                 ('.tls_common', '.tls_common t, 1, %(b)#x\n', 'symbol', 't', None)]
        # A section aligned to 2^30 lies at a file offset of 1 GiB (a sparse
        # file here, one llvm-mc fills with zeros): theirs is compared at 2^20.
        cases = [(name, text, kind, where, ref, power) for name, text, kind, where, ref in rows
                 for power in ((20,) if kind == 'section' else ()) + (30, 31, 32)]
        # The faults as they were met: 64 GB and 1 TB objects, 4 GB, 64 GB.
        cases += [rows[0][:5] + (36,), rows[0][:5] + (40,), rows[8][:5] + (32,), rows[12][:5] + (36,)]
        cases += [('.p2align 40 in .struct', '.struct 0\n.p2align %(p)d\n', None, None, False, 40)]
        message = 'Error: alignment too large; the largest is 2**30\n'

        def alignment(obj, kind, where):
            with open(obj, 'rb') as f:
                elf = ELFFile(f)
                if kind == 'section':
                    return elf.get_section_by_name(where)['sh_addralign']
                return next(s['st_value'] for s in elf.get_section_by_name('.symtab').iter_symbols()
                            if s.name == where)

        def run(case):
            name, text, kind, where, ref, power = case
            source = text % {'p': power, 'b': 1 << power} + '.byte 0\n' * (kind == 'section')
            with tt.tempdir() as d:
                src = tt.write_file(d, 't.s', source)
                r = tt.run_bounded([tt.KIV, '-o', 't.o', 't.s'], cwd=d, file_limit=(1 << 30) + (64 << 20))
                got = (r.returncode, r.stderr.count(message), os.path.exists(os.path.join(d, 't.o')))
                if kind is None:
                    return got, (0, 0, True), None
                if power > 30:
                    ref_refused = None
                    if ref == 'both' and power == 32:
                        ref_refused = tt.run_bounded([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', src,
                                                      '-o', os.path.join(d, 'ref.o')]).returncode != 0
                    return got + (ref_refused,), (1, 1, False, True if ref == 'both' and power == 32 else None), r.stderr
                mine = alignment(os.path.join(d, 't.o'), kind, where) if r.returncode == 0 else None
                theirs = 1 << power
                if ref and (power < 30 or kind == 'symbol'):
                    tt.check([tt.LLVM_MC, '-triple=aarch64', '-filetype=obj', src, '-o', os.path.join(d, 'ref.o')])
                    theirs = alignment(os.path.join(d, 'ref.o'), kind, where)
                return got + (mine,), (0, 0, True, theirs), r.stderr

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(run, cases))
        for case, (got, want, stderr) in zip(cases, results):
            with self.subTest('%s 2^%d' % (case[0], case[5])):
                self.assertEqual(got, want, stderr)

    def test_long_line_kept_whole(self):
        r, _ = run_kiv('.print "' + 'y' * 70000 + '"\n.print "z"\n')
        self.assertEqual((r.stdout, r.returncode), ('y' * 70000 + '\nz\n', 0))


class KivDriver(unittest.TestCase):
    def test_include_search_path(self):
        files = {'inc1/other.s': '.print "wrong"\n', 'inc2/f.s': '.print "from inc2"\n.error "in f"\n'}
        r, _ = run_kiv('.include "f.s"\n.print "after"\n', ['-I', 'inc1', '-I', 'inc2'], files=files)
        self.assertEqual(r.stdout, 'from inc2\nafter\n')
        self.assertEqual(r.stderr, 'inc2/f.s: Assembler messages:\ninc2/f.s:2: Error: in f\n')
        self.assertEqual(r.returncode, 1)

    def test_include_search_path_of_many_directories(self):
        # Every directory is kept, in order, however many there are.
        dirs = ['none%d' % i for i in range(3000)] + ['last']
        files = {'last/f.s': '.print "found"\n', 'rsp/args': ' '.join('-I ' + d for d in dirs)}
        r, _ = run_kiv('.include "f.s"\n', ['@rsp/args'], files=files)
        self.assertEqual((r.stdout, r.stderr, r.returncode), ('found\n', '', 0))

    def test_large_file_across_read_blocks(self):
        lines = ['%sv%d = %d // %s' % (' ' * (i % 37), i, i, 'c' * (i % 53)) for i in range(30000)]
        lines += ['.if v29999 == 29999 && v12345 == 12345', '.print "ok"', '.endif', '.error "last"']
        r, _ = run_kiv('\n'.join(lines) + '\n')
        self.assertEqual((r.stdout, r.stderr, r.returncode), ('ok\n', HEADER + 't.s:30004: Error: last\n', 1))

    def test_include_missing(self):
        r, _ = run_kiv('.include "nothere.s"\n.print "after"\n')
        self.assertEqual(r.stdout, 'after\n')
        self.assertIn("Error: can't open nothere.s for reading: No such file or directory", r.stderr)

    def test_empty_and_unterminated_files(self):
        cases = [
            ('empty file', '', [], '', '', 0),
            ('no final newline, not preprocessed', '.error "x"', ['-f'], '',
             HEADER + 't.s: Warning: end of file not at end of a line; newline inserted\nt.s:1: Error: x\n', 1),
            ('#APP turns preprocessing on under -f', '#APP\n.print "a" // c\n', ['-f'], 'a\n', '', 0),
        ]
        KivFrontEnd.check_cases(self, cases)

    def test_standard_input(self):
        for args in ([], ['-']):
            with self.subTest(args):
                r, _ = run_kiv(None, args, stdin='.print "in"\n.error "e"\n')
                self.assertEqual(r.stdout, 'in\n')
                self.assertEqual(r.stderr, '{standard input}: Assembler messages:\n{standard input}:2: Error: e\n')

    def test_files_after_double_dash(self):
        # After `--' a file named like an option is read, and a missing file
        # is an error rather than a silent read of standard input.
        r, listing = run_kiv('.print "dash"\n', ['-o', 'out.o', '--'], name='-x.s', output=None,
                             stdin='.print "stdin"\n')
        self.assertEqual((r.stdout, r.stderr, r.returncode), ('dash\n', '', 0))
        self.assertIn('out.o', listing)
        r, _ = run_kiv(None, ['-o', 'out.o', '--', 'missing.s'], output=None, stdin='.print "stdin"\n')
        self.assertEqual((r.stdout, r.returncode), ('', 1))
        self.assertIn("can't open missing.s for reading", r.stderr)

    def test_object_kept_only_without_errors(self):
        cases = [('clean', '.print "x"\n', [], True), ('error', '.error "e"\n', [], False),
                 ('error with -Z', '.error "e"\n', ['-Z'], True), ('fatal error', '.abort\n', [], False)]
        for name, src, args, kept in cases:
            with self.subTest(name):
                _, listing = run_kiv(src, args)
                self.assertEqual('t.o' in listing, kept, name)

    def test_fatal_error_keeps_file_this_run_never_opened(self):
        with tt.tempdir() as d:
            out = os.path.join(d, 'keep.o')
            with open(out, 'w') as f:
                f.write('precious')
            r = tt.run([tt.KIV, '-o', out, '-axyz', os.devnull])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "Assembler messages:\nFatal error: invalid listing option `x'\n")
            with open(out) as f:
                self.assertEqual(f.read(), 'precious')

    def test_output_same_as_input(self):
        with tt.tempdir() as d:
            src = os.path.join(d, 'same.s')
            with open(src, 'w') as f:
                f.write('.print "x"\n')
            r = tt.run([tt.KIV, '-o', src, src])
            self.assertEqual(r.returncode, 1)
            self.assertEqual(r.stderr, "Assembler messages:\nFatal error: The input '%s' and output '%s' files are the same\n" % (src, src))
            with open(src) as f:
                self.assertEqual(f.read(), '.print "x"\n')

    def assert_refused_before_writing(self, cases):
        """Runs each case, (name, arguments, files besides the common ones,
        message): the run stops with the fatal error (a pair: at line 1 of
        that file) and every file stays as it was, none added.  A file given
        as ('link', name) or ('symlink', name) is another name of that file."""
        long_source = 'nop\n' * 2000
        for name, args, extra, message in cases:
            with self.subTest(name), tt.tempdir() as d:
                files = {'x.s': long_source, 'y.s': '.byte 1\n', 'inc.s': '.include "part.s"\n',
                         'part.s': long_source, 'bin.s': '.incbin "blob.bin"\n',
                         'blob.bin': 'blob\n', **extra}
                texts = {f: t for f, t in files.items() if isinstance(t, str)}
                for fname, text in texts.items():
                    os.makedirs(os.path.dirname(os.path.join(d, fname)), exist_ok=True)
                    with open(os.path.join(d, fname), 'w') as f:
                        f.write(text)
                for fname, (kind, target) in ((f, t) for f, t in files.items() if f not in texts):
                    if kind == 'link':
                        os.link(os.path.join(d, target), os.path.join(d, fname))
                    else:
                        os.symlink(target, os.path.join(d, fname))
                    texts[fname] = texts[target]
                r = tt.run([tt.KIV] + args, cwd=d)
                if isinstance(message, tuple):
                    expected = '%s: Assembler messages:\n%s:1: Fatal error: %s\n' % (
                        message[0], message[0], message[1])
                else:
                    expected = 'Assembler messages:\nFatal error: %s\n' % message
                self.assertEqual((r.stderr, r.returncode), (expected, 1), name)
                for fname, text in texts.items():
                    with open(os.path.join(d, fname)) as f:
                        self.assertEqual(f.read(), text, name + ': ' + fname)
                made = {f for f in os.listdir(d) if os.path.isfile(os.path.join(d, f))}
                self.assertEqual(made, {f for f in files if '/' not in f}, name)

    def test_object_same_as_an_input(self):
        # The object replaces no file that the run reads, by whatever name:
        # an existing file under the output's name stays until the object is
        # complete, and reading it (or the object) is refused as it is opened.
        same = "The input '%s' and output '%s' files are the same"
        self.assert_refused_before_writing([
            ('the input', ['x.s', '-o', 'x.s'], {}, same % ('x.s', 'x.s')),
            ('the input through another path', ['x.s', '-o', './sub/../x.s'], {'sub/keep': ''},
             same % ('x.s', './sub/../x.s')),
            ('the input through a hard link', ['x.s', '-o', 'h.s'], {'h.s': ('link', 'x.s')},
             same % ('x.s', 'h.s')),
            ('the input through a symbolic link', ['x.s', '-o', 'l.s'], {'l.s': ('symlink', 'x.s')},
             same % ('x.s', 'l.s')),
            ('an included file', ['inc.s', '-o', 'part.s'], {},
             ('inc.s', same % ('part.s', 'part.s'))),
            ('an included file through another path', ['inc.s', '-o', './sub/../part.s'],
             {'sub/keep': ''}, ('inc.s', same % ('part.s', './sub/../part.s'))),
            ('an included file through a hard link', ['inc.s', '-o', 'h.s'],
             {'h.s': ('link', 'part.s')}, ('inc.s', same % ('part.s', 'h.s'))),
            ('an included file through a symbolic link', ['inc.s', '-o', 'l.s'],
             {'l.s': ('symlink', 'part.s')}, ('inc.s', same % ('part.s', 'l.s'))),
            ('a file included by its symbolic link', ['incl.s', '-o', 'part.s'],
             {'incl.s': '.include "l.s"\n', 'l.s': ('symlink', 'part.s')},
             ('incl.s', same % ('l.s', 'part.s'))),
            ('an included file after other input', ['y.s', 'inc.s', '-o', 'part.s'], {},
             ('inc.s', same % ('part.s', 'part.s'))),
            ('an included file not there before', ['incn.s', '-o', 'new.s'],
             {'incn.s': '.include "new.s"\n'}, ('incn.s', same % ('new.s', 'new.s'))),
            ('an .incbin file', ['bin.s', '-o', 'blob.bin'], {},
             ('bin.s', same % ('blob.bin', 'blob.bin'))),
            ('an .incbin file through a hard link', ['bin.s', '-o', 'h.bin'],
             {'h.bin': ('link', 'blob.bin')}, ('bin.s', same % ('blob.bin', 'h.bin'))),
        ])
        # Standard input read from the object's file.
        with tt.tempdir() as d:
            with open(os.path.join(d, 'x.s'), 'w') as f:
                f.write('.byte 1\n')
            with open(os.path.join(d, 'x.s')) as f:
                r = tt.run([tt.KIV, '-o', 'x.s'], cwd=d, stdin=f)
            self.assertEqual((r.stderr, r.returncode), (
                'Assembler messages:\nFatal error: ' + same % ('{standard input}', 'x.s') + '\n', 1))
            with open(os.path.join(d, 'x.s')) as f:
                self.assertEqual(f.read(), '.byte 1\n')
            self.assertEqual(os.listdir(d), ['x.s'])

    def test_write_failure_names_the_output(self):
        # Writing the object fails (the file-size limit, with its signal
        # ignored): every message names the output asked for, never the
        # file the object is written to first, each is said once, and no
        # file is left behind. Beside an existing output as in place.
        import resource
        import signal

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        for old in (True, False):
            with self.subTest(old=old), tt.tempdir() as d:
                # Contents large enough to be written out while they are
                # stored, not only when the object is closed.
                tt.write_file(d, 't.s', '.data\n.fill 2000000, 1, 7\n.section .d2,"aw"\n.fill 2000000, 1, 8\n')
                if old:
                    tt.write_file(d, 'x.o', 'old object')
                r = tt.run([tt.KIV, '-o', 'x.o', 't.s'], cwd=d, preexec_fn=limited)
                self.assertEqual((r.returncode, r.stderr.count('Fatal error'), r.stderr.count(' x.o'),
                                  r.stderr.count('x.o.')), (1, 1, 1, 0), r.stderr)
                self.assertEqual(os.listdir(d), ['t.s'])

    def test_signal_removes_unfinished_object(self):
        # A signal that ends the run while the source is read takes the
        # unfinished object with it: the file written beside an existing
        # output (which stays as it was), or the output written in place.
        # The process ends by the signal. A signal the run was started with
        # ignored stays ignored, and the run completes.
        import resource
        import signal
        import threading
        names = ['SIGHUP', 'SIGINT', 'SIGQUIT', 'SIGTERM', 'SIGPIPE', 'SIGALRM', 'SIGUSR1', 'SIGUSR2', 'SIGXCPU',
                 'SIGXFSZ', 'SIGVTALRM', 'SIGPROF', 'SIGSYS', 'SIGIO', 'SIGPWR', 'SIGSTKFLT', 'SIGRTMIN', 'SIGRTMAX']
        cases = [(name, old, ignored) for name in names for old in (True, False) for ignored in (False,)]
        cases += [('SIGINT', True, True), ('SIGTERM', False, True)]

        def run(case):
            name, old, ignored = case
            signo = getattr(signal, name)
            with tt.tempdir() as d:
                if old:
                    tt.write_file(d, 'x.o', 'old object')

                # The run's disposition is set, not inherited: a test run
                # started with nohup has SIGHUP ignored.
                def start():
                    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
                    signal.signal(signo, signal.SIG_IGN if ignored else signal.SIG_DFL)
                p = subprocess.Popen([tt.KIV, '-o', 'x.o'], cwd=d, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=start)
                # The warning comes once the output is open and the source
                # is being read (in blocks: the lines after it fill more
                # than one, and the run then waits for the rest).
                def feed():
                    try:
                        p.stdin.write(b'.warning "reading"\n' + b'\n' * 100000)
                        p.stdin.flush()
                    except BrokenPipeError:
                        pass
                feeder = threading.Thread(target=feed)
                feeder.start()
                said = b''
                while b'reading' not in said:
                    line = p.stderr.readline()
                    if not line:
                        break
                    said += line
                p.send_signal(signo)
                if not ignored:
                    p.wait(timeout=60)
                feeder.join()
                try:
                    p.stdin.close()
                except BrokenPipeError:
                    pass
                said += p.stderr.read()
                p.wait(timeout=60)
                files = sorted(os.listdir(d))
                kept = open(os.path.join(d, 'x.o'), 'rb').read() if 'x.o' in files else None
                if ignored:
                    return (p.returncode, files, kept[:4]), (0, ['x.o'], b'\x7fELF'), said
                return (p.returncode, files, kept), (-signo, ['x.o'] if old else [],
                                                     b'old object' if old else None), said

        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(run, cases))
        for case, (got, want, said) in zip(cases, results):
            with self.subTest(case):
                self.assertEqual(got, want, said)
        # The signal of the file-size limit, met as the object is written.
        def limited():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        for old in (True, False):
            with self.subTest('SIGXFSZ of the file-size limit', old=old), tt.tempdir() as d:
                tt.write_file(d, 't.s', '.data\n.fill 20000, 1, 7\n')
                if old:
                    tt.write_file(d, 'x.o', 'old object')
                r = tt.run([tt.KIV, '-o', 'x.o', 't.s'], cwd=d, preexec_fn=limited)
                self.assertEqual((r.returncode, sorted(os.listdir(d))),
                                 (-signal.SIGXFSZ, ['t.s', 'x.o'] if old else ['t.s']), r.stderr)
                if old:
                    self.assertEqual(open(os.path.join(d, 'x.o')).read(), 'old object')

    HLL = {'x.c': 'int x;\n', 'sub/y.c': 'int y;\n', 'loc.s': '.file 1 "x.c"; .loc 1 1; nop\n',
           'locd.s': '.file 1 "sub" "y.c"; .loc 1 1; nop\n', 'stab.s': '.stabs "x.c",100,0,0,0; nop\n'}

    def test_side_files_same_as_input_or_output(self):
        # A listing or dependency file naming an input or the object is
        # refused before anything is written; the existing files stay.
        self.assert_refused_before_writing([
            ('listing over the input', ['-al=x.s', 'x.s', '-o', 'x.o'], {},
             "The input 'x.s' and listing 'x.s' files are the same"),
            ('dependency file over the input', ['--MD', 'x.s', 'x.s', '-o', 'x.o'], {},
             "The input 'x.s' and dependency 'x.s' files are the same"),
            ('listing over the second input through another path', ['-al=./sub/../y.s', 'x.s', 'y.s'],
             {'sub/keep': ''}, "The input 'y.s' and listing './sub/../y.s' files are the same"),
            ('listing over an existing object', ['-al=a.o', 'x.s', '-o', 'a.o'], {'a.o': 'precious'},
             "The output 'a.o' and listing 'a.o' files are the same"),
            ('listing over an object not yet made', ['-al=a.o', 'x.s', '-o', './a.o'], {},
             "The output './a.o' and listing 'a.o' files are the same"),
            ('dependency file over the default object', ['--MD', 'a.out', 'x.s'], {},
             "The output 'a.out' and dependency 'a.out' files are the same"),
            ('listing and dependency file the same', ['-al=x.lst', '--MD', './x.lst', 'x.s'], {},
             "The listing 'x.lst' and dependency './x.lst' files are the same"),
            # Files read through the source are checked as they are opened, at
            # the statement that opens them.
            ('listing over an included file', ['-al=part.s', 'inc.s', '-o', 'x.o'], {},
             ('inc.s', "The input 'part.s' and listing 'part.s' files are the same")),
            ('dependency file over an included file', ['--MD', 'part.s', 'inc.s', '-o', 'x.o'], {},
             ('inc.s', "The input 'part.s' and dependency 'part.s' files are the same")),
            ('listing over an .incbin file', ['-al=blob.bin', 'bin.s', '-o', 'x.o'], {},
             ('bin.s', "The input 'blob.bin' and listing 'blob.bin' files are the same")),
            # The high-level source a listing shows (-alh), named by .loc or
            # by a stab, is read as well, whichever output would replace it.
            ('listing over its high-level source', ['-alh=x.c', 'loc.s', '-o', 'x.o'], self.HLL,
             ('loc.s', "The input 'x.c' and listing 'x.c' files are the same")),
            ('dependency file over the high-level source', ['-alh', '--MD', 'x.c', 'loc.s', '-o', 'x.o'], self.HLL,
             ('loc.s', "The input 'x.c' and dependency 'x.c' files are the same")),
            ('object over the high-level source', ['-alh', 'loc.s', '-o', 'x.c'], self.HLL,
             ('loc.s', "The input 'x.c' and output 'x.c' files are the same")),
            ('object over the high-level source through a hard link', ['-alh', 'loc.s', '-o', 'h.c'],
             {**self.HLL, 'h.c': ('link', 'x.c')}, ('loc.s', "The input 'x.c' and output 'h.c' files are the same")),
            ('object over a high-level source in a directory', ['-alh', 'locd.s', '-o', 'sub/y.c'], self.HLL,
             ('locd.s', "The input 'sub/y.c' and output 'sub/y.c' files are the same")),
            ('object over the high-level source of a stab', ['-alh', 'stab.s', '-o', 'x.c'], self.HLL,
             ('stab.s', "The input 'x.c' and output 'x.c' files are the same")),
        ])
        # Side files elsewhere are written as before, and an existing object
        # is replaced by the new one (with a new file's mode), leaving no
        # other file behind.
        with tt.tempdir() as d:
            with open(os.path.join(d, 'x.s'), 'w') as f:
                f.write('nop\n')
            with open(os.path.join(d, 'x.o'), 'w') as f:
                f.write('old object')
            os.chmod(os.path.join(d, 'x.o'), 0o600)
            r = tt.run([tt.KIV, '-al=x.lst', '--MD', 'x.d', 'x.s', '-o', 'x.o'], cwd=d)
            self.assertEqual((r.stderr, r.returncode), ('', 0))
            self.assertEqual(sorted(os.listdir(d)), ['x.d', 'x.lst', 'x.o', 'x.s'])
            with open(os.path.join(d, 'x.o'), 'rb') as f:
                self.assertEqual(f.read(4), b'\x7fELF')
            mask = os.umask(0)
            os.umask(mask)
            self.assertEqual(os.stat(os.path.join(d, 'x.o')).st_mode & 0o777, 0o666 & ~mask)

    def test_dependency_file(self):
        cases = [
            ('include', {'a.s': '.include "b.inc"\n', 'b.inc': '\n'}, 'a.s', 'a.o: b.inc a.s\n'),
            ('quoting', {'my file.s': '.include "x$y.s"\n.include "x$y.s"\n', 'x$y.s': '\n'}, 'my file.s',
             'a.o: x$$y.s my\\ file.s\n'),
            ('wrapping', {'a.s': ''.join('.include "%s.inc"\n' % (c * 20) for c in 'pqrs'),
                          **{(c * 20) + '.inc': '\n' for c in 'pqrs'}}, 'a.s',
             'a.o: ssssssssssssssssssss.inc rrrrrrrrrrrrrrrrrrrr.inc \\\n'
             ' qqqqqqqqqqqqqqqqqqqq.inc pppppppppppppppppppp.inc a.s\n'),
        ]
        for name, files, main, expected in cases:
            with self.subTest(name), tt.tempdir() as d:
                for fname, text in files.items():
                    with open(os.path.join(d, fname), 'w') as f:
                        f.write(text)
                r = tt.run([tt.KIV, '--MD', 'deps', '-o', 'a.o', main], cwd=d)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(os.path.join(d, 'deps')) as f:
                    self.assertEqual(f.read(), expected, name)

    def test_response_file(self):
        with tt.tempdir() as d:
            with open(os.path.join(d, 'args'), 'w') as f:
                f.write('--defsym V=3 -o out.o t.s\n')
            with open(os.path.join(d, 't.s'), 'w') as f:
                f.write('.if V == 3\n.print "rsp"\n.endif\n')
            r = tt.run([tt.KIV, '@args'], cwd=d)
            self.assertEqual((r.stdout, r.stderr, r.returncode), ('rsp\n', '', 0))
            self.assertTrue(os.path.exists(os.path.join(d, 'out.o')))

    def test_texts(self):
        r = tt.run([tt.KIV, '--dump-config'])
        self.assertEqual((r.stdout, r.returncode), ('', 0))
        self.assertEqual(r.stderr, 'alias = aarch64-linux-zent\ncanonical = aarch64-unknown-linux-zent\n'
                         'cpu-type = aarch64\nolib-target = elf64-littleaarch64\n')
        r = tt.run([tt.KIV, '--version'])
        lines = r.stdout.splitlines()
        self.assertEqual(lines[0], 'Orvyn assembler (Orvyn Tessik) 2.35.2')
        self.assertEqual(lines[-1], "This assembler was configured for a target of `aarch64-linux-zent'.")
        self.assertEqual(r.returncode, 0)
        r = tt.run([tt.KIV, '--help'])
        self.assertTrue(r.stdout.startswith('Usage: %s [option...] [asmfile...]\nOptions:\n' % tt.KIV))
        self.assertIn('  -Z                      generate object file even after errors\n', r.stdout)
        self.assertIn('  @FILE                   read options from FILE\n', r.stdout)
        self.assertIn('\nReport bugs to ', r.stdout)
        self.assertEqual(r.returncode, 0)
        for flag in ('-v', '--verbose', '-v -v'):
            with self.subTest(flag):
                r, _ = run_kiv('', flag.split())
                self.assertEqual(r.stderr, 'Orvyn assembler version 2.35.2 (aarch64-linux-zent) using OLIB '
                                 'version (Orvyn Tessik) 2.35.2\n')

    def test_statistics(self):
        import re
        r, _ = run_kiv('.L1:\n.print "s"\n', ['--statistics'])
        self.assertEqual((r.stdout, r.returncode), ('s\n', 0))
        self.assertRegex(r.stderr, re.compile(r'^.*: total time in assembly: \d+\.\d{6}\nfrag chains:\n'))
        # Closing the subsection ends its chain with an alignment frag and
        # an empty frag.
        self.assertIn(' .text     \t         2 frags\n', r.stderr)
        self.assertIn('fixups: 0\n', r.stderr)
        # .L1 and the version symbol
        self.assertTrue(r.stderr.endswith('2 mini local symbols created, 0 converted\n'), r.stderr)

    def test_option_errors(self):
        cases = [
            (['-K'], None),
            (['--gdwarf-cie-version=2'], "Assembler messages:\nFatal error: Invalid --gdwarf-cie-version `2'\n"),
            (['--defsym', 'novalue'], 'Assembler messages:\nFatal error: bad defsym; format is --defsym name=value\n'),
            (['--defsym', 'X=1+2'], 'Assembler messages:\nFatal error: bad defsym; format is --defsym name=value\n'),
            (['--defsym', 'X=('], 'Assembler messages:\nFatal error: bad defsym; format is --defsym name=value\n'),
            (['--defsym', '=1'], 'Assembler messages:\nFatal error: bad defsym; format is --defsym name=value\n'),
            (['--defsym', 'X=99999999999999999999999'],
             'Assembler messages:\nFatal error: bad defsym; format is --defsym name=value\n'),
            (['--hash-size=0'], 'Assembler messages:\nFatal error: --hash-size needs a numeric argument\n'),
            (['--compress-debug-sections=lzma'],
             "Assembler messages:\nFatal error: Invalid --compress-debug-sections option: `lzma'\n"),
            (['-gdwarf-9'], 'Assembler messages:\nFatal error: unknown DWARF option -gdwarf-9\n\n'),
            (['--alte'], "Assembler messages:\nFatal error: invalid listing option `t'\n"),
            (['-o', '/nonexistent/x.o'],
             "Assembler messages:\nFatal error: can't create /nonexistent/x.o: No such file or directory\n"),
            (['-o', '-'], 'Assembler messages:\nFatal error: can\'t open a olib on stdout -\n'),
        ]
        for args, err in cases:
            with self.subTest(args):
                r = tt.run([tt.KIV] + args + [os.devnull])
                self.assertEqual(r.returncode, 1, args)
                if err is not None:
                    self.assertEqual(r.stderr, err, args)


if __name__ == '__main__':
    unittest.main()
