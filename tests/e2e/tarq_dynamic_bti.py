#!/usr/bin/env python3
"""-z force-bti and -z pac-plt: the PLT templates each choice selects, the
program-property note and the force-bti warning, for position-independent
and position-dependent executables linked through clang's driver.  Each
program runs like its ld.lld twin on a core without branch protection,
where the landing pads and signing hints are no-ops (the crt files carry no
BTI note, so a core that enforces it stops both links alike).

Objects compiled with branch protection and assembled by kiv carry their
own notes: "-z force-bti" then joins the inputs' notes into one, checked
against ld.lld's for shared and relocatable links.

A call placed more than 128 MiB from ".plt" reaches its PLT entry through a
long-branch stub ending in BR x16, which needs the entry's landing pad: a
BTI PIE and a BTI shared object under a program, built without crt files
so every page is guarded, run on a core that enforces BTI.  A long call to a
local routine written without a landing pad goes through a landing pad the
linker writes next to the routine, in every output kind (and big-endian):
ld.lld 14 writes no such pads, so these rows check the value the program
gives; a link without BTI writes no pad."""
import concurrent.futures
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


# (tag, -mbranch-protection of each object, link options).  Every input
# has a note; the last one's is where the forced bit must not start a second.
NOTE_ROWS = [
    ('shared-all', ['standard', 'standard'], ['-shared', '-z', 'force-bti']),
    ('shared-mixed', ['pac-ret', 'bti'], ['-shared', '-z', 'force-bti']),
    ('relocatable', ['standard', 'pac-ret'], ['-r', '-z', 'force-bti']),
]
NOTE_SOURCE = 'extern int ext(int);\nint (*f%d)(int) = ext;\nint g%d(int x) { return ext(x) + f%d(x); }\n'


def note_features(path):
    """The program-property lines llvm-readelf shows, and how many
    .note.gnu.property sections PATH has."""
    notes = tt.check([tt.LLVM_READELF, '-n', path]).stdout
    with open(path, 'rb') as f:
        count = sum(1 for s in ELFFile(f).iter_sections() if s.name == '.note.gnu.property')
    return [l.strip() for l in notes.splitlines() if 'feature' in l], count


def check_notes(d, tag, protections, options):
    objs = []
    for n, protection in enumerate(protections):
        src = tt.write_file(d, '%s-%d.c' % (tag, n), NOTE_SOURCE % (n, n, n))
        asm, obj = os.path.join(d, '%s-%d.s' % (tag, n)), os.path.join(d, '%s-%d.o' % (tag, n))
        tt.compile_cached([tt.CLANG, '--target=aarch64-linux-gnu', '-O2', '-fPIC', '-fno-addrsig',
                           '-mbranch-protection=' + protection, '-S', src, '-o', asm], src, asm)
        tt.check([tt.KIV, '-o', obj, asm])
        objs.append(obj)
    ours, twin = os.path.join(d, tag + '.out'), os.path.join(d, tag + '.lld')
    tt.check([tt.LD_LLD] + options + ['-o', twin] + objs)
    r = tt.run([tt.TARQ] + options + ['-o', ours] + objs)
    if r.returncode != 0:
        return ['link failed (%d): %s' % (r.returncode, r.stderr[-1500:])]
    want, got = note_features(twin), note_features(ours)
    if not want[0] or got != want:
        return ['notes %s, ld.lld %s' % (got, want)]
    return []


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
    want_entry = 6 if pac or bti else 4
    if entry != want_entry:
        problems.append('PLT entry of %d words, want %d' % (entry, want_entry))
    if (words[0] == BTI_C) != bti:
        problems.append('PLT0 starts with %#x' % words[0])
    for n in range(slots):
        e = words[8 + n * entry:8 + (n + 1) * entry]
        if (e[0] == BTI_C) != bti:
            problems.append('entry %d starts with %#x' % (n, e[0]))
        br = e.index(BR_X17) if BR_X17 in e else -1
        if br < 0 or (e[br - 1] == AUTIA1716) != pac:
            problems.append('entry %d: %s' % (n, ' '.join('%08x' % w for w in e)))
    return problems


# The far code: a PIE's entry point, whose status is ext(13), and a
# library function under a program that prints it plus one.
FAR = '__attribute__((section(".far")))'
EXT_SOURCE = 'int ext(int x) { return x * 3 + 1; }\n'
PIE_SOURCE = ('extern int ext(int);\n' + FAR + ' __attribute__((noreturn)) void _start(void) {\n'
              '  register long x0 __asm__("x0") = ext(13);\n  register long x8 __asm__("x8") = 93;\n'
              '  __asm__ volatile("svc 0" : : "r"(x0), "r"(x8));\n  __builtin_unreachable();\n}\n')
SHARED_SOURCE = 'extern int ext(int);\n' + FAR + ' int far_fn(int x) { return ext(x) + 1; }\n'
PROGRAM_SOURCE = '#include <stdio.h>\nextern int far_fn(int);\nint main(void) { printf("%d\\n", far_fn(13)); return 0; }\n'
BTI_CC = [tt.CLANG, '--target=aarch64-linux-gnu', '-O2', '-mbranch-protection=standard', '-fno-stack-protector']


def check_long_branch(d):
    def compile(name, text, options):
        src, obj = tt.write_file(d, name, text), os.path.join(d, name + '.o')
        tt.compile_cached(BTI_CC + options + ['-c', src, '-o', obj], src, obj)
        return obj

    ext = os.path.join(d, 'libext.so')
    tt.check(BTI_CC + ['-fuse-ld=lld', '-shared', '-nostdlib', '-o', ext, compile('ext.c', EXT_SOURCE, ['-fPIC'])])
    far = ['-nostdlib', '-Wl,--section-start=.far=0x10000000', '-L' + d, '-lext']
    pie, shared = compile('far-pie.c', PIE_SOURCE, ['-fPIE']), compile('far-so.c', SHARED_SOURCE, ['-fPIC'])
    program = tt.write_file(d, 'far-main.c', PROGRAM_SOURCE)
    problems = []
    results = {}
    for name, linker in (('lld', 'lld'), ('tarq', os.path.abspath(tt.TARQ))):
        sub = os.path.join(d, 'long-' + name)
        os.makedirs(sub, exist_ok=True)
        rpath = ['-Wl,--disable-new-dtags,-rpath,%s:%s' % (sub, d)]
        exe = os.path.join(sub, 'pie')
        r = tt.run(BTI_CC + ['-fuse-ld=' + linker, '-pie', '-o', exe, pie] + far + rpath, errors='replace')
        if r.returncode != 0:
            problems.append('%s: PIE link failed: %s' % (name, r.stderr[-1500:]))
            continue
        lib = os.path.join(sub, 'libfar.so')
        r = tt.run(BTI_CC + ['-fuse-ld=' + linker, '-shared', '-o', lib, shared] + far, errors='replace')
        if r.returncode != 0:
            problems.append('%s: shared link failed: %s' % (name, r.stderr[-1500:]))
            continue
        main = os.path.join(sub, 'main')
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fuse-ld=lld', '-o', main, program,
                  '-L' + sub, '-lfar'] + rpath)
        results[name] = [tt.run([tt.QEMU, '-cpu', 'max', '-L', os.path.dirname(tt.AARCH64_LIBC_DIR), path],
                                timeout=120, errors='replace') for path in (exe, main)]
    want = results.get('lld')
    assert want and (want[0].returncode, want[1].stdout) == (40, '41\n'), 'the ld.lld twins did not run'
    for tag, w, g in zip(('long-pie', 'long-shared'), want, results.get('tarq', [])):
        if (g.returncode, g.stdout) != (w.returncode, w.stdout):
            problems.append('%s: run differs from ld.lld: %d %r / %d %r' %
                            (tag, g.returncode, g.stdout + g.stderr[-300:], w.returncode, w.stdout))
    return problems


# A local routine without a landing pad, far from the code that calls it.
PAD_HELPER = ('__asm__(".text\\n.p2align 2\\n.type helper, %function\\nhelper:\\n"\n'
              '        "  add w0, w0, w0, lsl #2\\n  add w0, w0, #2\\n  ret\\n.size helper, .-helper\\n");\n'
              'int helper(int);\n'
              'static int seed(void) { int x; __asm__ volatile("mov %w0, #13" : "=r"(x)); return x; }\n')
PAD_EXE_SOURCE = PAD_HELPER + PIE_SOURCE.split('\n', 1)[1].replace('ext(13)', 'helper(seed())')
PAD_SHARED_SOURCE = PAD_HELPER + FAR + ' int far_fn(int x) { return helper(x) + 1; }\n'
LE, BE = 'aarch64-linux-gnu', 'aarch64_be-linux-gnu'

# (tag, target, -mbranch-protection, code model, link options, address of
# the far code, whether the output has BTI).  A program exits with
# helper(13), 67; the shared object's program prints far_fn(13), 68.  Far
# code 256 MiB away calls through an ADRP stub, 8 GiB away through the
# 64-bit literal form.
PAD_ROWS = [
    ('pad-static', LE, 'standard', '-fPIE', ['-static'], 0x10000000, True),
    ('pad-static-literal', LE, 'standard', '-fPIE', ['-static'], 0x200000000, True),
    ('pad-static-be', BE, 'standard', '-fPIE', ['-static'], 0x10000000, True),
    ('pad-pde', LE, 'standard', '-fno-pic', ['-no-pie', '-lext'], 0x10000000, True),
    ('pad-pie', LE, 'standard', '-fPIE', ['-pie', '-lext'], 0x10000000, True),
    ('pad-shared', LE, 'standard', '-fPIC', ['-shared'], 0x10000000, True),
    ('pad-force-bti', LE, 'none', '-fPIE', ['-static', '-Wl,-z,force-bti'], 0x10000000, True),
    ('pad-none', LE, 'pac-ret', '-fPIE', ['-static'], 0x10000000, False),
]


def check_landing_pad(d, row):
    tag, target, protection, model, options, far, bti = row
    # No unwind tables: their 32-bit fields would not reach code 8 GiB away.
    cc = [tt.CLANG, '--target=' + target, '-O2', '-fno-stack-protector', '-fno-asynchronous-unwind-tables',
          '-mbranch-protection=' + protection]
    shared = '-shared' in options
    src = tt.write_file(d, tag + '.c', PAD_SHARED_SOURCE if shared else PAD_EXE_SOURCE)
    obj, out = os.path.join(d, tag + '.o'), os.path.join(d, tag)
    tt.compile_cached(cc + [model, '-c', src, '-o', obj], src, obj)
    if shared:
        out = os.path.join(d, tag, 'libfar.so')
        os.makedirs(os.path.dirname(out), exist_ok=True)
    r = tt.run(cc + ['--ld-path=' + os.path.abspath(tt.TARQ), '-nostdlib', '-Wl,--section-start=.far=%#x' % far,
                     '-L' + d, '-Wl,--disable-new-dtags,-rpath,' + d, '-o', out, obj] + options, errors='replace')
    if r.returncode != 0:
        return ['link failed: ' + r.stderr[-1500:]]
    problems = []
    notes = tt.run([tt.LLVM_READELF, '-n', out]).stdout
    if ('aarch64 feature: BTI' in notes) != bti:
        problems.append('property note: ' + notes[-400:])
    # Only the linker writes a landing pad: the routine has none, and the
    # code compiled without BTI neither.
    code = tt.check([tt.LLVM_OBJDUMP, '-d', out]).stdout
    pads = code.count('hint\t#34')
    if not bti and pads:
        problems.append('%d landing pads without BTI' % pads)
    # The big-endian row is a static program: no big-endian C library here.
    qemu = [tt.tool('qemu-aarch64_be'), '-cpu', 'max'] if target == BE else \
        [tt.QEMU, '-cpu', 'max', '-L', os.path.dirname(tt.AARCH64_LIBC_DIR)]
    if shared:
        program, main = tt.write_file(d, tag + '-main.c', PROGRAM_SOURCE), os.path.join(d, tag, 'main')
        tt.check([tt.CLANG, '--target=' + target, '-fuse-ld=lld', '-o', main, program, '-L' + os.path.dirname(out),
                  '-lfar', '-Wl,--disable-new-dtags,-rpath,%s:%s' % (os.path.dirname(out), d)])
        got, want = tt.run(qemu + [main], timeout=120, errors='replace'), (0, '68\n')
    else:
        got, want = tt.run(qemu + [out], timeout=120, errors='replace'), (67, '')
    if (got.returncode, got.stdout) != want:
        problems.append('runs %d %r, want %d %r' % (got.returncode, got.stdout + got.stderr[-300:], *want))
    return ['%s: %s' % (tag, p) for p in problems]


def main():
    failures = []
    with tt.tempdir() as d:
        for tag, keywords, pde in ROWS:
            failures += ['%s: %s' % (tag, p) for p in check(d, tag, keywords, pde)]
        for tag, protections, options in NOTE_ROWS:
            failures += ['%s: %s' % (tag, p) for p in check_notes(d, tag, protections, options)]
        failures += check_long_branch(d)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for problems in pool.map(lambda row: check_landing_pad(d, row), PAD_ROWS):
                failures += problems
    assert not failures, '\n'.join(failures)
    print('branch protection ok')


main()
