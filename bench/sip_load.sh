#!/bin/bash
# SIP load on the real server: seeds 11,000 users, starts the optimised tarvosrv on a home of its own
# (pinned to the cores in CORES, default "0,1"; SIPp runs on the others, SIPP_CORES) and drives SIPp on
# loopback:
#   1. digest REGISTER refreshes per second, for 1,000 and for 10,000 users (REG_USERS): every user
#      registered once, then each round a new REGISTER of a bound user from the binding's own address,
#      challenged (401 with a fresh nonce) and answered with the user's credentials, which the server
#      checks before its 200 (a round answered 200 without the challenge fails); stepping the rate up
#      until a step has a failure;
#   2. zero-length calls per second through the demo routing script, stepping up the same way;
#   3. calls of HOLD_SECONDS (30) at HOLD_RATE a second, so that HOLD_SECONDS x HOLD_RATE calls are up at once, and
#      the server's resident memory per call held;
#   5. (only when PHASES names it) REGISTER refreshes as in 1 from REG_PROCS SIPp processes on cores of
#      their own, with BAD_PERCENT of the rounds registrations with a wrong password (PAR_RATES; with
#      BAD_USERS=unknown, of users the store does not have);
#   6. (only when PHASES names it; bench/overload.sh runs it alone) zero-length calls offered at
#      multiples of the server's capacity: what is carried, what is refused and how fast;
#   7. (only when PHASES names it) REGISTER refreshes as in 1, but each nonce answered REUSE_REFRESHES
#      more times with the next nonce count, as phones refresh (REUSE_RATES, rounds a second);
#   4. floods (bench/sip_flood.py), FLOOD_SECONDS each: REGISTERs without credentials over UDP at
#      FLOOD_RATE a second, then one TCP connection that writes OPTIONS without reading; what the server
#      answers or takes, and the time a phone's digest registration takes meanwhile.
# Not run in CI. Figures go to bench/README.md.
#
#   bench/sip_load.sh                      # build/rel, or build/test-release
#   TARVO_BUILD=/path/to/build CORES=0-3 HOLD_RATE=200 bench/sip_load.sh
#
# Other knobs: REG_RATES, CALL_RATES (the steps), STEP_SECONDS (length of one step, 30; shorter steps
# pass rates that fail over 30 s), PHASES (which of 1 2 3 4 to run), PER_SOURCE (open server
# transactions of one address, 10,000), MAX_CALLS (call legs at once, 25,000), MAX_REGISTRATIONS (bindings at once, 20,000), POOL_THREADS (the thread pool's
# "MaxWorkerThreads"; the server's own 150 when unset), HEAP_SETTLE (seconds after the last held call
# started when the live heap is read, 40; with HOLD_CALLS fewer than HOLD_RATE x HOLD_SECONDS calls, so that
# all are up and settled before the first ends), HEAP_PROFILE (the held calls' heap by allocating stack,
# see heap_profile in bench/load_home.sh; with HEAP_PROFILE_AT=ended, what the calls left behind once they
# ended instead; in the overload phase, what the overload left on the heap OVERLOAD_SETTLE s after it),
# AFTER_SETTLE (seconds after the held calls ended when the resident size is read again, 40), SIPP_CORES (default: the cores not in CORES), KEEP=1 (keep the home with the
# trace and SIPp's logs), REGISTER_EXPIRES (how long the server grants bindings, 3,600 s), CAPTURE=1 (the overload phase's 503s also
# timed on the wire, bench/sip_refusals.py). Each step
# prints the server's CPU use (cores, from /proc) and the machine's
# load average: a server below its cores while a step fails is waiting, not computing.
# --help prints the text above and runs nothing.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    echo "usage: bench/sip_load.sh (no arguments; the settings are environment variables)"
    sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0" | sed '$d'
    exit 0
  fi
done
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/bench/load_home.sh"
build=${TARVO_BUILD:-}
if [ -z "$build" ]; then
  for candidate in "$root/build/rel" "$root/build/test-release"; do
    if [ -x "$candidate/bin/tarvosrv" ]; then build=$candidate; break; fi
  done
fi
[ -n "$build" ] && [ -x "$build/bin/tarvosrv" ] || { echo "sip_load: no optimised build with bin/tarvosrv (set TARVO_BUILD)" >&2; exit 2; }
bin=$build/bin
command -v sipp >/dev/null || { echo "sip_load: sipp is missing (scripts/setup.sh installs it)" >&2; exit 2; }

cores=${CORES:-0,1}
sipp_cores=${SIPP_CORES:-$(python3 -c '
import os, sys
mine = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    mine.update(range(int(a), int(b or a) + 1))
print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in mine))' "$cores")}
step=${STEP_SECONDS:-30}
phases=${PHASES:-"1 2 3 4"}
reg_users=${REG_USERS:-"1000 10000"}
reg_rates=${REG_RATES:-"500 1000 2000 4000 6000 8000 10000 12000"}
call_rates=${CALL_RATES:-"50 100 200 300 500 700 1000"}
hold_rate=${HOLD_RATE:-340}
flood_seconds=${FLOOD_SECONDS:-10}
flood_rate=${FLOOD_RATE:-2000}
# Every SIPp phone sends from 127.0.0.1: the bound of open server transactions of one address (1,000,
# against one phone's flood) is raised to the server's whole bound, as if each phone had its own.
per_source=${PER_SOURCE:-10000}
# Call legs at once (two a call): the default of 4,000 would refuse the held calls of phase 3 past 2,000.
max_calls=${MAX_CALLS:-25000}
# Bindings at once: the default of 10,000 would refuse phase 5's wrong-password users once the 10,000
# good ones are bound (503 "Server busy" before any challenge).
max_registrations=${MAX_REGISTRATIONS:-20000}
hold_ms=$(( ${HOLD_SECONDS:-30} * 1000 ))
# Bindings are granted for REGISTER_EXPIRES seconds (the server's default is two minutes): long enough
# that the callees' bindings, taken before the calls start, outlive a hold of 10,000 calls.
register_expires=${REGISTER_EXPIRES:-3600}
users=1000  # the callers and callees
seeded=11000  # 1 .. 10000 register, 10001 .. 11000 are the wrong passwords of phase 5
scenarios=$root/bench/sipp

load_home sip_load
mkdir -p "$home/sipp"

port=$(free_port)
uac_port=$(free_port)
uas_port=$(free_port)
reg_port=$(free_port)

# --- the server's home: settings, the demo store and 1,000 more users -------------------------------
settings_head "$home" >"$home/settings.reg"
cat >>"$home/settings.reg" <<EOF

[${key}Options]
"SIPListenerPort"=dword:$(printf '%08x' "$port")
"NoH323"=dword:00000001
"SIPMaxServerTransactionsPerSource"=dword:$(printf '%08x' "$per_source")
"SIPMaxCalls"=dword:$(printf '%08x' "$max_calls")
"SIPMaxRegistrations"=dword:$(printf '%08x' "$max_registrations")
"SIPRegisterExpires"=dword:$(printf '%08x' "$register_expires")
EOF
if [ -n "${POOL_THREADS:-}" ]; then
  printf '"MaxWorkerThreads"=dword:%08x\n' "$POOL_THREADS" >>"$home/settings.reg"
fi
"$bin/tarvo-settings" import "$home/settings.reg" >/dev/null
"$bin/tarvo-cds" init --demo >/dev/null

# load00001 .. load11000 (five digits); the first 1,000 have the numbers 5001 .. 6000, and of them the
# first half calls the second half.
half=$((users / 2))
awk -v n=$seeded 'BEGIN {
  print "INSERT INTO Users (UserID, Name, ShortName, DisplayName, SIPUserID, SIPUserName, SIPPassword, LocationID,"
  print "                   SIPAuthMode, CallPermission) VALUES"
  for (i = 1; i <= n; i++)
    printf "(%d, \x27load%05d\x27, \x27load%05d\x27, \x27Load %05d\x27, \x27load%05d\x27, \x27load%05d\x27, \x27load-pw-%05d\x27, 1, 2, 3)%s\n",
           1000 + i, i, i, i, i, i, i, (i < n ? "," : ";")
}' >"$home/seed.sql"
awk -v n=$users 'BEGIN {
  print "INSERT INTO InternalNumbers (Number, UserID, Position) VALUES"
  for (i = 1; i <= n; i++) printf "(\x27%d\x27, %d, 0)%s\n", 5000 + i, 1000 + i, (i < n ? "," : ";")
}' >>"$home/seed.sql"
"$bin/tarvo-cds" load "$home/seed.sql" >/dev/null
"$bin/tarvosrv" -RegServer >/dev/null

for n in $reg_users; do
  awk -v n=$n 'BEGIN { print "SEQUENTIAL"; for (i = 1; i <= n; i++) printf "load%05d;load-pw-%05d;\n", i, i }' >"$home/users-$n.csv"
done
awk -v h=$half 'BEGIN { print "SEQUENTIAL"; for (i = 1; i <= h; i++) printf "load%05d;load-pw-%05d;%d;\n", i, i, 5000 + h + i }' \
  >"$home/callers.csv"
awk -v h=$half 'BEGIN { print "SEQUENTIAL"; for (i = h + 1; i <= 2 * h; i++) printf "load%05d;load-pw-%05d;\n", i, i }' >"$home/callees.csv"

# --- the server ----------------------------------------------------------------------------------------
"$bin/tarvo-watchdogd" --log-only >"$home/watchdog.txt" 2>&1 &
watchdog=$!
for _ in $(seq 100); do [ -e "$home/run/TarvoWatchDogPipeIn" ] && break; sleep 0.1; done
# SERVER_WRAPPER: a command the server runs under (e.g. "heaptrack -o /tmp/srv"); the figures of
# resident memory are then the wrapped server's.
taskset -c "$cores" ${SERVER_WRAPPER:-} "$bin/tarvosrv" >"$home/stdout.txt" 2>"$home/stderr.txt" &
server=$!
if [ -n "${SERVER_WRAPPER:-}" ]; then
  for _ in $(seq 100); do
    child=$(pgrep -n -f "^$bin/tarvosrv" || true)
    [ -n "$child" ] && { server=$child; break; }
    sleep 0.1
  done
fi
for _ in $(seq 300); do
  sipsak -s "sip:ping@127.0.0.1:$port" >/dev/null 2>&1 && break
  kill -0 "$server" 2>/dev/null || { echo "sip_load: the server ended; see $home/stderr.txt" >&2; KEEP=1; exit 1; }
  sleep 0.2
done
rss() { awk '/^VmRSS:/ {print $2}' "/proc/$server/status"; }
now() { date +%s.%N; }
# The server's processor time so far, in clock ticks (user and system).
cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
loadavg() { cut -d' ' -f1 /proc/loadavg; }
# The server's live heap in bytes, read by the debugger: the sanitizer runtime's count in a sanitizer
# build, else the C library's. Unlike the resident size it counts neither what the allocator keeps for
# reuse nor pages the machine's load left untouched.
live_heap() {
  local query out
  for query in "--readnever -ex 'print (unsigned long) __sanitizer_get_current_allocated_bytes()'" \
               "-ex 'print (unsigned long) mallinfo2().uordblks'"; do
    out=$(eval gdb -nx -batch -p "$server" "$query" 2>/dev/null | sed -n 's/^\$1 = \([0-9]*\)$/\1/p')
    [ -n "$out" ] && { echo "$out"; return; }
  done
  echo 0
}
# Retransmissions SIPp made in a run (last line of its statistics file).
retransmissions() {
  python3 - "$1" <<'PY'
import csv, sys
try:
    rows = list(csv.reader(open(sys.argv[1]), delimiter=";"))
    print(rows[-1][rows[0].index("Retransmissions(C)")])
except Exception:
    print("?")
PY
}

# SIPp's socket buffers (its own default of 64 KiB is below the kernel's): under load the callees'
# phone otherwise drops datagrams that the server then retransmits, and late answers fail calls.
sipp_buffer=${SIPP_BUFFER:-4194304}

# The callees' phone: every callee's binding points at it.
start_uas() {
  (cd "$home/sipp" && exec taskset -c "$sipp_cores" sipp "127.0.0.1:$port" -sf "$scenarios/load_uas.xml" -i 127.0.0.1 -p "$uas_port" -nostdin \
     -max_socket 4096 -buff_size "$sipp_buffer" -l 200000 -trace_err -error_file "$home/sipp/uas-errors.log" >"$home/sipp/uas.out" 2>&1) &
  helpers=$!
}

# One SIPp run; its exit code (0: every call passed).
sipp_run() {
  local name=$1
  shift
  (cd "$home/sipp" && taskset -c "${sipp_on:-$sipp_cores}" sipp "127.0.0.1:$port" -i 127.0.0.1 -nostdin -max_socket 4096 -buff_size "$sipp_buffer" -l 100000 \
      -au "[field0]" -ap "[field1]" -auth_uri tarvo.local -trace_err -error_file "$home/sipp/$name-errors.log" -trace_stat -stf "$home/sipp/$name-stat.csv" "$@" \
      >"$home/sipp/$name.out" 2>&1)
}
bind_phones() {
  sipp_run bind-callers -sf "$scenarios/load_register.xml" -inf "$home/callers.csv" -key remove 0 -p "$uac_port" \
    -m $half -r 100 -timeout 60 -timeout_error || { echo "sip_load: callers could not register" >&2; KEEP=1; exit 1; }
  sipp_run bind-callees -sf "$scenarios/load_register.xml" -inf "$home/callees.csv" -key remove 0 -p "$uas_port" \
    -m $half -r 100 -timeout 60 -timeout_error || { echo "sip_load: callees could not register" >&2; KEEP=1; exit 1; }
}

echo "sip_load: $bin/tarvosrv (pid $server) on 127.0.0.1:$port, cores $cores (SIPp on $sipp_cores) of $(nproc), $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //')"
echo "sip_load: idle after start: $(( $(rss) / 1024 )) MiB resident"

# Steps the rate of one SIPp scenario up until a step has a failure; prints each step and sets `best`
# to the highest rate achieved without failures. Arguments: kind, description, rates, SIPp options.
step_up() {
  local kind=$1 what=$2 rates=$3
  shift 3
  best=0
  local hz
  hz=$(getconf CLK_TCK)
  for rate in $rates; do
    local count=$((rate * step)) start ticks
    start=$(now)
    ticks=$(cpu_ticks)
    if sipp_run "$kind-$rate" "$@" -m $count -r "$rate" -timeout $((step + 40)) -timeout_error; then
      local achieved elapsed
      elapsed=$(echo "$(now) - $start" | bc)
      achieved=$(echo "$count / $elapsed" | bc)
      echo "$kind: $rate/s offered, $count $what, all passed, $achieved/s achieved;" \
           "server $(echo "scale=2; ($(cpu_ticks) - $ticks) / $hz / $elapsed" | bc) cores," \
           "$(retransmissions "$home/sipp/$kind-$rate-stat.csv") retransmissions, load average $(loadavg)"
      [ "$achieved" -gt "$best" ] && best=$achieved
    else
      local failed
      failed=$(python3 - "$home/sipp/$kind-$rate-stat.csv" <<'PY'
import csv, sys
try:
    rows = list(csv.reader(open(sys.argv[1]), delimiter=";"))
    print(rows[-1][rows[0].index("FailedCall(C)")])
except Exception:
    print("?")
PY
)
      echo "$kind: $rate/s offered: $failed of $count failed (see $home/sipp/$kind-$rate-errors.log);" \
           "server $(echo "scale=2; ($(cpu_ticks) - $ticks) / $hz / ($(now) - $start)" | bc) cores," \
           "load average $(loadavg); stepping stops"
      KEEP=1
      break
    fi
  done
  sleep 5  # the server works off what the failed step left
}

# --- 1. REGISTER refreshes per second ------------------------------------------------------------------
# Every user registered once from the port the refreshes then come from: each round of the rate run
# refreshes a live binding from its own address, as phones do, and carries a digest check: its REGISTER
# is challenged with a fresh nonce and answered with credentials (bench/sipp/load_register.xml fails a
# round that the server answers 200 without them).
best_reg=""
if [[ " $phases " == *" 1 "* ]]; then
  for n in $reg_users; do
    sipp_run "bind-$n" -sf "$scenarios/load_register.xml" -inf "$home/users-$n.csv" -key remove 0 -p "$reg_port" \
      -m "$n" -r 500 -timeout 120 -timeout_error || { echo "sip_load: $n users could not register" >&2; KEEP=1; exit 1; }
    step_up "register-$n" "refreshes with digest of $n users" "$reg_rates" \
      -sf "$scenarios/load_register.xml" -inf "$home/users-$n.csv" -key remove 0 -p "$reg_port"
    best_reg="$best_reg $n users: $best/s;"
  done
fi

# --- 7. REGISTER refreshes with a reused nonce (only when PHASES names it) ---------------------------
# As phones refresh: one challenge, then REUSE_REFRESHES (9) more REGISTERs in the same dialog answered
# with that challenge's nonce and the next nonce count (bench/sipp/load_register_reuse.xml); every
# round is checked before its 200. REUSE_RATES are REGISTER rounds a second, the first of every
# REUSE_REFRESHES + 1 of them challenged.
if [[ " $phases " == *" 7 "* ]]; then
  refreshes=${REUSE_REFRESHES:-9}
  for n in $reg_users; do
    sipp_run "reuse-bind-$n" -sf "$scenarios/load_register.xml" -inf "$home/users-$n.csv" -key remove 0 -p "$reg_port" \
      -m "$n" -r 500 -timeout 120 -timeout_error || { echo "sip_load: $n users could not register" >&2; KEEP=1; exit 1; }
    hz=$(getconf CLK_TCK)
    for rate in ${REUSE_RATES:-"2000 5000 10000 15000 20000"}; do
      dialogs=$(( rate / (refreshes + 1) ))
      count=$(( dialogs * step ))
      start=$(now)
      ticks=$(cpu_ticks)
      if sipp_run "reuse-$n-$rate" -sf "$scenarios/load_register_reuse.xml" -inf "$home/users-$n.csv" \
          -key refreshes "$refreshes" -p "$reg_port" -m $count -r $dialogs -timeout $((step + 40)) -timeout_error; then
        elapsed=$(echo "$(now) - $start" | bc)
        echo "register-reuse-$n: $rate/s offered ($dialogs challenges a second, each nonce used $((refreshes + 1)) times)," \
             "$(( count * (refreshes + 1) )) rounds, all passed, $(echo "$count * ($refreshes + 1) / $elapsed" | bc)/s achieved;" \
             "server $(echo "scale=2; ($(cpu_ticks) - $ticks) / $hz / $elapsed" | bc) cores," \
             "$(retransmissions "$home/sipp/reuse-$n-$rate-stat.csv") retransmissions, load average $(loadavg)"
      else
        echo "register-reuse-$n: $rate/s offered: failures (see $home/sipp/reuse-$n-$rate-errors.log), server" \
             "$(echo "scale=2; ($(cpu_ticks) - $ticks) / $hz / ($(now) - $start)" | bc) cores, load average $(loadavg); stepping stops"
        KEEP=1
        break
      fi
      sleep 5
    done
  done
fi

# --- 5. REGISTER refreshes from several SIPp processes, wrong passwords mixed in ----------------------
# One SIPp alone cannot offer the registrar's rate: REG_PROCS processes (default: one a SIPp core, at
# most 4), each pinned to a core of its own with its share of the users bound from its own port, and
# one more that sends BAD_PERCENT (10) of the rounds as registrations of other seeded users with a
# wrong password (each answered 401 or, once that user is locked out from the address, 403; a new
# registration may also get the registrar's 503 "Server busy" while the thread pool is busy). A step
# passes when every good round got its 200; the bad ones' answers are counted beside it.
best_par=""
if [[ " $phases " == *" 5 "* ]]; then
  read -r -a core_list <<<"$(python3 -c '
import sys
out = []
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    out.extend(range(int(a), int(b or a) + 1))
print(" ".join(map(str, out)))' "$sipp_cores")"
  procs=${REG_PROCS:-$(( ${#core_list[@]} - 1 < 4 ? ${#core_list[@]} - 1 : 4 ))}
  [ "$procs" -ge 1 ] || procs=1
  bad_percent=${BAD_PERCENT:-10}
  par_rates=${PAR_RATES:-"2000 4000 6000 8000 10000 12000"}
  # BAD_USERS=unknown: the bad rounds name users the store does not have instead.
  bad_prefix=load
  [ "${BAD_USERS:-wrong}" = unknown ] && bad_prefix=nobody
  awk -v n=$seeded -v p=$bad_prefix 'BEGIN { print "SEQUENTIAL"; for (i = 10001; i <= n; i++) printf "%s%05d;wrong-pw-%05d;\n", p, i, i }' >"$home/users-bad.csv"
  bad_port=$(free_port)
  for n in $reg_users; do
    ports=()
    for ((i = 0; i < procs; i++)); do
      awk -v p=$procs -v i=$i 'NR == 1 || (NR - 2) % p == i' "$home/users-$n.csv" >"$home/users-$n-part$i.csv"
      ports[i]=$(free_port)
      sipp_on=${core_list[i % ${#core_list[@]}]} sipp_run "par-bind-$n-$i" -sf "$scenarios/load_register.xml" \
        -inf "$home/users-$n-part$i.csv" -key remove 0 -p "${ports[i]}" -m $(( (n + procs - 1 - i) / procs )) -r 500 \
        -timeout 120 -timeout_error || { echo "sip_load: $n users could not register" >&2; KEEP=1; exit 1; }
    done
    best=0
    hz=$(getconf CLK_TCK)
    for rate in $par_rates; do
      bad_rate=$((rate * bad_percent / 100))
      good_each=$(( (rate - bad_rate) / procs ))
      start=$(now)
      ticks=$(cpu_ticks)
      pids=()
      for ((i = 0; i < procs; i++)); do
        sipp_on=${core_list[i % ${#core_list[@]}]} sipp_run "par-$n-$rate-$i" -sf "$scenarios/load_register.xml" \
          -inf "$home/users-$n-part$i.csv" -key remove 0 -p "${ports[i]}" -m $((good_each * step)) -r $good_each \
          -timeout $((step + 40)) -timeout_error &
        pids+=($!)
      done
      if [ "$bad_rate" -gt 0 ]; then
        sipp_on=${core_list[procs % ${#core_list[@]}]} sipp_run "par-$n-$rate-bad" -sf "$scenarios/load_register_bad.xml" \
          -inf "$home/users-bad.csv" -p "$bad_port" -m $((bad_rate * step)) -r $bad_rate -timeout $((step + 40)) -timeout_error &
        bad_pid=$!
      fi
      failed=0
      for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
      bad_answers=""
      if [ "$bad_rate" -gt 0 ]; then
        wait "$bad_pid" || true
        bad_answers=$(python3 - "$home/sipp/par-$n-$rate-bad-stat.csv" "$home/sipp/par-$n-$rate-bad-errors.log" <<'PY'
import csv, re, sys
try:
    rows = list(csv.reader(open(sys.argv[1]), delimiter=";"))
    refused = rows[-1][rows[0].index("SuccessfulCall(C)")]
except Exception:
    refused = "?"
answers = re.findall(r"Aborting call on unexpected message.*?received 'SIP/2.0 (\d+)", open(sys.argv[2], errors="replace").read(), re.S)
print(f"wrong passwords: {refused} refused with 401/403, {answers.count('503')} got 503")
PY
)
      fi
      elapsed=$(echo "$(now) - $start" | bc)
      cores_used=$(echo "scale=2; ($(cpu_ticks) - $ticks) / $hz / $elapsed" | bc)
      good=$((good_each * procs * step))
      retrans=0
      for ((i = 0; i < procs; i++)); do
        r=$(retransmissions "$home/sipp/par-$n-$rate-$i-stat.csv"); [ "$r" = "?" ] || retrans=$((retrans + r))
      done
      if [ $failed = 0 ]; then
        achieved=$(echo "$good / $elapsed" | bc)
        echo "register-par-$n: $rate/s offered by $procs SIPp + 1 with $bad_percent % wrong passwords: every good round passed," \
             "$achieved good rounds/s achieved ($good), server $cores_used cores, $retrans retransmissions, load average $(loadavg); $bad_answers"
        [ "$achieved" -gt "$best" ] && best=$achieved
      else
        echo "register-par-$n: $rate/s offered: failures (see $home/sipp/par-$n-$rate-*-errors.log), server $cores_used cores," \
             "load average $(loadavg); stepping stops"
        KEEP=1
        break
      fi
    done
    best_par="$best_par $n users: $best good/s;"
    sleep 5
  done
  echo "register-par: best sustained$best_par"
fi

# --- 2. zero-length calls per second ------------------------------------------------------------------
best_cps=""
held=""
per_call=0
if [[ " $phases " == *" 2 "* ]]; then
bind_phones
start_uas
step_up calls "zero-length calls" "$call_rates" -sf "$scenarios/load_uac.xml" -inf "$home/callers.csv" -p "$uac_port" -d 0
best_cps=$best/s
kill_own $helpers
wait $helpers 2>/dev/null || true
helpers=""
fi

# --- 3. calls held (30 seconds each unless HOLD_SECONDS) -------------------------------------------------
# The callees' bindings are taken before the calls start and granted for REGISTER_EXPIRES seconds.
if [[ " $phases " == *" 3 "* ]]; then
bind_phones
start_uas
sleep 2
idle=$(rss)
echo "held: idle, $(python3 "$root/bench/rss_by_kind.py" "$server")"
held=${HOLD_CALLS:-$((hold_rate * hold_ms / 1000))}
# The live heap is read once all calls are up and the set-up transactions have ended
# (HEAP_SETTLE seconds after the last call started), when the hold leaves time for it.
heap_settle=${HEAP_SETTLE:-40}
heap_at=$(( held / hold_rate + heap_settle ))
heap_idle=$(live_heap)
heap_profile idle "$server"
heap_held=""
peak=$idle
hold_start=$(date +%s)
sipp_run "hold" -sf "$scenarios/load_uac.xml" -inf "$home/callers.csv" -p "$uac_port" -d $hold_ms \
  -m $held -r "$hold_rate" -timeout $((hold_ms / 1000 + held / hold_rate + 60)) -timeout_error &
holder=$!
while kill -0 $holder 2>/dev/null; do
  r=$(rss)
  [ "$r" -gt "$peak" ] && peak=$r
  if [ -z "$heap_held" ] && [ $(( $(date +%s) - hold_start )) -ge "$heap_at" ] && [ $((heap_at * 1000)) -lt "$hold_ms" ]; then
    heap_held=$(live_heap)
    echo "held: with the calls up, $(python3 "$root/bench/rss_by_kind.py" "$server")"
    if [ -n "${HEAP_PROFILE:-}" ] && [ "${HEAP_PROFILE_AT:-held}" = held ]; then
      heap_profile held "$server"
      echo "held: $held calls; heap profile in $HEAP_PROFILE.stacks (the server was killed for it)"
      exit 0
    fi
  fi
  sleep 0.5
done
if wait $holder; then hold_result="all passed"; else hold_result="FAILURES (see $home/sipp/hold-errors.log)"; KEEP=1; fi
sleep 2
after=$(rss)
# Once the last transactions have ended and the housekeeping thread has given free pages back.
sleep "${AFTER_SETTLE:-40}"
settled=$(rss)
heap_settled=$(live_heap)
echo "held: ${AFTER_SETTLE:-40} s after the calls ended, $(python3 "$root/bench/rss_by_kind.py" "$server")"
if [ -n "${HEAP_PROFILE:-}" ] && [ "${HEAP_PROFILE_AT:-held}" = ended ]; then
  heap_profile held "$server"
  echo "held: heap left ${AFTER_SETTLE:-40} s after $held calls ended in $HEAP_PROFILE.stacks (the server was killed for it)"
  exit 0
fi
per_call=$(( (peak - idle) * 1024 / held ))
echo "held: $held calls of ${hold_ms} ms at $hold_rate/s, $hold_result; resident $((idle / 1024)) MiB before," \
     "$((peak / 1024)) MiB at the peak, $((after / 1024)) MiB after, $((settled / 1024)) MiB ${AFTER_SETTLE:-40} s later:" \
     "$per_call bytes a call"
if [ -n "$heap_held" ]; then
  echo "held: live heap $((heap_idle / 1024)) KiB idle, $((heap_held / 1024)) KiB with the calls up" \
       "(${heap_at} s after the first started): $(( (heap_held - heap_idle) / held )) bytes a call"
else
  echo "held: live heap with the calls up not read (HOLD_SECONDS must exceed the ramp of $((held / hold_rate)) s plus HEAP_SETTLE: set HOLD_CALLS)"
fi
echo "held: live heap $((heap_idle / 1024)) KiB idle, $((heap_settled / 1024)) KiB ${AFTER_SETTLE:-40} s after the calls ended"
kill_own $helpers
wait $helpers 2>/dev/null || true
helpers=""
fi

# --- 6. overload: calls offered beyond what the server carries ------------------------------------------
# Zero-length calls offered at OVERLOAD_FACTORS (2 5 0.5) times CAPACITY (calls a second the server
# carries on its cores; the best rate of phase 2 when it ran, else 300) for OVERLOAD_SECONDS (60) each.
# Each run prints what was carried and refused a second, the calls that failed otherwise (time-outs,
# 504, 408), the share of the 503s that came within 50 ms, the most threads the server had (sampled
# every half second) and its resident size before and 10 s after the run, and the load average; and
# how much waited in the receive queues of the server's socket and of the calling SIPp's (every 50 ms).
# After the last run: the resident size and live heap OVERLOAD_SETTLE (60) s later against the start.
# CAPTURE=1 also times the 503s on the wire (bench/sip_refusals.py).
overload_rows=""
if [[ " $phases " == *" 6 "* ]]; then
bind_phones
start_uas
capacity=${CAPACITY:-${best:-0}}
[ "$capacity" -gt 0 ] 2>/dev/null || capacity=300
overload_seconds=${OVERLOAD_SECONDS:-60}
hz=$(getconf CLK_TCK)
threads() { awk '/^Threads:/ {print $2}' "/proc/$server/status"; }
sleep 2
rss_start=$(rss)
echo "overload: before the first run, $(python3 "$root/bench/rss_by_kind.py" "$server")"
heap_start=$(live_heap)
heap_profile idle "$server"
for factor in ${OVERLOAD_FACTORS:-2 5 0.5}; do
  rate=$(python3 -c "print(max(1, round($capacity * $factor)))")
  count=$((rate * overload_seconds))
  rss_before=$(rss)
  (most=0; while kill -0 "$server" 2>/dev/null; do t=$(threads); [ "$t" -gt "$most" ] && most=$t; echo "$most" >"$home/threads-most"; sleep 0.5; done) &
  sampler=$!
  taskset -c "$sipp_cores" python3 "$root/bench/udp_queues.py" 50 server="$port" sipp="$uac_port" >"$home/queues-$rate" &
  queues=$!
  # CAPTURE=1: the calling SIPp's datagrams to and from the server captured (their first 512 octets)
  # through the run, for bench/sip_refusals.py, which times the 503s on the wire.
  capture=""
  if [ "${CAPTURE:-0}" = 1 ]; then
    taskset -c "$sipp_cores" dumpcap -q -i lo -f "udp port $port and udp port $uac_port" -s 512 -B 512 \
      -w "$home/overload-$rate.pcapng" >"$home/capture-$rate.txt" 2>&1 &
    capture=$!
    sleep 1
  fi
  start=$(now)
  ticks=$(cpu_ticks)
  sipp_run "overload-$rate" -sf "$scenarios/load_uac_overload.xml" -inf "$home/callers.csv" -p "$uac_port" -d 0 \
    -m "$count" -r "$rate" -timeout $((overload_seconds + 60)) -trace_counts -trace_rtt -rtt_freq 1000 || true
  elapsed=$(echo "$(now) - $start" | bc)
  cores_used=$(echo "scale=2; ($(cpu_ticks) - $ticks) / $hz / $elapsed" | bc)
  kill_own "$sampler" "$queues"
  wait "$sampler" 2>/dev/null || true
  wait "$queues" 2>/dev/null || true
  sed "s/^/overload: ${factor}x: /" "$home/queues-$rate"
  if [ -n "$capture" ]; then
    kill_own "$capture"
    wait "$capture" 2>/dev/null || true
    python3 "$root/bench/sip_refusals.py" "$home/overload-$rate.pcapng" "$port" | sed "s/^/overload: ${factor}x: on the wire: /"
    [ "${KEEP:-0}" = 1 ] || rm -f "$home/overload-$rate.pcapng"
  fi
  sleep 10
  row=$(python3 - "$home/sipp" "overload-$rate" "$elapsed" "$rate" <<'PY'
import csv, glob, sys
folder, name, elapsed, rate = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
def last(path):
    rows = list(csv.reader(open(path), delimiter=";"))
    return dict(zip(rows[0], rows[-1]))
stat = last(f"{folder}/{name}-stat.csv")
total = int(stat["TotalCallCreated"])
failed = int(stat["FailedCall(C)"])
def column(path, suffix):
    rows = list(csv.reader(open(path), delimiter=";"))
    values = dict(zip(rows[0], rows[-1]))
    return sum(int(v or 0) for k, v in values.items() if k.endswith(suffix))
counts = glob.glob(f"{folder}/load_uac_overload_*_counts.csv")
refused = column(counts[0], "_503_Recv") if counts else 0
carried = int(stat["SuccessfulCall(C)"]) - refused
# The share of refusals answered within 50 ms, from SIPp's list of every response time "refusal".
times = []
for path in glob.glob(f"{folder}/load_uac_overload_*_rtt.csv"):
    for row in list(csv.reader(open(path), delimiter=";"))[1:]:
        if len(row) >= 3 and row[2].strip():
            times.append(float(row[1]))
within = sum(1 for t in times if t <= 50)
seen = len(times)
share = f"{100 * within / seen:.1f}" if seen else "-"
times.sort()
median = f"{times[seen // 2]:.0f}" if seen else "-"
p90 = f"{times[seen * 9 // 10]:.0f}" if seen else "-"
print(f"{rate} {total} {carried / elapsed:.0f} {refused / elapsed:.0f} {failed} {share} {median} {p90}")
PY
)
  read -r offered total carried_rate refused_rate failed_calls fast median p90 <<<"$row"
  echo "overload: ${factor}x ($offered/s offered for ${overload_seconds} s, $total calls): $carried_rate/s carried," \
       "$refused_rate/s refused with 503 ($fast % within 50 ms, median $median ms, 90 % within $p90 ms), $failed_calls failed otherwise;" \
       "server $cores_used cores, at most $(cat "$home/threads-most") threads, resident $((rss_before / 1024)) MiB before," \
       "$(( $(rss) / 1024 )) MiB 10 s after; load average $(loadavg)"
  overload_rows="$overload_rows
| ${factor}x | $offered | $carried_rate | $refused_rate | $failed_calls | $fast % ($median / $p90 ms) | $(cat "$home/threads-most") | $((rss_before / 1024)) -> $(( $(rss) / 1024 )) MiB | $(loadavg) |"
  rm -f "$home"/sipp/load_uac_overload_*_counts.csv "$home"/sipp/load_uac_overload_*_rtt.csv
done
kill_own $helpers
wait $helpers 2>/dev/null || true
helpers=""
# Whether the server gives back what the load took: its resident size and live heap OVERLOAD_SETTLE
# (60) s after the last run, against the same before the first.
sleep "${OVERLOAD_SETTLE:-60}"
rss_end=$(rss)
echo "overload: ${OVERLOAD_SETTLE:-60} s after the load: resident $((rss_end / 1024)) MiB against $((rss_start / 1024)) MiB" \
     "before the first run ($(python3 -c "print(f'{100 * ($rss_end - $rss_start) / $rss_start:+.1f}')") %), live heap" \
     "$(( $(live_heap) / 1024 )) KiB against $((heap_start / 1024)) KiB, $(threads) threads; load average $(loadavg)"
echo "overload: ${OVERLOAD_SETTLE:-60} s after the load, $(python3 "$root/bench/rss_by_kind.py" "$server")"
if [ -n "${HEAP_PROFILE:-}" ]; then
  heap_profile held "$server"
  echo "overload: what the load left on the heap, by allocating stack, in $HEAP_PROFILE.stacks (the server was killed for it)"
  exit 0
fi
echo
echo "| offered | calls/s offered | carried/s | refused/s (503) | failed otherwise | 503 within 50 ms (median / 90 %) | threads at most | resident before -> after | load average |"
echo "|---|---|---|---|---|---|---|---|---|$overload_rows"
fi

# --- 4. floods --------------------------------------------------------------------------------------------
if [[ " $phases " == *" 4 "* ]]; then
sleep 2
flood_register=$(python3 "$root/bench/sip_flood.py" "$port" register "$flood_seconds" "$flood_rate" load00999 load-pw-00999)
echo "$flood_register"
sleep 2
flood_tcp=$(python3 "$root/bench/sip_flood.py" "$port" tcp "$flood_seconds" 0 load00998 load-pw-00998)
echo "$flood_tcp"
kill -0 "$server" 2>/dev/null || { echo "sip_load: the server ended under the floods" >&2; KEEP=1; exit 1; }
fi

[[ " $phases " == *" "[123]" "* ]] || exit 0
echo
echo "| REGISTER with digest, sustained | zero-length calls, sustained | 30-s calls held | memory a held call |"
echo "|---|---|---|---|"
echo "|$best_reg | $best_cps | $held | $((per_call / 1024)) KiB |"
