#!/usr/bin/env bash
# Whole-system test of the shipped example configurations
# (packaging/examples/*.conf), one after the other in one laboratory
# (slb_lab.bash, backends 1 and 2 answering HTTP on port 80 with their
# names), each file loaded as it is but for its interface names:
#   two-armed  eth0 -> lb1 (the client 198.51.100.50), eth1 -> lb2 (the
#              backends, whose route to the client leads to the daemon's
#              real address 203.0.113.1); the backends see the client
#   one-armed  eth0 -> lb2; a second client, 203.0.113.50, on the
#              backends' own switch; proxy: the backends see the server
#              address 203.0.113.100 as their peer and answer the daemon
#   dsr        eth0 -> lb2; the backends hold 203.0.113.100 on lo (not
#              answered in ARP), see the client 203.0.113.50 and answer
#              it directly
# For each: the daemon starts on the file, both targets' TCP checks come
# up, and four curl requests from the client get backend-1, 2, 1, 2 (round
# robin), each logged by its backend with the addresses the topology
# gives. The time of each topology is printed.
#
# Usage: topologies.sh <kvn binary> [...]; needs root, ip, curl, nc,
# ethtool, python3. Documentation addresses only; namespaces and
# processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvntopo$$
INST=23
SLB_HTTP=80
SLB_TCP=
SLB_UDP=
EXAMPLES="$(cd "$(dirname "$0")/../../packaging/examples" && pwd)"
source "$(dirname "$0")/slb_lab.bash"
BACKENDS=(1 2)
NSC="$TAG-c2"
CLIENT2=203.0.113.50
VIP_ONE=203.0.113.100

# The configuration the daemon starts on: the example $EXAMPLE with the
# interface names of the laboratory ($SUBST, sed expressions).
EXAMPLE= SUBST=
slb_config() { sed "$SUBST" "$EXAMPLES/$EXAMPLE"; }

slb_lab_build
trap 'ip netns del "$NSC" 2>/dev/null; slb_lab_cleanup' EXIT
# The client on the backends' network.
ip netns add "$NSC" && ip -n "$NSC" link set lo up && slb_link "$NSC" eth0 sw-c2 &&
  ip -n "$NSC" addr add "$CLIENT2/24" dev eth0 && ip -n "$NSC" addr add 203.0.113.51/24 dev eth0 || exit 1
# A second client address beside the first.
ip -n "$NS1" addr add 198.51.100.51/24 dev eth0 || exit 1

# targets_up: both targets operational, their TCP check up.
targets_up() {
  local n
  for n in 1 2; do
    ctl "show target $n json" | python3 -c '
import json, sys
t = json.load(sys.stdin)
sys.exit(0 if t.get("status") == "operational" and t.get("tcpopen") == "up" else 1)' || return 1
  done
}

P=42000
# requests <namespace> <server> <client a> <client b>: four curl requests
# for name.txt, from a, b, a, b, each from a port of its own (P+1 ...),
# must be answered by backend-1, 2, 1, 2 (round robin over new clients, a
# session per client address), and each backend's log must show its
# request as "http <local> 80 <peer> <peer port> GET
# /name.txt?<example>-<i>", with local and peer as the topology gives
# (LOCAL_1, LOCAL_2; PEER: "client" for the requesting client and its
# port, else the address the backend sees, from any port); prints what
# answered.
requests() {
  local ns=$1 vip=$2 i k c got answers=() ok=0 local_re peer_re
  for i in 1 2 3 4; do
    P=$((P + 1))
    k=$(( (i + 1) % 2 + 1 ))
    if [ "$k" = 1 ]; then c=$3 local_re=$LOCAL_1; else c=$4 local_re=$LOCAL_2; fi
    got=$(ip netns exec "$ns" curl -s --max-time 3 --interface "$c" --local-port "$P" "http://$vip/name.txt?$EXAMPLE-$i")
    answers+=("${got:-nothing}")
    if [ "$PEER" = client ]; then peer_re="${c//./\\.} $P"; else peer_re="${PEER//./\\.} [0-9]+"; fi
    poll 2 grep -qxE "http ${local_re//./\\.} 80 $peer_re GET /name\\.txt\\?$EXAMPLE-$i" "$(backend_log "$k")" ||
      { echo "    request $i from $c is not in backend-$k's log as expected"; ok=1; }
  done
  echo "    answers: ${answers[*]}"
  expect "${answers[*]}" "backend-1 backend-2 backend-1 backend-2" && [ $ok = 0 ]
}

# not_seen <address>...: no backend logged a request from these addresses.
not_seen() {
  local k a
  for k in "${BACKENDS[@]}"; do
    for a in "$@"; do
      if grep -qE "^http [^ ]+ 80 ${a//./\\.} " "$(backend_log "$k")"; then echo "    backend-$k saw $a"; return 1; fi
    done
  done
}

# topology <example> <sed expressions>: starts the daemon on the example
# and waits for its targets.
topology() {
  lab_stop_daemon
  EXAMPLE=$1 SUBST=$2
  T0=$SECONDS
  slb_lab_daemon
  check "$EXAMPLE: both targets operational, their TCP checks up" poll 15 targets_up
}

# Two-armed: the backends' route to 198.51.100.0/24 is via 203.0.113.1.
topology two-armed.conf 's/\<eth0\>/lb1/; s/\<eth1\>/lb2/'
LOCAL_1=203.0.113.11 LOCAL_2=203.0.113.12 PEER=client
check "two-armed: clients beyond the balancer get 1, 2, 1, 2 and the backends see their addresses" \
  requests "$NS1" 198.51.100.100 "$CLIENT" 198.51.100.51
echo "two-armed: $((SECONDS - T0)) s"

# One-armed: the client shares the backends' network.
topology one-armed.conf 's/\<eth0\>/lb2/'
LOCAL_1=203.0.113.11 LOCAL_2=203.0.113.12 PEER=$VIP_ONE
check "one-armed: clients on the targets' network get 1, 2, 1, 2 and the backends see the server address" \
  requests "$NSC" "$VIP_ONE" "$CLIENT2" 203.0.113.51
check "one-armed: no backend saw a client's own address" \
  not_seen "$CLIENT2" 203.0.113.51
echo "one-armed: $((SECONDS - T0)) s"

# Direct server return: the backends take the server address as their own.
for k in "${BACKENDS[@]}"; do
  in_backend "$k" sysctl -qw net.ipv4.conf.all.arp_ignore=1 net.ipv4.conf.all.arp_announce=2 &&
    in_backend "$k" ip addr add "$VIP_ONE/32" dev lo || exit 1
done
topology dsr.conf 's/\<eth0\>/lb2/'
LOCAL_1=$VIP_ONE LOCAL_2=$VIP_ONE PEER=client
check "dsr: clients get 1, 2, 1, 2 and the backends see them, with the server address as their own" \
  requests "$NSC" "$VIP_ONE" "$CLIENT2" 203.0.113.51
echo "dsr: $((SECONDS - T0)) s"

lab_report
exit $fail
