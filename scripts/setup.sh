#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need (once per machine).
set -euo pipefail
packages=(cmake ninja-build g++ clang-14 libgtest-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
          libtomlplusplus-dev libsundials-dev g++-mingw-w64-x86-64 wine64 libclang-rt-14-dev gnuplot-nox graphviz
          binutils-mingw-w64-x86-64 dpkg-dev libsuitesparse-dev liblapack-dev libarpack2-dev munge slurmctld slurmd slurm-client)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  flock /tmp/zel-apt.lock $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive flock /tmp/zel-apt.lock \
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The solver: SUNDIALS (IDA) built at -O2 from Debian's own source package of
# the installed version (Debian's binary is built at -O0), into build-solver/.
# apt-get source needs deb-src entries: add them, once, beside the deb entries
# of Debian's archives, in the file's own format (deb822 .sources or classic).
debsrc_configured() {
  grep -Eqs '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' \
    /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources
}
if ! debsrc_configured; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  echo "Adding deb-src entries for Debian's archives (/etc/apt/sources.list.d/zel-deb-src.*)"
  classic=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -nE '/debian/s/^[[:space:]]*deb[[:space:]]+/deb-src /p' || true)
  deb822=$(awk 'BEGIN { RS = ""; ORS = "\n\n" }
    /(^|\n)Types:[^\n]*deb/ && /(^|\n)URIs:[^\n]*debian/ && !/(^|\n)Enabled:[[:space:]]*no/ {
      sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
  [ -n "$classic" ] && printf '%s\n' "$classic" | $SUDO tee /etc/apt/sources.list.d/zel-deb-src.list >/dev/null
  [ -n "$deb822" ] && printf '%s' "$deb822" | $SUDO tee /etc/apt/sources.list.d/zel-deb-src.sources >/dev/null
  flock /tmp/zel-apt.lock $SUDO apt-get update -qq
fi
"$(dirname "$0")/build-solver.sh" native
