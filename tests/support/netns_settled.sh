#!/bin/sh
# Waits, inside a network namespace (ip netns exec NS sh netns_settled.sh [SECONDS]), until it
# has settled: every link that is up has its carrier, every Ethernet-like one among them has its
# IPv6 link-local address, and no address is still tentative. A client that watches the network,
# Chromium above all, fails what it has in flight when an address comes or changes, so a test
# starts one only after this. Each of those changes lands a moment after the link is set up
# (the kernel's link watch, then duplicate-address detection), later still on a busy machine.
# Exits 1 within SECONDS (30 by default), naming what has not settled.
set -u
limit=${1:-30}

# One line for each thing still moving; nothing once the namespace stands still.
unsettled() {
  ip -o link show up | while read -r _ name rest; do
    dev=${name%:}
    dev=${dev%%@*}
    [ "$dev" = lo ] && continue
    case "$rest" in
      *" state UP "* | *" state UNKNOWN "*) ;;
      *) echo "$dev has no carrier yet"; continue ;;
    esac
    case "$rest" in *" link/ether "*) ;; *) continue ;; esac
    conf=/proc/sys/net/ipv6/conf/$dev
    [ -r "$conf/disable_ipv6" ] && [ "$(cat "$conf/disable_ipv6")" = 0 ] || continue
    [ "$(cat "$conf/addr_gen_mode" 2>/dev/null)" = 1 ] && continue
    [ -n "$(ip -6 -o addr show dev "$dev" scope link)" ] || echo "$dev has no link-local address yet"
  done
  ip -6 -o addr show tentative | while read -r _ dev _ addr rest; do
    case "$rest" in
      *dadfailed*) echo "$addr on $dev failed duplicate-address detection" ;;
      *) echo "$addr on $dev is still tentative" ;;
    esac
  done
}

# Everything still moving, on one line.
said() { printf '%s' "$why" | tr '\n' ';' | sed 's/;/; /g'; }

start=$(date +%s)
while :; do
  why=$(unsettled)
  [ -z "$why" ] && exit 0
  # A failed detection never clears by itself: no use waiting for it.
  case "$why" in *"failed duplicate-address detection"*)
    echo "the network namespace did not settle: $(said)" >&2
    exit 1 ;;
  esac
  if [ $(($(date +%s) - start)) -ge "$limit" ]; then
    echo "the network namespace did not settle within ${limit}s: $(said)" >&2
    exit 1
  fi
  sleep 0.05
done
