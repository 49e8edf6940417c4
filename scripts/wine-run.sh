#!/bin/sh
# CMAKE_CROSSCOMPILING_EMULATOR: runs one Windows program under the test bed's Wine prefix.
. "$(dirname "$0")/wine-env.sh"
# Now and then Wine ends a new process with a failure status before any of the program's own code
# has run, and says nothing, WINEDEBUG being -all (seen about once in ten full test runs, at any test).
# Each program run here marks its start (tests/testlib/StartMark.cpp). A failure without the mark
# is Wine's start, not the program's: it is reported (here and in the test bed's summary), and the
# program is started once more. A failure after the start always stands.
marks=$(mktemp -d) || exit 1
trap 'rm -rf "$marks"' EXIT
export TAVRO_START_MARK="Z:$marks/started"
attempt=1
while :; do
    started=$(date +%s%N)
    wine "$@"
    rc=$?
    if [ "$rc" -eq 0 ] || [ -e "$marks/started" ]; then
        exit "$rc"
    fi
    report="Wine ended with status $rc after $((($(date +%s%N) - started) / 1000000)) ms, before the program began: $* (attempt $attempt)"
    echo "wine-run.sh: $report" >&2
    { echo "$report" >>"$TAVRO_BUILD/wine-start-failures.txt"; } 2>/dev/null
    [ $attempt -lt 2 ] || exit "$rc"
    attempt=$((attempt + 1))
done
