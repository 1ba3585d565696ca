#!/usr/bin/env bash
# Whole-system test of VRRP interoperability: a kvn node and keepalived (as
# an independent VRRPv2 peer) on one bridged network, the same VRID 5 and
# virtual address 192.0.2.1, no authentication, one-second advertisements.
# kvn has two servers (192.0.2.80 and .81), whose addresses share the
# virtual MAC too; keepalived, which drops an advertisement whose address
# count differs from its own, configures 192.0.2.1 alone, so kvn runs with
# `vrrp advertise network`.
#
#   kvn        $NSA  lb1: network 1, 192.0.2.0/24, real .2, virt .1
#   keepalived $NSK  eth0 192.0.2.4/24
#   switch     $NSW  bridge br0 joining both
# The cases (kvn with vrrppreempt 1; keepalived preempts by default):
#   contrast     without `vrrp advertise network` keepalived drops kvn's
#                advertisements (printed, not checked: what it does with
#                them is its own affair)
#   kvn higher   kvn at 100, keepalived at 50: keepalived logs BACKUP and
#                stays there; kvn resigns (the `stop` command): keepalived
#                becomes MASTER; kvn starts again and preempts it:
#                keepalived BACKUP; kvn killed: keepalived MASTER
#   kvn lower    keepalived at 150, kvn at 100: kvn is BACKUP; keepalived
#                killed: kvn MASTER; keepalived starts again and preempts:
#                kvn BACKUP; keepalived ends (it resigns on SIGTERM): kvn
#                becomes MASTER
#
# Usage: keepalived.sh <kvn binary> [...]; needs root, ip and keepalived.
# Documentation addresses only; namespaces and processes are removed by
# exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnka$$
NSA="$TAG-a" NSK="$TAG-k" NSW="$TAG-sw"
NSD=$NSA NS1=$NSK NS2=$NSW
INST=20
source "$(dirname "$0")/lab_lib.bash"
lab_require ip keepalived
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
KPID=

ka_cleanup() {
  if [ -n "$KPID" ]; then
    kill "$KPID" 2>/dev/null
    wait "$KPID" 2>/dev/null
  fi
  lab_cleanup
}
trap ka_cleanup EXIT
mkdir -p "$ROOT/etc" "$ROOT/var/run"

for ns in "$NSA" "$NSK" "$NSW"; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
ip netns exec "$NSA" sysctl -qw net.ipv6.conf.all.disable_ipv6=1
ip -n "$NSW" link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip -n "$NSW" link set br0 up || exit 1
ip link add lb1 netns "$NSA" type veth peer name sw-a netns "$NSW" &&
  ip -n "$NSW" link set sw-a master br0 up && ip -n "$NSA" link set lb1 up || exit 1
ip link add eth0 netns "$NSK" type veth peer name sw-k netns "$NSW" &&
  ip -n "$NSW" link set sw-k master br0 up && ip -n "$NSK" link set eth0 up &&
  ip -n "$NSK" addr add 192.0.2.4/24 dev eth0 || exit 1

state_of() { ctl "show vrrp" 2>/dev/null | sed -n 's/^  state     //p'; }
is_state() { [ "$(state_of)" = "$1" ]; }
ka_says() { grep -q "Entering $1 STATE" "$ROOT/keepalived.log"; }
# ka_last <state>: keepalived's latest state change was into this state.
ka_last() { [ "$(grep -oE 'Entering [A-Z]+ STATE' "$ROOT/keepalived.log" | tail -1)" = "Entering $1 STATE" ]; }

start_kvn() {  # start_kvn <priority> [advertise all|network]
  cat >"$ROOT/etc/kvn$INST.conf" <<CONF
interface 1 {
  name lb1
}
commit interface 1
vrrp {
  vrid 5
  priority $1
  network 1
  advertise ${2:-network}
}
set vrrppreempt 1
// keepalived keeps no session table to ask for before preempting
set sessionsync 0
network 1 {
  addr 192.0.2.0
  mask 255.255.255.0
  real 192.0.2.2
  virt 192.0.2.1
  interface 1
}
commit network 1
target 1 {
  ipaddr 192.0.2.60
}
commit target 1
server 1 {
  ipaddr 192.0.2.80
  port 80
  targets 1
}
server 2 {
  ipaddr 192.0.2.81
  port 80
  targets 1
}
commit servers 1,2
CONF
  KVN_ROOT=$ROOT ip netns exec "$NSA" "$KVN" -f start "$INST" >"$ROOT/daemon.out" 2>&1 &
  DPID=$!
  poll 15 ctl "show version" >/dev/null || { echo "FAIL: kvn did not come up"; cat "$ROOT/daemon.out"; exit 1; }
}

stop_kvn() {  # stop_kvn [kill]: the `stop` command (which resigns), or SIGKILL
  [ "${1:-}" = kill ] || ctl "stop" >/dev/null 2>&1
  for _ in $(seq 50); do [ "${1:-}" != kill ] && kill -0 "$DPID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$DPID" 2>/dev/null
  wait "$DPID" 2>/dev/null
  DPID=
}
# kvn's advertisements list the virtual addresses (show vrrp ipaddr lines).
shared_count() { ctl "show vrrp" | grep -c '^  ipaddr'; }

start_keepalived() {  # start_keepalived <priority>
  cat >"$ROOT/keepalived.conf" <<CONF
global_defs {
  router_id kvn_peer
}
vrrp_instance VI_1 {
  state BACKUP
  interface eth0
  virtual_router_id 5
  priority $1
  advert_int 1
  virtual_ipaddress {
    192.0.2.1/24
  }
}
CONF
  : >"$ROOT/keepalived.log"
  # The VRRP part alone, in the foreground, logging to its standard error,
  # with pid files of its own.
  ip netns exec "$NSK" keepalived --vrrp --dont-fork --log-console --log-detail \
    --use-file "$ROOT/keepalived.conf" --pid "$ROOT/ka.pid" --vrrp_pid "$ROOT/ka-vrrp.pid" \
    >>"$ROOT/keepalived.log" 2>&1 &
  KPID=$!
}

stop_keepalived() {  # stop_keepalived [KILL]: SIGTERM (it resigns), or SIGKILL
  # The VRRP work runs in a child process, which resigns when its parent
  # ends: a kill is SIGKILL of that child, by the pid it wrote.
  local child
  child=$(cat "$ROOT/ka-vrrp.pid" 2>/dev/null)
  [ "${1:-}" = KILL ] && [ -n "$child" ] && kill -9 "$child" 2>/dev/null
  kill "-${1:-TERM}" "$KPID" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$KPID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$KPID" 2>/dev/null
  wait "$KPID" 2>/dev/null
  KPID=
}

echo "== contrast: every address advertised"
start_kvn 100 all
poll 10 is_state MASTER
start_keepalived 50
sleep 6  # long enough for keepalived to hear several advertisements and time out
echo "  kvn shares $(shared_count) addresses; keepalived's last state: $(grep -oE 'Entering [A-Z]+ STATE' "$ROOT/keepalived.log" | tail -1)"
grep -m1 -oE '[^:]*ip (number )?count[^,]*' "$ROOT/keepalived.log" | sed 's/^/  keepalived: /'
stop_keepalived
stop_kvn

echo "== kvn at the higher priority"
start_kvn 100
check "kvn is MASTER" poll 10 is_state MASTER
check "kvn shares the virtual address and both server addresses" expect "$(shared_count)" 3
start_keepalived 50
check "keepalived logs BACKUP" poll 15 ka_says BACKUP
sleep 4  # an observation window, longer than a master-down interval
check "keepalived stays BACKUP" ka_last BACKUP
check "kvn stays MASTER" is_state MASTER
t0=$SECONDS
stop_kvn
check "kvn resigns (stop): keepalived becomes MASTER" poll 10 ka_last MASTER
echo "  took about $((SECONDS - t0)) s"
t0=$SECONDS
start_kvn 100
check "kvn starts again and preempts: kvn MASTER" poll 15 is_state MASTER
check "keepalived BACKUP" poll 10 ka_last BACKUP
echo "  took about $((SECONDS - t0)) s"
sleep 3  # an observation window
check "and they stay so" bash -c "[ \"\$(grep -oE 'Entering [A-Z]+ STATE' $ROOT/keepalived.log | tail -1)\" = 'Entering BACKUP STATE' ]"
t0=$SECONDS
stop_kvn kill
check "kvn killed: keepalived becomes MASTER" poll 10 ka_last MASTER
echo "  took about $((SECONDS - t0)) s"
stop_keepalived

echo "== keepalived at the higher priority"
start_keepalived 150
check "keepalived becomes MASTER alone" poll 15 ka_says MASTER
start_kvn 100
check "kvn is BACKUP beside it" poll 10 is_state BACKUP
sleep 4  # an observation window
check "kvn stays BACKUP" is_state BACKUP
t0=$SECONDS
stop_keepalived KILL
check "keepalived killed: kvn becomes MASTER" poll 10 is_state MASTER
echo "  took about $((SECONDS - t0)) s"
t0=$SECONDS
start_keepalived 150
check "keepalived starts again and preempts: kvn BACKUP" poll 15 is_state BACKUP
check "keepalived MASTER" poll 10 ka_last MASTER
echo "  took about $((SECONDS - t0)) s"
t0=$SECONDS
stop_keepalived
check "keepalived ends (it resigns): kvn becomes MASTER" poll 10 is_state MASTER
echo "  took about $((SECONDS - t0)) s"

if [ $fail != 0 ]; then
  cat "$ROOT/keepalived.log"
  ctl "show log"
fi
exit $fail
