/*
 * Checks the simulator's fault controls from a client's side. SimFailCall makes a chosen call
 * number of one named function return a given code once, SimDelayCall holds every call of a
 * function for a set time, and the simulated world refuses requests beyond its fixed room.
 * CFaultTest builds a reader with a card holding one signing key and then runs each FaultCase's
 * call six times after arming two failures. The other tests build their own world on CSimTest.
 */
#include "SimTestSupport.h"

#include "TestLib.h"

#include <functional>

namespace
{
// Must match the reader named in the key path used by OpenKey and by the delayed-call test.
const wchar_t kReader[] = L"Sim Reader 0";

// A call that succeeds in the world of the fixture below.
struct FaultCase
{
    const char* function;
    std::function<LONG()> call;
};

// Releases only on success, so a failed establish leaves no context behind; only the establish
// result is returned.
LONG EstablishAndRelease()
{
    SCARDCONTEXT hContext = 0;
    LONG lResult = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext);
    if (lResult == SCARD_S_SUCCESS)
        SCardReleaseContext(hContext);
    return lResult;
}

LONG PollReader()
{
    CContext context;
    SCARD_READERSTATEW state = ReaderState(kReader, SCARD_STATE_UNAWARE);
    // Timeout 0 with an unaware state returns the reader's current state at once instead of
    // waiting for a change.
    return SCardGetStatusChangeW(context.Get(), 0, &state, 1);
}

LONG OpenKey()
{
    CNCryptObject provider;
    CNCryptObject key;
    // Only NCryptOpenKey's code is returned; the silent flag keeps it from asking for input.
    NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0);
    return NCryptOpenKey(provider.Get(), key.Put(), L"\\\\.\\Sim Reader 0\\sign", AT_SIGNATURE, NCRYPT_SILENT_FLAG);
}

LONG ListReaders()
{
    DWORD cch = 0;
    return SCardListReadersA(0, nullptr, nullptr, &cch);
}

class CFaultTest : public CSimTest, public ::testing::WithParamInterface<FaultCase>
{
protected:
    void SetUp() override
    {
        CSimTest::SetUp();
        SimKey key;
        key.name = L"sign";
        key.legacyKeySpec = AT_SIGNATURE;
        ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
        ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {key}), ERROR_SUCCESS);
    }
};
}  // namespace

// Two failures armed at once on one function: calls 2 and 4 from now fail with their codes, once each.
TEST_P(CFaultTest, NthCallFailsOnce)
{
    const FaultCase& c = GetParam();
    ASSERT_EQ(SimFailCall(c.function, 2, static_cast<LONG>(0x80100069)), ERROR_SUCCESS);
    ASSERT_EQ(SimFailCall(c.function, 4, static_cast<LONG>(0x8010002F)), ERROR_SUCCESS);
    // With failures at 2 and 4, call 1 succeeds, call 2 returns the first code, call 3 succeeds
    // and call 4 returns the second code. Calls 5 and 6 then succeed, which shows each armed
    // failure fires only once.
    const LONG expected[] = {0, static_cast<LONG>(0x80100069), 0, static_cast<LONG>(0x8010002F), 0, 0};
    for (size_t i = 0; i < ARRAYSIZE(expected); i++)
        EXPECT_EQ(c.call(), expected[i]) << c.function << " call " << i + 1;
}

INSTANTIATE_TEST_SUITE_P(Cases, CFaultTest,
                         ::testing::Values(FaultCase{"SCardEstablishContext", EstablishAndRelease},
                                           FaultCase{"SCardGetStatusChangeW", PollReader},
                                           FaultCase{"SCardListReadersA", ListReaders},
                                           FaultCase{"NCryptOpenKey", OpenKey}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.function); });

TEST_F(CSimTest, FailuresOfOneFunctionLeaveOthersAlone)
{
    ASSERT_EQ(SimFailCall("SCardReleaseContext", 1, static_cast<LONG>(0x80100003)), ERROR_SUCCESS);
    SCARDCONTEXT hContext = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(hContext), SCARD_S_SUCCESS);
    // The second release succeeding shows that the failed first one left the context open.
    EXPECT_EQ(SCardReleaseContext(hContext), static_cast<LONG>(0x80100003));
    EXPECT_EQ(SCardReleaseContext(hContext), SCARD_S_SUCCESS);
}

TEST_F(CSimTest, BadFaultRequestsAreRefused)
{
    // Each request here must be refused: a function the fault table does not take, a name in the
    // wrong case, call number 0, result code 0, and a delay on an unknown function.
    EXPECT_NE(SimFailCall("SCardTransmit", 1, 1), ERROR_SUCCESS);
    EXPECT_NE(SimFailCall("scardcancel", 1, 1), ERROR_SUCCESS);
    EXPECT_NE(SimFailCall("SCardCancel", 0, 1), ERROR_SUCCESS);
    EXPECT_NE(SimFailCall("SCardCancel", 1, 0), ERROR_SUCCESS);
    EXPECT_NE(SimDelayCall("NCryptFoo", 10), ERROR_SUCCESS);
    EXPECT_FALSE(SimLastError().empty());
}

TEST_F(CSimTest, DelayHoldsEveryCallUntilEnded)
{
    auto timeCall = [] {
        const ULONGLONG ullStart = GetTickCount64();
        CContext context;
        EXPECT_EQ(SCardIsValidContext(context.Get()), SCARD_S_SUCCESS);
        return GetTickCount64() - ullStart;
    };
    ASSERT_EQ(SimDelayCall("SCardIsValidContext", 300), ERROR_SUCCESS);
    // The 250 ms bound sits below the 300 ms delay to leave room for tick-count granularity; both
    // timed calls are held, and a delay of 0 ends the hold.
    EXPECT_GE(timeCall(), 250u);
    EXPECT_GE(timeCall(), 250u);
    ASSERT_EQ(SimDelayCall("SCardIsValidContext", 0), ERROR_SUCCESS);
    EXPECT_LT(timeCall(), 250u);
}

// A delayed call is held in flight while the card is pulled; it then sees the pull.
TEST_F(CSimTest, DelayedCallSeesCardPulledMeanwhile)
{
    SimKey key;
    key.name = L"sign";
    key.legacyKeySpec = AT_SIGNATURE;
    key.hasCertificate = true;
    key.certificate = {0x30, 0x00};
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {key}), ERROR_SUCCESS);
    CNCryptObject provider;
    CNCryptObject hKey;
    ASSERT_EQ(NCryptOpenStorageProvider(provider.Put(), MS_SMART_CARD_KEY_STORAGE_PROVIDER, 0), ERROR_SUCCESS);
    ASSERT_EQ(NCryptOpenKey(provider.Get(), hKey.Put(), L"\\\\.\\Sim Reader 0\\sign", AT_SIGNATURE, 0), ERROR_SUCCESS);
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 500), ERROR_SUCCESS);

    // The thread waits until a NCryptGetProperty call is counted as held, so the card is pulled
    // during the delay and not before the call starts; on timeout it pulls nothing.
    HANDLE hThread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
        // Pulls the card once the property read is held in its delay.
        if (!WaitFor([] { return SimDelayedCalls("NCryptGetProperty") > 0; }, TestTimeouts::kShortMs))
            return ERROR_TIMEOUT;
        return SimRemoveCard(kReader);
    }, nullptr, 0, nullptr);
    ASSERT_NE(hThread, nullptr);
    DWORD cb = 0;
    // A null buffer asks for the size only; the call must report the card that was removed while
    // it was held.
    EXPECT_EQ(NCryptGetProperty(hKey.Get(), NCRYPT_CERTIFICATE_PROPERTY, nullptr, 0, &cb, NCRYPT_SILENT_FLAG),
              SCARD_W_REMOVED_CARD);
    WaitForSingleObject(hThread, INFINITE);
    CloseHandle(hThread);
}

TEST_F(CSimTest, WakeLatencyAcrossProcesses)
{
    // The bench resets the world itself and prints its figures; the bound is one only a fault would break.
    CRunResult result = RunCaptured(L"sim_wake_bench.exe", L"--rounds 100 --limit-ms 100", TestTimeouts::kSoakMs);
    printf("%s%s", result.out.c_str(), result.err.c_str());
    EXPECT_EQ(result.dwExitCode, 0u);
}

// The world has fixed room; running out of it is an error with a reason, never a cut-off entry.
TEST_F(CSimTest, LimitsAreReportedCleanly)
{
    // Sixteen readers fill the world; a seventeenth reader and a duplicate name are both refused.
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(SimAddReader(L"Reader " + std::to_wstring(i)), ERROR_SUCCESS);
    EXPECT_NE(SimAddReader(L"Reader 16"), ERROR_SUCCESS);
    EXPECT_FALSE(SimLastError().empty());
    EXPECT_NE(SimAddReader(L"Reader 0"), ERROR_SUCCESS);
    ASSERT_EQ(SimRemoveReader(L"Reader 15"), ERROR_SUCCESS);
    // After one slot is freed, a 256-character name is refused and a 255-character one takes the
    // slot.
    EXPECT_NE(SimAddReader(std::wstring(256, L'r')), ERROR_SUCCESS);
    EXPECT_EQ(SimAddReader(std::wstring(255, L'r')), ERROR_SUCCESS);

    std::vector<SimKey> keys(65);
    for (size_t i = 0; i < keys.size(); i++)
        keys[i].name = L"key" + std::to_wstring(i);
    // A card may hold at most 64 keys and a certificate of at most 8192 bytes; one key or one byte
    // over is refused.
    EXPECT_NE(SimInsertCard(L"Reader 0", TestAtr(), false, keys), ERROR_SUCCESS);
    keys.resize(64);
    EXPECT_EQ(SimInsertCard(L"Reader 0", TestAtr(), false, keys), ERROR_SUCCESS);

    SimKey big;
    big.name = L"big";
    big.hasCertificate = true;
    big.certificate.assign(8193, 0x30);
    EXPECT_NE(SimInsertCard(L"Reader 1", TestAtr(), false, {big}), ERROR_SUCCESS);
    big.certificate.resize(8192);
    EXPECT_EQ(SimInsertCard(L"Reader 1", TestAtr(), false, {big}), ERROR_SUCCESS);
    EXPECT_NE(SimInsertCard(L"Reader 2", std::vector<BYTE>(37, 0x3B), false, {}), ERROR_SUCCESS);

    // Sixteen armed failures fill the fault table; after that, both a seventeenth failure and a
    // delay request are refused.
    for (int i = 0; i < 16; i++)
        ASSERT_EQ(SimFailCall("SCardCancel", 100 + i, 1), ERROR_SUCCESS);
    EXPECT_NE(SimFailCall("SCardCancel", 1, 1), ERROR_SUCCESS);
    EXPECT_NE(SimDelayCall("SCardCancel", 1), ERROR_SUCCESS);
}
