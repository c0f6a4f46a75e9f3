#!/usr/bin/env python3
"""A shared object linked by tarq with a version script (a versioned
interface, a hidden helper, "local: *") serves executables linked by ld.lld
and by tarq, position-dependent (its variable copied into the executable)
and PIE: calls through the PLT in both directions, the variable shared,
function addresses equal on both sides, dlopen and dlsym of the library.
How a library binds its own references under -Bsymbolic,
-Bsymbolic-functions and dynamic lists (AArch64, ARM and x86-64), against
ld.lld twins, and the symbols --dynamic-list-data exports from a program.
llvm-readelf reads the library and the programs without a warning; the
library's version definition and its exported names are as the script
says."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LIB = r'''
#include <stdio.h>
int lib_counter = 40;
__thread int lib_tls = 5;
extern int app_callback(int);
static int helper(int x) { return x * 2; }
int lib_internal(int x) { return helper(x) + 1; }
int lib_add(int a, int b) { lib_tls += a; return a + b + lib_internal(0) - 1; }
int (*lib_self(void))(int, int) { return lib_add; }
int lib_call_back(int x) { return app_callback(x) + lib_counter; }
int lib_tls_value(void) { return lib_tls; }
'''
SCRIPT = '''LIB_1.0 {
  global: lib_add; lib_counter; lib_self; lib_call_back; lib_tls; lib_tls_value;
  local: *;
};
'''
MAIN = r'''
#include <dlfcn.h>
#include <stdio.h>
extern int lib_counter;
extern __thread int lib_tls;
int lib_add(int, int);
int (*lib_self(void))(int, int);
int lib_call_back(int);
int lib_tls_value(void);
int app_callback(int x) { return x + 1000; }
int main(void) {
  printf("add %d\n", lib_add(2, 3));
  lib_counter += 2;
  printf("counter %d back %d\n", lib_counter, lib_call_back(7));
  printf("same function %d\n", lib_self() == lib_add);
  lib_tls += 10;
  printf("tls %d %d\n", lib_tls, lib_tls_value());
  void *h = dlopen("libtarqdyn.so", RTLD_NOW);
  if (!h) { printf("dlopen: %s\n", dlerror()); return 1; }
  int (*add)(int, int) = (int (*)(int, int))dlsym(h, "lib_add");
  printf("dlsym add %d internal %p\n", add ? add(20, 22) : -1, dlsym(h, "lib_internal"));
  return 3;
}
'''
EXPECTED = ('add 5\ncounter 42 back 1049\nsame function 1\ntls 17 17\n'
            'dlsym add 42 internal (nil)\n')


# How a shared object binds its own references to exported names, library
# by library: an executable that defines the same function and variable
# pre-empts them unless the library binds them itself.  The library is
# built without optimisation so that its calls stay calls.
BIND_LIB = r'''
int bind_var = 1;
int bind_fn(void) { return 100; }
int lib_var(void) { return bind_var; }
int lib_fn(void) { return bind_fn(); }
void *lib_fn_address(void) { return (void *)bind_fn; }
static void *stored = (void *)bind_fn;
void *lib_fn_stored(void) { return stored; }
'''
BIND_MAIN = r'''
#include <stdio.h>
int bind_var = 2;
int bind_fn(void) { return 200; }
int lib_var(void);
int lib_fn(void);
void *lib_fn_address(void);
void *lib_fn_stored(void);
int main(void) {
  printf("var %d fn %d same address %d %d\n", lib_var(), lib_fn(), lib_fn_address() == (void *)bind_fn,
         lib_fn_stored() == (void *)bind_fn);
  return 0;
}
'''
BIND_LIST = '{ bind_fn; };\n'
# (tag, options of the library's link; "LIST" names a dynamic list of
# bind_fn; whether the row runs for the other targets too)
BIND_ROWS = [
    ('default', [], False),
    ('-Bsymbolic', ['-Wl,-Bsymbolic'], False),
    ('-Bsymbolic-functions', ['-Wl,-Bsymbolic-functions'], True),
    ('--dynamic-list', ['-Wl,--dynamic-list=LIST'], True),
    ('-Bsymbolic-functions --dynamic-list', ['-Wl,-Bsymbolic-functions', '-Wl,--dynamic-list=LIST'], False),
]
# target -> (clang target, how a program runs with a library folder)
QEMU_ARM = tt.tool('qemu-arm')
BIND_TARGETS = {
    'aarch64': ('aarch64-linux-gnu', lambda exe, where: run(exe, where)),
    'armhf': ('armv7a-linux-gnueabihf',
              lambda exe, where: tt.run([QEMU_ARM, '-L', '/usr/arm-linux-gnueabihf', '-E', 'LD_LIBRARY_PATH=' + where,
                                         exe], errors='replace', timeout=120)),
    'x86_64': ('x86_64-linux-gnu',
               lambda exe, where: tt.run([exe], errors='replace', timeout=120,
                                         env=dict(os.environ, LD_LIBRARY_PATH=where))),
}

# --dynamic-list-data exports a program's data symbols (ld.lld has no such
# option: the expected answer is written here).
EXPORT_MAIN = r'''
#include <dlfcn.h>
#include <stdio.h>
int exported_data = 12;
int not_exported_fn(void) { return 13; }
int main(void) {
  void *self = dlopen(0, RTLD_NOW);
  printf("data %d function %d\n", dlsym(self, "exported_data") != 0, dlsym(self, "not_exported_fn") != 0);
  return not_exported_fn() - 13;
}
'''


def check_binding(d, tarq):
    failures = []
    lib_src = tt.write_file(d, 'bind.c', BIND_LIB)
    main_src = tt.write_file(d, 'bindmain.c', BIND_MAIN)
    dyn_list = tt.write_file(d, 'bind.list', BIND_LIST)
    for target, (triple, run_in) in BIND_TARGETS.items():
        def link(where, options):
            os.makedirs(where)
            lib = os.path.join(where, 'libbind.so')
            return tt.run([tt.CLANG, '--target=' + triple, '-O0', '-fPIC', '-shared', '-Wl,-soname,libbind.so',
                           lib_src, '-o', lib] + options, errors='replace')
        # One program, linked by ld.lld, runs against each library.
        exe = os.path.join(d, 'bindmain-' + target)
        r = link(os.path.join(d, 'bind-' + target), ['-fuse-ld=lld'])
        assert r.returncode == 0, 'ld.lld failed: %s' % r.stderr[-2000:]
        r = tt.run([tt.CLANG, '--target=' + triple, '-fuse-ld=lld', main_src, '-L', os.path.join(d, 'bind-' + target),
                    '-lbind', '-o', exe], errors='replace')
        assert r.returncode == 0, 'ld.lld failed: %s' % r.stderr[-2000:]
        for row, (tag, options, every_target) in enumerate(BIND_ROWS):
            if not every_target and target != 'aarch64':
                continue
            options = [o.replace('LIST', dyn_list) for o in options]
            outputs = []
            for linker in ('-fuse-ld=lld', tarq):
                where = os.path.join(d, 'bind%d-%s-%s' % (row, target, 'lld' if linker == '-fuse-ld=lld' else 'tarq'))
                r = link(where, [linker] + options)
                assert r.returncode == 0, '%s %s: library link failed: %s' % (target, tag, r.stderr[-2000:])
                got = run_in(exe, where)
                outputs.append((got.stdout, got.returncode))
            if outputs[1] != outputs[0] or not outputs[0][0]:
                failures.append('%s %s: a library linked by tarq gives %r, by ld.lld %r' % (target, tag, outputs[1],
                                                                                           outputs[0]))
    src = tt.write_file(d, 'export.c', EXPORT_MAIN)
    exe = os.path.join(d, 'export-data')
    r = clang([tarq, '-Wl,--dynamic-list-data', src, '-ldl', '-o', exe])
    got = run(exe, d) if r.returncode == 0 else r
    if (got.stdout, got.returncode) != ('data 1 function 0\n', 0):
        failures.append('--dynamic-list-data: status %d\n%s%s' % (got.returncode, got.stdout, got.stderr[-1500:]))
    return failures


def clang(args, **kw):
    return tt.run([tt.CLANG, '--target=aarch64-linux-gnu', '-O1'] + args, errors='replace', **kw)


def llvm_readelf(path, *options):
    r = tt.run([tt.LLVM_READELF] + list(options) + [path], errors='replace')
    assert r.returncode == 0 and 'warning' not in r.stderr, '%s: llvm-readelf %s\n%s' % (path, options, r.stderr)
    return r.stdout


def run(program, d):
    return tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), '-E', 'LD_LIBRARY_PATH=' + d, program],
                  errors='replace', timeout=120)


def main():
    tarq = '-fuse-ld=' + os.path.abspath(tt.TARQ)
    failures = []
    with tt.tempdir() as d:
        src = tt.write_file(d, 'lib.c', LIB)
        script = tt.write_file(d, 'lib.map', SCRIPT)
        lib = os.path.join(d, 'libtarqdyn.so')
        r = clang(['-fPIC', '-shared', tarq, '-Wl,-soname,libtarqdyn.so', '-Wl,--version-script=' + script,
                   src, '-o', lib])
        assert r.returncode == 0, 'tarq -shared failed: %s' % r.stderr[-3000:]
        dyn = llvm_readelf(lib, '-d')
        assert re.search(r'\(SONAME\)\s+Library soname: \[libtarqdyn.so\]', dyn), dyn
        versions = llvm_readelf(lib, '-V')
        assert 'LIB_1.0' in versions, versions
        syms = llvm_readelf(lib, '--dyn-syms')
        for name in ('lib_add', 'lib_counter', 'lib_self', 'lib_call_back', 'lib_tls'):
            if not re.search(r'\s%s@@LIB_1.0\b' % name, syms):
                failures.append('%s not exported at LIB_1.0:\n%s' % (name, syms))
        for name in ('lib_internal', 'helper'):
            if re.search(r'\s%s\b' % name, syms):
                failures.append('%s exported although local:\n%s' % (name, syms))
        llvm_readelf(lib, '-r', '-n', '-l')

        main_c = tt.write_file(d, 'main.c', MAIN)
        for code, mode in ((['-fno-pic', '-fno-pie'], '-no-pie'), (['-fPIE'], '-pie')):
            for linker in ('lld', tarq):
                tag = ('tarq' if linker == tarq else 'lld') + mode
                exe = os.path.join(d, 'main-' + tag)
                use = '-fuse-ld=lld' if linker == 'lld' else tarq
                r = clang(code + [mode, use, main_c, '-L', d, '-ltarqdyn', '-ldl', '-o', exe])
                if r.returncode != 0:
                    failures.append('%s: link failed: %s' % (tag, r.stderr[-2000:]))
                    continue
                got = run(exe, d)
                if (got.stdout, got.returncode) != (EXPECTED, 3):
                    failures.append('%s: status %d\n%s%s' % (tag, got.returncode, got.stdout, got.stderr[-1500:]))
                if linker == tarq:
                    llvm_readelf(exe, '-d', '-r', '-V', '--dyn-syms', '-n', '-l')
                    if mode == '-no-pie' and 'R_AARCH64_COPY' not in llvm_readelf(exe, '-r'):
                        failures.append('%s: no copy relocation for lib_counter' % tag)
        failures += check_binding(d, tarq)
    assert not failures, '\n\n'.join(failures)
    print('shared object ok')


main()
