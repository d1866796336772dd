#!/usr/bin/env bash
# Each man page against its program: man renders it without a warning at 80
# columns, every option the page names is in the program's --help and every
# option --help names is in the page; quillfold-cli(1) holds every refusal
# and warning line the README lists.
#   man_pages.sh README.md PAGE=PROGRAM...
set -euo pipefail
readme=$1
shift
failed=0
fail() { echo "man pages: $*" >&2; failed=1; }

# The options a text names: --long-name, -x, and Qt's -platform style.
options_in() { grep -oE -- '(^|[^[:alnum:]_-])(--[[:alpha:]][[:alnum:]-]*|-[[:alpha:]]+)' | sed -E 's/^[^-]+//' | sort -u; }
# Rendered text as plain ASCII: groff's hyphens, minus signs and quotes.
plain() { col -bx | sed -e 's/\xe2\x80\x90/-/g; s/\xe2\x88\x92/-/g; s/\xe2\x80\x99/'"'"'/g; s/\xe2\x80\x98/'"'"'/g'; }

for pair in "$@"; do
  page=${pair%%=*} program=${pair#*=}
  name=$(basename "$page")
  warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "$name: man failed"
  [[ -z $warnings ]] || fail "$name: man warns: $warnings"
  text=$(MANWIDTH=80 man -l "$page" 2>/dev/null | plain)
  help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help) || fail "$name: $program --help failed"
  in_page=$(options_in <<<"$text") in_help=$(options_in <<<"$help")
  only_page=$(comm -23 <(echo "$in_page") <(echo "$in_help"))
  only_help=$(comm -13 <(echo "$in_page") <(echo "$in_help"))
  [[ -z $only_page ]] || fail "$name names options that $program --help does not: $(echo $only_page)"
  [[ -z $only_help ]] || fail "$program --help names options that $name does not: $(echo $only_help)"
  echo "$name: $(echo $in_page)"

  if [[ $name == quillfold-cli.1 ]]; then
    # The README's lines, in backticks, of its section on refusals and warnings.
    flat=$(tr -s ' \t\n' ' ' <<<"$text")
    count=0
    while IFS= read -r line; do
      line=${line% ...}
      count=$((count + 1))
      [[ $flat == *"$line"* ]] || fail "$name lacks the line: $line"
    done < <(perl -0777 -ne '
        /^## What is refused or warned about\n(.*?)^## /ms or die "no section on refusals\n";
        my $section = $1;
        while ($section =~ /`([^`]+)`/g) {
          (my $span = $1) =~ s/\s+/ /g;
          print "$span\n" if $span =~ /^[A-Z][a-z]+:? / ;
        }' "$readme" | sed -E 's/  +/ /g')
    ((count > 0)) || fail "found no line in the README's section on refusals"
    echo "$name: holds the README's $count refusal and warning lines"
  fi
done
exit $failed
