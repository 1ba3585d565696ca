#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from the build tree, then `dpkg -x`
# into a fresh root. The package lives under /usr, depends on the shared
# libraries the programs link, carries every installed file and no
# maintainer script (installing it starts nothing), and the installed
# `kvn -r` prints the release and `kvnagent` its usage. Its programs are
# stripped and the debug symbols package holds their debugging
# information under their build ids; lintian finds no error in either
# package (its warnings are counted and shown).
#
# Usage: package.sh <build tree> <source tree>; needs cpack, dpkg-deb,
# dpkg-shlibdeps, readelf and lintian.
set -u
BUILD=$1 SRC=$2
skip() { echo "SKIP: $*"; exit 77; }
for tool in cpack dpkg-deb dpkg-shlibdeps readelf lintian; do command -v $tool >/dev/null || skip "$tool not installed"; done
tmp=$(mktemp -d /tmp/kvn-pkg-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
(cd "$BUILD" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { echo "FAIL: cpack"; cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no package"; cat "$tmp/cpack.log"; exit 1; }
echo "ok: built $(basename "$deb")"
dbgsym=$(ls "$tmp"/out/*-dbgsym_*.ddeb 2>/dev/null | head -1)
[ -n "$dbgsym" ] && echo "ok: built $(basename "$dbgsym")" || { echo "FAIL: no debug symbols package"; fail=1; }
# Whatever prefix the tree was configured with, a Debian package installs
# under /usr.
prefix=/usr
info=$(dpkg-deb -I "$deb")
grep -q "^ Package: korvane$" <<<"$info" || { echo "FAIL: package name"; fail=1; }
depends=$(sed -n 's/^ Depends: //p' <<<"$info")
for lib in libc6 libpcap0.8 libstdc++6; do
  grep -q "$lib" <<<"$depends" || { echo "FAIL: Depends ($depends) lacks $lib"; fail=1; }
done
echo "    Depends: $depends"
scripts=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | grep -E 'preinst|postinst|prerm|postrm')
[ -z "$scripts" ] || { echo "FAIL: maintainer scripts: $scripts"; fail=1; }
mkdir "$tmp/root"
dpkg -x "$deb" "$tmp/root" || { echo "FAIL: dpkg -x"; exit 1; }
for f in sbin/kvn sbin/kvnagent sbin/kvn-metrics share/man/man8/kvn.8.gz share/man/man8/kvnagent.8.gz \
  share/man/man8/kvn-metrics.8.gz share/man/man5/kvn.conf.5.gz share/snmp/mibs/KORVANE-MIB.txt \
  share/doc/korvane/examples/kvn.conf share/doc/korvane/copyright share/doc/korvane/changelog.Debian.gz \
  lib/systemd/system/kvn@.service lib/systemd/system/kvnagent@.service lib/systemd/system/kvn-metrics@.service \
  lib/systemd/system/kvn-metrics@.timer; do
  [ -e "$tmp/root$prefix/$f" ] || { echo "FAIL: $prefix/$f not in the package"; fail=1; }
done
release=$(sed -n 's/.*Revision: \([0-9.]*\) .*/\1/p' "$SRC/src/command/release.cpp")
got=$("$tmp/root$prefix/sbin/kvn" -r)
[ "$got" = "$release" ] && echo "ok: the installed kvn -r prints $got" || { echo "FAIL: kvn -r printed '$got', not $release"; fail=1; }
usage=$("$tmp/root$prefix/sbin/kvnagent" 2>&1)
rc=$?
if [ $rc = 64 ] && grep -q "usage:" <<<"$usage"; then echo "ok: the installed kvnagent prints its usage"; else
  echo "FAIL: kvnagent ended with $rc: $usage"; fail=1; fi
# The units and the metrics writer name the programs where the package
# puts them.
for f in lib/systemd/system/kvn@.service lib/systemd/system/kvnagent@.service \
  lib/systemd/system/kvn-metrics@.service sbin/kvn-metrics; do
  [ -f "$tmp/root$prefix/$f" ] || continue
  wrong=$(grep -o '/[a-z/]*sbin/kvn[a-z-]*' "$tmp/root$prefix/$f" | grep -v "^$prefix/sbin/" | sort -u | tr '\n' ' ')
  [ -z "$wrong" ] || { echo "FAIL: $f names $wrong"; fail=1; }
done
# A file under /etc would be the operator's: dpkg must keep his changes.
conffiles=$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles 2>/dev/null)
for f in $(cd "$tmp/root" && find etc -type f 2>/dev/null); do
  grep -qx "/$f" <<<"$conffiles" || { echo "FAIL: /$f is not a conffile"; fail=1; }
done
# Stripped programs; their debugging information in the debug symbols
# package under each one's build id.
if [ -n "$dbgsym" ]; then
  mkdir "$tmp/dbg"
  dpkg -x "$dbgsym" "$tmp/dbg" || { echo "FAIL: dpkg -x $(basename "$dbgsym")"; fail=1; }
  for p in kvn kvnagent; do
    bin=$tmp/root$prefix/sbin/$p
    [ -f "$bin" ] || continue
    readelf -S "$bin" | grep -qE '\.(symtab|debug_info)' && { echo "FAIL: $p is not stripped"; fail=1; }
    id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p')
    dbg=$tmp/dbg/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    if [ -n "$id" ] && readelf -S "$dbg" 2>/dev/null | grep -q '\.debug_info'; then
      echo "ok: $p is stripped; its debugging information is in $(basename "$dbgsym")"
    else
      echo "FAIL: no debugging information for $p (build id '$id')"; fail=1
    fi
  done
fi
# lintian: any error fails; the warnings are shown and counted.
lintian_out=$(lintian "$deb" ${dbgsym:+"$dbgsym"} 2>&1)
lintian_rc=$?
errors=$(grep -c '^E: ' <<<"$lintian_out")
warnings=$(grep -c '^W: ' <<<"$lintian_out")
grep -E '^(E|W): ' <<<"$lintian_out" | sed 's/^/    /'
if [ "$errors" = 0 ] && [ $lintian_rc = 0 ]; then echo "ok: lintian: 0 errors, $warnings warnings"; else
  echo "FAIL: lintian ended with $lintian_rc: $errors errors, $warnings warnings"; echo "$lintian_out"; fail=1; fi
[ $fail = 0 ] && echo "all package checks passed"
exit $fail
