#!/usr/bin/env python3
"""The subsystem folders of src/ in their one order, checked from the
sources' #include lines.

The order is read from README.md (the line "Order, bottom to top: ..." at
the top of its Layout section), so it is written once. Every
`#include "<folder>/<file>"` of a file in src/<subsystem>/ must name its own
folder or a folder below it. The check prints the folder-level arrows, then
every include that goes up or into a folder the order does not name, and
every circle between folders; it exits 1 when there is any.

Usage: include_layers.py <source tree> [--arrows]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z0-9_]+)/([^"]+)"')
ORDER_LINE = re.compile(r'^Order, bottom to top:\s*(.*)$')
# Folders outside the daemon's order: the agent shares no code with kvn.
OUTSIDE = {"agent"}


def read_order(root):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        in_layout = False
        for line in f:
            if line.startswith("## "):
                in_layout = line.strip() == "## Layout"
                continue
            m = ORDER_LINE.match(line.strip()) if in_layout else None
            if m:
                return re.findall(r"`([A-Za-z0-9_]+)`", m.group(1))
    return []


def read_includes(root):
    src = os.path.join(root, "src")
    edges = []  # (from folder, to folder, "file:line", header)
    for folder in sorted(os.listdir(src)):
        top = os.path.join(src, folder)
        if not os.path.isdir(top):
            continue
        for dirpath, _, files in os.walk(top):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, src)
                with open(path, encoding="utf-8") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) != folder and os.path.isdir(os.path.join(src, m.group(1))):
                            edges.append((folder, m.group(1), f"{rel}:{n}", f"{m.group(1)}/{m.group(2)}"))
    return edges


def circles(graph):
    """Every strongly connected group of more than one folder (Tarjan)."""
    index, low, stack, on, out = {}, {}, [], set(), []

    def visit(v):
        index[v] = low[v] = len(index)
        stack.append(v)
        on.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    order = read_order(root)
    if not order:
        print("FAIL: README.md has no line \"Order, bottom to top: ...\" in its Layout section")
        return 1
    rank = {f: i for i, f in enumerate(order)}
    edges = read_includes(root)
    if not edges:
        print("FAIL: no include between folders found under src/ (wrong source tree?)")
        return 1

    counts = {}
    for a, b, _, _ in edges:
        counts[(a, b)] = counts.get((a, b), 0) + 1
    if "--arrows" in sys.argv:
        for (a, b), n in sorted(counts.items(), key=lambda e: (rank.get(e[0][0], 99), rank.get(e[0][1], 99))):
            print(f"{a} -> {b}: {n}")

    print("order, bottom to top: " + " ".join(order))
    failures = 0
    graph = {}
    src = os.path.join(root, "src")
    folders = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
    for d in folders:
        if d not in rank and d not in OUTSIDE:
            print(f"FAIL: folder src/{d} has no place in the order")
            failures += 1
    for a, b, where, header in edges:
        if a in OUTSIDE or b in OUTSIDE:
            print(f"FAIL: {where} includes {header} (src/agent shares no code with kvn)")
            failures += 1
            continue
        if a not in rank or b not in rank or rank[b] < rank[a]:
            graph.setdefault(a, set()).add(b)
            continue
        print(f"FAIL: {where} includes {header}: {b} is above {a}")
        failures += 1
        graph.setdefault(a, set()).add(b)
    for group in circles(graph):
        print("FAIL: include circle between " + ", ".join(group))
        failures += 1
    if failures:
        print(f"{failures} failure(s)")
        return 1
    print(f"ok: {len(edges)} includes between folders, none going up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
