#!/usr/bin/env bash
# Whole-system test of session and NAT synchronisation between two kvn
# nodes of a VRRP pair joined through Linux bridges that hand IPv4 to the
# host's packet filter (bridge netfilter on, as in new namespaces of
# current kernels, and multicast snooping left on). Such a bridge drops
# an IPv4 frame shorter than its IP total length says, so this is the
# test that the pair's synchronisation frames are as long as they claim.
#
#   client   $NSC  eth0 198.51.100.50/24 on the clients' bridge
#   node A   $NSA  lb1 on the clients' bridge: network 1, 198.51.100.0/24,
#                  real .2, virt .1 (the VRRP network, vrid 8, priority 100);
#                  lb2 on the backends' bridge: network 2, 203.0.113.0/24,
#                  real .2, virt .1
#   node B   $NSB  the same with real addresses .3, priority 50
#   backend  $NSK  eth0 203.0.113.11/24, route to the clients via
#                  203.0.113.1; an HTTP server on 8080
#   bridges  $NSW1 (clients), $NSW2 (backends), each with
#                  net.bridge.bridge-nf-call-iptables=1 in its namespace
# Server 1 is 198.51.100.100:80 (sessionid src+port) over target 1, the
# backend's 8080; server 2, 198.51.100.101:80, the same with `proxy
# enable`, whose connections leave from an address and port of the node's
# own (a GNAT association). The client makes four requests to each. The
# backup must then hold every session of the master, and every one of its
# NAT associations, with the same addresses and ports.
#
# Usage: sync_bridge.sh <kvn binary> [...]; needs root, ip, curl, python3
# and bridge netfilter in the kernel (/proc/sys/net/bridge).
# Documentation addresses only; namespaces and processes are removed by
# exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnsb$$
NSA="$TAG-a" NSB="$TAG-b" NSC="$TAG-cl" NSK="$TAG-k1" NSW1="$TAG-s1" NSW2="$TAG-s2"
NSD=$NSA NS1=$NSB NS2=$NSC
source "$(dirname "$0")/lab_lib.bash"
lab_require ip curl python3
[ -d /proc/sys/net/bridge ] || skip "no bridge netfilter in this kernel (/proc/sys/net/bridge)"
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
declare -A PID ROOTS INSTS=([a]=22 [b]=23)
ROOTS[a]=$ROOT/a
ROOTS[b]=$ROOT/b
HTTP_PID=

sb_cleanup() {
  local n
  [ -n "$HTTP_PID" ] && kill "$HTTP_PID" 2>/dev/null && wait "$HTTP_PID" 2>/dev/null
  for n in a b; do
    if [ -n "${PID[$n]:-}" ]; then
      kill "${PID[$n]}" 2>/dev/null
      for _ in $(seq 50); do kill -0 "${PID[$n]}" 2>/dev/null || break; sleep 0.1; done
      kill -9 "${PID[$n]}" 2>/dev/null
      wait "${PID[$n]}" 2>/dev/null
    fi
  done
  for ns in "$NSK" "$NSW1" "$NSW2"; do ip netns del "$ns" 2>/dev/null; done
  lab_cleanup
}
trap sb_cleanup EXIT

for ns in "$NSA" "$NSB" "$NSC" "$NSK" "$NSW1" "$NSW2"; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
for ns in "$NSA" "$NSB"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.ip_forward=0; done
for w in "$NSW1" "$NSW2"; do
  ip -n "$w" link add br0 type bridge forward_delay 0 && ip -n "$w" link set br0 up || exit 1
  ip netns exec "$w" sysctl -qw net.bridge.bridge-nf-call-iptables=1 ||
    skip "cannot switch bridge netfilter on in a namespace"
  [ "$(ip netns exec "$w" sysctl -n net.bridge.bridge-nf-call-iptables)" = 1 ] || skip "bridge netfilter stays off"
done
port() {  # port <namespace> <device> <switch> <switch port>
  ip link add "$2" netns "$1" type veth peer name "$4" netns "$3" &&
    ip -n "$3" link set "$4" master br0 up && ip -n "$1" link set "$2" up
}
for n in a b; do
  port "$TAG-$n" lb1 "$NSW1" "p1-$n" && port "$TAG-$n" lb2 "$NSW2" "p2-$n" || exit 1
  mkdir -p "${ROOTS[$n]}/etc" "${ROOTS[$n]}/var/run"
done
port "$NSC" eth0 "$NSW1" p1-c && ip -n "$NSC" addr add 198.51.100.50/24 dev eth0 || exit 1
port "$NSK" eth0 "$NSW2" p2-k && ip -n "$NSK" addr add 203.0.113.11/24 dev eth0 &&
  ip -n "$NSK" route add 198.51.100.0/24 via 203.0.113.1 || exit 1
mkdir -p "$ROOT/www" && echo backend >"$ROOT/www/id.txt"
ip netns exec "$NSK" python3 -m http.server 8080 --bind 203.0.113.11 --directory "$ROOT/www" >"$ROOT/http.log" 2>&1 &
HTTP_PID=$!

nctl() { echo "$2" | KVN_ROOT=${ROOTS[$1]} timeout 10 "$KVN" control "${INSTS[$1]}"; }
is_state() { [ "$(nctl "$1" "show vrrp" 2>/dev/null | sed -n 's/^  state     //p')" = "$2" ]; }
# sessions_of <node>: server, target and id of each session, sorted.
sessions_of() { nctl "$1" "show sessions" 2>/dev/null | awk '$1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ {print $1, $2, $NF}' | sort; }
# gnat_of <node>: both sides of each GNAT association (the age left out), sorted.
gnat_of() { nctl "$1" "show nat" 2>/dev/null | awk '/ (TCP|UDP|ECH)[46] / && NF == 7 {print $1, $2, $3, $4, $5, $6}' | sort; }
target_up() { nctl "$1" "show targets" 2>/dev/null | grep -q ' operational '; }

start_node() {  # start_node <node> <priority> <last byte of the real addresses>
  local n=$1
  cat >"${ROOTS[$n]}/etc/kvn${INSTS[$n]}.conf" <<CONF
set syncackbdelay 1
interface 1 {
  name lb1
}
interface 2 {
  name lb2
}
commit interface 1,2
vrrp {
  vrid 8
  priority $2
  network 1
}
network 1 {
  addr 198.51.100.0
  mask 255.255.255.0
  real 198.51.100.$3
  virt 198.51.100.1
  interface 1
}
network 2 {
  addr 203.0.113.0
  mask 255.255.255.0
  real 203.0.113.$3
  virt 203.0.113.1
  interface 2
}
commit network 1,2
target 1 {
  ipaddr 203.0.113.11
  port 8080
  sessionid dst+port
}
commit target 1
server 1 {
  ipaddr 198.51.100.100
  port 80
  protocol tcp
  sessionid src+port
  targets 1
}
server 2 {
  ipaddr 198.51.100.101
  port 80
  protocol tcp
  sessionid src+port
  proxy enable
  targets 1
}
commit server 1,2
CONF
  KVN_ROOT=${ROOTS[$n]} ip netns exec "$TAG-$n" "$KVN" -f start "${INSTS[$n]}" >"${ROOTS[$n]}/daemon.out" 2>&1 &
  PID[$n]=$!
  poll 15 nctl "$n" "show version" >/dev/null 2>&1 || { echo "FAIL: node $n did not come up"; cat "${ROOTS[$n]}/daemon.out"; exit 1; }
}

start_node a 100 2
start_node b 50 3
check "A is MASTER" poll 10 is_state a MASTER
check "B is BACKUP" poll 10 is_state b BACKUP
check "the target is operational on A" poll 15 target_up a
poll 15 ip netns exec "$NSK" curl -s --max-time 2 -o /dev/null http://203.0.113.11:8080/id.txt ||
  echo "FAIL: the backend did not start"

got=0
for vip in 198.51.100.100 198.51.100.101; do
  for _ in 1 2 3 4; do
    ip netns exec "$NSC" curl -s --max-time 5 "http://$vip/id.txt" | grep -qx backend && got=$((got + 1))
  done
done
echo "  requests answered through A: $got of 8"
check "the client's eight requests are answered through A" test "$got" = 8

a_sessions=$(sessions_of a)
a_gnat=$(gnat_of a)
echo "  A holds $(echo -n "$a_sessions" | grep -c '') sessions and $(echo -n "$a_gnat" | grep -c '') NAT associations"
check "A holds the eight connections' sessions" test "$(echo -n "$a_sessions" | grep -c '')" -ge 8
check "A holds the four proxied connections' associations" test "$(echo -n "$a_gnat" | grep -c '')" -ge 4
has_all() {  # has_all <node> <what> <lines>: every line is in the node's listing
  local mine
  mine=$("$2" "$1")
  [ -n "$3" ] && [ -z "$(comm -23 <(echo "$3") <(echo "$mine"))" ]
}
check "B holds every session of A" poll 10 has_all b sessions_of "$a_sessions"
check "B holds every NAT association of A" poll 10 has_all b gnat_of "$a_gnat"
echo "  B holds $(sessions_of b | grep -c '') sessions and $(gnat_of b | grep -c '') NAT associations"

if [ $fail != 0 ]; then
  echo "-- A sessions"; echo "$a_sessions"; echo "-- B sessions"; sessions_of b
  echo "-- A nat"; echo "$a_gnat"; echo "-- B nat"; gnat_of b
  for n in a b; do echo "-- node $n"; nctl "$n" "show log" 2>/dev/null | tail -20; done
fi
exit $fail
