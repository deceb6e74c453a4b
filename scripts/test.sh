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
  shift 3
  rm -f "$failed_log" "$build/failed-output.txt"
  (cd "$build" && ctest -j "$test_jobs" --output-on-failure --timeout 300 "${ctest_args[@]}" "$@") && return 0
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
# Its end-to-end tests start as soon as it is built, at the normal priority, beside what is left of the
# sanitizer tests (both wait on servers and timers more than they compute); their output follows the
# sanitizer tests' in the log.
optimised_log="$root/build/optimised-build.txt"
optimised_tests_log="$root/build/optimised-tests.txt"
optimised_result="$root/build/optimised-result.txt"
mkdir -p "$root/build"
sanitizer_e2e_done="$root/build/sanitizer-e2e-done"
rm -f "$optimised_tests_log" "$sanitizer_e2e_done"
: >"$optimised_result"
if build_tree sanitizers "$sanitizer_tree" "${sanitizer_options[@]}"; then
  sanitizer_built=1
else
  sanitizer_built=0
  summary+=("sanitizers: configuring or building failed")
fi

# optimised_pass: builds the optimised tree at the lowest priority, then runs its tests; what the
# summary says of it and whether it failed go to $optimised_result ("summary: ..." and "failed" lines)
optimised_pass() {
  if ! nice -n 19 bash -c "$(declare -f configure_tree build_tree); root=\"\$1\"; jobs=\"\$2\"; shift 2; build_tree \"\$@\"" \
    build-optimised "$root" "$jobs" optimised "$optimised_tree" "${optimised_options[@]}" >"$optimised_log" 2>&1; then
    echo "summary: optimised: configuring or building failed" >>"$optimised_result"
    echo "failed" >>"$optimised_result"
    return
  fi
  # The end-to-end tests that run under the sanitizers too use the same loopback addresses and ports
  # in both trees: the optimised ones start after the sanitizer tree's.
  while [ ! -e "$sanitizer_e2e_done" ]; do sleep 2; done
  local start=$SECONDS
  summary=()
  run_tests optimised "$optimised_tree" "$(test_jobs optimised)" >"$optimised_tests_log" 2>&1 || echo "failed" >>"$optimised_result"
  echo "test.sh: optimised: tested in $((SECONDS - start)) s" >>"$optimised_tests_log"
  for line in "${summary[@]}"; do echo "summary: $line" >>"$optimised_result"; done
}
setsid bash -c "$(declare -f configure_tree build_tree test_jobs run_tests optimised_pass)
  $(declare -p root jobs optimised_tree optimised_options optimised_log optimised_tests_log optimised_result ctest_args sanitizer_e2e_done)
  optimised_pass" optimised-pass &
optimised_pid=$!
# an interrupted run leaves no build or test behind
trap 'kill -- -"$optimised_pid" 2>/dev/null || true' EXIT
if [ "$sanitizer_built" = 1 ]; then
  start=$SECONDS
  # first the end-to-end tests under the sanitizers (label sanitizer), then the rest
  sanitizers_passed=1
  run_tests sanitizers "$sanitizer_tree" "$(test_jobs sanitizer)" -L '^sanitizer$' || sanitizers_passed=0
  touch "$sanitizer_e2e_done"
  run_tests sanitizers "$sanitizer_tree" "$(test_jobs sanitizer)" -LE '^sanitizer$' || sanitizers_passed=0
  [ "$sanitizers_passed" = 1 ] || failed+=(sanitizers)
  echo "test.sh: sanitizers: tested in $((SECONDS - start)) s"
else
  touch "$sanitizer_e2e_done"
  failed+=(sanitizers)
fi
wait "$optimised_pid" || true
# the build's output as it would have been printed, trimmed to its end when it failed
if grep -q "^summary: optimised: configuring or building failed" "$optimised_result" 2>/dev/null; then
  tail -200 "$optimised_log"
else
  grep -E '^(== |test\.sh: )' "$optimised_log" || true
  cat "$optimised_tests_log" 2>/dev/null || true
fi
while IFS= read -r line; do
  case "$line" in
    "summary: "*) summary+=("${line#summary: }") ;;
  esac
done <"$optimised_result"
if grep -qx failed "$optimised_result" 2>/dev/null; then failed+=(optimised); fi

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
