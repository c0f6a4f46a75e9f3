#!/usr/bin/env python3
"""tarq and the AArch64 indirect functions (STT_GNU_IFUNC) defined in the
link: the references that cannot go to the PLT entry are refused with a
message (an addend on a pointer, a low-12-bit load, unallocated data) and
debugging data stores nothing; a program that compares the function's
address taken three ways (code, GOT, data) sees one address in every output
kind, as its ld.lld twin does; the dynamic relocations against an exported
indirect function sort after the others; a pure PLT import stays out of
.gnu.hash; and one table of output kinds, code models and binding rules
(-Bsymbolic, -Bsymbolic-functions, hidden, protected) in which a library and
its program agree on the function's one address."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

tempdir = tt.lasting_tempdir

IFUNC_HEAD = '''
.text
.type f, %gnu_indirect_function
.globl f
f:  adr x0, impl
    ret
impl:
    mov x0, #0
    ret
'''


def assemble(d, source, name):
    r, obj = tt.kiv_assemble(source, d, name)
    assert r.returncode == 0, r.stderr
    return obj


class Refusals(unittest.TestCase):
    # (name, output kind, more source, message expected or None for a link
    # that succeeds)
    ROWS = [
        ('addend', ['-shared'], '.data\n.quad f+8\n',
         "relocation R_AARCH64_ABS64 against STT_GNU_IFUNC symbol `f' has non-zero addend: 8"),
        ('lo12-load', ['-static'],
         '.globl _start\n_start:\n adrp x0, f\n ldr x0, [x0, :lo12:f]\n ret\n',
         "relocation R_AARCH64_LDST64_ABS_LO12_NC against STT_GNU_IFUNC symbol `f' isn't handled by "
         "elf64_aarch64_final_link_relocate"),
        ('cond-branch', ['-static'], '.globl _start\n_start:\n cbz x0, f\n ret\n',
         "relocation R_AARCH64_CONDBR19 against STT_GNU_IFUNC symbol `f' isn't handled by "
         "elf64_aarch64_final_link_relocate"),
        ('unallocated', ['-static'], '.globl _start\n_start:\n bl f\n ret\n.section .comment\n.quad f\n',
         "(.comment+0): unresolvable R_AARCH64_ABS64 relocation against symbol `f'"),
        ('debugging', ['-static'], '.globl _start\n_start:\n bl f\n ret\n.section .debug_info\n.quad 7\n.quad f\n',
         None),
        ('pointer', ['-shared'], '.data\n.quad f\n', None),
    ]

    def test_rows(self):
        d = tempdir()
        for name, kind, more, message in self.ROWS:
            with self.subTest(name):
                obj = assemble(d, IFUNC_HEAD + more, name)
                out = os.path.join(d, name + '.out')
                r = tt.run([tt.TARQ, '-o', out] + kind + [obj])
                tt.assert_ends_cleanly(self, r)
                if message is None:
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(r.stderr, '')
                else:
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(message, r.stderr)
                    self.assertFalse(os.path.exists(out))
        # Debugging data keeps what the assembler wrote.
        data = tt.check([tt.LLVM_OBJDUMP, '-s', '-j', '.debug_info', os.path.join(d, 'debugging.out')]).stdout
        self.assertIn('07000000 00000000 00000000 00000000', data)


class Sorting(unittest.TestCase):
    def test_exported_ifunc_relocations_come_last(self):
        # The pointers to f lie first in .data; against the class by type
        # alone they would sort by place before those to g and ext.
        d = tempdir()
        obj = assemble(d, IFUNC_HEAD + '.globl g\n.type g, %function\ng: ret\n'
                       '.data\n.quad f\n.quad g\n.quad ext\n.quad f\n', 'sorted')
        so = os.path.join(d, 'sorted.so')
        r = tt.run([tt.TARQ, '-shared', '-o', so, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        out = tt.check([tt.LLVM_READELF, '-r', so]).stdout
        names = re.findall(r'R_AARCH64_ABS64\s+[0-9a-f]+\s+(\w+)', out)
        self.assertEqual(sorted(names[:2]), ['ext', 'g'], out)
        self.assertEqual(names[2:], ['f', 'f'], out)


# One function, its address taken in code (ADRP/ADD), through the GOT of
# another unit and in data: all three must be equal.
EQUALITY = lp.Program('ifunc-equality', 'c', [('eq1.c', r'''
#include <stdio.h>
static int impl(void) { return 42; }
static void *resolve(void) { return (void *)impl; }
int f(void) __attribute__((ifunc("resolve")));
static int g(void) __attribute__((ifunc("resolve")));
int (*data_f)(void) = f;
int (*data_g)(void) = g;
int (*volatile code_g)(void);
extern int (*got_f(void))(void);
int main(void) {
  code_g = g;
  printf("%d %d %d %d %d\n", data_f == got_f(), got_f() == f, data_g == code_g, data_f(), code_g());
  return 0;
}
'''), ('eq2.c', r'''
extern int f(void);
int (*got_f(void))(void) { return f; }
''')], opt='-O1')


class PointerEquality(unittest.TestCase):
    def test_one_address_in_every_output_kind(self):
        for tag, code, options in (('-pie', ['-fPIE'], []), ('-pde', ['-fno-pic', '-fno-pie'], ['-no-pie']),
                                   ('-static-pie', ['-fPIE'], ['-static-pie'])):
            with self.subTest(tag):
                d = tempdir()
                ours, _ = lp.check_dynamic(d, EQUALITY, tt.TARQ, code=code, options=options, tag=tag)
                self.assertEqual(lp.run_dynamic(ours, EQUALITY).stdout, '1 1 1 42 42\n')

    def test_static(self):
        d = tempdir()
        objs = lp.build(d, EQUALITY, code=('-fPIE',))
        exe = os.path.join(d, 'static')
        r = lp.driver_link(EQUALITY, objs, exe, tt.TARQ, ['-static'])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(tt.qemu_run(exe).stdout, '1 1 1 42 42\n')


# A shared object's indirect functions that it binds to itself, one hidden
# (from C) and one local (from assembly): the address taken in code, loaded
# from the GOT and stored in data is one address.
SHARED_IFUNC = lp.Program('ifunc-shared', 'c', [('shlib.c', r'''
static int impl(void) { return 42; }
static void *resolve(void) { return (void *)impl; }
__attribute__((visibility("hidden"))) int hf(void) __attribute__((ifunc("resolve")));
int (*ph)(void) = hf;
int h_equal(void) { return ph == hf; }
__asm__(".text\n"
        ".type lf, %gnu_indirect_function\n"
        "lf: adrp x0, impl\n add x0, x0, :lo12:impl\n ret\n"
        ".globl got_hf, got_lf, code_lf\n"
        "got_hf: adrp x0, :got:hf\n ldr x0, [x0, :got_lo12:hf]\n ret\n"
        "got_lf: adrp x0, :got:lf\n ldr x0, [x0, :got_lo12:lf]\n ret\n"
        "code_lf: adrp x0, lf\n add x0, x0, :lo12:lf\n ret\n"
        ".data\n.globl pl\n.p2align 3\npl: .quad lf\n");
''')], opt='-O1')
SHARED_MAIN = lp.Program('ifunc-shared-main', 'c', [('shmain.c', r'''
#include <stdio.h>
extern int (*ph)(void), (*pl)(void);
int h_equal(void);
int (*got_hf(void))(void);
int (*got_lf(void))(void);
int (*code_lf(void))(void);
int main(void) {
  printf("%d %d %d %d %d %d\n", h_equal(), got_hf() == ph, pl == code_lf(), got_lf() == pl, ph(), pl());
  return 0;
}
''')])


class SharedPointerEquality(unittest.TestCase):
    def test_one_address_in_a_shared_object(self):
        d = tempdir()
        lib_objs = lp.build(d, SHARED_IFUNC, code=('-fPIC',))
        main_objs = lp.build(d, SHARED_MAIN, code=('-fPIE',))
        results = {}
        for linker in ('lld', tt.TARQ):
            where = os.path.join(d, 'lld' if linker == 'lld' else 'tarq')
            os.makedirs(where, exist_ok=True)
            lib = os.path.join(where, 'libifsh.so')
            r = lp.driver_link(SHARED_IFUNC, lib_objs, lib, linker, ['-shared', '-Wl,-soname,libifsh.so'])
            self.assertEqual(r.returncode, 0, r.stderr)
            exe = os.path.join(where, 'main')
            r = lp.driver_link(SHARED_MAIN, main_objs, exe, 'lld', ['-L', where, '-lifsh'])
            self.assertEqual(r.returncode, 0, r.stderr)
            got = lp.run_dynamic(exe, SHARED_MAIN, library_path=where)
            results[linker] = (got.stdout, got.returncode)
        self.assertEqual(results['lld'], ('1 1 1 1 42 42\n', 0))
        self.assertEqual(results[tt.TARQ], results['lld'])


# One indirect function df whose address the library takes through the GOT
# and stores in data; VIS is its visibility.  The program sees df's address
# when df is exported.
BINDING_LIB = r"""
static int impl(void) { return 2; }
static void *resolve(void) { return (void *)impl; }
VIS int df(void) __attribute__((ifunc("resolve")));
int (*pd)(void) = df;
void *lib_addr_df(void) { return (void *)df; }
int lib_equal(void) { return pd == df && df() == 2; }
int lib_call(void) { return df(); }
"""
BINDING_MAIN = r"""
#include <stdio.h>
int lib_equal(void), lib_call(void);
void *lib_addr_df(void);
#ifdef EXPORTED
int df(void);
#define SEEN ((void *)df == lib_addr_df())
#else
#define SEEN 1
#endif
int main(void) { printf("%d %d %d\n", lib_equal(), SEEN, lib_call()); return 0; }
"""
VISIBILITY = {'default': '', 'hidden': '__attribute__((visibility("hidden")))',
              'protected': '__attribute__((visibility("protected")))'}
MAY_BIND_EXTERNALLY = "against symbol `df' which may bind externally can not be used when making a shared object"


def dynamic_relocation_types(path):
    """The types of the dynamic relocations of PATH, in order."""
    return [rtype for _, _, rtype, _, _ in tt.relocation_records(path) if rtype.startswith('R_AARCH64_')]


class BindingRules(unittest.TestCase):
    """The address of an indirect function taken through the GOT, in data and
    by a call is one address, and the library, the program and their twins
    agree, in every output kind, code model and binding rule: whether the
    function binds to its own output (an executable, a hidden function,
    -Bsymbolic, -Bsymbolic-functions) is decided once for the relocation pass
    and the finishing of its GOT word, PLT slot and dynamic symbol.  ld.lld
    takes no tiny-model GOT load: those outputs are ours only."""

    def compile(self, d, name, source, flags):
        src = tt.write_file(d, name + '.c', source)
        obj = os.path.join(d, name + '.o')
        tt.compile_cached([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c'] + flags + [src, '-o', obj], src, obj)
        return obj

    def link(self, linker, out, objs, options):
        use = '-fuse-ld=' + (linker if linker == 'lld' else os.path.abspath(linker))
        r = tt.run_driver_link([tt.CLANG, '--target=aarch64-linux-gnu', use, '-o', out] + options + objs,
                               [out] + objs + tt.wl_paths(options))
        self.assertEqual(r.returncode, 0, r.stderr)
        types = dynamic_relocation_types(out)
        self.assertEqual(types.count('R_AARCH64_NONE'), 0, out)

    def run_program(self, exe, library_path=None):
        r = lp.run_dynamic(exe, BINDING_MAIN_PROGRAM, library_path=library_path)
        self.assertEqual((r.stdout, r.returncode), ('1 1 2\n', 0), r.stderr)

    def test_shared_libraries(self):
        d = tempdir()
        for vis, model, rule in [(v, m, b) for v in VISIBILITY for m in ('small', 'tiny')
                                 for b in ('', '-Bsymbolic', '-Bsymbolic-functions')]:
            with self.subTest(vis=vis, model=model, rule=rule):
                tag = '%s-%s%s' % (vis, model, rule)
                lib_obj = self.compile(d, 'lib-%s-%s' % (vis, model), BINDING_LIB.replace('VIS', VISIBILITY[vis]),
                                       ['-fPIC', '-mcmodel=' + model])
                main_obj = self.compile(d, 'main-%s-%s' % (vis, model), BINDING_MAIN,
                                        ['-fPIE', '-mcmodel=' + model] + (['-DEXPORTED'] if vis != 'hidden' else []))
                lib_options = ['-shared', '-Wl,-soname,libbind.so'] + (['-Wl,' + rule] if rule else [])
                where = os.path.join(d, tag)
                os.makedirs(where, exist_ok=True)
                lib = os.path.join(where, 'libbind.so')
                if vis == 'protected' and not rule:
                    # A protected function's address taken PC-relatively
                    # may not be its address in another module.
                    r = tt.run([tt.CLANG, '--target=aarch64-linux-gnu', '-fuse-ld=' + tt.TARQ, '-o', lib] +
                               lib_options + [lib_obj])
                    tt.assert_ends_cleanly(self, r)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn(MAY_BIND_EXTERNALLY, r.stderr)
                    self.assertFalse(os.path.exists(lib))
                    continue
                # tarq's library under a program of each linker; the twin
                # pair from ld.lld where it links the input.
                self.link(tt.TARQ, lib, [lib_obj], lib_options)
                for program_linker in ('lld', tt.TARQ) if model == 'small' else (tt.TARQ,):
                    exe = os.path.join(where, 'main-' + os.path.basename(program_linker))
                    self.link(program_linker, exe, [main_obj], ['-L', where, '-lbind'])
                    self.run_program(exe, where)
                if model == 'small':
                    twin = os.path.join(where, 'lld')
                    os.makedirs(twin, exist_ok=True)
                    self.link('lld', os.path.join(twin, 'libbind.so'), [lib_obj], lib_options)
                    self.link('lld', os.path.join(twin, 'main'), [main_obj], ['-L', twin, '-lbind'])
                    self.run_program(os.path.join(twin, 'main'), twin)

    def test_executables(self):
        # (output kind, code options, driver options); -r: tarq combines the
        # objects first.  The large code model is position-dependent only.
        kinds = [('-static', ['-fno-pic'], ['-static']), ('-static-pie', ['-fPIE'], ['-static-pie']),
                 ('-no-pie', ['-fno-pic'], ['-no-pie']), ('-pie', ['-fPIE'], ['-pie']),
                 ('-r-pie', ['-fPIE'], ['-pie'])]
        d = tempdir()
        for vis, model, (kind, code, options) in [(v, m, k) for v in VISIBILITY for m in ('small', 'tiny', 'large')
                                                  for k in kinds]:
            if model == 'large' and code != ['-fno-pic']:
                continue
            with self.subTest(vis=vis, model=model, kind=kind):
                tag = '%s-%s%s' % (vis, model, kind)
                flags = code + ['-mcmodel=' + model]
                objs = [self.compile(d, 'xlib-' + tag, BINDING_LIB.replace('VIS', VISIBILITY[vis]), flags),
                        self.compile(d, 'xmain-' + tag, BINDING_MAIN, flags + ['-DEXPORTED'])]
                if kind.startswith('-r'):
                    combined = os.path.join(d, tag + '-r.o')
                    r = tt.run([tt.TARQ, '-r', '-o', combined] + objs)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    objs = [combined]
                for linker in (tt.TARQ,) if model == 'tiny' and code != ['-fno-pic'] else ('lld', tt.TARQ):
                    exe = os.path.join(d, tag + '-' + os.path.basename(linker))
                    self.link(linker, exe, objs, options)
                    self.run_program(exe)


BINDING_MAIN_PROGRAM = lp.Program('ifunc-binding', 'c', [('bindmain.c', BINDING_MAIN)])


class Hashing(unittest.TestCase):
    def test_pure_plt_import_is_not_hashed(self):
        # printf is only called: its dynamic symbol stays out of .gnu.hash;
        # puts has its address taken and is hashed.
        prog = lp.Program('hashed', 'c', [('h.c', r'''
#include <stdio.h>
int (*keep)(const char *) = puts;
int main(void) { printf("x%d\n", 1); return keep("y") < 0; }
''')], opt='-O1')
        d = tempdir()
        ours, _ = lp.check_dynamic(d, prog, tt.TARQ, code=('-fno-pic', '-fno-pie'),
                                   options=['-no-pie', '-Wl,--hash-style=gnu'])
        out = tt.check([tt.LLVM_READELF, '--gnu-hash-table', '--dyn-syms', ours]).stdout
        first = int(re.search(r'First Hashed Symbol Index: (\d+)', out).group(1))
        index = {m.group(2): int(m.group(1)) for m in re.finditer(r'^\s*(\d+): .* (\w+)@', out, re.M)}
        self.assertLess(index['printf'], first, out)
        self.assertGreaterEqual(index['puts'], first, out)


if __name__ == '__main__':
    unittest.main()
