#!/bin/sh
# The narrated demo as a test: scripts/demo.sh end to end on the programs that make build built, in a
# Wine prefix (build/wine/demo_test), on a screen and with an output folder (build/demo-test) of its
# own, so it runs beside the suites and never meets make demo's. Any step that does not happen as told
# fails the test, and the step says what it saw.
#   demo-test.sh BUILD
BUILD=${1:?usage: demo-test.sh BUILD}
export TAVRO_DEMO_BUILT=1
export TAVRO_DEMO_PREFIX=demo_test
export TAVRO_DEMO_OUT="$BUILD/demo-test"
unset TAVRO_DEMO_STAGE PCSC
exec sh "$(dirname "$0")/../../scripts/demo.sh" "$BUILD"
