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
# Without those, the window needs its display and says so.
if run 2>/dev/null; then echo "quillfold opened a window without a display" >&2; exit 1; fi
echo "window: --help and --version answered without a display"
