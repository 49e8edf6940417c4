#pragma once
// The built agent under load and faults: two readers with a registered card each, and after every
// round the same checks: the agent still runs, "MY" holds exactly the certificates of the cards in the
// readers (each once, nothing else bound to a smart-card provider), and its handles, threads and
// memory have not grown.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "AgentProcess.h"
#include "ProcessFigures.h"
#include "RegisteredCardFixture.h"
#include "SimControl.h"
#include "TestCard.h"
#include "TestTimeouts.h"

class CAgentLoadTest : public CRegisteredCardTest
{
protected:
    static constexpr int kReaders = 2;

    void SetUp() override
    {
        CRegisteredCardTest::SetUp();
        if (HasFatalFailure())
            return;
        m_cards[0] = {Key(L"sign", AT_SIGNATURE, L"card1.der"), Key(L"cng", 0, L"card2.der")};
        m_cards[1] = {Key(L"exchange", AT_KEYEXCHANGE, L"card3.der"), Key(L"other", 0, L"card4.der")};
        ASSERT_TRUE(AddReaders());
        ASSERT_TRUE(m_agent.StartAndWaitReady());

        // One round on both readers first, so the baseline holds what a first import allocates for good.
        for (int i = 0; i < kReaders; ++i)
            ASSERT_TRUE(Insert(i));
        ASSERT_TRUE(WaitSettled());
        for (int i = 0; i < kReaders; ++i)
            ASSERT_TRUE(Remove(i));
        ASSERT_TRUE(WaitSettled());
        m_baseline = MeasureQuiet();
        m_cCertificatesAdded = 0;
    }

    void TearDown() override
    {
        m_agent.Close();
        CRegisteredCardTest::TearDown();
    }

    static const wchar_t* ReaderName(int i) { return i == 0 ? L"Reader A" : L"Reader B"; }

    bool AddReaders()
    {
        for (int i = 0; i < kReaders; ++i)
        {
            if (SimAddReader(ReaderName(i)) != ERROR_SUCCESS)
                return false;
            m_bPresent[i] = false;
        }
        return true;
    }
    bool Insert(int i)
    {
        m_bPresent[i] = true;
        m_cCertificatesAdded += m_cards[i].size();
        return SimInsertCard(ReaderName(i), kAtr, false, m_cards[i]) == ERROR_SUCCESS;
    }
    bool Remove(int i)
    {
        m_bPresent[i] = false;
        return SimRemoveCard(ReaderName(i)) == ERROR_SUCCESS;
    }
    // The world forgets the readers (and any fault not yet met); the agent sees them go and come back.
    bool ResetWorld() { return SimReset() == ERROR_SUCCESS && AddReaders(); }

    // True when the smart-card certificates in "MY" are exactly those of the cards in the readers.
    bool IsSettled(bool bCardsSeen = true) const
    {
        std::vector<std::vector<BYTE>> expected;
        for (int i = 0; i < kReaders; ++i)
        {
            if (!m_bPresent[i] || !bCardsSeen)
                continue;
            for (const SimKey& key : m_cards[i])
                expected.push_back(key.certificate);
        }
        const auto mine = ListMyCertificates();
        if (CountSmartCardBound(mine) != expected.size())
            return false;
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::vector<BYTE>& der) { return CountMyCertificates(der) == 1; });
    }
    bool WaitSettled(bool bCardsSeen = true) const
    {
        return WaitFor([&] { return IsSettled(bCardsSeen); }, TestTimeouts::kActionMs, 20);
    }

    bool AgentRuns() const { return m_agent.Process().IsRunning() && m_agent.Ping(); }

    // Figures once they hold still: the same handle and thread counts over three looks in a row, and
    // no more threads than cMaxThreads (the detached imports of the last round have ended).
    ProcessFigures MeasureQuiet(DWORD cMaxThreads = MAXDWORD) const
    {
        ProcessFigures last = MeasureProcess(m_agent.Process().Handle());
        int cSame = 0;
        WaitFor(
            [&] {
                const ProcessFigures now = MeasureProcess(m_agent.Process().Handle());
                cSame = now.cThreads == last.cThreads && now.cHandles == last.cHandles ? cSame + 1 : 0;
                last = now;
                return cSame >= 3 && now.cThreads <= cMaxThreads;
            },
            TestTimeouts::kActionMs, 100);
        return last;
    }

    // Compares with the baseline and prints both. Handles and threads must come back to where they
    // were. Memory gets room for a heap that settles, and for Wine's CRYPT32, which keeps a few KiB for
    // every certificate added to and deleted from a store even in a program that does nothing else
    // (measured: 1.7 KiB for a bare add and delete, about 4 KiB with commit and resync); the agent's own
    // allocations are counted exactly by Import.InsertionsAndRemovalsLeaveNoAllocationOrHandleBehind.
    void ExpectNoGrowth(const char* pszWhat)
    {
        constexpr DWORD kExtraHandles = 2;
        constexpr SIZE_T kHeapSettles = 2u << 20;
        constexpr SIZE_T kCrypt32PerCertificate = 10u << 10;
        const SIZE_T cbAllowed = kHeapSettles + m_cCertificatesAdded * kCrypt32PerCertificate;
        const ProcessFigures after = MeasureQuiet(m_baseline.cThreads);
        std::cout << pszWhat << ": before " << m_baseline << "; after " << after << " (" << m_cCertificatesAdded
                  << " certificates added and deleted, " << cbAllowed / 1024 << " KiB allowed)" << std::endl;
        RecordProperty(std::string(pszWhat) + "_handles_before", static_cast<int>(m_baseline.cHandles));
        RecordProperty(std::string(pszWhat) + "_handles_after", static_cast<int>(after.cHandles));
        RecordProperty(std::string(pszWhat) + "_private_kib_before", static_cast<int>(m_baseline.cbPrivate / 1024));
        RecordProperty(std::string(pszWhat) + "_private_kib_after", static_cast<int>(after.cbPrivate / 1024));
        EXPECT_LE(after.cHandles, m_baseline.cHandles + kExtraHandles);
        EXPECT_LE(after.cThreads, m_baseline.cThreads);
        EXPECT_LE(after.cbPrivate, m_baseline.cbPrivate + cbAllowed);
    }

    // Insertions and removals on both readers with random pauses; every nth step the state must settle.
    void RunInsertPullCycles(int cSteps, int cCheckEvery, unsigned int uSeed)
    {
        std::mt19937 random(uSeed);
        std::uniform_int_distribution<int> reader(0, kReaders - 1);
        std::uniform_int_distribution<int> pauseMs(0, 120);
        const DWORD dwStart = GetTickCount();
        for (int iStep = 1; iStep <= cSteps; ++iStep)
        {
            const int i = reader(random);
            ASSERT_TRUE(m_bPresent[i] ? Remove(i) : Insert(i));
            Sleep(static_cast<DWORD>(pauseMs(random)));  // the load's own rhythm, not a wait for the agent
            if (iStep % cCheckEvery != 0)
                continue;
            ASSERT_TRUE(WaitSettled()) << "step " << iStep << ", seed " << uSeed;
            ASSERT_TRUE(AgentRuns()) << "step " << iStep;
        }
        for (int i = 0; i < kReaders; ++i)
        {
            if (m_bPresent[i])
            {
                ASSERT_TRUE(Remove(i));
            }
        }
        ASSERT_TRUE(WaitSettled());
        std::cout << cSteps << " steps (seed " << uSeed << ") in " << (GetTickCount() - dwStart) << " ms" << std::endl;
    }

    CAgentProcess m_agent;
    std::vector<SimKey> m_cards[kReaders];
    bool m_bPresent[kReaders] = {};
    ProcessFigures m_baseline;
    size_t m_cCertificatesAdded = 0;
};
