#!/usr/bin/env bash
# Runs the web interface's test in a real browser: headless Chromium (Debian's package) driven
# by Playwright, against the service recording from a local mosquitto. Installs what is
# missing, builds the service if needed, and exits non-zero when a check fails.
# Screenshots and the service's output are kept in tests/browser/artifacts/.
#
# Environment: QUORVANE_BIN, the service binary (default build/release/src/quorvane).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh --browser

export QUORVANE_BIN="${QUORVANE_BIN:-$PWD/build/release/src/quorvane}"
if [ ! -x "$QUORVANE_BIN" ]; then
  cmake --preset release
  cmake --build --preset release --target quorvane -j "$(nproc)"
fi

cd tests/browser
npm ci --no-audit --no-fund
rm -rf artifacts
node --test explorer.test.mjs
