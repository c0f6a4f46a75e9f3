"""BE8 output: big-endian ARM and Thumb objects linked by tarq with --be8
keep their data big-endian and get their instructions byte-swapped to
little-endian (by the objects' mapping symbols), so the program runs under
qemu-armeb; the header carries the BE8 flag; little-endian objects are
refused in a BE8 link. An object from a relocatable link of those objects
links and runs the same."""
import os
import re
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import arm_freestanding
import toolchain_test as tt

MAIN = arm_freestanding.SYSCALLS + r'''
int thumb_mul(int, int);
static const unsigned table[4] = {0x11223344, 0x55667788, 3, 4};
static const unsigned short halves[2] = {0x1234, 0x5678};
void _start(void) {
  static const char msg[] = "be8 ok\n";
  sys_write(1, msg, sizeof msg - 1);
  sys_exit(thumb_mul(table[2], table[3]) + (table[0] == 0x11223344) + (halves[1] == 0x5678));
}
'''
THUMB = 'int thumb_mul(int a, int b) { return a * b + 28; }\n'

failures = []
with tt.tempdir() as d:
    objs = []
    for name, text, flag in (('main', MAIN, '-marm'), ('thumb', THUMB, '-mthumb')):
        src = tt.write_file(d, name + '.c', text)
        objs.append(os.path.join(d, name + '.o'))
        tt.check([tt.CLANG, '--target=armebv7a-linux-gnueabihf', '-O2', '-ffreestanding', '-fno-pic', flag, '-c', src,
                  '-o', objs[-1]])
    # The same program from the objects, and from one object that a
    # relocatable link made of them: its code sections keep their own
    # mapping symbols and nothing marks them as data.
    combined = os.path.join(d, 'combined.o')
    tt.check([tt.TARQ, '-m', 'armelfb_linux_eabi', '-r', '-o', combined] + objs)
    for how, inputs in (('objects', objs), ('relocatable link', [combined])):
        out = os.path.join(d, 'be8')
        r = tt.run([tt.TARQ, '-m', 'armelfb_linux_eabi', '--be8', '-o', out] + inputs)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (how, r.stderr[-1000:]))
            continue
        got = tt.run([tt.tool('qemu-armeb'), out])
        if (got.stdout, got.returncode) != ('be8 ok\n', 42):
            failures.append('%s: runs as %r %d %s' % (how, got.stdout, got.returncode, got.stderr[-300:]))
        header = tt.check([tt.LLVM_READELF, '-h', out]).stdout
        flags = re.search(r'Flags:\s+0x([0-9a-f]+)', header)
        if not flags or not int(flags.group(1), 16) & 0x800000 or 'big endian' not in header:
            failures.append('%s: no BE8 flag in the header: %s' % (how, header))

    le = os.path.join(d, 'le.o')
    tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-O2', '-c', tt.write_file(d, 'le.c', THUMB), '-o', le])
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '--be8', '-o', os.path.join(d, 'bad'), le])
    if r.returncode != 1 or 'BE8 images only valid in big-endian mode' not in r.stderr:
        failures.append('little-endian input: status %d %s' % (r.returncode, r.stderr[-500:]))

# Stubs and veneers in the three byte orders.  Each program is assembled
# little- and big-endian and linked little-endian, big-endian (BE32) and
# BE8, directly and from a relocatable link of it; every stub kind that
# holds a relocated field appears in some row (the TLS call stubs of a
# shared object aside).  The three outputs have one
# layout: the BE32 output holds every instruction and data word of a stub
# byte-reversed from the little-endian one; the BE8 output holds its code
# as the little-endian output does and its data words as BE32 does.  A
# runnable program exits with the status of the way it went (qemu-arm,
# qemu-armeb); the little-endian stubs themselves are checked against
# llvm-mc in the stub and erratum tests.
FAR_SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) *(.text.*) }
  .gnu.sgstubs ALIGN(32) : { *(.gnu.sgstubs*) . = .; }
  .far 0x4100000 : { *(.far) }
}
'''
EXIT = 'mov r7, #1\n  svc 0\n'
# ARM functions: one adds 1 and returns, one ends the program.
ARM_TARGETS = '''.arm
.p2align 2
.globl {p}arm_add, {p}arm_exit
.type {p}arm_add, %function
{p}arm_add:
  add r0, r0, #1
  bx lr
.type {p}arm_exit, %function
{p}arm_exit:
  add r0, r0, #40
  ''' + EXIT
THUMB_TARGETS = '''.thumb
.globl {p}thumb_add
.type {p}thumb_add, %function
.thumb_func
{p}thumb_add:
  adds r0, #1
  bx lr
'''
V7A = '.eabi_attribute Tag_CPU_arch, 10\n.eabi_attribute Tag_CPU_arch_profile, 65\n'
# Thumb code calling and jumping to ARM and Thumb code: near (.text.arm),
# or far (.far).
THUMB_CALLER = V7A + '''.syntax unified
.thumb
.text
.globl _start
.thumb_func
_start:
  movs r0, #0
  bl {p}arm_add
  bl {p}thumb_add
  b.w {p}arm_exit
.section {sec},"ax",%progbits
''' + ARM_TARGETS + THUMB_TARGETS
ARM_CALLER = V7A + '''.syntax unified
.arm
.text
.globl _start
_start:
  mov r0, #0
  bl far_arm_add
  bl far_thumb_add
  b far_arm_exit
.section .far,"ax",%progbits
''' + ARM_TARGETS.format(p='far_') + THUMB_TARGETS.format(p='far_')
# The Cortex-A8 erratum: a 32-bit Thumb branch at page offset 0xffe after a
# 32-bit instruction, its target earlier in the page.
A8_PROGRAM = V7A + '''.syntax unified
.thumb
.text
.globl _start, back, aback
.thumb_func
_start:
  movs r4, #0
  cmp r4, #0
  b.w first
.thumb_func
back:
  adds r4, #1
  mov r0, r4
  movs r7, #1
  svc 0
.arm
.type aback, %function
aback:
  add r4, r4, #2
  mov r0, r4
  ''' + EXIT + '''.thumb
.space 0xffa - (. - _start)
.section .text.page_end,"ax",%progbits
.thumb_func
first:
  add.w r4, r4, #5
  {branch}
  adds r4, #16
  b back
'''
# Far Thumb calls on M-profile cores (v7-M, and v6-M without Thumb-2), from
# ordinary and from execute-only code: no user-mode emulator runs them.
M_PROGRAM = '''.syntax unified
.eabi_attribute Tag_CPU_arch, {arch}
.eabi_attribute Tag_CPU_arch_profile, 77
.thumb
.section .text.m,"ax{pure}",%progbits
.globl _start
.type _start, %function
_start:
  bl far
  b _start
.section .far,"ax{pure}",%progbits
.globl far
.type far, %function
far:
  bx lr
'''
# A secure-gateway veneer (ARMv8-M): the entry function's symbol moves onto
# it.
CMSE_PROGRAM = '''.syntax unified
.eabi_attribute Tag_CPU_arch, 17
.eabi_attribute Tag_CPU_arch_profile, 77
.thumb
.text
.globl _start, foo, __acle_se_foo
.type _start, %function
_start:
  bl foo
  b _start
.type foo, %function
.type __acle_se_foo, %function
foo:
__acle_se_foo:
  bx lr
.size foo, 2
'''
# name, source, assembler CPU, options, stubs expected (their symbols; 'a8'
# for the Cortex-A8 veneers, named after their branches), exit status (None:
# not run).
STUB_ROWS = [
    ('Thumb to near ARM', THUMB_CALLER.format(p='', sec='.text.arm'), 'v7a', [],
     ['__arm_exit_from_thumb'], 42),
    ('Thumb to far ARM and Thumb', THUMB_CALLER.format(p='far_', sec='.far'), 'v7a', [],
     ['__far_arm_add_from_thumb', '__far_thumb_add_veneer', '__far_arm_exit_from_thumb'], 42),
    ('ARM to far ARM and Thumb', ARM_CALLER, 'v7a', [],
     ['__far_arm_add_veneer', '__far_thumb_add_from_arm', '__far_arm_exit_veneer'], 42),
    ('Thumb to far ARM and Thumb, PIC', THUMB_CALLER.format(p='far_', sec='.far'), 'v7a', ['--pic-veneer'],
     ['__far_arm_add_from_thumb', '__far_thumb_add_veneer', '__far_arm_exit_from_thumb'], 42),
    ('ARM to far ARM and Thumb, PIC', ARM_CALLER, 'v7a', ['--pic-veneer'],
     ['__far_arm_add_veneer', '__far_thumb_add_from_arm', '__far_arm_exit_veneer'], 42),
    ('Cortex-A8 B.W', A8_PROGRAM.format(branch='b.w back'), 'v7a', ['--fix-cortex-a8'], ['a8'], 6),
    ('Cortex-A8 BEQ.W', A8_PROGRAM.format(branch='beq.w back'), 'v7a', ['--fix-cortex-a8'], ['a8'], 6),
    ('Cortex-A8 BNE.W', A8_PROGRAM.format(branch='bne.w back'), 'v7a', ['--fix-cortex-a8'], ['a8'], 22),
    ('Cortex-A8 BL', A8_PROGRAM.format(branch='bl back'), 'v7a', ['--fix-cortex-a8'], ['a8'], 6),
    ('Cortex-A8 BLX', A8_PROGRAM.format(branch='bl aback'), 'v7a', ['--fix-cortex-a8'], ['a8'], 7),
    ('v7-M far call', M_PROGRAM.format(arch=10, pure=''), 'v7m', [], ['__far_veneer'], None),
    ('v7-M far call from execute-only code', M_PROGRAM.format(arch=10, pure='y'), 'v7m', [], ['__far_veneer'],
     None),
    ('v6-M far call', M_PROGRAM.format(arch=11, pure=''), 'v6m', [], ['__far_veneer'], None),
    ('secure gateway', CMSE_PROGRAM, 'v8m.main', [], ['foo'], None),
]
ORDERS = [('LE', 'thumb', 'armelf_linux_eabi', [], 'qemu-arm'),
          ('BE32', 'thumbeb', 'armelfb_linux_eabi', [], 'qemu-armeb'),
          ('BE8', 'thumbeb', 'armelfb_linux_eabi', ['--be8'], 'qemu-armeb')]


def functions(path):
    """name -> (address, size) of the functions, and [(address, kind)] of
    the mapping symbols, sorted."""
    funcs, maps = {}, []
    for line in tt.check([tt.LLVM_READELF, '-s', '-W', path]).stdout.splitlines():
        f = line.split()
        if len(f) == 8 and f[4] == 'LOCAL' and f[7] in ('$a', '$t', '$d'):
            maps.append((int(f[1], 16), f[7][1]))
        elif len(f) == 8 and f[3] == 'FUNC':
            funcs[f[7]] = (int(f[1], 16) & ~1, int(f[2]))
    return funcs, sorted(maps)


def image(path, big):
    """[(address, bytes)] of the allocated sections with contents."""
    data = open(path, 'rb').read()
    e = '>' if big else '<'
    shoff, = struct.unpack_from(e + 'I', data, 32)
    shentsize, shnum = struct.unpack_from(e + 'HH', data, 46)
    out = []
    for i in range(shnum):
        h = struct.unpack_from(e + 'IIIIIIIIII', data, shoff + i * shentsize)
        if h[1] != 8 and h[2] & 2:
            out.append((h[3], data[h[4]:h[4] + h[5]]))
    return out


def read_at(img, address, size):
    for base, blob in img:
        if base <= address and address + size <= base + len(blob):
            return blob[address - base:address - base + size]
    return None


def units(maps, address, size):
    """(offset, width, is code) of each instruction or data word of the
    stub at ADDRESS."""
    out, at = [], address
    while at < address + size:
        kind = 'd'
        for where, k in maps:
            if where <= at:
                kind = k
        width = 2 if kind == 't' else 4
        out.append((at - address, width, kind != 'd'))
        at += width
    return out


with tt.tempdir() as d:
    script = tt.write_file(d, 'far.ld', FAR_SCRIPT)
    for name, source, cpu, options, stub_names, status in STUB_ROWS:
        src = tt.write_file(d, 'stubs.s', source)
        objs = {}
        for arch in ('thumb', 'thumbeb'):
            objs[arch] = os.path.join(d, 'stubs-%s.o' % arch)
            tt.check([tt.LLVM_MC, '-triple=%s%s-none-eabi' % (arch, cpu), '-filetype=obj', src, '-o', objs[arch]])
        for how in ('directly', 'after -r'):
            outs = {}
            for order, arch, emulation, flags, runner in ORDERS:
                row = '%s, %s, %s' % (name, order, how)
                obj = objs[arch]
                if how == 'after -r':
                    obj = os.path.join(d, 'partial-%s.o' % order)
                    tt.check([tt.TARQ, '-m', emulation, '-r', '-o', obj, objs[arch]])
                out = os.path.join(d, 'stubs-%s' % order)
                r = tt.run([tt.TARQ, '-m', emulation, '-T', script, '-o', out] + flags + options + [obj])
                if r.returncode != 0:
                    failures.append('%s: link failed: %s' % (row, r.stderr[-800:]))
                    continue
                outs[order] = out
                if status is not None:
                    got = tt.run([tt.tool(runner), out], timeout=60)
                    if got.returncode != status:
                        failures.append('%s: exits %d, want %d %s' % (row, got.returncode, status,
                                                                      got.stderr[-300:]))
            if len(outs) != 3:
                continue
            funcs, maps = functions(outs['LE'])
            if stub_names == ['a8']:
                names = [n for n in funcs if re.match(r'^[0-9a-f]+:[0-9a-f]+$', n)]
            else:
                names = stub_names
            if not names or not set(names) <= set(funcs):
                failures.append('%s, %s: stubs %s, want %s' % (name, how, sorted(funcs), stub_names))
                continue
            imgs = {order: image(outs[order], order != 'LE') for order in outs}
            for stub in names:
                address, size = funcs[stub]
                le, be32, be8 = (read_at(imgs[o], address, size) for o in ('LE', 'BE32', 'BE8'))
                if None in (le, be32, be8) or size == 0:
                    failures.append('%s, %s: %s at %#x is not in every output' % (name, how, stub, address))
                    continue
                for offset, width, code in units(maps, address, size):
                    word = le[offset:offset + width]
                    want32, want8 = word[::-1], word if code else word[::-1]
                    got32, got8 = be32[offset:offset + width], be8[offset:offset + width]
                    if (got32, got8) != (want32, want8):
                        failures.append('%s, %s: %s + %d (%s): BE32 %s BE8 %s, want %s %s' % (
                            name, how, stub, offset, 'code' if code else 'data', got32.hex(), got8.hex(),
                            want32.hex(), want8.hex()))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm be8 ok')
