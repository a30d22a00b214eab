#!/bin/sh
# Side-by-side timing of this system and the Linux print spooler: listing a
# held queue of 9,999 jobs (qadmin BRIEF against lpstat -o), submitting a
# 100 MB file (qadmin ADD against lp), and 1,000 submissions of 1 KB (ADDs in
# one qadmin session, and one plotq submit of 1,000 files, against ipptool
# sending 1,000 Print-Job requests on one connection). Installs CUPS from
# Debian's packages when it is missing and runs a private cupsd on loopback.
# Not run by CI.
#
# usage: bench/cups_compare.sh BIN_DIR   (the folder holding qadmin and virader)
set -eu

BIN=${1:?usage: cups_compare.sh BIN_DIR}
JOBS=${JOBS:-9999}
RUNS=${RUNS:-5}
ADD_RUNS=${ADD_RUNS:-2}
CUPS_PORT=${CUPS_PORT:-26310}
PLOT_PORT=${PLOT_PORT:-26311}

SMALL_JOBS=${SMALL_JOBS:-1000}
SMALL_PORT=${SMALL_PORT:-26312}

if ! command -v cupsd >/dev/null 2>&1 || ! command -v lpstat >/dev/null 2>&1 || ! command -v ipptool >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends cups-daemon cups-client \
    cups-ipp-utils >/dev/null
fi
CUPSD=$(command -v cupsd || echo /usr/sbin/cupsd)

# Short lower-case folder: the plot system's file name rules apply to it.
DIR=/tmp/vkcups$$
mkdir "$DIR"
CUPSD_PID=
VIRADER_PID=
SMALL_PID=
cleanup() {
  [ -n "$CUPSD_PID" ] && kill "$CUPSD_PID" 2>/dev/null || true
  [ -n "$SMALL_PID" ] && kill "$SMALL_PID" 2>/dev/null || true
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
with open(d + "/k1.plt", "wb") as f:
    f.write(block + block)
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
# $SMALL_JOBS Print-Job requests of the 1 KB file in one ipptool run (one
# connection), before the queue fills.
python3 - "$SMALL_JOBS" >"$DIR/print1000.test" <<'EOF'
import sys
test = '''{
  NAME "Print-Job"
  OPERATION Print-Job
  GROUP operation-attributes-tag
  ATTR charset attributes-charset utf-8
  ATTR naturalLanguage attributes-natural-language en
  ATTR uri printer-uri $uri
  ATTR name requesting-user-name $user
  ATTR mimeMediaType document-format application/octet-stream
  FILE $filename
  STATUS successful-ok
}
'''
sys.stdout.write(test * int(sys.argv[1]))
EOF
CUPS_SMALL=$(RUNS=1; timed ipptool -q -f "$DIR/k1.plt" "ipp://127.0.0.1:$CUPS_PORT/printers/bench" "$DIR/print1000.test")
ipptool -q -f "$DIR/k1.plt" "ipp://127.0.0.1:$CUPS_PORT/printers/bench" "$DIR/print1000.test" ||
  echo "warning: ipptool's Print-Job requests did not all succeed" >&2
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

# ---- 1 KB submissions, on a daemon of their own (the node's job limit
# stays for the listing above).
mkdir -p "$DIR/small"
VIRADER_UNSAFE_KEEP_ROOT=1 VKSY_PLOT_OUTPUT_ROOT="$DIR" \
  "$BIN/virader" --foreground --port "$SMALL_PORT" --data-dir "$DIR/small" --listen 127.0.0.1 2>"$DIR/small.log" &
SMALL_PID=$!
SNODE="$(( ((SMALL_PORT & 255) << 8) | (SMALL_PORT >> 8) ))@127.0.0.1"
sleep 0.5
printf 'qadd\nq3\nd1\nps\np\n\n\n\nn\n3\n%s\n\n\n\n' "$DIR/plot" | "$BIN/qadmin" "$SNODE" >/dev/null
python3 - "$SMALL_JOBS" "$DIR/k1.plt" >"$DIR/adds1k.txt" <<'EOF'
import sys
for _ in range(int(sys.argv[1])):
    print(f"add q3,{sys.argv[2]},ho")
EOF
PLOT_SMALL=$(python3 - "$BIN/qadmin" "$SNODE" "$DIR/adds1k.txt" <<'EOF'
import subprocess, sys, time
with open(sys.argv[3]) as f:
    t = time.perf_counter()
    out = subprocess.run([sys.argv[1], sys.argv[2]], stdin=f, capture_output=True, check=False).stdout
    took = time.perf_counter() - t
if out.count(b"JOB HAS BEEN ADDED") != sum(1 for _ in open(sys.argv[3])):
    print("qadmin did not add every job", file=sys.stderr)
print(f"{took:.3f}")
EOF
)
PLOTQ_SMALL=
if [ -x "$BIN/plotq" ]; then
  PLOTQ_SMALL=$(python3 - "$BIN/plotq" "$SNODE" "$DIR/k1.plt" "$SMALL_JOBS" <<'EOF'
import subprocess, sys, time
n = int(sys.argv[4])
cmd = [sys.argv[1], "submit", "-d", sys.argv[2], "-q", "q3", "--hold"] + [sys.argv[3]] * n
t = time.perf_counter()
r = subprocess.run(cmd, capture_output=True, check=False)
took = time.perf_counter() - t
lines = r.stdout.count(b"\n")
if r.returncode != 0 or lines != n:
    print(f"plotq submit: status {r.returncode}, {lines} lines", file=sys.stderr)
print(f"{took:.3f}")
EOF
  )
fi

echo
echo "Listing $JOBS held jobs:   qadmin BRIEF ${PLOT_LIST} s, lpstat -o ${CUPS_LIST} s"
echo "Submitting a 100 MB file: qadmin ADD   ${PLOT_ADD} s, lp        ${CUPS_ADD} s"
python3 -c "import sys; a,b,c,d=map(float,sys.argv[1:]); print(f'Ratios (qadmin / CUPS): listing {a/b:.2f}, submission {c/d:.2f}')" \
  "$PLOT_LIST" "$CUPS_LIST" "$PLOT_ADD" "$CUPS_ADD"
echo "$SMALL_JOBS submissions of 1 KB: qadmin ADDs in one session ${PLOT_SMALL} s, ipptool Print-Job ${CUPS_SMALL} s"
python3 -c "import sys; a,b=map(float,sys.argv[1:]); print(f'Ratio (qadmin / ipptool): {a/b:.2f} (goal 1.0 or less)')" \
  "$PLOT_SMALL" "$CUPS_SMALL"
if [ -n "$PLOTQ_SMALL" ]; then
  echo "$SMALL_JOBS files by one plotq submit: ${PLOTQ_SMALL} s"
  python3 -c "import sys; a,b=map(float,sys.argv[1:]); print(f'Rate (plotq / ipptool): {b/a:.2f}x (goal 3x or more)')" \
    "$PLOTQ_SMALL" "$CUPS_SMALL"
else
  echo "$SMALL_JOBS files by one plotq submit: skipped (no plotq in $BIN)"
fi
