#!/usr/bin/env bash
# The kill-switch soak: the netns kill-switch test for ROUNDS rounds (100 unless set),
# each killing the Core stand-in with SIGKILL at a random moment under a steady stream of
# connection attempts and DNS queries, then counting what reached the uplink. Prints the
# rounds run and how many of them held (nothing reached the uplink after the kill).
# Needs root; the test makes and removes its own namespaces.
#   bench/killswitch_soak.sh [build dir]
set -uo pipefail
build=${1:-build/default}
bin=$build/tests/netns/killswitch/qv_killswitch_netns_test
[ -x "$bin" ] || { echo "build $bin first (cmake --build --preset default)"; exit 1; }
out=$(QV_KILLSWITCH_ROUNDS=${ROUNDS:-100} "$bin" 2>&1)
rc=$?
[ $rc = 77 ] && { echo "$out" | grep SKIPPED; exit 77; }
[ $rc = 0 ] || echo "$out" | grep -A4 Failure | head -40
line=$(echo "$out" | grep '^rounds=')
echo "killswitch soak: ${line:-no result} (exit $rc)"
exit $rc
