#!/usr/bin/env python3
"""An undefined weak TLS variable lies at the thread pointer through every
access sequence, in every kind of output: one table of targets (AArch64,
ARM and Thumb, x86-64, i386) x access forms (local exec, initial exec,
general dynamic, descriptors) x output kinds (-static, -static-pie,
-no-pie, -pie, -shared under a program, -r then a PIE link).  Each
program prints where `&wv' lies: at the thread pointer ("tp"), or at
address 0 ("null", where the C library resolves a descriptor of the
dynamic symbol); never elsewhere, but for general dynamic where the
symbol is dynamic, where the C library answers (and the twins must
agree where ld.lld links the input).  Local dynamic needs a definition:
no row.  Programs compiled by clang run beside ld.lld twins where ld.lld
links them (it takes no local-exec access to a preemptible symbol, nor
AArch64's general-dynamic relocations); the x86 descriptor sequences and
AArch64's general-dynamic one (which clang does not write) are inline
assembly; the ARM descriptor sequences (call form and marked sequence,
ARM and Thumb, which clang does not write and ld.lld does not take) and
hand-written ARM and Thumb general-dynamic and initial-exec and ARM
local-exec words check their own values.

A defined weak TLS variable gives way to a strong definition in another
object, and in an archive member pulled in for another symbol, but pulls
no member itself, and stays the program's own beside a shared library's
definition (which the library's own accesses then reach): the same
table's targets, its code reaching the variable by local exec or initial
exec in -static and -pie programs and by general dynamic in the library,
beside ld.lld twins.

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
  /* Compared as integers: the compiler may not assume a pointer made
     from the thread pointer is never null. */
  unsigned long p, tp = (unsigned long)thread_pointer();
#if defined(DESC_ASM) && defined(__x86_64__)
  long off;
  __asm__(".weak wv\n\t.type wv, @tls_object\n\tleaq wv@tlsdesc(%%rip), %%rax\n\tcall *wv@tlscall(%%rax)" : "=a"(off) : : "memory", "cc");
  p = tp + off;
#elif defined(DESC_ASM) && defined(__i386__)
  long off;
  __asm__(".weak wv\n\t.type wv, @tls_object\n\tpush %%ebx\n\tcall 1f\n1:\tpop %%ebx\n\taddl $_GLOBAL_OFFSET_TABLE_+(.-1b), %%ebx\n\t"
          "leal wv@tlsdesc(%%ebx), %%eax\n\tcall *wv@tlscall(%%eax)\n\tpop %%ebx" : "=a"(off) : : "memory", "cc");
  p = tp + off;
#elif defined(GD_ASM)
  register char *x0 __asm__("x0");
  /* The assembler has no :tlsgd: operators: the relocations are named. */
  __asm__(".weak wv\n\t.type wv, %%tls_object\n\t.reloc ., R_AARCH64_TLSGD_ADR_PAGE21, wv\n\tadrp x0, 0\n\t"
          ".reloc ., R_AARCH64_TLSGD_ADD_LO12_NC, wv\n\tadd x0, x0, 0\n\tbl __tls_get_addr\n\tnop" : "=r"(x0) :
          : "x1", "x2", "x3", "x4", "x5", "x6", "x7", "x8", "x9", "x10", "x11", "x12", "x13", "x14", "x15",
            "x16", "x17", "x18", "x30", "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v16", "v17", "v18",
            "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26", "v27", "v28", "v29", "v30", "v31",
            "memory", "cc");
  p = (unsigned long)x0;
#else
  p = (unsigned long)&wv;
#endif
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

@ General dynamic: the lookup's address less the thread pointer.
	routine gd_arm, 0
	push {r4, lr}
	ldr r0, 2f
1:	add r0, pc, r0
	bl __tls_get_addr
	mrc p15, 0, r1, c13, c0, 3
	sub r0, r0, r1
	pop {r4, pc}
2:	.word wv(tlsgd) + (. - 1b - 8)

	routine gd_thumb, 1
	push {r4, lr}
	ldr r0, 2f
1:	add r0, pc
	bl __tls_get_addr
	mrc p15, 0, r1, c13, c0, 3
	subs r0, r0, r1
	pop {r4, pc}
	.p2align 2
2:	.word wv(tlsgd) + (. - 1b - 4)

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
ARM_ROUTINES = ['desc_arm_call', 'desc_arm_seq', 'desc_thumb_call', 'desc_thumb_seq', 'gd_arm', 'gd_thumb', 'ie_arm',
                'ie_thumb']
ARM_WHERE = ('const char *show(const char *name, long off) {\n'
             '  unsigned long tp = (unsigned long)__builtin_thread_pointer();\n'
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
                ('desc', ['-ftls-model=global-dynamic']), ('gd-asm', ['-DGD_ASM'])],
    'armhf': [('le-thumb', ['-mthumb', '-ftls-model=local-exec']), ('ie-arm', ['-marm', '-ftls-model=initial-exec']),
              ('gd-arm', ['-marm', '-ftls-model=global-dynamic']),
              ('gd-thumb', ['-mthumb', '-ftls-model=global-dynamic']), ('asm', None)],
    'x86_64': [('le', ['-ftls-model=local-exec']), ('ie', ['-ftls-model=initial-exec']),
               ('gd', ['-ftls-model=global-dynamic']), ('desc-asm', ['-DDESC_ASM'])],
    'i386': [('le', ['-ftls-model=local-exec']), ('ie', ['-ftls-model=initial-exec']),
             ('gd', ['-ftls-model=global-dynamic']), ('desc-asm', ['-DDESC_ASM'])],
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
    # ld.lld's i386 -static-pie program dies before main, and it takes no
    # AArch64 general-dynamic relocation: tarq's value alone.
    twin = options is not None and not (target == 'i386' and name == '-static-pie') and form != 'gd-asm'
    linkers = [tt.TARQ, 'lld'] if twin else [tt.TARQ]
    # General dynamic in a shared object leaves the module and offset of the
    # undefined symbol to the C library, whose answer is no thread pointer:
    # there the twins must agree.  AArch64 keeps the access in every dynamic
    # output (an undefined weak symbol's is never relaxed), where the C
    # library answers too.
    places_ok = ('tp', 'null')
    if (shared and form.startswith('gd')) or (form == 'gd-asm' and name not in ('-static', '-static-pie')):
        places_ok += ('elsewhere',)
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
            r = tt.run_driver_link(driver + ['-shared', '-o', lib] + inputs, [lib] + inputs, errors='replace')
            if linker != 'lld':
                r = lp.with_sound_relocations(r, lib)
            if r.returncode != 0:
                return '%s (%s -shared): status %d %s' % (tag, linker, r.returncode, r.stderr[-800:])
            inputs = [compile_c(d, target, 'main', MAIN, ['-fPIE']), '-L' + out_dir, '-lwhere']
            library_path = out_dir
        else:
            inputs.append(compile_c(d, target, 'main', MAIN, [code]))
        exe = os.path.join(out_dir, 'prog')
        r = tt.run_driver_link(driver + link_options + ['-o', exe] + inputs,
                               [exe] + [i for i in inputs if not i.startswith('-')] + tt.wl_paths(inputs + link_options),
                               errors='replace')
        if linker != 'lld':
            r = lp.with_sound_relocations(r, exe)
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
        # The hand-written program prints "routine place" pairs.  Its general
        # dynamic routines get the C library's answer wherever the symbol is
        # dynamic (the ld.lld twin's too): in every output but a static one.
        words = got.stdout.split()
        places = [(n, p) for n, p in zip(words[::2], words[1::2])] if options is None else [('', p) for p in words]
        if got.returncode != 0 or not places or any(
                p not in places_ok and not (name != '-static' and n.startswith('gd_') and p == 'elsewhere')
                for n, p in places):
            return '%s (%s): printed %r status %d %s' % (tag, linker, got.stdout, got.returncode, got.stderr[-600:])
    if len(results) == 2 and results[0] != results[1]:
        return '%s: tarq printed %r, the ld.lld twin %r' % (tag, results[0], results[1])
    return None


WEAK_DEF = '__thread int v __attribute__((weak)) = 1;\nint get_weak(void) { return v; }\n'
STRONG = '__thread int v = 2;\nint get_strong(void) { return v; }\nint pull(void) { return 0; }\n'
DEF_MAIN = r'''#include <stdio.h>
int get_weak(void);
int get_strong(void) __attribute__((weak));
int main(void) {
#ifdef PULL
  int pull(void);
  pull();
#endif
  printf("%d %d\n", get_weak(), get_strong ? get_strong() : 0);
  return 0;
}
'''
# where the strong definition lies: (link_kind's output kind for the library,
# the main program's options, what the program prints)
DEF_PLACES = {'object': (None, [], '2 2\n'), 'member': (None, [], '1 0\n'), 'pulled member': (None, ['-DPULL'], '2 2\n'),
              'library': ('-shared', ['-DPULL'], '1 1\n')}


def defined_weak_row(base, arch, target, flags, place, kind):
    library, main_options, want = DEF_PLACES[place]
    tag = '%s %s %s' % (arch, place, kind)
    d = os.path.join(base, tag.replace(' ', '-'))
    os.makedirs(d)
    code = '-fPIE' if kind == '-pie' else '-fno-pic'
    weak = compile_c(d, target, 'weak', WEAK_DEF, flags + [code])
    strong = compile_c(d, target, 'strong', STRONG, flags + ['-fPIC'])
    main = compile_c(d, target, 'main', DEF_MAIN, flags + main_options + [code])
    if place.endswith('member'):
        strong_in = os.path.join(d, 'libstrong.a')
        tt.check([tt.tool('llvm-ar-14', 'llvm-ar'), 'rc', strong_in, strong])
    else:
        strong_in = strong
    if library:
        links = lp.link_kind(d, 'def', target, library, [strong], [main, weak])
    else:
        links = lp.link_kind(d, 'def', target, kind, [weak], [main, strong_in])
    for linker, (r, prog) in links.items():
        if r.returncode != 0:
            return '%s (%s): status %d %s' % (tag, linker or 'tarq', r.returncode, r.stderr[-800:])
        got = lp.run_kind(target, prog)
        if (got.stdout, got.returncode) != (want, 0):
            return '%s (%s): printed %r status %d, want %r %s' % (tag, linker or 'tarq', got.stdout, got.returncode,
                                                                 want, got.stderr[-600:])
    return None


def main():
    with tt.tempdir() as d:
        rows = [(arch, target, flags, place, kind) for arch, target, flags in lp.TABLE_TARGETS for place in DEF_PLACES
                for kind in (('-pie',) if DEF_PLACES[place][0] else ('-static', '-pie'))]
        with ThreadPoolExecutor(max_workers=4) as pool:
            failures = [f for f in pool.map(lambda r: defined_weak_row(d, *r), rows) if f]
    assert not failures, '\n'.join(failures)
    print('defined weak TLS: %d rows' % len(rows))
    rows = [(target, form, options, kind) for target, forms in FORMS.items() for form, options in forms
            for kind in KINDS]
    with tt.tempdir() as d:
        with ThreadPoolExecutor(max_workers=4) as pool:
            failures = [f for f in pool.map(lambda r: row(d, *r), rows) if f]
    assert not failures, '\n'.join(failures)
    print('weak undefined TLS: %d rows' % len(rows))


if __name__ == '__main__':
    main()
