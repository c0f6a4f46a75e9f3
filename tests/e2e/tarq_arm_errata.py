"""VFP11 and STM32L4XX erratum workarounds: crafted ARM and Thumb code with
the instruction sequences that trigger them.  Each patched site must hold a
branch to its veneer and each veneer the replacing code and a branch back,
byte for byte as llvm-mc encodes the expected instructions (llvm-objdump -d
reads the linked program).  Every fixed program runs under qemu-arm and
prints what its ld.lld twin (unfixed) prints: the moved code does the same
work.  In a PIE the one site of a VFP11 case gets its one veneer.  Veneers
out of reach make the link fail with the back end's message."""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

QEMU_ARM = tt.tool('qemu-arm')
SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) *(.vfp11_veneer) *(.text.stm32l4xx_veneer) }
  .data 0x40000 : { *(.data) *(.bss) }
}
'''
# The veneers 64 MiB away from the code: beyond every branch's reach.
FAR_SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .data 0x40000 : { *(.data) *(.bss) }
  .far 0x4100000 : { *(.vfp11_veneer) *(.text.stm32l4xx_veneer) }
}
'''
# A script that drops the veneer sections: the veneers are nowhere.
DISCARD_SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text) }
  .data 0x40000 : { *(.data) *(.bss) }
  /DISCARD/ : { *(.vfp11_veneer) *(.text.stm32l4xx_veneer) }
}
'''

# Every program ends by writing r0-r9 and s0-s31 to stdout: the fixed
# program and its twin must agree on all of them.
DUMP_ARM = '''
.text
zero:
  mov r1, #0
  mov r2, #0
  mov r3, #0
  mov r4, #0
  mov r5, #0
  mov r6, #0
  mov r7, #0
  mov r8, #0
  mov r9, #0
  mov r10, #0
  mov r11, #0
  mov r12, #0
  bx lr
dump:
  ldr r10, =out
  stmia r10!, {r0-r9}
  vstmia r10!, {s0-s31}
  mov r0, #1
  ldr r1, =out
  mov r2, #168
  mov r7, #4
  svc 0
  mov r0, #0
  mov r7, #1
  svc 0
.ltorg
.bss
.align 2
out: .space 168
'''
DUMP_THUMB = DUMP_ARM.replace('dump:', '.thumb_func\ndump:').replace('zero:', '.thumb_func\nzero:')
# llvm-mc's .cpu names the core only: the architecture goes in by number.
ARMV7A = '.eabi_attribute Tag_CPU_arch, 10\n.eabi_attribute Tag_CPU_arch_profile, 65'
ARMV7EM = '.eabi_attribute Tag_CPU_arch, 13\n.eabi_attribute Tag_CPU_arch_profile, 77'

VFP_PROGRAM = '''.syntax unified
{cpu}
.fpu vfpv2
.{isa}
.text
.global _start
{thumb_func}
_start:
  bl zero
  ldr r0, =vals
  vldr s1, [r0]
  vldr s2, [r0, #4]
  vldr s0, [r0, #8]
  vldr d4, [r0, #16]
{body}
  b dump
.ltorg
.data
.align 3
vals: .float 2.0, 5.0, 3.0, 7.0
      .double 1.5
''' 

# name, isa, extra options, body (cand: marks the instruction that moves),
# whether a veneer is expected, .cpu line.
VFP_CASES = [
    ('scalar: hazard right after', 'arm', ['--vfp11-denorm-fix=scalar'],
     'cand: vmla.f32 s0, s1, s2\n  vldr s1, [r0, #12]\n  vadd.f32 s0, s0, s1', True, ''),
    ('scalar: one instruction between', 'arm', ['--vfp11-denorm-fix=scalar'],
     'cand: vmla.f32 s0, s1, s2\n  add r3, r3, #1\n  vldr s1, [r0, #12]', False, ''),
    ('vector: one instruction between', 'arm', ['--vfp11-denorm-fix=vector'],
     'cand: vmla.f32 s0, s1, s2\n  add r3, r3, #1\n  vldr s1, [r0, #12]', True, ''),
    ('vector: two instructions between', 'arm', ['--vfp11-denorm-fix=vector'],
     'cand: vmla.f32 s0, s1, s2\n  add r3, r3, #1\n  add r3, r3, #1\n  vldr s1, [r0, #12]', False, ''),
    ('default mode is none below ARMv7', 'arm', [],
     'cand: vmla.f32 s0, s1, s2\n  vldr s1, [r0, #12]', False, ''),
    ('divide, conditional', 'arm', ['--vfp11-denorm-fix=scalar'],
     'cmp r0, r0\ncand: vdiveq.f32 s0, s2, s1\n  vmov s2, r0\n  vcvt.s32.f32 s0, s0', True, ''),
    ('square root reads nothing', 'arm', ['--vfp11-denorm-fix=scalar'],
     'cand: vsqrt.f32 s0, s1\n  vldr s1, [r0, #12]', False, ''),
    ('double precision', 'arm', ['--vfp11-denorm-fix=scalar'],
     'cand: vmul.f64 d3, d4, d4\n  vldr d4, [r0, #16]\n  vadd.f64 d3, d3, d4\n  vcvt.s32.f64 s0, d3', True, ''),
    ('thumb code is never patched', 'thumb', ['--vfp11-denorm-fix=scalar'],
     'cand: vmla.f32 s0, s1, s2\n  vldr s1, [r0, #12]', False, ''),
    ('explicit mode on ARMv7 kept', 'arm', ['--vfp11-denorm-fix=scalar'],
     'cand: vmla.f32 s0, s1, s2\n  vldr s1, [r0, #12]', True, ARMV7A),
    ('default mode on ARMv7', 'arm', [],
     'cand: vmla.f32 s0, s1, s2\n  vldr s1, [r0, #12]', False, ARMV7A),
]
VFP_WARNING = 'warning: selected VFP11 erratum workaround is not necessary for target architecture'

STM32_PROGRAM = '''.syntax unified
{cpu}
.fpu fpv4-sp-d16
.thumb
.text
.global _start
.thumb_func
_start:
  bl zero
  ldr r0, =data + {base}
{body}
.thumb_func
check:
  b dump
.ltorg
.data
.align 3
data: .word 1, 2, 3, 4, 5, 6, 7, 8, check
      .word 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20
      .word 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32
'''

# name, mode option, base offset, body (cand: marks the load), expected
# veneer lines (None: no veneer), whether it ends with a branch back.
STM32_CASES = [
    ('LDMIA 9 registers', [], 0, 'cand: ldm.w r0, {r1-r9}',
     ['mov r7, r0', 'ldmia.w r7!, {r1-r6}', 'ldm.w r7, {r7-r9}'], True),
    ('LDMIA 9 registers, write-back', [], 0, 'cand: ldmia.w r0!, {r1-r9}',
     ['ldmia.w r0!, {r1-r6}', 'ldmia.w r0!, {r7-r9}'], True),
    ('LDMIA base among the high registers', [], 0, 'mov r8, r0\ncand: ldm.w r8, {r1-r9}',
     ['ldmia.w r8!, {r1-r6}', 'ldm.w r8, {r7-r9}'], True),
    ('LDMIA 9 registers with pc', [], 0, 'cand: ldm.w r0, {r1-r8, pc}',
     ['mov r7, r0', 'ldmia.w r7!, {r1-r6}', 'ldm.w r7, {r7, r8, pc}'], False),
    ('LDMDB 9 registers', [], 36, 'cand: ldmdb r0, {r1-r9}',
     ['mov r1, r0', 'ldmdb r1!, {r7-r9}', 'ldmdb r1, {r1-r6}'], True),
    ('LDMDB 9 registers, write-back', [], 36, 'cand: ldmdb r0!, {r1-r9}',
     ['ldmdb r0!, {r7-r9}', 'ldmdb r0!, {r1-r6}'], True),
    ('LDMDB loading its base', [], 36, 'cand: ldmdb r0, {r0-r8}',
     ['ldmdb r0!, {r7, r8}', 'ldmdb r0, {r0-r6}'], True),
    ('LDMDB with pc', [], 36, 'cand: ldmdb r0, {r1-r8, pc}',
     ['sub.w r7, r0, #36', 'ldmia.w r7!, {r1-r6}', 'ldm.w r7, {r7, r8, pc}'], False),
    ('LDMDB with pc, write-back', [], 36, 'cand: ldmdb r0!, {r1-r8, pc}',
     ['sub.w r0, r0, #36', 'mov r7, r0', 'ldmia.w r7!, {r1-r6}', 'ldm.w r7, {r7, r8, pc}'], False),
    ('LDMDB with pc, loading its base', [], 36, 'cand: ldmdb r0, {r0-r7, pc}',
     ['sub.w r7, r0, #36', 'ldmia.w r7!, {r0-r6}', 'ldm.w r7, {r7, pc}'], False),
    ('8 registers in the default mode', [], 0, 'cand: ldm.w r0, {r1-r8}', None, True),
    ('8 registers in the all mode', ['--fix-stm32l4xx-629360=all'], 0, 'cand: ldm.w r0, {r1-r8}',
     ['ldm.w r0, {r1-r8}'], True),
    ('VLDMIA 20 words', [], 0, 'cand: vldmia r0, {s0-s19}',
     ['vldmia r0!, {s0-s7}', 'vldmia r0!, {s8-s15}', 'vldmia r0!, {s16-s19}', 'sub.w r0, r0, #80'], True),
    ('VLDMIA 20 words, write-back', [], 0, 'cand: vldmia r0!, {s0-s19}',
     ['vldmia r0!, {s0-s7}', 'vldmia r0!, {s8-s15}', 'vldmia r0!, {s16-s19}'], True),
    ('VLDMIA 10 doubles', [], 0, 'cand: vldmia r0!, {d0-d9}',
     ['vldmia r0!, {d0-d3}', 'vldmia r0!, {d4-d7}', 'vldmia r0!, {d8, d9}'], True),
    # Decrementing loads fill the top registers first.
    ('VLDMDB 20 words, write-back', [], 80, 'cand: vldmdb r0!, {s0-s19}',
     ['vldmdb r0!, {s16-s19}', 'vldmdb r0!, {s8-s15}', 'vldmdb r0!, {s0-s7}'], True),
    ('VLDMIA 8 words in the all mode', ['--fix-stm32l4xx-629360=all'], 0, 'cand: vldmia r0, {s0-s7}',
     ['vldmia r0, {s0-s7}'], True),
    ('last in an IT block', [], 0, 'cmp r0, r0\n  itt eq\n  moveq r11, #1\ncand: ldmeq.w r0, {r1-r9}',
     ['mov r7, r0', 'ldmia.w r7!, {r1-r6}', 'ldm.w r7, {r7-r9}'], True),
    ('none mode', ['--fix-stm32l4xx-629360=none'], 0, 'cand: ldm.w r0, {r1-r9}', None, True),
]
IT_ERROR = ('(.text+0x%x): error: multiple load detected in non-last IT block instruction: STM32L4XX veneer '
            'cannot be generated; use harl option -mrestrict-it to generate only one instruction per IT block')
STM32_WARNING = 'warning: selected STM32L4XX erratum workaround is not necessary for target architecture'
MATTR = '--mattr=+v7,+thumb2,+vfp2,+d32,+fp64'


def assemble(d, name, text, triple='armv7-linux-gnueabihf'):
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', tt.write_file(d, name + '.s', text), '-o', obj])
    return obj


def code_bytes(path):
    """{address: bytes of the instruction} as llvm-objdump -d shows them."""
    out = tt.check([tt.LLVM_OBJDUMP, '-d', MATTR, path]).stdout
    table = {}
    for m in re.finditer(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)', out, re.M):
        table[int(m.group(1), 16)] = bytes.fromhex(m.group(2).replace(' ', ''))
    return table


def read_code(table, address, size):
    """`size` bytes of code from `address` on, or whatever is there."""
    blob = b''
    while len(blob) < size and address + len(blob) in table:
        blob += table[address + len(blob)]
    return blob[:size]


class Encodings:
    """The bytes llvm-mc gives lists of instruction lines.  The lists are
    gathered first and assembled together at the end, each in a section of
    its own, so one llvm-mc and one llvm-objdump run serve every row; the
    checks that compare with them run then, in the order they were made."""
    def __init__(self):
        self.snippets = {}
        self.checks = []

    def want(self, isa, lines):
        """A handle for the encoding of LINES (ARM or Thumb)."""
        return self.snippets.setdefault((isa, tuple(lines)), len(self.snippets))

    def later(self, check):
        """Runs CHECK(encoding) once the encodings are known; ENCODING(handle)
        is the bytes of the lines of that handle, in order."""
        self.checks.append(check)

    def finish(self, d):
        if not self.snippets:
            return
        text = '.syntax unified\n.fpu vfpv3-d16\n'
        for (isa, lines), n in self.snippets.items():
            text += '.section .text.e%d,"ax",%%progbits\n.%s\n%s\n' % (n, isa, '\n'.join(lines))
        obj = assemble(d, 'expect', text)
        out = tt.check([tt.LLVM_OBJDUMP, '-d', MATTR, obj]).stdout
        found = {}
        for part in re.split(r'^Disassembly of section ', out, flags=re.M)[1:]:
            n = int(re.match(r'\.text\.e(\d+):', part).group(1))
            table = {}
            for m in re.finditer(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)', part, re.M):
                table[int(m.group(1), 16)] = bytes.fromhex(m.group(2).replace(' ', ''))
            found[n] = b''.join(table[a] for a in sorted(table))
        for check in self.checks:
            check(lambda handle: found.get(handle, b''))


def link(d, name, objs, options, script=SCRIPT):
    out = os.path.join(d, name)
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-T', tt.write_file(d, 'script.ld', script), '-o', out]
               + options + objs)
    return r, out


def twin(d, name, objs):
    out = os.path.join(d, name + '.lld')
    tt.check([tt.LD_LLD, '-T', tt.write_file(d, 'script.ld', SCRIPT), '-o', out] + objs)
    return out


def run_output(path):
    """Exit status and output, or None when the program does not end."""
    try:
        r = tt.run([QEMU_ARM, path], text=False, timeout=60)
    except subprocess.TimeoutExpired:
        return None
    return r.returncode, r.stdout


failures = []


def expect(cond, row, what):
    if not cond: failures.append('%s: %s' % (row, what))


def check_runs(row, program, reference):
    got, want = run_output(program), run_output(reference)
    expect(got == want and want and len(want[1]) == 168 and want[0] == 0, row,
           'runs as %s, its ld.lld twin as %s' % (got, want))


encodings = Encodings()
with tt.tempdir() as d:
    for name, isa, options, body, veneer, cpu in VFP_CASES:
        row = 'VFP11 ' + name
        src = VFP_PROGRAM.format(cpu=cpu, isa=isa, thumb_func='.thumb_func' if isa == 'thumb' else '', body=body)
        src += DUMP_THUMB if isa == 'thumb' else DUMP_ARM
        obj = assemble(d, 'vfp', src)
        r, out = link(d, 'vfp', [obj], options)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-800:]))
            continue
        expect((VFP_WARNING in r.stderr) == (cpu != '' and options != []), row, 'warning: %r' % r.stderr)
        syms = dict(tt.symbol_list(out))
        expect(('__vfp11_veneer_0' in syms) == veneer, row, 'veneer symbols: %s' % sorted(syms))
        ref = twin(d, 'vfp', [obj])
        check_runs(row, out, ref)
        if not veneer or '__vfp11_veneer_0' not in syms: continue
        cand, ven = syms['cand'], syms['__vfp11_veneer_0']
        expect(syms.get('__vfp11_veneer_0_r') == cand + 4, row, 'return point %s' % syms.get('__vfp11_veneer_0_r'))
        moved = read_code(code_bytes(ref), dict(tt.symbol_list(ref))['cand'], 4)
        cond = {0xe: '', 0x0: 'eq'}[moved[3] >> 4]
        code = code_bytes(out)
        branch = encodings.want('arm', ['b%s . + %d' % (cond, ven - cand)])
        back = encodings.want('arm', ['b . + %d' % (cand + 4 - (ven + 4))])

        def vfp_check(encoding, row=row, code=code, cand=cand, ven=ven, moved=moved, branch=branch, back=back):
            want_branch = encoding(branch)
            expect(read_code(code, cand, 4) == want_branch, row,
                   'site holds %s, not %s' % (read_code(code, cand, 4).hex(), want_branch.hex()))
            want_veneer = moved + encoding(back)
            expect(read_code(code, ven, 8) == want_veneer, row,
                   'veneer holds %s, not %s' % (read_code(code, ven, 8).hex(), want_veneer.hex()))
        encodings.later(vfp_check)

    # In a PIE the dynamic sizing scans the inputs, once: one site, one
    # veneer, reached by a branch from the site.
    obj = assemble(d, 'vfp-pie', VFP_PROGRAM.format(cpu='', isa='arm', thumb_func='', body=VFP_CASES[0][3])
                   + DUMP_ARM)
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-pie', '--no-dynamic-linker', '--vfp11-denorm-fix=scalar',
                '-o', os.path.join(d, 'vfp.pie'), obj])
    syms = dict(tt.symbol_list(os.path.join(d, 'vfp.pie'))) if r.returncode == 0 else {}
    veneers = sorted(n for n in syms if n.startswith('__vfp11_veneer_'))
    expect(r.returncode == 0 and veneers == ['__vfp11_veneer_0', '__vfp11_veneer_0_r'], 'VFP11 in a PIE',
           'status %d, veneer symbols %s: %s' % (r.returncode, veneers, r.stderr[-600:]))
    if veneers == ['__vfp11_veneer_0', '__vfp11_veneer_0_r']:
        site = read_code(code_bytes(os.path.join(d, 'vfp.pie')), syms['cand'], 4)
        pie_branch = encodings.want('arm', ['b . + %d' % (syms['__vfp11_veneer_0'] - syms['cand'])])
        encodings.later(lambda encoding, site=site, pie_branch=pie_branch: expect(
            site == encoding(pie_branch), 'VFP11 in a PIE', 'site holds %s' % site.hex()))

    for name, options, base, body, lines, back in STM32_CASES:
        row = 'STM32L4XX ' + name
        src = STM32_PROGRAM.format(cpu=ARMV7EM, base=base, body=body) + DUMP_THUMB
        obj = assemble(d, 'stm', src, 'thumbv7em-none-eabi')
        r, out = link(d, 'stm', [obj], options or ['--fix-stm32l4xx-629360'])
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-800:]))
            continue
        expect(r.stderr == '', row, 'messages: %r' % r.stderr)
        syms = dict(tt.symbol_list(out))
        expect(('__stm32l4xx_veneer_0' in syms) == (lines is not None), row, 'veneer symbols: %s' % sorted(syms))
        check_runs(row, out, twin(d, 'stm', [obj]))
        if lines is None or '__stm32l4xx_veneer_0' not in syms: continue
        cand, ven = syms['cand'], syms['__stm32l4xx_veneer_0']
        expect(syms.get('__stm32l4xx_veneer_0_r') == cand + 4, row, 'return point')
        code = code_bytes(out)
        size = 24 if 'VLDM' in name else 16
        branch = encodings.want('thumb', ['b.w . + %d' % (ven - cand)])
        body = encodings.want('thumb', lines)
        udf, udf_w = encodings.want('thumb', ['udf #0']), encodings.want('thumb', ['udf.w #0'])
        # The branch back depends on the body's length: known once encoded.
        # (Each of the lines is a 2- or 4-byte instruction.)
        lines_back = {}
        if back:
            for n in range(2, 4 * len(lines) + 1, 2):
                lines_back[n] = encodings.want('thumb', ['b.w . + %d' % (cand + 4 - (ven + n))])

        def stm32_check(encoding, row=row, code=code, cand=cand, ven=ven, size=size, branch=branch, body=body,
                        back=back, lines_back=lines_back, udf=udf, udf_w=udf_w):
            want_branch = encoding(branch)
            expect(read_code(code, cand, 4) == want_branch, row,
                   'site holds %s, not %s' % (read_code(code, cand, 4).hex(), want_branch.hex()))
            body_bytes = encoding(body)
            want = body_bytes
            if back: want += encoding(lines_back.get(len(body_bytes), -1))
            if len(want) % 4: want += encoding(udf)
            while len(want) < size: want += encoding(udf_w)
            expect(read_code(code, ven, size) == want, row,
                   'veneer holds %s, not %s' % (read_code(code, ven, size).hex(), want.hex()))
        encodings.later(stm32_check)

    # The STM32L4XX workaround on a core other than ARMv7E-M.
    obj = assemble(d, 'a8', STM32_PROGRAM.format(cpu=ARMV7A, base=0, body='cand: ldm.w r0, {r1-r9}')
                   + DUMP_THUMB)
    r, out = link(d, 'a8', [obj], ['--fix-stm32l4xx-629360'])
    expect(r.returncode == 0 and STM32_WARNING in r.stderr, 'STM32L4XX on ARMv7-A', r.stderr)

    # Sites that cannot be fixed: the link fails with the message and
    # leaves no output behind.
    it_middle = 'cmp r0, r0\n  ittt eq\n  moveq r11, #1\ncand: ldmeq.w r0, {r1-r9}\n  moveq r11, #2'
    failing_rows = [
        # Veneers out of reach.
        ('VFP11 veneer out of reach', 'arm', VFP_PROGRAM.format(cpu='', isa='arm', thumb_func='', body=VFP_CASES[0][3])
         + DUMP_ARM, ['--vfp11-denorm-fix=scalar'], FAR_SCRIPT, 'error: VFP11 veneer out of range'),
        # The load's branch would need 0x4100000 - (load + 4), beyond the
        # largest 0xffffff.
        ('STM32L4XX veneer out of reach', 'thumb',
         STM32_PROGRAM.format(cpu=ARMV7EM, base=0, body='cand: ldm.w r0, {r1-r9}') + DUMP_THUMB,
         ['--fix-stm32l4xx-629360'], FAR_SCRIPT,
         lambda cand: '(%#x): error: cannot create STM32L4XX veneer; jump out of range by %d bytes; cannot encode '
         'branch instruction' % (cand, 0x4100000 - (cand + 4) - 0xffffff)),
        # A load in the middle of an IT block cannot move to a veneer.
        ('IT block middle', 'thumb', STM32_PROGRAM.format(cpu=ARMV7EM, base=0, body=it_middle) + DUMP_THUMB,
         ['--fix-stm32l4xx-629360'], SCRIPT, lambda cand: IT_ERROR % (cand - 0x10000)),
        # LDM of both lr and pc (no assembler writes it): no split keeps
        # its meaning.
        ('STM32L4XX load of lr and pc', 'thumb',
         STM32_PROGRAM.format(cpu=ARMV7EM, base=0, body='cand: .inst.w 0xe890c1fe') + DUMP_THUMB,
         ['--fix-stm32l4xx-629360'], SCRIPT, 'bad.out: error: cannot create STM32L4XX veneer\n'),
        ('VFP11 veneer section discarded', 'arm',
         VFP_PROGRAM.format(cpu='', isa='arm', thumb_func='', body=VFP_CASES[0][3]) + DUMP_ARM,
         ['--vfp11-denorm-fix=scalar'], DISCARD_SCRIPT, "bad.o: unable to find VFP11 veneer `__vfp11_veneer_0'"),
        ('STM32L4XX veneer section discarded', 'thumb',
         STM32_PROGRAM.format(cpu=ARMV7EM, base=0, body='cand: ldm.w r0, {r1-r9}') + DUMP_THUMB,
         ['--fix-stm32l4xx-629360'], DISCARD_SCRIPT, "bad.o: unable to find STM32L4XX veneer `__stm32l4xx_veneer_0'"),
    ]
    for row, isa, src, options, script, message in failing_rows:
        obj = assemble(d, 'bad', src, 'thumbv7em-none-eabi' if isa == 'thumb' else 'armv7-linux-gnueabihf')
        r, out = link(d, 'bad.out', [obj], options, script)
        if callable(message): message = message(0x10000 + tt.symbol_address(obj, 'cand'))
        expect(r.returncode == 1 and message in r.stderr, row, 'status %d, %r' % (r.returncode, r.stderr))
        expect(not os.path.exists(out), row, 'the output was left behind')

    encodings.finish(d)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm errata ok')
