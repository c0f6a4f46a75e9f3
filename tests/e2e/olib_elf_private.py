"""The ELF private-data dump (olib_dump --private: program headers, dynamic
section, version definitions and references) and the full symbol form with
its version column (olib_dump --dynsyms) of a shared object and an
executable linked by ld.lld, compared field by field with llvm-readelf on
the same files.  Version hashes are checked against the System V ELF hash
of the names, computed here.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elf_hash import sysv_hash as elf_hash

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')
failures = []

LIB_SOURCE = r'''
int printf(const char *, ...);
int shared_fn(int x) { printf("%d\n", x); return x; }
int old_impl(int x) { return x + 1; }
__asm__(".symver old_impl, newer_fn@V1");
'''
VERSION_SCRIPT = '''V1 { global: shared_fn; newer_fn; local: *; };
V2 { global: other; } V1;
'''
# A second library whose two versions the executable needs too: its needs
# then hold versions of two files, one with two entries.
OTHER_SOURCE = '''int first_fn(int x) { return x; }
int second_fn(int x) { return x + 2; }
'''
OTHER_SCRIPT = '''W1 { global: first_fn; local: *; };
W2 { global: second_fn; } W1;
'''
MAIN_SOURCE = '''int shared_fn(int), first_fn(int), second_fn(int);
void _start(void) { shared_fn(1); first_fn(2); second_fn(3); }
'''
TYPES = {'RELRO': 'GNU_RELRO', 'EH_FRAME': 'GNU_EH_FRAME', 'STACK': 'GNU_STACK'}


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def reference_phdrs(path):
    rows = []
    for line in tt.check([tt.LLVM_READELF, '-l', '-W', path]).stdout.splitlines():
        m = re.match(r'\s+([A-Z_]+)\s+(0x\S+) (0x\S+) (0x\S+) (0x\S+) (0x\S+) ([RWE ]{3}) (0x\S+)$', line)
        if m:
            flags = ''.join(c if c in m.group(7) else '-' for c in 'RWE').lower().replace('e', 'x')
            # An alignment of 0 prints as 2**0.
            align = max(int(m.group(8), 16), 1)
            rows.append((m.group(1),) + tuple(int(m.group(i), 16) for i in range(2, 7)) + (flags, align))
    return rows


def our_phdrs(text):
    rows = []
    pat = re.compile(r'^\s*(\S+) off    0x(\S+) vaddr 0x(\S+) paddr 0x(\S+) align 2\*\*(\d+)\n'
                     r'\s+filesz 0x(\S+) memsz 0x(\S+) flags (\S{3})$', re.M)
    for m in pat.finditer(text):
        rows.append((TYPES.get(m.group(1), m.group(1)), int(m.group(2), 16), int(m.group(3), 16),
                     int(m.group(4), 16), int(m.group(6), 16), int(m.group(7), 16), m.group(8),
                     1 << int(m.group(5))))
    return rows


def reference_dynamic(path):
    rows = []
    for line in tt.check([tt.LLVM_READELF, '-d', path]).stdout.splitlines():
        m = re.match(r'\s+0x[0-9a-f]+ \((\w+)\)\s+(.*)$', line)
        # FLAGS and FLAGS_1 are shown decoded by the reference.
        if not m or m.group(1) in ('NULL', 'FLAGS', 'FLAGS_1'):
            continue
        value = m.group(2)
        s = re.search(r'\[(.*)\]$', value)
        if s:
            value = s.group(1)
        elif value in ('RELA', 'REL'):
            value = 7 if value == 'RELA' else 17
        elif value.endswith('(bytes)'):
            value = int(value.split()[0])
        else:
            value = int(value, 0)
        rows.append((m.group(1), value))
    return rows


def our_dynamic(text):
    section = text.split('\nDynamic Section:\n', 1)
    if len(section) < 2:
        return []
    rows = []
    for line in section[1].split('\n\n', 1)[0].splitlines():
        m = re.match(r'  (\S+)\s+(\S*)$', line)
        if not m:
            break
        value = m.group(2)
        if m.group(1) not in ('FLAGS', 'FLAGS_1'):
            rows.append((m.group(1), int(value, 16) if value.startswith('0x') else value))
    return rows


def check_versions(path, text):
    ref = tt.check([tt.LLVM_READELF, '-V', path]).stdout
    want_defs = [(int(i), 1 if f == 'BASE' else 0, n) for f, i, n in
                 re.findall(r'Flags: (\w+)\s+Index: (\d+)\s+Cnt: \d+\s+Name: (\S+)', ref)]
    got_defs = []
    for ndx, flags, hsh, name in re.findall(r'^(\d+) 0x([0-9a-f]{2}) 0x([0-9a-f]{8}) (\S+)$', text, re.M):
        got_defs.append((int(ndx), int(flags, 16), name))
        if int(hsh, 16) != elf_hash(name):
            fail('%s: hash of version %s is %s' % (path, name, hsh))
    if got_defs != want_defs:
        fail('%s: version definitions %s, llvm-readelf %s' % (path, got_defs, want_defs))
    want_needs = []
    for block in re.split(r'\n(?=  0x[0-9a-f]+: Version:)', ref.split("'.gnu.version_r'", 1)[-1])[1:]:
        f = re.search(r'File: (\S+)', block).group(1)
        for name, flags, other in re.findall(r'Name: (\S+)\s+Flags: (\w+)\s+Version: (\d+)', block):
            want_needs.append((f, name, 0 if flags == 'none' else flags, int(other)))
    got_needs = []
    for block in re.split(r'\n(?=  required from )', text.split('\nVersion References:\n', 1)[-1])[:]:
        f = re.match(r'  required from (\S+):', block)
        if not f:
            continue
        for hsh, flags, other, name in re.findall(r'^    0x([0-9a-f]{8}) 0x([0-9a-f]{2}) (\d+) (\S+)$', block, re.M):
            got_needs.append((f.group(1)[:], name, int(flags, 16), int(other)))
            if int(hsh, 16) != elf_hash(name):
                fail('%s: hash of needed version %s is %s' % (path, name, hsh))
    if got_needs != want_needs:
        fail('%s: version references %s, llvm-readelf %s' % (path, got_needs, want_needs))
    return len(want_defs) + len(want_needs)


def check_dynsyms(path):
    ref = {}
    for line in tt.check([tt.LLVM_READELF, '--dyn-syms', '-W', path]).stdout.splitlines():
        m = re.match(r'\s+\d+: [0-9a-f]+\s+\d+ \w+\s+\w+\s+\w+\s+\w+ (\S+?)(@@?)(\S+)$', line)
        if m:
            ref[m.group(1)] = (m.group(3), m.group(2) == '@' and 'UND' not in line)
    got = {}
    for line in tt.check([DUMP, '--dynsyms', path]).stdout.splitlines():
        m = re.match(r'^[0-9a-f]{16} .{7} (\S+)\t[0-9a-f]{16}(?:  (\S+)\s*| \((\S+)\)\s*)(\S+)$', line)
        if not m:
            fail('%s: unexpected symbol line %r' % (path, line))
            continue
        got[m.group(4)] = (m.group(2) or m.group(3), m.group(3) is not None)
    if got != ref or not ref:
        fail('%s: symbol versions %s, llvm-readelf %s' % (path, got, ref))
    return ref


def main():
    with tt.tempdir() as d:
        lib = os.path.join(d, 'libs.so')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fPIC', '-shared', '-fuse-ld=lld', '-nostdlib',
                  '-Wl,--version-script=' + tt.write_file(d, 'v.map', VERSION_SCRIPT),
                  '-Wl,-soname,libs.so.1,-rpath,/opt/somewhere', tt.write_file(d, 's.c', LIB_SOURCE),
                  '-L' + tt.AARCH64_LIBC_DIR, '-lc', '-o', lib])
        other = os.path.join(d, 'libt.so')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fPIC', '-shared', '-fuse-ld=lld', '-nostdlib',
                  '-Wl,--version-script=' + tt.write_file(d, 't.map', OTHER_SCRIPT), '-Wl,-soname,libt.so',
                  tt.write_file(d, 't.c', OTHER_SOURCE), '-o', other])
        exe = os.path.join(d, 'prog')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fuse-ld=lld', '-nostdlib',
                  '-Wl,--dynamic-linker=/lib/ld-linux-aarch64.so.1', tt.write_file(d, 'm.c', MAIN_SOURCE), lib,
                  other, '-o', exe])
        for path in (lib, exe):
            r = tt.run([DUMP, '--private', path])
            if r.returncode != 0:
                fail('%s: status %d %s' % (path, r.returncode, r.stderr))
                continue
            want, got = reference_phdrs(path), our_phdrs(r.stdout)
            if not want or got != want:
                fail('%s: program headers\n%s\nllvm-readelf\n%s' % (path, got, want))
            want, got = reference_dynamic(path), our_dynamic(r.stdout)
            if not want or got != want:
                fail('%s: dynamic section\n%s\nllvm-readelf\n%s' % (path, got, want))
            if check_versions(path, r.stdout) == 0:
                fail('%s: no versions compared' % path)
        syms = check_dynsyms(lib)
        if not any(hidden for _, hidden in syms.values()):
            fail('no hidden version among %s' % syms)
        if len({version for version, _ in check_dynsyms(exe).values()}) < 3:
            fail('the program needs fewer than three versions')

    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
