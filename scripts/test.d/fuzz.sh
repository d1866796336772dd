#!/usr/bin/env bash
# Builds the compressor's libFuzzer targets, the zip reader's, quillfold-cli's
# command-line target and fuzz_shown (names as the CLI prints them) with clang
# in build-fuzz (the build the engine's targets share,
# scripts/test.d/fuzz-engine.sh) and runs
# each for a bounded time (QUILLFOLD_FUZZ_SECONDS, default 6), as many at
# once as there are cores, from its seed corpus, plus the shared compressor
# vectors when they are there. Prints the executions and the final corpus
# size of each; fails on any crash.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
build=${QUILLFOLD_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QUILLFOLD_FUZZ_SECONDS:-6}
targets=(depack roundtrip zip cli_args shown)
declare -A max_len=([depack]=8192 [roundtrip]=4096 [zip]=65536 [cli_args]=512 [shown]=1024)
declare -A seeds=([depack]=depack [roundtrip]=roundtrip [zip]=zip [cli_args]=cli-args [shown]=shown)

fuzz_configure "$build"
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

fuzz_work=$(mktemp -d)
trap 'rm -rf "$fuzz_work"' EXIT
for target in "${targets[@]}"; do
  corpus="$fuzz_work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"${seeds[$target]}"/* "$corpus"/
  if [[ $target == depack ]]; then
    if [[ -d ../shared/aplib-vectors ]]; then
      cp ../shared/aplib-vectors/*.ap "$corpus"/
    else
      echo "fuzz_depack: ../shared/aplib-vectors not found; left out: the shared vectors as seeds"
    fi
  fi
  fuzz_start "fuzz_$target" "$build/bin/fuzz_$target" "$corpus" "${max_len[$target]}" "$seconds"
done
fuzz_finish
