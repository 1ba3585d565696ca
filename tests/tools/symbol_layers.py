#!/usr/bin/env python3
"""The subsystem folders' one order, checked from the built objects: every
call (and every use of a variable) from the code of one folder must be
defined in that folder or in a folder below it.

Each folder is built into its own static library (src/libkvn_<folder>.a in
the build tree). The check lists, with gcc-nm (which also reads objects
compiled for link-time optimisation), what each library defines and what it
leaves undefined, and fails on every undefined symbol that only a library
above defines. That catches what the include check cannot see: a function
declared in a low header but defined in a higher folder.

The order is read from README.md, as include_layers.py reads it.

Usage: symbol_layers.py <source tree> <build tree>
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from include_layers import read_order  # noqa: E402

# Definitions that count: text, data, bss, read-only data, in any case.
# Weak and unique symbols (inline functions, templates) are defined by
# every object that uses them and say nothing about direction.
DEFINED = set("TtDdBbRr")
# "<value> <type> <symbol>", the value blank for an undefined symbol.
SYMBOL = re.compile(r"^\s*(?:[0-9a-fA-F]+)?\s+([A-Za-z?])\s+(.+)$")


def read_library(nm, path):
    """(defined {symbol: member}, undefined [(member, symbol)]) of one archive."""
    out = subprocess.run([nm, "-A", "-C", path], capture_output=True, text=True, check=False)
    if out.returncode != 0:
        raise RuntimeError(f"{nm} {path}: {out.stderr.strip()}")
    defined, undefined = {}, []
    for line in out.stdout.splitlines():
        # "<archive>:<member>:<value> <type> <symbol>" or, undefined,
        # "<archive>:<member>:<spaces> U <symbol>"
        head, sep, rest = line.partition(".o:")
        m = SYMBOL.match(rest) if sep else None
        if m is None:
            continue
        member = head.rsplit(":", 1)[-1] + ".o"
        kind, symbol = m.group(1), m.group(2)
        if kind == "U":
            undefined.append((member, symbol))
        elif kind in DEFINED:
            defined.setdefault(symbol, member)
    return defined, undefined


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    root, build = sys.argv[1], sys.argv[2]
    order = read_order(root)
    if not order:
        print("FAIL: README.md has no line \"Order, bottom to top: ...\" in its Layout section")
        return 1
    nm = shutil.which("gcc-nm") or shutil.which("nm")
    if nm is None:
        print("SKIP: neither gcc-nm nor nm is installed")
        return 77
    libs = {}
    for folder in order:
        path = os.path.join(build, "src", f"libkvn_{folder}.a")
        if not os.path.exists(path):
            print(f"FAIL: {path} is missing (not built, or the folder is no library)")
            return 1
        libs[folder] = read_library(nm, path)

    rank = {f: i for i, f in enumerate(order)}
    owner = {}
    for folder in order:
        for symbol, member in libs[folder][0].items():
            owner.setdefault(symbol, (folder, member))
    failures, calls = 0, 0
    for folder in order:
        for member, symbol in libs[folder][1]:
            if symbol not in owner:
                continue  # the system's libraries
            to, to_member = owner[symbol]
            if to == folder:
                continue
            calls += 1
            if rank[to] > rank[folder]:
                print(f"FAIL: {folder}/{member} uses {symbol}, defined above in {to}/{to_member}")
                failures += 1
    print("order, bottom to top: " + " ".join(order))
    if failures:
        print(f"{failures} failure(s)")
        return 1
    print(f"ok: {calls} uses of symbols of another folder, none going up")
    return 0


if __name__ == "__main__":
    sys.exit(main())
