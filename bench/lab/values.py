#!/usr/bin/env python3
"""The benchmark lab's numbers: reads what wrk and iperf3 printed into one
line of values per measurement, and prints the table of medians.

  values.py wrk <row> <workload> <rep> <wrk output>...   a line on stdout
  values.py iperf <row> <workload> <rep> <iperf3 JSON>    a line on stdout
  values.py table <values file> <base row> <row>...       the table

A line is "<row> <workload> <rep> key=value ...", or "... failed=<why>"
when the tool gave nothing to read; a failed measurement shows as "-" in
the table and is counted under it.
"""
import json
import re
import statistics
import sys

UNIT_MS = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def percentile_ms(text, pct):
    m = re.search(r"^\s+%d%%\s+([\d.]+)(us|ms|s)\s*$" % pct, text, re.M)
    return float(m.group(1)) * UNIT_MS[m.group(2)] if m else None


def wrk(files):
    """Requests per second summed over the wrk processes, the median of
    their 50th percentiles, the worst 99th, and their errors."""
    rps, p50, p99, errors = 0.0, [], [], 0
    for name in files:
        text = open(name, errors="replace").read()
        m = re.search(r"Requests/sec:\s+([\d.]+)", text)
        if not m:
            return "failed=no-wrk-summary"
        rps += float(m.group(1))
        for pct, into in ((50, p50), (99, p99)):
            v = percentile_ms(text, pct)
            if v is not None:
                into.append(v)
        for g in re.findall(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text):
            errors += sum(int(x) for x in g)
        for x in re.findall(r"Non-2xx or 3xx responses: (\d+)", text):
            errors += int(x)
    out = "rps=%.1f errors=%d" % (rps, errors)
    if p50:
        out += " p50=%.3f" % statistics.median(p50)
    if p99:
        out += " p99=%.3f" % max(p99)
    return out


def iperf(name):
    """TCP: Gbit/s at the receiver. UDP: datagrams delivered per second
    (thousands) and the share lost, from the bytes sent and received:
    iperf3's own loss counter wraps below zero when datagrams come twice or
    late."""
    try:
        end = json.load(open(name))["end"]
        if "lost_packets" in end.get("sum", {}):
            sent = end["sum"]
            size = sent["bytes"] / sent["packets"]
            got = end["sum_received"]["bytes"] / size
            kpps = got / end["sum_received"]["seconds"] / 1e3
            return "kpps=%.1f loss=%.1f" % (kpps, 100.0 * (1 - got / sent["packets"]))
        return "gbps=%.3f" % (end["sum_received"]["bits_per_second"] / 1e9)
    except (OSError, ValueError, KeyError, TypeError, ZeroDivisionError) as e:
        return "failed=%s" % type(e).__name__


def table(values_file, base, rows):
    got = {}      # (row, workload, key) -> [values]
    failed = {}   # row -> count
    for line in open(values_file):
        parts = line.split()
        if len(parts) < 4:
            continue
        row, workload = parts[0], parts[1]
        for kv in parts[3:]:
            key, _, value = kv.partition("=")
            if key == "failed":
                failed[row] = failed.get(row, 0) + 1
            else:
                got.setdefault((row, workload, key), []).append(float(value))

    def med(row, workload, key):
        v = got.get((row, workload, key))
        return statistics.median(v) if v else None

    def cell(v, fmt):
        return fmt % v if v is not None else "-"

    def ratio(row, workload, key):
        a, b = med(row, workload, key), med(base, workload, key)
        return "%.2f" % (a / b) if a is not None and b else "-"

    cols = ("%-10s %9s %6s %7s %7s %9s %6s %8s %6s %8s %6s %9s %9s %4s")
    head = cols % ("row", "short r/s", "x", "p50 ms", "p99 ms", "ka r/s", "x", "tcp Gb/s", "x",
                   "udp kpps", "loss%", "lat p50", "lat p99", "fail")
    print("Medians over the repetitions; x: ratio to the row '%s' of this run." % base)
    print("short: a new connection per request; ka: keep-alive; tcp: one iperf3 stream;")
    print("udp: 64-byte iperf3 datagrams; lat: one keep-alive connection alone (ms).")
    print(head)
    print("-" * len(head))
    for r in rows:
        print(cols % (
            r, cell(med(r, "short", "rps"), "%.0f"), ratio(r, "short", "rps"),
            cell(med(r, "short", "p50"), "%.2f"), cell(med(r, "short", "p99"), "%.2f"),
            cell(med(r, "ka", "rps"), "%.0f"), ratio(r, "ka", "rps"),
            cell(med(r, "tcp", "gbps"), "%.2f"), ratio(r, "tcp", "gbps"),
            cell(med(r, "udp", "kpps"), "%.0f"), cell(med(r, "udp", "loss"), "%.1f"),
            cell(med(r, "lat", "p50"), "%.3f"), cell(med(r, "lat", "p99"), "%.3f"),
            failed.get(r, 0)))
    errors = {r: int(sum(sum(got.get((r, w, "errors"), [])) for w in ("short", "ka", "lat")))
              for r in rows}
    errors = {r: n for r, n in errors.items() if n}
    if errors:
        print("wrk socket errors and non-2xx answers:", errors)


def main(argv):
    if len(argv) >= 5 and argv[1] == "wrk":
        print(argv[2], argv[3], argv[4], wrk(argv[5:]))
    elif len(argv) == 6 and argv[1] == "iperf":
        print(argv[2], argv[3], argv[4], iperf(argv[5]))
    elif len(argv) >= 4 and argv[1] == "table":
        table(argv[2], argv[3], argv[4:])
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
