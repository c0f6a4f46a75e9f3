#!/bin/bash
# Builds the toolchain and shows the assembler at work: a hand-written
# AArch64 program (examples/fib.s) and a C program compiled to assembly by
# clang (examples/primes.c) are assembled by kiv, linked into static
# executables (by ld.lld until the linker tarq can do it) and run under
# qemu-aarch64.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLCHAIN_TESTS=OFF >/dev/null
cmake --build "$BUILD"

KIV=$BUILD/kiv
OUT=$BUILD/demo
mkdir -p "$OUT"
LIBC=/usr/aarch64-linux-gnu/lib
GCC=/usr/lib/gcc-cross/aarch64-linux-gnu/12

echo
echo "== kiv examples/fib.s, ld.lld, qemu-aarch64"
"$KIV" -o "$OUT/fib.o" examples/fib.s
ld.lld -static -o "$OUT/fib" "$OUT/fib.o"
qemu-aarch64 "$OUT/fib"

echo
echo "== clang -S examples/primes.c, kiv, ld.lld with the C library, qemu-aarch64"
clang --target=aarch64-linux-gnu -O2 -S -fno-addrsig examples/primes.c -o "$OUT/primes.s"
"$KIV" -o "$OUT/primes.o" "$OUT/primes.s"
ld.lld -static -o "$OUT/primes" "$LIBC/crt1.o" "$LIBC/crti.o" "$GCC/crtbeginT.o" "$OUT/primes.o" \
  -L "$LIBC" -L "$GCC" --start-group -lc -lgcc -lgcc_eh --end-group "$GCC/crtend.o" "$LIBC/crtn.o"
qemu-aarch64 "$OUT/primes"
