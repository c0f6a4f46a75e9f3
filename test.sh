#!/bin/bash
# Builds the toolchain with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test (unit and end to end).  Works from a fresh clone on a
# fresh Debian machine: missing packages are installed first.
set -euo pipefail
cd "$(dirname "$0")"
bash scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-test}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOOLCHAIN_SANITIZE=ON >/dev/null
cmake --build "$BUILD"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
# A whole run ends with a bounded run of every fuzz target (clang, its own
# build directory; FUZZ_SECONDS=0 skips it).
if [ $# -eq 0 ]; then
  BUILD_DIR=$BUILD tools/fuzz/ci_run.sh
fi
