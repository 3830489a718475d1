#!/usr/bin/env bash
# Sets up a fresh machine, builds everything twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both;
# then builds the fuzz targets with clang and runs each for 30 seconds.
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

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
echo "== tests (plain build)"
ctest --test-dir build -j "$jobs" --output-on-failure || status=1
echo "== tests (AddressSanitizer and UndefinedBehaviorSanitizer)"
ctest --test-dir build-sanitize -j "$jobs" --output-on-failure || status=1
echo "== fuzzing"
ctest --test-dir build-fuzz -L fuzz -j "$jobs" --output-on-failure || status=1
exit $status
