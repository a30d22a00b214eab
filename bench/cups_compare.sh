#!/bin/sh
# Side-by-side timing of this system and the Linux print spooler: listing a
# held queue of 9,999 jobs (qadmin BRIEF against lpstat -o) and submitting a
# 100 MB file (qadmin ADD against lp). Installs CUPS from Debian's packages
# when it is missing and runs a private cupsd on loopback. Not run by CI.
#
# usage: bench/cups_compare.sh BIN_DIR   (the folder holding qadmin and virader)
set -eu

BIN=${1:?usage: cups_compare.sh BIN_DIR}
JOBS=${JOBS:-9999}
RUNS=${RUNS:-5}
ADD_RUNS=${ADD_RUNS:-2}
CUPS_PORT=${CUPS_PORT:-26310}
PLOT_PORT=${PLOT_PORT:-26311}

if ! command -v cupsd >/dev/null 2>&1 || ! command -v lpstat >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends cups-daemon cups-client >/dev/null
fi
CUPSD=$(command -v cupsd || echo /usr/sbin/cupsd)

# Short lower-case folder: the plot system's file name rules apply to it.
DIR=/tmp/vkcups$$
mkdir "$DIR"
CUPSD_PID=
VIRADER_PID=
cleanup() {
  [ -n "$CUPSD_PID" ] && kill "$CUPSD_PID" 2>/dev/null || true
  [ -n "$VIRADER_PID" ] && kill "$VIRADER_PID" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT INT TERM

# Seconds taken by a command (fractional), averaged over $RUNS runs.
timed() {
  python3 - "$RUNS" "$@" <<'EOF'
import subprocess, sys, time
runs = int(sys.argv[1]); cmd = sys.argv[2:]
total = 0.0
for _ in range(runs):
    t = time.perf_counter()
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    total += time.perf_counter() - t
print(f"{total / runs:.3f}")
EOF
}

# A 100 MB plot file (first byte 0xF3) and a small one.
python3 - "$DIR" <<'EOF'
import sys
d = sys.argv[1]
block = bytes([0xF3]) + b"p" * 511
with open(d + "/big.plt", "wb") as f:
    for _ in range(204800):
        f.write(block)
with open(d + "/small.plt", "wb") as f:
    f.write(block)
EOF

# ---- CUPS: its own cupsd on loopback, a held (disabled) queue, no job cap.
mkdir -p "$DIR/cups/spool" "$DIR/cups/cache" "$DIR/cups/state" "$DIR/cups/tmp" "$DIR/cups/log" "$DIR/cups/ppd"
cat >"$DIR/cups/cupsd.conf" <<EOF
Listen 127.0.0.1:$CUPS_PORT
MaxJobs 0
MaxJobsPerPrinter 0
MaxJobsPerUser 0
MaxRequestSize 0
PreserveJobHistory No
LogLevel warn
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
cat >"$DIR/cups/cups-files.conf" <<EOF
ServerRoot $DIR/cups
RequestRoot $DIR/cups/spool
CacheDir $DIR/cups/cache
StateDir $DIR/cups/state
TempDir $DIR/cups/tmp
AccessLog $DIR/cups/log/access_log
ErrorLog $DIR/cups/log/error_log
PageLog $DIR/cups/log/page_log
ServerBin /usr/lib/cups
DataDir /usr/share/cups
FileDevice Yes
Sandboxing Relaxed
EOF
"$CUPSD" -f -c "$DIR/cups/cupsd.conf" -s "$DIR/cups/cups-files.conf" &
CUPSD_PID=$!
export CUPS_SERVER=127.0.0.1:$CUPS_PORT
for _ in $(seq 100); do lpstat -r >/dev/null 2>&1 && break; sleep 0.1; done
lpadmin -p bench -E -v "file:///dev/null"
cupsdisable bench
echo "submitting $JOBS jobs to CUPS ..."
i=0
while [ "$i" -lt "$JOBS" ]; do lp -d bench "$DIR/small.plt" >/dev/null; i=$((i + 1)); done
CUPS_LIST=$(timed lpstat -o bench)
CUPS_ADD=$(RUNS=$ADD_RUNS; timed lp -d bench "$DIR/big.plt")

# ---- The plot daemon and qadmin.
mkdir -p "$DIR/plot"
# Run by root, the daemon keeps root for this rig and may write files below $DIR.
VIRADER_UNSAFE_KEEP_ROOT=1 VKSY_PLOT_OUTPUT_ROOT="$DIR" \
  "$BIN/virader" --foreground --port "$PLOT_PORT" --data-dir "$DIR/plot" --listen 127.0.0.1 2>"$DIR/plot.log" &
VIRADER_PID=$!
NODE="$(( ((PLOT_PORT & 255) << 8) | (PLOT_PORT >> 8) ))@127.0.0.1"
sleep 0.5
printf 'qadd\nq1\nd1\nps\np\n\n\n\nn\n3\n%s\n\n\n\nqadd\nq2\nd1\nps\np\n\n\n\nn\n3\n%s\n\n\n\n' "$DIR/plot" "$DIR/plot" |
  "$BIN/qadmin" "$NODE" >/dev/null
echo "submitting $JOBS jobs to the plot daemon ..."
python3 - "$JOBS" "$DIR/small.plt" >"$DIR/adds.txt" <<'EOF'
import sys
for _ in range(int(sys.argv[1])):
    print(f"add q1,{sys.argv[2]},ho")
EOF
"$BIN/qadmin" "$NODE" <"$DIR/adds.txt" >/dev/null
echo "brief q1" >"$DIR/brief.txt"
echo "add q2,$DIR/big.plt" >"$DIR/add.txt"
PLOT_LIST=$(python3 - "$RUNS" "$BIN/qadmin" "$NODE" "$DIR/brief.txt" <<'EOF'
import subprocess, sys, time
runs = int(sys.argv[1]); total = 0.0
for _ in range(runs):
    with open(sys.argv[4]) as f:
        t = time.perf_counter()
        subprocess.run([sys.argv[2], sys.argv[3]], stdin=f, stdout=subprocess.DEVNULL, check=False)
        total += time.perf_counter() - t
print(f"{total / runs:.3f}")
EOF
)
PLOT_ADD=$(python3 - "$ADD_RUNS" "$BIN/qadmin" "$NODE" "$DIR/add.txt" <<'EOF'
import subprocess, sys, time
runs = int(sys.argv[1]); total = 0.0
for _ in range(runs):
    with open(sys.argv[4]) as f:
        t = time.perf_counter()
        subprocess.run([sys.argv[2], sys.argv[3]], stdin=f, stdout=subprocess.DEVNULL, check=False)
        total += time.perf_counter() - t
print(f"{total / runs:.3f}")
EOF
)

echo
echo "Listing $JOBS held jobs:   qadmin BRIEF ${PLOT_LIST} s, lpstat -o ${CUPS_LIST} s"
echo "Submitting a 100 MB file: qadmin ADD   ${PLOT_ADD} s, lp        ${CUPS_ADD} s"
python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:]); print(f'Ratios (qadmin / CUPS): listing {a/b:.2f}, submission {c/d:.2f}')" \
  "$PLOT_LIST" "$CUPS_LIST" "$PLOT_ADD" "$CUPS_ADD"
