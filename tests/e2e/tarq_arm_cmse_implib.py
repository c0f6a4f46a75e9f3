"""The import library of "--out-implib": a relocatable object whose symbols
are absolute at their addresses in the linked image.  With "--cmse-implib"
it holds only the secure entry functions, at their SG veneers; without it,
every global symbol the inputs define.  llvm-readelf reads both files and
the values are compared with the image's own symbol table.

"--in-implib" gives the library of a previous link: its veneers keep their
addresses (non-secure code built against it stays valid) and new ones
follow them.  Relinks with entry functions added, reordered and removed
are checked with llvm-nm on the new library and llvm-readelf on the image;
import libraries crafted with llvm-mc bring each message of the step, and
a failed link leaves neither output nor import library behind."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

SECURE = '''
int __attribute__((cmse_nonsecure_entry)) entry_one(int x) { return x + 1; }
int __attribute__((cmse_nonsecure_entry)) entry_two(int x) { return x * 2; }
int helper(int x) { return entry_one(x) + 3; }
int counter = 4;
'''
PLAIN = 'int helper(int x) { return x + 3; }\n'
SCRIPT = '''ENTRY(helper)
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .gnu.sgstubs ALIGN(32) : { *(.gnu.sgstubs*) . = .; }
  .data : { *(.data .data.*) }
  marker = .;
}
'''
# The veneers at a fixed address, as secure images place them: a relink
# that grows .text keeps them where they were.
STABLE_SCRIPT = '''ENTRY(helper)
SECTIONS {
  . = 0x10000;
  .text : { *(.text .text.*) }
  .gnu.sgstubs 0x20000 : { *(.gnu.sgstubs*) . = .; }
  .data : { *(.data .data.*) }
}
'''
BASE = 0x20000
# The next link of SECURE: two entry functions added (entry_zero sorts
# first by name), the old ones defined in another order.
GROWN = '''
int __attribute__((cmse_nonsecure_entry)) entry_zero(int x) { return x; }
int __attribute__((cmse_nonsecure_entry)) entry_two(int x) { return x * 2; }
int __attribute__((cmse_nonsecure_entry)) entry_three(int x) { return x - 3; }
int __attribute__((cmse_nonsecure_entry)) entry_one(int x) { return x + 1; }
int helper(int x) { return entry_one(x) + 3; }
'''
# entry_one is gone, entry_new came.
SHRUNK = '''
int __attribute__((cmse_nonsecure_entry)) entry_new(int x) { return x + 7; }
int __attribute__((cmse_nonsecure_entry)) entry_two(int x) { return x * 2; }
int helper(int x) { return entry_two(x) + 3; }
'''
ENTRIES = ['entry_one', 'entry_two']
GLOBALS = ['helper', 'counter', 'entry_one', 'entry_two', '__acle_se_entry_one', '__acle_se_entry_two']


def llvm_readelf_symbols(path):
    """{name: (value, size, type, bind, section index)} of llvm-readelf -s."""
    out = tt.check([tt.LLVM_READELF, '-sW', path]).stdout
    return {m.group(6): (int(m.group(1), 16), int(m.group(2)), m.group(3), m.group(4), m.group(5))
            for m in re.finditer(r'^\s*\d+:\s+([0-9a-f]+)\s+(\d+)\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s+(\S*)$', out, re.M)}


def file_type(path):
    m = re.search(r'^\s*Type:\s+(\w+)', tt.check([tt.LLVM_READELF, '-hW', path]).stdout, re.M)
    return m.group(1) if m else None


failures = []


def expect(cond, row, what):
    if not cond: failures.append('%s: %s' % (row, what))


def compile_c(d, name, text):
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=arm-none-eabi', '-mcpu=cortex-m33', '-mcmse', '-O2', '-c',
              tt.write_file(d, name + '.c', text), '-o', obj])
    return obj


with tt.tempdir() as d:
    script = tt.write_file(d, 'secure.ld', SCRIPT)
    secure = compile_c(d, 'secure', SECURE)
    plain = compile_c(d, 'plain', PLAIN)
    image = os.path.join(d, 'image')
    implib = os.path.join(d, 'implib.o')

    # row, extra options, object, the symbols the import library holds
    # (None: the link fails with the message)
    CASES = [
        ('secure gateway import library', ['--cmse-implib'], secure, ENTRIES, None),
        ('every global symbol', [], secure, GLOBALS, None),
        ('no entry function', ['--cmse-implib'], plain, None, 'implib.o: no symbol found for import library'),
    ]
    for row, extra, obj, want, message in CASES:
        if os.path.exists(implib): os.unlink(implib)
        r = tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', image, '--out-implib=' + implib] + extra + [obj])
        if want is None:
            expect(r.returncode == 1 and message in r.stderr and
                   'implib.o: failed to generate import library' in r.stderr, row,
                   'status %d, %r' % (r.returncode, r.stderr))
            continue
        expect(r.returncode == 0 and r.stderr == '', row, 'status %d, %r' % (r.returncode, r.stderr))
        if r.returncode != 0: continue
        expect(file_type(implib) == 'REL', row, 'import library type %s' % file_type(implib))
        in_image = llvm_readelf_symbols(image)
        got = llvm_readelf_symbols(implib)
        got.pop('', None)
        expect(sorted(got) == sorted(want), row, 'symbols %s' % sorted(got))
        for name in want:
            value, size, kind, bind, shndx = got.get(name) or (0, 0, '', '', '')
            ivalue, isize, ikind, ibind, _ = in_image.get(name) or (None, 0, '', '', '')
            expect((value, size, kind, bind, shndx) == (ivalue, isize, ikind, ibind, 'ABS'), row + ' ' + name,
                   'import library %s, image %s' % (got.get(name), in_image.get(name)))

    # The veneers are where the import library says.
    r = tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', image, '--cmse-implib', '--out-implib=' + implib,
                secure])
    if r.returncode == 0:
        stubs = re.search(r'\.gnu\.sgstubs\s+\S+\s+([0-9a-f]+)\s+[0-9a-f]+\s+([0-9a-f]+)',
                          tt.check([tt.LLVM_READELF, '-SW', image]).stdout)
        base, size = (int(stubs.group(1), 16), int(stubs.group(2), 16)) if stubs else (0, 0)
        got = sorted(v[0] & ~1 for n, v in llvm_readelf_symbols(implib).items() if n)
        expect(got == [base, base + 8], 'veneer addresses', '%s in .gnu.sgstubs at %#x' % (got, base))

    r = tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', image,
                '--out-implib=' + os.path.join(d, 'missing', 'implib.o'), secure])
    expect(r.returncode == 1 and "missing/implib.o: can't open for writing" in r.stderr, 'unwritable import library',
           'status %d, %r' % (r.returncode, r.stderr))

def nm_symbols(path):
    """{name: (address, type letter)} of llvm-nm."""
    out = tt.check([tt.LLVM_NM, path]).stdout
    return {p[2]: (int(p[0], 16), p[1]) for p in (l.split() for l in out.splitlines()) if len(p) == 3}


def veneer_bytes(path):
    """The contents of the image's .gnu.sgstubs (llvm-readelf -x)."""
    out = tt.check([tt.LLVM_READELF, '-x', '.gnu.sgstubs', path]).stdout
    return b''.join(bytes.fromhex(''.join(m.group(1).split()))
                    for m in re.finditer(r'^\s*0x[0-9a-f]+ ((?:[0-9a-f]{1,8} ){1,4})', out, re.M))


def entry_asm(entries):
    """An import library listing `entries` (name, address, size, binding,
    type), assembled by llvm-mc: absolute symbols as tarq writes them."""
    lines = []
    for name, address, size, bind, kind in entries:
        lines += ['.%s %s' % (bind, name), '.type %s, %%%s' % (name, kind), '%s = %#x' % (name, address),
                  '.size %s, %d' % (name, size)]
    return '\n'.join(lines) + '\n'


def craft(d, name, entries):
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-triple=thumbv8m.main-none-eabi', '-filetype=obj',
              tt.write_file(d, name + '.s', entry_asm(entries)), '-o', obj])
    return obj


with tt.tempdir() as d:
    script = tt.write_file(d, 'stable.ld', STABLE_SCRIPT)
    first = compile_c(d, 'first', SECURE)
    grown = compile_c(d, 'grown', GROWN)
    shrunk = compile_c(d, 'shrunk', SHRUNK)

    def link(name, obj, options):
        out = os.path.join(d, name)
        if os.path.exists(out): os.unlink(out)
        return tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', out, '--cmse-implib'] + options + [obj]), out

    r, image1 = link('image1', first, ['--out-implib=' + os.path.join(d, 'lib1.o')])
    expect(r.returncode == 0 and r.stderr == '', 'first link', 'status %d, %r' % (r.returncode, r.stderr))
    lib1 = os.path.join(d, 'lib1.o')
    old = nm_symbols(lib1) if r.returncode == 0 else {}
    expect({n: a for n, (a, _) in old.items()} == {'entry_one': BASE | 1, 'entry_two': BASE + 8 | 1},
           'first link', 'import library %s' % old)

    # row, object, options, {entry function: veneer offset} in the image
    # and in the new import library, messages (exact, in order)
    RELINKS = [
        ('added and reordered', grown, ['--out-implib=' + os.path.join(d, 'lib2.o')],
         {'entry_one': 0, 'entry_two': 8, 'entry_three': 16, 'entry_zero': 24}, []),
        ('added without an output import library', grown, [],
         {'entry_one': 0, 'entry_two': 8, 'entry_three': 16, 'entry_zero': 24},
         ['new entry function(s) introduced but no output import library specified:', '  entry_three',
          '  entry_zero']),
        # entry_one's slot stays, empty, for its old callers to fault in.
        ('removed', shrunk, ['--out-implib=' + os.path.join(d, 'lib2.o')], {'entry_two': 8, 'entry_new': 16},
         ["entry function `entry_one' disappeared from secure code"]),
    ]
    for row, obj, options, want, messages in RELINKS:
        lib2 = os.path.join(d, 'lib2.o')
        if os.path.exists(lib2): os.unlink(lib2)
        r, image = link('image2', obj, ['--in-implib=' + lib1] + options)
        lines = [re.sub(r'^\S*tarq: ', '', l) for l in r.stderr.splitlines()]
        expect(r.returncode == 0 and lines == messages, row, 'status %d, %r' % (r.returncode, r.stderr))
        if r.returncode != 0: continue
        in_image = llvm_readelf_symbols(image)
        got = {n: v[0] - (BASE | 1) for n, v in in_image.items() if n in want}
        expect(got == want, row, 'veneers in the image at %s' % got)
        for name in want:
            expect(in_image[name][1:4] == (8, 'FUNC', 'GLOBAL'), row + ' ' + name, 'symbol %s' % (in_image[name],))
        if options:
            got = {n: a - (BASE | 1) for n, (a, _) in nm_symbols(lib2).items()}
            expect(got == want, row, 'veneers in the import library at %s' % got)
        contents = veneer_bytes(image)
        expect(len(contents) % 32 == 0 and len(contents) >= 8 + max(want.values()), row,
               '.gnu.sgstubs of %d bytes' % len(contents))
        for name, offset in want.items():
            expect(contents[offset:offset + 4] == bytes.fromhex('7fe97fe9'), row + ' ' + name,
                   'veneer starts %s' % contents[offset:offset + 4].hex())
        if 'entry_one' not in want:
            expect(contents[0:8] == bytes(8), row, 'the vanished veneer holds %s' % contents[0:8].hex())
            expect('entry_one' not in in_image, row, 'the vanished function has a symbol')

    thumb = lambda offset: (BASE + offset) | 1
    LISTED = [('entry_one', thumb(0), 8, 'globl', 'function'), ('entry_two', thumb(8), 8, 'globl', 'function')]

    def listed(**change):
        """LISTED with entry_one's fields changed."""
        one = dict(zip(('name', 'address', 'size', 'bind', 'kind'), LISTED[0]), **change)
        return [tuple(one.values())] + LISTED[1:]

    START = "start address of `.gnu.sgstubs' is different from previous link"
    # row, import library entries (None: a file that is not an object),
    # options, status, messages the link prints
    CRAFTED = [
        ('weak entry in the library', listed(bind='weak'), [], 0,
         ["crafted.o: visibility of symbol `entry_one' has changed"]),
        ('without --cmse-implib', LISTED, ['no-cmse'], 1,
         ['crafted.o: --in-implib only supported for Secure Gateway import libraries']),
        ('data symbol', listed(kind='object'), [], 1,
         ["crafted.o: invalid import library entry: `entry_one'; symbol should be absolute, global and refer to "
          "Thumb functions", START]),
        ('ARM function', listed(address=BASE), [], 1,
         ["crafted.o: invalid import library entry: `entry_one'; symbol should be absolute, global and refer to "
          "Thumb functions", START]),
        ('local symbol', listed(bind='local'), [], 1,
         ["crafted.o: invalid import library entry: `entry_one'; symbol should be absolute, global and refer to "
          "Thumb functions", START]),
        ('not an entry function', LISTED + [('helper', thumb(16), 8, 'globl', 'function')], [], 1,
         ["`helper' refers to a non entry function"]),
        ('wrong size', listed(size=4), [], 1, ["crafted.o: incorrect size for symbol `entry_one'", START]),
        ('offset not a multiple of 8', listed(address=thumb(4)), [], 1,
         ["offset of veneer for entry function `entry_one' not a multiple of its size", START]),
        ('below the veneer section', listed(address=(BASE - 16) | 1), [], 1, [START]),
        ('moved veneers', [('entry_one', thumb(32), 8, 'globl', 'function'),
                           ('entry_two', thumb(40), 8, 'globl', 'function')], [], 1, [START]),
        ('no symbols', [], [], 1, [START]),
        ('not an object', None, [], 1, ["crafted.o: not a relocatable file: "]),
        ('missing file', 'missing', [], 1, ["missing.o: can't open: "]),
    ]
    out_lib = os.path.join(d, 'out-implib.o')
    for row, entries, options, status, messages in CRAFTED:
        lib = os.path.join(d, 'crafted.o')
        if entries is None: tt.write_file(d, 'crafted.o', 'not an object\n')
        elif entries == 'missing': lib = os.path.join(d, 'missing.o')
        else: lib = craft(d, 'crafted', entries)
        # A failed link removes the import library it had opened.
        tt.write_file(d, 'out-implib.o', 'an old import library\n')
        opts = ['--in-implib=' + lib, '--out-implib=' + out_lib]
        out = os.path.join(d, 'image3')
        if os.path.exists(out): os.unlink(out)
        cmd = [tt.TARQ, '-m', 'armelf', '-T', script, '-o', out] + opts + [first]
        if 'no-cmse' not in options: cmd.insert(1, '--cmse-implib')
        r = tt.run(cmd)
        lines = [re.sub(r'^\S*tarq: ', '', l) for l in r.stderr.splitlines()]
        found = [m for m in messages if any(m in l for l in lines)]
        expect(r.returncode == status and found == messages, row, 'status %d, %r' % (r.returncode, r.stderr))
        if status == 0 and r.returncode == 0:
            expect(len(lines) == len(messages), row, 'messages %r' % r.stderr)
            expect(nm_symbols(out_lib).get('entry_one', (0,))[0] == thumb(0), row, 'entry_one moved')
        elif status != 0:
            expect(not os.path.exists(out), row, 'the output was left behind')
            # A link that stops while opening its inputs has not touched
            # the import library of the previous link yet.
            opened = entries not in (None, 'missing')
            expect(os.path.exists(out_lib) != opened, row,
                   'the import library was %s' % ('left behind' if opened else 'removed'))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm cmse import library ok')
