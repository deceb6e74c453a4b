#!/usr/bin/env bash
# Builds every benchmark program optimised (build/bench, Release) and runs them one after the other.
# Arguments are passed to each program, e.g. --benchmark_filter=Throughput or --benchmark_min_time=1
# (the installed library takes plain seconds). Figures are worth writing down only on an idle machine.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/bench"
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target benchmarks

# The benchmarks that start a process object need a home of their own, never the real one.
home=$(mktemp -d "$build/home.XXXXXX")
trap 'rm -rf "$home"' EXIT
export TARVO_HOME="$home"
unset TARVO_SETTINGS_DIR

echo "bench: $(nproc) cores, $(uname -m), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%F)"
status=0
for program in "$build"/bin/*_bench; do
  echo
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
exit $status
