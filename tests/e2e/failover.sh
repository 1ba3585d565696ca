#!/usr/bin/env bash
# Whole-system test of a failover that keeps connections: two kvn nodes in
# a VRRP pair with acknowledged session synchronisation in front of a
# backend; the master is killed while a client streams through it.
#
#   client   $NSC  eth0 198.51.100.50/24 on the clients' bridge
#   node A   $NSA  lb1 on the clients' bridge: network 1, 198.51.100.0/24,
#                  real .2, virt .1 (the VRRP network, vrid 6, priority 100);
#                  lb2 on the backends' bridge: network 2, 203.0.113.0/24,
#                  real .2, virt .1
#   node B   $NSB  the same with real addresses .3, priority 50
#   backend k $NSK<k> eth0 203.0.113.1<k>/24, route to the clients via
#                  203.0.113.1; an echo server on 8080
# Server 1 is 198.51.100.100:80 (sessionid src+port, rr) over targets 1 and
# 2, the backends' 8080, so that the connections sit on both: a node that
# chose targets afresh would send some of them to a backend that does not
# know them (which answers with a reset). Server 2, 198.51.100.101:80, is
# the same with `proxy enable`: its connections also need the address
# translation the master made (a GNAT association) on the new master. With
# `sessionsyncack 1` the backup acknowledges every session. The client
# opens two idle connections to server 1 and one to server 2, and a fourth
# to server 1 that sends 100 bytes every 0.2 s and reads them back (after
# three short connections to server 2); once B holds the seven sessions, A
# is killed (SIGKILL). B takes over, and the
# stream goes on through it without a reset or a lost byte. Then A comes
# back (priority 100, vrrppreempt and sessionautoresync 1 on both): from
# its eleventh second it asks B for every session, receives them, and only
# then takes over; the stream goes on through A again, and at the end the
# idle connections echo too.
# Veth offload as the kernel sets it (tx checksum offload on).
#
# Usage: failover.sh <kvn binary> [...]; needs root, ip, python3.
# Documentation addresses only; namespaces and processes are removed by
# exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnfo$$
NSA="$TAG-a" NSB="$TAG-b" NSC="$TAG-cl" NSK="$TAG-k1" NSK2="$TAG-k2" NSW1="$TAG-s1" NSW2="$TAG-s2"
NSD=$NSA NS1=$NSB NS2=$NSC
source "$(dirname "$0")/lab_lib.bash"
lab_require ip python3
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
declare -A PID ROOTS INSTS=([a]=18 [b]=19)
ROOTS[a]=$ROOT/a
ROOTS[b]=$ROOT/b
PIDS=()

fo_cleanup() {
  local n p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in a b; do [ -n "${PID[$n]:-}" ] && kill -9 "${PID[$n]}" 2>/dev/null; done
  for ns in "$NSK" "$NSK2" "$NSW1" "$NSW2"; do ip netns del "$ns" 2>/dev/null; done
  lab_cleanup
}
trap fo_cleanup EXIT

for ns in "$NSA" "$NSB" "$NSC" "$NSK" "$NSK2" "$NSW1" "$NSW2"; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
for ns in "$NSA" "$NSB"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.ip_forward=0; done
# These bridges keep IPv4 away from the host's packet filter; the pair
# through bridges that hand it over (br_netfilter, which drops frames
# shorter than their IP length) is sync_bridge.sh's.
for w in "$NSW1" "$NSW2"; do
  ip -n "$w" link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip -n "$w" link set br0 up || exit 1
  ip netns exec "$w" sysctl -qw net.bridge.bridge-nf-call-iptables=0 2>/dev/null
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
for k in 1 2; do
  ns="$TAG-k$k"
  port "$ns" eth0 "$NSW2" "p2-k$k" && ip -n "$ns" addr add "203.0.113.1$k/24" dev eth0 &&
    ip -n "$ns" route add 198.51.100.0/24 via 203.0.113.1 || exit 1
  ip netns exec "$ns" python3 -c '
import socket, threading
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 8080))
s.listen(16)
def echo(c):
    while True:
        d = c.recv(4096)
        if not d:
            break
        c.sendall(d)
while True:
    c, _ = s.accept()
    threading.Thread(target=echo, args=(c,), daemon=True).start()
' 2>>"$ROOT/echo.err" &
  PIDS+=($!)
done

nctl() { echo "$2" | KVN_ROOT=${ROOTS[$1]} timeout 10 "$KVN" control "${INSTS[$1]}"; }
node_log_has() { nctl "$1" "show log" | grep -qF -- "$2"; }
is_state() { [ "$(nctl "$1" "show vrrp" 2>/dev/null | sed -n 's/^  state     //p')" = "$2" ]; }
sessions_on() { nctl "$1" "show sessions" 2>/dev/null | grep -c '198\.51\.100\.50:'; }

start_node() {  # start_node <node> <priority> <last byte of the real addresses>
  local n=$1
  cat >"${ROOTS[$n]}/etc/kvn${INSTS[$n]}.conf" <<CONF
set sessionsyncack 1
set syncackbdelay 1
set sessionautoresync 1
set vrrppreempt 1
interface 1 {
  name lb1
}
interface 2 {
  name lb2
}
commit interface 1,2
vrrp {
  vrid 6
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
target 2 {
  ipaddr 203.0.113.12
  port 8080
  sessionid dst+port
}
commit target 1,2
server 1 {
  ipaddr 198.51.100.100
  port 80
  protocol tcp
  sessionid src+port
  targets 1,2
}
server 2 {
  ipaddr 198.51.100.101
  port 80
  protocol tcp
  sessionid src+port
  proxy enable
  targets 1,2
}
commit server 1,2
CONF
  KVN_ROOT=${ROOTS[$n]} ip netns exec "$TAG-$n" "$KVN" -f start "${INSTS[$n]}" >"${ROOTS[$n]}/daemon.out" 2>&1 &
  PID[$n]=$!
  poll 15 nctl "$n" "show version" >/dev/null || { echo "FAIL: node $n did not come up"; exit 1; }
}

start_node a 100 2
start_node b 50 3
check "A is MASTER" poll 10 is_state a MASTER
check "B is BACKUP" poll 10 is_state b BACKUP
for n in a b; do
  check "both targets are operational on $n" poll 15 bash -c \
    "[ \$(echo 'show targets' | KVN_ROOT=${ROOTS[$n]} timeout 10 $KVN control ${INSTS[$n]} | grep -c ' operational ') = 2 ]"
done

# The client: three idle connections and a stream; it signals when all
# four are open, streams for 40 s, and reports what it sent and got back.
ip netns exec "$NSC" python3 -u -c '
import socket, time, sys
def echo(c, n):
    c.sendall(b"y" * n)
    got = b""
    while len(got) < n:
        d = c.recv(n - len(got))
        if not d:
            sys.exit("connection closed")
        got += d
    return len(got)
# Three short connections to the proxied server first, so that the port
# the master gives the idle one is not the first of its range: a node
# without the master'"'"'s association would pick another.
for _ in range(3):
    c = socket.create_connection(("198.51.100.101", 80), timeout=30)
    echo(c, 10)
    c.close()
idle = [socket.create_connection((a, 80), timeout=30) for a in ("198.51.100.100", "198.51.100.100", "198.51.100.101")]
for c in idle:
    echo(c, 10)
s = socket.create_connection(("198.51.100.100", 80), timeout=30)
print("open", flush=True)
sent = back = 0
end = time.time() + 40
while time.time() < end:
    back += echo(s, 100)
    sent += 100
    time.sleep(0.2)
print("stream", sent, back, flush=True)
print("idle", sum(echo(c, 10) for c in idle), flush=True)
' >"$ROOT/client.out" 2>&1 &
CLIENT=$!
PIDS+=($CLIENT)
check "the client's connections are open" poll 15 grep -q '^open$' "$ROOT/client.out"
check "B holds the seven sessions" poll 15 bash -c \
  "[ \$(echo 'show sessions' | KVN_ROOT=${ROOTS[b]} timeout 10 $KVN control ${INSTS[b]} | grep -c '198\.51\.100\.50:') -ge 7 ]"
sleep 2  # the stream runs through A for a while
kill -9 "${PID[a]}"
t0=$SECONDS
check "A killed: B is MASTER" poll 10 is_state b MASTER
echo "  B was MASTER about $((SECONDS - t0)) s after A was killed"

# Failback: A comes back with the higher priority. It asks B for every
# session from its eleventh second and takes over only once B has answered.
start_node a 100 2
check "A back: BACKUP first" poll 10 is_state a BACKUP
check "A asks for the sessions" poll 20 node_log_has a "SENDING AUTORESYNC REQUEST"
check "B answers" poll 10 node_log_has b "SENDING AUTORESYNC REQUEST ACK"
check "A takes the answer" poll 10 node_log_has a "SESSION AUTORESYNC ACK FROM MASTER RECEIVED"
check "A holds the seven sessions" poll 10 bash -c \
  "[ \$(echo 'show sessions' | KVN_ROOT=${ROOTS[a]} timeout 10 $KVN control ${INSTS[a]} | grep -c '198\.51\.100\.50:') -ge 7 ]"
check "then A preempts B" poll 15 is_state a MASTER
check "B is BACKUP again" poll 10 is_state b BACKUP
check "A took over only after the answer" bash -c \
  "echo 'show log' | KVN_ROOT=${ROOTS[a]} timeout 10 $KVN control ${INSTS[a]} |
   grep -E 'SESSION AUTORESYNC ACK FROM MASTER RECEIVED|this VRRP node is now MASTER' | head -1 | grep -q AUTORESYNC"

wait "$CLIENT"
rc=$?
cat "$ROOT/client.out"
check "the client ended without an error" test $rc = 0
check "every streamed byte came back" bash -c "grep -qE '^stream ([0-9]+) \\1\$' $ROOT/client.out"
check "the idle connections echo after the failover and the failback" grep -qx 'idle 30' "$ROOT/client.out"

if [ $fail != 0 ]; then
  for n in a b; do echo "-- node $n"; nctl "$n" "show log" 2>/dev/null; done
fi
exit $fail
