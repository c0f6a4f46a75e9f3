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
    r = tt.run([tarq, '-static', '-o', os.path.join(d, 'hostile'), hostile_obj], env=ENV)
    if (r.returncode != 1 or 'unable to initialize decompress status for section .debug_info' not in r.stderr or
            'Sanitizer' in r.stderr):
        failures.append('a compressed .debug_info claiming 16 TiB: status %d, %s' % (r.returncode, r.stderr[-2000:]))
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
