# Entry points: `make demo`, `make test`, `make package` (all three install what is missing),
# `make build` (only builds).
BUILD := build
PRESET := mingw
CTEST_JOBS ?= 3
# make package signs when both are given (also from the environment): a PKCS#12 file and a file
# that holds its password; SIGN_TIMESTAMP_URL optionally names an RFC 3161 time-stamping server.
SIGN_PKCS12 ?=
SIGN_PASSWORD_FILE ?=
SIGN_TIMESTAMP_URL ?=

.PHONY: all deps configure build test demo package clean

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

# Builds only the shipped programs, then build/package/<name>-<version>-x64.msi.
package: deps configure
	@cmake $(BUILD) >/dev/null  # a build tree from before a CMakeLists change learns its new targets
	cmake --build $(BUILD) -j2 --target tavro_shipped
	@TAVRO_SIGN_PKCS12="$(SIGN_PKCS12)" TAVRO_SIGN_PASSWORD_FILE="$(SIGN_PASSWORD_FILE)" \
	  TAVRO_SIGN_TIMESTAMP_URL="$(SIGN_TIMESTAMP_URL)" sh scripts/package.sh $(BUILD)

clean:
	-@for p in $(BUILD)/wine/*/; do WINEPREFIX=$$p wineserver -k 2>/dev/null; done; true
	rm -rf $(BUILD)
