#!/usr/bin/env bash
# The component SDK as a user sees it: install a zel build into a prefix, build
# the out-of-tree example (examples/sdk) against it, and have the installed
# zelhost accept the plug-in.
#
# Usage: tests/sdk/run.sh <zel-build> <work-dir>
#   native build:  check by path (manifest beside it), the bare file alone,
#                  by name through the example's own manifest, and simulate;
#                  the library's plug-ins installed with their manifest, and a
#                  network of both with the two manifests combined.
#   Windows build (a cross build with the mingw toolchain): cross-build the
#                  example with the prefix's toolchain file, check its export
#                  and import tables (ZEL_ZELWIN: zelwin of a native build) and,
#                  when wine is there, zelhost.exe check under wine in
#                  ZEL_WINEPREFIX (default <work-dir>/wine).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "$1")
work=$(realpath -m "$2")
prefix=$work/prefix
example=$work/example
jobs=${ZEL_JOBS:-4}
fail() { printf 'FAILED: %s\n' "$*"; exit 1; }
expect() {  # expected-exit command...: runs it, shows its output, checks the exit code
  local want=$1 rc=0
  shift
  "$@" || rc=$?
  [ "$rc" -eq "$want" ] || fail "exit $rc (expected $want): $*"
}

rm -rf "$prefix" "$example"
cmake --install "$build" --prefix "$prefix" >/dev/null
windows=$([ -f "$build/bin/zelhost.exe" ] && echo Windows || echo native)
zelcmake=$prefix/lib/cmake/zel

if [ "$windows" = native ]; then
  cmake -S "$root/examples/sdk" -B "$example" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
  cmake --build "$example" -j"$jobs" >/dev/null
  zelhost=$prefix/bin/zelhost
  plugin=$(ls "$example"/plugins/tp*.so)
  expect 0 "$zelhost" check "$plugin"
  mkdir -p "$work/bare" && cp "$plugin" "$work/bare/"
  expect 0 "$zelhost" check "$work/bare/$(basename "$plugin")"
  expect 0 "$zelhost" --manifest "$example/plugins/manifest.json" check resistor_plugin
  expect 0 "$zelhost" --manifest "$example/plugins/manifest.json" simulate "$root/examples/sdk/network.toml" \
    --csv "$work/resistor.csv" --quiet
  # The same network naming the plug-in by its path (its manifest.json beside it gives the names).
  sed "s|\"resistor_plugin\"|\"$plugin\"|" "$root/examples/sdk/network.toml" >"$work/by_path.toml"
  expect 0 "$zelhost" simulate "$work/by_path.toml" --csv "$work/by_path.csv" --quiet
  # The library's plug-ins come with the SDK: the installed zelhost finds them by name without
  # --manifest, and a network mixes them with the user's, the two manifests combined.
  library=$prefix/plugins/manifest.json
  [ -f "$library" ] || fail "the SDK has no library manifest at $library"
  expect 0 "$zelhost" check damping_plugin
  mine=$example/plugins/manifest.json
  { cat "$root/examples/sdk/network.toml"
    printf '[components.d]\nplugin = "damping_plugin"\nparameters = { alpha = 3.0 }\n'
    printf '[[input]]\nvar = "d.w1"\nconstant = 2.0\n[[reference]]\nvar = "d.w2"\n'; } >"$work/mixed.toml"
  expect 0 "$zelhost" --manifest "$mine" --manifest "$library" simulate "$work/mixed.toml" --csv "$work/mixed.csv" --quiet
  ZELHOST_MANIFEST="$mine:$library" expect 0 "$zelhost" check resistor_plugin damping_plugin
  # A deliverable in both manifests is refused, naming both files.
  out=$("$zelhost" --manifest "$library" --manifest "$library" list 2>&1) && fail "a manifest named twice was taken"
  sed 's/"resistor_plugin"/"damping_plugin"/' "$mine" >"$work/clash.json"
  rc=0; out=$("$zelhost" --manifest "$work/clash.json" --manifest "$library" list 2>&1) || rc=$?
  [ "$rc" -eq 5 ] && [[ $out == *"damping_plugin is listed by two manifests, $work/clash.json and $library"* ]] ||
    fail "a deliverable in two manifests: exit $rc, $out"
  # The damper: tau = alpha (w1 - w2) = 6 N*m.
  awk -F, 'NR == 1 { for (k = 1; k <= NF; k++) col[$k] = k; next } { t = $col["d.tau"] }
           END { exit !(t - 6 < 1e-9 && 6 - t < 1e-9) }' "$work/mixed.csv" || fail "the damper's torque in $work/mixed.csv is wrong"
  # The last row: i = 2 V / 4 Ohm, p = 1 W.
  for trace in "$work/resistor.csv" "$work/by_path.csv" "$work/mixed.csv"; do
    awk -F, 'NR == 1 { for (k = 1; k <= NF; k++) col[$k] = k; next }
              { i = $col["r.i"]; p = $col["r.p"] }
              END { exit !(i - 0.5 < 1e-9 && 0.5 - i < 1e-9 && p - 1 < 1e-9 && 1 - p < 1e-9) }' "$trace" ||
      fail "the simulated current or power in $trace is wrong"
  done
else
  export ZEL_WINEPREFIX=${ZEL_WINEPREFIX:-$work/wine}
  cmake -S "$root/examples/sdk" -B "$example" -G Ninja --toolchain "$zelcmake/toolchains/mingw-w64-x86_64.cmake" \
        -Dzel_DIR="$zelcmake" >/dev/null
  cmake --build "$example" -j"$jobs" >/dev/null
  plugin=$(ls "$example"/plugins/tp*.zelw64)
  objdump=${ZEL_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
  zelwin=${ZEL_ZELWIN:-}
  [ -n "$zelwin" ] || fail "set ZEL_ZELWIN to the zelwin of a native build"
  expect 0 "$zelwin" pe --objdump "$objdump" --manifest "$example/plugins/manifest.json"
  # A relative name: a Unix path would look like a Windows-style option to zelhost.exe.
  (cd "$example/plugins" && expect 0 "$zelcmake/toolchains/wine-run.sh" "$prefix/bin/zelhost.exe" check "$(basename "$plugin")")
fi
echo "SDK example accepted ($windows build $build)"
