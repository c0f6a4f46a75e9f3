"""tarq merges the .ctf sections of its inputs. Each input is an AArch64
object that kiv assembles from clang's code for a C file plus the .ctf section
gcc -gctf writes for the same file. The output's .ctf section is parsed by the
test's own reader (tests/pylib/ctf_format.py) and by the library
(tests/tools/ctf_dump): one container when the inputs agree, an archive with a
member for the input whose types conflict; names that are also ELF symbol
names point into .strtab; an input whose .ctf holds an archive keeps its
per-unit types apart; an input whose .ctf cannot be opened is warned about and
its types are dropped.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import ctf_format as cf
from ctf_gcc_fixtures import lift_ctf, dump, ctf_object, GCC

try:
    from elftools.elf.elffile import ELFFile
except ImportError:
    raise RuntimeError('reference missing: python3-pyelftools')

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def object_with_ctf(d, name, csrc, ctf_text=None):
    c = tt.write_file(d, name + '.c', csrc)
    code = tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-S', '-O1', '-fno-addrsig', '-o', '-', c]).stdout
    if ctf_text is None:
        r = tt.run([GCC, '-S', '-gctf', '-O0', '-o', '-', c])
        if r.returncode != 0:
            raise RuntimeError('reference missing: gcc with -gctf support\n' + r.stderr)
        ctf_text = lift_ctf(r.stdout)
    res, obj = tt.kiv_assemble(code + '\n' + ctf_text, d, name)
    if res.returncode != 0:
        raise RuntimeError('kiv failed: ' + res.stderr)
    return obj


def tarq(d, out, args, env=ENV):
    path = os.path.join(d, out)
    r = subprocess.run([tt.TARQ, '-o', path] + args, capture_output=True, text=True, env=env, timeout=120)
    return r, path


def ctf_of(path):
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        sect = elf.get_section_by_name('.ctf')
        strtab = elf.get_section_by_name('.strtab')
        return (sect.data() if sect else None), (strtab.data() if strtab else b'')


def resolve(name, strtab):
    """A name read by the test's reader, external references looked up in
    the ELF string table."""
    if name.startswith('<ext:'):
        off = int(name[5:-1])
        return strtab[off:strtab.index(b'\0', off)].decode()
    return name


A = 'struct s { int a; }; struct s va; typedef int myint; myint mi;\nint fa(void) { return va.a + mi; }\n'
B = 'struct s { long b; long c; }; struct s vb; int other;\nint _start(void) { return vb.b + other; }\n'
C = 'struct s { int a; }; struct s vc;\nint _start(void) { return vc.a; }\n'


def check_conflicting_executable(d, a, b):
    r, out = tarq(d, 'ab', [a, b])
    if r.returncode != 0:
        fail('link a b: ' + r.stderr)
        return
    data, strtab = ctf_of(out)
    if data is None or not cf.is_archive(data):
        fail('conflicting inputs: no CTF archive in the output')
        return
    _, members, _ = cf.read_archive(data)
    names = [n for n, _ in members]
    # Which input keeps struct s in the shared container depends on the order
    # the link visits its inputs (by the hash of their names).
    if names[0] != '.ctf' or len(names) != 2 or names[1] not in (a, b):
        fail('archive members %r' % names)
        return
    moved = 'vb' if names[1] == b else 'va'
    shared, unit = cf.read_container(members[0][1]), cf.read_container(members[1][1])
    shared_vars = sorted(resolve(n, strtab) for n, _ in shared.variables)
    unit_vars = sorted(resolve(n, strtab) for n, _ in unit.variables)
    if shared_vars != sorted({'mi', 'other', 'va', 'vb'} - {moved}) or unit_vars != [moved]:
        fail('variables: shared %r, per-unit %r' % (shared_vars, unit_vars))
    if not any(n.startswith('<ext:') for n, _ in shared.variables):
        fail('no CTF name refers into .strtab: %r' % shared.variables)
    if unit.parent_name != '.ctf':
        fail('per-unit member parent %r' % unit.parent_name)
    lib = dump(out)
    sizes = {m: [t['size'] for t in v['types'].values() if t['name'] == 'struct s'] for m, v in lib.items()}
    if sizes != {'.ctf': [16 if moved == 'va' else 4], names[1]: [4 if moved == 'va' else 16]}:
        fail('library view of the output: %r' % sizes)


def check_agreeing(d, a, c):
    r, out = tarq(d, 'ac', [a, c])
    data, _ = ctf_of(out) if r.returncode == 0 else (None, None)
    if r.returncode != 0 or data is None or cf.is_archive(data):
        fail('agreeing inputs: %s' % (r.stderr or 'no single container'))
    else:
        got = [t.name for t in cf.read_container(data).types if t.kind == cf.STRUCT]
        if got != ['s']:
            fail('agreeing inputs: structs %r' % got)



def check_archive_input(d, a):
    """An input whose .ctf holds an archive (as an earlier link with per-unit
    members leaves it): its per-unit member's types reach the output in that
    input's own member, with its parent being the shared container."""
    parent = cf.write_container([cf.CtfType(cf.INTEGER, 'int', size=4, encoding=(1, 0, 32))], [])
    unit = cf.write_container([cf.CtfType(cf.STRUCT, 's', size=12, members=[('z', 1, 0)])], [],
                              parent_name='.ctf', cu_name='u.c')
    blob = cf.write_archive([('.ctf', parent), ('u.o', unit)])
    text = '\t.section .ctf,"",@progbits\n' + ''.join('\t.byte %s\n' % ', '.join(str(x) for x in blob[i:i + 16])
                                                  for i in range(0, len(blob), 16))
    arc = object_with_ctf(d, 'arc', C, text)
    r, out = tarq(d, 'arcin', [a, arc])
    if r.returncode != 0:
        fail('archive input: ' + r.stderr)
        return
    lib = dump(out)
    sizes = {m: sorted(t['size'] for t in v['types'].values() if t['name'] == 'struct s') for m, v in lib.items()}
    if sizes != {'.ctf': [4], arc: [12]}:
        fail('archive input: struct s by member %r' % sizes)


def check_broken_input(d, a):
    broken = object_with_ctf(d, 'broken', C, '\t.section .ctf,"",@progbits\n\t.2byte 0xdff2\n\t.byte 9, 0\n')
    r, out = tarq(d, 'broken', [a, broken])
    if r.returncode != 0 or 'CTF section in' not in r.stderr or 'not loaded' not in r.stderr:
        fail('broken input: status %d, %r' % (r.returncode, r.stderr))
        return
    data, _ = ctf_of(out)
    if data is None or cf.is_archive(data) or [t.name for t in cf.read_container(data).types][:1] != ['s']:
        fail('broken input: the other input\'s CTF is not in the output')


def relink_unit(i):
    """Unit i of the relink check: types of the same names in every unit,
    equal or different by unit, so that the first link puts many units'
    types into per-unit members whose type IDs repeat from member to member."""
    return ('struct s0 {{ char a[{a}]; }};\n'
            'struct s1 {{ short b[{b}]; char c; }};\n'
            'union u {{ int x; char y[{y}]; }};\n'
            'enum E {{ E{i}_A = {i}, E{i}_B }};\n'
            'typedef struct s0 t0;\n'
            'struct s0 v{i}_s0; struct s1 v{i}_s1; union u v{i}_u; enum E v{i}_e; t0 v{i}_t;\n'
            'struct s1 *v{i}_p; struct s0 v{i}_arr[{n}]; const union u v{i}_cu;\n'
            ).format(i=i, a=1 + i % 3, b=1 + i % 2, y=1 + i % 5, n=1 + i % 4)


def relink_sizes(i):
    """The sizes unit i's source gives its variables."""
    s0, s1, u = 1 + i % 3, (2 * (1 + i % 2) + 2) // 2 * 2, (max(4, 1 + i % 5) + 3) // 4 * 4
    sizes = {'s0': s0, 's1': s1, 'u': u, 'e': 4, 't': s0, 'p': 8, 'arr': s0 * (1 + i % 4),
             'cu': u}
    return {'v%d_%s' % (i, k): v for k, v in sizes.items()}


def type_signature(dumped, member, tid, depth=0):
    """A type as the library describes it, with what it refers to: kind,
    name, size, enumerators and members. A child member's own IDs carry bit
    31; lower IDs are its parent's, the shared container's."""
    t = dumped[member if tid & 0x80000000 else '.ctf']['types'].get(tid)
    if t is None:
        return ('missing', tid)
    sig = (t['kind'], t['name'], t['size'], tuple(t['enums']))
    if depth < 3:
        refs = t.get('ref', []) + t.get('array', [])[:1]
        sig += tuple(type_signature(dumped, member, r, depth + 1) for r in refs)
        sig += tuple((n, off, type_signature(dumped, member, mt, depth + 1)) for (n, mt, off) in t['members'])
    return sig


def variable_types(dumped):
    return {v: type_signature(dumped, m, tid) for m, c in dumped.items() for v, tid in c['vars'].items()}


def check_relink(d):
    """A relocatable link's output, an archive of the shared container and a
    member per unit whose types conflict, linked again: its per-unit members
    are opened and closed in turn, and no type of an earlier member may stand
    in for a type of a later one (where each lands in memory is up to the
    allocator, hence many units). Every variable that reaches the second
    output has the type it had in the first, which has the source's size."""
    units = 16
    objs = [ctf_object(d, 'r%d' % i, relink_unit(i)) for i in range(units)]
    r, rel = tarq(d, 'rel.o', ['-r'] + objs)
    if r.returncode != 0:
        fail('relocatable link: ' + r.stderr)
        return
    # The sanitizer holds freed memory back; without its quarantines the
    # allocator hands a closed member's memory to the next member at once, as
    # a build without it may.
    quick_reuse = 'detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0'
    r, lib = tarq(d, 'lib.so', ['-shared', rel], dict(ENV, ASAN_OPTIONS=quick_reuse))
    if r.returncode != 0:
        fail('link of the relocatable output: ' + r.stderr)
        return
    first, second = dump(rel), dump(lib)
    if len(first) < units // 2:
        fail('relocatable output: only members %r' % sorted(first))
    before, after = variable_types(first), variable_types(second)
    sizes = {}
    for i in range(units):
        sizes.update(relink_sizes(i))
    if sorted(before) != sorted(sizes):
        fail('relocatable output: variables differ in %r' % sorted(set(before) ^ set(sizes)))
    for v, sig in sorted(before.items()):
        if v in sizes and sig[2] != sizes[v]:
            fail('relocatable output: %s has size %d, the source says %d' % (v, sig[2], sizes[v]))
    compared = 0
    for v, sig in sorted(after.items()):
        if before.get(v) != sig:
            fail('relinked: variable %s is %r, it was %r' % (v, sig, before.get(v)))
        compared += 1
    # At least those of the shared container and of one per-unit member.
    if compared < 16:
        fail('relinked: only %d variables compared' % compared)


with tt.tempdir() as d:
    a = object_with_ctf(d, 'a', A)
    b = object_with_ctf(d, 'b', B)
    c = object_with_ctf(d, 'c', C)
    check_conflicting_executable(d, a, b)
    check_agreeing(d, a, c)
    check_archive_input(d, a)
    check_broken_input(d, a)
    check_relink(d)

if failures:
    sys.exit('%d failures' % len(failures))
print('ok')
