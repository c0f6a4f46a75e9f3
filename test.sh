#!/bin/bash
# Builds the toolchain with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs every test (unit and end to end), then a bounded run of every
# fuzz target.  Works from a fresh clone on a fresh Debian machine: missing
# packages are installed first.
#
# One build serves the tests and the fuzz step: clang, the sanitizers and
# the fuzzer's coverage in the libraries, line tables only (enough for the
# sanitizers' reports), and the test programs themselves unoptimised (they
# take longest to compile and run little code of their own).  Programs are
# linked at a fixed address: the tests start kiv and tarq thousands of
# times, and relocating a position-independent program of this size took
# half of each start.  The run ends with one line per phase and its
# minutes.
set -euo pipefail
cd "$(dirname "$0")"
BUILD=${BUILD_DIR:-build-test}

phases=()
phase_start=$SECONDS
phase_done() {
  local s=$((SECONDS - phase_start))
  phases+=("$(printf '%-10s %3d:%02d' "$1" $((s / 60)) $((s % 60)))")
  phase_start=$SECONDS
}
report() {
  local status=$?
  if ((${#phases[@]})); then
    echo "--- phases (minutes:seconds)"
    printf '%s\n' "${phases[@]}"
  fi
  return $status
}
trap report EXIT

bash scripts/install-deps.sh
phase_done install

flags="-O1 -gline-tables-only -DNDEBUG"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$flags" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=-no-pie \
  -DTOOLCHAIN_SANITIZE=ON -DTOOLCHAIN_FUZZ=ON -DTOOLCHAIN_TEST_COMPILE_OPTIONS=-O0 >/dev/null
phase_done configure

cmake --build "$BUILD"
phase_done build

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
phase_done tests

# A whole run ends with a bounded run of every fuzz target, built above
# (FUZZ_SECONDS=0 skips it).
if [ $# -eq 0 ]; then
  BUILD_DIR=$BUILD FUZZ_BUILD_DIR=$BUILD tools/fuzz/ci_run.sh
  phase_done fuzz
fi
