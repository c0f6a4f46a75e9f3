"""Linking CTF: objects whose .ctf sections gcc -gctf wrote (assembled by kiv)
are merged by the library (ctf_olibopen, ctf_link_add_ctf, ctf_link,
ctf_link_write through tests/tools/ctf_dump --link); the result is parsed by
the test's own reader and by the library. Inputs that agree give one
container; conflicting types give an archive with a member for the input that
could not share them; bodies of 4096 bytes or more are compressed.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import ctf_format as cf
from ctf_gcc_fixtures import ctf_object, dump  # noqa: E402  (compiles with gcc -gctf, lifts, assembles)

CTF_DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'ctf_dump')
failures = []


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def link(d, out, objs):
    path = os.path.join(d, out)
    r = subprocess.run([CTF_DUMP, '--link', path] + objs, capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError('link failed: %s%s' % (r.stdout, r.stderr))
    with open(path, 'rb') as f:
        return path, f.read()


A = 'struct s { int a; }; struct s va; typedef int myint; myint mi;\n'
B = 'struct s { long b; long c; }; struct s vb; int other;\n'
C = 'struct s { int a; }; struct s vc; typedef int myint; myint mc;\n'


def structs_named(c, name):
    return [t for t in c.types if t.kind == cf.STRUCT and t.name == name]


def check_agreeing(d):
    a, c = ctf_object(d, 'a', A), ctf_object(d, 'c', C)
    path, data = link(d, 'ac.ctf', [a, c])
    if cf.is_archive(data):
        fail('agreeing inputs gave an archive')
        return
    out = cf.read_container(data)
    if len(structs_named(out, 's')) != 1:
        fail('struct s copied %d times' % len(structs_named(out, 's')))
    if sorted(n for n, _ in out.variables) != ['mc', 'mi', 'va', 'vc']:
        fail('variables %r' % out.variables)
    if out.flags & 1:
        fail('a small output was compressed')
    lib = dump(path)['.ctf']
    if lib['types'][lib['vars']['va']]['name'] != 'struct s' or lib['vars']['va'] != lib['vars']['vc']:
        fail('library view of the agreeing link: %r' % lib['vars'])


def check_conflicting(d):
    a, b = ctf_object(d, 'a', A), ctf_object(d, 'b', B)
    path, data = link(d, 'ab.ctf', [a, b])
    if not cf.is_archive(data):
        fail('conflicting inputs gave no archive')
        return
    model, members, table = cf.read_archive(data)
    names = [n for n, _ in members]
    if names[0] != '.ctf' or len(names) != 2 or names[1] not in (a, b) or table[0] != '.ctf':
        fail('archive members %r (name table %r)' % (names, table))
        return
    shared, unit = cf.read_container(members[0][1]), cf.read_container(members[1][1])
    if unit.parent_name != '.ctf' or unit.cu_name != '.ctf':
        fail('per-unit member parent %r unit %r' % (unit.parent_name, unit.cu_name))
    sizes = sorted(t.size for c in (shared, unit) for t in structs_named(c, 's'))
    if sizes != [4, 16]:
        fail('struct s layouts across members: %r' % sizes)
    # The variable of the conflicting struct lives in the per-unit member.
    moved = 'vb' if names[1] == b else 'va'
    if moved not in [n for n, _ in unit.variables] or moved in [n for n, _ in shared.variables]:
        fail('variable %s: shared %r unit %r' % (moved, shared.variables, unit.variables))
    lib = dump(path)
    if list(lib) != names:
        fail('library lists members %r' % list(lib))
    else:
        u = lib[names[1]]
        if u['types'][u['vars'][moved]]['name'] != 'struct s':
            fail('library view of the per-unit member: %r' % u['vars'])


def check_compression(d):
    many = ''.join('struct t%d { int f%d; long g%d; char h%d[%d]; };\nstruct t%d v%d;\n' % ((i,) * 5 + (i, i))
                   for i in range(60))
    m = ctf_object(d, 'many', many)
    path, data = link(d, 'many.ctf', [m])
    out = cf.read_container(data)
    body = out.header['stroff'] + out.header['strlen']
    if body < 4096 or not out.flags & 1:
        fail('body of %d bytes: flags %d' % (body, out.flags))
    if len([t for t in out.types if t.kind == cf.STRUCT]) != 60:
        fail('compressed output lost structs')


with tt.tempdir() as d:
    check_agreeing(d)
    check_conflicting(d)
    check_compression(d)

if failures:
    sys.exit('%d failures' % len(failures))
print('ok')
