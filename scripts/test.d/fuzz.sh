#!/usr/bin/env bash
# Builds the compressor's libFuzzer targets with clang in build-fuzz (the
# build the engine's targets share, scripts/test.d/fuzz-engine.sh) and runs
# each for a bounded time (QUILLFOLD_FUZZ_SECONDS, default 30) from its seed
# corpus, plus the shared compressor vectors when they are there. Fails on any
# crash.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."
build=${QUILLFOLD_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QUILLFOLD_FUZZ_SECONDS:-30}
targets=(depack roundtrip shown)
declare -A max_len=([depack]=8192 [roundtrip]=4096 [shown]=1024)

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLFOLD_FUZZ=ON -DQUILLFOLD_TESTS=OFF -DQUILLFOLD_BENCH=OFF -DQUILLFOLD_QT=OFF >/dev/null
cmake --build "$build" --target "${targets[@]/#/fuzz_}"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in "${targets[@]}"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  cp fuzz/corpus/"$target"/* "$corpus"/
  if [[ $target == depack ]]; then
    if [[ -d ../shared/aplib-vectors ]]; then
      cp ../shared/aplib-vectors/*.ap "$corpus"/
    else
      echo "fuzz_depack: ../shared/aplib-vectors not found; left out: the shared vectors as seeds"
    fi
  fi
  echo "fuzz_$target: ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/bin/fuzz_$target" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$work/$target-" -print_final_stats=1 "$corpus"; then
    # The crashing input is kept in the current folder.
    artifacts=("$work/$target"-*)
    if ((${#artifacts[@]} > 0)); then
      cp "${artifacts[@]}" .
      echo "fuzz_$target failed; crashing input kept as: ${artifacts[*]##*/}" >&2
    else
      echo "fuzz_$target failed without writing a crashing input" >&2
    fi
    exit 1
  fi
done
