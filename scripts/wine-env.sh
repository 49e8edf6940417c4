# Sourced: the quiet, deterministic Wine environment shared by the test bed, CTest and the demo.
#   . scripts/wine-env.sh              by hand, from the project root (bash, dash, zsh)
#   . "$(dirname "$0")/wine-env.sh"    from the scripts in this folder
# A sourced file cannot rely on $0 (by hand it is the shell's own name), so the root is the first of
# TAVRO_ROOT, the folder that bash names for this file, the folder of the calling script and the
# current directory that holds this file.
if [ -z "${TAVRO_ROOT:-}" ]; then
    # shellcheck disable=SC3028  # BASH_SOURCE is bash's; other shells leave it empty
    for tavro_candidate in "${BASH_SOURCE:-}" "$0"; do
        case $tavro_candidate in
            */*) tavro_candidate=${tavro_candidate%/*}/.. ;;
            *) tavro_candidate=.. ;;  # a bare name: the caller runs in scripts/
        esac
        if [ -f "$tavro_candidate/scripts/wine-env.sh" ] && [ -f "$tavro_candidate/CMakeLists.txt" ]; then
            TAVRO_ROOT=$(cd "$tavro_candidate" && pwd)
            break
        fi
    done
    if [ -z "${TAVRO_ROOT:-}" ] && [ -f "$PWD/scripts/wine-env.sh" ] && [ -f "$PWD/CMakeLists.txt" ]; then
        TAVRO_ROOT=$PWD
    fi
    unset tavro_candidate
fi
if [ -z "${TAVRO_ROOT:-}" ]; then
    echo "wine-env.sh: source it from the project root (. scripts/wine-env.sh), or set TAVRO_ROOT" >&2
    # "return" ends a sourced file; a shell that ran the file instead ends with "exit".
    return 1 2>/dev/null || exit 1
fi
export TAVRO_ROOT
export TAVRO_BUILD="${TAVRO_BUILD:-$TAVRO_ROOT/build}"
export WINEDEBUG=-all
export LC_ALL=C.UTF-8
export WINEARCH=win64
# The simulated winscard.dll and ncrypt.dll, installed into each prefix's system32 by the test bed,
# must win over Wine's builtins.
export WINEDLLOVERRIDES="winscard,ncrypt=n,b;mscoree,mshtml="
export WINEPREFIX="${TAVRO_WINEPREFIX:-$TAVRO_BUILD/wine/test}"
