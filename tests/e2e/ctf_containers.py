"""CTF containers and archives written by the test's own writer
(tests/pylib/ctf_format.py) opened by the library through tests/tools/ctf_dump:
every kind in versions 1 to 4, the other byte order, compressed bodies, child
containers and archives answer the queries the writer's model predicts;
truncated and corrupted containers end with the specified error codes and
never crash.
"""
import os
import random
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import ctf_format as cf

CTF_DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'ctf_dump')
failures = []


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def run_dump(d, name, data):
    path = os.path.join(d, name)
    with open(path, 'wb') as f:
        f.write(data)
    r = subprocess.run([CTF_DUMP, path], capture_output=True, text=True, errors='replace', timeout=60)
    if 'Sanitizer' in r.stderr or r.returncode not in (0, 1):
        fail('%s: crashed (status %d)\n%s' % (name, r.returncode, r.stderr[-2000:]))
    return r


def run_dumps(d, name, blobs):
    """[(status, stdout)] of ctf_dump over each of BLOBS, from one process:
    a dump of a small input costs less than starting the sanitized tool.
    Should that run end early or report anything, each is dumped alone
    (run_dump), which names the culprit."""
    paths = []
    for i, data in enumerate(blobs):
        paths.append(os.path.join(d, '%s.%d' % (name, i)))
        with open(paths[-1], 'wb') as f:
            f.write(data)
    r = subprocess.run([CTF_DUMP, '--each'] + paths, capture_output=True, text=True, errors='replace', timeout=600)
    lines = r.stdout.splitlines()
    statuses = [l.split(' ', 2)[1] if l.count(' ') >= 2 else '?' for l in lines]
    if (r.returncode != 0 or r.stderr or len(lines) != len(paths) or
            lines != ['status %s %s' % sp for sp in zip(statuses, paths)] or
            any(s not in ('0', '1') for s in statuses)):
        return [(x.returncode, x.stdout) for x in (run_dump(d, name, data) for data in blobs)]
    results = []
    for status, path in zip(statuses, paths):
        with open(path + '.dump', errors='replace') as f:
            results.append((int(status), f.read()))
    return results


T = cf.CtfType
BIG = 0x20000000
HUGE = 0x100000000
# (type, printed name); IDs are positions from 1.
FIXTURE = [
    (T(cf.INTEGER, 'int', size=4, encoding=(1, 0, 32)), 'int'),
    (T(cf.INTEGER, 'char', size=1, encoding=(3, 0, 8)), 'char'),
    (T(cf.FLOAT, 'double', size=8, encoding=(2, 0, 64)), 'double'),
    (T(cf.POINTER, ref=2), 'char *'),
    (T(cf.CONST, ref=2), 'const char'),
    (T(cf.POINTER, ref=5), 'const char *'),
    (T(cf.CONST, ref=4), 'char *const'),
    (T(cf.ARRAY, array=(4, 1, 3)), 'char *[3]'),
    (T(cf.ARRAY, array=(1, 1, 3)), 'int [3]'),
    (T(cf.ARRAY, array=(9, 1, 2)), 'int [2][3]'),
    (T(cf.POINTER, ref=9), 'int (*)[3]'),
    (T(cf.FUNCTION, ref=1, args=[1, 6]), 'int ()'),
    (T(cf.POINTER, ref=12), 'int (*)()'),
    (T(cf.STRUCT, 'point', size=8, members=[('x', 1, 0), ('y', 1, 32)]), 'struct point'),
    (T(cf.UNION, 'num', size=8, members=[('c', 2, 0), ('d', 3, 0)]), 'union num'),
    (T(cf.ENUM, 'color', size=4, enumerators=[('RED', 0), ('GREEN', 5), ('NEG', -7)]), 'enum color'),
    (T(cf.FORWARD, 'later', ref=cf.UNION), 'struct later'),
    (T(cf.TYPEDEF, 'point_t', ref=14), 'point_t'),
    (T(cf.VOLATILE, ref=1), 'volatile int'),
    (T(cf.RESTRICT, ref=4), 'char *restrict'),
    (T(cf.STRUCT, 'big', size=BIG, members=[('a', 1, 0), ('b', 1, 0x123456789)]), 'struct big'),
    (T(cf.STRUCT, 'huge', size=HUGE, members=[('h', 2, 8)]), 'struct huge'),
    (T(cf.FUNCTION, ref=1, args=[1, 0]), 'int ()'),
    (T(cf.FUNCTION, ref=3, args=[]), 'double ()'),
    (T(cf.STRUCT, '', root=False, size=4, members=[('', 1, 0)]), 'struct '),
    (T(cf.SLICE, root=False, size=1, ref=1, slice_bits=(3, 5)), 'int'),
]
VARIABLES = [('origin', 18), ('ptr', 6), ('handler', 13)]


def expected_size(t, types):
    """ctf_type_size as the library defines it, for the fixture's types."""
    k = t.kind
    if k in (cf.TYPEDEF, cf.VOLATILE, cf.CONST, cf.RESTRICT):
        return expected_size(types[t.ref - 1], types)
    if k == cf.POINTER:
        return 8
    if k == cf.FUNCTION:
        return 0
    if k == cf.ENUM:
        return 4
    if k == cf.ARRAY:
        return expected_size(types[t.array[0] - 1], types) * t.array[2]
    if k == cf.FORWARD:
        return t.ref
    return t.size


def check_types(label, got, fixture, idbase, variables):
    types = [t for t, _ in fixture]
    if sorted(got['types']) != [idbase + i for i in range(1, len(types) + 1)]:
        fail('%s: type IDs %r' % (label, sorted(got['types'])[:5]))
        return
    for i, (t, name) in enumerate(fixture, 1):
        g = got['types'][idbase + i]
        where = '%s type %d (%s)' % (label, i, name)
        ref = lambda x: idbase + x if x else 0
        if (g['kind'], g['root'], g['name']) != (t.kind, int(t.root), name):
            fail('%s: kind/root/name %r' % (where, (g['kind'], g['root'], g['name'])))
        if g['size'] != expected_size(t, types):
            fail('%s: size %d, expected %d' % (where, g['size'], expected_size(t, types)))
        if t.kind in (cf.STRUCT, cf.UNION):
            want = [(m or '-', ref(ty), off) for (m, ty, off) in t.members]
            if g['members'] != want:
                fail('%s: members %r, expected %r' % (where, g['members'], want))
        if t.kind == cf.ENUM and g['enums'] != t.enumerators:
            fail('%s: enumerators %r' % (where, g['enums']))
        if t.kind == cf.ARRAY and g.get('array') != [ref(t.array[0]), ref(t.array[1]), t.array[2]]:
            fail('%s: array %r' % (where, g.get('array')))
        if t.kind in cf.REF_KINDS and g.get('ref') != [ref(t.ref)]:
            fail('%s: ref %r' % (where, g.get('ref')))
        if t.kind in (cf.INTEGER, cf.FLOAT) and g.get('encoding') != list(t.encoding):
            fail('%s: encoding %r' % (where, g.get('encoding')))
        if t.kind == cf.SLICE and g.get('encoding') != [1, t.slice_bits[0], t.slice_bits[1]]:
            fail('%s: slice encoding %r' % (where, g.get('encoding')))
        if t.kind == cf.FUNCTION:
            args = [ref(a) for a in t.args]
            variadic = 1 if args and args[-1] == 0 else 0
            if variadic:
                args = args[:-1]
            want = [ref(t.ref), len(args), variadic] + args
            if g.get('func') != want:
                fail('%s: func %r, expected %r' % (where, g.get('func'), want))
    want_vars = {n: idbase + t for n, t in variables}
    if got['vars'] != want_vars:
        fail('%s: variables %r' % (label, got['vars']))


def check_versions(d):
    no_slice = [(t, n) for t, n in FIXTURE if t.kind != cf.SLICE]
    cases = [
        ('v4', dict(version=4), FIXTURE),
        ('v4 compressed', dict(version=4, compress=True), FIXTURE),
        ('v4 other byte order', dict(version=4, endian='>'), FIXTURE),
        ('v4 other byte order compressed', dict(version=4, endian='>', compress=True), FIXTURE),
        ('v3', dict(version=3), FIXTURE),
        ('v2', dict(version=2), FIXTURE),
        ('v1', dict(version=1), no_slice),
    ]
    for (label, kw, fixture) in cases:
        data = cf.write_container([t for t, _ in fixture], VARIABLES, **kw)
        r = run_dump(d, 'fixture.ctf', data)
        if r.returncode != 0:
            fail('%s: %s' % (label, r.stdout.strip()))
            continue
        members = cf.parse_dump(r.stdout)
        check_types(label, members['.ctf'], fixture, 0, VARIABLES)


def check_child(d):
    """A child container numbers its types from the parent limit plus one."""
    for (version, base) in ((4, 0x80000000), (1, 0x8000)):
        child = [(T(cf.INTEGER, 'int', size=4, encoding=(1, 0, 32)), 'int'),
                 (T(cf.POINTER, ref=base + 1), 'int *')]
        fixture = [(T(t.kind, t.name, size=t.size, encoding=t.encoding, ref=(t.ref - base if t.ref else 0)), n)
                   for t, n in child]
        data = cf.write_container([t for t, _ in child], [('v', base + 2)], version=version, parent_name='PARENT')
        r = run_dump(d, 'child.ctf', data)
        if r.returncode != 0:
            fail('child v%d: %s' % (version, r.stdout))
            continue
        # Without its parent a child walks no variables.
        check_types('child v%d' % version, cf.parse_dump(r.stdout)['.ctf'], fixture, base, [])


def check_archive(d):
    """Members written in the order .ctf, b.o, a.o are listed by name; a
    per-unit member sees its parent's types."""
    parent = cf.write_container([T(cf.INTEGER, 'int', size=4, encoding=(1, 0, 32))], [('g', 1)])
    b = cf.write_container([T(cf.POINTER, ref=1)], [('bp', 0x80000001)], parent_name='.ctf', cu_name='b.c')
    a = cf.write_container([T(cf.CONST, ref=1)], [], parent_name='.ctf', compress=True)
    r = run_dump(d, 'arc', cf.write_archive([('.ctf', parent), ('b.o', b), ('a.o', a)]))
    m = cf.parse_dump(r.stdout)
    if list(m) != ['.ctf', 'a.o', 'b.o']:
        fail('archive members %r' % list(m))
        return
    names = lambda mem: [t['name'] for t in m[mem]['types'].values()]
    if names('.ctf') != ['int'] or names('b.o') != ['int *'] or names('a.o') != ['const int']:
        fail('archive member types %r %r %r' % (names('.ctf'), names('b.o'), names('a.o')))
    if m['b.o']['vars'] != {'bp': 0x80000001}:
        fail('archive member variables %r' % m['b.o']['vars'])


def header_with(data, **fields):
    vals = list(struct.unpack_from('<12I', data, 4))
    for k, v in fields.items():
        vals[cf.HEADER_FIELDS.index(k)] = v
    return data[:4] + struct.pack('<12I', *vals) + data[52:]


def check_errors(d):
    good = cf.write_container([t for t, _ in FIXTURE], VARIABLES)
    body = good[52:]
    pre = lambda v, magic=cf.CTF_MAGIC, e='<': struct.pack(e + 'HBB', magic, v, 0)
    cases = [
        ('3 bytes: not CTF, not an archive, not an object', good[:3], 1000),
        ('preamble only', good[:4], 1009),
        ('version 0', pre(0) + good[4:], 1002),
        ('version 5', pre(5) + good[4:], 1002),
        ('other byte order, version 3', pre(3, e='>') + good[4:40], 1002),
        ('bad magic', b'\x12\x34\x04\x00' + good[4:], 1000),
        ('header one byte short', good[:51], 1009),
        ('type offset 2', header_with(good, typeoff=2), 1007),
        ('data-object offset 2', header_with(good, objtoff=2), 1007),
        ('offsets out of order', header_with(good, varoff=8, typeoff=4), 1007),
        ('string length past the data', header_with(good, strlen=0xffffff00), 1007),
        ('body cut short', good[:-1], 1007),
        ('invalid kind 15', header_with(good[:52] + struct.pack('<III', 0, 15 << 26, 0) + b'\0',
                                        varoff=0, typeoff=0, stroff=12, strlen=1), 1007),
        ('member count past the types',
         header_with(good[:52] + struct.pack('<III', 0, (cf.STRUCT << 26) | 100, 4) + b'\0',
                     varoff=0, typeoff=0, stroff=12, strlen=1), 1007),
        ('compressed body inflating short', bytes([good[0], good[1], 4, 1]) + good[4:52] + zlib.compress(body[:-1]),
         1007),
        ('compressed body that is not zlib', bytes([good[0], good[1], 4, 1]) + good[4:52] + b'garbage', 1015),
    ]
    for (label, data, code) in cases:
        r = run_dump(d, 'bad.ctf', data)
        if r.returncode != 1 or not r.stdout.startswith('error %d ' % code):
            fail('%s: expected error %d, got status %d: %s' % (label, code, r.returncode, r.stdout.strip()[:200]))
    # A version-2 container with a symbol table is refused, without one it opens
    # (that path is covered by the unit tests); here: every prefix of a valid
    # container fails cleanly.
    sizes = range(4, len(good), 7)
    for n, (status, out) in zip(sizes, run_dumps(d, 'prefix.ctf', [good[:n] for n in sizes])):
        want = 1009 if n < 52 else 1007
        if status != 1 or not out.startswith('error %d ' % want):
            fail('prefix of %d bytes: %s' % (n, out.strip()[:120]))
    # Random corruption never crashes; the status is 0 or 1 (run_dumps
    # checks that).
    rng = random.Random(23)
    flips = []
    for i in range(150):
        data = bytearray(good)
        for _ in range(rng.randint(1, 6)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        flips.append(bytes(data))
    run_dumps(d, 'flip.ctf', flips)
    arc = cf.write_archive([('.ctf', good), ('x.o', good)])
    flips = []
    for i in range(100):
        data = bytearray(arc)
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(min(len(data), 120))] = rng.randrange(256)
        flips.append(bytes(data))
    run_dumps(d, 'flip.arc', flips)


def check_debug_switch(d):
    """Debug output goes to standard error, each line prefixed, whenever the
    variable exists, even empty; without it nothing is written."""
    path = os.path.join(d, 'debug.ctf')
    with open(path, 'wb') as f:
        f.write(cf.write_container([T(cf.INTEGER, 'int', size=4, encoding=(1, 0, 32))]))
    for (env, want) in (({'DAZUVA_DEBUG': ''}, True), ({}, False)):
        e = {k: v for k, v in os.environ.items() if k != 'DAZUVA_DEBUG'}
        e.update(env)
        r = subprocess.run([CTF_DUMP, path], capture_output=True, text=True, env=e, timeout=60)
        lines = [l for l in r.stderr.splitlines() if l]
        has = any(l.startswith('dazuva DEBUG: ctf_bufopen: magic=0xdff2 version=4') for l in lines)
        if has != want or (want and not all(l.startswith('dazuva DEBUG: ') for l in lines)):
            fail('debug output with %r: %r' % (env, r.stderr[:300]))


with tt.tempdir() as d:
    check_debug_switch(d)
    check_versions(d)
    check_child(d)
    check_archive(d)
    check_errors(d)

if failures:
    sys.exit('%d failures' % len(failures))
print('ok')
