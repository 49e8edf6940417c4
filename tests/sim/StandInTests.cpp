/*
 * Checks that the test process has loaded the simulated winscard.dll and ncrypt.dll, then takes
 * one reader, card and key through both the smart-card API and the smart-card key storage provider
 * of NCrypt.
 */
#include "SimTestSupport.h"

// Wine's own winscard.dll would load silently without the override; only ours has the markers.
TEST(StandIns, OurDllsAreLoaded)
{
    HMODULE hWinSCard = GetModuleHandleW(L"winscard.dll");
    HMODULE hNCrypt = GetModuleHandleW(L"ncrypt.dll");
    ASSERT_NE(hWinSCard, nullptr);
    ASSERT_NE(hNCrypt, nullptr);
    // Only the simulated DLLs export these marker names, so a null address means another DLL of
    // that name was loaded.
    EXPECT_NE(GetProcAddress(hWinSCard, "SimWinSCardMarker"), nullptr);
    EXPECT_NE(GetProcAddress(hNCrypt, "SimNCryptMarker"), nullptr);
}

TEST_F(CSimTest, SmokeReaderCardAndKey)
{
    const std::vector<BYTE> cert = {0x30, 0x03, 0x02, 0x01, 0x05};
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    SimKey key;
    key.name = L"key1";
    key.legacyKeySpec = AT_SIGNATURE;
    key.hasCertificate = true;
    key.certificate = cert;
    ASSERT_EQ(SimInsertCard(L"Reader A", TestAtr(), false, {key}), ERROR_SUCCESS);

    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    SCARD_READERSTATEW state = ReaderState(L"Reader A", SCARD_STATE_UNAWARE);
    ASSERT_EQ(SCardGetStatusChangeW(context.Get(), 0, &state, 1), SCARD_S_SUCCESS);
    // An unaware caller is told CHANGED, and 0x10000 is an event count of one in the upper 16
    // bits.
    EXPECT_EQ(state.dwEventState, 0x10000u | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    EXPECT_EQ(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr), TestAtr());

    CNCryptObject provider;
    ASSERT_EQ(NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), ERROR_SUCCESS);
    CNCryptObject hKey;
    // The key is named by reader and key name, and AT_SIGNATURE matches the legacyKeySpec given to
    // the card.
    ASSERT_EQ(NCryptOpenKey(provider.Get(), hKey.Put(), L"\\\\.\\Reader A\\key1", AT_SIGNATURE, NCRYPT_SILENT_FLAG),
              ERROR_SUCCESS);
    BYTE buffer[64];
    DWORD cb = 0;
    ASSERT_EQ(NCryptGetProperty(hKey.Get(), L"SmartCardKeyCertificate", buffer, sizeof(buffer), &cb, NCRYPT_SILENT_FLAG),
              ERROR_SUCCESS);
    EXPECT_EQ(std::vector<BYTE>(buffer, buffer + cb), cert);
}
