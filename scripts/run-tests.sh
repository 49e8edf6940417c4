#!/bin/sh
# Starts a Wine session per test prefix, runs CTest, ends the sessions whatever the outcome, and
# closes with one line that counts the tests run.
#   run-tests.sh [BUILD [JOBS [ctest arguments...]]]
BUILD=${1:-build}
JOBS=${2:-3}
# dash ends a script on a shift past the last argument, so shift only what is there.
if [ $# -ge 2 ]; then shift 2; else shift $#; fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$BUILD/wine-prefixes.txt" ]; then
    echo "run-tests.sh: no test build in $BUILD (run make build first)" >&2
    exit 1
fi
export TAVRO_BUILD=$(cd "$BUILD" && pwd)
PREFIXES=$(cat "$TAVRO_BUILD/wine-prefixes.txt")
LOG=$TAVRO_BUILD/ctest-output.txt

stop_all() {
    for p in $PREFIXES; do sh "$ROOT/scripts/testbed.sh" stop "$p"; done
}
trap stop_all EXIT INT TERM

sh "$ROOT/scripts/testbed.sh" base || exit 1
count=$(echo $PREFIXES | wc -w)
echo "test bed: $count Wine prefixes, one per suite, made from the pristine one (its files shared by hard links)"
started=$(date +%s)
pids=""
# All at once: a session start mostly waits, and one after the other takes three times as long.
# A start that failed (testbed.sh says which step) is tried once more, as Wine now and then fails to
# start a process for no reason it gives.
start_prefix() {
    sh "$ROOT/scripts/testbed.sh" start "$1" && return 0
    echo "test bed: build/wine/$1: starting its session once more"
    sh "$ROOT/scripts/testbed.sh" start "$1"
}
for p in $PREFIXES; do
    ( start_prefix "$p" && echo "test bed: build/wine/$p ready, its Wine session started" ) &
    pids="$pids $!"
done
ok=1
for pid in $pids; do wait "$pid" || ok=0; done
if [ $ok = 0 ]; then
    echo "run-tests.sh: a Wine prefix could not be made" >&2
    exit 1
fi
echo "test bed: $count prefixes ready in $(($(date +%s) - started)) s; $(du -sh "$TAVRO_BUILD/wine" | cut -f1) under build/wine"
echo "test bed: running the tests, $JOBS at a time (never two of one suite); each shows when it ends"

cd "$TAVRO_BUILD" || exit 1
# Emptied here, before tail opens it: the background job would empty it only after tail has shown
# the previous run's output.
: >"$LOG"
STARTS=$TAVRO_BUILD/wine-start-failures.txt
rm -f "$STARTS"
ctest --output-on-failure -j "$JOBS" "$@" </dev/null >"$LOG" 2>&1 &
CTEST_PID=$!
tail -n +1 -f "$LOG" --pid=$CTEST_PID 2>/dev/null
wait $CTEST_PID
rc=$?
stop_all
trap - EXIT
written=$(sh "$ROOT/scripts/testbed.sh" written)
if [ -n "$written" ]; then
    echo "test bed: FAULT: these files of the pristine prefix were written through a hard link:" >&2
    echo "$written" | sed 's/^/  /' >&2
    echo "test bed: every prefix of this run shared them; the pristine prefix is made anew next time" >&2
    rm -f "$TAVRO_BUILD/wine/base/.tavro-ready"
    rc=1
fi
if [ -s "$STARTS" ]; then
    echo "test bed: Wine failed to start a test program $(wc -l <"$STARTS") time(s) (wine-run.sh retries such a start once):"
    sed 's/^/  /' "$STARTS"
fi
summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$LOG" | tail -1)
total=$(echo "$summary" | sed -nE 's/.*out of ([0-9]+).*/\1/p')
failed=$(echo "$summary" | sed -nE 's/.* ([0-9]+) tests? failed.*/\1/p')
if [ -n "$total" ]; then
    echo "$((total - failed)) passed, $failed failed"
fi
exit $rc
