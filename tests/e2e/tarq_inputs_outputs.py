#!/usr/bin/env python3
"""What tarq opens and what it writes: many inputs under a low descriptor
limit still link (the open-file cache closes and reopens files); -EB picks
the big-endian twin of the named output format and the program runs under
qemu-aarch64_be; an as-needed library in a group is loaded again when a
later archive member needs it; --version-exports-section turns the
.exports strings into one version node; a Tektronix hex output leaves out
sections that are not loaded; --split-by-file keeps every piece in a
loadable segment and the program runs; the emulations' "cannot change
output format" message shows for a format of another machine; -shared
with a PE image format is refused rather than written as a program."""
import os
import resource
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

QEMU_BE = tt.tool('qemu-aarch64_be')


def asm(d, name, text, args=()):
    r, obj = tt.kiv_assemble(text, d, name, args)
    assert r.returncode == 0, r.stderr
    return obj


class Inputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tt.tempdir()
        self.d = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_many_inputs_under_a_low_descriptor_limit(self):
        objs = [asm(self.d, 'f%d' % i, '.globl f%d\nf%d: add x0, x0, #1\n ret\n' % (i, i)) for i in range(61)]
        calls = ''.join(' bl f%d\n' % i for i in range(61))
        start = asm(self.d, 's', '.globl _start\n_start: mov x0, #0\n mov x19, x30\n%s mov x8, #93\n svc #0\n' % calls)
        exe = os.path.join(self.d, 'many')
        for limit in (30, 14):
            with self.subTest(limit=limit):
                def low():
                    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
                r = tt.run([tt.TARQ, '-o', exe, start] + objs, preexec_fn=low)
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                self.assertEqual(tt.qemu_run(exe).returncode, 61)

    def test_as_needed_library_in_a_group(self):
        foo = asm(self.d, 'foo', '.globl foo\n.type foo,%function\nfoo: mov x0, #5\n ret\n')
        lib = os.path.join(self.d, 'libfoo.so')
        tt.check([tt.TARQ, '-shared', '-o', lib, foo])
        bar = asm(self.d, 'bar', '.globl bar\n.type bar,%function\nbar: b foo\n')
        archive = os.path.join(self.d, 'libbar.a')
        tt.check([tool_ar(), 'rc', archive, bar])
        main = asm(self.d, 'm', '.globl _start\n_start: bl bar\n')
        idle = asm(self.d, 'idle', '.globl _start\n_start: ret\n')
        for name, start, needed in (('uses', main, True), ('idle', idle, False)):
            with self.subTest(name=name):
                exe = os.path.join(self.d, name)
                r = tt.run([tt.TARQ, '-o', exe, start, '--as-needed', '--start-group', lib, archive, '--end-group'])
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                dyn = tt.check([tt.LLVM_READELF, '-d', exe]).stdout
                self.assertEqual('libfoo.so]' in dyn, needed, dyn)

    def test_version_exports_section(self):
        obj = asm(self.d, 'ex', '.globl foo, bar, baz\n.type foo,%function\n.type bar,%function\n'
                  '.type baz,%function\nfoo: ret\nbar: ret\nbaz: ret\n'
                  '.section .exports,""\n.asciz "foo"\n.asciz "bar"\n')
        lib = os.path.join(self.d, 'libex.so')
        r = tt.run([tt.TARQ, '-shared', '--version-exports-section', 'V1', '-o', lib, obj])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        out = tt.check([tt.LLVM_READELF, '--dyn-syms', '-S', lib]).stdout
        names = sorted(l.split()[7] for l in out.splitlines() if 'GLOBAL' in l and l.split()[0].endswith(':'))
        # The version's own name is defined too.
        self.assertEqual(names, ['V1@@V1', 'bar@@V1', 'foo@@V1'])
        self.assertNotIn('.exports', out)


def tool_ar():
    return tt.tool('llvm-ar-14', 'llvm-ar')


class Outputs(unittest.TestCase):
    def setUp(self):
        self.tmp = tt.tempdir()
        self.d = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def test_big_endian_request_picks_the_twin_target(self):
        start = '.globl _start\n_start: bl g\n mov x8, #93\n svc #0\n'
        g = '.globl g\ng: mov x0, #7\n ret\n'
        objs = [asm(self.d, 't', start, ['-EB']), asm(self.d, 'g', g, ['-EB'])]
        for options in (['-EB', '--oformat', 'elf64-littleaarch64'], ['-EB']):
            with self.subTest(options=options):
                exe = os.path.join(self.d, 'be')
                r = tt.run([tt.TARQ, '-o', exe] + options + objs)
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                self.assertIn('big endian', tt.check([tt.LLVM_READELF, '-h', exe]).stdout)
                self.assertEqual(tt.run([QEMU_BE, exe]).returncode, 7)
        objs = [asm(self.d, 'tl', start), asm(self.d, 'gl', g)]
        exe = os.path.join(self.d, 'le')
        r = tt.run([tt.TARQ, '-EL', '--oformat', 'elf64-bigaarch64', '-o', exe] + objs)
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertEqual(tt.qemu_run(exe).returncode, 7)

    def test_tekhex_leaves_out_sections_not_loaded(self):
        src = tt.write_file(self.d, 's.c', 'int x = 5; void _start(void) {}\n')
        obj = os.path.join(self.d, 's.o')
        tt.compile_cached([tt.CLANG, '--target=x86_64-linux-gnu', '-c', src, '-o', obj], src, obj)
        out = os.path.join(self.d, 's.tek')
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '--oformat', 'tekhex', '-o', out, obj])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        text = open(out).read()
        self.assertIn('.text', text)
        self.assertTrue(text.endswith('%0781010\n'), text)

    def test_split_by_file_program_runs(self):
        src = tt.write_file(self.d, 'hello.c', '#include <stdio.h>\nint main(void) { puts("hi"); return 3; }\n')
        obj = os.path.join(self.d, 'hello.o')
        tt.compile_cached([tt.CLANG, '--target=aarch64-linux-gnu', '-O1', '-c', src, '-o', obj], src, obj)
        exe = os.path.join(self.d, 'split')
        r = tt.run([tt.TARQ, '-static', '--split-by-file=1', '-o', exe] + lp.static_inputs([obj], False))
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        sections = tt.check([tt.LLVM_READELF, '-S', '-W', exe]).stdout
        self.assertRegex(sections, r'\.text\.\d+', 'nothing was split')
        # Every piece lies in a segment: only the sections that are not
        # allocated are left out of the mapping.
        segments = tt.check([tt.LLVM_READELF, '-l', '-W', exe]).stdout
        unmapped = [l for l in segments.splitlines() if l.strip().startswith('None')]
        self.assertEqual(len(unmapped), 1, segments[-500:])
        self.assertEqual(set(unmapped[0].split()[1:]) - {'.comment', '.symtab', '.strtab', '.shstrtab'},
                         set(n for n in unmapped[0].split()[1:] if n.startswith('.comment.')))
        run = tt.qemu_run(exe)
        self.assertEqual((run.returncode, run.stdout), (3, 'hi\n'))

    def test_output_format_of_another_machine(self):
        src = tt.write_file(self.d, 'm.c', 'int main(void) { return 0; }\n')
        rows = [('aarch64-linux-gnu', [], 'elf32-littlearm', 'AArch64'),
                ('arm-linux-gnueabihf', ['-m', 'armelf'], 'elf32-i386', 'ARM')]
        for triple, emulation, oformat, machine in rows:
            with self.subTest(oformat=oformat):
                obj = os.path.join(self.d, triple + '.o')
                tt.compile_cached([tt.CLANG, '--target=' + triple, '-c', src, '-o', obj], src, obj)
                r = tt.run([tt.TARQ, '-o', os.path.join(self.d, 'x')] + emulation + ['--oformat', oformat, obj])
                self.assertEqual(r.returncode, 1)
                self.assertIn('cannot change output format whilst linking %s binaries' % machine, r.stderr)
                self.assertNotIn('no error', r.stderr)

    def test_shared_pe_image_is_refused(self):
        src = tt.write_file(self.d, 'd.c', 'int x = 5; int f(void) { return x; }\n')
        obj = os.path.join(self.d, 'd.o')
        tt.compile_cached([tt.CLANG, '--target=x86_64-linux-gnu', '-c', src, '-o', obj], src, obj)
        dll = os.path.join(self.d, 'd.dll')
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-shared', '--oformat', 'pei-x86-64', '-o', dll, obj])
        self.assertEqual(r.returncode, 1)
        self.assertIn('cannot build a shared library in the pei-x86-64 output format', r.stderr)
        self.assertFalse(os.path.exists(dll))


if __name__ == '__main__':
    unittest.main()
