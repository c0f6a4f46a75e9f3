#!/usr/bin/env python3
"""Unwind tables in position-independent output: absolute addresses in
.eh_frame would need run-time relocations in a read-only section, so the
linker rewrites them pc-relative.

- A CIE "zR" with an absolute FDE encoding: the encoding becomes pc-relative
  sdata8 (0x1c), the FDE's address is rewritten, .eh_frame_hdr keeps its
  search table.
- A CIE with an empty augmentation: it gains "zR" with data 0x1c, each of its
  FDEs an empty augmentation, and an absolute DW_CFA_set_loc operand becomes
  pc-relative.
- A C++ program whose CIEs name a local personality routine and LSDAs with
  absolute pointers: both become pc-relative, the program throws and catches
  across frames under qemu as its ld.lld twin does.

In each case no dynamic relocation lands in .eh_frame (nor is one left
empty, nor a text relocation announced), and llvm-dwarfdump
reads the addresses the symbols have.  A static link leaves the absolute
encodings alone."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp
from eh_frames import LLVM_DWARFDUMP, section

START = '.text\n.globl _start\n.type _start,%function\n_start:\n  mov x0, #0\n  nop\n  mov x8, #93\n  svc #0\n'

ABS_ZR = START + '''
.section .eh_frame,"a",%progbits
cie:
  .word cie_end - cie - 4
  .word 0
  .byte 1
  .asciz "zR"
  .uleb128 4
  .sleb128 -8
  .byte 30
  .uleb128 1
  .byte 0x00
  .byte 0x0c, 31, 0
  .p2align 2
cie_end:
fde:
  .word fde_end - fde - 4
  .word fde + 4 - cie
  .quad _start
  .quad 16
  .uleb128 0
  .byte 0x0e, 16
  .p2align 2
fde_end:
  .word 0
'''

# The operand of DW_CFA_set_loc is _start + 8.
EMPTY_AUG = START + '''
.section .eh_frame,"a",%progbits
cie:
  .word cie_end - cie - 4
  .word 0
  .byte 1
  .asciz ""
  .uleb128 4
  .sleb128 -8
  .byte 30
  .byte 0x0c, 31, 0
  .p2align 2
cie_end:
fde:
  .word fde_end - fde - 4
  .word fde + 4 - cie
  .quad _start
  .quad 16
  .byte 0x01
  .quad _start + 8
  .byte 0x0e, 16
  .p2align 2
fde_end:
  .word 0
'''

CXX = r'''
#include <cstdio>
#include <stdexcept>
__attribute__((noinline)) int thrower(int x) { if (x > 2) throw std::runtime_error("boom"); return x; }
__attribute__((noinline)) int middle(int x) {
  try { return thrower(x) + 1; } catch (const std::logic_error &) { return -2; }
}
int main(int argc, char **) {
  try { std::printf("%d\n", middle(argc)); middle(argc + 5); }
  catch (const std::exception &e) { std::printf("caught %s\n", e.what()); return 7; }
  return 0;
}
'''


def records(path):
    """The CIEs and FDEs llvm-dwarfdump reads: [dict(kind, offset, ...)]."""
    out = tt.check([LLVM_DWARFDUMP, '--eh-frame', path]).stdout
    recs = []
    for line in out.splitlines():
        m = re.match(r'([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ (CIE|FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.)', line)
        if m:
            rec = {'kind': m.group(2)[:3], 'offset': int(m.group(1), 16)}
            if m.group(3):
                rec['cie'], rec['pc'] = int(m.group(3), 16), int(m.group(4), 16)
            recs.append(rec)
            continue
        m = re.match(r'\s+(Augmentation|Augmentation data|Personality Address|LSDA Address|DW_CFA_set_loc):\s*(.*)$',
                     line)
        if m and recs:
            recs[-1].setdefault(m.group(1), []).append(m.group(2).strip().strip('"'))
    return recs


def eh_frame_relocs(path):
    """Dynamic relocations whose place lies in .eh_frame."""
    start, size = section(path, '.eh_frame')
    found = []
    for line in tt.check([tt.LLVM_READELF, '-r', '-W', path]).stdout.splitlines():
        m = re.match(r'([0-9a-f]{16})\s+[0-9a-f]{16}\s+(R_\w+)', line)
        if m and start <= int(m.group(1), 16) < start + size:
            found.append(line.strip())
    return found


def leftovers(path):
    """What the converted pointers must not leave behind: a text relocation
    announced, empty relocation records."""
    out = tt.check([tt.LLVM_READELF, '-d', '-r', '-W', path]).stdout
    return re.findall(r'\(TEXTREL\)|R_AARCH64_NONE', out)


def table(path):
    out = tt.check([tt.LLVM_READELF, '--unwind', path]).stdout
    return [(int(a, 16), int(b, 16)) for a, b in
            re.findall(r'initial_location: (0x[0-9a-f]+)\s+address: (0x[0-9a-f]+)', out)]


def link(d, name, source, options):
    src = tt.write_file(d, name + '.s', source)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
    out = os.path.join(d, name + '-' + options[0].strip('-'))
    r = tt.run([tt.TARQ] + options + ['--eh-frame-hdr', obj, '-o', out])
    assert r.returncode == 0 and r.stderr == '', (name, options, r.stderr)
    return out


with tt.tempdir() as d:
    # (row, source, options, CIE augmentation, its data, FDE has a set_loc)
    rows = [
        ('absolute zR, -pie', ABS_ZR, ['-pie'], 'zR', '1C', False),
        ('absolute zR, -shared', ABS_ZR, ['-shared'], 'zR', '1C', False),
        ('empty augmentation, -pie', EMPTY_AUG, ['-pie'], 'zR', '1C', True),
        ('empty augmentation, -shared', EMPTY_AUG, ['-shared'], 'zR', '1C', True),
        ('absolute zR, static', ABS_ZR, ['-static'], 'zR', '00', False),
        ('empty augmentation, static', EMPTY_AUG, ['-static'], '', None, True),
    ]
    for name, source, options, aug, data, set_loc in rows:
        out = link(d, 'eh%d' % rows.index((name, source, options, aug, data, set_loc)), source, options)
        start = tt.symbol_address(out, '_start')
        recs = records(out)
        cies = [r for r in recs if r['kind'] == 'CIE']
        fdes = [r for r in recs if r['kind'] == 'FDE']
        assert len(cies) == 1 and len(fdes) == 1, (name, recs)
        assert cies[0].get('Augmentation') == [aug], (name, cies[0])
        assert cies[0].get('Augmentation data') == ([data] if data else None), (name, cies[0])
        assert fdes[0]['pc'] == start, (name, hex(fdes[0]['pc']), hex(start))
        assert eh_frame_relocs(out) == [], (name, eh_frame_relocs(out))
        assert leftovers(out) == [], (name, leftovers(out))
        eh_addr, _ = section(out, '.eh_frame')
        assert table(out) == [(start, eh_addr + fdes[0]['offset'])], (name, table(out))
        if set_loc:
            # llvm-dwarfdump prints the operand as stored: pc-relative in
            # position-independent output (relative to the operand itself,
            # at the end of the FDE's fixed fields and one augmentation
            # byte), absolute in a static link.
            (value,) = fdes[0]['DW_CFA_set_loc']
            value = int(value, 16)
            if data is None:
                assert value == start + 8, (name, hex(value))
            else:
                operand = eh_addr + fdes[0]['offset'] + 8 + 16 + 1 + 1
                assert (operand + value) % (1 << 64) == start + 8, (name, hex(value), hex(operand))
        if options[0] == '-pie':
            r = tt.run([tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), out])
            assert r.returncode == 0, (name, r.returncode, r.stderr)

    # C++: absolute LSDA pointers and a local personality routine that
    # hands over to the C++ one.
    src = tt.write_file(d, 'ex.cc', CXX)
    asm = os.path.join(d, 'ex.s')
    tt.check([lp.CLANGXX, '--target=aarch64-linux-gnu', '-O1', '-fPIE', '-S', src, '-o', asm])
    text = open(asm).read()
    assert '.cfi_personality 156, DW.ref.__gxx_personality_v0' in text and '.cfi_lsda 28,' in text, text[:2000]
    text = text.replace('.cfi_personality 156, DW.ref.__gxx_personality_v0', '.cfi_personality 0, local_personality')
    text = text.replace('.cfi_lsda 28,', '.cfi_lsda 0,')
    text += '\t.text\n\t.p2align 2\n\t.type local_personality,%function\nlocal_personality:\n\tb __gxx_personality_v0\n'
    asm = tt.write_file(d, 'exabs.s', text)
    obj = os.path.join(d, 'exabs.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', asm, '-o', obj])
    relocs = tt.check([tt.LLVM_READELF, '-r', obj]).stdout.split("'.rela.eh_frame'")[1]
    assert relocs.count('R_AARCH64_ABS64') == 4, relocs  # the personality and three LSDAs
    # ld.lld refuses the absolute pointers: its twin links the compiler's
    # pc-relative original.
    pcrel_obj = os.path.join(d, 'ex.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', os.path.join(d, 'ex.s'), '-o', pcrel_obj])
    prog = lp.Program('exabs', 'c++', [], args=[])
    ours, twin = os.path.join(d, 'exabs'), os.path.join(d, 'exabs-lld')
    for linker, obj_used, out in (('lld', pcrel_obj, twin), (tt.TARQ, obj, ours)):
        r = lp.driver_link(prog, [obj_used], out, linker, ['-pie'])
        assert r.returncode == 0, (linker, r.stderr[-2000:])
    want, got = lp.run_dynamic(twin, prog), lp.run_dynamic(ours, prog)
    assert want.stdout == '2\ncaught boom\n' and want.returncode == 7, (want.stdout, want.returncode, want.stderr)
    assert (got.stdout, got.returncode) == (want.stdout, want.returncode), (got.stdout, got.returncode, got.stderr)
    assert eh_frame_relocs(ours) == [], eh_frame_relocs(ours)
    assert leftovers(ours) == [], leftovers(ours)
    personality = tt.symbol_address(ours, 'local_personality')
    tables = sorted(tt.symbol_address(ours, 'GCC_except_table%d' % i) for i in range(3))
    recs = records(ours)
    zplr = [r for r in recs if r['kind'] == 'CIE' and r.get('Augmentation') == ['zPLR']]
    assert len(zplr) == 1, recs
    # Personality encoding, pointer, LSDA encoding, FDE encoding.
    assert zplr[0]['Augmentation data'][0].split()[0] == '1C', zplr[0]
    assert zplr[0]['Augmentation data'][0].split()[-2:] == ['1C', '1B'], zplr[0]
    assert zplr[0]['Personality Address'] == ['%016x' % personality], (zplr[0], hex(personality))
    lsdas = sorted(int(r['LSDA Address'][0], 16) for r in recs if r.get('cie') == zplr[0]['offset'])
    assert lsdas == tables, ([hex(a) for a in lsdas], [hex(a) for a in tables])
# On every target: two FDEs with absolute addresses, one of a hidden
# function the entry jumps to, one of a local function in a section of its
# own that --gc-sections drops.  Each pointer the edit makes pc-relative, and each
# that goes with its FDE, gives back the dynamic relocation slot the sizing
# reserved for it: no record is left empty, none lands in .eh_frame, no
# text relocation is announced, and the FDEs that stay give the functions'
# addresses.  (target, triple, emulation, pointer, return address register,
# return, jump, .eh_frame's section type)
TARGETS = [
    ('x86-64', 'x86_64-linux-gnu', 'elf_x86_64', '.quad', 16, 'ret', 'jmp', '@unwind'),
    ('i386', 'i386-linux-gnu', 'elf_i386', '.long', 8, 'ret', 'jmp', '@progbits'),
    ('AArch64', 'aarch64-linux-gnu', 'aarch64linux', '.quad', 30, 'ret', 'b', '%progbits'),
    ('ARM', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', '.long', 14, 'bx lr', 'b', '%progbits'),
]
TWO_FDES = '''.text
.globl _start
_start: %(jump)s f1
.section .text.f1,"ax",%%progbits
.globl f1
.hidden f1
f1: %(ret)s
f1_end:
.section .text.f2,"ax",%%progbits
f2: %(ret)s
f2_end:
.section .eh_frame,"a",%(type)s
cie: .long cie_end - cie_id
cie_id: .long 0
.byte 1
.asciz "zR"
.uleb128 1
.sleb128 -4
.uleb128 %(ra)d
.uleb128 1
.byte 0
.balign 4, 0
cie_end:
''' + ''.join('''fde_%(f)s: .long fde_%(f)s_end - fde_%(f)s_id
fde_%(f)s_id: .long fde_%(f)s_id - cie
%%(word)s %(f)s
%%(word)s %(f)s_end - %(f)s
.uleb128 0
.balign 4, 0
fde_%(f)s_end:
''' % {'f': f} for f in ('f1', 'f2')) + '.long 0\n'


def eh_frame_leftovers(tag, out):
    """A dynamic relocation in OUT's .eh_frame, or a text relocation
    announced."""
    failures = []
    eh_addr, eh_size = section(out, '.eh_frame')
    inside = [rec for rec in tt.relocation_records(out)
              if rec[0] != '.rela.plt' and eh_addr <= rec[1] < eh_addr + eh_size]
    if inside:
        failures.append('%s: dynamic relocations in .eh_frame: %s' % (tag, inside))
    if '(TEXTREL)' in tt.check([tt.LLVM_READELF, '-d', out]).stdout:
        failures.append('%s: a text relocation announced' % tag)
    return failures


def given_back(d):
    failures = []
    for name, triple, emulation, word, ra, ret, jump, kind in TARGETS:
        obj = os.path.join(d, 'two-%s.o' % emulation)
        src = tt.write_file(d, 'two-%s.s' % emulation,
                            TWO_FDES % {'ret': ret, 'jump': jump, 'type': kind, 'ra': ra, 'word': word})
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
        for options in (['-pie'], ['-shared'], ['-pie', '--gc-sections'], ['-shared', '--gc-sections']):
            tag = '%s %s' % (name, ' '.join(options))
            out, faults = lp.sound_link(tag, ['-m', emulation, '--eh-frame-hdr'] + options + [obj], d)
            failures += faults
            if out is None:
                continue
            failures += eh_frame_leftovers(tag, out)
            want = [tt.symbol_address(out, 'f1')]
            if '--gc-sections' not in options:
                want.append(tt.symbol_address(out, 'f2'))
            got = [rec['pc'] for rec in records(out) if rec['kind'] == 'FDE']
            if got != want:
                failures.append('%s: FDEs at %s, want %s' % (tag, [hex(a) for a in got], [hex(a) for a in want]))
    return failures


# The same two FDEs with f2 an indirect function, local, hidden or global:
# an absolute pointer to it in .eh_frame.  The edit makes it pc-relative to
# the function's address, its PLT entry, as a position-dependent link writes
# it (or, for a library's global f2, which the loader may take from
# elsewhere, f2's own code); with --gc-sections the FDE goes with f2's section, and so do f2's PLT
# entry and the loader's call of its resolver.  No record is left empty, none
# lands in .eh_frame, none calls a resolver outside the code.  (Without
# --eh-frame-hdr: the x86 PLT's own FDE covers f2's entry, which the table's
# overlap check refuses.)
IFUNC_BINDINGS = {
    'local': '',
    'hidden': '.globl f2\n.hidden f2\n',
    'global': '.globl f2\n',
}


def resolvers(path):
    """The resolver addresses of PATH's IRELATIVE records: the addend, or
    the word at the place in a REL section."""
    from elftools.elf.elffile import ELFFile
    found = []
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        for s in elf.iter_sections():
            if s['sh_type'] not in ('SHT_REL', 'SHT_RELA') or not s['sh_flags'] & 2:
                continue
            for r in s.iter_relocations():
                if r['r_info_type'] not in (37, 42, 408, 160):  # x86-64, i386, AArch64, ARM
                    continue
                if r.is_RELA():
                    found.append(r['r_addend'])
                    continue
                word = None
                for seg in elf.iter_segments():
                    if seg['p_type'] == 'PT_LOAD' and seg['p_vaddr'] <= r['r_offset'] < seg['p_vaddr'] + seg['p_filesz']:
                        data = seg.data()[r['r_offset'] - seg['p_vaddr']:][:4]
                        word = int.from_bytes(data, 'little')
                found.append(word)
    return found


def optional_section(path, name):
    try:
        return section(path, name)
    except AssertionError:
        return 0, 0


def code_ranges(path):
    from elftools.elf.elffile import ELFFile
    with open(path, 'rb') as f:
        return [(s['sh_addr'], s['sh_addr'] + s['sh_size']) for s in ELFFile(f).iter_sections()
                if s['sh_flags'] & 4 and s['sh_size']]


def ifunc_pointers(d):
    failures = []
    for name, triple, emulation, word, ra, ret, jump, kind in TARGETS:
        text = TWO_FDES % {'ret': ret, 'jump': jump, 'type': kind, 'ra': ra, 'word': word}
        for binding, lines in IFUNC_BINDINGS.items():
            stem = 'ifunc-%s-%s' % (binding, emulation)
            src = tt.write_file(d, stem + '.s', text.replace(
                'f2: %s\n' % ret, '%sf2: %s\n.type f2, %%gnu_indirect_function\n' % (lines, ret)))
            obj = os.path.join(d, stem + '.o')
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
            for options in (['-pie'], ['-shared'], ['-pie', '--gc-sections'], ['-shared', '--gc-sections']):
                tag = '%s IFUNC, %s %s' % (binding, name, ' '.join(options))
                out = os.path.join(d, '%s-%s' % (stem, '-'.join(o.strip('-') for o in options)))
                r = tt.run_bounded([tt.TARQ, '-m', emulation] + options + [obj, '-o', out])
                # The edit takes the text relocations of the FDE's pointer to
                # the indirect function back: no DT_TEXTREL, nor a warning
                # about one.
                if r.returncode != 0 or r.stderr.strip():
                    failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-1500:]))
                    continue
                if 'TEXTREL' in tt.check([tt.LLVM_READELF, '-d', out]).stdout:
                    failures.append('%s: DT_TEXTREL left' % tag)
                failures += ['%s: %s' % (tag, f) for f in lp.dynamic_relocation_faults(out)]
                failures += eh_frame_leftovers(tag, out)
                code = code_ranges(out)
                wild = [a for a in resolvers(out) if a is None or not any(lo <= a < hi for lo, hi in code)]
                if wild:
                    failures.append('%s: resolvers outside the code: %s' % (tag, wild))
                got = [rec['pc'] for rec in records(out) if rec['kind'] == 'FDE']
                plts = [(a, a + n) for a, n in (optional_section(out, p) for p in ('.plt', '.iplt')) if n]
                # A library's global f2 is a root of the collection.
                f2_gone = '--gc-sections' in options and not (binding == 'global' and '-shared' in options)
                if not got or got[0] != tt.symbol_address(out, 'f1'):
                    failures.append('%s: FDEs at %s, f1 at %#x' % (tag, [hex(a) for a in got],
                                                                   tt.symbol_address(out, 'f1')))
                elif f2_gone:
                    if got[1:] or plts:
                        failures.append('%s: f2 kept: FDEs %s, PLT %s' % (tag, [hex(a) for a in got], plts))
                elif len(got) < 2 or not (any(lo <= got[1] < hi for lo, hi in plts) or
                                          (binding == 'global' and got[1] == tt.symbol_address(out, 'f2'))):
                    failures.append('%s: f2\'s FDE at %s, not in a PLT %s' % (tag, [hex(a) for a in got[1:]], plts))
    return failures


with tt.tempdir() as d:
    failures = given_back(d) + ifunc_pointers(d)
    assert not failures, '\n'.join(failures)

print('eh_frame in position-independent output ok')
