# Entry points: `make demo`, `make test` (both install what is missing), `make build` (only builds).
BUILD := build
PRESET := mingw
CTEST_JOBS ?= 3

.PHONY: all deps configure build test demo bench clean

all: build

deps:
	@sh scripts/install-deps.sh

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake --preset $(PRESET)

build: configure
	cmake --build $(BUILD) -j2

test: deps
	@$(MAKE) --no-print-directory build
	@sh scripts/run-tests.sh $(BUILD) $(CTEST_JOBS)

demo: deps
	@$(MAKE) --no-print-directory build
	@sh scripts/demo.sh $(BUILD)

# `make bench` (QUICK=1 for a short run): the table also lands in build/bench/results.md. Builds the bench
# programs only; the re-run of cmake lets a build folder from before the bench learn their target.
bench: deps
	@$(MAKE) --no-print-directory configure
	@cmake $(BUILD) >/dev/null
	cmake --build $(BUILD) --target bench_programs -j2
	@sh bench/run-bench.sh $(BUILD)

clean:
	-@for p in $(BUILD)/wine/*/; do WINEPREFIX=$$p wineserver -k 2>/dev/null; done; true
	rm -rf $(BUILD)
