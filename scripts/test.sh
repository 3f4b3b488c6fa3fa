#!/usr/bin/env bash
# All tests: the native build's unit, component, conformance, simulator and
# example tests; then the Windows deliverables, cross-built and checked under wine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build -j"$jobs" --output-on-failure
echo "== Windows deliverables"
tests/windows/run.sh build build-windows
echo "== Sanitizers: every test under ASan+UBSan (build-asan), the concurrency test under TSan (build-tsan)"
scripts/sanitize.sh asan tsan
echo "== Fuzzing: ${ZEL_FUZZ_SECONDS:-3} s per plug-in (build-fuzz)"
ZEL_FUZZ_SEED=${ZEL_FUZZ_SEED:-1} scripts/fuzz.sh "${ZEL_FUZZ_SECONDS:-3}"
