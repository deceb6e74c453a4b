#!/usr/bin/env bash
# Held calls through the running server under a SIPp load (by hand, not in CI). The server runs on the
# demo store in a home of its own with a default hold music; bob (SIPp) answers every call with an RTP
# sink as his media address; alice (SIPp) calls him CALLS times at RATE calls a second and holds each
# call for HOLD seconds, so the server plays the music to every held call from its own RTP ports.
# Once all CALLS streams arrive at once, the sink times them for 5 s and reads the server's CPU time
# and memory (bench/rtp_sink.py).
#
#   bench/hold_load.sh [CALLS [HOLD]]     CALLS 250, HOLD 30 s; RATE=25, BIN=<build>/bin (build/rel/bin)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
BIN=${BIN:-$here/../build/rel/bin}
CALLS=${1:-250}
HOLD=${2:-30}
RATE=${RATE:-25}
scenarios=$here/sipp
for tool in sipp sox python3; do command -v $tool >/dev/null || { echo "hold_load: $tool is missing" >&2; exit 2; }; done
[ -x "$BIN/tarvosrv" ] || { echo "hold_load: no $BIN/tarvosrv (build it, or set BIN)" >&2; exit 2; }

home=$(mktemp -d /tmp/tarvo-hold-load-XXXXXX)
export TARVO_HOME=$home TARVO_SETTINGS_DIR=$home/settings
mkdir -p "$TARVO_SETTINGS_DIR"
pids=()
cleanup() {
  # Only our own children: an ended child's pid is soon another process's or thread's.
  for pid in "${pids[@]}"; do
    [ "$(sed 's/.*) //' "/proc/$pid/stat" 2>/dev/null | cut -d' ' -f2)" = "$$" ] && kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null || true
}
trap cleanup EXIT

# A loopback port free for UDP and TCP; with a count, the first of that many free UDP ports.
free_port() {
  python3 - "${1:-1}" <<'PY'
import socket, sys
count = int(sys.argv[1])
while True:
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); probe.bind(("127.0.0.1", 0))
    first = probe.getsockname()[1] & ~1; probe.close()
    held = []
    try:
        for port in range(first, first + count):
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); held.append(u); u.bind(("127.0.0.1", port))
        t = socket.socket(); held.append(t); t.bind(("127.0.0.1", first))
    except OSError:
        continue
    finally:
        for s in held: s.close()
    print(first); break
PY
}

port=$(free_port)
key='HKEY_LOCAL_MACHINE\SOFTWARE\Tarvo\TarvoSrv\CurrentVersion\'
printf 'Windows Registry Editor Version 5.00\n\n[%sGeneral]\n"LocalIpAddress"="127.0.0.1"\n\n[%sTracing]\n"LogFile"="%s"\n\n[%sOptions]\n"SIPListenerPort"=dword:%08x\n"DBPollingInterval"=dword:00000001\n"NoH323"=dword:00000001\n' \
  "$key" "$key" "$home/trace.txt" "$key" "$port" > "$home/settings.reg"
"$BIN/tarvo-settings" import "$home/settings.reg" >/dev/null
"$BIN/tarvo-cds" init --demo >/dev/null
"$BIN/tarvosrv" -RegServer >/dev/null
sox -n -r 8000 -c 1 -b 16 "$home/music.wav" synth 10 pinknoise vol 0.4
"$BIN/tarvo-cds" put-file music.wav "$home/music.wav" --scope Global --category HoldMusic >/dev/null
"$BIN/tarvo-cds" set-global HoldMusicFile music.wav >/dev/null

"$BIN/tarvo-watchdogd" --log-only >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -e "$home/run/TarvoWatchDogPipeIn" ] && break; sleep 0.1; done
"$BIN/tarvosrv" 2>"$home/stderr.txt" &
server=$!
pids+=($server)

# Registers a user from a port of his own, retrying while the server starts.
register() {
  local user=$1 sipPort=$2
  for _ in $(seq 60); do
    if sipp 127.0.0.1:$port -sf "$here/../tests/sipp/register.xml" -m 1 -i 127.0.0.1 -p "$sipPort" -mp "$(free_port 4)" \
         -s "$user" -au "$user" -ap "$user-demo-pw" -auth_uri tarvo.local -nostdin -timeout 5 -timeout_error >/dev/null 2>&1; then
      return 0
    fi
    sleep 1
  done
  echo "hold_load: $user could not register (trace: $home/trace.txt)" >&2
  exit 1
}
bobPort=$(free_port) alicePort=$(free_port)
register bob "$bobPort"
register alice "$alicePort"
baseline=$(awk '/^VmRSS:/ {print $2}' "/proc/$server/status")

python3 "$here/rtp_sink.py" "$home/sinkport" "$server" "$CALLS" $((CALLS / RATE + HOLD)) 5 >"$home/sink.txt" &
sink=$!
pids+=($sink)
for _ in $(seq 50); do [ -s "$home/sinkport" ] && break; sleep 0.1; done

cd "$home"
sipp 127.0.0.1:$port -sf "$scenarios/uas_held_sink.xml" -i 127.0.0.1 -p "$bobPort" -mp "$(free_port 4)" -s bob \
  -key rtpport "$(cat "$home/sinkport")" -m "$CALLS" -nostdin -timeout $((CALLS / RATE + HOLD + 60)) \
  -trace_err -error_file "$home/bob-errors.log" >/dev/null 2>&1 &
bob=$!
pids+=($bob)
started=$(date +%s.%N)
alice=0
sipp 127.0.0.1:$port -sf "$scenarios/uac_hold_load.xml" -i 127.0.0.1 -p "$alicePort" -mp "$(free_port 4)" -s alice \
  -au alice -ap alice-demo-pw -auth_uri tarvo.local -key callee 202 -d $((HOLD * 1000)) -r "$RATE" -m "$CALLS" -l "$CALLS" -nostdin \
  -timeout $((CALLS / RATE + HOLD + 60)) -trace_err -error_file "$home/alice-errors.log" \
  -trace_stat -stf "$home/alice-stat.csv" >/dev/null 2>&1 || alice=$?
ended=$(date +%s.%N)
wait "$sink" || true
wait "$bob" || true
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$server/status")
threads=$(ls "/proc/$server/task" | wc -l)

echo "hold_load: $CALLS calls at $RATE/s held $HOLD s each on $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg)"
echo "hold_load: alice's SIPp exit code $alice (0: every call passed), $(awk -v a="$started" -v b="$ended" 'BEGIN {printf "%.1f", b - a}') s"
echo "hold_load: sink: $(cat "$home/sink.txt")"
echo "hold_load: server RSS before the calls $((baseline / 1024)) MiB, after them $((rss / 1024)) MiB, $threads threads"
echo "hold_load: home $home (trace files, stderr.txt, SIPp error logs)"
trap - EXIT
cleanup
