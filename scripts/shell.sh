#!/bin/sh
# make shell: a shell whose environment drives a Wine prefix of its own (build/wine/shell: kept from one
# shell to the next, never touched by make test) on a screen of its own, to try simctl, canclient and
# both programs by hand and look at the dialog.
#   shell.sh [BUILD] [-c COMMAND]     -c (or TAVRO_SHELL_CMD) runs COMMAND in that environment
#                                     instead of a shell
# Without a terminal (CI) and without -c it only says how to use it: a shell would wait for input.
# ON_SCREEN=1 shows the Wine desktop on the X display of DISPLAY instead of a private Xvfb.
BUILD=${1:-build}
[ $# -gt 0 ] && shift
COMMAND=${TAVRO_SHELL_CMD:-}   # make shell CMD='...'
if [ "${1:-}" = -c ]; then
    COMMAND=${2:?-c COMMAND}
fi
ROOT=$(cd "$(dirname "$0")/.." && pwd)

if [ -z "$COMMAND" ] && { [ ! -t 0 ] || [ ! -t 1 ]; }; then
    echo "make shell: no terminal here, so no interactive shell (it would wait for input forever)."
    echo "Run it from a terminal, or run one command in its environment: make shell CMD='simctl show'"
    exit 0
fi

export TAVRO_BUILD=$(cd "$BUILD" && pwd)
export TAVRO_WINEPREFIX=$TAVRO_BUILD/wine/shell
. "$ROOT/scripts/wine-env.sh"
STATE=$TAVRO_BUILD/shell   # screenshots and the shell's start-up file
SCREEN=1024x768
mkdir -p "$STATE"

XVFB_PID=
cleanup() {
    sh "$ROOT/scripts/testbed.sh" stop shell
    wineserver -w 2>/dev/null
    if [ -n "$XVFB_PID" ]; then
        kill "$XVFB_PID" 2>/dev/null
        wait "$XVFB_PID" 2>/dev/null
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

if [ "${ON_SCREEN:-}" = 1 ] && [ -n "${DISPLAY:-}" ]; then
    echo "make shell: the Wine desktop opens as a window on $DISPLAY"
else
    # A display number that no other X server uses: Xvfb picks it and writes it to descriptor 3.
    rm -f "$STATE/display"
    Xvfb -displayfd 3 -screen 0 ${SCREEN}x24 -nolisten tcp 3>"$STATE/display" 2>"$STATE/xvfb.log" &
    XVFB_PID=$!
    i=0
    while [ ! -s "$STATE/display" ] && [ $i -lt 75 ]; do
        sleep 0.2
        i=$((i + 1))
    done
    if [ ! -s "$STATE/display" ]; then
        cat "$STATE/xvfb.log" >&2
        echo "make shell: Xvfb did not start" >&2
        exit 1
    fi
    export DISPLAY=":$(head -n 1 "$STATE/display")"
fi
sh "$ROOT/scripts/testbed.sh" start shell --keep --desktop "$SCREEN" || exit 1

# Sourced by the shell: short names for the tools and a few helpers.
cat >"$STATE/rc.sh" <<'EOF'
[ -f "$HOME/.bashrc" ] && [ -n "${BASH_VERSION:-}" ] && [ -n "${TAVRO_SHELL_INTERACTIVE:-}" ] && . "$HOME/.bashrc"
CERTS=$TAVRO_ROOT/tests/fixtures/certs
simctl() { wine "$TAVRO_BUILD/sim-bin/simctl.exe" "$@"; }
canclient() { wine "$TAVRO_BUILD/bin/canclient.exe" "$@"; }
mystore() { wine "$TAVRO_BUILD/test-bin/mystore.exe" "$@"; }
start_agent() { wine "$TAVRO_BUILD/bin/tavRoCertProp.exe" </dev/null >/dev/null 2>&1 & }
start_service() { wine "$TAVRO_BUILD/bin/tavRoUI.exe" </dev/null >/dev/null 2>&1 & }
stop_programs() { wine taskkill /IM tavRoCertProp.exe; wine taskkill /IM tavRoUI.exe; }
screenshot() {
    file=${1:-$TAVRO_BUILD/shell/screen-$(date +%H%M%S).png}
    /usr/bin/import -display "$DISPLAY" -window root "$file" && echo "$file"
}
typekeys() { xdotool type --delay 100 "$1"; }
key() { xdotool key "$@"; }
[ -z "${TAVRO_SHELL_INTERACTIVE:-}" ] || PS1="(tavro) ${PS1:-\$ }"
EOF

if [ -n "$COMMAND" ]; then
    # shellcheck disable=SC2016  # expanded by the inner shell
    sh -c '. "$1"; eval "$2"' sh "$STATE/rc.sh" "$COMMAND"
    exit $?
fi

cat <<EOF
Wine prefix build/wine/shell (kept between shells; rm -rf it to start afresh), screen $DISPLAY.
The tools are shell functions here; paths may be Linux paths. For example:
  simctl reset; simctl cardtype add "Demo eID" --atr 3B8F8001 --mask FFFFFFFF; simctl reader add "Reader 0"
  start_agent; start_service      tavRoCertProp and tavRoUI in the background (hidden windows)
  simctl card insert "Reader 0" 3B8F8001 --key "Auth:2:\$CERTS/card1.der"
  mystore                         the user's "MY" store
  canclient PACE "Reader 0" 6 0 & the CAN dialog opens and waits
  screenshot [FILE]               saves the screen as a PNG and prints its path (open it in any viewer)
  typekeys 123456; key Return     types on the screen's keyboard, into the dialog
  stop_programs                   closes both programs in order (WM_CLOSE)
  exit                            ends the shell, its Wine session and its screen
EOF
export TAVRO_SHELL_INTERACTIVE=1
if command -v bash >/dev/null 2>&1; then
    bash --rcfile "$STATE/rc.sh" -i
else
    ENV="$STATE/rc.sh" sh -i
fi
