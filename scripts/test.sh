#!/usr/bin/env bash
# The one set-up-and-test command: bootstrap, build both presets, run every test.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/bootstrap.sh
# Every package's includes match the dependencies its CMake target declares and the
# subsystem order; the self-test first shows that the check still refuses what it must.
python3 scripts/check_includes.py --self-test
python3 scripts/check_includes.py
jobs=$(nproc)
status=0
for preset in default asan; do
  echo "=== preset $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # The tests need only what was linked; on a small disk the objects and archives
  # (several GB under the sanitizers) are the room the tests' installed copies need.
  if [ "${CI:-}" = true ]; then find "build/$preset" \( -name '*.o' -o -name '*.a' \) -delete; fi
  ctest --preset "$preset" -j "$jobs" || status=1
  # A CI machine keeps only one tree at a time; its disk may be small.
  if [ "${CI:-}" = true ]; then rm -rf "build/$preset"; fi
done
exit $status
