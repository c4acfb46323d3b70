#!/usr/bin/env bash
# The failure codes in README.md and man/malkoridan-menu.1 are printed from
# the table in console/core/failure.h by failure-table; each document keeps
# them between a begin and an end marker line. man/malkoridan-tutorial.1's
# summary is written by hand and checked to name every code.
#   tools/failure-docs.sh TOOL [ROOT]           fails, with a diff, where a block
#                                               is not what TOOL prints
#   tools/failure-docs.sh --write TOOL [ROOT]   puts what TOOL prints there
# TOOL is the built failure-table; ROOT the checkout (by default this one).
set -euo pipefail
write=0
if [[ ${1:-} == --write ]]; then write=1; shift; fi
tool=${1:?usage: failure-docs.sh [--write] FAILURE_TABLE [ROOT]}
root=${2:-$(dirname "$0")/..}

# document, what failure-table prints for it, its begin and end markers
blocks=(
  "README.md|readme|<!-- failure-codes: begin -->|<!-- failure-codes: end -->"
  'man/malkoridan-menu.1|man|.\" failure-codes begin|.\" failure-codes end'
)

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for entry in "${blocks[@]}"; do
  IFS='|' read -r document what begin end <<<"$entry"
  file=$root/$document
  if [[ $(grep -cxF -- "$begin" "$file") != 1 || $(grep -cxF -- "$end" "$file") != 1 ]]; then
    echo "$document: needs one line '$begin' and, below it, one line '$end' around its failure codes" >&2
    status=1
    continue
  fi
  "$tool" "$what" >"$scratch/expected"
  # The markers through the environment: awk -v would read the roff
  # comment's backslash as an escape.
  export begin end
  awk '$0 == ENVIRON["end"] { inside = 0 } inside { print } $0 == ENVIRON["begin"] { inside = 1 }' \
    "$file" >"$scratch/current"
  cmp -s "$scratch/current" "$scratch/expected" && continue
  if [[ $write == 1 ]]; then
    awk -v expected="$scratch/expected" '
      $0 == ENVIRON["end"] { skip = 0 }
      !skip { print }
      $0 == ENVIRON["begin"] { while ((getline line < expected) > 0) print line; skip = 1 }' \
      "$file" >"$scratch/new"
    cat "$scratch/new" >"$file"
    echo "wrote the failure codes in $document"
  else
    echo "$document: the failure codes between '$begin' and '$end' are not what" \
         "console/core/failure.h's table gives; \`make failure-docs\` writes them (-: now, +: the table's):" >&2
    diff -u --label "$document" --label "failure-table $what" "$scratch/current" "$scratch/expected" >&2 || true
    status=1
  fi
done
# malkoridan-tutorial(1) sums the codes up in words of its own, grouped by
# cause: written by hand, but it must name every code, and no other.
summary=$root/man/malkoridan-tutorial.1
"$tool" codes >"$scratch/codes"
awk '/^In short:/ { inside = 1 } /^\.SH/ { inside = 0 } inside' "$summary" |
  grep -oE '\b[0-9]+\b' | sort -n -u >"$scratch/named"
if [[ ! -s $scratch/named ]]; then
  echo "man/malkoridan-tutorial.1: no 'In short:' paragraph naming the failure codes" >&2
  status=1
elif ! cmp -s "$scratch/named" "$scratch/codes"; then
  echo "man/malkoridan-tutorial.1: its 'In short:' paragraph must name every failure code of" \
       "console/core/failure.h's table and no other; write it by hand (-: named there, +: the table's):" >&2
  diff -u --label "man/malkoridan-tutorial.1" --label "failure-table codes" "$scratch/named" "$scratch/codes" >&2 || true
  status=1
fi
[[ $status == 0 && $write == 0 ]] && echo "failure codes: README.md and the manuals agree with the table"
exit $status
