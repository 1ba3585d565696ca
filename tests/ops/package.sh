#!/usr/bin/env bash
# The Debian package: `cpack -G DEB` from the build tree, then `dpkg -x`
# into a fresh root. The package depends on the shared libraries the
# programs link, carries every installed file and no maintainer script
# (installing it starts nothing), and the installed `kvn -r` prints the
# release and `kvnagent` its usage.
#
# Usage: package.sh <build tree> <source tree>; needs cpack, dpkg-deb and
# dpkg-shlibdeps.
set -u
BUILD=$1 SRC=$2
skip() { echo "SKIP: $*"; exit 77; }
for tool in cpack dpkg-deb dpkg-shlibdeps; do command -v $tool >/dev/null || skip "$tool not installed"; done
tmp=$(mktemp -d /tmp/kvn-pkg-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
fail=0
(cd "$BUILD" && cpack -G DEB -B "$tmp/out" >"$tmp/cpack.log" 2>&1) || { echo "FAIL: cpack"; cat "$tmp/cpack.log"; exit 1; }
deb=$(ls "$tmp"/out/*.deb 2>/dev/null | head -1)
[ -n "$deb" ] || { echo "FAIL: no package"; cat "$tmp/cpack.log"; exit 1; }
echo "ok: built $(basename "$deb")"
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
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
for f in sbin/kvn sbin/kvnagent sbin/kvn-metrics share/man/man8/kvn.8 share/man/man8/kvnagent.8 \
  share/man/man5/kvn.conf.5 share/snmp/mibs/KORVANE-MIB.txt share/doc/korvane/examples/kvn.conf \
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
[ $fail = 0 ] && echo "all package checks passed"
exit $fail
