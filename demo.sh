#!/bin/bash
# Builds the toolchain and shows it at work.  The demonstration (assemble an
# example program with kiv, link it, run it under qemu-aarch64) arrives with
# the assembler's AArch64 target; until then this builds and says so.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOOLCHAIN_TESTS=OFF >/dev/null
cmake --build "$BUILD"
echo
echo "Built: $BUILD/kiv and $BUILD/tarq."
echo "The demonstration (assemble, link, run) arrives with the assembler's AArch64 target."
