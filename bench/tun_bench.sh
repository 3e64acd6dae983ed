#!/usr/bin/env bash
# The data plane through TUN -> engine -> SOCKS5 -> target, beside the same load over a plain
# veth pair: throughput of one and of 8 TCP streams, new connections per second (connect,
# one byte each way, close), and DNS queries per second answered by the engine's responder
# (beside the same responder on a plain UDP socket across the veth pair). Needs root; makes
# namespaces qvb-c (client, TUN, engine), qvb-p (SOCKS5 server) and qvb-t (target) and
# removes them at the end. DUR sets the seconds of each measurement (5); RELAY another
# build of tun_relay to measure (an older one, say) with this build's load.
# Last, a burst of 32768 SYNs from unheld addresses of the TUN's subnet: the answer latency
# of DNS queries (median, worst, lost) and one established stream's throughput during it.
#   bench/tun_bench.sh <build dir> [socks: dante|microsocks]
set -euo pipefail
build=${1:-build/default}
socks=${2:-dante}
relay=${RELAY:-$build/bench/tun_relay/tun_relay}
load=$build/bench/tun_load/tun_load
[ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
tmp=$(mktemp -d)
cleanup() {
  for p in $(cat "$tmp"/pids 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in qvb-c qvb-p qvb-t; do ip netns del $n 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
for n in qvb-c qvb-p qvb-t; do ip netns add $n; ip -n $n link set lo up; done
ip link add qvb-cp type veth peer name qvb-pc
ip link set qvb-cp netns qvb-c; ip link set qvb-pc netns qvb-p
ip link add qvb-pt type veth peer name qvb-tp
ip link set qvb-pt netns qvb-p; ip link set qvb-tp netns qvb-t
ip -n qvb-c addr add 10.2.0.2/24 dev qvb-cp; ip -n qvb-c link set qvb-cp up
ip -n qvb-p addr add 10.2.0.1/24 dev qvb-pc; ip -n qvb-p link set qvb-pc up
ip -n qvb-p addr add 10.1.0.1/24 dev qvb-pt; ip -n qvb-p link set qvb-pt up
ip -n qvb-t addr add 10.1.0.2/24 dev qvb-tp; ip -n qvb-t link set qvb-tp up
ip -n qvb-t route add default via 10.1.0.1

ip netns exec qvb-t sh -c 'iperf3 -s >/dev/null 2>&1 & echo $! >> '"$tmp"'/pids'
if [ "$socks" = dante ]; then
  cat > "$tmp/danted.conf" <<CONF
logoutput: /dev/null
internal: 10.2.0.1 port = 1080
external: 10.1.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
  ip netns exec qvb-p sh -c '/usr/sbin/danted -f '"$tmp"'/danted.conf -N 4 & echo $! >> '"$tmp"'/pids'
else
  ip netns exec qvb-p sh -c 'microsocks -i 10.2.0.1 -p 1080 & echo $! >> '"$tmp"'/pids'
fi
ip netns exec qvb-c sh -c "$relay qvbtun0 10.2.0.1:1080 1500 2>$tmp/relay.log & echo \$! >> $tmp/pids"
for i in $(seq 50); do ip -n qvb-c link show qvbtun0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n qvb-c addr add 10.9.0.1/24 dev qvbtun0
# Room for a whole SYN burst in the kernel's queue towards the engine, so that it reaches the engine.
ip -n qvb-c link set qvbtun0 txqueuelen 40000
ip -n qvb-c route add 10.1.0.0/24 dev qvbtun0
sleep 0.5

bps() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bits_per_second"])'; }
run() { ip netns exec "$1" iperf3 -c 10.1.0.2 -t "${DUR:-5}" -P "$2" -J | bps; }
# Baseline: the proxy's namespace straight to the target over veth.
base1=$(run qvb-p 1); tun1=$(run qvb-c 1)
base8=$(run qvb-p 8); tun8=$(run qvb-c 8)

ip netns exec qvb-t sh -c "$load serve 10.1.0.2 7000 & echo \$! >> $tmp/pids"
ip netns exec qvb-p sh -c "$load dnsserve 10.2.0.1:5353 & echo \$! >> $tmp/pids"
sleep 0.3
connb=$(ip netns exec qvb-p "$load" connrate 10.1.0.2 7000 "${DUR:-5}" 16)
connt=$(ip netns exec qvb-c "$load" connrate 10.1.0.2 7000 "${DUR:-5}" 16)
dnsb=$(ip netns exec qvb-c "$load" dnsrate 10.2.0.1 5353 "${DUR:-5}" 16)
dnst=$(ip netns exec qvb-c "$load" dnsrate 10.1.0.2 53 "${DUR:-5}" 16)
# The flood: a stream runs 8 s; after 2 s the SYNs go out while DNS latency is measured.
ip netns exec qvb-c iperf3 -c 10.1.0.2 -t 8 -i 1 -J > "$tmp/flood.json" &
fl_iperf=$!
sleep 2
ip netns exec qvb-c "$load" dnslat 10.1.0.2 53 4 > "$tmp/lat" &
fl_lat=$!
ip netns exec qvb-c "$load" synflood 10.1.0.77 443 32768
wait $fl_lat
wait $fl_iperf || true
read -r latmed latmax latlost < "$tmp/lat"
floodbps=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); iv=d["intervals"][2:6]; print(sorted(i["sum"]["bits_per_second"] for i in iv)[len(iv)//2] if iv else 0)' "$tmp/flood.json")

python3 - "$base1" "$tun1" "$base8" "$tun8" "$connb" "$connt" "$dnsb" "$dnst" "$socks" "$latmed" "$latmax" "$latlost" "$floodbps" <<'PY'
import sys
b1,t1,b8,t8,cb,ct,db,dt=map(float,sys.argv[1:9])
lm,lx,ll,fb=map(float,sys.argv[10:14])
print(f"socks5 server: {sys.argv[9]}, MTU 1500")
print(f"1 stream : tun {t1/1e9:6.2f} Gbit/s  veth {b1/1e9:6.2f} Gbit/s  ratio {t1/b1:.2f}")
print(f"8 streams: tun {t8/1e9:6.2f} Gbit/s  veth {b8/1e9:6.2f} Gbit/s  ratio {t8/b8:.2f}")
print(f"new conns: tun {ct:8.0f} /s    veth {cb:8.0f} /s    ratio {ct/cb:.2f}")
print(f"dns      : tun {dt:8.0f} q/s   socket {db:8.0f} q/s   ratio {dt/db:.2f}")
print(f"syn flood: dns median {lm:.1f} ms, worst {lx:.1f} ms, lost {ll:.0f}; stream {fb/1e9:.2f} Gbit/s = {fb/t1:.2f} of undisturbed")
PY
