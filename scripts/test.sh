#!/usr/bin/env bash
# Sets up a fresh machine, builds everything twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both;
# then builds the fuzz targets with clang and runs each for 30 seconds. It also
# cross-builds kippolink.dll for 32-bit Windows, checks its export table and
# the DLLs it needs, and runs its client program under Wine. Each tree is a
# preset of CMakePresets.json; the sanitizers' options are in their test
# presets.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# The trees of CMakePresets.json: each is configured, built and tested by its
# preset of the same name.
# The release tree is only built: it keeps -O3's warnings out of the code.
trees=(plain sanitize fuzz win32 release)
for tree in "${trees[@]}"; do
  cmake --preset "$tree" >/dev/null
  cmake --build --preset "$tree" -j "$jobs"
done

status=0
passed=0
failed=0
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# Runs one CTest tree and adds its counts to the totals.
run_tests() {
  echo "== $1"
  shift
  set +e
  ctest "$@" -j "$jobs" --output-on-failure 2>&1 | tee "$log"
  local code=${PIPESTATUS[0]}
  set -e
  [ "$code" -eq 0 ] || status=1
  local summary
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    status=1
    return
  fi
  local total bad
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  passed=$((passed + total - bad))
  failed=$((failed + bad))
}
run_tests "kippolink.dll for 32-bit Windows: exports, imports and its client under Wine" --preset win32
run_tests "tests (plain build)" --preset plain
run_tests "tests (AddressSanitizer and UndefinedBehaviorSanitizer)" --preset sanitize
run_tests "fuzzing" --preset fuzz
echo "total: $passed passed, $failed failed"
exit $status
