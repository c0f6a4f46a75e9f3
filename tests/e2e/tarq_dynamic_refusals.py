#!/usr/bin/env python3
"""Relocations that position-independent output cannot represent are
refused before anything is laid out: a 32- or 16-bit absolute word against
an undefined symbol (no dynamic relocation holds it; resolving it to zero
would be silently wrong) or against a local symbol.  Absolute symbols and
weak undefined symbols that stay zero are accepted.  ld.lld refuses the
same inputs.

A relocation that writes a field in a section without contents (.bss) has
nowhere to put its value: it is refused in every output kind on every
target (AArch64 and ARM in both byte orders, x86-64, i386), a relocatable
one too; a none relocation there, which writes nothing, is linked."""
import concurrent.futures
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

MESSAGE = "relocation %s against `%s' can not be used when making a shared object"

# (row, assembly, tarq option, refused relocation and symbol or None)
ROWS = [
    ('abs32 undefined, shared', '.data\n.word ext + 4\n', '-shared', ('R_AARCH64_ABS32', 'ext')),
    ('abs16 undefined, pie', '.data\n.hword ext\n', '-pie', ('R_AARCH64_ABS16', 'ext')),
    ('abs32 local, shared', '.data\nhere: .word here\n', '-shared', ('R_AARCH64_ABS32', 'a local symbol')),
    ('abs32 weak default, shared', '.weak w\n.data\n.word w\n', '-shared', ('R_AARCH64_ABS32', 'w')),
    ('abs32 weak, pie', '.weak w\n.data\n.word w\n', '-pie', None),
    ('abs32 weak hidden, shared', '.weak w\n.hidden w\n.data\n.word w\n', '-shared', None),
    ('abs32 absolute, shared', '.globl k\nk = 0x1234\n.data\n.word k\n', '-shared', None),
]


# (row, llvm-mc triple, tarq emulation, pointer directive, none relocation)
NOBITS_TARGETS = [
    ('aarch64', 'aarch64-linux-gnu', 'aarch64linux', '.xword', 'R_AARCH64_NONE'),
    ('aarch64_be', 'aarch64_be-linux-gnu', 'aarch64linuxb', '.xword', 'R_AARCH64_NONE'),
    ('arm', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', '.word', 'R_ARM_NONE'),
    ('armeb', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', '.word', 'R_ARM_NONE'),
    ('x86_64', 'x86_64-linux-gnu', 'elf_x86_64', '.quad', 'R_X86_64_NONE'),
    ('i386', 'i386-linux-gnu', 'elf_i386', '.long', 'R_386_NONE'),
]
NOBITS_KINDS = [('-static', ['-static']), ('-static-pie', ['-static', '-pie', '--no-dynamic-linker']),
                ('-no-pie', ['-no-pie']), ('-pie', ['-pie']), ('-shared', ['-shared']), ('-r then -pie', ['-pie'])]
# (form, the section's contents; None: linked)
NOBITS_FORMS = [('absolute', '{pointer} _start\n', True), ('pc-relative', '.long _start - .\n', True),
                ('none', '.reloc ., {none}, _start\n.long 0\n', False)]
NOBITS_MESSAGE = 'in a section without contents cannot be applied'


def make_nobits(path, name):
    """Turns section NAME of the ELF object at PATH into SHT_NOBITS (llvm-mc
    writes no relocation into one)."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    is64, big = data[4] == 2, data[5] == 2
    e = '>' if big else '<'
    shoff = struct.unpack_from(e + ('Q' if is64 else 'I'), data, 0x28 if is64 else 0x20)[0]
    shentsize, shnum, shstrndx = struct.unpack_from(e + 'HHH', data, 0x3a if is64 else 0x2e)
    names_at = struct.unpack_from(e + ('Q' if is64 else 'I'), data, shoff + shstrndx * shentsize + (0x18 if is64 else 0x10))[0]
    for i in range(shnum):
        at = shoff + i * shentsize
        n = names_at + struct.unpack_from(e + 'I', data, at)[0]
        if data[n:n + len(name) + 1] == name.encode() + b'\0':
            struct.pack_into(e + 'I', data, at + 4, 8)  # SHT_NOBITS
            with open(path, 'wb') as f:
                f.write(data)
            return
    raise AssertionError('no section %s in %s' % (name, path))


def nobits_target(d, row, triple, emulation, pointer, none):
    failures, compared = [], 0
    for form, text, refused in NOBITS_FORMS:
        src = tt.write_file(d, 'nb-%s-%s.s' % (row, form), '.text\n.globl _start\n_start:\n  nop\n'
                            '.section .bsz,"aw",%progbits\n' + text.format(pointer=pointer, none=none))
        obj = src[:-2] + '.o'
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', src, '-o', obj])
        make_nobits(obj, '.bsz')
        for kind, options in NOBITS_KINDS:
            name = '%s %s %s' % (row, kind, form)
            out = os.path.join(d, name.replace(' ', '_'))
            inputs = [obj]
            if kind.startswith('-r'):
                # A relocatable output would lose the relocation as well.
                inputs = [out + '.r.o']
                r = tt.run([tt.TARQ, '-m', emulation, '-r', '-o', inputs[0], obj], errors='replace')
                if refused:
                    out = inputs[0]
                elif r.returncode != 0:
                    failures.append('%s: -r failed\n%s' % (name, r.stderr[-800:]))
                    continue
            if not (refused and kind.startswith('-r')):
                r = tt.run([tt.TARQ, '-m', emulation] + options + ['-o', out] + inputs, errors='replace')
            compared += 1
            if refused and (r.returncode != 1 or NOBITS_MESSAGE not in r.stderr or os.path.exists(out)):
                failures.append('%s: status %d, want the refusal\n%s' % (name, r.returncode, r.stderr[-800:]))
            if not refused and r.returncode != 0:
                failures.append('%s: status %d\n%s' % (name, r.returncode, r.stderr[-800:]))
    return failures, compared


def nobits_rows(d):
    """The table of relocations in sections without contents, and the
    assembler's own form: .reloc in .bss."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda target: nobits_target(d, *target), NOBITS_TARGETS))
    failures = [f for found, _ in results for f in found]
    assert sum(n for _, n in results) == len(NOBITS_TARGETS) * len(NOBITS_KINDS) * len(NOBITS_FORMS)
    r, obj = tt.kiv_assemble('.text\n.globl _start\n_start:\n  ret\n.bss\n.zero 8\n.reloc 0, R_AARCH64_ABS64, _start\n',
                             d, 'kiv-bss')
    assert r.returncode == 0, r.stderr
    r = tt.run([tt.TARQ, '-pie', '-o', os.path.join(d, 'kiv-bss'), obj], errors='replace')
    if r.returncode != 1 or 'relocation R_AARCH64_ABS64 ' + NOBITS_MESSAGE not in r.stderr:
        failures.append('kiv .reloc in .bss, -pie: status %d\n%s' % (r.returncode, r.stderr[-800:]))
    return failures


# A refusal of a reference to a local indirect function names it (the
# back ends that give one an entry of its own name the entry after it).
# (row, llvm-mc triple, tarq emulation, the reference, option, the text said)
LOCAL_IFUNC_SOURCE = '.text\n.globl _start\n_start:\n%s\n.type lf, %%gnu_indirect_function\nlf:\n%s\n'
LOCAL_IFUNC_ROWS = [
    ('aarch64 movw', 'aarch64-linux-gnu', 'aarch64linux', 'movz x0, #:abs_g0_nc:lf', '-pie',
     "R_AARCH64_MOVW_UABS_G0_NC against `lf'"),
    ('aarch64 abs32', 'aarch64-linux-gnu', 'aarch64linux', '.data\n.word lf\n.text', '-shared',
     "R_AARCH64_ABS32 against `lf'"),
    ('aarch64_be movw', 'aarch64_be-linux-gnu', 'aarch64linuxb', 'movz x0, #:abs_g0_nc:lf', '-shared',
     "R_AARCH64_MOVW_UABS_G0_NC against `lf'"),
    ('aarch64 ilp32 movw', 'aarch64-linux-gnu_ilp32', 'aarch64linux32', 'movz x0, #:abs_g0_nc:lf', '-pie',
     "R_AARCH64_P32_MOVW_UABS_G0_NC against `lf'"),
    ('x86_64 abs32s', 'x86_64-linux-gnu', 'elf_x86_64', 'movq $lf, %rax', '-pie', "R_X86_64_32S against symbol `lf'"),
    ('x32 abs32s', 'x86_64-linux-gnux32', 'elf32_x86_64', 'movq $lf, %rax', '-shared',
     "R_X86_64_32S against symbol `lf'"),
    ('i386 call', 'i386-linux-gnu', 'elf_i386', 'call lf', '-pie', "non-PIC call to IFUNC `lf'"),
    ('arm movw', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', 'movw r0, #:lower16:lf', '-pie',
     "R_ARM_MOVW_ABS_NC against `a local symbol'"),
    ('armeb movw', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', 'movw r0, #:lower16:lf', '-shared',
     "R_ARM_MOVW_ABS_NC against `a local symbol'"),
]


def local_ifunc_rows(d):
    failures = []
    for n, (row, triple, emulation, reference, option, said) in enumerate(LOCAL_IFUNC_ROWS):
        ret = 'bx lr' if 'arm' in triple and 'aarch64' not in triple else 'ret'
        src = tt.write_file(d, 'lifunc%d.s' % n, LOCAL_IFUNC_SOURCE % (reference, ret))
        obj = src[:-2] + '.o'
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', src, '-o', obj])
        r = tt.run([tt.TARQ, '-m', emulation, option, '-o', obj[:-2] + '.out', obj], errors='replace')
        if r.returncode != 1 or said not in r.stderr:
            failures.append('local ifunc %s %s: status %d, no "%s" in\n%s' % (row, option, r.returncode, said,
                                                                              r.stderr[-800:]))
    return failures


def main():
    failures = []
    with tt.tempdir() as d:
        failures += local_ifunc_rows(d)
        for n, (row, source, option, refused) in enumerate(ROWS):
            obj = os.path.join(d, 'r%d.o' % n)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-x', 'assembler', '-', '-o', obj], input=source)
            r = tt.run([tt.TARQ, option, '-o', os.path.join(d, 'r%d.out' % n), obj], errors='replace')
            lld = tt.run([tt.LD_LLD, option, '-o', os.path.join(d, 'r%d.lld' % n), obj])
            if refused:
                text = MESSAGE % refused
                if r.returncode != 1 or text not in r.stderr:
                    failures.append('%s: status %d, no "%s" in\n%s' % (row, r.returncode, text, r.stderr[-1500:]))
                if lld.returncode == 0:
                    failures.append('%s: ld.lld accepted it' % row)
            elif 'can not be used when making a shared object' in r.stderr:
                failures.append('%s: refused\n%s' % (row, r.stderr[-1500:]))
        failures += nobits_rows(d)
    assert not failures, '\n'.join(failures)
    print('refusals ok')


main()
