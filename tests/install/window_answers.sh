#!/usr/bin/env bash
# quillfold --help and --version answer on standard output, status 0, with no
# display to open a window on (QT_QPA_PLATFORM=xcb would fail without one).
set -euo pipefail
window=$1 version=$2
run() { env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb "$window" "$@"; }
for option in --help -h; do
  out=$(run "$option") || { echo "quillfold $option: status $?" >&2; exit 1; }
  [[ $out == "Usage: quillfold "* ]] || { echo "quillfold $option printed: $out" >&2; exit 1; }
done
for option in --version -V; do
  out=$(run "$option") || { echo "quillfold $option: status $?" >&2; exit 1; }
  [[ $out == "quillfold $version" ]] || { echo "quillfold $option printed: $out" >&2; exit 1; }
done
# Without those, the window needs its display: with none set, and with one
# that cannot be opened, it says so in one line and ends with status 1 (no
# abort, no core file).
ulimit -c 0
display_case() {
  local what=$1 status=0 said lines
  shift
  said=$("$@" 2>&1 >/dev/null) || status=$?
  lines=$(printf '%s\n' "$said" | wc -l)
  if ((status != 1)) || ((lines != 1)) || [[ $said != "quillfold: no display was found ("*")" ]]; then
    echo "quillfold with $what: status $status, said: $said" >&2
    exit 1
  fi
  echo "window with $what: $said"
}
display_case "no display" run
display_case "a display that is not there" env -u WAYLAND_DISPLAY DISPLAY=:4093 QT_QPA_PLATFORM=xcb "$window"
display_case "no display and a ROM named" run "$window"
echo "window: --help and --version answered without a display"
