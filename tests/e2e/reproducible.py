"""The same inputs give the same output bytes: assembling twice, assembling
from another working directory (the sources copied under the same relative
names), and linking the objects twice and in the other directory: a static
program, a shared object and a position-independent program linked against
it, each with its map file. Debugging information records the directory it
was made in, so the run with -g maps each directory to one name with
--debug-prefix-map.
"""
import filecmp
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')

C_SOURCE = r'''
struct pair { int a; long b; };
static struct pair table[4] = {{1, 2}, {3, 4}};
__thread int tls_counter = 7;
int common_value;
static int twice(int x) { return x + x; }
int use(int y) { tls_counter += twice(y); return table[y & 3].a + table[1].b + common_value; }
'''

START = '''.text
.globl _start
_start:
 mov x0, #1
 bl use
 mov x8, #93
 svc #0
.data
.balign 8
ptr: .xword use, table_end
table_end: .word 0
'''


def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True, env=ENV)
    if r.returncode != 0:
        sys.exit('FAIL: %s in %s: %s' % (' '.join(cmd), cwd, r.stderr))


def main():
    tmp = tt.tempdir()
    first = os.path.join(tmp.name, 'first')
    second = os.path.join(tmp.name, 'elsewhere', 'second')
    os.makedirs(first)
    with open(os.path.join(first, 'c.c'), 'w') as f:
        f.write(C_SOURCE)
    # Without -g: a compiler's debugging directives name the directory it
    # ran in, which the copy elsewhere would keep and the first would map.
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-S', '-O1', '-fno-addrsig', 'c.c', '-o', 'use.s'], cwd=first)
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-S', '-O1', '-fno-addrsig', '-fPIC', 'c.c', '-o', 'use.pic.s'],
             cwd=first)
    with open(os.path.join(first, 'start.s'), 'w') as f:
        f.write(START)
    os.makedirs(os.path.join(second))
    for name in ['use.s', 'use.pic.s', 'start.s']:
        shutil.copy(os.path.join(first, name), os.path.join(second, name))

    outputs = ['use.o', 'use.pic.o', 'start.o', 'use.g.o', 'use.pic.g.o', 'start.g.o', 'prog', 'prog.map',
               'libuse.so', 'libuse.map', 'dprog', 'dprog.map']

    def build(cwd):
        for src in ['use', 'use.pic', 'start']:
            run([tt.KIV, src + '.s', '-o', src + '.o'], cwd)
            run([tt.KIV, '-g', '--debug-prefix-map=%s=/src' % cwd, src + '.s', '-o', src + '.g.o'], cwd)
        run([tt.TARQ, 'start.o', 'use.o', '-o', 'prog', '-Map', 'prog.map'], cwd)
        run([tt.TARQ, '-shared', '-soname', 'libuse.so', 'use.pic.o', '-o', 'libuse.so', '-Map', 'libuse.map'], cwd)
        run([tt.TARQ, '-pie', '--dynamic-linker', '/lib/ld-linux-aarch64.so.1', 'start.o', 'libuse.so',
             '-o', 'dprog', '-Map', 'dprog.map'], cwd)

    build(first)
    earlier = os.path.join(tmp.name, 'earlier')
    os.makedirs(earlier)
    for out in outputs:
        shutil.move(os.path.join(first, out), os.path.join(earlier, out))
    build(first)
    build(second)
    failures = 0
    for row, other in [('twice', earlier), ('another directory', second)]:
        for out in outputs:
            a = os.path.join(first, out)
            b = os.path.join(other, out)
            if os.path.getsize(a) == 0 or not filecmp.cmp(a, b, shallow=False):
                print('FAIL: %s: %s differs' % (row, out))
                failures += 1
    if failures:
        sys.exit(1)
    print('ok')


main()
