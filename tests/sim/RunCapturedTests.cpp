// The child-process runner of the test library, against a child that floods both streams or hangs.
#include "TestLib.h"

#include <gtest/gtest.h>

#include <string>

TEST(ChildRunner, KeepsBothStreamsApartAndTheFullExitCode)
{
    // Past the pipe's buffer on both streams at once, and exit codes beyond the 8 bits a shell sees.
    struct
    {
        unsigned long cb;
        DWORD dwExitCode;
    } cases[] = {
        {0, 0},
        {10, 300},
        {300000, 0xC0000005},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cb);
        CRunResult result =
            RunCaptured(L"testlib_child.exe", L"write " + std::to_wstring(c.cb) + L" " + std::to_wstring(c.dwExitCode));
        EXPECT_FALSE(result.bTimedOut);
        EXPECT_EQ(result.dwExitCode, c.dwExitCode);
        EXPECT_EQ(result.out, std::string(c.cb, 'o'));
        EXPECT_EQ(result.err, std::string(c.cb, 'e'));
    }
}

TEST(ChildRunner, DeadlineEndsAHungChildAndKeepsItsOutput)
{
    const ULONGLONG ullStart = GetTickCount64();
    CRunResult result = RunCaptured(L"testlib_child.exe", L"hang", TestTimeouts::kShortMs);
    const ULONGLONG ullElapsed = GetTickCount64() - ullStart;
    EXPECT_TRUE(result.bTimedOut);
    EXPECT_EQ(result.dwExitCode, 0xFFFFFFFFu);
    EXPECT_EQ(result.err, "hanging\n");
    EXPECT_GE(ullElapsed, TestTimeouts::kShortMs - 100);
    EXPECT_LT(ullElapsed, TestTimeouts::kShortMs + TestTimeouts::kActionMs);

    // The runner returns only once the child is gone.
    const DWORD dwPid = strtoul(result.out.c_str(), nullptr, 10);
    ASSERT_NE(dwPid, 0u) << result.out;
    HANDLE hProcess = OpenProcess(SYNCHRONIZE, FALSE, dwPid);
    if (hProcess)
    {
        EXPECT_EQ(WaitForSingleObject(hProcess, 0), WAIT_OBJECT_0);
        CloseHandle(hProcess);
    }
}

TEST(ChildRunner, AProgramThatCannotStartHasNoExitCode)
{
    CRunResult result = RunCaptured(L"no-such-program.exe", L"");
    EXPECT_FALSE(result.bTimedOut);
    EXPECT_EQ(result.dwExitCode, 0xFFFFFFFFu);
    EXPECT_TRUE(result.out.empty());
}
