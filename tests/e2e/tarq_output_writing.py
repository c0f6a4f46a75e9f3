#!/usr/bin/env python3
"""How tarq writes its output: the symbol table goes out in blocks of
symbols as they come and takes its names when they are final, so tables of
many blocks, of one symbol short of or past a block, must hold every symbol
once at its place; the names and offsets from _start are compared with an
ld.lld twin's (llvm-nm), and the file ends where its last section, segment
or header table ends: nothing is written past them.  An output that cannot
be read back (a device) keeps its symbols in memory instead; one that
cannot be written (a full device) fails the link, naming the file."""
import os
import struct
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile


def many_symbols(count):
    """A program with COUNT functions, the odd ones local, each four bytes."""
    lines = ['.text', '.globl _start', '.type _start, %function', '_start:', '    mov x0, #0',
             '    mov x8, #93', '    svc #0']
    for i in range(count):
        if i % 2 == 0:
            lines.append('.globl g%d' % i)
        lines += ['.type g%d, %%function' % i, 'g%d:' % i, '    ret']
    return '\n'.join(lines + ['.section .note.GNU-stack,"",%progbits', ''])


def from_start(path):
    """[(name, offset from _start)] of PATH's symbols, by name."""
    syms = tt.symbol_list(path)
    start = [a for n, a in syms if n == '_start']
    assert len(start) == 1, '%s: %d symbols _start' % (path, len(start))
    return sorted((n, a - start[0]) for n, a in syms if n.startswith('g') or n == '_start')


def written_end(path):
    """The end of the last header table, section with contents or segment
    of the ELF64 file PATH."""
    data = open(path, 'rb').read()
    phoff, shoff = struct.unpack_from('<QQ', data, 0x20)
    phentsize, phnum, shentsize, shnum = struct.unpack_from('<HHHH', data, 0x36)
    end = max(0x40, phoff + phentsize * phnum, shoff + shentsize * shnum)
    for i in range(phnum):
        offset, filesz = struct.unpack_from('<Q16xQ', data, phoff + i * phentsize + 8)
        end = max(end, offset + filesz)
    for i in range(shnum):
        kind, = struct.unpack_from('<I', data, shoff + i * shentsize + 4)
        offset, size = struct.unpack_from('<QQ', data, shoff + i * shentsize + 24)
        if kind != 8:  # SHT_NOBITS
            end = max(end, offset + size)
    return end


class SymbolTableBlocks(unittest.TestCase):
    def test_counts_around_blocks(self):
        d = tt.tempdir()
        # The output table also holds the null, section and file symbols:
        # the counts land on both sides of one and of several blocks.
        for count in (1, 2030, 2040, 2046, 2050, 4090, 4100, 6200):
            with self.subTest(count=count):
                src = tt.write_file(d.name, 'm%d.s' % count, many_symbols(count))
                obj = os.path.join(d.name, 'm%d.o' % count)
                tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', src, '-o', obj])
                ours, twin = os.path.join(d.name, 'm%d' % count), os.path.join(d.name, 'm%d.lld' % count)
                tt.check([tt.TARQ, '-static', '-o', ours, obj])
                tt.check([tt.LD_LLD, '-static', '-o', twin, obj])
                got, want = from_start(ours), from_start(twin)
                self.assertEqual(len(want), count + 1, 'count %d: the twin lost symbols' % count)
                self.assertEqual(got, want, 'count %d' % count)
                self.assertEqual(os.path.getsize(ours), written_end(ours), 'count %d: bytes past the end' % count)
                done = tt.run([tt.TARQ, '-static', '-o', os.devnull, obj])
                self.assertEqual((done.returncode, done.stderr), (0, ''), 'count %d: link to a device' % count)

    def test_full_device(self):
        # Writing the output fails when it is closed (a full disk): the
        # link says so, naming the file, and ends with status 1.
        self.assertTrue(os.path.exists('/dev/full'), 'this test needs /dev/full')
        with tt.tempdir() as d:
            src = tt.write_file(d, 'm.s', many_symbols(10))
            obj = os.path.join(d, 'm.o')
            tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', src, '-o', obj])
            for options in ([], ['-r']):
                with self.subTest(options=options):
                    r = tt.run([tt.TARQ, '-o', '/dev/full', obj] + options, errors='replace')
                    self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                    self.assertRegex(r.stderr, r'^\S*tarq: /dev/full: final close failed: ')
                    self.assertNotRegex(r.stderr, r'Sanitizer|runtime error')
            # The map and the dependency file on a full device fail the link
            # too: a truncated file must not pass for a whole one.
            for option, what in (('-Map=/dev/full', 'map'), ('--dependency-file=/dev/full', 'dependency')):
                with self.subTest(option=option):
                    r = tt.run([tt.TARQ, '-o', os.path.join(d, 'm.out'), obj, option], errors='replace')
                    self.assertEqual(r.returncode, 1, r.stderr[-2000:])
                    self.assertRegex(r.stderr, r'^\S*tarq: error writing %s file /dev/full: ' % what)
                    self.assertNotRegex(r.stderr, r'Sanitizer|runtime error')

    def test_every_written_file(self):
        # Each file the link writes, where it cannot be written (a missing
        # directory, a full device, the file-size limit with its signal
        # ignored, standard output on a full device): the link says so and
        # ends with status 1, never 0. Rows: (name, options, how, message).
        self.assertTrue(os.path.exists('/dev/full'), 'this test needs /dev/full')
        import resource
        import signal

        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        rows = [('output in a missing directory', ['-o', 'no/dir/out'], None, r'cannot open output file no/dir/out: '),
                ('map in a missing directory', ['-Map=no/dir/m'], None, r'cannot open map file no/dir/m: '),
                ('dependency file in a missing directory', ['--dependency-file=no/dir/d'], None,
                 r'cannot open dependency file no/dir/d: '),
                ('output under the file limit', ['-o', 'big'], 'limit', r'big: final close failed: File too large'),
                ('map under the file limit', ['-Map=m'], 'limit', r'error writing map file m: File too large'),
                ('map on standard output', ['-Map=-'], 'stdout', r'error writing standard output: '),
                ('printed map', ['-M'], 'stdout', r'error writing standard output: '),
                ('cross reference table', ['--cref'], 'stdout', r'error writing standard output: '),
                ('version', ['--version'], 'stdout', r'error writing standard output: '),
                ('copy with .exe', ['--force-exe-suffix'], 'exe', r"error (writing|closing) file `out.exe'")]
        with tt.tempdir() as d:
            # More symbols than the limit's bytes of map.
            src = tt.write_file(d, 'm.s', many_symbols(400))
            tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', src, '-o', os.path.join(d, 'm.o')])
            os.symlink('/dev/full', os.path.join(d, 'out.exe'))
            for name, options, how, message in rows:
                with self.subTest(name):
                    cmd = [tt.TARQ, '-o', 'out', 'm.o'] + options
                    if how == 'stdout':
                        with open('/dev/full', 'w') as full:
                            r = tt.run(cmd, cwd=d, capture_output=False, stdout=full, stderr=subprocess.PIPE,
                                       errors='replace')
                    else:
                        r = tt.run(cmd, cwd=d, errors='replace', preexec_fn=limited if how == 'limit' else None)
                    self.assertEqual(r.returncode, 1, '%s: %s' % (name, r.stderr[-2000:]))
                    self.assertRegex(r.stderr, r'^\S*tarq: ' + message, name)
                    self.assertNotRegex(r.stderr, r'Sanitizer|runtime error', name)



# Spare dynamic tags: the terminator and the spares are all null entries
# after the last tag, made in one step (one by one, each copying the table
# so far, they cost the square of their number: this many exhausted the
# memory bound). Rows: (target, triple, emulation, entry size).
SPARE_TAGS = 200000
SPARE_TAG_TARGETS = [('x86-64', 'x86_64-linux-gnu', 'elf_x86_64', 16), ('x32', 'x86_64-linux-gnux32', 'elf32_x86_64', 8),
                     ('i386', 'i386-linux-gnu', 'elf_i386', 8), ('AArch64', 'aarch64-linux-gnu', 'aarch64linux', 16),
                     ('AArch64 big-endian', 'aarch64_be-linux-gnu', 'aarch64linuxb', 16),
                     ('ILP32', 'aarch64-linux-gnu_ilp32', 'aarch64linux32', 8),
                     ('ARM', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi', 8),
                     ('ARM big-endian', 'armebv7a-linux-gnueabihf', 'armelfb_linux_eabi', 8)]


class SpareDynamicTags(unittest.TestCase):
    def test_many_spare_tags(self):
        with tt.tempdir() as d:
            src = tt.write_file(d, 's.s', '.text\n.globl f\nf: .byte 0\n')
            for name, triple, emulation, entsize in SPARE_TAG_TARGETS:
                with self.subTest(name):
                    obj, out = os.path.join(d, triple + '.o'), os.path.join(d, triple + '.so')
                    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
                    r = tt.run_bounded([tt.TARQ, '-m', emulation, '-shared', '-o', out, obj,
                                        '--spare-dynamic-tags=%d' % SPARE_TAGS], memory_limit=256 << 20)
                    self.assertEqual((r.returncode, r.stderr), (0, ''), name)
                    with open(out, 'rb') as f:
                        data = ELFFile(f).get_section_by_name('.dynamic').data()
                    tags = [data[i:i + entsize] for i in range(0, len(data), entsize)]
                    used = next(n for n, tag in enumerate(tags) if not any(tag))
                    self.assertEqual((len(data) % entsize, len(tags) - used, any(b''.join(tags[used:]))),
                                     (0, SPARE_TAGS + 1, False), name)


if __name__ == '__main__':
    unittest.main()
