# What the load scripts share (sourced): a free port on the loopback address, and the head of the
# server's settings file (its registry key in `key`, the preferred address, the trace file in the home).
key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\'

free_port() {
  python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# `load_home NAME`: makes the server's home (a fresh folder under /tmp, exported as TARVO_HOME with its
# settings folder) and stops at exit whatever the script keeps in `server`, `watchdog` and `helpers`,
# then removes the home unless KEEP=1.
load_home() {
  load_name=$1
  home=$(mktemp -d "/tmp/tarvo-${1//_/}.XXXXXX")
  export TARVO_HOME=$home TARVO_SETTINGS_DIR=$home/settings
  mkdir -p "$home/settings"
  server=""
  watchdog=""
  helpers=""
  trap finish_load EXIT
}
finish_load() {
  local mine
  mine=$(own_pids $helpers $server $watchdog)
  kill_own $mine
  for pid in $mine; do wait "$pid" 2>/dev/null || true; done
  if [ "${KEEP:-0}" = 1 ]; then echo "$load_name: home kept: $home"; else rm -rf "$home"; fi
}

# The pids of this script's own children among the arguments. A child that ended is reaped at once,
# and its pid is soon another process's or thread's (a loaded machine goes round the pids within
# minutes, and a signal to a thread's id stops the whole process it belongs to): only a pid whose parent
# is this script may be signalled.
own_pids() {
  local pid
  for pid; do
    [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ] && echo "$pid"
  done
  return 0
}
# `kill_own [-SIGNAL] PID...`: the signal (TERM) to those of the pids that are this script's children.
kill_own() {
  local signal=-TERM
  case "${1:-}" in -*) signal=$1; shift ;; esac
  local pid
  for pid in $(own_pids "$@"); do kill "$signal" "$pid" 2>/dev/null || true; done
}

# The settings file's head for the home $1; the sections of a script follow it.
settings_head() {
  cat <<EOF
Windows Registry Editor Version 5.00

[${key}General]
"LocalIpAddress"="127.0.0.1"

[${key}Tracing]
"LogFile"="$1/trace.txt"
"SingleTraceFile"=dword:00000001
EOF
}

# HEAP_PROFILE (a file name; a build without the sanitizer): `heap_profile idle PID` attaches heaptrack
# to the server PID when its idle heap is read, and `heap_profile held PID` kills the server when the
# heap of the held calls is read, so that what heaptrack saw allocated and not freed is what the held
# calls keep, by allocating stack: HEAP_PROFILE.stacks, for bench/heap_owners.py, and by allocation
# site with counts: HEAP_PROFILE.leaks. The tracker's pid
# is kept in HEAP_PROFILE.pid, so the two steps may run in different shells (bench/h323_load.sh runs
# them from its load generator). The hold then ends in failures.
heap_profile() {
  [ -n "${HEAP_PROFILE:-}" ] || return 0
  if [ "$1" = idle ]; then
    heaptrack -o "$HEAP_PROFILE" -p "$2" >"$HEAP_PROFILE.log" 2>&1 &
    echo $! >"$HEAP_PROFILE.pid"
    sleep 10
    return 0
  fi
  [ -s "$HEAP_PROFILE.pid" ] || return 0
  local tracker data
  tracker=$(cat "$HEAP_PROFILE.pid")
  rm -f "$HEAP_PROFILE.pid"
  kill -9 "$2"
  # The tracker is the caller's child when both steps ran in one shell.
  wait "$tracker" 2>/dev/null || while kill -0 "$tracker" 2>/dev/null; do sleep 0.5; done
  for data in "$HEAP_PROFILE".zst "$HEAP_PROFILE".gz "$HEAP_PROFILE"; do [ -f "$data" ] && break; done
  heaptrack_print -f "$data" --flamegraph-cost-type leaked \
    --print-flamegraph "$HEAP_PROFILE.stacks" >/dev/null 2>&1 || true
  # The same with allocation counts: bench/heap_owners.py counts the call hubs in it, the calls that
  # were up at the reading (a slowed server may not have all the calls asked for up yet).
  heaptrack_print -f "$data" --print-leaks 1 --print-peaks 0 --print-allocators 0 --print-temporary 0 \
    >"$HEAP_PROFILE.leaks" 2>/dev/null || true
}

# `stop_under_load SECONDS`: SIGTERM to the server SECONDS from now, in the background (its pid in
# `stopper`); prints the server's threads when told, how long it took to exit and the trace's lines
# about what was still alive then.
stop_under_load() {
  (
    sleep "$1"
    [ -n "$(own_pids "$server")" ] || exit 0
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$server/status" 2>/dev/null)
    told=$(date +%s.%N)
    kill -TERM "$server" 2>/dev/null || exit 0
    # Until it is gone or a zombie (its state after the command's name in /proc/PID/stat).
    while [ -n "$(own_pids "$server")" ] && [ "$(sed 's/.*) //' "/proc/$server/stat" 2>/dev/null | cut -d' ' -f1)" != Z ]; do
      sleep 0.02
    done
    echo "$load_name: SIGTERM $1 s into the load, $threads threads: the server exited $(echo "$(date +%s.%N) - $told" | bc) s" \
         "later; $(grep -c 'still alive' "$home/trace.txt" 2>/dev/null) trace lines about what was still alive"
    grep 'still alive' "$home/trace.txt" 2>/dev/null | head -5 | sed "s/^/$load_name: /" || true
  ) &
  stopper=$!
}
