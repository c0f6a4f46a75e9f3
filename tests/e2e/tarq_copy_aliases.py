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
ld.lld twin does."""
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
    return tt.run([tt.CLANG, '--target=' + lp.TARGETS[target_key].triple, use, '-o', output] + options + inputs,
                  errors='replace')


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
                            relocs = tt.check([tt.LLVM_READELF, '-r', '-W', out]).stdout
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

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('copy aliases ok')
