#!/bin/sh
# `make bench`: runs the benchmark driver under Wine in a prefix of its own (build/wine/bench) and
# writes its table to build/bench/results.md. QUICK=1 makes a short run; BENCH_ONLY=name,... a partial one.
#   sh bench/run-bench.sh [build-dir]
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
export TAVRO_BUILD=$(cd "$BUILD" && pwd)
# Where the bench programs are: CMake copies the products and the stand-in DLLs there too.
BENCH_BIN=$TAVRO_BUILD/bench/bin
RESULTS=$TAVRO_BUILD/bench/results.md
PREFIX_NAME=bench
# Every step of the driver is bounded; this only ends a run that hangs anyway.
RUN_LIMIT_S=1200

# As root, a network namespace of its own with only loopback: the TCP table that the service's peer
# check reads then holds this run's rows, not those of every other program on the machine.
if [ -z "$TAVRO_BENCH_NETNS" ]; then
    export TAVRO_BENCH_NETNS=shared
    if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
        export TAVRO_BENCH_NETNS=private
        exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$1"' "$0" "$BUILD"
    fi
fi

if [ ! -f "$BENCH_BIN/bench_driver.exe" ]; then
    echo "run-bench: $BENCH_BIN/bench_driver.exe is missing (build the bench_programs target)" >&2
    exit 1
fi
MODE=full
ARGS=""
if [ "${QUICK:-0}" = 1 ]; then
    MODE=quick
    ARGS=--quick
fi
# BENCH_ONLY=section,... runs part of the benchmark (the names are in bench/BenchMain.cpp).
if [ -n "$BENCH_ONLY" ]; then
    MODE="$MODE ($BENCH_ONLY)"
    ARGS="$ARGS --only $BENCH_ONLY"
fi
# BENCH_AGENT_SIZES=16x3,4x3 limits the agent's card cycles to those readers × keys.
if [ -n "$BENCH_AGENT_SIZES" ]; then
    MODE="$MODE (agent sizes $BENCH_AGENT_SIZES)"
    ARGS="$ARGS --agent-sizes $BENCH_AGENT_SIZES"
fi

sh "$ROOT/scripts/testbed.sh" start "$PREFIX_NAME" || exit 1
trap 'sh "$ROOT/scripts/testbed.sh" stop "$PREFIX_NAME"' EXIT INT TERM
export TAVRO_WINEPREFIX=$TAVRO_BUILD/wine/$PREFIX_NAME
. "$ROOT/scripts/wine-env.sh"

# The prefix's Wine server (its environment names the prefix): the idle figures read its CPU.
for p in /proc/[0-9]*; do
    case "$(cat "$p/comm" 2>/dev/null)" in wineserver*) ;; *) continue ;; esac
    if tr '\0' '\n' <"$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then
        export TAVRO_BENCH_WINESERVER_PID=${p#/proc/}
    fi
done

START=$(date +%s)
LOAD=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)
COMMIT=$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)
echo "run-bench: $MODE run in $WINEPREFIX, network namespace: $TAVRO_BENCH_NETNS" >&2
timeout -k 10 "$RUN_LIMIT_S" wine "$BENCH_BIN/bench_driver.exe" $ARGS >"$RESULTS.table"
rc=$?
END=$(date +%s)
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null)
{
    echo "# tavRo benchmark"
    echo
    echo "$MODE run of $COMMIT on $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, load average $LOAD at the start"
    echo "and $LOAD_END at the end, network namespace $TAVRO_BENCH_NETNS, $((END - START)) s. Each figure: the program's samples and its"
    echo "baseline's, min / median / p95, taken in interleaved rounds. Ratio: program / baseline within each"
    echo "round (by median), the median over the rounds; for throughput and rates"
    echo "higher is better. The interval in brackets is a 95% bootstrap interval over the rounds; a goal is met or"
    echo "not met only when the whole interval is on one side of it. \"Ratio by round\": the lowest and highest round."
    echo "The note column gives the machine's load average while the figure was taken."
    if awk -v a="${LOAD%% *}" -v b="${LOAD_END%% *}" -v n="$(nproc)" 'BEGIN { exit !(a > n || b > n) }'; then
        echo
        echo "**Warning: the machine was loaded (1-minute load average above $(nproc), the number of cores):"
        echo "the figures are noisy and a goal may read as missed or met by load alone. Run again on a quiet machine.**"
    fi
    echo
    cat "$RESULTS.table"
} >"$RESULTS"
rm -f "$RESULTS.table"
echo
cat "$RESULTS"
echo
echo "run-bench: written to $RESULTS" >&2
exit $rc
