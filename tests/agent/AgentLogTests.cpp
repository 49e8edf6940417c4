// The built agent's debug log, switched on by the user policy value: one line per event of a card's
// story, from the card types read at start to the sweep at exit. Switched off (the default): no file.
// It also shows what the agent reports to the event log (Wine's keeps nothing), and its orderly end
// when Restart Manager closes it.
#include <gtest/gtest.h>

#include "ProgramLog.h"
#include "AgentProcess.h"
#include "RegisteredCardFixture.h"
#include "TestTimeouts.h"

#include <cstdio>
#include <memory>

namespace
{
const wchar_t kAgentProgram[] = L"tavRoCertProp";
const wchar_t kKsp[] = L"Microsoft Smart Card Key Storage Provider";

class AgentLog : public CRegisteredCardTest
{
protected:
    void SetUp() override
    {
        CRegisteredCardTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        m_agent.Close();
        if (HasFailure())
            printf("the agent's log:\n%s\n", ProgramLogText(kAgentProgram).c_str());
        m_pLogSwitch.reset();
        CRegisteredCardTest::TearDown();
    }

    // Start, a card with two certificates and a key without one comes and goes, WM_CLOSE.
    void RunCardStory()
    {
        ASSERT_TRUE(m_agent.StartAndWaitReady());
        ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false,
                                {Key(L"sign", AT_SIGNATURE, L"card1.der"), Key(L"cng", 0, L"card2.der"),
                                 Key(L"nocert", 0, nullptr)}),
                  ERROR_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return CountMyCertificates(m_card1) == 1 && CountMyCertificates(m_card2) == 1; },
                            TestTimeouts::kActionMs));
        ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
        ASSERT_TRUE(WaitFor([&] { return CountMyCertificates(m_card1) == 0 && CountMyCertificates(m_card2) == 0; },
                            TestTimeouts::kActionMs));
        DWORD dwExitCode = 1;
        ASSERT_TRUE(m_agent.CloseAndWait(TestTimeouts::kActionMs, &dwExitCode));
        EXPECT_EQ(dwExitCode, 0u);
    }

    // Outlives the agent, so that its last lines do not make a file again once the switch has gone.
    std::unique_ptr<CProgramLogSwitch> m_pLogSwitch;
    CAgentProcess m_agent;
};
// The debug log's lines for events of the event log.
size_t CountEvents(const std::vector<std::string>& messages)
{
    size_t c = 0;
    for (const std::string& message : messages)
        c += message.rfind("event ", 0) == 0 ? 1 : 0;
    return c;
}
}  // namespace

TEST_F(AgentLog, TellsACardsWholeStory)
{
    m_pLogSwitch.reset(new CProgramLogSwitch(kAgentProgram, true));
    CardTypeRow skipped = RegisteredRow(L"tavRo Old Card", kAtr, std::vector<BYTE>(kAtr.size(), 0xFF));
    skipped.pszMinidriver = L"tavRoMD.dll.old";
    ASSERT_TRUE(m_rows.Add(skipped));
    // Left by an agent that has ended: the start's sweep removes it.
    ASSERT_TRUE(AddMarkedToMy(FixtureCert(L"card3.der"), kKsp, MarkOfEndedProcess()));

    RunCardStory();
    if (HasFatalFailure())
        return;
    // The second copy of a running agent says why it leaves.
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    EXPECT_EQ(RunProgram(L"tavRoCertProp.exe", L"", TestTimeouts::kLongMs), 0u);
    m_agent.Close();

    const std::vector<std::string> messages = ProgramLogMessages(kAgentProgram);
    // The card types are read in the database's order, before the start's sweep.
    EXPECT_EQ(FirstMissingEvent(messages, {{"card type", "\"tavRo Old Card\"", "skipped", "minidriver", "80000001"},
                                           {"sweep", "start"}}),
              "");
    const std::string missing = FirstMissingEvent(
        messages,
        {
            {"log on", "DebugLog"},
            {"start", "version"},
            {"card type", "\"tavRo Test Card\"", "registered", "3B 8F 80 01 80 31 80 65", "FF FF FF FF FF FF FF FF"},
            {"card types", "registered", "tavRoMD.dll", "1"},
            {"sweep", "start", "removed", "1"},
            {"smart-card service", "available"},
            {"reader \"Reader\"", "seen", "empty"},
            {"card arrived", "\"Reader\"", "3B 8F 80 01 80 31 80 65", "registered", "\"tavRo Test Card\"", "import"},
            // The whole card is read before its certificates are added in one store round.
            {"key \"nocert\"", "\"Reader\"", "skipped", "no certificate"},
            {"key \"sign\"", "\"Reader\"", "imported", "CN=tavRo Test Card 1, O=Test"},
            {"key \"cng\"", "\"Reader\"", "imported", "CN=tavRo Test Card 2, O=Test"},
            {"\"Reader\"", "import done", "3"},
            {"card left", "\"Reader\""},
            {"\"Reader\"", "removing", "2 certificates", "CN=tavRo Test Card 1, O=Test",
             "CN=tavRo Test Card 2, O=Test"},
            {"WM_CLOSE", "stopping"},
            {"sweep", "exit", "removed", "0"},
            {"exit"},
            {"start", "version"},
            {"another instance", "window exists"},
        });
    EXPECT_EQ(missing, "") << "missing, or out of order";
}

TEST_F(AgentLog, NoFileWhileTheLogIsOff)
{
    m_pLogSwitch.reset(new CProgramLogSwitch(kAgentProgram, false));
    RunCardStory();
    EXPECT_EQ(GetFileAttributesW(ProgramLogPath(kAgentProgram).c_str()), INVALID_FILE_ATTRIBUTES);
}

// A card's life as the event log sees it: nothing while all goes well; an event when a registered
// card's certificates cannot be read, once per insertion.
TEST_F(AgentLog, EventsOfACardsLife)
{
    const struct
    {
        const char* pszCase;
        std::vector<SimKey> keys;
        DWORD cProviderFailures;  // NCryptOpenStorageProvider fails this many times in a row
        const char* pszEvent;     // the one event expected (its text's start), or null
        const char* pszInsert;    // a piece of its text that an insert made
    } cases[] = {
        {"a readable card", {Key(L"sign", AT_SIGNATURE, L"card1.der")}, 0, nullptr, nullptr},
        {"a card whose key has no certificate", {Key(L"nocert", 0, nullptr)}, 0,
         "event 1102: The card in reader \"Reader\" is of a registered card type", "none of its 1 keys"},
        {"the key storage provider fails at every attempt", {Key(L"sign", AT_SIGNATURE, L"card1.der")}, 4,
         "event 1101: The certificates of the card in reader \"Reader\" could not all be read", "after 4 attempts"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        m_pLogSwitch.reset(new CProgramLogSwitch(kAgentProgram, true));
        ASSERT_TRUE(m_agent.StartAndWaitReady());
        for (DWORD nth = 1; nth <= c.cProviderFailures; ++nth)
            ASSERT_EQ(SimFailCall("NCryptOpenStorageProvider", nth, NTE_FAIL), ERROR_SUCCESS);
        ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, c.keys), ERROR_SUCCESS);
        // The import's end: done, or given up after its attempts and their pauses.
        EXPECT_TRUE(WaitForProgramLog(kAgentProgram, c.cProviderFailures ? "import given up" : "import done",
                                      TestTimeouts::kActionMs));
        if (c.pszEvent != nullptr)
        {
            EXPECT_TRUE(WaitForProgramLog(kAgentProgram, c.pszEvent, TestTimeouts::kShortMs));
        }
        ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
        DWORD dwExitCode = 1;
        ASSERT_TRUE(m_agent.CloseAndWait(TestTimeouts::kActionMs, &dwExitCode));
        EXPECT_EQ(dwExitCode, 0u);

        const std::vector<std::string> messages = ProgramLogMessages(kAgentProgram);
        EXPECT_EQ(CountEvents(messages), c.pszEvent != nullptr ? 1u : 0u);
        if (c.pszInsert != nullptr)
        {
            EXPECT_NE(ProgramLogText(kAgentProgram).find(c.pszInsert), std::string::npos);
        }
        m_pLogSwitch.reset();
        SimReset();
        ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    }
}

// Restart Manager, closing the agent around an update of its file: WM_QUERYENDSESSION and then
// WM_ENDSESSION, both with ENDSESSION_CLOSEAPP. The agent agrees, then ends as on WM_CLOSE: the card's
// certificates leave "MY". A cancelled close changes nothing.
TEST_F(AgentLog, RestartManagerClosesItInOrder)
{
    m_pLogSwitch.reset(new CProgramLogSwitch(kAgentProgram, true));
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {Key(L"sign", AT_SIGNATURE, L"card1.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(WaitFor([&] { return CountMyCertificates(m_card1) == 1; }, TestTimeouts::kActionMs));
    EXPECT_TRUE(WaitForProgramLog(kAgentProgram, "restart by Restart Manager after an update: registered",
                                  TestTimeouts::kShortMs));

    EXPECT_EQ(TRUE, m_agent.Send(WM_QUERYENDSESSION, 0, ENDSESSION_CLOSEAPP));
    m_agent.Send(WM_ENDSESSION, FALSE, ENDSESSION_CLOSEAPP);  // another application refused: nothing ends
    EXPECT_TRUE(m_agent.Ping());
    EXPECT_EQ(CountMyCertificates(m_card1), 1u);

    m_agent.Send(WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
    DWORD dwExitCode = 1;
    ASSERT_TRUE(m_agent.Process().WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(dwExitCode, 0u);
    EXPECT_EQ(CountMyCertificates(m_card1), 0u);
    // The same end as WM_CLOSE's: the monitor stopped, the listener's removals, the exit's sweep.
    EXPECT_EQ("", FirstMissingEvent(ProgramLogMessages(kAgentProgram),
                                    {{"closed by Restart Manager"}, {"sweep (exit)"}, {"exit"}}));
}
