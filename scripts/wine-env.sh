# Sourced: the quiet, deterministic Wine environment shared by the test bed, CTest and the demo.
TAVRO_ROOT=${TAVRO_ROOT:-$(cd "$(dirname "$0")/.." && pwd)}
TAVRO_BUILD=${TAVRO_BUILD:-$TAVRO_ROOT/build}
export WINEDEBUG=-all
export LC_ALL=C.UTF-8
export WINEARCH=win64
# Our winscard.dll and ncrypt.dll in build/bin must win over Wine's builtins.
export WINEDLLOVERRIDES="winscard,ncrypt=n,b;mscoree,mshtml="
export WINEPREFIX=${TAVRO_WINEPREFIX:-$TAVRO_BUILD/wine/test}
