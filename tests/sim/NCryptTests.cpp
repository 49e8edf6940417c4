/*
 * Tests the smart-card key storage provider against simulated readers and cards. The cases cover
 * which provider names open, how keys are enumerated and opened by reader-scoped paths, the
 * two-call certificate property protocol, what pulling a card does to earlier handles, and which
 * calls count as ones that could prompt. Before each case, CNCryptTest adds one reader and opens
 * the provider, and most cases then insert the same three-key card through InsertThreeKeys.
 * CardPulledTest reuses that fixture and applies one world change per instance.
 */
#include "SimTestSupport.h"

#include "TestLib.h"

#include <functional>

namespace
{
const wchar_t kReader[] = L"Sim Reader 0";
const wchar_t kScope[] = L"\\\\.\\Sim Reader 0\\";

// An empty certificate marks the key as having none, so a key built without the third argument
// carries no certificate.
SimKey Key(const wchar_t* pszName, DWORD dwSpec, const std::vector<BYTE>& certificate = {})
{
    SimKey key;
    key.name = pszName;
    key.legacyKeySpec = dwSpec;
    key.hasCertificate = !certificate.empty();
    key.certificate = certificate;
    return key;
}

class CNCryptTest : public CSimTest
{
protected:
    // Both fixture certificates must be non-empty because later cases compare property sizes and
    // bytes against them. The provider is opened here with flags 0, and the prompt counter does
    // not count this open.
    void SetUp() override
    {
        CSimTest::SetUp();
        m_cert1 = ReadFileBytes(FixturePath(L"card1.der"));
        m_cert2 = ReadFileBytes(FixturePath(L"card2.der"));
        ASSERT_FALSE(m_cert1.empty());
        ASSERT_FALSE(m_cert2.empty());
        ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
        ASSERT_EQ(NCryptOpenStorageProvider(m_provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), ERROR_SUCCESS);
    }

    void InsertThreeKeys()
    {
        // Keys go in as sign, cng only, bare, and enumeration returns them in that order. The
        // false argument is the mute flag, as the mute reader's insertion with true shows.
        ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false,
                                {Key(L"sign", AT_SIGNATURE, m_cert1), Key(L"cng only", 0, m_cert2), Key(L"bare", AT_KEYEXCHANGE)}),
                  ERROR_SUCCESS);
    }

    SECURITY_STATUS OpenKey(const std::wstring& path, DWORD dwSpec, CNCryptObject* pKey)
    {
        // Always passes NCRYPT_SILENT_FLAG, so opens through this helper never count as calls that
        // could prompt.
        return NCryptOpenKey(m_provider.Get(), pKey->Put(), path.c_str(), dwSpec, NCRYPT_SILENT_FLAG);
    }

    std::vector<BYTE> m_cert1;
    std::vector<BYTE> m_cert2;
    CNCryptObject m_provider;
};
}  // namespace

// Only the exact provider name opens. Another provider's name, null, and a lower-case copy with a
// trailing space all get NTE_BAD_PROVIDER.
TEST(NCryptProvider, OnlyTheSmartCardProviderOpens)
{
    struct
    {
        const wchar_t* pszName;
        SECURITY_STATUS expected;
    } cases[] = {
        {MS_SMART_CARD_KEY_STORAGE_PROVIDER, ERROR_SUCCESS},
        {MS_KEY_STORAGE_PROVIDER, NTE_BAD_PROVIDER},
        {nullptr, NTE_BAD_PROVIDER},
        {L"microsoft smart card key storage provider ", NTE_BAD_PROVIDER},
    };
    for (const auto& c : cases)
    {
        NCRYPT_PROV_HANDLE hProvider = 0;
        EXPECT_EQ(NCryptOpenStorageProvider(&hProvider, c.pszName, 0), c.expected) << (c.pszName ? WideToUtf8(c.pszName) : "null");
        if (c.expected == ERROR_SUCCESS)
        {
            // A provider handle can be freed once only: freeing the same value again returns
            // NTE_INVALID_HANDLE.
            EXPECT_EQ(NCryptFreeObject(hProvider), ERROR_SUCCESS);
            EXPECT_EQ(NCryptFreeObject(hProvider), NTE_INVALID_HANDLE);
        }
    }
}

TEST_F(CNCryptTest, EnumeratesKeysOneAtATime)
{
    InsertThreeKeys();
    struct
    {
        const wchar_t* pszName;
        DWORD dwSpec;
    } expected[] = {{L"sign", AT_SIGNATURE}, {L"cng only", 0}, {L"bare", AT_KEYEXCHANGE}};

    // One enumeration state is carried through every call. It starts null, is set by the first
    // call and is passed back unchanged after that.
    PVOID pState = nullptr;
    for (const auto& key : expected)
    {
        NCryptKeyName* pKeyName = nullptr;
        ASSERT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
        ASSERT_NE(pState, nullptr);
        EXPECT_STREQ(pKeyName->pszName, key.pszName);
        EXPECT_STREQ(pKeyName->pszAlgid, L"RSA");
        EXPECT_EQ(pKeyName->dwLegacyKeySpec, key.dwSpec);
        EXPECT_EQ(pKeyName->dwFlags, 0u);
        // Each key name comes in its own buffer and is freed at each step, while the state lives
        // until the end.
        EXPECT_EQ(NCryptFreeBuffer(pKeyName), ERROR_SUCCESS);
    }
    NCryptKeyName* pKeyName = nullptr;
    // After the three keys, further calls keep returning NTE_NO_MORE_ITEMS instead of starting
    // over, and the state still has to be freed.
    EXPECT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), NTE_NO_MORE_ITEMS);
    EXPECT_EQ(NCryptFreeBuffer(pState), ERROR_SUCCESS);
}

TEST_F(CNCryptTest, CardWithoutKeysHasNoItems)
{
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    PVOID pState = nullptr;
    NCryptKeyName* pKeyName = nullptr;
    // With no keys the first call already ends. The state may or may not have been allocated, so
    // it is freed only if set.
    EXPECT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, 0), NTE_NO_MORE_ITEMS);
    if (pState)
        NCryptFreeBuffer(pState);
}

// Scopes and key paths that cannot be served, and what each gives.
TEST_F(CNCryptTest, BadScopesAndKeyPaths)
{
    // Mute Reader holds an unresponsive card and Empty Reader holds none, so each reader condition
    // surfaces as its own SCard code for both enumeration and opening.
    const std::wstring kMuteReader = L"Mute Reader";
    const std::wstring kEmptyReader = L"Empty Reader";
    ASSERT_EQ(SimAddReader(kMuteReader), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kEmptyReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(kMuteReader, TestAtr(), true, {Key(L"sign", AT_SIGNATURE, m_cert1)}), ERROR_SUCCESS);
    InsertThreeKeys();

    struct
    {
        const wchar_t* pszScope;
        SECURITY_STATUS expected;
    } scopes[] = {
        {L"\\\\.\\No Such Reader\\", SCARD_E_UNKNOWN_READER},
        {L"\\\\.\\Empty Reader\\", SCARD_E_NO_SMARTCARD},
        {L"\\\\.\\Mute Reader\\", SCARD_W_UNRESPONSIVE_CARD},
        {L"\\\\.\\sim reader 0\\", SCARD_E_UNKNOWN_READER},
        {L"\\\\.\\Sim Reader 0", ERROR_SUCCESS},
    };
    // Reader names match case-sensitively, so the lower-case name is unknown. The trailing
    // backslash of a scope is optional: the last entry succeeds without it.
    for (const auto& c : scopes)
    {
        PVOID pState = nullptr;
        NCryptKeyName* pKeyName = nullptr;
        EXPECT_EQ(NCryptEnumKeys(m_provider.Get(), c.pszScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), c.expected)
            << WideToUtf8(c.pszScope);
        if (pKeyName)
            NCryptFreeBuffer(pKeyName);
        if (pState)
            NCryptFreeBuffer(pState);
    }

    struct
    {
        const wchar_t* pszPath;
        DWORD dwSpec;
        SECURITY_STATUS expected;
    } paths[] = {
        {L"\\\\.\\Sim Reader 0\\sign", AT_SIGNATURE, ERROR_SUCCESS},
        {L"\\\\.\\Sim Reader 0\\sign", 0, ERROR_SUCCESS},
        {L"\\\\.\\Sim Reader 0\\cng only", 0, ERROR_SUCCESS},
        {L"\\\\.\\Sim Reader 0\\sign", AT_KEYEXCHANGE, NTE_BAD_KEYSET},
        {L"\\\\.\\Sim Reader 0\\nope", 0, NTE_BAD_KEYSET},
        {L"\\\\.\\Sim Reader 0\\", 0, NTE_BAD_KEYSET},
        {L"sign", AT_SIGNATURE, NTE_BAD_KEYSET},
        {L"\\\\.\\No Such Reader\\sign", AT_SIGNATURE, SCARD_E_UNKNOWN_READER},
        {L"\\\\.\\Empty Reader\\sign", AT_SIGNATURE, SCARD_E_NO_SMARTCARD},
        {L"\\\\.\\Mute Reader\\sign", AT_SIGNATURE, SCARD_W_UNRESPONSIVE_CARD},
    };
    // A key spec of 0 opens a key whatever its legacy spec, while a non-zero spec must match. A
    // path with no key name, or a bare key name without the reader prefix, finds no keyset.
    for (const auto& c : paths)
    {
        CNCryptObject key;
        EXPECT_EQ(OpenKey(c.pszPath, c.dwSpec, &key), c.expected) << WideToUtf8(c.pszPath) << " spec " << c.dwSpec;
    }
}

TEST_F(CNCryptTest, CertificatePropertyBufferProtocol)
{
    InsertThreeKeys();
    CNCryptObject key;
    ASSERT_EQ(OpenKey(L"\\\\.\\Sim Reader 0\\sign", AT_SIGNATURE, &key), ERROR_SUCCESS);

    DWORD cb = 0;
    // With a null buffer the call only reports the size, here the byte count of card1.der.
    ASSERT_EQ(NCryptGetProperty(key.Get(), NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    EXPECT_EQ(cb, m_cert1.size());

    // The buffer is 16 bytes larger than needed, so the later read also shows that cbRead reports
    // the real length rather than the buffer size.
    std::vector<BYTE> buffer(cb + 16);
    DWORD cbShort = 0;
    // One byte short fails with NTE_BUFFER_TOO_SMALL but still reports the full size through
    // cbShort.
    EXPECT_EQ(NCryptGetProperty(key.Get(), NCRYPT_CERTIFICATE_PROPERTY, buffer.data(), cb - 1, &cbShort, NCRYPT_SILENT_FLAG),
              NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(cbShort, m_cert1.size());

    DWORD cbRead = 0;
    ASSERT_EQ(NCryptGetProperty(key.Get(), NCRYPT_CERTIFICATE_PROPERTY, buffer.data(), static_cast<DWORD>(buffer.size()),
                                &cbRead, NCRYPT_SILENT_FLAG),
              ERROR_SUCCESS);
    buffer.resize(cbRead);
    EXPECT_EQ(buffer, m_cert1);

    CNCryptObject other;
    ASSERT_EQ(OpenKey(L"\\\\.\\Sim Reader 0\\cng only", 0, &other), ERROR_SUCCESS);
    cb = 0;
    // The cng only key, opened with spec 0 and flags 0, reports the size of card2's certificate.
    ASSERT_EQ(NCryptGetProperty(other.Get(), NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, 0), ERROR_SUCCESS);
    EXPECT_EQ(cb, m_cert2.size());

    CNCryptObject bare;
    ASSERT_EQ(OpenKey(L"\\\\.\\Sim Reader 0\\bare", AT_KEYEXCHANGE, &bare), ERROR_SUCCESS);
    // A key inserted without a certificate answers NTE_NOT_FOUND. A handle value that no open
    // returned answers NTE_INVALID_HANDLE.
    EXPECT_EQ(NCryptGetProperty(bare.Get(), NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, NCRYPT_SILENT_FLAG), NTE_NOT_FOUND);
    EXPECT_EQ(NCryptGetProperty(0x1234, NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, NCRYPT_SILENT_FLAG), NTE_INVALID_HANDLE);
}

// Handles and enumerations belong to the insertion they began with.
struct PulledCase
{
    // The instantiation's name generator turns this into the suffix of each test name.
    const char* name;
    // Changes the world between opening the handles and using them again.
    std::function<void()> pull;
};

class CardPulledTest : public CNCryptTest, public ::testing::WithParamInterface<PulledCase>
{
};

TEST_P(CardPulledTest, FollowingCallsFail)
{
    InsertThreeKeys();
    PVOID pState = nullptr;
    NCryptKeyName* pKeyName = nullptr;
    // An enumeration is started and a key opened while the first card is in, and both are kept
    // across the pull.
    ASSERT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    NCryptFreeBuffer(pKeyName);
    CNCryptObject key;
    ASSERT_EQ(OpenKey(L"\\\\.\\Sim Reader 0\\sign", AT_SIGNATURE, &key), ERROR_SUCCESS);

    GetParam().pull();

    pKeyName = nullptr;
    // After every pull, even those that leave an identical card or reader in place, the old state
    // and key handle give SCARD_W_REMOVED_CARD and no key name comes back.
    EXPECT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(pKeyName, nullptr);
    DWORD cb = 0;
    EXPECT_EQ(NCryptGetProperty(key.Get(), NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, NCRYPT_SILENT_FLAG),
              SCARD_W_REMOVED_CARD);
    // The enumeration state can still be freed after its card is gone.
    EXPECT_EQ(NCryptFreeBuffer(pState), ERROR_SUCCESS);
}

// Each value runs the whole test with its own pull; the last argument names the instances after
// PulledCase::name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CardPulledTest,
    ::testing::Values(PulledCase{"Removed", [] { SimRemoveCard(kReader); }},
                      PulledCase{"ReplacedBySameCard", [] {
                                     // Same reader, ATR and key name with only a different
                                     // certificate, and it still invalidates the earlier handles.
                                     SimInsertCard(kReader, TestAtr(), false, {Key(L"sign", AT_SIGNATURE, {0x30, 0x00})});
                                 }},
                      PulledCase{"ReaderUnplugged", [] { SimAddReader(L"Sim Reader 1"); SimRemoveReader(kReader); }},
                      PulledCase{"ReaderReplugged", [] {
                                     // The reader leaves and comes back under the same name with a
                                     // fresh card, and handles from before must still fail.
                                     SimRemoveReader(kReader);
                                     SimAddReader(kReader);
                                     SimInsertCard(kReader, TestAtr(), false, {Key(L"sign", AT_SIGNATURE, {0x30, 0x00})});
                                 }}),
    [](const ::testing::TestParamInfo<PulledCase>& info) { return std::string(info.param.name); });

// A real smart-card provider may prompt at any call that reaches a card unless the silent flag forbids
// it: each such call is counted, and a card that needs its PIN answers silently with NTE_SILENT_CONTEXT.
TEST_F(CNCryptTest, CallsThatCouldPromptAreCountedAndAPinCardStaysSilent)
{
    InsertThreeKeys();
    // Opens the sign key and queries its certificate size with the same flags, stopping at the
    // first failure, so one call of this lambda adds at most two counted calls.
    auto readCertificate = [&](DWORD dwFlags, DWORD* pcb) {
        CNCryptObject key;
        SECURITY_STATUS status =
            NCryptOpenKey(m_provider.Get(), key.Put(), L"\\\\.\\Sim Reader 0\\sign", AT_SIGNATURE, dwFlags);
        if (status != ERROR_SUCCESS)
            return status;
        return NCryptGetProperty(key.Get(), L"SmartCardKeyCertificate", nullptr, 0, pcb, dwFlags);
    };
    DWORD cb = 0;
    PVOID pState = nullptr;
    NCryptKeyName* pKeyName = nullptr;
    // Everything here is silent, so enumeration, open and read add nothing to the count.
    ASSERT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    NCryptFreeBuffer(pKeyName);
    NCryptFreeBuffer(pState);
    ASSERT_EQ(readCertificate(NCRYPT_SILENT_FLAG, &cb), ERROR_SUCCESS);
    EXPECT_EQ(SimCallsThatCouldPrompt(), 0u);  // the provider's own opening (flags 0) is not one

    pState = nullptr;
    ASSERT_EQ(NCryptEnumKeys(m_provider.Get(), kScope, &pKeyName, &pState, 0), ERROR_SUCCESS);
    NCryptFreeBuffer(pKeyName);
    NCryptFreeBuffer(pState);
    // Enumeration without the silent flag counts as one call.
    EXPECT_EQ(SimCallsThatCouldPrompt(), 1u);
    ASSERT_EQ(readCertificate(0, &cb), ERROR_SUCCESS);
    EXPECT_EQ(SimCallsThatCouldPrompt(), 3u);  // the open and the property read

    // From here on, the card needs its PIN.
    ASSERT_EQ(SimSetCardNeedsPin(kReader, true), ERROR_SUCCESS);
    // With the silent flag the provider answers NTE_SILENT_CONTEXT and the count stays at 3.
    EXPECT_EQ(readCertificate(NCRYPT_SILENT_FLAG, &cb), NTE_SILENT_CONTEXT);
    EXPECT_EQ(SimCallsThatCouldPrompt(), 3u);
    // Without the flag the simulated user cancels, and the count rises by two, from 3 to 5.
    EXPECT_EQ(readCertificate(0, &cb), SCARD_W_CANCELLED_BY_USER);
    EXPECT_EQ(SimCallsThatCouldPrompt(), 5u);
    // The describe text reports the same count of 5.
    EXPECT_NE(SimDescribe().find(L"(no NCRYPT_SILENT_FLAG): 5\n"), std::wstring::npos) << WideToUtf8(SimDescribe());
    // Reset brings the count back to zero.
    EXPECT_EQ(SimReset(), ERROR_SUCCESS);
    EXPECT_EQ(SimCallsThatCouldPrompt(), 0u);
}
