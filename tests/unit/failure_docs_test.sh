#!/usr/bin/env bash
# tools/failure-docs.sh against copies of the documents: a block that is
# still the table's passes, a changed line fails with a diff naming it,
# --write puts the table's block back, a document without its markers
# fails, and so does the tutorial's summary when it leaves a code out.
#   failure_docs_test.sh SOURCE_DIR FAILURE_TABLE SCRATCH_DIR
set -euo pipefail
source_dir=$1 tool=$2 scratch=$3
check=$source_dir/tools/failure-docs.sh
rm -rf "$scratch"
mkdir -p "$scratch/man"
cp "$source_dir/README.md" "$scratch/README.md"
cp "$source_dir/man/malkoridan-menu.1" "$scratch/man/malkoridan-menu.1"
cp "$source_dir/man/malkoridan-tutorial.1" "$scratch/man/malkoridan-tutorial.1"
# The blocks as the table gives them, whatever the checkout holds.
bash "$check" --write "$tool" "$scratch" >/dev/null
cp "$scratch/README.md" "$scratch/README.want"
cp "$scratch/man/malkoridan-menu.1" "$scratch/man.want"

fail() { echo "FAILED: $*" >&2; exit 1; }

bash "$check" "$tool" "$scratch" >/dev/null 2>"$scratch/out" || fail "the table's own blocks do not pass: $(cat "$scratch/out")"

sed -i 's/^| 53 | .*/| 53 | the module file is elsewhere | no such file |/' "$scratch/README.md"
sed -i 's/^The medium is write-protected\.$/The medium is read-only./' "$scratch/man/malkoridan-menu.1"
if bash "$check" "$tool" "$scratch" >/dev/null 2>"$scratch/out"; then fail "changed blocks pass"; fi
grep -qxF -- "-| 53 | the module file is elsewhere | no such file |" "$scratch/out" || fail "no diff line for README.md: $(cat "$scratch/out")"
grep -qxF -- "-The medium is read-only." "$scratch/out" || fail "no diff line for the manual: $(cat "$scratch/out")"
grep -q "make failure-docs" "$scratch/out" || fail "the message does not say how to fix it"

bash "$check" --write "$tool" "$scratch" >/dev/null
cmp "$scratch/README.md" "$scratch/README.want" || fail "--write did not restore README.md"
cmp "$scratch/man/malkoridan-menu.1" "$scratch/man.want" || fail "--write did not restore the manual"

sed -i '/failure-codes: end/d' "$scratch/README.md"
if bash "$check" "$tool" "$scratch" >/dev/null 2>"$scratch/out"; then fail "a missing end marker passes"; fi
grep -q "^README.md: needs one line" "$scratch/out" || fail "no word of the missing marker: $(cat "$scratch/out")"
bash "$check" --write "$tool" "$scratch" >/dev/null 2>&1 || true
cp "$scratch/README.want" "$scratch/README.md"
sed -i '/^In short:/,/^\.SH/ s/ 57,//' "$scratch/man/malkoridan-tutorial.1"
if bash "$check" "$tool" "$scratch" >/dev/null 2>"$scratch/out"; then fail "a summary without 57 passes"; fi
grep -qxF -- "+57" "$scratch/out" || fail "no diff line for the summary: $(cat "$scratch/out")"
echo "failure-docs.sh: passes, fails with a diff, rewrites, wants its markers and every code in the summary"
