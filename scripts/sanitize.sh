#!/usr/bin/env bash
# Sanitizer runs, each in a build directory of its own:
#   asan  build-asan: every unit, component, conformance and robustness test under
#         AddressSanitizer + UndefinedBehaviorSanitizer (float division by zero
#         included), leak checking on, no suppressions;
#   tsan  build-tsan: the concurrency test (every method of every plug-in from 8
#         threads) under ThreadSanitizer, and its fixture that must be reported.
# Usage: scripts/sanitize.sh [asan] [tsan]     (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)

# -O1 (with the assertions of a debug build): instrumented code at -O2 takes
# twice as long to compile, and these builds are about finding faults.
configure() {  # dir flags
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEL_BUILD_BENCH=OFF -DZEL_WERROR=ON \
    -DCMAKE_C_FLAGS="-O1 $2" -DCMAKE_CXX_FLAGS="-O1 $2" >/dev/null
}

for run in "${runs[@]}"; do
  case "$run" in
    asan)
      # g++: the null-pointer checks of UBSan make g++ 12 treat `&function != nullptr`
      # as non-constant, which the frame's static_asserts need; a null dereference
      # still stops the run (ASan reports the SEGV). The instrumentation also
      # misleads g++'s maybe-uninitialized analysis inside <regex>, so that one
      # warning is off here (the plain build keeps it).
      configure build-asan "-fsanitize=address,undefined,float-divide-by-zero -fno-sanitize=null,nonnull-attribute,returns-nonnull-attribute -fno-sanitize-recover=all -fno-omit-frame-pointer -Wno-maybe-uninitialized"
      cmake --build build-asan -j"$jobs"
      ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
      UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --test-dir build-asan -j"$jobs" --output-on-failure
      ;;
    tsan)
      configure build-tsan "-fsanitize=thread -fno-omit-frame-pointer"
      cmake --build build-tsan -j"$jobs" --target concurrency_test
      ctest --test-dir build-tsan -j"$jobs" --output-on-failure -R '^robustness\.'
      ;;
    *)
      echo "usage: scripts/sanitize.sh [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
