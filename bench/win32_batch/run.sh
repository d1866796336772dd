#!/usr/bin/env bash
# Times one batch of ROMs (1,000 by default) in the Win32 window against
# quillfold-cli.exe under Wine, side by side in one run, and prints the table
# of bench_win32_batch. With --before REV the window built from revision REV
# runs beside today's, so a change to the window or its compressor launch
# shows as before and after. With --load J a parallel build of the project
# (J jobs, over and over, in a tree of its own) keeps the machine busy while
# the programs are timed, as a user's build beside the window would.
#   bench/win32_batch/run.sh [--before REV] [--roms N] [--runs R] [--load J]
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
before=""
load=0
bench_args=()
while (($#)); do
  case "$1" in
    --before) before=$2; shift 2 ;;
    --roms|--runs) bench_args+=("$1" "$2"); shift 2 ;;
    --load) load=$2; shift 2 ;;
    *) echo "usage: $0 [--before REV] [--roms N] [--runs R] [--load J]" >&2; exit 2 ;;
  esac
done
jobs=${QUILLFOLD_BUILD_JOBS:-6}

cmake --preset windows -DQUILLFOLD_BENCH=ON >/dev/null
cmake --build build-win --parallel "$jobs" --target quillfold quillfold-cli apack bench_win32_batch

# Today's programs run from a copy, so the build tree may change meanwhile.
now=build-win/bench-now
rm -rf "$now"
mkdir -p "$now"
cp build-win/bin/{quillfold,quillfold-cli,apack,bench_win32_batch}.exe "$now/"

windows=()
if [[ -n "$before" ]]; then
  # The other revision, built in a tree of its own; its window finds the
  # apack built with it beside itself.
  src=build-win/bench-before/src
  rev=$(git rev-parse "$before")
  if [[ "$(cat build-win/bench-before/rev 2>/dev/null)" != "$rev" ]]; then
    rm -rf "$src" build-win/bench-before/rev
    mkdir -p "$src"
    git archive "$rev" | tar -x -C "$src"
  fi
  (cd "$src" && cmake --preset windows -DQUILLFOLD_TESTS=OFF >/dev/null &&
     cmake --build build-win --parallel "$jobs" --target quillfold apack)
  echo "$rev" > build-win/bench-before/rev
  windows+=(--window "$(git rev-parse --short "$before")=$src/build-win/bin/quillfold.exe")
fi
windows+=(--window "$(git rev-parse --short HEAD)$(git diff --quiet HEAD -- . || echo +)=$now/quillfold.exe")

scratch=$(mktemp -d -t quillfold-bench-win32.XXXXXX)
export WINEDEBUG=-all WINEARCH=win32 WINEPREFIX="$scratch/prefix" LC_ALL=C.UTF-8
loader=""
cleanup() {
  if [[ -n "$loader" ]]; then kill -- "-$loader" 2>/dev/null || true; wait "$loader" 2>/dev/null || true; fi
  wineserver -k >/dev/null 2>&1 || true
  rm -rf "$scratch"
}
trap cleanup EXIT
WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >/dev/null 2>&1
wineserver -w

args=(--cli "$(winepath -w "$root/$now/quillfold-cli.exe")")
for ((i = 0; i < ${#windows[@]}; i += 2)); do
  label=${windows[i + 1]%%=*}
  path=${windows[i + 1]#*=}
  args+=(--window "$label=$(winepath -w "$root/$path")")
done
# winepath started Wine's desktop process without the virtual display; the
# programs must find theirs on it.
wineserver -k >/dev/null 2>&1 || true
wineserver -w
echo "Wine: $(wine --version)"
if ((load > 0)); then
  # The build that loads the machine: configured once, then cleaned and
  # built again until the timing is done (its own process group, ended then).
  cmake -S "$root" -B "$scratch/load" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLFOLD_QT=OFF >/dev/null
  setsid bash -c 'while :; do ninja -C "$1" clean >/dev/null 2>&1; ninja -C "$1" -j"$2" >/dev/null 2>&1; done' \
    load "$scratch/load" "$load" &
  loader=$!
  echo "Load: a build of the project with $load jobs, over and over"
fi
xvfb-run -a -s "-screen 0 1024x768x24" wine "$now/bench_win32_batch.exe" "${bench_args[@]}" "${args[@]}"
