#!/usr/bin/env python3
"""An indirect function an executable defines and a shared object binds to
has one address in both.  Every reference of a position-dependent
executable takes the function's PLT entry (its slot is relocated
IRELATIVE), so its dynamic symbol names that entry, as a plain function:
the library's GOT word, and the calls the library makes, reach the entry
too, never the resolver's answer beside it.

A table of targets (AArch64 under qemu-aarch64, ARM and Thumb-2 under
qemu-arm, x86-64 and i386) x {-no-pie, -pie}: the program compares its own
addresses of the function (a data pointer and one code takes) with the one
the library took, and calls it through the library; tarq's library and
program print what their ld.lld twins print.  (i386 has no -pie row: a
PIE's PLT entries need its own GOT register, so the function stays indirect
there, and the loader refuses to run another object's reference to it
before the program is relocated; the ld.lld twin crashes.)

A second table covers every back end, both byte orders, ILP32 and x32,
from assembly: the dynamic symbol of such a function in a
position-dependent executable is a function of size 0 whose value is the
PLT entry that the executable's own data pointer holds."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp
from elftools.elf.elffile import ELFFile

LIBRARY = r"""
extern int gf(void);
void *lib_gf(void) { return (void *)gf; }
int lib_call(void) { return gf(); }
"""
# The resolver has a section of its own: ARM's assembler folds a
# PC-relative address of the function in the resolver's section into the
# resolver's.
PROGRAM = r"""
#include <stdio.h>
static int impl(void) { return 42; }
__attribute__((used, noinline, section(".text.resolve"))) static void *resolve(void) { return (void *)impl; }
int gf(void) __attribute__((ifunc("resolve")));
void *lib_gf(void);
int lib_call(void);
void *volatile pointer = (void *)gf;
int main(void) {
  void *(*volatile taken)(void) = lib_gf;
  printf("%d %d %d\n", pointer == taken(), (void *)gf == taken(), lib_call());
  return 0;
}
"""
WANT = '1 1 42\n'
NO_ROW = {('i386', '-pie'): "the loader refuses an IFUNC of a PIE another object binds to (the ld.lld twin crashes)"}


def run_rows(d):
    failures = []
    rows = 0
    for arch, target, flags in lp.TABLE_TARGETS:
        t = lp.TARGETS[target]

        def compile_c(name, text, code):
            src = tt.write_file(d, '%s.c' % name, text)
            obj = os.path.join(d, '%s-%s-%s.o' % (name, arch, code))
            tt.compile_cached([tt.CLANG, '--target=' + t.triple, '-O1', '-c', code] + flags + t.cflags +
                              [src, '-o', obj], src, obj)
            return obj

        library = compile_c('library', LIBRARY, '-fPIC')
        for kind, code in (('-no-pie', '-fno-pic'), ('-pie', '-fPIE')):
            if (arch, kind) in NO_ROW:
                print('row %s %s cannot exist: %s' % (arch, kind, NO_ROW[arch, kind]))
                continue
            program = compile_c('program', PROGRAM, code)
            rows += 1
            outputs = {}
            for linker in ('lld', 'tarq'):
                folder = os.path.join(d, '%s%s-%s' % (arch, kind, linker))
                os.makedirs(folder, exist_ok=True)
                lib, prog = os.path.join(folder, 'libifunc.so'), os.path.join(folder, 'prog')
                tool = tt.LD_LLD if linker == 'lld' else tt.TARQ
                for output, objects, how in ((lib, [library], ['-shared']),
                                             (prog, [program, lib], [kind, '-Wl,-rpath,' + folder])):
                    cmd = lp.driver_command(target, output, objects, how)
                    r = tt.run([tool] + cmd[1:], errors='replace')
                    if r.returncode != 0:
                        failures.append('%s %s: the %s link of %s failed (%d)\n%s' % (
                            arch, kind, linker, os.path.basename(output), r.returncode, r.stderr[-1500:]))
                        break
                else:
                    r = lp.run_kind(target, prog)
                    outputs[linker] = (r.stdout, r.returncode)
            for linker, got in outputs.items():
                if got != (WANT, 0):
                    failures.append('%s %s, %s: prints %r (status %d), want %r' % (arch, kind, linker, got[0],
                                                                                  got[1], WANT))
    assert rows, 'no row was compared'
    return failures


# (row, triple, emulation, return, pointer word, symbol type sign, options)
ASM_TARGETS = [
    ('AArch64', 'aarch64-linux-gnu', 'aarch64linux', 'ret', '.xword', '%', []),
    ('AArch64 BE', 'aarch64_be-linux-gnu', 'aarch64linuxb', 'ret', '.xword', '%', []),
    ('AArch64 ILP32', 'aarch64-linux-gnu_ilp32', 'aarch64linux32', 'ret', '.word', '%', []),
    ('x86-64', 'x86_64-linux-gnu', 'elf_x86_64', 'ret', '.quad', '@', []),
    ('x32', 'x86_64-linux-gnux32', 'elf32_x86_64', 'ret', '.long', '@', []),
    ('i386', 'i386-linux-gnu', 'elf_i386', 'ret', '.long', '@', []),
    ('ARM', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', 'bx lr', '.word', '%', []),
    ('ARM BE8', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', 'bx lr', '.word', '%', ['--be8']),
]
ASM_PROGRAM = """	.text
	.globl _start
_start:	{ret}
	.section .text.resolve,"ax"
resolve: {ret}
	.globl gf
	.type gf, {at}gnu_indirect_function
	.set gf, resolve
	.data
	.p2align 3
	.globl pointer
pointer: {word} gf
"""
ASM_LIBRARY = """	.text
	.globl lib_gf
lib_gf:	{ret}
	.data
	.p2align 3
	{word} gf
"""


def asm_rows(d):
    failures = []
    for row, triple, emulation, ret, word, at, options in ASM_TARGETS:
        stem = os.path.join(d, emulation)
        objects = {}
        for name, text in (('program', ASM_PROGRAM), ('library', ASM_LIBRARY)):
            src = tt.write_file(d, '%s-%s.s' % (emulation, name), text.format(ret=ret, word=word, at=at))
            objects[name] = '%s-%s.o' % (stem, name)
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', objects[name]])
        lib, prog = stem + '-lib.so', stem + '-prog'
        r = tt.run_bounded([tt.TARQ, '-m', emulation] + options + ['-shared', objects['library'], '-o', lib])
        if r.returncode == 0:
            r = tt.run_bounded([tt.TARQ, '-m', emulation] + options + [objects['program'], lib, '-o', prog])
        if r.returncode != 0:
            failures.append('%s: a link failed (%d)\n%s' % (row, r.returncode, r.stderr[-1500:]))
            continue
        with open(prog, 'rb') as f:
            elf = ELFFile(f)
            symtab = elf.get_section_by_name('.symtab')
            at_pointer = symtab.get_symbol_by_name('pointer')[0]['st_value']
            data = elf.get_section_by_name('.data')
            size = 8 if word in ('.xword', '.quad') else 4
            raw = data.data()[at_pointer - data['sh_addr']:][:size]
            pointer = struct.unpack(('<' if elf.little_endian else '>') + ('Q' if size == 8 else 'I'), raw)[0]
            plts = [(s['sh_addr'], s['sh_addr'] + s['sh_size']) for s in elf.iter_sections()
                    if s.name in ('.plt', '.iplt') and s['sh_size']]
            found = elf.get_section_by_name('.dynsym').get_symbol_by_name('gf')
            if not found:
                failures.append('%s: gf is not a dynamic symbol' % row)
                continue
            sym = found[0]
            kind = sym['st_info']['type']
            got = ('STT_GNU_IFUNC' if kind == 'STT_LOOS' else kind, sym['st_value'], sym['st_size'])
        if not any(lo <= pointer < hi for lo, hi in plts):
            failures.append('%s: the pointer holds %#x, no PLT entry %s' % (row, pointer, plts))
        if got != ('STT_FUNC', pointer, 0):
            failures.append('%s: the dynamic symbol gf is %s at %#x of size %d, want STT_FUNC at %#x of size 0' % (
                (row,) + got + (pointer,)))
    return failures


class IfuncExport(unittest.TestCase):
    def test_programs_and_libraries(self):
        failures = run_rows(tt.lasting_tempdir())
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_dynamic_symbol_on_every_back_end(self):
        failures = asm_rows(tt.lasting_tempdir())
        self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
