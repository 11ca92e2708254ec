#!/usr/bin/env bash
# Private display benchmark: how long a private CLI create takes to answer (X server and
# buses up), against scripts/desktop.sh starting the same Xvfb, session bus, accessibility
# bus and registry one after another, in the same run; and the memory of an idle display.
# Usage: bench/private_display.sh [build-dir] [--runs N]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
runs=20
while (($#)); do
  case $1 in
    --runs) runs=$2; shift ;;
    *) build=$1 ;;
  esac
  shift
done
ninja -C "$build" -j2 corvel-daemon >/dev/null

work=$(mktemp -d)
daemon_pid=""
cleanup() {
  [[ -n $daemon_pid ]] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  scripts/desktop.sh stop "$work/desktop" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

port=16990
HOME=$work CORVEL_PORTS=$port-$port "$build/corvel-daemon" >"$work/daemon.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do curl -sf "localhost:$port/health" >/dev/null && break; sleep 0.05; done

now_ms() { local s=${EPOCHREALTIME/./}; echo $((s / 1000)).$((s % 1000)); }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

ours=()
peer=()
for ((i = 0; i < runs; i++)); do
  t0=$(now_ms)
  id=$(curl -sf -X POST -H 'content-type: application/json' "localhost:$port/box/create" \
    -d '{"mode":"cli","command":"/bin/sh","display":"private"}' | sed 's/.*"sandbox_id":"\([0-9a-f]*\)".*/\1/')
  t1=$(now_ms)
  ours+=("$(elapsed "$t0" "$t1")")
  curl -sf -X POST -H 'content-type: application/json' -d '{}' "localhost:$port/box/$id/close" >/dev/null
  t0=$(now_ms)
  scripts/desktop.sh start "$work/desktop" --bus >/dev/null
  t1=$(now_ms)
  peer+=("$(elapsed "$t0" "$t1")")
  scripts/desktop.sh stop "$work/desktop"
done

stats() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  p = v[int(NR * 0.9 + 0.999)]; printf "%.1f %.1f", m, p }'; }
read -r our_med our_p90 <<<"$(stats "${ours[@]}")"
read -r peer_med peer_p90 <<<"$(stats "${peer[@]}")"

# One idle display: the daemon's children that belong to it, and their descendants.
id=$(curl -sf -X POST -H 'content-type: application/json' "localhost:$port/box/create" \
  -d '{"mode":"cli","command":"/bin/sh","display":"private"}' | sed 's/.*"sandbox_id":"\([0-9a-f]*\)".*/\1/')
sleep 1
pss=0
rss=0
parts=""
for pid in $(pgrep -P "$daemon_pid" -x 'Xvfb|dbus-daemon|at-spi-bus-laun|at-spi2-registr'); do
  for p in $pid $(pgrep -P "$pid"); do
    read -r kb_pss < <(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup")
    read -r kb_rss < <(awk '/^Rss:/ { print $2 }' "/proc/$p/smaps_rollup")
    pss=$((pss + kb_pss))
    rss=$((rss + kb_rss))
    parts+=" $(cat "/proc/$p/comm")=$((kb_pss / 1024))MB"
  done
done
curl -sf -X POST -H 'content-type: application/json' -d '{}' "localhost:$port/box/$id/close" >/dev/null

echo "private display benchmark: $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg), $runs runs each, interleaved"
echo
echo "| case | median ms | p90 ms |"
echo "|---|---|---|"
echo "| ours: private CLI create answered (X server, buses and registry up) | $our_med | $our_p90 |"
echo "| scripts/desktop.sh start --bus (the same parts one after another, each waited for) | $peer_med | $peer_p90 |"
echo
awk -v a="$our_med" -v b="$peer_med" -v c="$our_p90" -v d="$peer_p90" \
  'BEGIN { printf "ours / sequential script: median %.2fx, p90 %.2fx (goal <= 0.7x)\n", a / b, c / d }'
echo "idle private display: $((pss / 1024)) MB proportional set size (goal <= 25 MB), $((rss / 1024)) MB resident summed over:$parts"
