#!/usr/bin/env bash
# bench/lab.sh - measure kvn as the balancer beside the rows a user compares it
# with, in the shared benchmark lab (network namespaces kvnlab-*, documentation
# addresses, no route off the machine; every load step bounded in time).
#
#   bash bench/lab.sh                 the select loop and the threaded readers
#   bash bench/lab.sh select          only the select loop row
#   bash bench/lab.sh mt              only the threaded runs (1, then 2 readers per interface)
#
# Each run is one lab run (rows interleaved, REPS repetitions, medians): the
# kernel rows (nft), HAProxy, the raw forwarder rows and kvn in the lab's
# `custom` row (VIP 198.51.100.100:80 round robin over the two backends,
# :5201 sticky per client, bench/lab-balancer.conf; bench/lab-kvn.sh takes the
# VIP from the lab's kernel while kvn runs). Each threaded run repeats HAProxy
# and the best raw forwarder row beside kvn with `multithreading 1` and
# `threads N`, so its ratios are of the same run.
#
# Installs what the lab needs (as root, waiting for apt's lock), builds kvn
# (build/, the normal optimised tree) unless KVN_BIN names one, and writes the
# lab's results file per run into RESULTS_DIR (default bench/results).
#
# Environment: LAB_DIR (default ../shared/lab beside the project), KVN_BIN,
# RESULTS_DIR, REPS (3), ROWS (the comparison rows of the select run, default
# "fwd nft haproxy raw-route-select raw-route-mmsg raw-route-mmap custom"), MT_ROWS
# (default "haproxy raw-route-mmap custom"), MT_THREADS (reader threads per interface of
# the threaded runs, default "1 2": what the second reader adds), WORKLOADS (default
# "short ka tcp udp lat1": lat1 is one keep-alive connection alone, the latency of an
# idle balancer), and the lab's own knobs (DUR, BULK_DUR, CONNS, OFFLOADS). It takes
# both cores for about 15 minutes (select) plus 5 per threaded run and is not part of
# the test command.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$(pwd)
LAB_DIR=${LAB_DIR:-$top/../shared/lab}
RESULTS_DIR=${RESULTS_DIR:-$top/bench/results}
ROWS=${ROWS:-fwd nft haproxy raw-route-select raw-route-mmsg raw-route-mmap custom}
MT_ROWS=${MT_ROWS:-haproxy raw-route-mmap custom}
MT_THREADS=${MT_THREADS:-1 2}   # one threaded run per number given
export WORKLOADS=${WORKLOADS:-short ka tcp udp lat1}
what=${1:-both}

[ "$(id -u)" = 0 ] || { echo "bench/lab.sh: run as root (the lab makes network namespaces)" >&2; exit 1; }
[ -x "$LAB_DIR/run.sh" ] || { echo "bench/lab.sh: no lab at $LAB_DIR (set LAB_DIR)" >&2; exit 1; }
case $what in both | select | mt) ;; *) sed -n '2,9p' "$0" >&2; exit 2 ;; esac

# The lab's tools, and the project's build dependencies for kvn itself.
need=()
for p in wrk iperf3 nginx-light haproxy nftables ethtool gcc python3 curl; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=600 update -qq
  apt-get -o DPkg::Lock::Timeout=600 install -y -qq "${need[@]}"
fi
if [ -z "${KVN_BIN:-}" ]; then
  bash scripts/install-deps.sh >/dev/null
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$(nproc)" --target kvn
  KVN_BIN=$top/build/src/kvn
fi
KVN_BIN=$(readlink -f "$KVN_BIN")
mkdir -p "$RESULTS_DIR"
export RESULTS_DIR KVN_BIN

stats="$LAB_DIR/kvn-bridge.sh stats"
export LAB_DIR

# run <tag> <variant> <rows...>: one lab run with kvn in the custom row.
run() {
  local tag=$1 variant=$2; shift 2
  echo "== lab run '$tag': rows $*" >&2
  # The lab starts the custom command with CUSTOM_VARIANT empty for the
  # custom row; the variant of this run is set inside the command.
  CUSTOM_CMD="env CUSTOM_VARIANT=$variant KVN_CONF=$top/bench/lab-balancer.conf bash $top/bench/lab-kvn.sh" \
    CUSTOM_STATS="$stats" BASE=haproxy TAG="$tag" REPS="${REPS:-3}" "$LAB_DIR/run.sh" "$@"
}

if [ "$what" != mt ]; then
  # shellcheck disable=SC2086
  run kvn-select "" $ROWS
fi
if [ "$what" != select ]; then
  for n in $MT_THREADS; do
    # shellcheck disable=SC2086
    run "kvn-mt$n" "mt$n" $MT_ROWS
  done
fi
echo "results: $(ls -t "$RESULTS_DIR"/results-*.txt | head -2 | tr '\n' ' ')" >&2
