// The service process: one instance per session, the published port, shutdown, start failure.
#include "ServiceTestUtil.h"

#include "ProgramLog.h"

#include <sddl.h>

using CServiceProcess = CServiceTest;

TEST_F(CServiceProcess, SecondInstanceExitsAndTheFirstKeepsItsPort)
{
    const DWORD dwPort = m_service.Port();
    DWORD dwExitCode = 0xDEAD;
    CChildProcess second;
    ASSERT_TRUE(second.Start(L"tavRoUI.exe"));
    ASSERT_TRUE(second.WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(0u, dwExitCode);

    DWORD dwNow = 0;
    ASSERT_TRUE(ReadSrvAccess(&dwNow));
    EXPECT_EQ(dwPort, dwNow);
    EXPECT_TRUE(m_service.Process().IsRunning());
    EXPECT_EQ("tavROUI Server Hello v1.0", Command(dwPort, "CACHE#Reader 0#1").hello);
}

// A restart as an administrator's script or an upgrade does it: WM_CLOSE, then a new copy at once,
// while the old one still withdraws its port and ends its connections. The new one waits for the old
// one's end instead of leaving, then publishes its own port and serves: one tavRoUI afterwards.
TEST_F(CServiceProcess, ARestartRightAfterCloseLeavesOneServiceRunning)
{
    const ULONGLONG closed = GetTickCount64();
    PostMessageW(m_service.Window(), WM_CLOSE, 0, 0);
    CChildProcess next;
    ASSERT_TRUE(next.Start(L"tavRoUI.exe"));
    DWORD dwExitCode = 0xDEAD;
    ASSERT_TRUE(m_service.Process().WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    printf("the old instance ended %llu ms after WM_CLOSE\n", GetTickCount64() - closed);
    EXPECT_EQ(0u, dwExitCode);
    // Started while the old one was ending, it did not give way to it.
    DWORD dwNextExitCode = 0;
    EXPECT_FALSE(next.WaitExit(0, &dwNextExitCode)) << "it ended with exit code " << dwNextExitCode;

    DWORD dwPort = 0;
    ASSERT_TRUE(WaitFor([&] { return ReadSrvAccess(&dwPort) && FindProcessWindow(next.Pid(), L"TAVROUI", L"tavRoUI"); },
                        TestTimeouts::kActionMs));
    EXPECT_EQ(ProcessesOf(L"tavRoUI.exe"), std::vector<DWORD>{next.Pid()});
    std::string text;
    ASSERT_TRUE(ReplyText(Command(dwPort, "CACHE#Reader 0#123456"), &text));
    EXPECT_EQ("OK", text);

    PostMessageW(FindProcessWindow(next.Pid(), L"TAVROUI", L"tavRoUI"), WM_CLOSE, 0, 0);
    EXPECT_TRUE(next.WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(0u, dwExitCode);
}

TEST_F(CServiceProcess, PortInHostOrderThenCloseWithdrawsItAndExitsOnceItsConnectionsEnd)
{
    const DWORD dwPort = m_service.Port();
    ASSERT_GT(dwPort, 0u);
    ASSERT_LE(dwPort, 0xFFFFu);
    std::string text;
    ASSERT_TRUE(ReplyText(Command(dwPort, "CACHE#Reader 0#123456"), &text));  // connects to htons(SrvAccess)
    EXPECT_EQ("OK", text);

    // A client that has its reply but keeps its end open: its connection is still being ended.
    CRawClient held(dwPort);
    bool bEnded = false;
    ASSERT_TRUE(held.Connected());
    ASSERT_TRUE(held.Send("tavROUI Client Hello"));
    ASSERT_EQ("tavROUI Server Hello v1.0", held.Read(25, TestTimeouts::kShortMs, &bEnded));
    ASSERT_TRUE(held.Send("tavROUI Client CMD: CACHE#Reader 0#123456"));
    ASSERT_EQ("tavROUI Server RESP: OK", held.Read(64, TestTimeouts::kShortMs, &bEnded));

    HWND hwnd = m_service.Window();
    ASSERT_NE(nullptr, hwnd);
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitFor([] { return !RegValueExists(HKEY_CURRENT_USER, kServiceKey, kSrvAccess); },
                        TestTimeouts::kActionMs));
    // The listener closes right after SrvAccess goes: a connect made in between may succeed, so wait for
    // the refusal, then see that the process waits for the connection it still serves.
    const auto refused = [dwPort] {
        return !Converse(dwPort, "tavROUI Client Hello", "", TestTimeouts::kShortMs).bConnected;
    };
    EXPECT_TRUE(WaitFor(refused, TestTimeouts::kShortMs));
    EXPECT_FALSE(m_service.Process().WaitExit(TestTimeouts::kQuietMs));

    const ULONGLONG t0 = GetTickCount64();
    shutdown(held.Get(), SD_SEND);
    DWORD dwExitCode = 0xDEAD;
    ASSERT_TRUE(m_service.Process().WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    printf("exit %llu ms after the last client ended its side\n", GetTickCount64() - t0);
    EXPECT_EQ(0u, dwExitCode);
    EXPECT_LT(GetTickCount64() - t0, static_cast<ULONGLONG>(TestTimeouts::kShortMs));
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, kServiceKey, kSrvAccess));
}

namespace
{
// Lets everybody read the key but nobody write it; the owner may still change the DACL back.
bool SetKeyReadOnly(bool bReadOnly)
{
    HKEY hKey = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kServiceKey, 0, nullptr, 0, READ_CONTROL | WRITE_DAC, nullptr, &hKey,
                        nullptr) != ERROR_SUCCESS)
        return false;
    PSECURITY_DESCRIPTOR pSd = nullptr;
    const wchar_t* pszSddl = bReadOnly ? L"D:P(A;;KR;;;WD)" : L"D:P(A;;KA;;;WD)";
    bool bOk = ConvertStringSecurityDescriptorToSecurityDescriptorW(pszSddl, SDDL_REVISION_1, &pSd, nullptr) &&
               RegSetKeySecurity(hKey, DACL_SECURITY_INFORMATION, pSd) == ERROR_SUCCESS;
    LocalFree(pSd);
    RegCloseKey(hKey);
    return bOk;
}
}  // namespace

TEST(CServiceStart, RegistryWriteFailureEndsWithZeroAndNoSrvAccess)
{
    const CProgramLogSwitch logSwitch(L"tavRoUI", true);
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kSrvAccess);
    ASSERT_TRUE(SetKeyReadOnly(true));
    HKEY hKey = nullptr;
    const LONG rcProbe = RegOpenKeyExW(HKEY_CURRENT_USER, kServiceKey, 0, KEY_WRITE, &hKey);
    if (hKey != nullptr)
        RegCloseKey(hKey);
    ASSERT_EQ(ERROR_ACCESS_DENIED, rcProbe) << "the registry does not enforce the key's DACL";

    CChildProcess service;
    ASSERT_TRUE(service.Start(L"tavRoUI.exe"));
    DWORD dwExitCode = 0xDEAD;
    const ULONGLONG t0 = GetTickCount64();
    const bool bExited = service.WaitExit(TestTimeouts::kActionMs, &dwExitCode);
    const ULONGLONG elapsed = GetTickCount64() - t0;
    EXPECT_TRUE(SetKeyReadOnly(false));
    ASSERT_TRUE(bExited);
    EXPECT_EQ(0u, dwExitCode);
    printf("exit %llu ms after the launch (no connection to wait for: no pause)\n", elapsed);
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, kServiceKey, kSrvAccess));
    // The event log is told, with the value that could not be written.
    EXPECT_NE(std::string::npos, ProgramLogText(L"tavRoUI").find("event 2002: The CAN prompt service could not "
                                                                 "publish its port in HKEY_CURRENT_USER\\Software\\"
                                                                 "Veskara eID\\SrvAccess"));
}

// Restart Manager, closing the service around an update of its file: WM_QUERYENDSESSION and then
// WM_ENDSESSION, both with ENDSESSION_CLOSEAPP. The service agrees, then ends as on WM_CLOSE: SrvAccess
// withdrawn, the listener closed, exit code 0. A cancelled close changes nothing.
TEST_F(CServiceProcess, RestartManagerClosesItInOrder)
{
    // Started again with its log on, which shows its registration for a restart and its end.
    ASSERT_TRUE(m_service.Stop());
    const CProgramLogSwitch logSwitch(L"tavRoUI", true);
    ASSERT_TRUE(m_service.Start());
    HWND hwnd = m_service.Window();
    ASSERT_NE(nullptr, hwnd);
    const auto send = [hwnd](UINT uMessage, WPARAM wParam) {
        DWORD_PTR result = 0;
        SendMessageTimeoutW(hwnd, uMessage, wParam, ENDSESSION_CLOSEAPP, SMTO_NORMAL, TestTimeouts::kLongMs, &result);
        return result;
    };
    EXPECT_EQ(DWORD_PTR(TRUE), send(WM_QUERYENDSESSION, 0));
    send(WM_ENDSESSION, FALSE);  // another application refused: nothing ends
    EXPECT_TRUE(m_service.Process().IsRunning());
    std::string text;
    EXPECT_TRUE(ReplyText(Command(m_service.Port(), "CACHE#Reader 0#123456"), &text));

    send(WM_ENDSESSION, TRUE);
    DWORD dwExitCode = 0xDEAD;
    ASSERT_TRUE(m_service.Process().WaitExit(TestTimeouts::kActionMs, &dwExitCode));
    EXPECT_EQ(0u, dwExitCode);
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, kServiceKey, kSrvAccess));
    EXPECT_EQ("", FirstMissingEvent(ProgramLogMessages(L"tavRoUI"),
                                    {{"Restart Manager", "registered"},
                                     {"closed by Restart Manager"},
                                     {"SrvAccess withdrawn"},
                                     {"listener closed"},
                                     {"exit"}}));
}
