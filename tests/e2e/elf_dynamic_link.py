"""A .dynamic section whose sh_link is one of the link-order markers 0xff00
or 0xff01 is accepted in an i386 object and refused in an AArch64 one; a
sound sh_link is accepted in both.  The objects are linked by ld.lld and
patched here; olib_dump reads them through the library.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'olib_dump')
failures = []


def dynamic_link_offset(data):
    """File offset of the sh_link field of the SHT_DYNAMIC header."""
    is64 = data[4] == 2
    if is64:
        shoff, = struct.unpack_from('<Q', data, 0x28)
        shentsize, shnum = struct.unpack_from('<HH', data, 0x3a)
        link_at = 0x28
    else:
        shoff, = struct.unpack_from('<I', data, 0x20)
        shentsize, shnum = struct.unpack_from('<HH', data, 0x2e)
        link_at = 0x18
    for i in range(shnum):
        base = shoff + i * shentsize
        if struct.unpack_from('<I', data, base + 4)[0] == 6:  # SHT_DYNAMIC
            return base + link_at
    raise RuntimeError('no SHT_DYNAMIC section')


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'l.c', 'int f(void) { return 1; }\n')
        for target, marker_ok in (('i386-linux-gnu', True), ('aarch64-linux-gnu', False)):
            lib = os.path.join(d, target + '.so')
            tt.check([tt.CLANG, '--target=' + target, '-fPIC', '-shared', '-fuse-ld=lld', '-nostdlib', src, '-o', lib])
            data = bytearray(open(lib, 'rb').read())
            at = dynamic_link_offset(data)
            for link, ok in ((None, True), (0xff00, marker_ok), (0xff01, marker_ok)):
                path = lib
                if link is not None:
                    struct.pack_into('<I', data, at, link)
                    path = '%s.%x' % (lib, link)
                    open(path, 'wb').write(data)
                r = tt.run([DUMP, path])
                if (r.returncode == 0) != ok:
                    failures.append('%s sh_link %s: status %d %s' % (target, link, r.returncode, r.stderr))
                    print('FAIL:', failures[-1])
    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
