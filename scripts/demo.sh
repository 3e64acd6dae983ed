#!/usr/bin/env bash
# The main job on this machine, with the enforcing stand-in platform: three network
# namespaces — a host that qv protects, an uplink with a DNS server and the target web
# server, and a VPS with the proxy server (shadowsocks) — then the user's road on the
# host: qv setup <link>, qv up (the Guardian service and its Core), a page fetched through
# the tunnel, qv status, qv down, and everything torn down again. As root, after a build:
#   scripts/demo.sh [build dir]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" && pwd)
qv=$build/qv
filterd=$build/src/platform/filterd/qv_filterd
sc=$build/src/platform/scm/qv_sc
[ "$(id -u)" = 0 ] || { echo "demo: run it as root (it makes network namespaces)"; exit 1; }
for f in "$qv" "$filterd" "$sc"; do [ -x "$f" ] || { echo "demo: $f is missing; build first (cmake --build --preset default)"; exit 1; }; done
for p in ss-server ss-local dnsmasq python3 curl; do
  command -v $p >/dev/null || { echo "demo: $p is missing; run scripts/bootstrap.sh"; exit 1; }
done

H=qvdemo-host U=qvdemo-up V=qvdemo-vps
WEB=203.0.113.10 VPS=198.51.100.20 DNS=203.0.113.53 PROBE=1.1.1.1
work=$(mktemp -d /tmp/qvdemo.XXXXXX)
pids=()
teardown() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in $H $U $V; do
    # Whatever is still inside a namespace goes with it.
    for p in $(ip netns pids $n 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del $n 2>/dev/null
    rm -rf /etc/netns/$n
  done
  rm -rf "$work"
}
trap teardown EXIT
step() { echo "demo: $*"; }

step "namespaces $H, $U and $V"
for n in $H $U $V; do ip netns add $n && ip -n $n link set lo up || exit 1; done
ip -n $H link add Ethernet type veth peer name lan netns $U
ip -n $V link add eth0 type veth peer name wan netns $U
ip -n $H addr add 192.168.77.2/24 dev Ethernet && ip -n $H link set Ethernet up
ip -n $H route add default via 192.168.77.1
ip -n $U addr add 192.168.77.1/24 dev lan && ip -n $U link set lan up
ip -n $U addr add 198.51.100.1/24 dev wan && ip -n $U link set wan up
ip -n $U addr add $WEB/32 dev lo && ip -n $U addr add $DNS/32 dev lo
# The tunnel's health probe target (the Core asks it for a byte through the tunnel).
ip -n $U addr add $PROBE/32 dev lo
ip netns exec $U sysctl -qw net.ipv4.ip_forward=1
ip -n $V addr add $VPS/24 dev eth0 && ip -n $V link set eth0 up
ip -n $V route add default via 198.51.100.1
for n in $H $V; do mkdir -p /etc/netns/$n && echo "nameserver $DNS" > /etc/netns/$n/resolv.conf; done

step "uplink: DNS server ($DNS), web server ($WEB) and the tunnel's probe target ($PROBE:443)"
mkdir -p "$work/www"
echo "hello from the target web server, fetched through the qv tunnel" > "$work/www/index.html"
ip netns exec $U dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=$DNS \
  --bind-interfaces --address=/page.qv.test/$WEB --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" &
pids+=($!)
ip netns exec $U python3 -m http.server 80 --bind $WEB --directory "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)
ip netns exec $U python3 "$top/scripts/demo_probe_target.py" $PROBE 443 >"$work/probe.log" 2>&1 &
pids+=($!)

step "VPS: shadowsocks server on $VPS:8388"
secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
(umask 077; printf '{"server":"%s","server_port":8388,"method":"chacha20-ietf-poly1305","password":"%s","mode":"tcp_and_udp"}\n' \
  $VPS "$secret" > "$work/ss-server.json")
ip netns exec $V ss-server -c "$work/ss-server.json" >"$work/ss-server.log" 2>&1 &
pids+=($!)

step "host: the enforcing platform (filter daemon; routes and filters reach the kernel)"
export QV_PLATFORM_ROOT=$work/machine QV_PLATFORM_ENFORCE=1 QV_PLATFORM_RESOLV_CONF=/etc/netns/$H/resolv.conf
mkdir -p "$QV_PLATFORM_ROOT"
coproc FILTERD { exec ip netns exec $H "$filterd" 2>"$work/filterd.log"; }
pids+=($FILTERD_PID)
read -r -t 10 ready <&"${FILTERD[0]}"
[ "${ready:-}" = ready ] || { echo "demo: the filter daemon did not start: $(cat "$work/filterd.log")"; exit 1; }

# The transport program is a stand-in that runs ss-local: a real shadowsocks connection.
cfgdir=$QV_PLATFORM_ROOT/C/ProgramData/qv
mkdir -p "$cfgdir"
printf 'singbox_bin: %s\nkillswitch: true\n' "$top/scripts/demo_transport.sh" > "$cfgdir/config.yaml"
inH() { ip netns exec $H "$@"; }
show() { sed 's/^/  | /' "$1"; }
guardlog=$cfgdir/qv-guard.err.log
trouble() {
  echo "demo: $*"
  for f in "$guardlog" "$cfgdir/qv.log"; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
  exit 1
}

step "host: qv setup <ss link to the VPS>"
inH "$qv" setup --target $WEB:80 "ss://chacha20-ietf-poly1305:$secret@$VPS:8388" >"$work/setup.log" 2>&1 ||
  { show "$work/setup.log"; trouble "qv setup failed"; }
show "$work/setup.log"

step "host: qv up (the Guardian service starts the Core)"
inH "$qv" up >"$work/up.log" 2>&1 || { show "$work/up.log"; trouble "qv up failed"; }
show "$work/up.log"

step "host: curl http://page.qv.test/ (through the tunnel)"
page=$(inH curl -s --max-time 20 http://page.qv.test/)
echo "$page"
seen=$(grep -c "^$VPS " "$work/web.log" || true)
step "the web server saw the request from the VPS ($VPS): $seen time(s)"
[ -n "$page" ] && [ "$seen" -gt 0 ] || trouble "no page through the tunnel"

step "host: qv status"
inH "$qv" status 2>&1 | sed 's/^/  | /'

step "host: qv down"
inH "$qv" down >"$work/down.log" 2>&1 || { show "$work/down.log"; trouble "qv down failed"; }
show "$work/down.log"

step "host: stopping the Guardian service (qv_sc stop qv, as sc stop qv would)"
inH "$sc" stop qv 2>&1 | sed 's/^/  | /'

step "tearing down"
exit 0
