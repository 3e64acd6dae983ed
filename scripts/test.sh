#!/usr/bin/env bash
# The one set-up-and-test command: bootstrap, build both presets, run every test.
# It ends by listing every skipped test and every skipped case inside a test; under CI=true
# (where the run is root on a machine the bootstrap has set up) any skip fails the run.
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
# Each preset's test report (every test's status and whole output) outlives its build tree.
reports="$top/build/test-reports"
mkdir -p "$reports"
skipped=""
for preset in default asan; do
  echo "=== preset $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  # The tests need only what was linked; on a small disk the objects and archives
  # (several GB under the sanitizers) are the room the tests' installed copies need.
  if [ "${CI:-}" = true ]; then find "build/$preset" \( -name '*.o' -o -name '*.a' \) -delete; fi
  rm -f "$reports/$preset.xml"
  ctest --preset "$preset" -j "$jobs" --output-junit "$reports/$preset.xml" \
    --test-output-size-passed 67108864 --test-output-size-failed 67108864 || status=1
  list=""
  if [ -f "$reports/$preset.xml" ]; then
    list=$(python3 scripts/skipped_tests.py "$reports/$preset.xml") || [ $? = 1 ] || status=1
  else
    echo "ctest wrote no test report for $preset"
    status=1
  fi
  [ -z "$list" ] || skipped+="$(printf '%s\n' "$list" | sed "s/^/$preset: /")"$'\n'
  # A CI machine keeps only one tree at a time; its disk may be small.
  if [ "${CI:-}" = true ]; then rm -rf "build/$preset"; fi
done
# The log's end is what is often read: each failed test's own words are repeated there.
for preset in default asan; do
  [ -f "$reports/$preset.xml" ] || continue
  failed=$(python3 scripts/failed_tests.py "$reports/$preset.xml") || true
  [ -z "$failed" ] || printf '=== failed in %s ===\n%s\n' "$preset" "$failed"
done
echo "=== skipped ==="
if [ -z "$skipped" ]; then
  echo "none"
else
  printf '%s' "$skipped"
  # As root on a machine the bootstrap has set up every test must run.
  if [ "${CI:-}" = true ]; then
    echo "a test or a case was skipped: under CI every one must run"
    status=1
  fi
fi
exit $status
