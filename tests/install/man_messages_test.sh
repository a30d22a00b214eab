#!/usr/bin/env bash
# Checks that the DIAGNOSTICS section of qadmin's manual page lists every
# text of the console's message catalogue.
# Usage: man_messages_test.sh CATALOGUE_SOURCE PAGE
set -euo pipefail
catalogue=$1
page=$2
# The page's DIAGNOSTICS, with roff's escapes and font changes undone and
# blanks squeezed.
diagnostics=$(awk '/^\.SH/ { on = ($0 ~ /^\.SH +"?DIAGNOSTICS"?$/); next } on' "$page" |
  sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/^\.[A-Z]* *//' -e 's/"//g' | tr -s ' ')
[ -n "$diagnostics" ] || { echo "FAIL: $page has no DIAGNOSTICS"; exit 1; }
# The catalogue's texts: the quoted strings of its {"text", Kind::...} rows
# and the text of the unrecognised command.
texts=$(sed -n -e 's/^ *{"\(.*\)", Kind::.*/\1/p' -e 's/.*kNotRecognized = "\(.*\)";/\1/p' "$catalogue")
count=0
fail=0
while IFS= read -r text; do
  [ -n "$text" ] || continue
  count=$((count + 1))
  want=$(tr -s ' ' <<<"$text" | sed 's/ $//')
  grep -qF -- "$want" <<<"$diagnostics" || { echo "FAIL: $(basename "$page") DIAGNOSTICS lacks \"$text\""; fail=1; }
done <<<"$texts"
[ $count -ge 30 ] || { echo "FAIL: only $count texts read from $catalogue"; exit 1; }
[ $fail -eq 0 ] && echo "man messages: $count catalogue texts in $(basename "$page")"
exit $fail
