"""Script errors through the tarq program: a syntax error in a linker
script, a version script or an MRI file names the file and the line (and the
language) with the fixed text, the link fails with status 1 and leaves no
output file; a bad character is only a warning; an input script reached
again through the inputs it names stops the link, and so do input scripts
read too many times and an expression nested too deeply."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

failures = []


def check(name, ok, detail):
    if not ok:
        failures.append(f'{name}: {detail}')


with tt.tempdir() as d:
    obj = os.path.join(d, 'empty.o')
    src = os.path.join(d, 'empty.s')
    tt.write_file(d, 'empty.s', '\n')
    subprocess.run([tt.LLVM_MC, '-triple=aarch64-linux-gnu', '-filetype=obj', src, '-o', obj], check=True)

    def write(name, text):
        return tt.write_file(d, name, text)

    bad_script = write('bad.t', 'SECTIONS {\n  .text : { *(.text) }\n  .data : { *(.data) } }\n}\n')
    bad_version = write('bad.map', 'V1 {\n  global: foo\n};\n')
    bad_mri = write('bad.mri', 'LOAD x.o\nfoo\n')
    bad_dynamic = write('bad.dyn', '{ foo }\n')
    # A bad first token after valid content still names the language.
    late_mri = write('late.mri', '12\n')
    late_version = write('late.map', 'V1 { global: foo; };\n}\n')
    # A chain of a left-associative operator deepens the tree, not the
    # parser's stack: it is refused before a walk over it overflows.
    deep = write('deep.t', 'a = 1; x = ' + ' + '.join(['a'] * 5000) + ';\n')

    cases = [
        ('script', ['-T', bad_script], 'bad.t:4: syntax error\n'),
        ('version script', ['--version-script', bad_version], 'bad.map:3: syntax error in VERSION script\n'),
        ('dynamic list', ['--dynamic-list', bad_dynamic], 'bad.dyn:1: syntax error in dynamic list\n'),
        ('MRI', ['-c', bad_mri], ": unrecognised keyword in MRI style script 'foo'\n"),
        ('MRI after valid content', ['-c', late_mri], 'late.mri:1: syntax error in MRI style script\n'),
        ('version script after valid content', ['--version-script', late_version],
         'late.map:2: syntax error in VERSION script\n'),
        ('expression chain', ['-T', deep], 'deep.t:1: expression nested too deeply\n'),
    ]
    for name, args, expected in cases:
        out = os.path.join(d, 'out.' + name.replace(' ', '_'))
        r = subprocess.run([tt.TARQ] + args + [obj, '-o', out], capture_output=True, text=True)
        check(name, r.returncode == 1, f'status {r.returncode}, stderr {r.stderr!r}')
        check(name, r.stderr.endswith(expected), f'stderr {r.stderr!r} does not end with {expected!r}')
        check(name, not os.path.exists(out), 'an output file was left')

    # A form feed is not a script character: it is reported and skipped (the
    # top level of a script is read as commands and expressions).
    warn = write('warn.t', 'SECTIONS {\n\f .text : { *(.text) } }\n')
    r = subprocess.run([tt.TARQ, '-T', warn, obj, '-o', os.path.join(d, 'out.warn')],
                       capture_output=True, text=True)
    check('invalid character', "warn.t:2: ignoring invalid character `\\014' in expression\n" in r.stderr,
          f'stderr {r.stderr!r}')

    # An input script that names itself, directly or through another one,
    # would be read forever; one that names the next one three times, along
    # a chain of eight, would be read 3^7 times.
    write('self.ld', 'INPUT(self.ld)\n')
    write('a.ld', 'GROUP(b.ld)\n')
    write('b.ld', 'INPUT(a.ld)\n')
    for i in range(7):
        write(f'm{i}.ld', 'INPUT(%s)\n' % ' '.join([f'm{i + 1}.ld'] * 3))
    write('m7.ld', 'x = 1;\n')
    for name, script, expected in [
            ('script naming itself', 'self.ld', "/self.ld' appears multiple times\n"),
            ('scripts naming each other', 'a.ld', "/a.ld' appears multiple times\n"),
            ('scripts naming the next several times', 'm0.ld', 'more than 1000 linker scripts read as inputs\n')]:
        try:
            r = subprocess.run([tt.TARQ, os.path.join(d, script), obj, '-o', os.path.join(d, 'out.loop')],
                               capture_output=True, text=True, timeout=120)
        except subprocess.TimeoutExpired:
            check(name, False, 'tarq did not stop')
            continue
        check(name, r.returncode == 1, f'status {r.returncode}, stderr {r.stderr[-300:]!r}')
        check(name, r.stderr.endswith(expected), f'stderr {r.stderr[-300:]!r}')

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('ok')
