#!/usr/bin/env bash
# Builds every benchmark program optimised (build/bench, Release) and runs them one after the other.
# Arguments are passed to each program, e.g. --benchmark_filter=Throughput or --benchmark_min_time=1
# (the installed library takes plain seconds). TARVO_BENCH_PROGRAMS="gk_status_bench perf_bench" builds
# and runs only the programs named. Figures are worth writing down only on an idle machine.
set -euo pipefail
# --help (anywhere among the arguments) prints the usage and nothing is installed or built.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat <<'USAGE'
usage: scripts/bench.sh [benchmark arguments...]
Builds every benchmark program optimised (build/bench, Release) and runs them one after the other;
the arguments go to each program, e.g. --benchmark_filter=Throughput or --benchmark_min_time=1.
TARVO_BENCH_PROGRAMS="gk_status_bench perf_bench" builds and runs only the programs named.
Exit code 0 when every program passed.
USAGE
    exit 0
  fi
done
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/bench"
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=ON >/dev/null
if [ -n "${TARVO_BENCH_PROGRAMS:-}" ]; then
  # shellcheck disable=SC2086
  cmake --build "$build" -j "$(nproc)" --target $TARVO_BENCH_PROGRAMS
else
  cmake --build "$build" -j "$(nproc)" --target benchmarks
fi

# The benchmarks that start a process object need a home of their own, never the real one.
home=$(mktemp -d "$build/home.XXXXXX")
trap 'rm -rf "$home"' EXIT
export TARVO_HOME="$home"
unset TARVO_SETTINGS_DIR

echo "bench: $(nproc) cores, $(uname -m), load average $(cut -d' ' -f1-3 /proc/loadavg), $(date -u +%F)"
status=0
programs=("$build"/bin/*_bench)
if [ -n "${TARVO_BENCH_PROGRAMS:-}" ]; then
  programs=()
  for name in $TARVO_BENCH_PROGRAMS; do programs+=("$build/bin/$name"); done
fi
for program in "${programs[@]}"; do
  echo
  echo "== $(basename "$program")"
  "$program" "$@" || status=1
done
exit $status
