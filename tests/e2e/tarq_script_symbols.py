#!/usr/bin/env python3
"""Symbols the link defines itself (the default script's _end, _edata,
__bss_start, etext and their kin, set from the location counter, and
__ehdr_start), referenced, defined or weak, through a GOT word and by a
data word in -pie and -shared links, on every target.

While sections are sized, a symbol set from the location counter is still
absolute; its final value moves with the load address.  The GOT's dynamic
relocations are counted then, and written once the value is final: both
must see a symbol that moves.  Each link's dynamic relocations match
ld.lld's twin by type, every record lies in its range, and every RELATIVE
record holds the symbol's address."""
import collections
import concurrent.futures
import os
import sys

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt  # noqa: E402
import link_programs as lp  # noqa: E402

# (triple, emulation, return, data word, GOT word)
TARGETS = (
    ('x86_64-linux-gnu', 'elf_x86_64', 'ret', '.quad', '.long {n}@GOTPCREL'),
    ('i386-linux-gnu', 'elf_i386', 'ret', '.long', '.long {n}@GOT'),
    ('aarch64-linux-gnu', 'aarch64linux', 'ret', '.quad', 'adrp x0, :got:{n}\nldr x0, [x0, :got_lo12:{n}]'),
    ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', 'bx lr', '.long', '.word {n}(GOT)'),
)
NAMES = ('_end', 'end', '_edata', 'edata', '__bss_start', 'etext', '_etext', '__ehdr_start')
# The symbol only referenced, referenced weakly, or defined by the object
# too (the script's assignment then gives its value).
HOW = {'ref': '', 'weak': '.weak {n}\n', 'defined': '.data\n.globl {n}\n{n}: .zero 4\n'}


def dynamic_relocations(path):
    """Types of the relocation records of the linked file PATH, the values
    of its RELATIVE ones (the addend, or the word in place), and its
    symbols' addresses."""
    records = tt.relocation_records(path)
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        relative = []
        for _, offset, rtype, _, addend in records:
            if not rtype.endswith('_RELATIVE'):
                continue
            if addend is None:
                seg = next(seg for seg in elf.iter_segments() if seg['p_type'] == 'PT_LOAD' and
                           seg['p_vaddr'] <= offset < seg['p_vaddr'] + seg['p_filesz'])
                f.seek(seg['p_offset'] + offset - seg['p_vaddr'])
                addend = int.from_bytes(f.read(elf.elfclass // 8), 'little' if elf.little_endian else 'big')
            relative.append(addend)
        address = {s.name: s['st_value'] for s in elf.get_section_by_name('.symtab').iter_symbols()}
    return dict(collections.Counter(rtype for _, _, rtype, _, _ in records)), relative, address


def run_case(folder, target, name, how):
    triple, emulation, ret, word, got = target
    os.makedirs(folder)
    source = ('.globl _start\n.text\n_start: %s\n%s\n.data\n%s %s\n%s'
              % (ret, got.format(n=name), word, name, HOW[how].format(n=name)))
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(folder, 'a.s', source),
              '-o', os.path.join(folder, 'a.o')])
    failures = []
    for kind in ('-pie', '-shared'):
        tag = '%s %s (%s) %s' % (triple, name, how, kind)
        tt.check([tt.LD_LLD, '-m', emulation, kind, '-o', 'lld.out', 'a.o'], cwd=folder)
        out, faults = lp.sound_link(tag, ['-m', emulation, kind, 'a.o'], folder)
        failures += faults
        if out is None:
            continue
        types, words, address = dynamic_relocations(out)
        want = dynamic_relocations(os.path.join(folder, 'lld.out'))[0]
        if types != want:
            failures.append('%s: dynamic relocations by type %s, ld.lld %s' % (tag, types, want))
        for value in words:
            if value != address.get(name):
                failures.append('%s: RELATIVE record holds %#x, %s is at %#x' % (tag, value, name, address.get(name, 0)))
    return failures


cases = [(target, name, how) for target in TARGETS for name in NAMES for how in HOW]
failures = []
with tt.tempdir() as d:
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
        jobs = [pool.submit(run_case, os.path.join(d, str(n)), *case) for n, case in enumerate(cases)]
        for job in jobs:
            failures += job.result()
if failures:
    sys.exit('\n'.join(failures))
print('tarq_script_symbols: %d cases, %d links' % (len(cases), 2 * len(cases)))
