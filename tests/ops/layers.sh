#!/usr/bin/env bash
# The subsystem folders keep their one order: no include of a file in
# src/ goes from a folder into one above it, and no circle joins folders
# (tests/tools/include_layers.py, the order from README.md's Layout).
#
# Usage: layers.sh <build tree> <source tree>; needs python3.
set -u
SRC=$2
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }
exec python3 "$SRC/tests/tools/include_layers.py" "$SRC" --arrows
