"""The test harness itself: the reference tools are installed and work
together (an AArch64 C program compiled by clang, linked statically by the
reference linker, runs under qemu-aarch64; llvm-mc encodes an instruction)."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

assert tt.mc_encode('add x0, x1, #1') == [0x20, 0x04, 0x00, 0x91], tt.mc_encode('add x0, x1, #1')

with tt.tempdir() as d:
    src = os.path.join(d, 'hello.c')
    with open(src, 'w') as f:
        f.write('#include <stdio.h>\nint main(void) { printf("hello %d\\n", 6 * 7); return 3; }\n')
    obj = os.path.join(d, 'hello.o')
    tt.check([tt.CLANG, '--target=aarch64-linux-gnu', '-c', '-O2', src, '-o', obj])
    exe = os.path.join(d, 'hello')
    tt.static_link_ref([obj], exe)
    r = tt.qemu_run(exe)
    assert r.stdout == 'hello 42\n' and r.returncode == 3, (r.stdout, r.returncode)

import elftools  # noqa: F401  (pyelftools is available to the tests)
print('reference tools ok')
