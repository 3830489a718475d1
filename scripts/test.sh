#!/usr/bin/env bash
# Sets up a fresh machine, builds everything twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both;
# then builds the fuzz targets with clang and runs each for 30 seconds. It also
# cross-builds kippolink.dll for 32-bit Windows, checks its export table and
# the DLLs it needs, and runs its client program under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKIPPO_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j "$jobs"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14 \
  -DKIPPO_FUZZ=ON -DKIPPO_FUZZ_SECONDS=30 -DKIPPO_BUILD_TESTS=OFF -DKIPPO_BUILD_APP=OFF >/dev/null
cmake --build build-fuzz -j "$jobs" --target fuzz_targets
cmake -S . -B build-win32 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIPPO_BUILD_APP=OFF >/dev/null
cmake --build build-win32 -j "$jobs"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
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
run_tests "kippolink.dll for 32-bit Windows: exports, imports and its client under Wine" --test-dir build-win32 -V
run_tests "tests (plain build)" --test-dir build
run_tests "tests (AddressSanitizer and UndefinedBehaviorSanitizer)" --test-dir build-sanitize
run_tests "fuzzing" --test-dir build-fuzz -L fuzz
echo "total: $passed passed, $failed failed"
exit $status
