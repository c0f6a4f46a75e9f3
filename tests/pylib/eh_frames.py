"""What llvm-readelf and llvm-dwarfdump say of a linked program's unwind
tables: section placement and the records of .eh_frame."""
import re

import toolchain_test as tt

LLVM_DWARFDUMP = tt.tool('llvm-dwarfdump-14', 'llvm-dwarfdump')


def section(path, name):
    """(address, size) of section NAME."""
    for line in tt.check([tt.LLVM_READELF, '-S', '-W', path]).stdout.splitlines():
        parts = line.replace('[ ', '[').split()
        if len(parts) > 5 and parts[1] == name:
            return int(parts[3], 16), int(parts[5], 16)
    raise AssertionError('%s: no section %s' % (path, name))


def frames(path):
    """CIE count, [(initial location, FDE address)] and terminator offsets of .eh_frame."""
    eh_addr, _ = section(path, '.eh_frame')
    cies, fdes, zeros = 0, [], []
    for line in tt.check([LLVM_DWARFDUMP, '--eh-frame', path]).stdout.splitlines():
        m = re.match(r'([0-9a-f]{8}) [0-9a-f]+ [0-9a-f]+ (CIE|FDE cie=[0-9a-f]+ pc=([0-9a-f]+)\.\.)', line)
        if m and m.group(2) == 'CIE':
            cies += 1
        elif m:
            fdes.append((int(m.group(3), 16), eh_addr + int(m.group(1), 16)))
        m = re.match(r'([0-9a-f]{8}) ZERO terminator', line)
        if m:
            zeros.append(int(m.group(1), 16))
    return cies, fdes, zeros
