#!/bin/sh
# Starts a Wine session per test prefix, runs CTest, and ends the sessions whatever the outcome.
BUILD=${1:-build}
JOBS=${2:-3}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TAVRO_BUILD=$(cd "$BUILD" && pwd)
PREFIXES=$(cat "$TAVRO_BUILD/wine-prefixes.txt")

stop_all() {
    for p in $PREFIXES; do sh "$ROOT/scripts/testbed.sh" stop "$p"; done
}
trap stop_all EXIT INT TERM

sh "$ROOT/scripts/testbed.sh" base || exit 1
for p in $PREFIXES; do sh "$ROOT/scripts/testbed.sh" start "$p" || exit 1; done

cd "$TAVRO_BUILD" && ctest --output-on-failure -j "$JOBS" </dev/null
