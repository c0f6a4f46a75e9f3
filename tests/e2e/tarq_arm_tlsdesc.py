#!/usr/bin/env python3
"""ARM TLS descriptors (assembled by llvm-mc; clang 14 has no descriptor
dialect and ld.lld does not take ARM descriptors, so each program checks
itself and prints what the C library's own TLS access says): the call
form (bl x(tlscall)) and the marked sequence (add/ldr/blx) in ARM and
Thumb code, for a global and a local variable.  In an executable tarq
rewrites the sequences to initial-exec loads (global) and local-exec
offsets (local); a shared object keeps them and gets R_ARM_TLS_DESC
relocations, resolved lazily through the PLT trampolines or at load time
with -z now.  Each program reads the variables in the main thread and
in a second one.  A TLS relocation of any kind against a variable defined
outside the TLS sections fails the link."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

TRIPLE = lp.TARGETS['armhf'].triple
RUN = ['qemu-arm', '-L', '/usr/arm-linux-gnueabihf']

SEQUENCES = r'''
	.syntax unified
	.text
@ Each function returns the address of a TLS variable found through its
@ descriptor: r0 = offset from the thread pointer, plus the pointer.
	.macro arm_call name, sym
	.arm
	.globl \name
	.type \name,%function
\name:
	push {r1, lr}
	ldr r0, 2f
1:	bl \sym(tlscall)
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	pop {r1, pc}
2:	.word \sym(tlsdesc) + (. - 1b)
	.endm

	.macro arm_seq name, sym
	.arm
	.globl \name
	.type \name,%function
\name:
	push {r1, lr}
	ldr r0, 2f
1:	.tlsdescseq \sym
	add r0, pc, r0
	.tlsdescseq \sym
	ldr r1, [r0, #4]
	.tlsdescseq \sym
	blx r1
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	pop {r1, pc}
2:	.word \sym(tlsdesc) + (. - 1b)
	.endm

	.macro thumb_call name, sym
	.thumb
	.globl \name
	.type \name,%function
	.thumb_func
\name:
	push {r1, lr}
	ldr r0, 2f
1:	bl \sym(tlscall)
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	pop {r1, pc}
	.p2align 2
2:	.word \sym(tlsdesc) + (. - 1b + 1)
	.endm

	.macro thumb_seq name, sym
	.thumb
	.globl \name
	.type \name,%function
	.thumb_func
\name:
	push {r1, lr}
	ldr r0, 2f
@ llvm-mc marks Thumb sequences with the ARM type: the Thumb one is named.
1:	.reloc ., R_ARM_THM_TLS_DESCSEQ16, \sym
	add r0, pc
	.reloc ., R_ARM_THM_TLS_DESCSEQ16, \sym
	ldr r1, [r0, #4]
	.reloc ., R_ARM_THM_TLS_DESCSEQ16, \sym
	blx r1
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	pop {r1, pc}
	.p2align 2
2:	.word \sym(tlsdesc) + (. - 1b + 1)
	.endm

	arm_call desc_arm_call_global, shared_tls
	arm_seq desc_arm_seq_global, shared_tls
	thumb_call desc_thumb_call_global, shared_tls
	thumb_seq desc_thumb_seq_global, shared_tls
	arm_call desc_arm_call_local, local_tls
	arm_seq desc_arm_seq_local, local_tls
	thumb_call desc_thumb_call_local, local_tls
	thumb_seq desc_thumb_seq_local, local_tls
	arm_call desc_arm_call_mixed, mixed_tls

@ A variable reached both through a descriptor and through its
@ initial-exec slot: the slot serves both.
	.globl mixed_tls_address
	.type mixed_tls_address,%function
	.arm
mixed_tls_address:
	ldr r0, 2f
1:	add r0, pc, r0
	ldr r0, [r0]
	mrc p15, 0, r1, c13, c0, 3
	add r0, r0, r1
	bx lr
2:	.word mixed_tls(gottpoff) + (. - 1b - 8)

	.section .tdata,"awT",%progbits
	.p2align 2
local_tls:
	.word 77
mixed_tls:
	.word 55
'''

LIB = r'''
#include <stdio.h>
__thread int shared_tls = 33;
int *desc_arm_call_global(void), *desc_arm_seq_global(void), *desc_thumb_call_global(void),
    *desc_thumb_seq_global(void), *desc_arm_call_local(void), *desc_arm_seq_local(void),
    *desc_thumb_call_local(void), *desc_thumb_seq_local(void), *desc_arm_call_mixed(void),
    *mixed_tls_address(void);
int report(const char *who) {
  int *(*fns[])(void) = {desc_arm_call_global, desc_arm_seq_global, desc_thumb_call_global, desc_thumb_seq_global,
                         desc_arm_call_local, desc_arm_seq_local, desc_thumb_call_local, desc_thumb_seq_local};
  int bad = 0;
  for (int i = 0; i < 8; i++)
    if (fns[i]() != (i < 4 ? &shared_tls : fns[4]())) {
      printf("%s: sequence %d gives %p\n", who, i, (void *)fns[i]());
      bad++;
    }
  if (desc_arm_call_mixed() != mixed_tls_address()) bad++;
  shared_tls += 1;
  *desc_thumb_seq_local() += 1;
  *desc_arm_call_mixed() += 2;
  printf("%s: %d %d %d bad %d\n", who, *desc_arm_seq_global(), *desc_arm_call_local(), *mixed_tls_address(), bad);
  return bad;
}
'''

MAIN = r'''
#include <pthread.h>
int report(const char *);
static void *worker(void *arg) { report("thread"); return arg; }
int main(void) {
  int bad = report("main");
  pthread_t t;
  pthread_create(&t, 0, worker, 0);
  pthread_join(t, 0);
  return bad + report("again");
}
'''

EXPECTED = 'main: 34 78 57 bad 0\nthread: 34 78 57 bad 0\nagain: 35 79 59 bad 0\n'


def link(output, inputs, options=()):
    r = tt.run([tt.CLANG, '--target=' + TRIPLE, '-fuse-ld=' + os.path.abspath(tt.TARQ), '-o', output] +
               list(options) + inputs, errors='replace')
    return lp.with_sound_relocations(r, output)


def dynamic(path):
    return tt.check([tt.LLVM_READELF, '-d', '-r', path]).stdout


# A TLS relocation against a variable defined outside any TLS section (the
# assembler marks the variable a TLS symbol for most kinds): every TLS
# relocation kind, for a global and a local variable, in a shared object and
# in an executable, ends the link with status 1, a message naming the object
# and the variable, and no output.  The same data relocations against a
# variable in .tdata link (the descriptor kinds want their whole sequences,
# which the tests above link).
MISPLACED_TLS = r'''
	.syntax unified
	.text
	.globl _start
	.arm
_start:
	bx lr
	{use}
	{section}
	{bind}
v:
	.word 5
'''
# The relocation, its use, whether it links on its own against .tdata.
TLS_USES = [
    ('R_ARM_TLS_GD32', '.word v(tlsgd)', True),
    ('R_ARM_TLS_LDM32', '.word v(tlsldm)', True),
    ('R_ARM_TLS_LDO32', '.word v(tlsldo)', True),
    ('R_ARM_TLS_IE32', '.word v(gottpoff)', True),
    ('R_ARM_TLS_LE32', '.word v(tpoff)', True),
    ('R_ARM_TLS_GOTDESC', '.word v(tlsdesc)', False),
    ('R_ARM_TLS_CALL', 'bl v(tlscall)', False),
    ('R_ARM_THM_TLS_CALL', '.thumb\n\tbl v(tlscall)\n\t.arm', False),
]


def misplaced_tls_rows(d, failures):
    for r_type, use, alone in TLS_USES:
        for bind in ('.globl v', '.local v'):
            for section in ('.data', '.section .tdata,"awT",%progbits')[:2 if alone else 1]:
                src = tt.write_file(d, 'tls_use.s', MISPLACED_TLS.format(use=use, section=section, bind=bind))
                obj = os.path.join(d, 'tls_use.o')
                tt.check([tt.LLVM_MC, '-triple=' + TRIPLE, '-filetype=obj', src, '-o', obj])
                for kind in (['-shared'], []):
                    # Local-exec offsets exist in an executable only.
                    if r_type == 'R_ARM_TLS_LE32' and kind:
                        continue
                    tag = '%s against a %s variable in %s%s' % (r_type, bind.split()[0][1:], section.split(',')[0],
                                                                ' -shared' if kind else '')
                    out = os.path.join(d, 'tls_use.out')
                    if os.path.exists(out):
                        os.remove(out)
                    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-o', out, obj] + kind, errors='replace')
                    if section == '.data':
                        if r.returncode != 1 or os.path.exists(out) or not re.search(
                                r'tls_use\.o\(.*\b%s\b.*\bv\b' % r_type, r.stderr):
                            failures.append('%s: status %d, output left: %s, %r' % (
                                tag, r.returncode, os.path.exists(out), r.stderr[-600:]))
                    elif r.returncode != 0:
                        failures.append('%s: status %d %s' % (tag, r.returncode, r.stderr[-600:]))


def main():
    failures = []
    with tt.tempdir() as d:
        misplaced_tls_rows(d, failures)
        seq = os.path.join(d, 'seq.o')
        tt.check([tt.LLVM_MC, '-triple=' + TRIPLE, '-filetype=obj', '-o', seq,
                  tt.write_file(d, 'seq.s', SEQUENCES)])
        objs = {}
        for name, text, code in (('lib', LIB, '-fPIC'), ('main', MAIN, '-fPIE')):
            objs[name] = os.path.join(d, name + '.o')
            tt.check([tt.CLANG, '--target=' + TRIPLE, '-O2', code, '-c', tt.write_file(d, name + '.c', text), '-o',
                      objs[name]])

        # (tag, how the program is made)
        rows = [('exe', []), ('pde', ['-no-pie']), ('lazy', None), ('now', ['-Wl,-z,now'])]
        for tag, options in rows:
            exe = os.path.join(d, 'desc-' + tag)
            env = []
            if tag in ('exe', 'pde'):
                r = link(exe, [objs['main'], objs['lib'], seq], options)
                lib = None
            else:
                lib = os.path.join(d, tag, 'libdesc.so')
                os.makedirs(os.path.dirname(lib), exist_ok=True)
                r = link(lib, [objs['lib'], seq], ['-shared', '-Wl,-soname,libdesc.so'] + (options or []))
                if r.returncode == 0:
                    r = link(exe, [objs['main'], '-L' + os.path.dirname(lib), '-ldesc'])
                env = ['-E', 'LD_LIBRARY_PATH=' + os.path.dirname(lib)]
            if r.returncode != 0:
                failures.append('%s: link failed (%d): %s' % (tag, r.returncode, r.stderr[-2000:]))
                continue
            got = tt.run(RUN + env + [exe], timeout=120, errors='replace')
            if (got.stdout, got.returncode) != (EXPECTED, 0):
                failures.append('%s: printed %r (status %d) %s, want %r' % (tag, got.stdout, got.returncode,
                                                                           got.stderr[-800:], EXPECTED))
            text = dynamic(lib or exe)
            descs = len(re.findall(r'R_ARM_TLS_DESC\b', text))
            lazy = 'TLSDESC_PLT' in text and 'TLSDESC_GOT' in text
            # The shared object keeps the descriptors of the global and the
            # local variable; the mixed one is served by its initial-exec slot.
            want = (0, False) if lib is None else (2, tag == 'lazy')
            if (descs, lazy) != want:
                failures.append('%s: %d R_ARM_TLS_DESC relocations, lazy tags %s; want %s\n%s'
                                % (tag, descs, lazy, want, text))
            r = tt.run([tt.LLVM_READELF, '--all', lib or exe], errors='replace')
            if r.returncode != 0 or 'warning' in r.stderr:
                failures.append('%s: llvm-readelf --all: %s' % (tag, r.stderr[-1000:]))
    assert not failures, '\n\n'.join(failures)
    print('arm tls descriptors ok')


if __name__ == '__main__':
    main()
