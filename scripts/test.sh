#!/usr/bin/env bash
# Builds Tarvo in two configurations and runs every test through CTest in each:
#   build/test          AddressSanitizer and UndefinedBehaviorSanitizer (-O1)
#   build/test-release  optimised as the program ships (RelWithDebInfo): libraries, programs and
#                       benchmarks, and the tests that run the programs; its GoogleTest programs only
#                       with TARVO_RELEASE_TESTS=1 (they test the same code the sanitizer pass tests, and
#                       compiling them twice is the largest share of a 2-core CI run)
# Debug information is line tables only (-g1): enough for the sanitizers' and the crash handler's
# stack traces, and it halves the compile and link time. Both treat warnings as errors. Arguments go to both ctest runs (e.g. -L velklib). Both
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
  cmake -S "$root" -B "$build" -G Ninja -DTARVO_WERROR=ON "$@" >/dev/null &&
    cmake --build "$build" -j "$jobs" &&
    (cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300 "${ctest_args[@]}")
}

ctest_args=("$@")
failed=()
run_configuration sanitizers "$root/build/test" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
  -DTARVO_SANITIZE=ON -DTARVO_BENCH=OFF || failed+=(sanitizers)
run_configuration optimised "$root/build/test-release" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DTARVO_SANITIZE=OFF \
  -DTARVO_BENCH=ON -DTARVO_UNIT_TESTS="$([ "${TARVO_RELEASE_TESTS:-0}" = 1 ] && echo ON || echo OFF)" ||
  failed+=(optimised)

if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed: ${failed[*]}" >&2
  exit 1
fi
echo "test.sh: both configurations passed"
