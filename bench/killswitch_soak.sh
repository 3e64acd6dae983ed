#!/usr/bin/env bash
# The kill-switch soak: the netns kill-switch test for ROUNDS rounds (100 unless set) of each
# of its two kinds: the Core stand-in that only holds the crash floor, killed with SIGKILL at
# a random moment, and the real capturing Core (`qv run`), killed during its start, in its
# steady state and during its shutdown; both under a steady stream of connection attempts
# and DNS queries, then counting what reached the uplink. Prints the rounds run and how many
# held (nothing reached the uplink past the floor after the kill).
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
echo "$out" | grep -E '^(core )?rounds=' | sed 's/^/killswitch soak: /'
echo "killswitch soak: exit $rc"
exit $rc
