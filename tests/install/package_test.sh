#!/usr/bin/env bash
# Builds the Debian package as documented (prefix /usr, cpack -G DEB) in a
# temporary folder and checks it with dpkg-deb: control fields, the file
# list, the installed configuration, the programs' versions, the stripped
# programs and their -dbgsym package (whose debug information the stack
# traceback reads), and the maintainer scripts, which run against stand-in
# commands that only record what they are asked to do; then lintian.
# Skipped (77) without dpkg-deb and dpkg-shlibdeps.
# Usage: package_test.sh SOURCE_DIR CMAKE CPACK
set -euo pipefail
src=$1
cmake=$2
cpack=$3
for tool in dpkg-deb dpkg-shlibdeps dpkg readelf objcopy; do
  command -v "$tool" >/dev/null || { echo "no $tool"; exit 77; }
done
tmp=$(mktemp -d "${TMPDIR:-/tmp}/plotq-deb.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

jobs=$(($(nproc) / 2))
[ $jobs -ge 2 ] || jobs=2
[ $jobs -le 8 ] || jobs=8
"$cmake" -S "$src" -B "$tmp/b" -G Ninja -DCMAKE_INSTALL_PREFIX=/usr -DVK_TESTS=OFF -DVK_BENCH=OFF \
  >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "configure"; }
"$cmake" --build "$tmp/b" -j $jobs >"$tmp/build.log" 2>&1 || { tail -50 "$tmp/build.log"; fail "build"; }
(cd "$tmp/b" && "$cpack" -G DEB >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
debs=("$tmp"/b/plotq_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "no single package: ${debs[*]}"
deb=${debs[0]}
ddeb=${deb/plotq_/plotq-dbgsym_}
ddeb=${ddeb%.deb}.ddeb
[ -f "$ddeb" ] || fail "no debug symbols package: $(ls "$tmp/b")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = plotq ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
version=$(field Version)
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version: $version"
[ "$(field Maintainer)" = "plotq maintainers <maintainers@plotq.example.org>" ] ||
  fail "Maintainer: $(field Maintainer)"
description=$(field Description)
[[ "$description" == "plot queue manager qadmin and plot daemon virader"$'\n'* ]] || fail "Description: $description"
[[ "$description" == *"enabled and started on installation"* && "$description" == *"Neither removing nor purging"* ]] ||
  fail "Description does not say what installing, removing and purging do: $description"
depends=$(field Depends)
for dep in passwd init-system-helpers libc6 libsqlite3-0 libstdc++6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done

# Exactly these files, owned by root.
expected="./etc/logrotate.d/virader
./etc/plotq/vksy_env.dat
./usr/bin/plotq
./usr/bin/pqhelpc
./usr/bin/qadmin
./usr/lib/systemd/system/virader.service
./usr/sbin/virader
./usr/share/bash-completion/completions/plotq
./usr/share/bash-completion/completions/qadmin
./usr/share/bash-completion/completions/virader
./usr/share/doc/plotq/HTTP.md.gz
./usr/share/doc/plotq/changelog.gz
./usr/share/doc/plotq/copyright
./usr/share/lintian/overrides/plotq
./usr/share/man/man1/plotq.1.gz
./usr/share/man/man1/pqhelpc.1.gz
./usr/share/man/man1/qadmin.1.gz
./usr/share/man/man8/virader.8.gz
./usr/share/plotq/pqhelp.hlp
./usr/share/plotq/qadmin-json.schema.json"
listing=$(dpkg-deb -c "$deb")
actual=$(awk '$1 !~ /^d/ {print $6}' <<<"$listing" | LC_ALL=C sort)
[ "$actual" = "$expected" ] || fail "package files differ:
$(diff <(echo "$expected") <(echo "$actual"))"
awk '$2 != "root/root" {bad = 1} END {exit bad}' <<<"$listing" || fail "files not owned by root"

dpkg-deb -x "$deb" "$tmp/root"
grep -qx "#VKSY_HELP_QADMIN=/usr/share/plotq/pqhelp.hlp" "$tmp/root/etc/plotq/vksy_env.dat" ||
  fail "environment file: help library"
grep -qx "#VKSY_PLOT_DAEMON=/usr/sbin/virader" "$tmp/root/etc/plotq/vksy_env.dat" ||
  fail "environment file: daemon program"
head -1 "$tmp/root/usr/share/doc/plotq/copyright" |
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' || fail "copyright: not DEP-5"

# One version: the package's, every program's and the change log's.
for program in usr/bin/qadmin usr/bin/pqhelpc usr/sbin/virader; do
  out=$("$tmp/root/$program" --version) || fail "$program --version"
  [[ "$out" == "$(basename "$program") $version "* ]] || fail "$program --version prints '$out', not $version"
done
[ "$(gzip -dc "$tmp/root/usr/share/doc/plotq/changelog.gz" | head -1)" = "plotq ($version) unstable; urgency=medium" ] ||
  fail "the change log's last entry is not version $version"

# The programs are stripped and linked by build id to the debug package.
dpkg-deb -x "$ddeb" "$tmp/dbg"
[ "$(dpkg-deb -f "$ddeb" Package)" = plotq-dbgsym ] || fail "debug package name"
[ "$(dpkg-deb -f "$ddeb" Depends)" = "plotq (= $version)" ] || fail "debug package Depends"
for program in usr/bin/qadmin usr/bin/pqhelpc usr/sbin/virader; do
  sections=$(readelf -SW "$tmp/root/$program")
  if grep -qE ' \.(symtab|debug_info|comment) ' <<<"$sections"; then fail "$program is not stripped"; fi
  grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "$program has no debug link"
  id=$(readelf -n "$tmp/root/$program" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
  debug=$tmp/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  [ -n "$id" ] && [ -f "$debug" ] || fail "$program: no debug file for build id '$id'"
  readelf -SW "$debug" | grep -q ' \.debug_info ' || fail "$program: the debug file holds no debug information"
  [[ " $(dpkg-deb -f "$ddeb" Build-Ids) " == *" $id "* ]] || fail "$program: build id not in Build-Ids"
done
(cd "$tmp/dbg" && md5sum --quiet -c <(dpkg-deb -I "$ddeb" md5sums)) || fail "debug package md5sums"
(cd "$tmp/root" && md5sum --quiet -c <(dpkg-deb -I "$deb" md5sums)) || fail "package md5sums"

# The stack traceback of the installed, stripped qadmin names functions once
# the debug package is in place: in mount and network namespaces of their
# own, the debug files on a private /usr/lib/debug, qadmin connected to the
# package's daemon gets SIGSEGV at its prompt.
if [ -d /usr/lib/debug ] && unshare -mn true 2>/dev/null; then
  mkdir "$tmp/tb" "$tmp/tb/data" "$tmp/tb/log"
  unshare -mn bash -c '
    set -e
    root=$1 dbg=$2 tb=$3
    ip link set lo up
    mount -t tmpfs tmpfs /usr/lib/debug
    cp -a "$dbg/usr/lib/debug/.build-id" /usr/lib/debug/
    VIRADER_UNSAFE_KEEP_ROOT=1 "$root/usr/sbin/virader" --foreground --port 0 --listen 127.0.0.1 \
      --data-dir "$tb/data" --ready-fd 3 3>"$tb/ready" 2>"$tb/daemon.log" &
    daemon=$!
    for _ in $(seq 200); do grep -q READY "$tb/ready" && break; sleep 0.05; done
    port=$(sed -n "s/^READY //p" "$tb/ready")
    mkfifo "$tb/in"
    VKSY_TMP_DIR=$tb/log VKSY_PLOT_NODE=$(((port & 255) << 8 | port >> 8))@127.0.0.1 \
      "$root/usr/bin/qadmin" <"$tb/in" >"$tb/out" 2>&1 &
    qadmin=$!
    exec 5>"$tb/in"
    for _ in $(seq 200); do grep -q "QAD_" "$tb/out" && break; sleep 0.05; done
    kill -SEGV $qadmin
    wait $qadmin || true
    exec 5>&-
    kill $daemon
    wait $daemon || true
  ' _ "$tmp/root" "$tmp/dbg" "$tmp/tb"
  trace=$(cat "$tmp"/tb/log/qadmin*.syslog 2>/dev/null || true)
  grep -qE 'loop\\pq600 Line [0-9]+' <<<"$trace" && grep -qE 'qadmin_main\\main Line [0-9]+' <<<"$trace" ||
    fail "the stripped qadmin's traceback names no functions with the debug package:
$trace
$(cat "$tmp/tb/out")"
else
  echo "package: no /usr/lib/debug or no mount namespace here; the traceback check is left out"
fi

# The Maintainer field comes from -DVK_PACKAGE_CONTACT.
"$cmake" -S "$src" -B "$tmp/b" -DVK_PACKAGE_CONTACT="Jane Doe <jane@example.net>" >"$tmp/configure.log" 2>&1 ||
  fail "configure with a contact"
mkdir "$tmp/contact"
(cd "$tmp/b" && "$cpack" -G DEB -B "$tmp/contact" >"$tmp/cpack.log" 2>&1) || { cat "$tmp/cpack.log"; fail "cpack"; }
[ "$(dpkg-deb -f "$tmp/contact/$(basename "$deb")" Maintainer)" = "Jane Doe <jane@example.net>" ] ||
  fail "-DVK_PACKAGE_CONTACT does not set the Maintainer"
grep -q "^ExecStart=/usr/sbin/virader " "$tmp/root/usr/lib/systemd/system/virader.service" || fail "unit: ExecStart"
grep -qx "User=virader" "$tmp/root/usr/lib/systemd/system/virader.service" || fail "unit: User"

# Maintainer scripts and conffiles.
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [ "$(stat -c %a "$tmp/control/$script")" = 755 ] || fail "$script is not mode 0755"
  sh -n "$tmp/control/$script" || fail "$script: syntax"
done
[ "$(cat "$tmp/control/conffiles")" = "/etc/plotq/vksy_env.dat
/etc/logrotate.d/virader" ] || fail "conffiles: $(cat "$tmp/control/conffiles")"

# Stand-ins for every command the scripts may run: each records its name and
# arguments; getent knows the accounts listed in KNOWN; deb-systemd-helper's
# was-enabled answers WAS_ENABLED (0: yes). A command without a stand-in is
# not found (PATH holds only the stand-ins), which fails the script.
stubs=$tmp/stubs
mkdir "$stubs"
for cmd in groupadd useradd usermod mkdir chown chmod dpkg-statoverride systemctl deb-systemd-invoke rm userdel \
  groupdel; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$cmd" >"$stubs/$cmd"
done
# dpkg-statoverride --list: no override set.
printf '#!/bin/sh\necho "dpkg-statoverride $*" >>"$CALLS"\nexit 1\n' >"$stubs/dpkg-statoverride"
cat >"$stubs/deb-systemd-helper" <<'STUB'
#!/bin/sh
echo "deb-systemd-helper $*" >>"$CALLS"
case " $* " in *" was-enabled "*) exit "${WAS_ENABLED:-0}" ;; esac
STUB
cat >"$stubs/getent" <<'STUB'
#!/bin/sh
case " $KNOWN " in *" $1:$2 "*) echo "$2:x:999:"; exit 0 ;; esac
exit 2
STUB
chmod 0755 "$stubs"/*
# Where systemd runs (SYSTEMD=1) the scripts see /run/systemd/system: a
# private /run in a mount namespace of their own.
systemd_ok=0
if unshare -m sh -c 'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system' 2>/dev/null; then systemd_ok=1; fi
run_script() { # KNOWN script args...
  local known=$1 script=$2
  shift 2
  : >"$tmp/calls"
  local runner=(/bin/sh "$tmp/control/$script" "$@")
  if [ "${SYSTEMD:-0}" = 1 ]; then
    runner=("$(command -v unshare)" -m /bin/sh -c \
      "$(command -v mount) -t tmpfs tmpfs /run && /bin/mkdir -p /run/systemd/system && exec \"\$@\"" _ "${runner[@]}")
  fi
  env -i PATH="$stubs" CALLS="$tmp/calls" KNOWN="$known" WAS_ENABLED="${WAS_ENABLED:-0}" \
    "${runner[@]}" || fail "$script $*: exit status $?"
}

# A first install makes the group, the user, its memberships and the folders.
run_script "group:lp group:dialout" postinst configure ""
first="groupadd --system plotadm
useradd --system --user-group --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment plot daemon virader virader
usermod --append --groups lp virader
usermod --append --groups dialout virader"
folders="chown virader:plotadm /var/lib/virader
chmod 0750 /var/lib/virader
chown virader:plotadm /var/spool/plotq
chmod 0750 /var/spool/plotq"
calls=$(grep -v -e '^mkdir ' -e '^dpkg-statoverride ' -e '^deb-systemd-helper ' "$tmp/calls")
[ "$calls" = "$first
$folders" ] || fail "postinst on a first install:
$(cat "$tmp/calls")"
# An upgrade where everything exists makes no account again.
run_script "group:lp group:dialout group:plotadm passwd:virader" postinst configure 1.0.0
if grep -qE '^(groupadd|useradd)' "$tmp/calls"; then fail "postinst made an account again: $(cat "$tmp/calls")"; fi

# The service, as debhelper's scripts handle it: enabled unless the
# administrator disabled it, started (deb-systemd-invoke honours
# policy-rc.d and leaves a disabled unit alone) or restarted on upgrade
# where systemd runs, stopped on remove, masked on remove and forgotten on
# purge; nothing deleted.
unit=virader.service
enable="deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper enable $unit"
keep_state="deb-systemd-helper unmask $unit
deb-systemd-helper --quiet was-enabled $unit
deb-systemd-helper update-state $unit"
reload="systemctl --system daemon-reload"
cases=(
  "0|0|postinst configure|$enable"
  "0|1|postinst configure|$keep_state"
  "1|0|postinst configure|$enable
$reload
deb-systemd-invoke start $unit"
  "1|0|postinst configure 1.0.0|$enable
$reload
deb-systemd-invoke restart $unit"
  "1|1|postinst configure 1.0.0|$keep_state
$reload
deb-systemd-invoke restart $unit"
  "1|0|postinst abort-upgrade 1.0.0|$enable
$reload
deb-systemd-invoke restart $unit"
  "0|0|prerm remove|"
  "1|0|prerm remove|deb-systemd-invoke stop $unit"
  "1|0|prerm upgrade 1.0.1|"
  "1|0|postrm remove|$reload
deb-systemd-helper mask $unit"
  "0|0|postrm purge|deb-systemd-helper purge $unit
deb-systemd-helper unmask $unit"
  "1|0|postrm upgrade 1.0.1|"
)
for c in "${cases[@]}"; do
  IFS='|' read -r with_systemd was_enabled args want <<<"$c"
  want=${c#*|*|*|}
  if [ "$with_systemd" = 1 ] && [ $systemd_ok = 0 ]; then continue; fi
  # shellcheck disable=SC2086
  SYSTEMD=$with_systemd WAS_ENABLED=$was_enabled run_script "passwd:virader group:plotadm group:lp" $args ""
  got=$(grep -E '^(deb-systemd-|systemctl )' "$tmp/calls" || true)
  [ "$got" = "$want" ] || fail "$args (systemd running: $with_systemd, was enabled: $was_enabled) calls:
$got
instead of:
$want"
  if grep -qE '^(rm|userdel|groupdel) ' "$tmp/calls"; then fail "$args deletes: $(cat "$tmp/calls")"; fi
done
[ $systemd_ok = 1 ] || echo "package: no mount namespace here; the scripts ran only as on a machine without systemd"

# Lintian, where it is installed: nothing at all at error, warning and info
# level but what the package's overrides list (each justified in
# docs/DEVELOPING.md); an override no longer needed is reported as well.
if command -v lintian >/dev/null; then
  lintian --info --tag-display-limit 0 "$deb" "$ddeb" >"$tmp/lintian.log" 2>&1 || true
  if grep -E '^[EWI]: ' "$tmp/lintian.log"; then fail "lintian reports the above"; fi
else
  echo "package: lintian is not installed; not run"
fi
echo "package: $(basename "$deb") and $(basename "$ddeb") checked"
