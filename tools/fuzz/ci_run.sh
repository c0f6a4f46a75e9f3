#!/bin/bash
# A bounded fuzz run, as test.sh ends with it: builds every fuzz target with
# clang, then runs each for FUZZ_SECONDS seconds (default 20; 0 skips the
# step) from its seed corpus and the inputs earlier runs found, which are
# read but never written; up to FUZZ_JOBS targets (default: the number of
# cores) run side by side.  A crash, sanitizer report, leak or time-out
# fails the step and leaves the input under $FUZZ_BUILD_DIR/findings.
# FUZZ_BUILD_DIR names a tree configured with -DTOOLCHAIN_FUZZ=ON (test.sh
# passes its own); without one, the targets get a tree of their own,
# build-fuzz, and the normal build keeps its compiler.
#
#   FUZZ_SECONDS=60 tools/fuzz/ci_run.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$PWD
SECONDS_EACH=${FUZZ_SECONDS:-20}
if [ "$SECONDS_EACH" = 0 ]; then
  echo "fuzz step skipped (FUZZ_SECONDS=0)"
  exit 0
fi
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
# Leaks are findings here, whatever the caller's options for the tests.
export ASAN_OPTIONS=detect_leaks=1
JOBS=${FUZZ_JOBS:-$(nproc)}

targets=(olib_object_fuzz olib_archive_fuzz kiv_fuzz tarq_script_fuzz demangle_fuzz ctf_fuzz ctf_write_fuzz dwarf_fuzz pe_fuzz)
if ! grep -qs '^TOOLCHAIN_FUZZ:BOOL=ON' "$BUILD/CMakeCache.txt"; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTOOLCHAIN_TESTS=OFF -DTOOLCHAIN_FUZZ=ON >/dev/null
fi
cmake --build "$BUILD" -j"$JOBS" --target "${targets[@]}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings="$BUILD/findings"
rm -rf "$findings"
mkdir -p "$findings"

# The built-in script of a tarq from the normal build, when there is one, is
# a seed for the script parser.
for tarq in "${TARQ:-}" "${BUILD_DIR:-build-test}/tarq" build/tarq; do
  if [ -n "$tarq" ] && [ -x "$tarq" ]; then
    export TARQ=$tarq
    break
  fi
done

# name, corpus kind (for make_corpus.py, or - for none), longest input,
# folders of kept inputs, then extra options after --.  Runs in the
# background: its status is in $work/$exe.status.
run() {
  local exe=$1 kind=$2 max_len=$3
  shift 3
  local kept=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    kept+=("$ROOT/$1")
    shift
  done
  [ $# -gt 0 ] && shift
  while (($(jobs -rp | wc -l) >= JOBS)); do
    wait -n || true
  done
  echo "fuzz: $exe for ${SECONDS_EACH}s"
  (
    local corpus="$work/$exe"
    mkdir -p "$corpus"
    if [ "$kind" != - ]; then
      python3 tools/fuzz/make_corpus.py "$kind" "$corpus" >/dev/null
    fi
    status=0
    "$BUILD/$exe" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 -max_len="$max_len" \
      -print_final_stats=1 -artifact_prefix="$findings/$exe-" "$@" "$corpus" "${kept[@]}" \
      >"$work/$exe.log" 2>&1 || status=$?
    echo $status >"$work/$exe.status"
  ) &
}

# The assembler target runs kiv many times in one process: first check that
# its objects equal kiv's, run after run, with no leak.
KIV_NORMAL=${KIV:-${BUILD_DIR:-build-test}/kiv}
echo "fuzz: kiv_fuzz against $KIV_NORMAL"
python3 tools/fuzz/kiv_in_process_check.py "$BUILD/kiv_fuzz" "$KIV_NORMAL"

run olib_object_fuzz object 65536
run olib_archive_fuzz archive 65536
run kiv_fuzz kiv 8192 tests/fixtures/kiv_fuzz
run tarq_script_fuzz script 4096 -- -close_fd_mask=2
run demangle_fuzz demangle 2048 tests/fixtures/demangle_fuzz
run ctf_fuzz ctf 65536 tests/unit/ctf/fuzz_regressions
run ctf_write_fuzz - 4096 tests/unit/ctf/write_fuzz_regressions
run dwarf_fuzz dwarf 16384 tests/fixtures/dwarf_fuzz
run pe_fuzz - 65536 tests/fixtures/pe_fuzz

# Mutated objects and archives linked end to end by that tarq (the tests'
# sanitizer build), one link at a time, seeded: at most TARQ_FUZZ_SECONDS
# (default 60) of links after the corpus is made, and at most
# TARQ_FUZZ_COUNT cases (default 400, about what a fast machine links in
# that time).  Every case of the default seed and count links cleanly
# today, so a finding there is a regression.
while (($(jobs -rp | wc -l) >= JOBS)); do
  wait -n || true
done
echo "fuzz: tarq_mutate for ${TARQ_FUZZ_SECONDS:-60}s"
(
  status=0
  python3 tools/fuzz/tarq_mutate.py "${TARQ:?no tarq built for the link fuzzer}" --seconds "${TARQ_FUZZ_SECONDS:-60}" \
    --count "${TARQ_FUZZ_COUNT:-400}" --seed "${TARQ_FUZZ_SEED:-3}" --jobs 1 --out "$findings/tarq_mutate" >"$work/tarq_mutate.log" 2>&1 || status=$?
  echo $status >"$work/tarq_mutate.status"
) &

# Generated programs linked by that tarq and by ld.lld and run on the four
# Linux targets, two at a time: at most TARQ_TWIN_SECONDS (default 100) of
# cases and TARQ_TWIN_COUNT of them (default 30), seed TARQ_TWIN_SEED.
# Every case of the default seed and count runs right today, so a finding
# there is a regression.
while (($(jobs -rp | wc -l) >= JOBS)); do
  wait -n || true
done
echo "fuzz: tarq_twin for ${TARQ_TWIN_SECONDS:-100}s"
(
  status=0
  nice python3 tools/fuzz/tarq_twin.py "$TARQ" --seconds "${TARQ_TWIN_SECONDS:-100}" --count "${TARQ_TWIN_COUNT:-30}" \
    --seed "${TARQ_TWIN_SEED:-2400}" --jobs 2 --targets aarch64,x86_64,i386,arm --minimise-budget 5 \
    --out "$findings/tarq_twin" >"$work/tarq_twin.log" 2>&1 || status=$?
  echo $status >"$work/tarq_twin.status"
) &
wait

failed=0
for exe in "${targets[@]}" tarq_mutate tarq_twin; do
  if [ "$(cat "$work/$exe.status" 2>/dev/null)" != 0 ]; then
    tail -n 60 "$work/$exe.log"
    echo "fuzz: $exe failed; the input is in $findings" >&2
    failed=1
  elif [ $exe = tarq_mutate ]; then
    echo "  $exe: $(grep -o '[0-9]* links in all' "$work/$exe.log")"
  elif [ $exe = tarq_twin ]; then
    echo "  $exe: $(grep -o '[0-9]* cases' "$work/$exe.log")"
  else
    echo "  $exe: $(grep -E '^stat::number_of_executed_units' "$work/$exe.log" | sed 's/^.*: *//') runs"
  fi
done
if ((failed)); then
  exit 1
fi
echo "fuzz: every target ran ${SECONDS_EACH}s without a finding"
