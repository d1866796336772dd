#!/usr/bin/env bash
# The Windows installer under Wine: builds quillfold-VERSION-setup.exe and the
# two zips from the two cross builds (32-bit and 64-bit), installs silently
# for the current user in a 64-bit prefix (where it installs the 64-bit
# programs, its entries in the 64-bit registry view), checks the files,
# shortcuts and registry entries, packs ROMs with the installed
# quillfold-cli.exe and through the "Send to" shortcut (the window) and
# compares them byte for byte with the Linux build's, uninstalls silently and
# checks that nothing it added is left (nor the uninstaller's copy in the
# temporary folder) and nothing else went; then the same
# for all users (/AllUsers), installed twice over and with a file of the
# user's own left in the program's folder.
#
# Both modes run in one prefix (scripts/lib/wine.sh: the suites' shared one
# under scripts/test.sh, else a fresh one here), one after the other, each in
# one held Wine session: the session ends after the uninstaller, which waits
# for the uninstaller's copy in the temporary folder and writes the registry
# out to the prefix's user.reg and system.reg, where the snapshots read it.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
source scripts/lib/wine.sh
wine_suite_begin installer makensis wine wineboot wineserver winepath Xvfb unzip
failed=0
fail() { echo "installer: FAIL: $*" >&2; failed=1; }
ok() { echo "ok   $*"; }

# The prefix is made while the programs build.
wine_prefix_start

echo "-- build: the Linux programs, then the Windows programs, zips and installer"
scripts/build.sh
native_cli=$root/build/bin/quillfold-cli
# Configured as scripts/test.d/windows.sh configures them, so whichever of the
# two runs first, the other builds nothing again.
scripts/build-windows.sh --zip --installer -DQUILLFOLD_BENCH=ON -DQUILLFOLD_WERROR="${QUILLFOLD_WERROR:-OFF}"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
setup=$root/build-win/quillfold-$version-setup.exe
[[ -f $setup ]] || { echo "installer: no $setup" >&2; exit 1; }
# Each zip: the programs of its build, and a readme that says which.
for entry in build-win:win32:32 build-win64:win64:64; do
  tree=${entry%%:*} arch=${entry#*:}
  bits=${arch#*:} arch=${arch%%:*}
  zip_file=$root/$tree/quillfold-$version-$arch.zip
  [[ -f $zip_file ]] || { fail "no $zip_file"; continue; }
  listed=$(unzip -Z1 "$zip_file" | sort | tr '\n' ' ')
  [[ $listed == "LICENSE.txt apack.exe quillfold-cli.exe quillfold.exe readme.txt " ]] ||
    fail "$(basename "$zip_file") holds: $listed"
  for program in quillfold quillfold-cli apack; do
    unzip -p "$zip_file" "$program.exe" | cmp -s - "$tree/bin/$program.exe" ||
      fail "$(basename "$zip_file"): $program.exe is not $tree's"
  done
  unzip -p "$zip_file" readme.txt | tr -d '\r' | tr '\n' ' ' | grep -qF "This zip is the portable copy of the $bits-bit programs" ||
    fail "$(basename "$zip_file"): its readme does not say it is the portable copy of the $bits-bit programs"
  ok "$(basename "$zip_file"): $listed($bits-bit)"
done
# What makensis compiled: the line at the foot of every page is ours.
[[ $(<build-win/setup.log) == *"BrandingText: \"Quillfold $version\""* ]] ||
  fail "makensis did not compile the branding text \"Quillfold $version\" (build-win/setup.log)"
ok "every installer page reads \"Quillfold $version\" at its foot"

echo "-- Wine prefix and display"
wine_prefix_wait
wine_display_start

# What the prefix holds: every file under drive_c, and every registry key and
# value of the user's and the machine's Software, as the registry files hold
# them (Wine's own book-keeping, the Explorer's and the folders of temporary
# files left out). Wine writes those files when its session ends: taken only
# between sessions.
snapshot() {
  (cd "$WINEPREFIX/drive_c" && find . -path ./windows -prune -o -path '*/Temp' -prune -o -print | sort)
  local hive
  for hive in HKCU:user.reg HKLM:system.reg; do
    # A key is "[path] modification-time", followed by its values and a
    # "#time=" line; keys of Wine's own, the Explorer's sub-keys and the shell's
    # MUI cache are left out whole.
    tr -d '\r' <"$WINEPREFIX/${hive#*:}" | awk -v hive="${hive%%:*}" '
      /^\[/ {
        key = $0
        sub(/^\[/, "", key)
        sub(/\] [0-9]+$/, "", key)
        gsub(/\\\\/, "\\", key)
        lower = tolower(key)
        keep = lower ~ /^software(\\|$)/ && lower !~ /\\wine(\\|$)/ && lower !~ /\\explorer\\/ &&
               lower !~ /muicache/
        if (keep) print "[" hive "\\" key "]"
        next
      }
      keep && !/^#/ && NF > 0 { print }'
  done
}

# `wine reg` is the 32-bit reg.exe, which sees the 32-bit view of the
# registry: every query here names the 64-bit view, where the installer
# writes on 64-bit Windows.
reg_value() {  # KEY NAME: the value's data, or fails
  entry_value "$(wine reg query "$1" /v "$2" /reg:64 2>/dev/null | tr -d '\r')" "$2"
}
entry_value() {  # LISTING NAME: the data of value NAME in `reg query` output LISTING, or fails
  local line
  line=$(grep -E "^\s+$2\s+REG_" <<<"$1") || return 1
  sed -E 's/^\s+\S+\s+REG_\S+\s+//' <<<"$line"
}
reg_default() {  # KEY: the default value's data, or fails
  local line
  line=$(wine reg query "$1" /ve /reg:64 2>/dev/null | tr -d '\r' | grep -E "^\s+\(Default\)\s+REG_") || return 1
  sed -E 's/^\s+\S+\s+REG_\S+\s*//' <<<"$line"
}
key_exists() { wine reg query "$1" /reg:"${2:-64}" >/dev/null 2>&1; }  # KEY [32|64]
# After the session: whether snapshot text $1 holds key $2 (or a key under it).
key_in_snapshot() { grep -qixF -e "[$2]" <<<"$1" || grep -qiF -e "[$2\\" <<<"$1"; }
# The values of key $2 in snapshot text $1.
values_in_snapshot() {
  # (Through the environment: awk -v would take the backslashes as escapes.)
  KEY="[$2]" awk '/^\[/ { here = tolower($0) == tolower(ENVIRON["KEY"]); next } here' <<<"$1"
}

# The Windows process ids of the running quillfold.exe, as winedbg lists
# them (hexadecimal). (Wine's taskkill does not find a 64-bit MinGW program
# by its name, and its tasklist lists nothing; by id it does.)
window_pids() {
  winedbg --command "info process" 2>/dev/null | tr -d '\r' |
    sed -nE "s/^[ =]*([0-9a-f]+) +[0-9]+ +(\\\\_ )*'quillfold\.exe'\$/\1/p"
}
# close_window [/f]: asks each quillfold.exe to close, as its close box would
# (with /f, ends it).
close_window() {
  local pid
  for pid in $(window_pids); do wine taskkill "$@" /pid $((16#$pid)) >/dev/null 2>&1 || true; done
}
# Waits until no quillfold.exe runs, at most $1 seconds.
window_ended() {
  local tries=$(($1 * 2))
  while [[ -n $(window_pids) ]]; do
    ((tries-- > 0)) || return 1
    sleep 0.5
  done
}

# A few ROMs: one PRG and one CHR bank, four PRG banks, 256 KB of PRG.
make_roms() {
  mkdir -p "$1"
  { printf 'NES\x1a\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'; (seq 1 6000 || true) | head -c 24576; } > "$1/small.nes"
  { printf 'NES\x1a\x04\x00\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00'; (seq 7 30000 || true) | head -c 65536; } > "$1/banks.nes"
  { printf 'NES\x1a\x10\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00'; (seq 3 99999 || true) | head -c 262144; } > "$1/big.nes"
}

# run_mode MODE HIVE: installs, checks, packs, uninstalls, checks, in one
# session; the prefix is then compared with $before, and $before becomes
# what it holds now.
run_mode() {
  local mode=$1 hive=$2
  local args=(/S)
  [[ $mode == all-users ]] && args+=(/AllUsers)
  echo "-- $mode: silent install (${args[*]})"
  wine_session_begin
  # The installer has ended when wine returns: it starts nothing.
  wine "$setup" "${args[@]}" || fail "$mode: the installer exited with status $?"

  local uninstall_key="$hive\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Quillfold"
  local instdir_w instdir
  # The entry's values, read once.
  local entry
  entry=$(wine reg query "$uninstall_key" /reg:64 2>/dev/null | tr -d '\r') || true
  instdir_w=$(entry_value "$entry" InstallLocation) || { fail "$mode: no uninstall entry"; wine_session_end; return; }
  instdir=$(winepath -u "$instdir_w")
  case $mode in
    current-user) [[ $instdir_w == *'\AppData\Local\Programs\Quillfold' ]] || fail "$mode: installed in $instdir_w" ;;
    all-users) [[ $instdir_w == 'C:\Program Files\Quillfold' ]] || fail "$mode: installed in $instdir_w" ;;
  esac
  local listed
  listed=$(ls "$instdir" | sort | tr '\n' ' ')
  [[ $listed == "LICENSE.txt apack.exe quillfold-cli.exe quillfold.exe readme.txt uninstall.exe " ]] ||
    fail "$mode: $instdir_w holds: $listed"
  # 64-bit Windows: the 64-bit programs.
  for program in quillfold quillfold-cli apack; do
    cmp -s "$instdir/$program.exe" "build-win64/bin/$program.exe" || fail "$mode: $program.exe is not the 64-bit build's"
  done
  tr -d '\r' <"$instdir/readme.txt" | grep -qF "setup.exe installed these programs" ||
    fail "$mode: the installed readme.txt is not the installed one"
  ! grep -qF "This zip" "$instdir/readme.txt" || fail "$mode: the installed readme.txt speaks of a zip"
  ok "$mode: the 64-bit programs and the installed readme in $instdir_w"

  # The entry under installed programs.
  [[ $(entry_value "$entry" DisplayVersion) == "$version" ]] || fail "$mode: DisplayVersion"
  [[ $(entry_value "$entry" Publisher) == "The Quillfold developers" ]] || fail "$mode: Publisher"
  [[ $(entry_value "$entry" DisplayName) == "Quillfold $version" ]] || fail "$mode: DisplayName"
  [[ $(entry_value "$entry" UninstallString) == "\"$instdir_w\\uninstall.exe\"" ]] || fail "$mode: UninstallString"
  [[ $(entry_value "$entry" QuietUninstallString) == "\"$instdir_w\\uninstall.exe\" /S" ]] ||
    fail "$mode: QuietUninstallString"
  ok "$mode: installed programs list Quillfold $version by The Quillfold developers, with its uninstaller"
  # The machine's entry in the 64-bit view, not in the 32-bit one, where the
  # 32-bit installer writes unless told.
  if [[ $mode == all-users ]] && key_exists "$uninstall_key" 32; then
    fail "$mode: the entry is (also) in the 32-bit registry view"
  fi

  # Shortcuts: the Start menu (the user's or everyone's), and the user's "Send to".
  local start_menu sendto_w sendto
  if [[ $mode == all-users ]]; then
    start_menu="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quillfold.lnk"
  else
    start_menu="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Quillfold.lnk"
  fi
  [[ -f $start_menu ]] || fail "$mode: no Start menu shortcut at $start_menu"
  sendto_w=$(entry_value "$entry" QuillfoldSendToLink) || fail "$mode: the Send to shortcut is not recorded"
  sendto=$(winepath -u "$sendto_w")
  [[ -f $sendto && $sendto == */SendTo/Quillfold.lnk ]] || fail "$mode: no Send to shortcut at $sendto_w"
  ok "$mode: shortcuts in the Start menu and Send to"

  # "Open with" for .nes, the default program kept.
  local classes="$hive\\Software\\Classes"
  [[ $(reg_default "$classes\\Quillfold.nes\\shell\\open\\command") == "\"$instdir_w\\quillfold.exe\" \"%1\"" ]] ||
    fail "$mode: no open command for Quillfold.nes"
  reg_value "$classes\\.nes\\OpenWithProgids" Quillfold.nes >/dev/null || fail "$mode: .nes does not list Quillfold.nes"
  key_exists "$classes\\Applications\\quillfold.exe\\SupportedTypes" || fail "$mode: no Applications entry"
  [[ $(reg_default "$classes\\Applications\\quillfold.exe\\shell\\open\\command") == "\"$instdir_w\\quillfold.exe\" \"%1\"" ]] ||
    fail "$mode: no open command for the Applications entry"
  # Both verbs take a selection of any size to the program.
  for key in "$classes\\Quillfold.nes\\shell\\open" "$classes\\Applications\\quillfold.exe\\shell\\open"; do
    [[ $(reg_value "$key" MultiSelectModel) == Player ]] || fail "$mode: $key has no MultiSelectModel Player"
  done
  [[ $(reg_default 'HKCU\Software\Classes\.nes') == Other.nes ]] || fail "$mode: the default program of .nes changed"
  ok "$mode: Open with Quillfold for .nes (any number of files at once), the default program still Other.nes"

  # The installed quillfold-cli.exe and the Linux build pack the same bytes.
  local roms=$scratch/$mode
  make_roms "$roms/windows"
  make_roms "$roms/linux"
  (cd "$roms/windows" && wine "$instdir/quillfold-cli.exe" small.nes banks.nes > ../windows.txt 2>&1) ||
    fail "$mode: quillfold-cli.exe exited with status $?"
  (cd "$roms/windows" && wine "$instdir/quillfold-cli.exe" --trim big.nes >> ../windows.txt 2>&1) ||
    fail "$mode: quillfold-cli.exe --trim exited with status $?"
  "$native_cli" "$roms/linux/small.nes" "$roms/linux/banks.nes" > "$roms/linux.txt" 2>&1
  "$native_cli" --trim "$roms/linux/big.nes" >> "$roms/linux.txt" 2>&1
  for rom in small banks big; do
    if [[ -f $roms/windows/${rom}_k.nes ]] && cmp -s "$roms/windows/${rom}_k.nes" "$roms/linux/${rom}_k.nes"; then
      ok "$mode: ${rom}_k.nes from the installed quillfold-cli.exe is the Linux build's, byte for byte"
    else
      fail "$mode: ${rom}_k.nes differs from the Linux build's:"; cat "$roms/windows.txt" >&2
    fi
  done

  # Sending a ROM to Quillfold opens the window with it, which packs it (the
  # wait is long: on two busy cores Wine may take a minute to show a window).
  # The wait ends when the packed ROM is there with the Linux build's bytes;
  # then the window is asked to close, as its close box would.
  mkdir -p "$roms/sent"
  cp "$roms/linux/small.nes" "$roms/sent/"
  local sent_w
  sent_w=$(winepath -w "$roms/sent/small.nes")
  wine start "$sendto_w" "$sent_w" >/dev/null 2>&1
  local waited=0
  until cmp -s "$roms/sent/small_k.nes" "$roms/linux/small_k.nes"; do
    ((waited++ < 1800)) || break
    sleep 0.1
  done
  close_window
  if ! window_ended 30; then
    fail "$mode: the window sent a ROM did not close within 30 s of being asked"
    close_window /f
    window_ended 30 || fail "$mode: the window sent a ROM could not be ended"
  fi
  if cmp -s "$roms/sent/small_k.nes" "$roms/linux/small_k.nes"; then
    ok "$mode: a ROM sent to Quillfold is packed by the window, as the Linux build packs it"
  elif [[ ! -e $roms/sent/small_k.nes ]]; then
    fail "$mode: the ROM sent to Quillfold was not packed within 180 s"
  else
    fail "$mode: the ROM sent to Quillfold was not packed as the Linux build packs it"
  fi

  if [[ $mode == all-users ]]; then
    # Installing again over it changes nothing the uninstaller goes by.
    wine "$setup" "${args[@]}" || fail "$mode: installing again exited with status $?"
    # A file of the user's own in the program's folder stays, and so does the folder.
    echo mine > "$instdir/mine.txt"
  fi

  echo "-- $mode: silent uninstall"
  # The uninstaller copies itself to the temporary folder and runs from
  # there; the end of the session waits for that copy too.
  wine "$instdir/uninstall.exe" /S || fail "$mode: the uninstaller exited with status $?"
  wine_session_end
  if [[ $mode == all-users ]]; then
    [[ $(ls "$instdir" 2>/dev/null) == mine.txt ]] || fail "$mode: the user's own file went, or more stayed"
    ok "$mode: the user's own file in $instdir_w stays"
    rm -f "$instdir/mine.txt"
    rmdir "$instdir"
  fi
  local after
  after=$(snapshot)
  [[ ! -e $instdir ]] || fail "$mode: $instdir_w is still there: $(ls "$instdir")"
  [[ ! -e $start_menu ]] || fail "$mode: the Start menu shortcut is still there"
  [[ ! -e $sendto ]] || fail "$mode: the Send to shortcut is still there"
  # The uninstaller's copy of itself in the temporary folder: gone with its folder.
  local copies
  copies=$(find "$WINEPREFIX/drive_c/users" -path '*/Temp/~nsu*' -prune -print 2>/dev/null)
  [[ -z $copies ]] || fail "$mode: the uninstaller left $copies"
  for key in "$uninstall_key" "$classes\\Quillfold.nes" "$classes\\Applications\\quillfold.exe" \
             "$classes\\.nes\\OpenWithProgids"; do
    ! key_in_snapshot "$after" "$key" || fail "$mode: $key is still there"
  done
  values_in_snapshot "$after" 'HKCU\Software\Classes\.nes' | grep -qxF '@="Other.nes"' ||
    fail "$mode: the default program of .nes went"
  if [[ $after == "$before" ]]; then
    ok "$mode: every file, shortcut and key it added is gone, and nothing else"
  else
    fail "$mode: the prefix differs from before the install:"
    diff <(echo "$before") <(echo "$after") >&2 || true
  fi
  before=$after
}

# A program the user already opens .nes files with: it must stay the default.
wine_session_begin
wine reg add 'HKCU\Software\Classes\.nes' /ve /d Other.nes /f >/dev/null
wine_session_end
before=$(snapshot)
run_mode current-user HKCU
run_mode all-users HKLM
((failed == 0)) || exit 1
echo "installer: all checks passed"
