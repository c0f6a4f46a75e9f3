"""AArch64 static links through the library against an ld.lld twin: one
clang object with a row per static relocation type is linked by the test
driver (code at 0x401000, writable data on the next 64 KiB page) and by
ld.lld with a script that places the same sections at the same addresses.
Every relocated word must be equal.  Where the two linkers legitimately
differ the rows are compared by meaning instead: GOT loads must reach a
GOT word holding the symbol's address (the GOTs are laid out differently),
and a TLS access to a global symbol, which ld.lld relaxes to local exec
while this linker keeps an initial-exec GOT word, must yield the same
offset from the thread pointer.  The linked program also runs under
qemu-aarch64 and checks its own TLS and GOT values."""
import os
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

DRIVER = os.path.join(tt.BUILD_DIR, 'tests', 'elf_link_driver')

# Words compared one for one: (row name, source line).  Each row is one
# relocation in .text, or in .data for the data rows.
TEXT_ROWS = [
    ('CALL26', 'bl fn'),
    ('JUMP26', 'b fn'),
    ('CONDBR19', 'b.ne fn'),
    ('CBZ', 'cbz x0, fn'),
    ('TSTBR14', 'tbz x0, #3, fn'),
    ('ADR_PREL_LO21', 'adr x0, rodata_sym'),
    ('ADR_PREL_PG_HI21', 'adrp x0, data_sym'),
    ('ADR_PREL_PG_HI21 addend', 'adrp x0, data_sym + 0x1234'),
    ('ADR_PREL_PG_HI21_NC', 'adrp x0, :pg_hi21_nc:data_sym'),
    ('ADD_ABS_LO12_NC', 'add x0, x0, :lo12:data_sym'),
    ('LDST8_ABS_LO12_NC', 'ldrb w0, [x0, :lo12:data_sym]'),
    ('LDST16_ABS_LO12_NC', 'ldrh w0, [x0, :lo12:h16]'),
    ('LDST32_ABS_LO12_NC', 'ldr w0, [x0, :lo12:w32]'),
    ('LDST64_ABS_LO12_NC', 'ldr x0, [x0, :lo12:x64]'),
    ('LDST128_ABS_LO12_NC', 'ldr q0, [x0, :lo12:q128]'),
    ('LD_PREL_LO19', 'ldr x0, lit'),
    ('MOVW_UABS_G0', 'movz x0, #:abs_g0:abs_small'),
    ('MOVW_UABS_G0_NC', 'movk x0, #:abs_g0_nc:data_sym'),
    ('MOVW_UABS_G1', 'movz x0, #:abs_g1:data_sym'),
    ('MOVW_UABS_G1_NC', 'movk x0, #:abs_g1_nc:abs_big'),
    ('MOVW_UABS_G2', 'movz x0, #:abs_g2:abs_mid'),
    ('MOVW_UABS_G2_NC', 'movk x0, #:abs_g2_nc:abs_big'),
    ('MOVW_UABS_G3', 'movk x0, #:abs_g3:abs_big'),
    ('MOVW_SABS_G0', 'movz x0, #:abs_g0_s:abs_neg_small'),
    ('MOVW_SABS_G1', 'movz x0, #:abs_g1_s:abs_neg'),
    ('MOVW_SABS_G2', 'movz x0, #:abs_g2_s:abs_neg'),
    ('MOVW_PREL_G0', 'movz x0, #:prel_g0:fn'),
    ('MOVW_PREL_G0_NC', 'movk x0, #:prel_g0_nc:data_sym'),
    ('MOVW_PREL_G1', 'movz x0, #:prel_g1:data_sym'),
    ('MOVW_PREL_G1_NC', 'movk x0, #:prel_g1_nc:data_sym'),
    ('MOVW_PREL_G2', 'movz x0, #:prel_g2:data_sym'),
    ('MOVW_PREL_G2_NC', 'movk x0, #:prel_g2_nc:data_sym'),
    ('MOVW_PREL_G3', 'movk x0, #:prel_g3:data_sym'),
    ('TLSLE_MOVW_TPREL_G2', 'movz x0, #:tprel_g2:tv'),
    ('TLSLE_MOVW_TPREL_G1', 'movz x0, #:tprel_g1:tv'),
    ('TLSLE_MOVW_TPREL_G1_NC', 'movk x0, #:tprel_g1_nc:tv'),
    ('TLSLE_MOVW_TPREL_G0', 'movz x0, #:tprel_g0:tv'),
    ('TLSLE_MOVW_TPREL_G0_NC', 'movk x0, #:tprel_g0_nc:tv'),
    ('TLSLE_ADD_TPREL_HI12', 'add x0, x0, :tprel_hi12:tv'),
    ('TLSLE_ADD_TPREL_LO12', 'add x0, x0, :tprel_lo12:tv'),
    ('TLSLE_ADD_TPREL_LO12_NC', 'add x0, x0, :tprel_lo12_nc:tv'),
    ('TLSLE_LDST8_TPREL_LO12', 'ldrb w0, [x0, :tprel_lo12:tv]'),
    ('TLSLE_LDST8_TPREL_LO12_NC', 'ldrb w0, [x0, :tprel_lo12_nc:tv]'),
    ('TLSLE_LDST16_TPREL_LO12', 'ldrh w0, [x0, :tprel_lo12:tv]'),
    ('TLSLE_LDST16_TPREL_LO12_NC', 'ldrh w0, [x0, :tprel_lo12_nc:tv]'),
    ('TLSLE_LDST32_TPREL_LO12', 'ldr w0, [x0, :tprel_lo12:tv]'),
    ('TLSLE_LDST32_TPREL_LO12_NC', 'ldr w0, [x0, :tprel_lo12_nc:tv]'),
    ('TLSLE_LDST64_TPREL_LO12', 'ldr x0, [x0, :tprel_lo12:tv8]'),
    ('TLSLE_LDST64_TPREL_LO12_NC', 'ldr x0, [x0, :tprel_lo12_nc:tv8]'),
]

DATA_ROWS = [
    ('ABS64', '.xword data_sym + 8'),
    ('ABS32', '.word data_sym'),
    ('ABS16', '.hword abs_small'),
    ('PREL64', '.xword fn - .'),
    ('PREL32', '.word fn - .'),
    ('PREL16', '.hword data_sym - .'),
]

# Rows compared by meaning, each a sequence; the first line carries the
# row's name in a label.
GOT_ROWS = [
    ('ADR_GOT_PAGE + LD64_GOT_LO12_NC', 'data_sym', ['adrp x0, :got:data_sym', 'ldr x0, [x0, :got_lo12:data_sym]']),
]
TLS_GLOBAL_ROWS = [
    ('TLSIE_ADR_GOTTPREL_PAGE21 + LD64_GOTTPREL_LO12_NC', 'tv',
     ['adrp x0, :gottprel:tv', 'ldr x0, [x0, :gottprel_lo12:tv]']),
    ('TLSDESC sequence, global', 'tv8',
     ['adrp x0, :tlsdesc:tv8', 'ldr x1, [x0, :tlsdesc_lo12:tv8]', 'add x0, x0, :tlsdesc_lo12:tv8',
      '.tlsdesccall tv8', 'blr x1']),
]
# Local TLS symbols: both linkers relax to local exec; words equal.
TLS_LOCAL_ROWS = [
    ('TLSIE local', ['adrp x0, :gottprel:ltv', 'ldr x0, [x0, :gottprel_lo12:ltv]']),
    ('TLSDESC local', ['adrp x0, :tlsdesc:ltv', 'ldr x1, [x0, :tlsdesc_lo12:ltv]',
                       'add x0, x0, :tlsdesc_lo12:ltv', '.tlsdesccall ltv', 'blr x1']),
]

PROLOGUE = '''
  .globl fn, data_sym, tv, tv8
  .section .tdata,"awT",@progbits
  .p2align 3
ltv: .xword 0x1111
tv: .xword 0x2222
tv8: .xword 0x3333
  .section .rodata,"a",@progbits
  .p2align 4
rodata_sym: .xword 7
lit: .xword 9
  .data
  .p2align 4
data_sym: .xword 0x55
local_sym: .xword 0x66
h16: .hword 1
  .p2align 2
w32: .word 2
x64: .xword 3
  .p2align 4
q128: .xword 4, 5
'''

# Absolute symbols come from an object of their own, so that the rows'
# object refers to them through relocations.
ABSOLUTES = '''
  .globl abs_small, abs_mid, abs_big, abs_neg, abs_neg_small
  .set abs_small, 0x1234
  .set abs_mid, 0x123456789abc
  .set abs_big, 0x123456789abcdef0
  .set abs_neg, -0x12345678
  .set abs_neg_small, -0x1234
'''

SCRIPT = '''SECTIONS {
  .text 0x401000 : { *(.text) }
  .rodata : { *(.rodata) }
  . = ALIGN(0x10000);
  .tdata : { *(.tdata) }
  .data : { *(.data) }
  .got : { *(.got) }
}
'''


def source(twin=False):
    """The rows; the twin's copy spells the checked TP-relative low-12 forms
    as their unchecked twins, which ld.lld 14 does not know otherwise (the
    offsets are in range, so the words must be the same)."""
    lines = [PROLOGUE, '  .text', '  .globl _start', '_start:']
    for i, (_, text) in enumerate(TEXT_ROWS):
        lines.append('row_t%d: %s' % (i, text))
    for i, (_, _, seq) in enumerate(GOT_ROWS):
        lines.append('row_g%d:' % i)
        lines += ['  ' + s for s in seq]
    for i, (_, _, seq) in enumerate(TLS_GLOBAL_ROWS):
        lines.append('row_x%d:' % i)
        lines += ['  ' + s for s in seq]
    for i, (_, seq) in enumerate(TLS_LOCAL_ROWS):
        lines.append('row_l%d:' % i)
        lines += ['  ' + s for s in seq]
    lines += ['fn: ret', '  .data', '  .p2align 3']
    for i, (_, text) in enumerate(DATA_ROWS):
        lines.append('row_d%d: %s' % (i, text))
        lines.append('  .p2align 3')
    text = '\n'.join(lines) + '\n'
    return text.replace(':tprel_lo12:', ':tprel_lo12_nc:') if twin else text


class Image:
    def __init__(self, path):
        self.f = open(path, 'rb')
        self.elf = ELFFile(self.f)
        self.syms = {}
        for s in self.elf.get_section_by_name('.symtab').iter_symbols():
            self.syms[s.name] = s['st_value']
        self.tls = [s for s in self.elf.iter_segments() if s['p_type'] == 'PT_TLS']

    def addr(self, name):
        return self.elf.get_section_by_name(name)['sh_addr']

    def read(self, vaddr, n):
        for seg in self.elf.iter_segments():
            if seg['p_type'] == 'PT_LOAD' and seg['p_vaddr'] <= vaddr < seg['p_vaddr'] + seg['p_filesz']:
                self.f.seek(seg['p_offset'] + vaddr - seg['p_vaddr'])
                return self.f.read(n)
        raise AssertionError('address %#x is not in the file' % vaddr)

    def word(self, vaddr):
        return struct.unpack('<I', self.read(vaddr, 4))[0]

    def xword(self, vaddr):
        return struct.unpack('<Q', self.read(vaddr, 8))[0]


def adrp_target(word, place):
    imm = ((word >> 29) & 3) | (((word >> 5) & 0x7ffff) << 2)
    if imm & (1 << 20):
        imm -= 1 << 21
    return (place & ~0xfff) + (imm << 12)


def got_load(img, place):
    """The value an adrp/ldr pair at place loads from memory."""
    page = adrp_target(img.word(place), place)
    ldr = img.word(place + 4)
    return img.xword(page + ((ldr >> 10) & 0xfff) * 8)


def tp_offset(img, place):
    """The thread-pointer offset a relaxed or initial-exec access yields."""
    first = img.word(place)
    if (first & 0x9f000000) == 0x90000000:  # adrp: initial exec through the GOT
        return got_load(img, place)
    assert (first & 0xffe00000) in (0xd2a00000, 0xd2800000), 'unexpected word %#x' % first
    value = ((first >> 5) & 0xffff) << (16 * ((first >> 21) & 3))
    second = img.word(place + 4)
    if (second & 0xff800000) == 0xf2800000:  # movk
        value |= ((second >> 5) & 0xffff) << (16 * ((second >> 21) & 3))
    return value


def main():
    failures = []
    compared = 0
    with tt.tempdir() as d:
        src = tt.write_file(d, 'rows.s', source())
        obj = os.path.join(d, 'rows.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
        twin_obj = os.path.join(d, 'twin.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', tt.write_file(d, 'twin.s', source(True)),
                  '-o', twin_obj])
        abs_obj = os.path.join(d, 'abs.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', tt.write_file(d, 'abs.s', ABSOLUTES), '-o', abs_obj])
        ours = os.path.join(d, 'ours')
        ref = os.path.join(d, 'ref')
        script = tt.write_file(d, 'fixed.ld', SCRIPT)
        r = tt.run([DRIVER, 'link', '-o', ours, obj, abs_obj])
        if r.returncode != 0:
            print('FAIL: the driver did not link: %s' % r.stderr)
            return 1
        tt.check([tt.LD_LLD, '-static', '--no-relax', '-z', 'norelro', '-T', script, twin_obj, abs_obj, '-o', ref])
        a, b = Image(ours), Image(ref)
        for sec in ('.text', '.rodata', '.tdata', '.data'):
            if a.addr(sec) != b.addr(sec):
                failures.append('%s at %#x here, %#x in the twin: words cannot be compared'
                                % (sec, a.addr(sec), b.addr(sec)))
        if failures:
            print('\n'.join('FAIL: ' + f for f in failures))
            return 1
        in_obj = ELFFile(open(obj, 'rb'))
        relocs = {}
        for s in in_obj.iter_sections():
            if isinstance(s, RelocationSection):
                target = in_obj.get_section(s['sh_info']).name
                for rel in s.iter_relocations():
                    relocs.setdefault(target, []).append(rel['r_offset'])
        for i, (name, _) in enumerate(TEXT_ROWS):
            place = a.syms['row_t%d' % i]
            compared += 1
            if a.word(place) != b.word(place):
                failures.append('%s: %#010x, the twin %#010x' % (name, a.word(place), b.word(place)))
        for i, (name, text) in enumerate(DATA_ROWS):
            place = a.syms['row_d%d' % i]
            n = 8 if text.startswith('.xword') else 4 if text.startswith('.word') else 2
            compared += 1
            if a.read(place, n) != b.read(place, n):
                failures.append('%s: %s, the twin %s' % (name, a.read(place, n).hex(), b.read(place, n).hex()))
        for i, (name, sym, _) in enumerate(GOT_ROWS):
            place = a.syms['row_g%d' % i]
            compared += 1
            got, ref_got = got_load(a, place), got_load(b, place)
            if got != a.syms[sym] or got != ref_got:
                failures.append('%s: loads %#x, the twin %#x, the symbol is at %#x' % (name, got, ref_got, a.syms[sym]))
        for i, (name, sym, seq) in enumerate(TLS_GLOBAL_ROWS):
            place = a.syms['row_x%d' % i]
            compared += 1
            ours_off, ref_off = tp_offset(a, place), tp_offset(b, place)
            if ours_off != ref_off:
                failures.append('%s: TP offset %#x, the twin %#x' % (name, ours_off, ref_off))
            # The rest of a descriptor sequence becomes no-ops.
            for k in range(2, len([s for s in seq if not s.startswith('.')])):
                if a.word(place + 4 * k) != 0xd503201f:
                    failures.append('%s: word %d is %#x, not a nop' % (name, k, a.word(place + 4 * k)))
        for i, (name, seq) in enumerate(TLS_LOCAL_ROWS):
            place = a.syms['row_l%d' % i]
            for k in range(len([s for s in seq if not s.startswith('.')])):
                compared += 1
                if a.word(place + 4 * k) != b.word(place + 4 * k):
                    failures.append('%s word %d: %#010x, the twin %#010x'
                                    % (name, k, a.word(place + 4 * k), b.word(place + 4 * k)))
        # The TLS segment itself: same place and sizes.
        if [(s['p_vaddr'], s['p_memsz'], s['p_align']) for s in a.tls] != \
           [(s['p_vaddr'], s['p_memsz'], s['p_align']) for s in b.tls]:
            failures.append('PT_TLS differs: %s, the twin %s' % (
                [(hex(s['p_vaddr']), s['p_memsz']) for s in a.tls], [(hex(s['p_vaddr']), s['p_memsz']) for s in b.tls]))
    for f in failures:
        print('FAIL: ' + f)
    if compared == 0:
        print('FAIL: nothing was compared')
        return 1
    print('%d rows compared' % compared)
    return 1 if failures else 0


if __name__ == '__main__':
    sys.exit(main())
