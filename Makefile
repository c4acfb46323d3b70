# Thin wrapper over CMake presets. `make test` is exactly what CI runs.
PRESET ?= $(if $(CI),ci,default)
JOBS   ?= $(shell nproc)
BUILD  := build

# Where `make install` puts things; DESTDIR stages them under another root.
PREFIX ?= /usr/local
DESTDIR ?=
# What it put there, for `make uninstall`.
INSTALLED := $(BUILD)/make-install-files.txt

.PHONY: all help deps deps-run deps-package configure configure-run build build-clang run install uninstall package test lint test-sanitizers test-terminals bench fuzz screenshot failure-docs clean deps-web web serve-web test-web bench-web

all: build

help:
	@printf '%s\n' \
	  'make run              build the menu and the sample sessions, start the menu' \
	  'make test             build everything, run the suite (CI=1: what CI runs)' \
	  'make build            build the menu, the sessions, the tools and the tests' \
	  'make build-clang      the same with clang, warnings as errors, in build-clang/' \
	  'make install          install under PREFIX (/usr/local), DESTDIR to stage' \
	  'make uninstall        remove what make install put there' \
	  'make package          the Debian packages, into build/packages/' \
	  'make lint             clang-format, clang-tidy, the code map, the failure codes' \
	  'make test-sanitizers  the suite under ASan+UBSan, the threaded tests under TSan' \
	  'make test-terminals   the menu in real terminals; writes docs/terminals.md' \
	  'make bench            the performance figures' \
	  'make fuzz             the fuzz targets for FUZZ_RUNS runs (0: until stopped)' \
	  'make screenshot       docs/menu.svg from the running menu' \
	  'make failure-docs     the failure codes in README.md and the manual, written again' \
	  'make web              the browser build, into build-web/' \
	  'make serve-web        serve build-web/ on 127.0.0.1:PORT (8080)' \
	  'make test-web         the browser build in headless Chromium' \
	  'make bench-web        the browser build'"'"'s figures' \
	  'make deps             install the packages the tests need (deps-run: make run'"'"'s only)' \
	  'make clean            remove every build directory' \
	  'make help             this list'

# The packages for each purpose (tools/install-deps.sh names the sets).
deps:
	@bash tools/install-deps.sh test
deps-run:
	@bash tools/install-deps.sh run
deps-package:
	@bash tools/install-deps.sh package

# The presets use Ninja; a build directory set up by another generator is
# set up again rather than refused.
define configure-preset
@if [ -f $(2)/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(2)/CMakeCache.txt; then \
  rm -rf $(2)/CMakeCache.txt $(2)/CMakeFiles; fi
@cmake --preset $(1) $(3) >/dev/null
endef

# With the test suite (GoogleTest, libvterm).
configure: deps
	$(call configure-preset,$(PRESET),$(BUILD),-DMKD_BUILD_TESTS=ON)

# For the program alone: a new build directory is set up without the tests,
# one that has them keeps them (the same directory serves both).
configure-run: deps-run
	$(call configure-preset,$(PRESET),$(BUILD),$$([ -f $(BUILD)/CMakeCache.txt ] || echo -DMKD_BUILD_TESTS=OFF))

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# Builds the menu and the sample sessions only (no tests) and starts the
# menu in the build directory, where the sample session modules are.
run: configure-run
	@cmake --build --preset $(PRESET) -j $(JOBS) --target tutorial
	@cd $(BUILD) && ./malkoridan-menu

# The menu, the launcher, the sample sessions, the manuals and the module
# SDK under PREFIX (see the README's "Install"), stripped.
install: configure-run
	@cmake --build --preset $(PRESET) -j $(JOBS) --target shipped
	@DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)" --strip
	@DESTDIR="$(DESTDIR)" bash tools/uninstall.sh --record $(BUILD)/install_manifest.txt $(INSTALLED)

# Removes every file the last `make install` wrote (DESTDIR included), and
# the directories of ours it leaves empty.
uninstall:
	@bash tools/uninstall.sh $(INSTALLED) && rm -f $(INSTALLED)

# The Debian packages, into build/packages/.
package: deps-package configure-run
	@cmake --build --preset $(PRESET) -j $(JOBS) --target shipped
	@cd $(BUILD) && cpack --config CPackConfig.cmake

test: build
	@ctest --preset $(PRESET) -j $(JOBS) -LE terminals
	@if [ -n "$(CI)" ]; then $(MAKE) --no-print-directory build-clang lint test-terminals test-sanitizers fuzz FUZZ_RUNS=100000; fi
	@if [ -n "$(CI)" ]; then $(MAKE) --no-print-directory test-web; fi

# Everything built with clang as well, warnings as errors (CI builds it; the
# suite runs on the GCC build).
build-clang: deps
	$(call configure-preset,clang,build-clang)
	@cmake --build --preset clang -j $(JOBS)

# The house style (.clang-format, .clang-tidy), the README's code map and
# the failure codes in the README and the manual.
lint: configure
	@bash tools/lint.sh $(BUILD)

# The menu in real terminals (tmux, GNU screen, xterm on Xvfb, xterm.js), then
# docs/terminals.md written from what that run saw.
TERMINALS := $(BUILD)/tests/terminals
test-terminals: build
	@cmake --build --preset $(PRESET) --target xtermjs_modules
	@rm -rf $(TERMINALS)/results
	@status=0; ctest --preset $(PRESET) -j $(JOBS) -L terminals || status=$$?; \
	  $(TERMINALS)/render-terminals $(TERMINALS)/results > docs/terminals.md && \
	  echo "wrote docs/terminals.md"; exit $$status

# The whole suite but the terminal suite under address+undefined sanitizers,
# the threaded tests under ThreadSanitizer.
test-sanitizers: deps
	$(call configure-preset,asan,build-asan)
	@cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS) -LE terminals
	$(call configure-preset,tsan,build-tsan)
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

bench: deps
	$(call configure-preset,bench,build-bench)
	@cmake --build --preset bench -j $(JOBS)
	@build-bench/bench/run-benchmarks

# Every fuzz target for FUZZ_RUNS runs (0: until stopped) from its seeds.
FUZZ_RUNS ?= 100000
fuzz: deps
	$(call configure-preset,fuzz,build-fuzz)
	@cmake --build --preset fuzz -j $(JOBS)
	@bash fuzz/run.sh build-fuzz $(FUZZ_RUNS)

screenshot: build
	@$(BUILD)/tools/screen-to-svg > docs/menu.svg && echo "wrote docs/menu.svg"

# The failure codes in README.md and malkoridan-menu(1), written again from
# the table in console/core/failure.h (`make lint` and the suite check them).
failure-docs: configure-run
	@cmake --build --preset $(PRESET) --target failure-table
	@bash tools/failure-docs.sh --write $(BUILD)/tools/failure-table

# The browser build: the site in build-web/ (index page, program, xterm.js,
# the eight session modules). The native smd-pack packs the modules, with
# the native pager beside the side module, the native build's
# module_api_mark.h serves the browser test's module in C, and
# expected-screen gives the browser test the terminal tests' picture.
# Debian's Emscripten finds its own JavaScript tools through NODE_PATH.
WEB_SITE  := build-web
WEB_BUILD := build-web-cmake
WEB_ENV   := NODE_PATH=/usr/share/nodejs
PORT      ?= 8080

deps-web:
	@bash tools/install-deps.sh web
	@if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then \
	  npm ci --no-audit --no-fund --loglevel=error; fi

web: deps-web configure-run
	@cmake --build --preset $(PRESET) -j $(JOBS) --target smd-pack expected-screen mkd_module_api_mark
	@if [ -f $(WEB_BUILD)/CMakeCache.txt ] && ! grep -qx 'CMAKE_GENERATOR:INTERNAL=Ninja' $(WEB_BUILD)/CMakeCache.txt; then \
	  rm -rf $(WEB_BUILD)/CMakeCache.txt $(WEB_BUILD)/CMakeFiles; fi
	@$(WEB_ENV) cmake -S web -B $(WEB_BUILD) -G Ninja -DCMAKE_TOOLCHAIN_FILE="$(CURDIR)/web/toolchain.cmake" \
	  -DCMAKE_BUILD_TYPE=Release -DMKD_HOST_SMD_PACK="$(CURDIR)/$(BUILD)/tools/smd-pack" \
	  -DMKD_HOST_PAGER_CODE="$(CURDIR)/$(BUILD)/session-pager/pager.so" \
	  -DMKD_HOST_API_MARK_HEADER="$(CURDIR)/$(BUILD)/module-sdk/module_api_mark.h" \
	  -DMKD_SITE_DIR="$(CURDIR)/$(WEB_SITE)" >/dev/null
	@$(WEB_ENV) cmake --build $(WEB_BUILD) -j $(JOBS)

# Serves build-web/ on 127.0.0.1:$(PORT) until stopped (PORT=0: a free one).
serve-web: web
	@python3 web/serve.py $(WEB_SITE) $(PORT)

# The site in headless Chromium (tests/web/).
test-web: web
	@bash tools/install-deps.sh web-browser
	@MKD_WEB_SITE="$(CURDIR)/$(WEB_SITE)" MKD_EXPECTED_SCREEN="$(CURDIR)/$(BUILD)/tools/expected-screen" \
	  MKD_WEB_TEST_MODULES="$(CURDIR)/$(WEB_BUILD)/test-modules" node --test tests/web/

# The browser build's figures (docs/web.md); RUNS=40 by default.
RUNS ?= 40
bench-web: web
	@bash tools/install-deps.sh web-browser
	@MKD_WEB_SITE="$(CURDIR)/$(WEB_SITE)" MKD_EXPECTED_SCREEN="$(CURDIR)/$(BUILD)/tools/expected-screen" \
	  node tests/web/bench.js --runs=$(RUNS)

clean:
	rm -rf build build-clang build-debug build-asan build-tsan build-bench build-fuzz build-web build-web-cmake
