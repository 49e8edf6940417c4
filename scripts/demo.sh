#!/bin/sh
# make demo: both programs at work against a simulated eID card, each step told in plain words as it
# happens. The programs run in a Wine prefix of their own (build/wine/demo) on a screen of their own
# (Xvfb on a free display, drawn by a Wine virtual desktop); screenshots go to build/demo/. Ends with a
# non-zero exit code when a step did not happen as told, and leaves no process and no X server behind.
#   demo.sh [BUILD]
# From the environment (the test that runs the demo under make test sets them):
#   TAVRO_DEMO_PREFIX  the Wine prefix's name under build/wine (demo)
#   TAVRO_DEMO_OUT     the folder for screenshots and logs (build/demo)
#   TAVRO_DEMO_BUILT=1 run what is built already: no build, no parallel making of the pristine prefix
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$BUILD"
export TAVRO_BUILD=$(cd "$BUILD" && pwd)
DEMO_PREFIX=${TAVRO_DEMO_PREFIX:-demo}
OUT=${TAVRO_DEMO_OUT:-$TAVRO_BUILD/demo}  # screenshots
LOGS=$OUT/log             # what each program printed, and its exit code
SCREEN=800x600
# PCSC=1: the same story through the real PC/SC stack (the bridge, a private pcscd, virtual cards).
[ "${PCSC:-}" != 1 ] || . "$ROOT/scripts/pcsc-demo.sh"

if [ "${TAVRO_DEMO_STAGE:-}" != show ]; then
    if [ "${TAVRO_DEMO_BUILT:-}" != 1 ]; then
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
    fi
    export TAVRO_DEMO_STAGE=show
    # The service looks up each client in the system's TCP table, which Wine reads slowly when other
    # programs on this machine hold many connections (a test run leaves thousands); a network
    # namespace of the demo's own (root only) holds just the demo's.
    if [ "$(id -u)" = 0 ] && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
        export TAVRO_DEMO_NETNS=1
        exec unshare -n sh -c 'ip link set lo up && exec sh "$0" "$1"' "$0" "$BUILD"
    fi
    if [ "$(id -u)" != 0 ]; then
        TAVRO_DEMO_NETNS_WHY="a network namespace of its own needs root"
    elif ! command -v ip >/dev/null 2>&1; then
        TAVRO_DEMO_NETNS_WHY="no ip command (iproute2) to bring up its loopback"
    else
        TAVRO_DEMO_NETNS_WHY="unshare -n is not allowed here"
    fi
fi

export TAVRO_WINEPREFIX=$TAVRO_BUILD/wine/$DEMO_PREFIX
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
# fail CLAIM [SEEN...]: the claim of the story that did not hold, then what the demo saw instead (each
# SEEN a block of lines), and the end with a non-zero exit code.
fail() {
    printf '  FAILED: %s\n' "$1" >&2
    shift
    for seen in "$@"; do
        [ -z "$seen" ] || printf '%s\n' "$seen" | sed 's/^/    /' >&2
    done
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

# What the demo saw, for a failure's report.
seen_store() {
    echo "\"MY\" holds (mystore):"
    mystore | sed 's/^/  /'
}
seen_srvaccess() {
    echo "$SERVICE_KEY holds:"
    wine reg query "$SERVICE_KEY" </dev/null 2>&1 | tr -d '\r' | grep . | sed 's/^/  /'
}

# run_bg NAME COMMAND...: runs COMMAND in the background; $LOGS/NAME.cmd holds the command as typed,
# NAME.out and NAME.err what it printed on standard output and standard error, and NAME.rc, once it
# has ended, its exit code.
run_bg() {
    name=$1
    shift
    rm -f "$LOGS/$name.rc"
    for word in "$@"; do
        case $word in
            wine) ;;  # every program runs under Wine
            *" "*) printf '"%s" ' "$word" ;;
            *) printf '%s ' "${word##*/}" ;;  # a program by its file name
        esac
    done | sed 's/ $//' >"$LOGS/$name.cmd"
    ( "$@" </dev/null >"$LOGS/$name.out" 2>"$LOGS/$name.err"; echo $? >"$LOGS/$name.rc" ) &
}
ended() { [ -s "$LOGS/$1.rc" ]; }
exit_code() { cat "$LOGS/$1.rc"; }
command_of() { cat "$LOGS/$1.cmd"; }
# seen_run NAME: the command, its exit code (or that it still runs) and all it printed.
seen_run() {
    echo "command:         $(command_of "$1")"
    if ended "$1"; then echo "exit code:       $(exit_code "$1")"; else echo "exit code:       none yet, it still runs"; fi
    for stream in out err; do
        if [ "$stream" = out ]; then label="standard output"; else label="standard error "; fi
        if [ -s "$LOGS/$1.$stream" ]; then
            echo "$label:"
            tr -d '\r' <"$LOGS/$1.$stream" | sed 's/^/  | /'
        else
            echo "$label: (nothing)"
        fi
    done
}
# expect_reply NAME SECONDS CODE TEXT: the run NAME ends within SECONDS with exit code CODE, its standard
# output TEXT (and a line feed); then $out holds that text. Anything else ends the demo with what it saw.
expect_reply() {
    wait_until "$2" ended "$1" || fail "$(command_of "$1"): should end within $2 s" "$(seen_run "$1")"
    out=$(tr -d '\r' <"$LOGS/$1.out")
    if [ "$(exit_code "$1")" != "$3" ] || [ "$out" != "$4" ]; then
        fail "$(command_of "$1"): should end with exit code $3 and print ${4:-an empty line}${4:+ and a line feed}" \
            "$(seen_run "$1")"
    fi
}
# ask NAME ARGS...: canclient with ARGS, a conversation that needs no user (a dialog would keep it
# waiting); the reply in $out. Only exit code 0 counts.
ask() {
    name=$1
    shift
    run_bg "$name" wine "$BIN/canclient.exe" "$@"
    wait_until 30 ended "$name" || fail "$(command_of "$name"): should end within 30 s" "$(seen_run "$name")"
    [ "$(exit_code "$name")" = 0 ] || fail "$(command_of "$name"): should end with exit code 0" "$(seen_run "$name")"
    out=$(tr -d '\r' <"$LOGS/$name.out")
}
# expect_running NAME...: each program still runs; one that ended fails the step with what it printed.
expect_running() {
    for run in "$@"; do
        ! ended "$run" || fail "$(command_of "$run"): should keep running" "$(seen_run "$run")"
    done
}

# The screen. Windows of a program are X windows of the class of its file name.
visible_windows() { xdotool search --onlyvisible --class "$1" 2>/dev/null; }
screenshot() { /usr/bin/import -display "$DISPLAY" -window root "$1" 2>/dev/null; }
rgb_of() { wine reg query 'HKCU\Control Panel\Colors' /v "$1" </dev/null 2>/dev/null | tr -d '\r' | awk -v n="$1" '$1 == n {printf "(%s,%s,%s)", $3, $4, $5}'; }
# Pixels of a colour in a picture.
pixels_of() { /usr/bin/convert "$1" -format %c histogram:info:- | grep -F " $2 " | awk '{s += $1} END {print s + 0}'; }
# The visible windows of tavRoUI by title, and what the last look at the screen found.
seen_screen() {
    echo "visible windows of tavRoUI.exe:"
    found=0
    for window in $(visible_windows tavroui.exe); do
        echo "  \"$(xdotool getwindowname "$window" 2>/dev/null)\""
        found=1
    done
    [ $found = 1 ] || echo "  (none)"
    [ -z "$ACTIVE_PIXELS" ] ||
        echo "the last screenshot ($LOGS/screen.png) has $ACTIVE_PIXELS pixels of the active caption colour $ACTIVE_RGB (a dialog in front: 2000 or more)"
}
# dialog_shot FILE: saves the screen once a dialog of tavRoUI is up, in front and active: a whole
# caption in the active colour (an inactive or covered one does not count).
ACTIVE_PIXELS=
dialog_shot() {
    visible_windows tavroui.exe | grep -q . || return 1
    screenshot "$LOGS/screen.png" || return 1
    ACTIVE_PIXELS=$(pixels_of "$LOGS/screen.png" "$ACTIVE_RGB")
    [ "$ACTIVE_PIXELS" -ge 2000 ] || return 1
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
    sh "$ROOT/scripts/testbed.sh" stop "$DEMO_PREFIX"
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
        echo "make demo: stopped at a step that did not happen as told (exit code $rc); what each program" >&2
        echo "printed is in $LOGS" >&2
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
wait_until 15 test -s "$LOGS/display" || fail "Xvfb should name its display within 15 s" "$(cat "$LOGS/xvfb.log")"
export DISPLAY=":$(head -n 1 "$LOGS/display")"
sh "$ROOT/scripts/testbed.sh" start "$DEMO_PREFIX" --desktop "$SCREEN" >"$LOGS/testbed.txt" 2>&1 ||
    fail "sh scripts/testbed.sh start $DEMO_PREFIX --desktop $SCREEN should make the Wine prefix build/wine/$DEMO_PREFIX" \
        "$(cat "$LOGS/testbed.txt")"
ACTIVE_RGB=$(rgb_of ActiveTitle)
[ -n "$ACTIVE_RGB" ] || fail "the prefix should have an active caption colour (HKCU\\Control Panel\\Colors, ActiveTitle)"
echo "The demo's PC: Wine prefix build/wine/$DEMO_PREFIX; screen $DISPLAY ($SCREEN, Xvfb) showing a Wine desktop"
if [ -n "${TAVRO_DEMO_NETNS:-}" ]; then
    echo "and a network of its own (loopback only, so the service's client checks are quick)."
else
    echo "and this machine's network ($TAVRO_DEMO_NETNS_WHY): with many connections open on the machine, the"
    echo "service's client checks take longer, and so does each canclient step."
fi
[ "${PCSC:-}" != 1 ] || pcsc_start

step 1 "An administrator prepares the PC, an earlier session leaves a certificate behind, the user logs on"
sim reset >/dev/null
sim cardtype add "Demo eID" --atr $ATR --mask $MASK >/dev/null
say "The middleware's installer registers its card type in the smart-card database. The agent reads this"
say "table once, at its start, and handles only cards whose ATR matches a type made for tavRoMD.dll:"
card_type=$(wine reg query "$CARD_TYPE_KEY" </dev/null 2>&1 | tr -d '\r')
printf '%s\n' "$card_type" | grep REG_ | sed 's/^ *//' | show
printf '%s\n' "$card_type" | grep -q tavRoMD.dll ||
    fail "simctl cardtype add should register \"Demo eID\" for tavRoMD.dll" "reg query \"$CARD_TYPE_KEY\":" "$card_type"
sim reader add "$READER0" >/dev/null
sim show | grep -qF "$READER0" || fail "simctl reader add should add \"$READER0\"" "simctl show:" "$(sim show)"
say "A card reader is plugged in: \"$READER0\", empty."

say "In an earlier log-on session the agent ran and a card was in the reader, so its certificate was in"
say "\"MY\". Then the agent was ended abruptly (taskkill /F, as Task Manager's End task does) and the card"
say "was pulled while nothing watched: the certificate stayed, bound to a key that is no longer there."
run_bg earlier-agent wine "$BIN/tavRoCertProp.exe"
sim card insert "$READER0" $ATR --key "Old Key:0:$CERTS\\card3.der" >/dev/null
wait_until 30 store_has "Test Card 3" ||
    fail "within 30 s of the card's insertion the agent should add \"Test Card 3\" to \"MY\"" \
        "$(seen_store)" "$(seen_run earlier-agent)"
quiet_wine taskkill /F /IM tavRoCertProp.exe >/dev/null
wait_until 15 ended earlier-agent || fail "taskkill /F should end the earlier agent" "$(seen_run earlier-agent)"
sim card remove "$READER0" >/dev/null
software=$(mystore add "$CERTS\\software.der" "Microsoft Software Key Storage Provider" "Mail" 0 0) ||
    fail "mystore add should add the software-key certificate" "$software"
say "Beside it, \"MY\" holds a certificate of a software key, which is none of the agent's business:"
mystore | show
store_has "Test Card 3" || fail "the stale certificate should still be in \"MY\"" "$(seen_store)"
if store_has '\[tavRoCertProp'; then
    say "In brackets, the mark of the agent that added it: that agent has ended, so its certificate is stale."
fi

say "The user logs on, and both programs start as Windows starts them from their two Run values. Each"
say "has only a hidden window, so nothing appears on the screen and nothing in the taskbar."
run_bg agent wine "$BIN/tavRoCertProp.exe"
run_bg service wine "$BIN/tavRoUI.exe"
wait_until 30 has_srvaccess || fail "within 30 s tavRoUI should publish its port as SrvAccess" \
    "$(seen_srvaccess)" "$(seen_run service)"
wait_until 30 store_lacks "Test Card 3" || fail "within 30 s the agent's start should sweep \"Test Card 3\" from \"MY\"" \
    "$(seen_store)" "$(seen_run agent)"
expect_running agent service
[ -n "$(xdotool search --name '^tavRoCertProp$' 2>/dev/null)" ] || fail "the agent should have a window \"tavRoCertProp\"" \
    "windows on the screen: $(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' ',')"
[ -n "$(xdotool search --name '^tavRoUI$' 2>/dev/null)" ] || fail "the service should have a window \"tavRoUI\"" \
    "windows on the screen: $(xdotool search --name . getwindowname %@ 2>/dev/null | tr '\n' ',')"
[ -z "$(visible_windows tavrocertprop.exe)$(visible_windows tavroui.exe)" ] || fail "neither program should show a window" \
    "visible: $(xdotool search --onlyvisible --name . getwindowname %@ 2>/dev/null | tr '\n' ',')"
say "Both run, their windows (\"tavRoCertProp\", \"tavRoUI\") exist and none is visible. At its start the"
say "agent swept the stale smart-card certificate; the software one stays:"
mystore | show
store_has "Software Key" || fail "the sweep should leave the software-key certificate in \"MY\"" "$(seen_store)"
say "tavRoUI listens on 127.0.0.1, port $(port), which it publishes as SrvAccess under"
say "$SERVICE_KEY for the middleware's components."
[ "${PCSC:-}" != 1 ] || pcsc_show_loaded

step 2 "The user inserts a registered eID card with two keys"
sim card insert "$READER0" $ATR --key "Authentication:2:$CERTS\\card1.der" --key "Signature:0:$CERTS\\card2.der" >/dev/null
for card in "Test Card 1" "Test Card 2"; do
    wait_until 30 store_has "$card" || fail "within 30 s of the card's insertion the agent should add \"$card\" to \"MY\"" \
        "$(seen_store)" "$(seen_run agent)"
done
say "The agent saw the card arrive, matched its ATR to \"Demo eID\", read each key's certificate from the"
say "card and added it to \"MY\", bound to that key on the card. A browser or mail program that looks in"
say "\"MY\" now finds them and signs with the card. A key with a legacy key spec (2, AT_SIGNATURE) is"
say "bound through the Base Smart Card Crypto Provider, a CNG key (spec 0) through the Key Storage Provider:"
mystore | show

step 3 "A middleware component asks for the card's CAN, the card access number printed on the card"
run_bg notepad wine notepad
wait_until 30 sh -c 'xdotool search --onlyvisible --class notepad.exe | grep -q .' ||
    fail "within 30 s Notepad should show its window" "$(seen_run notepad)"
say "The user has Notepad open. A component of the middleware wants to open the card with PACE,"
say "which needs the CAN; canclient, the console client that ships with the programs, asks as it would:"
say "  canclient PACE \"$READER0\" 6 0"
say "\"$READER0\" is the reader with the card; 6 is how many digits the card's CAN has (the dialog takes"
say "exactly that many); 0 is the failure count, how many CANs for this card failed before (0: a first"
say "try; above 0 the dialog says that the last CAN was wrong)."
run_bg pace-dialog wine "$BIN/canclient.exe" PACE "$READER0" 6 0
wait_until 60 dialog_shot "$OUT/dialog-en.png" ||
    fail "within 60 s tavRoUI's dialog should be on the screen, in front and active" "$(seen_screen)" \
        "$(seen_run pace-dialog)" "$(seen_run service)"
say "No CAN is cached for $READER0, so tavRoUI asks the user. Its dialog opens in front of Notepad and"
say "active (the caption in the active colour), with the keyboard in the CAN field:"
say "  screenshot: $OUT/dialog-en.png"
xdotool type --delay 120 123456
xdotool key Return
expect_reply pace-dialog 60 0 123456
wait_until 15 no_dialog || fail "within 15 s of the answer the dialog should close" "$(seen_screen)"
say "The user types 123456 on the keyboard (xdotool) and presses Enter; the dialog closes and canclient"
say "prints the reply: $out"

say "A CAN typed in the dialog is not kept. Once the card accepted it, the component hands it over:"
ask cache CACHE "$READER0" 123456
say "  canclient CACHE \"$READER0\" 123456   ->  $out"
[ "$out" = OK ] || fail "CACHE should answer OK" "$(seen_run cache)"
say "From now on the same question is answered from the cache, at once and without a dialog:"
asked=$(date +%s%N)
ask pace-cached PACE "$READER0" 6 0
say "  canclient PACE \"$READER0\" 6 0   ->  $out   (in $((($(date +%s%N) - asked) / 1000000)) ms, the client's start under Wine included)"
[ "$out" = 123456 ] || fail "the cached PACE should answer 123456" "$(seen_run pace-cached)"
ask pace-cut PACE "$READER0" 4 0
say "  canclient PACE \"$READER0\" 4 0   ->  $out"
[ "$out" = 1234 ] || fail "the PACE for 4 digits should answer 1234" "$(seen_run pace-cut)"
no_dialog || fail "no dialog should open for a cached CAN" "$(seen_screen)"
say "A component that wants a CAN of 4 digits gets the cached one cut to its first 4."

wine reg add "$LANGUAGE_KEY" /v Selected /t REG_DWORD /d 127 /f </dev/null >/dev/null 2>&1 ||
    fail "reg add should write Selected = 127 under $LANGUAGE_KEY"
sim reader add "$READER1" >/dev/null
sim card insert "$READER1" $ATR >/dev/null
say "The user picks Romanian in the middleware's settings, which write Selected = 127 (REG_DWORD) under"
say "$LANGUAGE_KEY; tavRoUI reads it for every request. A second card, in"
say "\"$READER1\", has no CAN cached:  canclient PACE \"$READER1\" 6 0"
run_bg pace-romanian wine "$BIN/canclient.exe" PACE "$READER1" 6 0
wait_until 60 dialog_shot "$OUT/dialog-ro.png" ||
    fail "within 60 s the Romanian dialog should be on the screen, in front and active" "$(seen_screen)" \
        "$(seen_run pace-romanian)" "$(seen_run service)"
dialog_body "$OUT/dialog-en.png" "$LOGS/body-en.png" && dialog_body "$OUT/dialog-ro.png" "$LOGS/body-ro.png" ||
    fail "the texts of both dialogs should be found below their captions" "screenshots: $OUT/dialog-en.png, $OUT/dialog-ro.png"
differing=$(/usr/bin/compare -metric AE "$LOGS/body-en.png" "$LOGS/body-ro.png" null: 2>&1)
[ "${differing%% *}" -gt 200 ] 2>/dev/null ||
    fail "the dialog's texts should differ from the English ones in more than 200 pixels" \
        "compare -metric AE $LOGS/body-en.png $LOGS/body-ro.png: $differing"
say "The same dialog, in Romanian:"
say "  screenshot: $OUT/dialog-ro.png"
say "Instead of typing, the user pulls that card. tavRoUI watches the reader while it asks, so the dialog"
say "closes by itself and the client gets an empty CAN, as for a declined prompt: canclient prints an"
say "empty line, ends with exit code 3 and says what an empty reply can mean (the reply does not tell):"
sim card remove "$READER1" >/dev/null
expect_reply pace-romanian 30 3 ""
say "  canclient PACE \"$READER1\" 6 0   ->  \"$out\", exit code 3"
tr -d '\r' <"$LOGS/pace-romanian.err" | fold -s -w 94 | sed 's/ *$//' | show
wait_until 15 no_dialog || fail "within 15 s of the card's removal the dialog should close" "$(seen_screen)"
wine reg delete "$LANGUAGE_KEY" /v Selected /f </dev/null >/dev/null 2>&1

step 4 "The user pulls the card from $READER0"
sim card remove "$READER0" >/dev/null
wait_until 30 store_lacks "Test Card" || fail "within 30 s of the card's removal its certificates should leave \"MY\"" \
    "$(seen_store)" "$(seen_run agent)"
say "Its certificates leave \"MY\" at once; the software one stays:"
mystore | show
say "tavRoUI forgot the cached CAN with the card. When the card comes back, the service asks again"
say "instead of answering 123456 (the certificates come back too):"
sim card insert "$READER0" $ATR --key "Authentication:2:$CERTS\\card1.der" --key "Signature:0:$CERTS\\card2.der" >/dev/null
run_bg pace-again wine "$BIN/canclient.exe" PACE "$READER0" 6 0
wait_until 60 dialog_shot "$LOGS/dialog-again.png" ||
    fail "within 60 s tavRoUI's dialog should open again, in front and active" "$(seen_screen)" \
        "$(seen_run pace-again)" "$(seen_run service)"
say "  canclient PACE \"$READER0\" 6 0   ->  the dialog opens. The user presses Esc:"
xdotool key Escape
expect_reply pace-again 30 3 ""
say "                                   ->  \"$out\" (declined), exit code 3"
wait_until 30 store_has "Test Card 2" || fail "within 30 s of the card's return its certificates should be in \"MY\" again" \
    "$(seen_store)" "$(seen_run agent)"

step 5 "Both programs are closed in order"
quiet_wine taskkill /IM notepad.exe >/dev/null
say "As an administrator closes them (taskkill without /F sends WM_CLOSE to each one's hidden window):"
quiet_wine taskkill /IM tavRoCertProp.exe >/dev/null
wait_until 30 ended agent || fail "within 30 s of taskkill /IM tavRoCertProp.exe the agent should end" "$(seen_run agent)"
say "tavRoCertProp takes the card's certificates out of \"MY\" and ends: exit code $(exit_code agent)"
store_lacks "Test Card" || fail "the agent should take the card's certificates out of \"MY\" as it ends" "$(seen_store)"
quiet_wine taskkill /IM tavRoUI.exe >/dev/null
wait_until 30 ended service || fail "within 30 s of taskkill /IM tavRoUI.exe the service should end" "$(seen_run service)"
say "tavRoUI withdraws SrvAccess, closes its listener and ends once no command is left to serve: exit code $(exit_code service)"
! has_srvaccess || fail "the service should withdraw SrvAccess as it ends" "$(seen_srvaccess)"
say "\"MY\" keeps only what is not the agent's:"
mystore | show
[ "$(exit_code agent)" = 0 ] || fail "the agent should end with exit code 0" "$(seen_run agent)"
[ "$(exit_code service)" = 0 ] || fail "the service should end with exit code 0" "$(seen_run service)"
