#!/usr/bin/env bash
# Runs the bash completion of quillfold-cli and apack as bash does (COMP_WORDS,
# COMP_CWORD, then the function `complete` names) in a folder of ROMs and
# other files, and checks what each offers.
#   completion.sh COMPLETIONS_DIR APACK
set -euo pipefail
completions=$(cd "$1" && pwd) apack=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
mkdir sub roms.d
touch game.nes GAME2.NES pack.zip notes.txt -- -odd.nes
# An apack that is not ours, as Debian's atool has one.
printf '#!/bin/sh\necho "apack version 0.39.0"\n' > other-apack
chmod +x other-apack
failed=0

# complete FILE WORD... : the words of the line, the last one being completed.
offers() {
  local file=$1
  shift
  bash -c '
    source "$1"
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    # The one function the file sets up, whatever the program on the line is called.
    function=$(complete -p | sed -nE "s/.*-F ([^ ]+).*/\1/p")
    "$function" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort
  ' completion "$completions/$file" "$@" | tr '\n' ' ' | sed 's/ $//'
}

check() {
  local want=$1 got
  shift
  got=$(offers "$@")
  if [[ $got == "$want" ]]; then
    echo "ok   ${*:2} -> $got"
  else
    echo "FAIL ${*:2} -> '$got', not '$want'" >&2
    failed=1
  fi
}

cli=quillfold-cli
check "--time-limit" $cli $cli --ti
check "--no-verify" $cli $cli --trim --no
check "-- --apack --help --jobs --no-verify --time-limit --trim --unpack --verify --version" $cli $cli --
check "-- --apack --help --jobs --no-verify --time-limit --trim --unpack --verify --version -V -h -j" $cli $cli -
# ROMs (any case), .zip files and folders; not other files.
check "-odd.nes GAME2.NES game.nes pack.zip roms.d sub" $cli $cli ""
check "game.nes" $cli $cli -j4 g
check "roms.d" $cli $cli --unpack r
# After --, a word beginning with - is a file.
check "-odd.nes" $cli $cli -- -o
# The values of options: a compressor is any file, a number is not completed.
check "notes.txt" $cli $cli --apack no
check "" $cli $cli -j ""
check "" $cli $cli --time-limit ""

# apack: its options, then any file (its operands are blocks and streams).
check "--header --help" apack "$apack" --he
check "-- --depack --header --help --max-size --version -d -h" apack "$apack" -
check "-odd.nes GAME2.NES game.nes notes.txt other-apack pack.zip roms.d sub" apack "$apack" ""
check "notes.txt" apack "$apack" -d no
check "" apack "$apack" --max-size ""
# Another program named apack gets file names only, never our options.
check "" apack "$scratch/other-apack" --he
check "notes.txt" apack "$scratch/other-apack" no
exit $failed
