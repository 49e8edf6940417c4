// The bridge's own concerns against pcscd with virtual readers and cards. What the bridge shares with
// the simulated world, the WinSCard contract, is tests/sim/WinSCardContract.cpp, linked into this
// program with the bridge's stack (PcscStack.cpp).
#include "PcscTestBed.h"

#include "TestLib.h"
#include "TestTimeouts.h"

#include <functional>
#include <future>
#include <memory>

using namespace PcscTestBed;

namespace
{
const wchar_t* Reader()
{
    return ReaderName(0).c_str();
}

const wchar_t* Other()
{
    return ReaderName(1).c_str();
}
}  // namespace

TEST_F(CPcscTest, TheBridgeIsTheWinSCardInUse)
{
    HMODULE hWinSCard = GetModuleHandleW(L"winscard.dll");
    ASSERT_NE(hWinSCard, nullptr);
    EXPECT_NE(GetProcAddress(hWinSCard, "PcscBridgeMarker"), nullptr);
    EXPECT_EQ(GetProcAddress(hWinSCard, "SimWinSCardMarker"), nullptr);
}

// A context from before a restart is dead even when no call failed while the daemon was away.
TEST_F(CPcscTest, ContextFromBeforeARestartIsNotValid)
{
    CContext old;
    ASSERT_EQ(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    ASSERT_TRUE(StopService());
    ASSERT_TRUE(StartService());
    EXPECT_NE(SCardIsValidContext(old.Get()), SCARD_S_SUCCESS);
    LONG lResult = 0;
    Poll(old.Get(), Reader(), SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_E_SERVICE_STOPPED);
}

// The bridge's own concerns.

// Windows lets threads share a context; in pcsc-lite a wait holds its context for its whole run.
TEST_F(CPcscTest, OneContextServesOtherThreadsWhileItWaits)
{
    CContext context;
    CWait wait(context.Get(), Reader(), CurrentState(context.Get(), Reader()));
    ASSERT_TRUE(wait.IsRunning());

    auto call = std::async(std::launch::async, [&] {
        DWORD cch = 0;
        return SCardListReadersW(context.Get(), nullptr, nullptr, &cch);
    });
    ASSERT_EQ(call.wait_for(std::chrono::milliseconds(TestTimeouts::kShortMs)), std::future_status::ready);
    EXPECT_EQ(call.get(), SCARD_S_SUCCESS);
    LONG lResult = 0;
    Poll(context.Get(), Other(), SCARD_STATE_UNAWARE, &lResult);
    EXPECT_EQ(lResult, SCARD_S_SUCCESS);
    EXPECT_FALSE(wait.Ended(0));
}

// The release of a context on which another thread waits returns at once and ends the wait.
TEST_F(CPcscTest, ReleaseFromAnotherThreadEndsTheWait)
{
    SCARDCONTEXT hContext = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_S_SUCCESS);
    CWait wait(hContext, Reader(), CurrentState(hContext, Reader()));
    ASSERT_TRUE(wait.IsRunning());
    auto release = std::async(std::launch::async, [hContext] { return SCardReleaseContext(hContext); });
    ASSERT_EQ(release.wait_for(std::chrono::milliseconds(TestTimeouts::kShortMs)), std::future_status::ready);
    EXPECT_EQ(release.get(), SCARD_S_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_CANCELLED);
    EXPECT_EQ(SCardIsValidContext(hContext), ERROR_INVALID_HANDLE);
}
