#!/usr/bin/env bash
# Builds the Debian package as documented (prefix /usr, cpack -G DEB) in a
# temporary folder and checks it with dpkg-deb: control fields, the file
# list, the installed configuration, and the maintainer scripts, which run
# against stand-in commands that only record what they are asked to do.
# Skipped (77) without dpkg-deb and dpkg-shlibdeps.
# Usage: package_test.sh SOURCE_DIR CMAKE CPACK
set -euo pipefail
src=$1
cmake=$2
cpack=$3
for tool in dpkg-deb dpkg-shlibdeps dpkg; do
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

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = plotq ] || fail "Package: $(field Package)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[[ "$(field Version)" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[[ "$(field Description)" == "plot queue manager qadmin and plot daemon virader"$'\n'* ]] ||
  fail "Description: $(field Description)"
depends=$(field Depends)
for dep in passwd libc6 libsqlite3-0 libstdc++6; do
  [[ ", $depends," == *", $dep"[\ ,]* ]] || fail "Depends lacks $dep: $depends"
done

# Exactly these files, owned by root.
expected="./etc/logrotate.d/virader
./etc/plotq/vksy_env.dat
./usr/bin/pqhelpc
./usr/bin/qadmin
./usr/lib/systemd/system/virader.service
./usr/sbin/virader
./usr/share/bash-completion/completions/qadmin
./usr/share/bash-completion/completions/virader
./usr/share/doc/plotq/changelog.gz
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
grep -qx "VKSY_HELP_QADMIN=/usr/share/plotq/pqhelp.hlp" "$tmp/root/etc/plotq/vksy_env.dat" ||
  fail "environment file: help library"
grep -qx "VKSY_PLOT_DAEMON=/usr/sbin/virader" "$tmp/root/etc/plotq/vksy_env.dat" ||
  fail "environment file: daemon program"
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
# arguments; getent knows the accounts listed in KNOWN. A command without a
# stand-in is not found, which fails the script.
stubs=$tmp/stubs
mkdir "$stubs"
for cmd in groupadd useradd usermod mkdir chown chmod dpkg-statoverride systemctl deb-systemd-invoke rm userdel \
  groupdel; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$cmd" >"$stubs/$cmd"
done
# dpkg-statoverride --list: no override set.
printf '#!/bin/sh\necho "dpkg-statoverride $*" >>"$CALLS"\nexit 1\n' >"$stubs/dpkg-statoverride"
cat >"$stubs/getent" <<'STUB'
#!/bin/sh
case " $KNOWN " in *" $1:$2 "*) echo "$2:x:999:"; exit 0 ;; esac
exit 2
STUB
chmod 0755 "$stubs"/*
run_script() { # KNOWN script args...
  local known=$1 script=$2
  shift 2
  : >"$tmp/calls"
  env -i PATH="$stubs" CALLS="$tmp/calls" KNOWN="$known" /bin/sh "$tmp/control/$script" "$@" ||
    fail "$script $*: exit status $?"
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
calls=$(grep -v -e '^mkdir ' -e '^dpkg-statoverride ' -e '^systemctl .*daemon-reload' "$tmp/calls")
[ "$calls" = "$first
$folders" ] || fail "postinst on a first install:
$(cat "$tmp/calls")"
# An upgrade where everything exists makes no account again; no run enables
# or starts the daemon.
run_script "group:lp group:dialout group:plotadm passwd:virader" postinst configure 1.0.0
if grep -qE '^(groupadd|useradd)' "$tmp/calls"; then fail "postinst made an account again: $(cat "$tmp/calls")"; fi
for script_args in "postinst configure" "postinst configure 1.0.0"; do
  run_script "passwd:virader group:plotadm" $script_args ""
  if grep -qE '(^| )(enable|start|restart)( |$)' "$tmp/calls"; then fail "$script_args starts the daemon"; fi
done
# Removing and purging stop the service at most, and delete nothing.
for args in "prerm remove" "postrm remove" "postrm purge"; do
  run_script "passwd:virader group:plotadm" $args
  if grep -qE '^(rm|userdel|groupdel) ' "$tmp/calls"; then fail "$args deletes: $(cat "$tmp/calls")"; fi
done
# Lintian, where it is installed: nothing but what this package knowingly
# leaves (no licence has been chosen to state in a copyright file; the
# programs keep their symbols for the error module's traceback; the
# maintainer address is set by whoever ships it: -DVK_PACKAGE_CONTACT).
if command -v lintian >/dev/null; then
  lintian --tag-display-limit 0 "$deb" >"$tmp/lintian.log" 2>&1 || true
  if grep -E '^[EW]: ' "$tmp/lintian.log" | grep -vE ': (no-copyright-file|unstripped-binary-or-object|bogus-mail-host|bogus-mail-host-in-debian-changelog)( |$)'; then
    fail "lintian reports the above"
  fi
fi
echo "package: $(basename "$deb") checked"
