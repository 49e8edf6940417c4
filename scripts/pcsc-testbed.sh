#!/bin/sh
# A private pcscd with two virtual readers (vpcd) and virtual cards, for the bridge's tests and
# the demo; see scripts/vcard.py.
#   pcsc-testbed.sh start DIR       start it in the background and wait until it is ready
#   pcsc-testbed.sh stop DIR        stop it
#   pcsc-testbed.sh ctl DIR CMD...  one command (insert N ATR [mute], remove N, stop, start, readers)
# Clients reach its daemon with PCSCLITE_CSOCK_NAME=DIR/run/pcscd/pcscd.comm. Where it cannot run
# (not root, packages missing), "start" succeeds but leaves the reason in DIR/unavailable.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
PYTHON=/usr/bin/python3
VCARD="$ROOT/scripts/vcard.py"
# A test bed left behind by a run that was killed ends by itself.
LIFETIME_S=${TAVRO_PCSC_LIFETIME_S:-1800}

unavailable() {
    echo "$1" >"$DIR/unavailable"
    echo "pcsc test bed unavailable: $1" >&2
    exit 0
}

stop_bed() {
    [ -f "$DIR/control-port" ] && "$PYTHON" "$VCARD" ctl "$DIR" quit >/dev/null 2>&1
    if [ -f "$DIR/controller.pid" ]; then
        pid=$(cat "$DIR/controller.pid")
        i=0
        while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
        kill "$pid" 2>/dev/null
        rm -f "$DIR/controller.pid"
    fi
    return 0
}

start_bed() {
    stop_bed
    rm -rf "$DIR"
    mkdir -p "$DIR"
    [ "$(id -u)" -eq 0 ] || unavailable "needs root (private mount and network namespaces)"
    [ -x /usr/sbin/pcscd ] || unavailable "pcscd is not installed"
    [ -f /usr/lib/pcsc/drivers/serial/libifdvpcd.so ] || unavailable "vsmartcard-vpcd is not installed"
    [ -x "$PYTHON" ] || unavailable "python3 is not installed"
    # Detached from the caller's output: CTest would otherwise wait for the background process.
    setsid "$PYTHON" "$VCARD" serve "$DIR" --max-seconds "$LIFETIME_S" </dev/null >"$DIR/testbed.log" 2>&1 &
    echo $! >"$DIR/controller.pid"
    i=0
    while [ $i -lt 300 ]; do
        [ -f "$DIR/control-port" ] && return 0
        kill -0 "$(cat "$DIR/controller.pid")" 2>/dev/null || break
        sleep 0.1; i=$((i + 1))
    done
    echo "pcsc test bed did not start:" >&2
    cat "$DIR/testbed.log" >&2
    stop_bed
    return 1
}

DIR=${2:?usage: $0 start|stop|ctl DIR [COMMAND...]}
case "$DIR" in /*) ;; *) DIR=$(pwd)/$DIR ;; esac
case "$1" in
    start) start_bed ;;
    stop) stop_bed ;;
    ctl) shift 2; "$PYTHON" "$VCARD" ctl "$DIR" "$@" ;;
    *) echo "usage: $0 start|stop|ctl DIR [COMMAND...]" >&2; exit 2 ;;
esac
