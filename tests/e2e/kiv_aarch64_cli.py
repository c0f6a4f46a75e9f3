"""End-to-end tests of the AArch64 target through the real `kiv`: target
options and their refusals, the target's help, and the messages of wrong
instructions with their source positions and suggestion lines."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

HEADER = 't.s: Assembler messages:\n'


def run_kiv(source, args=()):
    with tt.tempdir() as d:
        with open(os.path.join(d, 't.s'), 'w') as f:
            f.write(source)
        return tt.run([tt.KIV] + list(args) + ['-o', 't.o', 't.s'], cwd=d)


# (name, source, arguments, standard error, exit status)
CASES = [
    ('unknown cpu', 'nop\n', ['-mcpu=cortex'],
     "Assembler messages:\nError: unknown cpu `cortex'\nError: unrecognized option -mcpu=cortex\n", 1),
    ('extensions in the wrong order', 'nop\n', ['-march=armv8-a+nosimd+crc'],
     'Assembler messages:\nError: must specify extensions to add before specifying those to '
     'remove\nError: unrecognized option -march=armv8-a+nosimd+crc\n', 1),
    ('unknown abi', 'nop\n', ['-mabi=ilp64'],
     "Assembler messages:\nError: unknown abi `ilp64'\n\nError: unrecognized option -mabi=ilp64\n", 1),
    ('ilp32 big-endian is accepted', 'add x0, x1, x2\n', ['-mabi=ilp32', '-EB'], '', 0),
    ('operand mismatch with suggestions', '\tadd w0, w1, x2\n', [],
     HEADER + "t.s:1: Error: operand mismatch -- `add w0,w1,x2'\n"
     't.s:1: Info:    did you mean this?\n'
     't.s:1: Info:    \tadd w0, w1, w2\n'
     't.s:1: Info:    other valid variant(s):\n'
     't.s:1: Info:    \tadd x0, x1, x2\n', 1),
    ('-mno-verbose-error drops the suggestions', '\tadd w0, w1, x2\n', ['-mno-verbose-error'],
     HEADER + "t.s:1: Error: operand mismatch -- `add w0,w1,x2'\n", 1),
    ('the processor is checked', '\tldadd w0, w1, [x2]\n', ['-mcpu=cortex-a53'],
     HEADER + "t.s:1: Error: selected processor does not support `ldadd w0,w1,[x2]'\n", 1),
    ('an extension adds the instruction', '\tldadd w0, w1, [x2]\n', ['-mcpu=cortex-a53+lse'], '', 0),
    ('-mcpu wins over -march', '\tldadd w0, w1, [x2]\n', ['-mcpu=cortex-a53', '-march=armv8.1-a'],
     HEADER + "t.s:1: Error: selected processor does not support `ldadd w0,w1,[x2]'\n", 1),
    ('.arch_extension in the source', '.arch_extension lse\n\tldadd w0, w1, [x2]\n',
     ['-mcpu=cortex-a53'], '', 0),
    ('sve needs its feature', '\tadd z0.s, z1.s, z2.s\n', [],
     HEADER + "t.s:1: Error: selected processor does not support `add z0.s,z1.s,z2.s'\n", 1),
    ('-march with +sve', '\tadd z0.s, z1.s, z2.s\n', ['-march=armv8-a+sve'], '', 0),
    ('register aliases', 'base .req x3\n\tldr x0, [base, #8]\n.unreq base\n\tldr x0, [base]\n', [],
     HEADER + "t.s:4: Error: 64-bit integer or SP register expected at operand 2 -- "
     "`ldr x0,[base]'\n", 1),
    ('an alias made after a failed use', '\tldr x0, [base]\nbase .req x3\n\tldr x0, [base, #8]\n', [],
     HEADER + "t.s:1: Error: 64-bit integer or SP register expected at operand 2 -- "
     "`ldr x0,[base]'\n", 1),
    ('system names checked against the processor',
     '\tmrs x0, pan\n\tmsr pan, #1\n\tdc cvap, x0\n\tmrs x1, spsr_svc\n', ['-mcpu=cortex-a53'],
     HEADER + "t.s:1: Error: selected processor does not support system register name 'pan'\n"
     "t.s:2: Error: selected processor does not support PSTATE field name 'pan'\n"
     "t.s:3: Error: selected processor does not support system register name 'cvap'\n"
     "t.s:4: Warning: system register name 'spsr_svc' is deprecated and may be removed in a "
     "future release\n", 1),
    ('unknown mnemonic', '\tfrob x0\n', [],
     HEADER + "t.s:1: Error: unknown mnemonic `frob' -- `frob x0'\n", 1),
]

USAGE = (' AArch64-specific assembler options:\n'
         '  -mbig-endian            assemble for big-endian\n'
         '  -mlittle-endian         assemble for little-endian\n'
         '  -mverbose-error         output verbose error messages\n'
         '  -mno-verbose-error      do not output verbose error messages\n'
         '  -mabi=<abi name>\t  specify for ABI <abi name>\n'
         '  -mcpu=<cpu name>\t  assemble for CPU <cpu name>\n'
         '  -march=<arch name>\t  assemble for architecture <arch name>\n'
         '  -EB                     assemble code for a big-endian cpu\n'
         '  -EL                     assemble code for a little-endian cpu\n')


class TargetCommandLine(unittest.TestCase):
    def test_cases(self):
        for name, source, args, stderr, status in CASES:
            with self.subTest(name):
                r = run_kiv(source, args)
                self.assertEqual(r.stderr, stderr)
                self.assertEqual(r.returncode, status)

    def test_target_help(self):
        r = tt.run([tt.KIV, '--target-help'])
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stdout, USAGE)


if __name__ == '__main__':
    unittest.main()
