#!/usr/bin/python3
"""Relocation matrix: every relocation form of a target against every kind
of symbol, in every output kind, linked by tarq and judged.

    tarq_reloc_matrix.py TARQ [--out DIR] [--jobs J] [--targets LIST]
                              [--syms LIST] [--outcomes FILE] [--r-first [N]] [--against-lld]
                              [--provide]
                              [--emit-relocs] [--no-values] [--addend VALUE]
                              [--sample N [--seed S]]

Each case is one object: a set of definitions (local, global, hidden,
protected and weak data; weak undefined symbols; TLS variables of each
binding; functions and indirect functions, local, hidden and global;
absolute and common symbols; symbols the link defines with --defsym as
another (data, TLS, a function) or as a number; index0, no symbol at all: the reference's
relocation patched to name symbol index 0, the absolute value 0, as an
assembler writes an absolute symbol of the same file) and one reference to one of them in one form
(a data word, absolute or PC-relative, in writable or read-only data; a GOT
load, a call or jump, a PC-relative or absolute address in code (Thumb too); each TLS access
model; a NONE record, which the link keeps only in relocatable output and
with --emit-relocs), with a shared object the link takes as input that defines data (global,
protected, weak, and a variable of no size), a function, an indirect
function, an absolute symbol and TLS variables (global, protected, weak).  It is linked -static, as a default
executable, -pie, -shared, -static -pie, -pie --gc-sections and as an
executable with -z nocopyreloc, and -shared with a version script that
makes every symbol but _start local (--r-first: through a relocatable link
first; --r-first N: through N of them, each linking the last one's output).

A finding is a link that shows one of:
  - a signal, a sanitizer report, "internal error" or "assertion fail";
  - exit status 1 with nothing said;
  - a dynamic relocation section with an empty (NONE) record, records that
    are not whole, or a range of the dynamic tags that misses records;
  - a TLS access to a symbol that is not TLS, or another reference to a TLS
    symbol, taken without a word;
  - a linked field that does not hold what it means: the symbol's address,
    a PLT entry, a GOT slot that holds the symbol, or a dynamic record for
    it (tarq_reloc_values.py says which forms are judged and how; on by
    default, --no-values turns it off);
  - with --against-lld: a refusal of a link that ld.lld takes (many are
    refusals by design: read them, do not count them);
  - with --emit-relocs: a link that, made again with --emit-relocs, fails,
    or keeps a relocation naming a symbol its .symtab does not hold (an
    index past its end, or a nameless symbol other than a section's).
--addend VALUE gives every relocation of each case's object the addend
VALUE (a RELA record's cut to its width; on the targets that keep addends
in the field, the 4 bytes of its place), e.g. the ends of the signed range;
only signals, sanitizer reports, internal errors and silent failures are
judged then.
--provide links with a script beside the default one that PROVIDEs the
undefined symbols (an absolute value, and a TLS offset for the TLS one)
and discards a section of each case's object that holds a word naming the
symbol (one not TLS); values are then not judged.
--sample N links N cases drawn at random over every target (--seed S picks
the draw), for a run shorter than the whole matrix.
--outcomes FILE keeps what each link did (linked, or its first error), so
that two runs, before and after a change, can be compared with diff.
Each finding is printed with the case's name; its source and object stay in
DIR.  The exit status is 1 when the run found anything."""
import argparse
import os
import random
import re
import struct
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'pylib'))
import link_programs as lp  # noqa: E402
import tarq_reloc_values as rv  # noqa: E402
from elftools.elf.elffile import ELFFile  # noqa: E402
from elftools.elf.relocation import RelocationSection  # noqa: E402

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0:abort_on_error=0',
           UBSAN_OPTIONS='print_stacktrace=1:halt_on_error=1')

T = {
 'x86_64': dict(triple='x86_64-linux-gnu', em='elf_x86_64', fn='@function', obj='@object', tls='@tls_object', ifn='@gnu_indirect_function', nobits='@nobits', q='.quad', ret='ret',
   forms={
    'abs64': '.data\n.quad S\n', 'abs32': '.data\n.long S\n', 'pc32d': '.data\n.long S - .\n', 'pc64d': '.data\n.quad S - .\n',
    'ro64': '.section .rodata,"a"\n.quad S\n',
    'gotpcrel': '.text\nmovq S@GOTPCREL(%rip), %rax\n', 'plt': '.text\ncall S@PLT\n', 'pcrel': '.text\nleaq S(%rip), %rax\n',
    'jmp': '.text\njmp S\n',
    'abs32s': '.text\nmovq $S, %rax\n', 'gotoff64': '.data\n.quad S@GOTOFF\n',
    'gd': '.text\ndata16 leaq S@tlsgd(%rip), %rdi\ndata16 data16 rex64 call __tls_get_addr@PLT\n',
    'ld': '.text\nleaq S@tlsld(%rip), %rdi\ncall __tls_get_addr@PLT\nleaq S@dtpoff(%rax), %rax\n',
    'ie': '.text\nmovq S@gottpoff(%rip), %rax\n', 'le': '.text\nmovq %fs:0, %rax\nleaq S@tpoff(%rax), %rax\n',
    'desc': '.text\nleaq S@tlsdesc(%rip), %rax\ncall *S@tlscall(%rax)\n', 'dtpoff64': '.section .debug_info,""\n.quad S@dtpoff\n',
    'none': '.data\n.reloc ., R_X86_64_NONE, S\n.quad 0\n',
   }),
 'i386': dict(triple='i386-linux-gnu', em='elf_i386', fn='@function', obj='@object', tls='@tls_object', ifn='@gnu_indirect_function', nobits='@nobits', q='.long', ret='ret',
   forms={
    'abs32': '.data\n.long S\n', 'pc32d': '.data\n.long S - .\n', 'ro32': '.section .rodata,"a"\n.long S\n',
    'got': '.text\nmovl S@GOT(%ebx), %eax\n', 'plt': '.text\ncall S@PLT\n', 'gotoff': '.text\nleal S@GOTOFF(%ebx), %eax\n',
    'abs32c': '.text\nmovl $S, %eax\n', 'pc32c': '.text\ncall S\n', 'jmp': '.text\njmp S\n',
    # (A byte after the sequence: the link checks 10 bytes from the field's
    # place before it relaxes one.)
    'gd': '.text\nleal S@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT\nnop\n',
    'ld': '.text\nleal S@tlsldm(%ebx), %eax\ncall ___tls_get_addr@PLT\nleal S@dtpoff(%eax), %eax\n',
    'ie': '.text\nmovl S@gotntpoff(%ebx), %eax\n', 'ie2': '.text\nmovl S@indntpoff, %eax\n', 'ie3': '.text\nmovl S@tpoff(%ebx), %eax\nnegl %eax\n',
    'le': '.text\nmovl %gs:0, %eax\nleal S@ntpoff(%eax), %eax\n', 'le2': '.text\nmovl %gs:0, %eax\nsubl $S@tpoff, %eax\n',
    'desc': '.text\nleal S@tlsdesc(%ebx), %eax\ncall *S@tlscall(%eax)\n',
    'none': '.data\n.reloc ., R_386_NONE, S\n.long 0\n',
   }),
 'aarch64': dict(triple='aarch64-linux-gnu', em='aarch64linux', fn='%function', obj='%object', tls='%tls_object', ifn='%gnu_indirect_function', nobits='%nobits', q='.xword', ret='ret',
   forms={
    'abs64': '.data\n.xword S\n', 'abs32': '.data\n.word S\n', 'prel32': '.data\n.word S - .\n', 'prel64': '.data\n.xword S - .\n',
    'ro64': '.section .rodata,"a"\n.xword S\n',
    'got': '.text\nadrp x0, :got:S\nldr x0, [x0, :got_lo12:S]\n', 'call': '.text\nbl S\n', 'adrp': '.text\nadrp x0, S\nadd x0, x0, :lo12:S\n',
    'movw': '.text\nmovz x0, #:abs_g1:S\nmovk x0, #:abs_g0_nc:S\n', 'adr': '.text\nadr x0, S\n', 'ldrlit': '.text\nldr x0, S\n',
    'b': '.text\nb S\n',
    'desc': '.text\nadrp x0, :tlsdesc:S\nldr x1, [x0, :tlsdesc_lo12:S]\nadd x0, x0, :tlsdesc_lo12:S\n.tlsdesccall S\nblr x1\n',
    'ie': '.text\nadrp x0, :gottprel:S\nldr x0, [x0, :gottprel_lo12:S]\n', 'le': '.text\nadd x0, x0, :tprel_hi12:S\nadd x0, x0, :tprel_lo12_nc:S\n',
    # The assembler writes no general or local dynamic operators: the
    # instructions (adrp x0; add x0, x0) and their relocations by hand.
    'gd': '.text\n.reloc ., R_AARCH64_TLSGD_ADR_PAGE21, S\n.inst 0x90000000\n.reloc ., R_AARCH64_TLSGD_ADD_LO12_NC, S\n'
          '.inst 0x91000000\nbl __tls_get_addr\nnop\n',
    'ld': '.text\n.reloc ., R_AARCH64_TLSLD_ADR_PAGE21, S\n.inst 0x90000000\n.reloc ., R_AARCH64_TLSLD_ADD_LO12_NC, S\n'
          '.inst 0x91000000\nbl __tls_get_addr\nnop\nadd x0, x0, :dtprel_hi12:S\nadd x0, x0, :dtprel_lo12_nc:S\n',
    'gotpage': '.text\nldr x0, [x0, :gotpage_lo15:S]\n',
    'none': '.data\n.reloc ., R_AARCH64_NONE, S\n.xword 0\n',
   }),
 'arm': dict(triple='armv7a-linux-gnueabihf', em='armelf_linux_eabi', fn='%function', obj='%object', tls='%tls_object', ifn='%gnu_indirect_function', nobits='%nobits', q='.word', ret='bx lr',
   forms={
    'abs32': '.data\n.word S\n', 'rel32': '.data\n.word S - .\n', 'ro32': '.section .rodata,"a"\n.word S\n', 'lit': '.text\nldr r0, =S\n.ltorg\n',
    'call': '.text\nbl S\n', 'movw': '.text\nmovw r0, #:lower16:S\nmovt r0, #:upper16:S\n', 'got': '.text\n.word S(GOT)\n', 'gotoff': '.text\n.word S(GOTOFF)\n',
    'target1': '.section .init_array,"aw"\n.word S(target1)\n',
    'gd': '.text\n.word S(tlsgd)\n', 'ld': '.text\n.word S(tlsldm)\n.word S(tlsldo)\n', 'ie': '.text\n.word S(gottpoff)\n', 'le': '.text\n.word S(tpoff)\n',
    'desc': '.text\n.word S(tlsdesc)\n',
    'thmcall': '.text\n.thumb\nbl S\n.arm\n', 'b': '.text\nb S\n', 'thmb': '.text\n.thumb\nb.w S\n.arm\n',
    'thmmovw': '.text\n.thumb\nmovw r0, #:lower16:S\nmovt r0, #:upper16:S\n.arm\n',
    'none': '.data\n.reloc ., R_ARM_NONE, S\n.word 0\n',
   }),
}
T['x32'] = dict(T['x86_64'], triple='x86_64-linux-gnux32', em='elf32_x86_64', q='.long')
T['aarch64_be'] = dict(T['aarch64'], triple='aarch64_be-linux-gnu', em='aarch64linuxb')
T['armeb'] = dict(T['arm'], triple='armebv7a-linux-gnueabihf', em='armelfb_linux_eabi')
# ILP32: 4-byte words and GOT slots, no 8-byte data words.
T['aarch64_ilp32'] = dict(T['aarch64'], triple='aarch64-linux-gnu_ilp32', em='aarch64linux32', q='.word', forms={
    form: text.replace('ldr x0, [x0, :got', 'ldr w0, [x0, :got').replace('ldr x1, [x0, :tlsdesc', 'ldr w1, [x0, :tlsdesc')
    .replace('R_AARCH64_', 'R_AARCH64_P32_')
    for form, text in T['aarch64']['forms'].items() if '.xword' not in text})
T['aarch64_ilp32']['forms']['ro32'] = '.section .rodata,"a"\n.word S\n'
T['aarch64_ilp32']['forms']['none'] = '.data\n.reloc ., R_AARCH64_NONE, S\n.word 0\n'
# The targets whose relocations keep their addends in the field.
REL_TARGETS = {'elf_i386', 'armelf_linux_eabi', 'armelfb_linux_eabi'}
TLS_FORMS = {'gd', 'ld', 'ie', 'ie2', 'ie3', 'le', 'le2', 'desc', 'dtpoff64'}
# The sh* symbols are defined by the shared object the link takes as input.
SYMS = ['local_data', 'global_data', 'hidden_data', 'protected_data', 'weak_def', 'weak_undef', 'undef',
        'shdata', 'shfunc', 'shtls', 'shabs', 'shprotected', 'shweak', 'shifunc', 'shtls_protected', 'shtls_weak', 'shzero',
        'tls_local', 'tls_global', 'tls_hidden', 'tls_weak_undef', 'tls_weak_def', 'func_global', 'ifunc_local', 'ifunc_global', 'ifunc_hidden',
        'abs_sym', 'abs_local', 'common_sym', 'section_sym', 'index0',
        'defsym_data', 'defsym_abs', 'defsym_tls', 'defsym_func']
# The defsym_* symbols are undefined in the object and defined by the link's
# --defsym: as another symbol (data, TLS, a function) or a number.  (A sum
# such as global_data+4 outside SECTIONS is absolute: a number there is an
# address.)
DEFSYMS = {'defsym_data': 'global_data', 'defsym_abs': '0x2000', 'defsym_tls': 'tls_global', 'defsym_func': 'func_global'}
# VS stands for a version script that makes every symbol but _start local.
OPTS = [['-static'], [], ['-pie'], ['-shared'], ['-static', '-pie'], ['--gc-sections', '-pie'], ['-z', 'nocopyreloc'],
        ['-shared', '--version-script', 'VS']]

def defs(t):
    return f'''.text
.globl _start
.type _start,{t['fn']}
_start: {t['ret']}
.globl func_global
.type func_global,{t['fn']}
func_global: {t['ret']}
.type ifunc_local,{t['ifn']}
ifunc_local: {t['ret']}
.globl ifunc_global
.type ifunc_global,{t['ifn']}
ifunc_global: {t['ret']}
.globl ifunc_hidden
.hidden ifunc_hidden
.type ifunc_hidden,{t['ifn']}
ifunc_hidden: {t['ret']}
.data
.p2align 3
local_data: {t['q']} 0
.globl global_data
.type global_data,{t['obj']}
global_data: {t['q']} 0
.globl hidden_data
.hidden hidden_data
hidden_data: {t['q']} 0
.globl protected_data
.protected protected_data
protected_data: {t['q']} 0
.weak weak_def
weak_def: {t['q']} 0
.weak weak_undef
.weak tls_weak_undef
.type tls_weak_undef,{t['tls']}
.section .tbss,"awT",{t['nobits']}
.p2align 3
tls_local: .zero 8
.globl tls_global
.type tls_global,{t['tls']}
tls_global: .zero 8
.globl tls_hidden
.hidden tls_hidden
.type tls_hidden,{t['tls']}
tls_hidden: .zero 8
.weak tls_weak_def
.type tls_weak_def,{t['tls']}
tls_weak_def: .zero 8
.globl abs_sym
.set abs_sym, 0x1234
.set abs_local, 0x5678
.comm common_sym, 8, 8
'''

def lib(t):
    return f'''.text
.globl shfunc
.type shfunc,{t['fn']}
shfunc: {t['ret']}
.globl shifunc
.type shifunc,{t['ifn']}
shifunc: {t['ret']}
.globl shabs
.set shabs, 0x3000
.data
.globl shdata
.type shdata,{t['obj']}
.size shdata, 8
shdata: {t['q']} 0
.globl shprotected
.protected shprotected
.type shprotected,{t['obj']}
.size shprotected, 8
shprotected: {t['q']} 0
.weak shweak
.type shweak,{t['obj']}
.size shweak, 8
shweak: {t['q']} 0
.globl shzero
.type shzero,{t['obj']}
.size shzero, 0
shzero:
{t['q']} 0
.section .tbss,"awT",{t['nobits']}
.globl shtls
.type shtls,{t['tls']}
.size shtls, 8
shtls: .zero 8
.globl shtls_protected
.protected shtls_protected
.type shtls_protected,{t['tls']}
.size shtls_protected, 8
shtls_protected: .zero 8
.weak shtls_weak
.type shtls_weak,{t['tls']}
.size shtls_weak, 8
shtls_weak: .zero 8
'''


BAD = re.compile(r'internal error|assertion fail|AddressSanitizer|runtime error|LeakSanitizer|Please report')


def run(cmd):
    return subprocess.run(cmd, capture_output=True, text=True, errors='replace', env=ENV, timeout=120)


def prepare(out, name, t, tarq):
    d = os.path.join(out, name)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'lib.s'), 'w') as f:
        f.write(lib(t))
    run(['llvm-mc', '-filetype=obj', '-triple=' + t['triple'], os.path.join(d, 'lib.s'), '-o', os.path.join(d, 'lib.o')])
    with open(os.path.join(d, 'local.ver'), 'w') as f:
        f.write('{ global: _start; local: *; };\n')
    r = run([tarq, '-m', t['em'], '-shared', '-soname', 'libm.so', os.path.join(d, 'lib.o'),
             '-o', os.path.join(d, 'libm.so')])
    if r.returncode != 0:
        sys.exit('%s: the shared object does not link:\n%s' % (name, r.stderr))
    return d


def outcome_of(r, tarq):
    # What the link did, the same in every run: linked, or the first error
    # said, without the program's name and the paths of this run.
    if r.returncode == 0:
        return 'linked'
    said = [line for line in r.stderr.splitlines() if 'warning:' not in line] or ['status %d' % r.returncode]
    return 'refused: ' + re.sub(r'\S*/', '', said[0].replace(tarq + ': ', '', 1))


def kept_relocation_faults(path):
    """The kept relocations of PATH (those of a section that applies to
    another and uses .symtab) that name no symbol of its .symtab."""
    faults = []
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        if symtab is None:
            return ['no .symtab']
        symtab_index = elf.get_section_index('.symtab')
        count = symtab.num_symbols()
        for section in elf.iter_sections():
            if not isinstance(section, RelocationSection) or section['sh_link'] != symtab_index:
                continue
            for n, rel in enumerate(section.iter_relocations()):
                index = rel['r_info_sym']
                if index == 0:
                    continue
                if index >= count:
                    faults.append('%s[%d] names symbol %d of %d' % (section.name, n, index, count))
                    continue
                sym = symtab.get_symbol(index)
                if not sym.name and sym['st_info']['type'] != 'STT_SECTION':
                    faults.append('%s[%d] names symbol %d, which has no name' % (section.name, n, index))
    return faults


def set_addends(path, value):
    """Gives every RELA record of the object PATH the addend VALUE, cut to
    the record's width; says whether there was one."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        width = 8 if elf.elfclass == 64 else 4
        order = 'little' if elf.little_endian else 'big'
        places = [s['sh_offset'] + n * s['sh_entsize'] + 2 * width
                  for s in elf.iter_sections() if s['sh_type'] == 'SHT_RELA' and s['sh_entsize']
                  for n in range(s['sh_size'] // s['sh_entsize'])]
    with open(path, 'r+b') as f:
        for at in places:
            f.seek(at)
            f.write((value % (1 << (8 * width))).to_bytes(width, order))
    return bool(places)


def set_field_addends(path, value):
    """Writes VALUE, cut to 4 bytes, into the place of every REL record of
    the object PATH (the field that holds its addend; an instruction's
    other bits are overwritten too, which the link must bear as well);
    says whether there was one."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        order = 'little' if elf.little_endian else 'big'
        places = []
        for s in elf.iter_sections():
            if s['sh_type'] != 'SHT_REL' or not s['sh_entsize'] or s['sh_info'] >= elf.num_sections():
                continue
            target = elf.get_section(s['sh_info'])
            if target['sh_type'] == 'SHT_NOBITS':
                continue
            for rel in s.iter_relocations():
                if rel['r_offset'] + 4 <= target['sh_size']:
                    places.append(target['sh_offset'] + rel['r_offset'])
    with open(path, 'r+b') as f:
        for at in places:
            f.seek(at)
            f.write((value % (1 << 32)).to_bytes(4, order))
    return bool(places)


def set_symbol_index_zero(path, name):
    """Makes every relocation of the object PATH that names the symbol NAME
    name symbol index 0 instead, its type and addend kept; says whether
    there was one."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        wide = elf.elfclass == 64
        order = '<' if elf.little_endian else '>'
        symtab = elf.get_section_by_name('.symtab')
        index = next((n for n, s in enumerate(symtab.iter_symbols()) if s.name == name), None) if symtab else None
        places = [(s['sh_offset'] + n * s['sh_entsize'] + (8 if wide else 4), r['r_info'])
                  for s in elf.iter_sections() if isinstance(s, RelocationSection) and s['sh_entsize']
                  for n, r in enumerate(s.iter_relocations()) if index is not None and r['r_info_sym'] == index]
    with open(path, 'r+b') as f:
        for at, info in places:
            f.seek(at)
            if wide:
                f.write(struct.pack(order + 'Q', info & 0xffffffff))
            else:
                f.write(struct.pack(order + 'I', info & 0xff))
    return bool(places)


PROVIDE_SCRIPT = '''PROVIDE (undef = 0x1000);
PROVIDE (weak_undef = 0x2000);
PROVIDE (tls_weak_undef = 0x10);
SECTIONS { /DISCARD/ : { *(.discarded) } }
INSERT AFTER .text;
'''


def case(args, tarq, r_first, against_lld, values=True, emit_relocs=False, addend=None, provide=False):
    name, t, d, form, sym, opts = args
    text = re.sub(r'\bS\b', sym if sym != 'section_sym' else ('.tbss' if form in TLS_FORMS else '.data'), t['forms'][form])
    # The value judge finds the reference by this label.
    text = text.replace('\n', '\nref_site:\n', 1)
    tag = '%s-%s-%s-%s' % (name, form, sym, '_'.join(o.strip('-').lower() for o in opts if o != '-z') or 'exe')
    opts = [os.path.join(d, 'local.ver') if o == 'VS' else o for o in opts]
    if sym in DEFSYMS:
        opts = opts + ['--defsym', '%s=%s' % (sym, DEFSYMS[sym])]
    src, obj, out = (os.path.join(d, tag + suffix) for suffix in ('.s', '.o', '.out'))
    if '-static' in opts and sym.startswith('sh'):
        return None, None
    if provide and 'tls' not in sym:
        # A word naming the symbol in a section the script discards (a
        # plain word may not name a TLS symbol).
        text += '.section .discarded,"aw"\n%s %s\n' % (t['q'], sym if sym != 'section_sym' else '.data')
    with open(src, 'w') as f:
        f.write(defs(t) + ('.weak index0\n' if sym == 'index0' else '') + text)
    if run(['llvm-mc', '-filetype=obj', '-triple=' + t['triple'], src, '-o', obj]).returncode != 0:
        os.unlink(src)
        return None, None  # a form the assembler does not take for this symbol
    made = [src, obj]
    if sym == 'index0' and not set_symbol_index_zero(obj, sym):
        for path in made:
            os.unlink(path)
        return None, None  # the assembler left no relocation naming it
    if addend is not None and not (set_field_addends(obj, addend) if t['em'] in REL_TARGETS
                                   else set_addends(obj, addend)):
        for path in made:
            os.unlink(path)
        return None, None  # nothing to give the addend to
    for n in range(r_first):
        robj = obj[:-2] + '-r.o'
        r = run([tarq, '-m', t['em'], '-r', obj, '-o', robj])
        made.append(robj)
        if r.returncode not in (0, 1) or BAD.search(r.stderr):
            return '%s: -r (%d): status %d %s' % (tag, n + 1, r.returncode, r.stderr[-600:]), None
        if r.returncode != 0:
            return None, None
        obj = robj
    libs = [] if '-static' in opts else [os.path.join(d, 'libm.so')]
    if provide:
        libs.append(os.path.join(d, 'provide.ld'))
    r = run([tarq, '-m', t['em']] + opts + [obj] + libs + ['-o', out])
    problems = []
    outcome = '%s\t%s' % (tag, outcome_of(r, tarq))
    if r.returncode not in (0, 1) or BAD.search(r.stderr):
        problems.append('status %d %s' % (r.returncode, r.stderr[-600:]))
    elif r.returncode == 1 and not r.stderr.strip():
        problems.append('status 1 and nothing said')
    elif r.returncode == 1 and against_lld:
        twin = out + '.lld'
        if run(['ld.lld', '-m', t['em']] + opts + [obj] + libs + ['-o', twin]).returncode == 0:
            problems.append('refused, ld.lld links it: ' + ' '.join(r.stderr.split())[-300:])
    elif r.returncode == 0:
        problems += lp.dynamic_relocation_faults(out)
        if emit_relocs:
            kept = out + '.er'
            r2 = run([tarq, '-m', t['em']] + opts + ['--emit-relocs'] + [obj] + libs + ['-o', kept])
            if r2.returncode != 0 or BAD.search(r2.stderr):
                problems.append('--emit-relocs: status %d %s' % (r2.returncode, r2.stderr[-600:]))
            else:
                problems += ['--emit-relocs: ' + fault for fault in kept_relocation_faults(kept)]
        if values and rv.judged(name, form):
            problems += rv.judge(out, obj, libs[0] if libs else None, name, form, sym)
        # A TLS form against a symbol that is not TLS (the assembler makes
        # TLS the ones a TLS form names, a common or absolute one too), or
        # the reverse.  The references of a section garbage collection
        # removed are never read; undefined symbols are checked one way.
        tls_form = form in TLS_FORMS
        # A number given by --defsym keeps the type the references give the
        # name, TLS too, like an absolute symbol the object defines.
        if (sym not in ('weak_undef', 'tls_weak_undef', 'section_sym', 'undef', 'defsym_abs') and
                form not in ('dtpoff64', 'none') and
                '--gc-sections' not in opts):
            # The shared object's own symbols are undefined in the object:
            # their type is the one the shared object gives them.
            if sym.startswith('sh'):
                tls_sym = sym.startswith('shtls')
            elif sym in DEFSYMS:
                tls_sym = sym == 'defsym_tls'  # the type of the symbol it names
            elif sym == 'index0':
                tls_sym = False  # no symbol, whatever type the assembler gave the name
            else:
                types = run(['llvm-readelf', '-s', '-W', obj]).stdout
                tls_sym = re.search(r'\bTLS\b.*\b%s$' % sym, types, re.M) is not None
            if tls_sym != tls_form:
                problems.append('taken: TLS form %s, TLS symbol %s' % (tls_form, tls_sym))
    for path in (out, out + '.lld', out + '.er'):
        if os.path.exists(path):
            os.unlink(path)
    if not problems:
        for path in made:
            if os.path.exists(path):
                os.unlink(path)
        return None, outcome
    return '%s: %s' % (tag, '; '.join(problems)), outcome


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('tarq')
    ap.add_argument('--out', default='tarq-reloc-matrix')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--targets', default=','.join(T))
    ap.add_argument('--syms', default=','.join(SYMS), help='the symbol kinds to reference')
    ap.add_argument('--outcomes', help='write each case and what its link did to this file (to compare runs)')
    ap.add_argument('--r-first', type=int, nargs='?', const=1, default=0, metavar='N',
                    help='through a relocatable link first (N: through N of them in turn)')
    ap.add_argument('--provide', action='store_true',
                    help='link with a script that PROVIDEs the undefined symbols and discards a section naming them')
    ap.add_argument('--no-values', action='store_true', help='do not judge the values of the linked fields')
    ap.add_argument('--against-lld', action='store_true', help='also name refusals of links ld.lld takes')
    ap.add_argument('--emit-relocs', action='store_true',
                    help='link each linked case again with --emit-relocs and check the relocations it keeps')
    ap.add_argument('--addend', type=lambda text: int(text, 0),
                    help='give every RELA record this addend (values are then not judged)')
    ap.add_argument('--sample', type=int, help='link only this many cases, drawn at random (see --seed)')
    ap.add_argument('--seed', type=int, default=1, help='the draw of --sample (default 1)')
    a = ap.parse_args()
    if a.addend is not None or a.provide:
        a.no_values = True
    tarq = os.path.abspath(a.tarq)
    jobs = []
    for name in a.targets.split(','):
        t = T[name]
        d = prepare(a.out, name, t, tarq)
        with open(os.path.join(d, 'provide.ld'), 'w') as f:
            f.write(PROVIDE_SCRIPT)
        jobs += [(name, t, d, form, sym, opts) for form in t['forms'] for sym in a.syms.split(',') for opts in OPTS]
    if a.sample is not None and a.sample < len(jobs):
        # A seeded draw over every target, in the order drawn: a run cut
        # short has still covered all of them.
        jobs = random.Random(a.seed).sample(jobs, a.sample)
    print('%d cases' % len(jobs), flush=True)
    found = 0
    outcomes = []
    with ThreadPoolExecutor(a.jobs) as pool:
        for res, outcome in pool.map(lambda job: case(job, tarq, a.r_first, a.against_lld, not a.no_values, a.emit_relocs,
                                                    a.addend, a.provide), jobs):
            if res:
                found += 1
                print(res, flush=True)
            if outcome:
                outcomes.append(outcome)
    if a.outcomes:
        with open(a.outcomes, 'w') as f:
            f.write(''.join(line + '\n' for line in sorted(outcomes)))
    if not a.no_values:
        # The outcome's tag is target-form-symbol-kind.
        judged = sum(1 for line in outcomes if line.endswith('\tlinked') and
                     rv.judged(*line.split('-', 2)[:2]))
        print('%d linked cases of forms the value judge reads' % judged)
    print('%d findings' % found)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
