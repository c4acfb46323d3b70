#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# A no-op when everything is present; as root it runs apt-get, otherwise it
# prints the command to run.
#
#   install-deps.sh        the native build and its tests
#   install-deps.sh web    the browser build and its test as well
#                          (a compiler to WebAssembly and a browser)
set -euo pipefail

packages=(
  cmake g++ make pkg-config
  ninja-build           # the presets' generator
  man-db groff-base     # the manual pages' check (man --warnings -l)
  dpkg-dev              # make package: dpkg-shlibdeps for the dependencies
  libgtest-dev libgmock-dev libbenchmark-dev
  libvterm-dev          # terminal emulator for the end-to-end tests
  libasound2-dev        # sound card output of the beep
  clang libclang-rt-14-dev   # libFuzzer and sanitizer runtimes
  clang-format clang-tidy    # make lint
  strace                # the system-call trace test
  gdb                   # the debugger test: a module's function in a backtrace
  xvfb xterm x11-apps xfonts-base   # the colours test in a real xterm (Xvfb, xwd, the fixed font)
  # the compatibility suite's terminals (make test-terminals)
  tmux screen xdotool
  netpbm fonts-dejavu-core   # xterm's font there, its screenshot (pnmtopng)
)
# xterm.js runs under Node; npm installs it from tests/terminals/package-lock.json.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi
if [ "${1:-}" = web ]; then
  packages+=(
    emscripten            # the browser build's compiler
    chromium              # the browser the web test drives
    python3               # serves the site on localhost
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
else
  echo "missing packages: ${missing[*]}" >&2
  echo "run: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
