#!/usr/bin/env bash
# All tests, stage by stage, with warnings as errors (ZEL_WERROR). Each test
# carries the label of its group (tests/CMakeLists.txt); a stage builds the
# targets zel_tests_<label> of the labels it runs, or everything:
#   native      preset native (RelWithDebInfo): builds everything, benchmarks
#               included, and runs every test; fails on a test without a label
#   release     preset release (g++ -O3): the tests where optimisation changes
#               behaviour, built and run: labels frame, components,
#               conformance, sim, examples, basic, robustness
#   clang       preset debug-clang (clang 14, Debug): builds everything, and
#               runs the same labels as release
#   windows     the Windows deliverables, cross-built and checked under wine
#   sanitizers  ASan + UBSan over every label but windows and sdk, TSan over
#               the concurrency test (scripts/sanitize.sh)
#   fuzzing     libFuzzer over every plug-in (scripts/fuzz.sh)
# Every test runs in the native stage; host, sweep, windows and sdk run there
# (host and sweep under ASan too), not in the release and clang stages.
# Each stage prints its elapsed seconds, and a table of them closes the run
# (also when a stage fails). ZEL_JOBS sets the parallelism (default: the cores
# this process may run on, e.g. 2 under `taskset -c 0,1`).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export ZEL_JOBS=${ZEL_JOBS:-$(nproc)}
jobs=$ZEL_JOBS

# The tests where optimisation or the compiler changes behaviour: formulas and
# physics, the simulator, the example and basic networks, conformance and the
# robustness of every plug-in (the release and clang stages run these).
compiled_labels=(frame components conformance sim examples basic robustness)

configure() { cmake --preset "$1" -DZEL_WERROR=ON >/dev/null; }
# Builds what the tests of the labels run, or everything without labels.
build() {  # preset [label...]
  local preset=$1 targets=()
  shift
  [ $# -gt 0 ] && targets=(--target "${@/#/zel_tests_}")
  cmake --build --preset "$preset" -j"$jobs" "${targets[@]}"
}
# Runs the tests of the labels, or every test without labels.
run_tests() {  # preset [label...]
  local preset=$1 select=()
  shift
  [ $# -gt 0 ] && select=(-L "^($(IFS='|'; echo "$*"))\$")
  ctest --preset "$preset" -j"$jobs" "${select[@]}"
}
native() {
  configure native
  build native
  # A test without a label would run in no stage but this one.
  local unlabeled
  unlabeled=$(ctest --preset native -N -LE . | sed -n 's/^ *Test *#[0-9]*: //p')
  if [ -n "$unlabeled" ]; then
    printf 'tests without a label (tests/CMakeLists.txt, zel_gtest and zel_label):\n%s\n' "$unlabeled" >&2
    return 1
  fi
  run_tests native
}
release() { configure release; build release "${compiled_labels[@]}"; run_tests release "${compiled_labels[@]}"; }
clang() { configure debug-clang; build debug-clang; run_tests debug-clang "${compiled_labels[@]}"; }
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
stage release "Release build with g++: ${compiled_labels[*]} (build-release)"
stage clang "Debug build with clang 14 of everything; tests ${compiled_labels[*]} (build-clang)"
stage windows "Windows deliverables (build-windows)"
stage sanitizers "every test but windows and sdk under ASan+UBSan (build-asan), the concurrency test under TSan (build-tsan)"
stage fuzzing "${ZEL_FUZZ_SECONDS:-3} s per plug-in (build-fuzz)"
