#!/usr/bin/env python3
"""Relocation rules of the x86-64 and i386 back ends across output kinds,
each program run natively (i386 under qemu-i386 where the kernel cannot
start it) beside its ld.lld twin where ld.lld links the input:

- A PC-relative field of an executable (PIE or not, also through -r)
  against a variable of a library tarq built: the variable is copied into
  the executable and the field reaches the copy; never a dynamic x86-64
  PC-relative record, which the loader cannot make reach another module.
  With copies refused, the need-PIC message.
- Any 8-, 16- or 32-bit field (absolute or PC-relative; i386's 8- and
  16-bit ones) and a 64-bit PC-relative one against a library's variable
  that is not copied: the need-PIC message, never a dynamic record the
  loader cannot write (or cannot make reach the library).  AArch64's and
  ARM's narrow fields (ARM's 32-bit ones too) are refused as well, never
  reaching storage the executable made for a copy it did not record.
- A position-dependent executable's pointer in writable data to a
  library's variable, copies refused (through -r too), on every target
  (AArch64, ARM, Thumb-2, x86-64, i386): the loader writes it from a
  dynamic absolute record against the variable, as it does a pointer to a
  library's function or a weak alias.  ARM keeps refusing the fields the
  loader could only write by a text relocation (a pointer in read-only
  data, MOVW/MOVT in code); the table holds beside them what the other
  targets do with those forms, and each form without -z nocopyreloc and
  in a PIE.
- A 64-bit PC-relative field against a library's function, in code or
  data, in a PIE or not: the address the library itself compares equal
  to; a shared object's such field, the need-PIC message.
- i386 R_386_TLS_IE (and the other initial-exec forms) against a library's
  thread-local variable in a PIE: the field holds the GOT word's address,
  moved with the base by a relative record; against the program's own
  variable the access becomes local exec and leaves no record.
- General- and local-dynamic accesses relaxed in an executable (static PIE
  included) reserve no PLT entry, GOT word or relocation for the call of
  the TLS lookup function they no longer make.
- A large-model local-dynamic access relaxed in an executable: its 64-bit
  @dtpoff fields hold offsets from the thread pointer (a library keeps
  them from the block's start).
- A hostile type on that call, and a relocation against a local undefined
  symbol: a clean message, status 1, no output.

No output keeps an R_X86_64_NONE or R_386_NONE record."""
import os
import re
import struct
import sys
from concurrent.futures import ThreadPoolExecutor

from elftools.elf.elffile import ELFFile
from elftools.elf.relocation import RelocationSection

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

TARQ = os.path.abspath(tt.TARQ)
TRIPLES = {'x86_64': 'x86_64-linux-gnu', 'i386': 'i386-linux-gnu'}

LIB = r'''
int ext_data = 42;
__thread int y = 42;
int ext_fn(void) { return 7; }
void *ext_fn_addr(void) { return (void *)ext_fn; }
'''


def clang(target, *args):
    return [tt.CLANG, '--target=' + TRIPLES[target]] + list(args)


def link(target, linker, options, inputs, out, libdir=None):
    """Links through clang's driver; returns the CompletedProcess."""
    use = '-fuse-ld=' + (TARQ if linker == 'tarq' else 'lld')
    cmd = clang(target, use, '-o', out) + list(options) + list(inputs)
    if libdir:
        cmd += ['-L', libdir, '-lx86rules']
    if os.path.exists(out):
        os.remove(out)
    r = tt.run_driver_link(cmd, [out] + list(inputs) + ([libdir] if libdir else []), errors='replace')
    return lp.with_sound_relocations(r, out) if linker == 'tarq' else r


def run(path, libdir=None):
    env = dict(os.environ)
    env.pop('LD_LIBRARY_PATH', None)
    if libdir:
        env['LD_LIBRARY_PATH'] = libdir
    return tt.run([path], env=env, errors='replace', timeout=60)


def relocations(path):
    return tt.relocation_text(path)


def empty_records(path):
    text = relocations(path)
    return re.findall(r'^.*R_(?:X86_64|386)_NONE.*$', text, re.M)


def libraries(d):
    out = {}
    for target in TRIPLES:
        libdir = os.path.join(d, 'lib-' + target)
        os.makedirs(libdir, exist_ok=True)
        obj = os.path.join(libdir, 'lib.o')
        tt.check(clang(target, '-fPIC', '-c', tt.write_file(d, 'lib.c', LIB), '-o', obj))
        r = link(target, 'tarq', ['-shared', '-Wl,-soname,libx86rules.so'], [obj],
                 os.path.join(libdir, 'libx86rules.so'))
        assert r.returncode == 0, '%s library: %s' % (target, r.stderr[-2000:])
        out[target] = libdir
    return out


def assemble(d, target, name, text):
    obj = os.path.join(d, name + '.o')
    tt.check(clang(target, '-c', '-x', 'assembler', tt.write_file(d, name + '.s', text), '-o', obj))
    return obj


def through_r(d, target, obj):
    """The object after a tarq -r link."""
    out = obj[:-2] + '-r.o'
    r = link(target, 'tarq', ['-r', '-nostdlib'], [obj], out)
    assert r.returncode == 0, '%s -r: %s' % (obj, r.stderr[-2000:])
    return out


def linked_runs(d, tag, target, options, inputs, libdir, want_status, lld_options=(), twin=True):
    """Links INPUTS with tarq and (with TWIN) with ld.lld; tarq's program
    must end with WANT_STATUS, the twin (when ld.lld links) too, and tarq's
    output must keep no empty record.  Returns a list of problems."""
    problems = []
    ours = os.path.join(d, tag + '-tarq')
    r = link(target, 'tarq', options, inputs, ours, libdir)
    if r.returncode != 0:
        return ['%s: tarq link status %d\n%s' % (tag, r.returncode, r.stderr[-1500:])]
    got = run(ours, libdir)
    if got.returncode != want_status:
        problems.append('%s: tarq program status %d, want %d\n%s\n%s' % (
            tag, got.returncode, want_status, got.stderr[-1000:], relocations(ours)[-2500:]))
    none = empty_records(ours)
    if none:
        problems.append('%s: empty relocation records %s' % (tag, none))
    if not twin:
        return problems
    twin = os.path.join(d, tag + '-lld')
    r = link(target, 'lld', list(options) + list(lld_options), inputs, twin, libdir)
    if r.returncode == 0:
        got = run(twin, libdir)
        if got.returncode != want_status:
            problems.append('%s: ld.lld twin status %d, want %d' % (tag, got.returncode, want_status))
    return problems


# --- A PC-relative field against a library's variable -----------------------

# How the program reads the variable through its field at `field'.
READ = {
    ('x86_64', 2): 'movswq (%rax), %rcx\naddq %rcx, %rax\nmovl (%rax), %eax',
    ('x86_64', 4): 'movslq (%rax), %rcx\naddq %rcx, %rax\nmovl (%rax), %eax',
    ('x86_64', 8): 'movq (%rax), %rcx\naddq %rcx, %rax\nmovl (%rax), %eax',
    ('x86_64', 'abs'): 'movq (%rax), %rax\nmovl (%rax), %eax',
    ('i386', 4): 'movl (%eax), %ecx\naddl %ecx, %eax\nmovl (%eax), %eax',
}
FIELD = {2: '.word ext_data - .', 4: '.long ext_data - .', 8: '.quad ext_data - .', 'abs': '.quad ext_data'}


def field_program(target, size, section, weak):
    if target == 'x86_64':
        address = 'leaq field(%rip), %rax'
    else:
        address = 'call 1f\n1: popl %eax\naddl $field - 1b, %eax'
    return ('.text\n.globl main\n.type main, @function\nmain:\n%s\n%s\nret\n'
            '.section %s\n.p2align 3\nfield: %s\n%s') % (
        address, READ[(target, size)], section, FIELD[size], '.weak ext_data\n' if weak else '')


DATA, RODATA = '.data,"aw"', '.rodata,"a"'
# (target, field size, section, weak reference, link options, via -r,
#  None for a program that prints 42, else the message tarq must give)
PIE_MSG = ("relocation R_X86_64_PC32 against symbol `ext_data' can not be used when making a PIE object; "
           "recompile with -fPIE")
PDE_MSG = ("relocation R_X86_64_PC32 against symbol `ext_data' can not be used when making a PDE object; "
           "recompile with -fPIE")
FIELD_ROWS = []
for _mode in (['-pie'], ['-no-pie']):
    # (A 16-bit field reaches the copy from the writable data next to it.)
    for _size, _section in ((2, DATA), (4, DATA), (4, RODATA), (8, DATA), (8, RODATA)):
        FIELD_ROWS.append(('x86_64', _size, _section, False, _mode, False, None))
    FIELD_ROWS += [
        ('x86_64', 4, DATA, True, _mode, False, None),
        ('x86_64', 4, DATA, False, _mode, True, None),
        ('x86_64', 'abs', DATA, False, _mode, False, None),
        ('x86_64', 'abs', RODATA, False, _mode, False, None),
        ('x86_64', 4, DATA, False, _mode + ['-Wl,-z,nocopyreloc'], False,
         PIE_MSG if _mode == ['-pie'] else PDE_MSG),
        ('i386', 4, DATA, False, _mode, False, None),
        ('i386', 4, RODATA, False, _mode, False, None),
        ('i386', 4, DATA, False, _mode, True, None),
    ]
# A 32-bit absolute field in a PDE's writable data: the need-PIC message.
FIELD_ROWS.append(('x86_64', 'abs32', DATA, False, ['-no-pie'], False,
                   "relocation R_X86_64_32 against symbol `ext_data' can not be used when making a PDE object; "
                   "recompile with -fPIE"))


def field_rows(d, libs):
    problems = []
    for n, (target, size, section, weak, options, via_r, message) in enumerate(FIELD_ROWS):
        tag = 'field-%d-%s-%s-%s%s%s' % (n, target, size, section.split(',')[0][1:], '-weak' if weak else '',
                                        '-r' if via_r else '')
        if size == 'abs32':
            text = ('.text\n.globl main\nmain:\nmovl field(%rip), %eax\nmovl (%eax), %eax\nret\n'
                    '.section .data,"aw"\nfield: .long ext_data\n')
        else:
            text = field_program(target, size, section, weak)
        obj = assemble(d, target, tag, text)
        if via_r:
            obj = through_r(d, target, obj)
        if message is None:
            # ld.lld 14 gives a 64-bit PC-relative field of writable data a
            # dynamic record the loader does not know, and leaves a pointer
            # in a PIE's read-only data that the loader cannot write.
            twin = not (size == 8 and section == DATA) and not (size == 'abs' and section == RODATA)
            problems += linked_runs(d, tag + ' '.join(options).replace(' ', ''), target, options, [obj],
                                    libs[target], 42, twin=twin)
            out = os.path.join(d, tag + ' '.join(options).replace(' ', '') + '-tarq')
            if target == 'x86_64' and os.path.exists(out):
                pc = re.findall(r'R_X86_64_PC(?:8|16|32|64)\b.*ext_data', relocations(out))
                if pc:
                    problems.append('%s %s: dynamic PC-relative records %s' % (tag, options, pc))
            continue
        out = os.path.join(d, tag + '-refused')
        r = link(target, 'tarq', options, [obj], out, libs[target])
        if r.returncode != 1 or message not in r.stderr or os.path.exists(out):
            problems.append('%s %s: status %d, output %s, want %r\n%s' % (
                tag, options, r.returncode, os.path.exists(out), message, r.stderr[-1500:]))
    return problems


# --- A narrow field against a library's variable, copies refused ----------

# (target, section, field, relocation type): an 8-, 16- or 32-bit field
# (a 64-bit PC-relative one too) that only the loader could fill.  No copy
# of the variable is made, and the loader knows no such record or cannot
# reach the library from a field that narrow: the need-PIC message.
TEXT, RO = '.text,"ax"', '.rodata,"a"'
NARROW_ROWS = [(t, RO, field, rtype) for t, field, rtype in (
    ('x86_64', '.byte ext_data', 'R_X86_64_8'), ('x86_64', '.word ext_data', 'R_X86_64_16'),
    ('x86_64', '.long ext_data', 'R_X86_64_32'), ('x86_64', '.byte ext_data - .', 'R_X86_64_PC8'),
    ('x86_64', '.word ext_data - .', 'R_X86_64_PC16'), ('x86_64', '.long ext_data - .', 'R_X86_64_PC32'),
    ('x86_64', '.quad ext_data - .', 'R_X86_64_PC64'),
    ('i386', '.byte ext_data', 'R_386_8'), ('i386', '.word ext_data', 'R_386_16'),
    ('i386', '.byte ext_data - .', 'R_386_PC8'), ('i386', '.word ext_data - .', 'R_386_PC16'))
] + [('x86_64', TEXT, 'movl $ext_data, %eax', 'R_X86_64_32'), ('x86_64', TEXT, 'movq $ext_data, %rax', 'R_X86_64_32S')]


# The same on AArch64 and ARM, whose messages say the relocation cannot
# be resolved: (triple, emulation, section, field, relocation type).
OTHER_NARROW_ROWS = [('aarch64-linux-gnu', 'aarch64linux', RO, field, rtype) for field, rtype in (
    ('.word ext_data', 'R_AARCH64_ABS32'), ('.hword ext_data', 'R_AARCH64_ABS16'),
    ('.word ext_data - .', 'R_AARCH64_PREL32'), ('.hword ext_data - .', 'R_AARCH64_PREL16'))
] + [('aarch64-linux-gnu', 'aarch64linux', TEXT, 'adrp x0, ext_data', 'R_AARCH64_ADR_PREL_PG_HI21'),
     ('aarch64-linux-gnu', 'aarch64linux', TEXT, 'movz x0, #:abs_g0:ext_data', 'R_AARCH64_MOVW_UABS_G0')
] + [('armv7a-linux-gnueabihf', 'armelf_linux_eabi', sec, field, rtype) for sec, field, rtype in (
    (RO, '.word ext_data', 'R_ARM_ABS32'),
    (RO, '.hword ext_data', 'R_ARM_ABS16'), (RO, '.word ext_data - .', 'R_ARM_REL32'),
    (TEXT, 'movw r0, #:lower16:ext_data', 'R_ARM_MOVW_ABS_NC'))]


def in_parallel(row, rows):
    """The problems of ROW(n, *rows[n]) for every row, the rows run
    side by side."""
    with ThreadPoolExecutor(min(4, os.cpu_count() or 1)) as pool:
        return [p for found in pool.map(lambda n: row(n, *rows[n]), range(len(rows))) for p in found]


def narrow_rows(d, libs):
    def x86_row(n, target, section, field, rtype):
        obj = assemble(d, target, 'narrow-%d' % n, '.text\n.globl main\nmain: ret\n.section %s\n%s\n' % (section, field))
        message = ("relocation %s against symbol `ext_data' can not be used when making a PDE object; "
                   "recompile with -fPIE" % rtype)
        return refused_against_library(d, 'narrow-%d' % n, target, ['-no-pie', '-Wl,-z,nocopyreloc'], obj,
                                       libs[target], message)
    problems = in_parallel(x86_row, NARROW_ROWS)
    other_libs = {}
    for triple, emulation in {(r[0], r[1]) for r in OTHER_NARROW_ROWS}:
        obj = os.path.join(d, 'lib-%s.o' % emulation)
        tt.check([tt.CLANG, '--target=' + triple, '-fPIC', '-c', tt.write_file(d, 'lib.c', LIB), '-o', obj])
        other_libs[emulation] = os.path.join(d, 'lib%s.so' % emulation)
        tt.check([TARQ, '-m', emulation, '-shared', obj, '-o', other_libs[emulation]])

    def other_row(n, triple, emulation, section, field, rtype):
        obj = os.path.join(d, 'other-narrow-%d.o' % n)
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(
            d, 'other-narrow-%d.s' % n, '.text\n.globl _start\n_start: nop\n.section %s\n%s\n' % (section, field)),
            '-o', obj])
        out = obj[:-2] + '-refused'
        r = tt.run([TARQ, '-m', emulation, '-z', 'nocopyreloc', obj, other_libs[emulation], '-o', out], errors='replace')
        message = "unresolvable %s relocation against symbol `ext_data'" % rtype
        if r.returncode != 1 or message not in r.stderr or os.path.exists(out) or 'internal error' in r.stderr:
            return ['%s %s %s: status %d, output %s, want %r\n%s' % (
                emulation, section, field, r.returncode, os.path.exists(out), message, r.stderr[-1500:])]
        return []
    return problems + in_parallel(other_row, OTHER_NARROW_ROWS)


def refused_against_library(d, tag, target, options, obj, libdir, message):
    out = os.path.join(d, tag + '-refused')
    r = link(target, 'tarq', options, [obj], out, libdir)
    if r.returncode != 1 or message not in r.stderr or os.path.exists(out) or 'internal error' in r.stderr:
        return ['%s %s: status %d, output %s, want %r\n%s' % (
            tag, options, r.returncode, os.path.exists(out), message, r.stderr[-1500:])]
    return []


# --- A position-dependent executable's pointer to a library's variable ----

# Programs without a C library (a start that exits with main's value), so
# that the many links of the table stay quick: the fields under test are
# compiled -fno-pic, the main programs -fPIE (they link into every kind of
# executable).  FIELD_MAIN reads the variable through `field', the code
# form in `get'.
NOCOPY_LIB = '''int ext_data = 42;
extern int ext_alias __attribute__((weak, alias("ext_data")));
int ext_fn(void) { return 7; }
void *ext_fn_addr(void) { return (void *)ext_fn; }
'''
NOCOPY_FIELDS = {
    'data': 'extern int ext_data;\nint *field = &ext_data;\n',
    'ro': 'extern int ext_data;\nint *const field = &ext_data;\n',
    'code': 'extern int ext_data;\nint get(void) { return ext_data; }\n',
    'fn': 'extern int ext_fn(void);\nint (*fn_field)(void) = ext_fn;\n',
    'alias': 'extern int ext_alias;\nint *field = &ext_alias;\n',
}
FIELD_MAIN = 'extern int *const field;\nint main(void) { return *field; }\n'
NOCOPY_MAIN = {
    'code': 'extern int get(void);\nint main(void) { return get(); }\n',
    'fn': 'extern int (*fn_field)(void);\nextern void *ext_fn_addr(void);\n'
          'int main(void) { return (void *)fn_field == ext_fn_addr() && fn_field() == 7 ? 42 : 1; }\n',
}
# target: (triple, code options, emulation, dynamic linker, start: main's
# value to exit_group)
NOCOPY_TARGETS = {
    'aarch64': ('aarch64-linux-gnu', [], 'aarch64linux', '/lib/ld-linux-aarch64.so.1',
                '_start: bl main\nmov x8, #94\nsvc #0\n'),
    'arm': ('armv7a-linux-gnueabihf', ['-marm'], 'armelf_linux_eabi', '/lib/ld-linux-armhf.so.3',
            '.arm\n_start: bl main\nmov r7, #248\nsvc #0\n'),
    'thumb2': ('armv7a-linux-gnueabihf', ['-mthumb'], 'armelf_linux_eabi', '/lib/ld-linux-armhf.so.3',
               '.arm\n_start: bl main\nmov r7, #248\nsvc #0\n'),
    'x86_64': ('x86_64-linux-gnu', [], 'elf_x86_64', '/lib64/ld-linux-x86-64.so.2',
               '_start: call main\nmovl %eax, %edi\nmovl $231, %eax\nsyscall\n'),
    'i386': ('i386-linux-gnu', [], 'elf_i386', '/lib/ld-linux.so.2',
             '_start: call main\nmovl %eax, %ebx\nmovl $252, %eax\nint $0x80\n'),
}
NOCOPY_RUNNER = {'aarch64': [tt.QEMU, '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)],
                 'arm': ['qemu-arm', '-L', '/usr/arm-linux-gnueabihf'],
                 'thumb2': ['qemu-arm', '-L', '/usr/arm-linux-gnueabihf']}
# Kinds: name -> (link options, the field object goes through -r first).
NC = ['-z', 'nocopyreloc']
NOCOPY_KINDS = {'nocopy': (NC, False), 'copy': ([], False), 'pie-nocopy': (['-pie'] + NC, False),
                'r-nocopy': (NC, True)}
# Rows where tarq refuses: (target, field, kind) -> a pattern of the
# message, %s the object's name.
UNRESOLVABLE = r"%%s\(\.%s\+(?:0|0x[0-9a-f]+)\): unresolvable %s relocation against symbol `ext_data'"
NEED_PIC = (r"%%s: relocation R_X86_64_PC32 against symbol `ext_data' can not be used when making a %s object; "
            r"recompile with -fPIE")
NOCOPY_REFUSED = {}
for _kind in ('nocopy', 'r-nocopy', 'pie-nocopy'):
    for _t, _movw in (('arm', 'R_ARM_MOVW_ABS_NC'), ('thumb2', 'R_ARM_THM_MOVW_ABS_NC')):
        NOCOPY_REFUSED[(_t, 'code', _kind)] = UNRESOLVABLE % ('text', _movw)
        if _kind == 'pie-nocopy':
            NOCOPY_REFUSED[(_t, 'code', _kind)] = (
                r"%%s: relocation %s against `ext_data' can not be used when making a shared object; "
                r"recompile with -fPIC" % _movw)
        else:
            NOCOPY_REFUSED[(_t, 'ro', _kind)] = UNRESOLVABLE % ('rodata', 'R_ARM_ABS32')
    NOCOPY_REFUSED[('aarch64', 'code', _kind)] = UNRESOLVABLE % ('text', 'R_AARCH64_ADR_PREL_PG_HI21')
    NOCOPY_REFUSED[('x86_64', 'code', _kind)] = NEED_PIC % ('PIE' if _kind == 'pie-nocopy' else 'PDE')
NOCOPY_ROWS = [(t, f, k) for t in NOCOPY_TARGETS for f in ('data', 'ro', 'code') for k in NOCOPY_KINDS] + \
    [(t, f, 'nocopy') for t in ('arm', 'thumb2') for f in ('fn', 'alias')]


COPY_TYPE = {'aarch64': 1024, 'arm': 20, 'thumb2': 20, 'x86_64': 5, 'i386': 5}


def dynamic_record_types(path):
    """The types of the dynamic relocation records of PATH."""
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        return [r['r_info_type'] for sec in elf.iter_sections() if isinstance(sec, RelocationSection)
                for r in sec.iter_relocations()]


def nocopy_rows(d, libs):
    """The table above: each program runs (status 42) beside its ld.lld twin
    where ld.lld links it, keeps no empty record and, with copies refused,
    no copy record; each refusal gives its message, status 1, no output."""
    def compile_c(name, text, target, flags, suffix='.c'):
        src = tt.write_file(d, name + suffix, text)
        obj = os.path.join(d, name + '.o')
        tt.compile_cached([tt.CLANG, '--target=' + NOCOPY_TARGETS[target][0], '-O1', '-c'] + flags +
                          NOCOPY_TARGETS[target][1] + [src, '-o', obj], src, obj)
        return obj

    def tarq(target, *args):
        return tt.run([TARQ, '-m', NOCOPY_TARGETS[target][2]] + list(args), errors='replace')

    libdirs, starts = {}, {}
    for target in NOCOPY_TARGETS:
        libdirs[target] = os.path.join(d, 'nocopy-lib-' + target)
        os.makedirs(libdirs[target], exist_ok=True)
        obj = compile_c('nocopy-lib-' + target, NOCOPY_LIB, target, ['-fPIC'])
        r = tarq(target, '-shared', obj, '-o', os.path.join(libdirs[target], 'libnocopy.so'))
        assert r.returncode == 0, '%s library: %s' % (target, r.stderr[-2000:])
        starts[target] = compile_c('nocopy-start-' + target, '.text\n.globl _start\n' + NOCOPY_TARGETS[target][4],
                                   target, [], '.s')
    objects = {(t, f): (compile_c('nocopy-%s-%s' % (t, f), NOCOPY_FIELDS[f], t, ['-fno-pic']),
                        compile_c('nocopy-main-%s-%s' % (t, f), NOCOPY_MAIN.get(f, FIELD_MAIN), t, ['-fPIE']))
               for t, f, _ in NOCOPY_ROWS}

    def row(n, target, field, kind):
        tag = 'nocopy-%s-%s-%s' % (target, field, kind)
        options, via_r = NOCOPY_KINDS[kind]
        obj, main = objects[(target, field)]
        if via_r:
            out = os.path.join(d, tag + '-r.o')
            r = tarq(target, '-r', obj, '-o', out)
            assert r.returncode == 0, '%s -r: %s' % (tag, r.stderr[-2000:])
            obj = out
        inputs = options + ['--dynamic-linker', NOCOPY_TARGETS[target][3], starts[target], main, obj,
                            os.path.join(libdirs[target], 'libnocopy.so'), '-rpath', libdirs[target]]
        prog = os.path.join(d, tag)
        r = tarq(target, '-o', prog, *inputs)
        refused = NOCOPY_REFUSED.get((target, field, kind))
        if refused:
            message = refused % re.escape(os.path.basename(obj))
            if r.returncode != 1 or not re.search(message, r.stderr) or os.path.exists(prog) or \
                    'internal error' in r.stderr:
                return ['%s: tarq status %d, output %s, want %r\n%s' % (
                    tag, r.returncode, os.path.exists(prog), message, r.stderr[-1500:])]
            return []
        if r.returncode != 0:
            return ['%s: tarq link status %d\n%s' % (tag, r.returncode, r.stderr[-1500:])]
        problems = []
        got = tt.run(NOCOPY_RUNNER.get(target, []) + [prog], errors='replace', timeout=60)
        if got.returncode != 42:
            problems.append('%s: program status %d, want 42\n%s%s' % (tag, got.returncode, got.stderr[-1000:],
                                                                        relocations(prog)[-2500:]))
        bad = [t for t in dynamic_record_types(prog) if t == 0 or (NC[1] in options and t == COPY_TYPE[target])]
        if bad:
            problems.append('%s: records of types %s\n%s' % (tag, bad, relocations(prog)[-2500:]))
        twin = prog + '-lld'
        if tt.run([tt.LD_LLD, '-o', twin] + inputs).returncode == 0:
            got = tt.run(NOCOPY_RUNNER.get(target, []) + [twin], errors='replace', timeout=60)
            if got.returncode != 42:
                problems.append('%s: ld.lld twin status %d, want 42' % (tag, got.returncode))
        return problems
    return in_parallel(row, NOCOPY_ROWS)


# --- A 64-bit PC-relative field against a library's function -----------------

# The field gives the address every module compares equal to: the
# library's own &ext_fn, the function it calls.
PC64_MAIN = r'''
extern int ext_fn(void);
extern void *ext_fn_addr(void);
extern long field;
int main(void) {
  int (*p)(void) = (int (*)(void))((char *)&field + field);
  return (void *)p == ext_fn_addr() && p() == 7 ? 42 : 1;
}
'''
# The same with 32-bit fields in code: an address (LEA), a call, a jump and
# a conditional jump, each written as a plain R_X86_64_PC32.
PC32_CODE_MAIN = r'''
extern void *get_fn(void);
extern int call_fn(void), jmp_fn(void), jcc_fn(void);
extern void *ext_fn_addr(void);
int main(void) {
  int (*p)(void) = (int (*)(void))get_fn();
  return (void *)p == ext_fn_addr() && p() == 7 && call_fn() == 7 && jmp_fn() == 7 && jcc_fn() == 7 ? 42 : 1;
}
'''
PC32_CODE = {'x86_64': '''.text
.globl get_fn, call_fn, jmp_fn, jcc_fn
get_fn: leaq ext_fn(%rip), %rax
        ret
call_fn: subq $8, %rsp
        .byte 0xe8
        .long ext_fn - . - 4
        addq $8, %rsp
        ret
jmp_fn: .byte 0xe9
        .long ext_fn - . - 4
jcc_fn: xorl %eax, %eax
        .byte 0x0f, 0x84
        .long ext_fn - . - 4
        ud2
''', 'i386': '''.text
.globl get_fn, call_fn, jmp_fn, jcc_fn
get_fn: call 1f
1:      popl %eax
        leal ext_fn - 1b(%eax), %eax
        ret
call_fn: subl $12, %esp
        .byte 0xe8
        .long ext_fn - . - 4
        addl $12, %esp
        ret
jmp_fn: .byte 0xe9
        .long ext_fn - . - 4
jcc_fn: xorl %eax, %eax
        .byte 0x0f, 0x84
        .long ext_fn - . - 4
        ud2
'''}
DATA_RW = '.data,"aw"'
PC64_ROWS = [(sec, mode) for sec in (TEXT, RO, DATA_RW)
             for mode in (['-pie'], ['-no-pie'], ['-no-pie', '-Wl,-z,nocopyreloc'])]


def pc64_rows(d, libs):
    problems = []
    main_obj = os.path.join(d, 'pc64-main.o')
    tt.check(clang('x86_64', '-c', tt.write_file(d, 'pc64-main.c', PC64_MAIN), '-o', main_obj))

    def row(n, section, options):
        field = assemble(d, 'x86_64', 'pc64-%d' % n,
                         '.section %s\n.globl field\n.p2align 3\nfield: .quad ext_fn - .\n' % section)
        # ld.lld 14 gives writable data a dynamic R_X86_64_PC64 record,
        # which the loader does not know.
        return linked_runs(d, 'pc64-%d' % n, 'x86_64', options, [main_obj, field], libs['x86_64'], 42,
                           twin=section != DATA_RW)
    problems += in_parallel(row, PC64_ROWS)

    # A 32-bit field in code takes the address too unless a call or a jump
    # opcode comes before it; calls and jumps keep reaching the PLT entry.
    # (i386 has one rule for every R_386_PC32: its row shows it.)
    # Written once: the rows run side by side.
    src = tt.write_file(d, 'pc32-code-main.c', PC32_CODE_MAIN)

    def code_row(n, target, options):
        code_main = os.path.join(d, 'pc32-code-main-%d.o' % n)
        tt.compile_cached(clang(target, '-c', src, '-o', code_main), src, code_main)
        code = assemble(d, target, 'pc32-code-%d' % n, PC32_CODE[target])
        return linked_runs(d, 'pc32-code-%d' % n, target, options, [code_main, code], libs[target], 42)
    problems += in_parallel(code_row, [('x86_64', ['-no-pie']), ('x86_64', ['-no-pie', '-Wl,-z,nocopyreloc']),
                                       ('i386', ['-no-pie'])])
    # A PIE's code reaches no function of a library without the PLT.
    problems += refused_against_library(
        d, 'pc32-code-pie', 'x86_64', ['-pie'], assemble(d, 'x86_64', 'pc32-code-pie', PC32_CODE['x86_64']),
        libs['x86_64'], "relocation R_X86_64_PC32 against symbol `ext_fn' can not be used when making a PIE object; "
        "recompile with -fPIE")
    # A shared object cannot fill the field: the loader has no such record.
    for n, section in enumerate((TEXT, RO, DATA_RW)):
        field = assemble(d, 'x86_64', 'pc64-so-%d' % n, '.section %s\nfield: .quad ext_fn - .\n' % section)
        problems += refused_against_library(
            d, 'pc64-so-%d' % n, 'x86_64', ['-shared'], field, libs['x86_64'],
            "relocation R_X86_64_PC64 against symbol `ext_fn' can not be used when making a shared object; "
            "recompile with -fPIC")
    # Nor the loader reach a variable that is not copied.
    for n, options in enumerate((['-no-pie', '-Wl,-z,nocopyreloc'], ['-pie', '-Wl,-z,nocopyreloc'])):
        field = assemble(d, 'x86_64', 'pc64-data-%d' % n, '.data\nfield: .quad ext_data - .\n')
        problems += refused_against_library(
            d, 'pc64-data-%d' % n, 'x86_64', options, field, libs['x86_64'],
            "relocation R_X86_64_PC64 against symbol `ext_data' can not be used when making a %s object" %
            ('PDE' if '-no-pie' in options else 'PIE'))
    return problems


# --- Initial-exec accesses to a library's thread-local variable ------------

TLS_MAIN = 'extern __thread int y;\nint main(void) { return y; }\n'
TLS_DEF = '__thread int y = 42;\n'
# (target, code options, link options, y from the library or the program,
#  via -r)
TLS_IE_ROWS = []
for _target, _codes in (('i386', (['-fno-pic'], ['-fPIE'], ['-fPIC', '-ftls-model=initial-exec'])),
                        ('x86_64', (['-fno-pic'], ['-fPIE'], ['-fPIC', '-ftls-model=initial-exec']))):
    for _code in _codes:
        for _mode in (['-pie'], ['-no-pie']):
            if '-fno-pic' in _code or _mode == ['-pie']:
                TLS_IE_ROWS.append((_target, _code, _mode, 'library', False))
        TLS_IE_ROWS.append((_target, _code, ['-pie'], 'program', False))
        TLS_IE_ROWS.append((_target, _code, ['-pie', '-Wl,--export-dynamic'], 'program', False))
    TLS_IE_ROWS.append((_target, ['-fno-pic'], ['-pie'], 'library', True))
    TLS_IE_ROWS.append((_target, ['-fno-pic'], ['-static'], 'program', False))
    TLS_IE_ROWS.append((_target, ['-fno-pic'], ['-static-pie'], 'program', False))


def tls_ie_rows(d, libs):
    problems = []
    for n, (target, code, options, where, via_r) in enumerate(TLS_IE_ROWS):
        tag = 'ie-%d-%s' % (n, target)
        obj = os.path.join(d, tag + '.o')
        src = tt.write_file(d, 'ie.c', TLS_MAIN)
        tt.compile_cached(clang(target, '-O1', '-c', src, '-o', obj) + code, src, obj)
        if via_r:
            obj = through_r(d, target, obj)
        inputs = [obj]
        if where == 'program':
            definition = os.path.join(d, tag + '-def.o')
            src = tt.write_file(d, 'def.c', TLS_DEF)
            tt.compile_cached(clang(target, '-fPIC', '-c', src, '-o', definition), src, definition)
            inputs.append(definition)
        # ld.lld refuses an i386 PIE's text relocation unless told; its i386
        # static PIE crashes at its start.
        for p in linked_runs(d, tag, target, options, inputs, libs[target] if where == 'library' else None, 42,
                             ['-Wl,-z,notext'] if '-pie' in options else [],
                             twin=not (target == 'i386' and '-static-pie' in options)):
            problems.append('%s %s %s: %s' % (code, options, where, p))
    return problems


# --- Relaxed general- and local-dynamic accesses ----------------------------

GD_MAIN = '__thread int v = 3;\nint main(void) { return v; }\n'
GD_LIB_MAIN = 'extern __thread int y;\nint main(void) { return y; }\n'
GD_ROWS = []
for _target in TRIPLES:
    for _model in ('global-dynamic', 'local-dynamic'):
        # (clang's i386 call through the GOT carries R_386_GOT32, which the
        # i386 rewrite does not take: only its x86-64 form is here.)
        for _plt in ([], ['-fno-plt']) if _target == 'x86_64' else ([],):
            for _mode in (['-static'], ['-static-pie'], ['-no-pie'], ['-pie']):
                GD_ROWS.append((_target, ['-ftls-model=' + _model] + _plt, _mode, False, False))
            GD_ROWS.append((_target, ['-ftls-model=' + _model] + _plt, ['-pie'], True, False))
    # A library's variable: general dynamic becomes initial exec.
    GD_ROWS.append((_target, ['-ftls-model=global-dynamic'], ['-pie'], False, True))
    GD_ROWS.append((_target, ['-ftls-model=global-dynamic'], ['-no-pie'], False, True))


def gd_rows(d, libs):
    problems = []
    for n, (target, code, options, via_r, library) in enumerate(GD_ROWS):
        tag = 'gd-%d-%s' % (n, target)
        obj = os.path.join(d, tag + '.o')
        src = tt.write_file(d, 'gd.c', GD_LIB_MAIN if library else GD_MAIN)
        tt.compile_cached(clang(target, '-O1', '-fPIC', '-c', src, '-o', obj) + code, src, obj)
        if via_r:
            obj = through_r(d, target, obj)
        out = os.path.join(d, tag + '-tarq')
        if target == 'i386' and '-static-pie' in options:
            # ld.lld's i386 static PIE crashes at its start: no twin, the
            # program alone.
            r = link(target, 'tarq', options, [obj], out)
            got = run(out) if r.returncode == 0 else r
            found = [] if r.returncode else empty_records(out)
            if got.returncode != 3 or found:
                problems.append('%s %s %s: status %d, empty records %s\n%s' % (
                    tag, code, options, got.returncode, found, r.stderr[-1500:]))
        else:
            found = linked_runs(d, tag, target, options, [obj], libs[target] if library else None,
                                42 if library else 3)
            problems += ['%s %s: %s' % (code, options, p) for p in found]
        # No PLT entry, GOT word or record is left for the lookup function.
        if os.path.exists(out):
            text = tt.relocation_text(out)
            if re.search(r'R_(?:X86_64|386)_(?:JUMP_SLOT|GLOB_DAT).*tls_get_addr', text):
                problems.append('%s %s %s: a record for the lookup function\n%s' % (tag, code, options, text[-2000:]))
    return problems


# --- Large-model local dynamic --------------------------------------------

# The access calls the lookup function through the GOT-relative @pltoff
# and adds 64-bit @dtpoff fields to the block's address; in an executable
# the call becomes a load of the thread pointer, and the fields then hold
# offsets from it.  ld.lld refuses the sequence (it knows no large-model
# local dynamic): the programs' values are checked.
LD64 = r'''
.text
.globl {name}
.type {name},@function
{name}:
pushq %rbx
1: leaq 1b(%rip), %rbx
movabsq $_GLOBAL_OFFSET_TABLE_-1b, %r11
addq %r11, %rbx
leaq ov@tlsld(%rip), %rdi
movabsq $__tls_get_addr@pltoff, %rax
addq %rbx, %rax
call *%rax
movabsq $ov@dtpoff, %rcx
movl (%rax,%rcx), %edx
movabsq $ow@dtpoff, %rcx
addl (%rax,%rcx), %edx
movl %edx, %eax
popq %rbx
ret
.section .tdata,"awT",@progbits
.p2align 3
pad: .quad 1
ov: .long 7
ow: .long 35
.section .note.GNU-stack,"",@progbits
'''
LD64_MAIN = 'int get(void);\nint main(void) { return get(); }\n'
# (link options, via -r); -shared: the access in a library under a program.
LD64_ROWS = [(['-no-pie'], False), (['-pie'], False), (['-static'], False), (['-static-pie'], False),
             (['-no-pie'], True), (['-shared'], False)]


def ld64_rows(d, libs):
    problems = []
    for n, (options, via_r) in enumerate(LD64_ROWS):
        tag = 'ld64-%d' % n
        if options == ['-shared']:
            libdir = os.path.join(d, tag)
            os.makedirs(libdir)
            r = link('x86_64', 'tarq', ['-shared', '-Wl,-soname,libx86rules.so'],
                     [assemble(d, 'x86_64', tag, LD64.replace('{name}', 'get'))],
                     os.path.join(libdir, 'libx86rules.so'))
            if r.returncode != 0:
                problems.append('%s: library link status %d\n%s' % (tag, r.returncode, r.stderr[-1500:]))
                continue
            main_obj = os.path.join(d, tag + '-main.o')
            tt.check(clang('x86_64', '-c', tt.write_file(d, 'ld64main.c', LD64_MAIN), '-o', main_obj))
            found = linked_runs(d, tag, 'x86_64', [], [main_obj], libdir, 42, twin=False)
        else:
            obj = assemble(d, 'x86_64', tag, LD64.replace('{name}', 'main'))
            if via_r:
                obj = through_r(d, 'x86_64', obj)
            found = linked_runs(d, tag, 'x86_64', options, [obj], None, 42)
        problems += ['%s%s: %s' % (options, ' via -r' if via_r else '', p) for p in found]
    return problems


# --- Hostile inputs ---------------------------------------------------------

# Each sequence is followed by a GOT load, which a scan that stopped at the
# call would not have counted.
AFTER = {
    'x86_64': 'movq w@GOTPCREL(%rip), %rcx\nret\n.section .tbss,"awT",@nobits\nv: .long 0\n'
              '.data\n.globl w\nw: .long 0\n',
    'i386': 'movl w@GOT(%ebx), %ecx\nret\n.section .tbss,"awT",@nobits\nv: .long 0\n'
            '.data\n.globl w\nw: .long 0\n',
}
GD_SEQUENCE = {
    'x86_64': ('.text\n.globl main\nmain:\n.byte 0x66\nleaq v@tlsgd(%rip), %rdi\n.word 0x6666\nrex64\n'
               'call __tls_get_addr@PLT\nmovl (%rax), %eax\n' + AFTER['x86_64']),
    'i386': ('.text\n.globl main\nmain:\nleal v@tlsgd(,%ebx,1), %eax\ncall ___tls_get_addr@PLT\n'
             'movl (%eax), %eax\n' + AFTER['i386']),
}
LD_SEQUENCE = {
    'x86_64': ('.text\n.globl main\nmain:\nleaq v@tlsld(%rip), %rdi\ncall __tls_get_addr@PLT\n'
               'movl v@dtpoff(%rax), %eax\n' + AFTER['x86_64']),
    'i386': ('.text\n.globl main\nmain:\nleal v@tlsldm(%ebx), %eax\ncall ___tls_get_addr@PLT\n'
             'movl v@dtpoff(%eax), %eax\n' + AFTER['i386']),
}
LOCAL_REFS = {
    'x86_64': ['movl foo(%rip), %eax', 'movq foo@GOTPCREL(%rip), %rax', 'call foo', 'movl $foo, %eax'],
    'i386': ['movl foo, %eax', 'call foo', 'movl foo@GOT(%ebx), %eax'],
}
OUTPUT_KINDS = [['-static'], ['-static-pie'], ['-no-pie'], ['-pie'], ['-shared']]


def patched(src, dst, edit):
    """Copies object SRC to DST after EDIT(data, elffile) changed its bytes."""
    data = bytearray(open(src, 'rb').read())
    with open(src, 'rb') as f:
        edit(data, ELFFile(f))
    with open(dst, 'wb') as f:
        f.write(data)
    return dst


def set_call_type(new_type):
    """An edit giving the second relocation of .text (the call) NEW_TYPE."""
    def edit(data, elf):
        sec = next(s for s in elf.iter_sections() if s['sh_type'] in ('SHT_RELA', 'SHT_REL') and s.name.endswith('.text'))
        at = sec['sh_offset'] + sec['sh_entsize'] + (8 if elf.elfclass == 64 else 4)
        if elf.elfclass == 64:
            info = struct.unpack_from('<Q', data, at)[0]
            struct.pack_into('<Q', data, at, (info & ~0xffffffff) | new_type)
        else:
            info = struct.unpack_from('<I', data, at)[0]
            struct.pack_into('<I', data, at, (info & ~0xff) | new_type)
    return edit


def make_local(name):
    """An edit making global symbol NAME local (and undefined stays
    undefined): it moves to the end of the locals, relocations follow."""
    def edit(data, elf):
        c64 = elf.elfclass == 64
        symtab = elf.get_section_by_name('.symtab')
        first, size = symtab['sh_info'], symtab['sh_entsize']
        k = [s.name for s in symtab.iter_symbols()].index(name)
        a, b = symtab['sh_offset'] + first * size, symtab['sh_offset'] + k * size
        data[a:a + size], data[b:b + size] = data[b:b + size], data[a:a + size]
        data[a + (4 if c64 else 12)] &= 0x0f  # STB_LOCAL
        index = [s.name for s in elf.iter_sections()].index('.symtab')
        struct.pack_into('<I', data, elf['e_shoff'] + index * elf['e_shentsize'] + (44 if c64 else 28), first + 1)
        swap = {first: k, k: first}
        for sec in elf.iter_sections():
            if sec['sh_type'] not in ('SHT_RELA', 'SHT_REL'):
                continue
            for i in range(sec.num_relocations()):
                at = sec['sh_offset'] + i * sec['sh_entsize'] + (8 if c64 else 4)
                fmt, shift = ('<Q', 32) if c64 else ('<I', 8)
                info = struct.unpack_from(fmt, data, at)[0]
                if info >> shift in swap:
                    struct.pack_into(fmt, data, at, swap[info >> shift] << shift | (info & ((1 << shift) - 1)))
    return edit


def refused(d, tag, target, options, obj, messages, lines=None):
    """The link of OBJ ends with status 1, no output and one of MESSAGES
    (in LINES lines of tarq's, when given: the message alone)."""
    out = os.path.join(d, tag + '-out')
    r = link(target, 'tarq', options, [obj], out)
    said = [line for line in r.stderr.splitlines() if not line.startswith('clang')]
    if (r.returncode != 1 or not any(m in r.stderr for m in messages) or 'internal error' in r.stderr or
            os.path.exists(out) or (lines is not None and len(said) != lines)):
        return ['%s %s: status %d, output %s, want one of %r\n%s' % (
            tag, options, r.returncode, os.path.exists(out), messages, r.stderr[-1500:])]
    return []


def hostile_rows(d):
    problems = []
    for target in TRIPLES:
        # A type no x86 relocation has, and one whose low byte is a call's.
        types = [0x10004, 0x84] if target == 'x86_64' else [0xc4, 0x84]
        for kind, sequence in (('gd', GD_SEQUENCE), ('ld', LD_SEQUENCE)):
            obj = assemble(d, target, 'seq-%s-%s' % (kind, target), sequence[target])
            for t in types:
                bad = patched(obj, obj[:-2] + '-%x.o' % t, set_call_type(t))
                for options in OUTPUT_KINDS:
                    problems += refused(d, 'type-%s-%s-%x' % (kind, target, t), target, options, bad,
                                        ['unsupported relocation type %#x' % t, 'TLS transition from'], 1)
        for n, insn in enumerate(LOCAL_REFS[target]):
            obj = assemble(d, target, 'local-%s-%d' % (target, n), '.text\n.globl main\nmain:\n%s\nret\n' % insn)
            bad = patched(obj, obj[:-2] + '-local.o', make_local('foo'))
            for options in OUTPUT_KINDS:
                messages = ["undefined reference to `foo'"]
                if insn.startswith('movl $') and options != ['-static'] and options != ['-no-pie']:
                    messages.append("relocation R_X86_64_32 against `foo' can not be used when making")
                problems += refused(d, 'local-%s-%d' % (target, n), target, options, bad, messages)
            r = link(target, 'lld', ['-no-pie'], [bad], os.path.join(d, 'local-lld'))
            if r.returncode == 0:
                problems.append('local-%s-%d: ld.lld links it' % (target, n))
    return problems


def main():
    only = sys.argv[1:]
    tables = {'field': field_rows, 'narrow': narrow_rows, 'nocopy': nocopy_rows, 'pc64': pc64_rows,
              'ie': tls_ie_rows, 'gd': gd_rows, 'ld64': ld64_rows}
    problems = []
    with tt.tempdir() as d:
        libs = libraries(d)
        for name, rows in tables.items():
            if not only or name in only:
                problems += rows(d, libs)
        if not only or 'hostile' in only:
            problems += hostile_rows(d)
    assert not problems, '\n\n'.join(problems)
    print('x86 relocation rules ok')


main()
