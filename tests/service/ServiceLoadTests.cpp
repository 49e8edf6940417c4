// The built service under load and against clients that never finish: silent connections, a flood of
// refused Linux-native clients on a machine full of TIME_WAIT rows, many valid clients in a row, slow
// and endless senders. Loopback only, bounded in count and time. Each run prints its figures; the
// asserted bounds are generous and only a real fault breaks them.
#include "ServiceLoadUtil.h"

#include "Connection.h"  // kClientWaitMs, kMaxConnections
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
}  // namespace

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
        std::function<long long()> run;  // ms from the last thing the client was owed to the close
    } cases[] = {
        {"silent", [&] {
             CRawClient client(dwPort);
             return client.Connected() ? client.WaitClosed(kClientBoundMs + TestTimeouts::kActionMs) : -2;
         }},
        {"hello, then silent", [&] {
             CRawClient client(dwPort);
             bool bEnded = false;
             if (!client.Connected() || !client.Send("tavROUI Client Hello") ||
                 client.Read(kServerHello.size(), TestTimeouts::kShortMs, &bEnded) != kServerHello)
                 return -2LL;
             return client.WaitClosed(kClientBoundMs + TestTimeouts::kActionMs);
         }},
        {"one byte a second", [&] {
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
        {"endless sender after its reply", [&] {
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
        EXPECT_GE(ms, static_cast<long long>(kClientBoundMs) - 1500);  // not before the bound
        EXPECT_LE(ms, static_cast<long long>(kClientBoundMs) + TestTimeouts::kShortMs);
    }
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

TEST_F(CServiceLoad, ConnectionsBeyondTheCapAreClosedAtOnce)
{
    // Valid clients that greet and then keep their connection threads waiting for a command.
    std::vector<std::unique_ptr<CRawClient>> held;
    bool bRefused = false;
    for (long i = 0; i < kMaxConnections + 4 && !bRefused; ++i)
    {
        auto client = std::make_unique<CRawClient>(m_service.Port());
        bool bEnded = false;
        ASSERT_TRUE(client->Connected());
        ASSERT_TRUE(client->Send("tavROUI Client Hello"));
        const std::string hello = client->Read(kServerHello.size(), TestTimeouts::kShortMs, &bEnded);
        if (hello == kServerHello)
            held.push_back(std::move(client));
        else
            bRefused = bEnded && hello.empty();  // closed at once, without a server hello
    }
    printf("  served at once: %zu, then %s\n", held.size(), bRefused ? "closed at once" : "no refusal");
    PrintFigures("with them held");
    EXPECT_TRUE(bRefused);
    EXPECT_LE(static_cast<long>(held.size()), kMaxConnections);
    EXPECT_GE(static_cast<long>(held.size()), kMaxConnections - 2);  // a warm-up connection may still be ending

    held.clear();
    EXPECT_TRUE(WaitFor([&] { return TimeValidClient(m_service.Port()) >= 0; }, TestTimeouts::kActionMs));
    EXPECT_TRUE(WaitFiguresNear(m_service.Pid(), m_start, TestTimeouts::kActionMs));
}

// Benchmark: what a TIME_WAIT row costs the connection-table read, by table class.
TEST_F(CServiceLoad, TableReadCostWithTimeWaitRows)
{
    const std::string rows = RunNativeClient("timewait 2000", TestTimeouts::kLongMs);
    printf("  %s\n", rows.c_str());
    for (TCP_TABLE_CLASS tableClass : {TCP_TABLE_OWNER_PID_ALL, TCP_TABLE_OWNER_PID_CONNECTIONS})
    {
        std::vector<BYTE> buffer(1024 * 1024);
        DWORD cRows = 0;
        const ULONGLONG t0 = GetTickCount64();
        const int kReads = 2;
        for (int i = 0; i < kReads; ++i)
        {
            DWORD cb = static_cast<DWORD>(buffer.size());
            ASSERT_EQ(static_cast<DWORD>(NO_ERROR),
                      GetExtendedTcpTable(buffer.data(), &cb, FALSE, AF_INET, tableClass, 0));
            cRows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data())->dwNumEntries;
        }
        printf("  %s: %lu rows, %llu ms per read\n",
               tableClass == TCP_TABLE_OWNER_PID_ALL ? "all rows        " : "connections only",
               cRows, (GetTickCount64() - t0) / kReads);
    }
    const long long ms = TimeValidClient(m_service.Port());
    printf("  valid client: %lld ms\n", ms);
    EXPECT_GE(ms, 0);
}
