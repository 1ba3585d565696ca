#!/usr/bin/env bash
# Whole-system test of VRRP between two kvn nodes on one bridged network.
#
#   node A  $NSA  lb1: network 1, 192.0.2.0/24, real 192.0.2.2, virt .1
#   node B  $NSB  lb1: the same network, real 192.0.2.3
#   switch  $NSW  bridge br0 joining both nodes and the client
#   client  $NSC  eth0 192.0.2.50/24
# VRID 5, so the virtual MAC is 00:00:5e:00:01:05. The cases:
#   election   priorities 100 and 50: A is MASTER within vrrpmasterdown + 2
#              seconds, B BACKUP; `show vrrp` on both, byte for byte; the
#              bridge forwards the virtual MAC to A's port; the client's
#              ARP for 192.0.2.1 is answered with the virtual MAC
#   tie        equal priorities (255, both masters from their start): the
#              higher real address (B) stays MASTER
#   tracking   A at 100 with tracking and two failed targets (trackval 60
#              and 50) advertises 1, and B (50, vrrppreempt 1) takes over
#   preempt    a backup at 200 does not take over from a master at 100 with
#              vrrppreempt 0, nor with vrrppreemptts 100; with vrrppreempt 1
#              and vrrppreemptts 0 it does after vrrpmasterdown seconds
# The preempting nodes run without session synchronisation (sessionsync
# 0): with it, a node preempts only once it holds the master's session
# table, which it asks for from its 11th second (failback.sh tests that).
#   handover   the `stop` command on the master hands over within about a
#              second (resignation); SIGKILL of the master within
#              vrrpmasterdown + 1 seconds; the master and backup scripts
#              write a file; the bridge moves the virtual MAC to the new
#              master's port
#
# Usage: vrrp.sh <kvn binary> [...]; needs root, ip, arping and bridge.
# Documentation addresses only; namespaces and processes are removed by
# exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnvr$$
NSA="$TAG-a" NSB="$TAG-b" NSW="$TAG-sw" NSC="$TAG-cl"
NSD=$NSA NS1=$NSB NS2=$NSW
VMAC=00:00:5e:00:01:05
source "$(dirname "$0")/lab_lib.bash"
lab_require ip arping bridge
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
declare -A PID ROOTS INSTS=([a]=16 [b]=17)
ROOTS[a]=$ROOT/a
ROOTS[b]=$ROOT/b
SCRIPTLOG=$ROOT/scripts.log

vrrp_cleanup() {
  local n
  for n in a b; do stop_node "$n"; done
  ip netns del "$NSC" 2>/dev/null
  lab_cleanup
}
trap vrrp_cleanup EXIT

for ns in "$NSA" "$NSB" "$NSW" "$NSC"; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
for ns in "$NSA" "$NSB"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1; done
ip -n "$NSW" link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip -n "$NSW" link set br0 up || exit 1
for n in a b; do
  ns="$TAG-$n"
  ip link add lb1 netns "$ns" type veth peer name "sw-$n" netns "$NSW" &&
    ip -n "$NSW" link set "sw-$n" master br0 up && ip -n "$ns" link set lb1 up || exit 1
  mkdir -p "${ROOTS[$n]}/etc" "${ROOTS[$n]}/var/run"
done
ip link add eth0 netns "$NSC" type veth peer name sw-c netns "$NSW" &&
  ip -n "$NSW" link set sw-c master br0 up && ip -n "$NSC" link set eth0 up &&
  ip -n "$NSC" addr add 192.0.2.50/24 dev eth0 || exit 1

# nctl <node> <command>: a command line to node a's or b's daemon.
nctl() { echo "$2" | KVN_ROOT=${ROOTS[$1]} timeout 10 "$KVN" control "${INSTS[$1]}"; }
state_of() { nctl "$1" "show vrrp" 2>/dev/null | sed -n 's/^  state     //p'; }
is_state() { [ "$(state_of "$1")" = "$2" ]; }
node_log_has() { nctl "$1" "show log" | grep -qF -- "$2"; }

# start_node <node> <priority> [configuration lines...]: a daemon for the
# node with this VRRP priority.
start_node() {
  local n=$1 prio=$2 real
  shift 2
  stop_node "$n"
  [ "$n" = a ] && real=192.0.2.2 || real=192.0.2.3
  {
    printf 'interface 1 {\n  name lb1\n}\ncommit interface 1\n'
    printf 'vrrp {\n  vrid 5\n  priority %s\n  network 1\n' "$prio"
    printf '  mscript "echo %s master >>%s"\n  bscript "echo %s backup >>%s"\n}\n' "$n" "$SCRIPTLOG" "$n" "$SCRIPTLOG"
    printf 'network 1 {\n  addr 192.0.2.0\n  mask 255.255.255.0\n  real %s\n  virt 192.0.2.1\n  interface 1\n}\n' "$real"
    printf 'commit network 1\n'
    local line
    for line in "$@"; do echo "$line"; done
  } >"${ROOTS[$n]}/etc/kvn${INSTS[$n]}.conf"
  KVN_ROOT=${ROOTS[$n]} ip netns exec "$TAG-$n" "$KVN" -f start "${INSTS[$n]}" >"${ROOTS[$n]}/daemon.out" 2>&1 &
  PID[$n]=$!
  poll 15 nctl "$n" "show version" >/dev/null || { echo "FAIL: node $n did not come up"; cat "${ROOTS[$n]}/daemon.out"; exit 1; }
}

stop_node() {  # stop_node <node> [signal]: ends the node's daemon by its pid
  local p=${PID[$1]:-}
  [ -z "$p" ] && return 0
  kill "-${2:-TERM}" "$p" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  PID[$1]=
}

# port_of_vmac: the bridge port that the bridge forwards the virtual MAC to.
port_of_vmac() { bridge -n "$NSW" fdb show br br0 | awk -v m="$VMAC" '$1 == m && $0 !~ /permanent/ {print $3; exit}'; }

echo "== election"
start_node a 100
start_node b 50
t0=$SECONDS
check "A is MASTER (vrrpmasterdown + 2 seconds after both start)" poll 10 is_state a MASTER
echo "  A was MASTER $((SECONDS - t0)) s after both had started"
check "B is BACKUP" poll 5 is_state b BACKUP
if [ $fail != 0 ]; then
  for n in a b; do echo "-- node $n"; nctl "$n" "show log"; done
fi
sleep 2  # an observation window: nothing may change in it
check "B is still BACKUP two seconds on" is_state b BACKUP
expected_a=$(printf '  state     MASTER\n  vrid      5 (0x05)\n  priority  100\n  mscript   "echo a master >>%s"\n  bscript   "echo a backup >>%s"\n  ipaddr0   192.0.2.1' "$SCRIPTLOG" "$SCRIPTLOG")
expected_b=$(printf '  state     BACKUP\n  vrid      5 (0x05)\n  priority  50\n  mscript   "echo b master >>%s"\n  bscript   "echo b backup >>%s"\n  ipaddr0   192.0.2.1' "$SCRIPTLOG" "$SCRIPTLOG")
shown_a=$(nctl a "show vrrp" | sed '/^kvn#/d')
shown_b=$(nctl b "show vrrp" | sed '/^kvn#/d')
check "show vrrp on A" test "$shown_a" = "$expected_a"
check "show vrrp on B" test "$shown_b" = "$expected_b"
[ "$shown_a" = "$expected_a" ] || printf 'got:\n%s\nexpected:\n%s\n' "$shown_a" "$expected_a"
check "the bridge forwards the virtual MAC to A" poll 5 bash -c "[ \"\$(bridge -n $NSW fdb show br br0 | awk '\$1 == \"$VMAC\" && \$0 !~ /permanent/ {print \$3; exit}')\" = sw-a ]"
check "the client's ARP for 192.0.2.1 gets the virtual MAC" bash -c \
  "ip netns exec $NSC arping -c 1 -w 3 -I eth0 192.0.2.1 | grep -qi '$VMAC'"
check "A ran its master script, B its backup script" poll 5 bash -c "grep -qx 'a master' $SCRIPTLOG && grep -qx 'b backup' $SCRIPTLOG"

echo "== handover"
: >"$SCRIPTLOG"
nctl a "stop" >/dev/null 2>&1
t0=$SECONDS
check "the stop command: B is MASTER within about a second" poll 3 is_state b MASTER
echo "  took about $((SECONDS - t0)) s"
check "B ran its master script" poll 5 grep -qx 'b master' "$SCRIPTLOG"
check "the bridge moved the virtual MAC to B" poll 5 bash -c "[ \"\$(bridge -n $NSW fdb show br br0 | awk '\$1 == \"$VMAC\" && \$0 !~ /permanent/ {print \$3; exit}')\" = sw-b ]"
stop_node a
start_node a 100
sleep 5  # an observation window: nothing may change in it
check "A at 100 takes no mastership from B without preemption" is_state a BACKUP
stop_node b KILL
t0=$SECONDS
check "B killed: A is MASTER (within vrrpmasterdown + 1 seconds)" poll 8 is_state a MASTER
echo "  took about $((SECONDS - t0)) s"

echo "== tie"
# Both at 255 start as masters at once, so each hears the other's equal
# priority as a master and the addresses decide.
stop_node a
start_node a 255
start_node b 255
check "equal priorities: B (the higher real address) is MASTER" poll 8 is_state b MASTER
check "A is BACKUP" poll 8 is_state a BACKUP

echo "== tracking"
stop_node a; stop_node b
start_node a 100 "vrrp tracking enable" \
  "target 1 {" "  ipaddr 192.0.2.60" "  ping 1,2" "  trackval 60" "}" \
  "target 2 {" "  ipaddr 192.0.2.61" "  ping 1,2" "  trackval 50" "}" "commit target 1,2"
check "A is MASTER first" poll 10 is_state a MASTER
start_node b 50 "set vrrppreempt 1" "set sessionsync 0"
check "A's targets fail: it advertises priority 1" poll 10 bash -c \
  "echo 'show vrrp' | KVN_ROOT=${ROOTS[a]} timeout 10 $KVN control ${INSTS[a]} | grep -q 'priority degraded to 1'"
check "B (50, vrrppreempt 1) takes over" poll 10 is_state b MASTER
check "A is BACKUP" poll 5 is_state a BACKUP

echo "== preempt"
for row in "0 0 no" "1 100 no" "1 0 yes"; do
  set -- $row
  stop_node a; stop_node b
  start_node a 100
  poll 10 is_state a MASTER
  start_node b 200 "set vrrppreempt $1" "set vrrppreemptts $2" "set sessionsync 0"
  if [ "$3" = yes ]; then
    check "backup at 200, vrrppreempt $1, vrrppreemptts $2: takes over" poll 8 is_state b MASTER
    check "the master at 100 steps back" poll 5 is_state a BACKUP
  else
    sleep 6  # an observation window: longer than vrrpmasterdown
    check "backup at 200, vrrppreempt $1, vrrppreemptts $2: waits" is_state b BACKUP
    check "A is still MASTER" is_state a MASTER
  fi
done

if [ $fail != 0 ]; then
  for n in a b; do echo "-- node $n"; nctl "$n" "show log"; done
fi
exit $fail
