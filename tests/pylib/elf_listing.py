"""Listings of an ELF file as tuples, by the test dumper (through the
object-file library) and by llvm-readelf -S -s -r -g, brought to one form so
that tests can compare them: sections, symbols, relocations and groups."""
import os
import re

import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')

SECTION_TYPES = {
    'NULL': 0, 'PROGBITS': 1, 'SYMTAB': 2, 'STRTAB': 3, 'RELA': 4, 'HASH': 5, 'DYNAMIC': 6, 'NOTE': 7,
    'NOBITS': 8, 'REL': 9, 'DYNSYM': 11, 'INIT_ARRAY': 14, 'FINI_ARRAY': 15, 'PREINIT_ARRAY': 16,
    'GROUP': 17, 'SYMTAB_SHNDX': 18, 'LLVM_ADDRSIG': 0x6fff4c03, 'AARCH64_ATTRIBUTES': 0x70000003,
    'X86_64_UNWIND': 0x70000001,
}
SECTION_FLAGS = {'W': 0x1, 'A': 0x2, 'X': 0x4, 'M': 0x10, 'S': 0x20, 'I': 0x40, 'L': 0x80, 'O': 0x100,
                 'G': 0x200, 'T': 0x400, 'C': 0x800, 'E': 0x80000000, 'R': 0x200000}
SYMBOL_TYPES = {'NOTYPE': 0, 'OBJECT': 1, 'FUNC': 2, 'SECTION': 3, 'FILE': 4, 'COMMON': 5, 'TLS': 6,
                'IFUNC': 10}
SYMBOL_BINDS = {'LOCAL': 0, 'GLOBAL': 1, 'WEAK': 2, 'UNIQUE': 10}
NAME_SPELLINGS = {'R_AARCH64_P32_TLSDESC_LD32_LO12': 'R_AARCH64_P32_TLSDESC_LD32_LO12_NC'}
VISIBILITIES = {'DEFAULT': 0, 'INTERNAL': 1, 'HIDDEN': 2, 'PROTECTED': 3}


def reference(path):
    """llvm-readelf's sections, symbols, relocations and groups as tuples."""
    out = tt.check([tt.LLVM_READELF, '-S', '-s', '-r', '-g', '--wide', path]).stdout
    sections, symbols, relocs, groups = [], [], [], []
    lines = out.splitlines()
    i = 0
    reloc_section = None
    while i < len(lines):
        line = lines[i]
        m = re.match(r'^\s*\[\s*(\d+)\] (.*)$', line)
        if m and 'Name' not in line and reloc_section is None and not groups_started(lines, i):
            idx, rest = int(m.group(1)), m.group(2)
            t = rest.split()
            al, inf, lk = int(t[-1]), int(t[-2]), int(t[-3])
            if re.fullmatch(r'[0-9a-f]{2}', t[-4]):
                flags, t = 0, t[:-3]
            else:
                flags = sum(SECTION_FLAGS[c] for c in t[-4])
                t = t[:-4]
            es, size, off, addr = (int(x, 16) for x in t[-1:-5:-1])
            typ = SECTION_TYPES[t[-5]]
            name = ' '.join(t[:-5]) if idx else ''
            sections.append((idx, name, typ, flags, addr, off, size, es, lk, inf, al))
        m = re.match(r"^Relocation section '(.*)' at offset", line)
        if m:
            reloc_section = m.group(1)
            rel_format = 'Addend' not in lines[i + 1]
            i += 2
            while i < len(lines) and lines[i].strip():
                t = lines[i].split()
                off, typ = int(t[0], 16), t[2]
                if rel_format:
                    # REL: the addend stays in the field; none is listed.
                    sym, addend = (t[4] if len(t) > 4 else '-'), 0
                elif len(t) == 4:      # no symbol: the addend alone
                    sym, addend = '-', int(t[3], 16)
                else:
                    sym = t[4]
                    addend = int(t[6], 16) * (-1 if t[5] == '-' else 1)
                # The reference spells ILP32 type 125 without the _NC that
                # this system's relocation table gives it.
                typ = NAME_SPELLINGS.get(typ, typ)
                relocs.append((reloc_section, off, typ, sym, addend))
                i += 1
            reloc_section = None
            continue
        m = re.match(r'^\s*(\d+): ([0-9a-f]+)\s+(\d+) (\S+)\s+(\S+)\s+(\S+)\s+(\S+) ?(.*)$', line)
        if m and int(m.group(1)) > 0:
            ndx = m.group(7)
            symbols.append((int(m.group(1)), int(m.group(2), 16), int(m.group(3)), SYMBOL_TYPES[m.group(4)],
                            SYMBOL_BINDS[m.group(5)], VISIBILITIES[m.group(6)], ndx, m.group(8)))
        m = re.match(r"^(\S+) group section \[\s*(\d+)\] `(.*)' \[(.*)\] contains (\d+) sections:", line)
        if m:
            members = []
            for k in range(int(m.group(5))):
                mm = re.match(r'^\s*\[\s*(\d+)\]', lines[i + 2 + k])
                members.append(int(mm.group(1)))
            groups.append((int(m.group(2)), m.group(3), m.group(4), 1 if m.group(1) == 'COMDAT' else 0,
                           tuple(members)))
            i += 2 + len(members)
            continue
        i += 1
    return sections, symbols, sorted(relocs), groups


def groups_started(lines, i):
    return any('group section' in l for l in lines[max(0, i - 40):i])


def ours(path):
    """The dumper's listing as the same tuples."""
    r = tt.run([DUMP, path])
    assert r.returncode == 0, (path, r.stderr)
    sections, symbols, relocs, groups = [], [], [], []
    for line in r.stdout.splitlines():
        t = line.split(' ')
        if t[0] == 'S':
            sections.append((int(t[1]), t[2], int(t[3]), int(t[4], 16), int(t[5], 16), int(t[6], 16),
                             int(t[7], 16), int(t[8], 16), int(t[9]), int(t[10]), int(t[11])))
        elif t[0] == 'Y':
            symbols.append((int(t[1]), int(t[2], 16), int(t[3]), int(t[4]), int(t[5]), int(t[6]), t[7],
                            ' '.join(t[8:])))
        elif t[0] == 'R':
            relocs.append((t[1], int(t[2], 16), t[3], t[4], int(t[5])))
        elif t[0] == 'G':
            # The flag word and the member indices: the reference prints the
            # COMDAT word as a kind and the members in file order.
            groups.append((int(t[1]), t[2], t[3], int(t[4]) & 1, tuple(int(x) for x in t[5:])))
    return sections, symbols, sorted(relocs), groups
