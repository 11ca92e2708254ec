#!/usr/bin/env bash
# Builds the .deb from an already built tree, unpacks it into a scratch root and checks
# that every file is in its Debian place, that the dependencies were found from the
# linked libraries and that systemd accepts the unit. Exit 77: skipped.
set -euo pipefail
build=$1
if ! command -v dpkg-deb >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  echo "dpkg-deb or dpkg-shlibdeps not found: skipped"
  exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

if ! cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  exit 1
fi
debs=("$scratch"/out/*.deb)
deb=${debs[0]}
dpkg-deb -x "$deb" "$scratch/root"
root=$scratch/root

fail() {
  echo "FAIL: $*"
  exit 1
}
for f in usr/bin/corvel usr/bin/corvel-daemon; do
  [[ -x $root/$f ]] || fail "$f is not an executable in the package"
done
for f in usr/lib/systemd/user/corvel-daemon.service usr/share/man/man1/corvel.1.gz \
  usr/share/man/man1/corvel-daemon.1.gz usr/share/bash-completion/completions/corvel; do
  [[ -f $root/$f ]] || fail "$f is missing from the package"
done
[[ $(find "$root" -type f | wc -l) -eq 6 ]] || fail "unexpected files: $(cd "$root" && find . -type f)"

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libsqlite3 libxcb1 libatspi2.0; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ $(dpkg-deb -f "$deb" Package) == corvel ]] || fail "package name"

unit=$root/usr/lib/systemd/user/corvel-daemon.service
grep -qx 'ExecStart=/usr/bin/corvel-daemon' "$unit" || fail "ExecStart: $(grep ExecStart "$unit")"
grep -qx 'Restart=on-failure' "$unit" || fail "no Restart=on-failure"
for page in corvel corvel-daemon; do
  gzip -t "$root/usr/share/man/man1/$page.1.gz" || fail "$page.1.gz is not gzip"
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q '^\.TH ' || fail "$page.1 is not a man page"
done
completion=$root/usr/share/bash-completion/completions/corvel
# The completion function run with bash-completion's helpers stubbed: commands, a
# scroll direction after the sandbox id, modifier names, an action after an element id,
# the options of ui wait and of windows.
got=$(bash -c '
  _init_completion() {
    words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD; cur=${words[cword]}; prev=${words[cword-1]}
  }
  _filedir() { :; }
  source "$1"
  complete_line() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _corvel; echo "${COMPREPLY[*]}"; }
  complete_line corvel at
  complete_line corvel --json scroll abc d
  complete_line corvel key abc a -m c
  complete_line corvel ui act abc 1:0 set_t
  complete_line corvel ui wait abc --ti
  complete_line corvel windows abc --g
' _ "$completion") || fail "completion failed: $got"
[[ $got == $'attach\ndown\ncmd ctrl\nset_text\n--title --timeout\n--gone' ]] ||
  fail "completion offered: $got"
"$root/usr/bin/corvel" --version | grep -q '^corvel ' || fail "the packaged corvel does not run"

if command -v systemd-analyze >/dev/null; then
  # Verified as the user manager would load it, with the executable where it was unpacked.
  mkdir -p "$scratch/run" "$scratch/unit"
  sed "s|^ExecStart=/usr/bin/|ExecStart=$root/usr/bin/|" "$unit" >"$scratch/unit/corvel-daemon.service"
  if ! (cd "$scratch" && XDG_RUNTIME_DIR=$scratch/run systemd-analyze --user --man=no verify \
    "$scratch/unit/corvel-daemon.service"); then
    fail "systemd-analyze verify refused the unit"
  fi
fi
echo "ok: $(basename "$deb")"
