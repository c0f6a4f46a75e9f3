#!/usr/bin/env python3
"""tarq's long-branch stubs: a call to a function a script places 200 MiB
or 5 GiB away runs under qemu-aarch64 through a stub whose words are the
ones the linker must write (adrp/add/br within 4 GiB, a pc-relative
literal beyond), in static and --pic-veneer links; stub groups follow
--stub-group-size.  A far call to an IFUNC, global or local, reaches its
.iplt entry through a stub on every target with stubs (AArch64 of both
byte orders and ILP32, ARM of both)."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

tempdir = tt.lasting_tempdir


def bl_target(word, at):
    imm = word & 0x3ffffff
    if imm & 0x2000000:
        imm -= 1 << 26
    return at + 4 * imm


def adrp_page(word, at):
    imm = ((word >> 29) & 3) | (((word >> 5) & 0x7ffff) << 2)
    if imm & (1 << 20):
        imm -= 1 << 21
    return (at & ~0xfff) + (imm << 12)


CALLER = '''
.text
.globl _start
_start:
    mov x0, #0
    bl far
    mov x8, #93
    svc #0
.section .far,"ax",%progbits
.globl far
.type far, %function
far:
    add x0, x0, #42
    ret
'''


def far_script(distance):
    return '''
ENTRY(_start)
SECTIONS {
  . = 0x400000;
  .text : { *(.text) }
  . = 0x400000 + %d;
  .far : { *(.far) }
}
''' % distance


class StaticLink:
    """Assembles SOURCE and links it statically with SCRIPT."""
    def link(self, d, source, script, extra=()):
        r, obj = tt.kiv_assemble(source, d, 'caller')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'out')
        r = tt.run([tt.TARQ, '-static', '-o', exe, '-T', tt.write_file(d, 'far.ld', script)] + list(extra) + [obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        return exe


class LongBranch(StaticLink, unittest.TestCase):
    def test_far_call_runs_through_its_stub(self):
        # (distance, options, stub kind): within 4 GiB the stub computes the
        # page with adrp; beyond, it adds a 64-bit pc-relative literal.
        for distance, extra, kind in ((200 << 20, [], 'adrp'), (200 << 20, ['--pic-veneer'], 'adrp'),
                                      (5 << 30, [], 'literal'), (5 << 30, ['--pic-veneer'], 'literal')):
            with self.subTest(distance=hex(distance), options=extra):
                d = tempdir()
                exe = self.link(d, CALLER, far_script(distance), extra)
                self.assertEqual(tt.qemu_run(exe).returncode, 42)
                w = tt.disassembled_words(exe)
                start, far, stub = tt.symbol_address(exe, '_start'), tt.symbol_address(exe, 'far'), tt.symbol_address(exe, '__far_veneer')
                self.assertEqual(far - 0x400000, distance)
                self.assertEqual(bl_target(w[start + 4], start + 4), stub, 'the call goes to its stub')
                # The stub section starts with a branch over itself and a nop.
                header = stub - 8
                self.assertEqual(w[header + 4], 0xd503201f)
                self.assertEqual(w[header] >> 26, 0x05)
                if kind == 'adrp':
                    self.assertEqual(w[stub] & 0x9f00001f, 0x90000010, 'adrp x16')
                    self.assertEqual(adrp_page(w[stub], stub), far & ~0xfff)
                    self.assertEqual(w[stub + 4], 0x91000210 | ((far & 0xfff) << 10), 'add x16, x16, #lo12')
                    self.assertEqual(w[stub + 8], 0xd61f0200, 'br x16')
                else:
                    self.assertEqual([w[stub + 4 * i] for i in range(4)],
                                     [0x58000090, 0x10000011, 0x8b110210, 0xd61f0200])
                    with open(exe, 'rb') as f:
                        data = f.read()
                    literal = self.literal(exe, data, stub + 16)
                    self.assertEqual((stub + 4 + literal) & (2**64 - 1), far)

    def literal(self, exe, data, at):
        """The 64-bit little-endian value at address AT of the file."""
        out = tt.check([tt.LLVM_READELF, '-lW', exe]).stdout
        for m in re.finditer(r'LOAD\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+\S+\s+0x([0-9a-f]+)', out):
            off, vaddr, size = (int(m.group(i), 16) for i in (1, 2, 3))
            if vaddr <= at < vaddr + size:
                return int.from_bytes(data[off + at - vaddr:off + at - vaddr + 8], 'little')
        self.fail('no segment holds 0x%x' % at)

    def test_reach_ends_at_128_mib_either_way(self):
        # (branch offset, stub?): a bl reaches -0x8000000 to +0x7fffffc;
        # each end is checked at the last reachable word, one instruction
        # inside it and one instruction beyond it.
        for offset, stub in ((0x7fffff8, False), (0x7fffffc, False), (0x8000000, True),
                             (-0x7fffffc, False), (-0x8000000, False), (-0x8000004, True)):
            with self.subTest(offset=hex(offset)):
                d = tempdir()
                if offset > 0:
                    # The bl is the second word of .text at 0x400000.
                    script = far_script(offset + 4)
                else:
                    script = '''
ENTRY(_start)
SECTIONS {
  . = 0x400000;
  .far : { *(.far) }
  . = 0x400000 + %d;
  .text : { *(.text) }
}
''' % (-offset - 4)
                exe = self.link(d, CALLER, script)
                self.assertEqual(tt.qemu_run(exe).returncode, 42)
                w = tt.disassembled_words(exe)
                start, far = tt.symbol_address(exe, '_start'), tt.symbol_address(exe, 'far')
                self.assertEqual(far - (start + 4), offset)
                names = [n for n, _ in tt.symbol_list(exe)]
                self.assertEqual('__far_veneer' in names, stub)
                want = tt.symbol_address(exe, '__far_veneer') if stub else far
                self.assertEqual(bl_target(w[start + 4], start + 4), want)

    def test_near_call_has_no_stub(self):
        d = tempdir()
        exe = self.link(d, CALLER, far_script(100 << 20))
        self.assertEqual(tt.qemu_run(exe).returncode, 42)
        self.assertNotIn('__far_veneer', [n for n, _ in tt.symbol_list(exe)])
        self.assertFalse([n for n, _ in tt.symbol_list(exe) if 'stub' in n])

    def test_call_into_the_upper_half_takes_the_literal_stub(self):
        # The page distance from the stub to 0x8000000000000000 passes the
        # largest signed value as the addresses wrap: no overflow, and the
        # stub adds a 64-bit literal.
        d = tempdir()
        r, obj = tt.kiv_assemble(CALLER.split('.section .far')[0], d, 'caller')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'out')
        r = tt.run([tt.TARQ, '-static', '-o', exe, '-Ttext=0x400000', '--defsym', 'far=0x8000000000000000', obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn('runtime error', r.stderr)
        w = tt.disassembled_words(exe)
        start, stub = tt.symbol_address(exe, '_start'), tt.symbol_address(exe, '__far_veneer')
        self.assertEqual(bl_target(w[start + 4], start + 4), stub)
        self.assertEqual([w[stub + 4 * i] for i in range(4)], [0x58000090, 0x10000011, 0x8b110210, 0xd61f0200])
        with open(exe, 'rb') as f:
            literal = self.literal(exe, f.read(), stub + 16)
        self.assertEqual((stub + 4 + literal) & (2**64 - 1), 0x8000000000000000)


# A static program whose `far` is an IFUNC defined here: _start applies the
# IRELATIVE relocations itself, as the C library's start-up would, and the
# call goes through the function's .iplt entry, 200 MiB away.
IFUNC_CALLER = '''
.text
.globl _start
_start:
    adrp x19, __rela_iplt_start
    add x19, x19, :lo12:__rela_iplt_start
    adrp x20, __rela_iplt_end
    add x20, x20, :lo12:__rela_iplt_end
1:  cmp x19, x20
    b.hs 2f
    ldr x21, [x19]
    ldr x0, [x19, #16]
    blr x0
    str x0, [x21]
    add x19, x19, #24
    b 1b
2:  mov x0, #0
    bl far
    mov x8, #93
    svc #0
.section .far,"ax",%progbits
.type far_impl, %function
far_impl:
    add x0, x0, #42
    ret
.type resolve_far, %function
resolve_far:
    adrp x0, far_impl
    add x0, x0, :lo12:far_impl
    ret
.globl far
.type far, %gnu_indirect_function
.set far, resolve_far
'''

IFUNC_SCRIPT = '''
ENTRY(_start)
SECTIONS {
  . = 0x400000;
  .text : { *(.text) }
  .rela.iplt : { __rela_iplt_start = .; *(.rela.iplt) __rela_iplt_end = .; }
  . = 0x400000 + (200 << 20);
  .far : { *(.far) }
  .iplt : { *(.iplt) }
}
'''


class IfuncLongBranch(StaticLink, unittest.TestCase):
    def test_far_ifunc_call_goes_through_a_stub_to_its_iplt_entry(self):
        # With no .plt in a static link the branch's destination is the
        # .iplt entry, which must decide whether the call needs a stub.
        exe = self.link(tempdir(), IFUNC_CALLER, IFUNC_SCRIPT)
        self.assertEqual(tt.qemu_run(exe).returncode, 42)
        w = tt.disassembled_words(exe)
        start, stub = tt.symbol_address(exe, '_start'), tt.symbol_address(exe, '__far_veneer')
        call = start + 13 * 4  # the bl after the relocation loop
        self.assertEqual(bl_target(w[call], call), stub, 'the call goes to its stub')
        iplt = int(re.search(r'\.iplt\s+PROGBITS\s+([0-9a-f]+)',
                             tt.check([tt.LLVM_READELF, '-SW', exe]).stdout).group(1), 16)
        self.assertEqual(adrp_page(w[stub], stub), iplt & ~0xfff)
        self.assertEqual(w[stub + 4], 0x91000210 | ((iplt & 0xfff) << 10), 'add x16, x16, #lo12 of the .iplt entry')


# The same far call on each target with stubs, to an IFUNC bound globally
# or locally (a local one has a PLT entry of its own, which the branch
# reaches as a global one's).  _start applies the IRELATIVE relocations
# (RELA: the addend is the resolver; REL: the word in place is).
IFUNC_TARGETS = {
    # name: llvm-mc triple, tarq emulation and options, qemu, start code
    'aarch64': ('aarch64-linux-gnu', ['-m', 'aarch64linux'], 'qemu-aarch64', IFUNC_CALLER.split('.section')[0]),
    'aarch64_be': ('aarch64_be-linux-gnu', ['-m', 'aarch64linuxb'], 'qemu-aarch64_be',
                   IFUNC_CALLER.split('.section')[0]),
    # No ILP32 program runs here: the link is checked, the loop is LP64's
    # with 4-byte words and 12-byte records.
    'aarch64_ilp32': ('aarch64-linux-gnu_ilp32', ['-m', 'aarch64linux32'], None,
                      IFUNC_CALLER.split('.section')[0].replace('ldr x21, [x19]', 'ldr w21, [x19]').replace(
                          'ldr x0, [x19, #16]', 'ldr w0, [x19, #8]').replace('str x0, [x21]', 'str w0, [x21]').replace(
                          'add x19, x19, #24', 'add x19, x19, #12')),
    'arm': ('armv7a-linux-gnueabihf', ['-m', 'armelf_linux_eabi'], 'qemu-arm', """
.text
.globl _start
_start:
    ldr r4, =__rel_iplt_start
    ldr r6, =__rel_iplt_end
1:  cmp r4, r6
    bhs 2f
    ldr r5, [r4]
    ldr r0, [r5]
    blx r0
    str r0, [r5]
    add r4, r4, #8
    b 1b
2:  mov r0, #0
    bl far
    mov r7, #1
    svc #0
.ltorg
"""),
}
IFUNC_TARGETS['armeb'] = ('armebv7a-linux-gnueabihf', ['-m', 'armelfb_linux_eabi', '--be8'], 'qemu-armeb',
                          IFUNC_TARGETS['arm'][3])
IFUNC_FAR = {
    'aarch64': """
.section .far,"ax",%progbits
.type far_impl, %function
far_impl:
    add x0, x0, #42
    ret
{bind}
.type far, %gnu_indirect_function
far:
    adrp x0, far_impl
    add x0, x0, :lo12:far_impl
    ret
""",
    'arm': """
.section .far,"ax",%progbits
.type far_impl, %function
far_impl:
    add r0, r0, #42
    bx lr
{bind}
.type far, %gnu_indirect_function
far:
    ldr r0, =far_impl
    bx lr
.ltorg
""",
}


class IfuncLongBranchTargets(unittest.TestCase):
    def test_far_call_to_a_global_or_local_ifunc_on_every_target(self):
        failures = []
        for name, (triple, options, qemu, start) in IFUNC_TARGETS.items():
            for bind in ('global', 'local'):
                row = '%s %s ifunc' % (name, bind)
                d = tempdir()
                far = IFUNC_FAR['arm' if name.startswith('arm') else 'aarch64']
                source = start + far.replace('{bind}', '.globl far' if bind == 'global' else '')
                obj = os.path.join(d, 'far.o')
                tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', obj,
                          tt.write_file(d, 'far.s', source)])
                script = IFUNC_SCRIPT.replace('rela.iplt', 'rel.iplt').replace('__rela_', '__rel_') \
                    if name.startswith('arm') else IFUNC_SCRIPT
                exe = os.path.join(d, 'out')
                r = tt.run([tt.TARQ] + options + ['-static', '-o', exe, '-T', tt.write_file(d, 'far.ld', script),
                                                  obj], errors='replace')
                if r.returncode != 0:
                    failures.append('%s: link status %d\n%s' % (row, r.returncode, r.stderr[-800:]))
                    continue
                if '__far_veneer' not in [n for n, _ in tt.symbol_list(exe)]:
                    failures.append('%s: no stub' % row)
                if qemu is None:
                    continue
                ran = tt.run([tt.tool(qemu), exe])
                if ran.returncode != 42:
                    failures.append('%s: exit status %d, want 42' % (row, ran.returncode))
        self.assertEqual(failures, [])


# Three 4 KiB code sections each jump to `far`; _start calls them in turn.
GROUPED = '''
.text
.globl _start
_start:
    mov x0, #0
    bl a
    bl b
    bl c
    mov x8, #93
    svc #0
''' + ''.join('''
.section .text.%s,"ax",%%progbits
%s:
    b far
    .space 4092
''' % (n, n) for n in 'abc') + '''
.section .far,"ax",%progbits
.globl far
.type far, %function
far:
    add x0, x0, #1
    ret
'''

GROUPED_SCRIPT = '''
ENTRY(_start)
SECTIONS {
  . = 0x400000;
  .text : { *(.text) *(.text.a) *(.text.b) *(.text.c) }
  . = 0x400000 + (300 << 20);
  .far : { *(.far) }
}
'''


class Groups(unittest.TestCase):
    def test_stub_groups_follow_the_group_size(self):
        # (--stub-group-size, stubs).  The code sections are .text (28
        # bytes), then .text.a, .text.b and .text.c of 4 KiB each.  With
        # 0x1800 the first group is .text and .text.a, and .text.b, behind
        # the stub section but still in reach, joins it; .text.c has its
        # own.  A negative size puts stubs only after their branches, so
        # .text.b gets a group of its own too.  0x2800 takes .text to .text.b
        # and .text.c joins from behind; the default takes everything.
        for size, stubs in ((None, 1), ('0x1800', 2), ('-0x1800', 3), ('0x2800', 1), ('-0x2800', 2), ('-1', 1)):
            with self.subTest(group_size=size):
                d = tempdir()
                r, obj = tt.kiv_assemble(GROUPED, d, 'grouped')
                self.assertEqual(r.returncode, 0, r.stderr)
                exe = os.path.join(d, 'out')
                extra = [] if size is None else ['--stub-group-size=' + size]
                r = tt.run([tt.TARQ, '-static', '-o', exe, '-T', tt.write_file(d, 'g.ld', GROUPED_SCRIPT)] + extra +
                           [obj])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(tt.qemu_run(exe).returncode, 3)
                self.assertEqual(len([n for n, _ in tt.symbol_list(exe) if n == '__far_veneer']), stubs)


if __name__ == '__main__':
    unittest.main()
