#!/usr/bin/env bash
# The sensorless drive with the estimator started 10 electrical degrees off
# the rotor's angle at rest: the same network, its start values turned.
# Usage: start_error.sh ZELHOST OUTPUT_DIR (writes start_error.csv and .png)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
zelhost="$1"; out="$2"
mkdir -p "$out"
tmp="$(mktemp -d)"; trap 'rm -rf "$tmp"' EXIT
# th = pi + 10 deg; the flux at rest psi_pm (sin th, cos th).
th=3.3161255787892263; psi1=-0.017364817766693033; psi2=-0.09848077530122082
sed -e "s/= 3.141592653589793/= $th/" \
    -e "/^var = \"fp.psi1\"/,/^start/s/^start = .*/start = $psi1/" \
    -e "/^var = \"fp.psi2\"/,/^start/s/^start = .*/start = $psi2/" \
    -e 's/^title = .*/title = "Sensorless PMSM pump drive, estimator started 10 degrees off"/' \
    "$here/network.toml" >"$tmp/start_error.toml"
"$zelhost" simulate "$tmp/start_error.toml" --csv "$out/start_error.csv" --plot "$out/start_error.png"
