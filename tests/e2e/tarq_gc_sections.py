#!/usr/bin/env python3
"""tarq --gc-sections removes the sections nothing needs.

The set of removed sections is compared with what `ld.lld --gc-sections
--print-gc-sections` removes: on small crafted links (roots from the entry,
-e, --undefined, KEEP, __start_/__stop_ references, notes) and on the
static program corpus, which must still run like its twin.  The collected
links also edit .eh_frame: the FDEs of removed code go with it.  A chain of
200,000 sections, each reached only from the one before, is marked without
running out of stack.  Shared objects and programs that export symbols keep
the sections of what they export, as ld.lld does."""
import collections
import concurrent.futures
import hashlib
import os
import re
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

LLVM_DWARFDUMP = tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump')
tempdir = tt.lasting_tempdir


def file_key(path):
    """'libc.a(printf.o)' or 'x.o' from a path as either linker prints it."""
    m = re.match(r'(.*)\((.*)\)$', path)
    if m:
        return '%s(%s)' % (os.path.basename(m.group(1)), m.group(2))
    return os.path.basename(path)


OURS = re.compile(r"removing unused section '(.*)' in file '(.*)'$")
LLDS = re.compile(r'removing unused section (.*):\((.*)\)$')


def removed_by_tarq(stderr):
    """The section name of a group member is printed with its group's
    signature in brackets; ld.lld prints the bare name."""
    return collections.Counter((file_key(m.group(2)), re.sub(r'\[[^]]*\]$', '', m.group(1)))
                               for m in map(OURS.search, stderr.splitlines()) if m)


def removed_by_lld(stdout):
    return collections.Counter((file_key(m.group(1)), m.group(2))
                               for m in map(LLDS.search, stdout.splitlines()) if m)


# The non-empty allocated sections of an input by the digest of its bytes,
# as [(archive member or None, section)]: every corpus program links the
# same C library and runtime objects (copied under other names), and
# reading an archive's headers costs about a second.
_allocated = {}


def allocated_sections(paths):
    """{(file key, section)} of the non-empty allocated sections of the inputs
    (objects and archive members), from llvm-readelf."""
    found = set()
    for path in paths:
        if path.startswith('-'):
            continue
        with open(path, 'rb') as f:
            digest = hashlib.sha256(f.read()).digest()
        if digest not in _allocated:
            out = tt.check([tt.LLVM_READELF, '-SW', path]).stdout
            member = None
            entries = _allocated[digest] = []
            for line in out.splitlines():
                m = re.match(r'File: (.*)$', line)
                if m:
                    inner = re.match(r'(.*)\((.*)\)$', m.group(1))
                    member = inner.group(2) if inner else None
                    continue
                m = re.match(r'\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)\s+[0-9a-f]+\s+(\S*)', line)
                if m and 'A' in m.group(3) and int(m.group(2), 16) != 0:
                    entries.append((member, m.group(1)))
        name = os.path.basename(path)
        found.update(('%s(%s)' % (name, member) if member is not None else name, section)
                     for member, section in _allocated[digest])
    return found


SHF_GNU_RETAIN = 0x200000


def clear_retain_flags(data, start, end):
    """Clears SHF_GNU_RETAIN in the section headers of the 64-bit
    little-endian ELF object at DATA[START:END]."""
    if data[start:start + 6] != b'\x7fELF\x02\x01' or end - start < 64:
        return
    shoff, = struct.unpack_from('<Q', data, start + 0x28)
    shentsize, shnum = struct.unpack_from('<HH', data, start + 0x3a)
    for i in range(shnum):
        at = start + shoff + i * shentsize + 8
        if at + 8 <= end:
            flags, = struct.unpack_from('<Q', data, at)
            struct.pack_into('<Q', data, at, flags & ~SHF_GNU_RETAIN)


def without_retain(paths, d):
    """Copies of the inputs (objects and archives) in D whose sections do not
    carry SHF_GNU_RETAIN.  ld.lld keeps every section with that flag while
    tarq collects by references alone; without the flag both follow the
    same roots.  Options pass through."""
    out = []
    for path in paths:
        if path.startswith('-'):
            out.append(path)
            continue
        with open(path, 'rb') as f:
            data = bytearray(f.read())
        if data.startswith(b'!<arch>\n'):
            pos = 8
            while pos + 60 <= len(data):
                size = int(data[pos + 48:pos + 58])
                clear_retain_flags(data, pos + 60, pos + 60 + size)
                pos += 60 + size + (size & 1)
        else:
            clear_retain_flags(data, 0, len(data))
        copy = os.path.join(d, 'noretain-%d-%s' % (len(out), os.path.basename(path)))
        with open(copy, 'wb') as f:
            f.write(data)
        out.append(copy)
    return out


def gc_link(inputs, output, extra=(), lld_extra=()):
    """Links with tarq and with ld.lld, both collecting; returns (tarq's
    removed sections, ld.lld's, tarq's result).  Only non-empty allocated
    sections are compared: ld.lld also lists empty ones and never collects
    unallocated ones."""
    r = tt.run([tt.TARQ, '-static', '--gc-sections', '--print-gc-sections', '-o', output] + list(extra) + list(inputs),
               errors='replace')
    ref = tt.run([tt.LD_LLD, '-static', '--gc-sections', '--print-gc-sections', '-o', output + '.lld'] + list(extra) +
                 list(lld_extra) + list(inputs), errors='replace')
    if ref.returncode != 0:
        raise RuntimeError('ld.lld failed: ' + ref.stderr[-2000:])
    alloc = allocated_sections(inputs)
    only_alloc = lambda removed: collections.Counter({k: v for k, v in removed.items() if k in alloc})
    ours, theirs = only_alloc(removed_by_tarq(r.stderr)), only_alloc(removed_by_lld(ref.stdout + ref.stderr))
    # ld.lld keeps the exception table of a function it removes; tarq
    # removes it with the function (only the function's FDE refers to it).
    both = ours & theirs
    for (obj, name) in list(ours - theirs):
        if name.startswith('.gcc_except_table'):
            suffix = name[len('.gcc_except_table'):]
            if any(o == obj and code.startswith('.text') and code.endswith(suffix) for o, code in both):
                del ours[(obj, name)]
    return ours, theirs, r


def fde_count(path):
    out = tt.check([LLVM_DWARFDUMP, '--eh-frame', path]).stdout
    return len(re.findall(r'^[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ FDE ', out, re.M))


# Crafted cases: (name, {file: source}, extra options, script or None, exit status).
# ld.lld is told to keep the sections that a referenced __start_/__stop_
# symbol names, as tarq does; its default wants them referenced otherwise.
# _start exits with the status its callees leave in x0.
MAIN = '''
.section .text._start,"ax",%progbits
.globl _start
_start:
    bl used
    mov x8, #93
    svc #0
.section .text.used,"ax",%progbits
.globl used
used:
    adrp x1, counter
    ldr w0, [x1, :lo12:counter]
    ret
.section .text.unused,"ax",%progbits
.globl unused
unused:
    adrp x1, lonely
    ret
.section .data.counter,"aw",%progbits
counter: .word 7
.section .data.lonely,"aw",%progbits
lonely: .word 9
.section .rodata.orphan,"a",%progbits
.word 3
.section .note.kept,"a",%note
.word 0, 4, 1
.ascii "abc\\0"
.word 0x11223344
'''

OTHER = '''
.section .text.other,"ax",%progbits
.globl other
other:
    mov x0, #5
    mov x8, #93
    svc #0
.section .text.helper,"ax",%progbits
.globl helper
helper:
    ret
'''

START_STOP = '''
.section .text._start,"ax",%progbits
.globl _start
_start:
    adrp x0, __start_myset
    add x0, x0, :lo12:__start_myset
    adrp x1, __stop_myset
    add x1, x1, :lo12:__stop_myset
    sub x0, x1, x0
    mov x8, #93
    svc #0
.section myset,"a",%progbits
.quad 1
.section otherset,"a",%progbits
.quad 2
'''

MORE_SET = '''
.section myset,"a",%progbits
.quad 3
.section otherset,"a",%progbits
.quad 4
.section .text.lonely2,"ax",%progbits
    ret
'''

KEEP_SCRIPT = '''
ENTRY(_start)
SECTIONS {
  . = 0x400000;
  .text : { *(.text*) }
  .rodata : { KEEP(*(.rodata.orphan)) *(.rodata*) }
  .data : { *(.data*) }
  .note : { *(.note*) }
}
'''

CASES = [
    ('entry', {'main': MAIN, 'other': OTHER}, [], None, 7),
    ('-e', {'main': MAIN, 'other': OTHER}, ['-e', 'other'], None, 5),
    ('--undefined', {'main': MAIN, 'other': OTHER}, ['--undefined=helper'], None, 7),
    ('-u', {'main': MAIN, 'other': OTHER}, ['-u', 'unused'], None, 7),
    ('KEEP', {'main': MAIN, 'other': OTHER}, [], KEEP_SCRIPT, 7),
    # Both objects' "myset" stay: the status is their size together.
    ('__start_/__stop_', {'ss': START_STOP, 'more': MORE_SET}, [], None, 16),
]


class Crafted(unittest.TestCase):
    def test_removed_sections_equal_lld(self):
        for name, files, extra, script, status in CASES:
            with self.subTest(case=name):
                d = tempdir()
                objs = []
                for stem, text in files.items():
                    r, obj = tt.kiv_assemble(text, d, stem)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    objs.append(obj)
                options = list(extra)
                if script is not None:
                    options += ['-T', tt.write_file(d, 'keep.ld', script)]
                exe = os.path.join(d, 'out')
                ours, theirs, r = gc_link(objs, exe, options, ['-z', 'nostart-stop-gc'])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertTrue(theirs, 'ld.lld removed nothing: the case compares nothing')
                self.assertEqual(ours, theirs)
                self.assertEqual(tt.qemu_run(exe).returncode, status)

    def test_print_lines(self):
        """The lines name section and file as given; empty sections are
        removed without a line."""
        d = tempdir()
        r, obj = tt.kiv_assemble(MAIN + '.section .text.empty,"ax",%progbits\n', d, 'main')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'out')
        r = tt.run([tt.TARQ, '--gc-sections', '--print-gc-sections', '-o', exe, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = sorted(l for l in r.stderr.splitlines() if 'removing' in l)
        self.assertEqual(lines, sorted("%s: removing unused section '%s' in file '%s'" % (tt.TARQ, s, obj)
                                       for s in ('.text.unused', '.data.lonely', '.rodata.orphan')))
        # Without the printing option the same link says nothing.
        r = tt.run([tt.TARQ, '--gc-sections', '-o', exe, obj])
        self.assertEqual((r.returncode, r.stderr), (0, ''))

    def test_without_option_nothing_removed(self):
        d = tempdir()
        r, obj = tt.kiv_assemble(MAIN, d, 'main')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'out')
        r = tt.run([tt.TARQ, '--print-gc-sections', '-o', exe, obj])
        self.assertEqual((r.returncode, r.stderr), (0, ''))
        self.assertIn('unused', tt.check([tt.LLVM_NM, exe]).stdout)

    def test_fdes_of_removed_code_are_dropped(self):
        src = ''.join('''
.section .text.f%d,"ax",%%progbits
.globl f%d
f%d:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    ldp x29, x30, [sp], #16
    ret
    .cfi_endproc
''' % (i, i, i) for i in range(6)) + '''
.section .text._start,"ax",%progbits
.globl _start
_start:
    .cfi_startproc
    bl f1
    bl f4
    mov x0, #0
    mov x8, #93
    svc #0
    .cfi_endproc
'''
        d = tempdir()
        r, obj = tt.kiv_assemble(src, d, 'fdes')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'out')
        ours, theirs, r = gc_link([obj], exe, ['--eh-frame-hdr'])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(ours, theirs)
        self.assertEqual(fde_count(exe), 3)
        self.assertEqual(fde_count(exe), fde_count(exe + '.lld'))
        self.assertEqual(tt.qemu_run(exe).returncode, 0)

    def test_symbols_in_edited_eh_frame_move_with_their_records(self):
        """A hand-written .eh_frame: a CIE, an FDE of removed code, an FDE of
        _start.  The second FDE moves up by the first one's 20 bytes, and the
        local and the global label on it move along."""
        src = '''
.section .text._start,"ax",%progbits
.globl _start
_start:
    mov x0, #0
    mov x8, #93
    svc #0
.section .text.dead,"ax",%progbits
dead:
    ret
.section .eh_frame,"a",%progbits
cie:
    .long cie_end - cie_start
cie_start:
    .long 0
    .byte 1
    .asciz "zR"
    .byte 4, 0x78, 0x1e, 1, 0x1b, 0x0c, 0x1f, 0
cie_end:
    .long fde1_end - fde1_start
fde1_start:
    .long fde1_start - cie
    .long dead - .
    .long 4
    .byte 0, 0, 0, 0
fde1_end:
.globl gfde2
gfde2:
fde2:
    .long fde2_end - fde2_start
fde2_start:
    .long fde2_start - cie
    .long _start - .
    .long 12
    .byte 0, 0, 0, 0
fde2_end:
'''
        d = tempdir()
        r, obj = tt.kiv_assemble(src, d, 'ehsyms')
        self.assertEqual(r.returncode, 0, r.stderr)
        exe = os.path.join(d, 'out')
        r = tt.run([tt.TARQ, '--gc-sections', '-o', exe, obj])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(fde_count(exe), 1)
        eh = [l.split() for l in tt.check([tt.LLVM_READELF, '-SW', exe]).stdout.splitlines() if ' .eh_frame ' in l]
        self.assertEqual(len(eh), 1)
        start = int(eh[0][eh[0].index('.eh_frame') + 2], 16)
        syms = {n: a for n, a in tt.symbol_list(exe)}
        self.assertEqual((syms['fde2'], syms['gfde2']), (start + 20, start + 20))
        self.assertEqual(tt.qemu_run(exe).returncode, 0)

    def test_long_chain_does_not_exhaust_the_stack(self):
        """Each section reaches the next one only: marking follows 200,000
        references in a row."""
        n = 200000
        parts = ['.section .text._start,"ax",%progbits\n.globl _start\n_start:\n    b c0\n']
        for i in range(n):
            parts.append('.section .text.c%d,"ax",%%progbits\nc%d:\n    b c%d\n' % (i, i, i + 1))
        parts.append('.section .text.c%d,"ax",%%progbits\nc%d:\n    mov x0, #3\n    mov x8, #93\n    svc #0\n'
                     '.section .text.dead,"ax",%%progbits\n    ret\n' % (n, n))
        d = tempdir()
        src = tt.write_file(d, 'chain.s', ''.join(parts))
        obj = os.path.join(d, 'chain.o')
        tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', '-o', obj, src])
        exe = os.path.join(d, 'chain')
        r = tt.run([tt.TARQ, '--gc-sections', '--print-gc-sections', '-o', exe, obj], timeout=900)
        self.assertEqual(r.returncode, 0, r.stderr[-2000:])
        self.assertEqual(removed_by_tarq(r.stderr), collections.Counter({('chain.o', '.text.dead'): 1}))
        self.assertEqual(tt.qemu_run(exe).returncode, 3)


SHARED = '''
.section .text.exported,"ax",%progbits
.globl exported
.type exported,%function
exported:
    b helper
.section .text.helper,"ax",%progbits
helper:
    ret
.section .text.hidden,"ax",%progbits
.globl hidden_fn
.hidden hidden_fn
.type hidden_fn,%function
hidden_fn:
    ret
.section .text.local_unused,"ax",%progbits
local_unused:
    ret
.section .text.scripted_local,"ax",%progbits
.globl scripted_local
.type scripted_local,%function
scripted_local:
    ret
.section .text.protected,"ax",%progbits
.globl prot
.protected prot
.type prot,%function
prot:
    ret
.section .data.exported_var,"aw",%progbits
.globl evar
.type evar,%object
evar: .word 1
.section .data.hidden_var,"aw",%progbits
.globl hvar
.hidden hvar
hvar: .word 2
'''

PROGRAM = '''
.section .text._start,"ax",%progbits
.globl _start
_start:
    mov x8, #93
    svc #0
.section .text.pub,"ax",%progbits
.globl pub
.type pub,%function
pub: ret
.section .text.hid,"ax",%progbits
.globl hid
.hidden hid
hid: ret
.section .text.callback,"ax",%progbits
.globl callback
.type callback,%function
callback: ret
.section .text.unused_call,"ax",%progbits
    bl libfn
'''

# A library that calls back into the program.
LIBRARY = '''
.text
.globl libfn
.type libfn,%function
libfn:
    b callback
'''


# Programs whose _start, in a section of its own placed after another one
# in .text, calls helper and exits with status 7: (triple, emulation,
# runner, code of _start, return).
ENTRY_PROGRAMS = {
    'aarch64': ('aarch64-linux-gnu', 'aarch64linux', [tt.QEMU],
                'bl helper\n mov x0, #7\n mov x8, #93\n svc #0', 'ret'),
    'x86_64': ('x86_64-linux-gnu', 'elf_x86_64', [], 'call helper\n mov $7, %edi\n mov $60, %eax\n syscall', 'ret'),
    'i386': ('i386-linux-gnu', 'elf_i386', [], 'call helper\n mov $7, %ebx\n mov $1, %eax\n int $0x80', 'ret'),
    'arm': ('armv7a-linux-gnueabihf', 'armelf_linux_eabi', ['qemu-arm'],
            'bl helper\n mov r0, #7\n mov r7, #1\n svc #0', 'bx lr'),
}
ENTRY_SOURCE = """
  .section .text.helper,"ax"
  .globl helper
helper:
  %s
  .section .text.start,"ax"
  .globl %s
%s:
  %s
"""
# No ENTRY: the link takes _start.
NO_ENTRY_SCRIPT = 'SECTIONS { . = 0x400000; .text : { *(.text.helper) *(.text.start) } }\n'


class EntryRoot(unittest.TestCase):
    """A script without ENTRY: the entry the link takes by default is a root
    of the collection, so the program runs like its ld.lld twin and like
    the link without --gc-sections, entering at _start; without a _start
    the link says so."""

    def row(self, d, target):
        triple, emulation, runner, code, ret = ENTRY_PROGRAMS[target]
        problems = []
        script = tt.write_file(d, 'entry.t', NO_ENTRY_SCRIPT)
        for name in ('_start', 'begin'):
            src = tt.write_file(d, '%s-%s.s' % (target, name), ENTRY_SOURCE % (ret, name, name, code))
            obj = src[:-2] + '.o'
            tt.check([tt.CLANG, '--target=' + triple, '-c', src, '-o', obj])
            for gc in ([], ['--gc-sections']):
                tag = '%s %s %s' % (target, name, ' '.join(gc) or 'no gc')
                out = obj[:-2] + ('-gc' if gc else '')
                r = tt.run([tt.TARQ, '-m', emulation, '-T', script, '-o', out, obj] + gc, errors='replace')
                if name == 'begin':
                    # No _start: the usual warning when the collection left
                    # nothing for the fallback, none otherwise.
                    said = 'cannot find entry symbol _start' in r.stderr
                    if r.returncode != 0 or said != bool(gc):
                        problems.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr))
                    continue
                if (r.returncode, r.stderr) != (0, ''):
                    problems.append('%s: status %d\n%s' % (tag, r.returncode, r.stderr))
                    continue
                entry = re.search(r'Entry point address:\s+(0x[0-9a-f]+)',
                                  tt.check([tt.LLVM_READELF, '-h', out]).stdout).group(1)
                if int(entry, 16) != tt.symbol_address(out, '_start'):
                    problems.append('%s: entry %s is not _start' % (tag, entry))
                twin = out + '-lld'
                tt.check([tt.LD_LLD, '-T', script, '-o', twin, obj] + gc)
                want, got = tt.run(runner + [twin]).returncode, tt.run(runner + [out]).returncode
                if (want, got) != (7, 7):
                    problems.append('%s: status %d, ld.lld twin %d' % (tag, got, want))
        return problems

    def test_default_entry_is_kept(self):
        d = tempdir()
        for target in ENTRY_PROGRAMS:
            os.makedirs(os.path.join(d, target))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            problems = sum(pool.map(lambda t: self.row(os.path.join(d, t), t), ENTRY_PROGRAMS), [])
        self.assertFalse(problems, '\n'.join(problems))


class Exported(unittest.TestCase):
    """What stays of a shared object or of a program whose symbols are
    exported: the sections of exported symbols are roots (default and
    protected visibility, not hidden, not made local by a version script),
    and so are those of symbols a shared input refers to."""

    @classmethod
    def setUpClass(cls):
        d = cls.dir = tempdir()
        cls.objects = {}
        for stem, text in (('shared', SHARED), ('program', PROGRAM)):
            r, obj = tt.kiv_assemble(text, d, stem)
            assert r.returncode == 0, r.stderr
            cls.objects[stem] = obj
        src = tt.write_file(d, 'lib.s', LIBRARY)
        lib_obj = os.path.join(d, 'lib.o')
        tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', '-o', lib_obj, src])
        cls.library = os.path.join(d, 'libcb.so')
        tt.check([tt.LD_LLD, '-shared', '-o', cls.library, lib_obj])
        cls.script = tt.write_file(d, 'v.map', '{ global: exported; evar; prot; local: *; };\n')

    def removed(self, stem, ours_options, lld_options, extra_inputs=()):
        inputs = [self.objects[stem]]
        out = os.path.join(self.dir, 'out')
        r = tt.run([tt.TARQ, '--gc-sections', '--print-gc-sections', '-o', out] + list(ours_options) + inputs +
                   list(extra_inputs), errors='replace')
        self.assertEqual(r.returncode, 0, r.stderr)
        ref = tt.check([tt.LD_LLD, '--gc-sections', '--print-gc-sections', '-o', out + '.lld'] + list(lld_options) +
                       inputs + list(extra_inputs), errors='replace')
        alloc = allocated_sections(inputs)
        keep = lambda removed: collections.Counter({k: v for k, v in removed.items() if k in alloc})
        return keep(removed_by_tarq(r.stderr)), keep(removed_by_lld(ref.stdout + ref.stderr))

    def test_removed_sections_equal_lld(self):
        shared_option = ['-shared']
        rows = [  # name, input, tarq's options, ld.lld's options, extra inputs
            ('shared object', 'shared', shared_option, shared_option, ()),
            ('shared object, version script', 'shared', shared_option + ['--version-script', self.script],
             shared_option + ['--version-script', self.script], ()),
            ('dynamic program', 'program', [], [], (self.library,)),
            ('dynamic program, --export-dynamic', 'program', ['--export-dynamic'], ['--export-dynamic'],
             (self.library,)),
            # ld.lld has no --gc-keep-exported: its --export-dynamic keeps the same roots.
            ('program, --gc-keep-exported', 'program', ['--gc-keep-exported'], ['--export-dynamic'], ()),
        ]
        for name, stem, ours_options, lld_options, extra in rows:
            with self.subTest(case=name):
                ours, theirs = self.removed(stem, ours_options, lld_options, extra)
                self.assertTrue(theirs, 'ld.lld removed nothing: the case compares nothing')
                self.assertEqual(ours, theirs)

    def test_symbols_only_removed_code_refers_to_leave_dynsym(self):
        # libfn is called only from a removed section: neither .dynsym nor
        # the version needs keep it, as in ld.lld's twin.
        out = os.path.join(self.dir, 'out')
        for linker, options in ((tt.TARQ, ['--gc-sections']), (tt.LD_LLD, ['--gc-sections'])):
            tt.check([linker, '-o', out if linker == tt.TARQ else out + '.lld'] + options +
                     [self.objects['program'], self.library], errors='replace')
        names = lambda path: sorted(l.split()[-1] for l in tt.check([tt.LLVM_NM, '-D', path]).stdout.splitlines())
        ours, theirs = names(out), names(out + '.lld')
        self.assertIn('callback', theirs, 'the comparison compares nothing')
        self.assertNotIn('libfn', ours)
        self.assertEqual(ours, theirs)
        # Without collection the call keeps it.
        tt.check([tt.TARQ, '-o', out, self.objects['program'], self.library], errors='replace')
        self.assertIn('libfn', names(out))

    def test_export_dynamic_without_dynamic_sections(self):
        # A program with no shared input has no dynamic sections, so
        # --export-dynamic exports nothing and keeps nothing here; ld.lld
        # keeps the exported function all the same.
        ours, theirs = self.removed('program', ['--export-dynamic'], ['--export-dynamic'])
        self.assertEqual(ours - theirs, collections.Counter({('program.o', '.text.pub'): 1,
                                                             ('program.o', '.text.callback'): 1}))
        self.assertEqual(theirs - ours, collections.Counter())


class Corpus(unittest.TestCase):
    def test_programs(self):
        """The static corpus: allocated sections removed equal ld.lld's, and
        the collected program prints what its uncollected twin prints.
        Unallocated sections are left out: ld.lld never collects them."""
        for prog in lp.PROGRAMS:
            with self.subTest(program=prog.name):
                d = tempdir()

                def link(inputs, output):
                    ours, theirs, r = gc_link(without_retain(inputs, d), output)
                    self.assertTrue(theirs, 'ld.lld removed nothing: the case compares nothing')
                    self.assertEqual(ours, theirs)
                    return r

                lp.check(d, prog, link)


if __name__ == '__main__':
    unittest.main()
