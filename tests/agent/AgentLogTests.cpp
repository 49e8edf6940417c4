// The built agent's debug log, switched on by the user policy value: one line per event of a card's
// story, from the card types read at start to the sweep at exit. Switched off (the default): no file.
#include <gtest/gtest.h>

#include "ProgramLog.h"
#include "AgentProcess.h"
#include "CardTypeRows.h"
#include "SimControl.h"
#include "StoreTestUtil.h"
#include "TestCard.h"
#include "TestTimeouts.h"

#include <cstdio>
#include <memory>

namespace
{
const wchar_t kAgentProgram[] = L"tavRoCertProp";
const wchar_t kKsp[] = L"Microsoft Smart Card Key Storage Provider";

class AgentLog : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(SimReset(), ERROR_SUCCESS) << WideToUtf8(SimLastError());
        ClearMy();
        ASSERT_TRUE(m_rows.Add(RegisteredRow(L"tavRo Test Card", kAtr, std::vector<BYTE>(kAtr.size(), 0xFF))));
        m_card1 = FixtureCert(L"card1.der");
        m_card2 = FixtureCert(L"card2.der");
        ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    }
    void TearDown() override
    {
        m_agent.Close();
        if (HasFailure())
            printf("the agent's log:\n%s\n", ProgramLogText(kAgentProgram).c_str());
        m_pLogSwitch.reset();
        SimReset();
        ClearMy();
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
    CCardTypeRows m_rows;
    CAgentProcess m_agent;
    std::vector<BYTE> m_card1, m_card2;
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
    EXPECT_EQ(FirstMissingInOrder(messages, {R"(card type "tavRo Old Card" skipped: its minidriver \("80000001"\) )"
                                             R"(value is missing or does not end in tavRoMD\.dll)",
                                             R"(sweep \(start\): .*)"}),
              "");
    const std::string missing = FirstMissingInOrder(
        messages,
        {
            R"(log on \(HKCU\\SOFTWARE\\Policies\\Veskara eID\\DebugLog\))",
            R"(start, version \d+\.\d+\.\d+)",
            R"(card type "tavRo Test Card" registered: ATR 3B 8F 80 01 80 31 80 65, mask FF FF FF FF FF FF FF FF)",
            R"(card types registered for tavRoMD\.dll: 1)",
            R"(sweep \(start\): stale certificates removed from MY: 1)",
            R"(smart-card service available)",
            R"(reader "Reader" seen: empty)",
            R"(card arrived in reader "Reader": ATR 3B 8F 80 01 80 31 80 65, registered \(card type "tavRo Test Card"\): import starts)",
            // The whole card is read before its certificates are added in one store round.
            R"(key "nocert" in reader "Reader" skipped: no certificate on the key)",
            R"(key "sign" in reader "Reader": certificate imported: CN=tavRo Test Card 1, O=Test)",
            R"(key "cng" in reader "Reader": certificate imported: CN=tavRo Test Card 2, O=Test)",
            R"(reader "Reader": import done, keys handled: 3)",
            R"(card left reader "Reader")",
            R"(reader "Reader": removing 2 certificates from MY: CN=tavRo Test Card 1, O=Test; CN=tavRo Test Card 2, O=Test)",
            R"(WM_CLOSE: stopping)",
            R"(sweep \(exit\): stale certificates removed from MY: 0)",
            R"(exit)",
            R"(start, version .*)",
            R"(another instance runs in this log-on session \(its window exists\): exit)",
        });
    EXPECT_EQ(missing, "") << "missing, or out of order";
}

TEST_F(AgentLog, NoFileWhileTheLogIsOff)
{
    m_pLogSwitch.reset(new CProgramLogSwitch(kAgentProgram, false));
    RunCardStory();
    EXPECT_EQ(GetFileAttributesW(ProgramLogPath(kAgentProgram).c_str()), INVALID_FILE_ATTRIBUTES);
}
