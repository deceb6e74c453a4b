#!/usr/bin/env bash
# The layer check on a small tree (cmake/layers_fixture): it passes as the tree stands and fails the
# configure, naming the offending edge, for an upward include, an upward link, an include of a
# sibling and a library missing from the table.
#   layers_test.sh <source folder>
set -euo pipefail
fixture=$1/cmake/layers_fixture
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# configure <case>: the configure's output in $scratch/out, its status as the function's
configure() { cmake -S "$fixture" -B "$scratch/build" -G Ninja -DCASE="$1" >"$scratch/out" 2>&1; }

configure none || fail "the clean tree: $(cat "$scratch/out")"

# case | a line the failed configure must hold
while IFS='|' read -r case expected; do
  if configure "$case"; then
    fail "$case: the configure passed"
  fi
  # Each edge is one line of the message, with the file and line of an include.
  grep -qF -- "$expected" "$scratch/out" || fail "$case: no \"$expected\" in: $(cat "$scratch/out")"
done <<'CASES'
upward-include|low (layer "low") includes "high/High.h" of high (layer "high"), above it: low/src/UsesHigh.cpp:2
upward-link|low (layer "low") links high (layer "high"), above it
sibling-include|left (layer "middle") includes "right/Right.h" of right (layer "middle"), a sibling: left/src/UsesRight.cpp:2
unlisted|library stray has no layer
CASES

# A fault mended passes again in the same build folder.
configure none || fail "the mended tree: $(cat "$scratch/out")"
