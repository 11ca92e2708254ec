#!/usr/bin/env bash
# Builds everything with warnings as errors and runs every test: first a normal
# build, then an AddressSanitizer + UndefinedBehaviorSanitizer build of the suite.
# Pass --no-sanitize to skip the second build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

jobs=$(nproc)
sanitize=1
[[ "${1:-}" == "--no-sanitize" ]] && sanitize=0

run_suite() {
  local dir=$1
  shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # Each end-to-end test's daemon has ports of its own, so they run in parallel too.
  ctest --test-dir "$dir" --output-on-failure -j "$jobs" --timeout 300
}

# Line-table debug info is enough for the suite's stack traces and builds a third faster;
# the sanitizer build at -O1 builds in half the time of -O2 and still finds what it finds.
echo "== build and test (RelWithDebInfo)"
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

if ((sanitize)); then
  echo "== build and test (ASan + UBSan)"
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
      -DCORVEL_SANITIZE=ON -DCORVEL_BENCH=OFF
fi
echo "== all tests passed"
