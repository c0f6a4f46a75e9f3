"""Hostile ARM input: ARM and Thumb objects of both byte orders (with EABI
attribute sections, unwind tables and instruction relocations) are read
through the whole test dumper listing in every prefix and with each word
replaced by hostile values; and tarq links copies whose relocation entries
and attribute lengths are overwritten.  Each ends in a listing, a link or a
clean failure with status 1, never a crash (the suite runs under the
sanitizers)."""
import os
import random
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')
C = r'''
extern int ext(int);
int g[2] = {1, 2};
__thread int tv;
int f(int x) { if (x > 3) return ext(x) + g[1]; return tv + x; }
'''
ASM = '''
    .syntax unified
    .text
    .arm
    .globl a
a:  bl t
    b t
    movw r0, #:lower16:g
    movt r0, #:upper16:g
    .thumb
    .thumb_func
t:  bl a
    b.w a
    beq.w a
    movw r0, #:lower16:g
    .data
g:  .word a
    .word t - .
    .word a(PREL31)
'''

failures = []
with tt.tempdir() as d:
    src = tt.write_file(d, 'h.c', C)
    objects = []
    for name, flags in (('arm', ['--target=armv7a-linux-gnueabihf', '-marm']),
                        ('thumb', ['--target=armv7a-linux-gnueabihf', '-mthumb', '-ffunction-sections']),
                        ('be', ['--target=armebv7a-linux-gnueabihf'])):
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '-c', '-O1', src, '-o', obj] + flags)
        objects.append(obj)
    obj = os.path.join(d, 'relocs.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=armv7a-linux-gnueabihf', tt.write_file(d, 'r.s', ASM), '-o', obj])
    objects.append(obj)

    for obj in objects:
        r = tt.run([DUMP, '--hostile', obj])
        if r.returncode != 0:
            failures.append('%s: dumper status %d %s' % (obj, r.returncode, r.stderr[-1500:]))
            continue
        runs, listed = (int(x) for x in r.stdout.split()[0:3:2])
        if not (runs > 1000 and 0 < listed < runs):
            failures.append('%s: %s' % (obj, r.stdout))

    # Links of copies whose words are overwritten: relocation entries,
    # symbols and attribute lengths among them (a fixed seed keeps the runs
    # the same from one test to the next).
    rng = random.Random(25)
    data = open(objects[3], 'rb').read()
    hostile = [0, 1, 0xffffffff, 0x7fffffff, 0x80000000, 0xff, 0xfff0, len(data), len(data) - 3]
    env = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
    for i in range(60):
        copy = bytearray(data)
        at = rng.randrange(52, len(data) - 4) & ~3
        copy[at:at + 4] = struct.pack('<I', rng.choice(hostile))
        path = os.path.join(d, 'hostile.o')
        with open(path, 'wb') as f:
            f.write(copy)
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'a', '--unresolved-symbols=ignore-all',
                    '-o', os.path.join(d, 'hostile'), path], timeout=60, errors='replace', env=env)
        if r.returncode not in (0, 1) or 'ERROR: AddressSanitizer' in r.stderr or 'runtime error' in r.stderr:
            failures.append('word %#x at %#x: status %d %s' % (struct.unpack('<I', copy[at:at + 4])[0], at,
                                                              r.returncode, r.stderr[-1500:]))

    # A mapping symbol whose name lies beyond the string table: the mapping
    # reader says so and the link fails, also when -x leaves the local
    # names alone otherwise.
    from elftools.elf.elffile import ELFFile
    with open(objects[0], 'rb') as f:
        symtab = ELFFile(f).get_section_by_name('.symtab')
        index = next(i for i, s in enumerate(symtab.iter_symbols()) if s.name.startswith('$a'))
        name_at = symtab['sh_offset'] + index * symtab['sh_entsize']
    with open(objects[0], 'rb') as f:
        copy = bytearray(f.read())
    struct.pack_into('<I', copy, name_at, 0x7fff0000)
    path = os.path.join(d, 'badname.o')
    with open(path, 'wb') as f:
        f.write(copy)
    for options in (['-x'], ['--emit-relocs', '-x'], []):
        out = os.path.join(d, 'badname')
        if os.path.exists(out):
            os.unlink(out)
        r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '-e', 'f', '--unresolved-symbols=ignore-all', '-o', out] +
                   options + [path],
                   timeout=60, errors='replace', env=env)
        if (r.returncode != 1 or 'invalid string offset 2147418112' not in r.stderr or os.path.exists(out) or
                'Sanitizer' in r.stderr):
            failures.append('mapping symbol name %s: status %d %s' % (options, r.returncode, r.stderr[-1500:]))

if failures:
    print('\n'.join(failures[:10]))
    sys.exit(1)
print('arm hostile ok')
