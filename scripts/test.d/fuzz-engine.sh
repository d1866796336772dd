#!/usr/bin/env bash
# Builds the engine's libFuzzer targets (fuzz/engine/) with clang in
# build-fuzz (the build the compressor's targets share,
# scripts/test.d/fuzz.sh) and runs each for a bounded time
# (QUILLFOLD_FUZZ_ENGINE_SECONDS, default 30): fuzz_engine_pack from ROMs
# made here, fuzz_engine_ines, fuzz_engine_cut (the same inputs, in-process)
# and fuzz_engine_unpack from fuzz/corpus/engine-*/. Work files go to
# /dev/shm when there is one (each compressor run writes and reads two). Prints the executions and the final corpus size of
# each; fails on any crash.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."
build=${QUILLFOLD_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QUILLFOLD_FUZZ_ENGINE_SECONDS:-30}

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLFOLD_FUZZ=ON -DQUILLFOLD_TESTS=OFF -DQUILLFOLD_BENCH=OFF -DQUILLFOLD_QT=OFF >/dev/null
cmake --build "$build" --target fuzz_engine_pack fuzz_engine_ines fuzz_engine_cut fuzz_engine_unpack

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# rom FILE PRG CHR BYTE6 BYTE15 [EXTRA]: an iNES image whose data is one
# repeated letter, EXTRA bytes longer (negative: shorter) than announced.
rom() {
  local file=$1 prg=$2 chr=$3 flags6=$4 byte15=$5 extra=${6:-0}
  local data=$((prg * 16384 + chr * 8192 + extra))
  printf 'NES\x1a'"$(printf '\\x%02x\\x%02x\\x%02x' "$prg" "$chr" "$flags6")"'\x00\x00\x00\x00\x00\x00\x00\x00'"$(printf '\\x%02x' "$byte15")" >"$file"
  if ((data > 0)); then head -c "$data" /dev/zero | tr '\0' 'q' >>"$file"; fi
}
mkdir -p "$work/pack"
rom "$work/pack/prg1" 1 0 0 0
rom "$work/pack/prg1-chr1-mapper65" 1 1 16 0
rom "$work/pack/prg2-chr17-capped" 2 17 0 0 -8192
rom "$work/pack/prg1-short" 1 1 0 0 -1
rom "$work/pack/prg16-banked" 16 0 0 0
rom "$work/pack/prg16-chr1-trimmed" 16 1 0 1
rom "$work/pack/prg17" 17 0 0 0 -278428
rom "$work/pack/tiny" 1 0 0 0 -16369
for target in ines unpack; do
  mkdir -p "$work/$target"
  cp fuzz/corpus/engine-"$target"/* "$work/$target/"
done
mkdir -p "$work/cut"
cp fuzz/corpus/engine-ines/* "$work/cut/"
scratch=$work
if [[ -d /dev/shm && -w /dev/shm ]]; then
  scratch=$(mktemp -d /dev/shm/quillfold-fuzz.XXXXXX)
  trap 'rm -rf "$work" "$scratch"' EXIT
fi

status=0
for target in pack ines cut unpack; do
  corpus="$work/$target"
  case $target in
    pack) max_len=300000 ;;
    ines | cut) max_len=64 ;;
    unpack) max_len=16384 ;;
  esac
  echo "fuzz_engine_$target: ${seconds}s from $(ls "$corpus" | wc -l) seeds"
  log="$work/$target.log"
  if TMPDIR=$scratch ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$build/bin/fuzz_engine_$target" -max_total_time="$seconds" -max_len="$max_len" -timeout=20 \
        -rss_limit_mb=2048 -artifact_prefix="$work/$target-" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz_engine_$target: $executions executions, corpus $(ls "$corpus" | wc -l) files" \
         "($(du -sb "$corpus" | cut -f1) bytes)"
  else
    echo "fuzz_engine_$target failed:" >&2
    grep -v '^#\|^"' "$log" | tail -40 >&2
    # The crashing input is kept in the current folder.
    artifacts=("$work/$target"-*)
    if ((${#artifacts[@]} > 0)); then
      cp "${artifacts[@]}" .
      echo "fuzz_engine_$target: crashing input kept as: ${artifacts[*]##*/}" >&2
    else
      echo "fuzz_engine_$target: no crashing input was written" >&2
    fi
    status=1
  fi
done
exit $status
