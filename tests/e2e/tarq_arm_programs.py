"""Static ARM programs linked by tarq -m armelf_linux_eabi against the
armhf C library run under qemu-arm like their ld.lld twins: the shared
C and C++ corpus built as ARM and as Thumb code (C++ exceptions unwind
through the linked .ARM.exidx table), and a program whose files mix
the two instruction sets, calling, tail-calling and taking the address of
functions of the other set, so that calls are rewritten to BLX and jumps
go through interworking glue.  Armv8.1-M branch-future instructions
(BF, BFL, BFCSEL) reach symbols of other objects, forwards and backwards
near the end of their reach, as llvm-objdump decodes them."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import link_programs as lp
import toolchain_test as tt

MIX_ARM = r'''
#include <stdio.h>
int thumb_add(int, int);
int thumb_twice(int);
int (*thumb_ptr(void))(int);
__attribute__((noinline)) int arm_square(int x) { return x * x; }
__attribute__((noinline)) int arm_tail(int x) { return thumb_twice(x + 1); }
int main(void) {
  int (*f)(int) = thumb_ptr();
  printf("add %d tail %d ptr %d\n", thumb_add(3, 4), arm_tail(5), f(6));
  printf("back %d\n", thumb_add(arm_square(3), 1));
  return thumb_add(20, 2);
}
'''

MIX_THUMB = r'''
int arm_square(int);
__attribute__((noinline)) int thumb_twice(int x) { return 2 * x; }
__attribute__((noinline)) int thumb_add(int a, int b) { return a + b + arm_square(0); }
__attribute__((noinline)) int thumb_tail(int x) { return arm_square(x); }
int (*thumb_ptr(void))(int) { return thumb_tail; }
'''

THUMB_ENTRY = '''.syntax unified
.text
.global _start, tstart
.arm
.type _start, %function
_start:
  mov r0, #44
  mov r7, #1
  svc #0
.thumb
.type tstart, %function
.thumb_func
tstart:
  movs r0, #33
  movs r7, #1
  svc #0
'''

# Branch future to symbols behind and ahead of the caller, close to the end
# of each form's reach (BF 64 KiB, BFL 256 KiB, BFCSEL 4 KiB).
BF_HEAD = '''
    .syntax unified
    .thumb
    .text
'''
BF_BEFORE = BF_HEAD + '''
    .globl bf_back16, bf_back18, bf_back12
    .type bf_back16, %function
    .type bf_back18, %function
    .type bf_back12, %function
    .thumb_func
bf_back18:
    nop
    .space 0x30000
    .thumb_func
bf_back16:
    nop
    .space 0xf000
    .thumb_func
bf_back12:
    nop
    .space 0xf00
'''
BF_CALLER = BF_HEAD + '''
    .globl _start
    .type _start, %function
    .thumb_func
_start:
    bf 1f, bf_back16
    nop
1:  bf 2f, bf_ahead16
    nop
2:  bfl 3f, bf_back18
    nop
3:  bfl 4f, bf_ahead18
    nop
4:  cmp r0, #0
    bfcsel 5f, bf_back12, 6f, eq
    nop
5:  nop
6:  bfcsel 7f, bf_ahead12, 8f, ne
    nop
7:  nop
8:  bx lr
'''
BF_AFTER = BF_HEAD + '''
    .globl bf_ahead16, bf_ahead18, bf_ahead12
    .type bf_ahead16, %function
    .type bf_ahead18, %function
    .type bf_ahead12, %function
    .space 0xf80
    .thumb_func
bf_ahead12:
    nop
    .space 0xe000
    .thumb_func
bf_ahead16:
    nop
    .space 0x30000
    .thumb_func
bf_ahead18:
    nop
'''
BF_TARGETS = [('bf', 'bf_back16'), ('bf', 'bf_ahead16'), ('bfl', 'bf_back18'), ('bfl', 'bf_ahead18'),
              ('bfcsel', 'bf_back12'), ('bfcsel', 'bf_ahead12')]

MERGE_BRANCH = '''
    .syntax unified
    .section .rodata.str1.1,"aMS",%%progbits,1
    .asciz "first"
    .asciz "second"
    .text
    .arm
    .globl _start
_start:
    nop
    .reloc ., %s, .rodata.str1.1
    .word %s
'''


def memory(path):
    """Address to byte of the allocated contents, as llvm-objdump lists them."""
    mem = {}
    for line in tt.check([tt.LLVM_OBJDUMP, '-s', path]).stdout.splitlines():
        m = re.match(r'^ ([0-9a-f]+) ((?:[0-9a-f]{2,8} ){1,4})', line + ' ')
        if m:
            data = bytes.fromhex(m.group(2).replace(' ', ''))
            for i, b in enumerate(data):
                mem[int(m.group(1), 16) + i] = b
    return mem


def tarq_link(inputs, output):
    return tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-static', '-o', output] + inputs)


def with_flags(prog, flags):
    return lp.Program(prog.name + ''.join(flags), prog.lang, prog.sources, prog.args, prog.flags + flags, prog.opt)


failures = []
with tt.tempdir() as d:
    runs = [(prog, flags) for prog in (lp.C_STDIO, lp.C_TLS, lp.C_IFUNC, lp.C_MISC, lp.CXX_BASIC)
            for flags in (['-marm'], ['-mthumb'])]
    # Position-independent objects in a static link: GOT entries and the
    # general-dynamic TLS model filled in by the linker.
    runs += [(lp.C_TLS, ['-fPIC', '-marm']), (lp.C_MISC, ['-fPIC', '-mthumb'])]
    for prog, flags in runs:
        try:
            lp.check(d, with_flags(prog, flags), tarq_link, target='armhf')
        except AssertionError as e:
            failures.append(str(e))

    # Two instruction sets in one program.
    objs = []
    for name, text, flag in (('mix_arm', MIX_ARM, '-marm'), ('mix_thumb', MIX_THUMB, '-mthumb')):
        src = tt.write_file(d, name + '.c', text)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '--target=' + lp.TARGETS['armhf'].triple, '-O2', '-fno-pic', '-fno-pie', flag, '-c', src,
                  '-o', obj])
        objs.append(obj)
    inputs = lp.static_inputs(objs, False, 'armhf')
    prog = lp.Program('mixed', 'c', [])
    ours, twin = os.path.join(d, 'mixed.out'), os.path.join(d, 'mixed.lld')
    r = lp.lld_link(inputs, twin)
    assert r.returncode == 0, r.stderr
    r = tarq_link(inputs, ours)
    if r.returncode != 0:
        failures.append('mixed: tarq failed: ' + r.stderr[-2000:])
    else:
        got, want = lp.run_program(ours, prog, 'armhf'), lp.run_program(twin, prog, 'armhf')
        if 'tail 12' not in want.stdout:
            failures.append('mixed: the ld.lld twin printed %r' % want.stdout)
        if (got.stdout, got.returncode) != (want.stdout, want.returncode):
            failures.append('mixed: ours %r (%d) %s, ld.lld %r (%d)' % (got.stdout, got.returncode, got.stderr[-500:],
                                                                       want.stdout, want.returncode))
        # ARMv7 has BLX: calls switch sets directly, only jumps need glue.
        text = tt.check([tt.LLVM_OBJDUMP, '-d', '--no-show-raw-insn', ours]).stdout
        calls = re.findall(r'\t(blx?)\s+0x[0-9a-f]+ <(thumb_add|arm_square)>', text)
        if sorted(set(calls)) != [('bl', 'arm_square'), ('blx', 'arm_square'), ('blx', 'thumb_add')]:
            failures.append('mixed: calls between the sets are %s' % sorted(set(calls)))
        if not re.search(r'\tb\s+0x[0-9a-f]+ <__thumb_twice_from_arm>', text):
            failures.append('mixed: the ARM tail call to thumb_twice does not go through its glue')

    # An interpretation of R_ARM_TARGET2 that is not known stops the link
    # instead of leaving every TARGET2 word unrelocated.
    for bad in ('GOT-REL', 'pcrel'):
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '--target2=' + bad, '-static', '-o', ours] + inputs)
        if r.returncode != 1 or "invalid TARGET2 relocation type '%s'" % bad not in r.stderr:
            failures.append('--target2=%s: status %d, %s' % (bad, r.returncode, r.stderr[-500:]))

    # The entry point in Thumb code: "--thumb-entry" (or an "-e" symbol of
    # Thumb code) makes the entry address odd, so the program starts in
    # Thumb state; a thumb entry symbol nobody defines is only a warning,
    # and an output format of another machine stops the link.
    entry_obj = os.path.join(d, 'entry.o')
    tt.check([tt.LLVM_MC, '-triple=armv7a-none-eabi', '-filetype=obj', '-o', entry_obj,
              tt.write_file(d, 'entry.s', THUMB_ENTRY)])
    for options, status, entry, message in (
            ([], 44, '_start', None),
            (['--thumb-entry=tstart'], 33, 'tstart', None),
            (['-e', 'tstart'], 33, 'tstart', None),
            (['-e', '_start', '--thumb-entry=tstart'], 33, 'tstart',
             "warning: '--thumb-entry tstart' is overriding '-e _start'"),
            (['--thumb-entry=nosuch'], 44, '_start', 'warning: cannot find thumb start symbol nosuch'),
            (['--oformat=binary'], None, None,
             'error: cannot change output format whilst linking ARM binaries')):
        row = 'entry %s' % ' '.join(options)
        out = os.path.join(d, 'entry.out')
        r = tt.run([tt.TARQ, '-m', 'armelf', '-o', out] + options + [entry_obj])
        if status is None:
            if r.returncode != 1 or message not in r.stderr:
                failures.append('%s: status %d, %r' % (row, r.returncode, r.stderr[-500:]))
            continue
        if r.returncode != 0 or (message or '') not in r.stderr or (message is None and r.stderr):
            failures.append('%s: status %d, %r' % (row, r.returncode, r.stderr[-500:]))
            continue
        header = tt.check([tt.LLVM_READELF, '-h', out]).stdout
        got = int(re.search(r'Entry point address:\s+0x([0-9a-f]+)', header).group(1), 16)
        want = tt.symbol_address(out, entry) | (1 if entry == 'tstart' else 0)
        ran = tt.run(['qemu-arm', out], timeout=60).returncode
        if (got, ran) != (want, status):
            failures.append('%s: entry %#x, exit %d; want %#x, %d' % (row, got, ran, want, status))

    # Armv8.1-M branch future to symbols of other objects (R_ARM_THM_BF16,
    # R_ARM_THM_BF18 and R_ARM_THM_BF12; ld.lld 14 does not take them):
    # llvm-objdump decodes the symbols' addresses as the targets.
    bf_objs = []
    for name, text in (('bf_before', BF_BEFORE), ('bf_caller', BF_CALLER), ('bf_after', BF_AFTER)):
        src = tt.write_file(d, name + '.s', text)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '--target=arm-none-eabi', '-march=armv8.1-m.main', '-c', src, '-o', obj])
        bf_objs.append(obj)
    relocs = tt.check([tt.LLVM_READELF, '-r', bf_objs[1]]).stdout
    for kind in ('R_ARM_THM_BF16', 'R_ARM_THM_BF18', 'R_ARM_THM_BF12'):
        if relocs.count(kind) != 2:
            failures.append('branch future: the caller has %d %s relocations' % (relocs.count(kind), kind))
    out = os.path.join(d, 'bf.out')
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out] + bf_objs)
    if r.returncode != 0 or r.stderr:
        failures.append('branch future: tarq status %d: %s' % (r.returncode, r.stderr[-2000:]))
    else:
        symbols = {}
        for line in tt.check([tt.LLVM_READELF, '-s', '--wide', out]).stdout.splitlines():
            t = line.split()
            if len(t) >= 8 and t[0].endswith(':') and t[7].startswith('bf_'):
                symbols[t[7]] = int(t[1], 16) & ~1
        text = tt.check([tt.LLVM_OBJDUMP, '-d', '--no-show-raw-insn', '--triple=thumbv8.1m.main', out]).stdout
        got = [(m.group(1), int(m.group(2), 16))
               for m in re.finditer(r'\t(bf|bfl|bfcsel)\t0x[0-9a-f]+, 0x([0-9a-f]+)', text)]
        want = [(op, symbols.get(sym, -1)) for op, sym in BF_TARGETS]
        if got != want:
            failures.append('branch future: decoded targets %s, symbols %s'
                            % ([(op, hex(a)) for op, a in got], [(op, hex(a)) for op, a in want]))

    # A branch against a merged string section's symbol: its scaled field
    # cannot carry the addend re-based onto the merged strings, so the link
    # stops; a data word against the same symbol (addend 6, "second")
    # reaches the string where merging put it.
    for what, word, status in (('R_ARM_CALL', '0xebfffffe', 1), ('R_ARM_ABS32', '6', 0)):
        src = tt.write_file(d, 'merge.s', MERGE_BRANCH % (what, word))
        obj = os.path.join(d, 'merge-%s.o' % what)
        tt.check([tt.CLANG, '--target=' + lp.TARGETS['armhf'].triple, '-c', src, '-o', obj])
        out = os.path.join(d, 'merge.out')
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out, obj])
        message = 'merge-%s.o(.text+0x4): %s relocation against SEC_MERGE section' % (what, what)
        if r.returncode != status or (status == 1) != (message in r.stderr):
            failures.append('%s against a SEC_MERGE section symbol: status %d, %s' % (what, r.returncode, r.stderr[-500:]))
        elif status == 0:
            mem = memory(out)
            start = int(re.search(r'Entry point address:\s+0x([0-9a-f]+)',
                                  tt.check([tt.LLVM_READELF, '-h', out]).stdout).group(1), 16)
            ptr = int.from_bytes(bytes(mem.get(start + 4 + i, 0) for i in range(4)), 'little')
            text = bytes(mem.get(ptr + i, 0) for i in range(7))
            if text != b'second\0':
                failures.append('%s against a SEC_MERGE section symbol: the word %#x reaches %r' % (what, ptr, text))

if failures:
    print('\n\n'.join(failures))
    sys.exit(1)
print('arm programs ok')
