"""Source positions in tarq's messages: an undefined reference in an object
compiled by clang -g (DWARF 4 and 5) or assembled by kiv -g (DWARF 3 and 5
line tables) is reported with the function, the source file and the line,
and so is a relocation that does not fit; the file, line and function are
those ld.lld names for the same inputs.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []

C_SOURCE = '''extern int missing_fn(int);
int caller(int v) {
  int w = v * 3;
  return missing_fn(w) + 1;
}
void _start(void) { caller(2); }
'''

ASM_UNDEFINED = '''  .text
  .globl _start
  .type _start, %function
_start:
  mov x0, #1
  add x0, x0, #2

  bl undefined_thing
  ret
  .size _start, .-_start
'''

ASM_OVERFLOW = '''  .text
  .globl _start
  .type _start, %function
_start:
  nop
  adr x0, far_sym
  ret
  .size _start, .-_start
'''


def fail(what):
    failures.append(what)
    print('FAIL:', what)


def tarq(*args):
    return subprocess.run([tt.TARQ] + list(args), capture_output=True, text=True, errors='replace', env=ENV,
                          timeout=300)


def lld_position(obj, *extra):
    """(file name as ld.lld gives it, line, function) of the first error."""
    r = tt.run([tt.LD_LLD, '-o', os.devnull, obj] + list(extra), errors='replace')
    m = re.search(r'>>> referenced by (\S+?):(\d+)(?: \((\S+?):\d+\))?', r.stderr)
    f = re.search(r'\(function (\w+):|>>>\s+\S+:\((\w+)\)', r.stderr)
    if not m or not f:
        raise RuntimeError('ld.lld gave no position:\n' + r.stderr)
    return m.group(3) or m.group(1), m.group(2), f.group(1) or f.group(2)


def expect(row, r, pattern):
    if r.returncode != 1:
        fail('%s: tarq status %d' % (row, r.returncode))
    if not re.search(pattern, r.stderr, re.M):
        fail('%s: %r not found in\n%s' % (row, pattern, r.stderr))
    if 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
        fail('%s: sanitizer report\n%s' % (row, r.stderr))


def main():
    with tt.tempdir() as d:
        src = tt.write_file(d, 'u.c', C_SOURCE)
        rows = []
        for version in (4, 5):
            obj = os.path.join(d, 'u%d.o' % version)
            tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-g', '-gdwarf-%d' % version, '-O0', src,
                      '-o', obj])
            rows.append(('clang -gdwarf-%d' % version, obj, (), 'missing_fn'))
        for args, name in (((), 'k3'), (('--gdwarf-5',), 'k5')):
            r, obj = tt.kiv_assemble(ASM_UNDEFINED, d, name, ('-g', '--nocompress-debug-sections') + args)
            if r.returncode != 0:
                fail('kiv %s: %s' % (name, r.stderr))
                continue
            rows.append(('kiv -g %s' % ' '.join(args), obj, (), 'undefined_thing'))

        for row, obj, extra, symbol in rows:
            path, line, function = lld_position(obj, *extra)
            if not os.path.isabs(path):
                path = os.path.join(d, path)
            r = tarq('-o', os.path.join(d, 'out'), obj, *extra)
            expect(row, r, r"^(?:\S*/)?tarq: %s: in function `%s':\n%s:%s:%s: undefined reference to `%s'$" %
                   (re.escape(obj), function, re.escape(obj), re.escape(path), line, symbol))

        r, obj = tt.kiv_assemble(ASM_OVERFLOW, d, 'ov', ('-g', '--nocompress-debug-sections'))
        if r.returncode != 0:
            fail('kiv overflow source: ' + r.stderr)
        else:
            defsym = ('--defsym', 'far_sym=0x40000000')
            path, line, function = lld_position(obj, *defsym)
            if not os.path.isabs(path):
                path = os.path.join(d, path)
            r = tarq('-o', os.path.join(d, 'out'), obj, *defsym)
            expect('relocation overflow', r,
                   r"^(?:(?:\S*/)?tarq: )?%s: in function `%s':\n%s:%s:%s:\(\.text\+0x4\): relocation truncated to fit: "
                   r"R_AARCH64_ADR_PREL_LO21 against symbol `far_sym'" %
                   (re.escape(obj), function, re.escape(obj), re.escape(path), line))

    if failures:
        print('%d failure(s)' % len(failures))
        sys.exit(1)
    print('ok')


main()
