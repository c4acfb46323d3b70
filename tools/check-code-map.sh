#!/usr/bin/env bash
# Checks that README.md's code map has a row for every folder of the
# repository that holds files (the seed folders under a data folder named as
# a whole excepted), names every file at the top level, and that every path
# it names is there. Each file opens with what it is, so the map stops at
# folders. Prints each folder or file the map misses or names wrongly; fails
# if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

map=$(sed -n '/^## Code map/,/^## /p' README.md)
# Folders of data named as a whole: the folders inside them need no row.
data_folders=(fuzz/corpus/)

missing=0
while IFS= read -r dir; do
  covered=0
  if grep -qE "^\| ([^|]*, )?\`${dir//./\\.}/\`" <<<"$map"; then covered=1
  else
    for folder in "${data_folders[@]}"; do
      [[ $dir/ == "$folder"?* ]] && covered=1
    done
  fi
  if [[ $covered == 0 ]]; then
    echo "README.md's code map has no row for the folder $dir/" >&2
    missing=1
  fi
done < <(git ls-files | sed -n 's|/[^/]*$||p' | sort -u)

# The files at the top level, by name.
while IFS= read -r file; do
  if ! grep -qF "\`$file\`" <<<"$map"; then
    echo "README.md's code map does not name $file" >&2
    missing=1
  fi
done < <(git ls-files | grep -v /)

# And the other way: every path on a row's left is there.
while IFS= read -r path; do
  if [[ ! -e $path ]]; then
    echo "README.md's code map names $path, which is not there" >&2
    missing=1
  fi
done < <(sed -n 's/^| \(`[^|]*`\) |.*/\1/p' <<<"$map" | tr ',' '\n' |
         sed -n 's/^ *`\([^`]*\)` *$/\1/p')
exit $missing
