// The reader-state cases of the simulated world's WinSCard tests, run through the bridge against
// pcscd with virtual readers and cards, case for case under the same names, with the same
// expectations. Event counts are taken relative to the count that a reader has when the case
// starts (pcscd counts from its own start). Cases that a vpcd reader cannot stage (plugging a
// reader in or out, no readers at all) are left out; the bridge's own concerns (one context used
// from several threads, a daemon that goes away) follow at the end.
#include "PcscTestBed.h"

#include "TestLib.h"
#include "TestTimeouts.h"

#include <functional>
#include <future>
#include <memory>

using namespace PcscTestBed;

namespace
{
constexpr DWORD kCountUnit = 0x10000;

const wchar_t* Reader()
{
    return ReaderName(0).c_str();
}

const wchar_t* Other()
{
    return ReaderName(1).c_str();
}

DWORD Count(DWORD dwState)
{
    return dwState & 0xFFFF0000;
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

// Puts the test card into a reader and waits until PC/SC shows it.
void InsertAndWait(int iReader, bool bMute = false)
{
    ASSERT_TRUE(Insert(iReader, TestAtr(), bMute));
    CContext context;
    ASSERT_NE(WaitForState(context.Get(), ReaderName(iReader), SCARD_STATE_PRESENT, true, TestTimeouts::kActionMs), 0u);
}

void RemoveAndWait(int iReader)
{
    ASSERT_TRUE(Remove(iReader));
    CContext context;
    ASSERT_NE(WaitForState(context.Get(), ReaderName(iReader), SCARD_STATE_EMPTY, true, TestTimeouts::kActionMs), 0u);
}

SCARDHANDLE Connect(SCARDCONTEXT hContext, const wchar_t* pszReader, DWORD dwShareMode, LONG* plResult = nullptr)
{
    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    const LONG lResult =
        SCardConnectW(hContext, pszReader, dwShareMode, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard, &dwProtocol);
    if (plResult)
        *plResult = lResult;
    return lResult == SCARD_S_SUCCESS ? hCard : 0;
}

// Connections made by a case's setup, each on the context it was made through; all undone at the end.
struct CCaseWorld
{
    CContext mine;
    CContext another;  // "another application"
    std::vector<SCARDHANDLE> cards;
    ~CCaseWorld()
    {
        for (SCARDHANDLE hCard : cards)
            SCardDisconnect(hCard, SCARD_LEAVE_CARD);
    }
    void Add(SCARDCONTEXT hContext, DWORD dwShareMode)
    {
        LONG lResult = 0;
        const SCARDHANDLE hCard = Connect(hContext, Reader(), dwShareMode, &lResult);
        ASSERT_EQ(lResult, SCARD_S_SUCCESS);
        cards.push_back(hCard);
    }
};
}  // namespace

TEST_F(CPcscTest, TheBridgeIsTheWinSCardInUse)
{
    HMODULE hWinSCard = GetModuleHandleW(L"winscard.dll");
    ASSERT_NE(hWinSCard, nullptr);
    EXPECT_NE(GetProcAddress(hWinSCard, "PcscBridgeMarker"), nullptr);
    EXPECT_EQ(GetProcAddress(hWinSCard, "SimWinSCardMarker"), nullptr);
}

struct ListCase
{
    const char* name;
    bool bNullContext;
    bool bAnsi;
};

class ListReadersTest : public CPcscTest, public ::testing::WithParamInterface<ListCase>
{
};

// Length query, exact buffer, short buffer and SCARD_AUTOALLOCATE, in both character widths.
TEST_P(ListReadersTest, BufferProtocol)
{
    const ListCase& c = GetParam();
    const std::wstring expectedW = ReaderName(0) + L'\0' + ReaderName(1) + L'\0' + L'\0';
    const std::string expectedA = AnsiReaderName(0) + '\0' + AnsiReaderName(1) + '\0' + '\0';

    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    const SCARDCONTEXT hContext = c.bNullContext ? 0 : context.Get();
    const DWORD cchExpected = static_cast<DWORD>(c.bAnsi ? expectedA.size() : expectedW.size());

    auto list = [&](void* pBuffer, DWORD* pcch) {
        return c.bAnsi ? SCardListReadersA(hContext, nullptr, static_cast<LPSTR>(pBuffer), pcch)
                       : SCardListReadersW(hContext, nullptr, static_cast<LPWSTR>(pBuffer), pcch);
    };

    DWORD cch = 0;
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
                         ::testing::Values(ListCase{"TwoReadersW", false, false}, ListCase{"TwoReadersNullContextW", true, false},
                                           ListCase{"TwoReadersA", false, true}, ListCase{"TwoReadersNullContextA", true, true}),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

struct StateCase
{
    const char* name;
    CSlot start;
    std::function<void(CCaseWorld*)> setup;
    DWORD dwExpected;  // without SCARD_STATE_CHANGED; the event count relative to the case's start
    bool bAtr;
};

class ReaderStateTest : public CPcscTest, public ::testing::WithParamInterface<StateCase>
{
};

// The state word that an unaware caller gets for each situation of a reader, with the ATR.
TEST_P(ReaderStateTest, ReportsStateCountAndAtr)
{
    const StateCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetReaders(c.start, CSlot::Any));
    CCaseWorld world;
    const DWORD dwBase = Count(CurrentState(world.mine.Get(), Reader()));
    c.setup(&world);
    if (HasFatalFailure())
        return;
    const DWORD dwExpected = c.dwExpected + dwBase;

    LONG lResult = 0;
    SCARD_READERSTATEW state = Poll(world.mine.Get(), Reader(), SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, dwExpected | SCARD_STATE_CHANGED);
    if (c.bAtr)
        EXPECT_EQ(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr), TestAtr());
    else
        EXPECT_EQ(state.cbAtr, 0u);

    // Once acknowledged, the same state is no change; the CHANGED bit is not part of the comparison.
    Poll(world.mine.Get(), Reader(), dwExpected, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    Poll(world.mine.Get(), Reader(), dwExpected | SCARD_STATE_CHANGED, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
}

namespace
{
void InsertCard(CCaseWorld*)
{
    ASSERT_NO_FATAL_FAILURE(InsertAndWait(0));
}

// What a case sees once another state change is known to have been made.
void WaitForBits(CCaseWorld* pWorld, DWORD dwBits, bool bSet)
{
    ASSERT_NE(WaitForState(pWorld->mine.Get(), Reader(), dwBits, bSet, TestTimeouts::kActionMs), 0u);
}
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderStateTest,
    ::testing::Values(
        StateCase{"Empty", CSlot::Empty, [](CCaseWorld*) {}, SCARD_STATE_EMPTY, false},
        StateCase{"Present", CSlot::Empty, InsertCard, kCountUnit | SCARD_STATE_PRESENT, true},
        StateCase{"Mute", CSlot::Empty, [](CCaseWorld*) { InsertAndWait(0, true); },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_MUTE, false},
        StateCase{"Removed", CSlot::Empty, [](CCaseWorld* p) { InsertCard(p); RemoveAndWait(0); }, 2 * kCountUnit | SCARD_STATE_EMPTY, false},
        // A vpcd reader misses a card swap shorter than its poll, so the removal is awaited first.
        StateCase{"ReplacedCountsRemovalAndInsertion", CSlot::Empty, [](CCaseWorld* p) { InsertCard(p); RemoveAndWait(0); InsertCard(p); },
                  3 * kCountUnit | SCARD_STATE_PRESENT, true},
        StateCase{"SharedConnection", CSlot::Empty,
                  [](CCaseWorld* p) { InsertCard(p); p->Add(p->mine.Get(), SCARD_SHARE_SHARED); p->Add(p->mine.Get(), SCARD_SHARE_SHARED); },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true},
        // An exclusive hold is EXCLUSIVE alone: INUSE means "may be connected to in shared mode",
        // which an exclusive hold rules out.
        StateCase{"ExclusiveConnection", CSlot::Empty, [](CCaseWorld* p) { InsertCard(p); p->Add(p->mine.Get(), SCARD_SHARE_EXCLUSIVE); },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true},
        StateCase{"DisconnectedAgain", CSlot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      p->Add(p->mine.Get(), SCARD_SHARE_EXCLUSIVE);
                      SCardDisconnect(p->cards.back(), SCARD_LEAVE_CARD);
                      p->cards.clear();
                  },
                  kCountUnit | SCARD_STATE_PRESENT, true},
        StateCase{"TouchedByAnotherApplication", CSlot::Empty, [](CCaseWorld* p) { InsertCard(p); p->Add(p->another.Get(), SCARD_SHARE_EXCLUSIVE); },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true},
        StateCase{"TouchedTwice", CSlot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      p->Add(p->another.Get(), SCARD_SHARE_EXCLUSIVE);
                      WaitForBits(p, SCARD_STATE_EXCLUSIVE, true);
                      SCardDisconnect(p->cards.back(), SCARD_LEAVE_CARD);
                      p->cards.clear();
                  },
                  kCountUnit | SCARD_STATE_PRESENT, true}),
    [](const ::testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

struct ChangeCase
{
    const char* name;
    std::function<DWORD(DWORD dwActual)> known;  // what the caller says about the reader with a card in it
    bool bReturnsAtOnce;
};

class ChangeRuleTest : public CPcscTest, public ::testing::WithParamInterface<ChangeCase>
{
};

// Which acknowledged states count as a difference; entries that do not differ get no CHANGED bit.
TEST_P(ChangeRuleTest, ComparesWithCurrentState)
{
    const ChangeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Empty));
    CContext context;
    const DWORD dwPresent = CurrentState(context.Get(), Reader());
    const DWORD dwOther = CurrentState(context.Get(), Other());
    SCARD_READERSTATEW states[2] = {ReaderState(Reader(), c.known(dwPresent)), ReaderState(Other(), dwOther)};
    LONG lResult = SCardGetStatusChangeW(context.Get(), 0, states, 2);
    EXPECT_EQ(lResult, c.bReturnsAtOnce ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT);
    // An entry the caller marked IGNORE reports IGNORE and no other bit.
    const DWORD dwExpected = (c.known(dwPresent) & SCARD_STATE_IGNORE)
                                 ? static_cast<DWORD>(SCARD_STATE_IGNORE)
                                 : dwPresent | (c.bReturnsAtOnce ? SCARD_STATE_CHANGED : 0);
    EXPECT_EQ(states[0].dwEventState, dwExpected);
    EXPECT_EQ(states[1].dwEventState, dwOther);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeRuleTest,
    ::testing::Values(ChangeCase{"Unaware", [](DWORD) { return DWORD(SCARD_STATE_UNAWARE); }, true},
                      ChangeCase{"SameState", [](DWORD a) { return a; }, false},
                      ChangeCase{"SameStateWithChangedBit", [](DWORD a) { return a | SCARD_STATE_CHANGED; }, false},
                      ChangeCase{"OlderEventCount", [](DWORD a) { return a & 0xFFFF; }, true},
                      ChangeCase{"ThoughtEmpty", [](DWORD a) { return Count(a) | SCARD_STATE_EMPTY; }, true},
                      ChangeCase{"ThoughtInUse", [](DWORD a) { return a | SCARD_STATE_INUSE; }, true},
                      ChangeCase{"IgnoredEntry", [](DWORD) { return DWORD(SCARD_STATE_IGNORE); }, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// pcsc-lite fails the whole call for a name it does not know.
TEST_F(CPcscTest, UnknownReaderReturnsAtOnceEvenWithInfiniteTimeout)
{
    CContext context;
    SCARD_READERSTATEW states[2] = {ReaderState(L"No Such Reader", SCARD_STATE_EMPTY),
                                    ReaderState(Reader(), CurrentState(context.Get(), Reader()))};
    ASSERT_EQ(SCardGetStatusChangeW(context.Get(), INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState, static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE));
    EXPECT_EQ(states[1].dwEventState & SCARD_STATE_CHANGED, 0u);
}

TEST_F(CPcscTest, TimeoutWaitsAboutAsLongAsAsked)
{
    CContext context;
    SCARD_READERSTATEW state = ReaderState(Reader(), CurrentState(context.Get(), Reader()));
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(SCardGetStatusChangeW(context.Get(), 300, &state, 1), SCARD_E_TIMEOUT);
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    EXPECT_GE(ullElapsed, 250u);
    EXPECT_LT(ullElapsed, TestTimeouts::kShortMs);
}

// The changes that end an infinite wait, each made while the wait is under way.
struct WakeCase
{
    const char* name;
    bool bCardFirst;
    std::function<void(SCARDCONTEXT hOther)> change;
    DWORD dwBits;  // the state bits that the wait reports (the count aside)
};

class WakeTest : public CPcscTest, public ::testing::WithParamInterface<WakeCase>
{
};

TEST_P(WakeTest, InfiniteWaitEndsOnChange)
{
    const WakeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetReaders(c.bCardFirst ? CSlot::Card : CSlot::Empty, CSlot::Any));
    CContext context;
    CContext another;
    const DWORD dwKnown = CurrentState(context.Get(), Reader());

    CWait wait(context.Get(), Reader(), dwKnown);
    ASSERT_TRUE(wait.IsRunning());
    c.change(another.Get());
    ASSERT_TRUE(wait.Ended(TestTimeouts::kActionMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.state.dwEventState & 0xFFFF, c.dwBits | SCARD_STATE_CHANGED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WakeTest,
    ::testing::Values(
        WakeCase{"CardInserted", false, [](SCARDCONTEXT) { ASSERT_TRUE(Insert(0, TestAtr())); }, SCARD_STATE_PRESENT},
        WakeCase{"CardRemoved", true, [](SCARDCONTEXT) { ASSERT_TRUE(Remove(0)); }, SCARD_STATE_EMPTY},
        WakeCase{"CardTouched", true,
                 // The connection ends with the other context.
                 [](SCARDCONTEXT hOther) { ASSERT_NE(Connect(hOther, Reader(), SCARD_SHARE_EXCLUSIVE), 0u); },
                 SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST_F(CPcscTest, WaitIgnoresChangesOfOtherReaders)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Empty, CSlot::Empty));
    CContext context;
    CWait wait(context.Get(), Reader(), CurrentState(context.Get(), Reader()));
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_NO_FATAL_FAILURE(InsertAndWait(1));
    EXPECT_FALSE(wait.Ended(300));
    ASSERT_TRUE(Insert(0, TestAtr()));
    ASSERT_TRUE(wait.Ended(TestTimeouts::kActionMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
}

TEST_F(CPcscTest, CancelEndsWaitOfThatContextOnly)
{
    CContext cancelled;
    CContext other;
    // A cancel with no wait under way is not remembered; pcsc-lite would also say yes to it.
    ASSERT_EQ(SCardCancel(cancelled.Get()), SCARD_S_SUCCESS);
    const DWORD dwKnown = CurrentState(cancelled.Get(), Reader());
    CWait wait(cancelled.Get(), Reader(), dwKnown);
    CWait otherWait(other.Get(), Reader(), dwKnown);
    ASSERT_TRUE(wait.IsRunning());
    const ULONGLONG ullStart = GetTickCount64();
    ASSERT_EQ(SCardCancel(cancelled.Get()), SCARD_S_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_CANCELLED);
    EXPECT_LT(GetTickCount64() - ullStart, 1000u);
    EXPECT_FALSE(otherWait.Ended(200));

    // A cancel ends only the waits under way; the next wait on the context runs normally.
    LONG lResult = 0;
    Poll(cancelled.Get(), Reader(), dwKnown, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    ASSERT_EQ(SCardCancel(other.Get()), SCARD_S_SUCCESS);
    ASSERT_TRUE(otherWait.Ended(TestTimeouts::kShortMs));
}

TEST_F(CPcscTest, ServiceStopEndsWaitsAndKillsOldContexts)
{
    CContext old;
    CWait wait(old.Get(), Reader(), CurrentState(old.Get(), Reader()));
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_TRUE(StopService());
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_SERVICE_STOPPED);

    SCARDCONTEXT hContext = 0;
    DWORD cch = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
    EXPECT_EQ(SCardListReadersW(0, nullptr, nullptr, &cch), SCARD_E_NO_SERVICE);
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);

    ASSERT_TRUE(StartService());
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    CContext fresh;
    ASSERT_EQ(fresh.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(fresh.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(fresh.Get(), nullptr, nullptr, &cch), SCARD_S_SUCCESS);
}

// A context from before a restart is dead even when no call failed while the daemon was away.
TEST_F(CPcscTest, ContextFromBeforeARestartIsNotValid)
{
    CContext old;
    ASSERT_EQ(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    ASSERT_TRUE(StopService());
    ASSERT_TRUE(StartService());
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    LONG lResult = 0;
    Poll(old.Get(), Reader(), SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_E_SERVICE_STOPPED);
}

TEST_F(CPcscTest, ContextHandles)
{
    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(0x1234), ERROR_INVALID_HANDLE);
    SCARD_READERSTATEW state = ReaderState(Reader(), 0);
    EXPECT_EQ(SCardGetStatusChangeW(0x1234, 0, &state, 1), SCARD_E_INVALID_HANDLE);

    SCARDCONTEXT hReleased = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &hReleased), SCARD_S_SUCCESS);
    ASSERT_EQ(SCardReleaseContext(hReleased), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(hReleased), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardReleaseContext(hReleased), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(SCardCancel(hReleased), SCARD_E_INVALID_HANDLE);

    // The null handle, as Wine's conformance test has Windows answer it.
    EXPECT_EQ(SCardReleaseContext(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardCancel(0), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardDisconnect(0, SCARD_LEAVE_CARD), ERROR_INVALID_HANDLE);
    EXPECT_EQ(SCardIsValidContext(0), ERROR_INVALID_HANDLE);
}

// The active protocol is optional on Windows.
TEST_F(CPcscTest, ConnectNeedsNoPlaceForTheProtocol)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Any));
    CContext context;
    SCARDHANDLE hCard = 0;
    ASSERT_EQ(SCardConnectA(context.Get(), AnsiReaderName(0).c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard, nullptr),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

// vpcd's readers cannot be plugged in or out: only the count that is there is seen.
TEST_F(CPcscTest, PnpNotificationCarriesReaderCount)
{
    const wchar_t kPnp[] = L"\\\\?PnP?\\Notification";
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Any, CSlot::Empty));
    CContext context;
    LONG lResult = 0;
    SCARD_READERSTATEW state = Poll(context.Get(), kPnp, 0, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, 2 * kCountUnit | SCARD_STATE_CHANGED);
    Poll(context.Get(), kPnp, 2 * kCountUnit, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    // Card events are not reader events: the wait goes on after PC/SC has shown the card.
    CWait wait(context.Get(), kPnp, 2 * kCountUnit);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_NO_FATAL_FAILURE(InsertAndWait(1));
    EXPECT_FALSE(wait.Ended(100));
}

TEST_F(CPcscTest, AnsiStatusWaitUsesAnsiNames)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Any));
    CContext context;
    const std::string ansi = AnsiReaderName(0);
    SCARD_READERSTATEA state = {};
    state.szReader = ansi.c_str();
    ASSERT_EQ(SCardGetStatusChangeA(context.Get(), 0, &state, 1), SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    EXPECT_EQ(std::vector<BYTE>(state.rgbAtr, state.rgbAtr + state.cbAtr), TestAtr());
}

struct ConnectCase
{
    const char* name;
    CSlot start;
    std::function<void(CCaseWorld*)> setup;
    bool bUnknownReader;
    DWORD dwShareMode;
    LONG lExpected;
};

class ConnectTest : public CPcscTest, public ::testing::WithParamInterface<ConnectCase>
{
};

TEST_P(ConnectTest, ShareModesAndMissingCards)
{
    const ConnectCase& c = GetParam();
    // The connection asks for T=1 alone.
    ASSERT_NO_FATAL_FAILURE(SetReaders(c.start == CSlot::Card ? CSlot::FreshCard : c.start, CSlot::Any));
    CCaseWorld world;
    c.setup(&world);
    if (HasFatalFailure())
        return;
    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    EXPECT_EQ(SCardConnectW(world.mine.Get(), c.bUnknownReader ? L"No Such Reader" : Reader(), c.dwShareMode,
                            SCARD_PROTOCOL_T1, &hCard, &dwProtocol),
              c.lExpected);
    if (c.lExpected == SCARD_S_SUCCESS)
    {
        EXPECT_EQ(dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
        EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectTest,
    ::testing::Values(
        ConnectCase{"Shared", CSlot::Card, [](CCaseWorld*) {}, false, SCARD_SHARE_SHARED, SCARD_S_SUCCESS},
        ConnectCase{"Exclusive", CSlot::Card, [](CCaseWorld*) {}, false, SCARD_SHARE_EXCLUSIVE, SCARD_S_SUCCESS},
        ConnectCase{"SharedBesideShared", CSlot::Card, [](CCaseWorld* p) { p->Add(p->mine.Get(), SCARD_SHARE_SHARED); },
                    false, SCARD_SHARE_SHARED, SCARD_S_SUCCESS},
        ConnectCase{"ExclusiveBesideShared", CSlot::Card, [](CCaseWorld* p) { p->Add(p->mine.Get(), SCARD_SHARE_SHARED); },
                    false, SCARD_SHARE_EXCLUSIVE, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"SharedBesideExclusive", CSlot::Card, [](CCaseWorld* p) { p->Add(p->mine.Get(), SCARD_SHARE_EXCLUSIVE); },
                    false, SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"HeldByAnotherApplication", CSlot::Card, [](CCaseWorld* p) { p->Add(p->another.Get(), SCARD_SHARE_EXCLUSIVE); },
                    false, SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"NoCard", CSlot::Empty, [](CCaseWorld*) {}, false, SCARD_SHARE_SHARED, SCARD_E_NO_SMARTCARD},
        // pcsc-lite says SCARD_W_UNPOWERED_CARD here.
        ConnectCase{"MuteCard", CSlot::MuteCard, [](CCaseWorld*) {}, false, SCARD_SHARE_SHARED, SCARD_W_UNRESPONSIVE_CARD},
        ConnectCase{"UnknownReader", CSlot::Any, [](CCaseWorld*) {}, true, SCARD_SHARE_SHARED, SCARD_E_UNKNOWN_READER},
        ConnectCase{"BadShareMode", CSlot::Card, [](CCaseWorld*) {}, false, 7, SCARD_E_INVALID_VALUE}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

TEST_F(CPcscTest, CardStatusInBothWidthsUntilTheCardGoes)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::FreshCard, CSlot::Any));
    CContext context;
    SCARDHANDLE hCard = 0;
    DWORD dwProtocol = 0;
    ASSERT_EQ(SCardConnectA(context.Get(), AnsiReaderName(0).c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0, &hCard,
                            &dwProtocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(dwProtocol, static_cast<DWORD>(SCARD_PROTOCOL_T0));

    wchar_t szName[64];
    DWORD cchName = ARRAYSIZE(szName);
    DWORD dwState = 0;
    BYTE rgbAtr[36];
    DWORD cbAtr = sizeof(rgbAtr);
    ASSERT_EQ(SCardStatusW(hCard, szName, &cchName, &dwState, &dwProtocol, rgbAtr, &cbAtr), SCARD_S_SUCCESS);
    EXPECT_EQ(std::wstring(szName, cchName), ReaderName(0) + L'\0' + L'\0');
    EXPECT_EQ(dwState, static_cast<DWORD>(SCARD_SPECIFIC));
    EXPECT_EQ(std::vector<BYTE>(rgbAtr, rgbAtr + cbAtr), TestAtr());

    LPSTR pszName = nullptr;
    DWORD cchAuto = SCARD_AUTOALLOCATE;
    LPBYTE pbAtr = nullptr;
    DWORD cbAuto = SCARD_AUTOALLOCATE;
    ASSERT_EQ(SCardStatusA(hCard, reinterpret_cast<LPSTR>(&pszName), &cchAuto, nullptr, nullptr,
                           reinterpret_cast<LPBYTE>(&pbAtr), &cbAuto),
              SCARD_S_SUCCESS);
    EXPECT_EQ(std::string(pszName, cchAuto), AnsiReaderName(0) + '\0' + '\0');
    EXPECT_EQ(std::vector<BYTE>(pbAtr, pbAtr + cbAuto), TestAtr());
    SCardFreeMemory(context.Get(), pszName);
    SCardFreeMemory(context.Get(), pbAtr);

    cbAtr = 2;
    EXPECT_EQ(SCardStatusW(hCard, nullptr, nullptr, nullptr, nullptr, rgbAtr, &cbAtr), SCARD_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(cbAtr, TestAtr().size());

    // A replaced card is another card: the old handle reports the removal.
    ASSERT_NO_FATAL_FAILURE(RemoveAndWait(0));
    ASSERT_NO_FATAL_FAILURE(InsertAndWait(0));
    cbAtr = sizeof(rgbAtr);
    EXPECT_EQ(SCardStatusW(hCard, nullptr, nullptr, &dwState, nullptr, rgbAtr, &cbAtr), SCARD_W_REMOVED_CARD);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_E_INVALID_HANDLE);
}

TEST_F(CPcscTest, ReleasingContextFreesItsConnections)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Any));
    CContext observer;
    {
        CContext context;
        ASSERT_NE(Connect(context.Get(), Reader(), SCARD_SHARE_EXCLUSIVE), 0u);
        EXPECT_TRUE(CurrentState(observer.Get(), Reader()) & SCARD_STATE_EXCLUSIVE);
    }
    EXPECT_EQ(CurrentState(observer.Get(), Reader()) & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT));
}

// One change wakes every waiter, not just the first to notice it.
TEST_F(CPcscTest, OneChangeWakesEveryWaiter)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Empty, CSlot::Any));
    std::vector<std::unique_ptr<CContext>> contexts;
    std::vector<std::unique_ptr<CWait>> waits;
    for (int i = 0; i < 8; i++)
    {
        contexts.push_back(std::make_unique<CContext>());
        waits.push_back(std::make_unique<CWait>(contexts.back()->Get(), Reader(), CurrentState(contexts.back()->Get(), Reader())));
    }
    for (auto& wait : waits)
        ASSERT_TRUE(wait->IsRunning());
    ASSERT_TRUE(Insert(0, TestAtr()));
    for (auto& wait : waits)
    {
        ASSERT_TRUE(wait->Ended(TestTimeouts::kActionMs));
        EXPECT_EQ(wait->result.get(), SCARD_S_SUCCESS);
        EXPECT_EQ(wait->state.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    }
}

// The bridge's own concerns.

// Windows lets threads share a context; in pcsc-lite a wait holds its context for its whole run.
TEST_F(CPcscTest, OneContextServesOtherThreadsWhileItWaits)
{
    CContext context;
    CWait wait(context.Get(), Reader(), CurrentState(context.Get(), Reader()));
    ASSERT_TRUE(wait.IsRunning());

    auto call = std::async(std::launch::async, [&] {
        DWORD cch = 0;
        return SCardListReadersW(context.Get(), nullptr, nullptr, &cch);
    });
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(TestTimeouts::kShortMs)), std::future_status::ready);
    EXPECT_EQ(call.get(), SCARD_S_SUCCESS);
    LONG lResult = 0;
    Poll(context.Get(), Other(), SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_FALSE(wait.Ended(0));
}

// The release of a context on which another thread waits returns at once and ends the wait.
TEST_F(CPcscTest, ReleaseFromAnotherThreadEndsTheWait)
{
    SCARDCONTEXT hContext = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_S_SUCCESS);
    CWait wait(hContext, Reader(), CurrentState(hContext, Reader()));
    ASSERT_TRUE(wait.IsRunning());
    auto release = std::async(std::launch::async, [hContext] { return SCardReleaseContext(hContext); });
    ASSERT_EQ(release.wait_for(std::chrono::milliseconds(TestTimeouts::kShortMs)), std::future_status::ready);
    EXPECT_EQ(release.get(), SCARD_S_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_CANCELLED);
    EXPECT_EQ(SCardIsValidContext(hContext), ERROR_INVALID_HANDLE);
}
