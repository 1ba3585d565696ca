#!/usr/bin/env bash
# Whole-system test of the `nat` module (laboratory: nat_lab.bash). An
# inside client 198.51.100.10 behind the daemon fetches a page from an
# HTTP server on the outside network and pings it: both get through, the
# server sees only the outside address 203.0.113.1, and "show nat" lists
# the TCP and echo associations in its layout. A UDP datagram of 4000
# bytes (three fragments on the 1500-byte links) goes to a UDP echo server
# outside and comes back whole; a capture on the server's link holds its
# fragments, every one from the outside address, and none from an inside
# address.
#
# Every case runs twice: with transmit checksum offload on at the client's
# and the server's veth ends (frames reach the daemon with only the
# pseudo-header sum in their checksum field, and the reader finishes
# them), and with it off (finished checksums, adjusted incrementally).
# The receivers' kernels verify every checksum of the translated frames.
#
# Usage: nat.sh <kvn binary> [<kvnagent binary> <kvn_wire binary>]; needs
# root, ip, ping, arping, curl, ethtool, python3 and tcpdump.
set -u
KVN=$(readlink -f "$1")
TAG="kvnnat$$"
INST=11
INSIDE_HOST=10
EXTRA_CONFIG=""
source "$(dirname "$0")/nat_lab.bash"
nat_lab_start
UDP_PID=
nat_udp_cleanup() {
  if [ -n "$UDP_PID" ]; then
    kill "$UDP_PID" 2>/dev/null
    wait "$UDP_PID" 2>/dev/null
  fi
  nat_lab_cleanup
}
trap nat_udp_cleanup EXIT

# A UDP echo server outside on port 5353: answers every datagram with its
# bytes and logs who sent how many.
ip netns exec "$NS2" python3 -u -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], 5353))
while True:
    d, a = s.recvfrom(65535)
    print(a[0], len(d), flush=True)
    s.sendto(d, a)
' "$SERVER" >"$ROOT/udp.log" 2>&1 &
UDP_PID=$!

# big_udp <bytes>: the inside client sends a datagram of that size to the
# echo server (up to three tries, 2 s each) and gets the same bytes back.
big_udp() {
  ip netns exec "$NS1" python3 -c '
import os, socket, sys
n = int(sys.argv[2])
data = bytes((i * 7 + i // 251) % 256 for i in range(n))
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(2)
for _ in range(3):
    s.sendto(data, (sys.argv[1], 5353))
    try:
        d, a = s.recvfrom(65535)
    except socket.timeout:
        continue
    print("sent", n, "got back", len(d), "equal" if d == data else "different")
    sys.exit(0 if d == data else 1)
sys.exit("no answer")
' "$SERVER" "$1"
}

# fragments_through <offload>: a 4000-byte datagram there and back under a
# capture of the server's link; prints what the capture holds.
fragments_through() {
  local cap="$ROOT/frag-$1.pcap" tpid ok=0 from_outside from_inside
  ip netns exec "$NS2" timeout 30 tcpdump -n -U --immediate-mode -i out0 -w "$cap" ip 2>"$cap.err" &
  tpid=$!
  poll 5 grep -qs "listening on" "$cap.err" || { kill "$tpid" 2>/dev/null; wait "$tpid"; return 1; }
  big_udp 4000 && ok=1
  # The three fragments each way, written as they come.
  poll 5 bash -c "[ \$(tcpdump -n -r '$cap' 'ip[6:2] & 0x3fff != 0' 2>/dev/null | wc -l) -ge 6 ]"
  kill -INT "$tpid" 2>/dev/null
  wait "$tpid"
  # Fragments with an offset: the later ones, which carry no ports.
  from_outside=$(tcpdump -n -r "$cap" 'src host 203.0.113.1 and ip[6:2] & 0x1fff != 0' 2>/dev/null | wc -l)
  from_inside=$(tcpdump -n -r "$cap" 'src net 198.51.100.0/24' 2>/dev/null | wc -l)
  echo "  capture: $from_outside later fragments from 203.0.113.1, $from_inside frames from an inside address"
  echo "  server: $(tail -1 "$ROOT/udp.log")"
  [ $ok = 1 ] && [ "$from_outside" -ge 2 ] && [ "$from_inside" = 0 ] && grep -q '^203\.0\.113\.1 4000$' "$ROOT/udp.log"
}

for offload in on off; do
  echo "== transmit checksum offload $offload"
  check "offload $offload set on the client and server links" nat_lab_offload "$offload"
  : >"$ROOT/http.log"
  check "offload $offload: curl reaches the outside server" poll 20 http_from "$INSIDE"
  check "offload $offload: the server saw the outside address" server_saw 203.0.113.1
  check "offload $offload: the server saw no inside address" server_saw_none 198.51.100.
  check "offload $offload: ping reaches the server from the outside address" ping_seen_from 203.0.113.1
  check "offload $offload: a 4000-byte UDP datagram goes out in fragments from the outside address and comes back whole" \
    fragments_through "$offload"
done

ctl "show nat" >"$ROOT/nat.txt"
check "show nat counts the associations" grep -qE '^ GNAT: [0-9]+ entr(y|ies)$' "$ROOT/nat.txt"
check "show nat lists the TCP association" \
  grep -qE "^  $INSIDE TCP4 [0-9]+ 203\.0\.113\.1 TCP4 2[0-9]{4} [0-9]+$" "$ROOT/nat.txt"
check "show nat lists the echo association" \
  grep -qE "^  $INSIDE ECH4 [0-9]+ 203\.0\.113\.1 ECH4 2[0-9]{4} [0-9]+$" "$ROOT/nat.txt"

if [ $fail != 0 ]; then
  cat "$ROOT/nat.txt" "$ROOT/http.log"
  lab_report
  exit 1
fi
echo "all nat checks passed"
exit 0
