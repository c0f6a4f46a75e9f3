"""Compressed debugging sections as link input: kiv -g compresses its DWARF
sections by default, and tarq reads them in their uncompressed form, applies
their relocations and writes them uncompressed.  The line table of the output
must say what ld.lld's says for the same object, address for address relative
to the start of the code.
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
READELF = tt.tool('llvm-readelf')
DWARFDUMP = tt.tool('llvm-dwarfdump')

SOURCE = '''  .text
  .globl _start
  .type _start, %function
_start:
  mov x0, #40
  add x0, x0, #2
  bl done
  .size _start, .-_start
  .type done, %function
done:
  mov x8, #93
  svc #0
  .size done, .-done
'''


def line_rows(exe):
    """(address - first address, line) of every row of the line table."""
    out = tt.check([DWARFDUMP, '--debug-line', exe]).stdout
    rows = [(int(m.group(1), 16), int(m.group(2)))
            for m in re.finditer(r'^0x([0-9a-f]{16})\s+(\d+)\s', out, re.M)]
    if not rows:
        sys.exit('no line rows in %s:\n%s' % (exe, out))
    return [(a - rows[0][0], line) for a, line in rows]


def main():
    with tt.tempdir() as d:
        r, obj = tt.kiv_assemble(SOURCE, d, 'dbg', ('-g',))
        if r.returncode != 0:
            sys.exit('kiv failed: ' + r.stderr)
        sections = tt.check([READELF, '-S', '-W', obj]).stdout
        if not re.search(r'\.debug_\w+\s+PROGBITS.*\bC\b', sections):
            sys.exit('expected kiv -g to compress a debugging section:\n' + sections)
        ours, ref = os.path.join(d, 'ours'), os.path.join(d, 'ref')
        r = tt.run([os.environ['TARQ'], '-static', '-o', ours, obj], env=ENV)
        if r.returncode != 0:
            sys.exit('tarq failed on compressed debugging sections: ' + r.stderr)
        tt.check([tt.LD_LLD, '-static', '-o', ref, obj])
        failures = []
        status = tt.qemu_run(ours).returncode
        if status != 42:
            failures.append('program exited with %d, expected 42' % status)
        out_sections = tt.check([READELF, '-S', '-W', ours]).stdout
        if re.search(r'\.debug_\w+\s+PROGBITS.*\bC\b', out_sections):
            failures.append('output debugging sections are compressed:\n' + out_sections)
        if line_rows(ours) != line_rows(ref):
            failures.append('line table differs from ld.lld\'s: %s vs %s' % (line_rows(ours), line_rows(ref)))
        if failures:
            sys.exit('\n'.join(failures))
    print('ok')


if __name__ == '__main__':
    main()
