// The built agent under Wine, driven from this separate process: the simulated card world on one
// side, the "MY" store as another process sees it on the other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>

#include "AgentProcess.h"
#include "RegisteredCardFixture.h"
#include "CryptHandles.h"
#include "SimControl.h"
#include "StoreTestUtil.h"
#include "TestCard.h"
#include "TestTimeouts.h"

namespace
{
const wchar_t kBase[] = L"Microsoft Base Smart Card Crypto Provider";
const wchar_t kKsp[] = L"Microsoft Smart Card Key Storage Provider";
const wchar_t kSoftware[] = L"Microsoft Software Key Storage Provider";
constexpr DWORD kEventMs = TestTimeouts::kActionMs;
// WM_CLOSE to exit with an import held in card I/O: the monitor's stop (2 s at most), the bounded
// wait for imports (2 s) and two sweeps. Only a wait that is not bounded gets near it.
constexpr DWORD kCloseBoundMs = 7000;

class AgentProgram : public CRegisteredCardTest
{
protected:
    void SetUp() override
    {
        CRegisteredCardTest::SetUp();
        m_software = FixtureCert(L"software.der");
    }
    void TearDown() override
    {
        m_agent.Close();
        // A background program never makes a provider call that could prompt the user.
        EXPECT_EQ(SimCallsThatCouldPrompt(), 0u);
        CRegisteredCardTest::TearDown();
    }

    // A card whose two keys carry card1 (signature key) and card2 (CNG-only key).
    static LONG InsertCard(const wchar_t* pszReader)
    {
        return SimInsertCard(pszReader, kAtr, false, {Key(L"sign", AT_SIGNATURE, L"card1.der"), Key(L"cng", 0, L"card2.der")});
    }
    static bool WaitVisible(const std::vector<BYTE>& der, bool bVisible)
    {
        return WaitFor([&] { return (CountMyCertificates(der) == 1) == bVisible; }, kEventMs);
    }

    CAgentProcess m_agent;
    std::vector<BYTE> m_software;
};
}

TEST_F(AgentProgram, ASecondCopyExitsAtOnceAndLeavesTheStoreAlone)
{
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(AddMarkedToMy(m_card1, kKsp, MarkOfEndedProcess()));  // what a sweep would remove

    const DWORD dwStart = GetTickCount();
    EXPECT_EQ(RunProgram(L"tavRoCertProp.exe", L"", TestTimeouts::kLongMs), 0u);
    EXPECT_LT(GetTickCount() - dwStart, TestTimeouts::kShortMs);
    EXPECT_EQ(CountMyCertificates(m_card1), 1u);
    EXPECT_TRUE(m_agent.Process().IsRunning());
}

TEST_F(AgentProgram, ARegisteredCardsCertificatesComeAndGoWithIt)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());

    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    const auto mine = ListMyCertificates();
    const CMyCertificate* pSign = FindIn(mine, m_card1);
    const CMyCertificate* pCng = FindIn(mine, m_card2);
    ASSERT_NE(pSign, nullptr);
    ASSERT_NE(pCng, nullptr);
    ExpectKeyBinding(*pSign, kBase, L"sign", 1, AT_SIGNATURE);
    ExpectKeyBinding(*pCng, kKsp, L"cng", 0, 0);

    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitVisible(m_card1, false));
    EXPECT_TRUE(WaitVisible(m_card2, false));

    // Back again, and gone with the reader.
    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_EQ(SimRemoveReader(L"Reader"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitVisible(m_card1, false));
    EXPECT_TRUE(WaitVisible(m_card2, false));
}

TEST_F(AgentProgram, AnUnregisteredCardChangesNothing)
{
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader B"), ERROR_SUCCESS);
    ASSERT_TRUE(AddToMy(m_software, kSoftware, L"soft", 0, 0));
    ASSERT_TRUE(m_agent.StartAndWaitReady());

    ASSERT_EQ(SimInsertCard(L"Reader A", Bytes({0x3B, 0x8F, 0x80, 0x02}), false, {Key(L"k", 0, L"card3.der")}), ERROR_SUCCESS);
    ASSERT_EQ(InsertCard(L"Reader B"), ERROR_SUCCESS);  // seen by the same or a later pass
    ASSERT_TRUE(WaitVisible(m_card2, true));
    ASSERT_EQ(SimRemoveCard(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimRemoveCard(L"Reader B"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card2, false));

    const auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, m_software);
}

TEST_F(AgentProgram, CertificatesOfAnAgentThatHasEndedAreSweptAtStart)
{
    const std::vector<BYTE> card3 = FixtureCert(L"card3.der");
    const std::vector<BYTE> card4 = FixtureCert(L"card4.der");
    const std::wstring ended = MarkOfEndedProcess();
    ASSERT_FALSE(ended.empty());
    ASSERT_TRUE(AddMarkedToMy(m_card1, kBase, L"old", 1, AT_SIGNATURE, ended));
    ASSERT_TRUE(AddMarkedToMy(m_card2, kKsp, ended));
    ASSERT_TRUE(AddToMy(card3, kKsp, L"corporate", 0, 0));  // no mark: another program's
    ASSERT_TRUE(AddMarkedToMy(card4, L"Microsoft smart card key storage provider", ended));
    ASSERT_TRUE(AddMarkedToMy(m_software, kSoftware, ended));

    ASSERT_TRUE(m_agent.StartAndWaitReady());
    const auto mine = ListMyCertificates();
    EXPECT_EQ(mine.size(), 3u);
    EXPECT_EQ(FindIn(mine, m_card1), nullptr);
    EXPECT_EQ(FindIn(mine, m_card2), nullptr);
    EXPECT_NE(FindIn(mine, card3), nullptr);
    EXPECT_NE(FindIn(mine, card4), nullptr);
    EXPECT_NE(FindIn(mine, m_software), nullptr);
}

TEST_F(AgentProgram, SomeoneElsesCardCertificatesSurviveStartSuspendLogOffAndExit)
{
    // card3: a corporate card's certificate that another program put into "MY" (no mark). card4: one
    // that the agent of another log-on session added and still uses (this test program stands in for it).
    const std::vector<BYTE> card3 = FixtureCert(L"card3.der");
    const std::vector<BYTE> card4 = FixtureCert(L"card4.der");
    ASSERT_TRUE(AddToMy(card3, kBase, L"corporate", 1, AT_KEYEXCHANGE));
    ASSERT_TRUE(AddMarkedToMy(card4, kKsp, OwnerMarkOf(GetCurrentProcess())));
    const auto othersStay = [&](const char* pszWhen) {
        SCOPED_TRACE(pszWhen);
        EXPECT_EQ(CountMyCertificates(card3), 1u);
        EXPECT_EQ(CountMyCertificates(card4), 1u);
    };
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);

    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(WaitVisible(m_card1, true));
    othersStay("start");
    m_agent.Send(WM_POWERBROADCAST, PBT_APMSUSPEND);
    EXPECT_EQ(CountMyCertificates(m_card1), 0u);
    othersStay("suspend");
    ASSERT_TRUE(WaitVisible(m_card1, false));
    m_agent.Send(WM_ENDSESSION, 1);
    DWORD dwExitCode = 1;
    ASSERT_TRUE(m_agent.Process().WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    othersStay("log-off");

    CAgentProcess second;
    ASSERT_TRUE(second.StartAndWaitReady());
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(second.CloseAndWait(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(CountMyCertificates(m_card1), 0u);
    EXPECT_EQ(CountMyCertificates(m_card2), 0u);
    othersStay("exit");
}

namespace
{
// The property ids of a certificate as the registry behind "MY" holds it: a run of elements, each a
// property id, a reserved DWORD and a length, then that many bytes; the certificate itself is element
// 32. Empty when there is no such entry.
constexpr DWORD kCertificateElementId = 32;
std::vector<DWORD> StoredElementIds(const std::vector<BYTE>& der)
{
    std::vector<DWORD> ids;
    CCertContext cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    BYTE rgbHash[20];
    DWORD cbHash = sizeof(rgbHash);
    if (!cert || !CertGetCertificateContextProperty(cert.Get(), CERT_SHA1_HASH_PROP_ID, rgbHash, &cbHash))
        return ids;
    wchar_t szKey[128] = L"Software\\Microsoft\\SystemCertificates\\MY\\Certificates\\";
    for (DWORD i = 0; i < cbHash; ++i)
        swprintf(szKey + wcslen(szKey), 3, L"%02X", rgbHash[i]);
    DWORD cb = 0;
    if (RegGetValueW(HKEY_CURRENT_USER, szKey, L"Blob", RRF_RT_REG_BINARY, nullptr, nullptr, &cb) != ERROR_SUCCESS)
        return ids;
    std::vector<BYTE> blob(cb);
    if (RegGetValueW(HKEY_CURRENT_USER, szKey, L"Blob", RRF_RT_REG_BINARY, nullptr, blob.data(), &cb) != ERROR_SUCCESS)
        return ids;
    for (size_t i = 0; i + 12 <= cb;)
    {
        DWORD header[3];
        memcpy(header, &blob[i], sizeof(header));
        ids.push_back(header[0]);
        i += 12 + header[2];
    }
    return ids;
}
}

// Wine's CRYPT32 corrupts its heap reading back a certificate whose key-provider information is
// followed by another property: what the agent stores must end with the binding, then the certificate.
TEST_F(AgentProgram, StoredCertificatesEndWithTheirBinding)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    for (const std::vector<BYTE>* pDer : {&m_card1, &m_card2})
    {
        const std::vector<DWORD> ids = StoredElementIds(*pDer);
        ASSERT_GE(ids.size(), 3u);
        EXPECT_EQ(ids[ids.size() - 1], kCertificateElementId);
        EXPECT_EQ(ids[ids.size() - 2], static_cast<DWORD>(CERT_KEY_PROV_INFO_PROP_ID));
        EXPECT_NE(std::find(ids.begin(), ids.end(), static_cast<DWORD>(CERT_DESCRIPTION_PROP_ID)), ids.end());
    }
}

TEST_F(AgentProgram, EachCertificateNamesTheAgentThatAddedIt)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    const std::wstring agentMark = OwnerMarkOf(m_agent.Process().Handle());
    EXPECT_EQ(MarkInMy(m_card1), agentMark);
    EXPECT_EQ(MarkInMy(m_card2), agentMark);

    // The agent of another session takes card1 over (adds it again with its own mark): at the card's
    // removal this agent deletes only what is still its own.
    ASSERT_TRUE(SetMarkInMy(m_card1, OwnerMarkOf(GetCurrentProcess())));
    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card2, false));
    ASSERT_TRUE(m_agent.Ping());
    EXPECT_EQ(CountMyCertificates(m_card1), 1u);
}

TEST_F(AgentProgram, TwoAgentsStartedAtOnceLeaveOneRunning)
{
    for (int iRound = 0; iRound < 5; ++iRound)
    {
        SCOPED_TRACE(testing::Message() << "round " << iRound);
        CChildProcess first, second;
        ASSERT_TRUE(first.Start(L"tavRoCertProp.exe"));
        ASSERT_TRUE(second.Start(L"tavRoCertProp.exe"));
        // One of them gives way at once and exits with 0; the other stays and gets its window.
        CChildProcess* pStaying = nullptr;
        ASSERT_TRUE(WaitFor([&] { return !first.IsRunning() || !second.IsRunning(); }, TestTimeouts::kLongMs));
        pStaying = first.IsRunning() ? &first : &second;
        CChildProcess* pLeaving = pStaying == &first ? &second : &first;
        DWORD dwExitCode = 1;
        ASSERT_TRUE(pLeaving->WaitExit(0, &dwExitCode));
        EXPECT_EQ(dwExitCode, 0u);
        HWND hwnd = nullptr;
        EXPECT_TRUE(WaitFor([&] { return (hwnd = FindProcessWindow(pStaying->Pid(), kAgentWindowClass, kAgentWindowTitle)) != nullptr; },
                            TestTimeouts::kLongMs));
        EXPECT_TRUE(pStaying->IsRunning());
        if (hwnd)
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_TRUE(pStaying->WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    }
}

// A restart as an administrator's script or an upgrade does it: WM_CLOSE, and a new agent started at
// once, while the old one is still ending (its window already gone). The new one waits for the old
// one's end instead of leaving, then runs on: one agent afterwards, importing as before. Also when the
// old one's stop is held by an import in card I/O.
TEST_F(AgentProgram, ARestartRightAfterCloseLeavesOneAgentRunning)
{
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    struct
    {
        const char* pszCase;
        DWORD dwImportHeldMs;  // how long an import of the old agent stays in card I/O; 0: none
    } cases[] = {
        {"a plain close", 0},
        {"a close held by an import in card I/O", 4000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszCase);
        CAgentProcess old;
        ASSERT_TRUE(old.StartAndWaitReady());
        if (c.dwImportHeldMs > 0)
        {
            ASSERT_EQ(SimDelayCall("NCryptGetProperty", c.dwImportHeldMs), ERROR_SUCCESS);
        }
        ASSERT_EQ(InsertCard(L"Reader A"), ERROR_SUCCESS);
        if (c.dwImportHeldMs > 0)
        {
            ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("NCryptGetProperty") > 0; }, kEventMs));
            ASSERT_EQ(SimDelayCall("NCryptGetProperty", 0), ERROR_SUCCESS);  // the call already held stays held
        }
        else
        {
            ASSERT_TRUE(WaitVisible(m_card1, true));
        }

        const ULONGLONG closed = GetTickCount64();
        PostMessageW(old.Window(), WM_CLOSE, 0, 0);
        CChildProcess next;
        ASSERT_TRUE(next.Start(L"tavRoCertProp.exe"));
        DWORD dwExitCode = 1;
        ASSERT_TRUE(old.Process().WaitExit(TestTimeouts::kLongMs, &dwExitCode));
        printf("%s: the old agent ended %llu ms after WM_CLOSE\n", c.pszCase, GetTickCount64() - closed);
        EXPECT_EQ(dwExitCode, 0u);
        // Started while the old one was ending, it did not give way to it.
        DWORD dwNextExitCode = 0;
        EXPECT_FALSE(next.WaitExit(0, &dwNextExitCode)) << "it ended with exit code " << dwNextExitCode;
        HWND hwnd = nullptr;
        EXPECT_TRUE(WaitFor([&] { return (hwnd = FindProcessWindow(next.Pid(), L"tavRoCertProp", L"tavRoCertProp")) != nullptr; },
                            TestTimeouts::kActionMs));
        EXPECT_EQ(ProcessesOf(L"tavRoCertProp.exe"), std::vector<DWORD>{next.Pid()});
        // It works: the card's certificates, which the old agent took out of "MY" as it ended, are back.
        EXPECT_TRUE(WaitVisible(m_card1, true));
        EXPECT_TRUE(WaitVisible(m_card2, true));

        if (hwnd != nullptr)
            PostMessageW(hwnd, WM_CLOSE, 0, 0);
        EXPECT_TRUE(next.WaitExit(TestTimeouts::kLongMs, &dwExitCode));
        ASSERT_EQ(SimRemoveCard(L"Reader A"), ERROR_SUCCESS);
    }
}

TEST_F(AgentProgram, SuspendSweepsAndTheAgentReImportsOnTheNextInsertion)
{
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader B"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader A", kAtr, false, {Key(L"a", 0, L"card1.der")}), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader B", kAtr, false, {Key(L"b", 0, L"card2.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(AddToMy(m_software, kSoftware, L"soft", 0, 0));
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));

    // Other power events change nothing; the suspend sweep is done when the message returns.
    m_agent.Send(WM_POWERBROADCAST, PBT_APMRESUMEAUTOMATIC);
    EXPECT_EQ(ListMyCertificates().size(), 3u);
    m_agent.Send(WM_POWERBROADCAST, PBT_APMSUSPEND);
    auto mine = ListMyCertificates();
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, m_software);
    EXPECT_TRUE(m_agent.Process().IsRunning());

    // The card in reader A comes again; the swept certificate of reader B must stay gone. A card put
    // into reader C after the removal shows that the agent has seen the removal: one status pass
    // reports both readers.
    const std::vector<BYTE> card3 = FixtureCert(L"card3.der");
    ASSERT_EQ(SimRemoveCard(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader C"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader C", kAtr, false, {Key(L"c", 0, L"card3.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(card3, true));
    ASSERT_EQ(SimInsertCard(L"Reader A", kAtr, false, {Key(L"a", 0, L"card1.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(m_agent.Ping());
    EXPECT_EQ(CountMyCertificates(m_card2), 0u);

    ASSERT_EQ(SimRemoveCard(L"Reader A"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitVisible(m_card1, false));
}

TEST_F(AgentProgram, ACardSwappedBetweenTwoLooksBringsOnlyTheNewCardsCertificates)
{
    const std::vector<BYTE> card3 = FixtureCert(L"card3.der");
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));

    // Pulled and another card put in, in one change of the world: the card is present before and after.
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {Key(L"other", 0, L"card3.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(card3, true));
    EXPECT_TRUE(WaitVisible(m_card1, false));
    EXPECT_TRUE(WaitVisible(m_card2, false));

    ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
    EXPECT_TRUE(WaitVisible(card3, false));
}

TEST_F(AgentProgram, AMuteCardIsImportedOnceItAnswersAndRemovedWhenItFallsSilent)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader", kAtr, true, {Key(L"sign", AT_SIGNATURE, L"card1.der")}), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());  // the first pass has seen the mute card
    EXPECT_EQ(CountMyCertificates(m_card1), 0u);

    ASSERT_EQ(SimSetCardMute(L"Reader", false), ERROR_SUCCESS);
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_EQ(SimSetCardMute(L"Reader", true), ERROR_SUCCESS);
    EXPECT_TRUE(WaitVisible(m_card1, false));
}

TEST_F(AgentProgram, ACardPulledAndPutBackDuringItsImportEndsWithTheCardInTheReader)
{
    const std::vector<BYTE> card3 = FixtureCert(L"card3.der");
    struct Case
    {
        const char* what;
        std::vector<SimKey> keysPutBack;
        std::vector<std::vector<BYTE>> expected;
        std::vector<std::vector<BYTE>> gone;
    } cases[] = {
        {"the same card", {Key(L"sign", AT_SIGNATURE, L"card1.der"), Key(L"cng", 0, L"card2.der")}, {m_card1, m_card2}, {}},
        {"another card", {Key(L"other", 0, L"card3.der")}, {card3}, {m_card1, m_card2}},
    };
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Every key read is slow, so the swap lands in the middle of the import.
        ASSERT_EQ(SimDelayCall("NCryptGetProperty", 300), ERROR_SUCCESS);
        ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
        ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("NCryptGetProperty") > 0; }, kEventMs));
        ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, c.keysPutBack), ERROR_SUCCESS);
        ASSERT_EQ(SimDelayCall("NCryptGetProperty", 0), ERROR_SUCCESS);

        for (const auto& der : c.expected)
            EXPECT_TRUE(WaitVisible(der, true));
        for (const auto& der : c.gone)
            EXPECT_TRUE(WaitVisible(der, false));
        EXPECT_TRUE(m_agent.Ping());
        EXPECT_EQ(CountSmartCardBound(ListMyCertificates()), c.expected.size());  // no duplicate, nothing stale

        ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
        EXPECT_TRUE(WaitFor([] { return CountSmartCardBound(ListMyCertificates()) == 0; }, kEventMs));
    }
}

TEST_F(AgentProgram, AKeyReadThatFailsOnceIsTriedAgain)
{
    const SimCallFailure cases[] = {
        {"NCryptGetProperty", 1, NTE_DEVICE_NOT_READY},
        {"NCryptGetProperty", 4, static_cast<LONG>(SCARD_W_REMOVED_CARD)},
        {"NCryptOpenKey", 1, NTE_FAIL},
        {"NCryptOpenKey", 2, static_cast<LONG>(SCARD_E_COMM_DATA_LOST)},
    };
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    for (const SimCallFailure& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.pszFunction << " call " << c.nth);
        ASSERT_EQ(SimFailCall(c.pszFunction, c.nth, c.lCode), ERROR_SUCCESS);
        ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
        EXPECT_TRUE(WaitVisible(m_card1, true));
        EXPECT_TRUE(WaitVisible(m_card2, true));
        EXPECT_EQ(CountSmartCardBound(ListMyCertificates()), 2u);
        ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
        EXPECT_TRUE(WaitFor([] { return CountSmartCardBound(ListMyCertificates()) == 0; }, kEventMs));
    }
}

TEST_F(AgentProgram, EndSessionSweepsAndExitsOnlyWhenTheSessionEnds)
{
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);
    ASSERT_EQ(InsertCard(L"Reader"), ERROR_SUCCESS);
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(WaitVisible(m_card1, true));

    m_agent.Send(WM_ENDSESSION, 0);  // the log-off was cancelled
    EXPECT_EQ(CountMyCertificates(m_card1), 1u);
    EXPECT_TRUE(m_agent.Process().IsRunning());

    m_agent.Send(WM_ENDSESSION, 1);
    EXPECT_EQ(CountMyCertificates(m_card1), 0u);
    EXPECT_EQ(CountMyCertificates(m_card2), 0u);
    DWORD dwExitCode = 1;
    ASSERT_TRUE(m_agent.Process().WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(dwExitCode, 0u);
}

TEST_F(AgentProgram, CloseStopsInOrderAndLeavesNoSmartCardCertificate)
{
    ASSERT_EQ(SimAddReader(L"Reader A"), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(L"Reader B"), ERROR_SUCCESS);
    ASSERT_EQ(InsertCard(L"Reader A"), ERROR_SUCCESS);
    ASSERT_TRUE(AddToMy(m_software, kSoftware, L"soft", 0, 0));
    ASSERT_TRUE(m_agent.StartAndWaitReady());
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    // An import stuck in card I/O at exit must not hold the agent up for long.
    ASSERT_EQ(SimDelayCall("NCryptGetProperty", 8000), ERROR_SUCCESS);
    ASSERT_EQ(SimInsertCard(L"Reader B", kAtr, false, {Key(L"k", 0, L"card3.der")}), ERROR_SUCCESS);
    // The monitor reports the card and its import is held reading the certificate.
    ASSERT_TRUE(WaitFor([] { return SimDelayedCalls("NCryptGetProperty") > 0; }, kEventMs));

    const DWORD dwStart = GetTickCount();
    DWORD dwExitCode = 1;
    ASSERT_TRUE(m_agent.CloseAndWait(TestTimeouts::kLongMs, &dwExitCode));
    EXPECT_EQ(dwExitCode, 0u);
    EXPECT_LT(GetTickCount() - dwStart, kCloseBoundMs);
    SimDelayCall("NCryptGetProperty", 0);

    const auto mine = ListMyCertificates();
    EXPECT_EQ(CountSmartCardBound(mine), 0u);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].der, m_software);
}

TEST(AgentResources, StringsIconsAndManifestAreInTheProgram)
{
    HMODULE hExe = LoadLibraryExW((BinDir() + L"\\tavRoCertProp.exe").c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(hExe, nullptr);
    for (UINT uId : {103u, 109u})
    {
        wchar_t szText[100] = {};
        EXPECT_GT(LoadStringW(hExe, uId, szText, 100), 0) << uId;
        EXPECT_STREQ(szText, L"tavRoCertProp") << uId;
    }
    EXPECT_NE(FindResourceW(hExe, MAKEINTRESOURCEW(107), RT_GROUP_ICON), nullptr);
    EXPECT_NE(FindResourceW(hExe, MAKEINTRESOURCEW(108), RT_GROUP_ICON), nullptr);
    HRSRC hManifest = FindResourceW(hExe, MAKEINTRESOURCEW(1), RT_MANIFEST);
    ASSERT_NE(hManifest, nullptr);
    const char* pszManifest = static_cast<const char*>(LockResource(LoadResource(hExe, hManifest)));
    const std::string manifest(pszManifest, SizeofResource(hExe, hManifest));
    EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
    FreeLibrary(hExe);
}
