#!/usr/bin/env bash
# docs/console-reference.md describes every entry of the module table: each
# name of MKD_CONSOLE_API_ENTRIES in console/modules/module_api.h stands in
# the reference as `Name(`, so an entry added to the table without its
# description fails here.
#   console_reference_test.sh SOURCE_DIR
set -euo pipefail
root=$1
entries=$(sed -n 's/^ *X([^,]*, *\([A-Za-z]*\), *(.*/\1/p' "$root/console/modules/module_api.h")
[[ -n $entries ]] || { echo "FAILED: no entries found in module_api.h" >&2; exit 1; }
status=0
for name in $entries; do
  if ! grep -qF "\`$name(" "$root/docs/console-reference.md"; then
    echo "docs/console-reference.md: the table's entry $name is not described (as \`$name(...)\`)" >&2
    status=1
  fi
done
exit $status
