#!/usr/bin/env bash
# Whole-system flood test (laboratory: slb_lab.bash): while one client
# makes ordinary HTTP requests through the daemon, forged new flows from
# the same network go past the daemon's table limits, and the ordinary
# client must not notice.
#
# Servers: 198.51.100.101:80 over the backends' IPv4 addresses and
# [2001:db8:1::101]:80 over their IPv6 addresses, both `sessionid src`.
# The daemon runs with small limits: sessionlimit 5000, maclimit 2000,
# arplimit 2000.
#
# The ordinary client (the client namespace's own addresses, .50 and
# ::50) makes one request to each server before the flood, so it has its
# sessions, and then makes requests one after another, a new connection
# each (curl), IPv4 and IPv6 in turn, from before the flood starts until
# after it ends.
#
# The flood (tests/tools/kvn_flood.py, on a raw socket in the client's
# namespace) sends 40,000 frames at 5,000 a second, every one from a
# random source MAC: TCP SYNs to both servers from random sources of
# 198.51.100.0/24 and 2001:db8:1::/64, SYNs from IPv6 sources whose
# session ids all share one bucket under the unkeyed fold the session
# table once used, and ARP requests for the IPv4 server from random
# senders. Each SYN from a new address is a new session, a new learnt
# MAC and a new learnt neighbour.
#
# Expected, every figure printed:
#   - no request of the ordinary client fails (slow ones are counted);
#   - afterwards the daemon still runs and answers `kvn cmdctl`; it holds
#     at most sessionlimit sessions, maclimit learnt MACs (beside the
#     targets' own) and arplimit passively learnt neighbours (the
#     routing step's destinations among them, and no new entry of
#     another kind), each table filled to its limit; the longest
#     chain of its session table is short, although a quarter or more of
#     the sessions it holds (from its session dump) share one bucket
#     under the unkeyed fold;
#   - its VmRSS outside the session table's bucket heads (a fixed array
#     of 2^24 heads that sessionlimit does not size; its resident part is
#     printed) has grown by less than the limits allow: sessionlimit
#     session records, maclimit MAC entries, arplimit ARP entries, and
#     8 MiB;
#   - "session table full" was logged, at most once a second.
#
# Usage: flood.sh <kvn binary> [...]; needs root, ip, curl, nc, ethtool
# and python3. Takes about 20 s. Documentation addresses only; namespaces
# and processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnflood$$
INST=24
SLB_HTTP=80
SLB_TCP=
SLB_UDP=
VIP4=198.51.100.101
VIP6=2001:db8:1::101
SESSIONLIMIT=5000
MACLIMIT=2000
ARPLIMIT=2000
FLOOD_FRAMES=40000
FLOOD_RATE=5000
FLOOD_SECONDS=12   # the flood's own time limit (40,000 frames take 8 s)
FLOOD=$(cd "$(dirname "$0")/../tools" && pwd)/kvn_flood.py
EXTRA_PIDS=()
source "$(dirname "$0")/slb_lab.bash"

flood_cleanup() {
  local p
  [ -n "$ROOT" ] && touch "$ROOT/stop" 2>/dev/null
  for p in "${EXTRA_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${EXTRA_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  slb_lab_cleanup
}

SLB_CONFIG=$(
  cat <<CONF
set sessionlimit $SESSIONLIMIT
set maclimit $MACLIMIT
set arplimit $ARPLIMIT
CONF
  for k in 1 2 3; do
    cat <<CONF
target $k {
  ipaddr $(backend_ip "$k")
  port 80
  sessionid dst
}
target $((k + 3)) {
  ipaddr6 $(backend_ip6 "$k")
  port 80
  sessionid dst
}
CONF
  done
  cat <<CONF
commit targets 1,2,3,4,5,6
server 1 {
  ipaddr $VIP4
  port 80
  protocol tcp
  sessionid src
  targets 1,2,3
}
server 2 {
  ipaddr6 $VIP6
  port 80
  protocol tcp
  sessionid src
  targets 4,5,6
}
commit servers 1,2
CONF
)
slb_lab_start
trap flood_cleanup EXIT

# now_ms: wall-clock milliseconds.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
rss_kb() { awk '$1 == "VmRSS:" { print $2 }' "/proc/$DPID/status"; }
stinfo_field() { cmd "show stinfo" | sed -n "s/^  $1[ .]*: *\([0-9]*\)$/\1/p"; }
sessions_total() { stinfo_field "current number of TOTAL sessions"; }
mac_rows() { cmd "show machash" | grep -cE '^  ([0-9a-f]{2}:){5}[0-9a-f]{2} '; }
target_mac_rows() { cmd "show machash" | grep -cE '^  ([0-9a-f]{2}:){5}[0-9a-f]{2} +[0-9]+ '; }
arp_rows() { cmd "show arphash" | grep -cE '^  [0-9a-f:.]+ +[46] '; }
psv_rows() { cmd "show arphash" | grep -E '^  [0-9a-f:.]+ +[46] ' | grep -c ' psv '; }
psv_unresolved_rows() {
  cmd "show arphash" | grep -E '^  [0-9a-f:.]+ +[46] 00:00:00:00:00:00 ' | grep -c ' psv '
}
# heads_kb: resident kB of the session table's bucket heads: 2^24 heads of
# 8 bytes, the one mapping of 120 MiB or more (offered as huge pages, its
# 2 MiB-aligned middle is a mapping of its own); "none" when there is not
# exactly one.
heads_kb() {
  awk '/^[0-9a-f]+-[0-9a-f]+ / { big = 0 } $1 == "Size:" && $2 >= 122880 { big = 1; n++ }
    big && $1 == "Rss:" { r += $2 } END { print (n == 1 ? r : "none") }' "/proc/$DPID/smaps"
}
FULL_TEXT="session table full"

get() { in_client curl -s -g --max-time 5 "$1"; }
# session_ids: the id of every session line of a listing or a session
# dump on standard input (the column after ftimeout, with or without the
# SYNC mark before it).
session_ids() { awk '{ print ($6 == "SYNC" ? $7 : $6) }'; }
has_session() { cmd "show sessions" | session_ids | grep -qxF -- "$1"; }
B4=$(get "http://$VIP4/name.txt")
B6=$(get "http://[$VIP6]/name.txt")
echo "before the flood: IPv4 server answered by ${B4:-nothing}, IPv6 server by ${B6:-nothing}"
[[ $B4 == backend-[123] && $B6 == backend-[123] ]] || { echo "FAIL: the servers do not answer"; lab_report; exit 1; }
# The ids the crafted sources are made for: the address, a dot and 0.
cmd "show sessions"
check "the client's IPv4 session id is $CLIENT:0" has_session "$CLIENT:0"
check "the client's IPv6 session id is $CLIENT6.0" has_session "$CLIENT6.0"

# ---------------------------------------------------------------------------
# The ordinary client: requests until the file "stop" appears, bounded in
# count and time; per request its start, end, curl's exit code, the
# family and the answer.
client_loop() {
  local i t0 out rc url fam
  for ((i = 0; i < 4000 && SECONDS < 90; i++)); do
    [ -e "$ROOT/stop" ] && break
    if ((i % 2)); then fam=6 url="http://[$VIP6]/name.txt"; else fam=4 url="http://$VIP4/name.txt"; fi
    t0=$EPOCHREALTIME
    out=$(curl -s -g --max-time 5 "$url")
    rc=$?
    echo "${t0/./} ${EPOCHREALTIME/./} $rc $fam ${out:-none}"
  done >"$ROOT/client"
}
export -f client_loop
export ROOT VIP4 VIP6
ip netns exec "$NS1" bash -c client_loop &
CLIENT_PID=$!
EXTRA_PIDS+=($CLIENT_PID)
requests() { cat "$ROOT/client" 2>/dev/null | wc -l; }
started() { [ "$(requests)" -ge 4 ]; }
poll 10 started || { echo "FAIL: the ordinary client makes no requests"; exit 1; }

RSS_BEFORE=$(rss_kb)
HEADS_BEFORE=$(heads_kb)
SESSIONS_BEFORE=$(sessions_total)
MACS_BEFORE=$(mac_rows)
ARP_BEFORE=$(arp_rows)
PSV_BEFORE=$(psv_rows)
BYTES_PER_SESSION=$(cmd "show stinfo" | sed -n 's/^  bytes\/session: \([0-9]*\)$/\1/p')
echo "before the flood: VmRSS $RSS_BEFORE kB ($HEADS_BEFORE kB of it session bucket heads)," \
  "$SESSIONS_BEFORE sessions ($BYTES_PER_SESSION bytes each), $MACS_BEFORE MACs, $ARP_BEFORE ARP entries" \
  "($PSV_BEFORE passive)"

# ---------------------------------------------------------------------------
echo "== flood (at $SECONDS s)"
FLOOD_START=$(now_ms)
ip netns exec "$NS1" timeout $((FLOOD_SECONDS + 20)) python3 "$FLOOD" send --dev eth0 --dst-mac "$VMAC" \
  --net4 198.51.100.0/24 --net6 2001:db8:1::/64 --vip4 "$VIP4" --vip6 "$VIP6" --port 80 --suffix .0 \
  --avoid "$CLIENT,198.51.100.1,198.51.100.2" \
  --count $FLOOD_FRAMES --rate $FLOOD_RATE --seconds $FLOOD_SECONDS >"$ROOT/flood.out" 2>&1
FLOOD_RC=$?
FLOOD_END=$(now_ms)
sed 's/^/  /' "$ROOT/flood.out"
check "the flood tool ran" test $FLOOD_RC = 0
# The ordinary client goes on for another second or more, then stops.
after_flood() { [ "$(awk -v t="$FLOOD_END" '$1 / 1000 > t' "$ROOT/client" | wc -l)" -ge 4 ]; }
check "the ordinary client went on after the flood" poll 10 after_flood
touch "$ROOT/stop"
wait "$CLIENT_PID"

# ---------------------------------------------------------------------------
echo "== after the flood (at $SECONDS s)"
check "the daemon runs" kill -0 "$DPID"
VERSION=$(echo "show version" | KVN_ROOT=$ROOT timeout 10 "$KVN" -i "$INST" cmdctl)
VERSION_RC=$?
VERSION_LINE=$(grep -m1 -E '^ +This is Korvane [0-9]+\.[0-9]{3} ' <<<"$VERSION")
echo "kvn -i $INST cmdctl 'show version': exit $VERSION_RC:${VERSION_LINE:- no version line}"
check "the daemon answers cmdctl" test "$VERSION_RC" = 0 -a -n "$VERSION_LINE"

# The ordinary client's requests: those that started during the flood
# and all of them.
read -r TOTAL FAILED SLOW DURING WORST < <(awk -v s="$FLOOD_START" -v e="$FLOOD_END" '
  { n++; ms = ($2 - $1) / 1000; if (ms > worst) worst = ms
    if ($3 != 0 || $5 !~ /^backend-[123]$/) bad++
    if (ms > 1000) slow++
    if ($1 / 1000 >= s && $1 / 1000 <= e) during++ }
  END { printf "%d %d %d %d %d\n", n, bad, slow, during, worst }' "$ROOT/client")
echo "ordinary client: $TOTAL requests ($DURING started during the flood), $FAILED failed," \
  "$SLOW took over 1 s, the slowest $WORST ms"
awk -v s="$FLOOD_START" '$3 != 0 || $5 !~ /^backend-[123]$/ {
    printf "    failed: IPv%s request started %d ms after the flood began: curl exit %s after %d ms, answer %s\n",
      $4, $1 / 1000 - s, $3, ($2 - $1) / 1000, $5 }' "$ROOT/client" | head -10
check "no request of the ordinary client failed" test "$FAILED" = 0
check "the ordinary client made requests through the flood" test "$DURING" -ge 20

SESSIONS=$(sessions_total)
CREATED=$(stinfo_field "sessions created since startup")
LONGEST=$(cmd "show maxbucket" | sed -n 's/^  length of longest session table bucket list: \([0-9]*\)$/\1/p')
echo "sessions: $SESSIONS held (sessionlimit $SESSIONLIMIT), $CREATED created since start-up," \
  "longest bucket chain $LONGEST"
check "at most sessionlimit sessions" test "${SESSIONS:-999999}" -le $SESSIONLIMIT
check "the flood filled the session table" test "${SESSIONS:-0}" -ge $SESSIONLIMIT
check "the crafted ids share no bucket chain" test "${LONGEST:-999999}" -le 8
# The held ids under the unkeyed fold: the crafted ones among them would
# make one chain.
ctl "sessiondump /sessions.dump" >/dev/null
FOLD=$(session_ids <"$ROOT/sessions.dump" | python3 "$FLOOD" fold)
read -r DUMPED _ FOLD_CHAIN _ <<<"$FOLD"
echo "held session ids: $FOLD"
check "the dump holds every session" test "${DUMPED:-0}" = "${SESSIONS:-x}"
check "crafted ids are a quarter or more of the held sessions" test "${FOLD_CHAIN:-0}" -ge $((SESSIONLIMIT / 4))

MACS=$(mac_rows)
TARGET_MACS=$(target_mac_rows)
echo "MAC table: $MACS entries, $TARGET_MACS of them targets' (maclimit $MACLIMIT)"
check "at most maclimit learnt MACs" test $((MACS - TARGET_MACS)) -le $MACLIMIT
check "the flood filled the MAC table" test $((MACS - TARGET_MACS)) -ge $MACLIMIT

# Passive entries: the learnt neighbours and the destinations the routing
# step asked for when a reply went to a neighbour the table had let go
# (unresolved until it answers), together at most arplimit.
ARPS=$(arp_rows)
PSV=$(psv_rows)
PSV_UNRESOLVED=$(psv_unresolved_rows)
echo "ARP table: $ARPS entries, $PSV passive ($PSV_UNRESOLVED of them unresolved) (arplimit $ARPLIMIT)"
check "at most arplimit passive entries" test "$PSV" -le "$ARPLIMIT"
check "no other ARP entry came" test $((ARPS - PSV)) -le $((ARP_BEFORE - PSV_BEFORE))
check "the flood filled the ARP table" test "$PSV" -ge "$ARPLIMIT"

# The daemon's memory outside the session table's bucket heads, whose
# size is fixed (2^24 heads, 128 MiB) whatever sessionlimit says: the
# session records (sessionlimit of them, in whole 2 MiB pages and one
# more where they start), maclimit MAC entries, arplimit ARP entries,
# and 8 MiB for everything else (buffers, command threads).
RSS_AFTER=$(rss_kb)
HEADS_AFTER=$(heads_kb)
echo "VmRSS: before $RSS_BEFORE kB, after $RSS_AFTER kB, growth $((RSS_AFTER - RSS_BEFORE)) kB;" \
  "session bucket heads resident: before $HEADS_BEFORE kB, after $HEADS_AFTER kB"
if [[ $HEADS_BEFORE$HEADS_AFTER =~ ^[0-9]+$ ]]; then
  HUGE_KB=2048
  RECORDS_KB=$(((SESSIONLIMIT * BYTES_PER_SESSION / 1024 / HUGE_KB + 2) * HUGE_KB))
  OTHER=$(((RSS_AFTER - HEADS_AFTER) - (RSS_BEFORE - HEADS_BEFORE)))
  BOUND=$((RECORDS_KB + (MACLIMIT * 128 + ARPLIMIT * 256) / 1024 + 8192))
  echo "  growth outside the bucket heads $OTHER kB, bound $BOUND kB (session records $RECORDS_KB kB," \
    "MAC entries $((MACLIMIT * 128 / 1024)) kB, ARP entries $((ARPLIMIT * 256 / 1024)) kB, 8192 kB more)"
  check "VmRSS outside the bucket heads grew within the bound the limits give" test "$OTHER" -le "$BOUND"
else
  echo "FAIL: the session bucket heads are not one mapping of the daemon"; fail=1
fi

LOG=$(ctl "show log")
FULL_LINES=$(grep -F -- "$FULL_TEXT" <<<"$LOG")
FULL_COUNT=$(grep -c . <<<"$FULL_LINES")
LEFT_OUT=$(sed -n 's/.* (\([0-9]*\) more like it left out)$/\1/p' <<<"$FULL_LINES" | awk '{ s += $1 } END { print s + 0 }')
FLOOD_SPAN=$(((FLOOD_END - FLOOD_START + 999) / 1000))
echo "'$FULL_TEXT' logged $FULL_COUNT times over the flood's $FLOOD_SPAN s, $LEFT_OUT more left out:"
sed 's/^/  /' <<<"$FULL_LINES"
check "the full session table was logged" test "$FULL_COUNT" -ge 1
check "at most about once a second" test "$FULL_COUNT" -le $((FLOOD_SPAN + 2))
# Two lines in one clock second would be two in one uptime second too,
# unless they fall on either side of an uptime second's start.
PER_SECOND=$(awk '{ print $2 }' <<<"$FULL_LINES" | uniq -c | awk '{ if ($1 > m) m = $1 } END { print m + 0 }')
check "never more than two in one clock second" test "$PER_SECOND" -le 2

lab_report
exit $fail
