#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need.
# Used by the README commands and by CI, so the three never disagree.
#   install-deps.sh            build, tests, demo
#   install-deps.sh --browser  also what the browser test needs (Chromium, Node.js, npm), each
#                              only when its command is missing
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config git
  libfmt-dev libtomlplusplus-dev libsimdjson-dev libmosquitto-dev
  libboost-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients
  clang-16 libclang-rt-16-dev  # fuzzing: scripts/fuzz.sh
  curl procps
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${1:-} == --browser ]]; then
  command -v chromium >/dev/null || missing+=(chromium)
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
