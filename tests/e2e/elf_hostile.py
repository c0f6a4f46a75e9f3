"""Hostile ELF input: every prefix of valid objects, and copies with each
4-byte word replaced by hostile values (sizes, offsets, counts, string
indices and section links among them), are read through the whole listing
of the test dumper in one process; each ends in a clean failure or a
listing, never in a crash (the suite runs under the sanitizers).  A
truncated file on the command line gives a message and status 1."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')

CPP = '''
extern "C" int printf(const char *, ...);
template <class T> T twice(T x) { return x + x; }
inline int counter() { static int n; return ++n; }
__thread int tv = 3;
int use(int y) { printf("%d", twice(y) + counter() + tv); return twice<long>(y); }
'''

with tt.tempdir() as d:
    src = os.path.join(d, 'h.cc')
    with open(src, 'w') as f:
        f.write(CPP)
    objects = []
    for name, flags in [('lp64', ['--target=aarch64-linux-gnu', '-ffunction-sections', '-g', '-gz=zlib']),
                        ('be', ['--target=aarch64_be-linux-gnu', '-ffunction-sections'])]:
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '-c', '-O0', src, '-o', obj] + flags)
        objects.append(obj)
    asm = os.path.join(d, 'ilp32.s')
    with open(asm, 'w') as f:
        f.write('f: adrp x0, d\n ldr w0, [x0, :lo12:d]\n bl f\n .data\nd: .word f\n')
    obj = os.path.join(d, 'ilp32.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=aarch64-linux-gnu_ilp32', asm, '-o', obj])
    objects.append(obj)
    # An object-attribute section, parsed while the object is recognised.
    asm = os.path.join(d, 'attrs.s')
    with open(asm, 'w') as f:
        f.write('.gnu_attribute 4,1\n.gnu_attribute 5,"five"\n.gnu_attribute 32,1,"gnu"\n'
                '.gnu_attribute 300,2\n.gnu_attribute 301,"x"\nf: ret\n')
    obj = os.path.join(d, 'attrs.o')
    tt.check([tt.KIV, '-o', obj, asm])
    objects.append(obj)

    for obj in objects:
        r = tt.run([DUMP, '--hostile', obj])
        assert r.returncode == 0, (obj, r.returncode, r.stderr[-2000:])
        runs, listed = (int(x) for x in r.stdout.split()[0:3:2])
        assert runs > 1000 and 0 < listed < runs, (obj, r.stdout)

    data = open(objects[0], 'rb').read()
    cut = os.path.join(d, 'cut.o')
    with open(cut, 'wb') as f:
        f.write(data[:len(data) // 2])
    r = tt.run([DUMP, cut])
    assert r.returncode == 1 and 'olib_dump' in r.stderr, (r.returncode, r.stderr)
print('elf hostile ok')
