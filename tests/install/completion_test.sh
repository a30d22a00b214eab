#!/usr/bin/env bash
# Checks the bash completions of completions/: each offers every option the
# program's --help names, and completing a prefix gives the options it
# starts (bash-completion's helpers stood in for, so that the package need
# not be installed). Usage: completion_test.sh SOURCE_DIR BIN_DIR PROGRAM...
set -uo pipefail
src=$1
bin=$2
shift 2
fail=0

# Stand-ins for the bash-completion helpers the files call.
_init_completion() {
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
  cur=${COMP_WORDS[COMP_CWORD]}
  prev=${COMP_WORDS[COMP_CWORD - 1]}
}
_known_hosts_real() { COMPREPLY=(); }
_filedir() { COMPREPLY=(); }
_allowed_users() { COMPREPLY=(); }
_allowed_groups() { COMPREPLY=(); }
_ip_addresses() { COMPREPLY=(); }

# The completion's answer for the words given, the last being completed.
complete_words() {
  local program=$1
  shift
  COMP_WORDS=("$program" "$@")
  COMP_CWORD=$#
  COMPREPLY=()
  "_$program"
  printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
}

for program in "$@"; do
  file=$src/completions/$program
  bash -n "$file" || { echo "FAIL: $file does not parse"; fail=1; continue; }
  # shellcheck source=/dev/null
  source "$file"
  offered=$(complete_words "$program" -)
  # Every option at the start of a --help line (a blank or two in front).
  for option in $("$bin/$program" --help | grep -oE '^ {1,6}(-[a-zA-Z], )?--?[a-z][a-z-]*' |
    grep -oE -- '--?[a-z][a-z-]*'); do
    grep -qx -- "$option" <<<"$offered" || { echo "FAIL: $program: $option not offered"; fail=1; }
  done
done

# A prefix completes to the options it starts.
[ "$(complete_words qadmin --st)" = "--stop-on-error" ] || { echo "FAIL: qadmin --st"; fail=1; }
[ "$(complete_words qadmin -c br)" = "BRIEF" ] || { echo "FAIL: qadmin -c br"; fail=1; }
[ "$(complete_words virader --max-cl)" = "--max-clients
--max-clients-per-peer" ] || { echo "FAIL: virader --max-cl"; fail=1; }
[ $fail -eq 0 ] && echo "completion: $# programs"
exit $fail
