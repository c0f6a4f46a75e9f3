"""Secure-gateway veneers: entry functions of an ARMv8-M secure object
(clang -mcmse) each get an SG veneer in .gnu.sgstubs that branches on to
the function, and the function's symbol moves onto its veneer; the section
is a whole number of 32-byte blocks.  llvm-readelf reads the layout and
the symbols, llvm-objdump the veneer words (compared with llvm-mc's).
Objects whose special symbols are wrong fail the link with the back end's
message."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SECURE = '''
int __attribute__((cmse_nonsecure_entry)) entry_one(int x) { return x + 1; }
int __attribute__((cmse_nonsecure_entry)) entry_two(int x) { return x * 2; }
int __attribute__((cmse_nonsecure_entry)) entry_three(int x) { return x - 3; }
int helper(int x) { return entry_one(x) + 3; }
'''
SCRIPT = '''ENTRY(helper)
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .gnu.sgstubs ALIGN(32) : { *(.gnu.sgstubs*) . = .; }
  /DISCARD/ : { *(.discard) }
}
'''
NO_VENEER_SECTION = 'ENTRY(helper)\nSECTIONS { . = 0x10000; .text : { *(.text .text.*) } }\n'
# The veneers 32 MiB above the functions: beyond the B.W's 16 MiB.
FAR_VENEERS = ('ENTRY(helper)\nSECTIONS { . = 0x10000; .text : { *(.text .text.*) }\n'
               '  .gnu.sgstubs 0x2010000 : { *(.gnu.sgstubs*) . = .; } }\n')

ASM = '''.syntax unified
.eabi_attribute Tag_CPU_arch, {arch}
.eabi_attribute Tag_CPU_arch_profile, 77
.thumb
.text
.global helper
.type helper, %function
helper:
  bx lr
{body}
'''


def entry(name='foo', special='__acle_se_foo', section='.text', special_section=None, bind='global',
          special_bind='global', kind='function', special_kind='function', size=2, gap=False):
    """An entry function `name` with its special symbol, as assembly."""
    lines = ['.section %s, "ax", %%progbits' % section]
    if bind == 'global': lines.append('.global %s' % name)
    lines.append('.type %s, %%%s' % (name, kind))
    lines.append('%s:' % name)
    if special_section:
        lines += ['  bx lr', '.size %s, 2' % name, '.section %s, "ax", %%progbits' % special_section]
    elif gap:
        lines.append('  nop')
    if special_bind == 'global': lines.append('.global %s' % special)
    lines += ['.type %s, %%%s' % (special, special_kind), '%s:' % special, '  bx lr']
    if not special_section: lines.append('.size %s, %d' % (name, size))
    return '\n'.join(lines)


def assemble(d, name, text):
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=thumbv8m.main-none-eabi', '-filetype=obj',
              tt.write_file(d, name + '.s', text), '-o', obj])
    return obj


# name, assembly body, architecture, message (None: the link succeeds
# without a veneer), whether the link fails.
ERRORS = [
    ('special symbols need ARMv8-M', entry(), 13,
     "special symbol `__acle_se_foo' only allowed for ARMv8-M architecture or later", True),
    ('local special symbol', entry(special_bind='local'), 17,
     "invalid special symbol `__acle_se_foo'; it must be a global or weak function symbol", True),
    ('special symbol not a function', entry(special_kind='object'), 17,
     "invalid special symbol `__acle_se_foo'; it must be a global or weak function symbol", True),
    ('absent standard symbol', entry(name='bar'), 17, "absent standard symbol `foo'", True),
    ('local standard symbol', entry(bind='local'), 17,
     "invalid standard symbol `foo'; it must be a global or weak function symbol", True),
    ('standard symbol not a function', entry(kind='object'), 17,
     "invalid standard symbol `foo'; it must be a global or weak function symbol", True),
    ('different sections', entry(special_section='.text.other'), 17,
     "`foo' and its special symbol are in different sections", True),
    ('empty entry function', entry(size=0), 17, "entry function `foo' is empty", True),
    ('discarded entry function', entry(section='.discard'), 17, "entry function `foo' not output", False),
    ('special symbol elsewhere in the function', entry(gap=True), 17, None, False),
]


def llvm_readelf_symbols(path):
    """{name: (value, size, type, bind, section index)} from llvm-readelf -s;
    a name given twice maps to None."""
    out = tt.check([tt.LLVM_READELF, '-sW', path]).stdout
    table = {}
    for m in re.finditer(r'^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s+(\S+)$', out, re.M):
        row = (int(m.group(1), 16), int(m.group(2)), m.group(3), m.group(4), m.group(5))
        table[m.group(6)] = None if m.group(6) in table else row
    return table


def readelf_sections(path):
    """{name: (index, address, size)} from llvm-readelf -S."""
    out = tt.check([tt.LLVM_READELF, '-SW', path]).stdout
    table = {}
    for m in re.finditer(r'^\s*\[\s*(\d+)\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)', out, re.M):
        table[m.group(2)] = (m.group(1), int(m.group(3), 16), int(m.group(4), 16))
    return table


def code_bytes(path, section):
    out = tt.check([tt.LLVM_OBJDUMP, '-d', '--triple=thumbv8m.main', '-j', section, path]).stdout
    return {int(m.group(1), 16): bytes.fromhex(m.group(2).replace(' ', ''))
            for m in re.finditer(r'^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)', out, re.M)}


failures = []


def expect(cond, row, what):
    if not cond: failures.append('%s: %s' % (row, what))


with tt.tempdir() as d:
    script = tt.write_file(d, 'secure.ld', SCRIPT)
    obj = os.path.join(d, 'secure.o')
    tt.check([tt.CLANG, '--target=arm-none-eabi', '-mcpu=cortex-m33', '-mcmse', '-O2', '-c',
              tt.write_file(d, 'secure.c', SECURE), '-o', obj])
    before = llvm_readelf_symbols(obj)
    out = os.path.join(d, 'secure')
    r = tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', out, obj])
    expect(r.returncode == 0 and r.stderr == '', 'secure image', 'status %d, %r' % (r.returncode, r.stderr))
    if r.returncode == 0:
        sections = readelf_sections(out)
        index, base, size = sections.get('.gnu.sgstubs', (None, 0, 0))
        expect(index is not None and base % 32 == 0 and size == 32, 'secure image',
               '.gnu.sgstubs at %#x, %d bytes' % (base, size))
        syms = llvm_readelf_symbols(out)
        code = code_bytes(out, '.gnu.sgstubs')
        veneers = []
        for name in ('entry_one', 'entry_two', 'entry_three'):
            value, sym_size, kind, bind, shndx = syms.get(name) or (0, 0, '', '', '')
            row = 'veneer of ' + name
            expect((sym_size, kind, bind, shndx) == (8, 'FUNC', 'GLOBAL', index) and value & 1, row,
                   'symbol %s' % (syms.get(name),))
            ven = value & ~1
            veneers.append(ven)
            target = syms['__acle_se_' + name][0] & ~1
            expect(target == before['__acle_se_' + name][0] - 1 + sections['.text'][1], row,
                   'the function moved: %#x' % target)
            sg = bytes.fromhex('7fe97fe9')
            branch = assemble(d, 'expect', '.syntax unified\n.thumb\nb.w . + %d\n' % (target - (ven + 4)))
            want = sg + code_bytes(branch, '.text').get(0, b'')
            got = code.get(ven, b'') + code.get(ven + 4, b'')
            expect(got == want, row, 'words %s, not %s' % (got.hex(), want.hex()))
        expect(sorted(veneers) == [base + 8 * i for i in range(3)], 'secure image', 'veneers at %s' % veneers)

    # Without an output section for the veneers.
    if os.path.exists(out): os.unlink(out)
    r = tt.run([tt.TARQ, '-m', 'armelf', '-T', tt.write_file(d, 'none.ld', NO_VENEER_SECTION), '-o', out, obj])
    expect(r.returncode == 1 and 'no address assigned to the veneers output section .gnu.sgstubs' in r.stderr
           and not os.path.exists(out), 'no veneer section', 'status %d, %r' % (r.returncode, r.stderr))

    # A veneer whose branch cannot reach its function stops the link.
    r = tt.run([tt.TARQ, '-m', 'armelf', '-T', tt.write_file(d, 'far.ld', FAR_VENEERS), '-o', out, obj])
    message = 'ERROR: CMSE stub (.gnu.sgstubs section) too far (0x2010000) from destination (%#x)' % (
        0x10000 + before['__acle_se_entry_one'][0] - 1)
    expect(r.returncode == 1 and message in r.stderr and not os.path.exists(out), 'veneers out of reach',
           'status %d, %r' % (r.returncode, r.stderr))

    for name, body, arch, message, fails in ERRORS:
        obj = assemble(d, 'bad', ASM.format(arch=arch, body=body))
        out = os.path.join(d, 'bad')
        if os.path.exists(out): os.unlink(out)
        r = tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', out, obj])
        expect(r.returncode == (1 if fails else 0) and os.path.exists(out) != fails, name,
               'status %d, %r' % (r.returncode, r.stderr))
        expect((message is None and r.stderr == '') or (message is not None and ('bad.o: ' + message) in r.stderr),
               name, 'messages %r' % r.stderr)
        if not fails:
            foo = llvm_readelf_symbols(out).get('foo') or (0, 0, '', '', '')
            expect(foo[4] != readelf_sections(out).get('.gnu.sgstubs', ('-',))[0], name, 'a veneer was made')

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm cmse ok')
