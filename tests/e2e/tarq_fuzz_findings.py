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


def set_first_reloc_type(path, new_type):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sec = next(s for s in elf.iter_sections() if s['sh_type'] in ('SHT_REL', 'SHT_RELA'))
        return [(sec['sh_offset'] + (8 if elf.elfclass == 64 else 4), bytes([new_type]))]  # the low end of r_info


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
] + [group('group lists %s, %s' % (what, target[0]), target, call, index)
     for target, call in ((X86_64, 'call'), (I386, 'call'), (AARCH64, 'bl'), (ARM, 'bl'))
     for what, index in (('.data', 6), ('.debug_info', 7))]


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
            r = tt.run([tt.TARQ, '-m', emulation] + options + ['-o', 'out', 'a.o'], cwd=d)
            problems = []
            if r.returncode != status:
                problems.append('status %d' % r.returncode)
            if message and message not in r.stderr:
                problems.append('no message %r' % message)
            if 'internal error' in r.stderr or 'assertion fail' in r.stderr or 'ERROR: AddressSanitizer' in r.stderr \
                    or 'runtime error' in r.stderr:
                problems.append('a crash')
            if problems:
                failures.append('%s %s: %s\n%s' % (name, ' '.join(options), ', '.join(problems), r.stderr[-1500:]))

if failures:
    sys.exit('\n'.join(failures))
print('tarq_fuzz_findings: %d rows, %d links' % (len(ROWS), links))
