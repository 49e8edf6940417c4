#include "ServiceLoadUtil.h"

#include <psapi.h>
#include <tlhelp32.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace
{
const SIZE_T kPrivateSlack = 8 * 1024 * 1024;
const DWORD kThreadSlack = 3;

DWORD CountThreads(DWORD dwPid)
{
    CFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
        return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    DWORD cThreads = 0;
    for (BOOL bMore = Thread32First(snapshot.Get(), &entry); bMore; bMore = Thread32Next(snapshot.Get(), &entry))
    {
        if (entry.th32OwnerProcessID == dwPid)
            ++cThreads;
    }
    return cThreads;
}

// Wine's path for a file of the prefix's drives, for a Linux program.
std::string UnixPath(const std::wstring& windowsPath)
{
    using PFN_UNIXNAME = char*(CDECL*)(LPCWSTR);
    const auto pfnUnixName = reinterpret_cast<PFN_UNIXNAME>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (pfnUnixName == nullptr)
        return std::string();
    char* pszUnix = pfnUnixName(windowsPath.c_str());
    if (pszUnix == nullptr)
        return std::string();
    std::string path(pszUnix);
    HeapFree(GetProcessHeap(), 0, pszUnix);
    return path;
}

std::wstring WindowsPath(const std::string& unixPath)
{
    std::wstring path = L"Z:" + Utf8ToWide(unixPath);
    for (wchar_t& ch : path)
        ch = ch == L'/' ? L'\\' : ch;
    return path;
}
}  // namespace

bool ReadProcessFigures(DWORD dwPid, CProcessFigures* pFigures)
{
    CKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwPid));
    if (!process)
        return false;
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    if (!GetProcessMemoryInfo(process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters)))
        return false;
    // Windows fills PrivateUsage; Wine leaves it 0 for another process and reports its anonymous
    // memory (plus swap) as PagefileUsage, which Windows keeps equal to PrivateUsage.
    pFigures->cbPrivate = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    pFigures->cThreads = CountThreads(dwPid);
    return pFigures->cThreads > 0;
}

std::string DescribeFigures(const CProcessFigures& figures)
{
    char sz[128];
    snprintf(sz, sizeof(sz), "%lu threads, %.1f MiB private", figures.cThreads,
             static_cast<double>(figures.cbPrivate) / (1024 * 1024));
    return sz;
}

bool WaitFiguresNear(DWORD dwPid, const CProcessFigures& start, DWORD timeoutMs)
{
    CProcessFigures now;
    const ULONGLONG t0 = GetTickCount64();
    const bool bNear = WaitFor(
        [&] {
            return ReadProcessFigures(dwPid, &now) && now.cThreads <= start.cThreads + kThreadSlack &&
                   now.cbPrivate <= start.cbPrivate + kPrivateSlack;
        },
        timeoutMs, 100);
    printf("  after the run: %s (at start %s), %s after %llu ms\n", DescribeFigures(now).c_str(),
           DescribeFigures(start).c_str(), bNear ? "back near start" : "NOT back near start",
           GetTickCount64() - t0);
    return bNear;
}

size_t CSilentConnections::Open(DWORD dwPort, size_t count, DWORD timeoutMs)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

    std::vector<WSAPOLLFD> pending;
    for (size_t i = 0; i < count; ++i)
    {
        CSocket s(socket(AF_INET, SOCK_STREAM, 0));
        if (!s)
            break;
        u_long bNonBlocking = 1;
        ioctlsocket(s.Get(), FIONBIO, &bNonBlocking);
        if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
            WSAGetLastError() != WSAEWOULDBLOCK)
            continue;
        pending.push_back({s.Get(), POLLWRNORM, 0});
        m_sockets.push_back(std::move(s));
    }

    // A connect that completed and was then closed by the service (it holds only so many) counts as
    // made: what matters is how many the service had to deal with.
    size_t cConnected = 0;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!pending.empty() && GetTickCount64() < deadline)
    {
        if (WSAPoll(pending.data(), static_cast<ULONG>(pending.size()), 100) < 0)
            break;
        for (size_t i = 0; i < pending.size();)
        {
            if (pending[i].revents == 0)
            {
                ++i;
                continue;
            }
            int err = 0;
            int cbErr = sizeof(err);
            getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &cbErr);
            if (err == 0 || err == WSAECONNRESET || err == WSAECONNABORTED)
                ++cConnected;
            pending[i] = pending.back();
            pending.pop_back();
        }
    }
    return cConnected;
}

size_t CSilentConnections::CountClosedByPeer()
{
    size_t cClosed = 0;
    for (const CSocket& s : m_sockets)
    {
        WSAPOLLFD fd = {s.Get(), POLLRDNORM, 0};
        if (WSAPoll(&fd, 1, 0) == 1)
        {
            char ch;
            const int cb = recv(s.Get(), &ch, 1, MSG_PEEK);
            if (cb == 0 || (cb < 0 && WSAGetLastError() != WSAEWOULDBLOCK))
                ++cClosed;
        }
    }
    return cClosed;
}

long long TimeValidClient(DWORD dwPort, DWORD timeoutMs)
{
    const ULONGLONG t0 = GetTickCount64();
    const CConversation conv = Command(dwPort, "CACHE#Reader 0#123456", timeoutMs);
    const ULONGLONG elapsed = GetTickCount64() - t0;
    std::string text;
    if (!ReplyText(conv, &text) || text != "OK")
        return -1;
    return static_cast<long long>(elapsed);
}

std::string RunNativeClient(const std::string& arguments, DWORD timeoutMs)
{
    static int s_nRun = 0;
    char szOut[MAX_PATH];
    snprintf(szOut, sizeof(szOut), "/tmp/tavro-native-%lu-%d.out", GetCurrentProcessId(), ++s_nRun);
    const std::wstring outWindows = WindowsPath(szOut);
    DeleteFileW(outWindows.c_str());

    const std::string script = UnixPath(TestBinDir() + L"\\native-client.pl");
    if (script.empty())
        return std::string();
    // The mode comes first, then its arguments, then the output path.
    const size_t cchMode = arguments.find(' ');
    const std::string mode = arguments.substr(0, cchMode);
    const std::string rest = cchMode == std::string::npos ? std::string() : arguments.substr(cchMode);
    const std::wstring commandLine =
        L"/unix /usr/bin/perl \"" + Utf8ToWide(script) + L"\" " + Utf8ToWide(mode + rest + " " + szOut);
    CChildProcess start;
    if (!start.Start(L"C:\\windows\\system32\\start.exe", commandLine))
        return std::string();
    if (!WaitFor([&] { return GetFileAttributesW(outWindows.c_str()) != INVALID_FILE_ATTRIBUTES; }, timeoutMs, 50))
        return std::string();
    const std::vector<BYTE> bytes = ReadFileBytes(outWindows);
    DeleteFileW(outWindows.c_str());
    std::string line(bytes.begin(), bytes.end());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

long long ResultValue(const std::string& line, const std::string& key)
{
    const std::string needle = key + "=";
    size_t pos = line.find(needle);
    while (pos != std::string::npos && pos > 0 && line[pos - 1] != ' ')
        pos = line.find(needle, pos + 1);
    if (pos == std::string::npos)
        return -1;
    return atoll(line.c_str() + pos + needle.size());
}

bool SoakRequested()
{
    wchar_t szValue[8];
    return GetEnvironmentVariableW(L"TAVRO_SOAK", szValue, ARRAYSIZE(szValue)) > 0;
}

int RunValidClientsInARow(DWORD dwPort, int count)
{
    std::vector<long long> times;
    int cRefused = 0;
    const ULONGLONG t0 = GetTickCount64();
    for (int i = 0; i < count; ++i)
    {
        const long long ms = TimeValidClient(dwPort);
        if (ms < 0)
            ++cRefused;
        else
            times.push_back(ms);
    }
    const ULONGLONG elapsed = GetTickCount64() - t0;
    std::sort(times.begin(), times.end());
    const auto at = [&](double q) {
        return times.empty() ? -1 : times[static_cast<size_t>(q * static_cast<double>(times.size() - 1))];
    };
    printf("  %d clients in %llu ms: %d not served; median %lld ms, p99 %lld ms, slowest %lld ms\n", count, elapsed,
           cRefused, at(0.5), at(0.99), at(1.0));
    // Every reply ends with the service's half-close, so its end of each connection stays in TIME_WAIT.
    printf("  %s\n", RunNativeClient("rows " + std::to_string(dwPort), TestTimeouts::kLongMs).c_str());
    return cRefused;
}

void CServiceLoadTest::SetUp()
{
    CServiceTest::SetUp();
    // One conversation first, so that whatever the service sets up on first use counts as "start".
    ASSERT_GE(TimeValidClient(m_service.Port()), 0);
    ASSERT_TRUE(ReadProcessFigures(m_service.Pid(), &m_start));
    printf("  at start: %s\n", DescribeFigures(m_start).c_str());
}

void CServiceLoadTest::PrintFigures(const char* pszWhen)
{
    CProcessFigures now;
    if (ReadProcessFigures(m_service.Pid(), &now))
        printf("  %s: %s\n", pszWhen, DescribeFigures(now).c_str());
}
