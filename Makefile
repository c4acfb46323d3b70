# Thin wrapper over CMake presets. `make test` is exactly what CI runs.
PRESET ?= $(if $(CI),ci,default)
JOBS   ?= $(shell nproc)
BUILD  := build

.PHONY: all deps configure build run test test-sanitizers bench fuzz screenshot clean

all: build

deps:
	@bash tools/install-deps.sh

configure: deps
	@cmake --preset $(PRESET) >/dev/null

build: configure
	@cmake --build --preset $(PRESET) -j $(JOBS)

# Starts the menu in the build directory, where the sample session modules are.
run: build
	@cd $(BUILD) && ./malkoridan-menu

test: build
	@ctest --preset $(PRESET) -j $(JOBS)
	@if [ -n "$(CI)" ]; then $(MAKE) --no-print-directory test-sanitizers fuzz FUZZ_RUNS=100000; fi

# The whole suite under address+undefined sanitizers, the threaded tests under
# ThreadSanitizer.
test-sanitizers: deps
	@cmake --preset asan >/dev/null && cmake --build --preset asan -j $(JOBS)
	@ctest --preset asan -j $(JOBS)
	@cmake --preset tsan >/dev/null && cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

bench: deps
	@cmake --preset bench >/dev/null && cmake --build --preset bench -j $(JOBS)
	@build-bench/bench/run-benchmarks

# Every fuzz target for FUZZ_RUNS runs (0: until stopped) from its seeds.
FUZZ_RUNS ?= 100000
fuzz: deps
	@cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j $(JOBS)
	@bash fuzz/run.sh build-fuzz $(FUZZ_RUNS)

screenshot: build
	@$(BUILD)/tools/screen-to-svg > docs/menu.svg && echo "wrote docs/menu.svg"

clean:
	rm -rf build build-debug build-asan build-tsan build-bench build-fuzz
