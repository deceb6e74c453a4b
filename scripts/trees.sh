# The two build trees of the test command, sourced by scripts/test.sh and scripts/soak.sh.
#   build/test          AddressSanitizer and UndefinedBehaviorSanitizer: the unit and integration tests,
#                       and the end-to-end tests of bad input and floods
#   build/test-release  optimised as the program ships (RelWithDebInfo): libraries, programs and the
#                       end-to-end tests, which run the programs users run; its other GoogleTest programs
#                       only with TARVO_RELEASE_TESTS=1 (they test the same code the sanitizer pass tests)
# Debug information is line tables only (-g1): enough for the sanitizers' and the crash handler's
# stack traces, and it halves the compile and link time. In the sanitizer pass it stays in the
# objects' .dwo files (-gsplit-dwarf) instead of being copied into each of some 400 test programs;
# a sanitizer's report then names functions without lines, which `llvm-symbolizer --obj=PROGRAM ADDRESS`
# (Debian's llvm) reads from those files. The sanitizer pass compiles the code under test at -Og: it
# keeps the sanitizers' reports as readable as -O1 and compiles in three quarters of the time (the
# test bodies are -O0 in both trees, cmake/TarvoTests.cmake). Benchmarks are built by
# scripts/bench.sh, not here.
sanitizer_tree="$root/build/test"
sanitizer_options=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -gsplit-dwarf -Og" -DTARVO_SANITIZE=ON
  -DTARVO_BENCH=OFF)
optimised_tree="$root/build/test-release"
# How the programs users run are compiled: scripts/run.sh builds with these too, so that the optimised
# test pass tests the very code it runs.
optimised_build_options=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DTARVO_SANITIZE=OFF -DTARVO_BENCH=OFF)
optimised_options=("${optimised_build_options[@]}"
  -DTARVO_UNIT_TESTS="$([ "${TARVO_RELEASE_TESTS:-0}" = 1 ] && echo ON || echo OFF)")

# configure_tree <build folder> <cmake options...>: configures with warnings as errors
configure_tree() {
  local build=$1
  shift
  cmake -S "$root" -B "$build" -G Ninja -DTARVO_WERROR=ON "$@" >/dev/null
}

# test_jobs <sanitizer|optimised>: how many tests CTest runs at once in the tree. Without the unit tests
# the optimised tree runs the end-to-end tests, which spend most of their time waiting on servers,
# peers and protocol timers: twice as many at once as there are cores.
test_jobs() {
  if [ "$1" = optimised ] && [ "${TARVO_RELEASE_TESTS:-0}" != 1 ]; then
    echo $((2 * $(nproc)))
  else
    nproc
  fi
}
