#!/bin/bash
# Traffic meant to hold the H.323 side of the real server, replayed against the optimised tarvosrv on a
# home of its own (the demo store) for ATTACK_SECONDS (60) while carol.h323 stays registered, renews
# every 2 s and calls dave.h323 every 3 s: connections without a Setup (IDLE, 500 open at a time),
# frames fed an octet every 4 s (SLOW, 50), Status Enquiries of 1,000 call-transfer identifies, RRQs of
# 1,200 aliases (RRQ_RATE, 150 a second), ARQs of carol's (ARQ_RATE, 950 a second) and rounds of PARKED
# (200) calls from erin.h323 to dave.h323 whose legs wait at the server without a thread, all closed at
# once; bench/h323_attack.cpp drives them. It prints the attack's counts, the server's threads around
# each mass close, the renewals (each to be answered within 1 s) and calls (each to connect), and the
# server's descriptors, threads and resident memory before, at the end and SETTLE (60) seconds after,
# read every second in between; it exits 0 when all passed and the server was back within 10 % of its
# start by then. HEAP=1 also reads the server's live heap with the debugger before and after.
# WARMUP=SECONDS first replays the same attack that long (and its settle time) against the same server, its
# verdict only printed: the measured run then starts from a server that has met the attack once (its code
# paged in, its allocator's arenas as a peak of threads left them), so its start-to-end figures show what
# one more attack leaves behind. The server runs under a descriptor limit of NOFILE (1,200); TRACE_LEVELS are more lines of its "Tracing"
# section (e.g. '"SrvPBXCtl"=dword:00000006'), KEEP=1 keeps its home with the trace. Not run in CI;
# figures go to bench/README.md.
#
#   bench/h323_attack.sh                       # build/rel, or build/test-release
#   TARVO_BUILD=/path/to/build ATTACK_SECONDS=30 KEEP=1 bench/h323_attack.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/load_home.sh"
build=${TARVO_BUILD:-}
if [ -z "$build" ]; then
  for candidate in "$root/build/rel" "$root/build/test-release"; do
    if [ -x "$candidate/bin/tarvosrv" ] && [ -x "$candidate/bin/h323_attack" ]; then build=$candidate; break; fi
  done
fi
[ -n "$build" ] && [ -x "$build/bin/tarvosrv" ] && [ -x "$build/bin/h323_attack" ] ||
  { echo "h323_attack: no optimised build with bin/tarvosrv and bin/h323_attack (set TARVO_BUILD)" >&2; exit 2; }
bin=$build/bin

load_home h323_attack

sip_port=$(free_port)
signalling_port=$(free_port)
ras_port=$(free_port)
discovery_port=$(free_port)
settings_head "$home" >"$home/settings.reg"
cat >>"$home/settings.reg" <<SETTINGS
"SH323"=dword:00000004
${TRACE_LEVELS:-}

[${key}Options]
"SIPListenerPort"=dword:$(printf '%08x' "$sip_port")
"H323CallSignalingPort"=dword:$(printf '%08x' "$signalling_port")
"H323RasPort"=dword:$(printf '%08x' "$ras_port")
"H323RasMulticastPort"=dword:$(printf '%08x' "$discovery_port")
SETTINGS
"$bin/tarvo-settings" import "$home/settings.reg" >/dev/null
"$bin/tarvo-cds" init --demo >/dev/null
"$bin/tarvosrv" -RegServer >/dev/null

"$bin/tarvo-watchdogd" --log-only >"$home/watchdog.txt" 2>&1 &
watchdog=$!
for _ in $(seq 100); do [ -e "$home/run/TarvoWatchDogPipeIn" ] && break; sleep 0.1; done
(ulimit -n "${NOFILE:-1200}"; exec "$bin/tarvosrv" >"$home/stdout.txt" 2>"$home/stderr.txt") &
server=$!
for _ in $(seq 300); do grep -q "Started H.323 RAS channel handlers" "$home/trace.txt" 2>/dev/null && break; sleep 0.1; done
kill -0 "$server" 2>/dev/null || { echo "h323_attack: the server ended; see $home/stderr.txt" >&2; KEEP=1; exit 1; }
echo "h323_attack: $bin/tarvosrv (pid $server), RAS 127.0.0.1:$ras_port, call signalling $signalling_port," \
     "descriptor limit ${NOFILE:-1200}, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
attack() {
  "$bin/h323_attack" --gk "127.0.0.1:$ras_port" --signalling "127.0.0.1:$signalling_port" --server-pid "$server" \
    --idle "${IDLE:-500}" --slow "${SLOW:-50}" --rrq-rate "${RRQ_RATE:-150}" --arq-rate "${ARQ_RATE:-950}" \
    --parked "${PARKED:-200}" --settle "${SETTLE:-60}" $([ "${HEAP:-0}" = 1 ] && echo --heap) "$@"
}
if [ "${WARMUP:-0}" -gt 0 ]; then
  # Its verdict is printed, not counted: it only brings the server to the state the measured run starts from.
  attack --seconds "$WARMUP" 2>&1 | sed 's/^h323_attack:/h323_attack: warm-up:/' || true
fi
attack --seconds "${ATTACK_SECONDS:-60}" || { status=$?; KEEP=1; exit "$status"; }
kill -0 "$server" 2>/dev/null || { echo "h323_attack: the server ended under the attack" >&2; KEEP=1; exit 1; }
