#!/usr/bin/env bash
# Configures and builds the native tree in build/ (extra arguments go to cmake).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QUILLFOLD_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build" --parallel
