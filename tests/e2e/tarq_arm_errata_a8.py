"""Cortex-A8 erratum workaround: a 32-bit Thumb-2 branch whose first half
ends a 4 KiB page, after a 32-bit instruction that is not a branch, with
its target in the same page, goes through a veneer outside the page.  The
rewritten branch and the veneer hold the words llvm-mc encodes for them
(found at the address llvm-objdump -d shows as the branch's target); every
program runs under qemu-arm like its ld.lld twin linked without the
workaround.  A veneer out of reach fails the link."""
import os
import re
import struct
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

QEMU_ARM = tt.tool('qemu-arm')
SCRIPT = 'ENTRY(_start)\nSECTIONS { . = 0x10000; .text : { *(.text) *(.text.page_end) } }\n'
ARMV7A = '.eabi_attribute Tag_CPU_arch, 10\n.eabi_attribute Tag_CPU_arch_profile, 65'
ARMV6T2 = '.eabi_attribute Tag_CPU_arch, 8'
MATTR = '--mattr=+v7,+thumb2'

# The branch under test sits at page offset 0xffe (`cand`); `back` and the
# ARM `aback` (and their local aliases `lback` and `laback`) lie earlier in
# the same page, in another section, so that every branch to them keeps its
# relocation; `later` lies in the next page.  The exit status tells which
# way the program went.
PROGRAM = '''.syntax unified
{attrs}
.thumb
.text
.global _start, back, aback
.weak missing
.thumb_func
_start:
  movs r4, #0
  cmp r4, #0
  b.w first
.thumb_func
lback:
.thumb_func
back:
  adds r4, #1
  mov r0, r4
  movs r7, #1
  svc 0
.thumb_func
setfive:
  adds r4, #5
  bx lr
.arm
.type laback, %function
laback:
.type aback, %function
aback:
  add r4, r4, #2
  mov r0, r4
  mov r7, #1
  svc 0
.thumb
.space 0xffa - (. - _start)
.section .text.page_end,"ax",%progbits
.thumb_func
first:
  {pre}
cand:
  {branch}
  adds r4, #16
  b back
{padding}
.thumb_func
later:
  adds r4, #3
  b back
'''

# name, attributes, options, instruction(s) before the branch, branch,
# veneer kind expected (None: the branch stays; 'nop': it becomes NOP.W).
CASES = [
    ('B.W after a 32-bit instruction', ARMV7A, [], 'add.w r4, r4, #5', 'b.w back', 'b'),
    ('B.W after two 16-bit instructions', ARMV7A, [], 'nop\n  adds r4, #5', 'b.w back', None),
    ('B.W after a branch', ARMV7A, [], 'bl setfive', 'b.w back', None),
    ('B.W to the next page', ARMV7A, [], 'add.w r4, r4, #5', 'b.w later', None),
    ('BEQ.W taken', ARMV7A, [], 'add.w r4, r4, #5', 'beq.w back', 'b_cond'),
    ('BNE.W falling through', ARMV7A, [], 'add.w r4, r4, #5', 'bne.w back', 'b_cond'),
    ('BL to Thumb code', ARMV7A, [], 'add.w r4, r4, #5', 'bl back', 'bl'),
    ('BL to ARM code becomes BLX', ARMV7A, [], 'add.w r4, r4, #5', 'bl aback', 'blx'),
    ('B.W to a local function', ARMV7A, [], 'add.w r4, r4, #5', 'b.w lback', 'b'),
    ('BEQ.W to a local function', ARMV7A, [], 'add.w r4, r4, #5', 'beq.w lback', 'b_cond'),
    ('BL to a local function', ARMV7A, [], 'add.w r4, r4, #5', 'bl lback', 'bl'),
    ('BL to a local ARM function', ARMV7A, [], 'add.w r4, r4, #5', 'bl laback', 'blx'),
    ('BL to an undefined weak function', ARMV7A, [], 'add.w r4, r4, #5', 'bl missing', 'nop'),
    ('switched off', ARMV7A, ['--no-fix-cortex-a8'], 'add.w r4, r4, #5', 'b.w back', None),
    ('off by default below ARMv7', ARMV6T2, [], 'add.w r4, r4, #5', 'b.w back', None),
    ('forced on below ARMv7', ARMV6T2, ['--fix-cortex-a8'], 'add.w r4, r4, #5', 'b.w back', 'b'),
]


def assemble(d, name, text):
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=thumbv7-linux-gnueabihf', '-filetype=obj',
              tt.write_file(d, name + '.s', text), '-o', obj])
    return obj


def disassembly(path):
    """{address: (bytes, text)} of every instruction llvm-objdump -d shows."""
    out = tt.check([tt.LLVM_OBJDUMP, '-d', MATTR, path]).stdout
    table = {}
    for m in re.finditer(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(.*)$', out, re.M):
        table[int(m.group(1), 16)] = (bytes.fromhex(m.group(2).replace(' ', '')), m.group(3))
    return table


def read_code(table, address, size):
    blob = b''
    while len(blob) < size and address + len(blob) in table:
        blob += table[address + len(blob)][0]
    return blob[:size]


def encode(d, isa, line):
    """The bytes llvm-mc gives `line`."""
    obj = assemble(d, 'expect', '.syntax unified\n.%s\n%s\n' % (isa, line))
    table = disassembly(obj)
    return b''.join(table[a][0] for a in sorted(table))


def blx_bytes(offset):
    """BLX (immediate) from Thumb: llvm-mc refuses `blx . + X` from a
    halfword-aligned place, so the encoding is built from its fields."""
    s = (offset >> 24) & 1
    j1 = (((offset >> 23) & 1) ^ 1) ^ s
    j2 = (((offset >> 22) & 1) ^ 1) ^ s
    hi = 0xf000 | s << 10 | (offset >> 12) & 0x3ff
    lo = 0xc000 | j1 << 13 | j2 << 11 | (offset >> 1) & 0x7fe
    return struct.pack('<HH', hi, lo)


def run(path):
    """The exit status, or None when the program does not end."""
    try:
        return tt.run([QEMU_ARM, path], timeout=60).returncode
    except subprocess.TimeoutExpired:
        return None


failures = []


def expect(cond, row, what):
    if not cond: failures.append('%s: %s' % (row, what))


with tt.tempdir() as d:
    script = tt.write_file(d, 'script.ld', SCRIPT)
    for name, attrs, options, pre, branch, kind in CASES:
        obj = assemble(d, 'a8', PROGRAM.format(attrs=attrs, pre=pre, branch=branch, padding='.space 16'))
        out = os.path.join(d, 'a8.out')
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-T', script, '-o', out] + options + [obj])
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (name, r.stderr[-800:]))
            continue
        twin = os.path.join(d, 'a8.lld')
        tt.check([tt.LD_LLD, '-T', script, '-o', twin, obj])
        got, want = run(out), run(twin)
        expect(got == want and want, name, 'exits %s, its twin %s' % (got, want))
        syms = dict(tt.symbol_list(out))
        cand, dest = syms['cand'], syms['aback' if 'aback' in branch else 'back']
        expect(cand & 0xfff == 0xffe, name, 'the branch is at %#x' % cand)
        code = disassembly(out)
        site_bytes, site_text = code.get(cand, (b'', ''))
        if kind == 'nop':
            # A call to nothing is dropped; the twin calls the next
            # instruction instead, to the same effect.
            want = encode(d, 'thumb', 'nop.w')
            expect(site_bytes == want, name, 'branch %s, not %s' % (site_bytes.hex(), want.hex()))
            continue
        if kind is None:
            # The branch the twin resolved, aimed at the same place.
            twin_cand = dict(tt.symbol_list(twin))['cand']
            original = disassembly(twin).get(twin_cand, (b'', ''))[0]
            expect(twin_cand == cand and site_bytes == original, name, 'branch rewritten: %s' % site_text)
            continue
        m = re.match(r'(b\.w|bl|blx)\s+0x([0-9a-f]+)', site_text)
        if not m:
            failures.append('%s: the branch reads %r' % (name, site_text))
            continue
        ven = int(m.group(2), 16)
        expect(ven >> 12 != cand >> 12, name, 'veneer %#x in the branch\'s page' % ven)
        if kind == 'blx':
            want = blx_bytes(ven - ((cand + 4) & ~3))
        else:
            want = encode(d, 'thumb', '%s . + %d' % ('bl' if kind == 'bl' else 'b.w', ven - cand))
        expect(site_bytes == want, name, 'branch %s, not %s' % (site_bytes.hex(), want.hex()))
        if kind == 'blx':
            veneer = encode(d, 'arm', 'b . + %d' % (dest - ven))
        elif kind == 'b_cond':
            cond = {'beq.w': 0, 'bne.w': 1}[branch.split()[0]]
            veneer = struct.pack('<H', 0xd001 | cond << 8)
            veneer += encode(d, 'thumb', 'b.w . + %d' % (cand + 4 - (ven + 2)))
            veneer += encode(d, 'thumb', 'b.w . + %d' % (dest - (ven + 6)))
        else:
            veneer = encode(d, 'thumb', 'b.w . + %d' % (dest - ven))
        got = read_code(code, ven, len(veneer))
        expect(got == veneer, name, 'veneer %s, not %s' % (got.hex(), veneer.hex()))

    # A veneer placed after a section more than 16 MiB long cannot be
    # reached: the link fails and leaves no output.
    obj = assemble(d, 'far', PROGRAM.format(attrs=ARMV7A, pre='add.w r4, r4, #5', branch='b.w back',
                                            padding='.space 0x1100000'))
    out = os.path.join(d, 'far.out')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-T', script, '-o', out, obj])
    message = 'error: Cortex-A8 erratum stub out of range (input file too large)'
    expect(r.returncode == 1 and message in r.stderr, 'veneer out of reach',
           'status %d, %r' % (r.returncode, r.stderr[-600:]))
    expect(not os.path.exists(out), 'veneer out of reach', 'the output was left behind')

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm cortex-a8 erratum ok')
