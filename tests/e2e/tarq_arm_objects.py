"""ARM objects as the object-file library reads them: clang objects for
ARMv7-A (ARM and Thumb), ARMv5TE, ARMv4T and big-endian ARMv7-A, and an
llvm-mc object with a wide range of instruction and data relocations, are
listed by the test dumper (sections, symbols, relocations) and must agree
with llvm-readelf.  The dumper shows symbol values with the Thumb bit
taken out (the back end keeps it as the symbol's branch type), so Thumb
function values are compared without bit 0, and the Thumb ones are
counted to make sure the comparison saw some."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')

SECTION_TYPES = {'NULL': 0, 'PROGBITS': 1, 'SYMTAB': 2, 'STRTAB': 3, 'RELA': 4, 'NOBITS': 8, 'REL': 9,
                 'INIT_ARRAY': 14, 'FINI_ARRAY': 15, 'GROUP': 17, 'LLVM_ADDRSIG': 0x6fff4c03,
                 'ARM_EXIDX': 0x70000001, 'ARM_ATTRIBUTES': 0x70000003, 'NOTE': 7}
SECTION_FLAGS = {'W': 0x1, 'A': 0x2, 'X': 0x4, 'M': 0x10, 'S': 0x20, 'I': 0x40, 'L': 0x80, 'O': 0x100,
                 'G': 0x200, 'T': 0x400, 'C': 0x800, 'E': 0x80000000, 'R': 0x200000}
SYMBOL_TYPES = {'NOTYPE': 0, 'OBJECT': 1, 'FUNC': 2, 'SECTION': 3, 'FILE': 4, 'COMMON': 5, 'TLS': 6}
SYMBOL_BINDS = {'LOCAL': 0, 'GLOBAL': 1, 'WEAK': 2}
# The reference spells types 25 and 26 by their later ABI names; this
# system's table keeps the names R_ARM_GOTPC and R_ARM_GOT32.
NAME_SPELLINGS = {'R_ARM_BASE_PREL': 'R_ARM_GOTPC', 'R_ARM_GOT_BREL': 'R_ARM_GOT32'}

C = r'''
#include <stdio.h>
__thread int tv = 3;
static int counter;
extern int other(int);
extern int weak_one(void) __attribute__((weak));
int g[4] = {1, 2, 3, 4};
const char *names[] = {"zero", "one"};
int f(int x) {
  switch (x) { case 0: return other(1); case 1: return 7; case 2: return g[2];
               case 3: return tv; case 4: return weak_one ? weak_one() : 0; default: return counter++; }
}
long long wide(long long a, long long b) { return a / b + a % b; }
int main(void) { printf("%d %s\n", f(2), names[1]); return (int)wide(7, 2); }
'''

ASM = r'''
    .syntax unified
    .arch armv7-a
    .text
    .arm
    .globl arm_fn
    .type arm_fn, %function
arm_fn:
    bl thumb_fn
    b thumb_fn
    blx thumb_fn
    bleq arm_fn
    movw r0, #:lower16:data
    movt r0, #:upper16:data
    movw r1, #:lower16:data - .
    movt r1, #:upper16:data - .
    ldr r2, =ext
    bx lr
    .thumb
    .globl thumb_fn
    .type thumb_fn, %function
    .thumb_func
thumb_fn:
    bl arm_fn
    blx arm_fn
    b.w ext
    beq.w ext
    movw r0, #:lower16:data
    movt r0, #:upper16:data
    movw r1, #:lower16:data - .
    movt r1, #:upper16:data - .
    bx lr
    .data
data:
    .word arm_fn
    .word thumb_fn
    .word ext - .
    .word ext(GOT_PREL)
    .word ext(TARGET1)
    .word ext(TARGET2)
    .word ext(PREL31)
    .word tls(TLSGD)
    .word tls(TLSLDM)
    .word tls(TLSLDO)
    .word tls(GOTTPOFF)
    .word tls(TPOFF)
    .word ext(GOTOFF)
    .word ext(GOT)
    .word _GLOBAL_OFFSET_TABLE_ - .
    .hword data - .
    .byte data
'''


def reference(path):
    out = tt.check([tt.LLVM_READELF, '-S', '-s', '-r', '--wide', path]).stdout
    sections, symbols, relocs = [], [], []
    lines = out.splitlines()
    reloc_section = None
    for line in lines:
        m = re.match(r"^Relocation section '(.*)' at offset", line)
        if m:
            reloc_section = m.group(1)
            continue
        if reloc_section is not None:
            t = line.split()
            if not t:
                reloc_section = None
            elif re.fullmatch(r'[0-9a-f]{8}', t[0]):
                relocs.append((reloc_section, int(t[0], 16), NAME_SPELLINGS.get(t[2], t[2]), t[4] if len(t) > 4 else '-'))
            continue
        m = re.match(r'^\s*\[\s*(\d+)\] (.*)$', line)
        if m and 'Name' not in line:
            idx, t = int(m.group(1)), m.group(2).split()
            al, inf, lk = int(t[-1]), int(t[-2]), int(t[-3])
            if re.fullmatch(r'[0-9a-f]{2}', t[-4]):
                flags, t = 0, t[:-3]
            else:
                flags = sum(SECTION_FLAGS[c] for c in t[-4])
                t = t[:-4]
            es, size, off, addr = (int(x, 16) for x in t[-1:-5:-1])
            sections.append((idx, ' '.join(t[:-5]) if idx else '', SECTION_TYPES[t[-5]], flags, addr, off, size, es,
                             lk, inf, al))
            continue
        m = re.match(r'^\s*(\d+): ([0-9a-f]+)\s+(\d+) (\S+)\s+(\S+)\s+(\S+)\s+(\S+) ?(.*)$', line)
        if m and int(m.group(1)) > 0:
            symbols.append((int(m.group(1)), int(m.group(2), 16), int(m.group(3)), SYMBOL_TYPES[m.group(4)],
                            SYMBOL_BINDS[m.group(5)], m.group(7), m.group(8)))
    return sections, symbols, sorted(relocs)


def ours(path):
    r = tt.run([DUMP, path])
    assert r.returncode == 0, (path, r.stderr)
    sections, symbols, relocs = [], [], []
    for line in r.stdout.splitlines():
        t = line.split(' ')
        if t[0] == 'S':
            sections.append((int(t[1]), t[2], int(t[3]), int(t[4], 16), int(t[5], 16), int(t[6], 16), int(t[7], 16),
                             int(t[8], 16), int(t[9]), int(t[10]), int(t[11])))
        elif t[0] == 'Y':
            symbols.append((int(t[1]), int(t[2], 16), int(t[3]), int(t[4]), int(t[5]), t[7], ' '.join(t[8:])))
        elif t[0] == 'R':
            relocs.append((t[1], int(t[2], 16), t[3], t[4]))
    return sections, symbols, sorted(relocs)


def build(d):
    src = tt.write_file(d, 'a.c', C)
    asm = tt.write_file(d, 'r.s', ASM)
    cases = []
    for name, flags in (('armv7-a ARM', ['--target=armv7a-linux-gnueabihf', '-marm']),
                        ('armv7-a Thumb', ['--target=armv7a-linux-gnueabihf', '-mthumb']),
                        ('armv7-a Thumb, function sections', ['--target=armv7a-linux-gnueabihf', '-mthumb',
                                                              '-ffunction-sections', '-fdata-sections']),
                        ('armv5te', ['--target=armv5te-linux-gnueabi']),
                        ('armv4t Thumb', ['--target=armv4t-linux-gnueabi', '-mthumb']),
                        ('big-endian armv7-a', ['--target=armebv7a-linux-gnueabihf'])):
        obj = os.path.join(d, re.sub(r'\W+', '_', name) + '.o')
        tt.check([tt.CLANG, '-O1', '-c', src, '-o', obj] + flags)
        cases.append((name, obj))
    obj = os.path.join(d, 'relocs.o')
    tt.check([tt.LLVM_MC, '-triple=armv7a-linux-gnueabihf', '-filetype=obj', '-o', obj, asm])
    cases.append(('instruction and data relocations', obj))
    return cases


failures = []
thumb_functions = 0
with tt.tempdir() as d:
    for name, obj in build(d):
        want = reference(obj)
        got = ours(obj)
        # Thumb functions: the reference shows the value with bit 0 set.
        fixed = []
        for s in want[1]:
            if s[3] == 2 and s[1] & 1:
                thumb_functions += 1
                s = (s[0], s[1] & ~1) + s[2:]
            fixed.append(s)
        want = (want[0], fixed, want[2])
        if not want[2]:
            failures.append('%s: the reference listed no relocations' % name)
        for part, w, g in zip(('sections', 'symbols', 'relocations'), want, got):
            if w != g:
                failures.append('%s: %s differ\n  ours only: %s\n  reference only: %s'
                                % (name, part, [x for x in g if x not in w][:6], [x for x in w if x not in g][:6]))
if thumb_functions < 3:
    failures.append('only %d Thumb function symbols were compared' % thumb_functions)
if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm objects ok')
