#!/usr/bin/env bash
# The code in docs/authoring.md is the examples' own: each block of code
# stands under a line `<!-- example: FILE -->` and holds exactly the file
# docs/examples/FILE, which the SDK installs and the install test builds and
# runs. Blocks of shell commands (```sh) are the only ones without a file.
#   tools/guide-examples.sh [ROOT]           fails, with a diff, where a block
#                                            is not its file or has none
#   tools/guide-examples.sh --write [ROOT]   puts each file into its block
# ROOT is the checkout (by default this one).
set -euo pipefail
write=0
if [[ ${1:-} == --write ]]; then write=1; shift; fi
root=${1:-$(dirname "$0")/..}
guide=$root/docs/authoring.md
examples=$root/docs/examples

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The guide again, each marked block filled from its file; the unmarked
# blocks of code are listed in $scratch/unmarked.
awk -v examples="$examples" -v unmarked="$scratch/unmarked" -v missing="$scratch/missing" '
  function fill(file,   line, got) {
    got = 0
    while ((getline line < file) > 0) { print line; got = 1 }
    close(file)
    return got
  }
  inside {
    if ($0 ~ /^```[ \t]*$/) { inside = 0; print } else if (inside == 2) print
    next
  }
  /^<!-- example: [^ ]+ -->$/ { marked = $3; print; next }
  /^```/ {
    print
    inside = 1
    if (marked != "") {
      if (!fill(examples "/" marked)) print marked >> missing
    } else {
      # Shell commands stand as written; any other code needs its file.
      if ($0 != "```sh") print NR ": " $0 >> unmarked
      inside = 2
    }
    marked = ""
    next
  }
  { marked = ""; print }
  ' "$guide" >"$scratch/filled"

if [[ -s $scratch/unmarked ]]; then
  echo "docs/authoring.md: blocks of code without a line '<!-- example: FILE -->' above them" \
       "(the code the guide shows is a file in docs/examples/, built and run by the install test):" >&2
  sed 's/^/  line /' "$scratch/unmarked" >&2
  exit 1
fi
if [[ -s $scratch/missing ]]; then
  echo "docs/authoring.md: examples named that docs/examples/ does not hold (or that are empty):" >&2
  sed 's/^/  /' "$scratch/missing" >&2
  exit 1
fi
cmp -s "$guide" "$scratch/filled" && exit 0
if [[ $write == 1 ]]; then
  cat "$scratch/filled" >"$guide"
  echo "wrote the examples into docs/authoring.md"
  exit 0
fi
echo "docs/authoring.md: the code shown is not the examples' own; \`tools/guide-examples.sh --write\` writes it" \
     "(-: the guide now, +: the files):" >&2
diff -u --label docs/authoring.md --label "docs/examples/" "$guide" "$scratch/filled" >&2 || true
exit 1
