#!/usr/bin/env python3
"""tarq opens its inputs and adds their symbols: clashing definitions,
missing inputs and inputs of the other byte order fail the link with the
linker's messages, like the ld.lld twin, and leave no output file behind.
The output's ELF header flags are those of the first input that has any."""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt


def tarq(*args, **kw):
    """Runs tarq with "tarq" as its program name (what %P prints)."""
    # Messages may quote bytes of a hostile input.
    kw.setdefault('errors', 'replace')
    return tt.run(['tarq'] + list(args), executable=tt.TARQ, **kw)


tempdir = tt.lasting_tempdir


def write_bytes(d, name, data):
    path = os.path.join(d, name)
    with open(path, 'wb') as f:
        f.write(data)
    return path


def compile_c(d, name, text):
    source = tt.write_file(d, name + '.c', text)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', source, '-o', obj])
    return obj


class Inputs(unittest.TestCase):
    def test_failures_match_the_twin_and_leave_no_output(self):
        d = tempdir()
        main = compile_c(d, 'a', 'int dup(void) { return 1; }\nint main(void) { return dup(); }\n')
        other = compile_c(d, 'b', 'int dup(void) { return 2; }\n')
        lone = compile_c(d, 'c', 'int other(void) { return 3; }\n')
        r, big = tt.kiv_assemble('.globl be\nbe: ret\n', d, 'be', ['-EB'])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(lone, 'rb') as f:
            obj_bytes = f.read()
        # (name, inputs, what standard error must hold)
        cases = [
            ('multiple definition', [main, other],
             # Without debugging information the position comes from the
             # symbol table: the function and the file symbol, no line. The
             # header names the object, the line under it only the file.
             r"(?m)^tarq: .*b\.o: in function `dup':\nb\.c:\(\.text\+0x0\): multiple definition of `dup'; "
             r".*a\.o:a\.c:\(\.text\+0x0\): first defined here$"),
            ('missing input', [main, os.path.join(d, 'nosuch.o')], r"(?m)^tarq: cannot find .*nosuch\.o"),
            ('clash after a clean object', [lone, main, other], r"multiple definition of `dup'"),
            # A text input that is no object is read as a script.
            ('clash through INPUT in a script', [tt.write_file(d, 'list.txt', 'INPUT(%s)\n' % main), other],
             r"multiple definition of `dup'; .*a\.o:"),
            ('truncated object', [write_bytes(d, 'short.o', obj_bytes[:100])], r'file not recognized'),
            ('object cut inside its headers', [main, write_bytes(d, 'cut.o', obj_bytes[:600])],
             r'file not recognized'),
            ('binary garbage', [write_bytes(d, 'junk.o', b'\x01\x02\x03garbage\xff')], r'file not recognized'),
            ('big-endian object in a little-endian link', [main, big],
             r"(?m)^tarq: .*be\.o: compiled for a big endian system and target is little endian$"),
            ('little-endian object in a big-endian link', ['-EB', big, main],
             r"(?m)^tarq: .*a\.o: compiled for a little endian system and target is big endian$"),
        ]
        for name, inputs, message in cases:
            with self.subTest(case=name):
                out = os.path.join(d, 'out')
                twin = os.path.join(d, 'twin')
                r = tarq('-o', out, *inputs)
                ref = tt.run([tt.LD_LLD, '-o', twin] + inputs, errors='replace')
                self.assertNotEqual(ref.returncode, 0, 'the ld.lld twin links what tarq must refuse')
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, message)
                self.assertNotRegex(r.stderr, r'AddressSanitizer|runtime error')
                self.assertFalse(os.path.exists(out), 'a failed link left ' + out)

    def test_equal_absolute_definitions_do_not_clash(self):
        d = tempdir()
        objs = []
        for name in ('p', 'q'):
            source = tt.write_file(d, name + '.s', '.globl same\nsame = 5\n')
            obj = os.path.join(d, name + '.o')
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', source, '-o', obj])
            objs.append(obj)
        r = tarq('-o', os.path.join(d, 'out'), *objs)
        self.assertNotRegex(r.stderr, 'multiple definition')
        self.assertNotRegex(r.stderr, r'AddressSanitizer|runtime error')

    def test_output_flags_come_from_the_first_input_with_flags(self):
        d = tempdir()
        r, plain = tt.kiv_assemble('.globl _start\n_start: ret\n', d, 'plain')
        self.assertEqual(r.returncode, 0, r.stderr)
        r, bare = tt.kiv_assemble('ret\n', d, 'bare')
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(bare, 'rb') as f:
            obj_bytes = f.read()
        flagged = []
        for value in (5, 7):
            # e_flags of an ELF64 header, little-endian
            data = obj_bytes[:48] + value.to_bytes(4, 'little') + obj_bytes[52:]
            flagged.append(write_bytes(d, 'f%d.o' % value, data))
        out = os.path.join(d, 'out')
        r = tarq('-o', out, plain, *flagged)
        self.assertEqual(r.returncode, 0, r.stderr)
        header = tt.check([tt.LLVM_READELF, '-h', out]).stdout
        self.assertRegex(header, r'(?m)^\s*Flags:\s+0x5$')

    def start_and_helper(self, d):
        """Two objects: _start calls helper, which the other defines."""
        objs = []
        for name, text in (('start', '.globl _start\n_start: bl helper\n'), ('helper', '.globl helper\nhelper: ret\n')):
            r, obj = tt.kiv_assemble(text, d, name)
            self.assertEqual(r.returncode, 0, r.stderr)
            objs.append(obj)
        return objs

    def test_an_executable_input_is_warned_about(self):
        d = tempdir()
        start, helper = self.start_and_helper(d)
        exe = os.path.join(d, 'exe')
        r = tarq('-o', exe, helper, '-e', 'helper')
        self.assertEqual(r.returncode, 0, r.stderr)
        warning = ('tarq: Using an executable file (%s) as input to a link is deprecated - support is likely '
                   'to be removed in the future\n' % exe)
        for name, inputs, expected in [('as an input', [start, exe], warning),
                                       ('no executable', [start, helper], '')]:
            with self.subTest(case=name):
                r = tarq('-o', os.path.join(d, 'out'), *inputs)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, expected)

    def test_a_just_symbols_input_gives_addresses_only(self):
        # The executable's symbols keep their addresses as absolute values;
        # none of its sections reaches the output, and no executable-input
        # warning is given for it.
        d = tempdir()
        start, helper = self.start_and_helper(d)
        exe = os.path.join(d, 'exe')
        r = tarq('-o', exe, helper, '-e', 'helper', '-Ttext=0x500000')
        self.assertEqual(r.returncode, 0, r.stderr)
        twin = os.path.join(d, 'twin')
        tt.check([tt.LD_LLD, '-o', twin, start, '--just-symbols=' + exe])
        for option in (['-R', exe], ['--just-symbols=' + exe]):
            with self.subTest(option=option[0]):
                out = os.path.join(d, 'out')
                r = tarq('-o', out, start, *option)
                self.assertEqual((r.returncode, r.stderr), (0, ''))
                symbols = tt.check([tt.LLVM_READELF, '-s', out]).stdout
                self.assertRegex(symbols, r'(?m)^\s*\d+: 0+500000\s+0 NOTYPE\s+GLOBAL DEFAULT\s+ABS helper$')
                code = tt.check([tt.LLVM_OBJDUMP, '-d', out]).stdout
                twin_code = tt.check([tt.LLVM_OBJDUMP, '-d', twin]).stdout
                self.assertIn('bl\t0x500000', code)
                self.assertIn('bl\t0x500000', twin_code)
                self.assertNotIn('<helper>:', code)

    def test_a_weak_definition_meets_a_definition(self):
        # The weak copy loses whichever object comes first; calls from both
        # objects reach the definition that won, in a final link and after
        # -r, as in the ld.lld twin (exit status 1 * 100 + (1 + 10)).
        d = tempdir()
        strong = compile_c(d, 'strong', 'int foo(void) { return 1; }\nint b(void);\n'
                           'void _start(void) {\n  register long x0 __asm__("x0") = foo() * 100 + b();\n'
                           '  __asm__ volatile("mov x8, #93\\n svc #0" : : "r"(x0) : "x8");\n}\n')
        weak = compile_c(d, 'weak', '__attribute__((weak)) int foo(void) { return 2; }\n'
                         'int b(void) { return foo() + 10; }\n')
        rows = [('definition first', [strong, weak]), ('weak first', [weak, strong])]
        for name, inputs in rows:
            for relocatable in (False, True):
                with self.subTest(case=name, relocatable=relocatable):
                    out, twin = os.path.join(d, 'out'), os.path.join(d, 'twin')
                    objects = list(inputs)
                    if relocatable:
                        r = tarq('-r', '-o', out + '.o', *inputs)
                        self.assertEqual((r.returncode, r.stderr), (0, ''))
                        objects = [out + '.o']
                    r = tarq('-o', out, *objects)
                    self.assertEqual((r.returncode, r.stderr), (0, ''))
                    tt.check([tt.LD_LLD, '-o', twin] + objects)
                    self.assertEqual(tt.qemu_run(twin).returncode, 111)
                    self.assertEqual(tt.qemu_run(out).returncode, 111)

    def test_search_dir_of_a_script_finds_later_libraries(self):
        d = tempdir()
        libdir = os.path.join(d, 'libs')
        os.mkdir(libdir)
        r, foo = tt.kiv_assemble('.globl foo\n.type foo, %function\nfoo: ret\n', d, 'foo')
        self.assertEqual(r.returncode, 0, r.stderr)
        tt.check([tt.tool('llvm-ar-14', 'llvm-ar'), 'rc', os.path.join(libdir, 'libfoo.a'), foo])
        r, main = tt.kiv_assemble('.globl _start\n_start: bl foo\n', d, 'main')
        self.assertEqual(r.returncode, 0, r.stderr)
        search = tt.write_file(d, 'search.ld', 'SEARCH_DIR(%s)\n' % libdir)
        both = tt.write_file(d, 'both.ld', 'SEARCH_DIR(%s) INPUT(-lfoo)\n' % libdir)
        rows = [  # name, inputs
            ('-T script, then -lfoo', ['-T', search, main, '-lfoo']),
            ('script input, then -lfoo', [main, search, '-lfoo']),
            ('INPUT(-lfoo) after SEARCH_DIR', [main, both]),
        ]
        for name, inputs in rows:
            with self.subTest(case=name):
                out = os.path.join(d, 'out')
                tt.check([tt.LD_LLD, '-o', out + '.lld'] + inputs)
                r = tarq('-o', out, *inputs)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn('T foo', tt.check([tt.LLVM_NM, out]).stdout)


    def test_a_script_among_the_inputs_is_read_to_its_end_on_every_target(self):
        # A script read in place of an input may hand back its file handle
        # (INSERT gives the one of the script before) or leave an included
        # file's: the reader still closes its own file.  Every statement
        # before an INSERT is hidden until it, the main script's too, so
        # an INSERT from among the inputs finds no section to follow.
        d = tempdir()
        main = tt.write_file(d, 'main.t', 'SECTIONS { .text 0x10000 : { *(.text) } .data 0x20000 : { *(.data) } }\n')
        insert = tt.write_file(d, 'insert.ld', 'SECTIONS { .extra : { LONG(7) } } INSERT AFTER .text;\n')
        nested = tt.write_file(d, 'nested.ld', 'INCLUDE %s\n' % insert)
        plain = tt.write_file(d, 'plain.ld', 'INCLUDE %s\nfrom_script = 0x1234;\n' %
                              tt.write_file(d, 'sym.ld', 'other_sym = 7;\n'))
        not_found = ('tarq: warning: %s contains output sections; did you forget -T?\n'
                     'tarq: .text not found for insert\n')
        forms = [  # name, options and the script, status, standard error
            ('INSERT', [insert], 1, not_found % insert),
            ('INSERT beside -T', ['-T', main, insert], 1, not_found % insert),
            ('INCLUDE of a script with INSERT', [nested], 1, not_found % nested),
            ('INCLUDE', [plain], 0, ''),
        ]
        targets = [  # clang triple, emulation
            ('aarch64-linux-gnu', 'aarch64linux'), ('aarch64_be-linux-gnu', 'aarch64linuxb'),
            ('x86_64-linux-gnu', 'elf_x86_64'), ('x86_64-linux-gnux32', 'elf32_x86_64'),
            ('i386-linux-gnu', 'elf_i386'), ('armv7a-linux-gnueabihf', 'armelf_linux_eabi'),
            ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi')]
        source = tt.write_file(d, 'start.s', '.globl _start\n.text\n_start: nop\n.data\n.long 1\n')
        for triple, emulation in targets:
            obj = os.path.join(d, 'start-%s.o' % triple)
            tt.check([tt.CLANG, '--target=' + triple, '-c', source, '-o', obj])
            for name, script, status, stderr in forms:
                with self.subTest(target=triple, form=name):
                    out = os.path.join(d, 'out-' + triple)
                    if os.path.exists(out):
                        os.remove(out)
                    r = tarq('-m', emulation, '-o', out, obj, *script)
                    self.assertEqual((r.returncode, r.stderr), (status, stderr))
                    if status == 0:
                        self.assertRegex(tt.check([tt.LLVM_NM, out]).stdout, r'(?m)^0+1234 A from_script$')

    def test_a_malformed_hex_input_is_reported_once(self):
        # Opening a static or relocatable link's input checks its format
        # before the input is loaded; the reader's complaint about a broken
        # record still appears once, then the file is read as a script.
        d = tempdir()
        files = [
            ('ihex', write_bytes(d, 'sum.hex', b':0300300002337A1F\n:00000001FF\n'),
             'sum.hex:1: bad checksum in Intel Hex file'),
            ('ihex', write_bytes(d, 'char.hex', b':0300300002337Z1E\n:00000001FF\n'),
             "char.hex:1: unexpected character `Z' in Intel Hex file"),
            ('srec', write_bytes(d, 'sum.srec', b'S1050000112201\nS9030000FC\n'),
             'sum.srec:1: bad checksum in S-record file'),
            ('srec', write_bytes(d, 'char.srec', b'S10500001122X7\nS9030000FC\n'),
             "char.srec:1: unexpected character `X' in S-record file"),
        ]
        for fmt, path, message in files:
            for mode in (['-static'], ['-r'], []):
                with self.subTest(fmt=fmt, file=os.path.basename(path), mode=mode):
                    r = tarq(*mode, '-b', fmt, path, '-o', os.path.join(d, 'out'))
                    self.assertNotEqual(r.returncode, 0)
                    self.assertEqual(r.stderr.count(message), 1, r.stderr)
                    self.assertEqual(r.stderr.count('file format not recognized; treating as linker script'), 1,
                                     r.stderr)
                    self.assertLess(r.stderr.index(message), r.stderr.index('treating as linker script'))

if __name__ == '__main__':
    unittest.main()
