#!/usr/bin/env python3
"""A TLS access against a symbol that is not thread-local, and an ordinary
reference against a thread-local one, are refused alike on every back end:
one table of targets (AArch64 LP64 of both byte orders and ILP32, ARM of
both byte orders and Thumb, x86-64, x32, i386) x access (general dynamic,
local dynamic, initial exec, local exec, descriptors, DTP-relative data
words; ordinary data words and GOT loads the other way) x symbol (a global
object in .data, the section symbol of .data, a common symbol; a global or
local TLS variable and a TLS common symbol the other way), each symbol
linked as one output kind (so that every kind is met: -static with
--emit-relocs, -pie, -shared).  Each link ends with
status 1 and a message naming the relocation's symbol, never a silent link
nor a crash.  The hostile objects are made by rewriting the symbol an
assembler wrote for a sound access: its type (object, section) or its
section (common).  Beside them, an object's absolute TLS symbol is an
offset in the TLS segment on every back end: its static local-exec and
initial-exec accesses match an ld.lld twin's."""
import os
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import tarq_backend_rules as backend_rules
from elftools.elf.elffile import ELFFile

# target: (triple, emulation, return, the section type's sign); the
# targets are those of the rules every back end keeps alike.
TARGETS = {name: (triple, emulation, ret, '@' if 'x86' in emulation or 'i386' in emulation else '%')
           for name, (triple, emulation, _none, ret) in backend_rules.KEPT_TARGETS.items()}

# The assembler of the references names no general or local dynamic
# operator for AArch64: those relocations are written by .reloc.
A64 = {
    'GD': '.reloc ., R_AARCH64_{p}TLSGD_ADR_PAGE21, X\nadrp x0, 0\n'
          '.reloc ., R_AARCH64_{p}TLSGD_ADD_LO12_NC, X\nadd x0, x0, 0\nbl __tls_get_addr\nnop\n',
    'LD': '.reloc ., R_AARCH64_{p}TLSLD_ADR_PAGE21, X\nadrp x0, 0\n'
          '.reloc ., R_AARCH64_{p}TLSLD_ADD_LO12_NC, X\nadd x0, x0, 0\nbl __tls_get_addr\n'
          'add x0, x0, :dtprel_lo12:X\n',
    'IE': 'adrp x0, :gottprel:X\nldr {r}0, [x0, :gottprel_lo12:X]\n',
    'LE': 'movz x0, :tprel_g1:X\nmovk x0, :tprel_g0_nc:X\nadd x0, x0, :tprel_hi12:X\nadd x0, x0, :tprel_lo12_nc:X\n',
    'DESC': 'adrp x0, :tlsdesc:X\nldr {r}1, [x0, :tlsdesc_lo12:X]\nadd x0, x0, :tlsdesc_lo12:X\n'
            '.tlsdesccall X\nblr x1\n',
}
ARM = {
    'GD': 'ldr r0, 2f\n1: add r0, pc, r0\nbl __tls_get_addr\nb 3f\n2: .word X(tlsgd) + (. - 1b - {pc})\n3:\n',
    'LD': 'ldr r0, 2f\n1: add r0, pc, r0\nbl __tls_get_addr\nb 3f\n2: .word X(tlsldm) + (. - 1b - {pc})\n'
          '.word X(tlsldo)\n3:\n',
    'IE': 'ldr r0, 2f\n1: add r0, pc, r0\nldr r0, [r0]\nb 3f\n2: .word X(gottpoff) + (. - 1b - {pc})\n3:\n',
    'LE': 'ldr r0, 2f\nb 3f\n2: .word X(tpoff)\n3:\n',
    'DESC': 'ldr r0, 2f\n1: bl X(tlscall)\nb 3f\n.p2align 2\n2: .word X(tlsdesc) + (. - 1b{thumb})\n3:\n',
    'DTPW': '.data\n.word X(tlsldo)\n',
    'ABS': '.data\n.word X\n',
    'GOT': '.word X(GOT)\n',
}
X86_64 = {
    'GD': 'data16 leaq X@tlsgd(%rip), %rdi\ndata16 data16 rex64 call __tls_get_addr@PLT\n',
    'LD': 'leaq X@tlsld(%rip), %rdi\ncall __tls_get_addr@PLT\nleaq X@dtpoff(%rax), %rax\n',
    'IE': 'movq X@gottpoff(%rip), %rax\n',
    'LE': 'movq %fs:X@tpoff, %rax\n',
    'DESC': 'leaq X@tlsdesc(%rip), %rax\ncall *X@tlscall(%rax)\n',
    'DTPW': '.data\n.long X@dtpoff\n.quad X@dtpoff\n',
    'ABS': '.data\n.quad X\n',
    'GOT': 'movq X@GOTPCREL(%rip), %rax\n',
}
I386 = {
    'GD': 'leal X@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT\nnop\n',
    'LD': 'leal X@tlsldm(%ebx), %eax\ncall ___tls_get_addr@PLT\nleal X@dtpoff(%eax), %edx\n',
    'IE': 'movl X@gotntpoff(%ebx), %eax\n',
    'IE_32': 'movl X@gottpoff(%ebx), %eax\n',
    'LE': 'movl %gs:X@ntpoff, %eax\n',
    'DESC': 'leal X@tlsdesc(%ebx), %eax\ncall *X@tlscall(%eax)\n',
    'DTPW': '.data\n.long X@dtpoff\n',
    'ABS': '.data\n.long X\n',
    'GOT': 'movl X@GOT(%ebx), %eax\n',
}


def accesses(target):
    if target in ('x86_64', 'x32'):
        return X86_64
    if target == 'i386':
        return I386
    if target.startswith('aarch64'):
        ilp32 = target == 'aarch64_ilp32'
        rows = {k: v.replace('{r}', 'w' if ilp32 else 'x').replace('{p}', 'P32_' if ilp32 else '')
                for k, v in A64.items()}
        rows['ABS'] = '.data\n.word X\n' if ilp32 else '.data\n.xword X\n'
        rows['GOT'] = 'adrp x0, :got:X\nldr %s0, [x0, :got_lo12:X]\n' % ('w' if ilp32 else 'x')
        if not ilp32:  # (no name for ILP32's DTP-relative word in the assembler)
            rows['DTPW'] = '.data\n.reloc ., R_AARCH64_TLS_DTPREL64, X\n.xword 0\n'
        return rows
    thumb = target == 'thumb'
    return {k: v.replace('{pc}', '4' if thumb else '8').replace('{thumb}', ' + 1' if thumb else '')
            for k, v in ARM.items()}


HEAD = '''{mode}.text
.globl _start
.type _start, {s}function
_start:
{code}
{ret}
.globl __tls_get_addr
.type __tls_get_addr, {s}function
__tls_get_addr: {ret}
.globl ___tls_get_addr
.type ___tls_get_addr, {s}function
___tls_get_addr: {ret}
{data}'''

# symbol: (its definition for a TLS access, for an ordinary reference,
# the rewrite (type, section) of X after assembly)
STT_OBJECT, STT_SECTION, STT_TLS, SHN_COMMON = 1, 3, 6, 0xfff2
PLAIN = '.data\n.p2align 3\n.long 0\n{globl}X: .long 0\n'
TLS = '.section .tbss,"awT",{s}nobits\n.p2align 3\n.zero 8\n{globl}X: .zero 8\n.type X, {s}tls_object\n'
SYMBOLS = {
    'global object': (PLAIN.format(globl='.globl X\n'), None, (STT_OBJECT, None), ['-pie']),
    'section symbol': (PLAIN.format(globl=''), None, (STT_SECTION, None), ['-shared']),
    'common': ('.comm X, 8, 8\n', None, (STT_OBJECT, None), ['-static', '--emit-relocs']),
    'global TLS': (None, TLS.replace('{globl}', '.globl X\n'), None, ['-shared']),
    'local TLS': (None, TLS.replace('{globl}', ''), None, ['-static', '--emit-relocs']),
    'TLS common': (None, '.comm X, 8, 8\n', (STT_TLS, SHN_COMMON), ['-pie']),
}
ORDINARY = ('ABS', 'GOT')


def rewrite_symbol(path, name, st_type, shndx):
    """Gives symbol NAME of the object PATH the type ST_TYPE and, unless
    None, the section index SHNDX."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
        f.seek(0)
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        info_at, shndx_at = (12, 14) if elf.elfclass == 32 else (4, 6)
        order = '<H' if elf.little_endian else '>H'
        for i, sym in enumerate(symtab.iter_symbols()):
            if sym.name == name:
                at = symtab['sh_offset'] + i * symtab['sh_entsize']
                data[at + info_at] = (data[at + info_at] & 0xf0) | st_type
                if shndx is not None:
                    struct.pack_into(order, data, at + shndx_at, shndx)
    with open(path, 'wb') as f:
        f.write(data)


def row(d, target, access, code, symbol):
    triple, emulation, ret, sign = TARGETS[target]
    plain_def, tls_def, rewrite, kind = SYMBOLS[symbol]
    definition = (tls_def if access in ORDINARY else plain_def)
    tag = '%s %s %s' % (target, access, symbol)
    mode = '.syntax unified\n.thumb\n' if target == 'thumb' else '.syntax unified\n' if 'arm' in target else ''
    if code.startswith('.data'):
        source = HEAD.format(mode=mode, s=sign, code='', ret=ret, data=definition.format(s=sign)) + code
    else:
        source = HEAD.format(mode=mode, s=sign, code=code, ret=ret, data=definition.format(s=sign))
    name = tag.replace(' ', '_')
    obj = os.path.join(d, name + '.o')
    r = tt.run([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj, tt.write_file(d, name + '.s', source)])
    if r.returncode != 0:
        return ['%s: the assembler refuses the input: %s' % (tag, r.stderr[-300:])]
    if rewrite:
        rewrite_symbol(obj, 'X', *rewrite)
    cmd = [tt.TARQ, '-m', emulation] + kind + [obj, '-o', os.path.join(d, name + '.out')]
    if kind != ['-shared']:
        cmd += ['-e', '_start']
    r = tt.run(cmd)
    said = r.stderr
    # A local symbol's access may name its section's symbol instead (the
    # assembler's choice), as the rewritten section symbol does.
    section = {'section symbol': 'symbol .data', 'local TLS': 'symbol .tbss'}.get(symbol)
    named = "symbol X" in said or "`X'" in said or (section is not None and section in said)
    if r.returncode != 1 or not named or 'runtime error' in said or 'Sanitizer' in said:
        return ['%s %s: status %d, not a refusal naming the symbol: %s' % (tag, ' '.join(kind), r.returncode,
                                                                             said[-300:])]
    return []


# An object's global or local absolute TLS symbol (value 8; X at 8 in .tbss, its section
# then rewritten, as the assemblers fold an absolute one) beside a 16-byte
# .tbss: its
# value is an offset in the TLS segment, as in the symbol table tarq
# writes, so a static link's local-exec access and initial-exec access
# (relaxed to local exec, or through a GOT entry on ARM) give the offset
# the twin linked by ld.lld gives, and the output's X is 8 again.
ABS_TLS = TLS.replace('.zero 8\n{globl}', '.globl tv\ntv: .zero 8\n{globl}')
SHN_ABS = 0xfff1
ABS_TLS_TARGETS = ('x86_64', 'x32', 'i386', 'arm', 'armeb', 'aarch64', 'aarch64_be')


def read_word(elf, at, size):
    """The SIZE-byte word of ELF's image at address AT (None outside it)."""
    for seg in elf.iter_segments():
        if seg['p_type'] == 'PT_LOAD' and seg['p_vaddr'] <= at <= seg['p_vaddr'] + seg['p_filesz'] - size:
            return int.from_bytes(seg.data()[at - seg['p_vaddr']:at - seg['p_vaddr'] + size],
                                  'little' if elf.little_endian else 'big')
    return None


def tp_offset(path, target, access):
    """The access of the output PATH: the thread-pointer offset it yields
    where the access reads it from a word (ARM's literal or GOT entry,
    AArch64's GOT entry or relaxed move-wide pair), else its .text bytes;
    and X's value."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        text = elf.get_section_by_name('.text')
        code, pc = text.data(), text['sh_addr']
        x = [sym['st_value'] for sym in elf.get_section_by_name('.symtab').iter_symbols() if sym.name == 'X']
        word = lambda at: int.from_bytes(code[at:at + 4], 'little' if elf.little_endian else 'big')
        if 'arm' in target:
            # ldr r0, 2f; [1: add r0, pc, r0; ldr r0, [r0];] b 3f; 2: .word
            return (word(8) if access == 'LE' else read_word(elf, (word(16) + pc + 12) & 0xffffffff, 4)), x
        if target.startswith('aarch64') and access == 'IE':
            first, second = (int.from_bytes(code[at:at + 4], 'little') for at in (0, 4))
            if first >> 24 & 0x9f == 0x90:  # adrp x0, GOT page; ldr x0, [x0, lo12]
                page = ((first >> 5 & 0x7ffff) << 2 | first >> 29 & 3) << 12
                page -= (1 << 33) if page >> 32 else 0
                return read_word(elf, (pc & ~0xfff) + page + (second >> 10 & 0xfff) * 8, 8), x
            # movz x0, hi, lsl 16; movk x0, lo
            return (first >> 5 & 0xffff) << 16 | (second >> 5 & 0xffff), x
        return code, x


def abs_tls_row(d, target, access, bind):
    tag = '%s %s %s absolute TLS symbol' % (target, access, bind)
    name = tag.replace(' ', '_')
    views = []
    # ld.lld takes the target from the object and writes big-endian ARM
    # wrongly: the twin of armeb is linked for arm, the offset being alike.
    for linker, as_target in ((tt.TARQ, target), (tt.LD_LLD, 'arm' if target == 'armeb' else target)):
        triple, emulation, ret, sign = TARGETS[as_target]
        mode = '.syntax unified\n' if 'arm' in target else ''
        source = HEAD.format(mode=mode, s=sign, code=accesses(as_target)[access], ret=ret,
                             data=ABS_TLS.format(s=sign, globl='.globl X\n' if bind == 'global' else ''))
        base = os.path.join(d, '%s_%s' % (name, os.path.basename(linker)))
        r = tt.run([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', base + '.o',
                    tt.write_file(d, base + '.s', source)])
        if r.returncode != 0:
            return ['%s: the assembler refuses the input: %s' % (tag, r.stderr[-300:])]
        rewrite_symbol(base + '.o', 'X', STT_TLS, SHN_ABS)
        r = tt.run([linker] + (['-m', emulation] if linker == tt.TARQ else []) +
                   ['-static', '-e', '_start', base + '.o', '-o', base + '.out'])
        if r.returncode != 0 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr:
            return ['%s: %s status %d: %s' % (tag, os.path.basename(linker), r.returncode, r.stderr[-300:])]
        views.append(tp_offset(base + '.out', target, access))
    (got, x), (twin, _) = views
    if got != twin or x != [8]:
        return ['%s: the access gives %s and X is %s, the twin\'s access %s' % (tag, got, x, twin)]
    return []


def main():
    jobs = [(target, access, code, symbol) for target in TARGETS for access, code in accesses(target).items()
            for symbol in SYMBOLS if (access in ORDINARY) == (SYMBOLS[symbol][0] is None)]
    failures = []
    with tt.tempdir() as d, ThreadPoolExecutor(2) as pool:
        for found in pool.map(lambda job: row(d, *job), jobs):
            failures += found
        for found in pool.map(lambda job: abs_tls_row(d, *job),
                              [(target, access, bind) for target in ABS_TLS_TARGETS for access in ('LE', 'IE')
                               for bind in ('global', 'local')]):
            failures += found
    assert jobs and not failures, '\n'.join(failures)


if __name__ == '__main__':
    main()
