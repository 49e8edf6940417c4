#!/bin/sh
# make demo: both programs at work against a simulated eID card, each step told in plain words as it
# happens. The programs run in a Wine prefix of their own (build/wine/demo) on a screen of their own
# (Xvfb on a free display, drawn by a Wine virtual desktop); screenshots go to build/demo/. Ends with a
# non-zero exit code when a step did not happen as told, and leaves no process and no X server behind.
#   demo.sh [BUILD]
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$BUILD"
export TAVRO_BUILD=$(cd "$BUILD" && pwd)
OUT=$TAVRO_BUILD/demo     # screenshots
LOGS=$OUT/log             # what each program printed, and its exit code
SCREEN=800x600
# PCSC=1: the same story through the real PC/SC stack (the bridge, a private pcscd, virtual cards).
[ "${PCSC:-}" != 1 ] || . "$ROOT/scripts/pcsc-demo.sh"

if [ "${TAVRO_DEMO_STAGE:-}" != show ]; then
    demo_started=$(date +%s)
    echo "make demo: building what the demo runs (the two programs, canclient, the simulated smart-card"
    echo "world and the store tool; none of the tests), while the pristine Wine prefix is made"
    sh "$ROOT/scripts/testbed.sh" base >"$TAVRO_BUILD/demo-base.log" 2>&1 &
    base_pid=$!
    build_rc=0
    make -C "$ROOT" --no-print-directory BUILD="$BUILD" demo-build || build_rc=$?
    if [ "${PCSC:-}" = 1 ] && [ $build_rc = 0 ]; then pcsc_build || build_rc=$?; fi
    base_rc=0
    wait $base_pid || base_rc=$?
    [ $build_rc = 0 ] || exit $build_rc
    if [ $base_rc != 0 ]; then
        cat "$TAVRO_BUILD/demo-base.log" >&2
        exit $base_rc
    fi
    echo "make demo: built and prepared in $(($(date +%s) - demo_started)) s"
    export TAVRO_DEMO_STAGE=show
    # The service looks up each client in the system's TCP table, which Wine reads slowly when other
    # programs on this machine hold many connections; a network namespace of the demo's own (root
    # only) holds just the demo's.
    if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
        export TAVRO_DEMO_NETNS=1
        exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$1"' "$0" "$BUILD"
    fi
fi

export TAVRO_WINEPREFIX=$TAVRO_BUILD/wine/demo
. "$ROOT/scripts/wine-env.sh"
BIN=$TAVRO_BUILD/bin            # what ships
SIMBIN=$TAVRO_BUILD/sim-bin     # the simulated smart-card world
TESTBIN=$TAVRO_BUILD/test-bin   # mystore.exe
CERTS=Z:$(echo "$ROOT/tests/fixtures/certs" | tr / '\\')
ATR=3B8F8001804F0CA000000306030001000000006A
MASK=FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF
. "$TAVRO_BUILD/product-names.sh"  # the programs' own names (common/ProductNames.h)
SERVICE_KEY="HKCU\\$kServiceKey"
LANGUAGE_KEY="HKCU\\$kLanguagesKey"
CARD_TYPE_KEY="HKLM\\$kSmartCardDatabaseKey\\Demo eID"
# The readers of the story; with PCSC=1, pcsc_start names the real ones instead.
READER0="Reader 0"
READER1="Reader 1"

# Narration: a step's title, plain sentences, and what the programs print, indented below them.
step() { printf '\n[%s/5] %s\n' "$1" "$2"; }
say() { printf '  %s\n' "$@"; }
show() { sed 's/^ */      /'; }
fail() {
    printf '  FAILED: %s\n' "$*" >&2
    exit 1
}

# wait_until SECONDS COMMAND...: until COMMAND succeeds, at most SECONDS.
wait_until() {
    deadline=$(($(date +%s) + $1))
    shift
    while ! "$@"; do
        [ "$(date +%s)" -lt "$deadline" ] || return 1
        sleep 0.2
    done
}

quiet_wine() { wine "$@" </dev/null 2>&1 | tr -d '\r'; }
sim() { quiet_wine "$SIMBIN/simctl.exe" "$@"; }
mystore() { quiet_wine "$TESTBIN/mystore.exe" "$@"; }
store_has() { mystore | grep -q "$1"; }
store_lacks() { ! store_has "$1"; }
srvaccess() { wine reg query "$SERVICE_KEY" /v SrvAccess </dev/null 2>/dev/null | tr -d '\r' | awk '/SrvAccess/ {print $3}'; }
port() { printf '%d' "$(srvaccess)"; }
has_srvaccess() { [ -n "$(srvaccess)" ]; }

# run_bg NAME COMMAND...: runs COMMAND in the background with its output in $LOGS/NAME.txt; once it
# has ended, $LOGS/NAME.rc holds its exit code.
run_bg() {
    name=$1
    shift
    rm -f "$LOGS/$name.rc"
    ( "$@" </dev/null >"$LOGS/$name.txt" 2>&1; echo $? >"$LOGS/$name.rc" ) &
}
ended() { [ -s "$LOGS/$1.rc" ]; }
exit_code() { cat "$LOGS/$1.rc"; }
# reply SECONDS NAME: waits for the canclient run NAME and prints its reply.
reply() {
    wait_until "$1" ended "$2" || return 1
    [ "$(exit_code "$2")" = 0 ] || return 1
    tr -d '\r' <"$LOGS/$2.txt"
}
# ask SECONDS NAME ARGS...: a conversation that needs no user; a dialog would keep it waiting.
ask() {
    seconds=$1
    name=$2
    shift 2
    run_bg "$name" wine "$BIN/canclient.exe" "$@"
    reply "$seconds" "$name"
}

# The screen. Windows of a program are X windows of the class of its file name.
visible_windows() { xdotool search --onlyvisible --class "$1" 2>/dev/null; }
screenshot() { /usr/bin/import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
rgb_of() { wine reg query 'HKCU\Control Panel\Colors' /v "$1" </dev/null 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {printf "(%s,%s,%s)", $3, $4, $5}'; }
# Pixels of a colour in a picture.
pixels_of() { /usr/bin/convert "$1" -format %c histogram:info:- | grep -F " $2 " | awk '{s += $1} END {print s + 0}'; }
# dialog_shot FILE: saves the screen once a dialog of tavRoUI is up, in front and active: a whole
# caption in the active colour (an inactive or covered one does not count).
dialog_shot() {
    visible_windows tavroui.exe | grep -q . || return 1
    screenshot "$LOGS/screen.png" || return 1
    [ "$(pixels_of "$LOGS/screen.png" "$ACTIVE_RGB")" -ge 2000 ] || return 1
    mv "$LOGS/screen.png" "$1"
}
no_dialog() { ! visible_windows tavroui.exe | grep -q .; }
# The dialog's texts below the line that names the reader, from a screenshot that shows it.
dialog_body() {
    box=$(/usr/bin/convert "$1" -alpha off -fill black +opaque "srgb$ACTIVE_RGB" -format %@ info:)
    width=${box%%x*}
    rest=${box#*x}
    left=${rest#*+}
    left=${left%%+*}
    top=${rest##*+}
    /usr/bin/convert "$1" -crop "${width}x80+${left}+$((top + 50))" +repage "$2"
}

XVFB_PID=
cleanup() {
    rc=$?
    trap - EXIT
    sh "$ROOT/scripts/testbed.sh" stop demo
    wineserver -w 2>/dev/null
    [ "${PCSC:-}" != 1 ] || pcsc_stop
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
    if [ $rc = 0 ]; then
        echo
        echo "make demo: every step happened as told ($(($(date +%s) - SHOW_STARTED)) s)."
        echo "Screenshots: $OUT/dialog-en.png, $OUT/dialog-ro.png"
    else
        echo "make demo: stopped at a step that did not happen as told (exit code $rc)" >&2
    fi
    exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

SHOW_STARTED=$(date +%s)
rm -rf "$OUT"
mkdir -p "$LOGS"
for tool in Xvfb xdotool /usr/bin/import /usr/bin/convert; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (make deps installs it)"
done
# A display number that no other X server uses: Xvfb picks it and writes it to descriptor 3.
Xvfb -displayfd 3 -screen 0 ${SCREEN}x24 -nolisten tcp 3>"$LOGS/display" 2>"$LOGS/xvfb.log" &
XVFB_PID=$!
if ! wait_until 15 test -s "$LOGS/display"; then
    cat "$LOGS/xvfb.log" >&2
    fail "Xvfb did not start"
fi
export DISPLAY=":$(head -n 1 "$LOGS/display")"
sh "$ROOT/scripts/testbed.sh" start demo --desktop "$SCREEN" || fail "the Wine prefix build/wine/demo could not be made"
ACTIVE_RGB=$(rgb_of ActiveTitle)
[ -n "$ACTIVE_RGB" ] || fail "the prefix has no active caption colour"
echo "The demo's PC: Wine prefix build/wine/demo; screen $DISPLAY ($SCREEN, Xvfb) showing a Wine desktop"
[ -z "${TAVRO_DEMO_NETNS:-}" ] || echo "and a network of its own (loopback only, so the service's client checks are quick)."
[ "${PCSC:-}" != 1 ] || pcsc_start

step 1 "An administrator prepares the PC, an earlier session leaves a certificate behind, the user logs on"
sim reset >/dev/null
sim cardtype add "Demo eID" --atr $ATR --mask $MASK >/dev/null
say "The middleware's installer registers its card type in the smart-card database. The agent reads this"
say "table once, at its start, and handles only cards whose ATR matches a type made for tavRoMD.dll:"
wine reg query "$CARD_TYPE_KEY" </dev/null 2>/dev/null | tr -d '\r' | grep REG_ | sed 's/^ *//' | show
wine reg query "$CARD_TYPE_KEY" /v 80000001 </dev/null 2>/dev/null | grep -q tavRoMD.dll ||
    fail "the card type is not in the smart-card database"
sim reader add "$READER0" >/dev/null
sim show | grep -qF "\"$READER0\"" || sim show | grep -qF "$READER0" || fail "no reader"
say "A card reader is plugged in: \"$READER0\", empty."

say "In an earlier log-on session the agent ran and a card was in the reader, so its certificate was in"
say "\"MY\". Then the agent was ended abruptly (taskkill /F, as Task Manager's End task does) and the card"
say "was pulled while nothing watched: the certificate stayed, bound to a key that is no longer there."
run_bg earlier-agent wine "$BIN/tavRoCertProp.exe"
sim card insert "$READER0" $ATR --key "Old Key:0:$CERTS\\card3.der" >/dev/null
wait_until 30 store_has "Test Card 3" || fail "the earlier agent did not import the card"
quiet_wine taskkill /F /IM tavRoCertProp.exe >/dev/null
wait_until 15 ended earlier-agent || fail "taskkill /F did not end the earlier agent"
sim card remove "$READER0" >/dev/null
mystore add "$CERTS\\software.der" "Microsoft Software Key Storage Provider" "Mail" 0 0 >/dev/null ||
    fail "the software-key certificate could not be added"
say "Beside it, \"MY\" holds a certificate of a software key, which is none of the agent's business:"
mystore | show
store_has "Test Card 3" || fail "the stale certificate is not in MY"
if store_has '\[tavRoCertProp'; then
    say "In brackets, the mark of the agent that added it: that agent has ended, so its certificate is stale."
fi

say "The user logs on, and both programs start as Windows starts them from their two Run values. Each"
say "has only a hidden window, so nothing appears on the screen and nothing in the taskbar."
run_bg agent wine "$BIN/tavRoCertProp.exe"
run_bg service wine "$BIN/tavRoUI.exe"
wait_until 30 has_srvaccess || fail "tavRoUI did not publish its port"
wait_until 30 store_lacks "Test Card 3" || fail "the agent did not sweep the stale certificate"
! ended agent && ! ended service || fail "a program ended early"
[ -n "$(xdotool search --name '^tavRoCertProp$' 2>/dev/null)" ] || fail "the agent has no window"
[ -n "$(xdotool search --name '^tavRoUI$' 2>/dev/null)" ] || fail "the service has no window"
[ -z "$(visible_windows tavrocertprop.exe)$(visible_windows tavroui.exe)" ] || fail "a program shows a window"
say "Both run, their windows (\"tavRoCertProp\", \"tavRoUI\") exist and none is visible. At its start the"
say "agent swept the stale smart-card certificate; the software one stays:"
mystore | show
store_has "Software Key" || fail "the sweep took the software-key certificate too"
say "tavRoUI listens on 127.0.0.1, port $(port), which it publishes as SrvAccess under"
say "$SERVICE_KEY for the middleware's components."
[ "${PCSC:-}" != 1 ] || pcsc_show_loaded

step 2 "The user inserts a registered eID card with two keys"
sim card insert "$READER0" $ATR --key "Authentication:2:$CERTS\\card1.der" --key "Signature:0:$CERTS\\card2.der" >/dev/null
wait_until 30 store_has "Test Card 1" || fail "the certificate of the first key did not appear"
wait_until 30 store_has "Test Card 2" || fail "the certificate of the second key did not appear"
say "The agent saw the card arrive, matched its ATR to \"Demo eID\", read each key's certificate from the"
say "card and added it to \"MY\", bound to that key on the card. A browser or mail program that looks in"
say "\"MY\" now finds them and signs with the card. A key with a legacy key spec (2, AT_SIGNATURE) is"
say "bound through the Base Smart Card Crypto Provider, a CNG key (spec 0) through the Key Storage Provider:"
mystore | show

step 3 "A middleware component asks for the card's CAN, the card access number printed on the card"
run_bg notepad wine notepad
wait_until 30 sh -c 'xdotool search --onlyvisible --class notepad.exe | grep -q .' || fail "Notepad did not open"
say "The user has Notepad open. A component of the middleware wants to open the card with PACE,"
say "which needs the CAN; canclient, the console client that ships with the programs, asks as it would:"
say "  canclient PACE \"$READER0\" 6 0"
say "\"$READER0\" is the reader with the card; 6 is how many digits the card's CAN has (the dialog takes"
say "exactly that many); 0 is the failure count, how many CANs for this card failed before (0: a first"
say "try; above 0 the dialog says that the last CAN was wrong)."
run_bg pace-dialog wine "$BIN/canclient.exe" PACE "$READER0" 6 0
wait_until 60 dialog_shot "$OUT/dialog-en.png" || fail "the dialog did not open in front and active"
say "No CAN is cached for $READER0, so tavRoUI asks the user. Its dialog opens in front of Notepad and"
say "active (the caption in the active colour), with the keyboard in the CAN field:"
say "  screenshot: $OUT/dialog-en.png"
xdotool type --delay 120 123456
xdotool key Return
reply=$(reply 60 pace-dialog) || fail "canclient got no reply"
[ "$reply" = 123456 ] || fail "canclient printed \"$reply\", not 123456"
wait_until 15 no_dialog || fail "the dialog stayed open"
say "The user types 123456 on the keyboard (xdotool) and presses Enter; the dialog closes and canclient"
say "prints the reply: $reply"

say "A CAN typed in the dialog is not kept. Once the card accepted it, the component hands it over:"
reply=$(ask 30 cache CACHE "$READER0" 123456) || fail "CACHE got no reply"
say "  canclient CACHE \"$READER0\" 123456   ->  $reply"
[ "$reply" = OK ] || fail "CACHE answered \"$reply\""
say "From now on the same question is answered from the cache, at once and without a dialog:"
asked=$(date +%s%N)
reply=$(ask 30 pace-cached PACE "$READER0" 6 0) || fail "a dialog opened or no reply came"
say "  canclient PACE \"$READER0\" 6 0   ->  $reply   (in $((($(date +%s%N) - asked) / 1000000)) ms, the client's start under Wine included)"
[ "$reply" = 123456 ] || fail "the cached PACE answered \"$reply\""
reply=$(ask 30 pace-cut PACE "$READER0" 4 0) || fail "a dialog opened or no reply came"
say "  canclient PACE \"$READER0\" 4 0   ->  $reply"
[ "$reply" = 1234 ] || fail "the PACE for 4 digits answered \"$reply\""
no_dialog || fail "a dialog opened"
say "A component that wants a CAN of 4 digits gets the cached one cut to its first 4."

wine reg add "$LANGUAGE_KEY" /v Selected /t REG_DWORD /d 127 /f </dev/null >/dev/null 2>&1 ||
    fail "the language could not be chosen"
sim reader add "$READER1" >/dev/null
sim card insert "$READER1" $ATR >/dev/null
say "The user picks Romanian in the middleware's settings, which write Selected = 127 (REG_DWORD) under"
say "$LANGUAGE_KEY; tavRoUI reads it for every request. A second card, in"
say "\"$READER1\", has no CAN cached:  canclient PACE \"$READER1\" 6 0"
run_bg pace-romanian wine "$BIN/canclient.exe" PACE "$READER1" 6 0
wait_until 60 dialog_shot "$OUT/dialog-ro.png" || fail "the Romanian dialog did not open in front and active"
dialog_body "$OUT/dialog-en.png" "$LOGS/body-en.png" && dialog_body "$OUT/dialog-ro.png" "$LOGS/body-ro.png" ||
    fail "the dialogs could not be compared"
differing=$(/usr/bin/compare -metric AE "$LOGS/body-en.png" "$LOGS/body-ro.png" null: 2>&1)
[ "${differing%% *}" -gt 200 ] 2>/dev/null || fail "the dialog's texts did not change language"
say "The same dialog, in Romanian:"
say "  screenshot: $OUT/dialog-ro.png"
say "Instead of typing, the user pulls that card. tavRoUI watches the reader while it asks, so the dialog"
say "closes by itself and the client gets an empty CAN (the prompt was declined):"
sim card remove "$READER1" >/dev/null
reply=$(reply 30 pace-romanian) || fail "the dialog did not close when its card was pulled"
say "  canclient PACE \"$READER1\" 6 0   ->  \"$reply\""
[ -z "$reply" ] || fail "the declined prompt answered \"$reply\""
wait_until 15 no_dialog || fail "the dialog stayed open"
wine reg delete "$LANGUAGE_KEY" /v Selected /f </dev/null >/dev/null 2>&1

step 4 "The user pulls the card from $READER0"
sim card remove "$READER0" >/dev/null
wait_until 30 store_lacks "Test Card" || fail "the card's certificates stayed in MY"
say "Its certificates leave \"MY\" at once; the software one stays:"
mystore | show
say "tavRoUI forgot the cached CAN with the card. When the card comes back, the service asks again"
say "instead of answering 123456 (the certificates come back too):"
sim card insert "$READER0" $ATR --key "Authentication:2:$CERTS\\card1.der" --key "Signature:0:$CERTS\\card2.der" >/dev/null
run_bg pace-again wine "$BIN/canclient.exe" PACE "$READER0" 6 0
wait_until 60 dialog_shot "$LOGS/dialog-again.png" || fail "the dialog did not open again"
say "  canclient PACE \"$READER0\" 6 0   ->  the dialog opens. The user presses Esc:"
xdotool key Escape
reply=$(reply 30 pace-again) || fail "the dialog did not answer after Esc"
say "                                   ->  \"$reply\" (declined)"
[ -z "$reply" ] || fail "the declined prompt answered \"$reply\""
wait_until 30 store_has "Test Card 2" || fail "the certificates did not come back"

step 5 "Both programs are closed in order"
quiet_wine taskkill /IM notepad.exe >/dev/null
say "As an administrator closes them (taskkill without /F sends WM_CLOSE to each one's hidden window):"
quiet_wine taskkill /IM tavRoCertProp.exe >/dev/null
wait_until 30 ended agent || fail "tavRoCertProp did not end"
agent_rc=$(exit_code agent)
say "tavRoCertProp takes the card's certificates out of \"MY\" and ends: exit code $agent_rc"
store_lacks "Test Card" || fail "tavRoCertProp left the card's certificates in MY"
quiet_wine taskkill /IM tavRoUI.exe >/dev/null
wait_until 30 ended service || fail "tavRoUI did not end"
service_rc=$(exit_code service)
say "tavRoUI withdraws SrvAccess, closes its listener and ends a second later: exit code $service_rc"
has_srvaccess && fail "SrvAccess is still there"
say "\"MY\" keeps only what is not the agent's:"
mystore | show
[ $agent_rc = 0 ] || fail "tavRoCertProp ended with $agent_rc"
[ $service_rc = 0 ] || fail "tavRoUI ended with $service_rc"
