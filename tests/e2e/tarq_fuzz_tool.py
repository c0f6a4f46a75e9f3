"""The link fuzzer tools/fuzz/tarq_mutate.py still finds what it is for:
run against stand-ins for tarq that plant one finding each (a crash on one
output kind, an error printed with status 0, a giant output), it exits 1
and saves a shrunk reproduction that shows the finding again when run; a
stand-in that only warns, or fails a link with an assertion report the
design asks for, gives no finding and status 0.  The same seed
gives the same links whatever the number of jobs, also from a corpus
made anew.  An output is giant only beyond the padding its inputs'
section alignments call for."""
import os
import signal
import subprocess
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

TOOL = os.path.join(tt.SOURCE_DIR, 'tools', 'fuzz', 'tarq_mutate.py')

STAND_IN = '''#!/bin/bash
[ "$1" = --version ] && exit 0
out= prev=
for a; do [ "$prev" = -o ] && out=$a; prev=$a; done
[ -n "$FAKE_LOG" ] && echo "$* $(cat $(ls | grep -v -e '^out$' -e stdout.txt) | md5sum)" >>"$FAKE_LOG"
: >"$out"
%s
exit 0
'''

def _designed_line():
    """The line of the stub builder's report of a stub it cannot patch."""
    with open(os.path.join(tt.SOURCE_DIR, 'olib', 'aarch64', 'elfnn_aarch64_stubs.cc')) as f:
        return next(n for n, line in enumerate(f, 1) if line.strip() == 'if (!ok) olib_assert(__FILE__, __LINE__);')


ASSERTION = 'echo "$0: OLIB 2.35.2 assertion fail ../olib/aarch64/elfnn_aarch64_stubs.cc:%d" >&2; exit 1'

ROWS = [
    # name, planted behaviour, the finding's folder (prefix), the reproduction's status
    ('crash', 'case " $* " in *" -shared "*) kill -SEGV $$;; esac', 'signal-SIGSEGV', 139),
    ('error', 'echo "$0: x.o: bad things happened" >&2', 'error-with-status-0-bad_things_happened', 0),
    ('giant', 'truncate -s 70M "$out"', 'giant-output', 0),
    ('clean', 'echo "$0: warning: nothing much" >&2', None, None),
    # The failed-patch report the design asks for, in a failed link, is no
    # finding; an assertion on any other line is.
    ('designed assertion', ASSERTION % _designed_line(), None, None),
    ('assertion', 'case " $* " in *" -shared "*) %s;; esac' % (ASSERTION % (_designed_line() - 1)),
     'assertion-elfnn_aarch64_stubs.cc', 1),
    # Messages after which the link goes on by design, one of tarq's own and
    # one the library reports, are not errors.
    ('by-design', 'echo "$0: Using an executable file (x) as input to a link is deprecated - support is likely to be '
                  'removed in the future" >&2; echo "$0: x.o: invalid entry in SHT_GROUP section [3]" >&2', None, None),
]


def fuzz(d, tarq, *args, env=None, corpus='corpus'):
    return subprocess.run([sys.executable, TOOL, tarq, '--corpus', os.path.join(d, corpus)] + list(args),
                          capture_output=True, text=True, env=env, cwd=d)


def stand_in(d, name, body):
    folder = os.path.join(d, name)
    os.makedirs(folder)
    path = os.path.join(folder, 'tarq')  # tarq's messages start with its name
    with open(path, 'w') as f:
        f.write(STAND_IN % body)
    os.chmod(path, 0o755)
    return path


with tt.tempdir() as d:
    failures = []
    for name, body, finding, repro_status in ROWS:
        tarq = stand_in(d, name, body)
        out = os.path.join(d, 'out-' + name)
        r = fuzz(d, tarq, '--count', '60', '--seed', '3', '--jobs', '2', '--out', out)
        if finding is None:
            if r.returncode != 0 or os.listdir(out):
                failures.append('%s: status %d, findings %s\n%s' % (name, r.returncode, os.listdir(out), r.stdout))
            continue
        saved = [f for f in os.listdir(out) if f.startswith(finding)]
        if r.returncode != 1 or len(saved) != 1:
            failures.append('%s: status %d, findings %s\n%s%s' % (name, r.returncode, os.listdir(out), r.stdout,
                                                                 r.stderr))
            continue
        folder = os.path.join(out, saved[0])
        with open(os.path.join(folder, 'repro.sh')) as f:
            command = f.read().splitlines()[-1]
        with open(os.path.join(folder, 'mutations.txt')) as f:
            mutations = f.read()
        # Shrunk: the planted fault needs no mutation, one input, and only
        # the option it is planted on.
        inputs = [w for w in command.split() if w.endswith(('.o', '.a', '.so'))]
        options = [w for w in command.split() if w.startswith('-') and w not in ('-m', '-o', '-b', '-f', '-v')]
        wanted_options = ['-shared'] if name in ('crash', 'assertion') else []
        if mutations or len(inputs) != 1 or options != wanted_options:
            failures.append('%s: not shrunk: %r, mutations %r' % (name, command, mutations))
        rr = subprocess.run(['bash', os.path.join(folder, 'repro.sh')], capture_output=True, text=True,
                            env=dict(os.environ, TARQ=tarq))
        if rr.returncode != repro_status or (name == 'error' and 'bad things happened' not in rr.stderr):
            failures.append('%s: the reproduction ends with %d: %s' % (name, rr.returncode, rr.stderr))

    # The same seed, the same links (arguments and input contents), with one
    # job or three, and a corpus made anew.
    tarq = stand_in(d, 'logged', '')
    logs = []
    for jobs, corpus in (('1', 'corpus'), ('3', 'corpus2')):
        log = os.path.join(d, 'log' + jobs)
        r = fuzz(d, tarq, '--count', '30', '--seed', '7', '--jobs', jobs, '--out', os.path.join(d, 'o' + jobs),
                 env=dict(os.environ, FAKE_LOG=log), corpus=corpus)
        with open(log) as f:
            logs.append(sorted(f.read().splitlines()))
        if r.returncode != 0:
            failures.append('logged: status %d\n%s' % (r.returncode, r.stdout))
    # A case's last link writes out; a -r link a case makes first, r.o.
    finals = [line for line in logs[0] if '-o r.o' not in line]
    if logs[0] != logs[1] or len(finals) != 30:
        failures.append('seed 7 links differ between one and three jobs (%d and %d links, %d cases)'
                        % (len(logs[0]), len(logs[1]), len(finals)))
    if len(set(logs[0])) < 25:
        failures.append('seed 7 links are mostly the same: %d distinct of %d' % (len(set(logs[0])), len(logs[0])))

    # Padding that inputs ask for: a section aligned 2^27 on a 32-bit
    # target may lay out that many bytes; the same output from an object
    # with small alignments is a finding, as is a write past the file limit.
    sys.path.insert(0, os.path.dirname(TOOL))
    import tarq_mutate
    for triple, archive in (('i386-linux-gnu', False), ('x86_64-linux-gnu', True), ('aarch64-linux-gnu', False)):
        objects = {}
        for power in (27, 4):
            src = tt.write_file(d, 'a%d.s' % power, '.data\n.p2align %d\n.byte 1\n' % power)
            obj = os.path.join(d, 'a%d.o' % power)
            tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', src, '-o', obj])
            with open(obj, 'rb') as f:
                objects[power] = f.read()
            if archive:
                tt.check([tt.tool('llvm-ar-14', 'llvm-ar'), 'rc', obj + '.a', obj])
                with open(obj + '.a', 'rb') as f:
                    objects[power] = f.read()
        big, small = (tarq_mutate.layout_allowance(objects[p]) for p in (27, 4))
        out_size = 1 << 27
        verdicts = (tarq_mutate.classify(0, '', 1000, out_size, big),
                    tarq_mutate.classify(0, '', 1000, out_size, small),
                    tarq_mutate.classify(-signal.SIGXFSZ, '', 1000, 0, small))
        if big < 1 << 27 or verdicts != (None, 'giant-output', 'giant-output-file-limit'):
            failures.append('%s%s: padding %d/%d, verdicts %s' % (triple, ' archive' if archive else '',
                                                                  big, small, verdicts))

    # A compressed section's own alignment, in its compression header,
    # counts as well.
    src = tt.write_file(d, 'g.s', '.section .debug_str,"MS",@progbits,1\n.asciz "%s"\n' % ('x' * 200))
    obj = os.path.join(d, 'g.o')
    tt.check([tt.LLVM_MC, '-triple=x86_64-linux-gnu', '-filetype=obj', '--compress-debug-sections=zlib', src,
              '-o', obj])
    from elftools.elf.elffile import ELFFile
    with open(obj, 'rb') as f:
        data = bytearray(f.read())
        offset = ELFFile(f).get_section_by_name('.debug_str')['sh_offset']
    data[offset + 16:offset + 24] = (1 << 28).to_bytes(8, 'little')  # ch_addralign
    if tarq_mutate.layout_allowance(bytes(data)) < 1 << 28:
        failures.append('compressed: padding %d' % tarq_mutate.layout_allowance(bytes(data)))

    # So does the size a section without bytes declares: an output may
    # give it file space.
    src = tt.write_file(d, 'n.s', '.section .big,"",@nobits\n.zero 0x10000000\n')
    obj = os.path.join(d, 'n.o')
    tt.check([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', src, '-o', obj])
    with open(obj, 'rb') as f:
        data = f.read()
    if tarq_mutate.classify(-signal.SIGXFSZ, '', len(data), 0, tarq_mutate.layout_allowance(data)) is not None:
        failures.append('nobits: allowance %d' % tarq_mutate.layout_allowance(data))

    # The dynamic relocation records are judged only when they are all the
    # link's: an input's own section that the default script places among
    # them by name (one not read as relocations: another type, or
    # allocated in a linked input) is seen in the map, and the link's own
    # sections of the same name (the relocations of .data) are not.
    for row, triple, emul, odd in (
            ('aarch64 .rela.data of zeros', 'aarch64-linux-gnu', 'aarch64linux',
             '.section .rela.data,"a",@progbits\n.zero 24\n'),
            ('i386 .rel.data without bytes', 'i386-linux-gnu', 'elf_i386', '.section .rel.data,"",@nobits\n.zero 8\n'),
            ('arm .rel.dyn of packed records', 'armv7a-linux-gnueabihf', 'armelf_linux_eabi',
             '.section .relr.odd,"a",%0x13\n.long 0\n'),
            ('x86_64 records of the link alone', 'x86_64-linux-gnu', 'elf_x86_64', '')):
        word = '.quad' if triple.startswith(('aarch64', 'x86_64')) else '.long'
        src = tt.write_file(d, 'rec.s', '.globl f\nf:\n.data\n%s f\n%s' % (word, odd))
        obj = os.path.join(d, 'rec.o')
        tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', src, '-o', obj])
        inputs = [obj]
        if 'relr' in odd:  # a linked input: its own section of a relocation type is placed as bytes
            tt.check([tt.TARQ, '-m', emul, '-r', '-o', os.path.join(d, 'rec-r.o'), obj])
            inputs = [os.path.join(d, 'rec-r.o')]
        r = tt.check([tt.TARQ, '-m', emul, '-shared', '-M', '-o', os.path.join(d, 'rec.so')] + inputs)
        seen = tarq_mutate.own_sections_among_records(r.stdout, d)
        named = [n for n, _ in tarq_mutate.dynamic_relocation_inputs(r.stdout)]
        if seen != bool(odd) or not named:
            failures.append('%s: own section seen %s, sections among the records %s' % (row, seen, named))

    if failures:
        sys.exit('\n'.join(failures))
print('tarq_fuzz_tool: ok')
