#!/usr/bin/env bash
# Whole-system test of link load balancing: an inside host's outbound
# connections spread over two uplinks.
#
#   inside   $NSI  in0 192.0.2.50/24, default route via 192.0.2.1
#   daemon   $NSD  lb1: network 1, 192.0.2.0/24, real .2, virt .1, nat
#                       inside, the VRRP network (vrid 9, priority 255)
#                  lb2: network 2, 203.0.113.0/24, real .2, virt .1, nat
#                       outside: 203.0.113.1 is the outside address
#   switch   $NSW  bridge br0 joining lb2 and both uplink routers
#   uplink k $NSR<k> eth0 203.0.113.1<k>/24 (MAC 02:00:00:00:01:1<k>),
#                  up<k> towards the outside host; forwards, no NAT
#   outside  $NSO  198.51.100.100 on lo, reached over up1 (198.51.100.8/30)
#                  and up2 (198.51.100.12/30); answers go back over the
#                  link their connection came in on (connection marks and
#                  policy routes); HTTP servers on 8080 and 8081 (one per
#                  round) log their clients
#
# The daemon runs the chain "vrrp,arp,ping,hc,master,llb" with the link
# server (server 1 on `any`, sessionid src+port, rr) over targets 1 and 2,
# the two routers, each with a ping check. The cases:
#   spread    four curl connections from one inside host leave over both
#             uplinks (the outside host's counters of up1 and up2), and the
#             server sees only the outside address 203.0.113.1
#   echo      ping from the inside host through an uplink
#   failover  uplink 1's link down: it is reported down, new connections
#             use uplink 2 while a UDP session on uplink 2 goes on; back
#             up, it is "operational" and gets new sessions again
#   off       with `ipforwarding 0` nothing leaves; with a daemon without
#             VRRP nothing is translated
# Each case runs with transmit checksum offload on and off at the inside
# host's and the routers' veth ends (TSO and GSO off), a daemon of its own
# each (the state is evaluated every second).
#
# Usage: llb.sh <kvn binary> [...]; needs root, ip, curl, ping, ethtool,
# python3 and nft. Documentation addresses only; namespaces and processes
# are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnllb$$
INST=15
NSD="$TAG-lb" NSI="$TAG-in" NSW="$TAG-sw" NSO="$TAG-out" NSR1="$TAG-r1" NSR2="$TAG-r2"
NS1=$NSI NS2=$NSW
FAR=198.51.100.100
IDENT="$(cd "$(dirname "$0")/../tools" && pwd)/kvn_ident.py"
PIDS=()
source "$(dirname "$0")/lab_lib.bash"
lab_require ip curl ping ethtool python3 nft

llb_cleanup() {
  local p
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for ns in "$NSO" "$NSR1" "$NSR2"; do ip netns del "$ns" 2>/dev/null; done
  [ -n "$ROOT" ] && lab_cleanup
}
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
trap llb_cleanup EXIT
mkdir -p "$ROOT/etc" "$ROOT/var/run" "$ROOT/www"
echo outside-server >"$ROOT/www/id.txt"

for ns in "$NSD" "$NSI" "$NSW" "$NSO" "$NSR1" "$NSR2"; do
  ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1
done
ip netns exec "$NSD" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.ip_forward=0
ip -n "$NSW" link add br0 type bridge forward_delay 0 mcast_snooping 0 && ip -n "$NSW" link set br0 up || exit 1
ip link add lb1 netns "$NSD" type veth peer name in0 netns "$NSI" || exit 1
ip -n "$NSD" link set lb1 up && ip -n "$NSI" link set in0 up &&
  ip -n "$NSI" addr add 192.0.2.50/24 dev in0 && ip -n "$NSI" route add default via 192.0.2.1 || exit 1
ip link add lb2 netns "$NSD" type veth peer name sw-lb netns "$NSW" || exit 1
ip -n "$NSD" link set lb2 up && ip -n "$NSW" link set sw-lb master br0 up || exit 1
for k in 1 2; do
  r="$TAG-r$k"
  ip link add eth0 netns "$r" type veth peer name "sw-r$k" netns "$NSW" &&
    ip -n "$NSW" link set "sw-r$k" master br0 up &&
    ip -n "$r" link set eth0 address "02:00:00:00:01:1$k" &&
    ip -n "$r" addr add "203.0.113.1$k/24" dev eth0 && ip -n "$r" link set eth0 up || exit 1
  ip link add "up$k" netns "$r" type veth peer name "up$k" netns "$NSO" || exit 1
  a=$((4 + 4 * k))   # up1: 198.51.100.8/30, up2: 198.51.100.12/30
  ip -n "$r" addr add "198.51.100.$((a + 1))/30" dev "up$k" && ip -n "$r" link set "up$k" up &&
    ip -n "$NSO" addr add "198.51.100.$((a + 2))/30" dev "up$k" && ip -n "$NSO" link set "up$k" up &&
    ip -n "$r" route add "$FAR/32" via "198.51.100.$((a + 2))" || exit 1
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  ip -n "$NSO" route add default via "198.51.100.$((a + 1))" table "$k" &&
    ip -n "$NSO" rule add fwmark "$k" table "$k" || exit 1
done
# The outside host answers over the link a connection came in on.
ip -n "$NSO" addr add "$FAR/32" dev lo && ip -n "$NSO" route add default via 198.51.100.9 || exit 1
ip netns exec "$NSO" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 \
  net.ipv4.conf.up1.rp_filter=0 net.ipv4.conf.up2.rp_filter=0
ip netns exec "$NSO" nft -f - <<'NFT' || exit 1
table ip kvnllb {
  counter up1 {}
  counter up2 {}
  chain pre {
    type filter hook prerouting priority -150;
    iifname "up1" ip daddr 198.51.100.100 counter name "up1"
    iifname "up2" ip daddr 198.51.100.100 counter name "up2"
    iifname "up1" ct mark set 1
    iifname "up2" ct mark set 2
  }
  chain out {
    type route hook output priority -150;
    meta mark set ct mark
  }
}
NFT
# One HTTP port per round: a new daemon hands out the same outside ports
# again, and the server's connections of the last round may still wait in
# TIME_WAIT under those addresses and ports.
for port in 8080 8081; do
  ip netns exec "$NSO" python3 -m http.server "$port" --bind "$FAR" --directory "$ROOT/www" \
    2>>"$ROOT/http-$port.log" >/dev/null &
  PIDS+=($!)
done
ip netns exec "$NSO" python3 "$IDENT" serve --name outside --log "$ROOT/ident.log" --udp 7003 2>"$ROOT/ident.err" &
PIDS+=($!)
for port in 8080 8081; do
  poll 15 ip netns exec "$NSO" curl -s --max-time 2 -o /dev/null "http://$FAR:$port/id.txt" ||
    { echo "FAIL: the outside HTTP server on $port did not start"; exit 1; }
done
poll 15 grep -q "^ready outside$" "$ROOT/ident.log" || { echo "FAIL: the outside UDP service did not start"; exit 1; }
# The servers' own readiness requests are not the test's (the logs are
# written in append mode, so they start over here).
for port in 8080 8081; do : >"$ROOT/http-$port.log"; done

config() {  # config with|without: the daemon's configuration, with or without VRRP
  cat <<CONF
set ipforwarding 1
modules vrrp,arp,ping,hc,master,llb
interface 1 {
  name lb1
}
interface 2 {
  name lb2
}
commit interface 1,2
CONF
  [ "$1" = with ] && printf 'vrrp {\n  vrid 9\n  priority 255\n  network 1\n}\n'
  cat <<CONF
network 1 {
  addr 192.0.2.0
  mask 255.255.255.0
  real 192.0.2.2
  virt 192.0.2.1
  nat inside
  interface 1
}
network 2 {
  addr 203.0.113.0
  mask 255.255.255.0
  real 203.0.113.2
  virt 203.0.113.1
  nat outside
  interface 2
}
commit network 1,2
target 1 {
  name uplink1
  ipaddr 203.0.113.11
  ping 1,3
}
target 2 {
  name uplink2
  ipaddr 203.0.113.12
  ping 1,3
}
commit target 1,2
server 1 {
  ipaddr any
  sessionid src+port
  method rr
  targets 1,2
}
commit server 1
CONF
}

start_daemon() {  # start_daemon with|without
  if [ -n "$DPID" ]; then
    kill "$DPID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$DPID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$DPID" 2>/dev/null
    wait "$DPID" 2>/dev/null
  fi
  # The last daemon's MACs for the shared addresses (the VRRP virtual MAC
  # or not) must not outlive it in the neighbours' caches.
  for ns in "$NSI" "$NSR1" "$NSR2"; do ip -n "$ns" neigh flush all; done
  config "$1" >"$ROOT/etc/kvn$INST.conf"
  KVN_ROOT=$ROOT ip netns exec "$NSD" "$KVN" -f start "$INST" >"$ROOT/daemon.out" 2>&1 &
  DPID=$!
  poll 15 ctl "show version" >/dev/null || { echo "FAIL: the daemon did not come up"; cat "$ROOT/daemon.out"; exit 1; }
}

# rx <k>: packets for the outside address that came in over uplink k.
rx() { ip netns exec "$NSO" nft list counter ip kvnllb "up$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
get() { ip netns exec "$NSI" curl -s --max-time 3 "http://$FAR:$HTTP/id.txt" || echo none; }
# udp <port>: the outside host's identity answer to a datagram from that port.
udp() {
  local a
  a=$(ip netns exec "$NSI" timeout 5 python3 "$IDENT" ask udp "$FAR" 7003 "from-$1" --sport "$1" --wait 2)
  echo "${a%% *}" | grep . || echo none
}
# via <command...>: which uplink the command's packets took ("1", "2",
# "both" or "none"), by the outside host's counters.
via() {
  local a1 a2 b1 b2
  a1=$(rx 1); a2=$(rx 2)
  "$@" >/dev/null
  b1=$(rx 1); b2=$(rx 2)
  if [ "$b1" -gt "$a1" ] && [ "$b2" -gt "$a2" ]; then echo both
  elif [ "$b1" -gt "$a1" ]; then echo 1
  elif [ "$b2" -gt "$a2" ]; then echo 2
  else echo none; fi
}
# saw_outside_only: the round's HTTP server logged four requests, all from
# the outside address.
saw_outside_only() {
  local log="$ROOT/http-$HTTP.log"
  [ "$(grep -c 'GET /id.txt' "$log")" = 4 ] && ! grep 'GET /id.txt' "$log" | grep -qv '^203\.0\.113\.1 '
}
log_times() { [ "$(ctl "show log" | grep -cF -- "$2")" -ge "$1" ]; }
offload() {  # offload on|off: the inside host's and the routers' veth ends
  ip netns exec "$NSI" ethtool -K in0 tx "$1" tso off gso off >/dev/null 2>&1 &&
    ip netns exec "$NSR1" ethtool -K eth0 tx "$1" tso off gso off >/dev/null 2>&1 &&
    ip netns exec "$NSR2" ethtool -K eth0 tx "$1" tso off gso off >/dev/null 2>&1 || return 1
  for ns in "$NSI:in0" "$NSR1:eth0" "$NSR2:eth0"; do
    echo "  ${ns%%:*} ${ns##*:}: $(ip netns exec "${ns%%:*}" ethtool -k "${ns##*:}" | grep -E '^tx-checksumming:')"
  done
}

for T in on off; do
  if [ $T = on ]; then HTTP=8080; else HTTP=8081; fi
  echo "== transmit checksum offload $T, TSO and GSO off"
  offload "$T" || { echo "FAIL: cannot set offload $T"; exit 1; }
  start_daemon with
  check "[tx $T] both uplinks operational" poll 20 bash -c \
    "[ \$(echo 'show log' | KVN_ROOT=$ROOT timeout 10 $KVN control $INST | grep -cE 'target [12] \(uplink[12]\) operational \(arp:up,ping:up\)') -ge 2 ]"
    got=$(for _ in 1 2 3 4; do via get; done | tr '\n' ' ')
  check "[tx $T] four connections alternate over the uplinks (got: $got)" test "$got" = "1 2 1 2 "
  saw_outside_only || poll 5 saw_outside_only || { echo "  the server's log:"; cat "$ROOT/http-$HTTP.log"; }
  check "[tx $T] the server saw only the outside address" poll 5 saw_outside_only
  check "[tx $T] ping through an uplink" ip netns exec "$NSI" ping -c 2 -W 2 -q "$FAR"

  first=$(via udp 45000)
  check "[tx $T] a UDP session from port 45000 answered (over uplink $first)" test "$first" != none
  if [ "$first" = 1 ]; then keep=45001; else keep=45000; fi
  # Make sure the kept session is on uplink 2: the next new one alternates.
  [ "$first" = 1 ] && via udp 45001 >/dev/null
  check "[tx $T] the session kept for the failover is on uplink 2" test "$(via udp $keep)" = 2
  ip -n "$NSR1" link set eth0 down
  check "[tx $T] uplink 1 down" poll 15 log_has "target 1 (uplink1) down (arp:up,ping:down)"
  check "[tx $T] the session on uplink 2 goes on" test "$(via udp $keep)" = 2
  got=$(for _ in 1 2 3; do via get; done | tr '\n' ' ')
  check "[tx $T] new connections take uplink 2 (got: $got)" test "$got" = "2 2 2 "
  ip -n "$NSR1" link set eth0 up
  check "[tx $T] uplink 1 operational again" poll 15 log_times 2 "target 1 (uplink1) operational (arp:up,ping:up)"
  got=$(for _ in 1 2; do via get; done | tr '\n' ' ')
  check "[tx $T] uplink 1 gets new sessions again (got: $got)" bash -c "[[ '$got' == *1* ]]"

  ctl "set ipforwarding 0" >/dev/null
  check "[tx $T] ipforwarding 0: nothing leaves" test "$(via get)" = none
  ctl "set ipforwarding 1" >/dev/null
  start_daemon without
  poll 20 bash -c "echo 'show targets' | KVN_ROOT=$ROOT timeout 10 $KVN control $INST | grep -q ' 2 .*operational'"
  check "[tx $T] without VRRP nothing is translated" test "$(via get)" = none
done

lab_report
exit $fail
