#!/usr/bin/env bash
# Installs the Debian packages listed in scripts/packages/*.txt that are missing.
# A name ending in :i386 also enables that architecture. Runs apt-get as root,
# or through sudo when there is one.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

want=()
for list in "$here"/packages/*.txt; do
  while read -r name _; do
    [[ -z "$name" || "$name" == \#* ]] && continue
    want+=("$name")
  done < "$list"
done

missing=()
for name in "${want[@]}"; do
  # dpkg-query exits 1 for a package it has never heard of: that one is
  # missing too. Any other failure stops the script.
  known=0
  status=$(dpkg-query -W -f='${Status}' "$name" 2>/dev/null) || known=$?
  case $known in
    0) [[ "$status" == "install ok installed" ]] || missing+=("$name") ;;
    1) missing+=("$name") ;;
    *) echo "install-deps: dpkg-query failed for $name (status $known)" >&2; exit 1 ;;
  esac
done
if [[ ${#missing[@]} -eq 0 ]]; then
  echo "install-deps: every package is installed"
else
  as_root=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "install-deps: need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    as_root=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  foreign=$'\n'$(dpkg --print-foreign-architectures)$'\n'
  if [[ " ${missing[*]} " == *":i386 "* && "$foreign" != *$'\n'i386$'\n'* ]]; then
    "${as_root[@]}" dpkg --add-architecture i386
  fi
  echo "install-deps: installing ${missing[*]}"
  "${as_root[@]}" apt-get update -qq
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
