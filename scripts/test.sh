#!/usr/bin/env bash
# Builds Tarvo with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test through CTest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/test"
jobs=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
      -DTARVO_SANITIZE=ON -DTARVO_WERROR=ON -DTARVO_BENCH=ON >/dev/null
cmake --build "$build" -j "$jobs"
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 300 "$@"
