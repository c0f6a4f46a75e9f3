#!/bin/bash
# Builds the toolchain and shows it at work: a hand-written AArch64 program
# (examples/fib.s) and a C program compiled to assembly by clang
# (examples/primes.c) are assembled by kiv, linked into static executables
# by tarq and run under qemu-aarch64; then clang's own driver links the C
# program with tarq, statically and as a dynamic PIE against the C library.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLCHAIN_TESTS=OFF >/dev/null
cmake --build "$BUILD"

KIV=$BUILD/kiv
TARQ=$BUILD/tarq
OUT=$BUILD/demo
mkdir -p "$OUT"
LIBC=/usr/aarch64-linux-gnu/lib
GCC=/usr/lib/gcc-cross/aarch64-linux-gnu/12

echo
echo "== kiv examples/fib.s, tarq, qemu-aarch64"
"$KIV" -o "$OUT/fib.o" examples/fib.s
"$TARQ" -static -o "$OUT/fib" "$OUT/fib.o"
qemu-aarch64 "$OUT/fib"

echo
echo "== clang -S examples/primes.c, kiv, tarq with the C library, qemu-aarch64"
clang --target=aarch64-linux-gnu -O2 -S -fno-addrsig examples/primes.c -o "$OUT/primes.s"
"$KIV" -o "$OUT/primes.o" "$OUT/primes.s"
"$TARQ" -static -o "$OUT/primes" "$LIBC/crt1.o" "$LIBC/crti.o" "$GCC/crtbeginT.o" "$OUT/primes.o" \
  -L "$LIBC" -L "$GCC" --start-group -lc -lgcc -lgcc_eh --end-group "$GCC/crtend.o" "$LIBC/crtn.o"
qemu-aarch64 "$OUT/primes"

echo
echo "== clang --target=aarch64-linux-gnu -fuse-ld=$(realpath "$TARQ") -static examples/primes.c, qemu-aarch64"
clang --target=aarch64-linux-gnu -O2 -fuse-ld="$(realpath "$TARQ")" -static examples/primes.c -o "$OUT/primes-clang"
qemu-aarch64 "$OUT/primes-clang"

echo
echo "== clang -fPIE -S examples/primes.c, kiv, dynamic PIE link by tarq through clang's driver, qemu-aarch64 -L"
clang --target=aarch64-linux-gnu -O2 -fPIE -S -fno-addrsig examples/primes.c -o "$OUT/primes-pie.s"
"$KIV" -o "$OUT/primes-pie.o" "$OUT/primes-pie.s"
clang --target=aarch64-linux-gnu -fuse-ld="$(realpath "$TARQ")" -pie "$OUT/primes-pie.o" -o "$OUT/primes-pie"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$OUT/primes-pie" | tail -1
