#!/usr/bin/env python3
"""An undefined weak TLS variable lies at the thread pointer through every
access sequence, in every kind of output: one table of targets (AArch64,
ARM and Thumb, x86-64, i386) x access forms (local exec, initial exec,
descriptors, x86 general dynamic) x output kinds (-static, -static-pie,
-no-pie, -pie, -shared under a program, -r then a PIE link).  Each
program prints where `&wv' lies: at the thread pointer ("tp"), or at
address 0 ("null", where the C library resolves a descriptor of the
dynamic symbol); never elsewhere, but for x86 general dynamic in a shared
object, where the C library answers and the twins must agree.  Programs
compiled by clang run beside ld.lld twins where ld.lld links them (it
takes no local-exec access to a preemptible symbol); the ARM descriptor
sequences (call form and marked sequence, ARM and Thumb, which clang does
not write and ld.lld does not take) and hand-written ARM and Thumb
initial-exec and ARM local-exec words check their own values.

Rows that cannot exist: local exec in a shared object (no thread-pointer
offset is known there); -static-pie on ARM (the armhf C library has no
rcrt1.o).  ld.lld's i386 -static-pie program dies before main: tarq's
value alone."""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

WHERE = r'''
extern __thread int wv __attribute__((weak));
static char *thread_pointer(void) {
#if defined(__x86_64__)
  char *p;
  __asm__("mov %%fs:0, %0" : "=r"(p));
  return p;
#elif defined(__i386__)
  char *p;
  __asm__("mov %%gs:0, %0" : "=r"(p));
  return p;
#else
  return __builtin_thread_pointer();
#endif
}
const char *where(void) {
  char *p = (char *)&wv, *tp = thread_pointer();
  return p == tp ? "tp" : p == 0 ? "null" : "elsewhere";
}
'''
MAIN = '#include <stdio.h>\nconst char *where(void);\nint main(void) { printf("%s\\n", where()); return 0; }\n'

# The ARM sequences clang does not write: each routine returns wv's offset
# from the thread pointer.
ARM_FORMS = r'''
	.syntax unified
	.text
	.weak wv
	.macro routine name, thumb
	.globl \name
	.type \name,%function
	.if \thumb
	.thumb
	.thumb_func
	.else
	.arm
	.endif
\name:
	.endm

	routine desc_arm_call, 0
	push {r1, lr}
	ldr r0, 2f
1:	bl wv(tlscall)
	pop {r1, pc}
2:	.word wv(tlsdesc) + (. - 1b)

	routine desc_arm_seq, 0
	push {r1, lr}
	ldr r0, 2f
1:	.tlsdescseq wv
	add r0, pc, r0
	.tlsdescseq wv
	ldr r1, [r0, #4]
	.tlsdescseq wv
	blx r1
	pop {r1, pc}
2:	.word wv(tlsdesc) + (. - 1b)

	routine desc_thumb_call, 1
	push {r1, lr}
	ldr r0, 2f
1:	bl wv(tlscall)
	pop {r1, pc}
	.p2align 2
2:	.word wv(tlsdesc) + (. - 1b + 1)

	routine desc_thumb_seq, 1
	push {r1, lr}
	ldr r0, 2f
@ llvm-mc marks Thumb sequences with the ARM type: the Thumb one is named.
1:	.reloc ., R_ARM_THM_TLS_DESCSEQ16, wv
	add r0, pc
	.reloc ., R_ARM_THM_TLS_DESCSEQ16, wv
	ldr r1, [r0, #4]
	.reloc ., R_ARM_THM_TLS_DESCSEQ16, wv
	blx r1
	pop {r1, pc}
	.p2align 2
2:	.word wv(tlsdesc) + (. - 1b + 1)

	routine ie_arm, 0
	ldr r0, 2f
1:	ldr r0, [pc, r0]
	bx lr
2:	.word wv(gottpoff) + (. - 1b - 8)

	routine ie_thumb, 1
	ldr r0, 2f
1:	add r0, pc
	ldr r0, [r0]
	bx lr
	.p2align 2
2:	.word wv(gottpoff) + (. - 1b - 4)
'''
ARM_LE = '''
	.syntax unified
	.text
	.weak wv
	.globl le_arm
	.type le_arm,%function
le_arm:
	ldr r0, 1f
	bx lr
1:	.word wv(tpoff)
'''
ARM_ROUTINES = ['desc_arm_call', 'desc_arm_seq', 'desc_thumb_call', 'desc_thumb_seq', 'ie_arm', 'ie_thumb']
ARM_WHERE = ('const char *show(const char *name, long off) {\n'
             '  char *tp = __builtin_thread_pointer();\n'
             '  return off == 0 ? "tp" : tp + off == 0 ? "null" : "elsewhere";\n}\n'
             '#include <stdio.h>\n' + ''.join('long %s(void);\n' % n for n in ARM_ROUTINES + ['le_arm']) +
             'const char *where(void) {\n  static char buf[512];\n  buf[0] = 0;\n' + ''.join(
                 '  sprintf(buf + __builtin_strlen(buf), "%s %%s ", show("%s", %s()));\n' % (n, n, n)
                 for n in ARM_ROUTINES) + '#ifndef NO_LE\n'
             '  sprintf(buf + __builtin_strlen(buf), "le_arm %s", show("le_arm", le_arm()));\n#endif\n'
             '  return buf;\n}\n')

# target: the access forms, each (name, compiler options); 'asm' is the
# hand-written ARM program.
FORMS = {
    'aarch64': [('le', ['-ftls-model=local-exec']), ('ie', ['-ftls-model=initial-exec']),
                ('desc', ['-ftls-model=global-dynamic'])],
    'armhf': [('le-thumb', ['-mthumb', '-ftls-model=local-exec']), ('ie-arm', ['-marm', '-ftls-model=initial-exec']),
              ('asm', None)],
    'x86_64': [('le', ['-ftls-model=local-exec']), ('ie', ['-ftls-model=initial-exec']),
               ('gd', ['-ftls-model=global-dynamic'])],
    'i386': [('le', ['-ftls-model=local-exec']), ('ie', ['-ftls-model=initial-exec']),
             ('gd', ['-ftls-model=global-dynamic'])],
}
EMULATIONS = {'aarch64': 'aarch64linux', 'armhf': 'armelf_linux_eabi', 'x86_64': 'elf_x86_64', 'i386': 'elf_i386'}
# kind: (code model, driver options, the routine in a shared object, a -r step first)
KINDS = [('-static', '-fno-pic', ['-static'], False, False), ('-static-pie', '-fPIE', ['-static-pie'], False, False),
         ('-no-pie', '-fno-pic', ['-no-pie'], False, False), ('-pie', '-fPIE', ['-pie'], False, False),
         ('-shared', '-fPIC', ['-pie'], True, False), ('-r', '-fPIE', ['-pie'], False, True)]


def runner(target, library_path):
    if target == 'aarch64':
        cmd = [tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)]
    elif target == 'armhf':
        cmd = ['qemu-arm', '-L', '/usr/arm-linux-gnueabihf']
    else:
        return [], library_path
    return cmd + (['-E', 'LD_LIBRARY_PATH=' + library_path] if library_path else []), None


def compile_c(d, target, name, text, options):
    src = tt.write_file(d, name + '.c', text)
    obj = os.path.join(d, name + '.o')
    cmd = [tt.CLANG, '--target=' + lp.TARGETS[target].triple, '-O1', '-c', src, '-o', obj]
    tt.check(cmd + lp.TARGETS[target].cflags + list(options))
    return obj


def assemble(d, name, text):
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=' + lp.TARGETS['armhf'].triple, '-filetype=obj',
              tt.write_file(d, name + '.s', text), '-o', obj])
    return obj


def row(base, target, form, options, kind):
    """Links and runs one row with tarq (and ld.lld where it links the
    input); returns a failure or None."""
    name, code, link_options, shared, relocatable = kind
    tag = '%s %s %s' % (target, form, name)
    if shared and form.startswith('le'):
        return None
    if name == '-static-pie' and target == 'armhf':
        return None
    d = os.path.join(base, '%s-%s%s' % (target, form, name))
    os.makedirs(d)
    triple = lp.TARGETS[target].triple
    if options is None:     # the hand-written ARM program
        objs = [compile_c(d, target, 'where', ARM_WHERE, [code] + (['-DNO_LE'] if shared else [])),
                assemble(d, 'forms', ARM_FORMS)] + ([] if shared else [assemble(d, 'le', ARM_LE)])
    else:
        objs = [compile_c(d, target, 'where', WHERE, [code] + options)]
    # ld.lld's i386 -static-pie program dies before main: tarq's value alone.
    twin = options is not None and not (target == 'i386' and name == '-static-pie')
    linkers = [tt.TARQ, 'lld'] if twin else [tt.TARQ]
    # x86 general dynamic in a shared object leaves the module and offset of
    # the undefined symbol to the C library, whose answer is no thread
    # pointer: there the twins must agree.
    places_ok = ('tp', 'null', 'elsewhere') if shared and form == 'gd' else ('tp', 'null')
    results = []
    for linker in linkers:
        ld = linker if linker == 'lld' else os.path.abspath(linker)
        out_dir = os.path.join(d, os.path.basename(linker))
        os.makedirs(out_dir)
        driver = [tt.CLANG, '--target=' + triple, '-fuse-ld=' + ld] + lp.TARGETS[target].cflags
        inputs = list(objs)
        if relocatable:
            combined = os.path.join(out_dir, 'combined.o')
            cmd = [tt.TARQ, '-m', EMULATIONS[target]] if linker != 'lld' else [tt.LD_LLD]
            cmd += ['-r', '-o', combined] + inputs
            r = tt.run(cmd, errors='replace')
            if r.returncode != 0:
                return '%s (%s -r): status %d %s' % (tag, linker, r.returncode, r.stderr[-800:])
            inputs = [combined]
        library_path = None
        if shared:
            lib = os.path.join(out_dir, 'libwhere.so')
            r = tt.run(driver + ['-shared', '-o', lib] + inputs, errors='replace')
            if r.returncode != 0:
                return '%s (%s -shared): status %d %s' % (tag, linker, r.returncode, r.stderr[-800:])
            inputs = [compile_c(d, target, 'main', MAIN, ['-fPIE']), '-L' + out_dir, '-lwhere']
            library_path = out_dir
        else:
            inputs.append(compile_c(d, target, 'main', MAIN, [code]))
        exe = os.path.join(out_dir, 'prog')
        r = tt.run(driver + link_options + ['-o', exe] + inputs, errors='replace')
        if r.returncode != 0 and linker == 'lld' and 'cannot be used against symbol' in r.stderr:
            continue    # ld.lld takes no local-exec access to a preemptible symbol: no twin
        if r.returncode != 0:
            return '%s (%s): status %d %s' % (tag, linker, r.returncode, r.stderr[-800:])
        prefix, native_path = runner(target, library_path)
        env = dict(os.environ)
        env.pop('LD_LIBRARY_PATH', None)
        if native_path:
            env['LD_LIBRARY_PATH'] = native_path
        got = tt.run(prefix + [exe], timeout=120, errors='replace', env=env)
        results.append((got.stdout, got.returncode))
        # The hand-written program prints "routine place" pairs.
        places = got.stdout.split()[1::2] if options is None else got.stdout.split()
        if got.returncode != 0 or not places or any(p not in places_ok for p in places):
            return '%s (%s): printed %r status %d %s' % (tag, linker, got.stdout, got.returncode, got.stderr[-600:])
    if len(results) == 2 and results[0] != results[1]:
        return '%s: tarq printed %r, the ld.lld twin %r' % (tag, results[0], results[1])
    return None


def main():
    rows = [(target, form, options, kind) for target, forms in FORMS.items() for form, options in forms
            for kind in KINDS]
    with tt.tempdir() as d:
        with ThreadPoolExecutor(max_workers=4) as pool:
            failures = [f for f in pool.map(lambda r: row(d, *r), rows) if f]
    assert not failures, '\n'.join(failures)
    print('weak undefined TLS: %d rows' % len(rows))


if __name__ == '__main__':
    main()
