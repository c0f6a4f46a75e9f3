"""Unwind-index coverage: functions with inline unwind data, functions with
none, equal neighbours and cannot-unwind ones, each in a section of its
own, are linked by tarq; llvm-readelf -u lists the output's .ARM.exidx and
each entry is named by the symbol at its address (llvm-nm).  Code without
unwind data after code with it gets a cannot-unwind entry at its start,
neighbours saying the same thing share one entry (unless
--no-merge-exidx-entries), and the table ends with a cannot-unwind entry
after the last code with unwind data.  A section whose first function has
no unwind data, after one with unwind data, gets a cannot-unwind entry at
its start although its own table describes a later function.  An empty
index section links without a table in both byte orders."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ASM = r'''
    .syntax unified
    .arm
    .macro fn name, kind
    .section .text.\name, "ax", %progbits
    .globl \name
    .type \name, %function
\name:
    .ifc \kind, none
    push {r4, lr}
    pop {r4, pc}
    .else
    .fnstart
    .ifc \kind, cant
    .cantunwind
    bx lr
    .else
    .save {r4, lr}
    push {r4, lr}
    pop {r4, pc}
    .endif
    .fnend
    .endif
    .endm
    fn f1, save
    fn f2, none
    fn f3, save
    fn f4, save
    fn f5, cant
    fn f6, cant
    fn f7, save
    fn f8, none
    .text
    .globl __aeabi_unwind_cpp_pr0
__aeabi_unwind_cpp_pr0:
    bx lr
'''

# fm1 at the start of its section has no unwind data; fm2 after it has.
MIXED = r'''
    .syntax unified
    .arm
    .section .text.fa, "ax", %progbits
    .globl fa
    .type fa, %function
fa:
    .fnstart
    .save {r4, lr}
    push {r4, lr}
    pop {r4, pc}
    .fnend
    .section .text.fmix, "ax", %progbits
    .globl fm1
    .type fm1, %function
fm1:
    push {r4, lr}
    pop {r4, pc}
    .globl fm2
    .type fm2, %function
fm2:
    .fnstart
    .save {r4, lr}
    push {r4, lr}
    pop {r4, pc}
    .fnend
    .globl fm_end
fm_end:
    .text
    .globl __aeabi_unwind_cpp_pr0
__aeabi_unwind_cpp_pr0:
    bx lr
'''


def table(path):
    names = {}
    for line in tt.check([tt.LLVM_NM, path]).stdout.splitlines():
        t = line.split()
        if len(t) == 3 and t[2].startswith('f'):
            names[int(t[0], 16)] = t[2]
    out = tt.check([tt.LLVM_READELF, '-u', path]).stdout
    entries = []
    for m in re.finditer(r'FunctionAddress: 0x([0-9A-Fa-f]+)\s*(?:\w+: .*\s*)*?Model: (\w+)', out):
        entries.append((names.get(int(m.group(1), 16), hex(int(m.group(1), 16))), m.group(2)))
    return entries


failures = []
with tt.tempdir() as d:
    obj = os.path.join(d, 'f.o')
    tt.check([tt.LLVM_MC, '-triple=armv7a-linux-gnueabihf', '-filetype=obj', '-o', obj, tt.write_file(d, 'f.s', ASM)])
    end_of_f7 = 'f8'  # the cannot-unwind entry after f7 starts where f8 does
    for option, want in (
            ('', [('f1', 'Compact'), ('f2', 'CantUnwind'), ('f3', 'Compact'), ('f5', 'CantUnwind'),
                  ('f7', 'Compact'), (end_of_f7, 'CantUnwind')]),
            ('--no-merge-exidx-entries', [('f1', 'Compact'), ('f2', 'CantUnwind'), ('f3', 'Compact'),
                                          ('f4', 'Compact'), ('f5', 'CantUnwind'), ('f7', 'Compact'),
                                          (end_of_f7, 'CantUnwind')])):
        out = os.path.join(d, 'out' + option)
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'f1', '-o', out, obj] + ([option] if option else []))
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (option, r.stderr[-800:]))
            continue
        got = table(out)
        if got != want:
            failures.append('%s: table %s, expected %s' % (option or 'merged', got, want))

    obj = os.path.join(d, 'mixed.o')
    tt.check([tt.LLVM_MC, '-triple=armv7a-linux-gnueabihf', '-filetype=obj', '-o', obj,
              tt.write_file(d, 'mixed.s', MIXED)])
    out = os.path.join(d, 'mixed.out')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'fa', '-o', out, obj])
    want = [('fa', 'Compact'), ('fm1', 'CantUnwind'), ('fm2', 'Compact'), ('fm_end', 'CantUnwind')]
    if r.returncode != 0:
        failures.append('code without unwind data first in its section: link failed: %s' % r.stderr[-800:])
    elif table(out) != want:
        failures.append('code without unwind data first in its section: table %s, expected %s' % (table(out), want))

    # An empty index section (the assembler's, for code without unwind
    # data): the output drops it as empty before the coverage pass, which
    # must then leave it alone, in both byte orders.
    for triple, emulation in (('armv7a-linux-gnueabihf', 'armelf_linux_eabi'), ('armebv7a-linux-gnueabi',
                                                                              'armelfb_linux_eabi')):
        obj = os.path.join(d, 'empty-%s.o' % emulation)
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj, tt.write_file(
            d, 'empty.s', '.text\n.globl _start\n_start: bx lr\n.section .ARM.exidx,"ao",%0x70000001,.text\n')])
        out = os.path.join(d, 'empty.out')
        r = tt.run([tt.TARQ, '-m', emulation, '-o', out, obj])
        if r.returncode != 0 or r.stderr or table(out):
            failures.append('%s, empty index section: status %d, table %s\n%s' %
                            (emulation, r.returncode, table(out) if r.returncode == 0 else '-', r.stderr[-800:]))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm exidx ok')
