"""Every prefix and every single-bit flip of small objects and archives is
read through everything the object-file library reads (the code the object
and archive fuzz targets run), in one process per fixture under the
sanitizers: each copy must end in a clean refusal or a reading. The
fixtures cover both byte orders, compressed debug sections, section groups,
a shared library's dynamic symbols, relocations and symbol versions, a
build-id note, a core file's notes, and normal and thin archives with their
symbol maps.
"""
import os
import resource
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

READ_ALL = os.path.join(tt.BUILD_DIR, 'tests', 'olib_read_all')
LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')

CXX = r'''
template <class T> T twice(T x) { return x + x; }
inline int counter() { static int n; return ++n; }
__thread int tv = 3;
int use(int y) { return twice(y) + counter() + tv + twice<long>(y); }
'''


def main():
    tmp = tt.tempdir()
    d = tmp.name
    with open(os.path.join(d, 'x.cc'), 'w') as f:
        f.write(CXX)
    for name, flags in [('le_g.o', ['--target=aarch64-linux-gnu', '-g', '-gz=zlib', '-ffunction-sections']),
                        ('be.o', ['--target=aarch64_be-linux-gnu']),
                        ('pic.o', ['--target=aarch64-linux-gnu', '-fPIC'])]:
        tt.check([tt.CLANG, '-c', '-O1', 'x.cc', '-o', name] + flags, cwd=d)
    with open(os.path.join(d, 'lib.map'), 'w') as f:
        f.write('LIB_1 { global: _Z3usei; local: *; };\nLIB_2 { global: tv; } LIB_1;\n')
    tt.check([tt.LD_LLD, '-shared', '--build-id=md5', '--version-script=lib.map', 'pic.o', '-o', 'lib.so'], cwd=d)
    # A core file of a crashing program: under a 2 KiB limit qemu writes
    # its headers and notes (the process's registers, name and auxiliary
    # vector) and leaves out the memory.
    with open(os.path.join(d, 'crash.s'), 'w') as f:
        f.write('.globl _start\n_start:\n mov x1, #0\n str x0, [x1]\n')
    tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', 'crash.s', '-o', 'crash.o'], cwd=d)
    tt.check([tt.LD_LLD, '-static', 'crash.o', '-o', 'crash'], cwd=d)
    subprocess.run([tt.QEMU, '-s', '65536', './crash'], cwd=d, capture_output=True,
                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (2048, 2048)))
    dumped = [f for f in os.listdir(d) if f.startswith('qemu_crash') and f.endswith('.core')]
    if len(dumped) != 1:
        sys.exit('FAIL: qemu wrote no core file of the crashing program: %s' % sorted(os.listdir(d)))
    os.rename(os.path.join(d, dumped[0]), os.path.join(d, 'crash.core'))
    for n in ['a', 'b']:
        with open(os.path.join(d, n + '.s'), 'w') as f:
            f.write('.text\n.globl %s_fn\n%s_fn:\n bl other\n ret\n.data\n.globl %s_var\n%s_var: .word 1\n' %
                    (n, n, n, n))
        tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', n + '.s', '-o', n + '.o'], cwd=d)
    tt.check([LLVM_AR, 'rc', 'lib.a', 'a.o', 'b.o'], cwd=d)
    tt.check([LLVM_AR, 'rcT', 'thin.a', 'a.o', 'b.o'], cwd=d)

    failures = 0
    for kind, name in [('object', 'le_g.o'), ('object', 'be.o'), ('object', 'lib.so'),
                       ('core', 'crash.core'), ('archive', 'lib.a'), ('archive', 'thin.a')]:
        r = subprocess.run([READ_ALL, 'flips', kind, name], cwd=d, capture_output=True, text=True, env=ENV,
                           timeout=1800)
        if r.returncode != 0 or 'flips' not in r.stdout or 'ERROR' in r.stderr or 'runtime error' in r.stderr:
            print('FAIL: %s: status %d\n%s%s' % (name, r.returncode, r.stdout, r.stderr[-3000:]))
            failures += 1
        else:
            print(name + ': ' + r.stdout.strip())
    if failures:
        sys.exit(1)
    print('ok')


main()
