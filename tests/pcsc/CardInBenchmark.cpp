// Card in to certificates visible in "MY", and card out to certificates gone, with the agent
// running: through the real stack (virtual card -> vpcd -> pcscd -> bridge -> agent) next to the
// simulated world (the same agent beside the simulated winscard.dll). Prints its figures.
#include "PcscTestBed.h"

#include "SimControl.h"
#include "TestLib.h"
#include "TestTimeouts.h"

#include <algorithm>
#include <iostream>

using namespace PcscTestBed;

namespace
{
constexpr int kRounds = 5;
const wchar_t kSimReader[] = L"Bench Reader";

struct CFigures
{
    std::vector<DWORD> pcscMs;     // card in until PC/SC shows it present (real stack only)
    std::vector<DWORD> visibleMs;  // card in until both certificates are in "MY"
    std::vector<DWORD> goneMs;     // card out until they are gone
};

DWORD Median(std::vector<DWORD> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

DWORD Max(const std::vector<DWORD>& values)
{
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

std::vector<SimKey> TestKeys()
{
    SimKey sign{L"sign", AT_SIGNATURE, true, ReadFileBytes(FixturePath(L"card1.der"))};
    SimKey cng{L"cng", 0, true, ReadFileBytes(FixturePath(L"card2.der"))};
    return {sign, cng};
}

bool WaitCount(size_t cCertificates)
{
    return WaitFor([&] { return ListMyCertificates().size() == cCertificates; }, TestTimeouts::kActionMs, 2);
}

// Runs an agent from the given path until it has closed again; one agent runs at a time (the
// second copy of the agent would exit at once).
class CAgentRun
{
public:
    explicit CAgentRun(const std::wstring& path)
    {
        if (!m_process.Start(path))
            return;
        WaitFor([&] { return (m_hwnd = FindProcessWindow(m_process.Pid(), L"tavRoCertProp", L"tavRoCertProp")) != nullptr; },
                TestTimeouts::kLongMs);
        DWORD_PTR result = 0;
        m_bReady = m_hwnd && SendMessageTimeoutW(m_hwnd, WM_NULL, 0, 0, SMTO_NORMAL, TestTimeouts::kLongMs, &result);
    }
    ~CAgentRun()
    {
        if (m_hwnd)
            PostMessageW(m_hwnd, WM_CLOSE, 0, 0);
        if (!m_process.WaitExit(TestTimeouts::kActionMs))
            m_process.Terminate();
    }
    CAgentRun(const CAgentRun&) = delete;
    CAgentRun& operator=(const CAgentRun&) = delete;
    bool Ready() const { return m_bReady; }

private:
    CChildProcess m_process;
    HWND m_hwnd = nullptr;
    bool m_bReady = false;
};

void Print(const char* pszWorld, const CFigures& figures)
{
    std::cout << pszWorld << ": card in -> certificates visible median " << Median(figures.visibleMs) << " ms (max "
              << Max(figures.visibleMs) << ")";
    if (!figures.pcscMs.empty())
        std::cout << ", of which card in -> PC/SC present median " << Median(figures.pcscMs) << " ms";
    std::cout << "; card out -> certificates gone median " << Median(figures.goneMs) << " ms (max "
              << Max(figures.goneMs) << ")" << std::endl;
}
}  // namespace

TEST_F(CPcscTest, CardInToCertificatesVisibleRealAndSimulated)
{
    ASSERT_NO_FATAL_FAILURE(SetReaders(CSlot::Empty, CSlot::Any));
    ASSERT_EQ(SimReset(), ERROR_SUCCESS);
    ClearMy();
    ASSERT_EQ(SimAddCardType(L"tavRo Test Card", TestAtr(), std::vector<BYTE>(TestAtr().size(), 0xFF)), ERROR_SUCCESS);

    CFigures real;
    {
        ASSERT_EQ(SimAddReader(ReaderName(0)), ERROR_SUCCESS);
        ASSERT_EQ(SimInsertCard(ReaderName(0), TestAtr(), false, TestKeys()), ERROR_SUCCESS);
        CAgentRun agent(BinDir() + L"\\tavRoCertProp.exe");
        ASSERT_TRUE(agent.Ready());
        CContext context;
        for (int i = 0; i < kRounds; i++)
        {
            const DWORD dwStart = GetTickCount();
            ASSERT_TRUE(Insert(0, TestAtr()));
            ASSERT_NE(WaitForState(context.Get(), ReaderName(0), SCARD_STATE_PRESENT, true, TestTimeouts::kActionMs), 0u);
            real.pcscMs.push_back(GetTickCount() - dwStart);
            ASSERT_TRUE(WaitCount(2));
            real.visibleMs.push_back(GetTickCount() - dwStart);

            const DWORD dwOut = GetTickCount();
            ASSERT_TRUE(Remove(0));
            ASSERT_TRUE(WaitCount(0));
            real.goneMs.push_back(GetTickCount() - dwOut);
        }
    }

    CFigures simulated;
    {
        ASSERT_EQ(SimReset(), ERROR_SUCCESS);
        ASSERT_EQ(SimAddCardType(L"tavRo Test Card", TestAtr(), std::vector<BYTE>(TestAtr().size(), 0xFF)), ERROR_SUCCESS);
        ASSERT_EQ(SimAddReader(kSimReader), ERROR_SUCCESS);
        CAgentRun agent(BinDir() + L"\\..\\sim-bin\\tavRoCertProp.exe");
        ASSERT_TRUE(agent.Ready());
        for (int i = 0; i < kRounds; i++)
        {
            const DWORD dwStart = GetTickCount();
            ASSERT_EQ(SimInsertCard(kSimReader, TestAtr(), false, TestKeys()), ERROR_SUCCESS);
            ASSERT_TRUE(WaitCount(2));
            simulated.visibleMs.push_back(GetTickCount() - dwStart);

            const DWORD dwOut = GetTickCount();
            ASSERT_EQ(SimRemoveCard(kSimReader), ERROR_SUCCESS);
            ASSERT_TRUE(WaitCount(0));
            simulated.goneMs.push_back(GetTickCount() - dwOut);
        }
    }

    Print("real stack (vpcd, pcscd, bridge)", real);
    Print("simulated world", simulated);
    RecordProperty("real_in_to_visible_median_ms", static_cast<int>(Median(real.visibleMs)));
    RecordProperty("sim_in_to_visible_median_ms", static_cast<int>(Median(simulated.visibleMs)));
    // Only a real fault gets near these: vpcd polls its card about every 400 ms, the agent's
    // monitor waits at most 500 ms.
    EXPECT_LT(Median(real.visibleMs), 5000u);
    EXPECT_LT(Median(simulated.visibleMs), 5000u);
    SimReset();
    ClearMy();
}
