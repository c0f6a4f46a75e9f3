#!/usr/bin/env python3
"""Faults the object-file library reports while tarq links end the link:
status 1, the input and section named, no output file, whatever path met
the fault and whatever the caller made of the result.

- A symbol whose name lies past the string table (a section symbol that a
  relocation uses, or a local object symbol), for AArch64 and x86-64, in
  every output kind, with and without -x.
- A mergeable .debug_str marked compressed whose contents do not
  decompress (a corrupt zlib stream, an uncompressed size too large or too
  small), in an object whose ordinary mergeable strings were registered
  for merging before it; the same object with good contents links and
  keeps every string."""
import os
import struct
import sys
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

BAD_NAME = 0x7fff0000
KINDS = [[], ['-shared'], ['-pie'], ['-r']]

NAMED = r'''
static int local_var = 5;
int *get(void) { return &local_var; }
void _start(void) { for (;;); }
'''

# .debug_str comes after the ordinary mergeable strings, so that it is the
# second section the merger is given.
MERGED = '''
  .section .rodata.str1.1,"aMS",@progbits,1
s1: .asciz "hello merged world"
  .text
  .globl _start
_start:
  adrp x0, s1
  add x0, x0, :lo12:s1
  ret
  .section .debug_str,"MS",@progbits,1
  .byte %s
'''
STRINGS = b''.join(b'debug string number %d\0' % i for i in range(40))


def read_bytes(path):
    with open(path, 'rb') as f:
        return bytearray(f.read())


def elf_file(path):
    from elftools.elf.elffile import ELFFile
    return ELFFile(open(path, 'rb'))


def bad_name_copy(obj, out, which):
    """A copy of OBJ whose symbol WHICH ('section': the section symbol of
    .data; else the symbol of that name) is named past .strtab."""
    data = read_bytes(obj)
    elf = elf_file(obj)
    symtab = elf.get_section_by_name('.symtab')
    for i, sym in enumerate(symtab.iter_symbols()):
        if which == 'section':
            hit = sym['st_info']['type'] == 'STT_SECTION' and elf.get_section(sym['st_shndx']).name == '.data'
        else:
            hit = sym.name == which
        if hit:
            struct.pack_into('<I', data, symtab['sh_offset'] + i * symtab['sh_entsize'], BAD_NAME)
            break
    else:
        raise AssertionError('no symbol %s in %s' % (which, obj))
    elf.stream.close()
    with open(out, 'wb') as f:
        f.write(data)
    return out


def compressed_strings(d, kind):
    """An object with .rodata.str1.1 and a SHF_COMPRESSED .debug_str whose
    contents are good or broken as KIND says."""
    z = bytearray(zlib.compress(STRINGS))
    size = len(STRINGS)
    if kind == 'corrupt zlib stream':
        for i in range(6, 14):
            z[i] ^= 0x5a
    elif kind == 'ch_size too large':
        size += 100
    elif kind == 'ch_size too small':
        size -= 10
    header = struct.pack('<IIQQ', 1, 0, size, 1)  # ELFCOMPRESS_ZLIB, ch_size, ch_addralign
    name = 'z-' + kind.replace(' ', '-')
    src = tt.write_file(d, name + '.s', MERGED % ','.join(str(b) for b in header + bytes(z)))
    obj = os.path.join(d, name + '.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
    data = read_bytes(obj)
    elf = elf_file(obj)
    index = elf.get_section_index('.debug_str')
    flags = elf['e_shoff'] + index * elf['e_shentsize'] + 8
    elf.stream.close()
    struct.pack_into('<Q', data, flags, struct.unpack_from('<Q', data, flags)[0] | 0x800)  # SHF_COMPRESSED
    with open(obj, 'wb') as f:
        f.write(data)
    return obj


class LibraryErrors(unittest.TestCase):
    def refused(self, args, out, message):
        if os.path.exists(out):
            os.unlink(out)
        r = tt.run([tt.TARQ] + args + ['-o', out], errors='replace')
        tt.assert_ends_cleanly(self, r, args)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(message, r.stderr)
        self.assertNotIn('internal error', r.stderr)
        self.assertFalse(os.path.exists(out), 'an output was left')

    def test_symbol_named_past_the_string_table(self):
        with tt.tempdir() as d:
            src = tt.write_file(d, 'named.c', NAMED)
            for target, triple, emulation in (('aarch64', 'aarch64-linux-gnu', []),
                                              ('x86-64', 'x86_64-linux-gnu', ['-m', 'elf_x86_64'])):
                obj = os.path.join(d, target + '.o')
                tt.check([tt.CLANG, '--target=' + triple, '-O1', '-fPIC', '-c', src, '-o', obj])
                for which in ('section', 'local_var'):
                    bad = bad_name_copy(obj, os.path.join(d, '%s-%s.o' % (target, which)), which)
                    for kind in KINDS:
                        for strip in ([], ['-x']):
                            with self.subTest(target=target, symbol=which, kind=kind, strip=strip):
                                self.refused(emulation + kind + strip + [bad], os.path.join(d, 'out'),
                                             '%s: invalid string offset %d >= ' % (os.path.basename(bad), BAD_NAME))

    def test_compressed_mergeable_strings_that_do_not_decompress(self):
        with tt.tempdir() as d:
            good = compressed_strings(d, 'good')
            for kind in KINDS:
                with self.subTest(contents='good', kind=kind):
                    out = os.path.join(d, 'good.out')
                    r = tt.run([tt.TARQ] + kind + [good, '-o', out])
                    self.assertEqual(r.returncode, 0, r.stderr)
                    elf = elf_file(out)
                    kept = elf.get_section_by_name('.debug_str').data()  # decompressed when compressed
                    elf.stream.close()
                    self.assertEqual(set(kept.split(b'\0')), set(STRINGS.split(b'\0')))
            for broken in ('corrupt zlib stream', 'ch_size too large', 'ch_size too small'):
                obj = compressed_strings(d, broken)
                for kind in KINDS:
                    with self.subTest(contents=broken, kind=kind):
                        self.refused(kind + [obj], os.path.join(d, 'out'),
                                     '%s: unable to decompress section .debug_str' % os.path.basename(obj))


if __name__ == '__main__':
    unittest.main()
