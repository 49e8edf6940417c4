// The built service under load and against clients that never finish: silent connections, a flood of
// refused Linux-native clients on a machine full of TIME_WAIT rows, many valid clients in a row, slow
// and endless senders. Loopback only, bounded in count and time. Each run prints its figures; the
// asserted bounds are generous and only a real fault breaks them.
#include "ServiceLoadUtil.h"

#include "Connection.h"  // kClientWaitMs, kCommandWaitMs, kMaxConnections
#include "SocketIo.h"

#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <future>
#include <thread>

namespace
{
const DWORD kClientBoundMs = kClientWaitMs;
// "Served within a few seconds".
const long long kServedWithinMs = TestTimeouts::kShortMs;

using CServiceLoad = CServiceLoadTest;

// Each flood runs this long while valid clients come five times a second.
const DWORD kFloodMs = 6000;
// Through every flood valid clients are served: none is dropped or refused. How fast is the bench's goal,
// and the figures are printed; each client here waits up to kLongMs, so that this bound catches a gate
// that lets a flood starve them (before the gate was reworked, 18 to 40 % were served), not a slow
// machine.
const double kServedAtLeast = 0.9;

// What one flood did to valid clients, beside the owner table's read alone.
struct CFloodFigures
{
    CValidFigures valid;
    double readMs = -1;     // one read of the owner table by this process, before and after the clients
    long long msRefused = -1;  // a client that sends no hello: from its connect to the service's close
};

// Valid clients while a flood runs; beside them, the owner table's read alone, timed before and after
// them (not during: Wine answers the reads one at a time, and a read of this process's would hold up
// the service's), and a client that sends something else than a hello, which the gate must read and
// close whatever the table read costs.
CFloodFigures ProbeDuringFlood(DWORD dwPort, const char* pszFlood)
{
    CFloodFigures figures;
    const double readBeforeMs = TimeOwnerTableRead();
    {
        CRawClient garbage(dwPort);
        const ULONGLONG t0 = GetTickCount64();
        if (garbage.Connected() && garbage.Send("GET / HTTP/1.0\r\n\r\n") &&
            garbage.WaitClosed(TestTimeouts::kActionMs) >= 0)
            figures.msRefused = static_cast<long long>(GetTickCount64() - t0);
    }
    figures.valid = ProbeValidClients(dwPort, kFloodMs, pszFlood, TestTimeouts::kLongMs);
    const double readAfterMs = TimeOwnerTableRead();
    // A read that failed (-1) is left out.
    if (readBeforeMs > 0 || readAfterMs > 0)
        figures.readMs = readBeforeMs > 0 && readAfterMs > 0 ? (readBeforeMs + readAfterMs) / 2
                                                             : std::max(readBeforeMs, readAfterMs);
    const auto ratio = [&](long long ms) { return figures.readMs > 0 ? static_cast<double>(ms) / figures.readMs : 0; };
    printf("  table read alone during the flood: %.0f ms (%.0f before the clients, %.0f after; -1: it failed); valid "
           "clients' median %.2fx and p99 %.2fx of it (the floor of a check per connection while reads run back to "
           "back, as Wine answers them one at a time: the rest of the read in flight, then its own, median 1.5x, p99 "
           "2x); a client without a hello closed after %lld ms\n",
           figures.readMs, readBeforeMs, readAfterMs, ratio(figures.valid.medianMs), ratio(figures.valid.p99Ms),
           figures.msRefused);
    return figures;
}
}  // namespace

TEST_F(CServiceLoad, EvictionFloodFromAWindowsProcess)
{
    // Connects as fast as it can and keeps up to 500 connections, none of which says anything. (The
    // issue's 2,000 make every owner-table read search 2,000 more descriptors per row.)
    //
    // This is Wine's floor: its owner table read (NsiAllocateAndGetTable) makes room for the rows it
    // counted plus a sixteenth and gives up with ERROR_OUTOFMEMORY after five tries, so while a Windows
    // process grows the table faster than that, no read succeeds, the service's or anybody's; the bench
    // sets the service against the floor server under the same flood. What the gate owes meanwhile: it
    // goes on accepting and reading (a client that sends no hello is closed at once), valid clients are
    // served again as soon as the table can be read, and nothing is left behind.
    CConnectionFlood flood(m_service.Port(), 500);
    const CFloodFigures figures = ProbeDuringFlood(m_service.Port(), "during a Windows process's eviction flood");
    printf("  the flood made %zu connections\n", flood.Stop());
    EXPECT_GE(figures.msRefused, 0);
    EXPECT_LT(figures.msRefused, static_cast<long long>(TestTimeouts::kShortMs));
    const ULONGLONG t0 = GetTickCount64();
    EXPECT_TRUE(WaitFor([&] { return TimeValidClient(m_service.Port()) >= 0; }, TestTimeouts::kLongMs));
    printf("  a valid client served %llu ms after the flood\n", GetTickCount64() - t0);
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

TEST_F(CServiceLoad, NativeFloods)
{
    const std::string port = std::to_string(m_service.Port());
    // Stopped once the clients are done: the table read alone is timed while the flood still runs.
    const std::string seconds = std::to_string(kFloodMs / 1000 + 30);
    struct
    {
        const char* pszName;
        std::string arguments;
    } cases[] = {
        {"during a native flood that holds 2,000", "hold " + port + " 2000 " + seconds},
        {"during a native flood that connects and closes", "cycle " + port + " " + seconds},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        CNativeRun flood;
        ASSERT_TRUE(flood.Start(c.arguments));
        const CFloodFigures figures = ProbeDuringFlood(m_service.Port(), c.pszName);
        flood.RequestStop();
        printf("  the flood: %s\n", flood.Wait(TestTimeouts::kLongMs).c_str());
        EXPECT_GE(figures.msRefused, 0);
        EXPECT_GE(figures.valid.ServedFraction(), kServedAtLeast);
        EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
    }
}

TEST_F(CServiceLoad, ThreeThousandConnectionsThatSayNothing)
{
    for (bool bZeroSend : {false, true})
    {
        const char* pszName = bZeroSend ? "with 3,000 open that made a zero-length send" : "with 3,000 silent open";
        SCOPED_TRACE(pszName);
        CSilentConnections silent;
        const size_t cConnected = silent.Open(m_service.Port(), 3000, TestTimeouts::kActionMs, bZeroSend);
        printf("  %zu connected\n", cConnected);
        const CFloodFigures figures = ProbeDuringFlood(m_service.Port(), pszName);
        EXPECT_GE(figures.msRefused, 0);
        EXPECT_GE(figures.valid.ServedFraction(), kServedAtLeast);
        silent.Close();
        EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
    }
}

TEST_F(CServiceLoad, ConnectionsHeldElsewhere)
{

    // Two ends of 2,000 connections that have nothing to do with the service, in a Linux process: every
    // read of the owner table searches each row's owner among all Windows processes' descriptors.
    CNativeRun pairs;
    ASSERT_TRUE(pairs.Start("pairs 2000 " + std::to_string(kFloodMs / 1000 + 30)));
    ASSERT_TRUE(pairs.WaitReady(TestTimeouts::kLongMs));
    const CFloodFigures figures = ProbeDuringFlood(m_service.Port(), "with 2,000 connections held elsewhere");
    pairs.RequestStop();
    printf("  %s\n", pairs.Wait(TestTimeouts::kLongMs).c_str());
    EXPECT_GE(figures.msRefused, 0);
    EXPECT_GE(figures.valid.ServedFraction(), kServedAtLeast);

    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

TEST_F(CServiceLoad, ClientsOfThisUserThatHoldTheirConnectionWithoutACommand)
{
    // One thread for all of them: a thread each would add its own descriptors to every one that Wine's
    // owner-table read searches for each row.
    CConnectionFlood holders(m_service.Port(), 100, FloodSpeech::Hello);
    const CFloodFigures figures =
        ProbeDuringFlood(m_service.Port(), "while 100 clients of this user hold connections without a command");
    printf("  the holders made %zu connections\n", holders.Stop());
    EXPECT_GE(figures.msRefused, 0);
    EXPECT_GE(figures.valid.ServedFraction(), kServedAtLeast);
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

TEST_F(CServiceLoad, SilentConnectionsLeaveRoomForValidClientsAndAreClosedInTime)
{
    const size_t kSilent = 1000;
    CSilentConnections silent;
    const ULONGLONG t0 = GetTickCount64();
    const size_t cConnected = silent.Open(m_service.Port(), kSilent, TestTimeouts::kActionMs);
    printf("  %zu of %zu silent connections connected in %llu ms\n", cConnected, kSilent, GetTickCount64() - t0);
    EXPECT_EQ(kSilent, cConnected);

    const long long ms = TimeValidClient(m_service.Port());
    printf("  valid client with %zu silent connections open: %lld ms\n", cConnected, ms);
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, kServedWithinMs);
    PrintFigures("with the silent connections open");

    // None is kept for good: each is closed once its hello is overdue.
    EXPECT_TRUE(WaitFor([&] { return silent.CountClosedByPeer() == cConnected; },
                        kClientBoundMs + TestTimeouts::kActionMs, 250));
    printf("  %zu closed by the service %llu ms after the first connect\n", silent.CountClosedByPeer(),
           GetTickCount64() - t0);
    silent.Close();
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
    EXPECT_GE(TimeValidClient(m_service.Port()), 0);
}

TEST_F(CServiceLoad, RefusedNativeFloodOverManyTimeWaitRows)
{
    const std::string rows = RunNativeClient("timewait 3000", TestTimeouts::kLongMs);
    printf("  TIME_WAIT rows made: %s\n", rows.c_str());
    ASSERT_EQ(3000, ResultValue(rows, "made")) << rows;

    long long before = TimeValidClient(m_service.Port());
    printf("  valid client with the TIME_WAIT rows: %lld ms\n", before);
    EXPECT_GE(before, 0);
    EXPECT_LT(before, kServedWithinMs);

    // The flood runs outside Wine while a valid client comes every now and then.
    auto flood = std::async(std::launch::async, [&] {
        return RunNativeClient("refused " + std::to_string(m_service.Port()) + " 2000 50", TestTimeouts::kSoakMs);
    });
    long long worst = 0;
    int cValid = 0;
    int cUnserved = 0;
    while (flood.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
    {
        const long long ms = TimeValidClient(m_service.Port());
        ++cValid;
        if (ms < 0)
            ++cUnserved;
        worst = std::max(worst, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // pacing the valid clients, not a wait
    }
    const std::string result = flood.get();
    printf("  native flood: %s\n", result.c_str());
    printf("  valid clients during the flood: %d, unserved %d, slowest %lld ms\n", cValid, cUnserved, worst);
    EXPECT_EQ(2000, ResultValue(result, "closed")) << result;
    EXPECT_EQ(0, ResultValue(result, "answered")) << result;
    EXPECT_EQ(0, cUnserved);
    EXPECT_LT(worst, kServedWithinMs);

    const long long after = TimeValidClient(m_service.Port());
    printf("  valid client after the flood: %lld ms\n", after);
    EXPECT_GE(after, 0);
    EXPECT_LT(after, kServedWithinMs);
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

TEST_F(CServiceLoad, ValidClientsInARowAreAllServed)
{
    EXPECT_EQ(0, RunValidClientsInARow(m_service.Port(), 500));
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

namespace
{
const std::string kServerHello = "tavROUI Server Hello v1.0";
}  // namespace

TEST_F(CServiceLoad, ClientsThatNeverFinishAreClosedWithinTheBound)
{
    const DWORD dwPort = m_service.Port();
    struct
    {
        const char* pszName;
        DWORD dwBoundMs;                 // how long the service waits on such a client
        std::function<long long()> run;  // ms from the last thing the client was owed to the close
    } cases[] = {
        {"silent", kClientBoundMs, [&] {
             CRawClient client(dwPort);
             return client.Connected() ? client.WaitClosed(kClientBoundMs + TestTimeouts::kActionMs) : -2;
         }},
        {"hello, then silent", kCommandWaitMs, [&] {
             CRawClient client(dwPort);
             bool bEnded = false;
             if (!client.Connected() || !client.Send("tavROUI Client Hello") ||
                 client.Read(kServerHello.size(), TestTimeouts::kShortMs, &bEnded) != kServerHello)
                 return -2LL;
             return client.WaitClosed(kClientBoundMs + TestTimeouts::kActionMs);
         }},
        {"one byte a second", kClientBoundMs, [&] {
             CRawClient client(dwPort);
             bool bEnded = false;
             if (!client.Connected() || !client.Send("tavROUI Client Hello") ||
                 client.Read(kServerHello.size(), TestTimeouts::kShortMs, &bEnded) != kServerHello)
                 return -2LL;
             // The first byte is the whole command receive: refused, the service half-closes and
             // drains what keeps coming until its bound.
             return client.WaitClosed(kClientBoundMs + TestTimeouts::kActionMs,
                                      [] { std::this_thread::sleep_for(std::chrono::seconds(1)); });
         }},
        {"endless sender after its reply", kClientBoundMs, [&] {
             CRawClient client(dwPort);
             bool bEnded = false;
             if (!client.Connected() || !client.Send("tavROUI Client Hello") ||
                 client.Read(kServerHello.size(), TestTimeouts::kShortMs, &bEnded) != kServerHello ||
                 !client.Send("tavROUI Client CMD: CACHE#Reader 0#123456") ||
                 client.Read(64, TestTimeouts::kShortMs, &bEnded) != "tavROUI Server RESP: OK" || !bEnded)
                 return -2LL;
             const std::string chunk(4096, 'x');
             return client.WaitClosed(kClientBoundMs + TestTimeouts::kActionMs,
                                      [&] { send(client.Get(), chunk.data(), static_cast<int>(chunk.size()), 0); });
         }},
    };

    std::vector<std::future<long long>> runs;
    for (const auto& c : cases)
        runs.push_back(std::async(std::launch::async, c.run));
    // Meanwhile a valid client is served as usual.
    const long long msValid = TimeValidClient(dwPort);
    printf("  valid client meanwhile: %lld ms\n", msValid);
    EXPECT_GE(msValid, 0);
    for (size_t i = 0; i < runs.size(); ++i)
    {
        const long long ms = runs[i].get();
        printf("  %s: closed %lld ms after it was owed nothing more\n", cases[i].pszName, ms);
        SCOPED_TRACE(cases[i].pszName);
        EXPECT_GE(ms, static_cast<long long>(cases[i].dwBoundMs) - 1500);  // not before the bound
        EXPECT_LE(ms, static_cast<long long>(cases[i].dwBoundMs) + TestTimeouts::kShortMs);
    }
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

TEST_F(CServiceLoad, CommandsBeyondTheCapAreClosedAtOnce)
{
    // Clients that take their reply and keep their end open: each keeps its command's thread in the drain.
    std::vector<std::unique_ptr<CRawClient>> held;
    size_t cServed = 0;
    size_t cRefused = 0;
    for (long i = 0; i < kMaxConnections + 4; ++i)
    {
        auto client = std::make_unique<CRawClient>(m_service.Port());
        bool bEnded = false;
        ASSERT_TRUE(client->Connected());
        ASSERT_TRUE(client->Send("tavROUI Client Hello"));
        ASSERT_EQ(kServerHello, client->Read(kServerHello.size(), TestTimeouts::kShortMs, &bEnded));
        ASSERT_TRUE(client->Send("tavROUI Client CMD: CACHE#Reader 0#123456"));
        const std::string reply = client->Read(64, TestTimeouts::kShortMs, &bEnded);
        if (reply == "tavROUI Server RESP: OK")
            ++cServed;
        else if (reply.empty() && bEnded)
            ++cRefused;  // closed at once, without a reply
        held.push_back(std::move(client));
    }
    printf("  %ld commands from clients that keep their end open: %zu served, then %zu closed at once\n",
           kMaxConnections + 4, cServed, cRefused);
    PrintFigures("with them held");
    EXPECT_LE(static_cast<long>(cServed), kMaxConnections);
    EXPECT_GE(static_cast<long>(cServed), kMaxConnections - 2);  // a warm-up connection may still be ending
    EXPECT_EQ(held.size(), cServed + cRefused);

    held.clear();
    EXPECT_TRUE(WaitFor([&] { return TimeValidClient(m_service.Port()) >= 0; }, TestTimeouts::kActionMs));
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

namespace
{
// The error of the last one-row call that failed, for the figures: ERROR_PROC_NOT_FOUND when iphlpapi
// does not export it, ERROR_NOT_FOUND when the table did not show this process's own row.
DWORD s_dwOneRowError = 0;

// One way of reading the TCP table; returns its rows, or -1 when the platform does not offer it.
struct CTableMethod
{
    const char* pszName;
    std::function<long(std::vector<BYTE>&)> read;
};

long ReadExtended(std::vector<BYTE>& buffer, TCP_TABLE_CLASS tableClass)
{
    for (int attempt = 0; attempt < 3; ++attempt)
    {
        DWORD cb = static_cast<DWORD>(buffer.size());
        const DWORD rc = GetExtendedTcpTable(buffer.data(), &cb, FALSE, AF_INET, tableClass, 0);
        if (rc == NO_ERROR)
            return static_cast<long>(reinterpret_cast<const MIB_TCPTABLE*>(buffer.data())->dwNumEntries);
        if (rc != ERROR_INSUFFICIENT_BUFFER)
            return -1;
        buffer.resize(cb + cb / 4);
    }
    return -1;
}

template <typename PFN> PFN IphlpapiExport(const char* pszName)
{
    return reinterpret_cast<PFN>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"iphlpapi.dll"), pszName)));
}

// The first row of this process's own (the test's connection to the service) in the owner-module form.
bool OwnRow(std::vector<BYTE>& buffer, MIB_TCPROW_OWNER_MODULE* pRow)
{
    if (ReadExtended(buffer, TCP_TABLE_OWNER_MODULE_CONNECTIONS) < 0)
        return false;
    const auto* pTable = reinterpret_cast<const MIB_TCPTABLE_OWNER_MODULE*>(buffer.data());
    for (DWORD i = 0; i < pTable->dwNumEntries; ++i)
    {
        if (pTable->table[i].dwOwningPid == GetCurrentProcessId())
        {
            *pRow = pTable->table[i];
            return true;
        }
    }
    return false;
}
}  // namespace

// Benchmark: what each way of reading the TCP table costs per row, with rows of no Windows process
// (TIME_WAIT, and established connections of a Linux process). None of them narrows the rows by port.
TEST_F(CServiceLoad, TableReadCostByMethod)
{
    using PFN_GETTCPTABLE2 = ULONG(WINAPI*)(PMIB_TCPTABLE2, PULONG, BOOL);
    using PFN_OWNERMODULE = DWORD(WINAPI*)(PMIB_TCPROW_OWNER_MODULE, TCPIP_OWNER_MODULE_INFO_CLASS, PVOID, PDWORD);
    using PFN_ESTATS = ULONG(WINAPI*)(PMIB_TCPROW, TCP_ESTATS_TYPE, PUCHAR, ULONG, ULONG, PUCHAR, ULONG, ULONG, PUCHAR,
                                      ULONG, ULONG);
    const auto pfnGetTcpTable2 = IphlpapiExport<PFN_GETTCPTABLE2>("GetTcpTable2");
    const auto pfnOwnerModule = IphlpapiExport<PFN_OWNERMODULE>("GetOwnerModuleFromTcpEntry");
    const auto pfnEstats = IphlpapiExport<PFN_ESTATS>("GetPerTcpConnectionEStats");
    // A connection whose two ends are this process's, for the one-row calls.
    CSocket listener(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int cbAddress = sizeof(address);
    ASSERT_EQ(0, bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener.Get(), 1));
    ASSERT_EQ(0, getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &cbAddress));
    CSocket ownClient(socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(0, connect(ownClient.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    CSocket ownServer(accept(listener.Get(), nullptr, nullptr));
    ASSERT_TRUE(ownServer.IsValid());
    ASSERT_EQ(1, send(ownClient.Get(), "x", 1, 0));  // under Wine the owner shows after the first send

    const CTableMethod methods[] = {
        {"GetExtendedTcpTable OWNER_PID_ALL",
         [](std::vector<BYTE>& b) { return ReadExtended(b, TCP_TABLE_OWNER_PID_ALL); }},
        {"GetExtendedTcpTable OWNER_PID_CONNECTIONS",
         [](std::vector<BYTE>& b) { return ReadExtended(b, TCP_TABLE_OWNER_PID_CONNECTIONS); }},
        {"GetExtendedTcpTable OWNER_MODULE_CONNECTIONS",
         [](std::vector<BYTE>& b) { return ReadExtended(b, TCP_TABLE_OWNER_MODULE_CONNECTIONS); }},
        {"GetExtendedTcpTable OWNER_PID_LISTENER",
         [](std::vector<BYTE>& b) { return ReadExtended(b, TCP_TABLE_OWNER_PID_LISTENER); }},
        {"GetExtendedTcpTable BASIC_CONNECTIONS (no owner)",
         [](std::vector<BYTE>& b) { return ReadExtended(b, TCP_TABLE_BASIC_CONNECTIONS); }},
        {"GetTcpTable2", [&](std::vector<BYTE>& b) -> long {
             if (pfnGetTcpTable2 == nullptr)
                 return -1;
             ULONG cb = static_cast<ULONG>(b.size());
             return pfnGetTcpTable2(reinterpret_cast<PMIB_TCPTABLE2>(b.data()), &cb, FALSE) == NO_ERROR
                        ? static_cast<long>(reinterpret_cast<const MIB_TCPTABLE2*>(b.data())->dwNumEntries)
                        : -1;
         }},
        {"GetOwnerModuleFromTcpEntry, one row", [&](std::vector<BYTE>& b) -> long {
             MIB_TCPROW_OWNER_MODULE row = {};
             s_dwOneRowError = pfnOwnerModule == nullptr ? ERROR_PROC_NOT_FOUND : ERROR_NOT_FOUND;
             if (pfnOwnerModule == nullptr || !OwnRow(b, &row))
                 return -1;
             BYTE info[4096];
             DWORD cb = sizeof(info);
             s_dwOneRowError = pfnOwnerModule(&row, TCPIP_OWNER_MODULE_INFO_BASIC, info, &cb);
             return s_dwOneRowError == NO_ERROR ? 1 : -1;
         }},
        {"GetPerTcpConnectionEStats, one row", [&](std::vector<BYTE>& b) -> long {
             MIB_TCPROW_OWNER_MODULE owned = {};
             s_dwOneRowError = pfnEstats == nullptr ? ERROR_PROC_NOT_FOUND : ERROR_NOT_FOUND;
             if (pfnEstats == nullptr || !OwnRow(b, &owned))
                 return -1;
             MIB_TCPROW row = {};
             row.dwState = owned.dwState;
             row.dwLocalAddr = owned.dwLocalAddr;
             row.dwLocalPort = owned.dwLocalPort;
             row.dwRemoteAddr = owned.dwRemoteAddr;
             row.dwRemotePort = owned.dwRemotePort;
             TCP_ESTATS_DATA_ROD_v0 rod = {};
             s_dwOneRowError = pfnEstats(&row, TcpConnectionEstatsData, nullptr, 0, 0, nullptr, 0, 0,
                                         reinterpret_cast<PUCHAR>(&rod), 0, sizeof(rod));
             return s_dwOneRowError == NO_ERROR ? 1 : -1;
         }},
    };

    struct
    {
        const char* pszRows;
        std::string arguments;  // native-client.pl run that makes them
    } settings[] = {
        {"1,000 TIME_WAIT rows", "timewait 1000"},
        {"500 connections held by a Linux process (1,000 established rows)", "pairs 500 60"},
    };
    for (const auto& setting : settings)
    {
        CNativeRun rows;
        ASSERT_TRUE(rows.Start(setting.arguments));
        if (setting.arguments.rfind("pairs", 0) == 0)
            ASSERT_TRUE(rows.WaitReady(TestTimeouts::kLongMs));
        else
            printf("  %s\n", rows.Wait(TestTimeouts::kLongMs).c_str());
        printf("  with %s (load average %s):\n", setting.pszRows, LoadAverage().c_str());
        std::vector<BYTE> buffer(1024 * 1024);
        for (const CTableMethod& method : methods)
        {
            LARGE_INTEGER frequency, t0, t1;
            QueryPerformanceFrequency(&frequency);
            QueryPerformanceCounter(&t0);
            s_dwOneRowError = 0;
            const long cRows = method.read(buffer);
            QueryPerformanceCounter(&t1);
            const double ms = static_cast<double>(t1.QuadPart - t0.QuadPart) * 1000 / frequency.QuadPart;
            if (cRows < 0)
                printf("    %-46s not offered here, or failed (error %lu)\n", method.pszName, s_dwOneRowError);
            else
                printf("    %-46s %ld rows, %.0f ms, %.3f ms per row\n", method.pszName, cRows, ms,
                       cRows > 0 ? ms / cRows : 0.0);
        }
        // Whether the platform answers two readers at once or one after the other: under a flood the
        // service reads back to back, and a client that comes during a read waits for the rest of it.
        double firstMs = -1;
        double secondMs = -1;
        const double aloneMs = TimeOwnerTableRead();
        TimeTwoOwnerTableReadsAtOnce(&firstMs, &secondMs);
        printf("    two reads with owners at once: ended after %.0f and %.0f ms, one alone %.0f ms (%.2fx and %.2fx)\n",
               firstMs, secondMs, aloneMs, aloneMs > 0 ? firstMs / aloneMs : 0, aloneMs > 0 ? secondMs / aloneMs : 0);
        rows.RequestStop();
        rows.Wait(TestTimeouts::kLongMs);  // the held connections are gone before the next setting
    }
    const long long ms = TimeValidClient(m_service.Port());
    printf("  valid client: %lld ms\n", ms);
    EXPECT_GE(ms, 0);
}
