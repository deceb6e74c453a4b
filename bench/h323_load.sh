#!/bin/bash
# H.323 load on the real server: seeds 1,000 users with H.323 aliases (load00001.h323 ..) and the
# numbers 5001 .., starts the optimised tarvosrv on a home of its own (pinned to the cores in CORES,
# default "0,1"; the load generator runs on the others, GEN_CORES) and drives bench/h323_loadgen.cpp's
# program, 1,000 test phones on 127.1.x.y, each registered once (GRQ, RRQ):
#   1. full RRQs per second (each phone registering again from its own address), stepping the rate
#      up until a step has an RRJ or an unanswered request (REG_RATES);
#   2. lightweight RRQs per second (keepAlive with the endpoint identifier), the same way (RENEW_RATES);
#      both from one socket of the load generator with any number of requests in flight (each phone at
#      most one), paced by the clock; a step prints what was offered, sent, confirmed (RCF), rejected
#      (RRJ), timed out, not sent (every phone still waiting) and retransmitted, the rate answered, the
#      answers' delay and the generator's own CPU;
#   3. zero-length calls per second through the demo routing script, fast start with tunnelled H.245:
#      the first 500 phones call the other 500 (CALL_RATES);
#   overload (only when PHASES names it): zero-length calls as in 3, placed by the generator's callers
#      without a stack (one thread for all their calls: the server, not the generator, is the bound), at
#      each of OVERLOAD_RATES (800,2000,200: twice, five times and half the 400 a second two cores
#      carry) for STEP_SECONDS each, every rate run: connected and refused (AdmissionReject
#      resourceUnavailable, or cause 34 or 42) a second, how soon the refusals came (as the generator
#      timed them, from the first ARQ; CAPTURE=1 also times them on the wire), the generator's CPU, the
#      server's most threads and its resident size before and 10 s after;
#   4. HOLD_CALLS (1,000) calls of HOLD_SECONDS (30) started at HOLD_RATE (100) a second; the server's
#      resident memory and threads idle, once every call is up, and at the peak; its live heap read by
#      the debugger (the C library's count) idle and with the calls up, HEAP_SETTLE (15) seconds after
#      the last call started (HOLD_SECONDS must leave that time).
# Each step prints the server's CPU use (cores) and the machine's load average; afterwards the server's
# memory and threads, and 20 fresh phones registering and calling (SETTLE_AFTER, 10 s, after the load).
# bench/sip_load.sh gives the SIP figures to set these beside. Not run in CI; figures go to
# bench/README.md.
#
#   bench/h323_load.sh                         # build/rel, or build/test-release
#   TARVO_BUILD=/path/to/build STEP_SECONDS=10 PHASES="register calls" bench/h323_load.sh
#
# Other knobs: PHONES (1,000), WORKERS (threads registering the phones at the start, 64), RAS_TIMEOUT (ms a
# registration request waits before it is sent again, 5000) and RAS_RETRIES (times, 2; then it counts as
# timed out), RAS_TARGET (HOST:PORT the register and renew phases send to instead of the server: a UDP echo
# there shows what the generator alone offers, its answers counted as "other"), POOL_THREADS (the thread pool's
# "MaxWorkerThreads"), OPTIONS (more lines of the "Options" section, e.g.
# '"CallSetupTargetDelay"=dword:00000032'), KEEP=1 (keep the home with the trace), TRACE_LEVELS (lines of the "Tracing"
# section, e.g. '"SH323"=dword:00000005'), STOP_AFTER (SIGTERM during the load, below), HEAP_PROFILE (the held calls' heap by allocating stack, as
# in bench/sip_load.sh; see heap_profile in bench/load_home.sh):
#
#   TARVO_BUILD=build/rel PHASES=hold HOLD_CALLS=300 HOLD_RATE=10 HOLD_SECONDS=80 HEAP_SETTLE=35 \
#     HEAP_PROFILE=/tmp/held323 bench/h323_load.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/load_home.sh"
# The load generator's hook: `h323_load.sh --heap-profile idle|held PID`.
if [ "${1:-}" = --heap-profile ]; then
  heap_profile "$2" "$3"
  exit 0
fi
build=${TARVO_BUILD:-}
if [ -z "$build" ]; then
  for candidate in "$root/build/rel" "$root/build/test-release"; do
    if [ -x "$candidate/bin/tarvosrv" ] && [ -x "$candidate/bin/h323_loadgen" ]; then build=$candidate; break; fi
  done
fi
[ -n "$build" ] && [ -x "$build/bin/tarvosrv" ] && [ -x "$build/bin/h323_loadgen" ] ||
  { echo "h323_load: no optimised build with bin/tarvosrv and bin/h323_loadgen (set TARVO_BUILD)" >&2; exit 2; }
bin=$build/bin

cores=${CORES:-0,1}
gen_cores=${GEN_CORES:-$(python3 -c '
import os, sys
mine = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    mine.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in mine))' "$cores")}
phones=${PHONES:-1000}
step=${STEP_SECONDS:-30}
phases=${PHASES:-"register renew calls hold"}
reg_rates=${REG_RATES:-"500,1000,2000,4000,8000"}
renew_rates=${RENEW_RATES:-$reg_rates}
call_rates=${CALL_RATES:-"50,100,200,300,500,700,1000"}
hold_rate=${HOLD_RATE:-100}
hold_calls=${HOLD_CALLS:-1000}
hold_seconds=${HOLD_SECONDS:-30}
heap_settle=${HEAP_SETTLE:-15}
workers=${WORKERS:-64}
ras_timeout=${RAS_TIMEOUT:-5000}
ras_retries=${RAS_RETRIES:-2}

[ -z "${HEAP_PROFILE:-}" ] || export HEAP_PROFILE
load_home h323_load

sip_port=$(free_port)
signalling_port=$(free_port)
ras_port=$(free_port)
discovery_port=$(free_port)

# --- the server's home: settings, the demo store and the load's users ----------------------------------
settings_head "$home" >"$home/settings.reg"
cat >>"$home/settings.reg" <<EOF
${TRACE_LEVELS:-}

[${key}Options]
"SIPListenerPort"=dword:$(printf '%08x' "$sip_port")
"H323CallSignalingPort"=dword:$(printf '%08x' "$signalling_port")
"H323RasPort"=dword:$(printf '%08x' "$ras_port")
"H323RasMulticastPort"=dword:$(printf '%08x' "$discovery_port")
"H323RasRegistrationTTLSeconds"="3600"
EOF
if [ -n "${POOL_THREADS:-}" ]; then
  printf '"MaxWorkerThreads"=dword:%08x\n' "$POOL_THREADS" >>"$home/settings.reg"
fi
[ -z "${OPTIONS:-}" ] || printf '%s\n' "$OPTIONS" >>"$home/settings.reg"
"$bin/tarvo-settings" import "$home/settings.reg" >/dev/null
"$bin/tarvo-cds" init --demo >/dev/null

# load00001 .. (five digits) with the H.323 alias load00001.h323 and the number 5001 ..
awk -v n="$phones" 'BEGIN {
  print "INSERT INTO Users (UserID, Name, ShortName, DisplayName, SIPUserID, SIPUserName, SIPPassword, H323Alias,"
  print "                   LocationID, SIPAuthMode, CallPermission) VALUES"
  for (i = 1; i <= n; i++)
    printf "(%d, \x27load%05d\x27, \x27load%05d\x27, \x27Load %05d\x27, \x27load%05d\x27, \x27load%05d\x27, \x27load-pw-%05d\x27, \x27load%05d.h323\x27, 1, 2, 3)%s\n",
           1000 + i, i, i, i, i, i, i, i, (i < n ? "," : ";")
  print "INSERT INTO InternalNumbers (Number, UserID, Position) VALUES"
  for (i = 1; i <= n; i++) printf "(\x27%d\x27, %d, 0)%s\n", 5000 + i, 1000 + i, (i < n ? "," : ";")
}' >"$home/seed.sql"
"$bin/tarvo-cds" load "$home/seed.sql" >/dev/null
"$bin/tarvosrv" -RegServer >/dev/null

# --- the server ----------------------------------------------------------------------------------------
"$bin/tarvo-watchdogd" --log-only >"$home/watchdog.txt" 2>&1 &
watchdog=$!
for _ in $(seq 100); do [ -e "$home/run/TarvoWatchDogPipeIn" ] && break; sleep 0.1; done
taskset -c "$cores" "$bin/tarvosrv" >"$home/stdout.txt" 2>"$home/stderr.txt" &
server=$!
# The load generator's first registration waits for the RAS port to answer.
sleep 2
kill -0 "$server" 2>/dev/null || { echo "h323_load: the server ended; see $home/stderr.txt" >&2; KEEP=1; exit 1; }
sleep 1
echo "h323_load: $bin/tarvosrv (pid $server), RAS 127.0.0.1:$ras_port, call signalling $signalling_port, cores $cores" \
     "(load generator on $gen_cores) of $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "h323_load: idle after start: $(( $(awk '/^VmRSS:/ {print $2}' "/proc/$server/status") / 1024 )) MiB resident" \
     "($(( $(awk '/^RssAnon:/ {print $2}' "/proc/$server/status") / 1024 )) MiB anonymous)," \
     "$(awk '/^Threads:/ {print $2}' "/proc/$server/status") threads"

# With the overload phase: how many connections waited in the listening socket's queue for the server
# to take them, sampled all through the generator's run (the sampler's own pace on a busy machine).
queues=""
if [[ " $phases " == *" overload "* ]]; then
  taskset -c "$gen_cores" python3 "$root/bench/udp_queues.py" 50 signalling="tcp:$signalling_port" ras="$ras_port" >"$home/queues" &
  queues=$!
  helpers="$helpers $queues"
fi
# CAPTURE=1: the call signalling and RAS ports captured on the loopback (headers and the first 256 octets of each
# frame) through the generator's run, for bench/signalling_refusals.py. One rate of OVERLOAD_RATES a run
# keeps its figures apart.
capture=""
if [ "${CAPTURE:-0}" = 1 ]; then
  taskset -c "$gen_cores" dumpcap -q -i lo -f "tcp port $signalling_port or udp port $ras_port" -s 256 -B 512 \
    -w "$home/signalling.pcapng" >"$home/capture.txt" 2>&1 &
  capture=$!
  helpers="$helpers $capture"
  sleep 1
fi
# `generate [exec]`: the load generator's run (with exec, in place of the calling shell).
generate() {
  ${1:-} taskset -c "$gen_cores" "$bin/h323_loadgen" --gk "127.0.0.1:$ras_port" --phones "$phones" --phases "${phases// /,}" \
    --reg-rates "$reg_rates" --renew-rates "$renew_rates" --call-rates "$call_rates" --step "$step" \
    --overload-rates "${OVERLOAD_RATES:-800,2000,200}" \
    --hold-rate "$hold_rate" --hold-calls "$hold_calls" --hold-seconds "$hold_seconds" --settle "$heap_settle" --workers "$workers" \
    --ras-timeout "$ras_timeout" --ras-retries "$ras_retries" ${RAS_TARGET:+--ras "$RAS_TARGET"} \
    --server-pid "$server" --heap ${HEAP_PROFILE:+--hook "$root/bench/h323_load.sh --heap-profile"}
}
if [ -n "${STOP_AFTER:-}" ]; then
  # STOP_AFTER=S: SIGTERM to the server S seconds after the generator starts (its phones bind in about
  # 5 s); the run ends with how long the stop took. The generator's phones, left without their
  # server, get until the end of their phases and 30 s more to finish.
  stop_under_load "$STOP_AFTER"
  generate exec &
  generator=$!
  helpers="$helpers $generator"
  wait "$stopper" || true
  for _ in $(seq $(( (step * (1 + $(tr -cd , <<<"${OVERLOAD_RATES:-800,2000,200}" | wc -c)) + 30) * 2 ))); do
    [ -n "$(own_pids "$generator")" ] || break
    sleep 0.5
  done
  kill_own -KILL "$generator"
else
  generate || { status=$?; echo "h323_load: the load generator ended with $status" >&2; KEEP=1; exit 1; }
fi
if [ -n "$queues" ]; then
  kill_own "$queues"
  wait "$queues" 2>/dev/null || true
  sed "s/^/h323_load: during the load: /" "$home/queues"
fi
if [ -n "$capture" ]; then
  kill_own "$capture"
  wait "$capture" 2>/dev/null || true
  python3 "$root/bench/signalling_refusals.py" "$home/signalling.pcapng" "$signalling_port" "$ras_port" |
    sed "s/^/h323_load: on the wire: /"
fi
[ -n "${STOP_AFTER:-}" ] && exit 0
if [ -n "${HEAP_PROFILE:-}" ]; then
  echo "h323_load: heap profile in $HEAP_PROFILE.stacks (the server was killed for it)"
  exit 0
fi
kill -0 "$server" 2>/dev/null || { echo "h323_load: the server ended under load" >&2; KEEP=1; exit 1; }
# Afterwards, once the load's calls have ended (SETTLE_AFTER seconds): the server's resident memory and
# threads, then a fresh generator of 20 phones (GRQ and RRQ from scratch) placing 10 calls a second for
# 3 s: the server still registers and completes calls after an overload.
sleep "${SETTLE_AFTER:-10}"
echo "h323_load: after the load: $(( $(awk '/^VmRSS:/ {print $2}' "/proc/$server/status") / 1024 )) MiB resident" \
     "($(( $(awk '/^RssAnon:/ {print $2}' "/proc/$server/status") / 1024 )) MiB anonymous)," \
     "$(awk '/^Threads:/ {print $2}' "/proc/$server/status") threads"
taskset -c "$gen_cores" "$bin/h323_loadgen" --gk "127.0.0.1:$ras_port" --phones 20 --phases calls --call-rates 10 \
  --step 3 --server-pid "$server" | sed 's/^/h323_load: after the load: /' ||
  { echo "h323_load: the generator after the load failed" >&2; KEEP=1; exit 1; }
kill -0 "$server" 2>/dev/null || { echo "h323_load: the server ended after the load" >&2; KEEP=1; exit 1; }
