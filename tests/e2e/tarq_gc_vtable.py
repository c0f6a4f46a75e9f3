#!/usr/bin/env /usr/bin/python3
"""Virtual-table relocations (x86-64) under --gc-sections: a table's
inherit relocation names its parent, entry relocations name the slots code
calls through.  Every emulation here checks relocations once all inputs
are open, after the collection, so the tables are recorded too late to
prune slots: each slot keeps its function, the relocations themselves are
skipped when the output is written, and the program runs.  A broken
record (an inherit relocation where no symbol starts, an entry
relocation without a symbol) stops the link.  No assembler here writes
these types, so the objects are assembled with placeholder R_X86_64_NONE
relocations whose type the test rewrites: in a data section to the
inherit type (250), elsewhere to the entry type (251).
"""
import os
import re
import struct
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

FUNCS = ['fb0', 'fb1', 'fd0', 'fd1', 'fd2']

# The base table has two slots, the derived one three and inherits from the
# base.  _start uses both tables and calls through base slot 0 and derived
# slot 1.
SOURCE = ''.join('''
    .section .text.%s,"ax",@progbits
    .globl %s
%s:
    ret
''' % (f, f, f) for f in FUNCS) + r'''
    .section .data.vt_base,"aw",@progbits
    .globl vt_base
    .type vt_base,@object
    .size vt_base,16
vt_base:
    .quad fb0
    .quad fb1
    .reloc vt_base, R_X86_64_NONE
    .section .data.vt_derived,"aw",@progbits
    .globl vt_derived
    .type vt_derived,@object
    .size vt_derived,24
vt_derived:
    .quad fd0
    .quad fd1
    .quad fd2
    .reloc vt_derived, R_X86_64_NONE, vt_base
    .text
    .globl _start
_start:
    .reloc ., R_X86_64_NONE, vt_base
    leaq vt_base(%rip), %rax
    .reloc ., R_X86_64_NONE, vt_derived+8
    leaq vt_derived(%rip), %rax
    movl $60, %eax
    xorl %edi, %edi
    syscall
'''

# A table entry at an offset where no symbol starts, and an entry
# relocation without a symbol.
BAD_INHERIT = r'''
    .data
    .globl vt
vt:
    .quad 0
    .quad 0
    .reloc vt+8, R_X86_64_NONE
    .text
    .globl _start
_start:
    leaq vt(%rip), %rax
    ret
'''
BAD_ENTRY = r'''
    .data
    .globl vt
vt:
    .quad 0
    .text
    .globl _start
_start:
    .reloc ., R_X86_64_NONE
    ret
'''


def patch_types(path):
    """Rewrites the placeholder relocations' types in place."""
    with open(path, 'rb') as f:
        data = bytearray(f.read())
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        patched = 0
        for sec in elf.iter_sections():
            if not isinstance(sec, RelocationSection):
                continue
            target = elf.get_section(sec['sh_info']).name
            new_type = 250 if target.startswith('.data') else 251
            for i, rel in enumerate(sec.iter_relocations()):
                if rel['r_info_type'] != 0:
                    continue
                off = sec['sh_offset'] + i * sec['sh_entsize'] + 8
                info = struct.unpack_from('<Q', data, off)[0]
                struct.pack_into('<Q', data, off, (info & ~0xffffffff) | new_type)
                patched += 1
    if patched == 0:
        raise SystemExit('%s: no placeholder relocation to rewrite' % path)
    with open(path, 'wb') as f:
        f.write(data)


def assemble(d, name, text, patch=True):
    src = tt.write_file(d, name + '.s', text)
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=x86_64-linux-gnu', '-filetype=obj', '-o', obj, src])
    if patch:
        patch_types(obj)
    return obj


def removed(stderr):
    return sorted(re.findall(r"removing unused section '\.text\.(\w+)'", stderr))


def words(exe, symbol, count):
    with open(exe, 'rb') as f:
        elf = ELFFile(f)
        sym = elf.get_section_by_name('.symtab').get_symbol_by_name(symbol)[0]
        addr = sym['st_value']
        for seg in elf.iter_segments():
            if seg['p_type'] == 'PT_LOAD' and seg['p_vaddr'] <= addr < seg['p_vaddr'] + seg['p_filesz']:
                data = seg.data()[addr - seg['p_vaddr']:]
                return list(struct.unpack_from('<%dQ' % count, data))
    raise SystemExit('%s: %s not in a loaded segment' % (exe, symbol))


def addresses(exe):
    with open(exe, 'rb') as f:
        symtab = ELFFile(f).get_section_by_name('.symtab')
        return {s.name: s['st_value'] for s in symtab.iter_symbols()}


failures = []
with tt.tempdir() as d:
    # (row, patch the placeholders, removed functions, derived table words)
    rows = [
        ('table relocations', True, [], ['fd0', 'fd1', 'fd2']),
        ('placeholders only', False, [], ['fd0', 'fd1', 'fd2']),
    ]
    for row, patch, want_removed, want_words in rows:
        obj = assemble(d, 'vt-%d' % patch, SOURCE, patch)
        exe = os.path.join(d, 'vt-%d' % patch)
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-static', '--gc-sections', '--print-gc-sections',
                    '-o', exe, obj])
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-1500:]))
            continue
        got = removed(r.stderr)
        if got != want_removed:
            failures.append('%s: removed %s, expected %s' % (row, got, want_removed))
        syms = addresses(exe)
        expect = [syms[w] if w else 0 for w in want_words]
        got_words = words(exe, 'vt_derived', 3)
        if got_words != expect:
            failures.append('%s: vt_derived words %s, expected %s (%s)' %
                            (row, [hex(w) for w in got_words], [hex(w) for w in expect], want_words))
        run = tt.run([exe])
        if run.returncode != 0:
            failures.append('%s: the program ended with status %d' % (row, run.returncode))

    for row, text, message in [
        ('inherit record where no symbol starts', BAD_INHERIT, r"vt-bad-0\.o: \.data\+0x8: no symbol found for INHERIT"),
        ('entry record without a symbol', BAD_ENTRY, r"vt-bad-1\.o: section '\.text': corrupt VTENTRY entry"),
    ]:
        obj = assemble(d, 'vt-bad-%d' % (text is BAD_ENTRY), text)
        exe = os.path.join(d, 'bad')
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-static', '--gc-sections', '-o', exe, obj])
        if r.returncode != 1 or not re.search(message, r.stderr):
            failures.append('%s: status %d, messages %r' % (row, r.returncode, r.stderr[-800:]))
        if os.path.exists(exe):
            failures.append('%s: the failed link left an output' % row)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('virtual-table tracking ok')
