#!/usr/bin/env bash
# tools/install-deps.sh on a machine that has only the compiler set
# (g++, make, cmake): a dpkg-query, an apt-get and an id of the test's own
# come first on PATH. Each set asks for what its purpose needs and no more;
# as root apt-get runs visibly, otherwise the one command is printed.
#   install_deps_test.sh SOURCE_DIR SCRATCH_DIR
set -euo pipefail
source_dir=$1 scratch=$2
script=$source_dir/tools/install-deps.sh
rm -rf "$scratch"
mkdir -p "$scratch/bin"

fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }

cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
# dpkg-query -W -f=FORMAT NAME: installed only what FAKE_INSTALLED lists.
for name in $FAKE_INSTALLED; do
  if [ "$name" = "$3" ]; then printf 'install ok installed'; exit 0; fi
done
printf '%s\n' "dpkg-query: no packages found matching $3" >&2
exit 1
EOF
cat >"$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
printf '%s\n' "$*" >>"$FAKE_APT_LOG"
printf '%s\n' "apt progress for: $*"
EOF
cat >"$scratch/bin/id" <<'EOF'
#!/bin/sh
printf '%s\n' "$FAKE_UID"
EOF
# Node is there (else the sets that run it ask for nodejs and npm too).
printf '#!/bin/sh\n' >"$scratch/bin/node"
cp "$scratch/bin/node" "$scratch/bin/npm"
chmod +x "$scratch/bin/"*

export PATH="$scratch/bin:$PATH" FAKE_APT_LOG="$scratch/apt.log" FAKE_UID=0
export FAKE_INSTALLED="g++ make cmake"

missing() { bash "$script" --dry-run "$@" | tr '\n' ' ' | sed 's/ $//'; }
has() { case " $1 " in *" $2 "*) return 0 ;; esac; return 1; }

# What each set asks for beyond the compiler set.
[ "$(missing run)" = "ninja-build libasound2-dev" ] || fail "run asks for: $(missing run)"
[ "$(missing package)" = "ninja-build libasound2-dev dpkg-dev" ] || fail "package asks for: $(missing package)"
test_wants=$(missing test)
[ "$test_wants" = "$(missing)" ] || fail "no set given is not the test set"
for p in ninja-build libasound2-dev dpkg-dev pkg-config libgtest-dev libgmock-dev libvterm-dev \
         libbenchmark-dev clang libclang-rt-dev clang-tidy lintian xvfb tmux; do
  has "$test_wants" "$p" || fail "test does not ask for $p: $test_wants"
done
web_wants=$(missing web)
browser_wants=$(missing web-browser)
for p in emscripten chromium; do
  if has "$test_wants" "$p"; then fail "test asks for $p"; fi
done
has "$web_wants" emscripten || fail "web does not ask for emscripten: $web_wants"
if has "$web_wants" chromium; then fail "web asks for chromium"; fi
if has "$web_wants" libgtest-dev; then fail "web asks for the test packages"; fi
[ "$browser_wants" = "$web_wants chromium" ] || fail "web-browser is not web and chromium: $browser_wants"
# Names tied to one compiler release do not survive the next one.
for p in $test_wants $browser_wants; do
  case $p in *-[0-9][0-9]-* | *-[0-9][0-9]) fail "a versioned package name: $p" ;; esac
done
# As root: it says what it installs, then apt-get's own output shows.
bash "$script" run >"$scratch/out" 2>"$scratch/err" || fail "root install failed: $(cat "$scratch/err")"
grep -q "installing for 'run': ninja-build libasound2-dev" "$scratch/err" || fail "root says: $(cat "$scratch/err")"
grep -q "apt progress for: install" "$scratch/out" || fail "apt-get's output is hidden: $(cat "$scratch/out")"
printf '%s\n' "update" "install -y --no-install-recommends ninja-build libasound2-dev" >"$scratch/apt.want"
cmp -s "$scratch/apt.log" "$scratch/apt.want" || fail "apt-get was run as: $(cat "$scratch/apt.log")"

# Not root: nothing runs, the one command is printed.
rm -f "$scratch/apt.log"
status=0
FAKE_UID=1000 bash "$script" test >"$scratch/out" 2>"$scratch/err" || status=$?
[ "$status" -eq 1 ] || fail "not root ends with $status"
[ ! -e "$scratch/apt.log" ] || fail "apt-get ran without root"
grep -qx "run: sudo apt-get install $test_wants" "$scratch/err" || fail "not root says: $(cat "$scratch/err")"

# Everything present: silent, and nothing runs.
FAKE_INSTALLED="g++ make cmake $test_wants" bash "$script" test >"$scratch/out" 2>&1 || fail "all present fails"
[ ! -s "$scratch/out" ] || fail "all present prints: $(cat "$scratch/out")"
[ ! -e "$scratch/apt.log" ] || fail "apt-get ran with everything present"

status=0
bash "$script" everything >/dev/null 2>"$scratch/err" || status=$?
[ "$status" -eq 2 ] && grep -q "unknown set 'everything'" "$scratch/err" || fail "an unknown set: $status $(cat "$scratch/err")"
printf '%s\n' "install-deps: every set as expected"
