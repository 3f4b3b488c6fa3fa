#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (once per machine).
set -euo pipefail
packages=(cmake ninja-build g++ clang-14 libgtest-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
          libtomlplusplus-dev libsundials-dev g++-mingw-w64-x86-64 wine64 libclang-rt-14-dev gnuplot-nox
          binutils-mingw-w64-x86-64 liblapack-dev libsuitesparse-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
