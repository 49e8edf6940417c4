// The built agent while readers come and go between its reader list and its status wait: calls of
// the simulated world are held at their entry, so each change lands exactly between two calls. In
// every case a registered card put into the reader afterwards must bring its certificates to "MY".
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "AgentProcess.h"
#include "RegisteredCardFixture.h"
#include "SimControl.h"
#include "TestCard.h"
#include "TestTimeouts.h"

namespace
{
constexpr DWORD kEventMs = TestTimeouts::kActionMs;
const char kList[] = "SCardListReadersW";
const char kWait[] = "SCardGetStatusChangeW";
const char kContext[] = "SCardEstablishContext";
const wchar_t kReader[] = L"Race Reader";
const wchar_t kOther[] = L"Other Reader";
constexpr int kRaceRounds = 20;

// One way a reader can come and go. The steps run with the agent's first status wait (or, for a
// known reader, a later one) held at its entry.
struct RaceCase
{
    const char* pszName;
    bool bOtherReader;      // another reader stays plugged in throughout
    bool bKeepService;      // the service runs on without readers (before Windows 8)
    bool bKnownFirst;       // the agent has seen the reader before it goes
    void (*pfnWhileWaitHeld)();
};

class AgentReaderRace : public CRegisteredCardTestOf<::testing::TestWithParam<RaceCase>>
{
protected:
    void TearDown() override
    {
        const DWORD cCallsThatCouldPrompt = SimCallsThatCouldPrompt();
        SimReset();  // lets any held call go
        if (m_starter.joinable())
            m_starter.join();
        m_agent.Close();
        EXPECT_EQ(cCallsThatCouldPrompt, 0u);
        CRegisteredCardTestOf::TearDown();
    }

    // Starts the agent on a thread of its own: its start waits for the monitor's first pass, which a
    // held call keeps from ending.
    void StartAgent()
    {
        m_starter = std::thread([this] { m_bReady = m_agent.StartAndWaitReady(); });
    }
    bool JoinStarter()
    {
        m_starter.join();
        return m_bReady;
    }

    // A card with one key in the reader; true once its certificate is in "MY" and, after the card
    // is pulled, gone again.
    bool CardComesAndGoes(const wchar_t* pszReader)
    {
        if (SimInsertCard(pszReader, kAtr, false, {Key(L"sign", AT_SIGNATURE, L"card1.der")}) != ERROR_SUCCESS)
            return false;
        if (!WaitFor([&] { return CountMyCertificates(m_card1) == 1; }, kEventMs))
            return false;
        if (SimRemoveCard(pszReader) != ERROR_SUCCESS)
            return false;
        return WaitFor([&] { return CountMyCertificates(m_card1) == 0; }, kEventMs);
    }

    CAgentProcess m_agent;
    std::thread m_starter;
    bool m_bReady = false;
};

bool Hold(const char* pszFunction)
{
    return SimHoldCall(pszFunction, 1) == ERROR_SUCCESS;
}

bool WaitHeld(const char* pszFunction)
{
    return WaitFor([&] { return SimIsCallHeld(pszFunction); }, kEventMs);
}

bool Release(const char* pszFunction)
{
    return SimReleaseCall(pszFunction) == ERROR_SUCCESS;
}

// Gone before the wait, back before the next list: the wait finds the reader unknown.
void GoneBackBeforeNextList()
{
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Hold(kList));
    ASSERT_TRUE(Release(kWait));
    ASSERT_TRUE(WaitHeld(kList));
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Release(kList));
}

// Gone before the wait and still gone at the next list; back before the wait after that.
void GoneForOneList()
{
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Hold(kList));
    ASSERT_TRUE(Release(kWait));
    ASSERT_TRUE(WaitHeld(kList));
    ASSERT_TRUE(Hold(kWait));
    ASSERT_TRUE(Release(kList));
    ASSERT_TRUE(WaitHeld(kWait));
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Release(kWait));
}

// Unplugged and plugged in again before the wait looks: a new reader under the same name.
void GoneAndBackBeforeTheWait()
{
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Release(kWait));
}

// The last reader leaves: the service stops, the wait fails, and the agent asks for a new context
// until a reader is plugged in again.
void LastReaderGoneServiceStops()
{
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Hold(kContext));
    ASSERT_TRUE(Release(kWait));
    ASSERT_TRUE(WaitHeld(kContext));
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(Release(kContext));
}

const RaceCase kCases[] = {
    {"FirstWaitFindsItGoneBackBeforeTheNextList", true, false, false, GoneBackBeforeNextList},
    {"FirstWaitFindsItGoneBackBeforeTheNextListServiceKept", false, true, false, GoneBackBeforeNextList},
    {"FirstWaitFindsItGoneAndOneListMissesIt", true, false, false, GoneForOneList},
    {"GoneAndBackBeforeTheFirstWait", true, false, false, GoneAndBackBeforeTheWait},
    {"AKnownReaderGoneAtAWaitBackBeforeTheNextList", true, false, true, GoneBackBeforeNextList},
    {"TheLastReaderLeavesBeforeTheFirstWaitAndTheServiceStops", false, false, false, LastReaderGoneServiceStops},
};
}

TEST_P(AgentReaderRace, TheCardsCertificatesArrive)
{
    const RaceCase& c = GetParam();
    ASSERT_EQ(SimKeepServiceWithoutReaders(c.bKeepService), ERROR_SUCCESS);
    if (c.bOtherReader)
    {
        ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    }
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);

    if (c.bKnownFirst)
    {
        ASSERT_TRUE(m_agent.StartAndWaitReady());
        ASSERT_TRUE(Hold(kWait));
    }
    else
    {
        ASSERT_TRUE(Hold(kWait));
        StartAgent();
    }
    ASSERT_TRUE(WaitHeld(kWait));
    c.pfnWhileWaitHeld();
    if (HasFatalFailure())
        return;
    if (!c.bKnownFirst)
    {
        ASSERT_TRUE(JoinStarter());
    }

    EXPECT_TRUE(CardComesAndGoes(kReader));
}

INSTANTIATE_TEST_SUITE_P(Cases, AgentReaderRace, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RaceCase>& info) {
                             return std::string(info.param.pszName);
                         });

// The race of the first case, again and again in one agent: each round a reader that the agent has
// just listed is gone when its first wait looks and back before the next list.
TEST_F(AgentReaderRace, TheRaceTwentyTimesImportsEveryTime)
{
    ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());

    int cImported = 0;
    for (int i = 0; i < kRaceRounds; ++i)
    {
        const std::wstring reader = L"Race Reader " + std::to_wstring(i);
        ASSERT_TRUE(Hold(kList));
        ASSERT_TRUE(WaitHeld(kList));
        ASSERT_EQ(SimAddReader(reader), ERROR_SUCCESS);
        ASSERT_TRUE(Hold(kWait));
        ASSERT_TRUE(Release(kList));
        ASSERT_TRUE(WaitHeld(kWait));  // the list that holds the new reader is done
        ASSERT_EQ(SimRemoveReader(reader), ERROR_SUCCESS);
        ASSERT_TRUE(Hold(kList));
        ASSERT_TRUE(Release(kWait));
        ASSERT_TRUE(WaitHeld(kList));
        ASSERT_EQ(SimAddReader(reader), ERROR_SUCCESS);
        ASSERT_TRUE(Release(kList));
        if (!CardComesAndGoes(reader.c_str()))
            break;  // a reader the agent went blind to: the rounds after it would only wait as long
        ++cImported;
        ASSERT_EQ(SimRemoveReader(reader), ERROR_SUCCESS);
    }
    printf("race rounds: the certificates came and went in %d of %d\n", cImported, kRaceRounds);
    EXPECT_EQ(cImported, kRaceRounds);
}

// Windows 8 and later: with no reader the smart-card service is stopped. The agent is ready at once
// all the same, and the first reader plugged in (which starts the service) is watched.
TEST_F(AgentReaderRace, WithTheServiceStoppedForWantOfReadersTheAgentIsReadyAndSeesTheFirstReader)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);  // the last one: the service stops
    const DWORD dwStart = GetTickCount();
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    EXPECT_LT(GetTickCount() - dwStart, TestTimeouts::kShortMs);  // not the monitor's 20 s fallback

    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    EXPECT_TRUE(CardComesAndGoes(kReader));
    // The card leaves with its reader, the last one: the service stops again, and the certificates go.
    ASSERT_EQ(SimInsertCard(kReader, kAtr, false, {Key(L"sign", AT_SIGNATURE, L"card1.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(WaitFor([&] { return CountMyCertificates(m_card1) == 1; }, kEventMs));
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    EXPECT_TRUE(WaitFor([&] { return CountMyCertificates(m_card1) == 0; }, kEventMs));
}
