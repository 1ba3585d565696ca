#!/usr/bin/env bash
# Whole-system test of the SNMP bridge with the real agent (laboratory:
# slb_lab.bash). The daemon (instance 0, started with umask 077) runs the
# lab's networks with two targets on the backends (tcpopen checks) behind
# a server and a gateway that never answers. Two snmpd, started by the
# test in the client's namespace as the unprivileged user Debian-snmp,
# publish .1.3.6.1.4.1.32473: the one on 127.0.0.1:1161 with a `pass`
# line, the one on 127.0.0.1:1162 with a `pass_persist` line, each running
# kvn under this test's KVN_ROOT. Checks:
#   - the pipes have modes 0660 and 0640 in spite of the umask, belong to
#     the agent's group, and another user can neither read nor write them
#   - snmpwalk -v2c of .1.3.6.1.4.1.32473.1 returns every scalar (26
#     included), the interface, network, server, target and parameter
#     tables in the walk order, each object once, with values as `show`
#     gives them (the uptime as timeticks, the gateway address, names,
#     addresses, the targets' status texts, the parameters)
#   - the same walk through pass_persist lists the same objects with the
#     same types, served by one `kvn -p` process that stays the same
#   - two 600-byte requests written into the request pipe: one warning,
#     and the SNMP thread goes on answering
#   - snmpget of .1.3.6.1.4.1.32473.1.6.0 answers the uptime
#   - snmpset is refused as not writable
#   - target 1's state goes from 2 to 1 when its backend's service dies
#   - with instance 3 started too and 1 and 2 stopped, a walk of
#     .1.3.6.1.4.1.32473.2 (through pass_persist) visits instances 0 and 3
#     only
#   - with KORVANE-MIB loaded the walk prints the objects' names, and the
#     module loads without an error
# No traffic is balanced: the veths keep their default offload settings.
#
# Usage: snmp.sh <kvn binary> [...]; needs root, ip, python3, snmpd and
# the snmp tools (snmpwalk, snmpget, snmpset, snmptranslate). Documentation
# addresses and loopback only; namespaces and processes are removed by
# exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnsnmp$$
INST=0
PARAMS=54   # rows of the parameter table (80.y.1 .. 80.y.PARAMS)
SLB_HTTP=8001
SLB_TCP=7004
SLB_UDP=7003
source "$(dirname "$0")/slb_lab.bash"
BACKENDS=(1 2)
lab_require snmpd snmpwalk snmpget snmpset snmptranslate
SRC=$(cd "$(dirname "$0")/../.." && pwd)
AGENT=127.0.0.1:1161
AGENT2=127.0.0.1:1162
SNMPD_PID=
SNMPD2_PID=
PERSIST_PID=
SECOND_PID=
GW=203.0.113.99
# The agent's user: Debian's snmpd user, whose group the pipes belong to
# by default; elsewhere nobody, and the pipes are given to its group.
SNMPUSER=Debian-snmp
id "$SNMPUSER" >/dev/null 2>&1 || SNMPUSER=nobody
SNMPGROUP=$(id -gn "$SNMPUSER")

snmp_cleanup() {
  [ -n "$SNMPD_PID" ] && kill "$SNMPD_PID" 2>/dev/null && wait "$SNMPD_PID" 2>/dev/null
  [ -n "$SNMPD2_PID" ] && kill "$SNMPD2_PID" 2>/dev/null && wait "$SNMPD2_PID" 2>/dev/null
  # kvn -p ends when its snmpd goes; only if it has not, and is still ours.
  [ -n "$PERSIST_PID" ] && [ "$(readlink "/proc/$PERSIST_PID/exe" 2>/dev/null)" = "$ROOT/kvn" ] &&
    kill "$PERSIST_PID" 2>/dev/null
  if [ -n "$SECOND_PID" ]; then
    kill "$SECOND_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$SECOND_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$SECOND_PID" 2>/dev/null
  fi
  slb_lab_cleanup
}

SLB_CONFIG=$(
  for k in 1 2; do
    printf 'target %d {\n  name web%d\n  ipaddr 203.0.113.1%d\n  port 8001\n  sessionid dst+port\n  tcpopen 8001,1,3\n}\n' \
      $k $k $k
  done
  cat <<EOF
commit targets 1,2
server 1 {
  name www
  ipaddr 198.51.100.101
  port 8001
  protocol tcp
  sessionid src+port
  method random
  targets 1,2
}
commit servers 1
gateway {
  ipaddr $GW
  arp 2,4
  ping 1,3
}
remark "snmp test"
EOF
  [ "$SNMPUSER" = Debian-snmp ] || echo "set snmpgroup $SNMPGROUP"
)
# The daemon makes its files under a umask that would keep every other
# user out; the pipes must still be usable by the agent's user.
umask 077
slb_lab_start
trap snmp_cleanup EXIT
umask 022
chmod 755 "$ROOT" "$ROOT/var" "$ROOT/var/run" "$ROOT/etc"

# The agent's user runs its own copy of kvn: the build tree may lie where
# that user cannot reach.
cp "$KVN" "$ROOT/kvn" && chmod 755 "$ROOT/kvn"
mkdir -p "$ROOT/snmp" "$ROOT/snmp2"
communities='rocommunity public 127.0.0.1
rwcommunity private 127.0.0.1'
printf '%s\npass .1.3.6.1.4.1.32473 /usr/bin/env KVN_ROOT=%s %s/kvn\n' "$communities" "$ROOT" "$ROOT" >"$ROOT/snmpd.conf"
printf '%s\npass_persist .1.3.6.1.4.1.32473 /usr/bin/env KVN_ROOT=%s %s/kvn -p\n' "$communities" "$ROOT" "$ROOT" \
  >"$ROOT/snmpd2.conf"
chmod 644 "$ROOT/snmpd.conf" "$ROOT/snmpd2.conf"
# Started without a function in between, so that $! is snmpd.
SNMP_PERSISTENT_DIR=$ROOT/snmp MIBS= ip netns exec "$NS1" snmpd -f -C -c "$ROOT/snmpd.conf" -Lf "$ROOT/snmpd.log" \
  -u "$SNMPUSER" -g "$SNMPGROUP" "udp:$AGENT" &
SNMPD_PID=$!
SNMP_PERSISTENT_DIR=$ROOT/snmp2 MIBS= ip netns exec "$NS1" snmpd -f -C -c "$ROOT/snmpd2.conf" -Lf "$ROOT/snmpd2.log" \
  -u "$SNMPUSER" -g "$SNMPGROUP" "udp:$AGENT2" &
SNMPD2_PID=$!

IN=$ROOT/var/run/kvn.snmp.in
OUT=$ROOT/var/run/kvn.snmp.out
check "the request pipe has mode 0660, the answer pipe 0640, both of group $SNMPGROUP" \
  expect "$(stat -c '%a %G' "$IN" "$OUT" | tr '\n' ' ')" "660 $SNMPGROUP 640 $SNMPGROUP "
other_user_kept_out() {
  local other=nobody
  [ "$SNMPUSER" = nobody ] && other=daemon
  id "$other" >/dev/null 2>&1 || { echo "    no user $other: not checked"; return 0; }
  ! runuser -u "$other" -- test -r "$IN" && ! runuser -u "$other" -- test -w "$IN" &&
    ! runuser -u "$other" -- test -r "$OUT" && runuser -u "$SNMPUSER" -- test -r "$OUT" &&
    runuser -u "$SNMPUSER" -- test -w "$IN"
}
check "the agent's user may use the pipes, another user may not" other_user_kept_out

# The tools without the system's MIB files (numeric OIDs only).
snmp() { local tool=$1; shift; ip netns exec "$NS1" "$tool" -m "" -M /dev/null -v2c -t 5 -r 0 "$@" 2>&1; }
agent_up() { snmp snmpget -c public -On "$1" .1.3.6.1.4.1.32473.1.1 | grep -q 'STRING'; }
poll 20 agent_up "$AGENT" || { echo "FAIL: snmpd does not answer"; cat "$ROOT/snmpd.log"; exit 1; }


# ---------------------------------------------------------------------------
# The walk of instance 0's tree.

t0=$(date +%s%N)
snmp snmpwalk -c public -On -Oe "$AGENT" .1.3.6.1.4.1.32473.1 >"$ROOT/walk.txt"
t1=$(date +%s%N)
echo "pass walk: $(wc -l <"$ROOT/walk.txt") objects in $(((t1 - t0) / 1000000)) ms"
# value <oid suffix>: the value of the object .1.3.6.1.4.1.32473.1.<suffix>
# in the walk, with its type.
value() { sed -n "s/^\.1\.3\.6\.1\.4\.1\.32473\.1\.$1 = //p" "$ROOT/walk.txt"; }

expected_oids() {
  local x y z
  for x in $(seq 1 26); do echo ".1.3.6.1.4.1.32473.1.$x"; done
  for y in $(seq 1 8); do for z in $(seq 1 29); do echo ".1.3.6.1.4.1.32473.1.40.$y.$z"; done; done
  for y in $(seq 1 8); do for z in 1 2; do echo ".1.3.6.1.4.1.32473.1.50.$y.$z"; done; done
  for y in $(seq 1 19); do echo ".1.3.6.1.4.1.32473.1.60.$y.1"; done
  for y in $(seq 1 36); do for z in 1 2; do echo ".1.3.6.1.4.1.32473.1.70.$y.$z"; done; done
  for y in $(seq 1 5); do for z in $(seq 1 "$PARAMS"); do echo ".1.3.6.1.4.1.32473.1.80.$y.$z"; done; done
}
check "the walk returns every object in the walk order" \
  diff <(expected_oids) <(sed -n 's/^\(\.1\.3\.6\.1\.4\.1\.32473\.1\.[0-9.]*\) = .*/\1/p' "$ROOT/walk.txt")

uptime_matches() {
  local ticks up
  ticks=$(value 6 | sed -n 's/^Timeticks: (\([0-9]*\)).*/\1/p')
  up=$(cmd "show uptime" | grep -o '[0-9][0-9]*' | head -1)
  [ -n "$ticks" ] && [ -n "$up" ] && [ $((ticks / 100)) -le "$up" ] && [ $((ticks / 100 + 10)) -ge "$up" ] ||
    { echo "    timeticks '$ticks', show uptime '$up'"; return 1; }
}
check "the uptime is timeticks that match show uptime" uptime_matches
check "the release is kvn -r's" expect "$(value 1)" "STRING: \"$("$KVN" -r)\""
check "the remark" expect "$(value 8)" 'STRING: "snmp test"'
check "the gateway address and checks" \
  expect "$(for s in 10 11 12 13 14 16; do value $s; done)" "IpAddress: $GW
INTEGER: 2
INTEGER: 4
INTEGER: 1
INTEGER: 3
INTEGER: 1"
check "VRRP is configured (vrid 7, priority 255, network 1, master)" \
  expect "$(for s in 17 18 19 21; do value $s; done)" "INTEGER: 7
INTEGER: 255
INTEGER: 1
INTEGER: 2"
check "the interfaces' names" expect "$(value 40.2.1) $(value 40.2.2) $(value 40.2.3)" \
  'STRING: "lb1" STRING: "lb2" ""'
check "the networks" expect "$(value 50.3.1) $(value 50.4.2) $(value 50.7.2) $(value 50.8.2)" \
  'STRING: "clients" IpAddress: 203.0.113.0 IpAddress: 203.0.113.1 STRING: "lb2"'
check "the server" expect "$(value 60.3.1) $(value 60.4.1) $(value 60.5.1) $(value 60.8.1) $(value 60.11.1)" \
  'STRING: "www" IpAddress: 198.51.100.101 INTEGER: 8001 INTEGER: 2 STRING: "1,2"'
check "the targets' names, addresses and checks" \
  expect "$(value 70.3.2) $(value 70.4.2) $(value 70.17.2) $(value 70.18.2) $(value 70.19.2)" \
  'STRING: "web2" IpAddress: 203.0.113.12 INTEGER: 8001 INTEGER: 1 INTEGER: 3'
status_matches() {  # the targets' status texts are the info column of show targets
  local k info
  for k in 1 2; do
    info=$(cmd "show targets" | awk -v k="$k" '$1 == k { for (i = 1; i <= NF; i++) if ($i ~ /^arp:/) print $i }')
    expect "$(value 70.14.$k)" "STRING: \"$info\"" || return 1
  done
}
check "the targets' status texts are show targets' info column" status_matches
params_match() {  # names, bounds, defaults and values in the order of show parameters
  local names shown i=1 name
  names=$(sed -n 's/^\.1\.3\.6\.1\.4\.1\.32473\.1\.80\.1\.[0-9]* = STRING: "\(.*\)"$/\1/p' "$ROOT/walk.txt")
  [ "$(wc -l <<<"$names")" = "$PARAMS" ] || { echo "    $(wc -l <<<"$names") names"; return 1; }
  for name in $names; do
    shown=$(cmd "show parameters" | awk -v n="$name" '$1 == n { print $2, $3, $4, $5 }')
    expect "$(for c in 2 3 4 5; do value 80.$c.$i | sed 's/^INTEGER: //'; done | tr '\n' ' ')" "$shown " ||
      { echo "    parameter $name"; return 1; }
    i=$((i + 1))
  done
}
check "the parameters' names and values match show parameters" params_match

# ---------------------------------------------------------------------------
# The same walk through pass_persist: one kvn process answers it all.

poll 20 agent_up "$AGENT2" || { echo "FAIL: the second snmpd does not answer"; cat "$ROOT/snmpd2.log"; exit 1; }
# persist_children: the processes the second snmpd started (one kvn -p).
persist_children() { ps -o pid= --ppid "$SNMPD2_PID" | tr -d ' ' | tr '\n' ' '; }
PERSIST_PID=$(persist_children | tr -d ' ')
persist_runs() {
  expect "$(readlink "/proc/$PERSIST_PID/exe") $(tr '\0' ' ' <"/proc/$PERSIST_PID/cmdline")" \
    "$ROOT/kvn $ROOT/kvn -p "
}
check "snmpd runs one kvn -p" persist_runs
t0=$(date +%s%N)
snmp snmpwalk -c public -On -Oe "$AGENT2" .1.3.6.1.4.1.32473.1 >"$ROOT/walk-persist.txt"
t1=$(date +%s%N)
echo "pass_persist walk: $(wc -l <"$ROOT/walk-persist.txt") objects in $(((t1 - t0) / 1000000)) ms"
# oids_types <walk>: each object's OID and type word.
oids_types() { sed -E 's/^([.0-9]+) = ([A-Za-z0-9-]+:)?.*/\1 \2/' "$1"; }
check "the pass_persist walk lists every object of the pass walk, with its type" \
  diff <(oids_types "$ROOT/walk.txt") <(oids_types "$ROOT/walk-persist.txt")
check "it shows kvnSessionsCreated (.26)" grep -q '^\.1\.3\.6\.1\.4\.1\.32473\.1\.26 = INTEGER: [0-9]' "$ROOT/walk-persist.txt"
check "the same kvn -p answered the whole walk" expect "$(persist_children)" "$PERSIST_PID "

# ---------------------------------------------------------------------------
# Oversized requests in the request pipe

oversized() { head -c 600 /dev/zero | tr '\0' g >"$IN"; }
warned() { log_has "too much data in snmp pipe, 1 request discarded"; }
fresh26() { snmp snmpget -c public -On "$AGENT2" .1.3.6.1.4.1.32473.1.26 | grep -q '^\.1\.3\.6\.1\.4\.1\.32473\.1\.26 = INTEGER: [0-9]'; }
oversized_discarded() {
  oversized
  poll 10 warned || { echo "    no warning"; return 1; }
  oversized
  # The second is read before a request written after it: once a get is
  # answered, both were handled.
  poll 10 fresh26 || { echo "    no answer after the second"; return 1; }
  expect "$(ctl "show log" | grep -c 'too much data in snmp pipe') $(ctl "show log" | grep -c 'snmp thread exiting')" "1 0"
}
check "two 600-byte requests: one warning, and a get after them is answered" oversized_discarded

# ---------------------------------------------------------------------------
# get, set, and a state that changes

check "snmpget of .1.3.6.1.4.1.32473.1.6.0 answers the uptime" \
  grep -q 'Timeticks: ([0-9]*)' <<<"$(snmp snmpget -c public -On "$AGENT" .1.3.6.1.4.1.32473.1.6.0)"
check "snmpget of a cell" expect "$(snmp snmpget -c public -On "$AGENT" .1.3.6.1.4.1.32473.1.70.4.1)" \
  ".1.3.6.1.4.1.32473.1.70.4.1 = IpAddress: 203.0.113.11"
set_refused() {
  local out
  out=$(snmp snmpset -c private "$AGENT" .1.3.6.1.4.1.32473.1.5 s other)
  grep -qi 'notWritable' <<<"$out" || { echo "    $out"; return 1; }
}
check "snmpset is refused as not writable" set_refused
check "the host name stays empty" expect "$(snmp snmpget -c public -Ov "$AGENT" .1.3.6.1.4.1.32473.1.5)" '""'

# snmpd keeps the output of its pass program's last run for a while (30
# seconds in net-snmp) and gives it again for the same OID: each poll asks
# for a second object after the one it wants, so the next poll's first
# question is never the one remembered.
fresh_get() { snmp snmpget -c public -Ov "$AGENT" "$1" .1.3.6.1.4.1.32473.1.1 | head -1; }
state_of_1() { fresh_get .1.3.6.1.4.1.32473.1.70.2.1; }
check "target 1 is operational: state 2" expect "$(state_of_1)" "INTEGER: 2"
kill "${BACKEND_PIDS[0]}"
state_down() { [ "$(state_of_1)" = "INTEGER: 1" ]; }
goes_down() { poll 20 state_down || { echo "    $(state_of_1)"; cmd "show targets"; return 1; }; }
check "its backend's service killed: state 1" goes_down

# ---------------------------------------------------------------------------
# Several instances

mkdir -p "$ROOT/var/run"
{
  echo "hostname node3"
  [ "$SNMPUSER" = Debian-snmp ] || echo "set snmpgroup $SNMPGROUP"
} >"$ROOT/etc/kvn3.conf"
echo "hostname node1" >"$ROOT/etc/kvn1.conf"   # configured, not running
umask 077
KVN_ROOT=$ROOT ip netns exec "$NSD" "$KVN" -f start 3 >"$ROOT/daemon3.out" 2>&1 &
SECOND_PID=$!
umask 022
second_up() { fresh_get .1.3.6.1.4.1.32473.2.3.5 | grep -q '"node3"'; }
second_answers() {
  poll 20 second_up ||
    { echo "    $(fresh_get .1.3.6.1.4.1.32473.2.3.5)"; cat "$ROOT/daemon3.out"; return 1; }
}
check "instance 3 answers under .2.3" second_answers
# Walked through pass_persist: the same client code as pass, a fraction
# of the time.
snmp snmpwalk -c public -On "$AGENT2" .1.3.6.1.4.1.32473.2 >"$ROOT/walk2.txt"
check "the multi-instance walk visits instances 0 and 3 only" \
  expect "$(sed -n 's/^\.1\.3\.6\.1\.4\.1\.32473\.2\.\([0-9]*\)\..*/\1/p' "$ROOT/walk2.txt" | uniq | tr '\n' ' ')" "0 3 "
check "each instance's tree is whole" \
  expect "$(grep -c '^\.1\.3\.6\.1\.4\.1\.32473\.2\.0\.' "$ROOT/walk2.txt") $(grep -c '^\.1\.3\.6\.1\.4\.1\.32473\.2\.3\.80\.' "$ROOT/walk2.txt")" \
  "$(wc -l <"$ROOT/walk.txt") $((5 * PARAMS))"
check "the same kvn -p answered that walk too" expect "$(persist_children)" "$PERSIST_PID "

# ---------------------------------------------------------------------------
# The MIB. Debian ships the IETF modules it imports in a non-free package;
# where they are missing, the tests' stand-ins take their place.

MIBPATH=$SRC/mibs
snmptranslate -M "$MIBPATH:/usr/share/snmp/mibs:/usr/share/snmp/mibs/ietf" -m SNMPv2-SMI -IR enterprises >/dev/null 2>&1 ||
  MIBPATH=$SRC/tests/snmp/mibs:$MIBPATH
mib_loads() {
  local err
  err=$(snmptranslate -M "$MIBPATH" -m KORVANE-MIB -Tp 2>&1 >/dev/null)
  [ -z "$err" ] || { echo "    $err"; return 1; }
}
check "KORVANE-MIB loads without an error" mib_loads
named_walk() {
  local out
  out=$(ip netns exec "$NS1" snmpwalk -M "$MIBPATH" -m KORVANE-MIB -v2c -c public "$AGENT" .1.3.6.1.4.1.32473.1.70 2>&1)
  grep -qx 'KORVANE-MIB::kvnTgtName.1 = STRING: "web1"' <<<"$out" &&
    grep -qx 'KORVANE-MIB::kvnTgtState.1 = INTEGER: down(1)' <<<"$out" &&
    ! grep -q '^\.1\.3\.6' <<<"$out" || { echo "$out" | head -5; return 1; }
}
check "snmpwalk with the MIB prints the objects' names" named_walk

if [ $fail != 0 ]; then
  cat "$ROOT/snmpd.log"
  lab_report
  exit 1
fi
echo "all SNMP bridge checks passed"
exit 0
