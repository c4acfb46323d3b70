#!/usr/bin/env bash
# make lint: the house style, the README's code map and the failure codes in
# the README and the manual.
#   tools/lint.sh BUILD_DIR    (BUILD_DIR holds compile_commands.json)
# clang-format checks the console's layers, the menu, the sample sessions,
# the fuzzers, the tests, the benchmarks and the tools; clang-tidy
# (.clang-tidy, every warning an error) the console's and the menu's sources,
# in parallel.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

status=0
tools/check-code-map.sh || status=1

if built=$(cmake --build "$build" --target failure-table 2>&1); then
  tools/failure-docs.sh "$build/tools/failure-table" >/dev/null || status=1
else
  echo "$built" >&2
  status=1
fi

mapfile -t formatted < <(git ls-files 'console/*' 'menu/*' 'sessions/*' 'fuzz/*' 'tests/*' 'bench/*' 'tools/*' |
  grep -E '\.(c|cpp|h|hpp)$')
clang-format --dry-run -Werror "${formatted[@]}" || status=1

run-clang-tidy -quiet -p "$build" -j "$(nproc)" "$PWD/(console|menu)/.*\.cpp$" >"$build/clang-tidy.log" 2>&1 || {
  grep -E "(warning|error):" "$build/clang-tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2
  status=1
}
[ $status -eq 0 ] && echo "lint: clean"
exit $status
