#!/usr/bin/env bash
# Installs the Debian 12 packages the daemon, its tests and benchmarks need.
# Only packages that are missing are installed; run as root (or with sudo available).
set -euo pipefail

build_pkgs=(
  build-essential cmake pkg-config ninja-build ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libspdlog-dev libfmt-dev libsqlite3-dev
  libxcb1-dev libxcb-composite0-dev libxcb-res0-dev libxcb-shm0-dev libxcb-xtest0-dev libxcb-xfixes0-dev libxcb-damage0-dev x11proto-dev libx11-dev libspng-dev
  libturbojpeg0-dev libwebp-dev libisal-dev
  libglib2.0-dev libatspi2.0-dev libdbus-1-dev libre2-dev libcli11-dev libnghttp2-dev dpkg-dev file
)
# (dpkg-dev and file let CPack find the .deb's dependencies.)
# xvfb, dbus and at-spi2-core give the tests a private desktop; python3-gi and
# gir1.2-gtk-3.0 run the fixture windows; imagemagick, scrot, xdotool and python3-pyatspi
# are benchmark peers; vim-tiny is the editor the terminal-emulator tests drive; asciinema
# plays the terminal recordings back in a test; curl and nghttp2-client (nghttp, h2load)
# are the HTTP/2 clients of the tests and the benchmark; openbox is the window manager
# a private-display test runs; chromium shows the live view pages in the browser tests.
test_pkgs=(libgtest-dev libgmock-dev googletest libbenchmark-dev zsh procps wrk
  xvfb dbus at-spi2-core x11-utils python3-gi python3-gi-cairo gir1.2-gtk-3.0 imagemagick scrot xdotool
  python3-pyatspi vim-tiny asciinema curl nghttp2-client openbox chromium)

want=("${build_pkgs[@]}")
# npm installs the live view's terminal emulator at build time; the terminal-emulator
# and browser tests run under Node. A node or npm that is already on PATH is used as it
# is: Debian's npm conflicts with other Node packagings.
command -v node >/dev/null || want+=(nodejs)
command -v npm >/dev/null || want+=(npm)
if [[ "${1:-}" == "--test" ]]; then
  want+=("${test_pkgs[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
