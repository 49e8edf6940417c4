// The simulated world's own WinSCard behaviour beyond the contract that it shares with the bridge
// (WinSCardContract.cpp): its smart-card service follows the readers, as on Windows 8 and later.
#include "SimTestSupport.h"

#include "TestLib.h"

#include <functional>
#include <memory>

namespace
{
const wchar_t kReader[] = L"Sim Reader 0";
const wchar_t kOther[] = L"Sim Reader 1";
}  // namespace

// Windows 8 and later: the service stops when the last reader leaves and starts when one is plugged in.
TEST_F(CSimTest, TheLastReaderLeavingStopsTheServiceUntilOneIsPluggedIn)
{
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext old;
    CWait wait(old.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_E_SERVICE_STOPPED);
    DWORD cch = 0;
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    SCARDCONTEXT hContext = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);

    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    EXPECT_EQ(SCardListReadersW(old.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
    CContext fresh;
    ASSERT_EQ(fresh.Result(), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardListReadersW(fresh.Get(), nullptr, nullptr, &cch), SCARD_S_SUCCESS);

    // A stop by hand is not undone by a reader.
    ASSERT_EQ(SimSetService(false), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kOther), ERROR_SUCCESS);
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &hContext), SCARD_E_NO_SERVICE);
}

// The switch keeps the service running without readers, as before Windows 8.
TEST_F(CSimTest, TheServiceCanBeKeptRunningWithoutReaders)
{
    ASSERT_EQ(SimKeepServiceWithoutReaders(true), ERROR_SUCCESS);
    ASSERT_EQ(SimAddReader(kReader), ERROR_SUCCESS);
    CContext context;
    CWait wait(context.Get(), kReader, SCARD_STATE_EMPTY);
    ASSERT_TRUE(wait.IsRunning());
    ASSERT_EQ(SimRemoveReader(kReader), ERROR_SUCCESS);
    ASSERT_TRUE(wait.Ended(TestTimeouts::kShortMs));
    EXPECT_EQ(wait.result.get(), SCARD_S_SUCCESS);
    EXPECT_EQ(wait.state.dwEventState,
              static_cast<DWORD>(SCARD_STATE_UNKNOWN | SCARD_STATE_CHANGED | SCARD_STATE_IGNORE));
    DWORD cch = 0;
    EXPECT_EQ(SCardListReadersW(context.Get(), nullptr, nullptr, &cch), SCARD_E_NO_READERS_AVAILABLE);

    // Switched back with no reader left: the service stops at once.
    ASSERT_EQ(SimKeepServiceWithoutReaders(false), ERROR_SUCCESS);
    EXPECT_EQ(SCardListReadersW(context.Get(), nullptr, nullptr, &cch), SCARD_E_SERVICE_STOPPED);
}
