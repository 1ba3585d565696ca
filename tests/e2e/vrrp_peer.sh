#!/usr/bin/env bash
# Whole-system test of who may speak for a VRRP peer: two kvn nodes that
# synchronise their sessions (acknowledged mode, autoresync), and a third
# host on the same bridge that forges frames with kvn_wire.
#
#   node A   $NSA  lb1: network 1, 192.0.2.0/24, real 192.0.2.2, virt .1
#                  lb2: a direct link to B (the sync interface, phase 2)
#   node B   $NSB  the same, real 192.0.2.3
#   forger   $NSX  eth0 on the bridge (no address of its own)
#   switch   $NSW  bridge br0 joining lb1 of both nodes and the forger
# VRID 5. The cases:
#   sync       A (100) fills 50 sessions; B holds all 50 and A has them
#              acknowledged; B's autoresync is answered once
#   forged     session updates to B from outside the VRRP network, from A's
#              address with a wrong MAC, and one re-pointing a real session:
#              B's table does not change; acknowledgements to A from
#              outside; a flood of 200 resync requests to A from outside
#              and from a wrong MAC: A sends nothing, logs no request;
#              show vrrp counts the drops by reason
#   flood      200 resync requests that look exactly like B's: one resync
#              is run and answered, the others are refused while it runs
#   peer list  A with `vrrp peer 192.0.2.3`: adverts of priority 200 from
#              192.0.2.99 for 5 s change nothing (A MASTER, B BACKUP); the
#              same without the list takes A's mastership (the contrast)
#   sync link  with `synciface lb2` on both, a session update that is right
#              in every byte but comes over the bridge is not taken, while
#              real synchronisation runs over the link
#
# Usage: vrrp_peer.sh <kvn binary> <kvnagent> <kvn_wire>; needs root, ip,
# bridge and python3. Documentation addresses only; namespaces and
# processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
WIRE=$(readlink -f "${3:-}")
TAG=kvnvp$$
NSA="$TAG-a" NSB="$TAG-b" NSW="$TAG-sw" NSX="$TAG-x"
NSD=$NSA NS1=$NSB NS2=$NSW
VMAC=00:00:5e:00:01:05
source "$(dirname "$0")/lab_lib.bash"
lab_require ip bridge python3
[ -x "$WIRE" ] || skip "kvn_wire not built"
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
declare -A PID ROOTS INSTS=([a]=21 [b]=22)
ROOTS[a]=$ROOT/a
ROOTS[b]=$ROOT/b

peer_cleanup() {
  local n
  for n in a b; do stop_node "$n"; done
  ip netns del "$NSX" 2>/dev/null
  lab_cleanup
}
trap peer_cleanup EXIT

for ns in "$NSA" "$NSB" "$NSW" "$NSX"; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
for ns in "$NSA" "$NSB" "$NSX"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done
ip -n "$NSW" link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip -n "$NSW" link set br0 up || exit 1
# The switch forwards frames as a plain switch does, without the host's IP
# checks: the sync frames of older nodes claim 8 bytes more than they hold,
# and what is tested here is who may send them.
ip netns exec "$NSW" sysctl -qw net.bridge.bridge-nf-call-iptables=0 2>/dev/null
for n in a b; do
  ns="$TAG-$n"
  ip link add lb1 netns "$ns" type veth peer name "sw-$n" netns "$NSW" &&
    ip -n "$NSW" link set "sw-$n" master br0 up && ip -n "$ns" link set lb1 up || exit 1
  mkdir -p "${ROOTS[$n]}/etc" "${ROOTS[$n]}/var/run"
done
ip link add lb2 netns "$NSA" type veth peer name lb2 netns "$NSB" &&
  ip -n "$NSA" link set lb2 up && ip -n "$NSB" link set lb2 up || exit 1
ip link add eth0 netns "$NSX" type veth peer name sw-x netns "$NSW" &&
  ip -n "$NSW" link set sw-x master br0 up && ip -n "$NSX" link set eth0 up || exit 1

nctl() { echo "$2" | KVN_ROOT=${ROOTS[$1]} timeout 10 "$KVN" control "${INSTS[$1]}"; }
state_of() { nctl "$1" "show vrrp" 2>/dev/null | sed -n 's/^  state     //p'; }
is_state() { [ "$(state_of "$1")" = "$2" ]; }
log_count_of() { nctl "$1" "show log" | grep -cF -- "$2"; }
sessions_of() { nctl "$1" "show stinfo" | sed -n 's/.*TOTAL sessions[ .]*: *//p'; }
acked_of() { nctl "$1" "show stinfo" | sed -n "s/.*ACK'ed sessions[ .]*: *//p"; }
has_sessions() { [ "$(sessions_of "$1")" = "$2" ]; }
all_acked() { [ "$(acked_of a)" = 50 ]; }
dropped_line() { nctl "$1" "show vrrp" | grep -F "dropped   " | grep -F -- "$2"; }

# frame <type> <source address> <source MAC> [priority] [session id] [target]:
# a VRRP-format frame of VRID 5 in hex, as a node would send it (checksums
# right): an advertisement listing 192.0.2.1, a session update or
# acknowledgement (server 1, the target given, timeout 300), or a 50-byte
# resync request.
frame() {
  python3 - "$@" <<'PY'
import sys
def csum(b):
    s = 0
    for i in range(0, len(b), 2):
        s += (b[i] << 8) + (b[i + 1] if i + 1 < len(b) else 0)
    while s >> 16:
        s = (s & 0xffff) + (s >> 16)
    return (~s) & 0xffff
a = sys.argv[1:]
typ = int(a[0], 16)
src = bytes(int(x) for x in a[1].split('.'))
mac = bytes.fromhex(a[2].replace(':', ''))
prio = int(a[3]) if len(a) > 3 else 100
if typ == 0x21:
    count, payload = 1, bytes([192, 0, 2, 1]) + bytes(8)
elif typ in (0x24, 0x26):
    sid = a[4].encode()
    target = int(a[5]) if len(a) > 5 else 1
    count = 20
    payload = (1).to_bytes(2, 'big') + target.to_bytes(2, 'big') + (300).to_bytes(4, 'big') + sid.ljust(64, b'\0') + bytes(8)
else:
    count, payload = 0, bytes(8)
ip = bytearray([0x45, 0]) + (36 + 4 * count).to_bytes(2, 'big') + bytes([0, 0, 0x40, 0, 255, 112, 0, 0]) + src + bytes([224, 0, 0, 18])
ip[10:12] = csum(ip).to_bytes(2, 'big')
v = bytearray([typ, 5, prio, count, 0, 1, 0, 0]) + payload
v[6:8] = csum(v).to_bytes(2, 'big')
print((bytes.fromhex('01005e000012') + mac + bytes([8, 0]) + bytes(ip) + bytes(v)).hex())
PY
}

# send <frame>...: the forger sends the frames and prints, for 1.5 s, what
# arrives (one line per frame: length and bytes in hex).
send() { ip netns exec "$NSX" "$WIRE" eth0 1500 "$@"; }
# sync_frames <type> <source MAC>: how many frames of that VRRP type from
# that MAC a capture on the standard input holds.
sync_frames() { awk -v t="$1" -v m="$(echo "$2" | tr -d :)" 'substr($2, 13, 12) == m && substr($2, 69, 2) == t' | wc -l; }

# start_node <node> <priority> [configuration lines...]
start_node() {
  local n=$1 prio=$2 real
  shift 2
  stop_node "$n"
  [ "$n" = a ] && real=192.0.2.2 || real=192.0.2.3
  {
    printf 'interface 1 {\n  name lb1\n}\ninterface 2 {\n  name lb2\n}\ncommit interfaces 1,2\n'
    printf 'vrrp {\n  vrid 5\n  priority %s\n  network 1\n}\n' "$prio"
    printf 'set sessionsyncack 1\nset sessionautoresync 1\nset syncackbdelay 1\n'
    local line
    for line in "$@"; do echo "$line"; done
    printf 'network 1 {\n  addr 192.0.2.0\n  mask 255.255.255.0\n  real %s\n  virt 192.0.2.1\n  interface 1\n' "$real"
    [ -n "${SYNCIF:-}" ] && printf '  synciface lb2\n'
    printf '}\ncommit network 1\n'
  } >"${ROOTS[$n]}/etc/kvn${INSTS[$n]}.conf"
  KVN_ROOT=${ROOTS[$n]} ip netns exec "$TAG-$n" "$KVN" -f start "${INSTS[$n]}" >"${ROOTS[$n]}/daemon.out" 2>&1 &
  PID[$n]=$!
  poll 15 nctl "$n" "show version" >/dev/null 2>&1 || { echo "FAIL: node $n did not come up"; cat "${ROOTS[$n]}/daemon.out"; exit 1; }
}

stop_node() {  # stop_node <node>: ends the node's daemon by its pid
  local p=${PID[$1]:-}
  [ -z "$p" ] && return 0
  kill "$p" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  PID[$1]=
}

# pair [configuration lines for A]: A (100) master and B (50) backup with 50
# synchronised, acknowledged sessions and B's autoresync answered.
pair() {
  stop_node a; stop_node b
  start_node a 100 "$@"
  poll 10 is_state a MASTER || { echo "FAIL: A did not become MASTER"; return 1; }
  start_node b 50
  poll 10 is_state b BACKUP || { echo "FAIL: B is not BACKUP"; return 1; }
  nctl a "stfill 50" >/dev/null
  poll 40 has_sessions b 50 && poll 30 all_acked &&
    poll 30 bash -c "echo 'show log' | KVN_ROOT=${ROOTS[b]} timeout 10 $KVN control ${INSTS[b]} | grep -q 'SESSION AUTORESYNC ACK FROM MASTER RECEIVED'" &&
    poll 30 all_acked
}

A_MAC=06:00:c0:00:02:02 B_MAC=06:00:c0:00:02:03 BAD_MAC=02:00:00:00:00:99

echo "== sync"
t0=$SECONDS
check "B holds A's 50 sessions, all acknowledged, its autoresync answered" pair
echo "  took $((SECONDS - t0)) s; B holds $(sessions_of b), A has $(acked_of a) acknowledged"

echo "== forged"
before_b=$(nctl b "show sessions TEST-DATA-0000000000" | grep -F TEST-DATA-0000000000)
send "$(frame 24 198.51.100.99 $VMAC 100 FORGED-OUTSIDE)" "$(frame 24 192.0.2.2 $BAD_MAC 100 FORGED-MAC)" \
  "$(frame 24 198.51.100.99 $VMAC 100 TEST-DATA-0000000000 7)" "$(frame 24 192.0.2.2 $BAD_MAC 100 TEST-DATA-0000000001 7)" \
  "$(frame 26 198.51.100.99 06:00:c6:33:64:63 100 TEST-DATA-0000000002)" >/dev/null
check "B took no forged session" expect "$(sessions_of b)" 50
check "no FORGED id on B" expect "$(nctl b "show sessions FORGED" | grep -c FORGED)" 0
check "the real session still points where it did" expect \
  "$(nctl b "show sessions TEST-DATA-0000000000" | grep -F TEST-DATA-0000000000 | awk '{print $1, $2}')" \
  "$(echo "$before_b" | awk '{print $1, $2}')"
check "B counts the update from outside" dropped_line b "sender outside the VRRP network"
check "B counts the updates from a wrong MAC" dropped_line b "2: MAC address is not the peer's"
check "A counts the acknowledgement from outside" dropped_line a "sender outside the VRRP network"
check "B logs the drops" bash -c "echo 'show log' | KVN_ROOT=${ROOTS[b]} timeout 10 $KVN control ${INSTS[b]} | grep -q 'dropped VRRP frame type 0x24 from 198.51.100.99'"
requests=$(log_count_of a "AUTORESYNC REQUEST RECEIVED FROM BACKUP")
resyncs=$(log_count_of a "ENTRIES SCHEDULED")
flood=()
for i in $(seq 100); do flood+=("$(frame 27 198.51.100.99 06:00:c6:33:64:63)"); done
f_mac=$(frame 27 192.0.2.3 $BAD_MAC)
for i in $(seq 100); do flood+=("$f_mac"); done
got=$(send "${flood[@]}")
sent24=$(echo "$got" | sync_frames 24 $VMAC)
sent28=$(echo "$got" | sync_frames 28 $A_MAC)
echo "  A sent $sent24 session updates and $sent28 resync answers during the forged flood"
check "A sends nothing for 200 forged resync requests" expect "$sent24 $sent28" "0 0"
check "A logs no request and runs no resync" expect \
  "$(log_count_of a "AUTORESYNC REQUEST RECEIVED FROM BACKUP") $(log_count_of a "ENTRIES SCHEDULED")" "$requests $resyncs"
check "A counts them: 100 from outside" dropped_line a "101: sender outside the VRRP network"
check "A counts them: 100 from a wrong MAC" dropped_line a "100: MAC address is not the peer's"
check "A logs the drops at most once in ten seconds" \
  bash -c "[ \$(echo 'show log' | KVN_ROOT=${ROOTS[a]} timeout 10 $KVN control ${INSTS[a]} | grep -c 'dropped VRRP frame') -le 2 ]"

echo "== flood"
f_peer=$(frame 27 192.0.2.3 $B_MAC)
flood=()
for i in $(seq 200); do flood+=("$f_peer"); done
got=$(send "${flood[@]}")
sent24=$(echo "$got" | sync_frames 24 $VMAC)
sent28=$(echo "$got" | sync_frames 28 $A_MAC)
echo "  A sent $sent24 session updates and $sent28 resync answers for 200 requests as from B"
check "one resync answered" expect "$sent28" 1
check "one resync scheduled" expect "$(log_count_of a "ENTRIES SCHEDULED")" $((resyncs + 1))
check "the table sent once at most (50 sessions)" test "$sent24" -le 50
refused=$(dropped_line a "a resync is already running" | awk '{print $2}' | tr -d :)
echo "  $refused requests refused while the resync ran"
check "the repeats refused while it ran" test "${refused:-0}" -ge 150

echo "== peer list"
for row in "listed" "unlisted"; do
  if [ "$row" = listed ]; then
    nctl a "vrrp peer 192.0.2.3" >/dev/null
    nctl b "vrrp peer 192.0.2.2" >/dev/null
  else
    nctl a "no vrrp peer" >/dev/null
    nctl b "no vrrp peer" >/dev/null
  fi
  advert=$(frame 21 192.0.2.99 $VMAC 200)
  t0=$SECONDS
  while [ $((SECONDS - t0)) -lt 5 ]; do send "$advert" >/dev/null; done
  if [ "$row" = listed ]; then
    check "priority 200 from 192.0.2.99 outside the peer list: A stays MASTER" is_state a MASTER
    check "B stays BACKUP" is_state b BACKUP
    check "A counts the adverts" dropped_line a "sender not in the peer list"
    check "the list is shown" bash -c "echo 'show vrrp' | KVN_ROOT=${ROOTS[a]} timeout 10 $KVN control ${INSTS[a]} | grep -q '^  peers     192.0.2.3$'"
  else
    check "without the list the same adverts take A's mastership (the contrast)" is_state a BACKUP
  fi
done

echo "== sync link"
SYNCIF=1
check "a pair synchronising over lb2" pair
echo "  B holds $(sessions_of b), A has $(acked_of a) acknowledged"
drops_before=$(dropped_line b "interface does not carry synchronisation" | awk '{print $2}' | tr -d :)
send "$(frame 24 192.0.2.2 $VMAC 100 FORGED-BRIDGE)" >/dev/null
check "an update right in every byte but over the bridge is not taken" expect "$(sessions_of b)" 50
check "B counts it" dropped_line b "$(( ${drops_before:-0} + 1 )): interface does not carry synchronisation"
nctl a "stfill 60" >/dev/null
check "real synchronisation over lb2 goes on (60 sessions)" poll 30 has_sessions b 60

if [ $fail != 0 ]; then
  for n in a b; do echo "-- node $n"; nctl "$n" "show vrrp"; nctl "$n" "show log" | tail -40; done
fi
exit $fail
