#!/usr/bin/env bash
# smd-run's refusal of a path names it escaped: a name with ESC ] 0 ; ... BEL
# in it must not reach the terminal as the sequence that retitles a window.
#   smd_run_refusal_test.sh SMD_RUN
set -uo pipefail
smd_run=$1
name=$(printf 'no\033]0;x\007such')
out=$("$smd_run" "$name" 2>&1 >/dev/null)
status=$?
if [ "$status" -ne 2 ]; then
  echo "expected status 2, got $status: $out" >&2
  exit 1
fi
case $out in
  *$'\033'* | *$'\007'*) echo "control bytes reached stderr: $(printf '%s' "$out" | od -c)" >&2; exit 1 ;;
  *'no\e]0;x\x07such'*) exit 0 ;;
esac
echo "the path is not named, escaped: $out" >&2
exit 1
