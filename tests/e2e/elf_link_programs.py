"""Static C and C++ programs and sqlite linked by the ELF linker at library
level (the test driver's fixed layout) against the crt files, libc.a,
libm.a, libgcc.a, libgcc_eh.a and libstdc++.a: each runs under
qemu-aarch64 and prints what its ld.lld twin prints, with the same exit
status.  The small programs are linked twice: from clang's objects and from
kiv's objects of clang's assembly.

Then local objects loaded through the GOT: the assembler names them as
"section symbol + addend", and each addend needs a GOT word of its own."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt
import link_programs as lp

DRIVER = os.path.join(tt.BUILD_DIR, 'tests', 'elf_link_driver')


def link(inputs, output):
    return tt.run([DRIVER, 'link', '-o', output] + inputs)


with tt.tempdir() as d:
    for prog in lp.PROGRAMS:
        lp.check(d, prog, link)
        if prog is not lp.SQLITE:
            lp.check(d, prog, link, via_kiv=True)

    # 40 at .data+8 and 2 at .data+0, both through the GOT: exit status 42
    # only when the two words differ and hold symbol + addend.
    src = tt.write_file(d, 'got.s', """
.text
.globl _start
_start:
  adrp x0, :got:second
  ldr x0, [x0, :got_lo12:second]
  ldr x0, [x0]
  adrp x1, :got:first
  ldr x1, [x1, :got_lo12:first]
  ldr x1, [x1]
  add x0, x0, x1
  mov x8, #93
  svc #0
.data
first: .quad 2
second: .quad 40
""")
    obj = os.path.join(d, 'got.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', src, '-o', obj])
    relocs = tt.check([tt.LLVM_READELF, '-r', obj]).stdout
    assert '.data + 8' in relocs, relocs
    out = os.path.join(d, 'got')
    r = link([obj], out)
    assert r.returncode == 0, r.stderr
    r = tt.qemu_run(out)
    assert r.returncode == 42, (r.returncode, r.stderr)
print('elf link programs ok')
