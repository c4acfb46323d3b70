#!/usr/bin/env bash
# What a newcomer's first commands meet: `make help` names every target a
# user types, `make run` asks for the run set of packages only and sets up a
# build without the tests, and a plain `cmake -S . -B DIR` needs neither
# GoogleTest nor libvterm when the tests are off and builds Release.
#   build_setup_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch"

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

# Every target but the internal steps, once, at the start of a line.
make --no-print-directory -s -C "$source_dir" help >"$scratch/help" || fail "make help fails"
targets=$(sed -n 's/^\.PHONY: *//p' "$source_dir/Makefile" | tr ' ' '\n' |
  grep -vxE 'all|configure|configure-run|deps-run|deps-package|deps-web' || true)
[ -n "$targets" ] || fail "no .PHONY line in the Makefile"
for t in $targets; do
  [ "$(grep -c "^make $t " "$scratch/help")" -eq 1 ] || fail "make help does not list '$t' once: $(cat "$scratch/help")"
done
[ "$(wc -l <"$scratch/help")" -eq "$(printf '%s\n' $targets | wc -l)" ] || fail "make help has other lines"

# make run: the run set, and a new build directory without the tests (a dry
# run prints the configure line as the shell will see it).
make --no-print-directory -n -C "$source_dir" run >"$scratch/run" || fail "make -n run fails"
grep -q 'install-deps.sh run$' "$scratch/run" || fail "make run does not ask for the run set: $(cat "$scratch/run")"
if grep -q 'install-deps.sh test\|install-deps.sh$' "$scratch/run"; then fail "make run asks for the test set"; fi
grep -q -- '-DMKD_BUILD_TESTS=OFF' "$scratch/run" || fail "make run configures the tests: $(cat "$scratch/run")"

# A plain configure without the tests, GoogleTest and pkg-config refused.
cmake -S "$source_dir" -B "$scratch/plain" -DMKD_BUILD_TESTS=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
  >"$scratch/configure.log" 2>&1 || fail "configure without the test packages: $(cat "$scratch/configure.log")"
grep -qx 'CMAKE_BUILD_TYPE:STRING=Release' "$scratch/plain/CMakeCache.txt" ||
  fail "a plain configure's build type: $(grep CMAKE_BUILD_TYPE: "$scratch/plain/CMakeCache.txt")"
printf '%s\n' "build setup: as a newcomer meets it"
