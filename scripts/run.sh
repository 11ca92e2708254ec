#!/usr/bin/env bash
# Builds corvel-daemon and runs it in the foreground (Ctrl-C stops it).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVEL_TESTS=OFF -DCORVEL_BENCH=OFF >/dev/null
cmake --build build-release --target corvel-daemon
export CORVEL_LOG="${CORVEL_LOG:-info}"
exec build-release/corvel-daemon
