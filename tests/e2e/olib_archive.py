"""Archives read and written by the object-file library against llvm-ar and
llvm-nm --print-armap: normal, thin, 64-bit maps and archives without a map
made by llvm-ar; BSD maps and long-name tables in the forms llvm-ar does not
write, built here byte by byte; archives the library writes, read back by
the references; and hostile archives (every prefix, corrupted sizes and
offsets, thin archives that refer to themselves) that must end in a clean
error.
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

OLIB_AR = os.path.join(tt.BUILD_DIR, 'tests', 'olib_ar')
LLVM_AR = tt.tool('llvm-ar-14', 'llvm-ar')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def ours(*args, cwd=None, timeout=120):
    return subprocess.run([OLIB_AR] + list(args), capture_output=True, text=True, env=ENV, cwd=cwd,
                          timeout=timeout)


def ref_members(archive, cwd):
    return tt.check([LLVM_AR, 't', archive], cwd=cwd).stdout


def ref_armap(archive, cwd):
    """The "Archive map" block of llvm-nm --print-armap ("" without a map)."""
    out = tt.check([tt.LLVM_NM, '--print-armap', archive], cwd=cwd).stdout
    if not out.startswith('Archive map\n'):
        return ''
    return out[:out.index('\n\n') + 2]


def compare(row, archive, cwd, thin=False):
    got = ours('t', archive, cwd=cwd)
    want = ref_members(archive, cwd)
    if thin:
        # Both name thin members by the path they open; llvm-ar may leave
        # "./" or ".." parts in it.
        want = ''.join(os.path.normpath(l) + '\n' for l in want.splitlines())
        got_text = ''.join(os.path.normpath(l) + '\n' for l in got.stdout.splitlines())
    else:
        got_text = got.stdout
    if got.returncode != 0 or got_text != want or not want:
        fail('%s: members differ\nours:\n%s%s\nllvm-ar:\n%s' % (row, got.stdout, got.stderr, want))
    got = ours('armap', archive, cwd=cwd)
    want = ref_armap(archive, cwd)
    got_text = got.stdout
    if thin:
        got_text = ''.join(
            (l.rsplit(' in ', 1)[0] + ' in ' + os.path.basename(l.rsplit(' in ', 1)[1]) if ' in ' in l else l) + '\n'
            for l in got.stdout.splitlines())
    if got.returncode != 0 or got_text != want:
        fail('%s: symbol maps differ\nours:\n%s%s\nllvm-nm:\n%s' % (row, got.stdout, got.stderr, want))


def header(name, size, date=0, mode='644'):
    h = b'%-16s%-12d%-6d%-6d%-8s%-10d`\n' % (name, date, 0, 0, mode.encode(), size)
    assert len(h) == 60
    return h


def member(name, data):
    return header(name, len(data)) + data + (b'\n' if len(data) & 1 else b'')


def main():
    tmp = tt.tempdir()
    d = tmp.name
    names = ['a', 'b', 'member_with_a_long_name', 'nosyms']
    for n in names:
        src = os.path.join(d, n + '.c')
        with open(src, 'w') as f:
            if n == 'nosyms':
                f.write('static int keep(void) { return 1; }\n')
            else:
                f.write('int %s_fn(void) { return 1; }\nint %s_var = 3;\nint %s_common;\n' % (n, n, n))
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-fcommon', '-c', src, '-o',
                  os.path.join(d, n + '.o')])
    with open(os.path.join(d, 'odd.txt'), 'wb') as f:
        f.write(b'odd')
    objs = [n + '.o' for n in names] + ['odd.txt']

    # Archives llvm-ar makes.
    made = [('normal', 'rc', {}, False), ('thin', 'rcT', {}, True),
            ('sym64', 'rc', {'SYM64_THRESHOLD': '0'}, False), ('nomap', 'rcS', {}, False)]
    for row, flags, env, thin in made:
        ar = 'llvm_%s.a' % row
        tt.check([LLVM_AR, flags, ar] + objs, cwd=d, env=dict(os.environ, **env))
        compare('llvm-ar ' + row, ar, d, thin)
    # A thin archive opened from another directory names its members under
    # the archive's directory.
    compare('thin from above', os.path.join(os.path.basename(d), 'llvm_thin.a'), os.path.dirname(d), True)

    # Archives the library writes: byte for byte what llvm-ar writes with its
    # deterministic defaults, and read back identically by both sides.
    r = ours('rc', '--deterministic', 'ours.a', *objs, cwd=d)
    if r.returncode != 0:
        fail('writing an archive: ' + r.stderr)
    else:
        compare('written', 'ours.a', d)
        with open(os.path.join(d, 'ours.a'), 'rb') as f1, open(os.path.join(d, 'llvm_normal.a'), 'rb') as f2:
            if f1.read() != f2.read():
                fail('written archive differs from llvm-ar rc')
    r = ours('rc', '--deterministic', 'copied.a', 'llvm_normal.a', cwd=d)
    if r.returncode != 0:
        fail('copying members of an archive: ' + r.stderr)
    else:
        compare('copied from an archive', 'copied.a', d)
    for row, extra, thin in [('written thin', ['--thin'], True), ('written without map', ['--no-map'], False)]:
        out = row.replace(' ', '_') + '.a'
        r = ours('rc', '--deterministic', *extra, out, *objs, cwd=d)
        if r.returncode != 0:
            fail('%s: %s' % (row, r.stderr))
        else:
            compare(row, out, d, thin)
    r = ours('stat', 'ours.a', cwd=d)
    for line in r.stdout.splitlines():
        if not line.endswith(' 644 0 0 0'):
            fail('deterministic member header: ' + line)
    if r.returncode != 0 or len(r.stdout.splitlines()) != len(objs):
        fail('stat of written members: %s%s' % (r.stdout, r.stderr))

    # Forms llvm-ar does not write, built here: a BSD map whose last name has
    # no NUL (it ends at the map's end), a BSD table "ARFILENAMES/" with names
    # ended by newlines and a backslash read as a slash, and a BSD 4.4 name.
    with open(os.path.join(d, 'a.o'), 'rb') as f:
        a_data = f.read()
    with open(os.path.join(d, 'b.o'), 'rb') as f:
        b_data = f.read()
    strings = b'a_fn\0b_fn'  # no NUL after the last name
    first = 8 + 60 + 8 + 8 * 2 + len(strings) + (len(strings) & 1)
    second = first + 60 + len(a_data) + (len(a_data) & 1)
    bsd_map = struct.pack('<I', 16) + struct.pack('<IIII', 0, first, 5, second) + struct.pack('<I', len(strings)) + strings
    bsd = b'!<arch>\n' + member(b'__.SYMDEF', bsd_map) + member(b'a.o', a_data) + member(b'b.o', b_data)
    table = b'long\\named_member_one.o\nsecond_long_member_name.o\n'
    long_names = (b'!<arch>\n' + member(b'ARFILENAMES/', table) + member(b' 0', a_data) +
                  member(b' 24', b_data) + member(b'#1/12', b'bsd44name.ox' + b'hello!!!'))
    fixtures = [
        ('bsd map', 'bsd.a', bsd, 'a.o\nb.o\n', 'Archive map\na_fn in a.o\nb_fn in b.o\n\n'),
        ('long-name table', 'long.a', long_names,
         'long/named_member_one.o\nsecond_long_member_name.o\nbsd44name.ox\n', ''),
    ]
    for row, name, data, want_members, want_map in fixtures:
        path = os.path.join(d, name)
        with open(path, 'wb') as f:
            f.write(data)
        got = ours('t', name, cwd=d)
        if got.stdout != want_members:
            fail('%s: members\n%s%s' % (row, got.stdout, got.stderr))
        got = ours('armap', name, cwd=d)
        if got.stdout != want_map:
            fail('%s: map\n%s%s' % (row, got.stdout, got.stderr))
    got = ours('stat', 'long.a', cwd=d)
    if 'bsd44name.ox 8 ' not in got.stdout:
        fail('a BSD 4.4 name is not counted in the member size:\n' + got.stdout + got.stderr)

    # Hostile archives: each must end in a clean error or a listing, in one
    # process under the sanitizers.
    tt.check([LLVM_AR, 'rc', 'small.a', 'a.o', 'odd.txt'], cwd=d)
    tt.check([LLVM_AR, 'rcT', 'small_thin.a', 'a.o', 'member_with_a_long_name.o'], cwd=d)
    tt.check([LLVM_AR, 'rc', 'small64.a', 'odd.txt', 'a.o'], cwd=d, env=dict(os.environ, SYM64_THRESHOLD='0'))
    for name in ['small.a', 'small_thin.a', 'small64.a', 'bsd.a', 'long.a']:
        r = ours('hostile', name, cwd=d, timeout=900)
        if r.returncode != 0 or 'survived' not in r.stdout or 'ERROR' in r.stderr or 'runtime error' in r.stderr:
            fail('hostile %s:\n%s' % (name, (r.stdout + r.stderr)[-3000:]))

    # Thin archives that name themselves, directly or through a second one.
    def thin_nested(target):
        table = target.encode() + b'/\n'
        return b'!<thin>\n' + member(b'//', table) + header(b'/0:8', 100)
    for row, files in [('self', {'self.a': 'self.a'}),
                       ('dot path', {'dot.a': './dot.a'}),
                       ('pair', {'ping.a': 'pong.a', 'pong.a': 'ping.a'})]:
        for fname, target in files.items():
            with open(os.path.join(d, fname), 'wb') as f:
                f.write(thin_nested(target))
        first_file = next(iter(files))
        try:
            r = ours('t', first_file, cwd=d, timeout=60)
        except subprocess.TimeoutExpired:
            fail('thin archive %s: no end' % row)
            continue
        if r.returncode != 1 or 'malformed archive' not in r.stderr or 'ERROR' in r.stderr:
            fail('thin archive %s: %d\n%s%s' % (row, r.returncode, r.stdout, r.stderr))

    # A member too large for the size field of its header: the failure names
    # the input (the file is sparse and costs no disk).
    with open(os.path.join(d, 'huge.bin'), 'wb') as f:
        f.truncate(10 << 30)
    r = ours('rc', 'huge.a', 'huge.bin', cwd=d)
    os.unlink(os.path.join(d, 'huge.bin'))
    if r.returncode != 1 or 'error reading huge.bin' not in r.stderr or 'Sanitizer' in r.stderr:
        fail('member too large: %d\n%s' % (r.returncode, r.stderr[-2000:]))

    # A stale thin archive: its member's file grew after the archive was
    # made, and the member is still read within the size the archive
    # recorded, so the link stops instead of taking the whole new file.
    with open(os.path.join(d, 'grows.c'), 'w') as f:
        f.write('int grows_fn(void) { return 1; }\n')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', 'grows.c', '-o', 'grows.o'], cwd=d)
    tt.check([LLVM_AR, 'rcT', 'stale_thin.a', 'grows.o'], cwd=d)
    with open(os.path.join(d, 'grows.c'), 'w') as f:
        f.write('int grows_fn(void) { return 1; }\nint table[4096] = {1};\n')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', 'grows.c', '-o', 'grows.o'], cwd=d)
    r = subprocess.run([tt.TARQ, '-e', 'grows_fn', '-u', 'grows_fn', '-o', 'stale', 'stale_thin.a'], cwd=d,
                       capture_output=True, text=True, env=ENV)
    if r.returncode != 1 or 'stale_thin.a' not in r.stderr or os.path.exists(os.path.join(d, 'stale')):
        fail('stale thin archive member: %d\n%s' % (r.returncode, r.stderr))

    if failures:
        print('%d failures' % len(failures))
        sys.exit(1)
    print('ok')


main()
