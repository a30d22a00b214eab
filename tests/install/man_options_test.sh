#!/usr/bin/env bash
# Checks that each manual page names every option its program accepts: the
# options are read from the program's --help (the daemon prints its option
# table there), each must appear in the page's SYNOPSIS and in its OPTIONS
# section. Usage: man_options_test.sh PROGRAM PAGE [PROGRAM PAGE]...
set -euo pipefail
[ $(($# % 2)) -eq 0 ] && [ $# -gt 0 ] || { echo "usage: $0 PROGRAM PAGE..." >&2; exit 2; }
tmp=$(mktemp -d "${TMPDIR:-/tmp}/plotq-manopt.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail=0

# The options of a --help text: the leading option words of its indented
# lines ("  -h, --help  ..." or "  --port N  ..."), and those named as
# "(also -h)" in a description.
help_options() {
  awk '
    /^[ \t]+-/ {
      line = $0
      sub(/^[ \t]+/, "", line)
      while (match(line, /^--?[A-Za-z0-9][-A-Za-z0-9]*/)) {
        print substr(line, 1, RLENGTH)
        line = substr(line, RLENGTH + 1)
        if (line ~ /^, -/) line = substr(line, 3); else break
      }
    }
    { rest = $0
      while (match(rest, /\(also --?[A-Za-z0-9][-A-Za-z0-9]*\)/)) {
        print substr(rest, RSTART + 6, RLENGTH - 7)
        rest = substr(rest, RSTART + RLENGTH)
      }
    }' | LC_ALL=C sort -u
}

# The text of one section of a page source (.SH NAME up to the next .SH),
# with roff's escaped hyphens and font changes undone.
section() { # page name
  awk -v want="$2" '
    /^\.SH/ { name = $0; sub(/^\.SH[ \t]+/, "", name); gsub(/"/, "", name); on = (name == want); next }
    on { print }' "$1" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\f(..//g' -e 's/\\\[[^]]*\]//g'
}

while [ $# -gt 0 ]; do
  program=$1 page=$2
  shift 2
  name=$(basename "$program")
  text=$(timeout 20 "$program" --help </dev/null 2>&1) || { echo "FAIL: $name --help: $text"; fail=1; continue; }
  options=$(help_options <<<"$text")
  [ -n "$options" ] || { echo "FAIL: $name --help lists no options"; fail=1; continue; }
  section "$page" SYNOPSIS >"$tmp/synopsis"
  section "$page" OPTIONS >"$tmp/options"
  [ -s "$tmp/synopsis" ] && [ -s "$tmp/options" ] || { echo "FAIL: $page has no SYNOPSIS or OPTIONS"; fail=1; continue; }
  count=0
  for option in $options; do
    count=$((count + 1))
    pattern="(^|[^-A-Za-z0-9])${option}([^-A-Za-z0-9]|\$)"
    for part in synopsis options; do
      grep -qE -- "$pattern" "$tmp/$part" || { echo "FAIL: $(basename "$page") lacks $option in its ${part^^}"; fail=1; }
    done
  done
  echo "man options: $(basename "$page"): $count options of $name"
done
exit $fail
