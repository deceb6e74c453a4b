#!/usr/bin/env bash
# Builds Tarvo with ThreadSanitizer in build/tsan and runs the selected tests there:
#   scripts/tsan.sh [--target <target>]... [ctest arguments]
# Without --target everything is built; with it only the named targets (the test programs you select
# with -R/-L must be among them). Examples:
#   scripts/tsan.sh --target dsp_jitter_sim_test --target dsp_tests -L dsp
#   scripts/tsan.sh -R Jitter
# A data race fails the test (halt_on_error); reports inside libraries we only call are suppressed
# in scripts/tsan.supp. Not part of the CI run.
set -euo pipefail
# --help (anywhere among the arguments) prints the usage and nothing is installed or built.
for arg in "$@"; do
  if [ "$arg" = "--help" ] || [ "$arg" = "-h" ]; then
    cat <<'USAGE'
usage: scripts/tsan.sh [--target TARGET]... [ctest arguments...]
Builds Tarvo with ThreadSanitizer in build/tsan (everything, or only the --target programs) and runs
the selected tests there; a data race fails the test. Examples:
  scripts/tsan.sh --target dsp_jitter_sim_test -L dsp
  scripts/tsan.sh -R Jitter
USAGE
    exit 0
  fi
done
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

targets=()
ctest_args=()
while [ $# -gt 0 ]; do
  if [ "$1" = "--target" ] && [ $# -ge 2 ]; then
    targets+=(--target "$2")
    shift 2
  else
    ctest_args+=("$1")
    shift
  fi
done

build="$root/build/tsan"
jobs=${TARVO_JOBS:-$(nproc)}
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
cmake -S "$root" -B "$build" -G Ninja -DTARVO_WERROR=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
  -DTARVO_SANITIZE=OFF -DTARVO_TSAN=ON -DTARVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$jobs" "${targets[@]}"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$root/scripts/tsan.supp ${TSAN_OPTIONS:-}"
cd "$build" && ctest -j "$jobs" --output-on-failure --timeout 300 "${ctest_args[@]}"
