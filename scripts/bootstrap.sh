#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12, as root.
# Idempotent: when every package and the lwIP source are present it only checks.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates dpkg-dev
  libboost1.81-all-dev libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfyaml-dev
  libcli11-dev libldns-dev libsodium-dev libre2-dev libarchive-dev zlib1g-dev
  libqrencode-dev zbar-tools libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  microsocks dante-server iproute2 curl dnsutils iperf3 procps psmisc
  openssh-server openssh-client sudo python3 ufw
  nftables iptables libmnl-dev dnsmasq-base shadowsocks-libev dnsperf proxychains4
  chromium nodejs coturn libnss3-tools fonts-noto-cjk
  # The passphrase typed at a real terminal (tmux), the independent readers of sealed fleet
  # records (python3-cryptography), the release site's zip packages and certificates, and
  # the update benchmark's timings.
  tmux python3-cryptography zip openssl time
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Debian's nodejs comes without npm; a nodejs package that carries its own npm conflicts with it.
command -v npm >/dev/null 2>&1 || missing+=(npm)

# Source packages are needed for lwIP; enable deb-src for the suites already configured.
enable_deb_src() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -f "$f" ] && ! grep -q '^Types:.*deb-src' "$f"; then
    sed -i 's/^Types: deb$/Types: deb deb-src/' "$f"
    return 0
  fi
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list && ! grep -q '^deb-src ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >> /etc/apt/sources.list
    return 0
  fi
  return 1
}

need_update=0
enable_deb_src && need_update=1
[ ${#missing[@]} -gt 0 ] && need_update=1
[ -f "$top/.cache/lwip/src/core/tcp.c" ] || need_update=1

export DEBIAN_FRONTEND=noninteractive
if [ "$need_update" = 1 ]; then
  apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  # The 1.74 default Boost conflicts with 1.81's headers.
  apt-get remove -y -qq libboost-all-dev >/dev/null 2>&1 || true
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The dante, ssh, shadowsocks and coturn packages start system services on install; tests and the demo start their own.
systemctl disable --now danted >/dev/null 2>&1 || true
systemctl disable --now shadowsocks-libev >/dev/null 2>&1 || true
systemctl disable --now coturn >/dev/null 2>&1 || true

"$top/scripts/fetch-lwip.sh"
# The page tests drive Chromium with the npm packages pinned in tests/package-lock.json.
if [ ! -d "$top/tests/node_modules/playwright-core" ]; then
  (cd "$top/tests" && npm ci --no-audit --no-fund)
fi
# The MCP server's tests speak to it through a real MCP client, pinned in tests/mcp/package-lock.json.
if [ ! -d "$top/tests/mcp/node_modules/@modelcontextprotocol/sdk" ]; then
  (cd "$top/tests/mcp" && npm ci --no-audit --no-fund)
fi
echo "bootstrap: ready"
