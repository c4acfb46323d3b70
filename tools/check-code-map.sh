#!/usr/bin/env bash
# Checks that README.md's code map names every file of the repository: by its
# path, as the second of a pair (`dir/name.h`, `.cpp`), by its bare name on
# its folder's row, or inside a folder of data (seeds, session texts) that is
# named as a whole; and that every path it names is there. Prints each file
# the map misses or names wrongly; fails if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

map=$(sed -n '/^## Code map/,/^## /p' README.md)
data_folders=(fuzz/corpus/ sessions/texts/)

missing=0
while IFS= read -r file; do
  dir=$(dirname "$file")/
  name=$(basename "$file")
  stem=${file%.*}
  ext=${file##*.}
  covered=0
  if grep -qF "\`$file\`" <<<"$map"; then covered=1
  elif [[ $name == *.* ]] && grep -qE "\`${stem//./\\.}\.[a-z]+\`, \`\.$ext\`" <<<"$map"; then covered=1
  elif grep -E "^\| \`${dir//./\\.}\` \|" <<<"$map" | grep -qF "\`$name\`"; then covered=1
  else
    for folder in "${data_folders[@]}"; do
      [[ $file == "$folder"* ]] && grep -qF "\`$folder\`" <<<"$map" && covered=1
    done
  fi
  if [[ $covered == 0 ]]; then
    echo "README.md's code map does not name $file" >&2
    missing=1
  fi
done < <(git ls-files)

# And the other way: every path on a row's left is there.
while IFS= read -r path; do
  if [[ ! -e $path ]]; then
    echo "README.md's code map names $path, which is not there" >&2
    missing=1
  fi
done < <(sed -n 's/^| \(`[^|]*`\) |.*/\1/p' <<<"$map" | tr ',' '\n' |
         sed -n 's/^ *`\([^`]*\/[^`]*\)` *$/\1/p')
exit $missing
