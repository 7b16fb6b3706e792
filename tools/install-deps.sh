#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need that are not yet installed,
# then the browser test's driver with npm ci (tests/browser, pinned by its package-lock.json).
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  liblua5.1-0-dev libsqlite3-dev libbz2-dev zlib1g-dev libssl-dev openssl ca-certificates
  libboost-url1.81-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  chromium
)
# Node.js runs the browser test's driver; a machine may have it from elsewhere than Debian.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
# Extra tools for developers (fuzzing, load tests, tools/bench-road.sh) are installed on request:
# TARNWICK_DEV_TOOLS=1. The sanitizer and libFuzzer runtimes are only a recommendation of clang, so they
# are named here.
if [ "${TARNWICK_DEV_TOOLS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev wrk nginx-light linux-perf curl)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -q
  $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The driver of the browser test: again whenever the lock file is newer than what npm ci installed. It
# runs no install scripts and downloads no browser; the test uses Debian's chromium.
browser="$(cd "$(dirname "$0")/../tests/browser" && pwd)"
installed="$browser/node_modules/.package-lock.json"
if [ ! -f "$installed" ] || [ "$browser/package-lock.json" -nt "$installed" ]; then
  echo "install-deps: npm ci in tests/browser"
  (cd "$browser" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
fi
