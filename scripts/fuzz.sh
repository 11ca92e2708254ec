#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) and runs each for a fixed time on
# a copy of its seed corpus (fuzz/corpus/<target>); crashes and leaks stop a run and
# are kept in build-fuzz/artifacts/. Not part of the test command.
#
#   scripts/fuzz.sh [--seconds N] [--jobs N] [target...]   (defaults: 600 s, 2 at once, all)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
jobs=2
targets=()
while (($#)); do
  case $1 in
    --seconds) seconds=$2 && shift ;;
    --jobs) jobs=$2 && shift ;;
    -h | --help)
      sed -n 2,7p "$0"
      exit 0
      ;;
    *) targets+=("$1") ;;
  esac
  shift
done
((${#targets[@]})) || mapfile -t targets < <(cd fuzz && ls fuzz_*.cpp | sed 's/\.cpp$//')

scripts/setup.sh
command -v clang++ >/dev/null || {
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  $SUDO apt-get install -y -qq --no-install-recommends clang
}

dir=build-fuzz
CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVEL_FUZZ=ON -DCORVEL_SANITIZE=ON -DCORVEL_TESTS=OFF -DCORVEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)" --target "${targets[@]}"

mkdir -p "$dir/artifacts" "$dir/logs"
run_one() {
  local t=$1 corpus=$dir/corpus/$1
  mkdir -p "$corpus"
  cp -n fuzz/corpus/"$t"/* "$corpus"/ 2>/dev/null || true
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$dir/$t" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/artifacts/$t-" "$corpus" >"$dir/logs/$t.log" 2>&1
}

declare -A status
pids=()
names=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= jobs)); do sleep 1; done
  echo "fuzz: $t for ${seconds}s"
  run_one "$t" &
  pids+=($!)
  names+=("$t")
done
failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then status[${names[$i]}]=ok; else status[${names[$i]}]=FAILED && failed=1; fi
done

printf '\n%-24s %-7s %12s %12s %10s\n' target result executions exec/s corpus
for t in "${targets[@]}"; do
  log=$dir/logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  size=$(find "$dir/corpus/$t" -type f | wc -l)
  printf '%-24s %-7s %12s %12s %10s\n' "$t" "${status[$t]}" "${runs:-?}" "${speed:-?}" "$size"
done
((failed == 0)) || {
  echo "fuzz: a target failed; see $dir/logs and $dir/artifacts"
  exit 1
}
