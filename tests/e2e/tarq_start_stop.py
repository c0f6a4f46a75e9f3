#!/usr/bin/env python3
"""tarq defines __start_NAME and __stop_NAME for input sections whose names
are C identifiers, when something refers to them: the names beginning with
a letter of either case, an underscore or a digit, spread over objects and
an archive member loaded before them, get the addresses ld.lld gives; names
with other characters get none."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')
tempdir = tt.lasting_tempdir


def section_addresses(path):
    """{name: (address, size)} of the output sections of PATH."""
    out = tt.check([tt.LLVM_READELF, '-S', '--wide', path]).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r'\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)', line)
        if m:
            found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return found


def data_section(name, words):
    return '.section "%s","aw"\n' % name + ''.join('.quad %d\n' % w for w in words)


# (section name, the object that holds it, whether its symbols are defined).
ROWS = [
    ('lower', 'a', True),
    ('Upper', 'a', True),
    ('_under', 'b', True),
    ('mixed_9', 'b', True),
    # ld.lld wants a letter or underscore first; tarq takes a digit too.
    ('9lives', 'a', True),
    ('shared', 'a', True),
    ('shared', 'member', True),
    ('only_in_member', 'member', True),
    ('dot.name', 'a', False),
    ('.text.hot', 'b', False),
]


class StartStop(unittest.TestCase):
    def test_identifier_sections_get_start_and_stop(self):
        d = tempdir()
        names = sorted({n for n, _, _ in ROWS})
        refs = ''.join('.weak __start_%s\n.weak __stop_%s\n' % (n, n) for n in names)
        refs += '.section .data.refs,"aw"\n' + ''.join(
            '.quad __start_%s\n.quad __stop_%s\n' % (n, n) for n in names)
        sources = {'main': '.text\n.globl _start\n_start:\n  bl member_fn\n  ret\n' + refs}
        for i, (name, holder, _) in enumerate(ROWS):
            sources[holder] = sources.get(holder, '') + data_section(name, [i, i + 100])
        sources['member'] += '.text\n.globl member_fn\nmember_fn:\n  ret\n'
        objs = {}
        for stem, text in sources.items():
            r, objs[stem] = tt.kiv_assemble(text, d, stem)
            self.assertEqual(r.returncode, 0, r.stderr)
        lib = os.path.join(d, 'libm.a')
        tt.check([LLVM_AR, 'rc', lib, objs['member']])
        inputs = [objs['main'], lib, objs['a'], objs['b']]
        ours, twin = os.path.join(d, 'ours'), os.path.join(d, 'twin')
        r = tt.run([tt.TARQ, '-static', '-o', ours] + inputs)
        self.assertEqual(r.returncode, 0, r.stderr)
        tt.check([tt.LD_LLD, '-static', '-o', twin] + inputs)
        got = dict(tt.symbol_list(ours))
        want = dict(tt.symbol_list(twin))
        ours_at, twin_at = section_addresses(ours), section_addresses(twin)
        checked = 0
        for name, _, defined in ROWS:
            with self.subTest(name):
                start, stop = got.get('__start_' + name), got.get('__stop_' + name)
                if not defined:
                    self.assertEqual((start, stop), (None, None))
                    continue
                # The two linkers lay the sections out differently: the
                # symbols are compared as the section's start and size.
                self.assertEqual(start, ours_at[name][0])
                self.assertEqual(stop - start, ours_at[name][1])
                if name[0].isdigit():
                    continue
                self.assertEqual(want['__start_' + name], twin_at[name][0])
                self.assertEqual(stop - start, want['__stop_' + name] - want['__start_' + name])
                checked += 1
        self.assertGreaterEqual(checked, 6)


if __name__ == '__main__':
    unittest.main()
