#!/usr/bin/env python3
"""The PLT words tarq writes for x86-64 and i386, read back with
llvm-objdump -d: PLT0, the lazy entries, the .plt.sec entries of the IBT
form ("-z ibt") and the .plt.got entry of a function that is both called
and loaded from the GOT, in position-dependent and PIE links.  The
expected bytes are built here from the instruction templates and the
output's own section addresses and relocations: every displacement must
reach the .got.plt slot of its JUMP_SLOT relocation (or the GOT word of
its GLOB_DAT one), every push the entry's relocation, every branch PLT0.
The library names the entries "name@plt" after those relocations, as
llvm-objdump labels the plain ones; cut and lying copies of an output end
cleanly.  The PLT's unwind record stays whole before an input whose
.eh_frame is aligned to 256 or 4096 bytes.  Each program also runs natively."""
import os
from concurrent.futures import ThreadPoolExecutor
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')
LLVM_DWARFDUMP = tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump')

# getenv is jumped to through its GOT word from hand-written code and called
# through the PLT from main, so it gets a .plt.got entry; puts and exit
# get lazy entries.  (clang's -fno-plt makes no GOT call for i386.)
VIA_GOT = {
    'x86_64': '''
        .text
        .globl via_got
via_got:
        jmp *getenv@GOTPCREL(%rip)
''',
    'i386': '''
        .text
        .globl via_got
via_got:
        call 1f
1:      popl %ecx
        addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ecx
        jmp *getenv@GOT(%ecx)
''',
}
MAIN = r'''
#include <stdio.h>
#include <stdlib.h>
char *via_got(const char *);
int main(int argc, char **argv) {
  puts("plt");
  if (argc > 5) exit(1);
  return (via_got("X86_PLT_UNSET") == 0) + (getenv("X86_PLT_UNSET") == 0) * 6;
}
'''


def h(text):
    return bytes.fromhex(text)


def s32(v):
    return struct.pack('<i', v if v < 2 ** 31 else v - 2 ** 32)


def u32(v):
    return struct.pack('<I', v & 0xffffffff)


# The templates, field by field.  Each function gets the entry's address
# and the values it needs and returns the entry's bytes.
def x86_64_plt0(plt, gotplt, ibt):
    if ibt:  # push GOT+8(%rip); bnd jmp *GOT+16(%rip); nopl (%rax)
        return h('ff35') + s32(gotplt + 8 - (plt + 6)) + h('f2ff25') + s32(gotplt + 16 - (plt + 13)) + h('0f1f00')
    return h('ff35') + s32(gotplt + 8 - (plt + 6)) + h('ff25') + s32(gotplt + 16 - (plt + 12)) + h('0f1f4000')


def x86_64_entry(at, plt, index, slot, ibt):
    if ibt:  # endbr64; push index; bnd jmp PLT0; nop
        return h('f30f1efa68') + u32(index) + h('f2e9') + s32(plt - (at + 15)) + h('90')
    return h('ff25') + s32(slot - (at + 6)) + h('68') + u32(index) + h('e9') + s32(plt - (at + 16))


def x86_64_second(at, slot, ibt):  # endbr64; bnd jmp *slot(%rip); nopl 0(%rax,%rax)
    return h('f30f1efaf2ff25') + s32(slot - (at + 11)) + h('0f1f440000')


def x86_64_plt_got(at, got, ibt):
    if ibt:
        return x86_64_second(at, got, ibt)
    return h('ff25') + s32(got - (at + 6)) + h('6690')


def i386_plt0(plt, gotplt, ibt, pic):
    if pic:  # push 4(%ebx); jmp *8(%ebx)
        head = h('ffb304000000ffa308000000')
    else:
        head = h('ff35') + u32(gotplt + 4) + h('ff25') + u32(gotplt + 8)
    return head + (h('0f1f4000') if ibt else h('00000000'))


def i386_entry(at, plt, index, slot, gotplt, ibt, pic):
    if ibt:  # endbr32; push offset; jmp PLT0; xchg %ax,%ax
        return h('f30f1efb68') + u32(index * 8) + h('e9') + s32(plt - (at + 14)) + h('6690')
    jump = h('ffa3') + u32(slot - gotplt) if pic else h('ff25') + u32(slot)
    return jump + h('68') + u32(index * 8) + h('e9') + s32(plt - (at + 16))


def i386_second(at, slot, gotplt, pic):
    jump = h('f30f1efbffa3') + u32(slot - gotplt) if pic else h('f30f1efbff25') + u32(slot)
    return jump + h('660f1f440000')


def i386_plt_got(at, got, gotplt, ibt, pic):
    if ibt:
        return i386_second(at, got, gotplt, pic)
    return (h('ffa3') + u32(got - gotplt) if pic else h('ff25') + u32(got)) + h('6690')


# The PLT unwind records: the CIE, then the FDE with its CIE pointer,
# PC-relative start and range left to the caller.  The lazy FDEs describe
# the pushes of PLT0 and of an entry; their expression's literal is where
# in an entry the push has happened (11 plain, 10 x86-64 IBT, 9 i386 IBT).
CIE = {
    'x86_64': h('14000000 00000000 017a5200 01781001 1b0c0708 90010000'.replace(' ', '')),
    'i386': h('14000000 00000000 017a5200 017c0801 1b0c0404 88010000'.replace(' ', '')),
}


def lazy_fde(target, ibt):
    lit = 0x30 + (11 if not ibt else 10 if target == 'x86_64' else 9)
    if target == 'x86_64':
        ops = h('000e10460e184a0f0b770880003f1a') + bytes([lit]) + h('2a332422')
    else:
        ops = h('000e08460e0c4a0f0b740478003f1a') + bytes([lit]) + h('2a322422')
    return ops


def fde(body, at, eh_addr, cie_at, start, size):
    """The FDE at AT of .eh_frame for [START, START+SIZE) up to the end of
    its instructions: the template's padding is the editor's to trim."""
    return u32(0) + u32(at + 4 - cie_at) + s32(start - (eh_addr + at + 8)) + u32(size) + body


def section_bytes(path, name):
    out = tt.check([tt.LLVM_READELF, '-x', name, path]).stdout
    # Each row: the address, four words of hex in 35 columns, the text.
    return b''.join(bytes.fromhex(''.join(line.split(' ', 1)[1][:35].split()))
                    for line in out.splitlines() if line.startswith('0x'))


def check_unwind(exe, tag, target, ibt, secs):
    """Each PLT section is covered by exactly one FDE whose bytes are the
    template's with its start and range patched, and .eh_frame_hdr's
    sorted table leads to it."""
    problems = []
    frames = tt.check([LLVM_DWARFDUMP, '--eh-frame', exe]).stdout
    fdes = {(int(lo, 16), int(hi, 16)): (int(at, 16), int(cie, 16)) for at, cie, lo, hi in re.findall(
        r'^([0-9a-f]+) [0-9a-f]+ [0-9a-f]+ FDE cie=([0-9a-f]+) pc=([0-9a-f]+)\.\.\.([0-9a-f]+)', frames, re.M)}
    eh_addr, eh_size = secs['.eh_frame']
    data = section_bytes(exe, '.eh_frame')
    if len(data) != eh_size:
        return ['%s: .eh_frame read back as %d bytes, not %d' % (tag, len(data), eh_size)]
    hdr = tt.check([tt.LLVM_READELF, '-u', exe]).stdout
    table = [(int(a, 16), int(b, 16)) for a, b in re.findall(
        r'initial_location: 0x([0-9a-f]+)\s+address: 0x([0-9a-f]+)', hdr)]
    if not table or table != sorted(table):
        problems.append('%s: .eh_frame_hdr table empty or unsorted: %s' % (tag, table))
    # (section, FDE body up to its instructions' end, template length field)
    plts = [('.plt', lazy_fde(target, ibt), 0x24)]
    plts += [(name, bytes(1), 0x14 if target == 'x86_64' else 0x10) for name in ('.plt.sec', '.plt.got')
             if name in secs]
    for name, body, nominal in plts:
        start, size = secs[name]
        if (start, start + size) not in fdes:
            problems.append('%s: no FDE covers %s [%#x, %#x): %s' % (tag, name, start, start + size, sorted(fdes)))
            continue
        at, cie_at = fdes[(start, start + size)]
        want = fde(body, at, eh_addr, cie_at, start, size)
        length = int.from_bytes(data[at:at + 4], 'little')
        have = data[at:at + 4 + length]
        if (not len(want) - 4 <= length <= nominal or have[4:len(want)] != want[4:] or
                have[len(want):] != bytes(len(have) - len(want))):
            problems.append('%s: FDE of %s\n  have %s\n  want %s' % (tag, name, have.hex(' '), want.hex(' ')))
        if data[cie_at:cie_at + len(CIE[target])] != CIE[target]:
            problems.append('%s: CIE of %s: %s' % (tag, name, data[cie_at:cie_at + 24].hex(' ')))
        if (start, eh_addr + at) not in table:
            problems.append('%s: .eh_frame_hdr has no row for %s at %#x' % (tag, name, start))
    return problems


# (target, PIE, -z ibt)
ROWS = [(t, pie, ibt) for t in ('x86_64', 'i386') for pie in (False, True) for ibt in (False, True)]


def sections(path):
    out = tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout
    found = {}
    for m in re.finditer(r'\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)', out):
        found[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return found


def relocations(path):
    """(JUMP_SLOT offsets in table order, {symbol: GLOB_DAT offset})."""
    out = tt.check([tt.LLVM_READELF, '-r', '-W', path]).stdout
    slots, words = [], {}
    for m in re.finditer(r'^([0-9a-f]+)\s+[0-9a-f]+\s+R_(?:X86_64|386)_(JUMP_SLOT|GLOB_DAT)\s+[0-9a-f]+\s+(\w+)',
                         out, re.M):
        if m.group(2) == 'JUMP_SLOT':
            slots.append((int(m.group(1), 16), m.group(3)))
        else:
            words[m.group(3)] = int(m.group(1), 16)
    return slots, words


def llvm_objdump_bytes(path, section):
    out = tt.check([tt.LLVM_OBJDUMP, '-d', '--section=' + section, path]).stdout
    data = b''
    for m in re.finditer(r'^\s*[0-9a-f]+:\s((?:[0-9a-f]{2} )+)', out, re.M):
        data += bytes.fromhex(m.group(1).replace(' ', ''))
    return data


def check_row(d, target, pie, ibt):
    tag = '%s-%s%s' % (target, 'pie' if pie else 'pde', '-ibt' if ibt else '')
    triple = '--target=' + lp.TARGETS[target].triple
    code = ['-fPIE'] if pie else ['-fno-pic', '-fno-pie']
    cflags = ['-O1'] + code + lp.TARGETS[target].cflags
    via = os.path.join(d, 'via-%s.o' % tag)
    via_s = tt.write_file(d, 'via-%s.s' % target, VIA_GOT[target])
    tt.compile_cached([tt.CLANG, triple, '-c', via_s, '-o', via], via_s, via)
    # The IBT and plain rows link the same objects: compiled once each.
    main_c = tt.write_file(d, 'main.c', MAIN)
    main_o = os.path.join(d, 'main-%s.o' % tag)
    tt.compile_cached([tt.CLANG, triple, '-c', main_c, '-o', main_o] + cflags, main_c, main_o)
    exe = os.path.join(d, 'plt-' + tag)
    options = ['-pie' if pie else '-no-pie'] + (['-Wl,-z,ibt'] if ibt else [])
    r = tt.run_driver_link([tt.CLANG, triple, '-fuse-ld=' + os.path.abspath(tt.TARQ), main_o, via,
                            '-o', exe] + cflags + options, [main_o, via, exe] + tt.wl_paths(options), errors='replace')
    if r.returncode != 0:
        return ['%s: link failed: %s' % (tag, r.stderr[-2000:])]
    problems = []
    got = lp.run_dynamic(exe, lp.Program('plt', 'c', []), target=target)
    if (got.stdout, got.returncode) != ('plt\n', 7):
        problems.append('%s: runs with status %d: %s%s' % (tag, got.returncode, got.stdout, got.stderr[-500:]))

    secs = sections(exe)
    slots, words = relocations(exe)
    plt, _ = secs['.plt']
    gotplt, _ = secs['.got.plt']
    width = 8 if target == 'x86_64' else 4
    names = [name for _, name in slots]
    # A position-dependent i386 call is an R_386_PC32, which asks for one
    # address for the function everywhere: getenv keeps its lazy entry.
    plt_got = target == 'x86_64' or pie
    if 'puts' not in names or ('getenv' in names) == plt_got:
        problems.append('%s: PLT relocations %s: want puts, and getenv %s' % (
            tag, names, 'only in .plt.got' if plt_got else 'too'))
    expected = {}
    if target == 'x86_64':
        expected['.plt'] = x86_64_plt0(plt, gotplt, ibt)
    else:
        expected['.plt'] = i386_plt0(plt, gotplt, ibt, pie)
    second = b''
    for index, (slot, name) in enumerate(slots):
        if slot != gotplt + (index + 3) * width:
            problems.append('%s: %s: JUMP_SLOT at %#x, want .got.plt slot %d' % (tag, name, slot, index + 3))
        at = plt + 16 * (index + 1)
        if target == 'x86_64':
            expected['.plt'] += x86_64_entry(at, plt, index, slot, ibt)
        else:
            expected['.plt'] += i386_entry(at, plt, index, slot, gotplt, ibt, pie)
        if ibt:
            sec = secs['.plt.sec'][0] + 16 * index
            second += x86_64_second(sec, slot, ibt) if target == 'x86_64' else i386_second(sec, slot, gotplt, pie)
    if ibt:
        expected['.plt.sec'] = second
    elif '.plt.sec' in secs:
        problems.append('%s: a .plt.sec without -z ibt' % tag)
    # Each .plt.got entry jumps through the GOT word of one GLOB_DAT
    # relocation: which one is read off by matching the templates.
    plt_got_names = []
    if '.plt.got' in secs:
        entry = 16 if ibt else 8
        at = secs['.plt.got'][0]
        data = llvm_objdump_bytes(exe, '.plt.got')
        for o in range(0, len(data), entry):
            for name, word in words.items():
                want = (x86_64_plt_got(at + o, word, ibt) if target == 'x86_64' else
                        i386_plt_got(at + o, word, gotplt, ibt, pie))
                if data[o:o + entry] == want:
                    plt_got_names.append((at + o, name + '@plt'))
            if len(plt_got_names) * entry != o + entry:
                problems.append('%s: .plt.got entry at %#x jumps through no GOT word:\n%s' % (
                    tag, at + o, data[o:o + entry].hex(' ')))
                break
    if plt_got != ('getenv@plt' in [n for _, n in plt_got_names]):
        problems.append('%s: .plt.got entries %s, getenv %s' % (tag, plt_got_names, 'wanted' if plt_got else 'not wanted'))
    problems += check_unwind(exe, tag, target, ibt, secs)
    for name, want in expected.items():
        have = llvm_objdump_bytes(exe, name)
        if have != want:
            problems.append('%s: %s\n  have %s\n  want %s' % (tag, name, have.hex(' '), want.hex(' ')))

    # The library names each entry calls land on after its relocation's
    # symbol: the lazy (or .plt.sec) entries, and the .plt.got one.
    want = {(secs['.plt.sec' if ibt else '.plt'][0] + 16 * (i + (0 if ibt else 1)), name + '@plt')
            for i, (_, name) in enumerate(slots)}
    # x86-64 .plt.got entries of the IBT form are not recognised (only the
    # plain non-lazy form is looked for there).
    if not (target == 'x86_64' and ibt):
        want.update(plt_got_names)
    have = set(plt_symbols(exe))
    if have != want:
        problems.append('%s: PLT symbols\n  have %s\n  want %s' % (tag, sorted(have), sorted(want)))
    labels = llvm_objdump_plt_labels(exe)
    if not ibt and not labels <= have:
        problems.append('%s: llvm-objdump labels %s, not all among ours' % (tag, sorted(labels - have)))
    return problems


def check_unwind_off(d):
    """--no-tarq-generated-unwind-info leaves the PLT without an FDE."""
    problems = []
    for target in ('x86_64', 'i386'):
        exe = os.path.join(d, 'plt-nounwind-' + target)
        tt.check([tt.CLANG, '--target=' + lp.TARGETS[target].triple, '-fuse-ld=' + os.path.abspath(tt.TARQ),
                  tt.write_file(d, 'nounwind.c', MAIN), '-O1', '-fPIE', '-pie', '-o', exe,
                  '-Wl,--no-tarq-generated-unwind-info', '-Dvia_got=getenv'] + lp.TARGETS[target].cflags)
        start, size = sections(exe)['.plt']
        frames = tt.check([LLVM_DWARFDUMP, '--eh-frame', exe]).stdout
        if ' FDE ' not in frames or 'pc=%08x' % start in frames:
            problems.append('%s --no-tarq-generated-unwind-info: FDEs\n%s' % (target, frames[-1500:]))
    return problems


# The PLT's record ahead of an input whose .eh_frame is aligned to 256 or
# 4096 bytes: the editor pads the record up to that input, and the section
# is written once, at the padded size.
CALLS_EXT = '''
        .text
        .globl f
        .type f, @function
f:      .cfi_startproc
        call ext@PLT
        ret
        .cfi_endproc
'''
ALIGNED_UNWIND = '''
        .text
        .globl g
        .type g, @function
g:      .cfi_startproc
        ret
        .cfi_endproc
        .section .eh_frame,"a",@TYPE
        .p2align ALIGN
'''


def aligned_unwind_rows(d):
    problems = []
    for target, emulation, kind in (('x86_64', 'elf_x86_64', 'unwind'), ('i386', 'elf_i386', 'progbits')):
        for align in (8, 12):
            tag = '%s .eh_frame aligned to %d' % (target, 1 << align)
            objs = []
            for name, text in (('calls', CALLS_EXT), ('aligned', ALIGNED_UNWIND)):
                src = tt.write_file(d, name + '.s', text.replace('TYPE', kind).replace('ALIGN', str(align)))
                objs.append(os.path.join(d, '%s-%s-%d.o' % (name, target, align)))
                tt.check([tt.LLVM_MC, '-triple', lp.TARGETS[target].triple, '-filetype=obj', src, '-o', objs[-1]])
            out = os.path.join(d, 'aligned-%s-%d.so' % (target, align))
            r = tt.run([tt.TARQ, '-m', emulation, '-shared', '-o', out] + objs, errors='replace')
            if r.returncode != 0 or r.stderr:
                problems.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-2000:]))
                continue
            frames = tt.run([LLVM_DWARFDUMP, '--eh-frame', out], errors='replace')
            have = sorted((int(lo, 16), int(hi, 16)) for lo, hi in re.findall(
                r'^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.\.([0-9a-f]+)', frames.stdout, re.M))
            syms = {m.group(2): int(m.group(1), 16) for m in re.finditer(
                r'^\s*\d+: ([0-9a-f]+)\s+\d+\s+FUNC\s+GLOBAL\s+\S+\s+\S+\s+(f|g)$',
                tt.check([tt.LLVM_READELF, '-s', '-W', out]).stdout, re.M)}
            plt = sections(out)['.plt']
            want = sorted([(syms.get('f'), syms.get('f', 0) + 6), (syms.get('g'), syms.get('g', 0) + 1),
                           (plt[0], plt[0] + plt[1])])
            if frames.returncode != 0 or frames.stderr or have != want:
                problems.append('%s: FDEs %s, want %s\n%s%s' % (tag, have, want, frames.stderr[-1000:],
                                                                  frames.stdout[-2000:]))
    return problems

def plt_symbols(path):
    r = tt.run([DUMP, '--plt', path])
    assert r.returncode == 0, 'olib_dump --plt %s failed: %s' % (path, r.stderr)
    return [(int(a, 16), n) for a, n in re.findall(r'^P ([0-9a-f]+) (\S+)$', r.stdout, re.M)]


def llvm_objdump_plt_labels(path):
    out = tt.check([tt.LLVM_OBJDUMP, '-d', path]).stdout
    return {(int(a, 16), n) for a, n in re.findall(r'^([0-9a-f]+) <([^>]+@plt)>:', out, re.M)}


def hostile_copies(path, d):
    """Prefixes of an output, and copies whose PLT and relocation section
    headers lie about their size or place, or whose relocation sections are
    stored compressed to nothing (the header still counts entries): the PLT
    symbols end cleanly."""
    data = open(path, 'rb').read()
    copies = [data[:n] for n in range(0, len(data), max(1, len(data) // 40))]
    wide = data[4] == 2
    word = '<Q' if wide else '<I'
    shoff, = struct.unpack_from(word, data, 0x28 if wide else 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a if wide else 0x2e)
    size_at, offset_at = (0x20, 0x18) if wide else (0x14, 0x10)
    str_off, = struct.unpack_from(word, data, shoff + shstrndx * shentsize + offset_at)
    lied = 0
    for i in range(shnum):
        hdr = shoff + i * shentsize
        name_off, = struct.unpack_from('<I', data, hdr)
        name = data[str_off + name_off:data.index(b'\0', str_off + name_off)]
        if name not in (b'.plt', b'.plt.sec', b'.plt.got', b'.rela.plt', b'.rel.plt', b'.rela.dyn', b'.rel.dyn'):
            continue
        lied += 1
        for field, value in ((size_at, 0xfffffff0), (size_at, 0), (size_at, 7), (offset_at, len(data) - 8)):
            copy = bytearray(data)
            struct.pack_into(word, copy, hdr + field, value)
            copies.append(bytes(copy))
        if name.startswith(b'.rel'):
            # SHF_COMPRESSED, and contents at the end: a compression header
            # of size 0 and an empty zlib stream.
            copy = bytearray(data) + bytes(-len(data) % 8)
            where = len(copy)
            copy += (struct.pack('<IIQQ', 1, 0, 0, 8) if wide else struct.pack('<III', 1, 0, 4)) + zlib.compress(b'')
            flags, = struct.unpack_from(word, copy, hdr + 8)
            for field, value in ((8, flags | 0x800), (offset_at, where), (size_at, len(copy) - where)):
                struct.pack_into(word, copy, hdr + field, value)
            copies.append(bytes(copy))
    assert lied >= 4, 'too few PLT and relocation sections found in %s' % path
    problems = []
    paths = []
    for n, content in enumerate(copies):
        p = os.path.join(d, 'hostile-%d' % n)
        with open(p, 'wb') as f:
            f.write(content)
        paths.append(p)
    # The copies are independent: a small pool reads them.
    with ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        results = list(pool.map(lambda p: tt.run([DUMP, '--plt', p], errors='replace'), paths))
    for n, r in enumerate(results):
        if r.returncode not in (0, 1) or 'Sanitizer' in r.stderr:
            problems.append('copy %d of %s: status %d\n%s' % (n, path, r.returncode, r.stderr[-2000:]))
    return problems


def unreadable_plt(path, d):
    """A .plt whose contents lie beyond the file ends the search for PLT
    sections: the .plt.got after it names nothing either."""
    data = bytearray(open(path, 'rb').read())
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
    str_off, = struct.unpack_from('<Q', data, shoff + shstrndx * shentsize + 0x18)
    names = {}
    for i in range(shnum):
        hdr = shoff + i * shentsize
        name_off, = struct.unpack_from('<I', data, hdr)
        names[bytes(data[str_off + name_off:data.index(b'\0', str_off + name_off)])] = hdr
    assert b'.plt' in names and b'.plt.got' in names, 'no .plt and .plt.got in %s' % path
    if not any(n.endswith('@plt') and a >= sections(path)['.plt.got'][0] for a, n in plt_symbols(path)):
        return ['%s: the intact copy names no .plt.got entry' % path]
    struct.pack_into('<Q', data, names[b'.plt'] + 0x18, len(data) - 8)
    copy = os.path.join(d, 'unreadable-plt')
    with open(copy, 'wb') as f:
        f.write(data)
    r = tt.run([DUMP, '--plt', copy], errors='replace')
    have = re.findall(r'^P [0-9a-f]+ (\S+)$', r.stdout, re.M)
    if have or r.returncode not in (0, 1):
        return ['%s: status %d, PLT symbols %s after an unreadable .plt' % (path, r.returncode, have)]
    return []


def main():
    failures = []
    with tt.tempdir() as d:
        for target, pie, ibt in ROWS:
            failures += check_row(d, target, pie, ibt)
        failures += check_unwind_off(d)
        failures += aligned_unwind_rows(d)
        failures += unreadable_plt(os.path.join(d, 'plt-x86_64-pie'), d)
        for tag in ('x86_64-pie-ibt', 'i386-pie'):
            failures += hostile_copies(os.path.join(d, 'plt-' + tag), d)
    assert not failures, '\n\n'.join(failures)
    print('x86 PLT entries ok')


main()
