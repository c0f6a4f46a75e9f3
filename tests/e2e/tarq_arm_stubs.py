"""Long-branch stubs: a script puts functions 64 MiB away from their ARM and
Thumb callers, beyond the reach of B/BL (32 MiB) and Thumb-2 BL (16 MiB).
tarq places a stub after the callers' section for each far target; the
stub holds the words of its kind's template with the target filled in."""
import os
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import arm_freestanding
import toolchain_test as tt

MAIN = arm_freestanding.SYSCALLS + r'''
int far_arm(int); int far_thumb(int);
__attribute__((noinline)) int tail(int x) { return far_arm(x); }
void _start(void) {
  static const char msg[] = "stubs ok\n";
  int r = far_arm(3) + far_thumb(4) + tail(5);
  sys_write(1, msg, sizeof msg - 1);
  sys_exit(r);
}
'''
FAR_ARM = '__attribute__((section(".far"))) int far_arm(int x) { return x * 2; }\n'
FAR_THUMB = '__attribute__((section(".far"))) int far_thumb(int x) { return x + 30; }\n'
SCRIPT = '''SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .far 0x4100000 : { *(.far) }
  .data : { *(.data .bss) }
}
'''

# Stub words (little-endian; a Thumb pair is one word) with the target
# (bit 0 for Thumb) or a PC-relative target; `at` is the stub's address.
def any_any(t, at): return [0xe51ff004, t]
def any_arm_pic(t, at): return [0xe59fc000, 0xe08ff00c, (t - at - 12) & 0xffffffff]
def any_thumb_pic(t, at): return [0xe59fc004, 0xe08fc00c, 0xe12fff1c, (t - at - 12) & 0xffffffff]
def v4t_thumb_arm(t, at): return [0xe7fd4778, 0xe51ff004, t]
def v4t_thumb_arm_pic(t, at): return [0xe7fd4778, 0xe59fc000, 0xe08cf00f, (t - at - 16) & 0xffffffff]

# caller instruction set, extra options, stubs expected (kind, target).
CASES = [
    ('arm', [], [(any_any, 'far_arm'), (any_any, 'far_thumb')]),
    ('thumb', [], [(any_any, 'far_arm'), (any_any, 'far_thumb'), (v4t_thumb_arm, 'far_arm')]),
    ('arm', ['--pic-veneer'], [(any_arm_pic, 'far_arm'), (any_thumb_pic, 'far_thumb')]),
    ('thumb', ['--pic-veneer'], [(any_arm_pic, 'far_arm'), (any_thumb_pic, 'far_thumb'),
                                 (v4t_thumb_arm_pic, 'far_arm')]),
]


def sections(path):
    """name -> (address, bytes) of an ELF32 little-endian file."""
    data = open(path, 'rb').read()
    shoff, = struct.unpack_from('<I', data, 32)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 46)
    hdrs = [struct.unpack_from('<IIIIIIIIII', data, shoff + i * shentsize) for i in range(shnum)]
    names = hdrs[shstrndx]
    out = {}
    for h in hdrs:
        name = data[names[4] + h[0]:data.index(b'\0', names[4] + h[0])].decode()
        out[name] = (h[3], data[h[4]:h[4] + h[5]] if h[1] != 8 else b'')
    return out


def symbols(path):
    out = {}
    for line in tt.check([tt.LLVM_NM, path]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3: out[parts[2]] = int(parts[0], 16)
    return out


def find_words(blob, base, make, target):
    """Addresses in `blob` where the stub `make` to `target` stands."""
    hits = []
    for off in range(0, len(blob) - 7, 4):
        words = make(target, base + off)
        raw = b''.join(struct.pack('<I', w) for w in words)
        if blob[off:off + len(raw)] == raw: hits.append(base + off)
    return hits


failures = []
with tt.tempdir() as d:
    script = tt.write_file(d, 'far.ld', SCRIPT)
    far = []
    for name, text, flag in (('far_arm', FAR_ARM, '-marm'), ('far_thumb', FAR_THUMB, '-mthumb')):
        far.append(os.path.join(d, name + '.o'))
        tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-O2', '-ffreestanding', '-fno-pic', flag, '-c',
                  tt.write_file(d, name + '.c', text), '-o', far[-1]])
    for n, (isa, options, stubs) in enumerate(CASES):
        row = '%s %s' % (isa, ' '.join(options))
        main = os.path.join(d, 'main%d.o' % n)
        tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-O2', '-ffreestanding', '-fno-pic', '-m' + isa,
                  '-c', tt.write_file(d, 'main.c', MAIN), '-o', main])
        objs = [main] + far
        out, ref = os.path.join(d, 'out%d' % n), os.path.join(d, 'ref%d' % n)
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-T', script, '-o', out] + options + objs)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-1000:]))
            continue
        syms = symbols(out)
        base, blob = sections(out)['.text']
        for make, target in stubs:
            t = syms[target] | (1 if target == 'far_thumb' else 0)
            if not find_words(blob, base, make, t):
                failures.append('%s: no %s stub to %s in .text' % (row, make.__name__, target))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm stubs ok')
