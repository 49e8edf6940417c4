// Pieces of the service in this process: the CAN cache with its watchers, and the listener's
// handling of connections it cannot serve.
#include "ServiceTestUtil.h"

#include "CanCache.h"
#include "Globals.h"
#include "Listener.h"
#include "ProductNames.h"
#include "Threads.h"

#include "SimControl.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace
{
std::atomic<int> s_cWatchersStarted{0};
std::atomic<bool> s_bFailWatchers{false};
std::atomic<bool> s_bFailConnections{false};
std::atomic<bool> s_bFailAcceptThread{false};

HANDLE WINAPI TestCreateThread(LPSECURITY_ATTRIBUTES pSa, SIZE_T cbStack, LPTHREAD_START_ROUTINE pfnStart,
                               LPVOID pvParam, DWORD dwFlags, LPDWORD pdwId)
{
    if (IsCardRemovalWatchForTesting(pfnStart))
    {
        if (s_bFailWatchers)
            return nullptr;
        ++s_cWatchersStarted;
    }
    else if (s_bFailAcceptThread || s_bFailConnections)  // the listener's own threads, or a connection's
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
        s_bFailAcceptThread = false;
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
    ASSERT_TRUE(StartListener());
    s_bFailConnections = true;  // the listener's threads run; no command gets a thread of its own
    DWORD dwPort = 0;
    ASSERT_TRUE(RegGetDword(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess, &dwPort));

    const ULONGLONG t0 = GetTickCount64();
    const CConversation conv = Command(dwPort, "CACHE#Reader 0#123456");
    EXPECT_EQ("tavROUI Server Hello v1.0", conv.hello);
    EXPECT_EQ("", conv.reply);
    EXPECT_TRUE(conv.bEnded);  // closed, not left hanging
    EXPECT_LT(GetTickCount64() - t0, static_cast<ULONGLONG>(TestTimeouts::kShortMs));
    EXPECT_EQ(0u, CanCacheSizeForTesting());

    StopListener();
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, ServiceRegistry::kServiceKey, ServiceRegistry::kSrvAccess));
    g_bStopService = false;
}

TEST_F(CServiceCore, EntryEndsWhenTheCardIsReplaced)
{
    // PC/SC counts insertions and removals in the upper word of the reader state: a card present under
    // a new count is not the card whose CAN was given.
    const char* pszDelayed = "SCardGetStatusChangeA";
    struct
    {
        const char* pszName;
        bool bSlowWatcher;  // each status wait of the watcher starts 400 ms late
        std::function<void()> change;
        bool bKept;
    } cases[] = {
        {"held by another application", false, [] { SimTouchCard(L"Reader 0"); }, true},
        {"replaced in one step", false, [] { SimInsertCard(L"Reader 0", {0x3B, 0x01}, false, {}); }, false},
        {"pulled and put back between two waits", true,
         [] {
             SimRemoveCard(L"Reader 0");
             SimInsertCard(L"Reader 0", {0x3B, 0x8F, 0x80, 0x01}, false, {});
         },
         false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.pszName);
        StoreCan("Reader 0", "123456");
        ASSERT_EQ(1u, CanCacheSizeForTesting());
        ASSERT_EQ(0, SimDelayCall(pszDelayed, c.bSlowWatcher ? 400 : 1));
        // Change the reader just after the watcher has begun a status wait, while that wait is held at
        // its start (400 ms when slow). Two calls, as the first may be the query at the watcher's start.
        const DWORD cWaits = SimDelayedCalls(pszDelayed);
        ASSERT_TRUE(WaitFor([&] { return SimDelayedCalls(pszDelayed) >= cWaits + 2; }, TestTimeouts::kShortMs));
        c.change();
        if (c.bKept)
        {
            const DWORD cAfter = SimDelayedCalls(pszDelayed);
            EXPECT_TRUE(WaitFor([&] { return SimDelayedCalls(pszDelayed) >= cAfter + 2; }, TestTimeouts::kShortMs));
            EXPECT_EQ(1u, CanCacheSizeForTesting());
        }
        else
        {
            EXPECT_TRUE(WaitFor([] { return CanCacheSizeForTesting() == 0; }, TestTimeouts::kShortMs));
        }
        ASSERT_EQ(0, SimDelayCall(pszDelayed, 0));
        SimRemoveCard(L"Reader 0");
        ASSERT_TRUE(WaitFor([] { return CanCacheSizeForTesting() == 0; }, TestTimeouts::kActionMs));
        ASSERT_EQ(0, SimInsertCard(L"Reader 0", {0x3B, 0x8F, 0x80, 0x01}, false, {}));
    }
}

TEST_F(CServiceCore, DeclinedPromptNeverReplacesACachedCan)
{
    ASSERT_EQ(0, SimAddReader(L"Reader 1"));
    ASSERT_EQ(0, SimInsertCard(L"Reader 1", {0x3B, 0x8F, 0x80, 0x01}, false, {}));
    ASSERT_TRUE(StoreCan("Reader 0", "123456"));
    StoreDeclinedPrompt("Reader 0");
    StoreDeclinedPrompt("Reader 1");
    bool bFound = false;
    EXPECT_EQ("123456", Find("Reader 0", 7, &bFound));
    EXPECT_EQ("", Find("Reader 1", 7, &bFound));
    EXPECT_TRUE(bFound);
    SimRemoveCard(L"Reader 1");
}

TEST_F(CServiceCore, AcceptThreadThatCannotStartIsAFailedStart)
{
    RegDeleteValueIfAny(HKEY_CURRENT_USER, kServiceKey, kSrvAccess);
    s_bFailAcceptThread = true;
    EXPECT_FALSE(StartListener());
    EXPECT_FALSE(RegValueExists(HKEY_CURRENT_USER, kServiceKey, kSrvAccess));
}

TEST_F(CServiceCore, CacheAnsweredOkOnlyWhenTheCanIsKept)
{
    ASSERT_TRUE(StartListener());
    DWORD dwPort = 0;
    ASSERT_TRUE(ReadSrvAccess(&dwPort));
    for (bool bWatcherStarts : {false, true})
    {
        SCOPED_TRACE(bWatcherStarts ? "watcher started" : "no watcher");
        s_bFailWatchers = !bWatcherStarts;
        const CConversation conv = Command(dwPort, "CACHE#Reader 0#123456");
        EXPECT_EQ("tavROUI Server Hello v1.0", conv.hello);
        EXPECT_EQ(bWatcherStarts ? "tavROUI Server RESP: OK" : "", conv.reply);
        EXPECT_TRUE(conv.bEnded);
        EXPECT_EQ(bWatcherStarts ? 1u : 0u, CanCacheSizeForTesting());
    }
    StopListener();
    g_bStopService = false;
}
