#!/usr/bin/env python3
"""tarq -m elf32_x86_64 links x32 objects (the 32-bit ABI of x86-64) into
static programs that llvm-readelf --all reads without a warning: 32-bit
ELF for the x86-64 machine whose 4-byte pointers (R_X86_64_32) hold the
addresses llvm-nm reads, with .got.plt only when an object names the GOT.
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
    assert not failures, '\n'.join(failures)
    print('x32 links ok')


main()
