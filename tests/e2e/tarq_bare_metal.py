"""The bare-metal emulations read their default scripts from the files of
the "tarqscripts" folder the build makes beside the program and the install
puts below PREFIX/aarch64-linux-zent/lib.  A program whose `_start` makes
the exit system call is linked with each of them by its default script and
runs under qemu where qemu has a user mode for it (ILP32 has none: that
output is checked with llvm-readelf); the same links work from an install
made by "cmake --install"."""
import os
import re
import shutil
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

A64 = '.text\n.global _start\n_start:\n  mov x0, #42\n  mov x8, #93\n  svc #0\n'
ILP32 = '.text\n.global _start\n_start:\n  mov w0, #42\n  mov w8, #93\n  svc #0\n'
A32 = '.syntax unified\n.arm\n.text\n.global _start\n_start:\n  mov r0, #42\n  mov r7, #1\n  svc #0\n'

# emulation, assembler triple, source, extra link options, qemu (None: no
# user mode runs it), ELF class and data encoding llvm-readelf names.
CASES = [
    ('aarch64elf', 'aarch64-none-elf', A64, [], 'qemu-aarch64', 'ELF64', 'little'),
    ('aarch64elfb', 'aarch64_be-none-elf', A64, [], 'qemu-aarch64_be', 'ELF64', 'big'),
    ('aarch64elf32', 'aarch64-linux-gnu_ilp32', ILP32, [], None, 'ELF32', 'little'),
    ('aarch64elf32b', 'aarch64_be-linux-gnu_ilp32', ILP32, [], None, 'ELF32', 'big'),
    ('armelf', 'armv7a-none-eabi', A32, [], 'qemu-arm', 'ELF32', 'little'),
    # qemu-armeb runs the BE8 form: big-endian data, little-endian code.
    ('armelfb', 'armebv7a-none-eabi', A32, ['--be8'], 'qemu-armeb', 'ELF32', 'big'),
]

failures = []


def assemble(d, emulation, triple, source):
    obj = os.path.join(d, emulation + '.o')
    tt.check([tt.LLVM_MC, '-triple=' + triple, '-filetype=obj', tt.write_file(d, emulation + '.s', source), '-o',
              obj])
    return obj


def link_and_run(tarq, d, label, row, scripts_dir):
    emulation, triple, source, options, qemu, elf_class, data = row
    obj = assemble(d, emulation, triple, source)
    out = os.path.join(d, emulation + '.' + label)
    r = tt.run([tarq, '--verbose', '-m', emulation, '-o', out] + options + [obj])
    name = '%s (%s)' % (emulation, label)
    if r.returncode != 0:
        failures.append('%s: link failed: %s' % (name, r.stderr[-600:]))
        return
    # The script file read is the one of the folder the program found.
    script = os.path.join(scripts_dir, emulation + '.xc')
    opened = re.search(r'^opened script file (.*)$', r.stdout, re.M)
    if not opened or os.path.realpath(opened.group(1)) != os.path.realpath(script):
        failures.append('%s: read %s, not %s' % (name, opened and opened.group(1), script))
    header = tt.check([tt.LLVM_READELF, '-h', '-l', out]).stdout
    entry = int(re.search(r'Entry point address:\s+0x([0-9a-f]+)', header).group(1), 16)
    start = tt.symbol_address(out, '_start')
    if entry != start or not re.search(r'Class:\s+%s' % elf_class, header) or \
            not re.search(r'Data:.*%s endian' % data, header) or 'EXEC (Executable file)' not in header:
        failures.append('%s: header %s' % (name, header))
    # The default script puts the text after the headers of its first page.
    if emulation.startswith('aarch64') and start >> 12 != 0x400:
        failures.append('%s: _start at %#x' % (name, start))
    if qemu:
        got = tt.run([tt.tool(qemu), out])
        if got.returncode != 42:
            failures.append('%s: exits %d under %s %s' % (name, got.returncode, qemu, got.stderr[-300:]))


with tt.tempdir() as d:
    for row in CASES:
        link_and_run(tt.TARQ, d, 'build', row, os.path.join(os.path.dirname(tt.TARQ), 'tarqscripts'))

    # An install holds the programs and the script files; its linker finds
    # the files below the installed library folder.
    prefix = os.path.join(d, 'prefix')
    r = tt.run([tt.tool('cmake'), '--install', tt.BUILD_DIR, '--prefix', prefix])
    if r.returncode != 0:
        failures.append('cmake --install failed: ' + r.stdout[-300:] + r.stderr[-600:])
    else:
        for program in ('kiv', 'tarq'):
            if not os.access(os.path.join(prefix, 'bin', program), os.X_OK):
                failures.append('the install has no bin/%s' % program)
        scripts = os.path.join(prefix, 'aarch64-linux-zent', 'lib', 'tarqscripts')
        for row in CASES:
            link_and_run(os.path.join(prefix, 'bin', 'tarq'), d, 'install', row, scripts)
        shutil.rmtree(prefix)

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('bare-metal emulations ok')
