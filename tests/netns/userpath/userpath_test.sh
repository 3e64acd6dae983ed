#!/usr/bin/env bash
# The user's road end to end, in namespaces of its own with the enforcing platform: a host
# (the machine qv protects), an uplink with a DNS server and the target web server, and a
# VPS with the proxy server. On the host: qv setup <link>, qv up until protected, a page
# through the tunnel (the web server sees the VPS, never the host), qv status and
# qv status --json, the Core killed with SIGKILL while nothing leaks past the floor, then
# qv down, after which routes, filters and processes are what they were before.
#   userpath_test.sh <build dir> <source dir>
# Prints SKIPPED and exits 77 when it cannot run here.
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
WEB=203.0.113.10 VPS=198.51.100.20 DNS=203.0.113.53 HOSTIP=192.168.77.2
work=$(mktemp -d /tmp/qvuserpath.XXXXXX)
pids=()
fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log; do echo "--- $f"; tail -20 "$f"; done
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
  rm -rf "$work"
}
trap teardown EXIT
inH() { ip netns exec $H env QV_PLATFORM_ROOT="$root" QV_PLATFORM_ENFORCE=1 \
  QV_PLATFORM_RESOLV_CONF=/etc/netns/$H/resolv.conf "$@"; }

for n in $H $U $V; do ip netns add $n && ip -n $n link set lo up || fail "namespace $n"; done
ip -n $H link add Ethernet type veth peer name lan netns $U
ip -n $V link add eth0 type veth peer name wan netns $U
ip -n $H addr add $HOSTIP/24 dev Ethernet && ip -n $H link set Ethernet up
ip -n $H route add default via 192.168.77.1
ip -n $U addr add 192.168.77.1/24 dev lan && ip -n $U link set lan up
ip -n $U addr add 198.51.100.1/24 dev wan && ip -n $U link set wan up
ip -n $U addr add $WEB/32 dev lo && ip -n $U addr add $DNS/32 dev lo
ip netns exec $U sysctl -qw net.ipv4.ip_forward=1
ip -n $V addr add $VPS/24 dev eth0 && ip -n $V link set eth0 up
ip -n $V route add default via 198.51.100.1
for n in $H $V; do mkdir -p /etc/netns/$n && echo "nameserver $DNS" > /etc/netns/$n/resolv.conf; done

mkdir -p "$work/www"
echo "hello through the qv tunnel" > "$work/www/index.html"
ip netns exec $U dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=$DNS --bind-interfaces \
  --address=/page.qv.test/$WEB --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" &
pids+=($!)
ip netns exec $U python3 -m http.server 80 --bind $WEB --directory "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)
secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
(umask 077; printf '{"server":"%s","server_port":8388,"method":"chacha20-ietf-poly1305","password":"%s","mode":"tcp_and_udp"}\n' \
  $VPS "$secret" > "$work/ss-server.json")
ip netns exec $V ss-server -c "$work/ss-server.json" >"$work/ss-server.log" 2>&1 &
pids+=($!)

root=$work/machine
mkdir -p "$root"
coproc FILTERD { exec ip netns exec $H env QV_PLATFORM_ROOT="$root" QV_PLATFORM_ENFORCE=1 "$filterd" 2>"$work/filterd.log"; }
pids+=($FILTERD_PID)
read -r -t 10 ready <&"${FILTERD[0]}"
[ "${ready:-}" = ready ] || fail "the filter daemon did not start"

# What the machine looks like before qv: routes, filters and the host's processes.
snapshot() {
  { ip -n $H -4 route show table all; ip -n $H -6 route show table all; ip -n $H rule show
    ip netns exec $H nft list ruleset; ip -n $H -br link; } | grep -v 'linkdown' | sort
}
# The host's processes by command line; the Guardian is a service and stays after a down.
procs() {
  for p in $(ip netns pids $H); do
    [ "$p" = "$FILTERD_PID" ] && continue
    tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | grep -v ' guardian ' ; echo
  done | grep -v '^$' | sort
}
before=$(snapshot)
procsBefore=$(procs)

# The transport program is the demo's: a real shadowsocks connection to the VPS.
cfgdir=$root/C/ProgramData/qv
mkdir -p "$cfgdir"
printf 'singbox_bin: %s\nkillswitch: true\n' "$top/scripts/demo_transport.sh" > "$cfgdir/config.yaml"
link="ss://chacha20-ietf-poly1305:$secret@$VPS:8388"
inH "$qv" setup --target $WEB:80 "$link" >"$work/setup.log" 2>&1 || fail "qv setup"

inH "$qv" up >"$work/up.log" 2>&1 || fail "qv up"
grep -q '✓ Guardian qv is now Protected' "$work/up.log" || fail "qv up did not report protected"
grep -q '^qv is on$' "$work/up.log" || fail "qv up printed no summary"
grep -q '  Status     Protected' "$work/up.log" || fail "the up summary is not Protected"

page=$(inH curl -s --max-time 20 http://page.qv.test/)
[ "$page" = "hello through the qv tunnel" ] || fail "no page through the tunnel (got '$page')"
grep -q "^$VPS " "$work/web.log" || fail "the web server did not see the VPS"

inH "$qv" status >"$work/status.log" 2>&1 || fail "qv status"
grep -q '^  Status  Protected$' "$work/status.log" || fail "qv status does not show Protected"
inH "$qv" status --json >"$work/status.json" 2>"$work/status-json.log" || fail "qv status --json"
python3 - "$work/status.json" <<'PY' || fail "qv status --json"
import json, sys
j = json.load(open(sys.argv[1]))
assert j["protection_state"] == "protected", j["protection_state"]
assert j["display"] == "protected", j.get("display")
assert j["core_available"] is True and j["core_evidence"] == "local_status_socket"
assert "transport_digest" not in j
PY

# The Core dies: until it is back, nothing the host sends may reach the web server directly.
core=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$root/C/ProgramData/qv/state/core-process.json")
[ -n "$core" ] || fail "no Core process record"
kill -9 "$core"
for _ in $(seq 1 20); do inH curl -s --max-time 1 -o /dev/null http://$WEB/ ; done
grep -q "^$HOSTIP " "$work/web.log" && fail "a request left the host outside the tunnel"

inH "$qv" down >"$work/down.log" 2>&1 || fail "qv down"
grep -q '✅ Protection is off' "$work/down.log" || fail "qv down did not report protection off"
# The Guardian stays (as a service it keeps running); the Core, its routes and filters go.
after=""
for _ in $(seq 1 50); do after=$(snapshot); [ "$after" = "$before" ] && break; sleep 0.2; done
[ "$after" = "$before" ] || { diff <(echo "$before") <(echo "$after"); fail "the machine is not back to what it was"; }
procsAfter=""
for _ in $(seq 1 50); do procsAfter=$(procs); [ "$procsAfter" = "$procsBefore" ] && break; sleep 0.2; done
[ "$procsAfter" = "$procsBefore" ] || fail "processes left behind: $procsAfter"
echo "PASS"
