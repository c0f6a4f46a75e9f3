"""x86 ELF objects read through the x86-64, x32 and i386 vectors: clang
objects (C++ with COMDAT groups, TLS, position-independent code) and
assembly that uses every relocation the assembler can make for each ABI
are listed by the test dumper and must equal llvm-readelf's listing:
sections, symbols, relocations (names from our howto tables) and groups."""
import os
import sys
sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', 'pylib'))
import toolchain_test as tt

from elf_listing import reference, ours

CPP = r'''
extern "C" int printf(const char *, ...);
template <class T> T twice(T x) { return x + x; }
struct S { virtual int v() { return 7; } };
inline int shared_counter() { static int n; return ++n; }
int g = 5;
__thread int tv = 3;
extern __thread int other_tv;
static int s;
int use(int y) { S o; s += y; printf("%d\n", twice(y) + g + tv + other_tv + o.v() + shared_counter()); return twice<long>(y); }
'''

ASM64 = r'''
    .text
    .globl f
f:  call g@PLT
    jmp *g@GOTPCREL(%rip)
    call *g@GOTPCREL(%rip)
    movq g@GOTPCREL(%rip), %rax
    movl g@GOTPCREL(%rip), %eax
    addq g@GOTPCREL(%rip), %rax
    movq data, %rax
    movl $data, %eax
    leaq data(%rip), %rax
    data16 leaq tls@tlsgd(%rip), %rdi
    data16 data16 rex64 call __tls_get_addr@PLT
    leaq tls@tlsld(%rip), %rdi
    call __tls_get_addr@PLT
    movq tls@gottpoff(%rip), %rax
    movq %fs:tls@tpoff, %rax
    leaq tls@dtpoff(%rax), %rax
    leaq tls@tlsdesc(%rip), %rax
    call *tls@tlscall(%rax)
    movabsq $g@GOTOFF, %rax
    movabsq $g@GOT, %rax
    movabsq $g@PLTOFF, %rax
    leaq _GLOBAL_OFFSET_TABLE_(%rip), %rbx
    movabsq $_GLOBAL_OFFSET_TABLE_-., %rbx
    movl $g@SIZE, %eax
    movl g@GOT, %eax
    ret
    .data
data:
    .quad data + 8
    .long g - .
    .quad g - .
    .word data
    .word g - .
    .byte data
    .byte g - .
    .quad g@SIZE
    .quad tls@dtpoff
    .long tls@dtpoff
    .section .tbss,"awT",@nobits
tls: .zero 4
'''

ASM32 = r'''
    .text
    .globl f
f:  call g@PLT
    call g
    movl g@GOT(%ebx), %eax
    call *g@GOT(%ebx)
    addl $_GLOBAL_OFFSET_TABLE_, %ebx
    leal data@GOTOFF(%ebx), %eax
    leal tls@tlsgd(,%ebx,1), %eax
    call ___tls_get_addr@PLT
    leal tls@tlsldm(%ebx), %eax
    call ___tls_get_addr@PLT
    leal tls@dtpoff(%eax), %eax
    movl tls@indntpoff, %eax
    movl tls@gotntpoff(%ebx), %eax
    movl tls@gottpoff(%ebx), %eax
    movl %gs:tls@ntpoff, %eax
    movl $tls@tpoff, %eax
    leal tls@tlsdesc(%ebx), %eax
    call *tls@tlscall(%eax)
    ret
    .data
data:
    .long data + 8
    .long g - .
    .word data
    .word g - .
    .byte data
    .byte g - .
    .long tls@dtpoff
    .section .tbss,"awT",@nobits
tls: .zero 4
'''

X64, X32, I386 = '--target=x86_64-linux-gnu', '--target=x86_64-linux-gnux32', '--target=i386-linux-gnu'


def build_inputs(d):
    def clang(name, src, ext, *flags):
        path = os.path.join(d, name + ext)
        with open(path, 'w') as f:
            f.write(src)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.CLANG, '-c', path, '-o', obj] + list(flags))
        return obj

    def mc(name, src, triple):
        path = os.path.join(d, name + '.s')
        with open(path, 'w') as f:
            f.write(src)
        obj = os.path.join(d, name + '.o')
        tt.check([tt.LLVM_MC, '-filetype=obj', '-triple=' + triple, '-o', obj, path])
        return obj

    return [
        ('x86-64 C++, COMDAT groups', clang('cpp64', CPP, '.cc', X64, '-O0', '-ffunction-sections')),
        ('x86-64 C++, PIC and debug info', clang('pic64', CPP, '.cc', X64, '-O1', '-fPIC', '-g')),
        ('x86-64 large model', clang('large64', CPP, '.cc', X64, '-O1', '-mcmodel=large')),
        ('x86-64 every relocation', mc('asm64', ASM64, 'x86_64-linux-gnu')),
        ('x32 C++', clang('cppx32', CPP, '.cc', X32, '-O1', '-fPIC')),
        ('x32 every relocation', mc('asmx32', ASM64.replace('rex64 ', ''), 'x86_64-linux-gnux32')),
        ('i386 C++, COMDAT groups', clang('cpp32', CPP, '.cc', I386, '-O0', '-ffunction-sections')),
        ('i386 C++, PIC', clang('pic32', CPP, '.cc', I386, '-O1', '-fPIC')),
        ('i386 every relocation', mc('asm32', ASM32, 'i386-linux-gnu')),
    ]


failures = []
with tt.tempdir() as d:
    for name, obj in build_inputs(d):
        want = reference(obj)
        got = ours(obj)
        if not want[2]:
            failures.append('%s: the reference lists no relocations: nothing was compared' % name)
        for part, w, g in zip(('sections', 'symbols', 'relocations', 'groups'), want, got):
            if w != g:
                extra = [x for x in g if x not in w][:5]
                missing = [x for x in w if x not in g][:5]
                failures.append('%s: %s differ\n  ours only: %s\n  reference only: %s' % (name, part, extra, missing))

if failures:
    print('\n'.join(failures))
    sys.exit(1)
print('x86 objects read ok')
