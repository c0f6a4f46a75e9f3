#!/usr/bin/env python3
"""Undefined weak references and PC-relative address forms on every back
end, tables of cases.

A branch to an undefined weak function that has no PLT entry becomes a
no-op that keeps the branch's condition, so the code goes on with the next
instruction.  ARM's BLX (immediate) has no condition (its field is 0b1111,
the unconditional space): it becomes an unconditional no-op, as a BL does,
never an undefined instruction.  Each row links a program that calls the
function, in a static executable and in a PIE where the reference is
hidden (no PLT entry), and checks the word the branch became; static
programs run under qemu (both byte orders) and exit 0.  The other branch
forms that would go somewhere other than the next instruction become the
no-op of their instruction set too: AArch64 B.cond, CBZ and TBZ (which
would branch to themselves and spin) beside B and BL, on both byte orders
and ILP32, and Thumb B<c>.W (which would jump to address 0) beside BL and
B.W.

No dynamic relocation patches an ARM or Thumb MOVW/MOVT pair.  The
PC-relative pair (R_ARM_MOVW_PREL_NC and R_ARM_MOVT_PREL, and the Thumb
forms) against a symbol that binds where the output is linked (a PIE's
own, a hidden or protected one, a hidden undefined weak one) links with no
dynamic relocation and no DT_TEXTREL; against one that may bind elsewhere
(a shared object's default definition, a default undefined weak one) it is
refused, never left as empty R_ARM_NONE records and a DT_TEXTREL while the
pair is bound here after all.  ld.lld's twin links where ours does.  So
do the other PC-relative instruction forms: the ARM group relocations, the
Thumb ADR and literal loads, and i386's 8- and 16-bit PC-relative fields.

On i386 a GOT load of a protected symbol in a shared object
(`movl s@GOT(%ebx)', R_386_GOT32X) becomes `leal s@GOTOFF(%ebx)', the
symbol being bound here.  The refusal of R_386_GOTOFF against a protected
symbol in a shared object holds for that form written in the object, not
for the one the link made: the library links, and a program linked by
ld.lld against it runs natively and reads the datum (or calls the function)
through it."""
import os
import struct
import subprocess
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


# Conditional, compare and test branches, and the Thumb long branches, to
# an undefined weak function become the no-op of their instruction set:
# taken, they would otherwise jump to address 0 (Thumb B<c>.W) or to
# themselves (AArch64 B.cond, CBZ, TBZ), and the program would crash or
# spin.  target: (triple, emulation, user-mode emulator or None, source)
A64_SOURCE = """	.text
	.globl _start
	.type _start, %function
_start:	mov x0, #0
	cmp x0, #0
branch:	{branch} w
	mov x8, #93
	svc #0
	.weak w
{visibility}
"""
THUMB_SOURCE = """	.syntax unified
	.eabi_attribute Tag_CPU_arch, 10
	.text
	.globl _start
	.thumb
	.thumb_func
	.type _start, %function
_start:	movs r0, #0
	cmp r0, #0
branch:	{branch} w
	movs r7, #1
	svc #0
	.weak w
{visibility}
"""
NOP_A64, NOP_THUMB2 = (0xd503201f,), (0xf3af, 0x8000)
NOWHERE_TARGETS = {
    'aarch64': ('aarch64-linux-gnu', 'aarch64linux', 'qemu-aarch64', A64_SOURCE, NOP_A64),
    'aarch64_be': ('aarch64_be-linux-gnu', 'aarch64linuxb', 'qemu-aarch64_be', A64_SOURCE, NOP_A64),
    'ilp32': ('aarch64-linux-gnu_ilp32', 'aarch64linux32', None, A64_SOURCE, NOP_A64),
    'thumb': ('thumbv7a-linux-gnueabihf', 'armelf_linux_eabi', 'qemu-arm', THUMB_SOURCE, NOP_THUMB2),
    'thumbeb': ('thumbebv7a-linux-gnueabihf', 'armelfb_linux_eabi', 'qemu-armeb', THUMB_SOURCE, NOP_THUMB2),
}
NOWHERE_BRANCHES = {'aarch64': ('b.eq', 'cbz x0,', 'tbz x0, #0,', 'bl', 'b'), 'thumb': ('beq.w', 'bl', 'b.w')}
# (row, target, branch, link options, visibility)
NOWHERE_ROWS = [('%s %s %s' % (target, branch, kind), target, branch, options, visibility)
                for target in NOWHERE_TARGETS
                for branch in NOWHERE_BRANCHES['thumb' if target.startswith('thumb') else 'aarch64']
                for kind, options, visibility in (('static', ['-static'], ''), ('pie', ['-pie'], '.hidden w'))]


def units_at(path, name, count):
    """COUNT instruction units at symbol NAME: words on AArch64 (always
    little-endian), halfwords in the data byte order on ARM."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sym = elf.get_section_by_name('.symtab').get_symbol_by_name(name)[0]
        sec = elf.get_section(sym['st_shndx'])
        at = sym['st_value'] - sec['sh_addr']
        if elf['e_machine'] == 'EM_AARCH64':
            return struct.unpack('<%dI' % count, sec.data()[at:at + 4 * count])
        return struct.unpack(('<' if elf.little_endian else '>') + '%dH' % count, sec.data()[at:at + 2 * count])


def nowhere_rows(d):
    failures = []
    for row, target, branch, options, visibility in NOWHERE_ROWS:
        triple, emulation, qemu, source, nop = NOWHERE_TARGETS[target]
        stem = os.path.join(d, row.replace(' ', '-').replace(',', '').replace('#', ''))
        src = tt.write_file(d, os.path.basename(stem) + '.s', source.format(branch=branch, visibility=visibility))
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', stem + '.o', src])
        r = tt.run([tt.TARQ, '-m', emulation] + options + [stem + '.o', '-o', stem])
        if r.returncode != 0:
            failures.append('%s: status %d %s' % (row, r.returncode, r.stderr[-400:]))
            continue
        units = units_at(stem, 'branch', len(nop))
        if units != nop:
            # Not run: the branch might spin.
            failures.append('%s: the branch became %s, not the no-op %s' % (row, [hex(u) for u in units],
                                                                            [hex(u) for u in nop]))
        elif qemu and options == ['-static']:
            try:
                run = tt.run([tt.tool(qemu), stem], timeout=120)
            except subprocess.TimeoutExpired:
                failures.append('%s: the program never ended (a branch to itself?)' % row)
                continue
            if run.returncode != 0:
                failures.append('%s: the program ended with status %d %s' % (row, run.returncode, run.stderr[-300:]))
    return failures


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


PREL_SOURCE = '''	.syntax unified
	.text
	.globl _start
	.type _start, %function
{mode}
_start:	movw r0, #:lower16:(s - (1f + {bias}))
	movt r0, #:upper16:(s - (1f + {bias}))
1:	add r0, pc
	bx lr
{symbol}
'''
DEFINED = '\t.data\n\t.globl s\n{visibility}\ns:\t.word 1\n'
UNDEFINED_WEAK = '\t.weak s\n{visibility}\n'

# (row, target, symbol, link option, linked)
PREL_ROWS = []
for target in TARGETS:
    for mode, bias in (('arm', 8), ('thumb', 4)):
        for case, symbol, visibility, kind, linked in (
                ('defined', DEFINED, '', '-shared', False),
                ('defined', DEFINED, '', '-pie', True),
                ('hidden', DEFINED, '.hidden s', '-shared', True),
                ('protected', DEFINED, '.protected s', '-shared', True),
                ('undefined weak', UNDEFINED_WEAK, '', '-pie', False),
                ('undefined weak', UNDEFINED_WEAK, '', '-shared', False),
                ('hidden undefined weak', UNDEFINED_WEAK, '.hidden s', '-shared', True)):
            source = PREL_SOURCE.format(mode='\t.' + mode + ('\n\t.thumb_func' if mode == 'thumb' else ''),
                                        bias=bias, symbol=symbol.format(visibility=visibility))
            PREL_ROWS.append(('%s %s %s %s' % (target, mode, case, kind), target, source, kind, linked))


def dynamic_facts(path):
    """The dynamic relocations and whether DT_TEXTREL is there."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        records = [r['r_info_type'] for s in elf.iter_sections()
                   if s['sh_type'] in ('SHT_REL', 'SHT_RELA') and s['sh_flags'] & 2 for r in s.iter_relocations()]
        dynamic = elf.get_section_by_name('.dynamic')
        textrel = bool(dynamic) and any(t.entry.d_tag == 'DT_TEXTREL' for t in dynamic.iter_tags())
    return records, textrel


def judge_pc_relative(d, row, triple, emulation, source, kind, linked, twin_links, refusal):
    """Links SOURCE as KIND: a refusal naming REFUSAL when LINKED is false,
    else an output with no dynamic relocation and no DT_TEXTREL.  ld.lld's
    twin links when TWIN_LINKS does.  Returns the failures."""
    stem = os.path.join(d, row.replace(' ', '-'))
    tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', stem + '.o',
              tt.write_file(d, os.path.basename(stem) + '.s', source)])
    r = tt.run([tt.TARQ, '-m', emulation, kind, stem + '.o', '-o', stem])
    twin = tt.run([tt.LD_LLD, kind, stem + '.o', '-o', stem + '.lld'])
    failures = []
    if (twin.returncode == 0) != twin_links:
        failures.append('%s: ld.lld status %d, the row expects %s' % (row, twin.returncode,
                                                                     'a link' if twin_links else 'a refusal'))
    if not linked:
        if r.returncode != 1 or refusal not in r.stderr:
            failures.append('%s: status %d, not the refusal: %s' % (row, r.returncode, r.stderr[-400:]))
    elif r.returncode != 0:
        failures.append('%s: status %d %s' % (row, r.returncode, r.stderr[-400:]))
    else:
        records, textrel = dynamic_facts(stem)
        if records or textrel:
            failures.append('%s: dynamic relocations %s, DT_TEXTREL %s' % (row, records, textrel))
    return failures


def prel_rows(d):
    failures = []
    for row, target, source, kind, linked in PREL_ROWS:
        triple, emulation, _ = TARGETS[target]
        failures += judge_pc_relative(d, row, triple, emulation, source, kind, linked, linked, 'may bind externally')
    return failures


# The other instruction forms of a PC-relative address no dynamic
# relocation patches: the ARM group relocations (ADR, LDR, LDRH, LDC), the
# Thumb-2 ADR and literal load, the Thumb-1 literal load, and i386's 8- and
# 16-bit PC-relative fields.  Written by hand with .reloc: the assembler
# itself folds or refuses most of them.  Against a symbol that may bind
# elsewhere each is refused (ld.lld refuses too); against a hidden or
# protected one it links with no dynamic relocation and no DT_TEXTREL
# (ld.lld refuses the ARM forms for any symbol, so it is no twin there).
PC_FORM_SOURCE = """{prologue}
	.text
	.globl _start
_start:	nop
{mode}
	.reloc ., {reloc}, s
	{instruction}
	nop
{symbol}
"""
ARM_FORMS = [('arm', 'R_ARM_ALU_PC_G0_NC', '.inst 0xe28f0000'), ('arm', 'R_ARM_LDR_PC_G0', '.inst 0xe59f0000'),
             ('arm', 'R_ARM_LDRS_PC_G0', '.inst 0xe1df00d0'), ('arm', 'R_ARM_LDC_PC_G0', '.inst 0xed9f0a00'),
             ('thumb', 'R_ARM_THM_ALU_PREL_11_0', '.inst.w 0xf20f0000'),
             ('thumb', 'R_ARM_THM_PC12', '.inst.w 0xf8df0000'), ('thumb', 'R_ARM_THM_PC8', '.inst.n 0x4800')]
# target: (triple, emulation, prologue, forms)
PC_FORM_TARGETS = {
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', '\t.syntax unified', ARM_FORMS),
    'armeb': ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', '\t.syntax unified', ARM_FORMS),
    'i386': ('i386-linux-gnu', 'elf_i386', '', [('', 'R_386_PC16', '.short 0'), ('', 'R_386_PC8', '.byte 0')]),
}
# (case, how s is defined, link option, linked)
PC_FORM_CASES = [('default', '', '-shared', False), ('undefined weak', 'weak', '-shared', False),
                 ('undefined weak', 'weak', '-pie', False), ('hidden', '.hidden s', '-shared', True),
                 ('protected', '.protected s', '-shared', True)]
PC_FORM_ROWS = []
for target, (triple, emulation, prologue, forms) in PC_FORM_TARGETS.items():
    for mode, reloc, instruction in forms:
        for case, how, kind, linked in PC_FORM_CASES:
            if linked and reloc == 'R_386_PC8' and how == '.protected s':
                continue  # out of reach of 8 bits past the dynamic sections
            if target == 'i386' and kind == '-pie':
                continue  # an x86 PIE binds a default undefined weak symbol to 0 here
            source = PC_FORM_SOURCE.format(
                prologue=prologue, mode='\t.' + mode if mode else '', reloc=reloc, instruction=instruction,
                symbol='\t.weak s' if how == 'weak' else '\t.globl s\n%s\ns:\t.long 1' % how)
            PC_FORM_ROWS.append(('%s %s %s %s' % (target, reloc, case, kind), target, source, kind, linked))


def pc_form_rows(d):
    failures = []
    for row, target, source, kind, linked in PC_FORM_ROWS:
        triple, emulation, _, _ = PC_FORM_TARGETS[target]
        failures += judge_pc_relative(d, row, triple, emulation, source, kind, linked,
                                      linked and target == 'i386', 'recompile with -fPIC')
    return failures


# An x86-64 or x32 call or jump through the GOT to an absolute symbol (set
# in the object or by --defsym) stays an indirect branch in a PIE: its GOT entry holds the address with no
# dynamic relocation.  Relaxed into a PC-relative call it would move with
# the load address, and the check of that new form refused the link.
GOT_ABS_SOURCE = """	.text
	.globl _start
_start:	{branch} *s@GOTPCREL(%rip)
{symbol}
"""
GOT_ABS_ROWS = [('%s %s %s %s' % (target, branch, how, kind), triple, emulation, branch, how, kind)
                for target, triple, emulation in (('x86-64', 'x86_64-linux-gnu', 'elf_x86_64'),
                                                  ('x32', 'x86_64-linux-gnux32', 'elf32_x86_64'))
                for branch, how in (('call', '.set'), ('jmp', '--defsym'))
                for kind in ('-pie',)]


def got_abs_rows(d):
    failures = []
    for row, triple, emulation, branch, how, kind in GOT_ABS_ROWS:
        stem = os.path.join(d, row.replace(' ', '-'))
        symbol = '\t.globl s\n\t.set s, 0x1234' if how == '.set' else ''
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-relax-relocations', '-o', stem + '.o',
                  tt.write_file(d, os.path.basename(stem) + '.s', GOT_ABS_SOURCE.format(branch=branch, symbol=symbol))])
        options = ['--defsym', 's=0x1234'] if how == '--defsym' else []
        r = tt.run([tt.TARQ, '-m', emulation, kind] + options + [stem + '.o', '-o', stem])
        if r.returncode != 0:
            failures.append('%s: status %d %s' % (row, r.returncode, r.stderr[-400:]))
            continue
        with open(stem, 'rb') as f:
            elf = ELFFile(f)
            text, got = elf.get_section_by_name('.text'), elf.get_section_by_name('.got')
            opcode, modrm, disp = struct.unpack('<BBi', text.data()[:6])
            slot = text['sh_addr'] + 6 + disp - (got['sh_addr'] if got else 0)
            word = struct.unpack('<I', got.data()[slot:slot + 4])[0] if got and 0 <= slot <= got['sh_size'] - 4 else None
        if (opcode, modrm) != (0xff, 0x15 if branch == 'call' else 0x25) or word != 0x1234:
            failures.append('%s: the branch became %02x %02x reaching the word %s, not an indirect branch through a '
                            'GOT entry of 0x1234' % (row, opcode, modrm, hex(word) if word is not None else None))
        records, _ = dynamic_facts(stem)
        if records:
            failures.append('%s: dynamic relocations %s' % (row, records))
    return failures


I386_LIBRARY = '''	.text
	.globl use
	.type use, @function
use:	call 1f
1:	popl %ecx
	addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ecx
	movl s@GOT(%ecx), %eax
	ret
	.globl s
	.protected s
	.type s, @{type}
{definition}
'''
# The program exits with 0 when the datum reads 1 (or the function returns 1).
I386_PROGRAM = '''	.text
	.globl _start
_start:	call use
	{use}
	movl %eax, %ebx
	xorl $1, %ebx
	movl $1, %eax
	int $0x80
'''
# (row, symbol type, its definition, what the program does with its address)
I386_ROWS = [
    ('i386 protected data', 'object', '\t.data\n\t.p2align 2\ns:\t.long 1\n\t.size s, 4', 'movl (%eax), %eax'),
    ('i386 protected function', 'function', 's:\tmovl $1, %eax\n\tret', 'call *%eax'),
]


def i386_rows(d):
    failures = []
    for row, sym_type, definition, use in I386_ROWS:
        stem = os.path.join(d, row.replace(' ', '-'))
        for name, text in (('lib', I386_LIBRARY.format(type=sym_type, definition=definition)),
                           ('main', I386_PROGRAM.format(use=use))):
            tt.check([tt.LLVM_MC, '-triple=i386-linux-gnu', '-filetype=obj', '-o', '%s-%s.o' % (stem, name),
                      tt.write_file(d, '%s-%s.s' % (os.path.basename(stem), name), text)])
        library = os.path.join(d, 'lib%s.so' % row.replace(' ', '-'))
        r = tt.run([tt.TARQ, '-m', 'elf_i386', '-shared', '-soname', os.path.basename(library), stem + '-lib.o',
                    '-o', library])
        if r.returncode != 0:
            failures.append('%s: status %d %s' % (row, r.returncode, r.stderr[-400:]))
            continue
        tt.check([tt.LD_LLD, '--dynamic-linker', '/lib/ld-linux.so.2', '-rpath', d, stem + '-main.o', library,
                  '-o', stem])
        run = tt.run([stem])
        if run.returncode != 0:
            failures.append('%s: the program ended with status %d %s' % (row, run.returncode, run.stderr[-300:]))
    return failures


def main():
    with tt.tempdir() as d:
        failures = (branch_rows(d) + nowhere_rows(d) + prel_rows(d) + pc_form_rows(d) + got_abs_rows(d) +
                    i386_rows(d))
    assert not failures, '\n'.join(failures)
    print('weak reference rules ok')


main()
