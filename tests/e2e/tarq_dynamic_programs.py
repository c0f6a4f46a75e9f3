#!/usr/bin/env python3
"""tarq links dynamic programs through clang's driver (-fuse-ld=<tarq>):
the default PIE, position-dependent executables, "-z now", "-z relro" and
each hash style, absolute symbols, C programs at every TLS model and
dialect, C++ against the shared libstdc++ and the sqlite program.  Each runs under qemu-aarch64 with
the AArch64 C library and prints what its ld.lld twin prints; llvm-readelf
reads every output without a warning.  A script that puts .rela.plt
inside .rela.dyn still gives a program that runs."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

TLS_MODELS = ['global-dynamic', 'local-dynamic', 'initial-exec', 'local-exec']

# (tag, program, compiler code options, driver options)
ROWS = [
    ('-pie', lp.C_STDIO, ['-fPIE'], []),
    ('-pde', lp.C_STDIO, ['-fno-pic', '-fno-pie'], ['-no-pie']),
    ('-now', lp.C_STDIO, ['-fPIE'], ['-Wl,-z,now']),
    ('-norelro', lp.C_MISC, ['-fPIE'], ['-Wl,-z,norelro']),
    ('-relro', lp.C_MISC, ['-fno-pic', '-fno-pie'], ['-no-pie', '-Wl,-z,relro']),
    ('-gnu', lp.C_MISC, ['-fPIE'], ['-Wl,--hash-style=gnu']),
    ('-sysv', lp.C_MISC, ['-fPIE'], ['-Wl,--hash-style=sysv']),
    ('-ifunc', lp.C_IFUNC, ['-fPIE'], []),
    ('-ifunc-pde', lp.C_IFUNC, ['-fno-pic', '-fno-pie'], ['-no-pie']),
    ('-cxx', lp.CXX_BASIC, ['-fPIE'], []),
    ('-cxx-pde', lp.CXX_BASIC, ['-fno-pic', '-fno-pie'], ['-no-pie']),
    ('-pie', lp.C_ABSOLUTE, ['-fPIE'], [lp.ABSOLUTE_DEFSYM]),
    ('-exported', lp.C_ABSOLUTE, ['-fPIE'], [lp.ABSOLUTE_DEFSYM, '-rdynamic']),
    ('-static-pie', lp.C_ABSOLUTE, ['-fPIE'], [lp.ABSOLUTE_DEFSYM, '-static-pie']),
]
# clang gives general and local dynamic accesses the descriptor form.
for model in TLS_MODELS:
    ROWS.append(('-' + model, lp.C_TLS, ['-fPIE', '-ftls-model=' + model], []))
ROWS.append(('-tls-now', lp.C_TLS, ['-fPIE', '-ftls-model=global-dynamic'], ['-Wl,-z,now']))
ROWS.append(('-tls-pde', lp.C_TLS, ['-fno-pic', '-fno-pie', '-ftls-model=global-dynamic'], ['-no-pie']))
ROWS.append(('-sqlite', lp.SQLITE, ['-fPIE'], []))


def llvm_readelf_warnings(path):
    r = tt.run([tt.LLVM_READELF, '-d', '-r', '-V', '--dyn-syms', '-n', '-l', path], errors='replace')
    if r.returncode != 0 or 'warning' in r.stderr:
        return 'llvm-readelf: status %d\n%s' % (r.returncode, r.stderr[-1500:])
    return None


# Legacy .ctors and .dtors tables go into .init_array and .fini_array with
# their entries reversed (ld.lld leaves them out, so there is no twin): the
# relative relocations of a PIE move with the entries.
CTORS = r'''
#include <stdio.h>
static void a(void) { puts("ctor a"); }
static void b(void) { puts("ctor b"); }
static void c(void) { puts("ctor c"); }
static void d(void) { puts("dtor d"); }
__attribute__((constructor)) static void plain(void) { puts("init_array"); }
__attribute__((constructor(300))) static void early(void) { puts("init_array 300"); }
__attribute__((section(".ctors"), used, aligned(8))) static void (*ctors[])(void) = { a, b };
__attribute__((section(".ctors.65000"), used, aligned(8))) static void (*ctors_535[])(void) = { c };
__attribute__((section(".dtors"), used, aligned(8))) static void (*dtors[])(void) = { d };
int main(void) { puts("main"); return 0; }
'''
CTORS_ORDER = 'init_array 300\nctor c\nctor b\nctor a\ninit_array\nmain\ndtor d\n'
CTORS_ROWS = [('-pie', ['-fPIE'], []), ('-pde', ['-fno-pic'], ['-no-pie']), ('-static-pie', ['-fPIE'], ['-static-pie'])]


def check_ctors(d):
    src = tt.write_file(d, 'ctors.c', CTORS)
    failures = []
    for tag, code, options in CTORS_ROWS:
        obj, exe = os.path.join(d, 'ctors%s.o' % tag), os.path.join(d, 'ctors' + tag)
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O1'] + code + ['-c', src, '-o', obj])
        r = lp.driver_link(lp.C_STDIO, [obj], exe, tt.TARQ, options)
        if r.returncode != 0:
            failures.append('ctors%s: link failed: %s' % (tag, r.stderr[-1500:]))
            continue
        run = lp.run_dynamic(exe, lp.C_STDIO)
        if (run.stdout, run.returncode) != (CTORS_ORDER, 0):
            failures.append('ctors%s: status %d\n%s%s' % (tag, run.returncode, run.stdout, run.stderr[-500:]))
    return failures


# A script that puts .rela.plt inside .rela.dyn: the sorted dynamic
# relocations must keep the PLT ones in the order of their slots, which
# lazy binding finds them by (crti's __gmon_start__ has both a GOT and a PLT
# relocation).  ld.lld's output of this script does not run, so the twin is
# ld.lld's link without it.
COMBINED_RELOCS_SCRIPT = '''
ENTRY(_start)
SECTIONS {
  . = 0x400000 + SIZEOF_HEADERS;
  .interp : { *(.interp) }
  .note.ABI-tag : { *(.note.ABI-tag) }
  .hash : { *(.hash) }
  .gnu.hash : { *(.gnu.hash) }
  .dynsym : { *(.dynsym) }
  .dynstr : { *(.dynstr) }
  .gnu.version : { *(.gnu.version) }
  .gnu.version_r : { *(.gnu.version_r) }
  .rela.dyn : { *(.rela.dyn) *(.rela.plt) }
  .init : { KEEP (*(SORT_NONE(.init))) }
  .plt : { *(.plt) }
  .text : { *(.text .text.*) }
  .fini : { KEEP (*(SORT_NONE(.fini))) }
  .rodata : { *(.rodata .rodata.*) }
  .eh_frame : { KEEP (*(.eh_frame)) }
  . = ALIGN(0x10000) + (. & 0xffff);
  .init_array : { KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*))) KEEP (*(.init_array)) }
  .fini_array : { KEEP (*(SORT_BY_INIT_PRIORITY(.fini_array.*))) KEEP (*(.fini_array)) }
  .dynamic : { *(.dynamic) }
  .got : { *(.got) }
  .got.plt : { *(.got.plt) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) *(COMMON) }
}
'''


def check_combined_relocs(d):
    prog = lp.C_STDIO
    objs = lp.build(d, prog, tag='-combined')
    script = tt.write_file(d, 'combined.ld', COMBINED_RELOCS_SCRIPT)
    ours, twin = os.path.join(d, 'combined'), os.path.join(d, 'combined-lld')
    r = lp.driver_link(prog, objs, twin, 'lld', ['-no-pie'])
    if r.returncode != 0:
        return ['combined relocations: ld.lld failed: ' + r.stderr[-1500:]]
    r = lp.driver_link(prog, objs, ours, tt.TARQ, ['-no-pie', '-Wl,-T,' + script])
    if r.returncode != 0:
        return ['combined relocations: link failed: ' + r.stderr[-1500:]]
    want, got = lp.run_dynamic(twin, prog), lp.run_dynamic(ours, prog)
    if not want.stdout.strip():
        return ['combined relocations: the ld.lld twin printed nothing: ' + want.stderr[-500:]]
    if (got.stdout, got.returncode) != (want.stdout, want.returncode):
        return ['combined relocations: status %d\n%s%s' % (got.returncode, got.stdout[-1500:], got.stderr[-500:])]
    return []


def main():
    failures = []
    with tt.tempdir() as d:
        for tag, prog, code, options in ROWS:
            try:
                ours, _ = lp.check_dynamic(d, prog, tt.TARQ, code, options, tag)
                problem = llvm_readelf_warnings(ours)
                if problem:
                    failures.append('%s%s: %s' % (prog.name, tag, problem))
            except (AssertionError, RuntimeError) as e:
                failures.append(str(e))
        failures += check_ctors(d)
        failures += check_combined_relocs(d)
    assert not failures, '\n\n'.join(failures)
    print('dynamic programs ok')


main()
