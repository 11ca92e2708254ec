#!/usr/bin/env bash
# GET /health through the daemon's listener and router with and without the
# per-connection peer check, loaded by wrk in the same run (interleaved): once over
# keep-alive connections (the check runs once per connection) and once with a new
# connection per request (the check runs for every request).
# Usage: bench/peer_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
conns=${3:-50}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }

"$build/bench/bench_peer_serve" 18091 18092 &
spid=$!
trap 'kill $spid 2>/dev/null || true' EXIT
sleep 0.3

run() { wrk -t2 -c"$conns" -d"${secs}s" "$@" | awk '/Requests\/sec/ {print $2}'; }
printf '%-12s %-14s %12s\n' connections peer-check requests/s
declare -A rps
for round in 1 2; do
  for mode in keep-alive close; do
    hdr=()
    [[ $mode == close ]] && hdr=(-H "Connection: close")
    for check in off on; do
      port=18091
      [[ $check == on ]] && port=18092
      r=$(run "${hdr[@]}" "http://127.0.0.1:$port/health")
      printf '%-12s %-14s %12s\n' "$mode" "$check (run $round)" "$r"
      rps[$mode-$check]="${rps[$mode-$check]:-} $r"
    done
  done
done
for mode in keep-alive close; do
  off=$(echo ${rps[$mode-off]} | tr ' ' '\n' | sort -n | tail -1)
  on=$(echo ${rps[$mode-on]} | tr ' ' '\n' | sort -n | tail -1)
  echo "$mode: with check / without = $(awk -v a="$on" -v b="$off" 'BEGIN { printf "%.2f", a / b }') (best of 2 each)"
done
