"""Core files through the library: a static program linked by ld.lld crashes
under qemu-aarch64 (and under qemu-x86_64, qemu-i386 and qemu-arm for the
x86 and ARM back ends' note readers), which writes a core file; the library must recognise it,
make sections of its segments (loadN, loadNa/loadNb, note0) and of its notes
(.reg/<thread>, .reg, .auxv), and report the process id, signal and command;
the registers, ids and names are compared with what llvm-readelf --notes
shows.  Cut copies of the core end cleanly (a copy that keeps the headers and
notes is accepted with the truncation warning), and an executable is no core.
"""
import os
import re
import resource
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

OLIB_CORE = os.path.join(tt.BUILD_DIR, 'tests', 'olib_core')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []

CRASH = r'''
int main(void) {
  volatile int *p = (int *)0x10;
  *p = 42;
  return 0;
}
'''


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def ours(path):
    return subprocess.run([OLIB_CORE, path], capture_output=True, text=True, errors='replace', env=ENV, timeout=120)


def limit_core():
    # Enough for the guest's core; the host's own dump of qemu is cut short.
    resource.setrlimit(resource.RLIMIT_CORE, (64 << 20, 64 << 20))


def readelf_notes(core):
    """{type name: description bytes} of the core's notes."""
    out = tt.check([tt.LLVM_READELF, '--notes', core]).stdout
    notes, current = {}, None
    for line in out.splitlines():
        m = re.match(r'\s+CORE\s+0x[0-9a-f]+\s+(NT_\w+)', line)
        if m:
            current = m.group(1)
            continue
        m = re.match(r'\s+description data: (.*)', line)
        if m and current:
            notes[current] = bytes(int(b, 16) for b in m.group(1).split())
            current = None
    return notes


def readelf_segments(core):
    out = tt.check([tt.LLVM_READELF, '-l', '-W', core]).stdout
    segs = []
    for line in out.splitlines():
        f = line.split()
        if len(f) >= 7 and f[0] in ('LOAD', 'NOTE') and f[1].startswith('0x'):
            segs.append((f[0], int(f[1], 16), int(f[4], 16), int(f[5], 16)))
    return segs


def expected_segment_sections(segs):
    """Sections the program headers make: name -> size (core files keep no
    size for memory beyond the file)."""
    want = {}
    for i, (kind, offset, filesz, memsz) in enumerate(segs):
        name = kind.lower() + str(i)
        split = filesz and memsz > filesz
        if filesz:
            want[name + ('a' if split else '')] = filesz
        if memsz > filesz:
            want[name + ('b' if split else '')] = 0 if kind == 'LOAD' else memsz - filesz
    return want


# Where each target's kernel layout puts what the library reports: the
# thread id, signal and registers in NT_PRSTATUS, the process id and
# command line in NT_PRPSINFO (offset, size).
class CoreTarget:
    def __init__(self, name, triple, runner, link, tid, signal, regs, pid, args):
        self.name, self.triple, self.runner, self.link = name, triple, runner, link
        self.tid, self.signal, self.regs, self.pid, self.args = tid, signal, regs, pid, args


def ref_static_link(target, obj, exe):
    if target.link == 'aarch64':
        tt.static_link_ref([obj], exe)
    else:
        tt.check([tt.CLANG, '--target=' + target.triple, '-static', '-fuse-ld=lld', obj, '-o', exe])


CORE_TARGETS = [
    CoreTarget('aarch64', 'aarch64-linux-gnu', tt.QEMU, 'aarch64', 32, 12, (112, 272), 24, (56, 80)),
    # The x86 ones are read by the x86 back ends' note readers.
    CoreTarget('x86_64', 'x86_64-linux-gnu', tt.tool('qemu-x86_64'), 'driver', 32, 12, (112, 216), 24, (56, 80)),
    CoreTarget('i386', 'i386-linux-gnu', tt.tool('qemu-i386'), 'driver', 24, 12, (72, 68), 12, (44, 80)),
    # 32-bit ARM: read by the ARM back end's note readers.
    CoreTarget('arm', 'arm-linux-gnueabihf', tt.tool('qemu-arm'), 'driver', 24, 12, (72, 72), 12, (44, 80)),
]


def check_target(d, target):
    d = os.path.join(d, target.name)
    os.makedirs(d)
    src = tt.write_file(d, 'crash.c', CRASH)
    obj = os.path.join(d, 'crash.o')
    tt.check([tt.CLANG, '--target=' + target.triple, '-c', '-O0', src, '-o', obj])
    exe = os.path.join(d, 'crash')
    ref_static_link(target, obj, exe)
    subprocess.run([target.runner, './crash'], cwd=d, preexec_fn=limit_core, capture_output=True, timeout=120)
    cores = [f for f in os.listdir(d) if f.startswith('qemu_crash_') and f.endswith('.core')]
    if len(cores) != 1:
        fail('%s: qemu wrote no core file (found %s)' % (target.name, os.listdir(d)))
        return
    core = os.path.join(d, cores[0])

    r = ours(core)
    if r.returncode != 0:
        fail('%s: olib_core failed on the core: %s' % (target.name, r.stderr))
        return
    lines = r.stdout.splitlines()
    info = {l[0]: l[2:] for l in lines if l[:2] in ('P ', 'S ', 'C ', 'R ')}
    sections = {}
    for l in lines:
        if l.startswith('N '):
            _, name, size, _pos, _flags = l.split()
            sections[name] = int(size, 16)

    notes = readelf_notes(core)
    prstatus, psinfo, auxv = notes.get('NT_PRSTATUS'), notes.get('NT_PRPSINFO'), notes.get('NT_AUXV')
    if not prstatus or not psinfo or auxv is None:
        fail('%s: llvm-readelf shows no prstatus/psinfo/auxv notes: %s' % (target.name, sorted(notes)))
        return
    tid = int.from_bytes(prstatus[target.tid:target.tid + 4], 'little')
    signal = int.from_bytes(prstatus[target.signal:target.signal + 2], 'little')
    pid = int.from_bytes(psinfo[target.pid:target.pid + 4], 'little')
    at, size = target.args
    args = psinfo[at:at + size].split(b'\0')[0].decode()
    if args.endswith(' '):
        args = args[:-1]
    at, size = target.regs
    regs = ' '.join('%02x' % b for b in prstatus[at:at + size])
    rows = [
        ('process id', info.get('P'), str(pid)),
        ('signal', info.get('S'), str(signal)),
        ('command', info.get('C'), args),
        ('registers', info.get('R'), regs),
        ('.reg of the thread', sections.get('.reg/%d' % tid), size),
        ('.reg', sections.get('.reg'), size),
        ('.auxv', sections.get('.auxv'), len(auxv)),
    ]
    for name, want in expected_segment_sections(readelf_segments(core)).items():
        rows.append(('segment section ' + name, sections.get(name), want))
    for what, got, want in rows:
        if got != want:
            fail('%s: %s: library %r, llvm-readelf %r' % (target.name, what, got, want))
    if signal != 11:
        fail('%s: the crash was not a segmentation fault (signal %d)' % (target.name, signal))
    if target.name != 'aarch64':
        return

    # Cut copies: each ends in a listing or a clean refusal.
    with open(core, 'rb') as f:
        image = f.read()
    for cut in (0, 16, 63, 64, 100, 0x2e0, 0x400, 0x1000, 0x10000):
        part = os.path.join(d, 'cut.core')
        with open(part, 'wb') as f:
            f.write(image[:cut])
        r = ours(part)
        if r.returncode not in (0, 1) or 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
            fail('core cut to %d bytes: status %d\n%s' % (cut, r.returncode, r.stderr[-1500:]))
        if cut == 0x1000 and (r.returncode != 0 or
                              'is truncated: expected core file size >= %d, found: 4096' % len(image)
                              not in r.stderr):
            fail('core cut after its notes: status %d, %r' % (r.returncode, r.stderr[-300:]))

    r = ours(exe)
    if r.returncode != 1:
        fail('an executable was taken for a core file')


def main():
    with tt.tempdir() as d:
        for target in CORE_TARGETS:
            check_target(d, target)
    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
