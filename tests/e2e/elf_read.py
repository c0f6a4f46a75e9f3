"""The ELF reader against the reference reader: objects made by clang and
llvm-mc (function sections, C++ COMDAT groups, compressed debug sections in
the gABI and the .zdebug layouts, a BTI property note, big-endian and ILP32
objects, every instruction relocation) are listed by the test dumper, which
reads them through the object-file library, and the listing must equal what
llvm-readelf -S -s -r -g says once both are brought to one form."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')

SECTION_TYPES = {
    'NULL': 0, 'PROGBITS': 1, 'SYMTAB': 2, 'STRTAB': 3, 'RELA': 4, 'HASH': 5, 'DYNAMIC': 6, 'NOTE': 7,
    'NOBITS': 8, 'REL': 9, 'DYNSYM': 11, 'INIT_ARRAY': 14, 'FINI_ARRAY': 15, 'PREINIT_ARRAY': 16,
    'GROUP': 17, 'SYMTAB_SHNDX': 18, 'LLVM_ADDRSIG': 0x6fff4c03, 'AARCH64_ATTRIBUTES': 0x70000003,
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
            i += 2
            while i < len(lines) and lines[i].strip():
                t = lines[i].split()
                off, typ = int(t[0], 16), t[2]
                if len(t) == 4:      # no symbol: the addend alone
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


CPP = r'''
extern "C" int printf(const char *, ...);
template <class T> T twice(T x) { return x + x; }
struct S { virtual int v() { return 7; } };
inline int shared_counter() { static int n; return ++n; }
int g = 5;
__thread int tv = 3;
static int s;
int use(int y) { S o; s += y; printf("%d\n", twice(y) + g + tv + o.v() + shared_counter()); return twice<long>(y); }
'''
C = 'int counter; extern int ext; int f(int x) { return x + counter + ext; }\n'
ASM = '''
    .text
    .globl f
f:  b target
    bl target
    b.eq target
    cbz x0, target
    tbz x0, #3, target
    adr x0, target
    adrp x0, data
    add x0, x0, :lo12:data
    ldrb w0, [x0, :lo12:data]
    ldrh w0, [x0, :lo12:data]
    ldr w0, [x0, :lo12:data]
    ldr x0, [x0, :lo12:data]
    ldr q0, [x0, :lo12:data]
    ldr x0, target
    movz x0, #:abs_g0:data
    movk x0, #:abs_g0_nc:data
    movz x0, #:abs_g1:data
    movk x0, #:abs_g1_nc:data
    movz x0, #:abs_g2:data
    movk x0, #:abs_g2_nc:data
    movz x0, #:abs_g3:data
    movz x0, #:abs_g0_s:data
    movz x0, #:abs_g1_s:data
    movz x0, #:abs_g2_s:data
    movz x0, #:prel_g0:data
    movk x0, #:prel_g0_nc:data
    movz x0, #:prel_g1:data
    movz x0, #:prel_g2:data
    movz x0, #:prel_g3:data
    adrp x0, :got:data
    ldr x0, [x0, :got_lo12:data]
    ldr x0, :got:data
    adrp x0, :gottprel:tls
    ldr x0, [x0, :gottprel_lo12:tls]
    add x0, x0, :tprel_hi12:tls
    add x0, x0, :tprel_lo12_nc:tls
    movz x0, #:tprel_g2:tls
    movk x0, #:tprel_g1_nc:tls
    adrp x0, :tlsdesc:tls
    ldr x1, [x0, :tlsdesc_lo12:tls]
    add x0, x0, :tlsdesc_lo12:tls
    .tlsdesccall tls
    blr x1
    add x0, x0, :dtprel_hi12:tls
    add x0, x0, :dtprel_lo12_nc:tls
    movz x0, #:dtprel_g1:tls
target:
    ret
    .data
data:
    .xword target + 8
    .word target - .
    .hword data - . + 2
    .xword f - . - 16
    .word data
'''

ASM_ILP32 = '''
    .text
f:  b target
    bl target
    b.eq target
    tbz x0, #3, target
    adr x0, target
    adrp x0, data
    add x0, x0, :lo12:data
    ldr w0, [x0, :lo12:data]
    ldr x0, [x0, :lo12:data]
    movz x0, #:abs_g0:data
    movz x0, #:abs_g1:data
    movz x0, #:prel_g0:data
    adrp x0, :got:data
    ldr w0, [x0, :got_lo12:data]
    ldr w0, :got:data
    adrp x0, :gottprel:tls
    ldr w0, [x0, :gottprel_lo12:tls]
    add x0, x0, :tprel_hi12:tls
    add x0, x0, :tprel_lo12_nc:tls
    adrp x0, :tlsdesc:tls
    ldr w1, [x0, :tlsdesc_lo12:tls]
    add x0, x0, :tlsdesc_lo12:tls
    .tlsdesccall tls
    blr x1
target:
    ret
    .data
data:
    .word target + 8
    .word target - .
    .hword data - . + 2
'''


def build_inputs(d):
    def clang(name, src, ext, *flags):
        # One source file per text, so that objects made from the same text
        # name the same file in their debugging information.
        path = os.path.join(d, 'src%d%s' % (abs(hash(src)), ext))
        with open(path, 'w') as f:
            f.write(src)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '-c', path, '-o', obj] + list(flags))
        return obj

    def mc(name, src, *flags):
        path = os.path.join(d, name + '.s')
        with open(path, 'w') as f:
            f.write(src)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-o', obj, path] + list(flags))
        return obj

    lp64 = '--target=aarch64-linux-gnu'
    cases = [
        ('function sections and COMDAT groups', clang('cpp', CPP, '.cc', lp64, '-O0', '-ffunction-sections')),
        ('C with debug info', clang('debug', C, '.c', lp64, '-g', '-O1')),
        ('compressed debug sections, gABI layout', clang('gz', C, '.c', lp64, '-g', '-O1', '-gz=zlib')),
        ('BTI property note', clang('bti', C, '.c', lp64, '-O1', '-mbranch-protection=standard')),
        ('big-endian', clang('be', CPP, '.cc', '--target=aarch64_be-linux-gnu', '-O1', '-ffunction-sections')),
        ('every instruction relocation', mc('relocs', ASM, '-triple=aarch64-linux-gnu', '-mattr=+v8.6a')),
        ('ILP32', mc('ilp32', ASM_ILP32, '-triple=aarch64-linux-gnu_ilp32')),
    ]
    # The old layout of compressed debug sections: the assembler still makes
    # it; the same assembly without compression is its plain twin.
    s_path = os.path.join(d, 'zdebug.s')
    tt.check([tt.CLANG, lp64, '-S', '-g', '-O1', '-o', s_path, '-x', 'c', '-'], input=C)
    cases.append(('compressed debug sections, .zdebug layout',
                  mc('zdebug', open(s_path).read(), '-triple=aarch64-linux-gnu', '--compress-debug-sections=zlib-gnu')))
    mc('zdebug_plain', open(s_path).read(), '-triple=aarch64-linux-gnu')
    # A static program: section addresses, program headers and symbol values
    # of a linked file.
    prog = clang('prog', 'int main(void) { return 0; }\n', '.c', lp64, '-O1')
    tt.static_link_ref([prog], os.path.join(d, 'prog'))
    cases.append(('static program', os.path.join(d, 'prog')))
    return cases


failures = []
with tt.tempdir() as d:
    for name, obj in build_inputs(d):
        want = reference(obj)
        got = ours(obj)
        if name == 'static program':
            # The relocations of a program are its dynamic relocations, read
            # through the dynamic symbol table rather than listed per section.
            want = want[:2] + ([],) + want[3:]
        for part, w, g in zip(('sections', 'symbols', 'relocations', 'groups'), want, got):
            if w != g:
                extra = [x for x in g if x not in w][:5]
                missing = [x for x in w if x not in g][:5]
                failures.append('%s: %s differ\n  ours only: %s\n  reference only: %s' % (name, part, extra, missing))
        if name == 'function sections and COMDAT groups':
            assert len(got[3]) >= 2, 'expected COMDAT groups in the C++ object'
        if name.startswith('compressed'):
            assert any(s[3] & 0x800 or s[1].startswith('.zdebug') for s in got[0]), name

    # Compressed debug sections read back decompressed equal the plain ones.
    def debug_contents(obj):
        lines = tt.check([DUMP, '--contents', obj]).stdout.splitlines()
        return sorted(l.replace('.zdebug_', '.debug_') for l in lines if '.debug_' in l or '.zdebug_' in l)
    for name, twin in (('gz', 'debug'), ('zdebug', 'zdebug_plain')):
        plain = debug_contents(os.path.join(d, twin + '.o'))
        got = debug_contents(os.path.join(d, name + '.o'))
        if got != plain or len(plain) < 5:
            failures.append('%s: decompressed debug sections differ\n  %s\n  %s' % (name, got, plain))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('elf read ok')
