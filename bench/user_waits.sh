#!/usr/bin/env bash
# The times a user waits for, with the real binary in namespaces of its own and the enforcing
# platform: a host (the machine qv protects; the Guardian as service "qv", its Core a
# capturing qv run whose transport is ss-local), an uplink with a DNS server and a web
# server, and a VPS with Debian's ss-server. Over ROUNDS rounds (10) after one warm-up round
# it measures, and prints as median (range) with the machine's load beside:
#  - qv up until the Guardian's status says Protected, split into the transport's own health
#    wait (from the Core's "qv tunnel started" to its "qv tunnel healthy", as the Core's log
#    shows them, read every 2 ms) and the rest (the Guardian's start of the Core, the Core's
#    set-up, the capture, the Guardian's notice); also until qv up returned;
#  - a Core killed with SIGKILL until a new Core protects and a page loads through it (and
#    until the new Core's record, until it has taken over, until the Guardian says Protected
#    with it), with direct connection attempts and DNS queries sent all the while; a round
#    holds when none of them reached the uplink;
#  - qv down until it returned and until the host's routes, filters and links are what they
#    were before qv up and the Core and its transport are gone;
#  - the wall time of qv status and qv status --json (run inside the host, three of each a
#    round) with the Guardian and its Core running;
# then once: the Guardian's /v1/status requests per second (bench/control_bench's
# qv_guardian_status_rps, 4 client threads), and for IDLE seconds (60) of a protected
# machine with no traffic the wake-ups (context switches of every thread) per second, the
# CPU and the RSS of the Guardian and the Core, together and apart (the transport beside).
# It fails with a clear line when what it measures did not run.
#
# Needs root; makes namespaces qvwh<pid>, qvwu<pid>, qvwv<pid> and removes them at the end.
# KEEP=1 keeps the work directory (logs, the platform's state, raw figures).
#   bench/user_waits.sh [build dir]
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build/default}" 2>/dev/null && pwd) || { echo "user_waits: FAILED: no build directory ${1:-$top/build/default}"; exit 1; }
qv=$build/qv
filterd=$build/src/platform/filterd/qv_filterd
rps=$build/bench/control_bench/qv_guardian_status_rps
rounds=${ROUNDS:-10}
idle=${IDLE:-60}
# The host, uplink and VPS of the scripted end-to-end tests; the checks, failures and teardown
# stay this script's own.
. "$top/tests/support/user_world.sh"

[ "$(id -u)" = 0 ] || { echo "SKIPPED: needs root"; exit 77; }
die() { echo "user_waits: FAILED: $*"; exit 1; }
for p in ss-server ss-local dnsmasq python3 curl nft; do command -v $p >/dev/null || die "$p is not installed"; done
for f in "$qv" "$filterd" "$rps"; do [ -x "$f" ] || die "$f is not built"; done

H=qvwh$$ U=qvwu$$ V=qvwv$$
WEB=203.0.113.10 VPS=198.51.100.20 DNS=203.0.113.53 HOSTIP=192.168.77.2 PROBE=1.1.1.1
work=$(mktemp -d /tmp/qvuserwaits.XXXXXX)
root=$work/machine
cfgdir=$root/C/ProgramData/qv
pids=()
fail() {
  echo "user_waits: FAILED: $*"
  for f in "$work"/*.log "$cfgdir"/*.log; do [ -f "$f" ] && { echo "--- $f"; tail -20 "$f"; }; done
  exit 1
}
teardown() {
  [ -x "$qv" ] && [ -d "$cfgdir" ] && inH timeout 30 "$qv" down >/dev/null 2>&1
  world_release
  if [ -n "${KEEP:-}" ]; then echo "kept $work"; else rm -rf "$work"; fi
}
trap teardown EXIT

world_up
world_serve
world_proxy_config
ip netns exec $V ss-server -c "$work/ss-server.json" >"$work/ss-server.log" 2>&1 &
pids+=($!)
world_filterd

# The transport program is the demo's: ss-local, a real shadowsocks connection to the VPS.
mkdir -p "$cfgdir"
printf 'singbox_bin: %s\nkillswitch: true\n' "$top/scripts/demo_transport.sh" > "$cfgdir/config.yaml"
inH "$qv" setup --target $WEB:80 "ss://chacha20-ietf-poly1305:$secret@$VPS:8388" >"$work/setup.log" 2>&1 ||
  fail "qv setup"
grep -q 'service installed' "$work/setup.log" || fail "qv setup did not install the service"

# The measures run inside the host, so that no namespace switch is timed with them.
inH python3 - "$qv" "$cfgdir" "$U" "$WEB" "$DNS" "$rounds" "$idle" "$rps" "$work" \
  "/etc/netns/$H/resolv.conf" >"$work/figures.txt" \
  2>"$work/driver.log" <<'PY' || fail "the measures: $(tail -3 "$work/driver.log")"
import json, os, socket, statistics, subprocess, sys, threading, time
qv, cfgdir, uplink, web, dns, rounds, idle, rps, work, resolvconf = sys.argv[1:11]
rounds, idle = int(rounds), int(idle)
sock = cfgdir + "/guardian.sock"
corelog = cfgdir + "/qv.log"
now = time.monotonic

def die(why):
    print("FAILED " + why, flush=True)
    sys.stderr.write(why + "\n")
    sys.exit(1)

def run(*args, timeout=120):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout)

def guardian_status():
    """The Guardian's /v1/status document, or None."""
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(2)
        s.connect(sock)
        s.sendall(b"GET /v1/status HTTP/1.1\r\nHost: local\r\nConnection: close\r\n\r\n")
        data = b""
        while (b := s.recv(65536)):
            data += b
        s.close()
        head, _, body = data.partition(b"\r\n\r\n")
        if b"chunked" in head.lower():
            out, rest = b"", body
            while rest:
                size, _, rest = rest.partition(b"\r\n")
                n = int(size, 16)
                if n == 0:
                    break
                out, rest = out + rest[:n], rest[n + 2:]
            body = out
        return json.loads(body)
    except (OSError, ValueError):
        return None

def protected(core=None):
    """The Guardian says Protected (with the given Core, when one is named)."""
    st = guardian_status()
    return (st is not None and st.get("protection_state") == "protected" and
            (core is None or st.get("core_pid") == core))

def core_pid():
    try:
        pid = int(json.load(open(cfgdir + "/state/core-process.json"))["pid"])
        return pid if pid > 0 else None  # 0 while the Guardian has none
    except (OSError, ValueError, KeyError):
        return None

def alive(pid):
    if not pid or pid <= 0:
        return False
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False

def children(pid):
    out = []
    try:
        for t in os.listdir(f"/proc/{pid}/task"):
            out += [int(c) for c in open(f"/proc/{pid}/task/{t}/children").read().split()]
    except OSError:
        pass
    return out

def resolve(name, timeout):
    """The name's first A address from the host's resolver now, as a program started now
    reads it: the platform writes the file anew, which this process's view does not follow."""
    import struct
    servers = [l.split()[1] for l in open(resolvconf) if l.startswith("nameserver") and len(l.split()) > 1]
    if not servers:
        return None
    q = struct.pack(">HHHHHH", 0x5157, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0" + struct.pack(">HH", 1, 1)
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    u.settimeout(timeout)
    try:
        u.sendto(q, (servers[0], 53))
        r = u.recv(512)
    except OSError:
        return None
    finally:
        u.close()
    if r[3] & 15 or not struct.unpack(">H", r[6:8])[0]:
        return None
    i = len(q)
    for _ in range(struct.unpack(">H", r[6:8])[0]):
        i += 2 if r[i] & 0xC0 == 0xC0 else len(r[i:].split(b"\0", 1)[0]) + 1
        t, _, _, l = struct.unpack(">HHIH", r[i:i + 10])
        i += 10
        if t == 1 and l == 4:
            return socket.inet_ntoa(r[i:i + 4])
        i += l
    return None

def page(timeout=2):
    ip = resolve("page.qv.test", timeout)
    if ip is None:
        return False
    r = run("curl", "-s", "--max-time", str(timeout), "--resolve", f"page.qv.test:80:{ip}",
            "http://page.qv.test/", timeout=timeout + 5)
    return r.stdout.strip() == "hello through the qv tunnel"

def counts():
    out = {}
    for c in ("conn", "dns"):
        r = run("ip", "netns", "exec", uplink, "nft", "list", "counter", "inet", "count", c)
        out[c] = int(r.stdout.split("packets ")[1].split()[0]) if "packets " in r.stdout else -1
    return out

def reset_counts():
    run("ip", "netns", "exec", uplink, "nft", "reset", "counters", "table", "inet", "count")

def snapshot():
    text = ""
    for cmd in ("ip -4 route show table all", "ip -6 route show table all", "ip rule show",
                "nft list ruleset", "ip -br link"):
        text += run("sh", "-c", cmd).stdout
    import re
    lines = [re.sub(r"counter packets \d+ bytes \d+", "counter", l) for l in text.splitlines() if "linkdown" not in l]
    return sorted(lines)

class LogWatch:
    """When the Core's log lines with the given markers first appear, read every 2 ms."""
    def __init__(self, markers):
        self.markers, self.seen, self.stop = markers, {}, False
        self.first_line = None
        try:
            self.offset = os.path.getsize(corelog)
        except OSError:
            self.offset = 0
        self.t = threading.Thread(target=self.loop, daemon=True)
        self.t.start()
    def loop(self):
        buf = ""
        while not self.stop:
            try:
                size = os.path.getsize(corelog)
                if size < self.offset:  # moved aside when full
                    self.offset = 0
                if size > self.offset:
                    with open(corelog, errors="replace") as f:
                        f.seek(self.offset)
                        chunk = f.read()
                        self.offset = f.tell()
                    at = now()
                    if self.first_line is None and chunk.strip():
                        self.first_line = at
                    buf += chunk
                    for m in self.markers:
                        if m not in self.seen and m in buf:
                            self.seen[m] = at
                    buf = buf[-4096:]
            except OSError:
                pass
            time.sleep(0.002)
    def close(self):
        self.stop = True
        self.t.join()

figures = {}
def note(name, value):
    figures.setdefault(name, []).append(value)

STARTED, HEALTHY, TAKEN = "qv tunnel started", "qv tunnel healthy", "qv has taken over this machine"

def up(counted):
    watch = LogWatch([STARTED, HEALTHY, TAKEN])
    t0 = now()
    r = run(qv, "up")
    t_ret = now()
    if r.returncode != 0 or "is now Protected" not in r.stdout + r.stderr:
        watch.close()
        die("qv up did not protect: " + (r.stdout + r.stderr)[-400:])
    while not protected():
        if now() - t0 > 60:
            die("the Guardian did not say Protected within 60 s of qv up")
        time.sleep(0.005)
    t_prot = now()
    time.sleep(0.05)
    watch.close()
    if not counted:
        return
    note("up_protected", t_prot - t0)
    note("up_returned", t_ret - t0)
    s, h, c, first = watch.seen.get(STARTED), watch.seen.get(HEALTHY), watch.seen.get(TAKEN), watch.first_line
    if s is None or h is None or c is None or first is None:
        die("the Core's log did not show its start (first line, tunnel started, healthy, taken over)")
    note("up_health_wait", h - s)
    note("up_rest", (t_prot - t0) - (h - s))
    # The rest, in its steps: the Guardian's start of the Core to the Core's first line; the
    # Core's set-up until its transport starts; the capture after the health gate opened; and
    # from the Core's "taken over" until the Guardian says so.
    note("up_to_first_line", first - t0)
    note("up_first_line_to_started", s - first)
    note("up_capture", c - h)
    note("up_guardian_notice", t_prot - c)

def status_times():
    for args, name in (((qv, "status"), "status"), ((qv, "status", "--json"), "status_json")):
        for _ in range(3):
            t0 = now()
            r = run(*args)
            took = now() - t0
            if r.returncode != 0:
                die(f"{' '.join(args[1:])} failed: {(r.stdout + r.stderr)[-300:]}")
            note(name, took)

def kill_core():
    core = core_pid()
    if core is None or not alive(core):
        die("no running Core to kill")
    reset_counts()
    stop = threading.Event()
    def attempts():  # what a user's programs keep sending meanwhile
        while not stop.is_set():
            try:
                c = socket.create_connection((web, 80), timeout=0.2)
                c.close()
            except OSError:
                pass
            try:
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.sendto(b"\x51\x57\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00\x05probe\x00\x00\x01\x00\x01", (dns, 53))
                u.close()
            except OSError:
                pass
            time.sleep(0.02)
    th = threading.Thread(target=attempts, daemon=True)
    th.start()
    watch = LogWatch([TAKEN])
    t0 = now()
    os.kill(core, 9)
    t_new = t_prot = new = None
    paged = []
    def pages():  # a page through the new Core, tried from its start on, apart from the status
        while not stop.is_set() and not page(0.2):
            pass
        paged.append(now())
    pager = None
    while t_prot is None or not paged:
        if now() - t0 > 60:
            stop.set()
            die(f"no page through a new Core ({new}) with the Guardian saying Protected within 60 s of the kill; "
                f"its status: {json.dumps(guardian_status())[:600]}")
        pid = core_pid()
        if t_new is None and pid is not None and pid != core and alive(pid):
            t_new, new = now(), pid
            pager = threading.Thread(target=pages, daemon=True)
            pager.start()
        if t_new is not None and t_prot is None and protected(new):
            t_prot = now()
        time.sleep(0.005)
    t_page = paged[0]
    stop.set()
    pager.join()
    th.join()
    watch.close()
    if TAKEN in watch.seen:
        note("kill_taken_over", watch.seen[TAKEN] - t0)
    c = counts()
    note("kill_new_core", t_new - t0)
    note("kill_protected", t_prot - t0)
    note("kill_page", t_page - t0)
    note("kill_both", max(t_page, t_prot) - t0)
    note("kill_held", 1 if c["conn"] == 0 and c["dns"] == 0 else 0)
    note("kill_leaked", c["conn"] + c["dns"])

def down(before):
    core = core_pid()
    gone = [p for p in ([core] if core else []) + (children(core) if core else [])]
    t0 = now()
    r = run(qv, "down")
    t_ret = now()
    if r.returncode != 0 or "Protection is off" not in r.stdout + r.stderr:
        die("qv down did not end protection: " + (r.stdout + r.stderr)[-400:])
    while snapshot() != before or any(alive(p) for p in gone):
        if now() - t0 > 60:
            die("the machine was not restored within 60 s of qv down")
        time.sleep(0.01)
    note("down_returned", t_ret - t0)
    note("down_restored", now() - t0)

def load():
    return open("/proc/loadavg").read().split()[0]

loads = [load()]
before = snapshot()
# The warm-up round: the service's first start, first caches; not counted.
up(False)
down(before)
for r in range(rounds):
    up(True)
    status_times()
    kill_core()
    down(before)
    loads.append(load())
    print(f"round {r + 1} of {rounds} done, load {loads[-1]}", file=sys.stderr, flush=True)

# Once, protected: the Guardian's status route, then the idle machine.
up(False)
r = run(rps, sock, "5", "4")
if r.returncode != 0 or not r.stdout.strip():
    die("the Guardian's status route bench: " + r.stderr.strip()[-300:])
note("guardian_rps", float(r.stdout.split()[0]))
loads.append(load())

def guardian_pid():
    # Other Guardians may run on this machine (other tests): this host's is in this namespace.
    mine = os.readlink("/proc/self/ns/net")
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                cmd = open(f"/proc/{p}/cmdline").read().split("\0")
                if os.readlink(f"/proc/{p}/ns/net") != mine:
                    continue
            except OSError:
                continue
            if len(cmd) > 1 and cmd[0].endswith(("qv", "qv.exe")) and "guardian" in cmd[1:]:
                return int(p)
    return None

names = {}
def tasks(pid):
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            st = open(f"/proc/{pid}/task/{t}/status").read()
            names[t] = open(f"/proc/{pid}/task/{t}/comm").read().strip()
        except OSError:
            continue
        v = int(st.split("voluntary_ctxt_switches:")[1].split()[0])
        n = int(st.split("nonvoluntary_ctxt_switches:")[1].split()[0])
        out[t] = v + n
    return out

def ticks(pid):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return int(f[11]) + int(f[12])  # utime + stime of the process, its ended threads too

def rss(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0

time.sleep(5)  # what follows the start settles
who = {"guardian": guardian_pid(), "core": core_pid()}
kids = children(who["core"]) if who["core"] else []
if kids:
    who["transport"] = kids[0]
for k, p in who.items():
    if p is None or not alive(p):
        die(f"no running {k} to watch while idle")
b = {k: (tasks(p), ticks(p)) for k, p in who.items()}
t0 = now()
time.sleep(idle)
secs = now() - t0
hz = os.sysconf("SC_CLK_TCK")
for k, p in who.items():
    if not alive(p):
        die(f"the {k} ended while the machine was idle")
    t1, c1 = tasks(p), ticks(p)
    t0s, c0 = b[k]
    sw = sum(v - t0s.get(t, 0) for t, v in t1.items())
    note(f"idle_wakeups_{k}", sw / secs)
    note(f"idle_cpu_{k}", (c1 - c0) / hz / secs * 100)
    note(f"idle_rss_{k}", rss(p))
    note(f"idle_threads_{k}", len(t1))
    note(f"idle_threads_gone_{k}", sum(1 for t in t0s if t not in t1))
    by = {f"{names.get(t, '?')}/{t}": (v - t0s.get(t, 0)) / secs for t, v in t1.items()}
    top = sorted(by.items(), key=lambda i: -i[1])[:4]
    figures[f"idle_top_{k}"] = ", ".join(f"{n} {w:.1f}/s" for n, w in top if w >= 0.05)
loads.append(load())
down(before)

json.dump({"figures": figures, "loads": loads, "cpus": os.cpu_count(), "rounds": rounds, "idle": idle},
          open(work + "/figures.json", "w"))
PY

python3 - "$work/figures.json" <<'PY' || fail "the report"
import json, statistics, sys
d = json.load(open(sys.argv[1]))
f, rounds = d["figures"], d["rounds"]
def cell(name, scale=1000.0, fmt="{:.0f}"):
    v = f.get(name)
    if not v:
        return "—"
    s = fmt.format(statistics.median(v) * scale)
    if len(v) > 1:
        s += " (" + fmt.format(min(v) * scale) + "–" + fmt.format(max(v) * scale) + ")"
    return s
def med(name):
    v = f.get(name)
    return statistics.median(v) if v else None
def verdict(name, limit, scale=1000.0):
    m = med(name)
    return "" if m is None else ("  within" if m * scale <= limit else "  OVER") + f" {limit:g}"
print(f"user waits: {rounds} rounds after a warm-up, median (range); load average during the run: "
      f"{' '.join(d['loads'])} on {d['cpus']} CPUs")
rows = [
    ("qv up until Protected, ms", "up_protected", None),
    ("  transport's health wait", "up_health_wait", None),
    ("  the rest", "up_rest", 500),
    ("  qv up returned, ms", "up_returned", None),
    ("  until the Core's first line", "up_to_first_line", None),
    ("  its set-up to its transport", "up_first_line_to_started", None),
    ("  the capture after health", "up_capture", None),
    ("  until the Guardian says so", "up_guardian_notice", None),
    # Protected again means the floor moved to a new Core's routes and a page loads through
    # it; the Guardian's status says so later, when it next recomputes (at most 3 s old).
    ("Core SIGKILL until protected again", "kill_page", 2000),
    ("  until the new Core's record", "kill_new_core", None),
    ("  until it has taken over", "kill_taken_over", None),
    ("  until the status says Protected", "kill_protected", None),
    ("  both", "kill_both", None),
    ("qv down until restored, ms", "down_restored", None),
    ("  qv down returned, ms", "down_returned", None),
    ("qv status, ms", "status", 50),
    ("qv status --json, ms", "status_json", 50),
]
for title, name, limit in rows:
    print(f"{title:34} {cell(name):24}{verdict(name, limit) if limit else ''}")
held, leaked = f.get("kill_held", []), f.get("kill_leaked", [])
print(f"{'  kill rounds held (nothing past)':34} {sum(held)} of {len(held)}; packets past the floor in all: {sum(leaked)}")
print(f"{'Guardian /v1/status, req/s':34} {cell('guardian_rps', 1, '{:.0f}')}  (4 client threads, a connection each)")
parts = []
total_w = total_rss = 0.0
for k in ("guardian", "core", "transport"):
    if f"idle_wakeups_{k}" not in f:
        continue
    w, c, r = med(f"idle_wakeups_{k}"), med(f"idle_cpu_{k}"), med(f"idle_rss_{k}")
    th, gone = med(f"idle_threads_{k}"), med(f"idle_threads_gone_{k}")
    top = f.get(f"idle_top_{k}") or "none"
    parts.append(f"{k} {w:.1f}/s, CPU {c:.2f}%, RSS {r / 1024:.1f} MB, {th:.0f} threads ({gone:.0f} ended); "
                 f"the threads that wake most: {top}")
    if k != "transport":
        total_w += w
        total_rss += r
print(f"idle {d['idle']} s, protected, no traffic: wake-ups (context switches) per second, CPU, RSS")
for p in parts:
    print("  " + p)
print(f"  Guardian and Core together: {total_w:.1f} wake-ups/s{'  within' if total_w <= 5 else '  OVER'} 5, "
      f"RSS {total_rss / 1024:.1f} MB{'  within' if total_rss / 1024 <= 40 else '  OVER'} 40")
PY
