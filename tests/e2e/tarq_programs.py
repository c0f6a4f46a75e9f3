#!/usr/bin/env python3
"""tarq links static programs with its built-in script: a bare `_start`,
C programs against the C library (objects from clang and from kiv), C++
with libstdc++ and the sqlite program.  Each runs under qemu-aarch64 and
prints what its ld.lld twin prints; the executable has the segments a
static program needs and defines the symbols the C library looks for."""
import os
from concurrent.futures import ThreadPoolExecutor
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

tempdir = tt.lasting_tempdir


def tarq_link(inputs, output):
    return tt.run([tt.TARQ, '-static', '-o', output] + list(inputs), errors='replace')


def tarq_link_as_clang_does(inputs, output):
    """With the options clang's driver passes, and relaxation asked for."""
    options = ['-EL', '--hash-style=both', '--build-id', '--eh-frame-hdr', '-m', 'aarch64linux', '--relax']
    return tt.run([tt.TARQ] + options + ['-static', '-o', output] + list(inputs), errors='replace')


def program_headers(path):
    out = tt.check([tt.LLVM_READELF, '-lW', path]).stdout
    return [l.split()[0] for l in out.splitlines() if re.match(r'\s+(LOAD|TLS|GNU_|NOTE|PHDR)', l)]


def section_spans(path):
    """(address, size, alignment) of each allocated section with an address."""
    out = tt.check([tt.LLVM_READELF, '-SW', path]).stdout
    spans = []
    for m in re.finditer(r'\]\s+\S+\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+(\S*A\S*)'
                         r'\s+\d+\s+\d+\s+(\d+)', out):
        if int(m.group(1), 16) != 0:
            spans.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(4))))
    return spans


def symbols(path):
    """{name: (value, type letter)} of the executable's symbol table."""
    out = tt.check([tt.LLVM_NM, path]).stdout
    table = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = (int(parts[0], 16), parts[1])
    return table


START = '''
.text
.globl _start
_start:
    mov x0, #42
    mov x8, #93
    svc #0
'''

# Refers to the symbols the built-in script defines around .data and .bss.
ENDS = '''
.text
.globl _start
_start:
    adrp x0, _end
    adrp x1, __bss_start
    adrp x2, _edata
    adrp x3, end
    mov x8, #93
    svc #0
.data
.quad 1
.bss
.space 40
'''


def sections(path):
    """{name: (address, size)} from llvm-readelf -S."""
    out = tt.check([tt.LLVM_READELF, '-SW', path]).stdout
    table = {}
    for m in re.finditer(r'\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)', out):
        table[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
    return table


class Start(unittest.TestCase):
    def test_bare_start_runs_and_enters_at_start(self):
        d = tempdir()
        r, obj = tt.kiv_assemble(START, d, 'start')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'start')
        r = tt.run([tt.TARQ, '-o', exe, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tt.qemu_run(exe).returncode, 42)
        header = tt.check([tt.LLVM_READELF, '-hW', exe]).stdout
        entry = int(re.search(r'Entry point address:\s+0x([0-9a-fA-F]+)', header).group(1), 16)
        self.assertEqual(entry, symbols(exe)['_start'][0])
        self.assertIn('LOAD', program_headers(exe))

    def test_script_symbols_around_data_and_bss(self):
        d = tempdir()
        r, obj = tt.kiv_assemble(ENDS, d, 'ends')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe, twin = os.path.join(d, 'ends'), os.path.join(d, 'twin')
        r = tt.run([tt.TARQ, '-o', exe, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        tt.check([tt.LD_LLD, '-o', twin, obj])
        secs, ours, theirs = sections(exe), symbols(exe), symbols(twin)
        data_end = secs['.data'][0] + secs['.data'][1]
        bss_start, bss_end = secs['.bss'][0], secs['.bss'][0] + secs['.bss'][1]
        # (symbol, value in this layout); the kind letter is ld.lld's.
        for name, value in (('_edata', data_end), ('__bss_start', bss_start), ('_end', bss_end), ('end', bss_end)):
            with self.subTest(symbol=name):
                self.assertEqual(ours[name], (value, theirs[name][1]))


    def test_hostile_section_headers_end_cleanly(self):
        """Every section header's address, size, alignment and entry size
        set to values that break layout arithmetic: the link ends with
        status 0 or 1, no sanitizer report, and no output when it failed."""
        d = tempdir()
        r, obj = tt.kiv_assemble(ENDS + '.section .rodata.cst8,"aM",%progbits,8\n.quad 7\n', d, 'h')
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(obj, 'rb') as f:
            data = f.read()
        shoff = struct.unpack_from('<Q', data, 0x28)[0]
        shentsize, shnum = struct.unpack_from('<HH', data, 0x3a)
        rows = []
        for index in range(1, shnum):
            for field in (16, 32, 48, 56):  # sh_addr, sh_size, sh_addralign, sh_entsize
                for value in (1 << 63, (1 << 64) - 1, 1 << 40):
                    bad = bytearray(data)
                    struct.pack_into('<Q', bad, shoff + index * shentsize + field, value)
                    path = os.path.join(d, 'bad-%d.o' % len(rows))
                    with open(path, 'wb') as f:
                        f.write(bad)
                    out = os.path.join(d, 'bad-%d' % len(rows))
                    rows.append(('section %d field %d value %#x' % (index, field, value), path, out))

        # The links are independent: a small pool makes them.
        def link(row):
            _, path, out = row
            return tt.run([tt.TARQ, '-o', out, path], errors='replace', timeout=60)

        with ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
            results = list(pool.map(link, rows))
        variants = 0
        for (where, path, out), r in zip(rows, results):
            self.assertIn(r.returncode, (0, 1), where + ': ' + r.stderr[-500:])
            self.assertNotRegex(r.stderr, r'Sanitizer|runtime error', where)
            if r.returncode != 0:
                self.assertFalse(os.path.exists(out), where)
            variants += 1
        self.assertGreater(variants, 0)


class Programs(unittest.TestCase):
    def check_programs(self, via_kiv):
        d = tempdir()
        compared = 0
        for prog in lp.PROGRAMS:
            with self.subTest(program=prog.name, via_kiv=via_kiv):
                lp.check(d, prog, tarq_link_as_clang_does if via_kiv else tarq_link, via_kiv=via_kiv)
                exe = os.path.join(d, prog.name + ('-kiv' if via_kiv else '') + '.out')
                compared += 1
                if prog.name == 'tls':
                    phdrs = program_headers(exe)
                    for kind in ('LOAD', 'TLS', 'GNU_RELRO', 'GNU_STACK', 'NOTE'):
                        self.assertIn(kind, phdrs, prog.name)
                    # The relro part ends on a (4 KiB) page boundary.
                    relro = [l.split() for l in tt.check([tt.LLVM_READELF, '-lW', exe]).stdout.splitlines()
                             if l.split()[:1] == ['GNU_RELRO']][0]
                    self.assertEqual((int(relro[2], 16) + int(relro[5], 16)) % 0x1000, 0, relro)
                    # It gets there by moving its sections up, not by a gap
                    # of most of a page inside it (rounding leaves a few
                    # bytes between neighbours at most).
                    start, end = int(relro[2], 16), int(relro[2], 16) + int(relro[5], 16)
                    inside = sorted(v[:2] for v in section_spans(exe) if start <= v[0] < end)
                    for (a, size), (b, _) in zip(inside, inside[1:]):
                        self.assertLess(b - (a + size), 0x40, (hex(a), hex(b)))
                if prog.name == 'ifunc':
                    table = symbols(exe)
                    for name in ('__rela_iplt_start', '__rela_iplt_end'):
                        self.assertIn(name, table)
                    self.assertLessEqual(table['__rela_iplt_start'][0], table['__rela_iplt_end'][0])
        self.assertEqual(compared, len(lp.PROGRAMS))

    def test_programs_from_clang_objects(self):
        self.check_programs(False)

    def test_programs_from_kiv_objects(self):
        self.check_programs(True)

    def test_start_stop_symbols_bound_a_named_section(self):
        d = tempdir()
        src = tt.write_file(d, 'ss.c', r'''
#include <stdio.h>
__attribute__((used, section("my_items"))) static const int a = 3;
__attribute__((used, section("my_items"))) static const int b = 4;
extern const int __start_my_items[], __stop_my_items[];
int main(void) {
  int sum = 0;
  for (const int *p = __start_my_items; p < __stop_my_items; ++p) sum += *p;
  printf("%d %d\n", (int)(__stop_my_items - __start_my_items), sum);
  return 0;
}
''')
        obj = os.path.join(d, 'ss.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-O2', '-c', src, '-o', obj])
        exe = os.path.join(d, 'ss')
        r = tarq_link(lp.static_inputs([obj], False), exe)
        self.assertEqual(r.returncode, 0, r.stderr)
        run = tt.qemu_run(exe)
        self.assertEqual(run.stdout, '2 7\n')


if __name__ == '__main__':
    unittest.main()
