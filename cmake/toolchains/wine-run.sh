#!/usr/bin/env bash
# Runs Windows programs of the build under wine, quietly.
#
#   wine-run.sh [--prefix DIR] PROGRAM [ARGS...]   run PROGRAM (the cross build's emulator)
#   wine-run.sh [--prefix DIR] --start             make the prefix if needed and start a
#                                                  wineserver for it that stays until --stop
#   wine-run.sh [--prefix DIR] --stop              stop that server and wait until it is gone
#
# The prefix is ZEL_WINEPREFIX if set (so that a driver puts every call of its
# run, the build's included, on one prefix), else DIR (the cross build passes
# one inside its build tree), else WINEPREFIX, else ~/.cache/zel-wine. It is
# made once (about 20 s), under a lock beside it, and marked ready only when
# complete: parallel calls neither race to create it nor use a half-made one.
#
# Without a persistent server each call starts one, and the server shuts down
# a few seconds after its last client; a client that connects during that
# shutdown dies with "wine client error". A call that fails for such a reason
# of wine's own is retried once (with a note on stderr); if it fails again,
# wine's message is printed and the exit code is 75, never the program's.
# So is a call that fails without a word on either stream: every program run
# here says why it fails, and a loaded machine's wine has been seen to end one
# silently with exit 1.
# The program's output is passed on once the call has finished.
set -euo pipefail

readonly wine_failed=75
# Lines wine itself prints when it could not run the program at all.
readonly wine_own_failure='^(wine client error|wine: (could not|failed to start|created the configuration directory|chdir to)|wineserver: )'

prefix=
if [ "${1-}" = --prefix ]; then
  prefix=$2
  shift 2
fi
export WINEPREFIX="${ZEL_WINEPREFIX:-${prefix:-${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zel-wine}}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Debian's wine64 package alone puts its loader in /usr/lib/wine only.
wine=$(command -v wine || command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; }) ||
  { echo "wine-run.sh: wine is not installed" >&2; exit 127; }
wineserver=$(dirname "$(readlink -f "$wine")")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)

make_prefix() {
  local ready=$WINEPREFIX/.zel-ready
  [ -f "$ready" ] && return
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$ready" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      # The registry is on disk once the prefix's server has written it and gone.
      "$wineserver" -w
      touch "$ready"
    fi
  ) 9>"$WINEPREFIX.lock"
}

case "${1-}" in
  "")
    echo "usage: wine-run.sh [--prefix DIR] (PROGRAM [ARGS...] | --start | --stop)" >&2
    exit 2
    ;;
  --start)
    make_prefix
    exec "$wineserver" -p
    ;;
  --stop)
    "$wineserver" -k 2>/dev/null || true
    exec "$wineserver" -w
    ;;
esac

make_prefix
# Wine's own line, or what a silent failure was.
why() {
  if [ -n "$silent" ]; then echo "exit $rc with no output"; else grep -E "$wine_own_failure" "$scratch/err" | head -n 1; fi
}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
for attempt in 1 2; do
  rc=0
  "$wine" "$@" >"$scratch/out" 2>"$scratch/err" || rc=$?
  silent=$([ $rc -ne 0 ] && [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ] && echo yes || true)
  if { [ -z "$silent" ] && ! grep -qE "$wine_own_failure" "$scratch/err"; } || { [ $rc -eq 0 ] && [ -s "$scratch/out" ]; }; then
    cat "$scratch/out"
    cat "$scratch/err" >&2
    exit $rc
  fi
  if [ $attempt -eq 1 ]; then
    printf 'wine-run.sh: retrying %s after: %s\n' "$(basename "$1")" "$(why)" >&2
    sleep 1
  fi
done
printf 'wine-run.sh: wine could not run %s (twice): %s\n' "$(basename "$1")" "$(why)" >&2
exit $wine_failed
