#!/usr/bin/env bash
# All tests, stage by stage, with warnings as errors (ZEL_WERROR):
#   native      the native build (preset native): unit, component, conformance,
#               simulator, example and robustness tests
#   release     Release with g++ (preset release): build and every test
#   clang       Debug with clang 14 (preset debug-clang): build and every test
#   windows     the Windows deliverables, cross-built and checked under wine
#   sanitizers  ASan + UBSan, TSan (scripts/sanitize.sh)
#   fuzzing     libFuzzer over every plug-in (scripts/fuzz.sh)
# Each stage prints its elapsed seconds, and a table of them closes the run
# (also when a stage fails). ZEL_JOBS sets the parallelism (default: the cores
# this process may run on, e.g. 2 under `taskset -c 0,1`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export ZEL_JOBS=${ZEL_JOBS:-$(nproc)}
jobs=$ZEL_JOBS

# A build of a preset and all its tests.
build_and_test() {  # preset
  cmake --preset "$1" -DZEL_WERROR=ON >/dev/null
  cmake --build --preset "$1" -j"$jobs"
  ctest --preset "$1" -j"$jobs"
}
native() { build_and_test native; }
release() { build_and_test release; }
clang() { build_and_test debug-clang; }
windows() { tests/windows/run.sh build build-windows; }
sanitizers() { scripts/sanitize.sh asan tsan; }
fuzzing() { ZEL_FUZZ_SEED=${ZEL_FUZZ_SEED:-1} scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-3}"; }

timings=()
current=
current_start=0
row() { printf '%-12s %6d s  %s' "$1" "$2" "$3"; }
report() {
  [ -n "$current" ] && timings+=("$(row "$current" $((SECONDS - current_start)) FAILED)")
  printf '\n== stage times (%s jobs)\n' "$jobs"
  printf '%s\n' "${timings[@]}"
  printf '%-12s %6d s\n' total "$SECONDS"
}
trap report EXIT
stage() {  # name description
  current=$1 current_start=$SECONDS
  printf '\n== %s: %s\n' "$1" "$2"
  "$1"
  timings+=("$(row "$1" $((SECONDS - current_start)) ok)")
  printf '== %s: %d s\n' "$1" $((SECONDS - current_start))
  current=
}
stage native "frame, component, host, conformance, simulator, example and robustness tests (build)"
stage release "Release build with g++ and every test (build-release)"
stage clang "Debug build with clang 14 and every test (build-clang)"
stage windows "Windows deliverables (build-windows)"
stage sanitizers "every test under ASan+UBSan (build-asan), the concurrency test under TSan (build-tsan)"
stage fuzzing "${ZEL_FUZZ_SECONDS:-3} s per plug-in (build-fuzz)"
