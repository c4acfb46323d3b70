#!/usr/bin/env bash
# Runs every fuzz target for a fixed number of runs from its committed seeds.
#   fuzz/run.sh BUILD_DIR [RUNS]     RUNS defaults to 100000; 0 runs until stopped
# New inputs go to a scratch corpus, never into the committed seeds; a crash
# leaves its input in fuzz/findings/.
set -euo pipefail
build=${1:?build directory}
runs=${2:-100000}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$here/findings"
status=0
for target in key_decoder line_editor module_reader; do
  work=$(mktemp -d)
  cp -r "$here/corpus/$target/." "$work/" 2>/dev/null || true
  args=(-artifact_prefix="$here/findings/$target-" -print_final_stats=1)
  [ "$runs" -gt 0 ] && args+=(-runs="$runs")
  echo "== $target: $runs runs"
  if ! "$build/fuzz/${target}_fuzz" "${args[@]}" "$work" 2>"$work.log"; then
    tail -40 "$work.log"
    status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "$work.log" | tail -2
  fi
  rm -rf "$work" "$work.log"
done
exit $status
