#!/usr/bin/env bash
# Whole-system test of the loopback benchmark: the daemon, alone in its
# namespace with the chain "benchmark", runs
#   - `benchmark bm1 bm2` over a veth pair whose two ends are both its
#     interfaces, and then
#   - `v3benchmark bx1 bx2` over a Linux bridge in another namespace that
#     joins its interfaces bx1 and bx2,
# each for bmduration 10 with the default packet size 1514 and window 128.
# While a run is in progress `show benchmark` gives the running form; when
# it has ended, the finished form with figures that follow from the
# counts. The frames per second of each run are printed.
#
# The veths keep their default offload settings: the test frames are raw
# Ethernet (type 0x8B00) with nothing to checksum or segment.
#
# Usage: benchmark.sh <kvn binary> [...]; needs root. No addresses at all;
# namespaces and processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
source "$(dirname "$0")/lab_lib.bash"
lab_require ip python3

id=$$
NSD=kvnbmd$id NS1=kvnbmb$id   # the daemon's, the bridge's
NS2=$NS1                      # lab_cleanup removes NS2 as well
INST=19
ROOT=$(mktemp -d /tmp/kvn-e2e-bm-XXXXXX)
trap lab_cleanup EXIT
mkdir -p "$ROOT/etc" "$ROOT/var/run"

ip netns add "$NSD" && ip netns add "$NS1" || exit 1
ip -n "$NSD" link set lo up
# The veth pair: both ends the daemon's.
ip link add bm1 netns "$NSD" type veth peer name bm2 netns "$NSD" || exit 1
# The bridge: bx1 and bx2 on two of its ports.
ip -n "$NS1" link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip -n "$NS1" link set br0 up || exit 1
for k in 1 2; do
  ip link add "bx$k" netns "$NSD" type veth peer name "p$k" netns "$NS1" &&
    ip -n "$NS1" link set "p$k" master br0 up || exit 1
done
for d in bm1 bm2 bx1 bx2; do ip -n "$NSD" link set "$d" up || exit 1; done

cat >"$ROOT/etc/kvn$INST.conf" <<EOF
set bmduration 10
modules benchmark
interface 1 {
  name bm1
}
interface 2 {
  name bm2
}
interface 3 {
  name bx1
}
interface 4 {
  name bx2
}
commit interface 1,2,3,4
EOF
KVN_ROOT=$ROOT ip netns exec "$NSD" "$KVN" -f start "$INST" >"$ROOT/daemon.out" 2>&1 &
DPID=$!
poll 15 ctl "show version" >/dev/null || { echo "FAIL: the daemon did not come up"; cat "$ROOT/daemon.out"; exit 1; }


check "no run yet" expect "$(cmd "show benchmark")" "  no benchmark data available"

# running_form: the running form, its figures as a run in progress has them.
running_form() {
  local out
  out=$(cmd "show benchmark")
  python3 - "$out" <<'PY'
import re, sys
lines = sys.argv[1].split("\n")
pat = [r"  benchmark active and running:$", r"    duration \(seconds\) : 10$", r"    packetsize         : 1514$",
       r"    window size        : 128$", r"    packets sent       : (\d+)$", r"    packets received   : (\d+)$",
       r"    seconds remaining  : (\d+)$"]
if len(lines) != len(pat):
    sys.exit("    %d lines: %r" % (len(lines), lines))
m = [re.match(p, l) for p, l in zip(pat, lines)]
if not all(m):
    sys.exit("    %r" % lines)
sent, recv, left = int(m[4].group(1)), int(m[5].group(1)), int(m[6].group(1))
# One frame out for each frame back, the window in flight besides.
if not (recv > 0 and sent >= recv and sent <= recv + 128 and 0 < left <= 10):
    sys.exit("    sent %d received %d remaining %d" % (sent, recv, left))
PY
}

# finished_form <label>: the finished form, its figures following from its
# counts; prints the run's frames per second.
finished_form() {
  local out
  out=$(cmd "show benchmark")
  python3 - "$out" "$1" <<'PY'
import re, sys
lines, label = sys.argv[1].split("\n"), sys.argv[2]
pat = [r"  benchmark finished with the following results:$", r"    duration \(seconds\)        : 10$",
       r"    packetsize                : 1514$", r"    window size               : 128$",
       r"    packets sent              : (\d+)$", r"    packets received total    : (\d+)$",
       r"    packets received in order : (\d+)$", r"    packets per second        : (\d+)$",
       r"    bytes per second          : (\d+)$", r"    Mbit/s                    : (\d+)$"]
if len(lines) != len(pat):
    sys.exit("    %d lines: %r" % (len(lines), lines))
m = [re.match(p, l) for p, l in zip(pat, lines)]
if not all(m):
    sys.exit("    %r" % lines)
sent, recv, order, pps, bps, mbit = (int(m[i].group(1)) for i in range(4, 10))
want_bps = recv * 1514 / 10
if not (recv > 1000 and order <= recv and sent >= recv and pps == recv // 10 and bps == round(want_bps)
        and mbit == round(want_bps * 8 / 1e6)):
    sys.exit("    sent %d received %d in order %d pps %d bytes/s %d Mbit/s %d" % (sent, recv, order, pps, bps, mbit))
print("    %s: %d frames per second of 1514 bytes (%d Mbit/s), %d of %d received in order" %
      (label, pps, mbit, order, recv))
PY
}
finished() { cmd "show benchmark" | grep -q "finished"; }

run() {  # run <command> <send> <receive> <label>
  check "$4: $1 $2 $3 starts" expect "$(cmd "$1 $2 $3")" ""
  check "$4: show benchmark while it runs" poll 5 running_form
  check "$4: a second start leaves the run alone" \
    expect "$(cmd "$1 $2 $3")" "  ERROR: benchmark already active and running"
  check "$4: the run ends after its duration" poll 20 finished
  check "$4: show benchmark when it has ended" finished_form "$4"
}
run benchmark bm1 bm2 "veth pair"
run v3benchmark bx1 bx2 "bridge"

if [ $fail != 0 ]; then
  lab_report
  exit 1
fi
echo "all benchmark checks passed"
exit 0
