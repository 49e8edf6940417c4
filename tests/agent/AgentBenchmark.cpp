// How long a card's certificates take to appear in "MY" for another process after insertion, and
// to disappear after removal, with the built agent running. Prints its figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>

#include "AgentProcess.h"
#include "CardTypeRows.h"
#include "SimControl.h"
#include "StoreTestUtil.h"
#include "TestCard.h"
#include "TestTimeouts.h"

namespace
{
DWORD Median(std::vector<DWORD> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}
}

TEST(AgentBenchmark, InsertionToVisibleAndRemovalToGone)
{
    ASSERT_EQ(SimReset(), ERROR_SUCCESS);
    ClearMy();
    CCardTypeRows rows;
    ASSERT_TRUE(rows.Add(RegisteredRow(L"tavRo Test Card", kAtr, std::vector<BYTE>(kAtr.size(), 0xFF))));
    ASSERT_EQ(SimAddReader(L"Reader"), ERROR_SUCCESS);

    SimKey key1{L"sign", AT_SIGNATURE, true, FixtureCert(L"card1.der")};
    SimKey key2{L"cng", 0, true, FixtureCert(L"card2.der")};
    CAgentProcess agent;
    ASSERT_TRUE(agent.StartAndWaitReady());

    std::vector<DWORD> insertMs, removeMs;
    for (int i = 0; i < 10; ++i)
    {
        DWORD dwStart = GetTickCount();
        ASSERT_EQ(SimInsertCard(L"Reader", kAtr, false, {key1, key2}), ERROR_SUCCESS);
        ASSERT_TRUE(WaitFor([] { return ListMyCertificates().size() == 2; }, TestTimeouts::kActionMs, 1));
        insertMs.push_back(GetTickCount() - dwStart);

        dwStart = GetTickCount();
        ASSERT_EQ(SimRemoveCard(L"Reader"), ERROR_SUCCESS);
        ASSERT_TRUE(WaitFor([] { return ListMyCertificates().empty(); }, TestTimeouts::kActionMs, 1));
        removeMs.push_back(GetTickCount() - dwStart);
    }
    std::cout << "insertion to visible in MY: median " << Median(insertMs) << " ms, max "
              << *std::max_element(insertMs.begin(), insertMs.end()) << " ms\n"
              << "removal to gone from MY: median " << Median(removeMs) << " ms, max "
              << *std::max_element(removeMs.begin(), removeMs.end()) << " ms" << std::endl;
    RecordProperty("insert_to_visible_median_ms", static_cast<int>(Median(insertMs)));
    RecordProperty("remove_to_gone_median_ms", static_cast<int>(Median(removeMs)));
    // Only a real fault gets near this: the monitor notices a change at once, or within 500 ms.
    constexpr DWORD kMedianBoundMs = 3000;
    EXPECT_LT(Median(insertMs), kMedianBoundMs);
    EXPECT_LT(Median(removeMs), kMedianBoundMs);

    agent.Close();
    SimReset();
    ClearMy();
}
