#!/usr/bin/env bash
# Fuzzes the plug-ins of the build, SECONDS each, in build-fuzz: clang 14 with
# libFuzzer, the plug-ins and the host instrumented with ASan + UBSan (float
# division by zero included). Each plug-in grows its own corpus in
# build-fuzz/fuzz/corpus/<deliverable>, starting from tests/fuzz/corpus; an
# input that finds something is kept in build-fuzz/fuzz/artifacts, and
#   ZEL_FUZZ_PLUGIN=<deliverable> build-fuzz/bin/plugin_fuzzer <artifact>
# replays it. Without names, the fixtures the fuzzer must catch run as well.
# Usage: scripts/fuzz.sh SECONDS [deliverable...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: scripts/fuzz.sh SECONDS [deliverable...]}
shift
jobs=${ZEL_JOBS:-$(nproc)}

# ZEL_FUZZ_EXCLUDE="a_plugin b_plugin" leaves deliverables out of the build
# (one that is mid-edit, or that clang does not compile).
exclude=${ZEL_FUZZ_EXCLUDE-}
components=()
for dir in components/*/*_plugin; do
  name=$(basename "$dir")
  [[ " $exclude " == *" $name "* ]] || components+=("$name")
done

# Compiler and flags: the fuzz preset (CMakePresets.json).
cmake --preset fuzz -DZEL_WERROR=ON -DZEL_COMPONENTS="$(IFS=';'; echo "${components[*]}")" \
  -DZEL_FUZZ_SECONDS="$seconds" -DZEL_FUZZ_SEED="${ZEL_FUZZ_SEED:-0}" >/dev/null
cmake --build build-fuzz -j"$jobs" --target plugin_fuzzer

if [ $# -gt 0 ]; then
  pattern="^fuzz\.($(IFS='|'; echo "$*"))\$"
else
  pattern='^fuzz\.'
fi
ctest --test-dir build-fuzz -j"$jobs" --output-on-failure -R "$pattern"
