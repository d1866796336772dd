#!/usr/bin/env bash
# Rebuilds the window and saves docs/window.png: the window under Xvfb, framed
# by openbox when it is installed, after packing a few ROMs dropped on its log
# box by tools/window_snapshot/window_snapshot.cpp. The ROMs are copies of some in
# ../shared/roms, or a generated one when that folder is missing.
#   scripts/screenshot.sh [OUT.png]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$(realpath -m "${1:-docs/window.png}")
build=${QUILLFOLD_BUILD_DIR:-build}
scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target quillfold apack quillfold_window_snapshot

work=$(mktemp -d /tmp/qf-XXXXXX)
trap 'rm -rf "$work"' EXIT
roms=$work/roms
mkdir -p "$roms"
shared=$root/../shared/roms
picks=(nes15-1.0.0_nes15-NTSC.nes 240pee_240pee-bnrom.nes other_fceuxd.nes
       other_Streemerz_bundle.nes instr_test-v5_all_instrs.nes)
files=()
for name in "${picks[@]}"; do
  if [[ -f "$shared/$name" ]]; then
    cp "$shared/$name" "$roms/$name"
    files+=("$roms/$name")
  fi
done
if [[ ${#files[@]} -eq 0 ]]; then
  # 32 KB of PRG and 8 KB of CHR behind an iNES header, mapper 0.
  text=$(printf 'Quillfold packs NES ROMs. %.0s' {1..1576})
  { printf 'NES\x1a\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '%s' "${text:0:40960}"; } > "$roms/demo.nes"
  files=("$roms/demo.nes")
fi

mkdir -p "$(dirname "$out")"
xvfb-run --auto-servernum --server-args='-screen 0 640x400x24 -dpi 96 -nolisten tcp' \
  bash -c '
    if command -v openbox >/dev/null; then
      openbox --sm-disable >/dev/null 2>&1 &
      wm=$!
      sleep 1
    fi
    QT_QPA_PLATFORM=xcb "$@"
    status=$?
    [[ -n "${wm:-}" ]] && kill "$wm"
    exit $status
  ' snapshot "$build/bin/quillfold_window_snapshot" "$out" "${files[@]}"
echo "wrote $out"
