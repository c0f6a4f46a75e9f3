"""PE images linked by tarq ("--oformat pei-x86-64" and "pei-i386"): a
console program compiled by clang as ELF for each machine, import members
from an llvm-dlltool archive, and an import directory built from ELF
sections ".idata$2" .. ".idata$7" with the symbols the link's postscript
looks for.

llvm-readobj must read each image without a warning; the header fields the
link decides are compared as a table, the checksum is recomputed here from
the file, and every relocated field of the program is followed through the
image (call -> import stub -> address-table slot -> hint/name entry, data
addresses) and checked against the symbol llvm-nm names there. The x86-64
program prints its line and exits with 42 under wine64 (run by hand: wine
is not among the test machine's packages).

Every link keeps the architecture check: import members, objects and
images (a DLL lld-link made, given as an input) are read as the machine
their headers name.
"""
import os
import re
import struct
import sys

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc

LLVM_OBJCOPY = tt.tool('llvm-objcopy-14', 'llvm-objcopy')
LLVM_ADDR2LINE = tt.tool('llvm-addr2line-14', 'llvm-addr2line')
IMAGE_BASE = 0x400000

PROGRAM = r"""
typedef void *HANDLE;
__attribute__((ms_abi)) HANDLE GetStdHandle(unsigned);
__attribute__((ms_abi)) int WriteFile(HANDLE, const void *, unsigned, unsigned *, void *);
__attribute__((ms_abi, noreturn)) void ExitProcess(unsigned);
static const char msg[] = "hello from tarq\n";
int counter = 5;
__attribute__((ms_abi)) void start(void) {
  unsigned written;
  WriteFile(GetStdHandle(-11), msg, sizeof msg - 1, &written, 0);
  ExitProcess(counter + 37);
}
"""

# The import descriptor of kernel32.dll and the labels that open the lookup
# table, the address table and the hint/name area. The labels are renamed
# to ".idata$N" afterwards (an ELF assembler will not name a symbol after a
# section).
HEAD = """
  .section ".idata$2","a"
  .globl idata2, __IMPORT_DESCRIPTOR_kernel32
idata2:
__IMPORT_DESCRIPTOR_kernel32:
  .long ilt - %(ib)#x, 0, 0, dll_name - %(ib)#x, iat_start - %(ib)#x
  .section ".idata$3","a"
  .zero 20
  .section ".idata$4","a"
  .globl idata4
idata4:
ilt:
  .section ".idata$5","a"
  .globl idata5
idata5:
iat_start:
  .section ".idata$6","a"
  .globl idata6
idata6:
""" % {'ib': IMAGE_BASE}

# The terminators of the two tables and the DLL's name: linked after the
# import library so that they end what its members added.
TAIL = """
  .section ".idata$4","a"
  .zero %(entry)d
  .section ".idata$5","a"
  .zero %(entry)d
  .section ".idata$7","a"
  .globl dll_name
dll_name:
  .asciz "kernel32.dll"
"""

SCRIPT = """ENTRY(start)
SECTIONS {
  . = %#x;
  .text : { *(.text*) }
  . = ALIGN(0x1000);
  .rdata : { *(.rodata*) }
  . = ALIGN(0x1000);
  .data : { *(.data*) *(.bss*) }
  . = ALIGN(0x1000);
  .pdata : { *(.pdata) }
  . = ALIGN(0x1000);
  .idata : { *(.idata$2) *(.idata$3) *(.idata$4) *(.idata$5) *(.idata$6) *(.idata$7) }
  /DISCARD/ : { *(.comment) *(.note*) }
}
""" % (IMAGE_BASE + 0x1000)

# The same program for i386: the stdcall names the import library uses.
PROGRAM32 = PROGRAM.replace('HANDLE GetStdHandle(unsigned);', 'HANDLE GetStdHandle(unsigned) __asm__("_GetStdHandle@4");') \
    .replace('void *);\n__attribute__((ms_abi, noreturn)) void ExitProcess(unsigned);',
             'void *) __asm__("_WriteFile@20");\n__attribute__((ms_abi, noreturn)) void ExitProcess(unsigned) '
             '__asm__("_ExitProcess@4");').replace('ms_abi', 'stdcall')

DEF = """LIBRARY kernel32.dll
EXPORTS
GetStdHandle
WriteFile
ExitProcess
"""

DEF32 = """LIBRARY kernel32.dll
EXPORTS
GetStdHandle@4
WriteFile@20
ExitProcess@4
"""

# What differs between the two machines: the compiler and linker names, the
# import library, header values, the width of a table entry, and the ELF
# relocation types of a call, an absolute address and a pc-relative datum.
MACHINES = {
    'x86-64': dict(triple='x86_64-linux-gnu', emulation='elf_x86_64', oformat='pei-x86-64', elf='elf64-x86-64',
                   dlltool=['-m', 'i386:x86-64'], deffile=DEF, program=PROGRAM, machine=0x8664, magic=0x20b,
                   entry=8, call=4, absolute=10, pcrel=2, relsec='.rela.text'),
    'i386': dict(triple='i386-linux-gnu', emulation='elf_i386', oformat='pei-i386', elf='elf32-i386',
                 dlltool=['-k', '-m', 'i386'], deffile=DEF32, program=PROGRAM32, machine=0x14c, magic=0x10b,
                 entry=4, call=2, absolute=1, pcrel=None, relsec='.rel.text'),
}


def compile_c(d, name, source, triple='x86_64-linux-gnu'):
    src = tt.write_file(d, name + '.c', source)
    out = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=' + triple, '-c', '-O1', '-fno-pic', '-fno-asynchronous-unwind-tables',
              '-fno-stack-protector', '-ffreestanding', '-fno-addrsig', src, '-o', out])
    return out


def assemble(d, name, source, renames=(), triple='x86_64-linux-gnu'):
    src = tt.write_file(d, name + '.s', source)
    out = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=' + triple, '-c', src, '-o', out + '.tmp'])
    cmd = [LLVM_OBJCOPY]
    for old, new in renames:
        cmd += ['--redefine-sym', '%s=%s' % (old, new)]
    tt.check(cmd + [out + '.tmp', out])
    return out


def link(d, name, args, emulation='elf_x86_64', oformat='pei-x86-64'):
    out = os.path.join(d, name + '.exe')
    r = tt.run([tt.TARQ, '-m', emulation, '--oformat', oformat, '-o', out] + args)
    return r, out


class Image:
    """The parts of a PE image this test follows by hand."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        pe = struct.unpack_from('<I', self.data, 60)[0]
        nsec, = struct.unpack_from('<H', self.data, pe + 6)
        optsize, = struct.unpack_from('<H', self.data, pe + 20)
        self.plus = struct.unpack_from('<H', self.data, pe + 24)[0] == 0x20b
        self.base = (struct.unpack_from('<Q', self.data, pe + 48)[0] if self.plus
                     else struct.unpack_from('<I', self.data, pe + 52)[0])
        self.sections = []
        for i in range(nsec):
            at = pe + 24 + optsize + 40 * i
            name = self.data[at:at + 8].rstrip(b'\0').decode()
            vsize, va, rawsize, rawptr = struct.unpack_from('<IIII', self.data, at + 8)
            self.sections.append((name, va, vsize, rawptr, rawsize))

    def read(self, address, size):
        rva = address - self.base
        for _, va, vsize, rawptr, rawsize in self.sections:
            if va <= rva and rva + size <= va + max(vsize, rawsize):
                return self.data[rawptr + rva - va:rawptr + rva - va + size]
        raise RuntimeError('address %#x not in any section' % address)

    def u32(self, address):
        return struct.unpack('<I', self.read(address, 4))[0]

    def s32(self, address):
        return struct.unpack('<i', self.read(address, 4))[0]

    def cstring(self, address):
        out = b''
        while True:
            c = self.read(address + len(out), 1)
            if c == b'\0':
                return out.decode()
            out += c


def inline_names(image):
    """name -> whether the symbol record holds it (else the string table)."""
    data = image.data
    pe = struct.unpack_from('<I', data, 60)[0]
    symptr, nsyms = struct.unpack_from('<II', data, pe + 12)
    strings = symptr + 18 * nsyms
    out = {}
    i = 0
    while i < nsyms:
        rec = data[symptr + 18 * i:symptr + 18 * i + 18]
        if rec[:4] == b'\0\0\0\0':
            at = strings + struct.unpack_from('<I', rec, 4)[0]
            out.setdefault(data[at:data.index(b'\0', at)].decode(), False)
        else:
            out.setdefault(rec[:8].rstrip(b'\0').decode(), True)
        i += 1 + rec[17]
    return out


def readobj(path, *options):
    r = tt.run([pf.LLVM_READOBJ] + list(options) + [path])
    return r, pc.parse_readobj(r.stdout)


def nm_addresses(path):
    out = {}
    for line in tt.check([tt.LLVM_NM, path]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            out.setdefault(parts[2], int(parts[0], 16))
    return out


def header_fields(tree):
    fields = {}
    for node in ('ImageFileHeader', 'ImageOptionalHeader'):
        found = tree.kids(node)
        if not found:
            pc.failures.append('llvm-readobj printed no %s' % node)
            continue
        for k, v in found[0].fields:
            fields[k] = v.split(' ')[-1].strip('()') if k in ('Machine', 'Subsystem') else v
        for dd in found[0].kids('DataDirectory'):
            for k, v in dd.fields:
                fields[k] = v
    return {k: pc.num(v) if v and (v[0].isdigit()) else v for k, v in fields.items()}


def check_clean(name, path):
    r, _ = readobj(path, '--file-headers', '--sections', '--coff-imports')
    pc.expect('%s: llvm-readobj status and warnings' % name, (r.returncode, r.stderr), (0, ''))
    with open(path, 'rb') as f:
        data = f.read()
    want, field = pc.checksum(data)
    pc.expect('%s: checksum' % name, struct.unpack_from('<I', data, field)[0], want)


def linked_cleanly(name, r, exe):
    """The link ended with status 0 and no message, and llvm-readobj reads
    the image without warnings with a correct checksum."""
    pc.expect('%s: link status' % name, (r.returncode, r.stderr), (0, ''))
    if r.returncode != 0:
        return False
    check_clean(name, exe)
    return True


def check_program(d, arch, m, script):
    hello = compile_c(d, 'hello-' + arch, m['program'], m['triple'])
    head = assemble(d, 'head-' + arch, HEAD, [('idata2', '.idata$2'), ('idata4', '.idata$4'), ('idata5', '.idata$5'),
                                            ('idata6', '.idata$6')], m['triple'])
    tail = assemble(d, 'tail-' + arch, TAIL % m, triple=m['triple'])
    lib = os.path.join(d, 'libkernel32-%s.a' % arch)
    tt.check([pf.LLVM_DLLTOOL] + m['dlltool'] + ['-d', tt.write_file(d, arch + '.def', m['deffile']), '-l', lib])
    r, exe = link(d, 'hello-' + arch, ['-T', script, head, hello, '-b', m['oformat'], lib, '-b', m['elf'], tail],
                  m['emulation'], m['oformat'])
    made = {'hello': hello, 'lib': lib, 'tail': tail}
    if not linked_cleanly(arch, r, exe):
        return made
    _, tree = readobj(exe, '--file-headers', '--sections', '--coff-imports')
    fields = header_fields(tree)
    image = Image(exe)
    nm = nm_addresses(exe)
    rva = lambda name: nm[name] - IMAGE_BASE
    # What the link decides: the loader's defaults for an image nobody
    # configured, the entry, and the directories from the .idata$N symbols.
    rows = [
        ('Machine', m['machine']), ('TimeDateStamp', 0), ('Magic', m['magic']), ('MajorLinkerVersion', 2),
        ('MinorLinkerVersion', 35), ('ImageBase', IMAGE_BASE), ('SectionAlignment', 0x1000),
        ('FileAlignment', 0x200), ('Subsystem', 3), ('AddressOfEntryPoint', rva('start')),
        ('BaseOfCode', 0x1000), ('SizeOfHeaders', 0x400), ('SizeOfImage', 0x5000),
        ('NumberOfRvaAndSize', 16), ('ImportTableRVA', rva('.idata$2')),
        ('ImportTableSize', rva('.idata$4') - rva('.idata$2')), ('IATRVA', rva('.idata$5')),
        ('IATSize', rva('.idata$6') - rva('.idata$5')), ('ExceptionTableRVA', 0),
    ]
    if m['magic'] == 0x10b:
        rows.append(('BaseOfData', rva('counter')))
    for key, want in rows:
        pc.expect('%s: header %s' % (arch, key), fields.get(key), want)
    pc.expect('%s: import directory spans the descriptor and its terminator' % arch,
              fields.get('ImportTableSize'), 40)
    pc.expect('%s: address table holds three entries and the terminator' % arch, fields.get('IATSize'),
              4 * m['entry'])
    imports = tree.kids('Import')
    names = [v.split(' ')[0] for k, v in imports[0].fields if k == 'Symbol'] if imports else []
    pc.expect('%s: imported names' % arch, (imports and imports[0].get('Name'), names),
              ('kernel32.dll', ['GetStdHandle', 'WriteFile', 'ExitProcess']))
    # Follow each relocated field of the ELF object through the image.
    text = next(s for s in image.sections if s[0] == '.text')
    with open(hello, 'rb') as f:
        elf = ELFFile(f)
        symtab = elf.get_section_by_name('.symtab')
        relocs = [(rel['r_offset'], symtab.get_symbol(rel['r_info_sym']).name, rel['r_info_type'],
                   rel['r_addend'] if rel.is_RELA() else None)
                  for sec in elf.iter_sections() if isinstance(sec, RelocationSection)
                  and sec.name == m['relsec'] for rel in sec.iter_relocations()]
    pc.expect('%s: relocations followed' % arch, len(relocs) >= 5, True)
    start = IMAGE_BASE + text[1]  # the object's .text comes first
    # The ELF object's local symbols go into the image's symbol table too:
    # the message under its own name, the source file as a file symbol.
    message = [image.u32(start + offset) for offset, sym, rtype, _ in relocs if rtype == m['absolute'] and not sym]
    pc.expect('%s: local symbol msg' % arch, [nm.get('msg')], message)
    _, symtab = readobj(exe, '--symbols')
    files = [s.kids('AuxFileRecord')[0].get('FileName') for s in symtab.kids('Symbols')[0].kids('Symbol')
             if (s.get('StorageClass') or '').startswith('File')] if symtab.kids('Symbols') else []
    pc.expect('%s: file symbols' % arch, files, ['hello-%s.c' % arch])
    # Names of eight characters stay in the record, longer ones do not.
    inline = inline_names(image)
    pc.expect('%s: inline names' % arch, (inline.get('dll_name'), inline.get('iat_start')), (True, False))
    for offset, sym, rtype, addend in relocs:
        row = '%s: %s at .text+%#x' % (arch, sym or '.rodata', offset)
        try:
            follow(image, nm, m, row, start + offset, sym, rtype, addend)
        except RuntimeError as e:
            pc.failures.append('%s: %s' % (row, e))
    return made


def follow(image, nm, m, row, where, sym, rtype, addend):
    """Checks one relocated field of the program by following it."""
    if rtype == m['call']:  # a call to the import stub: jmp *slot
        stub = where + 4 + image.s32(where)
        pc.expect(row + ' reaches its stub', stub, nm.get(sym))
        pc.expect(row + ' stub opcode', image.read(stub, 2), b'\xff\x25')
        slot = stub + 6 + image.s32(stub + 2) if m['entry'] == 8 else image.u32(stub + 2)
        pc.expect(row + ' stub slot', slot, nm.get('__imp_' + sym))
        hint = IMAGE_BASE + image.u32(slot)
        pc.expect(row + ' hint/name', image.cstring(hint + 2), sym.lstrip('_').split('@')[0])
    elif rtype == m['absolute'] and not sym:  # the message
        pc.expect(row + ' message', image.read(image.u32(where), 16), b'hello from tarq\n')
    elif rtype == m['absolute']:  # counter by address
        pc.expect(row + ' counter', (image.u32(where), image.u32(image.u32(where))), (nm.get(sym), 5))
    elif rtype == m['pcrel']:  # counter relative to the instruction
        target = where + image.s32(where) - addend
        pc.expect(row + ' counter', (target, image.u32(target)), (nm.get('counter'), 5))
    else:
        pc.failures.append('%s: relocation type %d not followed' % (row, rtype))


def check_postscript_rows(d, script, objects):
    # A .idata$2 without .idata$4 fills what it can and fails the link.
    broken = assemble(d, 'head-no4', HEAD, [('idata2', '.idata$2'), ('idata5', '.idata$5'), ('idata6', '.idata$6')])
    r, _ = link(d, 'broken', ['-T', script, broken, objects['hello'], '-b', 'pei-x86-64', objects['lib'],
                              '-b', 'elf64-x86-64', objects['tail']])
    pc.expect('missing .idata$4: status', r.returncode, 1)
    pc.expect('missing .idata$4: message',
              'unable to fill in DataDictionary[1] because .idata$4 is missing' in r.stderr, True)
    # TLS directory and the sorted exception table.
    extra = assemble(d, 'extra', """
  .text
  .globl start
start:
  ret
  .data
  .globl _tls_used
  .quad 0
_tls_used:
  .zero 40
  .section .pdata,"a"
  .long 0x3000, 0x3010, 0x5000
  .long 0x1000, 0x1010, 0x5010
  .long 0x2000, 0x2010, 0x5020
""")
    r, exe = link(d, 'extra', ['-T', script, extra])
    if not linked_cleanly('tls/pdata', r, exe):
        return
    _, tree = readobj(exe, '--file-headers')
    fields = header_fields(tree)
    nm = nm_addresses(exe)
    pc.expect('tls: directory', (fields.get('TLSTableRVA'), fields.get('TLSTableSize')),
              (nm.get('_tls_used') - IMAGE_BASE, 0x28))
    image = Image(exe)
    pdata = next(s for s in image.sections if s[0] == '.pdata')
    rows = [struct.unpack_from('<III', image.data, pdata[3] + 12 * i) for i in range(3)]
    pc.expect('pdata: sorted by begin address', rows,
              [(0x1000, 0x1010, 0x5010), (0x2000, 0x2010, 0x5020), (0x3000, 0x3010, 0x5000)])
    pc.expect('pdata: exception directory', (fields.get('ExceptionTableRVA'), fields.get('ExceptionTableSize')),
              (pdata[1], 36))


def check_i386(d):
    obj = assemble(d, 'i386', """
  .text
  .globl start
start:
  movl $value, %eax
  ret
  .data
  .globl __tls_used, value
value:
  .long 7
__tls_used:
  .zero 24
""", triple='i386-linux-gnu')
    script = tt.write_file(d, 'i386.ld', SCRIPT)
    r, exe = link(d, 'i386', ['-T', script, obj], emulation='elf_i386', oformat='pei-i386')
    if not linked_cleanly('i386', r, exe):
        return
    _, tree = readobj(exe, '--file-headers')
    fields = header_fields(tree)
    nm = nm_addresses(exe)
    for key, want in [('Machine', 0x14c), ('Magic', 0x10b), ('ImageBase', IMAGE_BASE),
                      ('BaseOfData', nm.get('value') - IMAGE_BASE), ('AddressOfEntryPoint', 0x1000),
                      ('TLSTableRVA', nm.get('__tls_used') - IMAGE_BASE), ('TLSTableSize', 0x18)]:
        pc.expect('i386: header %s' % key, fields.get(key), want)
    image = Image(exe)
    pc.expect('i386: absolute address of value', image.u32(IMAGE_BASE + 0x1001), nm.get('value'))

DIRECTIVES = r"""
__attribute__((section(".xyz"), used)) char directives[] =
    " -heap 0x200000,0x1000 -stack 0x300000 -attr .mine RX -aligncomm:foo,4 junk";
int value = 3;
int start(void) { return value; }
"""

DIRECTIVES_SCRIPT = """SECTIONS {
  . = 0x401000;
  .text : { *(.text) }
  . = ALIGN(0x1000);
  .mine : { *(.data) }
  /DISCARD/ : { *(.drectve) *(.rdata) }
}
"""


def check_directives(d):
    """An image input's ".drectve" sets the output's heap and stack sizes and
    an output section's attributes. lld-link keeps no ".drectve", so one of
    its sections is renamed to that in the image's section table."""
    src = tt.write_file(d, 'dr.c', DIRECTIVES)
    obj = os.path.join(d, 'dr.obj')
    img = os.path.join(d, 'dr.exe')
    tt.check([tt.CLANG, '--target=x86_64-pc-windows-msvc', '-c', '-O1', src, '-o', obj])
    tt.check([pf.LLD_LINK, '/entry:start', '/subsystem:console', '/nodefaultlib', '/debug:symtab', obj, '/out:' + img])
    data = bytearray(open(img, 'rb').read())
    image = Image(img)
    pe = struct.unpack_from('<I', data, 60)[0]
    optsize, = struct.unpack_from('<H', data, pe + 20)
    renamed = 0
    for i, sec in enumerate(image.sections):
        if sec[0] == '.xyz':
            at = pe + 24 + optsize + 40 * i
            data[at:at + 8] = b'.drectve'
            renamed += 1
    pc.expect('directives: section renamed', renamed, 1)
    with open(img, 'wb') as f:
        f.write(data)
    r, exe = link(d, 'directives', ['-e', 'start', '-T', tt.write_file(d, 'dr.ld', DIRECTIVES_SCRIPT), '-b',
                                    'pei-x86-64', img])
    if not linked_cleanly('directives', r, exe):
        return
    _, tree = readobj(exe, '--file-headers', '--sections')
    fields = header_fields(tree)
    for key, want in [('SizeOfHeapReserve', 0x200000), ('SizeOfHeapCommit', 0x1000),
                      ('SizeOfStackReserve', 0x300000), ('SizeOfStackCommit', 0)]:
        pc.expect('directives: %s' % key, fields.get(key), want)
    mine = [s for s in tree.kids('Sections')[0].kids('Section') if s.get('Name').startswith('.mine')]
    flags = pc.flags_of(mine[0]) if mine else 0
    # Code (0x20) and execute (0x20000000) from X, no write (0x80000000)
    # without W.
    pc.expect('directives: -attr .mine RX', flags & 0xa0000020, 0x20000020)

def check_base(d):
    """The base of an unconfigured image leaves room for the headers below
    its lowest section, on a 64 KiB boundary."""
    obj = assemble(d, 'base', "  .text\n  .globl start\nstart:\n  ret\n")
    for start, base in [(0x401000, 0x400000), (0x400100, 0x3f0000), (0x410000, 0x400000)]:
        script = tt.write_file(d, 'base.ld', 'SECTIONS { . = %#x; .text : { *(.text) } }' % start)
        r, exe = link(d, 'base', ['-e', 'start', '-T', script, obj])
        if not linked_cleanly('base for .text at %#x' % start, r, exe):
            continue
        fields = header_fields(readobj(exe, '--file-headers')[1])
        pc.expect('base for .text at %#x' % start, (fields.get('ImageBase'), fields.get('BaseOfCode') >= fields.get(
            'SizeOfHeaders')), (base, True))


def check_wide_absolute(d):
    """The symbol table's 32-bit value field: an absolute symbol above 4 GiB
    is written relative to the section it falls in (within 4 GiB above the
    section's address); a narrow one stays absolute."""
    obj = assemble(d, 'wide', "  .text\n  .globl start\nstart:\n  ret\n")
    r, exe = link(d, 'wide', ['-e', 'start', '-Ttext=0x140001000', '--defsym', 'big=0x140001010', '--defsym',
                              'small=0x1234', obj])
    if not linked_cleanly('wide absolute symbol', r, exe):
        return
    text = tt.check([pf.LLVM_READOBJ, "--symbols", exe]).stdout
    found = {}
    for m in re.finditer(r'Name: (\w+)\s+Value: (\d+)\s+Section: (\S+)', text):
        found[m.group(1)] = (int(m.group(2)), m.group(3))
    pc.expect('wide absolute symbol', (found.get('big'), found.get('small')),
              ((0x10, '.text'), (0x1234, 'IMAGE_SYM_ABSOLUTE')))


def check_alignment(d):
    """A section header holds alignments up to 2**13: a wider one is a
    warning in an image link, which writes 2**13, and an error when a
    relocatable object is written."""
    obj = assemble(d, 'align', "  .text\n  .globl start\nstart:\n  ret\n  .balign 16384\n  .byte 1\n")
    r, exe = link(d, 'align', ['-e', 'start', obj])
    pc.expect('alignment 2**14 in an image', (r.returncode, r.stderr.strip().endswith(
        "align.exe: warning: section .text: alignment 2**14 not representable")), (0, True))
    if r.returncode == 0:
        pc.expect('alignment 2**14 in an image: header', 'IMAGE_SCN_ALIGN_8192BYTES' in tt.check(
            [pf.LLVM_READOBJ, '--sections', exe]).stdout, True)
    out = os.path.join(d, 'align.obj')
    r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-r', '--oformat', 'pei-x86-64', '-o', out, obj])
    pc.expect('alignment 2**14 in a relocatable object', (r.returncode, (
        "align.obj: section .text: alignment 2**14 not representable" in r.stderr,
        "nonrepresentable section on output" in r.stderr)), (1, (True, True)))


# Relocations whose howto rows are empty: a section index (.secidx) and,
# patched into tarq's copy, an ABSOLUTE record on the last pointer (lld-link
# refuses that type and links the unpatched object). Both leave their fields
# alone; the other records of the same sections still apply.
EMPTY_ROWS = """  .text
  .globl start
start:
  movl value(%rip), %eax
  ret
  .data
  .globl value, ptr, idx, none
value: .long 42
ptr: .quad value
idx: .secidx start
  .short 0
none: .quad value
"""


def coff_object(d, name, source):
    """clang's x86-64 COFF object of SOURCE (assembly when the name ends in
    .s), with debugging information."""
    src = tt.write_file(d, name, source)
    obj = os.path.join(d, name + '.obj')
    tt.check([tt.CLANG, '--target=x86_64-pc-windows-gnu', '-g', '-c', src, '-o', obj])
    return obj


def pe_wrapped(d, obj, patch=lambda data: data):
    """OBJ (edited by PATCH) as the PE vectors read objects."""
    path = os.path.join(d, os.path.basename(obj) + '.pe')
    with open(obj, 'rb') as f, open(path, 'wb') as out:
        out.write(pf.pe_wrapped(patch(f.read())))
    return path


def absolute_type_on_last_data_record(data):
    data = bytearray(data)
    nscns, = struct.unpack_from('<H', data, 2)
    optsize, = struct.unpack_from('<H', data, 16)
    for i in range(nscns):
        at = 20 + optsize + 40 * i
        if data[at:at + 8].rstrip(b'\0') == b'.data':
            relptr, = struct.unpack_from('<I', data, at + 24)
            nreloc, = struct.unpack_from('<H', data, at + 32)
            struct.pack_into('<H', data, relptr + 10 * (nreloc - 1) + 8, 0)
    return bytes(data)


def check_empty_howto_rows(d):
    """IMAGE_REL_AMD64_SECTION (10) and IMAGE_REL_AMD64_ABSOLUTE (0) are
    relocation types with empty rows: the image links, as lld-link links
    the object, and the fields both resolve agree."""
    obj = coff_object(d, 'rows.s', EMPTY_ROWS)
    pc.expect('empty rows: the object has a section-index record',
              'IMAGE_REL_AMD64_SECTION' in tt.check([pf.LLVM_READOBJ, '-r', obj]).stdout, True)
    twin = os.path.join(d, 'rows-lld.exe')
    tt.check([pf.LLD_LINK, '/entry:start', '/subsystem:console', '/nodefaultlib', '/debug:symtab', obj,
              '/out:' + twin])
    r, exe = link(d, 'rows', ['-e', 'start', '-b', 'pei-x86-64',
                              pe_wrapped(d, obj, absolute_type_on_last_data_record)])
    if not linked_cleanly('empty rows', r, exe):
        return
    answers = []
    for path in (exe, twin):
        image, nm = Image(path), nm_addresses(path)
        target = nm['start'] + 6 + image.s32(nm['start'] + 2)
        answers.append((target == nm['value'], image.u32(nm['value']),
                        struct.unpack('<Q', image.read(nm['ptr'], 8))[0] == nm['value']))
    pc.expect('empty rows: resolved like lld-link', answers[0], answers[1])
    pc.expect('empty rows: values', answers[0], (True, 42, True))
    pc.expect('empty rows: the absolute record leaves its field',
              struct.unpack('<Q', Image(exe).read(nm_addresses(exe)['none'], 8))[0], 0)


def check_undefined_reference_line(d):
    """An undefined reference from a COFF object with DWARF, linked into an
    ELF program, names the function and the source line llvm-addr2line
    gives for the place."""
    obj = coff_object(d, 'dw.c', 'extern int f(void);\nint g(void) {\n  int x = 1;\n  return f() + x;\n}\n')
    wrapped = pe_wrapped(d, obj)
    main = assemble(d, 'dwmain', '  .globl _start\n_start:\n  call g\n  ret\n')
    relocs = tt.check([pf.LLVM_READOBJ, '-r', obj]).stdout
    place = re.search(r'(0x[0-9A-F]+) IMAGE_REL_AMD64_REL32 f ', relocs)
    pc.expect('undefined reference: the call of f', bool(place), True)
    if not place:
        return
    where = tt.check([LLVM_ADDR2LINE, '-f', '-e', obj, place.group(1)]).stdout.split()
    r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-o', os.path.join(d, 'dw'), main, '-b',
                'pei-x86-64', wrapped])
    pc.expect('undefined reference: message', (r.returncode, r.stderr),
              (1, "%s: %s: in function `%s':\n%s: undefined reference to `f'\n" % (tt.TARQ, wrapped, where[0],
                                                                                  where[1])))


def check_image_inputs(d):
    """A DLL that lld-link made, given as an input, is read as the machine
    its header names: an image of the output's machine links (nothing of it
    is used), one of the other machine is refused as incompatible."""
    src = tt.write_file(d, 'img.c', '__declspec(dllexport) int exported(void) { return 7; }\n')
    dlls = {}
    for machine, triple in (('x64', 'x86_64-pc-windows-msvc'), ('x86', 'i686-pc-windows-msvc')):
        obj = os.path.join(d, 'img-%s.obj' % machine)
        dlls[machine] = os.path.join(d, 'img-%s.dll' % machine)
        tt.check([tt.CLANG, '--target=' + triple, '-c', src, '-o', obj])
        tt.check([pf.LLD_LINK, '/dll', '/noentry', '/machine:' + machine, obj, '/out:' + dlls[machine]])
    for arch, m in MACHINES.items():
        start = assemble(d, 'imgmain-' + arch, '  .text\n  .globl start\nstart:\n  ret\n', triple=m['triple'])
        for machine, dll in dlls.items():
            row = 'image input: %s DLL into a %s link' % (machine, m['oformat'])
            r, exe = link(d, 'img-%s-%s' % (arch, machine), ['-e', 'start', start, dll], emulation=m['emulation'],
                          oformat=m['oformat'])
            if (machine == 'x64') == (arch == 'x86-64'):
                linked_cleanly(row, r, exe)
            else:
                pc.expect(row, (r.returncode, 'is incompatible with' in r.stderr, os.path.exists(exe)),
                          (1, True, False))


def rsrc_tree(res, rva):
    """The bytes of one resource tree {type: {name: {language: data}}} (IDs
    only) whose data are placed at image-relative address rva + offset."""
    ntables = 1 + len(res) + sum(len(names) for names in res.values())
    nleaves = sum(len(langs) for names in res.values() for langs in names.values())
    nentries = ntables - 1 + nleaves
    leaf_at = 16 * ntables + 8 * nentries
    out = bytearray(leaf_at + 16 * nleaves)
    state = {'table': 0, 'leaf': leaf_at}

    def table(d, depth):
        at = state['table']
        state['table'] += 16 + 8 * len(d)
        struct.pack_into('<IIHHHH', out, at, 0, 0, 0, 0, 0, len(d))
        for i, key in enumerate(sorted(d)):
            entry = at + 16 + 8 * i
            if depth < 2:
                struct.pack_into('<II', out, entry, key, 0x80000000 | table(d[key], depth + 1))
                continue
            leaf = state['leaf']
            state['leaf'] += 16
            struct.pack_into('<IIII', out, leaf, rva + len(out), len(d[key]), 0, 0)
            out.extend(d[key] + bytes(-len(d[key]) % 8))
            struct.pack_into('<II', out, entry, key, leaf)
        return at

    table(res, 0)
    return bytes(out)


RSRC_SCRIPT = """SECTIONS {
  . = 0x401000;
  .text : { *(.text) }
  . = ALIGN(0x1000);
  .rsrc : { *(.rsrc) *(.rsrc$*) }
}
"""


def check_resources(d):
    """Each input's ".rsrc" brings one resource tree; the link merges them
    into one sorted tree at the start of the output's ".rsrc". Another
    input section placed in ".rsrc" after the trees is no tree and is left
    out of the merge; two inputs defining one resource fail the link."""
    first = {10: {1: {0x409: b'first'}}, 3: {1: {0x409: b'icon-a'}}}
    second = {10: {2: {0x409: b'second one'}}}
    tree_a = rsrc_tree(first, 0x2000)
    tree_b = rsrc_tree(second, 0x2000 + len(tree_a))
    clash = rsrc_tree({3: {1: {0x409: b'icon-b'}}}, 0x2000 + len(tree_a))
    as_data = lambda b: '  .section .rsrc,"a"\n  .p2align 2\n  .byte ' + ', '.join(str(x) for x in b) + '\n'
    a = assemble(d, 'rsrc-a', "  .text\n  .globl start\nstart:\n  ret\n" + as_data(tree_a))
    b = assemble(d, 'rsrc-b', as_data(tree_b))
    c = assemble(d, 'rsrc-c', as_data(clash))
    other = assemble(d, 'rsrc-other', '  .section ".rsrc$zz","a"\n  .quad -1\n')
    script = tt.write_file(d, 'rsrc.ld', RSRC_SCRIPT)
    r, exe = link(d, 'rsrc', ['-e', 'start', '-T', script, a, b, other])
    if linked_cleanly('resources', r, exe):
        r, tree = readobj(exe, '--coff-resources')
        found = {}
        if tree.kids('Resources'):
            pc.ref_resources(tree.kids('Resources')[0], [], found)
        image = Image(exe)
        got = {key: image.read(IMAGE_BASE + rva, size) for key, (rva, size, _) in found.items()}
        pc.expect('resources: merged tree', got, {(3, 1, 0x409): b'icon-a', (10, 1, 0x409): b'first',
                                                  (10, 2, 0x409): b'second one'})
    r, _ = link(d, 'rsrc-clash', ['-e', 'start', '-T', script, a, c])
    pc.expect('resources: duplicate', (r.returncode, '.rsrc merge failure: duplicate leaf: type: 3 (ICON) name: 1 '
                                                    'lang: 409' in r.stderr), (1, True))


def main():
    with tt.tempdir() as d:
        script = tt.write_file(d, 'pe.ld', SCRIPT)
        made = {arch: check_program(d, arch, m, script) for arch, m in MACHINES.items()}
        check_postscript_rows(d, script, made['x86-64'])
        check_i386(d)
        check_directives(d)
        check_base(d)
        check_wide_absolute(d)
        check_alignment(d)
        check_resources(d)
        check_empty_howto_rows(d)
        check_undefined_reference_line(d)
        check_image_inputs(d)
    pc.finish()


main()
