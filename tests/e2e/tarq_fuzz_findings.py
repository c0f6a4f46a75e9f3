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

# x86: a relocation that needs a GOT entry or a TLS access in a section
# that is not allocated, which the scan that makes those skips.  The one
# relocation of .debug_info below; a type byte after '|' is written over
# the type the assembler chose (bit 0x80, the scan's private mark of a
# relocation it converted, set on an input's own relocation).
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

ROWS = [
    ('x86-64 GOTPCREL, local', X86_64, '.long loc@GOTPCREL', None,
     "a.o(.debug_info+0): unresolvable R_X86_64_GOTPCREL relocation against symbol `loc'"),
    ('x86-64 GOTPCREL, global', X86_64, '.long glob@GOTPCREL', None,
     "a.o(.debug_info+0): unresolvable R_X86_64_GOTPCREL relocation against symbol `glob'"),
    ('x86-64 REX_GOTPCRELX', X86_64, '.reloc ., R_X86_64_REX_GOTPCRELX, loc\n.long 0', None,
     "unresolvable R_X86_64_REX_GOTPCRELX relocation against symbol `.data'"),
    ('x86-64 TLSGD', X86_64, '.reloc ., R_X86_64_TLSGD, tv\n.long 0', None,
     "unresolvable R_X86_64_TLSGD relocation against symbol `tv'"),
    ('x86-64 TLSLD', X86_64, '.reloc ., R_X86_64_TLSLD, tv\n.long 0', None,
     "unresolvable R_X86_64_TLSLD relocation against symbol `tv'"),
    ('x86-64 GOTTPOFF', X86_64, '.reloc ., R_X86_64_GOTTPOFF, tv\n.long 0', None,
     "unresolvable R_X86_64_GOTTPOFF relocation against symbol `tv'"),
    ('x86-64 type 0x8a', X86_64, '.long loc@GOTPCREL', 0x8a,
     "a.o: unrecognized relocation type 0x8a in section `.debug_info'"),
    ('i386 GOT32, local', I386, '.long loc@GOT', None,
     "a.o(.debug_info+0): unresolvable R_386_GOT32 relocation against symbol `loc'"),
    ('i386 TLS_GD', I386, '.reloc ., R_386_TLS_GD, tv\n.long 0', None,
     "unresolvable R_386_TLS_GD relocation against symbol `tv'"),
    ('i386 TLS_LDM', I386, '.reloc ., R_386_TLS_LDM, tv\n.long 0', None,
     "unresolvable R_386_TLS_LDM relocation against symbol `tv'"),
    ('i386 type 0x83', I386, '.long loc@GOT', 0x83,
     "a.o: unrecognized relocation type 0x83 in section `.debug_info'"),
]

OUTPUT_KINDS = [[], ['-static'], ['-pie'], ['-shared']]


def set_first_reloc_type(path, section, new_type):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sec = elf.get_section_by_name(section)
        at = sec['sh_offset'] + (8 if elf.elfclass == 64 else 4)  # the low end of r_info
    data = bytearray(open(path, 'rb').read())
    data[at] = new_type
    with open(path, 'wb') as f:
        f.write(data)


failures = []
with tt.tempdir() as d:
    for name, (triple, emulation), relocation, new_type, message in ROWS:
        obj = os.path.join(d, 'a.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple,
                  tt.write_file(d, 'a.s', UNSCANNED % relocation), '-o', obj])
        if new_type is not None:
            set_first_reloc_type(obj, '.rela.debug_info' if 'x86_64' in triple else '.rel.debug_info', new_type)
        for kind in OUTPUT_KINDS:
            r = tt.run([tt.TARQ, '-m', emulation] + kind + ['-o', 'out', 'a.o'], cwd=d)
            problems = []
            if r.returncode != 1:
                problems.append('status %d' % r.returncode)
            if message not in r.stderr:
                problems.append('no message %r' % message)
            if 'internal error' in r.stderr or 'ERROR: AddressSanitizer' in r.stderr or 'runtime error' in r.stderr:
                problems.append('a crash')
            if problems:
                failures.append('%s %s: %s\n%s' % (name, ' '.join(kind), ', '.join(problems), r.stderr[-1500:]))

if failures:
    sys.exit('\n'.join(failures))
print('tarq_fuzz_findings: %d rows, %d links' % (len(ROWS), len(ROWS) * len(OUTPUT_KINDS)))
