#!/usr/bin/env bash
# The .deb as Debian expects it: builds the package from the native build,
# runs lintian (pedantic, info tags shown; no error or warning may remain) and
# hardening-check on the programs it ships, and checks the man pages, bash
# completion, copyright and changelog it holds, and that `cmake --install`
# puts the same files in place.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$(pwd)
build=${QUILLFOLD_BUILD_DIR:-build}
for tool in lintian hardening-check man gzip dpkg-deb dpkg-parsechangelog; do
  command -v "$tool" >/dev/null || { echo "deb: $tool is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }
done
scratch=$(mktemp -d -t quillfold-deb.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

echo "-- build and package"
scripts/build.sh
(cd "$scratch" && cpack -G DEB --config "$root/$build/CPackConfig.cmake" -B "$scratch/out" >/dev/null)
debs=("$scratch"/out/quillfold_*.deb)
deb=${debs[0]}
[[ -f $deb ]] || { echo "deb: cpack made no .deb" >&2; exit 1; }
echo "$(basename "$deb")"

echo "-- lintian -I --pedantic"
# lintian says so when it runs as root; that line is not about the package.
lintian_status=0
lintian -I --pedantic --fail-on error,warning "$deb" > "$scratch/lintian.txt" 2> "$scratch/lintian.err" || lintian_status=$?
cat "$scratch/lintian.txt"
grep -v '^running with root privileges is not recommended!$' "$scratch/lintian.err" >&2 || true
if ((lintian_status != 0)) || grep -qE '^[EW]: ' "$scratch/lintian.txt"; then
  echo "deb: lintian reports errors or warnings (status $lintian_status)" >&2
  exit 1
fi
echo "lintian: no error or warning"

echo "-- hardening-check"
dpkg-deb -x "$deb" "$scratch/root"
programs=("$scratch/root/usr/bin/quillfold" "$scratch/root/usr/bin/quillfold-cli"
          "$scratch/root/usr/libexec/quillfold/apack")
hardening-check "${programs[@]}" > "$scratch/hardening.txt" || true
sed "s|$scratch/root||" "$scratch/hardening.txt"
# PIE, stack protector, RELRO and BIND_NOW must all be there.
hardening-check --quiet --nofortify --nocfprotection "${programs[@]}" ||
  { echo "deb: a shipped program lacks PIE, the stack protector, RELRO or BIND_NOW" >&2; exit 1; }
# Fortified calls show only where the compiler knows a buffer's size at the
# call; the programs' buffers are std::string and std::vector storage, whose
# size it does not know, so "only unprotected functions" is all there can be
# to see. What shows that the fortified headers were used is the flag on
# every compile.
while read -r line; do
  case $line in
    "Fortify Source functions: yes"*) ;;
    "Fortify Source functions: no, only unprotected functions found!")
      flags=$(cmake --build "$build" -- -t commands 2>/dev/null | grep -E ' -c [^ ]+\.cpp$' | grep -v -e '-D_FORTIFY_SOURCE=2' -e '/tests/' -e '/bench/' -e '/googletest' | head -3 || true)
      [[ -z $flags ]] || { echo "deb: compiled without -D_FORTIFY_SOURCE=2: $flags" >&2; exit 1; } ;;
    "Fortify Source functions:"*) echo "deb: hardening-check: $line" >&2; exit 1 ;;
  esac
done < <(sed -n 's/^ *//p' "$scratch/hardening.txt")
echo "hardening: PIE, stack protector, RELRO, BIND_NOW; every compile fortified"

echo "-- what the package holds"
check_tree() {  # PREFIX-ROOT: the man pages, completions and documents in a tree
  local top=$1 status=0 page
  for page in quillfold quillfold-cli quillfold-apack; do
    local file=$top/share/man/man1/$page.1.gz
    [[ -f $file ]] && gzip -t "$file" || { echo "deb: no gzipped $page(1) in $top" >&2; status=1; continue; }
    local warnings
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    [[ -z $warnings ]] || { echo "deb: man warns on $page(1): $warnings" >&2; status=1; }
  done
  for completion in quillfold-cli apack; do
    [[ -f $top/share/bash-completion/completions/$completion ]] ||
      { echo "deb: no bash completion for $completion in $top" >&2; status=1; }
  done
  head -1 "$top/share/doc/quillfold/copyright" |
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    { echo "deb: $top/share/doc/quillfold/copyright is not a DEP-5 file" >&2; status=1; }
  return $status
}
check_tree "$scratch/root/usr"
version=$(dpkg-deb -f "$deb" Version)
logged=$(gzip -dc "$scratch/root/usr/share/doc/quillfold/changelog.Debian.gz" | dpkg-parsechangelog -l - -S Version)
[[ $logged == "$version" ]] || { echo "deb: changelog.Debian gives $logged, the package $version" >&2; exit 1; }
[[ $(dpkg-deb -f "$deb" Description | wc -l) -gt 5 ]] || { echo "deb: no extended description" >&2; exit 1; }
echo "man pages, completions, copyright, changelog ($version): there"

echo "-- cmake --install"
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix"
[[ -x $scratch/prefix/libexec/quillfold/apack && -x $scratch/prefix/bin/quillfold-cli ]] ||
  { echo "deb: cmake --install left out a program" >&2; exit 1; }
echo "cmake --install: the same files"
