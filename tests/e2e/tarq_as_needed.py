#!/usr/bin/env python3
"""Shared libraries given under --as-needed: a library is recorded in
DT_NEEDED only when one of its definitions is used, and one that is not used
leaves nothing behind: none of its symbols, versions or names reaches the
output.  Each row links one program with tarq and with ld.lld (through
clang's driver; the libraries themselves are linked by ld.lld) and compares
the DT_NEEDED list, the dynamic symbols the libraries could contribute
(name, version, defined or not, binding), and the program's output under
qemu-aarch64."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

# name -> (source, version script or None, libraries it links against)
LIBS = {
    'needed': ('int a_func(int x) { return x + 1; }\n', 'NEED_1 { global: a_func; local: *; };', []),
    'unused': ('int nobody(void) { return 7; }\n', None, []),
    'dep': ('int dep_func(int x) { return x * 3; }\n', 'DEP_1 { global: dep_func; local: *; };', []),
    'user': ('int dep_func(int);\nint b_func(int x) { return dep_func(x) + 1; }\n', None, ['dep']),
    'weak': ('int weak_sym = 5;\nint weak_fn(void) { return 9; }\n',
             'W_1 { global: weak_sym; weak_fn; local: *; };', []),
    'dup': ('int dup_sym(void) { return 1; }\n', 'DUP_1 { global: dup_sym; local: *; };', []),
    'dup2': ('int dup_sym(void) { return 2; }\n', 'DUPTWO_1 { global: dup_sym; local: *; };', []),
    # Enough definitions to make the link's symbol table grow while it is read.
    'big': (''.join('int big_%d(void) { return %d; }\n' % (i, i) for i in range(6000)), None, []),
}
NAMES = ('a_func', 'nobody', 'dep_func', 'b_func', 'weak_sym', 'weak_fn', 'dup_sym')

MAIN = {
    'needed': 'int a_func(int);\nint main(void) { printf("%d\\n", a_func(1)); return 0; }\n',
    'unneeded': 'int main(void) { printf("none\\n"); return 0; }\n',
    'through': 'int b_func(int);\nint main(void) { printf("%d\\n", b_func(2)); return 0; }\n',
    'weak': ('extern int weak_sym __attribute__((weak));\nint weak_fn(void) __attribute__((weak));\n'
             'int main(void) { printf("%d %d\\n", &weak_sym != 0, weak_fn != 0); return 0; }\n'),
    'late': 'int late(void);\nint main(void) { printf("%d\\n", late()); return 0; }\n',
}
LATE_DEF = 'int dup_sym(void) { return 3; }\nint late(void) { return dup_sym(); }\n'
LATE_REF = 'int dup_sym(void);\nint late(void) { return dup_sym(); }\n'

# name, main program, link arguments after main.o, and what tarq must give
# where ld.lld differs: ld.lld decides whether a library is needed at the end
# of the link, so a reference made after the library was read still makes it
# needed (and exports its name); tarq decides when the library is read, and
# one found unneeded then is undone before later inputs come.
ROWS = [
    ('needed', 'needed', ['-Wl,--as-needed', '-lneeded', '-Wl,--no-as-needed']),
    ('unneeded', 'unneeded', ['-Wl,--as-needed', '-lunused', '-Wl,--no-as-needed']),
    ('unneeded, the symbol table grown by it', 'unneeded', ['-Wl,--as-needed', '-lbig', '-Wl,--no-as-needed']),
    ('needed through another library', 'through',
     ['-luser', '-Wl,--as-needed', '-ldep', '-Wl,--no-as-needed']),
    ('only weak references', 'weak', ['-Wl,--as-needed', '-lweak', '-Wl,--no-as-needed']),
    ('defined later by a regular object', 'late',
     ['-Wl,--as-needed', '-ldup', '-Wl,--no-as-needed', 'late_def.o'], (['libc.so.6'], [], 0, '3\n')),
    ('defined later by another library', 'late',
     ['-Wl,--as-needed', '-ldup', '-Wl,--no-as-needed', '-ldup2', 'late_ref.o'],
     (['libdup2.so', 'libc.so.6'], [('dup_sym@DUPTWO_1', False, 'GLOBAL')], 0, '2\n')),
]


def clang(args, d):
    return tt.run([tt.CLANG, '--target=aarch64-linux-gnu', '-O1'] + args, cwd=d, errors='replace')


def llvm_readelf(path, *options):
    r = tt.run([tt.LLVM_READELF, '--wide'] + list(options) + [path], errors='replace')
    assert r.returncode == 0 and 'warning' not in r.stderr, '%s: llvm-readelf %s\n%s' % (path, options, r.stderr)
    return r.stdout


def read_program(path):
    """The dynamic section, dynamic symbols and version sections of PATH
    from one llvm-readelf run (without a warning): (needed libraries, the
    test libraries' dynamic symbols)."""
    text = llvm_readelf(path, '-d', '--dyn-syms', '-V')
    # The symbol table runs from its heading to the next heading or blank line.
    dynsym = re.search(r"^Symbol table '\.dynsym'.*\n(?:[ \t].*\n?)*", text, re.M)
    return needed(text), library_symbols(dynsym.group(0) if dynsym else '')


def needed(text):
    return re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', text)


def library_symbols(text):
    """(name with version, defined, binding) of every dynamic symbol one of
    the test libraries could have contributed."""
    out = set()
    for line in text.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(':'):
            continue
        name = f[7]
        if name.split('@')[0] in NAMES:
            out.add((name, f[6] != 'UND', f[4]))
    return out


def main():
    tarq = '-fuse-ld=' + os.path.abspath(tt.TARQ)
    failures = []
    with tt.tempdir() as d:
        for lib, (src, script, deps) in LIBS.items():
            args = ['-fPIC', '-shared', '-fuse-ld=lld', '-Wl,-soname,lib%s.so' % lib,
                    tt.write_file(d, lib + '.c', src), '-o', 'lib%s.so' % lib, '-L', d]
            if script:
                args.append('-Wl,--version-script=' + tt.write_file(d, lib + '.map', script + '\n'))
            r = clang(args + ['-l' + x for x in deps], d)
            assert r.returncode == 0, 'lib%s.so: %s' % (lib, r.stderr[-2000:])
        for name, src in (('late_def', LATE_DEF), ('late_ref', LATE_REF)):
            r = clang(['-fPIE', '-c', tt.write_file(d, name + '.c', src), '-o', name + '.o'], d)
            assert r.returncode == 0, r.stderr
        for row, prog, link, *own in ROWS:
            main_c = tt.write_file(d, prog + '.c', '#include <stdio.h>\n' + MAIN[prog])
            # Compiled once; both linkers link the same object.
            main_o = os.path.join(d, prog + '.o')
            tt.compile_cached([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-fPIE', '-c', main_c, '-o', main_o],
                              main_c, main_o, cwd=d)
            seen = {}
            for tag, use in (('lld', '-fuse-ld=lld'), ('tarq', tarq)):
                exe = os.path.join(d, '%s-%s' % (prog, tag))
                r = clang(['-fPIE', '-pie', use, main_o, '-L', d] + link + ['-o', exe], d)
                if r.returncode != 0:
                    failures.append('%s, %s: link failed: %s' % (row, tag, r.stderr[-2000:]))
                    continue
                got = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), '-E', 'LD_LIBRARY_PATH=' + d,
                              exe], errors='replace', timeout=120)
                libraries, symbols = read_program(exe)
                seen[tag] = (libraries, sorted(symbols), got.returncode, got.stdout)
            if own and 'tarq' in seen:
                seen['lld'] = tuple(own[0])
            if len(seen) == 2 and seen['tarq'] != seen['lld']:
                failures.append('%s: tarq (needed, symbols, status, output) %s\n  expected %s' %
                                (row, seen['tarq'], seen['lld']))
    assert not failures, '\n\n'.join(failures)
    print('as-needed ok')


main()
