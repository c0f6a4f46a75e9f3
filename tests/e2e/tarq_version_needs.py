#!/usr/bin/env python3
"""The version needs of a program name each library as its DT_NEEDED entry
does: a library without a soname, linked by its full path, is needed by
that path, and the C library's loader (under qemu-aarch64) matches the
need with the library it loaded and runs the program; a library with a
soname is needed by the soname.  With --default-symver a library's exports
carry its name as their version.

Versions given in the objects (".symver" with "@", "@@" and "@@@", for
functions and data, a bare name kept beside its default version, an old
version under another name while the script gives the bare name the new
one): one table over x86-64, i386, ARM and AArch64 x every output kind
(-static, -static-pie, -no-pie, -pie, -shared under a program, -r then
-shared), beside ld.lld twins: the programs print the same values, and the
libraries export the same names and versions."""
import concurrent.futures
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import link_programs as lp
import toolchain_test as tt

LIB = 'int foo(void) { return 42; }\n'
MAIN = '#include <stdio.h>\nint foo(void);\nint main(void) { printf("%d\\n", foo()); return 0; }\n'


def clang(args):
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1'] + args)


def needs(path):
    """(DT_NEEDED names, version-need file names) of PATH."""
    out = tt.check([tt.LLVM_READELF, '-d', '-V', path]).stdout
    needed = [l.split('[', 1)[1].rstrip(']') for l in out.splitlines() if '(NEEDED)' in l]
    files = [l.split('File:', 1)[1].split()[0] for l in out.splitlines() if 'File:' in l]
    return needed, files


class VersionNeeds(unittest.TestCase):
    def test_versions_given_in_objects(self):
        # Targets x output kinds beside ld.lld twins, a thread per target.
        d = tt.lasting_tempdir()
        # Every target's links read the one script: it is written before
        # any of them starts, never while one reads it.
        script = tt.write_file(d, 'objver.map', VERSION_SCRIPT)
        with concurrent.futures.ThreadPoolExecutor(len(VERSION_TARGETS)) as pool:
            jobs = [pool.submit(check_versioned_objects, d, script, *t) for t in VERSION_TARGETS]
            problems = [p for job in jobs for p in job.result()]
        self.assertEqual(problems, [], '\n'.join(problems))

    def test_need_names_the_library_as_needed(self):
        d = tt.lasting_tempdir()
        lib_c, main_c = tt.write_file(d, 'lib.c', LIB), tt.write_file(d, 'main.c', MAIN)
        script = tt.write_file(d, 'v.map', 'V1 { global: foo; local: *; };\n')
        clang(['-fPIC', '-c', lib_c, '-o', os.path.join(d, 'lib.o')])
        clang(['-c', main_c, '-o', os.path.join(d, 'main.o')])
        for soname in (None, 'libfoo.so.1'):
            with self.subTest(soname=soname):
                lib = os.path.join(d, soname or 'libfoo.so')
                options = ['-soname', soname] if soname else []
                r = tt.run([tt.TARQ, '-shared', '--version-script', script, '-o', lib,
                            os.path.join(d, 'lib.o')] + options)
                self.assertEqual(r.returncode, 0, r.stderr)
                prog = os.path.join(d, 'main')
                clang(['--ld-path=' + tt.TARQ, os.path.join(d, 'main.o'), lib, '-o', prog])
                needed, files = needs(prog)
                self.assertIn(soname or lib, needed)
                self.assertIn(soname or lib, files)
                self.assertEqual(set(files) - set(needed), set())
                env = ['-E', 'LD_LIBRARY_PATH=' + d] if soname else []
                r = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)] + env + [prog], errors='replace',
                           timeout=120)
                self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '42\n', ''))

    def test_default_symver_gives_exports_the_library_version(self):
        # The library's name becomes a version of its own, and every export
        # without a version takes it (its version symbol too); ld.lld binds
        # the program to that version and the loader checks it.
        d = tt.lasting_tempdir()
        lib_c, main_c = tt.write_file(d, 'lib.c', LIB), tt.write_file(d, 'main.c', MAIN)
        clang(['-fPIC', '-c', lib_c, '-o', os.path.join(d, 'lib.o')])
        clang(['-c', main_c, '-o', os.path.join(d, 'main.o')])
        lib = os.path.join(d, 'libdv.so')
        r = tt.run([tt.TARQ, '-shared', '--default-symver', '-soname', 'libdv.so', '-o', lib,
                    os.path.join(d, 'lib.o')])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = tt.check([tt.LLVM_READELF, '--dyn-syms', '-W', lib]).stdout
        names = {l.split()[-1].split('@')[0]: l.split()[-1] for l in out.splitlines() if is_symbol_row(l)}
        self.assertEqual((names.get('foo'), names.get('libdv.so')), ('foo@@libdv.so', 'libdv.so@@libdv.so'), out)
        prog = os.path.join(d, 'main.dv')
        clang(['-fuse-ld=lld', os.path.join(d, 'main.o'), lib, '-o', prog])
        self.assertIn('Name: libdv.so', tt.check([tt.LLVM_READELF, '-V', prog]).stdout)
        r = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), '-E', 'LD_LIBRARY_PATH=' + d, prog],
                   errors='replace', timeout=120)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, '42\n', ''))


# Versions given in the objects themselves: a default version with the
# bare name kept (the assembler keeps it) for a function and for data, the
# "@@@" form that drops the bare name, an old version under another name
# while a version script gives the bare name, an alias, the new default
# (vobj), and an old version of a kept name (fnc, which then leaves the
# exports).  get_* read the data through the bare names.
VERSIONED_OBJECT = r'''
int fn(void) { return 1; }
__asm__(".symver fn, fn@@VER_2");
long dat = 2;
__asm__(".symver dat, dat@@VER_2");
int fn3(void) { return 3; }
__asm__(".symver fn3, fn3@@@VER_2");
long dat3 = 4;
__asm__(".symver dat3, dat3@@@VER_2");
long vobj = 5;
extern long vobj_old __attribute__((alias("vobj")));
__asm__(".symver vobj_old, vobj@VER_1");
int fnc(void) { return 6; }
__asm__(".symver fnc, fnc@VER_1");
long get_dat(void) { return dat; }
long get_vobj(void) { return vobj; }
'''
VERSIONED_MAIN = r'''
#include <stdio.h>
int fn(void), fn3(void);
extern long dat, dat3, vobj;
long get_dat(void), get_vobj(void);
int main(void) {
  dat++;
  vobj++;
  printf("%d %d %ld %ld %ld %ld %ld\n", fn(), fn3(), dat, dat3, vobj, get_dat(), get_vobj());
  return 0;
}
'''
VERSION_SCRIPT = 'VER_1 { };\nVER_2 { global: vobj; } VER_1;\n'
# Output kinds: (code model, program options, whether the versioned object
# goes into a library (linked with the script, directly or after -r) or
# into the program itself (no script: the versions need no nodes there).
VERSION_KINDS = {
    '-static': ('-fno-pic', ['-static'], None),
    '-static-pie': ('-fPIE', ['-static-pie'], None),
    '-no-pie': ('-fno-pic', ['-no-pie'], None),
    '-pie': ('-fPIE', ['-pie'], None),
    '-shared': ('-fPIC', ['-no-pie'], 'shared'),
    '-r, -shared': ('-fPIC', ['-no-pie'], 'relocatable'),
}
# The versions are the generic ELF code's: one ARM instruction set is
# enough.
VERSION_TARGETS = [('x86_64', 'x86_64', []), ('i386', 'i386', []), ('armhf', 'armhf', ['-marm']),
                   ('aarch64', 'aarch64', [])]
# Rows that cannot exist: the armhf C library packages have no rcrt1.o.
VERSION_NO_ROW = {('armhf', '-static-pie')}
# Rows without a twin: ld.lld's i386 static PIE stops at start-up; the
# program's output is checked alone.
VERSION_NO_TWIN = {('i386', '-static-pie')}


def exports(path):
    """The names a library defines in .dynsym, with their versions (the
    version symbols tarq writes for each version definition left out)."""
    out = tt.check([tt.LLVM_READELF, '--dyn-syms', '-W', path]).stdout
    return sorted(l.split()[-1] for l in out.splitlines()
                  if is_symbol_row(l) and l.split()[4] != 'LOCAL' and l.split()[6] not in ('UND', 'ABS'))


def check_versioned_objects(d, script, tag, key, flags):
    """One target's rows: each output kind linked by tarq and by ld.lld
    (libraries with the version script SCRIPT), the programs' output and
    (libraries) the exports compared."""
    target = lp.TARGETS[key]
    runner = {'aarch64': [tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)],
              'armhf': [tt.tool('qemu-arm'), '-L', '/usr/arm-linux-gnueabihf']}.get(key, [])
    problems = []

    def compile_c(name, text, code):
        src = tt.write_file(d, '%s-%s%s.c' % (name, tag, code), text)
        obj = src[:-2] + '.o'
        tt.compile_cached([tt.CLANG, '--target=' + target.triple, '-O1', '-c', code] + flags + target.cflags +
                          [src, '-o', obj], src, obj)
        return obj

    def driver(linker, out, args):
        use = '-fuse-ld=' + (linker if linker == 'lld' else os.path.abspath(linker))
        return tt.run([tt.CLANG, '--target=' + target.triple, use, '-o', out] + args, errors='replace')

    for kind, (code, options, library) in VERSION_KINDS.items():
        if (tag, kind) in VERSION_NO_ROW:
            continue
        twin = (tag, kind) not in VERSION_NO_TWIN
        obj, main = compile_c('objver', VERSIONED_OBJECT, code), compile_c('objvermain', VERSIONED_MAIN, '-fno-pic'
                                                                          if library else code)
        seen = {}
        for linker in ('lld', tt.TARQ) if twin else (tt.TARQ,):
            name = 'lld' if linker == 'lld' else 'tarq'
            row = '%s %s, linked by %s' % (tag, kind, name)
            where = os.path.join(d, '%s%s-%s' % (tag, kind.replace(',', '').replace(' ', ''), name))
            os.makedirs(where, exist_ok=True)
            inputs, names = [main, obj], None
            if library:
                if library == 'relocatable':
                    r = (tt.run([tt.LD_LLD, '-r', '-o', obj + '.r-' + name, obj]) if linker == 'lld' else
                         driver(linker, obj + '.r-' + name, ['-r', '-nostdlib', obj]))
                    if r.returncode != 0:
                        problems.append('%s: -r: %s' % (row, r.stderr[-600:]))
                        continue
                    obj_in = obj + '.r-' + name
                else:
                    obj_in = obj
                lib = os.path.join(where, 'libobjver.so')
                r = driver(linker, lib, ['-shared', '-Wl,-soname,libobjver.so', '-Wl,--version-script,' + script,
                                         obj_in])
                if r.returncode != 0:
                    problems.append('%s: -shared: %s' % (row, r.stderr[-600:]))
                    continue
                inputs, names = [main, lib], exports(lib)
            prog = os.path.join(where, 'main')
            r = driver(linker, prog, options + inputs)
            if r.returncode != 0:
                problems.append('%s: link: %s' % (row, r.stderr[-600:]))
                continue
            run = tt.run(runner + (['-E', 'LD_LIBRARY_PATH=' + where] if runner else []) + [prog], errors='replace',
                         timeout=60, env=dict(os.environ, LD_LIBRARY_PATH=where))
            seen[name] = (run.stdout, run.returncode, names)
        want = seen.get('lld', ('1 3 3 4 6 3 6\n', 0, None))
        if want[:2] != ('1 3 3 4 6 3 6\n', 0):
            problems.append('%s %s: the ld.lld twin prints %r' % (tag, kind, want[:2]))
        if 'tarq' in seen and seen['tarq'] != want:
            problems.append('%s %s: tarq gives %r, ld.lld %r' % (tag, kind, seen['tarq'], want))
    return problems


def is_symbol_row(line):
    """Whether LINE of llvm-readelf --dyn-syms is a symbol with a name."""
    words = line.split()
    return len(words) == 8 and words[0].rstrip(':').isdigit()


if __name__ == '__main__':
    unittest.main()
