#!/usr/bin/env bash
# Installs what is missing, builds, then packs the ROMs given as arguments with
# quillfold-cli (options such as --trim pass through). With no arguments it
# opens the window when a display is available.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
if [[ $# -gt 0 ]]; then
  exec build/bin/quillfold-cli "$@"
fi
if [[ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" && -x build/bin/quillfold ]]; then
  exec build/bin/quillfold
fi
build/bin/quillfold-cli --help
