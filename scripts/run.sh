#!/usr/bin/env bash
# Builds Tarvo optimised and runs the server on its embedded defaults.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"

build="$root/build/release"
export CCACHE_DIR="${CCACHE_DIR:-$root/build/.ccache}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ ! -x "$build/bin/tarvosrv" ]; then
  echo "run: the server program is not part of this build yet; the libraries and tools are in $build/bin" >&2
  exit 1
fi
