#!/usr/bin/env bash
# CTest's entries of a GoogleTest program: one per suite, disabled tests apart, named suites one test
# an entry; the entries run under CTest; the failure summary names the failed and the unfinished test;
# an entry that runs into its time-out prints its program's thread stacks into the CTest log.
#   suite_tests_test.sh <source folder> <test program with a suite of one test and one disabled test>
set -euo pipefail
source_dir=$1
program=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# list <ctest file> [suites one by one]: registers the program's tests into the file
list() {
  cmake -D PROGRAM="$program" -D WORKING_DIR="$scratch" -D CTEST_FILE="$1" -D TIMEOUT=60 -D DISCOVERY_TIMEOUT=60 \
    -D ONE_BY_ONE=FALSE -D "ONE_BY_ONE_SUITES=${2:-}" "-D PROPERTIES=LABELS|suites|ENVIRONMENT|TARVO_TEST_HOME=$scratch/home" \
    -P "$source_dir/cmake/TarvoSuiteTests.cmake"
}
names() { sed -n 's/^add_test(\[==\[\([^]]*\)\]==\].*/\1/p' "$1" | sort | tr '\n' ' '; }

mkdir "$scratch/grouped" "$scratch/apart"
list "$scratch/grouped/CTestTestfile.cmake"
[ "$(names "$scratch/grouped/CTestTestfile.cmake")" = "TestHome.* TestHome.DISABLED_FailsAndKeepsItsHome " ] ||
  fail "entries: $(names "$scratch/grouped/CTestTestfile.cmake")"
grep -q -- '--gtest_filter=TestHome.\*\]==\])' "$scratch/grouped/CTestTestfile.cmake" || fail "the suite's filter"
grep 'DISABLED_FailsAndKeepsItsHome' "$scratch/grouped/CTestTestfile.cmake" | grep -q 'DISABLED TRUE' ||
  fail "the disabled test is not disabled"
list "$scratch/apart/CTestTestfile.cmake" "Other|TestHome"
[ "$(names "$scratch/apart/CTestTestfile.cmake")" = "TestHome.DISABLED_FailsAndKeepsItsHome TestHome.IsAFreshFolderWhereSettingsLand " ] ||
  fail "entries one by one: $(names "$scratch/apart/CTestTestfile.cmake")"

# The suite passes under CTest; the disabled test is listed, not run.
(cd "$scratch/grouped" && ctest --output-on-failure >"$scratch/ctest.out" 2>&1) || fail "ctest: $(cat "$scratch/ctest.out")"
grep -q 'TestHome\.\* .*Passed' "$scratch/ctest.out" || fail "the suite did not pass: $(cat "$scratch/ctest.out")"
grep -q 'DISABLED_FailsAndKeepsItsHome .*Disabled' "$scratch/ctest.out" || fail "the disabled test: $(cat "$scratch/ctest.out")"

# The summary of a CI log: each failed test's own lines, and the test a crash cut short.
mkdir -p "$scratch/log/Testing/Temporary"
cat >"$scratch/log/Testing/Temporary/LastTest.log" <<'LOG'
1/2 Testing: A.*
Output:
----------------------------------------------------------
[ RUN      ] A.One
own line of A.One
[  FAILED  ] A.One (2 ms)
[ RUN      ] A.Two
[       OK ] A.Two (1 ms)
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
2/2 Testing: B.*
Output:
----------------------------------------------------------
[ RUN      ] B.One
[       OK ] B.One (1 ms)
[ RUN      ] B.Two
==1==ERROR: AddressSanitizer: heap-use-after-free
<end of output>
Test time =   1.00 sec
----------------------------------------------------------
Test Failed.
LOG
python3 "$source_dir/scripts/failed_output.py" "$scratch/log" 2 >"$scratch/summary"
grep -q -- '---- A.One' "$scratch/summary" && grep -q 'own line of A.One' "$scratch/summary" ||
  fail "the failed test's lines: $(cat "$scratch/summary")"
grep -q -- '---- ended while running: B.Two' "$scratch/summary" || fail "the unfinished test: $(cat "$scratch/summary")"
! grep -q 'ended while running: A' "$scratch/summary" || fail "a finished test named as unfinished"
# Under the watchdog an entry passes on its program's exit; one that hangs has its stacks printed before
# CTest's time-out ends it, and nothing of it is left running.
mkdir "$scratch/watched"
cmake -D PROGRAM="$program" -D WORKING_DIR="$scratch/watched" -D CTEST_FILE="$scratch/watched/CTestTestfile.cmake" \
  -D TIMEOUT=60 -D DISCOVERY_TIMEOUT=60 -D ONE_BY_ONE=FALSE -D WATCHDOG="$source_dir/cmake/test_watchdog.sh" \
  "-D PROPERTIES=ENVIRONMENT|TARVO_TEST_HOME=$scratch/home" -P "$source_dir/cmake/TarvoSuiteTests.cmake"
grep -q "test_watchdog.sh\]==\] 40 " "$scratch/watched/CTestTestfile.cmake" || fail "the entry is not watched: $(cat "$scratch/watched/CTestTestfile.cmake")"
hang=$(mktemp -u "$scratch/hangs-XXXXXX")
nap="97.$RANDOM$RANDOM"  # a command line of its own, which another run of this test does not share
printf '#!/bin/sh\nexec sleep %s\n' "$nap" >"$hang" && chmod +x "$hang"
cat >>"$scratch/watched/CTestTestfile.cmake" <<EOF2
add_test(hangs bash $source_dir/cmake/test_watchdog.sh 2 $hang)
set_tests_properties(hangs PROPERTIES TIMEOUT 8)
EOF2
(cd "$scratch/watched" && ctest --output-on-failure >"$scratch/watched.out" 2>&1) && fail "the hung entry passed"
grep -q 'TestHome\.\* .*Passed' "$scratch/watched.out" || fail "the watched suite did not pass: $(cat "$scratch/watched.out")"
grep -q 'hangs .*Timeout' "$scratch/watched.out" || fail "the hung entry did not time out: $(cat "$scratch/watched.out")"
grep -q "test watchdog: pid [0-9]* (sleep $nap ) still running after 2 s" "$scratch/watched.out" &&
  grep -q '^#0 ' "$scratch/watched.out" || fail "no stacks of the hung entry: $(cat "$scratch/watched.out")"
sleep 0.5
! pgrep -f "sleep $nap" >/dev/null || fail "the hung program was left running"
echo "ok"
