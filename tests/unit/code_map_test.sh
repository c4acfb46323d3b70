#!/usr/bin/env bash
# tools/check-code-map.sh on a small repository of its own: a map with a row
# for every folder passes, and a new file in a mapped folder needs nothing
# more; a folder without a row, a row naming a folder that is not there and
# a top-level file the map leaves out each fail, naming what is wrong; the
# folders inside a data folder need no row.
#   code_map_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/tools" "$scratch/src/core" "$scratch/fuzz/corpus/one"
cp "$source_dir/tools/check-code-map.sh" "$scratch/tools/"
cd "$scratch"
cat >README.md <<'MAP'
# A project

## Code map

| Path | What it holds |
|---|---|
| `src/` | the program |
| `src/core/` | its core |
| `tools/` | the checks |
| `fuzz/`, `fuzz/corpus/` | fuzzing and its seeds |
| `README.md` | this file |

## After the map
MAP
touch src/main.cpp src/core/a.h fuzz/corpus/one/seed
git init -q .
git add -A

fail() { echo "FAILED: $*" >&2; exit 1; }
check() { bash tools/check-code-map.sh 2>"$scratch/out"; }

check || fail "a map with every folder: $(cat "$scratch/out")"
touch src/core/b.cpp && git add src/core/b.cpp
check || fail "a new file in a mapped folder: $(cat "$scratch/out")"

mkdir -p src/extra && touch src/extra/c.cpp && git add src/extra/c.cpp
! check || fail "a folder without a row passed"
grep -qxF "README.md's code map has no row for the folder src/extra/" "$scratch/out" ||
  fail "no word of the folder: $(cat "$scratch/out")"
git rm -q --cached src/extra/c.cpp && rm -r src/extra

sed -i 's#^| `src/core/` |#| `src/core/`, `src/gone/` |#' README.md
! check || fail "a row naming a missing folder passed"
grep -qxF "README.md's code map names src/gone/, which is not there" "$scratch/out" ||
  fail "no word of the missing folder: $(cat "$scratch/out")"
sed -i 's#, `src/gone/`##' README.md

touch NOTES && git add NOTES
! check || fail "a top-level file the map leaves out passed"
grep -qxF "README.md's code map does not name NOTES" "$scratch/out" || fail "no word of the file: $(cat "$scratch/out")"
git rm -q --cached NOTES && rm NOTES

check || fail "the map put back: $(cat "$scratch/out")"
echo "code map check: passes and fails as it should"
