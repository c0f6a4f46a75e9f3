#!/usr/bin/env python3
"""The library names the PLT entries of linked AArch64 outputs "name@plt",
as llvm-objdump -d labels them: dynamic executables, PIEs and shared
objects linked by ld.lld with the plain, BTI and PAC PLT forms (the PLT
type is found again from the output's dynamic tags).  Cut and corrupted
copies of an output end cleanly."""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')

LIB = r'''
int counter;
int helper(int x) { return x + counter; }
'''
MAIN = r'''
extern int helper(int);
extern int counter;
extern int other(int);
int weakly(int) __attribute__((weak));
int main(void) { return helper(1) + other(2) + (weakly ? weakly(3) : 0) + counter; }
'''
SHARED = r'''
extern int helper(int);
extern int far_away(long);
int entry(int x) { return helper(x) + far_away(x) + helper(x + 1); }
'''

# (row, kind, objects' branch protection, extra ld.lld options).  BTI rows
# are position-dependent executables only: ld.lld gives the entries of a
# PIE or shared object a landing pad too, where this library keeps the
# plain entry there (reached only through its GOT slot).
ROWS = [
    ('pde', 'exe', 'none', []),
    ('pie', 'pie', 'none', []),
    ('shared', 'shared', 'none', []),
    ('pde-bti', 'exe', 'bti', []),
    ('pde-force-bti', 'exe', 'none', ['-z', 'force-bti']),
    ('pde-pac', 'exe', 'none', ['-z', 'pac-plt']),
    ('pie-pac', 'pie', 'none', ['-z', 'pac-plt']),
    ('shared-pac', 'shared', 'none', ['-z', 'pac-plt']),
    ('pde-bti-pac', 'exe', 'bti', ['-z', 'pac-plt']),
]


def compile_c(d, name, text, pic, protection='none'):
    src = tt.write_file(d, name + '.c', text)
    obj = os.path.join(d, '%s-%s-%s.o' % (name, 'pic' if pic else 'pdc', protection))
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-mbranch-protection=' + protection,
              '-fPIC' if pic else '-fno-pic', '-c', src, '-o', obj])
    return obj


def llvm_objdump_plt_labels(path):
    out = tt.check([tt.LLVM_OBJDUMP, '-d', path]).stdout
    return sorted((int(a, 16), n) for a, n in re.findall(r'^([0-9a-f]+) <([^>]+@plt)>:', out, re.M))


def our_plt_symbols(path):
    r = tt.run([DUMP, '--plt', path])
    assert r.returncode == 0, 'olib_dump --plt %s failed: %s' % (path, r.stderr)
    return sorted((int(a, 16), n) for a, n in re.findall(r'^P ([0-9a-f]+) (\S+)$', r.stdout, re.M))


def link(d, row, kind, protection, extra):
    libso = os.path.join(d, 'libhelper.so')
    out = os.path.join(d, row)
    if kind == 'shared':
        cmd = [tt.LD_LLD, '-shared', '-o', out, compile_c(d, 'shared', SHARED, True, protection), libso]
    else:
        main = compile_c(d, 'main', MAIN, kind == 'pie', protection)
        cmd = [tt.LD_LLD, '-pie' if kind == 'pie' else '-no-pie', '-e', 'main', '-o', out, main, libso,
               os.path.join(d, 'libother.so')]
    tt.check(cmd + extra)
    return out


def hostile_copies(path, d):
    """Prefixes of the output and copies whose .rela.plt header lies."""
    data = open(path, 'rb').read()
    copies = [data[:n] for n in range(0, len(data), max(1, len(data) // 40))]
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shnum, shstrndx = struct.unpack_from('<HH', data, 0x3c)
    str_off, = struct.unpack_from('<Q', data, shoff + shstrndx * 64 + 0x18)
    for i in range(shnum):
        hdr = shoff + i * 64
        name_off, = struct.unpack_from('<I', data, hdr)
        if data[str_off + name_off:str_off + name_off + 10] != b'.rela.plt\0':
            continue
        for field, value in ((0x20, 0xffffffffffff), (0x38, 0), (0x38, 7), (0x18, len(data) - 8)):
            copy = bytearray(data)
            struct.pack_into('<Q', copy, hdr + field, value)
            copies.append(bytes(copy))
    assert len(copies) > 40, 'no .rela.plt header found in %s' % path
    for n, bytes_ in enumerate(copies):
        p = os.path.join(d, 'hostile-%d' % n)
        with open(p, 'wb') as f:
            f.write(bytes_)
        r = tt.run([DUMP, '--plt', p], errors='replace')
        assert r.returncode in (0, 1) and 'Sanitizer' not in r.stderr, (
            'copy %d of %s: status %d\n%s' % (n, path, r.returncode, r.stderr[-2000:]))


def main():
    with tt.tempdir() as d:
        lib = compile_c(d, 'lib', LIB, True)
        tt.check([tt.LD_LLD, '-shared', '-soname', 'libhelper.so', '-o', os.path.join(d, 'libhelper.so'), lib])
        other = compile_c(d, 'other', 'int other(int x) { return -x; }\n', True)
        tt.check([tt.LD_LLD, '-shared', '-o', os.path.join(d, 'libother.so'), other])
        failures = []
        for row, kind, protection, extra in ROWS:
            out = link(d, row, kind, protection, extra)
            want = llvm_objdump_plt_labels(out)
            got = our_plt_symbols(out)
            if not want:
                failures.append('%s: llvm-objdump labelled no PLT entry' % row)
            elif got != want:
                failures.append('%s: ours %s, llvm-objdump %s' % (row, got, want))
        # A relocatable object has no PLT symbols.
        got = our_plt_symbols(compile_c(d, 'main', MAIN, False))
        if got:
            failures.append('object: PLT symbols %s' % got)
        assert not failures, '\n'.join(failures)
        hostile_copies(os.path.join(d, 'pde-bti'), d)
    print('PLT symbols ok')


main()
