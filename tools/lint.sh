#!/usr/bin/env bash
# make lint: the house style, the README's code map and the failure codes in
# the README and the manual.
#   tools/lint.sh BUILD_DIR    (a configured build directory)
# clang-format checks the console's layers, the menu, the sample sessions,
# the fuzzers, the tests, the benchmarks, the tools and the browser host;
# clang-tidy (.clang-tidy, every warning an error) the C++ sources of all but
# the browser host, in parallel, on a compile database configured (not built)
# in BUILD_DIR/lint with the benchmarks and the fuzzers, which the default
# build leaves out.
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

mapfile -t formatted < <(git ls-files 'console/*' 'menu/*' 'sessions/*' 'fuzz/*' 'tests/*' 'bench/*' 'tools/*' 'web/*' |
  grep -E '\.(c|cpp|h|hpp)$')
clang-format --dry-run -Werror "${formatted[@]}" || status=1

if ! cmake -S . -B "$build/lint" -G Ninja -DMKD_BUILD_BENCH=ON -DMKD_BUILD_FUZZ=ON >"$build/lint.log" 2>&1; then
  cat "$build/lint.log" >&2
  status=1
elif ! run-clang-tidy -quiet -p "$build/lint" -j "$(nproc)" "$PWD/(console|menu|sessions|tests|bench|tools|fuzz)/.*\.cpp$" \
  >"$build/clang-tidy.log" 2>&1; then
  grep -E "(warning|error):" "$build/clang-tidy.log" | sed 's/\x1b\[[0-9;]*m//g' | sort -u >&2
  status=1
fi
[ $status -eq 0 ] && echo "lint: clean"
exit $status
