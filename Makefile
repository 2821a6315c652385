# Entry points for people and CI. The build itself lives in CMake presets.
PRESET ?= release
BUILD := build/$(PRESET)
JOBS ?= $(shell nproc)

.PHONY: all build run test test-native test-windows package package-windows package-check bench bench-report asan tsan clang format packages clean \
	soak fuzz fuzz-ci fleet-test

all: build

packages:
	@scripts/ensure-packages

build: packages
	cmake --preset $(PRESET) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The main job: stress every CPU for 10 seconds, checked, then the summary.
# Its own build of the library and kxstress, without the tests, so that it
# needs only the packages building needs.
run:
	@scripts/ensure-packages --run
	cmake --preset $(PRESET) -B build/run -DKX_BUILD_TESTS=OFF -DKX_BUILD_BENCH=OFF -DKX_BUILD_EXAMPLES=OFF >/dev/null
	cmake --build build/run -j $(JOBS) --target kxstress
	build/run/tools/kxstress/kxstress run --duration 10s

# Every test: the native suite (with the emulated-processor runs), then
# kx.dll and its suite under Wine, release and debug, one test at a time:
# side by side under a loaded CI, two of the debug build's short tests hung
# until their timeouts (not reproduced alone; cause not found).
test: packages test-native test-windows

test-native: build
	ctest --preset $(PRESET) -j $(JOBS)

test-windows: packages
	for p in mingw mingw-debug; do \
	  cmake --preset $$p >/dev/null && cmake --build build/$$p -j $(JOBS) && ctest --preset $$p || exit 1; \
	done

# build/mingw/kxstress-VERSION-windows-x64.zip: kxstress.exe, kx.dll, its
# import library and kx.h, the schemas and the manual as text.
package-windows: packages
	cmake --preset mingw >/dev/null
	cmake --build build/mingw -j $(JOBS) --target package_windows

# Debian packages (libkx1, libkx-dev, kxstress) in build/release.
package: build
	cd $(BUILD) && cpack -G DEB

# Install, find, link and run as a user would; dpkg -i/-r when root.
package-check: build
	scripts/check-package $(BUILD)

# kxstress with the real Slurm (munged, slurmctld, slurmd of its own) and
# node_exporter, all on loopback, started and stopped by the test.
fleet-test: build
	@scripts/ensure-packages --fleet
	tools/kxstress/tests/fleet/integration.sh $(BUILD)

# The library's benchmarks, then the checked workloads' detection rates
# beside today's known answers (the tables of docs/detection.md).
bench: build
	$(BUILD)/bench/kx_bench
	$(BUILD)/bench/kx_detection --threads 4

# docs/performance.md: the library against its floors and the peers, side by side.
bench-report: build
	@scripts/ensure-packages --bench
	scripts/bench-report $(BUILD)

asan tsan clang: packages
	cmake --preset $@ >/dev/null
	cmake --build build/$@ -j $(JOBS)
	ctest --preset $@ -j $(JOBS)

# libFuzzer targets (Clang, ASan and UBSan): the parsers, the memory run
# against its model, the buffer exports. CI runs each for a few seconds.
FUZZ_SECONDS ?= 300
fuzz: packages
	JOBS=$(JOBS) scripts/fuzz $(FUZZ_SECONDS)

fuzz-ci: packages
	JOBS=$(JOBS) scripts/fuzz 5

# A long run of every workload with checks, its RSS and threads watched
# (not in CI); the figures go to docs/soak.md.
SOAK_CPUS ?= 0-3
SOAK_DURATION ?= 15m
soak: build
	scripts/soak $(BUILD)/tools/kxstress/kxstress --cpus $(SOAK_CPUS) --duration $(SOAK_DURATION) --doc docs/soak.md

format:
	clang-format -i $$(git ls-files '*.h' '*.c' '*.cpp' ':!include/kx.h') # the header keeps its manual layout

clean:
	rm -rf build
