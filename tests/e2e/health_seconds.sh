#!/usr/bin/env bash
# Whole-system test of the per-second state evaluation (laboratory:
# slb_lab.bash): three identity backends 203.0.113.11-13 with `ping 1,3`
# and `tcpopen 8001,1,3`, after the daemon's first minute:
#   reloads  the unchanged file reloaded in the two seconds of a minute that
#            used to be its evaluation seconds (uptime % 60 = 0 and 1) and
#            in one between: every target stays operational, nothing is
#            reported down, for the seconds after each reload.
#   kill     backend 1's service killed: `show targets` lists target 1 down
#            within the check's timeout (3 s) plus 2 s, the message comes
#            once; started again: operational within 5 s, once. The
#            measured delays are printed.
#
# Usage: health_seconds.sh <kvn binary> [...]; needs root, ip, curl, nc,
# ethtool and python3. Documentation addresses only; namespaces and
# processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnhs$$
INST=15
SLB_HTTP=8001
SLB_TCP=
SLB_UDP=
source "$(dirname "$0")/slb_lab.bash"
IDENT_PID=

SLB_CONFIG=$(
  for k in 1 2 3; do
    echo "target $k {"
    echo "  name web$k"
    echo "  ipaddr $(backend_ip "$k")"
    echo "  port 8001"
    echo "  sessionid dst+port"
    echo "  ping 1,3"
    echo "  tcpopen 8001,1,3"
    echo "}"
  done
  cat <<CONF
commit targets 1,2,3
server 1 {
  ipaddr 198.51.100.101
  port 80
  protocol tcp
  sessionid src+port
  targets 1,2,3
}
commit server 1
CONF
)

health_seconds_cleanup() {
  if [ -n "$IDENT_PID" ]; then
    kill "$IDENT_PID" 2>/dev/null
    wait "$IDENT_PID" 2>/dev/null
  fi
  slb_lab_cleanup
}

slb_lab_start
trap health_seconds_cleanup EXIT

uptime_now() { cmd "show uptime" | awk 'NR == 1 {print $4}'; }
# at_second <s>: true while the daemon's uptime modulo 60 is s.
at_second() { local u; u=$(uptime_now) && [ -n "$u" ] && [ $((u % 60)) = "$1" ]; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
all_operational() { [ "$(ctl "show targets" | grep -cE '^ +[1-3] .* operational ')" = 3 ]; }
target1_is() { ctl "show targets" | grep -qE "^ +1 .* $1 "; }
# target1_stays <status> <seconds>: target 1 has that status at every look
# over that time.
target1_stays() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    target1_is "$1" || return 1
    sleep 0.3
  done
}
# reload_now: the client form of reload; exit 0 and no error.
reload_now() {
  local out
  out=$(KVN_ROOT=$ROOT timeout 20 "$KVN" reload "$INST" 2>&1) || { echo "    reload failed: $out"; return 1; }
  ! grep -q ERROR <<<"$out" || { echo "    reload said: $out"; return 1; }
}
# stays_operational <seconds>: every target operational at every look
# over that time.
stays_operational() {
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    all_operational || { echo "    not all operational:"; ctl "show targets"; return 1; }
    sleep 0.3
  done
}

# The first minute had a start-up rhythm of its own: from uptime 60 on.
past_first_minute() { local u; u=$(uptime_now) && [ -n "$u" ] && [ "$u" -ge 60 ]; }
poll 75 past_first_minute || { echo "FAIL: uptime did not reach 60"; exit 1; }

echo "== reloads"
# reload_at <s>: waits for uptime % 60 = s and reloads in that second.
reload_at() {
  local u
  poll 65 at_second "$1" || { echo "FAIL: uptime % 60 = $1 never seen"; fail=1; return; }
  u=$(uptime_now)
  check "reload of the unchanged file at uptime $u (% 60 = $1)" reload_now
}
reload_at 0
reload_at 1
check "every target stays operational for 5 s after them" stays_operational 5
reload_at 17
check "every target stays operational for 5 s after it" stays_operational 5
check "nothing was reported down" test "$(ctl "show log" | grep -c " down (")" = 0

echo "== a killed backend"
pid=${BACKEND_PIDS[0]}
t0=$(now_ms)
kill -9 "$pid" 2>/dev/null
wait "$pid" 2>/dev/null
BACKEND_PIDS[0]=
poll 10 target1_is down || echo "    target 1 not listed down within 10 s"
t1=$(now_ms)
echo "target 1 listed down $((t1 - t0)) ms after its service was killed (tcpopen timeout 3 s)"
check "down within the timeout plus 2 s" test $((t1 - t0)) -le 5000
check "the down message once" test "$(ctl "show log" | grep -cF "target 1 (web1) down (arp:up,ping:up,tcpopen:down)")" = 1
ip netns exec "$(backend_ns 1)" python3 "$IDENT" serve --name backend-1 --log "$(backend_log 1)" --dir "$ROOT/www-1" \
  --http "$SLB_HTTP" 2>>"$ROOT/backend-1.err" &
IDENT_PID=$!
t2=$(now_ms)
poll 10 target1_is operational || echo "    target 1 not listed operational within 10 s"
t3=$(now_ms)
echo "target 1 listed operational $((t3 - t2)) ms after its service was started again"
check "operational again within 5 s" test $((t3 - t2)) -le 5000
check "target 1 stays operational for 3 s" target1_stays operational 3
check "the operational message once after the restart" \
  test "$(ctl "show log" | grep -cF "target 1 (web1) operational (arp:up,ping:up,tcpopen:up)")" = 2
check "no repeated down message" test "$(ctl "show log" | grep -cF "target 1 (web1) down")" = 1

lab_report
exit $fail
