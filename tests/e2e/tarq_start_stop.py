#!/usr/bin/env python3
"""tarq defines __start_NAME and __stop_NAME for input sections whose names
are C identifiers, when something refers to them: the names beginning with
a letter of either case, an underscore or a digit, spread over objects and
an archive member loaded before them, get the addresses ld.lld gives; names
with other characters get none. In a shared library whose start/stop
symbols are made hidden or internal they stay out of .dynsym."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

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


# A library that walks its own section through its start and stop symbols,
# and a program that calls it.
TABLE_LIBRARY = """struct entry { int v; };
#define ENTRY(n, x) __attribute__((used, section("tab"))) static const struct entry n = {x};
ENTRY(e1, 3) ENTRY(e2, 5) ENTRY(e3, 7)
extern const struct entry __start_tab[], __stop_tab[];
int table_sum(void) {
  int s = 0;
  for (const struct entry *e = __start_tab; e < __stop_tab; e++) s = s * 10 + e->v;
  return s;
}
"""
TABLE_PROGRAM = """#include <stdio.h>
int table_sum(void);
int main(void) { printf("%d\\n", table_sum()); return 0; }
"""


class HiddenStartStop(unittest.TestCase):
    def test_hidden_start_stop_symbols_stay_out_of_dynsym(self):
        d = tempdir()
        objs = {}
        for stem, text, pic in (('tablib', TABLE_LIBRARY, '-fPIC'), ('tabmain', TABLE_PROGRAM, '-fPIE')):
            src = tt.write_file(d, stem + '.c', text)
            objs[stem] = os.path.join(d, stem + '.o')
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', pic, '-O1', '-c', src, '-o', objs[stem]])
        for visibility in ('hidden', 'internal'):
            with self.subTest(visibility=visibility):
                runs = {}
                for linker in ('tarq', 'lld'):
                    folder = os.path.join(d, visibility + '-' + linker)
                    os.makedirs(folder, exist_ok=True)
                    lib = os.path.join(folder, 'libtab.so')
                    shared = [tt.TARQ if linker == 'tarq' else tt.LD_LLD, '-shared', '-z',
                              'start-stop-visibility=' + visibility, '-o', lib, objs['tablib']]
                    r = tt.run(shared)
                    self.assertEqual((r.returncode, r.stderr), (0, ''), linker)
                    if linker == 'tarq':
                        r = tt.run([tt.LLVM_READELF, '--dyn-syms', lib])
                        self.assertEqual((r.returncode, r.stderr), (0, ''))
                        self.assertNotRegex(r.stdout, r'__(start|stop)_tab')
                    # Our program is linked by tarq too, which reads the
                    # library back.
                    use = '-fuse-ld=' + (os.path.abspath(tt.TARQ) if linker == 'tarq' else 'lld')
                    prog = os.path.join(folder, 'tabmain')
                    r = tt.run([tt.CLANG, '--target=aarch64-linux-gnu', use, '-o', prog, objs['tabmain'], '-L', folder,
                                '-ltab'])
                    self.assertEqual((r.returncode, r.stderr), (0, ''), linker)
                    runs[linker] = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), '-E',
                                           'LD_LIBRARY_PATH=' + folder, prog])
                want, got = runs['lld'], runs['tarq']
                self.assertEqual(want.stdout, '357\n', want.stderr)
                self.assertEqual((got.returncode, got.stdout, got.stderr), (want.returncode, want.stdout, want.stderr))


# Weak section bounds of each visibility, read through the GOT (position-
# independent code): whatever the output, the linker defines them and
# fills their GOT words.
BOUNDS_CODE = """#define BOUNDS(sec, vis, a, b) \\
  __attribute__((used, section(#sec))) static const int sec##_1 = a; \\
  __attribute__((used, section(#sec))) static const int sec##_2 = b; \\
  extern const int __start_##sec[] __attribute__((weak, visibility(vis))); \\
  extern const int __stop_##sec[] __attribute__((weak, visibility(vis))); \\
  static int walk_##sec(void) { \\
    int s = 0; \\
    for (const int *p = __start_##sec; p < __stop_##sec; p++) s = s * 10 + *p; \\
    return s; \\
  }
BOUNDS(g_default, "default", 1, 2)
BOUNDS(g_protected, "protected", 3, 4)
BOUNDS(g_hidden, "hidden", 5, 6)
BOUNDS(g_internal, "internal", 7, 8)
int walk(int i) {
  switch (i) {
    case 0: return walk_g_default();
    case 1: return walk_g_protected();
    case 2: return walk_g_hidden();
    default: return walk_g_internal();
  }
}
"""
BOUNDS_MAIN = """#include <stdio.h>
int walk(int);
int main(void) { printf("%d %d %d %d\\n", walk(0), walk(1), walk(2), walk(3)); return 0; }
"""


class GotLoadedBounds(unittest.TestCase):
    def test_every_target_and_output_kind(self):
        failures = lp.kind_table(tempdir(), 'bounds', BOUNDS_CODE, BOUNDS_MAIN, '12 34 56 78\n')
        self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
