#!/usr/bin/env bash
# Installs the Debian packages the node, its tests, fuzzers and benchmarks
# need, when any of them is missing. Safe to run again.
set -euo pipefail

packages=(g++ cmake make libgtest-dev libgmock-dev googletest libbenchmark-dev
          libcli11-dev libsqlite3-dev sqlite3 clang libclang-rt-14-dev
          clang-format iproute2 procps)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" \
    || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q "${missing[@]}"
