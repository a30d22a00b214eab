#!/usr/bin/env bash
# Configures what the run command builds (Release, no tests, no benchmarks,
# and without libsystemd, which the build must not need) for a prefix in a
# temporary folder, installs it there and runs the installed programs with
# no settings in the environment.
# Usage: install_test.sh SOURCE_DIR CMAKE VERSION
set -euo pipefail
src=$1
cmake=$2
version=$3
tmp=$(mktemp -d "${TMPDIR:-/tmp}/plotq-inst.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/p
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

"$cmake" -S "$src" -B "$tmp/b" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVK_TESTS=OFF -DVK_BENCH=OFF \
  -DVK_LIBSYSTEMD=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >"$tmp/configure.log" 2>&1 || {
  cat "$tmp/configure.log"
  fail "configure"
}
jobs=$(($(nproc) / 2))
[ $jobs -ge 2 ] || jobs=2
[ $jobs -le 8 ] || jobs=8
"$cmake" --build "$tmp/b" -j $jobs >"$tmp/build.log" 2>&1 || {
  tail -50 "$tmp/build.log"
  fail "build"
}
# The source and build folders' own names are left out: a checkout path may
# hold any of these words.
ninja_text=$(<"$tmp/b/build.ninja")
ninja_text=${ninja_text//"$src"/}
ninja_text=${ninja_text//"$tmp"/}
if grep -qiE 'gtest|gmock|benchmark|libsystemd' <<<"$ninja_text"; then
  fail "the programs' build uses a test or benchmark library or libsystemd"
fi
"$cmake" --install "$tmp/b" >"$tmp/install.log" 2>&1 || {
  cat "$tmp/install.log"
  fail "install"
}

# Exactly these files, nothing else.
expected="bin/plotq
bin/pqhelpc
bin/qadmin
etc/logrotate.d/virader
etc/plotq/vksy_env.dat
lib/systemd/system/virader.service
sbin/virader
share/bash-completion/completions/plotq
share/bash-completion/completions/qadmin
share/bash-completion/completions/virader
share/doc/plotq/HTTP.md.gz
share/doc/plotq/changelog.gz
share/doc/plotq/copyright
share/lintian/overrides/plotq
share/man/man1/plotq.1.gz
share/man/man1/pqhelpc.1.gz
share/man/man1/qadmin.1.gz
share/man/man8/virader.8.gz
share/plotq/pqhelp.hlp
share/plotq/qadmin-json.schema.json"
actual=$(cd "$prefix" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "installed files differ:
$(diff <(echo "$expected") <(echo "$actual"))"

# The environment file sets nothing (the defaults serve) and shows the
# installed files; the unit names the installed daemon.
env_file=$prefix/etc/plotq/vksy_env.dat
grep -qx "#VKSY_HELP_QADMIN=$prefix/share/plotq/pqhelp.hlp" "$env_file" || fail "environment file: help library"
grep -qx "#VKSY_PLOT_DAEMON=$prefix/sbin/virader" "$env_file" || fail "environment file: daemon program"
if grep -vE '^(#|$)' "$env_file"; then fail "environment file: the settings above are not commented out"; fi
unit=$prefix/lib/systemd/system/virader.service
grep -q "^ExecStart=$prefix/sbin/virader " "$unit" || fail "unit: ExecStart"
# The unit as systemd reads it (its manual page from the prefix).
if command -v systemd-analyze >/dev/null; then
  MANPATH=$prefix/share/man systemd-analyze verify "$unit" || fail "systemd-analyze verify"
fi

# The Release build is hardened: PIE, relocations read-only and bound at
# start, stack protector, fortified libc calls.
for program in bin/qadmin bin/pqhelpc sbin/virader; do
  dynamic=$(readelf -d "$prefix/$program")
  grep -q 'Flags: NOW PIE' <<<"$dynamic" || fail "$program: not PIE with BIND_NOW"
  readelf -lW "$prefix/$program" | grep -q GNU_RELRO || fail "$program: no RELRO"
  symbols=$(readelf -sW --dyn-syms "$prefix/$program")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program: no stack protector"
  grep -qE '__[a-z_]+_chk@' <<<"$symbols" || fail "$program: no fortified calls"
done

# The installed programs, with nothing but a home and a path of their own.
mkdir -p "$tmp/home" "$tmp/work"
cd "$tmp/work"
run() { env -i HOME="$tmp/home" PATH=/usr/bin:/bin "$@"; }
# qadmin's options are read before it connects anywhere; a network namespace
# of its own keeps it off this machine's network all the same where one can
# be had.
isolate=()
if unshare -rn true 2>/dev/null; then isolate=(unshare -rn); fi
out=$(run "${isolate[@]}" "$prefix/bin/qadmin" --version) || fail "qadmin --version"
[ "$out" = "qadmin $version (Plot Queue Manager V13.0)" ] || fail "qadmin --version prints: $out"
out=$(run "${isolate[@]}" "$prefix/bin/qadmin" --help) || fail "qadmin --help"
[[ "$out" == "Usage: qadmin "* ]] || fail "qadmin --help prints: $out"
out=$(run "${isolate[@]}" "$prefix/bin/plotq" --version) || fail "plotq --version"
[[ "$out" == "plotq "[0-9]* ]] || fail "plotq --version prints: $out"
out=$(run "${isolate[@]}" "$prefix/bin/plotq" --help) || fail "plotq --help"
[[ "$out" == "Usage: plotq "* ]] || fail "plotq --help prints: $out"
out=$(run "$prefix/sbin/virader" --help) || fail "virader --help"
[[ "$out" == "usage: virader "* ]] || fail "virader --help prints: $out"
[ "$(run "$prefix/sbin/virader" -h)" = "$out" ] || fail "virader -h is not --help"
out=$(run "$prefix/sbin/virader" --version) || fail "virader --version"
[[ "$out" == "virader $version ("* ]] || fail "virader --version prints: $out"
out=$(run "$prefix/bin/pqhelpc" --help) || fail "pqhelpc --help"
[[ "$out" == "usage: pqhelpc "* ]] || fail "pqhelpc --help prints: $out"
out=$(run "$prefix/bin/pqhelpc" --version) || fail "pqhelpc --version"
[[ "$out" == "pqhelpc $version ("* ]] || fail "pqhelpc --version prints: $out"
run "$prefix/bin/pqhelpc" "$src/tools/help/qadmin.help" "$tmp/work/again.hlp" || fail "pqhelpc"
cmp -s "$tmp/work/again.hlp" "$prefix/share/plotq/pqhelp.hlp" ||
  fail "the installed pqhelpc compiles another library than the installed one"

# The installed qadmin on the local node: it finds the installed daemon and
# help library through the installed environment file alone, starts the
# daemon and runs commands against it. Namespaces of its own: network (the
# machine's plot port is out of reach), pid (the daemon it starts ends with
# them) and host name (the local node resolves to loopback). Only the store
# folders are set, so that root's run stays out of /var/lib.
if unshare -rnpuf --kill-child true 2>/dev/null; then
  mkdir "$tmp/qtmp"
  node_env=(VKSY_PLOTQ_DIR="$tmp/store" VKSY_PLOT_DIR="$tmp/spool" TMPDIR="$tmp/qtmp")
  [ "$(id -u)" -ne 0 ] || node_env+=(VIRADER_UNSAFE_KEEP_ROOT=1)
  out=$(printf 'HELP BRIEF\n\n\nBRIEF\nEXIT\n' |
    run "${node_env[@]}" timeout 60 unshare -rnpuf --kill-child \
      sh -c 'ip link set lo up && hostname localhost && exec "$0"' "$prefix/bin/qadmin") ||
    fail "qadmin on the local node"
  for want in "  - Attempting Startup of Local Plot Service...  Connected." \
    "    BRIEF [queue] [NAM=name] [ID=id] [ME=n] [PR=n]" \
    "There are no queues on the plot node! (CALLED FROM PQ612) "; do
    grep -qxF -- "$want" <<<"$out" || fail "qadmin on the local node: no line '$want' in:
$out"
  done
  grep -q "listening on port 2365 (store $tmp/store, spool $tmp/spool)" "$tmp/store/virader.log" ||
    fail "the installed daemon did not serve the local node: $(cat "$tmp/store/virader.log" 2>&1)"
  [ -z "$(ls -A "$tmp/qtmp")" ] || fail "qadmin left files behind: $(ls -A "$tmp/qtmp")"
else
  echo "install: no user, pid and network namespaces here; the local node run is left out"
fi
[ -z "$(ls -A "$tmp/home")" ] || fail "the programs wrote into the home folder"
echo "install: prefix runs"
