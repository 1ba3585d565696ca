#!/usr/bin/env bash
# The manual pages: `mandoc -T lint` reports no warning, `man -l` renders
# each, and the pages name what they must (every word and option of kvn,
# every show item, the exit codes).
#
# Usage: manpages.sh <build tree> <source tree>; needs mandoc and man.
set -u
SRC=$2
skip() { echo "SKIP: $*"; exit 77; }
command -v mandoc >/dev/null || skip "mandoc not installed"
command -v man >/dev/null || skip "man not installed"
fail=0
for page in "$SRC"/man/*.[0-9]; do
  if out=$(mandoc -T lint -W warning "$page" 2>&1) && [ -z "$out" ]; then
    echo "ok: mandoc -T lint: $(basename "$page")"
  else
    echo "FAIL: mandoc -T lint $(basename "$page"):"; echo "$out"; fail=1
  fi
  text=$(MANWIDTH=80 man -l "$page" 2>&1) || { echo "FAIL: man -l $(basename "$page")"; fail=1; }
  [ "$(wc -l <<<"$text")" -gt 40 ] || { echo "FAIL: man -l $(basename "$page") renders $(wc -l <<<"$text") lines"; fail=1; }
done
# kvn.conf(5) is written from the command, parameter and show tables.
if python3 "$SRC/scripts/man_kvn_conf.py" - | diff -q - "$SRC/man/kvn.conf.5" >/dev/null; then
  echo "ok: kvn.conf(5) is what scripts/man_kvn_conf.py writes from the tables"
else
  echo "FAIL: kvn.conf(5) is out of date: run scripts/man_kvn_conf.py"; fail=1
fi
kvn8=$(MANWIDTH=200 man -l "$SRC/man/kvn.8" 2>/dev/null)
for w in start stop restart status purge control ctl auxctl cmdctl imsctl reload -d -e -f -i -r -I -g -n -s -p --help --version KVN_ROOT \
  64 65 69 71 74 75 77 SIGTERM; do
  grep -qw -- "$w" <<<"$kvn8" || { echo "FAIL: kvn(8) does not name $w"; fail=1; }
done
conf5=$(MANWIDTH=200 man -l "$SRC/man/kvn.conf.5" 2>/dev/null)
for item in $(sed -n 's/^    {"\([a-z0-9]*\)", [023], show_.*/\1/p' "$SRC/src/admin/show.cpp"); do
  grep -q "show $item" <<<"$conf5" || { echo "FAIL: kvn.conf(5) does not list show $item"; fail=1; }
done
for section in GENERAL PARAMETERS INTERFACES VRRP NETWORKS GATEWAY SERVERS TARGETS EXAMPLES; do
  grep -q "^$section" <<<"$conf5" || { echo "FAIL: kvn.conf(5) has no $section section"; fail=1; }
done
[ $fail = 0 ] && echo "all manual page checks passed"
exit $fail
