"""CTF written by an independent producer: the host gcc compiles C sources
written here with -gctf to assembly; the .ctf section is lifted out of it
(".value" read as a 2-byte datum), assembled with kiv, and the library (through
tests/tools/ctf_dump) answers type queries that are checked against the C
source. The same section, taken out of the object with pyelftools, is parsed
by the test's own reader (tests/pylib/ctf_format.py) and must agree.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import ctf_format as cf

CTF_DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'ctf_dump')
GCC = tt.tool('gcc')
try:
    from elftools.elf.elffile import ELFFile
except ImportError:
    raise RuntimeError('reference missing: python3-pyelftools')

failures = []


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def lift_ctf(asm):
    """The .ctf section of gcc's assembly, as assembly kiv takes."""
    out, inside = [], False
    for line in asm.splitlines():
        s = line.strip()
        if s.startswith('.section') or s in ('.text', '.data', '.bss') or s.startswith('.previous'):
            inside = s.startswith('.section') and s.split()[1].split(',')[0] == '.ctf'
            if inside:
                out.append('\t.section .ctf,"",@progbits')
            continue
        if inside:
            out.append(line.replace('.value', '.2byte'))
    if len(out) < 2:
        raise RuntimeError('gcc produced no .ctf section')
    return '\n'.join(out) + '\n'


def ctf_object(d, name, csrc):
    """Compiles csrc with gcc -gctf and returns kiv's object holding its CTF."""
    c = tt.write_file(d, name + '.c', csrc)
    r = tt.run([GCC, '-S', '-gctf', '-O0', '-o', '-', c])
    if r.returncode != 0:
        raise RuntimeError('reference missing: gcc with -gctf support\n' + r.stderr)
    res, obj = tt.kiv_assemble(lift_ctf(r.stdout), d, name)
    if res.returncode != 0:
        raise RuntimeError('kiv failed on the lifted .ctf section:\n' + res.stderr)
    return obj


def dump(path):
    r = subprocess.run([CTF_DUMP, path], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError('ctf_dump %s failed: %s%s' % (path, r.stdout, r.stderr))
    return cf.parse_dump(r.stdout)


SOURCE = r'''
struct point { int x; int y; };
typedef struct point point_t;
enum color { RED, GREEN = 5, BLUE = -2 };
union number { char c; double d; long l; };
struct list { struct list *next; const char *name; unsigned flags : 3; unsigned mode : 5; short id; };
struct wrap { struct point p; char tag[7]; };
typedef int (*handler_t)(int, char *, ...);
point_t origin;
enum color paint;
union number num;
struct list head;
struct wrap box;
handler_t handler;
volatile long counter;
const char *names[3];
char *const fixed;
'''

# variable: (printed type name, kind of the resolved type, its size)
VARIABLES = [
    ('origin', 'point_t', cf.STRUCT, 8),
    ('paint', 'enum color', cf.ENUM, 4),
    ('num', 'union number', cf.UNION, 8),
    ('head', 'struct list', cf.STRUCT, 24),
    ('box', 'struct wrap', cf.STRUCT, 16),
    ('handler', 'handler_t', cf.POINTER, 8),
    ('counter', 'volatile long int', cf.INTEGER, 8),
    ('names', 'const char *[3]', cf.ARRAY, 24),
    ('fixed', 'char *const', cf.POINTER, 8),
]

# struct or union: [(member, bit offset, printed member type)]
LAYOUTS = {
    'struct point': [('x', 0, 'int'), ('y', 32, 'int')],
    'union number': [('c', 0, 'char'), ('d', 0, 'double'), ('l', 0, 'long int')],
    'struct list': [('next', 0, 'struct list *'), ('name', 64, 'const char *'), ('flags', 128, 'unsigned int'),
                    ('mode', 131, 'unsigned int'), ('id', 144, 'short int')],
    'struct wrap': [('p', 0, 'struct point'), ('tag', 64, 'char [7]')],
}


def resolve(types, tid):
    while types[tid]['kind'] in (cf.TYPEDEF, cf.VOLATILE, cf.CONST, cf.RESTRICT):
        tid = types[tid]['ref'][0]
    return tid


def check_source_fixture(d):
    obj = ctf_object(d, 'fixture', SOURCE)
    members = dump(obj)
    if list(members) != ['.ctf']:
        fail('members of a plain object: %r' % list(members))
        return
    types, variables = members['.ctf']['types'], members['.ctf']['vars']
    by_name = {t['name']: i for i, t in types.items()}

    for (var, tname, kind, size) in VARIABLES:
        if var not in variables:
            fail('variable %s missing' % var)
            continue
        tid = variables[var]
        if types[tid]['name'] != tname:
            fail('variable %s: type name %r, expected %r' % (var, types[tid]['name'], tname))
        rid = resolve(types, tid)
        if types[rid]['kind'] != kind or types[tid]['size'] != size:
            fail('variable %s: kind %d size %d, expected %d %d' % (var, types[rid]['kind'], types[tid]['size'], kind, size))

    for (sname, want) in LAYOUTS.items():
        if sname not in by_name:
            fail('%s missing' % sname)
            continue
        got = [(m, off, types[t]['name']) for (m, t, off) in types[by_name[sname]]['members']]
        if got != want:
            fail('%s members %r, expected %r' % (sname, got, want))

    color = types[by_name['enum color']]
    if color['enums'] != [('RED', 0), ('GREEN', 5), ('BLUE', -2)]:
        fail('enum color enumerators %r' % color['enums'])

    # Bit-fields are slices of unsigned int: 3 and 5 bits.
    lst = types[by_name['struct list']]['members']
    for (m, bits) in (('flags', 3), ('mode', 5)):
        t = next(types[t] for (n, t, _) in lst if n == m)
        if t['kind'] != cf.SLICE or t['encoding'][2] != bits:
            fail('bit-field %s: kind %d encoding %r' % (m, t['kind'], t.get('encoding')))

    # handler_t -> pointer -> function (int, char *, ...) returning int.
    fn = types[types[types[by_name['handler_t']]['ref'][0]]['ref'][0]]
    argnames = [types[a]['name'] for a in fn['func'][3:]]
    if fn['kind'] != cf.FUNCTION or types[fn['func'][0]]['name'] != 'int' or fn['func'][1:3] != [2, 1] \
            or argnames != ['int', 'char *']:
        fail('handler_t function %r args %r' % (fn, argnames))

    tag = types[by_name['char [7]']]
    if tag['array'][2] != 7 or types[tag['array'][0]]['name'] != 'char':
        fail('char [7] array info %r' % tag['array'])

    # The test's own reader agrees with the library on the same bytes.
    with open(obj, 'rb') as f:
        data = ELFFile(f).get_section_by_name('.ctf').data()
    c = cf.read_container(data)
    ours = [(t.kind, t.name) for t in c.types]
    if len(ours) != len(types):
        fail('reader sees %d types, library %d' % (len(ours), len(types)))
    for i, (kind, name) in enumerate(ours, 1):
        if types[i]['kind'] != kind:
            fail('type %d: reader kind %d, library %d' % (i, kind, types[i]['kind']))
    if sorted(c.variables) != sorted(variables.items()):
        fail('variables: reader %r, library %r' % (sorted(c.variables), sorted(variables.items())))


def check_copy_round_trip(d):
    """Every type copied into a new container, written and reopened, prints
    and lays out the same."""
    obj = ctf_object(d, 'copy', SOURCE)
    out = os.path.join(d, 'copy.ctf')
    r = subprocess.run([CTF_DUMP, '--copy', out, obj], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        fail('copy failed: ' + r.stdout + r.stderr)
        return
    a, b = dump(obj)['.ctf'], dump(out)['.ctf']
    names = lambda m: sorted(t['name'] for t in m['types'].values())
    if names(a) != names(b):
        fail('copied type names differ: %r vs %r' % (names(a), names(b)))
    for var, tid in a['vars'].items():
        ta, tb = a['types'][tid], b['types'].get(b['vars'].get(var))
        if not tb or (ta['name'], ta['size']) != (tb['name'], tb['size']):
            fail('copied variable %s: %r vs %r' % (var, ta, tb))


if __name__ == '__main__':
    with tt.tempdir() as d:
        check_source_fixture(d)
        check_copy_round_trip(d)
    if failures:
        sys.exit('%d failures' % len(failures))
    print('ok')
