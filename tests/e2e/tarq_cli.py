#!/usr/bin/env python3
"""tarq's command line as a user meets it: version and help texts against
goldens, exit statuses, messages of refused options, response files, the
built-in linker scripts that --verbose prints (each also read by ld.lld as a
reference check of its syntax), and the command lines clang hands its linker.
"""
import os
import re
import shutil
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

FIXTURES = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'tarq')
RULE = '=' * 50

EMULATIONS = ['aarch64linux', 'aarch64elf', 'aarch64elf32', 'aarch64elf32b', 'aarch64elfb', 'armelf',
              'armelfb', 'aarch64linuxb', 'aarch64linux32', 'aarch64linux32b', 'armelfb_linux_eabi',
              'armelf_linux_eabi', 'elf_x86_64', 'elf32_x86_64', 'elf_i386', 'elf_iamcu', 'elf_l1om',
              'elf_k1om']
COMPILED_IN = ['aarch64linux', 'aarch64linuxb', 'aarch64linux32', 'aarch64linux32b', 'armelf_linux_eabi',
               'armelfb_linux_eabi', 'elf_x86_64', 'elf32_x86_64', 'elf_i386', 'elf_iamcu', 'elf_l1om',
               'elf_k1om']

# Options that choose each variant, and the header line the variant starts with.
VARIANTS = [
    ([], 'xc', '/* Script for -z combreloc */'),
    (['-z', 'nocombreloc'], 'x', '/* Default linker script, for normal executables */'),
    (['-z', 'now'], 'xw', '/* Script for -z combreloc -z relro -z now */'),
    (['-z', 'separate-code'], 'xce', '/* Script for -z combreloc -z separate-code */'),
    (['-z', 'separate-code', '-z', 'now'], 'xwe',
     '/* Script for -z combreloc -z separate-code -z relro -z now */'),
    (['-z', 'nocombreloc', '-z', 'separate-code'], 'xe', '/* Script for -z separate-code */'),
    (['-pie'], 'xdc', '/* Script for -pie -z combreloc */'),
    (['-pie', '-z', 'nocombreloc'], 'xd', '/* Script for -pie */'),
    (['-pie', '-z', 'now'], 'xdw', '/* Script for -pie -z combreloc -z relro -z now */'),
    (['-pie', '-z', 'separate-code'], 'xdce', '/* Script for -pie -z combreloc -z separate-code */'),
    (['-pie', '-z', 'separate-code', '-z', 'now'], 'xdwe',
     '/* Script for -pie -z combreloc -z separate-code -z relro -z now */'),
    (['-pie', '-z', 'nocombreloc', '-z', 'separate-code'], 'xde', '/* Script for -pie -z separate-code */'),
    (['-shared'], 'xsc', '/* Script for -shared -z combreloc */'),
    (['-shared', '-z', 'nocombreloc'], 'xs', '/* Script for -shared */'),
    (['-shared', '-z', 'now'], 'xsw', '/* Script for -shared -z combreloc -z relro -z now */'),
    (['-shared', '-z', 'separate-code'], 'xsce', '/* Script for -shared -z combreloc -z separate-code */'),
    (['-shared', '-z', 'separate-code', '-z', 'now'], 'xswe',
     '/* Script for -shared -z combreloc -z separate-code -z relro -z now */'),
    (['-shared', '-z', 'nocombreloc', '-z', 'separate-code'], 'xse', '/* Script for -shared -z separate-code */'),
    (['-r'], 'xr', '/* Script for -r */'),
    (['-Ur'], 'xu', '/* Script for -Ur */'),
    (['-N'], 'xbn', '/* Script for -N */'),
    (['-n'], 'xn', '/* Script for -n */'),
]


def tarq(*args, extra_env=None, **kw):
    """Runs tarq with "tarq" as its program name (what %P prints), found on
    the PATH as a user would run it (it finds its script files from there)."""
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(tt.TARQ)) + os.pathsep + os.environ.get('PATH', ''))
    env.update(extra_env or {})
    return tt.run(['tarq'] + list(args), executable=tt.TARQ, env=env, **kw)


tempdir = tt.lasting_tempdir
POOL_SIZE = min(4, os.cpu_count() or 1)

# tarq --verbose -m EMULATION ARGS... by (emulation, args): the texts are
# checked by their headers and read by ld.lld, from one run each.
_verbose = {}


def verbose_runs(keys):
    """The results of tarq --verbose -m E ARGS for each (E, ARGS) of KEYS;
    the runs not made yet are made in a small pool."""
    missing = [k for k in dict.fromkeys(keys) if k not in _verbose]
    with ThreadPoolExecutor(POOL_SIZE) as pool:
        for k, r in zip(missing, pool.map(lambda k: tarq('--verbose', '-m', k[0], *k[1]), missing)):
            _verbose[k] = r
    return [_verbose[k] for k in keys]


def golden(name):
    with open(os.path.join(FIXTURES, name)) as f:
        return f.read()


def verbose_script(result):
    """The script --verbose printed between its two rules."""
    out = result.stdout
    start = out.index(RULE + '\n') + len(RULE) + 1
    end = out.index('\n' + RULE + '\n', start)
    return out[start:end]


class Texts(unittest.TestCase):
    def test_dash_v(self):
        r = tarq('-v')
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, 'Orvyn tarq (Orvyn Tessik) 2.35.2\nTakes ELF linker options and scripts (compatible with GNU linkers)\n', ''))

    def test_dash_V_lists_every_emulation(self):
        r = tarq('-V')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, golden('V.txt'))
        self.assertEqual(r.stdout.splitlines()[3:], ['   ' + e for e in EMULATIONS])

    def test_version(self):
        r = tarq('--version', 'ignored.o')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertEqual(r.stdout, golden('version.txt'))

    def test_help(self):
        r = tarq('--help')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        # The list of object formats grows with the library; it is checked
        # apart from the golden.
        lines = r.stdout.split('\n')
        targets = [l for l in lines if l.startswith('tarq: supported targets:')]
        self.assertEqual(len(targets), 1)
        for name in ['elf64-littleaarch64', 'elf64-bigaarch64', 'elf32-littleaarch64']:
            self.assertIn(' ' + name, targets[0])
        text = '\n'.join('tarq: supported targets: ...' if l in targets else l for l in lines)
        self.assertEqual(text, golden('help.txt'))

    def test_target_help(self):
        r = tarq('--target-help')
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertEqual(r.stdout, golden('target-help.txt'))
        # Every AArch64 emulation lists its options; the ARM and x86 ones theirs.
        for e in EMULATIONS:
            self.assertRegex(r.stdout, r'(^|\n)%s: \n' % e)

    def test_response_file(self):
        d = tempdir()
        rsp = tt.write_file(d, 'args.rsp', '-v\n')
        r = tarq('@' + rsp)
        self.assertEqual((r.returncode, r.stdout), (0, 'Orvyn tarq (Orvyn Tessik) 2.35.2\nTakes ELF linker options and scripts (compatible with GNU linkers)\n'))

    def test_response_file_larger_than_memory(self):
        # A sparse file of 8 TiB: its contents cannot be held, and the
        # message names the program, recorded before response files are read.
        d = tempdir()
        size = 8 << 40
        rsp = os.path.join(d, 'huge.rsp')
        with open(rsp, 'wb') as f:
            f.truncate(size)
        try:
            # The address sanitizer must return null for the allocation, as
            # the C library does, instead of ending the program itself.
            asan = os.environ.get('ASAN_OPTIONS', '') + ':allocator_may_return_null=1'
            r = tarq('@' + rsp, extra_env={'ASAN_OPTIONS': asan})
        finally:
            os.remove(rsp)
        self.assertEqual((r.returncode, r.stdout), (1, ''))
        # The sanitizer notes its refusal on a line of its own.
        stderr = ''.join(l for l in r.stderr.splitlines(True) if not l.startswith('=='))
        self.assertEqual(stderr, '\ntarq: out of memory allocating %d bytes\n' % (size + 1))

    def test_print_sysroot(self):
        self.assertEqual(tarq('--sysroot=/tmp', '--print-sysroot').stdout, '/tmp\n')
        self.assertEqual(tarq('--print-sysroot').stdout, '')


class Statuses(unittest.TestCase):
    CASES = [
        # (arguments, status, standard error as a regular expression)
        ([], 1, r'^tarq: no input files\n$'),
        (['-V', '-m', 'aarch64elf'], 0, r'^$'),
        (['--frobnicate'], 1,
         r"^tarq: unrecognized option '--frobnicate'\ntarq: use the --help option for usage information\n$"),
        (['--output'], 1, r'^tarq: --output: missing argument\ntarq: use the --help option'),
        (['--rpath'], 1, r"^tarq: unrecognized option '--rpath'\n"),
        (['--no-warn'], 1, r"^tarq: unrecognized option '--no-warn'\n"),
        (['-m', 'vax'], 1, r'^tarq: unrecognised emulation mode: vax\nSupported emulations: aarch64linux '
                           r'aarch64elf .* elf_k1om\n$'),
        (['-m'], 1, r'^tarq: missing argument to -m\n$'),
        (['-z', 'max-page-size=3000', 'x.o'], 1, r"^tarq: invalid maximum page size `3000'\n$"),
        (['-z', 'stack-size=8M', 'x.o'], 1, r"^tarq: invalid stack size `8M'\n$"),
        (['-z', 'start-stop-visibility=x', 'x.o'], 1,
         r"^tarq: invalid visibility in `-z start-stop-visibility=x'; must be default, internal, hidden, "
         r"or protected$"),
        (['-m', 'aarch64elf', '-z', 'relro', '--pop-state'], 1,
         r'^tarq: warning: -z relro ignored\ntarq: no state pushed before popping\n$'),
        (['--start-group', '-v'], 0, r'^tarq: missing --end-group; added as last command line option\n$'),
        (['-shared', '-r'], 1, r'^tarq: -r and -shared may not be used together\n$'),
        (['--no-define-common', '-v'], 1, r'^tarq: --no-define-common may not be used without -shared\n$'),
    ]

    def test_statuses(self):
        for args, status, stderr in self.CASES:
            with self.subTest(args=args):
                r = tarq(*args)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertRegex(r.stderr, stderr)


class Scripts(unittest.TestCase):
    def test_verbose_prints_the_script_between_rules(self):
        r = tarq('--verbose')
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith('Orvyn tarq (Orvyn Tessik) 2.35.2\nTakes ELF linker options and scripts (compatible with GNU linkers)\n  Supported emulations:\n'))
        self.assertIn('\nusing internal linker script:\n%s\n/* Script for -z combreloc */\n' % RULE, r.stdout)
        self.assertTrue(r.stdout.endswith('\n%s\n' % RULE), r.stdout[-200:])

    def test_every_variant_of_every_compiled_in_emulation(self):
        rows = [(emulation, args, variant, header) for emulation in COMPILED_IN
                for args, variant, header in VARIANTS]
        results = verbose_runs([(emulation, tuple(args)) for emulation, args, _, _ in rows])
        for (emulation, args, variant, header), r in zip(rows, results):
            with self.subTest(emulation=emulation, variant=variant):
                # Without inputs, a version option ends the run once the
                # script was read.
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                self.assertEqual(verbose_script(r).split('\n')[0], header)

    def test_every_variant_of_every_bare_emulation(self):
        # Their scripts are the files of the "tarqscripts" folder the build
        # makes beside the program; relro is off there, so "-z now" keeps
        # the combreloc variant.
        folder = os.path.join(os.path.dirname(tt.TARQ), 'tarqscripts')
        rows = [(emulation, args, variant.replace('w', 'c'))
                for emulation in ['aarch64elf', 'aarch64elf32', 'aarch64elfb', 'aarch64elf32b', 'armelf', 'armelfb']
                for args, variant, header in VARIANTS]
        results = verbose_runs([(emulation, tuple(args)) for emulation, args, _ in rows])
        for (emulation, args, variant), r in zip(rows, results):
            with self.subTest(emulation=emulation, args=args):
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                opened = re.search(r'^opened script file (.*)$', r.stdout, re.M)
                self.assertTrue(opened, r.stdout[:600])
                self.assertEqual(os.path.realpath(opened.group(1)),
                                 os.path.realpath(os.path.join(folder, '%s.%s' % (emulation, variant))))
                self.assertIn('\nusing external linker script:\n%s\n' % RULE, r.stdout)
                with open(opened.group(1)) as f:
                    self.assertEqual(verbose_script(r).split('\n')[0], f.readline().rstrip('\n'))

    def test_arm_relocatable_text_takes_only_the_text_inputs(self):
        # The -r and -Ur texts of the ARM emulations rename sections only:
        # their .text holds no interworking glue or veneer inputs.
        rows = [(e, args) for e in ('armelf_linux_eabi', 'armelfb_linux_eabi') for args in (('-r',), ('-Ur',))]
        for (emulation, args), r in zip(rows, verbose_runs(rows)):
            with self.subTest(emulation=emulation, args=args):
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                text = re.search(r'^  \.text 0 :\n  \{\n(.*?)\n  \}', verbose_script(r), re.M | re.S)
                self.assertTrue(text, verbose_script(r)[:400])
                self.assertEqual(text.group(1).split('\n'), ['    *(.text .stub)', '    *(.gnu.warning)'])

    def test_lld_reads_the_texts(self):
        # An independent reader of the script language: each text must parse
        # in ld.lld and link a trivial object of its machine.
        d = tempdir()
        source = tt.write_file(d, 'm.c', 'int main(void) { return 0; }\n')
        machines = [('aarch64linux', 'aarch64-linux-gnu'), ('elf_x86_64', 'x86_64-linux-gnu'),
                    ('armelf_linux_eabi', 'arm-linux-gnueabihf'), ('elf_i386', 'i386-linux-gnu')]
        rows = []
        for emulation, triple in machines:
            obj = os.path.join(d, emulation + '.o')
            tt.compile_cached([tt.CLANG, '--target=' + triple, '-c', source, '-o', obj], source, obj)
            rows += [(emulation, obj, args, variant) for args, variant, header in VARIANTS]
        texts = [verbose_script(r) for r in verbose_runs([(e, tuple(args)) for e, _, args, _ in rows])]

        def lld(row, text):
            emulation, obj, args, variant = row
            script = tt.write_file(d, '%s.%s.ld' % (emulation, variant), text)
            mode = [a for a in args if a in ('-pie', '-shared', '-r')]
            return tt.run([tt.LD_LLD, '-T', script, obj, '-o', os.path.join(d, 'out.%s.%s' % (emulation, variant)),
                           '--noinhibit-exec'] + mode)

        with ThreadPoolExecutor(POOL_SIZE) as pool:
            results = list(pool.map(lld, rows, texts))
        checked = 0
        for (emulation, obj, args, variant), text, r in zip(rows, texts, results):
            with self.subTest(emulation=emulation, variant=variant):
                # ld.lld lays sections at address 0 out as overlapping in
                # the -r texts; only reading errors count here.
                errors = [l for l in r.stderr.splitlines() if 'error:' in l and 'overlaps' not in l]
                self.assertEqual(errors, [], text[:200])
                checked += 1
        self.assertEqual(checked, len(machines) * len(VARIANTS))


class ClangCommandLines(unittest.TestCase):
    """The whole command line clang passes to its linker is accepted."""

    def linker_line(self, *clang_args):
        d = tempdir()
        source = tt.write_file(d, 'm.c', 'int main(void) { return 0; }\n')
        obj = os.path.join(d, 'm.o')
        tt.compile_cached([tt.CLANG, '--target=aarch64-linux-gnu', '-c', source, '-o', obj], source, obj)
        r = tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-###'] + list(clang_args) +
                     [os.path.join(d, 'm.o'), '-o', os.path.join(d, 'm')])
        last = r.stderr.strip().splitlines()[-1]
        words = re.findall(r'"((?:[^"\\]|\\.)*)"', last)
        self.assertTrue(words and ('ld' in os.path.basename(words[0])), last)
        return words[1:]

    def test_clang_forms(self):
        for form in (['-static'], ['-no-pie'], ['-pie']):
            with self.subTest(form=form):
                args = self.linker_line(*form)
                self.assertIn('aarch64linux', args)
                r = tarq(*args)
                self.assertNotRegex(r.stderr, r'unrecognized option|missing argument|use the --help option')

    def test_usual_options(self):
        d = tempdir()
        script = tt.write_file(d, 'extra.ld', 'SECTIONS { .text : { *(.text) } }\n')
        r = tarq('-o', os.path.join(d, 'out'), '-L', d, '-lc', '--start-group', '-lm', '--end-group',
                 '-T', script, '-Map', os.path.join(d, 'out.map'), '--gc-sections', '-e', 'main',
                 '--defsym', 'answer=42', '--wrap', 'malloc', '-rpath', '/opt/lib', 'x.o')
        self.assertNotRegex(r.stderr, r'unrecognized option|missing argument|use the --help option|syntax error')


class ScriptSearch(unittest.TestCase):
    """A -T, -c or INCLUDE script not found as written is looked for in the
    library directories and then in the script directory (the one beside
    the program that holds "tarqscripts"), with or without -L; a script
    found nowhere is reported with the open's own reason."""

    def test_every_way_of_naming_a_script(self):
        d = tempdir()
        # Programs of their own: one whose script directory holds scripts of
        # this test, one without a script directory.
        program, bare = os.path.join(d, 'bin', 'tarq'), os.path.join(d, 'bare', 'tarq')
        os.makedirs(os.path.join(d, 'bin', 'tarqscripts'))
        os.makedirs(os.path.dirname(bare))
        for path in (program, bare):
            try:
                os.link(tt.TARQ, path)
            except OSError:
                shutil.copy(tt.TARQ, path)
        tt.write_file(os.path.join(d, 'bin', 'tarqscripts'), 'sections.ld', 'SECTIONS { .text : { *(.text) } }\n')
        tt.write_file(os.path.join(d, 'bin', 'tarqscripts'), 'inputs.mri', '* read by -c\nLOAD a.o\n')
        work, libdir = os.path.join(d, 'work'), os.path.join(d, 'lib')
        os.makedirs(work)
        os.makedirs(libdir)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=aarch64-linux-gnu',
                  tt.write_file(work, 'a.s', '.globl _start\n_start: ret\n'), '-o', os.path.join(work, 'a.o')])
        tt.write_file(work, 'include-found.ld', 'INCLUDE tarqscripts/sections.ld\n')
        tt.write_file(work, 'include-missing.ld', 'INCLUDE nosuch.ld\n')
        forms = [  # how the script is named, found in the script directory, not found at all
            ('-T', ['-T', 'tarqscripts/sections.ld', 'a.o'], ['-T', 'nosuch.ld', 'a.o']),
            ('-c', ['-c', 'tarqscripts/inputs.mri'], ['-c', 'nosuch.ld', 'a.o']),
            ('INCLUDE', ['-T', 'include-found.ld', 'a.o'], ['-T', 'include-missing.ld', 'a.o']),
        ]
        for how, found, missing in forms:
            for search in ([], ['-L', libdir], ['-L', libdir, '-L', '.']):
                with self.subTest(how=how, search=search):
                    out = os.path.join(work, 'out')
                    r = tt.run([program] + search + found + ['-o', out], cwd=work)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    os.unlink(out)
                    for linker in (program, bare):
                        r = tt.run([linker] + search + missing + ['-o', out], cwd=work)
                        self.assertEqual(r.returncode, 1, r.stderr)
                        self.assertIn('cannot open linker script file nosuch.ld: No such file or directory\n',
                                      r.stderr)
                        self.assertFalse(os.path.exists(out))
        # The reason given is the most telling of the opens tried: a path
        # through a file is not a directory, wherever else it was missing.
        for linker in (program, bare):
            r = tt.run([linker, '-L', libdir, '-T', 'a.o/nosuch.ld', 'a.o', '-o', os.path.join(work, 'out')], cwd=work)
            self.assertEqual((r.returncode, 'cannot open linker script file a.o/nosuch.ld: Not a directory\n' in r.stderr),
                             (1, True), r.stderr)


if __name__ == '__main__':
    unittest.main()
