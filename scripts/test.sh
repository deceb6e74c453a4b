#!/usr/bin/env bash
# Builds Tarvo in two configurations and runs every test through CTest in each:
#   build/test          AddressSanitizer and UndefinedBehaviorSanitizer (-O1)
#   build/test-release  optimised as the program ships (RelWithDebInfo): libraries, programs and
#                       benchmarks, and the tests that run the programs; its GoogleTest programs only
#                       with TARVO_RELEASE_TESTS=1 (they test the same code the sanitizer pass tests, and
#                       compiling them twice is the largest share of a 2-core CI run)
# Debug information is line tables only (-g1): enough for the sanitizers' and the crash handler's
# stack traces, and it halves the compile and link time. In the sanitizer pass it stays in the
# objects' .dwo files (-gsplit-dwarf) instead of being copied into each of some 400 test programs;
# a sanitizer's report then names functions without lines, which `llvm-symbolizer --obj=PROGRAM ADDRESS`
# (Debian's llvm) reads from those files. Both treat warnings as errors. Arguments go to both ctest runs (e.g. -L velklib). Both
# configurations run even when the first fails; the exit code is non-zero when either did.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"

# run_configuration <name> <build folder> <cmake options...>
run_configuration() {
  local name=$1 build=$2
  shift 2
  echo "== $name: $build"
  if ! { cmake -S "$root" -B "$build" -G Ninja -DTARVO_WERROR=ON "$@" >/dev/null &&
    cmake --build "$build" -j "$jobs"; }; then
    summary+=("$name: configuring or building failed")
    return 1
  fi
  run_tests "$name" "$build"
}

# run_tests <name> <build folder>: every test, then once more only those that failed. A test that
# passes alone on the second run lets the configuration pass but is named in the summary at the end,
# with the failures, so the tail of a CI log always says which tests failed and how.
run_tests() {
  local name=$1 build=$2 failed_log="$2/Testing/Temporary/LastTestsFailed.log"
  rm -f "$failed_log" "$build/failed-output.txt"
  (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300 "${ctest_args[@]}") && return 0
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
run_configuration sanitizers "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -gsplit-dwarf -O1" \
  -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF || failed+=(sanitizers)
run_configuration optimised "$root/build/test-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DTARVO_SANITIZE=OFF \
  -DTARVO_BENCH=ON -DTARVO_UNIT_TESTS="$([ "${TARVO_RELEASE_TESTS:-0}" = 1 ] && echo ON || echo OFF)" ||
  failed+=(optimised)

for line in "${summary[@]}"; do echo "test.sh: $line" >&2; done
# the first run's output of what failed, last, where a truncated CI log still shows it
for build in "$root/build/test" "$root/build/test-release"; do
  [ -s "$build/failed-output.txt" ] && [ ${#summary[@]} -gt 0 ] && cat "$build/failed-output.txt" >&2
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: both configurations passed"
