#!/usr/bin/env bash
# Installs what is missing, builds, then packs the ROMs given as arguments with
# quillfold-cli (options such as --trim pass through). With no arguments it
# opens the window when a display is available. Paths are taken from the
# folder the script is run from, as with any command.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
if [[ $# -gt 0 ]]; then
  exec "$root/build/bin/quillfold-cli" "$@"
fi
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x "$root/build/bin/quillfold" ]]; then
  exec "$root/build/bin/quillfold"
fi
"$root/build/bin/quillfold-cli" --help
