#!/usr/bin/env bash
# The README's two commands, run from another folder as a user would:
# scripts/run.sh packs a ROM named relative to the folder it is run from (the
# same bytes quillfold-cli writes), shows the help with no ROM and no display,
# and scripts/test.sh gets through its set-up (installs and build;
# QUILLFOLD_TEST_SETUP_ONLY stops it there, so it does not run this suite again).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d -t quillfold-readme.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/elsewhere/roms" "$scratch/direct"
# A ROM of one 16 KB PRG bank and one 8 KB CHR bank.
rom() { printf 'NES\x1a\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'; seq 1 6000 | head -c 24576; }
rom > "$scratch/elsewhere/roms/game.nes"
cp "$scratch/elsewhere/roms/game.nes" "$scratch/direct/game.nes"
cd "$scratch/elsewhere"
# The script named by a relative path, the ROM relative to this folder.
script=$(realpath --relative-to=. "$root/scripts/run.sh")

echo "-- scripts/run.sh roms/game.nes, from $(pwd)"
# What the set-up says comes first; the log's line is the last.
out=$(bash "$script" roms/game.nes 2>/dev/null | tail -n 1)
echo "$out"
[[ $out == "Compressed NES file $scratch/elsewhere/roms/game_k.nes down to "*" bytes." ]] ||
  { echo "readme-commands: run.sh did not pack roms/game.nes from $(pwd)" >&2; exit 1; }
"$root/build/bin/quillfold-cli" "$scratch/direct/game.nes" >/dev/null 2>&1
cmp "$scratch/elsewhere/roms/game_k.nes" "$scratch/direct/game_k.nes"

echo "-- scripts/run.sh with no ROM and no display"
help=$(env -u DISPLAY -u WAYLAND_DISPLAY bash "$script" 2>/dev/null | sed -n '/^Usage: /,$p')
[[ $help == "Usage: quillfold-cli "* ]] || { echo "readme-commands: run.sh with no ROM printed: $help" >&2; exit 1; }
echo "${help%%$'\n'*}"

echo "-- scripts/test.sh (its set-up), from $(pwd)"
QUILLFOLD_TEST_SETUP_ONLY=1 bash "$(realpath --relative-to=. "$root/scripts/test.sh")" >/dev/null
echo "readme-commands: both commands work from another folder"
