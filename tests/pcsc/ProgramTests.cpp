// The unchanged programs through the bridge, against pcscd and a virtual card.
//
// Card presence comes only from the real stack: the programs' winscard.dll is the bridge. The
// keys stay with the simulated ncrypt.dll beside them, which finds a card's keys by reader name:
// its world gets a reader named like the real one, holding a card with the test keys. A key read
// thus succeeds whenever the agent asks, and the agent asks only once PC/SC (pcscd) reports a
// registered card in that reader.
#include "PcscTestBed.h"

#include "SimControl.h"
#include "SocketHandle.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <ws2tcpip.h>

#include <future>

using namespace PcscTestBed;

namespace
{
const wchar_t kServiceKey[] = L"Software\\Veskara eID";

std::vector<BYTE> FixtureCert(const wchar_t* pszName)
{
    return ReadFileBytes(FixturePath(pszName));
}

SimKey Key(const wchar_t* pszName, DWORD dwLegacyKeySpec, const wchar_t* pszCertificate)
{
    SimKey key;
    key.name = pszName;
    key.legacyKeySpec = dwLegacyKeySpec;
    key.hasCertificate = true;
    key.certificate = FixtureCert(pszCertificate);
    return key;
}

// A program of the bridge's folder, ended by WM_CLOSE to its hidden window (forced if need be).
class CProgram
{
public:
    ~CProgram() { Close(); }
    bool Start(const wchar_t* pszProgram, const wchar_t* pszClass, const wchar_t* pszTitle)
    {
        if (!m_process.Start(pszProgram))
            return false;
        return WaitFor([&] { return (m_hwnd = FindProcessWindow(m_process.Pid(), pszClass, pszTitle)) != nullptr; },
                       TestTimeouts::kLongMs);
    }
    // True once the message loop has dispatched a message sent now: start-up has finished.
    bool Ping() const
    {
        DWORD_PTR result = 0;
        return SendMessageTimeoutW(m_hwnd, WM_NULL, 0, 0, SMTO_NORMAL, TestTimeouts::kLongMs, &result) != 0;
    }
    void Close()
    {
        if (!m_process.IsRunning())
            return;
        PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
        if (!m_process.WaitExit(TestTimeouts::kActionMs))
            m_process.Terminate();
    }
    CChildProcess& Process() { return m_process; }

private:
    CChildProcess m_process;
    HWND m_hwnd = nullptr;
};

class CPcscProgramTest : public CPcscTest
{
protected:
    void SetUp() override
    {
        CPcscTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(SimReset(), ERROR_SUCCESS) << WideToUtf8(SimLastError());
        ClearMy();
        ASSERT_EQ(SimAddCardType(L"tavRo Test Card", TestAtr(), std::vector<BYTE>(TestAtr().size(), 0xFF)), ERROR_SUCCESS);
        m_card1 = FixtureCert(L"card1.der");
        m_card2 = FixtureCert(L"card2.der");
    }
    void TearDown() override
    {
        m_agent.Close();
        m_service.Close();
        SimReset();
        ClearMy();
        CPcscTest::TearDown();
    }

    // The simulated provider's keys for the real reader iReader: the signature key carries
    // pszFirst, the CNG key pszSecond.
    static void GiveKeysTo(int iReader, const wchar_t* pszFirst = L"card1.der", const wchar_t* pszSecond = L"card2.der")
    {
        ASSERT_EQ(SimAddReader(ReaderName(iReader)), ERROR_SUCCESS);
        ASSERT_EQ(SimInsertCard(ReaderName(iReader), TestAtr(), false,
                                {Key(L"sign", AT_SIGNATURE, pszFirst), Key(L"cng", 0, pszSecond)}),
                  ERROR_SUCCESS);
    }
    bool StartAgent() { return m_agent.Start(L"tavRoCertProp.exe", L"tavRoCertProp", L"tavRoCertProp") && m_agent.Ping(); }
    static bool WaitVisible(const std::vector<BYTE>& der, bool bVisible)
    {
        return WaitFor([&] { return (CountMyCertificates(der) == 1) == bVisible; }, TestTimeouts::kActionMs);
    }

    CProgram m_agent;
    CProgram m_service;
    std::vector<BYTE> m_card1, m_card2;
};

// One command to the service, as a middleware component sends it; the reply's text after
// "tavROUI Server RESP: ", or false when none came.
bool ServiceCommand(const std::string& command, std::string* pText)
{
    PcscTestBed::StartWinsock();
    DWORD dwPort = 0;
    if (!RegGetDword(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess", &dwPort))
        return false;
    CSocket s(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    const DWORD dwTimeout = TestTimeouts::kLongMs;
    setsockopt(s.Get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!s || connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return false;
    const std::string hello = "tavROUI Client Hello";
    const std::string expected = "tavROUI Server Hello v1.0";
    send(s.Get(), hello.data(), static_cast<int>(hello.size()), 0);
    std::string received;
    char chunk[256];
    while (received.size() < expected.size())
    {
        const int cb = recv(s.Get(), chunk, static_cast<int>(expected.size() - received.size()), 0);
        if (cb <= 0)
            return false;
        received.append(chunk, static_cast<size_t>(cb));
    }
    if (received != expected)
        return false;
    const std::string line = "tavROUI Client CMD: " + command;
    send(s.Get(), line.data(), static_cast<int>(line.size()), 0);
    received.clear();
    for (int cb; (cb = recv(s.Get(), chunk, sizeof(chunk), 0)) > 0;)
        received.append(chunk, static_cast<size_t>(cb));
    const std::string prefix = "tavROUI Server RESP: ";
    if (received.compare(0, prefix.size(), prefix) != 0)
        return false;
    *pText = received.substr(prefix.size());
    return true;
}

std::string Pace(int iReader)
{
    std::string text = "(no reply)";
    ServiceCommand("PACE#" + AnsiReaderName(iReader) + "#6#0", &text);
    return text;
}
}  // namespace

TEST_F(CPcscProgramTest, AgentImportsARegisteredCardsCertificatesWhileTheVirtualCardIsIn)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Empty, CSlot::Empty));
    ASSERT_NO_FATAL_FAILURE(GiveKeysTo(0));
    ASSERT_TRUE(StartAgent());

    ASSERT_TRUE(Insert(0, TestAtr()));
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    // The keys' reader scope came from PC/SC: the simulated provider knows the reader by that name only.
    bool bBound = false;
    for (const CMyCertificate& cert : ListMyCertificates())
        bBound = bBound || (cert.der == m_card1 && cert.containerName == L"sign");
    EXPECT_TRUE(bBound);

    ASSERT_TRUE(Remove(0));
    EXPECT_TRUE(WaitVisible(m_card1, false));
    EXPECT_TRUE(WaitVisible(m_card2, false));

    // An unregistered card in the other reader brings nothing, though its reader has keys: the
    // agent has seen it by the time it imports the registered card that came after it.
    ASSERT_NO_FATAL_FAILURE(GiveKeysTo(1, L"card3.der", L"card4.der"));
    ASSERT_TRUE(Insert(1, OtherAtr()));
    CContext context;
    ASSERT_NE(WaitForState(context.Get(), ReaderName(1), SCARD_STATE_PRESENT, true, TestTimeouts::kActionMs), 0u);
    ASSERT_TRUE(Insert(0, TestAtr()));
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    ASSERT_TRUE(Remove(0));
    ASSERT_TRUE(WaitVisible(m_card1, false));
    ASSERT_TRUE(WaitVisible(m_card2, false));
    EXPECT_TRUE(ListMyCertificates().empty());
}

TEST_F(CPcscProgramTest, AgentSurvivesPcscdStoppedAndStarted)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Any));
    ASSERT_NO_FATAL_FAILURE(GiveKeysTo(0));
    ASSERT_TRUE(StartAgent());
    ASSERT_TRUE(WaitVisible(m_card1, true));

    // Without the service every reader is gone, and the certificates with them.
    ASSERT_TRUE(StopService());
    EXPECT_TRUE(WaitVisible(m_card1, false));
    EXPECT_TRUE(WaitVisible(m_card2, false));
    EXPECT_TRUE(m_agent.Process().IsRunning());

    // The card stayed in its reader: it comes back with the service.
    ASSERT_TRUE(StartService());
    ASSERT_TRUE(WaitVisible(m_card1, true));
    ASSERT_TRUE(WaitVisible(m_card2, true));
    ASSERT_TRUE(Remove(0));
    EXPECT_TRUE(WaitVisible(m_card1, false));
    ASSERT_TRUE(m_agent.Ping());
}

TEST_F(CPcscProgramTest, ServiceDialogClosesWhenTheCardLeaves)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Any));
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess");
    ASSERT_TRUE(m_service.Start(L"tavRoUI.exe", L"TAVROUI", L"tavRoUI"));
    ASSERT_TRUE(WaitFor([] { DWORD dw = 0; return RegGetDword(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess", &dw); },
                        TestTimeouts::kActionMs));

    auto reply = std::async(std::launch::async, [] { return Pace(0); });
    const DWORD dwPid = m_service.Process().Pid();
    HWND hDialog = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (hDialog = FindProcessWindow(dwPid, L"#32770")) != nullptr; }, TestTimeouts::kActionMs));
    // The dialog's watcher found the card through the bridge (by the reader's 8-bit name turned
    // into UTF-16): it would have cancelled the dialog within its first 250 ms round otherwise.
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(600)), std::future_status::timeout);

    ASSERT_TRUE(Remove(0));
    EXPECT_TRUE(WaitFor([&] { return !IsWindow(hDialog); }, TestTimeouts::kActionMs));
    ASSERT_EQ(reply.wait_for(std::chrono::milliseconds(TestTimeouts::kActionMs)), std::future_status::ready);
    EXPECT_EQ(reply.get(), "");
}

TEST_F(CPcscProgramTest, ServiceForgetsACachedCanWhenTheCardLeaves)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Card, CSlot::Any));
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess");
    ASSERT_TRUE(m_service.Start(L"tavRoUI.exe", L"TAVROUI", L"tavRoUI"));
    ASSERT_TRUE(WaitFor([] { DWORD dw = 0; return RegGetDword(HKEY_CURRENT_USER, kServiceKey, L"SrvAccess", &dw); },
                        TestTimeouts::kActionMs));

    std::string text;
    ASSERT_TRUE(ServiceCommand("CACHE#" + AnsiReaderName(0) + "#123456", &text));
    EXPECT_EQ(Pace(0), "123456");

    // Once the card is out, a PACE finds no CAN: its dialog, with no card to watch, is cancelled at
    // once. The cache's watcher wakes with every other waiter when pcscd sees the card go.
    ASSERT_TRUE(Remove(0));
    CContext context;
    ASSERT_NE(WaitForState(context.Get(), ReaderName(0), SCARD_STATE_EMPTY, true, TestTimeouts::kActionMs), 0u);
    EXPECT_TRUE(WaitFor([] { return Pace(0).empty(); }, TestTimeouts::kActionMs, 100));
}
