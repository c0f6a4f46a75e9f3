"""Objects of a machine without a back end of its own (RISC-V from clang)
are read through the generic ELF vectors.  Linking one with relocations
fails with one "Relocations in generic ELF" message per relocated section
(lower case for ELFCLASS32), naming e_machine in decimal, and the
wrong-format error; one without relocations is added to the link by the ELF
symbol reader, its symbols and contents reaching the output.  The vectors
make PLT symbols with the ELF routine, which finds none in an object.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []

WITH_RELOCS = '''extern int ext(int);
int data = 5;
int *ptr = &data;
int g(int x) { return ext(x) + data; }
'''
WITHOUT_RELOCS = 'int plain_value = 0x5eed;\n'


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def tarq(*args):
    return subprocess.run([tt.TARQ] + list(args), capture_output=True, text=True, errors='replace', env=ENV,
                          timeout=300)


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'rv.c', WITH_RELOCS)
        src0 = tt.write_file(d, 'rv0.c', WITHOUT_RELOCS)
        for target, word in (('riscv64-linux-gnu', 'Relocations'), ('riscv32-linux-gnu', 'relocations')):
            obj = os.path.join(d, target + '.o')
            tt.check([tt.CLANG, '--target=' + target, '-c', src, '-o', obj])
            relocated = [l for l in tt.check([tt.LLVM_READELF, '-S', '-W', obj]).stdout.splitlines()
                         if re.search(r'\] \.rela?\.', l)]
            if len(relocated) < 2:
                fail('%s: the reference object has %d relocation sections' % (target, len(relocated)))
            # The ELF routine makes the PLT symbols: none for an object.
            r = subprocess.run([DUMP, '--plt', obj], capture_output=True, text=True, env=ENV)
            if r.returncode != 0 or r.stdout or r.stderr:
                fail('%s: PLT symbols of an object: status %d\n%s%s' % (target, r.returncode, r.stdout, r.stderr))
            r = tarq('-o', os.path.join(d, 'out'), obj)
            said = re.findall(r'^(?:\S*/)?tarq: %s: %s in generic ELF \(EM: 243\)$' % (re.escape(obj), word),
                              r.stderr, re.M)
            if r.returncode != 1 or len(said) != len(relocated):
                fail('%s: status %d, %d messages for %d relocation sections:\n%s' %
                     (target, r.returncode, len(said), len(relocated), r.stderr))
            if not re.search(r'%s: error adding symbols: file in wrong format$' % re.escape(obj), r.stderr, re.M):
                fail('%s: no wrong-format error:\n%s' % (target, r.stderr))

            obj0 = os.path.join(d, target + '-0.o')
            tt.check([tt.CLANG, '--target=' + target, '-c', src0, '-o', obj0])
            out = os.path.join(d, target + '.out')
            r = tarq('--accept-unknown-input-arch', '-e', '0', '-o', out, obj0)
            if r.returncode != 0 or 'rror' in r.stderr:
                fail('%s without relocations: status %d\n%s' % (target, r.returncode, r.stderr))
                continue
            value = tt.symbol_address(out, 'plain_value')
            data = tt.check([tt.LLVM_OBJDUMP, '-s', '-j', '.sdata', out]).stdout  # RISC-V's small data
            if value is None or 'ed5e0000' not in data.replace(' ', ''):
                fail('%s without relocations: plain_value or its contents missing:\n%s' % (target, data))

    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
