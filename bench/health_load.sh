#!/usr/bin/env bash
# Load benchmark of GET /health with wrk, against a bare Beast server measured in the
# same run. Usage: bench/health_load.sh [build-dir] [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
secs=${2:-10}
conns=${3:-50}
command -v wrk >/dev/null || { echo "wrk is missing (apt-get install wrk)"; exit 1; }

home=$(mktemp -d)
cleanup() {
  [[ -n "${dpid:-}" ]] && kill -INT "$dpid" 2>/dev/null || true
  [[ -n "${bpid:-}" ]] && kill "$bpid" 2>/dev/null || true
  rm -rf "$home"
}
trap cleanup EXIT

HOME=$home "$build/corvel-daemon" >/dev/null &
dpid=$!
for _ in $(seq 100); do [[ -f $home/.corvel/daemon.json ]] && break; sleep 0.05; done
port=$(sed -n 's/.*"port": \([0-9]*\).*/\1/p' "$home/.corvel/daemon.json")
"$build/bench/bench_http_baseline" 18080 &
bpid=$!
sleep 0.3

run() { wrk -t2 -c"$conns" -d"${secs}s" --latency "$1" | awk '/Requests\/sec/ {print "rps", $2} /^ +99%/ {print "p99", $2}'; }
echo "== daemon /health"
daemon=$(run "http://127.0.0.1:$port/health"); echo "$daemon"
echo "== bare Beast server"
base=$(run "http://127.0.0.1:18080/health"); echo "$base"
echo "== daemon again (interleaved)"
daemon2=$(run "http://127.0.0.1:$port/health"); echo "$daemon2"
