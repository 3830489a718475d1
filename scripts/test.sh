#!/usr/bin/env bash
# Sets up a fresh machine, builds everything twice (plain, and with
# AddressSanitizer and UndefinedBehaviorSanitizer) and runs every test in both;
# then builds the fuzz targets with clang and runs each for 30 seconds. It also
# cross-builds kippolink.dll for 32-bit Windows, checks its export table and
# the DLLs it needs, and runs its client program under Wine, and does the same
# for 64-bit Windows under wine64, which runs where no 32-bit program does.
# Each tree is a preset of CMakePresets.json; the sanitizers' options are in
# their test presets. The closing line counts the tests that passed, failed
# and skipped themselves; the skipped ones are named above it with the reason.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

jobs=$(nproc)
# The trees of CMakePresets.json: each is configured, built and tested by its
# preset of the same name.
# The release tree is only built: it keeps -O3's warnings out of the code.
trees=(plain sanitize fuzz win32 win64 release)
for tree in "${trees[@]}"; do
  cmake --preset "$tree" >/dev/null
  cmake --build --preset "$tree" -j "$jobs"
done

status=0
passed=0
failed=0
skipped=0
skipped_tests=()
log=$(mktemp)
junit=$(mktemp)
trap 'rm -f "$log" "$junit"' EXIT
# The tests of a CTest JUnit file that skipped themselves, one a line: the
# name, a tab and the reason, which is the line after GoogleTest's "Skipped"
# or else the first line of the test's output.
skipped_in() {
  awk '
    function unescape(text) {
      gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
      gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
      return text
    }
    /^\t<testcase / {
      name = $0; sub(/^\t<testcase name="/, "", name); sub(/".*/, "", name)
      skip = 0; output = 0; reason = ""; first_line = 0; from_gtest = 0; after_skipped = 0
      next
    }
    /^\t\t<skipped message="SKIP_/ {
      skip = 1; reason = $0; sub(/.*message="/, "", reason); sub(/".*/, "", reason)
    }
    skip && /<system-out>/ { output = 1; sub(/.*<system-out>/, "") }
    skip && output {
      closing = sub(/<\/system-out>.*/, "")
      if (after_skipped && $0 != "") { reason = $0; from_gtest = 1 }
      after_skipped = !from_gtest && /: Skipped$/
      if (!from_gtest && !first_line && $0 ~ /[^ \t]/) { reason = $0; first_line = 1 }
      if (closing) output = 0
    }
    /^\t<\/testcase>/ && skip { print name "\t" unescape(reason) }
  ' "$1"
}
# Runs the tests of one preset and adds their counts to the totals.
run_tests() {
  local preset=$1
  echo "== $2"
  set +e
  ctest --preset "$preset" -j "$jobs" --output-on-failure --output-junit "$junit" 2>&1 | tee "$log"
  local code=${PIPESTATUS[0]}
  set -e
  [ "$code" -eq 0 ] || status=1
  local summary
  summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$summary" ]; then
    status=1
    return
  fi
  # CTest counts a skipped test among those that passed.
  local total bad name reason skips=0
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$summary")
  bad=$(sed -E 's/.*passed, ([0-9]+) tests? failed.*/\1/' <<<"$summary")
  while IFS=$'\t' read -r name reason; do
    skipped_tests+=("$name ($preset): $reason")
    skips=$((skips + 1))
  done < <(skipped_in "$junit")
  passed=$((passed + total - bad - skips))
  failed=$((failed + bad))
  skipped=$((skipped + skips))
}
run_tests win32 "kippolink.dll for 32-bit Windows: exports, imports and its client under Wine"
run_tests win64 "kippolink.dll for 64-bit Windows, a test tree: exports, imports and its client under wine64"
run_tests plain "tests (plain build)"
run_tests sanitize "tests (AddressSanitizer and UndefinedBehaviorSanitizer)"
run_tests fuzz "fuzzing"
if [ "$skipped" -gt 0 ]; then
  echo "skipped:"
  printf '  %s\n' "${skipped_tests[@]}"
fi
echo "total: $passed passed, $failed failed, $skipped skipped"
exit $status
