"""The object-file library's view of PE images (DLLs and console programs
for x86-64 and i386 made by lld-link, with imports from an llvm-dlltool
library, exports, resources from llvm-rc/llvm-cvtres, base relocations and
x64 exception data) compared field for field with llvm-readobj: file and
optional headers, data directories, sections, imports, exports, base
relocations, unwind records and the resource tree; the private-data
printer's CodeView records and reproducible-build time stamp; debugging
sections compressed or decompressed as the reading handle asks.
"""
import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf
import pe_compare as pc


CLANG_WIN = {'x64': 'x86_64-pc-windows-msvc', 'x86': 'i686-pc-windows-msvc'}


def check_debug_directory(d):
    """The private-data printer's debug directory: each CodeView record as
    llvm-readobj reads it (the GUID's first three fields in big-endian
    order), and a reproducible-build entry makes the header's time stamp a
    hash, not a date."""
    src = tt.write_file(d, 'dbg.c', 'int entry(void) { return 0; }\n')
    for machine, triple in CLANG_WIN.items():
        obj = os.path.join(d, 'dbg-%s.obj' % machine)
        tt.check([tt.CLANG, '--target=' + triple, '-c', src, '-o', obj])
        for repro in (False, True):
            exe = os.path.join(d, 'dbg-%s-%d.exe' % (machine, repro))
            tt.check([pf.LLD_LINK, '/nodefaultlib', '/entry:entry', '/subsystem:console', '/debug',
                      '/pdb:' + exe[:-4] + '.pdb', '/out:' + exe, obj] + (['/Brepro'] if repro else []))
            ref = tt.check([pf.LLVM_READOBJ, '--file-headers', '--coff-debug-directory', exe]).stdout
            guid = re.search(r'PDBGUID: \(([0-9A-F ]+)\)', ref).group(1).split()
            raw = bytes(int(b, 16) for b in guid)
            want_sig = raw[3::-1].hex() + raw[5:3:-1].hex() + raw[7:5:-1].hex() + raw[8:].hex()
            age = int(re.search(r'PDBAge: (\d+)', ref).group(1))
            stamp = int(re.search(r'TimeDateStamp: .*\(0x([0-9A-F]+)\)', ref).group(1), 16)
            ours = tt.check([pc.PE_DUMP, exe]).stdout
            pc.expect('%s%s CodeView record' % (machine, ' repro' if repro else ''),
                      re.findall(r'^\(format (\w{4}) signature (\w+) age (\d+)\)$', ours, re.M),
                      [('RSDS', want_sig, str(age))])
            time_line = re.search(r'^Time/Date\t\t(.*)$', ours, re.M)
            want_time = ('%08x\t(This is a reproducible build file hash, not a timestamp)' % stamp if repro
                         else 'date')
            got_time = time_line.group(1) if time_line else None
            if not repro and got_time and 'reproducible' not in got_time:
                got_time = 'date'
            pc.expect('%s%s time line' % (machine, ' repro' if repro else ''), got_time, want_time)
        # A debug directory larger than the section that holds its start.
        with open(exe, 'rb') as f:
            data = bytearray(f.read())
        pe = int.from_bytes(data[60:64], 'little')
        plus = int.from_bytes(data[pe + 24:pe + 26], 'little') == 0x20b
        size_at = pe + 24 + (112 if plus else 96) + 6 * 8 + 4
        data[size_at:size_at + 4] = (0x100000).to_bytes(4, 'little')
        big = tt.write_file(d, 'dbg-%s-big.exe' % machine, '')
        with open(big, 'wb') as f:
            f.write(data)
        ours = tt.run([pc.PE_DUMP, big], errors='replace').stdout
        pc.expect('%s debug directory past its section' % machine,
                  re.findall(r'^Error: section (\S+) contains the debug data starting address but it is too small$',
                             ours, re.M), ['.rdata'])


# Hand-made unwind blocks: a frame register and the saves after it, a
# block shared by two functions, chained information, a row chained to
# another row, a handler with a frame-register operation but no frame
# register, an operation whose extra slots run past its block's data, one
# whose extra slot is the padding slot, a handler block overlapped by the
# next block, and an unknown version.
UNWIND_SOURCE = r"""  .text
  .globl start
start:
  ret
  .p2align 4
f2: ret
  .p2align 4
f3: ret
  .p2align 4
f4: ret
  .p2align 4
f5: ret
  .p2align 4
f6: ret
  .p2align 4
f7: ret
  .p2align 4
f8: ret
  .p2align 4
f9: ret
  .p2align 4
f10:

  .section .xdata,"dr"
  .p2align 2
x1:
  .byte 0x01, 0x0c, 0x05, 0x25    # v1, prologue 0xc, 5 codes, rbp + 2*16
  .byte 0x0c, 0x03                # set frame register
  .byte 0x08, 0x44                # save rsp-relative (rsp = reg 4): save nonvol
  .short 2
  .byte 0x04, 0x16                # save mm1 (v1 op 6)
  .short 3
  .byte 0x00, 0x00                # padding slot
  .byte 0xde, 0xad
  .p2align 2
x2:
  .byte 0x21, 0, 0, 0             # chained
  .rva start, f2, x1
x3:
  .byte 0x09, 0x04, 0x02, 0x00    # v1, handler, 2 codes
  .byte 0x04, 0x32                # alloc small (3+1)*8 = 0x20
  .byte 0x01, 0x03                # FPReg with no frame register
  .rva start
x4:
  .byte 0x01, 0x00, 0x01, 0x00    # one slot: alloc large whose size runs past
  .byte 0x00, 0x11, 0x00, 0x00
x6:
  .byte 0x01, 0x00, 0x01, 0x00    # one slot: alloc large, its size in the padding slot
  .byte 0x00, 0x01, 0x05, 0x00
x7:
  .byte 0x09, 0x00, 0x02, 0x00    # a handler that the next block overlaps
  .byte 0x00, 0x50, 0x00, 0x50
x5:
  .byte 0x03, 0x00, 0x00, 0x00, 0xaa, 0xbb, 0xcc, 0xdd

  .section .pdata,"dr"
p0:
  .rva start, f2, x1
  .rva f2, f3, x1
  .rva f3, f4, x2
  .rva f4, f5, p0+1
  .rva f5, f6, x3
  .rva f6, f7, x4
  .rva f7, f8, x6
  .rva f8, f9, x7
  .rva f9, f10, x5
"""

# What the unwind section's dump shows (image base 0x140000000; the linker
# puts ".xdata" into ".rdata"). Chained information and the row a chained
# row names are printed as stored; handlers and rows with the image base.
UNWIND_DUMP = """Dump of .rdata
 0000000140002000 (rva: 00001000): 0000000140001000 - 0000000140001010
\tVersion: 1, Flags: none
\tNbr codes: 5, Prologue size: 0x0c, Frame offset: 0x2, Frame reg: rbp
\t  pc+0x0c: FPReg: rbp = rsp + 0x20 (info = 0x0)
\t  pc+0x08: save rsp at rsp + 0x10 [Unexpected!]
\t  pc+0x04: save mm1 at rsp + 0x18 [Unexpected!]
\tUser data:
\t  000: de ad 00 00
 0000000140002000 also used for function at 0000000140001010
 0000000140002014 (rva: 00001020): 0000000140001020 - 0000000140001030
\tVersion: 1, Flags: UNW_FLAG_CHAININFO
\tNbr codes: 0, Prologue size: 0x00, Frame offset: 0x0, Frame reg: none
\tChain: start: 0000000000001000, end: 0000000000001010
\t unwind data: 0000000000002000.
 0000000140003001 (rva: 00001030): 0000000140001030 - 0000000140001040
\t shares information with pdata element at 0x0000000000002000.
 0000000140002024 (rva: 00001040): 0000000140001040 - 0000000140001050
\tVersion: 1, Flags: UNW_FLAG_EHANDLER
\tNbr codes: 2, Prologue size: 0x04, Frame offset: 0x0, Frame reg: none
\t  pc+0x04: alloc small area: rsp = rsp - 0x20
\t  pc+0x01: FPReg: rax = rsp + 0x0 (info = 0x0) [Unexpected!]
\tHandler: 0000000140001000.
 0000000140002030 (rva: 00001050): 0000000140001050 - 0000000140001060
\tVersion: 1, Flags: none
\tNbr codes: 1, Prologue size: 0x00, Frame offset: 0x0, Frame reg: none
\t  pc+0x00: warning: corrupt unwind data
 0000000140002038 (rva: 00001060): 0000000140001060 - 0000000140001070
\tVersion: 1, Flags: none
\tNbr codes: 1, Prologue size: 0x00, Frame offset: 0x0, Frame reg: none
\t  pc+0x00: alloc large area: rsp = rsp - 0x28
 0000000140002040 (rva: 00001070): 0000000140001070 - 0000000140001080
warning: xdata section corrupt
 0000000140002048 (rva: 00001080): 0000000140001080 - 0000000140001090
\tVersion 3 (unknown).
\t  000: 03 00 00 00 aa bb cc dd
"""


def check_unwind_printer(d):
    src = tt.write_file(d, 'uw.s', UNWIND_SOURCE)
    obj = os.path.join(d, 'uw.obj')
    exe = os.path.join(d, 'uw.exe')
    tt.check([tt.CLANG, '--target=x86_64-pc-windows-msvc', '-c', src, '-o', obj])
    tt.check([pf.LLD_LINK, '/entry:start', '/subsystem:console', '/nodefaultlib', '/out:' + exe, obj])
    ours = tt.check([pc.PE_DUMP, exe]).stdout
    dump = ours[ours.find('Dump of '):ours.find('\nend\n') + 1] if 'Dump of ' in ours else ''
    pc.expect('unwind dump', dump.splitlines(), UNWIND_DUMP.splitlines())


def image_sections(data):
    """(header offset, name, virtual size, raw size, raw pointer) of each
    section of an image, long names read from the string table."""
    pe = struct.unpack_from('<I', data, 60)[0]
    nsec, = struct.unpack_from('<H', data, pe + 6)
    symptr, nsyms = struct.unpack_from('<II', data, pe + 12)
    optsize, = struct.unpack_from('<H', data, pe + 20)
    strtab = symptr + 18 * nsyms
    out = []
    for i in range(nsec):
        at = pe + 24 + optsize + 40 * i
        name = bytes(data[at:at + 8]).rstrip(b'\0').decode()
        if name.startswith('/'):
            off = strtab + int(name[1:])
            name = bytes(data[off:data.index(b'\0', off)]).decode()
        vsize, _, rawsize, rawptr = struct.unpack_from('<IIII', data, at + 8)
        out.append((at, name, vsize, rawsize, rawptr))
    return out, strtab


def check_debug_compression(d):
    """Debugging sections of an image read by a handle that asks for
    compression get it (".debug_info" becomes ".zdebug_info" when that
    shrinks it), and a compressed ".zdebug_info" read by a handle that asks
    for decompression is decompressed and named ".debug_info"."""
    src = tt.write_file(d, 'dw.c', 'int g = 3;\nint entry(void) { return g; }\n')
    obj = os.path.join(d, 'dw.o')
    tt.check([tt.CLANG, '--target=x86_64-w64-mingw32', '-g', '-c', src, '-o', obj])
    exe = os.path.join(d, 'dw.exe')
    tt.check([pf.LLD_LINK, '/nodefaultlib', '/entry:entry', '/subsystem:console', '/debug:dwarf', '/out:' + exe,
              obj])

    def sections(how, path):
        text = tt.check([pc.PE_DUMP, 'sections', how, path]).stdout
        return {m.group(1): (int(m.group(2)), int(m.group(3)))
                for m in re.finditer(r'^section (\S+) size (\d+) status (\d+)$', text, re.M)}

    compressed = sections('compress', exe)
    pc.expect('compressing handle: .debug_info', ('.debug_info' in compressed,
                                                  compressed.get('.zdebug_info', (0, 0))[1]), (False, 1))
    # A ".zdebug_info" section of zlib data behind the "ZLIB" header, named
    # through a new string at the end of the string table.
    data = bytearray(open(exe, 'rb').read())
    table, strtab = image_sections(data)
    at, _, vsize, rawsize, rawptr = [s for s in table if s[1] == '.debug_info'][0]
    blob = b'ZLIB' + vsize.to_bytes(8, 'big') + zlib.compress(bytes(data[rawptr:rawptr + vsize]))
    data[rawptr:rawptr + rawsize] = blob + bytes(rawsize - len(blob))
    struct.pack_into('<I', data, at + 8, len(blob))
    strsize = struct.unpack_from('<I', data, strtab)[0]
    del data[strtab + strsize:]
    data += b'.zdebug_info\0'
    struct.pack_into('<I', data, strtab, strsize + 13)
    data[at:at + 8] = ('/%d' % strsize).encode().ljust(8, b'\0')
    zexe = tt.write_file(d, 'dwz.exe', '')
    with open(zexe, 'wb') as f:
        f.write(data)
    plain = sections('decompress', zexe)
    pc.expect('decompressing handle: .zdebug_info', ('.zdebug_info' in plain, plain.get('.debug_info')),
              (False, (vsize, 2)))


def main():
    with tt.tempdir() as d:
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            pc.compare(made['dll'])
            pc.compare(made['exe'])
        check_debug_directory(d)
        check_debug_compression(d)
        check_unwind_printer(d)
    if pc.failures:
        print('\n'.join(pc.failures))
        print('FAIL: %d mismatches' % len(pc.failures))
        sys.exit(1)
    if pc.compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % pc.compared)


main()
