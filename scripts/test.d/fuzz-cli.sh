#!/usr/bin/env bash
# Builds quillfold-cli's command-line fuzz target with clang in build-fuzz (the
# build the other fuzz suites share) and runs it for a bounded time
# (QUILLFOLD_FUZZ_SECONDS, default 30) from its seed corpus. Fails on any crash
# or broken check, keeping the input that caused it in the current folder.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."
build=${QUILLFOLD_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QUILLFOLD_FUZZ_SECONDS:-30}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLFOLD_FUZZ=ON -DQUILLFOLD_TESTS=OFF -DQUILLFOLD_BENCH=OFF -DQUILLFOLD_QT=OFF >/dev/null
cmake --build "$build" --target fuzz_cli_args

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/corpus"
cp fuzz/corpus/cli-args/* "$work/corpus/"
echo "fuzz_cli_args: ${seconds}s"
if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/bin/fuzz_cli_args" -max_total_time="$seconds" -max_len=512 -timeout=20 -rss_limit_mb=2048 \
      -artifact_prefix="$work/cli-args-" -print_final_stats=1 "$work/corpus"; then
  artifacts=("$work"/cli-args-*)
  if ((${#artifacts[@]} > 0)); then
    cp "${artifacts[@]}" .
    echo "fuzz_cli_args failed; crashing input kept as: ${artifacts[*]##*/}" >&2
  else
    echo "fuzz_cli_args failed without writing a crashing input" >&2
  fi
  exit 1
fi
