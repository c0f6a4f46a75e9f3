#!/usr/bin/env python3
"""Program-property notes (.note.gnu.property) merged over a link's inputs:
the AArch64 feature bits (BTI, PAC) are ANDed, an input without a note
clears them all, and the output carries one note or none, as ld.lld's does
for the same objects; stack-size and no-copy-on-protected notes written by
hand merge by maximum and by presence."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')

FLAGS = {
    'bti+pac': ['-mbranch-protection=bti+pac-ret'],
    'bti': ['-mbranch-protection=bti'],
    'pac': ['-mbranch-protection=pac-ret'],
    'none': [],
}


def notes(path):
    """The property lines llvm-readelf prints, and how many notes there are."""
    r = tt.check([tt.LLVM_READELF, '-n', path])
    if 'warning' in r.stderr:
        raise AssertionError('llvm-readelf warns about %s:\n%s' % (path, r.stderr))
    lines = []
    for l in r.stdout.splitlines():
        l = l.strip()
        if l.startswith('Properties:'):
            l = l[len('Properties:'):].strip()
        if l.startswith(('aarch64 feature', 'stack size', 'no copy on protected')):
            lines.append(l)
    return lines, r.stdout.count('NT_GNU_PROPERTY_TYPE_0')


def property_note(stack=None, no_copy=False):
    """Assembly of a 64-bit property note."""
    props = []
    if stack is not None:
        props.append('.word 1\n.word 8\n.quad %d\n' % stack)
    if no_copy:
        props.append('.word 2\n.word 0\n')
    body = ''.join(props)
    size = (16 if stack is not None else 0) + (8 if no_copy else 0)
    return ('.section .note.gnu.property,"a",@note\n.p2align 3\n.word 4\n.word %d\n.word 5\n.asciz "GNU"\n%s'
            '.text\n.globl f%%d\nf%%d: ret\n' % (size, body))


class PropertyNotes(unittest.TestCase):
    def setUp(self):
        self.tmp = tt.tempdir()
        self.d = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def link_pair(self, objs):
        ours = os.path.join(self.d, 'ours.so')
        ref = os.path.join(self.d, 'ref.so')
        r = tt.run([tt.TARQ, '-shared', '-o', ours] + objs, env=ENV)
        self.assertEqual(r.returncode, 0, r.stderr)
        tt.check([tt.LD_LLD, '-shared', '-o', ref] + objs)
        return ours, ref

    def compile(self, name, kind):
        src = tt.write_file(self.d, name + '.c', 'int %s(int x) { return x + 1; }\n' % name)
        obj = os.path.join(self.d, name + '.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fPIC', '-O1', '-c', src, '-o', obj] + FLAGS[kind])
        return obj

    def test_feature_bits(self):
        rows = [
            (('bti+pac', 'bti+pac'), ['aarch64 feature: BTI, PAC']),
            (('bti', 'bti+pac'), ['aarch64 feature: BTI']),
            (('pac', 'bti+pac'), ['aarch64 feature: PAC']),
            (('bti', 'pac'), []),
            (('bti+pac', 'none'), []),
            (('none', 'bti'), []),
            (('bti',), ['aarch64 feature: BTI']),
        ]
        for kinds, expected in rows:
            with self.subTest(kinds=kinds):
                objs = [self.compile('f%d' % i, k) for i, k in enumerate(kinds)]
                ours, ref = self.link_pair(objs)
                lines, count = notes(ours)
                self.assertEqual(lines, expected)
                self.assertEqual(count, 1 if expected else 0)
                self.assertEqual((lines, count), notes(ref))

    def test_generic_properties(self):
        rows = [
            # stack sizes and no-copy marks of the inputs -> what the note says
            (((0x1000, False), (0x4000, False)), ['stack size: 0x4000']),
            (((0x4000, False), (0x1000, False)), ['stack size: 0x4000']),
            (((None, True), (0x2000, False)), ['stack size: 0x2000', 'no copy on protected']),
        ]
        for inputs, expected in rows:
            with self.subTest(inputs=inputs):
                objs = []
                for i, (stack, no_copy) in enumerate(inputs):
                    src = tt.write_file(self.d, 'p%d.s' % i, property_note(stack, no_copy).replace('%d', str(i)))
                    obj = os.path.join(self.d, 'p%d.o' % i)
                    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
                    objs.append(obj)
                out = os.path.join(self.d, 'g.so')
                r = tt.run([tt.TARQ, '-shared', '-o', out] + objs, env=ENV)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines, count = notes(out)
                self.assertEqual(lines, expected)
                self.assertEqual(count, 1)

    def test_map_reports_updated_stack_size(self):
        # The merged value differs from one of the two inputs' in either
        # order, so the map file shows the update both ways.
        for order in ((0x1000, 0x4000), (0x4000, 0x1000)):
            with self.subTest(order=order):
                objs = []
                for i, stack in enumerate(order):
                    src = tt.write_file(self.d, 'm%d.s' % i, property_note(stack).replace('%d', str(i)))
                    obj = os.path.join(self.d, 'm%d.o' % i)
                    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
                    objs.append(obj)
                out, mapfile = os.path.join(self.d, 'm.so'), os.path.join(self.d, 'm.map')
                r = tt.run([tt.TARQ, '-shared', '-Map', mapfile, '-o', out] + objs, env=ENV)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(mapfile) as f:
                    updated = [l for l in f if l.startswith('Updated property')]
                self.assertEqual(len(updated), 1, updated)
                self.assertIn('(0x4000) to merge', updated[0])
                self.assertEqual(notes(out), (['stack size: 0x4000'], 1))

    def test_corrupt_feature_note(self):
        # A feature property of 8 bytes instead of 4 is an error, reported
        # once per input, and an error ends the link: no output is left.
        corrupt = tt.write_file(self.d, 'bad.s', '.section .note.gnu.property,"a",@note\n.p2align 3\n'
                                '.word 4\n.word 16\n.word 5\n.asciz "GNU"\n.word 0xc0000000\n.word 8\n'
                                '.quad 3\n.text\n.globl bad\nbad: ret\n')
        bad = os.path.join(self.d, 'bad.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', corrupt, '-o', bad])
        good = self.compile('good', 'bti+pac')
        for objs in ([good, bad], [bad, good], [bad]):
            with self.subTest(objs=[os.path.basename(o) for o in objs]):
                out = os.path.join(self.d, 'c.so')
                r = tt.run([tt.TARQ, '-shared', '-o', out] + objs, env=ENV)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stderr.count('corrupt AArch64 used size: 0x8'), 1, r.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == '__main__':
    unittest.main()
