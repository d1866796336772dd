#!/usr/bin/env bash
# Cross-builds the 32-bit Windows programs with MinGW-w64 (the "windows" CMake
# preset) into build-win/bin: quillfold.exe, quillfold-cli.exe and apack.exe,
# statically linked, so the folder runs as it is on Windows.
#   --zip        also pack the three programs, a short readme and the licence
#                into build-win/quillfold-VERSION-win32.zip (the portable copy)
#   --installer  also make build-win/quillfold-VERSION-setup.exe with NSIS
#                (packaging/windows/quillfold.nsi) from the same programs
#   --tests      also build the tests (GoogleTest from /usr/src/googletest)
# VERSION is the project's version in CMakeLists.txt. Other arguments go to
# cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
make_zip=0 make_installer=0
targets=(--target quillfold quillfold-cli apack)
configure=()
for arg in "$@"; do
  case "$arg" in
    --zip) make_zip=1 ;;
    --installer) make_installer=1 ;;
    --tests) targets=() ;;
    *) configure+=("$arg") ;;
  esac
done
cmake --preset windows "${configure[@]}" >/dev/null
cmake --build --preset windows --parallel "$(nproc)" "${targets[@]}"
programs=(build-win/bin/quillfold.exe build-win/bin/quillfold-cli.exe build-win/bin/apack.exe)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build-win/CMakeCache.txt)
[[ -n $version ]] || { echo "build-windows: no project version in build-win/CMakeCache.txt" >&2; exit 1; }

# The readme and the licence as Windows text files, for the zip and the installer.
docs=build-win/docs
if ((make_zip || make_installer)); then
  mkdir -p "$docs"
  sed "s/@VERSION@/$version/g; s/\$/\r/" packaging/windows/readme.txt > "$docs/readme.txt"
  sed 's/$/\r/' LICENSE > "$docs/LICENSE.txt"
fi
made=()
if ((make_zip)); then
  zip_file=build-win/quillfold-$version-win32.zip
  rm -f "$zip_file"
  zip -q -j "$zip_file" "${programs[@]}" "$docs/readme.txt" "$docs/LICENSE.txt"
  made+=("$zip_file")
fi
if ((make_installer)); then
  command -v makensis >/dev/null || { echo "build-windows: makensis is missing (scripts/install-deps.sh installs nsis)" >&2; exit 1; }
  setup=build-win/quillfold-$version-setup.exe
  rm -f "$setup"
  makensis -V2 -DVERSION="$version" -DBIN="$PWD/build-win/bin" -DDOCS="$PWD/$docs" -DOUTFILE="$PWD/$setup" \
    packaging/windows/quillfold.nsi
  made+=("$setup")
fi
echo "build-windows: ${programs[*]}${made[*]:+ ${made[*]}}"
