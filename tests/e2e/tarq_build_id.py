#!/usr/bin/env python3
"""tarq's "--build-id" note: its size and header for every style, the sha1
and md5 ids recomputed here over the output (headers with their file
offsets zeroed, then each section's header with sh_offset zeroed and its
contents, the note's own bytes still zero; the symbol table, its strings
and the section names are tables the writer makes, not sections of the
output object, and give their headers only), fresh random bytes for uuid,
the spelled bytes of a 0x style, no note without the option, and the
warning for a style no id can be made from.  The program still runs."""
import hashlib
import os
import struct
import sys
import unittest

from elftools.elf.elffile import ELFFile

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

START = '''
.text
.globl _start
_start:
    adrp x1, value
    ldr x0, [x1, :lo12:value]
    mov x8, #93
    svc #0
.data
.balign 8
value: .quad 42
.bss
.space 64
'''

NOTE = '.note.gnu.build-id'
SHT_SYMTAB = 2
SHT_NOBITS = 8


class BuildId(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tt.tempdir()
        cls.dir = cls.tmp.name
        r, cls.obj = tt.kiv_assemble(START, cls.dir, 'start')
        assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def link(self, name, *options):
        exe = os.path.join(self.dir, name)
        r = tt.run([tt.TARQ, '-o', exe] + list(options) + [self.obj])
        self.assertEqual(r.returncode, 0, '%s: %s' % (name, r.stderr))
        return exe, r.stderr

    def note(self, exe):
        """(section type, section size, [(name, type, descriptor)]) or None."""
        with open(exe, 'rb') as f:
            elf = ELFFile(f)
            sec = elf.get_section_by_name(NOTE)
            if sec is None:
                return None
            notes = [(n['n_name'], n['n_type'], bytes.fromhex(n['n_desc'])) for n in sec.iter_notes()]
            return sec['sh_type'], sec['sh_size'], notes

    def readelf_id(self, exe):
        out = tt.check([tt.LLVM_READELF, '--notes', exe]).stdout
        ids = [l.split('Build ID:')[1].strip() for l in out.splitlines() if 'Build ID:' in l]
        self.assertEqual(len(ids), 1, out)
        return bytes.fromhex(ids[0])

    def test_note_size_and_header_per_style(self):
        # (options, descriptor size)
        rows = [(['--build-id'], 20), (['--build-id=sha1'], 20), (['--build-id=md5'], 16),
                (['--build-id=uuid'], 16), (['--build-id=0x0102'], 2), (['--build-id=0x-01:02-aBcD:'], 4),
                (['--build-id=none', '--build-id=md5'], 16)]
        for options, size in rows:
            with self.subTest(options=options):
                exe, err = self.link('size', *options)
                self.assertEqual(err, '')
                sh_type, sh_size, notes = self.note(exe)
                # The descriptor is padded to 4 bytes, as in every ELF note.
                self.assertEqual((sh_type, sh_size), ('SHT_NOTE', 16 + (size + 3) // 4 * 4))
                self.assertEqual([(n[0], n[1], len(n[2])) for n in notes], [('GNU', 'NT_GNU_BUILD_ID', size)])
                self.assertEqual(self.readelf_id(exe), notes[0][2])
                with open(exe, 'rb') as f:
                    elf = ELFFile(f)
                    data = elf.get_section_by_name(NOTE).data()
                self.assertEqual(data[16 + size:], bytes(len(data) - 16 - size))
                self.assertEqual(tt.qemu_run(exe).returncode, 42)

    def test_hex_style_bytes_are_copied(self):
        for style, want in (('0x0102', b'\x01\x02'), ('0x-01:02-aBcD:', b'\x01\x02\xab\xcd'),
                            ('0xFFee00', b'\xff\xee\x00')):
            with self.subTest(style=style):
                exe, _ = self.link('hex', '--build-id=' + style)
                self.assertEqual(self.note(exe)[2][0][2], want)

    def checksum_feed(self, exe):
        """The bytes an id of a hashing style covers, with the note's bytes
        as they were before the id was written: all zero."""
        with open(exe, 'rb') as f:
            data = bytearray(f.read())
        self.assertEqual(data[:6], b'\x7fELF\x02\x01', 'a little-endian ELF64 output')
        phoff, shoff = struct.unpack_from('<QQ', data, 0x20)
        phentsize, phnum, shentsize, shnum, shstrndx = struct.unpack_from('<HHHHH', data, 0x36)
        headers = [data[shoff + i * shentsize:shoff + (i + 1) * shentsize] for i in range(shnum)]
        name_table = struct.unpack_from('<Q', headers[shstrndx], 0x18)[0]
        ehdr = bytearray(data[:64])
        struct.pack_into('<QQ', ehdr, 0x20, 0, 0)
        feed = [bytes(ehdr), bytes(data[phoff:phoff + phnum * phentsize])]
        header_only = {shstrndx}
        for h in headers:
            if struct.unpack_from('<I', h, 4)[0] == SHT_SYMTAB:
                header_only |= {headers.index(h), struct.unpack_from('<I', h, 0x28)[0]}
        self.assertEqual(len(header_only), 3)
        notes = 0
        for index, h in enumerate(headers):
            name, sh_type = struct.unpack_from('<II', h, 0)
            offset, size = struct.unpack_from('<QQ', h, 0x18)
            end = data.index(b'\0', name_table + name)
            contents = bytes(data[offset:offset + size])
            if data[name_table + name:end] == NOTE.encode():
                contents = bytes(size)
                notes += 1
            h = bytearray(h)
            struct.pack_into('<Q', h, 0x18, 0)
            feed.append(bytes(h))
            if sh_type != SHT_NOBITS and index not in header_only:
                feed.append(contents)
        self.assertEqual(notes, 1)
        return b''.join(feed)

    def test_hashing_styles_cover_the_whole_output(self):
        for style, digest in (('sha1', hashlib.sha1), ('md5', hashlib.md5)):
            with self.subTest(style=style):
                exe, _ = self.link(style, '--build-id=' + style)
                self.assertEqual(self.readelf_id(exe), digest(self.checksum_feed(exe)).digest())

    def test_same_input_same_id_uuid_differs(self):
        a, _ = self.link('a', '--build-id=sha1')
        b, _ = self.link('b', '--build-id=sha1')
        self.assertEqual(self.readelf_id(a), self.readelf_id(b))
        a, _ = self.link('a', '--build-id=uuid')
        b, _ = self.link('b', '--build-id=uuid')
        self.assertNotEqual(self.readelf_id(a), self.readelf_id(b))

    def test_no_note_without_a_style(self):
        for options in ([], ['--build-id=none'], ['--build-id', '--build-id=none']):
            with self.subTest(options=options):
                exe, err = self.link('none', *options)
                self.assertEqual(err, '')
                self.assertIsNone(self.note(exe))

    def test_style_without_an_id_is_ignored_with_a_warning(self):
        for style in ('0x123', '0x', '0x--', '0x1-2', '0x01zz', 'SHA1', '0X01', 'foo'):
            with self.subTest(style=style):
                exe, err = self.link('bad', '--build-id=' + style)
                self.assertEqual(err, tt.TARQ + ': warning: unrecognized --build-id style ignored\n')
                self.assertIsNone(self.note(exe))
                self.assertEqual(tt.qemu_run(exe).returncode, 42)


if __name__ == '__main__':
    unittest.main()
