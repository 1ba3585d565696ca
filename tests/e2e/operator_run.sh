#!/usr/bin/env bash
# Whole-system run as an operator sees it (laboratory: slb_lab.bash): a
# client, the daemon and three identity backends 203.0.113.11-13 behind
# server 1 (198.51.100.101:80); every target has `ping 1,3` and
# `tcpopen 80,1,3`. Under steady load from the client (curl, one new
# connection per request, one after another; wrk, 10 kept-alive
# connections, paced, in slices of one second), the run
#   - reloads the unchanged file 20 times at uptime seconds spread over
#     the first minute and at uptime 60 and 61 (the seconds at which the
#     targets are evaluated once the daemon is older than a minute);
#   - reloads with the file missing, with `port 8o` in target 1, and with
#     an unknown keyword in target 3, each followed by a good reload;
#   - kills backend 2's service (kill -9) for 10 s and starts it again.
# Expected:
#   - every good reload exits 0; every bad one exits non-zero with an
#     answer naming the file (and the wrong line); before and after each
#     reload `show servers`, `show targets` (session counts left out) and
#     `show conf` (its date left out) are those of the start, all three
#     targets operational with every check up;
#   - no request fails, except those in the window from the kill to its
#     check's timeout plus one second (3 + 1 s): new connections to the
#     killed backend, and requests in flight on the kept-alive connections
#     the kill broke. A curl request, or a wrk slice, may fail only when
#     it overlaps the window; every other failure is printed with the
#     event it followed. Answers slower than a second (a lost SYN) are
#     counted, not failed;
#   - target 2 is down within 3 + 1 s of the kill and operational within
#     1 + 1 s (its probe interval and the evaluation) of its service
#     listening again; new and kept-alive connections reach it again;
#     at the end `show targets` lists all three operational.
# At the end, what a script gets: `kvn cmdctl`/`control` fed on a pipe
# shows no prompt and exits 65 when a command failed, 0 otherwise;
# --help and --version print on standard output with 0; once the instance
# is stopped, `kvn status` exits 3.
# Prints the requests made, the failures inside and outside the window,
# the delays until down and up, each reload's uptime second and exit
# code, and each scripted answer's exit code and size.
#
# Usage: operator_run.sh <kvn binary> [...]; needs root, ip, curl, nc,
# ethtool, python3 and wrk. Takes about 110 s. Documentation addresses only;
# namespaces and processes are removed by exact name and pid.
set -u
KVN=$(readlink -f "$1")
TAG=kvnop$$
INST=22
SLB_HTTP=80
SLB_TCP=
SLB_UDP=
SLB_KEEPALIVE=1
VIP=198.51.100.101
KILLED=2          # the backend whose service is killed
CHECK_TIMEOUT=3   # timeout of its failing check (tcpopen 80,1,3)
CHECK_INTERVAL=1
KILL_SECONDS=10
EXTRA_PIDS=()
source "$(dirname "$0")/slb_lab.bash"
lab_require wrk

op_cleanup() {
  local p
  [ -n "$ROOT" ] && touch "$ROOT/stop" 2>/dev/null
  for p in "${EXTRA_PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${EXTRA_PIDS[@]}"; do wait "$p" 2>/dev/null; done
  slb_lab_cleanup
}

# now_ms: wall-clock milliseconds, the time base of every event here.
now_ms() { local t=${EPOCHREALTIME/./}; echo $((t / 1000)); }
# event <text>: one line of the run's time line.
event() { echo "$(now_ms) $*" >>"$ROOT/events"; }
uptime_now() { cmd "show uptime" | sed -n 's/^  current uptime is \([0-9]*\) .*/\1/p'; }

SLB_CONFIG=$(
  for k in 1 2 3; do
    cat <<CONF
target $k {
  name web$k
  ipaddr $(backend_ip "$k")
  port 80
  sessionid dst+port
  ping $CHECK_INTERVAL,$CHECK_TIMEOUT
  tcpopen 80,$CHECK_INTERVAL,$CHECK_TIMEOUT
}
CONF
  done
  cat <<CONF
commit targets 1,2,3
server 1 {
  ipaddr $VIP
  port 80
  protocol tcp
  sessionid src+port
  targets 1,2,3
}
commit server 1
CONF
)
slb_lab_start
trap op_cleanup EXIT
CONF_FILE="$ROOT/etc/kvn$INST.conf"
cp "$CONF_FILE" "$ROOT/kvn.conf.good"

# listing: what a reload must leave as it is: the servers and targets
# without their session counts, and the configuration without its date.
listing() {
  cmd "show servers" | awk '$1 != "--" { $8 = ""; print }'
  cmd "show targets" | awk '$1 != "--" { $10 = ""; print }'
  cmd "show conf" | grep -v 'configuration taken '
}
REFERENCE=$(listing)
if [ "$(grep -cE '^ *[123] .* operational arp:up,ping:up,tcpopen:up ' <<<"$REFERENCE")" != 3 ]; then
  echo "FAIL: the three targets are not operational with every check up at the start"; echo "$REFERENCE"; exit 1
fi
echo "== at the start (at $SECONDS s)"
cmd "show servers"; cmd "show targets"

# ---------------------------------------------------------------------------
# Load, from the client, until the file "stop" appears (each loop bounded
# in count and time too):
#   new connections: one curl after another, each request's start, end,
#     curl's exit code and the backend that answered;
#   kept-alive connections: wrk in slices of one second (10 connections,
#     each request after a 10 ms pause: a steady load, not a flood), each
#     slice's start, end, exit code, requests, socket errors and non-2xx
#     answers. Slices, so that errors can be placed in time; a slice that
#     cannot end (wrk waits for ever on connections that never open) is
#     ended by timeout and counted as failed.
# Each loop's requests have a path of their own, so the backends' logs
# tell them apart.
echo 'function delay() return 10 end' >"$ROOT/pace.lua"
newconn_loop() {
  local i t0 out rc
  for ((i = 0; i < 20000 && SECONDS < 240; i++)); do
    [ -e "$ROOT/stop" ] && break
    t0=$EPOCHREALTIME
    out=$(curl -s --max-time 5 "http://$VIP/name.txt")
    rc=$?
    echo "${t0/./} ${EPOCHREALTIME/./} $rc ${out:-none}"
  done >"$ROOT/newconn"
}
keepalive_loop() {
  local i t0 rc
  for ((i = 0; i < 400 && SECONDS < 240; i++)); do
    [ -e "$ROOT/stop" ] && break
    t0=$EPOCHREALTIME
    timeout 4 wrk -c 10 -t 1 -d 1s --timeout 2s -s "$ROOT/pace.lua" "http://$VIP/name.txt?kept-alive" \
      >"$ROOT/wrk.out" 2>&1
    rc=$?
    echo "${t0/./} ${EPOCHREALTIME/./} $rc $(awk '/ requests in /{ r = $1 }
       /Socket errors:/{ gsub(/,/, ""); e = $4 + $6 + $8 + $10 }
       /Non-2xx or 3xx responses:/{ n = $5 }
       END { printf "%d %d %d\n", r, e, n }' "$ROOT/wrk.out")"
  done >"$ROOT/keepalive"
}
export -f newconn_loop keepalive_loop
export ROOT VIP
ip netns exec "$NS1" bash -c newconn_loop &
EXTRA_PIDS+=($!)
LOAD_PIDS=($!)
ip netns exec "$NS1" bash -c keepalive_loop &
EXTRA_PIDS+=($!)
LOAD_PIDS+=($!)
# kept_alive_on <k>: requests of the kept-alive load backend k logged.
kept_alive_on() { grep -c 'name.txt?kept-alive$' "$(backend_log "$1")"; }
loaded() { [ "$(kept_alive_on 1)" -gt 0 ] && [ "$(kept_alive_on 2)" -gt 0 ] && [ "$(kept_alive_on 3)" -gt 0 ]; }
poll 10 loaded || { echo "FAIL: the kept-alive load does not reach every backend"; cat "$ROOT/wrk.out"; exit 1; }

# ---------------------------------------------------------------------------
# Reloads.
echo "== reloads (at $SECONDS s)"
# bad_file <kind>: the good file with one fault; sets MUST_NAME to what the
# reload's answer must name: the file, and the line that is wrong.
bad_file() {
  case $1 in
    missing) rm -f "$CONF_FILE" ;;
    port8o) sed '0,/^  port 80$/s//  port 8o/' "$ROOT/kvn.conf.good" >"$CONF_FILE" ;;
    unknown) sed '/^  name web3$/a\  colour blue' "$ROOT/kvn.conf.good" >"$CONF_FILE" ;;
  esac
  MUST_NAME="kvn$INST.conf"
  [ "$1" = missing ] || MUST_NAME+=" line $(cmp "$ROOT/kvn.conf.good" "$CONF_FILE" | sed -n 's/.* line \([0-9]*\)$/\1/p')"
}
NRELOAD=0
GOOD=0
GOOD_FAILED=0
BAD_ACCEPTED=0
RELOAD_SUMMARY=()
# unchanged <when>: the listing is the start's, else says how it differs.
unchanged() {
  local now
  now=$(listing)
  [ "$now" = "$REFERENCE" ] && return 0
  echo "FAIL: $1 the state differs from the start's:"
  diff <(echo "$REFERENCE") <(echo "$now") | grep '^[<>]' | head -16 | sed 's/^/    /'
  fail=1
}
# reload <kind>: one `kvn reload` of the good file or of a bad one (the
# good one is back in place afterwards): its exit code, its answer, and
# the listing right after it.
reload() {
  local kind=$1 out rc u0 u1
  NRELOAD=$((NRELOAD + 1))
  [ "$kind" = good ] || bad_file "$kind"
  u0=$(uptime_now)
  LAST_UPTIME=$u0
  event "reload $NRELOAD ($kind) at uptime $u0"
  out=$(KVN_ROOT=$ROOT timeout 30 "$KVN" reload "$INST" 2>&1)
  rc=$?
  u1=$(uptime_now)
  event "reload $NRELOAD ($kind) returned $rc"
  cp "$ROOT/kvn.conf.good" "$CONF_FILE"
  RELOAD_SUMMARY+=("$NRELOAD:$kind@$u0:rc=$rc")
  printf '  reload %2d %-8s uptime %3s..%-3s exit %s\n' "$NRELOAD" "$kind" "$u0" "$u1" "$rc"
  if [ "$kind" = good ]; then
    GOOD=$((GOOD + 1))
    [ $rc = 0 ] || { echo "FAIL: reload $NRELOAD of the unchanged file exited $rc: $out"; fail=1; GOOD_FAILED=$((GOOD_FAILED + 1)); }
  else
    echo "    answer: $(tr '\n' ' ' <<<"$out")"
    if [ $rc = 0 ]; then
      echo "FAIL: reload $NRELOAD ($kind) exited 0"; fail=1; BAD_ACCEPTED=$((BAD_ACCEPTED + 1))
    fi
    grep -qF -- "$MUST_NAME" <<<"$out" ||
      { echo "FAIL: the answer of reload $NRELOAD ($kind) does not name '$MUST_NAME'"; fail=1; }
  fi
  unchanged "right after reload $NRELOAD ($kind)"
}
# at_uptime <second>: waits until the daemon's uptime is at least that.
uptime_reached() { local u; u=$(uptime_now); [ -n "$u" ] && [ "$u" -ge "$1" ]; }
at_uptime() { poll 130 uptime_reached "$1" || { echo "FAIL: the uptime never reached $1"; exit 1; }; }
# at_exact_uptime <second>: waits until the uptime is that second, or that
# second of the next minute when the first was missed; true when on it.
at_exact_uptime() {
  local s
  for s in "$1" $(($1 + 60)); do
    at_uptime "$s"
    [ "$(uptime_now)" = "$s" ] && return 0
  done
  return 1
}

# Spread over the first minute (in which even seconds are evaluation
# seconds), with the bad reloads among them.
for step in 8:good 10:good 11:good 13:good 15:missing 17:good 20:good 23:good 25:port8o 27:good \
  30:good 33:good 35:unknown 37:good 40:good 43:good 46:good 49:good 52:good 55:good 58:good; do
  at_uptime "${step%%:*}"
  unchanged "before reload $((NRELOAD + 1))"
  reload "${step#*:}"
done
# Both evaluation seconds of a daemon older than a minute.
for s in 60 61; do
  unchanged "before reload $((NRELOAD + 1))"
  if at_exact_uptime $s; then
    reload good
    [ $((LAST_UPTIME % 60)) = $((s % 60)) ] ||
      { echo "FAIL: the reload meant for uptime second $s began at $LAST_UPTIME"; fail=1; }
  else
    echo "FAIL: could not place a reload at uptime $s"; fail=1
  fi
done
# Once more after the evaluation that follows the last reload.
at_uptime $(($(uptime_now) + 2))
unchanged "two seconds after the last reload"

# ---------------------------------------------------------------------------
# Backend 2's service killed for 10 s.
echo "== backend $KILLED killed for $KILL_SECONDS s (at $SECONDS s)"
unchanged "before the kill"
target_down() { cmd "show target $KILLED" | grep -qE '^  status +down$'; }
target_up() { cmd "show target $KILLED" | grep -qE '^  status +operational$'; }
WAS_UP=0
target_up && WAS_UP=1
KILL_MS=$(now_ms)
kill -9 "${BACKEND_PIDS[$((KILLED - 1))]}"
event "backend $KILLED killed"
wait "${BACKEND_PIDS[$((KILLED - 1))]}" 2>/dev/null
BACKEND_PIDS[$((KILLED - 1))]=
WINDOW_END_MS=$((KILL_MS + (CHECK_TIMEOUT + 1) * 1000))
DOWN_MS=
deadline=$((KILL_MS + KILL_SECONDS * 1000))
while [ "$(now_ms)" -lt $deadline ]; do
  if [ $WAS_UP = 1 ] && [ -z "$DOWN_MS" ] && target_down; then DOWN_MS=$(now_ms); event "target $KILLED seen down"; fi
  sleep 0.1
done
# Its service again, on the same port.
ip netns exec "$(backend_ns "$KILLED")" python3 "$IDENT" serve --name "backend-$KILLED" --log "$(backend_log "$KILLED")" \
  --dir "$ROOT/www-$KILLED" --http "$SLB_HTTP" --keepalive 2>>"$ROOT/backend-$KILLED.err" &
EXTRA_PIDS+=($!)
poll 10 in_backend "$KILLED" nc -z "$(backend_ip "$KILLED")" 80 ||
  { echo "FAIL: backend $KILLED's service did not start again"; exit 1; }
LISTEN_MS=$(now_ms)
event "backend $KILLED listens again"
seen=$(kept_alive_on "$KILLED")
UP_MS=
poll 10 target_up && UP_MS=$(now_ms) && event "target $KILLED seen operational"
check "new connections reach backend $KILLED again" poll 5 bash -c \
  "[ \"\$(ip netns exec $NS1 curl -s --max-time 5 http://$VIP/name.txt)\" = backend-$KILLED ]"
check "kept-alive connections reach backend $KILLED again" poll 5 bash -c \
  "[ \$(grep -c 'name.txt?kept-alive\$' $(backend_log "$KILLED")) -gt $seen ]"
# Three more slices of the kept-alive load with all three in service.
slices_since() { [ "$(awk -v t="$1" '$1 / 1000 >= t' "$ROOT/keepalive" | wc -l)" -ge 3 ]; }
check "the kept-alive load goes on" poll 10 slices_since "$(now_ms)"
touch "$ROOT/stop"
for p in "${LOAD_PIDS[@]}"; do wait "$p"; done
event "load stopped"

# ---------------------------------------------------------------------------
echo "== counts (at $SECONDS s)"
if [ $WAS_UP = 0 ]; then
  echo "FAIL: target $KILLED was not operational before the kill, so its fall is not measured"; fail=1
elif [ -n "$DOWN_MS" ]; then
  echo "target $KILLED down $((DOWN_MS - KILL_MS)) ms after the kill (bound $(((CHECK_TIMEOUT + 1) * 1000)) ms + 500 ms of polling)"
  check "target $KILLED down within its check's timeout plus one second" \
    test $((DOWN_MS - KILL_MS)) -le $(((CHECK_TIMEOUT + 1) * 1000 + 500))
else
  echo "FAIL: target $KILLED was never marked down in the $KILL_SECONDS s its service was dead"; fail=1
fi
if [ -z "$DOWN_MS" ]; then
  echo "  (so its return is not measured)"
elif [ -n "$UP_MS" ]; then
  echo "target $KILLED operational $((UP_MS - LISTEN_MS)) ms after its service listened (bound $(((CHECK_INTERVAL + 1) * 1000)) ms + 500 ms of polling)"
  check "target $KILLED operational within a probe interval plus one second of its service's return" \
    test $((UP_MS - LISTEN_MS)) -le $(((CHECK_INTERVAL + 1) * 1000 + 500))
else
  echo "FAIL: target $KILLED was not operational 10 s after its service listened again"; fail=1
fi

# Both loads against the window and the time line: a request, or a wrk
# slice, may fail only when it overlaps the window from the kill to the
# check's timeout plus one second.
python3 - "$ROOT" "$KILL_MS" "$WINDOW_END_MS" >"$ROOT/summary" <<'PY'
import sys
root, kill, end = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
ev = []
for line in open(f"{root}/events"):
    t, text = line.rstrip("\n").split(" ", 1)
    ev.append((int(t), text))


def placed(t0, t1):
    """Where an interval lies on the time line: the event before it and those in it."""
    last = [e for e in ev if e[0] <= t0]
    where = f"{t0 - last[-1][0]} ms after {last[-1][1]}" if last else "before the first event"
    during = [e[1] for e in ev if t0 < e[0] <= t1 and " returned " not in e[1]]
    if len(during) > 2:
        during = during[:2] + ["..."]
    return where + (f", over {'; '.join(during)}" if during else "")


def in_window(t0, t1):
    return t0 <= end and t1 >= kill


def rows(name):
    for line in open(f"{root}/{name}"):
        parts = line.split()
        if len(parts) >= 4:
            yield int(parts[0]) // 1000, int(parts[1]) // 1000, parts[2:]


out = []
total = inside = 0
answered = {}
failed = []
slow = []
for t0, t1, (rc, who, *_) in rows("newconn"):
    total += 1
    if rc == "0" and who.startswith("backend-"):
        answered[who] = answered.get(who, 0) + 1
        # Over a second: the first SYN or its answer was lost.
        if t1 - t0 > 1000:
            slow.append(f"    slow: started {placed(t0, t1)}: {t1 - t0} ms, {who}")
    elif in_window(t0, t1):
        inside += 1
    else:
        failed.append(f"    failed: started {placed(t0, t1)}: curl exit {rc} after {t1 - t0} ms")
out.append(f"newconn {total} {inside} {len(failed)} {len(slow)} "
           + " ".join(f"{k}={answered[k]}" for k in sorted(answered)))

slices = kreq = kin_req = kin_err = 0
kfailed = []
for t0, t1, (rc, req, err, non2xx) in rows("keepalive"):
    slices += 1
    req, err, non2xx = int(req), int(err), int(non2xx)
    kreq += req
    if in_window(t0, t1):
        kin_req += req
        kin_err += err + non2xx + (rc != "0")
    elif rc != "0" or err or non2xx or req == 0:
        what = "did not end (no connection opened)" if rc == "124" else f"exit {rc}"
        kfailed.append(f"    wrk slice started {placed(t0, t1)}: {req} requests, {err} socket errors, "
                       f"{non2xx} non-2xx, {what}")
out.append(f"keepalive {slices} {kreq} {kin_req} {kin_err} {len(kfailed)}")
print("\n".join(out))
for line in failed[:30] + kfailed[:30] + slow[:10]:
    print(line)
PY
read -r _ NC_TOTAL NC_INSIDE NC_OUTSIDE NC_SLOW NC_ANSWERS < <(sed -n 1p "$ROOT/summary")
read -r _ KA_SLICES KA_REQ KA_IN_REQ KA_IN_ERR KA_OUTSIDE < <(sed -n 2p "$ROOT/summary")
WINDOW="the window (kill .. kill + $((CHECK_TIMEOUT + 1)) s)"
echo "new connections (curl): $NC_TOTAL requests, answered by $NC_ANSWERS"
echo "  failed overlapping $WINDOW: $NC_INSIDE; failed outside it: $NC_OUTSIDE"
echo "  answered after more than 1 s (a lost first SYN; not counted as failed): $NC_SLOW"
echo "kept-alive connections (wrk): $KA_REQ requests in $KA_SLICES slices of 1 s," \
  "backend-1=$(kept_alive_on 1) backend-2=$(kept_alive_on 2) backend-3=$(kept_alive_on 3) logged"
echo "  slices overlapping the window: $KA_IN_REQ requests, $KA_IN_ERR errors; failed slices outside it: $KA_OUTSIDE"
tail -n +3 "$ROOT/summary"
check "no new connection failed outside the window" test "$NC_OUTSIDE" = 0
check "no kept-alive request failed outside the window" test "$KA_OUTSIDE" = 0
check "the curl loop made requests through the whole run" test "$NC_TOTAL" -ge 100
check "the kept-alive load made requests through the whole run" test "$KA_REQ" -ge 1000
echo "reloads: $GOOD good ($GOOD_FAILED exited non-zero), $((NRELOAD - GOOD)) bad ($BAD_ACCEPTED exited 0)"
echo "  ${RELOAD_SUMMARY[*]}"
check "every good reload exited 0" test "$GOOD_FAILED" = 0 -a "$GOOD" = 20
check "every bad reload exited non-zero" test "$BAD_ACCEPTED" = 0

echo "== at the end (at $SECONDS s)"
cmd "show targets"
check "show targets lists all three operational" \
  test "$(cmd "show targets" | grep -cE '^ *[123] .* operational ')" = 3
lab_report

# ---------------------------------------------------------------------------
# What a script gets from kvn: the commands' output without a prompt and an
# exit code that says whether they went through; --help and --version on
# standard output; `status` 3 once the instance is stopped.
echo "== answers for scripts (at $SECONDS s)"
# answer <name> <input> <kvn arguments...>: runs kvn with the input on a
# pipe; sets OUT, ERR and RC, and prints them in short.
answer() {
  local name=$1 input=$2; shift 2
  OUT=$(printf '%s' "$input" | KVN_ROOT=$ROOT timeout 10 "$KVN" "$@" 2>"$ROOT/answer.err"); RC=$?
  ERR=$(cat "$ROOT/answer.err")
  printf '  %-31s exit %3s, %5d bytes out, %d bytes err\n' "$name" "$RC" "${#OUT}" "${#ERR}"
}
no_prompt() { ! grep -qE 'kvn[#+] ' <<<"$OUT"; }
answer "a good command (cmdctl)" $'show instance\n' cmdctl "$INST"
check "a good command piped into cmdctl: its output alone, exit 0" \
  test "$OUT" = "  this is Korvane instance $INST" -a "$RC" = 0
answer "a failing command (cmdctl)" $'show instance\nfrobnicate\n' cmdctl "$INST"
check "a failing command piped into cmdctl: exit 65" test "$RC" = 65
check "  with its error in the output" grep -qxF "  ERROR: invalid command (try help)" <<<"$OUT"
check "  and no prompt" no_prompt
answer "a block (control)" $'set {\nsessiontimeout 600\n}\n' control "$INST"
check "a block piped into control: no prompt, exit 0" test "$OUT" = "" -a "$RC" = 0
answer "--help" "" --help
check "--help: the usage text on standard output, exit 0" \
  test "$RC" = 0 -a -z "$ERR" -a "$(grep -cE 'cmdctl|reload|purge' <<<"$OUT")" -ge 3
answer "--version" "" --version
version_ok() { [[ $OUT =~ ^Korvane\ $("$KVN" -r)\ \(created\ [0-9]{4}/[0-9]{2}/[0-9]{2}\)$ ]]; }
check "--version: the release on standard output, exit 0" test "$RC" = 0 -a -z "$ERR"
check "  as 'Korvane <release> (created <date>)'" version_ok
answer "status of the running instance" "" status "$INST"
check "status of the running instance: exit 0" test "$RC" = 0
answer "stop" "" stop "$INST"
answer "status of the stopped one" "" status "$INST"
check "status of the stopped instance: its text, exit 3" \
  test "$OUT" = "Korvane: instance $INST not running" -a "$RC" = 3
exit $fail
