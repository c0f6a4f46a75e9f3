#!/usr/bin/env python3
"""Ownership of the script lexer's token texts: the grammar keeps some names
in the statement tree, puts some in tables the link frees before it exits,
and only looks at others, so the lexer's pool owns them all.  A fill
pattern (=0x...) lives with the statement tree.  Each row links
one small object with leak detection on, and no leak may come from the
lexer.  Needs the sanitized build (the suite's)."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

# Row name, script text (None: the built-in script), extra options.
ROWS = [
    ('built-in script', None, []),
    ('-T script with strings, a search dir and a fill', '''OUTPUT_FORMAT("elf64-littleaarch64")
SEARCH_DIR("/nonexistent/lib"); ENTRY(_start)
SECTIONS { . = SEGMENT_START("text-segment", 0x400000); .text : { *(.text .text.*) } =0x1f2003d5
  /DISCARD/ : { *(.comment) } }
''', []),
    ('version script', '{ global: _start; local: *; };\n', ['-shared']),
]


def main():
    if not tt._sanitized(tt.TARQ):
        sys.exit('tarq is not built with AddressSanitizer: leak detection cannot run')
    failures = []
    with tt.tempdir() as d:
        r, obj = tt.kiv_assemble('.globl _start\n_start: ret\n', d)
        if r.returncode != 0:
            sys.exit('kiv failed:\n' + r.stderr)
        env = dict(os.environ, ASAN_OPTIONS='detect_leaks=1')
        for i, (name, script, options) in enumerate(ROWS):
            cmd = [tt.TARQ, '-o', os.path.join(d, f'out{i}')] + options
            if script is not None:
                path = tt.write_file(d, f's{i}.ld', script)
                cmd += ['--version-script', path] if '-shared' in options else ['-T', path]
            r = tt.run(cmd + [obj], env=env)
            leaks = [block for block in r.stderr.split('\n\n')
                     if 'leak of' in block and ('yylex' in block or 'exp_get_fill' in block)]
            if leaks:
                failures.append(f'{name}: token texts or fill patterns leak:\n' + '\n\n'.join(leaks))
    if failures:
        sys.exit('\n\n'.join(failures))
    print('ok')


if __name__ == '__main__':
    main()
