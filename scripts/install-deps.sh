#!/usr/bin/env bash
# Installs what a fresh Debian 12 machine lacks to build, test and run the utility; with
# package names as arguments, those instead (scripts/build-windows.sh passes its own).
# Skips packages already present; uses sudo only when not root. Never asks anything.
set -euo pipefail
packages=(
  g++ cmake ninja-build git                 # toolchain
  libgtest-dev libbenchmark-dev             # tests and benchmarks
  qt6-base-dev                              # the window (Qt 6 Widgets, Qt Test)
  fonts-liberation                          # metric-compatible sans-serif fonts for the window
  clang libclang-rt-14-dev                  # libFuzzer targets
  libsqlite3-dev                            # benchmark contender only
)
if (($#)); then packages=("$@"); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
