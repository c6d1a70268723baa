#!/usr/bin/env bash
# Installs the Debian packages that are missing for one purpose, and no more.
#   scripts/setup.sh run    what building and running the node needs
#   scripts/setup.sh test   the above, plus the tests, fuzzers, benchmarks,
#                           the real components the tests drive (a Prometheus
#                           server, nftables, vde2, tmux) and the plot tools
#   scripts/setup.sh package  run, plus what makes the Debian package
#   scripts/setup.sh demo     run, plus tmux for the three-machine demo
#   scripts/setup.sh kiosk    run, plus the browser and the Korean font that
#                             show the kiosk page on the machine's screen
# Safe to run again: it installs nothing when nothing is missing.
set -euo pipefail

profile=${1:-run}

run_packages=(g++ cmake make pkg-config libcli11-dev libsqlite3-dev
              libtomlplusplus-dev libasio-dev nlohmann-json3-dev
              prometheus-cpp-dev libspdlog-dev libsystemd-dev
              libmicrohttpd-dev libqrencode-dev zlib1g-dev)
test_packages=(libgtest-dev libgmock-dev googletest libbenchmark-dev sqlite3
               clang libclang-rt-14-dev clang-format iproute2 procps
               prometheus nftables vde2 tmux gnuplot-nox dpkg-dev file
               python3 chromium chromium-driver python3-selenium fonts-nanum
               lintian)
package_packages=(dpkg-dev file)
demo_packages=(tmux)
kiosk_packages=(chromium fonts-nanum)

case "$profile" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  package) packages=("${run_packages[@]}" "${package_packages[@]}") ;;
  demo) packages=("${run_packages[@]}" "${demo_packages[@]}") ;;
  kiosk) packages=("${run_packages[@]}" "${kiosk_packages[@]}") ;;
  *)
    echo "usage: scripts/setup.sh run|test|package|demo|kiosk" >&2
    exit 2
    ;;
esac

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
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
