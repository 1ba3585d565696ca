#!/usr/bin/env bash
# bench/lab.sh - the benchmark lab: kvn as the balancer beside the kernel's
# forwarding, the kernel's own NAT (nftables) and HAProxy, in network
# namespaces of its own (bench/lab/net.sh draws them).
#
#   bash bench/lab.sh [row ...]   measure the rows (default: fwd nft haproxy
#                                 kvn kvn-mt1 kvn-mt2), print the table and
#                                 write it with every tool's output to
#                                 bench/results/lab-<date>-<time>.txt
#   bash bench/lab.sh up | down | status
#                                 the lab alone, for measuring by hand
#
# Every row gets, per repetition (rows interleaved, so a slow minute of the
# shared machine hits them alike; the table shows medians):
#   short  wrk, a new connection per request: two wrk processes of one
#          thread and CONNS/2 connections each, DUR seconds, at the VIP
#          (fwd: one at each backend, so the client's work is the same)
#   ka     the same with keep-alive
#   tcp    one iperf3 TCP stream, BULK_DUR seconds, Gbit/s received
#   udp    iperf3 with 64-byte datagrams, unlimited rate, BULK_DUR seconds:
#          delivered thousands per second and the loss (HAProxy: no UDP)
#   lat    one keep-alive connection alone, 3 seconds: its latency
#
# Runs as root. Installs the lab's tools (wrk, iperf3, nginx-light,
# haproxy, nftables, ethtool; waits for apt's lock) and builds kvn in build/
# unless KVN_BIN names one. Every load step is bounded (wrk -d, iperf3 -t,
# and timeout around both); the lab is taken down at the end, on failure
# and on Ctrl-C too (KEEP_LAB=1 keeps it).
#
# Environment: REPS (3), DUR (8), BULK_DUR (5), CONNS (50), WORKLOADS
# ("short ka tcp udp lat"), BASE (nft: the row the ratios divide by),
# KVN_BIN, RESULTS_DIR (bench/results), LAB_RUN (/tmp/kvnbench: runtime
# files), KEEP_LAB, PERF (1: profile kvn during each workload of its rows
# with perf record and append the hottest symbols to the results; the
# figures measured then include perf's own cost). About 12 minutes of both
# cores with the defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
export LAB_RUN=${LAB_RUN:-/tmp/kvnbench}
LAB_CONF=$top/bench/lab/kvn.conf
REPS=${REPS:-3}
DUR=${DUR:-8}
BULK_DUR=${BULK_DUR:-5}
CONNS=${CONNS:-50}
WORKLOADS=${WORKLOADS:-short ka tcp udp lat}
BASE=${BASE:-nft}
RESULTS_DIR=${RESULTS_DIR:-$top/bench/results}
KEEP_LAB=${KEEP_LAB:-0}
PERF=${PERF:-0}
# shellcheck source=bench/lab/net.sh
. "$top/bench/lab/net.sh"

[ "$(id -u)" = 0 ] || { echo "bench/lab.sh: run as root (the lab makes network namespaces)" >&2; exit 1; }

install_tools() {
  local need=()
  for p in wrk iperf3 nginx-light haproxy nftables ethtool python3 curl; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
  done
  [ ${#need[@]} -eq 0 ] && return 0
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
}

build_kvn() {
  if [ -n "${KVN_BIN:-}" ]; then
    KVN_BIN=$(readlink -f "$KVN_BIN")
    return 0
  fi
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target kvn >/dev/null
  KVN_BIN=$top/build/src/kvn
}

case ${1:-} in
up) install_tools; build_kvn; lab_up; echo "lab up: $LAB_NAMESPACES"; exit 0 ;;
down) KVN_BIN=${KVN_BIN:-$top/build/src/kvn}; lab_down; echo "lab down"; exit 0 ;;
status)
  ip netns list | grep kvnbench || echo "no lab namespaces"
  echo "row: $(cat "$LAB_RUN/row" 2>/dev/null || echo none)"
  exit 0 ;;
-h | --help) sed -n '2,35p' "$0"; exit 0 ;;
esac

ROWS=("$@")
[ ${#ROWS[@]} -gt 0 ] || ROWS=(fwd nft haproxy kvn kvn-mt1 kvn-mt2)
for r in "${ROWS[@]}"; do
  case $r in fwd | nft | haproxy | kvn | kvn-mt[1-8]) ;; *) echo "bench/lab.sh: unknown row '$r'" >&2; exit 2 ;; esac
done

install_tools
build_kvn
stamp=$(date +%Y%m%d-%H%M)
mkdir -p "$RESULTS_DIR"
OUT=$RESULTS_DIR/lab-$stamp.txt
DATA=$LAB_RUN/data-$stamp
VALUES=$DATA/values

finish() {
  row_stop >/dev/null 2>&1 || true
  [ "$KEEP_LAB" = 1 ] || lab_down >/dev/null 2>&1 || true
}
trap finish EXIT
trap 'exit 130' INT TERM

lab_is_up && lab_down
lab_up
mkdir -p "$DATA"
: >"$VALUES"
{
  echo "# kvn benchmark lab, $(date -Is)"
  echo "# $(uname -r), $(nproc) cpus; REPS=$REPS DUR=${DUR}s BULK_DUR=${BULK_DUR}s CONNS=$CONNS"
  echo "# kvn: $(git -C "$top" describe --always --dirty 2>/dev/null || echo unknown), $KVN_BIN"
  echo "# $(haproxy -v 2>/dev/null | head -1); nft $(nft --version 2>/dev/null); $(wrk -v 2>&1 | head -1); $(iperf3 --version | head -1)"
  echo "# rows: ${ROWS[*]}; workloads: $WORKLOADS"
} >"$OUT"
note() { echo "$*" | tee -a "$OUT" >&2; }

# Where the client sends: the VIP, but the backends themselves for fwd.
targets() { [ "$1" = fwd ] && echo "203.0.113.11 203.0.113.12" || echo "$VIP $VIP"; }

# The client's ports: rows that reach a backend with the client's own
# address and port, but under another destination address (the VIP, or the
# backend itself for fwd), get ranges of their own. The backends keep
# TIME_WAIT sockets of the last row, and the client's TCP timestamps differ
# per destination address: a port reused across the two would be refused
# and each connect would wait a second for its retry.
ports() { [ "$1" = fwd ] && echo "46000 60999" || echo "32768 45999"; }

# keep <row> <workload> <rep> <kind> <files...>: the values of one
# measurement, and the tools' output in the results file.
keep() {
  local row=$1 workload=$2 rep=$3 kind=$4
  shift 4
  python3 "$top/bench/lab/values.py" "$kind" "$row" "$workload" "$rep" "$@" | tee -a "$VALUES" >&2
  { echo "## $row $workload rep $rep"; cat "$@"; } >>"$OUT"
}

wrk_pair() { # <row> <workload> <rep> <t1> <t2> <wrk arguments...>
  local row=$1 workload=$2 rep=$3 t1=$4 t2=$5 f=$DATA/$1.$2.$3
  shift 5
  timeout $((DUR + 15)) ip netns exec $NS_CLI wrk -t1 -c$((CONNS / 2)) -d"${DUR}s" --latency "$@" "http://$t1/small" >"$f.1" 2>&1 &
  local a=$!
  timeout $((DUR + 15)) ip netns exec $NS_CLI wrk -t1 -c$((CONNS - CONNS / 2)) -d"${DUR}s" --latency "$@" "http://$t2/small" >"$f.2" 2>&1 &
  local b=$!
  wait $a $b || true
  keep "$row" "$workload" "$rep" wrk "$f.1" "$f.2"
}

iperf() { # <row> <workload> <rep> <target> <iperf3 arguments...>
  local row=$1 workload=$2 rep=$3 t=$4 f=$DATA/$1.$2.$3.json
  shift 4
  timeout $((BULK_DUR + 20)) ip netns exec $NS_CLI iperf3 -c "$t" -t "$BULK_DUR" -J "$@" >"$f" 2>&1 || true
  keep "$row" "$workload" "$rep" iperf "$f"
}

# reachable <t1> <t2>: both answer over HTTP, polled for 15 s (a balancer's
# health checks bring its targets up first).
reachable() {
  local deadline=$((SECONDS + 15)) t code
  while [ $SECONDS -lt $deadline ]; do
    for t in "$@"; do
      code=$(ip netns exec $NS_CLI curl -s -m 2 -o /dev/null -w '%{http_code}' "http://$t/small" || true)
      [ "$code" = 200 ] || break
    done
    [ "$code" = 200 ] && return 0
    sleep 0.2
  done
  return 1
}

# With PERF=1, kvn's rows are profiled while each workload runs (bounded
# by the workload's own time limit), and the hottest symbols go into the
# results file.
PROFILING=
profile_start() { # <row> <workload> <rep>
  PROFILING=
  [ "$PERF" = 1 ] && [[ $1 == kvn* ]] && [ -f "$LAB_RUN/pids/lb-kvn" ] || return 0
  PROFILING=$DATA/$1.$2.$3.perf
  timeout $((DUR + 30)) perf record -q -F 1999 -g -p "$(cat "$LAB_RUN/pids/lb-kvn")" -o "$PROFILING" \
    >/dev/null 2>&1 &
  PROFILER=$!
}
profile_end() {
  [ -n "$PROFILING" ] || return 0
  kill -INT "$PROFILER" 2>/dev/null || true
  wait "$PROFILER" 2>/dev/null || true
  { echo "## profile of $(basename "$PROFILING" .perf): hottest symbols, self time"
    perf report -i "$PROFILING" --stdio --no-children --sort dso,symbol 2>/dev/null |
      grep -E '^ +[0-9]+\.[0-9]+%' | head -40 || true
  } >>"$OUT"
  PROFILING=
}

for rep in $(seq "$REPS"); do
  for row in "${ROWS[@]}"; do
    note "== repetition $rep/$REPS, row $row ($(date +%T))"
    read -r t1 t2 <<<"$(targets "$row")"
    if ! row_start "$row" >>"$OUT" 2>&1; then
      note "$row: did not start"
      echo "$row - $rep failed=start" >>"$VALUES"
      continue
    fi
    in_ns $NS_CLI sysctl -qw net.ipv4.ip_local_port_range="$(ports "$row")"
    if ! reachable "$t1" "$t2"; then
      note "$row: the backends do not answer through it"
      echo "$row - $rep failed=unreachable" >>"$VALUES"
      row_stop
      continue
    fi
    for w in $WORKLOADS; do
      profile_start "$row" "$w" "$rep"
      case $w in
      short) wrk_pair "$row" short "$rep" "$t1" "$t2" -H 'Connection: close' ;;
      ka) wrk_pair "$row" ka "$rep" "$t1" "$t2" ;;
      tcp) iperf "$row" tcp "$rep" "$t1" -O 1 ;;
      udp) [ "$row" = haproxy ] || iperf "$row" udp "$rep" "$t1" -u -b 0 -l 64 ;;
      lat)
        f=$DATA/$row.lat.$rep
        timeout 20 ip netns exec $NS_CLI wrk -t1 -c1 -d3s --latency "http://$t1/small" >"$f" 2>&1 || true
        keep "$row" lat "$rep" wrk "$f"
        ;;
      *) note "unknown workload $w" ;;
      esac
      profile_end
    done
    row_stop
    if [[ $row == kvn* ]] && [ -f "$LAB_RUN/lb/kvn-stats.log" ]; then
      { echo "## $row rep $rep: kvn's counters before it ended"; cat "$LAB_RUN/lb/kvn-stats.log"; } >>"$OUT"
    fi
  done
done

{ echo; python3 "$top/bench/lab/values.py" table "$VALUES" "$BASE" "${ROWS[@]}"; } | tee -a "$OUT"
echo "results: $OUT" >&2
