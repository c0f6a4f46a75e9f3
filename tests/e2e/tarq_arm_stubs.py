"""Long-branch stubs: a script puts functions 64 MiB away from their ARM and
Thumb callers, beyond the reach of B/BL (32 MiB) and Thumb-2 BL (16 MiB).
tarq places a stub after the callers' section for each far target, global
or local; the stub holds the words of its kind's template with the target
filled in, carries the local symbol its kind names ("__f_veneer",
"__f_from_arm", "__f_from_thumb") and the program runs under qemu-arm.
In a dynamic program, code placed far from the PLT reaches a C library
function and an indirect function through stubs to their PLT entries, and
in a shared object TLS descriptor calls (ARM and Thumb) placed far from
the PLT reach its TLS trampoline through stubs of the TLS kind.

Execute-only ("pure") code, as clang -mexecute-only makes it for an
M-profile core: the output section keeps SHF_ARM_PURECODE and its segment
is execute-only (a section of ordinary code in the same output section
takes both away); a script selects such sections by the flag's name.  A
far Thumb call from pure code gets the MOVW/MOVT stub on a Thumb-only core
with MOVW, and elsewhere a literal-loading stub with a warning."""
import os
import re
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import arm_freestanding
import toolchain_test as tt

MAIN = arm_freestanding.SYSCALLS + r'''
int far_arm(int); int far_thumb(int);
__attribute__((noinline)) int tail(int x) { return far_arm(x); }
static volatile int bias = 100;  /* keeps the call from being folded */
__attribute__((noinline, section(".far"))) static int far_local(int x) { return x + bias; }
void _start(void) {
  static const char msg[] = "stubs ok\n";
  int r = far_arm(3) + far_thumb(4) + tail(5) + far_local(5);
  sys_write(1, msg, sizeof msg - 1);
  sys_exit(r);
}
'''
FAR_ARM = '__attribute__((section(".far"))) int far_arm(int x) { return x * 2; }\n'
FAR_THUMB = '__attribute__((section(".far"))) int far_thumb(int x) { return x + 30; }\n'
SCRIPT = '''ENTRY(_start)
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .far 0x4100000 : { *(.far) }
  .data : { *(.data .bss) }
}
'''

# A dynamic program whose .far code, 64 MiB after .text, calls a function
# of the C library (through its PLT entry) and indirect functions (their
# .iplt entries), one of them local (the compiler keeps it global: the test
# makes it local); main reaches .far through a stub too.
DYNAMIC = r'''
#include <stdio.h>
static int one(int x) { return x + 1; }
static int (*resolve_pick(void))(int) { return one; }
int pick(int) __attribute__((ifunc("resolve_pick")));
int pick_local(int) __attribute__((ifunc("resolve_pick")));
__attribute__((noinline, section(".far"))) int far_main(int x) {
  puts("far call through the PLT");
  return pick(x) + pick_local(x) - x - 1;
}
int main(void) { return far_main(41); }
'''
INSERT = 'SECTIONS { .far 0x4100000 : { *(.far) } } INSERT AFTER .text;\n'
DYNAMIC_STUBS = {'arm': {'__far_main_veneer', '__pick_veneer', '__pick_local_veneer', '__puts_veneer'},
                 'thumb': {'__far_main_veneer', '__pick_from_thumb', '__pick_local_from_thumb', '__puts_from_thumb'}}

# TLS descriptor calls in the call form (bl x(tlscall)), ARM and Thumb,
# each returning the variable's address; they lie in .far, 64 MiB after
# the shared object's PLT.
TLS_CALLS = r'''
	.syntax unified
	.section .far,"ax",%progbits
	.arm
	.globl far_tls_arm
	.type far_tls_arm,%function
far_tls_arm:
	push {r1, lr}
	ldr r0, 2f
1:	bl tls_var(tlscall)
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	pop {r1, pc}
2:	.word tls_var(tlsdesc) + (. - 1b)
	.thumb
	.globl far_tls_thumb
	.type far_tls_thumb,%function
	.thumb_func
far_tls_thumb:
	push {r1, lr}
	ldr r0, 2f
1:	bl tls_var(tlscall)
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	pop {r1, pc}
	.p2align 2
2:	.word tls_var(tlsdesc) + (. - 1b + 1)
'''
PURE_C = '''int value = 7;
static int twice(int x) { return x * 2 + 0x12345; }
int _start(void) { return twice(value); }
'''
# The unwind index is read as data: it goes to a segment of its own.
PURE_SCRIPT = '''ENTRY(_start)
PHDRS { code PT_LOAD; index PT_LOAD; data PT_LOAD; }
SECTIONS {
  . = 0x10000; .text : { %s } :code
  . = 0x20000; .ARM.exidx : { *(.ARM.exidx*) } :index
  . = 0x30000; .data : { *(.data*) } :data
}
'''
# A Thumb call 64 MiB away from a pure-code section.
FAR_PURE = '''.syntax unified
.eabi_attribute Tag_CPU_arch, 10
.eabi_attribute Tag_CPU_arch_profile, %d
.thumb
.section .text.pure,"axy",%%progbits
.global _start
.type _start, %%function
_start:
  bl far
  b _start
.section .far,"axy",%%progbits
.global far
.type far, %%function
far:
  bx lr
'''
FAR_PURE_SCRIPT = '''ENTRY(_start)
SECTIONS { . = 0x10000; .text : { *(.text*) } . = 0x4010000; .far : { *(.far) } }
'''
TLS_LIB = '__thread int tls_var = 7;\nint *tls_address(void) { return &tls_var; }\n'
TLS_MAIN = r'''
#include <stdio.h>
int *far_tls_arm(void), *far_tls_thumb(void), *tls_address(void);
int main(void) {
  int same = far_tls_arm() == tls_address() && far_tls_thumb() == tls_address();
  printf("tls %d %d\n", *far_tls_arm(), same);
  return !same;
}
'''
TLS_TRAMPOLINE = [0xe08e0000, 0xe5901004, 0xe12fff11]
# On ARMv4T Thumb code cannot switch to the ARM trampoline with BLX: even a
# near call goes through a stub entered in Thumb state with BL.
V4T_TLS_CALL = r'''
	.syntax unified
	.eabi_attribute 6, 2
	.section .tdata,"awT",%progbits
	.globl tls_var
tls_var:
	.word 7
	.text
	.thumb
	.globl v4t_tls_thumb
	.type v4t_tls_thumb,%function
	.thumb_func
v4t_tls_thumb:
	push {r1, lr}
	ldr r0, 2f
1:	bl tls_var(tlscall)
	pop {r1}
	pop {r2}
	bx r2
	.p2align 2
2:	.word tls_var(tlsdesc) + (. - 1b + 1)
'''


def tls_trampolines(secs):
    """Addresses of the TLS descriptor trampolines in .plt."""
    plt_base, plt = secs['.plt']
    raw = b''.join(struct.pack('<I', w) for w in TLS_TRAMPOLINE)
    return [plt_base + off for off in range(0, len(plt), 4) if plt[off:off + len(raw)] == raw]


# Stub words (little-endian; a Thumb pair is one word) with the target
# (bit 0 for Thumb) or a PC-relative target; `at` is the stub's address.
def any_any(t, at): return [0xe51ff004, t]
def any_arm_pic(t, at): return [0xe59fc000, 0xe08ff00c, (t - at - 12) & 0xffffffff]
def any_thumb_pic(t, at): return [0xe59fc004, 0xe08fc00c, 0xe12fff1c, (t - at - 12) & 0xffffffff]
def v4t_thumb_arm(t, at): return [0xe7fd4778, 0xe51ff004, t]
def v4t_thumb_arm_pic(t, at): return [0xe7fd4778, 0xe59fc000, 0xe08cf00f, (t - at - 16) & 0xffffffff]
def any_tls_pic(t, at): return [0xe59f1000, 0xe08ff001, (t - at - 12) & 0xffffffff]
def v4t_thumb_tls_pic(t, at): return [0xe7fd4778, 0xe59f1000, 0xe081f00f, (t - at - 16) & 0xffffffff]

# caller instruction set, extra options, stubs expected (kind, target,
# symbol at the stub).  far_local is a static function of the caller's file.
CASES = [
    ('arm', [], [(any_any, 'far_arm', '__far_arm_veneer'), (any_any, 'far_thumb', '__far_thumb_from_arm'),
                 (any_any, 'far_local', '__far_local_veneer')]),
    ('thumb', [], [(any_any, 'far_arm', '__far_arm_from_thumb'), (any_any, 'far_thumb', '__far_thumb_veneer'),
                   (v4t_thumb_arm, 'far_arm', '__far_arm_from_thumb'), (any_any, 'far_local', '__far_local_veneer')]),
    ('arm', ['--pic-veneer'], [(any_arm_pic, 'far_arm', '__far_arm_veneer'),
                               (any_thumb_pic, 'far_thumb', '__far_thumb_from_arm'),
                               (any_arm_pic, 'far_local', '__far_local_veneer')]),
    ('thumb', ['--pic-veneer'], [(any_arm_pic, 'far_arm', '__far_arm_from_thumb'),
                                 (any_thumb_pic, 'far_thumb', '__far_thumb_veneer'),
                                 (v4t_thumb_arm_pic, 'far_arm', '__far_arm_from_thumb'),
                                 (any_thumb_pic, 'far_local', '__far_local_veneer')]),
]
THUMB_TARGETS = {'far_thumb'}


DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')


def plt_entries(path):
    """["P address name@plt"] for each .rel.plt relocation, in order: an
    entry starts at its "add ip, pc" instruction, or at the "bx pc" of the
    Thumb prologue right before it."""
    names = []
    section = None
    for line in tt.check([tt.LLVM_READELF, '-r', '--wide', path]).stdout.splitlines():
        if line.startswith('Relocation section'):
            section = line.split("'")[1]
        elif section == '.rel.plt' and re.match(r'^[0-9a-f]{8} ', line):
            names.append(line.split()[4].split('@')[0])
    text = tt.check([tt.LLVM_OBJDUMP, '-d', '-j', '.plt', path]).stdout
    insns = re.findall(r'^\s*([0-9a-f]+):\s+(?:[0-9a-f]{2} ?)+\s+(\w+)\s*([^\n]*)', text, re.M)
    starts = []
    for k, (address, op, args) in enumerate(insns):
        if op == 'add' and args.startswith(('ip, pc', 'r12, pc')):
            prologue = k >= 2 and insns[k - 2][1] == 'bx' and insns[k - 2][2].startswith('pc')
            starts.append(int(insns[k - 2][0] if prologue else address, 16))
    return ['P %x %s@plt' % (a, n) for a, n in zip(starts, names)] if len(starts) == len(names) else []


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
    """name -> values of the symbols llvm-nm lists (mapping symbols left out)."""
    out = {}
    for line in tt.check([tt.LLVM_NM, path]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and not parts[2].startswith('$'):
            out.setdefault(parts[2], []).append(int(parts[0], 16))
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
        thumb_targets = THUMB_TARGETS | ({'far_local'} if isa == 'thumb' else set())
        stub_symbols = {name for name in syms if name.startswith('__') and '_from_' in name or
                        name.endswith('_veneer')}
        want_symbols = {name for _, _, name in stubs}
        if stub_symbols != want_symbols:
            failures.append('%s: stub symbols %s, want %s' % (row, sorted(stub_symbols), sorted(want_symbols)))
        for make, target, name in stubs:
            t = syms[target][0] | (1 if target in thumb_targets else 0)
            hits = find_words(blob, base, make, t)
            if not hits:
                failures.append('%s: no %s stub to %s in .text' % (row, make.__name__, target))
                continue
            # The symbol of a stub entered in Thumb state has bit 0 set.
            at = {v & ~1 for v in syms.get(name, [])}
            if not at & set(hits):
                failures.append('%s: %s is not at the %s stub (%s)' % (row, name, make.__name__,
                                                                     [hex(h) for h in hits]))
        r = tt.run(['qemu-arm', out], timeout=60)
        if (r.stdout, r.returncode) != ('stubs ok\n', (6 + 34 + 10 + 105) & 0xff):
            failures.append('%s: the program printed %r with status %d %s' % (row, r.stdout, r.returncode,
                                                                             r.stderr[-500:]))

    insert = tt.write_file(d, 'insert.ld', INSERT)
    src = tt.write_file(d, 'dynamic.c', DYNAMIC)
    for isa in ('arm', 'thumb'):
        for code in (['-fPIE'], ['-fno-pie', '-no-pie']):
            row = 'dynamic %s %s' % (isa, code[0])
            out = os.path.join(d, 'dynamic-%s%s' % (isa, code[0]))
            obj = out + '.o'
            tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-O2', '-m' + isa] + code + ['-c', src, '-o',
                                                                                              obj + '.g'])
            tt.check([tt.tool('llvm-objcopy-14', 'llvm-objcopy'), '--localize-symbol=pick_local', obj + '.g', obj])
            r = tt.run([tt.CLANG, '--target=armv7a-linux-gnueabihf'] + code[1:] +
                       ['-fuse-ld=' + os.path.abspath(tt.TARQ), '-Wl,-T,' + insert, obj, '-o', out])
            if r.returncode != 0:
                failures.append('%s: link failed: %s' % (row, r.stderr[-1000:]))
                continue
            syms = symbols(out)
            # Glue made before the layout keeps a "from_thumb" name of its own.
            far_stubs = {name for name, values in syms.items()
                         if any(v >= 0x4100000 or name == '__far_main_veneer' for v in values) and
                         (name.endswith('_veneer') or '_from_' in name)}
            if far_stubs != DYNAMIC_STUBS[isa]:
                failures.append('%s: stub symbols %s, want %s' % (row, sorted(far_stubs),
                                                                  sorted(DYNAMIC_STUBS[isa])))
            # The library names the PLT entries after their relocations'
            # symbols, at the entries llvm-objdump shows.
            got = tt.check([DUMP, '--plt', out]).stdout.splitlines()
            want = plt_entries(out)
            if got != want or not want:
                failures.append('%s: PLT symbols %s, want %s' % (row, got, want))
            r = tt.run(['qemu-arm', '-L', '/usr/arm-linux-gnueabihf', out], timeout=60)
            if (r.stdout, r.returncode) != ('far call through the PLT\n', 42):
                failures.append('%s: the program printed %r with status %d %s' % (row, r.stdout, r.returncode,
                                                                                 r.stderr[-500:]))

    # TLS descriptor calls of a shared object, 64 MiB from its PLT.
    seq = os.path.join(d, 'tls_calls.o')
    tt.check([tt.LLVM_MC, '-triple=armv7a-linux-gnueabihf', '-filetype=obj', '-o', seq,
              tt.write_file(d, 'tls_calls.s', TLS_CALLS)])
    lib_obj, main_obj = os.path.join(d, 'tls_lib.o'), os.path.join(d, 'tls_main.o')
    for obj, text, code in ((lib_obj, TLS_LIB, '-fPIC'), (main_obj, TLS_MAIN, '-fPIE')):
        tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-O2', code, '-c',
                  tt.write_file(d, os.path.basename(obj)[:-2] + '.c', text), '-o', obj])
    libdir = os.path.join(d, 'tls')
    os.makedirs(libdir)
    lib, exe = os.path.join(libdir, 'libfartls.so'), os.path.join(d, 'fartls')
    use = '-fuse-ld=' + os.path.abspath(tt.TARQ)
    r = tt.run([tt.CLANG, '--target=armv7a-linux-gnueabihf', use, '-shared', '-Wl,-T,' + insert, '-o', lib,
                lib_obj, seq])
    if r.returncode == 0:
        r = tt.run([tt.CLANG, '--target=armv7a-linux-gnueabihf', use, '-o', exe, main_obj, '-L' + libdir,
                    '-lfartls'])
    if r.returncode != 0:
        failures.append('tls calls: link failed: %s' % r.stderr[-1000:])
    else:
        secs = sections(lib)
        tramp = tls_trampolines(secs)
        # Both calls (their addends differ) get a stub of the TLS kind
        # after their section.
        base, blob = secs['.far']
        hits = find_words(blob, base, any_tls_pic, tramp[0]) if len(tramp) == 1 else []
        if len(tramp) != 1 or len(hits) != 2:
            failures.append('tls calls: %d trampolines in .plt, any_tls_pic stubs at %s'
                            % (len(tramp), [hex(h) for h in hits]))
        r = tt.run(['qemu-arm', '-L', '/usr/arm-linux-gnueabihf', '-E', 'LD_LIBRARY_PATH=' + libdir, exe],
                   timeout=60)
        if (r.stdout, r.returncode) != ('tls 7 1\n', 0):
            failures.append('tls calls: the program printed %r with status %d %s' % (r.stdout, r.returncode,
                                                                                   r.stderr[-500:]))

    obj, lib = os.path.join(d, 'v4t_tls.o'), os.path.join(d, 'libv4ttls.so')
    tt.check([tt.LLVM_MC, '-triple=armv4t-linux-gnueabi', '-filetype=obj', '-o', obj,
              tt.write_file(d, 'v4t_tls.s', V4T_TLS_CALL)])
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-shared', '-o', lib, obj])
    if r.returncode != 0:
        failures.append('v4t tls call: link failed: %s' % r.stderr[-1000:])
    else:
        secs = sections(lib)
        tramp = tls_trampolines(secs)
        base, blob = secs['.text']
        hits = find_words(blob, base, v4t_thumb_tls_pic, tramp[0]) if len(tramp) == 1 else []
        # The call (4 bytes into the function's real code) is a BL to the stub.
        call = (symbols(lib)['__real_v4t_tls_thumb'][0] & ~1) + 4
        text = tt.check([tt.LLVM_OBJDUMP, '-d', lib]).stdout
        branch = re.search(r'^\s*%x:\s+(?:[0-9a-f]{2} ){4}\s*(\w+)\s+0x([0-9a-f]+)' % call, text, re.M)
        if len(hits) != 1 or not branch or (branch.group(1), int(branch.group(2), 16)) != ('bl', hits[0]):
            failures.append('v4t tls call: v4t_thumb_tls_pic stubs at %s, the call is %s'
                            % ([hex(h) for h in hits], branch and branch.groups()))

    # Pure code.
    pure_src = tt.write_file(d, 'pure.c', PURE_C)
    pure, plain = os.path.join(d, 'pure.o'), os.path.join(d, 'plain.o')
    plain_src = tt.write_file(d, 'plain.c', 'int plain(int x) { return x + 0x12345678; }\n')
    for obj, extra, src in ((pure, ['-mexecute-only'], pure_src), (plain, [], plain_src)):
        tt.check([tt.CLANG, '--target=thumbv7m-none-eabi', '-O1', '-fno-unwind-tables'] + extra +
                 ['-c', src, '-o', obj])
    for row, script_text, objs, want_pure in (
            ('execute-only', PURE_SCRIPT % '*(.text*)', [pure], True),
            ('selected by flag', PURE_SCRIPT % 'INPUT_SECTION_FLAGS (SHF_ARM_PURECODE) *(.text*)', [pure], True),
            # Ordinary code reads literals from its own section.
            ('with ordinary code', PURE_SCRIPT % '*(.text*)', [pure, plain], False)):
        out = os.path.join(d, 'pure.out')
        r = tt.run([tt.TARQ, '-m', 'armelf', '-T', tt.write_file(d, 'pure.ld', script_text), '-o', out] + objs)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-1000:]))
            continue
        headers = tt.check([tt.LLVM_READELF, '-S', '-l', '--wide', out]).stdout
        text_flags = re.search(r'\] \.text\s+PROGBITS\s+\S+\s+\S+\s+\S+\s+\S+\s+(\w+)', headers)
        code_segment = re.search(r'^\s*LOAD\s+\S+ 0x0*10000 .* ([RWE ]{3}) 0x', headers, re.M)
        got = (text_flags and text_flags.group(1), code_segment and code_segment.group(1))
        want = ('AXy', '  E') if want_pure else ('AX', 'R E')
        if got != want:
            failures.append('%s: .text flags and its segment %s, want %s\n%s' % (row, got, want, headers))

    far_pure = tt.write_file(d, 'far_pure.ld', FAR_PURE_SCRIPT)
    for row, triple, profile, warns, stub in (('Thumb-only with MOVW', 'thumbv7m-none-eabi', 77, False, 'movw'),
                                              ('ARMv7-A', 'thumbv7a-none-eabi', 65, True, 'ldr')):
        obj, out = os.path.join(d, 'far_pure.o'), os.path.join(d, 'far_pure.out')
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj,
                  tt.write_file(d, 'far_pure.s', FAR_PURE % profile)])
        r = tt.run([tt.TARQ, '-m', 'armelf', '-T', far_pure, '-o', out, obj])
        warning = ('warning: long branch veneers used in section with SHF_ARM_PURECODE section attribute is only '
                   'supported for M-profile targets that implement the movw instruction')
        text = tt.check([tt.LLVM_OBJDUMP, '-d', '--triple=' + triple, out]).stdout if r.returncode == 0 else ''
        veneer = re.search(r'<__far_veneer>:\n\s*\S+:\s+(?:[0-9a-f]{2} ?)+\s+(\w+)', text)
        if r.returncode != 0 or (warning in r.stderr) != warns or not veneer or not veneer.group(1).startswith(stub):
            failures.append('far call from pure code on %s: status %d, veneer %s, %r' % (
                row, r.returncode, veneer and veneer.group(1), r.stderr[-600:]))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm stubs ok')
