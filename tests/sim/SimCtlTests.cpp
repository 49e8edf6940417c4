#include "SimTestSupport.h"

#include "TestLib.h"

#include <algorithm>

namespace
{
const wchar_t kReader[] = L"Sim Reader 0";
const wchar_t kCardTypes[] = L"SOFTWARE\\Microsoft\\Cryptography\\Calais\\SmartCards\\";

DWORD PollState(const wchar_t* pszReader)
{
    CContext context;
    SCARD_READERSTATEW state = ReaderState(pszReader, SCARD_STATE_UNAWARE);
    SCardGetStatusChangeW(context.Get(), 0, &state, 1);
    return state.dwEventState & ~SCARD_STATE_CHANGED;
}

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

std::wstring RegText(const std::wstring& subKey, const wchar_t* pszValue)
{
    DWORD dwType = 0;
    std::vector<BYTE> data = RegBytes(subKey, pszValue, &dwType);
    if (dwType != REG_SZ || data.size() < sizeof(wchar_t))
        return L"<missing>";
    return std::wstring(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t) - 1);
}
}  // namespace

// Bad input: non-zero exit, one line on stderr, and the world untouched.
TEST_F(CSimTest, SimctlRejectsBadInput)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    const wchar_t* cases[] = {
        L"",
        L"frobnicate",
        L"service pause",
        L"reader add",
        L"reader add \"Sim Reader 0\"",
        L"reader remove \"No Such Reader\"",
        L"card insert \"No Such Reader\" 3B00",
        L"card insert \"Sim Reader 0\" 3G00",
        L"card insert \"Sim Reader 0\" 3B0",
        L"card insert \"Sim Reader 0\" 3B00 --key nospec",
        L"card insert \"Sim Reader 0\" 3B00 --key k:x",
        L"card insert \"Sim Reader 0\" 3B00 --key k:7",
        L"card insert \"Sim Reader 0\" 3B00 --key k:2:Z:\\no\\such\\file.der",
        L"card insert \"Sim Reader 0\" 3B00 --key k:1 --key k:2",
        L"card insert \"Sim Reader 0\" 3B00 --bogus",
        L"card remove \"Sim Reader 0\"",
        L"card touch \"Sim Reader 0\"",
        L"cardtype add T --atr 3B00",
        L"cardtype add T --atr 3B00 --mask FF",
        L"fail SCardTransmit 1 80100069",
        L"fail SCardConnectW 0 80100069",
        L"fail SCardConnectW 1 nothex",
        L"fail SCardConnectW 1",
        L"delay SCardConnectW soon",
    };
    for (const wchar_t* pszArgs : cases)
    {
        CRunResult result = RunSimctl(pszArgs);
        const std::string args = WideToUtf8(pszArgs);
        EXPECT_NE(result.dwExitCode, 0u) << args;
        EXPECT_NE(result.dwExitCode, 0xFFFFFFFFu) << args;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << args << ": " << result.err;
        EXPECT_TRUE(result.out.empty()) << args;
    }
    EXPECT_EQ(PollState(kReader), static_cast<DWORD>(SCARD_STATE_EMPTY));
    EXPECT_EQ(SimDescribe().find(L"fail"), std::wstring::npos);
}

TEST_F(CSimTest, SimctlBuildsTheWorldThatTheApiSees)
{
    const std::wstring certPath = FixturePath(L"card1.der");
    const std::vector<BYTE> cert1 = ReadFileBytes(certPath);
    const std::vector<BYTE> cert2 = ReadFileBytes(FixturePath(L"card2.der"));
    ASSERT_FALSE(cert1.empty());

    ASSERT_EQ(RunSimctl(L"reader add \"Sim Reader 0\"").dwExitCode, 0u);
    // The certificate path holds a colon of its own: only the first two split the value.
    std::wstring insert = L"card insert \"Sim Reader 0\" \"3B 8F 80 01 80 31 80 65\" --key \"sig key:2:" + certPath +
                          L"\" --key enc:1";
    // A Unix absolute path reaches the same file through Z:.
    std::wstring bin = TestBinDir();
    if (bin.size() > 2 && (bin[0] == L'Z' || bin[0] == L'z') && bin[1] == L':')
    {
        std::wstring unixPath = bin.substr(2) + L"\\fixtures\\card2.der";
        std::replace(unixPath.begin(), unixPath.end(), L'\\', L'/');
        insert += L" --key cng:0:" + unixPath;
    }
    CRunResult result = RunSimctl(insert);
    ASSERT_EQ(result.dwExitCode, 0u) << result.err;

    EXPECT_EQ(PollState(kReader), 0x10000u | SCARD_STATE_PRESENT);
    EXPECT_EQ(ReadCertificate(L"\\\\.\\Sim Reader 0\\sig key", AT_SIGNATURE), cert1);
    EXPECT_TRUE(ReadCertificate(L"\\\\.\\Sim Reader 0\\enc", AT_KEYEXCHANGE).empty());
    if (insert.find(L"cng:0:") != std::wstring::npos)
    {
        EXPECT_EQ(ReadCertificate(L"\\\\.\\Sim Reader 0\\cng", 0), cert2);
    }

    ASSERT_EQ(RunSimctl(L"card touch \"Sim Reader 0\"").dwExitCode, 0u);
    EXPECT_EQ(PollState(kReader), 0x10000u | SCARD_STATE_PRESENT | SCARD_STATE_INUSE | SCARD_STATE_EXCLUSIVE);
    ASSERT_EQ(RunSimctl(L"card insert \"Sim Reader 0\" 3B00 --mute").dwExitCode, 0u);
    EXPECT_EQ(PollState(kReader), 0x30000u | SCARD_STATE_PRESENT | SCARD_STATE_MUTE);
    ASSERT_EQ(RunSimctl(L"card remove \"Sim Reader 0\"").dwExitCode, 0u);
    EXPECT_EQ(PollState(kReader), 0x40000u | SCARD_STATE_EMPTY);

    result = RunSimctl(L"show");
    EXPECT_EQ(result.dwExitCode, 0u);
    EXPECT_NE(result.out.find("\"Sim Reader 0\""), std::string::npos) << result.out;

    ASSERT_EQ(RunSimctl(L"reader remove \"Sim Reader 0\"").dwExitCode, 0u);
    EXPECT_EQ(PollState(kReader), static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE));
}

TEST_F(CSimTest, SimctlServiceResetAndFaults)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(RunSimctl(L"service stop").dwExitCode, 0u);
    SCARDCONTEXT hContext = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
    ASSERT_EQ(RunSimctl(L"service start").dwExitCode, 0u);
    {
        CContext context;
        EXPECT_EQ(context.Result(), SCARD_S_SUCCESS);
    }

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
    };
    for (const auto& c : cases)
    {
        const std::wstring key = std::wstring(kCardTypes) + c.pszName;
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, key);
        CRunResult result = RunSimctl(c.pszArgs);
        ASSERT_EQ(result.dwExitCode, 0u) << result.err;
        DWORD dwType = 0;
        EXPECT_EQ(RegBytes(key, L"ATR", &dwType), c.atr);
        EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(RegBytes(key, L"ATRMask", &dwType), c.mask);
        EXPECT_EQ(dwType, static_cast<DWORD>(REG_BINARY));
        EXPECT_EQ(RegText(key, L"Crypto Provider"), c.pszProvider);
        EXPECT_EQ(RegText(key, L"80000001"), c.pszMinidriver);
        RegDeleteTreeIfAny(HKEY_LOCAL_MACHINE, key);
    }
}
