/*
 * Drives the service under test from outside. It provides loopback clients that speak its
 * hello-and-command protocol to the port it publishes in the registry, control of its process and
 * hidden window, and dialog handles found by process, class and owner. CService::Start must
 * succeed before Port holds anything, and Converse, Command and CRawClient all need that port. The
 * CServiceTest fixture resets the simulated readers and the service's registry values before each
 * start and stops the service afterwards. Dialog input is posted, so the helpers return before the
 * dialog has acted on it.
 */
#include "ServiceTestUtil.h"

#include "LoopbackClient.h"

#include <cstdio>
#include <cstring>
#include <thread>

const char kReplyPrefix[] = "tavROUI Server RESP: ";

namespace
{
// Started once for the test program, never cleaned up: clients may run until the program ends.
void StartWinsockOnce()
{
    // A function-local static is built once, even when CommandAsync threads reach it together; the
    // cast only marks the pointer as used.
    static CWinsockSession* s_pWinsock = new CWinsockSession;
    static_cast<void>(s_pWinsock);
}

// Reads until cbWanted bytes (0: no limit), the end of stream (sets *pbEnded: recv saw the end, not a
// reset) or the deadline.
std::string Receive(CLoopbackClient& client, size_t cbWanted, ULONGLONG deadline, bool* pbEnded)
{
    std::string data;
    const ReceiveEnd end = client.Receive(cbWanted, deadline, &data);
    *pbEnded = end == ReceiveEnd::Closed && client.LastError() == 0;
    return data;
}
}  // namespace

bool ReadSrvAccess(DWORD* pdwPort)
{
    return RegGetDword(HKEY_CURRENT_USER, kServiceKey, kSrvAccess, pdwPort);
}

CConversation Converse(DWORD dwPort, const std::string& hello, const std::string& command, DWORD timeoutMs)
{
    StartWinsockOnce();
    CConversation c;
    // One deadline covers connecting and both reads, so time spent connecting shortens the wait
    // for the reply.
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    CLoopbackClient client;
    if (client.Connect(dwPort, deadline) != 0)
        return c;
    c.bConnected = true;
    client.Send(hello);
    // 25 is the length of "tavROUI Server Hello v1.0". The command is sent only after that exact
    // text; otherwise reply stays empty and bEnded describes how the hello read ended.
    c.hello = Receive(client, 25, deadline, &c.bEnded);
    if (c.hello == "tavROUI Server Hello v1.0")
    {
        client.Send(command);
        // Limit 0 reads to end of stream or the deadline, and bEnded is overwritten with how this
        // read ended.
        c.reply = Receive(client, 0, deadline, &c.bEnded);
    }
    return c;
}

CConversation Command(DWORD dwPort, const std::string& text, DWORD timeoutMs)
{
    return Converse(dwPort, "tavROUI Client Hello", "tavROUI Client CMD: " + text, timeoutMs);
}

std::future<CConversation> CommandAsync(DWORD dwPort, const std::string& text, DWORD timeoutMs)
{
    return std::async(std::launch::async, [=] { return Command(dwPort, text, timeoutMs); });
}

CRawClient::CRawClient(DWORD dwPort)
{
    StartWinsockOnce();
    m_bConnected = m_client.Connect(dwPort, GetTickCount64() + TestTimeouts::kActionMs) == 0;
}

bool CRawClient::Send(const std::string& data)
{
    return m_client.Send(data);
}

std::string CRawClient::Read(size_t cb, DWORD timeoutMs, bool* pbEnded)
{
    return Receive(m_client, cb, GetTickCount64() + timeoutMs, pbEnded);
}

// Polls in 50 ms steps until timeoutMs has passed. Without between, an end of stream or a receive
// error counts as closed. With between, a clean end of stream is ignored and only a failed receive
// or send counts.
long long CRawClient::WaitClosed(DWORD timeoutMs, const std::function<void()>& between)
{
    const ULONGLONG t0 = GetTickCount64();
    while (GetTickCount64() - t0 < timeoutMs)
    {
        if (between)
            between();
        WSAPOLLFD fd = {m_client.Get(), POLLRDNORM, 0};
        if (WSAPoll(&fd, 1, 50) > 0)
        {
            char chunk[4096];
            const int cb = recv(m_client.Get(), chunk, sizeof(chunk), 0);
            if (cb < 0 || (cb == 0 && !between))
                return static_cast<long long>(GetTickCount64() - t0);
        }
        if (between && send(m_client.Get(), "x", 1, 0) < 0)
            return static_cast<long long>(GetTickCount64() - t0);
    }
    return -1;
}

// Requires bEnded, so a reply cut short by the deadline or a reset is refused even when its prefix
// is whole; "tavROUI Server RESP: X" yields "X".
bool ReplyText(const CConversation& c, std::string* pText)
{
    const size_t cbPrefix = strlen(kReplyPrefix);
    if (!c.bEnded || c.reply.size() < cbPrefix || c.reply.compare(0, cbPrefix, kReplyPrefix) != 0)
        return false;
    *pText = c.reply.substr(cbPrefix);
    return true;
}

CService::~CService()
{
    if (m_process.IsRunning())
        Stop();
}

bool CService::Start()
{
    // Removed first so a port left by an earlier run cannot satisfy the wait below before this
    // process publishes its own.
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kSrvAccess);
    if (!m_process.Start(L"tavRoUI.exe"))
        return false;
    if (WaitFor([this] { return ReadSrvAccess(&m_dwPort) && Window() != nullptr; }, TestTimeouts::kLongMs))
        return true;
    DWORD dwExitCode = 0;
    // WaitExit with 0 only checks for an exit; when the process is still up, dwExitCode stays 0
    // and is printed after "running".
    printf("tavRoUI did not come up: SrvAccess %s, window %p, %s %lu\n",
           ReadSrvAccess(&m_dwPort) ? "present" : "missing", static_cast<void*>(Window()),
           m_process.WaitExit(0, &dwExitCode) ? "exited with" : "running", dwExitCode);
    return false;
}

HWND CService::Window() const
{
    return FindProcessWindow(m_process.Pid(), ProductNames::kServiceWindowClass, ProductNames::kServiceWindowTitle);
}

// Returns true only when the window was found and the process exited in time. With no window it
// still waits; on timeout the process is terminated and false is returned.
bool CService::Stop(DWORD* pExitCode, DWORD timeoutMs)
{
    HWND hwnd = Window();
    if (hwnd != nullptr)
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
    if (m_process.WaitExit(timeoutMs, pExitCode))
        return hwnd != nullptr;
    m_process.Terminate();
    return false;
}

HWND FindCanDialog(DWORD dwPid)
{
    return FindProcessWindow(dwPid, L"#32770", L"Orvell Middleware");
}

HWND WaitForCanDialog(DWORD dwPid, DWORD timeoutMs)
{
    HWND hwnd = nullptr;
    WaitFor([&] { return (hwnd = FindCanDialog(dwPid)) != nullptr; }, timeoutMs);
    return hwnd;
}

namespace
{
struct CFindOwned
{
    DWORD dwPid;
    HWND hOwner;
    HWND hFound;
};

// Matches a window of the given process that is owned by the given dialog and has the dialog
// class; returning FALSE stops EnumWindows at the first match.
BOOL CALLBACK FindOwnedProc(HWND hwnd, LPARAM lParam)
{
    auto* pFind = reinterpret_cast<CFindOwned*>(lParam);
    DWORD dwPid = 0;
    GetWindowThreadProcessId(hwnd, &dwPid);
    wchar_t szClass[32] = {};
    GetClassNameW(hwnd, szClass, ARRAYSIZE(szClass));
    if (dwPid == pFind->dwPid && GetWindow(hwnd, GW_OWNER) == pFind->hOwner && wcscmp(szClass, L"#32770") == 0)
    {
        pFind->hFound = hwnd;
        return FALSE;
    }
    return TRUE;
}
}  // namespace

HWND WaitForWarningBox(DWORD dwPid, HWND hDialog, DWORD timeoutMs)
{
    CFindOwned find = {dwPid, hDialog, nullptr};
    WaitFor([&] {
        EnumWindows(FindOwnedProc, reinterpret_cast<LPARAM>(&find));
        return find.hFound != nullptr;
    }, timeoutMs);
    return find.hFound;
}

std::wstring ControlText(HWND hDialog, int id)
{
    return GetWindowTextString(GetDlgItem(hDialog, id));
}

void TypeText(HWND hDialog, int id, const std::wstring& text)
{
    HWND hEdit = GetDlgItem(hDialog, id);
    for (wchar_t ch : text)
        PostMessageW(hEdit, WM_CHAR, ch, 1);
}

void Click(HWND hDialog, int id)
{
    PostMessageW(GetDlgItem(hDialog, id), BM_CLICK, 0, 0);
}

#include "SimControl.h"

void CServiceTest::InsertCard(const std::wstring& reader)
{
    ASSERT_EQ(0, SimInsertCard(reader, {0x3B, 0x8F, 0x80, 0x01, 0x80, 0x4F}, false, {})) << SimLastError().c_str();
}

// The world is reset and a card inserted before Start, so the service is launched with a reader
// that already holds a card and with no registry settings left from an earlier test.
void CServiceTest::SetUp()
{
    ASSERT_EQ(0, SimReset()) << SimLastError().c_str();
    ASSERT_EQ(0, SimAddReader(L"Reader 0"));
    InsertCard(L"Reader 0");
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kDisablePaceUI);
    RegDeleteTreeIfAny(HKEY_CURRENT_USER, kLanguagesKey);
    ASSERT_TRUE(m_service.Start());
}

void CServiceTest::TearDown()
{
    m_service.Stop();
}



bool NativeClientHello(DWORD dwPort, std::string* pReceived)
{
    char szOut[MAX_PATH];
    // The process id keeps concurrent test programs from sharing one file; for pid 42 the Windows
    // path becomes Z:\tmp\tavro-native-client-42.out.
    snprintf(szOut, sizeof(szOut), "/tmp/tavro-native-client-%lu.out", GetCurrentProcessId());
    std::wstring outWindows = L"Z:" + Utf8ToWide(szOut);
    for (auto& ch : outWindows)
        ch = ch == L'/' ? L'\\' : ch;
    // Deleted first so a file left by an earlier run is not read as this run's output.
    DeleteFileW(outWindows.c_str());

    char szScript[512];
    // The script writes to a .tmp file and renames it once cat ends, after at most 10 seconds. The
    // file therefore appears only when complete, and the wait below never sees partial output.
    snprintf(szScript, sizeof(szScript),
             "exec 3<>/dev/tcp/127.0.0.1/%lu; printf 'tavROUI Client Hello' >&3; "
             "timeout 10 cat <&3 > %s.tmp; mv %s.tmp %s",
             dwPort, szOut, szOut, szOut);
    CChildProcess start;
    if (!start.Start(L"C:\\windows\\system32\\start.exe", L"/unix /bin/bash -c \"" + Utf8ToWide(szScript) + L"\""))
        return false;
    if (!WaitFor([&] { return GetFileAttributesW(outWindows.c_str()) != INVALID_FILE_ATTRIBUTES; },
                 TestTimeouts::kLongMs))
        return false;
    const std::vector<BYTE> bytes = ReadFileBytes(outWindows);
    pReceived->assign(bytes.begin(), bytes.end());
    DeleteFileW(outWindows.c_str());
    return true;
}
