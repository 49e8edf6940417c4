#include "ServiceTestUtil.h"

#include "SocketHandle.h"
#include "SocketIo.h"

#include <ws2tcpip.h>

#include <cstdio>
#include <cstring>
#include <thread>

const char kReplyPrefix[] = "tavROUI Server RESP: ";

namespace
{
class CWinsockOnce
{
public:
    CWinsockOnce()
    {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};

// Reads until cbWanted bytes (0: no limit), the end of stream (sets *pbEnded) or the deadline.
std::string Receive(SOCKET s, size_t cbWanted, ULONGLONG deadline, bool* pbEnded)
{
    std::string data;
    *pbEnded = false;
    while (cbWanted == 0 || data.size() < cbWanted)
    {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline)
            break;
        DWORD dwTimeout = static_cast<DWORD>(deadline - now);
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
        char chunk[4096];
        const size_t cbAsk = cbWanted == 0 ? sizeof(chunk) : std::min(sizeof(chunk), cbWanted - data.size());
        const int cb = recv(s, chunk, static_cast<int>(cbAsk), 0);
        if (cb == 0)
        {
            *pbEnded = true;
            break;
        }
        if (cb < 0)
            break;
        data.append(chunk, static_cast<size_t>(cb));
    }
    return data;
}
}  // namespace

bool ReadSrvAccess(DWORD* pdwPort)
{
    return RegGetDword(HKEY_CURRENT_USER, kServiceKey, kSrvAccess, pdwPort);
}

CConversation Converse(DWORD dwPort, const std::string& hello, const std::string& command, DWORD timeoutMs)
{
    static CWinsockOnce s_winsock;
    CConversation c;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    CSocket s(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (!s || connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
        return c;
    c.bConnected = true;
    SendAll(s.Get(), hello.data(), hello.size());
    c.hello = Receive(s.Get(), 25, deadline, &c.bEnded);
    if (c.hello == "tavROUI Server Hello v1.0")
    {
        SendAll(s.Get(), command.data(), command.size());
        c.reply = Receive(s.Get(), 0, deadline, &c.bEnded);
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
    static CWinsockOnce s_winsock;
    m_socket.Reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    m_bConnected =
        m_socket && connect(m_socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
}

bool CRawClient::Send(const std::string& data)
{
    return SendAll(m_socket.Get(), data.data(), data.size());
}

std::string CRawClient::Read(size_t cb, DWORD timeoutMs, bool* pbEnded)
{
    return Receive(m_socket.Get(), cb, GetTickCount64() + timeoutMs, pbEnded);
}

long long CRawClient::WaitClosed(DWORD timeoutMs, const std::function<void()>& between)
{
    const ULONGLONG t0 = GetTickCount64();
    while (GetTickCount64() - t0 < timeoutMs)
    {
        if (between)
            between();
        WSAPOLLFD fd = {m_socket.Get(), POLLRDNORM, 0};
        if (WSAPoll(&fd, 1, 50) > 0)
        {
            char chunk[4096];
            const int cb = recv(m_socket.Get(), chunk, sizeof(chunk), 0);
            if (cb < 0 || (cb == 0 && !between))
                return static_cast<long long>(GetTickCount64() - t0);
        }
        if (between && send(m_socket.Get(), "x", 1, 0) < 0)
            return static_cast<long long>(GetTickCount64() - t0);
    }
    return -1;
}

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
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kSrvAccess);
    if (!m_process.Start(L"tavRoUI.exe"))
        return false;
    if (WaitFor([this] { return ReadSrvAccess(&m_dwPort) && Window() != nullptr; }, TestTimeouts::kLongMs))
        return true;
    DWORD dwExitCode = 0;
    printf("tavRoUI did not come up: SrvAccess %s, window %p, %s %lu\n",
           ReadSrvAccess(&m_dwPort) ? "present" : "missing", static_cast<void*>(Window()),
           m_process.WaitExit(0, &dwExitCode) ? "exited with" : "running", dwExitCode);
    return false;
}

HWND CService::Window() const
{
    return FindProcessWindow(m_process.Pid(), L"TAVROUI", L"tavRoUI");
}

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
    snprintf(szOut, sizeof(szOut), "/tmp/tavro-native-client-%lu.out", GetCurrentProcessId());
    std::wstring outWindows = L"Z:" + Utf8ToWide(szOut);
    for (auto& ch : outWindows)
        ch = ch == L'/' ? L'\\' : ch;
    DeleteFileW(outWindows.c_str());

    char szScript[512];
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
