"""BE8 output: big-endian ARM and Thumb objects linked by tarq with --be8
keep their data big-endian and get their instructions byte-swapped to
little-endian (by the objects' mapping symbols), so the program runs under
qemu-armeb; the header carries the BE8 flag; little-endian objects are
refused in a BE8 link. An object from a relocatable link of those objects
links and runs the same."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import arm_freestanding
import toolchain_test as tt

MAIN = arm_freestanding.SYSCALLS + r'''
int thumb_mul(int, int);
static const unsigned table[4] = {0x11223344, 0x55667788, 3, 4};
static const unsigned short halves[2] = {0x1234, 0x5678};
void _start(void) {
  static const char msg[] = "be8 ok\n";
  sys_write(1, msg, sizeof msg - 1);
  sys_exit(thumb_mul(table[2], table[3]) + (table[0] == 0x11223344) + (halves[1] == 0x5678));
}
'''
THUMB = 'int thumb_mul(int a, int b) { return a * b + 28; }\n'

failures = []
with tt.tempdir() as d:
    objs = []
    for name, text, flag in (('main', MAIN, '-marm'), ('thumb', THUMB, '-mthumb')):
        src = tt.write_file(d, name + '.c', text)
        objs.append(os.path.join(d, name + '.o'))
        tt.check([tt.CLANG, '--target=armebv7a-linux-gnueabihf', '-O2', '-ffreestanding', '-fno-pic', flag, '-c', src,
                  '-o', objs[-1]])
    # The same program from the objects, and from one object that a
    # relocatable link made of them: its code sections keep their own
    # mapping symbols and nothing marks them as data.
    combined = os.path.join(d, 'combined.o')
    tt.check([tt.TARQ, '-m', 'armelfb_linux_eabi', '-r', '-o', combined] + objs)
    for how, inputs in (('objects', objs), ('relocatable link', [combined])):
        out = os.path.join(d, 'be8')
        r = tt.run([tt.TARQ, '-m', 'armelfb_linux_eabi', '--be8', '-o', out] + inputs)
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (how, r.stderr[-1000:]))
            continue
        got = tt.run([tt.tool('qemu-armeb'), out])
        if (got.stdout, got.returncode) != ('be8 ok\n', 42):
            failures.append('%s: runs as %r %d %s' % (how, got.stdout, got.returncode, got.stderr[-300:]))
        header = tt.check([tt.LLVM_READELF, '-h', out]).stdout
        flags = re.search(r'Flags:\s+0x([0-9a-f]+)', header)
        if not flags or not int(flags.group(1), 16) & 0x800000 or 'big endian' not in header:
            failures.append('%s: no BE8 flag in the header: %s' % (how, header))

    le = os.path.join(d, 'le.o')
    tt.check([tt.CLANG, '--target=armv7a-linux-gnueabihf', '-O2', '-c', tt.write_file(d, 'le.c', THUMB), '-o', le])
    r = tt.run([tt.TARQ, '-m', 'armelf_linux_eabi', '--be8', '-o', os.path.join(d, 'bad'), le])
    if r.returncode != 1 or 'BE8 images only valid in big-endian mode' not in r.stderr:
        failures.append('little-endian input: status %d %s' % (r.returncode, r.stderr[-500:]))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('arm be8 ok')
