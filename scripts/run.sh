#!/usr/bin/env bash
# Builds Tarvo optimised and runs the server on its embedded defaults: the demo configuration, trace to
# $TARVO_HOME/trace, the watchdog service in log-only mode. Ctrl-C stops both.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/release"
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tarvosrv tarvo-watchdogd tarvo-cds tarvo-settings
bin="$build/bin"

export TARVO_HOME="${TARVO_HOME:-$root/.tarvo}"
unset TARVO_SETTINGS_DIR
mkdir -p "$TARVO_HOME" && chmod 700 "$TARVO_HOME"

set_value() { "$bin/tarvo-settings" set "$1" "$2" "$3" >/dev/null; }
if [ ! -f "$TARVO_HOME/settings/machine.reg" ]; then
  echo "run: writing default settings to $TARVO_HOME/settings"
  tracing='HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\Tracing'
  mkdir -p "$TARVO_HOME/trace"
  set_value "$tracing" LogFile "\"$TARVO_HOME/trace/tarvosrv.txt\""
  set_value "$tracing" SrvService dword:00000004
  # The administrators of the administration interface: the local administrators' group.
  set_value 'HKLM\SOFTWARE\Tarvo\General\CurrentVersion\Options' AdminGroupSID '"S-1-5-32-544"'
fi
if [ ! -f "$TARVO_HOME/cds/store.db" ]; then
  echo "run: creating the demo configuration store"
  "$bin/tarvo-cds" init --demo
fi
"$bin/tarvosrv" -RegServer

# In a session of its own, so that Ctrl-C reaches the server first and the watchdog outlives it.
setsid "$bin/tarvo-watchdogd" --log-only &
watchdog=$!
stop_all() {
  [ -n "${server:-}" ] && kill -TERM "$server" 2>/dev/null || true
  wait "${server:-}" 2>/dev/null || true
  kill -TERM "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
}
trap stop_all INT TERM EXIT

for _ in $(seq 100); do
  [ -S "$TARVO_HOME/run/TarvoWatchDogPipeIn" ] && break
  sleep 0.05
done

echo "run: tarvosrv is starting (home $TARVO_HOME, trace in $TARVO_HOME/trace); Ctrl-C stops it"
"$bin/tarvosrv" &
server=$!
set +e
wait "$server"
code=$?
server=""
exit $code
