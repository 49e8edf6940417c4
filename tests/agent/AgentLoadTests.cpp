// The built agent under faults and load (short rounds, part of every test run).
#include "AgentLoadFixture.h"

namespace
{
using AgentLoad = CAgentLoadTest;

// One fault to inject into a simulated card or service function: a nonzero nth makes that call
// fail with lCode, and ms is used only when nth is zero.
struct Fault
{
    const char* pszFunction;
    DWORD nth;       // 0: a delay of ms on every call instead of a failure
    LONG lCode;
    DWORD ms;
};
}

// Each round starts from a reset and settled world, arms its faults, then inserts and removes a
// card in every reader. The agent must still be running afterwards. Once all rounds are done, a
// last reset lets ExpectNoGrowth compare resources.
TEST_F(AgentLoad, EveryCardFunctionFailingOrSlowDuringImports)
{
    // Faults are counted from the moment they are set, across the agent's monitor and imports.
    const std::vector<std::vector<Fault>> rounds = {
        {{"NCryptOpenStorageProvider", 1, NTE_FAIL, 0}},
        {{"NCryptEnumKeys", 1, NTE_FAIL, 0}},
        {{"NCryptEnumKeys", 4, static_cast<LONG>(SCARD_W_REMOVED_CARD), 0}},
        {{"NCryptOpenKey", 1, NTE_DEVICE_NOT_READY, 0}},
        {{"NCryptOpenKey", 3, NTE_FAIL, 0}},
        {{"NCryptGetProperty", 2, NTE_FAIL, 0}},
        {{"NCryptGetProperty", 6, static_cast<LONG>(SCARD_E_COMM_DATA_LOST), 0}},
        {{"NCryptFreeObject", 1, NTE_INVALID_HANDLE, 0}, {"NCryptFreeBuffer", 1, NTE_INVALID_PARAMETER, 0}},
        {{"SCardListReadersW", 1, static_cast<LONG>(SCARD_F_INTERNAL_ERROR), 0}},
        {{"SCardListReadersW", 2, static_cast<LONG>(SCARD_E_NO_SERVICE), 0}},
        {{"SCardIsValidContext", 1, static_cast<LONG>(SCARD_E_INVALID_HANDLE), 0}},
        {{"SCardGetStatusChangeW", 1, static_cast<LONG>(SCARD_F_COMM_ERROR), 0},
         {"SCardEstablishContext", 1, static_cast<LONG>(SCARD_E_NO_SERVICE), 0}},
        {{"SCardGetStatusChangeW", 3, static_cast<LONG>(SCARD_E_NO_SERVICE), 0}},
        {{"NCryptGetProperty", 0, 0, 150}, {"NCryptOpenKey", 0, 0, 100}},
        {{"NCryptEnumKeys", 0, 0, 150}},
        {{"SCardGetStatusChangeW", 0, 0, 150}, {"SCardListReadersW", 0, 0, 100}},
    };
    for (const auto& round : rounds)
    {
        // The trace names only a round's first fault. For example, {"NCryptEnumKeys", 4, ...}
        // reads "NCryptEnumKeys fails at call 4", and {"NCryptGetProperty", 0, 0, 150} reads
        // "NCryptGetProperty slowed 150".
        SCOPED_TRACE(testing::Message() << round[0].pszFunction << (round[0].nth ? " fails at call " : " slowed ")
                                        << (round[0].nth ? round[0].nth : round[0].ms));
        // Resetting and settling before arming the faults keeps the previous round's removals from
        // using up this round's call counts.
        ASSERT_TRUE(ResetWorld());
        ASSERT_TRUE(WaitSettled());
        for (const Fault& fault : round)
        {
            // nth picks the kind of fault. Arming must succeed, or the round stops.
            ASSERT_EQ(fault.nth ? SimFailCall(fault.pszFunction, fault.nth, fault.lCode) : SimDelayCall(fault.pszFunction, fault.ms),
                      ERROR_SUCCESS);
        }
        for (int i = 0; i < kReaders; ++i)
            ASSERT_TRUE(Insert(i));
        // EXPECT rather than ASSERT: a round whose faults keep the world from settling is
        // reported, but still goes on to the removals and the liveness check.
        EXPECT_TRUE(WaitSettled());
        for (int i = 0; i < kReaders; ++i)
            ASSERT_TRUE(Remove(i));
        EXPECT_TRUE(WaitSettled());
        // A fault may cost an import, but never the agent process.
        ASSERT_TRUE(AgentRuns());
    }
    ASSERT_TRUE(ResetWorld());
    ExpectNoGrowth("faults");
}

// The service is cycled twice. The first time the monitor is idle. The second time an import is
// held inside a delayed certificate read.
TEST_F(AgentLoad, TheSmartCardServiceStoppedAndRestartedWhileWaitingAndWhileImporting)
{
    for (int i = 0; i < kReaders; ++i)
        ASSERT_TRUE(Insert(i));
    ASSERT_TRUE(WaitSettled());

    // While the monitor waits: every reader is gone for the agent, and back with its card.
    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
    EXPECT_TRUE(WaitSettled(false));
    ASSERT_EQ(SimSetService(true), ERROR_SUCCESS);
    EXPECT_TRUE(WaitSettled());

    // While an import is held reading a certificate.
    ASSERT_TRUE(Remove(0));
    ASSERT_TRUE(WaitSettled());
    // A 300 ms delay on every certificate read keeps the import in progress long enough for the
    // service cycle to land inside it.
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 300), ERROR_SUCCESS);
    ASSERT_TRUE(Insert(0));
    // Waiting for a delayed call proves the import has reached the card before the service stops.
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("NCryptGetProperty") > 0; }, TestTimeouts::kActionMs));
    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
    ASSERT_EQ(SimSetService(true), ERROR_SUCCESS);
    // Clearing the delay lets the held import and later reads finish at full speed.
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 0), ERROR_SUCCESS);
    EXPECT_TRUE(WaitSettled());
    ASSERT_TRUE(AgentRuns());

    for (int i = 0; i < kReaders; ++i)
        ASSERT_TRUE(Remove(i));
    ASSERT_TRUE(WaitSettled());
    ExpectNoGrowth("service");
}

TEST_F(AgentLoad, AReaderRemovedWhileItsCardIsImported)
{
    ASSERT_TRUE(Insert(1));
    ASSERT_TRUE(WaitSettled());
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 300), ERROR_SUCCESS);
    ASSERT_TRUE(Insert(0));
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("NCryptGetProperty") > 0; }, TestTimeouts::kActionMs));
    ASSERT_EQ(SimRemoveReader(ReaderName(0)), ERROR_SUCCESS);
    // The reader left through SimRemoveReader, not Remove(0), so the fixture's record of its card
    // is cleared by hand.
    m_bPresent[0] = false;
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 0), ERROR_SUCCESS);
    EXPECT_TRUE(WaitSettled());

    // The reader comes back and takes its card as usual.
    ASSERT_EQ(SimAddReader(ReaderName(0)), ERROR_SUCCESS);
    ASSERT_TRUE(Insert(0));
    EXPECT_TRUE(WaitSettled());
    ASSERT_TRUE(AgentRuns());
    for (int i = 0; i < kReaders; ++i)
        ASSERT_TRUE(Remove(i));
    ASSERT_TRUE(WaitSettled());
    ExpectNoGrowth("reader");
}

TEST_F(AgentLoad, InsertPullCyclesWithRandomTimingOnTwoReaders)
{
    RunInsertPullCycles(100, 10, GetTickCount());  // 100 steps: 50 insert/pull cycles
    ASSERT_TRUE(AgentRuns());
    ExpectNoGrowth("cycles");
}
