"""Hostile section alignments in linker inputs.

An sh_addralign that is not a power of two, or a power above 2^30 (2^31,
2^32, 2^40, 2^58, 2^63), in a .text, .data, non-allocated or .eh_frame
section of an AArch64, x86-64 or i386 object (made by llvm-mc, patched
here) is refused for every output kind (program, -shared, -pie, -r): status
1, one message naming the object, the section and the alignment, and no
output. A compressed section's own alignment (ch_addralign) is bounded the
same way, and so is a common symbol's.

An output that an ELF32 file cannot hold (sections aligned to 2^30 laid past
4 GiB) is refused for i386, ARM and AArch64 ILP32 outputs, as ld.lld refuses
it.

An .eh_frame aligned to 2^30, which is accepted, is laid end to end with
the others as ld.lld lays it: a small section whose FDEs cover both
functions, not one padded to the alignment.

The links run with their output size and memory bounded, so that a
regression fails rather than fills the disk or the memory.
"""
import os
import struct
import sys

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import eh_frames

SOURCE = '''.globl _start
_start: .cfi_startproc
 ret
 .cfi_endproc
.data
d: .quad 1
.section .note.x,"",@progbits
.byte 1
'''
OTHER = '''.globl f
f: .cfi_startproc
 ret
 .cfi_endproc
.section .debug_str,"MS",@progbits,1
''' + ''.join('.asciz "string number %d of a compressed debug section"\n' % i for i in range(40))

ARCHES = [('aarch64', 'aarch64-linux-gnu', []), ('x86-64', 'x86_64-linux-gnu', ['-m', 'elf_x86_64']),
          ('i386', 'i386-linux-gnu', ['-m', 'elf_i386'])]
KINDS = [('program', []), ('shared', ['-shared']), ('pie', ['-pie']), ('relocatable', ['-r'])]
SECTIONS = ['.text', '.data', '.note.x', '.eh_frame']
WIDE = [1 << 31, 1 << 32, 1 << 40, 1 << 58, 1 << 63, 0x83000004]
NARROW = [1 << 31, 0x80000001]  # what an ELF32 header's word holds

def link(args):
    return tt.run_bounded([tt.TARQ] + args)


def patched(src, dst, name, align):
    """A copy of src with the sh_addralign of section name replaced."""
    data = bytearray(open(src, 'rb').read())
    with open(src, 'rb') as f:
        elf = ELFFile(f)
        wide = elf.elfclass == 64
        at = elf['e_shoff'] + elf.get_section_index(name) * elf['e_shentsize'] + (48 if wide else 32)
    struct.pack_into('<Q' if wide else '<I', data, at, align)
    with open(dst, 'wb') as f:
        f.write(data)
    return dst


def compressed_alignment(src, dst, align):
    """A copy of src whose compressed .debug_str claims alignment align."""
    data = bytearray(open(src, 'rb').read())
    with open(src, 'rb') as f:
        elf = ELFFile(f)
        sec = elf.get_section_by_name('.debug_str')
        assert sec['sh_flags'] & 0x800, 'llvm-mc left .debug_str uncompressed'
        wide = elf.elfclass == 64
        struct.pack_into('<Q' if wide else '<I', data, sec['sh_offset'] + (16 if wide else 8), align)
    with open(dst, 'wb') as f:
        f.write(data)
    return dst


def common_alignment(src, dst, align):
    """A copy of src whose common symbol c claims alignment align."""
    data = bytearray(open(src, 'rb').read())
    with open(src, 'rb') as f:
        elf = ELFFile(f)
        wide = elf.elfclass == 64
        symtab = elf.get_section_by_name('.symtab')
        index = next(i for i, sym in enumerate(symtab.iter_symbols()) if sym.name == 'c')
        at = symtab['sh_offset'] + index * symtab['sh_entsize'] + (8 if wide else 4)
    struct.pack_into('<Q' if wide else '<I', data, at, align)
    with open(dst, 'wb') as f:
        f.write(data)
    return dst


failures = []
with tt.tempdir() as d:
    src, other_src = tt.write_file(d, 'a.s', SOURCE), tt.write_file(d, 'b.s', OTHER)
    row = 0
    for arch, triple, emulation in ARCHES:
        a, b = os.path.join(d, arch + '-a.o'), os.path.join(d, arch + '-b.o')
        for source, obj in ((src, a), (other_src, b)):
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '--compress-debug-sections=zlib', source,
                      '-o', obj])
        values = NARROW if arch == 'i386' else WIDE
        cases = [(name, kind, values[(row + i) % len(values)]) for i, (name, kind) in
                 enumerate((n, k) for n in SECTIONS for k in KINDS)]
        row += len(cases)
        # Every value for .text in a program, whatever the cycle gave.
        cases += [('.text', KINDS[0], v) for v in values]
        for name, (kind, options), align in cases:
            case = '%s %s %s %#x' % (arch, name, kind, align)
            bad = patched(a, os.path.join(d, 'bad.o'), name, align)
            out = os.path.join(d, 'out')
            r = link(emulation + options + ['-o', out, bad, b])
            power = align & (align - 1) == 0
            message = "bad.o: section `%s' has alignment %#x, which is %s" % (
                name, align, 'larger than an output can hold' if power else 'not a power of two')
            if (r.returncode, r.stderr.count(message), os.path.exists(out), 'Sanitizer' in r.stderr) != (
                    1, 1, False, False):
                failures.append('%s: status %d, output %s\n%s' % (case, r.returncode, os.path.exists(out),
                                                                    r.stderr[-1500:]))
        # A compressed section's alignment is bounded like a header's.
        for align in (values[0], 0x1000):
            bad = compressed_alignment(b, os.path.join(d, 'badz.o'), align)
            out = os.path.join(d, 'outz')
            r = link(emulation + ['-r', '-o', out, a, bad])
            want_refused = align > 1 << 30
            if (r.returncode, os.path.exists(out), 'Sanitizer' in r.stderr) != (
                    (1, False, False) if want_refused else (0, True, False)):
                failures.append('%s compressed .debug_str aligned %#x: status %d\n%s' % (
                    arch, align, r.returncode, r.stderr[-1500:]))

        # An .eh_frame aligned to 2^30 is accepted and laid out small.
        big = patched(b, os.path.join(d, arch + '-eh.o'), '.eh_frame', 1 << 30)
        for kind, options in KINDS:
            case = '%s .eh_frame 2^30 %s' % (arch, kind)
            out = os.path.join(d, 'eh-' + kind)
            r = link(emulation + options + ['-o', out, a, big])
            if r.returncode != 0 or r.stderr:
                failures.append('%s: status %d\n%s' % (case, r.returncode, r.stderr[-1500:]))
                continue
            _, size = eh_frames.section(out, '.eh_frame')
            _, fdes, _ = eh_frames.frames(out)
            got = (size < 0x100, os.path.getsize(out) < 0x10000, len(fdes))
            if kind != 'relocatable':
                starts = sorted(pc for pc, _ in fdes)
                got += (starts == sorted([tt.symbol_address(out, '_start'), tt.symbol_address(out, 'f')]),)
                twin = os.path.join(d, 'twin-' + kind)
                tt.check([tt.LD_LLD] + options + ['-o', twin, a, big])
                got += (len(eh_frames.frames(twin)[1]),)
            want = (True, True, 2) + (() if kind == 'relocatable' else (True, 2))
            if got != want:
                failures.append('%s: %s, want %s (.eh_frame %#x bytes)' % (case, got, want, size))

    # A common symbol's alignment (its value) has the same bound.
    for arch, triple, emulation in ARCHES:
        common_src = tt.write_file(d, 'common.s', '.globl _start\n_start: nop\n.comm c, 1, 16\n')
        common = os.path.join(d, 'common.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, common_src, '-o', common])
        for align in (1 << 31, 1 << 30):
            bad = common_alignment(common, os.path.join(d, 'badc.o'), align)
            for kind, options in KINDS:
                out = os.path.join(d, 'outc')
                r = link(emulation + options + ['-o', out, bad])
                refused = align > 1 << 30
                said = r.stderr.count("badc.o: alignment of common symbol `c' is too large")
                if (r.returncode, said, os.path.exists(out), 'Sanitizer' in r.stderr) != (
                        (1, 1, False, False) if refused else (0, 0, True, False)):
                    failures.append('%s common aligned %#x, %s: status %d\n%s' % (
                        arch, align, kind, r.returncode, r.stderr[-1500:]))
                if os.path.exists(out):
                    os.unlink(out)

    # An output past what its class holds: five non-allocated sections
    # aligned to 2^30 (accepted) lay an ELF32 file out past 4 GiB. Every
    # ELF32 target refuses that before anything is written, as ld.lld does,
    # rather than write wrapped offsets.
    BIG = ''.join('.section .big%d,"",%%progbits\n.byte %d\n' % (i, i) for i in range(5))
    for arch, triple, emulation in [('i386', 'i386-linux-gnu', ['-m', 'elf_i386']),
                                    ('arm', 'armv7a-linux-gnueabihf', ['-m', 'armelf_linux_eabi']),
                                    ('aarch64 ILP32', 'aarch64-linux-gnu_ilp32', ['-m', 'aarch64linux32'])]:
        small = os.path.join(d, 'small.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'big.s', '.globl _start\n_start: nop\n' + BIG),
                  '-o', small])
        big = small
        for i in range(5):
            big = patched(big, os.path.join(d, 'big%d.o' % i), '.big%d' % i, 1 << 30)
        for kind, options in [KINDS[0], KINDS[1], KINDS[3]]:
            case = '%s %s with sections past 4 GiB' % (arch, kind)
            out = os.path.join(d, 'big-out')
            r = link(emulation + options + ['-o', out, big])
            message = 'output file too large for ELF32'
            if (r.returncode, r.stderr.count(message), os.path.exists(out), 'Sanitizer' in r.stderr) != (
                    1, 1, False, False):
                failures.append('%s: status %d, output %s\n%s' % (case, r.returncode, os.path.exists(out),
                                                                    r.stderr[-1500:]))
            if arch != 'aarch64 ILP32':
                ref = tt.run_bounded([tt.LD_LLD] + options + ['-o', out, big])
                if ref.returncode == 0 or 'output file too large' not in ref.stderr:
                    failures.append('%s: ld.lld took it (%d) %s' % (case, ref.returncode, ref.stderr[-500:]))
                if os.path.exists(out):
                    os.unlink(out)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('hostile alignments ok')
