"""Corpus test of the assembler: a set of C and C++ sources, each compiled
to assembly by the reference compiler under many option sets, assembled by
`kiv`.  Every executable section must be byte-identical to the reference
compiler's own object, the relocations of every section equal, and the
programs built from the two objects must behave the same under emulation."""
import concurrent.futures
import os
import sys
import unittest

from elftools.elf.constants import SH_FLAGS
from elftools.elf.elffile import ELFFile
from elftools.elf.descriptions import describe_reloc_type
from elftools.elf.relocation import RelocationSection

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

CORPUS = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'kiv', 'corpus')

# Sources and whether they have a main (and so can be linked and run).
SOURCES = {
    'records.c': True,    # records, unions, bit-fields, jump tables, varargs, big frame, __int128
    'numeric.c': True,    # floating point, vector loops, atomics, thread-locals
    'control.c': True,    # labels as values, recursion, VLAs, inline assembly, aliases, constructors
    'tables.c': False,    # data referenced from code, weak symbols, pointer tables
    'shapes.cc': True,    # virtual calls, templates, exceptions, static constructors
    'library.cc': True,   # std::string/vector/map/function, thread-local objects
}

# Unwind tables stay on: the call-frame directives are part of what is
# assembled.
COMMON = ['--target=aarch64-linux-gnu', '-fno-addrsig']

FLAG_SETS = [
    ['-O0'],
    ['-O2'],
    ['-Os'],
    ['-O2', '-fPIC'],
    ['-O2', '-mcmodel=large'],
    ['-O2', '-mcmodel=tiny'],
    ['-O2', '-fPIC', '-ftls-model=global-dynamic'],
    ['-O2', '-fPIC', '-ftls-model=local-dynamic'],
    ['-O2', '-ftls-model=initial-exec'],
    ['-O2', '-ftls-model=local-exec'],
    ['-O2', '-ffunction-sections'],
    ['-O2', '-mbranch-protection=standard'],
    ['-O2', '-march=armv8.2-a+sve'],
    # Other optimisation levels with the code-model and TLS options, whose
    # unoptimised address sequences differ.
    ['-O0', '-fPIC', '-ftls-model=global-dynamic'],
    ['-Os', '-fPIC', '-ftls-model=local-dynamic', '-ffunction-sections'],
    ['-O0', '-mcmodel=large', '-ftls-model=initial-exec'],
    ['-Os', '-mcmodel=tiny', '-ftls-model=local-exec', '-mbranch-protection=standard'],
    ['-O3', '-march=armv8.2-a+sve', '-fPIC'],
]

# The linked-and-run subset: each source with a main at these option sets.
RUN_FLAG_SETS = [
    ['-O0'],
    ['-Os', '-mbranch-protection=standard'],
    ['-O2', '-mcmodel=large', '-ftls-model=local-exec'],
    ['-O2', '-march=armv8.2-a+sve', '-ffunction-sections'],
    ['-O2', '-fPIC', '-ftls-model=global-dynamic'],
    ['-O0', '-fPIC', '-ftls-model=local-dynamic'],
    ['-O2', '-mcmodel=tiny', '-ftls-model=initial-exec'],
]

# (source, flags joined by spaces) -> why kiv still differs from the
# reference.  The test checks these cases still differ, so a fix is noticed.
KNOWN_DIFFERENCES = {
}

CXX_LIBS = [os.path.join(tt.AARCH64_GCC_DIR, 'libstdc++.a'),
            os.path.join(tt.AARCH64_LIBC_DIR, 'libm.a')]
C_LIBS = [os.path.join(tt.AARCH64_LIBC_DIR, 'libm.a')]


def is_cxx(source):
    return source.endswith('.cc')


def compile_args(source, flags):
    lang = ['-std=c++17'] if is_cxx(source) else []
    return [tt.CLANG] + COMMON + lang + flags


def march(flags):
    return [f for f in flags if f.startswith('-march=')]


def parallel(function, rows):
    """Runs function(row) for every row on a few threads (each row starts
    processes); returns the results in row order."""
    with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 4)) as pool:
        return list(pool.map(function, rows))


def section_name(elf, index):
    return elf.get_section(index).name


def symbol_name(elf, symbols, index, addend, objects):
    """The name a relocation's symbol is compared by, and its addend.

    Symbols are compared by name, not index: two correct assemblers may
    order the symbol table differently (local symbols, section symbols made
    on demand), so indices say nothing about which symbol is meant.  A
    section symbol plus addend is further named by the object it points
    into, because where an assembler lays out local common symbols inside
    their section is its own choice and moves the addend."""
    if index == 0:
        return '', addend
    sym = symbols[index]
    if sym['st_info']['type'] != 'STT_SECTION':
        return sym.name, addend
    shndx = sym['st_shndx']
    for value, size, name in objects.get(shndx, ()):
        if value <= addend < value + size:
            return '%s in %s' % (name, section_name(elf, shndx)), addend - value
    return 'section ' + section_name(elf, shndx), addend


def sized_symbols(symbols):
    """Section index -> (value, size, name) of the sized symbols defined there."""
    objects = {}
    for sym in symbols:
        if sym['st_size'] and isinstance(sym['st_shndx'], int) and sym.name:
            objects.setdefault(sym['st_shndx'], []).append(
                (sym['st_value'], sym['st_size'], sym.name))
    return objects


# The reference sizes frame-entry address fields by code model while kiv,
# which sees no code model, keeps them 32-bit; both are pc-relative.
PCREL_DATA = {'R_AARCH64_PREL32', 'R_AARCH64_PREL64'}


def normalise(path, frames):
    """(executable sections, relocations, unwind rows) of an object, given
    the reference disassembler's frame listing of it.  Executable sections
    map name -> list of contents (several sections may share a name, e.g.
    grouped inline functions; the list is sorted).  Relocations are sorted
    by the name of the section they apply to, then offset, and carry type,
    symbol name and addend."""
    code = {}
    relocs = []
    tables = {}  # symbol table index -> (symbols, sized symbols), read once
    with open(path, 'rb') as f:
        elf = ELFFile(f)
        for sec in elf.iter_sections():
            if sec['sh_type'] == 'SHT_PROGBITS' and sec['sh_flags'] & SH_FLAGS.SHF_EXECINSTR:
                code.setdefault(sec.name, []).append(sec.data())
            if isinstance(sec, RelocationSection):
                if sec['sh_link'] not in tables:
                    symbols = list(elf.get_section(sec['sh_link']).iter_symbols())
                    tables[sec['sh_link']] = symbols, sized_symbols(symbols)
                symbols, objects = tables[sec['sh_link']]
                target = section_name(elf, sec['sh_info'])
                for r in sec.iter_relocations():
                    kind = describe_reloc_type(r['r_info_type'], elf)
                    name, addend = symbol_name(elf, symbols, r['r_info_sym'],
                                               r['r_addend'] if r.is_RELA() else 0, objects)
                    offset = r['r_offset']
                    if target == '.eh_frame':
                        # The order of frame entries (the reference groups
                        # them by common entry) and the width of their
                        # address fields are the assembler's to choose;
                        # what must match is which code each entry covers.
                        offset = 0
                        if kind in PCREL_DATA:
                            kind = 'pc-relative data'
                    relocs.append((target, offset, kind, name, addend))
    for name in code:
        code[name].sort()
    relocs.sort()
    return code, relocs, unwind_rows(frames)


def unwind_rows(out):
    """The unwind table of every frame entry of an object, from the
    reference disassembler's frame listing OUT: its code length and the rows
    (location -> rule for the frame address and each saved register) it
    describes, sorted.  Rows, unlike the encoded instructions, do not depend
    on the alignment factors or the entry order an assembler picks."""
    entries, current = [], None
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3] in ('CIE', 'FDE'):
            current = None
            if fields[3] == 'FDE':
                start, end = line.split('pc=')[1].split('...')
                current = [int(end, 16) - int(start, 16)]
                entries.append(current)
        elif current is not None and line.strip().startswith('0x'):
            current.append(line.strip())
    return sorted(entries)


def first_difference(ours, ref):
    """A short description of how two normalised objects differ, or None."""
    code_o, rel_o, unwind_o = ours
    code_r, rel_r, unwind_r = ref
    if sorted(code_o) != sorted(code_r):
        return 'code sections differ: kiv %s, reference %s' % (sorted(code_o), sorted(code_r))
    for name in sorted(code_r):
        if len(code_o[name]) != len(code_r[name]):
            return '%d sections named %s, the reference %d' % (len(code_o[name]), name, len(code_r[name]))
        for a, b in zip(code_o[name], code_r[name]):
            if a != b:
                off = next((i for i in range(min(len(a), len(b))) if a[i] != b[i]), min(len(a), len(b)))
                return '%s differs at offset %#x (sizes %d, %d)' % (name, off, len(a), len(b))
    if rel_o != rel_r:
        only_o = sorted(set(rel_o) - set(rel_r))[:3]
        only_r = sorted(set(rel_r) - set(rel_o))[:3]
        return 'relocations differ: kiv only %s; reference only %s' % (only_o, only_r)
    if unwind_o != unwind_r:
        diff = [(a, b) for a, b in zip(unwind_o, unwind_r) if a != b][:1]
        return 'unwind tables differ (%d, %d entries; first: %s)' % (len(unwind_o), len(unwind_r), diff)
    return None


FRAMES_BATCH = 16


def frame_listings(paths):
    """{path: frame listing} of every object, from one disassembler run per
    batch of objects (its start-up costs more than one object's listing).
    Should a batch fail, each of its objects is listed alone, so the failure
    names its object."""
    def batch(chunk):
        r = tt.run([tt.LLVM_OBJDUMP, '--dwarf=frames'] + chunk)
        if r.returncode != 0 or r.stderr:
            return {p: tt.check([tt.LLVM_OBJDUMP, '--dwarf=frames', p]).stdout for p in chunk}
        listings, current = {}, None
        for line in r.stdout.splitlines(keepends=True):
            head = line.rstrip('\n').split(':\tfile format ')
            if len(head) == 2 and head[0] in chunk:
                current = listings[head[0]] = []
            elif current is not None:
                current.append(line)
        if sorted(listings) != sorted(chunk):
            raise RuntimeError('frame listing of %s names objects %s' % (chunk, sorted(listings)))
        return {p: ''.join(lines) for p, lines in listings.items()}
    listings = {}
    for part in parallel(batch, [paths[i:i + FRAMES_BATCH] for i in range(0, len(paths), FRAMES_BATCH)]):
        listings.update(part)
    return listings


# (source, flags tuple) -> (ok, detail, kiv's object, reference object) of
# every case assembled so far: the run cases reuse what the object cases
# made, and each case is compiled, assembled and compared once.
_assembled = {}
_workdir = []


def case_dir(flags):
    if not _workdir:
        _workdir.append(tt.lasting_tempdir())
    d = os.path.join(_workdir[0], '_'.join(f.strip('-').replace('=', '-') for f in flags) or 'none')
    os.makedirs(d, exist_ok=True)
    return d


def compile_batch(job):
    """One reference compiler run over all sources of one language at one
    option set, to assembly text or to objects (MODE -S or -c).  Each
    source is compiled on its own as when named alone, and the outputs are
    the same; only the compiler's start-up is shared."""
    flags, sources, mode = job
    tt.check(compile_args(sources[0], list(flags)) + [mode] + [os.path.join(CORPUS, s) for s in sources],
             cwd=case_dir(flags))


def stem(source, flags):
    return os.path.join(case_dir(flags), os.path.splitext(source)[0])


def assemble(case):
    """kiv's run over one case's assembly text; None or why it failed."""
    source, flags = case
    r = tt.run([tt.KIV] + march(flags) + ['-o', stem(source, flags) + '.kiv.o', stem(source, flags) + '.s'])
    if r.returncode != 0 or r.stderr:
        return 'kiv failed (%d): %s' % (r.returncode, r.stderr[:2000])
    return None


def assemble_cases(cases):
    """Compiles (source, flags) cases both ways, assembles them with kiv and
    compares the objects; returns [(ok, detail, ours, ref)] in case order."""
    cases = [(s, tuple(flags)) for s, flags in cases]
    todo = sorted(set(c for c in cases if c not in _assembled))
    groups = {}
    for source, flags in todo:
        groups.setdefault((flags, is_cxx(source)), []).append(source)
    parallel(compile_batch, [(flags, sources, mode) for (flags, _), sources in sorted(groups.items())
                             for mode in ('-S', '-c')])
    failures = parallel(assemble, todo)
    objects = [stem(s, f) + suffix for (s, f), failed in zip(todo, failures) if failed is None
               for suffix in ('.kiv.o', '.o')]
    frames = frame_listings(objects)
    for (source, flags), failed in zip(todo, failures):
        ours, ref = stem(source, flags) + '.kiv.o', stem(source, flags) + '.o'
        if failed is not None:
            _assembled[source, flags] = False, failed, ours, ref
            continue
        diff = first_difference(normalise(ours, frames[ours]), normalise(ref, frames[ref]))
        _assembled[source, flags] = diff is None, diff, ours, ref
    return [_assembled[c] for c in cases]


def run_case(case):
    """Links both objects of one assembled case statically and runs them;
    returns ((status, stdout) of kiv's, of the reference's), or an error
    text."""
    source, (ok, detail, ours, ref) = case
    if not ok:
        return detail
    outputs = []
    for obj in (ours, ref):
        exe = obj + '.exe'
        try:
            tt.static_link_ref([obj] + (CXX_LIBS if is_cxx(source) else C_LIBS), exe)
        except RuntimeError as e:
            return str(e)[-2000:]
        r = tt.qemu_run(exe)
        outputs.append((r.returncode, r.stdout))
    return outputs


class Corpus(unittest.TestCase):
    def test_objects_match_reference(self):
        cases = [(s, flags) for s in SOURCES for flags in FLAG_SETS]
        results = assemble_cases(cases)
        for (source, flags), (ok, detail, _, _) in zip(cases, results):
            key = (source, ' '.join(flags))
            with self.subTest(source=source, flags=key[1]):
                if key in KNOWN_DIFFERENCES:
                    self.assertFalse(ok, 'known difference is gone; drop it from the table: %s'
                                     % KNOWN_DIFFERENCES[key])
                else:
                    self.assertTrue(ok, detail)

    def test_programs_run_alike(self):
        # A tiny-model program must lie within a megabyte of itself, which
        # the static C++ library does not.
        cases = [(s, flags) for s, has_main in SOURCES.items() if has_main
                 for flags in RUN_FLAG_SETS
                 if not (is_cxx(s) and '-mcmodel=tiny' in flags)]
        results = parallel(run_case, [(s, r) for (s, _), r in zip(cases, assemble_cases(cases))])
        for (source, flags), result in zip(cases, results):
            key = (source, ' '.join(flags))
            with self.subTest(source=source, flags=key[1]):
                if key in KNOWN_DIFFERENCES:
                    continue
                self.assertIsInstance(result, list, result)
                self.assertEqual(result[0], result[1])
                self.assertNotEqual(result[1][1], '')


if __name__ == '__main__':
    unittest.main()
