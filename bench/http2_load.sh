#!/usr/bin/env bash
# GET /health over HTTP/2 (h2load, prior knowledge) against HTTP/1.1 (wrk) on the same
# daemon, same run, the same number of requests in flight; runs are interleaved and each
# HTTP/2 rate is given as a ratio of the HTTP/1.1 rate of the same round.
# Usage: bench/http2_load.sh [build-dir] [seconds] [requests in flight] [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
inflight=${3:-50}
rounds=${4:-2}
for tool in wrk h2load; do
  command -v $tool >/dev/null || { echo "$tool is missing (scripts/setup.sh --test)"; exit 1; }
done

home=$(mktemp -d)
cleanup() {
  [[ -n "${dpid:-}" ]] && kill -INT "$dpid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

HOME=$home "$build/corvel-daemon" >/dev/null &
dpid=$!
for _ in $(seq 100); do [[ -f $home/.corvel/daemon.json ]] && break; sleep 0.05; done
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$home/.corvel/daemon.json")
url="http://127.0.0.1:$port/health"

h1() { wrk -t2 -c"$inflight" -d"${secs}s" "$url" | awk '/Requests\/sec/ {print $2}'; }
# h2 CONNECTIONS STREAMS_PER_CONNECTION
h2() {
  local threads=2
  (($1 < 2)) && threads=1
  h2load -t"$threads" -c"$1" -m"$2" -D"$secs" "$url" | awk '/^finished in/ {print $4}'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

printf '%-6s %-34s %12s %8s\n' round what "req/s" "x h1.1"
for r in $(seq "$rounds"); do
  base=$(h1)
  printf '%-6s %-34s %12s %8s\n' "$r" "HTTP/1.1 wrk, $inflight connections" "$base" "1.00"
  for shape in "$inflight 1" "1 $inflight" "$((inflight / 10)) 10"; do
    read -r c m <<<"$shape"
    rate=$(h2 "$c" "$m")
    printf '%-6s %-34s %12s %8s\n' "$r" "HTTP/2 h2load, $c conn x $m streams" "$rate" "$(ratio "$rate" "$base")"
  done
done
