#!/usr/bin/env bash
# A private headless desktop for tests and for trying the daemon by hand: an Xvfb
# X server and, with --bus, a private D-Bus session bus with the accessibility bus
# and registry on it.
#
#   desktop.sh start <statedir> [--bus]   start it; writes <statedir>/env and <statedir>/pids
#   desktop.sh stop <statedir>            stop what start started (idempotent)
#   desktop.sh run [--bus] -- cmd args... run cmd inside a fresh desktop, then stop it
#
# <statedir>/env holds plain KEY=VALUE lines (DISPLAY, and with --bus
# DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR); <statedir>/pids one pid per line in
# start order. Every process runs in its own process group, so stopping one also
# stops what it spawned (the accessibility bus's own dbus-daemon, activated services).
set -euo pipefail

readonly START_TIMEOUT=10  # seconds, for each step of start
readonly TERM_GRACE=2      # seconds between SIGTERM and SIGKILL

die() {
  echo "desktop.sh: $*" >&2
  exit 1
}

usage() {
  cat >&2 <<'EOF'
usage: desktop.sh start <statedir> [--bus]
       desktop.sh stop <statedir>
       desktop.sh run [--bus] -- cmd args...
EOF
  exit 2
}

now_ms() {
  local s=${EPOCHREALTIME/./}
  echo $((s / 1000))
}

# True when pid no longer runs: no such process, or only a zombie waiting to be reaped.
is_gone() {
  local key state
  {
    while read -r key state _; do
      [[ $key == State: ]] && break
    done <"/proc/$1/status"
  } 2>/dev/null || return 0
  [[ $key != State: || $state == Z || $state == X ]]
}

# Reads /proc/<pid>/stat into the array stat_fields: state ppid pgrp ... (the fields after
# "pid (comm) "); false when the process does not exist.
read_stat() {
  local line
  { read -r line <"/proc/$1/stat"; } 2>/dev/null || return 1
  read -r -a stat_fields <<<"${line##*) }"
}

# Live (non-zombie) members of process group $1, space-separated.
group_members() {
  local p out=() stat_fields
  for p in /proc/[0-9]*; do
    read_stat "${p#/proc/}" || continue
    [[ ${stat_fields[2]} == "$1" && ${stat_fields[0]} != [ZX] ]] && out+=("${p#/proc/}")
  done
  echo "${out[*]}"
}

# Signals pid's process group when pid leads one, else pid alone.
signal_tree() {
  local sig=$1 pid=$2 stat_fields=()
  read_stat "$pid" || true
  if [[ ${stat_fields[2]:-} == "$pid" ]]; then
    kill "-$sig" -- "-$pid" 2>/dev/null || true
  else
    kill "-$sig" "$pid" 2>/dev/null || true
  fi
}

# True when neither pid nor anything left in its process group runs.
tree_gone() {
  is_gone "$1" && [[ -z $(group_members "$1") ]]
}

# Stops one pid and its group: TERM, then KILL after the grace period; waits until gone.
stop_pid() {
  local pid=$1 deadline
  tree_gone "$pid" && return 0
  signal_tree TERM "$pid"
  deadline=$(($(now_ms) + TERM_GRACE * 1000))
  while ! tree_gone "$pid" && (($(now_ms) < deadline)); do sleep 0.02; done
  tree_gone "$pid" && return 0
  echo "desktop.sh: pid $pid ignored SIGTERM, killing it" >&2
  kill -KILL "$pid" 2>/dev/null || true
  local m
  for m in $(group_members "$pid"); do kill -KILL "$m" 2>/dev/null || true; done
  deadline=$(($(now_ms) + TERM_GRACE * 1000))
  while ! tree_gone "$pid" && (($(now_ms) < deadline)); do sleep 0.02; done
  tree_gone "$pid" && return 0
  echo "desktop.sh: pid $pid is still running after SIGKILL" >&2
  return 1
}

cmd_stop() {
  local statedir=$1 pids=() i ok=0
  [[ -f $statedir/pids ]] || return 0
  mapfile -t pids <"$statedir/pids"
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    [[ ${pids[i]} =~ ^[0-9]+$ ]] || continue
    stop_pid "${pids[i]}" || ok=1
  done
  ((ok == 0)) && rm -f "$statedir/pids" "$statedir/env"
  return $ok
}

# Used while starting: stop what was started, then fail with the message.
fail_start() {
  local statedir=$1
  shift
  cmd_stop "$statedir" || true
  die "$*"
}

# The tail of a log file, for error messages.
log_tail() {
  [[ -s $1 ]] || return 0
  echo
  echo "--- $(basename "$1"):"
  tail -n 20 "$1"
}

# Waits until bus (a dbus-send --bus address, or "session") has an owner for name.
wait_name() {
  local statedir=$1 bus=$2 name=$3 pid=$4 log=$5 deadline reply
  local -a where=(--session)
  [[ $bus != session ]] && where=("--bus=$bus")
  deadline=$(($(now_ms) + START_TIMEOUT * 1000))
  while :; do
    reply=$(dbus-send "${where[@]}" --print-reply=literal --reply-timeout=1000 \
      --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner "string:$name" 2>&1) || true
    [[ $reply == *"boolean true"* ]] && return 0
    if is_gone "$pid"; then
      fail_start "$statedir" "$(basename "$log" .log) exited before $name appeared$(log_tail "$log")"
    fi
    if (($(now_ms) >= deadline)); then
      fail_start "$statedir" "$name did not appear within ${START_TIMEOUT}s ($reply)$(log_tail "$log")"
    fi
    sleep 0.01
  done
}

cmd_start() {
  local statedir=$1 with_bus=$2 deadline display pid
  mkdir -p "$statedir"
  statedir=$(cd "$statedir" && pwd)
  if [[ -s $statedir/pids ]]; then
    die "$statedir already holds a running desktop (stop it first)"
  fi
  rm -f "$statedir/env" "$statedir/display"
  : >"$statedir/pids"
  command -v Xvfb >/dev/null || fail_start "$statedir" "Xvfb is not installed (apt-get install xvfb)"

  # Xvfb writes the display number it picked, then a newline, once it accepts clients.
  # Two servers starting at the same moment can race for one display number and the
  # loser exits: try again a few times before giving up.
  local attempt
  for attempt in 1 2 3; do
    rm -f "$statedir/display"
    setsid Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp \
      3>"$statedir/display" >"$statedir/xvfb.log" 2>&1 </dev/null &
    pid=$!
    # Every attempt is recorded, so stop reaches one that lingers after losing the race.
    echo "$pid" >>"$statedir/pids"
    deadline=$(($(now_ms) + START_TIMEOUT * 1000))
    display=""
    while :; do
      # read succeeds only once the whole line, newline included, is there.
      if read -r display <"$statedir/display" && [[ $display =~ ^[0-9]+$ ]]; then break; fi
      display=""
      is_gone "$pid" && break
      (($(now_ms) >= deadline)) &&
        fail_start "$statedir" "Xvfb gave no display within ${START_TIMEOUT}s$(log_tail "$statedir/xvfb.log")"
      sleep 0.01
    done
    [[ -n $display ]] && break
    ((attempt < 3)) || fail_start "$statedir" "Xvfb exited$(log_tail "$statedir/xvfb.log")"
    sleep 0.$((RANDOM % 5 + 1))
  done
  export DISPLAY=":$display"
  local env_lines=("DISPLAY=$DISPLAY")

  if ((with_bus)); then
    local runtime=$statedir/runtime launcher=/usr/libexec/at-spi-bus-launcher
    local registryd=/usr/libexec/at-spi2-registryd out=() a11y
    command -v dbus-daemon >/dev/null || fail_start "$statedir" "dbus-daemon is not installed"
    command -v dbus-send >/dev/null || fail_start "$statedir" "dbus-send is not installed"
    [[ -x $launcher && -x $registryd ]] ||
      fail_start "$statedir" "$launcher or $registryd is missing (apt-get install at-spi2-core)"
    mkdir -p "$runtime"
    chmod 700 "$runtime"
    export XDG_RUNTIME_DIR=$runtime
    # The bus listens in the state directory, so nothing of it outlives the directory.
    if ! dbus-daemon --session --fork --print-address=1 --print-pid=1 \
      "--address=unix:path=$runtime/bus" \
      >"$statedir/dbus.out" 2>"$statedir/dbus-daemon.log" </dev/null; then
      fail_start "$statedir" "dbus-daemon failed$(log_tail "$statedir/dbus-daemon.log")"
    fi
    mapfile -t out <"$statedir/dbus.out"
    [[ ${#out[@]} -ge 2 && ${out[1]} =~ ^[0-9]+$ ]] ||
      fail_start "$statedir" "dbus-daemon printed no address and pid$(log_tail "$statedir/dbus-daemon.log")"
    echo "${out[1]}" >>"$statedir/pids"
    export DBUS_SESSION_BUS_ADDRESS=${out[0]}

    setsid "$launcher" --launch-immediately \
      >"$statedir/at-spi-bus-launcher.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >>"$statedir/pids"
    wait_name "$statedir" session org.a11y.Bus "$pid" "$statedir/at-spi-bus-launcher.log"

    # The registry owns its name on the accessibility bus, not on the session bus.
    a11y=$(dbus-send --session --print-reply=literal --dest=org.a11y.Bus /org/a11y/bus \
      org.a11y.Bus.GetAddress 2>&1) ||
      fail_start "$statedir" "cannot get the accessibility bus address: $a11y"
    a11y=${a11y//[[:space:]]/}
    setsid "$registryd" >"$statedir/at-spi2-registryd.log" 2>&1 </dev/null &
    pid=$!
    echo "$pid" >>"$statedir/pids"
    wait_name "$statedir" "$a11y" org.a11y.atspi.Registry "$pid" "$statedir/at-spi2-registryd.log"

    env_lines+=("DBUS_SESSION_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS" "XDG_RUNTIME_DIR=$runtime")
  fi

  printf '%s\n' "${env_lines[@]}" >"$statedir/env.tmp"
  mv "$statedir/env.tmp" "$statedir/env"
  printf '%s\n' "${env_lines[@]}"
}

cmd_run() {
  local with_bus=0
  while (($#)); do
    case $1 in
      --bus) with_bus=1 ;;
      --) shift && break ;;
      *) usage ;;
    esac
    shift
  done
  (($#)) || usage
  # Globals: the traps run after this function has returned.
  run_statedir=$(mktemp -d "${TMPDIR:-/tmp}/corvel-desktop-XXXXXX")
  run_child=""
  # shellcheck disable=SC2317  # called from traps
  cleanup() {
    cmd_stop "$run_statedir" || true
    rm -rf "$run_statedir"
  }
  # shellcheck disable=SC2317
  on_signal() {
    trap - INT TERM
    if [[ -n $run_child ]]; then
      kill -TERM "$run_child" 2>/dev/null || true
      wait "$run_child" 2>/dev/null || true
    fi
    exit "$1"
  }
  trap cleanup EXIT
  trap 'on_signal 130' INT
  trap 'on_signal 143' TERM
  cmd_start "$run_statedir" "$with_bus" >&2
  local line
  while IFS= read -r line; do export "${line?}"; done <"$run_statedir/env"
  ((with_bus)) || unset DBUS_SESSION_BUS_ADDRESS
  # In the background so that a signal reaches the trap at once; with the default
  # INT/QUIT handling and our standard input, which background jobs would otherwise lose.
  (
    trap - INT QUIT
    exec "$@"
  ) <&0 &
  run_child=$!
  local status=0
  wait "$run_child" || status=$?
  run_child=""
  return "$status"
}

(($#)) || usage
case $1 in
  start)
    (($# >= 2)) || usage
    bus=0
    if (($# == 3)) && [[ $3 == --bus ]]; then
      bus=1
    elif (($# != 2)); then
      usage
    fi
    cmd_start "$2" "$bus"
    ;;
  stop)
    (($# == 2)) || usage
    cmd_stop "$2"
    ;;
  run)
    shift
    cmd_run "$@"
    ;;
  *) usage ;;
esac
