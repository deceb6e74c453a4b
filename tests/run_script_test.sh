#!/usr/bin/env bash
# Runs scripts/run.sh as a user does, on the programs of this build: its ready line, Ctrl-C, a second
# run on the same home, and a server that does not start.
# Arguments: the source folder and the build's bin folder.
set -euo pipefail
src=$1
bin=$2
base=${TARVO_TEST_HOME:-${TMPDIR:-/tmp}}
mkdir -p "$base"
work=$(mktemp -d "$base/run-script.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
failed() {
  echo "FAILED: $*" >&2
  for f in "$work"/*.out "$work"/*.err; do echo "--- $f" >&2; cat "$f" >&2; done
  exit 1
}

# A checkout whose set-up and build steps do nothing: the script itself, and this build's programs
# where the script builds its own.
mkdir -p "$work/checkout/scripts" "$work/checkout/build/release" "$work/tools"
cp "$src/scripts/run.sh" "$src/scripts/trees.sh" "$work/checkout/scripts/"
printf '#!/bin/sh\n' >"$work/checkout/scripts/setup.sh"
ln -s "$bin" "$work/checkout/build/release/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/tools/cmake"
chmod +x "$work/tools/cmake"
export PATH="$work/tools:$PATH"
export TARVO_HOME="$work/home"
unset TARVO_SETTINGS_DIR
# Servers of parallel tests would compete for the SIP and H.323 ports; the SIP and H.323 tests start
# their own.
"$bin/tarvo-settings" set 'HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\Options' NoSIP dword:00000001 >/dev/null
"$bin/tarvo-settings" set 'HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\Options' NoH323 dword:00000001 >/dev/null
# Background jobs keep Ctrl-C (SIGINT) only with job control on.
set -m

# $1: the output file; waits until $2 appears in it or the process $3 has ended.
wait_for() {
  for _ in $(seq 1200); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  grep -q -- "$2" "$1" 2>/dev/null
}
# Sets `code` to the exit code of the background process $1, waiting at most a minute.
wait_exit() {
  for _ in $(seq 600); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  code=0
  wait "$1" || code=$?
}

# A wrong argument changes nothing and starts nothing.
for args in "--frob" "--address" "--address lan"; do
  code=0
  # shellcheck disable=SC2086
  bash "$work/checkout/scripts/run.sh" $args >"$work/usage.out" 2>"$work/usage.err" || code=$?
  [ "$code" -eq 2 ] || failed "run.sh $args ended with $code"
  grep -q "Usage: scripts/run.sh\|IPv4 address" "$work/usage.err" || failed "run.sh $args printed no usage"
  [ ! -e "$TARVO_HOME/cds" ] || failed "run.sh $args created the store"
done
bash "$work/checkout/scripts/run.sh" --help >"$work/help.out" || failed "run.sh --help failed"
grep -q -- "--address ADDR" "$work/help.out" || failed "run.sh --help lacks --address"

# An administrator's opening of the home for a desktop client of another account stays.
mkdir -p "$TARVO_HOME" && chmod 711 "$TARVO_HOME"
bash "$work/checkout/scripts/run.sh" --address 127.0.0.1 >"$work/first.out" 2>"$work/first.err" &
first=$!
pids+=("$first")
wait_for "$work/first.out" "run: ready: " "$first" || failed "no ready line"
ready=$(grep "run: ready: " "$work/first.out")
for text in "serves the configuration store $TARVO_HOME/cds/store.db" "tarvo-watchdogd (pid " \
            "trace in $TARVO_HOME/trace/tarvosrv-" "Ctrl-C stops both"; do
  [[ $ready == *"$text"* ]] || failed "the ready line lacks: $text"
done
[[ $ready == *"listens for nothing (SIP and H.323 are off)"* ]] || failed "the ready line does not say where it listens"
[ "$(stat -c %a "$TARVO_HOME")" = 711 ] || failed "run.sh changed the home's permissions to $(stat -c %a "$TARVO_HOME")"
[ "$("$bin/tarvo-settings" get 'HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\General' LocalIpAddress)" = 127.0.0.1 ] ||
  failed "--address did not set LocalIpAddress"
server=$(sed -n 's/.*tarvosrv (pid \([0-9]*\)).*/\1/p' <<<"$ready")
kill -0 "$server" || failed "no server behind the ready line"
# The run command writes no settings of its own but tracing.
if grep -qi "AdminGroupSID" "$src/scripts/run.sh"; then failed "run.sh writes AdminGroupSID by hand"; fi

# A second run on the same home stops when its watchdog cannot serve, and leaves the first alone.
bash "$work/checkout/scripts/run.sh" >"$work/second.out" 2>"$work/second.err" &
second=$!
pids+=("$second")
wait_exit "$second"
[ "$code" -ne 0 ] || failed "the second run ended with 0"
grep -q "run: tarvo-watchdogd did not start (exit code" "$work/second.err" || failed "no watchdog failure line"
if grep -q "run: ready" "$work/second.out"; then failed "the second run said it was ready"; fi
kill -0 "$server" || failed "the second run stopped the first one's server"

# Ctrl-C stops the server and the watchdog, and the run ends with the server's exit code.
kill -INT "$first"
wait_exit "$first"
[ "$code" -eq 0 ] || failed "Ctrl-C ended the run with $code"
grep -q "run: stopped" "$work/first.out" || failed "no stop line"
if kill -0 "$server" 2>/dev/null; then failed "the server outlived its run"; fi

# A server that does not start: the run says so, with the cause and the trace to read.
# (--force: the tool itself refuses the misspelt role.)
"$bin/tarvo-settings" --force set 'HKLM\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\Options' StandbyType '"MASTR"' >/dev/null
bash "$work/checkout/scripts/run.sh" >"$work/third.out" 2>"$work/third.err" &
third=$!
pids+=("$third")
wait_exit "$third"
[ "$code" -eq 1 ] || failed "a failed start ended the run with $code"
grep -q "TarvoSrv: the server did not start: Registry value 'StandbyType' is 'MASTR'" "$work/third.err" ||
  failed "no cause on the console"
grep -q "run: tarvosrv did not start (exit code 1): the line above says why; read the trace $TARVO_HOME/trace/tarvosrv-" \
  "$work/third.err" || failed "no failure line naming the trace"

trap - EXIT
rm -rf "$work"
echo "passed"
