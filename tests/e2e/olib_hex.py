"""The hex formats written and read by the object-file library against
independent readers: Intel hex through python3-intelhex and llvm-objcopy,
S-records and Tektronix extended hex through srec_cat (srecord), Verilog hex
through a reader written here; files written by the references read back by
the library to the same bytes; addresses above 32 bits refused, not cut; a
linked Tektronix file's symbols where the symbolsrec output of the link puts
them.
"""
import os
import random
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

OLIB_HEX = os.path.join(tt.BUILD_DIR, 'tests', 'olib_hex')
SREC_CAT = tt.tool('srec_cat')
OBJCOPY = tt.tool('llvm-objcopy-14', 'llvm-objcopy')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
try:
    import intelhex
except ImportError:
    raise RuntimeError('reference missing: python3-intelhex')
failures = []


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def ours(*args):
    return subprocess.run([OLIB_HEX] + list(args), capture_output=True, text=True, env=ENV, timeout=120)


def read_ours(target, path):
    """{address: byte} and the start address as the library reads them."""
    r = ours('read', target, path)
    if r.returncode != 0:
        return None, None, r.stderr
    mem, start, syms = {}, None, {}
    for line in r.stdout.splitlines():
        f = line.split()
        if f[0] == 'start':
            start = int(f[1], 16)
        elif f[0] == 'data':
            base, data = int(f[1], 16), bytes.fromhex(f[2]) if len(f) > 2 else b''
            for i, b in enumerate(data):
                mem[base + i] = b
        elif f[0] == 'symbol':
            syms[f[1]] = int(f[2], 16)
    return mem, start, syms


def via_intelhex(path):
    ih = intelhex.IntelHex(path)
    return {a: ih[a] for a in ih.addresses()}, ih.start_addr


def main():
    tmp = tt.tempdir()
    d = tmp.name
    rnd = random.Random(16)
    # Blocks that cross a 64 KiB boundary, need segment and linear bases,
    # and have odd sizes; written in pieces, not in address order.
    layout = [(0x1fff8, 32), (0x10, 40), (0x80000000, 21), (0x12345, 3), (0x4000fff0, 50)]
    blocks = []
    for i, (addr, size) in enumerate(layout):
        path = os.path.join(d, 'b%d.bin' % i)
        data = bytes(rnd.randrange(1, 256) for _ in range(size))
        with open(path, 'wb') as f:
            f.write(data)
        blocks.append((addr, data, path))
    want = {}
    for addr, data, _ in blocks:
        for i, b in enumerate(data):
            want[addr + i] = b
    specs = ['%#x:%s' % (a, p) for a, _, p in blocks]

    # Intel hex, read by intelhex.
    for start in (0x400000, 0x1234):
        out = os.path.join(d, 'o%x.hex' % start)
        r = ours('write', 'ihex', out, '--pieces', '--start', hex(start), *specs)
        if r.returncode != 0:
            fail('ihex write: ' + r.stderr)
            continue
        mem, ref_start = via_intelhex(out)
        if mem != want:
            fail('ihex: intelhex reads other bytes')
        want_start = {'EIP': start} if start > 0xfffff else {'CS': (start & 0xf0000) >> 4, 'IP': start & 0xffff}
        if ref_start != want_start:
            fail('ihex start address: %r, want %r' % (ref_start, want_start))
        mem, got_start, _ = read_ours('-', out)
        if mem != want or got_start != start:
            fail('ihex read back by the library: start %r' % got_start)
    # The edge case of the format: 32 bytes from 8 below 0x20000.
    r = ours('write', 'ihex', os.path.join(d, 'seg.hex'), '%#x:%s' % (0x1fff8, blocks[0][2]))
    lines = open(os.path.join(d, 'seg.hex'), newline='').read().split('\r\n')
    kinds = [(l[7:9], l[1:3]) for l in lines if l]
    if kinds != [('02', '02'), ('00', '08'), ('02', '02'), ('00', '10'), ('00', '08'), ('01', '00')]:
        fail('ihex segment records: %r' % kinds)
    # llvm-objcopy reads Intel hex as well (low addresses only: it fills the
    # gaps of a binary image).
    low = [s for s in specs if int(s.split(':')[0], 16) < 0x20000]
    out = os.path.join(d, 'low.hex')
    ours('write', 'ihex', out, *low)
    tt.check([OBJCOPY, '-I', 'ihex', '-O', 'binary', out, os.path.join(d, 'low.bin')])
    image = open(os.path.join(d, 'low.bin'), 'rb').read()
    lo = min(a for a, _, _ in blocks if a < 0x20000)
    low_want = {}
    for a, data, _ in blocks:
        if a < 0x20000:
            low_want.update({a + i: b for i, b in enumerate(data)})
    got = {lo + i: b for i, b in enumerate(image) if (lo + i) in low_want}
    if got != low_want or len(image) != max(low_want) + 1 - lo:
        fail('ihex: llvm-objcopy reads other bytes')
    # Files written by intelhex read by the library.
    ih = intelhex.IntelHex()
    for a, b in want.items():
        ih[a] = b
    ih.start_addr = {'EIP': 0x80000010}
    ref = os.path.join(d, 'ref.hex')
    ih.write_hex_file(ref)
    mem, start, _ = read_ours('ihex', ref)
    if mem != want or start != 0x80000010:
        fail('ihex written by intelhex read back differently')

    # S-records, checked by srec_cat (which verifies every checksum) through
    # Intel hex; the record type follows the highest address.
    for row, lay, rtype in [('S1', [s for s in specs if int(s.split(':')[0], 16) < 0x10000], 'S1'),
                            ('S2', [s for s in specs if int(s.split(':')[0], 16) < 0x80000], 'S2'),
                            ('S3', specs, 'S3')]:
        out = os.path.join(d, row + '.srec')
        r = ours('write', 'srec', out, '--start', '0x1234', *lay)
        if r.returncode != 0:
            fail('srec write: ' + r.stderr)
            continue
        sub = {}
        for s in lay:
            a, p = s.split(':', 1)
            for i, b in enumerate(open(p, 'rb').read()):
                sub[int(a, 16) + i] = b
        conv = os.path.join(d, row + '.conv.hex')
        r = tt.run([SREC_CAT, out, '-o', conv, '-intel'])
        if r.returncode != 0:
            fail('srec_cat refuses our %s: %s' % (row, r.stderr))
            continue
        mem, _ = via_intelhex(conv)
        if mem != sub:
            fail('srec %s: srec_cat reads other bytes' % row)
        text = open(out, newline='').read()
        types = {l[:2] for l in text.split('\r\n') if l and l[:2] not in ('S0',)}
        term = {'S1': 'S9', 'S2': 'S8', 'S3': 'S7'}[rtype]
        if types != {rtype, term}:
            fail('srec %s: record types %r' % (row, sorted(types)))
        mem, start, _ = read_ours('-', out)
        if mem != sub or start != 0x1234:
            fail('srec %s read back by the library' % row)
    # srec_cat's own S-records read by the library.
    ref = os.path.join(d, 'ref.srec')
    tt.check([SREC_CAT, blocks[1][2], '-binary', '-offset', '0x1000', '-o', ref])
    mem, _, _ = read_ours('srec', ref)
    if mem != {0x1000 + i: b for i, b in enumerate(blocks[1][1])}:
        fail('srec written by srec_cat read back differently')
    # symbolsrec: the symbol lines read back as absolute globals.
    out = os.path.join(d, 'syms.srec')
    r = ours('write', 'symbolsrec', out, '--sym', 'zero=0', '--sym', 'big=0xdeadbeef', *specs[:2])
    mem, _, syms = read_ours('-', out)
    if r.returncode != 0 or syms != {'zero': 0, 'big': 0xdeadbeef} or '  zero $0\r\n' not in open(out, newline='').read():
        fail('symbolsrec symbols: %r %s' % (syms, r.stderr))

    # Tektronix extended hex through srec_cat (checksums verified there).
    out = os.path.join(d, 'o.tek')
    r = ours('write', 'tekhex', out, '--pieces', '--sym', 'entry=0x1234', *specs)
    if r.returncode != 0:
        fail('tekhex write: ' + r.stderr)
    else:
        # srec_cat reads the data records (type 6) and the terminator; the
        # section and symbol records are read back by the library below.
        data_only = os.path.join(d, 'data.tek')
        with open(out) as f, open(data_only, 'w') as g:
            g.write(''.join(l for l in f if l[3] in '68'))
        conv = os.path.join(d, 'tek.conv.hex')
        r = tt.run([SREC_CAT, data_only, '-tektronix_extended', '-o', conv, '-intel'])
        if r.returncode != 0:
            fail('srec_cat refuses our tekhex: ' + r.stderr)
        else:
            mem, _ = via_intelhex(conv)
            # Whole 32-byte spans are written: the bytes around the data are 0.
            if {a: b for a, b in mem.items() if b} != want:
                fail('tekhex: srec_cat reads other bytes')
        mem, _, syms = read_ours('-', out)
        if mem is None:
            mem = {}
            fail('tekhex not read back: %s' % syms)
        got = {a: b for a, b in mem.items() if b}
        if got != want or syms.get('entry') != 0x1234:
            fail('tekhex read back by the library: symbols %r' % syms)
    ref = os.path.join(d, 'ref.tek')
    tt.check([SREC_CAT, blocks[2][2], '-binary', '-offset', '0x2000', '-o', ref, '-tektronix_extended'])
    r = ours('read', 'tekhex', ref)
    if r.returncode != 0:
        fail('tekhex written by srec_cat not read: ' + r.stderr)

    # A link written as Tektronix hex: each symbol record names its output
    # section and gives its output address, as the symbolsrec output of the
    # same link lists them; sections the format leaves out (.comment) get no
    # range, so reading the file back makes no section of them.
    src = tt.write_file(d, 'tek.c', 'void _start(void) { for (;;); }\nint data_v = 7;\n')
    obj = os.path.join(d, 'tek.o')
    tt.check([tt.CLANG, '--target=x86_64-linux-gnu', '-ffunction-sections', '-O1', '-c', src, '-o', obj])
    linked = {}
    for target in ('tekhex', 'symbolsrec'):
        linked[target] = os.path.join(d, 'linked.' + target)
        r = subprocess.run([tt.TARQ, '-m', 'elf_x86_64', '-Ttext=0x1000', '--oformat', target, '-o', linked[target],
                            obj], capture_output=True, text=True, env=ENV)
        if r.returncode != 0:
            fail('linked %s: %s' % (target, r.stderr))
    if not failures:
        listed = {}
        for line in open(linked['symbolsrec'], newline='').read().split('\r\n'):
            if line.startswith('  '):
                name, value = line.split()
                listed[name] = int(value[1:], 16)
        r = ours('read', 'tekhex', linked['tekhex'])
        sections = [l.split()[1] for l in r.stdout.splitlines() if l.startswith('section ')]
        got = {l.split()[1]: (int(l.split()[2], 16), l.split()[3]) for l in r.stdout.splitlines()
               if l.startswith('symbol ') and l.split()[1] in listed}
        if (r.returncode != 0 or listed.get('_start') != 0x1000 or set(got) != set(listed) or
                any(got[n][0] != listed[n] for n in listed) or got['_start'][1] != '.text' or
                got['data_v'][1] != '.data' or '.comment' in sections or '.text' not in sections):
            fail('linked tekhex symbols %r, want %r; sections %r %s' % (got, listed, sections, r.stderr))

    # Verilog hex: the layout of the format, read here.
    out = os.path.join(d, 'o.v')
    r = ours('write', 'verilog', out, *specs)
    mem, addr = {}, None
    for line in open(out, newline='').read().split('\r\n'):
        if line.startswith('@'):
            addr = int(line[1:], 16)
        elif line:
            for tok in line.split(' '):
                mem[addr] = int(tok, 16)
                addr += 1
    if r.returncode != 0 or mem != want:
        fail('verilog: other bytes %s' % r.stderr)
    a20 = os.path.join(d, 'a20.bin')
    open(a20, 'wb').write(bytes(range(1, 21)))
    r = ours('write', 'verilog', os.path.join(d, 'small.v'), '0:' + a20, '0x100:' + blocks[3][2])
    want_text = ('@00000000\r\n' + ' '.join('%02X' % i for i in range(1, 17)) + '\r\n' +
                 '11 12 13 14\r\n@00000100\r\n' + ' '.join('%02X' % b for b in blocks[3][1]) + '\r\n')
    if open(os.path.join(d, 'small.v'), newline='').read() != want_text:
        fail('verilog text layout')

    # Addresses past 32 bits are refused by every writer, not cut or
    # wrapped, at the start of a block or on the way: a block may end at
    # 2^32 and no further (Tektronix hex also writes a section's end
    # address, which must fit), a sign-extended 32-bit address stands for
    # its low half where the format takes it. The same from a link.
    b37 = os.path.join(d, 'b37.bin')
    open(b37, 'wb').write(bytes(range(1, 38)))
    ends_at_top = 0x100000000 - 37
    ends = {'ihex': True, 'srec': True, 'symbolsrec': True, 'verilog': True, 'tekhex': False}
    sign_extends = {'ihex': True, 'srec': True, 'symbolsrec': True, 'verilog': False, 'tekhex': False}
    rows = [('past 2^32', 0x100000000, False), ('crossing 2^32', 0xfffffff0, False),
            ('crossing 2^32 sign-extended', 0xfffffffffffffff0, False),
            ('ending at 2^32', ends_at_top, True), ('ending at 2^32 sign-extended', 0xffffffff00000000 + ends_at_top,
                                                   'sign')]
    for target in ('ihex', 'srec', 'symbolsrec', 'tekhex', 'verilog'):
        for label, start, fits in rows:
            accepted = ends[target] and (fits is True or (fits == 'sign' and sign_extends[target]))
            out = os.path.join(d, 'high.' + target)
            r = ours('write', target, out, '%#x:%s' % (start, b37))
            got = (r.returncode, r.stderr.count('out of range'), 'ERROR' in r.stderr or 'Sanitizer' in r.stderr)
            if got != ((0, 0, False) if accepted else (1, 1, False)):
                fail('%s, 37 bytes %s: %r %s' % (target, label, got, r.stderr[-1500:]))
            if accepted and target == 'ihex':
                mem, _ = via_intelhex(out)
                if mem != {ends_at_top + i: i + 1 for i in range(37)}:
                    fail('ihex, 37 bytes %s: intelhex reads other bytes' % label)
    # (40 bytes: the object's .text is aligned to 4.)
    src = tt.write_file(d, 't40.s', '.globl _start\n_start:\n' + '.byte 1\n' * 40)
    obj = os.path.join(d, 't40.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=x86_64-linux-gnu', src, '-o', obj])
    for target in ('ihex', 'srec', 'symbolsrec', 'tekhex', 'verilog'):
        for text_at, accepted in ((0xfffffff0, False), (0x100000000 - 40, ends[target])):
            out = os.path.join(d, 'linked.' + target)
            r = tt.run_bounded([tt.TARQ, '-m', 'elf_x86_64', '--oformat', target, '-Ttext=%#x' % text_at, '-o', out,
                                obj])
            got = (r.returncode, r.stderr.count('out of range'), 'Sanitizer' in r.stderr, os.path.exists(out))
            if got != ((0, 0, False, True) if accepted else (1, 1, False, False)):
                fail('tarq --oformat %s -Ttext=%#x: %r %s' % (target, text_at, got, r.stderr[-1500:]))
            if os.path.exists(out):
                os.unlink(out)

    # Hostile input: every prefix of each file reads cleanly (a listing or an
    # error, never a crash).
    # The prefixes of a file are read in one process; should that run
    # report anything, each is read alone to name the first culprit.
    for name, target in [('o400000.hex', 'ihex'), ('S3.srec', 'srec'), ('syms.srec', 'symbolsrec'), ('o.tek', 'tekhex')]:
        data = open(os.path.join(d, name), 'rb').read()[:1200]
        cuts = []
        for n in range(0, len(data), 7):
            cuts.append((n, os.path.join(d, 'cut%d' % n)))
            open(cuts[-1][1], 'wb').write(data[:n])
        each = ours('read-each', target, *[cut for _, cut in cuts])
        statuses = [l for l in each.stdout.splitlines() if l.startswith('status ')]
        if (each.returncode == 0 and each.stdout.endswith('read %d files\n' % len(cuts)) and
                len(statuses) == len(cuts) and all(l in ('status 0', 'status 1') for l in statuses) and
                'ERROR' not in each.stderr and 'runtime error' not in each.stderr):
            continue
        for n, cut in cuts:
            r = ours('read', target, cut)
            if r.returncode not in (0, 1) or 'ERROR' in r.stderr or 'runtime error' in r.stderr:
                fail('%s prefix %d: %s' % (name, n, r.stderr[-2000:]))
                break
        else:
            fail('%s prefixes read in one process: status %d\n%s' % (name, each.returncode, each.stderr[-2000:]))

    if failures:
        print('%d failures' % len(failures))
        sys.exit(1)
    print('ok')


main()
