#!/usr/bin/env bash
# Whole-system test of failover and failback with a large session table,
# and of `kvn stop` on a master: two kvn nodes in a VRRP pair in front of
# two echo backends, 80 long-lived client connections exchanging data all
# the time, and 20,000 more sessions from a session fill.
#
#   client   $NSC  eth0 198.51.100.50/24 on the clients' bridge
#   node A   $NSA  lb1 on the clients' bridge: network 1, 198.51.100.0/24,
#                  real .2, virt .1 (the VRRP network, vrid 8, priority 100);
#                  lb2 on the backends' bridge: network 2, 203.0.113.0/24,
#                  real .2, virt .1
#   node B   $NSB  the same with real addresses .3, priority 50
#   backend k $NSK<k> eth0 203.0.113.1<k>/24, route to the clients via
#                  203.0.113.1; an echo server on 8080
# Server 1 is 198.51.100.100:80 (sessionid src+port, rr) over targets 1 and
# 2, so that the connections sit on both backends: a node without their
# sessions would send some of them to the other backend, which resets them.
#
# Each synchronisation mode in turn (the acknowledged mode with
# sessionautoresync, then the default mode), both nodes with vrrppreempt 1:
#   - A starts, fills its table with 20,000 sessions (`stfill`), B starts
#     and asks A for the table; the client opens its 80 connections; once B
#     holds every session, A is killed (SIGKILL) and B takes over;
#   - A starts again: it asks B for the table, waits for it (the log says
#     it defers preemption), and preempts only once B has said the resync
#     is complete and A holds every session of it;
#   - all 80 connections echo after the failover and after the failback.
# After the default mode's failback, `kvn stop` of A (the master): B takes
# over within a second and no connection stalls for 2 s or more.
# Default pacing of the synchronisation throughout (about 2,000 sessions a
# second once acknowledgements flow).
#
# Usage: failback.sh <kvn binary> [...]; needs root, ip, python3.
# Documentation addresses only; namespaces and processes are removed by
# exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnfb$$
NSA="$TAG-a" NSB="$TAG-b" NSC="$TAG-cl" NSK1="$TAG-k1" NSK2="$TAG-k2" NSW1="$TAG-s1" NSW2="$TAG-s2"
NSD=$NSA NS1=$NSB NS2=$NSC
source "$(dirname "$0")/lab_lib.bash"
lab_require ip python3
ROOT=$(mktemp -d "/tmp/$TAG-XXXXXX")
declare -A PID ROOTS INSTS=([a]=24 [b]=25)
ROOTS[a]=$ROOT/a
ROOTS[b]=$ROOT/b
PIDS=()
CONNS=80
FILL=20000
CLIENT=

fb_cleanup() {
  local n p
  [ -n "$CLIENT" ] && touch "$ROOT/client.end"
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null; done
  for n in a b; do [ -n "${PID[$n]:-}" ] && kill -9 "${PID[$n]}" 2>/dev/null; done
  for ns in "$NSK1" "$NSK2" "$NSW1" "$NSW2"; do ip netns del "$ns" 2>/dev/null; done
  lab_cleanup
}
trap fb_cleanup EXIT

for ns in "$NSA" "$NSB" "$NSC" "$NSK1" "$NSK2" "$NSW1" "$NSW2"; do ip netns add "$ns" && ip -n "$ns" link set lo up || exit 1; done
for ns in "$NSA" "$NSB"; do ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 net.ipv4.ip_forward=0; done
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
s.listen(128)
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
is_state() { [ "$(nctl "$1" "show vrrp" 2>/dev/null | sed -n 's/^  state     //p')" = "$2" ]; }
session_count() { nctl "$1" "show sessions" 2>/dev/null | sed -n '1s/^  \([0-9]*\) sessions\{0,1\}$/\1/p'; }
holds_all() { [ "$(session_count "$1")" -ge $((FILL + CONNS)) ] 2>/dev/null; }
node_log() { nctl "$1" "show log" 2>/dev/null; }
node_log_has() { node_log "$1" | grep -qF -- "$2"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }

start_node() {  # start_node <node> <priority> <last byte of the real addresses> <set lines>
  local n=$1
  {
    printf '%s\n' "$4"
    cat <<CONF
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
commit server 1
CONF
  } >"${ROOTS[$n]}/etc/kvn${INSTS[$n]}.conf"
  KVN_ROOT=${ROOTS[$n]} ip netns exec "$TAG-$n" "$KVN" -f start "${INSTS[$n]}" >"${ROOTS[$n]}/daemon.out" 2>&1 &
  PID[$n]=$!
  poll 15 nctl "$n" "show version" >/dev/null 2>&1 || { echo "FAIL: node $n did not come up"; exit 1; }
}

stop_node() {  # stop_node <node>: ends the node's daemon by its pid
  local p=${PID[$1]:-}
  [ -z "$p" ] && return 0
  kill -9 "$p" 2>/dev/null
  wait "$p" 2>/dev/null
  PID[$1]=
}

# The client: $CONNS connections to server 1, each sending 100 bytes every
# 0.2 s and reading them back. Every 0.2 s it writes a status line: the
# connections alive and dead, the oldest last echo among the live ones
# (ms since the epoch), and the longest gap between two echoes any
# connection saw since the file gapreset last appeared. It ends when the
# file client.end appears, or after 300 s.
start_client() {
  rm -f "$ROOT/client.end" "$ROOT/client.status"
  ip netns exec "$NSC" python3 -u - "$CONNS" "$ROOT" <<'PY' >"$ROOT/client.out" 2>&1 &
import os, socket, sys, threading, time
n, root = int(sys.argv[1]), sys.argv[2]
last = [0.0] * n
gap = [0.0] * n
dead = [False] * n
def run(i, c):
    c.settimeout(30)
    prev = time.time()
    while not os.path.exists(root + "/client.end"):
        try:
            c.sendall(b"z" * 100)
            got = 0
            while got < 100:
                d = c.recv(100 - got)
                if not d:
                    raise OSError("closed")
                got += len(d)
        except OSError as e:
            dead[i] = True
            print("connection", i, "failed:", e, flush=True)
            return
        t = time.time()
        gap[i] = max(gap[i], t - prev)
        prev = last[i] = t
        time.sleep(0.2)
conns = [socket.create_connection(("198.51.100.100", 80), timeout=10) for _ in range(n)]
print("open", flush=True)
for i, c in enumerate(conns):
    threading.Thread(target=run, args=(i, c), daemon=True).start()
end = time.time() + 300
while time.time() < end and not os.path.exists(root + "/client.end"):
    if os.path.exists(root + "/gapreset"):
        os.unlink(root + "/gapreset")
        for i in range(n):
            gap[i] = 0.0
    alive = [i for i in range(n) if not dead[i]]
    oldest = min((last[i] for i in alive), default=0)
    with open(root + "/client.tmp", "w") as f:
        f.write("%d %d %d %.3f\n" % (len(alive), n - len(alive), int(oldest * 1000), max(gap)))
    os.rename(root + "/client.tmp", root + "/client.status")
    time.sleep(0.2)
PY
  CLIENT=$!
  PIDS+=($CLIENT)
}
status_field() { awk -v f="$1" '{print $f}' "$ROOT/client.status" 2>/dev/null; }
# all_echoed_since <ms>: every connection is alive and has echoed since then.
all_echoed_since() {
  [ "$(status_field 2)" = 0 ] && [ "$(status_field 1)" = "$CONNS" ] && [ "$(status_field 3)" -gt "$1" ] 2>/dev/null
}
report_client() { echo "  client: $(status_field 1)/$CONNS connections alive, $(status_field 2) failed"; }

# The returning node's log, in order: its requests, the answer, the wait,
# the completion and the takeover.
# A message repeated once a second is shown once, with its count.
show_failback_log() {
  node_log a | grep -E 'AUTORESYNC|PREEMPT|SESSION TABLE|VRRP node is now' | awk '
    { msg = $0; sub(/^ *[^ ]+ [^ ]+ /, "", msg) }
    msg == prev { n++; next }
    { if (line != "") print line (n > 1 ? "  (" n " times)" : ""); line = "  " $0; prev = msg; n = 1 }
    END { if (line != "") print line (n > 1 ? "  (" n " times)" : "") }'
}

run_mode() {  # run_mode <name> <set lines>
  local mode=$1 sets=$2 t
  echo "== $mode"
  start_node a 100 2 "$sets"
  check "$mode: A is MASTER" poll 10 is_state a MASTER
  nctl a "stfill $FILL" >/dev/null
  start_node b 50 3 "$sets"
  check "$mode: B is BACKUP" poll 10 is_state b BACKUP
  for n in a b; do
    check "$mode: both targets are operational on $n" poll 15 bash -c \
      "[ \$(echo 'show targets' | KVN_ROOT=${ROOTS[$n]} timeout 10 $KVN control ${INSTS[$n]} | grep -c ' operational ') = 2 ]"
  done
  start_client
  check "$mode: the client's $CONNS connections are open" poll 20 grep -q '^open$' "$ROOT/client.out"
  t=$(now_ms)
  check "$mode: B holds every session ($FILL + $CONNS)" poll 60 holds_all b
  echo "  B held $(session_count b) sessions $(( ($(now_ms) - t) / 1000 )) s after the connections opened"

  kill -9 "${PID[a]}"
  t=$(now_ms)
  check "$mode: A killed: B is MASTER" poll 10 is_state b MASTER
  echo "  B was MASTER $(( $(now_ms) - t )) ms after A was killed"
  check "$mode: every connection echoes through B" poll 20 all_echoed_since "$(now_ms)"
  report_client
  wait "${PID[a]}" 2>/dev/null

  start_node a 100 2 "$sets"
  t=$(now_ms)
  check "$mode: A back: BACKUP first" poll 10 is_state a BACKUP
  check "$mode: A defers preemption until it has the table" poll 20 node_log_has a "PREEMPTION DEFERRED UNTIL THE SESSION TABLE IS COMPLETE"
  check "$mode: A preempts B" poll 60 is_state a MASTER
  echo "  A was MASTER $(( ($(now_ms) - t) / 1000 )) s after its start, holding $(session_count a) sessions"
  check "$mode: B is BACKUP again" poll 10 is_state b BACKUP
  show_failback_log
  check "$mode: A took over only with the whole table" bash -c \
    "echo 'show log' | KVN_ROOT=${ROOTS[a]} timeout 10 $KVN control ${INSTS[a]} |
     grep -E 'SESSION TABLE COMPLETE: ([0-9]+) OF \\1 |this VRRP node is now MASTER|PREEMPTING WITH' | head -1 |
     grep -q 'SESSION TABLE COMPLETE'"
  check "$mode: A holds every session" holds_all a
  check "$mode: every connection echoes through A" poll 20 all_echoed_since "$(now_ms)"
  report_client
}

run_mode "acknowledged mode" "$(printf 'set sessionsyncack 1\nset sessionautoresync 1\nset vrrppreempt 1')"
touch "$ROOT/client.end"
wait "$CLIENT"
CLIENT=
stop_node a
stop_node b

run_mode "default mode" "set vrrppreempt 1"

echo "== kvn stop of the master"
touch "$ROOT/gapreset"
poll 2 bash -c "[ ! -e $ROOT/gapreset ]"
t=$(now_ms)
KVN_ROOT=${ROOTS[a]} "$KVN" stop "${INSTS[a]}"
stopped=$(( $(now_ms) - t ))
deadline=$((t + 5000))
until is_state b MASTER || [ "$(now_ms)" -gt $deadline ]; do :; done
took=$(( $(now_ms) - t ))
check "kvn stop: B is MASTER" is_state b MASTER
echo "  kvn stop returned after $stopped ms; B was MASTER $took ms after the stop began"
check "kvn stop: B took over within a second" test "$took" -lt 1000
wait "${PID[a]}" 2>/dev/null
PID[a]=
# Once every connection has echoed since now, the gaps of the takeover are
# over and counted.
check "kvn stop: every connection echoes through B" poll 20 all_echoed_since "$(now_ms)"
gap=$(status_field 4)
report_client
echo "  longest gap a connection saw around the stop: $gap s"
check "kvn stop: no connection stalled for 2 s" awk -v g="$gap" 'BEGIN {exit !(g < 2)}'

touch "$ROOT/client.end"
if [ $fail != 0 ]; then
  cat "$ROOT/client.out"
  for n in a b; do echo "-- node $n"; nctl "$n" "show log" 2>/dev/null; done
fi
exit $fail
