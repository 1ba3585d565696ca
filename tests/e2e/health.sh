#!/usr/bin/env bash
# Whole-system test of health monitoring (laboratory: slb_lab.bash): the
# daemon probes three identity backends 203.0.113.11-13 and a gateway
# 203.0.113.254 and balances a client's connections over the backends that
# pass. Each part runs a daemon of its own (the state is evaluated every
# second; tests/e2e/health_seconds.sh checks that past the first minute):
#   probes    ping 1,3 and tcpopen 8001,1,3 on every target. Backend 1's
#             service killed, then its port answering RST (an nft rule),
#             then backend 2's link down: each is reported down with the
#             exact message and status text, new connections go to the
#             others, the sticky session of backend 2 moves on its next
#             connection, and each comes back "operational". The gateway's
#             ping and ARP checks: its link down gives "gateway down", up
#             again "gateway operational".
#   autodisable  autodisablecount 2: the second transition to down
#             disables the target; its alert and upalert scripts write
#             their substituted placeholders into a file.
#   agents and plugins  a shell-script plugin chooses by client port
#             (even 1, odd 2, 40100-40199 dropped with -1); a plugin that
#             exits is disabled with "plugin disabled (server 4)";
#             kvnagent on each backend reports the number in a file
#             (`-c`): method agent follows the lowest load, rndagent over
#             loads 1000 and 1 sends nearly all to the second, an agent
#             answering 0 fails its target; `kvnagent -r` against a silent
#             port prints "*timeout*" and exits 75.
# Transmit checksum offload is on at the backends' and the client's veth
# ends (TSO and GSO off); the daemon finishes the checksums.
#
# Usage: health.sh <kvn binary> <kvnagent binary> [...]; needs root, ip,
# curl, nc, ethtool, python3 and nft. Documentation addresses only;
# namespaces and processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
KVNAGENT=$(readlink -f "$2")
TAG=kvnhc$$
INST=14
SLB_HTTP=8001
SLB_TCP=
SLB_UDP=7003
GW=203.0.113.254
B1=203.0.113.11 B2=203.0.113.12 B3=203.0.113.13
declare -A IDENT_PID AGENT_PID
EXTRA_PIDS=()
source "$(dirname "$0")/slb_lab.bash"
lab_require nft
NSG="$TAG-gw"

health_cleanup() {
  local p
  for p in "${EXTRA_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${EXTRA_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  ip netns del "$NSG" 2>/dev/null
  slb_lab_cleanup
}

# start_ident <k>: backend k's identity service (HTTP on 8001).
start_ident() {
  local k=$1
  # Started without a function in between, so that $! is the service.
  ip netns exec "$(backend_ns "$k")" python3 "$IDENT" serve --name "backend-$k" --log "$(backend_log "$k")" --dir "$ROOT/www-$k" \
    --http "$SLB_HTTP" --udp "$SLB_UDP" 2>>"$ROOT/backend-$k.err" &
  IDENT_PID[$k]=$!
  EXTRA_PIDS+=($!)
  poll 10 in_backend "$k" nc -z "$(backend_ip "$k")" 8001
}

# stop_ident <k>: kills backend k's identity service (the first one, which
# the laboratory started, or a later one).
stop_ident() {
  local k=$1 pid
  pid=${IDENT_PID[$k]:-${BACKEND_PIDS[$((k - 1))]}}
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  IDENT_PID[$k]=
  BACKEND_PIDS[$((k - 1))]=
}

# get <server address> [curl options...]: the name of the backend that
# answered a new connection to port 80 ("none" when nothing answered).
get() {
  local addr=$1
  shift
  in_client curl -s --max-time 3 "$@" "http://$addr/name.txt" || echo none
}

# udp <client port>: the name of the backend that answered a datagram to
# server 2 (198.51.100.102:7003) from this port ("none" without answer).
udp() {
  local a
  a=$(in_client timeout 5 python3 "$IDENT" ask udp 198.51.100.102 7003 "from-$1" --sport "$1" --wait 2)
  echo "${a%% *}" | grep . || echo none
}

# restart <configuration>: a new daemon with this configuration of targets
# and servers; returns once it has resolved every backend.
restart() {
  SLB_CONFIG=$1
  kill "$DPID" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$DPID" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$DPID" 2>/dev/null
  wait "$DPID" 2>/dev/null
  slb_config >"$ROOT/etc/kvn$INST.conf"
  KVN_ROOT=$ROOT ip netns exec "$NSD" "$KVN" -f start "$INST" >"$ROOT/daemon.out" 2>&1 &
  DPID=$!
  poll 15 ctl "show version" >/dev/null || { echo "FAIL: the daemon did not come up"; cat "$ROOT/daemon.out"; exit 1; }
  poll 20 slb_resolved || { echo "FAIL: the daemon did not resolve the backends"; ctl "show arphash"; exit 1; }
}

# logged <seconds> <text>: the daemon logs the text within the time. The
# daemon evaluates every second; a check fails within its timeout (3 s)
# and comes back with its next answer.
logged() { poll "$1" log_has "$2"; }
# logged_times <seconds> <count> <text>: the log holds the text that often.
log_times() { [ "$(ctl "show log" | grep -cF -- "$2")" -ge "$1" ]; }
logged_times() { poll "$1" log_times "$2" "$3"; }
# shows <command> <regex>: a line of the command's output matches.
shows() { ctl "$1" | grep -qE -- "$2"; }

targets_block() {  # targets_block <extra subcommands of every target...>
  local k
  for k in 1 2 3; do
    echo "target $k {"
    echo "  name web$k"
    echo "  ipaddr $(backend_ip "$k")"
    echo "  port 8001"
    echo "  sessionid dst+port"
    local extra
    for extra in "$@"; do echo "  ${extra//@K@/$k}"; done
    echo "}"
  done
  echo "commit targets 1,2,3"
}

# ---------------------------------------------------------------------------
# The laboratory, with a gateway on the backends' switch.

SLB_CONFIG=$(targets_block "ping 1,3" "tcpopen 8001,1,3"
  for k in 4 5; do
    echo "target $k {"; echo "  name web$k"; echo "  ipaddr $(backend_ip $((k - 2)))"; echo "  port 7003"
    echo "  protocol udp"; echo "  sessionid dst+port"; echo "  ping 1,3"; echo "}"
  done
  cat <<CONF
commit targets 4,5
server 1 {
  ipaddr 198.51.100.101
  port 80
  protocol tcp
  sessionid src+port
  targets 1,2,3
}
server 2 {
  ipaddr 198.51.100.102
  port 7003
  protocol udp
  sessionid src+port
  targets 4,5
}
commit servers 1,2
gateway {
  ipaddr $GW
  ping 1,3
  arp 1,3
}
CONF
)
slb_lab_start
trap health_cleanup EXIT
ip netns add "$NSG" && ip -n "$NSG" link set lo up && slb_link "$NSG" eth0 sw-gw &&
  ip -n "$NSG" addr add "$GW/24" dev eth0 || exit 1
slb_offload on || { echo "FAIL: cannot set the offload state"; exit 1; }

echo "== probes"
for k in 1 2 3; do
  check "target $k reported operational" logged 20 "target $k (web$k) operational (arp:up,ping:up,tcpopen:up)"
done
check "the gateway reported operational" logged 20 "gateway operational"

stop_ident 1
check "a killed service: down with its status" logged 15 "target 1 (web1) down (arp:up,ping:up,tcpopen:down)"
check "show target 1 says down" shows "show target 1" '^  tcpopen   down$'
answers=$(for _ in 1 2 3 4; do get 198.51.100.101; done | tr '\n' ' ')
check "new connections go to the others (got: $answers)" test "$answers" = "backend-2 backend-3 backend-2 backend-3 "
start_ident 1 || { echo "FAIL: backend 1's service did not start again"; exit 1; }
check "the service back: operational" logged_times 15 2 "target 1 (web1) operational (arp:up,ping:up,tcpopen:up)"

in_backend 1 nft add table inet kvnhc && in_backend 1 nft add chain inet kvnhc input '{ type filter hook input priority 0; }' &&
  in_backend 1 nft add rule inet kvnhc input tcp dport 8001 reject with tcp reset || { echo "FAIL: nft"; exit 1; }
check "a port answering RST: down" logged_times 15 2 "target 1 (web1) down (arp:up,ping:up,tcpopen:down)"
in_backend 1 nft delete table inet kvnhc
check "the port answering again: operational" logged_times 15 3 "target 1 (web1) operational (arp:up,ping:up,tcpopen:up)"

# A daemon of its own for the rest.
restart "$SLB_CONFIG"
for k in 1 2 3; do
  check "target $k reported operational again" logged 20 "target $k (web$k) operational (arp:up,ping:up,tcpopen:up)"
done
check "server 2's session of port 41000 starts on backend-2" test "$(udp 41000)" = backend-2
# Its IPv6 address stays with the link going down (the kernel would drop it).
in_backend 2 sysctl -qw net.ipv6.conf.eth0.keep_addr_on_down=1
in_backend 2 ip link set eth0 down
check "backend 2's link down: down" logged 15 "target 2 (web2) down (arp:up,ping:down,tcpopen:down)"
check "the session of port 41000 moves to backend-3 with its next datagram" test "$(udp 41000)" = backend-3
check "target 4 (backend 2's UDP service) is down too" logged 5 "target 4 (web4) down (arp:up,ping:down)"
ip -n "$NSG" link set eth0 down
check "the gateway silent: gateway down" logged 15 "gateway down"
ip -n "$NSG" link set eth0 up
in_backend 2 ip link set eth0 up
# The link going down took backend 2's routes to the client with it.
# The connected routes come back with the link, shortly after.
poll 5 in_backend 2 ip route replace 198.51.100.0/24 via 203.0.113.1 2>/dev/null ||
  { echo "FAIL: backend 2's IPv4 route"; fail=1; }
poll 5 in_backend 2 ip -6 route replace 2001:db8:1::/64 via 2001:db8:2::1 2>/dev/null ||
  { echo "FAIL: backend 2's IPv6 route"; fail=1; }
check "the gateway back: gateway operational" logged_times 15 2 "gateway operational"
check "backend 2's link up: operational" logged 15 "target 2 (web2) operational (arp:up,ping:up,tcpopen:up)"
check "show gateway lists its checks" shows "show gateway" '^ *ping +up$'

echo "== autodisable and alerts"
ALERTS=$ROOT/alerts.txt
restart "$(targets_block "tcpopen 8001,1,3" "autodisable on" "autodisablecount 2" \
  "alert \"echo down \$target\$ \$ipaddr\$ \$port\$ \$status\$ >>$ALERTS\"" \
  "upalert \"echo up \$target\$ \$ipaddr\$ \$port\$ \$status\$ >>$ALERTS\""
  echo "server 1 {"; echo "  ipaddr 198.51.100.101"; echo "  port 80"; echo "  protocol tcp"
  echo "  sessionid src+port"; echo "  targets 1,2,3"; echo "}"; echo "commit server 1")"
check "target 1 operational" logged 20 "target 1 (web1) operational (arp:up,tcpopen:up)"
stop_ident 1
check "first transition: down, not disabled" logged 15 "target 1 (web1) down (arp:up,tcpopen:down)"
check "still enabled after the first" shows "show target 1" '^  status    down$'
start_ident 1 || exit 1
check "back up" logged_times 15 2 "target 1 (web1) operational (arp:up,tcpopen:up)"
stop_ident 1
check "second transition: automatically disabled" \
  logged 15 "target 1 (web1) automatically disabled (autodisable=on, failed 2 times)"
check "show target 1 says disabled" shows "show target 1" '^  status    disabled$'
check "the alert script ran with its placeholders" \
  poll 25 grep -qxF "down 1 203.0.113.11 8001 arp:up,tcpopen:down" "$ALERTS"
check "the upalert script ran with its placeholders" \
  poll 25 grep -qxF "up 1 203.0.113.11 8001 arp:up,tcpopen:up" "$ALERTS"
start_ident 1 || exit 1

echo "== agents and plugins"
for k in 1 2 3; do
  echo 30 >"$ROOT/load-$k"
  # Started without a function in between, so that $! is the agent.
  ip netns exec "$(backend_ns "$k")" "$KVNAGENT" -f -c "cat $ROOT/load-$k" 7777 2>>"$ROOT/agent-$k.err" &
  AGENT_PID[$k]=$!
  EXTRA_PIDS+=($!)
done
echo 20 >"$ROOT/load-1"; echo 10 >"$ROOT/load-2"; echo 30 >"$ROOT/load-3"
cat >"$ROOT/plugin.sh" <<'PLUGIN'
#!/bin/sh
# Chooses by the client's port: 40100-40199 dropped, even 1, odd 2.
while read proto src sport dst dport; do
  if [ "$sport" -ge 40100 ] && [ "$sport" -lt 40200 ]; then echo -1
  elif [ $((sport % 2)) -eq 0 ]; then echo 1
  else echo 2; fi
done
PLUGIN
# srv <n> <subcommand lines...>: a TCP server on 198.51.100.10<n> port 80.
srv() {
  local n=$1 line
  shift
  echo "server $n {"; echo "  ipaddr 198.51.100.10$n"; echo "  port 80"; echo "  protocol tcp"
  echo "  sessionid src+port"
  for line in "$@"; do echo "  $line"; done
  echo "}"
}
restart "$(targets_block "agent 7777,1,3"
  srv 1 "targets 1,2,3" "method agent"
  srv 2 "targets 1,3" "method rndagent"
  srv 3 "targets 1,2,3" "plugin \"sh $ROOT/plugin.sh\""
  srv 4 "targets 3" "plugin \"exit 0\""
  echo "commit servers 1,2,3,4")"
for k in 1 2 3; do
  check "target $k operational by its agent" logged 20 "target $k (web$k) operational (arp:up,agent:"
done
answers="$(get 198.51.100.103 --local-port 40010) $(get 198.51.100.103 --local-port 40011)"
answers="$answers $(get 198.51.100.103 --local-port 40012) $(get 198.51.100.103 --local-port 40013)"
check "the plugin chooses by port (got: $answers)" test "$answers" = "backend-1 backend-2 backend-1 backend-2"
check "a plugin answering -1 drops the connection" test "$(get 198.51.100.103 --local-port 40150)" = none
check "the exiting plugin's server still selects by its method" test "$(get 198.51.100.104)" = backend-3
check "the exiting plugin is disabled" log_has "plugin disabled (server 4)"

got=$(get 198.51.100.101)
check "agent: the lowest load wins (backend-2 at 10; got $got)" test "$got" = backend-2
echo 50 >"$ROOT/load-2"
check "agent: the load changes, backend-1 at 20 wins" poll 10 bash -c \
  "[ \"\$(ip netns exec $NS1 curl -s --max-time 3 http://198.51.100.101/name.txt)\" = backend-1 ]"
echo 1 >"$ROOT/load-3"; echo 1000 >"$ROOT/load-1"
poll 10 shows "show target 3" '^  agent     1$'
low=0
for _ in $(seq 20); do [ "$(get 198.51.100.102)" = backend-3 ] && low=$((low + 1)); done
check "rndagent: the lightly loaded backend-3 gets most new connections ($low of 20)" test $low -ge 15
echo 0 >"$ROOT/load-3"
check "an agent answering 0 fails its target" logged 15 "target 3 (web3) down (arp:up,agent:down)"
check "kvnagent -r against a silent port prints *timeout* and exits 75" bash -c \
  "out=\$(ip netns exec $NS1 timeout 10 $KVNAGENT -r 127.0.0.1 7999); rc=\$?
   echo \"  kvnagent -r printed '\$out', exit \$rc\"; [ \"\$out\" = '*timeout*' ] && [ \$rc = 75 ]"
for k in 1 2 3; do kill "${AGENT_PID[$k]}" 2>/dev/null; wait "${AGENT_PID[$k]}" 2>/dev/null; done

lab_report
exit $fail
