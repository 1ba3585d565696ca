#!/usr/bin/env bash
# The benchmark lab's numbers (bench/lab/values.py) read from what wrk and
# iperf3 print: requests per second summed over both wrk processes, their
# percentiles in ms from any unit, errors counted; UDP delivery and loss
# from the bytes, also when iperf3's own loss counter has wrapped; a
# measurement without output counted as failed; medians and ratios in the
# table. The lab itself needs root and ten minutes, so it is not run here;
# `bash -n` and shellcheck (when installed) read its scripts.
#
# Usage: lab_values.sh <build tree> <source tree>; needs python3.
set -u
SRC=$2
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }
values=$SRC/bench/lab/values.py
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail=0
expect() { # <what> <wanted> <got>
  if [ "$2" = "$3" ]; then echo "ok   $1: $3"; else echo "FAIL $1: wanted '$2', got '$3'"; fail=1; fi
}

wrk_out() { # <file> <rps> <p50> <p99> [extra line]
  cat >"$1" <<EOF
Running 8s test @ http://198.51.100.100/small
  1 threads and 25 connections
  Latency Distribution
     50%  $3
     75%  2.00ms
     90%  3.00ms
     99%  $4
  100000 requests in 8.00s, 35.00MB read
${5:-}
Requests/sec:  $2
Transfer/sec:      4.37MB
EOF
}
wrk_out "$dir/a" 1000.50 850.00us 4.00ms "  Socket errors: connect 1, read 2, write 0, timeout 3"
wrk_out "$dir/b" 2000.25 1.25ms 1.10s "  Non-2xx or 3xx responses: 4"
expect "wrk pair" "kvn short 1 rps=3000.8 errors=10 p50=1.050 p99=1100.000" \
  "$(python3 "$values" wrk kvn short 1 "$dir/a" "$dir/b")"
echo "unable to connect to 198.51.100.100:80 Connection refused" >"$dir/c"
expect "wrk without a summary" "kvn short 2 failed=no-wrk-summary" \
  "$(python3 "$values" wrk kvn short 2 "$dir/a" "$dir/c")"

cat >"$dir/tcp.json" <<'EOF'
{"end": {"sum_sent": {"bits_per_second": 4.5e9}, "sum_received": {"bits_per_second": 4.25e9}}}
EOF
expect "tcp" "nft tcp 1 gbps=4.250" "$(python3 "$values" iperf nft tcp 1 "$dir/tcp.json")"
# 1000 datagrams of 64 bytes sent in 2 s, 900 received; the receiver's
# loss counter has wrapped to 2^64 - 1.
cat >"$dir/udp.json" <<'EOF'
{"end": {"sum": {"bytes": 64000, "packets": 1000, "lost_packets": 18446744073709551615,
                 "lost_percent": -0.0001, "seconds": 2.0},
         "sum_received": {"bytes": 57600, "seconds": 2.0, "packets": 18446744073709551615}}}
EOF
expect "udp" "kvn udp 1 kpps=0.5 loss=10.0" "$(python3 "$values" iperf kvn udp 1 "$dir/udp.json")"
echo "iperf3: error - unable to connect to server" >"$dir/bad.json"
expect "iperf3 error" "kvn udp 2 failed=JSONDecodeError" "$(python3 "$values" iperf kvn udp 2 "$dir/bad.json")"

cat >"$dir/values" <<'EOF'
nft short 1 rps=100.0 errors=0 p50=1.000 p99=2.000
nft short 2 rps=300.0 errors=0 p50=3.000 p99=4.000
nft short 3 rps=200.0 errors=0 p50=2.000 p99=3.000
kvn short 1 rps=150.0 errors=2 p50=1.000 p99=2.000
kvn short 2 rps=250.0 errors=0 p50=1.000 p99=2.000
kvn - 3 failed=unreachable
EOF
table=$(python3 "$values" table "$dir/values" nft nft kvn)
echo "$table"
expect "nft row" "nft 200 1.00 2.00 3.00 - - - - - - - - 0" "$(awk '$1 == "nft"' <<<"$table" | tr -s ' ')"
expect "kvn row" "kvn 200 1.00 1.00 2.00 - - - - - - - - 1" "$(awk '$1 == "kvn"' <<<"$table" | tr -s ' ')"
expect "errors line" "wrk socket errors and non-2xx answers: {'kvn': 2}" "$(tail -1 <<<"$table")"

for f in "$SRC/bench/lab.sh" "$SRC/bench/lab/net.sh"; do
  bash -n "$f" || { echo "FAIL: $f does not parse"; fail=1; }
done
if command -v shellcheck >/dev/null; then
  (cd "$SRC" && shellcheck -x bench/lab.sh bench/lab/net.sh) || { echo "FAIL: shellcheck"; fail=1; }
fi
exit "$fail"
