#!/usr/bin/env bash
# Removes what an install wrote, as its manifest lists it (one path a line,
# DESTDIR included), then the directories of this project's own that are
# left empty (malkoridan-tutorial, include/malkoridan, the SDK's CMake
# package). Directories it shares with other software stay.
#   uninstall.sh MANIFEST
set -euo pipefail
manifest=${1:?usage: uninstall.sh MANIFEST}
if [ ! -f "$manifest" ]; then
  printf '%s\n' "uninstall: $manifest: no such file (make install writes it)" >&2
  exit 1
fi

removed=0
dirs=()
while IFS= read -r path || [ -n "$path" ]; do
  [ -n "$path" ] || continue
  if [ -e "$path" ] || [ -L "$path" ]; then
    if [ -d "$path" ] && [ ! -L "$path" ]; then
      printf '%s\n' "uninstall: $path: a directory, left alone" >&2
      continue
    fi
    rm -f -- "$path"
    removed=$((removed + 1))
  fi
  dirs+=("$(dirname -- "$path")")
done <"$manifest"

# From each file's directory upwards, while the directory is ours and empty.
for dir in "${dirs[@]}"; do
  while :; do
    case ${dir##*/} in
      *malkoridan* | *Malkoridan*) ;;
      *) break ;;
    esac
    rmdir -- "$dir" 2>/dev/null || break
    dir=$(dirname -- "$dir")
  done
done
printf '%s\n' "uninstall: removed $removed files listed in $manifest"
