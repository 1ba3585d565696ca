#!/usr/bin/env bash
# Whole-system test of the traffic dump and of packet injection
# (laboratory: slb_lab.bash, backends 1 and 2 behind server
# 198.51.100.101:8001, round robin).
#   dump     both interfaces dumped while the client makes six requests;
#            tcpdump and tshark read every file without an error, and the
#            TCP frames of port 8001 in the dump of lb1 are exactly those
#            the client's own capture saw, those of lb2 those the
#            backends' captures saw
#   rotate   with dumprotation 1 and 3 MiB through lb2, several files in
#            name order, each readable, their first time stamps in order
#   mt       with multithreading 1, dump and no dump are refused
#   metrics  `show metrics` after that traffic agrees with `show ifstat`,
#            `show stinfo` and `show targets`, and `promtool check
#            metrics` accepts it; kvn-metrics writes it, and once the
#            daemon is stopped (at the end) writes `kvn_up 0` alone
#   inject   a capture written by tcpdump on the client (an ARP request for
#            the server address, an echo request to it, a TCP SYN to the
#            server) injected on interface 1: each frame in hexadecimal and
#            each module's verdict; first packet 3 alone runs the third
# Veth offload: checksum, segmentation (TSO, GSO) and receive (GRO)
# offload off on the client's, the backends' and the daemon's ends, so
# that every capture sees the frames as they were on the wire.
#
# Usage: diag.sh <kvn binary> [...]; needs root, ip, curl, ethtool,
# python3, tcpdump, tshark, arping and promtool. Documentation addresses only;
# namespaces and processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvndiag$$
INST=18
SLB_HTTP=8001
SLB_TCP=7004
SLB_UDP=7003
source "$(dirname "$0")/slb_lab.bash"
BACKENDS=(1 2)
lab_require tcpdump tshark arping promtool
CAP_PIDS=()
CAP_FILES=()

diag_cleanup() {
  local p
  for p in "${CAP_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${CAP_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  slb_lab_cleanup
}

SLB_CONFIG=$(
  for k in 1 2; do
    printf 'target %d {\n  ipaddr 203.0.113.1%d\n  port 8001\n  sessionid dst+port\n}\n' $k $k
  done
  printf 'commit targets 1,2\nserver 1 {\n  ipaddr 198.51.100.101\n  port 8001\n  protocol tcp\n'
  printf '  sessionid src+port\n  targets 1,2\n}\ncommit servers 1\n'
)
slb_lab_start
trap diag_cleanup EXIT


slb_offload off || { echo "FAIL: ethtool could not set the offloads"; exit 1; }
for k in "${BACKENDS[@]}"; do in_backend "$k" ethtool -K eth0 gro off >/dev/null 2>&1; done
in_client ethtool -K eth0 gro off >/dev/null 2>&1
for d in lb1 lb2; do ip netns exec "$NSD" ethtool -K "$d" gro off tso off gso off tx off >/dev/null 2>&1; done
echo "  GRO off on the client's and backends' eth0, and on lb1 and lb2"

# capture <namespace> <file> <filter...>: tcpdump on eth0 in the background
# until stopped; returns once it listens.
capture() {
  local ns=$1 file=$2
  shift 2
  # -Z root: the files go into the test's private directory; each frame
  # is taken from the kernel and written as it comes.
  ip netns exec "$ns" tcpdump -Z root --immediate-mode -i eth0 -n -U -w "$file" "$@" 2>"$file.err" &
  CAP_PIDS+=($!)
  CAP_FILES+=("$file")
  poll 10 grep -q "listening on" "$file.err"
}
# Stops the captures once their files have stopped growing.
LAST_SIZES=
sizes_settled() {
  local now
  now=$(stat -c %s "$@" | tr '\n' ' ')
  [ "$now" = "$LAST_SIZES" ] && return 0
  LAST_SIZES=$now
  return 1
}
stop_captures() {
  local p
  LAST_SIZES=
  poll 5 sizes_settled "${CAP_FILES[@]}"
  for p in "${CAP_PIDS[@]}"; do kill -INT "$p" 2>/dev/null; done
  for p in "${CAP_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  CAP_PIDS=()
  CAP_FILES=()
}
# frames <file> <tool>: the TCP port 8001 frames in a capture as the tool
# reads it; fails when the tool reports an error.
frames() {
  local rc
  if [ "$2" = tshark ]; then
    tshark -r "$1" -Y 'tcp.port == 8001' >"$ROOT/tool.out" 2>"$ROOT/tool.err"
  else
    tcpdump -n -r "$1" 'tcp port 8001' >"$ROOT/tool.out" 2>"$ROOT/tool.err"
  fi
  rc=$?
  [ $rc = 0 ] || { cat "$ROOT/tool.err" >&2; return 1; }
  wc -l <"$ROOT/tool.out"
}

# ---------------------------------------------------------------------------
# dump

mkdir -p "$ROOT/d1" "$ROOT/d2" "$ROOT/d3"
check "dump lb1" expect "$(cmd "dump lb1 $ROOT/d1")" ""
check "dump lb2" expect "$(cmd "dump lb2 $ROOT/d2")" ""
capture "$NS1" "$ROOT/client.pcap" tcp port 8001 &&
  capture "$(backend_ns 1)" "$ROOT/b1.pcap" tcp port 8001 &&
  capture "$(backend_ns 2)" "$ROOT/b2.pcap" tcp port 8001 || { echo "FAIL: tcpdump did not start"; exit 1; }
for i in 1 2 3 4 5 6; do
  in_client curl -s --max-time 3 http://198.51.100.101:8001/name.txt >/dev/null || echo "    request $i failed"
done
# Every connection closed on both sides: their last frames went through.
open_conns() { ip netns exec "$1" ss -Htn state established state fin-wait-1 state fin-wait-2 state last-ack state closing; }
settled() {
  [ -z "$(open_conns "$NS1")" ] && [ -z "$(open_conns "$(backend_ns 1)")" ] && [ -z "$(open_conns "$(backend_ns 2)")" ]
}
poll 10 settled || echo "    connections still open"
stop_captures
check "no dump lb1" expect "$(cmd "no dump lb1")" ""
check "no dump lb2" expect "$(cmd "no dump lb2")" ""
check "no dump of a stopped dump: not open" expect "$(cmd "no dump lb1")" "  ERROR: not open"

D1=$(ls "$ROOT/d1") D2=$(ls "$ROOT/d2")
named() { [[ "$D1" =~ ^lb1\.20[0-9]{12}$ && "$D2" =~ ^lb2\.20[0-9]{12}$ ]] || { echo "    $D1 $D2"; return 1; }; }
check "one file each, named after the interface and the time" named
counts_match() {
  local c b1 b2 t1 t2 s1 s2
  c=$(frames "$ROOT/client.pcap" tcpdump) && b1=$(frames "$ROOT/b1.pcap" tcpdump) &&
    b2=$(frames "$ROOT/b2.pcap" tcpdump) && t1=$(frames "$ROOT/d1/$D1" tcpdump) &&
    t2=$(frames "$ROOT/d2/$D2" tcpdump) && s1=$(frames "$ROOT/d1/$D1" tshark) &&
    s2=$(frames "$ROOT/d2/$D2" tshark) || return 1
  echo "    client $c, lb1 $t1 (tshark $s1); backends $b1 + $b2, lb2 $t2 (tshark $s2)"
  [ "$c" -ge 60 ] && [ "$t1" = "$c" ] && [ "$s1" = "$c" ] && [ "$t2" = $((b1 + b2)) ] && [ "$s2" = "$t2" ]
}
check "tcpdump and tshark read the dumps; the frames are those on the wire" counts_match

# show metrics after the traffic, beside the listings it must agree with;
# promtool accepts it.
metrics_agree() {
  # "!": no prompt after each command's output.
  printf '! show ifstat\n! show stinfo\n! show targets\n! show metrics\n' |
    KVN_ROOT=$ROOT timeout 10 "$KVN" control $INST >"$ROOT/listings.txt"
  grep '^kvn_\|^# ' "$ROOT/listings.txt" >"$ROOT/metrics.prom"
  promtool check metrics <"$ROOT/metrics.prom" >"$ROOT/promtool.out" 2>&1 ||
    { echo "    promtool refused the metrics:"; sed "s/^/      /" "$ROOT/promtool.out" | head -20; return 1; }
  python3 - "$ROOT/listings.txt" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = dict(re.findall(r"^(kvn_\S+) (\d+)$", text, re.M))
ok = True
def agree(what, listed, metric, slack):
    global ok
    got = int(m.get(metric, -1))
    if not (listed <= got <= listed + slack):
        print("    %s: listed %d, metric %d" % (what, listed, got)); ok = False
# show ifstat: the metrics were taken a moment later, so a few frames
# (advertisements, probes) may have come in between.
for n, name, body in re.findall(r"^interface (\d+) \((\w+)\)\n(.*?)(?=^interface |\Z)", text, re.M | re.S):
    rp, rb = map(int, re.search(r"received:\n    packets (\d+)\n    bytes   (\d+)", body).groups())
    sp, sb = map(int, re.search(r"sent:\n    packets (\d+)\n    bytes   (\d+)", body).groups())
    lab = '{interface="%s",number="%s"}' % (name, n)
    agree(name + " received packets", rp, "kvn_interface_receive_packets_total" + lab, 10)
    agree(name + " received bytes", rb, "kvn_interface_receive_bytes_total" + lab, 10 * 1514)
    agree(name + " sent packets", sp, "kvn_interface_transmit_packets_total" + lab, 10)
    agree(name + " sent bytes", sb, "kvn_interface_transmit_bytes_total" + lab, 10 * 1514)
    # The kernel's drops: totals, so the metric read later is no smaller.
    kd = re.search(r"packet_statistics:\n    tp_packets \d+\n    tp_drops (\d+)", body)
    if kd is None:
        print("    %s: no packet statistics" % name); ok = False
    else:
        agree(name + " kernel drops", int(kd.group(1)), "kvn_interface_kernel_dropped_packets_total" + lab, 1000)
created = int(re.search(r"sessions created since startup \.* : *(\d+)", text).group(1))
agree("sessions created", created, "kvn_sessions_created_total", 0)
for n, status in re.findall(r"^ +(\d+) \S+ .* (operational|down|disabled) ", text, re.M):
    want = {"operational": 2, "down": 1}.get(status, 0)
    agree("target %s state" % n, want, 'kvn_target_state{target="%s",name=""}' % n, 0)
if created < 6:
    print("    only %d sessions created" % created); ok = False
sys.exit(0 if ok else 1)
PY
}
check "show metrics agrees with show ifstat, show stinfo and show targets; promtool accepts it" metrics_agree
# The textfile writer of the kvn-metrics service, from the build tree.
textfile() {
  local writer
  writer=$(dirname "$KVN")/../kvn-metrics
  [ -f "$writer" ] || { echo "    no $writer"; return 1; }
  mkdir -p "$ROOT/prom"
  KVN=$KVN KVN_ROOT=$ROOT KVN_METRICS_DIR=$ROOT/prom sh "$writer" "$INST" || return 1
  [ "$(ls "$ROOT/prom")" = "kvn$INST.prom" ] || { ls "$ROOT/prom"; return 1; }
  promtool check metrics <"$ROOT/prom/kvn$INST.prom" && grep -q '^kvn_sessions_created_total [1-9]' "$ROOT/prom/kvn$INST.prom"
}
check "kvn-metrics writes the textfile for node_exporter" textfile

# rotation: 3 MiB through lb2 with dumprotation 1
cmd "set dumprotation 1" >/dev/null
check "dump lb2 with dumprotation 1" expect "$(cmd "dump lb2 $ROOT/d3")" ""
for i in 1 2 3; do
  in_client curl -s --max-time 10 -o /dev/null http://198.51.100.101:8001/big.bin || echo "    transfer $i failed"
done
cmd "no dump lb2" >/dev/null
cmd "set dumprotation 1024" >/dev/null
rotated() {
  local f n=0 t last=0
  for f in $(ls "$ROOT/d3"); do
    tcpdump -r "$ROOT/d3/$f" >/dev/null 2>"$ROOT/tool.err" || { cat "$ROOT/tool.err"; return 1; }
    tshark -r "$ROOT/d3/$f" >/dev/null 2>"$ROOT/tool.err" || { cat "$ROOT/tool.err"; return 1; }
    t=$(tcpdump -tt -n -r "$ROOT/d3/$f" -c 1 2>/dev/null | awk '{ print $1 }')
    awk -v a="$last" -v b="$t" 'BEGIN { exit !(b + 0 >= a + 0) }' || { echo "    $f starts before the file before it"; return 1; }
    last=$t
    n=$((n + 1))
  done
  echo "    $n files: $(ls "$ROOT/d3" | tr '\n' ' ')"
  [ "$n" -ge 3 ]
}
check "several files in order, each readable" rotated

# multithreading
cmd "set multithreading 1" >/dev/null
check "dump refused with multithreading" \
  expect "$(cmd "dump lb1 $ROOT/d1")" "  ERROR: dump not available with multithreading scheduler"
check "no dump refused with multithreading" \
  expect "$(cmd "no dump lb1")" "  ERROR: dump not available with multithreading scheduler"
cmd "set multithreading 0" >/dev/null

# ---------------------------------------------------------------------------
# inject

capture "$NS1" "$ROOT/inject.pcap" -c 3 \
  '(arp and arp[6:2] = 1) or (icmp and icmp[icmptype] = icmp-echo) or (tcp dst port 8001 and tcp[tcpflags] = tcp-syn)' ||
  { echo "FAIL: tcpdump did not start"; exit 1; }
in_client arping -c 1 -w 2 -I eth0 198.51.100.101 >/dev/null 2>&1
in_client ping -c 1 -W 2 198.51.100.101 >/dev/null 2>&1
in_client curl -s --max-time 3 http://198.51.100.101:8001/name.txt >/dev/null
stop_captures
# The listing's packet and verdict lines, without the hexadecimal ones.
listing() { cmd "inject 1 $ROOT/inject.pcap 1 3" | grep -E '^(no:|  *[a-z]+ \.\.\. )'; }
injected() {
  local out len
  out=$(listing)
  # The frames' lengths as the capture has them (arping pads its request).
  mapfile -t len < <(tshark -r "$ROOT/inject.pcap" -T fields -e frame.len 2>/dev/null)
  expect "$out" "no:      1 len: $(printf '%6d' "${len[0]}")
      vrrp ... continue
       arp ... done.
no:      2 len: $(printf '%6d' "${len[1]}")
      vrrp ... continue
       arp ... continue
      ping ... done.
no:      3 len: $(printf '%6d' "${len[2]}")
      vrrp ... continue
       arp ... continue
      ping ... continue
        hc ... continue
    master ... continue
       slb ... done."
}
check "inject 1 3: each frame with each module's verdict" injected
hex_matches() {  # the listing's bytes are the capture's
  local want got
  want=$(tshark -r "$ROOT/inject.pcap" -x -Y 'frame.number == 2' 2>/dev/null |
    sed -n 's/^[0-9a-f]\{4\}  \(\([0-9a-f][0-9a-f] \)*[0-9a-f][0-9a-f]\).*/\1/p' | tr 'a-f' 'A-F' | tr -s ' \n' ' ')
  got=$(cmd "inject 1 $ROOT/inject.pcap 2" | grep -E '^([0-9A-F]{2} )+$' | tr -s ' \n' ' ')
  [ ${#want} -gt 200 ] && expect "${got% }" "${want% }"
}
check "the hex listing is the frame's bytes, 16 a line" hex_matches
third_only() {
  local out
  out=$(cmd "inject 1 $ROOT/inject.pcap 3")
  expect "$(grep -c '^no:' <<<"$out") $(grep '^no:' <<<"$out")" "1 no:      3 len:     74"
}
check "inject with first packet 3 alone runs exactly the third" third_only
check "an interface index out of range" expect "$(cmd "inject 31 $ROOT/inject.pcap 1")" "  ERROR: invalid interface index"

# The textfile writer once the daemon is stopped: the previous file is
# replaced by one that says kvn_up 0 and nothing else.
daemon_gone() { [ ! -e "/proc/$DPID" ] || grep -q '^[0-9]* (.*) Z' "/proc/$DPID/stat"; }
stopped_textfile() {
  local writer t0 got
  writer=$(dirname "$KVN")/../kvn-metrics
  ctl "stop" >/dev/null 2>&1
  poll 10 daemon_gone || { echo "    the daemon did not stop"; return 1; }
  wait "$DPID" 2>/dev/null
  DPID=
  t0=$(date +%s%N)
  KVN=$KVN KVN_ROOT=$ROOT KVN_METRICS_DIR=$ROOT/prom sh "$writer" "$INST" 2>"$ROOT/writer.err" ||
    { echo "    kvn-metrics failed: $(cat "$ROOT/writer.err")"; return 1; }
  echo "    kvn-metrics for the stopped daemon took $((($(date +%s%N) - t0) / 1000000)) ms ($(cat "$ROOT/writer.err"))"
  [ "$(ls "$ROOT/prom")" = "kvn$INST.prom" ] || { ls "$ROOT/prom"; return 1; }
  got=$(grep -v '^#' "$ROOT/prom/kvn$INST.prom")
  expect "$got" "kvn_up 0" && promtool check metrics <"$ROOT/prom/kvn$INST.prom"
}
check "kvn-metrics writes kvn_up 0 alone for a stopped daemon" stopped_textfile

if [ $fail != 0 ]; then
  lab_report
  exit 1
fi
echo "all dump and inject checks passed"
exit 0
