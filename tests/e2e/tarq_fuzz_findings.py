"""What the link fuzzer (tools/fuzz/tarq_mutate.py) found, one row per
finding: how the input is built, the links (every output kind) and the
status and message each must end with; never a crash, a sanitizer report
or an internal error."""
import concurrent.futures
import os
import re
import shutil
import signal
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

X86_64 = ('x86_64-linux-gnu', 'elf_x86_64')
I386 = ('i386-linux-gnu', 'elf_i386')
AARCH64 = ('aarch64-linux-gnu', 'aarch64linux')
ARM = ('armv7a-linux-gnueabihf', 'armelf_linux_eabi')
X32 = ('x86_64-linux-gnux32', 'elf32_x86_64')
AARCH64_BE = ('aarch64_be-linux-gnu', 'aarch64linuxb')
ARMEB = ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi')
ILP32 = ('aarch64-linux-gnu_ilp32', 'aarch64linux32')
ILP32_BE = ('aarch64_be-linux-gnu_ilp32', 'aarch64linux32b')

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


def set_section_field(path, name, offset, value, width):
    """A patch of section NAME's header field at OFFSET (WIDTH bytes)."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        index = next(i for i, s in enumerate(elf.iter_sections()) if s.name == name)
        at = elf['e_shoff'] + index * elf['e_shentsize'] + offset
        return [(at, value.to_bytes(width, 'little' if elf.little_endian else 'big'))]


def set_section_type(path, name, new_type):
    return set_section_field(path, name, 4, new_type, 4)


# A TLS relocation type given to a call (the first relocation), against
# each kind of symbol that is not TLS: a function, an object, a section
# (the local `loc' becomes .data's section symbol), an undefined symbol.
# Bytes follow the call, so that a 64-bit field still lies in .text.
NOT_TLS = {
    'x86': """.text
.globl _start
_start: call %s
ret
.zero 16
.globl f
.type f,@function
f: ret
.data
loc: .long 1
.globl obj
.type obj,@object
obj: .long 2
""",
    'aarch64': """.text
.globl _start
_start: bl %s
ret
.globl f
.type f,%%function
f: ret
.data
loc: .word 1
.globl obj
.type obj,%%object
obj: .word 2
""",
    'arm': """.syntax unified
.text
.globl _start
_start: bl %s
bx lr
.globl f
.type f,%%function
f: bx lr
.data
loc: .word 1
.globl obj
.type obj,%%object
obj: .word 2
""",
}
NOT_TLS_SYMBOLS = (('f', 'f'), ('obj', 'obj'), ('loc', '.data'), ('ext', 'ext'))
OUTPUT_KINDS = ([], ['-static'], ['-pie'], ['-shared'], ['r-first'])
STATIC_PIE = ['-static', '-pie', '--no-dynamic-linker']
# Every TLS type of each target (x86-64 and i386 all of them; ARM's FDPIC
# forms left out), as (name, number).
TLS_TYPES = {
    X86_64: [('R_X86_64_DTPMOD64', 16), ('R_X86_64_DTPOFF64', 17), ('R_X86_64_TPOFF64', 18),
             ('R_X86_64_TLSGD', 19), ('R_X86_64_TLSLD', 20), ('R_X86_64_DTPOFF32', 21),
             ('R_X86_64_GOTTPOFF', 22), ('R_X86_64_TPOFF32', 23), ('R_X86_64_GOTPC32_TLSDESC', 34),
             ('R_X86_64_TLSDESC_CALL', 35), ('R_X86_64_TLSDESC', 36)],
    I386: [('R_386_TLS_TPOFF', 14), ('R_386_TLS_IE', 15), ('R_386_TLS_GOTIE', 16), ('R_386_TLS_LE', 17),
           ('R_386_TLS_GD', 18), ('R_386_TLS_LDM', 19), ('R_386_TLS_LDO_32', 32), ('R_386_TLS_IE_32', 33),
           ('R_386_TLS_LE_32', 34), ('R_386_TLS_DTPMOD32', 35), ('R_386_TLS_DTPOFF32', 36),
           ('R_386_TLS_TPOFF32', 37), ('R_386_TLS_GOTDESC', 39), ('R_386_TLS_DESC_CALL', 40),
           ('R_386_TLS_DESC', 41)],
    AARCH64: [('R_AARCH64_TLSGD_ADR_PAGE21', 513), ('R_AARCH64_TLSLD_ADR_PAGE21', 518),
              ('R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21', 541), ('R_AARCH64_TLSLE_ADD_TPREL_HI12', 549),
              ('R_AARCH64_TLSDESC_CALL', 569)],
    ARM: [('R_ARM_TLS_DTPMOD32', 17), ('R_ARM_TLS_DTPOFF32', 18), ('R_ARM_TLS_TPOFF32', 19),
          ('R_ARM_TLS_GOTDESC', 90), ('R_ARM_TLS_CALL', 91), ('R_ARM_TLS_GD32', 104), ('R_ARM_TLS_LDM32', 105),
          ('R_ARM_TLS_LDO32', 106), ('R_ARM_TLS_IE32', 107), ('R_ARM_TLS_LE32', 108)],
}

# The TLS relocation types of each target by access model: general
# dynamic, local dynamic, initial exec, local exec, descriptors.
TLS_MODELS = {
    X86_64: {'gd': [('R_X86_64_TLSGD', 19), ('R_X86_64_DTPMOD64', 16)],
             'ld': [('R_X86_64_TLSLD', 20), ('R_X86_64_DTPOFF32', 21), ('R_X86_64_DTPOFF64', 17)],
             'ie': [('R_X86_64_GOTTPOFF', 22), ('R_X86_64_TPOFF64', 18)],
             'le': [('R_X86_64_TPOFF32', 23)],
             'desc': [('R_X86_64_GOTPC32_TLSDESC', 34), ('R_X86_64_TLSDESC_CALL', 35), ('R_X86_64_TLSDESC', 36)]},
    I386: {'gd': [('R_386_TLS_GD', 18), ('R_386_TLS_DTPMOD32', 35)],
           'ld': [('R_386_TLS_LDM', 19), ('R_386_TLS_LDO_32', 32), ('R_386_TLS_DTPOFF32', 36)],
           'ie': [('R_386_TLS_IE', 15), ('R_386_TLS_GOTIE', 16), ('R_386_TLS_IE_32', 33), ('R_386_TLS_TPOFF', 14)],
           'le': [('R_386_TLS_LE', 17), ('R_386_TLS_LE_32', 34), ('R_386_TLS_TPOFF32', 37)],
           'desc': [('R_386_TLS_GOTDESC', 39), ('R_386_TLS_DESC_CALL', 40), ('R_386_TLS_DESC', 41)]},
    AARCH64: {'gd': [('R_AARCH64_TLSGD_ADR_PAGE21', 513), ('R_AARCH64_TLSGD_ADD_LO12_NC', 514),
                     ('R_AARCH64_TLSGD_ADR_PREL21', 512), ('R_AARCH64_TLSGD_MOVW_G1', 515),
                     ('R_AARCH64_TLS_DTPMOD64', 1028)],
              'ld': [('R_AARCH64_TLSLD_ADR_PAGE21', 518), ('R_AARCH64_TLSLD_ADD_LO12_NC', 519),
                     ('R_AARCH64_TLSLD_ADD_DTPREL_LO12', 529), ('R_AARCH64_TLSLD_LDST32_DTPREL_LO12_NC', 536),
                     ('R_AARCH64_TLSLD_MOVW_DTPREL_G1', 524), ('R_AARCH64_TLS_DTPREL64', 1029)],
              'ie': [('R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21', 541), ('R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC', 542),
                     ('R_AARCH64_TLSIE_LD_GOTTPREL_PREL19', 543), ('R_AARCH64_TLSIE_MOVW_GOTTPREL_G1', 539),
                     ('R_AARCH64_TLS_TPREL64', 1030)],
              'le': [('R_AARCH64_TLSLE_ADD_TPREL_HI12', 549), ('R_AARCH64_TLSLE_ADD_TPREL_LO12_NC', 551),
                     ('R_AARCH64_TLSLE_MOVW_TPREL_G0', 547), ('R_AARCH64_TLSLE_LDST64_TPREL_LO12', 558)],
              'desc': [('R_AARCH64_TLSDESC_ADR_PAGE21', 562), ('R_AARCH64_TLSDESC_LD64_LO12', 563),
                       ('R_AARCH64_TLSDESC_ADD_LO12', 564), ('R_AARCH64_TLSDESC_CALL', 569),
                       ('R_AARCH64_TLSDESC_LD_PREL19', 560), ('R_AARCH64_TLSDESC', 1031)]},
    ARM: {'gd': [('R_ARM_TLS_GD32', 104), ('R_ARM_TLS_DTPMOD32', 17)],
          'ld': [('R_ARM_TLS_LDM32', 105), ('R_ARM_TLS_LDO32', 106), ('R_ARM_TLS_DTPOFF32', 18)],
          'ie': [('R_ARM_TLS_IE32', 107), ('R_ARM_TLS_TPOFF32', 19)],
          'le': [('R_ARM_TLS_LE32', 108)],
          'desc': [('R_ARM_TLS_GOTDESC', 90), ('R_ARM_TLS_CALL', 91), ('R_ARM_TLS_DESCSEQ', 92),
                   ('R_ARM_THM_TLS_CALL', 93), ('R_ARM_THM_TLS_DESCSEQ', 129)]},
}

# A TLS symbol defined in .data, reached by the ordinary access forms of
# each target (the assembler gives a local one's relocations .data's
# section symbol: the rows above).
OUTSIDE_TLS = """%(unified)s.text
.globl _start
_start:
%(code)s
%(ret)s
.data
.globl v
.type v,%(tls)s
v: .long 42
"""
OUTSIDE_TLS_FORMS = {
    X86_64: [('R_X86_64_TPOFF32', 'movl %%fs:%s@tpoff, %%eax'), ('R_X86_64_GOTTPOFF', 'movq %s@gottpoff(%%rip), %%rax'),
             ('R_X86_64_GOTPC32_TLSDESC', 'leaq %s@tlsdesc(%%rip), %%rax\ncall *%s@tlscall(%%rax)'),
             ('R_X86_64_TLSGD', '.byte 0x66\nleaq %s@tlsgd(%%rip), %%rdi\n.word 0x6666\nrex64\n'
                                'call __tls_get_addr@PLT')],
    I386: [('R_386_TLS_IE', 'movl %s@indntpoff, %%eax'), ('R_386_TLS_LE', 'movl %%gs:%s@ntpoff, %%eax'),
           ('R_386_TLS_GOTIE', 'movl %s@gotntpoff(%%ebx), %%eax'),
           ('R_386_TLS_GOTDESC', 'leal %s@tlsdesc(%%ebx), %%eax\ncall *%s@tlscall(%%eax)')],
    AARCH64: [('R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21', 'adrp x0, :gottprel:%s'),
              ('R_AARCH64_TLSLE_ADD_TPREL_HI12', 'add x0, x0, :tprel_hi12:%s')],
    ARM: [('R_ARM_TLS_LE32', '.word %s(tpoff)'), ('R_ARM_TLS_IE32', '.word %s(gottpoff)')],
}


def set_first_reloc_type(path, new_type):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sec = next(s for s in elf.iter_sections() if s['sh_type'] in ('SHT_REL', 'SHT_RELA'))
        # The low end of r_info: a byte in ELF32, four bytes in ELF64 (last
        # in a big-endian word).
        if elf.elfclass == 64:
            return [(sec['sh_offset'] + (8 if elf.little_endian else 12),
                     new_type.to_bytes(4, 'little' if elf.little_endian else 'big'))]
        return [(sec['sh_offset'] + (4 if elf.little_endian else 7), bytes([new_type]))]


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


AARCH64_TLS_CALLS = (
    ('R_AARCH64_TLSDESC_LD_PREL19', 560), ('R_AARCH64_TLSDESC_ADR_PAGE21', 562),
    ('R_AARCH64_TLSGD_ADR_PAGE21', 513), ('R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21', 541),
    ('R_AARCH64_TLSLE_ADD_TPREL_HI12', 549))


def tls_call(type_name, new_type, symbol):
    return ('AArch64 bl as %s against %s' % (type_name, symbol), AARCH64, TLS_CALL % symbol,
            lambda p: set_first_reloc_type(p, new_type),
            [(kind, 1, 'a.o(.text+0): %s used with non-TLS symbol %s' % (type_name, symbol))
             for kind in ([], ['-pie'], ['-shared'], ['r-first'])])


def family(target, machine=False):
    if machine:
        return {X86_64: 'x86_64', I386: 'i386', AARCH64: 'aarch64', ARM: 'arm'}[target]
    return {X86_64: 'x86', I386: 'x86', AARCH64: 'aarch64', ARM: 'arm', X32: 'x86', AARCH64_BE: 'aarch64',
            ARMEB: 'arm'}[target]


def not_tls(target, type_name, new_type, symbol, kinds, label=None):
    at, name = '0x1', dict(NOT_TLS_SYMBOLS)[symbol]
    if family(target) != 'x86':
        at = '0'
    if target == ARM:
        name = symbol  # ARM relocations keep the local symbol
    return ('%s call as %s against %s' % (target[0], label or type_name, symbol), target,
            NOT_TLS[family(target)] % symbol,
            lambda p: set_first_reloc_type(p, new_type),
            [(kind, 1, 'a.o(.text+%s): %s used with non-TLS symbol %s' % (at, type_name, name)) for kind in kinds])


def not_tls_rows():
    rows = []
    symbols = [symbol for symbol, _ in NOT_TLS_SYMBOLS]
    # Every type once, against each kind of symbol and in each output kind
    # in turn.
    for target in (X86_64, I386, AARCH64, ARM):
        for i, (type_name, new_type) in enumerate(TLS_TYPES[target]):
            symbol = symbols[i % 4] if target != AARCH64 else ('obj', 'loc')[i % 2]  # (f and ext: the rows above)
            rows.append(not_tls(target, type_name, new_type, symbol, [OUTPUT_KINDS[i % 5]]))
    # Every kind of symbol in every output kind: x86-64's descriptor, where
    # the fuzzer found the link crash, and i386's initial exec (an
    # assertion in a PIE); ARM's descriptor call against an undefined
    # symbol, which a shared object took.
    for target, type_name, new_type in ((X86_64, 'R_X86_64_GOTPC32_TLSDESC', 0x22), (I386, 'R_386_TLS_IE', 0x0f)):
        for symbol in symbols:
            rows.append(not_tls(target, type_name, new_type, symbol, OUTPUT_KINDS))
    rows.append(not_tls(ARM, 'R_ARM_TLS_CALL', 91, 'ext', OUTPUT_KINDS))
    # The fuzzer's other cases: the descriptor call on x86-64, and i386's
    # descriptor pair, against a function.
    for target, type_name, new_type in ((X86_64, 'R_X86_64_TLSDESC_CALL', 0x23), (I386, 'R_386_TLS_GOTDESC', 0x27),
                                        (I386, 'R_386_TLS_DESC_CALL', 0x28)):
        rows.append(not_tls(target, type_name, new_type, 'f', OUTPUT_KINDS[:2]))
    # Every model of every target in every output kind (static PIEs too):
    # the model's relocation types and the kinds of symbol in turn.
    for target, models in TLS_MODELS.items():
        for model, types in models.items():
            for k, kind in enumerate(OUTPUT_KINDS + (STATIC_PIE,)):
                type_name, new_type = types[k % len(types)]
                symbol = symbols[(k + len(model)) % 4]
                rows.append(not_tls(target, type_name, new_type, symbol, [kind], '%s (%s)' % (type_name, model)))
    return rows


# A call of a thread-local variable, whose relocation the rows retype to
# the target's ordinary (not TLS) types: code, data, GOT and address forms.
TLS_SYMBOL = '''%(unified)s.text
.globl _start
_start: %(call)s %(symbol)s
.fill 4, 1, 0
.section .tdata,"awT",%(at)sprogbits
.globl tv
.type tv,%(at)stls_object
tv: .long 1
.type ltv,%(at)stls_object
ltv: .long 2
'''
NOT_TLS_TYPES = {
    X86_64: [('R_X86_64_PLT32', 4), ('R_X86_64_64', 1), ('R_X86_64_PC32', 2), ('R_X86_64_GOTPCREL', 9),
             ('R_X86_64_32', 10), ('R_X86_64_32S', 11), ('R_X86_64_GOTPCRELX', 41), ('R_X86_64_REX_GOTPCRELX', 42),
             ('R_X86_64_GOTOFF64', 25), ('R_X86_64_PC64', 24), ('R_X86_64_GOT32', 3)],
    I386: [('R_386_PLT32', 4), ('R_386_32', 1), ('R_386_PC32', 2), ('R_386_GOT32', 3), ('R_386_GOTOFF', 9),
           ('R_386_GOT32X', 43), ('R_386_16', 20), ('R_386_PC16', 21)],
    AARCH64: [('R_AARCH64_CALL26', 283), ('R_AARCH64_ABS64', 257), ('R_AARCH64_ADR_GOT_PAGE', 311),
              ('R_AARCH64_LD64_GOT_LO12_NC', 312), ('R_AARCH64_ADR_PREL_PG_HI21', 275),
              ('R_AARCH64_ADD_ABS_LO12_NC', 277), ('R_AARCH64_PREL32', 261), ('R_AARCH64_GOT_LD_PREL19', 309),
              ('R_AARCH64_LD64_GOTPAGE_LO15', 313), ('R_AARCH64_JUMP26', 282)],
    ARM: [('R_ARM_CALL', 28), ('R_ARM_ABS32', 2), ('R_ARM_REL32', 3), ('R_ARM_GOT32', 26), ('R_ARM_GOT_PREL', 96),
          ('R_ARM_JUMP24', 29), ('R_ARM_MOVW_ABS_NC', 43), ('R_ARM_THM_CALL', 10), ('R_ARM_GOTOFF32', 24),
          ('R_ARM_GOTPC', 25)],
    # The other byte orders and x32: the GOT forms (ARM once went on to
    # load a GOT entry the scan had not made, a second message).
    X32: [('R_X86_64_GOTPCRELX', 41), ('R_X86_64_32', 10)],
    AARCH64_BE: [('R_AARCH64_GOT_LD_PREL19', 309), ('R_AARCH64_ABS64', 257)],
    ARMEB: [('R_ARM_GOT32', 26), ('R_ARM_GOT_PREL', 96)],
}


def tls_symbol_rows():
    # Every target: each type in three output kinds (static PIEs too),
    # against the global variable and the local one in turn; the refusal
    # is the link's only message.
    rows = []
    kinds = OUTPUT_KINDS + (STATIC_PIE,)
    for target, types in NOT_TLS_TYPES.items():
        x86 = family(target) == 'x86'
        for i, (type_name, new_type) in enumerate(types):
            symbol = ('tv', 'ltv')[i % 2]
            source = TLS_SYMBOL % {'unified': '.syntax unified\n' if family(target) == 'arm' else '', 'symbol': symbol,
                                   'call': 'call' if x86 else 'bl', 'at': '@' if x86 else '%'}
            rows.append(('%s call as %s against TLS symbol %s' % (target[0], type_name, symbol), target, source,
                         lambda p, t=new_type: set_first_reloc_type(p, t),
                         [(kinds[(i + k) % 6], 1, Alone(tls_symbol_message(type_name, symbol, kinds[(i + k) % 6])))
                          for k in (0, 2, 4)]))
    return rows


# A word of debugging data that takes a thread-local variable's address,
# in a section the relocation scan skips: refused when relocating.
# (target, word, its relocation type)
TLS_SYMBOL_WORDS = [(X86_64, '.quad', 'R_X86_64_64'), (I386, '.long', 'R_386_32'),
                    (AARCH64, '.xword', 'R_AARCH64_ABS64'), (ARM, '.long', 'R_ARM_ABS32')]


def tls_symbol_word_rows():
    rows = []
    for target, word, type_name in TLS_SYMBOL_WORDS:
        x86 = family(target) == 'x86'
        source = TLS_SYMBOL.replace('%(call)s %(symbol)s', '') % {'unified': '', 'at': '@' if x86 else '%'}
        source += '.section .debug_info,"",%sprogbits\n%s tv\n' % ('@' if x86 else '%', word)
        rows.append(('%s word of debugging data against TLS symbol tv' % target[0], target, source, None,
                     [(kind, 1, 'a.o(.debug_info+0): %s used with TLS symbol tv' % type_name)
                      for kind in ([], ['-shared'])]))
    # x86's size relocations take the variable's size, not its address.
    for target, type_name, new_type in ((X86_64, 'R_X86_64_SIZE32', 32), (I386, 'R_386_SIZE32', 38)):
        source = TLS_SYMBOL.replace('%(call)s %(symbol)s', '') % {'unified': '', 'at': '@'}
        rows.append(('%s %s against TLS symbol tv' % (target[0], type_name), target, source + '.data\n.long tv\n',
                     lambda p, t=new_type: set_first_reloc_type(p, t),
                     [(kind, 0, None) for kind in ([], ['-shared'], ['-pie'])]))
    return rows


# An indirect function defined in a section the object excludes from a
# final link (SHF_EXCLUDE): the link discards the section, and the symbol is
# an undefined function to the links that reach it, with --emit-relocs
# too, which writes it out for the relocations it keeps.
EXCLUDED_IFUNC = '''.text
.globl _start
_start: %(call)s ifn
%(ret)s
.data
%(word)s ifn
.section .text.resolver,"axe",%(at)sprogbits
.globl ifn
.type ifn,%(at)sgnu_indirect_function
ifn: %(ret)s
'''


def excluded_ifunc_rows():
    rows = []
    for target in (X86_64, I386, AARCH64, ARM):
        x86 = family(target) == 'x86'
        source = EXCLUDED_IFUNC % {'call': 'call' if x86 else 'bl', 'ret': 'bx lr' if target == ARM else 'ret',
                                   'word': '.quad' if target in (X86_64, AARCH64) else '.long', 'at': '@' if x86 else '%'}
        undefined = "undefined reference to `ifn'"
        rows.append(('%s IFUNC in an excluded section' % target[0], target, source, None,
                     [(['-shared'], 0, None), (['-shared', '--emit-relocs'], 0, None),
                      (['-pie', '--emit-relocs'], 1, undefined), (['-static'], 1, undefined)]))
    return rows


def tls_symbol_message(type_name, symbol, kind):
    # An absolute MOVW in position-independent output is refused by the
    # scan first, and the section is then not relocated.
    if type_name == 'R_ARM_MOVW_ABS_NC' and ('-pie' in kind or '-shared' in kind):
        return ("a.o: relocation R_ARM_MOVW_ABS_NC against `%s' can not be used when making a shared object; "
                "recompile with -fPIC" % symbol)
    at = '0x1' if type_name.startswith(('R_X86_64', 'R_386')) else '0'  # past the call's opcode
    return 'a.o(.text+%s): %s used with TLS symbol %s' % (at, type_name, symbol)


def outside_tls_rows():
    # x86: every form of the issue in every output kind, the others in one;
    # a relocatable link keeps the access for the final link to refuse.
    rows = []
    for target in (X86_64, I386, AARCH64, ARM):
        for i, (type_name, form) in enumerate(OUTSIDE_TLS_FORMS[target]):
            code = form.replace('%s', 'v').replace('%%', '%')
            source = OUTSIDE_TLS % {'unified': '.syntax unified\n' if target == ARM else '', 'code': code,
                                    'ret': 'bx lr' if target == ARM else 'ret',
                                    'tls': '@tls_object' if family(target) == 'x86' else '%tls_object'}
            # One message on every target.
            message = "%s against TLS symbol `v' defined outside any TLS section (in .data)" % type_name
            everywhere = (target == X86_64 and i < 3) or (target == I386 and i < 2)
            kinds = OUTPUT_KINDS if everywhere else [OUTPUT_KINDS[(i + 1) % 5]]
            rows.append(('%s %s against v in .data' % (target[0], type_name), target, source, None,
                         [(kind, 1, message) for kind in kinds]))
    return rows


def group(name, target, call, index):
    # A relocatable link fails with the message; a final link resolves the
    # group and links.
    return (name, target, GROUP % call, lambda p: set_group_word(p, index),
            [(['-r'], 1, "a.o: the members of group section `.group' do not match its size"), ([], 0, None)])


# An indirect function and references to it from a second code section
# (.text.x), whose flags lose SHF_ALLOC; or whose definition moves into a
# section that is not allocated (.debug_info).
IFUNC_CODE = {
    X86_64: ('call', 'ret', '@gnu_indirect_function', '.quad ifn'),
    I386: ('call', 'ret', '@gnu_indirect_function', '.long ifn'),
    AARCH64: ('bl', 'ret', '%gnu_indirect_function', '.xword ifn'),
    ARM: ('bl', 'bx lr', '%gnu_indirect_function', '.word ifn'),
}
IFUNC = '''.text
.globl _start
_start: %(call)s ifn%(plt)s
%(ret)s
.type ifn, %(type)s
.globl ifn
ifn: %(ret)s
.section .text.x,"ax",%%progbits
%(call)s ifn%(plt)s
.long ifn - .
%(word)s
.section .debug_info,"",%%progbits
.long 0
'''

# A program for the sibling-machine rows: a GOT load and a call.
SIBLING = {
    'i386': '.text\n.globl _start\n_start:\nmovl v@GOT(%ebx), %eax\ncall f\nret\nf: ret\n.data\nv: .long 1\n',
    'x86_64': '.text\n.globl _start\n_start:\nmovq v@GOTPCREL(%rip), %rax\ncall f\nret\nf: ret\n.data\nv: .long 1\n',
    'aarch64': '.text\n.globl _start\n_start:\nadrp x0, :got:v\nldr x0, [x0, :got_lo12:v]\nbl f\nret\nf: ret\n'
               '.data\nv: .word 1\n',
    'arm': '.text\n.globl _start\n_start:\nldr r0, 1f\nbl f\nbx lr\nf: bx lr\n1: .word v(GOT)\n.data\nv: .word 1\n',
}


def set_section_flags(name, flags):
    def patch(path):
        with open(path, 'rb') as f:
            width = 8 if ELFFile(f).elfclass == 64 else 4
        return set_section_field(path, name, 8, flags, width)
    return patch


def move_symbol(symbol, section):
    """A patch giving SYMBOL the section index of SECTION (a name, or an
    index as it stands)."""
    def patch(path):
        with open(path, 'rb') as f:
            elf = ELFFile(f)
            index = section if isinstance(section, int) else [s.name for s in elf.iter_sections()].index(section)
            symtab = elf.get_section_by_name('.symtab')
            k = [s.name for s in symtab.iter_symbols()].index(symbol)
            at = symtab['sh_offset'] + k * symtab['sh_entsize'] + (6 if elf.elfclass == 64 else 14)
            return [(at, index.to_bytes(2, 'little'))]
    return patch


def set_machine(machine):
    return lambda path: [(18, machine.to_bytes(2, 'little'))]


class Alone(str):
    """A message that must be the link's only line."""


def ifunc_source(target):
    call, ret, kind, word = IFUNC_CODE[target]
    return IFUNC % {'call': call, 'ret': ret, 'type': kind, 'word': word, 'plt': '@PLT' if target == I386 else ''}


def ifunc_unallocated_code(target, flags, message):
    # A call, a PC-relative and an absolute word in a code section that is
    # not allocated: no PLT entry or GOT slot was made for them.
    return ('%s IFUNC references in code with flags %d' % (target[0], flags), target, ifunc_source(target),
            set_section_flags('.text.x', flags),
            [(kind, 1 if message else 0, message) for kind in ([], ['-static'], ['-pie'], ['-shared'])])


def ifunc_unallocated_definition(target):
    return ('%s IFUNC defined in .debug_info' % target[0], target, ifunc_source(target), move_symbol('ifn', '.debug_info'),
            [(kind, 1, "a.o: indirect function `ifn' is defined in section `.debug_info', which is not allocated")
             for kind in ([], ['-static'], ['-pie'], ['-shared'])])


def sibling(name, machine, emulation, patch, incompatible):
    # The object of one machine linked for its sibling: the link's
    # architecture check says so, alone.
    return (name, (('i386' if machine == 'i386' else 'x86_64') + '-linux-gnu', emulation), SIBLING[machine], patch,
            [(kind, 1, Alone(incompatible)) for kind in ([], ['-static'], ['-pie'], ['-shared'])])


def foreign(target, machine, incompatible):
    # An object whose machine became another back end's: the link's
    # architecture check says so, alone; the output's back end, whose scan
    # skipped the object, does not relocate it.
    return ('%s object made machine %d' % (target[0], machine), target, SIBLING[family(target, True)],
            set_machine(machine),
            [(kind, 1, Alone(incompatible)) for kind in ([], ['-static'], ['-pie'], ['-shared'])])


def converted_mark(target, new_type, word):
    # A data word whose type has the scan's private bit 0x80: no link takes
    # it for a relocation the scan converted, a relocatable one included.
    return ('%s .data type %#x' % (target[0], new_type), target, '.text\n.globl _start\n_start: ret\n.data\nv: %s v\n' % word,
            lambda p: set_first_reloc_type(p, new_type),
            [(['-r'], 1, "a.o: unrecognized relocation type %#x in section `.data'" % new_type)] +
            [(kind, 1, 'a.o: unsupported relocation type %#x' % new_type) for kind in ([], ['-shared'])])


# A data symbol loaded from the GOT by one access and named by a TLS
# general-dynamic access too: the refused access makes no GOT entry, so the
# plain one is sized and written alike.
GOT_AND_TLS_ACCESS = {
    AARCH64: (""".text
.globl _start
_start: adrp x0, :got:v
ldr x0, [x0, :got_lo12:v]
.reloc ., R_AARCH64_TLSGD_ADR_PAGE21, v
adrp x1, 0
ret
.data
.globl v
v: .quad 0
""", "a.o(.text+0x8): R_AARCH64_TLSGD_ADR_PAGE21 used with non-TLS symbol v"),
    X86_64: (""".text
.globl _start
_start: movq v@GOTPCREL(%rip), %rax
.reloc ., R_X86_64_TLSGD, v
.long 0
ret
.data
.globl v
v: .quad 0
""", "a.o(.text+0x7): R_X86_64_TLSGD used with non-TLS symbol v"),
    I386: (""".text
.globl _start
_start: movl v@GOT(%ebx), %eax
.reloc ., R_386_TLS_GD, v
.long 0
ret
.data
.globl v
v: .long 0
""", "a.o(.text+0x6): R_386_TLS_GD used with non-TLS symbol v"),
    ARM: (""".text
.globl _start
_start: bx lr
.word v(GOT)
.reloc ., R_ARM_TLS_GD32, v
.word 0
.data
.globl v
v: .word 0
""", "a.o(.text+0x8): R_ARM_TLS_GD32 used with non-TLS symbol v"),
}

# A relocation the scan refuses in position-independent output, then a GOT
# load of another symbol: the section is not relocated, so nothing follows
# the refusal (i386 takes the absolute word as a text relocation).
SCAN_STOPS = {
    AARCH64: (""".text
.globl _start
_start: movz x0, #:abs_g2_nc:v
adrp x0, :got:w
ldr x0, [x0, :got_lo12:w]
ret
.data
.globl v, w
v: .quad 0
w: .quad 0
""", {k: "a.o: relocation R_AARCH64_MOVW_UABS_G2_NC against `v' can not be used when making a shared object; "
         "recompile with -fPIC" for k in ('-pie', '-shared')}),
    X86_64: (""".text
.globl _start
_start: movl $v, %eax
movq w@GOTPCREL(%rip), %rax
ret
.data
.globl v, w
v: .quad 0
w: .quad 0
""", {'-pie': "a.o: relocation R_X86_64_32 against symbol `v' can not be used when making a PIE object; "
              "recompile with -fPIE",
      '-shared': "a.o: relocation R_X86_64_32 against symbol `v' can not be used when making a shared object; "
                 "recompile with -fPIC"}),
    ARM: (""".text
.globl _start
_start: movw r0, #:lower16:v
ldr r0, 1f
bx lr
1: .word w(GOT)
.data
.globl v, w
v: .word 0
w: .word 0
""", {k: "a.o: relocation R_ARM_MOVW_ABS_NC against `v' can not be used when making a shared object; "
         "recompile with -fPIC" for k in ('-pie', '-shared')}),
}

# The first relocation of a TLS sequence with none of its partners after
# it.  An executable's relaxation rewrites the whole sequence and refuses
# one it cannot find; a shared object keeps the general access, which
# needs no partner.
LONE_TLS = """%(unified)s.text
.globl _start
_start: %(code)s
%(ret)s
.section .tbss,"awT",%%nobits
.globl gv
tv: .zero 4
gv: .zero 4
"""


def aarch64_lone(relocation, word):
    return '.reloc ., %s, %%s\n.word %#x' % (relocation, word)


# target: [(code, symbol, offset, relocation, relaxed type)]
LONE_TLS_FORMS = {
    AARCH64: [(aarch64_lone(r, w), sym, '0', r, to) for r, w, sym, to in (
        ('R_AARCH64_TLSDESC_ADR_PREL21', 0x10000000, 'tv', 'R_AARCH64_TLSLE_MOVW_TPREL_G0_NC'),
        ('R_AARCH64_TLSDESC_LD_PREL19', 0x58000001, 'tv', 'R_AARCH64_TLSLE_MOVW_TPREL_G1'),
        ('R_AARCH64_TLSDESC_LD_PREL19', 0x58000001, 'gv', 'R_AARCH64_TLSIE_LD_GOTTPREL_PREL19'),
        ('R_AARCH64_TLSGD_ADR_PREL21', 0x10000000, 'tv', 'R_AARCH64_TLSLE_ADD_TPREL_HI12'),
        ('R_AARCH64_TLSGD_MOVW_G1', 0xd2a00000, 'tv', 'R_AARCH64_TLSLE_MOVW_TPREL_G2'),
        ('R_AARCH64_TLSGD_MOVW_G1', 0xd2a00000, 'gv', 'R_AARCH64_TLSIE_MOVW_GOTTPREL_G1'),
        ('R_AARCH64_TLSGD_ADD_LO12_NC', 0x91000000, 'tv', 'R_AARCH64_TLSLE_MOVW_TPREL_G0_NC'),
        ('R_AARCH64_TLSGD_ADD_LO12_NC', 0x91000000, 'gv', 'R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC'),
        ('R_AARCH64_TLSLD_ADR_PREL21', 0x10000000, 'tv', 'R_AARCH64_NONE'),
        ('R_AARCH64_TLSLD_ADD_LO12_NC', 0x91000000, 'tv', 'R_AARCH64_NONE'))],
    X86_64: [('leaq %s@tlsgd(%%rip), %%rdi', 'tv', '0x3', 'R_X86_64_TLSGD', 'R_X86_64_TPOFF32'),
             ('leaq %s@tlsgd(%%rip), %%rdi', 'gv', '0x3', 'R_X86_64_TLSGD', 'R_X86_64_GOTTPOFF'),
             ('leaq %s@tlsld(%%rip), %%rdi', 'tv', '0x3', 'R_X86_64_TLSLD', 'R_X86_64_TPOFF32')],
    I386: [('leal %s@tlsgd(,%%ebx,1), %%eax', 'tv', '0x3', 'R_386_TLS_GD', 'R_386_TLS_LE_32'),
           ('leal %s@tlsgd(,%%ebx,1), %%eax', 'gv', '0x3', 'R_386_TLS_GD', 'R_386_TLS_IE_32'),
           ('leal %s@tlsldm(%%ebx), %%eax', 'tv', '0x2', 'R_386_TLS_LDM', 'R_386_TLS_LE_32')],
}


def lone_tls_rows():
    rows = []
    for target, forms in LONE_TLS_FORMS.items():
        for code, symbol, at, relocation, relaxed in forms:
            message = "a.o: TLS transition from %s to %s against `%s' at %s in section `.text' failed" % (
                relocation, relaxed, symbol, at)
            source = LONE_TLS % {'unified': '', 'code': code % symbol, 'ret': 'ret'}
            rows.append(('%s %s alone against %s' % (target[0], relocation, symbol), target, source, None,
                         [(kind, 1, message) for kind in ([], ['-static'], ['-pie'], ['r-first'])] +
                         [(['-shared'], 0, None)]))
    # ARM relaxes descriptor sequences one instruction at a time; a marked
    # word that is not the instruction its sequence has is refused.
    rows.append(('ARM R_ARM_TLS_DESCSEQ on a word of no sequence', ARM,
                 LONE_TLS % {'unified': '.syntax unified\n', 'code': '.reloc ., R_ARM_TLS_DESCSEQ, tv\n.word 0',
                             'ret': 'bx lr'}, None,
                 [(kind, 1, "a.o(.text+0): unexpected ARM instruction '0' in TLS trampoline")
                  for kind in ([], ['-static'], ['-pie'], ['r-first'])] + [(['-shared'], 0, None)]))
    return rows


# A TLS variable no input defines, through every access form, where the
# link has no TLS section: an executable has no thread-pointer or module
# base to take an offset from.  The undefined reference is refused with a
# message; a shared object leaves it to the loader.
UNDEFINED_TLS_FORMS = {
    # The assembler writes no general-dynamic operators: the words and their
    # relocations by hand (adrp x0; add x0, x0).
    AARCH64: [('general dynamic', '.reloc ., R_AARCH64_TLSGD_ADR_PAGE21, uv\n.word 0x90000000\n'
                                  '.reloc ., R_AARCH64_TLSGD_ADD_LO12_NC, uv\n.word 0x91000000\n'
                                  'bl __tls_get_addr\nnop'),
              ('descriptor', 'adrp x0, :tlsdesc:uv\nldr x1, [x0, :tlsdesc_lo12:uv]\n'
                             'add x0, x0, :tlsdesc_lo12:uv\n.tlsdesccall uv\nblr x1'),
              ('initial exec', 'adrp x0, :gottprel:uv\nldr x0, [x0, :gottprel_lo12:uv]'),
              ('local exec', 'add x0, x0, :tprel_hi12:uv\nadd x0, x0, :tprel_lo12_nc:uv')],
    X86_64: [('general dynamic', '.byte 0x66\nleaq uv@tlsgd(%rip), %rdi\n.value 0x6666\nrex64\n'
                                 'call __tls_get_addr@PLT'),
             ('descriptor', 'leaq uv@tlsdesc(%rip), %rax\ncall *uv@tlscall(%rax)'),
             ('initial exec', 'movq uv@gottpoff(%rip), %rax'),
             ('local exec', 'movq %fs:uv@tpoff, %rax')],
    I386: [('general dynamic', 'leal uv@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT'),
           ('descriptor', 'leal uv@tlsdesc(%ebx), %eax\ncall *uv@tlscall(%eax)'),
           ('initial exec', 'movl uv@gotntpoff(%ebx), %eax'),
           ('absolute initial exec', 'movl uv@indntpoff, %eax'),
           ('local exec', 'movl %gs:uv@ntpoff, %eax')],
    ARM: [('general dynamic', 'ldr r0, 1f\nbx lr\n1: .word uv(tlsgd)'),
          ('initial exec', 'ldr r0, 1f\nbx lr\n1: .word uv(gottpoff)'),
          ('local exec', 'ldr r0, 1f\nbx lr\n1: .word uv(tpoff)')],
}


def undefined_tls_rows():
    rows = []
    for target, forms in UNDEFINED_TLS_FORMS.items():
        ret = 'bx lr' if target == ARM else 'ret'
        for form, code in forms:
            source = '.text\n.globl _start\n_start: %s\n%s\n.type uv, %%tls_object\n' % (code, ret)
            shared = [] if form == 'local exec' else [(['-shared'], 0, None)]
            rows.append(('%s %s of an undefined TLS variable' % (target[0], form), target, source, None,
                         [(kind, 1, "undefined reference to `uv'") for kind in ([], ['-static'], ['-pie'])] + shared))
    return rows


# A weak TLS variable no input defines, of default or hidden visibility,
# through every access form (the lookup function defined): it lies at the
# thread pointer wherever no loader looks it up.  Every output kind links
# with status 0 and the dynamic relocations the sizing gave room for
# (i386's absolute initial-exec field and its local-exec fields in a
# shared object), but for the shared objects below.
WEAK_TLS_SHARED_REFUSALS = {
    # (target, form, visibility): message
    (X86_64, 'local exec', 'default'): "relocation R_X86_64_TPOFF32 against undefined symbol `uv' can not be used "
                                       "when making a shared object",
    (X86_64, 'local exec', 'hidden'): "relocation R_X86_64_TPOFF32 against undefined hidden symbol `uv' can not "
                                      "be used when making a shared object",
    (ARM, 'local exec', 'default'): 'R_ARM_TLS_LE32 relocation not permitted in shared object',
    (ARM, 'local exec', 'hidden'): 'R_ARM_TLS_LE32 relocation not permitted in shared object',
    # The module pair of a variable the object resolves to 0 has no TLS
    # block to give an offset in.
    (AARCH64, 'general dynamic', 'hidden'): "TLS relocation R_AARCH64_TLSGD_ADR_PAGE21 against undefined symbol `uv'",
}


def weak_tls_rows():
    rows = []
    for target, forms in UNDEFINED_TLS_FORMS.items():
        ret = 'bx lr' if target == ARM else 'ret'
        for visibility, directive in (('default', ''), ('hidden', '.hidden uv\n')):
            for form, code in forms:
                source = ('.text\n.globl _start, __tls_get_addr, ___tls_get_addr\n_start: %s\n%s\n'
                          '__tls_get_addr:\n___tls_get_addr: %s\n.weak uv\n%s.type uv, %%tls_object\n') % (
                    code, ret, ret, directive)
                refusal = WEAK_TLS_SHARED_REFUSALS.get((target, form, visibility))
                rows.append(('%s %s of an undefined weak %s TLS variable' % (target[0], form, visibility), target,
                             source, None, [(kind, 1 if refusal and kind == ['-shared'] else 0,
                                             refusal if kind == ['-shared'] else None) for kind in OUTPUT_KINDS]))
    return rows


# A local-exec access to a local TLS variable in a shared object, which
# cannot know its offset from the thread pointer: the targets that refuse
# one name the variable or the place (x86-64 once named no symbol, "against
# `'").  (x32, i386 and AArch64 take it: a dynamic record, or the
# offset in the object's own block.)
LOCAL_EXEC_SHARED = {
    X86_64: ('movl %fs:tv@tpoff, %eax\nret',
             "a.o: relocation R_X86_64_TPOFF32 against `tv' can not be used when making a shared object; "
             "recompile with -fPIC"),
    ARM: ('ldr r0, 1f\nbx lr\n1: .word tv(tpoff)',
          'a.o(.text+0x8): R_ARM_TLS_LE32 relocation not permitted in shared object'),
    ARMEB: ('ldr r0, 1f\nbx lr\n1: .word tv(tpoff)',
            'a.o(.text+0x8): R_ARM_TLS_LE32 relocation not permitted in shared object'),
}


def local_exec_shared_rows():
    return [('%s local exec of a local TLS variable in a shared object' % target[0], target,
             '.text\n.globl _start\n_start: %s\n.section .tbss,"awT",%snobits\ntv: .zero 4\n' % (
                 code, '@' if target == X86_64 else '%'), None,
             [(['-shared'], 1, message), (['-pie'], 0, None)])
            for target, (code, message) in LOCAL_EXEC_SHARED.items()]


# A PC-relative reference of an indirect function, local and global, from
# code or data: it reaches the PLT entry, whose address the relocation pass
# writes in the field, and needs no dynamic relocation of its own; the
# sizing gives it none.  (target, form, code, the output kinds that refuse
# it, or KIND:SYMBOL where only one symbol is refused, the message)
IFUNC_PC_RELATIVE = [
    (X86_64, 'code', '.text\nleaq %s(%rip), %rax', (), None),
    (X86_64, 'data', '.data\n.long %s - .', (), None),
    (X32, 'code', '.text\nleaq %s(%rip), %rax', (), None),
    (I386, 'data', '.data\n.long %s - .', (), None),
    # (A shared object's global g may be bound elsewhere.)
    (AARCH64, 'code', '.text\nadrp x0, %s\nadd x0, x0, :lo12:%s', ('-shared:g',),
     "relocation R_AARCH64_ADR_PREL_PG_HI21 against symbol `%s' which may bind externally can not be used when "
     "making a shared object; recompile with -fPIC"),
    (AARCH64, 'code', '.text\nadr x0, %s', ('-shared:g',),
     "relocation R_AARCH64_ADR_PREL_LO21 against symbol `%s' which may bind externally can not be used when "
     "making a shared object; recompile with -fPIC"),
    # A PC-relative word of data: the relocation pass takes none (in
    # position-independent output one once had an absent record section
    # sized: a segmentation fault).
    (AARCH64, 'data', '.data\n.word %s - .', ('', '-static', '-pie', '-shared', 'static-pie', 'r-first'),
     "relocation R_AARCH64_PREL32 against STT_GNU_IFUNC symbol `%s' isn't handled by "
     "elf64_aarch64_final_link_relocate"),
    (ARM, 'data', '.data\n.word %s - .', (), None),
]
IFUNC_PC_RELATIVE_SOURCE = """.text
.globl _start
_start: %(ret)s
.type l, %%gnu_indirect_function
l: %(ret)s
.globl g
.type g, %%gnu_indirect_function
g: %(ret)s
%(code)s
"""


def ifunc_pc_relative_rows():
    rows = []
    kinds = [('', []), ('-static', ['-static']), ('-pie', ['-pie']), ('-shared', ['-shared']),
             ('static-pie', STATIC_PIE), ('r-first', ['r-first'])]
    for target, form, code, refused, message in IFUNC_PC_RELATIVE:
        for symbol in ('l', 'g'):
            source = IFUNC_PC_RELATIVE_SOURCE % {'ret': 'bx lr' if target == ARM else 'ret',
                                                 'code': code.replace('%s', symbol)}
            rows.append(('%s PC-relative %s address of indirect function %s' % (target[0], form, symbol), target,
                         source, None, [(options, 1, message.replace('%s', symbol))
                                        if label in refused or '%s:%s' % (label, symbol) in refused else
                                        (options, 0, None) for label, options in kinds]))
    return rows


# A pointer-sized word of writable data naming an indirect function, local
# and global: every target and output kind takes it (x32's pointer is an
# R_X86_64_32, which once was refused as a 32-bit field of x86-64).
IFUNC_POINTER_TARGETS = [(X86_64, '.quad'), (X32, '.long'), (I386, '.long'), (AARCH64, '.quad'),
                         (AARCH64_BE, '.quad'), (ARM, '.long'), (ARMEB, '.long')]


def ifunc_pointer_rows():
    kinds = [[], ['-static'], ['-pie'], ['-shared'], STATIC_PIE, ['r-first']]
    return [('%s pointer word of data naming indirect function %s' % (target[0], symbol), target,
             IFUNC_PC_RELATIVE_SOURCE % {'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret',
                                         'code': '.data\n%s %s' % (word, symbol)}, None,
             [(options, 0, None) for options in kinds])
            for target, word in IFUNC_POINTER_TARGETS for symbol in ('l', 'g')]


# An indirect function that only debugging data refers to: no PLT entry is
# sized for it, and a link that made no dynamic sections has none to fill.
DEBUG_IFUNC = """.text
.globl _start
_start: %(ret)s
.globl resolver
.type resolver, %%gnu_indirect_function
resolver: %(ret)s
.section .debug_info,"",%%progbits
%(word)s resolver
"""


def debug_ifunc_rows():
    return [('%s indirect function only debugging data names' % target[0], target,
             DEBUG_IFUNC % {'ret': 'bx lr' if target == ARM else 'ret',
                            'word': '.quad' if target in (X86_64, AARCH64) else '.long'}, None,
             [(kind, 0, None) for kind in ([], ['-static'], ['-pie'], ['-shared'], ['r-first'])])
            for target in (X86_64, I386, AARCH64, ARM)]


# TLS descriptors an executable keeps: the tiny model's ADR of a global
# symbol has no initial-exec form, and the large model's offsets relax to
# nothing.  The loader completes them in any output, so their relocations
# are sized in any output.  (target, name, code, descriptor relocations
# wanted by kind)
KEPT_DESCRIPTORS = [
    (AARCH64, 'tiny ADR of a global', '.reloc ., R_AARCH64_TLSDESC_ADR_PREL21, gv\n.word 0x10000000',
     {'-pie': 1, '-shared': 1}),
    (AARCH64, 'large offsets of a local', '.reloc ., R_AARCH64_TLSDESC_OFF_G1, tv\n.word 0xd2a00000\n'
     '.reloc ., R_AARCH64_TLSDESC_OFF_G0_NC, tv\n.word 0xf2800000', {'-pie': 0, '-shared': 1}),
    (AARCH64, 'large offsets of a global', '.reloc ., R_AARCH64_TLSDESC_OFF_G1, gv\n.word 0xd2a00000\n'
     '.reloc ., R_AARCH64_TLSDESC_OFF_G0_NC, gv\n.word 0xf2800000', {'-pie': 0, '-shared': 1}),
    (X86_64, 'descriptor call', 'leaq gv@tlsdesc(%rip), %rax\ncall *gv@tlscall(%rax)', {'-pie': 0, '-shared': 1}),
    (I386, 'descriptor call', 'leal gv@tlsdesc(%ebx), %eax\ncall *gv@tlscall(%eax)', {'-pie': 0, '-shared': 1}),
    (ARM, 'descriptor call', 'push {r1, lr}\nldr r0, 2f\n1: bl gv(tlscall)\npop {r1, pc}\n'
     '2: .word gv(tlsdesc) + (. - 1b)', {'-pie': 0, '-shared': 1}),
    # The call, or a mark of the sequence's instructions, without the word
    # that addresses the descriptor: the scan sizes one for each of them,
    # and the first of them writes it.
    (X86_64, 'call alone', 'call *gv@tlscall(%rax)', {'-pie': 0, '-shared': 1}),
    (I386, 'call alone', 'call *gv@tlscall(%eax)', {'-pie': 0, '-shared': 1}),
    (AARCH64, 'call alone', '.tlsdesccall gv\nblr x1', {'-pie': 0, '-shared': 1}),
    (AARCH64_BE, 'call alone', '.tlsdesccall gv\nblr x1', {'-pie': 0, '-shared': 1}),
    (AARCH64, 'resolver load mark alone', '.reloc ., R_AARCH64_TLSDESC_LDR, tv\nldr x1, [x0]',
     {'-pie': 0, '-shared': 1}),
    (ARM, 'call alone', '.reloc ., R_ARM_TLS_CALL, gv\n.word 0xeb000000', {'-pie': 0, '-shared': 1}),
    (ARM, 'Thumb call alone', '.thumb\n.reloc ., R_ARM_THM_TLS_CALL, gv\n.short 0xf000, 0xf800',
     {'-pie': 0, '-shared': 1}),
    (ARM, 'sequence mark alone', '.reloc ., R_ARM_TLS_DESCSEQ, tv\n.word 0xe08f0001', {'-pie': 0, '-shared': 1}),
    (ARMEB, 'sequence mark alone', '.reloc ., R_ARM_TLS_DESCSEQ, tv\n.word 0xe08f0001', {'-pie': 0, '-shared': 1}),
    (ARM, 'Thumb sequence mark alone', '.thumb\n.reloc ., R_ARM_THM_TLS_DESCSEQ16, tv\n.short 0x4478',
     {'-pie': 0, '-shared': 1}),
]
TLSDESC_TYPES = {'R_AARCH64_TLSDESC', 'R_X86_64_TLSDESC', 'R_386_TLS_DESC', 'R_ARM_TLS_DESC'}


def kept_descriptors(d):
    """Each row's links: status 0, sound dynamic relocation records, and the
    descriptor relocations the row wants."""
    import link_programs as lp
    failures = []
    for n, (target, name, code, wanted) in enumerate(KEPT_DESCRIPTORS):
        triple, emulation = target
        folder = os.path.join(d, 'kept%d' % n)
        os.mkdir(folder)
        source = LONE_TLS % {'unified': '', 'code': code, 'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret'}
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(folder, 'a.s', source),
                  '-o', os.path.join(folder, 'a.o')])
        for kind, count in wanted.items():
            tag = '%s kept descriptor, %s, %s' % (triple, name, kind)
            out, faults = lp.sound_link(tag, ['-m', emulation, kind, 'a.o'], folder)
            failures += faults
            if out is None:
                continue
            got = sum(1 for _, _, rtype, _, _ in tt.relocation_records(out) if rtype in TLSDESC_TYPES)
            if got != count:
                failures.append('%s: %d descriptor relocations, want %d' % (tag, got, count))
    return failures


# Relocations given to a section without contents (the relocation
# section's sh_info made .bss's or .tbss's index), before a section whose
# GOT load the scan never reaches: the scan stops at the first and leaves
# every later section of the object unrelocated.
RETARGETED = """.text
.globl _start
_start: %(ret)s
.data
.globl gv
gv: %(word)s 0
%(word)s gv
%(word)s gv
.bss
.zero 4
.section .tbss,"awT",%%nobits
.zero 4
.section .text.late,"ax",%%progbits
%(got)s
"""
RETARGETED_GOT = {X86_64: ('.quad', 'movq gv@GOTPCREL(%rip), %rax'), I386: ('.long', 'movl gv@GOT(%ebx), %eax'),
                  AARCH64: ('.quad', 'adrp x0, :got:gv\nldr x0, [x0, :got_lo12:gv]'),
                  ARM: ('.long', 'ldr r0, 1f\nbx lr\n1: .word gv(GOT)')}


# Two groups of one signature, f, in one object that both list .data.f
# (the second's last word, in place of .rodata.g, which loses its group
# flag): the second is discarded for the first, and .data.f with it, its
# kept copy the first group, in which the only match for .data.f is
# .data.f itself.  The reference from .text to the discarded section is
# refused; the search for a copy that stays ends.
SHARED_MEMBER = '''.text
.globl _start
_start: .long d
.section .text.f,"axG",%progbits,f,comdat
.globl f
f: .long 0
.section .data.f,"awG",%progbits,f,comdat
d: .long 1
.section .data.g,"awG",%progbits,g,comdat
.globl g
g: .long 0
.section .rodata.g,"aG",%progbits,g,comdat
.long 0
'''


def share_member(path):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        order = 'little' if elf.little_endian else 'big'
        index = [i for i, s in enumerate(elf.iter_sections()) if s['sh_type'] == 'SHT_GROUP'][1]
        f_index = next(i for i, s in enumerate(elf.get_section_by_name('.symtab').iter_symbols()) if s.name == 'f')
        data_f = next(i for i, s in enumerate(elf.iter_sections()) if s.name == '.data.f')
        wide = elf.elfclass == 64
        info_at = elf['e_shoff'] + index * elf['e_shentsize'] + (44 if wide else 28)
        return ([(info_at, f_index.to_bytes(4, order)),
                 (elf.get_section(index)['sh_offset'] + 8, data_f.to_bytes(4, order))] +
                set_section_field(path, '.rodata.g', 8, 2, 8 if wide else 4))


def shared_member_rows():
    message = "`.data.f' referenced in section `.text' of a.o: defined in discarded section `.data.f[f]' of a.o"
    return [('%s group member listed by a second group of its signature' % target[0], target, SHARED_MEMBER,
             share_member, [([], 1, message), (['-r'], 1, message)])
            for target in (X86_64, X32, I386, AARCH64, AARCH64_BE, ILP32, ILP32_BE, ARM, ARMEB)]


def retargeted_rows():
    rows = []
    for target, (word, got) in RETARGETED_GOT.items():
        rela = '.rela.data' if target in (X86_64, AARCH64) else '.rel.data'
        width = 8 if word == '.quad' else 4
        sh_info = 44 if width == 8 else 28
        source = RETARGETED % {'ret': 'bx lr' if target == ARM else 'ret', 'word': word, 'got': got}
        for nobits in ('.bss', '.tbss'):
            def patch(path, nobits=nobits, rela=rela, sh_info=sh_info):
                with open(path, 'rb') as f:
                    index = next(i for i, sec in enumerate(ELFFile(f).iter_sections()) if sec.name == nobits)
                return set_section_field(path, rela, sh_info, index, 4)
            rows.append(('%s data relocations given to %s' % (target[0], nobits), target, source, patch,
                         [(kind, 1, "lies outside section `%s'" % nobits)
                          for kind in ([], ['-static'], ['-pie'], ['-shared'])]))
    return rows


# name, (triple, emulation), source, patch (path -> [(offset, bytes)]),
# [(options, status, message)]
# Every target, with its pointer-sized data word, return, type prefix and
# NONE relocation.
EVERY_TARGET = [(X86_64, '.quad', 'ret', '@', 'R_X86_64_NONE'), (X32, '.long', 'ret', '@', 'R_X86_64_NONE'),
                (I386, '.long', 'ret', '@', 'R_386_NONE'), (AARCH64, '.xword', 'ret', '%', 'R_AARCH64_NONE'),
                (AARCH64_BE, '.xword', 'ret', '%', 'R_AARCH64_NONE'), (ILP32, '.word', 'ret', '%', 'R_AARCH64_NONE'),
                (ARM, '.word', 'bx lr', '%', 'R_ARM_NONE'), (ARMEB, '.word', 'bx lr', '%', 'R_ARM_NONE')]

# NONE records against a local and a global indirect function: a NONE
# record has no field and asks for no PLT entry, so every output kind links
# (x86 and AArch64 once refused it as a reference their indirect-function
# code did not handle, where ARM passed it over).
NONE_IFUNC = """.text
.globl _start
.type _start,%(at)sfunction
_start: %(ret)s
.type ifl,%(at)sgnu_indirect_function
ifl: %(ret)s
.globl ifg
.type ifg,%(at)sgnu_indirect_function
ifg: %(ret)s
.data
.reloc ., %(none)s, ifl
.reloc ., %(none)s, ifg
%(word)s 0
"""


def none_ifunc_rows():
    return [('%s NONE records against indirect functions' % target[0], target,
             NONE_IFUNC % {'at': at, 'ret': ret, 'none': none, 'word': word}, None,
             [(kind, 0, None) for kind in OUTPUT_KINDS + (['-pie', '--emit-relocs'],)])
            for target, word, ret, at, none in EVERY_TARGET]


# A data word naming an undefined weak TLS variable: an undefined symbol is
# checked one way only (a TLS access needs a TLS symbol), so the word links
# on every target, as another word naming an undefined weak symbol does
# (ARM once refused it as one "used with TLS symbol").
UNDEFINED_WEAK_TLS_WORD = """.text
.globl _start
_start: %(ret)s
.weak tv
.type tv,%(at)stls_object
.data
%(word)s tv
"""


def undefined_weak_tls_word_rows():
    return [('%s word naming an undefined weak TLS variable' % target[0], target,
             UNDEFINED_WEAK_TLS_WORD % {'at': at, 'ret': ret, 'word': word}, None,
             [(kind, 0, None) for kind in OUTPUT_KINDS])
            for target, word, ret, at, none in EVERY_TARGET]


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
    # A TLS offset against a symbol that is not TLS, where only the
    # relocation step sees it.
    unscanned('x86-64 DTPOFF32 against data', X86_64, '.reloc ., R_X86_64_DTPOFF32, glob\n.long 0',
              "a.o(.debug_info+0): R_X86_64_DTPOFF32 used with non-TLS symbol glob"),
    unscanned('i386 TLS_LDO_32 against data', I386, '.reloc ., R_386_TLS_LDO_32, glob\n.long 0',
              "a.o(.debug_info+0): R_386_TLS_LDO_32 used with non-TLS symbol glob"),
] + [unscanned_aarch64(relocation, symbol) for relocation, symbol in (
    ('R_AARCH64_LD64_GOTPAGE_LO15', 'loc'), ('R_AARCH64_ADR_GOT_PAGE', '_start'),
    ('R_AARCH64_LD64_GOT_LO12_NC', 'loc'), ('R_AARCH64_MOVW_GOTOFF_G1', 'loc'),
    ('R_AARCH64_TLSGD_ADR_PAGE21', 'tv'), ('R_AARCH64_TLSLD_ADR_PAGE21', 'tv'),
    ('R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC', 'tv'), ('R_AARCH64_TLSDESC_ADR_PAGE21', 'tv'),
    ('R_AARCH64_TLSDESC_CALL', 'tv'))
] + [tls_call(type_name, new_type, symbol) for type_name, new_type in AARCH64_TLS_CALLS for symbol in ('ext', 'f')
] + not_tls_rows() + tls_symbol_rows() + tls_symbol_word_rows() + excluded_ifunc_rows() + outside_tls_rows() + [group('group lists %s, %s' % (what, target[0]), target, call, index)
     for target, call in ((X86_64, 'call'), (I386, 'call'), (AARCH64, 'bl'), (ARM, 'bl'))
     for what, index in (('.data', 6), ('.debug_info', 7))
] + [stub_sizing_stops('AArch64 stub sizing stops at a relocation outside its section', AARCH64,
                       FAR_CALL_THEN_BAD_OFFSET['aarch64'], '.rela.text.b', ['--fix-cortex-a53-835769']),
     stub_sizing_stops('ARM stub sizing stops at a relocation outside its section', ARM,
                       FAR_CALL_THEN_BAD_OFFSET['arm'], '.rel.text.b', [])
] + [('.tdata of type SHT_NOTE, %s' % target[0], target, TLS_NOTE, lambda p: set_section_type(p, '.tdata', 7),
      [(kind, 0, None) for kind in ([], ['-static'], ['-pie'], ['-shared'], ['r-first'])])
     for target in (AARCH64, X86_64, I386, ARM)
] + [ifunc_unallocated_code(X86_64, flags, "a.o(.text.x+0x1): unresolvable R_X86_64_PLT32 relocation against symbol `ifn'")
     for flags in (4, 5)
] + [ifunc_unallocated_code(I386, flags, "a.o(.text.x+0x1): unresolvable R_386_PLT32 relocation against symbol `ifn'")
     for flags in (4, 5)
] + [ifunc_unallocated_code(AARCH64, 4, "a.o(.text.x+0): unresolvable R_AARCH64_CALL26 relocation against symbol `ifn'"),
     ifunc_unallocated_code(ARM, 4, None),
] + [ifunc_unallocated_definition(target) for target in (X86_64, I386, AARCH64, ARM)
] + [sibling('i386 object, -m elf_iamcu', 'i386', 'elf_iamcu', None,
             "i386 architecture of input file `a.o' is incompatible with iamcu output"),
     sibling('i386 object made IAMCU, -m elf_i386', 'i386', 'elf_i386', set_machine(6),
             "iamcu architecture of input file `a.o' is incompatible with i386 output"),
     sibling('x86-64 object, -m elf_l1om', 'x86_64', 'elf_l1om', None,
             "i386:x86-64 architecture of input file `a.o' is incompatible with l1om output"),
     sibling('x86-64 object, -m elf_k1om', 'x86_64', 'elf_k1om', None,
             "i386:x86-64 architecture of input file `a.o' is incompatible with k1om output"),
     sibling('x86-64 object made L1OM, -m elf_x86_64', 'x86_64', 'elf_x86_64', set_machine(180),
             "l1om architecture of input file `a.o' is incompatible with i386:x86-64 output"),
     sibling('x86-64 object made K1OM, -m elf_x86_64', 'x86_64', 'elf_x86_64', set_machine(181),
             "k1om architecture of input file `a.o' is incompatible with i386:x86-64 output"),
     foreign(AARCH64, 181, "k1om architecture of input file `a.o' is incompatible with aarch64 output"),
     foreign(AARCH64, 62, "i386:x86-64 architecture of input file `a.o' is incompatible with aarch64 output"),
     foreign(ARM, 3, "i386 architecture of input file `a.o' is incompatible with arm output"),
     foreign(ARM, 6, "iamcu architecture of input file `a.o' is incompatible with arm output"),
     foreign(X86_64, 183, "aarch64 architecture of input file `a.o' is incompatible with i386:x86-64 output"),
     foreign(I386, 62, "i386:x64-32 architecture of input file `a.o' is incompatible with i386 output"),
     converted_mark(X86_64, 0x8a, '.long'), converted_mark(X86_64, 0x84, '.long'), converted_mark(I386, 0x81, '.long'),
] + [('%s GOT and TLS accesses to one data symbol' % target[0], target, source, None,
      [(kind, 1, message) for kind in ([], ['-static'], ['-pie'], ['-shared'])])
     for target, (source, message) in GOT_AND_TLS_ACCESS.items()
] + [('%s relocation after a refused one' % target[0], target, source, None,
      [([kind], 1, Alone(message)) for kind, message in messages.items()])
     for target, (source, messages) in SCAN_STOPS.items()
] + [
    # A weak common symbol reached PC-relatively from a PIE: allocated, it
    # lies in an output section for the dynamic relocation to be relative to.
    ('x86-64 weak common reached PC-relatively', X86_64,
     '.text\n.globl _start\n_start: leaq S(%rip), %rax\nret\n.comm S,16,8\n.weak S\n', None,
     [([], 0, None), (['-pie'], 0, None)]),
] + none_ifunc_rows() + undefined_weak_tls_word_rows() + lone_tls_rows() + undefined_tls_rows() + weak_tls_rows() + ifunc_pc_relative_rows() + ifunc_pointer_rows() + debug_ifunc_rows() + retargeted_rows() + \
    local_exec_shared_rows() + shared_member_rows()


def assemble_inputs(d, rows):
    """{(triple, source): object} of the rows' inputs before their patches,
    each assembled once in a folder of its own under D: rows share a
    source far more often than not."""
    inputs = sorted({(row[1][0], row[2]) for row in rows})

    def assemble(n):
        triple, source = inputs[n]
        folder = os.path.join(d, 'input%d' % n)
        os.mkdir(folder)
        obj = os.path.join(folder, 'a.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(folder, 'a.s', source), '-o', obj])
        return obj
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return dict(zip(inputs, pool.map(assemble, range(len(inputs)))))


def run_row(d, row, inputs):
    """Builds the row's input in its own folder D from its assembled source
    in INPUTS (assemble_inputs) and runs its links; returns (links,
    failures)."""
    name, (triple, emulation), source, patch, links_expected = row
    failures = []
    links = 0
    obj = os.path.join(d, 'a.o')
    tt.write_file(d, 'a.s', source)
    shutil.copyfile(inputs[triple, source], obj)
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
        if isinstance(message, Alone) and len(r.stderr.strip().splitlines()) != 1:
            problems.append('more than the message')
        if status != 0 and os.path.exists(out):
            problems.append('an output')
        if r.returncode == 0 and os.path.exists(out):
            # Room sized for a dynamic relocation and never written, or one
            # written past the room: records the loader misreads.
            problems += lp.dynamic_relocation_faults(out)
        if 'internal error' in r.stderr or 'assertion fail' in r.stderr or 'ERROR: AddressSanitizer' in r.stderr \
                or 'runtime error' in r.stderr:
            problems.append('a crash')
        if problems:
            failures.append('%s %s: %s\n%s' % (name, ' '.join(options), ', '.join(problems), r.stderr[-1500:]))
    return links, failures


# Beside a foreign object, one of the output's own machine that the scan
# takes: a GOT load of a symbol of its own.
COMPANION = {
    'i386': '.text\n.globl g\ng:\nmovl w@GOT(%ebx), %eax\nret\n.data\nw: .long 1\n',
    'x86_64': '.text\n.globl g\ng:\nmovq w@GOTPCREL(%rip), %rax\nret\n.data\nw: .long 1\n',
    'aarch64': '.text\n.globl g\ng:\nadrp x0, :got:w\nldr x0, [x0, :got_lo12:w]\nret\n.data\nw: .word 1\n',
    'arm': '.text\n.globl g\ng:\nldr r0, 1f\nbx lr\n1: .word w(GOT)\n.data\nw: .word 1\n',
}
# The machine a foreign object of each target is given, and what the
# link's architecture check says of it (the output's architecture it names
# is the first input's, which for ARM may be an older one).
FOREIGN_MACHINE = {
    AARCH64: (62, "i386:x86-64 architecture of input file `a.o' is incompatible with aarch64"),
    ARM: (3, "i386 architecture of input file `a.o' is incompatible with arm"),
    X86_64: (183, "aarch64 architecture of input file `a.o' is incompatible with i386:x86-64"),
    I386: (62, "i386:x64-32 architecture of input file `a.o' is incompatible with i386"),
}


def foreign_among_others(d, target):
    """A foreign object linked before and after one the scan takes: each
    is relocated or left as the scan treated it, whichever came first, and
    the architecture check's message is all the link says."""
    triple, emulation = target
    machine, message = FOREIGN_MACHINE[target]
    foreign, own = os.path.join(d, 'a.o'), os.path.join(d, 'g.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple,
              tt.write_file(d, 'a.s', SIBLING[family(target, True)]), '-o', foreign])
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple,
              tt.write_file(d, 'g.s', COMPANION[family(target, True)]), '-o', own])
    data = bytearray(open(foreign, 'rb').read())
    data[18:20] = machine.to_bytes(2, 'little')
    with open(foreign, 'wb') as f:
        f.write(data)
    failures = []
    for order in (['g.o', 'a.o'], ['a.o', 'g.o']):
        for kind in ([], ['-pie'], ['-shared']):
            r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + ['-o', 'out'] + order, cwd=d)
            said = r.stderr.strip().splitlines()
            if r.returncode != 1 or len(said) != 1 or message not in said[0] or \
                    os.path.exists(os.path.join(d, 'out')):
                failures.append('%s foreign among others %s %s: status %d, want the message %r alone\n%s' % (
                    target[0], ' '.join(order), ' '.join(kind), r.returncode, message, r.stderr[-800:]))
    return failures


def member_past_any_offset(d, target):
    """An archive member's group section placed so far out that, added to
    the member's own start, its offset passes the largest file offset: a
    clean refusal naming the archive, not a wrapped seek."""
    triple, emulation = target
    call = 'call' if triple.startswith(('x86', 'i386')) else 'bl'
    obj = os.path.join(d, 'm.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'm.s', GROUP % call), '-o', obj])
    with open(obj, 'rb') as f:
        elf = ELFFile(f)
        index = next(i for i, sec in enumerate(elf.iter_sections()) if sec.name == '.group')
        width = elf.elfclass // 8
        at = elf['e_shoff'] + index * elf['e_shentsize'] + (24 if width == 8 else 16)  # sh_offset
        order = 'little' if elf.little_endian else 'big'
    data = bytearray(open(obj, 'rb').read())
    data[at:at + width] = ((1 << (8 * width - 1)) - 16).to_bytes(width, order)
    with open(obj, 'wb') as f:
        f.write(data)
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple,
              tt.write_file(d, 'start.s', '.globl _start\n_start: %s f\n' % call), '-o', os.path.join(d, 'start.o')])
    tt.check([tt.tool('llvm-ar-14', 'llvm-ar'), 'rc', os.path.join(d, 'm.a'), obj])
    r = tt.run_bounded([tt.TARQ, '-m', emulation, '-o', 'out', 'start.o', 'm.a'], cwd=d)
    if r.returncode != 1 or 'runtime error' in r.stderr or 'Sanitizer' in r.stderr or 'm.a' not in r.stderr \
            or os.path.exists(os.path.join(d, 'out')):
        return ['%s: archive member with a section past any file offset: status %d\n%s'
                % (triple, r.returncode, r.stderr[-1500:])]
    return []


# A pointer whose addend is at the top of the signed range, in the second
# of two input sections that share an output section: kept relocations add
# the section's place to it and wrap as the field does.
EDGE_ADDEND = '''.text
.globl _start
_start: nop
.data
%(word)s 0
.section .data,"aw",%%progbits,unique,1
x: %(word)s x + %(addend)#x
'''


def kept_relocations(path):
    """(offset in .data, type, addend) of the relocations kept for .data,
    the addends of the dynamic ones by offset in .data, and .data's address
    and bytes."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        data = elf.get_section_by_name('.data')
        kept, dynamic = [], {}
        for s in elf.iter_sections():
            if isinstance(s, RelocationSection) and s.name.endswith('.data'):
                kept += [(r['r_offset'] - data['sh_addr'], r['r_info_type'], r.entry.get('r_addend'))
                         for r in s.iter_relocations()]
            elif isinstance(s, RelocationSection) and s.name.startswith('.rel') and s['sh_flags'] & 2:
                dynamic.update((r['r_offset'] - data['sh_addr'], r.entry.get('r_addend')) for r in s.iter_relocations())
        return kept, dynamic, data['sh_addr'], data.data()


def addend_at_the_edge(d, target):
    """-r and --emit-relocs links of EDGE_ADDEND beside ld.lld: the same
    kept relocation; an executable's field, or a PIE's dynamic relocation,
    holds the address the addend wraps to."""
    triple, emulation = target
    width = 8 if target in (X86_64, AARCH64) else 4
    top = (1 << (8 * width - 1)) - 4
    source = EDGE_ADDEND % {'word': '.quad' if width == 8 else '.long', 'addend': top}
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'a.s', source),
              '-o', os.path.join(d, 'a.o')])
    failures = []
    for kind in (['-r'], ['-q'], ['-q', '-shared'], ['-pie']):
        name = '%s %s: addend at the top of the signed range' % (triple, ' '.join(kind))
        r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + ['-o', 'out', 'a.o'], cwd=d)
        tt.check([tt.LD_LLD, '-m', emulation] + kind + ['-o', 'twin', 'a.o'], cwd=d)
        if r.returncode != 0 or r.stderr:
            failures.append('%s: status %d\n%s' % (name, r.returncode, r.stderr[-1500:]))
            continue
        kept, dynamic, address, data = kept_relocations(os.path.join(d, 'out'))
        twin_kept = kept_relocations(os.path.join(d, 'twin'))[0]
        if kept != twin_kept:
            failures.append('%s: kept %s, ld.lld %s' % (name, kept, twin_kept))
        field = int.from_bytes(data[width:2 * width], 'little')
        if kind == ['-pie'] and dynamic.get(width) is not None:
            field = dynamic[width] % (1 << (8 * width))
        want = (top + address + width) % (1 << (8 * width))
        if kind != ['-r'] and kind != ['-q', '-shared'] and field != want:
            failures.append('%s: field %#x, want %#x' % (name, field, want))
    return failures


# Every TLS model and the ordinary forms, with each record's addend then
# set to an end of the signed range: the link computes with the input's
# addend as the field's arithmetic does (wrapping), and ends with a result
# or a refusal, never undefined arithmetic.
ADDEND_ENDS = {
    X86_64: ('.text\n.globl _start\n_start:\nmovq %fs:0, %rax\nleaq tv@tpoff(%rax), %rax\n'
             'movq tv@gottpoff(%rip), %rax\ndata16 leaq tv@tlsgd(%rip), %rdi\n'
             'data16 data16 rex64 call __tls_get_addr@PLT\nleaq tv@tlsdesc(%rip), %rax\ncall *tv@tlscall(%rax)\n'
             'leaq tv@tlsld(%rip), %rdi\ncall __tls_get_addr@PLT\nleaq tv@dtpoff(%rax), %rax\n'
             'movq d@GOTPCREL(%rip), %rax\nleaq d(%rip), %rax\ncall f@PLT\nret\n'
             '.globl __tls_get_addr\n__tls_get_addr: ret\nf: ret\n'
             '.data\nd: .quad d\n.long d - .\n.section .tbss,"awT",@nobits\n.globl tv\ntv: .zero 8\n'),
    AARCH64: ('.text\n.globl _start\n_start:\nmrs x1, tpidr_el0\nadd x0, x1, :tprel_hi12:tv\n'
              'add x0, x0, :tprel_lo12_nc:tv\nmovz x0, :tprel_g1:tv\nmovk x0, :tprel_g0_nc:tv\n'
              'adrp x0, :gottprel:tv\nldr x0, [x0, :gottprel_lo12:tv]\n'
              'adrp x0, :tlsdesc:tv\nldr x1, [x0, :tlsdesc_lo12:tv]\nadd x0, x0, :tlsdesc_lo12:tv\n'
              '.tlsdesccall tv\nblr x1\nadd x0, x0, :dtprel_lo12:tv\n'
              'adrp x0, :got:d\nldr x0, [x0, :got_lo12:d]\nadrp x0, d\nadd x0, x0, :lo12:d\nbl f\nret\n'
              'f: ret\n.data\nd: .xword d\n.word d - .\n'
              '.section .tbss,"awT",%nobits\n.globl tv\ntv: .zero 8\n'),
}
ADDEND_ENDS[X32] = ADDEND_ENDS[X86_64].replace('movq %fs:0, %rax', 'movl %fs:0, %eax').replace(
    'data16 leaq tv@tlsgd(%rip), %rdi\ndata16 data16 rex64 call __tls_get_addr@PLT\n', '').replace(
    'd: .quad d', 'd: .long d')
ADDEND_ENDS[AARCH64_BE] = ADDEND_ENDS[AARCH64]


def addends_at_the_ends(d):
    """ADDEND_ENDS with every RELA record's addend at each end of the
    signed range of its width, linked in every output kind."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tools', 'fuzz'))
    import tarq_reloc_matrix as rm
    failures, links = [], 0
    for n, (target, source) in enumerate(ADDEND_ENDS.items()):
        triple, emulation = target
        obj = os.path.join(d, 'ends%d.o' % n)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', obj,
                  tt.write_file(d, 'ends%d.s' % n, source)])
        with open(obj, 'rb') as f:
            width = ELFFile(f).elfclass // 8
        for end in (-(1 << (8 * width - 1)), (1 << (8 * width - 1)) - 1):
            edge = os.path.join(d, 'ends%d-%x.o' % (n, end % (1 << (8 * width))))
            shutil.copyfile(obj, edge)
            if not rm.set_addends(edge, end):
                failures.append('%s: no RELA record to give an addend' % triple)
            for kind in (['-static'], [], ['-pie'], ['-shared'], STATIC_PIE):
                links += 1
                name = '%s %s addends %#x' % (triple, ' '.join(kind) or 'exe', end)
                out = edge[:-2] + '-%d.out' % links
                r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + ['-o', out, edge], cwd=d)
                if r.returncode not in (0, 1) or (r.returncode == 1 and not r.stderr.strip()) or any(
                        mark in r.stderr for mark in ('runtime error', 'Sanitizer', 'internal error',
                                                       'assertion fail')):
                    failures.append('%s: status %d\n%s' % (name, r.returncode, r.stderr[-1500:]))
    return failures, links


# A local indirect function named by debugging data, a section the
# relocation scan does not read: the word there holds the resolver's
# address, as ld.lld writes it.
LOCAL_IFUNC_IN_DEBUG = '''.text
.globl _start
_start: %(ret)s
.type lf, %%gnu_indirect_function
lf: %(ret)s
.section .debug_info,"",%%progbits
.4byte lf
'''


def local_ifunc_in_debug(d, target):
    triple, emulation = target
    source = LOCAL_IFUNC_IN_DEBUG % {'ret': 'bx lr' if target == ARM else 'ret'}
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'a.s', source),
              '-o', os.path.join(d, 'a.o')])
    failures = []
    for kind in ([], ['-static'], ['-pie'], ['-shared'], ['-r']):
        name = '%s %s: local IFUNC in .debug_info' % (triple, ' '.join(kind) or '(default)')
        inputs = ['a.o']
        if kind == ['-r']:
            # A relocatable link first; the program takes its output.
            r = tt.run_bounded([tt.TARQ, '-m', emulation, '-r', '-o', 'r.o', 'a.o'], cwd=d)
            kind, inputs = [], ['r.o']
            name += ' after -r'
            if r.returncode != 0:
                failures.append('%s: -r status %d\n%s' % (name, r.returncode, r.stderr[-1500:]))
                continue
        r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + ['-o', 'out'] + inputs, cwd=d)
        if r.returncode != 0 or r.stderr:
            failures.append('%s: status %d\n%s' % (name, r.returncode, r.stderr[-1500:]))
            continue
        with open(os.path.join(d, 'out'), 'rb') as f:
            elf = ELFFile(f)
            word = int.from_bytes(elf.get_section_by_name('.debug_info').data()[:4], 'little')
            value = next(s['st_value'] for s in elf.get_section_by_name('.symtab').iter_symbols() if s.name == 'lf')
        if word != value & 0xffffffff:
            failures.append('%s: word %#x, lf at %#x' % (name, word, value))
    return failures


OWN_SECTION = '''.text
.globl _start
_start: %(ret)s
.section "%(name)s","aw",%%%(type)s
.globl names
names: .zero 8
'''


def home_of_names(path):
    # The section that holds the symbol `names`: (name, type, size).
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sym = next(s for s in elf.get_section_by_name('.symtab').iter_symbols() if s.name == 'names')
        home = elf.get_section(sym['st_shndx']) if isinstance(sym['st_shndx'], int) else None
        return home and (home.name, home['sh_type'], home['sh_size'])


def own_section_of_a_link_name(d, target):
    """An object's own section named as one the link makes for itself (the
    common symbols' COMMON; the absolute, undefined, common and indirect
    sections' *ABS*, *UND*, *COM*, *IND*), with a symbol in it.  A
    relocatable link places it as any other section (where the link's own
    common sections stay unplaced), as ld.lld does, and a program takes the
    relocatable output: its own output section, as ld.lld's, or for COMMON
    the default script's .bss."""
    triple, emulation = target
    failures = []
    for section in ('COMMON', '*ABS*', '*UND*', '*COM*', '*IND*'):
        for kind in ('progbits', 'nobits'):
            name = '%s %s %s' % (triple, section, kind)
            source = OWN_SECTION % {'ret': 'bx lr' if target == ARM else 'ret', 'type': kind, 'name': section}
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'a.s', source),
                      '-o', os.path.join(d, 'a.o')])
            tt.check([tt.LD_LLD, '-m', emulation, '-r', '-o', 'lld.o', 'a.o'], cwd=d)
            r = tt.run_bounded([tt.TARQ, '-m', emulation, '-r', '-o', 'r.o', 'a.o'], cwd=d)
            if r.returncode != 0 or r.stderr:
                failures.append('%s -r: status %d\n%s' % (name, r.returncode, r.stderr[-1500:]))
                continue
            homes = [home_of_names(os.path.join(d, path)) for path in ('r.o', 'lld.o')]
            if homes[0] is None or homes[0] != homes[1]:
                failures.append('%s -r: names in %s, ld.lld %s' % (name, homes[0], homes[1]))
            r = tt.run_bounded([tt.TARQ, '-m', emulation, '-o', 'out', 'r.o'], cwd=d)
            retyped = section == 'COMMON' and kind == 'progbits'
            if r.returncode != 0 or (r.stderr and not retyped):
                failures.append('%s, program of the -r output: status %d\n%s' % (name, r.returncode, r.stderr[-1500:]))
                continue
            got = home_of_names(os.path.join(d, 'out'))
            if section == 'COMMON':
                # With what else .bss holds.
                got = got and got[:2]
                want = ('.bss', 'SHT_PROGBITS' if retyped else 'SHT_NOBITS')
            else:
                tt.check([tt.LD_LLD, '-m', emulation, '-o', 'lld.out', 'lld.o'], cwd=d)
                want = home_of_names(os.path.join(d, 'lld.out'))
            if got != want:
                failures.append('%s, program of the -r output: names in %s, expected %s' % (name, got, want))
    return failures


# An indirect function whose definition lies in no loaded section (the
# symbol's section index made that of the object's string table, or
# SHN_ABS): its references still take its PLT entry or what its resolver
# returns, so a pointer to it, in code or in data, gets the records a
# pointer to one defined in .data gets, records the sizing made room for.
ABSOLUTE_IFUNC = """.text
.globl _start
_start: %(ret)s
%(section)s
%(word)s S
.data
.globl S
.type S, %%gnu_indirect_function
S: .zero 16
"""


def masked_resolver(record):
    section, offset, rtype, symbol, addend = record
    return record if not rtype.endswith('IRELATIVE') else (section, offset, rtype, symbol, None)


def absolute_ifunc(d, target):
    import link_programs as lp
    triple, emulation = target
    word = '.quad' if target in (X86_64, AARCH64) else '.long'
    ret = 'bx lr' if target == ARM else 'ret'
    failures = []
    for section in ('', '.data'):
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', os.path.join(d, 'twin.o'),
                  tt.write_file(d, 'a.s', ABSOLUTE_IFUNC % {'ret': ret, 'section': section, 'word': word})])
        for place in ('.strtab', 0xfff1):
            obj = os.path.join(d, 'a.o')
            shutil.copyfile(os.path.join(d, 'twin.o'), obj)
            data = bytearray(open(obj, 'rb').read())
            for at, new in move_symbol('S', place)(obj):
                data[at:at + len(new)] = new
            with open(obj, 'wb') as f:
                f.write(data)
            for kind in ([], ['-static'], ['-pie'], ['-shared']):
                tag = '%s indirect function in section %s, pointer in %s, %s' % (
                    triple, place, section or '.text', ' '.join(kind) or 'default')
                records = []
                for name in ('twin.o', 'a.o'):
                    out = os.path.join(d, name + '.out')
                    r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + ['-o', out, name], cwd=d)
                    if r.returncode != 0:
                        failures.append('%s, %s: status %d\n%s' % (tag, name, r.returncode, r.stderr[-1500:]))
                        break
                    failures += ['%s, %s: %s' % (tag, name, fault) for fault in lp.dynamic_relocation_faults(out)]
                    records.append(tt.relocation_records(out))
                if len(records) < 2:
                    continue
                # The resolver's address is the one difference: S's own value
                # where the definition is in no section (past the pointer, when
                # that is in .data too).
                value = (8 if word == '.quad' else 4) if section else 0
                resolvers = [rec[4] for rec in records[1] if rec[2].endswith('IRELATIVE') and rec[4] is not None]
                if any(addend != value for addend in resolvers):
                    failures.append('%s: resolver addresses %s, want %d' % (tag, resolvers, value))
                if [masked_resolver(rec) for rec in records[0]] != [masked_resolver(rec) for rec in records[1]]:
                    failures.append('%s: records %s, as defined in .data %s' % (tag, records[1], records[0]))
    return failures



# An absolute symbol a shared object exports: its value is the one of the
# object loaded, like the address of the object's data, so a reference that
# no dynamic record, GOT entry or copy stands for is unresolvable, as one to
# its data is; one that a record stands for names the symbol.  No room is
# left for a record the relocation pass does not write.  (sabs8 is one with
# a size and an object's type.)  (target, the
# reference, the output's options, the message of the refusal or the type of
# the record.)
SHARED_ABSOLUTE = [
    (AARCH64, '.text\nmovz x0, #:abs_g1:sabs\nmovk x0, #:abs_g0_nc:sabs', ['-z', 'nocopyreloc'],
     "unresolvable R_AARCH64_MOVW_UABS_G1 relocation against symbol `sabs'"),
    (AARCH64, '.data\nmovz x0, #:abs_g1:sabs', [], "unresolvable R_AARCH64_MOVW_UABS_G1 relocation against symbol `sabs'"),
    (AARCH64, '.text\nadrp x0, sabs', ['-z', 'nocopyreloc'],
     "unresolvable R_AARCH64_ADR_PREL_PG_HI21 relocation against symbol `sabs'"),
    (AARCH64, '.data\n.word sabs - .', ['-z', 'nocopyreloc'], "unresolvable R_AARCH64_PREL32 relocation against symbol `sabs'"),
    (AARCH64, '.data\n.word sabs - .', ['-pie'], "unresolvable R_AARCH64_PREL32 relocation against symbol `sabs'"),
    (AARCH64, '.data\n.xword sabs', ['-z', 'nocopyreloc'], 'R_AARCH64_ABS64'),
    (AARCH64_BE, '.text\nmovz x0, #:abs_g1:sabs\nmovk x0, #:abs_g0_nc:sabs', ['-z', 'nocopyreloc'],
     "unresolvable R_AARCH64_MOVW_UABS_G1 relocation against symbol `sabs'"),
    (AARCH64_BE, '.data\n.word sabs - .', ['-z', 'nocopyreloc'],
     "unresolvable R_AARCH64_PREL32 relocation against symbol `sabs'"),
    (ARM, '.text\n.word sabs', ['-z', 'nocopyreloc'], "unresolvable R_ARM_ABS32 relocation against symbol `sabs'"),
    (ARM, '.text\nmovw r0, #:lower16:sabs', ['-z', 'nocopyreloc'],
     "unresolvable R_ARM_MOVW_ABS_NC relocation against symbol `sabs'"),
    (ARM, '.text\n.word sabs(GOTOFF)', [], "unresolvable R_ARM_GOTOFF32 relocation against symbol `sabs'"),
    (ARM, '.data\n.word sabs', ['-z', 'nocopyreloc'], 'R_ARM_ABS32'),
    (ARMEB, '.text\n.word sabs', ['-z', 'nocopyreloc'], "unresolvable R_ARM_ABS32 relocation against symbol `sabs'"),
    (X86_64, '.data\n.quad sabs@GOTOFF', [], "unresolvable R_X86_64_GOTOFF64 relocation against symbol `sabs'"),
    (X86_64, '.text\nleaq sabs(%rip), %rax', ['-z', 'nocopyreloc'],
     "relocation R_X86_64_PC32 against symbol `sabs' can not be used when making a PDE object"),
    (X86_64, '.data\n.quad sabs', ['-z', 'nocopyreloc'], 'R_X86_64_64'),
    (X32, '.text\nleaq sabs(%rip), %rax', ['-z', 'nocopyreloc'],
     "relocation R_X86_64_PC32 against symbol `sabs' can not be used when making a PDE object"),
    (X32, '.data\n.long sabs', ['-z', 'nocopyreloc'], 'R_X86_64_32'),
    (I386, '.text\nleal sabs@GOTOFF(%ebx), %eax', ['-z', 'nocopyreloc'],
     "unresolvable R_386_GOTOFF relocation against symbol `sabs'"),
    (I386, '.data\n.long sabs', ['-z', 'nocopyreloc'], 'R_386_32'),
    # Copies allowed: an absolute symbol has no storage to copy, so the
    # executable gets no room of its own for it (which nothing would fill)
    # and its references fare as with copies refused, whatever its size.
    (AARCH64, '.text\nadrp x0, sabs', [], "unresolvable R_AARCH64_ADR_PREL_PG_HI21 relocation against symbol `sabs'"),
    (AARCH64, '.text\nadrp x0, sabs8', [], "unresolvable R_AARCH64_ADR_PREL_PG_HI21 relocation against symbol `sabs8'"),
    (AARCH64_BE, '.text\nadrp x0, sabs', [], "unresolvable R_AARCH64_ADR_PREL_PG_HI21 relocation against symbol `sabs'"),
    (ARM, '.text\nmovw r0, #:lower16:sabs', [], "unresolvable R_ARM_MOVW_ABS_NC relocation against symbol `sabs'"),
    (ARM, '.text\n.word sabs8', [], "unresolvable R_ARM_ABS32 relocation against symbol `sabs8'"),
    (ARMEB, '.text\nmovw r0, #:lower16:sabs', [], "unresolvable R_ARM_MOVW_ABS_NC relocation against symbol `sabs'"),
    (X86_64, '.text\nleaq sabs(%rip), %rax', [],
     "relocation R_X86_64_PC32 against symbol `sabs' can not be used when making a PDE object"),
    (X86_64, '.text\nmovl sabs8(%rip), %eax', [],
     "relocation R_X86_64_PC32 against symbol `sabs8' can not be used when making a PDE object"),
    (X32, '.text\nleaq sabs(%rip), %rax', [],
     "relocation R_X86_64_PC32 against symbol `sabs' can not be used when making a PDE object"),
    (I386, '.text\nleal sabs@GOTOFF(%ebx), %eax', [], "unresolvable R_386_GOTOFF relocation against symbol `sabs'"),
    (I386, '.text\nmovl sabs, %eax', [], 'R_386_32'),
]


def shared_absolute(d):
    failures = []
    libs = {}
    for n, (target, code, options, outcome) in enumerate(SHARED_ABSOLUTE):
        triple, emulation = target
        tag = '%s: %s, %s' % (emulation, ' | '.join(code.split('\n')[1:]), ' '.join(options) or 'executable')
        if target not in libs:
            libs[target] = os.path.join(d, 'lib-%s.so' % emulation)
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', libs[target] + '.o',
                      tt.write_file(d, 'lib-%s.s' % emulation, '.globl sabs\nsabs = 0x3000\n.globl sabs8\n'
                                    '.type sabs8, %sobject\n.size sabs8, 8\nsabs8 = 0x4000\n'
                                    % ('@' if target in (X86_64, X32, I386) else '%'))])
            tt.check([tt.LD_LLD, '-shared', '-soname', 'lib.so', libs[target] + '.o', '-o', libs[target]])
        unified = '.syntax unified\n' if target in (ARM, ARMEB) else ''
        obj = os.path.join(d, 'sabs%d.o' % n)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', obj,
                  tt.write_file(d, 'sabs%d.s' % n, '%s.text\n.globl _start\n_start:\n%s\n' % (unified, code))])
        out = obj[:-2] + '.out'
        r = tt.run_bounded([tt.TARQ, '-m', emulation] + options + [obj, libs[target], '-o', out])
        if outcome.startswith('R_'):
            if r.returncode != 0:
                failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:]))
                continue
            records = tt.check([tt.LLVM_READELF, '-r', '-W', out]).stdout
            named = [line for line in records.splitlines() if outcome in line.split() and 'sabs' in line.split()]
            faults = lp.dynamic_relocation_faults(out)
            if len(named) != 1 or faults:
                failures.append('%s: records %s, want one %s against sabs%s' % (tag, records.strip()[-600:], outcome,
                                                                                  ''.join('; ' + f for f in faults)))
        elif r.returncode != 1 or outcome not in r.stderr or os.path.exists(out):
            failures.append('%s: status %d, want the refusal %r\n%s' % (tag, r.returncode, outcome, r.stderr[-800:]))
    return failures

# A variable of no size that a shared object exports (a start or stop
# symbol, a label at the end of its data), reached from an executable's
# code as a copy would be: no copy record is made, and the variable has its
# place in the copy section, which stays empty and is dropped.  The symbol
# keeps that place, in the output section the copy section would have
# been in (.bss, .data.rel.ro) or the one beside it when that is dropped
# too: .symtab names it at the address the code reaches and .dynsym gives,
# and --emit-relocs keeps the code's relocations naming it.  (target, the
# reference.)  ld.lld makes the shared object, tarq where ld.lld cannot
# (ILP32).
EMPTY_COPY = [
    (AARCH64, 'adrp x0, zs\nadd x0, x0, :lo12:zs'),
    (AARCH64_BE, 'adrp x0, zs\nadd x0, x0, :lo12:zs'),
    (ILP32, 'adrp x0, zs\nadd x0, x0, :lo12:zs'),
    (ILP32_BE, 'adrp x0, zs\nadd x0, x0, :lo12:zs'),
    (ARM, 'movw r0, #:lower16:zs\nmovt r0, #:upper16:zs'),
    (ARMEB, 'movw r0, #:lower16:zs\nmovt r0, #:upper16:zs'),
    (X86_64, 'movl zs(%rip), %eax'),
    (X32, 'movl zs(%rip), %eax'),
    (I386, 'movl zs, %eax'),
]
EMPTY_COPY_LIB = '''%(section)s
.word 1
.globl zs
.type zs, %(at)sobject
.size zs, 0
zs:
.word 2
'''


def symbol_values(path, name):
    """(.symtab value, its section's name or None, .dynsym value) of NAME in
    PATH, None where the table lacks it."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        found = []
        for table in ('.symtab', '.dynsym'):
            syms = [sym for sym in elf.get_section_by_name(table).iter_symbols() if sym.name == name]
            found.append(syms[0] if syms else None)
        static, dynamic = found
        section = None
        if static is not None and isinstance(static['st_shndx'], int):
            home = elf.get_section(static['st_shndx'])
            if home['sh_addr'] <= static['st_value'] <= home['sh_addr'] + home['sh_size']:
                section = home.name
        return (static and static['st_value'], section, dynamic and dynamic['st_value'])


def kept_symbol_names(path):
    """The names of the symbols the kept relocations of PATH's code name."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        names = []
        for s in elf.iter_sections():
            if isinstance(s, RelocationSection) and s.name.endswith('.text'):
                names += [symtab.get_symbol(r['r_info_sym']).name if r['r_info_sym'] < symtab.num_symbols()
                          else '#%d' % r['r_info_sym'] for r in s.iter_relocations()]
        return names


def empty_copy(d):
    failures = []
    links = 0
    for n, (target, code) in enumerate(EMPTY_COPY):
        triple, emulation = target
        at = '@' if target in (X86_64, X32, I386) else '%'
        # The executable's own data of the output section the copy
        # section goes to, or none.
        for section, own in (('.data', '.bss\n.globl b\nb: .zero 8\n'),
                             ('.section .rodata,"a"', '.section .data.rel.ro,"aw"\n.globl b\nb: .zero 8\n')):
            lib = os.path.join(d, 'zs%d%s.so' % (n, section[1]))
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', lib + '.o',
                      tt.write_file(d, 'zs%d%s.s' % (n, section[1]), EMPTY_COPY_LIB % {'section': section, 'at': at})])
            linker = [tt.TARQ, '-m', emulation] if target in (ILP32, ILP32_BE) else [tt.LD_LLD]
            tt.check(linker + ['-shared', '-soname', 'lib.so', lib + '.o', '-o', lib])
            for bss in ('', own):
                name = 'zs%d%s%d' % (n, section[1], len(bss))
                obj = os.path.join(d, name + '.o')
                tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', obj,
                          tt.write_file(d, name + '.s', '.text\n.globl _start\n_start:\n%s\n%s' % (code, bss))])
                for kind in ([], ['--emit-relocs']):
                    links += 1
                    tag = '%s: zs in %s of the shared object, %s, %s' % (
                        emulation, section.split()[-1].split(',')[0], 'beside ' + bss.split('\n')[0].split()[-1].split(',')[0] if bss else 'alone',
                        ' '.join(kind) or 'executable')
                    out = obj[:-2] + ''.join(kind) + '.out'
                    r = tt.run_bounded([tt.TARQ, '-m', emulation] + kind + [obj, lib, '-o', out])
                    if r.returncode != 0:
                        failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:]))
                        continue
                    faults = lp.dynamic_relocation_faults(out)
                    static, home, dynamic = symbol_values(out, 'zs')
                    if static is None or home is None or static != dynamic:
                        faults.append('.symtab value %s in section %s, .dynsym value %s' % (static, home, dynamic))
                    names = kept_symbol_names(out)
                    if kind and (not names or any(name != 'zs' for name in names)):
                        faults.append('kept relocations name %s' % names)
                    failures += ['%s: %s' % (tag, fault) for fault in faults]
    return failures, links


def judged_links(cases):
    """Links each case (target, the judge's form, symbol, object, output
    options) and has the relocation matrix's value judge read the field at
    ref_site; the faults, each named by its case."""
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tools', 'fuzz'))
    import tarq_reloc_values as rv
    names = {ARM: 'arm', ARMEB: 'armeb', I386: 'i386', X86_64: 'x86_64', X32: 'x32', AARCH64: 'aarch64',
             AARCH64_BE: 'aarch64_be'}

    def link(case):
        target, form, symbol, obj, kind = case[:5]
        tag = '%s %s of %s, %s' % (target[0], form, case[5] if len(case) > 5 else symbol, ' '.join(kind) or 'executable')
        out = '%s%s.out' % (obj, ''.join(kind))
        r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [obj, '-o', out])
        if r.returncode != 0:
            return ['%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:])]
        faults = rv.judge(out, obj, None, names[target], form, symbol, strict=True) + lp.dynamic_relocation_faults(out)
        return ['%s: %s' % (tag, fault) for fault in faults]
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        return [fault for faults in pool.map(link, cases) for fault in faults]


# A GOT load, or an offset from the GOT, of an indirect function (local,
# hidden or global): the GOT word holds the function's PLT entry, or has
# a record for the resolver's answer, and the offset reaches the entry;
# neither may be the resolver itself (ARM once gave both the resolver, and
# the offset of a global one in a shared object after that).
# The relocation matrix's value judge reads the field at ref_site.
IFUNC_GOT_FORMS = [(target, form, code) for target in (ARM, ARMEB)
                   for form, code in (('got', '.word S(GOT)'), ('gotoff', '.word S(GOTOFF)'))] + [
    (I386, 'got', 'movl S@GOT(%ebx), %eax'), (I386, 'gotoff', 'leal S@GOTOFF(%ebx), %eax'),
    (X86_64, 'gotpcrel', 'movq S@GOTPCREL(%rip), %rax'), (X32, 'gotpcrel', 'movq S@GOTPCREL(%rip), %rax'),
    (AARCH64, 'got', 'adrp x0, :got:S\nldr x0, [x0, :got_lo12:S]'),
    (AARCH64_BE, 'got', 'adrp x0, :got:S\nldr x0, [x0, :got_lo12:S]')]
IFUNC_GOT = """.text
.globl _start
_start: %(ret)s
.type ifunc_local, %%gnu_indirect_function
ifunc_local: %(ret)s
.globl ifunc_hidden
.hidden ifunc_hidden
.type ifunc_hidden, %%gnu_indirect_function
ifunc_hidden: %(ret)s
.globl ifunc_global
.type ifunc_global, %%gnu_indirect_function
ifunc_global: %(ret)s
ref_site:
%(code)s
"""


def ifunc_got_values(d):
    cases = []
    for n, (target, form, code) in enumerate(IFUNC_GOT_FORMS):
        for symbol in ('ifunc_local', 'ifunc_hidden', 'ifunc_global'):
            source = IFUNC_GOT % {'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret', 'code': code.replace('S', symbol)}
            obj = os.path.join(d, 'ifgot%d-%s.o' % (n, symbol))
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                      tt.write_file(d, 'ifgot%d-%s.s' % (n, symbol), source)])
            # A global one is preemptible in a shared object: its offset
            # from the GOT reaches its .plt entry, which the loader binds.
            for kind in ([], ['-static'], ['-pie'], STATIC_PIE, ['-shared']):
                cases.append((target, form, symbol, obj, kind))
    return judged_links(cases), len(cases)


# An absolute symbol, local or global, in position-independent output: its
# value is the same wherever the output is loaded, so the word or GOT slot
# that holds it has no RELATIVE record (the loader would add the load
# address), and no room is left for one (ARM and AArch64 once gave a local
# one's GOT slot and pointer word a RELATIVE record, and AArch64 refused a
# 32-bit word of one).  AArch64 also as the assemblers write a reference
# to an absolute symbol of the same file: against symbol index 0, the value
# in the addend (once refused as an undefined reference to no symbol, and
# its GOT slot given a RELATIVE record and its page taken as an undefined
# weak symbol's, from the place).  The value judge reads the field
# at ref_site.
# (target, judge's form, section and reference.)
ABSOLUTE_FORMS = [(target, form, code) for target in (ARM, ARMEB)
                  for form, code in (('got', '.text\n.word SYM(GOT)'),
                                     ('target1', '.section .init_array,"aw"\n.word SYM(target1)'))] + [
    (I386, 'got', '.text\nmovl SYM@GOT(%ebx), %eax'), (X86_64, 'gotpcrel', '.text\nmovq SYM@GOTPCREL(%rip), %rax'),
    (X32, 'gotpcrel', '.text\nmovq SYM@GOTPCREL(%rip), %rax')] + [
    (target, form, code) for target in (AARCH64, AARCH64_BE)
    for form, code in (('got', '.text\n.reloc ., R_AARCH64_ADR_GOT_PAGE, SYM\nadrp x0, 0\n'
                                '.reloc ., R_AARCH64_LD64_GOT_LO12_NC, SYM\nldr x0, [x0]'),
                       ('abs64', '.data\n.reloc ., R_AARCH64_ABS64, SYM\n.xword 0'),
                       ('abs32', '.data\n.reloc ., R_AARCH64_ABS32, SYM\n.word 0'),
                       ('adrp', '.text\n.reloc ., R_AARCH64_ADR_PREL_PG_HI21, SYM\nadrp x0, 0\n'
                                 '.reloc ., R_AARCH64_ADD_ABS_LO12_NC, SYM\nadd x0, x0, #0'))]


def name_absolute(obj, name):
    """Makes OBJ's RELA relocations against symbol 0 (where llvm-mc folds an
    absolute symbol of the same file, its value in the addend) name NAME
    with addend 0, as an assembler that keeps the symbol writes them."""
    with open(obj, 'rb') as f:
        data = bytearray(f.read())
        elf = ELFFile(f)
        index = [n for n, sym in enumerate(elf.get_section_by_name('.symtab').iter_symbols()) if sym.name == name][0]
        order = '<' if elf.little_endian else '>'
        places = [sec['sh_offset'] + n * 24 for sec in elf.iter_sections() if sec['sh_type'] == 'SHT_RELA'
                  for n in range(sec.num_relocations())]
    for at in places:
        offset, info, _ = struct.unpack_from(order + 'QQq', data, at)
        if info >> 32 == 0:
            struct.pack_into(order + 'QQq', data, at, offset, index << 32 | info & 0xffffffff, 0)
    with open(obj, 'wb') as f:
        f.write(data)
ABSOLUTE_SOURCE = """.text
.globl _start
_start: %(ret)s
.globl abs_sym
.set abs_sym, 0x1234
.set abs_local, 0x5678
%(section)s
ref_site:
%(code)s
"""


def absolute_values(d):
    cases = []
    for n, (target, form, code) in enumerate(ABSOLUTE_FORMS):
        section, code = code.split('\n', 1)
        aarch64 = target in (AARCH64, AARCH64_BE)
        for symbol, index0 in [('abs_local', False), ('abs_sym', False)] + ([('abs_sym', True)] if aarch64 else []):
            source = ABSOLUTE_SOURCE % {'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret', 'section': section,
                                        'code': code.replace('SYM', symbol)}
            stem = 'abs%d-%s%s' % (n, symbol, '-0' if index0 else '')
            obj = os.path.join(d, stem + '.o')
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                      tt.write_file(d, stem + '.s', source)])
            if aarch64 and not index0:
                name_absolute(obj, symbol)
            kinds = ([], ['-static'], ['-pie'], ['-shared'], STATIC_PIE) if index0 else (['-pie'], ['-shared'], STATIC_PIE)
            for kind in kinds:
                # A shared object refuses a PC-relative page of a global it
                # may not bind itself.
                if form == 'adrp' and symbol == 'abs_sym' and not index0 and kind == ['-shared']:
                    continue
                cases.append((target, form, symbol, obj, kind, symbol + ' through index 0' if index0 else symbol))
    return judged_links(cases), len(cases)


# Symbol index 0 names no symbol: a relocation against it takes the
# absolute value 0, on every target and in every output kind, as a named
# local absolute symbol does.  A word or GOT slot holding it has no
# RELATIVE record in position-independent output, a PC-relative form gives
# 0 less the place (or is refused where the target refuses a PC-relative
# reference to an absolute symbol there), and a TLS form is refused as
# one against a symbol that is not TLS, named *ABS* on every target (x86
# once named nothing: "used with non-TLS symbol ").  A relocatable link
# keeps the relocation against index 0.  x86, ARM and AArch64 once took index 0 as an
# undefined weak symbol in one part of the link or another: RELATIVE
# records on its words and slots, calls to it made nops, TLS accesses to
# it taken, and PC-relative words of it in a PIE computed for the link
# address; x86 refused a NONE record of an absolute symbol in one.  A NONE
# record links in every kind with no dynamic record for it.  Each reference names a weak placeholder that the row then
# patches to index 0 with the relocation matrix's own helper.
# (target, judge's form, section and reference, {output kind: the message
# of its refusal}.)
INDEX0_PIC = ('-pie', '-shared', '-static -pie --no-dynamic-linker')
INDEX0_ALL = ('', '-static') + INDEX0_PIC
INDEX0_FORMS = [
    (X86_64, 'abs64', '.data\n.quad SYM', {}),
    (X86_64, 'gotpcrel', '.text\nmovq SYM@GOTPCREL(%rip), %rax', {}),
    (X86_64, 'pc32d', '.data\n.long SYM - .',
     {kind: 'relocation R_X86_64_PC32 against absolute symbol' for kind in INDEX0_PIC}),
    (X86_64, 'le', '.text\nmovq %fs:0, %rax\nleaq SYM@tpoff(%rax), %rax',
     {kind: 'R_X86_64_TPOFF32 used with non-TLS symbol *ABS*' for kind in INDEX0_ALL}),
    (X86_64, 'none', '.data\n.reloc ., R_X86_64_NONE, SYM\n.quad 0', {}),
    (X32, 'abs32', '.data\n.long SYM', {}),
    (X32, 'gotpcrel', '.text\nmovq SYM@GOTPCREL(%rip), %rax', {}),
    (X32, 'ie', '.text\nmovq SYM@gottpoff(%rip), %rax',
     {kind: 'R_X86_64_GOTTPOFF used with non-TLS symbol *ABS*' for kind in INDEX0_ALL}),
    (I386, 'abs32', '.data\n.long SYM', {}),
    (I386, 'got', '.text\nmovl SYM@GOT(%ebx), %eax', {}),
    (I386, 'gotoff', '.text\nleal SYM@GOTOFF(%ebx), %eax',
     {kind: 'relocation R_386_GOTOFF against absolute symbol' for kind in INDEX0_PIC}),
    (I386, 'gd', '.text\nleal SYM@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT',
     {kind: 'R_386_TLS_GD used with non-TLS symbol *ABS*' for kind in INDEX0_ALL}),
    (I386, 'none', '.data\n.reloc ., R_386_NONE, SYM\n.long 0', {})] + [
    row for target in (ARM, ARMEB) for row in (
        (target, 'abs32', '.data\n.word SYM', {}),
        (target, 'got', '.text\n.word SYM(GOT)', {}),
        (target, 'rel32', '.data\n.word SYM - .', {}),
        (target, 'call', '.text\nbl SYM', {}),
        (target, 'ie', '.text\n.word SYM(gottpoff)', {kind: 'R_ARM_TLS_IE32 used with non-TLS symbol *ABS*' for kind in INDEX0_ALL}),
        (target, 'none', '.data\n.reloc ., R_ARM_NONE, SYM\n.word 0', {}))] + [
    row for target in (AARCH64, AARCH64_BE) for row in (
        (target, 'abs64', '.data\n.xword SYM', {}),
        (target, 'got', '.text\nadrp x0, :got:SYM\nldr x0, [x0, :got_lo12:SYM]', {}),
        (target, 'adrp', '.text\nadrp x0, SYM\nadd x0, x0, :lo12:SYM', {}),
        (target, 'desc', '.text\nadrp x0, :tlsdesc:SYM\nldr x1, [x0, :tlsdesc_lo12:SYM]\n'
                         'add x0, x0, :tlsdesc_lo12:SYM\n.tlsdesccall SYM\nblr x1',
         {kind: 'R_AARCH64_TLSDESC_ADR_PAGE21 used with non-TLS symbol *ABS*' for kind in INDEX0_ALL}),
        (target, 'none', '.data\n.reloc ., R_AARCH64_NONE, SYM\n.xword 0', {}))] + [
    (ILP32, 'ie', '.text\nadrp x0, :gottprel:SYM\nldr w0, [x0, :gottprel_lo12:SYM]',
     {kind: 'R_AARCH64_P32_TLSIE_ADR_GOTTPREL_PAGE21 used with non-TLS symbol *ABS*' for kind in INDEX0_ALL})]
INDEX0_SOURCE = """.text
.globl _start
_start: %(ret)s
.weak index0
%(section)s
ref_site:
%(code)s
"""


def index0_relocations(path):
    """{(section, offset, type, addend)} of the relocations of PATH against
    symbol index 0 (addend None for REL)."""
    with open(path, 'rb') as f:
        return {(sec.name, r['r_offset'], r['r_info_type'], r['r_addend'] if r.is_RELA() else None)
                for sec in ELFFile(f).iter_sections() if isinstance(sec, RelocationSection)
                for r in sec.iter_relocations() if r['r_info_sym'] == 0}


def index0_values(d):
    sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', 'tools', 'fuzz'))
    import tarq_reloc_matrix as rm
    judged, checked, failures = [], [], []
    for n, (target, form, code, refusals) in enumerate(INDEX0_FORMS):
        section, code = code.split('\n', 1)
        tag = '%s %s of index 0' % (target[0], form)
        source = INDEX0_SOURCE % {'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret', 'section': section,
                                  'code': code.replace('SYM', 'index0')}
        obj = os.path.join(d, 'index0-%d.o' % n)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                  tt.write_file(d, 'index0-%d.s' % n, source)])
        if not rm.set_symbol_index_zero(obj, 'index0'):
            failures.append('%s: no relocation names the placeholder' % tag)
            continue
        for kind in INDEX0_ALL:
            if kind in refusals or form == 'none':
                checked.append((tag, target, obj, kind.split(), refusals.get(kind)))
            else:
                judged.append((target, form, 'index0', obj, kind.split()))
        # A relocatable link keeps every relocation against index 0 as it is.
        kept = obj[:-2] + '-r.o'
        r = tt.run_bounded([tt.TARQ, '-m', target[1], '-r', obj, '-o', kept])
        if r.returncode != 0:
            failures.append('%s, -r: status %d\n%s' % (tag, r.returncode, r.stderr[-800:]))
        elif index0_relocations(kept) != index0_relocations(obj):
            failures.append('%s, -r: relocations against index 0 %s, not %s' % (
                tag, sorted(index0_relocations(kept)), sorted(index0_relocations(obj))))

    def check(case):
        tag, target, obj, kind, message = case
        out = '%s%s.out' % (obj, ''.join(kind))
        r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [obj, '-o', out])
        tag = '%s, %s' % (tag, ' '.join(kind) or 'executable')
        if message is None:  # a NONE record: linked, with no record for it
            if r.returncode != 0:
                return ['%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:])]
            return ['%s: %s' % (tag, fault) for fault in lp.dynamic_relocation_faults(out)]
        if r.returncode != 1 or message not in r.stderr or os.path.exists(out) or 'internal error' in r.stderr \
                or 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
            return ['%s: status %d, wanted 1 and %r, no output\n%s' % (tag, r.returncode, message, r.stderr[-800:])]
        return []
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        failures += [fault for faults in pool.map(check, checked) for fault in faults]
    return failures + judged_links(judged), len(judged) + len(checked) + len(INDEX0_FORMS)



# A weak common symbol (an assembler may write one; kiv refuses it) gets
# storage in .bss as any common does, on every target and in every output
# kind; a relocatable link passes it on weak and common.  It was once
# entered as a weak definition in the common section, which no pass
# allocates: status 0, the symbol left common in the output and a word
# naming it holding its size.  The value judge reads the word where it
# knows the target; for ILP32 the word of a position-dependent output must
# hold the symbol's address.
WEAK_COMMON = """.text
.globl _start
_start: %(ret)s
.data
ref_site:
%(word)s wc
.comm wc,16,8
.weak wc
"""
WEAK_COMMON_FORMS = {X86_64: 'abs64', X32: 'abs32', I386: 'abs32', AARCH64: 'abs64', AARCH64_BE: 'abs64',
                     ARM: 'abs32', ARMEB: 'abs32'}


def common_symbol(path, name):
    """(binding, section index) of NAME in PATH's .symtab, or None."""
    with open(path, 'rb') as f:
        syms = [sym for sym in ELFFile(f).get_section_by_name('.symtab').iter_symbols() if sym.name == name]
        return (syms[0]['st_info']['bind'], syms[0]['st_shndx']) if syms else None


def home_of(path, name):
    """(value, the name of the section that holds it or None) of NAME in
    PATH's .symtab."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        for sym in elf.get_section_by_name('.symtab').iter_symbols():
            if sym.name == name and isinstance(sym['st_shndx'], int):
                home = elf.get_section(sym['st_shndx'])
                inside = home['sh_addr'] <= sym['st_value'] < home['sh_addr'] + home['sh_size']
                return sym['st_value'], home.name if inside else None
        return None, None


def weak_common_values(d):
    failures, judged, links = [], [], 0
    for n, (target, word, ret, at, none) in enumerate(EVERY_TARGET):
        obj = os.path.join(d, 'wc%d.o' % n)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                  tt.write_file(d, 'wc%d.s' % n, WEAK_COMMON % {'ret': ret, 'word': word})])
        if common_symbol(obj, 'wc') != ('STB_WEAK', 'SHN_COMMON'):
            failures.append('%s: the input holds no weak common wc: %s' % (target[0], common_symbol(obj, 'wc')))
            continue
        kept = obj[:-2] + '-r.o'
        links += 1
        r = tt.run_bounded([tt.TARQ, '-m', target[1], '-r', obj, '-o', kept])
        if r.returncode != 0:
            failures.append('%s weak common, -r: status %d\n%s' % (target[0], r.returncode, r.stderr[-800:]))
        elif common_symbol(kept, 'wc') != ('STB_WEAK', 'SHN_COMMON'):
            failures.append('%s weak common, -r: wc is %s' % (target[0], common_symbol(kept, 'wc')))
        for kind in ([], ['-static'], ['-pie'], ['-shared'], ['r-first']):
            links += 1
            tag = '%s weak common, %s' % (target[0], ' '.join(kind) or 'executable')
            source, options = (kept, []) if kind == ['r-first'] else (obj, kind)
            out = '%s%s.out' % (obj, ''.join(kind))
            r = tt.run_bounded([tt.TARQ, '-m', target[1]] + options + [source, '-o', out])
            if r.returncode != 0:
                failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:]))
                continue
            value, home = home_of(out, 'wc')
            if home != '.bss':
                failures.append('%s: wc at %s in %s, %s' % (tag, value, home, common_symbol(out, 'wc')))
            elif target in WEAK_COMMON_FORMS and kind != ['r-first']:
                judged.append((target, WEAK_COMMON_FORMS[target], 'wc', obj, kind))
            elif target not in WEAK_COMMON_FORMS and kind in ([], ['-static']):
                with open(out, 'rb') as f:
                    elf = ELFFile(f)
                    data = elf.get_section_by_name('.data')
                    held = int.from_bytes(data.data()[:4], 'little' if elf.little_endian else 'big')
                if held != value:
                    failures.append('%s: the word holds %#x, wc is at %#x' % (tag, held, value))
    return failures + judged_links(judged), links


# A TLS relocation against the section symbol of .tbss, the variable's
# offset as addend (an assembler may name a local variable's section in its
# place): the section symbol stands for the TLS data it holds on every
# target, as a local TLS symbol there does.  AArch64 and ARM once refused it
# as a TLS access to a symbol that is not TLS, where x86 took it.  A
# local-exec field gives what its twin naming a local variable at the same
# place gives (ld.lld 14 is no reference: it takes the section's address);
# a DTP-relative field holds the variable's offset in the block, 4.
# (target, the local-exec field's section, the field against the section,
# its twin's field against v, the DTP-relative field's section and field,
# and how to read its value.)
def word_of(order):
    return lambda data: int.from_bytes(data[:4], order)


def add_immediate(data):
    return int.from_bytes(data[:4], 'little') >> 10 & 0xfff


AARCH64_DTP = ('.dtpsite,"ax",%progbits', '.reloc ., R_AARCH64_TLSLD_ADD_DTPREL_LO12_NC, .tbss+4\n.inst 0x91000000',
               add_immediate)
TLS_SECTION_WORDS = {
    X86_64: ('.data', '.reloc ., R_X86_64_TPOFF32, .tbss+4\n.long 0', '.long v@tpoff',
             ('.debug_info,"",@progbits', '.reloc ., R_X86_64_DTPOFF32, .tbss+4\n.long 0', word_of('little'))),
    X32: ('.data', '.reloc ., R_X86_64_TPOFF32, .tbss+4\n.long 0', '.long v@tpoff',
          ('.debug_info,"",@progbits', '.reloc ., R_X86_64_DTPOFF32, .tbss+4\n.long 0', word_of('little'))),
    I386: ('.data', '.reloc ., R_386_TLS_LE, .tbss\n.long 4', '.long v@ntpoff',
           ('.debug_info,"",@progbits', '.reloc ., R_386_TLS_LDO_32, .tbss\n.long 4', word_of('little'))),
    AARCH64: ('.text', '.reloc ., R_AARCH64_TLSLE_ADD_TPREL_LO12_NC, .tbss+4\n.inst 0x91000000',
              'add x0, x0, :tprel_lo12_nc:v', AARCH64_DTP),
    AARCH64_BE: ('.text', '.reloc ., R_AARCH64_TLSLE_ADD_TPREL_LO12_NC, .tbss+4\n.inst 0x91000000',
                 'add x0, x0, :tprel_lo12_nc:v', AARCH64_DTP),
    ILP32: ('.text', '.reloc ., R_AARCH64_P32_TLSLE_ADD_TPREL_LO12_NC, .tbss+4\n.inst 0x91000000',
            'add x0, x0, :tprel_lo12_nc:v',
            (AARCH64_DTP[0], AARCH64_DTP[1].replace('R_AARCH64_', 'R_AARCH64_P32_'), add_immediate)),
    ARM: ('.data', '.reloc ., R_ARM_TLS_LE32, .tbss\n.word 4', '.word v(tpoff)',
          ('.debug_info,"",%progbits', '.reloc ., R_ARM_TLS_LDO32, .tbss\n.word 4', word_of('little'))),
    ARMEB: ('.data', '.reloc ., R_ARM_TLS_LE32, .tbss\n.word 4', '.word v(tpoff)',
            ('.debug_info,"",%progbits', '.reloc ., R_ARM_TLS_LDO32, .tbss\n.word 4', word_of('big'))),
}
TLS_SECTION_SOURCE = """.text
.globl _start
_start: %(ret)s
%(place)s
%(reference)s
.section .tbss,"awT",%(at)snobits
.p2align 3
.zero 4
%(v)s.zero 4
"""


# GOT forms of TLS access (initial exec, general dynamic, descriptors)
# naming the section symbol of .tbss, beside a twin naming a local variable
# at the same place: the scan of relocations makes the GOT entries the
# relocation step then fills, so both link alike on every output kind.
# Each form is written once with {s} for the symbol.  Only AArch64's
# addend can give the variable's offset (x86's is the PC's bias, ARM's and
# i386's lie in the field): elsewhere the variable starts the section.
AARCH64_TLS_GOT_FORMS = [
    ('initial exec', '.reloc ., R_AARCH64_TLSIE_ADR_GOTTPREL_PAGE21, {s}\nadrp x0, 0\n'
                     '.reloc ., R_AARCH64_TLSIE_LD64_GOTTPREL_LO12_NC, {s}\nldr x0, [x0]'),
    ('general dynamic', '.reloc ., R_AARCH64_TLSGD_ADR_PAGE21, {s}\nadrp x0, 0\n'
                        '.reloc ., R_AARCH64_TLSGD_ADD_LO12_NC, {s}\nadd x0, x0, 0\nbl __tls_get_addr\nnop'),
    ('descriptor', '.reloc ., R_AARCH64_TLSDESC_ADR_PAGE21, {s}\nadrp x0, 0\n'
                   '.reloc ., R_AARCH64_TLSDESC_LD64_LO12, {s}\nldr x1, [x0]\n'
                   '.reloc ., R_AARCH64_TLSDESC_ADD_LO12, {s}\nadd x0, x0, 0\n'
                   '.reloc ., R_AARCH64_TLSDESC_CALL, {s}\nblr x1'),
]
ILP32_TLS_GOT_FORMS = [
    ('initial exec', '.reloc ., R_AARCH64_P32_TLSIE_ADR_GOTTPREL_PAGE21, {s}\nadrp x0, 0\n'
                     '.reloc ., R_AARCH64_P32_TLSIE_LD32_GOTTPREL_LO12_NC, {s}\nldr w0, [x0]'),
    ('general dynamic', '.reloc ., R_AARCH64_P32_TLSGD_ADR_PAGE21, {s}\nadrp x0, 0\n'
                        '.reloc ., R_AARCH64_P32_TLSGD_ADD_LO12_NC, {s}\nadd x0, x0, 0\nbl __tls_get_addr\nnop'),
]
ARM_TLS_GOT_FORMS = [
    ('initial exec', 'ldr r0, 1f\nbx lr\n1: .reloc ., R_ARM_TLS_IE32, {s}\n.word 0'),
    ('general dynamic', 'ldr r0, 1f\nbx lr\n1: .reloc ., R_ARM_TLS_GD32, {s}\n.word 0'),
]
X86_64_TLS_GOT_FORMS = [
    ('initial exec', 'movq 0(%rip), %rax\n.reloc .-4, R_X86_64_GOTTPOFF, {s}-4'),
    ('general dynamic', '.byte 0x66\nleaq 0(%rip), %rdi\n.reloc .-4, R_X86_64_TLSGD, {s}-4\n.value 0x6666\nrex64\n'
                        'call __tls_get_addr@PLT'),
]
TLS_GOT_FORMS = {
    AARCH64: (AARCH64_TLS_GOT_FORMS, 4), AARCH64_BE: (AARCH64_TLS_GOT_FORMS, 4), ILP32: (ILP32_TLS_GOT_FORMS, 4),
    ARM: (ARM_TLS_GOT_FORMS, 0), ARMEB: (ARM_TLS_GOT_FORMS, 0), X86_64: (X86_64_TLS_GOT_FORMS, 0),
    X32: ([('initial exec', 'movl 0(%rip), %eax\n.reloc .-4, R_X86_64_GOTTPOFF, {s}-4')], 0),
    # movl 0(%ebx), %eax and leal 0(,%ebx,1), %eax with 32-bit fields.
    I386: ([('initial exec', '.reloc .+2, R_386_TLS_GOTIE, {s}\n.byte 0x8b, 0x83\n.long 0'),
            ('general dynamic', '.reloc .+3, R_386_TLS_GD, {s}\n.byte 0x8d, 0x04, 0x1d\n.long 0\n'
                                'call ___tls_get_addr@PLT')], 0),
}
TLS_GOT_SOURCE = """.text
.globl _start
_start:
%(code)s
%(ret)s
.globl __tls_get_addr, ___tls_get_addr
__tls_get_addr:
___tls_get_addr:
%(ret)s
.section .tbss,"awT",%(at)snobits
.p2align 3
.zero %(v)d
%(label)s.zero 4
"""


def tls_section_got_forms(d):
    failures = []
    links = 0
    sections = ('.text', '.got', '.got.plt', '.rela.dyn', '.rel.dyn', '.rela.plt', '.rel.plt', '.tbss')
    for n, (target, (forms, offset)) in enumerate(TLS_GOT_FORMS.items()):
        x86 = target in (X86_64, X32, I386)
        fields = {'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret', 'at': '@' if x86 else '%', 'v': offset}
        for m, (form, code) in enumerate(forms):
            objects = {}
            for stem, symbol, label in (('sec', '.tbss+%d' % offset if offset else '.tbss', ''), ('twin', 'v', 'v: ')):
                obj = os.path.join(d, '%s%d-%d.o' % (stem, n, m))
                source = TLS_GOT_SOURCE % dict(fields, code=code.replace('{s}', symbol), label=label)
                tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                          tt.write_file(d, '%s%d-%d.s' % (stem, n, m), source)])
                objects[stem] = obj
            for kind in ([], ['-pie'], ['-shared']):
                tag = '%s TLS section symbol, %s, %s' % (target[0], form, ' '.join(kind) or 'executable')
                outs = {}
                for stem in ('sec', 'twin'):
                    out = os.path.join(d, '%s%d-%d%s.out' % (stem, n, m, ''.join(kind)))
                    links += 1
                    r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [objects[stem], '-o', out])
                    if r.returncode != 0 or r.stderr.strip():
                        failures.append('%s, %s: status %d\n%s' % (tag, stem, r.returncode, r.stderr[-800:]))
                        continue
                    with open(out, 'rb') as f:
                        elf = ELFFile(f)
                        outs[stem] = {name: elf.get_section_by_name(name).data() for name in sections
                                      if elf.get_section_by_name(name) is not None}
                if len(outs) == 2 and outs['sec'] != outs['twin']:
                    differ = sorted(name for name in set(outs['sec']) | set(outs['twin'])
                                    if outs['sec'].get(name) != outs['twin'].get(name))
                    failures.append('%s: %s differ from the twin\'s' % (tag, ', '.join(differ)))
    return failures, links


def tls_section_symbol_values(d):
    failures = []
    links = 0
    for n, (target, (place, local_exec, twin, (dtp_place, dtp, value_of))) in enumerate(TLS_SECTION_WORDS.items()):
        x86 = target in (X86_64, X32, I386)
        fields = {'ret': 'bx lr' if target in (ARM, ARMEB) else 'ret', 'at': '@' if x86 else '%'}
        objects = {}
        for stem, section, reference, v in (('sec', place, local_exec, ''), ('twin', place, twin, 'v: '),
                                            ('dtp', '.section ' + dtp_place, dtp, '')):
            obj = os.path.join(d, '%s%d.o' % (stem, n))
            source = TLS_SECTION_SOURCE % dict(fields, place=section, reference=reference, v=v)
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                      tt.write_file(d, '%s%d.s' % (stem, n), source)])
            objects[stem] = obj

        def contents(path, name):
            with open(path, 'rb') as f:
                return ELFFile(f).get_section_by_name(name).data()

        for kind in (['-static'], ['-pie']):
            tag = '%s TLS section symbol, local exec, %s' % (target[0], ' '.join(kind))
            outs = {}
            for stem in ('sec', 'twin'):
                out = os.path.join(d, '%s%d%s.out' % (stem, n, kind[0]))
                links += 1
                r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [objects[stem], '-o', out])
                if r.returncode != 0:
                    failures.append('%s, %s: status %d\n%s' % (tag, stem, r.returncode, r.stderr[-800:]))
                    continue
                outs[stem] = contents(out, place)
            if 'twin' in outs and outs['twin'] == contents(objects['twin'], place):
                failures.append('%s: the twin left its field as it was' % tag)
            if len(outs) == 2 and outs['sec'] != outs['twin']:
                failures.append('%s: %s, its twin %s' % (tag, outs['sec'].hex(), outs['twin'].hex()))
        for kind in (['-static'], ['-pie'], ['-shared']):
            tag = '%s TLS section symbol, DTP-relative, %s' % (target[0], ' '.join(kind))
            out = os.path.join(d, 'dtp%d%s.out' % (n, kind[0]))
            links += 1
            r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [objects['dtp'], '-o', out])
            if r.returncode != 0:
                failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:]))
                continue
            field = contents(out, dtp_place.split(',')[0])
            if value_of(field) != 4:
                failures.append('%s: %s, not 4' % (tag, field.hex()))
    return failures, links

# DWARF whose string or string-index section is missing (renamed), read for
# the messages of undefined references: each function's name, file and
# unit asks for the section, and a failed read is not made again, so its
# message is given once.  Built by clang -S for each target (LP64 assembly
# for ILP32, its 8-byte words made of a 4-byte word and a zero one).
DWARF_SOURCE = r"""
extern int missing(int);
struct s1 { int a, b, c, d; };
struct s2 { long x, y; struct s1 z; };
int f1(struct s2 *p) { return missing(p->z.a); }
int f2(int x) { int yy = x * 2; return missing(yy); }
int f3(int x) { int zz = x * 3; return missing(zz) + f2(zz); }
"""
DWARF_TARGETS = {AARCH64: 'aarch64-linux-gnu', AARCH64_BE: 'aarch64_be-linux-gnu', ILP32: 'aarch64-linux-gnu',
                 ILP32_BE: 'aarch64_be-linux-gnu', ARM: ARM[0], ARMEB: ARMEB[0], X86_64: X86_64[0], X32: X32[0],
                 I386: I386[0]}
# (DWARF version, the section renamed)
DWARF_MISSING = [(4, '.debug_str'), (5, '.debug_str_offsets'), (5, '.debug_line_str')]


def rename_section(path, name):
    """NAME's last letter made X in the section name table of PATH."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        names = elf.get_section(elf['e_shstrndx'])['sh_offset']
        sh_name = elf.get_section_by_name(name)['sh_name']
    with open(path, 'r+b') as f:
        f.seek(names + sh_name + len(name) - 1)
        f.write(b'X')


def told_once(tag, r, message, alike=False):
    """[failure] of a link R of three undefined references to `missing'
    whose line information is broken, unless it ends with status 1, tells
    MESSAGE (the broken read) once and, when ALIKE, places the three alike
    (the read failed for each, not only for the first)."""
    problems = []
    if r.returncode != 1:
        problems.append('status %d' % r.returncode)
    told = r.stderr.count(message)
    if told != 1:
        problems.append('%r told %d times' % (message, told))
    undefined = [re.sub(r'[0-9a-f]+', 'N', line) for line in r.stderr.splitlines()
                 if line.endswith("undefined reference to `missing'")]
    if len(undefined) != 3 or (alike and len(set(undefined)) != 1):
        problems.append('not three undefined references placed alike')
    if 'ERROR: AddressSanitizer' in r.stderr or 'runtime error' in r.stderr:
        problems.append('a crash')
    return ['%s: %s\n%s' % (tag, ', '.join(problems), r.stderr[-1500:])] if problems else []


def dwarf_read_once(d):
    failures = []
    links = 0
    source = tt.write_file(d, 'u.c', DWARF_SOURCE)
    for n, (target, compile_triple) in enumerate(DWARF_TARGETS.items()):
        for version, section in DWARF_MISSING:
            stem = os.path.join(d, 'u%d-%d%s' % (n, version, section.replace('.', '_')))
            tt.compile_cached([tt.CLANG, '--target=' + compile_triple, '-S', '-g', '-gdwarf-%d' % version, '-O0',
                               source, '-o', stem + '.s'], source, stem + '.s')
            if target in (ILP32, ILP32_BE):
                with open(stem + '.s') as f:
                    text = f.read()
                halves = r'\1.word \2\n\1.word 0' if target == ILP32 else r'\1.word 0\n\1.word \2'
                tt.write_file(d, stem + '.s', re.sub(r'^(\s*)\.xword\s+(.*)$', halves, text, flags=re.M))
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], stem + '.s', '-o', stem + '.o'])
            rename_section(stem + '.o', section)
            for kind in ([], ['-static'], ['-pie']):
                tag = '%s DWARF %d without %s %s' % (target[0], version, section, ' '.join(kind))
                links += 1
                r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [stem + '.o', '-o', stem + '.out'])
                failures += told_once(tag, r, "DWARF error: can't find %s section." % section)
    return failures, links


# Stabs whose relocation the reader cannot apply (a PC-relative word),
# read for the messages of three undefined references: the failed read is
# not made again, so its message is given once.
STABS_SOURCE = """.text
.globl _start
_start:
%(call)s missing
%(call)s missing
%(call)s missing
%(ret)s
.section .stab,"",%%progbits
.long 1
.byte 100, 0
.short 0
.long _start - .
.section .stabstr,"",%%progbits
.asciz ""
.asciz "u.c"
"""
STABS_TARGETS = [(target, 'call', 'ret') for target in (X86_64, X32, I386)] + \
    [(target, 'bl', 'ret') for target in (AARCH64, AARCH64_BE, ILP32, ILP32_BE)] + \
    [(target, 'bl', 'bx lr') for target in (ARM, ARMEB)]


def stabs_read_once(d):
    failures = []
    links = 0
    for n, (target, call, ret) in enumerate(STABS_TARGETS):
        obj = os.path.join(d, 'st%d.o' % n)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', obj,
                  tt.write_file(d, 'st%d.s' % n, STABS_SOURCE % dict(call=call, ret=ret))])
        for kind in ([], ['-static'], ['-pie']):
            tag = '%s stabs with a relocation not applied %s' % (target[0], ' '.join(kind))
            links += 1
            r = tt.run_bounded([tt.TARQ, '-m', target[1]] + kind + [obj, '-o', os.path.join(d, 'st%d.out' % n)])
            failures += told_once(tag, r, 'unsupported .stab relocation', alike=True)
    return failures, links


# An archive member whose header gives a size past the end of the file:
# the walk over the members ends there, and that is an error, not the end
# of the archive.  --whole-archive once took the members before it and
# left the rest out without a word (status 0), and so did the check that
# an archive without a symbol map is empty; a good archive, or an empty
# one, still links.  (archive, options before it, status)
DAMAGED_MEMBER_LINKS = [('good.a', ['--whole-archive'], 0), ('bad.a', ['--whole-archive'], 1),
                        ('bad.a', ['-r', '--whole-archive'], 1), ('empty.a', ['--whole-archive'], 0),
                        ('nomap-bad.a', [], 1)]


def damage_first_member(path, out):
    """PATH with the size of its first member after the symbol map made
    to pass the end of the file, written to OUT."""
    data = bytearray(open(path, 'rb').read())
    at = 8
    while data[at:at + 2] == b'/ ':
        at += 60 + int(data[at + 48:at + 58]) + 1 & ~1
    data[at + 48:at + 58] = str(len(data) + 4096).encode().ljust(10)
    with open(out, 'wb') as f:
        f.write(data)


def damaged_members(d):
    failures, links = [], 0
    ar = tt.tool('llvm-ar-14', 'llvm-ar')
    tt.write_file(d, 'empty.a', '!<arch>\n')
    for n, (target, _, ret, _, _) in enumerate(EVERY_TARGET):
        folder = os.path.join(d, str(n))
        os.mkdir(folder)
        for name, text in (('s', '.globl _start\n_start: %s\n' % ret), ('m', '.globl other\nother: %s\n' % ret)):
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + target[0], '-o', os.path.join(folder, name + '.o'),
                      tt.write_file(folder, name + '.s', text)])
        tt.check([ar, 'rcs', 'good.a', 'm.o'], cwd=folder)
        tt.check([ar, 'rcS', 'nomap.a', 'm.o'], cwd=folder)
        damage_first_member(os.path.join(folder, 'good.a'), os.path.join(folder, 'bad.a'))
        damage_first_member(os.path.join(folder, 'nomap.a'), os.path.join(folder, 'nomap-bad.a'))
        shutil.copy(os.path.join(d, 'empty.a'), folder)
        for archive, options, status in DAMAGED_MEMBER_LINKS:
            links += 1
            tag = '%s %s %s' % (target[0], ' '.join(options), archive)
            out = os.path.join(folder, 'out')
            if os.path.exists(out):
                os.remove(out)
            r = tt.run_bounded([tt.TARQ, '-m', target[1], '-o', 'out', 's.o'] + options + [archive], cwd=folder)
            said = r.stderr.strip().splitlines()
            if status == 1:
                if r.returncode != 1 or len(said) != 1 or os.path.exists(out) or \
                        not said[0].endswith(': %s: error adding symbols: malformed archive' % archive):
                    failures.append('%s: status %d, want 1 and the malformed archive named alone\n%s' % (
                        tag, r.returncode, r.stderr[-800:]))
            elif r.returncode != 0 or said:
                failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-800:]))
            elif archive == 'good.a':
                with open(out, 'rb') as f:
                    names = {sym.name for sym in ELFFile(f).get_section_by_name('.symtab').iter_symbols()}
                if 'other' not in names:
                    failures.append('%s: the member was left out' % tag)
    return failures, links


# A script's alignment that pads .data by a great deal: the gap's fill
# pattern (the section's fill, or zeros) written in pieces, each going on
# where the last stopped.  Rows: (name, target, fill clause, pattern).
PADDING_FILLS = [('zeros', X86_64, '', b'\0'),
                 ('one byte', AARCH64_BE, '=0xab', b'\xab'),
                 ('three bytes', X86_64, '=0x112233', b'\x11\x22\x33'),
                 ('five bytes', ARMEB, '=0x1122334455', b'\x11\x22\x33\x44\x55')]
PADDING_SCRIPT = '''SECTIONS
{
  .text : { *(.text) }
  .data : { *(.data) . = ALIGN(%s); } %s
}
'''


def large_padding(d):
    """Each fill over a gap of several pieces, its bytes all in step; and a
    gap of a gigabyte, which the link writes until the file limit stops it
    without first asking for the gap's size in memory."""
    failures = []
    links = 0
    for name, (triple, emulation), fill, pattern in PADDING_FILLS:
        folder = os.path.join(d, name.replace(' ', '_'))
        os.mkdir(folder)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', os.path.join(folder, 'a.o'),
                  tt.write_file(folder, 'a.s', '.text\n.globl _start\n_start: .byte 0\n.data\n.byte 0xaa\n')])
        tt.write_file(folder, 's.ld', PADDING_SCRIPT % ('0x40000', fill))
        links += 1
        r = tt.run_bounded([tt.TARQ, '-m', emulation, '-o', 'out', 'a.o', '-T', 's.ld'], cwd=folder)
        if r.returncode != 0:
            failures.append('padding, %s: status %d\n%s' % (name, r.returncode, r.stderr[-800:]))
        else:
            with open(os.path.join(folder, 'out'), 'rb') as f:
                section = ELFFile(f).get_section_by_name('.data')
                data, gap = section.data(), 0x40000 - section['sh_addr'] - 1
            want = b'\xaa' + (pattern * (gap // len(pattern) + 1))[:gap]
            if data != want:
                at = next((n for n, (a, b) in enumerate(zip(data, want)) if a != b), min(len(data), len(want)))
                failures.append('padding, %s: .data of %d bytes differs from the fill at %d (want %d bytes)' % (
                    name, len(data), at, len(want)))
        tt.write_file(folder, 'big.ld', PADDING_SCRIPT % ('0x40000000', fill))
        links += 1
        r = tt.run_bounded([tt.TARQ, '-m', emulation, '-o', 'big', 'a.o', '-T', 'big.ld'], cwd=folder,
                           file_limit=4 << 20, memory_limit=256 << 20)
        if r.returncode != -signal.SIGXFSZ or 'Sanitizer' in r.stderr:
            failures.append('padding, %s, a gigabyte: status %d, want the file limit\n%s' % (
                name, r.returncode, r.stderr[-800:]))
    return failures, links


# A local indirect function named only from a section the script
# discards: the scan counts the reference before the script takes the
# section away, so the function gets its PLT entry and slot record (written
# whole) and no record for the discarded word.
DISCARDED_IFUNC_WORD = """.text
.globl _start
_start: nop
.type ifn,%(at)sgnu_indirect_function
ifn: nop
.section .discarded,"aw"
%(word)s ifn
"""


def discarded_ifunc_word(d):
    failures, links = [], 0
    tt.write_file(d, 'p.ld', 'SECTIONS { /DISCARD/ : { *(.discarded) } }\nINSERT AFTER .text;\n')
    for (triple, emulation), word, at in ((X86_64, '.quad', '@'), (X32, '.long', '@'), (I386, '.long', '@'),
                                          (AARCH64, '.xword', '%'), (AARCH64_BE, '.xword', '%'),
                                          (ILP32, '.word', '%'), (ARM, '.long', '%'), (ARMEB, '.long', '%')):
        src = tt.write_file(d, 'a.s', DISCARDED_IFUNC_WORD % {'at': at, 'word': word})
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', os.path.join(d, 'a.o')])
        for kind in ([], ['-static'], ['-pie'], ['-shared'], STATIC_PIE):
            links += 1
            out, faults = lp.sound_link('%s discarded IFUNC word %s' % (triple, ' '.join(kind)),
                                        ['-m', emulation] + kind + ['a.o', 'p.ld'], d)
            failures += faults
    return failures, links


# A local indirect function called from .text in a link whose symbol
# table is stripped: its PLT entry and record are the output's whether or
# not the symbols are written (they were once finished only while writing
# them, leaving a zero entry and a NONE record). The static x86-64
# program applies its own IRELATIVE records and prints what the function's
# resolver chose.
STRIPPED_LOCAL_IFUNC = """.text
.globl _start
_start:
%(start)s
.type ifn,@gnu_indirect_function
ifn: %(resolver)s
"""
# Only a static, position-dependent link defines the bounds of its IRELATIVE
# records; elsewhere they are undefined weak and equal, and the loop is
# skipped.
STRIPPED_LOCAL_IFUNC_RUN = """.weak __rela_iplt_start, __rela_iplt_end
  lea __rela_iplt_start(%rip), %rbx
  lea __rela_iplt_end(%rip), %r12
1: cmp %r12, %rbx
  jae 2f
  mov (%rbx), %r13
  call *16(%rbx)
  mov %rax, (%r13)
  add $24, %rbx
  jmp 1b
2: call ifn@PLT
  mov %rax, %rsi
  mov $1, %edi
  mov $3, %edx
  mov $1, %eax
  syscall
  mov $60, %eax
  xor %edi, %edi
  syscall"""
STRIPPED_LOCAL_IFUNC_RESOLVER = """lea impl(%rip), %rax
  ret
impl: lea msg(%rip), %rax
  ret
.section .rodata
msg: .ascii "ok\\n"
"""


def stripped_local_ifunc(d):
    failures, links = [], 0

    def plt_bytes(path, row):
        with open(path, 'rb') as f:
            elf = ELFFile(f)
            for sec in elf.iter_sections():
                if isinstance(sec, RelocationSection) and any(r['r_info_type'] == 0 for r in sec.iter_relocations()):
                    failures.append('%s: NONE record in %s' % (row, sec.name))
            return {sec.name: sec.data() for sec in elf.iter_sections() if 'plt' in sec.name}

    for (triple, emulation), start, resolver in (
            (X86_64, STRIPPED_LOCAL_IFUNC_RUN, STRIPPED_LOCAL_IFUNC_RESOLVER),
            (X32, 'call ifn@PLT', 'ret'), (I386, 'call ifn@PLT', 'ret')):
        src = tt.write_file(d, 'a.s', STRIPPED_LOCAL_IFUNC % {'start': start, 'resolver': resolver})
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', os.path.join(d, 'a.o')])
        for kind in (['-static'], ['-pie'], STATIC_PIE):
            row = '%s stripped local IFUNC %s' % (triple, ' '.join(kind))
            links += 2
            whole, faults = lp.sound_link(row, ['-m', emulation] + kind + ['a.o'], d, 'whole')
            failures += faults
            stripped, faults = lp.sound_link(row + ' -s', ['-m', emulation] + kind + ['-s', 'a.o'], d, 'stripped')
            failures += faults
            if whole is None or stripped is None:
                continue
            expected = plt_bytes(whole, row)
            if not expected or plt_bytes(stripped, row + ' -s') != expected:
                failures.append('%s: the PLT sections of the -s link differ from those of the whole link' % row)
            if (triple, emulation) == X86_64 and kind == ['-static']:
                r = tt.run_bounded([stripped], cwd=d)
                if r.returncode != 0 or r.stdout != 'ok\n':
                    failures.append('%s -s: ran with status %d, printed %r' % (row, r.returncode, r.stdout))
    return failures, links


failures = []
links = 0
with tt.tempdir() as d:
    # Rows are independent: each in its own folder, several at a time.
    folders = [os.path.join(d, str(n)) for n in range(len(ROWS))]
    for folder in folders:
        os.mkdir(folder)
    inputs = assemble_inputs(d, ROWS)
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        for row_links, row_failures in pool.map(lambda folder, row: run_row(folder, row, inputs), folders, ROWS):
            links += row_links
            failures += row_failures
    # Checks of their own on every target: (folder, check, links it makes).
    checks = (('member', member_past_any_offset, 1), ('edge', addend_at_the_edge, 4),
              ('ifunc', local_ifunc_in_debug, 6), ('linkname', own_section_of_a_link_name, 20),
              ('absifunc', absolute_ifunc, 32), ('foreign', foreign_among_others, 6))
    failures += kept_descriptors(d)
    links += sum(len(row[3]) for row in KEPT_DESCRIPTORS)
    folder = os.path.join(d, 'sabs')
    os.mkdir(folder)
    failures += shared_absolute(folder)
    links += len(SHARED_ABSOLUTE)
    # Checks of their own that return (failures, links made).
    for label, check in (('ifgot', ifunc_got_values),
                         ('zs', empty_copy),
                         ('absolute', absolute_values),
                         ('index0', index0_values),
                         ('wcommon', weak_common_values),
                         ('tlssec', tls_section_symbol_values),
                         ('dwarf', dwarf_read_once),
                         ('stabs', stabs_read_once),
                         ('members', damaged_members),
                         ('tlsgot', tls_section_got_forms),
                         ('ends', addends_at_the_ends),
                         ('padding', large_padding),
                         ('discifunc', discarded_ifunc_word),
                         ('stripifunc', stripped_local_ifunc)):
        folder = os.path.join(d, label)
        os.mkdir(folder)
        found, made = check(folder)
        failures += found
        links += made
    for n, target in enumerate((X86_64, I386, AARCH64, ARM)):
        for label, check, count in checks:
            folder = os.path.join(d, '%s%d' % (label, n))
            os.mkdir(folder)
            failures += check(folder, target)
            links += count

if failures:
    sys.exit('\n'.join(failures))
print('tarq_fuzz_findings: %d rows, %d links' % (len(ROWS), links))
