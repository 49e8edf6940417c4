# Sourced by demo.sh when PCSC=1: the same story through the real PC/SC stack. The programs run from
# build/pcsc/bin, beside the bridge winscard.dll; a private pcscd serves two virtual readers (vpcd),
# and each card the story inserts or pulls is also a virtual card with the same ATR in the matching
# real reader. The keys stay with the simulated ncrypt.dll, which finds them by reader name, so the
# simulated world gets readers named like the real ones. Defines functions only; demo.sh calls
#   pcsc_build        in its build stage: the bridge and the programs beside it
#   pcsc_start        once its screen is up: the private pcscd, READER0/READER1, BIN, the sim() override
#   pcsc_show_loaded  once both programs run: shows that they loaded the bridge
#   pcsc_stop         from its cleanup, on every exit path
PCSC_BIN=$TAVRO_BUILD/pcsc/bin
PCSC_BED=$TAVRO_BUILD/pcsc/demo-testbed
PCSC_PYTHON=/usr/bin/python3

pcsc_build() {
    echo "make demo PCSC=1: building the bridge winscard.dll and the programs beside it (build/pcsc/bin)"
    # A build tree configured before the bridge's packages were installed learns the target.
    grep -q '^pcsc_layout:' "$TAVRO_BUILD/Makefile" 2>/dev/null || cmake "$TAVRO_BUILD" >/dev/null
    if ! grep -q '^pcsc_layout:' "$TAVRO_BUILD/Makefile" 2>/dev/null; then
        echo "make demo PCSC=1: the bridge cannot be built here (it needs wine64-tools, libpcsclite-dev" >&2
        echo "and GoogleTest's sources, which make deps installs)" >&2
        return 1
    fi
    cmake --build "$TAVRO_BUILD" -j2 --target pcsc_layout -- --no-print-directory
}

pcsc_ctl() { sh "$ROOT/scripts/pcsc-testbed.sh" ctl "$PCSC_BED" "$@"; }

# pcsc_wait SLOT present|empty SECONDS: until pcscd itself reports that state for the real reader
# (vpcd polls its cards every ~0.4 s, so the reader lags the virtual card's connection).
pcsc_wait() {
    if [ "$1" = 0 ]; then reader=$READER0; else reader=$READER1; fi
    "$PCSC_PYTHON" - "$reader" "$2" "$3" <<'EOF'
import ctypes, sys, time

class ReaderState(ctypes.Structure):  # pcsc-lite's SCARD_READERSTATE: DWORD is unsigned long here
    _fields_ = [("szReader", ctypes.c_char_p), ("pvUserData", ctypes.c_void_p),
                ("dwCurrentState", ctypes.c_ulong), ("dwEventState", ctypes.c_ulong),
                ("cbAtr", ctypes.c_ulong), ("rgbAtr", ctypes.c_ubyte * 33)]

SCARD_STATE_CHANGED, SCARD_STATE_EMPTY, SCARD_STATE_PRESENT = 0x2, 0x10, 0x20
SCARD_E_TIMEOUT = 0x8010000A
pcsc = ctypes.CDLL("libpcsclite.so.1")
pcsc.SCardGetStatusChange.argtypes = [ctypes.c_long, ctypes.c_ulong, ctypes.POINTER(ReaderState), ctypes.c_ulong]
context = ctypes.c_long()
if pcsc.SCardEstablishContext(2, None, None, ctypes.byref(context)) != 0:
    sys.exit(1)
wanted = SCARD_STATE_PRESENT if sys.argv[2] == "present" else SCARD_STATE_EMPTY
state = ReaderState(sys.argv[1].encode("utf-8"))
deadline = time.monotonic() + float(sys.argv[3])
timeout_ms = 0  # the first call only reads the state
while True:
    rc = pcsc.SCardGetStatusChange(context, timeout_ms, ctypes.byref(state), 1) & 0xFFFFFFFF
    if rc == 0 and state.dwEventState & wanted:
        sys.exit(0)
    if rc not in (0, SCARD_E_TIMEOUT):
        sys.exit(1)
    timeout_ms = int((deadline - time.monotonic()) * 1000)
    if timeout_ms <= 0:
        sys.exit(1)
    state.dwCurrentState = state.dwEventState & ~SCARD_STATE_CHANGED
EOF
}

# The real reader of a simulated one: its slot in the test bed, or nothing.
pcsc_slot() {
    if [ "$1" = "$READER0" ]; then echo 0; elif [ "$1" = "$READER1" ]; then echo 1; fi
}

# simctl, and for a card in or out of a real reader the virtual card too. The simulated card (its
# keys) is there for as long as pcscd reports the real one: in first, out last.
pcsc_sim() {
    slot=$(pcsc_slot "${3:-}")
    case "$1 $2" in
        "card insert")
            quiet_wine "$SIMBIN/simctl.exe" "$@"
            if [ -n "$slot" ]; then
                pcsc_ctl insert "$slot" "$4" >/dev/null || fail "the virtual card was not inserted into \"$3\""
                pcsc_wait "$slot" present 15 || fail "pcscd did not see the card in \"$3\""
            fi ;;
        "card remove")
            if [ -n "$slot" ]; then
                pcsc_ctl remove "$slot" >/dev/null || fail "the virtual card was not pulled from \"$3\""
                pcsc_wait "$slot" empty 15 || fail "pcscd still sees a card in \"$3\""
            fi
            quiet_wine "$SIMBIN/simctl.exe" "$@" ;;
        *) quiet_wine "$SIMBIN/simctl.exe" "$@" ;;
    esac
}

pcsc_start() {
    [ -f "$PCSC_BIN/winscard.dll" ] || fail "build/pcsc/bin holds no bridge (make demo PCSC=1 builds it)"
    # A bed left behind by a demo that was killed ends by itself.
    TAVRO_PCSC_LIFETIME_S=600 sh "$ROOT/scripts/pcsc-testbed.sh" start "$PCSC_BED" >"$LOGS/pcsc-testbed.txt" 2>&1 || {
        cat "$LOGS/pcsc-testbed.txt" >&2
        fail "the private pcscd did not start"
    }
    [ ! -f "$PCSC_BED/unavailable" ] || fail "PCSC=1: $(cat "$PCSC_BED/unavailable")"
    export PCSCLITE_CSOCK_NAME="$PCSC_BED/run/pcscd/pcscd.comm"
    readers=$(pcsc_ctl readers) || fail "the test bed names no readers"
    readers=${readers#OK }
    READER0=$(printf '%s\n' "$readers" | cut -f1)
    READER1=$(printf '%s\n' "$readers" | cut -f2)
    [ -n "$READER0" ] && [ -n "$READER1" ] && [ "$READER0" != "$READER1" ] || fail "the test bed has not two readers"
    pcsc_wait 0 empty 15 && pcsc_wait 1 empty 15 || fail "pcscd does not report its readers"
    BIN=$PCSC_BIN
    sim() { pcsc_sim "$@"; }
    echo "Through the real PC/SC stack (PCSC=1): the programs run from build/pcsc/bin, beside the bridge"
    echo "winscard.dll, a Winelib DLL over pcsc-lite that they load in place of Wine's own. Readers and cards"
    echo "come from a private pcscd with two virtual readers (vpcd):"
    echo "  \"$READER0\" and \"$READER1\""
    echo "Each card the story inserts or pulls is a virtual card with the same ATR, in or out of that reader."
    echo "The cards' keys stay with the simulated ncrypt.dll, which finds them by reader name: the simulated"
    echo "world gets readers of the same names."
}

# pcsc_loaded PROGRAM.exe: the program's process has the bridge and pcsc-lite mapped.
pcsc_loaded() {
    for maps in $(grep -lF "$PCSC_BIN/winscard.dll" /proc/[0-9]*/maps 2>/dev/null); do
        grep -q 'libpcsclite\.so' "$maps" 2>/dev/null || continue
        tr '\0' ' ' 2>/dev/null <"${maps%/maps}/cmdline" | grep -qiF "$1" && return 0
    done
    return 1
}

pcsc_show_loaded() {
    for program in tavRoCertProp.exe tavRoUI.exe; do
        pcsc_loaded "$program" || fail "$program did not load the bridge"
    done
    say "Both programs have loaded the bridge: their processes have build/pcsc/bin/winscard.dll and"
    say "pcsc-lite's libpcsclite.so.1 mapped, and ask the private pcscd about readers and cards."
}

pcsc_stop() {
    sh "$ROOT/scripts/pcsc-testbed.sh" stop "$PCSC_BED"
}
