#!/usr/bin/env python3
"""A small autoconf, automake and libtool project configured with
LD=tarq and a compiler that links through tarq: libtool must take tarq for
a linker with the ELF shared-library options (it decides that from what
"$LD -v" prints), so the project builds its shared library, and the
program built against it loads it and runs.  Stand-ins for the host's own
object-file tools sit first on PATH and fail the test when anything calls
them: every link, archive and symbol listing goes through tarq and the LLVM
tools named in the environment.  Without autotools on the machine the test
installs them with scripts/install-deps.sh."""
import glob
import os
import re
import shutil
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

AUTOTOOLS = ('autoreconf', 'autoconf', 'automake', 'libtoolize')

CONFIGURE_AC = '''AC_INIT([greeting], [1.0])
AC_CONFIG_AUX_DIR([build-aux])
AC_CONFIG_MACRO_DIRS([m4])
AM_INIT_AUTOMAKE([foreign no-dependencies])
AC_PROG_CC
LT_INIT([disable-static])
AC_CONFIG_FILES([Makefile])
AC_OUTPUT
'''
MAKEFILE_AM = '''ACLOCAL_AMFLAGS = -I m4
lib_LTLIBRARIES = libgreet.la
libgreet_la_SOURCES = greet.c
libgreet_la_LDFLAGS = -version-info 2:0:1
bin_PROGRAMS = hello
hello_SOURCES = hello.c
hello_LDADD = libgreet.la
'''
GREET_C = '''int greet_count = 41;
const char *greet(void) { greet_count++; return "greetings from the library"; }
'''
HELLO_C = '''#include <stdio.h>
extern int greet_count;
const char *greet(void);
int main(void) {
  const char *text = greet();
  printf("%s %d\\n", text, greet_count);
  return 0;
}
'''
EXPECTED = 'greetings from the library 42\n'

# Stand-ins named like the host's object-file tools, first on PATH: none of
# those is ever run, and the test fails if libtool or the compiler driver
# looks any of them up instead of using tarq and the LLVM tools it is given
# (the driver takes tarq by its absolute path, so it searches for no other
# linker).
# Each plain name and the host triplet's prefixed name (which a compiler
# driver or configure may look for first) are shadowed whether or not the
# machine has them; so is every program on PATH shaped like a linker or an
# object-file tool: a linker's name ("ld" or "lld", with an optional
# "PREFIX-", a flavour after a dot and a "-VERSION") or one of the tools'
# names with an optional "PREFIX-" and "-VERSION".  The tools the test
# hands over and our own programs stay usable.
TOOLS = ('ld', 'as', 'nm', 'ar', 'ranlib', 'strip', 'objdump', 'objcopy', 'readelf', 'size', 'strings', 'c++filt',
         'addr2line', 'elfedit', 'gprof', 'dlltool', 'windres')
PLAIN = TOOLS + tuple('x86_64-linux-gnu-' + t for t in TOOLS)
VERSION = r'(-[0-9][0-9.]*)?'
SHAPE = re.compile(r'^(.+-)?(l?ld[0-9]*(\.[^/]+)?%s|(%s)%s)$' % (VERSION, '|'.join(map(re.escape, TOOLS)), VERSION))


def guarded_names(given):
    """The names to shadow: the plain ones and every program on PATH of a
    tool's shape, except those whose file is one of GIVEN."""
    keep = {os.path.realpath(p) for p in given}
    names = set(PLAIN)
    for folder in os.environ.get('PATH', '').split(os.pathsep):
        try:
            entries = os.listdir(folder or '.')
        except OSError:
            continue
        for name in entries:
            path = os.path.join(folder or '.', name)
            if SHAPE.match(name) and os.access(path, os.X_OK) and os.path.realpath(path) not in keep:
                names.add(name)
    return sorted(names)


def ensure_autotools():
    if all(shutil.which(t) for t in AUTOTOOLS):
        return
    r = tt.run(['bash', os.path.join(tt.SOURCE_DIR, 'scripts', 'install-deps.sh')], errors='replace')
    missing = [t for t in AUTOTOOLS if not shutil.which(t)]
    assert not missing, ('%s missing and scripts/install-deps.sh did not install them (status %d):\n%s'
                         % (', '.join(missing), r.returncode, (r.stdout + r.stderr)[-2000:]))


def guard_dir(d, log, names):
    bindir = os.path.join(d, 'guard')
    os.makedirs(bindir)
    for name in names:
        path = os.path.join(bindir, name)
        with open(path, 'w') as f:
            f.write('#!/bin/sh\necho "$0 $*" >> %s\nexit 1\n' % log)
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
    return bindir


def step(cmd, cwd, env, what):
    r = tt.run(cmd, cwd=cwd, env=env, errors='replace')
    if r.returncode != 0:
        log = os.path.join(cwd, 'config.log')
        tail = open(log, errors='replace').read()[-3000:] if what == 'configure' and os.path.exists(log) else ''
        raise AssertionError('%s failed (status %d):\n%s%s\n%s' % (what, r.returncode, r.stdout[-2000:],
                                                                 r.stderr[-3000:], tail))
    return r


def main():
    ensure_autotools()
    tarq = os.path.abspath(tt.TARQ)
    with tt.tempdir() as d:
        src = os.path.join(d, 'project')
        os.makedirs(os.path.join(src, 'm4'))
        for name, text in (('configure.ac', CONFIGURE_AC), ('Makefile.am', MAKEFILE_AM), ('greet.c', GREET_C),
                           ('hello.c', HELLO_C)):
            tt.write_file(src, name, text)
        log = os.path.join(d, 'guard.log')
        given = dict(LD=tarq, NM=tt.LLVM_NM, AR=tt.tool('llvm-ar-14', 'llvm-ar'),
                     RANLIB=tt.tool('llvm-ranlib-14', 'llvm-ranlib'), STRIP=tt.tool('llvm-strip-14', 'llvm-strip'),
                     OBJDUMP=tt.LLVM_OBJDUMP)
        names = guarded_names(list(given.values()) + [tt.CLANG, tt.KIV])
        env = dict(os.environ)
        env['PATH'] = guard_dir(d, log, names) + os.pathsep + env.get('PATH', '')
        env.update(given, CC='%s -fuse-ld=%s' % (tt.CLANG, tarq), CFLAGS='-O1')
        step(['autoreconf', '-i'], src, env, 'autoreconf')
        step(['./configure', '--quiet'], src, env, 'configure')
        config = step(['./libtool', '--config'], src, env, 'libtool --config').stdout
        assert 'with_gnu_ld="yes"' in config and 'build_libtool_libs=yes' in config, \
            'libtool does not take tarq for a linker of shared libraries:\n' + '\n'.join(
                l for l in config.splitlines() if l.startswith(('with_gnu_ld', 'build_libtool_libs', 'LD=')))
        step(['make', '-j2', '--no-print-directory'], src, env, 'make')

        libs = glob.glob(os.path.join(src, '.libs', 'libgreet.so.1.1.0'))
        assert libs, 'no shared library built: %s' % sorted(os.listdir(os.path.join(src, '.libs')))
        dyn = tt.check([tt.LLVM_READELF, '-h', '-d', libs[0]]).stdout
        assert 'DYN (Shared object file)' in dyn and 'Library soname: [libgreet.so.1]' in dyn, dyn
        program = os.path.join(src, '.libs', 'hello')
        needed = tt.check([tt.LLVM_READELF, '-d', program]).stdout
        assert 'Shared library: [libgreet.so.1]' in needed, needed
        got = tt.run([os.path.join(src, 'hello')], cwd=src, env=env)
        assert (got.returncode, got.stdout) == (0, EXPECTED), 'hello: status %d\n%s%s' % (
            got.returncode, got.stdout, got.stderr[-2000:])
        calls = open(log).read() if os.path.exists(log) else ''
        assert not calls, 'the host\'s object-file tools ran:\n' + calls
    print('libtool shared library through tarq ok')


main()
