"""ARMv4 BX rewriting: a freestanding ARMv4T program whose returns and
register branches carry R_ARM_V4BX relocations is linked by tarq without
a fix, with --fix-v4bx (each BX rN becomes MOV pc, rN, keeping its
condition) and with --fix-v4bx-interworking (each becomes a branch to one
shared veneer per register that tests bit 0 and moves or exchanges); the
instructions are read back with llvm-objdump and every variant runs under
qemu-arm -cpu ti925t (an ARMv4T core) like the ld.lld twin."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import arm_freestanding
import toolchain_test as tt

C = arm_freestanding.SYSCALLS + r'''
int add(int, int);
int twice(int);
int pick(int (*)(int), int);
void _start(void) {
  static const char msg[] = "v4 ok\n";
  sys_write(1, msg, sizeof msg - 1);
  sys_exit(add(pick(twice, 10), 2));
}
'''

ASM = r'''
    .syntax unified
    .arch armv4t
    .text
    .arm
    .globl add, twice, pick
add:
    add r0, r0, r1
    .reloc ., R_ARM_V4BX
    bx lr
twice:
    add r0, r0, r0
    cmp r0, #0
    .reloc ., R_ARM_V4BX
    bxne lr
    .reloc ., R_ARM_V4BX
    bx lr
pick:
    mov r3, r0
    mov r0, r1
    push {lr}
    mov lr, pc
    .reloc ., R_ARM_V4BX
    bx r3
    pop {lr}
    .reloc ., R_ARM_V4BX
    bx lr
'''


def disassemble(path):
    out = tt.check([tt.LLVM_OBJDUMP, '-d', '--no-show-raw-insn', path]).stdout
    return out


failures = []
with tt.tempdir() as d:
    c = tt.write_file(d, 'main.c', C)
    s = tt.write_file(d, 'funcs.s', ASM)
    objs = [os.path.join(d, 'main.o'), os.path.join(d, 'funcs.o')]
    tt.check([tt.CLANG, '--target=armv4t-linux-gnueabi', '-marm', '-O2', '-ffreestanding', '-fno-pic', '-c', c,
              '-o', objs[0]])
    tt.check([tt.LLVM_MC, '-triple=armv4t-linux-gnueabi', '-filetype=obj', s, '-o', objs[1]])
    qemu = [tt.tool('qemu-arm'), '-cpu', 'ti925t']
    twin = os.path.join(d, 'twin')
    tt.check([tt.LD_LLD, '-o', twin] + objs)
    want = tt.run(qemu + [twin])
    if want.stdout != 'v4 ok\n' or want.returncode != 22:
        failures.append('the ld.lld twin: %r %d' % (want.stdout, want.returncode))
    for option, expect in (('', {'bx lr': 3, 'bxne lr': 1, 'bx r3': 1}),
                           ('--fix-v4bx', {'mov pc, lr': 3, 'movne pc, lr': 1, 'mov pc, r3': 1}),
                           ('--fix-v4bx-interworking', {'__bx_r14': 4, '__bx_r3': 1, 'bne': 1})):
        out = os.path.join(d, 'v4' + option)
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out] + ([option] if option else []) + objs)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (option, r.stderr[-800:]))
            continue
        got = tt.run(qemu + [out])
        if (got.stdout, got.returncode) != (want.stdout, want.returncode):
            failures.append('%s: runs as %r %d' % (option, got.stdout, got.returncode))
        text = disassemble(out)
        funcs = text.split('<add>:', 1)[-1].split('Disassembly of section', 1)[0]
        body = re.split(r'^[0-9a-f]+ <__bx_r\d+>:', funcs, flags=re.M)[0]
        for insn, count in expect.items():
            if insn.startswith('__bx_r'):
                n = len(re.findall(r'\bb(?:ne)?\s+0x[0-9a-f]+ <%s>' % insn, body))
            elif insn == 'bne':
                n = len(re.findall(r'\bbne\s+0x[0-9a-f]+ <__bx_r14>', body))
            else:
                n = len(re.findall(r'\t%s\s*$' % re.escape(insn).replace(r'\ ', r'\s+'), body, re.M))
            if n != count:
                failures.append('%s: %d x "%s", expected %d\n%s' % (option, n, insn, count, body))
        if option == '--fix-v4bx-interworking':
            veneers = text.split('<__bx_r3>:', 1)[-1]
            for insn in ('tst\tr3, #1', 'moveq\tpc, r3', 'bx\tr3'):
                if insn not in veneers:
                    failures.append('%s: the r3 veneer lacks "%s"\n%s' % (option, insn, veneers[:600]))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm v4bx ok')
