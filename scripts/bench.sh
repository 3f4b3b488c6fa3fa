#!/usr/bin/env bash
# Builds the benchmarks (Release, in build-bench) and runs four of them:
#   methods_bench   ns per call of every method of every plug-in through the
#                   host's recorded pointers, the interface cost against the
#                   inlined formula, and the heap/lock audit of the methods
#   network_bench   K independent drives (K = 1, 10, 100): wall time, solver
#                   counts, cost per step and the share of time in plug-ins
#   expr_bench      netlist equations (value and exact gradient) against the
#                   same arithmetic in C++ and in plug-in methods
#   sweep_bench     a 1,000-run `zelhost sweep` with 1, 2, 4, ... all cores:
#                   runs per second, parallel efficiency, overhead per run
# Only the tables are printed. Extra arguments go to methods_bench (e.g.
# --all for every method, --min-time=0.2, --filter=pmsm); NETWORK_ARGS to
# network_bench (e.g. NETWORK_ARGS="--k=1,10 --repeat=5"); SWEEP_ARGS to
# sweep_bench (e.g. SWEEP_ARGS="--runs=200 --jobs=1,8"); ZEL_COMPONENTS
# restricts the deliverables built. Timings are only meaningful on an idle
# machine; methods_bench, network_bench and expr_bench take the best of
# repeated runs, sweep_bench times one sweep per job count. sampled_bench and
# bench/flagship_table.py (with drive_limit) are run by hand (bench/README.md).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build-bench
mkdir -p "$build"

cmake -S "$root" --preset bench \
      "-DZEL_COMPONENTS=${ZEL_COMPONENTS:-}" > "$build/configure.log" 2>&1 \
  || { cat "$build/configure.log"; exit 1; }
# Only what the benchmarks need: the plug-ins, the loader, the simulator.
cmake --build "$build" -j"$(nproc)" --target zel_plugins methods_bench network_bench expr_bench sweep_bench > "$build/build.log" 2>&1 \
  || { tail -40 "$build/build.log"; exit 1; }

echo "== methods_bench =="
"$build/bin/methods_bench" "$@" 2>/dev/null
echo
echo "== network_bench =="
# shellcheck disable=SC2086
"$build/bin/network_bench" ${NETWORK_ARGS:-} 2>/dev/null
echo
echo "== expr_bench =="
"$build/bin/expr_bench" 2>/dev/null
echo "== sweep_bench =="
# shellcheck disable=SC2086
"$build/bin/sweep_bench" ${SWEEP_ARGS:-}
