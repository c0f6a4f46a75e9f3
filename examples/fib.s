// A freestanding AArch64 Linux program: prints the first Fibonacci numbers
// with the write system call and exits with status 0.  Assembled by kiv,
// linked into a static executable, run under qemu-aarch64 by demo.sh.

        .text
        .globl  _start
        .type   _start, %function
_start:
        mov     x19, #0                 // n
        mov     x20, #0                 // fib(n)
        mov     x21, #1                 // fib(n + 1)
1:      adrp    x0, prefix
        add     x0, x0, :lo12:prefix
        mov     x1, #(prefix_end - prefix)
        bl      print
        mov     x0, x19
        bl      print_number
        adrp    x0, middle
        add     x0, x0, :lo12:middle
        mov     x1, #(middle_end - middle)
        bl      print
        mov     x0, x20
        bl      print_number
        adrp    x0, newline
        add     x0, x0, :lo12:newline
        mov     x1, #1
        bl      print
        add     x22, x20, x21           // advance the pair
        mov     x20, x21
        mov     x21, x22
        add     x19, x19, #1
        cmp     x19, #COUNT
        b.lo    1b
        mov     x0, #0
        mov     x8, #93                 // exit
        svc     #0
        .size   _start, . - _start

// print(x0 = text, x1 = length)
        .type   print, %function
print:
        mov     x2, x1
        mov     x1, x0
        mov     x0, #1                  // standard output
        mov     x8, #64                 // write
        svc     #0
        ret
        .size   print, . - print

// print_number(x0 = unsigned value): decimal digits into a buffer in .bss,
// written from the end backwards.
        .type   print_number, %function
print_number:
        stp     x29, x30, [sp, #-16]!
        mov     x29, sp
        adrp    x1, digits
        add     x1, x1, :lo12:digits
        add     x2, x1, #DIGITS_SIZE    // one past the end
        mov     x3, x2
        mov     x4, #10
2:      udiv    x5, x0, x4
        msub    x6, x5, x4, x0          // x6 = x0 % 10
        add     w6, w6, #'0'
        strb    w6, [x3, #-1]!
        mov     x0, x5
        cbnz    x0, 2b
        mov     x0, x3
        sub     x1, x2, x3
        bl      print
        ldp     x29, x30, [sp], #16
        ret
        .size   print_number, . - print_number

        .set    COUNT, 25
        .equ    DIGITS_SIZE, 24

        .section .rodata
prefix: .ascii  "fib("
prefix_end:
middle: .ascii  ") = "
middle_end:
newline:
        .byte   10

        .bss
        .balign 8
digits: .skip   DIGITS_SIZE
