#!/usr/bin/env bash
# The layering check itself: a clean tree passes; an include up a layer, an
# include cycle, an unknown header and an over-long function are each reported.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/host/sim/lang" "$tmp/host/sim/network" "$tmp/frame"
printf '#pragma once\nint a();\n' >"$tmp/host/sim/lang/a.hpp"
printf '#pragma once\n#include "a.hpp"\nint b();\n' >"$tmp/host/sim/network/b.hpp"
expect() {  # description expected-exit expected-text
  local rc=0
  python3 "$check" "$tmp/host" >"$tmp/out" 2>&1 || rc=$?
  if [ "$rc" != "$2" ] || ! grep -qF -- "$3" "$tmp/out"; then
    printf 'FAILED: %s: exit %s (expected %s), output:\n' "$1" "$rc" "$2"; cat "$tmp/out"; exit 1
  fi
  echo "ok: $1"
}
expect "a clean tree" 0 "0 breaches"
printf '#pragma once\n#include "b.hpp"\nint a();\n' >"$tmp/host/sim/lang/a.hpp"
expect "an include up a layer" 1 'sim/lang/a.hpp:2: includes "b.hpp" of sim/network, above sim/lang'
expect "the cycle it closes" 1 "include cycle:"
printf '#pragma once\n#include "nowhere.hpp"\n' >"$tmp/host/sim/lang/a.hpp"
expect "an unknown header" 1 'includes "nowhere.hpp", which is no header of host/'
{ echo 'int f(int x) {'; for i in $(seq 90); do echo "    x += $i;"; done; echo '    return x;'; echo '}'; } >"$tmp/host/sim/lang/a.hpp"
expect "a long function" 1 "a function of 93 lines (at most 80)"
