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
archives after it searched again for what they need; archive members
offered to the plug-in by their place in the archive and pulled in by the
archive's map, a common satisfied by a claimed member's data definition,
and a truncated member refused."""
import os
import struct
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

# A common that an archive member may define as data.
COMMON = '''
.text
.globl _start
_start:
    adrp x1, shared_var
    ldr w0, [x1, :lo12:shared_var]
    mov x8, #93
    svc #0
.comm shared_var, 8, 8
'''

# The real object of the member that defines the common's name.
REAL_C = '''
.data
.globl shared_var
.balign 8
shared_var: .quad 7
'''


def archive_with_map(members, symbols):
    """An archive of MEMBERS ((name, bytes) pairs) whose map lists SYMBOLS
    ((name, member index) pairs), written here because the archivers at hand
    index only the object formats they know; and the offset of each member's
    contents in the file."""
    def member(name, data):
        header = b'%-16s%-12s%-6s%-6s%-8s%-10d`\n' % (name, b'0', b'0', b'0', b'644', len(data))
        return header + data + b'\n' * (len(data) % 2)
    names = b''.join(name.encode() + b'\0' for name, _ in symbols)
    map_size = 4 + 4 * len(symbols) + len(names)
    headers = []
    position = 8 + 60 + map_size + map_size % 2
    for _, data in members:
        headers.append(position)
        position += 60 + len(data) + len(data) % 2
    armap = struct.pack('>I', len(symbols)) + b''.join(struct.pack('>I', headers[i]) for _, i in symbols) + names
    contents = b'!<arch>\n' + member(b'/', armap) + b''.join(member(n.encode() + b'/', d) for n, d in members)
    return contents, [h + 60 for h in headers]


def write_bytes(directory, name, data):
    with open(os.path.join(directory, name), 'wb') as f:
        f.write(data)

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
                           ('weakuse', WEAKUSE), ('realu', REAL_U), ('common', COMMON), ('realc', REAL_C)):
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

    def test_lto_object_file_symbols(self):
        # The plug-in's object names a compiler temporary in its STT_FILE
        # symbol: it is left out, and its locals come after a nameless file
        # symbol rather than one named after the temporary object.
        r, lto = tt.kiv_assemble('.file "lto-temp.c"\n' + REAL + '.text\nlto_local: ret\n', self.dir, 'reallto')
        self.assertEqual(r.returncode, 0, r.stderr)
        tt.write_file(self.dir, 'lto.ir', 'IRTEXT\ndef ir_func\ndef ir_data\nobject %s\n' % lto)
        self.link(*self.plugin(), inputs=('main.o', 'lto.ir'))
        rows = []
        for line in tt.check([tt.LLVM_READELF, '-sW', os.path.join(self.dir, 'prog')]).stdout.splitlines():
            f = line.split()
            if len(f) >= 7 and f[0].endswith(':') and f[0][:-1].isdigit():
                rows.append((f[3], f[7] if len(f) > 7 else ''))
        files = [name for typ, name in rows if typ == 'FILE']
        self.assertNotIn('lto-temp.c', files)
        self.assertNotIn('reallto.o', ' '.join(files))
        names = [name for _, name in rows]
        self.assertIn('lto_local', names)
        before = [r for r in rows[:names.index('lto_local')] if r[0] == 'FILE']
        self.assertEqual(before[-1], ('FILE', ''), rows)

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

    def test_archive_members(self):
        # Members reach the plug-in through the archive's file, at their
        # contents' offset with their size; the map pulls in a claimed
        # member only for a name the link needs.
        ir = lambda text: ('IRTEXT\n' + text).encode()
        a_ir = ir('def ir_func\ndef ir_data\nundef ext\nobject %s\n' % os.path.join(self.dir, 'real.o'))
        t_ir = ir('def tail_func\nobject %s\n' % os.path.join(self.dir, 'tail.o'))
        contents, offsets = archive_with_map([('t.ir', t_ir), ('a.ir', a_ir)],
                                             [('tail_func', 0), ('ir_func', 1), ('ir_data', 1)])
        write_bytes(self.dir, 'libir.a', contents)
        claim = lambda i, data: 'claim libir.a offset %d size %d get_input_file 1' % (offsets[i], len(data))
        rows = [
            ('only the referenced member', [], [claim(1, a_ir)], [claim(0, t_ir), 'resolution tail_func'],
             {'ir_func': True, 'tail_func': False}),
            ('both members referenced', ['-u', 'tail_func'], [claim(0, t_ir), claim(1, a_ir), 'add tail.o'], [],
             {'ir_func': True, 'tail_func': True}),
            ('whole archive', ['--whole-archive'], [claim(0, t_ir), claim(1, a_ir), 'add tail.o'], [],
             {'ir_func': True, 'tail_func': True}),
        ]
        for name, options, present, absent, defined in rows:
            with self.subTest(name):
                r = self.link(*(self.plugin() + options), inputs=('main.o', 'libir.a'))
                for line in present:
                    self.assertIn(line, r.log)
                for line in absent:
                    self.assertFalse([l for l in r.log if l.startswith(line)], r.log)
                self.assertIn('resolution ir_func PREVAILING_DEF', r.log)
                prog = os.path.join(self.dir, 'prog')
                names = dict(tt.symbol_list(prog))
                for symbol, listed in defined.items():
                    self.assertEqual(symbol in names, listed, symbol)
                self.assertEqual(tt.qemu_run(prog).returncode, 42)

    def test_common_and_claimed_member(self):
        # A common in an object takes a member by the map only when the
        # member's symbols, here those the plug-in reported, define the name
        # as data: the data definition then replaces the common.
        realc = os.path.join(self.dir, 'realc.o')
        # The plug-in's definition prevails only in a member that was loaded;
        # a common stays with the object that holds it.
        rows = [
            ('data definition', 'def shared_var\nobject %s\n' % realc, 'PREVAILING_DEF', 7),
            ('another common', 'common shared_var 8\n', 'RESOLVED_EXEC', 0),
        ]
        for name, text, resolution, status in rows:
            with self.subTest(name):
                contents, _ = archive_with_map([('c.ir', ('IRTEXT\n' + text).encode())], [('shared_var', 0)])
                write_bytes(self.dir, 'libc.a', contents)
                r = self.link(*self.plugin(), inputs=('common.o', 'libc.a'))
                # Either way the member was read through the plug-in.
                self.assertIn('claimed 1 symbols', r.log)
                self.assertIn('resolution shared_var ' + resolution, r.log)
                self.assertEqual(tt.qemu_run(os.path.join(self.dir, 'prog')).returncode, status)

    def test_member_claimed_after_all_symbols_read(self):
        # The search of the archives for what the plug-in's objects need
        # finds a member the plug-in claims: its symbols come too late.
        hh_ir = ('IRTEXT\ndef helper\nobject %s\n' % os.path.join(self.dir, 'helper.o')).encode()
        write_bytes(self.dir, 'libhh.a', archive_with_map([('hh.ir', hh_ir)], [('helper', 0)])[0])
        r = self.link('--verbose', *self.plugin(), status=1, inputs=('main.o', 'h.ir', 'libhh.a'))
        self.assertIn('(libhh.a)hh.ir: no new IR symbols to claim\n', r.stdout + r.stderr)
        self.assertIn("undefined reference to `helper'", r.stderr)

    def test_truncated_member(self):
        # A member whose header claims more than the file holds is refused
        # before any plug-in reads it.
        a_ir = ('IRTEXT\ndef ir_func\ndef ir_data\nobject %s\n' % os.path.join(self.dir, 'real.o')).encode()
        contents, offsets = archive_with_map([('a.ir', a_ir)], [('ir_func', 0)])
        write_bytes(self.dir, 'libcut.a', contents[:offsets[0] + 10])
        r = self.link(*self.plugin(), status=1, inputs=('main.o', 'libcut.a'))
        self.assertIn('tarq: libcut.a: error adding symbols: malformed archive', r.stderr)
        self.assertFalse([l for l in r.log if 'offset %d' % offsets[0] in l], r.log)

    def test_option_without_plugin(self):
        r = self.link('-plugin-opt', 'x', status=1)
        self.assertTrue(r.stderr.startswith('tarq: '), r.stderr)


if __name__ == '__main__':
    unittest.main()
