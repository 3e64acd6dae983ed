# The world of the scripted end-to-end runs through the real binary, sourced by them: a host
# $H (the machine qv protects, its platform root $root under the work folder $work), an uplink
# $U with a DNS server ($DNS), the target web server ($WEB) and the tunnel's health probe
# target ($PROBE), and a VPS $V ($VPS) for the proxy server. The uplink counts what the host
# sends it directly: connection attempts to the web server (count conn) and DNS queries to its
# resolver (count dns); through the tunnel both come from the VPS instead.
#
# The script sets build and top (the build and source folders) first, then:
#   world_check TAG       SKIPPED (exit 77) when not root, a failure as root, unless this can run
#                         here; names H, U, V with TAG
#   world_init TAG KEEP   the work folder /tmp/qv<TAG>.XXXXXX, fail and the teardown on exit;
#                         with $KEEP set the folder stays for a look afterwards. A function
#                         world_cleanup, when the script defines one, runs in the teardown.
#   world_up              the namespaces, their links and addresses, and the counters
#   world_serve ARGS...   dnsmasq (ARGS added to its command line), the web and probe servers
#   world_proxy_config    the proxy server's configuration and its $secret
#   world_filterd         the enforcing platform's filter daemon on the host
#   world_release         stops the servers and removes the namespaces (part of the teardown)
# and then inH runs a command on the host, under the platform. world_up, world_serve,
# world_proxy_config and world_filterd need only H, U, V, the addresses, work, root and pids,
# so a script with checks and a teardown of its own (a benchmark) may call them alone.

# Only a run that is not root skips: as root, on a machine the bootstrap has set up, every rig
# must stand, so one that cannot is a failure that says why.
skip() {
  if [ "$(id -u)" = 0 ]; then echo "the test's rig could not start: $*"; exit 1; fi
  echo "SKIPPED: $*"
  exit 77
}

world_check() {
  qv=$build/qv
  filterd=$build/src/platform/filterd/qv_filterd
  [ "$(id -u)" = 0 ] || skip "needs root"
  for p in ss-server ss-local dnsmasq python3 curl nft; do command -v $p >/dev/null || skip "$p is not installed"; done
  for f in "$qv" "$filterd"; do [ -x "$f" ] || skip "$f is not built"; done
  local probe=qv${1}probe$$
  ip netns add $probe 2>/dev/null || skip "network namespaces unavailable"
  ip netns del $probe
  H=qv${1}h$$ U=qv${1}u$$ V=qv${1}v$$
  WEB=203.0.113.10 VPS=198.51.100.20 DNS=203.0.113.53 HOSTIP=192.168.77.2 PROBE=1.1.1.1
}

world_init() {
  work=$(mktemp -d /tmp/qv$1.XXXXXX)
  root=$work/machine
  cfgdir=$root/C/ProgramData/qv
  world_keep=$2
  pids=()
  trap world_teardown EXIT
}

fail() {
  echo "FAIL: $*"
  for f in "$work"/*.log "$cfgdir"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -30 "$f"; }; done
  exit 1
}

# The servers started and the namespaces with whatever still runs in them; a script with a
# teardown of its own calls it there.
world_release() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  for n in $H $U $V; do
    for p in $(ip netns pids $n 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
    ip netns del $n 2>/dev/null
    rm -rf /etc/netns/$n
  done
}

world_teardown() {
  world_release
  declare -F world_cleanup >/dev/null && world_cleanup
  if [ -n "${!world_keep:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}

inH() { ip netns exec $H env QV_PLATFORM_ROOT="$root" QV_PLATFORM_ENFORCE=1 \
  QV_PLATFORM_RESOLV_CONF=/etc/netns/$H/resolv.conf "$@"; }

world_up() {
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
  ip -n $U addr add $PROBE/32 dev lo
  ip netns exec $U sysctl -qw net.ipv4.ip_forward=1
  ip -n $V addr add $VPS/24 dev eth0 && ip -n $V link set eth0 up
  ip -n $V route add default via 198.51.100.1
  for n in $H $V; do mkdir -p /etc/netns/$n && echo "nameserver $DNS" > /etc/netns/$n/resolv.conf; done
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
}
count() { ip netns exec $U nft list counter inet count $1 | sed -n 's/.*packets \([0-9]*\).*/\1/p'; }
resetCounts() { ip netns exec $U nft reset counters table inet count >/dev/null; }

world_serve() {
  mkdir -p "$work/www"
  echo "hello through the qv tunnel" > "$work/www/index.html"
  ip netns exec $U dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=$DNS --bind-interfaces \
    --address=/page.qv.test/$WEB "$@" --pid-file="$work/dnsmasq.pid" 2>"$work/dnsmasq.log" &
  pids+=($!)
  ip netns exec $U python3 -m http.server 80 --bind $WEB --directory "$work/www" >"$work/web.log" 2>&1 &
  pids+=($!)
  ip netns exec $U python3 "$top/scripts/demo_probe_target.py" $PROBE 443 >"$work/probe.log" 2>&1 &
  pids+=($!)
}

# The proxy server's configuration in $work/ss-server.json, with a fresh $secret.
world_proxy_config() {
  secret=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
  (umask 077; printf '{"server":"%s","server_port":8388,"method":"chacha20-ietf-poly1305","password":"%s","mode":"tcp_and_udp"}\n' \
    $VPS "$secret" > "$work/ss-server.json")
}

world_filterd() {
  mkdir -p "$root"
  coproc FILTERD { exec ip netns exec $H env QV_PLATFORM_ROOT="$root" QV_PLATFORM_ENFORCE=1 "$filterd" 2>"$work/filterd.log"; }
  pids+=($FILTERD_PID)
  read -r -t 10 ready <&"${FILTERD[0]}"
  [ "${ready:-}" = ready ] || fail "the filter daemon did not start"
}
