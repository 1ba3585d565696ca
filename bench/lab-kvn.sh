#!/usr/bin/env bash
# bench/lab-kvn.sh - the lab's custom row command for kvn as the balancer (started by the
# lab in kvnlab-lb, stopped by a SIGTERM to this script's pid). While kvn runs, the kernel
# of kvnlab-lb gives up the VIP it holds for the HAProxy and nftables rows, so that only kvn
# answers ARP for it; when the row ends the VIP goes back, and the client forgets the MAC
# it learnt for the VIP either way, so the next row starts without a stale neighbour entry.
#
# Environment: LAB_DIR (the lab), KVN_BIN, KVN_CONF and CUSTOM_VARIANT as the lab's
# kvn-bridge.sh takes them.
set -u
VIP=198.51.100.100
forget() { ip -n kvnlab-cli neigh del "$VIP" dev cli0 2>/dev/null || true; }
ip addr del "$VIP/32" dev lb-c 2>/dev/null || true
forget
kid=
stop() {
  [ -n "$kid" ] && kill "$kid" 2>/dev/null && wait "$kid"
  ip addr add "$VIP/32" dev lb-c 2>/dev/null || true
  forget
  exit 0
}
trap stop TERM INT
"$LAB_DIR/kvn-bridge.sh" &
kid=$!
wait "$kid"
stop
