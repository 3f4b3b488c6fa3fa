#!/usr/bin/env bash
# zelhost.exe simulate under wine on every example network, against the native
# zelhost's trace of the same netlist, compared as numbers column by column:
# the same columns in the same order, the same output times, and every value
# within
#     |windows - native| <= ZEL_SIM_RTOL * (|native| + max |native column|) + ZEL_SIM_ATOL
# (defaults 1e-6, the examples' own relative tolerance, and 1e-9, below which
# the solver controls no error: a column that is zero but for rounding). The C runtimes' sin and
# cos differ by a few ulps, and the integrator carries such differences
# into its step choices, so the traces agree to the solver's accuracy, not
# to the bit. The largest deviation of each example is reported.
#
# Usage: tests/windows/simulate.sh [native-build] [windows-build]
# Both builds must be built (tests/windows/run.sh does that). ZEL_WINEPREFIX
# as for run.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(realpath -m "${1:-$root/build}")
windows=$(realpath -m "${2:-$root/build-windows}")
rtol=${ZEL_SIM_RTOL:-1e-6}
atol=${ZEL_SIM_ATOL:-1e-9}
wine_run=$root/cmake/toolchains/wine-run.sh
out=$windows/checks/simulate
rm -rf "$out"
mkdir -p "$out"
failed=0

# compare NATIVE.csv WINDOWS.csv: one line, "same ..." or "DIFFERENT ...".
compare() {  # native windows [rtol] [atol]
  awk -F, -v rtol="${3:-$rtol}" -v atol="${4:-$atol}" '
    function abs(x) { return x < 0 ? -x : x }
    { sub(/\r$/, "") }  # the Windows C runtime writes CRLF
    FNR == 1 { if (FILENAME == ARGV[1]) head = $0; else if ($0 != head) bad = "columns differ: " $0; next }
    FILENAME == ARGV[1] {
      n = FNR; cols = NF
      for (c = 1; c <= NF; c++) { v[n, c] = $c + 0; if (abs($c) > scale[c]) scale[c] = abs($c) }
      next
    }
    {
      if (bad) next
      if (NF != cols) { bad = "row " FNR ": " NF " values, native has " cols; next }
      if (FNR > n) { bad = "more rows than the native trace"; next }
      rows = FNR
      for (c = 1; c <= NF; c++) {
        d = abs($c - v[FNR, c]); lim = rtol * (abs(v[FNR, c]) + scale[c]) + atol
        r = lim > 0 ? d / lim : (d > 0 ? 1e300 : 0)
        if (r > worst) { worst = r; where = "row " FNR ", column " c }
        if (d > lim && !bad) bad = sprintf("row %d column %d: %.17g, native %.17g", FNR, c, $c, v[FNR, c])
      }
    }
    END {
      if (!bad && rows != n) bad = "windows has " rows " rows, native " n
      if (bad) { print "DIFFERENT " bad; exit 1 }
      printf "same %d rows x %d columns; largest deviation %.3g of the tolerance%s\n", n - 1, cols, worst,
             (worst > 0 ? " (" where ")" : "")
    }' "$1" "$2"
}

for netlist in "$root"/examples/*/network.toml; do
  name=$(basename "$(dirname "$netlist")")
  # The SDK example's component is built outside the tree, by its own test (tests/sdk).
  [ "$name" = sdk ] && continue
  mkdir -p "$out/$name"
  rc=0
  "$native/bin/zelhost" simulate "$netlist" --csv "$out/$name/native.csv" --quiet >"$out/$name/log" 2>&1 || rc=$?
  # Wine's drive Z: is the root of the file system.
  "$wine_run" "$windows/bin/zelhost.exe" simulate "Z:$netlist" --csv "Z:$out/$name/windows.csv" --quiet \
    >>"$out/$name/log" 2>&1 || rc=$((rc + $?))
  # A netlist whose trace holds differences of much larger quantities (an
  # angle error of two angles near 180 degrees, a Newton correction) says how
  # closely its traces can agree, in comment lines "# windows-compare-rtol: R"
  # and "# windows-compare-atol: A".
  own_rtol=$(sed -n 's/^# windows-compare-rtol: *\([0-9.eE+-]*\).*/\1/p' "$netlist" | head -1)
  own_atol=$(sed -n 's/^# windows-compare-atol: *\([0-9.eE+-]*\).*/\1/p' "$netlist" | head -1)
  if [ $rc -ne 0 ]; then
    printf '%-20s FAILED: a simulation failed (see %s)\n' "$name" "$out/$name/log"
    failed=1
  elif result=$(compare "$out/$name/native.csv" "$out/$name/windows.csv" "$own_rtol" "$own_atol"); then
    printf '%-20s %s\n' "$name" "$result"
  else
    printf '%-20s %s\n' "$name" "$result"
    failed=1
  fi
done
exit $failed
