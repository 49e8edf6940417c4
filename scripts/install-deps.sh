#!/bin/sh
# Installs the Debian 12 packages that building and testing need; does nothing when all are present.
set -e
PKGS="cmake make g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 mingw-w64-tools wine wine64 googletest xvfb xauth fonts-wine imagemagick openssl wixl msitools osslsigncode"
PKGS="$PKGS wine64-tools libpcsclite-dev pcscd vsmartcard-vpcd python3"  # pcsc-bridge/ and its test bed
PKGS="$PKGS xdotool"  # make demo and make shell type into the dialog on the virtual screen
PKGS="$PKGS clang libclang-rt-dev"  # make fuzz, the short fuzz round and the thread-safety check of make test
missing=""
for p in $PKGS; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
echo "installing:$missing"
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends $missing
