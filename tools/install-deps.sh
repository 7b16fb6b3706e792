#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages the build and the tests need that are not yet installed.
# Safe to run again: it does nothing when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  liblua5.1-0-dev libsqlite3-dev libbz2-dev zlib1g-dev libssl-dev openssl ca-certificates
  libboost-url1.81-dev libboost-json1.81-dev
  libgtest-dev libgmock-dev libbenchmark-dev
)
# Extra tools for developers (fuzzing, load tests) are installed on request: TARNWICK_DEV_TOOLS=1.
# The sanitizer and libFuzzer runtimes are only a recommendation of clang, so they are named here.
if [ "${TARNWICK_DEV_TOOLS:-0}" = 1 ]; then
  packages+=(clang libclang-rt-14-dev wrk)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "install-deps: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
