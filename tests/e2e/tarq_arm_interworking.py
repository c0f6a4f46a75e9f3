"""Branches a stub carries, and local TLS variables of a shared object:

- a Thumb-2 conditional branch (R_ARM_THM_JUMP19, beq.w, reach +-1 MB) to
  a function 3 MB away goes through the stub that sizing made for it; the
  program runs under qemu-arm like its ld.lld twin (exit status 42);
- an ARM jump to a local Thumb function and a Thumb b.w to a local ARM
  function, which cannot switch state themselves, go through stubs (not
  interworking glue, which only global functions get) and the program
  runs like its ld.lld twin (exit status 16);
- branches to Thumb labels without function type keep their BLX, BL,
  B<c>.W and B.W forms and the program runs like its ld.lld twin (exit
  status 31);
- an R_ARM_PC24 branch to a local Thumb function has no ARM-to-Thumb glue
  to go through: the link stops naming the missing glue;
- a local TLS variable read through both a general-dynamic pair and an
  initial-exec slot in a shared object gets both dynamic relocations
  (R_ARM_TLS_DTPMOD32 and R_ARM_TLS_TPOFF32, each sized);
- a shared object's dynamic relocations are sorted by class: the
  R_ARM_RELATIVE ones first, their number in DT_RELCOUNT;
- smaller relocation rules: R_ARM_THM_PC12 to a literal behind the load
  (a negative offset) overflows; a TLS descriptor call against a function
  is named ("used with non-TLS symbol") although the call is relaxed away;
  R_ARM_THM_ALU_ABS_G0_NC against a shared object's symbol is resolved
  here; a debugging word naming a wrapped function (--wrap) keeps the
  function's own address, not its wrapper's;
- on a processor with Thumb state only (v7E-M), a Thumb BL and B.W to a
  function marked ARM stay Thumb branches to it: no BLX, no glue asked for;
- with --enable-non-contiguous-regions, a stub whose target section fits
  in no region stops the link with "Could not assign ..." and no output."""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

FAR_JUMP19 = r'''
    .syntax unified
    .thumb
    .eabi_attribute 6, 10
    .eabi_attribute 9, 2
    .text
    .globl _start
    .type _start, %function
    .thumb_func
_start:
    movs r0, #0
    cmp r0, #0
    beq.w far
    movs r0, #1
    movs r7, #1
    svc #0
    .section .text.far, "ax"
    .globl far
    .type far, %function
    .thumb_func
far:
    movs r0, #42
    movs r7, #1
    svc #0
'''

# The far function 3 MB above its caller, in an output section of its own
# (the caller's stub group is .text alone, its stubs right behind it).
FAR_SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .far 0x310000 : { *(.text.far) }
}
'''

LOCAL_TARGETS = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl _start
    .type _start, %function
_start:
    mov r0, #10
    bl tail
    mov r7, #1
    svc #0
    .type tail, %function
tail:
    b tfun
    .thumb
    .type tfun, %function
    .thumb_func
tfun:
    adds r0, r0, #5
    push {lr}
    b.w afun
    .arm
    .type afun, %function
afun:
    add r0, r0, #1
    pop {pc}
'''

# Labels without function type in Thumb code (a global, a local temporary
# one, a script symbol copying one and one whose expression names several
# symbols, so that it copies no type) keep the instructions that branch to
# them: BLX stays BLX (entering the label at 2 modulo 4), BL stays BL, and
# B<c>.W and B.W link (exit status 31).
UNTYPED_LABELS = r'''
    .syntax unified
    .eabi_attribute 6, 10
    .eabi_attribute 9, 2
    .arm
    .text
    .globl _start
    .type _start, %function
_start:
    mov r4, #0
    blx t_entry
    mov r0, r4
    mov r7, #1
    svc #0

    .section .text.t, "ax"
    .thumb
    .globl t_entry, t_add1, t_add2, t_final, t_add16
    nop
t_entry:
    push {lr}
    bl t_add1
    cmp r4, #1
    beq.w t_add2
    b.w t_fail
t_next:
    b.w .Ltemp
t_add1:
    adds r4, r4, #1
    bx lr
t_add2:
    adds r4, r4, #2
    b.w t_next
t_final:
    adds r4, r4, #8
    bl script_expr
    pop {pc}
t_add16:
    adds r4, r4, #16
    bx lr
t_fail:
    movs r4, #99
    pop {pc}

    .section .text.u, "ax"
    .thumb
    nop
.Ltemp:
    adds r4, r4, #4
    b.w script_sym
'''

PC24_LOCAL = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl _start
    .type _start, %function
_start:
    .reloc ., R_ARM_PC24, tfun
    .word 0xeafffffe
    .thumb
    .type tfun, %function
    .thumb_func
tfun:
    bx lr
'''

TLS_GD_IE = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl f
    .type f, %function
f:
    ldr r0, .Lgd
    ldr r1, .Lie
    bx lr
.Lgd:
    .word tv(tlsgd)
.Lie:
    .word tv(gottpoff)
    .section .tbss,"awT",%nobits
    .p2align 2
    .type tv, %object
tv:
    .space 4
'''

RELOC_CLASSES = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .data
    .globl table
table:
    .word ext_fn
    .word local_a
    .word ext_fn
    .word local_a
local_a:
    .word 7
'''

PC12_BACK = r'''
    .syntax unified
    .thumb
    .eabi_attribute 6, 10
    .text
back:
    .word 5
    .globl _start
    .type _start, %function
    .thumb_func
_start:
    .reloc ., R_ARM_THM_PC12, back
    .inst.w 0xf85f0004
    nop
'''

TLS_CALL_PLAIN = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl _start
    .type _start, %function
_start:
    .reloc ., R_ARM_TLS_CALL, plainfn
    .inst 0xebfffffe
    bx lr
    .type plainfn, %function
plainfn:
    bx lr
'''

# The R_ARM_ABS8 becomes R_ARM_THM_ALU_ABS_G0_NC (132), which the
# assembler does not write.
ALU_ABS = r'''
    .syntax unified
    .thumb
    .eabi_attribute 6, 10
    .text
    .globl _start
    .type _start, %function
    .thumb_func
_start:
    .globl ext
    .reloc ., R_ARM_ABS8, ext
    movs r0, #0
    bx lr
'''

EXT = r'''
    .data
    .globl ext
    .type ext, %object
ext:
    .word 1
'''

WRAP_CALLER = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl _start
_start:
    bl foo
    .section .debug_info,"",%progbits
    .word foo
'''

WRAP_DEFS = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl foo
    .type foo, %function
foo:
    bx lr
    .globl __wrap_foo
    .type __wrap_foo, %function
__wrap_foo:
    bx lr
'''

UNPLACED = r'''
    .syntax unified
    .arm
    .eabi_attribute 6, 10
    .text
    .globl _start
    .type _start, %function
_start:
    b thumbfn
    .section .text.big, "ax"
    .thumb
    .globl thumbfn
    .type thumbfn, %function
    .thumb_func
thumbfn:
    bx lr
    .space 0x400
'''

# .text.big is larger than the only region.
UNPLACED_SCRIPT = '''MEMORY { A : ORIGIN = 0x10000, LENGTH = 0x200 }
SECTIONS {
  .text : { *(.text) } > A
  .big : { *(.text.big) } > A
}
'''


# A function marked ARM in an object for a Thumb-only processor (its
# attributes say v7E-M, profile M), called and jumped to from Thumb code.
ARM_MARKED_ON_M = r'''
    .syntax unified
    .eabi_attribute 6, 13
    .eabi_attribute 7, 77
    .arm
    .globl marked
    .type marked, %function
marked:
    bx lr
'''

THUMB_CALLER_ON_M = r'''
    .syntax unified
    .thumb
    .globl _start
    .type _start, %function
    .thumb_func
_start:
    bl marked
    b.w marked
'''


def set_first_reloc_type(path, r_type):
    """Rewrites the type of the first entry of PATH's .rel.text."""
    out = tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout
    m = re.search(r'\] \.rel\.text +\w+ +[0-9a-f]+ ([0-9a-f]+)', out)
    assert m, 'no .rel.text in ' + path
    with open(path, 'r+b') as f:
        f.seek(int(m.group(1), 16) + 4)
        info = int.from_bytes(f.read(4), 'little')
        f.seek(-4, 1)
        f.write(((info & ~0xff) | r_type).to_bytes(4, 'little'))


def exit_status(path):
    try:
        return tt.run(['qemu-arm', path], timeout=30).returncode
    except subprocess.TimeoutExpired:
        return None


failures = []
with tt.tempdir() as d:
    def assemble(name, text):
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-c', '-o', obj, tt.write_file(d, name + '.s', text)])
        return obj

    script = tt.write_file(d, 'far.ld', FAR_SCRIPT)
    alias = tt.write_file(d, 'alias.ld', 'script_sym = t_final;\nscript_expr = t_add16 + (t_add1 - t_add1);\n')
    for name, text, options, status in (('far beq.w', FAR_JUMP19, ['-T', script], 42),
                                        ('local targets', LOCAL_TARGETS, [], 16),
                                        ('untyped labels', UNTYPED_LABELS, [alias], 31)):
        obj = assemble(name.replace(' ', '-').replace('.', ''), text)
        out, twin = os.path.join(d, 'ours.out'), os.path.join(d, 'twin.out')
        tt.check([tt.LD_LLD, '-o', twin] + options + [obj])
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out] + options + [obj])
        if r.returncode != 0:
            failures.append('%s: tarq failed: %s' % (name, r.stderr[-800:]))
            continue
        got = [exit_status(path) for path in (out, twin)]
        if got != [status, status]:
            failures.append('%s: exit status %s under qemu-arm, ld.lld twin %s, expected %d' % (name, *got, status))
        if name == 'local targets':
            text = tt.check([tt.LLVM_OBJDUMP, '-d', out]).stdout
            for branch in (r'\tb\s+0x[0-9a-f]+ <__tfun_from_arm>', r'\tb\.w\s+0x[0-9a-f]+ <__afun_from_thumb>'):
                if not re.search(branch, text):
                    failures.append('%s: no branch matching %r through a stub' % (name, branch))

    obj = assemble('pc24-local', PC24_LOCAL)
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', os.path.join(d, 'pc24.out'), obj])
    if r.returncode != 1 or "unable to find ARM glue '__tfun_from_arm' for 'tfun'" not in r.stderr:
        failures.append('R_ARM_PC24 to a local Thumb function: status %d, %r' % (r.returncode, r.stderr[-600:]))

    obj = assemble('tls-gd-ie', TLS_GD_IE)
    out = os.path.join(d, 'tls.so')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-shared', '-o', out, obj])
    if r.returncode != 0:
        failures.append('local TLS through GD and IE: tarq failed: %s' % r.stderr[-800:])
    else:
        kinds = sorted(re.findall(r'R_ARM_TLS_\w+', tt.check([tt.LLVM_READELF, '-r', out]).stdout))
        if kinds != ['R_ARM_TLS_DTPMOD32', 'R_ARM_TLS_TPOFF32']:
            failures.append('local TLS through GD and IE: dynamic relocations %s' % kinds)

    obj = assemble('reloc-classes', RELOC_CLASSES)
    out = os.path.join(d, 'classes.so')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-shared', '-o', out, obj])
    if r.returncode != 0:
        failures.append('relocation classes: tarq failed: %s' % r.stderr[-800:])
    else:
        dump = tt.check([tt.LLVM_READELF, '-r', '-d', out]).stdout
        kinds = re.findall(r'^[0-9a-f]{8} +[0-9a-f]{8} (R_ARM_\w+)', dump, re.M)
        count = re.search(r'\(RELCOUNT\) +(\d+)', dump)
        if kinds != ['R_ARM_RELATIVE'] * 2 + ['R_ARM_ABS32'] * 2 or not count or count.group(1) != '2':
            failures.append('relocation classes: order %s, RELCOUNT %s' % (kinds, count and count.group(1)))

    def link(name, objs, options=()):
        return tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', os.path.join(d, name + '.out')] + list(options) +
                      objs)

    r = link('pc12', [assemble('pc12', PC12_BACK)])
    if r.returncode != 1 or 'relocation truncated to fit: R_ARM_THM_PC12' not in r.stderr:
        failures.append('R_ARM_THM_PC12 backwards: status %d, %r' % (r.returncode, r.stderr[-600:]))
    r = link('tls-call', [assemble('tls-call', TLS_CALL_PLAIN)])
    if 'R_ARM_TLS_CALL used with non-TLS symbol plainfn' not in r.stderr:
        failures.append('R_ARM_TLS_CALL against a function: status %d, %r' % (r.returncode, r.stderr[-600:]))
    lib = os.path.join(d, 'libext.so')
    tt.check([tt.TARQ, '-m', 'armelf_linux_eabi', '-shared', '-o', lib, assemble('ext', EXT)])
    alu = assemble('alu-abs', ALU_ABS)
    set_first_reloc_type(alu, 132)
    r = link('alu-abs', [alu, lib])
    if r.returncode != 0:
        failures.append('R_ARM_THM_ALU_ABS_G0_NC against a shared symbol: %s' % r.stderr[-600:])
    r = link('wrap', [assemble('wrap-caller', WRAP_CALLER), assemble('wrap-defs', WRAP_DEFS)], ['--wrap=foo'])
    out = os.path.join(d, 'wrap.out')
    if r.returncode != 0:
        failures.append('--wrap: tarq failed: %s' % r.stderr[-600:])
    else:
        dump = tt.check([tt.LLVM_OBJDUMP, '-s', '-j', '.debug_info', out]).stdout
        words = re.findall(r'^ 0000 ([0-9a-f]{8})', dump, re.M)
        foo = tt.symbol_address(out, 'foo')
        if not words or int.from_bytes(bytes.fromhex(words[0]), 'little') != foo:
            failures.append('--wrap: the debugging word is %s, foo is at %#x' % (words, foo))

    marked = os.path.join(d, 'marked.o')
    tt.check([tt.LLVM_MC, '-triple=armv7a-linux-gnueabihf', '-filetype=obj', '-o', marked,
              tt.write_file(d, 'marked.s', ARM_MARKED_ON_M)])
    caller = os.path.join(d, 'm-caller.o')
    tt.check([tt.LLVM_MC, '-triple=thumbv7em-none-eabi', '-filetype=obj', '-o', caller,
              tt.write_file(d, 'm-caller.s', THUMB_CALLER_ON_M)])
    r = link('thumb-only', [marked, caller])
    out = os.path.join(d, 'thumb-only.out')
    if r.returncode != 0:
        failures.append('Thumb-only branches to ARM-marked code: tarq failed: %s' % r.stderr[-600:])
    else:
        with open(out, 'rb') as f:
            image = f.read()
        start = tt.symbol_address(out, '_start') & ~1
        target = tt.symbol_address(out, 'marked')
        text = tt.check([tt.LLVM_READELF, '-S', out]).stdout
        sec = re.search(r'\.text\s+PROGBITS\s+([0-9a-f]+) ([0-9a-f]+)', text)
        base, offset = int(sec.group(1), 16), int(sec.group(2), 16)

        def branch(at):
            h1, h2 = (int.from_bytes(image[offset + at - base + i:offset + at - base + i + 2], 'little') for i in (0, 2))
            s_bit = (h1 >> 10) & 1
            j1, j2 = (h2 >> 13) & 1, (h2 >> 11) & 1
            imm = (s_bit << 24) | ((1 - (j1 ^ s_bit)) << 23) | ((1 - (j2 ^ s_bit)) << 22) | \
                  ((h1 & 0x3ff) << 12) | ((h2 & 0x7ff) << 1)
            imm -= (s_bit << 25)
            return h2 & 0xd000, at + 4 + imm

        # BL is 0xf000/0xd000 in the second half, B.W 0x9000; BLX would be 0xc000.
        for at, kind, want in ((start, 'bl', 0xd000), (start + 4, 'b.w', 0x9000)):
            form, dest = branch(at)
            if form != want or dest != target:
                failures.append('Thumb-only %s to ARM-marked code: form %#x to %#x, want %#x to %#x' % (
                    kind, form, dest, want, target))

    out = os.path.join(d, 'unplaced.out')
    r = link('unplaced', [assemble('unplaced', UNPLACED)],
             ['--enable-non-contiguous-regions', '-T', tt.write_file(d, 'unplaced.ld', UNPLACED_SCRIPT)])
    said = ("Could not assign '.text.big' to an output section. Retry without --enable-non-contiguous-regions."
            in r.stderr)
    if r.returncode != 1 or not said or os.path.exists(out):
        failures.append('unplaced stub target: status %d, output left %s, %r' % (r.returncode, os.path.exists(out),
                                                                               r.stderr[-600:]))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm interworking ok')
