#!/usr/bin/env bash
# The main job: build every plug-in and the host, check every plug-in, then
# simulate the flagship example (a sensorless permanent-magnet pump drive
# started from rest) to a CSV trace and a plot in build/examples/, and the same
# drive with its estimator started 10 degrees off.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset native >/dev/null
cmake --build build -j"$(nproc)"
build/bin/zelhost check --all
mkdir -p build/examples
build/bin/zelhost simulate examples/sensorless_drive/network.toml \
  --csv build/examples/sensorless_drive.csv --plot build/examples/sensorless_drive.png
examples/sensorless_drive/start_error.sh build/bin/zelhost build/examples
