#!/usr/bin/env python3
"""tarq -m elf32_x86_64 links x32 objects (the 32-bit ABI of x86-64) into
static programs that llvm-readelf --all reads without a warning: 32-bit
ELF for the x86-64 machine whose 4-byte pointers (R_X86_64_32) hold the
addresses llvm-nm reads, with .got.plt only when an object names the GOT;
and a PIE whose call to its IFUNC goes through an IBT PLT entry.
The host cannot run x32 programs; every check is made on the ld.lld twin
of each link too."""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SOURCE = r'''
int value = 7;
int *pointer = &value;
int *pointers[2] = {&value, 0};
__thread int tls_value = 3;
extern int *other;
static int twice(int x) { return 2 * x; }
void _start(void) {
  int r = twice(*pointer + *other) + tls_value;
  __asm__ volatile("movl %0, %%edi\n\tmovl $60, %%eax\n\tsyscall" : : "r"(r) : "rax", "rdi");
  for (;;) {}
}
'''
OTHER = r'''
extern int value;
int *other = &value;
'''

# Names the GOT itself, which keeps .got.plt.
NAMES_GOT = r'''
        .data
        .globl got_address
got_address:
        .long _GLOBAL_OFFSET_TABLE_
'''

# (row, compiler code options, whether an object names the GOT)
ROWS = [('pdc', ['-fno-pic'], False), ('pic', ['-fPIC'], False), ('got', ['-fno-pic'], True)]


def section_names(path):
    out = tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout
    return set(re.findall(r'\]\s+(\S+)', out))


def llvm_nm(path):
    out = tt.check([tt.LLVM_NM, path]).stdout
    return {m.group(2): int(m.group(1), 16) for m in re.finditer(r'^([0-9a-f]+) \w (\S+)$', out, re.M)}


def data_words(path):
    """The 32-bit words of .data by address, from llvm-objdump -s."""
    out = tt.check([tt.LLVM_OBJDUMP, '-s', '-j', '.data', path]).stdout
    words = {}
    for m in re.finditer(r'^ ([0-9a-f]+) ((?:[0-9a-f]{8} ?)+)', out, re.M):
        at = int(m.group(1), 16)
        for i, w in enumerate(m.group(2).split()):
            words[at + 4 * i] = struct.unpack('<I', bytes.fromhex(w))[0]
    return words


# 64-bit pointers in x32 position-independent output: R_X86_64_64 with an
# addend (the section-relative form an assembler writes for a local label)
# becomes R_X86_64_RELATIVE64 with the target's address, and the field holds
# the value too.  ld.lld writes R_X86_64_RELATIVE for the same input; both
# must name the same targets.  A sum whose bit 31 differs from the addend's
# cannot be a 32-bit record's addend and is refused.
X32_POINTERS = '''
        .data
a:      .quad b
c:      .quad b+4
b:      .long 0
'''
X32_FAR = '''
        .data
a:      .quad b+0x7ffffff0
b:      .long 0
'''


def local_symbols(path):
    out = tt.check([tt.LLVM_READELF, '-s', '-W', path]).stdout
    return {m.group(2): int(m.group(1), 16) for m in re.finditer(r'^\s*\d+: ([0-9a-f]+)\s+\d+\s+\w+\s+\w+\s+\w+\s+\S+\s+(\w+)$', out, re.M)}


def dynamic_relocs(path):
    """(offset, type number, addend) of every dynamic relocation."""
    out = tt.check([tt.LLVM_READELF, '-r', '-W', path]).stdout
    return [(int(m.group(1), 16), int(m.group(2), 16) & 0xff, int(m.group(3), 16))
            for m in re.finditer(r'^([0-9a-f]{8})\s+([0-9a-f]{8})\s+\S+\s+([0-9a-f]+)$', out, re.M)]


def x32_shared_pointers(d):
    failures = []
    obj = os.path.join(d, 'pointers.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnux32', '-filetype=obj', tt.write_file(d, 'pointers.s', X32_POINTERS),
              '-o', obj])
    for kind in ('-shared', '-pie'):
        targets = {}
        for linker in ('tarq', 'ld.lld'):
            out = os.path.join(d, 'pointers%s.%s' % (kind, linker))
            r = tt.run([tt.TARQ if linker == 'tarq' else tt.LD_LLD, '-m', 'elf32_x86_64', kind, '-o', out, obj],
                       errors='replace')
            if r.returncode != 0:
                failures.append('x32 %s %s: link failed: %s' % (kind, linker, r.stderr[-1500:]))
                continue
            syms, words = local_symbols(out), data_words(out)
            relocs = dynamic_relocs(out)
            want_type = 38 if linker == 'tarq' else 8  # R_X86_64_RELATIVE64, R_X86_64_RELATIVE
            if sorted(t for _, t, _ in relocs) != [want_type, want_type]:
                failures.append('x32 %s %s: dynamic relocations %s' % (kind, linker, relocs))
                continue
            by_place = {off: addend for off, _, addend in relocs}
            got = (by_place.get(syms.get('a')), by_place.get(syms.get('c')))
            targets[linker] = (got[0] - syms['b'] if got[0] is not None else None,
                               got[1] - syms['b'] if got[1] is not None else None)
            if linker == 'tarq' and (words.get(syms['a']), words.get(syms['c'])) != got:
                failures.append('x32 %s: fields hold %s, records %s' % (kind, (words.get(syms['a']),
                                                                              words.get(syms['c'])), got))
        if targets.get('tarq') != (0, 4) or targets.get('ld.lld') != (0, 4):
            failures.append('x32 %s: pointers name b%+s, ld.lld b%+s' % (kind, targets.get('tarq'),
                                                                         targets.get('ld.lld')))
    far = os.path.join(d, 'far.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnux32', '-filetype=obj', tt.write_file(d, 'far.s', X32_FAR),
              '-o', far])
    r = tt.run([tt.TARQ, '-m', 'elf32_x86_64', '-shared', '-o', os.path.join(d, 'far.so'), far], errors='replace')
    want = ("far.o: addend 0x7ffffff8 in relocation R_X86_64_64 against symbol `.data' at 0 in section `.data' "
            "is out of range")
    if r.returncode != 1 or want not in r.stderr:
        failures.append('x32 far pointer: status %d, %s' % (r.returncode, r.stderr[-1500:]))
    return failures



# A PIE that calls its own IFUNC: the call goes through a PLT entry (with
# "-z ibt" the .plt.sec one) whose .got.plt slot the loader fills from the
# resolver by an IRELATIVE record.  ld.lld has no IBT PLT; its twin is
# followed the same way.
X32_IFUNC = r"""
        .text
        .globl ifn
        .type ifn, @gnu_indirect_function
ifn:    leal impl(%rip), %eax
        ret
impl:   ret
        .globl _start
_start: call ifn
        ret
"""


def x32_ibt_ifunc(d):
    obj = os.path.join(d, 'ifunc.o')
    tt.check([tt.LLVM_MC, '-triple', 'x86_64-linux-gnux32', '-filetype=obj', tt.write_file(d, 'ifunc.s', X32_IFUNC),
              '-o', obj])
    failures = []
    for linker, options in (('tarq', ['-z', 'ibt']), ('ld.lld', [])):
        out = os.path.join(d, 'ifunc.' + linker)
        r = tt.run([tt.TARQ if linker == 'tarq' else tt.LD_LLD, '-m', 'elf32_x86_64', '-pie', '-o', out, obj] +
                   options, errors='replace')
        if r.returncode != 0:
            failures.append('x32 IFUNC %s: link failed: %s' % (linker, r.stderr[-1500:]))
            continue
        text = tt.check([tt.LLVM_OBJDUMP, '-d', '-h', out]).stdout
        call = re.search(r'<_start>:\n\s*[0-9a-f]+:[0-9a-f ]+\tcallq\s+0x([0-9a-f]+)', text)
        entry = call and re.search(r'^\s*%s:[0-9a-f ]+\t(?:endbr64\n\s*[0-9a-f]+:[0-9a-f ]+\t)?jmpq\s+\*\S+\s+# 0x([0-9a-f]+)'
                                   % call.group(1), text, re.M)
        sec = re.search(r'\s(\.plt\.sec|\.iplt)\s+([0-9a-f]+) ([0-9a-f]+)', text)
        irelative = {off: addend for off, t, addend in dynamic_relocs(out) if t == 37}
        slot = entry and int(entry.group(1), 16)
        if (not sec or not entry or irelative.get(slot) != local_symbols(out).get('ifn') or
                int(sec.group(3), 16) != int(call.group(1), 16)):
            failures.append('x32 IFUNC %s: the call does not reach the resolved slot:\n%s\n%s' % (
                linker, text[-2500:], tt.check([tt.LLVM_READELF, '-r', out]).stdout))
    return failures

def main():
    failures = []
    with tt.tempdir() as d:
        for row, code, names_got in ROWS:
            objs = []
            sources = [('main.c', SOURCE), ('other.c', OTHER)] + ([('got.s', NAMES_GOT)] if names_got else [])
            for name, text in sources:
                obj = os.path.join(d, '%s-%s.o' % (name, row))
                tt.check([tt.CLANG, '--target=x86_64-linux-gnux32', '-O1', '-c', tt.write_file(d, name, text),
                          '-o', obj] + code)
                objs.append(obj)
            got_plt = {}
            for linker in ('tarq', 'ld.lld'):
                out = os.path.join(d, '%s.%s' % (row, linker))
                tool = tt.TARQ if linker == 'tarq' else tt.LD_LLD
                r = tt.run([tool, '-m', 'elf32_x86_64', '-static', '-o', out] + objs, errors='replace')
                if r.returncode != 0:
                    failures.append('%s %s: link failed: %s' % (row, linker, r.stderr[-1500:]))
                    continue
                r = tt.run([tt.LLVM_READELF, '--all', out], errors='replace')
                if r.returncode != 0 or 'warning' in r.stderr:
                    failures.append('%s %s: llvm-readelf --all: %s' % (row, linker, r.stderr[-1500:]))
                if 'Class:                             ELF32' not in r.stdout or 'X86-64' not in r.stdout:
                    failures.append('%s %s: not a 32-bit x86-64 ELF file' % (row, linker))
                got_plt[linker] = '.got.plt' in section_names(out)
                syms, words = llvm_nm(out), data_words(out)
                for holder in ('pointer', 'pointers', 'other'):
                    if words.get(syms.get(holder)) != syms['value']:
                        failures.append('%s %s: %s holds %s, want value at %#x' % (
                            row, linker, holder, words.get(syms.get(holder)), syms['value']))
                if linker == 'tarq' and ('_GLOBAL_OFFSET_TABLE_' in syms) != names_got:
                    failures.append('%s: _GLOBAL_OFFSET_TABLE_ %s' % (row, 'missing' if names_got else 'kept'))
            # .got.plt holds only its header here: it stays only for a link
            # that names the GOT.
            if got_plt.get('tarq') != names_got or got_plt.get('ld.lld') != names_got:
                failures.append('%s: .got.plt kept by tarq %s, by ld.lld %s, want %s' % (
                    row, got_plt.get('tarq'), got_plt.get('ld.lld'), names_got))
        failures += x32_shared_pointers(d)
        failures += x32_ibt_ifunc(d)
    assert not failures, '\n'.join(failures)
    print('x32 links ok')


main()
