#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the normal build and
# its .deb, the same tests under AddressSanitizer and UndefinedBehaviorSanitizer,
# then each extra suite in scripts/test.d/ (fuzzing, Windows under Wine, ...).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
scripts/install-deps.sh
[[ -z ${QUILLFOLD_TEST_SETUP_ONLY:-} ]] || exec scripts/build.sh  # set-up only (scripts/test.d/readme-commands.sh)

# The shared reference data is an extra: say what its absence leaves out.
if [[ ! -d ../shared ]]; then
  echo "== no ../shared beside the project; left out: the compressor vectors written by another" \
       "compressor, round trips and unpacking of the real ROMs, packing the real ROMs under Wine," \
       "the shared vectors as fuzz seeds"
fi

echo "== build and test"
scripts/build.sh
ctest --test-dir build --output-on-failure --no-tests=error --parallel "$jobs" --timeout 300

echo "== package (cpack, as the README gives it)"
rm -f build/quillfold_*.deb
(cd build && cpack -G DEB >/dev/null)
debs=(build/quillfold_*.deb)
[[ -f "${debs[0]}" ]] || { echo "test: cpack made no .deb in build/" >&2; exit 1; }
echo "${debs[0]}"

echo "== build and test under AddressSanitizer and UndefinedBehaviorSanitizer"
# -O1 with line tables: what the sanitizers need for useful reports, and
# about half the build time of -O2 with full debug information on two cores.
QUILLFOLD_BUILD_DIR=build-sanitize scripts/build.sh -DQUILLFOLD_SANITIZE=ON -DQUILLFOLD_BENCH=OFF \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-sanitize --output-on-failure --no-tests=error --parallel "$jobs" --timeout 600

for suite in scripts/test.d/*.sh; do
  [[ -e "$suite" ]] || continue
  echo "== $suite"
  bash "$suite"
done
