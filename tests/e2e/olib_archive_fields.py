"""Archives with one field made inconsistent with the bytes around it: a
last member cut short, a SysV map counting more entries than it holds, a
BSD map whose entry array is not whole entries, a BSD 4.4 name longer than
its member. Each must be refused with status 1 and name nothing it could
not read; where llvm-ar also refuses the archive it is said below.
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


def header(name, size):
    return b'%-16s%-12d%-6d%-6d%-8s%-10d`\n' % (name, 0, 0, 0, b'644', size)


def member(name, data):
    return header(name, len(data)) + data + (b'\n' if len(data) & 1 else b'')


def main():
    tmp = tt.tempdir()
    d = tmp.name
    for n in ['a', 'b']:
        with open(os.path.join(d, n + '.c'), 'w') as f:
            f.write('int %s_fn(void) { return 1; }\n' % n)
        tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', n + '.c', '-o', n + '.o'], cwd=d)
    tt.check([LLVM_AR, 'rc', 'normal.a', 'a.o', 'b.o'], cwd=d)
    with open(os.path.join(d, 'normal.a'), 'rb') as f:
        normal = f.read()
    with open(os.path.join(d, 'a.o'), 'rb') as f:
        a_data = f.read()
    # The SysV map's entry count is the first word of the first member.
    assert normal[8:9] == b'/'
    huge_count = normal[:68] + struct.pack('>I', 0x1000) + normal[72:]
    strings = b'a_fn\0'
    bsd_map = struct.pack('<I', 12) + struct.pack('<III', 0, 8, 5) + struct.pack('<I', len(strings)) + strings

    # (row, bytes, members listed before the error, llvm-ar refuses it too)
    rows = [
        ('last member cut short', normal[:-10], 'a.o\n', True),
        ('map counts more entries than it holds', huge_count, '', False),
        ('map array not whole entries', b'!<arch>\n' + member(b'__.SYMDEF', bsd_map) + member(b'a.o', a_data),
         '', False),
        ('BSD 4.4 name past its member', b'!<arch>\n' + member(b'#1/20', b'shortname'), '', True),
    ]
    failures = 0
    for row, data, listed, llvm_refuses in rows:
        path = os.path.join(d, 'case.a')
        with open(path, 'wb') as f:
            f.write(data)
        r = subprocess.run([OLIB_AR, 't', path], capture_output=True, text=True, env=ENV, timeout=60)
        if r.returncode != 1 or r.stdout != listed or 'runtime error' in r.stderr or 'ERROR' in r.stderr:
            print('FAIL: %s: status %d\n%s%s' % (row, r.returncode, r.stdout, r.stderr))
            failures += 1
        ref = subprocess.run([LLVM_AR, 't', path], capture_output=True, text=True)
        if (ref.returncode != 0) != llvm_refuses:
            print('FAIL: %s: llvm-ar status %d, expected it to %s' %
                  (row, ref.returncode, 'refuse' if llvm_refuses else 'list'))
            failures += 1
    if failures:
        sys.exit(1)
    print('ok')


main()
