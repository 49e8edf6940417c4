#include "SimTestSupport.h"

#include "TestLib.h"

#include <functional>
#include <future>
#include <memory>

namespace
{
const wchar_t kReader[] = L"Sim Reader 0";
const wchar_t kOther[] = L"Sim Reader 1";
const wchar_t kPnp[] = L"\\\\?PnP?\\Notification";

std::string Ansi(const std::wstring& text)
{
    int cb = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string result(cb, '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &result[0], cb, nullptr, nullptr);
    result.resize(cb - 1);
    return result;
}

// One SCardGetStatusChangeW with timeout 0 on a single entry.
SCARD_READERSTATEW Poll(SCARDCONTEXT hContext, const wchar_t* pszReader, DWORD dwCurrentState, LONG* plResult)
{
    SCARD_READERSTATEW state = ReaderState(pszReader, dwCurrentState);
    *plResult = SCardGetStatusChangeW(hContext, 0, &state, 1);
    return state;
}

// A status wait on another thread, to be ended by something this thread does.
struct CWait
{
    SCARD_READERSTATEW state = {};
    std::future<LONG> result;
    SCARDCONTEXT hWaitContext = 0;
    CWait(SCARDCONTEXT hContext, const wchar_t* pszReader, DWORD dwCurrentState, DWORD dwTimeout = INFINITE)
        : hWaitContext(hContext)
    {
        state = ReaderState(pszReader, dwCurrentState);
        result = std::async(std::launch::async,
                            [this, hContext, dwTimeout] { return SCardGetStatusChangeW(hContext, dwTimeout, &state, 1); });
    }
    // A test that failed half-way must not leave an infinite wait behind for the destructor to join.
    ~CWait()
    {
        if (result.valid() && result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
            SCardCancel(hWaitContext);
    }
    CWait(const CWait&) = delete;
    CWait& operator=(const CWait&) = delete;
    // The wait is under way when a short look at the future finds it still running.
    bool IsRunning() { return result.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout; }
    bool Ended(DWORD timeoutMs) { return result.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready; }
};
}  // namespace

struct ListCase
{
    const char* name;
    int cReaders;
    bool bNullContext;
    bool bAnsi;
};

class ListReadersTest : public CSimTest, public ::testing::WithParamInterface<ListCase>
{
};

// Length query, exact buffer, short buffer and SCARD_AUTOALLOCATE, in both character widths.
TEST_P(ListReadersTest, BufferProtocol)
{
    const ListCase& c = GetParam();
    const std::wstring names[] = {L"Alpha Reader 0", L"Beta Reader \u00E9 1"};
    std::wstring expectedW;
    for (int i = 0; i < c.cReaders; i++)
    {
        ASSERT_EQ(SimAddReader(names[i]), ERROR_SUCCESS);
        expectedW += names[i] + L'\0';
    }
    expectedW += L'\0';
    std::string expectedA;
    for (int i = 0; i < c.cReaders; i++)
        expectedA += Ansi(names[i]) + '\0';
    expectedA += '\0';

    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    const SCARDCONTEXT hContext = c.bNullContext ? 0 : context.Get();
    const DWORD cchExpected = static_cast<DWORD>(c.bAnsi ? expectedA.size() : expectedW.size());

    auto list = [&](void* pBuffer, DWORD* pcch) {
        return c.bAnsi ? SCardListReadersA(hContext, nullptr, static_cast<LPSTR>(pBuffer), pcch)
                       : SCardListReadersW(hContext, nullptr, static_cast<LPWSTR>(pBuffer), pcch);
    };

    DWORD cch = 0;
    if (c.cReaders == 0)
    {
        EXPECT_EQ(list(nullptr, &cch), SCARD_E_NO_READERS_AVAILABLE);
        return;
    }
    ASSERT_EQ(list(nullptr, &cch), SCARD_S_SUCCESS);
    EXPECT_EQ(cch, cchExpected);

    std::vector<wchar_t> buffer(cchExpected + 4, L'#');
    DWORD cchShort = cchExpected - 1;
    EXPECT_EQ(list(buffer.data(), &cchShort), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cchShort, cchExpected);

    DWORD cchExact = cchExpected;
    ASSERT_EQ(list(buffer.data(), &cchExact), SCARD_S_SUCCESS);
    EXPECT_EQ(cchExact, cchExpected);
    if (c.bAnsi)
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer.data()), cchExact), expectedA);
    else
        EXPECT_EQ(std::wstring(buffer.data(), cchExact), expectedW);

    void* pAllocated = nullptr;
    DWORD cchAuto = SCARD_AUTOALLOCATE;
    ASSERT_EQ(list(&pAllocated, &cchAuto), SCARD_S_SUCCESS);
    ASSERT_NE(pAllocated, nullptr);
    EXPECT_EQ(cchAuto, cchExpected);
    if (c.bAnsi)
        EXPECT_EQ(std::string(static_cast<const char*>(pAllocated), cchAuto), expectedA);
    else
        EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(pAllocated), cchAuto), expectedW);
    EXPECT_EQ(SCardFreeMemory(hContext, pAllocated), SCARD_S_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Cases, ListReadersTest,
                         ::testing::Values(ListCase{"NoReadersW", 0, false, false}, ListCase{"NoReadersNullContextA", 0, true, true},
                                           ListCase{"OneReaderW", 1, false, false}, ListCase{"TwoReadersW", 2, false, false},
                                           ListCase{"TwoReadersNullContextW", 2, true, false},
                                           ListCase{"TwoReadersA", 2, false, true}, ListCase{"OneReaderNullContextA", 1, true, true}),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

struct StateCase
{
    const char* name;
    std::function<void(SCARDCONTEXT, std::vector<SCARDHANDLE>*)> setup;
    DWORD dwExpected;  // without SCARD_STATE_CHANGED
    bool bAtr;
};

class ReaderStateTest : public CSimTest, public ::testing::WithParamInterface<StateCase>
{
};

// The state word that an unaware caller gets for each situation of a reader, with the ATR.
TEST_P(ReaderStateTest, ReportsStateCountAndAtr)
{
    const StateCase& c = GetParam();
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext context;
    std::vector<SCARDHANDLE> cards;
    c.setup(context.Get(), &cards);

    LONG lResult = 0;
    SCARD_READERSTATEW state = Poll(context.Get(), kReader, SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, c.dwExpected | SCARD_STATE_CHANGED);
    if (c.bAtr)
        EXPECT_EQ(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr), TestAtr());
    else
        EXPECT_EQ(state.cbAtr, 0u);

    // Once acknowledged, the same state is no change; the CHANGED bit is not part of the comparison.
    Poll(context.Get(), kReader, c.dwExpected, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    Poll(context.Get(), kReader, c.dwExpected | SCARD_STATE_CHANGED, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    for (SCARDHANDLE hCard : cards)
        SCardDisconnect(hCard, SCARD_LEAVE_CARD);
}

namespace
{
void Insert(SCARDCONTEXT, std::vector<SCARDHANDLE>*)
{
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
}

void Connect(SCARDCONTEXT hContext, std::vector<SCARDHANDLE>* pCards, DWORD dwShareMode)
{
    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    ASSERT_EQ(SCardConnectW(hContext, kReader, dwShareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard, &dwProtocol),
              SCARD_S_SUCCESS);
    pCards->push_back(hCard);
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderStateTest,
    ::testing::Values(
        StateCase{"Empty", [](SCARDCONTEXT, std::vector<SCARDHANDLE>*) {}, SCARD_STATE_EMPTY, false},
        StateCase{"Present", Insert, 0x10000 | SCARD_STATE_PRESENT, true},
        StateCase{"Mute",
                  [](SCARDCONTEXT, std::vector<SCARDHANDLE>*) { SimInsertCard(kReader, TestAtr(), true, {}); },
                  0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_MUTE, false},
        StateCase{"Removed",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); SimRemoveCard(kReader); },
                  0x20000 | SCARD_STATE_EMPTY, false},
        StateCase{"ReplacedCountsRemovalAndInsertion",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); Insert(h, p); },
                  0x30000 | SCARD_STATE_PRESENT, true},
        StateCase{"SharedConnection",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); Connect(h, p, SCARD_SHARE_SHARED); Connect(h, p, SCARD_SHARE_SHARED); },
                  0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true},
        // An exclusive hold is PRESENT|EXCLUSIVE: INUSE stands for shared use.
        StateCase{"ExclusiveConnection",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); Connect(h, p, SCARD_SHARE_EXCLUSIVE); },
                  0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true},
        StateCase{"DisconnectedAgain",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) {
                      Insert(h, p);
                      Connect(h, p, SCARD_SHARE_EXCLUSIVE);
                      SCardDisconnect(p->back(), SCARD_LEAVE_CARD);
                      p->clear();
                  },
                  0x10000 | SCARD_STATE_PRESENT, true},
        StateCase{"TouchedByAnotherApplication",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); SimTouchCard(kReader); },
                  0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true},
        StateCase{"TouchedTwice",
                  [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); SimTouchCard(kReader); SimTouchCard(kReader); },
                  0x10000 | SCARD_STATE_PRESENT, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

struct ChangeCase
{
    const char* name;
    DWORD dwCurrentPresent;  // what the caller says about the reader with a card in it
    bool bReturnsAtOnce;
};

class ChangeRuleTest : public CSimTest, public ::testing::WithParamInterface<ChangeCase>
{
};

// Which acknowledged states count as a difference; entries that do not differ get no CHANGED bit.
TEST_P(ChangeRuleTest, ComparesWithCurrentState)
{
    const ChangeCase& c = GetParam();
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    CContext context;
    SCARD_READERSTATEW states[2] = {ReaderState(kReader, c.dwCurrentPresent), ReaderState(kOther, SCARD_STATE_EMPTY)};
    LONG lResult = SCardGetStatusChangeW(context.Get(), 0, states, 2);
    EXPECT_EQ(lResult, c.bReturnsAtOnce ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT);
    // An entry the caller marked IGNORE reports IGNORE and no other bit.
    const DWORD dwExpected = (c.dwCurrentPresent & SCARD_STATE_IGNORE)
                                 ? static_cast<DWORD>(SCARD_STATE_IGNORE)
                                 : 0x10000u | SCARD_STATE_PRESENT | (c.bReturnsAtOnce ? SCARD_STATE_CHANGED : 0);
    EXPECT_EQ(states[0].dwEventState, dwExpected);
    EXPECT_EQ(states[1].dwEventState, static_cast<DWORD>(SCARD_STATE_EMPTY));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeRuleTest,
    ::testing::Values(ChangeCase{"Unaware", SCARD_STATE_UNAWARE, true},
                      ChangeCase{"SameState", 0x10000 | SCARD_STATE_PRESENT, false},
                      ChangeCase{"SameStateWithChangedBit", 0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED, false},
                      ChangeCase{"OlderEventCount", SCARD_STATE_PRESENT, true},
                      ChangeCase{"ThoughtEmpty", SCARD_STATE_EMPTY, true},
                      ChangeCase{"ThoughtInUse", 0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true},
                      ChangeCase{"IgnoredEntry", SCARD_STATE_IGNORE, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

TEST_F(CSimTest, UnknownReaderReturnsAtOnceEvenWithInfiniteTimeout)
{
    CContext context;
    SCARD_READERSTATEW state = ReaderState(L"No Such Reader", SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE);
    state.dwCurrentState = SCARD_STATE_EMPTY;
    ASSERT_EQ(SCardGetStatusChangeW(context.Get(), INFINITE, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE));
}

TEST_F(CSimTest, TimeoutWaitsAboutAsLongAsAsked)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext context;
    SCARD_READERSTATEW state = ReaderState(kReader, SCARD_STATE_EMPTY);
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(SCardGetStatusChangeW(context.Get(), 300, &state, 1), SCARD_E_TIMEOUT);
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    EXPECT_GE(ullElapsed, 250u);
    EXPECT_LT(ullElapsed, 5000u);
}

// The changes that end an infinite wait, each made while the wait is under way.
struct WakeCase
{
    const char* name;
    bool bCardFirst;
    std::function<void()> change;
    DWORD dwExpected;
};

class WakeTest : public CSimTest, public ::testing::WithParamInterface<WakeCase>
{
};

TEST_P(WakeTest, InfiniteWaitEndsOnChange)
{
    const WakeCase& c = GetParam();
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    if (c.bCardFirst)
    {
        ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    }
    CContext context;
    LONG lResult = 0;
    DWORD dwKnown = Poll(context.Get(), kReader, SCARD_STATE_UNAWARE, &lResult).dwEventState & ~SCARD_STATE_CHANGED;

    CWait wait(context.Get(), kReader, dwKnown);
    ASSERT_TRUE(wait.IsRunning());
    c.change();
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.state.dwEventState, c.dwExpected | SCARD_STATE_CHANGED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeTest,
    ::testing::Values(
        WakeCase{"CardInserted", false, [] { SimInsertCard(kReader, TestAtr(), false, {}); }, 0x10000 | SCARD_STATE_PRESENT},
        WakeCase{"CardRemoved", true, [] { SimRemoveCard(kReader); }, 0x20000 | SCARD_STATE_EMPTY},
        WakeCase{"CardTouched", true, [] { SimTouchCard(kReader); }, 0x10000 | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE},
        // Windows-like: the entry of an unplugged reader turns unknown and is to be ignored from then on
        // (another reader stays, so the service runs on).
        WakeCase{"ReaderUnplugged", true, [] { SimAddReader(kOther); SimRemoveReader(kReader); },
                 SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE},
        WakeCase{"ChangeFromAnotherProcess", false,
                 [] { EXPECT_EQ(RunSimctl(L"card insert \"Sim Reader 0\" 3B8F800180318065").dwExitCode, 0u); },
                 0x10000 | SCARD_STATE_PRESENT}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST_F(CSimTest, WaitIgnoresChangesOfOtherReaders)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    CContext context;
    CWait wait(context.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimInsertCard(kOther, TestAtr(), false, {}), ERROR_SUCCESS);
    EXPECT_FALSE(wait.Ended(TestTimeouts::kQuietMs));
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
}

TEST_F(CSimTest, CancelEndsWaitOfThatContextOnly)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext cancelled;
    CContext other;
    CWait wait(cancelled.Get(), kReader, SCARD_STATE_EMPTY);
    CWait otherWait(other.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    const ULONGLONG ullStart = GetTickCount64();
    ASSERT_EQ(SCardCancel(cancelled.Get()), SCARD_S_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_CANCELLED);
    EXPECT_LT(GetTickCount64() - ullStart, 1000u);
    EXPECT_FALSE(otherWait.Ended(TestTimeouts::kQuietMs));

    // A cancel ends only the waits under way; the next wait on the context runs normally.
    LONG lResult = 0;
    Poll(cancelled.Get(), kReader, SCARD_STATE_EMPTY, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    ASSERT_EQ(SCardCancel(other.Get()), SCARD_S_SUCCESS);
    ASSERT_TRUE(otherWait.Ended(TestTimeouts::kShortMs));
}

TEST_F(CSimTest, ServiceStopEndsWaitsAndKillsOldContexts)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext old;
    CWait wait(old.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_SERVICE_STOPPED);

    SCARDCONTEXT hContext = 0;
    DWORD cch = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
    EXPECT_EQ(SCardListReadersW(0, nullptr, nullptr, &cch), SCARD_E_NO_SERVICE);
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);

    ASSERT_EQ(SimSetService(true), ERROR_SUCCESS);
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    CContext fresh;
    ASSERT_EQ(fresh.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(fresh.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(fresh.Get(), nullptr, nullptr, &cch), SCARD_S_SUCCESS);
}

// Windows 8 and later: the service stops when the last reader leaves and starts when one is plugged in.
TEST_F(CSimTest, TheLastReaderLeavingStopsTheServiceUntilOneIsPluggedIn)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext old;
    CWait wait(old.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_SERVICE_STOPPED);
    DWORD cch = 0;
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    SCARDCONTEXT hContext = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);

    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    CContext fresh;
    ASSERT_EQ(fresh.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(fresh.Get(), nullptr, nullptr, &cch), SCARD_S_SUCCESS);

    // A stop by hand is not undone by a reader.
    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
}

// The switch keeps the service running without readers, as before Windows 8.
TEST_F(CSimTest, TheServiceCanBeKeptRunningWithoutReaders)
{
    ASSERT_EQ(SimKeepServiceWithoutReaders(true), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext context;
    CWait wait(context.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.state.dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE));
    DWORD cch = 0;
    EXPECT_EQ(SCardListReadersW(context.Get(), nullptr, nullptr, &cch), SCARD_E_NO_READERS_AVAILABLE);

    // Switched back with no reader left: the service stops at once.
    ASSERT_EQ(SimKeepServiceWithoutReaders(false), ERROR_SUCCESS);
    EXPECT_EQ(SCardListReadersW(context.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
}

TEST_F(CSimTest, ContextHandles)
{
    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(0x1234), ERROR_INVALID_HANDLE);
    SCARD_READERSTATEW state = ReaderState(kReader, 0);
    EXPECT_EQ(SCardGetStatusChangeW(0x1234, 0, &state, 1), SCARD_E_INVALID_HANDLE);

    SCARDCONTEXT hReleased = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &hReleased), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardReleaseContext(hReleased), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(hReleased), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(hReleased), SCARD_E_INVALID_HANDLE);

    // The null handle, as Wine's conformance test has Windows answer it.
    EXPECT_EQ(SCardReleaseContext(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardCancel(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(0, SCARD_LEAVE_CARD), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardIsValidContext(0), ERROR_INVALID_HANDLE);
}

TEST_F(CSimTest, PnpNotificationCarriesReaderCount)
{
    CContext context;
    LONG lResult = 0;
    // Knowing of no readers while there are none is no change: the caller waits for the first one.
    Poll(context.Get(), kPnp, 0, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);

    CWait wait(context.Get(), kPnp, 0);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.state.dwEventState, 0x10000u | SCARD_STATE_CHANGED);

    ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    SCARD_READERSTATEW state = Poll(context.Get(), kPnp, 0x10000, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, 0x20000u | SCARD_STATE_CHANGED);
    // Card events are not reader events.
    ASSERT_EQ(SimInsertCard(kOther, TestAtr(), false, {}), ERROR_SUCCESS);
    Poll(context.Get(), kPnp, 0x20000, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    state = Poll(context.Get(), kPnp, 0x20000, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, 0x10000u | SCARD_STATE_CHANGED);
}

TEST_F(CSimTest, AnsiStatusWaitUsesAnsiNames)
{
    const std::wstring name = L"Lecteur \u00E9";
    ASSERT_EQ(SimAddReader(name), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(name, TestAtr(), false, {}), ERROR_SUCCESS);
    CContext context;
    std::string ansi = Ansi(name);
    SCARD_READERSTATEA state = {};
    state.szReader = ansi.c_str();
    ASSERT_EQ(SCardGetStatusChangeA(context.Get(), 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, 0x10000u | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    EXPECT_EQ(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr), TestAtr());
}

struct ConnectCase
{
    const char* name;
    std::function<void(SCARDCONTEXT, std::vector<SCARDHANDLE>*)> setup;
    const wchar_t* pszReader;
    DWORD dwShareMode;
    LONG lExpected;
};

class ConnectTest : public CSimTest, public ::testing::WithParamInterface<ConnectCase>
{
};

TEST_P(ConnectTest, ShareModesAndMissingCards)
{
    const ConnectCase& c = GetParam();
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext context;
    std::vector<SCARDHANDLE> cards;
    c.setup(context.Get(), &cards);
    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    EXPECT_EQ(SCardConnectW(context.Get(), c.pszReader, c.dwShareMode, SCARD_PROTOCOL_T1, &hCard, &dwProtocol),
              c.lExpected);
    if (c.lExpected == SCARD_S_SUCCESS)
    {
        EXPECT_EQ(dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
        cards.push_back(hCard);
    }
    for (SCARDHANDLE h : cards)
        EXPECT_EQ(SCardDisconnect(h, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTest,
    ::testing::Values(
        ConnectCase{"Shared", Insert, kReader, SCARD_SHARE_SHARED, SCARD_S_SUCCESS},
        ConnectCase{"Exclusive", Insert, kReader, SCARD_SHARE_EXCLUSIVE, SCARD_S_SUCCESS},
        ConnectCase{"SharedBesideShared", [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); Connect(h, p, SCARD_SHARE_SHARED); },
                    kReader, SCARD_SHARE_SHARED, SCARD_S_SUCCESS},
        ConnectCase{"ExclusiveBesideShared", [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); Connect(h, p, SCARD_SHARE_SHARED); },
                    kReader, SCARD_SHARE_EXCLUSIVE, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"SharedBesideExclusive", [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); Connect(h, p, SCARD_SHARE_EXCLUSIVE); },
                    kReader, SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"HeldByAnotherApplication", [](SCARDCONTEXT h, std::vector<SCARDHANDLE>* p) { Insert(h, p); SimTouchCard(kReader); },
                    kReader, SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"NoCard", [](SCARDCONTEXT, std::vector<SCARDHANDLE>*) {}, kReader, SCARD_SHARE_SHARED, SCARD_E_NO_SMARTCARD},
        ConnectCase{"MuteCard", [](SCARDCONTEXT, std::vector<SCARDHANDLE>*) { SimInsertCard(kReader, TestAtr(), true, {}); },
                    kReader, SCARD_SHARE_SHARED, SCARD_W_UNRESPONSIVE_CARD},
        ConnectCase{"UnknownReader", Insert, L"No Such Reader", SCARD_SHARE_SHARED, SCARD_E_UNKNOWN_READER},
        ConnectCase{"BadShareMode", Insert, kReader, 7, SCARD_E_INVALID_VALUE}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// The active protocol is optional on Windows.
TEST_F(CSimTest, ConnectNeedsNoPlaceForTheProtocol)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    CContext context;
    SCARDHANDLE hCard = 0;
    ASSERT_EQ(SCardConnectA(context.Get(), Ansi(kReader).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                            &hCard, nullptr),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(CSimTest, CardStatusInBothWidthsUntilTheCardGoes)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    CContext context;
    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    ASSERT_EQ(SCardConnectA(context.Get(), Ansi(kReader).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &hCard, &dwProtocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));

    wchar_t szName[64];
    DWORD cchName = ARRAYSIZE(szName);
    DWORD dwState = 0;
    BYTE rgbAtr[36];
    DWORD cbAtr = sizeof(rgbAtr);
    ASSERT_EQ(SCardStatusW(hCard, szName, &cchName, &dwState, &dwProtocol, rgbAtr, &cbAtr), SCARD_S_SUCCESS);
    EXPECT_EQ(std::wstring(szName, cchName), std::wstring(kReader) + L'\0' + L'\0');
    EXPECT_EQ(dwState, static_cast<DWORD>(SCARD_SPECIFIC));
    EXPECT_EQ(std::vector<BYTE>(rgbAtr, rgbAtr + cbAtr), TestAtr());

    LPSTR pszName = nullptr;
    DWORD cchAuto = SCARD_AUTOALLOCATE;
    LPBYTE pbAtr = nullptr;
    DWORD cbAuto = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardStatusA(hCard, reinterpret_cast<LPSTR>(&pszName), &cchAuto, nullptr, nullptr,
                           reinterpret_cast<LPBYTE>(&pbAtr), &cbAuto),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(pszName, cchAuto), Ansi(kReader) + '\0' + '\0');
    EXPECT_EQ(std::vector<BYTE>(pbAtr, pbAtr + cbAuto), TestAtr());
    SCardFreeMemory(context.Get(), pszName);
    SCardFreeMemory(context.Get(), pbAtr);

    cbAtr = 2;
    EXPECT_EQ(SCardStatusW(hCard, nullptr, nullptr, nullptr, nullptr, rgbAtr, &cbAtr), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cbAtr, TestAtr().size());

    // A replaced card is another card: the old handle reports the removal.
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    cbAtr = sizeof(rgbAtr);
    EXPECT_EQ(SCardStatusW(hCard, nullptr, nullptr, &dwState, nullptr, rgbAtr, &cbAtr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(CSimTest, ReleasingContextFreesItsConnections)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(kReader, TestAtr(), false, {}), ERROR_SUCCESS);
    CContext observer;
    {
        CContext context;
        std::vector<SCARDHANDLE> cards;
        Connect(context.Get(), &cards, SCARD_SHARE_EXCLUSIVE);
        LONG lResult = 0;
        EXPECT_TRUE(Poll(observer.Get(), kReader, 0, &lResult).dwEventState & SCARD_STATE_EXCLUSIVE);
    }
    LONG lResult = 0;
    EXPECT_EQ(Poll(observer.Get(), kReader, 0, &lResult).dwEventState, 0x10000u | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
}

// One change wakes every waiter, not just the first to notice it.
TEST_F(CSimTest, OneChangeWakesEveryWaiter)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    std::vector<std::unique_ptr<CContext>> contexts;
    std::vector<std::unique_ptr<CWait>> waits;
    for (int i = 0; i < 8; i++)
    {
        contexts.push_back(std::make_unique<CContext>());
        waits.push_back(std::make_unique<CWait>(contexts.back()->Get(), kReader, SCARD_STATE_EMPTY));
    }
    for (auto& wait : waits)
        ASSERT_TRUE(wait->IsRunning());
    ASSERT_EQ(RunSimctl(L"card insert \"Sim Reader 0\" 3B00").dwExitCode, 0u);
    for (auto& wait : waits)
    {
        ASSERT_TRUE(wait->Ended(TestTimeouts::kShortMs));
        EXPECT_EQ(wait->result.get(), SCARD_S_SUCCESS);
        EXPECT_EQ(wait->state.dwEventState, 0x10000u | SCARD_STATE_PRESENT | SCARD_STATE_CHANGED);
    }
}
