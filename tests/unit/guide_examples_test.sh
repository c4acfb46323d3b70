#!/usr/bin/env bash
# tools/guide-examples.sh against a copy of the guide and its examples: the
# checkout's guide passes, a changed line of a shown example fails with a
# diff naming it, --write puts the file back into the guide, and a block of
# code with no file above it fails.
#   guide_examples_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
check=$source_dir/tools/guide-examples.sh
rm -rf "$scratch"
mkdir -p "$scratch/docs"
cp "$source_dir/docs/authoring.md" "$scratch/docs/"
cp -r "$source_dir/docs/examples" "$scratch/docs/"

fail() { echo "FAILED: $*" >&2; exit 1; }

bash "$check" "$scratch" 2>"$scratch/out" || fail "the checkout's guide does not pass: $(cat "$scratch/out")"
cp "$scratch/docs/authoring.md" "$scratch/guide.want"
# On a guide that passes, --write changes nothing (the shell blocks included).
bash "$check" --write "$scratch" >/dev/null
cmp -s "$scratch/docs/authoring.md" "$scratch/guide.want" || fail "--write changed a guide that passes"

# The guide drifts from its file, and the file from the guide.
sed -i 's/^  console.ArmExitKey();.*/  console.ArmExitKey();  \/\/ changed in the guide/' "$scratch/docs/authoring.md"
if bash "$check" "$scratch" 2>"$scratch/out"; then fail "a changed example passes"; fi
grep -qF -- "-  console.ArmExitKey();  // changed in the guide" "$scratch/out" || fail "no diff line: $(cat "$scratch/out")"
bash "$check" --write "$scratch" >/dev/null
cmp "$scratch/docs/authoring.md" "$scratch/guide.want" || fail "--write did not put the file back"
echo "Screen three." >>"$scratch/docs/examples/valleys.txt"
if bash "$check" "$scratch" 2>/dev/null; then fail "a changed example file passes"; fi
cp "$source_dir/docs/examples/valleys.txt" "$scratch/docs/examples/"

# Code shown with no file to build and run.
printf '\n```cpp\nvoid Run();\n```\n' >>"$scratch/docs/authoring.md"
if bash "$check" "$scratch" 2>"$scratch/out"; then fail "a block without a file passes"; fi
grep -q "without a line '<!-- example: FILE -->'" "$scratch/out" || fail "no word of the unmarked block: $(cat "$scratch/out")"
cp "$scratch/guide.want" "$scratch/docs/authoring.md"
printf '\n<!-- example: gone.cpp -->\n```cpp\n```\n' >>"$scratch/docs/authoring.md"
if bash "$check" "$scratch" 2>"$scratch/out"; then fail "a block naming no file passes"; fi
grep -q "gone.cpp" "$scratch/out" || fail "the missing file is not named: $(cat "$scratch/out")"
echo "guide examples: ok"
