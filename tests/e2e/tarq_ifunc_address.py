#!/usr/bin/env python3
"""An indirect function has one address in an executable however its
address is taken: the unit that defines it takes it as an offset from the
GOT (i386) or PC-relatively, another unit loads it from a GOT word, and
with --gc-sections no data pointer is left to ask for the PLT entry's
address on the others' behalf.  One table over AArch64, x86-64 and i386 and
every executable kind beside ld.lld twins, both units compiled for an
executable.  On ARM and Thumb-2 the assembler folds a PC-relative address
of an IFUNC in the same section into its resolver's, no relocation left to
send anywhere: there the resolver gets a section of its own, and the
defining unit's address is a PC-relative word against the IFUNC.

A second table puts indirect functions, global and local, into a shared
object as well as every executable kind, each used one way (called, its
address in data, its address taken in code) or all of them at once; every
output's dynamic relocations are checked record by record (link_kind).

A third names when the warning about indirect functions in a
text-relocating output is said, on every target."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

CODE = """static int impl(void) { return 490; }
static void *resolve(void) { return (void *)impl; }
int ifn(void) __attribute__((ifunc("resolve")));
void *ifn_address(void) { return (void *)ifn; }
"""
MAIN = """#include <stdio.h>
int ifn(void);
void *ifn_address(void);
int main(void) {
  printf("%d %d %d\\n", ifn(), (void *)ifn == ifn_address(), ((int (*)(void))ifn_address())());
  return 0;
}
"""


ARM_CODE = CODE.replace('static void *resolve(void) {',
                        'static void *resolve(void) __attribute__((section(".text.resolve")));\n'
                        'static void *resolve(void) {')


# Each form has a global and a local function of its own; the program
# takes the global one's address too.  The compiler makes a static indirect
# function global: the local ones come from assembly, and the C code, which
# sees them as external, loads their addresses from the GOT.  A hidden one
# binds locally even in a shared object: the unit takes its address
# PC-relatively, as the program's unit does for the one it defines.  (The
# resolvers have sections of their own, for ARM's assembler: see above.)
FORMS_CODE = r"""
static int impl(void) { return 7; }
__attribute__((used, noinline, section(".text.resolve"))) static void *resolve(void) { return (void *)impl; }
#define IFUNC __attribute__((ifunc("resolve")))
int g_call(void) IFUNC, g_data(void) IFUNC, g_code(void) IFUNC, g_all(void) IFUNC;
__asm__(".type l_call, %gnu_indirect_function\n.set l_call, resolve\n"
        ".type l_data, %gnu_indirect_function\n.set l_data, resolve\n"
        ".type l_code, %gnu_indirect_function\n.set l_code, resolve\n"
        ".type l_all, %gnu_indirect_function\n.set l_all, resolve\n");
extern int l_call(void), l_data(void), l_code(void), l_all(void);
int (*p_g_data)(void) = g_data, (*p_l_data)(void) = l_data, (*p_g_all)(void) = g_all, (*p_l_all)(void) = l_all;
int calls(void) { return g_call() + l_call() + g_code() + l_code() + g_all() + l_all(); }
__attribute__((visibility("hidden"))) int h_code(void) IFUNC;
int codes(void) {
  int (*volatile g)(void) = g_code, (*volatile l)(void) = l_code, (*volatile h)(void) = h_code;
  return g() + l() + h();
}
int same(void) {
  int (*volatile g)(void) = g_all, (*volatile l)(void) = l_all;
  return (g == p_g_all) + 2 * (l == p_l_all);
}
int datas(void) { return p_g_data() + p_l_data() + p_g_all() + p_l_all(); }
"""
FORMS_MAIN = r"""
#include <stdio.h>
int calls(void), codes(void), same(void), datas(void), g_all(void);
extern int (*p_g_all)(void);
static int m_impl(void) { return 5; }
__attribute__((used, noinline, section(".text.m_resolve"))) static void *m_resolve(void) { return (void *)m_impl; }
int m_code(void) __attribute__((ifunc("m_resolve")));
int main(void) {
  int (*volatile g)(void) = g_all, (*volatile m)(void) = m_code;
  printf("%d %d %d %d %d %d\n", calls(), codes(), same(), datas(), g == p_g_all, m());
  return 0;
}
"""


# A PC-relative reference, in data or in code, to an indirect function that
# binds locally (local, or hidden): it reaches the function's PLT entry,
# which the link places, so position-independent output needs no record for
# it and has none left empty.  (target, triple, emulation, return, code,
# data word: None where the target's linker takes no such field.)
PC_RELATIVE_TARGETS = [
    ('x86-64', 'x86_64-linux-gnu', 'elf_x86_64', 'ret', 'leaq S(%rip), %rax', '.long S - .'),
    ('i386', 'i386-linux-gnu', 'elf_i386', 'ret', None, '.long S - .'),
    ('AArch64', 'aarch64-linux-gnu', 'aarch64linux', 'ret', 'adrp x0, S\nadd x0, x0, :lo12:S', None),
    ('ARM', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', 'bx lr', None, '.word S - .'),
]
PC_RELATIVE_SOURCE = """.text
.globl _start
_start: %(ret)s
%(binding)s.type S, %%gnu_indirect_function
S: %(ret)s
%(code)s
.data
.p2align 2
field: %(word)s
"""


def pc_relative_rows(d):
    from elftools.elf.elffile import ELFFile
    failures = []
    for name, triple, emulation, ret, code, word in PC_RELATIVE_TARGETS:
        for binding in ('', '.globl S\n.hidden S\n'):
            stem = os.path.join(d, 'pcrel-%s-%d' % (emulation, len(binding)))
            src = stem + '.s'
            with open(src, 'w') as f:
                f.write(PC_RELATIVE_SOURCE % {'ret': ret, 'binding': binding, 'code': '.text\n' + code if code else '',
                                              'word': word or '.long 0'})
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', stem + '.o'])
            for options in (['-pie'], ['-shared'], ['-static', '-pie']):
                tag = '%s %s IFUNC, %s' % (name, 'hidden' if binding else 'local', ' '.join(options))
                out, faults = lp.sound_link(tag, ['-m', emulation] + options + [stem + '.o'], d,
                                            output=os.path.basename(stem) + '-' + '-'.join(o.strip('-') for o in options))
                failures += faults
                if out is None or word is None:
                    continue
                with open(out, 'rb') as f:
                    elf = ELFFile(f)
                    symtab = elf.get_section_by_name('.symtab')
                    at = next(sym['st_value'] for sym in symtab.iter_symbols() if sym.name == 'field')
                    data = elf.get_section_by_name('.data')
                    value = int.from_bytes(data.data()[at - data['sh_addr']:][:4], 'little', signed=True)
                    plts = [(p['sh_addr'], p['sh_addr'] + p['sh_size']) for p in elf.iter_sections()
                            if p.name in ('.plt', '.iplt') and p['sh_size']]
                if not any(lo <= at + value < hi for lo, hi in plts):
                    failures.append('%s: the field reaches %#x, no PLT entry %s' % (tag, at + value, plts))
    return failures


# Two indirect functions, named so that either is sized first: one's
# pointer lies in read-only data (a text relocation), the other's is
# PC-relative from writable data or it is only called (no pointer record).
# The output is text-relocating and the warning about resolvers run while
# the text is writable is said once, whichever comes last; without the
# read-only pointer there is neither.  The ARM back end keeps the records of
# its indirect functions itself and never says it.
TEXTREL_TARGETS = [
    ('x86-64', 'x86_64-linux-gnu', 'elf_x86_64', '@', 'ret', '.quad', '.long S - .', True),
    ('x32', 'x86_64-linux-gnux32', 'elf32_x86_64', '@', 'ret', '.long', '.long S - .', True),
    ('i386', 'i386-linux-gnu', 'elf_i386', '@', 'ret', '.long', '.long S - .', True),
    ('AArch64', 'aarch64-linux-gnu', 'aarch64linux', '%', 'ret', '.xword', '.word 0\n.text\nbl S', True),
    ('AArch64 BE', 'aarch64_be-linux-gnu', 'aarch64linuxb', '%', 'ret', '.xword', '.word 0\n.text\nbl S', True),
    ('ARM', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', '%', 'bx lr', '.word', '.word S - .', False),
    ('ARM BE', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', '%', 'bx lr', '.word', '.word S - .', False),
]
TEXTREL_SOURCE = """.text
.globl _start
_start: %(ret)s
.globl %(p)s, %(s)s
.type %(p)s, %(at)sgnu_indirect_function
%(p)s: %(ret)s
.type %(s)s, %(at)sgnu_indirect_function
%(s)s: %(ret)s
.section .rodata,"a"
.p2align 3
%(pointer)s
.data
.p2align 3
%(other)s
"""
TEXTREL_WARNING = 'GNU indirect functions with DT_TEXTREL'


def textrel_warning_rows(d):
    failures = []
    for name, triple, emulation, at, ret, word, other, warns in TEXTREL_TARGETS:
        # (a_ and z_ names: the symbols are sized in both orders.)
        for p, s, pointer in (('a_ptr', 'z_other', True), ('z_ptr', 'a_other', True), ('a_ptr', 'z_other', False)):
            text = TEXTREL_SOURCE % {'ret': ret, 'at': at, 'p': p, 's': s,
                                     'pointer': '%s %s' % (word, p) if pointer else '', 'other': other.replace('S', s)}
            stem = os.path.join(d, 'textrel-%s-%s-%d' % (emulation, p, pointer))
            with open(stem + '.s', 'w') as f:
                f.write(text)
            tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, stem + '.s', '-o', stem + '.o'])
            for options in (['-pie'], ['-shared']):
                tag = '%s, %s and %s, %s, %s' % (name, p, s, 'read-only pointer' if pointer else 'no read-only pointer',
                                                 options[0])
                out = stem + options[0]
                r = tt.run_bounded([tt.TARQ, '-m', emulation] + options + [stem + '.o', '-o', out])
                if r.returncode != 0:
                    failures.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr[-1500:]))
                    continue
                textrel = 'TEXTREL' in tt.check([tt.LLVM_READELF, '-d', out]).stdout
                said = r.stderr.count(TEXTREL_WARNING)
                if textrel != pointer or said != int(pointer and warns):
                    failures.append('%s: DT_TEXTREL %s, the warning said %d times\n%s' % (tag, textrel, said,
                                                                                        r.stderr[-800:]))
    return failures


class IfuncAddress(unittest.TestCase):
    def test_text_relocation_warning(self):
        failures = textrel_warning_rows(tt.lasting_tempdir())
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_pc_relative_references(self):
        failures = pc_relative_rows(tt.lasting_tempdir())
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_every_target_and_executable_kind(self):
        failures = []
        for tag, code, arm in (('ifunc-address', CODE, False), ('ifunc-address-arm', ARM_CODE, True)):
            failures += lp.kind_table(tt.lasting_tempdir(), tag, code, MAIN, '490 1 490\n',
                                      ['-Wl,--gc-sections'], kinds=('-static', '-static-pie', '-no-pie', '-pie'),
                                      targets=[(a, t, f + ['-fPIE', '-O0']) for a, t, f in lp.TABLE_TARGETS
                                               if (t == 'armhf') == arm])
        self.assertEqual(failures, [], '\n'.join(failures))

    def test_every_target_output_kind_and_form(self):
        failures = lp.kind_table(tt.lasting_tempdir(), 'ifunc-forms', FORMS_CODE, FORMS_MAIN, '42 21 3 28 1 5\n',
                                 kinds=('-shared', '-static', '-static-pie', '-no-pie', '-pie'))
        self.assertEqual(failures, [], '\n'.join(failures))


if __name__ == '__main__':
    unittest.main()
