#!/usr/bin/env bash
# Runs the bash completion of quillfold-cli and apack as bash does (COMP_WORDS,
# COMP_CWORD, then the function `complete` names) in a folder of ROMs and
# other files, and checks what each offers.
# The options offered for "-" are those each program's --help lists, both ways.
#   completion.sh COMPLETIONS_DIR QUILLFOLD_CLI APACK
set -euo pipefail
absolute() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
completions=$(cd "$1" && pwd) cli=$(absolute "$2") apack=$(absolute "$3")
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

# The options a text names (as the man page test reads them).
options_in() { grep -oE -- '(^|[^[:alnum:]_-])(--[[:alpha:]][[:alnum:]-]*|-[[:alpha:]]+)' | sed -E 's/^[^-]+//' | sort -u; }
for pair in "quillfold-cli=$cli" "apack=$apack"; do
  file=${pair%%=*} program=${pair#*=}
  offered=$(offers "$file" "$program" - | tr ' ' '\n' | grep -vx -- -- | sort -u)
  listed=$("$program" --help | options_in)
  if [[ $offered == "$listed" ]]; then
    echo "ok   $file offers the options its --help lists: $(echo $offered)"
  else
    echo "FAIL $file offers: $(echo $offered); --help lists: $(echo $listed)" >&2
    failed=1
  fi
done

check "--time-limit" quillfold-cli "$cli" --ti
check "--no-verify" quillfold-cli "$cli" --trim --no
check "-- --apack --files-from --force --help --jobs --json --no-verify --output-dir --quiet --time-limit --trim --unpack --verify --version" quillfold-cli "$cli" --
check "-- --apack --files-from --force --help --jobs --json --no-verify --output-dir --quiet --time-limit --trim --unpack --verify --version -V -f -h -j -o -q" quillfold-cli "$cli" -
# ROMs (any case), .zip files and folders; not other files.
check "-odd.nes GAME2.NES game.nes pack.zip roms.d sub" quillfold-cli "$cli" ""
check "game.nes" quillfold-cli "$cli" -j4 g
check "roms.d" quillfold-cli "$cli" --unpack r
# --unpack takes packed ROMs (.nes files) and folders, no archives; a
# --unpack after -- is a file name.
check "-odd.nes GAME2.NES game.nes roms.d sub" quillfold-cli "$cli" --unpack ""
check "-odd.nes GAME2.NES game.nes roms.d sub" quillfold-cli "$cli" -f --unpack -q ""
check "-odd.nes GAME2.NES game.nes pack.zip roms.d sub" quillfold-cli "$cli" -- --unpack ""
# After --, a word beginning with - is a file.
check "-odd.nes" quillfold-cli "$cli" -- -o
# The values of options: a compressor is any file, a number is not completed.
check "notes.txt" quillfold-cli "$cli" --apack no
check "roms.d" quillfold-cli "$cli" -o r
# An output folder is a folder: no files offered, joined to its option or not.
check "roms.d sub" quillfold-cli "$cli" -o ""
check "roms.d sub" quillfold-cli "$cli" --output-dir ""
check "roms.d sub" quillfold-cli "$cli" --output-dir = ""
check "notes.txt" quillfold-cli "$cli" --files-from = no
check "notes.txt" quillfold-cli "$cli" --files-from no
check "" quillfold-cli "$cli" -j ""
check "" quillfold-cli "$cli" --time-limit ""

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
