#!/usr/bin/python3
"""Builds the generic relocation-code enumeration and its name table.

Input: tools/olib/reloc_codes.txt (one row per code or per run of codes).
Output: a header with `enum olib_reloc_code` and a source file with
`olib_reloc_code_real_names`, both indexed by code.  Every code from 1 to the
last listed one must be covered exactly once; code 0 and the end marker are
added here so that the table and the enumeration cannot drift apart.
"""
import sys


def read_rows(path):
    names = []  # index = code - 1
    next_code = 1
    family_counts = {}
    with open(path) as src:
        for lineno, line in enumerate(src, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            fields = line.split()
            if len(fields) != 2:
                sys.exit(f'{path}:{lineno}: expected two fields')
            span, name = fields
            first, _, last = span.partition('-')
            first = int(first)
            last = int(last) if last else first
            if first != next_code or last < first:
                sys.exit(f'{path}:{lineno}: code {first} out of order (expected {next_code})')
            if name.endswith('*'):
                prefix = name[:-1]
                start = family_counts.get(prefix, 0)
                names += [f'{prefix}{start + i}' for i in range(last - first + 1)]
                family_counts[prefix] = start + last - first + 1
            else:
                if last != first:
                    sys.exit(f'{path}:{lineno}: a range needs a PREFIX* name')
                names.append(name)
            next_code = last + 1
    if len(set(names)) != len(names):
        sys.exit(f'{path}: duplicate relocation names')
    return names


def main():
    data, header, source = sys.argv[1:4]
    names = read_rows(data)
    end = len(names) + 1
    with open(header, 'w') as out:
        out.write('// Generated from tools/olib/reloc_codes.txt by gen_reloc_codes.py: do not edit.\n')
        out.write('#ifndef OLIB_RELOC_CODES_H\n#define OLIB_RELOC_CODES_H\n\n')
        out.write('enum olib_reloc_code {\n')
        for code, name in enumerate(names, 1):
            out.write(f'  {name} = {code},\n')
        out.write(f'  OLIB_RELOC_UNUSED = {end}\n}};\n\n')
        out.write(f'inline constexpr unsigned olib_reloc_code_count = {end + 1};\n')
        out.write('extern const char *const olib_reloc_code_real_names[olib_reloc_code_count];\n\n')
        out.write('#endif\n')
    with open(source, 'w') as out:
        out.write('// Generated from tools/olib/reloc_codes.txt by gen_reloc_codes.py: do not edit.\n')
        out.write('#include "olib/reloc_codes.h"\n\n')
        out.write('const char *const olib_reloc_code_real_names[olib_reloc_code_count] = {\n')
        out.write('  "@@uninitialized@@",\n')
        for name in names:
            out.write(f'  "{name}",\n')
        out.write('  "@@overflow: OLIB_RELOC_UNUSED@@",\n};\n')


main()
