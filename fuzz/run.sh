#!/bin/sh
# Builds the native fuzz targets with clang (libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each for a number of seconds on its committed seeds. Exits non-zero on any finding; the
# input that broke a target is kept under <build>/fuzz/findings/<target>/.
#   sh fuzz/run.sh [build-dir] [seconds-per-target] [target...]     (targets: protocol card_rules)
BUILD=${1:-build}
SECONDS_EACH=${2:-60}
[ $# -gt 2 ] && shift 2 || set --
TARGETS=${*:-protocol card_rules}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$BUILD" || exit 1
OUT=$(cd "$BUILD" && pwd)/fuzz

if ! command -v clang++ >/dev/null 2>&1; then
    echo "fuzz: clang++ is missing (make deps installs it)" >&2
    exit 1
fi
if [ ! -f "$OUT/CMakeCache.txt" ]; then
    cmake -S "$ROOT/fuzz" -B "$OUT" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$OUT.configure.log" 2>&1 ||
        { cat "$OUT.configure.log" >&2; exit 1; }
fi
cmake --build "$OUT" -j2 >"$OUT/build.log" 2>&1 || { cat "$OUT/build.log" >&2; exit 1; }

# Longest input worth trying: a message up to past the receive buffer; a row with long names.
max_len() {
    case $1 in
        protocol) echo 4200 ;;
        *) echo 2048 ;;
    esac
}

rc=0
for t in $TARGETS; do
    exe=$OUT/fuzz_$t
    [ -x "$exe" ] || { echo "fuzz: no target $t" >&2; rc=1; continue; }
    # New inputs go to the working corpus (first folder); the committed seeds stay as they are.
    mkdir -p "$OUT/corpus/$t" "$OUT/findings/$t"
    log=$OUT/$t.log
    # FUZZ_NICE lowers the priority (the short round of the tests sets it, not to slow the Wine tests).
    nice -n "${FUZZ_NICE:-0}" "$exe" -max_total_time="$SECONDS_EACH" -timeout=10 -max_len="$(max_len "$t")" \
        -dict="$ROOT/fuzz/dict/$t.dict" -artifact_prefix="$OUT/findings/$t/" -print_final_stats=1 \
        "$OUT/corpus/$t" "$ROOT/fuzz/corpus/$t" </dev/null >"$log" 2>&1
    status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    if [ $status -ne 0 ]; then
        echo "fuzz $t: FINDING (exit $status) after ${runs:-?} executions; input and report:" >&2
        ls "$OUT/findings/$t" >&2
        grep -v '^#[0-9]' "$log" | tail -60 >&2
        rc=1
    else
        echo "fuzz $t: ${runs:-?} executions in $SECONDS_EACH s, no finding"
    fi
done
exit $rc
