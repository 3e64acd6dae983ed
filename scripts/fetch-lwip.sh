#!/usr/bin/env bash
# Puts lwIP 2.1.3's source (Debian's source package) in .cache/lwip, which git ignores.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dest="$top/.cache/lwip"
if [ -f "$dest/src/core/tcp.c" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source -qq --download-only lwip >/dev/null 2>&1 && dpkg-source -x --skip-patches lwip_*.dsc src >/dev/null 2>&1)
mkdir -p "$top/.cache"
rm -rf "$dest"
mv "$work/src" "$dest"
grep -Eq 'LWIP_VERSION_REVISION +3' "$dest/src/include/lwip/init.h" || { echo "fetch-lwip: unexpected lwIP version" >&2; exit 1; }
echo "fetch-lwip: lwIP source in $dest"
