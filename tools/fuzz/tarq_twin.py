#!/usr/bin/python3
"""Generated programs linked by tarq beside ld.lld twins, run, and judged by
the answers the generator knows.

    tarq_twin.py TARQ [--seconds N] [--seed S] [--out DIR] [--jobs J]
                      [--targets LIST] [--count N]

Each case draws a target, an output kind and a few features.  A feature
writes C (C++ for COMDAT inline functions, assembly for the TLS descriptor
calls a compiler does not write) into the units of a program: the main
unit, two archive members and a shared library (an archive member too in
static links), and a check routine that fills an array of values whose
right answers it knows from the code it wrote: values before and after
writes, addresses of one object seen from several modules compared for
equality, where a weak undefined TLS variable lies, constructor order,
section-bound counts.  The main unit prints every value.

Features: TLS variables of every model (local and extern, initialised and
zero, read in a second thread), weak undefined TLS variables, TLS
descriptors (hand-written calls on x86 and ARM), IFUNCs called, taken by
data pointers and through the GOT, library data a program copies (with
strong and weak aliases, and versioned with .symver @ and @@), hidden,
protected and default visibility, function and data pointers in .data,
.rodata, .data.rel.ro, .init_array and PC-relative words, __start_ and
__stop_ bounds (hidden, protected and weak too), constructors with
priorities, COMDAT inline functions in several units, common symbols,
weak undefined and overridden weak functions, and unresolved functions
that are never called.

Builds draw compile flags per unit (-fPIC/-fPIE/-fno-pic, -O0..-O2, code
models, -fno-plt, -ftls-model=, ARM or Thumb, branch protection, function
and data sections) and link options (-static, -static-pie, -no-pie, -pie,
a -shared library under the program, -r first, -z now/lazy, relro,
nocopyreloc, -Bsymbolic[-functions], --gc-sections, --hash-style,
--as-needed, --export-dynamic, the options that allow unresolved symbols,
version scripts, --exclude-libs for the library).  Objects come from clang; each linker links the library
and the program through clang's driver (-fuse-ld), and both programs run
(qemu-aarch64 and qemu-arm with the cross C libraries; x86-64 and i386
natively).  The big-endian targets (aarch64_be, armeb BE8) build
freestanding static programs that print through system calls.

A finding is: tarq crashes; tarq's program or library holds an empty (NONE)
dynamic relocation record, a dynamic relocation range or section that is
not whole records, or a DT_RELACOUNT/DT_RELCOUNT other than the number of
RELATIVE records that lead its range; tarq's program prints a wrong
answer, or does not load or start; tarq refuses a link that ld.lld links into a program
with the right answers, unless the message is one of the refusals a link
of that kind must give (REFUSALS).  Each finding is shrunk (features,
link options, compile flags dropped while the same finding shows) and
saved under --out with its sources, repro.sh, the expected answers and
both linkers' outputs and programs' outputs.  The exit status is 1 when
the run found anything.  Case N of a seed is drawn from the seed and N
alone, so a seed gives the same cases whatever --jobs is.
"""
import argparse
import os
import random
import re
import shlex
import shutil
import string
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

from mutate_common import sanitizer_env, sanitizer_key, shrink

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'pylib'))
import link_programs as lp  # noqa: E402

SOURCE_DIRS = ['tarq', 'olib', 'support', 'ctf', 'opcodes']
PROG = ['main', 'a0', 'a1']     # units linked into the program
UNITS = PROG + ['lib']          # 'lib' is the shared library (an archive member in static links)


class Target:
    def __init__(self, triple, emulation, runner, cflags=(), kinds=('pie', 'no-pie', 'static', 'static-pie'), free=False,
                 link_flags=()):
        self.triple = triple
        self.emulation = emulation    # tarq's -m for a -r link
        self.runner = runner          # command prefix; [] runs natively
        self.cflags = list(cflags)
        self.kinds = kinds
        self.free = free              # freestanding: no C library, no dynamic linking, no TLS
        self.link_flags = list(link_flags)


TARGETS = {
    'aarch64': Target('aarch64-linux-gnu', 'aarch64linux', ['qemu-aarch64', '-L', '/usr/aarch64-linux-gnu']),
    'x86_64': Target('x86_64-linux-gnu', 'elf_x86_64', []),
    # The i386 C library shares the x86-64 one's multiarch headers.
    # i386 programs run under qemu-i386 where the kernel runs no 32-bit ones.
    # Its -static-pie programs die before main, ld.lld's too: no such kind.
    'i386': Target('i386-linux-gnu', 'elf_i386', ['qemu-i386'], ['-isystem', '/usr/include/x86_64-linux-gnu'],
                   kinds=('pie', 'no-pie', 'static')),
    # The armhf C library has no rcrt1.o: no -static-pie.
    'arm': Target('armv7a-linux-gnueabihf', 'armelf_linux_eabi', ['qemu-arm', '-L', '/usr/arm-linux-gnueabihf'],
                  kinds=('pie', 'no-pie', 'static')),
    'aarch64_be': Target('aarch64_be-linux-gnu', 'aarch64linuxb', ['qemu-aarch64_be'], ['-ffreestanding'],
                         ('static',), True),
    'armeb': Target('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', ['qemu-armeb'], ['-ffreestanding'],
                    ('static',), True, ['--be8']),
}
DEFAULT_TARGETS = 'aarch64,x86_64,i386,arm,aarch64_be,armeb'

# What a link of that kind must refuse: tarq's refusal with one of these
# messages is no finding, whatever ld.lld does.
REFUSALS = [
    r'can not be used when making',        # need-PIC: absolute or PC-relative field against a preemptible symbol
    r'recompile with -fPI[CE]',
    r'dynamic relocation .* read-only',
    r'undefined (reference|symbol)',        # a symbol the options do not allow to stay undefined
    r'nocopyreloc',
    r'unsupported non-PIC call to IFUNC',  # i386: a PC-relative call to an IFUNC in position-independent output
    r"against STT_GNU_IFUNC symbol .* (isn't supported|isn't handled|has non-zero addend)",  # fields no IFUNC takes
]

KIND_FLAGS = {'pie': ['-pie'], 'no-pie': ['-no-pie'], 'static': ['-static'], 'static-pie': ['-static-pie']}
TLS_MODELS = ['global-dynamic', 'local-dynamic', 'initial-exec', 'local-exec']


def tool(*names):
    for n in names:
        path = shutil.which(n)
        if path:
            return path
    sys.exit('tarq_twin: none of %s is installed' % ', '.join(names))


CLANG = CLANGXX = LLD = AR = None


def find_tools(targets):
    global CLANG, CLANGXX, LLD, AR
    CLANG = tool('clang-14', 'clang')
    CLANGXX = tool('clang++-14', 'clang++')
    LLD = tool('ld.lld-14', 'ld.lld')
    AR = tool('llvm-ar-14', 'llvm-ar')
    for t in targets:
        if TARGETS[t].runner:
            tool(TARGETS[t].runner[0])


# ---------------------------------------------------------------------------
# Features.  Each is a function (rng, ctx, k) -> Feature; ctx says the
# target and whether the link is static, k numbers the feature (its names
# start with fK_).  The check routine fK_check(long *o) lives in unit
# `check_unit` and fills o[0..len(expect)-1].

class Feature:
    def __init__(self, name, k):
        self.name = name
        self.k = k
        self.c = {}          # unit -> C text
        self.cxx = {}        # unit -> C++ text
        self.asm = {}        # unit -> assembly text
        self.check_unit = 'main'
        self.expect = []     # [(label, value)]
        self.needs = set()   # 'unresolved' (an option that allows them), 'no-now', 'no-symbolic', 'threads'
        self.plt_calls = set()   # units whose calls must go through a PLT: no -fno-plt, no large code model
        self.foreign_tls = set()  # units naming a TLS variable of no module of theirs: no -ftls-model=local-dynamic

    def add(self, unit, text, lang='c'):
        where = {'c': self.c, 'cxx': self.cxx, 'asm': self.asm}[lang]
        where[unit] = where.get(unit, '') + text

    def want(self, label, value):
        self.expect.append((label, value))


class Ctx:
    def __init__(self, target, static):
        self.target = target
        self.static = static
        self.free = TARGETS[target].free

    def module(self, unit):
        return 'prog' if self.static or unit != 'lib' else 'lib'


def code(k, text, **values):
    """`text` with fK standing for feature k's prefix and $names for `values`."""
    return string.Template(text.replace('fK', 'f%d' % k)).substitute(values)


def tls_attr(model):
    return ' __attribute__((tls_model("%s")))' % model if model else ''


def access_models(ctx, user, owner):
    """TLS models unit `user` may name for a variable defined in `owner`.
    Local dynamic finds a variable in the block of the module that names it:
    only for a variable of that same module."""
    models = [None, 'global-dynamic', 'initial-exec']
    if ctx.module(user) == ctx.module(owner):
        models.append('local-dynamic')
    if ctx.module(user) == 'prog' and ctx.module(owner) == 'prog' and user != 'lib' and owner != 'lib':
        models.append('local-exec')
    return models


def f_tls(rng, ctx, k):
    f = Feature('tls', k)
    owner, user = rng.choice(UNITS), rng.choice(UNITS)
    local = user == owner and rng.random() < 0.3
    init = rng.choice([0, rng.randint(1, 999)])
    n = rng.choice([1, 1, 3])
    storage = 'static ' if local else ''
    vals = ', '.join(str(init + i if init else 0) for i in range(n))
    m_def = rng.choice(access_models(ctx, owner, owner))
    f.add(owner, '%s__thread int f%d_t[%d]%s = {%s};\n' % (storage, k, n, tls_attr(m_def), vals))
    f.add(owner, 'int f%d_get(int i) { return f%d_t[i]; }\nvoid *f%d_addr(void) { return &f%d_t[%d]; }\n'
          % (k, k, k, k, n - 1))
    if user != owner:
        m_use = rng.choice(access_models(ctx, user, owner))
        if ctx.module(user) != ctx.module(owner):
            f.foreign_tls.add(user)
        f.add(user, 'extern __thread int f%d_t[%d]%s;\nint f%d_get(int);\nvoid *f%d_addr(void);\n'
              % (k, n, tls_attr(m_use), k, k))
    threaded = not ctx.free and rng.random() < 0.4
    text = ''
    if threaded:
        f.needs.add('threads')
        text += ('#include <pthread.h>\nstatic void *f%d_thread(void *p) { *(long *)p = f%d_t[%d] * 1000 + f%d_get(0);'
                 ' return 0; }\n' % (k, k, n - 1, k))
    text += 'void f%d_check(long *o) {\n  o[0] = f%d_t[0];\n  f%d_t[%d] += 5;\n  o[1] = f%d_get(%d);\n' % (
        k, k, k, n - 1, k, n - 1)
    text += '  o[2] = (void *)&f%d_t[%d] == f%d_addr();\n' % (k, n - 1, k)
    f.want('first', init)
    f.want('after write', (init + n - 1 if init else 0) + 5)
    f.want('same address', 1)
    if threaded:
        text += ('  pthread_t t; long seen = -1;\n  if (pthread_create(&t, 0, f%d_thread, &seen) == 0) '
                 'pthread_join(t, 0);\n  o[3] = seen;\n' % k)
        last = init + n - 1 if init else 0
        f.want('in a new thread', last * 1000 + init)
    f.add(user, text + '}\n')
    f.check_unit = user
    return f


def f_weak_tls(rng, ctx, k):
    f = Feature('weak-tls', k)
    user = rng.choice(PROG)
    model = rng.choice([None, 'global-dynamic', 'initial-exec', 'local-exec'])
    if ctx.target == 'arm' and model in (None, 'global-dynamic'):
        # ARM general dynamic accesses stay calls of __tls_get_addr, whose
        # answer for an undefined module is the C library's.
        model = 'initial-exec'
    f.foreign_tls.add(user)
    f.add(user, 'extern __thread int f%d_w __attribute__((weak))%s;\n' % (k, tls_attr(model)) +
          'void f%d_check(long *o) {\n  char *p = (char *)&f%d_w, *tp = tw_tp();\n'
          '  o[0] = p == tp ? 1 : p == 0 ? 2 : 0;\n}\n' % (k, k))
    f.want('at the thread pointer (1) or null (2)', 'tp-or-null')
    f.check_unit = user
    return f


# Routines that return the offset of fK_d from the thread pointer through a
# TLS descriptor, in the forms clang does not write.
DESC_ASM = {
    'x86_64': '''
\t.text
\t.globl f{k}_doff
\t.type f{k}_doff,@function
f{k}_doff:
\tsubq $8, %rsp
\tleaq f{k}_d@tlsdesc(%rip), %rax
\tcall *f{k}_d@tlscall(%rax)
\taddq $8, %rsp
\tret
''',
    'i386': '''
\t.text
\t.globl f{k}_doff
\t.type f{k}_doff,@function
f{k}_doff:
\tpushl %ebx
\tcall 1f
1:\tpopl %ebx
\taddl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
\tleal f{k}_d@tlsdesc(%ebx), %eax
\tcall *f{k}_d@tlscall(%eax)
\tpopl %ebx
\tret
''',
    'arm': '''
\t.syntax unified
\t.text
\t.arm
\t.globl f{k}_doff
\t.type f{k}_doff,%function
f{k}_doff:
\tpush {{r1, lr}}
\tldr r0, 2f
1:\tbl f{k}_d(tlscall)
\tpop {{r1, pc}}
2:\t.word f{k}_d(tlsdesc) + (. - 1b)
''',
}


def f_tls_desc(rng, ctx, k):
    f = Feature('tls-desc', k)
    owner, user = rng.choice(UNITS), rng.choice(UNITS)
    init = rng.randint(1, 999)
    f.add(owner, '__thread int f%d_d = %d;\nint f%d_dget(void) { return f%d_d; }\n'
          'void *f%d_daddr_def(void) { return &f%d_d; }\n' % (k, init, k, k, k, k))
    if ctx.target == 'aarch64':
        # AArch64 general dynamic accesses are descriptor calls.
        if user != owner:
            f.add(user, 'extern __thread int f%d_d __attribute__((tls_model("global-dynamic")));\n' % k)
        f.add(user, 'static char *f%d_daddr(void) { return (char *)&f%d_d; }\n' % (k, k))
    else:
        f.add(user, DESC_ASM[ctx.target].format(k=k), 'asm')
        f.add(user, 'long f%d_doff(void);\nstatic char *f%d_daddr(void) { return tw_tp() + f%d_doff(); }\n'
              % (k, k, k))
    f.add(user, 'int f%d_dget(void);\nvoid *f%d_daddr_def(void);\n'
          'void f%d_check(long *o) {\n  o[0] = *(int *)f%d_daddr();\n  *(int *)f%d_daddr() = %d;\n'
          '  o[1] = f%d_dget();\n  o[2] = (void *)f%d_daddr() == f%d_daddr_def();\n}\n'
          % (k, k, k, k, k, init + 7, k, k, k))
    f.want('first', init)
    f.want('after write', init + 7)
    f.want('same address', 1)
    f.check_unit = user
    return f


def f_ifunc(rng, ctx, k):
    f = Feature('ifunc', k)
    owner, user = rng.choice(UNITS), rng.choice(UNITS)
    if ctx.module(owner) == 'prog' and ctx.module(user) == 'lib':
        # The C library resolves no program's IFUNC for a library (a
        # circular dependency to it): such programs do not start.
        user = owner
    value = rng.randint(1, 999)
    # The ARM assembler folds a PC-relative address of an IFUNC defined in
    # the same section into the resolver's address, leaving no relocation
    # for a linker to send to the IFUNC's one address: the resolver, where
    # the IFUNC symbol lies, gets a section of its own.
    res_section = ' __attribute__((section(".text.f%d_res")))' % k if ctx.target in ('arm', 'armeb') else ''
    if rng.random() < 0.3:
        # A local IFUNC: called, and taken by data pointers (a writable and
        # a read-only one), in the unit that defines it alone.
        f.add(owner, 'static int f%d_impl(void) { return %d; }\n'
              'static void *f%d_res(void)%s;\nstatic void *f%d_res(void) { return (void *)f%d_impl; }\n'
              'static int f%d_if(void) __attribute__((ifunc("f%d_res")));\n'
              'int (*f%d_ifp)(void) = f%d_if;\nint (*const f%d_ifc)(void) = f%d_if;\n'
              'void f%d_check(long *o) {\n  o[0] = f%d_if();\n  o[1] = f%d_ifp();\n  o[2] = f%d_ifc();\n'
              '  o[3] = f%d_ifp == f%d_if;\n}\n' % ((k, value, k, res_section) + (k,) * 14))
        for label, v in (('local call', value), ('local through a data pointer', value),
                         ('local through a read-only pointer', value), ('local pointer equal', 1)):
            f.want(label, v)
        f.check_unit = owner
        return f
    f.add(owner, 'static int f%d_impl(void) { return %d; }\n'
          'static void *f%d_res(void)%s;\nstatic void *f%d_res(void) { return (void *)f%d_impl; }\n'
          'int f%d_if(void) __attribute__((ifunc("f%d_res")));\nvoid *f%d_ifaddr(void) { return (void *)f%d_if; }\n'
          % (k, value, k, res_section, k, k, k, k, k, k))
    if ctx.module(owner) != ctx.module(user):
        f.needs.add('no-symbolic')
    qual = rng.choice(['', 'const '])
    f.add(user, 'int f%d_if(void);\nvoid *f%d_ifaddr(void);\nint (*%sf%d_ifp)(void) = f%d_if;\n'
          'void f%d_check(long *o) {\n  o[0] = f%d_if();\n  o[1] = f%d_ifp();\n  o[2] = f%d_ifp == f%d_if;\n'
          '  o[3] = (void *)f%d_ifp == f%d_ifaddr();\n}\n' % (k, k, qual, k, k, k, k, k, k, k, k, k))
    for label, v in (('call', value), ('through a data pointer', value), ('pointer equal', 1),
                     ('equal to the definer\'s', 1)):
        f.want(label, v)
    f.check_unit = user
    return f


def f_copy(rng, ctx, k):
    f = Feature('copy', k)
    user = rng.choice(PROG)
    a, b, c = (rng.randint(1, 999) for _ in range(3))
    f.needs.add('no-symbolic')
    f.add('lib', 'int f%d_obj[3] = {%d, %d, %d};\nextern int f%d_al[3] __attribute__((alias("f%d_obj")));\n'
          'extern int f%d_wal[3] __attribute__((weak, alias("f%d_obj")));\n'
          'int f%d_lread(int i) { return f%d_obj[i]; }\nvoid *f%d_laddr(void) { return f%d_obj; }\n'
          % (k, a, b, c, k, k, k, k, k, k, k, k))
    names = ['f%d_obj' % k, 'f%d_al' % k, 'f%d_wal' % k]
    first, second = rng.choice(names), rng.choice(names)
    ptr = rng.random() < 0.4
    text = 'extern int f%d_obj[3], f%d_al[3], f%d_wal[3];\nint f%d_lread(int);\nvoid *f%d_laddr(void);\n' % (
        k, k, k, k, k)
    if ptr:
        text += 'int *f%d_p = &%s[1];\n' % (k, second)
    text += ('void f%d_check(long *o) {\n  o[0] = %s[0];\n  %s[2] = %d;\n  o[1] = f%d_lread(2);\n  o[2] = %s[2];\n'
             '  o[3] = (void *)%s == f%d_laddr();\n' % (k, first, first, a + 1000, k, second, second, k))
    f.want('first', a)
    f.want('the library reads the write', a + 1000)
    f.want('an alias reads the write', a + 1000)
    f.want('same address', 1)
    if ptr:
        text += '  o[4] = *f%d_p;\n  o[5] = (void *)(f%d_p - 1) == f%d_laddr();\n' % (k, k, k)
        f.want('through a data pointer', b)
        f.want('data pointer equal', 1)
    f.add(user, text + '}\n')
    f.check_unit = user
    return f


def f_symver(rng, ctx, k):
    f = Feature('symver', k)
    user = rng.choice(PROG)
    f.needs.update(('no-symbolic', 'version-script'))
    old, new = rng.randint(1, 499), rng.randint(500, 999)
    f.add('lib', 'int f%d_v1 = %d;\nint f%d_v2 = %d;\n__asm__(".symver f%d_v1, f%d_ver@TW_1");\n'
          '__asm__(".symver f%d_v2, f%d_ver@@TW_2");\n'
          'int f%d_f1(void) { return 1; }\nint f%d_f2(void) { return 2; }\n'
          '__asm__(".symver f%d_f1, f%d_fn@TW_1");\n__asm__(".symver f%d_f2, f%d_fn@@TW_2");\n'
          'int f%d_lget(void) { return f%d_v1; }\n' % (k, old, k, new, k, k, k, k, k, k, k, k, k, k, k, k))
    f.add(user, 'extern int f%d_ver;\nextern int f%d_old;\n__asm__(".symver f%d_old, f%d_ver@TW_1");\n'
          'int f%d_fn(void);\nint f%d_fnold(void);\n__asm__(".symver f%d_fnold, f%d_fn@TW_1");\nint f%d_lget(void);\n'
          'void f%d_check(long *o) {\n  o[0] = f%d_ver;\n  o[1] = f%d_old;\n  o[2] = f%d_fn();\n  o[3] = f%d_fnold();\n'
          '  f%d_old = %d;\n  o[4] = f%d_lget();\n}\n' % ((k,) * 15 + (old + 1000, k)))
    for label, v in (('default version', new), ('compat version', old), ('default function', 2),
                     ('compat function', 1), ('the library reads the write', old + 1000)):
        f.want(label, v)
    f.check_unit = user
    return f


def f_visibility(rng, ctx, k):
    f = Feature('visibility', k)
    vis = rng.choice(['hidden', 'protected', 'default'])
    if rng.random() < 0.3 and not ctx.free:
        owner = user = 'lib'
    else:
        owner, user = rng.choice(PROG), rng.choice(PROG)
    x, y = rng.randint(1, 999), rng.randint(1, 999)
    attr = '__attribute__((visibility("%s")))' % vis
    f.add(owner, '%s int f%d_vv = %d;\n%s int f%d_vf(void) { return %d; }\n'
          'int *f%d_vaddr(void) { return &f%d_vv; }\nvoid *f%d_vfaddr(void) { return (void *)f%d_vf; }\n'
          % (attr, k, x, attr, k, y, k, k, k, k))
    f.add(user, code(k, 'extern $attr int fK_vv;\n$attr int fK_vf(void);\nint *fK_vaddr(void);\n'
                     'void *fK_vfaddr(void);\nint *fK_vp = &fK_vv;\nint (*fK_vfp)(void) = fK_vf;\n'
                     'void fK_check(long *o) {\n  o[0] = fK_vv;\n  fK_vv = $x1;\n  o[1] = *fK_vaddr();\n'
                     '  o[2] = fK_vp == fK_vaddr();\n  o[3] = fK_vf();\n  o[4] = fK_vfp();\n'
                     '  o[5] = (void *)fK_vfp == fK_vfaddr();\n}\n', attr=attr, x1=x + 1))
    for label, v in (('first', x), ('after write', x + 1), ('data pointer equal', 1), ('call', y),
                     ('through a pointer', y), ('function pointer equal', 1)):
        f.want(label, v)
    f.check_unit = user
    return f


def f_pointers(rng, ctx, k):
    f = Feature('pointers', k)
    owner, user = rng.choice(UNITS), rng.choice(UNITS)
    if ctx.module(owner) != ctx.module(user):
        f.needs.add('no-symbolic')
    x, x2, y, z = (rng.randint(1, 999) for _ in range(4))
    f.add(owner, 'int f%d_g[2] = {%d, %d};\nint f%d_fn(void) { return %d; }\n'
          'void *f%d_gaddr(void) { return f%d_g; }\nvoid *f%d_fnaddr(void) { return (void *)f%d_fn; }\n'
          % (k, x, x2, k, y, k, k, k, k))
    place = rng.choice(['', 'const', '.rodata', '.data.rel.ro', '.data'])
    qual = 'const ' if place != '' and place != '.data' else ''
    section = ' __attribute__((section("%s.f%d")))' % (place, k) if place.startswith('.') else ''
    text = ('extern int f%d_g[2];\nint f%d_fn(void);\nvoid *f%d_gaddr(void);\nvoid *f%d_fnaddr(void);\n'
            'static int f%d_s = %d;\nvoid *%sf%d_tab[4]%s = {&f%d_s, &f%d_g[1], (void *)f%d_fn, f%d_g};\n'
            % (k, k, k, k, k, z, qual, k, section, k, k, k, k))
    text += ('void f%d_check(long *o) {\n  o[0] = f%d_tab[0] == &f%d_s;\n  o[1] = *(int *)f%d_tab[0];\n'
             '  o[2] = (char *)f%d_tab[1] - 4 == f%d_gaddr();\n  o[3] = *(int *)f%d_tab[1];\n'
             '  o[4] = f%d_tab[2] == f%d_fnaddr();\n  o[5] = ((int (*)(void))f%d_tab[2])();\n'
             '  o[6] = f%d_tab[3] == f%d_gaddr();\n' % ((k,) * 12))
    for label, v in (('local pointer', 1), ('local value', z), ('pointer with addend', 1), ('value at addend', x2),
                     ('function pointer', 1), ('call through it', y), ('data pointer', 1)):
        f.want(label, v)
    n = 7
    if ctx.module(owner) == ctx.module(user) and rng.random() < 0.5:
        # PC-relative words to hidden symbols of the same module.
        pc_owner = owner
        f.add(pc_owner, '__attribute__((visibility("hidden"))) int f%d_h = %d;\n'
              '__attribute__((visibility("hidden"))) int f%d_hf(void) { return %d; }\n'
              'void *f%d_haddr(void) { return &f%d_h; }\nvoid *f%d_hfaddr(void) { return (void *)f%d_hf; }\n'
              % (k, x + 1, k, y + 1, k, k, k, k))
        typ = '%progbits'
        f.add(user, '\t.section .rodata.f{k}pc,"a",{typ}\n\t.balign 4\n\t.globl f{k}_pc\n\t.hidden f{k}_pc\n'
              'f{k}_pc:\n\t.long f{k}_h - .\n\t.long f{k}_hf - .\n'.format(k=k, typ=typ), 'asm')
        text += ('  extern const int f%d_pc[2] __attribute__((visibility("hidden")));\n'
                 '  void *f%d_haddr(void), *f%d_hfaddr(void);\n'
                 '  o[%d] = (const char *)&f%d_pc[0] + f%d_pc[0] == (char *)f%d_haddr();\n'
                 '  o[%d] = (const char *)&f%d_pc[1] + f%d_pc[1] == (char *)f%d_hfaddr();\n'
                 % (k, k, k, n, k, k, k, n + 1, k, k, k))
        f.want('PC-relative data word', 1)
        f.want('PC-relative function word', 1)
        n += 2
    if rng.random() < 0.5 and not ctx.free:
        text = ('static long f%d_flag;\nstatic void f%d_ini(void) { f%d_flag = %d; }\n'
                '__attribute__((section(".init_array"), used)) static void (*f%d_iap)(void) = f%d_ini;\n'
                % (k, k, k, z, k, k)) + text + '  o[%d] = f%d_flag;\n' % (n, k)
        f.want('.init_array entry ran', z)
    f.add(user, text + '}\n')
    f.check_unit = user
    return f


def f_bounds(rng, ctx, k):
    f = Feature('section-bounds', k)
    side = 'lib' if rng.random() < 0.25 and not ctx.free else 'prog'
    units = ['lib'] if side == 'lib' else rng.sample(PROG, rng.randint(1, 3))
    user = units[0] if side == 'lib' else rng.choice(PROG)
    total = count = 0
    for u in units:
        vals = [rng.randint(1, 99) for _ in range(rng.randint(1, 3))]
        f.add(u, '__attribute__((section("tws%d"), used, retain)) static int f%d_e_%s[%d] = {%s};\n'
              % (k, k, u, len(vals), ', '.join(map(str, vals))))
        total += sum(vals)
        count += len(vals)
    vis = rng.choice(['default', 'hidden', 'protected'])
    attr = ' __attribute__((visibility("%s")))' % vis if vis != 'default' else ''
    f.add(user, 'extern int __start_tws%d[]%s, __stop_tws%d[]%s;\n'
          'extern int __start_twn%d[] __attribute__((weak)), __stop_twn%d[] __attribute__((weak));\n'
          'void f%d_check(long *o) {\n  long s = 0;\n  for (int *p = __start_tws%d; p < __stop_tws%d; p++) s += *p;\n'
          '  o[0] = __stop_tws%d - __start_tws%d;\n  o[1] = s;\n  o[2] = __start_twn%d == 0 && __stop_twn%d == 0;\n}\n'
          % (k, attr, k, attr, k, k, k, k, k, k, k, k, k))
    f.want('count', count)
    f.want('sum', total)
    f.want('weak bounds of no section', 1)
    f.check_unit = user
    return f


def f_ctors(rng, ctx, k):
    f = Feature('constructors', k)
    user = rng.choice(PROG if ctx.free else UNITS)
    n = rng.randint(2, 4)
    prios = rng.sample(range(101, 65535), n)
    if rng.random() < 0.5:
        prios[rng.randrange(n)] = None
    text = 'static long f%d_log;\n' % k
    for i, p in enumerate(prios):
        text += '__attribute__((constructor%s)) static void f%d_c%d(void) { f%d_log = f%d_log * 10 + %d; }\n' % (
            '(%d)' % p if p else '', k, i, k, k, i + 1)
    text += 'void f%d_check(long *o) { o[0] = f%d_log; }\n' % (k, k)
    order = sorted(range(n), key=lambda i: (prios[i] is None, prios[i] or 0))
    f.want('order', int(''.join(str(i + 1) for i in order)))
    f.add(user, text)
    f.check_unit = user
    return f


def f_comdat(rng, ctx, k):
    f = Feature('comdat', k)
    units = rng.sample(PROG, rng.randint(2, 3))
    for u in units:
        f.add(u, 'inline int f%d_cd() { static int n; return ++n; }\n'
              'extern "C" int f%d_cd_%s(void) { return f%d_cd(); }\n'
              'extern "C" void *f%d_cda_%s(void) { return (void *)&f%d_cd; }\n' % (k, k, u, k, k, u, k), 'cxx')
    text = ''.join('int f%d_cd_%s(void);\nvoid *f%d_cda_%s(void);\n' % (k, u, k, u) for u in units)
    text += 'void f%d_check(long *o) {\n' % k
    for i, u in enumerate(units):
        text += '  o[%d] = f%d_cd_%s();\n' % (i, k, u)
        f.want('call from %s' % u, i + 1)
    text += '  o[%d] = %s;\n}\n' % (len(units), ' && '.join('f%d_cda_%s() == f%d_cda_%s()' % (k, units[0], k, u)
                                                            for u in units[1:]))
    f.want('one copy', 1)
    f.add('main', text)
    return f


def f_common(rng, ctx, k):
    f = Feature('common', k)
    units = rng.sample(PROG, rng.randint(2, 3))
    init = rng.choice([None, rng.randint(1, 999)])
    defined = rng.choice(units) if init else None
    for u in units:
        if u == defined:
            f.add(u, 'int f%d_c = %d;\n' % (k, init))
        else:
            f.add(u, '__attribute__((common)) int f%d_c;\n' % k)
        f.add(u, 'int *f%d_ca_%s(void) { return &f%d_c; }\nint f%d_cg_%s(void) { return f%d_c; }\n'
              'void f%d_cs_%s(int v) { f%d_c = v; }\n' % (k, u, k, k, u, k, k, u, k))
    text = ''.join('int *f%d_ca_%s(void);\nint f%d_cg_%s(void);\nvoid f%d_cs_%s(int);\n' % (k, u, k, u, k, u)
                   for u in units)
    text += ('void f%d_check(long *o) {\n  o[0] = f%d_cg_%s();\n  f%d_cs_%s(%d);\n  o[1] = f%d_cg_%s();\n  o[2] = %s;\n}\n'
             % (k, k, units[-1], k, units[0], 4321, k, units[-1],
                ' && '.join('f%d_ca_%s() == f%d_ca_%s()' % (k, units[0], k, u) for u in units[1:])))
    f.add('main', text)
    f.want('first', init or 0)
    f.want('after a write from another unit', 4321)
    f.want('one object', 1)
    return f


def f_weak(rng, ctx, k):
    f = Feature('weak', k)
    user = rng.choice(PROG if ctx.free else UNITS)
    text = ('extern int f%d_wf(void) __attribute__((weak));\nextern int f%d_wd __attribute__((weak));\n'
            'int (*f%d_wfp)(void) = f%d_wf;\nint *f%d_wdp = &f%d_wd;\n' % (k, k, k, k, k, k))
    body = ('  o[0] = f%d_wf == 0;\n  o[1] = f%d_wf ? f%d_wf() : -1;\n  o[2] = &f%d_wd == 0;\n'
            '  o[3] = f%d_wfp == 0 && f%d_wdp == 0;\n' % (k, k, k, k, k, k))
    for label, v in (('weak function null', 1), ('not called', -1), ('weak data null', 1), ('data pointers null', 1)):
        f.want(label, v)
    if rng.random() < 0.5:
        # A weak definition overridden by a strong one in another unit.
        weak_unit, strong_unit = rng.sample(PROG, 2)
        f.add(weak_unit, '__attribute__((weak)) int f%d_ov(void) { return 1; }\n'
              'int f%d_ov_%s(void) { return f%d_ov(); }\n' % (k, k, weak_unit, k))
        f.add(strong_unit, 'int f%d_ov(void) { return 2; }\nint f%d_ov_%s(void) { return f%d_ov(); }\n'
              % (k, k, strong_unit, k))
        text += 'int f%d_ov_%s(void), f%d_ov_%s(void);\n' % (k, weak_unit, k, strong_unit)
        body += '  o[4] = f%d_ov_%s() * 10 + f%d_ov_%s();\n' % (k, weak_unit, k, strong_unit)
        f.want('the strong definition wins', 22)
    f.add(user, text + 'void f%d_check(long *o) {\n%s}\n' % (k, body))
    f.check_unit = user
    return f


def f_unresolved(rng, ctx, k):
    f = Feature('unresolved', k)
    user = rng.choice(PROG if ctx.free else UNITS)
    f.needs.update(('unresolved', 'no-now'))
    f.plt_calls.add(user)
    value = rng.randint(1, 999)
    f.add(user, 'extern int f%d_never(int);\nvolatile int f%d_zero;\n'
          'static int f%d_maybe(void) { return f%d_zero ? f%d_never(3) : %d; }\n'
          'void f%d_check(long *o) { o[0] = f%d_maybe(); }\n' % (k, k, k, k, k, value, k, k))
    f.want('never called', value)
    f.check_unit = user
    return f


FEATURES = {
    'tls': f_tls, 'weak-tls': f_weak_tls, 'tls-desc': f_tls_desc, 'ifunc': f_ifunc, 'copy': f_copy,
    'symver': f_symver, 'visibility': f_visibility, 'pointers': f_pointers, 'section-bounds': f_bounds,
    'constructors': f_ctors, 'comdat': f_comdat, 'common': f_common, 'weak': f_weak, 'unresolved': f_unresolved,
}
# Features a freestanding program cannot have (no thread pointer set up, no
# shared library, no loader).
NOT_FREE = {'tls', 'weak-tls', 'tls-desc', 'copy', 'symver', 'ifunc', 'constructors'}
NOT_STATIC = {'symver'}


# ---------------------------------------------------------------------------
# Cases

class Case:
    """What a case is made of; sources are written from it, so dropping a
    part and writing again gives the smaller case."""
    def __init__(self, seed, index, target, kind, features, flags, options, lib_options, relocatable):
        self.seed = seed
        self.index = index
        self.target = target
        self.kind = kind
        self.features = features        # [(name, k, feature seed)]
        self.flags = flags              # [(unit, flag)]
        self.options = options          # program link options (driver words)
        self.lib_options = lib_options  # library link options
        self.relocatable = relocatable  # the program's objects go through -r first

    def with_(self, **kw):
        c = Case(self.seed, self.index, self.target, self.kind, self.features, self.flags, self.options,
                 self.lib_options, self.relocatable)
        c.__dict__.update(kw)
        return c

    @property
    def static(self):
        return self.kind in ('static', 'static-pie')

    def built_features(self):
        ctx = Ctx(self.target, self.static)
        return [FEATURES[name](random.Random(fseed), ctx, k) for name, k, fseed in self.features]

    def describe(self):
        return '%s %s [%s] flags [%s] options [%s] library options [%s]%s' % (
            self.target, self.kind, ' '.join(n for n, _, _ in self.features),
            ' '.join('%s:%s' % uf for uf in self.flags), ' '.join(self.options), ' '.join(self.lib_options),
            ' -r first' if self.relocatable else '')


def unit_flags(rng, target, kind, unit):
    if unit == 'lib' and kind not in ('static', 'static-pie'):
        pic = '-fPIC'
    elif kind == 'static-pie':
        pic = rng.choice(['-fPIE', '-fPIC'])
    elif kind == 'pie':
        pic = rng.choice(['-fPIE', '-fPIE', '-fPIC'])
    else:
        pic = rng.choice(['-fno-pic', '-fno-pic', '-fPIE', '-fPIC'])
    if TARGETS[target].free:
        pic = '-fno-pic'
    flags = [pic, rng.choice(['-O0', '-O1', '-O2', '-O2'])]
    if target in ('aarch64', 'aarch64_be'):
        if pic == '-fno-pic' and rng.random() < 0.2:
            flags.append('-mcmodel=large')
        elif rng.random() < 0.1 and unit != 'lib':
            flags.append('-mcmodel=tiny')
        if rng.random() < 0.3:
            flags.append('-mbranch-protection=standard')
    if target == 'x86_64' and rng.random() < 0.2:
        flags.append('-mcmodel=large')
    if target in ('arm', 'armeb'):
        flags.append(rng.choice(['-marm', '-mthumb']))
    if rng.random() < 0.2:
        flags.append('-fno-plt')
    if rng.random() < 0.3:
        flags += ['-ffunction-sections', '-fdata-sections']
    if rng.random() < 0.25 and not TARGETS[target].free:
        flags.append('-ftls-model=' + rng.choice(TLS_MODELS[:3]))
    return flags


def make_case(seed, index, targets, features=None, kinds=None):
    rng = random.Random('%d-%d' % (seed, index))
    target = rng.choice(targets)
    kind = rng.choice([k for k in TARGETS[target].kinds if not kinds or k in kinds] or TARGETS[target].kinds)
    static = kind in ('static', 'static-pie')
    names = sorted(features or FEATURES)
    if features and any(n in NOT_STATIC for n in names) and len(TARGETS[target].kinds) > 1:
        kind = rng.choice([k for k in TARGETS[target].kinds if k not in ('static', 'static-pie')])
        static = False
    if TARGETS[target].free:
        names = [n for n in names if n not in NOT_FREE] or ['weak']
    if static:
        names = [n for n in names if n not in NOT_STATIC] or ['weak']
    features = [(rng.choice(names), k, rng.randrange(1 << 30)) for k in range(rng.randint(1, 5))]
    case = Case(seed, index, target, kind, features, [], [], [], False)
    built = case.built_features()
    needs = set().union(*(f.needs for f in built))
    plt_calls = set().union(*(f.plt_calls for f in built))
    foreign_tls = set().union(*(f.foreign_tls for f in built))
    flags = []
    for unit in UNITS:
        flags += [(unit, fl) for fl in unit_flags(rng, target, kind, unit)
                  if not (fl in ('-fno-plt', '-mcmodel=large') and unit in plt_calls)
                  and not (fl == '-ftls-model=local-dynamic' and unit in foreign_tls)]
    options, lib_options = [], []
    if not TARGETS[target].free:
        if rng.random() < 0.4 and 'no-now' not in needs:
            options += ['-Wl,-z,now']
        elif rng.random() < 0.2:
            options += ['-Wl,-z,lazy']
        if rng.random() < 0.3:
            options += [rng.choice(['-Wl,-z,relro', '-Wl,-z,norelro'])]
        if rng.random() < 0.15:
            options += ['-Wl,-z,nocopyreloc']
        if rng.random() < 0.3:
            options += ['-Wl,--hash-style=' + rng.choice(['gnu', 'sysv', 'both'])]
        if rng.random() < 0.2:
            options += ['-Wl,--as-needed']
        if rng.random() < 0.2:
            options += ['-Wl,--export-dynamic']
        if not static:
            if 'version-script' in needs or rng.random() < 0.2:
                lib_options += ['-Wl,--version-script=ver.map']
            if 'no-symbolic' not in needs and rng.random() < 0.3:
                lib_options += [rng.choice(['-Wl,-Bsymbolic', '-Wl,-Bsymbolic-functions'])]
            if rng.random() < 0.3 and 'no-now' not in needs:
                lib_options += ['-Wl,-z,now']
            # The library's own units are no archive members: only the
            # compiler's run-time archive loses its exports.  (A draw of its
            # own: the other draws of a seed stay as they were.)
            if random.Random('%d-%d-exclude-libs' % (seed, index)).random() < 0.15:
                lib_options += ['-Wl,--exclude-libs,ALL']
    if rng.random() < 0.25:
        options += ['-Wl,--gc-sections']
    if 'unresolved' in needs:
        options += [rng.choice(['-Wl,--unresolved-symbols=ignore-all', '-Wl,--warn-unresolved-symbols',
                                '-Wl,--noinhibit-exec', '-Wl,--unresolved-symbols=ignore-in-object-files'])]
        if not static:
            lib_options += ['-Wl,--unresolved-symbols=ignore-all']
    relocatable = rng.random() < 0.15
    return case.with_(flags=flags, options=options, lib_options=lib_options, relocatable=relocatable)


# ---------------------------------------------------------------------------
# Writing, building and running a case

TP_HELPER = r'''
static inline char *tw_tp(void) {
#if defined(__x86_64__)
  char *p;
  __asm__ volatile("mov %%fs:0, %0" : "=r"(p));
  return p;
#elif defined(__i386__)
  char *p;
  __asm__ volatile("mov %%gs:0, %0" : "=r"(p));
  return p;
#else
  return (char *)__builtin_thread_pointer();
#endif
}
'''

# Freestanding programs: a start routine and a write through a system call.
FREE_RUNTIME = {
    'aarch64_be': r'''
__asm__(".text\n.globl _start\n_start:\n ldr x0, =__tw_stack_top\n mov sp, x0\n bl tw_start\n mov x0, #0\n"
        " mov x8, #93\n svc #0\n");
static long tw_write(const char *s, long n) {
  register long x0 __asm__("x0") = 1, x1 __asm__("x1") = (long)s, x2 __asm__("x2") = n, x8 __asm__("x8") = 64;
  __asm__ volatile("svc #0" : "+r"(x0) : "r"(x1), "r"(x2), "r"(x8) : "memory");
  return x0;
}
''',
    'armeb': r'''
/* The start routine is ARM code; the compiler's mode comes back after it. */
#ifdef __thumb__
#define TW_MODE ".thumb\n"
#else
#define TW_MODE ".arm\n"
#endif
__asm__(".text\n.arm\n.globl _start\n.type _start, %function\n_start:\n ldr r0, =__tw_stack_top\n mov sp, r0\n"
        " bl tw_start\n mov r0, #0\n mov r7, #1\n svc #0\n.ltorg\n" TW_MODE);
static long tw_write(const char *s, long n) {
  register long r0 __asm__("r0") = 1, r1 __asm__("r1") = (long)s, r2 __asm__("r2") = n, r7 __asm__("r7") = 4;
  __asm__ volatile("svc #0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return r0;
}
''',
}
FREE_COMMON = r'''
char tw_stack[65536] __attribute__((aligned(16), used));
__asm__(".globl __tw_stack_top\n.set __tw_stack_top, tw_stack + 65536");
void *memset(void *p, int c, unsigned long n) {
  for (volatile char *q = p; n--; ) *q++ = (char)c;
  return p;
}
void *memcpy(void *to, const void *from, unsigned long n) {
  volatile char *t = to;
  const char *f = from;
  while (n--) *t++ = *f++;
  return to;
}
/* Decimal digits by subtraction: 32-bit ARM has no divide instruction. */
static int tw_digits(char *buf, unsigned long long u, int width) {
  static const unsigned long long powers[] = {1000000000000000000ULL, 100000000000000000ULL,
    10000000000000000ULL, 1000000000000000ULL, 100000000000000ULL, 10000000000000ULL, 1000000000000ULL,
    100000000000ULL, 10000000000ULL, 1000000000ULL, 100000000ULL, 10000000ULL, 1000000ULL, 100000ULL,
    10000ULL, 1000ULL, 100ULL, 10ULL, 1ULL};
  int n = 0, started = 0;
  for (int p = 0; p < 19; p++) {
    int d = 0;
    while (u >= powers[p]) { u -= powers[p]; d++; }
    if (d || started || 19 - p <= width) { buf[n++] = '0' + d; started = 1; }
  }
  return n;
}
static void tw_print(const char *name, int i, long v) {
  char buf[96];
  int n = 0;
  while (*name) buf[n++] = *name++;
  buf[n++] = '.';
  n += tw_digits(buf + n, i, 2);
  buf[n++] = ' ';
  if (v < 0) buf[n++] = '-';
  n += tw_digits(buf + n, v < 0 ? -(unsigned long long)v : (unsigned long long)v, 1);
  buf[n++] = '\n';
  tw_write(buf, n);
}
'''


def write_sources(case, d):
    """Writes the case's sources into `d`; returns (objects to build:
    [(unit, source, language)], expected lines)."""
    built = case.built_features()
    target = TARGETS[case.target]
    prelude = 'void tw_none(void);\n' + ('' if target.free else TP_HELPER)
    texts = {u: prelude for u in UNITS}
    cxx, asm = {}, {}
    for f in built:
        for u, t in f.c.items():
            texts[u] += t
        for u, t in f.cxx.items():
            cxx[u] = cxx.get(u, '') + t
        for u, t in f.asm.items():
            asm[u] = asm.get(u, '') + t
    main = ''
    if target.free:
        main += FREE_RUNTIME[case.target] + FREE_COMMON
    else:
        main += '#include <stdio.h>\nstatic void tw_print(const char *name, int i, long v) {' \
                ' printf("%s.%02d %ld\\n", name, i, v); }\n'
    expected = []
    calls = ''
    for f in built:
        main += 'void f%d_check(long *);\n' % f.k
        calls += '  {\n    long o[16];\n    for (int i = 0; i < 16; i++) o[i] = -99999;\n    f%d_check(o);\n' % f.k
        calls += '    for (int i = 0; i < %d; i++) tw_print("f%d", i, o[i]);\n  }\n' % (len(f.expect), f.k)
        for i, (label, v) in enumerate(f.expect):
            expected.append(('f%d.%02d' % (f.k, i), v, '%s %s' % (f.name, label)))
    if target.free:
        main += 'void tw_start(void) {\nTW_PULLS%s}\n' % calls
    else:
        main += 'int main(void) {\nTW_PULLS%s  return 0;\n}\n' % calls
    present = [u for u in UNITS if u == 'main' or texts[u] != prelude or u in cxx or u in asm]
    pulls = ''
    for u in present[1:]:
        # Every archive member is linked, whatever its features reference.
        texts[u] += 'void tw_unit_%s(void) {}\n' % u
        main = 'void tw_unit_%s(void);\n' % u + main
        pulls += '  tw_unit_%s();\n' % u
    texts['main'] += main.replace('TW_PULLS', pulls)
    sources = []
    for u in present:
        name = u + '.c'
        with open(os.path.join(d, name), 'w') as fh:
            fh.write(texts[u])
        sources.append((u, name, 'c'))
        if u in cxx:
            with open(os.path.join(d, u + '_x.cc'), 'w') as fh:
                fh.write(cxx[u])
            sources.append((u, u + '_x.cc', 'cxx'))
        if u in asm:
            with open(os.path.join(d, u + '_s.s'), 'w') as fh:
                fh.write(asm[u])
            sources.append((u, u + '_s.s', 'asm'))
    with open(os.path.join(d, 'ver.map'), 'w') as fh:
        fh.write('TW_1 { global: *; };\nTW_2 { } TW_1;\n')
    return sources, expected


class Run:
    """The commands a case ran, for repro.sh, and their results."""
    def __init__(self, d, tarq):
        self.d = d
        self.tarq = tarq
        self.commands = []

    def run(self, cmd, timeout=120, env=None, record=True):
        if record:
            self.commands.append((cmd, env))
        try:
            r = subprocess.run(cmd, cwd=self.d, capture_output=True, text=True, errors='replace', timeout=timeout,
                               env=env)
            return r.returncode, r.stdout, r.stderr
        except subprocess.TimeoutExpired as e:
            out = e.stdout.decode(errors='replace') if isinstance(e.stdout, bytes) else (e.stdout or '')
            return 'timeout', out, 'no end within %ds' % timeout
        except OSError as e:
            return 'exec-error', '', str(e)


def compile_case(case, d, run):
    sources, expected = write_sources(case, d)
    t = TARGETS[case.target]
    flags = {}
    for u, fl in case.flags:
        flags.setdefault(u, []).append(fl)
    objects = {}
    for u, src, lang in sources:
        obj = src.rsplit('.', 1)[0] + '.o'
        base = ['--target=' + t.triple, '-fno-crash-diagnostics'] + t.cflags
        if lang == 'asm':
            cmd = [CLANG] + base + ['-c', src, '-o', obj]
        elif lang == 'cxx':
            cmd = [CLANGXX] + base + flags.get(u, []) + ['-fno-exceptions', '-fno-rtti', '-fno-threadsafe-statics',
                                                        '-c', src, '-o', obj]
        else:
            cmd = [CLANG] + base + flags.get(u, []) + ['-c', src, '-o', obj]
        status, _, err = run.run(cmd)
        if status != 0:
            return None, expected, 'compile %s: %s' % (src, err[-600:])
        objects.setdefault(u, []).append(obj)
    return objects, expected, None


def link_and_run(case, run, objects, linker, env):
    """Links with `linker` ('lld' or tarq's path) into folder tarq/ or lld/
    and runs the program: returns dict(link_status, link_err, status, out, err)."""
    t = TARGETS[case.target]
    sub = 'lld' if linker == 'lld' else 'tarq'
    os.makedirs(os.path.join(run.d, sub), exist_ok=True)
    res = {}
    driver = [CLANG, '--target=' + t.triple, '-fuse-ld=' + linker] + t.cflags
    link_env = env if linker != 'lld' else None
    prog_objs = list(objects.get('main', []))
    members = objects.get('a0', []) + objects.get('a1', [])
    if case.static or t.free:
        members += objects.get('lib', [])
    if case.relocatable:
        combined = '%s/prog-r.o' % sub
        cmd = ([LLD] if linker == 'lld' else [linker, '-m', t.emulation]) + ['-r', '-o', combined] + prog_objs
        status, _, err = run.run(cmd, env=link_env)
        if status != 0:
            return dict(link_status=status, link_err=err, step='-r')
        prog_objs = [combined]
    inputs = prog_objs
    if members:
        # One archive serves both linkers.
        if not os.path.exists(os.path.join(run.d, 'libtwa.a')):
            run.run([AR, 'rcs', 'libtwa.a'] + members)
        inputs = inputs + ['libtwa.a']
    if t.free:
        # No C library, and no driver: the linkers' own command lines.
        options = [o for opt in case.options for o in opt[len('-Wl,'):].split(',')]
        cmd = ([LLD] if linker == 'lld' else [linker, '-m', t.emulation]) + t.link_flags + \
            ['-static', '-e', '_start', '-o', sub + '/prog'] + inputs + options
        status, _, err = run.run(cmd, env=link_env)
        if status != 0:
            return dict(link_status=status, link_err=err, step='program')
    else:
        if objects.get('lib') and not case.static:
            cmd = driver + ['-shared', '-o', sub + '/libtwl.so', '-Wl,-soname,libtwl.so'] + objects['lib'] + \
                case.lib_options
            status, _, err = run.run(cmd, env=link_env)
            if status != 0:
                return dict(link_status=status, link_err=err, step='library')
            inputs = inputs + ['-L' + sub, '-ltwl']
        threads = ['-pthread'] if any(FEATURES[n] is f_tls for n, _, _ in case.features) else []
        cmd = driver + KIND_FLAGS[case.kind] + ['-o', sub + '/prog'] + inputs + case.options + threads
        status, _, err = run.run(cmd, env=link_env)
        if status != 0:
            return dict(link_status=status, link_err=err, step='program')
    res = dict(link_status=0, link_err=err)
    if linker != 'lld':
        # The dynamic relocations of tarq's outputs: no empty records, whole
        # ranges, a DT_RELACOUNT that counts the leading RELATIVE ones.
        res['dyn_faults'] = ['%s: %s' % (name, fault) for name in ('prog', 'libtwl.so')
                             if os.path.exists(os.path.join(run.d, sub, name))
                             for fault in lp.dynamic_relocation_faults(os.path.join(run.d, sub, name))]
    run_env = dict(os.environ)
    run_env.pop('LD_LIBRARY_PATH', None)
    prefix = list(t.runner)
    if t.runner:
        prefix += ['-E', 'LD_LIBRARY_PATH=' + sub] if not t.free else []
    else:
        run_env['LD_LIBRARY_PATH'] = sub
    status, out, err = run.run(prefix + ['./' + sub + '/prog'], timeout=30, env=run_env)
    res.update(status=status, out=out, err=err)
    return res


def wrong_lines(expected, out):
    """The labels of expected lines the output gets wrong, or misses."""
    got = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2:
            got[parts[0]] = parts[1]
    wrong = []
    for name, v, label in expected:
        g = got.get(name)
        ok = g in ('1', '2') if v == 'tp-or-null' else g == str(v)
        if not ok:
            wrong.append('%s (%s): %s, want %s' % (name, label, g if g is not None else 'missing', v))
    return wrong


def crashed(status, err):
    if status in ('timeout', 'exec-error'):
        return status
    if isinstance(status, int) and (status < 0 or status >= 128):
        return 'signal %d' % (status - 128 if status >= 128 else -status)
    key = sanitizer_key(err, SOURCE_DIRS)
    if key:
        return key
    if re.search(r'internal error|assertion fail', err, re.I):
        return 'internal error'
    return None


def refusal_prescribed(err):
    return any(re.search(p, err) for p in REFUSALS)


def verdict(expected, tarq, lld):
    """(kind, detail) of a finding, or None."""
    if tarq['link_status'] != 0:
        c = crashed(tarq['link_status'], tarq['link_err'])
        if c:
            return 'tarq-crash', '%s while linking the %s: %s' % (c, tarq['step'], tarq['link_err'][-1500:])
        if lld['link_status'] != 0 or wrong_lines(expected, lld.get('out', '')) or lld['status'] != 0:
            return None  # ld.lld makes no right program of it either
        if refusal_prescribed(tarq['link_err']):
            return None
        return 'refused', 'the %s link: %s' % (tarq['step'], tarq['link_err'][-1500:])
    if tarq.get('dyn_faults'):
        return 'dynamic-relocations', '\n'.join(tarq['dyn_faults'][:20])
    wrong = wrong_lines(expected, tarq['out'])
    if not wrong and tarq['status'] == 0:
        return None
    if lld['link_status'] != 0:
        how = '-no-twin'
    elif lld['status'] == 0 and not wrong_lines(expected, lld['out']):
        how = ''
    else:
        how = '-twin-too'
    if not tarq['out'].strip():
        return 'no-start' + how, 'status %s: %s' % (tarq['status'], tarq['err'][-1500:])
    return 'wrong' + how, '\n'.join(wrong[:20]) + ('\nstatus %s %s' % (tarq['status'], tarq['err'][-800:])
                                                   if tarq['status'] != 0 else '')


def run_case(case, tarq, work, keep=False):
    """Builds and runs the case; returns (finding or None, detail, folder)."""
    d = tempfile.mkdtemp(prefix='case%d-' % case.index, dir=work)
    run = Run(d, tarq)
    env = sanitizer_env(os.environ)
    objects, expected, bad = compile_case(case, d, run)
    if objects is None:
        if not keep:
            shutil.rmtree(d, ignore_errors=True)
        return 'invalid', bad, None, None
    t_res = link_and_run(case, run, objects, tarq, env)
    l_res = link_and_run(case, run, objects, 'lld', env)
    v = verdict(expected, t_res, l_res)
    if not keep:
        shutil.rmtree(d, ignore_errors=True)
        return (v[0] if v else None), (v[1] if v else ''), None, (t_res, l_res, expected, run)
    return (v[0] if v else None), (v[1] if v else ''), d, (t_res, l_res, expected, run)


# ---------------------------------------------------------------------------
# Shrinking and saving

def base_kind(v):
    return v.replace('-no-twin', '').replace('-twin-too', '')


def minimise(case, kind, tarq, work, budget):
    tries = [0]

    def same(c):
        if tries[0] >= budget:
            return False
        tries[0] += 1
        v, _, _, _ = run_case(c, tarq, work)
        # The twin's part may change as features go: what tarq does may not.
        return v is not None and base_kind(v) == base_kind(kind)

    case = case.with_(features=shrink(list(case.features), lambda fs: same(case.with_(features=fs))))
    if case.relocatable and same(case.with_(relocatable=False)):
        case = case.with_(relocatable=False)
    for field in ('options', 'lib_options', 'flags'):
        parts = list(getattr(case, field))
        if not parts:
            continue
        if same(case.with_(**{field: []})):
            case = case.with_(**{field: []})
            continue
        case = case.with_(**{field: shrink(parts, lambda p: same(case.with_(**{field: p})))})
    return case


def save(case, kind, detail, tarq, work, out_dir):
    v, detail2, d, (t_res, l_res, expected, run) = run_case(case, tarq, work, keep=True)
    if v is not None and base_kind(v) == base_kind(kind):
        kind = v      # the twin's part as the smaller case has it
    else:             # flaky: keep what the first run said
        detail2 = detail
    name = '%s-%s-%s-seed%d-case%d' % (kind, case.target, '-'.join(sorted({n for n, _, _ in case.features})),
                                       case.seed, case.index)
    dest = os.path.join(out_dir, name)
    shutil.rmtree(dest, ignore_errors=True)
    shutil.copytree(d, dest)
    shutil.rmtree(d, ignore_errors=True)
    lines = ['#!/bin/bash', '# %s' % case.describe(), '# %s: %s' % (kind, detail2.splitlines()[0] if detail2 else ''),
             'cd "$(dirname "$0")"', 'TARQ=${TARQ:-%s}' % shlex.quote(tarq), 'set -x']
    for cmd, env in run.commands:
        words = []
        for w in cmd:
            if w == tarq:
                words.append('"$TARQ"')
            elif w == '-fuse-ld=' + tarq:
                words.append('-fuse-ld="$TARQ"')
            else:
                words.append(shlex.quote(w))
        if env is not None and 'LD_LIBRARY_PATH' in env and not TARGETS[case.target].runner:
            words.insert(0, 'LD_LIBRARY_PATH=' + env['LD_LIBRARY_PATH'])
        lines.append(' '.join(words))
    with open(os.path.join(dest, 'repro.sh'), 'w') as fh:
        fh.write('\n'.join(lines) + '\n')
    os.chmod(os.path.join(dest, 'repro.sh'), 0o755)
    with open(os.path.join(dest, 'expected.txt'), 'w') as fh:
        fh.write(''.join('%s %s  # %s\n' % e for e in expected))
    for tag, res in (('tarq', t_res), ('lld', l_res)):
        with open(os.path.join(dest, tag + '-result.txt'), 'w') as fh:
            fh.write('link status %s\n%s\n' % (res['link_status'], res['link_err']))
            if 'status' in res:
                fh.write('--- program status %s\n%s--- stderr\n%s' % (res['status'], res['out'], res['err']))
    with open(os.path.join(dest, 'finding.txt'), 'w') as fh:
        fh.write('%s\n%s\n%s\n' % (kind, case.describe(), detail2))
    return dest


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('tarq')
    ap.add_argument('--seconds', type=float, default=600)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--out', default='tarq-twin-findings')
    ap.add_argument('--jobs', type=int, default=1)
    ap.add_argument('--count', type=int, default=0, help='stop after this many cases')
    ap.add_argument('--targets', default=DEFAULT_TARGETS)
    ap.add_argument('--features', help='draw only these features (comma-separated; default: all)')
    ap.add_argument('--kinds', help='draw only these output kinds where the target has them (comma-separated: '
                    'pie, no-pie, static, static-pie)')
    ap.add_argument('--minimise-budget', type=int, default=40, help='cases run shrinking one finding')
    ap.add_argument('--list', action='store_true', help='print the cases and stop')
    args = ap.parse_args()
    tarq = os.path.abspath(args.tarq)
    targets = args.targets.split(',')
    for t in targets:
        if t not in TARGETS:
            sys.exit('tarq_twin: unknown target %s (known: %s)' % (t, ', '.join(TARGETS)))
    features = args.features.split(',') if args.features else None
    for n in features or []:
        if n not in FEATURES:
            sys.exit('tarq_twin: unknown feature %s (known: %s)' % (n, ', '.join(sorted(FEATURES))))
    kinds = args.kinds.split(',') if args.kinds else None
    if args.list:
        for i in range(args.count or 20):
            print(i, make_case(args.seed, i, targets, features, kinds).describe())
        return 0
    find_tools(targets)
    os.makedirs(args.out, exist_ok=True)
    work = tempfile.mkdtemp(prefix='tarq-twin-')
    started = time.monotonic()
    deadline = started + args.seconds
    lock = threading.Lock()
    counts = {'cases': 0, 'invalid': 0}
    seen = {}
    saved = set()
    found = []

    def one(index):
        if time.monotonic() > deadline:
            return
        case = make_case(args.seed, index, targets, features, kinds)
        v, detail, _, _ = run_case(case, tarq, work)
        with lock:
            counts['cases'] += 1
            counts[case.target] = counts.get(case.target, 0) + 1
            if v == 'invalid':
                counts['invalid'] += 1
                if os.environ.get('TARQ_TWIN_VERBOSE'):
                    print('case %d invalid: %s' % (index, detail), flush=True)
                return
            if v is None:
                return
            key = (v, case.target, tuple(sorted({n for n, _, _ in case.features})))
            print('[%ds] case %d: %s: %s\n  %s' % (time.monotonic() - started, index, v, case.describe(),
                                                   detail.replace('\n', '\n  ')[:1500]), flush=True)
            # One of a kind is shrunk and saved.
            if key in seen:
                return
            seen[key] = index
        small = minimise(case, v, tarq, work, args.minimise_budget)
        key = (base_kind(v), small.target, tuple(sorted({n for n, _, _ in small.features})))
        with lock:
            if key in saved:
                return
            saved.add(key)
        dest = save(small, v, detail, tarq, work, args.out)
        with lock:
            found.append(dest)
            print('[%ds] finding: %s\n  %s' % (time.monotonic() - started, dest, small.describe()), flush=True)

    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        index = 0
        pending = set()
        while time.monotonic() < deadline and (not args.count or index < args.count):
            while len(pending) >= args.jobs * 2:
                done = [p for p in pending if p.done()]
                for p in done:
                    pending.discard(p)
                    p.result()
                if len(pending) >= args.jobs * 2:
                    time.sleep(0.05)
            pending.add(pool.submit(one, index))
            index += 1
        for p in pending:
            p.result()
    shutil.rmtree(work, ignore_errors=True)
    print('tarq_twin: %d cases (%s; %d the compiler refused), %d findings' % (
        counts['cases'], ', '.join('%s %d' % (t, counts[t]) for t in targets if t in counts), counts['invalid'],
        len(found)), flush=True)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
