"""Hostile ELF input: every prefix of valid objects, and copies with each
4-byte word replaced by hostile values (sizes, offsets, counts, string
indices and section links among them), are read through the whole listing
of the test dumper in one process; each ends in a clean failure or a
listing, never in a crash (the suite runs under the sanitizers).  A
truncated file on the command line gives a message and status 1."""
import os
import struct
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')

CPP = '''
extern "C" int printf(const char *, ...);
template <class T> T twice(T x) { return x + x; }
inline int counter() { static int n; return ++n; }
__thread int tv = 3;
int use(int y) { printf("%d", twice(y) + counter() + tv); return twice<long>(y); }
'''

with tt.tempdir() as d:
    src = os.path.join(d, 'h.cc')
    with open(src, 'w') as f:
        f.write(CPP)
    objects = []
    for name, flags in [('lp64', ['--target=aarch64-linux-gnu', '-ffunction-sections', '-g', '-gz=zlib']),
                        ('be', ['--target=aarch64_be-linux-gnu', '-ffunction-sections'])]:
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '-c', '-O0', src, '-o', obj] + flags)
        objects.append(obj)
    asm = os.path.join(d, 'ilp32.s')
    with open(asm, 'w') as f:
        f.write('f: adrp x0, d\n ldr w0, [x0, :lo12:d]\n bl f\n .data\nd: .word f\n')
    obj = os.path.join(d, 'ilp32.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=aarch64-linux-gnu_ilp32', asm, '-o', obj])
    objects.append(obj)
    # An object-attribute section, parsed while the object is recognised.
    asm = os.path.join(d, 'attrs.s')
    with open(asm, 'w') as f:
        f.write('.gnu_attribute 4,1\n.gnu_attribute 5,"five"\n.gnu_attribute 32,1,"gnu"\n'
                '.gnu_attribute 300,2\n.gnu_attribute 301,"x"\nf: ret\n')
    obj = os.path.join(d, 'attrs.o')
    tt.check([tt.KIV, '-o', obj, asm])
    objects.append(obj)

    for obj in objects:
        r = tt.run([DUMP, '--hostile', obj])
        assert r.returncode == 0, (obj, r.returncode, r.stderr[-2000:])
        runs, listed = (int(x) for x in r.stdout.split()[0:3:2])
        assert runs > 1000 and 0 < listed < runs, (obj, r.stdout)

    data = open(objects[0], 'rb').read()
    cut = os.path.join(d, 'cut.o')
    with open(cut, 'wb') as f:
        f.write(data[:len(data) // 2])
    r = tt.run([DUMP, cut])
    assert r.returncode == 1 and 'olib_dump' in r.stderr, (r.returncode, r.stderr)

    # A local undefined symbol whose name lies beyond the string table, the
    # target of a relocation: each back end names it as it can and the link
    # fails with status 1.
    from elftools.elf.elffile import ELFFile
    for triple, code, options in (('aarch64-linux-gnu', 'f: bl ext\n adrp x0, ext\n', []),
                                  ('armv7a-linux-gnueabihf', 'f: bl ext\n', ['-m', 'armelf_linux_eabi']),
                                  ('x86_64-linux-gnu', 'f: movq ext, %rax\n', ['-m', 'elf_x86_64', '-shared'])):
        obj = os.path.join(d, 'badlocal.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, tt.write_file(d, 'badlocal.s', code), '-o', obj])
        copy = bytearray(open(obj, 'rb').read())
        with open(obj, 'rb') as f:
            elf = ELFFile(f)
            symtab = elf.get_section_by_name('.symtab')
            index = next(i for i, s in enumerate(symtab.iter_symbols()) if s.name == 'ext')
            assert index == symtab['sh_info'], (triple, index)
            entry = symtab['sh_offset'] + index * symtab['sh_entsize']
            header = elf['e_shoff'] + elf.get_section_index('.symtab') * elf['e_shentsize']
            wide = elf.elfclass == 64
        # The first global becomes the last local, named far past the table.
        struct.pack_into('<I', copy, entry, 0x7fff0000)
        copy[entry + (4 if wide else 12)] &= 0xf
        struct.pack_into('<I', copy, header + (44 if wide else 28), index + 1)
        with open(obj, 'wb') as f:
            f.write(copy)
        out = os.path.join(d, 'badlocal')
        r = tt.run([tt.TARQ, '-o', out] + options + [obj], errors='replace',
                   env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0'))
        assert (r.returncode == 1 and 'invalid string offset 2147418112' in r.stderr and not os.path.exists(out) and
                'Sanitizer' not in r.stderr), (triple, r.returncode, r.stderr[-2000:])
    # A section alignment that is not a power of two is refused, naming the
    # object and the section; the link writes nothing.
    obj = os.path.join(d, 'badalign.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=aarch64-linux-gnu',
              tt.write_file(d, 'badalign.s', '.globl _start\n_start: ret\n'), '-o', obj])
    copy = bytearray(open(obj, 'rb').read())
    with open(obj, 'rb') as f:
        elf = ELFFile(f)
        align_at = elf['e_shoff'] + elf.get_section_index('.text') * elf['e_shentsize'] + 48
    struct.pack_into('<Q', copy, align_at, 0x83000004)
    with open(obj, 'wb') as f:
        f.write(copy)
    out = os.path.join(d, 'badalign')
    r = tt.run([tt.TARQ, '-o', out, obj, objects[0]], errors='replace',
               env=dict(os.environ, ASAN_OPTIONS='detect_leaks=0'))
    assert (r.returncode == 1 and "badalign.o: section `.text' has alignment 0x83000004, which is not a power of two"
            in r.stderr and not os.path.exists(out)), (r.returncode, r.stderr[-2000:])
print('elf hostile ok')
