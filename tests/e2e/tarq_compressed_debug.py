"""Compressed debugging sections as link input: kiv -g compresses its DWARF
sections by default, and tarq reads them in their uncompressed form, applies
their relocations and writes them uncompressed.  The line table of the output
must say what ld.lld's says for the same object, address for address relative
to the start of the code.

Compressed debugging sections as link output: --compress-debug-sections=zlib
(and zlib-gabi) writes each .debug_* section that gets smaller SHF_COMPRESSED
with an Elf64_Chdr, zlib-gnu as .zdebug_* with the "ZLIB" header, after every
other section; their contents expand to the uncompressed link's, also for a
-r link, and "none" changes nothing.

Compressed sections of every other kind as link input (x86-64 objects whose
.data, .rodata.str1.1 and non-allocated .mydata and .mystr carry
SHF_COMPRESSED): they are read uncompressed as ld.lld reads them, for a
program, -pie, -shared and -r, and the program runs. A compression header
whose size disagrees with its streams either way, or that cannot be read
(AArch64, x86-64 and i386), refuses the link with one message.
"""
import io
import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
from elftools.elf.elffile import ELFFile  # noqa: E402

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
READELF = tt.tool('llvm-readelf')
DWARFDUMP = tt.tool('llvm-dwarfdump')

SOURCE = '''  .text
  .globl _start
  .type _start, %function
_start:
  mov x0, #40
  add x0, x0, #2
  bl done
  .size _start, .-_start
  .type done, %function
done:
  mov x8, #93
  svc #0
  .size done, .-done
'''


C_SOURCE = '''struct a_rather_long_structure_name {
  int first_member_with_long_name, second_member_with_long_name, third_member_with_long_name;
};
static int a_rather_long_function_name(struct a_rather_long_structure_name p) {
  return p.first_member_with_long_name + p.second_member_with_long_name + p.third_member_with_long_name;
}
void _start(void) {
  struct a_rather_long_structure_name p = {40, 1, 1};
  register long x0 __asm__("x0") = a_rather_long_function_name(p);
  register long x8 __asm__("x8") = 93;
  __asm__ volatile("svc #0" :: "r"(x0), "r"(x8));
  for (;;) {}
}
'''


def elf_sections(path):
    """{name: (flags, offset, size, bytes)} of an ELF file, the bytes as
    stored (pyelftools would expand compressed sections)."""
    with open(path, 'rb') as f:
        data = f.read()
    elf = ELFFile(io.BytesIO(data))
    out = {}
    for i in range(1, elf.num_sections()):
        sec = elf.get_section(i)
        off, size = sec['sh_offset'], sec['sh_size']
        body = b'' if sec['sh_type'] == 'SHT_NOBITS' else data[off:off + size]
        out[sec.name] = (sec['sh_flags'], off, size, body)
    return out


SHF_ALLOC, SHF_COMPRESSED = 0x2, 0x800


def expanded_debug(path, failures, label, want_compressed=()):
    """{.debug_ name: uncompressed bytes} of PATH's debugging sections,
    checking each compression header; WANT_COMPRESSED must be compressed."""
    secs = elf_sections(path)
    last_other = max(off + size for name, (flags, off, size, _) in secs.items()
                     if flags & SHF_ALLOC)
    out = {}
    for name, (flags, off, size, body) in secs.items():
        if name.startswith('.zdebug_'):
            if body[:4] != b'ZLIB':
                failures.append('%s: %s lacks its ZLIB header' % (label, name))
                continue
            want, = struct.unpack_from('>Q', body, 4)
            plain, name = zlib.decompress(body[12:]), '.' + name[2:]
        elif name.startswith('.debug_') and flags & SHF_COMPRESSED:
            ch_type, _res, want, align = struct.unpack_from('<IIQQ', body, 0)
            if ch_type != 1 or align == 0:
                failures.append('%s: %s has the header %r' % (label, name, (ch_type, want, align)))
            plain = zlib.decompress(body[24:])
        elif name.startswith('.debug_'):
            out[name] = body
            continue
        else:
            continue
        if len(plain) != want:
            failures.append('%s: %s expands to %d bytes, its header says %d' % (label, name, len(plain), want))
        if off < last_other:
            failures.append('%s: compressed %s at %#x lies before the end of the loaded sections' % (label, name, off))
        out[name] = (plain, True)
    for name in want_compressed:
        if not isinstance(out.get(name), tuple):
            failures.append('%s: %s is not compressed' % (label, name))
    return {k: v[0] if isinstance(v, tuple) else v for k, v in out.items()}


def compressed_output(d, failures):
    src = tt.write_file(d, 'c.c', C_SOURCE)
    obj = os.path.join(d, 'c.o')
    tt.compile_cached([tt.CLANG, '--target=aarch64-linux-gnu', '-O0', '-g', '-ffreestanding', '-fno-pic',
                       '-c', src, '-o', obj], src, obj)
    tarq = os.environ['TARQ']

    def link(name, *args):
        out = os.path.join(d, name)
        r = tt.run([tarq] + list(args) + ['-o', out], env=ENV)
        if r.returncode != 0:
            sys.exit('tarq %s failed: %s' % (' '.join(args), r.stderr))
        return out

    plain = link('plain', '-static', obj)
    reference = expanded_debug(plain, failures, 'plain')
    with open(plain, 'rb') as f:
        plain_bytes = f.read()
    with open(link('none', '-static', '--compress-debug-sections=none', obj), 'rb') as f:
        if f.read() != plain_bytes:
            failures.append('--compress-debug-sections=none changed the output')
    partial = link('part.o', '-r', '--compress-debug-sections=zlib', obj)
    expanded_debug(partial, failures, '-r', ('.debug_info', '.debug_str'))
    # The same object with its .debug_info header claiming 16 TiB, more
    # than its compressed bytes can expand to: refused when it is read,
    # before anything asks for that much memory.
    with open(partial, 'rb') as f:
        hostile = bytearray(f.read())
    struct.pack_into('<Q', hostile, elf_sections(partial)['.debug_info'][1] + 8, 1 << 44)
    hostile_obj = os.path.join(d, 'hostile.o')
    with open(hostile_obj, 'wb') as f:
        f.write(hostile)
    # The same with 64 GiB claimed and the stored size stretched to 1 TiB,
    # past the end of the file: only the bytes the file holds can expand.
    with open(partial, 'rb') as f:
        stretched = bytearray(f.read())
    struct.pack_into('<Q', stretched, elf_sections(partial)['.debug_info'][1] + 8, 1 << 36)
    with open(partial, 'rb') as f:
        elf = ELFFile(f)
        index = elf.get_section_index('.debug_info')
        shoff = elf.header['e_shoff']
    struct.pack_into('<Q', stretched, shoff + 64 * index + 32, 1 << 40)
    stretched_obj = os.path.join(d, 'stretched.o')
    with open(stretched_obj, 'wb') as f:
        f.write(stretched)
    for label, path in (('claiming 16 TiB', hostile_obj), ('stored past the end of the file', stretched_obj)):
        r = tt.run([tarq, '-static', '-o', os.path.join(d, 'hostile'), path], env=ENV)
        if (r.returncode != 1 or 'unable to initialize decompress status for section .debug_info' not in r.stderr or
                'Sanitizer' in r.stderr):
            failures.append('a compressed .debug_info %s: status %d, %s' % (label, r.returncode, r.stderr[-2000:]))
    rows = [('zlib', ['--compress-debug-sections=zlib', obj], ('.debug_info', '.debug_str')),
            ('zlib-gabi', ['--compress-debug-sections=zlib-gabi', obj], ('.debug_info', '.debug_str')),
            ('zlib-gnu', ['--compress-debug-sections=zlib-gnu', obj], ('.debug_info',)),
            ('-r then link', [partial], ())]
    for label, args, want in rows:
        exe = link(label, '-static', *args)
        if expanded_debug(exe, failures, label, want) != reference:
            failures.append('%s: debugging sections expand to other contents than the plain link\'s' % label)
        status = tt.qemu_run(exe).returncode
        if status != 42:
            failures.append('%s: program exited with %d, expected 42' % (label, status))
        r = tt.run([DWARFDUMP, '--verify', exe])
        if r.returncode != 0:
            failures.append('%s: llvm-dwarfdump --verify: %s' % (label, r.stdout[-2000:]))
    zlib_exe = os.path.join(d, 'zlib')
    sections = tt.check([READELF, '-S', '-W', zlib_exe]).stdout
    if not re.search(r'\.debug_str\s+PROGBITS.*\bMSC\b', sections):
        failures.append('llvm-readelf does not show .debug_str compressed:\n' + sections)
    expanded = os.path.join(d, 'expanded')
    tt.check([tt.tool('llvm-objcopy'), '--decompress-debug-sections', zlib_exe, expanded])
    for name in sorted(reference):
        ours = tt.check([READELF, '-x', name, expanded]).stdout
        if ours != tt.check([READELF, '-x', name, plain]).stdout:
            failures.append('llvm-objcopy expands %s to other contents' % name)


# Compressed input sections of every kind: a section with an ELF
# compression header is read uncompressed wherever it is, as ld.lld reads
# it; a header whose size disagrees with its streams, or that cannot be
# read, refuses the link with one message.
PROGRAM_X86 = '''.text
.globl _start
_start:
  mov $1, %edi
  lea s(%rip), %rsi
  mov $5, %edx
  mov $1, %eax
  syscall
  mov d(%rip), %rdi
  mov $60, %eax
  syscall
'''
PROGRAM_OTHER = '''.text
.globl _start
_start:
  nop
'''
DATA = b'\x11' * 8 + struct.pack('<Q', 42) + bytes(range(1, 40))
STRINGS = b'hello\0world\0hello\0again\0'
UNIT = bytes((i * 7 + 3) & 0xff for i in range(300))
SHF_COMPRESSED_BIT = 0x800


def compressed_body(plain, wide, ch_type=1, ch_size=None, align=8, streams=None):
    """An ELF compression header and the zlib streams of PLAIN."""
    size = len(plain) if ch_size is None else ch_size
    header = (struct.pack('<IIQQ', ch_type, 0, size, align) if wide else
              struct.pack('<III', ch_type, size & 0xffffffff, align & 0xffffffff))
    return header + (zlib.compress(plain) if streams is None else streams)


def crafted_object(d, name, triple, program, sections):
    """An object of PROGRAM plus SECTIONS, (name, flags, entsize, body,
    symbols {name: offset}), whose bodies are marked SHF_COMPRESSED."""
    text = [program]
    for sec, flags, entsize, body, symbols in sections:
        text.append('.section %s,"%s",%%progbits%s' % (sec, flags, ',%d' % entsize if entsize else ''))
        text.append('.balign 8')
        start = '.L%s_start' % sec.replace('.', '_')
        text.append(start + ':')
        for i in range(0, len(body), 32):
            text.append('.byte ' + ','.join(str(b) for b in body[i:i + 32]))
        for sym, off in symbols.items():
            text += ['.globl ' + sym, '.hidden ' + sym, '.set %s, %s + %d' % (sym, start, off)]
    src = tt.write_file(d, name + '.s', '\n'.join(text) + '\n')
    obj = os.path.join(d, name + '.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, src, '-o', obj])
    data = bytearray(open(obj, 'rb').read())
    with open(obj, 'rb') as f:
        elf = ELFFile(f)
        wide = elf.elfclass == 64
        for sec, *_ in sections:
            at = elf['e_shoff'] + elf.get_section_index(sec) * elf['e_shentsize'] + 8
            flags = struct.unpack_from('<Q' if wide else '<I', data, at)[0]
            struct.pack_into('<Q' if wide else '<I', data, at, flags | SHF_COMPRESSED_BIT)
    with open(obj, 'wb') as f:
        f.write(data)
    return obj


def plain_sections(path):
    """{name: contents} of PATH's sections with contents, and whether any
    of them is still compressed."""
    secs = elf_sections(path)
    return ({n: body for n, (flags, _, _, body) in secs.items()},
            [n for n, (flags, _, _, _) in secs.items() if flags & SHF_COMPRESSED])


def strings_of(body):
    return sorted(set(s for s in body.split(b'\0') if s))


def compressed_inputs(d, failures):
    tarq = os.environ['TARQ']
    sections = [('.data', 'aw', 0, compressed_body(DATA, True), {'d': 8}),
                ('.rodata.str1.1', 'aMS', 1, compressed_body(STRINGS, True, align=1), {'s': 6}),
                ('.mydata', '', 0, compressed_body(DATA, True), {}),
                ('.mystr', 'MS', 1, compressed_body(STRINGS, True, align=1), {})]
    obj = crafted_object(d, 'z', 'x86_64-linux-gnu', PROGRAM_X86, sections)
    kinds = [('program', []), ('pie', ['-pie']), ('shared', ['-shared']), ('relocatable', ['-r'])]
    for kind, options in kinds:
        ours, ref = os.path.join(d, 'z-' + kind), os.path.join(d, 'z-ref-' + kind)
        r = tt.run_bounded([tarq, '-m', 'elf_x86_64'] + options + ['-o', ours, obj])
        if r.returncode != 0 or r.stderr:
            failures.append('compressed sections, %s: status %d %s' % (kind, r.returncode, r.stderr[-1500:]))
            continue
        tt.check([tt.LD_LLD] + options + ['-o', ref, obj])
        got, still = plain_sections(ours)
        want, _ = plain_sections(ref)
        if still:
            failures.append('compressed sections, %s: %s still compressed' % (kind, still))
        for name in ('.data', '.mydata'):
            if got.get(name) != want.get(name) or DATA not in got.get(name, b''):
                failures.append('compressed sections, %s: %s holds %r, ld.lld\'s %r' % (
                    kind, name, got.get(name), want.get(name)))
        for name in ('.rodata', '.mystr'):
            mine = [n for n in got if n == name or n.startswith(name + '.')]
            theirs = [n for n in want if n == name or n.startswith(name + '.')]
            if [strings_of(got[n]) for n in mine] != [strings_of(want[n]) for n in theirs] or not mine:
                failures.append('compressed sections, %s: %s strings %r, ld.lld\'s %r' % (
                    kind, name, [strings_of(got[n]) for n in mine], [strings_of(want[n]) for n in theirs]))
        if kind in ('program', 'relocatable'):
            exe = ours
            if kind == 'relocatable':
                exe = os.path.join(d, 'z-again')
                tt.check([tarq, '-m', 'elf_x86_64', '-o', exe, ours])
            r = tt.run([exe])
            if (r.returncode, r.stdout) != (42, 'world'):
                failures.append('compressed sections, %s: the program says %r, status %d' % (
                    kind, r.stdout, r.returncode))

    # A size that disagrees with the streams, either way, and streams that
    # cannot be read, are refused with one message; so is every header that
    # cannot be read, on each class and machine, the alignment bound with
    # its own message.
    unit_stream = zlib.compress(UNIT)
    bad_sizes = [('ch_size 0', dict(ch_size=0)), ('ch_size one short', dict(ch_size=len(UNIT) - 1)),
                 ('ch_size one over', dict(ch_size=len(UNIT) + 1)),
                 ('a second stream past ch_size', dict(streams=unit_stream + zlib.compress(b'more'))),
                 ('bytes past the stream', dict(streams=unit_stream + b'\0\0\0\0')),
                 ('a stream cut short', dict(streams=unit_stream[:-5]))]
    decompress = 'unable to initialize decompress status for section %s'
    cannot = 'unable to decompress section %s'
    rows = []
    for label, fields in bad_sizes:
        for sec, flags in (('.debug_info', ''), ('.data', 'aw')):
            rows.append(('x86_64-linux-gnu', ['-m', 'elf_x86_64'], sec, flags, True, label, fields,
                         (decompress if fields.get('ch_size') == 0 else cannot) % sec))
    bad_headers = [('ch_type 2', dict(ch_type=2), decompress), ('ch_type 0', dict(ch_type=0), decompress),
                   ('ch_addralign 3', dict(align=3),
                    "section `%s' has alignment 0x3, which is not a power of two"),
                   ('ch_addralign 2^31', dict(align=1 << 31),
                    "section `%s' has alignment 0x80000000, which is larger than an output can hold")]
    wide_only = [('ch_size 2^32', dict(ch_size=1 << 32), decompress),
                 ('ch_size 2^63', dict(ch_size=1 << 63), decompress)]
    for triple, emulation, wide in (('aarch64-linux-gnu', [], True),
                                    ('x86_64-linux-gnu', ['-m', 'elf_x86_64'], True),
                                    ('i386-linux-gnu', ['-m', 'elf_i386'], False)):
        for label, fields, message in bad_headers + (wide_only if wide else []):
            rows.append((triple, emulation, '.debug_info', '', wide, label, fields, message % '.debug_info'))
    for n, (triple, emulation, sec, flags, wide, label, fields, message) in enumerate(rows):
        case = '%s %s %s' % (triple.split('-')[0], sec, label)
        body = compressed_body(UNIT, wide, **fields)
        program = PROGRAM_X86 if sec == '.data' else PROGRAM_OTHER
        symbols = {'d': 8} if sec == '.data' else {}
        bad = crafted_object(d, 'bad%d' % n, triple, program + '\n.globl s\ns:\n', [(sec, flags, 0, body, symbols)])
        out = os.path.join(d, 'bad-out')
        r = tt.run_bounded([tarq] + emulation + ['-o', out, bad])
        said = r.stderr.count(message)
        if (r.returncode, said, os.path.exists(out), 'Sanitizer' in r.stderr) != (1, 1, False, False):
            failures.append('%s: status %d, said %d times, output %s\n%s' % (
                case, r.returncode, said, os.path.exists(out), r.stderr[-1500:]))
    # The same sections with their right sizes link.
    for sec, flags in (('.debug_info', ''), ('.data', 'aw')):
        program = PROGRAM_X86 if sec == '.data' else PROGRAM_OTHER
        good = crafted_object(d, 'good', 'x86_64-linux-gnu', program + '\n.globl s\ns:\n',
                              [(sec, flags, 0, compressed_body(UNIT, True), {'d': 8} if sec == '.data' else {})])
        out = os.path.join(d, 'good-out')
        r = tt.run_bounded([tarq, '-m', 'elf_x86_64', '-o', out, good])
        if r.returncode != 0 or plain_sections(out)[0].get(sec) != UNIT:
            failures.append('%s with the right size: status %d %s' % (sec, r.returncode, r.stderr[-1500:]))


def line_rows(exe):
    """(address - first address, line) of every row of the line table."""
    out = tt.check([DWARFDUMP, '--debug-line', exe]).stdout
    rows = [(int(m.group(1), 16), int(m.group(2)))
            for m in re.finditer(r'^0x([0-9a-f]{16})\s+(\d+)\s', out, re.M)]
    if not rows:
        sys.exit('no line rows in %s:\n%s' % (exe, out))
    return [(a - rows[0][0], line) for a, line in rows]


def main():
    with tt.tempdir() as d:
        r, obj = tt.kiv_assemble(SOURCE, d, 'dbg', ('-g',))
        if r.returncode != 0:
            sys.exit('kiv failed: ' + r.stderr)
        sections = tt.check([READELF, '-S', '-W', obj]).stdout
        if not re.search(r'\.debug_\w+\s+PROGBITS.*\bC\b', sections):
            sys.exit('expected kiv -g to compress a debugging section:\n' + sections)
        ours, ref = os.path.join(d, 'ours'), os.path.join(d, 'ref')
        r = tt.run([os.environ['TARQ'], '-static', '-o', ours, obj], env=ENV)
        if r.returncode != 0:
            sys.exit('tarq failed on compressed debugging sections: ' + r.stderr)
        tt.check([tt.LD_LLD, '-static', '-o', ref, obj])
        failures = []
        compressed_output(d, failures)
        compressed_inputs(d, failures)
        status = tt.qemu_run(ours).returncode
        if status != 42:
            failures.append('program exited with %d, expected 42' % status)
        out_sections = tt.check([READELF, '-S', '-W', ours]).stdout
        if re.search(r'\.debug_\w+\s+PROGBITS.*\bC\b', out_sections):
            failures.append('output debugging sections are compressed:\n' + out_sections)
        if line_rows(ours) != line_rows(ref):
            failures.append('line table differs from ld.lld\'s: %s vs %s' % (line_rows(ours), line_rows(ref)))
        if failures:
            sys.exit('\n'.join(failures))
    print('ok')


if __name__ == '__main__':
    main()
