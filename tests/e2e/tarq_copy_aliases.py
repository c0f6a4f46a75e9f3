"""Copy relocations of a shared object's variable that has a second name
there: every name a shared object defines at one place is one object, so a
position-dependent program gets one copy of it, all its names are defined at
that copy and the library's own accesses go to it as well.

One table over the targets (x86-64 and i386 natively, armhf ARM and
Thumb-2 under qemu-arm, AArch64 under qemu-aarch64), a strong and a weak
second name (with a third, strong one), a program naming the second name
only, the first only, or both, its object before the library with lazy
binding and after it with immediate binding (-z now).  tarq links library and
program; each program prints the bumped value under every name, as its
ld.lld twin does.

A second table: a library object with a default and a compatibility
version at one place, on the same targets, the library linked by tarq and
by ld.lld, the program by tarq beside its ld.lld twin (-no-pie: the one
output kind with copy relocations): the copy goes by the default version
and the program needs no other, and it runs against the library's next
release, where the versions are two objects.

A third table: a library whose compatibility and default versions are two
objects, each also under a plain name, on the same targets x {compatibility,
default version copied} x {read by the program's copy, by the library
through the plain name (its GOT), by the library under the versioned name},
tarq's library and program beside their ld.lld twins.

A fourth table: a program compiled for a PIE but linked -no-pie, whose code
reaches a strong and a weak second name through its GOT and whose data
holds a pointer to one of them, on the same targets x {pointer to the weak,
to the strong name}: the pointer is written at load time or points at a
copy, and every name reads the one object, tarq beside ld.lld."""
import concurrent.futures
import itertools
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import link_programs as lp
import toolchain_test as tt

LIB = r'''
long target = 1234;
extern long alias_ __attribute__((%s, alias("target")));
void bump(void) { target++; }
long via_alias(void) { return alias_; }
%s
'''
# Beside a weak second name, a third, strong one that sorts after the others
# (so the object's copy goes by that name) is what via_target reads.
VIA_TARGET = {
    'strong': 'long via_target(void) { return target; }',
    'weak': 'extern long zz_other __attribute__((alias("target")));\nlong via_target(void) { return zz_other; }',
}

# The names the program refers to directly, and what it prints.
MAINS = {
    'alias': ('extern long alias_;', 'printf("alias_=%ld", alias_);'),
    'target': ('extern long target;', 'printf("target=%ld", target);'),
    'both': ('extern long alias_, target;', 'printf("alias_=%ld target=%ld", alias_, target);'),
}
MAIN = r'''
#include <stdio.h>
%s
void bump(void);
long via_alias(void), via_target(void);
int main(void) {
  bump();
  %s
  printf(" via=%%ld %%ld\n", via_alias(), via_target());
  return 0;
}
'''

TARGETS = [
    ('x86_64', 'x86_64', []),
    ('i386', 'i386', []),
    ('armhf', 'armhf', ['-marm']),
    ('thumb2', 'armhf', ['-mthumb']),
    ('aarch64', 'aarch64', []),
]
RUNNERS = {
    'aarch64': [tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)],
    'armhf': [tt.tool('qemu-arm'), '-L', '/usr/arm-linux-gnueabihf'],
}


def compile_c(d, name, text, target_key, flags):
    src = tt.write_file(d, name + '.c', text)
    obj = os.path.join(d, name + '.o')
    cmd = [tt.CLANG, '--target=' + lp.TARGETS[target_key].triple, '-O2', '-c'] + flags + lp.TARGETS[target_key].cflags + [src, '-o', obj]
    tt.compile_cached(cmd, src, obj)
    return obj


def link(linker, target_key, output, inputs, options):
    use = '-fuse-ld=' + (linker if linker == 'lld' else os.path.abspath(linker))
    r = tt.run_driver_link([tt.CLANG, '--target=' + lp.TARGETS[target_key].triple, use, '-o', output] + options + inputs,
                           [output] + inputs + tt.wl_paths(options), errors='replace')
    return r if linker == 'lld' else lp.with_sound_relocations(r, output)


failures = []
with tt.tempdir() as d:
    for tag, target_key, arch_flags in TARGETS:
        for binding in ('strong', 'weak'):
            lib_obj = compile_c(d, 'lib-%s-%s' % (tag, binding), LIB % (binding, VIA_TARGET[binding]), target_key, ['-fPIC'] + arch_flags)
            # The library's own accesses to both names go through its GOT.
            libs = {}
            for linker in ('lld', tt.TARQ):
                libdir = os.path.join(d, '%s-%s-%s' % (tag, binding, 'lld' if linker == 'lld' else 'tarq'))
                os.makedirs(libdir, exist_ok=True)
                lib = os.path.join(libdir, 'libalias.so')
                r = link(linker, target_key, lib, [lib_obj], ['-shared', '-Wl,-soname,libalias.so'])
                if r.returncode != 0:
                    failures.append('%s %s: -shared with %s: %s' % (tag, binding, linker, r.stderr[-800:]))
                else:
                    libs[linker] = libdir
            if len(libs) != 2:
                continue
            for names, (decl, prints) in MAINS.items():
                main_obj = compile_c(d, 'main-%s-%s' % (tag, names), MAIN % (decl, prints), target_key,
                                     ['-fno-pic'] + arch_flags)
                want_text = {
                    'alias': 'alias_=1235', 'target': 'target=1235', 'both': 'alias_=1235 target=1235',
                }[names] + ' via=1235 1235\n'
                # Lazy binding with the program first; immediate binding
                # with the library first.
                for now, order in (([], 'program first'), (['-Wl,-z,now'], 'library first')):
                    row = '%s %s alias, program names %s%s, %s' % (tag, binding, names,
                                                                   ' -z now' if now else '', order)
                    runs = {}
                    # The twin's output does not hang on the order: one per
                    # program.
                    for linker in (('lld', tt.TARQ) if order == 'program first' else (tt.TARQ,)):
                        libdir = libs[linker]
                        lib = os.path.join(libdir, 'libalias.so')
                        inputs = [main_obj, lib] if order == 'program first' else [lib, main_obj]
                        out = os.path.join(libdir, 'main-%s%s-%s' % (names, '-now' if now else '',
                                                                      order.split()[0]))
                        r = link(linker, target_key, out, inputs, ['-no-pie', '-Wl,-rpath,' + libdir] + now)
                        if r.returncode != 0:
                            failures.append('%s: link with %s: %s' % (row, linker, r.stderr[-800:]))
                            break
                        runs[linker] = tt.run(RUNNERS.get(target_key, []) + [out], errors='replace',
                                              timeout=60)
                        if linker != 'lld':
                            # One copy of the one object.
                            relocs = tt.relocation_text(out)
                            copies = re.findall(r'_COPY\s.*', relocs)
                            if len(copies) != 1:
                                failures.append('%s: %d copy relocations\n%s' % (row, len(copies), relocs))
                    want, got = runs.get('lld'), runs.get(tt.TARQ)
                    if want and (want.stdout, want.returncode) != (want_text, 0):
                        failures.append('%s: the ld.lld twin prints %r (status %d) %s' % (
                            row, want.stdout, want.returncode, want.stderr[-300:]))
                    if got and (got.stdout, got.returncode) != (want_text, 0):
                        failures.append('%s: prints %r (status %d), want %r %s' % (
                            row, got.stdout, got.returncode, want_text, got.stderr[-300:]))

# A library whose object has a default and a compatibility version at one
# place (release 1), and its next release, where the two versions are two
# objects.  A program's copy of the object goes by the default version, the
# name a reference to the bare name binds to: it needs only VER_2, and run
# against release 2 it copies and the library uses the new object.
VERSIONED_LIBS = {
    1: '''long vobj = 1234;
extern long vobj_compat __attribute__((alias("vobj")));
__asm__(".symver vobj, vobj@@VER_2");
__asm__(".symver vobj_compat, vobj@VER_1");
void bump(void) { vobj++; }
long via_lib(void) { return vobj; }
''',
    2: '''long vobj = 2000;
long vobj_compat = 1000;
__asm__(".symver vobj, vobj@@VER_2");
__asm__(".symver vobj_compat, vobj@VER_1");
void bump(void) { vobj++; }
long via_lib(void) { return vobj; }
''',
}
VERSIONED_MAIN = r'''
#include <stdio.h>
extern long vobj;
void bump(void);
long via_lib(void);
int main(void) {
  bump();
  printf("vobj=%ld lib=%ld\n", vobj, via_lib());
  return 0;
}
'''


def copy_and_needs(path):
    """(names of the copy relocations, version names the program needs of
    libver.so)."""
    from elftools.elf.elffile import ELFFile
    needs = []
    with open(path, 'rb') as f:
        for sec in ELFFile(f).iter_sections():
            if sec['sh_type'] == 'SHT_GNU_verneed':
                needs += [aux.name for verneed, auxes in sec.iter_versions() if verneed.name == 'libver.so'
                          for aux in auxes]
    return sorted(symbol for _, _, rtype, symbol, _ in tt.relocation_records(path)
                  if rtype.endswith('_COPY')), sorted(needs)


def check_versioned_copy(tag, target_key, arch_flags, d):
    """Rows of one target: library release 1 linked by tarq and by ld.lld x
    the program linked by tarq (its ld.lld twin beside it), run against
    release 1 and against release 2 (-no-pie: the one output kind with copy
    relocations)."""
    script = tt.write_file(d, 'ver-%s.map' % tag, 'VER_1 { };\nVER_2 { } VER_1;\n')
    main_obj = compile_c(d, 'vmain-' + tag, VERSIONED_MAIN, target_key, ['-fno-pic'] + arch_flags)
    lib_dirs = {}
    for release, text in VERSIONED_LIBS.items():
        obj = compile_c(d, 'vlib%d-%s' % (release, tag), text, target_key, ['-fPIC'] + arch_flags)
        for linker in ('lld', tt.TARQ) if release == 1 else ('lld',):
            libdir = os.path.join(d, 'v%d-%s-%s' % (release, tag, 'lld' if linker == 'lld' else 'tarq'))
            os.makedirs(libdir, exist_ok=True)
            r = link(linker, target_key, os.path.join(libdir, 'libver.so'), [obj],
                     ['-shared', '-Wl,-soname,libver.so', '-Wl,--version-script,' + script])
            if r.returncode != 0:
                failures.append('%s release %d: -shared with %s: %s' % (tag, release, linker, r.stderr[-800:]))
            lib_dirs[release, linker] = libdir
    for lib_linker in ('lld', tt.TARQ):
        results = {}
        for linker in ('lld', tt.TARQ):
            row = '%s versioned copy, library by %s, program by %s' % (
                tag, 'lld' if lib_linker == 'lld' else 'tarq', 'lld' if linker == 'lld' else 'tarq')
            out = os.path.join(lib_dirs[1, lib_linker], 'vmain-' + ('lld' if linker == 'lld' else 'tarq'))
            r = link(linker, target_key, out, [main_obj, os.path.join(lib_dirs[1, lib_linker], 'libver.so')],
                     ['-no-pie'])
            if r.returncode != 0:
                failures.append('%s: link: %s' % (row, r.stderr[-800:]))
                continue
            runs = []
            for release, want in ((1, 'vobj=1235 lib=1235\n'), (2, 'vobj=2001 lib=2001\n')):
                libdir = lib_dirs[release, lib_linker if release == 1 else 'lld']
                runner = RUNNERS.get(target_key, [])
                env = dict(os.environ, LD_LIBRARY_PATH=libdir)
                if runner:
                    runner = runner + ['-E', 'LD_LIBRARY_PATH=' + libdir]
                got = tt.run(runner + [out], errors='replace', timeout=60, env=env)
                runs.append((got.stdout, got.returncode))
                if (got.stdout, got.returncode) != (want, 0):
                    failures.append('%s, run against release %d: prints %r (status %d), want %r %s' % (
                        row, release, got.stdout, got.returncode, want, got.stderr[-300:]))
            results[linker] = copy_and_needs(out)
        if len(results) == 2:
            if results['lld'] != (['vobj@VER_2'], ['VER_2']):
                failures.append('%s: the ld.lld twin copies and needs %r' % (tag, results['lld']))
            if results[tt.TARQ] != results['lld']:
                failures.append('%s, library by %s: copies and needs %r, the ld.lld twin %r' % (
                    tag, lib_linker, results[tt.TARQ], results['lld']))

# A library whose compatibility and default versions are two objects, each
# also under a plain name (its alias), which the library's code reads
# through its GOT; a second object of the library reads each by the
# versioned name itself.  The program copies both versions and writes
# them: whichever it copies, the library sees the writes under every name.
VERSION_PAIR_LIB = r"""
long v1 = 437;
long v2 = 633;
__asm__(".symver v1, ver@VER_1");
__asm__(".symver v2, ver@@VER_2");
void bump(void) { v1++; v2++; }
long alias_v1(void) { return v1; }
long alias_v2(void) { return v2; }
"""
VERSION_PAIR_LIB_NAMES = r"""
extern long ver_1, ver;
__asm__(".symver ver_1, ver@VER_1");
long name_v1(void) { return ver_1; }
long name_v2(void) { return ver; }
"""
VERSION_PAIR_MAIN = r"""
#include <stdio.h>
extern long old, ver;
__asm__(".symver old, ver@VER_1");
void bump(void);
long alias_v1(void), alias_v2(void), name_v1(void), name_v2(void);
int main(void) {
  old += 1000;
  ver += 1000;
  bump();
  printf("%ld %ld %ld %ld %ld %ld\n", old, alias_v1(), name_v1(), ver, alias_v2(), name_v2());
  return 0;
}
"""
# The printed fields: (version copied, what reads it).
VERSION_PAIR_FIELDS = [(version, form) for version in ('compat', 'default')
                       for form in ('program copy', 'library alias via GOT', 'library versioned name')]


def check_version_pair_copy(tag, target_key, arch_flags, d):
    """Rows of one target: {compatibility, default} version copied x {the
    program's copy, the library's alias through its GOT, the library's
    versioned name}, tarq's library and program beside their ld.lld twins
    (-no-pie)."""
    script = tt.write_file(d, 'pair-%s.map' % tag, 'VER_1 { global: *; };\nVER_2 { } VER_1;\n')
    objs = [compile_c(d, 'pair%s-%s' % (part, tag), text, target_key, ['-fPIC'] + arch_flags)
            for part, text in (('lib', VERSION_PAIR_LIB), ('names', VERSION_PAIR_LIB_NAMES))]
    main_obj = compile_c(d, 'pairmain-' + tag, VERSION_PAIR_MAIN, target_key, ['-fno-pic'] + arch_flags)
    want = '1438 1438 1438 1634 1634 1634\n'
    for linker in ('lld', tt.TARQ):
        who = 'lld' if linker == 'lld' else 'tarq'
        libdir = os.path.join(d, 'pair-%s-%s' % (tag, who))
        os.makedirs(libdir, exist_ok=True)
        out = os.path.join(libdir, 'main')
        r = link(linker, target_key, os.path.join(libdir, 'libpair.so'), objs,
                 ['-shared', '-Wl,-soname,libpair.so', '-Wl,--version-script,' + script])
        if r.returncode == 0:
            r = link(linker, target_key, out, [main_obj, os.path.join(libdir, 'libpair.so')],
                     ['-no-pie', '-Wl,-rpath,' + libdir])
        if r.returncode != 0:
            failures.append('%s version pair copy by %s: link: %s' % (tag, who, r.stderr[-800:]))
            continue
        runner = RUNNERS.get(target_key, [])
        got = tt.run(runner + [out], errors='replace', timeout=60)
        fields = got.stdout.split()
        if got.returncode != 0 or len(fields) != len(VERSION_PAIR_FIELDS):
            failures.append('%s version pair copy by %s: prints %r (status %d), want %r %s' % (
                tag, who, got.stdout, got.returncode, want, got.stderr[-300:]))
            continue
        for (version, form), value, expected in zip(VERSION_PAIR_FIELDS, fields, want.split()):
            if value != expected:
                failures.append('%s %s version copied, read by the %s, linked by %s: %s, want %s' % (
                    tag, version, form, who, value, expected))


# The library's object under a strong and a weak second name; the program
# writes it under the strong one and reads it through a pointer word in its
# data and under the weak one.
POINTER_LIB = r"""
long cell = 440;
extern long cell_al __attribute__((alias("cell")));
extern long cell_wal __attribute__((weak, alias("cell")));
long lib_read(void) { return cell; }
"""
POINTER_MAIN = r"""
#include <stdio.h>
extern volatile long cell_wal, cell_al;
long lib_read(void);
volatile long *p = &%s;
int main(void) {
  cell_al += 1000;
  printf("%%ld %%ld %%ld\n", *p, cell_wal, lib_read());
  return 0;
}
"""


def check_pointer_to_alias(tag, target_key, arch_flags, d):
    """Rows of one target: a data pointer to the weak or the strong second
    name in a program of PIE code linked -no-pie, with copies and with
    -z nocopyreloc, tarq's library and program beside their ld.lld twins."""
    lib_obj = compile_c(d, 'ptrlib-' + tag, POINTER_LIB, target_key, ['-fPIC'] + arch_flags)
    for linker in ('lld', tt.TARQ):
        who = 'lld' if linker == 'lld' else 'tarq'
        libdir = os.path.join(d, 'ptr-%s-%s' % (tag, who))
        os.makedirs(libdir, exist_ok=True)
        r = link(linker, target_key, os.path.join(libdir, 'libptr.so'), [lib_obj],
                 ['-shared', '-Wl,-soname,libptr.so'])
        if r.returncode != 0:
            failures.append('%s pointer to a second name: -shared with %s: %s' % (tag, who, r.stderr[-800:]))
            continue
        # With copies, or with copies refused (the definition then stays
        # in the library under dynamic relocations, for both names).
        for name, copies in itertools.product(('cell_wal', 'cell_al'), ([], ['-Wl,-z,nocopyreloc'])):
            row = '%s pointer to %s in a -no-pie program of PIE code %s, linked by %s' % (
                tag, name, ' '.join(copies), who)
            main_obj = compile_c(d, 'ptrmain-%s-%s' % (name, tag), POINTER_MAIN % name, target_key,
                                 ['-fPIE'] + arch_flags)
            out = os.path.join(libdir, 'main-%s%s' % (name, '-nocopy' if copies else ''))
            r = link(linker, target_key, out, [main_obj, os.path.join(libdir, 'libptr.so')],
                     ['-no-pie', '-Wl,-rpath,' + libdir] + copies)
            if r.returncode != 0:
                failures.append('%s: link: %s' % (row, r.stderr[-800:]))
                continue
            got = tt.run(RUNNERS.get(target_key, []) + [out], errors='replace', timeout=60)
            if (got.stdout, got.returncode) != ('1440 1440 1440\n', 0):
                failures.append('%s: prints %r (status %d), want %r %s' % (
                    row, got.stdout, got.returncode, '1440 1440 1440\n', got.stderr[-300:]))


with tt.tempdir() as d:
    with concurrent.futures.ThreadPoolExecutor(len(TARGETS)) as pool:
        for done in [pool.submit(check, tag, key, flags, d) for tag, key, flags in TARGETS
                     for check in (check_versioned_copy, check_version_pair_copy, check_pointer_to_alias)]:
            done.result()

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('copy aliases ok')
