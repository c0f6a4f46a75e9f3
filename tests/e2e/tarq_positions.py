"""Source positions in tarq's messages: an undefined reference in an object
compiled by clang -g (DWARF 4 and 5) or assembled by kiv -g (DWARF 3 and 5
line tables) is reported with the function, the source file and the line,
and so is a relocation that does not fit; the file, line and function are
those ld.lld names for the same inputs.

Then whole message texts, line by line, for every kind of message that
names a source position: undefined references (as errors, as warnings, kept
output, a shared link, the limit after five in a row), multiple
definitions, relocations that do not fit (with the hint for a misaligned
load and the limit after ten), prohibited cross references, warning
symbols, demangled names and references from archive members.  A message
about a function names the object once, in an "in function" header line,
and then only file and line; the header is not repeated while the messages
stay in that function.  A position printed without a header names the
object first.

A fault that the link meets in several passes is reported once.
"""
import concurrent.futures
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []

C_SOURCE = '''extern int missing_fn(int);
int caller(int v) {
  int w = v * 3;
  return missing_fn(w) + 1;
}
void _start(void) { caller(2); }
'''

ASM_UNDEFINED = '''  .text
  .globl _start
  .type _start, %function
_start:
  mov x0, #1
  add x0, x0, #2

  bl undefined_thing
  ret
  .size _start, .-_start
'''

ASM_OVERFLOW = '''  .text
  .globl _start
  .type _start, %function
_start:
  nop
  adr x0, far_sym
  ret
  .size _start, .-_start
'''


# Sources for the whole-text rows; the line numbers in TEXT_ROWS are those
# of these lines. In many() the position without a header that says more
# references follow makes the next message print the header again.
SOURCES = {
    'u.c': """extern int missing_fn(int);
extern int other_missing(void);
int caller(int v) {
  int w = v * 3;
  w += other_missing();
  return missing_fn(w) + 1;
}
int many(void) {
  return missing_fn(1) + missing_fn(2) + missing_fn(3) + missing_fn(4) + missing_fn(5) + missing_fn(6) + missing_fn(7) +
         other_missing();
}
void _start(void) { caller(2); }
""",
    'a.c': """int counter = 3;
int dup(void) { return 1; }
void _start(void) {
  dup();
}
""",
    'b.c': """extern int counter;
int first(void) { return 0; }
int dup(void) {
  return 2;
}
int reader(void) {
  return counter;
}
""",
    'w.c': """int old_api(void) { return 5; }
static const char warn_text[] __attribute__((used, section(".gnu.warning.old_api"))) = "old_api is deprecated";
""",
    'r.c': """extern int old_api(void);
int user(void) {
  return old_api();
}
""",
    'cx.cc': """int missing(int);
namespace ns { int caller(int v) {
  return missing(v);
} }
extern "C" void _start(void) { ns::caller(1); }
""",
    'm.c': """extern int lib_missing(void);
int member_fn(void) {
  return lib_missing();
}
""",
    'mainm.c': """extern int member_fn(void);
void _start(void) { member_fn(); }
""",
    'al.c': """extern long value;
long get(void) {
  return value;
}
long sum(void) {
  long s = value;
  s += value; s += value; s += value; s += value; s += value;
  s += value; s += value; s += value; s += value; s += value;
  return s;
}
void _start(void) { get(); }
""",
}

UNDEFINED = """tarq: u.o: in function `caller':
{d}/u.c:5: {w}undefined reference to `other_missing'
tarq: {d}/u.c:6: {w}undefined reference to `missing_fn'
tarq: u.o: in function `many':
{d}/u.c:9: {w}undefined reference to `missing_fn'
tarq: {d}/u.c:9: {w}undefined reference to `missing_fn'
tarq: {d}/u.c:9: {w}undefined reference to `missing_fn'
tarq: {d}/u.c:9: {w}undefined reference to `missing_fn'
tarq: u.o:{d}/u.c:9: {w}more undefined references to `missing_fn' follow
tarq: u.o: in function `many':
{d}/u.c:10: {w}undefined reference to `other_missing'
"""

HINT = ('tarq: {d}/al.c:%d: warning: one possible cause of this error is that the symbol is being referenced in '
        'the indicated code as if it had a larger alignment than was declared where it was defined\n')
TRUNCATED = ("{d}/al.c:%d:(.text+0x%x): relocation truncated to fit: R_AARCH64_LDST64_ABS_LO12_NC against symbol "
             "`value' defined in *ABS* section in out\n")
# Twelve misaligned 8-byte loads: (line, offset) of each in al.c.
LOADS = [(3, 0x4), (6, 0x14), (7, 0x1c), (7, 0x2c), (7, 0x3c), (7, 0x4c), (7, 0x5c), (8, 0x6c), (8, 0x7c),
         (8, 0x8c), (8, 0x9c), (8, 0xac)]


def overflow_text():
    text = "al.o: in function `get':\n"
    for i, (line, offset) in enumerate(LOADS):
        if i == 1:
            text += "al.o: in function `sum':\n"
        if i < 10:
            text += TRUNCATED % (line, offset)
        elif i == 10:
            text += '{d}/al.c:%d:(.text+0x%x): additional relocation overflows omitted from the output\n' % (line, offset)
        text += HINT % line
    return text


# (row, objects to build, tarq arguments, status, standard error with {d}
# for the folder). Objects are compiled with clang -g -O0 -fno-pic in the
# folder; "libm.a" is an archive of m.o.
TEXT_ROWS = [
    ('undefined references', ['u.o'], ['u.o'], 1, UNDEFINED.replace('{w}', '')),
    ('--warn-unresolved-symbols', ['u.o'], ['--warn-unresolved-symbols', 'u.o'], 0,
     UNDEFINED.replace('{w}', 'warning: ')),
    ('--noinhibit-exec', ['u.o'], ['--noinhibit-exec', 'u.o'], 0, UNDEFINED.replace('{w}', '')),
    ('--no-undefined in a shared link', ['u.o'], ['-shared', '--no-undefined', 'u.o'], 1,
     UNDEFINED.replace('{w}', '')),
    ('multiple definition, then a cross reference in the same object', ['a.o', 'b.o'],
     ['-T', 'nocross.ld', 'a.o', 'b.o'], 1,
     "tarq: b.o: in function `dup':\n"
     "{d}/b.c:3: multiple definition of `dup'; a.o:{d}/a.c:2: first defined here\n"
     "tarq: b.o: in function `reader':\n"
     # The first instruction of reader() has line 0 in clang's table.
     "{d}/b.c:(.text+0x10): prohibited cross reference from .text to `counter' in .data\n"
     "tarq: {d}/b.c:7: prohibited cross reference from .text to `counter' in .data\n"),
    ('warning symbol', ['r.o', 'w.o'], ['r.o', 'w.o', '-e', 'user'], 0,
     "tarq: r.o: in function `user':\n{d}/r.c:3: warning: old_api is deprecated\n"),
    ('demangled names', ['cx.o'], ['cx.o'], 1,
     "tarq: cx.o: in function `ns::caller(int)':\n{d}/cx.cc:3: undefined reference to `missing(int)'\n"),
    ('--no-demangle', ['cx.o'], ['--no-demangle', 'cx.o'], 1,
     "tarq: cx.o: in function `_ZN2ns6callerEi':\n{d}/cx.cc:3: undefined reference to `_Z7missingi'\n"),
    ('archive member', ['mainm.o', 'libm.a'], ['mainm.o', 'libm.a'], 1,
     "tarq: libm.a(m.o): in function `member_fn':\n{d}/m.c:3: undefined reference to `lib_missing'\n"),
    ('misaligned loads, then the overflow limit', ['al.o'], ['--defsym', 'value=0x10001', 'al.o'], 1,
     overflow_text()),
]


def build_objects(d):
    for name, text in SOURCES.items():
        tt.write_file(d, name, text)
        obj = name.rsplit('.', 1)[0] + '.o'
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-g', '-O0', '-fno-pic', name, '-o', obj], cwd=d)
    tt.check([tt.tool('llvm-ar-14', 'llvm-ar'), 'rc', 'libm.a', 'm.o'], cwd=d)
    tt.write_file(d, 'nocross.ld', 'NOCROSSREFS(.text .data)\n')


def check_text_rows(d):
    build_objects(d)
    for row, objects, args, status, want in TEXT_ROWS:
        out = os.path.join(d, 'out')
        if os.path.exists(out):
            os.unlink(out)
        r = subprocess.run(['tarq', '-o', 'out'] + args, executable=tt.TARQ, cwd=d, capture_output=True, text=True,
                           errors='replace', env=ENV, timeout=300)
        want = want.replace('{d}', d)
        if r.returncode != status:
            fail('%s: tarq status %d, not %d\n%s' % (row, r.returncode, status, r.stderr))
        if r.stderr != want:
            fail('%s: standard error\n%s\nis not\n%s' % (row, r.stderr, want))
        if os.path.exists(out) != (status == 0):
            fail('%s: output %s' % (row, 'kept' if status else 'missing'))


def mutated(d, source, name, edit):
    """A copy NAME of the object SOURCE in D changed by EDIT(bytes, ELF file)."""
    from elftools.elf.elffile import ELFFile
    with open(os.path.join(d, source), 'rb') as f:
        data = bytearray(f.read())
        f.seek(0)
        edit(data, ELFFile(f))
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)
    return name


def first_relocation(data, elf, symbol=None, rtype=None):
    """Gives the first relocation of .text a symbol index or a type."""
    at = elf.get_section_by_name('.rela.text')['sh_offset'] + 8
    info = struct.unpack_from('<Q', data, at)[0]
    if symbol is not None:
        info = symbol << 32 | (info & 0xffffffff)
    if rtype is not None:
        info = (info & ~0xffffffff) | rtype
    struct.pack_into('<Q', data, at, info)


def local_name(data, elf):
    """Gives the first named local symbol a name beyond the string table."""
    symtab = elf.get_section_by_name('.symtab')
    for i, sym in enumerate(symtab.iter_symbols()):
        if sym.name and sym['st_info']['bind'] == 'STB_LOCAL':
            struct.pack_into('<I', data, symtab['sh_offset'] + i * symtab['sh_entsize'], 0x7fff0000)
            return
    raise AssertionError('no named local symbol')


def check_said_once(d):
    """A fault that several passes of the link meet (the scan, stub sizing,
    the final link, every sizing pass) is reported once, and a library
    message raised while another message is composed comes out on its own
    lines."""
    rows = [
        ('bad symbol index', mutated(d, 'a.o', 'badsym.o', lambda b, e: first_relocation(b, e, symbol=999)),
         [], 1, "tarq: badsym.o: bad reloc symbol index (0x3e7 >= "),
        ('unsupported relocation type', mutated(d, 'a.o', 'badtype.o', lambda b, e: first_relocation(b, e, rtype=1033)),
         [], 1, 'tarq: badtype.o: unsupported relocation type 0x409\n'),
        ('bad local name met while reporting an undefined reference', mutated(d, 'u.o', 'badname.o', local_name),
         ['-s'], 1, 'tarq: badname.o: invalid string offset 2147418112 >= '),
        ('dot moved backwards', 'a.o', ['-T', 'back.ld'], 0, "tarq: warning: dot moved backwards before `.text'\n"),
    ]
    tt.write_file(d, 'back.ld', 'SECTIONS { .data 0x20000 : AT(0x30000) { *(.data) } .text 0x18000 : { *(.text) } }\n')
    for row, obj, args, status, message in rows:
        r = subprocess.run(['tarq', '-o', 'out'] + args + [obj], executable=tt.TARQ, cwd=d, capture_output=True,
                           text=True, errors='replace', env=ENV, timeout=300)
        if r.returncode != status:
            fail('%s: tarq status %d, not %d\n%s' % (row, r.returncode, status, r.stderr))
        if r.stderr.count(message) != 1 or 'tarq: tarq:' in r.stderr or 'Sanitizer' in r.stderr:
            fail('%s: %r not said once in\n%s' % (row, message, r.stderr))
    r = subprocess.run(['tarq', '-o', 'out', '-s', 'badname.o'], executable=tt.TARQ, cwd=d, capture_output=True,
                       text=True, errors='replace', env=ENV, timeout=300)
    if "\ntarq: badname.o: in function `caller':\n" not in r.stderr:
        fail('the undefined reference is not reported whole:\n' + r.stderr)


# Objects whose functions sit in sections of their own (-ffunction-sections,
# C++ inline functions in groups): the definition a second object repeats
# lies in a section other than the first function's.
DEFINITION_SOURCES = {
    'c': ('-ffunction-sections', 'dup', {
        'd1.c': """static int helper(int x) { return x * 3; }
int first(int x) { return helper(x) + 1; }

int dup(int x)
{
  return x + 7;
}
int last(int x) { return x - 1; }
""",
        'd2.c': """int other(int x) { return x; }
int dup(int x)
{
  return x + 9;
}
int main(void) { return dup(1); }
"""}),
    'c++': ('-O0', 'use(int)', {
        'd1.cc': """inline int first_inline(int x) { return x * 3; }
inline int second_inline(int x) { return x + first_inline(x); }

int use(int x) {
  return second_inline(x) + 1;
}
""",
        'd2.cc': """inline int first_inline(int x) { return x * 3; }
int use(int x)
{
  return first_inline(x);
}
int main() { return use(1); }
"""}),
}


def check_definition_positions(d):
    """A multiple definition, reported while symbols are added, names the
    function the definition is in and the line ld.lld gives for it, in the
    repeating object and the first one (targets x C and C++ x DWARF 4 and 5
    x both orders of the objects; a thread per target)."""
    for _, _, sources in DEFINITION_SOURCES.values():
        for name, text in sources.items():
            tt.write_file(d, name, text)

    def one_target(target, emulation):
        for lang, (option, symbol, sources) in DEFINITION_SOURCES.items():
            for version in (4, 5):
                objs = []
                for name in sources:
                    obj = '%s-%s-%d.o' % (name.split('.')[0], target.split('-')[0], version)
                    tt.check([tt.CLANG, '--target=' + target, '-c', '-g', '-gdwarf-%d' % version, option, name,
                              '-o', obj], cwd=d)
                    objs.append(obj)
                for order in (objs, objs[::-1]):
                    row = '%s %s DWARF %d, %s first' % (target, lang, version, order[0])
                    r = tt.run([tt.LD_LLD, '-o', os.devnull] + order, cwd=d, errors='replace')
                    places = re.findall(r'>>> defined at (\S+?):(\d+)(?: \((\S+?):\d+\))?', r.stderr)
                    if len(places) != 2:
                        fail('%s: ld.lld names no two definitions:\n%s' % (row, r.stderr))
                        continue
                    first, again = [(os.path.join(d, m[2] or m[0]), m[1]) for m in places]
                    r = subprocess.run(['tarq', '-m', emulation, '-o', 'out-' + order[0]] + order,
                                       executable=tt.TARQ, cwd=d, capture_output=True, text=True, errors='replace',
                                       env=ENV, timeout=300)
                    want = ("tarq: %s: in function `%s':\n%s:%s: multiple definition of `%s'; "
                            "%s:%s:%s: first defined here\n" % (order[1], symbol, again[0], again[1], symbol,
                                                                 order[0], first[0], first[1]))
                    # Other messages (no entry, unwinding helpers) may follow.
                    if (r.returncode, ''.join(r.stderr.splitlines(True)[:2])) != (1, want):
                        fail('%s: tarq status %d, standard error\n%s\nnot\n%s' % (row, r.returncode, r.stderr,
                                                                                     want))

    targets = [('aarch64-linux-gnu', 'aarch64linux'), ('x86_64-linux-gnu', 'elf_x86_64'),
               ('i386-linux-gnu', 'elf_i386'), ('armv7a-linux-gnueabihf', 'armelf_linux_eabi')]
    with concurrent.futures.ThreadPoolExecutor(len(targets)) as pool:
        for done in [pool.submit(one_target, *t) for t in targets]:
            done.result()


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def tarq(*args):
    return subprocess.run([tt.TARQ] + list(args), capture_output=True, text=True, errors='replace', env=ENV,
                          timeout=300)


def lld_position(obj, *extra):
    """(file name as ld.lld gives it, line, function) of the first error."""
    r = tt.run([tt.LD_LLD, '-o', os.devnull, obj] + list(extra), errors='replace')
    m = re.search(r'>>> referenced by (\S+?):(\d+)(?: \((\S+?):\d+\))?', r.stderr)
    f = re.search(r'\(function (\w+):|>>>\s+\S+:\((\w+)\)', r.stderr)
    if not m or not f:
        raise RuntimeError('ld.lld gave no position:\n' + r.stderr)
    return m.group(3) or m.group(1), m.group(2), f.group(1) or f.group(2)


def expect(row, r, pattern):
    if r.returncode != 1:
        fail('%s: tarq status %d' % (row, r.returncode))
    if not re.search(pattern, r.stderr, re.M):
        fail('%s: %r not found in\n%s' % (row, pattern, r.stderr))
    if 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
        fail('%s: sanitizer report\n%s' % (row, r.stderr))


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'u.c', C_SOURCE)
        rows = []
        for version in (4, 5):
            obj = os.path.join(d, 'u%d.o' % version)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-g', '-gdwarf-%d' % version, '-O0', src,
                      '-o', obj])
            rows.append(('clang -gdwarf-%d' % version, obj, (), 'missing_fn'))
        for args, name in (((), 'k3'), (('--gdwarf-5',), 'k5')):
            r, obj = tt.kiv_assemble(ASM_UNDEFINED, d, name, ('-g', '--nocompress-debug-sections') + args)
            if r.returncode != 0:
                fail('kiv %s: %s' % (name, r.stderr))
                continue
            rows.append(('kiv -g %s' % ' '.join(args), obj, (), 'undefined_thing'))

        for row, obj, extra, symbol in rows:
            path, line, function = lld_position(obj, *extra)
            if not os.path.isabs(path):
                path = os.path.join(d, path)
            r = tarq('-o', os.path.join(d, 'out'), obj, *extra)
            expect(row, r, r"^(?:\S*/)?tarq: %s: in function `%s':\n%s:%s: undefined reference to `%s'$" %
                   (re.escape(obj), function, re.escape(path), line, symbol))

        r, obj = tt.kiv_assemble(ASM_OVERFLOW, d, 'ov', ('-g', '--nocompress-debug-sections'))
        if r.returncode != 0:
            fail('kiv overflow source: ' + r.stderr)
        else:
            defsym = ('--defsym', 'far_sym=0x40000000')
            path, line, function = lld_position(obj, *defsym)
            if not os.path.isabs(path):
                path = os.path.join(d, path)
            r = tarq('-o', os.path.join(d, 'out'), obj, *defsym)
            expect('relocation overflow', r,
                   r"^%s: in function `%s':\n%s:%s:\(\.text\+0x4\): relocation truncated to fit: "
                   r"R_AARCH64_ADR_PREL_LO21 against symbol `far_sym'" %
                   (re.escape(obj), function, re.escape(path), line))

        check_text_rows(d)
        check_said_once(d)
        check_definition_positions(d)

    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
