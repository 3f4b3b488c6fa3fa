#!/usr/bin/env bash
# The main job: build every plug-in and the host, check every plug-in, then
# simulate the flagship example (a permanent-magnet drive started from rest)
# to a CSV trace and a plot in build/examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset native >/dev/null
cmake --build build -j"$(nproc)"
build/bin/zelhost check --all
mkdir -p build/examples
build/bin/zelhost simulate examples/pmsm_spin_up/network.toml \
  --csv build/examples/pmsm_spin_up.csv --plot build/examples/pmsm_spin_up.png
