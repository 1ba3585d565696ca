#!/usr/bin/env bash
# Whole-system test of the location database (laboratory: slb_lab.bash).
# The daemon loads generated IPv4 and IPv6 databases (a few thousand rows
# each, both IPv4 line forms) from their default files at start-up, and
# defines group A as DE and group B as everything else. Servers
# 198.51.100.101 and 2001:db8:1::101 (method random, ipdb enable) have
# backend-1 in group A and backend-2 and backend-3 in group B. The client
# holds addresses the database places in different countries:
#   198.51.100.50   2001:db8:1::50     DE (a narrower area inside the US one)
#   198.51.100.80   2001:db8:1::8050   FR
#   198.51.100.150                     US
#   198.51.100.200  2001:db8:1::1:50   in no area (the pseudo location)
# Checks: every DE client reaches backend-1 and only it; every other
# client reaches backend-2 or backend-3 and never backend-1; `show
# locations` counts one lookup per connection on each country and the
# pseudo location; `locate` and `show ipdb` answer from the loaded files;
# a new database loaded at run time (FR's addresses now DE) moves the FR
# client to backend-1 from its next connection.
#
# Veth offload: transmit checksum offload on at the client's and the
# backends' eth0 (frames reach the daemon with unfinished checksums), TCP
# and generic segmentation offload off; the state is printed.
#
# Usage: ipdb.sh <kvn binary> [...]; needs root, ip, curl, ethtool and
# python3. Documentation addresses only; namespaces and processes are
# removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnipdb$$
INST=16
SLB_HTTP=8001
SLB_TCP=7004
SLB_UDP=7003
source "$(dirname "$0")/slb_lab.bash"

ROWS=3000   # filler areas in each database besides the lab's own

# The IPv4 database: filler areas from 1.0.0.0 on in both line forms, then
# 198.51.100.0-191 US with DE (0-63) and FR (64-127) inside it; .192-255
# lies in no area. With `moved`, FR's addresses are DE's.
db4() {
  python3 - "$ROWS" "${1:-}" <<'EOF'
import sys
rows, moved = int(sys.argv[1]), sys.argv[2] == "moved"
names = [("AU", "AUS", "AUSTRALIA"), ("JP", "JPN", "JAPAN"), ("KR", "KOR", "KOREA, REPUBLIC OF"),
         ("BR", "BRA", "BRAZIL"), ("CA", "CAN", "CANADA")]
print("# generated IPv4 location database")
print()
for i in range(rows):
    first = 0x01000000 + i * 256
    c = names[i % len(names)]
    if i % 2:
        print('"%d","%d","apnic","1000000000","%s","%s","%s"' % (first, first + 255, *c))
    else:
        print('"%d","%d","%s","%s","%s"' % (first, first + 255, *c))
base = (198 << 24) | (51 << 16) | (100 << 8)
print('"%d","%d","arin","1000000000","US","USA","UNITED STATES"' % (base, base + 191))
print('"%d","%d","ripencc","1000000000","DE","DEU","GERMANY"' % (base, base + 63))
fr = ("DE", "DEU", "GERMANY") if moved else ("FR", "FRA", "FRANCE")
print('"%d","%d","ripencc","1000000000","%s","%s","%s"' % (base + 64, base + 127, *fr))
EOF
}

# The IPv6 database: filler /64s under 2001:db8:100::/48, then in the
# clients' 2001:db8:1::/64 DE for ::0-::7fff and FR for ::8000-::ffff; an
# unassigned (ZZ) area that the loader skips.
db6() {
  python3 - "$ROWS" <<'EOF'
import sys
rows = int(sys.argv[1])
codes = ["AU", "JP", "KR", "BR", "CA"]
print("# generated IPv6 location database")
print()
for i in range(rows):
    print("2001:db8:100:%x::-2001:db8:100:%x:ffff:ffff:ffff:ffff,%s,apnic,20000101" % (i, i, codes[i % len(codes)]))
print("2001:db8:1::-2001:db8:1::7fff,DE,ripencc,20000101")
print("2001:db8:1::8000-2001:db8:1::ffff,FR,ripencc,20000101")
print("2001:db8:1::1:0-2001:db8:1::1:ffff,ZZ,iana,20000101")
EOF
}

slb_lab_files() {
  mkdir -p "$ROOT/opt/Korvane" &&
    db4 >"$ROOT/opt/Korvane/ip-to-country.csv" && db6 >"$ROOT/opt/Korvane/IpToCountry.6R.csv"
}

SLB_CONFIG=$(
  cat <<EOF
ipdb
ipdb6
lgrp {
  A "DE"
  B "*,!DE"
}
EOF
  k=1
  for addr in 203.0.113.11 203.0.113.12 203.0.113.13 2001:db8:2::11 2001:db8:2::12 2001:db8:2::13; do
    grp=B; [ $k = 1 ] || [ $k = 4 ] && grp=A
    if [[ $addr == *:* ]]; then kw=ipaddr6; else kw=ipaddr; fi
    # The answers carry the client's address and port as destination: the
    # same key as the server's src+port.
    printf 'target %d {\n  %s %s\n  port 8001\n  sessionid dst+port\n  lgrp %s\n}\n' $k $kw $addr $grp
    k=$((k + 1))
  done
  echo "commit targets 1,2,3,4,5,6"
  printf 'server 1 {\n  ipaddr 198.51.100.101\n  ports 8001\n  protocol tcp\n  sessionid src+port\n  method random\n  ipdb enable\n  targets 1,2,3\n}\n'
  printf 'server 2 {\n  ipaddr6 2001:db8:1::101\n  ports 8001\n  protocol tcp\n  sessionid src+port\n  method random\n  ipdb enable\n  targets 4,5,6\n}\n'
  echo "commit servers 1,2"
)
slb_lab_start

for a in 198.51.100.80 198.51.100.150 198.51.100.200; do ip -n "$NS1" addr add "$a/24" dev eth0 || exit 1; done
for a in 2001:db8:1::8050 2001:db8:1::1:50; do ip -n "$NS1" addr add "$a/64" dev eth0 nodad || exit 1; done
echo "== transmit checksum offload on, TSO and GSO off (client and backend eth0):"
slb_offload on || { echo "FAIL: ethtool could not set the offloads"; exit 1; }

P=42000
N=6   # connections per client address

# get <source> <url>: one request from source port $P; prints the body.
get() {
  in_client curl -sS -g --max-time 3 --interface "$1" --local-port "$P" "$2"
}

# reaches <source> <url> <allowed backends regex>: N connections, each
# answered by an allowed backend.
reaches() {
  local i name ok=0
  for i in $(seq "$N"); do
    P=$((P + 1))   # a new port, so that every connection is a new session
    name=$(get "$1" "$2/name.txt")
    [[ $name =~ ^backend-($3)$ ]] || { echo "    $1 connection $i: got '$name'"; ok=1; }
  done
  [ $ok = 0 ]
}

V4=http://198.51.100.101:8001
V6=http://[2001:db8:1::101]:8001

check "the databases loaded from their default files" \
  expect "$(cmd "show ipdb")" "  IPDB loaded from /opt/Korvane/ip-to-country.csv
  1500 valid 5-column lines
  1503 valid 7-column lines
  3003 total IPDB entries available
  2 consecutive area overlaps
  8 different IPDB locations referenced
  IPDB6 loaded from /opt/Korvane/IpToCountry.6R.csv
  3002 valid 5-column lines
  3002 total IPDB6 entries available
  no consecutive area overlaps"
check "locate answers from the tables" \
  expect "$(cmd "locate 198.51.100.50"; cmd "locate 2001:db8:1::8050"; cmd "locate 198.51.100.200")" \
  "  address 198.51.100.50 is in DE (GERMANY)
  address 2001:db8:1::8050 is in FR
  address 198.51.100.200 not found in current IPDB"

check "DE over IPv4 (a narrower area inside US): backend-1 only" reaches 198.51.100.50 "$V4" 1
check "FR over IPv4: backend-2 or backend-3" reaches 198.51.100.80 "$V4" "2|3"
check "US over IPv4: backend-2 or backend-3" reaches 198.51.100.150 "$V4" "2|3"
check "no area over IPv4 (group B has the pseudo location): backend-2 or backend-3" reaches 198.51.100.200 "$V4" "2|3"
check "DE over IPv6: backend-1 only" reaches 2001:db8:1::50 "$V6" 1
check "FR over IPv6: backend-2 or backend-3" reaches 2001:db8:1::8050 "$V6" "2|3"
check "no area over IPv6: backend-2 or backend-3" reaches 2001:db8:1::1:50 "$V6" "2|3"

# One lookup per connection: 6 per client address.
RULE="  --- -------- ------------------------------------"
check "show locations counts every connection on its location" \
  expect "$(cmd "show locations")" "  key  counter description
$RULE
   AU          AUSTRALIA
   BR          BRAZIL
   CA          CANADA
   DE       12 GERMANY
   FR       12 FRANCE
   JP          JAPAN
   KR          KOREA, REPUBLIC OF
   US        6 UNITED STATES
   -        12 *** NOT FOUND PSEUDO ENTRY ***
$RULE
    8       42 total"

# A new database at run time: FR's addresses are DE's now.
db4 moved >"$ROOT/moved.csv"
check "a database loaded at run time is in use at once" \
  expect "$(cmd "ipdb \"$ROOT/moved.csv\""; cmd "locate 198.51.100.80")" "  address 198.51.100.80 is in DE (GERMANY)"
check "the FR client now reaches backend-1 only" reaches 198.51.100.80 "$V4" 1

if [ $fail != 0 ]; then
  for k in "${BACKENDS[@]}"; do echo "-- backend-$k log"; tail -20 "$(backend_log "$k")"; done
  lab_report
  exit 1
fi
echo "all location database checks passed"
exit 0
