"""C text shared by the freestanding ARM test programs: write(2) and
exit(2) through the Linux system call instruction, so that a program needs
no C library (none exists for ARMv4T or big-endian ARM here)."""

SYSCALLS = r'''
static int sys_write(int fd, const void *buf, int n) {
  register int r0 asm("r0") = fd; register const void *r1 asm("r1") = buf; register int r2 asm("r2") = n;
  register int r7 asm("r7") = 4;
  asm volatile("svc 0" : "+r"(r0) : "r"(r1), "r"(r2), "r"(r7) : "memory");
  return r0;
}
__attribute__((noreturn)) static void sys_exit(int code) {
  register int r0 asm("r0") = code; register int r7 asm("r7") = 1;
  asm volatile("svc 0" : : "r"(r0), "r"(r7));
  for (;;) {}
}
'''
