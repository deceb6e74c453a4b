#!/usr/bin/env bash
# Runs one CTest entry's test program and, when it is still running shortly before CTest's time-out,
# prints the stack of every one of its threads (and of the programs it started) into the entry's
# output, so that the log of a hung test says where it waits. CTest kills the program at the time-out
# as before; the program's exit code, or the signal that ended it, is passed on unchanged.
#   test_watchdog.sh <seconds after which to print the stacks> <program> <arguments...>
limit=$1
shift
"$@" &
child=$!
# The timer keeps none of CTest's output pipes open, so that it never delays the entry's end.
sleep "$limit" </dev/null >/dev/null 2>&1 &
timer=$!
trap 'kill "$child" 2>/dev/null' TERM INT

# stacks <pid>: every thread's stack of the process and of its descendants
stacks() {
  local pid=$1 sub
  echo "test watchdog: pid $pid ($(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | cut -c1-200)) still running after ${limit} s; its threads:" >&2
  if command -v gdb >/dev/null; then
    timeout 60 gdb -nx -batch -iex 'set auto-load off' -p "$pid" -ex 'set pagination off' -ex 'thread apply all bt 40' </dev/null 2>&1 |
      grep -v -e '^\[New LWP' -e '^warning: ' -e '^\[Thread debugging' -e '^Using host libthread_db' >&2
  else
    for sub in /proc/"$pid"/task/*; do
      echo "thread ${sub##*/} ($(cat "$sub/comm" 2>/dev/null)): $(cat "$sub/wchan" 2>/dev/null)" >&2
    done
  fi
  for sub in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do stacks "$sub"; done
}

status=0
while :; do
  ended=
  wait -n -p ended "$child" "$timer"
  status=$?
  if [ "$ended" = "$child" ]; then break; fi
  if [ "$ended" = "$timer" ]; then
    stacks "$child"
    wait "$child"
    status=$?
    timer=
    break
  fi
done
[ -n "$timer" ] && kill "$timer" 2>/dev/null
if [ "$status" -gt 128 ]; then
  # Ended by a signal: end the same way, so that CTest reports the crash as it would have.
  trap - TERM INT
  kill -s "$((status - 128))" $$ 2>/dev/null
fi
exit "$status"
