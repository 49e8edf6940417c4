// The reader monitor against the simulated smart-card world, through a listener that records its calls.
#include <gtest/gtest.h>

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

TEST_F(ReaderMonitorTest, StopWaitsForAListenerCallInsteadOfEndingTheThread)
{
    std::atomic<bool> bEntered{false};
    std::atomic<bool> bFinished{false};
    m_listener.onAdded = [&](const SCARD_READERSTATEW*) {
        bEntered = true;
        Sleep(3000);  // longer than the stop's own wait
        bFinished = true;
    };
    m_monitor.Start(&m_listener);
    ASSERT_EQ(SimAddReader(L"Slow Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return bEntered.load(); }, kEventMs));

    m_monitor.Stop();
    EXPECT_TRUE(bFinished.load());
    EXPECT_EQ(m_listener.Count(), 1u);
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
