"""The import library of "--out-implib": a relocatable object whose symbols
are absolute at their addresses in the linked image.  With "--cmse-implib"
it holds only the secure entry functions, at their SG veneers; without it,
every global symbol the inputs define.  llvm-readelf reads both files and
the values are compared with the image's own symbol table."""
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
ENTRIES = ['entry_one', 'entry_two']
GLOBALS = ['helper', 'counter', 'entry_one', 'entry_two', '__acle_se_entry_one', '__acle_se_entry_two']


def readelf_symbols(path):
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
        in_image = readelf_symbols(image)
        got = readelf_symbols(implib)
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
        got = sorted(v[0] & ~1 for n, v in readelf_symbols(implib).items() if n)
        expect(got == [base, base + 8], 'veneer addresses', '%s in .gnu.sgstubs at %#x' % (got, base))

    r = tt.run([tt.TARQ, '-m', 'armelf', '-T', script, '-o', image,
                '--out-implib=' + os.path.join(d, 'missing', 'implib.o'), secure])
    expect(r.returncode == 1 and "missing/implib.o: can't open for writing" in r.stderr, 'unwritable import library',
           'status %d, %r' % (r.returncode, r.stderr))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm cmse import library ok')
