"""The twin fuzzer tools/fuzz/tarq_twin.py still catches wrong programs: run
against stand-ins for tarq that link with ld.lld and then plant one fault
in every output (two GOT entries swapped, a COPY record dropped, a
relocation turned into a NONE record), it exits 1 and saves a shrunk
finding whose repro.sh links and runs the case again (a dropped or emptied
record is caught by the look at the dynamic relocations, before the
program runs); against a stand-in
that plants nothing it finds nothing, and the same seed gives the same
links with one job or two."""
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

TOOL = os.path.join(tt.SOURCE_DIR, 'tools', 'fuzz', 'tarq_twin.py')

# The stand-in: ld.lld, then the planted fault in a linked (not -r) output.
STAND_IN = r'''#!/usr/bin/python3
import hashlib, os, re, struct, subprocess, sys
from elftools.elf.elffile import ELFFile
FAULT = %r
args = sys.argv[1:]
log = os.environ.get('FAKE_LOG')
if log:
    sums = [hashlib.md5(open(a, 'rb').read()).hexdigest() for a in args if a.endswith('.o') and os.path.exists(a)]
    with open(log, 'a') as f:
        f.write(' '.join(os.path.basename(a) for a in args if '/' not in a or a.endswith('.o')) + ' ' +
                ' '.join(sums) + '\n')
r = subprocess.run([%r] + args)
if r.returncode or '-r' in args or not FAULT:
    sys.exit(r.returncode)
out = args[args.index('-o') + 1]
COPY = {'EM_X86_64': 5, 'EM_386': 5, 'EM_AARCH64': 1024, 'EM_ARM': 20}
with open(out, 'rb') as f:
    elf = ELFFile(f)
    f.seek(0)
    data = bytearray(f.read())
    wide = elf.elfclass == 64
    rel = next((s for s in elf.iter_sections() if s.name in ('.rela.dyn', '.rel.dyn')), None)
    got = elf.get_section_by_name('.got')
    dynsym = elf.get_section_by_name('.dynsym')
    dynamic = elf.get_section_by_name('.dynamic')
    if rel is None:
        sys.exit(0)
    size = rel['sh_entsize']
    base = rel['sh_offset']
    entries = []
    for i in range(rel['sh_size'] // size):
        off = base + i * size
        if wide:
            r_offset, info = struct.unpack_from('<QQ', data, off)
            typ, sym = info & 0xffffffff, info >> 32
        else:
            r_offset, info = struct.unpack_from('<II', data, off)
            typ, sym = info & 0xff, info >> 8
        name = dynsym.get_symbol(sym).name if sym and dynsym else ''
        entries.append((off, r_offset, typ, sym, name))
    ours = [e for e in entries if re.match(r'f\d+_', e[4])]
    copy = COPY[elf['e_machine']]
    if FAULT == 'none':
        victims = [e for e in ours if e[2] != copy]
        if victims:
            off, _, _, sym, _ = victims[0]
            if wide:
                struct.pack_into('<Q', data, off + 8, sym << 32)
            else:
                struct.pack_into('<I', data, off + 4, sym << 8)
    elif FAULT == 'swap-got' and got is not None:
        lo, hi = got['sh_addr'], got['sh_addr'] + got['sh_size']
        slots = [e for e in ours if lo <= e[1] < hi]
        pair = [e for e in slots if e[4] != slots[0][4]][:1] if slots else []
        if pair:
            a, b = slots[0], pair[0]
            fmt = '<Q' if wide else '<I'
            struct.pack_into(fmt, data, a[0], b[1])
            struct.pack_into(fmt, data, b[0], a[1])
    elif FAULT == 'drop-copy':
        victims = [e for e in entries if e[2] == copy]
        if victims:
            off = victims[0][0]
            end = base + rel['sh_size']
            data[off:end] = data[off + size:end] + bytes(size)
            tag_size = 'DT_RELASZ' if wide else 'DT_RELSZ'
            for i, tag in enumerate(dynamic.iter_tags()):
                if tag.entry.d_tag == tag_size:
                    at = dynamic['sh_offset'] + i * dynamic['sh_entsize'] + (8 if wide else 4)
                    struct.pack_into('<Q' if wide else '<I', data, at, tag.entry.d_val - size)
with open(out, 'wb') as f:
    f.write(data)
'''

ROWS = [
    # fault, the features and output kinds whose links have it, the cases
    # run, the cases spent shrinking the finding, the kinds of finding it
    # gives: an emptied record leaves a NONE record in the table
    ('swap-got', 'pointers', 'pie', 1, 0, ('wrong', 'no-start')),
    ('drop-copy', 'copy', 'no-pie', 1, 3, ('dynamic-relocations',)),
    ('none', 'pointers,copy', 'pie', 1, 0, ('dynamic-relocations',)),
]


def twin(d, linker, *args, env=None):
    return subprocess.run([sys.executable, TOOL, linker, '--targets', 'x86_64'] + list(args),
                          capture_output=True, text=True, env=env, cwd=d)


def stand_in(d, name, fault):
    path = os.path.join(d, name)
    with open(path, 'w') as f:
        f.write(STAND_IN % (fault, tt.LD_LLD))
    os.chmod(path, 0o755)
    return path


def planted(d, fault, features, kinds, count, budget, finding_kinds):
    """Runs the fuzzer against the stand-in planting `fault`; returns the
    failures."""
    linker = stand_in(d, 'ld-' + fault, fault)
    out = os.path.join(d, 'out-' + fault)
    r = twin(d, linker, '--seed', '6', '--count', str(count), '--jobs', '1', '--features', features,
             '--kinds', kinds, '--minimise-budget', str(budget), '--out', out)
    saved = os.listdir(out) if os.path.isdir(out) else []
    if r.returncode != 1 or not saved:
        return ['%s: status %d, findings %s\n%s%s' % (fault, r.returncode, saved, r.stdout[-3000:], r.stderr[-3000:])]
    folder = os.path.join(out, sorted(saved)[0])
    with open(os.path.join(folder, 'finding.txt')) as f:
        finding = f.read()
    if not finding.startswith(finding_kinds):
        return ['%s: the finding is %r' % (fault, finding[:300])]
    # The reproduction links with the stand-in again and its program prints
    # other answers than expected.txt holds.
    rr = subprocess.run(['bash', os.path.join(folder, 'repro.sh')], capture_output=True, text=True,
                        env=dict(os.environ, TARQ=linker))
    with open(os.path.join(folder, 'expected.txt')) as f:
        want = sorted(' '.join(l.split()[:2]) for l in f if l.strip())
    got = subprocess.run(['./tarq/prog'], cwd=folder, capture_output=True, text=True,
                         env=dict(os.environ, LD_LIBRARY_PATH='tarq'))
    if not want or sorted(got.stdout.splitlines()) == want:
        return ['%s: the reproduction does not show it: status %d, %r against %r\n%s' % (
            fault, rr.returncode, got.stdout, want, rr.stderr[-2000:])]
    return []


def clean(d, jobs):
    """Runs the fuzzer against a stand-in that plants nothing, logging its
    links; returns (failures, the sorted log)."""
    linker = stand_in(d, 'ld-clean' + jobs, '')
    log = os.path.join(d, 'log' + jobs)
    r = twin(d, linker, '--seed', '9', '--count', '2', '--jobs', jobs, '--out', os.path.join(d, 'clean' + jobs),
             env=dict(os.environ, FAKE_LOG=log))
    failures = []
    if r.returncode != 0 or 'tarq_twin: 2 cases' not in r.stdout:
        failures.append('clean, %s jobs: status %d\n%s%s' % (jobs, r.returncode, r.stdout[-3000:], r.stderr[-2000:]))
    with open(log) as f:
        return failures, sorted(f.read().splitlines())


with tt.tempdir() as d:
    failures = []
    with ThreadPoolExecutor(max_workers=len(ROWS) + 2) as pool:
        rows = [pool.submit(planted, d, *row) for row in ROWS]
        # Nothing planted, nothing found; the same seed links the same
        # inputs with the same options with one job or two.
        runs = [pool.submit(clean, d, jobs) for jobs in ('1', '2')]
        for row in rows:
            failures += row.result()
        logs = []
        for run in runs:
            more, log = run.result()
            failures += more
            logs.append(log)
    if logs[0] != logs[1] or len(logs[0]) < 2:
        failures.append('seed 9 links differ between one and two jobs (%d and %d links)' % tuple(map(len, logs)))
    if failures:
        sys.exit('\n'.join(failures))
print('tarq_twin_tool: ok')
