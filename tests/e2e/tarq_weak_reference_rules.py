#!/usr/bin/env python3
"""Undefined weak references on every back end, one table of cases.

A branch to an undefined weak function that has no PLT entry becomes a
no-op that keeps the branch's condition, so the code goes on with the next
instruction.  ARM's BLX (immediate) has no condition (its field is 0b1111,
the unconditional space): it becomes an unconditional no-op, as a BL does,
never an undefined instruction.  Each row links a program that calls the
function, in a static executable and in a PIE where the reference is
hidden (no PLT entry), and checks the word the branch became; static
programs run under qemu (both byte orders) and exit 0."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile

# target: (triple, emulation, user-mode emulator of a static program)
TARGETS = {
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', 'qemu-arm'),
    'armeb': ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', 'qemu-armeb'),
}

# The ARM no-ops without their condition: the hint for outputs of ARMv7
# (Tag_CPU_arch 10), MOV r0, r0 for those without the attribute.
NOP_HINT, NOP_MOV = 0x0320f000, 0x01a00000

BRANCH_SOURCE = '''	.syntax unified
	.arm
{arch}
	.text
	.globl _start
	.type _start, %function
_start:	push {{lr}}
branch:	{branch} w
	mov r0, #0
	mov r7, #1
	svc #0
	.weak w
{visibility}
'''

# (row, target, branch, object attributes, link options, visibility)
BRANCH_ROWS = []
for target in TARGETS:
    for arch in ('', '.eabi_attribute Tag_CPU_arch, 10'):
        for kind, options, visibility in (('static', ['-static'], ''), ('pie', ['-pie'], '.hidden w')):
            for branch in ('blx', 'bl', 'bleq'):
                row = '%s %s %s%s' % (target, branch, kind, ' v7' if arch else '')
                BRANCH_ROWS.append((row, target, branch, arch, options, visibility))


def word_at(path, name):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sym = elf.get_section_by_name('.symtab').get_symbol_by_name(name)[0]
        sec = elf.get_section(sym['st_shndx'])
        at = sym['st_value'] - sec['sh_addr']
        return struct.unpack(('<' if elf.little_endian else '>') + 'I', sec.data()[at:at + 4])[0]


def branch_rows(d):
    failures = []
    for row, target, branch, arch, options, visibility in BRANCH_ROWS:
        triple, emulation, qemu = TARGETS[target]
        stem = os.path.join(d, row.replace(' ', '-'))
        src = tt.write_file(d, os.path.basename(stem) + '.s',
                            BRANCH_SOURCE.format(arch=arch, branch=branch, visibility=visibility))
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', stem + '.o', src])
        r = tt.run([tt.TARQ, '-m', emulation] + options + [stem + '.o', '-o', stem])
        if r.returncode != 0:
            failures.append('%s: status %d %s' % (row, r.returncode, r.stderr[-400:]))
            continue
        word = word_at(stem, 'branch')
        condition = 0x00000000 if branch == 'bleq' else 0xe0000000
        nop = condition | (NOP_HINT if arch else NOP_MOV)
        if word != nop:
            failures.append('%s: the branch became %#010x, not the no-op %#010x' % (row, word, nop))
        if options == ['-static']:
            run = tt.run([tt.tool(qemu), stem])
            if run.returncode != 0:
                failures.append('%s: the program ended with status %d %s' % (row, run.returncode, run.stderr[-300:]))
    return failures


def main():
    with tt.tempdir() as d:
        failures = branch_rows(d)
    assert not failures, '\n'.join(failures)
    print('weak reference rules ok')


main()
