#!/usr/bin/env bash
# Capture benchmark: window and screen capture + PNG against ImageMagick's import and
# scrot, on a private Xvfb that the benchmark starts. Options after the build directory go
# to bench_capture. Usage: bench/capture.sh [build-dir] [--runs N] [--peer-runs N] ...
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi

for tool in Xvfb import scrot; do
  command -v "$tool" >/dev/null || { echo "$tool is missing (scripts/setup.sh installs it)"; exit 1; }
done
# The benchmark needs the test support (the private desktop and the GTK fixture).
[[ -f $build/build.ninja ]] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=ON
# The machine is shared: two jobs at most.
ninja -C "$build" -j2 bench_capture

exec "$build/bench/bench_capture" "$@"
