#!/bin/sh
# Wine test bed.
#   testbed.sh base        make the pristine prefix build/wine/base (once per Wine version)
#   testbed.sh start NAME [--keep] [--desktop WxH]
#                          build/wine/NAME from the pristine prefix, the simulated smart-card DLLs
#                          installed into it, and a persistent Wine session on it
#       --keep             reuse build/wine/NAME when it exists (its registry, "MY" store and card
#                          world), only renewing the DLLs
#       --desktop WxH      draw windows on $DISPLAY in a Wine virtual desktop of that size (captions
#                          and frames drawn) instead of Wine's null graphics driver
#   testbed.sh stop NAME   end that session
#
# A prefix is about 700 MB, nearly all of it Wine's own DLLs, which no session ever writes. So a
# prefix made from the pristine one holds hard links to its files and real copies only of what a
# session writes: the registry files and the user folders (measured: after a full test run these,
# and new files, were all that changed). Nothing may write into a linked file in place, or it writes
# into the pristine prefix and every other prefix at once: a file is always replaced (removed, then
# written anew), never overwritten. run-tests.sh checks afterwards that the pristine prefix is intact.
set -e
. "$(dirname "$0")/wine-env.sh"
WINEROOT=$TAVRO_BUILD/wine
BASE=$WINEROOT/base
# Written by every session; wineserver replaces the .reg files when it saves them, but a copy of
# their own costs a few megabytes and does not rest on that.
PRIVATE_FILES="system.reg user.reg userdef.reg .update-timestamp"
PRIVATE_DIRS="drive_c/users"

# heartbeat WHAT COMMAND...: runs COMMAND and says every 10 s that WHAT is still going on.
heartbeat() {
    what=$1
    shift
    done_file=$(mktemp)
    rm -f "$done_file"
    ( rc=0; "$@" || rc=$?; echo $rc >"$done_file" ) &
    seconds=0
    while [ ! -s "$done_file" ]; do
        sleep 1
        seconds=$((seconds + 1))
        [ $((seconds % 10)) -eq 0 ] && [ ! -s "$done_file" ] && echo "  ... still $what (${seconds} s)"
    done
    wait
    rc=$(cat "$done_file")
    rm -f "$done_file"
    return "$rc"
}

make_pristine() {
    WINEPREFIX=$BASE wineboot -i </dev/null >/dev/null 2>&1
    # Headless: Wine's null graphics driver makes windows and dialogs work without a display.
    WINEPREFIX=$BASE wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    # Debian's Wine does not find fonts-wine by itself; dialogs need Tahoma for "MS Shell Dlg".
    cp /usr/share/wine/fonts/*.ttf "$BASE/drive_c/windows/Fonts/" 2>/dev/null || true
    WINEPREFIX=$BASE wineserver -w
}

make_base() {
    version=$(wine --version 2>/dev/null)
    # Another Wine would update a prefix in place on its first start, writing through the links.
    if [ -f "$BASE/.tavro-ready" ] && [ "$(cat "$BASE/.tavro-ready")" = "$version" ]; then
        return 0
    fi
    rm -rf "$BASE"
    mkdir -p "$WINEROOT"
    started=$(date +%s)
    echo "test bed: creating the pristine Wine prefix $BASE ($version; once, about 10 to 30 s)"
    heartbeat "creating the pristine Wine prefix" make_pristine
    echo "$version" >"$BASE/.tavro-ready"
    echo "test bed: pristine Wine prefix ready ($(du -sh "$BASE" | cut -f1), $(($(date +%s) - started)) s)"
}

# Files of the pristine prefix newer than its ready mark: something wrote through a hard link.
written_base_files() {
    [ -f "$BASE/.tavro-ready" ] || return 0
    find "$BASE" -type f -newer "$BASE/.tavro-ready" ! -name .tavro-ready
}

clone_base() {
    dest=$1
    rm -rf "$dest" && cp -al "$BASE" "$dest" && rm -f "$dest/.tavro-ready" || return 1
    for f in $PRIVATE_FILES; do
        if [ -e "$BASE/$f" ]; then
            cp --remove-destination -p "$BASE/$f" "$dest/$f" || return 1
        fi
    done
    for d in $PRIVATE_DIRS; do
        rm -rf "${dest:?}/$d" && cp -a "$BASE/$d" "$dest/$d" || return 1
    done
    cp "$BASE/.tavro-ready" "$dest/.tavro-prefix"
}

# The stand-ins go where the platform's own DLLs live, so every program of the prefix, the products
# in build/bin included, loads them through WINEDLLOVERRIDES exactly as it would load Windows' own.
install_standins() {
    for dll in winscard.dll ncrypt.dll; do
        if [ ! -f "$TAVRO_BUILD/sim-bin/$dll" ]; then
            echo "testbed.sh: $TAVRO_BUILD/sim-bin/$dll is missing (run make build first)" >&2
            return 1
        fi
        # The prefix's own file is a link into the pristine prefix: replace it, never write into it.
        cp --remove-destination "$TAVRO_BUILD/sim-bin/$dll" "$WINEPREFIX/drive_c/windows/system32/$dll" || return 1
    done
}

use_desktop() {
    size=$1
    if [ -z "${DISPLAY:-}" ]; then
        echo "testbed.sh: --desktop needs DISPLAY" >&2
        return 1
    fi
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d x11 /f </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f </dev/null >/dev/null 2>&1
    wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d "$size" /f </dev/null >/dev/null 2>&1
    # The desktop and its driver are chosen when a session starts.
    wineserver -k 2>/dev/null || true
    wineserver -w
}

start_session() {
    name=${1:?name}
    shift
    keep=0
    desktop=""
    while [ $# -gt 0 ]; do
        case $1 in
            --keep) keep=1 ;;
            --desktop) desktop=${2:?--desktop WxH}; shift ;;
            *) echo "testbed.sh: unexpected \"$1\"" >&2; return 2 ;;
        esac
        shift
    done
    make_base
    export WINEPREFIX=$WINEROOT/$name
    wineserver -k 2>/dev/null || true
    wineserver -w 2>/dev/null || true
    # A kept prefix of another Wine would be updated in place on its first start.
    if [ $keep = 0 ] || ! cmp -s "$WINEPREFIX/.tavro-prefix" "$BASE/.tavro-ready"; then
        clone_base "$WINEPREFIX" || start_failed "$name" "copying the pristine prefix"
    fi
    install_standins || start_failed "$name" "installing the stand-ins"
    [ -z "$desktop" ] || use_desktop "$desktop"
    # Detach the first process's output: Wine's background services inherit it, and CTest would wait on it.
    # What Wine says on stderr goes to a file of the prefix's own, shown if the step fails.
    said=$WINEPREFIX/.tavro-session.log
    wineserver -p </dev/null >/dev/null 2>"$said" || start_failed "$name" "starting its wineserver (status $?)" "$said"
    wine wineboot </dev/null >/dev/null 2>>"$said" || start_failed "$name" "wineboot (status $?)" "$said"
}

# start_failed NAME STEP [FILE]: ends the start of a session, saying which step failed and what
# Wine said meanwhile.
start_failed() {
    echo "testbed.sh: the session of build/wine/$1 did not start: $2 failed" >&2
    if [ -s "${3:-}" ]; then
        sed 's/^/  /' "$3" >&2
    fi
    exit 1
}

stop_session() {
    WINEPREFIX=$WINEROOT/$1 wineserver -k 2>/dev/null || true
}

case "$1" in
    base) make_base ;;
    start) shift; start_session "$@" ;;
    stop) stop_session "${2:?name}" ;;
    written) written_base_files ;;
    *) echo "usage: $0 base | start NAME [--keep] [--desktop WxH] | stop NAME | written" >&2; exit 2 ;;
esac
