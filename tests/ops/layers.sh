#!/usr/bin/env bash
# The subsystem folders keep their one order (README.md's Layout):
# - no include of a file in src/ goes from a folder into one above it, and
#   no circle joins folders (tests/tools/include_layers.py);
# - no object of a folder's library uses a symbol that only a folder above
#   defines, which catches a call declared low and defined high
#   (tests/tools/symbol_layers.py, on the libraries of the build tree).
#
# Usage: layers.sh <build tree> <source tree>; needs python3.
set -u
BUILD=$1
SRC=$2
command -v python3 >/dev/null || { echo "SKIP: python3 not installed"; exit 77; }
python3 "$SRC/tests/tools/include_layers.py" "$SRC" --arrows
includes=$?
python3 "$SRC/tests/tools/symbol_layers.py" "$SRC" "$BUILD"
symbols=$?
[ "$includes" -eq 0 ] || exit 1
exit "$symbols"
