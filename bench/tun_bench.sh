#!/usr/bin/env bash
# The data plane side by side, in one run: TUN -> engine (bench/tun_relay) -> SOCKS5 -> target,
# the same through the peer relay (hev-socks5-tunnel, ../shared/peers), the SOCKS5 server
# driven directly with no TUN (proxychains4 around the load: the rig's limit for this path; its UDP
# relay by the load's own associations),
# and the plain veth path. In ROUNDS alternating rounds (3) it measures one and 8 TCP
# streams, one stream from the target to the host, new connections per second (connect, one byte each way, close), UDP datagrams per
# second (64 and 1200 bytes, echoed), and DNS queries per second of the engine's fake-IP
# responder beside dnsmasq answering from a hosts file over veth (16 closed-loop workers, and
# dnsperf with 200 outstanding); then once: memory per idle TCP connection (1,000 and 4,000
# held open, and 10,000 by the engine alone: the peer is built for at most 4,096) of the engine
# and the peer with their RSS before and after, the same for connections whose host never
# speaks (1,000 and 4,000 held from their start with no first byte either way, as a
# server-speaks-first protocol's client waits for the greeting), a stream just before and while 10,000 are
# held, and a burst of 32,768 SYNs from unheld addresses of the TUN's subnet (DNS answer
# latency and a stream's throughput during it). Prints medians with their range and
# the ratios engine/peer and engine/limit, with the machine's load.
#
# Needs root; makes namespaces qvb-c (engine), qvb-h (peer), qvb-p (SOCKS5 server, dnsmasq)
# and qvb-t (target), each name followed by the script's pid, and removes them at the end.
# DUR sets the seconds of each measurement (5), ROUNDS the rounds, RELAY another build of tun_relay, PEER the peer's binary (without a
# peer, or with NOPEER=1, its columns stay empty), BASE an older build of tun_relay to run beside this one in the
# same rounds (namespace qvb-b; its figures and the ratios new/old print last), ONLY the
# measures to run (say "stream1 stream8 conns dns"; all by default), NOMEM=1 skips the
# memory and flood measures, MEM those of them to run ("idle silent flood" by default), SMAPS a directory that keeps each relay's /proc/<pid>/smaps at
# each point of the memory measure (which mappings hold its RSS), WRAP a command the engine runs under (a profiler, say),
# CLOSEPERF a file for a profile of the engine (perf record -g) while 10,000 held connections close.
#   bench/tun_bench.sh <build dir> [socks: dante|microsocks]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/default}
socks=${2:-dante}
relay=${RELAY:-$build/bench/tun_relay/tun_relay}
load=$build/bench/tun_load/tun_load
if [ -z "${PEER:-}" ]; then
  for p in "$top/../shared/peers/hev-socks5-tunnel" "$top/../../shared/peers/hev-socks5-tunnel"; do
    [ -x "$p" ] && PEER=$p && break
  done
fi
peer=${PEER:-}
[ -z "${NOPEER:-}" ] || peer=  # NOPEER=1: the engine (and BASE) alone
base=${BASE:-}
only=${ONLY:-}
want() { [ -z "$only" ] || [[ " $only " == *" $1 "* ]]; }
dur=${DUR:-5}
rounds=${ROUNDS:-3}
[ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
# One run at a time on the machine (a second waits): two at once would measure each other. The
# processes it starts do not inherit the lock: one left behind must not hold up every later run.
exec 9>/run/qv_tun_bench.lock
flock 9
sfx=$$
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
tmp=$(mktemp -d)
res=$tmp/results
: > "$res"
cleanup() {
  for p in $(cat "$tmp"/pids 2>/dev/null); do kill "$p" 2>/dev/null || true; done
  sleep 0.3
  for n in qvb-c${sfx} qvb-h${sfx} qvb-p${sfx} qvb-t${sfx} qvb-b${sfx}; do ip netns del $n 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
bg() {  # bg <netns> <command...>: starts it in the background, prints its pid
  ip netns exec "$1" sh -c 'exec "$@" >/dev/null 2>&1' _ "${@:2}" 9>&- &
  echo $! >> "$tmp/pids"
  echo $!
}
note() { echo "$1 $2 $3" >> "$res"; }  # note <measure> <who> <value>

# Each namespace dials tens of thousands of short connections a minute: with the kernel's
# defaults its ephemeral ports fill with TIME-WAIT (28,232 seen), and every later connect()
# searches for a free port, billed to whichever relay dials from that namespace. Every
# namespace gets the same wider range and TIME-WAIT reuse, so the rig is the same for all.
tune() {
  ip netns exec "$1" sysctl -qw net.ipv4.ip_local_port_range="1024 65535" net.ipv4.tcp_tw_reuse=1
}
for n in qvb-c${sfx} qvb-h${sfx} qvb-p${sfx} qvb-t${sfx}; do ip netns add $n; ip -n $n link set lo up; tune $n; done
ip link add qvb-cp${sfx} type veth peer name qvb-pc${sfx}
ip link set qvb-cp${sfx} netns qvb-c${sfx}; ip link set qvb-pc${sfx} netns qvb-p${sfx}
ip link add qvb-hp${sfx} type veth peer name qvb-ph${sfx}
ip link set qvb-hp${sfx} netns qvb-h${sfx}; ip link set qvb-ph${sfx} netns qvb-p${sfx}
ip link add qvb-pt${sfx} type veth peer name qvb-tp${sfx}
ip link set qvb-pt${sfx} netns qvb-p${sfx}; ip link set qvb-tp${sfx} netns qvb-t${sfx}
ip -n qvb-c${sfx} addr add 10.2.0.2/24 dev qvb-cp${sfx}; ip -n qvb-c${sfx} link set qvb-cp${sfx} up
ip -n qvb-p${sfx} addr add 10.2.0.1/24 dev qvb-pc${sfx}; ip -n qvb-p${sfx} link set qvb-pc${sfx} up
ip -n qvb-h${sfx} addr add 10.3.0.2/24 dev qvb-hp${sfx}; ip -n qvb-h${sfx} link set qvb-hp${sfx} up
ip -n qvb-p${sfx} addr add 10.3.0.1/24 dev qvb-ph${sfx}; ip -n qvb-p${sfx} link set qvb-ph${sfx} up
ip -n qvb-p${sfx} addr add 10.1.0.1/24 dev qvb-pt${sfx}; ip -n qvb-p${sfx} link set qvb-pt${sfx} up
ip -n qvb-t${sfx} addr add 10.1.0.2/24 dev qvb-tp${sfx}; ip -n qvb-t${sfx} link set qvb-tp${sfx} up
ip -n qvb-t${sfx} route add default via 10.1.0.1
if [ -n "$base" ]; then
  ip netns add qvb-b${sfx}; ip -n qvb-b${sfx} link set lo up; tune qvb-b${sfx}
  ip link add qvb-bp${sfx} type veth peer name qvb-pb${sfx}
  ip link set qvb-bp${sfx} netns qvb-b${sfx}; ip link set qvb-pb${sfx} netns qvb-p${sfx}
  ip -n qvb-b${sfx} addr add 10.4.0.2/24 dev qvb-bp${sfx}; ip -n qvb-b${sfx} link set qvb-bp${sfx} up
  ip -n qvb-p${sfx} addr add 10.4.0.1/24 dev qvb-pb${sfx}; ip -n qvb-p${sfx} link set qvb-pb${sfx} up
fi

# Servers: iperf3, the connection and UDP echo servers, the holding server, and dnsmasq
# answering every name the DNS load asks from a hosts file.
bg qvb-t${sfx} iperf3 -s >/dev/null
bg qvb-t${sfx} "$load" serve 10.1.0.2 7000 >/dev/null
bg qvb-t${sfx} "$load" udpserve 10.1.0.2 7001 >/dev/null
bg qvb-t${sfx} "$load" holdserve 10.1.0.2 7002 >/dev/null
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
with open(d + "/hosts", "w") as h, open(d + "/queries", "w") as q:
    for w in range(16):
        for i in range(1000):
            name = f"n{i}.w{w}.bench.test"
            h.write(f"10.{w}.{i // 256}.{i % 256} {name}\n")
            q.write(f"{name} A\n")
PY
bg qvb-p${sfx} dnsmasq -k --no-resolv --no-hosts --addn-hosts="$tmp/hosts" --listen-address=10.2.0.1 \
  --bind-interfaces --port=53 --cache-size=20000 --log-facility=/dev/null >/dev/null
if [ "$socks" = dante ]; then
  cat > "$tmp/danted.conf" <<CONF
logoutput: /dev/null
internal: 10.2.0.1 port = 1080
internal: 10.3.0.1 port = 1080
$([ -n "$base" ] && echo "internal: 10.4.0.1 port = 1080" || true)
external: 10.1.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
CONF
  bg qvb-p${sfx} /usr/sbin/danted -f "$tmp/danted.conf" -N 4 >/dev/null
else
  bg qvb-p${sfx} microsocks -i 0.0.0.0 -p 1080 >/dev/null
fi
cat > "$tmp/proxychains.conf" <<CONF
strict_chain
quiet_mode
tcp_read_time_out 15000
tcp_connect_time_out 8000
[ProxyList]
socks5 10.2.0.1 1080
CONF

ip netns exec qvb-c${sfx} sh -c "exec ${WRAP:-} $relay qvbtun0 10.2.0.1:1080 1500 2>$tmp/relay.log & echo \$! > $tmp/relay.pid" 9>&-
cat "$tmp/relay.pid" >> "$tmp/pids"
for i in $(seq 50); do ip -n qvb-c${sfx} link show qvbtun0 >/dev/null 2>&1 && break; sleep 0.1; done
ip -n qvb-c${sfx} addr add 10.9.0.1/24 dev qvbtun0
# Room for a whole SYN burst in the kernel's queue towards the engine, so that it reaches the engine;
# newer kernels take at most 32767 for a TUN device.
txq() { ip -n "$1" link set "$2" txqueuelen 40000 2>/dev/null || ip -n "$1" link set "$2" txqueuelen 32767; }
txq qvb-c${sfx} qvbtun0
ip -n qvb-c${sfx} route add 10.1.0.0/24 dev qvbtun0
if [ -n "$base" ]; then
  ip netns exec qvb-b${sfx} sh -c "$base qvbtun1 10.4.0.1:1080 1500 2>$tmp/base.log & echo \$! > $tmp/base.pid" 9>&-
  cat "$tmp/base.pid" >> "$tmp/pids"
  for i in $(seq 50); do ip -n qvb-b${sfx} link show qvbtun1 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n qvb-b${sfx} addr add 10.9.0.1/24 dev qvbtun1
  txq qvb-b${sfx} qvbtun1
  ip -n qvb-b${sfx} route add 10.1.0.0/24 dev qvbtun1
fi
if [ -n "$peer" ]; then
  cat > "$tmp/peer.yml" <<CONF
tunnel:
  name: pftun0
  mtu: 1500
  ipv4: 10.9.0.1
socks5:
  port: 1080
  address: 10.3.0.1
  udp: 'udp'
CONF
  ip netns exec qvb-h${sfx} sh -c "$peer $tmp/peer.yml >/dev/null 2>&1 & echo \$! > $tmp/peer.pid" 9>&-
  cat "$tmp/peer.pid" >> "$tmp/pids"
  for i in $(seq 50); do ip -n qvb-h${sfx} link show pftun0 >/dev/null 2>&1 && break; sleep 0.1; done
  ip -n qvb-h${sfx} link set pftun0 up 2>/dev/null || true
  ip -n qvb-h${sfx} route add 10.1.0.0/24 dev pftun0
fi
sleep 1

# How each side reaches the target: its namespace and a command prefix.
declare -A ns=([engine]=qvb-c${sfx} [peer]=qvb-h${sfx} [socks]=qvb-c${sfx} [veth]=qvb-p${sfx} [base]=qvb-b${sfx})
declare -A via=([engine]="" [peer]="" [socks]="proxychains4 -q -f $tmp/proxychains.conf" [veth]="" [base]="")
kinds="engine socks veth"
[ -n "$peer" ] && kinds="engine peer socks veth"
[ -n "$base" ] && kinds="base $kinds"
kinds=${KINDS:-$kinds}
bps() { python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["end"]["sum_received"]["bits_per_second"])' 2>/dev/null || echo 0; }
stream() { ip netns exec "${ns[$1]}" ${via[$1]} iperf3 -c 10.1.0.2 -t "$dur" -P "$2" ${3:-} -J 2>/dev/null | bps; }
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo 0; }  # kB
relaypid() { case $1 in engine) cat "$tmp/relay.pid" ;; peer) cat "$tmp/peer.pid" ;; base) cat "$tmp/base.pid" ;; esac; }
switches() { cat /proc/"$1"/task/*/status 2>/dev/null | awk '/ctxt_switches/ {n += $2} END {print n + 0}'; }
cputicks() { awk '{print $14 + $15}' "/proc/$1/stat"; }  # utime + stime of every thread
# Each thread's switches: "<tid> <name> <voluntary> <involuntary>" a line.
threads() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" -v name="$(tr ' ' _ < "$t/comm" 2>/dev/null)" '
      /^voluntary_ctxt_switches/ {v = $2} /^nonvoluntary_ctxt_switches/ {n = $2}
      END {print tid, name, v + 0, n + 0}' "$t/status" 2>/dev/null
  done
}
# Per connection, by thread name, how often the relay's threads slept (voluntary: each one
# a wake-up later) and were preempted (involuntary) between two threads snapshots; a thread
# born in between counts from zero, one gone in between is lost (named "(gone)" by count).
perthread() {  # perthread <who> <before file> <after file> <connections>
  python3 - "$@" <<'PY' >> "$res"
import sys
who, before, after, conns = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4])
def load(f):
    out = {}
    for line in open(f):
        p = line.split()
        if len(p) == 4:
            out[p[0]] = (p[1], int(p[2]), int(p[3]))
    return out
b, a = load(before), load(after)
sums = {}
for tid, (name, v, n) in a.items():
    _, v0, n0 = b.get(tid, (name, 0, 0))
    s = sums.setdefault(name, [0, 0, 0])
    s[0] += v - v0; s[1] += n - n0; s[2] += 1
    # each thread too: threads of one name may share the work, or one of them may carry it
    print(f"conns_tid {who} {name}/{tid}:1:{(v - v0) / conns:.3f}:{(n - n0) / conns:.3f}")
gone = sum(1 for tid in b if tid not in a)
for name, (v, n, k) in sums.items():
    print(f"conns_thread {who} {name}:{k}:{v / conns:.3f}:{n / conns:.3f}")
if gone:
    print(f"conns_thread {who} (gone):{gone}:0:0")
PY
}

# Each relay's RSS idle, just after start-up.
note rss_idle engine "$(rss "$(cat "$tmp/relay.pid")")"
[ -n "$peer" ] && note rss_idle peer "$(rss "$(cat "$tmp/peer.pid")")"
[ -n "$base" ] && note rss_idle base "$(rss "$(cat "$tmp/base.pid")")"
loads=$(cut -d' ' -f1 /proc/loadavg)
for r in $(seq "$rounds"); do
  # Alternate the order, so that neither side always runs on a cooler machine.
  order=$kinds
  [ $((r % 2)) = 0 ] && order=$(echo "$kinds" | tr ' ' '\n' | tac | tr '\n' ' ')
  for k in $order; do
    want stream1 && note stream1 "$k" "$(stream "$k" 1)"
    want stream8 && note stream8 "$k" "$(stream "$k" 8)"
    want down1 && note down1 "$k" "$(stream "$k" 1 -R)"
    if want conns; then
      # The relay's context switches (all its threads) and CPU time over the run, per connection.
      rp=$(relaypid "$k")
      [ -n "$rp" ] && c0=$(switches "$rp") t0=$(cputicks "$rp") && threads "$rp" > "$tmp/threads0"
      rate=$(ip netns exec "${ns[$k]}" ${via[$k]} "$load" connrate 10.1.0.2 7000 "$dur" 16 2>/dev/null || echo 0)
      note conns "$k" "$rate"
      if [ -n "$rp" ] && [ "${rate:-0}" != 0 ]; then
        threads "$rp" > "$tmp/threads1"
        perthread "$k" "$tmp/threads0" "$tmp/threads1" "$(python3 -c "print($rate * $dur)")"
        note conns_switches "$k" "$(python3 -c "print(($(switches "$rp") - $c0) / ($rate * $dur))")"
        note conns_cpu "$k" "$(python3 -c "print(($(cputicks "$rp") - $t0) * 1e6 / $(getconf CLK_TCK) / ($rate * $dur))")"
      fi
    fi
    if want udp; then
      for size in 64 1200; do
        # The SOCKS5 server's own UDP relay, with one association a worker as each tunnel makes.
        if [ "$k" = socks ]; then
          r=$(ip netns exec "${ns[$k]}" "$load" socksudprate 10.2.0.1 1080 10.1.0.2 7001 "$dur" "$size" 16 2>/dev/null || echo 0)
        else
          r=$(ip netns exec "${ns[$k]}" "$load" udprate 10.1.0.2 7001 "$dur" "$size" 16 2>/dev/null || echo 0)
        fi
        note "udp$size" "$k" "$r"
      done
    fi
  done
  # DNS: the engine answers any address's port 53 inside its TUN; dnsmasq across the veth.
  if want dns; then
    sides="engine dnsmasq"
    [ -n "$base" ] && sides="base engine dnsmasq"
    for side in $sides; do
      server=10.1.0.2 n=qvb-c${sfx}
      [ $side = dnsmasq ] && server=10.2.0.1
      [ $side = base ] && n=qvb-b${sfx}
      note dns16 $side "$(ip netns exec $n "$load" dnsrate $server 53 "$dur" 16 2>/dev/null)"
      out=$(ip netns exec $n dnsperf -s $server -d "$tmp/queries" -l "$dur" -q 200 -c 4 2>/dev/null || true)
      note dnsperf $side "$(echo "$out" | awk '/Queries per second/ {print $4}')"
      note dnslost $side "$(echo "$out" | awk '/Queries lost/ {print $3}')"
    done
  fi
  loads="$loads $(cut -d' ' -f1 /proc/loadavg)"
done

# Memory per idle TCP connection, and a stream just before and while 10,000 are held.
retrans() { ip netns exec "$1" awk '/^Tcp:/ && $13 ~ /^[0-9]+$/ {print $13}' /proc/net/snmp; }  # RetransSegs
snap() { [ -z "${SMAPS:-}" ] || { mkdir -p "$SMAPS"; cat "/proc/$2/smaps" > "$SMAPS/$1" 2>/dev/null || true; }; }
memory() {  # memory <who> <pid> <idle|silent> <counts...>
  local who=$1 pid=$2 kind=$3 n k silent
  shift 3
  for n in "$@"; do
    # A silent connection never carries a byte (a server-speaks-first protocol before its
    # greeting, a client that holds one open ahead of need): its figures go under their own keys.
    k=$n silent=
    [ "$kind" = silent ] && k=silent$n silent=silent
    sleep 2
    local before secs=6 fds
    before=$(rss "$pid")
    snap "$who-$k-before" "$pid"
    fds=$(ls "/proc/$pid/fd" | wc -l)
    if [ $k = 10000 ]; then
      note stream1free "$who" "$(stream "$who" 1)"
      secs=$((dur + 5))
    fi
    ip netns exec "${ns[$who]}" "$load" hold 10.1.0.2 7002 $n $secs $silent > "$tmp/hold" &
    local h=$!
    for i in $(seq 600); do grep -q held "$tmp/hold" 2>/dev/null && break; sleep 0.1; done
    sleep 1
    local held
    held=$(rss "$pid")
    snap "$who-$k-held" "$pid"
    if [ $k = 10000 ]; then note stream1held "$who" "$(stream "$who" 1)"; fi
    local resent closing
    resent=$(retrans "${ns[$who]}")
    local prof=
    if [ -n "${CLOSEPERF:-}" ] && [ $k = 10000 ] && [ $who = engine ]; then
      perf record -q -F 499 -g -p "$pid" -o "$CLOSEPERF" -- sleep 12 >/dev/null 2>&1 &
      prof=$!
    fi
    wait $h || true
    closing=$(date +%s.%N)
    # Until the process has closed its side of them (10,000 take a few seconds), then a
    # moment for what it gives back after a burst; then until its RSS has stopped falling
    # (12 s without a new low, 90 s at most), since a stack may hold a closing connection
    # for a while after its socket is gone.
    for i in $(seq 300); do [ "$(ls "/proc/$pid/fd" | wc -l)" -le $((fds + 8)) ] && break; sleep 0.1; done
    # How long the relay took to let go of them all (its far sockets closed), and how many
    # segments the host sent again meanwhile (a FIN whose acknowledgement comes late, say).
    note "closing$k" "$who" "$(python3 -c "import sys,time; print(time.time()-float(sys.argv[1]))" "$closing")"
    note "resent$k" "$who" "$(( $(retrans "${ns[$who]}") - resent ))"
    [ -z "$prof" ] || wait $prof || true
    sleep 3
    note "rss_soon$k" "$who" "$(rss "$pid")"
    local low quiet=0 waited=3 now
    low=$(rss "$pid")
    while [ $quiet -lt 12 ] && [ $waited -lt 90 ]; do
      sleep 1
      waited=$((waited + 1)) quiet=$((quiet + 1)) now=$(rss "$pid")
      if [ "$now" -lt $((low - 64)) ]; then low=$now quiet=0; fi
    done
    note "settled$k" "$who" "$((waited - quiet))"
    note "rss_before$k" "$who" "$before"
    note "rss_held$k" "$who" "$held"
    note "rss_after$k" "$who" "$(rss "$pid")"
    snap "$who-$k-after" "$pid"
    note "held$k" "$who" "$(awk '{print $2}' "$tmp/hold")"
  done
}
if [ -z "${NOMEM:-}" ]; then
mem=${MEM:-idle silent flood}
if [[ " $mem " == *" idle "* ]]; then
  memory engine "$(cat "$tmp/relay.pid")" idle 1000 4000 10000
  [ -n "$peer" ] && memory peer "$(cat "$tmp/peer.pid")" idle 1000 4000
  [ -n "$base" ] && memory base "$(cat "$tmp/base.pid")" idle 1000 4000 10000
fi
if [[ " $mem " == *" silent "* ]]; then
  memory engine "$(cat "$tmp/relay.pid")" silent 1000 4000
  [ -n "$peer" ] && memory peer "$(cat "$tmp/peer.pid")" silent 1000 4000
  [ -n "$base" ] && memory base "$(cat "$tmp/base.pid")" silent 1000 4000
fi

# The flood: a stream runs 8 s; after 2 s the SYNs go out while DNS latency is measured.
flood() {  # flood <who>
  local n=${ns[$1]}
  ip netns exec $n iperf3 -c 10.1.0.2 -t 8 -i 1 -J > "$tmp/flood.json" 2>/dev/null &
  local fl_iperf=$!
  sleep 2
  ip netns exec $n "$load" dnslat 10.1.0.2 53 4 > "$tmp/lat" &
  local fl_lat=$!
  ip netns exec $n "$load" synflood 10.1.0.77 443 32768
  wait $fl_lat
  wait $fl_iperf || true
  read -r latmed latmax latlost < "$tmp/lat"
  note flood_dns_median "$1" "$latmed"
  note flood_dns_worst "$1" "$latmax"
  note flood_dns_lost "$1" "$latlost"
  note flood_stream "$1" "$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); iv=d["intervals"][2:6]; print(sorted(i["sum"]["bits_per_second"] for i in iv)[len(iv)//2] if iv else 0)' "$tmp/flood.json" 2>/dev/null || echo 0)"
}
if [[ " $mem " == *" flood "* ]]; then
  flood engine
  [ -n "$base" ] && sleep 5 && flood base  # dante first lets go of the last burst's attempts
fi
loads="$loads $(cut -d' ' -f1 /proc/loadavg)"
fi

python3 - "$res" "$socks" "$rounds" "$loads" "$(nproc)" <<'PY'
import sys, statistics
res, socks, rounds, loads, cpus = sys.argv[1:6]
vals = {}
for line in open(res):
    parts = line.split()
    if len(parts) < 3:
        continue
    try:
        v = float(parts[2])
    except ValueError:
        continue
    vals.setdefault((parts[0], parts[1]), []).append(v)
def med(m, w):
    v = vals.get((m, w))
    return statistics.median(v) if v else None
def cell(m, w, scale=1.0, fmt="{:.2f}"):
    v = vals.get((m, w))
    if not v:
        return "—"
    s = fmt.format(statistics.median(v) / scale)
    if len(v) > 1:
        s += " (" + fmt.format(min(v) / scale) + "–" + fmt.format(max(v) / scale) + ")"
    return s
def ratio(a, b):
    return "—" if not a or not b else f"{a / b:.2f}×"
print(f"socks5 server: {socks}, MTU 1500, {rounds} rounds, median (range); load average during the run: {loads} on {cpus} CPUs")
print(f"{'measure':26} {'engine':22} {'peer':22} {'limit':30} engine/peer engine/limit")
rows = [
    ("1 TCP stream, Gbit/s", "stream1", 1e9, "socks", "socks5 direct"),
    ("8 TCP streams, Gbit/s", "stream8", 1e9, "socks", "socks5 direct"),
    ("1 stream down, Gbit/s", "down1", 1e9, "socks", "socks5 direct"),
    ("new connections/s", "conns", 1, "socks", "socks5 direct"),
    ("UDP 64 B datagrams/s", "udp64", 1, "socks", "socks5 direct"),
    ("UDP 1200 B datagrams/s", "udp1200", 1, "socks", "socks5 direct"),
]
for title, m, scale, lim, limname in rows:
    fmt = "{:.2f}" if scale > 1 else "{:.0f}"
    print(f"{title:26} {cell(m, 'engine', scale, fmt):22} {cell(m, 'peer', scale, fmt):22} "
          f"{limname + ' ' + cell(m, lim, scale, fmt):30} {ratio(med(m, 'engine'), med(m, 'peer')):11} "
          f"{ratio(med(m, 'engine'), med(m, lim))}")
    if m in ("stream1", "stream8", "down1", "conns", "udp64", "udp1200"):
        print(f"{'':26} {'':22} {'':22} {'veth ' + cell(m, 'veth', scale, fmt):30} {'':11} {ratio(med(m, 'engine'), med(m, 'veth'))}")
for title, m, fmt in (("  context switches per conn", "conns_switches", "{:.1f}"), ("  CPU µs per conn", "conns_cpu", "{:.0f}")):
    if (m, "engine") in vals:
        print(f"{title:26} {cell(m, 'engine', 1, fmt):22} {cell(m, 'peer', 1, fmt):22} {'':30} {ratio(med(m, 'engine'), med(m, 'peer'))}")
# The switches by thread name (the last round's, in the raw lines): which threads wake per connection.
threads, tids = {}, {}
for line in open(res):
    p = line.split()
    if len(p) == 3 and p[0] in ("conns_thread", "conns_tid"):
        into = threads if p[0] == "conns_thread" else tids
        into.setdefault(p[1], {})
        name, k, v, n = p[2].rsplit(":", 3)
        into[p[1]][name] = (int(k), float(v), float(n))
for w in ("engine", "peer", "base"):
    if w in threads:
        parts = [f"{name} ×{k} {v:.2f}+{n:.2f}" for name, (k, v, n) in
                 sorted(threads[w].items(), key=lambda i: -(i[1][1] + i[1][2])) if v + n >= 0.005 or name == "(gone)"]
        print(f"  switches per conn by thread ({w}, voluntary+involuntary, last round): " + ", ".join(parts))
        top = sorted(tids.get(w, {}).items(), key=lambda i: -(i[1][1] + i[1][2]))[:6]
        print(f"    the threads that switch most: " +
              ", ".join(f"{name} {v:.2f}+{n:.2f}" for name, (_, v, n) in top if v + n >= 0.005))
for title, m in (("DNS q/s, 16 closed loops", "dns16"), ("DNS q/s, dnsperf 200 out", "dnsperf")):
    print(f"{title:26} {cell(m, 'engine', 1, '{:.0f}'):22} {'—':22} {'dnsmasq ' + cell(m, 'dnsmasq', 1, '{:.0f}'):30} "
          f"{'—':11} {ratio(med(m, 'engine'), med(m, 'dnsmasq'))}")
print(f"{'DNS lost (dnsperf)':26} {cell('dnslost', 'engine', 1, '{:.0f}'):22} {'—':22} {'dnsmasq ' + cell('dnslost', 'dnsmasq', 1, '{:.0f}'):30}")
for n in (1000, 4000, 10000):
    per = {}
    for w in ("engine", "peer"):
        b, h, c = med(f"rss_before{n}", w), med(f"rss_held{n}", w), med(f"held{n}", w)
        if b is not None and h is not None and c:
            per[w] = (h - b) * 1024 / c / 1000
    e, p = per.get("engine"), per.get("peer")
    fe = "—" if e is None else f"{e:.1f}"
    fp = "—" if p is None else f"{p:.1f}"
    print(f"{'kB per idle conn, ' + str(n):26} {fe:22} {fp:22} {'':30} {ratio(e, p)}")
for n in (1000, 4000):
    per = {}
    for w in ("engine", "peer"):
        b, h, c = med(f"rss_beforesilent{n}", w), med(f"rss_heldsilent{n}", w), med(f"heldsilent{n}", w)
        if b is not None and h is not None and c:
            per[w] = (h - b) * 1024 / c / 1000
    e, p = per.get("engine"), per.get("peer")
    if e is None and p is None:
        continue
    fe = "—" if e is None else f"{e:.1f}"
    fp = "—" if p is None else f"{p:.1f}"
    print(f"{'kB per silent conn, ' + str(n):26} {fe:22} {fp:22} {'':30} {ratio(e, p)}")
def silentline(w):
    # Against the RSS before the first silent hold (what the silent connections left behind;
    # after the idle measures that start is already a used heap: MEM=silent alone for a fresh one).
    b = med("rss_beforesilent1000", w)
    if b is None:
        return
    parts = []
    for n in (1000, 4000):
        h, a, c = med(f"rss_heldsilent{n}", w), med(f"rss_aftersilent{n}", w), med(f"heldsilent{n}", w)
        if h is not None and a is not None:
            idle = med("rss_idle", w)
            since = f", {a / idle:.2f}× the RSS idle after start-up" if idle else ""
            parts.append(f"{c or 0:,.0f} of {n:,} held {h / 1024:.1f} MB, after they closed {a / 1024:.1f} MB "
                         f"({a / b:.2f}× the start{since}, reached {med(f'settledsilent{n}', w) or 0:.0f} s after the close)")
    print(f"RSS {w}, silent connections: at start {b / 1024:.1f} MB; " + "; ".join(parts))
def rssline(w):
    b, idle = med("rss_before1000", w), med("rss_idle", w)
    if b is None:
        if idle is not None:
            print(f"RSS {w}: idle after start-up {idle / 1024:.1f} MB")
        return
    line = f"RSS {w}: idle after start-up {idle / 1024:.1f} MB, at start {b / 1024:.1f} MB" if idle else f"RSS {w}: at start {b / 1024:.1f} MB"
    for n in (4000, 10000):
        h, a = med(f"rss_held{n}", w), med(f"rss_after{n}", w)
        soon, settled = med(f"rss_soon{n}", w), med(f"settled{n}", w)
        if h is not None and a is not None:
            line += f"; {n:,} held {h / 1024:.1f} MB, after they closed {a / 1024:.1f} MB ({a / b:.2f}× the start"
            if soon is not None and settled is not None:
                line += f", reached {settled:.0f} s after the close; {soon / 1024:.1f} MB after 3 s"
            line += ")"
    print(line)
for w in ("engine", "peer"):
    rssline(w)
for w in ("engine", "peer"):
    silentline(w)
def closeline(w):
    for n in (4000, 10000):
        c, r = med(f"closing{n}", w), med(f"resent{n}", w)
        if c is not None:
            print(f"{n:,} closed at once ({w}): all let go of in {c:.1f} s; the host sent {r:.0f} segments again meanwhile")
closeline("engine")
def heldline(w):
    f, h = med("stream1free", w), med("stream1held", w)
    if f and h:
        print(f"1 stream ({w}) with 10,000 idle connections held: {h / 1e9:.2f} Gbit/s = {h / f:.2f} of the same stream just before")
heldline("engine")
for w in ("engine", "base"):
    fs, s = med("flood_stream", w), med("stream1", w)
    dm = med("flood_dns_median", w)
    if dm is None and fs is None:
        if w == "engine":
            print(f"32k SYN burst, {w}: no figures")
        continue
    parts = []
    if dm is not None:
        parts.append(f"DNS median {dm:.1f} ms, worst {med('flood_dns_worst', w):.1f} ms, lost {med('flood_dns_lost', w):.0f}")
    if fs is not None:
        # the undisturbed stream is only measured when the stream rows run too
        parts.append(f"stream {fs / 1e9:.2f} Gbit/s" + (f" = {fs / s:.2f} of undisturbed" if s else ""))
    print(f"32k SYN burst, {w}: " + "; ".join(parts))
if any(w == "base" for (_, w) in vals):
    print()
    print(f"{'this build beside BASE':26} {'engine':22} {'base':22} engine/base")
    for title, m, scale in (("1 TCP stream, Gbit/s", "stream1", 1e9), ("8 TCP streams, Gbit/s", "stream8", 1e9),
                            ("1 stream down, Gbit/s", "down1", 1e9),
                            ("new connections/s", "conns", 1), ("  context switches per conn", "conns_switches", 1),
                            ("  CPU µs per conn", "conns_cpu", 1), ("UDP 64 B datagrams/s", "udp64", 1),
                            ("UDP 1200 B datagrams/s", "udp1200", 1), ("DNS q/s, 16 closed loops", "dns16", 1),
                            ("DNS q/s, dnsperf 200 out", "dnsperf", 1), ("DNS lost (dnsperf)", "dnslost", 1)):
        if (m, "base") not in vals:
            continue
        fmt = "{:.2f}" if scale > 1 else "{:.1f}" if m == "conns_switches" else "{:.0f}"
        print(f"{title:26} {cell(m, 'engine', scale, fmt):22} {cell(m, 'base', scale, fmt):22} {ratio(med(m, 'engine'), med(m, 'base'))}")
    for n in (1000, 4000, 10000):
        per = {}
        for w in ("engine", "base"):
            b, h, c = med(f"rss_before{n}", w), med(f"rss_held{n}", w), med(f"held{n}", w)
            if b is not None and h is not None and c:
                per[w] = (h - b) * 1024 / c / 1000
        if "base" in per and "engine" in per:
            print(f"{'kB per idle conn, ' + str(n):26} {per['engine']:<22.1f} {per['base']:<22.1f} {ratio(per['engine'], per['base'])}")
    rssline("base")
    closeline("base")
    heldline("base")
PY
