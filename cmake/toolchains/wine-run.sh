#!/usr/bin/env bash
# Runs a Windows program of the build under wine, quietly, in a prefix of its
# own (ZEL_WINEPREFIX, else WINEPREFIX, else ~/.cache/zel-wine). The first run
# creates the prefix (about 20 s), under a lock so that parallel build steps
# do not race to make it.
set -euo pipefail
export WINEPREFIX="${ZEL_WINEPREFIX:-${WINEPREFIX:-${XDG_CACHE_HOME:-$HOME/.cache}/zel-wine}}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
# Debian's wine64 package alone puts its loader in /usr/lib/wine only.
wine=$(command -v wine || command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; }) ||
  { echo "wine-run.sh: wine is not installed" >&2; exit 127; }
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot -i >/dev/null 2>&1 || true
      "$(dirname "$(readlink -f "$wine")")/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi
exec "$wine" "$@"
