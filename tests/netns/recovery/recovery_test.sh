#!/usr/bin/env bash
# The machine after things went wrong, driven through the real binary in namespaces of its
# own with the enforcing platform: a host (the machine qv protects), an uplink with a DNS
# server and the target web server, and a VPS with the proxy server. One world, four roads:
#  1. while the Core captures, a name it resolves directly (fakeip_filter, through
#     dns.china, a public address) reaches the uplink's resolver and is answered, although
#     the DNS-leak block stops every other program's query;
#  2. twenty times the Core is killed with SIGKILL and the Guardian starts another; after
#     qv down the host's routes (ip route show table all) are exactly what they were;
#  3. qv up while the server is down fails (core_tunnel_unreachable) behind a barrier that
#     still lets the configured server through; once the server is back, the next qv up
#     protects without a qv down in between; the same after a start that failed on a broken
#     config.yaml put right, and after a start that failed on a full disk freed;
#  4. with the Guardian's program file replaced while it runs (as an update does), its
#     barrier still installs after a failed start, and the next qv up protects.
#   recovery_test.sh <build dir> <source dir>
# Prints SKIPPED and exits 77 when it cannot run here and is not root (as root it fails).
# QV_RECOVERY_KEEP=1 keeps the work directory (logs, the platform's state) for a look
# afterwards; QV_RECOVERY_ROADS="2 4"
# takes only those roads.
set -uo pipefail
# A mount namespace of its own, so that the small disk the test fills is seen by no one else.
if [ -z "${QV_RECOVERY_UNSHARED:-}" ] && [ "$(id -u)" = 0 ]; then
  exec unshare -m --propagation private env QV_RECOVERY_UNSHARED=1 bash "$0" "$@"
fi
build=$(cd "${1:?build dir}" && pwd)
top=$(cd "${2:?source dir}" && pwd)
. "$top/tests/support/user_world.sh"
world_check rc
DIRECT=203.0.113.77
world_init recovery QV_RECOVERY_KEEP
guardlog=$cfgdir/qv-guard.err.log
world_cleanup() { umount "$work/data" 2>/dev/null; }
step() { echo "recovery: $*"; }
world_up
world_serve --address=/direct.qv.test/$DIRECT --log-queries --log-facility=-
world_proxy_config
vps=""
startServer() {
  ip netns exec $V ss-server -c "$work/ss-server.json" >>"$work/ss-server.log" 2>&1 &
  vps=$!
  pids+=($vps)
  for _ in $(seq 1 50); do ip netns exec $V ss -Hltn 'sport = :8388' | grep -q 8388 && return 0; sleep 0.1; done
  fail "the proxy server did not start"
}
stopServer() { kill "$vps" 2>/dev/null; wait "$vps" 2>/dev/null; vps=""; }
startServer

# The Core's data folder on a small disk of its own.
mkdir -p "$root" "$work/data"
mount -t tmpfs -o size=4m,mode=0700 qvrecovery "$work/data" || skip "cannot mount a small disk"
world_filterd

routes() { { ip -n $H -4 route show table all; ip -n $H -6 route show table all; } | grep -v linkdown | sort; }
page() { inH curl -s --max-time 20 http://page.qv.test/; }
corePid() {
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["pid"])' "$cfgdir/state/core-process.json" 2>/dev/null
}
protected() { inH "$qv" status --json 2>/dev/null | grep -q '"protection_state": *"protected"'; }
# The Core $1 itself answers that it runs: its tunnel healthy and its routes in. The Guardian's
# status can still show the previous Core for a moment, and a Core killed while it starts is
# another road than a killed running one.
coreRuns() {
  curl -s --max-time 2 --unix-socket "$cfgdir/qv.sock" http://local/v0/runtime 2>/dev/null | python3 -c '
import json, sys
try:
    j = json.load(sys.stdin)
except ValueError:
    sys.exit(1)
sys.exit(0 if j.get("pid") == int(sys.argv[1]) and j.get("tunnel_healthy") and j.get("routes_installed") else 1)' "$1"
}
guardLines() { [ -f "$guardlog" ] && wc -l <"$guardlog" || echo 0; }
# The Guardian's log lines from line $1 on.
guardSince() { tail -n +"$(($1 + 1))" "$guardlog" 2>/dev/null; }
# qv up that must protect; $1 names the attempt for the log.
upOK() {
  inH "$qv" up >"$work/up-$1.log" 2>&1 || fail "qv up ($1) failed: $(tail -5 "$work/up-$1.log")"
  grep -q 'is now Protected' "$work/up-$1.log" || fail "qv up ($1) did not report protected"
}
downOK() {
  inH "$qv" down >"$work/down-$1.log" 2>&1 || fail "qv down ($1) failed"
  grep -q 'Protection is off' "$work/down-$1.log" || fail "qv down ($1) did not report protection off"
}
# A query for $1 A to the host's resolver from a program of the host: the answer's first
# address, or "rcode=N" / "timeout".
ask() {
  inH python3 - "$1" "$DNS" <<'PY'
import socket, struct, sys
name, server = sys.argv[1], sys.argv[2]
q = struct.pack(">HHHHHH", 0x5157, 0x0100, 1, 0, 0, 0)
q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(5)
s.sendto(q, (server, 53))
try:
    r = s.recv(512)
except socket.timeout:
    print("timeout"); sys.exit()
rcode, an = r[3] & 15, struct.unpack(">H", r[6:8])[0]
if rcode or not an:
    print("rcode=%d" % rcode); sys.exit()
i = len(q)
for _ in range(an):
    i += 2 if r[i] & 0xC0 == 0xC0 else len(r[i:].split(b"\0", 1)[0]) + 1
    t, _, _, l = struct.unpack(">HHIH", r[i:i + 10])
    i += 10
    if t == 1 and l == 4:
        print(socket.inet_ntoa(r[i:i + 4])); sys.exit()
    i += l
print("rcode=0")
PY
}

# The configuration: the demo's transport (a real shadowsocks connection), the kill switch,
# a public resolver for direct names and one such name.
mkdir -p "$cfgdir"
cat > "$cfgdir/config.yaml" <<EOF
singbox_bin: $top/scripts/demo_transport.sh
killswitch: true
data_dir: $work/data
dns:
  china: $DNS
  fakeip_filter:
    - direct.qv.test
EOF
link="ss://chacha20-ietf-poly1305:$secret@$VPS:8388"
inH "$qv" setup --target $WEB:80 "$link" >"$work/setup.log" 2>&1 || fail "qv setup"
grep -q 'service installed' "$work/setup.log" || fail "qv setup did not install the service"
grep -q 'direct.qv.test' "$cfgdir/config.yaml" || fail "qv setup dropped the DNS settings"
cp "$cfgdir/config.yaml" "$work/config.good"
routesBefore=$(routes)
road() { [[ " ${QV_RECOVERY_ROADS:-1 2 3 4} " == *" $1 "* ]]; }

upOK first
if road 1; then
  step "1. the Core's own DNS query, under the DNS-leak block"
  resetCounts
  got=$(ask direct.qv.test)
  [ "$got" = "$DIRECT" ] || fail "the Core's direct lookup of direct.qv.test gave '$got', not $DIRECT"
  [ "$(count dns)" -ge 1 ] || fail "the Core's forwarded query never reached the uplink's resolver"
  grep -q 'query\[A\] direct.qv.test from 192.168.77.2' "$work/dnsmasq.log" ||
    fail "the resolver did not see the host's query"
  # Every other program's query still stops at the block (or goes into the tunnel).
  resetCounts
  inH python3 -c "
  import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(('192.168.77.2', 0))
  s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b'Ethernet'); s.sendto(b'x' * 12, ('$DNS', 53))" 2>/dev/null
  sleep 0.5
  [ "$(count dns)" = 0 ] || fail "another program's DNS query left the host beside the tunnel"
  got=$(page)
  [ "$got" = "hello through the qv tunnel" ] || fail "no page through the tunnel (got '$got')"
fi

if road 2; then
  step "2. twenty killed Cores, then qv down"
  for round in $(seq 1 20); do
    core=$(corePid)
    [ -n "$core" ] || fail "round $round: no Core process record"
    kill -9 "$core"
    restarted=""
    for _ in $(seq 1 300); do
      now=$(corePid)
      if [ -n "$now" ] && [ "$now" != "$core" ] && protected && coreRuns "$now"; then restarted=$now; break; fi
      sleep 0.1
    done
    [ -n "$restarted" ] || fail "round $round: the Guardian did not restart the Core"
  done
  downOK kills
  after=""
  for _ in $(seq 1 50); do after=$(routes); [ "$after" = "$routesBefore" ] && break; sleep 0.2; done
  [ "$after" = "$routesBefore" ] || {
    diff <(echo "$routesBefore") <(echo "$after")
    fail "the routes after qv down are not those before qv up"
  }
else
  downOK first
fi

# qv up fails ($1 names the attempt) with the code $2, behind a barrier that lets the
# configured server through (when $3 is "servers") or nothing (when "block").
upFails() {
  local from
  from=$(guardLines)
  inH "$qv" up >"$work/up-$1.log" 2>&1 && fail "qv up ($1) succeeded"
  grep -q "$2" "$work/up-$1.log" || inH "$qv" status --json 2>/dev/null | grep -q "$2" ||
    fail "qv up ($1) did not end $2: $(tail -5 "$work/up-$1.log")"
  local want="servers=1 block_only=false err=<nil>"
  [ "$3" = block ] && want="servers=0 block_only=true err=<nil>"
  guardSince "$from" | grep -q "guardian_barrier_after_failed_start $want" ||
    fail "qv up ($1): no barrier ($want) after the failed start: $(guardSince "$from" | grep barrier_after)"
  # Behind the barrier nothing but the way to the server leaves.
  resetCounts
  inH curl -s --max-time 2 -o /dev/null http://$WEB/
  [ "$(count conn)" = 0 ] || fail "qv up ($1): a connection left past the barrier"
}

if road 3; then
  step "3. qv up while the server is down, then again once it is back"
  stopServer
  upFails server-down core_tunnel_unreachable servers
  startServer
  upOK server-back
  got=$(page)
  [ "$got" = "hello through the qv tunnel" ] || fail "no page after the server came back (got '$got')"
  downOK server-back

  step "3b. qv up on a broken config.yaml, then again once it is put right"
  # A file that does not parse names no server: the barrier lets nothing through until the
  # file is put right, and the next start opens it to the server the file names again.
  printf 'server: [\n' >>"$cfgdir/config.yaml"
  upFails broken-config core_config_unusable block
  cp "$work/config.good" "$cfgdir/config.yaml"
  upOK config-fixed
  downOK config-fixed

  step "3c. qv up on a full disk, then again once it is freed"
  dd if=/dev/zero of="$work/data/fill" bs=64k 2>/dev/null
  df -k "$work/data" | awk 'NR == 2 && $4 != 0 { exit 1 }' || fail "the small disk is not full"
  upFails disk-full core_ servers
  rm -f "$work/data/fill"
  upOK disk-freed
  downOK disk-freed
fi

if road 4; then
  step "4. the Guardian's program file replaced while it runs"
  exe="$root/C/Program Files/qv/qv.exe"
  [ -x "$exe" ] || fail "no installed program at $exe"
  gpid=$(for p in $(ip netns pids $H); do tr '\0' ' ' </proc/$p/cmdline 2>/dev/null | grep -q ' guardian' && echo $p; done | head -1)
  [ -n "$gpid" ] || fail "no Guardian process"
  cp "$exe" "$work/qv.new" && mv -f "$work/qv.new" "$exe"
  readlink /proc/$gpid/exe | grep -q '(deleted)' || fail "the Guardian's program file was not replaced"
  stopServer
  upFails replaced core_tunnel_unreachable servers
  startServer
  upOK replaced
  downOK replaced
fi
echo "PASS"
