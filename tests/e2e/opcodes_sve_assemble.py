"""The SVE and SVE2 rows through the assembler: every example of the rows in
opcodes/rows/sve*.rows assembles with `kiv` without a message when all SVE
extensions are selected, and each is refused with "selected processor does
not support" once the extension its row needs is left out of `.arch`."""
import os
import re
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

ROWS = os.path.join(tt.SOURCE_DIR, 'opcodes', 'rows')
sys.path.insert(0, os.path.join(tt.SOURCE_DIR, 'tools', 'opcodes'))
import rows as rowlib  # noqa: E402

EXTENSIONS = ['sve2', 'sve2-aes', 'sve2-sha3', 'sve2-sm4', 'sve2-bitperm', 'f32mm', 'f64mm']
# The extensions selected to leave out each feature set of the rows.
WITHOUT = {
    'sve': [],
    'sve2': ['sve'],
    'sve2aes': [e for e in EXTENSIONS if e != 'sve2-aes'],
    'sve2sha3': [e for e in EXTENSIONS if e != 'sve2-sha3'],
    'sve2sm4': [e for e in EXTENSIONS if e != 'sve2-sm4'],
    'sve2bitperm': [e for e in EXTENSIONS if e != 'sve2-bitperm'],
    'f32mm_sve': [e for e in EXTENSIONS if e != 'f32mm'],
    'f64mm_sve': [e for e in EXTENSIONS if e != 'f64mm'],
}
PRED_PRFX = re.compile(r'movprfx z(\d+)\.([bhsd]), p(\d+)/[zm], z(\d+)\.[bhsd]')
UNPRED_PRFX = re.compile(r'movprfx z(\d+), z(\d+)')


def examples():
    out = []
    for fname in sorted(f for f in os.listdir(ROWS) if f.startswith('sve') and f.endswith('.rows')):
        with open(os.path.join(ROWS, fname)) as f:
            for n, raw in enumerate(f, 1):
                cols, exs = rowlib._split_row(raw.rstrip('\n'))
                if cols and not cols[0].startswith('@'):
                    out += [('%s:%d' % (fname, n), cols[4], e) for e in exs]
    return out


def follower(e):
    """An instruction that the MOVPRFX example may prefix, so that the
    assembler's sequence check stays quiet; None for other examples."""
    m = PRED_PRFX.fullmatch(e)
    if m:
        d, t, g, src = m.groups()
    else:
        m = UNPRED_PRFX.fullmatch(e)
        if not m:
            return None
        (d, src), t, g = m.groups(), 'd', '0'
    return 'add z%s.%s, p%s/m, z%s.%s, z%s.%s' % (d, t, g, d, t, src, t)


def assemble(arch, lines):
    """Runs kiv on the lines after an .arch directive; returns (status,
    {source line: message})."""
    with tt.tempdir() as d:
        with open(os.path.join(d, 't.s'), 'w') as f:
            f.write('\t.arch armv8.6-a%s\n' % ''.join('+' + e for e in arch))
            f.write(''.join('\t%s\n' % l for l in lines))
        r = tt.run([tt.KIV, '-o', 't.o', 't.s'], cwd=d)
    messages = {}
    for m in re.finditer(r'^t\.s:(\d+): (.*)$', r.stderr, re.M):
        messages.setdefault(int(m.group(1)) - 1, m.group(2))
    return r.returncode, messages, r.stderr


cases = examples()
assert len(cases) > 3000, len(cases)

# All extensions: every example is taken without a word.
lines, where = [], {}
for w, _, e in cases:
    lines.append(e)
    where[len(lines)] = (w, e)
    f = follower(e)
    if f:
        lines.append(f)
status, messages, stderr = assemble(EXTENSIONS, lines)
problems = ['%s: "%s": %s' % (where[n][0], where[n][1], msg) for n, msg in sorted(messages.items())
            if n in where]
assert not problems and status == 0 and not stderr, '\n'.join(problems) or stderr

# Without its extension, every example is refused.
by_feature = {}
for w, feature, e in cases:
    if not e.startswith('movprfx'):
        by_feature.setdefault(feature, []).append((w, e))
for feature, group in sorted(by_feature.items()):
    status, messages, _ = assemble(WITHOUT[feature], [e for _, e in group])
    missing = ['%s: "%s" assembles without %s' % (w, e, feature)
               for i, (w, e) in enumerate(group, 1)
               if 'selected processor does not support' not in messages.get(i, '')]
    assert status != 0 and not missing, '\n'.join(missing)
print('SVE rows assemble: %d examples' % len(cases))
