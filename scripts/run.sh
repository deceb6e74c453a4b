#!/usr/bin/env bash
# Builds Tarvo optimised and runs the server on its embedded defaults: the demo configuration, trace to
# $TARVO_HOME/trace, the watchdog service in log-only mode. Says when the server is ready and where it
# listens, or why it did not start. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'END'
Usage: scripts/run.sh [--address ADDR]

Builds the server and its tools into build/release/bin, creates the demo configuration store on first
use and runs tarvosrv with its watchdog until Ctrl-C. State lives in $TARVO_HOME (default: .tarvo in
the checkout).

  --address ADDR  the address the server listens and announces on ("LocalIpAddress"), kept for the
                  next runs; 127.0.0.1 keeps the server on this host. Also from $TARVO_ADDRESS.
                  Without either, the setting stays as it is (unset: the host's first address
                  that is not loopback).
  -h, --help      show this text
END
}
address=${TARVO_ADDRESS:-}
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) usage; exit 0 ;;
    --address)
      [ $# -ge 2 ] || { echo "run: --address needs an address" >&2; usage >&2; exit 2; }
      address=$2
      shift 2
      ;;
    --address=*) address=${1#--address=}; shift ;;
    *) echo "run: unknown argument '$1'" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -n "$address" ] && ! [[ $address =~ ^([0-9]{1,3}\.){3}[0-9]{1,3}$ ]]; then
  echo "run: --address takes an IPv4 address such as 127.0.0.1, not '$address'" >&2
  exit 2
fi

bash "$root/scripts/setup.sh" run

build="$root/build/release"
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
# Compiled as the test command's optimised tree is (the same options, warnings as errors among them),
# which runs the end-to-end tests on these programs; the two share their compiler cache.
source "$root/scripts/trees.sh"
configure_tree "$build" "${optimised_build_options[@]}" -DTARVO_UNIT_TESTS=OFF
# The server and every tool the README shows.
cmake --build "$build" -j "$(nproc)" --target tarvosrv tarvo-watchdogd tarvo-cds tarvo-settings tarvo-perf \
  tarvo-comctl tarvo-h323phone tarvo-vbs tarvo-media tarvo-scriptsign tarvo-asn
bin="$build/bin"

export TARVO_HOME="${TARVO_HOME:-$root/.tarvo}"
unset TARVO_SETTINGS_DIR
# A new home is private; the permissions of an existing one are the administrator's (a desktop client
# of another account needs to pass through it).
if [ ! -d "$TARVO_HOME" ]; then
  mkdir -p "$TARVO_HOME" && chmod 700 "$TARVO_HOME"
fi

fail() {
  echo "run: $*" >&2
  exit 1
}

# Tracing is the one setting of the run command's own: the server writes its start-up steps to a file
# in the state root, where the ready check below reads them.
tracing='HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\Tracing'
if ! trace_setting=$("$bin/tarvo-settings" get "$tracing" LogFile 2>/dev/null); then
  trace_setting="$TARVO_HOME/trace/tarvosrv.txt"
  "$bin/tarvo-settings" set "$tracing" LogFile "\"$trace_setting\"" >/dev/null
  "$bin/tarvo-settings" set "$tracing" SrvService dword:00000004 >/dev/null
  # The H.323 endpoint's ports, capability table and RAS channels.
  "$bin/tarvo-settings" set "$tracing" SH323 dword:00000004 >/dev/null
fi
if [ -n "$address" ]; then
  "$bin/tarvo-settings" set 'HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\General' LocalIpAddress "\"$address\"" >/dev/null ||
    fail "cannot set LocalIpAddress"
fi
trace_dir=$(dirname "$trace_setting")
trace_stem=$(basename "$trace_setting")
trace_stem=${trace_stem%.*}
mkdir -p "$trace_dir"

if [ ! -f "$TARVO_HOME/cds/store.db" ]; then
  echo "run: creating the demo configuration store"
  "$bin/tarvo-cds" init --demo
fi
# The install step: the server's registration and the default settings it needs to start.
"$bin/tarvosrv" -RegServer || fail "tarvosrv -RegServer failed (exit code $?)"

# Both in sessions of their own: Ctrl-C reaches this script alone, which stops the server first and
# the watchdog after it.
stop_all() {
  if [ -n "${server:-}" ]; then
    kill -TERM "$server" 2>/dev/null || true
    server_code=0
    wait "$server" || server_code=$?
    server=""
  fi
  if [ -n "${watchdog:-}" ]; then
    kill -TERM "$watchdog" 2>/dev/null || true
    wait "$watchdog" || true
    watchdog=""
  fi
}
on_stop() {
  trap - INT TERM
  stop_all
  echo "run: stopped"
  exit "${server_code:-0}"
}
trap on_stop INT TERM
trap stop_all EXIT

# A watchdog that cannot serve (another instance serves this home) ends at once; the socket of that
# other instance must not pass for ours.
socket="$TARVO_HOME/run/TarvoWatchDogPipeIn"
socket_id() { stat -c '%i %z' "$socket" 2>/dev/null || true; }
before=$(socket_id)
setsid "$bin/tarvo-watchdogd" --log-only &
watchdog=$!
serving=""
for _ in $(seq 200); do
  if ! kill -0 "$watchdog" 2>/dev/null; then
    code=0
    wait "$watchdog" || code=$?
    watchdog=""
    fail "tarvo-watchdogd did not start (exit code $code), so tarvosrv is not started"
  fi
  now=$(socket_id)
  if [ -n "$now" ] && [ "$now" != "$before" ]; then
    serving=1
    break
  fi
  sleep 0.05
done
[ -n "$serving" ] || fail "tarvo-watchdogd did not open $socket within 10 s"

marker="$TARVO_HOME/run/.run-started"
touch "$marker"
setsid "$bin/tarvosrv" &
server=$!
# The server's trace file of this run: the newest one begun after the server was started.
this_trace() {
  { find "$trace_dir" -maxdepth 1 -type f -name "$trace_stem*" -newer "$marker" 2>/dev/null || true; } |
    sort | tail -n 1
}
ready=""
while kill -0 "$server" 2>/dev/null; do
  trace=$(this_trace)
  if [ -n "$trace" ] && grep -q -- '++++++++++ Init Completed ++++++++++' "$trace"; then
    ready=1
    break
  fi
  sleep 0.1
done
trace=$(this_trace)
trace=${trace:-$trace_dir}

if [ -n "$ready" ]; then
  # The server's "listening" lines: where its SIP and H.323 listeners are.
  listening=$(sed -n 's/.*() listening: //p' "$trace" | paste -sd ';' - | sed 's/;/; /g')
  echo "run: ready: tarvosrv (pid $server) listens for ${listening:-nothing (SIP and H.323 are off)};" \
       "serves the configuration store $TARVO_HOME/cds/store.db" \
       "and is watched by tarvo-watchdogd (pid $watchdog, log-only); trace in $trace; Ctrl-C stops both"
fi
code=0
wait "$server" || code=$?
server=""
if [ -z "$ready" ]; then
  fail "tarvosrv did not start (exit code $code): the line above says why; read the trace $trace"
fi
[ "$code" -eq 0 ] || fail "tarvosrv ended with exit code $code; read the trace $trace"
exit 0
