#!/usr/bin/env bash
# The systemd units as `cmake --install` puts them, checked by
# `systemd-analyze verify` for an instance of each template: every
# directive known, every program they run present and executable, every
# manual page they name found. The units name the programs by their
# installed paths; the copies checked here name the staging directory's.
# `systemd-analyze security --offline=true` rates each service's
# sandbox: the exposure of each is printed, and a rating of UNSAFE fails.
#
# Usage: units.sh <build tree>; needs systemd-analyze and man.
set -u
BUILD=$1
skip() { echo "SKIP: $*"; exit 77; }
command -v systemd-analyze >/dev/null || skip "systemd-analyze not installed"
command -v man >/dev/null || skip "man not installed"
tmp=$(mktemp -d /tmp/kvn-units-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
DESTDIR=$tmp/stage cmake --install "$BUILD" >/dev/null || { echo "FAIL: cmake --install"; exit 1; }
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")
units=$tmp/stage$prefix/lib/systemd/system
mkdir -p "$tmp/check"
fail=0
for u in kvn@.service kvnagent@.service kvn-metrics@.service kvn-metrics@.timer; do
  [ -f "$units/$u" ] || { echo "FAIL: $u not installed"; fail=1; continue; }
  sed "s|$prefix/sbin|$tmp/stage$prefix/sbin|g" "$units/$u" >"$tmp/check/${u/@/@7}"
done
[ $fail = 0 ] || exit 1
cd "$tmp/check" || exit 1
if MANPATH=$tmp/stage$prefix/share/man SYSTEMD_LOG_LEVEL=notice systemd-analyze verify ./*; then
  echo "ok: systemd-analyze verify accepts $(ls | tr '\n' ' ')"
else
  echo "FAIL: systemd-analyze verify"
  exit 1
fi
# The sandboxes. --offline reads the unit files alone (systemd 250 on).
if systemd-analyze security --help 2>&1 | grep -q -- '--offline'; then
  for u in kvn@7.service kvnagent@7.service kvn-metrics@7.service; do
    out=$(systemd-analyze security --offline=true "./$u" 2>&1)
    rc=$?
    rating=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]* [A-Z]*\).*/\1/p' <<<"$out")
    if [ $rc != 0 ] || [ -z "$rating" ]; then
      echo "FAIL: systemd-analyze security $u ended with $rc:"; echo "$out"; fail=1
    elif [[ $rating == *UNSAFE* ]]; then
      echo "FAIL: $u exposure $rating"; grep '✗' <<<"$out"; fail=1
    else
      echo "ok: $u exposure $rating"
    fi
  done
else
  echo "skipped: systemd-analyze security: this systemd ($(systemd-analyze --version | head -1)) has no --offline"
fi
# What the units promise: the daemon in the foreground, reload and stop
# through the daemon itself, restarts with a limit, the two capabilities.
u=$tmp/check/kvn@7.service
for want in "ExecStart=$tmp/stage$prefix/sbin/kvn -f start %i" "ExecReload=$tmp/stage$prefix/sbin/kvn reload %i" \
  "Restart=on-failure" "StartLimitBurst=5" "CapabilityBoundingSet=CAP_NET_RAW CAP_NET_ADMIN"; do
  grep -qxF -- "$want" "$u" || { echo "FAIL: kvn@.service lacks '$want'"; fail=1; }
done
grep -q "^ExecStop=.*echo stop | .*kvn cmdctl %i" "$u" || { echo "FAIL: kvn@.service does not stop through the daemon"; fail=1; }
grep -qx "OnUnitActiveSec=15" "$tmp/check/kvn-metrics@7.timer" || { echo "FAIL: the timer is not every 15 s"; fail=1; }
# The metrics writer: no capability, and the collector's directory its
# only writable place.
u=$tmp/check/kvn-metrics@7.service
for want in "CapabilityBoundingSet=" "ProtectSystem=strict" "ReadWritePaths=-/var/lib/prometheus/node-exporter" \
  "Environment=KVN_METRICS_DIR=/var/lib/prometheus/node-exporter"; do
  grep -qxF -- "$want" "$u" || { echo "FAIL: kvn-metrics@.service lacks '$want'"; fail=1; }
done
[ $fail = 0 ] && echo "all unit checks passed"
exit $fail
