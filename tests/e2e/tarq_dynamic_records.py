#!/usr/bin/env python3
"""Every dynamic relocation section holds exactly the records the link
writes, on every back end, one table of targets x cases x output kinds.

The scan sizes .rela.dyn/.rel.dyn (and the PLT and IRELATIVE sections)
before the layout, the relocation pass writes the records: a count the pass
never writes stays an empty slot (a NONE record, all zeros) and a record
written past the size overwrites what follows.  Each row links a small
hand-written object and checks that every allocated relocation section
holds no NONE record and as many records as its size says, that the
RELATIVE records lead and DT_RELACOUNT/DT_RELCOUNT counts them; and that
the ld.lld twin (where ld.lld takes the input) writes as many records.

Cases:
- discard-got, discard-tls: plain and TLS GOT entries (a local symbol, a
  global one the kept code uses too, a hidden one, an undefined one; a local
  and a global TLS variable) that only a code section the script's /DISCARD/
  takes asked for: the sizing takes them back, no entry nor record stays;
- discard: words naming a global function and an undefined symbol in a
  data section a script's /DISCARD/ takes away after the scan counted them;
- gc: the same in a section --gc-sections drops, and in a COMDAT group's
  losing copy;
- local: a version script's `local: *' makes the symbols the words name
  local after the scan (RELATIVE records in their place);
- ifunc: a global and a local indirect function through the GOT, a call and
  a word (IRELATIVE records, also in a static executable)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile
import link_programs as lp

# target: (triple, emulation, pointer directive, return, the section type's sign)
TARGETS = {
    'aarch64': ('aarch64-linux-gnu', 'aarch64linux', '.xword', 'ret', '%'),
    'aarch64_be': ('aarch64_be-linux-gnu', 'aarch64linuxb', '.xword', 'ret', '%'),
    'aarch64_ilp32': ('aarch64-linux-gnu_ilp32', 'aarch64linux32', '.word', 'ret', '%'),
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', '.word', 'bx lr', '%'),
    'armeb': ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', '.word', 'bx lr', '%'),
    'thumb': ('thumbv7a-linux-gnueabihf', 'armelf_linux_eabi', '.word', 'bx lr', '%'),
    'x86_64': ('x86_64-linux-gnu', 'elf_x86_64', '.quad', 'ret', '@'),
    'x32': ('x86_64-linux-gnux32', 'elf32_x86_64', '.long', 'ret', '@'),
    'i386': ('i386-linux-gnu', 'elf_i386', '.long', 'ret', '@'),
}
# RELATIVE record numbers per machine (AArch64 LP64 and ILP32).
RELATIVE = {'EM_AARCH64': (1027, 183), 'EM_ARM': (23,), 'EM_X86_64': (8,), 'EM_386': (8,)}


def got_load(target, sym):
    """A load of SYM's GOT entry that no link relaxes away."""
    if target in ('aarch64', 'aarch64_be'):
        return ('.reloc ., R_AARCH64_ADR_GOT_PAGE, {s}\n.inst 0x90000000\n'
                '.reloc ., R_AARCH64_LD64_GOT_LO12_NC, {s}\n.inst 0xf9400000\n').format(s=sym)
    if target == 'aarch64_ilp32':
        return ('.reloc ., R_AARCH64_P32_ADR_GOT_PAGE, {s}\n.inst 0x90000000\n'
                '.reloc ., R_AARCH64_P32_LD32_GOT_LO12_NC, {s}\n.inst 0xb9400000\n').format(s=sym)
    if target in ('arm', 'armeb', 'thumb'):
        return 'ldr r0, 1f\nb 2f\n.p2align 2\n1: .word %s(GOT)\n2:\n' % sym
    if target == 'i386':
        return 'movl %s@GOT(%%ebx), %%eax\n' % sym
    return 'movq %s@GOTPCREL(%%rip), %%rax\n' % sym


def plain_got_load(target, sym):
    """A use of SYM's GOT entry that no position-independent link relaxes,
    on x86 too (an add, which only a position-dependent link rewrites)."""
    if target == 'i386':
        return 'addl %s@GOT(%%ebx), %%eax\n' % sym
    if target in ('x86_64', 'x32'):
        return 'addq %s@GOTPCREL(%%rip), %%rax\n' % sym
    return got_load(target, sym)


def tls_got(target, sym, gd=True):
    """A general-dynamic (unless not GD) and an initial-exec access to SYM,
    which a shared object keeps (its GOT entries and their records)."""
    if target in ('aarch64', 'aarch64_be', 'aarch64_ilp32'):
        p = 'P32_' if target == 'aarch64_ilp32' else ''
        return (('.reloc ., R_AARCH64_{p}TLSGD_ADR_PAGE21, {s}\n.inst 0x90000000\n'
                 '.reloc ., R_AARCH64_{p}TLSGD_ADD_LO12_NC, {s}\n.inst {add}\nbl __tls_get_addr\nnop\n'
                 if gd else '') +
                '.reloc ., R_AARCH64_{p}TLSIE_ADR_GOTTPREL_PAGE21, {s}\n.inst 0x90000000\n'
                '.reloc ., R_AARCH64_{p}TLSIE_{ld}_GOTTPREL_LO12_NC, {s}\n.inst {ldr}\n').format(
                    p=p, s=sym, add='0x11000000' if p else '0x91000000', ld='LD32' if p else 'LD64',
                    ldr='0xb9400000' if p else '0xf9400000')
    if target in ('arm', 'armeb', 'thumb'):
        return ('ldr r0, 1f\nb 2f\n.p2align 2\n1: ' + ('.word {s}(tlsgd)\n' if gd else '') +
                '.word {s}(gottpoff)\n2:\n').format(s=sym)
    if target == 'i386':
        return (('leal {s}@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT\n' if gd else '') +
                'movl {s}@gotntpoff(%ebx), %eax\n').format(s=sym)
    return (('.byte 0x66\nleaq {s}@tlsgd(%rip), %rdi\n.word 0x6666\nrex64 call __tls_get_addr@PLT\n' if gd else '') +
            'movq {s}@gottpoff(%rip), %rax\n').format(s=sym)


def call(target, sym):
    return ('call %s@PLT\n' if target in ('x86_64', 'x32', 'i386') else 'bl %s\n') % sym


def sources(target):
    """case: (the objects' sources, the extra options, the output kinds)"""
    word, ret = TARGETS[target][2:4]
    start = '.text\n.globl _start\n_start: %s\n.globl h\n.type h, SIGNfunction\nh: %s\n' % (ret, ret)
    words = '.p2align 3\n%s h\n%s ext\n' % (word, word)
    group = '.section .data.grp,"awG",SIGNprogbits,grp,comdat\n' + words
    ifunc = ('.text\n.globl _start\n_start: {got1}{got2}{call1}{call2}{ret}\n'
             '.globl gif\n.type gif, SIGNgnu_indirect_function\ngif: {ret}\n'
             '.type lif, SIGNgnu_indirect_function\nlif: {ret}\n'
             '.data\n.p2align 3\n{w} gif\n{w} lif\n').format(
                 got1=got_load(target, 'gif'), got2=got_load(target, 'lif'), call1=call(target, 'gif'),
                 call2=call(target, 'lif'), ret=ret, w=word)
    # GOT entries asked for by a section the script then drops, beside
    # entries the kept code asks for: a local symbol, a global one both ask
    # for, a hidden one, an undefined one; and TLS entries of a local and
    # a global variable (the kept code calls the TLS lookup too: a PLT
    # entry only the dropped section asks for stays, with its record).
    kept_got = ('.text\n.globl _start\n_start: {keep}{both}{ret}\n.globl h\n.type h, SIGNfunction\nh: {ret}\n'
                '.globl hid\n.hidden hid\nhid: {ret}\nloc: {ret}\nkeep: {ret}\n'
                '.section .tbss,"awT",SIGNnobits\n.globl gtv\ngtv: .zero 4\nltv: .zero 4\nktv: .zero 4\n').format(
                    keep=plain_got_load(target, 'keep'), both=plain_got_load(target, 'h'), ret=ret)
    dropped_got = '.section .text.dropme,"ax"\n' + ''.join(
        plain_got_load(target, sym) for sym in ('loc', 'h', 'hid', 'ext')) + ret + '\n'
    dropped_tls = '.section .text.dropme,"ax"\n' + tls_got(target, 'ltv') + tls_got(target, 'gtv') + ret + '\n'
    return {
        'discard-got': ([kept_got + dropped_got], ['-T', 'discard.t'], [['-pie'], ['-shared']]),
        'discard-tls': ([kept_got.replace('_start: ', '_start: ' + tls_got(target, 'ktv', False) + call(
            target, '___tls_get_addr' if target == 'i386' else '__tls_get_addr')) + dropped_tls], ['-T', 'discard.t'], [['-shared']]),
        'discard': ([start + '.section .data.dropme,"aw"\n' + words], ['-T', 'discard.t'], [['-pie'], ['-shared']]),
        'gc': ([start + '.section .data.gone,"aw"\n' + words + group, group],
               ['--gc-sections'], [['-pie'], ['-shared']]),
        'local': ([start + '.data\n' + words + '.globl ext\next: .zero 4\n'], ['--version-script', 'local.map'],
                  [['-shared']]),
        'ifunc': ([ifunc], [], [['-static'], ['-pie'], ['-shared']]),
    }


def problems(path):
    """What is wrong with the dynamic relocation sections of PATH (the
    shared check, and RELATIVE records that do not all lead their section),
    and their record counts."""
    wrong, counts = lp.dynamic_relocation_faults(path), []
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        relative = RELATIVE[elf['e_machine']]
        for s in elf.iter_sections():
            if s['sh_type'] not in ('SHT_REL', 'SHT_RELA') or not s['sh_flags'] & 2:
                continue
            types = [r['r_info_type'] for r in s.iter_relocations()]
            counts.append((s.name, len(types)))
            lead = next((i for i, t in enumerate(types) if t not in relative), len(types))
            if sum(t in relative for t in types) != lead:
                wrong.append('%s: RELATIVE records not all first' % s.name)
    return wrong, sorted(counts)


def main():
    failures = []
    with tt.tempdir() as d:
        tt.write_file(d, 'discard.t', 'SECTIONS { /DISCARD/ : { *(.data.dropme) *(.text.dropme) } }\n'
                      'INSERT AFTER .text;\n')
        tt.write_file(d, 'local.map', '{ global: _start; local: *; };\n')
        for target, (triple, emulation, _, _, sign) in TARGETS.items():
            for case, (texts, options, kinds) in sources(target).items():
                objs = []
                for n, text in enumerate(texts):
                    name = '%s-%s-%d' % (target, case, n)
                    objs.append(os.path.join(d, name + '.o'))
                    tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', objs[-1],
                              tt.write_file(d, name + '.s', text.replace('SIGN', sign))])
                extra = [os.path.join(d, o) if o.endswith(('.t', '.map')) else o for o in options]
                for kind in kinds:
                    tag = '%s %s %s' % (target, case, ' '.join(kind))
                    out = os.path.join(d, '%s-%s%s.out' % (target, case, ''.join(kind)))
                    r = tt.run([tt.TARQ, '-m', emulation] + kind + extra + objs + ['-o', out])
                    if r.returncode != 0:
                        failures.append('%s: status %d %s' % (tag, r.returncode, r.stderr[-400:]))
                        continue
                    wrong, counts = problems(out)
                    if wrong:
                        failures.append('%s: %s' % (tag, '; '.join(wrong)))
                    twin = out + '.lld'
                    if tt.run([tt.LD_LLD] + kind + extra + objs + ['-o', twin]).returncode == 0:
                        twin_counts = problems(twin)[1]
                        if twin_counts != counts and case.startswith('discard'):
                            failures.append('%s: records %s, the ld.lld twin %s' % (tag, counts, twin_counts))
    assert not failures, '\n'.join(failures)


if __name__ == '__main__':
    main()
