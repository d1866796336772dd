#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64: quillfold.exe,
# quillfold-cli.exe and apack.exe, statically linked, so each folder runs as
# it is on Windows. The 32-bit programs (the "windows" CMake preset) go to
# build-win/bin, the 64-bit ones (the "windows64" preset) to build-win64/bin.
#   --32, --64   which of the two to build (both may be given; with neither,
#                the 32-bit programs)
#   --zip        also pack the programs of each one built, a short readme
#                and the licence into build-win/quillfold-VERSION-win32.zip
#                and build-win64/quillfold-VERSION-win64.zip (the portable
#                copies)
#   --installer  also make build-win/quillfold-VERSION-setup.exe with NSIS
#                (packaging/windows/quillfold.nsi): one setup for both, so it
#                builds both
#   --tests      also build the tests (GoogleTest from /usr/src/googletest)
# VERSION is the project's version in CMakeLists.txt. Other arguments go to
# cmake's configure step (of each build).
set -euo pipefail
cd "$(dirname "$0")/.."
make_zip=0 make_installer=0 want32=0 want64=0
targets=(--target quillfold quillfold-cli apack)
configure=()
for arg in "$@"; do
  case "$arg" in
    --32) want32=1 ;;
    --64) want64=1 ;;
    --zip) make_zip=1 ;;
    --installer) make_installer=1 want32=1 want64=1 ;;
    --tests) targets=() ;;
    *) configure+=("$arg") ;;
  esac
done
((want32 || want64)) || want32=1

# build PRESET: configures and builds one of the two trees.
build() {
  cmake --preset "$1" "${configure[@]}" >/dev/null
  cmake --build --preset "$1" --parallel "$(nproc)" "${targets[@]}"
}
builds=()
((want32)) && builds+=(windows:build-win:win32)
((want64)) && builds+=(windows64:build-win64:win64)
for entry in "${builds[@]}"; do build "${entry%%:*}"; done

first=${builds[0]#*:}
first=${first%%:*}
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$first/CMakeCache.txt")
[[ -n $version ]] || { echo "build-windows: no project version in $first/CMakeCache.txt" >&2; exit 1; }

# readme KIND BITS: packaging/windows/readme.txt as a Windows text file, for
# KIND "portable" (a zip of the BITS-bit programs) or "installed": the lines
# of its [portable] and [installed] parts go only into that kind's copy.
readme() {
  awk -v kind="$1" '
    /^\[(portable|installed)\]$/ { part = substr($0, 2, length($0) - 2); next }
    /^\[end\]$/ { part = ""; next }
    part == "" || part == kind' packaging/windows/readme.txt |
    sed "s/@VERSION@/$version/g; s/@BITS@/$2/g; s/\$/\r/"
}

made=() programs=()
for entry in "${builds[@]}"; do
  tree=${entry#*:}
  tree=${tree%%:*}
  arch=${entry##*:}
  programs+=("$tree/bin/quillfold.exe" "$tree/bin/quillfold-cli.exe" "$tree/bin/apack.exe")
  ((make_zip || make_installer)) || continue
  docs=$tree/docs
  mkdir -p "$docs"
  sed 's/$/\r/' LICENSE > "$docs/LICENSE.txt"
  if ((make_zip)); then
    readme portable "${arch#win}" > "$docs/readme.txt"
    zip_file=$tree/quillfold-$version-$arch.zip
    rm -f "$zip_file"
    zip -q -j "$zip_file" "$tree/bin/quillfold.exe" "$tree/bin/quillfold-cli.exe" "$tree/bin/apack.exe" \
      "$docs/readme.txt" "$docs/LICENSE.txt"
    made+=("$zip_file")
  fi
done
if ((make_installer)); then
  command -v makensis >/dev/null || { echo "build-windows: makensis is missing (scripts/install-deps.sh installs nsis)" >&2; exit 1; }
  docs=build-win/docs/installed
  mkdir -p "$docs"
  readme installed "" > "$docs/readme.txt"
  sed 's/$/\r/' LICENSE > "$docs/LICENSE.txt"
  setup=build-win/quillfold-$version-setup.exe
  rm -f "$setup"
  # makensis's whole account of what it compiled goes to build-win/setup.log
  # (the installer suite reads it); its warnings are shown here too.
  log=build-win/setup.log
  if ! makensis -V4 -DVERSION="$version" -DBIN="$PWD/build-win/bin" -DBIN64="$PWD/build-win64/bin" \
         -DDOCS="$PWD/$docs" -DOUTFILE="$PWD/$setup" packaging/windows/quillfold.nsi >"$log" 2>&1; then
    cat "$log" >&2
    echo "build-windows: makensis failed (its log: $log)" >&2
    exit 1
  fi
  sed -n '/^[0-9]* warnings*:$/,$p' "$log" >&2
  made+=("$setup")
fi
echo "build-windows: ${programs[*]}${made[*]:+ ${made[*]}}"
