# Sourced by demo.sh when PCSC=1: the same story through the real PC/SC stack. The programs run
# beside the bridge winscard.dll (build/pcsc/bin), a private pcscd serves two virtual readers, and
# each card the story inserts is also presented to the first of them as a virtual card with the
# same ATR. The keys stay with the simulated ncrypt.dll, which finds them by reader name: the
# simulated world gets a reader named like the real one.
PCSC_BED=$TAVRO_BUILD/pcsc/demo-testbed
if [ ! -f "$TAVRO_BUILD/pcsc/bin/winscard.dll" ]; then
    echo "PCSC=1 needs the bridge (wine64-tools, libpcsclite-dev) and the test build (GoogleTest)" >&2
    exit 1
fi
sh "$ROOT/scripts/pcsc-testbed.sh" start "$PCSC_BED" || exit 1
if [ -f "$PCSC_BED/unavailable" ]; then
    echo "PCSC=1: $(cat "$PCSC_BED/unavailable")" >&2
    exit 1
fi
export PCSCLITE_CSOCK_NAME=$PCSC_BED/run/pcscd/pcscd.comm
BIN=$TAVRO_BUILD/pcsc/bin
READER=$(sh "$ROOT/scripts/pcsc-testbed.sh" ctl "$PCSC_BED" readers | sed 's/^OK //' | cut -f1)

pcsc_bed() { sh "$ROOT/scripts/pcsc-testbed.sh" ctl "$PCSC_BED" "$@" >/dev/null; }
sim_world() { wine "$BIN/simctl.exe" "$@" </dev/null 2>&1 | tr -d '\r'; }
# vpcd polls its cards about every 0.4 s: a card must stay in or out longer than that to be seen.
sim() {
    case "$1 $2" in
        "card insert")
            sim_world "$@"
            pcsc_bed insert 0 "$4"
            sleep 1 ;;
        "card remove")
            sim_world "$@"
            pcsc_bed remove 0
            sleep 1 ;;
        *) sim_world "$@" ;;
    esac
}

pcsc_cleanup() {
    cleanup
    sh "$ROOT/scripts/pcsc-testbed.sh" stop "$PCSC_BED"
}
trap pcsc_cleanup EXIT INT TERM
echo "PC/SC: private pcscd with virtual reader \"$READER\"; the programs load the bridge winscard.dll"
