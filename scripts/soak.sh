#!/usr/bin/env bash
# Runs every test of both trees several times in a row on a busy machine, as many at once as
# scripts/test.sh runs them (trees.sh's test_jobs), while a CPU hog (stress-ng, two workers) and a second
# server on its default ports (scripts/run.sh on a home of its own) run beside it; under taskset both
# share the given cores. Every test must pass every time; a test that passed only on the second try
# counts as failed here. Prints a line per run and a summary; the exit code is non-zero when any run
# failed. Both trees hold what scripts/test.sh runs; TARVO_RELEASE_TESTS=1 adds the unit tests to the
# optimised tree.
#
#   scripts/soak.sh [RUNS] [ctest arguments...]      RUNS: 5 unless given
set -euo pipefail
# --help (anywhere among the arguments) prints the usage and nothing is installed or built.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat <<'USAGE'
usage: scripts/soak.sh [RUNS] [ctest arguments...]
Runs every test of both trees RUNS times (5 unless given) as scripts/test.sh runs them, beside a CPU hog
(stress-ng) and a second server on its default ports; a test that passes only on its second try
counts as failed. The trees are the ones scripts/test.sh builds. Exit code 0 when every run passed.
USAGE
    exit 0
  fi
done
root=$(cd "$(dirname "$0")/.." && pwd)
runs=5
if [ $# -gt 0 ] && [[ $1 =~ ^[0-9]+$ ]]; then
  runs=$1
  shift
fi
bash "$root/scripts/setup.sh"
if ! command -v stress-ng >/dev/null; then
  echo "soak: installing stress-ng"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends stress-ng >/dev/null
fi
source "$root/scripts/trees.sh"
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
jobs=$(nproc)
log="$root/build/soak"
mkdir -p "$log"

for tree in sanitizer optimised; do
  eval "build=\$${tree}_tree"
  eval "options=(\"\${${tree}_options[@]}\")"
  echo "soak: building $build"
  configure_tree "$build" "${options[@]}"
  cmake --build "$build" -j "$jobs" >"$log/build-$tree.txt" 2>&1 || {
    tail -40 "$log/build-$tree.txt" >&2
    echo "soak: building $build failed" >&2
    exit 1
  }
done

hog=""
neighbour=""
stop_all() {
  [ -n "$hog" ] && kill "$hog" 2>/dev/null && wait "$hog" 2>/dev/null
  if [ -n "$neighbour" ]; then
    kill -TERM "$neighbour" 2>/dev/null || true
    wait "$neighbour" 2>/dev/null || true
  fi
  hog=""
  neighbour=""
}
trap stop_all EXIT
trap 'exit 130' INT TERM

# The neighbour: a server of its own on the default ports, as another PBX on this host would run.
neighbour_home="$log/neighbour-home"
TARVO_HOME="$neighbour_home" setsid bash "$root/scripts/run.sh" >"$log/neighbour.txt" 2>&1 &
neighbour=$!
for _ in $(seq 1800); do
  grep -q '^run: ready' "$log/neighbour.txt" 2>/dev/null && break
  kill -0 "$neighbour" 2>/dev/null || break
  sleep 1
done
grep -q '^run: ready' "$log/neighbour.txt" || {
  cat "$log/neighbour.txt" >&2
  echo "soak: the neighbouring server did not start" >&2
  exit 1
}
echo "soak: neighbour $(grep '^run: ready' "$log/neighbour.txt")"
stress-ng --cpu 2 --timeout 24h --quiet &
hog=$!

results=()
failures=0
for run in $(seq "$runs"); do
  for tree in sanitizer optimised; do
    eval "build=\$${tree}_tree"
    out="$log/run$run-$tree.txt"
    start=$(date +%s)
    if (cd "$build" && ctest -j "$(test_jobs "$tree")" --timeout 300 "$@") >"$out" 2>&1; then
      verdict="passed"
    else
      verdict="FAILED: $(cut -d: -f2- "$build/Testing/Temporary/LastTestsFailed.log" 2>/dev/null | tr '\n' ' ')"
      failures=$((failures + 1))
      # The failed tests' own output, before the next run's overwrites CTest's log
      cp "$build/Testing/Temporary/LastTest.log" "$log/run$run-$tree-LastTest.log" 2>/dev/null || true
    fi
    line="run $run $tree: $verdict ($(( $(date +%s) - start )) s, load average $(cut -d' ' -f1-3 /proc/loadavg))"
    echo "soak: $line"
    results+=("$line")
  done
done
stop_all
echo "soak: summary of $runs runs in both trees on $(nproc) cores with stress-ng --cpu 2 and a neighbouring server:"
printf 'soak:   %s\n' "${results[@]}"
[ "$failures" -eq 0 ] || { echo "soak: $failures of $((runs * 2)) runs failed; their output is in $log" >&2; exit 1; }
echo "soak: every run passed"
