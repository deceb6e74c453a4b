#!/usr/bin/env bash
# Builds Tarvo in two configurations (scripts/trees.sh says which) and runs every test through CTest
# in each. Both treat warnings as errors. Arguments go to both ctest runs (e.g. -L velklib). Both
# configurations run even when the first fails; the exit code is non-zero when either did.
set -euo pipefail
# --help (anywhere among the arguments) prints the usage and nothing is installed or built.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat <<'USAGE'
usage: scripts/test.sh [ctest arguments...]
Installs what the tests need (scripts/setup.sh), builds Tarvo in two trees (build/test with the
sanitizers, build/test-release optimised; scripts/trees.sh) with warnings as errors, and runs the
tests of each through CTest; the arguments go to both ctest runs, e.g. -L velklib or -R Registrar.
Exit code 0 when both trees built and passed, else 1.
USAGE
    exit 0
  fi
done
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
source "$root/scripts/trees.sh"

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"

# build_tree <name> <build folder> <cmake options...>: configures and builds, and says how long each took
build_tree() {
  local name=$1 build=$2 start=$SECONDS
  shift 2
  echo "== $name: $build"
  configure_tree "$build" "$@" || { echo "test.sh: $name: configuring failed"; return 1; }
  local built=$SECONDS
  echo "test.sh: $name: configured in $((built - start)) s"
  cmake --build "$build" -j "$jobs" || { echo "test.sh: $name: building failed"; return 1; }
  echo "test.sh: $name: built in $((SECONDS - built)) s"
}

# run_tests <name> <build folder> <jobs>: every test, then once more only those that failed. A test that
# passes alone on the second run lets the configuration pass but is named in the summary at the end,
# with the failures, so the tail of a CI log always says which tests failed and how.
run_tests() {
  local name=$1 build=$2 test_jobs=$3 failed_log="$2/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log" "$build/failed-output.txt"
  (cd "$build" && ctest -j "$test_jobs" --output-on-failure --timeout 300 "${ctest_args[@]}") && return 0
  [ -s "$failed_log" ] || { summary+=("$name: ctest failed before running tests"); return 1; }
  local first
  first=$(cut -d: -f2- "$failed_log" | tr '\n' ' ')
  python3 "$root/scripts/failed_output.py" "$build" >"$build/failed-output.txt" || true
  echo "== $name: running the failed tests once more: $first"
  if (cd "$build" && ctest --rerun-failed --output-on-failure --timeout 300); then
    summary+=("$name: passed only when run again alone (flaky): $first")
    return 0
  fi
  summary+=("$name: failed twice: $(cut -d: -f2- "$failed_log" | tr '\n' ' ')")
  return 1
}

ctest_args=("$@")
failed=()
summary=()
# The optimised tree builds while the sanitizer tree's tests run, at the lowest priority: many of those
# tests wait on timers and peers, and the build takes the cores they leave idle without slowing them.
optimised_log="$root/build/optimised-build.txt"
mkdir -p "$root/build"
if build_tree sanitizers "$sanitizer_tree" "${sanitizer_options[@]}"; then
  sanitizer_built=1
else
  sanitizer_built=0
  summary+=("sanitizers: configuring or building failed")
fi
nice -n 19 setsid bash -c "$(declare -f configure_tree build_tree); root=\"\$1\"; jobs=\"\$2\"; shift 2; build_tree \"\$@\"" \
  build-optimised "$root" "$jobs" optimised "$optimised_tree" "${optimised_options[@]}" >"$optimised_log" 2>&1 &
optimised_build=$!
# an interrupted run leaves no build behind
trap 'kill -- -"$optimised_build" 2>/dev/null || true' EXIT
if [ "$sanitizer_built" = 1 ]; then
  start=$SECONDS
  run_tests sanitizers "$sanitizer_tree" "$(test_jobs sanitizer)" || failed+=(sanitizers)
  echo "test.sh: sanitizers: tested in $((SECONDS - start)) s"
else
  failed+=(sanitizers)
fi
optimised_built=1
wait "$optimised_build" || optimised_built=0
# the build's output as it would have been printed, trimmed to its end when it is long
if [ "$optimised_built" = 1 ]; then
  grep -E '^(== |test\.sh: )' "$optimised_log" || true
else
  tail -200 "$optimised_log"
  summary+=("optimised: configuring or building failed")
  failed+=(optimised)
fi
if [ "$optimised_built" = 1 ]; then
  start=$SECONDS
  run_tests optimised "$optimised_tree" "$(test_jobs optimised)" || failed+=(optimised)
  echo "test.sh: optimised: tested in $((SECONDS - start)) s"
fi

for line in "${summary[@]}"; do echo "test.sh: $line" >&2; done
# the first run's output of what failed, last, where a truncated CI log still shows it
for build in "$sanitizer_tree" "$optimised_tree"; do
  [ -s "$build/failed-output.txt" ] && [ ${#summary[@]} -gt 0 ] && cat "$build/failed-output.txt" >&2
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: both configurations passed"
