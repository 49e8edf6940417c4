#!/bin/sh
# The two programs at work against a simulated card, in a Wine prefix of their own (build/wine/demo).
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
export TAVRO_BUILD=$(cd "$BUILD" && pwd)
export TAVRO_WINEPREFIX=$TAVRO_BUILD/wine/demo
. "$ROOT/scripts/wine-env.sh"
BIN=$TAVRO_BUILD/bin            # what ships
SIMBIN=$TAVRO_BUILD/sim-bin     # the simulated smart-card world (the test bed installs its DLLs)
TESTBIN=$TAVRO_BUILD/test-bin   # mystore.exe
CERTS=Z:$(echo "$ROOT/tests/fixtures/certs" | tr / '\\')
READER="Demo Reader 0"
ATR=3B8F8001804F0CA000000306030001000000006A

sim() { wine "$SIMBIN/simctl.exe" "$@" </dev/null 2>&1 | tr -d '\r'; }
step() { printf '\n== %s\n' "$*"; }
mystore() { wine "$TESTBIN/mystore.exe" </dev/null 2>&1 | tr -d '\r'; }
store_has() { mystore | grep -q "$1"; }
store_lacks() { ! store_has "$1"; }
has_srvaccess() { wine reg query 'HKCU\Software\Veskara eID' /v SrvAccess >/dev/null 2>&1; }
wait_until() {  # wait_until COMMAND...: until it succeeds, at most 10 s
    i=0
    while [ $i -lt 100 ]; do
        "$@" && return 0
        sleep 0.1; i=$((i + 1))
    done
    return 1
}

XVFB_PID=
cleanup() {
    wine taskkill /IM tavRoCertProp.exe >/dev/null 2>&1
    wine taskkill /IM tavRoUI.exe >/dev/null 2>&1
    sh "$ROOT/scripts/testbed.sh" stop demo
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
}
trap cleanup EXIT INT TERM
[ "$PCSC" = 1 ] && . "$ROOT/scripts/pcsc-demo.sh"  # the real PC/SC stack: bridge, pcscd, virtual card

sh "$ROOT/scripts/testbed.sh" start demo || exit 1

# With Xvfb the dialog gets a real (virtual) screen, so the demo can take a picture of it.
if command -v Xvfb >/dev/null 2>&1 && [ -x /usr/bin/import ]; then
    Xvfb :77 -screen 0 800x600x24 -nolisten tcp >/dev/null 2>&1 &
    XVFB_PID=$!
    export DISPLAY=:77
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 800x600 /f >/dev/null 2>&1
    wineserver -k; wineserver -w
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
fi

step "A simulated world: one card type registered for the middleware's minidriver, one reader"
sim reset
sim cardtype add "Demo eID" --atr $ATR --mask FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF
sim reader add "$READER"
sim show

step "The store holds a smart-card certificate left over from an earlier run, and one of a software key"
wine "$TESTBIN/mystore.exe" add "$CERTS\\card3.der" "Microsoft Smart Card Key Storage Provider" "Old Key" 0 0 </dev/null
wine "$TESTBIN/mystore.exe" add "$CERTS\\software.der" "Microsoft Software Key Storage Provider" "Mail" 0 0 </dev/null
mystore

step "Start tavRoCertProp: the stale smart-card certificate is swept at start, the other one stays"
wine "$BIN/tavRoCertProp.exe" </dev/null >/dev/null 2>&1 &
AGENT_PID=$!
wait_until store_lacks "Test Card 3"
mystore

step "Insert an eID card with two keys"
sim card insert "$READER" $ATR --key "Authentication:2:$CERTS\\card1.der" --key "Signature:0:$CERTS\\card2.der"
wait_until store_has "Test Card 2" && mystore

step "Pull the card: its certificates leave the store"
sim card remove "$READER"
wait_until store_lacks "Test Card" && mystore

step "Start tavRoUI: it publishes its loopback port as SrvAccess"
wine "$BIN/tavRoUI.exe" </dev/null >/dev/null 2>&1 &
SERVICE_PID=$!
wait_until has_srvaccess
wine reg query 'HKCU\Software\Veskara eID' /v SrvAccess 2>/dev/null | tr -d '\r' | grep SrvAccess

step "A middleware component caches the CAN of the card in the reader, then asks for it"
sim card insert "$READER" $ATR >/dev/null
printf 'canclient CACHE "%s" 123456  -> ' "$READER"; wine "$BIN/canclient.exe" CACHE "$READER" 123456 </dev/null 2>&1 | tr -d '\r'
printf 'canclient PACE "%s" 6 0     -> ' "$READER"; wine "$BIN/canclient.exe" PACE "$READER" 6 0 </dev/null 2>&1 | tr -d '\r'
printf 'canclient PACE "%s" 4 0     -> ' "$READER"; wine "$BIN/canclient.exe" PACE "$READER" 4 0 </dev/null 2>&1 | tr -d '\r'

step "The card leaves and the cached CAN with it: the next PACE shows the CAN dialog; pulling the card cancels it"
sim card remove "$READER"
sim card insert "$READER" $ATR >/dev/null
wine "$BIN/canclient.exe" PACE "$READER" 6 0 </dev/null >"$TAVRO_BUILD/demo-pace.txt" 2>&1 &
CLIENT_PID=$!
sleep 3  # the dialog opens and comes to the front; only the screenshot depends on it
if [ -n "$XVFB_PID" ]; then
    /usr/bin/import -display :77 -window root "$TAVRO_BUILD/demo-dialog.png" 2>/dev/null &&
        echo "screenshot of the dialog: $TAVRO_BUILD/demo-dialog.png"
fi
sim card remove "$READER"
wait $CLIENT_PID
printf 'the declined prompt answers with an empty CAN: "%s"\n' "$(tr -d '\r' <"$TAVRO_BUILD/demo-pace.txt")"

step "Stop both programs in order (WM_CLOSE): exit codes, no smart-card certificate and no SrvAccess left"
sim card insert "$READER" $ATR --key "Authentication:2:$CERTS\\card1.der" >/dev/null
wait_until store_has "Test Card 1" && mystore
wine taskkill /IM tavRoCertProp.exe >/dev/null 2>&1
wine taskkill /IM tavRoUI.exe >/dev/null 2>&1
wait $AGENT_PID; echo "tavRoCertProp exit code: $?"
wait $SERVICE_PID; echo "tavRoUI exit code: $?"
mystore
has_srvaccess && echo "SrvAccess still there" || echo "SrvAccess removed"
