#!/usr/bin/env bash
# The demo's stand-in for the sing-box program: it takes the system's "run -c <file>",
# reads the SOCKS inbound and the shadowsocks outbound from that file, and becomes
# ss-local with them, so that the tunnel is a real encrypted shadowsocks connection to
# the server in the demo's VPS namespace.
set -euo pipefail
[ "${1:-}" = run ] && [ "${2:-}" = -c ] && [ -n "${3:-}" ] || { echo "usage: $0 run -c <config.json>" >&2; exit 2; }
dir=$(mktemp -d)
# ss-local reads the secret from a file only this user can read, not from its command line;
# the file is gone before ss-local starts (it reads it through an open descriptor), so
# nothing is left behind however the transport ends.
umask 077
python3 - "$3" "$dir/ss.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
socks = next(i for i in doc["inbounds"] if i.get("type") == "socks")
ss = next(o for o in doc["outbounds"] if o.get("type") == "shadowsocks")
json.dump({"server": ss["server"], "server_port": ss["server_port"], "method": ss["method"],
           "password": ss["password"], "local_address": socks["listen"],
           "local_port": socks["listen_port"], "mode": "tcp_and_udp"}, open(sys.argv[2], "w"))
PY
exec 3<"$dir/ss.json"
rm -rf "$dir"
# Replacing this shell keeps the Core's own child the transport itself, so it dies with the Core.
exec ss-local -c /proc/self/fd/3
