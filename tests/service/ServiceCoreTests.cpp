// Pieces of the service in this process: the CAN cache with its watchers, and the listener's
// handling of connections it cannot serve.
#include "CanCache.h"
#include "Globals.h"
#include "Listener.h"
#include "ServiceRegistry.h"
#include "SocketIo.h"
#include "Threads.h"

#include "SimControl.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <gtest/gtest.h>
#include <ws2tcpip.h>

#include <atomic>
#include <string>

namespace
{
struct CInitLock
{
    CInitLock() { InitializeCriticalSection(&g_csCanCache); }
} s_initLock;

std::atomic<int> s_cWatchersStarted{0};
std::atomic<bool> s_bFailWatchers{false};
std::atomic<bool> s_bFailConnections{false};

HANDLE WINAPI TestCreateThread(LPSECURITY_ATTRIBUTES pSa, SIZE_T cbStack, LPTHREAD_START_ROUTINE pfnStart,
                               LPVOID pvParam, DWORD dwFlags, LPDWORD pdwId)
{
    if (pfnStart == CardRemovalWatchProc)
    {
        if (s_bFailWatchers)
            return nullptr;
        ++s_cWatchersStarted;
    }
    else if (s_bFailConnections && pvParam != nullptr)  // the accept thread has no parameter
    {
        return nullptr;
    }
    return CreateThread(pSa, cbStack, pfnStart, pvParam, dwFlags, pdwId);
}

class CServiceCore : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, SimReset());
        ASSERT_EQ(0, SimAddReader(L"Reader 0"));
        ASSERT_EQ(0, SimInsertCard(L"Reader 0", {0x3B, 0x8F, 0x80, 0x01}, false, {}));
        g_pfnCreateThreadForTesting = TestCreateThread;
        s_cWatchersStarted = 0;
        s_bFailWatchers = false;
        s_bFailConnections = false;
    }
    void TearDown() override
    {
        // Every entry goes with its card; a test leaves no watcher behind.
        SimRemoveCard(L"Reader 0");
        EXPECT_TRUE(WaitFor([] { return CanCacheSizeForTesting() == 0; }, TestTimeouts::kActionMs));
        g_pfnCreateThreadForTesting = CreateThread;
    }

    static std::string Find(const char* pszReader, size_t cchBuffer, bool* pbFound)
    {
        std::string buffer(cchBuffer, 'x');
        *pbFound = FindCan(pszReader, &buffer[0], cchBuffer);
        return *pbFound ? std::string(buffer.c_str()) : std::string();
    }
};
}  // namespace

TEST_F(CServiceCore, OneEntryAndOneWatcherPerReader)
{
    StoreCan("Reader 0", "111111");
    StoreCan("Reader 0", "222222");
    StoreCan("reader 0", "333333");  // another name: no such reader, dropped by its watcher
    EXPECT_EQ(2, s_cWatchersStarted.load());
    bool bFound = false;
    EXPECT_EQ("222222", Find("Reader 0", 7, &bFound));
    EXPECT_TRUE(bFound);
    EXPECT_TRUE(WaitFor([] { return CanCacheSizeForTesting() == 1; }, TestTimeouts::kActionMs));
    Find("reader 0", 7, &bFound);
    EXPECT_FALSE(bFound);
    Find("Reader 0 ", 7, &bFound);
    EXPECT_FALSE(bFound);
}

TEST_F(CServiceCore, CanKeptAsSixCharactersAndCutToTheBuffer)
{
    struct
    {
        const char* pszStored;
        size_t cchBuffer;
        const char* pszFound;
    } cases[] = {
        {"1234567890", 7, "123456"},
        {"1234567890", 9, "123456"},
        {"123456", 5, "1234"},
        {"123456", 1, ""},
        {"", 7, ""},
        {"12ab", 7, "12ab"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(std::string(c.pszStored) + " / " + std::to_string(c.cchBuffer));
        StoreCan("Reader 0", c.pszStored);
        bool bFound = false;
        EXPECT_EQ(c.pszFound, Find("Reader 0", c.cchBuffer, &bFound));
        EXPECT_TRUE(bFound);
    }
    EXPECT_EQ(1, s_cWatchersStarted.load());
}

TEST_F(CServiceCore, EntryGoesWhenTheCardIsPulledOrWasNeverThere)
{
    ASSERT_EQ(0, SimAddReader(L"Empty"));
    StoreCan("Empty", "111111");
    StoreCan("Nowhere", "222222");
    StoreCan("Reader 0", "333333");
    EXPECT_TRUE(WaitFor([] { return CanCacheSizeForTesting() == 1; }, TestTimeouts::kActionMs));
    bool bFound = false;
    EXPECT_EQ("333333", Find("Reader 0", 7, &bFound));

    // Still present: the entry stays. The watcher has looked at the change once it has begun two more
    // status waits after it (the first may have been under way already).
    ASSERT_EQ(0, SimDelayCall("SCardGetStatusChangeA", 1));
    const DWORD cWaits = SimDelayedCalls("SCardGetStatusChangeA");
    ASSERT_EQ(0, SimTouchCard(L"Reader 0"));
    EXPECT_TRUE(WaitFor([&] { return SimDelayedCalls("SCardGetStatusChangeA") >= cWaits + 2; },
                        TestTimeouts::kShortMs));
    EXPECT_EQ(1u, CanCacheSizeForTesting());
    ASSERT_EQ(0, SimDelayCall("SCardGetStatusChangeA", 0));
    ASSERT_EQ(0, SimRemoveCard(L"Reader 0"));
    EXPECT_TRUE(WaitFor([] { return CanCacheSizeForTesting() == 0; }, TestTimeouts::kShortMs));
}

TEST_F(CServiceCore, EntryWithoutWatcherIsNotKept)
{
    s_bFailWatchers = true;
    StoreCan("Reader 0", "123456");
    EXPECT_EQ(0u, CanCacheSizeForTesting());
    bool bFound = true;
    Find("Reader 0", 7, &bFound);
    EXPECT_FALSE(bFound);
}

TEST_F(CServiceCore, ConnectionThatCannotBeServedIsClosed)
{
    s_bFailConnections = true;
    ASSERT_TRUE(StartListener());
    DWORD dwPort = 0;
    ASSERT_TRUE(RegGetDword(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess, &dwPort));

    WSADATA data;
    ASSERT_EQ(0, WSAStartup(MAKEWORD(2, 2), &data));
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(dwPort));
    inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ASSERT_EQ(0, connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof(address)));
    DWORD dwTimeout = TestTimeouts::kActionMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&dwTimeout), sizeof(dwTimeout));
    SendAll(s, "tavROUI Client Hello", 20);
    char ch = 0;
    const int rc = recv(s, &ch, 1, 0);
    const int err = WSAGetLastError();
    EXPECT_TRUE(rc == 0 || (rc < 0 && err != WSAETIMEDOUT)) << rc << " " << err;  // closed, not left hanging
    closesocket(s);
    WSACleanup();

    StopListener();
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess));
    g_bStopService = false;
}
