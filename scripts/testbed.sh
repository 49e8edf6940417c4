#!/bin/sh
# Wine test bed.
#   testbed.sh base           make the pristine prefix build/wine/base once
#   testbed.sh start NAME     copy base to build/wine/NAME, install the simulated smart-card DLLs
#                             into it and start a persistent session on it
#   testbed.sh stop NAME      end that session
set -e
. "$(dirname "$0")/wine-env.sh"
WINEROOT=$TAVRO_BUILD/wine

make_base() {
    base=$WINEROOT/base
    [ -f "$base/.tavro-ready" ] && return 0
    rm -rf "$base"
    mkdir -p "$WINEROOT"
    echo "creating Wine prefix $base"
    WINEPREFIX=$base wineboot -i </dev/null >/dev/null 2>&1
    # Headless: Wine's null graphics driver makes windows and dialogs work without a display.
    WINEPREFIX=$base wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    # Debian's Wine does not find fonts-wine by itself; dialogs need Tahoma for "MS Shell Dlg".
    cp /usr/share/wine/fonts/*.ttf "$base/drive_c/windows/Fonts/" 2>/dev/null || true
    WINEPREFIX=$base wineserver -w
    touch "$base/.tavro-ready"
}

# The stand-ins go where the platform's own DLLs live, so every program of the prefix, the products
# in build/bin included, loads them through WINEDLLOVERRIDES exactly as it would load Windows' own.
install_standins() {
    for dll in winscard.dll ncrypt.dll; do
        if [ ! -f "$TAVRO_BUILD/sim-bin/$dll" ]; then
            echo "testbed.sh: $TAVRO_BUILD/sim-bin/$dll is missing (run make build first)" >&2
            return 1
        fi
        cp "$TAVRO_BUILD/sim-bin/$dll" "$WINEPREFIX/drive_c/windows/system32/$dll"
    done
}

start_session() {
    name=$1
    make_base
    export WINEPREFIX=$WINEROOT/$name
    WINEPREFIX=$WINEPREFIX wineserver -k 2>/dev/null || true
    rm -rf "$WINEPREFIX"
    cp -a "$WINEROOT/base" "$WINEPREFIX"
    install_standins
    # Detach the first process's output: Wine's background services inherit it, and CTest would wait on it.
    wineserver -p </dev/null >/dev/null 2>&1
    wine wineboot </dev/null >/dev/null 2>&1
}

stop_session() {
    WINEPREFIX=$WINEROOT/$1 wineserver -k 2>/dev/null || true
}

case "$1" in
    base) make_base ;;
    start) start_session "${2:?name}" ;;
    stop) stop_session "${2:?name}" ;;
    *) echo "usage: $0 base|start NAME|stop NAME" >&2; exit 2 ;;
esac
