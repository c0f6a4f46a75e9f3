#!/usr/bin/env python3
"""tarq's compiler plug-in host, driven by the tests' own plug-in
(tests/tools/tarq_test_plugin.c, loaded with -plugin): the transfer vector's
tags in order with the -plugin-opt arguments after them (those naming
"pass-through=" after one or two dashes dropped), every input offered for
claiming, a claimed text file's symbols entered, the resolutions asked for
once all symbols were read, the real object the plug-in adds linked (the
program runs under qemu-aarch64), the clean-up hook; and the errors: a
missing or unloadable plug-in, -plugin-opt before -plugin, a claim or
all-symbols-read hook failing, error and warning messages, a plug-in given
twice; the added objects spliced in where the claimed input stood, and the
archives after it searched again for what they need."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')
PLUGIN = os.path.join(tt.BUILD_DIR, 'tests', 'tarq_test_plugin.so')

MAIN = '''
.text
.globl _start
_start:
    bl ir_func
    adrp x1, ir_data
    ldr w0, [x1, :lo12:ir_data]
    mov x8, #93
    svc #0
.globl ext
ext: ret
'''

REAL = '''
.text
.globl ir_func
ir_func:
    b ext
.data
.globl ir_data
.balign 4
ir_data: .word 42
'''

# The real object of h.ir: it needs `helper`, which only libh.a defines and
# nothing else refers to.
REAL_H = '''
.text
.globl ir_func
ir_func:
    b helper
.data
.globl ir_data
.balign 4
ir_data: .word 42
'''

HELPER = '''
.text
.globl helper
helper: ret
'''

WEAKUSE = '''
.text
.weak ir_unused
ir_unused: ret
.globl use_it
use_it: bl ir_unused
'''

# The real object of u.ir.
REAL_U = '''
.text
.globl ir_unused
ir_unused: ret
'''

TAIL = '''
.text
.globl tail_func
tail_func: ret
'''

# Message, API version, linker version, output kind, output name, the three
# hook registrations, add symbols, get input file, get view, release input
# file, get symbols, get symbols v2, add input file, add input library, set
# extra library path; then one option entry per kept argument.
FIXED_TAGS = '11 1 17 3 15 5 6 7 8 12 18 13 9 25 10 14 16'


class PluginHost(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(PLUGIN):
            raise RuntimeError('test plug-in missing: ' + PLUGIN)
        cls.tmp = tt.tempdir()
        cls.dir = cls.tmp.name
        for name, text in (('main', MAIN), ('real', REAL), ('realh', REAL_H), ('helper', HELPER), ('tail', TAIL),
                           ('weakuse', WEAKUSE), ('realu', REAL_U)):
            r, _ = tt.kiv_assemble(text, cls.dir, name)
            assert r.returncode == 0, r.stderr
        tt.write_file(cls.dir, 'a.ir', 'IRTEXT\ndef ir_func\ndef ir_data\ndef ir_unused\nundef ext\nundef nowhere\nobject %s\n'
                      % os.path.join(cls.dir, 'real.o'))
        tt.write_file(cls.dir, 'h.ir', 'IRTEXT\ndef ir_func\ndef ir_data\nobject %s\n' % os.path.join(cls.dir, 'realh.o'))
        tt.write_file(cls.dir, 'u.ir', 'IRTEXT\ndef ir_unused\nobject %s\n' % os.path.join(cls.dir, 'realu.o'))
        tt.check([LLVM_AR, 'rcs', 'libh.a', 'helper.o'], cwd=cls.dir)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def link(self, *options, status=0, inputs=('main.o', 'a.ir')):
        log = os.path.join(self.dir, 'log')
        if os.path.exists(log):
            os.unlink(log)
        r = tt.run([tt.TARQ, '-o', 'prog'] + list(options) + list(inputs), cwd=self.dir)
        self.assertEqual(r.returncode, status, r.stderr)
        r.stderr = r.stderr.replace(tt.TARQ + ':', 'tarq:').replace(PLUGIN, 'PLUGIN')
        r.log = []
        if os.path.exists(log):
            with open(log) as f:
                r.log = f.read().splitlines()
        return r

    def plugin(self, *args):
        out = ['-plugin', PLUGIN, '-plugin-opt', 'log=' + os.path.join(self.dir, 'log')]
        for a in args:
            out += ['-plugin-opt', a]
        return out

    def test_link_through_plugin(self):
        r = self.link(*self.plugin('--pass-through=-lc', '-pass-through=x', 'pass-through=kept', 'extra'))
        self.assertEqual(r.log, [
            'api 1', 'linker version 235', 'output kind 1', 'output name prog',
            'option pass-through=kept', 'option extra',
            'tags %s 4 4 4' % FIXED_TAGS,
            'claim main.o offset 0 get_input_file 1',
            'claim a.ir offset 0 get_input_file 1',
            'claimed 5 symbols',
            'all symbols read',
            # Referenced from main.o, so the real object must define them.
            'resolution ir_func PREVAILING_DEF',
            'resolution ir_data PREVAILING_DEF',
            # Only the plug-in's code sees it.
            'resolution ir_unused PREVAILING_DEF_IRONLY',
            'resolution ext RESOLVED_EXEC',
            'resolution nowhere UNDEF',
            'add real.o',
            'cleanup',
        ])
        self.assertEqual(tt.qemu_run(os.path.join(self.dir, 'prog')).returncode, 42)
        # The symbol table lists what real objects define and refer to; names
        # only the plug-in's placeholder objects define or refer to are left
        # out.
        nm = tt.run([tt.LLVM_NM, os.path.join(self.dir, 'prog')])
        names = {line.split()[-1] for line in nm.stdout.splitlines() if line.strip()}
        for name, listed in (('ir_func', True), ('ir_data', True), ('ext', True), ('ir_unused', False),
                             ('nowhere', False)):
            self.assertEqual(name in names, listed, '%s: %s' % (name, sorted(names)))

    def test_added_files_placed_and_archives_searched(self):
        # Code addresses follow the order of the loaded files: the plug-in's
        # object takes the claimed input's place, and an archive member the
        # object needs is placed by where its archive stands. An archive before the claimed input is
        # not searched again unless a group repeats it.
        rows = [
            ('object between its neighbours', ['main.o', 'a.ir', 'tail.o'], 0, ['_start', 'ir_func', 'tail_func']),
            ('archive after the claimed input', ['main.o', 'h.ir', 'libh.a'], 0, ['_start', 'ir_func', 'helper']),
            ('archive before the claimed input', ['main.o', 'libh.a', 'h.ir'], 1, None),
            # The member goes next to the file loaded after the inputs before
            # the archive: the claimed input, ahead of its replacement.
            ('archive earlier in a group', ['main.o', '--start-group', 'libh.a', 'h.ir', '--end-group'], 0,
             ['_start', 'helper', 'ir_func']),
        ]
        for name, inputs, status, order in rows:
            with self.subTest(name):
                r = self.link(*self.plugin(), status=status, inputs=inputs)
                prog = os.path.join(self.dir, 'prog')
                if order is None:
                    self.assertIn("undefined reference to `helper'", r.stderr)
                    continue
                addresses = dict(tt.symbol_list(prog))
                self.assertEqual(sorted(order, key=addresses.__getitem__), order)
                self.assertEqual(tt.qemu_run(prog).returncode, 42)

    def test_exported_definition(self):
        # A definition only plug-in code refers to but visible from outside
        # is exported-prevailing for the second get-symbols service and
        # prevailing for the first.
        rows = [
            ('hidden inside', [], 'PREVAILING_DEF_IRONLY'),
            ('exported, second service', ['--export-dynamic'], 'PREVAILING_DEF_IRONLY_EXP'),
            ('exported, first service', ['--export-dynamic', '-plugin-opt', 'v1'], 'PREVAILING_DEF'),
        ]
        for name, options, resolution in rows:
            with self.subTest(name):
                r = self.link(*(self.plugin() + options))
                self.assertIn('resolution ir_unused ' + resolution, r.log)

    def test_relocation_reference(self):
        # A regular object whose own weak definition yields to the plug-in's
        # refers to the symbol only through a relocation: the symbol is
        # still referenced from outside the plug-in's code.
        r = self.link(*(self.plugin() + ['-e', 'use_it']), inputs=('weakuse.o', 'u.ir'))
        self.assertIn('resolution ir_unused PREVAILING_DEF', r.log)

    def test_messages(self):
        # Information and warnings go to standard output, errors to standard
        # error.
        r = self.link(*self.plugin('warn'))
        self.assertEqual(r.stdout.replace(tt.TARQ + ':', 'tarq:'), 'tarq: warning: plugin says careful\n')
        r = self.link(*self.plugin('error'), status=1)
        self.assertEqual(r.stderr, 'tarq: error: plugin says 42\n')

    def test_duplicate_plugin(self):
        r = self.link('-plugin', PLUGIN, *self.plugin())
        self.assertEqual(r.stderr, 'tarq: PLUGIN: duplicated plugin\n')
        self.assertEqual(r.log.count('cleanup'), 1)

    def test_errors(self):
        rows = [
            ('missing plug-in', ['-plugin', '/nonexistent/plugin.so'],
             'tarq: /nonexistent/plugin.so: error loading plugin: '),
            ('not a shared object', ['-plugin', os.path.join(self.dir, 'main.o')], ': error loading plugin: '),
            ('claim hook fails', self.plugin('fail-claim'), 'tarq: PLUGIN: plugin reported error claiming file\n'),
            ('all-symbols-read hook fails', self.plugin('fail-read'),
             'tarq: PLUGIN: plugin reported error after all symbols read\n'),
        ]
        for name, options, message in rows:
            with self.subTest(name):
                r = self.link(*options, status=1)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.dir, 'prog')) and name == 'claim hook fails')

    def test_option_without_plugin(self):
        r = self.link('-plugin-opt', 'x', status=1)
        self.assertTrue(r.stderr.startswith('tarq: '), r.stderr)


if __name__ == '__main__':
    unittest.main()
