/*
 * Measures a service process from outside and drives it with loopback clients. Thread counts and
 * private bytes are read into CProcessFigures, and WaitFiguresNear polls until they fall back near
 * a baseline that CServiceLoadTest::SetUp records after one first conversation. Nonblocking
 * sockets give three kinds of client: silent connections held open, single timed CACHE
 * conversations, and a paced crowd of conversations driven by one WSAPoll loop with per-phase
 * timings. A Perl client runs as a Unix program through start.exe, and the two sides exchange
 * results and signals only through files under /tmp, reached here as Z: paths; CNativeRun::Start
 * must come before WaitReady, RequestStop or Wait. Owner-table reads are also timed, alone and two
 * at once.
 */
#include "ServiceLoadUtil.h"

#include "SocketIo.h"

#include <iphlpapi.h>
#include <psapi.h>
#include <tlhelp32.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace
{
// Tolerance over the baseline's private bytes in WaitFiguresNear: 8 MiB.
const SIZE_T kPrivateSlack = 8 * 1024 * 1024;
// Tolerance over the baseline's thread count in WaitFiguresNear.
const DWORD kThreadSlack = 3;

// Counts the threads owned by dwPid in a snapshot of every thread on the system; 0 when no
// snapshot can be taken, which ReadProcessFigures treats as failure.
DWORD CountThreads(DWORD dwPid)
{
    CFileHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    if (!snapshot)
        return 0;
    THREADENTRY32 entry = {};
    // Thread32First fails unless dwSize is set first.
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
    // Looked up at run time because only Wine's kernel32 exports it; outside Wine the result is an
    // empty path.
    const auto pfnUnixName = reinterpret_cast<PFN_UNIXNAME>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (pfnUnixName == nullptr)
        return std::string();
    char* pszUnix = pfnUnixName(windowsPath.c_str());
    if (pszUnix == nullptr)
        return std::string();
    std::string path(pszUnix);
    // The returned buffer belongs to the caller and comes from the process heap, so it is copied
    // before being freed there.
    HeapFree(GetProcessHeap(), 0, pszUnix);
    return path;
}

// Inverse of UnixPath, relying on the Z: drive reaching the Unix root: "/tmp/a.out" becomes
// "Z:\tmp\a.out".
std::wstring WindowsPath(const std::string& unixPath)
{
    std::wstring path = L"Z:" + Utf8ToWide(unixPath);
    for (wchar_t& ch : path)
        ch = ch == L'/' ? L'\\' : ch;
    return path;
}
}  // namespace

// Fails when the process cannot be opened, its memory counters cannot be read, or no thread of it
// is found, so a vanished process reads as failure.
bool ReadProcessFigures(DWORD dwPid, CProcessFigures* pFigures)
{
    CKernelHandle process(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, dwPid));
    if (!process)
        return false;
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof(counters);
    // The extended struct is passed with its own size so that PrivateUsage is filled in.
    if (!GetProcessMemoryInfo(process.Get(), reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
                              sizeof(counters)))
        return false;
    // Windows fills PrivateUsage; Wine leaves it 0 for another process and reports its anonymous
    // memory (plus swap) as PagefileUsage, which Windows keeps equal to PrivateUsage.
    pFigures->cbPrivate = counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
    pFigures->cThreads = CountThreads(dwPid);
    // A nonzero thread count doubles as proof that the process still exists.
    return pFigures->cThreads > 0;
}

// For 12 threads and 25165824 private bytes this gives "12 threads, 24.0 MiB private".
std::string DescribeFigures(const CProcessFigures& figures)
{
    char sz[128];
    snprintf(sz, sizeof(sz), "%lu threads, %.1f MiB private", figures.cThreads,
             static_cast<double>(figures.cbPrivate) / (1024 * 1024));
    return sz;
}

// Rereads the figures every 100 ms until both are within the slack. With a start of 10 threads and
// 20 MiB, 13 threads and 28 MiB count as near, but 14 threads do not. A failed read counts as not
// near. The last reading is printed even on a timeout.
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

// All connects are issued first, so the service sees them at once; then WSAPoll collects their
// outcomes until timeoutMs. Sockets that are still pending stay owned in m_sockets but are not
// counted.
size_t CSilentConnections::Open(DWORD dwPort, size_t count, DWORD timeoutMs, bool bZeroSend)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

    std::vector<WSAPOLLFD> pending;
    for (size_t i = 0; i < count; ++i)
    {
        CSocket s(socket(AF_INET, SOCK_STREAM, 0));
        // Socket creation failing, for example when descriptors run out, stops any further
        // attempts.
        if (!s)
            break;
        u_long bNonBlocking = 1;
        ioctlsocket(s.Get(), FIONBIO, &bNonBlocking);
        // A nonblocking connect in progress reports WSAEWOULDBLOCK; any other error drops this
        // socket when s goes out of scope.
        if (connect(s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
            WSAGetLastError() != WSAEWOULDBLOCK)
            continue;
        // The poll entry borrows the handle that m_sockets now owns and keeps open.
        pending.push_back({s.Get(), POLLWRNORM, 0});
        m_sockets.push_back(std::move(s));
    }

    // A connect that completed and was then closed by the service (it holds only so many) counts as
    // made: what matters is how many the service had to deal with.
    size_t cConnected = 0;
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!pending.empty() && GetTickCount64() < deadline)
    {
        // 100 ms slices let the deadline be checked again between polls.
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
            // Once a socket signals, SO_ERROR holds the connect's outcome: 0 for success, or for
            // example a refusal, which is not counted.
            getsockopt(pending[i].fd, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &cbErr);
            if (err == 0 && bZeroSend)
                send(pending[i].fd, "", 0, 0);
            if (err == 0 || err == WSAECONNRESET || err == WSAECONNABORTED)
                ++cConnected;
            // Swap-remove without advancing i, so the entry moved in is examined next; the order
            // of pending does not matter.
            pending[i] = pending.back();
            pending.pop_back();
        }
    }
    return cConnected;
}

// A zero-timeout poll per socket finds the readable ones. A peek then returns 0 for an orderly
// close, or an error other than would-block for a reset; readable data is left unread and not
// counted.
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

// Measures the whole Command call, connect included; the reply must be exactly "OK" or the result
// is -1.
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

namespace
{
// Reads the result file, deletes it and trims trailing CR and LF, so "a=1 b=2\r\n" gives "a=1
// b=2".
std::string ReadResultLine(const std::string& unixPath)
{
    const std::wstring path = WindowsPath(unixPath);
    const std::vector<BYTE> bytes = ReadFileBytes(path);
    DeleteFileW(path.c_str());
    std::string line(bytes.begin(), bytes.end());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

// Polls every 50 ms for the file to exist.
bool WaitForFile(const std::string& unixPath, DWORD timeoutMs)
{
    const std::wstring path = WindowsPath(unixPath);
    return WaitFor([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }, timeoutMs, 50);
}
}  // namespace

// Removes the result, ready and stop files whether or not the run finished.
CNativeRun::~CNativeRun()
{
    if (!m_out.empty())
    {
        DeleteFileW(WindowsPath(m_out).c_str());
        DeleteFileW(WindowsPath(m_out + ".ready").c_str());
        DeleteFileW(WindowsPath(m_out + ".stop").c_str());
    }
}

bool CNativeRun::Start(const std::string& arguments)
{
    // The counter makes each run's file unique within this process, and the process id keeps
    // concurrent test processes apart: the third run in process 1234 writes
    // /tmp/tavro-native-1234-3.out.
    static std::atomic<int> s_nRun{0};
    char szOut[MAX_PATH];
    snprintf(szOut, sizeof(szOut), "/tmp/tavro-native-%lu-%d.out", GetCurrentProcessId(), ++s_nRun);
    m_out = szOut;
    // Old files are removed first so that WaitReady and Wait react only to this run.
    DeleteFileW(WindowsPath(m_out).c_str());
    DeleteFileW(WindowsPath(m_out + ".ready").c_str());

    // Perl runs as a Unix program and needs the script's Unix path; an empty path, as outside
    // Wine, fails the start.
    const std::string script = UnixPath(TestBinDir() + L"\\native-client.pl");
    if (script.empty())
        return false;
    // The mode comes first, then its arguments, then the output path.
    const std::wstring commandLine =
        L"/unix /usr/bin/perl \"" + Utf8ToWide(script) + L"\" " + Utf8ToWide(arguments + " " + m_out);
    // start.exe /unix launches a Unix executable, here "/usr/bin/perl "<script>" <arguments>
    // <out>".
    return m_start.Start(L"C:\\windows\\system32\\start.exe", commandLine);
}

// True once the script has created <out>.ready.
bool CNativeRun::WaitReady(DWORD timeoutMs)
{
    return WaitForFile(m_out + ".ready", timeoutMs);
}

void CNativeRun::RequestStop()
{
    // An empty .stop file is the whole signal; its handle closes at once when the wrapper goes out
    // of scope.
    CFileHandle file(CreateFileW(WindowsPath(m_out + ".stop").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                 nullptr));
}

// Empty when Start never set a path or the result file did not appear in time.
std::string CNativeRun::Wait(DWORD timeoutMs)
{
    if (m_out.empty() || !WaitForFile(m_out, timeoutMs))
        return std::string();
    return ReadResultLine(m_out);
}

// One-shot run; the destructor of run removes its files.
std::string RunNativeClient(const std::string& arguments, DWORD timeoutMs)
{
    CNativeRun run;
    if (!run.Start(arguments))
        return std::string();
    return run.Wait(timeoutMs);
}

std::string LoadAverage()
{
    // A file of /proc says it is empty: read it until its end.
    CFileHandle file(CreateFileW(L"Z:\\proc\\loadavg", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr));
    char sz[128] = {};
    DWORD cb = 0;
    if (!file || !ReadFile(file.Get(), sz, sizeof(sz) - 1, &cb, nullptr))
        return "unknown";
    const std::string text(sz, cb);
    size_t cSpaces = 0;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // cSpaces grows only on spaces, because the increment sits after the && test.
        if (text[i] == ' ' && ++cSpaces == 3)
            return text.substr(0, i);
    }
    // Text with fewer than three spaces is returned whole, newline included.
    return text;
}

CValidFigures ProbeValidClients(DWORD dwPort, DWORD durationMs, const char* pszWhile, DWORD timeLimitMs)
{
    // One thread drives them all without blocking: a thread per client would add the descriptors of its
    // own to every process that Wine's owner-table read searches.
    const DWORD intervalMs = 200;
    const ULONGLONG kTimeLimitMs = timeLimitMs;
    const std::string kHello = "tavROUI Client Hello";
    const std::string kCommand = "tavROUI Client CMD: CACHE#Reader 0#123456";
    const std::string kServerHelloText = "tavROUI Server Hello v1.0";
    const std::string kReply = std::string(kReplyPrefix) + "OK";
    enum class Phase { Connecting, Hello, Reply };
    // One client's state: Connecting until the socket becomes writable, Hello until the server
    // hello arrives, then Reply until the service closes.
    struct CClient
    {
        CSocket s;
        ULONGLONG start = 0;
        ULONGLONG phaseEnds[2] = {0, 0};  // when the connect, and the peer check, were done
        Phase phase = Phase::Connecting;
        std::string received;
    };
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);

    // One client per 200 ms, so 10000 ms gives 50 clients.
    const int cTotal = static_cast<int>(durationMs / intervalMs);
    CValidFigures figures;
    std::vector<long long> times;
    std::vector<long long> phaseTimes[3];  // of the served ones: connect, check, reply
    std::vector<CClient> active;
    const ULONGLONG t0 = GetTickCount64();
    // Records an ended client. An unserved one enters times as the full time limit, so it weighs
    // on the percentiles; phase times are kept only for served ones. Resetting the socket marks
    // the client for removal after the current pass. cStarted grows only here, so the main loop
    // runs until every launched client has ended.
    const auto finish = [&](CClient& client, bool bServed, ULONGLONG now) {
        ++figures.cStarted;
        figures.cServed += bServed ? 1 : 0;
        times.push_back(bServed ? static_cast<long long>(now - client.start) : static_cast<long long>(kTimeLimitMs));
        if (bServed)
        {
            phaseTimes[0].push_back(static_cast<long long>(client.phaseEnds[0] - client.start));
            phaseTimes[1].push_back(static_cast<long long>(client.phaseEnds[1] - client.phaseEnds[0]));
            phaseTimes[2].push_back(static_cast<long long>(now - client.phaseEnds[1]));
        }
        client.s.Reset();
    };
    std::vector<WSAPOLLFD> fds;
    while (figures.cStarted < cTotal)
    {
        ULONGLONG now = GetTickCount64();
        const int cLaunched = figures.cStarted + static_cast<int>(active.size());
        // Each start time is computed from the client's index, not from the previous start, so
        // lateness does not accumulate; clients that are overdue are launched back to back.
        const ULONGLONG nextStart = t0 + static_cast<ULONGLONG>(cLaunched) * intervalMs;
        if (cLaunched < cTotal && now >= nextStart)
        {
            CClient client;
            client.start = now;
            client.s.Reset(socket(AF_INET, SOCK_STREAM, 0));
            u_long bNonBlocking = 1;
            ioctlsocket(client.s.Get(), FIONBIO, &bNonBlocking);
            if (connect(client.s.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 &&
                WSAGetLastError() != WSAEWOULDBLOCK)
                finish(client, false, now);
            else
                active.push_back(std::move(client));
            // Launching again before polling lets several overdue clients start in turn.
            continue;
        }
        fds.clear();
        for (const CClient& client : active)
        {
            // Writability signals that the connect has completed; after that only incoming data
            // matters.
            const SHORT events = client.phase == Phase::Connecting ? POLLWRNORM : POLLRDNORM;
            fds.push_back({client.s.Get(), events, 0});
        }
        // Sleeps until the next scheduled start, never longer than 50 ms, so quiet clients' time
        // limits are checked often.
        const ULONGLONG wait = cLaunched < cTotal ? (nextStart > now ? nextStart - now : 0) : 50;
        if (!fds.empty())
            WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), static_cast<INT>(std::min<ULONGLONG>(wait, 50)));
        else
            WaitFor([] { return false; }, static_cast<DWORD>(std::min<ULONGLONG>(wait, 50)), 1);  // pacing only
        now = GetTickCount64();
        // fds[i] matches active[i] because fds was built from active in order, and active is not
        // resized until the erase below.
        for (size_t i = 0; i < fds.size(); ++i)
        {
            CClient& client = active[i];
            if (fds[i].revents == 0)
            {
                // The time limit is checked only on passes where the client had no event.
                if (now - client.start >= kTimeLimitMs)
                    finish(client, false, now);
                continue;
            }
            if (client.phase == Phase::Connecting)
            {
                int err = 0;
                int cbErr = sizeof(err);
                getsockopt(client.s.Get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &cbErr);
                // A failed connect or hello send ends the client; otherwise the connect time is
                // stamped and the client waits for the server hello.
                if (err != 0 || !SendAll(client.s.Get(), kHello.data(), kHello.size()))
                    finish(client, false, now);
                else
                {
                    client.phase = Phase::Hello;
                    client.phaseEnds[0] = now;
                }
                continue;
            }
            char chunk[256];
            const int cb = recv(client.s.Get(), chunk, sizeof(chunk), 0);
            if (cb < 0 && WSAGetLastError() == WSAEWOULDBLOCK)
                continue;
            // 0 means the service closed and a negative value means an error. A client is served
            // only if it is in the Reply phase, the close is orderly, and everything received
            // since the command equals kReply exactly.
            if (cb <= 0)
            {
                finish(client, client.phase == Phase::Reply && cb == 0 && client.received == kReply, now);
                continue;
            }
            client.received.append(chunk, static_cast<size_t>(cb));
            // Once at least the length of the server hello has arrived, it must match exactly, so
            // extra bytes arriving in the same chunk end the client as unserved.
            if (client.phase == Phase::Hello && client.received.size() >= kServerHelloText.size())
            {
                if (client.received != kServerHelloText || !SendAll(client.s.Get(), kCommand.data(), kCommand.size()))
                {
                    finish(client, false, now);
                    continue;
                }
                // Cleared so that only the reply is compared at the close.
                client.received.clear();
                client.phase = Phase::Reply;
                client.phaseEnds[1] = now;
            }
        }
        active.erase(std::remove_if(active.begin(), active.end(), [](const CClient& c) { return !c.s; }), active.end());
    }
    // Sorts in place and picks index floor(q*(n-1)); with 50 values, q 0.99 gives index 48.
    // Returns -1 when there are no values.
    const auto at = [](std::vector<long long>& values, double q) {
        std::sort(values.begin(), values.end());
        return values.empty() ? -1 : values[static_cast<size_t>(q * static_cast<double>(values.size() - 1))];
    };
    if (!times.empty())
    {
        figures.medianMs = at(times, 0.5);
        figures.p99Ms = at(times, 0.99);
        // times was sorted by at, so its last value is the slowest.
        figures.slowestMs = times.back();
    }
    figures.connectP99Ms = at(phaseTimes[0], 0.99);
    figures.checkP99Ms = at(phaseTimes[1], 0.99);
    figures.replyP99Ms = at(phaseTimes[2], 0.99);
    printf("  valid clients %s: %d started, %d served (%.1f %%), median %lld ms, p99 %lld ms, slowest %lld ms "
           "(p99 of the connect %lld ms, of the check %lld ms, of the reply %lld ms); load average %s\n",
           pszWhile, figures.cStarted, figures.cServed, 100 * figures.ServedFraction(), figures.medianMs,
           figures.p99Ms, figures.slowestMs, figures.connectP99Ms, figures.checkP99Ms, figures.replyP99Ms,
           LoadAverage().c_str());
    return figures;
}

// Starts with a 1 MiB buffer; if that is too small, it retries once with 125% of the reported size
// (2000000 bytes becomes 2500000). Both attempts fall inside the timed span.
double TimeOwnerTableRead()
{
    std::vector<BYTE> buffer(1024 * 1024);
    LARGE_INTEGER frequency, t0, t1;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&t0);
    DWORD cb = static_cast<DWORD>(buffer.size());
    DWORD rc = GetExtendedTcpTable(buffer.data(), &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == ERROR_INSUFFICIENT_BUFFER)
    {
        buffer.resize(cb + cb / 4);
        cb = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    }
    QueryPerformanceCounter(&t1);
    if (rc != NO_ERROR)
        printf("  the owner table could not be read (error %lu)\n", rc);
    return rc == NO_ERROR ? static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / frequency.QuadPart : -1;
}

// Each thread makes one attempt with a 1 MiB buffer and no retry. Each end is measured from one
// shared start, and the two results are then ordered as the earlier and the later, so a failed
// read's -1 lands in pFirstMs.
void TimeTwoOwnerTableReadsAtOnce(double* pFirstMs, double* pSecondMs)
{
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::atomic<int> cReady{0};
    LARGE_INTEGER start = {};
    double ends[2] = {-1, -1};
    const auto read = [&](int i) {
        std::vector<BYTE> buffer(1024 * 1024);
        // The thread that arrives second takes the start time just before both leave the spin.
        if (++cReady == 2)
            QueryPerformanceCounter(&start);
        while (cReady < 2)
            std::this_thread::yield();  // both start together: a start line, not a wait on the system
        DWORD cb = static_cast<DWORD>(buffer.size());
        const DWORD rc = GetExtendedTcpTable(buffer.data(), &cb, FALSE, AF_INET, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        LARGE_INTEGER end;
        QueryPerformanceCounter(&end);
        if (rc == NO_ERROR)
            ends[i] = static_cast<double>(end.QuadPart - start.QuadPart) * 1000 / frequency.QuadPart;
    };
    // The other thread writes ends[1] and this one writes ends[0]; the join comes before ends is
    // read.
    std::thread other(read, 1);
    read(0);
    other.join();
    *pFirstMs = std::min(ends[0], ends[1]);
    *pSecondMs = std::max(ends[0], ends[1]);
}

// Matches key= only at the start of the line or after a space, so for "ab=3 b=7" and key "b" the
// result is 7, not 3. atoll reads the leading digits; an absent key gives -1.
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
    // Any non-empty value counts: a value too long for the buffer still returns a nonzero required
    // size, and an empty value returns 0.
    return GetEnvironmentVariableW(L"TAVRO_SOAK", szValue, ARRAYSIZE(szValue)) > 0;
}

// Runs count conversations one after another. Percentiles cover only the served ones, and at(1.0)
// is the slowest. Afterwards the native client's "rows" mode is run on the port and its result
// line is printed.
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

// The base SetUp comes first; a first conversation must then succeed before the baseline is read
// into m_start.
void CServiceLoadTest::SetUp()
{
    CServiceTest::SetUp();
    // One conversation first, so that whatever the service sets up on first use counts as "start".
    ASSERT_GE(TimeValidClient(m_service.Port()), 0);
    ASSERT_TRUE(ReadProcessFigures(m_service.Pid(), &m_start));
    printf("  at start: %s\n", DescribeFigures(m_start).c_str());
}

// Prints nothing when the figures cannot be read.
void CServiceLoadTest::PrintFigures(const char* pszWhen)
{
    CProcessFigures now;
    if (ReadProcessFigures(m_service.Pid(), &now))
        printf("  %s: %s\n", pszWhen, DescribeFigures(now).c_str());
}
