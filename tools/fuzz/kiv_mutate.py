#!/usr/bin/python3
"""Mutation fuzzer for the assembler kiv.

Takes seed sources (assembly made by the compiler from the C and C++ corpus
in tests/fixtures/kiv/corpus, the .s files under tests/fixtures/kiv and
examples/, and the directive snippets below), mutates them, and runs each
mutant through kiv with a time limit.  A mutant is kept when kiv crashes
(a sanitizer report, a signal, an exit status other than 0 or 1), reports
an internal error, or does not finish in time.  Kept mutants go to the
output folder, one per distinct fault (named by the top stack frame of the
report), with kiv's stderr beside them.

Run it against a sanitizer build, for example:

    cmake -S . -B build-f -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLCHAIN_SANITIZE=ON
    cmake --build build-f -j2
    /usr/bin/python3 tools/fuzz/kiv_mutate.py --kiv build-f/kiv --out /tmp/kiv-fuzz \\
        --minutes 30 --jobs 2

With --check-objects an object written without errors is also read by
llvm-readelf and linked by ld.lld -r; their complaints keep the mutant as a
wrong result.  --minimise MUTANT (with the --options it was kept with)
shrinks a kept mutant while it shows the same fault.

Options: --seed N makes a run repeatable; --count N stops after N mutants;
--timeout S is the time a mutant may take (default 20 s; a mutant over it
is run once more before it is kept as a hang).  This is a tool, not a test:
it is not registered with ctest.
"""
import argparse
import hashlib
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from mutate_common import sanitizer_env, sanitizer_key, shrink

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))

COMPILE_OPTIONS = [
    ['-O0'], ['-O2'], ['-O1', '-g'], ['-O2', '-fPIC', '-g'], ['-Os', '-march=armv8.2-a+sve'],
]

# Short sources that reach the directives and operand forms the compiler
# never writes.
SNIPPETS = [
    '.macro m a, b=2, c:vararg\n.byte \\a, \\b\n.ifnb \\c\nm \\c\n.endif\n.endm\nm 1, 2, 3, 4, 5\n',
    # Depth 4: a mutant that copies the recursive call ten times makes 10**depth
    # expansions, which nothing bounds; at depth 10 that is a run of hours.
    '.macro r n\n.if \\n\nr "(\\n-1)"\n.endif\n.endm\nr 4\n',
    '.irp r, x0, x1, x2\nmov \\r, #1\n.endr\n.irpc c, 0123\n.byte \\c\n.endr\n',
    '.rept 3\n.rept 2\nnop\n.endr\n.endr\n',
    '.if 1\n.elseif 2\n.else\n.endif\n.ifdef x\n.endif\n.ifc a,b\n.endif\n.ifeqs "a","b"\n.endif\n',
    '.section .foo,"awx",@progbits\n.pushsection .bar,"a"\n.byte 1\n.popsection\n.previous\n',
    '.section .g,"axG",@progbits,grp,comdat\n.section .m,"aMS",@progbits,1\n.asciz "x"\n',
    'f:\n.cfi_startproc\n.cfi_def_cfa_offset 16\n.cfi_offset x30, -8\n.cfi_remember_state\n'
    '.cfi_restore x30\n.cfi_restore_state\n.cfi_escape 0x2e, 0x10\n.cfi_endproc\n',
    '.file 1 "a.c"\n.file 2 "dir" "b.c" md5 0x0123456789abcdef0123456789abcdef\n'
    '.loc 1 10 3 prologue_end is_stmt 0 discriminator 4\nnop\n.loc 2 1\nret\n',
    '.data\n.uleb128 0, 127, 128, 0xffffffffffffffff\n.sleb128 -1, -64, -65, 0x7fffffffffffffff\n',
    '.data\n.byte 1\n.org 16, 0xaa\n.align 3\n.balign 16, 0x90, 4\n.p2align 4,,7\n',
    '.data\n.fill 3, 4, 0x11223344\n.space 5, 7\n.skip 2\n.zero 3\n.dc.b 1\n.dcb.w 2, 3\n',
    '.data\n.incbin "t.s", 1, 4\n',
    'ldr x0, =0x123456789abcdef\nldr w1, =label\n.ltorg\nlabel:\nldr q0, =0\n.pool\n',
    'fp .req x29\nmov fp, sp\n.unreq fp\nv .req v3\nadd v.4s, v.4s, v.4s\n',
    '.arch armv8.4-a\n.arch_extension sve2\n.cpu cortex-a53+crypto\n.inst 0xd503201f, 0x1234\n',
    'ptrue p0.s\nld1w {z0.s}, p0/z, [x0, x1, lsl #2]\nfmla z0.s, p0/m, z1.s, z2.s\n'
    'whilelo p1.d, x2, x3\nmovprfx z4, z5\nadd z4.d, p0/m, z4.d, z6.d\n',
    '.altmacro\n.macro am x\nLOCAL l\nl: .byte x\n.endm\nam <1>\nam %(2+3)\n.noaltmacro\n',
    '.data\n.float 1.5, -0.0, 3.4e38, 1e-50\n.double 0x1p-1074\n.hword 0xffff\n.octa 1\n',
    '.data\n.ascii "a\\n\\x41\\101\\\\"\n.string "\\u"\n.string16 "ab"\n.string32 "c"\n',
    '.struct 0\nfield1: .space 4\nfield2: .space 8\n.text\nmov x0, #field2\n',
    '.set a, 1\n.equ b, a+1\n.equiv c, b*2\nd = c << 3\n.eqv e, d\n.lsym l, 7\n.weakref w, a\n',
    '.type f, %function\n.size f, .-f\n.symver f, f@@V1\n.hidden f\n.protected g\n.internal h\n',
    '.comm c, 8, 8\n.lcomm l, 4\n.tls_common t, 4, 4\n.local q\n.global g\n.weak w\n',
    'adrp x0, :got:sym\nldr x0, [x0, :got_lo12:sym]\nadd x1, x1, :tprel_lo12_nc:t\n'
    'movz x2, #:abs_g1:sym\nbl sym\nb.eq 1f\n1:\ncbz x0, 1b\ntbz w0, #3, 1b\n',
    '.reloc ., R_AARCH64_NONE, x\n.reloc 4, OLIB_RELOC_64, y\n.dc.a z\n',
    '.macro outer\n.macro inner\n.byte 1\n.endm\ninner\n.purgem inner\n.endm\nouter\n',
    '.print "x"\n.warning "w"\n.title "t"\n.sbttl "s"\n.eject\n.list\n.nolist\n.psize 10, 20\n',
    '.include "t.s"\n',
    '.stabs "x",100,0,0,0\n.stabn 68,0,1,0\n.stabd 68,0,2\n',
    '.gnu_attribute 4, 1\n.ident "id"\n.version "v"\n.section .note.GNU-stack,"",%progbits\n',
    '.variant_pcs f\nf: ret\n.cfi_sections .debug_frame\n.cfi_startproc\n.cfi_b_key_frame\n'
    '.cfi_negate_ra_state\n.cfi_endproc\n',
    'mrs x0, midr_el1\nmsr daifset, #2\nsys #0, c7, c5, #0\ndmb ish\nisb\nhint #34\n',
    'ld4 {v0.8b-v3.8b}, [x0], #32\nst1 {v0.s}[1], [x1]\ntbl v0.16b, {v1.16b, v2.16b}, v3.16b\n'
    'fmov d0, #1.0\nmovi v0.2d, #0xff00ff00ff00ff00\n',
    '.exitm\n.endm\n.endr\n.endif\n.else\n.purgem nothing\n',
    '.irp x\n.byte 1\n.endr\n.rept 0\n.endr\n.rept -1\n.endr\n',
    '.if 1\n.macro z\n.endif\n.endm\n',
    '.data\n.nops 8\n.nops 8, 4\n.dc.d 1.0\n.dcb.x 1, 0\n.ds.p 1\n',
    '.section .x,"a",@nobits\n.section .y,"a",%note\n.section .z,"a",@init_array\n',
    '.macro m args:req\n.endm\nm\n.macro n a,a\n.endm\n',
    'a = b\nb = a\n.quad a\n',
    '.offset 4\nx: .space 4\n.text\n',
    '.line 5\n.appline 6\n.linefile 7 "f.c"\n# 9 "g.c" 2\n',
    '.data\nx: .byte 1\n.org x + 8\n.balignw 8, 0x1234\n.balignl 16, 0x12345678, 12\n.p2alignw 3\n',
    'l1: b l2\n.space 0x100\nl2: cbz x0, l1\nadr x1, l1 + 4\nldr w2, l2\n.word l2 - l1\n',
    '.section .a,"ao",@progbits,.text\n.section .b,"aG",@progbits,g,comdat\n'
    '.section .c,"aw",@progbits\n.section .tbss,"awT",@nobits\n.zero 8\n',
    '.irp r, 0, 1, 2\n.irpc d, ab\nmov x\\r, #\\r\n.endr\n.endr\n.macro m2 x:vararg\n.print "\\x"\n.endm\n'
    'm2 a, b c, "d e"\n',
    '.set n, 3\n.rept n\n.set n, n - 1\n.byte n\n.endr\n.if n == 0\n.print "zero"\n.endif\n',
    'ld1 {v0.16b, v1.16b}, [x0], x2\nst4 {v0.s - v3.s}[3], [x1], #16\nld1r {v2.4s}, [x3]\n'
    'mov v0.s[1], w1\nins v1.d[1], v2.d[0]\ndup v3.8h, v4.h[7]\nsqrshrn2 v5.16b, v6.8h, #8\n',
    'ld1b {z0.b}, p0/z, [x0, #-8, mul vl]\nst1d {z1.d}, p1, [x1, z2.d, lsl #3]\n'
    'prfb pldl1keep, p0, [x0, #31, mul vl]\nindex z0.s, #-16, #15\ncntd x0, all, mul #16\n'
    'dup z1.b, z2.b[63]\nfcpy z3.h, p2/m, #31.0\nand z4.d, z4.d, #0xff00ff00ff00ff00\n',
    'ubfx x0, x1, #63, #1\nbfi w2, w3, #31, #1\nextr x4, x5, x6, #63\nmovk x7, #0xffff, lsl #48\n'
    'ccmp x8, #31, #15, ne\ntbnz x9, #63, .\nadds x10, sp, #4095, lsl #12\nand w11, w12, #0x55555555\n',
    '.equ big, 0xffffffffffffffff\n.quad big, -big, big + 1\n.8byte big\n.4byte big >> 32\n'
    '.2byte -32768\n.dc.w 65535\n.sleb128 big\n.uleb128 -big\n',
]

DIRECTIVES = ('.macro .endm .irp .irpc .rept .endr .if .ifdef .ifc .ifeqs .else .elseif .endif '
              '.section .pushsection .popsection .previous .subsection .text .data .bss .cfi_startproc '
              '.cfi_endproc .cfi_def_cfa .cfi_offset .cfi_escape .cfi_remember_state .cfi_restore_state '
              '.loc .file .uleb128 .sleb128 .org .align .balign .p2align .fill .space .skip .incbin '
              '.ltorg .pool .req .unreq .arch .arch_extension .cpu .inst .byte .hword .word .quad .octa '
              '.ascii .asciz .string .float .double .set .equ .equiv .comm .lcomm .local .global .weak '
              '.type .size .symver .reloc .struct .offset .include .print .error .warning .exitm '
              '.purgem .altmacro .noaltmacro .stabs .stabn .stabd .tls_common .gnu_attribute .ident '
              '.variant_pcs .nops .dc.a .dcb.b .ds.l .end .abort .err .fail .title .psize .list '
              '.nolist .weakref .lsym .eqv .linefile .loc_mark_labels .cfi_sections .cfi_lsda '
              '.cfi_personality .cfi_val_encoded_addr .cfi_label .cfi_fde_data .string16 .dc.d').split()

IDENTIFIERS = ['x0', 'w1', 'sp', 'xzr', 'v0.16b', 'z0.d', 'p0/z', 'q3', 'd1', 'label', '1f', '1b',
               '.', 'und', '\\@', '\\()', ':lo12:x', ':got:x', 'lsl #63', '[x0, #-1]!', '{v0.4s-v3.4s}',
               'fp', 'lr', 'nzcv', 'mul vl', '#:abs_g3:x', 'L0\x02', '$d', '$x']

BOUNDARY_NUMBERS = ['0', '-1', '1', '2147483648', '-2147483648', '4294967295', '4294967296',
                    '9223372036854775808', '-9223372036854775808', '18446744073709551615',
                    '18446744073709551616', '0x7fffffffffffffff', '0xffffffffffffffff',
                    '0x10000000000000000', '1' * 60, '9' * 400, '0b' + '1' * 70, '0' * 50 + '7',
                    '0e1e400', '0f-1e-400', '0x', '0b', '1.5e308', '0x8000000000000000']

NOISE = ['"', "'", '\\', '(', ')', '[', ']', '{', '}', '\0', '\xff', '\x80', '\u00e9', '\n', ';',
         '#', '//', '/*', '*/', ':', ',', '@', '%', '\\\n', '"\\', '\t', '\r', '\x1a', '<', '>', '!',
         '\\x', '\\0', '\\u', "'\\", '$', '&&', '||', '<<', '>>', '^', '~']

NUMBER_RE = re.compile(r'-?(?:0x[0-9a-fA-F]+|\d+)')
IDENT_RE = re.compile(r'\.?[A-Za-z_][A-Za-z0-9_.$]*')


def compile_seeds(cache):
    """Assembly made by the compiler from the C/C++ corpus, cached in `cache`."""
    clang = shutil.which('clang-14') or shutil.which('clang')
    out = []
    sources = [os.path.join(ROOT, 'tests', 'fixtures', 'kiv', 'corpus', n)
               for n in sorted(os.listdir(os.path.join(ROOT, 'tests', 'fixtures', 'kiv', 'corpus')))]
    sources += [os.path.join(ROOT, 'examples', n) for n in sorted(os.listdir(os.path.join(ROOT, 'examples')))
                if n.endswith(('.c', '.cc'))]
    os.makedirs(cache, exist_ok=True)
    for src in sources:
        if not src.endswith(('.c', '.cc', '.cpp')):
            continue
        for i, opts in enumerate(COMPILE_OPTIONS):
            target = os.path.join(cache, '%s.%d.s' % (os.path.basename(src), i))
            if not os.path.exists(target) and clang:
                r = subprocess.run([clang, '--target=aarch64-linux-gnu', '-S', '-fno-addrsig', '-o', target,
                                    src] + opts, capture_output=True)
                if r.returncode != 0:
                    continue
            if os.path.exists(target):
                out.append(target)
    return out


def load_seeds(cache):
    paths = compile_seeds(cache)
    for base in (os.path.join(ROOT, 'tests', 'fixtures', 'kiv'), os.path.join(ROOT, 'examples')):
        for dirpath, _, names in os.walk(base):
            paths += [os.path.join(dirpath, n) for n in sorted(names) if n.endswith('.s')]
    seeds = []
    for p in paths:
        with open(p, 'rb') as f:
            seeds.append(f.read().decode('latin-1'))
    return seeds + SNIPPETS


# Mutations.  Each takes (rng, text, seeds) and returns the new text.

def flip_bytes(rng, text, seeds):
    b = bytearray(text.encode('latin-1', 'replace'))
    for _ in range(rng.randint(1, 8)):
        if b:
            i = rng.randrange(len(b))
            b[i] ^= 1 << rng.randrange(8)
    return b.decode('latin-1')


def lines_of(text):
    return text.split('\n')


def delete_lines(rng, text, seeds):
    ls = lines_of(text)
    for _ in range(rng.randint(1, 4)):
        if len(ls) > 1:
            i = rng.randrange(len(ls))
            del ls[i:i + rng.randint(1, 3)]
    return '\n'.join(ls)


def duplicate_lines(rng, text, seeds):
    ls = lines_of(text)
    i = rng.randrange(len(ls))
    chunk = ls[i:i + rng.randint(1, 5)]
    j = rng.randrange(len(ls) + 1)
    ls[j:j] = chunk * rng.choice([1, 1, 2, 10])
    return '\n'.join(ls)


def swap_lines(rng, text, seeds):
    ls = lines_of(text)
    for _ in range(rng.randint(1, 3)):
        i, j = rng.randrange(len(ls)), rng.randrange(len(ls))
        ls[i], ls[j] = ls[j], ls[i]
    return '\n'.join(ls)


def splice(rng, text, seeds):
    other = lines_of(rng.choice(seeds))
    ls = lines_of(text)
    i = rng.randrange(len(other))
    chunk = other[i:i + rng.randint(1, 12)]
    j = rng.randrange(len(ls) + 1)
    ls[j:j] = chunk
    return '\n'.join(ls)


def replace_matches(rng, text, pattern, choose):
    """Replaces one to three matches of `pattern`, each by choose(matches)."""
    for _ in range(rng.randint(1, 3)):
        spots = list(pattern.finditer(text))
        if not spots:
            break
        m = rng.choice(spots)
        text = text[:m.start()] + choose(spots) + text[m.end():]
    return text


def boundary_number(rng, text, seeds):
    return replace_matches(rng, text, NUMBER_RE, lambda spots: rng.choice(BOUNDARY_NUMBERS))


def replace_identifier(rng, text, seeds):
    return replace_matches(rng, text, IDENT_RE, lambda spots: rng.choice(
        [rng.choice(DIRECTIVES), rng.choice(IDENTIFIERS), rng.choice(spots).group(0)]))


def insert_noise(rng, text, seeds):
    for _ in range(rng.randint(1, 5)):
        i = rng.randrange(len(text) + 1)
        text = text[:i] + rng.choice(NOISE) + text[i:]
    return text


def truncate(rng, text, seeds):
    return text[:rng.randrange(len(text) + 1)]


def insert_directive_line(rng, text, seeds):
    ls = lines_of(text)
    d = rng.choice(DIRECTIVES)
    args = ', '.join(rng.choice(BOUNDARY_NUMBERS + IDENTIFIERS + ['"s"', '', '@progbits', '"aw"'])
                     for _ in range(rng.randint(0, 4)))
    ls.insert(rng.randrange(len(ls) + 1), '%s %s' % (d, args))
    return '\n'.join(ls)


def deep_nesting(rng, text, seeds):
    n = rng.choice([50, 200, 1000, 5000])
    kind = rng.randrange(6)
    if kind == 0:
        inner = 'x = ' + '(' * n + '1' + ')' * n
    elif kind == 1:
        inner = '.if 1\n' * n + 'nop\n' + '.endif\n' * n
    elif kind == 2:
        inner = '.rept 1\n' * n + 'nop\n' + '.endr\n' * n
    elif kind == 3:
        inner = ''.join('.macro m%d\nm%d\n.endm\n' % (i, i + 1) for i in range(n)) + 'm0\n'
    elif kind == 4:
        inner = '.macro rec\nrec\n.endm\nrec\n'
    else:
        inner = '.pushsection .s\n' * n + '.popsection\n' * n
    ls = lines_of(text)
    ls.insert(rng.randrange(len(ls) + 1), inner)
    return '\n'.join(ls)


MUTATIONS = [flip_bytes, delete_lines, duplicate_lines, swap_lines, splice, boundary_number,
             replace_identifier, replace_identifier, insert_noise, truncate, insert_directive_line,
             insert_directive_line, deep_nesting]


def mutate(rng, seeds):
    # Half the mutants start from a directive snippet: they are few among
    # the seeds but reach the most code per byte.
    text = rng.choice(SNIPPETS if rng.random() < 0.5 else seeds)
    # Small mutants are faster to run and to read: cut large seeds to a window.
    ls = lines_of(text)
    if len(ls) > 200 and rng.random() < 0.95:
        i = rng.randrange(len(ls))
        text = '\n'.join(ls[i:i + rng.randint(20, 200)])
    applied = []
    for _ in range(rng.choice([1, 1, 2, 3, 5])):
        m = rng.choice(MUTATIONS)
        text = m(rng, text, seeds)
        applied.append(m.__name__)
    return text, applied


EXTRA_OPTIONS = [[], [], [], ['-g'], ['--gdwarf-5'], ['-al'], ['-alhns'], ['-L'], ['--gstabs'],
                 ['-EB'], ['--compress-debug-sections=zlib'], ['--alternate'], ['-mabi=ilp32'],
                 ['--sectname-subst'], ['-march=armv8.6-a+sve2+bf16+i8mm+memtag+tme']]


# A repeat count this large asks for work that takes long by itself.
BIG_REPEAT_RE = re.compile(r'^\s*\.(rept|rep)\s+-?(0x[0-9a-fA-F]{6,}|\d{7,})', re.M)


def fault_key(returncode, stderr, hung, text=''):
    """A short name for the fault a run shows, or None when it shows none."""
    if hung:
        return 'hang-big-repeat' if BIG_REPEAT_RE.search(text) else 'hang'
    key = sanitizer_key(stderr, ['kiv', 'olib', 'opcodes', 'support'])
    if key:
        return key
    if 'Internal error' in stderr:
        m = re.search(r'Internal error[^\n]*', stderr)
        return 'internal-' + re.sub(r'[^A-Za-z0-9]+', '_', m.group(0))[:80]
    if returncode not in (0, 1):
        return 'status-%d' % returncode
    m = re.search(r'^object check: (.*)$', stderr, re.M)
    if m:
        words = re.sub(r'[^A-Za-z ]+', ' ', re.sub(r'\S*/\S*', '', m.group(1))).split()
        return 'object-' + '_'.join(words[:6])
    return None


def check_object(path, options):
    """Complaints of the reference reader and linker about an object kiv
    wrote without errors: such an object is a wrong result, unless the
    reference assembler's object of the same source draws the same
    complaint (the source asked for it: bytes after the last NUL of a
    section of strings)."""
    complaints = object_complaints(path, options)
    if complaints:
        ref = os.path.join(os.path.dirname(path), 'ref.o')
        triple = 'aarch64_be' if '-EB' in options else 'aarch64'
        r = subprocess.run(['llvm-mc', '-triple=' + triple, '-filetype=obj', '-o', ref, path[:-2] + '.s'],
                           capture_output=True)
        if r.returncode == 0:
            theirs = {c.replace(ref, path) for c in object_complaints(ref, options)}
            complaints = [c for c in complaints if c not in theirs]
    return complaints


def object_complaints(path, options):
    complaints = []
    checks = [['llvm-readelf', '-a', '--elf-output-style=GNU', path]]
    if '-mabi=ilp32' in options:
        # The reference tools have no ILP32: the reader does not apply its
        # relocations for the unwind dump, and the linker takes none.
        checks = [['llvm-readelf', '-h', '-l', '-S', '-r', '-s', '-n', '-V', '-g', '-d', '--elf-output-style=GNU',
                   path]]
    else:
        checks.append(['ld.lld', '-r', '-o', os.devnull, path])
    for cmd in checks:
        r = subprocess.run(cmd, capture_output=True, text=True, errors='replace')
        complaints += [line for line in r.stderr.splitlines() if line.strip()]
        if r.returncode and not r.stderr.strip():
            complaints.append('%s failed' % cmd[0])
    return complaints


def run_kiv(kiv, text, options, timeout, check=False):
    with tempfile.TemporaryDirectory(prefix='kivfz') as d:
        with open(os.path.join(d, 't.s'), 'wb') as f:
            f.write(text.encode('latin-1', 'replace'))
        env = sanitizer_env(os.environ)
        try:
            r = subprocess.run([kiv] + options + ['-o', 't.o', 't.s'], cwd=d, capture_output=True,
                               timeout=timeout, env=env, stdin=subprocess.DEVNULL)
            err = r.stderr.decode('latin-1')
            obj = os.path.join(d, 't.o')
            if check and r.returncode == 0 and os.path.exists(obj):
                err += ''.join('object check: %s\n' % c for c in check_object(obj, options))
            return r.returncode, err, False
        except subprocess.TimeoutExpired:
            return None, '', True


def minimise(kiv, path, options, timeout, check):
    """Drops lines, then characters, from the mutant at `path` while kiv still
    shows the same fault, and writes the result beside it as .min.s."""
    with open(path, 'rb') as f:
        text = f.read().decode('latin-1')
    code, err, hung = run_kiv(kiv, text, options, timeout, check)
    key = fault_key(code, err, hung, text)
    if key is None:
        print('no fault with these options')
        return
    same = lambda t: fault_key(*run_kiv(kiv, t, options, timeout, check), t) == key
    for unit in ('\n', ''):
        if not unit and len(text) > 2000:  # characters of a long text take too many runs
            break
        parts = text.split('\n') if unit else list(text)
        text = unit.join(shrink(parts, lambda trial: same(unit.join(trial))))
    out = path[:-2] + '.min.s' if path.endswith('.s') else path + '.min.s'
    with open(out, 'wb') as f:
        f.write(text.encode('latin-1'))
    print('%s: %d bytes, %s' % (out, len(text), key))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--kiv', default=os.path.join(ROOT, 'build-test', 'kiv'))
    ap.add_argument('--out', default='/tmp/kiv-fuzz')
    ap.add_argument('--minutes', type=float, default=10)
    ap.add_argument('--count', type=int, default=0)
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--timeout', type=float, default=20)
    ap.add_argument('--seed', type=int, default=None)
    ap.add_argument('--check-objects', action='store_true',
                    help='also keep objects written without errors that the reference reader or linker refuses')
    ap.add_argument('--minimise', metavar='MUTANT', help='shrink a kept mutant instead of fuzzing')
    ap.add_argument('--options', default='', help='kiv options for --minimise, space separated')
    args = ap.parse_args()
    args.kiv = os.path.abspath(args.kiv)
    if args.minimise:
        return minimise(args.kiv, args.minimise, args.options.split(), args.timeout, args.check_objects)

    os.makedirs(args.out, exist_ok=True)
    seeds = load_seeds(os.path.join(args.out, 'seeds'))
    base_seed = args.seed if args.seed is not None else int(time.time())
    print('%d seeds, random seed %d' % (len(seeds), base_seed), flush=True)
    seen = set(n.split('.')[0] for n in os.listdir(args.out))
    deadline = time.time() + args.minutes * 60
    stats = {'run': 0, 'kept': 0}

    def one(index):
        rng = random.Random(base_seed * 1000003 + index)
        text, applied = mutate(rng, seeds)
        options = rng.choice(EXTRA_OPTIONS)
        code, err, hung = run_kiv(args.kiv, text, options, args.timeout, args.check_objects)
        if hung and not BIG_REPEAT_RE.search(text):  # confirm on a quieter machine moment
            code, err, hung = run_kiv(args.kiv, text, options, args.timeout * 2)
        return index, text, applied, options, code, err, fault_key(code, err, hung, text)

    index = 0
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        while time.time() < deadline and (not args.count or index < args.count):
            batch = [pool.submit(one, index + i) for i in range(args.jobs * 4)]
            index += len(batch)
            for fut in batch:
                i, text, applied, options, code, err, key = fut.result()
                stats['run'] += 1
                if key is None:
                    continue
                name = re.sub(r'[^A-Za-z0-9_.-]+', '_', key)
                if key == 'hang':  # hangs have no frame to tell them apart
                    name = 'hang-' + hashlib.sha1(text.encode('latin-1', 'replace')).hexdigest()[:8]
                if name in seen:
                    continue
                seen.add(name)
                stats['kept'] += 1
                with open(os.path.join(args.out, name + '.s'), 'wb') as f:
                    f.write(text.encode('latin-1', 'replace'))
                with open(os.path.join(args.out, name + '.txt'), 'w') as f:
                    f.write('options: %s\nmutations: %s\nstatus: %s\n\n%s' % (
                        ' '.join(options), ' '.join(applied), code, err))
                print('new fault %s (mutant %d)' % (name, i), flush=True)
            if stats['run'] % 1000 < args.jobs * 4:
                print('%d mutants run, %d faults kept' % (stats['run'], stats['kept']), flush=True)
    print('done: %d mutants run, %d faults kept' % (stats['run'], stats['kept']))


if __name__ == '__main__':
    sys.exit(main())
