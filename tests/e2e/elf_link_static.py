"""Static executables through the ELF linker's final link, driven at library
level by the test driver's fixed layout: the program runs under
qemu-aarch64, duplicate COMDAT code is written once, commons land in .bss,
mergeable strings are kept once (a tail inside the longer string), and the
symbol table holds what an ld.lld twin's holds (names, kinds and
the offset of each symbol in its section; the layouts differ, so absolute
addresses are not compared)."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

DRIVER = os.path.join(tt.BUILD_DIR, 'tests', 'elf_link_driver')

START = '''
.text
.globl _start
.type _start, %function
_start:
    mov x0, #42
    mov x8, #93
    svc #0
.size _start, . - _start
.data
.globl answer
.type answer, %object
answer: .quad 42
.size answer, 8
.comm pool, 64, 16
.section .tdata,"awT"
.globl tv
.type tv, %tls_object
tv: .quad 5
.size tv, 8
.section .rodata.str1.1,"aMS",%progbits,1
.globl s1
.type s1, %object
s1: .asciz "shared tail"
.size s1, 12
.section .note.GNU-stack,"",%progbits
'''

# Mergeable strings: one equal to START's, one its tail.
MERGE = '''
.section .rodata.str1.1,"aMS",%progbits,1
.globl s3
.type s3, %object
s3: .asciz "tail"
.size s3, 5
.globl s4
.type s4, %object
s4: .asciz "shared tail"
.size s4, 12
.section .note.GNU-stack,"",%progbits
'''

DUP = '''
.section .text.helper,"axG",%progbits,helper,comdat
.globl helper
.type helper, %function
helper: ret
.size helper, 4
.comm pool, 32, 8
.section .note.GNU-stack,"",%progbits
'''


def symbols(path):
    """name -> (kind, section index, offset in section) of the defined globals."""
    secs = {}
    r = tt.check([tt.LLVM_READELF, '-S', '-W', path])
    for line in r.stdout.splitlines():
        line = line.replace('[ ', '[')
        parts = line.split()
        if len(parts) > 4 and parts[0].startswith('[') and parts[0][1:-1].isdigit():
            secs[int(parts[0][1:-1])] = (parts[1], int(parts[3], 16))
    out = {}
    r = tt.check([tt.LLVM_READELF, '-s', '-W', path])
    for line in r.stdout.splitlines():
        parts = line.split()
        if len(parts) < 8 or not parts[0].endswith(':') or parts[4] not in ('GLOBAL', 'WEAK'):
            continue
        value, ndx, name = int(parts[1], 16), parts[6], parts[7]
        if not ndx.isdigit():
            continue
        sec, addr = secs[int(ndx)]
        off = value if parts[3] == 'TLS' else value - addr
        out[name] = (parts[3], sec, off, int(parts[2]))
    return out


with tt.tempdir() as d:
    start, _ = tt.kiv_assemble(START, d, 'start')
    assert start.returncode == 0, start.stderr
    dup1, _ = tt.kiv_assemble(DUP, d, 'dup1')
    dup2, _ = tt.kiv_assemble(DUP, d, 'dup2')
    merge, _ = tt.kiv_assemble(MERGE, d, 'merge')
    assert dup1.returncode == dup2.returncode == merge.returncode == 0
    objs = [os.path.join(d, n + '.o') for n in ('start', 'dup1', 'dup2', 'merge')]
    out = os.path.join(d, 'prog')
    r = tt.run([DRIVER, 'link', '-o', out] + objs)
    assert r.returncode == 0, r.stderr
    run = tt.qemu_run(out)
    assert run.returncode == 42, (run.returncode, run.stderr)

    twin = os.path.join(d, 'twin')
    # -O2: the twin shares tails of strings as the merger does.
    tt.check([tt.LD_LLD, '-static', '-O2', '-o', twin] + objs)
    ours, theirs = symbols(out), symbols(twin)
    # The back end always defines the TLS module base; ld.lld only on use.
    ours.pop('_TLS_MODULE_BASE_', None)
    assert ours == theirs, (sorted(ours.items()), sorted(theirs.items()))
    assert ours['s4'][2] == ours['s1'][2] and ours['s3'][2] == ours['s1'][2] + 7, ours

    # One copy of the COMDAT code: .text holds _start and one helper.
    r = tt.check([tt.LLVM_READELF, '-S', '-W', out])
    text = [l for l in r.stdout.splitlines() if ' .text ' in l][0].split(']', 1)[1].split()
    assert int(text[4], 16) == 16, text

    # Hostile variants of a relocation-free object through the whole link.
    r = tt.run([DRIVER, 'hostile-link', objs[0], objs[1]])
    assert r.returncode == 0, r.stderr[-3000:]
print('elf link static ok')
