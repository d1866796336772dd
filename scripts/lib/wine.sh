# Wine for the test suites (sourced by scripts/test.d/*.sh).
#
#   wine_suite_begin NAME TOOL...
#                       checks that each TOOL is installed, makes $scratch
#                       (a scratch folder) and, on exit, ends whatever of Wine
#                       still runs and removes it, keeping the exit status
#   wine_prefix_start   starts making the prefix in the background: a 64-bit
#                       one, which runs the 32-bit programs and the 64-bit
#                       ones alike (as 64-bit Windows does)
#   wine_prefix_wait    waits until it is made
#   wine_display_start  a virtual X display (Xvfb) for the windows
#   wine_session_begin  starts the prefix's Wine session, held open
#   wine_session_end    lets it end, and waits until it has
#   wine_stop           ends whatever of the above still runs (for a trap)
#
# The prefix is $QUILLFOLD_WINEPREFIX when that is set (scripts/test.sh makes
# one for all its suites, so Wine boots once), else $scratch/prefix.
#
# Why a virtual desktop (one X window holding every Windows window): on a
# bare X display, with no window manager, Wine waits two seconds for one to
# take each top-level window off the screen when it is hidden or destroyed
# ("wait_for_withdrawn_state ... wait timed out"), which made every window
# test two seconds of waiting. Inside the virtual desktop Wine manages the
# windows itself and waits for nothing.
#
# Why a held session: the first Wine program of a session starts the
# wineserver and the system programs (services.exe, explorer.exe, ...), which
# keep that program's standard output and error open until the session
# ends. Under ctest, the test that happened to start them would then last
# until the last Wine program had ended (minutes, for a test of a few
# milliseconds), holding one of ctest's parallel slots all that time.
# Started here, with their output going nowhere, they stay up for the whole
# suite.

wine_prefix_start() {
  export WINEDEBUG=-all WINEARCH=win64 WINEPREFIX=${QUILLFOLD_WINEPREFIX:-$scratch/prefix}
  # Wine turns the Unix arguments and file names into UTF-16 through the locale.
  export LC_ALL=C.UTF-8
  _wine_boot_pid=
  [[ -f "$WINEPREFIX/.quillfold-booted" ]] && return
  mkdir -p "$WINEPREFIX"
  (
    # No .NET or HTML engine is needed: skip installing Mono and Gecko.
    WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$WINEPREFIX/.boot.log" 2>&1
    printf '%s\r\n' 'REGEDIT4' '' '[HKEY_CURRENT_USER\Software\Wine\Explorer]' '"Desktop"="Default"' '' \
      '[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]' '"Default"="1024x768"' >"$WINEPREFIX/.desktop.reg"
    wine regedit /S "$(winepath -w "$WINEPREFIX/.desktop.reg")" >>"$WINEPREFIX/.boot.log" 2>&1
    wineserver -w
    touch "$WINEPREFIX/.quillfold-booted"
  ) &
  _wine_boot_pid=$!
}

wine_prefix_wait() {
  if [[ -n "$_wine_boot_pid" ]]; then
    local status=0
    wait "$_wine_boot_pid" || status=$?
    _wine_boot_pid=
    if ((status != 0)) || [[ ! -f "$WINEPREFIX/.quillfold-booted" ]]; then
      echo "wine: making the prefix failed (status $status):" >&2
      cat "$WINEPREFIX/.boot.log" >&2
      return 1
    fi
  fi
}

wine_display_start() {
  local number=$scratch/.display
  rm -f "$number"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  _wine_xvfb_pid=$!
  local tries=0
  while [[ ! -s "$number" ]]; do
    kill -0 "$_wine_xvfb_pid" 2>/dev/null || { echo "wine: Xvfb did not start" >&2; return 1; }
    ((++tries < 200)) || { echo "wine: Xvfb gave no display in 20 s" >&2; return 1; }
    sleep 0.1
  done
  export DISPLAY=:$(<"$number")
}

wine_session_begin() {
  local fifo=$scratch/.session
  rm -f "$fifo"
  mkfifo "$fifo"
  # A cmd.exe waiting for a line that never comes: it ends when the one
  # writer of the fifo, a sleep, is ended. (Were the writer this shell, every
  # program started from here on would hold the fifo open too, the Wine
  # system programs among them, and the line would never end.)
  wine cmd /c "set /p line=" <"$fifo" >/dev/null 2>&1 &
  _wine_keeper_pid=$!
  sleep infinity >"$fifo" &
  _wine_writer_pid=$!
  # Returns once the session (the desktop included) is up.
  wine cmd /c exit >/dev/null 2>&1
}

wine_session_end() {
  if [[ -n "${_wine_writer_pid:-}" ]]; then
    kill "$_wine_writer_pid"
    _wine_writer_pid=
    wait "$_wine_keeper_pid" || true
  fi
  wineserver -w
}

wine_stop() {
  local killed=0
  if [[ -n "${_wine_writer_pid:-}" ]]; then
    kill "$_wine_writer_pid" 2>/dev/null
    _wine_writer_pid=
  fi
  [[ -n "${_wine_boot_pid:-}" ]] && wait "$_wine_boot_pid" 2>/dev/null
  wineserver -k >/dev/null 2>&1 || killed=$?
  [[ -n "${_wine_xvfb_pid:-}" ]] && kill "$_wine_xvfb_pid" 2>/dev/null
  # Status 1: no server was running for this prefix, the usual case.
  ((killed <= 1))
}

wine_suite_begin() {
  _wine_suite=$1
  shift
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null ||
      { echo "$_wine_suite: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
  done
  scratch=$(mktemp -d -t "quillfold-$_wine_suite.XXXXXX")
  trap _wine_suite_end EXIT
}

_wine_suite_end() {
  local status=$?
  if ! wine_stop; then
    echo "$_wine_suite: wineserver -k failed" >&2
    ((status != 0)) || status=1
  fi
  rm -rf "$scratch"
  exit "$status"
}
