// The reader monitor against the simulated smart-card world, through a listener that records its calls.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "CardTypeRows.h"
#include "RecordingListener.h"
#include "SimControl.h"
#include "TestCard.h"
#include "TestLib.h"
#include "TestTimeouts.h"

namespace
{
constexpr DWORD kEventMs = TestTimeouts::kActionMs;
// Stop cancels a status wait at once; its own limit is 2000 ms.
constexpr DWORD kStopBoundMs = 1000;

class ReaderMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(SimReset(), ERROR_SUCCESS) << WideToUtf8(SimLastError()); }
    void TearDown() override
    {
        m_monitor.Stop();
        SimReset();
    }

    // Waits for the listener to have made n calls; then gives them.
    std::vector<ListenerCall> WaitForCalls(size_t n)
    {
        WaitFor([&] { return m_listener.Count() >= n; }, kEventMs);
        return m_listener.Calls();
    }

    // Waits until the monitor has run n whole cycles from now. The second cycle to end began after
    // this call, so it has looked at every change made before it.
    static bool WaitForCycles(ULONG n)
    {
        const ULONG cStart = CReaderMonitor::CompletedCyclesForTesting();
        return WaitFor([&] { return CReaderMonitor::CompletedCyclesForTesting() - cStart >= n; }, kEventMs);
    }

    CRecordingListener m_listener;
    CReaderMonitor m_monitor;
};

// Lets a held listener call go and stops the monitor when a test ends, however it ends, so no call
// outlives the locals it uses.
class CReleaseAndStop
{
public:
    CReleaseAndStop(HANDLE hRelease, CReaderMonitor& monitor) : m_hRelease(hRelease), m_monitor(monitor) {}
    ~CReleaseAndStop()
    {
        SetEvent(m_hRelease);
        m_monitor.Stop();
    }
    CReleaseAndStop(const CReleaseAndStop&) = delete;
    CReleaseAndStop& operator=(const CReleaseAndStop&) = delete;

private:
    HANDLE m_hRelease;
    CReaderMonitor& m_monitor;
};
}

TEST_F(ReaderMonitorTest, FirstPassWithoutReadersThenReadersAsTheyArePlugged)
{
    const DWORD dwStart = GetTickCount();
    m_monitor.Start(&m_listener);
    EXPECT_LT(GetTickCount() - dwStart, TestTimeouts::kShortMs);  // not its 10 s fallback
    EXPECT_EQ(m_listener.Count(), 0u);

    ASSERT_EQ(SimAddReader(L"Empty Reader"), ERROR_SUCCESS);
    auto calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, ListenerCall::Added);
    EXPECT_EQ(calls[0].reader, L"Empty Reader");
    EXPECT_FALSE(calls[0].Present());

    ASSERT_EQ(SimAddReader(L"Full Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Full Reader", kAtr, false, {}), ERROR_SUCCESS);
    calls = WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, ListenerCall::Added);
    EXPECT_EQ(calls[1].reader, L"Full Reader");
    EXPECT_TRUE(calls[1].Present());
    EXPECT_EQ(calls[1].dwCurrentState, calls[1].dwEventState);
    EXPECT_EQ(calls[1].atr, kAtr);
}

TEST_F(ReaderMonitorTest, ReadersPresentAtStartAreReportedBeforeStartReturns)
{
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader B"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader B", kAtr, false, {}), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader C"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader C", kAtr, true, {}), ERROR_SUCCESS);  // mute: never reported

    m_monitor.Start(&m_listener);
    const auto calls = m_listener.Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, ListenerCall::Added);
    EXPECT_EQ(calls[0].reader, L"Reader A");
    EXPECT_FALSE(calls[0].Present());
    EXPECT_EQ(calls[1].kind, ListenerCall::Added);
    EXPECT_EQ(calls[1].reader, L"Reader B");
    EXPECT_TRUE(calls[1].Present());
    EXPECT_EQ(calls[1].atr, kAtr);
}

TEST_F(ReaderMonitorTest, OnlyChangesOfPresenceAreReported)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(m_listener.Count(), 1u);

    // Each step's effect is seen through the next reported call, so nothing silent slips between.
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {}), ERROR_SUCCESS);
    auto calls = WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, ListenerCall::Changed);
    EXPECT_FALSE(calls[1].WasPresent());
    EXPECT_TRUE(calls[1].Present());
    EXPECT_EQ(calls[1].atr, kAtr);

    ASSERT_EQ(SimTouchCard(L"Reader"), ERROR_SUCCESS);  // another application takes the card
    ASSERT_TRUE(WaitForCycles(2));  // the monitor has seen the held card, and said nothing
    EXPECT_EQ(m_listener.Count(), 2u);
    ASSERT_EQ(SimTouchCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    calls = WaitForCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, ListenerCall::Changed);
    EXPECT_TRUE(calls[2].WasPresent());
    EXPECT_FALSE(calls[2].Present());

    // A mute card is reported neither when it comes nor when it goes.
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, true, {}), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForCycles(2));
    EXPECT_EQ(m_listener.Count(), 3u);
    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForCycles(2));
    EXPECT_EQ(m_listener.Count(), 3u);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {}), ERROR_SUCCESS);
    calls = WaitForCalls(4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].kind, ListenerCall::Changed);
    EXPECT_FALSE(calls[3].WasPresent());
    EXPECT_TRUE(calls[3].Present());
}

TEST_F(ReaderMonitorTest, UnpluggedReadersAreRemovedOnceAndNamesAreCaseSensitive)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"reader"), ERROR_SUCCESS);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(m_listener.Count(), 2u);

    ASSERT_EQ(SimRemoveReader(L"reader"), ERROR_SUCCESS);
    auto calls = WaitForCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].kind, ListenerCall::Removed);
    EXPECT_EQ(calls[2].reader, L"reader");

    // The remaining reader is still watched, and the gone one is not reported again.
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {}), ERROR_SUCCESS);
    calls = WaitForCalls(4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[3].kind, ListenerCall::Changed);
    EXPECT_EQ(calls[3].reader, L"Reader");
}

TEST_F(ReaderMonitorTest, ServiceStopDropsEveryReaderAndRestartReportsThemAgain)
{
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader B"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader B", kAtr, false, {}), ERROR_SUCCESS);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(m_listener.Count(), 2u);

    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
    auto calls = WaitForCalls(4);
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[2].kind, ListenerCall::Removed);
    EXPECT_EQ(calls[3].kind, ListenerCall::Removed);
    EXPECT_NE(calls[2].reader, calls[3].reader);

    ASSERT_TRUE(WaitForCycles(3));  // a few retries while the service is away
    EXPECT_EQ(m_listener.Count(), 4u);
    ASSERT_EQ(SimSetService(true), ERROR_SUCCESS);
    calls = WaitForCalls(6);
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[4].kind, ListenerCall::Added);
    EXPECT_EQ(calls[4].reader, L"Reader A");
    EXPECT_EQ(calls[5].kind, ListenerCall::Added);
    EXPECT_EQ(calls[5].reader, L"Reader B");
    EXPECT_TRUE(calls[5].Present());
}

TEST_F(ReaderMonitorTest, StopEndsAWaitAtOnceWithoutRemovals)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {}), ERROR_SUCCESS);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(m_listener.Count(), 1u);

    const DWORD dwStart = GetTickCount();
    m_monitor.Stop();
    EXPECT_LT(GetTickCount() - dwStart, kStopBoundMs);
    m_monitor.Stop();  // a second stop does nothing
    EXPECT_EQ(m_listener.Count(), 1u);

    {
        CReaderMonitor neverStarted;
        neverStarted.Stop();
    }

    // A monitor can start again after a stop and reports afresh.
    m_monitor.Start(&m_listener);
    EXPECT_EQ(m_listener.Count(), 2u);
}

TEST_F(ReaderMonitorTest, ACardSwappedBetweenTwoLooksIsARemovalAndAnArrival)
{
    const std::vector<BYTE> otherAtr = Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x66});
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {}), ERROR_SUCCESS);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(m_listener.Count(), 1u);

    // One change of the world: the card is pulled and another put in (two events), the card present
    // before and after.
    ASSERT_EQ(SimInsertCard(L"Reader", otherAtr, false, {}), ERROR_SUCCESS);
    auto calls = WaitForCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].kind, ListenerCall::Changed);
    EXPECT_TRUE(calls[1].WasPresent());
    EXPECT_FALSE(calls[1].Present());
    EXPECT_EQ(calls[2].kind, ListenerCall::Changed);
    EXPECT_FALSE(calls[2].WasPresent());
    EXPECT_TRUE(calls[2].Present());
    EXPECT_EQ(calls[2].atr, otherAtr);

    // The new count is now the known one: the next pass reports nothing more.
    ASSERT_TRUE(WaitForCycles(2));
    EXPECT_EQ(m_listener.Count(), 3u);
}

TEST_F(ReaderMonitorTest, AMuteCardTurningReadableArrivesAndTurningMuteLeaves)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, true, {}), ERROR_SUCCESS);
    m_monitor.Start(&m_listener);
    ASSERT_TRUE(WaitForCycles(2));
    ASSERT_EQ(m_listener.Count(), 0u);

    ASSERT_EQ(SimSetCardMute(L"Reader", false), ERROR_SUCCESS);
    auto calls = WaitForCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, ListenerCall::Changed);
    EXPECT_FALSE(calls[0].WasPresent());
    EXPECT_TRUE(calls[0].Present());
    EXPECT_EQ(calls[0].atr, kAtr);

    ASSERT_EQ(SimSetCardMute(L"Reader", true), ERROR_SUCCESS);
    calls = WaitForCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].kind, ListenerCall::Changed);
    EXPECT_TRUE(calls[1].WasPresent());
    EXPECT_FALSE(calls[1].Present());

    // A mute card leaving was never reported present, so its removal is not reported either.
    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitForCycles(2));
    EXPECT_EQ(m_listener.Count(), 2u);
}

TEST_F(ReaderMonitorTest, StopWaitsForAListenerCallAndLetsTheThreadLeaveOnItsOwn)
{
    CKernelHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bFinished{false};
    m_listener.onAdded = [&](const SCARD_READERSTATEW*) {
        bEntered = true;
        WaitForSingleObject(release.Get(), TestTimeouts::kLongMs);
        bFinished = true;
    };
    CReleaseAndStop releaseAtEnd(release.Get(), m_monitor);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(SimAddReader(L"Slow Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return bEntered.load(); }, kEventMs));
    // The thread's own way out releases its context; a forced end would skip that.
    ASSERT_EQ(SimDelayCall("SCardReleaseContext", 1), ERROR_SUCCESS);

    const ULONG cWaits = CReaderMonitor::StopWaitsOnListenerCallForTesting();
    bool bStopped = false;
    std::thread stopper([&] { bStopped = m_monitor.Stop(); });
    // The call outlives the stop's first wait; then it returns.
    const bool bStopWaited =
        WaitFor([&] { return CReaderMonitor::StopWaitsOnListenerCallForTesting() != cWaits; }, kEventMs);
    SetEvent(release.Get());
    stopper.join();
    ASSERT_TRUE(bStopWaited);
    EXPECT_TRUE(bStopped);
    EXPECT_TRUE(bFinished.load());
    EXPECT_EQ(m_listener.Count(), 1u);
    EXPECT_GE(SimDelayedCalls("SCardReleaseContext"), 1u);
}

TEST_F(ReaderMonitorTest, AListenerCallThatNeverReturnsDoesNotHoldStopForEver)
{
    CKernelHandle release(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bFinished{false};
    m_listener.onAdded = [&](const SCARD_READERSTATEW*) {
        bEntered = true;
        WaitForSingleObject(release.Get(), TestTimeouts::kLongMs);  // far beyond the stop's limit
        bFinished = true;
    };
    CReleaseAndStop releaseAtEnd(release.Get(), m_monitor);
    m_monitor.Start(&m_listener);
    ASSERT_EQ(SimAddReader(L"Stuck Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return bEntered.load(); }, kEventMs));

    // Stop gives up after its limit (10 s) and leaves the thread inside the call, not ended.
    const DWORD dwStart = GetTickCount();
    EXPECT_FALSE(m_monitor.Stop());
    EXPECT_LT(GetTickCount() - dwStart, TestTimeouts::kLongMs);
    EXPECT_FALSE(bFinished.load());

    // When the call returns at last, the thread leaves with no further call; another Stop finds it gone.
    ASSERT_EQ(SimDelayCall("SCardReleaseContext", 1), ERROR_SUCCESS);
    SetEvent(release.Get());
    EXPECT_TRUE(m_monitor.Stop());
    EXPECT_TRUE(bFinished.load());
    EXPECT_EQ(m_listener.Count(), 1u);
    EXPECT_GE(SimDelayedCalls("SCardReleaseContext"), 1u);
}

TEST_F(ReaderMonitorTest, StartReturnsAsSoonAsTheFirstPassIsDone)
{
    // Start falls back on 1000 ms pauses only while the first pass is unfinished; a Start that wakes
    // on the first-pass event must not take one. Twenty starts give a slip no room to hide.
    struct Case
    {
        const char* what;
        bool bReader;
    } cases[] = {{"no readers", false}, {"a reader with a card", true}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(SimReset(), ERROR_SUCCESS);
        if (c.bReader)
        {
            ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
            ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {}), ERROR_SUCCESS);
        }
        DWORD dwInStart = 0;
        for (int i = 0; i < 20; ++i)
        {
            const DWORD dwStart = GetTickCount();
            m_monitor.Start(&m_listener);
            dwInStart += GetTickCount() - dwStart;
            m_monitor.Stop();
        }
        EXPECT_LT(dwInStart, TestTimeouts::kShortMs);  // one fallback pause per start would be 20 s
    }
}
