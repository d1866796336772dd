#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build
# (GCC) and its .deb, the same tests built with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer, then each extra suite in scripts/test.d/
# (fuzzing, Windows under Wine, ...; a new suite is one more script there).
# Every build here turns warnings into errors (QUILLFOLD_WERROR). Ends with
# the time each stage took.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
# Tests wait on compressor runs and the disk as well as computing: twice as
# many at once as cores keeps the cores busy while some of them wait (the
# README's "Measured" table gives the test run's time both ways).
ctest_jobs=$((jobs * 2))
export QUILLFOLD_WERROR=ON

# The suites that run Wine share one prefix, made by the first that needs it
# (scripts/lib/wine.sh).
scratch=$(mktemp -d -t quillfold-test.XXXXXX)
export QUILLFOLD_WINEPREFIX=$scratch/wineprefix

stage_names=()
stage_times=()
current=
started=$SECONDS
# Runs a stage (a command) and notes its time.
stage() {
  current=$1
  shift
  echo "== $current"
  local start=$SECONDS
  "$@"
  stage_names+=("$current")
  stage_times+=($((SECONDS - start)))
  current=
}
report() {
  local status=$?
  echo "== stage times (seconds, $jobs cores)"
  local i
  for i in "${!stage_names[@]}"; do printf '%6d  %s\n' "${stage_times[$i]}" "${stage_names[$i]}"; done
  [[ -n "$current" ]] && printf '%6s  %s\n' failed "$current"
  printf '%6d  %s\n' $((SECONDS - started)) total
  rm -rf "$scratch"
  exit "$status"
}
trap report EXIT

stage "install what is missing" scripts/install-deps.sh
# Set-up only: installs and the build (scripts/test.d/readme-commands.sh).
if [[ -n ${QUILLFOLD_TEST_SETUP_ONLY:-} ]]; then
  stage "build" scripts/build.sh
  exit 0
fi

# The shared reference data is an extra: say what its absence leaves out.
if [[ ! -d ../shared ]]; then
  echo "== no ../shared beside the project; left out: the compressor vectors written by another" \
       "compressor, round trips and unpacking of the real ROMs, packing the real ROMs under Wine," \
       "the shared vectors as fuzz seeds"
fi

# Line tables (-g1) rather than full debug information: what a backtrace
# needs, in two thirds of the build time (the .deb is stripped either way).
stage "build (GCC: programs, tests, benchmarks, tools)" scripts/build.sh -DQUILLFOLD_WERROR=ON \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
stage "test" ctest --test-dir build --output-on-failure --no-tests=error --parallel "$ctest_jobs" --timeout 300

package() {
  rm -f build/quillfold_*.deb
  (cd build && cpack -G DEB >/dev/null)
  local debs=(build/quillfold_*.deb)
  [[ -f "${debs[0]}" ]] || { echo "test: cpack made no .deb in build/" >&2; return 1; }
  echo "${debs[0]}"
}
stage "package (cpack, as the README gives it)" package

# Clang. -O1 with line tables: what the sanitizers need for useful reports,
# and optimised enough that the tests' own searches (the parse oracle's)
# stay quick under them. Only what the tests run is built (no benchmarks,
# no tools).
sanitize_build() {
  CC=clang CXX=clang++ QUILLFOLD_BUILD_DIR=build-sanitize scripts/build.sh -DQUILLFOLD_SANITIZE=ON \
    -DQUILLFOLD_BENCH=OFF -DQUILLFOLD_TOOLS=OFF -DQUILLFOLD_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
}
sanitize_test() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir build-sanitize --output-on-failure --no-tests=error --parallel "$ctest_jobs" --timeout 600
}
stage "build under AddressSanitizer and UndefinedBehaviorSanitizer (clang)" sanitize_build
stage "test under AddressSanitizer and UndefinedBehaviorSanitizer" sanitize_test

for suite in scripts/test.d/*.sh; do
  [[ -e "$suite" ]] || continue
  stage "$suite" bash "$suite"
done
