# Entry points: `make demo`, `make test` (both install what is missing), `make build` (only builds).
BUILD := build
PRESET := mingw
CTEST_JOBS ?= 3

.PHONY: all deps configure build test demo clean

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

clean:
	-@for p in $(BUILD)/wine/*/; do WINEPREFIX=$$p wineserver -k 2>/dev/null; done; true
	rm -rf $(BUILD)

# Native fuzzing (clang, libFuzzer) of the pure parsers, FUZZ_SECONDS per target; non-zero on a finding.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	@sh fuzz/run.sh $(BUILD) $(FUZZ_SECONDS)
