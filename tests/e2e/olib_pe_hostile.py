"""Hostile PE input: every prefix of small lld-link images (x86-64 and
i386) and of an import library, and every copy with one bit flipped, read
through everything the PE vectors read (sections, symbols, relocations,
imports, exports, base relocations, unwind data, resources) must end in a
clean refusal or a reading, never a sanitizer report. The inputs kept from
fuzzing the PE reader (tests/fixtures/pe_fuzz) are replayed the same way.

A COFF object (read through the PE vectors) whose .rdata, debug section or
.pdata claims a SizeOfRawData past the end of the file is refused by the
link, to an ELF output and to a PE image alike: status 1, the input and the
section named, "file truncated", no output, with the link's memory and
output size bounded so that a regression fails rather than eats memory.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import pe_fixtures as pf

PE_DUMP = os.path.join(tt.BUILD_DIR, 'tests', 'pe_dump')
FUZZ_INPUTS = os.path.join(tt.SOURCE_DIR, 'tests', 'fixtures', 'pe_fuzz')
ENV = dict(os.environ, ASAN_OPTIONS='detect_leaks=0')
failures = []

COFF_SOURCE = """  .text
  .globl start
  .def start; .scl 2; .type 32; .endef
  .seh_proc start
start:
  subq $40, %rsp
  .seh_stackalloc 40
  .seh_endprologue
  leaq msg(%rip), %rcx
  addq $40, %rsp
  ret
  .seh_endproc
  .section .rdata,"dr"
msg:
  .asciz "hello from a section"
"""


def check_section_sizes(d):
    """Each row: one section's SizeOfRawData raised past the end of the
    file, linked to an ELF program and to a PE image."""
    obj = os.path.join(d, 'sizes.obj')
    tt.check([tt.CLANG, '--target=x86_64-pc-windows-gnu', '-g', '-c', tt.write_file(d, 'sizes.s', COFF_SOURCE),
              '-o', obj])
    coff = open(obj, 'rb').read()
    _, nscns, _, symptr, nsyms, optsize, _ = struct.unpack_from('<HHIIIHH', coff, 0)
    strings = coff[symptr + 18 * nsyms:]
    headers = {}
    for i in range(nscns):
        at = 20 + optsize + 40 * i
        name = coff[at:at + 8].rstrip(b'\0')
        if name.startswith(b'/'):
            off = int(name[1:])
            name = strings[off:strings.index(b'\0', off)]
        headers[name.decode()] = at
    main = os.path.join(d, 'main.o')
    tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=x86_64-linux-gnu',
              tt.write_file(d, 'main.s', '.globl _start\n_start: call start\n ret\n'), '-o', main])
    sections = ['.rdata', '.debug_info', '.pdata']
    outputs = [('ELF', ['-m', 'elf_x86_64', main, '-b', 'pei-x86-64']),
               ('PE', ['-m', 'elf_x86_64', '--oformat', 'pei-x86-64', '-e', 'start', '-b', 'pei-x86-64'])]
    for name in sections:
        for size in (0xffffffff, 0x40000000):
            data = bytearray(coff)
            struct.pack_into('<I', data, headers[name] + 16, size)
            wrapped = os.path.join(d, 'big%s.obj' % name.strip('.'))
            with open(wrapped, 'wb') as f:
                f.write(pf.pe_wrapped(bytes(data)))
            for kind, args in outputs:
                out = os.path.join(d, 'out-' + kind)
                r = tt.run_bounded([tt.TARQ, '-o', out] + args + [wrapped])
                case = '%s SizeOfRawData %#x, %s output' % (name, size, kind)
                named = "%s: section `%s' extends past the end of the file" % (os.path.basename(wrapped), name)
                if (r.returncode, named in r.stderr,
                        'file truncated' in r.stderr, os.path.exists(out), 'Sanitizer' in r.stderr) != (
                            1, True, True, False, False):
                    failures.append('%s: status %d, output %s\n%s' % (case, r.returncode, os.path.exists(out),
                                                                         r.stderr[-2000:]))


def run(args, what):
    r = tt.run([PE_DUMP] + args, env=ENV, timeout=900)
    if r.returncode != 0 or 'Sanitizer' in r.stderr or 'runtime error' in r.stderr:
        failures.append('%s: status %d\n%s' % (what, r.returncode, r.stderr[-3000:]))
    return r.stdout


def main():
    with tt.tempdir() as d:
        check_section_sizes(d)
        inputs = []
        for machine in ('x64', 'x86'):
            made = pf.build(d, machine)
            inputs += [made['dll'], made['lib']]
        for path in inputs:
            out = run(['hostile', path], os.path.basename(path))
            print(os.path.basename(path) + ': ' + out.strip())
    kept = sorted(os.path.join(FUZZ_INPUTS, f) for f in os.listdir(FUZZ_INPUTS)) if os.path.isdir(FUZZ_INPUTS) else []
    if not kept:
        failures.append('no inputs in ' + FUZZ_INPUTS)
    else:
        run(['replay'] + kept, 'fuzz inputs')
    if failures:
        print('\n'.join(failures))
        print('FAIL')
        sys.exit(1)
    print('ok: %d images and %d kept inputs' % (len(inputs), len(kept)))


main()
