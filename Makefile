# Entry points: `make demo`, `make test`, `make package`, `make shell` (all install what is missing),
# `make build` (only builds).
BUILD := build
PRESET := mingw
CTEST_JOBS ?= 3
# make package signs when both are given (also from the environment): a PKCS#12 file and a file
# that holds its password; SIGN_TIMESTAMP_URL optionally names an RFC 3161 time-stamping server.
SIGN_PKCS12 ?=
SIGN_PASSWORD_FILE ?=
SIGN_TIMESTAMP_URL ?=

.PHONY: all deps configure reconfigure build test demo demo-build shell package bench clean

all: build

deps:
	@sh scripts/install-deps.sh

configure:
	@test -f $(BUILD)/CMakeCache.txt || cmake --preset $(PRESET)

# A build tree from before a CMakeLists change learns its new targets: building one target by name
# needs it in the generated Makefile before the build's own regeneration could add it.
reconfigure: configure
	@cmake $(BUILD) >/dev/null

build: configure
	cmake --build $(BUILD) -j2

test: deps
	@$(MAKE) --no-print-directory build
	@sh scripts/run-tests.sh $(BUILD) $(CTEST_JOBS)

# Builds only what it runs (demo-build), then tells each step as it happens.
# make demo PCSC=1: the same story through the bridge winscard.dll, a private pcscd and virtual cards (root).
demo: deps
	@sh scripts/demo.sh $(BUILD)

demo-build: reconfigure
	cmake --build $(BUILD) -j2 --target tavro_demo

# An interactive shell that drives a Wine prefix of its own (build/wine/shell) on a screen of its own.
# CMD="..." runs one command there instead; without a terminal it only says how to use it.
shell: export TAVRO_SHELL_CMD = $(value CMD)
shell: deps demo-build
	@sh scripts/shell.sh $(BUILD)

# Builds only the shipped programs, then build/package/<name>-<version>-x64.msi.
package: deps reconfigure
	cmake --build $(BUILD) -j2 --target tavro_shipped
	@TAVRO_SIGN_PKCS12="$(SIGN_PKCS12)" TAVRO_SIGN_PASSWORD_FILE="$(SIGN_PASSWORD_FILE)" \
	  TAVRO_SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)" sh scripts/package.sh $(BUILD)

# `make bench` (QUICK=1 for a short run): the table also lands in build/bench/results.md. Builds the bench
# programs only.
bench: deps
	@$(MAKE) --no-print-directory reconfigure
	cmake --build $(BUILD) --target bench_programs -j2
	@sh bench/run-bench.sh $(BUILD)

clean:
	-@for p in $(BUILD)/wine/*/; do WINEPREFIX=$$p wineserver -k 2>/dev/null; done; true
	rm -rf $(BUILD)

# Native fuzzing (clang, libFuzzer) of the pure parsers, FUZZ_SECONDS per target; non-zero on a finding.
FUZZ_SECONDS ?= 60
.PHONY: fuzz
fuzz: deps
	@sh fuzz/run.sh $(BUILD) $(FUZZ_SECONDS)

# Long runs (CTest label "long"), not part of make test: 1,000 insert/pull cycles on two readers against
# the agent, 10,000 valid clients in a row against the
# service (about 6 minutes).
.PHONY: soak
soak: deps
	@$(MAKE) --no-print-directory build
	@TAVRO_SOAK=1 sh scripts/run-tests.sh $(BUILD) 1 -L long
