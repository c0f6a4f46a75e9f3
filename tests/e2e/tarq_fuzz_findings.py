"""What the link fuzzer (tools/fuzz/tarq_mutate.py) found, one row per
finding: how the input is built, the links (every output kind) and the
status and message each must end with; never a crash, a sanitizer report
or an internal error."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile

X86_64 = ('x86_64-linux-gnu', 'elf_x86_64')
I386 = ('i386-linux-gnu', 'elf_i386')
AARCH64 = ('aarch64-linux-gnu', 'aarch64linux')
ARM = ('armv7a-linux-gnueabihf', 'armelf_linux_eabi')

# x86: a relocation that needs a GOT entry or a TLS access in a section
# that is not allocated, which the scan that makes those skips.  The one
# relocation of .debug_info is given; a new type byte, when given, is
# written over the type the assembler chose (bit 0x80, the scan's private
# mark of a relocation it converted, set on an input's own relocation).
UNSCANNED = '''.text
.globl _start
_start: ret
.data
loc: .long 1
.globl glob
glob: .long 2
.section .tbss,"awT",@nobits
tv: .zero 4
.section .debug_info,"",@progbits
%s
'''

# A COMDAT group whose list names another section (.data, section 6, or
# .debug_info, 7) in place of its member's relocation section, which keeps
# its group flag: the group's size no longer matches what its members hold.
GROUP = '''.section .text.f,"axG",%%progbits,f,comdat
.globl f
f: %s g
.text
.globl g
g: .long 0
.data
.long 0
.section .debug_info,"",%%progbits
.long 0
'''


# AArch64: the same, in the scan's skipped sections.
UNSCANNED_AARCH64 = '''.text
.globl _start
_start: ret
.data
loc: .word 1
.section .tbss,"awT",%%nobits
tv: .zero 4
.section .debug_info,"",%%progbits
.reloc ., %s, %s
.word 0
'''

# AArch64: a call whose relocation is given a TLS type, against a symbol
# that is not TLS: undefined, or defined in .text.
TLS_CALL = '''.text
.globl _start
_start: bl %s
ret
.globl f
f: ret
'''

# A far call whose stub the sizing records, then a relocation of a later
# section at an offset outside it: the sizing stops part way.  On AArch64 a
# Cortex-A53 veneer has the stub section laid out already, smaller than the
# stubs then recorded.
FAR_CALL_THEN_BAD_OFFSET = {
    'aarch64': '''.text
.globl _start
_start: bl far
ldr x5, [x6]
madd x0, x1, x2, x3
ret
.section .text.b,"ax",%progbits
bl f
.section .far,"ax",%progbits
.globl far
far: ret
f: ret
''',
    'arm': '''.text
.globl _start
_start: bl far
bx lr
.section .text.b,"ax",%progbits
bl f
.section .far,"ax",%progbits
.globl far
far: bx lr
f: bx lr
'''}


def set_reloc_offset(path, section, offset):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sec = elf.get_section_by_name(section)
        width = elf.elfclass // 8
        return [(sec['sh_offset'], offset.to_bytes(width, 'little' if elf.little_endian else 'big'))]


def stub_sizing_stops(name, target, source, section, options):
    # Every output kind ends with the relocation's message, status 1.
    return (name, target, source, lambda p: set_reloc_offset(p, section, 0x284),
            [(kind + options + ['--section-start=.far=0x10000000'], 1,
              "a.o: relocation at offset 0x284 lies outside section `.text.b'")
             for kind in ([], ['-static'], ['-pie'], ['-shared'])])

# A TLS section whose type became SHT_NOTE: the threads' image, never a
# note run.
TLS_NOTE = '''.text
.globl _start
_start: nop
.section .tdata,"awT",%progbits
.globl tv
tv: .long 7
.data
.long 1
'''


def set_section_type(path, name, new_type):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        index = next(i for i, s in enumerate(elf.iter_sections()) if s.name == name)
        at = elf['e_shoff'] + index * elf['e_shentsize'] + 4
        return [(at, new_type.to_bytes(4, 'little' if elf.little_endian else 'big'))]


def set_first_reloc_type(path, new_type):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sec = next(s for s in elf.iter_sections() if s['sh_type'] in ('SHT_REL', 'SHT_RELA'))
        # The low end of r_info: a byte in ELF32, four bytes in ELF64.
        if elf.elfclass == 64:
            return [(sec['sh_offset'] + 8, new_type.to_bytes(4, 'little' if elf.little_endian else 'big'))]
        return [(sec['sh_offset'] + 4, bytes([new_type]))]


def set_group_word(path, index):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        group = elf.get_section_by_name('.group')
        assert group.data()[8:12] in (b'\5\0\0\0', b'\0\0\0\5'), group.data()  # the relocation section
        return [(group['sh_offset'] + 8, index.to_bytes(4, 'little' if elf.little_endian else 'big'))]


def unscanned(name, target, relocation, message, new_type=None):
    # Every output kind fails with the message.
    return (name, target, UNSCANNED % relocation, (lambda p: set_first_reloc_type(p, new_type)) if new_type else None,
            [(kind, 1, message) for kind in ([], ['-static'], ['-pie'], ['-shared'])])


def unscanned_aarch64(relocation, symbol):
    # Every output kind fails; a relocatable link keeps the relocation for
    # the final link to refuse.
    return ('AArch64 %s in .debug_info' % relocation, AARCH64, UNSCANNED_AARCH64 % (relocation, symbol), None,
            [(kind, 1, 'a.o(.debug_info+0): unresolvable %s relocation against symbol' % relocation)
             for kind in ([], ['-static'], ['-pie'], ['-shared'], ['r-first'])])


def tls_call(type_name, new_type, symbol):
    return ('AArch64 bl as %s against %s' % (type_name, symbol), AARCH64, TLS_CALL % symbol,
            lambda p: set_first_reloc_type(p, new_type),
            [(kind, 1, 'a.o(.text+0): %s used with non-TLS symbol %s' % (type_name, symbol))
             for kind in ([], ['-pie'], ['-shared'], ['r-first'])])


def group(name, target, call, index):
    # A relocatable link fails with the message; a final link resolves the
    # group and links.
    return (name, target, GROUP % call, lambda p: set_group_word(p, index),
            [(['-r'], 1, "a.o: the members of group section `.group' do not match its size"), ([], 0, None)])


# name, (triple, emulation), source, patch (path -> [(offset, bytes)]),
# [(options, status, message)]
ROWS = [
    unscanned('x86-64 GOTPCREL, local', X86_64, '.long loc@GOTPCREL',
              "a.o(.debug_info+0): unresolvable R_X86_64_GOTPCREL relocation against symbol `loc'"),
    unscanned('x86-64 GOTPCREL, global', X86_64, '.long glob@GOTPCREL',
              "a.o(.debug_info+0): unresolvable R_X86_64_GOTPCREL relocation against symbol `glob'"),
    unscanned('x86-64 REX_GOTPCRELX', X86_64, '.reloc ., R_X86_64_REX_GOTPCRELX, loc\n.long 0',
              "unresolvable R_X86_64_REX_GOTPCRELX relocation against symbol `.data'"),
    unscanned('x86-64 TLSGD', X86_64, '.reloc ., R_X86_64_TLSGD, tv\n.long 0',
              "unresolvable R_X86_64_TLSGD relocation against symbol `tv'"),
    unscanned('x86-64 TLSLD', X86_64, '.reloc ., R_X86_64_TLSLD, tv\n.long 0',
              "unresolvable R_X86_64_TLSLD relocation against symbol `tv'"),
    unscanned('x86-64 GOTTPOFF', X86_64, '.reloc ., R_X86_64_GOTTPOFF, tv\n.long 0',
              "unresolvable R_X86_64_GOTTPOFF relocation against symbol `tv'"),
    unscanned('x86-64 type 0x8a', X86_64, '.long loc@GOTPCREL',
              "a.o: unrecognized relocation type 0x8a in section `.debug_info'", 0x8a),
    unscanned('i386 GOT32, local', I386, '.long loc@GOT',
              "a.o(.debug_info+0): unresolvable R_386_GOT32 relocation against symbol `loc'"),
    unscanned('i386 TLS_GD', I386, '.reloc ., R_386_TLS_GD, tv\n.long 0',
              "unresolvable R_386_TLS_GD relocation against symbol `tv'"),
    unscanned('i386 TLS_LDM', I386, '.reloc ., R_386_TLS_LDM, tv\n.long 0',
              "unresolvable R_386_TLS_LDM relocation against symbol `tv'"),
    unscanned('i386 type 0x83', I386, '.long loc@GOT',
              "a.o: unrecognized relocation type 0x83 in section `.debug_info'", 0x83),
] + [unscanned_aarch64(relocation, symbol) for relocation, symbol in (
    ('R_AARCH64_LD64_GOTPAGE_LO15', 'loc'), ('R_AARCH64_ADR_GOT_PAGE', '_start'),
    ('R_AARCH64_LD64_GOT_LO12_NC', 'loc'), ('R_AARCH64_MOVW_GOTOFF_G1', 'loc'),
    ('R_AARCH64_TLSGD_ADR_PAGE21', 'tv'), ('R_AARCH64_TLSLD_ADR_PAGE21', 'tv'),
    ('R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC', 'tv'), ('R_AARCH64_TLSDESC_ADR_PAGE21', 'tv'),
    ('R_AARCH64_TLSDESC_CALL', 'tv'))
] + [tls_call(type_name, new_type, symbol) for type_name, new_type in (
    ('R_AARCH64_TLSDESC_LD_PREL19', 560), ('R_AARCH64_TLSDESC_ADR_PAGE21', 562),
    ('R_AARCH64_TLSGD_ADR_PAGE21', 513), ('R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21', 541),
    ('R_AARCH64_TLSLE_ADD_TPREL_HI12', 549)) for symbol in ('ext', 'f')
] + [group('group lists %s, %s' % (what, target[0]), target, call, index)
     for target, call in ((X86_64, 'call'), (I386, 'call'), (AARCH64, 'bl'), (ARM, 'bl'))
     for what, index in (('.data', 6), ('.debug_info', 7))
] + [stub_sizing_stops('AArch64 stub sizing stops at a relocation outside its section', AARCH64,
                       FAR_CALL_THEN_BAD_OFFSET['aarch64'], '.rela.text.b', ['--fix-cortex-a53-835769']),
     stub_sizing_stops('ARM stub sizing stops at a relocation outside its section', ARM,
                       FAR_CALL_THEN_BAD_OFFSET['arm'], '.rel.text.b', [])
] + [('.tdata of type SHT_NOTE, %s' % target[0], target, TLS_NOTE, lambda p: set_section_type(p, '.tdata', 7),
      [(kind, 0, None) for kind in ([], ['-static'], ['-pie'], ['-shared'], ['r-first'])])
     for target in (AARCH64, X86_64, I386, ARM)]


failures = []
links = 0
with tt.tempdir() as d:
    for name, (triple, emulation), source, patch, links_expected in ROWS:
        obj = os.path.join(d, 'a.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'a.s', source), '-o', obj])
        if patch:
            data = bytearray(open(obj, 'rb').read())
            for at, new in patch(obj):
                data[at:at + len(new)] = new
            with open(obj, 'wb') as f:
                f.write(data)
        for options, status, message in links_expected:
            links += 1
            out = os.path.join(d, 'out')
            if os.path.exists(out):
                os.remove(out)
            problems = []
            if options == ['r-first']:
                # A relocatable link first, then a final link of its output.
                r = tt.run_bounded([tt.TARQ, '-m', emulation, '-r', '-o', 'r.o', 'a.o'], cwd=d)
                if r.returncode != 0:
                    problems.append('-r: status %d' % r.returncode)
                r = tt.run_bounded([tt.TARQ, '-m', emulation, '-o', 'out', 'r.o'], cwd=d)
                message = message and message.replace('a.o', 'r.o')
            else:
                r = tt.run_bounded([tt.TARQ, '-m', emulation] + options + ['-o', 'out', 'a.o'], cwd=d)
            if r.returncode != status:
                problems.append('status %d' % r.returncode)
            if message and message not in r.stderr:
                problems.append('no message %r' % message)
            if status != 0 and os.path.exists(out):
                problems.append('an output')
            if 'internal error' in r.stderr or 'assertion fail' in r.stderr or 'ERROR: AddressSanitizer' in r.stderr \
                    or 'runtime error' in r.stderr:
                problems.append('a crash')
            if problems:
                failures.append('%s %s: %s\n%s' % (name, ' '.join(options), ', '.join(problems), r.stderr[-1500:]))

if failures:
    sys.exit('\n'.join(failures))
print('tarq_fuzz_findings: %d rows, %d links' % (len(ROWS), links))
