# shellcheck shell=bash
# bench/lab/net.sh - the benchmark lab's network, sourced by bench/lab.sh.
#
#   kvnbench-cli           kvnbench-lb                kvnbench-sw            kvnbench-b1 / -b2
#   cli0 --------------- lb-c      lb-be ---------- sw-lb [sw-br] sw-b1 --- b1-0 203.0.113.11
#   198.51.100.10/24     198.51.100.1/24                          sw-b2 --- b2-0 203.0.113.12
#                        +198.51.100.100/32 (VIP)
#                        203.0.113.1/24 on lb-be
#
# The client reaches the backends' network through 198.51.100.1 and the
# backends answer through 203.0.113.1: the balancer is their gateway in
# every row. No namespace has a route beyond these two networks, and every
# address is a documentation address.
#
# One row at a time holds the balancer namespace (row_start / row_stop):
#   fwd         the kernel forwards (ip_forward=1), no translation
#   nft         the kernel forwards and nftables translates the VIP: port 80
#               round robin per connection, port 5201 (TCP and UDP) by a hash
#               of the client address
#   haproxy     HAProxy in TCP mode on the VIP: port 80 round robin, port 5201
#               by source address (TCP only)
#   kvn         kvn as the balancer (bench/lab/kvn.conf), the select loop
#   kvn-mtN     the same with N reader threads per interface
# For the kvn rows the kernel of kvnbench-lb gives up its three addresses,
# so that kvn alone answers for them (ARP included), and takes them back
# when the row ends.
#
# Offloads are off on every veth end and bridge: with them the kernel moves
# 64 KB segments between namespaces that a program reading frames never
# sees, and hands frames with their checksums left to the hardware.

NS_CLI=kvnbench-cli
NS_LB=kvnbench-lb
NS_SW=kvnbench-sw
NS_B1=kvnbench-b1
NS_B2=kvnbench-b2
LAB_NAMESPACES="$NS_CLI $NS_LB $NS_SW $NS_B1 $NS_B2"
VIP=198.51.100.100
LB_ADDRS=("198.51.100.1/24 dev lb-c" "$VIP/32 dev lb-c" "203.0.113.1/24 dev lb-be")
KVN_INSTANCE=7

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

lab_is_up() { ip netns list | grep -qw "$NS_LB"; }

pid_alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && ! grep -q '^State:.*Z' "/proc/$1/status" 2>/dev/null; }

# stop_pidfile <file>: ends the one process whose pid the lab wrote there.
stop_pidfile() {
  local f=$1 pid
  [ -f "$f" ] || return 0
  pid=$(tr -dc 0-9 <"$f")
  rm -f "$f"
  pid_alive "$pid" || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do pid_alive "$pid" || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

# wait_file <file>: polls for a non-empty file, 10 s at most.
wait_file() {
  for _ in $(seq 100); do [ -s "$1" ] && return 0; sleep 0.1; done
  echo "lab: $1 did not appear" >&2
  return 1
}

quiet_offloads() {
  in_ns "$1" ethtool -K "$2" tx off tso off gso off gro off >/dev/null 2>&1 || true
}

start_backend() { # <namespace> <name>
  local ns=$1 d=$LAB_RUN/$2
  mkdir -p "$d/tmp"
  cat >"$d/nginx.conf" <<EOF
worker_processes 1;
pid $d/nginx.pid;
error_log $d/error.log warn;
events { worker_connections 8192; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $d/tmp;
  proxy_temp_path $d/tmp;
  fastcgi_temp_path $d/tmp;
  uwsgi_temp_path $d/tmp;
  scgi_temp_path $d/tmp;
  server { listen 80 backlog=4096; root $LAB_RUN/www; }
}
EOF
  in_ns "$ns" nginx -c "$d/nginx.conf"
  wait_file "$d/nginx.pid"
  cp "$d/nginx.pid" "$LAB_RUN/pids/$2-nginx"
  in_ns "$ns" iperf3 -s -D -I "$LAB_RUN/pids/$2-iperf3" --logfile "$d/iperf3.log"
  wait_file "$LAB_RUN/pids/$2-iperf3"
}

lab_up() {
  lab_is_up && { echo "lab: already up ($LAB_NAMESPACES); bash bench/lab.sh down ends it" >&2; return 1; }
  mkdir -p "$LAB_RUN/pids" "$LAB_RUN/www" "$LAB_RUN/lb"
  printf '%099d\n' 0 | tr 0 k >"$LAB_RUN/www/small"   # a 100-byte answer
  chmod -R a+rX "$LAB_RUN"
  for ns in $LAB_NAMESPACES; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
  done
  ip link add cli0 netns $NS_CLI type veth peer name lb-c netns $NS_LB
  ip link add lb-be netns $NS_LB type veth peer name sw-lb netns $NS_SW
  ip link add b1-0 netns $NS_B1 type veth peer name sw-b1 netns $NS_SW
  ip link add b2-0 netns $NS_B2 type veth peer name sw-b2 netns $NS_SW
  in_ns $NS_SW ip link add sw-br type bridge stp_state 0 forward_delay 0
  for p in sw-lb sw-b1 sw-b2; do in_ns $NS_SW ip link set "$p" master sw-br; done
  for t in arptables iptables ip6tables; do
    in_ns $NS_SW sysctl -qw "net.bridge.bridge-nf-call-$t=0" 2>/dev/null || true
  done
  in_ns $NS_CLI ip addr add 198.51.100.10/24 dev cli0
  for a in "${LB_ADDRS[@]}"; do
    # shellcheck disable=SC2086
    in_ns $NS_LB ip addr add $a
  done
  in_ns $NS_B1 ip addr add 203.0.113.11/24 dev b1-0
  in_ns $NS_B2 ip addr add 203.0.113.12/24 dev b2-0
  for x in "$NS_CLI cli0" "$NS_LB lb-c" "$NS_LB lb-be" "$NS_SW sw-lb" "$NS_SW sw-b1" \
    "$NS_SW sw-b2" "$NS_SW sw-br" "$NS_B1 b1-0" "$NS_B2 b2-0"; do
    # shellcheck disable=SC2086
    set -- $x
    quiet_offloads "$1" "$2"
    in_ns "$1" ip link set "$2" up
  done
  in_ns $NS_CLI ip route add 203.0.113.0/24 via 198.51.100.1
  # wrk closes first when a proxy's answer comes before its FIN; without
  # reuse the client's TIME_WAIT sockets use up its ports within seconds.
  in_ns $NS_CLI sysctl -qw net.ipv4.tcp_tw_reuse=1
  in_ns $NS_B1 ip route add default via 203.0.113.1
  in_ns $NS_B2 ip route add default via 203.0.113.1
  in_ns $NS_LB sysctl -qw net.ipv4.ip_forward=0
  start_backend $NS_B1 b1
  start_backend $NS_B2 b2
}

lab_down() {
  row_stop 2>/dev/null || true
  for f in "$LAB_RUN"/pids/*; do [ -e "$f" ] && stop_pidfile "$f"; done
  for ns in $LAB_NAMESPACES; do
    if ip netns list | grep -qw "$ns"; then ip netns del "$ns"; fi
  done
  return 0
}

# The client forgets the balancer's MAC between rows: the kernel and kvn
# answer ARP for the same addresses.
forget_neighbours() { in_ns $NS_CLI ip neigh flush dev cli0 2>/dev/null || true; }

# run_in_lb <name> <command...>: starts a program in the balancer
# namespace and keeps its pid for row_stop. ip netns exec is started
# itself, not through a function (which would run in a subshell of its
# own): it execs the program, so the pid is the program's.
run_in_lb() {
  local name=$1
  shift
  ip netns exec "$NS_LB" "$@" >"$LAB_RUN/lb/$name.log" 2>&1 &
  echo $! >"$LAB_RUN/pids/lb-$name"
}

write_kvn_root() { # <reader threads per interface, 0 = the select loop>
  local root=$LAB_RUN/lb/kvn-root
  rm -rf "$root"
  mkdir -p "$root/etc" "$root/var/run"
  if [ "$1" -gt 0 ]; then
    # The threads go into each interface block, before the interfaces start.
    { echo "set multithreading 1"
      awk -v n="$1" '{ print } /^[[:space:]]*name[[:space:]]+lb-/ { print "  threads " n }' "$LAB_CONF"
    } >"$root/etc/kvn$KVN_INSTANCE.conf"
  else
    cp "$LAB_CONF" "$root/etc/kvn$KVN_INSTANCE.conf"
  fi
  echo "$root"
}

kvn_ctl() { # <command line>: one command to the lab's kvn
  echo "$1" | KVN_ROOT=$LAB_RUN/lb/kvn-root timeout 5 "$KVN_BIN" cmdctl $KVN_INSTANCE
}

row_start() { # <row>
  local row=$1
  row_stop
  case $row in
  fwd)
    in_ns $NS_LB sysctl -qw net.ipv4.ip_forward=1
    ;;
  nft)
    in_ns $NS_LB sysctl -qw net.ipv4.ip_forward=1
    in_ns $NS_LB nft -f - <<EOF
table ip kvnbench {
  chain pre {
    type nat hook prerouting priority dstnat; policy accept;
    ip daddr $VIP tcp dport 80 dnat to numgen inc mod 2 map { 0 : 203.0.113.11, 1 : 203.0.113.12 }
    ip daddr $VIP meta l4proto { tcp, udp } th dport 5201 dnat to jhash ip saddr mod 2 map { 0 : 203.0.113.11, 1 : 203.0.113.12 }
  }
}
EOF
    # 10^5 short connections a run: their TIME_WAIT entries go quickly.
    in_ns $NS_LB sysctl -qw net.netfilter.nf_conntrack_tcp_timeout_time_wait=5 2>/dev/null || true
    ;;
  haproxy)
    cat >"$LAB_RUN/lb/haproxy.cfg" <<EOF
global
  maxconn 8000
  nbthread 2
defaults
  mode tcp
  timeout connect 5s
  timeout client 60s
  timeout server 60s
frontend web
  bind $VIP:80
  default_backend web
backend web
  balance roundrobin
  server b1 203.0.113.11:80
  server b2 203.0.113.12:80
frontend bulk
  bind $VIP:5201
  default_backend bulk
backend bulk
  balance source
  server b1 203.0.113.11:5201
  server b2 203.0.113.12:5201
EOF
    run_in_lb haproxy haproxy -db -f "$LAB_RUN/lb/haproxy.cfg"
    ;;
  kvn | kvn-mt[1-8])
    local threads=0 root
    [ "$row" = kvn ] || threads=${row#kvn-mt}
    root=$(write_kvn_root "$threads")
    for a in "${LB_ADDRS[@]}"; do
      # shellcheck disable=SC2086
      in_ns $NS_LB ip addr del $a
    done
    # shellcheck disable=SC2086
    run_in_lb kvn env KVN_ROOT="$root" ${KVN_WRAP:-} "$KVN_BIN" -f start $KVN_INSTANCE
    ;;
  *)
    echo "lab: unknown row '$row' (fwd nft haproxy kvn kvn-mtN)" >&2
    return 2
    ;;
  esac
  echo "$row" >"$LAB_RUN/row"
  forget_neighbours
  for f in "$LAB_RUN"/pids/lb-*; do
    [ -e "$f" ] || continue
    # The program is up once it answers; kvn once its control pipe does.
    for _ in $(seq 50); do
      pid_alive "$(cat "$f")" || { tail -5 "$LAB_RUN"/lb/*.log >&2; return 1; }
      case $row in kvn*) kvn_ctl "show version" >/dev/null 2>&1 && break ;; *) break ;; esac
      sleep 0.1
    done
  done
}

row_stop() {
  [ -f "$LAB_RUN/row" ] || return 0
  local row
  row=$(cat "$LAB_RUN/row")
  if [[ $row == kvn* ]] && [ -f "$LAB_RUN/pids/lb-kvn" ]; then
    { echo "# show ifstat"; kvn_ctl "show ifstat"; echo "# show threads"; kvn_ctl "show threads"
      echo "# show stinfo"; kvn_ctl "show stinfo"; } >"$LAB_RUN/lb/kvn-stats.log" 2>&1 || true
  fi
  for f in "$LAB_RUN"/pids/lb-*; do [ -e "$f" ] && stop_pidfile "$f"; done
  in_ns $NS_LB nft delete table ip kvnbench 2>/dev/null || true
  in_ns $NS_LB sysctl -qw net.ipv4.ip_forward=0
  if [[ $row == kvn* ]]; then
    for a in "${LB_ADDRS[@]}"; do
      # shellcheck disable=SC2086
      in_ns $NS_LB ip addr add $a 2>/dev/null || true
    done
  fi
  rm -f "$LAB_RUN/row"
  forget_neighbours
}
