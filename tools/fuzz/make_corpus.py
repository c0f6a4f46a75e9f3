#!/usr/bin/env python3
"""Writes a seed corpus for one of the fuzz targets into a directory, from
the test fixtures and from inputs made on the spot by the reference tools:

  make_corpus.py object DIR   objects: AArch64 (both byte orders,
                              compressed debug sections, groups), x86-64,
                              ARM, linked programs and a shared library
                              (with symbol versions defined and needed),
                              shared libraries of x86-64, i386 and ARM
                              (their PLTs), i386, big-endian ARM and
                              AArch64 objects with compressed debug
                              sections and notes, and versioned
                              libraries and programs of each,
                              and core files that qemu dumps of crashing
                              AArch64 (both byte orders) and ARM programs,
                              and an object with stabs (included headers)
  make_corpus.py archive DIR  archives: llvm-ar normal, thin, 64-bit map,
                              no map; a BSD map and a long-name table
  make_corpus.py kiv DIR      assembler sources of the test fixtures and
                              examples, and clang's assembly of a C file
  make_corpus.py script DIR   one text per script language (first byte picks
                              it), and the built-in script of $TARQ when set
  make_corpus.py demangle DIR the mangled names of the demangler's unit test
  make_corpus.py ctf DIR      .ctf sections of C files compiled by gcc -gctf
                              (assembled by llvm-mc, cut out by llvm-objcopy)
  make_corpus.py dwarf DIR    inputs of the DWARF target (records, see
                              tools/fuzz/dwarf_fuzz.cc) from the C corpus
                              compiled by clang -g (DWARF 5, 4, 2) and linked
                              by ld.lld, and stabs made here (no compiler at
                              hand writes them)
"""
import glob
import re
import os
import resource
import shutil
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')

C_SOURCE = r'''
extern int printf(const char *, ...);
struct pair { int a; long b; };
static struct pair table[4] = {{1, 2}, {3, 4}};
__thread int tls_counter = 7;
int common_value;
inline int twice(int x) { return x + x; }
int use(int y) { tls_counter += twice(y); printf("%d\n", table[y & 3].a); return table[1].b + common_value; }
'''

CXX_SOURCE = r'''
template <class T> T twice(T x) { return x + x; }
inline int counter() { static int n; return ++n; }
int use(int y) { return twice(y) + counter() + twice<long>(y); }
'''


def run(*cmd, cwd):
    subprocess.run(list(cmd), cwd=cwd, check=True)


def objects(work):
    with open(os.path.join(work, 'c.c'), 'w') as f:
        f.write(C_SOURCE)
    with open(os.path.join(work, 'x.cc'), 'w') as f:
        f.write(CXX_SOURCE)
    made = []
    for name, src, flags in [
            ('le', 'c.c', ['--target=aarch64-linux-gnu', '-fcommon']),
            ('le_g', 'c.c', ['--target=aarch64-linux-gnu', '-g', '-gz=zlib', '-ffunction-sections']),
            ('be', 'c.c', ['--target=aarch64_be-linux-gnu']),
            ('pic', 'c.c', ['--target=aarch64-linux-gnu', '-fPIC']),
            ('groups', 'x.cc', ['--target=aarch64-linux-gnu', '-ffunction-sections']),
            ('x86', 'c.c', ['--target=x86_64-linux-gnu']),
            ('arm', 'c.c', ['--target=arm-linux-gnueabihf']),
    ]:
        out = name + '.o'
        run('clang', '-c', '-O1', src, '-o', out, *flags, cwd=work)
        made.append(out)
    with open(os.path.join(work, 'start.s'), 'w') as f:
        f.write('.globl _start\n_start:\n bl use\n ret\n')
    run('llvm-mc', '-triple=aarch64-linux-gnu', '-filetype=obj', 'start.s', '-o', 'start.o', cwd=work)
    run('ld.lld', '--build-id=sha1', '--unresolved-symbols=ignore-all', 'start.o', 'le.o', '-o', 'prog', cwd=work)
    # Symbol versions: the library defines two, the program needs one.
    with open(os.path.join(work, 'lib.map'), 'w') as f:
        f.write('LIB_1 { global: use; local: *; };\nLIB_2 { global: tls_counter; } LIB_1;\n')
    run('ld.lld', '-shared', '--version-script=lib.map', '-soname=lib.so', 'pic.o', '-o', 'lib.so', cwd=work)
    run('ld.lld', '--allow-shlib-undefined', 'start.o', 'lib.so', '-o', 'dynprog', cwd=work)
    # Shared libraries of the other back ends: their calls to printf go
    # through a PLT of each form, whose entries the readers name.
    plts = []
    for name, triple in [('x86_64', 'x86_64-linux-gnu'), ('i386', 'i386-linux-gnu'), ('arm', 'arm-linux-gnueabihf')]:
        run('clang', '-c', '-O1', '-fPIC', '--target=' + triple, 'c.c', '-o', 'pic-%s.o' % name, cwd=work)
        run('ld.lld', '-shared', 'pic-%s.o' % name, '-o', 'lib-%s.so' % name, cwd=work)
        plts.append('lib-%s.so' % name)
    return made + ['start.o', 'prog', 'lib.so', 'dynprog'] + plts + other_orders(work) + [stabs_object(work)]


def stabs_object(work):
    """An object whose .text is described by stabs: a unit with a function
    and a header included twice (the second copy the same as the first), so
    that the readers' header and line walks have something to follow."""
    header = [(N_BINCL, b'inc.h', 0, 0), (N_SLINE, None, 10, 0), (N_EINCL, None, 0, 0)]
    stab, strings = stabs_unit([(N_SO, b'/src/', 0, 0), (N_SO, b'main.c', 0, 0)] + header + header +
                               [(N_FUN, b'main:F(0,1)', 3, 0), (N_SLINE, None, 3, 0), (N_SLINE, None, 4, 8),
                                (N_SOL, b'inc.h', 0, 0x10), (N_SLINE, None, 10, 0x10), (N_FUN, None, 0, 0x20),
                                (N_SO, None, 0, 0x40)])
    with open(os.path.join(work, 'stabs.s'), 'w') as f:
        f.write('.text\n.globl main\nmain:\n.fill 16, 4, 0xd503201f\n')
        for name, data in [('.stab', stab), ('.stabstr', strings)]:
            f.write('.section %s,""\n.byte %s\n' % (name, ','.join(str(b) for b in data)))
    run('llvm-mc', '-triple=aarch64-linux-gnu', '-filetype=obj', 'stabs.s', '-o', 'stabs.o', cwd=work)
    return 'stabs.o'


NOTES_SOURCE = '''
.section .note.gnu.build-id,"a",%note
.p2align 2
.long 4, 8, 3
.asciz "GNU"
.quad 0x1122334455667788
.section .note.ABI-tag,"a",%note
.long 4, 16, 1
.asciz "GNU"
.long 0, 3, 2, 0
'''


def other_orders(work):
    """The readers' ELF32 and big-endian paths: compressed debug sections
    of both classes and byte orders, and small versioned libraries with
    notes and both hash tables, and programs that need their versions."""
    with open(os.path.join(work, 'v.map'), 'w') as f:
        f.write('V1 { global: use; local: *; };\nV2 { global: tls_counter; } V1;\n')
    with open(os.path.join(work, 'notes.s'), 'w') as f:
        f.write(NOTES_SOURCE)
    with open(os.path.join(work, 'vstart.c'), 'w') as f:
        f.write('extern int use(int);\nvoid _start(void) { use(1); }\n')
    made = []
    for name, triple in [('i386', 'i386-linux-gnu'), ('armeb', 'armeb-linux-gnueabi'),
                         ('be64', 'aarch64_be-linux-gnu')]:
        run('clang', '-c', '-O1', '-g', '-gz=zlib', '--target=' + triple, 'c.c', '-o', 'gz-%s.o' % name, cwd=work)
        run('clang', '-c', '-O1', '-fPIC', '--target=' + triple, 'c.c', '-o', 'vpic-%s.o' % name, cwd=work)
        run('llvm-mc', '-triple=' + triple, '-filetype=obj', 'notes.s', '-o', 'notes-%s.o' % name, cwd=work)
        small = ['-z', 'max-page-size=16', '-z', 'noseparate-code']
        run('ld.lld', '-shared', '--version-script=v.map', '--build-id', '--hash-style=both', *small,
            'vpic-%s.o' % name, 'notes-%s.o' % name, '-o', 'vlib-%s.so' % name, cwd=work)
        run('clang', '-c', '-O1', '--target=' + triple, 'vstart.c', '-o', 'vstart-%s.o' % name, cwd=work)
        run('ld.lld', '--allow-shlib-undefined', *small, 'vstart-%s.o' % name, 'vlib-%s.so' % name,
            '-o', 'vprog-%s' % name, cwd=work)
        made += ['gz-%s.o' % name, 'notes-%s.o' % name, 'vlib-%s.so' % name, 'vprog-%s' % name]
    return made


CRASH = [('core-aarch64', 'aarch64-linux-gnu', 'qemu-aarch64', 'mov x1, #0\n str x0, [x1]'),
         ('core-aarch64_be', 'aarch64_be-linux-gnu', 'qemu-aarch64_be', 'mov x1, #0\n str x0, [x1]'),
         ('core-arm', 'armv7-linux-gnueabihf', 'qemu-arm', 'mov r1, #0\n str r0, [r1]')]


def shrink_core(data):
    """The core file DATA with each loaded segment's bytes cut to one page,
    placed one after another past the headers and notes, so that the seed
    stays small and every program header still points into the file."""
    wide, order = data[4] == 2, '<' if data[5] == 1 else '>'
    phoff, = struct.unpack_from(order + ('Q' if wide else 'I'), data, 0x20 if wide else 0x1c)
    phentsize, phnum = struct.unpack_from(order + 'HH', data, 0x36 if wide else 0x2a)
    layout = order + ('IIQQQQQQ' if wide else 'IIIIIIII')
    headers = [list(struct.unpack_from(layout, data, phoff + i * phentsize)) for i in range(phnum)]
    offset_at, filesz_at = (2, 5) if wide else (1, 4)
    loads = [h for h in headers if h[0] == 1]
    out = bytearray(data[:min(h[offset_at] for h in loads)] if loads else data)
    for h in loads:
        size = min(h[filesz_at], 0x1000)
        out += bytes(-len(out) % 0x1000)
        chunk = data[h[offset_at]:h[offset_at] + size]
        h[offset_at], h[filesz_at] = len(out), size
        out += chunk
    for i, h in enumerate(headers):
        struct.pack_into(layout, out, phoff + i * phentsize, *h)
    return bytes(out)


def cores(work):
    made = []
    for name, triple, qemu, crash in CRASH:
        with open(os.path.join(work, name + '.s'), 'w') as f:
            f.write('.globl _start\n_start:\n %s\n' % crash)
        run('llvm-mc', '-triple=' + triple, '-filetype=obj', name + '.s', '-o', name + '.o', cwd=work)
        run('ld.lld', '-static', name + '.o', '-o', name + '.exe', cwd=work)
        folder = os.path.join(work, name + '.d')
        os.makedirs(folder)
        # qemu writes the guest's core into its folder, then dies of the
        # same signal; its own core, if the kernel writes one, lands there
        # too, cut at the limit that a small guest stack keeps the guest's
        # core under.
        subprocess.run([qemu, '-s', '65536', os.path.join(work, name + '.exe')], cwd=folder, capture_output=True,
                       preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (1 << 20, 1 << 20)))
        dumped = glob.glob(os.path.join(folder, 'qemu_*.core'))
        if len(dumped) != 1:
            sys.exit('%s wrote no core file for %s' % (qemu, name))
        with open(dumped[0], 'rb') as f:
            data = shrink_core(f.read())
        with open(os.path.join(work, name), 'wb') as f:
            f.write(data)
        made.append(name)
    return made


def header(name, size):
    return b'%-16s%-12d%-6d%-6d%-8s%-10d`\n' % (name, 0, 0, 0, b'644', size)


def member(name, data):
    return header(name, len(data)) + data + (b'\n' if len(data) & 1 else b'')


def archives(work):
    objs = ['le.o', 'start.o', 'groups.o']
    for name, flags, env in [('normal.a', 'rc', {}), ('thin.a', 'rcT', {}), ('nomap.a', 'rcS', {}),
                             ('sym64.a', 'rc', {'SYM64_THRESHOLD': '0'})]:
        subprocess.run(['llvm-ar', flags, name] + objs, cwd=work, check=True, env=dict(os.environ, **env))
    with open(os.path.join(work, 'start.o'), 'rb') as f:
        start = f.read()
    strings = b'_start\0'
    first = 8 + 60 + 8 + 8 + len(strings) + (len(strings) & 1)
    bsd_map = struct.pack('<I', 8) + struct.pack('<II', 0, first) + struct.pack('<I', len(strings)) + strings
    with open(os.path.join(work, 'bsd.a'), 'wb') as f:
        f.write(b'!<arch>\n' + member(b'__.SYMDEF', bsd_map) + member(b'start.o', start))
    table = b'a_rather_long_member_name.o/\n'
    with open(os.path.join(work, 'long.a'), 'wb') as f:
        f.write(b'!<arch>\n' + member(b'//', table) + member(b'/0', start) + member(b'#1/8', b'short.oxyz'))
    return ['normal.a', 'thin.a', 'nomap.a', 'sym64.a', 'bsd.a', 'long.a']


def kiv_sources(work):
    found = []
    for base in [os.path.join(ROOT, 'tests', 'fixtures', 'kiv'), os.path.join(ROOT, 'examples')]:
        for dirpath, _, files in os.walk(base):
            found += [os.path.join(dirpath, f) for f in sorted(files) if f.endswith('.s')]
    with open(os.path.join(work, 'c.c'), 'w') as f:
        f.write(C_SOURCE)
    run('clang', '--target=aarch64-linux-gnu', '-S', '-O1', '-g', '-fno-addrsig', 'c.c', '-o', 'c.s', cwd=work)
    return found + [os.path.join(work, 'c.s')]


SCRIPTS = [
    (0, '''MEMORY { rom (rx) : ORIGIN = 0x1000, LENGTH = 64K  ram (!rx) : ORIGIN = 0x80000, LENGTH = 1M }
PHDRS { text PT_LOAD FILEHDR PHDRS; data PT_LOAD; tls PT_TLS; }
ENTRY(_start)
SECTIONS {
  . = SEGMENT_START("text-segment", 0x400000) + SIZEOF_HEADERS;
  .text : { KEEP(*(.init)) *(EXCLUDE_FILE(*crt*.o) .text .text.*) SORT_BY_NAME(*)(.ctors.*) } >rom :text =0x90
  .rodata ALIGN(16) : SUBALIGN(8) ONLY_IF_RO { *(SORT_BY_ALIGNMENT(.rodata*)) lib*.a:*(.rodata) }
  . = DATA_SEGMENT_ALIGN (CONSTANT (MAXPAGESIZE), CONSTANT (COMMONPAGESIZE));
  .data : AT(ADDR(.text) + SIZEOF(.text)) { BYTE(1) SHORT(2) LONG(3) QUAD(4) SQUAD(-5) FILL(0xff) *(.data) } >ram AT>rom :data
  .tbss : { *(.tbss .tbss.*) } :tls
  OVERLAY 0x9000 : AT (0x4000) { .o1 { *(.o1) } .o2 { *(.o2) } }
  . = DATA_SEGMENT_RELRO_END (0, .);
  PROVIDE_HIDDEN(__end = .); HIDDEN(x = ABSOLUTE(. - 4) & ~3 | 1 << 2);
  ASSERT(. >= 0x1000, "too low")
  /DISCARD/ : { *(.comment) }
}
INSERT AFTER .text;
'''),
    (1, '''CREATE out.a
ADDLIB lib.a
ADDMOD x.o y.o
DELETE z.o
SAVE
END
'''),
    (2, '''VERS_1.0 { global: foo; bar*; extern "C++" { "ns::f()"; ns::*; }; local: *; };
VERS_2.0 { global: baz; } VERS_1.0;
'''),
    (3, '''{ foo; extern "C++" { "f(int)"; }; bar*; };
'''),
    (4, 'sym=0x1000+(other<<2)?4:ALIGN(8)'),
]

C_CTF_SOURCE = r'''
struct node { int key; struct node *next; char name[16]; unsigned flag : 3; };
union value { long l; double d; struct node *n; };
enum colour { RED, GREEN = 5, BLUE };
typedef struct node node_t;
const volatile int cv;
node_t table[4];
enum colour paint;
union value slot;
int (*handler)(int, node_t *, ...);
static int count(node_t *p) { int n = 0; for (; p; p = p->next) n++; return n; }
int use(node_t *p, union value v) { return count(p) + (int)v.l + paint; }
'''


def scripts(work):
    made = []
    for i, (language, text) in enumerate(SCRIPTS):
        name = 'script%d' % i
        with open(os.path.join(work, name), 'wb') as f:
            f.write(bytes([language]) + text.encode())
        made.append(name)
    tarq = os.environ.get('TARQ')
    if tarq:
        # A sanitized tarq reports the strings its early exit leaves behind.
        env = dict(os.environ, ASAN_OPTIONS=os.environ.get('ASAN_OPTIONS', '') + ':detect_leaks=0')
        text = subprocess.run([tarq, '--verbose'], check=True, capture_output=True, text=True, env=env).stdout
        ruler = '=' * 50 + '\n'
        if text.count(ruler) != 2:
            sys.exit('no built-in script in the output of %s --verbose' % tarq)
        with open(os.path.join(work, 'builtin'), 'wb') as f:
            f.write(b'\0' + text.split(ruler)[1].encode())
        made.append('builtin')
    return made


def mangled_names(work):
    with open(os.path.join(ROOT, 'tests', 'unit', 'support', 'demangle_test.cc')) as f:
        names = sorted(set(re.findall(r'"((?:_Z|_D|_R|_GLOBAL_)[^"\\]*)"', f.read())))
    if not names:
        sys.exit('no mangled names found in the demangler unit test')
    made = []
    for i, name in enumerate(names):
        with open(os.path.join(work, 'name%d' % i), 'w') as f:
            f.write(name)
        made.append('name%d' % i)
    return made


def ctf_sections(work):
    with open(os.path.join(work, 'c.c'), 'w') as f:
        f.write(C_CTF_SOURCE)
    with open(os.path.join(work, 'x.c'), 'w') as f:
        f.write(C_SOURCE)
    made = []
    for src in ['c.c', 'x.c']:
        base = src[:-2]
        run('gcc', '-gctf', '-O1', '-S', src, '-o', base + '.s', cwd=work)
        run('llvm-mc', '-triple=x86_64-linux-gnu', '-filetype=obj', base + '.s', '-o', base + '.o', cwd=work)
        run('llvm-objcopy', '--dump-section', '.ctf=' + base + '.ctf', base + '.o', cwd=work)
        made.append(base + '.ctf')
    return made


# Record kinds of the DWARF target, in its order.
DWARF_SECTIONS = ['.debug_info', '.debug_abbrev', '.debug_line', '.debug_str', '.debug_line_str',
                  '.debug_ranges', '.debug_rnglists', '.debug_addr', '.debug_str_offsets',
                  '.debug_aranges', '.debug_loclists', '.debug_types', '.debug', '.line', '.stab', '.stabstr']


def elf_sections(path):
    """Name -> (address, contents) of every section of a little-endian ELF64
    file, and its function symbols as (address, name)."""
    with open(path, 'rb') as f:
        data = f.read()
    shoff, = struct.unpack_from('<Q', data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from('<HHH', data, 0x3a)
    headers = [struct.unpack_from('<IIQQQQIIQQ', data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx][4]
    sections, functions = {}, []
    for h in headers:
        name = data[names + h[0]:data.index(b'\0', names + h[0])].decode()
        sections[name] = (h[3], data[h[4]:h[4] + h[5]] if h[1] != 8 else b'', h[5])
        if h[1] == 2:
            strtab = headers[h[6]][4]
            for at in range(h[4] + h[9], h[4] + h[5], h[9]):
                st_name, st_info, _, _, st_value, _ = struct.unpack_from('<IBBHQQ', data, at)
                if st_info & 0xf == 2:
                    functions.append((st_value, data[strtab + st_name:data.index(b'\0', strtab + st_name)]))
    return sections, functions


def dwarf_inputs(work):
    made = []
    sources = sorted(os.path.join(ROOT, 'tests', 'fixtures', 'kiv', 'corpus', f)
                     for f in os.listdir(os.path.join(ROOT, 'tests', 'fixtures', 'kiv', 'corpus')))
    for n, src in enumerate(sources):
        for version in ['-gdwarf-5', '-gdwarf-4', '-gdwarf-2']:
            base = 'dwarf%d%s' % (n, version[-2:])
            dialect = ['-std=c++17'] if src.endswith('.cc') else []
            run('clang', '--target=aarch64-linux-gnu', '-c', '-O1', version, '-fno-addrsig', *dialect,
                src, '-o', base + '.o', cwd=work)
            run('ld.lld', '-e', '0', '--unresolved-symbols=ignore-all', base + '.o', '-o', base, cwd=work)
            sections, functions = elf_sections(os.path.join(work, base))
            text_addr, _, text_size = sections['.text']
            out = bytearray()

            def record(kind, payload):
                out.extend(struct.pack('<BH', kind, len(payload)) + payload)

            record(0, struct.pack('<QI', text_addr, text_size))
            record(1, b''.join(struct.pack('<I', value - text_addr) + name + b'\0'
                               for value, name in functions if text_addr <= value < text_addr + text_size))
            for kind, name in enumerate(DWARF_SECTIONS, 2):
                if name in sections and len(sections[name][1]) < 0x10000:
                    record(kind, sections[name][1])
            with open(os.path.join(work, base + '.in'), 'wb') as f:
                f.write(out)
            made.append(base + '.in')
    return made + stabs_inputs(work)


# Stab types the line reader and the link's header merging look at.
N_UNDF, N_FUN, N_SLINE, N_SO, N_SOL = 0x00, 0x24, 0x44, 0x64, 0x84
N_BINCL, N_EINCL = 0x82, 0xa2


def stabs_unit(stabs):
    """The .stab entries and strings of one unit: STABS are (type, name,
    line, value), the header entry (the unit's stab count and string size)
    put first."""
    strings, entries = bytearray(b'\0'), bytearray()
    for kind, name, line, value in stabs:
        strx = 0
        if name:
            strx = len(strings)
            strings += name + b'\0'
        entries += struct.pack('<IBBHI', strx, kind, 0, line, value)
    return struct.pack('<IBBHI', 0, N_UNDF, 0, len(stabs), len(strings)) + entries, strings


def stabs_inputs(work):
    """Inputs whose .text (0x40 bytes at 0x1000) is described by stabs: one
    unit with a directory, two functions and an included file, and the same
    followed by a unit of one file without functions."""
    first = stabs_unit([
        (N_SO, b'/src/', 0, 0x1000), (N_SO, b'main.c', 0, 0x1000),
        (N_FUN, b'main:F(0,1)', 3, 0x1000), (N_SLINE, None, 3, 0), (N_SLINE, None, 4, 8),
        (N_SOL, b'inc.h', 0, 0x1010), (N_SLINE, None, 10, 0x10), (N_FUN, None, 0, 0x20),
        (N_FUN, b'helper:f(0,1)', 20, 0x1020), (N_SLINE, None, 20, 0), (N_SLINE, None, 21, 0x10),
        (N_SO, None, 0, 0x1040)])
    second = stabs_unit([(N_SO, b'/abs/data.c', 0, 0x1038), (N_SLINE, None, 7, 0x1038)])
    symbols = struct.pack('<I', 0) + b'main\0' + struct.pack('<I', 0x20) + b'helper\0'
    made = []
    for name, units in [('stabs', [first]), ('stabs2', [first, second])]:
        stab = b''.join(u[0] for u in units)
        strings = b''.join(u[1] for u in units)
        out = bytearray()
        for kind, payload in [(1, symbols), (2 + DWARF_SECTIONS.index('.stab'), stab),
                              (2 + DWARF_SECTIONS.index('.stabstr'), strings)]:
            out += struct.pack('<BH', kind, len(payload)) + payload
        with open(os.path.join(work, name + '.in'), 'wb') as f:
            f.write(out)
        made.append(name + '.in')
    return made


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ('object', 'archive', 'kiv', 'script', 'demangle', 'ctf', 'dwarf'):
        sys.exit(__doc__)
    kind, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as work:
        if kind == 'kiv':
            files = kiv_sources(work)
        elif kind == 'script':
            files = scripts(work)
        elif kind == 'demangle':
            files = mangled_names(work)
        elif kind == 'ctf':
            files = ctf_sections(work)
        elif kind == 'dwarf':
            files = dwarf_inputs(work)
        else:
            files = objects(work)
            if kind == 'archive':
                files = archives(work)
            else:
                files += cores(work)
        for f in files:
            shutil.copy(os.path.join(work, f), os.path.join(out, os.path.basename(f)))
    print('%d seeds in %s' % (len(files), out))


main()
