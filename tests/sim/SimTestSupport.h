#pragma once
// Shared pieces of the simulated world's tests: a fresh world per test and owners for the
// handles that the WinSCard and NCrypt calls hand out.
#include <windows.h>
#include <wincrypt.h>
#include <ncrypt.h>
#include <winscard.h>

#include <gtest/gtest.h>

#include "CryptHandles.h"
#include "SimControl.h"
#include "ScardStatusWait.h"
#include "ScardTestContext.h"
#include "TestLib.h"

#include <string>
#include <vector>

class CSimTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(SimReset(), ERROR_SUCCESS) << SimLastError().c_str(); }
    void TearDown() override { SimReset(); }
};

inline std::vector<BYTE> Bytes(std::initializer_list<BYTE> bytes)
{
    return std::vector<BYTE>(bytes);
}

// The ATR of the simulated test cards.
inline std::vector<BYTE> TestAtr()
{
    return Bytes({0x3B, 0x8F, 0x80, 0x01, 0x80, 0x31, 0x80, 0x65});
}

inline CRunResult RunSimctl(const std::wstring& arguments)
{
    return RunCaptured(L"simctl.exe", arguments);
}
