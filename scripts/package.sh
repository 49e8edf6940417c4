#!/bin/sh
# The installer: BUILD/package/<name>-<version>-x64.msi from the shipped programs in BUILD/bin,
# with the programs and the MSI signed when a certificate is given, and beside it the Group Policy
# templates (BUILD/package/PolicyDefinitions).
#   package.sh [BUILD [OUTDIR]]
# Environment (make package passes SIGN_PKCS12, SIGN_PASSWORD_FILE and SIGN_TIMESTAMP_URL on):
#   TAVRO_SIGN_PKCS12          PKCS#12 file (.pfx) with the code-signing certificate and its key
#   TAVRO_SIGN_PASSWORD_FILE   file that holds the PKCS#12 password on its first line
#   TAVRO_SIGN_TIMESTAMP_URL   optional RFC 3161 time-stamping server
#   TAVRO_PACKAGE_VERSION      build the installer as this version (x.y.z) instead of the project's
set -e
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$BUILD/package.env" ]; then
    echo "package.sh: no build in $BUILD (run make build first)" >&2
    exit 1
fi
. "$BUILD/package.env"
OUT=${2:-$BUILD/package}

VERSION=${TAVRO_PACKAGE_VERSION:-$TAVRO_VERSION}
case $VERSION in
    *[!0-9.]* | *..* | .* | *.) echo "package.sh: bad version \"$VERSION\"" >&2; exit 1 ;;
esac
major=${VERSION%%.*}; rest=${VERSION#*.}; minor=${rest%%.*}; patch=${rest#*.}
if [ -z "$major" ] || [ -z "$minor" ] || [ -z "$patch" ] || [ "$patch" = "$rest" ] || [ "${patch#*.}" != "$patch" ]; then
    echo "package.sh: the version must have three fields, not \"$VERSION\"" >&2
    exit 1
fi
# Windows Installer compares three fields: everything below this one is replaced by a major upgrade.
NEXT_VERSION=$major.$minor.$((patch + 1))

P12=${TAVRO_SIGN_PKCS12:-}
PASSFILE=${TAVRO_SIGN_PASSWORD_FILE:-}
TIMESTAMP=${TAVRO_SIGN_TIMESTAMP_URL:-}
if [ -n "$P12$PASSFILE" ]; then
    if [ -z "$P12" ] || [ -z "$PASSFILE" ]; then
        echo "package.sh: signing needs both SIGN_PKCS12 and SIGN_PASSWORD_FILE" >&2
        exit 1
    fi
    for f in "$P12" "$PASSFILE"; do
        [ -r "$f" ] || { echo "package.sh: cannot read $f" >&2; exit 1; }
    done
    command -v osslsigncode >/dev/null || { echo "package.sh: osslsigncode is missing" >&2; exit 1; }
fi
command -v wixl >/dev/null || { echo "package.sh: wixl is missing (scripts/install-deps.sh installs it)" >&2; exit 1; }

# A failed run leaves no installer behind, not even an older one.
mkdir -p "$OUT"
MSI=$OUT/$TAVRO_NAME-$VERSION-x64.msi
rm -f "$MSI"

STAGE=$(mktemp -d "${TMPDIR:-/tmp}/tavro-package.XXXXXX")
trap 'rm -rf "$STAGE"' EXIT
trap 'exit 1' INT TERM

# sign FILE [OPTION...]: signs FILE in place; osslsigncode writes a new file, which replaces the old
# one only when complete.
sign() {
    file=$1
    shift
    osslsigncode sign -pkcs12 "$P12" -readpass "$PASSFILE" -h sha256 -n "$TAVRO_PACKAGE_TITLE" \
        ${TIMESTAMP:+-ts "$TIMESTAMP"} "$@" -in "$file" -out "$file.signed" >"$STAGE/sign.log" 2>&1 || {
        cat "$STAGE/sign.log" >&2
        echo "package.sh: signing $(basename "$file") failed" >&2
        return 1
    }
    mv "$file.signed" "$file"
}

mkdir "$STAGE/files"
for f in $TAVRO_SHIPPED; do
    cp "$BUILD/bin/$f" "$STAGE/files/$f"
    [ -n "$P12" ] && sign "$STAGE/files/$f"
done
for f in $TAVRO_SHIPPED_DOCS; do
    cp "$BUILD/bin/$f" "$STAGE/files/$f"
done

cp "$TAVRO_ICON" "$STAGE/product.ico"
# The installed-apps entry's size, in KB: the files installed.
SIZE_KB=$(( ($(cat "$STAGE"/files/* | wc -c) + 1023) / 1024 ))
# wixl reads Source paths relative to its working directory only.
(cd "$STAGE/files" && wixl -a x64 -o "$STAGE/package.msi" \
    -D Version="$VERSION" -D NextVersion="$NEXT_VERSION" -D UpgradeCode="$TAVRO_UPGRADE_CODE" \
    -D ProductName="$TAVRO_PACKAGE_TITLE" -D Manufacturer="$TAVRO_MANUFACTURER" -D SourceDir=. \
    -D Contact="$TAVRO_CONTACT" -D HelpLink="$TAVRO_HELP_LINK" -D AboutLink="$TAVRO_ABOUT_LINK" -D SizeKb="$SIZE_KB" \
    -D IconFile=../product.ico "$ROOT/installer/tavRo.wxs")
# wixl writes the values of Type="expandable" (REG_EXPAND_SZ) as plain strings: Windows Installer knows
# them by a leading "#%".
msiinfo export "$STAGE/package.msi" Registry | tail -n +4 | tr -d '\r' |
    awk -F '\t' '$4 == "EventMessageFile" { print $1 "\t" $5 }' | while IFS="$(printf '\t')" read -r row value; do
    msibuild "$STAGE/package.msi" -q "UPDATE \`Registry\` SET \`Value\` = '#%$value' WHERE \`Registry\` = '$row'"
done
# wixl leaves the File table's Version empty: each file's own version resource fills it, so that Windows
# Installer compares versions as it does for versioned files and detection rules can test them.
for f in $TAVRO_SHIPPED; do
    version=$(python3 "$ROOT/scripts/file-version.py" "$STAGE/files/$f") || {
        echo "package.sh: $f has no version resource" >&2
        exit 1
    }
    msibuild "$STAGE/package.msi" \
        -q "UPDATE \`File\` SET \`Version\` = '$version', \`Language\` = '1033' WHERE \`FileName\` = '$f'"
done
# MsiDigitalSignatureEx: the signature covers the files' metadata as well as their content.
[ -n "$P12" ] && sign "$STAGE/package.msi" -add-msi-dse
mv "$STAGE/package.msi" "$MSI"
# The Group Policy templates go beside the installer, laid out as the central store holds them.
rm -rf "$OUT/PolicyDefinitions"
mkdir -p "$OUT/PolicyDefinitions"
cp -R "$ROOT/policy/." "$OUT/PolicyDefinitions/"

echo "package.sh: Group Policy templates in $OUT/PolicyDefinitions"
if [ -n "$P12" ]; then
    echo "package.sh: $MSI (programs and installer signed with $P12)"
else
    echo "package.sh: $MSI"
    echo "package.sh: NOT SIGNED: no certificate given (make package SIGN_PKCS12=file.pfx SIGN_PASSWORD_FILE=file)"
fi
