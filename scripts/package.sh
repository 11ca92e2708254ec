#!/usr/bin/env bash
# Builds the Debian package: a release build installed under /usr, packed by CPack.
# The .deb lands in build-package/ (its dependencies come from the linked libraries).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
dir=build-package
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCORVEL_TESTS=OFF -DCORVEL_BENCH=OFF >/dev/null
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB)
ls "$dir"/*.deb
