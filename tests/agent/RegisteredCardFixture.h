#pragma once
// The start shared by the tests that run a registered card through the agent: a fresh simulated
// world, an empty "MY" store and the test card's type registered; undone after each test. TBase is
// the test's gtest base (a parameterised test's TestWithParam).
#include <gtest/gtest.h>

#include <vector>

#include "CardTypeRows.h"
#include "SimControl.h"
#include "StoreTestUtil.h"
#include "TestCard.h"
#include "TextConv.h"

template <typename TBase>
class CRegisteredCardTestOf : public TBase
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(SimReset(), ERROR_SUCCESS) << WideToUtf8(SimLastError());
        ClearMy();
        ASSERT_TRUE(m_rows.Add(RegisteredRow(L"tavRo Test Card", kAtr, std::vector<BYTE>(kAtr.size(), 0xFF))));
        m_card1 = FixtureCert(L"card1.der");
        m_card2 = FixtureCert(L"card2.der");
    }
    void TearDown() override
    {
        SimReset();
        ClearMy();
    }

    CCardTypeRows m_rows;
    // The certificates of the test card's keys (TestCard.h).
    std::vector<BYTE> m_card1, m_card2;
};

using CRegisteredCardTest = CRegisteredCardTestOf<::testing::Test>;
