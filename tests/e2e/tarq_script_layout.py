#!/usr/bin/env python3
"""Linker scripts with explicit addresses: tarq places the sections and
defines the symbols where its ld.lld twin does. Each row links the same
objects with the same script(s) through both linkers and compares, with
llvm-readelf, the address of every section both outputs have and the value
of every symbol both define; a row that compares nothing fails."""
import concurrent.futures
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')

# Sources shared by the rows: functions and data in sections of their own,
# each with a symbol at its start.
SOURCES = {
    'a': """
        .globl _start
        .section .text.start,"ax"
        _start: bl fb
        ret
        .section .text.beta,"ax"
        .p2align 3
        fa_beta: ret
        .section .text.alpha,"ax"
        .p2align 4
        fa_alpha: ret
        .section .text.keep,"ax"
        fa_keep: ret
        .section .text.drop,"ax"
        fa_drop: ret
        .section .init_array.00200,"aw"
        ia_200: .quad 0
        .section .init_array.00010,"aw"
        ia_10: .quad 0
        .section .rodata.a,"a"
        ro_a: .byte 1
        .section .data.a,"aw"
        .p2align 3
        da_a: .quad 1
        .section .bss.a,"aw",@nobits
        bss_a: .zero 24
    """,
    'b': """
        .globl fb
        .section .text.gamma,"ax"
        .p2align 2
        fb: ret
        .section .text.alpha,"ax"
        .p2align 5
        fb_alpha: ret
        .section .init_array.00100,"aw"
        ib_100: .quad 0
        .section .rodata.b,"a"
        ro_b: .byte 2
        .section .data.b,"aw"
        db_b: .word 2
    """,
    # Archive members that need each other: m1 calls into m2, m2 into m3 of
    # the other archive, m3 back into m4 of the first.
    'm1': '.globl m1f\n.section .text.m1,"ax"\nm1f: bl m3f\nret\n',
    'm4': '.globl m4f\n.section .text.m4,"ax"\nm4f: ret\n',
    'm3': '.globl m3f\n.section .text.m3,"ax"\nm3f: bl m4f\nret\n',
    'main': '.globl _start\n.section .text.start,"ax"\n_start: bl m1f\nret\n',
    # Section names that hold a pattern's special characters.
    'esc': '''
        .section ".text.*","ax"
        star_text: ret
        .section ".text.\\\\x","ax"
        backslash_text: ret
    ''',
}
# Two files of many small sections, each file's names sorting against its
# order: a statement selecting dozens of sections deals them out by file.
for _file in (1, 2):
    SOURCES['many%d' % _file] = ''.join(
        '.section .text.n%02d,"ax"\nn%d_%02d: ret\n' % (i, _file, i) for i in range(39, -1, -1))

# Sections no statement of a case names go here, in input order, in both
# linkers: where orphans go is decided differently by the two.
REST = '\nSECTIONS { .zrest 0x70000 : { *(.text.* .rodata.* .data.* .init_array.* .bss.*) } }'

# One row per case: name, script (or scripts), inputs, extra options.
# Inputs name the sources above; "liba.a" holds m1 and m4, "libb.a" m3.
CASES = [
    ('SORT_BY_NAME', """SECTIONS {
        .text 0x10000 : { *(.text.start) *(SORT_BY_NAME(.text.*)) }
        .data 0x20000 : { *(.data.*) } }""", ['a', 'b'], []),
    # A statement gives each file's sections in their order in the file,
    # whatever the order of its patterns; a pattern may begin with a
    # wildcard, hold one inside, or the files may be chosen.
    ('patterns in section order', """SECTIONS {
        .text 0x10000 : { *(.text.start) *(.text.nothing*) *(.text.alph) *(.text.gamma .text.alpha .text.beta) }
        .data 0x20000 : { *(.data.b?) *b.o(.rodata.*) *(*.a .rodata.?) } }""", ['a', 'b'], []),
    ('many sections of each file, in section order', """SECTIONS {
        .text 0x10000 : { *(.text.start) *(.text.n1* .text.n*) } }""", ['a', 'b', 'many1', 'many2'], []),
    ('overlapping patterns', """SECTIONS {
        .text 0x10000 : { *(.text.start) *(.text.*a .text.a*) *(.text.*) }
        .data 0x20000 : { *(.data[.]? .data.*) } }""", ['a', 'b'], []),
    # An escaped star is a literal one, also in the pattern's last place.
    ('escaped star', """SECTIONS {
        .text 0x10000 : { *(.text.start) }
        .star 0x20000 : { *(.text.\\*) }
        .other 0x30000 : { *(.text.*) } }""", ['a', 'b', 'esc'], []),
    ('SORT_BY_ALIGNMENT', """SECTIONS {
        .text 0x10000 : { *(.text.start) *(SORT_BY_ALIGNMENT(.text.*)) }
        .data 0x20000 : { *(.data.*) } }""", ['a', 'b'], []),
    ('SORT_BY_INIT_PRIORITY', """SECTIONS {
        .text 0x10000 : { *(.text*) }
        .init_array 0x20000 : { *(SORT_BY_INIT_PRIORITY(.init_array.*)) } }""", ['a', 'b'], []),
    ('EXCLUDE_FILE', """SECTIONS {
        .text 0x10000 : { *(EXCLUDE_FILE(*b.o) .text.*) }
        .btext 0x18000 : { *(.text.*) }
        .data 0x20000 : { *(EXCLUDE_FILE(*a.o) .data.*) }
        .adata 0x28000 : { *(.data.*) } }""", ['a', 'b'], []),
    ('INPUT_SECTION_FLAGS', """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        .rw 0x20000 : { INPUT_SECTION_FLAGS(SHF_WRITE) *(SORT(.data.*)) INPUT_SECTION_FLAGS(SHF_WRITE) *(.rodata.*) }
        .ro 0x30000 : { INPUT_SECTION_FLAGS(!SHF_WRITE) *(.rodata.* .data.*) } }""", ['a', 'b'], []),
    ('archive:member', """SECTIONS {
        .text 0x10000 : { *(.text.start) *liba.a:m4.o(.text.*) }
        .lib 0x14000 : { *liba.a:m*.o(.text.*) }
        .other 0x18000 : { *(.text.*) } }""", ['main', '(', 'liba.a', 'libb.a', ')'], []),
    ('mutually dependent archives in a group', """SECTIONS {
        .text 0x10000 : { *(.text.start) *(.text.*) } }""", ['main', '(', 'liba.a', 'libb.a', ')'], []),
    # Unreferenced sections other than the kept one are dropped by the
    # script, so that both outputs hold the same sections.
    ('KEEP under --gc-sections', """SECTIONS {
        .text 0x10000 : { *(.text.start) KEEP(*(.text.keep)) *(.text.gamma) }
        /DISCARD/ : { *(.text.* .rodata.* .data.* .init_array.* .bss.*) } }""", ['a', 'b'],
     ['--gc-sections', 'no-rest']),
    ('/DISCARD/', """SECTIONS {
        /DISCARD/ : { *(.text.drop) *(.rodata.b) }
        .text 0x10000 : { *(.text.*) }
        .rodata 0x20000 : { *(.rodata.*) } }""", ['a', 'b'], []),
    ('ONLY_IF_RO and ONLY_IF_RW', """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        .both 0x20000 : ONLY_IF_RO { *(.rodata.a) *(.data.a) }
        .both 0x30000 : ONLY_IF_RW { *(.rodata.a) *(.data.a) }
        .ro 0x40000 : ONLY_IF_RO { *(.rodata.b) }
        .ro 0x50000 : ONLY_IF_RW { *(.rodata.b) } }""", ['a', 'b'], []),
    # The script with INSERT goes first: statements before an INSERT are the
    # ones it moves.
    ('INSERT AFTER', ["""SECTIONS {
        .rodata : { *(.rodata.*) } } INSERT AFTER .text;""", """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        .data 0x20000 : { *(.data.*) }
        .bss : { *(.bss.*) } }"""], ['a', 'b'], []),
    ('INSERT BEFORE', ["""SECTIONS {
        .rodata : { *(.rodata.*) } } INSERT BEFORE .bss;""", """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        .data 0x20000 : { *(.data.*) }
        .bss : { *(.bss.*) } }"""], ['a', 'b'], []),
    ('BYTE to QUAD and FILL', """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        .data 0x20000 : { BYTE(1) after_byte = .; SHORT(2) after_short = .; LONG(3) after_long = .;
                          QUAD(4) after_quad = .; FILL(0x90) . = ALIGN(16); *(.data.*) } }""", ['a', 'b'], []),
    # An explicit ALIGN: without it the load address in another region is
    # not aligned to the section's input (ld.lld aligns it).
    ('MEMORY with AT>', """MEMORY { rom (rx) : ORIGIN = 0x100000, LENGTH = 64K
                            ram (rw) : ORIGIN = 0x200000, LENGTH = 64K }
        SECTIONS {
        .text : { *(.text.*) } > rom
        .rodata : { *(.rodata.*) } > rom
        .data : ALIGN(8) { *(.data.*) } > ram AT> rom
        data_load = LOADADDR(.data);
        .bss : { *(.bss.*) } > ram
        .zrest : { *(.init_array.*) } > ram }""", ['a', 'b'], ['no-rest']),
    # No > REGION: each section goes to the first region whose attributes
    # match it, read-only data to (rx) even when a (w) region comes first.
    ('MEMORY regions chosen by attributes, (w) first', """MEMORY { ram (w) : ORIGIN = 0x200000, LENGTH = 64K
                            rom (rx) : ORIGIN = 0x100000, LENGTH = 0x8000 }
        SECTIONS {
        .text : { *(.text.*) }
        .rodata : { *(.rodata.*) }
        .data : { *(.data.*) }
        .bss : { *(.bss.*) }
        .zrest : { *(.init_array.*) }
        ram_end = ORIGIN(ram) + LENGTH(ram);
        rom_end = ORIGIN(rom) + LENGTH(rom); }""", ['a', 'b'], ['no-rest']),
    ('MEMORY regions chosen by attributes, (rx) first', """MEMORY { rom (rx) : ORIGIN = 0x100000, LENGTH = 64K
                            ram (w) : ORIGIN = 0x200000, LENGTH = 64K }
        SECTIONS {
        .text : { *(.text.*) }
        .rodata : { *(.rodata.*) }
        .data : { *(.data.*) }
        .bss : { *(.bss.*) }
        .zrest : { *(.init_array.*) } }""", ['a', 'b'], ['no-rest']),
    ('PHDRS', """PHDRS { code PT_LOAD FLAGS(5); rw PT_LOAD FLAGS(6); }
        SECTIONS {
        .text 0x10000 : { *(.text.*) } :code
        .rodata : { *(.rodata.*) } :code
        .data 0x20000 : { *(.data.*) } :rw
        .bss : { *(.bss.*) } :rw }""", ['a', 'b'], []),
    ('OVERLAY', """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        OVERLAY 0x20000 : AT (0x30000) { .ov1 { *(.data.a) } .ov2 { *(.data.b) } }
        ov_end = .; }""", ['a', 'b'], []),
    ('PROVIDE and HIDDEN', """SECTIONS {
        .text 0x10000 : { *(.text.*) PROVIDE(text_end = .); PROVIDE(unused_name = 1); }
        .data 0x20000 : { HIDDEN(data_start = .); *(.data.*) PROVIDE_HIDDEN(data_end = .); } }""", ['a', 'b'], []),
    ('ASSERT', """SECTIONS {
        .text 0x10000 : { *(.text.*) }
        .data 0x20000 : { *(.data.*) }
        ASSERT(SIZEOF(.data) > 4, "data too small")
        data_size = SIZEOF(.data); }""", ['a', 'b'], []),
]

tempdir = tt.lasting_tempdir


def build_inputs(d):
    """Assembles every source with clang and makes the two archives."""
    objs = {}
    for name, text in SOURCES.items():
        src = tt.write_file(d, name + '.s', text)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
        objs[name] = obj
    for lib, members in (('liba.a', ['m1', 'm4']), ('libb.a', ['m3'])):
        path = os.path.join(d, lib)
        tt.check([LLVM_AR, 'rc', path] + [objs[m] for m in members])
        objs[lib] = path
    return objs


def command_inputs(objs, names):
    out = []
    for n in names:
        if n == '(':
            out.append('--start-group')
        elif n == ')':
            out.append('--end-group')
        else:
            out.append(objs[n])
    return out


SECTION_LINE = re.compile(r'^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+([0-9a-f]+)\s')


def sections(path):
    """Name -> address of every named section."""
    out = {}
    for line in tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout.splitlines():
        m = SECTION_LINE.match(line)
        if m and m.group(1) != 'NULL':
            out[m.group(1)] = int(m.group(2), 16)
    return out


def symbols(path):
    """Name -> value of every named symbol that is not a section or file
    symbol; names defined twice are left out."""
    out, seen = {}, set()
    for line in tt.check([tt.LLVM_READELF, '-s', '-W', path]).stdout.splitlines():
        f = line.split()
        if len(f) < 8 or not f[0].endswith(':') or f[0] == 'Num:' or f[3] in ('SECTION', 'FILE') or f[6] == 'UND':
            continue
        name = f[7]
        # Mapping symbols ($x, $d) are numbered by each linker's own count.
        if name.startswith('$'):
            continue
        if name in seen:
            out.pop(name, None)
            continue
        seen.add(name)
        out[name] = int(f[1], 16)
    return out


class ScriptLayout(unittest.TestCase):
    def test_cases_match_the_twin(self):
        d = tempdir()
        objs = build_inputs(d)
        # Run from the folder, so that archive patterns see plain file names.
        for name, scripts, inputs, options in CASES:
            with self.subTest(case=name):
                if isinstance(scripts, str):
                    scripts = [scripts]
                if 'no-rest' in options:
                    options = [o for o in options if o != 'no-rest']
                else:
                    scripts = scripts[:-1] + [scripts[-1] + REST]
                script_args = []
                for i, text in enumerate(scripts):
                    script_args += ['-T', tt.write_file(d, 'case%d.t' % i, text + '\n')]
                args = options + ['-e', '_start'] + script_args + command_inputs(objs, inputs)
                ours, theirs = os.path.join(d, 'ours'), os.path.join(d, 'theirs')
                for out in (ours, theirs):
                    if os.path.exists(out):
                        os.remove(out)
                r = tt.run(['tarq', '-o', ours] + args, executable=tt.TARQ, cwd=d)
                self.assertEqual(r.returncode, 0, 'tarq failed:\n' + r.stderr)
                tt.check([tt.LD_LLD, '-o', theirs] + args, cwd=d)

                got_sec, want_sec = sections(ours), sections(theirs)
                common = sorted(set(got_sec) & set(want_sec))
                self.assertTrue(common, 'no section to compare: %s / %s' % (got_sec, want_sec))
                for sec in common:
                    self.assertEqual(hex(got_sec[sec]), hex(want_sec[sec]), 'address of section ' + sec)

                got_sym, want_sym = symbols(ours), symbols(theirs)
                common = sorted(set(got_sym) & set(want_sym))
                self.assertTrue(common, 'no symbol to compare')
                for sym in common:
                    self.assertEqual(hex(got_sym[sym]), hex(want_sym[sym]), 'value of symbol ' + sym)


# A program whose code lies in two output sections with read-only data
# between them: _start calls helper in .text2, then writes msg.
AARCH64_HELLO = """
  .text
  .globl _start
_start:
  bl helper
  adrp x1, msg
  add x1, x1, :lo12:msg
  mov x0, #1
  mov x2, #6
  mov x8, #64
  svc #0
"""
PHDRS_PROGRAM = AARCH64_HELLO + """
  mov x0, #0
  mov x8, #93
  svc #0
  .section .rodata,"a"
msg: .ascii "hello\\n"
  .section .text2,"ax"
  .p2align 2
  .globl helper
helper:
  ret
"""

# (form, script): forms ld.lld links into a program that runs; tarq's
# program runs too. A segment with AT() keeps the memory gaps between its
# sections in its load image, so code placed after another segment's
# sections is still loaded.
PHDRS_FORMS = [
    ('AT() on a segment whose sections are not contiguous',
     """PHDRS { text PT_LOAD AT(0x480000); ro PT_LOAD; }
     SECTIONS { . = 0x400000; .text : { *(.text) } :text . = ALIGN(0x10000); .rodata : { *(.rodata) } :ro
                . = ALIGN(0x10000); .text2 : { *(.text2) } :text }"""),
    ('the same segments without AT()',
     """PHDRS { text PT_LOAD; ro PT_LOAD; }
     SECTIONS { . = 0x400000; .text : { *(.text) } :text . = ALIGN(0x10000); .rodata : { *(.rodata) } :ro
                . = ALIGN(0x10000); .text2 : { *(.text2) } :text }"""),
    ('AT() on a segment whose sections are contiguous',
     """PHDRS { text PT_LOAD AT(0x480000); ro PT_LOAD; }
     SECTIONS { . = 0x400000; .text : { *(.text) } :text .text2 : { *(.text2) } :text
                . = ALIGN(0x10000); .rodata : { *(.rodata) } :ro }"""),
    ('AT() on the second segment, the phdr list inherited',
     """PHDRS { text PT_LOAD; ro PT_LOAD AT(0x500000); }
     SECTIONS { . = 0x400000; .text : { *(.text) } :text .text2 : { *(.text2) }
                . = ALIGN(0x10000); .rodata : { *(.rodata) } :ro }"""),
    ('one segment with AT() for everything',
     """PHDRS { all PT_LOAD AT(0x480000); }
     SECTIONS { . = 0x400000; .text : { *(.text) } :all .rodata : { *(.rodata) } .text2 : { *(.text2) } }"""),
    ('FILEHDR and PHDRS in the first segment',
     """PHDRS { text PT_LOAD FILEHDR PHDRS; ro PT_LOAD; }
     SECTIONS { . = 0x400000 + SIZEOF_HEADERS; .text : { *(.text) } :text .text2 : { *(.text2) } :text
                . = ALIGN(0x10000); .rodata : { *(.rodata) } :ro }"""),
]


class PhdrsPlacement(unittest.TestCase):
    def test_forms_beside_the_twin(self):
        with tt.tempdir() as d:
            obj = os.path.join(d, 'p.o')
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', tt.write_file(d, 'p.s', PHDRS_PROGRAM), '-o', obj])
            for i, (form, script) in enumerate(PHDRS_FORMS):
                with self.subTest(form=form):
                    script_path = tt.write_file(d, 'phdrs%d.t' % i, script + '\n')
                    ours, theirs = os.path.join(d, 'ours%d' % i), os.path.join(d, 'theirs%d' % i)
                    tt.check([tt.LD_LLD, '-T', script_path, obj, '-o', theirs])
                    r = tt.qemu_run(theirs)
                    self.assertEqual((r.returncode, r.stdout), (0, 'hello\n'), 'the twin does not run')
                    r = tt.run([tt.TARQ, '-T', script_path, obj, '-o', ours])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertNotIn("can't be allocated in segment", r.stderr)
                    r = tt.qemu_run(ours)
                    self.assertEqual((r.returncode, r.stdout), (0, 'hello\n'), form)


# The same program for each target: it calls helper in .text2, writes msg
# from .rodata, and exits with the .data word plus the .bss word (42).
LOAD_ADDRESS_PROGRAMS = {
    'aarch64': AARCH64_HELLO + """
  adrp x3, val
  ldr w0, [x3, :lo12:val]
  adrp x4, zero
  ldr w4, [x4, :lo12:zero]
  add w0, w0, w4
  mov x8, #93
  svc #0
""",
    'x86_64': """
  .text
  .globl _start
_start:
  call helper
  mov $1, %eax
  mov $1, %edi
  lea msg(%rip), %rsi
  mov $6, %edx
  syscall
  mov val(%rip), %edi
  add zero(%rip), %edi
  mov $60, %eax
  syscall
""",
}
LOAD_ADDRESS_DATA = """
  .section .rodata,"a"
msg: .ascii "hello\\n"
  .data
  .p2align 2
val: .long 42
  .bss
  .p2align 2
zero: .zero 4
  .section .text2,"ax"
  .p2align 2
  .globl helper
helper:
  ret
"""
# Rows on both targets (the layout is generic): (form, script). Each
# links through ld.lld into a program that runs; tarq's must run as well,
# silently, with the twin's load segments (address, load address, size).
AT_REGIONS = """MEMORY { rom (rx) : ORIGIN = 0x80000, LENGTH = 1M  ram (rwx) : ORIGIN = 0x400000, LENGTH = 64K
         dram (rw) : ORIGIN = 0x410000, LENGTH = 64K }
PHDRS { text PT_LOAD%s; data PT_LOAD%s; }
SECTIONS { .text : { *(.text) *(.text2) } > ram AT> rom :text .rodata : { *(.rodata) . = ALIGN(8); } > ram AT> rom
           .data : { *(.data) } > dram AT> rom :data .bss : { *(.bss) } > dram AT> rom }"""
DATA_SEGMENT = """PHDRS { text PT_LOAD; data PT_LOAD AT(%s); }
SECTIONS { . = 0x400000; .text : { *(.text) *(.text2) } :text .rodata : { *(.rodata) }
           . = 0x600000; %s }"""
TEXT_SEGMENT = """PHDRS { text PT_LOAD%s AT(%s); %sdata PT_LOAD; }
SECTIONS { . = 0x400000%s; .text : { *(.text) } :text %s
           . = ALIGN(0x10000); .data : { *(.data) } :data .bss : { *(.bss) } }"""
BETWEEN = '. = ALIGN(0x10000); .rodata : { *(.rodata) } :ro . = ALIGN(0x10000); .text2 : { *(.text2) } :text'
CONTIGUOUS = '.text2 : { *(.text2) } .rodata : { *(.rodata) }'
GAPS = '. = ALIGN(0x100); .text2 : { *(.text2) } . = ALIGN(0x100); .rodata : { *(.rodata) }'
LOAD_ADDRESS_FORMS = [
    ('text: AT below, one run', TEXT_SEGMENT % ('', '0x80000', '', '', CONTIGUOUS)),
    ('text: AT below, another segment between', TEXT_SEGMENT % ('', '0x80000', 'ro PT_LOAD; ', '', BETWEEN)),
    ('text: AT below, alignment gaps', TEXT_SEGMENT % ('', '0x80000', '', '', GAPS)),
    ('text: AT equal, another segment between', TEXT_SEGMENT % ('', '0x400000', 'ro PT_LOAD; ', '', BETWEEN)),
    ('text: AT above, alignment gaps', TEXT_SEGMENT % ('', '0x480000', '', '', GAPS)),
    ('text: AT below, with FILEHDR and PHDRS', TEXT_SEGMENT % (' FILEHDR PHDRS', '0x80000', '', ' + SIZEOF_HEADERS',
                                                               CONTIGUOUS)),
    ('data: AT below', DATA_SEGMENT % ('0x500000', '.data : { *(.data) } :data .bss : { *(.bss) }')),
    ('data: AT above', DATA_SEGMENT % ('0x700000', '.data : { *(.data) } :data .bss : { *(.bss) }')),
    ('data: .bss before .data, AT below', DATA_SEGMENT % ('0x500000', '.bss : { *(.bss) } :data .data : { *(.data) }')),
    ('data: .bss before .data with a gap, AT above',
     DATA_SEGMENT % ('0x700000', '.bss : { *(.bss) } :data . = ALIGN(0x100); .data : { *(.data) }')),
    ('AT> regions, segments without AT', AT_REGIONS % ('', '')),
    ('AT> regions, segments with AT above and below', AT_REGIONS % (' AT(0x90000)', ' AT(0x70000)')),
]
LOAD_ADDRESS_TARGETS = {
    # target: (clang triple, tarq emulation options, runner)
    'aarch64': ('aarch64-linux-gnu', [], tt.qemu_run),
    'x86_64': ('x86_64-linux-gnu', ['-m', 'elf_x86_64'], lambda p: tt.run([p])),
}


def load_segments(path):
    """(address, load address, memory size) of each PT_LOAD, in order."""
    out = []
    for line in tt.check([tt.LLVM_READELF, '-lW', path]).stdout.splitlines():
        f = line.split()
        if f and f[0] == 'LOAD':
            out.append((int(f[2], 16), int(f[3], 16), int(f[5], 16)))
    return out


class PhdrsLoadAddresses(unittest.TestCase):
    def link_row(self, d, target, i, script):
        triple, emulation, runner = LOAD_ADDRESS_TARGETS[target]
        obj = os.path.join(d, target + '.o')
        script_path = tt.write_file(d, '%s%d.t' % (target, i), script + '\n')
        ours, theirs = os.path.join(d, '%s-ours%d' % (target, i)), os.path.join(d, '%s-theirs%d' % (target, i))
        tt.check([tt.LD_LLD, '-T', script_path, obj, '-o', theirs])
        twin = runner(theirs)
        r = tt.run([tt.TARQ] + emulation + ['-T', script_path, obj, '-o', ours])
        run = runner(ours) if r.returncode == 0 else None
        return (twin.returncode, twin.stdout), r, run and (run.returncode, run.stdout), load_segments(theirs), \
            load_segments(ours) if r.returncode == 0 else None

    def test_load_addresses_beside_the_twin(self):
        with tt.tempdir() as d:
            for target, (triple, _, _) in LOAD_ADDRESS_TARGETS.items():
                source = tt.write_file(d, target + '.s', LOAD_ADDRESS_PROGRAMS[target] + LOAD_ADDRESS_DATA)
                tt.check([tt.CLANG, '--target=' + triple, '-c', source, '-o', os.path.join(d, target + '.o')])
            rows = [(target, i, form, script) for target in LOAD_ADDRESS_TARGETS
                    for i, (form, script) in enumerate(LOAD_ADDRESS_FORMS)]
            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                results = list(pool.map(lambda row: self.link_row(d, row[0], row[1], row[3]), rows))
            for (target, _, form, _), (twin, r, run, want, got) in zip(rows, results):
                with self.subTest(target=target, form=form):
                    self.assertEqual(twin, (42, 'hello\n'), 'the twin does not run')
                    self.assertEqual((r.returncode, r.stderr), (0, ''))
                    self.assertEqual(run, (42, 'hello\n'))
                    self.assertTrue(want, 'no load segment to compare')
                    self.assertEqual([tuple(map(hex, s)) for s in got], [tuple(map(hex, s)) for s in want])


class NonContiguousRegions(unittest.TestCase):
    def link(self, d, source, script, extra=()):
        """Assembles SOURCE, links it with SCRIPT and non-contiguous regions;
        returns (the object, tarq's result, the output's path)."""
        r, obj = tt.kiv_assemble(source, d, 'nc')
        self.assertEqual(r.returncode, 0, r.stderr)
        out = os.path.join(d, 'nc')
        r = tt.run([tt.TARQ, '-T', tt.write_file(d, 'nc.t', script), '--enable-non-contiguous-regions', '-o', out,
                    obj] + list(extra))
        return obj, r, out

    def test_dropped_section_is_reported_when_asked(self):
        # .text.big fits no region: with non-contiguous regions it is left
        # out, and its local symbol with it; the warnings option says so.
        with tt.tempdir() as d:
            for extra, warned in (([], False), (['--enable-non-contiguous-regions-warnings'], True)):
                with self.subTest(extra=extra):
                    obj, r, out = self.link(d, '.text\n.globl _start\n_start: ret\n'
                                            '.section .text.big,"ax",%progbits\nbig_local: .space 0x100\n',
                                            'MEMORY { A : ORIGIN = 0x1000, LENGTH = 0x10 }\n'
                                            'SECTIONS { .text : { *(.text) *(.text.big) } > A }\n', extra)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    warning = "warning: --enable-non-contiguous-regions discards section `.text.big' from '%s'" % obj
                    self.assertEqual(warning in r.stderr, warned, r.stderr)
                    names = tt.check([tt.LLVM_READELF, '-sW', out]).stdout
                    self.assertNotIn('big_local', names)

    def test_first_output_section_with_room_takes_the_section(self):
        # Both output sections match both inputs (0x28 and 0x30 bytes): each
        # input goes to the first output section whose region still has
        # room for it, the second only takes what the first could not.
        rows = [(0x1000, {'_start': 0x10000, 'fb': 0x10028}),
                (0x40, {'_start': 0x10000, 'fb': 0x20000}),
                (0x10, {'_start': 0x20000, 'fb': 0x20028})]
        with tt.tempdir() as d:
            for length, want in rows:
                with self.subTest(region_a_length=hex(length)):
                    _, r, out = self.link(
                        d, '.globl _start\n.section .text.a,"ax",%progbits\n_start: ret\n.space 0x24\n'
                        '.section .text.b,"ax",%progbits\nfb: ret\n.space 0x2c\n',
                        'MEMORY { A : ORIGIN = 0x10000, LENGTH = %#x\n B : ORIGIN = 0x20000, LENGTH = 0x1000 }\n'
                        'SECTIONS { .text : { *(.text.a) *(.text.b) } > A\n'
                        ' .text2 : { *(.text.a) *(.text.b) } > B }\n' % length)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = symbols(out)
                    self.assertEqual({k: hex(got.get(k, -1)) for k in want}, {k: hex(v) for k, v in want.items()})

    def test_stub_section_without_room_stops_the_link(self):
        # The far call needs a stub at the end of .text, and region A has no
        # room left for it: the link stops with a message (no crash).
        with tt.tempdir() as d:
            _, r, out = self.link(d, '.globl _start\n.section .text.a,"ax",%progbits\n_start: bl far\nret\n'
                                  '.space 0x18\n.section .text.far,"ax",%progbits\n.globl far\nfar: ret\n',
                                  'MEMORY { A : ORIGIN = 0x10000, LENGTH = 0x20\n'
                                  ' B : ORIGIN = 0x20000000, LENGTH = 0x1000 }\n'
                                  'SECTIONS { .text : { *(.text.a) } > A\n .far : { *(.text.far) } > B }\n')
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertEqual(r.stderr, "%s: Output section '.text' not large enough for the linker-created stubs "
                             "section '.text.stub'.\n" % tt.TARQ)
            self.assertFalse(os.path.exists(out))


# Addresses past the top of the address space: the class of the file bounds
# them (an x32 output has a 64-bit architecture in 32-bit headers). Rows:
# (name, triple, emulation, bytes of code, options, refused). The twin,
# ld.lld, says the same where it links the target (not ILP32).
TOP = 'SECTIONS { . = 0xfffffffffffff000; .text : { *(.text) } }\n'
ELF32_TARGETS = [('i386', 'i386-linux-gnu', 'elf_i386'), ('ARM', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi'),
                 ('ARM big-endian', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi'),
                 ('x32', 'x86_64-linux-gnux32', 'elf32_x86_64'),
                 ('ILP32', 'aarch64-linux-gnu_ilp32', 'aarch64linux32'),
                 ('ILP32 big-endian', 'aarch64_be-linux-gnu_ilp32', 'aarch64linux32b')]
ELF64_TARGETS = [('x86-64', 'x86_64-linux-gnu', 'elf_x86_64'), ('AArch64', 'aarch64-linux-gnu', 'aarch64linux'),
                 ('AArch64 big-endian', 'aarch64_be-linux-gnu', 'aarch64linuxb')]
ADDRESS_TOP = ([(name + ', text running past 4 GiB', triple, emu, 0x2000, ['-Ttext=0xfffff000'], True)
                for name, triple, emu in ELF32_TARGETS] +
               [(name + ', text above 4 GiB', triple, emu, 0x10, ['-Ttext=0x100001000'], True)
                for name, triple, emu in ELF32_TARGETS] +
               [(name + ', text below the top', triple, emu, 0x2000, ['-Ttext=0xfff00000'], False)
                for name, triple, emu in ELF32_TARGETS] +
               [(name + ', text running past the top', triple, emu, 0x2000, ['-T', 'top.t'], True)
                for name, triple, emu in ELF64_TARGETS])


class AddressSpaceTop(unittest.TestCase):
    def test_sections_past_the_top(self):
        with tt.tempdir() as d:
            tt.write_file(d, 'top.t', TOP)
            for name, triple, emulation, size, options, refused in ADDRESS_TOP:
                with self.subTest(name):
                    obj = os.path.join(d, '%s-%d.o' % (triple, size))
                    if not os.path.exists(obj):
                        src = tt.write_file(d, 'c.s', '.text\n.globl _start\n_start:\n.fill %d, 1, 0\n' % size)
                        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
                    out = os.path.join(d, 'out')
                    if os.path.exists(out):
                        os.remove(out)
                    r = tt.run([tt.TARQ, '-m', emulation, '-o', out, obj] + options, cwd=d)
                    if refused:
                        self.assertEqual(r.returncode, 1, name)
                        self.assertIn('section .text VMA wraps around address space', r.stderr, name)
                        self.assertFalse(os.path.exists(out), name)
                    else:
                        self.assertEqual((r.returncode, r.stderr), (0, ''), name)
                        self.assertEqual(sections(out).get('.text'), int(options[0].split('=')[1], 16), name)
                    if 'ilp32' not in triple:
                        twin = tt.run([tt.LD_LLD, '-o', os.path.join(d, 'twin'), obj] + options, cwd=d)
                        self.assertEqual(twin.returncode != 0, refused, '%s, the twin: %s' % (name, twin.stderr))


if __name__ == '__main__':
    unittest.main()
