"""Export glue on a core without BLX (ARMv4T): a Thumb function that the
output exports is published at ARM-to-Thumb glue, since a caller outside
the output may enter it in ARM state (a PLT entry's load into pc does not
switch instruction sets there).  Crafted llvm-mc objects for arm7tdmi:

- the exported symbol's value is its glue (ARM code), whose words are the
  ARM-to-Thumb glue template of the output's kind (PIC in a PIE or shared
  object, absolute in a position-dependent executable) reaching the real
  location, which keeps the local name __real_<name>;
- programs without a program interpreter run under qemu-arm -cpu ti925t:
  ARM code calls the exported function through its glue and a Thumb
  caller reaches it directly (exit status 21);
- with BLX (ARMv7 objects) the symbol stays at its Thumb location;
- a call from ARM code into Thumb code of an old-ABI object that was not
  built for interworking (no EABI version, no interworking flag) links
  with a warning naming the callee, the caller and the direction;
- a jump (R_ARM_JUMP24) from ARM code to a Thumb function of ARMv7
  objects goes through glue that the fake input "linker stubs" owns (the
  link map says so): also when the first input is read for its symbols
  only, in a PIE, where the dynamic sizing scans the inputs for glue, and
  when the glue is placed before its callers; each program exits under
  qemu-arm like its ld.lld twin."""
import os
import re
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ATTRS = {'v4t': '    .eabi_attribute 6, 2\n', 'v7': '    .eabi_attribute 6, 10\n'}

MAIN = r'''
    .syntax unified
    .arm
%s
    .text
    .globl _start
    .type _start, %%function
_start:
    mov r0, #10
    bl exported
    mov r4, r0
    mov r0, #1
    bl thumb_caller
    add r0, r0, r4
    mov r7, #1
    svc #0
'''

THUMB = r'''
    .syntax unified
    .thumb
%s
    .text
    .globl exported
    .type exported, %%function
    .thumb_func
exported:
    adds r0, r0, #5
    bx lr
    .globl thumb_caller
    .type thumb_caller, %%function
    .thumb_func
thumb_caller:
    push {r4, lr}
    bl exported
    pop {r4}
    pop {r1}
    bx r1
'''

JUMPER = r'''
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
    b thumb_add
'''

THUMB_ADD = r'''
    .syntax unified
    .thumb
    .eabi_attribute 6, 10
    .text
    .globl thumb_add
    .type thumb_add, %function
    .thumb_func
thumb_add:
    adds r0, r0, #5
    bx lr
'''

# The glue is written while its callers are relocated: it still goes out
# when its output section comes first.
GLUE_FIRST_SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .glue : { *(.glue_7t) *(.glue_7) }
  .text : { *(.text) }
}
'''

SYMBOLS_ONLY = r'''
    .text
    .globl unused_word
unused_word:
    .word 0
'''

LIB = r'''
    .data
    .globl lib_word
lib_word:
    .word 1
'''


def glue_words(form, glue, real):
    """The ARM-to-Thumb glue at GLUE reaching the Thumb code at REAL."""
    if form == 'pic':
        return [0xe59fc004, 0xe08cc00f, 0xe12fff1c, (((real | 1) - (glue + 12)) | 1) & 0xffffffff]
    return [0xe59fc000, 0xe12fff1c, real | 1]


def words_at(path, address, count):
    """COUNT little-endian words of PATH's .text (where the glue goes) from ADDRESS."""
    data = {}
    dump = tt.check([tt.LLVM_OBJDUMP, '-s', '-j', '.text', path]).stdout
    for m in re.finditer(r'^ ([0-9a-f]+) ((?:[0-9a-f]{1,8} ?){1,4})', dump, re.M):
        raw = bytes.fromhex(''.join(m.group(2).split()))
        for i, b in enumerate(raw):
            data[int(m.group(1), 16) + i] = b
    return [int.from_bytes(bytes(data.get(address + 4 * i + j, 0) for j in range(4)), 'little')
            if address + 4 * i in data else None for i in range(count)]


def dynamic_value(path, name):
    for line in tt.check([tt.LLVM_READELF, '--dyn-syms', '-W', path]).stdout.splitlines():
        t = line.split()
        if len(t) >= 8 and t[7].split('@')[0] == name:
            return int(t[1], 16), t[3]
    return None, None


def local_symbols(path):
    out = {}
    for line in tt.check([tt.LLVM_READELF, '-s', '-W', path]).stdout.splitlines():
        t = line.split()
        if len(t) >= 8 and t[4] == 'LOCAL':
            out[t[7]] = (int(t[1], 16), t[3])
    return out


def exit_status(path):
    """PATH's exit status under qemu-arm, or None when it does not end."""
    try:
        return tt.run(['qemu-arm', path], timeout=30).returncode
    except subprocess.TimeoutExpired:
        return None


failures = []
with tt.tempdir() as d:
    def assemble(name, text, arch):
        obj = os.path.join(d, '%s-%s.o' % (name, arch))
        tt.check([tt.LLVM_MC, '-triple=armv4t-linux-gnueabi', '-mcpu=arm7tdmi', '-filetype=obj', '-o', obj,
                  tt.write_file(d, '%s-%s.s' % (name, arch), text % ATTRS[arch] if '%s' in text else text)])
        return obj

    lib_obj = assemble('lib', LIB, 'v4t')
    lib = os.path.join(d, 'libword.so')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-shared', '-o', lib, lib_obj])
    assert r.returncode == 0, 'the helper library: ' + r.stderr[-800:]

    rows = [
        # name, objects' architecture, options, glue form (None: no glue), runs
        ('pie', 'v4t', ['-pie', '--no-dynamic-linker', '--export-dynamic'], 'pic', True),
        ('exe', 'v4t', ['--no-dynamic-linker', '--export-dynamic', lib], 'abs', True),
        ('shared', 'v4t', ['-shared'], 'pic', False),
        ('shared blx', 'v7', ['-shared'], None, False),
    ]
    for name, arch, options, form, runs in rows:
        objs = [assemble('thumb', THUMB, arch)]
        if name != 'shared' and name != 'shared blx':
            objs.insert(0, assemble('main', MAIN, arch))
        out = os.path.join(d, name.replace(' ', '-') + '.out')
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out] + objs + options)
        if r.returncode != 0:
            failures.append('%s: tarq failed: %s' % (name, r.stderr[-1000:]))
            continue
        value, kind = dynamic_value(out, 'exported')
        locals_ = local_symbols(out)
        if value is None:
            failures.append('%s: exported is not a dynamic symbol' % name)
            continue
        if form is None:
            if value & 1 == 0 or '__real_exported' in locals_:
                failures.append('%s: with BLX the symbol should stay at its Thumb code (%#x, %s)'
                                % (name, value, sorted(locals_)))
            continue
        real, real_kind = locals_.get('__real_exported', (None, None))
        if real is None or real_kind != 'FUNC' or real & 1 == 0:
            failures.append('%s: no local Thumb function __real_exported (%s)' % (name, locals_.get('__real_exported')))
            continue
        if value & 1 or kind != 'FUNC':
            failures.append('%s: exported is %s at %#x, not an ARM function' % (name, kind, value))
            continue
        want = glue_words(form, value, real & ~1)
        got = words_at(out, value, len(want))
        if got != want:
            failures.append('%s: glue at %#x is %s, expected %s' % (
                name, value, [None if w is None else '%08x' % w for w in got], ['%08x' % w for w in want]))
        if runs:
            res = tt.run(['qemu-arm', '-cpu', 'ti925t', out], timeout=60)
            if res.returncode != 21:
                failures.append('%s: exit status %d under qemu-arm -cpu ti925t, expected 21: %s'
                                % (name, res.returncode, res.stderr[-300:]))

    # The objects' ELF header flags made those of the old ABI: without and
    # with the interworking flag.
    for flags, warns in ((0, True), (0x4, False)):
        objs = []
        for name, text in (('main', MAIN), ('thumb', THUMB)):
            obj = assemble(name, text, 'v4t')
            with open(obj, 'r+b') as f:
                f.seek(36)
                f.write(flags.to_bytes(4, 'little'))
            objs.append(obj)
        out = os.path.join(d, 'old-abi.out')
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out] + objs)
        said = re.search(r'thumb-v4t\.o\(exported\): warning: interworking not enabled; first occurrence: '
                         r'\S*main-v4t\.o: ARM call to Thumb', r.stderr)
        if r.returncode != 0 or bool(said) != warns:
            failures.append('old ABI, flags %#x: status %d, %r' % (flags, r.returncode, r.stderr[-600:]))

    # Glue owned by the stub input whatever the inputs are.
    def assemble_v7(name, text):
        obj = os.path.join(d, name + '.o')
        tt.check([tt.LLVM_MC, '-triple=armv7-linux-gnueabi', '-filetype=obj', '-o', obj,
                  tt.write_file(d, name + '.s', text)])
        return obj

    jump_objs = [assemble_v7('symbols', SYMBOLS_ONLY), assemble_v7('jumper', JUMPER),
                 assemble_v7('thumb-add', THUMB_ADD)]
    glue_first = tt.write_file(d, 'glue-first.ld', GLUE_FIRST_SCRIPT)
    for name, options in (('symbols-only first input', ['-R', jump_objs[0]]),
                          ('pie', ['-pie', '--no-dynamic-linker']),
                          ('glue placed before its callers', ['-T', glue_first])):
        objs = jump_objs[1:]
        out = os.path.join(d, 'jump.out')
        twin = os.path.join(d, 'jump-lld.out')
        mapfile = os.path.join(d, 'jump.map')
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out, '-Map', mapfile] + options + objs)
        tt.check([tt.LD_LLD, '-o', twin] + options + objs)
        if r.returncode != 0:
            failures.append('%s: tarq failed: %s' % (name, r.stderr[-1000:]))
            continue
        glue = local_symbols(out).get('__thumb_add_from_arm')
        owner = re.search(r'^ \.glue_7 +0x[0-9a-f]+ +0x[0-9a-f]+ (.*)$', open(mapfile).read(), re.M)
        if glue is None or glue[1] != 'FUNC' or not owner or owner.group(1) != 'linker stubs':
            failures.append('%s: glue symbol %s, .glue_7 owned by %s' % (name, glue, owner and owner.group(1)))
        status = [exit_status(path) for path in (out, twin)]
        if status != [15, 15]:
            failures.append('%s: exit status %s under qemu-arm, ld.lld twin %s, expected 15' % (name, *status))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm export glue ok')
