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
# Prints SKIPPED and exits 77 when it cannot run here. QV_USERPATH_KEEP=1 keeps the
# work directory (logs, the platform's state) for a look afterwards.
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
top=$(cd "${2:?source dir}" && pwd)
qv=$build/qv
filterd=$build/src/platform/filterd/qv_filterd

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" = 0 ] || skip "needs root"
for p in ss-server ss-local dnsmasq python3 curl nft; do command -v $p >/dev/null || skip "$p is not installed"; done
for f in "$qv" "$filterd"; do [ -x "$f" ] || skip "$f is not built"; done
probe=qvupprobe$$
ip netns add $probe 2>/dev/null || skip "network namespaces unavailable"
ip netns del $probe

H=qvuph$$ U=qvupu$$ V=qvupv$$
WEB=203.0.113.10 VPS=198.51.100.20 DNS=203.0.113.53 HOSTIP=192.168.77.2 PROBE=1.1.1.1
work=$(mktemp -d /tmp/qvuserpath.XXXXXX)
root=$work/machine
cfgdir=$root/C/ProgramData/qv
pids=()
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$cfgdir"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -30 "$f"; }; done
  exit 1
}
teardown() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in $H $U $V; do
    for p in $(ip netns pids $n 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del $n 2>/dev/null
    rm -rf /etc/netns/$n
  done
  if [ -n "${QV_USERPATH_KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap teardown EXIT
inH() { ip netns exec $H env QV_PLATFORM_ROOT="$root" QV_PLATFORM_ENFORCE=1 \
  QV_PLATFORM_RESOLV_CONF=/etc/netns/$H/resolv.conf "$@"; }

for n in $H $U $V; do ip netns add $n && ip -n $n link set lo up || fail "namespace $n"; done
# No duplicate-address wait: the host's link-local address is there before the first look.
ip netns exec $H sysctl -qw net.ipv6.conf.default.accept_dad=0
ip -n $H link add Ethernet type veth peer name lan netns $U
ip -n $V link add eth0 type veth peer name wan netns $U
ip -n $H addr add $HOSTIP/24 dev Ethernet && ip -n $H link set Ethernet up
ip -n $H route add default via 192.168.77.1
ip -n $U addr add 192.168.77.1/24 dev lan && ip -n $U link set lan up
ip -n $U addr add 198.51.100.1/24 dev wan && ip -n $U link set wan up
ip -n $U addr add $WEB/32 dev lo && ip -n $U addr add $DNS/32 dev lo
# The tunnel's health probe target, as the Guardian's Core uses it, lives in the uplink too.
ip -n $U addr add $PROBE/32 dev lo
ip netns exec $U sysctl -qw net.ipv4.ip_forward=1
ip -n $V addr add $VPS/24 dev eth0 && ip -n $V link set eth0 up
ip -n $V route add default via 198.51.100.1
for n in $H $V; do mkdir -p /etc/netns/$n && echo "nameserver $DNS" > /etc/netns/$n/resolv.conf; done
# The uplink counts what the host sends it directly: connection attempts to the web server
# and DNS queries to its resolver (through the tunnel both come from the VPS instead).
ip netns exec $U nft -f - <<NFT || fail "the uplink's counters"
table inet count {
  counter conn {}
  counter dns {}
  chain arrive {
    type filter hook prerouting priority -300; policy accept;
    iifname "lan" ip daddr $WEB tcp dport 80 tcp flags & (syn | ack) == syn counter name conn
    iifname "lan" ip daddr $DNS udp dport 53 counter name dns
  }
}
NFT
count() { ip netns exec $U nft list counter inet count $1 | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }

mkdir -p "$work/www"
echo "hello through the qv tunnel" > "$work/www/index.html"
ip netns exec $U dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=$DNS --bind-interfaces \
  --address=/page.qv.test/$WEB --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" &
pids+=($!)
ip netns exec $U python3 -m http.server 80 --bind $WEB --directory "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)
ip netns exec $U python3 "$top/scripts/demo_probe_target.py" $PROBE 443 >"$work/probe.log" 2>&1 &
pids+=($!)
secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
(umask 077; printf '{"server":"%s","server_port":8388,"method":"chacha20-ietf-poly1305","password":"%s","mode":"tcp_and_udp"}\n' \
  $VPS "$secret" > "$work/ss-server.json")
ip netns exec $V ss-server -c "$work/ss-server.json" >"$work/ss-server.log" 2>&1 &
pids+=($!)

mkdir -p "$root"
coproc FILTERD { exec ip netns exec $H env QV_PLATFORM_ROOT="$root" QV_PLATFORM_ENFORCE=1 "$filterd" 2>"$work/filterd.log"; }
pids+=($FILTERD_PID)
read -r -t 10 ready <&"${FILTERD[0]}"
[ "${ready:-}" = ready ] || fail "the filter daemon did not start"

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
ip netns exec $U nft reset counters table inet count >/dev/null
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
