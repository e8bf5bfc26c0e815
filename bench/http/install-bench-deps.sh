#!/usr/bin/env bash
# What run-bench.sh needs beyond the build: nginx as the yardstick and wrk as the load.
set -euo pipefail
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y --no-install-recommends nginx wrk
