/* A C program for the demonstration: clang compiles it to AArch64 assembly,
   kiv assembles it, and it is linked statically against the C library. */
#include <stdio.h>
#include <string.h>

static unsigned char composite[1000];

int main(void) {
  int count = 0;
  memset(composite, 0, sizeof composite);
  printf("primes below %zu:", sizeof composite);
  for (unsigned i = 2; i < sizeof composite; ++i) {
    if (composite[i]) continue;
    if (count++ % 16 == 0) printf("\n ");
    printf(" %3u", i);
    for (unsigned j = i * i; j < sizeof composite; j += i) composite[j] = 1;
  }
  printf("\n%d primes\n", count);
  return 0;
}
