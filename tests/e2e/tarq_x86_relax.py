#!/usr/bin/env python3
"""The instruction rewrites of x86-64, x32 and i386 static links, site by site,
as llvm-objdump -d shows them: GOT-indirect calls, jumps, loads, tests and
arithmetic against local definitions become direct forms (the call padding
chosen by "-z call-nop="), and every TLS access model becomes local exec.
Each row names a labelled site and the bytes and instruction expected
there: branches reach the function, loads carry the variable's address and
TLS accesses the variable's offset below the thread pointer (t lies 16 and
u 8 bytes below it: the TLS block holds t, then u)."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SOURCE = r'''
    .text
    .globl _start
    .type _start, @function
_start:
s_call:   call *f@GOTPCREL(%rip)
          movl $60, %eax
          xorl %edi, %edi
          syscall
          # Never run: TLS needs the C library's thread pointer.
s_movq:   movq v@GOTPCREL(%rip), %rax
s_movl:   movl v@GOTPCREL(%rip), %eax
s_movr9:  movq v@GOTPCREL(%rip), %r9
s_addq:   addq v@GOTPCREL(%rip), %rax
s_subl:   subl v@GOTPCREL(%rip), %ecx
s_testq:  testq %rcx, v@GOTPCREL(%rip)
s_gd:     .byte 0x66
          leaq t@tlsgd(%rip), %rdi
          .word 0x6666
          rex64 call __tls_get_addr@PLT
s_ld:     leaq u@tlsld(%rip), %rdi
          call __tls_get_addr@PLT
s_dtpoff: leaq u@dtpoff(%rax), %rcx
s_ie:     movq t@gottpoff(%rip), %rax
s_ier12:  movq t@gottpoff(%rip), %r12
s_ieadd:  addq t@gottpoff(%rip), %rax
s_iesp:   addq t@gottpoff(%rip), %rsp
s_ieaddr9: addq t@gottpoff(%rip), %r9
s_desc:   leaq t@tlsdesc(%rip), %rax
s_dcall:  call *t@tlscall(%rax)
s_jmp:    jmp *f@GOTPCREL(%rip)
s_abs:    movl a@GOTPCREL(%rip), %eax
s_absl:   movl al@GOTPCREL(%rip), %eax
    .type f, @function
f:  ret
    .globl a
    .set a, 0x1234
    .set al, 0x5678
    .globl __tls_get_addr
    .type __tls_get_addr, @function
__tls_get_addr: ret
    .data
    .globl v
v:  .quad 7
    .section .tdata,"awT",@progbits
    .globl t
t:  .quad 1
u:  .quad 2
'''

# (site, option set, expected bytes with '..' for filled fields, mnemonic pattern)
ROWS = [
    ('s_call', 'default', '67 e8 .. .. .. ..', r'call.*<f>'),
    ('s_call', 'suffix', 'e8 .. .. .. .. 90', r'call.*<f>'),
    ('s_call', 'prefix-0x2e', '2e e8 .. .. .. ..', r'call.*<f>'),
    ('s_call', 'norelax', 'ff 15 .. .. .. ..', r'call'),
    ('s_jmp', 'default', 'e9 .. .. .. .. 90', r'jmp.*<f>'),
    ('s_movq', 'default', '48 c7 c0 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%rax'),
    ('s_movq', 'norelax', '48 8b 05 .. .. .. ..', r'mov.*\(%rip\),\s*%rax'),
    ('s_movl', 'default', 'c7 c0 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%eax'),
    ('s_movr9', 'default', '49 c7 c1 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%r9'),
    ('s_addq', 'default', '48 81 c0 .. .. .. ..', r'add.*\$0x[0-9a-f]+,\s*%rax'),
    ('s_subl', 'default', '81 e9 .. .. .. ..', r'sub.*\$0x[0-9a-f]+,\s*%ecx'),
    ('s_testq', 'default', '48 f7 c1 .. .. .. ..', r'test.*\$0x[0-9a-f]+,\s*%rcx'),
    ('s_gd', 'default', '64 48 8b 04 25 00 00 00 00 48 8d 80 .. .. .. ..', r'mov.*%fs:0x?0,\s*%rax'),
    ('s_ld', 'default', '66 66 66 64 48 8b 04 25 00 00 00 00', r'mov.*%fs:0x?0,\s*%rax'),
    ('s_dtpoff', 'default', '48 8d 88 .. .. .. ..', r'lea\w*\s+-0x8\(%rax\),\s*%rcx'),
    ('s_ie', 'default', '48 c7 c0 .. .. .. ..', r'mov.*\$-0x10,\s*%rax'),
    ('s_ier12', 'default', '49 c7 c4 .. .. .. ..', r'mov.*\$-0x10,\s*%r12'),
    ('s_ieadd', 'default', '48 8d 80 .. .. .. ..', r'lea\w*\s+-0x10\(%rax\),\s*%rax'),
    ('s_iesp', 'default', '48 81 c4 .. .. .. ..', r'add.*\$-0x10,\s*%rsp'),
    ('s_ieaddr9', 'default', '4d 8d 89 .. .. .. ..', r'lea\w*\s+-0x10\(%r9\),\s*%r9'),
    ('s_desc', 'default', '48 c7 c0 .. .. .. ..', r'mov.*\$-0x10,\s*%rax'),
    ('s_dcall', 'default', '66 90', r'xchg\s+%ax,\s*%ax|nop'),
    # Position-independent: a load of a variable becomes an LEA, one of an
    # absolute symbol, global or local, an immediate all the same.
    ('s_movl', 'pie', '8d 05 .. .. .. ..', r'lea.*\(%rip\),\s*%eax'),
    ('s_abs', 'pie', 'c7 c0 34 12 00 00', r'mov.*\$0x1234,\s*%eax'),
    ('s_absl', 'pie', 'c7 c0 78 56 00 00', r'mov.*\$0x5678,\s*%eax'),
]

SOURCE_I386 = r"""
    .text
    .globl _start
_start:
          call 1f
1:        popl %ebx
          addl $_GLOBAL_OFFSET_TABLE_+(.-1b), %ebx
          # call *f@GOT(%ebx) and jmp *f@GOT(%ebx) with the relocation an
          # assembler makes when it marks them relaxable
s_call:   .byte 0xff, 0x93
          .reloc ., R_386_GOT32X, f
          .long 0
          movl $1, %eax
          xorl %ebx, %ebx
          int $0x80
          # Never run: TLS needs the C library's thread pointer.
s_jmp:    .byte 0xff, 0xa3
          .reloc ., R_386_GOT32X, f
          .long 0
s_mov:    movl v@GOT(%ebx), %eax
s_movecx: movl v@GOT(%ecx), %edx
s_gd:     leal t@tlsgd(,%ebx,1), %eax
          call ___tls_get_addr@PLT
s_gd8d:   leal t@tlsgd(%ebx), %eax
          call ___tls_get_addr@PLT
          nop
s_ldm:    leal u@tlsldm(%ebx), %eax
          call ___tls_get_addr@PLT
s_ldo:    leal u@dtpoff(%eax), %edx
s_ie:     movl t@indntpoff, %eax
s_gotie:  movl t@gotntpoff(%ebx), %ecx
s_ie32:   movl t@gottpoff(%ebx), %edx
s_ie32sub: subl t@gottpoff(%ebx), %edx
s_le:     movl %gs:t@ntpoff, %eax
s_abs:    movl a@GOT(%ebx), %eax
s_absl:   movl al@GOT(%ebx), %eax
    .globl f
    .type f, @function
f:  ret
    .globl a
    .set a, 0x1234
    .set al, 0x5678
    .globl ___tls_get_addr
    .type ___tls_get_addr, @function
___tls_get_addr: ret
    .data
    .globl v
v:  .long 7
    .section .tdata,"awT",@progbits
    .globl t
t:  .long 1
u:  .long 2
"""

# i386: t lies 8 and u 4 bytes below the thread pointer; the initial-exec
# forms that subtract (gottpoff) take the positive distance.
ROWS_I386 = [
    ('s_call', 'default', '67 e8 .. .. .. ..', r'call.*<f>'),
    ('s_call', 'suffix', 'e8 .. .. .. .. 90', r'call.*<f>'),
    ('s_jmp', 'default', 'e9 .. .. .. .. 90', r'jmp.*<f>'),
    ('s_mov', 'default', 'c7 c0 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%eax'),
    ('s_movecx', 'default', 'c7 c2 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%edx'),
    ('s_gd', 'default', '65 a1 00 00 00 00', r'mov.*%gs:0x0,\s*%eax'),
    ('s_gd8d', 'default', '65 a1 00 00 00 00', r'mov.*%gs:0x0,\s*%eax'),
    ('s_ldm', 'default', '65 a1 00 00 00 00', r'mov.*%gs:0x0,\s*%eax'),
    ('s_ldo', 'default', '8d 90 fc ff ff ff', r'lea\w*\s+-0x4\(%eax\),\s*%edx'),
    ('s_ie', 'default', 'b8 f8 ff ff ff', r'mov.*\$0xfffffff8,\s*%eax'),
    ('s_gotie', 'default', 'c7 c1 f8 ff ff ff', r'mov.*\$0xfffffff8,\s*%ecx'),
    ('s_ie32', 'default', 'c7 c2 08 00 00 00', r'mov.*\$0x8,\s*%edx'),
    ('s_ie32sub', 'default', '81 ea 08 00 00 00', r'sub.*\$0x8,\s*%edx'),
    ('s_le', 'default', '65 a1 f8 ff ff ff', r'mov.*%gs:0xfffffff8,\s*%eax'),
    # Position-independent: a load of a variable becomes an LEA from the
    # GOT's base, one of an absolute symbol, global or local, an immediate.
    ('s_mov', 'pie', '8d 83 .. .. .. ..', r'lea.*\(%ebx\),\s*%eax'),
    ('s_abs', 'pie', 'c7 c0 34 12 00 00', r'mov.*\$0x1234,\s*%eax'),
    ('s_absl', 'pie', 'c7 c0 78 56 00 00', r'mov.*\$0x5678,\s*%eax'),
]

# x32: the GOT holds 4-byte entries and a relocation's info field the
# symbol above its low 8 bits, which a rewrite keeps.  A REX prefix without
# W stays (r9d), one with W loses it: the immediate is 32 bits.
SOURCE_X32 = r'''
    .text
    .globl _start
    .type _start, @function
_start:
s_call:   call *f@GOTPCREL(%rip)
s_jmp:    jmp *f@GOTPCREL(%rip)
s_movl:   movl v@GOTPCREL(%rip), %eax
s_movr9d: movl v@GOTPCREL(%rip), %r9d
s_movq:   movq v@GOTPCREL(%rip), %rax
s_addl:   addl v@GOTPCREL(%rip), %eax
s_subl:   subl v@GOTPCREL(%rip), %ecx
s_testl:  testl %ecx, v@GOTPCREL(%rip)
s_abs:    movl a@GOTPCREL(%rip), %eax
s_absl:   movl al@GOTPCREL(%rip), %eax
    .type f, @function
f:  ret
    .globl a
    .set a, 0x1234
    .set al, 0x5678
    .data
    .globl v
v:  .long 7
'''

ROWS_X32 = [
    ('s_call', 'default', '67 e8 .. .. .. ..', r'call.*<f>'),
    ('s_jmp', 'default', 'e9 .. .. .. .. 90', r'jmp.*<f>'),
    ('s_movl', 'default', 'c7 c0 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%eax'),
    ('s_movl', 'norelax', '8b 05 .. .. .. ..', r'mov.*\(%rip\),\s*%eax'),
    ('s_movr9d', 'default', '41 c7 c1 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%r9d'),
    ('s_movq', 'default', '40 c7 c0 .. .. .. ..', r'mov.*\$0x[0-9a-f]+,\s*%eax'),
    ('s_addl', 'default', '81 c0 .. .. .. ..', r'add.*\$0x[0-9a-f]+,\s*%eax'),
    ('s_subl', 'default', '81 e9 .. .. .. ..', r'sub.*\$0x[0-9a-f]+,\s*%ecx'),
    ('s_testl', 'default', 'f7 c1 .. .. .. ..', r'test.*\$0x[0-9a-f]+,\s*%ecx'),
    ('s_movl', 'pie', '8d 05 .. .. .. ..', r'lea.*\(%rip\),\s*%eax'),
    ('s_movr9d', 'pie', '44 8d 0d .. .. .. ..', r'lea.*\(%rip\),\s*%r9d'),
    ('s_abs', 'pie', 'c7 c0 34 12 00 00', r'mov.*\$0x1234,\s*%eax'),
    ('s_absl', 'pie', 'c7 c0 78 56 00 00', r'mov.*\$0x5678,\s*%eax'),
]

OPTIONS = {
    'default': [],
    'suffix': ['-z', 'call-nop=suffix-nop'],
    'prefix-0x2e': ['-z', 'call-nop=prefix-0x2e'],
    'norelax': ['--no-relax'],
    'pie': ['-pie', '--no-dynamic-linker'],  # with -static: a PIE without a loader
}


def site_listing(exe, symbols):
    """{label: (bytes, text)} of the first instruction at each label."""
    raw = tt.check([tt.LLVM_OBJDUMP, '-d', '--print-imm-hex', exe]).stdout
    by_addr = {}
    for line in raw.splitlines():
        m = re.match(r'\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(.*)$', line)
        if m:
            by_addr[int(m.group(1), 16)] = (m.group(2).split(), m.group(3).strip())
    sites = {}
    for name, addr in symbols.items():
        if name.startswith('s_') and addr in by_addr:
            sites[name] = by_addr[addr]
    return sites


def symbols_of(exe):
    table = {}
    for line in tt.check([tt.LLVM_NM, exe]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


CASES = [
    # (name, assembler triple, emulation, source, rows, the direct loads of
    # v, whether the host runs the program: it runs no x32 one)
    ('x86-64', 'x86_64-linux-gnu', 'elf_x86_64', SOURCE, ROWS, ('s_movq', 's_movl', 's_addq'), True),
    ('i386', 'i386-linux-gnu', 'elf_i386', SOURCE_I386, ROWS_I386, ('s_mov', 's_movecx'), True),
    ('x32', 'x86_64-linux-gnux32', 'elf32_x86_64', SOURCE_X32, ROWS_X32,
     ('s_movl', 's_movr9d', 's_movq', 's_addl', 's_subl'), False),
]

failures = []
with tt.tempdir() as d:
    for case, triple, emulation, source, rows, loads, runs in CASES:
        src = tt.write_file(d, case + '.s', source)
        obj = os.path.join(d, case + '.o')
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', '-o', obj, src])
        listings = {}
        for opt, extra in OPTIONS.items():
            if not any(r[1] == opt for r in rows):
                continue
            exe = os.path.join(d, '%s-%s' % (case, opt))
            r = tt.run([tt.TARQ, '-m', emulation, '-static', '-o', exe] + extra + [obj])
            if r.returncode != 0:
                failures.append('%s %s: link failed, rows %s unchecked: %s' % (
                    case, opt, ', '.join(r[0] for r in rows if r[1] == opt), r.stderr))
                continue
            syms = symbols_of(exe)
            listings[opt] = (site_listing(exe, syms), syms)
            # The program runs: the rewritten code is valid.
            run = tt.run([exe]) if runs else None
            if run is not None and run.returncode != 0:
                failures.append('%s %s: the program ended with status %d' % (case, opt, run.returncode))
        compared = 0
        for site, opt, want, pattern in rows:
            if opt not in listings:
                continue
            sites, syms = listings[opt]
            if site not in sites:
                failures.append('%s %s/%s: no instruction at the site' % (case, site, opt))
                continue
            got_bytes, text = sites[site]
            want_bytes = want.split()
            # llvm-objdump may split long byte runs over lines: compare the
            # first line's bytes against the head of the expected ones.
            head = want_bytes[:len(got_bytes)]
            if len(got_bytes) > len(want_bytes) or any(w != '..' and w != g for w, g in zip(head, got_bytes)):
                failures.append('%s %s/%s: bytes %s, expected %s (%s)' % (case, site, opt, ' '.join(got_bytes), want,
                                                                         text))
            elif not re.search(pattern, text):
                failures.append('%s %s/%s: instruction "%s" does not match %s' % (case, site, opt, text, pattern))
            compared += 1
        # The direct loads of v carry its address.
        if 'default' in listings:
            sites, syms = listings['default']
            for site in loads:
                if site in sites:
                    imm = int(''.join(reversed(sites[site][0][-4:])), 16)
                    if imm != syms['v']:
                        failures.append('%s %s: immediate %#x is not the address of v (%#x)' % (case, site, imm,
                                                                                                syms['v']))
        if compared == 0:
            failures.append('%s: no site was compared' % case)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('x86 rewrites ok')
