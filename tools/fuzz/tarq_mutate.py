#!/usr/bin/python3
"""Link fuzzer for tarq: mutated objects and archives, linked as a user would.

    tarq_mutate.py TARQ [--seconds N] [--seed S] [--out DIR] [--jobs J] [--count N]

At start it makes a corpus of small valid inputs with the reference tools:
AArch64 (LP64 both byte orders, and ILP32), x86-64, x32, i386 and ARM (both
byte orders) objects from clang and llvm-mc (DWARF 4 and 5, compressed
debug sections, COMDAT groups, TLS, IFUNC, .eh_frame, versioned symbols,
and an object of seldom-seen section types and flags: SHT_RELR,
SHF_LINK_ORDER, SHF_GNU_RETAIN, SHF_EXCLUDE, merged sections, an
OS-specific type), versioned shared libraries, one with packed
relative relocations, and -r outputs from ld.lld, normal and thin archives
from llvm-ar and one of odd members (long names, a member of no
symbols), Intel hex, S-record and Tektronix hex files, and
linker and version scripts.  Each case picks an architecture, an output
kind (executable, -static, -pie, -shared, -r, --gc-sections, --emit-relocs,
-M, --build-id, --whole-archive, an undefined reference whose message reads
the DWARF line table, or a -r link whose output tarq then links again, -r
too), now and then with -z keywords (relro, separate code, page sizes,
text, ...) and --defsym assignments over the inputs' symbols, and
some inputs, mutates one or two of them (fields of the ELF header, the
section and segment tables, symbol tables, relocations, groups, notes,
version and compression headers, DWARF and .eh_frame, archive member
headers, hex records, script tokens and lines; plus bit flips and
truncation; a relocation now and then turned into its machine's NONE type
or a TLS type) and links them under
`ulimit -f`, a timeout and a memory bound (`ulimit -v`, or the sanitizer's
own limits when TARQ is a sanitizer build, which cannot start under
`ulimit -v`).

A finding is a link that shows one of:
  - a signal, or a sanitizer report;
  - "internal error" or "assertion fail" in its output;
  - a linked file (no script in the case) with an empty (NONE) record in
    a dynamic relocation section the link makes, a dynamic relocation range or section that is not
    whole records, or a DT_RELACOUNT/DT_RELCOUNT other than the number of
    RELATIVE records that lead its range (not judged when the link's map
    shows a section of an input's own placed among those records);
  - an error printed with exit status 0: a line of tarq's own diagnostics
    (it starts with the program's name) that is neither a warning nor one
    of the messages after which a link goes on by design (tarq/tarq_notes.def,
    the table tarq takes them from);
  - an output over 64 MiB from inputs under 1 MiB, or a write past
    `ulimit -f`, unless the inputs' section alignments call for that much
    padding or their sections without bytes declare that much (a case
    with a linker script, which may ask for any layout, is not judged so);
  - no end within the timeout (run once more with twice the time first).
Each distinct finding (named by its kind and where it happened) is shrunk
(mutations reverted, bytes of a mutation reverted, inputs and options
dropped, while the link shows the same finding) and saved under --out as a
folder with the inputs, repro.sh (the command), mutations.txt and the
output of the link.  The exit status is 1 when the run found anything.

Cases are numbered and each one's choices come from the seed and its
number alone, so a seed gives the same cases whatever --jobs is; --count
bounds the cases, --seconds the time spent linking (the corpus is made
first).
"""
import argparse
import hashlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

from mutate_common import sanitizer_env, sanitizer_key, shrink

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tests', 'pylib'))
import link_programs as lp  # noqa: E402

MIB = 1 << 20
GIANT_OUTPUT = 64 * MIB    # an output this large ...
SMALL_INPUTS = 1 * MIB     # ... from inputs this small is a finding
FILE_LIMIT_KIB = 256 * 1024  # ulimit -f (bash counts 1 KiB blocks)
MEMORY_LIMIT_KIB = 4 * 1024 * 1024  # ulimit -v, when tarq runs under it
SOURCE_DIRS = ['tarq', 'olib', 'support', 'ctf', 'opcodes']

# The start file defines what the C and C++ files call on each target
# without a C library.
START = '.globl _start, __tls_get_addr\n_start:\n %s use\n %s cxx_use\n%s .-0\n__tls_get_addr:\n%s\n'
AARCH64_START = START % ('bl', 'bl', ' b', ' ret')
X86_START = START % ('call', 'call', ' jmp', ' ret')
ARM_START = START % ('bl', 'bl', ' b', ' bx lr\n.globl __aeabi_read_tp, __aeabi_unwind_cpp_pr0, __aeabi_unwind_cpp_pr1\n'
                     '__aeabi_read_tp:\n__aeabi_unwind_cpp_pr0:\n__aeabi_unwind_cpp_pr1:\n bx lr')
ARCHES = {
    # name: clang triple, emulation, start code, and the assembler's triple
    # where it differs (ILP32: clang writes LP64 assembly, which llvm-mc
    # assembles for ILP32 with its 8-byte words halved; ld.lld links no
    # ILP32, so that target has no shared library or -r output).
    'aarch64': ('aarch64-linux-gnu', 'aarch64linux', AARCH64_START, None),
    'aarch64_be': ('aarch64_be-linux-gnu', 'aarch64linuxb', AARCH64_START, None),
    'aarch64_ilp32': ('aarch64-linux-gnu', 'aarch64linux32', AARCH64_START, 'aarch64-linux-gnu_ilp32'),
    'x86_64': ('x86_64-linux-gnu', 'elf_x86_64', X86_START, None),
    'x32': ('x86_64-linux-gnux32', 'elf32_x86_64', X86_START, None),
    'i386': ('i386-linux-gnu', 'elf_i386', START % ('call', 'call', ' jmp', ' ret\n.globl ___tls_get_addr\n___tls_get_addr:\n ret'),
             None),
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', ARM_START, None),
    'armeb': ('armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', ARM_START, None),
}

C_SOURCE = r'''
struct pair { int a; long b; };
static struct pair table[4] = {{1, 2}, {3, 4}};
__thread int tls_counter = 7;
static __thread int tls_local;
int common_value;
extern int lib_value __attribute__((weak));
static int impl_a(void) { return 1; }
static void *resolve_a(void) { return (void *)impl_a; }
int ifn(void) __attribute__((ifunc("resolve_a")));
const char *names[] = {"alpha", "beta", "alpha"};
int (*fnptr)(void) = ifn;
static int helper(int y) { return table[y & 3].a * 3 + y; }
int use(int y) {
  tls_counter += y;
  tls_local++;
  return helper(y) + common_value + ifn() + fnptr() + names[y & 1][0] + (&lib_value ? lib_value : 0);
}
'''

CXX_SOURCE = r'''
template <class T> T twice(T x) { return x + x; }
inline int counter() { static int n; return ++n; }
struct Base { virtual int f() { return 1; } };
struct Derived : Base { int f() override { return twice(2); } };
extern "C" int cxx_use(int y) { Derived d; Base *b = &d; return twice(y) + counter() + twice<long>(y) + b->f(); }
'''

UNDEF_SOURCE = r'''
extern int missing_function(int);
int calls_missing(int x) {
  int y = x * 2;
  return missing_function(y) + 1;
}
'''

VERSIONED_ASM = '''
.text
.globl vfunc_v1, vfunc_v2, lib_value
.type vfunc_v1, %function
.type vfunc_v2, %function
vfunc_v1: nop
vfunc_v2: nop
.symver vfunc_v1, vfunc@V1
.symver vfunc_v2, vfunc@@V2
.data
.type lib_value, %object
.size lib_value, 4
lib_value: .long 5
'''

VERSION_SCRIPT = 'V1 { global: vfunc; lib_value; local: *; };\nV2 { global: vfunc; } V1;\n'

# Sections and symbols the compilers seldom write: a COMDAT group, a
# SHF_LINK_ORDER section, SHF_GNU_RETAIN and SHF_EXCLUDE, merged strings
# and constants, SHT_RELR and an OS-specific section type in an object
# (an unknown processor-specific type refuses the whole object; mutations
# reach those), init and fini arrays with a priority,
# __start_/__stop_ bounds (an init array names them too: the bounds of a
# section garbage collection took stop the link), TLS data and bss, a note, an absolute, a weak
# undefined, a hidden and a common symbol, and an indirect function taken
# as data.  %(ptr)s is the directive of a pointer-sized word.
ODD_ASM = """
.section .text.odd,"axG",%%progbits,odd_group,comdat
.globl odd_fn
.type odd_fn, %%function
odd_fn:
 nop
 nop
.size odd_fn, .-odd_fn
.section odd_ordered,"ao",%%progbits,.text.odd
.long 0
.section .text.odd_ifunc,"ax",%%progbits
.globl odd_ifunc
.type odd_ifunc, %%gnu_indirect_function
odd_ifunc:
 nop
.section .rodata.odd_str,"aMS",%%progbits,1
.asciz "odd string"
.asciz "string"
.section .rodata.odd_cst,"aM",%%progbits,4
.long 7
.long 9
.section .relr.odd,"a",%%19
%(ptr)s 0
.section .odd_os_type,"aw",%%0x6fffff00
.long 1
.section .data.odd_retain,"awR",%%progbits
%(ptr)s odd_fn
.section .odd_excluded,"ae",%%progbits
.long 3
.section .init_array.00500,"aw",%%init_array
%(ptr)s odd_fn
%(ptr)s __start_odd_bounds
.section .fini_array,"aw",%%fini_array
%(ptr)s odd_fn
.section .tdata.odd,"awT",%%progbits
.globl odd_tls
odd_tls:
.long 5
.section .tbss.odd,"awT",%%nobits
.zero 16
.section odd_bounds,"aw",%%progbits
%(ptr)s __start_odd_bounds
%(ptr)s __stop_odd_bounds
.section .note.odd,"a",%%note
.long 4, 4, 1
.asciz "odd"
.long 0
.data
.weak odd_weak_ref
.globl odd_data, odd_abs, odd_hidden
.hidden odd_hidden
odd_data:
%(ptr)s odd_weak_ref
%(ptr)s odd_abs
%(ptr)s odd_ifunc
%(ptr)s odd_hidden
.long odd_hidden - .
odd_hidden:
.long 0
.set odd_abs, 0x1234
.comm odd_common, 64, 16
"""

# Linker scripts, each given with its option (None: named among the
# inputs, as an implicit script).  A script may ask for any layout, so a
# case with one is not judged for the size of its output.
SCRIPTS = {
    'full.ld': ('-T', """ENTRY(_start)
SECTIONS
{
  . = 0x10000 + SIZEOF_HEADERS;
  .text : { *(.text.unlikely .text.*_unlikely) *(.text .text.*) }
  .rodata : ALIGN(16) { *(.rodata .rodata.*) }
  .eh_frame : { KEEP (*(.eh_frame)) }
  . = ALIGN(CONSTANT (MAXPAGESIZE)) + (. & (CONSTANT (MAXPAGESIZE) - 1));
  .tdata : { *(.tdata .tdata.*) }
  .tbss : { *(.tbss .tbss.*) }
  .init_array : {
    PROVIDE_HIDDEN (__init_array_start = .);
    KEEP (*(SORT_BY_INIT_PRIORITY(.init_array.*)))
    KEEP (*(.init_array))
    PROVIDE_HIDDEN (__init_array_end = .);
  }
  .data : { *(.data .data.*) . = ALIGN(8); data_end = .; }
  .bss : { *(.bss .bss.*) *(COMMON) }
  _end = .;
  /DISCARD/ : { *(.note.GNU-stack) *(.comment) }
}
"""),
    'memory.ld': ('-T', """MEMORY
{
  rom (rx) : ORIGIN = 0x100000, LENGTH = 1M
  ram (rwx) : ORIGIN = 0x200000, LENGTH = 1M
}
PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; tls PT_TLS; }
SECTIONS
{
  .text : { *(.text*) } >rom :text
  .rodata : { *(.rodata*) } >rom :text
  .data : AT (ADDR (.rodata) + SIZEOF (.rodata)) { *(.data*) } >ram :data
  .tdata : { *(.tdata*) } >ram :data :tls
  .tbss : { *(.tbss*) } >ram :data :tls
  .bss (NOLOAD) : { *(.bss*) *(COMMON) } >ram :data
}
"""),
    'expr.ld': ('-T', """base = 0x400000;
SECTIONS
{
  . = base;
  .text : { *(.text*) }
  ASSERT (SIZEOF (.text) < 0x100000, "text too big")
  .data ALIGN (0x1000) : SUBALIGN (8) { *(SORT_BY_NAME (.data*)) }
  OVERLAY : { .ov1 { *(.rodata.str*) } .ov2 { *(.rodata.cst*) } }
  .bss : { *(.bss*) *(COMMON) }
  size_sym = DEFINED (use) ? SIZEOF (.text) : 0;
  PROVIDE (end_of_all = MAX (., 0x500000));
}
"""),
    'insert.ld': (None, """SECTIONS
{
  .odd_extra : { KEEP (*(odd_bounds)) LONG (0x12345678) BYTE (1) SHORT (2) QUAD (3) FILL (0x90) . += 16; }
} INSERT AFTER .data;
"""),
    'export.map': ('--version-script', """V3 { global: use; cxx_use; odd_*; extern "C++" { "twice*"; }; local: *; };
"""),
}

# Output kinds: options after -m EMULATION.  'undef' links an object with
# an undefined reference, whose message names the line from DWARF;
# ('r-first', OPTIONS) links the inputs with -r first and then links
# tarq's own relocatable output with OPTIONS (with -r: a relocatable
# link of a relocatable link's output).  --whole-archive loads every
# member of the archives, the odd ones too.
MODES = [[], ['-static'], ['-pie'], ['-shared'], ['-r'], ['--gc-sections'], ['--emit-relocs'],
         ['-M'], ['--build-id'], ['-pie', '--gc-sections'], ['-shared', '--build-id', '--emit-relocs'],
         ['-r', '-M'], ['--gc-sections', '--emit-relocs'], ['-static', '--build-id=sha1', '-M'], 'undef', 'undef',
         ('r-first', []), ('r-first', ['-static']), ('r-first', ['-pie']), ('r-first', ['-shared']),
         ('r-first', ['--gc-sections', '--emit-relocs']), ('r-first', ['-r']), ['-shared', '--gc-sections'],
         ['--whole-archive'], ['-pie', '--whole-archive', '--gc-sections'], ['-r', '--whole-archive']]


# Options a case may add to its output kind: -z keywords that move the
# layout (relro, separate code, page sizes), change the dynamic section or
# the checks, and --defsym assignments that define, override or alias the
# inputs' symbols.  A case draws none, or one to three of them, each one
# word so that shrinking drops it whole.
EXTRA_OPTIONS = ['-zrelro', '-znorelro', '-znow', '-zlazy', '-znoexecstack',
                 '-zexecstack', '-zseparate-code', '-znoseparate-code',
                 '-zmax-page-size=0x1000', '-zmax-page-size=0x10000', '-zcommon-page-size=0x4000',
                 '-znocopyreloc', '-ztext', '-znotext', '-zorigin', '-znodelete',
                 '-zstart-stop-visibility=hidden', '-zstack-size=0x100000', '-zmuldefs',
                 '-znocombreloc', '-zcommon', '--defsym=use=0x1234', '--defsym=odd_data=_start',
                 '--defsym=fresh_sym=_start+4', '--defsym=odd_common=odd_abs-1',
                 '--defsym=odd_ifunc=0', '--defsym=_start=fresh_undefined', '--eh-frame-hdr',
                 '--hash-style=both', '-Bsymbolic', '--export-dynamic', '--compress-debug-sections=zlib',
                 '--sort-section=alignment', '--no-undefined', '--warn-common', '--print-gc-sections']


def tool(*names):
    for n in names:
        path = shutil.which(n)
        if path:
            return path
    sys.exit('tarq_mutate: none of %s is installed' % ', '.join(names))


def run_tool(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode:
        sys.exit('tarq_mutate: %s failed while making the corpus:\n%s' % (' '.join(cmd), r.stderr))


def make_corpus(work, jobs):
    """Writes the corpus into `work` and returns {arch: {'objects': [...],
    'undef': [...], 'libs': [...], 'archives': {name: [member files]}}, and
    the hex files as [(format, name)]."""
    clang = tool('clang-14', 'clang')
    mc = tool('llvm-mc-14', 'llvm-mc')
    lld = tool('ld.lld-14', 'ld.lld')
    ar = tool('llvm-ar-14', 'llvm-ar')
    srec_cat = tool('srec_cat')
    for name, text in (('c.c', C_SOURCE), ('x.cc', CXX_SOURCE), ('undef.c', UNDEF_SOURCE),
                       ('ver.s', VERSIONED_ASM), ('ver.map', VERSION_SCRIPT)):
        with open(os.path.join(work, name), 'w') as f:
            f.write(text)
    def one_arch(arch):
        triple, _, start, mc_triple = ARCHES[arch]
        with open(os.path.join(work, arch + '-start.s'), 'w') as f:
            f.write(start)
        wide = arch in ('aarch64', 'aarch64_be', 'x86_64')
        with open(os.path.join(work, arch + '-odd.s'), 'w') as f:
            f.write(ODD_ASM % {'ptr': '.quad' if wide else '.long'})
        # The folder's own name stays out of the debugging information, so
        # that every run makes the same corpus.
        target = ['--target=' + triple, '-fno-addrsig', '-fdebug-prefix-map=%s=/corpus' % work]

        def compile_unit(src, out, flags):
            if not mc_triple:
                run_tool([clang, '-c', src, '-o', out] + target + flags, work)
                return
            # An 8-byte word becomes a 4-byte one and 4 bytes of zero, so
            # that the layout of data and DWARF stays as written, and a
            # load of a GOT entry loads 4 bytes.
            asm = out[:-2] + '.s'
            run_tool([clang, '-S', src, '-o', asm] + target + [f for f in flags if f != '-gz=zlib'], work)
            with open(os.path.join(work, asm)) as f:
                text = re.sub(r'^(\s*)\.xword\s+(.*)$', r'\1.word \2\n\1.word 0', f.read(), flags=re.M)
                text = re.sub(r'\bldr\s+x(\d+), \[(x\d+), :(got_lo12|gottprel_lo12|tlsdesc_lo12):',
                              r'ldr w\1, [\2, :\3:', text)
            with open(os.path.join(work, asm), 'w') as f:
                f.write(text)
            run_tool([mc, '-triple=' + mc_triple, '-filetype=obj', asm, '-o', out] +
                     (['--compress-debug-sections=zlib'] if '-gz=zlib' in flags else []), work)

        made = {'objects': [], 'undef': [], 'libs': [], 'archives': {}}
        for name, src, flags in [
                ('c-O1', 'c.c', ['-O1', '-fcommon']),
                ('c-pic-g5', 'c.c', ['-O1', '-fPIC', '-g', '-gdwarf-5', '-ffunction-sections', '-fdata-sections']),
                ('c-g4', 'c.c', ['-O0', '-g', '-gdwarf-4']),
                ('c-gz', 'c.c', ['-O1', '-fPIC', '-g', '-gz=zlib']),
                ('x-pic', 'x.cc', ['-O1', '-fPIC', '-ffunction-sections', '-g', '-fno-threadsafe-statics',
                                   '-fno-rtti', '-funwind-tables']),
                ('undef-g5', 'undef.c', ['-O0', '-g', '-gdwarf-5']),
                ('undef-g4', 'undef.c', ['-O1', '-g', '-gdwarf-4', '-fPIC'])]:
            out = '%s-%s.o' % (arch, name)
            compile_unit(src, out, flags)
            made['undef' if name.startswith('undef') else 'objects'].append(out)
        for src, out in ((arch + '-start.s', arch + '-start.o'), ('ver.s', arch + '-ver.o'),
                         (arch + '-odd.s', arch + '-odd.o')):
            run_tool([mc, '-triple=' + (mc_triple or triple), '-filetype=obj', src, '-o', out], work)
        made['start'] = arch + '-start.o'
        made['odd'] = arch + '-odd.o'
        if not mc_triple:
            lib = 'lib%s-ver.so' % arch
            run_tool([lld, '-shared', '--version-script=ver.map', '--build-id=sha1', '-soname', lib,
                      arch + '-ver.o', '-o', lib], work)
            made['libs'].append(lib)
            # A library whose relative relocations are packed (SHT_RELR);
            # none on x32, where ld.lld takes no 4-byte absolute word into
            # a shared object.
            lib = 'lib%s-relr.so' % arch
            if arch != 'x32':
                run_tool([lld, '-shared', '--pack-dyn-relocs=relr', '-soname', lib, arch + '-odd.o', '-o', lib],
                         work)
                made['relr_lib'] = lib
            # ld.lld 14 misreads the addends of big-endian ARM references
            # to merged strings, so that target has no such -r output.
            rel = arch + '-r.o'
            if arch != 'armeb':
                run_tool([lld, '-r', arch + '-c-O1.o', arch + '-x-pic.o', '-o', rel], work)
                made['objects'].append(rel)
            rel = arch + '-odd-r.o'
            run_tool([lld, '-r', arch + '-odd.o', arch + '-start.o', '-o', rel], work)
            made['odd_r'] = rel
        # An archive of odd members: the odd-sections object and one of
        # data alone, no symbols, under names longer than a member header
        # holds (so in the long-names table).  Nothing refers to the odd
        # object's symbols, so only --whole-archive loads it.
        long_name = arch + '-an-odd-member-whose-name-needs-the-long-names-table.o'
        shutil.copy(os.path.join(work, arch + '-odd.o'), os.path.join(work, long_name))
        bare = arch + '-a-member-of-data-alone-with-no-symbols.o'
        with open(os.path.join(work, arch + '-bare.s'), 'w') as f:
            f.write('.data\n.long 1\n.section .rodata,"a"\n.long 2\n')
        run_tool([mc, '-triple=' + (mc_triple or triple), '-filetype=obj', arch + '-bare.s', '-o', bare], work)
        for name, flags, members in (('lib%s.a' % arch, 'rc', [arch + '-c-g4.o', arch + '-x-pic.o']),
                                     ('lib%s-thin.a' % arch, 'rcT', [arch + '-c-pic-g5.o', arch + '-ver.o']),
                                     ('lib%s-odd.a' % arch, 'rc', [long_name, bare])):
            run_tool([ar, flags, name] + members, work)
            made['archives'][name] = members if 'T' in flags else []
        made['odd_a'] = 'lib%s-odd.a' % arch
        return made

    with ThreadPoolExecutor(max_workers=jobs) as pool:
        corpus = dict(zip(sorted(ARCHES), pool.map(one_arch, sorted(ARCHES))))
    with open(os.path.join(work, 'blob.bin'), 'wb') as f:
        f.write(bytes((i * 37 + 11) & 0xff for i in range(600)))
    hexes = []
    for fmt, out, flag in (('ihex', 'blob.hex', '-intel'), ('srec', 'blob.srec', '-motorola'),
                           ('tekhex', 'blob.tek', '-tektronix-extended')):
        run_tool([srec_cat, 'blob.bin', '-binary', '-offset', '0x1000', '-o', out, flag], work)
        hexes.append((fmt, out))
    return corpus, hexes


# ---------------------------------------------------------------------------
# Fields of the inputs: where a mutation writes.

class Field:
    __slots__ = ('offset', 'size', 'kind', 'what', 'order')

    def __init__(self, offset, size, kind, what, order='<'):
        self.offset, self.size, self.kind, self.what, self.order = offset, size, kind, what, order


def u(data, off, size, order):
    if off < 0 or off + size > len(data):
        return None
    return int.from_bytes(data[off:off + size], 'little' if order == '<' else 'big')


def elf_fields(data, base):
    """The fields of the ELF image at data[base:]: a list of Field."""
    if data[base:base + 4] != b'\x7fELF' or len(data) < base + 52:
        return []
    wide = data[base + 4] == 2
    o = '<' if data[base + 5] != 2 else '>'
    F = []

    def add(off, size, kind, what):
        if 0 <= off and off + size <= len(data):
            F.append(Field(off, size, kind, what, o))

    def val(off, size):
        return u(data, off, size, o)

    W = 8 if wide else 4
    add(base + 4, 1, 'byte', 'e_ident class')
    add(base + 5, 1, 'byte', 'e_ident data')
    add(base + 7, 1, 'byte', 'e_ident osabi')
    layout = [('e_type', 2, 'type'), ('e_machine', 2, 'type'), ('e_version', 4, 'count'),
              ('e_entry', W, 'addr'), ('e_phoff', W, 'offset'), ('e_shoff', W, 'offset'),
              ('e_flags', 4, 'flags'), ('e_ehsize', 2, 'size'), ('e_phentsize', 2, 'size'),
              ('e_phnum', 2, 'count'), ('e_shentsize', 2, 'size'), ('e_shnum', 2, 'count'),
              ('e_shstrndx', 2, 'index')]
    at = base + 16
    hdr = {}
    for name, size, kind in layout:
        add(at, size, kind, name)
        hdr[name] = val(at, size)
        at += size
    # Program headers.
    if wide:
        ph = [('p_type', 4, 'type'), ('p_flags', 4, 'flags'), ('p_offset', 8, 'offset'), ('p_vaddr', 8, 'addr'),
              ('p_paddr', 8, 'addr'), ('p_filesz', 8, 'size'), ('p_memsz', 8, 'size'), ('p_align', 8, 'align')]
    else:
        ph = [('p_type', 4, 'type'), ('p_offset', 4, 'offset'), ('p_vaddr', 4, 'addr'), ('p_paddr', 4, 'addr'),
              ('p_filesz', 4, 'size'), ('p_memsz', 4, 'size'), ('p_flags', 4, 'flags'), ('p_align', 4, 'align')]
    for i in range(min(hdr['e_phnum'] or 0, 64)):
        at = base + (hdr['e_phoff'] or 0) + i * (hdr['e_phentsize'] or 0)
        for name, size, kind in ph:
            add(at, size, kind, 'phdr %d %s' % (i, name))
            at += size
    # Section headers.
    if wide:
        sh = [('sh_name', 4, 'strindex'), ('sh_type', 4, 'type'), ('sh_flags', 8, 'flags'), ('sh_addr', 8, 'addr'),
              ('sh_offset', 8, 'offset'), ('sh_size', 8, 'size'), ('sh_link', 4, 'index'), ('sh_info', 4, 'index'),
              ('sh_addralign', 8, 'align'), ('sh_entsize', 8, 'size')]
    else:
        sh = [(n, 4, k) for n, _, k in [('sh_name', 4, 'strindex'), ('sh_type', 4, 'type'), ('sh_flags', 4, 'flags'),
                                         ('sh_addr', 4, 'addr'), ('sh_offset', 4, 'offset'), ('sh_size', 4, 'size'),
                                         ('sh_link', 4, 'index'), ('sh_info', 4, 'index'),
                                         ('sh_addralign', 4, 'align'), ('sh_entsize', 4, 'size')]]
    sections = []
    shnum = min(hdr['e_shnum'] or 0, 256)
    for i in range(shnum):
        at = base + (hdr['e_shoff'] or 0) + i * (hdr['e_shentsize'] or 0)
        s = {}
        for name, size, kind in sh:
            add(at, size, kind, 'shdr %d %s' % (i, name))
            s[name] = val(at, size)
            at += size
        if None in s.values():
            break
        sections.append(s)
    names = {}
    if sections and (hdr['e_shstrndx'] or 0) < len(sections):
        strtab = sections[hdr['e_shstrndx']]
        for i, s in enumerate(sections):
            start = base + strtab['sh_offset'] + s['sh_name']
            end = data.find(b'\0', start)
            names[i] = data[start:end].decode('latin-1') if 0 <= start < end else ''
    for i, s in enumerate(sections):
        name = names.get(i, '')
        off, size, typ, flags = base + s['sh_offset'], s['sh_size'], s['sh_type'], s['sh_flags']
        if typ == 8 or off + size > len(data):  # SHT_NOBITS, or broken
            continue
        section_fields(add, val, data, wide, o, i, name, off, size, typ, flags, hdr['e_machine'])
    return F


def units(val, off, end, least):
    """(start, length) of each record with a 32-bit length in front (DWARF
    units, .eh_frame records) that has at least `least` bytes before `end`."""
    at = off
    while at + least <= end:
        length = val(at, 4)
        yield at, length
        if not length or length >= 0xfffffff0:
            break
        at += 4 + length


def section_fields(add, val, data, wide, o, i, name, off, size, typ, flags, machine):
    W = 8 if wide else 4
    end = off + min(size, 1 << 16)
    tag = 'sec %d %s' % (i, name)
    if flags & 0x800 and size >= (24 if wide else 12):  # SHF_COMPRESSED: the header
        add(off, 4, 'type', tag + ' ch_type')
        add(off + (8 if wide else 4), W, 'size', tag + ' ch_size')
        add(off + (16 if wide else 8), W, 'align', tag + ' ch_addralign')
        return
    if typ in (2, 11):  # symbol tables
        step = 24 if wide else 16
        layout = ([('st_name', 0, 4, 'strindex'), ('st_info', 4, 1, 'byte'), ('st_other', 5, 1, 'byte'),
                   ('st_shndx', 6, 2, 'shndx'), ('st_value', 8, 8, 'addr'), ('st_size', 16, 8, 'size')] if wide else
                  [('st_name', 0, 4, 'strindex'), ('st_value', 4, 4, 'addr'), ('st_size', 8, 4, 'size'),
                   ('st_info', 12, 1, 'byte'), ('st_other', 13, 1, 'byte'), ('st_shndx', 14, 2, 'shndx')])
        for k, at in enumerate(range(off, end - step + 1, step)):
            for fname, rel, fsize, kind in layout:
                add(at + rel, fsize, kind, '%s sym %d %s' % (tag, k, fname))
    elif typ in (4, 9):  # relocations: offset, type and symbol parts of r_info, addend
        step = (24 if typ == 4 else 16) if wide else (12 if typ == 4 else 8)
        for k, at in enumerate(range(off, end - step + 1, step)):
            add(at, W, 'addr', '%s rel %d r_offset' % (tag, k))
            if wide:
                sym, rtype = (at + W + 4, at + W) if o == '<' else (at + W, at + W + 4)
                add(sym, 4, 'symindex', '%s rel %d sym' % (tag, k))
                add(rtype, 4, 'reltype-%d' % machine, '%s rel %d type' % (tag, k))
            else:
                sym, rtype = (at + W + 1, at + W) if o == '<' else (at + W, at + W + 3)
                add(sym, 3, 'symindex', '%s rel %d sym' % (tag, k))
                add(rtype, 1, 'reltype-%d%s' % (machine, '-32' if machine == 183 else ''),
                    '%s rel %d type' % (tag, k))
            if typ == 4:
                add(at + 2 * W, W, 'addr', '%s rel %d r_addend' % (tag, k))
    elif typ == 17:  # SHT_GROUP: flag word, then member section indices
        for k, at in enumerate(range(off, end - 3, 4)):
            add(at, 4, 'flags' if k == 0 else 'index', '%s group word %d' % (tag, k))
    elif typ == 7:  # SHT_NOTE
        at = off
        while at + 12 <= end:
            namesz, descsz = val(at, 4), val(at + 4, 4)
            add(at, 4, 'size', tag + ' n_namesz')
            add(at + 4, 4, 'size', tag + ' n_descsz')
            add(at + 8, 4, 'type', tag + ' n_type')
            at += 12 + ((namesz + 3) & ~3) + ((descsz + 3) & ~3)
    elif typ in (0x6ffffffd, 0x6ffffffe):  # verdef, verneed: walk the chains
        at, n = off, 0
        while off <= at and at + 16 <= end and n < 16:
            if typ == 0x6ffffffd:
                for rel, fsize, fname in ((0, 2, 'vd_version'), (2, 2, 'vd_flags'), (4, 2, 'vd_ndx'),
                                          (6, 2, 'vd_cnt'), (8, 4, 'vd_hash'), (12, 4, 'vd_aux'), (16, 4, 'vd_next')):
                    add(at + rel, fsize, 'count' if fsize == 2 else 'offset', '%s %s' % (tag, fname))
                aux, nxt = val(at + 12, 4), val(at + 16, 4)
                if aux is not None and at + aux + 8 <= end:
                    add(at + aux, 4, 'strindex', tag + ' vda_name')
                    add(at + aux + 4, 4, 'offset', tag + ' vda_next')
            else:
                for rel, fsize, fname in ((0, 2, 'vn_version'), (2, 2, 'vn_cnt'), (4, 4, 'vn_file'),
                                          (8, 4, 'vn_aux'), (12, 4, 'vn_next')):
                    add(at + rel, fsize, 'count' if fsize == 2 else 'offset', '%s %s' % (tag, fname))
                aux, nxt = val(at + 8, 4), val(at + 12, 4)
                if aux is not None and at + aux + 16 <= end:
                    for rel, fsize, fname in ((4, 2, 'vna_flags'), (6, 2, 'vna_other'), (8, 4, 'vna_name'),
                                              (12, 4, 'vna_next')):
                        add(at + aux + rel, fsize, 'count' if fsize == 2 else 'offset', '%s %s' % (tag, fname))
            if not nxt:
                break
            at += nxt
            n += 1
    elif typ == 0x6fffffff:  # versym
        for k, at in enumerate(range(off, end - 1, 2)):
            add(at, 2, 'index', '%s versym %d' % (tag, k))
    elif typ == 6:  # dynamic
        for k, at in enumerate(range(off, end - 2 * W + 1, 2 * W)):
            add(at, W, 'type', '%s dyn %d tag' % (tag, k))
            add(at + W, W, 'addr', '%s dyn %d val' % (tag, k))
    elif name in ('.debug_info', '.debug_types'):
        for at, length in units(val, off, end, 12):
            add(at, 4, 'size', tag + ' unit_length')
            add(at + 4, 2, 'count', tag + ' version')
            version = val(at + 4, 2)
            if version == 5:
                add(at + 6, 1, 'byte', tag + ' unit_type')
                add(at + 7, 1, 'byte', tag + ' address_size')
                add(at + 8, 4, 'offset', tag + ' debug_abbrev_offset')
            else:
                add(at + 6, 4, 'offset', tag + ' debug_abbrev_offset')
                add(at + 10, 1, 'byte', tag + ' address_size')
            for k, w in enumerate(range(at + 12, min(at + 4 + length, end) - 3, 4)):
                add(w, 4, 'offset', '%s word %d' % (tag, k))
    elif name == '.debug_line':
        for at, length in units(val, off, end, 16):
            add(at, 4, 'size', tag + ' unit_length')
            add(at + 4, 2, 'count', tag + ' version')
            hl = at + (8 if val(at + 4, 2) == 5 else 6)
            add(hl, 4, 'size', tag + ' header_length')
            for rel, fname in ((4, 'minimum_instruction_length'), (5, 'maximum_ops_per_instruction'),
                               (7, 'line_base'), (8, 'line_range'), (9, 'opcode_base')):
                add(hl + rel, 1, 'byte', tag + ' ' + fname)
            for k in range(min(length, 256)):
                add(hl + 10 + k, 1, 'byte', '%s byte %d' % (tag, k))
    elif name.startswith('.debug_') or name in ('.eh_frame', '.gcc_except_table', '.ARM.exidx'):
        if name == '.eh_frame':
            for at, _ in units(val, off, end, 8):
                add(at, 4, 'size', tag + ' record length')
                add(at + 4, 4, 'offset', tag + ' CIE pointer')
        for k, at in enumerate(range(off, end - 3, 4)):
            add(at, 4, 'offset', '%s word %d' % (tag, k))
    elif typ == 3:  # string tables: a byte of a name, or its terminator
        for k in range(off, end):
            add(k, 1, 'char', '%s byte %d' % (tag, k - off))


def archive_fields(data):
    """Archive member headers (as text numbers and names) and the ELF fields
    of each member held in the archive."""
    F, at = [], 8
    while at + 60 <= len(data):
        F.append(Field(at, 16, 'arname', 'member at %d ar_name' % at))
        F.append(Field(at + 48, 10, 'decimal', 'member at %d ar_size' % at))
        try:
            size = int(data[at + 48:at + 58].decode('latin-1').strip() or '0')
        except ValueError:
            break
        name = data[at:at + 16]
        body = at + 60
        if name.startswith(b'/ ') or name.startswith(b'/SYM64/'):
            wide = name.startswith(b'/SYM64/')
            w = 8 if wide else 4
            n = u(data, body, w, '>') or 0
            F.append(Field(body, w, 'count', 'symbol map count', '>'))
            for k in range(min(n, 64)):
                F.append(Field(body + w + k * w, w, 'offset', 'symbol map offset %d' % k, '>'))
        elif data[8:16] != b'!<thin>\n'[:8] and not data.startswith(b'!<thin>\n'):
            F += elf_fields(data, body)
        if data.startswith(b'!<thin>\n') and not name.startswith(b'/'):
            size = 0  # a thin archive's members are outside
        at = body + size + (size & 1)
    return F


HEX_LINE = re.compile(rb'^[:S%].*$', re.M)


def hex_fields(data):
    return [Field(m.start(), m.end() - m.start(), 'hexrecord', 'record at %d' % m.start())
            for m in HEX_LINE.finditer(data)]


def fields_of(data):
    if data.startswith(b'\x7fELF'):
        fields = elf_fields(data, 0)
    elif data.startswith(b'!<arch>\n') or data.startswith(b'!<thin>\n'):
        fields = archive_fields(data)
    else:
        fields = hex_fields(data)
    return [f for f in fields if 0 <= f.offset and f.offset + f.size <= len(data)]


# ---------------------------------------------------------------------------
# Mutations.  Each is a patch (file, offset, new bytes, description) or a
# truncation (new bytes None, offset the new length), applied in order.

# The relocation types of each machine (AArch64, x86-64, i386, ARM).
RELOC_TYPES = {183: [range(257, 314), range(512, 574), range(1024, 1033)], 62: [range(44)], 3: [range(44)],
               '183-32': [range(1, 190)],
               40: [range(141), range(160, 171)]}
# The NONE types, and the TLS types, of each machine: a relocation turned
# into NONE, or into a TLS access against a symbol that is not TLS (and a
# TLS one into an ordinary type, which the lists above give), tries the
# scan and the relocation step on records they must agree on.
NONE_TYPES = {183: [0, 256], 62: [0], 3: [0], '183-32': [0], 40: [0]}
TLS_TYPES = {183: [range(512, 574)], 62: [range(16, 24), range(34, 37)],
             3: [range(14, 20), range(32, 38), range(39, 42)], '183-32': [range(80, 128)],
             40: [range(17, 20), range(90, 94), range(104, 113), range(129, 131)]}


def interesting_values(rng, field, old, data_len):
    bits = field.size * 8
    top = (1 << bits) - 1
    common = [0, 1, 2, 3, 4, 7, 8, 16, 0xff, 0x100, 0xfff0, 0xffff, top, top >> 1, 1 << (bits - 1), top - 1,
              old ^ 1, old ^ (1 << rng.randrange(bits)), (old + 1) & top, (old - 1) & top,
              (old + rng.randint(1, 64)) & top, (old * 2) & top, rng.getrandbits(bits)]
    kind = field.kind
    if kind in ('offset', 'size', 'addr'):
        common += [data_len, data_len - 1, data_len + 1, data_len // 2, 0x1000, 0x10000, 0x7fffffff, 0x80000000,
                   0xffffffff, 1 << 32, 1 << 40, (old + 0x1000) & top, (old + 0x10000000) & top]
    if kind == 'align':
        common += [1 << rng.randrange(bits)] * 6 + [3, 6, 12, 0x40000000, 1 << 32, 1 << 40, 1 << 58, 1 << 63]
    if kind in ('index', 'symindex', 'shndx'):
        common += list(range(0, 24)) + [0xfff1, 0xfff2, 0xff00, 0xffff, 0xff1f, 0xfeff, 0x10000, 0xffffff]
    if kind.startswith('reltype'):
        # Mostly another type the target knows, so that the link goes on
        # to apply it.
        machine = kind.split('-', 1)[1]  # 'reltype-183-32': AArch64 ILP32
        machine = int(machine) if machine.isdigit() else machine
        known = RELOC_TYPES.get(machine, [range(256)])
        common += [rng.choice(rng.choice(known)) for _ in range(30)] + [rng.randrange(300), 0xfe, 0xff, 1 << 31]
        if machine in TLS_TYPES:
            common += NONE_TYPES[machine] * 4 + [rng.choice(rng.choice(TLS_TYPES[machine])) for _ in range(10)]
    if kind == 'type':
        common += [rng.randrange(20)] * 4 + [0x6ffffff0 + rng.randrange(16), 0x70000000 + rng.randrange(4),
                                             0x60000000, 0x6474e550, 0x6474e551, 0x6474e552, 0x6474e553]
    if kind == 'flags':
        # SHF_COMPRESSED, SHF_GROUP, SHF_TLS, SHF_MERGE, SHF_STRINGS, then
        # SHF_INFO_LINK, SHF_LINK_ORDER, SHF_OS_NONCONFORMING, SHF_GNU_RETAIN,
        # the processor bits (large, pure code) and SHF_EXCLUDE.
        common += [old | (1 << rng.randrange(min(bits, 32))), 0x800, old | 0x800, old | 0x200, old | 0x400,
                   old | 0x10, old | 0x20, old & ~1, old | 0x40, old | 0x80, old | 0x100, old | 0x200000,
                   old | 0x10000000, old | 0x20000000, old | 0x80000000, old | 0x30]
    if kind == 'strindex':
        common += [data_len, 0x7fff0000, old + 1, old + 2, old - 1]
    if kind in ('byte', 'char'):
        common += [0, 0x80, 0x7f, rng.randrange(256), ord('%'), ord('.')]
    return [v & top for v in common]


def mutate_field(rng, data, field):
    if field.kind == 'decimal':  # a number written in text in an archive member header
        choices = [b'0', b'1', b'9999999999', b'-1', b'60', b' ', b'1e3', b'0x10',
                   str(rng.randrange(len(data) + 100)).encode()]
        return rng.choice(choices).ljust(field.size)[:field.size]
    if field.kind == 'arname':
        choices = [b'/', b'//', b'/0', b'/999999', b'/SYM64/', b'#1/20', b'a.o/', b'/-1', b'../x.o/', b'']
        return rng.choice(choices).ljust(field.size)[:field.size]
    if field.kind == 'hexrecord':
        rec = bytearray(data[field.offset:field.offset + field.size])
        for _ in range(rng.randint(1, 3)):
            if len(rec) > 1:
                rec[rng.randrange(1, len(rec))] = rng.choice(b'0123456789ABCDEFfZ:S% ')
        return fix_hex_checksum(bytes(rec)) if rng.random() < 0.7 else bytes(rec)
    old = u(data, field.offset, field.size, field.order)
    new = rng.choice(interesting_values(rng, field, old, len(data)))
    return new.to_bytes(field.size, 'little' if field.order == '<' else 'big')


def fix_hex_checksum(rec):
    """An Intel hex or S-record line with its checksum made right again, so
    that the reader goes past it to what the record says."""
    try:
        if rec.startswith(b':') and len(rec) >= 11:
            body = bytes.fromhex(rec[1:-2].decode())
            return rec[:-2] + b'%02X' % ((-sum(body)) & 0xff)
        if rec.startswith(b'S') and len(rec) >= 8:
            body = bytes.fromhex(rec[2:-2].decode())
            return rec[:-2] + b'%02X' % (~sum(body) & 0xff)
    except ValueError:
        pass
    return rec


GROUPS = [(r'^e_', 'header'), (r'^phdr', 'segments'), (r'^shdr', 'sections'), (r' sym ', 'symbols'),
          (r' rel ', 'relocations'), (r'group word', 'groups'), (r' n_', 'notes'),
          (r' (vd|vda|vn|vna)_|versym', 'versions'), (r' ch_', 'compression'), (r' dyn ', 'dynamic'),
          (r'\.debug_', 'dwarf'), (r'\.eh_frame|\.ARM\.exidx|\.gcc_except_table', 'unwind'),
          (r'str\w* byte', 'strings'), (r'^member|^symbol map', 'archive'), (r'^record', 'hex')]


def field_group(what):
    for mark, group in GROUPS:
        if re.search(mark, what):
            return group
    return 'other'


def make_mutations(rng, files, targets):
    """A list of patches for the contents `files` (name -> bytes) of the
    files named in `targets`."""
    patches = []
    current = dict(files)
    for _ in range(rng.choice([1, 1, 1, 2, 2, 3, 4, 6])):
        before = len(patches)
        name = rng.choice(targets)
        data = current[name]
        if not data:
            continue
        if name in SCRIPTS:
            patches.append(script_mutation(rng, data, name))
            current[name] = apply_patches(current[name], patches[-1:])
            continue
        r = rng.random()
        if r < 0.72:
            fields = fields_of(data)
            if fields:
                # A kind of structure first, then one of its fields: the
                # many words of debugging sections and bytes of string
                # tables would crowd out the headers and tables.
                groups = {}
                for f in fields:
                    groups.setdefault(field_group(f.what), []).append(f)
                field = rng.choice(groups[rng.choice(sorted(groups))])
                new = mutate_field(rng, data, field)
                patches.append((name, field.offset, new, field.what))
            else:
                r = 0.8
        if 0.72 <= r < 0.95:
            for _ in range(rng.randint(1, 4)):
                at = rng.randrange(len(data))
                patches.append((name, at, bytes([data[at] ^ (1 << rng.randrange(8))]), 'bit flip'))
        elif r >= 0.95:
            patches.append((name, rng.randrange(len(data)), None, 'truncation'))
        current[name] = apply_patches(current[name], patches[before:])
    return patches


SCRIPT_TOKEN = re.compile(rb'0[xX][0-9a-fA-F]+|\d+[KM]?|[A-Za-z_.*/$][A-Za-z0-9_.*/$-]*|"[^"]*"|\S')
SCRIPT_WORDS = [b'SECTIONS', b'MEMORY', b'PHDRS', b'ALIGN', b'KEEP', b'SORT', b'SORT_BY_ALIGNMENT', b'ADDR',
                b'SIZEOF', b'LOADADDR', b'AT', b'NOLOAD', b'COPY', b'INFO', b'OVERLAY', b'INSERT', b'BEFORE',
                b'AFTER', b'PROVIDE', b'HIDDEN', b'ASSERT', b'DEFINED', b'ORIGIN', b'LENGTH', b'FILL', b'QUAD',
                b'LONG', b'BYTE', b'SEGMENT_START', b'DATA_SEGMENT_ALIGN', b'DATA_SEGMENT_RELRO_END',
                b'DATA_SEGMENT_END', b'ONLY_IF_RO', b'ONLY_IF_RW', b'EXCLUDE_FILE', b'INPUT_SECTION_FLAGS',
                b'SHF_ALLOC', b'!SHF_WRITE', b'PT_LOAD', b'PT_TLS', b'PT_GNU_RELRO', b'FILEHDR', b'/DISCARD/',
                b'COMMON', b'*', b'.', b'.text', b'.data', b'.tbss', b'.bss', b'global:', b'local:',
                b'extern', b'MAX', b'MIN', b'ABSOLUTE', b'NEXT', b'SIZEOF_HEADERS', b'CONSTANT', b'MAXPAGESIZE']
SCRIPT_NUMBERS = [b'0', b'1', b'3', b'0x1000', b'0xffffffff', b'0x100000000', b'0xfffffffffffffff0',
                  b'0x7fffffffffffffff', b'-1', b'-0x1000', b'4096M', b'99999999999999999999999', b'1K', b'0x8']
SCRIPT_PUNCT = [b'{', b'}', b'(', b')', b';', b':', b'=', b'+=', b'>', b',', b'*', b'/', b'"', b'?', b'>>', b'<<']


def script_mutation(rng, data, name):
    """One edit of the linker or version script `data` as a splice patch:
    a token replaced by a number, a keyword or a punctuation mark, a token
    dropped, or a line repeated."""
    tokens = list(SCRIPT_TOKEN.finditer(data))
    if not tokens:
        return (name, 0, b'{', 'splice 0 script insertion')
    r = rng.random()
    if r < 0.12:
        lines = [m for m in re.finditer(rb'[^\n]*\n', data)]
        if lines:
            line = rng.choice(lines)
            return (name, line.start(), line.group(0) * 2, 'splice %d script line repeated' % len(line.group(0)))
    tok = rng.choice(tokens)
    length = tok.end() - tok.start()
    if r < 0.3:
        return (name, tok.start(), b'', 'splice %d script token dropped' % length)
    if r < 0.55 or tok.group(0)[:1].isdigit():
        new = rng.choice(SCRIPT_NUMBERS)
    elif r < 0.85:
        new = rng.choice(SCRIPT_WORDS)
    else:
        new = rng.choice(SCRIPT_PUNCT)
    at = tok.start() if rng.random() < 0.8 else tok.end()  # replaced, or put after it
    return (name, at, new, 'splice %d script token %s' % (length if at == tok.start() else 0, new.decode()))


def apply_patches(data, patches):
    b = bytearray(data)
    for _, at, new, what in patches:
        if new is None:
            del b[at:]
        elif what.startswith('splice '):  # 'splice N ...': the N bytes at `at` become `new`
            b[at:at + int(what.split()[1])] = new
        elif at + len(new) <= len(b):
            b[at:at + len(new)] = new
    return bytes(b)


def split_patches(patches):
    """Each patch of several bytes as patches of one byte (and those that
    change nothing dropped), for shrinking a mutation to the bytes that
    matter."""
    out = []
    for p in patches:
        name, at, new, what = p
        if new is None or len(new) == 1 or what.startswith('splice '):
            out.append(p)
        else:
            out += [(name, at + k, new[k:k + 1], what) for k in range(len(new))]
    return out


# ---------------------------------------------------------------------------
# Cases.

class Case:
    def __init__(self, arch, options, inputs, patches, hexfile=None, script=None, r_first=False):
        self.arch, self.options, self.inputs, self.patches, self.hexfile = arch, options, inputs, patches, hexfile
        self.script, self.r_first = script, r_first

    def with_(self, **kw):
        c = Case(self.arch, self.options, self.inputs, self.patches, self.hexfile, self.script, self.r_first)
        for k, v in kw.items():
            setattr(c, k, v)
        return c

    def files(self):
        """Every file the link reads: the inputs, the hex file and the
        members of thin archives."""
        names = list(self.inputs)
        if self.hexfile:
            names.append(self.hexfile[1])
        if self.script:
            names.append(self.script)
        return names

    def command(self, tarq):
        emul = ARCHES[self.arch][1]
        inputs = list(self.inputs)
        if self.hexfile:
            inputs += ['-b', self.hexfile[0], self.hexfile[1]]
            if self.r_first:  # the hex file goes into the first link
                inputs.append('--no-warn-mismatch')
        if self.script:
            flag = SCRIPTS[self.script][0]
            inputs += [flag, self.script] if flag else [self.script]
        if not self.r_first:
            return [tarq, '-m', emul] + list(self.options) + ['-o', 'out'] + inputs
        # Two links in one command: the inputs into r.o, then r.o alone (a
        # crash in the first ends the shell with 128 + the signal).
        second = ' '.join(shlex.quote(o) for o in self.options)
        return ['sh', '-c', '"$0" -m %s -r -o r.o "$@" || exit $?; exec "$0" -m %s %s -o out r.o' % (emul, emul, second),
                tarq] + inputs


def make_case(rng, corpus, hexes, files):
    """A link of a consistent set of inputs (each symbol defined once, and
    position-independent code where the output kind needs it) of one
    target, with its mutations."""
    arch = rng.choice(sorted(corpus))
    made = corpus[arch]
    mode = rng.choice(MODES)
    r_first = isinstance(mode, tuple)
    if r_first:
        mode = mode[1]
    options = rng.choice([[], ['-static'], ['--gc-sections']]) if mode == 'undef' else list(mode)
    pic = '-pie' in options or '-shared' in options
    a = 'lib%s.a' % arch
    choices = [(a, None), (arch + '-r.o', None), (arch + '-c-O1.o', 'x'), (arch + '-c-g4.o', 'x')]
    pic_choices = [(arch + '-c-pic-g5.o', 'x'), (arch + '-c-gz.o', 'x'), ('lib%s-thin.a' % arch, 'x')]
    choices = [c for c in choices if c[0] in files]
    c, needs = rng.choice(pic_choices if pic else choices + pic_choices)
    start = made['start']
    extra = []
    if rng.random() < 0.3:
        if 'odd_r' in made and rng.random() < 0.4:
            start = made['odd_r']  # the start code and the odd sections, put together by ld.lld -r
        elif rng.random() < 0.3:
            extra = [made['odd_a']]  # the odd object as an archive member (--whole-archive loads it)
        else:
            extra = [made['odd']]
    objects = [start] + extra + ([arch + '-x-pic.o'] if needs else [])
    if mode == 'undef':
        objects.append(made['undef'][1] if pic else rng.choice(made['undef']))
    rng.shuffle(objects)
    inputs = objects + [c]  # an archive comes after what it defines symbols for
    if '-static' not in options and '-r' not in options and not r_first and rng.random() < 0.4:
        inputs += made['libs']
        if 'relr_lib' in made and rng.random() < 0.5:
            inputs.append(made['relr_lib'])
    if rng.random() < 0.25:
        options = options + rng.sample(EXTRA_OPTIONS, rng.randint(1, 3))
    script = None
    if rng.random() < 0.15:
        script = rng.choice(sorted(SCRIPTS))
    hexfile = None
    if rng.random() < 0.08:
        hexfile = rng.choice(hexes)
        options = options + ['--no-warn-mismatch']
    elif arch in ('x86_64', 'i386') and rng.random() < 0.05 and '-r' not in options:
        options = options + ['--oformat', rng.choice(['ihex', 'srec', 'tekhex', 'binary'])]
    targets = list(inputs)
    for i in inputs:
        targets += made['archives'].get(i, [])
    if hexfile:
        targets += [hexfile[1]] * 3
    if script:
        targets += [script] * 3
    chosen = rng.sample(targets, 2 if rng.random() < 0.2 and len(targets) > 1 else 1)
    patches = make_mutations(rng, files, chosen)
    return Case(arch, options, inputs, patches, hexfile, script, r_first)


def elf_section_layout(data):
    """The alignments of the sections of the ELF object `data`, with the
    one a compressed section's header gives its contents, and the sizes its
    SHT_NOBITS sections declare, which need no bytes in the object but may
    take them in an output (nothing when it is not an object or its
    section table cannot be read)."""
    if data[:4] != b'\x7fELF' or len(data) < 64 or data[4] not in (1, 2) or data[5] not in (1, 2):
        return [], 0
    wide, order = data[4] == 2, '<' if data[5] == 1 else '>'
    word = 8 if wide else 4
    shoff, shentsize, shnum = ((u(data, 0x28, 8, order), u(data, 0x3a, 2, order), u(data, 0x3c, 2, order)) if wide
                               else (u(data, 0x20, 4, order), u(data, 0x2e, 2, order), u(data, 0x30, 2, order)))
    if shentsize < (64 if wide else 40) or shoff + shnum * shentsize > len(data):
        return [], 0
    out, nobits = [], 0
    for i in range(shnum):
        o = shoff + i * shentsize
        flags = u(data, o + 8, word, order)
        if u(data, o + 4, 4, order) == 8:  # SHT_NOBITS
            nobits += u(data, o + (32 if wide else 20), word, order)
        offset = u(data, o + (24 if wide else 16), word, order)
        out.append(u(data, o + (48 if wide else 32), word, order))
        if flags & 0x800:  # SHF_COMPRESSED: ch_addralign is the last word of the header
            align = u(data, offset + (16 if wide else 8), word, order)
            if align is not None:
                out.append(align)
    return out, nobits


def layout_allowance(data):
    """The most the sections of `data` (an object, or an archive of them)
    may add to an output beyond its own bytes: each aligned section may be
    moved up to its alignment in memory and again in the file, the largest
    alignment may pad each of a few segments, and a section without bytes
    may be given file space for its declared size.  Alignments past what
    tarq accepts do not count (tarq refuses them)."""
    objects = [data]
    if data[:8] == b'!<arch>\n':
        objects, o = [], 8
        while o + 60 <= len(data):
            try:
                size = int(data[o + 48:o + 58].decode('latin-1').strip() or '0')
            except ValueError:
                break
            objects.append(data[o + 60:o + 60 + size])
            o += 60 + size + (size & 1)
    layouts = [elf_section_layout(obj) for obj in objects]
    aligns = [a for found, _ in layouts for a in found if 0 < a <= 1 << 30]
    return 2 * sum(aligns) + 4 * max(aligns, default=0) + sum(nobits for _, nobits in layouts)


class Linker:
    def __init__(self, tarq, corpus_dir, timeout, thin_members):
        self.tarq, self.corpus_dir, self.timeout = tarq, corpus_dir, timeout
        self.thin_members = thin_members
        self.files = {}
        for n in sorted(n for n in os.listdir(corpus_dir) if n != 'manifest.json'):
            with open(os.path.join(corpus_dir, n), 'rb') as f:
                self.files[n] = f.read()
        self.links = 0
        # A sanitizer build reserves terabytes of address space at start and
        # so cannot run under ulimit -v: its allocator's limits stand in.
        probe = subprocess.run(['bash', '-c', 'ulimit -v %d; exec "$0" --version' % MEMORY_LIMIT_KIB, tarq],
                               capture_output=True, env=sanitizer_env(os.environ))
        self.use_ulimit_v = probe.returncode == 0
        self.env = sanitizer_env(os.environ, '' if self.use_ulimit_v else
                                 'hard_rss_limit_mb=%d:max_allocation_size_mb=%d' % (
                                     MEMORY_LIMIT_KIB // 1024, MEMORY_LIMIT_KIB // 1024))
        self.env['LC_ALL'] = 'C'

    def limits(self):
        return ('ulimit -v %d; ' % MEMORY_LIMIT_KIB if self.use_ulimit_v else '') + 'ulimit -f %d; ' % FILE_LIMIT_KIB

    def lay_out(self, case, d):
        """Writes the files of `case` into folder `d`; returns their size and
        what their sections' alignments and declared sizes may add to the
        output."""
        names = set(case.files())
        for n in list(names):
            names.update(self.thin_members.get(n, []))
        in_size = allowance = 0
        for n in sorted(names):
            data = apply_patches(self.files[n], [p for p in case.patches if p[0] == n])
            with open(os.path.join(d, n), 'wb') as f:
                f.write(data)
            in_size += len(data)
            allowance += layout_allowance(data)
        return in_size, allowance

    def run(self, case, timeout=None):
        """Links `case`; returns (finding key or None, status, output text)."""
        self.links += 1
        timeout = timeout or self.timeout
        with tempfile.TemporaryDirectory(prefix='tarqfz') as d:
            in_size, padding = self.lay_out(case, d)
            if case.script:
                padding = float('inf')  # a script may lay out any amount
            cmd = ['bash', '-c', self.limits() + 'exec "$@" >stdout.txt', 'tarq'] + case.command(self.tarq)
            p = subprocess.Popen(cmd, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, env=self.env, start_new_session=True)
            try:
                _, err = p.communicate(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                p.communicate()
                return 'timeout', None, ''
            err = err[-200000:].decode('latin-1')
            out_size = max([0] + [os.path.getsize(os.path.join(d, n)) for n in ('out', 'stdout.txt')
                                  if os.path.exists(os.path.join(d, n))])
            status = p.returncode
            if case.r_first and status is not None and status > 128:
                status = 128 - status  # the shell's report of the first link's signal
            key = classify(status, err, in_size, out_size, padding)
            if key is None and status == 0 and not case.script:
                key = dynamic_relocation_key(os.path.join(d, 'out'))
                if key and self.inputs_in_dynamic_relocations(case, d, timeout):
                    key = None
            return key, status, err

    def inputs_in_dynamic_relocations(self, case, d, timeout):
        """Whether the link of `case` in folder `d` (linked again, with a
        map) places a section of an input's own inside a dynamic relocation
        output section: the default script takes input sections by name
        (".rel.data" into ".rel.dyn") and orphans of a relocation type go
        there too, so one that is not read as relocations (another type, or
        one whose link or info field does not make it the relocations of a
        section) goes out as its bytes among the records the link writes.
        Such records are the input's, not the link's; they are not judged."""
        cmd = ['bash', '-c', self.limits() + 'exec "$@" >map.txt', 'tarq'] + \
            case.with_(options=list(case.options) + ['-M']).command(self.tarq)
        try:
            subprocess.run(cmd, cwd=d, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, env=self.env, timeout=timeout)
            with open(os.path.join(d, 'map.txt'), encoding='latin-1') as f:
                return own_sections_among_records(f.read(), d)
        except (OSError, subprocess.TimeoutExpired):
            return True  # no map to tell: not judged


def dynamic_relocation_key(path):
    """The finding a linked ELF file at `path` shows in its dynamic
    relocations (an empty record, a range or section that is not whole
    records, a DT_RELACOUNT that does not count the leading RELATIVE
    records), or None.  A case with a script is not judged: a script may
    place any bytes in a section of a relocation type."""
    try:
        with open(path, 'rb') as f:
            if f.read(4) != b'\x7fELF':
                return None
        faults = lp.dynamic_relocation_faults(path)
        if not faults:
            return None
        tables, tags, _ = lp._dynamic_view(path)
    except (OSError, struct.error, ValueError, IndexError):
        return None  # a layout this reader does not follow: left to the other checks
    # Only the sections the link makes are judged, and the dynamic tags: an
    # input's own section of a relocation type that the reader takes as
    # plain data (one of the corpus's odd sections, or a relocation section
    # whose link or info field a mutation spoilt) goes out as its bytes,
    # into .rela.dyn too by the default script, outside the tags' ranges.
    # A file whose tags name no records is not judged at all (the link made
    # none, and any bytes there are an input's), nor one with an allocated
    # relocation section of another name: DT_RELSZ and DT_RELASZ count
    # every allocated section of their type, such an input's too.
    if not tags or not {'DT_REL', 'DT_RELA', 'DT_JMPREL'} & set(tags) or \
            any(not re.match(r'\.rela?\.(dyn|plt|iplt)$', t.name) for t in tables):
        return None
    faults = [f for f in faults if re.match(r'\.rela?\.(dyn|plt|iplt):|DT_', f) and
              'lie in no dynamic relocation range' not in f]
    if not faults:
        return None
    return 'dynamic-relocations-' + normalise(faults[0])


def dynamic_relocation_inputs(link_map):
    """(section name, file) of each input section that the map `link_map`
    shows inside a dynamic relocation output section (".rel.dyn",
    ".rela.plt", ...)."""
    found, inside, name = [], False, None
    for line in link_map.splitlines():
        if line and not line[0].isspace():
            inside = re.match(r'\.rela?\.(dyn|plt|iplt)(\s|$)', line) is not None
            name = None
            continue
        if not inside:
            continue
        m = re.match(r' (\S+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+(\S.*)$', line)
        if m and not m.group(1).startswith('*'):
            found.append((m.group(1), m.group(2)))
        elif name:
            m = re.match(r'\s+0x[0-9a-f]+\s+0x[0-9a-f]+\s+(\S.*)$', line)
            if m:
                found.append((name, m.group(1)))
        m = re.match(r' ([^\s*]\S*)$', line)
        name = m.group(1) if m else None
    return found


def own_sections_among_records(link_map, d):
    """Whether the map `link_map` of a link of the files in folder `d`
    shows a section of an input's own inside a dynamic relocation output
    section (an archive member's, or one of a file not found there, counts
    as one: it is not read here)."""
    for name, source in dynamic_relocation_inputs(link_map):
        path = os.path.join(d, source)
        if '(' in source or not os.path.isfile(path):
            return True
        with open(path, 'rb') as f:
            own = sections_placed_as_bytes(f.read())
        if own is None or name in own:
            return True
    return False


def sections_placed_as_bytes(data):
    """The names of the sections of the ELF object `data` that a link
    places as they are rather than reading them as the relocations of a
    section: every one but an SHT_REL or SHT_RELA section whose link is a
    symbol table and whose info is a section of another type; None when
    the section table cannot be read."""
    if data[:4] != b'\x7fELF' or len(data) < 64 or data[4] not in (1, 2) or data[5] not in (1, 2):
        return None
    wide, order = data[4] == 2, '<' if data[5] == 1 else '>'
    word = 8 if wide else 4
    shoff, shentsize, shnum, shstrndx = (
        (u(data, 0x28, 8, order), u(data, 0x3a, 2, order), u(data, 0x3c, 2, order), u(data, 0x3e, 2, order))
        if wide else (u(data, 0x20, 4, order), u(data, 0x2e, 2, order), u(data, 0x30, 2, order),
                      u(data, 0x32, 2, order)))
    if shentsize < (64 if wide else 40) or shoff + shnum * shentsize > len(data) or shstrndx >= shnum:
        return None
    heads = []
    for i in range(shnum):
        o = shoff + i * shentsize
        heads.append((u(data, o, 4, order), u(data, o + 4, 4, order), u(data, o + 8, word, order),
                      u(data, o + (24 if wide else 16), word, order),
                      u(data, o + (40 if wide else 24), 4, order), u(data, o + (44 if wide else 28), 4, order)))
    strtab = heads[shstrndx][3]
    placed = set()
    for name, typ, flags, _, link, info in heads:
        at = strtab + name
        end = data.find(b'\0', at)
        if at >= len(data) or end < 0:
            return None
        if typ in (4, 9) and 0 < link < shnum and heads[link][1] == 2 and 0 < info < shnum and \
                heads[info][1] not in (4, 9):
            continue
        placed.add(data[at:end].decode('latin-1'))
    return placed


# Reports that are not errors: warnings, the context line ahead of a
# message, and the messages after which the link goes on by design, read
# from the table tarq itself takes them from.
NOTES_TABLE = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tarq', 'tarq_notes.def')


def format_pattern(fmt):
    """A regular expression for the lines a printf-style `fmt` prints:
    each conversion (with tarq's %pA, %pB and %P) stands for any text."""
    parts = re.split(r'%(?:p[A-Za-z]|P|[-#0 +]*\d*(?:\.\d+)?(?:hh|h|ll|l|z|j|t)?[diouxXcsfgeE%])', fmt.rstrip('\n'))
    return '.*?'.join(re.escape(part) for part in parts)


def by_design_notes(path=NOTES_TABLE):
    with open(path) as f:
        table = f.read()
    formats = [bytes(m.group(1), 'latin-1').decode('unicode_escape')
               for m in re.finditer(r'^TARQ_(?:LIBRARY_NOTE \(|LINKER_NOTE \(\w+, )"((?:[^"\\]|\\.)*)"\)\s*$',
                                    table, re.M)]
    if not formats:
        raise SystemExit('tarq_mutate: no messages read from %s' % path)
    # A note printed through the library follows the program's name and
    # ": "; tarq's own start with it (%P).
    return re.compile('|'.join('^(?:\\S*/)?tarq: %s' % format_pattern(re.sub(r'^%P: ', '', f))
                               for f in formats))


BY_DESIGN = by_design_notes()
NOT_ERRORS = re.compile(r"warning:|: in function `[^']*':$", re.I)


def printed_errors(err):
    """The errors tarq printed in `err`: its own diagnostics (lines that
    start with the program's name, as tarq prints every message) that are
    not warnings or reports the link goes on after."""
    return [line for line in err.splitlines()
            if re.match(r'(\S*/)?tarq: ', line) and not NOT_ERRORS.search(line) and not BY_DESIGN.match(line)]


def normalise(message):
    """A message with its file names, quoted names and numbers taken out,
    cut to a few words: what tells one fault from another."""
    m = re.sub(r'^(\S*/)?tarq: ', '', message)
    m = re.sub(r"`[^']*'|'[^']*'|\"[^\"]*\"", 'Q', m)
    m = re.sub(r'\S*[/.]\S*|0x[0-9a-f]+|\d+', '', m)
    words = re.findall(r'[A-Za-z]+', m)
    return '_'.join(words[:7]) or 'message'


# Assertion reports the design asks for, each named by its file and the
# statement that makes it, when the link fails: the AArch64 stub builder
# reports a stub it cannot patch (an ILP32 branch target beyond the reach
# of the stub's 32-bit literal, which only a layout or a symbol past 4 GiB
# gives) as a failed assertion of the library and fails the link.
DESIGNED_ASSERTIONS = {('elfnn_aarch64_stubs.cc', 'if (!ok) olib_assert(__FILE__, __LINE__);')}
SOURCE_ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')


def designed_assertion(where):
    """Whether the assertion reported at `where` (FILE:LINE) is one of
    DESIGNED_ASSERTIONS, read from the source line itself."""
    name, _, line = where.rpartition(':')
    name = name.split('/')[-1]
    for folder in SOURCE_DIRS:
        for root, _, files in os.walk(os.path.join(SOURCE_ROOT, folder)):
            if name in files:
                with open(os.path.join(root, name), errors='replace') as f:
                    lines = f.read().splitlines()
                text = lines[int(line) - 1].strip() if 0 < int(line) <= len(lines) else ''
                return (name, text) in DESIGNED_ASSERTIONS
    return False


def classify(status, err, in_size, out_size, padding=0):
    key = sanitizer_key(err, SOURCE_DIRS)
    if key:
        return key
    m = re.search(r'internal error[^\n]*?(?:at (\S+) in (\S+)|(\S+\.\w+):? (\d+)$|$)', err, re.I | re.M)
    if m:
        where = m.group(1) or (m.group(3) and '%s:%s' % (m.group(3).split('/')[-1], m.group(4)))
        return 'internal-error-%s' % (where or normalise(m.group(0)))
    m = re.search(r'assertion fail\w*[^\n]*?(\S+:\d+)', err, re.I)
    if m or re.search(r'assertion fail', err, re.I):
        if not (status == 1 and m and designed_assertion(m.group(1))):
            return 'assertion-%s' % (m.group(1).split('/')[-1] if m else 'failed')
    if status is not None and status < 0:
        if -status == signal.SIGXFSZ:
            return None if padding >= FILE_LIMIT_KIB * 1024 else 'giant-output-file-limit'
        return 'signal-%s' % signal.Signals(-status).name
    if status not in (0, 1):
        return 'status-%d' % status
    if out_size > max(GIANT_OUTPUT, in_size + padding) and in_size < SMALL_INPUTS:
        return 'giant-output'
    if status == 0:
        errors = printed_errors(err)
        if errors:
            return 'error-with-status-0-' + normalise(errors[0])
    return None


def minimise(linker, case, key, budget):
    """The smallest case found (within `budget` links) that shows `key`."""
    tries = [0]
    if key == 'timeout':  # each try may take the whole time
        budget = min(budget, 8)

    def same(c):
        if tries[0] >= budget:
            return False
        tries[0] += 1
        k = linker.run(c, linker.timeout * 2 if key == 'timeout' else None)[0]
        return k == key

    patches = shrink(case.patches, lambda ps: same(case.with_(patches=ps)))
    if same(case.with_(patches=[])):
        patches = []
    case = case.with_(patches=patches)
    if len(split_patches(patches)) > len(patches):
        patches = shrink(split_patches(patches), lambda ps: same(case.with_(patches=ps)))
        case = case.with_(patches=patches)
    # Inputs, the hex file and options that the finding does not need.
    for n in list(case.inputs[1:]) + list(case.inputs[:1]):
        inputs = [i for i in case.inputs if i != n]
        members = set([n] + linker.thin_members.get(n, []))
        trial = case.with_(inputs=inputs, patches=[p for p in case.patches if p[0] not in members])
        if inputs and same(trial):
            case = trial
    if case.r_first and same(case.with_(r_first=False)):
        case = case.with_(r_first=False)
    if case.hexfile and same(case.with_(hexfile=None)):
        case = case.with_(hexfile=None)
    if case.script and same(case.with_(script=None, patches=[p for p in case.patches if p[0] != case.script])):
        case = case.with_(script=None, patches=[p for p in case.patches if p[0] != case.script])
    for opt in list(case.options):
        trial = case.with_(options=[o for o in case.options if o != opt])
        if same(trial):
            case = trial
    return case, tries[0]


def save(linker, case, key, status, err, out_dir, how):
    d = os.path.join(out_dir, re.sub(r'[^A-Za-z0-9_.-]+', '_', key)[:120])
    if os.path.exists(d):
        return d
    os.makedirs(d)
    linker.lay_out(case, d)
    program = '"${TARQ:-tarq}"'
    cmd = case.command(program)
    text = ' '.join(c if c == program else shlex.quote(c) for c in cmd)
    with open(os.path.join(d, 'repro.sh'), 'w') as f:
        f.write('#!/bin/bash\n# %s\n# Run with TARQ=path/to/tarq; the output goes to out (and -M maps to stdout).\n'
                'cd "$(dirname "$0")"\n%s%s\n' % (key, linker.limits(), text))
    os.chmod(os.path.join(d, 'repro.sh'), 0o755)
    with open(os.path.join(d, 'mutations.txt'), 'w') as f:
        for name, at, new, what in case.patches:
            f.write('%s at %d: %s (%s)\n' % (name, at, 'cut here' if new is None else new.hex(), what))
    with open(os.path.join(d, 'stderr.txt'), 'w') as f:
        f.write('status: %s\nfound by: %s\n\n%s' % (status, how, err))
    return d


def prepare_corpus(corpus_dir, jobs):
    """The corpus in `corpus_dir`: made there, or kept from an earlier run
    of this same tool.  Returns the corpus, the hex files and the members
    of each thin archive."""
    with open(__file__, 'rb') as f:
        stamp = hashlib.sha1(f.read()).hexdigest()
    manifest = os.path.join(corpus_dir, 'manifest.json')
    if os.path.exists(manifest):
        with open(manifest) as f:
            saved = json.load(f)
        if saved['stamp'] == stamp:
            return saved['corpus'], [tuple(h) for h in saved['hexes']], saved['thin']
        shutil.rmtree(corpus_dir)
    os.makedirs(corpus_dir, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix='tarqfz-make') as work:
        corpus, hexes = make_corpus(work, jobs)
        thin = {}
        for arch in corpus.values():
            names = (arch['objects'] + arch['undef'] + arch['libs'] + [arch['start'], arch['odd']] +
                     [arch[k] for k in ('relr_lib', 'odd_r') if k in arch] + sorted(arch['archives']))
            for a, members in arch['archives'].items():
                names += members
                if members:
                    thin[a] = members
            for n in names:
                shutil.copy(os.path.join(work, n), corpus_dir)
        for _, n in hexes:
            shutil.copy(os.path.join(work, n), corpus_dir)
    for n, (_, text) in SCRIPTS.items():
        with open(os.path.join(corpus_dir, n), 'w') as f:
            f.write(text)
    with open(manifest, 'w') as f:
        json.dump({'stamp': stamp, 'corpus': corpus, 'hexes': hexes, 'thin': thin}, f)
    return corpus, hexes, thin


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('tarq')
    ap.add_argument('--seconds', type=float, default=300)
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--out', default='tarq-fuzz-findings')
    ap.add_argument('--jobs', type=int, default=1)
    ap.add_argument('--count', type=int, default=0, help='stop after this many cases')
    ap.add_argument('--timeout', type=float, default=30, help='seconds a link may take')
    ap.add_argument('--corpus', help='keep the corpus in this folder and use it again on later runs')
    ap.add_argument('--minimise-budget', type=int, default=150, help='links spent shrinking one finding')
    args = ap.parse_args()
    tarq = os.path.abspath(args.tarq) if os.sep in args.tarq else shutil.which(args.tarq) or args.tarq
    os.makedirs(args.out, exist_ok=True)
    with tempfile.TemporaryDirectory(prefix='tarqfz-corpus') as work:
        corpus_dir = args.corpus or os.path.join(work, 'files')
        corpus, hexes, thin = prepare_corpus(corpus_dir, args.jobs)
        linker = Linker(tarq, corpus_dir, args.timeout, thin)
        print('tarq_mutate: %d corpus files, seed %d, %s' % (
            len(linker.files), args.seed, 'ulimit -v' if linker.use_ulimit_v else 'sanitizer memory limits'),
            flush=True)
        found = {}
        deadline = time.time() + args.seconds

        def one(index):
            rng = random.Random('%d/%d' % (args.seed, index))
            case = make_case(rng, corpus, hexes, linker.files)
            key, status, err = linker.run(case)
            if key == 'timeout':  # once more, with twice the time, before it counts
                key, status, err = linker.run(case, args.timeout * 2)
            return index, case, key, status, err

        index = cases = 0
        with ThreadPoolExecutor(max_workers=args.jobs) as pool:
            while time.time() < deadline and (not args.count or index < args.count):
                n = args.jobs * 2
                if args.count:
                    n = min(n, args.count - index)
                batch = [pool.submit(one, index + i) for i in range(n)]
                index += n
                for fut in batch:
                    i, case, key, status, err = fut.result()
                    cases += 1
                    if key is None:
                        continue
                    found[key] = found.get(key, 0) + 1
                    if found[key] > 1:
                        continue
                    small, spent = minimise(linker, case, key, args.minimise_budget)
                    k2, status2, err2 = linker.run(small, args.timeout * 2 if key == 'timeout' else None)
                    if k2 != key:  # flaky: keep the case as it was found
                        small, status2, err2 = case, status, err
                    d = save(linker, small, key, status2, err2, args.out, 'seed %d case %d' % (args.seed, i))
                    print('tarq_mutate: finding %s (case %d, %d links to shrink) in %s' % (key, i, spent, d),
                          flush=True)
                if cases % 500 < n:
                    print('tarq_mutate: %d cases, %d links' % (cases, linker.links), flush=True)
    print('tarq_mutate: %d cases linked, %d links in all, %d findings%s' % (
        cases, linker.links, len(found), ''.join('\n  %s (%d cases)' % kv for kv in sorted(found.items()))))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())
