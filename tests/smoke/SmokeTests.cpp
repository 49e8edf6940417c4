// The test bed itself: Wine runs our programs, child exit codes keep all 32 bits, and the
// "MY" helpers see what was committed.
#include "TestLib.h"

#include <gtest/gtest.h>

TEST(TestBed, ChildExitCodeKeepsAll32Bits)
{
    const std::wstring cmd = L"C:\\windows\\system32\\cmd.exe";
    struct { const wchar_t* args; DWORD code; } cases[] = {
        {L"/c exit 0", 0},
        {L"/c exit 300", 300},
        {L"/c exit -1", 0xFFFFFFFF},
        {L"/c exit 70000", 70000},
    };
    for (const auto& c : cases)
    {
        CChildProcess child;
        ASSERT_TRUE(child.Start(cmd, c.args));
        DWORD code = 12345;
        ASSERT_TRUE(child.WaitExit(30000, &code)) << c.args;
        EXPECT_EQ(code, c.code) << c.args;
    }
}

// wine-run.sh tells a failed Wine start from a failed program by this mark, so it must be there
// whenever the program ran, and the programs that a test starts must not inherit it.
TEST(TestBed, TheProgramMarkedItsStart)
{
    const wchar_t* pszMark = StartMarkPath();
    if (*pszMark == L'\0')
        GTEST_SKIP() << "not started by scripts/wine-run.sh";
    EXPECT_NE(GetFileAttributesW(pszMark), INVALID_FILE_ATTRIBUTES) << WideToUtf8(pszMark);
    EXPECT_EQ(GetEnvironmentVariableW(L"TAVRO_START_MARK", nullptr, 0), 0u);
}

TEST(TestBed, MyStoreHelpersRoundTrip)
{
    ClearMy();
    std::vector<BYTE> der = ReadFileBytes(FixturePath(L"card1.der"));
    ASSERT_FALSE(der.empty());
    ASSERT_TRUE(AddToMy(der, L"Some Provider", L"cont", 1, 2));
    auto certs = ListMyCertificates();
    ASSERT_EQ(certs.size(), 1u);
    EXPECT_EQ(certs[0].provName, L"Some Provider");
    EXPECT_EQ(certs[0].containerName, L"cont");
    EXPECT_EQ(certs[0].provType, 1u);
    EXPECT_EQ(certs[0].keySpec, 2u);
    EXPECT_EQ(certs[0].subject, L"tavRo Test Card 1");
    ClearMy();
    EXPECT_EQ(CountMyCertificates(der), 0u);
}

TEST(TestBed, WaitForHonoursItsDeadline)
{
    ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(WaitFor([] { return false; }, 100));
    EXPECT_GE(GetTickCount64() - start, 90u);
    int calls = 0;
    EXPECT_TRUE(WaitFor([&] { return ++calls == 3; }, 5000, 1));
}
