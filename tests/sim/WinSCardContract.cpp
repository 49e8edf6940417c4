// The WinSCard contract: what the programs may rely on from the smart-card service, as Windows
// answers (Microsoft's API pages; Wine's conformance test, checked against Windows). One table of
// cases, run against the simulated world (sim_tests) and against pcscd through the bridge
// (pcsc_tests). Event counts are taken relative to the count a reader has when the case starts
// (pcscd counts from its own start). What must stay different is said where it is:
// - readers that cannot be plugged: vpcd's readers are always there, so the cases that plug or
//   unplug a reader run on the simulated world only (the stack says so; the case is skipped);
// - timing: a vpcd reader sees a card come or go within about half a second, so a case waits until
//   PC/SC shows a change before it looks (the simulated world shows it at once).
#include "WinSCardStack.h"
#include "ScardStatusWait.h"
#include "ScardTestContext.h"

#include "TestLib.h"
#include "TestTimeouts.h"

#include <functional>
#include <future>
#include <memory>

using namespace WinSCardStack;

namespace
{
constexpr DWORD kCountUnit = 0x10000;
const wchar_t kPnp[] = L"\\\\?PnP?\\Notification";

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

// The reader's state as an unaware caller sees it now, without CHANGED; 0 when the call failed.
DWORD CurrentState(SCARDCONTEXT hContext, const wchar_t* pszReader)
{
    LONG lResult = 0;
    const SCARD_READERSTATEW state = Poll(hContext, pszReader, SCARD_STATE_UNAWARE, &lResult);
    return lResult == SCARD_S_SUCCESS ? state.dwEventState & ~static_cast<DWORD>(SCARD_STATE_CHANGED) : 0;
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
    // Once another change is known to have been made.
    void WaitForBits(DWORD dwBits, bool bSet)
    {
        ASSERT_TRUE(WaitFor(
            [&] {
                const DWORD dwState = CurrentState(mine.Get(), Reader());
                return bSet ? (dwState & dwBits) == dwBits : (dwState & dwBits) == 0;
            },
            TestTimeouts::kActionMs));
    }
};
}  // namespace

struct ListCase
{
    const char* name;
    int cReaders;  // readers left plugged in: fewer than two only where readers can be unplugged
    bool bNullContext;
    bool bAnsi;
};

class ListReadersTest : public CStackTest, public ::testing::WithParamInterface<ListCase>
{
};

// Length query, exact buffer, short buffer and SCARD_AUTOALLOCATE, in both character widths.
TEST_P(ListReadersTest, BufferProtocol)
{
    const ListCase& c = GetParam();
    if (c.cReaders < 2 && !CanPlugReaders())
        GTEST_SKIP() << "this stack's readers cannot be unplugged";
    for (int i = 1; i >= c.cReaders; i--)
        ASSERT_NO_FATAL_FAILURE(UnplugReader(i));
    std::wstring expectedW;
    std::string expectedA;
    for (int i = 0; i < c.cReaders; i++)
    {
        expectedW += ReaderName(i) + L'\0';
        expectedA += AnsiReaderName(i) + '\0';
    }
    expectedW += L'\0';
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
    EXPECT_EQ(list(nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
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
                         ::testing::Values(ListCase{"TwoReadersW", 2, false, false},
                                           ListCase{"TwoReadersNullContextW", 2, true, false},
                                           ListCase{"TwoReadersA", 2, false, true},
                                           ListCase{"TwoReadersNullContextA", 2, true, true},
                                           // Readers unplugged: the simulated world only.
                                           ListCase{"OneReaderW", 1, false, false},
                                           ListCase{"OneReaderNullContextA", 1, true, true},
                                           ListCase{"NoReadersW", 0, false, false},
                                           ListCase{"NoReadersNullContextA", 0, true, true}),
                         [](const ::testing::TestParamInfo<ListCase>& info) { return std::string(info.param.name); });

struct StateCase
{
    const char* name;
    Slot start;
    std::function<void(CCaseWorld*)> setup;
    DWORD dwExpected;  // without SCARD_STATE_CHANGED; the event count relative to the case's start
    bool bAtr;
};

class ReaderStateTest : public CStackTest, public ::testing::WithParamInterface<StateCase>
{
};

// The state word that an unaware caller gets for each situation of a reader, with the ATR.
TEST_P(ReaderStateTest, ReportsStateCountAndAtr)
{
    const StateCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetReaders(c.start, Slot::Any));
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
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Cases, ReaderStateTest,
    ::testing::Values(
        StateCase{"Empty", Slot::Empty, [](CCaseWorld*) {}, SCARD_STATE_EMPTY, false},
        StateCase{"Present", Slot::Empty, InsertCard, kCountUnit | SCARD_STATE_PRESENT, true},
        // A mute card: present, no ATR.
        StateCase{"Mute", Slot::MuteCard, [](CCaseWorld*) {}, SCARD_STATE_PRESENT | SCARD_STATE_MUTE, false},
        StateCase{"Removed", Slot::Empty, [](CCaseWorld* p) { InsertCard(p); RemoveAndWait(0); },
                  2 * kCountUnit | SCARD_STATE_EMPTY, false},
        // A vpcd reader misses a card swap shorter than its poll, so the removal is awaited first.
        StateCase{"ReplacedCountsRemovalAndInsertion", Slot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      RemoveAndWait(0);
                      InsertCard(p);
                  },
                  3 * kCountUnit | SCARD_STATE_PRESENT, true},
        StateCase{"SharedConnection", Slot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      p->Add(p->mine.Get(), SCARD_SHARE_SHARED);
                      p->Add(p->mine.Get(), SCARD_SHARE_SHARED);
                  },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_INUSE, true},
        // An exclusive hold is EXCLUSIVE alone: INUSE means "may be connected to in shared mode",
        // which an exclusive hold rules out (SCARD_READERSTATE page).
        StateCase{"ExclusiveConnection", Slot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      p->Add(p->mine.Get(), SCARD_SHARE_EXCLUSIVE);
                  },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true},
        StateCase{"DisconnectedAgain", Slot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      p->Add(p->mine.Get(), SCARD_SHARE_EXCLUSIVE);
                      SCardDisconnect(p->cards.back(), SCARD_LEAVE_CARD);
                      p->cards.clear();
                  },
                  kCountUnit | SCARD_STATE_PRESENT, true},
        StateCase{"TouchedByAnotherApplication", Slot::Empty,
                  [](CCaseWorld* p) { InsertCard(p); p->Add(p->another.Get(), SCARD_SHARE_EXCLUSIVE); },
                  kCountUnit | SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE, true},
        StateCase{"TouchedTwice", Slot::Empty,
                  [](CCaseWorld* p) {
                      InsertCard(p);
                      p->Add(p->another.Get(), SCARD_SHARE_EXCLUSIVE);
                      p->WaitForBits(SCARD_STATE_EXCLUSIVE, true);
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

class ChangeRuleTest : public CStackTest, public ::testing::WithParamInterface<ChangeCase>
{
};

// Which acknowledged states count as a difference; entries that do not differ get no CHANGED bit.
TEST_P(ChangeRuleTest, ComparesWithCurrentState)
{
    const ChangeCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Card, Slot::Empty));
    CContext context;
    const DWORD dwPresent = CurrentState(context.Get(), Reader());
    const DWORD dwOther = CurrentState(context.Get(), Other());
    SCARD_READERSTATEW states[2] = {ReaderState(Reader(), c.known(dwPresent)), ReaderState(Other(), dwOther)};
    LONG lResult = SCardGetStatusChangeW(context.Get(), 0, states, 2);
    EXPECT_EQ(lResult, c.bReturnsAtOnce ? SCARD_S_SUCCESS : SCARD_E_TIMEOUT);
    // An entry the caller marked IGNORE reports IGNORE and no other bit (SCARD_READERSTATE page).
    const DWORD dwExpected = (c.known(dwPresent) & SCARD_STATE_IGNORE)
                                 ? static_cast<DWORD>(SCARD_STATE_IGNORE)
                                 : dwPresent | (c.bReturnsAtOnce ? SCARD_STATE_CHANGED : 0);
    EXPECT_EQ(states[0].dwEventState, dwExpected);
    EXPECT_EQ(states[1].dwEventState, dwOther);
    if (c.known(dwPresent) & SCARD_STATE_IGNORE)
    {
        EXPECT_EQ(states[0].cbAtr, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangeRuleTest,
    ::testing::Values(ChangeCase{"Unaware", [](DWORD) { return DWORD(SCARD_STATE_UNAWARE); }, true},
                      ChangeCase{"SameState", [](DWORD a) { return a; }, false},
                      ChangeCase{"SameStateWithChangedBit", [](DWORD a) { return a | SCARD_STATE_CHANGED; }, false},
                      ChangeCase{"OlderEventCount", [](DWORD a) { return a - kCountUnit; }, true},
                      ChangeCase{"ThoughtEmpty", [](DWORD a) { return Count(a) | SCARD_STATE_EMPTY; }, true},
                      ChangeCase{"ThoughtInUse", [](DWORD a) { return a | SCARD_STATE_INUSE; }, true},
                      ChangeCase{"IgnoredEntry", [](DWORD) { return DWORD(SCARD_STATE_IGNORE); }, false}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

// A name PC/SC does not know comes back at once, and the other entries are still answered.
TEST_F(CStackTest, UnknownReaderReturnsAtOnceEvenWithInfiniteTimeout)
{
    CContext context;
    SCARD_READERSTATEW states[2] = {ReaderState(L"No Such Reader", SCARD_STATE_EMPTY),
                                    ReaderState(Reader(), CurrentState(context.Get(), Reader()))};
    ASSERT_EQ(SCardGetStatusChangeW(context.Get(), INFINITE, states, 2), SCARD_S_SUCCESS);
    EXPECT_EQ(states[0].dwEventState,
              static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE));
    EXPECT_EQ(states[1].dwEventState & SCARD_STATE_CHANGED, 0u);
}

TEST_F(CStackTest, TimeoutWaitsAboutAsLongAsAsked)
{
    CContext context;
    SCARD_READERSTATEW state = ReaderState(Reader(), CurrentState(context.Get(), Reader()));
    const ULONGLONG ullStart = GetTickCount64();
    EXPECT_EQ(SCardGetStatusChangeW(context.Get(), 300, &state, 1), SCARD_E_TIMEOUT);
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    EXPECT_GE(ullElapsed, 250u);
    EXPECT_LT(ullElapsed, TestTimeouts::kShortMs);
    // No entries: nothing to wait for.
    EXPECT_EQ(SCardGetStatusChangeW(context.Get(), 1000, nullptr, 0), SCARD_S_SUCCESS);
}

// The changes that end an infinite wait, each made while the wait is under way.
struct WakeCase
{
    const char* name;
    bool bCardFirst;
    bool bPlugsReaders;  // the simulated world only
    std::function<void(SCARDCONTEXT hOther)> change;
    DWORD dwBits;  // the state bits that the wait reports (the count aside)
};

class WakeTest : public CStackTest, public ::testing::WithParamInterface<WakeCase>
{
};

TEST_P(WakeTest, InfiniteWaitEndsOnChange)
{
    const WakeCase& c = GetParam();
    if (c.bPlugsReaders && !CanPlugReaders())
        GTEST_SKIP() << "this stack's readers cannot be unplugged";
    ASSERT_NO_FATAL_FAILURE(SetReaders(c.bCardFirst ? Slot::Card : Slot::Empty, Slot::Any));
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
        WakeCase{"CardInserted", false, false, [](SCARDCONTEXT) { Insert(0); }, SCARD_STATE_PRESENT},
        WakeCase{"CardRemoved", true, false, [](SCARDCONTEXT) { Remove(0); }, SCARD_STATE_EMPTY},
        WakeCase{"CardTouched", true, false,
                 // The connection ends with the other context.
                 [](SCARDCONTEXT hOther) { ASSERT_NE(Connect(hOther, Reader(), SCARD_SHARE_EXCLUSIVE), 0u); },
                 SCARD_STATE_PRESENT | SCARD_STATE_EXCLUSIVE},
        WakeCase{"ChangeFromAnotherProcess", false, false, [](SCARDCONTEXT) { InsertFromAnotherProcess(0); },
                 SCARD_STATE_PRESENT},
        // The entry of an unplugged reader turns unknown and is to be ignored from then on.
        WakeCase{"ReaderUnplugged", true, true, [](SCARDCONTEXT) { UnplugReader(0); },
                 SCARD_STATE_UNKNOWN | SCARD_STATE_IGNORE}),
    [](const ::testing::TestParamInfo<WakeCase>& info) { return std::string(info.param.name); });

TEST_F(CStackTest, WaitIgnoresChangesOfOtherReaders)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Empty, Slot::Empty));
    CContext context;
    CWait wait(context.Get(), Reader(), CurrentState(context.Get(), Reader()));
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_NO_FATAL_FAILURE(InsertAndWait(1));
    EXPECT_FALSE(wait.Ended(TestTimeouts::kQuietMs));
    ASSERT_NO_FATAL_FAILURE(Insert(0));
    ASSERT_TRUE(wait.Ended(TestTimeouts::kActionMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
}

TEST_F(CStackTest, CancelEndsWaitOfThatContextOnly)
{
    CContext cancelled;
    CContext other;
    // A cancel with no wait under way is not remembered.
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

TEST_F(CStackTest, ServiceStopEndsWaitsAndKillsOldContexts)
{
    CContext old;
    CWait wait(old.Get(), Reader(), CurrentState(old.Get(), Reader()));
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_NO_FATAL_FAILURE(StopService());
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_SERVICE_STOPPED);

    SCARDCONTEXT hContext = 0;
    DWORD cch = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
    EXPECT_EQ(SCardListReadersW(0, nullptr, nullptr, &cch), SCARD_E_NO_SERVICE);
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);

    ASSERT_NO_FATAL_FAILURE(StartService());
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    LONG lResult = 0;
    Poll(old.Get(), Reader(), SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_E_SERVICE_STOPPED);
    CContext fresh;
    ASSERT_EQ(fresh.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(fresh.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(fresh.Get(), nullptr, nullptr, &cch), SCARD_S_SUCCESS);
}

TEST_F(CStackTest, ContextHandles)
{
    CContext context;
    ASSERT_EQ(context.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(context.Get()), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardIsValidContext(0x1234), ERROR_INVALID_HANDLE);
    SCARD_READERSTATEW state = ReaderState(Reader(), 0);
    EXPECT_EQ(SCardGetStatusChangeW(0x1234, 0, &state, 1), SCARD_E_INVALID_HANDLE);
    SCARDCONTEXT hContext = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, nullptr), SCARD_E_INVALID_PARAMETER);
    EXPECT_EQ(SCardEstablishContext(7, nullptr, nullptr, &hContext), SCARD_E_INVALID_VALUE);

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

// The reader count in the upper 16 bits; card events are not reader events.
TEST_F(CStackTest, PnpNotificationCarriesReaderCount)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Any, Slot::Empty));
    CContext context;
    LONG lResult = 0;
    SCARD_READERSTATEW state = Poll(context.Get(), kPnp, 0, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_EQ(state.dwEventState, 2 * kCountUnit | SCARD_STATE_CHANGED);
    Poll(context.Get(), kPnp, 2 * kCountUnit, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    {
        CWait wait(context.Get(), kPnp, 2 * kCountUnit);
        ASSERT_TRUE(wait.IsRunning());
        ASSERT_NO_FATAL_FAILURE(InsertAndWait(1));
        EXPECT_FALSE(wait.Ended(100));
    }
    if (!CanPlugReaders())
        return;  // vpcd's readers cannot be plugged in or out: only the count that is there is seen

    // Readers plugged in and out change the count, and a caller that knows none waits for the first.
    ASSERT_NO_FATAL_FAILURE(UnplugReader(1));
    ASSERT_NO_FATAL_FAILURE(UnplugReader(0));
    Poll(context.Get(), kPnp, 0, &lResult);
    EXPECT_EQ(lResult, SCARD_E_TIMEOUT);
    CWait wait(context.Get(), kPnp, 0);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_NO_FATAL_FAILURE(PlugReader(0));
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.state.dwEventState, kCountUnit | SCARD_STATE_CHANGED);
}

TEST_F(CStackTest, AnsiStatusWaitUsesAnsiNames)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Card, Slot::Any));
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
    Slot start;
    std::function<void(CCaseWorld*)> setup;
    bool bUnknownReader;
    DWORD dwShareMode;
    LONG lExpected;
};

class ConnectTest : public CStackTest, public ::testing::WithParamInterface<ConnectCase>
{
};

TEST_P(ConnectTest, ShareModesAndMissingCards)
{
    const ConnectCase& c = GetParam();
    // The connection asks for T=1 alone: a card that another connection powered may hold to T=0.
    ASSERT_NO_FATAL_FAILURE(SetReaders(c.start == Slot::Card ? Slot::FreshCard : c.start, Slot::Any));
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
        ConnectCase{"Shared", Slot::Card, [](CCaseWorld*) {}, false, SCARD_SHARE_SHARED, SCARD_S_SUCCESS},
        ConnectCase{"Exclusive", Slot::Card, [](CCaseWorld*) {}, false, SCARD_SHARE_EXCLUSIVE, SCARD_S_SUCCESS},
        ConnectCase{"SharedBesideShared", Slot::Card, [](CCaseWorld* p) { p->Add(p->mine.Get(), SCARD_SHARE_SHARED); },
                    false, SCARD_SHARE_SHARED, SCARD_S_SUCCESS},
        ConnectCase{"ExclusiveBesideShared", Slot::Card,
                    [](CCaseWorld* p) { p->Add(p->mine.Get(), SCARD_SHARE_SHARED); },
                    false, SCARD_SHARE_EXCLUSIVE, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"SharedBesideExclusive", Slot::Card,
                    [](CCaseWorld* p) { p->Add(p->mine.Get(), SCARD_SHARE_EXCLUSIVE); },
                    false, SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"HeldByAnotherApplication", Slot::Card,
                    [](CCaseWorld* p) { p->Add(p->another.Get(), SCARD_SHARE_EXCLUSIVE); },
                    false, SCARD_SHARE_SHARED, SCARD_E_SHARING_VIOLATION},
        ConnectCase{"NoCard", Slot::Empty, [](CCaseWorld*) {}, false, SCARD_SHARE_SHARED, SCARD_E_NO_SMARTCARD},
        // pcsc-lite says SCARD_W_UNPOWERED_CARD here; Windows, that the card does not respond.
        ConnectCase{"MuteCard", Slot::MuteCard, [](CCaseWorld*) {}, false, SCARD_SHARE_SHARED,
                    SCARD_W_UNRESPONSIVE_CARD},
        ConnectCase{"UnknownReader", Slot::Any, [](CCaseWorld*) {}, true, SCARD_SHARE_SHARED, SCARD_E_UNKNOWN_READER},
        ConnectCase{"BadShareMode", Slot::Card, [](CCaseWorld*) {}, false, 7, SCARD_E_INVALID_VALUE}),
    [](const ::testing::TestParamInfo<ConnectCase>& info) { return std::string(info.param.name); });

// The active protocol is optional on Windows (Wine's conformance test).
TEST_F(CStackTest, ConnectNeedsNoPlaceForTheProtocol)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Card, Slot::Any));
    CContext context;
    SCARDHANDLE hCard = 0;
    ASSERT_EQ(SCardConnectA(context.Get(), AnsiReaderName(0).c_str(), SCARD_SHARE_SHARED,
                            SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &hCard, nullptr),
              SCARD_S_SUCCESS);
    EXPECT_EQ(SCardDisconnect(hCard, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(CStackTest, CardStatusInBothWidthsUntilTheCardGoes)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::FreshCard, Slot::Any));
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

TEST_F(CStackTest, ReleasingContextFreesItsConnections)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Card, Slot::Any));
    CContext observer;
    {
        CContext context;
        ASSERT_NE(Connect(context.Get(), Reader(), SCARD_SHARE_EXCLUSIVE), 0u);
        EXPECT_TRUE(CurrentState(observer.Get(), Reader()) & SCARD_STATE_EXCLUSIVE);
    }
    EXPECT_TRUE(WaitFor([&] { return (CurrentState(observer.Get(), Reader()) & 0xFFFF) == SCARD_STATE_PRESENT; },
                        TestTimeouts::kShortMs));
}

// One change wakes every waiter, not just the first to notice it.
TEST_F(CStackTest, OneChangeWakesEveryWaiter)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(Slot::Empty, Slot::Any));
    std::vector<std::unique_ptr<CContext>> contexts;
    std::vector<std::unique_ptr<CWait>> waits;
    for (int i = 0; i < 8; i++)
    {
        contexts.push_back(std::make_unique<CContext>());
        const SCARDCONTEXT hContext = contexts.back()->Get();
        waits.push_back(std::make_unique<CWait>(hContext, Reader(), CurrentState(hContext, Reader())));
    }
    for (auto& wait : waits)
        ASSERT_TRUE(wait->IsRunning());
    ASSERT_NO_FATAL_FAILURE(InsertFromAnotherProcess(0));
    for (auto& wait : waits)
    {
        ASSERT_TRUE(wait->Ended(TestTimeouts::kActionMs));
        EXPECT_EQ(wait->result.get(), SCARD_S_SUCCESS);
        EXPECT_EQ(wait->state.dwEventState & 0xFFFF, static_cast<DWORD>(SCARD_STATE_PRESENT | SCARD_STATE_CHANGED));
    }
}
