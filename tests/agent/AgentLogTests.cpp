// The built agent's debug log, switched on by the user policy value: one line per event of a card's
// story, from the card types read at start to the sweep at exit. Switched off (the default): no file.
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
