#!/usr/bin/env bash
# wine-run.sh against a scripted wine: which failures are wine's own (retried
# once, then exit 75 with wine's message) and which are the program's (passed
# on untouched), and that parallel first calls make the prefix exactly once.
# Usage: wine_run_test.sh <wine-run.sh>
set -euo pipefail
wine_run=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
# Each call takes the next outcome of $FAKE_PLAN (one per line).
cat >"$work/bin/wine" <<'EOF'
#!/usr/bin/env bash
if [ "$1" = wineboot ]; then
  echo boot >>"$FAKE_BOOTS"
  sleep 1
  mkdir -p "$WINEPREFIX"
  exit 0
fi
exec 9>>"$FAKE_CALLS"
flock 9
echo "$*" >&9
case $(sed -n "$(wc -l <"$FAKE_CALLS")p" "$FAKE_PLAN") in
  ok) echo "output of $*" ;;
  reset) echo "wine client error:0: recvmsg: Connection reset by peer" >&2; exit 1 ;;
  reset-silent) echo "wine client error:0: recvmsg: Connection reset by peer" >&2 ;;
  reset-late) echo "{\"partial\":"; echo "wine client error:0: write: Bad file descriptor" >&2; exit 1 ;;
  silent) exit 1 ;;
  not-found) echo "zelhost: no such plug-in" >&2; exit 3 ;;
  crash) echo "partial"; echo "wine: Unhandled page fault on read access to 0000000000000000" >&2; exit 70 ;;
esac
EOF
printf '#!/bin/sh\nexit 0\n' >"$work/bin/wineserver"
chmod +x "$work/bin/wine" "$work/bin/wineserver"
export PATH=$work/bin:$PATH FAKE_CALLS=$work/calls FAKE_PLAN=$work/plan FAKE_BOOTS=$work/boots
failures=0

# plan | expected exit | calls | expected stdout | expected stderr (grep -E, "" for empty)
cases=(
  "ok|0|1|output of prog.exe a b|"
  "reset ok|0|2|output of prog.exe a b|^wine-run.sh: retrying prog.exe after: wine client error:0: recvmsg: Connection reset by peer$"
  "reset-silent ok|0|2|output of prog.exe a b|^wine-run.sh: retrying prog.exe after: wine client error"
  "reset-late ok|0|2|output of prog.exe a b|^wine-run.sh: retrying prog.exe after: wine client error:0: write"
  "reset reset|75|2||^wine-run.sh: wine could not run prog.exe [(]twice[)]: wine client error:0: recvmsg: Connection reset by peer$"
  "silent ok|0|2|output of prog.exe a b|^wine-run.sh: retrying prog.exe after: exit 1 with no output$"
  "silent silent|75|2||^wine-run.sh: wine could not run prog.exe [(]twice[)]: exit 1 with no output$"
  "not-found|3|1||^zelhost: no such plug-in$"
  "crash|70|1|partial|^wine: Unhandled page fault"
)
export ZEL_WINEPREFIX=$work/prefix
mkdir -p "$ZEL_WINEPREFIX"
touch "$ZEL_WINEPREFIX/.zel-ready"
for c in "${cases[@]}"; do
  IFS='|' read -r plan code calls out err <<<"$c"
  tr ' ' '\n' <<<"$plan" >"$FAKE_PLAN"
  : >"$FAKE_CALLS"
  rc=0
  "$wine_run" prog.exe a b >"$work/out" 2>"$work/err" || rc=$?
  got_calls=$(wc -l <"$FAKE_CALLS")
  if [ "$rc" -ne "$code" ] || [ "$got_calls" -ne "$calls" ] || [ "$(cat "$work/out")" != "$out" ] ||
     { [ -z "$err" ] && [ -s "$work/err" ]; } || { [ -n "$err" ] && ! grep -qE "$err" "$work/err"; }; then
    echo "FAIL [$plan]: exit $rc (want $code), $got_calls call(s) (want $calls)"
    echo "  stdout: $(cat "$work/out")"
    echo "  stderr: $(cat "$work/err")"
    failures=$((failures + 1))
  else
    echo "ok   [$plan] exit $rc after $got_calls call(s)"
  fi
done

# Four first calls at once on a new prefix: one wineboot, and none runs before it is done.
export ZEL_WINEPREFIX=$work/fresh/prefix
printf 'ok\nok\nok\nok\n' >"$FAKE_PLAN"
: >"$FAKE_CALLS"
: >"$FAKE_BOOTS"
for i in 1 2 3 4; do "$wine_run" prog.exe "$i" >"$work/out$i" & done
wait
boots=$(wc -l <"$FAKE_BOOTS")
if [ "$boots" -ne 1 ] || [ "$(cat "$work"/out? | wc -l)" -ne 4 ] || [ ! -f "$ZEL_WINEPREFIX/.zel-ready" ]; then
  echo "FAIL parallel first calls: $boots wineboot run(s), $(cat "$work"/out? | wc -l) output line(s)"
  failures=$((failures + 1))
else
  echo "ok   parallel first calls: the prefix was made once"
fi
exit $((failures > 0))
