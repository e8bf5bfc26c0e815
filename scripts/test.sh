#!/usr/bin/env bash
# Installs what is missing, builds and runs every test:
#   1. the release build: unit and integration tests, then the browser test;
#   2. every fuzzer for a short while (QUORVANE_FUZZ_SECONDS, default 60 each);
#   3. the same tests again under AddressSanitizer + UndefinedBehaviorSanitizer, and under
#      ThreadSanitizer.
# QUORVANE_QUICK=1 stops after step 1.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

jobs=$(nproc)
log_dir=$(mktemp -d)
trap 'rm -rf "$log_dir"' EXIT
passed=0
failed=0

# Runs ctest for a preset, keeping the tally; a failing run still lets the others report.
run_ctest() {
  local preset=$1
  shift
  local out="$log_dir/ctest-$preset.log"
  local status=0
  ctest --preset "$preset" -j "$jobs" "$@" 2>&1 | tee "$out" || status=$?
  local line total fails
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1 || true)
  if [ -n "$line" ]; then
    fails=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
    total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$line")
    passed=$((passed + total - fails))
    failed=$((failed + fails))
  elif [ "$status" -ne 0 ]; then
    failed=$((failed + 1))
  fi
  return 0
}

build() {
  cmake --preset "$1"
  cmake --build --preset "$1" -j "$jobs"
}

build release
run_ctest release

if ./scripts/test-browser.sh; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

if [ "${QUORVANE_QUICK:-0}" != 1 ]; then
  if [ -x scripts/fuzz.sh ]; then
    if ./scripts/fuzz.sh "${QUORVANE_FUZZ_SECONDS:-60}"; then
      passed=$((passed + 1))
    else
      failed=$((failed + 1))
    fi
  fi
  build asan
  run_ctest asan
  build tsan
  run_ctest tsan
fi

echo
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
