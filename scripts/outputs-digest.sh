#!/usr/bin/env bash
# Runs every example network and a set of small-signal commands with a built
# zelhost and prints one SHA-256 line per output (traces, JSON, CSV, the text
# each command prints), so that a change meant to leave behaviour alone can be
# shown to: run it before and after, then `diff` the two listings.
#   scripts/outputs-digest.sh [BUILD_DIR] > digest.txt
# The summary's wall-time line is dropped from the text.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
zelhost=$build/bin/zelhost

[ -x "$zelhost" ] || { echo "no zelhost in $build" >&2; exit 2; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export ZELHOST_MANIFEST=$PWD/$build/plugins/manifest.json

# Text output with timings and the scratch folder's name taken out.
clean() { sed -E -e '/wall time/d' -e "s#$out#OUT#g"; }
digest() {  # label file (a file the command did not write: "absent")
  if [ -f "$2" ]; then
    printf '%s  %s\n' "$(sha256sum <"$2" | cut -c1-64)" "$1"
    rm -f "$2"
  else
    printf 'absent  %s\n' "$1"
  fi
}
run() {  # label args...
  local label=$1 rc=0
  shift
  "$zelhost" "$@" >"$out/stdout" 2>&1 || rc=$?
  clean <"$out/stdout" >"$out/text"
  printf 'exit %s\n' "$rc" >>"$out/text"
  digest "$label (text)" "$out/text"
}

for net in examples/*/network.toml tests/basic/netlists/*.toml; do
  name=${net%/network.toml}
  name=${name%.toml}
  run "simulate $name" simulate "$net" --csv "$out/trace.csv"
  [ -f "$out/trace.csv" ] && digest "simulate $name (csv)" "$out/trace.csv"
done

pmsm=examples/pmsm_fixed_speed/network.toml
damper=tests/sim/netlists/small_signal/damper.toml
pi=examples/sampled_pi_current/network.toml
for point in "--at 0.1" "--steady"; do
  run "modes pmsm $point" modes $pmsm $point
  run "linearize pmsm $point" linearize $pmsm $point --out "$out/lin.json"
  digest "linearize pmsm $point (json)" "$out/lin.json"
done
run "steady pmsm periodic" steady $pmsm --periodic --period 0.015707963267948967
run "modes pmsm periodic" modes $pmsm --periodic --period 0.015707963267948967
run "bode pmsm" bode $pmsm --at 0.1 --input src.amp --output motor.iq --from 1 --to 1e4 --csv "$out/bode.csv"
digest "bode pmsm (csv)" "$out/bode.csv"
run "bode damper" bode $damper --input d.w1 --output d.tau --from 0.1 --to 1000 --points 5 --csv "$out/bode.csv"
digest "bode damper (csv)" "$out/bode.csv"
run "modes damper" modes $damper
run "modes pi" modes $pi
run "modes pi tick" modes $pi --at 0.0505
run "linearize pi" linearize $pi --out "$out/lin.json"
digest "linearize pi (json)" "$out/lin.json"
run "bode pi" bode $pi --input r --output rl.i --from 1 --to 500 --points 9 --csv "$out/bode.csv"
digest "bode pi (csv)" "$out/bode.csv"
