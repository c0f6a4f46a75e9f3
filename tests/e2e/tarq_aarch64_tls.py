#!/usr/bin/env python3
"""tarq and AArch64 thread-local storage, by running programs under qemu:

- an undefined weak TLS variable reached through a TLS descriptor links
  -static and -static-pie and lies where its ld.lld twin puts it; reached
  through any code model and dialect, in every kind of executable, it lies
  where the small model puts it (the sequences whose value is a GOT entry
  never take the symbol as the place);
- a local-dynamic access relaxed in an executable finds the TLS block above
  the thread pointer at the thread control block rounded up to the block's
  alignment (the program reads the variable the local-exec way too);
- a shared object reaching one local TLS variable both general-dynamic and
  local-dynamic gives each access its own GOT pair, with no empty dynamic
  relocation left over;
- a shared object reaching one local TLS variable through an initial-exec
  GOT word and through a descriptor or general-dynamic sequence relaxes the
  latter to that same GOT word, never to a thread-pointer offset fixed at
  link time (the library's TLS block lies behind the program's);
- a non-TLS relocation against a TLS symbol fails the link, and so does a
  TLS relocation against a TLS symbol defined outside any TLS section.

ld.lld takes no local-dynamic or general-dynamic relocations: those programs
check their own values."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

tempdir = tt.lasting_tempdir

WEAK_TLS = lp.Program('weak-tls', 'c', [('weaktls.c', r'''
#include <stdio.h>
extern __thread int wtv __attribute__((weak));
__thread int stv = 7;
int main(void) {
  printf("%ld %d\n", (long)((char *)&wtv - (char *)__builtin_thread_pointer()), stv);
  return 0;
}
''')], opt='-O1')


class WeakUndefinedDescriptor(unittest.TestCase):
    def test_static_and_static_pie(self):
        for option in ('-static', '-static-pie'):
            with self.subTest(option):
                d = tempdir()
                # Compiled -fPIC, the access is a TLS descriptor call.
                lp.check_dynamic(d, WEAK_TLS, tt.TARQ, code=('-fPIC',), options=[option], tag=option)


# Each routine returns the thread-pointer offset of the undefined weak wtv
# through one access sequence whose value is a GOT entry or a descriptor.
WEAK_SEQUENCES = {
    'desc_tiny': '''
  stp x29, x30, [sp, #-16]!
  ldr x1, :tlsdesc:wtv
  adr x0, :tlsdesc:wtv
  .tlsdesccall wtv
  blr x1
  ldp x29, x30, [sp], #16
  ret''',
    'gd_tiny': '''
  stp x29, x30, [sp, #-16]!
  adr x0, :tlsgd:wtv
  bl __tls_get_addr
  nop
  mrs x1, tpidr_el0
  sub x0, x0, x1
  ldp x29, x30, [sp], #16
  ret''',
    'ie_tiny': '''
  ldr x0, :gottprel:wtv
  ret''',
    'ie_large': '''
  movz x0, :gottprel_g1:wtv
  movk x0, :gottprel_g0_nc:wtv
  adrp x1, _GLOBAL_OFFSET_TABLE_
  add x1, x1, :lo12:_GLOBAL_OFFSET_TABLE_
  ldr x0, [x1, x0]
  ret''',
}
WEAK_SEQUENCES_MAIN = lp.Program('weak-seq', 'c', [('weakseq.c', '#include <stdio.h>\n' + ''.join(
    'long %s(void);\n' % n for n in WEAK_SEQUENCES) + 'int main(void) {\n' + ''.join(
    '  printf("%s %%ld\\n", %s());\n' % (n, n) for n in WEAK_SEQUENCES) + '  return 0;\n}\n')], opt='-O1')


# Where the undefined weak variable lies: at the thread pointer, or (a
# descriptor the C library resolves) at address 0.
WEAK_PLACE = lp.Program('weak-place', 'c', [('weakplace.c', r'''
#include <stdio.h>
extern __thread int wtv __attribute__((weak));
__thread int stv = 7;
int main(void) {
  char *p = (char *)&wtv, *tp = (char *)__builtin_thread_pointer();
  printf("%s %d\n", p == tp ? "tp" : p == 0 ? "null" : "elsewhere", stv);
  return 0;
}
''')], opt='-O1')


class WeakUndefinedEveryModel(unittest.TestCase):
    """An undefined weak TLS variable lies at the thread pointer, whatever the
    code model and dialect that reaches it: the relocations whose value is a
    GOT entry or a descriptor (the tiny model's literal loads and ADRs, the
    large model's MOVW pairs) never take the symbol as the place.  The
    compiled accesses run beside ld.lld twins where ld.lld links them alike;
    the hand-written sequences print 0, as the small model does."""

    KINDS = [('-static', '-fno-pic', ['-static'], False), ('-static-pie', '-fPIE', ['-static-pie'], False),
             ('-no-pie', '-fno-pic', ['-no-pie'], False), ('-pie', '-fPIE', ['-pie'], False),
             ('-r-pie', '-fPIE', ['-pie'], True)]

    def test_table(self):
        d = tempdir()
        lines = ['.text', '.weak wtv']
        for name, body in WEAK_SEQUENCES.items():
            lines += ['.globl ' + name, '.type %s, %%function' % name, name + ':', body]
        r, seqs = tt.kiv_assemble('\n'.join(lines) + '\n', d, 'weakseq')
        self.assertEqual(r.returncode, 0, r.stderr)
        want = ''.join('%s 0\n' % n for n in WEAK_SEQUENCES)
        for kind, code, options, combine in self.KINDS:
            # The compiled program: initial exec (-fPIE) or descriptors
            # (-fPIC), tiny and small models.  ld.lld takes no tiny-model GOT
            # load, and relaxes a weak descriptor in a dynamic executable
            # that tarq keeps (the C library then places the variable at
            # address 0): there the tiny model must print what the small one
            # does.
            for dialect in ('-fPIE', '-fPIC') if code != '-fno-pic' else ('-fno-pic',):
                small = None
                for model in ('small', 'tiny'):
                    with self.subTest(kind=kind, model=model, dialect=dialect):
                        tag = '%s-%s%s' % (kind, model, dialect)
                        (obj,) = lp.build(d, WEAK_PLACE, code=(dialect, '-mcmodel=' + model), tag=tag)
                        if combine:
                            r = tt.run([tt.TARQ, '-r', '-o', os.path.join(d, tag + '-r.o'), obj])
                            self.assertEqual(r.returncode, 0, r.stderr)
                            obj = os.path.join(d, tag + '-r.o')
                        twin = model == 'small' and not (dialect == '-fPIC' and kind not in ('-static', '-static-pie'))
                        for linker in (tt.TARQ, 'lld') if twin else (tt.TARQ,):
                            exe = os.path.join(d, tag + '-' + os.path.basename(linker))
                            r = lp.driver_link(WEAK_PLACE, [obj], exe, linker, options)
                            self.assertEqual(r.returncode, 0, r.stderr)
                            got = lp.run_dynamic(exe, WEAK_PLACE)
                            self.assertIn(got.stdout, ('tp 7\n', 'null 7\n'), (linker, got.stderr))
                            small = small or got.stdout
                            self.assertEqual((got.stdout, got.returncode), (small, 0), linker)
            with self.subTest(kind=kind, sequences=True):
                tag = kind + '-seq'
                objs = lp.build(d, WEAK_SEQUENCES_MAIN, code=(code,), tag=tag) + [seqs]
                if combine:
                    r = tt.run([tt.TARQ, '-r', '-o', os.path.join(d, tag + '-r.o')] + objs)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    objs = [os.path.join(d, tag + '-r.o')]
                exe = os.path.join(d, tag)
                r = lp.driver_link(WEAK_SEQUENCES_MAIN, objs, exe, tt.TARQ, options)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = lp.run_dynamic(exe, WEAK_SEQUENCES_MAIN)
                self.assertEqual((got.stdout, got.returncode), (want, 0), got.stderr)


# ld_read reaches v local-dynamic; OTHER is a second routine reaching v.
LD_READ = '''
.text
.globl ld_read
.type ld_read, %function
ld_read:
  stp x29, x30, [sp, #-16]!
  adrp x0, :tlsldm:v
  add x0, x0, :tlsldm_lo12_nc:v
  bl __tls_get_addr
  add x0, x0, :dtprel_hi12:v
  add x0, x0, :dtprel_lo12_nc:v
  ldr w0, [x0]
  ldp x29, x30, [sp], #16
  ret
.globl other
.type other, %function
other:
'''

# The other way: local exec, for the executable; general dynamic, for the
# shared object.  ALIGN is the TLS block's alignment.
LOCAL_EXEC = '''
  mrs x0, tpidr_el0
  add x0, x0, :tprel_hi12:v
  add x0, x0, :tprel_lo12_nc:v
  ldr w0, [x0]
  ret
'''
GENERAL_DYNAMIC = '''
  stp x29, x30, [sp, #-16]!
  adrp x0, :tlsgd:v
  add x0, x0, :tlsgd_lo12:v
  bl __tls_get_addr
  nop
  ldr w0, [x0]
  ldp x29, x30, [sp], #16
  ret
'''
TDATA = '''
.section .tdata,"awT",%progbits
.p2align ALIGN
u: .word 11
.p2align 4
v: .word 42
'''

READ_MAIN = lp.Program('tls-read', 'c', [('readmain.c', r'''
#include <stdio.h>
int ld_read(void), other(void);
int main(void) { printf("%d %d\n", ld_read(), other()); return 0; }
''')], opt='-O1')


class LocalDynamicRelaxed(unittest.TestCase):
    def test_tls_block_alignment(self):
        d = tempdir()
        (main,) = lp.build(d, READ_MAIN)
        # 2^6: the offset fits the ADD's immediate; 2^12: its shifted form.
        for power in (6, 12):
            with self.subTest(power=power):
                source = LD_READ + LOCAL_EXEC + TDATA.replace('ALIGN', str(power))
                r, acc = tt.kiv_assemble(source, d, 'ld%d' % power)
                self.assertEqual(r.returncode, 0, r.stderr)
                exe = os.path.join(d, 'ld%d' % power)
                r = lp.driver_link(READ_MAIN, [main, acc], exe, tt.TARQ, ['-static'])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(tt.qemu_run(exe).stdout, '42 42\n')


    def test_offset_beyond_the_add_is_refused(self):
        # 2^24 fits neither form of the ADD's immediate.
        d = tempdir()
        r, acc = tt.kiv_assemble(LD_READ + LOCAL_EXEC + TDATA.replace('ALIGN', '24'), d, 'ld24')
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(d, 'ld24')
        r = tt.run([tt.TARQ, '-e', 'ld_read', '--defsym', '__tls_get_addr=0', '-o', out, acc])
        tt.assert_ends_cleanly(self, r)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn('(.text+0x8): TLS block offset 0x1000000 does not fit the relaxed sequence', r.stderr)
        self.assertFalse(os.path.exists(out))


class SharedGeneralAndLocalDynamic(unittest.TestCase):
    def test_each_access_has_its_pair(self):
        d = tempdir()
        r, obj = tt.kiv_assemble(LD_READ + GENERAL_DYNAMIC + TDATA.replace('ALIGN', '4'), d, 'gdld')
        self.assertEqual(r.returncode, 0, r.stderr)
        lib = os.path.join(d, 'libgdld.so')
        r = tt.run([tt.TARQ, '-shared', '-soname', 'libgdld.so', '-o', lib, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'gdld')
        r = lp.driver_link(READ_MAIN, lp.build(d, READ_MAIN, code=('-fPIE',), tag='-pie'), exe, 'lld',
                           ['-L', d, '-lgdld'])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(lp.run_dynamic(exe, READ_MAIN, library_path=d).stdout, '42 42\n')
        # One module index for each pair; v's offset is known at link time.
        relocs = re.findall(r'R_AARCH64_\w+', tt.check([tt.LLVM_READELF, '-r', lib]).stdout)
        self.assertEqual(sorted(relocs), ['R_AARCH64_JUMP_SLOT', 'R_AARCH64_TLS_DTPMOD64', 'R_AARCH64_TLS_DTPMOD64'])


# ie_read reaches v initial-exec; OTHER (a descriptor or general-dynamic
# routine) follows.
IE_READ = '''
.text
.globl ie_read
.type ie_read, %function
ie_read:
  adrp x0, :gottprel:v
  ldr x0, [x0, :gottprel_lo12:v]
  mrs x1, tpidr_el0
  add x0, x1, x0
  ldr w0, [x0]
  ret
.globl other
.type other, %function
other:
'''
DESCRIPTOR = '''
  stp x29, x30, [sp, #-16]!
  adrp x0, :tlsdesc:v
  ldr x1, [x0, :tlsdesc_lo12:v]
  add x0, x0, :tlsdesc_lo12:v
  .tlsdesccall v
  blr x1
  mrs x1, tpidr_el0
  add x0, x1, x0
  ldr w0, [x0]
  ldp x29, x30, [sp], #16
  ret
'''

# The program's own TLS block comes first, ahead of the library's.
IE_MAIN = lp.Program('tls-ie', 'c', [('iemain.c', r'''
#include <stdio.h>
int ie_read(void), other(void);
__thread int mine[8] = {5};
int main(void) { printf("%d %d %d\n", ie_read(), other(), mine[0]); return 0; }
''')], opt='-O1')


class SharedLocalInitialExec(unittest.TestCase):
    def test_relaxed_to_the_initial_exec_word(self):
        d = tempdir()
        main = lp.build(d, IE_MAIN, code=('-fPIE',), tag='-pie')
        # ld.lld takes no general-dynamic relocations: that library is ours only.
        for name, body, linkers in (('desc', DESCRIPTOR, (tt.TARQ, tt.LD_LLD)), ('gd', GENERAL_DYNAMIC, (tt.TARQ,))):
            with self.subTest(name):
                r, obj = tt.kiv_assemble(IE_READ + body + TDATA.replace('ALIGN', '4'), d, name)
                self.assertEqual(r.returncode, 0, r.stderr)
                for linker in linkers:
                    sub = os.path.join(d, '%s-%s' % (name, os.path.basename(linker)))
                    os.makedirs(sub, exist_ok=True)
                    r = tt.run([linker, '-shared', '-soname', 'libie.so', '-o', os.path.join(sub, 'libie.so'), obj])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    exe = os.path.join(sub, 'ie')
                    r = lp.driver_link(IE_MAIN, main, exe, 'lld', ['-L', sub, '-lie'])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(lp.run_dynamic(exe, IE_MAIN, library_path=sub).stdout, '42 42 5\n', linker)


class Mismatch(unittest.TestCase):
    def test_non_tls_relocation_against_tls_symbol_fails_the_link(self):
        d = tempdir()
        r, obj = tt.kiv_assemble('.globl _start\n_start:\n adrp x0, tv\n add x0, x0, :lo12:tv\n ret\n'
                                 '.section .tdata,"awT",@progbits\n.globl tv\ntv: .word 5\n', d, 'mismatch')
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(d, 'mismatch')
        r = tt.run([tt.TARQ, '-o', out, obj])
        self.assertEqual(r.returncode, 1, r.stderr)
        for line in ('(.text+0): R_AARCH64_ADR_PREL_PG_HI21 used with TLS symbol tv',
                     '(.text+0x4): R_AARCH64_ADD_ABS_LO12_NC used with TLS symbol tv'):
            self.assertIn(line, r.stderr)
        self.assertFalse(os.path.exists(out))



class TlsSymbolOutsideTlsSection(unittest.TestCase):
    """A TLS access to a symbol that another object marks a TLS object but
    defines in .data: no offset in the TLS block exists, so every access
    sequence, in every output kind, is refused with a message naming the
    object and the symbol, and no output is left."""

    ACCESSES = {
        'ie_small': 'adrp x0, :gottprel:v\n ldr x0, [x0, :gottprel_lo12:v]',
        'ie_tiny': 'ldr x0, :gottprel:v',
        'le': 'add x0, x0, :tprel_hi12:v\n add x0, x0, :tprel_lo12_nc:v',
        'desc': 'adrp x0, :tlsdesc:v\n ldr x1, [x0, :tlsdesc_lo12:v]\n add x0, x0, :tlsdesc_lo12:v\n'
                ' .tlsdesccall v\n blr x1',
        'gd': 'adrp x0, :tlsgd:v\n add x0, x0, :tlsgd_lo12:v\n bl __tls_get_addr\n nop',
    }

    def test_refused(self):
        d = tempdir()
        r, definition = tt.kiv_assemble('.data\n.globl v\n.type v, %tls_object\nv: .word 5\n', d, 'vdef')
        self.assertEqual(r.returncode, 0, r.stderr)
        for access, code in self.ACCESSES.items():
            r, user = tt.kiv_assemble('.text\n.globl _start\n_start:\n %s\n ret\n' % code, d, 'use-' + access)
            self.assertEqual(r.returncode, 0, r.stderr)
            for kind in ('-static', '-pie', '-shared', '-r'):
                with self.subTest(access=access, kind=kind):
                    inputs = [user, definition]
                    if kind == '-r':
                        inputs = [os.path.join(d, 'combined-%s.o' % access)]
                        r = tt.run([tt.TARQ, '-r', '-o', inputs[0], user, definition])
                        self.assertEqual(r.returncode, 0, r.stderr)
                    out = os.path.join(d, 'out%s-%s' % (kind, access))
                    options = [kind] if kind in ('-pie', '-shared') else []
                    r = tt.run([tt.TARQ, '--defsym', '__tls_get_addr=0', '-o', out] + options + inputs)
                    tt.assert_ends_cleanly(self, r)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertRegex(r.stderr, r"%s\(\.text\+0x?[0-9a-f]*\): R_AARCH64_\w+ against TLS symbol `v' "
                                     r"defined outside any TLS section \(in \.data\)" %
                                     re.escape(os.path.basename(inputs[0])))
                    self.assertNotIn('assertion', r.stderr)
                    self.assertFalse(os.path.exists(out))

if __name__ == '__main__':
    unittest.main()
