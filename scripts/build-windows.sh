#!/usr/bin/env bash
# Cross-builds the 32-bit Windows programs with MinGW-w64 (the "windows" CMake
# preset) into build-win/bin: quillfold.exe, quillfold-cli.exe and apack.exe,
# statically linked, so the folder runs as it is on Windows.
#   --zip    also pack the three programs into build-win/quillfold-win32.zip
#   --tests  also build the tests (GoogleTest from /usr/src/googletest)
# Other arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
make_zip=0
targets=(--target quillfold quillfold-cli apack)
configure=()
for arg in "$@"; do
  case "$arg" in
    --zip) make_zip=1 ;;
    --tests) targets=() ;;
    *) configure+=("$arg") ;;
  esac
done
cmake --preset windows "${configure[@]}" >/dev/null
cmake --build --preset windows --parallel "$(nproc)" "${targets[@]}"
programs=(build-win/bin/quillfold.exe build-win/bin/quillfold-cli.exe build-win/bin/apack.exe)
if [[ $make_zip -eq 1 ]]; then
  rm -f build-win/quillfold-win32.zip
  zip -q -j build-win/quillfold-win32.zip "${programs[@]}"
  echo "build-windows: build-win/quillfold-win32.zip"
else
  echo "build-windows: ${programs[*]}"
fi
