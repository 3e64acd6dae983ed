#!/usr/bin/env bash
# The user's road end to end, in namespaces of its own with the enforcing platform: a host
# (the machine qv protects), an uplink with a DNS server and the target web server, and a
# VPS with the proxy server. On the host: qv setup <link>, qv up until protected (the
# Guardian as service "qv", its Core a capturing qv run), a page through the tunnel (the
# web server sees the VPS, never the host), qv status and qv status --json, qv down, after
# which routes, filters and processes are what they were before; then qv up again, the
# Core killed with SIGKILL while nothing leaks past the floor until the Guardian has
# restarted it, a page through the restarted Core, and qv down again, with
# qv status --watch --json following the Guardian all the while.
#   userpath_test.sh <build dir> <source dir>
# Prints SKIPPED and exits 77 when it cannot run here and is not root (as root it fails).
# QV_USERPATH_KEEP=1 keeps the work directory (logs, the platform's state) for a look afterwards.
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
top=$(cd "${2:?source dir}" && pwd)
. "$top/tests/support/user_world.sh"
world_check up
world_init userpath QV_USERPATH_KEEP
world_up
world_serve
world_proxy_config
ip netns exec $V ss-server -c "$work/ss-server.json" >"$work/ss-server.log" 2>&1 &
pids+=($!)
world_filterd

# What the machine looks like before qv: routes, filters and links (without counters).
snapshot() {
  { ip -n $H -4 route show table all; ip -n $H -6 route show table all; ip -n $H rule show
    ip netns exec $H nft list ruleset; ip -n $H -br link; } |
    grep -v 'linkdown' | sed 's/counter packets [0-9]* bytes [0-9]*/counter/' | sort
}
# The host's processes by command line; the Guardian is a service and stays after a down,
# and so does the service manager's watcher of it.
procs() {
  for p in $(ip netns pids $H); do
    [ "$p" = "$FILTERD_PID" ] && continue
    tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | grep -v ' guardian ' | grep -v '^qv-service-watcher ' ; echo
  done | grep -v '^$' | sort
}
before=$(snapshot)
procsBefore=$(procs)
# After a down the machine is as before (within a bound: the Core's last undo and exit).
# Routes the first argument names (a pattern) are left out of the comparison.
restored() {
  local except=${1:-^$} after="" want
  want=$(echo "$before" | grep -Ev "$except")
  for _ in $(seq 1 50); do after=$(snapshot | grep -Ev "$except"); [ "$after" = "$want" ] && break; sleep 0.2; done
  [ "$after" = "$want" ] || { diff <(echo "$want") <(echo "$after"); fail "the machine is not back to what it was"; }
  local procsAfter=""
  for _ in $(seq 1 50); do procsAfter=$(procs); [ "$procsAfter" = "$procsBefore" ] && break; sleep 0.2; done
  [ "$procsAfter" = "$procsBefore" ] || fail "processes left behind: $procsAfter"
}
page() { inH curl -s --max-time 20 http://page.qv.test/; }
corePid() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$cfgdir/state/core-process.json" 2>/dev/null
}

# The transport program is the demo's: a real shadowsocks connection to the VPS.
mkdir -p "$cfgdir"
printf 'singbox_bin: %s\nkillswitch: true\n' "$top/scripts/demo_transport.sh" > "$cfgdir/config.yaml"
link="ss://chacha20-ietf-poly1305:$secret@$VPS:8388"
inH "$qv" setup --target $WEB:80 "$link" >"$work/setup.log" 2>&1 || fail "qv setup"
grep -q 'service installed. Next: qv up' "$work/setup.log" || fail "qv setup did not install the service"

inH "$qv" up >"$work/up.log" 2>&1 || fail "qv up"
grep -q '✓ Guardian qv is now Protected' "$work/up.log" || fail "qv up did not report protected"
grep -q '^qv is on$' "$work/up.log" || fail "qv up printed no summary"
grep -q '  Status     Protected' "$work/up.log" || fail "the up summary is not Protected"

got=$(page)
[ "$got" = "hello through the qv tunnel" ] || fail "no page through the tunnel (got '$got')"
grep -q "^$VPS " "$work/web.log" || fail "the web server did not see the VPS"
grep -q "^$HOSTIP " "$work/web.log" && fail "the web server saw the host"
[ "$(count dns)" = 0 ] || fail "a DNS query went to the uplink's resolver beside the tunnel"

inH "$qv" status >"$work/status.log" 2>&1 || fail "qv status"
grep -q '^  Status  Protected$' "$work/status.log" || fail "qv status does not show Protected"
grep -q '^  Tunnel  ● healthy' "$work/status.log" || fail "qv status does not show a healthy tunnel"
inH "$qv" status --json >"$work/status.json" 2>"$work/status-json.log" || fail "qv status --json"
python3 - "$work/status.json" <<'PY' || fail "qv status --json"
import json, sys
j = json.load(open(sys.argv[1]))
assert j["protection_state"] == "protected", j["protection_state"]
assert j["display"] == "protected", j.get("display")
assert j["core_available"] is True and j["core_evidence"] == "local_status_socket", j
assert "transport_digest" not in j
PY

inH "$qv" down >"$work/down.log" 2>&1 || fail "qv down"
grep -q '✅ Protection is off' "$work/down.log" || fail "qv down did not report protection off"
# The Guardian stays (as a service it keeps running); the Core, its routes and filters go.
restored

# Again, and now the Core dies: until the Guardian has restarted it nothing the host sends
# may reach the web server or the uplink's resolver directly.
inH "$qv" up >"$work/up2.log" 2>&1 || fail "the second qv up"
core=$(corePid)
[ -n "$core" ] || fail "no Core process record"
# A program watching the Guardian meanwhile reads one JSON document a line throughout.
ip netns exec $H env QV_PLATFORM_ROOT="$root" "$qv" status --watch --json >"$work/watch.json" 2>"$work/watch.log" &
watcher=$!
pids+=($watcher)
# It must have seen the Core alive before the Core dies, or a quick restart leaves it one document.
for _ in $(seq 1 100); do [ -s "$work/watch.json" ] && break; sleep 0.1; done
[ -s "$work/watch.json" ] || fail "qv status --watch --json printed nothing"
resetCounts
kill -9 "$core"
restarted=""
for i in $(seq 1 300); do
  inH curl -s --max-time 1 -o /dev/null http://$WEB/
  inH bash -c "echo probe >/dev/udp/$DNS/53" 2>/dev/null
  now=$(corePid)
  if [ -n "$now" ] && [ "$now" != "$core" ] && [ $i -gt 5 ] &&
     inH "$qv" status --json 2>/dev/null | grep -q '"protection_state": *"protected"'; then
    restarted=$now
    break
  fi
  sleep 0.1
done
conn=$(count conn) dns=$(count dns)
[ "$conn" = 0 ] || fail "$conn connection attempt(s) reached the web server past the floor"
[ "$dns" = 0 ] || fail "$dns DNS quer(ies) reached the uplink's resolver past the floor"
[ -n "$restarted" ] || fail "the Guardian did not restart the Core"
got=$(page)
[ "$got" = "hello through the qv tunnel" ] || fail "no page through the restarted Core (got '$got')"
grep -q "^$HOSTIP " "$work/web.log" && fail "a request left the host outside the tunnel"

inH "$qv" down >"$work/down2.log" 2>&1 || fail "the second qv down"
grep -q '✅ Protection is off' "$work/down2.log" || fail "the second qv down did not report protection off"
for _ in $(seq 1 100); do tail -1 "$work/watch.json" | grep -q '"desired":"off"' && break; sleep 0.1; done
kill -TERM $watcher; wait $watcher
python3 - "$work/watch.json" <<'PY' || fail "qv status --watch --json"
import json, sys
seen = [json.loads(line) for line in open(sys.argv[1]) if line.strip()]
gens = [j["status_generation"] for j in seen]
# It followed the Guardian through the Core's death and restart and the down: newer
# generations only, the last one off.
assert len(gens) >= 2 and gens == sorted(set(gens)), gens
assert seen[-1]["desired"] == "off", seen[-1]["desired"]
PY
# The killed Core's routes around the tunnel (its server and the private ranges, through the
# network card's gateway) were recorded before it added them: the next Core took them over and
# its undo took them away with its own. Everything is as before.
restored
echo "PASS"
