/*
 * Drives the simctl tool through RunSimctl and checks it from outside. The cases cover exit codes
 * and the single stderr line for bad input, help and version on stdout, and the show report. They
 * also check what WinSCard, the smart-card key storage provider and the Calais card-type registry
 * keys see afterwards. The anonymous-namespace helpers read that world back: PollState takes one
 * status snapshot, ReadCertificate reads a key's certificate through NCrypt, RegBytes and RegText
 * read card-type values, and CTempFile supplies input files. In-process Sim calls and simctl runs
 * act on the same world.
 */
#include "SimTestSupport.h"

#include "TestLib.h"

#include <algorithm>

namespace
{
const wchar_t kReader[] = L"Sim Reader 0";
// Card types live under this HKEY_LOCAL_MACHINE key, one subkey per type name, and tests delete
// their subkeys before and after use.
const wchar_t kCardTypes[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

// A new context and SCARD_STATE_UNAWARE make the zero-timeout call report the current state at
// once. SCARD_STATE_CHANGED is cleared so that expectations name only the state bits and the event
// count kept in the high word.
DWORD PollState(const wchar_t* pszReader, std::vector<BYTE>* pAtr = nullptr)
{
    CContext context;
    SCARD_READERSTATEW state = ReaderState(pszReader, SCARD_STATE_UNAWARE);
    SCardGetStatusChangeW(context.Get(), 0, &state, 1);
    if (pAtr)
        pAtr->assign(state.rgbAtr, state.rgbAtr + state.cbAtr);
    return state.dwEventState & ~SCARD_STATE_CHANGED;
}

// A file with the given bytes in the temporary folder, deleted again at the end of the scope.
class CTempFile
{
public:
    // GetTempPathW ends its path in a backslash, so the name is appended directly. The file counts
    // as written only when it opened and every byte went out; an empty string counts as written
    // with 0 bytes.
    CTempFile(const wchar_t* pszName, const std::string& bytes)
    {
        wchar_t szFolder[MAX_PATH + 1] = {};
        GetTempPathW(ARRAYSIZE(szFolder), szFolder);
        m_path = std::wstring(szFolder) + pszName;
        CFileHandle hFile(CreateFileW(m_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD cbWritten = 0;
        m_bWritten = hFile && WriteFile(hFile.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &cbWritten, nullptr) &&
                     cbWritten == bytes.size();
    }
    // Deletes the file whether or not the write worked.
    ~CTempFile() { DeleteFileW(m_path.c_str()); }
    CTempFile(const CTempFile&) = delete;
    CTempFile& operator=(const CTempFile&) = delete;
    const std::wstring& Path() const { return m_path; }
    bool Written() const { return m_bWritten; }

private:
    std::wstring m_path;
    bool m_bWritten = false;
};

// Opens the provider and key without the silent flag, queries the size, then reads. Any failing
// step gives an empty vector, so empty means either no certificate or a failure.
std::vector<BYTE> ReadCertificate(const std::wstring& path, DWORD dwSpec)
{
    CNCryptObject provider;
    CNCryptObject key;
    std::vector<BYTE> bytes;
    DWORD cb = 0;
    if (NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS ||
        NCryptOpenKey(provider.Get(), key.Put(), path.c_str(), dwSpec, 0) != ERROR_SUCCESS ||
        NCryptGetProperty(key.Get(), NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, 0) != ERROR_SUCCESS)
        return bytes;
    bytes.resize(cb);
    if (NCryptGetProperty(key.Get(), NCRYPT_CERTIFICATE_PROPERTY, bytes.data(), cb, &cb, 0) != ERROR_SUCCESS)
        bytes.clear();
    return bytes;
}

// Reads into a fixed 1024-byte buffer, so a longer value fails and comes back empty, just like a
// missing one. RRF_RT_ANY accepts any type, and the type is handed back through pdwType.
std::vector<BYTE> RegBytes(const std::wstring& subKey, const wchar_t* pszValue, DWORD* pdwType)
{
    std::vector<BYTE> data(1024);
    DWORD cb = static_cast<DWORD>(data.size());
    if (RegGetValueW(HKEY_LOCAL_MACHINE, subKey.c_str(), pszValue, RRF_RT_ANY | RRF_NOEXPAND, pdwType, data.data(), &cb) !=
        ERROR_SUCCESS)
        return {};
    data.resize(cb);
    return data;
}

// Requires REG_SZ with at least one wchar_t, then drops the last wchar_t, the terminator counted
// in cb. For example, other.dll stored as 20 bytes gives 10 wchar_t and 9 characters.
std::wstring RegText(const std::wstring& subKey, const wchar_t* pszValue)
{
    DWORD dwType = 0;
    std::vector<BYTE> data = RegBytes(subKey, pszValue, &dwType);
    if (dwType != REG_SZ || data.size() < sizeof(wchar_t))
        return L"<missing>";
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t) - 1);
}
}  // namespace

// Bad input: the exit code tells a wrong command line (2) from a refusal (1), one line on stderr says
// what was wrong and what to do, and the world stays as it was.
TEST_F(CSimTest, SimctlRejectsBadInput)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CTempFile notCertificate(L"simctl-not-a-certificate.der", "not a certificate at all");
    CTempFile pemCertificate(L"simctl-pem.der", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    CTempFile emptyFile(L"simctl-empty.der", "");
    ASSERT_TRUE(notCertificate.Written() && pemCertificate.Written() && emptyFile.Written());
    // Ends in a space so each option case appends straight after the ATR.
    const std::wstring insert = L"card insert \"Sim Reader 0\" 3B00 ";
    const struct
    {
        std::wstring args;
        DWORD dwExitCode;
        const char* pszMessage;
    } cases[] = {
        {L"", 2, "no command given (simctl --help shows the usage)"},
        {L"frobnicate", 2, "unknown command \"frobnicate\""},
        {L"show everything", 2, "show takes no arguments"},
        {L"service pause", 2, "service wants stop, start, or autostop on|off"},
        {L"service autostop maybe", 2, "service wants stop, start, or autostop on|off"},
        {L"card pin \"Sim Reader 0\"", 2, "card pin wants a reader name and on or off"},
        {L"card pin \"Sim Reader 0\" on", 1, "no card in reader \"Sim Reader 0\""},
        {L"hold SCardConnectW 0", 1, "the first call from now is call 1"},
        {L"hold SCardConnectW", 2, "hold wants a function and a call number"},
        {L"release SCardConnectW", 1, "no call of \"SCardConnectW\" is held"},
        {L"reader add", 2, "reader wants add or remove and one reader name"},
        {L"reader add \"Sim Reader 0\"", 1, "reader \"Sim Reader 0\" exists already"},
        {L"reader remove \"No Such Reader\"", 1, "no reader named \"No Such Reader\"; readers: \"Sim Reader 0\""},
        {L"card insert \"No Such Reader\" 3B00", 1, "no reader named \"No Such Reader\"; readers: \"Sim Reader 0\""},
        {L"card insert \"Sim Reader 0\"", 2, "card insert wants a reader name and an ATR"},
        {L"card insert \"Sim Reader 0\" 3G00", 2, "bad ATR \"3G00\"; write bytes in hex"},
        {L"card insert \"Sim Reader 0\" 3B0", 2, "bad ATR \"3B0\""},
        {L"card insert \"Sim Reader 0\" 3B:0", 2, "bad ATR \"3B:0\""},
        {insert + L"--key nospec", 2, "--key wants <name>:<legacy-spec>[:<cert.der>]"},
        {insert + L"--key k:x", 2, "bad legacy key spec \"x\" of key \"k\""},
        {insert + L"--key k:7", 1, "the legacy key spec of key \"k\" is not 0, 1 or 2"},
        {insert + L"--key", 2, "--key needs"},
        // The system's reason comes with its code, whatever words Wine or Windows use.
        {insert + L"--key k:2:Z:\\no\\such\\folder\\file.der", 1, "cannot read certificate \"Z:\\no\\such\\folder\\file.der\": "},
        {insert + L"--key k:2:Z:\\no\\such\\folder\\file.der", 1, "(0x00000003)"},
        {insert + L"--key \"k:2:" + BinDir() + L"\\no-such-file.der\"", 1, "(0x00000002)"},
        {insert + L"--key \"k:2:" + notCertificate.Path() + L"\"", 1, "is not a DER certificate: its bytes do not decode"},
        {insert + L"--key \"k:2:" + emptyFile.Path() + L"\"", 1, "is not a DER certificate"},
        {insert + L"--key \"k:2:" + pemCertificate.Path() + L"\"", 1, "is not a DER certificate: it is PEM text"},
        {insert + L"--key k:1 --key k:2", 1, "key \"k\" is given twice"},
        {insert + L"--bogus", 2, "card insert does not know \"--bogus\""},
        {L"card remove \"Sim Reader 0\"", 1, "no card in reader \"Sim Reader 0\""},
        {L"card touch \"Sim Reader 0\"", 1, "no card in reader \"Sim Reader 0\""},
        {L"card pull \"Sim Reader 0\"", 2, "card wants insert, remove or touch"},
        {L"cardtype add T --atr 3B00", 2, "cardtype add needs both --atr and --mask"},
        {L"cardtype add T --atr 3B00 --mask", 2, "\"--mask\" needs a value"},
        {L"cardtype add T --atr 3B00 --mask FF", 1, "the ATR mask must be as long as the ATR"},
        {L"cardtype add T --atr 3B00 --mask FFFF --color red", 2, "cardtype add does not know \"--color\""},
        {L"fail SCardTransmit 1 80100069", 1, "no simulated function \"SCardTransmit\"; these are: SCardEstablishContext, "},
        {L"fail SCardConnectW 0 80100069", 1, "the first call from now is call 1"},
        {L"fail SCardConnectW 1 nothex", 2, "bad hex code \"nothex\""},
        {L"fail SCardConnectW 1", 2, "fail wants a function, a call number and a hex code"},
        {L"delay SCardConnectW soon", 2, "bad milliseconds \"soon\""},
    };
    // Every case must show five things: its exit code, exactly one newline on stderr, the simctl:
    // prefix, its message as a substring, and nothing on stdout. Because messages are substrings,
    // some cases check only part of a line, and the two cases with identical arguments check
    // different parts.
    for (const auto& c : cases)
    {
        const std::string args = WideToUtf8(c.args);
        CRunResult result = RunSimctl(c.args);
        EXPECT_EQ(result.dwExitCode, c.dwExitCode) << args << ": " << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << args << ": " << result.err;
        EXPECT_EQ(result.err.compare(0, 8, "simctl: "), 0) << args << ": " << result.err;
        EXPECT_NE(result.err.find(c.pszMessage), std::string::npos) << args << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << args;
    }
    // The world is unchanged: the reader is still empty with event count 0, and no fault is
    // listed.
    EXPECT_EQ(PollState(kReader), static_cast<DWORD>(SCARD_STATE_EMPTY));
    EXPECT_EQ(SimDescribe().find(L"fault"), std::wstring::npos);
    // Removes type T in case a refused cardtype command wrote it anyway.
    RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, std::wstring(kCardTypes) + L"T");
}

TEST_F(CSimTest, SimctlHelpAndVersionGoToStandardOutput)
{
    // All three help spellings must give the same usage text on stdout with an empty stderr.
    for (const wchar_t* pszArgs : {L"--help", L"-h", L"/?"})
    {
        CRunResult result = RunSimctl(pszArgs);
        EXPECT_EQ(result.dwExitCode, 0u) << WideToUtf8(pszArgs);
        EXPECT_EQ(result.out.compare(0, 14, "usage: simctl "), 0) << result.out;
        // Every command and every exit code is documented.
        for (const char* pszPart : {"reset", "service stop|start", "reader add|remove", "card insert", "card remove",
                                    "card touch", "card pin", "cardtype add", "fail <function>", "delay <function>",
                                    "hold <function>", "release <function>", "service autostop", "show",
                                    "3B:8F:80:01", "Exit codes:", "  0  done", "  1  ", "  2  "})
            EXPECT_NE(result.out.find(pszPart), std::string::npos) << pszPart;
        EXPECT_TRUE(result.err.empty()) << result.err;
    }
    // Version output is exactly one line starting with simctl and a space.
    CRunResult version = RunSimctl(L"--version");
    EXPECT_EQ(version.dwExitCode, 0u);
    EXPECT_EQ(version.out.compare(0, 7, "simctl "), 0) << version.out;
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << version.out;
    EXPECT_TRUE(version.err.empty()) << version.err;
}

// show: the service, every reader's state in words with its card and keys, the faults and the card types.
TEST_F(CSimTest, SimctlShowsStatesInWordsAndCardTypes)
{
    const std::wstring cardType = std::wstring(kCardTypes) + L"Sim Show Type";
    // Clears any leftover subkey so the card-type line reflects only this run.
    RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, cardType);
    const std::vector<BYTE> cert = ReadFileBytes(FixturePath(L"card1.der"));
    SimKey key;
    key.name = L"Auth";
    key.legacyKeySpec = AT_SIGNATURE;
    key.hasCertificate = true;
    key.certificate = cert;
    ASSERT_EQ(SimAddReader(L"Sim Empty"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Sim Held"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Sim Mute"), ERROR_SUCCESS);
    // The touch makes Sim Held show as held exclusively; Sim Mute gets a mute card with no keys.
    ASSERT_EQ(SimInsertCard(L"Sim Held", {0x3B, 0x8F, 0x80, 0x01}, false, {key}), ERROR_SUCCESS);
    ASSERT_EQ(SimTouchCard(L"Sim Held"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Sim Mute", {0x3B, 0x00}, true, {}), ERROR_SUCCESS);
    ASSERT_EQ(SimAddCardType(L"Sim Show Type", {0x3B, 0x8F, 0x80, 0x01}, {0xFF, 0xFF, 0xFF, 0x00}), ERROR_SUCCESS);
    ASSERT_EQ(SimDelayCall("SCardCancel", 50), ERROR_SUCCESS);
    ASSERT_EQ(SimFailCall("NCryptOpenKey", 2, static_cast<LONG>(0x80100069)), ERROR_SUCCESS);
    // The hold is set through simctl while the other faults come from the in-process API, and show
    // must list all of them together.
    ASSERT_EQ(RunSimctl(L"hold SCardListReadersW 3").dwExitCode, 0u);

    CRunResult result = RunSimctl(L"show");
    // The subkey is removed as soon as the report is captured, before any check runs.
    RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, cardType);
    EXPECT_EQ(result.dwExitCode, 0u);
    // Standard output is in text mode: lines end in CR LF.
    result.out.erase(std::remove(result.out.begin(), result.out.end(), '\r'), result.out.end());
    // Each line is searched as a substring, and the Sim Mute line is cut after its ATR. In the
    // state words the high word is the event count: Sim Held's 0x0001 is the single insertion, so
    // the touch added no event.
    const std::string lines[] = {
        "smart-card service: running; stops when the last reader leaves\n",
        "reader \"Sim Empty\": empty; event count 0; state word 0x00000010\n",
        "reader \"Sim Held\": card present, exclusive (held by another application); event count 1; state word "
        "0x000100A0; ATR 3B8F8001; 0 shared and 0 exclusive connections\n",
        "  key \"Auth\": legacy spec 2 (signature), certificate of " + std::to_string(cert.size()) + " bytes\n",
        "reader \"Sim Mute\": card present, mute; event count 1; state word 0x00010220; ATR 3B00;",
        "fault: every call of SCardCancel waits 50 ms first\n",
        "fault: call 2 from now of NCryptOpenKey fails with 0x80100069\n",
        "fault: call 3 from now of SCardListReadersW will be held until released\n",
        "provider calls that could have prompted the user (no NCRYPT_SILENT_FLAG): 0\n",
        "card type \"Sim Show Type\": ATR 3B8F8001, mask FFFFFF00, provider \"Microsoft Base Smart Card Crypto Provider\", "
        "minidriver \"tavRoMD.dll\"\n",
    };
    for (const std::string& line : lines)
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\nin:\n" << result.out;
}

TEST_F(CSimTest, SimctlBuildsTheWorldThatTheApiSees)
{
    const std::wstring certPath = FixturePath(L"card1.der");
    const std::vector<BYTE> cert1 = ReadFileBytes(certPath);
    const std::vector<BYTE> cert2 = ReadFileBytes(FixturePath(L"card2.der"));
    ASSERT_FALSE(cert1.empty());

    // The reader is added through simctl; PollState later sees it through WinSCard.
    ASSERT_EQ(RunSimctl(L"reader add \"Sim Reader 0\"").dwExitCode, 0u);
    // The certificate path holds a colon of its own: only the first two split the value.
    std::wstring insert = L"card insert \"Sim Reader 0\" \"3B 8F 80 01 80 31 80 65\" --key \"sig key:2:" + certPath +
                          L"\" --key enc:1";
    // A Unix absolute path reaches the same file through Z:.
    std::wstring bin = TestBinDir();
    // The Unix form is built only when the binaries live under Z:. The drive is stripped,
    // backslashes become slashes, and the cng key is added.
    if (bin.size() > 2 && (bin[0] == L'Z' || bin[0] == L'z') && bin[1] == L':')
    {
        std::wstring unixPath = bin.substr(2) + L"\\fixtures\\card2.der";
        std::replace(unixPath.begin(), unixPath.end(), L'\\', L'/');
        insert += L" --key cng:0:" + unixPath;
    }
    CRunResult result = RunSimctl(insert);
    ASSERT_EQ(result.dwExitCode, 0u) << result.err;

    // Event count in the high word: the insertion makes it 1.
    EXPECT_EQ(PollState(kReader), 0x10000u | SCARD_STATE_PRESENT);
    EXPECT_EQ(ReadCertificate(L"\\\\.\\Sim Reader 0\\sig key", AT_SIGNATURE), cert1);
    EXPECT_TRUE(ReadCertificate(L"\\\\.\\Sim Reader 0\\enc", AT_KEYEXCHANGE).empty());
    if (insert.find(L"cng:0:") != std::wstring::npos)
    {
        EXPECT_EQ(ReadCertificate(L"\\\\.\\Sim Reader 0\\cng", 0), cert2);
    }

    ASSERT_EQ(RunSimctl(L"card touch \"Sim Reader 0\"").dwExitCode, 0u);
    // The touch keeps the count at 1 and only adds the exclusive bit.
    EXPECT_EQ(PollState(kReader), 0x10000u | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE);
    ASSERT_EQ(RunSimctl(L"card insert \"Sim Reader 0\" 3B00 --mute").dwExitCode, 0u);
    // Replacing a card counts as two events, removal and insertion, so 1 becomes 3.
    EXPECT_EQ(PollState(kReader), 0x30000u | SCARD_STATE_PRESENT | SCARD_STATE_MUTE);
    // ATRs written with colons, as other smart-card tools print them.
    ASSERT_EQ(RunSimctl(L"card insert \"Sim Reader 0\" 3B:8F:80:01").dwExitCode, 0u);
    std::vector<BYTE> atr;
    // Another replacement takes the count from 3 to 5, and the colon form yields the four ATR
    // bytes.
    EXPECT_EQ(PollState(kReader, &atr), 0x50000u | SCARD_STATE_PRESENT);
    EXPECT_EQ(atr, Bytes({0x3B, 0x8F, 0x80, 0x01}));
    ASSERT_EQ(RunSimctl(L"card remove \"Sim Reader 0\"").dwExitCode, 0u);
    // Removal adds one event, giving 6.
    EXPECT_EQ(PollState(kReader), 0x60000u | SCARD_STATE_EMPTY);

    result = RunSimctl(L"show");
    EXPECT_EQ(result.dwExitCode, 0u);
    EXPECT_NE(result.out.find("\"Sim Reader 0\""), std::string::npos) << result.out;

    ASSERT_EQ(RunSimctl(L"reader add \"Sim Reader 1\"").dwExitCode, 0u);
    ASSERT_EQ(RunSimctl(L"reader remove \"Sim Reader 0\"").dwExitCode, 0u);
    // Sim Reader 1 keeps a reader present while Sim Reader 0 leaves, and the removed name then
    // polls as unknown and ignored.
    EXPECT_EQ(PollState(kReader), static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE));
}

TEST_F(CSimTest, SimctlServiceResetAndFaults)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    // A stopped service refuses new contexts with SCARD_E_NO_SERVICE, so hContext is never
    // established and needs no release.
    ASSERT_EQ(RunSimctl(L"service stop").dwExitCode, 0u);
    SCARDCONTEXT hContext = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
    ASSERT_EQ(RunSimctl(L"service start").dwExitCode, 0u);
    {
        CContext context;
        EXPECT_EQ(context.Result(), SCARD_S_SUCCESS);
    }

    // Call numbers count from the next call, so the context opened above is not counted. The first
    // context below is call 1 and succeeds; the second is call 2 and gets the injected code.
    ASSERT_EQ(RunSimctl(L"fail SCardEstablishContext 2 0x8010001D").dwExitCode, 0u);
    ASSERT_EQ(RunSimctl(L"delay SCardCancel 50").dwExitCode, 0u);
    CRunResult shown = RunSimctl(L"show");
    EXPECT_NE(shown.out.find("SCardEstablishContext"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("SCardCancel"), std::string::npos) << shown.out;
    {
        CContext first;
        CContext second;
        EXPECT_EQ(first.Result(), SCARD_S_SUCCESS);
        EXPECT_EQ(second.Result(), SCARD_E_NO_SERVICE);
    }

    // Reset removes every reader and every fault: listing finds no readers, and describe no longer
    // names SCardCancel.
    ASSERT_EQ(RunSimctl(L"reset").dwExitCode, 0u);
    DWORD cch = 0;
    EXPECT_EQ(SCardListReadersW(0, nullptr, nullptr, &cch), SCARD_E_NO_READERS_AVAILABLE);
    EXPECT_EQ(SimDescribe().find(L"SCardCancel"), std::wstring::npos);
}

TEST_F(CSimTest, SimctlWritesCardTypes)
{
    struct
    {
        const wchar_t* pszArgs;
        const wchar_t* pszName;
        std::vector<BYTE> atr;
        std::vector<BYTE> mask;
        const wchar_t* pszProvider;
        const wchar_t* pszMinidriver;
    } cases[] = {
        {L"cardtype add \"Sim Card A\" --atr 3B8F8001 --mask FFFFFF00", L"Sim Card A", {0x3B, 0x8F, 0x80, 0x01},
         {0xFF, 0xFF, 0xFF, 0x00}, L"Microsoft Base Smart Card Crypto Provider", L"tavRoMD.dll"},
        {L"cardtype add \"Sim Card B\" --mask FFFF --atr 3B02 --provider \"Other CSP\" --minidriver other.dll", L"Sim Card B",
         {0x3B, 0x02}, {0xFF, 0xFF}, L"Other CSP", L"other.dll"},
        {L"cardtype add \"Sim Card C\" --atr 3B:8F:80:01 --mask FF:FF:FF:00", L"Sim Card C", {0x3B, 0x8F, 0x80, 0x01},
         {0xFF, 0xFF, 0xFF, 0x00}, L"Microsoft Base Smart Card Crypto Provider", L"tavRoMD.dll"},
    };
    // Options may come in any order. Provider and minidriver take the defaults shown when absent,
    // and colon-separated bytes work for both ATR and mask.
    for (const auto& c : cases)
    {
        const std::wstring key = std::wstring(kCardTypes) + c.pszName;
        // Deleting first keeps a leftover key from supplying the values; the key is deleted again
        // after the checks.
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, key);
        CRunResult result = RunSimctl(c.pszArgs);
        ASSERT_EQ(result.dwExitCode, 0u) << result.err;
        DWORD dwType = 0;
        // ATR and mask must be stored as REG_BINARY holding exactly the given bytes.
        EXPECT_EQ(RegBytes(key, L"ATR", &dwType), c.atr);
        EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(RegBytes(key, L"ATRMask", &dwType), c.mask);
        EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(RegText(key, L"Crypto Provider"), c.pszProvider);
        // The minidriver name is read from the value named 80000001.
        EXPECT_EQ(RegText(key, L"80000001"), c.pszMinidriver);
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, key);
    }
}
