#!/usr/bin/env bash
# Checks the manual pages with whichever checkers are installed: lexgrog
# (the NAME line whatis reads), man --warnings (groff's warnings while
# formatting) and mandoc -Tlint (warnings and worse). Skipped (77) when none
# is. Usage: man_test.sh PAGE...
set -uo pipefail
checked=0
fail=0
for page in "$@"; do
  if command -v lexgrog >/dev/null; then
    checked=1
    lexgrog "$page" >/dev/null || { echo "FAIL: lexgrog cannot read the NAME section of $page"; fail=1; }
  fi
  if command -v man >/dev/null; then
    checked=1
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { echo "FAIL: man --warnings $page:"; echo "$warnings"; fail=1; }
  fi
  if command -v mandoc >/dev/null; then
    checked=1
    mandoc -Tlint -Wwarning "$page" || { echo "FAIL: mandoc -Tlint $page"; fail=1; }
  fi
done
[ $checked -eq 1 ] || { echo "no manual page checker installed"; exit 77; }
[ $fail -eq 0 ] && echo "man: $# pages clean"
exit $fail
