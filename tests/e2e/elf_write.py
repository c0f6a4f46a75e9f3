"""The ELF writer: an object written through the library API alone (text,
data, bss, TLS data and bss; local, global, weak, common, undefined and
section symbols; RELA relocations; a COMDAT group; a link-order section)
passes llvm-readelf --all without warnings, follows the numbering and
layout rules of relocatable objects, and links with ld.lld into a static
program that exits with 42 under qemu; it is also written big-endian and in
the ILP32 class.  The same object with 70000 extra
sections uses the extended section numbering and still links and runs."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

WRITER = os.path.join(tt.BUILD_DIR, 'tests', 'elf_write_obj')


def llvm_readelf(path, *opts):
    r = tt.check([tt.LLVM_READELF, '--wide'] + list(opts) + [path])
    text = r.stdout + r.stderr
    assert 'warning' not in text.lower(), text[:3000]
    return r.stdout


def sections(path):
    rows = []
    for line in llvm_readelf(path, '-S').splitlines():
        m = re.match(r'^\s*\[\s*(\d+)\] (\S*)\s+(.*?)\s+([0-9a-f]{8}|[0-9a-f]{16}) ([0-9a-f]+) ([0-9a-f]+) ([0-9a-f]{2}) (.*)$', line)
        if m:
            rest = m.group(8).split()
            rows.append(dict(idx=int(m.group(1)), name=m.group(2), type=m.group(3), off=int(m.group(5), 16),
                             size=int(m.group(6), 16), link=int(rest[-3]), info=int(rest[-2]), align=int(rest[-1]),
                             flags=rest[0] if len(rest) == 4 else ''))
    return rows


def header(path):
    h = {}
    for line in llvm_readelf(path, '-h').splitlines():
        if ':' in line:
            k, v = line.split(':', 1)
            h[k.strip()] = v.strip()
    return h


def run_program(obj, d, name):
    exe = os.path.join(d, name)
    tt.static_link_ref([obj], exe)
    r = tt.qemu_run(exe)
    assert r.returncode == 42, (name, r.returncode, r.stderr)


with tt.tempdir() as d:
    obj = os.path.join(d, 'w.o')
    tt.check([WRITER, obj])
    llvm_readelf(obj, '--all')
    secs = sections(obj)
    names = [s['name'] for s in secs]
    # Numbering: groups first, every section followed by its relocations,
    # then .symtab, .strtab and .shstrtab.
    assert names == ['', '.group', '.text', '.rela.text', '.text.helper', '.data', '.rela.data', '.bss', '.tdata',
                     '.tbss', '.rodata.meta', '.rela.rodata.meta', '.symtab', '.strtab', '.shstrtab'], names
    by = {s['name']: s for s in secs}
    h = header(obj)
    assert h['Section header string table index'] == '14', h
    for rel, target in [('.rela.text', '.text'), ('.rela.data', '.data'), ('.rela.rodata.meta', '.rodata.meta')]:
        assert by[rel]['link'] == by['.symtab']['idx'] and by[rel]['info'] == by[target]['idx'], rel
        assert 'I' in by[rel]['flags'], rel
    assert by['.group']['link'] == by['.symtab']['idx']
    assert by['.rodata.meta']['link'] == by['.text']['idx'] and 'L' in by['.rodata.meta']['flags']
    assert 'G' in by['.text.helper']['flags']
    assert by['.symtab']['link'] == by['.strtab']['idx']
    # Layout: contents in index order from the file header on, then .symtab
    # and .strtab, then the relocation sections, then .shstrtab, then the
    # section header table at a multiple of 8.
    order = sorted((s for s in secs[1:] if s['type'] != 'NOBITS'), key=lambda s: s['off'])
    placed = [s['name'] for s in order]
    contents = [n for n in names[1:] if n and by[n]['type'] != 'NOBITS']
    expected = [n for n in contents if not n.startswith('.rela') and n not in ('.symtab', '.strtab', '.shstrtab')]
    expected += ['.symtab', '.strtab'] + [n for n in contents if n.startswith('.rela')] + ['.shstrtab']
    assert placed == expected, placed
    assert by['.group']['off'] == 64
    for s in secs[1:]:
        assert s['align'] <= 1 or s['off'] % s['align'] == 0, s
    shoff = int(h['Start of section headers'].split()[0])
    assert shoff % 8 == 0 and shoff >= by['.shstrtab']['off'] + by['.shstrtab']['size']
    # Symbols: the null symbol, locals, the section symbols, then globals;
    # sh_info is the first global.
    syms = [l.split() for l in llvm_readelf(obj, '-s').splitlines() if re.match(r'^\s*\d+:', l)]
    binds = [s[4] for s in syms[1:]]
    first_global = next(i for i, b in enumerate(binds) if b != 'LOCAL') + 1
    assert all(b != 'LOCAL' for b in binds[first_global - 1:]), binds
    assert by['.symtab']['info'] == first_global
    common = next(s for s in syms if s[-1] == 'counter')
    assert common[6] == 'COM' and common[2] == '4' and int(common[1], 16) == 4, common
    groups = llvm_readelf(obj, '-g')
    assert "COMDAT group section [    1] `.group' [helper] contains 1 sections" in groups, groups
    run_program(obj, d, 'w')

    # The other byte order and the ILP32 class write the same object.
    for target, klass, data in [('elf64-bigaarch64', 'ELF64', 'big'), ('elf32-littleaarch64', 'ELF32', 'little'),
                                ('elf32-bigaarch64', 'ELF32', 'big')]:
        other = os.path.join(d, target + '.o')
        tt.check([WRITER, other, '0', target])
        llvm_readelf(other, '--all')
        h = header(other)
        assert h['Class'] == klass and data in h['Data'], (target, h)
        assert [s['name'] for s in sections(other)] == names, target
        relocs = [l for l in llvm_readelf(other, '-r').splitlines() if 'R_AARCH64' in l]
        assert len(relocs) == 11, (target, relocs)

    many = os.path.join(d, 'many.o')
    tt.check([WRITER, many, '70000'])
    h = header(many)
    assert h['Number of section headers'].startswith('0 (70016)'), h
    assert h['Section header string table index'].startswith('65535 (70015)'), h
    secs = sections(many)
    assert [s['name'] for s in secs[-4:]] == ['.symtab', '.symtab_shndx', '.strtab', '.shstrtab']
    assert secs[-3]['link'] == secs[-4]['idx']
    last = [l for l in llvm_readelf(many, '-s').splitlines() if l.endswith(' .data.x69999')]
    assert last and last[0].split()[6] == '70011', last
    run_program(many, d, 'many')
    # Read back through the library: the true counts come from section 0,
    # the symbols' section indices from .symtab_shndx.
    dump = tt.check([os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump'), many]).stdout.splitlines()
    f = dump[0].split()
    assert f[5] == '70016' and f[6] == '70015', dump[0]
    assert any(l.startswith('Y ') and l.endswith(' 70011 data.x69999') for l in dump)
print('elf write ok')
