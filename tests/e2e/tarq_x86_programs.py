#!/usr/bin/env python3
"""tarq -m elf_x86_64 and -m elf_i386 link static x86-64 and i386 programs
(the shared C and C++ corpus: stdio, initialised and uninitialised TLS in
every model the C library and the compiler use, IFUNCs, C++ exceptions,
sqlite) that run natively and print what their ld.lld twins print.

The x86-64 large model: data in sections with SHF_X86_64_LARGE (.lrodata,
.ldata) and large commons (SHN_X86_64_LCOMMON) link into a program that
runs; the large sections get loaded segments of their own, large commons
go to .lbss, a large and a normal common of one name end as a normal
common.  (The assembler
here cannot mark either, so the test sets the flag and the index in the
objects, at offsets pyelftools computes.)"""
import os
import struct
import sys

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

EMULATION = {'x86_64': 'elf_x86_64', 'i386': 'elf_i386'}


def tarq_link(target):
    def link(inputs, output):
        return tt.run([tt.TARQ, '-m', EMULATION[target], '-static', '-o', output] + list(inputs),
                      errors='replace')
    return link


LARGE_ASM = '''
        .section .lrodata,"a",@progbits
        .globl big_ro
        .p2align 3
big_ro: .quad 0x1122334455667788
        .section .ldata,"aw",@progbits
        .globl big_rw
        .p2align 3
big_rw: .quad 7
        .comm large_common,32,16
        .comm both_common,16,8
'''
NORMAL_ASM = '''
        .comm both_common,8,8
'''
LARGE_MAIN = r'''
#include <stdio.h>
extern const long big_ro;
extern long big_rw, large_common[4], both_common[2];
int main(void) {
  big_rw += 35;
  large_common[3] = big_rw;
  both_common[1] = 5;
  printf("%lx %ld %ld %ld\n", big_ro, big_rw, large_common[3] + large_common[0], both_common[1]);
  return 0;
}
'''
SHF_X86_64_LARGE = 0x10000000
SHN_X86_64_LCOMMON = 0xff02


def make_large(path):
    """Marks .lrodata and .ldata large and the commons large_common and
    both_common large commons, in place."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        shoff, shentsize = elf['e_shoff'], elf['e_shentsize']
        patches = []
        for i, sec in enumerate(elf.iter_sections()):
            if sec.name in ('.lrodata', '.ldata'):
                patches.append((shoff + i * shentsize + 8, '<Q', sec['sh_flags'] | SHF_X86_64_LARGE))
        symtab = elf.get_section_by_name('.symtab')
        for i, sym in enumerate(symtab.iter_symbols()):
            if sym.name in ('large_common', 'both_common'):
                assert sym['st_shndx'] == 'SHN_COMMON', sym.name
                patches.append((symtab['sh_offset'] + i * symtab['sh_entsize'] + 6, '<H', SHN_X86_64_LCOMMON))
    assert len(patches) == 4, patches
    with open(path, 'r+b') as f:
        for at, fmt, value in patches:
            f.seek(at)
            f.write(struct.pack(fmt, value))


def symbol_sections(path):
    """{name: section name or raw index} of PATH's symbols."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        names = [s.name for s in elf.iter_sections()]
        out = {}
        for sym in elf.get_section_by_name('.symtab').iter_symbols():
            shndx = sym['st_shndx']
            out[sym.name] = names[shndx] if isinstance(shndx, int) and shndx < len(names) else shndx
        return out


def common_space(path, name, size, align):
    """Problems unless symbol NAME has SIZE bytes aligned to ALIGN inside
    the section it is in."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        for sym in elf.get_section_by_name('.symtab').iter_symbols():
            if sym.name != name:
                continue
            sec = elf.get_section(sym['st_shndx'])
            start, end = sec['sh_addr'], sec['sh_addr'] + sec['sh_size']
            value = sym['st_value']
            if value % align or sym['st_size'] != size or not start <= value <= end - size:
                return ['%s at %#x size %d, in %s [%#x, %#x)' % (name, value, sym['st_size'], sec.name, start, end)]
            return []
    return ['no symbol %s' % name]


def large_model_rows(d):
    problems = []
    large = tt.write_file(d, 'large.s', LARGE_ASM)
    normal = tt.write_file(d, 'normal.s', NORMAL_ASM)
    main_c = tt.write_file(d, 'large_main.c', LARGE_MAIN)
    objs = []
    for src in (large, normal):
        obj = src[:-2] + '.o'
        tt.check([tt.CLANG, '--target=x86_64-linux-gnu', '-c', src, '-o', obj])
        objs.append(obj)
    make_large(objs[0])
    # The large commons also pass through a relocatable link first: its
    # output keeps them large commons, and the final link places them as if
    # they came straight from the assembler.
    relinked = os.path.join(d, 'large-r.o')
    r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-r', '-o', relinked, objs[0]])
    if r.returncode != 0:
        return problems + ['large model -r: link failed: %s' % r.stderr[-2000:]]
    for mode, code, large_obj in (('-no-pie', '-fno-pie', objs[0]), ('-pie', '-fPIE', objs[0]),
                                  ('-no-pie', '-fno-pie', relinked)):
        if large_obj == relinked:
            mode_tag = mode + ' after -r'
        else:
            mode_tag = mode
        exe = os.path.join(d, 'large' + mode_tag.replace(' ', '_'))
        r = tt.run([tt.CLANG, '--target=x86_64-linux-gnu', '-fuse-ld=' + os.path.abspath(tt.TARQ), mode, code,
                    main_c, large_obj, objs[1], '-o', exe], errors='replace')
        mode = mode_tag
        if r.returncode != 0:
            problems.append('large model %s: link failed: %s' % (mode, r.stderr[-2000:]))
            continue
        got = tt.run([exe])
        if (got.returncode, got.stdout) != (0, '1122334455667788 42 42 5\n'):
            problems.append('large model %s: status %d, %r %s' % (mode, got.returncode, got.stdout, got.stderr))
        places = symbol_sections(exe)
        want = {'big_ro': '.lrodata', 'big_rw': '.ldata', 'large_common': '.lbss', 'both_common': '.bss'}
        if {k: places.get(k) for k in want} != want:
            problems.append('large model %s: symbols in %s, want %s' % (mode, {k: places.get(k) for k in want}, want))
        problems += [('large model %s: ' % mode) + p for p in common_space(exe, 'large_common', 32, 16)]
        segments = tt.check([tt.LLVM_READELF, '-l', '-W', exe]).stdout
        for name in ('.lrodata', '.ldata'):
            if not any(l.split()[1:] == [name] or l.split()[1:2] == [name] for l in segments.splitlines()
                       if l.strip()[:2].isdigit()):
                problems.append('large model %s: %s has no segment of its own:\n%s' % (mode, name, segments))
    return problems


GOT_LOAD_ASM = '''
        .text
        .globl _start
_start: xorl %eax, %eax
        addq value@GOTPCREL(%rip), %rax
        movl (%rax), %edi
        movl $60, %eax
        syscall
        .data
        .globl value
value:  .long 7
'''


def got_entry_size_rows(d):
    """The output's .got names its entry size only when the link has
    dynamic sections; .got.plt always does."""
    problems = []
    obj = os.path.join(d, 'gotload.o')
    # An add through the GOT with a plain GOTPCREL stays a GOT load.
    tt.check([tt.LLVM_MC, '-triple=x86_64-linux-gnu', '-filetype=obj', '--relax-relocations=false', '-o', obj,
              tt.write_file(d, 'gotload.s', GOT_LOAD_ASM)])
    for mode, want in (('-static', {'.got': 0, '.got.plt': 8}), ('-pie', {'.got': 8, '.got.plt': 8})):
        exe = os.path.join(d, 'gotload' + mode)
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', mode, '-o', exe, obj])
        if r.returncode != 0:
            problems.append('GOT entry size %s: link failed: %s' % (mode, r.stderr[-1500:]))
            continue
        with open(exe, 'rb') as f:
            elf = ELFFile(f)
            got = {name: elf.get_section_by_name(name)['sh_entsize'] for name in want
                   if elf.get_section_by_name(name) is not None}
        if got != want:
            problems.append('GOT entry size %s: %s, want %s' % (mode, got, want))
        if mode == '-static':
            run = tt.run([exe])
            if run.returncode != 7:
                problems.append('GOT entry size %s: the program ended with status %d' % (mode, run.returncode))
    return problems


failures = []
with tt.tempdir() as d:
    failures += large_model_rows(d)
    failures += got_entry_size_rows(d)
    for target in ('x86_64', 'i386'):
        for prog in lp.PROGRAMS:
            try:
                lp.check(d, prog, tarq_link(target), target=target)
            except AssertionError as e:
                failures.append('%s %s: %s' % (target, prog.name, e))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('x86 static programs ok')
