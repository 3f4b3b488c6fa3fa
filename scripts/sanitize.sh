#!/usr/bin/env bash
# Sanitizer runs, each in a build directory of its own:
#   asan  build-asan: every test under AddressSanitizer +
#         UndefinedBehaviorSanitizer (float division by zero included), leak
#         checking on, no suppressions; but those of the labels windows (zelwin,
#         a native tool for the Windows checks) and sdk (not on a sanitizer
#         build), which are neither built nor run here;
#   tsan  build-tsan: the concurrency test (every method of every plug-in from 8
#         threads) under ThreadSanitizer, and its fixture that must be reported.
# Usage: scripts/sanitize.sh [asan] [tsan]     (both when none is named)
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${ZEL_JOBS:-$(nproc)}
runs=("$@")
[ ${#runs[@]} -eq 0 ] && runs=(asan tsan)

# Compilers and flags are those of the asan and tsan presets (CMakePresets.json):
# -O1 with the assertions of a debug build (instrumented code at -O2 takes twice
# as long to compile, and these builds are about finding faults).
configure() { cmake --preset "$1" -DZEL_WERROR=ON >/dev/null; }
# The test labels of the ASan run (tests/CMakeLists.txt).
asan_labels=(frame components host conformance sim examples basic robustness sweep)

for run in "${runs[@]}"; do
  case "$run" in
    asan)
      # g++: the null-pointer checks of UBSan make g++ 12 treat `&function != nullptr`
      # as non-constant, which the frame's static_asserts need, so the preset leaves
      # them out; a null dereference still stops the run (ASan reports the SEGV).
      # The instrumentation also misleads g++'s maybe-uninitialized analysis inside
      # <regex>, so that one warning is off there (the plain build keeps it).
      configure asan
      cmake --build --preset asan -j"$jobs" --target "${asan_labels[@]/#/zel_tests_}"
      ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1 \
      UBSAN_OPTIONS=print_stacktrace=1 \
        ctest --preset asan -j"$jobs" -L "^($(IFS='|'; echo "${asan_labels[*]}"))\$"
      ;;
    tsan)
      configure tsan
      cmake --build --preset tsan -j"$jobs" --target concurrency_test
      ctest --preset tsan -j"$jobs" -R '^robustness\.'
      ;;
    *)
      echo "usage: scripts/sanitize.sh [asan] [tsan]" >&2
      exit 2
      ;;
  esac
done
