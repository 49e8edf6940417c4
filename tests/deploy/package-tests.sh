#!/bin/sh
# make package from the outside, run natively by CTest:
#   package-tests.sh SOURCE_DIR BUILD_DIR
# - without a certificate the package says that it is not signed, and nothing in it is;
# - the installer's tables: the shipped files with their versions, the two Run values, the event
#   sources, the installed-apps entry's properties, one custom action that only sets a property, and
#   nothing that registers, starts or stops anything else;
# - the Group Policy templates beside the installer;
# - build/bin, the installer and cmake --install hold the same files;
# - with a throw-away certificate the programs inside the installer and the installer are signed,
#   the build's own files stay as built, and a wrong password leaves no installer.
export LC_ALL=C
SRC=$1
BUILD=$2
. "$BUILD/package.env"
WORK=$(mktemp -d "${TMPDIR:-/tmp}/tavro-package-tests.XXXXXX")
trap 'rm -rf "$WORK"' EXIT
MSI_NAME=$TAVRO_NAME-$TAVRO_VERSION-x64.msi
failures=0

pass() { echo "ok: $*"; }
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect_same() {  # expect_same WHAT EXPECTED ACTUAL
    if [ "$2" = "$3" ]; then pass "$1"; else fail "$1"; echo "  expected: $2"; echo "  actual:   $3"; fi
}
sorted_words() { printf '%s\n' $1 | sort | tr '\n' ' '; }
# Rows of an installer table, tab-separated, without msiinfo's three header lines.
rows() { msiinfo export "$1" "$2" 2>/dev/null | tail -n +4 | tr -d '\r'; }
package() {  # package OUTDIR [VAR=VALUE...]: package.sh with only the given signing variables
    out=$1
    shift
    env -u TAVRO_SIGN_PKCS12 -u TAVRO_SIGN_PASSWORD_FILE -u TAVRO_SIGN_TIMESTAMP_URL -u TAVRO_PACKAGE_VERSION \
        "$@" sh "$SRC/scripts/package.sh" "$BUILD" "$out" >"$out.log" 2>&1
}

shipped=$(sorted_words "$TAVRO_SHIPPED $TAVRO_SHIPPED_DOCS")

# Unsigned.
if package "$WORK/unsigned"; then pass "package.sh without a certificate"; else fail "package.sh without a certificate"; cat "$WORK/unsigned.log"; fi
MSI=$WORK/unsigned/$MSI_NAME
grep -q "NOT SIGNED" "$WORK/unsigned.log" && pass "says that it did not sign" || fail "says that it did not sign"
osslsigncode verify -in "$MSI" >/dev/null 2>&1 && fail "an unsigned installer carries no signature" ||
    pass "an unsigned installer carries no signature"

# The installer's tables.
expect_same "installer files" "$shipped" "$(sorted_words "$(rows "$MSI" File | cut -f3)")"
expected_registry() {
    run='Software\Microsoft\Windows\CurrentVersion\Run'
    sources='SYSTEM\CurrentControlSet\Services\EventLog\Application'
    for p in tavRoCertProp tavRoUI; do
        printf '2\t%s\t%s\t"[INSTALLDIR]%s.exe"\n' "$run" $p $p
        printf '2\t%s\\%s\tEventMessageFile\t#%%[INSTALLDIR]%s.exe\n' "$sources" $p $p
        printf '2\t%s\\%s\tTypesSupported\t#7\n' "$sources" $p
    done
}
expect_same "Run values and event sources (REG_EXPAND_SZ, DWORD 7), and no other registry row" \
    "$(expected_registry | LC_ALL=C sort)" "$(rows "$MSI" Registry | cut -f2-5 | LC_ALL=C sort)"
# Each file's version resource, as Windows Installer's file rules and detection rules read it.
for f in $TAVRO_SHIPPED; do
    expect_same "File table version of $f" "$(python3 "$SRC/scripts/file-version.py" "$BUILD/bin/$f")" \
        "$(rows "$MSI" File | awk -F '\t' -v f="$f" '$3 == f { print $5 }')"
done
# The one custom action sets the installed-apps entry's folder (type 51: a property, no code), as soon as
# costing has resolved the folder.
expect_same "custom actions" "$(printf 'SetInstallLocation\t51\tARPINSTALLLOCATION\t[INSTALLDIR]')" \
    "$(rows "$MSI" CustomAction | cut -f1-4)"
expect_same "custom action sequence" "$(printf 'SetInstallLocation\t\t1001')" \
    "$(rows "$MSI" InstallExecuteSequence | grep '^SetInstallLocation')"
size_kb=$(( ($(cd "$BUILD/bin" && cat $TAVRO_SHIPPED $TAVRO_SHIPPED_DOCS | wc -c) + 1023) / 1024 ))
for property in "ARPSIZE	$size_kb" "ARPCONTACT	$TAVRO_CONTACT" "ARPHELPLINK	$TAVRO_HELP_LINK" \
    "ARPURLINFOABOUT	$TAVRO_ABOUT_LINK" \
    "ARPPRODUCTICON	ProductIcon"; do
    rows "$MSI" Property | grep -qxF "$property" && pass "property $property" || fail "property $property"
done
for table in ServiceInstall ServiceControl Shortcut Environment Class ProgId Extension Verb MIME \
    TypeLib AppId IniFile RemoveRegistry RemoveIniFile SelfReg Font PublishComponent MoveFile DuplicateFile \
    MsiServiceConfig MsiServiceConfigFailureActions ODBCDriver ODBCDataSource Binary; do
    expect_same "no rows in $table" "" "$(rows "$MSI" $table)"
done
expect_same "install folder" "$(printf 'INSTALLDIR\tVendorFolder\ttavRo\nProgramFiles64Folder\tTARGETDIR\t.\nTARGETDIR\t\tSourceDir\nVendorFolder\tProgramFiles64Folder\tVeskara eID')" \
    "$(rows "$MSI" Directory | sort)"
properties=$(rows "$MSI" Property)
for property in "ProductVersion	$TAVRO_VERSION" "UpgradeCode	{$TAVRO_UPGRADE_CODE}" "ALLUSERS	1" \
    "Manufacturer	$TAVRO_MANUFACTURER" "ProductName	$TAVRO_PACKAGE_TITLE"; do
    echo "$properties" | grep -qxF "$property" && pass "property $property" || fail "property $property"
done
msiinfo suminfo "$MSI" | grep -q "x64;1033" && pass "a 64-bit package" || fail "a 64-bit package"
# Beside the installer: the Group Policy templates, as the central store lays them out.
expect_same "Group Policy templates beside the installer" "$(cd "$SRC/policy" && find . -type f | sort)" \
    "$(cd "$WORK/unsigned/PolicyDefinitions" 2>/dev/null && find . -type f | sort)"
diff -r "$SRC/policy" "$WORK/unsigned/PolicyDefinitions" >/dev/null && pass "the templates as written" ||
    fail "the templates as written"

# build/bin, the installer and cmake --install: the same files.
expect_same "build/bin holds what the installer holds" "$shipped" "$(sorted_words "$(ls "$BUILD/bin")")"
if cmake --install "$BUILD" --prefix "$WORK/install" >"$WORK/install.log" 2>&1; then
    expect_same "cmake --install puts the installer's files" "$shipped" \
        "$(sorted_words "$(cd "$WORK/install" && find . -type f | sed 's|^\./||')")"
    for f in $TAVRO_SHIPPED $TAVRO_SHIPPED_DOCS; do
        cmp -s "$BUILD/bin/$f" "$WORK/install/$f" && pass "installed $f is the built one" || fail "installed $f is the built one"
    done
else
    fail "cmake --install"
    cat "$WORK/install.log"
fi

# Signed with a throw-away certificate.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=tavRo throw-away test signer" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$WORK/key.pem" -out "$WORK/cert.pem" >/dev/null 2>&1
echo "throw away $$" >"$WORK/password"
openssl pkcs12 -export -inkey "$WORK/key.pem" -in "$WORK/cert.pem" -out "$WORK/signer.pfx" \
    -passout "file:$WORK/password" >/dev/null 2>&1
if package "$WORK/signed" TAVRO_SIGN_PKCS12="$WORK/signer.pfx" TAVRO_SIGN_PASSWORD_FILE="$WORK/password"; then
    pass "package.sh with a certificate"
else
    fail "package.sh with a certificate"
    cat "$WORK/signed.log"
fi
grep -q "NOT SIGNED" "$WORK/signed.log" && fail "says that it signed" || pass "says that it signed"
MSI=$WORK/signed/$MSI_NAME
osslsigncode verify -CAfile "$WORK/cert.pem" -in "$MSI" >"$WORK/verify.log" 2>&1 && pass "the installer is signed" ||
    { fail "the installer is signed"; cat "$WORK/verify.log"; }
mkdir "$WORK/extracted"
msiextract -C "$WORK/extracted" "$MSI" >/dev/null 2>&1
for f in $TAVRO_SHIPPED; do
    osslsigncode verify -CAfile "$WORK/cert.pem" -in "$WORK/extracted/Veskara eID/tavRo/$f" >/dev/null 2>&1 &&
        pass "$f in the installer is signed" || fail "$f in the installer is signed"
    osslsigncode verify -in "$BUILD/bin/$f" >/dev/null 2>&1 && fail "build/bin/$f stays as built" ||
        pass "build/bin/$f stays as built"
done

echo "not the password" >"$WORK/wrong"
package "$WORK/wrong" TAVRO_SIGN_PKCS12="$WORK/signer.pfx" TAVRO_SIGN_PASSWORD_FILE="$WORK/wrong" &&
    fail "a wrong password fails" || pass "a wrong password fails"
[ -e "$WORK/wrong/$MSI_NAME" ] && fail "a failed signing leaves no installer" || pass "a failed signing leaves no installer"
package "$WORK/half" TAVRO_SIGN_PKCS12="$WORK/signer.pfx" && fail "a certificate without a password file fails" ||
    pass "a certificate without a password file fails"

echo "$failures failed"
[ "$failures" -eq 0 ]
