#!/usr/bin/env python3
"""-z force-bti and -z pac-plt: the PLT templates each choice selects, the
program-property note and the force-bti warning, for position-independent
and position-dependent executables linked through clang's driver.  Each
program runs like its ld.lld twin on a core without branch protection,
where the landing pads and signing hints are no-ops (the crt files carry no
BTI note, so a core that enforces it stops both links alike)."""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp
from elftools.elf.elffile import ELFFile

BTI_C = 0xd503245f
AUTIA1716 = 0xd503219f
BR_X17 = 0xd61f0220
WARNING = 'warning: BTI turned on by -z force-bti when all inputs do not have BTI in NOTE section.'

# (tag, -z keywords, position-dependent)
ROWS = [
    ('bti-pie', ['force-bti'], False),
    ('bti-pde', ['force-bti'], True),
    ('pac-pie', ['pac-plt'], False),
    ('pac-pde', ['pac-plt'], True),
    ('both-pie', ['force-bti', 'pac-plt'], False),
    ('both-pde', ['force-bti', 'pac-plt'], True),
]


def plt_words(path):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        plt = elf.get_section_by_name('.plt').data()
        slots = elf.get_section_by_name('.rela.plt').num_relocations()
    return [struct.unpack_from('<I', plt, i)[0] for i in range(0, len(plt), 4)], slots


def run(path):
    return tt.run([tt.QEMU, '-cpu', 'cortex-a72', '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), path],
                  timeout=120, errors='replace')


def check(d, tag, keywords, pde):
    bti, pac = 'force-bti' in keywords, 'pac-plt' in keywords
    code = ['-fno-pic', '-fno-pie'] if pde else ['-fPIE']
    options = (['-no-pie'] if pde else []) + ['-Wl,-z,' + k for k in keywords]
    objs = lp.build(d, lp.C_STDIO, code=code, tag='-' + tag)
    ours, twin = os.path.join(d, tag), os.path.join(d, tag + '-lld')
    r = lp.driver_link(lp.C_STDIO, objs, twin, 'lld', options)
    assert r.returncode == 0, 'ld.lld failed: ' + r.stderr[-1500:]
    r = lp.driver_link(lp.C_STDIO, objs, ours, tt.TARQ, options)
    problems = []
    if r.returncode != 0:
        return ['link failed (%d): %s' % (r.returncode, r.stderr[-1500:])]
    if (WARNING in r.stderr) != bti:
        problems.append('force-bti warning %s: %s' % ('missing' if bti else 'unexpected', r.stderr[-500:]))
    want, got = run(twin), run(ours)
    assert want.stdout.strip(), 'the ld.lld twin printed nothing: ' + want.stderr[-500:]
    if (got.stdout, got.returncode) != (want.stdout, want.returncode):
        problems.append('run differs from ld.lld: %d %r / %d %r' %
                        (got.returncode, got.stdout[-300:], want.returncode, want.stdout[-300:]))
    notes = tt.run([tt.LLVM_READELF, '-n', ours]).stdout
    if ('aarch64 feature: BTI' in notes) != bti or 'PAC' in notes:
        problems.append('property note: ' + notes[-400:])
    words, slots = plt_words(ours)
    if slots == 0:
        return problems + ['no PLT slots']
    entry = (len(words) - 8) // slots
    want_entry = 6 if pac or (bti and pde) else 4
    if entry != want_entry:
        problems.append('PLT entry of %d words, want %d' % (entry, want_entry))
    if (words[0] == BTI_C) != bti:
        problems.append('PLT0 starts with %#x' % words[0])
    for n in range(slots):
        e = words[8 + n * entry:8 + (n + 1) * entry]
        if (e[0] == BTI_C) != (bti and pde):
            problems.append('entry %d starts with %#x' % (n, e[0]))
        br = e.index(BR_X17) if BR_X17 in e else -1
        if br < 0 or (e[br - 1] == AUTIA1716) != pac:
            problems.append('entry %d: %s' % (n, ' '.join('%08x' % w for w in e)))
    return problems


def main():
    failures = []
    with tt.tempdir() as d:
        for tag, keywords, pde in ROWS:
            failures += ['%s: %s' % (tag, p) for p in check(d, tag, keywords, pde)]
    assert not failures, '\n'.join(failures)
    print('branch protection ok')


main()
