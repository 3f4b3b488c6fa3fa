#!/usr/bin/env bash
# Builds the Windows x64 deliverables and checks them:
#   1. cross build with mingw-w64 into the Windows build folder;
#   2. export and import tables of every plug-in (zelwin pe), and the same
#      check must reject plug-ins that export a second name, import another
#      DLL, or import the allocator without having parameters;
#   3. under wine: zelhost.exe check --all on the Windows plug-ins, and on
#      fixtures that print, write their parameter block and hang (what the
#      check sees through platform code);
#   4. every plug-in's declaration and method outputs at fixed points, Windows
#      against its native twin: declarations identical, numbers bit-equal or
#      within ZEL_WINDOWS_MAX_ULPS ulps (default 4);
#   5. the C runtimes' sin, cos, exp, pow, sqrt and floor, Windows against
#      native, reported (not enforced: the plug-ins' own outputs are);
#   6. the component SDK: the Windows build installed into a prefix, the
#      out-of-tree example (examples/sdk) cross-built against it, its tables
#      checked and zelhost.exe check run on it under wine (tests/sdk/run.sh).
#
# Usage: tests/windows/run.sh [native-build] [windows-build]
#   native-build   a native build of this tree (default build/); configured
#                  if missing, and the tools the check needs are built in it
#   windows-build  default: build-windows/ beside the native build
# Environment: ZEL_COMPONENTS limits the deliverables (default: those of the
# native build); ZEL_WINEPREFIX the wine prefix (default <windows-build>/wine,
# kept between runs); ZEL_JOBS the parallelism (default: the cores this
# process may run on).
#
# Every wine call of the run, the cross build's included, goes to one
# wineserver, started persistent before the first and stopped at the end (also
# on failure), so that no call meets a server that is shutting down; one run at
# a time uses a prefix. A call that wine itself could not run (wine-run.sh
# exits 75) is reported as INFRA with wine's message, apart from differences.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
native=$(realpath -m "${1:-${ZEL_NATIVE_BUILD:-$root/build}}")
windows=$(realpath -m "${2:-${ZEL_WINDOWS_BUILD:-$root/build-windows}}")
toolchain=$root/cmake/toolchains/mingw-w64-x86_64.cmake
wine_run=$root/cmake/toolchains/wine-run.sh
objdump=${ZEL_MINGW_OBJDUMP:-x86_64-w64-mingw32-objdump}
max_ulps=${ZEL_WINDOWS_MAX_ULPS:-4}
jobs=${ZEL_JOBS:-$(nproc)}
export ZEL_WINEPREFIX=${ZEL_WINEPREFIX:-$windows/wine}
failed=0
step() { printf '\n== %s  [%ss]\n' "$*" "$SECONDS"; }
fail() { printf 'FAILED: %s\n' "$*"; failed=1; }

# The same deliverables on both sides.
if [ -z "${ZEL_COMPONENTS+x}" ] && [ -f "$native/CMakeCache.txt" ]; then
  ZEL_COMPONENTS=$(sed -n 's/^ZEL_COMPONENTS:[A-Z]*=//p' "$native/CMakeCache.txt")
fi
components=${ZEL_COMPONENTS:-}

# One run at a time per prefix: the lock is held by flock itself (-o), not
# inherited by wine's processes, so a run that is killed leaves it free.
lock=$ZEL_WINEPREFIX.run.lock
if [ "${ZEL_WINDOWS_RUN_LOCK-}" != "$lock" ]; then
  mkdir -p "$(dirname "$lock")"
  ZEL_WINDOWS_RUN_LOCK=$lock exec flock -o "$lock" "$0" "$native" "$windows"
fi
step "wine server ($ZEL_WINEPREFIX)"
# A server left by a run that was killed goes first.
"$wine_run" --stop
"$wine_run" --start
trap '"$wine_run" --stop' EXIT
trap 'exit 130' INT TERM

step "native build ($native)"
if [ ! -f "$native/CMakeCache.txt" ]; then
  cmake -S "$root" --preset native -B "$native" -DZEL_COMPONENTS="$components" -DZEL_WERROR=ON >/dev/null
fi
cmake --build "$native" -j"$jobs" --target zel_plugins zelhost zelwin libm_probe

step "Windows build ($windows)"
cmake -S "$root" --preset windows -B "$windows" -DZEL_COMPONENTS="$components" -DZEL_WERROR=ON >/dev/null
cmake --build "$windows" -j"$jobs"
cmake -S "$root/tests/windows/cross" -B "$windows/checks" -G Ninja --toolchain "$toolchain" \
      -DZEL_WINDOWS_BUILD="$windows" -DZEL_WERROR=ON >/dev/null
cmake --build "$windows/checks" -j"$jobs"

zelwin=$native/bin/zelwin
step "export and import tables"
"$zelwin" pe --objdump "$objdump" --manifest "$windows/plugins/manifest.json" || fail "export/import tables"
# Each faulty fixture must be rejected for its own fault; the sound one passes.
check_fixture() {  # name expected-exit expected-text
  local out rc=0
  out=$("$zelwin" pe --objdump "$objdump" --manifest "$windows/checks/$1/manifest.json") || rc=$?
  if [ "$rc" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    printf '%s\n' "$out"
    fail "fixture $1: expected exit $2 and '$3', got exit $rc"
  else
    if [ "$2" -eq 0 ]; then printf 'fixture %-30s accepted\n' "$1"
    else printf 'fixture %-30s rejected: %s\n' "$1" "$3"; fi
  fi
}
check_fixture sound 0 "ok   sound"
check_fixture second_export 1 "exports must be exactly zelFunction"
check_fixture other_dll 1 "imports user32.dll"
check_fixture allocator_without_parameters 1 "has no parameters but imports orvane_common_foundation_core_util.dll"

step "zelhost.exe check --all under wine"
rc=0
"$wine_run" "$windows/bin/zelhost.exe" check --all || rc=$?
case $rc in
  0) ;;
  75) fail "zelhost.exe check --all: wine could not run it (infrastructure, see above)" ;;
  *) fail "zelhost.exe check --all" ;;
esac
step "zelhost.exe simulate under wine against the native traces"; "$root/tests/windows/simulate.sh" "$native" "$windows" || fail "zelhost.exe simulate"

step "the check's platform code under wine: prints, a write to the parameter block, a hang, a table on the stack"
check_faulty() {  # fault expected-exit expected-text
  local out rc=0
  # A relative name: a Unix path would look like a Windows-style option to zelhost.exe.
  out=$(cd "$windows/checks/faulty" && "$wine_run" "$windows/bin/zelhost.exe" check --timeout 5 "faulty_$1.zelw64") || rc=$?
  if [ "$rc" -ne "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    printf '%s\n' "$out"
    fail "faulty_$1: expected exit $2 and '$3', got exit $rc"
  else
    printf 'faulty_%-22s %s\n' "$1" "$3"
  fi
}
check_faulty none 0 "1 passed, 0 with findings"
check_faulty prints 1 "output: wrote"
check_faulty method_writes_block 1 "wrote to its parameter block (read-only while methods run) while evaluating"
check_faulty hangs 1 "timed out while evaluating every method"
check_faulty ranges_on_stack 1 "declaration: ne_eqn_add_range: equation 0's source range table lies on register_group's stack"

step "declarations and outputs against the native twins (max $max_ulps ulps)"
twins=$windows/checks/twins
rm -rf "$twins"
mkdir -p "$twins"
"$zelwin" compare --native "$native/plugins/manifest.json" --windows "$windows/plugins/manifest.json" \
  --ignore file --label manifest || fail "manifests differ"
# One comparison: zelhost natively and under wine with the same arguments,
# then zelwin compare; prints the verdict (same, DIFFERENT, FAILED, INFRA).
compare_once() {  # label dir what "compare-options" zelhost-arguments...
  local label=$1 dir=$2 what=$3 options=$4 rc=0
  shift 4
  "$native/bin/zelhost" "$@" --json >"$dir/native_$what.json" ||
    { echo "FAILED $label: native zelhost exited $?"; return; }
  "$wine_run" "$windows/bin/zelhost.exe" "$@" --json >"$dir/windows_$what.json" 2>"$dir/windows_$what.err" || rc=$?
  if [ $rc -eq 75 ]; then
    echo "INFRA $label: $(tail -n 1 "$dir/windows_$what.err")"
    return
  fi
  cat "$dir/windows_$what.err"
  [ $rc -eq 0 ] || { echo "FAILED $label: zelhost.exe exited $rc"; return; }
  # shellcheck disable=SC2086  # the options are words without spaces
  "$zelwin" compare --native "$dir/native_$what.json" --windows "$dir/windows_$what.json" $options --label "$label" || true
}
# One plug-in: its declaration, then each fixed point.
twin() {
  local name=$1 dir=$twins/$1 k=0 args
  mkdir -p "$dir"
  {
    compare_once "$name.inspect" "$dir" inspect "--ignore \$.file" inspect "$name"
    if [ -s "$dir/native_inspect.json" ]; then
      while read -r args; do
        # shellcheck disable=SC2086  # the arguments are words without spaces
        compare_once "$name.eval[$k]" "$dir" "eval_$k" "--max-ulps $max_ulps" eval "$name" $args
        k=$((k + 1))
      done < <("$zelwin" points --inspect "$dir/native_inspect.json")
    fi
  } >"$dir/log" 2>&1
  grep -E '^(same|DIFFERENT|MISMATCH|FAILED|INFRA)' "$dir/log" || true
}
export -f compare_once twin
export native windows twins zelwin wine_run max_ulps
"$zelwin" names --manifest "$native/plugins/manifest.json" >"$twins/names"
xargs -P "$jobs" -I{} bash -c 'twin "$1"' _ {} <"$twins/names" >"$twins/summary" || true
grep -v '^same' "$twins/summary" || true
printf '%s of %s comparisons identical or within %s ulps; numbers that differed:\n' \
  "$(grep -c '^same' "$twins/summary" || true)" "$(grep -cE '^(same|DIFFERENT|FAILED|INFRA)' "$twins/summary" || true)" \
  "$max_ulps"
cat "$twins"/*/log | { grep -E '^ULPS' || true; } |
  awk '{n[$2]++} END {if (!length(n)) print "  none"; for (u in n) printf "  %s ulp(s): %d value(s)\n", u, n[u]}' | sort -n
retried=$(cat "$twins"/*/windows_*.err | grep -c '^wine-run.sh: retrying' || true)
[ "$retried" -eq 0 ] || echo "$retried wine call(s) retried after a failure of wine's own"
if grep -qE '^(DIFFERENT|MISMATCH|FAILED)' "$twins/summary"; then fail "Windows outputs differ from the native twins"; fi
if grep -q '^INFRA' "$twins/summary"; then
  fail "$(grep -c '^INFRA' "$twins/summary") comparison(s) not made: wine could not run zelhost.exe (infrastructure, not a difference)"
fi

step "C runtime: Windows against native (reported, not enforced)"
probe_dir=$windows/checks/probe
mkdir -p "$probe_dir"
for f in sin cos exp pow sqrt floor; do
  "$native/bin/libm_probe" $f >"$probe_dir/native_$f.json"
  if ! "$wine_run" "$windows/checks/bin/libm_probe.exe" $f >"$probe_dir/windows_$f.json"; then
    echo "$f: libm_probe.exe did not run under wine"
    continue
  fi
  "$zelwin" compare --native "$probe_dir/native_$f.json" --windows "$probe_dir/windows_$f.json" \
    --max-ulps 1000000000 --label "$f" | tail -1
done

step "the component SDK: examples/sdk against the installed Windows build"
ZEL_ZELWIN=$zelwin ZEL_JOBS=$jobs "$root/tests/sdk/run.sh" "$windows" "$windows/checks/sdk" || fail "SDK example"

if [ $failed -ne 0 ]; then
  printf '\nWindows deliverables: FAILED\n'
else
  printf '\nWindows deliverables: all checks passed\n'
fi
exit $failed
