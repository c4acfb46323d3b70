#!/usr/bin/env bash
# What `make install` put there, and its removal.
#
#   uninstall.sh --record INSTALL_MANIFEST LIST
#       after an install: writes LIST, the installed files with DESTDIR (from
#       the environment) in front, as CMake's manifest leaves it out
#   uninstall.sh LIST
#       removes the files LIST names, then the directories of this project's
#       own left empty (malkoridan-tutorial, include/malkoridan, the SDK's
#       CMake package); directories shared with other software stay
set -euo pipefail
if [ "${1:-}" = --record ]; then
  [ $# -eq 3 ] || { printf '%s\n' "usage: uninstall.sh --record INSTALL_MANIFEST LIST" >&2; exit 2; }
  destdir=${DESTDIR:-}
  # Kept apart from CMake's own manifest, which the next install by any
  # means overwrites.
  while IFS= read -r path || [ -n "$path" ]; do
    [ -z "$path" ] || printf '%s\n' "$destdir$path"
  done <"$2" >"$3"
  exit 0
fi
[ $# -eq 1 ] || { printf '%s\n' "usage: uninstall.sh LIST" >&2; exit 2; }
list=$1
if [ ! -f "$list" ]; then
  printf '%s\n' "uninstall: $list: no such file (make install writes it)" >&2
  exit 1
fi

removed=0
dirs=()
while IFS= read -r path || [ -n "$path" ]; do
  [ -n "$path" ] || continue
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    printf '%s\n' "uninstall: $path: a directory, left alone" >&2
  elif [ -e "$path" ] || [ -L "$path" ]; then
    rm -f -- "$path"
    removed=$((removed + 1))
  fi
  dirs+=("$(dirname -- "$path")")
done <"$list"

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
printf '%s\n' "uninstall: removed $removed files listed in $list"
