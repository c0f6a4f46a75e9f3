#!/usr/bin/env python3
"""x86 program properties of tarq -m elf_x86_64 links: the feature bits
every input has (IBT, SHSTK) survive, "-z ibt" and "-z shstk" add theirs
(making a note when no input has one), a property some input lacks goes,
ISA bits used by all inputs are ORed, and "-z cet-report=" names the
inputs that lack a checked feature.  Each row's note is read back with
llvm-readelf --notes."""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

START = r'''
    .text
    .globl _start
_start:
    movl $60, %eax
    xorl %edi, %edi
    syscall
'''


def note(props):
    """Assembly of a .note.gnu.property with (type, 32-bit value) pairs."""
    body = ''.join('    .long %#x\n    .long 4\n    .long %#x\n    .p2align 3\n' % p for p in props)
    size = 16 * len(props)
    return ('    .section .note.gnu.property,"a",@note\n    .p2align 3\n    .long 4\n    .long %d\n'
            '    .long 5\n    .asciz "GNU"\n%s' % (size, body))


FEATURE = 0xc0000002
ISA_USED = 0xc0010002

INPUTS = {
    'both': [(FEATURE, 3)],
    'ibt': [(FEATURE, 1)],
    'none': None,
    'isa1': [(FEATURE, 3), (ISA_USED, 1)],
    'isa2': [(FEATURE, 3), (ISA_USED, 2)],
}

# (row, inputs, options, expected note lines (normalised), expected messages)
ROWS = [
    ('IBT and SHSTK in every input', ['both', 'both'], [], ['x86 feature: IBT, SHSTK'], []),
    ('SHSTK missing in one input', ['both', 'ibt'], [], ['x86 feature: IBT'], []),
    ('-z shstk adds SHSTK back', ['both', 'ibt'], ['-z', 'shstk'], ['x86 feature: IBT, SHSTK'], []),
    ('an input without a note drops the features', ['both', 'none'], [], [], []),
    ('-z ibt with no note at all', ['none', 'none'], ['-z', 'ibt'], ['x86 feature: IBT'], []),
    ('-z ibt -z shstk over an input without a note', ['none', 'both'], ['-z', 'ibt', '-z', 'shstk'],
     ['x86 feature: IBT, SHSTK'], []),
    ('ISA bits used by every input are ORed', ['isa1', 'isa2'], [],
     ['x86 feature: IBT, SHSTK', 'x86 ISA used: x86-64-baseline, x86-64-v2'], []),
    ('ISA bits some input lacks go', ['isa1', 'both'], [], ['x86 feature: IBT, SHSTK'], []),
    ('cet-report=warning names the input without SHSTK', ['both', 'ibt'], ['-z', 'cet-report=warning'],
     ['x86 feature: IBT'], [r'warning: missing SHSTK property']),
    ('cet-report=error with -z shstk checks IBT only', ['ibt', 'none'],
     ['-z', 'cet-report=error', '-z', 'shstk'], [], [r'none-1\.o: error: missing IBT property']),
]


def notes_of(exe):
    out = tt.check([tt.LLVM_READELF, '--notes', exe]).stdout
    lines = [re.sub(r'^Properties:\s*', '', l.strip()) for l in out.splitlines()]
    return [l for l in lines if l.startswith('x86 ')]


failures = []
with tt.tempdir() as d:
    objects = {}

    def obj(kind, n):
        name = '%s-%d' % (kind, n)
        if name not in objects:
            src = tt.write_file(d, name + '.s', (START if n == 0 else '') + (note(INPUTS[kind]) if INPUTS[kind] else ''))
            path = os.path.join(d, name + '.o')
            tt.check([tt.LLVM_MC, '-triple=x86_64-linux-gnu', '-filetype=obj', '-o', path, src])
            objects[name] = path
        return objects[name]

    for row, kinds, options, want, messages in ROWS:
        inputs = [obj(k, i) for i, k in enumerate(kinds)]
        exe = os.path.join(d, re.sub(r'\W+', '_', row))
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-static', '-o', exe] + options + inputs)
        expect_fail = any('error:' in m for m in messages)
        if expect_fail:
            if r.returncode == 0:
                failures.append('%s: the link succeeded, expected a failure' % row)
        elif r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-1500:]))
            continue
        for m in messages:
            if not re.search(m, r.stderr):
                failures.append('%s: no message matching %r in: %s' % (row, m, r.stderr[-800:]))
        if not expect_fail:
            got = notes_of(exe)
            if got != want:
                failures.append('%s: notes %s, expected %s' % (row, got, want))
            run = tt.run([exe])
            if run.returncode != 0:
                failures.append('%s: the program ended with status %d' % (row, run.returncode))

    # The GOT and PLT sections the linker makes belong to the input that
    # carries the output's note, else to the first object, whether or not
    # it has relocations (here only the later input has one).
    with_reloc = os.path.join(d, 'reloc.o')
    tt.check([tt.LLVM_MC, '-triple=x86_64-linux-gnu', '-filetype=obj', '-o', with_reloc,
              tt.write_file(d, 'reloc.s', '    .data\nword:\n    .quad word\n')])
    for row, first in [('the first object holds them', obj('none', 0)),
                       ('the note\'s input holds them', obj('both', 0))]:
        exe, mapfile = os.path.join(d, 'owner'), os.path.join(d, 'owner.map')
        r = tt.run([tt.TARQ, '-m', 'elf_x86_64', '-static', '-o', exe, '-Map', mapfile, first, with_reloc])
        if r.returncode != 0:
            failures.append('%s: link failed: %s' % (row, r.stderr[-1500:]))
            continue
        owners = re.findall(r'^ \.got\.plt\s+0x[0-9a-f]+\s+0x[0-9a-f]+ (\S+)$', open(mapfile).read(), re.M)
        if owners != [first]:
            failures.append('%s: .got.plt made in %s, expected %s' % (row, owners, first))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('x86 properties ok')
