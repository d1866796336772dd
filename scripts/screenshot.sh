#!/usr/bin/env bash
# Rebuilds the windows and retakes the pictures in docs/, each under Xvfb at
# 96 DPI, framed by openbox:
#   docs/window.png              the Qt window as it opens, after a few ROMs
#   docs/window-large.png        the Qt window enlarged, after a long batch
#   docs/window-win32.png        the Win32 window (under Wine) as it opens, after a few ROMs
#   docs/window-win32-large.png  the Win32 window enlarged, after the long batch
# The Qt window is driven by tools/window_snapshot/window_snapshot.cpp (a drop on its
# log box); the Win32 one is given the ROMs on its command line. The ROMs are
# copies of those in ../shared/roms, or generated ones when that folder is
# missing; the long batch is a collection of folders of them with a few files
# that are not ROMs.
#   scripts/screenshot.sh [--qt-only | --win32-only]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
qt=1
win32=1
case "${1:-}" in
  --qt-only) win32=0 ;;
  --win32-only) qt=0 ;;
  "") ;;
  *) echo "usage: $0 [--qt-only | --win32-only]" >&2; exit 2 ;;
esac
build=${QUILLFOLD_BUILD_DIR:-build}
jobs=${QUILLFOLD_BUILD_JOBS:-6}
large=760x520
scripts/install-deps.sh

work=$(mktemp -d /tmp/qf-XXXXXX)
cleanup() {
  if [[ -n "${WINEPREFIX:-}" ]]; then wineserver -k >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A ROM of 32 KB of PRG and 8 KB of CHR behind an iNES header, mapper 0,
# whose text names it: rom FILE NAME.
rom() {
  local text
  text=$(printf "Quillfold packs $2. %.0s" {1..1600})
  { printf 'NES\x1a\x02\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'
    printf '%s' "${text:0:40960}"; } > "$1"
}
shared=$root/../shared/roms
few=$work/few
mkdir -p "$few"
picks=(nes15-1.0.0_nes15-NTSC.nes 240pee_240pee-bnrom.nes other_fceuxd.nes
       other_Streemerz_bundle.nes instr_test-v5_all_instrs.nes)
for name in "${picks[@]}"; do
  [[ -f "$shared/$name" ]] && cp "$shared/$name" "$few/$name"
done
shopt -s nullglob
few_files=("$few"/*)
if [[ ${#few_files[@]} -eq 0 ]]; then
  rom "$few/demo.nes" demo
  few_files=("$few/demo.nes")
fi
# The long batch: the same ROMs in several folders of a collection, with a
# text file and a cut-off ROM among them.
collection="$work/Game collection"
for folder in "Homebrew games" "Demos and music" "Test ROMs" "Unsorted downloads"; do
  mkdir -p "$collection/$folder"
  copied=0
  for file in "$shared"/*; do
    cp "$file" "$collection/$folder/"
    copied=1
  done
  if [[ $copied -eq 0 ]]; then
    for n in 1 2 3 4 5 6 7 8 9 10; do rom "$collection/$folder/game $n.nes" "game $n of $folder"; done
  fi
done
echo "not a ROM" > "$collection/Unsorted downloads/readme.nes"
head -c 5000 "${few_files[0]}" > "$collection/Unsorted downloads/cut off.nes"

# Runs "$@" on a virtual 96 DPI screen with openbox drawing the frames.
on_screen() {
  xvfb-run --auto-servernum --server-args='-screen 0 1024x700x24 -dpi 96 -nolisten tcp' \
    bash -c '
      openbox --sm-disable >/dev/null 2>&1 &
      wm=$!
      sleep 1
      "$@"
      status=$?
      kill "$wm"
      exit $status
    ' on_screen "$@"
}

if [[ $qt -eq 1 ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --parallel "$jobs" --target quillfold apack quillfold_window_snapshot
  snapshot=$root/$build/bin/quillfold_window_snapshot
  export QT_QPA_PLATFORM=xcb
  on_screen "$snapshot" "$root/docs/window.png" "${few_files[@]}" >/dev/null
  echo "wrote docs/window.png"
  on_screen "$snapshot" --size "$large" "$root/docs/window-large.png" "$collection" >/dev/null
  echo "wrote docs/window-large.png"
fi

if [[ $win32 -eq 1 ]]; then
  cmake --preset windows >/dev/null
  cmake --build build-win --parallel "$jobs" --target quillfold apack
  export WINEDEBUG=-all WINEARCH=win32 WINEPREFIX="$work/prefix" LC_ALL=C.UTF-8
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
  wineserver -w
  # Starts quillfold.exe on the files given, waits for every ROM's result in
  # the packed files, sizes the window when asked and grabs it with its frame:
  # shoot OUT.png SIZE|"" EXPECTED_OUTPUTS PATH...
  cat > "$work/shoot.sh" <<'SHOOT'
set -euo pipefail
out=$1 size=$2 expected=$3 folder=$4
shift 4
args=()
for path in "$@"; do args+=("$(winepath -w "$path")"); done
wine build-win/bin/quillfold.exe "${args[@]}" &
program=$!
id=""
for _ in $(seq 1 300); do
  id=$(xdotool search --name '^Quillfold r5' 2>/dev/null | head -1 || true)
  [[ -n "$id" ]] && break
  sleep 0.1
done
[[ -n "$id" ]] || { echo "screenshot: the Win32 window did not open" >&2; exit 1; }
# Sized as a user would drag its frame, while the batch runs.
[[ -n "$size" ]] && xdotool windowsize --sync "$id" "${size%x*}" "${size#*x}"
# Every ROM that packs has its packed file once the count has reached what
# the batch may write and stayed there for a few seconds (refused ROMs write
# none).
last=-1 still=0
for _ in $(seq 1 1200); do
  count=$(find "$folder" -name '*_k.nes' | wc -l)
  if (( count == last )); then still=$((still + 1)); else still=0; last=$count; fi
  (( count > 0 && (count >= expected || still >= 30) )) && break
  sleep 0.1
done
# The last result lines, and the title back to its caption.
sleep 2
if [[ -n "$size" ]]; then
  # Lines that arrive after the resize are the ones Wine paints for sure.
  sleep 1
fi
import -window "$id" -frame "$out"
# Closed as its close box would (taskkill without /f sends WM_CLOSE).
wine taskkill /im quillfold.exe >/dev/null 2>&1 || true
wait "$program" || true
SHOOT
  packable=$(find "$collection" -iname '*.nes' | wc -l)
  packable=$((packable - 2))
  rm -f "$few"/*_k.nes
  on_screen bash "$work/shoot.sh" "$root/docs/window-win32.png" "" "${#few_files[@]}" "$few" "${few_files[@]}"
  echo "wrote docs/window-win32.png"
  find "$collection" -name '*_k.nes' -delete
  on_screen bash "$work/shoot.sh" "$root/docs/window-win32-large.png" "$large" "$packable" "$collection" "$collection"
  echo "wrote docs/window-win32-large.png"
fi
