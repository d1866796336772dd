#!/usr/bin/env bash
# Builds the engine's libFuzzer targets (fuzz/engine/) with clang in
# build-fuzz (the build the compressor's targets share,
# scripts/test.d/fuzz.sh) and runs each for a bounded time
# (QUILLFOLD_FUZZ_ENGINE_SECONDS, default 6), as many at once as there are
# cores: fuzz_engine_pack from ROMs made here, fuzz_engine_ines,
# fuzz_engine_cut (the same inputs, in-process), fuzz_engine_unpack and
# fuzz_engine_inspect (the packed ROMs of the unpack's seeds) from
# fuzz/corpus/engine-*/. Work files go to /dev/shm when there is one (each
# compressor run writes and reads two). Prints the executions and the final
# corpus size of each; fails on any crash.
set -euo pipefail
shopt -s nullglob
cd "$(dirname "$0")/../.."
source scripts/lib/fuzz.sh
build=${QUILLFOLD_FUZZ_BUILD_DIR:-build-fuzz}
seconds=${QUILLFOLD_FUZZ_ENGINE_SECONDS:-6}

fuzz_configure "$build"
cmake --build "$build" --target fuzz_engine_pack fuzz_engine_ines fuzz_engine_cut fuzz_engine_unpack fuzz_engine_inspect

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
mkdir -p "$work/cut" "$work/inspect"
cp fuzz/corpus/engine-ines/* "$work/cut/"
cp fuzz/corpus/engine-unpack/* "$work/inspect/"
scratch=$work
if [[ -d /dev/shm && -w /dev/shm ]]; then
  scratch=$(mktemp -d /dev/shm/quillfold-fuzz.XXXXXX)
  trap 'rm -rf "$work" "$scratch"' EXIT
fi

fuzz_work=$work
for target in pack ines cut unpack inspect; do
  case $target in
    pack) max_len=300000 ;;
    ines | cut) max_len=64 ;;
    unpack | inspect) max_len=16384 ;;
  esac
  fuzz_start "fuzz_engine_$target" "$build/bin/fuzz_engine_$target" "$work/$target" "$max_len" "$seconds" \
    TMPDIR="$scratch"
done
fuzz_finish
