#!/usr/bin/env bash
# The Windows builds. The 32-bit one, the program's first platform:
# cross-compiles everything with the "windows" preset and runs every test
# (engine, runner, fileio, archive, cli, apack and the window) as .exe files
# under Wine. The 64-bit one ("windows64" preset): builds the three programs
# and the apack tests, and runs those: the compressor is the code whose
# output could change with the word size, and the packed bytes of every ROM
# below are compared with the native build's as the 32-bit ones are. The
# other tests exercise the Windows code both builds share and run in the
# 32-bit build (running them twice would take the suite past CI's time on
# two cores). Both under Wine in one 64-bit prefix
# (the suites' shared prefix under scripts/test.sh, else a fresh one; on a
# virtual X display, in Wine's virtual desktop: scripts/lib/wine.sh).
# Then each build's quillfold-cli.exe packs ROMs generated here, and every
# ROM of ../shared/roms when that folder is there; the results are checked
# and compared with the native build's, log and packed bytes
# (QUILLFOLD_NATIVE_CLI, default build/bin/quillfold-cli, built here when
# missing).
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source scripts/lib/wine.sh

wine_suite_begin windows i686-w64-mingw32-g++-posix x86_64-w64-mingw32-g++-posix wine wineboot wineserver \
  winepath Xvfb

# The prefix is made while the programs build.
wine_prefix_start

configure=(-DQUILLFOLD_BENCH=ON -DQUILLFOLD_WERROR="${QUILLFOLD_WERROR:-OFF}")
echo "-- cross build, 32-bit: everything"
scripts/build-windows.sh --32 --tests "${configure[@]}"
# Configured as scripts/build-windows.sh --64 configures it (the installer
# suite builds the same programs in the same tree).
echo "-- cross build, 64-bit: the programs and the apack tests"
cmake --preset windows64 "${configure[@]}" >/dev/null
cmake --build --preset windows64 --parallel "$(nproc)" --target quillfold quillfold-cli apack apack_tests

echo "-- the shipped programs: 32-bit and 64-bit, nothing but system DLLs"
for build in build-win:i686:pei-i386 build-win64:x86_64:pei-x86-64; do
  tree=${build%%:*} objdump=${build#*:}
  objdump=${objdump%%:*}-w64-mingw32-objdump format=${build##*:}
  for program in quillfold quillfold-cli apack; do
    exe=$tree/bin/$program.exe
    [[ $($objdump -f "$exe") == *"file format $format"* ]] || { echo "windows: $exe is not a $format program" >&2; exit 1; }
    dlls=$($objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z' | sort -u | tr '\n' ' ')
    for dll in $dlls; do
      case "$dll" in
        advapi32.dll|comctl32.dll|gdi32.dll|kernel32.dll|msvcrt.dll|ole32.dll|shell32.dll|user32.dll) ;;
        *) echo "windows: $exe needs $dll, which Windows does not ship (link it statically)" >&2; exit 1 ;;
      esac
    done
    echo "$exe ($format): $dlls"
  done
done

# The native program to compare with: scripts/test.sh has built it by now;
# run alone, this script builds it (the programs only, no tests).
native_cli=${QUILLFOLD_NATIVE_CLI:-build/bin/quillfold-cli}
if [[ ! -x "$native_cli" && -z "${QUILLFOLD_NATIVE_CLI:-}" ]]; then
  echo "-- native quillfold-cli, to compare with"
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build --target quillfold-cli apack
fi
if [[ ! -x "$native_cli" ]]; then
  echo "windows: $native_cli is missing; left out: the comparison of the logs and packed bytes" \
       "with the native build's" >&2
fi

echo "-- Wine prefix, display and session"
wine_prefix_wait
wine_display_start
wine_session_begin

# rom FILE PRG CHR MAPPER: an iNES image of PRG 16 KB and CHR 8 KB banks
# (mapper below 16): a run of zero bytes, then numbered lines of text, so that
# runs, near and far matches and literals all occur.
rom() {
  local file=$1 prg=$2 chr=$3 mapper=$4 size text="" line=0
  size=$((prg * 16384 + chr * 8192 - 2048))
  printf 'NES\x1a'"$(printf '\\x%02x\\x%02x\\x%02x' "$prg" "$chr" $((mapper << 4)))"'\x00\x00\x00\x00\x00\x00\x00\x00\x00' >"$file"
  head -c 2048 /dev/zero >>"$file"
  while ((${#text} < size)); do
    text+="$line: LDA #\$$((line % 256)) STA \$2000 JMP (\$FFFC) ; ${file##*/} "
    line=$((line + 1))
  done
  printf '%s' "${text:0:size}" >>"$file"
}

failures=0
fail() {
  echo "windows: $*" >&2
  failures=$((failures + 1))
}

# The size in the result line of packed ROM $2 in log $1, empty if none.
size_in_log() {
  local line prefix="Compressed NES file $2 down to " number
  while IFS= read -r line; do
    if [[ "$line" == "$prefix"*" bytes." ]]; then
      number=${line#"$prefix"}
      echo "${number%" bytes."}"
      return
    fi
  done <"$1"
}

# Log $1 with every occurrence of the text $2 replaced by $3.
replace_all() {
  local line
  while IFS= read -r line; do printf '%s\n' "${line//"$2"/"$3"}"; done <"$1"
}

# check_pass NAME CLI OPTION...: packs copies of the ROMs with the Windows
# program CLI and the options, and checks every result line, file and tag.
check_pass() {
  local name=$1 cli=$2
  shift 2
  local dir="$scratch/$name/win"
  mkdir -p "$dir"
  cp "${roms[@]}" "$dir/"
  local windir
  windir=$(winepath -w "$dir")
  local args=() rom
  for rom in "${roms[@]}"; do args+=("$windir\\$(basename "$rom")"); done

  local status=0
  wine "$cli" --verify "$@" "${args[@]}" >"$scratch/$name/win.log" 2>&1 || status=$?
  tr -d '\r' <"$scratch/$name/win.log" >"$scratch/$name/win.txt"

  local packed=0 unpacked=0 base stem out size tag
  for rom in "${roms[@]}"; do
    base=$(basename "$rom")
    stem=${base%.*}
    out="$dir/${stem}_k.nes"
    if grep -qxF "Unable to pack $windir\\$base" "$scratch/$name/win.txt"; then
      unpacked=$((unpacked + 1))
      [[ -e "$out" ]] && fail "$name: $base failed yet ${stem}_k.nes was written"
      continue
    fi
    size=$(size_in_log "$scratch/$name/win.txt" "$windir\\${stem}_k.nes")
    if [[ -z "$size" ]]; then
      fail "$name: no result line for $base"
      continue
    fi
    packed=$((packed + 1))
    [[ -f "$out" ]] || { fail "$name: ${stem}_k.nes missing"; continue; }
    [[ $(stat -c %s "$out") -eq $size ]] || fail "$name: ${stem}_k.nes is not $size bytes"
    grep -qxF "Verified $windir\\${stem}_k.nes" "$scratch/$name/win.txt" || fail "$name: ${stem}_k.nes not verified"
    tag=$(dd if="$out" bs=1 skip=12 count=4 2>/dev/null)
    [[ "$tag" == AP32 || "$tag" == APRG ]] || fail "$name: ${stem}_k.nes has tag '$tag'"
  done
  local expected_status=0
  [[ $unpacked -gt 0 ]] && expected_status=1
  [[ $status -eq $expected_status ]] || fail "$name: exit status $status, expected $expected_status"
  [[ $packed -gt 0 ]] || fail "$name: nothing was packed"
  echo "$name: $packed packed, $unpacked refused, exit status $status"

  # The same ROMs through the native build must give the same lines and bytes.
  if [[ -x "$native_cli" ]]; then
    local native="$scratch/$name/native"
    mkdir -p "$native"
    cp "${roms[@]}" "$native/"
    local native_args=()
    for rom in "${roms[@]}"; do native_args+=("$native/$(basename "$rom")"); done
    local native_status=0
    "$native_cli" --verify "$@" "${native_args[@]}" >"$scratch/$name/native.txt" 2>&1 || native_status=$?
    local before=$failures
    [[ $native_status -eq $status ]] || fail "$name: native exit status $native_status, Windows $status"
    if ! diff <(replace_all "$scratch/$name/win.txt" "$windir\\" DIR/) \
              <(replace_all "$scratch/$name/native.txt" "$native/" DIR/) >"$scratch/$name/diff.txt"; then
      fail "$name: the log differs from the native build's:"
      cat "$scratch/$name/diff.txt" >&2
    fi
    for out in "$native"/*_k.nes; do
      cmp -s "$out" "$dir/$(basename "$out")" || fail "$name: $(basename "$out") differs from the native build's"
    done
    if [[ $failures -eq $before ]]; then
      echo "$name: same log and packed bytes as the native build"
    fi
  fi
}

# The ROMs: made here, and the shared ones when they are there.
pack_roms() {
  mkdir -p "$scratch/roms"
  rom "$scratch/roms/nrom.nes" 2 1 0              # AP32 layout
  rom "$scratch/roms/uxrom-banked.nes" 16 0 2     # APRG layout
  rom "$scratch/roms/mmc1-chr.nes" 16 1 1         # refused unless trimmed
  head -c 1000 "$scratch/roms/nrom.nes" >"$scratch/roms/short.nes"  # shorter than its header says
  # One of them again under a name that no single ANSI code page can hold
  # (Cyrillic, CJK, Greek).
  cp "$scratch/roms/nrom.nes" "$scratch/roms/Игра 游戏 (Ω).nes"

  roms_dir="$root/../shared/roms"
  shopt -s nullglob
  shared_roms=("$roms_dir"/*)
  if [[ ${#shared_roms[@]} -eq 0 ]]; then
    echo "windows: no ROMs in $roms_dir; left out: packing the shared ROMs (generated ROMs only)"
  else
    cp "${shared_roms[@]}" "$scratch/roms/"
    echo "windows: ${#shared_roms[@]} shared ROMs from $roms_dir"
  fi
  roms=("$scratch/roms"/*)
  check_pass banked build-win/bin/quillfold-cli.exe
  check_pass trimmed build-win/bin/quillfold-cli.exe --trim
  check_pass banked-64 build-win64/bin/quillfold-cli.exe
  check_pass trimmed-64 build-win64/bin/quillfold-cli.exe --trim
}

# Two inputs whose outputs are one file in a folder that ignores case (Wine's
# drive folders fold case, while Linux holds both names): Game.nes and
# game.NES, in both orders, one pack at a time and two at once. One writes
# Game_k.nes (one at a time: the first), the other is refused naming it, and
# the log gives the one file on disk one result, its size.
check_case_folding() {
  local dir="$scratch/folding" windir first second jobs log status packed
  mkdir -p "$dir"
  rom "$dir/Game.nes" 1 1 0
  rom "$dir/game.NES" 2 1 0
  windir=$(winepath -w "$dir")
  for jobs in 1 2; do
    for first in Game.nes game.NES; do
      second=Game.nes
      [[ $first == Game.nes ]] && second=game.NES
      rm -f "$dir"/*_k.nes
      log="$scratch/folding-$jobs-$first.txt"
      status=0
      wine build-win/bin/quillfold-cli.exe -j "$jobs" "$windir\\$first" "$windir\\$second" >"$log.raw" 2>/dev/null ||
        status=$?
      tr -d '\r' <"$log.raw" >"$log"
      local what="case folding (-j $jobs, $first first)"
      [[ $status -eq 1 ]] || fail "$what: exit status $status, expected 1"
      packed=$(sed -n 's/^Compressed NES file .* down to \([0-9]*\) bytes\.$/\1/p' "$log")
      if [[ $(grep -c '^Compressed NES file ' "$log") -ne 1 ]]; then
        fail "$what: not one result line for one file: $(cat "$log")"
      elif [[ $(stat -c %s "$dir"/*_k.nes) -ne $packed ]]; then
        fail "$what: the file on disk is not the one logged"
      fi
      local refused=$second earlier=$first
      if ((jobs > 1)) && grep -qxF "Unable to pack $windir\\$first" "$log"; then
        refused=$first earlier=$second
      fi
      grep -qxF "$windir\\${refused%.*}_k.nes was already written from $windir\\$earlier in this batch." "$log" &&
        grep -qxF "Unable to pack $windir\\$refused" "$log" ||
        fail "$what: $refused was not refused naming $earlier: $(cat "$log")"
    done
  done
  echo "case folding: one pack and one refusal for two names of one output"
}

# Names a folder lists that no Windows file name may hold (as a share served
# by Linux lists them; Wine's drive folders list them too), and names Windows
# opens as devices (CON.nes): each is refused with that reason, and
# "c:evil.nes" is never read as C:evil.nes, a file on drive C:, nor written
# there.
check_listed_names() {
  local dir="$scratch/listed" windir log status name decoy="$WINEPREFIX/drive_c/evil.nes"
  mkdir -p "$dir"
  local names=('c:evil.nes' 'st*r.nes' 'q?.nes' 'back\slash.nes' 'pipe|.nes' 'lt<.nes' 'quo"te.nes')
  # Names Windows takes for its devices.
  local devices=('CON.nes' 'aux.nes' 'COM1.nes' 'LPT1.NES' 'con .nes')
  for name in "${names[@]}" "${devices[@]}" ok.nes; do rom "$dir/$name" 1 0 0; done
  rom "$decoy" 1 0 0
  windir=$(winepath -w "$dir")
  log="$scratch/listed.txt"
  status=0
  wine build-win/bin/quillfold-cli.exe "$windir" >"$log.raw" 2>/dev/null || status=$?
  tr -d '\r' <"$log.raw" >"$log"
  [[ $status -eq 1 ]] || fail "listed names: exit status $status, expected 1"
  grep -qxF "Compressed NES file $windir\\ok_k.nes down to $(stat -c %s "$dir/ok_k.nes" 2>/dev/null) bytes." "$log" ||
    fail "listed names: ok.nes was not packed: $(cat "$log")"
  for name in "${devices[@]}"; do
    grep -qF "Cannot read $windir\\$name: its name is that of the device " "$log" &&
      grep -qxF "Unable to pack $windir\\$name" "$log" || fail "listed names: $name was not refused as a device's name"
  done
  for name in "${names[@]}"; do
    local bad=${name//[^:*?\\|<\"]/}
    grep -qxF "Cannot read $windir\\$name: its name holds '$bad', which no Windows file name may hold." "$log" &&
      grep -qxF "Unable to pack $windir\\$name" "$log" || fail "listed names: $name was not refused for its '$bad'"
  done
  [[ ! -e "$WINEPREFIX/drive_c/evil_k.nes" ]] || fail "listed names: c:evil.nes was packed into drive C:"
  [[ $(ls "$dir" | wc -l) -eq 14 ]] || fail "listed names: files were written beside them: $(ls "$dir")"
  # --json gives each refusal its code.
  wine build-win/bin/quillfold-cli.exe --json "$windir" >"$log.json" 2>/dev/null || true
  [[ $(grep -c '"code":"device-name"' "$log.json") -eq ${#devices[@]} ]] ||
    fail "listed names: --json does not give device-name to each device's name: $(cat "$log.json")"
  [[ $(grep -c '"code":"name-not-allowed"' "$log.json") -eq ${#names[@]} ]] ||
    fail "listed names: --json does not give name-not-allowed to each name Windows cannot hold: $(cat "$log.json")"
  rm -f "$decoy" "$WINEPREFIX/drive_c/evil_k.nes"
  echo "listed names: refused for the character no Windows name may hold, or as a device's"
}

echo "-- tests under Wine, and beside them packing ROMs with quillfold-cli.exe"
# Most of a test's time under Wine is Wine starting and ending processes, not
# the processor's: twice as many at once as there are cores. The packing
# runs beside the tests (its lines follow theirs): a test that waits on the
# wineserver leaves a core idle, the last ones above all.
(
  pack_roms
  check_case_folding
  check_listed_names
  exit $((failures < 255 ? failures : 255))
) >"$scratch/packing.txt" 2>&1 &
packing=$!
tests_status=0
echo "-- the 32-bit tests"
ctest --test-dir build-win --output-on-failure --no-tests=error --parallel "$(($(nproc) * 2))" --timeout 300 ||
  tests_status=$?
# Of the 64-bit tree only apack_tests is built: the stand-ins ctest has for
# the others (NAME_NOT_BUILT, which fail) are left out, by name, so that one
# for apack_tests would still fail the run.
echo "-- the 64-bit tests: apack (the others run in the 32-bit build)"
ctest --test-dir build-win64 --output-on-failure --no-tests=error --parallel "$(($(nproc) * 2))" --timeout 300 \
  --exclude-regex '^(fileio|runner|engine|archive|cli|windows)_tests_NOT_BUILT$' || tests_status=$?
packing_status=0
wait "$packing" || packing_status=$?
echo "-- packing ROMs with quillfold-cli.exe"
cat "$scratch/packing.txt"
if ((tests_status != 0)); then
  echo "windows: the tests under Wine failed (ctest exit status $tests_status)" >&2
  exit "$tests_status"
fi
failures=$packing_status

# Every runner removes its private work folder (quillfold-XXXXXXXX) when it is done.
wine_session_end
left=$(find "$WINEPREFIX/drive_c" -maxdepth 5 -type d -name 'quillfold-????????')
[[ -z "$left" ]] || fail "work folders left behind: $left"

if [[ $failures -gt 0 ]]; then
  echo "windows: $failures end-to-end check(s) failed" >&2
  exit 1
fi
echo "windows: all checks passed"
