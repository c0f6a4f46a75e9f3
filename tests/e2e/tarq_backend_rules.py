#!/usr/bin/env python3
"""Rules every back end keeps alike, one table of targets x output kinds.

A DTP-relative word (an offset in the module's TLS block: x86-64 and x32
R_X86_64_DTPOFF32, i386 R_386_TLS_LDO_32, ARM R_ARM_TLS_LDO32 of both byte
orders) naming an undefined weak TLS variable holds its addend alone, in
every output kind, with no dynamic record: the variable has no place in the
block, and the word never moves with the address of the TLS section (which
the object also has here).  The ld.lld twin of each link, where ld.lld takes
the input, holds the same word.  (AArch64 takes the place of the field for
such a symbol and warns that weak TLS is implementation defined: no row.)

A NONE record (on AArch64 of both byte orders and ILP32 too, and 64-bit
AArch64's number 256 for it as well) written after
the last byte of its section, as `.reloc .' there writes it, has no field
and lies in the section: it links as an executable, -pie and -shared
objects, with --emit-relocs, and through -r (which keeps it, naming the
function or its section).  It names a
function in a section of its own, which garbage collection then keeps, as
the ld.lld twin does (the idiom that ties a section to another), while an
unnamed section goes.

The GOT words and dynamic records of a TLS access that stays in a shared
object (general dynamic, initial exec and descriptors on x86-64, x32 and
i386) naming a hidden undefined weak TLS variable carry its offset in the
module's block as 0, as the DTP-relative word above does: the module's
record names symbol 0, and the offset word, the record's addend (the field
itself on i386) and the descriptor's second word are 0, never 0 less the
address of the TLS section.  The ld.lld twin holds the same.

AArch64 (both byte orders, ILP32) and ARM (both) keep such a variable at
the thread pointer instead, with no records, as their initial-exec slot
(0) says: a shared object's general-dynamic pair for it is module 1 (the
executable, whose block lies the control block above the thread pointer)
and minus the control block, never an offset that moves with the address
of the TLS section.

A relocation naming symbol index 0 (the absolute value 0) that a rule
refuses names it "*ABS*" in every x86 message, as the TLS checks of every
back end name it: R_X86_64_32 in a PIE, R_X86_64_GOTOFF64 on x32, and
R_386_GOTOFF in a PIE.

A debugging reference into a copy of a link-once section or group the link
discards takes the copy kept in its place, on every target and through -r
(relinked) and --emit-relocs alike (no none record left): the three words
of every copy equal those of the first.  The kept copy of a group's member
is the member of the same name when several define the same symbols (here
only a section symbol each), and when the copy found went itself for a
link-once section of the other kind that came first, the one that stays.
(ld.lld writes 0 for such references: no twin.)"""
import os
import sys
import struct

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile

# target: (triple, emulation, the word, the return, the section type's sign)
TARGETS = {
    'x86_64': ('x86_64-linux-gnu', 'elf_x86_64', '.long wv@dtpoff + 4', 'ret', '@'),
    'x32': ('x86_64-linux-gnux32', 'elf32_x86_64', '.long wv@dtpoff + 4', 'ret', '@'),
    'i386': ('i386-linux-gnu', 'elf_i386', '.long wv@dtpoff + 4', 'ret', '@'),
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', '.word wv(tlsldo) + 4', 'bx lr', '%'),
    'armeb': ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', '.word wv(tlsldo) + 4', 'bx lr', '%'),
}
KINDS = [['-static'], [], ['-pie'], ['-shared']]
# target: (triple, emulation, NONE, return)
NONE_TARGETS = {
    'x86_64': ('x86_64-linux-gnu', 'elf_x86_64', 'R_X86_64_NONE', 'ret'),
    'x32': ('x86_64-linux-gnux32', 'elf32_x86_64', 'R_X86_64_NONE', 'ret'),
    'i386': ('i386-linux-gnu', 'elf_i386', 'R_386_NONE', 'ret'),
    'aarch64': ('aarch64-linux-gnu', 'aarch64linux', 'R_AARCH64_NONE', 'ret'),
    'aarch64_be': ('aarch64_be-linux-gnu', 'aarch64linuxb', 'R_AARCH64_NONE', 'ret'),
    'aarch64_ilp32': ('aarch64-linux-gnu_ilp32', 'aarch64linux32', 'R_AARCH64_NONE', 'ret'),
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', 'R_ARM_NONE', 'bx lr'),
    'armeb': ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', 'R_ARM_NONE', 'bx lr'),
}
# Rows whose NONE records are then given another number that means none:
# 64-bit AArch64's first (256).
NONE_RENUMBERED = {'aarch64 256': ('aarch64', 256)}
NONE_KINDS = [['--gc-sections'], ['-pie', '--gc-sections'], ['-shared', '--gc-sections'], ['--emit-relocs'], ['-r']]

SOURCE = '''	.text
	.globl _start
	.type _start, {sign}function
_start:	{ret}
	.section .tbss,"awT",{sign}nobits
	.p2align 3
tv:	.zero 8
	.weak wv
	.type wv, {sign}tls_object
	.data
	.p2align 2
	.globl word
word:	{word}
'''

NONE_SOURCE = '''	.section .text._start,"ax"
	.globl _start
_start:	{ret}
	.reloc ., {none}, kept
	.section .text.kept,"ax"
kept:	{ret}
	.section .text.dropped,"ax"
dropped:	{ret}
'''


def word_of(path):
    """The word at `word' of the linked file PATH and the dynamic records
    that lie on it."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sym = elf.get_section_by_name('.symtab').get_symbol_by_name('word')[0]
        at = sym['st_value']
        sec = elf.get_section(sym['st_shndx'])
        data = sec.data()[at - sec['sh_addr']:at - sec['sh_addr'] + 4]
        value = struct.unpack(('<' if elf.little_endian else '>') + 'i', data)[0]
        records = [r for s in elf.iter_sections() if s['sh_type'] in ('SHT_REL', 'SHT_RELA') and s['sh_flags'] & 2
                   for r in s.iter_relocations() if r['r_offset'] == at]
    return value, records


# (row, target, a TLS access to wv that a shared object keeps)
GOT_ROWS = [
    ('x86-64 GD', 'x86_64', 'data16 leaq wv@tlsgd(%rip), %rdi\ndata16 data16 rex64 call __tls_get_addr@PLT\n'),
    ('x86-64 IE', 'x86_64', 'movq wv@gottpoff(%rip), %rax\n'),
    ('x86-64 TLSDESC', 'x86_64', 'leaq wv@tlsdesc(%rip), %rax\ncall *wv@tlscall(%rax)\n'),
    ('x32 GD', 'x32', 'data16 leaq wv@tlsgd(%rip), %rdi\ndata16 data16 rex64 call __tls_get_addr@PLT\n'),
    ('x32 IE', 'x32', 'movq wv@gottpoff(%rip), %rax\n'),
    ('i386 GD', 'i386', 'leal wv@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT\nnop\n'),
    ('i386 IE', 'i386', 'movl wv@gotntpoff(%ebx), %eax\n'),
    ('i386 IE_32', 'i386', 'movl wv@gottpoff(%ebx), %eax\n'),
    ('i386 TLSDESC', 'i386', 'leal wv@tlsdesc(%ebx), %eax\ncall *wv@tlscall(%eax)\n'),
]


def tls_words(path):
    """What the shared object PATH says of its TLS variable's offset: the
    .got's bytes that are not zero, and the addends and fields (8 bytes
    from each record's place) of its dynamic records naming symbol 0 that
    are not zero."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        got = elf.get_section_by_name('.got')
        wrong = ['.got %s' % got.data().hex()] if got and any(got.data()) else []
        for s in elf.iter_sections():
            if s['sh_type'] not in ('SHT_REL', 'SHT_RELA') or not s['sh_flags'] & 2:
                continue
            for r in s.iter_relocations():
                if r['r_info_sym'] != 0 or r['r_info_type'] in (7, 8):  # JUMP_SLOT, RELATIVE
                    continue
                field = b''.join(c.data()[r['r_offset'] - c['sh_addr']:r['r_offset'] - c['sh_addr'] + 8]
                                 for c in elf.iter_sections() if c['sh_addr'] <= r['r_offset'] < c['sh_addr'] + c['sh_size']
                                 and c['sh_type'] != 'SHT_NOBITS')
                if r.entry.get('r_addend') or any(field):
                    wrong.append('record type %d at %#x: addend %d, field %s' % (r['r_info_type'], r['r_offset'],
                                                                                 r.entry.get('r_addend', 0), field.hex()))
    return wrong


def weak_tls_shared(d, row, target, access, failures):
    """The object of ACCESS to wv, a hidden undefined weak TLS variable,
    on TARGET, and the shared object tarq links of it (None, with a
    failure, when it refuses)."""
    triple, emulation = NONE_TARGETS[target][:2]
    sign = TARGETS[target][4] if target in TARGETS else '%'
    obj = os.path.join(d, row.replace(' ', '-') + '.o')
    tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj,
              tt.write_file(d, row.replace(' ', '-') + '.s',
                            '.text\n{access}.weak wv\n.hidden wv\n.type wv, {s}tls_object\n'
                            '.section .tbss,"awT",{s}nobits\n.p2align 3\ntv:\t.zero 8\n'.format(access=access, s=sign))])
    r = tt.run([tt.TARQ, '-m', emulation, '-shared', obj, '-o', obj + '.so'])
    if r.returncode != 0:
        failures.append('%s: status %d %s' % (row, r.returncode, r.stderr[-400:]))
        return obj, None
    return obj, obj + '.so'


def got_rows(d, failures):
    for row, target, access in GOT_ROWS:
        obj, out = weak_tls_shared(d, row, target, access, failures)
        if out is None:
            continue
        if tls_words(out):
            failures.append('%s: %s' % (row, '; '.join(tls_words(out))))
        twin = obj + '.lld.so'
        if tt.run([tt.LD_LLD, '-shared', obj, '-o', twin]).returncode == 0 and tls_words(twin):
            failures.append('%s: the ld.lld twin has %s' % (row, '; '.join(tls_words(twin))))


AARCH64_GD = ('.reloc ., R_AARCH64_{p}TLSGD_ADR_PAGE21, wv\n.inst 0x90000000\n'
              '.reloc ., R_AARCH64_{p}TLSGD_ADD_LO12_NC, wv\n.inst 0x91000000\nbl __tls_get_addr\nnop\n')
# (row, target, a general-dynamic access to wv, the control block)
GD_PAIR_ROWS = [
    ('aarch64 GD', 'aarch64', AARCH64_GD.format(p=''), 16),
    ('aarch64_be GD', 'aarch64_be', AARCH64_GD.format(p=''), 16),
    ('aarch64_ilp32 GD', 'aarch64_ilp32', AARCH64_GD.format(p='P32_'), 8),
    ('arm GD', 'arm', '.word wv(tlsgd)\n', 8),
    ('armeb GD', 'armeb', '.word wv(tlsgd)\n', 8),
]


def gd_pair_rows(d, failures):
    for row, target, access, tcb in GD_PAIR_ROWS:
        obj, out = weak_tls_shared(d, row, target, access, failures)
        if out is None:
            continue
        with open(out, 'rb') as f:
            elf = ELFFile(f)
            size = 8 if elf.elfclass == 64 else 4
            data = elf.get_section_by_name('.got').data()
            words = [int.from_bytes(data[i:i + size], 'little' if elf.little_endian else 'big')
                     for i in range(0, len(data), size)]
        pair = [1, (1 << size * 8) - tcb]
        records = [w for w in tls_words(out) if w.startswith('record')]
        if not any(words[i:i + 2] == pair for i in range(len(words))) or records:
            failures.append('%s: .got %s, not the pair (1, -%d); %s' % (row, [hex(w) for w in words], tcb, records))


# (row, target, the reference to z, options, what the refusal says)
INDEX0_ROWS = [
    ('x86-64 R_X86_64_32', 'x86_64', '.data\n.long z\n', ['-pie'], "R_X86_64_32 against `*ABS*'"),
    ('x32 R_X86_64_GOTOFF64', 'x32', '.data\n.quad z@GOTOFF\n', ['-pie'],
     "R_X86_64_GOTOFF64 against symbol `*ABS*' isn't supported in x32 mode"),
    ('i386 R_386_GOTOFF', 'i386', '.text\nleal z@GOTOFF(%ebx), %eax\n', ['-pie'],
     "R_386_GOTOFF against absolute symbol `*ABS*'"),
]


def rewrite_infos(path, rewrite):
    """Gives each relocation of the object PATH the r_info REWRITE (its
    r_info, whether the object is 64-bit) returns."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        wide = elf.elfclass == 64
        order = '<' if elf.little_endian else '>'
        places = [(s['sh_offset'] + n * s['sh_entsize'] + (8 if wide else 4), r['r_info'])
                  for s in elf.iter_sections() if s['sh_type'] in ('SHT_REL', 'SHT_RELA')
                  for n, r in enumerate(s.iter_relocations())]
    with open(path, 'r+b') as f:
        for at, info in places:
            f.seek(at)
            f.write(struct.pack(order + ('Q' if wide else 'I'), rewrite(info, wide)))


def name_index0(path):
    """Makes every relocation of the object PATH name symbol index 0."""
    rewrite_infos(path, lambda info, wide: info & (0xffffffff if wide else 0xff))


def index0_rows(d, failures):
    for row, target, text, options, want in INDEX0_ROWS:
        triple, emulation = TARGETS[target][:2]
        obj = os.path.join(d, row.replace(' ', '-') + '.o')
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj,
                  tt.write_file(d, row.replace(' ', '-') + '.s', '.globl _start\n_start:\n' + text)])
        name_index0(obj)
        r = tt.run([tt.TARQ, '-m', emulation] + options + [obj, '-o', obj + '.out'])
        if r.returncode != 1 or want not in r.stderr:
            failures.append('%s: status %d, wanted 1 and %r: %s' % (row, r.returncode, want, r.stderr[-400:]))


def symbols(path):
    with open(path, 'rb') as f:
        return {s.name for s in ELFFile(f).get_section_by_name('.symtab').iter_symbols()}


def none_records(path, none=0):
    """What the NONE records (of number NONE) of the relocatable file PATH
    name: a symbol's name, or a section symbol's section."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        names = []
        for s in elf.iter_sections():
            if s['sh_type'] not in ('SHT_REL', 'SHT_RELA'):
                continue
            for r in s.iter_relocations():
                if r['r_info_type'] == none:
                    sym = symtab.get_symbol(r['r_info_sym'])
                    names.append(elf.get_section(sym['st_shndx']).name if sym['st_info']['type'] == 'STT_SECTION'
                                 else sym.name)
        return names


def renumber_nones(path, number):
    """Gives the NONE records of the object PATH the number NUMBER."""
    rewrite_infos(path, lambda info, wide: info | number if info & (0xffffffff if wide else 0xff) == 0 else info)


def none_rows(d, failures):
    rows = [(name, target, 0) for name, target in NONE_TARGETS.items()]
    rows += [(name.replace(' ', '_'), NONE_TARGETS[target], number) for name, (target, number) in NONE_RENUMBERED.items()]
    for name, (triple, emulation, none, ret), number in rows:
        obj = os.path.join(d, name + '-none.o')
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj,
                  tt.write_file(d, name + '-none.s', NONE_SOURCE.format(ret=ret, none=none))])
        if number:
            renumber_nones(obj, number)
        for kind in NONE_KINDS:
            tag = '%s NONE %s' % (name, ' '.join(kind))
            out = os.path.join(d, '%s-none%s.out' % (name, ''.join(kind)))
            r = tt.run([tt.TARQ, '-m', emulation, '-e', '_start'] + kind + [obj, '-o', out])
            if r.returncode != 0:
                failures.append('%s: status %d %s' % (tag, r.returncode, r.stderr[-400:]))
                continue
            if kind == ['-r']:
                if none_records(out, number) not in (['kept'], ['.text.kept']):
                    failures.append('%s: NONE records naming %r, not one naming kept' % (tag, none_records(out, number)))
                continue
            if '--gc-sections' not in kind:
                continue
            kept = sorted({'kept', 'dropped'} & symbols(out))
            if kept != ['kept']:
                failures.append('%s: %r left, not kept alone' % (tag, kept))
            twin = out + '.lld'
            if tt.run([tt.LD_LLD, '-e', '_start'] + kind + [obj, '-o', twin]).returncode == 0 and \
                    sorted({'kept', 'dropped'} & symbols(twin)) != kept:
                failures.append('%s: the ld.lld twin keeps %r' % (tag, sorted({'kept', 'dropped'} & symbols(twin))))


KEPT_SOURCE = '''	.section {fsec},"ax{g}",{s}progbits{fgrp}
	.weak foo
	.type foo, {s}function
foo:	{ret}
.Lfoo_end:
	.section .data.a,"awG",{s}progbits,grp,comdat
.La:	.long 1
	.section .data.b,"awG",{s}progbits,grp,comdat
.Lb:	.long 2
	.section .debug_info,"",{s}progbits
	.long .Lfoo_end
	.long .La
	.long .Lb
'''
# Thumb besides the NONE targets: its references carry the mode bit.
KEPT_TARGETS = dict(NONE_TARGETS, thumb=('thumbv7a-linux-gnueabihf', 'armelf_linux_eabi', 'R_ARM_NONE', 'bx lr'))


def debug_words(path):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        data = elf.get_section_by_name('.debug_info').data()
        nones = [r for s in elf.iter_sections() if s['sh_type'] in ('SHT_REL', 'SHT_RELA')
                 and s.name.endswith('.debug_info') for r in s.iter_relocations() if r['r_info_type'] == 0]
        return list(struct.unpack(('<' if elf.little_endian else '>') + '%dI' % (len(data) // 4), data)), len(nones)


def kept_rows(d, failures):
    """The first object holds foo as a link-once section and _start, the
    other (linked twice) foo as a one-member group; both hold the group grp
    of two members alike but for their names."""
    for name, (triple, emulation, _, ret) in KEPT_TARGETS.items():
        s = '@' if triple.startswith(('x86', 'i386')) else '%'
        objs = []
        for part, fsec, g, fgrp, start in (('link-once', '.gnu.linkonce.t.foo', '', '', True),
                                           ('group', '.text.foo', 'G', ',foo,comdat', False)):
            text = KEPT_SOURCE.format(fsec=fsec, g=g, fgrp=fgrp, s=s, ret=ret)
            if start:
                text += '\t.text\n\t.globl _start\n_start:\t%s\n' % ret
            objs.append(os.path.join(d, '%s-kept-%s.o' % (name, part)))
            tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', objs[-1],
                      tt.write_file(d, '%s-kept-%s.s' % (name, part), text)])
        for kind in ([], ['-r'], ['--emit-relocs']):
            tag = '%s kept copy %s' % (name, ' '.join(kind) or 'exe')
            out = os.path.join(d, '%s-kept%s.out' % (name, ''.join(kind)))
            r = tt.run([tt.TARQ, '-m', emulation] + kind + [objs[0], objs[1], objs[1], '-o', out])
            if r.returncode == 0 and kind == ['-r']:
                r = tt.run([tt.TARQ, '-m', emulation, out, '-o', out + '.exe'])
                out += '.exe'
            if r.returncode != 0:
                failures.append('%s: status %d %s' % (tag, r.returncode, r.stderr[-400:]))
                continue
            words, nones = debug_words(out)
            if words != words[:3] * 3 or not all(words) or nones:
                failures.append('%s: debugging words %s (%d none records), not the first copy\'s three thrice'
                                % (tag, [hex(w) for w in words], nones))


def main():
    failures = []
    with tt.tempdir() as d:
        kept_rows(d, failures)
        none_rows(d, failures)
        index0_rows(d, failures)
        got_rows(d, failures)
        gd_pair_rows(d, failures)
        for name, (triple, emulation, word, ret, sign) in TARGETS.items():
            obj = os.path.join(d, name + '.o')
            tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj,
                      tt.write_file(d, name + '.s', SOURCE.format(sign=sign, ret=ret, word=word))])
            for kind in KINDS:
                tag = '%s %s' % (name, ' '.join(kind) or 'exe')
                out = os.path.join(d, '%s%s.out' % (name, ''.join(kind)))
                r = tt.run([tt.TARQ, '-m', emulation] + kind + [obj, '-o', out])
                if r.returncode != 0:
                    failures.append('%s: status %d %s' % (tag, r.returncode, r.stderr[-400:]))
                    continue
                value, records = word_of(out)
                if value != 4 or records:
                    failures.append('%s: the word holds %d with %d dynamic records, not 4 and none'
                                    % (tag, value, len(records)))
                    continue
                twin = out + '.lld'
                if tt.run([tt.LD_LLD] + kind + [obj, '-o', twin]).returncode == 0 and word_of(twin)[0] != value:
                    failures.append('%s: the ld.lld twin holds %d' % (tag, word_of(twin)[0]))
    assert not failures, '\n'.join(failures)


if __name__ == '__main__':
    main()
