#!/usr/bin/env bash
# Installs the Debian packages one purpose needs, when missing. A no-op when
# everything is present; as root it runs apt-get (and says what it installs),
# otherwise it prints the one command to run.
#
#   install-deps.sh [--dry-run] [SET]
#
#   run          building the menu and the sample sessions (make run, make install)
#   package      that and the Debian packages (make package)
#   test         that and every test, the benchmarks, the fuzzers, the lint (make test)
#   web          the browser build (make web): the native packer, Emscripten, Node
#   web-browser  that and the browser its test drives (make test-web, make bench-web)
#
# SET defaults to test. --dry-run prints the missing packages, one a line,
# and installs nothing.
set -euo pipefail

dry_run=
if [ "${1:-}" = --dry-run ]; then
  dry_run=1
  shift
fi
set_name=${1:-test}
if [ $# -gt 1 ]; then
  printf '%s\n' "usage: install-deps.sh [--dry-run] [run|package|test|web|web-browser]" >&2
  exit 2
fi

run_set=(
  cmake g++ make
  ninja-build           # the presets' generator
  libasound2-dev        # the sound card's header (the beep; the library is opened at run time)
)
package_set=(
  dpkg-dev              # dpkg-shlibdeps for the packages' dependencies
)
test_set=(
  pkg-config            # finds libvterm
  man-db groff-base     # the manual pages' check (man --warnings -l)
  libgtest-dev libgmock-dev libbenchmark-dev
  libvterm-dev          # terminal emulator for the end-to-end tests
  clang libclang-rt-dev # libFuzzer and the sanitizer runtimes, the clang build
  clang-format clang-tidy    # make lint
  strace                # the system-call trace test
  lintian               # the package test
  gdb                   # the debugger test: a module's function in a backtrace
  xvfb xterm x11-apps xfonts-base   # the colours test in a real xterm (Xvfb, xwd, the fixed font)
  # the compatibility suite's terminals (make test-terminals)
  tmux screen xdotool
  netpbm fonts-dejavu-core   # xterm's font there, its screenshot (pnmtopng)
)
web_set=(
  emscripten            # the browser build's compiler
  python3               # serves the site on localhost
)
browser_set=(
  chromium              # the browser the web test drives
)
# xterm.js (the terminal suite's and the browser build's) comes from npm.
node_set=()
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  node_set=(nodejs npm)
fi

case $set_name in
  run) packages=("${run_set[@]}") ;;
  package) packages=("${run_set[@]}" "${package_set[@]}") ;;
  test) packages=("${run_set[@]}" "${package_set[@]}" "${test_set[@]}" "${node_set[@]}") ;;
  web) packages=("${run_set[@]}" "${web_set[@]}" "${node_set[@]}") ;;
  web-browser) packages=("${run_set[@]}" "${web_set[@]}" "${node_set[@]}" "${browser_set[@]}") ;;
  *)
    printf '%s\n' "install-deps.sh: unknown set '$set_name' (run, package, test, web, web-browser)" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ -n "$dry_run" ]; then
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
  exit 0
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  printf '%s\n' "install-deps.sh: installing for '$set_name': ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
else
  printf '%s\n' "install-deps.sh: '$set_name' needs these packages, missing here: ${missing[*]}" \
    "run: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
