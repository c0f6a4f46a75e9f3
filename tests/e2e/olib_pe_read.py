"""The object-file library's view of PE images (DLLs and console programs
for x86-64 and i386 made by lld-link, with imports from an llvm-dlltool
library, exports, resources from llvm-rc/llvm-cvtres, base relocations and
x64 exception data) compared field for field with llvm-readobj: file and
optional headers, data directories, sections, imports, exports, base
relocations, unwind records and the resource tree; the private-data
printer's CodeView records and reproducible-build time stamp.
"""
import os
import re
import sys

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


def main():
    with tt.tempdir() as d:
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            pc.compare(made['dll'])
            pc.compare(made['exe'])
        check_debug_directory(d)
    if pc.failures:
        print('\n'.join(pc.failures))
        print('FAIL: %d mismatches' % len(pc.failures))
        sys.exit(1)
    if pc.compared == 0:
        print('FAIL: nothing compared')
        sys.exit(1)
    print('ok: %d fields compared' % pc.compared)


main()
