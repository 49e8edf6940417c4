#!/bin/sh
# CMAKE_CROSSCOMPILING_EMULATOR: runs one Windows program under the test bed's Wine prefix.
. "$(dirname "$0")/wine-env.sh"
exec wine "$@"
