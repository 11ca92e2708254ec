#!/usr/bin/env bash
# Terminal WebSocket benchmark: builds what it needs, installs the node-pty relay's
# packages when they are missing (the relay is skipped, with a message, when that fails)
# and runs bench_terminal_ws. Options after the build directory go to bench_terminal_ws.
# Usage: bench/terminal_ws.sh [build-dir] [--rounds N] [--bytes N] [--only PARTS] ...
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
if [[ $# -gt 0 && $1 != -* ]]; then
  build=$1
  shift
fi

[[ -f $build/build.ninja ]] || cmake -S . -B "$build" -G Ninja
# The machine is shared: two jobs at most.
ninja -C "$build" -j2 corvel-daemon bare_pty_reader bench_terminal_ws

relay_ok() { (cd bench/node && node -e "require('node-pty'); require('ws')") >/dev/null 2>&1; }
node_args=()
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "node or npm is missing: the node-pty relay is skipped"
  node_args=(--no-node)
elif ! relay_ok; then
  # node-pty compiles a native module; node-gyp takes the headers of the installed Node
  # from /usr/include/node instead of downloading them.
  if [[ -d /usr/include/node && -z ${npm_config_nodedir:-} ]]; then export npm_config_nodedir=/usr; fi
  echo "installing the node-pty relay's packages (npm ci in bench/node)"
  if ! (cd bench/node && npm ci --no-audit --no-fund) || ! relay_ok; then
    echo "npm ci in bench/node failed: the node-pty relay is skipped"
    node_args=(--no-node)
  fi
fi

exec "$build/bench/bench_terminal_ws" "${node_args[@]}" "$@"
