#!/usr/bin/env bash
# A test program run by hand or by CTest works in a home of its own and removes it when its tests
# passed; it never touches the home its environment names.
#   test_home_test.sh <test program>
set -euo pipefail
program=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Someone's real home, named by the environment as a user's shell might.
given=$scratch/given
mkdir -p "$given/settings"
: >"$given/settings/machine.reg"
before=$(cd "$given" && find . -printf '%p %s %T@\n' | sort)
tmp=$scratch/tmp
mkdir "$tmp"
by_hand=(env -u TARVO_TEST_HOME -u TARVO_TEST_OWN_HOME TARVO_HOME="$given" TARVO_SETTINGS_DIR="$given/settings"
         TARVO_TEST_GIVEN_HOME="$given" TMPDIR="$tmp")

"${by_hand[@]}" "$program" >"$scratch/out" 2>&1 || fail "run by hand: $(cat "$scratch/out")"
[ "$(cd "$given" && find . -printf '%p %s %T@\n' | sort)" = "$before" ] || fail "the given home was changed"
[ -z "$(ls -A "$tmp")" ] || fail "a passed run left $(ls -A "$tmp") in the temporary folder"

base=$scratch/ctest-home
env -u TARVO_TEST_OWN_HOME TARVO_TEST_HOME="$base" TARVO_HOME="$given" TARVO_TEST_GIVEN_HOME="$given" \
  "$program" >"$scratch/out" 2>&1 || fail "run under the harness: $(cat "$scratch/out")"
[ -d "$base" ] && [ -z "$(ls -A "$base")" ] || fail "a passed run left $(ls -A "$base") below TARVO_TEST_HOME"

if "${by_hand[@]}" "$program" --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_*' >"$scratch/out" 2>&1; then
  fail "the failing test passed"
fi
kept=$(sed -n 's/^test home kept: //p' "$scratch/out")
[ -n "$kept" ] || fail "a failed run does not say where its home is: $(cat "$scratch/out")"
[ -f "$kept/left-for-a-look" ] || fail "a failed run did not keep its home $kept"
echo "ok"
